// The command line of a Windows program, built from an argument vector. A Windows program gets
// one string and splits it itself (the C runtime's rules, which CommandLineToArgvW shares), so
// each argument is quoted such that the split gives it back exactly. No shell is involved: "%",
// "^" and "&" are ordinary characters here. Pure functions, safe from any thread.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace quarvel {

// `arg` as one argument of a command line: as it is when it holds no blank, tab or double quote
// and is not empty; otherwise with each double quote escaped by a backslash, the backslashes that
// precede a double quote doubled, and blanks protected by surrounding double quotes.
std::string quote_windows_argument(std::string_view arg);

// The arguments quoted and joined by one blank.
std::string windows_command_line(const std::vector<std::string>& argv);

}  // namespace quarvel
