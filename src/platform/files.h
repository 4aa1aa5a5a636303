// File operations whose guarantees differ between systems: atomic replacement and appending whole
// records. Safe from any thread; callers coordinate writers of the same file.
#pragma once

#include <cstdio>
#include <filesystem>
#include <string>
#include <string_view>

namespace quarvel::platform {

// Writes `bytes` to a new file beside `target` and then puts it in place of `target` in one step,
// so a reader sees either the old file or the new one, never half of it. A file that is replaced
// keeps its permissions; a new one is readable by the user only, or, when `shared` (a file meant
// to be passed on), gets the permissions the system gives new files. Throws FileError.
void write_file_atomically(const std::filesystem::path& target, std::string_view bytes, bool shared = false);

// Opens `path` as a C stream with fopen's `mode` (the file's name given to the system as it is, so
// that any name works). nullptr with errno set on failure.
std::FILE* open_c_file(const std::filesystem::path& path, const char* mode) noexcept;

// Creates `target` empty, readable and writable by the user only (mode 0600 on Linux, access for
// the user alone on Windows), when it does not exist; an existing file keeps its permissions. Failures are left to whoever opens the file next.
void create_private_file(const std::filesystem::path& target) noexcept;

// Writes `bytes` as the whole content of `target`, created readable and writable by the user only
// when missing. A link in place of `target` is not followed. Returns false on any failure.
bool write_private_file(const std::filesystem::path& target, std::string_view bytes) noexcept;

// True when the system would start the file at `target` (links followed) as a program because of
// its permissions (an execute bit). Systems that decide by the name alone answer false.
bool is_executable_file(const std::filesystem::path& target) noexcept;

// True when `target` is a folder itself (not a link or other redirection to one) that belongs to
// the current user, so that what is put into it stays the user's.
bool is_own_real_folder(const std::filesystem::path& target) noexcept;

// Creates the folder `target` and any missing parents; the folders it creates are the user's own
// (mode 0700 on Linux, access for the user alone on Windows). Throws FileError.
void create_private_folders(const std::filesystem::path& target);

// Appends `bytes` to `target` (created when missing, readable by the user only) in one write, so that records appended by
// several threads or processes do not interleave. Returns false on any failure.
bool append_to_file(const std::filesystem::path& target, std::string_view bytes) noexcept;

// Renames `from` to `to` only when nothing exists under `to` yet. 0 on success, else the system's
// error number under its errno name (EEXIST when `to` exists).
int rename_no_replace(const std::filesystem::path& from, const std::filesystem::path& to) noexcept;

// A new folder in the system's temporary folder, named `prefix`, "-" and six random characters,
// that only this user may enter. Empty, with errno set, when it cannot be made.
std::filesystem::path new_private_temp_folder(const std::string& prefix);

// A folder named `name` in the system's temporary folder that belongs to this user alone: created
// with access for its owner only when missing, and refused when it exists as anything else (a link,
// or a folder of another user), because what lies in it is trusted later. Throws FileError.
std::filesystem::path private_temp_folder(const std::string& name);

}  // namespace quarvel::platform
