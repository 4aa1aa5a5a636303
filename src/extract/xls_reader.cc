// Excel 97-2003 (.xls, BIFF8): the records of the Workbook stream. The globals give the sheets in
// order (BoundSheet8) and the shared strings (SST, continued over CONTINUE records); each sheet's
// substream gives its cells, whose text is the string, the number or a formula's cached result.
// Cells are written row by row, left to right, as "[シート] name" and then one tab-joined line per
// row.
#include <algorithm>
#include <optional>
#include <vector>

#include "common/unicode.h"
#include "extract/budget.h"
#include "extract/legacy_text.h"
#include "extract/office.h"

namespace quarvel::extract::legacy {
namespace {

constexpr std::string_view FORMAT = "Excel 97-2003 のブック";

enum Record : std::uint16_t {
  BOF = 0x0809,
  END_OF_FILE = 0x000A,
  FILEPASS = 0x002F,
  BOUNDSHEET = 0x0085,
  SST = 0x00FC,
  CONTINUE = 0x003C,
  LABELSST = 0x00FD,
  LABEL = 0x0204,
  RSTRING = 0x00D6,
  RK = 0x027E,
  MULRK = 0x00BD,
  NUMBER = 0x0203,
  FORMULA = 0x0006,
  STRING = 0x0207,
  BOOLERR = 0x0205,
};

constexpr std::size_t MAX_RECORD = 8224;

// The records of the Workbook stream, one at a time, from any offset.
class Records {
 public:
  // Sheets may point anywhere, also at each other: every record read costs from a budget of a
  // few times the records the stream can hold, so no input makes the reading endless.
  explicit Records(CompoundStream& stream)
      : stream_(stream), size_(stream.size()), work_left_(size_ / 2 + 65536) {}

  void seek(std::uint64_t offset) { at_ = offset; }
  std::uint64_t at() const { return at_; }

  // The next record; false at the end of the stream. A record that runs past the end is damage.
  bool next() {
    check_stop();
    if (size_ - std::min(at_, size_) < 4) return false;
    if (work_left_-- == 0) damaged(FORMAT, "the sheets lead to more records than the stream holds");
    unsigned char head[4];
    stream_.read_at(at_, head, 4);
    type = u16(head);
    const std::size_t len = u16(head + 2);
    if (len > MAX_RECORD || len > size_ - at_ - 4)
      damaged(FORMAT, "a record runs past the end of the stream");
    data.resize(len);
    stream_.read_at(at_ + 4, data.data(), len);
    at_ += 4 + len;
    return true;
  }

  // The type of the record that follows, without reading it; 0 at the end.
  std::uint16_t peek() {
    if (size_ - std::min(at_, size_) < 4) return 0;
    unsigned char head[2];
    stream_.read_at(at_, head, 2);
    return u16(head);
  }

  std::uint16_t type = 0;
  std::vector<unsigned char> data;

 private:
  CompoundStream& stream_;
  std::uint64_t size_;
  std::uint64_t work_left_;
  std::uint64_t at_ = 0;
};

// Reads a record's data and the CONTINUE records after it as one run of bytes, where a string's
// characters that cross into a CONTINUE record start there with a new flags byte.
class Cursor {
 public:
  explicit Cursor(Records& records) : records_(records) {}

  bool more() {
    while (pos_ >= records_.data.size()) {
      if (records_.peek() != CONTINUE) return false;
      records_.next();
      pos_ = 0;
    }
    return true;
  }
  std::uint8_t byte() {
    if (!more()) throw Short{};
    return records_.data[pos_++];
  }
  std::uint16_t word() { return static_cast<std::uint16_t>(byte() | byte() << 8); }
  std::uint32_t dword() { return word() | static_cast<std::uint32_t>(word()) << 16; }
  void skip(std::uint64_t n) {
    while (n > 0) {
      if (!more()) throw Short{};
      const std::uint64_t step = std::min<std::uint64_t>(n, records_.data.size() - pos_);
      pos_ += static_cast<std::size_t>(step);
      n -= step;
    }
  }

