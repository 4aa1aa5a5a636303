#include "index/ocr_pass.h"

#include <algorithm>
#include <map>
#include <optional>
#include <vector>

#include "common/failure.h"
#include "common/unicode.h"
#include "extract/budget.h"
#include "extract/norm.h"
#include "extract/ocr.h"
#include "extract/pdf.h"
#include "index/kinds.h"
#include "index/scan.h"
#include "platform/clock.h"
#include "platform/dir.h"
#include "platform/paths.h"
#include "platform/processes.h"
#include "settings/log.h"

namespace quarvel::index {
namespace {

// The most characters of one page's text layer looked at to tell whether the page has one.
constexpr std::int64_t LAYER_PEEK = 1000;

// A file waiting for the pass, as its files row holds it.
struct Waiting {
  std::int64_t id = 0;
  std::string path, root, kind;
  std::int64_t size = 0;
  double mtime = 0;
  bool has_text = false;  // a PDF with text pages: only its pages without text go to the engine
};

// What became of one file.
struct Outcome {
  bool stopped = false;
  std::string status = std::string(STATUS_OK);
  std::string note;
  std::string body;
};

std::vector<Waiting> waiting(Con& con, const settings::Settings& cfg) {
  // PDF files the reader found without text or with pages without text, and image files the scan
  // left for this pass.
  Statement st = con.db.prepare(
      "SELECT id, path, root, kind, size, mtime, note = ? FROM files WHERE "
      "(status = ? AND ((kind = 'pdf' AND note = ? AND ?) OR (kind = ? AND note = ? AND ?))) OR "
      "(kind = 'pdf' AND note = ? AND ?) ORDER BY id");
  const std::int64_t ocr = cfg.ocr ? 1 : 0;
  st.bind(1, OCR_PAGES_WAIT_NOTE).bind(2, STATUS_EMPTY).bind(3, extract::NO_TEXT_PDF).bind(4, ocr);
  st.bind(5, KIND_IMAGE).bind(6, OCR_WAIT_NOTE).bind(7, std::int64_t{cfg.ocr_images ? 1 : 0});
  st.bind(8, OCR_PAGES_WAIT_NOTE).bind(9, ocr);
  std::vector<Waiting> out;
  while (st.step()) {
    out.push_back({st.column_int(0), st.column_text(1), st.column_text(2), st.column_text(3), st.column_int(4),
                   st.column_double(5), st.column_int(6) != 0});
  }
  return out;
}

// The pages of `w` read by an earlier, stopped pass over the same version of the file; those of
// another version are dropped.
std::map<std::int64_t, std::string> kept_pages(Con& con, const Waiting& w) {
  con.db.begin_write();
  con.db.prepare("DELETE FROM ocr_pages WHERE file = ? AND NOT (path = ? AND size = ? AND mtime = ?)")
      .bind(1, w.id).bind(2, w.path).bind(3, w.size).bind(4, w.mtime)
      .run();
  std::map<std::int64_t, std::string> pages;
  Statement st = con.db.prepare("SELECT page, text FROM ocr_pages WHERE file = ?");
  st.bind(1, w.id);
  while (st.step()) pages.emplace(st.column_int(0), st.column_text(1));
  return pages;
}

void keep_page(Con& con, const Waiting& w, std::int64_t page, const std::string& text) {
  con.db.begin_write();
  con.db.prepare("INSERT OR REPLACE INTO ocr_pages (file, page, path, size, mtime, text) VALUES (?, ?, ?, ?, ?, ?)")
      .bind(1, w.id).bind(2, page).bind(3, w.path).bind(4, w.size).bind(5, w.mtime).bind(6, text)
      .run();
  con.commit();
}

// Whether a text holds anything but page markers and white space.
bool has_text(std::string_view text) {
  while (!text.empty()) {
    const std::size_t end = std::min(text.find('\n'), text.size());
    const std::string_view line = trim(text.substr(0, end));
    text.remove_prefix(std::min(end + 1, text.size()));
    if (!line.empty() && !(line.starts_with("[p.") && line.ends_with("]"))) return true;
  }
  return false;
}

// Whether a drawn page is white all over (an empty page of a printed document): nothing to read.
bool blank(const extract::GreyImage& image) {
  return std::all_of(image.pixels.begin(), image.pixels.end(), [](unsigned char v) { return v >= 250; });
}

Outcome stopped() {
  Outcome out;
  out.stopped = true;
  return out;
}

class OcrPass {
 public:
  OcrPass(Indexer& ix, Con& con, const settings::Settings& cfg) : ix_(ix), con_(con), cfg_(cfg) {}

