#include "extract/office.h"

#include <algorithm>
#include <cctype>
#include <regex>

#include "common/failure.h"
#include "common/unicode.h"
#include "extract/xml_stream.h"

namespace quarvel::extract {
namespace {

// Budget::add inside an XML handler: Enough stops the parse there and is reported afterwards.
struct BudgetedParse {
  bool enough = false;
  void add(Budget& budget, std::string_view text, XmlStream& xml) {
    try {
      budget.add(text);
    } catch (const Enough&) {
      enough = true;
      xml.stop();
    }
  }
};

bool matches_numbered(std::string_view name, std::string_view prefix) {
  if (!name.starts_with(prefix) || !name.ends_with(".xml")) return false;
  std::string_view digits = name.substr(prefix.size(), name.size() - prefix.size() - 4);
  return std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; });
}

std::vector<std::string> numbered_parts(const ZipPackage& zip, std::string_view prefix) {
  std::vector<std::string> parts;
  for (const std::string& n : zip.names()) {
    if (matches_numbered(n, prefix)) parts.push_back(n);
  }
  std::stable_sort(parts.begin(), parts.end(),
                   [](const std::string& a, const std::string& b) { return num_key(a) < num_key(b); });
  return parts;
}

// Streams `part`, feeding its elements to `on_end` (with access to the stream for stopping).
template <typename OnEnd>
void each_end(ZipPackage& zip, const std::string& part, OnEnd on_end,
              std::function<void(const XmlElement&, const XmlAttributes&)> on_start = {}) {
  XmlStream* self = nullptr;
  XmlStream::Handlers h;
  h.start = std::move(on_start);
  h.end = [&](const XmlElement& e, std::string_view text) { on_end(e, text, *self); };
  XmlStream xml(part, std::move(h));
  self = &xml;
  bool going = true;
  zip.stream(part, [&](std::string_view chunk) { return going = xml.feed(chunk, false); });
  if (going) xml.feed({}, true);
}

std::vector<std::string> read_shared_strings(ZipPackage& zip, std::int64_t limit);
std::vector<std::pair<std::string, std::string>> sheet_order(ZipPackage& zip);

}  // namespace

std::string slide_heading(int position) { return "[スライド " + std::to_string(position) + "]"; }

std::int64_t num_key(std::string_view name) {
  if (!name.ends_with(".xml")) return 0;
  std::size_t end = name.size() - 4, start = end;
  while (start > 0 && std::isdigit(static_cast<unsigned char>(name[start - 1]))) --start;
  if (start == end) return 0;
  std::int64_t n = 0;
  for (std::size_t i = start; i < end && n < 1000000000000LL; ++i) n = n * 10 + (name[i] - '0');
  return n;
}

std::string word_xml_text(ZipPackage& zip, const std::string& part, Budget& budget) {
  std::vector<std::string> lines;
  std::string buffer;
  BudgetedParse parse;
  each_end(zip, part, [&](const XmlElement& e, std::string_view text, XmlStream& xml) {
    if (e.uri != W_NS) return;
    if (e.local == "t") {
      buffer += text;
    } else if (e.local == "tab") {
      buffer += '\t';
    } else if (e.local == "br" || e.local == "cr") {
      buffer += '\n';
    } else if (e.local == "p") {
      lines.push_back(std::move(buffer));
      buffer.clear();
      parse.add(budget, lines.back(), xml);
    }
  });
  // On reaching the budget the lines so far are the text, the paragraph that reached it included.
  if (!parse.enough && !buffer.empty()) lines.push_back(std::move(buffer));
  return join(lines, "\n");
}

std::string read_docx(const std::filesystem::path& path, std::int64_t limit) {
  Budget budget(limit);
  ZipPackage zip(path);
  std::vector<std::string> order = {"word/document.xml"};
  std::vector<std::string> headers;
  for (const std::string& n : zip.names()) {
    if (matches_numbered(n, "word/header") || matches_numbered(n, "word/footer")) headers.push_back(n);
  }
  std::sort(headers.begin(), headers.end());
  order.insert(order.end(), headers.begin(), headers.end());
  for (const char* n : {"word/footnotes.xml", "word/endnotes.xml", "word/comments.xml"}) order.emplace_back(n);

  std::vector<std::string> texts;
  for (const std::string& part : order) {
    if (!zip.has(part)) continue;
    texts.push_back(word_xml_text(zip, part, budget));
    if (limit > 0 && budget.n() >= limit) break;
  }
  std::vector<std::string> kept;
  for (std::string& t : texts) {
    if (!trim(t).empty()) kept.push_back(std::move(t));
  }
  return join(kept, "\n");
}

