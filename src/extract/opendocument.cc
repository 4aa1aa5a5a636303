#include "extract/opendocument.h"

#include <algorithm>
#include <charconv>
#include <functional>
#include <vector>

#include "common/failure.h"
#include "common/unicode.h"
#include "extract/budget.h"
#include "extract/office.h"
#include "extract/xml_stream.h"
#include "extract/zip_package.h"

namespace quarvel::extract {
namespace {

// Streams part `part` of `zip` through `handlers`; a handler may stop the parse through `self`.
void stream_part(ZipPackage& zip, const std::string& part, XmlStream::Handlers handlers, XmlStream*& self) {
  XmlStream xml(part, std::move(handlers));
  self = &xml;
  bool going = true;
  zip.stream(part, [&](std::string_view chunk) { return going = xml.feed(chunk, false); });
  if (going) xml.feed({}, true);
  self = nullptr;
}

// The first `n` bytes of `s` at most, never ending inside a UTF-8 sequence.
std::string_view head_bytes(std::string_view s, std::size_t n) {
  if (s.size() <= n) return s;
  while (n > 0 && (static_cast<unsigned char>(s[n]) & 0xC0) == 0x80) --n;
  return s.substr(0, n);
}

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// The paragraphs of a part as their text comes, with the format's rules for white space: a run of
// blanks, tabs and line ends in the character data is one blank, and none at the start or end of a
// paragraph; text:s, text:tab and text:line-break stand for spaces, a tab and a line break.
// Everything held at once (the paragraphs open inside one another and the lines waiting for the
// paragraph around them) stays within `cap` bytes, whatever the part holds.
class Paragraphs {
 public:
  explicit Paragraphs(std::size_t cap) : cap_(cap) {}

  bool open() const { return !open_.empty(); }
  void begin() { open_.emplace_back(); }

  void put(std::size_t count, char c) {
    if (open_.empty()) return;
    settle_blank();
    append(std::string(std::min(count, room()), c));
  }

  void text(std::string_view s) {
    if (open_.empty()) return;
    while (!s.empty()) {
      const std::size_t blanks = std::find_if_not(s.begin(), s.end(), is_blank) - s.begin();
      if (blanks > 0) {
        if (!open_.back().text.empty()) open_.back().blank = true;
        s.remove_prefix(blanks);
        continue;
      }
      const std::size_t word = std::find_if(s.begin(), s.end(), is_blank) - s.begin();
      settle_blank();
      append(s.substr(0, word));
      s.remove_prefix(word);
    }
  }

  // Ends the innermost open paragraph. A paragraph inside another (a note, a comment, a text box)
  // waits for the one around it; `done` gets each paragraph that is through, outer ones first.
  void finish(const std::function<void(std::string&&)>& done) {
    if (open_.empty()) return;
    std::string line = std::move(open_.back().text);
    open_.pop_back();
    held_ -= line.size();
    if (!open_.empty()) {
      // A waiting line costs its place in the list too: millions of empty ones must not add up.
      if (room() >= line.size() + WAITING_COST) {
        held_ += line.size() + WAITING_COST;
        waiting_.push_back(std::move(line));
      }
      return;
    }
    std::vector<std::string> inner = std::move(waiting_);
    waiting_.clear();
    for (const std::string& w : inner) held_ -= w.size() + WAITING_COST;
    done(std::move(line));
    for (std::string& w : inner) done(std::move(w));
  }

 private:
  struct Open {
    std::string text;
    bool blank = false;  // white space seen since the last text
  };

  static constexpr std::size_t WAITING_COST = sizeof(std::string);

  std::size_t room() const { return cap_ > held_ ? cap_ - held_ : 0; }

  void settle_blank() {
    if (!open_.back().blank) return;
    open_.back().blank = false;
    append(" ");
  }

  void append(std::string_view s) {
    s = head_bytes(s, room());
    open_.back().text += s;
    held_ += s.size();
  }

