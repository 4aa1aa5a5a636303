#include "index/legacy_pass.h"

#include <optional>

#include "common/failure.h"
#include "common/unicode.h"
#include "extract/budget.h"
#include "extract/legacy.h"
#include "extract/legacy_office.h"
#include "extract/norm.h"
#include "index/kinds.h"
#include "platform/clock.h"
#include "platform/dir.h"
#include "platform/paths.h"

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
  const bool office = platform::office_available(program);
  // Started only for the first file our own readers refuse: most runs never need the office.
  std::optional<extract::LegacyReader> reader;
  const std::atomic<bool>& stop = ix.stop_requested();
  const extract::StopScope stop_inside_files(stop);
  const auto max_chars = static_cast<std::size_t>(cfg.max_chars);
  // The text is read up to a generous raw ceiling, normalised whole and only then cut at
  // max_chars: NFKC may shrink it (half-width kana with their marks) or grow it.
  const std::size_t raw_limit = max_chars * 4 + 4096;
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
      // The file is opened by its name: first make sure that name, reached from the registered
      // folder without following links, is still a regular file (not a link swapped in after
      // planning, nor a pipe that would hold the reader).
      if (detail::before_read) detail::before_read(item.path);
      const platform::OpenFile checked = platform::open_file_beneath(item.root, item.path);
      extract::clear_cut();
      std::string raw;
      try {
        raw = extract::read_legacy_office(platform::os_path(checked.path()), static_cast<std::int64_t>(raw_limit));
      } catch (const Failure& refused) {
        // What our readers refuse goes to the office suite, as every legacy file once did. A
        // protected file stays refused when there is none: no reader would open it.
        if (!office) {
          if (refused.kind() == "PasswordError") throw;
          throw Failure("OfficeError", platform::no_office_note());
        }
        if (!reader) reader.emplace(program);
        extract::clear_cut();
        raw =
            reader->read(item.kind, item.path, static_cast<int>(cfg.office_timeout_sec), raw_limit);
        // The office stops near the ceiling, Word's text at a byte count that may split the last
        // character.
        if (count_chars(raw) >= raw_limit || raw.size() >= raw_limit * 4 - 3) {
          extract::mark_cut();
          while (raw.ends_with("\xEF\xBF\xBD")) raw.resize(raw.size() - 3);
        }
      }
      body = extract::norm(raw);
      if (body.size() > max_chars && count_chars(body) > max_chars) {
        body.resize(head_chars(body, max_chars).size());
        extract::mark_cut();
      }
      if (extract::cut_hit()) {
        status = STATUS_PARTIAL;
        note = extract::partial_note(cfg, item.size);
      }
      if (trim(body).empty()) {
        status = STATUS_EMPTY;
        note = EMPTY_NOTE;
      }
    } catch (const extract::Stopped&) {
      break;  // the file stays pending and is read by the next run
    } catch (const Failure& f) {
      body.clear();
      status = STATUS_ERROR;
      note = head_chars(f.what(), 300);
      ix.update([](IndexStatus& s) { ++s.errors; });
    } catch (const std::exception& e) {
      body.clear();
      status = STATUS_ERROR;
      note = head_chars(e.what(), 300);
      ix.update([](IndexStatus& s) { ++s.errors; });
    }
    save_item(con, item, status, note, body);
  }
  ix.update([&](IndexStatus& s) { s.legacy_done = s.legacy_total; });
  if (reader) reader->close();
}

}  // namespace quarvel::index
