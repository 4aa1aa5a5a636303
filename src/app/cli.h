// The command-line transport of the bridge: friendly commands for daily use and scripts, and
// `call OP [JSON]` for any operation. Runs on the main thread of a `quarvel` process.
#pragma once

#include <iosfwd>
#include <string>
#include <string_view>
#include <vector>

#include "app/bridge.h"

namespace quarvel::app {

// Runs one command (`args` without the program name). Human-readable text goes to `out`, errors to
// `err`. Returns the process exit code: 0 success, 1 the operation said no, 2 a usage error or a
// failure. With `color`, the hit terms of a search are marked for a terminal.
int run_cli(const Bridge& bridge, const std::vector<std::string>& args, std::ostream& out, std::ostream& err,
            bool color = false);

// The usage text.
std::string usage();

// The line after the reason of a usage mistake.
inline constexpr std::string_view HELP_POINTER = "使い方は quarvel --help で出ます";

}  // namespace quarvel::app