  // `cch` characters, 8-bit or 16-bit as `high` says and as each CONTINUE record says again, as
  // UTF-8; only the first `keep` characters are kept.
  std::string chars(std::uint32_t cch, bool high, std::uint32_t keep) {
    std::string text;
    std::uint16_t pending = 0;
    for (std::uint32_t i = 0; i < cch; ++i) {
      if (pos_ >= records_.data.size()) {
        if (!more()) throw Short{};
        high = records_.data[pos_++] & 0x01;  // a continued string says its width again
        if (!more()) throw Short{};
      }
      const std::uint16_t unit = high ? word() : byte();
      if (i >= keep) continue;
      if (unit >= 0xD800 && unit <= 0xDBFF) {
        pending = unit;
        continue;
      }
      char32_t c = unit;
      if (unit >= 0xDC00 && unit <= 0xDFFF) {
        c = pending ? 0x10000 + ((static_cast<char32_t>(pending) - 0xD800) << 10) + (unit - 0xDC00)
                    : 0xFFFD;
      } else if (pending) {
        append_text(text, 0xFFFD);
      }
      pending = 0;
      append_text(text, c);
    }
    if (pending) append_text(text, 0xFFFD);
    return text;
  }

  struct Short {};

 private:
  static void append_text(std::string& text, char32_t c) {
    if (c == '\r') return;  // a cell's line ends are LF alone
    if (c < 0x20 && c != '\n' && c != '\t') return;
    char buf[4];
    std::size_t n;
    if (c < 0x80) {
      buf[0] = static_cast<char>(c), n = 1;
    } else if (c < 0x800) {
      buf[0] = static_cast<char>(0xC0 | c >> 6), buf[1] = static_cast<char>(0x80 | (c & 0x3F)),
      n = 2;
    } else if (c < 0x10000) {
      buf[0] = static_cast<char>(0xE0 | c >> 12),
      buf[1] = static_cast<char>(0x80 | (c >> 6 & 0x3F));
      buf[2] = static_cast<char>(0x80 | (c & 0x3F)), n = 3;
    } else {
      buf[0] = static_cast<char>(0xF0 | c >> 18),
      buf[1] = static_cast<char>(0x80 | (c >> 12 & 0x3F));
      buf[2] = static_cast<char>(0x80 | (c >> 6 & 0x3F)),
      buf[3] = static_cast<char>(0x80 | (c & 0x3F)), n = 4;
    }
    text.append(buf, n);
  }

  Records& records_;
  std::size_t pos_ = 0;
};

struct Sheet {
  std::string name;
  std::uint64_t offset;
  std::uint8_t type;  // 0 worksheet, 1 macro sheet, 2 chart, 6 module
};

struct Cell {
  std::uint32_t row;
  std::uint16_t col;
  std::string text;
};

double rk_value(std::uint32_t rk) {
  double value;
  if (rk & 0x02) {
    value = static_cast<double>(static_cast<std::int32_t>(rk) >> 2);
  } else {
    unsigned char bytes[8] = {0, 0, 0, 0};
    const std::uint32_t high = rk & 0xFFFFFFFCu;
    for (int i = 0; i < 4; ++i) bytes[4 + i] = static_cast<unsigned char>(high >> (8 * i));
    value = f64(bytes);
  }
  return rk & 0x01 ? value / 100 : value;
}

class XlsReader {
 public:
  XlsReader(CompoundStream& stream, std::int64_t limit)
      : records_(stream), out_(limit), limit_(limit > 0 ? limit : 1) {}

  std::string run() {
    globals();
    try {
      for (const Sheet& sheet : sheets_) {
        out_.end_line();
        out_.put(SHEET_HEADING);
        out_.put(sheet.name);
        if (sheet.type == 0 || sheet.type == 1) cells(sheet);
      }
    } catch (const Enough&) {
    }
    return out_.take();
  }

