// The system's own file dialogs, shown by the program itself where its page is in a browser
// rather than in a window of the program's (has_web_view() false, browser.h): a folder to pick,
// files to open, a file to save. Each comes in front of the page's window, found by the title it
// begins with. Safe from any thread; the call waits until the user has answered.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace quarvel::platform {

// Filters in order: a name ("Image (*.png;*.jpg)") and its patterns ("*.png", "*.jpg").
using DialogFilters = std::vector<std::pair<std::string, std::vector<std::string>>>;

// The chosen folder; nothing when cancelled. Opened in `start` when given. Throws Failure
// (WindowError) when no dialog can be shown.
std::optional<std::string> system_pick_folder(const std::string& title, const std::string& start,
                                              const std::string& owner_title);

// The chosen files (one at most unless `multiple`); empty when cancelled. Throws like above.
std::vector<std::string> system_pick_files(const std::string& title, const DialogFilters& filters, bool multiple,
                                           const std::string& owner_title);

// The chosen path to save to, starting in `folder` with `name` proposed and asking before an
// existing file is replaced; nothing when cancelled. Throws like above.
std::optional<std::string> system_save_file(const std::string& title, const std::filesystem::path& folder,
                                            const std::string& name, const std::string& owner_title);

}  // namespace quarvel::platform