  Outcome read(const Waiting& w) {
    if (detail::before_read) detail::before_read(w.path);
    // Reached from the registered folder without following links, as every file the run reads.
    const platform::OpenFile file = platform::open_file_beneath(w.root, w.path);
    Outcome out;
    std::vector<std::string> pieces;
    std::int64_t pages = 0;  // read by the engine
    bool found = false;      // the engine found text
    bool cut = false;        // the character budget ended the text
    if (w.kind == KIND_IMAGE) {
      std::string text = engine().read_image(platform::os_path(file.path()), extract::OCR_PAGE_TIMEOUT_MS, &ix_.stop_requested());
      if (ix_.stop_requested()) return stopped();
      found = !trim(text).empty();
      pieces.push_back(std::move(text));
      pages = 1;
    } else {
      std::unique_ptr<extract::PdfDocument> doc = extract::open_pdf(platform::os_path(file.path()));
      const std::int64_t n = doc->page_count();
      // A scanned document is read up to ocr_max_pages pages. One with text pages is read as far
      // as the PDF reader reads it, and at most ocr_max_pages of its pages by the engine.
      const std::int64_t m = std::min(n, w.has_text ? cfg_.pdf_max_pages : cfg_.ocr_max_pages);
      std::map<std::int64_t, std::string> kept = kept_pages(con_, w);
      std::int64_t chars = 0;
      bool engine_limit = false;
      for (std::int64_t p = 0; p < m; ++p) {
        if (ix_.stop_requested()) return stopped();
        if (chars >= cfg_.max_chars) {
          cut = true;
          break;
        }
        std::string text;
        if (auto it = kept.find(p); it != kept.end()) {
          text = it->second;
          ++pages;
          found = found || !trim(text).empty();
        } else {
          ix_.update([&](IndexStatus& s) {
            s.current = w.path + "（p." + std::to_string(p + 1) + "／" + std::to_string(m) + "）";
          });
          PageRead page = read_page(*doc, w, p, pages < cfg_.ocr_max_pages);
          // A page cut short by the stop is read again next time.
          if (ix_.stop_requested()) return stopped();
          text = std::move(page.text);
          engine_limit = engine_limit || page.left;
          if (page.by_engine) {
            keep_page(con_, w, p, text);
            ++pages;
            found = found || !trim(text).empty();
          }
        }
        pieces.push_back("[p." + std::to_string(p + 1) + "]\n" + text);
        chars += static_cast<std::int64_t>(count_chars(pieces.back()));
      }
      if (n > m) {
        pieces.push_back("（" + std::to_string(m + 1) + " ページ目以降は読んでいません。ini の " +
                         (w.has_text ? "pdf_max_pages" : "ocr_max_pages") + "）");
      }
      if (engine_limit) {
        pieces.push_back("（文字のないページは " + std::to_string(cfg_.ocr_max_pages) +
                         " ページまで読みました。ini の ocr_max_pages）");
      }
    }
    out.body = extract::norm(join(pieces, "\n"));
    if (!has_text(out.body)) {
      out.status = STATUS_EMPTY;
      out.note = ocr_nothing_note(pages);
      out.body.clear();
      return out;
    }
    out.note = found ? ocr_note(pages) : ocr_nothing_note(pages);
    const auto max_chars = static_cast<std::size_t>(cfg_.max_chars);
    if (out.body.size() > max_chars && count_chars(out.body) > max_chars) {
      out.body.resize(head_chars(out.body, max_chars).size());
      cut = true;
    }
    if (cut) {
      out.status = STATUS_PARTIAL;
      out.note = extract::partial_note(cfg_, w.size);
    }
    return out;
  }

 private:
  extract::OcrEngine& engine() {
    if (!engine_) engine_.emplace();
    return *engine_;
  }

  struct PageRead {
    std::string text;
    bool by_engine = false;  // read from the picture by the engine
    bool left = false;       // a page without text left unread: the engine's page limit was reached
  };

