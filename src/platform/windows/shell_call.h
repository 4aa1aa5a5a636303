// The shell's own opening call (ShellExecuteW) as the Windows files use it: on a short-lived
// thread of its own, in a single-threaded apartment, waited for a limited time. Windows only.
#pragma once

#include <optional>
#include <string>

namespace quarvel::platform {

// What came of one shell call: the call's return value (greater than 32 when it went to a
// program), or nothing when the wait ran out with the call still busy.
struct ShellCall {
  std::optional<long> code;
};

// Asks the shell to carry out `verb` on `target` (a path or an address) with `workdir` as the
// working folder ("" for none), without an owner window, shown normally; waits at most `seconds`.
// A call still busy then is left to finish on its own thread, which never keeps the program alive.
ShellCall shell_call(const std::string& verb, const std::string& target, const std::string& workdir, int seconds);

// The kind of the file at `path` in words for messages: 「.pdf」のファイル（PDF ファイル）, フォルダ, ...
std::string file_kind(const std::string& path);

// The user's message for a shell call that answered `code` (32 or less) for the path `path`.
std::string shell_failure(const std::string& path, long code);

}  // namespace quarvel::platform
