// The program's side of the OCR engine: the module is loaded with the first engine made, and a
// module that is missing or cannot be loaded is reported as the engine missing.
#include "extract/ocr.h"

#include "common/failure.h"
#include "common/unicode.h"
#include "extract/ocr_module.h"
#include "platform/module.h"

namespace quarvel::extract {
namespace {

bool is_japanese(char32_t c) {
  return (c >= 0x3000 && c <= 0x30FF) || (c >= 0x3400 && c <= 0x4DBF) || (c >= 0x4E00 && c <= 0x9FFF) ||
         (c >= 0xF900 && c <= 0xFAFF) || (c >= 0xFF01 && c <= 0xFF60) || (c >= 0x20000 && c <= 0x3FFFF);
}

}  // namespace

OcrEngine::OcrEngine() {
  const OcrModule* module = nullptr;
  try {
    module = &platform::module_table<OcrModule>(OCR_MODULE_NAME, OCR_MODULE_ENTRY, OCR_MODULE_ABI);
  } catch (const Failure& f) {
    throw Failure(std::string(OCR_MISSING_KIND), std::string(OCR_MISSING),
                  f.what() + (f.detail().empty() ? std::string() : ": " + f.detail()));
  }
  body_ = module->open_engine();
}

OcrEngine::~OcrEngine() = default;

std::string OcrEngine::read_page(const GreyImage& page, int timeout_ms, const std::atomic<bool>* stop) {
  return tidy_ocr_text(body_->read_pixels(page, timeout_ms, stop));
}

std::string OcrEngine::read_image(const std::filesystem::path& path, int timeout_ms, const std::atomic<bool>* stop) {
  return tidy_ocr_text(body_->read_file(path, timeout_ms, stop));
}

std::string tidy_ocr_text(std::string_view text) {
  std::u32string chars = to_u32(text);
  std::string out;
  out.reserve(text.size());
  char32_t last = 0;  // the last character written that is not a blank
  int newlines = 0;
  for (std::size_t i = 0; i < chars.size(); ++i) {
    const char32_t c = chars[i];
    if (c == ' ') {
      std::size_t j = i;
      while (j < chars.size() && chars[j] == ' ') ++j;
      const char32_t next = j < chars.size() ? chars[j] : 0;
      // Leading and trailing blanks of a line, and blanks between Japanese characters, go.
      if (last == 0 || newlines > 0 || next == '\n' || next == 0 || (is_japanese(last) && is_japanese(next))) {
        i = j - 1;
        continue;
      }
      out += ' ';
      i = j - 1;
      continue;
    }
    if (c == '\n') {
      if (++newlines <= 2 && last != 0) out += '\n';
      continue;
    }
    newlines = 0;
    append_utf8(out, c);
    last = c;
  }
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

}  // namespace quarvel::extract