  // Page `p`: its text layer when it has one, else what the engine reads in its picture when
  // `engine_allowed`. A page that cannot be drawn gives no text; the others are still read. A
  // blank page is not handed to the engine.
  PageRead read_page(extract::PdfDocument& doc, const Waiting& w, std::int64_t p, bool engine_allowed) {
    const int page = static_cast<int>(p);
    try {
      extract::PageText layer = doc.page_text(page, LAYER_PEEK);
      if (!trim(layer.text).empty()) return {doc.page_text(page, cfg_.max_chars).text};
    } catch (const Failure&) {
      // No usable text layer: the picture is all there is.
    }
    if (!engine_allowed) return {.text = {}, .by_engine = false, .left = true};
    extract::GreyImage image;
    try {
      image = doc.render_grey(page, extract::OCR_DPI, extract::OCR_MAX_PIXELS);
    } catch (const Failure& f) {
      settings::log("[ocr] ページを描けません: " + w.path + " p." + std::to_string(p + 1) + ": " + f.what());
      return {};
    }
    if (blank(image)) return {};
    return {engine().read_page(image, extract::OCR_PAGE_TIMEOUT_MS, &ix_.stop_requested()), true};
  }

  Indexer& ix_;
  Con& con_;
  const settings::Settings& cfg_;
  std::optional<extract::OcrEngine> engine_;
};

}  // namespace

std::string ocr_note(std::int64_t pages) {
  return "画像から読み取った文字です（" + std::to_string(pages) + " ページ）";
}

std::string ocr_nothing_note(std::int64_t pages) {
  return "画像から文字を読み取れませんでした（" + std::to_string(pages) + " ページ）";
}

std::string index_ocr(Indexer& ix, Con& con, const settings::Settings& cfg) {
  if (!cfg.ocr && !cfg.ocr_images) return {};
  con.db.begin_write();
  con.db.exec(
      "CREATE TABLE IF NOT EXISTS ocr_pages (file INTEGER, page INTEGER, path TEXT, size INTEGER, "
      "mtime REAL, text TEXT, PRIMARY KEY (file, page))");
  // Pages of files the index no longer lists (removed, or their folder dropped) are of no use.
  con.db.exec("DELETE FROM ocr_pages WHERE file NOT IN (SELECT id FROM files)");
  con.commit();
  const std::vector<Waiting> items = waiting(con, cfg);
  if (items.empty()) return {};
  ix.update([&](IndexStatus& s) {
    s.phase = PHASE_OCR;
    s.current.clear();
    s.todo_total = static_cast<std::int64_t>(items.size());
    s.todo_done = 0;
    s.read_started = platform::now_seconds();
  });
  settings::log("[ocr] 画像の文字を読みます: " + std::to_string(items.size()) + " 件");
  // A page takes the engine seconds of full work: whatever the user does meanwhile comes first.
  // The run's thread ends soon after this pass.
  platform::lower_thread_priority();
  OcrPass pass(ix, con, cfg);
  std::int64_t done = 0;
  for (const Waiting& w : items) {
    if (ix.stop_requested()) break;
    ix.update([&](IndexStatus& s) {
      s.current = w.path;
      s.todo_done = done;
    });
    Outcome out;
    try {
      out = pass.read(w);
    } catch (const Failure& f) {
      if (f.kind() == extract::OCR_MISSING_KIND) {
        settings::log("[ocr] " + std::string(f.what()) + (f.detail().empty() ? "" : "（" + f.detail() + "）"));
        return std::string(f.what()) + "（" + std::to_string(items.size() - done) + " 件はファイル名で探せます）";
      }
      out.status = STATUS_ERROR;
      out.note = "画像の文字を読めません: " + std::string(head_chars(f.what(), 280));
    } catch (const std::exception& e) {
      out.status = STATUS_ERROR;
      out.note = "画像の文字を読めません: " + std::string(head_chars(e.what(), 280));
    }
    if (out.stopped) break;
    if (out.status == STATUS_ERROR) ix.update([](IndexStatus& s) { ++s.errors; });
    save(con, w.id, w.path, w.root, w.kind, w.size, w.mtime, out.status, out.note, out.body);
    con.db.prepare("DELETE FROM ocr_pages WHERE file = ?").bind(1, w.id).run();
    con.commit();
    ++done;
    ix.update([&](IndexStatus& s) { s.todo_done = done; });
  }
  settings::log("[ocr] 画像の文字を読み終えました: " + std::to_string(done) + "／" + std::to_string(items.size()) + " 件");
  return {};
}

}  // namespace quarvel::index
