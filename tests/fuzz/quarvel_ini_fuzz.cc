// Fuzz target: any bytes as quarvel.ini. Text that is not UTF-8 is refused before parsing, as the
// program refuses it; the rest goes through the INI dialect and the settings reader, whose bounds
// every value must then meet.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "common/unicode.h"
#include "fuzz_home.h"
#include "settings/ini_file.h"
#include "settings/settings.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace quarvel;
  (void)fuzz::fuzz_home();  // skipped lines are logged to the private folder
  std::string_view text(reinterpret_cast<const char*>(data), size);
  if (text.starts_with("\xEF\xBB\xBF")) text.remove_prefix(3);
  if (!is_valid_utf8(text)) return 0;
  std::vector<std::string> errors;
  const settings::IniFile ini = settings::parse_ini(text, errors);
  for (const settings::IniSection& section : ini.sections) (void)ini.items(section.name);
  const settings::Settings s = settings::parse_settings(text);
  // Numbers the program sizes things by are never negative after reading.
  if (s.max_mb < 0 || s.max_chars < 0 || s.page_size < 0 || s.max_results < 0 || s.snippet_len < 0) std::abort();
  return 0;
}
