// Word 97-2003 (.doc): the File Information Block at the start of the WordDocument stream, the
// piece table (Clx) in the table stream, and the text of each story through its pieces, 16-bit or
// 8-bit (compressed, in code page 1252). Field codes are dropped and their results kept; the main
// text comes first, then footnotes, headers and footers, endnotes and text boxes.
#include <vector>

#include "extract/budget.h"
#include "extract/legacy_text.h"

namespace quarvel::extract::legacy {
namespace {

constexpr std::string_view FORMAT = "Word 97-2003 の文書";

// Offsets in the FIB (all versions from Word 97 on share them).
constexpr std::size_t FIB_IDENT = 0x00, FIB_NFIB = 0x02, FIB_FLAGS = 0x0A, FIB_CSW = 0x20;
constexpr std::uint16_t WORD_IDENT = 0xA5EC;
// Word 97 writes 0x00C1 (some builds 0x00C0); Word 6.0 and 95 wrote 0x0065 to 0x0069.
constexpr std::uint16_t FIRST_WORD97_NFIB = 0x00C0;
constexpr std::uint16_t F_ENCRYPTED = 0x0100, F_WHICH_TABLE = 0x0200, F_OBFUSCATED = 0x8000;
// The index of fcClx among the fc/lcb pairs of FibRgFcLcb97.
constexpr std::size_t CLX_PAIR = 33;
// Reading stops with a refusal after this many characters pass through the pieces, whatever the
// pieces claim: overlapping pieces must not turn a small file into endless work.
constexpr std::uint64_t MIN_WORK = 64u << 20;

struct Piece {
  std::uint32_t cp_start, cp_end;
  std::uint64_t offset;  // bytes into the WordDocument stream
  bool compressed;
};

class DocReader {
 public:
  DocReader(CompoundStream& word, std::int64_t limit)
      : word_(word), out_(limit), work_left_(std::max<std::uint64_t>(MIN_WORK, word.size() * 8)) {}

  std::vector<Piece> pieces;

  // The characters of CPs [begin, end) through the pieces, each passed to emit().
  void story(std::uint64_t begin, std::uint64_t end) {
    if (begin >= end) return;
    for (const Piece& p : pieces) {
      if (p.cp_end <= begin || p.cp_start >= end) continue;
      const std::uint64_t from = std::max<std::uint64_t>(begin, p.cp_start);
      const std::uint64_t to = std::min<std::uint64_t>(end, p.cp_end);
      const std::uint64_t width = p.compressed ? 1 : 2;
      std::uint64_t at = p.offset + (from - p.cp_start) * width;
      std::uint64_t left = to - from;
      if (left > work_left_) damaged(FORMAT, "the pieces claim far more text than the file holds");
      work_left_ -= left;
      while (left > 0) {
        check_stop();
        const std::uint64_t n = std::min<std::uint64_t>(left, sizeof buf_ / width);
        word_.read_at(at, buf_, static_cast<std::size_t>(n * width));
        for (std::uint64_t i = 0; i < n; ++i) {
          emit(p.compressed ? cp1252(buf_[i]) : u16(buf_ + 2 * i));
        }
        at += n * width;
        left -= n;
      }
    }
    out_.end_line();
    fields_.clear();
    hidden_ = 0;
  }

  std::string take() { return out_.take(); }

 private:
  void emit(char32_t c) {
    // Fields: 0x13 begins one, 0x14 ends its code and begins its result, 0x15 ends it. Codes are
    // dropped, also those of fields nested in a code; results are text.
    if (c == 0x13) {
      if (fields_.size() < 64) fields_.push_back(true);
      ++hidden_;
      return;
    }
    if (c == 0x14) {
      if (!fields_.empty() && fields_.back()) {
        fields_.back() = false;
        --hidden_;
      }
      return;
    }
    if (c == 0x15) {
      if (!fields_.empty()) {
        if (fields_.back()) --hidden_;
        fields_.pop_back();
      }
      return;
    }
    if (hidden_ > 0) return;
    const bool after_cell = after_cell_;
    after_cell_ = false;
    switch (c) {
      case 0x07:
        // A cell ends its line; the mark that ends a row right after the last cell adds nothing.
        if (!after_cell) out_.put(char32_t{'\n'});
        after_cell_ = true;
        return;
      case 0x0D:
      case 0x0B:
      case 0x0C:
      case 0x0E:
        out_.put(char32_t{'\n'});
        return;
      case 0x09:
        out_.put(char32_t{'\t'});
        return;
      case 0x1E:
        out_.put(char32_t{'-'});
        return;
      default:
        break;
    }
    if (c < 0x20) return;  // pictures, drawn objects, note marks, optional hyphens
    out_.put(c);
  }