namespace {

std::vector<std::string> read_shared_strings(ZipPackage& zip, std::int64_t limit) {
  std::vector<std::string> sst;
  if (!zip.has("xl/sharedStrings.xml")) return sst;
  std::string current;
  bool in_si = false;
  std::int64_t count = 0;
  each_end(
      zip, "xl/sharedStrings.xml",
      [&](const XmlElement& e, std::string_view text, XmlStream& xml) {
        if (e.uri != S_NS) return;
        if (e.local == "t" && in_si) {
          current += text;
        } else if (e.local == "si") {
          count += static_cast<std::int64_t>(count_chars(current)) + 1;
          sst.push_back(std::move(current));
          current.clear();
          in_si = false;
          // Strings are stored in order of first use; the rows within the budget rarely need
          // strings this far on.
          if (limit > 0 && count - limit > limit) xml.stop();  // twice the limit, without overflow
        }
      },
      [&](const XmlElement& e, const XmlAttributes&) {
        if (e.is(S_NS, "si")) in_si = true;
      });
  return sst;
}

// Part name to sheet name, in workbook order, from the workbook and its relationships.
std::vector<std::pair<std::string, std::string>> sheet_order(ZipPackage& zip) {
  std::vector<std::pair<std::string, std::string>> order;
  try {
    std::map<std::string, std::string> targets;
    if (zip.has("xl/_rels/workbook.xml.rels")) {
      int depth = 0;
      each_end(
          zip, "xl/_rels/workbook.xml.rels", [&](const XmlElement&, std::string_view, XmlStream&) { --depth; },
          [&](const XmlElement&, const XmlAttributes& a) {
            if (++depth != 2) return;  // children of the root
            auto id = a.find("Id");
            auto target = a.find("Target");
            if (id != a.end()) targets[id->second] = target == a.end() ? std::string() : target->second;
          });
    }
    each_end(
        zip, "xl/workbook.xml", [](const XmlElement&, std::string_view, XmlStream&) {},
        [&](const XmlElement& e, const XmlAttributes& a) {
          if (!e.is(S_NS, "sheet")) return;
          auto rid = a.find(std::string(R_NS) + " id");
          std::string target = rid != a.end() && targets.contains(rid->second) ? targets[rid->second] : "";
          target.erase(0, target.find_first_not_of('/'));
          if (!target.starts_with("xl/")) target = "xl/" + target;
          auto name = a.find("name");
          order.emplace_back(target, name == a.end() ? std::string() : name->second);
        });
  } catch (const std::exception&) {
    // Sheet names are a nicety: a damaged workbook part leaves the names found so far.
  }
  return order;
}

}  // namespace

void xlsx_sheet(ZipPackage& zip, const std::string& part, const std::map<std::string, std::string>& sheet_names,
                const std::vector<std::string>& sst, std::vector<std::string>& out, Budget& budget) {
  auto named = sheet_names.find(part);
  out.push_back(std::string(SHEET_HEADING) +
                (named != sheet_names.end() ? named->second : part.substr(part.rfind('/') + 1)));
  budget.add(out.back());
  std::vector<std::string> row;
  std::string cell_type, value, inline_text;
  bool enough = false;
  each_end(
      zip, part,
      [&](const XmlElement& e, std::string_view text, XmlStream& xml) {
        if (e.uri != S_NS) return;
        if (e.local == "v") {
          value = text;
        } else if (e.local == "t") {
          inline_text += text;
        } else if (e.local == "c") {
          if (cell_type == "s") {
            if (!value.empty() && std::all_of(value.begin(), value.end(), ::isdigit) && value.size() < 10) {
              const std::size_t index = std::stoul(value);
              if (index < sst.size()) row.push_back(sst[index]);
            }
          } else if (cell_type == "inlineStr") {
            row.push_back(inline_text);
          } else if (!value.empty()) {
            row.push_back(value);
          }
          value.clear();
          inline_text.clear();
        } else if (e.local == "row") {
          if (!row.empty()) {
            out.push_back(join(row, "\t"));
            try {
              budget.add(out.back());
            } catch (const Enough&) {
              enough = true;
              xml.stop();
            }
          }
          row.clear();
        }
      },
      [&](const XmlElement& e, const XmlAttributes& a) {
        if (!e.is(S_NS, "c")) return;
        auto t = a.find("t");
        cell_type = t == a.end() ? std::string() : t->second;
        value.clear();
        inline_text.clear();
      });
  if (enough) throw Enough{};
}

std::string read_xlsx(const std::filesystem::path& path, std::int64_t limit) {
  Budget budget(limit);
  ZipPackage zip(path);
  const std::vector<std::string> sst = read_shared_strings(zip, limit);
  const auto order = sheet_order(zip);
  std::map<std::string, std::string> names(order.begin(), order.end());
  std::vector<std::string> parts;
  for (const auto& [part, name] : order) {
    if (zip.has(part) && std::find(parts.begin(), parts.end(), part) == parts.end()) parts.push_back(part);
  }
  for (const std::string& part : numbered_parts(zip, "xl/worksheets/sheet")) {
    if (!names.contains(part)) parts.push_back(part);
  }
  std::vector<std::string> lines;
  try {
    for (const std::string& part : parts) xlsx_sheet(zip, part, names, sst, lines, budget);
  } catch (const Enough&) {
  }
  return join(lines, "\n");
}

std::string read_pptx(const std::filesystem::path& path, std::int64_t limit) {
  Budget budget(limit);
  ZipPackage zip(path);
  std::map<std::int64_t, std::string> notes;
  for (const std::string& n : numbered_parts(zip, "ppt/notesSlides/notesSlide")) notes.emplace(num_key(n), n);
  std::vector<std::string> lines;
  int position = 0;
  for (const std::string& slide : numbered_parts(zip, "ppt/slides/slide")) {
    lines.push_back(slide_heading(++position));
    std::vector<std::string> parts = {slide};
    if (auto it = notes.find(num_key(slide)); it != notes.end()) parts.push_back(it->second);
    for (const std::string& part : parts) {
      std::string buffer;
      bool enough = false;
      each_end(zip, part, [&](const XmlElement& e, std::string_view text, XmlStream& xml) {
        if (e.uri != A_NS) return;
        if (e.local == "t") {
          buffer += text;
        } else if (e.local == "p") {
          std::string line(trim(buffer));
          buffer.clear();
          if (line.empty()) return;
          lines.push_back(std::move(line));
          try {
            budget.add(lines.back());
          } catch (const Enough&) {
            enough = true;
            xml.stop();
          }
        }
      });
      if (enough) return join(lines, "\n");
    }
  }
  return join(lines, "\n");
}

}  // namespace quarvel::extract
