// The readers module: libzip, expat, libgsf, Gumbo and MuPDF (with the image, font and script
// libraries MuPDF pulls in) behind one table, loaded when the first document is read, so that a
// command that reads no document never loads them. The program's side of zip_package.h,
// xml_stream.h, compound_file.h, open_pdf and html_text forwards to it. Both sides are built
// together from this header, and READERS_MODULE_ABI changes whenever the table or the bodies it
// gives change.
#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "extract/compound_file.h"
#include "extract/pdf.h"
#include "extract/xml_stream.h"
#include "extract/zip_package.h"

namespace quarvel::extract {

inline constexpr int READERS_MODULE_ABI = 5;
inline constexpr const char* READERS_MODULE_NAME = "quarvel_readers";
inline constexpr const char* READERS_MODULE_ENTRY = "quarvel_readers_module";

struct ReadersModule {
  int abi = 0;
  std::unique_ptr<ZipBody> (*open_zip)(const std::filesystem::path& path) = nullptr;
  std::unique_ptr<XmlBody> (*open_xml)(std::string part, XmlStream::Handlers handlers) = nullptr;
  std::unique_ptr<PdfDocument> (*open_pdf)(const std::filesystem::path& path) = nullptr;
  std::string (*html_refs)(std::string_view text) = nullptr;
  std::unique_ptr<CompoundBody> (*open_compound)(const std::filesystem::path& path) = nullptr;
};

// The module's own makers, as its table gives them (each throws as the class it stands for).
std::unique_ptr<ZipBody> open_zip_body(const std::filesystem::path& path);
std::unique_ptr<XmlBody> open_xml_body(std::string part, XmlStream::Handlers handlers);
// HTML's character references in text without markup (UTF-8) decoded.
std::string html_refs_decoded(std::string_view text);
std::unique_ptr<CompoundBody> open_compound_body(const std::filesystem::path& path);

}  // namespace quarvel::extract
