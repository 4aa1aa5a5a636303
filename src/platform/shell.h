// Handing files to other programs: opening a path with the desktop's default program and starting
// a program with arguments. Safe from any thread. A started program is watched for a moment only:
// one that ends at once with an error counts as a failure; nothing waits for it beyond that.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace quarvel::platform {

// Opens a file or folder (path text) with its default program. Returns "" on success, else a
// Japanese message naming the file's type (no program for it, or the program failed at once).
// Returns after at most about 10 seconds even when the desktop hangs.
std::string shell_open(const std::string& path);

// Opens an address (http, https, file, ...) with the desktop's default handler for its scheme,
// the same way and with the same waiting limit as shell_open. "" on success, else a Japanese message.
std::string open_uri(const std::string& uri);

// Starts `program` with `args` (an argument vector, never a shell command line). Returns "" on
// success, else a Japanese message (also when it ends with an error within about 1.5 seconds).
std::string start_program(const std::string& program, const std::vector<std::string>& args);

// The same, with the program's working folder set to `workdir` (path text).
std::string start_program_in(const std::string& program, const std::vector<std::string>& args,
                             const std::string& workdir);

// The plain-text editor every machine of the system carries, for opening the settings file when the
// user named no editor of their own: Notepad on Windows. Nothing on Linux, where the desktop's
// default program for text files serves (shell_open).
std::optional<std::string> system_text_editor();

// Shows a file (selected in its folder) or a folder in the desktop's file manager, without
// waiting for it. Returns "" on success, else a Japanese message.
std::string show_in_file_manager(const std::string& path, bool is_folder);

// Puts `text` on the clipboard without a window of the program's: on Linux through the desktop's
// command-line clipboard tool (wl-copy on Wayland, xclip on X11), waiting for it to take the text;
// on Windows on the system clipboard as Unicode text. Returns "" on success, a Japanese message on
// failure, and nothing when no such tool is installed.
std::optional<std::string> copy_with_clipboard_tool(const std::string& text);

}  // namespace quarvel::platform
