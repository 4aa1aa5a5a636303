// The readers module: the packages of zip_package.cc, the parsers of xml_stream.cc, the compound
// files of compound_file_gsf.cc, the PDF engine of pdf_mupdf.cc and the HTML tokenizer of
// html_gumbo.cc behind the one table the program looks up. Everything here is hidden but that
// table's function.
#include "extract/readers_module.h"

#include "platform/module_export.h"

namespace quarvel::extract {
namespace {

const ReadersModule MODULE = [] {
  ReadersModule m;
  m.abi = READERS_MODULE_ABI;
  m.open_zip = open_zip_body;
  m.open_xml = open_xml_body;
  m.open_pdf = open_pdf;
  m.html_refs = html_refs_decoded;
  m.open_compound = open_compound_body;
  return m;
}();

}  // namespace
}  // namespace quarvel::extract

QUARVEL_MODULE_ENTRY const quarvel::extract::ReadersModule* quarvel_readers_module() {
  return &quarvel::extract::MODULE;
}
