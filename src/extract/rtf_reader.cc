// RTF: groups, control words and text. Characters come as they are, as \'hh bytes in the code page
// of the current font (its \fcharset, or \cpg) or of the document (\ansicpg), or as \uN with \ucN
// fallback characters skipped. Destinations that hold no body text (font, colour and style tables,
// document information, pictures, field instructions, any unknown \* destination) are passed
// over; footnotes, headers and text boxes are text.
#include <algorithm>
#include <array>
#include <cctype>
#include <cstdio>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "common/encoding.h"
#include "extract/budget.h"
#include "extract/legacy_office.h"
#include "extract/legacy_text.h"
#include "platform/files.h"

namespace quarvel::extract {
namespace {

using legacy::TextOut;

constexpr std::string_view FORMAT = "RTF 文書";
constexpr std::size_t MAX_DEPTH = 1024;
constexpr long MAX_PARAM = 1 << 30;

// Destinations whose content is no body text, whether or not marked with \*.
bool skipped_destination(std::string_view word) {
  static constexpr std::array<std::string_view, 40> WORDS = {"fonttbl",    "colortbl",
                                                             "stylesheet", "info",
                                                             "pict",       "fldinst",
                                                             "objdata",    "objclass",
                                                             "listtable",  "listoverridetable",
                                                             "revtbl",     "rsidtbl",
                                                             "generator",  "xmlnstbl",
                                                             "themedata",  "colorschememapping",
                                                             "datastore",  "latentstyles",
                                                             "filetbl",    "pntext",
                                                             "pntxta",     "pntxtb",
                                                             "listtext",   "nonshppict",
                                                             "shprslt",    "sp",
                                                             "bkmkstart",  "bkmkend",
                                                             "template",   "userprops",
                                                             "docvar",     "xe",
                                                             "tc",         "field_codes",
                                                             "atnid",      "atnauthor",
                                                             "annotation", "mmathPr",
                                                             "pgdsctbl",   "operator"};
  return std::find(WORDS.begin(), WORDS.end(), word) != WORDS.end();
}

struct State {
  bool skip = false;
  int uc = 1;
  long font = -1;  // the current font; -1: the document's default font
  bool font_table = false;
};

class RtfReader {
 public:
  RtfReader(std::FILE* file, std::int64_t limit) : file_(file), out_(limit) {}

  std::string run() {
    try {
      parse();
      flush_bytes();
      out_.end_line();
    } catch (const Enough&) {
    }
    return out_.take();
  }

 private:
  int get() {
    if (pos_ == len_) {
      check_stop();
      len_ = std::fread(buf_, 1, sizeof buf_, file_);
      pos_ = 0;
      if (len_ == 0) return EOF;
    }
    return buf_[pos_++];
  }
  void unget() { --pos_; }

  State& state() { return stack_.back(); }

  int codepage() {
    const long font = stack_.back().font >= 0 ? stack_.back().font : default_font_;
    const auto it = font_codepages_.find(font);
    return usable(it != font_codepages_.end() && it->second ? it->second : document_codepage_);
  }

  // A code page the system's converters know, else 1252; each is asked about once.
  int usable(int codepage) {
    if (codepage == 1252 || codepage == 932) return codepage;
    if (known_codepages_.size() >= 256 && !known_codepages_.count(codepage)) return 1252;
    auto [it, added] = known_codepages_.try_emplace(codepage, false);
    if (added) it->second = decode_windows_codepage(codepage, "", Errors::replace).has_value();
    return it->second ? codepage : 1252;
  }

  // Text bytes gather until something else comes, so a double-byte character written as two
  // \'hh escapes decodes whole.
  void flush_bytes() {
    if (bytes_.empty()) return;
    std::string text = legacy::decode_codepage(bytes_, codepage());
    bytes_.clear();
    lead_open_ = false;
    // Control characters from bytes are no text.
    std::erase_if(text, [](char c) {
      return static_cast<unsigned char>(c) < 0x20 && c != '\t' && c != '\n';
    });
    out_.put(std::string_view(text));
  }

  bool double_byte_lead_pending() const { return lead_open_; }

