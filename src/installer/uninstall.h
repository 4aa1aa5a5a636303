// Removing an installation (the payload's files and the shortcuts, never the user's data), and
// cleaning up the temporary folders that earlier runs of the setup program could not delete.
// One run at a time, on the caller's thread.
#pragma once

#include <filesystem>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "installer/engine.h"

namespace quarvel::installer {

// The name of the pending-delete list, kept in the folder that holds every run's temporary folder.
inline constexpr std::string_view PENDING_NAME = "_あとで消す.txt";

// What the program and this setup program made in an install folder for the user, and a removal
// keeps: settings, log, index, FAQ, the web view's storage, the default feedback copies, the
// settings copies an update left. `bytes` counts a folder with everything in it; links count as
// themselves and are never followed.
struct UserData {
  std::string name;   // relative to the install folder
  std::string label;  // what it is, for people
  std::int64_t bytes = 0;
};
std::vector<UserData> user_data(std::string_view dst);
std::int64_t total_bytes(const std::vector<UserData>& data);

// Removes the installation in `dst`, reporting through `say`. Throws Failure when there is no
// folder there or the search tool is running; later failures are reported or skipped. The user's
// data stays unless `remove_data` asks for it to go as well, which the user chooses apart.
void do_uninstall(std::string_view dst, const Say& say, bool remove_data = false);

// Names the temporary folder this run unpacked its data into. Before it is set, the program does
// not run from a temporary folder of its own and sweep_temp does nothing.
void set_run_folder(const std::filesystem::path& folder);

// Deletes the temporary folders of earlier runs that the pending-delete list names and that are
// older than `min_age_minutes`, then records this run's folder in the list. Returns how many
// folders were deleted. Never fails towards the caller.
int sweep_temp(int min_age_minutes = 1);

}  // namespace quarvel::installer
