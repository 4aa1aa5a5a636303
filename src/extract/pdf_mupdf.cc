// The PDF engine on MuPDF. MuPDF reports failures with setjmp/longjmp (fz_try/fz_catch), so the
// code between them holds no C++ object with a destructor; failures are turned into exceptions
// only after fz_catch.
//
// Bounds: every allocation of a document's MuPDF context counts against MEMORY_CAP, so no PDF can
// make the engine hold more (an allocation past it fails like any out-of-memory, and MuPDF first
// empties its cache); and a device in front of the text device lets through no more glyphs than
// the page's ceiling, then stops the interpreter, so a page that draws text millions of times
// costs neither the time nor the memory of all of it.
#include <mupdf/fitz.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <vector>

#include "common/failure.h"
#include "common/unicode.h"
#include "extract/pdf.h"

namespace quarvel::extract {
namespace {

constexpr std::string_view CANNOT_OPEN = "PDF を開けません（パスワード付き・壊れている可能性）: ";
constexpr std::string_view PAGE_NO_MEMORY = "PDF のページを読むメモリが足りません";

constexpr std::size_t MEMORY_CAP = std::size_t{160} << 20;
constexpr std::size_t STORE_LIMIT = std::size_t{32} << 20;

// A blank goes between two characters of a line only where the page leaves a gap: for two
// characters of western scripts, more than SPACE_GAP of the font size (the rule of MuPDF's own
// text device, so western word breaks stay as they were); where a CJK character is involved, more
// than CJK_GAP. Office programs put about 0.2 em between CJK text and digits or Latin letters
// (LibreOffice 7.4: 0.19 to 0.23 em, measured) as a typographic spacing, not as a word break.
constexpr float SPACE_GAP = 0.15f;
constexpr float CJK_GAP = 0.4f;
// Pieces of text on baselines closer than this (in em) are one line.
constexpr float BASELINE_TOLERANCE = 0.2f;

// ---- counted allocations -------------------------------------------------------------------

struct Allocations {
  std::size_t used = 0;
};

constexpr std::size_t HEADER = alignof(std::max_align_t);

void* counted_malloc(void* user, std::size_t size) {
  auto* a = static_cast<Allocations*>(user);
  if (size > MEMORY_CAP - a->used) return nullptr;
  void* block = std::malloc(size + HEADER);
  if (!block) return nullptr;
  *static_cast<std::size_t*>(block) = size;
  a->used += size;
  return static_cast<char*>(block) + HEADER;
}

void counted_free(void* user, void* ptr) {
  if (!ptr) return;
  auto* a = static_cast<Allocations*>(user);
  char* block = static_cast<char*>(ptr) - HEADER;
  a->used -= *reinterpret_cast<std::size_t*>(block);
  std::free(block);
}

void* counted_realloc(void* user, void* ptr, std::size_t size) {
  if (!ptr) return counted_malloc(user, size);
  auto* a = static_cast<Allocations*>(user);
  char* block = static_cast<char*>(ptr) - HEADER;
  const std::size_t old = *reinterpret_cast<std::size_t*>(block);
  if (size > old && size - old > MEMORY_CAP - a->used) return nullptr;
  void* grown = std::realloc(block, size + HEADER);
  if (!grown) return nullptr;
  *static_cast<std::size_t*>(grown) = size;
  a->used = a->used - old + size;
  return static_cast<char*>(grown) + HEADER;
}

// ---- the glyph ceiling ---------------------------------------------------------------------

// A device that passes text to `target` until `left` glyphs have gone through, then passes what
// still fits of the text at hand, sets `cut` and asks the interpreter to stop.
struct CountingDevice {
  fz_device super;
  fz_device* target;
  fz_cookie* cookie;
  std::int64_t left;
  int cut;
};

// The text to pass on: `text` itself, a new text of its first glyphs (returned in `part`, for the
// caller to drop), or null when nothing more may pass.
const fz_text* admit(fz_context* ctx, CountingDevice* dev, const fz_text* text, fz_text** part) {
  *part = nullptr;
  if (dev->cut) return nullptr;
  std::int64_t glyphs = 0;
  for (const fz_text_span* span = text->head; span; span = span->next) glyphs += span->len;
  if (glyphs <= dev->left) {
    dev->left -= glyphs;
    return text;
  }
  dev->cut = 1;
  dev->cookie->abort = 1;
  *part = fz_new_text(ctx);
  fz_try(ctx) {
    for (const fz_text_span* span = text->head; span && dev->left > 0; span = span->next) {
      for (int i = 0; i < span->len && dev->left > 0; ++i, --dev->left) {
        fz_matrix trm = span->trm;
        trm.e = span->items[i].x;
        trm.f = span->items[i].y;
        fz_show_glyph(ctx, *part, span->font, trm, span->items[i].gid, span->items[i].ucs, span->wmode,
                      span->bidi_level, static_cast<fz_bidi_direction>(span->markup_dir),
                      static_cast<fz_text_language>(span->language));
      }
    }
  }
  fz_catch(ctx) {
    fz_drop_text(ctx, *part);
    *part = nullptr;
    fz_rethrow(ctx);
  }
  return *part;
}

// Each text call of the target, behind admit. The target's functions are called directly so that
// its clip bookkeeping stays its own.
#define KELMORA_FORWARD_TEXT(name, params, args)                           \
  void counted_##name params {                                            \
    auto* d = reinterpret_cast<CountingDevice*>(dev);                     \
    fz_text* part = nullptr;                                              \
    const fz_text* pass = admit(ctx, d, text, &part);                     \
    if (!pass || !d->target->name) return;                                \
    fz_try(ctx) { d->target->name args; }                                 \
    fz_always(ctx) { fz_drop_text(ctx, part); }                           \
    fz_catch(ctx) { fz_rethrow(ctx); }                                    \
  }

KELMORA_FORWARD_TEXT(fill_text,
                     (fz_context * ctx, fz_device* dev, const fz_text* text, fz_matrix ctm,
                      fz_colorspace* cs, const float* color, float alpha, fz_color_params params),
                     (ctx, d->target, pass, ctm, cs, color, alpha, params))
KELMORA_FORWARD_TEXT(stroke_text,
                     (fz_context * ctx, fz_device* dev, const fz_text* text, const fz_stroke_state* stroke,
                      fz_matrix ctm, fz_colorspace* cs, const float* color, float alpha,
                      fz_color_params params),
                     (ctx, d->target, pass, stroke, ctm, cs, color, alpha, params))
KELMORA_FORWARD_TEXT(clip_text,
                     (fz_context * ctx, fz_device* dev, const fz_text* text, fz_matrix ctm, fz_rect scissor),
                     (ctx, d->target, pass, ctm, scissor))
KELMORA_FORWARD_TEXT(clip_stroke_text,
                     (fz_context * ctx, fz_device* dev, const fz_text* text, const fz_stroke_state* stroke,
                      fz_matrix ctm, fz_rect scissor),
                     (ctx, d->target, pass, stroke, ctm, scissor))
KELMORA_FORWARD_TEXT(ignore_text, (fz_context * ctx, fz_device* dev, const fz_text* text, fz_matrix ctm),
                     (ctx, d->target, pass, ctm))
#undef KELMORA_FORWARD_TEXT

fz_device* new_counting_device(fz_context* ctx, fz_device* target, fz_cookie* cookie, std::int64_t left) {
  auto* dev = reinterpret_cast<CountingDevice*>(fz_new_device_of_size(ctx, sizeof(CountingDevice)));
  dev->super.fill_text = counted_fill_text;
  dev->super.stroke_text = counted_stroke_text;
  dev->super.clip_text = counted_clip_text;
  dev->super.clip_stroke_text = counted_clip_stroke_text;
  dev->super.ignore_text = counted_ignore_text;
  dev->target = target;
  dev->cookie = cookie;
  dev->left = left;
  dev->cut = 0;
  return &dev->super;
}

// ---- lines rebuilt by position -------------------------------------------------------------

bool is_cjk(char32_t c) {
  return (c >= 0x2E80 && c <= 0x9FFF) || (c >= 0xAC00 && c <= 0xD7AF) || (c >= 0xF900 && c <= 0xFAFF) ||
         (c >= 0xFE30 && c <= 0xFE4F) || (c >= 0xFF00 && c <= 0xFFEF) || (c >= 0x20000 && c <= 0x3FFFF);
}

bool is_rtl(char32_t c) {
  return (c >= 0x0590 && c <= 0x08FF) || (c >= 0xFB1D && c <= 0xFDFF) || (c >= 0xFE70 && c <= 0xFEFF);
}

// One character, with its place measured along and across the direction of its line.
struct Glyph {
  char32_t c;
  float start, end;  // along the line: where the glyph begins and where the pen stands after it
  float size;
};

// One line of MuPDF's structured text.
struct Piece {
  std::vector<Glyph> glyphs;
  bool horizontal;
  fz_point dir;
  float base;  // the first glyph's distance across the direction of the line
  float size;
  bool block_start;
};

Piece piece_of(const fz_stext_line* line, bool block_start) {
  Piece p{{}, line->wmode == 0, line->dir, 0, 0, block_start};
  bool first = true;
  for (const fz_stext_char* ch = line->first_char; ch; ch = ch->next) {
    if (ch->c < 0) continue;
    const fz_point o = ch->origin;
    const fz_point adv{ch->quad.lr.x - ch->quad.ll.x, ch->quad.lr.y - ch->quad.ll.y};
    const float along = o.x * p.dir.x + o.y * p.dir.y;
    if (first) p.base = -p.dir.y * o.x + p.dir.x * o.y;
    first = false;
    p.glyphs.push_back({static_cast<char32_t>(ch->c), along, along + adv.x * p.dir.x + adv.y * p.dir.y, ch->size});
    p.size = std::max(p.size, ch->size);
  }
  return p;
}

bool same_line(const Piece& a, const Piece& b) {
  if (!a.horizontal || !b.horizontal) return false;
  if (a.dir.x * b.dir.x + a.dir.y * b.dir.y < 0.999f) return false;
  return std::fabs(a.base - b.base) <= BASELINE_TOLERANCE * std::max(a.size, b.size);
}

bool blank_between(const Glyph& a, const Glyph& b) {
  if (a.c == ' ' || b.c == ' ') return false;
  const float gap = b.start - a.end;
  if (is_cjk(a.c) || is_cjk(b.c)) return gap > CJK_GAP * std::max(a.size, b.size);
  return gap > SPACE_GAP * b.size;
}

// Writes the characters of one line in the order of their places along it (the pieces of a line
// may come in another order than they stand), with blanks where the page shows gaps.
void write_line(std::vector<Glyph>& glyphs, bool horizontal, std::string& out) {
  if (horizontal && std::none_of(glyphs.begin(), glyphs.end(), [](const Glyph& g) { return is_rtl(g.c); })) {
    std::stable_sort(glyphs.begin(), glyphs.end(), [](const Glyph& a, const Glyph& b) { return a.start < b.start; });
  }
  for (std::size_t i = 0; i < glyphs.size(); ++i) {
    if (i > 0 && horizontal && blank_between(glyphs[i - 1], glyphs[i])) out += ' ';
    append_utf8(out, glyphs[i].c);
  }
  out += '\n';
}

// The page's text: MuPDF's lines, with the lines that share a baseline (and follow each other)
// joined into one whatever their fonts; each block of text ends with an empty line.
std::string page_text_of(const fz_stext_page* page) {
  std::vector<Piece> pieces;
  for (const fz_stext_block* block = page->first_block; block; block = block->next) {
    if (block->type != FZ_STEXT_BLOCK_TEXT) continue;
    bool first = true;
    for (const fz_stext_line* line = block->u.t.first_line; line; line = line->next) {
      Piece p = piece_of(line, first);
      first = false;
      if (!p.glyphs.empty()) pieces.push_back(std::move(p));
    }
  }
  std::string out;
  for (std::size_t i = 0; i < pieces.size();) {
    std::vector<Glyph> glyphs = std::move(pieces[i].glyphs);
    std::size_t j = i + 1;
    for (; j < pieces.size() && same_line(pieces[i], pieces[j]); ++j) {
      glyphs.insert(glyphs.end(), pieces[j].glyphs.begin(), pieces[j].glyphs.end());
    }
    write_line(glyphs, pieces[i].horizontal, out);
    i = j;
    if (i == pieces.size() || pieces[i].block_start) out += '\n';
  }
  return out;
}

// ---- the document --------------------------------------------------------------------------

class MupdfDocument : public PdfDocument {
 public:
  MupdfDocument(std::unique_ptr<Allocations> allocations, fz_context* ctx, fz_document* doc)
      : allocations_(std::move(allocations)), ctx_(ctx), doc_(doc) {}
  ~MupdfDocument() override {
    fz_drop_document(ctx_, doc_);
    fz_drop_context(ctx_);
  }

