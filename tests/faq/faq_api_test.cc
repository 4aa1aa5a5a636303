/*
 * Runs the FAQ page's operations as the page would, by name and with a JSON array of arguments,
 * and compares the JSON replies. The fixture finds each operation in the table that the API object
 * hands out, while recorders stand in for the desktop's openers. Tests that need a file dialog set
 * their own callbacks before the call. Entries saved, files written under the temporary home and
 * the recorded openings carry over from one step to the next within a test, so the order of calls
 * matters.
 */
#include "faq/faq_api.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <regex>

#include "common/failure.h"
#include "faq/markdown.h"
#include "faq_home.h"
#include "platform/paths.h"

namespace quarvel::faq {
namespace {

// The page operations with the desktop replaced by recorders: links are noted, not opened.
class PageOps : public FaqHome {
 protected:
  // An empty string from an opener means that it worked, and any other text is the reason it
  // failed. Both recorders therefore return an empty string, and a test that wants a failure sets
  // its own openers.
  void SetUp() override {
    FaqHome::SetUp();
    api.set_openers(
        [this](const std::string& uri) {
          opened.push_back("uri " + uri);
          return std::string();
        },
        [this](const std::string& path) {
          opened.push_back("path " + path);
          return std::string();
        });
  }
  // Looks the name up afresh on each call. An unknown name records a failure without stopping the
  // test and gives a null value. Exceptions from the operation pass through, which the checks for
  // thrown Failure rely on.
  json call(const std::string& name, const json& args) {
    for (auto& [n, op] : api.operations()) {
      if (n == name) return op(args);
    }
    ADD_FAILURE() << "no operation " << name;
    return {};
  }

  FaqApi api;
  // One entry for each opening, in order. The prefix "uri " or "path " tells which of the two
  // openers was used.
  std::vector<std::string> opened;
};

// The whole list is compared, so adding, dropping, renaming or reordering an operation fails here.
TEST_F(PageOps, OffersTheTenOperationsInOrder) {
  std::vector<std::string> names;
  for (auto& [n, op] : api.operations()) names.push_back(n);
  EXPECT_EQ(names, (std::vector<std::string>{"faq_ui", "faq_open", "faq_image", "faq_list",
                                             "faq_save", "faq_delete", "faq_move", "faq_text",
                                             "faq_import", "faq_export"}));
}

TEST_F(PageOps, ScreenHtmlPrefersTheCopyBesideTheProgram) {
  EXPECT_EQ(call("faq_ui", json::array()),
            (json{{"ok", false},
                  {"message",
                   "faq_ui.html が見つかりません。このアプリと同じフォルダに置いてください。"}}));
  write("_internal/faq_ui.html", "<p>同梱</p>");
  EXPECT_EQ(call("faq_ui", json::array())["html"], "<p>同梱</p>");
  // The _internal copy still exists at this point, so the reply proves which copy wins, not just
  // that either can be found. The four high bytes must come back as the two characters 質問.
  write("faq_ui.html", "<p>\x8E\xBF\x96\xE2</p>");  // a hand-edited copy in code page 932
  EXPECT_EQ(
      call("faq_ui", json::array()),
      (json{{"ok", true}, {"path", (home() / "faq_ui.html").string()}, {"html", "<p>質問</p>"}}));
}

TEST_F(PageOps, LinksGoToTheDesktopOrSayWhyNot) {
  // The refusal quotes at most 80 characters of the link, counted as characters and not bytes: the
  // 8 Japanese ones (24 bytes in UTF-8) leave room for 72 of the 100 x's.
  const std::string long_word = "どこにもない言葉" + std::string(100, 'x');
  // Lets the %...% case below expand to a folder that exists. The variable belongs to the whole
  // process, so it is removed again at the end of the test.
  platform::set_env_value("KELMORA_FAQ_PROFILE", home().string());
  const struct {
    std::string link;
    json result;
    std::string opened;
  } cases[] = {
      {"  ", {{"ok", false}, {"message", "リンクが空です"}}, ""},
      {"HTTPS://example.com/a?b=1", {{"ok", true}}, "uri HTTPS://example.com/a?b=1"},
      {"http://example.com", {{"ok", true}}, "uri http://example.com"},
      {"file:///tmp", {{"ok", true}}, "uri file:///tmp"},
      {"%KELMORA_FAQ_PROFILE%", {{"ok", true}}, "path " + home().string()},
      {long_word,
       {{"ok", false},
        {"message", "開けるリンクではありません: どこにもない言葉" + std::string(72, 'x')}},
       ""},
      {"javascript:alert(1)",
       {{"ok", false}, {"message", "開けるリンクではありません: javascript:alert(1)"}},
       ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.link);
    opened.clear();
    EXPECT_EQ(call("faq_open", json::array({c.link})), c.result);
    // An empty expectation means that no opener may be called at all, so it becomes an empty list
    // and not a list holding one empty string.
    EXPECT_EQ(opened,
              c.opened.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.opened});
  }
  // The opener's own text must reach the user, placed after the "開けません: " prefix.
  api.set_openers([](const std::string&) { return std::string("ハンドラがありません"); },
                  [](const std::string&) { return std::string(); });
  EXPECT_EQ(call("faq_open", json::array({"https://example.com"})),
            (json{{"ok", false}, {"message", "開けません: ハンドラがありません"}}));
  platform::set_env_value("KELMORA_FAQ_PROFILE", std::nullopt);
}

// An answer may come from a file someone else wrote: its links show documents and folders and never
// start a program, whatever the program is called or wherever a link leads.
TEST_F(PageOps, LinksNeverStartAProgram) {
  if (platform::is_windows()) GTEST_SKIP() << "MinGW's std::filesystem makes no links; tests/windows/e2e puts a link in the tree";
  const auto tool = write("links/tool", "#!/bin/sh\necho started\n");
  // The name "tool" has no extension to give it away, so the execute permission is set explicitly.
  // The other programs here get no such call and have to be recognised without it.
  std::filesystem::permissions(tool, std::filesystem::perms::owner_all);
  write("links/run.sh", "echo started\n");
  write("links/start.desktop", "[Desktop Entry]\nExec=sh\n");
  write("links/setup.EXE", "MZ");
  write("links/notes.txt", "a document");
  // The link's name looks like a document but it leads to the program, so judging by the name
  // alone would let it through.
  std::filesystem::create_symlink(tool, home() / "links/report.pdf");
  const std::string folder = (home() / "links").string();
  const std::string refused = "プログラムやスクリプトは FAQ のリンクからは起動しません。入っているフォルダを開きました: " + folder;
  const struct {
    std::string link;
    json result;
    std::string opened;
  } cases[] = {
      {tool.string(), {{"ok", false}, {"message", refused}}, "path " + folder},
      {folder + "/run.sh", {{"ok", false}, {"message", refused}}, "path " + folder},
      {folder + "/start.desktop", {{"ok", false}, {"message", refused}}, "path " + folder},
      {folder + "/setup.EXE", {{"ok", false}, {"message", refused}}, "path " + folder},
      {folder + "/report.pdf", {{"ok", false}, {"message", refused}}, "path " + folder},
      {"file://" + tool.string(), {{"ok", false}, {"message", refused}}, "path " + folder},
      {folder + "/notes.txt", {{"ok", true}}, "path " + folder + "/notes.txt"},
      {folder, {{"ok", true}}, "path " + folder},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.link);
    opened.clear();
    EXPECT_EQ(call("faq_open", json::array({c.link})), c.result);
    EXPECT_EQ(opened, std::vector<std::string>{c.opened});
  }
}