 private:
  void globals() {
    if (!records_.next() || records_.type != BOF || records_.data.size() < 4)
      damaged(FORMAT, "no BOF record");
    if (u16(records_.data.data()) != 0x0600) {
      throw Failure("FormatError", "Excel 5.0/95 以前の形式のブックは、この読み取りでは読めません",
                    "BIFF version " + std::to_string(u16(records_.data.data())));
    }
    while (records_.next()) {
      switch (records_.type) {
        case END_OF_FILE:
          return;
        case FILEPASS:
          protected_file(FORMAT);
        case BOUNDSHEET:
          boundsheet();
          break;
        case SST:
          shared_strings();
          break;
        default:
          break;
      }
    }
  }

  void boundsheet() {
    const auto& d = records_.data;
    if (d.size() < 8) damaged(FORMAT, "a short BoundSheet8 record");
    // Each sheet's heading alone costs characters: more sheets than the budget can show are
    // never read.
    if (sheets_.size() > static_cast<std::size_t>(limit_ / 8)) {
      mark_cut();
      return;
    }
    Sheet sheet{{}, u32(d.data()), d[5]};
    const std::size_t cch = d[6];
    const bool high = d[7] & 0x01;
    if (d.size() < 8 + cch * (high ? 2 : 1)) damaged(FORMAT, "a sheet name runs past its record");
    TextOut name(1 << 20);
    for (std::size_t i = 0; i < cch; ++i) {
      if (high)
        name.put16(u16(&d[8 + 2 * i]));
      else
        name.put(static_cast<char32_t>(d[8 + i]));
    }
    sheet.name = name.take();
    sheets_.push_back(std::move(sheet));
  }

  // The shared strings, kept up to a few times the character limit in all; strings past that are
  // kept empty and a cell that shows one marks the text as cut.
  void shared_strings() {
    Cursor c(records_);
    try {
      c.skip(4);
      const std::uint32_t unique = c.dword();
      for (std::uint32_t i = 0; i < unique; ++i) {
        const std::uint32_t cch = c.word();
        const std::uint8_t flags = c.byte();
        const std::uint32_t runs = flags & 0x08 ? c.word() : 0;
        const std::uint32_t ext = flags & 0x04 ? c.dword() : 0;
        if (sst_.size() >= static_cast<std::uint64_t>(limit_) + 65536) {
          // No sheet can show more strings than the budget has characters.
          sst_full_ = std::min<std::size_t>(sst_full_, sst_.size());
          return;
        }
        const std::uint64_t room = sst_chars_ < sst_limit() ? sst_limit() - sst_chars_ : 0;
        const auto keep = static_cast<std::uint32_t>(std::min<std::uint64_t>(cch, room));
        if (keep < cch) sst_full_ = std::min<std::size_t>(sst_full_, sst_.size());
        sst_.push_back(c.chars(cch, flags & 0x01, keep));
        sst_chars_ += keep;
        c.skip(4ull * runs);
        c.skip(ext);
      }
    } catch (const Cursor::Short&) {
      // A table shorter than it says keeps the strings read so far.
    }
  }

  std::uint64_t sst_limit() const { return static_cast<std::uint64_t>(limit_) * 4 + 65536; }

  void add(std::uint32_t row, std::uint16_t col, std::string text) {
    if (text.empty()) return;
    collected_ += static_cast<std::int64_t>(count_chars(text)) + 1;
    if (collected_ > limit_ + 1) {
      // Enough for the budget in any case: the rest of the sheet would be cut anyway.
      mark_cut();
      stop_sheet_ = true;
      return;
    }
    cells_.push_back({row, col, std::move(text)});
  }

  std::string shared(std::uint32_t index) {
    if (index >= sst_.size()) return {};
    if (index >= sst_full_) mark_cut();
    return sst_[index];
  }