  int page_count() override {
    int n = 0;
    bool failed = false;
    fz_var(n);
    fz_var(failed);
    fz_try(ctx_) { n = fz_count_pages(ctx_, doc_); }
    fz_catch(ctx_) { failed = true; }
    if (failed) throw Failure("FormatError", std::string(CANNOT_OPEN) + fz_caught_message(ctx_));
    return n;
  }

  GreyImage render_grey(int index, int dpi, std::int64_t max_pixels) override {
    fz_page* page = nullptr;
    fz_pixmap* pix = nullptr;
    bool failed = false;
    int code = 0;
    GreyImage out;
    fz_var(page);
    fz_var(pix);
    fz_var(failed);
    fz_var(code);
    fz_try(ctx_) {
      page = fz_load_page(ctx_, doc_, index);
      const fz_rect box = fz_bound_page(ctx_, page);
      // Points are 1/72 inch; a page too large for max_pixels at `dpi` is drawn smaller.
      double scale = dpi / 72.0;
      const double area = static_cast<double>(box.x1 - box.x0) * (box.y1 - box.y0) * scale * scale;
      if (area > static_cast<double>(max_pixels) && area > 0) scale *= std::sqrt(static_cast<double>(max_pixels) / area);
      out.dpi = static_cast<int>(scale * 72.0 + 0.5);
      pix = fz_new_pixmap_from_page(ctx_, page, fz_scale(static_cast<float>(scale), static_cast<float>(scale)),
                                    fz_device_gray(ctx_), 0);
    }
    fz_catch(ctx_) {
      failed = true;
      code = fz_caught(ctx_);
    }
    if (!failed) {
      const int w = fz_pixmap_width(ctx_, pix), h = fz_pixmap_height(ctx_, pix);
      const std::ptrdiff_t stride = fz_pixmap_stride(ctx_, pix);
      const unsigned char* samples = fz_pixmap_samples(ctx_, pix);
      out.width = w;
      out.height = h;
      out.pixels.resize(static_cast<std::size_t>(w) * static_cast<std::size_t>(h));
      for (int y = 0; y < h; ++y) {
        std::copy_n(samples + y * stride, w, out.pixels.data() + static_cast<std::size_t>(y) * w);
      }
    }
    fz_drop_pixmap(ctx_, pix);
    fz_drop_page(ctx_, page);
    if (failed && code == FZ_ERROR_MEMORY) throw Failure(std::string(PAGE_MEMORY_KIND), std::string(PAGE_NO_MEMORY));
    if (failed) throw Failure("FormatError", std::string("PDF のページを描けません: ") + fz_caught_message(ctx_));
    return out;
  }