  CompoundStream& word_;
  TextOut out_;
  std::uint64_t work_left_;
  unsigned char buf_[65536];
  std::vector<bool> fields_;  // per open field: still in its code
  int hidden_ = 0;
  bool after_cell_ = false;
};

// The piece table from the Clx in the table stream.
std::vector<Piece> read_pieces(CompoundStream& table, std::uint64_t fc, std::uint64_t lcb,
                               std::uint64_t word_size) {
  if (lcb == 0 || fc > table.size() || lcb > table.size() - fc)
    damaged(FORMAT, "the Clx lies outside the table stream");
  std::uint64_t at = fc;
  const std::uint64_t end = fc + lcb;
  // Property modifiers (Prc) come first and are passed over.
  unsigned char head[5];
  while (true) {
    if (at >= end) damaged(FORMAT, "the Clx holds no piece table");
    table.read_at(at, head, 1);
    if (head[0] == 0x01) {
      if (end - at < 3) damaged(FORMAT, "a Prc runs past the Clx");
      table.read_at(at + 1, head + 1, 2);
      at += 3 + u16(head + 1);
      continue;
    }
    if (head[0] != 0x02 || end - at < 5) damaged(FORMAT, "the Clx holds no piece table");
    table.read_at(at + 1, head + 1, 4);
    break;
  }
  const std::uint64_t size = u32(head + 1);
  at += 5;
  if (size < 4 || size > end - at || (size - 4) % 12 != 0)
    damaged(FORMAT, "the piece table has a bad size");
  const std::uint64_t n = (size - 4) / 12;
  std::vector<unsigned char> plc(static_cast<std::size_t>(size));
  table.read_at(at, plc.data(), plc.size());
  std::vector<Piece> pieces;
  pieces.reserve(static_cast<std::size_t>(n));
  for (std::uint64_t i = 0; i < n; ++i) {
    const std::uint32_t start = u32(&plc[4 * i]);
    const std::uint32_t stop = u32(&plc[4 * (i + 1)]);
    if (stop < start) damaged(FORMAT, "the piece table goes backwards");
    const unsigned char* pcd = &plc[4 * (n + 1) + 8 * i];
    const std::uint32_t fc_raw = u32(pcd + 2);
    const bool compressed = fc_raw & 0x40000000u;
    const std::uint64_t offset = compressed ? (fc_raw & 0x3FFFFFFFu) / 2 : (fc_raw & 0x3FFFFFFFu);
    const std::uint64_t bytes = static_cast<std::uint64_t>(stop - start) * (compressed ? 1 : 2);
    if (offset > word_size || bytes > word_size - offset)
      damaged(FORMAT, "a piece lies outside the WordDocument stream");
    if (stop > start) pieces.push_back({start, stop, offset, compressed});
  }
  return pieces;
}

}  // namespace

std::string doc_text(CompoundFile& file, std::int64_t limit) {
  std::unique_ptr<CompoundStream> word = file.open("WordDocument");
  if (!word) damaged(FORMAT, "no WordDocument stream");
  unsigned char fib[1024] = {};
  const std::size_t have =
      static_cast<std::size_t>(std::min<std::uint64_t>(word->size(), sizeof fib));
  if (have < 0x22) damaged(FORMAT, "the FIB is cut short");
  word->read_at(0, fib, have);
  if (u16(fib + FIB_IDENT) != WORD_IDENT) damaged(FORMAT, "no Word signature");
  if (u16(fib + FIB_NFIB) < FIRST_WORD97_NFIB) {
    throw Failure("FormatError", "Word 6.0/95 以前の形式の文書は、この読み取りでは読めません",
                  "nFib " + std::to_string(u16(fib + FIB_NFIB)));
  }
  const std::uint16_t flags = u16(fib + FIB_FLAGS);
  if (flags & (F_ENCRYPTED | F_OBFUSCATED)) protected_file(FORMAT);
  // The FIB's three variable parts, each led by its count.
  const std::size_t rg_lw_count_at = FIB_CSW + 2 + 2 * std::size_t{u16(fib + FIB_CSW)};
  if (rg_lw_count_at + 2 > have) damaged(FORMAT, "the FIB is cut short");
  const std::size_t cslw = u16(fib + rg_lw_count_at);
  const std::size_t rg_lw = rg_lw_count_at + 2;
  const std::size_t fc_lcb_count_at = rg_lw + 4 * cslw;
  if (cslw < 11 || fc_lcb_count_at + 2 > have) damaged(FORMAT, "the FIB is cut short");
  const std::size_t pairs = u16(fib + fc_lcb_count_at);
  const std::size_t rg_fc_lcb = fc_lcb_count_at + 2;
  if (pairs <= CLX_PAIR || rg_fc_lcb + 8 * (CLX_PAIR + 1) > have)
    damaged(FORMAT, "the FIB has no Clx");
  const std::uint32_t fc_clx = u32(fib + rg_fc_lcb + 8 * CLX_PAIR);
  const std::uint32_t lcb_clx = u32(fib + rg_fc_lcb + 8 * CLX_PAIR + 4);
  // Story lengths in CPs, in the order the stories follow each other.
  enum { TEXT, FTN, HDD, MCR, ATN, EDN, TXBX, HDR_TXBX, STORIES };
  std::uint64_t ccp[STORIES];
  for (int i = 0; i < STORIES; ++i) ccp[i] = u32(fib + rg_lw + 12 + 4 * i);

  std::unique_ptr<CompoundStream> table = file.open(flags & F_WHICH_TABLE ? "1Table" : "0Table");
  if (!table) damaged(FORMAT, "no table stream");
  DocReader reader(*word, limit);
  reader.pieces = read_pieces(*table, fc_clx, lcb_clx, word->size());
  try {
    std::uint64_t at = 0;
    for (int i = 0; i < STORIES; ++i) {
      // Comments are notes about the text, not its text; every other story is read.
      if (i != ATN && i != MCR) reader.story(at, at + ccp[i]);
      at += ccp[i];
    }
  } catch (const Enough&) {
  }
  return reader.take();
}

}  // namespace quarvel::extract::legacy
