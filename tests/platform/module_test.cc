#include "platform/module.h"

#include <gtest/gtest.h>

#include "common/failure.h"
#include "platform/paths.h"
#include "platform/window_module.h"
#include "testutil/temp_home.h"

namespace quarvel::platform {
namespace {

using Module = testutil::TempHome;

TEST_F(Module, TheWindowModuleGivesItsTableThroughItsOneEntry) {
  if (is_windows()) GTEST_SKIP() << "the window is not a module of its own on Windows yet";
  void* address = module_entry(QUARVEL_TEST_MODULE, WINDOW_MODULE_ENTRY);
  ASSERT_NE(address, nullptr);
  const WindowModule* table = reinterpret_cast<WindowModuleEntry>(address)();
  ASSERT_NE(table, nullptr);
  EXPECT_EQ(table->abi, WINDOW_MODULE_ABI);
  EXPECT_NE(table->open, nullptr);
  // Loading again shares the loaded module.
  EXPECT_EQ(module_entry(QUARVEL_TEST_MODULE, WINDOW_MODULE_ENTRY), address);
}

TEST_F(Module, AMissingBrokenOrForeignModuleIsRefusedWithItsNameAndReason) {
  testutil::write_file(home() / "broken.so", "not a shared object\n");
  // Any module of the program serves for an entry it does not have.
  struct Case {
    std::filesystem::path file;
    std::string entry, says;
    bool has_reason;
  };
  const Case cases[] = {
      {home() / "absent.so", WINDOW_MODULE_ENTRY, "が見つかりません。インストールし直してください", false},
      {home() / "broken.so", WINDOW_MODULE_ENTRY, "を読み込めません。インストールし直してください", true},
      {QUARVEL_TEST_MODULE, "no_such_entry", "が壊れているか、版が違います。インストールし直してください", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file.string() + " " + c.entry);
    try {
      module_entry(c.file, c.entry);
      ADD_FAILURE() << "loaded";
    } catch (const Failure& f) {
      EXPECT_EQ(f.kind(), "ModuleError");
      EXPECT_EQ(std::string(f.what()), "プログラムの部品 " + c.file.string() + " " + c.says);
      EXPECT_EQ(!f.detail().empty(), c.has_reason) << f.detail();
    }
  }
}

// A table of its own type, so that no other test's loaded table stands in for it.
struct ForeignTable {
  int abi = 0;
};

TEST_F(Module, ATableOfAnotherVersionIsRefusedAndNotKept) {
  if (platform::is_windows()) GTEST_SKIP() << "the window module comes to Windows with the window";
  // The window module's table says version WINDOW_MODULE_ABI; a program that expects another is
  // told to reinstall, every time it asks.
  for (int attempt = 0; attempt < 2; ++attempt) {
    try {
      module_table<ForeignTable>(WINDOW_MODULE_NAME, WINDOW_MODULE_ENTRY, WINDOW_MODULE_ABI + 1);
      ADD_FAILURE() << "accepted";
    } catch (const Failure& f) {
      EXPECT_EQ(f.kind(), "ModuleError");
      EXPECT_EQ(std::string(f.what()), module_version_text(module_path(WINDOW_MODULE_NAME)));
      EXPECT_NE(f.detail().find("expected " + std::to_string(WINDOW_MODULE_ABI + 1)), std::string::npos) << f.detail();
    }
  }
  EXPECT_EQ(module_table<ForeignTable>(WINDOW_MODULE_NAME, WINDOW_MODULE_ENTRY, WINDOW_MODULE_ABI).abi, WINDOW_MODULE_ABI);
}

}  // namespace
}  // namespace quarvel::platform
