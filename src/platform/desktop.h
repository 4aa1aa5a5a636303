// The user's desktop places that a setup program writes to: the special folders for shortcuts, the
// shortcut files themselves, and the default place for a per-user installation. Safe from any
// thread.
#pragma once

#include <filesystem>
#include <string>

namespace quarvel::platform {

// The current user's folder for "Desktop", "Programs" (the applications menu) or "Startup" (what
// starts with the session); "" for any other name.
std::string special_folder(const std::string& name);

// The file name of a shortcut called `name` ("Kelmora.desktop" on Linux, "Kelmora.lnk" on Windows).
std::string shortcut_file_name(const std::string& name);

// Creates or replaces the shortcut file `file` that starts `target` in `workdir`, shown as `name`
// with `description` and the picture `icon` (the target itself when empty). `app_id`, when given,
// is the application user model id the program sets on itself (set_app_id), so that Windows groups
// its windows under the shortcut; Linux launchers match the window by WINDOW_CLASS instead. True
// on success.
bool make_shortcut(const std::filesystem::path& file, const std::filesystem::path& target,
                   const std::filesystem::path& workdir, const std::filesystem::path& icon, const std::string& name,
                   const std::string& description, const std::string& app_id = "");

// The default folder for a program installed by the user without administrator rights, as text
// with environment references (expanded where it is used).
std::string default_install_dir(const std::string& app_name);

}  // namespace quarvel::platform
