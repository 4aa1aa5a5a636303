// Fuzz targets for the old-format readers, named at build time (READER_DOC, READER_XLS,
// READER_PPT or READER_RTF). The compound formats get their streams straight from the input, so
// that the fuzzing works on our own parsers rather than on the container library:
//   doc: u32 length of the WordDocument stream, that stream, then the table stream;
//   xls: the Workbook stream;
//   ppt: u32 length of the Current User stream, that stream, then the PowerPoint Document stream;
//   rtf: the file's bytes.
// A reader may refuse the input with its own failure; anything else is a finding.

#include <stdio.h>

#include <cstdint>
#include <cstring>
#include <map>
#include <string>

#include "common/failure.h"
#include "extract/compound_file.h"
#include "extract/legacy_office.h"
#include "extract/legacy_text.h"

namespace {

using namespace quarvel::extract;

class MemoryStream final : public CompoundStream {
 public:
  explicit MemoryStream(std::string bytes) : bytes_(std::move(bytes)) {}
  std::uint64_t size() const override { return bytes_.size(); }
  void read_at(std::uint64_t offset, void* out, std::size_t count) override {
    if (count == 0) return;
    if (offset > bytes_.size() || count > bytes_.size() - offset) {
      throw quarvel::Failure("FormatError", "past the end");
    }
    std::memcpy(out, bytes_.data() + offset, count);
  }

 private:
  std::string bytes_;
};

class MemoryBody final : public CompoundBody {
 public:
  std::map<std::string, std::string> streams;
  std::unique_ptr<CompoundStream> open(std::string_view name) override {
    const auto it = streams.find(std::string(name));
    if (it == streams.end()) return nullptr;
    return std::make_unique<MemoryStream>(it->second);
  }
};

// The input split at the little-endian length in its first four bytes.
[[maybe_unused]] std::pair<std::string, std::string> split(const uint8_t* data, size_t size) {
  if (size < 4) return {};
  std::uint32_t first = 0;
  std::memcpy(&first, data, 4);
  const std::string rest(reinterpret_cast<const char*>(data) + 4, size - 4);
  first = static_cast<std::uint32_t>(std::min<std::size_t>(first, rest.size()));
  return {rest.substr(0, first), rest.substr(first)};
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  try {
#if defined(READER_RTF)
    // The reader takes the bytes as a file, without a trip through the file system.
    std::unique_ptr<std::FILE, int (*)(std::FILE*)> file(
        size ? fmemopen(const_cast<uint8_t*>(data), size, "rb") : nullptr, std::fclose);
    if (file) legacy::rtf_text(file.get(), 10000);
#else
    auto body = std::make_unique<MemoryBody>();
#if defined(READER_DOC)
    auto [word, table] = split(data, size);
    body->streams["WordDocument"] = word;
    body->streams["0Table"] = table;
    body->streams["1Table"] = table;
    CompoundFile file(std::move(body));
    legacy::doc_text(file, 10000);
#elif defined(READER_XLS)
    body->streams["Workbook"] = std::string(reinterpret_cast<const char*>(data), size);
    CompoundFile file(std::move(body));
    legacy::xls_text(file, 10000);
#else
    auto [user, document] = split(data, size);
    body->streams["Current User"] = user;
    body->streams["PowerPoint Document"] = document;
    CompoundFile file(std::move(body));
    legacy::ppt_text(file, 10000);
#endif
#endif
  } catch (const quarvel::Failure&) {
    // A refusal in the reader's own words is the expected answer to a broken input.
  }
  return 0;
}
