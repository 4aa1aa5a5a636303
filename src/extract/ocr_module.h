// The OCR module: the Tesseract engine with its image library behind one table, loaded with the
// first page that needs reading as a picture, so that no other run loads them. The program's side
// (ocr.cc) forwards to it. Both sides are built together from this header, and OCR_MODULE_ABI
// changes whenever the table or the classes it gives change. Not built where the engine has no
// libraries (Windows): loading it then fails, which the program reports as the engine missing.
#pragma once

#include <memory>

#include "extract/ocr.h"

namespace quarvel::extract {

inline constexpr int OCR_MODULE_ABI = 1;
inline constexpr const char* OCR_MODULE_NAME = "quarvel_ocr";
inline constexpr const char* OCR_MODULE_ENTRY = "quarvel_ocr_module";

struct OcrModule {
  int abi = 0;
  // A new engine with its models loaded; throws as OcrEngine's constructor.
  std::unique_ptr<OcrBody> (*open_engine)() = nullptr;
};

// The module's own maker, as its table gives it.
std::unique_ptr<OcrBody> open_tesseract();

}  // namespace quarvel::extract
