// The install engine of the setup program: copies the payload (the built search tool) into the
// install folder, keeps the user's settings and data, adds new settings keys, sets aside files
// that cannot be replaced, tidies stale pages and makes the shortcuts. One run at a time, on the
// caller's thread; every step is reported through the caller's `say`.
#pragma once

#include <array>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quarvel::installer {

inline constexpr std::string_view APP_NAME = "Kelmora";
inline constexpr std::string_view EXE_NAME = "quarvel";
// The application id the search tool sets on itself at start (it shares no code with the setup
// program, so the two must be kept equal by hand): the shortcuts carry it so that the desktop
// groups the program's windows under them.
inline constexpr std::string_view APP_USER_MODEL_ID = "vornhald.Q17.Dunmarrow";
inline constexpr std::string_view INSTALLER_VERSION = "1.0.0";

// The user's data: never overwritten or removed by the setup program.
inline constexpr std::array<std::string_view, 7> PROTECTED = {
    "quarvel.ini", "quarvel.log", "quarvel.db", "quarvel.db-wal", "quarvel.db-shm", "feedback.ini", "faq.db"};

// The kept settings file that receives new keys, and from which sections.
inline constexpr std::string_view MERGE_INI_NAME = "quarvel.ini";
inline const std::vector<std::string> MERGE_INI_SECTIONS = {"window", "index", "search"};

// The search tool's program file name on this system ("quarvel", or "quarvel.exe" on Windows).
std::string exe_file_name();

// One line of progress for the user.
using Say = std::function<void(const std::string&)>;
// The installer's settings: the keys of its [settings] section (lower case) with their values.
using Options = std::map<std::string, std::string>;

// The keys and defaults of the installer's settings file.
const Options& defaults();

struct LoadedIni {
  Options settings;
  std::filesystem::path path;
};
// The [settings] section of the installer's settings file (the executable's name with ".ini", in
// its folder) over the defaults. A missing or unreadable file leaves the defaults.
LoadedIni load_ini();
// The same for a given settings file.
LoadedIni load_ini(const std::filesystem::path& file);

// "1", "true", "yes", "on" or "はい" (trimmed, any letter case) is true; anything else false.
bool as_bool(std::string_view value);

// The folder the setup program's data (payload, page, version file) was unpacked into. Defaults to
// the program's data folder; the program sets it once at start, tests point it elsewhere.
void set_setup_data_folder(const std::filesystem::path& folder);
std::filesystem::path setup_data_folder();

// The search tool's version as the build wrote it, "" when unknown.
std::string app_version();

// The payload folder, or nothing when there is none.
std::optional<std::filesystem::path> payload_dir();

// Trims, strips double quotes from both ends and expands environment references.
std::string clean_target(std::string_view target);

// Whether `path` is held by a running process: a file that cannot be renamed to its name + ".chk"
// and back, or a program file that a process runs. A missing file is not in use.
bool in_use(const std::filesystem::path& path);

// Renames `target` to its name + ".old_" + local time; the new path, or "" when that fails.
std::string set_aside(const std::filesystem::path& target);

// Deletes the set-aside files below `dst` that earlier runs left, and says how many.
void sweep_old(const std::filesystem::path& dst, const Say& say);

// Installs into `dst` with `opts` (keys as in defaults(), values as text). Returns the path of the
// installed executable. Throws Failure with the message for the user when the install stops.
std::string do_install(std::string_view dst, const Options& opts, const Say& say);

// The keys ("section.key") that the settings merge added during the last install run.
const std::vector<std::string>& merged();

// What the setup window says when an install into `exe`'s folder is done: where else the program
// can be started (only the shortcuts that were asked for), and the keys (`merged`) the settings
// merge added.
std::string install_done_message(bool desktop, bool menu, const std::string& exe, const std::vector<std::string>& merged);

// The shortcut file for the search tool in the special folder `folder` ("Desktop", "Programs",
// "Startup"); nothing when the system has no such folder.
std::optional<std::filesystem::path> shortcut_path(const std::string& folder);

}  // namespace quarvel::installer
