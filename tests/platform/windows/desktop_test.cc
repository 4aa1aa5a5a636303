// Special folders and shortcuts on Windows: the shell's folders, and .lnk files read back through
// the shell's own link object.
#include "platform/desktop.h"

// clang-format off
#include <windows.h>
#include <objbase.h>
#include <shobjidl.h>
#include <propkey.h>
#include <propvarutil.h>
// clang-format on

#include <gtest/gtest.h>

#include <string>

#include "platform/paths.h"
#include "platform/windows/com.h"
#include "platform/windows/wide.h"
#include "testutil/temp_home.h"

namespace quarvel::platform {
namespace {

using Desktop = testutil::TempHome;

// What a shell link file says, as the shell reads it.
struct LinkFields {
  std::string target, arguments, workdir, icon, description, app_id;
  int icon_index = -1;
};

LinkFields read_link(const std::filesystem::path& file) {
  const ComApartment apartment;
  LinkFields fields;
  ComRef<IShellLinkW> link;
  EXPECT_TRUE(SUCCEEDED(CoCreateInstance(CLSID_ShellLink, nullptr, CLSCTX_INPROC_SERVER, IID_IShellLinkW,
                                         reinterpret_cast<void**>(link.out()))));
  if (!link) return fields;
  ComRef<IPersistFile> persist;
  EXPECT_TRUE(SUCCEEDED(link->QueryInterface(IID_IPersistFile, reinterpret_cast<void**>(persist.out()))));
  EXPECT_TRUE(SUCCEEDED(persist->Load(file.wstring().c_str(), STGM_READ))) << file.string();
  wchar_t text[MAX_PATH * 2] = {};
  const int size = static_cast<int>(std::size(text));
  if (SUCCEEDED(link->GetPath(text, size, nullptr, SLGP_RAWPATH))) fields.target = narrow(text);
  if (SUCCEEDED(link->GetArguments(text, size))) fields.arguments = narrow(text);
  if (SUCCEEDED(link->GetWorkingDirectory(text, size))) fields.workdir = narrow(text);
  if (SUCCEEDED(link->GetIconLocation(text, size, &fields.icon_index))) fields.icon = narrow(text);
  if (SUCCEEDED(link->GetDescription(text, size))) fields.description = narrow(text);
  ComRef<IPropertyStore> store;
  if (SUCCEEDED(link->QueryInterface(IID_IPropertyStore, reinterpret_cast<void**>(store.out())))) {
    PROPVARIANT value;
    PropVariantInit(&value);
    if (SUCCEEDED(store->GetValue(PKEY_AppUserModel_ID, &value)) && value.vt == VT_LPWSTR) {
      fields.app_id = narrow(value.pwszVal);
    }
    PropVariantClear(&value);
  }
  return fields;
}

std::string folder_key(const std::string& path) { return path_key(normalize_path(path)); }

TEST_F(Desktop, SpecialFoldersAreTheShellsFoldersOfTheUser) {
  // Where Windows keeps them for a user who never moved them, as its environment names the places.
  const std::string profile = env_value("USERPROFILE").value_or("");
  const std::string roaming = env_value("APPDATA").value_or("");
  ASSERT_FALSE(profile.empty());
  ASSERT_FALSE(roaming.empty());
  EXPECT_EQ(folder_key(special_folder("Desktop")), folder_key(profile + "\\Desktop"));
  EXPECT_EQ(folder_key(special_folder("Programs")), folder_key(roaming + "\\Microsoft\\Windows\\Start Menu\\Programs"));
  EXPECT_EQ(folder_key(special_folder("Startup")),
            folder_key(roaming + "\\Microsoft\\Windows\\Start Menu\\Programs\\Startup"));
  EXPECT_EQ(special_folder("Favorites"), "");
  EXPECT_EQ(special_folder("desktop"), "");
}

TEST_F(Desktop, ShortcutIsAShellLinkThatTheShellReadsBack) {
  EXPECT_EQ(shortcut_file_name("Kelmora"), "Kelmora.lnk");
  // Wine's link reader gives the target back through the ANSI code page, so the target's own
  // folder is plain; the working folder and the icon are read back as they were written.
  const std::filesystem::path target = write("bin\\quarvel.exe", "MZ");
  const std::filesystem::path program_dir = home() / os_path("プログラム 置き場");
  const std::filesystem::path icon = write("プログラム 置き場\\_internal\\quarvel.ico", "icon");
  const std::filesystem::path file = home() / os_path("デスクトップ") / os_path(shortcut_file_name("Kelmora"));

  ASSERT_TRUE(make_shortcut(file, target, program_dir, icon, "Kelmora", "Kelmora", "vornhald.Q17.Dunmarrow"));
  // The file format's own header: its size (0x4C) and the shell link class id.
  const std::string bytes = testutil::read_file(file);
  ASSERT_GE(bytes.size(), 20u);
  EXPECT_EQ(bytes.substr(0, 20), std::string("\x4C\0\0\0\x01\x14\x02\0\0\0\0\0\xC0\0\0\0\0\0\0\x46", 20));
  LinkFields read = read_link(file);
  EXPECT_EQ(path_key(read.target), path_key(target.string()));
  EXPECT_EQ(read.arguments, "");
  EXPECT_EQ(path_key(read.workdir), path_key(program_dir.string()));
  EXPECT_EQ(path_key(read.icon), path_key(icon.string()));
  EXPECT_EQ(read.icon_index, 0);
  EXPECT_EQ(read.description, "Kelmora");
  // Wine keeps no property store in its links, so the application id is not read back here;
  // Windows gives it back as written.
  if (!read.app_id.empty()) {
    EXPECT_EQ(read.app_id, "vornhald.Q17.Dunmarrow");
  }

  // Replaced in place; with no icon the program's own picture; no id asked for, none stored.
  ASSERT_TRUE(make_shortcut(file, target, home(), "", "Kelmora", "検索の道具"));
  read = read_link(file);
  EXPECT_EQ(path_key(read.workdir), path_key(home().string()));
  EXPECT_EQ(path_key(read.icon), path_key(target.string()));
  EXPECT_EQ(read.description, "検索の道具");

  // A place that cannot be written is reported.
  write("blocked", "a file where a folder should be");
  EXPECT_FALSE(make_shortcut(home() / "blocked" / "Kelmora.lnk", target, home(), "", "Kelmora", "x"));
}

}  // namespace
}  // namespace quarvel::platform