  PageText page_text(int index, std::int64_t max_chars) override {
    fz_page* page = nullptr;
    fz_stext_page* text = nullptr;
    fz_device* stext = nullptr;
    fz_device* counter = nullptr;
    fz_cookie cookie{};
    bool failed = false;
    int code = 0;
    fz_var(failed);
    fz_var(code);
    fz_var(page);
    fz_var(text);
    fz_var(stext);
    fz_var(counter);
    fz_try(ctx_) {
      page = fz_load_page(ctx_, doc_, index);
      text = fz_new_stext_page(ctx_, fz_bound_page(ctx_, page));
      // The blanks MuPDF would add at gaps are left out: write_line puts them where they belong.
      fz_stext_options options{};
      options.flags = FZ_STEXT_INHIBIT_SPACES;
      stext = fz_new_stext_device(ctx_, text, &options);
      counter = new_counting_device(ctx_, stext, &cookie, std::max<std::int64_t>(max_chars, 0));
      fz_run_page(ctx_, page, counter, fz_identity, &cookie);
      fz_close_device(ctx_, counter);
      fz_close_device(ctx_, stext);
    }
    fz_catch(ctx_) {
      failed = true;
      code = fz_caught(ctx_);
    }
    PageText out;
    if (!failed) {
      out.cut = reinterpret_cast<CountingDevice*>(counter)->cut != 0;
      out.text = page_text_of(text);
    }
    fz_drop_device(ctx_, counter);
    fz_drop_device(ctx_, stext);
    fz_drop_stext_page(ctx_, text);
    fz_drop_page(ctx_, page);
    if (failed && code == FZ_ERROR_MEMORY) throw Failure(std::string(PAGE_MEMORY_KIND), std::string(PAGE_NO_MEMORY));
    if (failed) throw Failure("FormatError", std::string("PDF のページを読めません: ") + fz_caught_message(ctx_));
    return out;
  }

