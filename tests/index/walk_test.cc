/*
 * Checks which files a folder walk reports, in what order, and how it stops or fails. The first
 * test covers the name patterns alone; the others build a small tree under a temporary home and
 * collect what walk passes to its callback. The stop flag belongs to the caller, and walk reads it
 * while it runs.
 */
#include "index/walk.h"

#include <gtest/gtest.h>

#include "platform/paths.h"
#include "testutil/temp_home.h"

namespace quarvel::index {
namespace {

TEST(MatchPattern, WholeNameWithWildcardsAndSets) {
  struct Case {
    std::string name, pattern;
    bool match;
  };
  // A "]" straight after the opening "[" belongs to the set, so "[]].txt" matches "].txt". The
  // last case has many stars and no "c" in the name: a matcher that tried every way of sharing out
  // the letters would take extremely long to answer false.
  const Case cases[] = {
      {"~$report.docx", "~$*", true},
      {"report.docx", "~$*", false},
      {"a.tmp", "*.tmp", true},
      {"a.tmp.txt", "*.tmp", false},  // the whole name must match
      {"thumbs.db", "thumbs.db", true},
      {"xthumbs.db", "thumbs.db", false},
      {"a1.log", "a?.log", true},
      {"a12.log", "a?.log", false},
      {"日本.txt", "??.txt", true},  // "?" is one character, not one byte
      {"b.txt", "[abc].txt", true},
      {"d.txt", "[abc].txt", false},
      {"d.txt", "[!abc].txt", true},
      {"b.txt", "[!abc].txt", false},
      {"k.txt", "[a-m].txt", true},
      {"z.txt", "[a-m].txt", false},
      {"[x.txt", "[x.txt", true},  // an unclosed "[" is an ordinary character
      {"].txt", "[]].txt", true},
      {"", "*", true},
      {"abc", "a*b*c*", true},
      {"aaaaaaaaaaaaaaaaaaaaaaaaaaaaab", "*a*a*a*a*a*a*a*a*c", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name + " ~ " + c.pattern);
    EXPECT_EQ(match_pattern(c.name, c.pattern), c.match);
  }
}

class Walk : public testutil::TempHome {
 protected:
  // Returns paths relative to root; the + 1 drops the separator after it. A set loses the order of
  // the walk, so this helper suits tests of which files are found, not when.
  std::set<std::string> walked(const settings::Settings& cfg) {
    std::set<std::string> names;
    std::atomic<bool> stop = false;
    const std::string root = (home() / "root").string();
    walk(root, cfg, stop, [&](const WalkEntry& e) {
      names.insert(e.path.substr(root.size() + 1));
      return true;
    });
    return names;
  }
};

TEST_F(Walk, AppliesTheExclusionRules) {
  if (platform::is_windows()) GTEST_SKIP() << "MinGW's std::filesystem makes no links; tests/windows/e2e puts a link in the tree";
  for (const char* f : {"root/a.txt", "root/~$report.docx", "root/x.TMP", "root/Build/b.txt",
                        "root/build2/c.txt", "root/node_modules/d.txt", "root/.hidden/e.txt",
                        "root/.dotfile", "root/sub/deeper/f.txt", "outside/secret.txt"}) {
    write(f, "x");
  }
  // Both links lead to a file outside root. Neither expected set contains them, so links are
  // passed over whether they point to a folder or a file.
  std::filesystem::create_directory_symlink(home() / "outside", home() / "root" / "link_dir");
  std::filesystem::create_symlink(home() / "outside" / "secret.txt", home() / "root" / "link.txt");

  settings::Settings cfg = settings::parse_settings("");
  // With the default settings x.TMP and Build are left out despite their capitals, so exclusions
  // ignore case. build2 stays, because a pattern must match the whole name.
  EXPECT_EQ(walked(cfg),
            (std::set<std::string>{"a.txt", "build2/c.txt", "sub/deeper/f.txt"}));

  // The given exclude_dirs replaces the default list, which brings Build back. The file patterns
  // are not touched, so ~$report.docx and x.TMP are still left out.
  cfg = settings::parse_settings("[index]\nskip_hidden = no\nexclude_dirs = node_modules\n");
  EXPECT_EQ(walked(cfg),
            (std::set<std::string>{"a.txt", "Build/b.txt", "build2/c.txt", ".hidden/e.txt",
                                   ".dotfile", "sub/deeper/f.txt"}));
}

TEST_F(Walk, GoesDepthFirstLastListedFolderFirst) {
  write("root/a/1.txt", "");
  write("root/a/a2/2.txt", "");
  write("root/b/3.txt", "");
  std::vector<std::string> order;
  std::atomic<bool> stop = false;
  walk((home() / "root").string(), settings::Settings{}, stop, [&](const WalkEntry& e) {
    order.push_back(std::string(e.path.substr(e.path.find_last_of(platform::is_windows() ? "\\/" : "/") + 1)));
    return true;
  });
  ASSERT_EQ(order.size(), 3u);
  // Whichever of a and b is listed last is walked first, and a's subfolder right after a.
  auto pos = [&](const std::string& n) { return std::find(order.begin(), order.end(), n) - order.begin(); };
  // The order of a and b depends on how the system lists them, so only the neighbours are checked:
  // 3,1,2 and 1,2,3 both pass, while 1,3,2 would mean the walk left a before finishing it.
  EXPECT_EQ(pos("2.txt"), pos("1.txt") + 1);
}

TEST_F(Walk, StopsBeforeTheNextFolderAndLogsFoldersItCannotList) {
  write("root/a.txt", "");
  std::atomic<bool> stop = true;
  int seen = 0;
  walk((home() / "root").string(), settings::Settings{}, stop, [&](const WalkEntry&) {
    ++seen;
    return true;
  });
  EXPECT_EQ(seen, 0);

  stop = false;
  // The root is now a file, so listing it fails. The walk must log this and return without an
  // exception and without calling back.
  walk((home() / "root" / "a.txt").string(), settings::Settings{}, stop, [&](const WalkEntry&) {
    ++seen;
    return true;
  });
  EXPECT_EQ(seen, 0);
  EXPECT_NE(log_text().find("[index] フォルダを読めません: " + (home() / "root" / "a.txt").string() + "（"),
            std::string::npos)
      << log_text();
}

}  // namespace
}  // namespace quarvel::index
