#include "index/legacy_pass.h"

#include "common/failure.h"
#include "common/unicode.h"
#include "extract/budget.h"
#include "extract/legacy.h"
#include "extract/norm.h"
#include "index/kinds.h"
#include "platform/clock.h"
#include "platform/dir.h"

namespace quarvel::index {
namespace {

// The id of the files row of `path`, or nothing when the row is gone.
std::optional<std::int64_t> file_id(Con& con, const std::string& path) {
  Statement st = con.db.prepare("SELECT id FROM files WHERE path = ?");
  st.bind(1, path);
  if (st.step()) return st.column_int(0);
  return std::nullopt;
}

void save_item(Con& con, const LegacyItem& item, std::string_view status, std::string_view note,
               std::string_view body) {
  save(con, file_id(con, item.path), item.path, item.root, item.kind, item.size, item.mtime, status,
       note, body);
  con.commit();
}

}  // namespace

void index_legacy(Indexer& ix, Con& con, const settings::Settings& cfg,
                  const std::vector<LegacyItem>& items, const platform::OfficeProgram& program) {
  ix.update([&](IndexStatus& s) {
    s.phase = PHASE_LEGACY;
    s.legacy_total = static_cast<std::int64_t>(items.size());
    s.legacy_done = 0;
    s.legacy_started = platform::now_seconds();
  });
  if (!platform::office_available(program)) {
    for (const LegacyItem& item : items) {
      save_item(con, item, STATUS_ERROR, extract::NO_OFFICE_NOTE, "");
    }
    ix.update([&](IndexStatus& s) {
      s.errors += static_cast<std::int64_t>(items.size());
      s.legacy_done = s.legacy_total;
    });
    return;
  }
  extract::LegacyReader reader(program);
  const std::atomic<bool>& stop = ix.stop_requested();
  const auto max_chars = static_cast<std::size_t>(cfg.max_chars);
  std::int64_t count = 0;
  for (const LegacyItem& item : items) {
    if (stop) break;
    ix.update([&](IndexStatus& s) {
      s.current = item.path;
      s.legacy_done = count;
    });
    ++count;
    std::string status(STATUS_OK), note, body;
    try {
      // The office program opens the file by its name: first make sure that name, reached from the
      // registered folder without following links, is still a regular file (not a link swapped in
      // after planning, nor a pipe that would hold the office program).
      if (detail::before_read) detail::before_read(item.path);
      const platform::OpenFile checked = platform::open_file_beneath(item.root, item.path);
      // One character past the limit tells a cut text from one that fits exactly.
      body = extract::norm(reader.read(item.kind, item.path,
                                       static_cast<int>(cfg.office_timeout_sec), max_chars + 1));
      if (body.size() > max_chars && count_chars(body) > max_chars) {
        body.resize(head_chars(body, max_chars).size());
        status = STATUS_PARTIAL;
        note = extract::partial_note(cfg, item.size);
      }
      if (trim(body).empty()) {
        status = STATUS_EMPTY;
        note = EMPTY_NOTE;
      }
    } catch (const std::exception& e) {
      body.clear();
      status = STATUS_ERROR;
      note = head_chars(e.what(), 300);
      ix.update([](IndexStatus& s) { ++s.errors; });
    }
    save_item(con, item, status, note, body);
  }
  ix.update([&](IndexStatus& s) { s.legacy_done = s.legacy_total; });
  reader.close();
}

}  // namespace quarvel::index
