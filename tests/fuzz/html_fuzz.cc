// Fuzz target: any text goes through the HTML stripping (scripts and styles, then tags). It must
// end in time linear in the input and never grow it: every element or tag it removes becomes one
// blank.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "extract/plain_text.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view html(reinterpret_cast<const char*>(data), size);
  const std::string scripts = quarvel::extract::strip_scripts(html);
  const std::string text = quarvel::extract::strip_tags(scripts);
  if (scripts.size() > html.size() || text.size() > scripts.size()) {
    std::fprintf(stderr, "stripping grew the text: %zu -> %zu -> %zu\n", html.size(), scripts.size(), text.size());
    std::abort();
  }
  return 0;
}
