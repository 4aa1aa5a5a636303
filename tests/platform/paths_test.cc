/*
 * Checks how paths are folded, where the program and its data are found, and how environment
 * variables are read and expanded in text. Several tests change the environment of the whole
 * process, so each sets or clears the variables it depends on before asking.
 */
#include "platform/paths.h"

#include <gtest/gtest.h>

#include "testutil/temp_home.h"

namespace quarvel::platform {
namespace {

TEST(NormalizePath, FoldsSeparatorsAndDots) {
  struct Case {
    std::string in, out;
  };
  // With a/../../b the first ".." cancels a and the second has nothing left to cancel, so it stays
  // in front of b.
  const Case cases[] = {
      {"/home/u/docs", "/home/u/docs"},
      {"/home//u///docs/", "/home/u/docs"},
      {"/home/u/./docs/../notes", "/home/u/notes"},
      {"/..", "/"},
      {"/", "/"},
      {"a/../../b", "../b"},
      {"", "."},
      {"C:\\Users\\x", "C:\\Users\\x"},  // a backslash is part of the name on Linux
      {"/data/Docs", "/data/Docs"},       // letter case is kept: paths compare exactly
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(normalize_path(c.in), c.out);
  }
}

using ProgramFolder = testutil::TempHome;

TEST_F(ProgramFolder, QuarvelHomeOverridesTheExecutableFolder) {
  EXPECT_EQ(program_folder(), home());
  EXPECT_EQ(data_folder(), home());
  // The data folder is looked up on each call: once _internal exists it wins over the program
  // folder.
  std::filesystem::create_directory(home() / "_internal");
  EXPECT_EQ(data_folder(), home() / "_internal");
}

TEST(ProgramFolderWithoutOverride, IsTheFolderOfTheRunningExecutable) {
  // An override left in the environment would win over the executable's own folder.
  platform::set_env_value("QUARVEL_HOME", std::nullopt);
  std::filesystem::path exe = std::filesystem::read_symlink("/proc/self/exe");
  EXPECT_EQ(program_folder(), exe.parent_path());
}

TEST(EnvValue, TellsUnsetFromEmpty) {
  platform::set_env_value("KELMORA_TEST_EMPTY", "");
  platform::set_env_value("KELMORA_TEST_UNSET", std::nullopt);
  // An empty variable still holds a value; only an unset one gives no value at all.
  EXPECT_EQ(env_value("KELMORA_TEST_EMPTY"), "");
  EXPECT_FALSE(env_value("KELMORA_TEST_UNSET"));
}

TEST(ExpandReferences, ReplacesSetVariablesAndKeepsTheRest) {
  platform::set_env_value("KELMORA_TEST_A", "/srv/a");
  platform::set_env_value("KELMORA_TEST_UNSET", std::nullopt);
  platform::set_env_value("HOME", "/home/someone");
  EXPECT_EQ(expand_references("%KELMORA_TEST_A%/x"), "/srv/a/x");
  // The braces end the name before the y, which would otherwise be read as part of it.
  EXPECT_EQ(expand_references("${KELMORA_TEST_A}y/$KELMORA_TEST_A"), "/srv/ay//srv/a");
  EXPECT_EQ(expand_references("~/.local/share/Kelmora"), "/home/someone/.local/share/Kelmora");
  EXPECT_EQ(expand_references("a~/b"), "a~/b");
  // Unset references and a lone percent sign come back exactly as written, so nothing silently
  // turns into an empty path part.
  EXPECT_EQ(expand_references("%KELMORA_TEST_UNSET%/$KELMORA_TEST_UNSET/50%"), "%KELMORA_TEST_UNSET%/$KELMORA_TEST_UNSET/50%");
}

}  // namespace
}  // namespace quarvel::platform
