// Desktop places on Linux follow the XDG conventions; shortcuts are desktop entry files.
#include "platform/desktop.h"

#include <sys/stat.h>

#include <fstream>
#include <sstream>

#include "platform/files.h"
#include "platform/paths.h"
#include "platform/window.h"

namespace quarvel::platform {
namespace {

std::filesystem::path xdg_folder(const char* variable, const char* fallback) {
  if (auto v = env_value(variable); v && !v->empty() && std::filesystem::path(*v).is_absolute()) return *v;
  return home_folder() / fallback;
}

// The desktop folder as the user's user-dirs.dirs names it (XDG_DESKTOP_DIR="$HOME/Desktop").
std::filesystem::path desktop_folder() {
  std::ifstream in(xdg_folder("XDG_CONFIG_HOME", ".config") / "user-dirs.dirs");
  std::string line;
  while (std::getline(in, line)) {
    const std::string prefix = "XDG_DESKTOP_DIR=\"";
    if (!line.starts_with(prefix) || line.size() < prefix.size() + 1 || line.back() != '"') continue;
    std::string value = line.substr(prefix.size(), line.size() - prefix.size() - 1);
    if (value.starts_with("$HOME")) value = home_folder().string() + value.substr(5);
    if (std::filesystem::path(value).is_absolute()) return value;
  }
  return home_folder() / "Desktop";
}

// A string value of a desktop entry: backslash and line breaks escaped.
std::string entry_string(const std::string& s) {
  std::string out;
  for (char c : s) {
    if (c == '\\') {
      out += "\\\\";
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else {
      out += c;
    }
  }
  return out;
}

// One argument of an Exec line: quoted, with the characters that are special inside quotes
// escaped, and "%" doubled so that no field code is seen in it.
std::string exec_argument(const std::string& arg) {
  std::string quoted = "\"";
  for (char c : arg) {
    if (c == '"' || c == '`' || c == '$' || c == '\\') quoted += '\\';
    if (c == '%') quoted += '%';
    quoted += c;
  }
  return quoted + "\"";
}

}  // namespace

std::string special_folder(const std::string& name) {
  if (name == "Desktop") return desktop_folder().string();
  if (name == "Programs") return (xdg_folder("XDG_DATA_HOME", ".local/share") / "applications").string();
  if (name == "Startup") return (xdg_folder("XDG_CONFIG_HOME", ".config") / "autostart").string();
  return {};
}

std::string shortcut_file_name(const std::string& name) { return name + ".desktop"; }

bool make_shortcut(const std::filesystem::path& file, const std::filesystem::path& target,
                   const std::filesystem::path& workdir, const std::filesystem::path& icon, const std::string& name,
                   const std::string& description, const std::string&) {
  std::ostringstream entry;
  entry << "[Desktop Entry]\n"
        << "Type=Application\n"
        << "Version=1.0\n"
        << "Name=" << entry_string(name) << "\n"
        << "Comment=" << entry_string(description) << "\n"
        << "Exec=" << entry_string(exec_argument(target.string())) << "\n"
        << "Path=" << entry_string(workdir.string()) << "\n"
        << "Icon=" << entry_string((icon.empty() ? target : icon).string()) << "\n"
        << "Terminal=false\n"
        // Docks tell the window belongs to this launcher by its class.
        << "StartupWMClass=" << WINDOW_CLASS << "\n"
        << "Categories=Utility;\n";
  try {
    std::error_code ec;
    std::filesystem::create_directories(file.parent_path(), ec);
    write_file_atomically(file, entry.str());
    // Desktops start a launcher on the desktop only when it is marked executable.
    return ::chmod(file.c_str(), 0755) == 0;
  } catch (const std::exception&) {
    return false;
  }
}

std::string default_install_dir(const std::string& app_name) { return "~/.local/share/" + app_name; }

}  // namespace quarvel::platform