TEST_F(PageOps, ImportWithAPathShowsNoDialog) {
  bool asked = false;
  // Both callbacks note the request and then cancel. They hold a reference to a local variable
  // while the API object outlives the test body, so they may only be called within it.
  api.set_dialogs(
      [&](const std::string&, const FileFilters&) -> std::optional<std::string> {
        asked = true;
        return std::nullopt;
      },
      [&](const std::string&, const std::filesystem::path&,
          const std::string&) -> std::optional<std::string> {
        asked = true;
        return std::nullopt;
      });
  const auto file = write("a.md", "## 質問\n答え\n");
  EXPECT_EQ(call("faq_import", json::array({file.string()}))["added"], 1);
  EXPECT_FALSE(asked);
  // Without a path the same operation must ask. This has to come after the check that the flag is
  // still false, since the flag is never reset.
  EXPECT_EQ(call("faq_import", json::array())["ok"], false);
  EXPECT_TRUE(asked);
}

// Goes through three states in turn: no dialogs set, dialogs that return nothing, and dialogs that
// throw. Only the second counts as cancelled and carries no message; for import, the first and
// third give the same message.
TEST_F(PageOps, DialogsCancelledOrMissing) {
  // The desktop's documents folder, named in the user's language as desktops do.
  platform::set_env_value("HOME", home().string());
  platform::set_env_value("XDG_CONFIG_HOME", (home() / "config").string());
  write("config/user-dirs.dirs", "XDG_DOCUMENTS_DIR=\"$HOME/書類\"\n");
  std::filesystem::create_directories(home() / "書類");
  EXPECT_EQ(call("faq_import", json::array()),
            (json{{"ok", false}, {"message", "ファイルを選ぶ窓を出せませんでした"}}));
  EXPECT_EQ(call("faq_export", json::array({"", ""})),
            (json{{"ok", false}, {"message", "保存先を選ぶ窓を出せませんでした"}}));
  std::vector<std::string> asked;
  FileFilters filters;
  api.set_dialogs(
      [&](const std::string&, const FileFilters& f) -> std::optional<std::string> {
        filters = f;
        return std::nullopt;
      },
      [&](const std::string&, const std::filesystem::path& folder,
          const std::string& name) -> std::optional<std::string> {
        asked.push_back((folder / name).string());
        return std::nullopt;
      });
  // A null path counts as no path, so the dialog is still shown.
  EXPECT_EQ(call("faq_import", json::array({nullptr, true})),
            (json{{"ok", false}, {"canceled", true}}));
  // Stops the test here on a wrong size, because the next lines index into the list.
  ASSERT_EQ(filters.size(), 2u);
  EXPECT_EQ(filters[0].first, "FAQ (*.md;*.markdown;*.txt)");
  EXPECT_EQ(filters[1].first, "すべてのファイル (*.*)");
  EXPECT_EQ(call("faq_export", json::array({"", ""})), (json{{"ok", false}, {"canceled", true}}));
  ASSERT_EQ(asked.size(), 1u);
  const std::filesystem::path proposed = platform::os_path(asked[0]);
  // The folder the user-dirs file above names; Windows has its own, the profile's Documents.
  const std::filesystem::path documents =
      platform::is_windows() ? platform::documents_folder() : home() / platform::os_path("書類");
  EXPECT_EQ(proposed.parent_path(), documents) << "offered in the documents folder: " << asked[0];
  // The digits differ from run to run, so only the shape is checked: FAQ_12345678_123456.md would
  // match.
  EXPECT_TRUE(std::regex_match(proposed.filename().string(), std::regex(R"(FAQ_\d{8}_\d{6}\.md)"))) << asked[0];

  // A Failure thrown by the dialog must become an ordinary reply, and its own text "x" must not
  // show up in the message.
  api.set_dialogs(
      [](const std::string&, const FileFilters&) -> std::optional<std::string> {
        throw Failure("WindowError", "x");
      },
      [](const std::string&, const std::filesystem::path&,
         const std::string&) -> std::optional<std::string> { throw Failure("WindowError", "x"); });
  EXPECT_EQ(call("faq_import", json::array()),
            (json{{"ok", false}, {"message", "ファイルを選ぶ窓を出せませんでした"}}));
}

