// Fuzz targets for the file readers: the input is written to a file and read by the reader named
// at build time (READER_DOCX, READER_XLSX, READER_PPTX, READER_PDF, or READER_ODF for all three
// OpenDocument readers, which share the package's parts). A reader may refuse the
// file with its own failure; anything else (a crash, a leak, another exception) is a finding.
#include <stdlib.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include "common/failure.h"
#include "extract/budget.h"
#include "extract/office.h"
#include "extract/opendocument.h"
#include "extract/pdf.h"
#include "platform/files.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const std::string path = [] {
    const std::filesystem::path dir = quarvel::platform::new_private_temp_folder("kelmora-fuzz");
    if (dir.empty()) abort();
    return (dir / "input").string();
  }();
  {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
  }
  using namespace quarvel;
  try {
#if defined(READER_DOCX)
    extract::read_docx(path, 10000);
#elif defined(READER_XLSX)
    extract::read_xlsx(path, 10000);
#elif defined(READER_PPTX)
    extract::read_pptx(path, 10000);
#elif defined(READER_ODF)
    // Each reader refuses on its own, so each gets its own chance at the input.
    for (auto read : {extract::read_odt, extract::read_ods, extract::read_odp}) {
      try {
        read(path, 10000);
      } catch (const Failure&) {
      }
    }
#else
    extract::read_pdf(path, 50, 10000);
#endif
  } catch (const Failure&) {
    // A refusal in the reader's own words is the expected answer to a broken file.
  }
  return 0;
}
