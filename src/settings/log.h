// The diagnostic log quarvel.log in the program folder. Each call appends one entry with one write,
// so calls from several threads do not interleave. Never fails.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

namespace quarvel::settings {

// program folder/quarvel.log
std::filesystem::path log_path();

// The one older log that rotation keeps: program folder/quarvel.old.log.
std::filesystem::path old_log_path();

// Past this size the log becomes the older log (replacing the previous one) and a new log begins,
// so the two together never hold much more than twice this.
inline constexpr std::uintmax_t LOG_ROTATE_BYTES = 4 * 1024 * 1024;

// No single entry is longer than this many characters; a longer message keeps its head.
inline constexpr std::size_t LOG_ENTRY_CHARS = 16000;

// A text that came from outside (a query, a settings line, a page's message), cut to `max`
// characters with its full length added, so that one huge input cannot fill the log.
std::string cut_for_log(std::string_view text, std::size_t max = 200);

// Appends "YYYY-MM-DD HH:MM:SS message" with CR LF line ends (also inside a multi-line message).
// Trailing blanks and line ends of the message are dropped; the message is cut to LOG_ENTRY_CHARS.
// Rotates the log first when it has reached LOG_ROTATE_BYTES. Failures are ignored.
void log(std::string_view msg) noexcept;

// The entry that log() writes for `msg` at local time `seconds`; exposed for tests.
std::string log_entry(std::string_view msg, double seconds);

}  // namespace quarvel::settings
