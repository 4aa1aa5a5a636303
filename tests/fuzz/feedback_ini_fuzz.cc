// Fuzz target: any bytes as feedback.ini. The file is read the way the feedback component reads
// it (decoding, the INI dialect with its interpolation, the settings' alternative names) and every
// setting goes through the words and addresses derived from it. Reading never throws: a broken
// file leaves the defaults and says so.
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "common/failure.h"
#include "feedback/config.h"
#include "fuzz_home.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace quarvel;
  static const std::filesystem::path path = fuzz::fuzz_home() / "feedback.ini";
  {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
  }
  const feedback::FeedbackSettings s = feedback::read_settings(path);
  if (s.state.empty()) std::abort();
  (void)feedback::mail_method_label(feedback::mail_method(s));
  (void)feedback::smtp_security(s);
  (void)feedback::teams_format_word(s);
  (void)feedback::host_of(s.teams_url);
  (void)feedback::as_bool(s.send_mail, true);
  (void)feedback::as_bool(s.send_teams, true);
  (void)feedback::save_dir(s, s.app_name);
  (void)feedback::app_folder_name(s.app_name);
  // The dialect itself, on the text as given: a refusal is an IniError and nothing else.
  try {
    const feedback::IniDocument doc(std::string_view(reinterpret_cast<const char*>(data), size));
    for (const char* section : feedback::SECTIONS) {
      if (!doc.has_section(section)) continue;
      for (const feedback::SettingName& name : feedback::SETTINGS()) {
        if (doc.has_option(section, name.key)) (void)doc.get(section, name.key);
      }
    }
  } catch (const Failure& f) {
    if (f.kind() != "IniError") std::abort();
  }
  return 0;
}
