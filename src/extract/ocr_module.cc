// The OCR module: the engine of ocr_tesseract.cc behind the one table the program looks up.
// Everything here is hidden but that table's function.
#include "extract/ocr_module.h"

#include "platform/module_export.h"

namespace quarvel::extract {
namespace {

const OcrModule MODULE = [] {
  OcrModule m;
  m.abi = OCR_MODULE_ABI;
  m.open_engine = open_tesseract;
  return m;
}();

}  // namespace
}  // namespace quarvel::extract

QUARVEL_MODULE_ENTRY const quarvel::extract::OcrModule* quarvel_ocr_module() {
  return &quarvel::extract::MODULE;
}
