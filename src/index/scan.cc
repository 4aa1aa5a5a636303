#include "index/scan.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <limits>

#include "common/failure.h"
#include "common/unicode.h"
#include "extract/budget.h"
#include "extract/norm.h"
#include "extract/office.h"
#include "extract/opendocument.h"
#include "extract/pdf.h"
#include "extract/plain_text.h"
#include "index/kinds.h"
#include "index/read_ahead.h"
#include "index/walk.h"
#include "platform/clock.h"
#include "platform/dir.h"
#include "platform/paths.h"
#include "settings/log.h"
#include "settings/settings.h"

namespace quarvel::index {
namespace {

using Clock = std::chrono::steady_clock;
// A run commits what it has saved every two seconds and every thousand files, whichever comes
// first: a run that is killed or loses power loses at most that much work, and the write-ahead log
// stays small even on a machine that reads thousands of small files a second.
constexpr auto COMMIT_EVERY = std::chrono::seconds(2);
constexpr int COMMIT_EVERY_FILES = 1000;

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

// Whether `path` lies strictly inside `folder` (both path texts, normalised).
bool under(std::string_view path, std::string_view folder) { return platform::path_under(path, folder); }

std::string folder_key(const std::string& folder) {
  return platform::path_key(platform::normalize_path(folder));
}

// The state the index holds for `path` under any registered folder, when there is one.
std::optional<OldState> indexed_state(Con& con, const std::string& path) {
  Statement st = con.db.prepare("SELECT id, size, mtime, status, kind FROM files WHERE path = ?");
  st.bind(1, path);
  if (!st.step()) return std::nullopt;
  return OldState{st.column_int(0), st.column_int(1), st.column_double(2), st.column_text(3), st.column_text(4)};
}

}  // namespace

namespace detail {
std::function<void(const std::string&)> before_read;
}  // namespace detail

std::vector<RootScope> root_scopes(const std::vector<std::string>& folders) {
  std::vector<RootScope> scopes;
  std::vector<std::string> keys;
  for (const std::string& f : folders) {
    const std::string key = folder_key(f);
    bool covered = false;
    for (std::size_t i = 0; i < keys.size() && !covered; ++i) {
      if (key == keys[i] || under(key, keys[i])) {
        covered = true;
        settings::log("[index] 登録フォルダが重なっています: " + f + " は " + scopes[i].root +
                      (key == keys[i] ? " と同じなので" : " の中にあるので") +
                      "、そちらの分として一度だけ読みます");
      }
    }
    if (covered) continue;
    RootScope scope{f, {}};
    for (std::size_t i = 0; i < keys.size(); ++i) {
      if (under(keys[i], key)) scope.inner.push_back(scopes[i].root);
    }
    scopes.push_back(std::move(scope));
    keys.push_back(key);
  }
  return scopes;
}

OwnFiles::OwnFiles(const settings::Settings& cfg) {
  const std::filesystem::path program = platform::program_folder();
  const std::filesystem::path data = platform::data_folder();
  std::filesystem::path db = program / "quarvel.db";
  try {
    db = settings::index_db_path(cfg);
  } catch (const Failure&) {
    // No index folder: the default place still counts.
  }
  auto key = [](const std::filesystem::path& p) { return platform::path_key(p.string()); };
  // Prefixes cover the journals, the lock file, set-aside copies and older copies of the log.
  prefixes_ = {key(db), key(program / "quarvel.db"), key(settings::log_path()), key(program / "quarvel.old.log"),
               key(program / "faq.db"), key(data / "faq.db")};
  exact_ = {key(settings::ini_path()), key(program / "feedback.ini"), key(data / "feedback.ini")};
}

bool OwnFiles::contains(const std::string& path) const {
  const std::string k = platform::path_key(path);
  for (const std::string& p : prefixes_) {
    if (k.starts_with(p)) return true;
  }
  return std::find(exact_.begin(), exact_.end(), k) != exact_.end();
}

std::string_view name_of(std::string_view path) {
  // On Windows both slashes separate; on Linux a backslash is part of a name.
  std::size_t slash = path.find_last_of(platform::is_windows() ? "\\/" : "/");
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

std::string ext_of(std::string_view name) {
  std::size_t dot = name.rfind('.');
  if (dot == std::string_view::npos) return {};
  if (name.substr(0, dot).find_first_not_of('.') == std::string_view::npos) return {};
  return to_lower(name.substr(dot));
}

RootPlan plan_root(Indexer& ix, Con& con, const settings::Settings& cfg, const RootScope& scope,
                   bool force) {
  const std::string& root = scope.root;
  ix.update([&](IndexStatus& s) {
    s.root = root;
    s.phase = PHASE_COUNT;
    s.current = root;
  });
  RootPlan plan;
  plan.root = root;
  WalkScope walk_scope;
  std::vector<std::string> inner;
  for (const std::string& f : scope.inner) {
    inner.push_back(platform::normalize_path(f));
    walk_scope.skip_folders.insert(folder_key(f));
  }
  {
    Statement st = con.db.prepare("SELECT id, path, size, mtime, status, kind FROM files WHERE root = ?");
    st.bind(1, root);
    while (st.step()) {
      const std::string path = st.column_text(1);
      // Files under an earlier registered folder inside this one belong to that folder.
      if (std::any_of(inner.begin(), inner.end(), [&](const std::string& f) { return under(path, f); })) {
        continue;
      }
      plan.old.emplace(platform::path_key(path), OldState{st.column_int(0), st.column_int(2), st.column_double(3),
                                                          st.column_text(4), st.column_text(5)});
    }
  }
  const std::atomic<bool>& stop = ix.stop_requested();
  const OwnFiles own(cfg);
  walk(root, cfg, stop, [&](const WalkEntry& e) {
    if (stop) {
      plan.complete = false;
      return false;
    }
    plan_entry(ix, con, cfg, own, plan, e, force);
    return true;
  }, &walk_scope);
  if (stop) plan.complete = false;
  plan.unlisted = std::move(walk_scope.unlisted);
  // A registered folder that lists nothing at all and now lies on another file system than when it
  // was last walked is a mount point whose drive or share is not mounted: its files are kept.
  const std::optional<std::uint64_t> device = platform::device_of(root);
  const std::string device_key = "device " + platform::path_key(root);
  const std::string known = meta_get(con, device_key);
  if (walk_scope.root_empty && !plan.old.empty() && plan.unlisted.empty() && device && !known.empty() &&
      known != std::to_string(*device)) {
    settings::log("[index] フォルダが空です（ドライブがつながっていない可能性。前回の索引は残します）: " + root);
    plan.unlisted.push_back({root, "空です（ドライブや共有がつながっていない可能性）"});
  } else if (device && known != std::to_string(*device) && plan.complete) {
    meta_set(con, device_key, std::to_string(*device));
  }
  return plan;
}

void plan_entry(Indexer& ix, Con& con, const settings::Settings& cfg, const OwnFiles& own, RootPlan& plan,
                const WalkEntry& e, bool force) {
  std::string ext = ext_of(name_of(e.path));
  std::optional<std::string_view> kind = kind_of(ext, cfg);
  if (!kind) return;
  if (own.contains(e.path)) return;
  std::string key = platform::path_key(e.path);
  // Where letter case does not count, a folder may still hold names that differ only in case (a
  // case-sensitive folder on Windows, a Linux drive seen from it): they are one path to the index,
  // which keeps the first one listed.
  if (plan.seen.contains(key)) return;
  ix.update([](IndexStatus& s) { ++s.scanned; });
  std::optional<OldState> prev;
  bool moved = false;
  if (auto it = plan.old.find(key); it != plan.old.end()) {
    prev = it->second;
  } else if ((prev = indexed_state(con, e.path))) {
    // Indexed under another registered folder before (the folders overlap or were changed):
    // the row is taken over, never inserted a second time.
    moved = true;
  }
  plan.seen.insert(std::move(key));
  const bool unchanged = prev && prev->size == e.size && std::fabs(prev->mtime - e.mtime) < 1.0;
  // A file whose kind changed with the settings (an extension added to text_exts, say) is read
  // by its new reader, or listed by its name only, whatever its size and time.
  const bool read_anyway =
      force || moved || (prev && prev->status == STATUS_PENDING) || (prev && prev->kind != *kind) ||
      (prev && prev->status == STATUS_CLOUD && !(e.attrs & platform::CLOUD_MASK));
  if (unchanged && !read_anyway) return;
  plan.todo.push_back({e.path, e.size, e.mtime, e.attrs, ext, std::string(*kind), prev});
}

namespace {

// Reads one planned file (or decides without reading that it is cloud-only, too big or a legacy
// Office file left to its own pass). Failures of the file become its status and note.
ReadFile read_planned(Indexer& ix, const RootPlan& plan, const TodoEntry& e, const settings::Settings& cfg) {
  ix.update([&](IndexStatus& s) { s.current = e.path; });
  ReadFile r{std::string(STATUS_OK), {}, {}};
  if (e.kind == KIND_OTHER) {
    // Never opened, so neither its size nor its place on a cloud drive matters.
    r.status = STATUS_NAME;
    r.note = NAME_NOTE;
  } else if (e.attrs & platform::CLOUD_MASK) {
    r.status = STATUS_CLOUD;
    r.note = CLOUD_NOTE;
  } else if (too_big(e.size, cfg)) {
    r.status = STATUS_SKIP;
    r.note = skip_note(e.size);
  } else if (e.kind == KIND_IMAGE) {
    // Read as a picture by the OCR pass at the end of the run.
    r.status = STATUS_EMPTY;
    r.note = OCR_WAIT_NOTE;
  } else if (is_legacy_ext(e.ext)) {
    r.status = STATUS_PENDING;
    r.note = PENDING_NOTE;
  } else {
    try {
      extract::clear_cut();
      if (detail::before_read) detail::before_read(e.path);
      // Opened from the registered folder without following links, and checked to be a regular
      // file: a file swapped for a link or a pipe after planning is refused, never read.
      const platform::OpenFile file = platform::open_file_beneath(plan.root, e.path);
      r.body = extract::norm(extract_file(file.path(), e.kind, e.ext, cfg));
      if (static_cast<std::int64_t>(r.body.size()) > cfg.max_chars &&
          static_cast<std::int64_t>(count_chars(r.body)) > cfg.max_chars) {
        r.body.resize(head_chars(r.body, static_cast<std::size_t>(cfg.max_chars)).size());
        extract::mark_cut();
      }
      if (extract::cut_hit()) {
        r.status = STATUS_PARTIAL;
        r.note = extract::partial_note(cfg, e.size);
      }
      if (trim(r.body).empty()) {
        r.status = STATUS_EMPTY;
        r.note = EMPTY_NOTE;
      } else if (cfg.ocr && e.kind == "pdf" && extract::has_page_without_text(r.body)) {
        // Saved with its text now; the pass at the end of the run reads the pictures of the other
        // pages and saves the whole again.
        r.note = OCR_PAGES_WAIT_NOTE;
      }
    } catch (const extract::Stopped&) {
      r.stopped = true;
    } catch (const Failure& f) {
      r.body.clear();
      if (f.kind() == extract::NO_TEXT_KIND) {
        r.status = STATUS_EMPTY;
        r.note = f.what();
      } else {
        r.status = STATUS_ERROR;
        r.note = failure_note(f.what(), f.kind());
      }
    } catch (const std::exception& f) {
      // Anything else a reader throws (a library's own error, memory) is that file's problem.
      r.body.clear();
      r.status = STATUS_ERROR;
      r.note = failure_note(f.what(), "Error");
    }
  }
  return r;
}

}  // namespace

void index_root(Indexer& ix, Con& con, const settings::Settings& cfg, const RootPlan& plan,
                std::vector<LegacyItem>& legacy) {
  ix.update([&](IndexStatus& s) {
    s.root = plan.root;
    s.phase = PHASE_READ;
  });
  auto last_commit = Clock::now();
  int since_commit = 0;
  const std::atomic<bool>& stop = ix.stop_requested();
  // Files are read on a second thread while this one saves: parsing PDF and Office files then
  // overlaps the full-text index's work (a fifth less time for a folder of such files).
  ReadAhead ahead(
      plan.todo.size(),
      [&](std::size_t i) {
        const extract::StopScope stop_inside_files(stop);
        return read_planned(ix, plan, plan.todo[i], cfg);
      },
      stop);
  for (const TodoEntry& e : plan.todo) {
    std::optional<ReadFile> read = ahead.next();
    if (!read || read->stopped || stop) break;  // the file stays as the index had it; the next run reads it
    const std::string& status = read->status;
    const bool is_legacy = is_legacy_ext(e.ext);
    if (is_legacy && status == STATUS_PENDING) legacy.push_back({e.path, plan.root, e.kind, e.size, e.mtime});
    ix.update([&](IndexStatus& s) {
      if (status == STATUS_ERROR || status == STATUS_SKIP) ++s.errors;
      if (status == STATUS_NAME) ++s.names;
    });
    save(con, e.prev ? std::optional(e.prev->id) : std::nullopt, e.path, plan.root, e.kind, e.size,
         e.mtime, status, read->note, read->body);
    ix.update([&](IndexStatus& s) {
      ++(e.prev ? s.updated : s.added);
      if (!is_legacy) ++s.todo_done;
    });
    if (++since_commit >= COMMIT_EVERY_FILES || Clock::now() - last_commit > COMMIT_EVERY) {
      con.commit();
      last_commit = Clock::now();
      since_commit = 0;
    }
  }
  if (plan.complete && !stop) {
    std::vector<std::string> unlisted;
    for (const Unlisted& u : plan.unlisted) unlisted.push_back(platform::path_key(platform::normalize_path(u.path)));
    // What could not be listed is unknown, not gone: its entries stay.
    auto kept = [&](const std::string& key) {
      return std::any_of(unlisted.begin(), unlisted.end(), [&](const std::string& folder) {
        return key == folder || under(key, folder);
      });
    };
    std::vector<std::int64_t> gone;
    for (const auto& [key, old] : plan.old) {
      if (!plan.seen.contains(key) && !kept(key)) gone.push_back(old.id);
    }
    delete_files(con, gone);
    ix.update([&](IndexStatus& s) { s.removed += static_cast<std::int64_t>(gone.size()); });
  }
  con.commit();
}

std::string extract_file(const std::string& path, std::string_view kind, std::string_view ext,
                         const settings::Settings& cfg) {
  const std::filesystem::path file = platform::os_path(path);
  if (kind == "text") return extract::read_text_file(file, cfg.max_chars, ext);
  if (kind == "pdf") return extract::read_pdf(file, cfg.pdf_max_pages, cfg.max_chars);
  if (ext == ".docx" || ext == ".docm") return extract::read_docx(file, cfg.max_chars);
  if (ext == ".xlsx" || ext == ".xlsm") return extract::read_xlsx(file, cfg.max_chars);
  if (ext == ".pptx" || ext == ".pptm") return extract::read_pptx(file, cfg.max_chars);
  if (ext == ".odt") return extract::read_odt(file, cfg.max_chars);
  if (ext == ".ods") return extract::read_ods(file, cfg.max_chars);
  if (ext == ".odp" || ext == ".odg") return extract::read_odp(file, cfg.max_chars);
  throw Failure("FormatError", "読み方がありません: " + std::string(ext));
}

namespace {

bool row_exists(Con& con, std::int64_t id) {
  Statement st = con.db.prepare("SELECT 1 FROM files WHERE id = ?");
  st.bind(1, id);
  return st.step();
}

}  // namespace

std::int64_t save(Con& con, std::optional<std::int64_t> fid, const std::string& path,
                  const std::string& root, std::string_view kind, std::int64_t size, double mtime,
                  std::string_view status, std::string_view note, std::string_view body) {
  const std::string name = platform::readable_name(name_of(path));
  const std::string ext = ext_of(name_of(path));
  const auto chars = static_cast<std::int64_t>(count_chars(body));
  const double now = platform::now_seconds();
  con.db.begin_write();
  std::int64_t id;
  // The row may have gone since planning (a removal before this process held the index): a
  // document is never stored without its row, so the file is then inserted anew.
  if (fid && !row_exists(con, *fid)) fid.reset();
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
    // A document left behind by an older fault must not block the new one.
    const std::int64_t ids[] = {id};
    doc_del(con, ids);
  }
  doc_put(con, id, extract::norm(name), body);
  return id;
}

void drop_root(Con& con, const std::string& root) {
  // Only the files rows go here, which is quick even for a large folder: the search no longer lists
  // them at once, and the next run removes their stored texts with progress shown.
  con.db.begin_write();
  Statement st = con.db.prepare("DELETE FROM files WHERE root = ?");
  st.bind(1, root);
  st.run();
  const auto count = sqlite3_changes64(con.db.handle());
  settings::log("[index] 対象から外れたフォルダの索引を消しました: " + root + "（" + std::to_string(count) + " 件）");
}

void rehome_root(Con& con, const std::string& root, const std::vector<RootScope>& scopes) {
  std::vector<std::string> keys;
  for (const RootScope& s : scopes) keys.push_back(folder_key(s.root));
  // Scopes come in walking order: a folder registered inside a later one comes first and owns its
  // files, so the first scope that holds a path is the one whose walk reaches it.
  std::vector<std::pair<std::int64_t, std::size_t>> moves;  // row id, scope
  std::vector<std::int64_t> gone;
  {
    Statement st = con.db.prepare("SELECT id, path FROM files WHERE root = ?");
    st.bind(1, root);
    while (st.step()) {
      const std::string key = platform::path_key(st.column_text(1));
      const auto at = std::find_if(keys.begin(), keys.end(),
                                   [&](const std::string& k) { return key == k || under(key, k); });
      if (at == keys.end()) {
        gone.push_back(st.column_int(0));
      } else {
        moves.emplace_back(st.column_int(0), static_cast<std::size_t>(at - keys.begin()));
      }
    }
  }
  con.db.begin_write();
  std::vector<std::int64_t> moved_to(scopes.size(), 0);
  {
    Statement up = con.db.prepare("UPDATE files SET root = ? WHERE id = ?");
    for (const auto& [id, scope] : moves) {
      up.bind(1, scopes[scope].root).bind(2, id).run();
      ++moved_to[scope];
    }
  }
  {
    // Only the files rows go, as drop_root does: the run removes their stored texts.
    Statement del = con.db.prepare("DELETE FROM files WHERE id = ?");
    for (const std::int64_t id : gone) del.bind(1, id).run();
  }
  for (std::size_t i = 0; i < scopes.size(); ++i) {
    if (moved_to[i] == 0) continue;
    settings::log("[index] " + root + " の索引（" + std::to_string(moved_to[i]) + " 件）を " + scopes[i].root +
                  " の分として引き継ぎました（読み直しません）");
  }
  if (!gone.empty() || moves.empty()) {
    settings::log("[index] 対象から外れたフォルダの索引を消しました: " + root + "（" + std::to_string(gone.size()) + " 件）");
  }
}

}  // namespace quarvel::index
