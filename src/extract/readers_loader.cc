// The program's side of the document readers' libraries: packages, XML, compound files and PDF
// are read in the readers module, loaded with the first document. Without a usable module a
// document fails with the module's own text, and everything that reads no document still works.
#include <algorithm>

#include "common/failure.h"
#include "extract/budget.h"
#include "extract/plain_text.h"
#include "extract/readers_module.h"
#include "platform/module.h"

namespace quarvel::extract {
namespace {

const ReadersModule& readers() {
  return platform::module_table<ReadersModule>(READERS_MODULE_NAME, READERS_MODULE_ENTRY, READERS_MODULE_ABI);
}

}  // namespace

ZipPackage::ZipPackage(const std::filesystem::path& path) : body_(readers().open_zip(path)) {}

ZipPackage::~ZipPackage() = default;

bool ZipPackage::has(std::string_view name) const {
  const std::vector<std::string>& all = names();
  return std::find(all.begin(), all.end(), name) != all.end();
}

void ZipPackage::stream(const std::string& name, const std::function<bool(std::string_view)>& sink) {
  body_->stream(name, sink);
}

XmlStream::XmlStream(std::string part, Handlers handlers)
    : body_(readers().open_xml(std::move(part), std::move(handlers))) {}

XmlStream::~XmlStream() = default;

void XmlStream::stop() { body_->stop(); }

bool XmlStream::feed(std::string_view chunk, bool last) {
  if (body_->stopped()) return false;
  // The stop request of the run is watched on this thread, in the program.
  check_stop();
  return body_->feed(chunk, last);
}

std::unique_ptr<PdfDocument> open_pdf(const std::filesystem::path& path) { return readers().open_pdf(path); }

std::string html_text(std::string_view html) {
  std::string text = strip_tags(strip_scripts(html));
  check_stop();
  return shrink_blank_lines(readers().html_refs(text));
}

CompoundFile::CompoundFile(const std::filesystem::path& path) : body_(readers().open_compound(path)) {}

CompoundFile::~CompoundFile() = default;

bool is_compound_file(std::string_view head) {
  return head.starts_with(std::string_view("\xD0\xCF\x11\xE0\xA1\xB1\x1A\xE1", 8));
}

}  // namespace quarvel::extract