  // Keeps the pending bytes and whether the last of them opens a double-byte character, so a
  // long run of bytes costs no rescans; a run is decoded in pieces at character boundaries.
  void add_byte(unsigned char b) {
    bytes_ += static_cast<char>(b);
    const int cp = codepage();
    if (lead_open_) {
      lead_open_ = false;
    } else if (cp == 932) {
      lead_open_ = (b >= 0x81 && b <= 0x9F) || (b >= 0xE0 && b <= 0xFC);
    } else if (cp == 936 || cp == 949 || cp == 950) {
      lead_open_ = b >= 0x81 && b <= 0xFE;
    }
    if (!lead_open_ && bytes_.size() >= 4096) flush_bytes();
  }

  void put_char(char32_t c) {
    flush_bytes();
    if (skip_chars_ > 0) {
      --skip_chars_;
      return;
    }
    if (!state().skip) out_.put(c);
  }

  void put_byte(unsigned char b) {
    if (skip_chars_ > 0) {
      --skip_chars_;
      return;
    }
    if (!state().skip) add_byte(b);
  }

  void parse() {
    stack_.push_back(State{});
    std::size_t overflow = 0;       // groups opened past the deepest kept level
    bool destination_next = false;  // right after "{": a control word may name a destination
    bool starred = false;
    int c;
    while ((c = get()) != EOF) {
      if (c == '{') {
        flush_bytes();
        skip_chars_ = 0;
        if (stack_.size() >= MAX_DEPTH) {
          ++overflow;
        } else {
          stack_.push_back(stack_.back());
        }
        destination_next = true;
        starred = false;
        continue;
      }
      if (c == '}') {
        flush_bytes();
        skip_chars_ = 0;
        if (overflow > 0) {
          --overflow;
        } else if (stack_.size() > 1) {
          stack_.pop_back();
        } else {
          return;  // the document's own group has ended
        }
        destination_next = false;
        continue;
      }
      if (c == '\\') {
        control(destination_next, starred);
        continue;
      }
      destination_next = false;
      if (c == '\r' || c == '\n') continue;
      if (state().font_table) continue;
      if (double_byte_lead_pending()) {
        // A double-byte character whose trail byte was written as a plain character.
        add_byte(static_cast<unsigned char>(c));
        continue;
      }
      if (c >= 0x80) {
        put_byte(static_cast<unsigned char>(c));
      } else {
        put_char(static_cast<char32_t>(c));
      }
    }
  }

  void control(bool& destination_next, bool& starred) {
    int c = get();
    if (c == EOF) return;
    if (!std::isalpha(c)) {
      const bool first = destination_next;
      destination_next = false;
      switch (c) {
        case '\'': {
          int h = get(), l = get();
          const int hi = hex(h), lo = hex(l);
          if (hi < 0 || lo < 0) return;
          if (state().font_table) return;
          put_byte(static_cast<unsigned char>(hi << 4 | lo));
          return;
        }
        case '*':
          if (first) {
            starred = true;
            destination_next = true;
          }
          return;
        case '~':
          put_char(0x00A0);
          return;
        case '_':
          put_char('-');
          return;
        case '-':
          return;  // an optional hyphen
        case '\r':
        case '\n':
          put_char('\n');
          return;
        case '\\':
        case '{':
        case '}':
          if (!state().font_table) put_char(static_cast<char32_t>(c));
          return;
        default:
          return;
      }
    }
    std::string word;
    while (c != EOF && std::isalpha(c) && word.size() < 32) {
      word += static_cast<char>(c);
      c = get();
    }
    while (c != EOF && std::isalpha(c)) c = get();  // an absurdly long word is cut, not kept
    bool has_param = false;
    bool negative = false;
    long param = 0;
    if (c == '-') {
      negative = true;
      c = get();
    }
    while (c != EOF && std::isdigit(c)) {
      has_param = true;
      if (param < MAX_PARAM) param = param * 10 + (c - '0');
      c = get();
    }
    if (negative) param = -param;
    if (c != ' ' && c != EOF) unget();
    const bool first = destination_next;
    const bool was_starred = starred;
    destination_next = false;
    starred = false;
    word_(word, has_param, param, first, was_starred);
  }

  static int hex(int c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  }

