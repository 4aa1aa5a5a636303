// PowerPoint 97-2003 (.ppt): the Current User stream points at the last user edit; the chain of
// user edits gives the persist directory (newest edit wins), which maps the document and each
// slide to its record in the PowerPoint Document stream. Slides are taken in the order of the
// document's slide list; each slide's text is that of its shapes' text atoms (16-bit or 8-bit) in
// drawing order, the placeholders' text coming from the slide list through its reference. Notes
// and masters are not read.
#include <map>
#include <set>
#include <vector>

#include "extract/budget.h"
#include "extract/legacy_text.h"
#include "extract/office.h"

namespace quarvel::extract::legacy {
namespace {

constexpr std::string_view FORMAT = "PowerPoint 97-2003 のプレゼンテーション";

enum Type : std::uint16_t {
  DOCUMENT = 0x03E8,
  SLIDE = 0x03EE,
  SLIDE_PERSIST = 0x03F3,
  SLIDE_LIST = 0x0FF0,
  USER_EDIT = 0x0FF5,
  PERSIST_DIRECTORY = 0x1772,
  TEXT_HEADER = 0x0F9F,
  TEXT_CHARS = 0x0FA0,
  TEXT_BYTES = 0x0FA8,
  OUTLINE_TEXT_REF = 0x0F9E,
};

constexpr std::uint32_t TOKEN_PLAIN = 0xE391C05F, TOKEN_ENCRYPTED = 0xF3D1C4DF;
constexpr int MAX_EDITS = 4096;
constexpr int MAX_DEPTH = 64;

struct Header {
  std::uint16_t instance;
  std::uint16_t type;
  std::uint32_t length;
  bool container;
};

struct SlideEntry {
  std::uint32_t persist;
  std::vector<std::string> texts;  // the placeholders' texts from the slide list
};

class PptReader {
 public:
  PptReader(CompoundStream& stream, std::int64_t limit)
      : stream_(stream),
        size_(stream.size()),
        out_(limit),
        work_left_(size_ / 2 + 65536),
        max_slides_(static_cast<std::size_t>(std::max<std::int64_t>(limit, 1) / 8 + 1)),
        keep_left_(static_cast<std::uint64_t>(std::max<std::int64_t>(limit, 1)) * 4 + 65536) {}

  std::string run(std::uint32_t current_edit) {
    std::uint32_t document = 0;
    directory(current_edit, document);
    const std::uint64_t doc_at = object(document);
    const Header doc = header(doc_at);
    if (doc.type != DOCUMENT || !doc.container) damaged(FORMAT, "the document record is missing");
    std::vector<SlideEntry> slides;
    walk(doc_at + 8, doc.length, 0, [&](const Header& h, std::uint64_t at) {
      if (h.type != SLIDE_LIST || h.instance != 0) return true;
      slide_list(at + 8, h.length, slides);
      return false;
    });
    try {
      int position = 0;
      for (SlideEntry& s : slides) {
        out_.end_line();
        out_.put(slide_heading(++position));
        slide(s);
      }
    } catch (const Enough&) {
    }
    return out_.take();
  }

 private:
  Header header(std::uint64_t at) {
    if (at > size_ || size_ - at < 8) damaged(FORMAT, "a record lies past the end of the stream");
    unsigned char b[8];
    stream_.read_at(at, b, 8);
    const std::uint16_t ver_instance = u16(b);
    Header h{static_cast<std::uint16_t>(ver_instance >> 4), u16(b + 2), u32(b + 4),
             (ver_instance & 0x0F) == 0x0F};
    if (h.length > size_ - at - 8) damaged(FORMAT, "a record runs past the end of the stream");
    return h;
  }

  std::vector<unsigned char> body(std::uint64_t at, std::uint32_t length) {
    std::vector<unsigned char> data(length);
    stream_.read_at(at, data.data(), length);
    return data;
  }

  // The persist directory from the chain of user edits, newest first, so the newest offset of
  // each object stays.
  void directory(std::uint32_t edit_at, std::uint32_t& document) {
    std::set<std::uint32_t> seen;
    bool newest = true;
    for (int n = 0; n < MAX_EDITS && seen.insert(edit_at).second; ++n) {
      const Header h = header(edit_at);
      if (h.type != USER_EDIT || h.length < 0x1C)
        damaged(FORMAT, "no user edit where the file says");
      const std::vector<unsigned char> e = body(edit_at + 8, 0x1C);
      if (newest) {
        document = u32(&e[16]);
        // Only an encrypted file carries the reference to its encryption key.
        if (h.length >= 0x20) protected_file(FORMAT);
        newest = false;
      }
      const std::uint32_t dir_at = u32(&e[12]);
      const Header d = header(dir_at);
      if (d.type != PERSIST_DIRECTORY)
        damaged(FORMAT, "no persist directory where the user edit says");
      const std::vector<unsigned char> entries = body(dir_at + 8, d.length);
      for (std::size_t i = 0; i + 4 <= entries.size();) {
        const std::uint32_t head = u32(&entries[i]);
        const std::uint32_t first = head & 0xFFFFF;
        const std::uint32_t count = head >> 20;
        i += 4;
        for (std::uint32_t k = 0; k < count && i + 4 <= entries.size(); ++k, i += 4) {
          if (work_left_-- == 0) damaged(FORMAT, "too many persist objects");
          offsets_.emplace(first + k, u32(&entries[i]));
        }
      }
      const std::uint32_t previous = u32(&e[8]);
      if (previous == 0) break;
      edit_at = previous;
    }
  }

