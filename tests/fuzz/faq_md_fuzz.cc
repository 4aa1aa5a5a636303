// Fuzz target: any bytes as a FAQ Markdown file being imported, and as a picture file. The text is
// decoded, split into entries, and each answer goes through the image adoption of an import, beside
// a folder that holds one real image and under a program folder of its own; the entries are then
// written back out and read again. Nothing here writes a file: an import only reads.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "faq/images.h"
#include "faq/markdown.h"
#include "fuzz_home.h"

namespace {

using namespace quarvel;

// The folder the Markdown file lies in, holding pic.png (a 1x1 PNG) and a file that is no image.
const std::filesystem::path& md_dir() {
  static const std::filesystem::path dir = [] {
    const std::filesystem::path d = fuzz::fuzz_home() / "imp";
    std::filesystem::create_directories(d / "sub");
    static const unsigned char png[] = {
        0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a, 0x00, 0x00, 0x00, 0x0d, 0x49, 0x48, 0x44,
        0x52, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x01, 0x08, 0x06, 0x00, 0x00, 0x00, 0x1f,
        0x15, 0xc4, 0x89, 0x00, 0x00, 0x00, 0x0d, 0x49, 0x44, 0x41, 0x54, 0x78, 0x9c, 0x63, 0x00,
        0x01, 0x00, 0x00, 0x05, 0x00, 0x01, 0x0d, 0x0a, 0x2d, 0xb4, 0x00, 0x00, 0x00, 0x00, 0x49,
        0x45, 0x4e, 0x44, 0xae, 0x42, 0x60, 0x82};
    std::ofstream(d / "pic.png", std::ios::binary).write(reinterpret_cast<const char*>(png), sizeof png);
    std::ofstream(d / "sub" / "note.gif", std::ios::binary) << "not an image";
    return d;
  }();
  return dir;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::filesystem::path& dir = md_dir();
  // The same bytes as a picture file: an import and an export take a file by its content.
  const std::string type = faq::image_type_of(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!type.empty() && std::none_of(std::begin(faq::IMAGE_TYPES), std::end(faq::IMAGE_TYPES),
                                    [&](const auto& t) { return type == t.second; })) {
    std::abort();
  }
  const std::string text = faq::decode_bytes(std::string_view(reinterpret_cast<const char*>(data), size));
  std::vector<faq::MdEntry> entries = faq::parse_md(text);
  nlohmann::json items = nlohmann::json::array();
  for (faq::MdEntry& e : entries) {
    // An import never keeps an entry without a question, and a question is one line.
    if (e.question.empty() || e.question.find_first_of("\r\n") != std::string::npos) std::abort();
    e.answer = faq::adopt_images(e.answer, dir);
    // Every image source is seen once more with a replacement, as an export's embedding does.
    (void)faq::map_images(e.answer, [](const std::string& src) { return src.size() % 2 ? "data:," + src : ""; });
    items.push_back({{"question", e.question}, {"category", e.category}, {"answer", e.answer}});
  }
  // What an export writes of these entries ends in exactly one line feed and reads back.
  const std::string md = faq::to_md(items, "FAQ");
  if (!md.ends_with('\n') || md.ends_with("\n\n")) std::abort();
  (void)faq::parse_md(md);
  return 0;
}
