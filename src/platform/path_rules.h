// The rules by which paths are written and compared, as plain text functions that need no system
// call, so that the rules of both systems are tested on either. paths.h offers the running
// system's rules; this header names each system's. Safe from any thread.
#pragma once

#include <string>
#include <string_view>

namespace quarvel::platform {

// normalize_path on Linux: "/" is the only separator and "\" an ordinary character.
std::string posix_normalize_path(std::string_view path);

// normalize_path on Windows: "/" and "\" are both separators and become "\"; the root is a drive
// ("C:\", or "C:" for a path relative to a drive), a share ("\\server\share") or a lone "\"; a
// "\\?\" or "\\.\" prefix stays as written and the rest is folded after it.
std::string windows_normalize_path(std::string_view path);

// path_key on Windows: both slashes alike and letter case folded, per Unicode simple case folding.
std::string windows_path_key(std::string_view path);

}  // namespace quarvel::platform
