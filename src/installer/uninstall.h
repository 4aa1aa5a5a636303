// Removing an installation (the payload's files and the shortcuts, never the user's data), and
// cleaning up the temporary folders that earlier runs of the setup program could not delete.
// One run at a time, on the caller's thread.
#pragma once

#include <filesystem>
#include <string_view>

#include "installer/engine.h"

namespace quarvel::installer {

// The name of the pending-delete list, kept in the folder that holds every run's temporary folder.
inline constexpr std::string_view PENDING_NAME = "_あとで消す.txt";

// Removes the installation in `dst`, reporting through `say`. Throws Failure when there is no
// folder there or the search tool is running; later failures are reported or skipped.
void do_uninstall(std::string_view dst, const Say& say);

// Names the temporary folder this run unpacked its data into. Before it is set, the program does
// not run from a temporary folder of its own and sweep_temp does nothing.
void set_run_folder(const std::filesystem::path& folder);

// Deletes the temporary folders of earlier runs that the pending-delete list names and that are
// older than `min_age_minutes`, then records this run's folder in the list. Returns how many
// folders were deleted. Never fails towards the caller.
int sweep_temp(int min_age_minutes = 1);

}  // namespace quarvel::installer
