// The PDF engine on MuPDF. MuPDF reports failures with setjmp/longjmp (fz_try/fz_catch), so the
// code between them holds no C++ object with a destructor; failures are turned into exceptions
// only after fz_catch.
#include <mupdf/fitz.h>

#include "common/failure.h"
#include "extract/pdf.h"

namespace quarvel::extract {
namespace {

constexpr std::string_view CANNOT_OPEN = "PDF を開けません（パスワード付き・壊れている可能性）: ";

class MupdfDocument : public PdfDocument {
 public:
  MupdfDocument(fz_context* ctx, fz_document* doc) : ctx_(ctx), doc_(doc) {}
  ~MupdfDocument() override {
    fz_drop_document(ctx_, doc_);
    fz_drop_context(ctx_);
  }

  int page_count() override {
    int n = 0;
    bool failed = false;
    fz_try(ctx_) { n = fz_count_pages(ctx_, doc_); }
    fz_catch(ctx_) { failed = true; }
    if (failed) throw Failure("FormatError", std::string(CANNOT_OPEN) + fz_caught_message(ctx_));
    return n;
  }

  std::string page_text(int index) override {
    fz_page* page = nullptr;
    fz_stext_page* text = nullptr;
    fz_buffer* buf = nullptr;
    const char* chars = nullptr;
    std::size_t len = 0;
    bool failed = false;
    fz_var(page);
    fz_var(text);
    fz_var(buf);
    fz_try(ctx_) {
      page = fz_load_page(ctx_, doc_, index);
      text = fz_new_stext_page_from_page(ctx_, page, nullptr);
      buf = fz_new_buffer_from_stext_page(ctx_, text);
      unsigned char* data = nullptr;
      len = fz_buffer_storage(ctx_, buf, &data);
      chars = reinterpret_cast<const char*>(data);
    }
    fz_catch(ctx_) { failed = true; }
    std::string out = failed || !chars ? std::string() : std::string(chars, len);
    fz_drop_buffer(ctx_, buf);
    fz_drop_stext_page(ctx_, text);
    fz_drop_page(ctx_, page);
    if (failed) throw Failure("FormatError", std::string("PDF のページを読めません: ") + fz_caught_message(ctx_));
    return out;
  }

 private:
  fz_context* ctx_;
  fz_document* doc_;
};

}  // namespace

std::unique_ptr<PdfDocument> open_pdf(const std::filesystem::path& path) {
  fz_context* ctx = fz_new_context(nullptr, nullptr, FZ_STORE_DEFAULT);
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
    stm = fz_open_file(ctx, path.c_str());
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
  return std::make_unique<MupdfDocument>(ctx, doc);
}

}  // namespace quarvel::extract