 private:
  std::unique_ptr<Allocations> allocations_;  // outlives the context, which allocates through it
  fz_context* ctx_;
  fz_document* doc_;
};

}  // namespace

std::unique_ptr<PdfDocument> open_pdf(const std::filesystem::path& path) {
  auto allocations = std::make_unique<Allocations>();
  const fz_alloc_context alloc{allocations.get(), counted_malloc, counted_realloc, counted_free};
  fz_context* ctx = fz_new_context(&alloc, nullptr, STORE_LIMIT);
  if (!ctx) throw Failure("FormatError", "PDF を読む部品を用意できません（メモリ不足）");
  // MuPDF prints warnings about damaged files itself; the note of the file says what matters.
  fz_set_warning_callback(ctx, [](void*, const char*) {}, nullptr);
  fz_set_error_callback(ctx, [](void*, const char*) {}, nullptr);
  fz_document* doc = nullptr;
  fz_stream* stm = nullptr;
  bool failed = false, locked = false;
  fz_var(doc);
  fz_var(stm);
  fz_try(ctx) {
    fz_register_document_handlers(ctx);
    // Opened as a PDF whatever the name says: the index hands over an already opened file by a
    // descriptor path, which carries no extension.
    stm = fz_open_file(ctx, path.string().c_str());
    doc = fz_open_document_with_stream(ctx, "application/pdf", stm);
    locked = fz_needs_password(ctx, doc) != 0;
  }
  fz_always(ctx) { fz_drop_stream(ctx, stm); }
  fz_catch(ctx) { failed = true; }
  if (failed || locked) {
    std::string why = failed ? fz_caught_message(ctx) : "パスワードが必要です";
    fz_drop_document(ctx, doc);
    fz_drop_context(ctx);
    throw Failure("FormatError", std::string(CANNOT_OPEN) + why);
  }
  return std::make_unique<MupdfDocument>(std::move(allocations), ctx, doc);
}

}  // namespace quarvel::extract