TEST_F(PageOps, ExportThroughTheDialogWritesTheVisibleEntries) {
  const auto target = home() / "chosen.md";
  api.set_dialogs(
      [](const std::string&, const FileFilters&) -> std::optional<std::string> {
        return std::nullopt;
      },
      [&](const std::string&, const std::filesystem::path&,
          const std::string&) -> std::optional<std::string> { return target.string(); });
  call("faq_save", json::array({{{"question", "見える"}, {"category", "表"}}}));
  call("faq_save", json::array({{{"question", "見えない"}, {"category", "裏"}}}));
  // The mask applies when the file is created, so it is fixed before the export: 0666 without 022
  // leaves 0644, the permissions expected below. It is process-wide, hence the restore right after
  // the call.
  const mode_t mask = umask(022);
  EXPECT_EQ(call("faq_export", json::array({"", "表"}))["count"], 1);
  umask(mask);
  // Reading the file back with the parser shows that just the entry in category 表 was written. Its
  // last field is empty because no answer was saved.
  EXPECT_EQ(parse_md(testutil::read_file(target)), (std::vector<MdEntry>{{"見える", "表", ""}}));
  // A file meant to be shared: readable by others, as any new file of the user's. (On Windows the
  // file takes its folder's access list, which these mode bits do not show.)
  if (!platform::is_windows()) {
    EXPECT_EQ(std::filesystem::status(target).permissions(),
              std::filesystem::perms::owner_read | std::filesystem::perms::owner_write |
                  std::filesystem::perms::group_read | std::filesystem::perms::others_read);
  }
}

TEST_F(PageOps, StoreOperationsPassThroughAndBadIdsFailTheCall) {
  const json saved = call("faq_save", json::array({{{"question", "Q1"}}}));
  EXPECT_EQ(saved["message"], "登録しました");
  call("faq_save", json::array({{{"question", "Q2"}}}));
  // Q1 has id 1 and Q2 has id 2, so moving 2 by -1 puts Q2 first. The list and text checks below
  // depend on this.
  EXPECT_EQ(call("faq_move", json::array({2, -1})), json({{"ok", true}}));
  EXPECT_EQ(call("faq_list", json::array({"Q", nullptr}))["items"][0]["question"], "Q2");
  // The numbers in the text follow the display order and not the ids: Q2, with id 2, is printed as
  // 1.
  EXPECT_EQ(call("faq_text", json::array())["text"],
            "FAQ（2件）\n\n1. Q2\n（回答はまだありません）\n\n2. Q1\n（回答はまだありません）\n");
  EXPECT_EQ(call("faq_delete", json::array({json::array({1})}))["count"], 1);
  // Arguments of the wrong type throw out of the call, unlike a missing image name, which below
  // gives a normal reply with nothing after the colon.
  EXPECT_THROW(call("faq_delete", json::array({json::array({"一"})})), Failure);
  EXPECT_THROW(call("faq_list", json::array({5})), Failure);
  EXPECT_EQ(call("faq_image", json::array())["message"], "画像が見つかりません: ");
}

}  // namespace
}  // namespace quarvel::faq
