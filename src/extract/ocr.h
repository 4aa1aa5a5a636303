// Reading the text of pictures: pages of scanned PDFs and image files, through the OCR engine of
// the OCR module (ocr_module.h), which is loaded with the first page that needs it. An OcrEngine
// is used by one thread; several may exist at once.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace quarvel::extract {

// The kind of the failure when the engine or its language data are not installed: the pass then
// stops at once with one line, rather than failing every file.
inline constexpr std::string_view OCR_MISSING_KIND = "OcrMissing";
inline constexpr std::string_view OCR_MISSING =
    "画像の文字を読む部品（OCR）が入っていないため、画像の文字は読みません";

// The resolution pages are rendered at: what the engine's models are trained for.
inline constexpr int OCR_DPI = 300;
// The most pixels of one page or picture handed to the engine (three A4 pages at 300 dpi): a
// larger page is rendered at a lower resolution, a larger picture is refused, so that one file
// never makes the engine hold more than a few hundred megabytes.
inline constexpr std::int64_t OCR_MAX_PIXELS = 25000000;
// The longest the engine spends on one page; what it read by then is kept.
inline constexpr int OCR_PAGE_TIMEOUT_MS = 60000;

// One page as 8-bit grey pixels, rows of `width` bytes, top row first.
struct GreyImage {
  int width = 0;
  int height = 0;
  int dpi = OCR_DPI;
  std::vector<unsigned char> pixels;
};

// The engine's side of one OcrEngine, behind the module's table.
class OcrBody {
 public:
  virtual ~OcrBody() = default;
  virtual std::string read_pixels(const GreyImage& page, int timeout_ms, const std::atomic<bool>* stop) = 0;
  virtual std::string read_file(const std::filesystem::path& path, int timeout_ms,
                                const std::atomic<bool>* stop) = 0;
};

// The engine with the Japanese (horizontal and vertical) and English models.
class OcrEngine {
 public:
  // Loads the module and the models; throws Failure of kind OCR_MISSING_KIND (text OCR_MISSING,
  // the reason in detail()) when the module, the engine or a model is not installed.
  OcrEngine();
  ~OcrEngine();
  OcrEngine(const OcrEngine&) = delete;
  OcrEngine& operator=(const OcrEngine&) = delete;

  // The text of a rendered page. Gives up after `timeout_ms` and when `*stop` turns true, keeping
  // what it read by then. Throws Failure on an engine failure.
  std::string read_page(const GreyImage& page, int timeout_ms = OCR_PAGE_TIMEOUT_MS,
                        const std::atomic<bool>* stop = nullptr);
  // The text of an image file (PNG, JPEG, TIFF, BMP, GIF), decoded by the engine's image library.
  // Throws FormatError when it cannot be decoded or holds more than OCR_MAX_PIXELS pixels.
  std::string read_image(const std::filesystem::path& path, int timeout_ms = OCR_PAGE_TIMEOUT_MS,
                         const std::atomic<bool>* stop = nullptr);

 private:
  std::unique_ptr<OcrBody> body_;
};

// The engine's text made searchable: the blanks the engine puts between two Japanese characters
// (it spaces every character of a line that has no word breaks) are taken out, as are blank lines
// in runs; blanks between Japanese and Latin text stay.
std::string tidy_ocr_text(std::string_view text);

}  // namespace quarvel::extract