  std::uint64_t object(std::uint32_t persist) {
    const auto it = offsets_.find(persist);
    if (it == offsets_.end()) damaged(FORMAT, "an object missing from the persist directory");
    return it->second;
  }

  // Calls visit(header, offset) for each record in [at, at + length), going into containers when
  // visit returns true. Every record visited costs from a budget, so no input makes it endless.
  template <typename Visit>
  void walk(std::uint64_t at, std::uint64_t length, int depth, Visit&& visit) {
    if (depth > MAX_DEPTH) return;
    const std::uint64_t end = at + length;
    while (end - at >= 8) {
      if (work_left_-- == 0) damaged(FORMAT, "too many records");
      check_stop();
      const Header h = header(at);
      if (h.length > end - at - 8) return;  // a child longer than its parent ends the walk
      if (visit(h, at) && h.container) walk(at + 8, h.length, depth + 1, visit);
      at += 8 + h.length;
    }
  }

  std::string atom_text(const Header& h, std::uint64_t at) {
    // Text past the budget is never shown; reading it whole would only cost memory.
    const std::uint32_t length = std::min<std::uint32_t>(h.length, 1u << 22);
    const std::vector<unsigned char> data = body(at + 8, length);
    TextOut text(1 << 22);
    try {
      if (h.type == TEXT_CHARS) {
        for (std::size_t i = 0; i + 2 <= data.size(); i += 2) put(text, u16(&data[i]));
      } else {
        for (unsigned char b : data) put(text, b);
      }
    } catch (const Enough&) {
    }
    return text.take();
  }

  static void put(TextOut& text, std::uint16_t unit) {
    if (unit == '\r' || unit == 0x0B) {
      text.put(char32_t{'\n'});
    } else if (unit == '\t' || unit >= 0x20) {
      text.put16(unit);
    }
  }

  void slide_list(std::uint64_t at, std::uint64_t length, std::vector<SlideEntry>& slides) {
    walk(at, length, 0, [&](const Header& h, std::uint64_t record) {
      if (h.type == SLIDE_PERSIST && h.length >= 4) {
        // Each slide's heading alone costs characters: more slides than the budget can show are
        // never read.
        if (slides.size() >= max_slides_) {
          mark_cut();
          return false;
        }
        unsigned char b[4];
        stream_.read_at(record + 8, b, 4);
        slides.push_back({u32(b), {}});
      } else if (!slides.empty() && h.type == TEXT_HEADER) {
        slides.back().texts.emplace_back();
      } else if (!slides.empty() && (h.type == TEXT_CHARS || h.type == TEXT_BYTES)) {
        if (slides.back().texts.empty()) slides.back().texts.emplace_back();
        if (keep_left_ < h.length) {
          mark_cut();
          return false;
        }
        keep_left_ -= h.length;
        slides.back().texts.back() += atom_text(h, record);
      }
      return false;
    });
  }

  void slide(const SlideEntry& entry) {
    const auto it = offsets_.find(entry.persist);
    if (it == offsets_.end()) return;  // a slide without its record shows only its heading
    const Header h = header(it->second);
    if (h.type != SLIDE || !h.container) return;
    std::vector<bool> used(entry.texts.size());
    walk(it->second + 8, h.length, 0, [&](const Header& r, std::uint64_t record) {
      if (r.type == TEXT_CHARS || r.type == TEXT_BYTES) {
        shape_text(atom_text(r, record));
      } else if (r.type == OUTLINE_TEXT_REF && r.length >= 4) {
        unsigned char b[4];
        stream_.read_at(record + 8, b, 4);
        const std::uint32_t index = u32(b);
        if (index < entry.texts.size()) {
          shape_text(entry.texts[index]);
          used[index] = true;
        }
      }
      return true;
    });
    // Text of the slide list that no shape refers to still belongs to the slide.
    for (std::size_t i = 0; i < entry.texts.size(); ++i) {
      if (!used[i]) shape_text(entry.texts[i]);
    }
  }

  void shape_text(const std::string& text) {
    if (text.empty()) return;
    out_.end_line();
    out_.put(text);
  }

  CompoundStream& stream_;
  std::uint64_t size_;
  TextOut out_;
  std::uint64_t work_left_;
  std::size_t max_slides_;
  std::uint64_t keep_left_;  // bytes of slide-list text that may still be kept
  std::map<std::uint32_t, std::uint32_t> offsets_;
};

}  // namespace

std::string ppt_text(CompoundFile& file, std::int64_t limit) {
  std::unique_ptr<CompoundStream> stream = file.open("PowerPoint Document");
  std::unique_ptr<CompoundStream> user = file.open("Current User");
  if (!stream || !user) damaged(FORMAT, "no PowerPoint Document or Current User stream");
  unsigned char current[20];
  if (user->size() < sizeof current) damaged(FORMAT, "the Current User stream is cut short");
  user->read_at(0, current, sizeof current);
  const std::uint32_t token = u32(current + 12);
  if (token == TOKEN_ENCRYPTED) protected_file(FORMAT);
  if (token != TOKEN_PLAIN) damaged(FORMAT, "the Current User stream has no known token");
  PptReader reader(*stream, limit);
  return reader.run(u32(current + 16));
}

}  // namespace quarvel::extract::legacy