  void word_(const std::string& word, bool has_param, long param, bool first, bool starred) {
    State& s = state();
    // Starred destinations are skipped unless they are known to carry text: shapes (whose
    // properties are skipped as "sp" groups, their text boxes kept) and notes.
    const bool text_destination = word == "shpinst" || word == "footnote";
    if (first && ((starred && !text_destination) || skipped_destination(word))) {
      flush_bytes();
      if (word == "fonttbl") {
        s.font_table = true;
        s.skip = true;
      } else {
        s.skip = true;
      }
      return;
    }
    if (s.font_table) {
      // Inside the font table only the fonts' numbers and character sets matter.
      if (word == "f")
        font_ = has_param ? param : 0;
      else if (word == "fcharset" && has_param && font_codepages_.size() < 4096)
        font_codepages_[font_] = legacy::charset_codepage(static_cast<int>(param));
      else if (word == "cpg" && has_param && font_codepages_.size() < 4096)
        font_codepages_[font_] = static_cast<int>(param);
      return;
    }
    if (word == "bin") {
      flush_bytes();
      for (long i = 0; i < param && get() != EOF; ++i) {
      }
      return;
    }
    if (word == "u" && has_param) {
      flush_bytes();
      const auto unit = static_cast<std::uint16_t>(param < 0 ? param + 65536 : param);
      if (!s.skip && unit >= 0x20)
        out_.put16(unit);
      else if (!s.skip && unit == '\t')
        out_.put16(unit);
      skip_chars_ = s.uc;
      return;
    }
    // A control word in a fallback counts as one of its characters.
    if (skip_chars_ > 0) {
      --skip_chars_;
      return;
    }
    if (word == "uc") {
      s.uc = has_param ? static_cast<int>(std::clamp<long>(param, 0, 16)) : 1;
    } else if (word == "ansicpg" && has_param) {
      flush_bytes();
      document_codepage_ = static_cast<int>(param);
    } else if (word == "deff" && has_param) {
      default_font_ = param;
    } else if (word == "f") {
      flush_bytes();
      s.font = has_param ? std::max(param, 0L) : 0;
    } else if (word == "par" || word == "line" || word == "sect" || word == "page" ||
               word == "column") {
      text_line();
    } else if (word == "cell" || word == "nestcell") {
      text_line();
      after_cell_ = !s.skip;
      return;
    } else if (word == "row" || word == "nestrow") {
      if (!after_cell_) text_line();
    } else if (word == "tab") {
      put_char('\t');
    } else if (word == "emdash") {
      put_char(0x2014);
    } else if (word == "endash") {
      put_char(0x2013);
    } else if (word == "bullet") {
      put_char(0x2022);
    } else if (word == "lquote") {
      put_char(0x2018);
    } else if (word == "rquote") {
      put_char(0x2019);
    } else if (word == "ldblquote") {
      put_char(0x201C);
    } else if (word == "rdblquote") {
      put_char(0x201D);
    } else if (word == "emspace") {
      put_char(0x2003);
    } else if (word == "enspace") {
      put_char(0x2002);
    }
    after_cell_ = false;
  }

  void text_line() {
    flush_bytes();
    if (!state().skip) out_.put(char32_t{'\n'});
  }

  std::FILE* file_;
  TextOut out_;
  unsigned char buf_[65536];
  std::size_t pos_ = 0, len_ = 0;
  std::vector<State> stack_;
  std::string bytes_;       // text bytes not yet decoded
  bool lead_open_ = false;  // the last of them begins a double-byte character
  int skip_chars_ = 0;
  int document_codepage_ = 1252;
  long default_font_ = 0;
  long font_ = 0;
  std::map<long, int> font_codepages_;
  std::map<int, bool> known_codepages_;
  bool after_cell_ = false;
};

}  // namespace

std::string legacy::rtf_text(std::FILE* file, std::int64_t limit) {
  char head[5] = {};
  if (std::fread(head, 1, sizeof head, file) != sizeof head ||
      std::string_view(head, 5) != "{\\rtf") {
    legacy::damaged(FORMAT, "no {\\rtf at the start");
  }
  std::rewind(file);
  auto reader = std::make_unique<RtfReader>(file, limit);
  return reader->run();
}

std::string read_rtf(const std::filesystem::path& path, std::int64_t limit) {
  std::unique_ptr<std::FILE, int (*)(std::FILE*)> file(platform::open_c_file(path, "rb"), std::fclose);
  if (!file) throw file_error("ファイルを開けません", errno);
  return legacy::rtf_text(file.get(), limit);
}

}  // namespace quarvel::extract
