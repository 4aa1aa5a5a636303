// Desktop places on Windows: the special folders as the shell knows them (so a desktop the user or
// OneDrive moved is followed), and shortcuts as real shell links written through the shell's own
// link object.
#include "platform/desktop.h"

// clang-format off
#include "platform/windows/wide.h"
#include <objbase.h>
#include <knownfolders.h>
#include <shlobj.h>
#include <shobjidl.h>
#include <propkey.h>
#include <propvarutil.h>
// clang-format on

#include <system_error>

#include "platform/paths.h"
#include "platform/windows/com.h"

namespace quarvel::platform {
namespace {

std::string known_folder(const KNOWNFOLDERID& id) {
  wchar_t* known = nullptr;
  std::string folder;
  if (SUCCEEDED(SHGetKnownFolderPath(id, KF_FLAG_DEFAULT, nullptr, &known)) && known) folder = narrow(known);
  if (known) CoTaskMemFree(known);
  return folder;
}

// The shell's own places when it cannot be asked: where Windows keeps these folders by default.
std::string fallback_folder(const char* variable, const char* below) {
  const std::optional<std::string> base = env_value(variable);
  if (!base || base->empty()) return {};
  return normalize_path(*base + "\\" + below);
}

}  // namespace

std::string special_folder(const std::string& name) {
  const KNOWNFOLDERID* id = nullptr;
  const char* variable = nullptr;
  const char* below = nullptr;
  if (name == "Desktop") {
    id = &FOLDERID_Desktop;
    variable = "USERPROFILE";
    below = "Desktop";
  } else if (name == "Programs") {
    id = &FOLDERID_Programs;
    variable = "APPDATA";
    below = "Microsoft\\Windows\\Start Menu\\Programs";
  } else if (name == "Startup") {
    id = &FOLDERID_Startup;
    variable = "APPDATA";
    below = "Microsoft\\Windows\\Start Menu\\Programs\\Startup";
  } else {
    return {};
  }
  std::string folder = known_folder(*id);
  return folder.empty() ? fallback_folder(variable, below) : folder;
}

std::string shortcut_file_name(const std::string& name) { return name + ".lnk"; }

bool make_shortcut(const std::filesystem::path& file, const std::filesystem::path& target,
                   const std::filesystem::path& workdir, const std::filesystem::path& icon, const std::string& name,
                   const std::string& description, const std::string& app_id) {
  (void)name;  // a shell link takes its shown name from its file name
  std::error_code ec;
  std::filesystem::create_directories(file.parent_path(), ec);
  const ComApartment apartment;
  ComRef<IShellLinkW> link;
  if (FAILED(CoCreateInstance(CLSID_ShellLink, nullptr, CLSCTX_INPROC_SERVER, IID_IShellLinkW,
                              reinterpret_cast<void**>(link.out())))) {
    return false;
  }
  const std::filesystem::path& picture = icon.empty() ? target : icon;
  if (FAILED(link->SetPath(target.wstring().c_str())) || FAILED(link->SetArguments(L"")) ||
      FAILED(link->SetWorkingDirectory(workdir.wstring().c_str())) ||
      FAILED(link->SetIconLocation(picture.wstring().c_str(), 0)) ||
      FAILED(link->SetDescription(widen(description).c_str()))) {
    return false;
  }
  if (!app_id.empty()) {
    // The taskbar groups the program's windows under the shortcut only when both carry the
    // program's application user model id.
    ComRef<IPropertyStore> store;
    if (FAILED(link->QueryInterface(IID_IPropertyStore, reinterpret_cast<void**>(store.out())))) return false;
    PROPVARIANT value;
    if (FAILED(InitPropVariantFromString(widen(app_id).c_str(), &value))) return false;
    const bool stored = SUCCEEDED(store->SetValue(PKEY_AppUserModel_ID, value)) && SUCCEEDED(store->Commit());
    PropVariantClear(&value);
    if (!stored) return false;
  }
  ComRef<IPersistFile> persist;
  if (FAILED(link->QueryInterface(IID_IPersistFile, reinterpret_cast<void**>(persist.out())))) return false;
  return SUCCEEDED(persist->Save(file.wstring().c_str(), TRUE));
}

std::string default_install_dir(const std::string& app_name) { return "%PUBLIC%\\tools\\" + app_name; }

}  // namespace quarvel::platform
