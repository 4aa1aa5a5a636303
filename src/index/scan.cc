#include "index/scan.h"

#include <chrono>
#include <cmath>
#include <limits>

#include "common/failure.h"
#include "common/unicode.h"
#include "extract/budget.h"
#include "extract/norm.h"
#include "extract/office.h"
#include "extract/pdf.h"
#include "extract/plain_text.h"
#include "index/kinds.h"
#include "index/walk.h"
#include "platform/clock.h"
#include "platform/dir.h"
#include "platform/paths.h"
#include "settings/log.h"

namespace quarvel::index {
namespace {

using Clock = std::chrono::steady_clock;
constexpr auto COMMIT_EVERY = std::chrono::seconds(2);

// Whether a file is over max_mb. A huge max_mb means no size is too big, never an overflow.
bool too_big(std::int64_t size, const settings::Settings& cfg) {
  constexpr std::int64_t MB = 1024 * 1024;
  return cfg.max_mb < std::numeric_limits<std::int64_t>::max() / MB && size > cfg.max_mb * MB;
}

// The first line of a failure's description, at most 300 characters; the kind's name when empty.
std::string failure_note(std::string_view text, std::string_view kind) {
  std::string_view first = text.substr(0, text.find_first_of("\r\n"));
  std::string note(head_chars(first, 300));
  return note.empty() ? std::string(kind) : note;
}

// Deletes the documents and files rows of `ids`, in slices of at most DELETE_SLICE.
void delete_files(Con& con, const std::vector<std::int64_t>& ids) {
  if (ids.empty()) return;
  doc_del(con, ids);
  con.db.begin_write();
  for (std::size_t start = 0; start < ids.size(); start += DELETE_SLICE) {
    std::size_t count = std::min(DELETE_SLICE, ids.size() - start);
    std::string marks;
    for (std::size_t i = 0; i < count; ++i) marks += i ? ",?" : "?";
    Statement st = con.db.prepare("DELETE FROM files WHERE id IN (" + marks + ")");
    for (std::size_t i = 0; i < count; ++i) st.bind(static_cast<int>(i + 1), ids[start + i]);
    st.run();
  }
}

}  // namespace

std::string_view name_of(std::string_view path) {
  std::size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

std::string ext_of(std::string_view name) {
  std::size_t dot = name.rfind('.');
  if (dot == std::string_view::npos) return {};
  if (name.substr(0, dot).find_first_not_of('.') == std::string_view::npos) return {};
  return to_lower(name.substr(dot));
}

RootPlan plan_root(Indexer& ix, Con& con, const settings::Settings& cfg, const std::string& root,
                   bool force) {
  ix.update([&](IndexStatus& s) {
    s.root = root;
    s.phase = PHASE_COUNT;
    s.current = root;
  });
  RootPlan plan;
  plan.root = root;
  {
    Statement st = con.db.prepare("SELECT id, path, size, mtime, status FROM files WHERE root = ?");
    st.bind(1, root);
    while (st.step()) {
      plan.old.emplace(platform::path_key(st.column_text(1)),
                       OldState{st.column_int(0), st.column_int(2), st.column_double(3),
                                st.column_text(4)});
    }
  }
  const std::atomic<bool>& stop = ix.stop_requested();
  walk(root, cfg, stop, [&](const WalkEntry& e) {
    if (stop) {
      plan.complete = false;
      return false;
    }
    std::string ext = ext_of(name_of(e.path));
    std::optional<std::string_view> kind = kind_of(ext, cfg);
    if (!kind) return true;
    std::string key = platform::path_key(e.path);
    ix.update([](IndexStatus& s) { ++s.scanned; });
    std::optional<OldState> prev;
    if (auto it = plan.old.find(key); it != plan.old.end()) prev = it->second;
    plan.seen.insert(std::move(key));
    const bool unchanged = prev && prev->size == e.size && std::fabs(prev->mtime - e.mtime) < 1.0;
    const bool read_anyway =
        force || (prev && prev->status == STATUS_PENDING) ||
        (prev && prev->status == STATUS_CLOUD && !(e.attrs & platform::CLOUD_MASK));
    if (unchanged && !read_anyway) return true;
    plan.todo.push_back({e.path, e.size, e.mtime, e.attrs, ext, std::string(*kind), prev});
    return true;
  });
  if (stop) plan.complete = false;
  return plan;
}

void index_root(Indexer& ix, Con& con, const settings::Settings& cfg, const RootPlan& plan,
                std::vector<LegacyItem>& legacy) {
  ix.update([&](IndexStatus& s) {
    s.root = plan.root;
    s.phase = PHASE_READ;
  });
  auto last_commit = Clock::now();
  const std::atomic<bool>& stop = ix.stop_requested();
  const extract::StopScope stop_inside_files(stop);
  for (const TodoEntry& e : plan.todo) {
    if (stop) break;
    ix.update([&](IndexStatus& s) { s.current = e.path; });
    std::string status(STATUS_OK), note, body;
    const bool is_legacy = is_legacy_ext(e.ext);
    if (e.attrs & platform::CLOUD_MASK) {
      status = STATUS_CLOUD;
      note = CLOUD_NOTE;
    } else if (too_big(e.size, cfg)) {
      status = STATUS_SKIP;
      note = skip_note(e.size);
    } else if (is_legacy) {
      status = STATUS_PENDING;
      note = PENDING_NOTE;
      legacy.push_back({e.path, plan.root, e.kind, e.size, e.mtime});
    } else {
      try {
        extract::clear_cut();
        body = extract::norm(extract_file(e.path, e.kind, e.ext, cfg));
        if (static_cast<std::int64_t>(body.size()) > cfg.max_chars &&
            static_cast<std::int64_t>(count_chars(body)) > cfg.max_chars) {
          body.resize(head_chars(body, static_cast<std::size_t>(cfg.max_chars)).size());
          extract::mark_cut();
        }
        if (extract::cut_hit()) {
          status = STATUS_PARTIAL;
          note = extract::partial_note(cfg, e.size);
        }
        if (trim(body).empty()) {
          status = STATUS_EMPTY;
          note = EMPTY_NOTE;
        }
      } catch (const extract::Stopped&) {
        break;  // the file stays as the index had it; the next run reads it
      } catch (const Failure& f) {
        body.clear();
        if (f.kind() == extract::NO_TEXT_KIND) {
          status = STATUS_EMPTY;
          note = f.what();
        } else {
          status = STATUS_ERROR;
          note = failure_note(f.what(), f.kind());
        }
      } catch (const std::exception& f) {
        // Anything else a reader throws (a library's own error, memory) is that file's problem.
        body.clear();
        status = STATUS_ERROR;
        note = failure_note(f.what(), "Error");
      }
    }
    ix.update([&](IndexStatus& s) {
      if (status == STATUS_ERROR || status == STATUS_SKIP) ++s.errors;
    });
    save(con, e.prev ? std::optional(e.prev->id) : std::nullopt, e.path, plan.root, e.kind, e.size,
         e.mtime, status, note, body);
    ix.update([&](IndexStatus& s) {
      ++(e.prev ? s.updated : s.added);
      if (!is_legacy) ++s.todo_done;
    });
    if (Clock::now() - last_commit > COMMIT_EVERY) {
      con.commit();
      last_commit = Clock::now();
    }
  }
  if (plan.complete && !stop) {
    std::vector<std::int64_t> gone;
    for (const auto& [key, old] : plan.old) {
      if (!plan.seen.contains(key)) gone.push_back(old.id);
    }
    delete_files(con, gone);
    ix.update([&](IndexStatus& s) { s.removed += static_cast<std::int64_t>(gone.size()); });
  }
  con.commit();
}

std::string extract_file(const std::string& path, std::string_view kind, std::string_view ext,
                         const settings::Settings& cfg) {
  const std::filesystem::path file = platform::os_path(path);
  if (kind == "text") return extract::read_text_file(file, cfg.max_chars);
  if (kind == "pdf") return extract::read_pdf(file, cfg.pdf_max_pages, cfg.max_chars);
  if (ext == ".docx" || ext == ".docm") return extract::read_docx(file, cfg.max_chars);
  if (ext == ".xlsx" || ext == ".xlsm") return extract::read_xlsx(file, cfg.max_chars);
  if (ext == ".pptx" || ext == ".pptm") return extract::read_pptx(file, cfg.max_chars);
  throw Failure("FormatError", "読み方がありません: " + std::string(ext));
}

std::int64_t save(Con& con, std::optional<std::int64_t> fid, const std::string& path,
                  const std::string& root, std::string_view kind, std::int64_t size, double mtime,
                  std::string_view status, std::string_view note, std::string_view body) {
  const std::string name = platform::readable_name(name_of(path));
  const std::string ext = ext_of(name_of(path));
  const auto chars = static_cast<std::int64_t>(count_chars(body));
  const double now = platform::now_seconds();
  con.db.begin_write();
  std::int64_t id;
  if (fid) {
    id = *fid;
    con.db
        .prepare(
            "UPDATE files SET root = ?, name = ?, ext = ?, kind = ?, size = ?, mtime = ?, "
            "indexed = ?, status = ?, note = ?, chars = ? WHERE id = ?")
        .bind(1, root).bind(2, name).bind(3, ext).bind(4, kind).bind(5, size).bind(6, mtime)
        .bind(7, now).bind(8, status).bind(9, note).bind(10, chars).bind(11, id)
        .run();
    const std::int64_t ids[] = {id};
    doc_del(con, ids);
  } else {
    con.db
        .prepare(
            "INSERT INTO files (path, root, name, ext, kind, size, mtime, indexed, status, note, "
            "chars) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)")
        .bind(1, path).bind(2, root).bind(3, name).bind(4, ext).bind(5, kind).bind(6, size)
        .bind(7, mtime).bind(8, now).bind(9, status).bind(10, note).bind(11, chars)
        .run();
    id = sqlite3_last_insert_rowid(con.db.handle());
  }
  doc_put(con, id, extract::norm(name), body);
  return id;
}

void drop_root(Con& con, const std::string& root) {
  std::vector<std::int64_t> ids;
  {
    Statement st = con.db.prepare("SELECT id FROM files WHERE root = ?");
    st.bind(1, root);
    while (st.step()) ids.push_back(st.column_int(0));
  }
  delete_files(con, ids);
  settings::log("[index] 対象から外れたフォルダの索引を消しました: " + root + "（" +
                std::to_string(ids.size()) + " 件）");
}

}  // namespace quarvel::index