  void cells(const Sheet& sheet) {
    records_.seek(sheet.offset);
    if (!records_.next() || records_.type != BOF) return;  // a sheet that is not there has no cells
    cells_.clear();
    collected_ = 0;
    stop_sheet_ = false;
    int depth = 1;
    // The cell of a formula whose text follows in a STRING record (a plain pair, because an
    // optional one makes MinGW's GCC warn of a read it cannot see is guarded).
    bool formula_string = false;
    std::uint32_t formula_row = 0;
    std::uint16_t formula_col = 0;
    while (!stop_sheet_ && records_.next()) {
      const auto& d = records_.data;
      const std::uint16_t type = records_.type;
      if (type == BOF) {
        ++depth;  // an embedded chart's substream
        continue;
      }
      if (type == END_OF_FILE) {
        if (--depth == 0) break;
        continue;
      }
      if (depth != 1) continue;
      const std::uint32_t row = d.size() >= 2 ? u16(d.data()) : 0;
      const std::uint16_t col = d.size() >= 4 ? u16(d.data() + 2) : 0;
      switch (type) {
        case LABELSST:
          if (d.size() >= 10) add(row, col, shared(u32(d.data() + 6)));
          break;
        case LABEL:
        case RSTRING:
          if (d.size() >= 9) add(row, col, xl_string(6));
          break;
        case RK:
          if (d.size() >= 10) add(row, col, number_text(rk_value(u32(d.data() + 6))));
          break;
        case MULRK:
          if (d.size() >= 6) {
            const std::size_t n = (d.size() - 6) / 6;
            for (std::size_t i = 0; i < n; ++i) {
              add(row, static_cast<std::uint16_t>(col + i),
                  number_text(rk_value(u32(d.data() + 4 + 6 * i + 2))));
            }
          }
          break;
        case NUMBER:
          if (d.size() >= 14) add(row, col, number_text(f64(d.data() + 6)));
          break;
        case BOOLERR:
          if (d.size() >= 8 && d[7] == 0) add(row, col, d[6] ? "TRUE" : "FALSE");
          break;
        case FORMULA:
          if (d.size() >= 14) {
            const unsigned char* v = d.data() + 6;
            if (u16(v + 6) != 0xFFFF) {
              add(row, col, number_text(f64(v)));
            } else if (v[0] == 0) {
              formula_string = true;
              formula_row = row;
              formula_col = col;
            } else if (v[0] == 1) {
              add(row, col, v[2] ? "TRUE" : "FALSE");
            }
          }
          break;
        case STRING:
          if (formula_string && d.size() >= 3)
            add(formula_row, formula_col, xl_string(0));
          formula_string = false;
          break;
        default:
          break;
      }
    }
    std::stable_sort(cells_.begin(), cells_.end(), [](const Cell& a, const Cell& b) {
      return a.row != b.row ? a.row < b.row : a.col < b.col;
    });
    for (std::size_t i = 0; i < cells_.size();) {
      out_.end_line();
      std::size_t j = i;
      for (; j < cells_.size() && cells_[j].row == cells_[i].row; ++j) {
        if (j > i) out_.put(char32_t{'\t'});
        out_.put(cells_[j].text);
      }
      i = j;
    }
    cells_.clear();
  }

  // An XLUnicodeString at `at` of the current record (with its CONTINUE records).
  std::string xl_string(std::size_t at) {
    Cursor c(records_);
    try {
      c.skip(at);
      const std::uint32_t cch = c.word();
      const bool high = c.byte() & 0x01;
      return c.chars(cch, high, cch);
    } catch (const Cursor::Short&) {
      return {};
    }
  }

  Records records_;
  TextOut out_;
  std::int64_t limit_;
  std::vector<Sheet> sheets_;
  std::vector<std::string> sst_;
  std::uint64_t sst_chars_ = 0;
  std::size_t sst_full_ = SIZE_MAX;  // strings from here on were kept only in part
  std::vector<Cell> cells_;
  std::int64_t collected_ = 0;
  bool stop_sheet_ = false;
};

}  // namespace

std::string xls_text(CompoundFile& file, std::int64_t limit) {
  std::unique_ptr<CompoundStream> stream = file.open("Workbook");
  if (!stream) {
    if (file.open("Book")) {
      throw Failure("FormatError", "Excel 5.0/95 以前の形式のブックは、この読み取りでは読めません");
    }
    damaged(FORMAT, "no Workbook stream");
  }
  XlsReader reader(*stream, limit);
  return reader.run();
}

}  // namespace quarvel::extract::legacy
