// Fuzz target: any text goes through the HTML reading (scripts, styles and tags stripped, then
// Gumbo's decoding of the references) and through the XML stripping and reference decoding. Each
// must end in time linear in the input and never grow the text beyond what decoding can add: a
// malformed byte or a NUL becomes U+FFFD (three bytes).
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "extract/plain_text.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const std::string html = quarvel::extract::html_text(input);
  const std::string tags = quarvel::extract::strip_tags(input);
  const std::string xml = quarvel::extract::shrink_blank_lines(quarvel::extract::decode_xml_refs(tags));
  if (html.size() > 3 * input.size() || tags.size() > input.size() || xml.size() > tags.size()) {
    std::fprintf(stderr, "reading grew the text: %zu -> html %zu, xml %zu -> %zu\n", input.size(), html.size(),
                 tags.size(), xml.size());
    std::abort();
  }
  return 0;
}
