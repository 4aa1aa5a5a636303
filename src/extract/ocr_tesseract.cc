// The OCR engine on Tesseract with Leptonica, its image library. Pages are read by the Japanese
// and English models together; a page whose text the layout analysis finds set in vertical lines
// is read by the vertical Japanese model instead, which is loaded only for the first such page.
#include <leptonica/allheaders.h>
#include <omp.h>
#include <tesseract/baseapi.h>
#include <tesseract/ocrclass.h>
#include <tesseract/resultiterator.h>

#include <memory>

#include "common/failure.h"
#include "extract/ocr_module.h"

namespace quarvel::extract {
namespace {

constexpr const char* LANGUAGES = "jpn+eng";
constexpr const char* VERTICAL = "jpn_vert";

struct PixOwner {
  void operator()(Pix* p) const { pixDestroy(&p); }
};
using PixPtr = std::unique_ptr<Pix, PixOwner>;

bool stop_asked(void* stop, int) { return stop && static_cast<const std::atomic<bool>*>(stop)->load(); }

// Starts one Tesseract with `languages` in its LSTM engine, quiet.
void start(tesseract::TessBaseAPI& api, const char* languages) {
  // The engine's own notes (resolution guesses, empty pages) would otherwise go to the terminal.
  api.SetVariable("debug_file", "/dev/null");
  if (api.Init(nullptr, languages, tesseract::OEM_LSTM_ONLY) != 0) {
    throw Failure(std::string(OCR_MISSING_KIND), std::string(OCR_MISSING),
                  std::string("Tesseract could not load ") + languages);
  }
  api.SetPageSegMode(tesseract::PSM_AUTO);
}

class TesseractBody : public OcrBody {
 public:
  TesseractBody() {
    setMsgSeverity(L_SEVERITY_NONE);
    start(api_, LANGUAGES);
  }

  ~TesseractBody() override {
    api_.End();
    if (vertical_) vertical_->End();
  }

  std::string read_pixels(const GreyImage& page, int timeout_ms, const std::atomic<bool>* stop) override {
    if (page.width <= 0 || page.height <= 0 ||
        page.pixels.size() < static_cast<std::size_t>(page.width) * static_cast<std::size_t>(page.height)) {
      throw Failure("FormatError", "ページの画像を作れませんでした");
    }
    api_.SetImage(page.pixels.data(), page.width, page.height, 1, page.width);
    api_.SetSourceResolution(page.dpi);
    return recognize(timeout_ms, stop, [&](tesseract::TessBaseAPI& api) {
      api.SetImage(page.pixels.data(), page.width, page.height, 1, page.width);
      api.SetSourceResolution(page.dpi);
    });
  }

  std::string read_file(const std::filesystem::path& path, int timeout_ms, const std::atomic<bool>* stop) override {
    l_int32 format = 0, w = 0, h = 0, bps = 0, spp = 0, cmap = 0;
    if (pixReadHeader(path.string().c_str(), &format, &w, &h, &bps, &spp, &cmap) != 0) {
      throw Failure("FormatError", "画像を読めません（壊れているか、対応していない形式）");
    }
    // Decoding alone would take width × height × 4 bytes: a huge picture is refused before it.
    if (static_cast<std::int64_t>(w) * h > OCR_MAX_PIXELS) {
      throw Failure("FormatError", "画像が大きすぎるので文字は読みません（" + std::to_string(w) + "×" +
                                       std::to_string(h) + " ピクセル）");
    }
    PixPtr pix(pixRead(path.string().c_str()));
    if (!pix) throw Failure("FormatError", "画像を読めません（壊れているか、対応していない形式）");
    // A picture without a resolution (most screenshots and photos) is taken as a 300-dpi scan;
    // the engine measures the size of its text anyway.
    if (pixGetXRes(pix.get()) < 70) pixSetResolution(pix.get(), OCR_DPI, OCR_DPI);
    api_.SetImage(pix.get());
    return recognize(timeout_ms, stop, [&](tesseract::TessBaseAPI& api) { api.SetImage(pix.get()); });
  }

 private:
  // Recognises the image set on api_ (and given to another engine by `set_image`), within
  // `timeout_ms` and until `stop`, by the vertical model when the page is mostly vertical text.
  template <class SetImage>
  std::string recognize(int timeout_ms, const std::atomic<bool>* stop, SetImage set_image) {
    // One page is read by one core: the index run must not take the whole machine, and pages are
    // read one after another anyway. The setting belongs to the calling thread.
    omp_set_max_active_levels(0);
    tesseract::TessBaseAPI* api = &api_;
    if (mostly_vertical()) {
      if (!vertical_) {
        vertical_ = std::make_unique<tesseract::TessBaseAPI>();
        start(*vertical_, VERTICAL);
      }
      set_image(*vertical_);
      api = vertical_.get();
    }
    tesseract::ETEXT_DESC monitor;
    monitor.cancel = stop_asked;
    monitor.cancel_this = const_cast<std::atomic<bool>*>(stop);
    monitor.set_deadline_msecs(timeout_ms);
    // A page given up at the deadline or the stop keeps what was read of it.
    api->Recognize(&monitor);
    std::unique_ptr<char[]> text(api->GetUTF8Text());
    api->Clear();
    return text ? std::string(text.get()) : std::string();
  }

  // Whether the layout analysis of the image on api_ finds more text area in vertical lines than
  // in horizontal ones.
  bool mostly_vertical() {
    std::unique_ptr<tesseract::PageIterator> it(api_.AnalyseLayout());
    if (!it) return false;
    std::int64_t vertical = 0, horizontal = 0;
    do {
      if (!PTIsTextType(it->BlockType())) continue;
      int left = 0, top = 0, right = 0, bottom = 0;
      if (!it->BoundingBox(tesseract::RIL_BLOCK, &left, &top, &right, &bottom)) continue;
      tesseract::Orientation orientation;
      tesseract::WritingDirection direction;
      tesseract::TextlineOrder order;
      float deskew = 0;
      it->Orientation(&orientation, &direction, &order, &deskew);
      const std::int64_t area = static_cast<std::int64_t>(right - left) * (bottom - top);
      const bool lines_down = direction == tesseract::WRITING_DIRECTION_TOP_TO_BOTTOM ||
                              it->BlockType() == tesseract::PT_VERTICAL_TEXT;
      (lines_down ? vertical : horizontal) += area;
    } while (it->Next(tesseract::RIL_BLOCK));
    return vertical > horizontal;
  }

  tesseract::TessBaseAPI api_;
  std::unique_ptr<tesseract::TessBaseAPI> vertical_;
};

}  // namespace

std::unique_ptr<OcrBody> open_tesseract() { return std::make_unique<TesseractBody>(); }

}  // namespace quarvel::extract
