// The diagnostic log quarvel.log in the program folder. Each call appends one entry with one write,
// so calls from several threads do not interleave. Never fails.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace quarvel::settings {

// program folder/quarvel.log
std::filesystem::path log_path();

// Appends "YYYY-MM-DD HH:MM:SS message" with CR LF line ends (also inside a multi-line message).
// Trailing blanks and line ends of the message are dropped. Failures are ignored.
void log(std::string_view msg) noexcept;

// The entry that log() writes for `msg` at local time `seconds`; exposed for tests.
std::string log_entry(std::string_view msg, double seconds);

}  // namespace quarvel::settings
