// Opening a file with the program the desktop associates with its type, the way a mail program is
// asked to show a message file, and naming that program. OS-neutral contract; safe from any thread.
#pragma once

#include <string>

namespace quarvel::platform {

// What came of asking the desktop to open a file. `code` follows the convention of the system's
// shell call: greater than 32 when the file was handed to its program, 32 or less when not, and 0
// when no answer arrived. `failure` is "Kind: description" when the call itself failed.
struct OpenOutcome {
  long code = 0;
  std::string failure;
  std::string program;  // the name of the program that took the file, when known
};

// Asks the desktop to open `path` (path text) with its default program, on a fresh thread that
// does not keep the process alive, and waits at most `seconds` for its answer.
OpenOutcome open_with_default_program(const std::string& path, int seconds);

// Starts the desktop's general opener (the file manager's way) with `path` as its one argument.
// Returns "" on success, else a Japanese description.
std::string open_with_file_manager(const std::string& path);

// The name of the program associated with files of `mime_type` (for example "message/rfc822"),
// or "" when there is none.
std::string associated_program(const std::string& mime_type);

}  // namespace quarvel::platform