  std::size_t cap_;
  std::size_t held_ = 0;
  std::vector<Open> open_;
  std::vector<std::string> waiting_;
};

// Elements whose character data is not the document's text: the numbers of notes, the authors and
// dates of comments, deleted text kept for tracked changes, and the titles and descriptions of
// shapes.
bool not_text(const XmlElement& e) {
  if (e.uri == ODF_TEXT_NS) return e.local == "note-citation" || e.local == "tracked-changes";
  if (e.uri == DC_NS) return e.local == "creator" || e.local == "date";
  if (e.uri == ODF_META_NS) return e.local == "date-string";
  if (e.uri == ODF_SVG_NS) return e.local == "title" || e.local == "desc";
  return false;
}

// In a spreadsheet only the cells count: comments and shapes are left out, as for workbooks of
// the other format.
bool not_cell_text(const XmlElement& e) {
  return not_text(e) || e.is(ODF_OFFICE_NS, "annotation") || e.uri == ODF_DRAW_NS || e.is(ODF_TABLE_NS, "shapes");
}

// What a reader does with the events of a part beside the paragraphs.
struct PartEvents {
  std::function<void(const XmlElement&, const XmlAttributes&)> start;
  std::function<void(const XmlElement&)> end;
  std::function<void(std::string&&)> paragraph;
};

// A whole number attribute `name` of `ns`, or `fallback` when it is absent or no number; at most
// `most`.
std::int64_t count_attr(const XmlAttributes& a, std::string_view ns, std::string_view name, std::int64_t fallback,
                        std::int64_t most) {
  auto it = a.find(std::string(ns) + " " + std::string(name));
  if (it == a.end()) return fallback;
  std::int64_t n = 0;
  const char* first = it->second.data();
  const char* last = first + it->second.size();
  auto [end, ec] = std::from_chars(first, last, n);
  if (ec == std::errc::result_out_of_range) return most;
  if (ec != std::errc() || end != last || n < 0) return fallback;
  return std::min(n, most);
}

// Reads `part`, handing its paragraphs to `events.paragraph` and every other element outside
// the ones `skipped` names to `events.start` and `events.end`. A handler may throw Enough, which
// ends the parse and leaves here.
void read_part(ZipPackage& zip, const std::string& part, std::size_t cap, bool (*skipped)(const XmlElement&),
               const PartEvents& events) {
  Paragraphs paragraphs(cap);
  int skipping = 0;
  auto is_paragraph = [](const XmlElement& e) { return e.uri == ODF_TEXT_NS && (e.local == "p" || e.local == "h"); };
  auto is_mark = [&](const XmlElement& e) {
    return paragraphs.open() && e.uri == ODF_TEXT_NS && (e.local == "s" || e.local == "tab" || e.local == "line-break");
  };
  XmlStream::Handlers h;
  h.start = [&](const XmlElement& e, const XmlAttributes& a) {
    if (skipping || skipped(e)) {
      ++skipping;
    } else if (is_paragraph(e)) {
      paragraphs.begin();
    } else if (is_mark(e)) {
      if (e.local == "s") paragraphs.put(static_cast<std::size_t>(count_attr(a, ODF_TEXT_NS, "c", 1, 1000)), ' ');
      if (e.local == "tab") paragraphs.put(1, '\t');
      if (e.local == "line-break") paragraphs.put(1, '\n');
    } else if (events.start) {
      events.start(e, a);
    }
  };
  h.end = [&](const XmlElement& e, std::string_view) {
    if (skipping) {
      --skipping;
    } else if (is_paragraph(e)) {
      paragraphs.finish(events.paragraph);
    } else if (!is_mark(e) && events.end) {
      events.end(e);
    }
  };
  h.text = [&](std::string_view s) {
    if (!skipping) paragraphs.text(s);
  };
  XmlStream* self = nullptr;
  stream_part(zip, part, std::move(h), self);
}

// The most bytes a reader holds for paragraphs not yet counted: the budget in UTF-8 (at most four
// bytes a character) with room for the paragraph that reaches it, or the parser's own cap on the
// text of one element when there is no budget.
std::size_t held_cap(std::int64_t limit) {
  if (limit <= 0 || limit > static_cast<std::int64_t>(XmlStream::TEXT_LIMIT)) return XmlStream::TEXT_LIMIT;
  return static_cast<std::size_t>(limit) * 4 + 4;
}

// Throws ODF_ENCRYPTED when the package's manifest says its parts are encrypted. A damaged
// manifest is passed over: the parts themselves tell whether they can be read.
void refuse_encrypted(ZipPackage& zip) {
  if (!zip.has("META-INF/manifest.xml")) return;
  bool encrypted = false;
  try {
    XmlStream::Handlers h;
    XmlStream* self = nullptr;
    h.start = [&](const XmlElement& e, const XmlAttributes&) {
      if (e.is(ODF_MANIFEST_NS, "encryption-data")) {
        encrypted = true;
        self->stop();
      }
    };
    h.text = [](std::string_view) {};
    stream_part(zip, "META-INF/manifest.xml", std::move(h), self);
  } catch (const Failure&) {
  }
  if (encrypted) throw Failure("FormatError", std::string(ODF_ENCRYPTED));
}

bool is_header_or_footer(const XmlElement& e) {
  if (e.uri != ODF_STYLE_NS) return false;
  static constexpr std::string_view NAMES[] = {"header", "header-left", "header-first",
                                               "footer", "footer-left", "footer-first"};
  return std::find(std::begin(NAMES), std::end(NAMES), e.local) != std::end(NAMES);
}

}  // namespace

std::string read_odt(const std::filesystem::path& path, std::int64_t limit) {
  Budget budget(limit);
  ZipPackage zip(path);
  refuse_encrypted(zip);
  std::vector<std::string> texts;
  for (const std::string part : {"content.xml", "styles.xml"}) {
    if (!zip.has(part)) continue;
    // In the styles part only the page headers and footers hold the document's text.
    const bool styles = part == "styles.xml";
    int in_page_text = 0;
    std::vector<std::string> lines;
    PartEvents events;
    events.start = [&](const XmlElement& e, const XmlAttributes&) { in_page_text += is_header_or_footer(e); };
    events.end = [&](const XmlElement& e) { in_page_text -= is_header_or_footer(e); };
    events.paragraph = [&](std::string&& line) {
      if (styles && in_page_text <= 0) return;
      lines.push_back(std::move(line));
      budget.add(lines.back());
    };
    bool enough = false;
    try {
      read_part(zip, part, held_cap(limit), not_text, events);
    } catch (const Enough&) {
      enough = true;
    }
    texts.push_back(join(lines, "\n"));
    if (enough) break;
  }
  std::vector<std::string> kept;
  for (std::string& t : texts) {
    if (!trim(t).empty()) kept.push_back(std::move(t));
  }
  return join(kept, "\n");
}

std::string read_ods(const std::filesystem::path& path, std::int64_t limit) {
  Budget budget(limit);
  ZipPackage zip(path);
  refuse_encrypted(zip);
  if (!zip.has("content.xml")) return {};
  const std::size_t cap = held_cap(limit);
  std::vector<std::string> lines, row;
  std::size_t row_bytes = 0;
  std::int64_t row_repeat = 1, cell_repeat = 1;
  std::string cell;
  bool in_cell = false;
  int cell_paragraphs = 0;
  PartEvents events;
  events.start = [&](const XmlElement& e, const XmlAttributes& a) {
    if (e.uri != ODF_TABLE_NS) return;
    if (e.local == "table") {
      auto name = a.find(std::string(ODF_TABLE_NS) + " name");
      lines.push_back(std::string(SHEET_HEADING) + (name == a.end() ? std::string() : name->second));
      budget.add(lines.back());
    } else if (e.local == "table-row") {
      row.clear();
      row_bytes = 0;
      row_repeat = count_attr(a, ODF_TABLE_NS, "number-rows-repeated", 1, ODF_REPEAT_LIMIT);
    } else if (e.local == "table-cell" || e.local == "covered-table-cell") {
      in_cell = true;
      cell.clear();
      cell_paragraphs = 0;
      cell_repeat = count_attr(a, ODF_TABLE_NS, "number-columns-repeated", 1, ODF_REPEAT_LIMIT);
    }
  };
  events.paragraph = [&](std::string&& line) {
    if (!in_cell || cell.size() >= cap) return;
    if (cell_paragraphs++) cell += '\n';
    cell += head_bytes(line, cap - cell.size());
  };
  events.end = [&](const XmlElement& e) {
    if (e.uri != ODF_TABLE_NS) return;
    if (e.local == "table-cell" || e.local == "covered-table-cell") {
      in_cell = false;
      // Empty cells leave no gap, as in the other format's sheets.
      if (trim(cell).empty()) return;
      for (std::int64_t i = 0; i < cell_repeat && row_bytes < cap; ++i) {
        row.push_back(cell);
        row_bytes += cell.size() + 1;
      }
    } else if (e.local == "table-row" && !row.empty()) {
      const std::string line = join(row, "\t");
      row.clear();
      for (std::int64_t i = 0; i < row_repeat; ++i) {
        lines.push_back(line);
        budget.add(lines.back());
      }
    }
  };
  try {
    read_part(zip, "content.xml", cap, not_cell_text, events);
  } catch (const Enough&) {
  }
  return join(lines, "\n");
}

std::string read_odp(const std::filesystem::path& path, std::int64_t limit) {
  Budget budget(limit);
  ZipPackage zip(path);
  refuse_encrypted(zip);
  if (!zip.has("content.xml")) return {};
  const std::size_t cap = held_cap(limit);
  std::vector<std::string> lines;
  std::size_t heading_bytes = 0;
  int position = 0, in_page = 0;
  PartEvents events;
  events.start = [&](const XmlElement& e, const XmlAttributes&) {
    if (!e.is(ODF_DRAW_NS, "page")) return;
    ++in_page;
    // Headings are not counted against the budget, so that a deck of empty slides is not cut
    // short by them; only a deck of more empty pages than any real one has ends here.
    lines.push_back(slide_heading(++position));
    heading_bytes += lines.back().size() + sizeof(std::string);
    if (heading_bytes > cap) {
      mark_cut();
      throw Enough{};
    }
  };
  events.end = [&](const XmlElement& e) {
    if (e.is(ODF_DRAW_NS, "page")) --in_page;
  };
  events.paragraph = [&](std::string&& line) {
    if (in_page <= 0) return;
    std::string kept(trim(line));
    if (kept.empty()) return;
    lines.push_back(std::move(kept));
    budget.add(lines.back());
  };
  try {
    read_part(zip, "content.xml", cap, not_text, events);
  } catch (const Enough&) {
  }
  return join(lines, "\n");
}

}  // namespace quarvel::extract
