#include "settings/log.h"

#include "common/unicode.h"
#include "platform/clock.h"
#include "platform/files.h"
#include "platform/paths.h"
#include "settings/ini_file.h"

namespace quarvel::settings {

std::filesystem::path log_path() { return platform::program_folder() / "quarvel.log"; }

std::string log_entry(std::string_view msg, double seconds) {
  std::string_view t = trim(msg);
  // Only trailing blanks go; leading ones are part of the message.
  msg = msg.substr(0, t.empty() ? 0 : t.data() + t.size() - msg.data());
  std::string entry = platform::local_time_text(seconds, "%Y-%m-%d %H:%M:%S");
  entry += ' ';
  bool first = true;
  for (std::string_view line : split_lines(msg)) {
    if (!first) entry += "\r\n";
    entry += line;
    first = false;
  }
  entry += "\r\n";
  return entry;
}

void log(std::string_view msg) noexcept {
  try {
    platform::append_to_file(log_path(), log_entry(msg, platform::now_seconds()));
  } catch (...) {
    // The log must never take an operation down with it.
  }
}

}  // namespace quarvel::settings
