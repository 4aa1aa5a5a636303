// Shortcuts and the special folders they go in come with the desktop side of the Windows build;
// until then no folder is known and no shortcut is made, and the setup program reports that.
#include "platform/desktop.h"

namespace quarvel::platform {

std::string special_folder(const std::string&) { return {}; }

std::string shortcut_file_name(const std::string& name) { return name + ".lnk"; }

bool make_shortcut(const std::filesystem::path&, const std::filesystem::path&, const std::filesystem::path&,
                   const std::filesystem::path&, const std::string&, const std::string&) {
  return false;
}

std::string default_install_dir(const std::string& app_name) { return "%PUBLIC%\\tools\\" + app_name; }

}  // namespace quarvel::platform
