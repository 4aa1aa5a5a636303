#include "settings/log.h"

#include <mutex>

#include "common/unicode.h"
#include "platform/clock.h"
#include "platform/files.h"
#include "platform/paths.h"
#include "settings/ini_file.h"

namespace quarvel::settings {

namespace {

// Moves a full log aside. The lock keeps two threads of this process from both moving it, which
// would put a nearly empty log in place of the older one.
void rotate_if_full(const std::filesystem::path& path) {
  std::error_code ec;
  if (std::filesystem::file_size(path, ec) < LOG_ROTATE_BYTES || ec) return;
  static std::mutex mu;
  std::lock_guard lock(mu);
  if (std::filesystem::file_size(path, ec) < LOG_ROTATE_BYTES || ec) return;
  std::filesystem::rename(path, old_log_path(), ec);
}

}  // namespace

std::filesystem::path log_path() { return platform::program_folder() / "quarvel.log"; }

std::filesystem::path old_log_path() { return platform::program_folder() / "quarvel.old.log"; }

std::string cut_for_log(std::string_view text, std::size_t max) {
  const std::size_t chars = count_chars(text);
  if (chars <= max) return std::string(text);
  return std::string(head_chars(text, max)) + "…（全 " + std::to_string(chars) + " 文字）";
}

std::string log_entry(std::string_view msg, double seconds) {
  std::string_view t = trim(msg);
  // Only trailing blanks go; leading ones are part of the message.
  msg = msg.substr(0, t.empty() ? 0 : t.data() + t.size() - msg.data());
  msg = head_chars(msg, LOG_ENTRY_CHARS);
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
    const std::filesystem::path path = log_path();
    rotate_if_full(path);
    platform::append_to_file(path, log_entry(msg, platform::now_seconds()));
  } catch (...) {
    // The log must never take an operation down with it.
  }
}

}  // namespace quarvel::settings
