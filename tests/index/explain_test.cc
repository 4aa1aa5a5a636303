/*
 * Builds a folder tree with files and folders for many kinds of answer, indexes it once, then
 * changes the disk and the table by hand so that the two disagree. explain is asked about each
 * path, and its reason code, a part of its message and the echoed path are compared with a table
 * of cases. The setup order matters: what is written before run_index can be known to the index,
 * and what comes after is not.
 */
#include "index/explain.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "index/kinds.h"
#include "index/scan.h"
#include "testutil/index_fixture.h"

namespace quarvel::index {
namespace {

namespace fs = std::filesystem;

class Explain : public testutil::IndexFixture {
 protected:
  // Settings and connection are opened anew for each question, so an answer rests on what is
  // stored in the files at that moment.
  nlohmann::json why(const std::string& path) {
    const settings::Settings cfg = settings::read_ini();
    Con con = connect(cfg);
    return explain(cfg, con, path);
  }
};

TEST_F(Explain, EveryReasonIsToldInWords) {
  // The home folder is registered beside docs so that quarvel.ini lies inside a registered folder
  // and is reported as the program's own file, not as unregistered.
  ini("max_mb = 1\nmax_chars = 10000\npdf = no\n", {docs(), home().string()});
  write("docs/ok.txt", "hello");
  write("docs/long.txt", std::string(30000, 'L'));
  write("docs/empty.txt", "");
  // The length is given because the bytes contain a NUL, which would otherwise end the string
  // after three.
  write("docs/bin.txt", std::string("\x01\x02\x03\0\x04", 5));
  // 1048577 is one byte above max_mb = 1, since 1 MB is 1048576 bytes.
  write("docs/huge.txt", std::string(1048577, 'h'));
  write("docs/later.doc", "legacy");
  write("docs/online.txt", "cloud");
  write("docs/gone.txt", "soon gone");
  write("docs/edited.txt", "before");
  write("docs/sub/in.txt", "inside");
  write("docs/node_modules/x.js", "excluded");
  write("docs/.hid/x.txt", "in a hidden folder");
  write("docs/.x.txt", "hidden file");
  write("docs/a.tmp", "pattern");
  write("docs/a.xyz", "no reader");
  write("docs/big.gz", std::string(1048577, 'z'));  // never opened, so never too big
  write("docs/paper.pdf", "%PDF switched off");
  fs::create_symlink(home() / "docs/sub", home() / "docs/lnk");
  fs::create_symlink(home() / "docs/ok.txt", home() / "docs/l.txt");
  ASSERT_EQ(mkfifo((home() / "docs/pipe.txt").c_str(), 0600), 0);
  run_index();
  {
    Database d = db();
    // These two states are set in the table directly, and after run_index, so that the run cannot
    // overwrite them.
    d.exec("UPDATE files SET status = 'pending', note = '" + std::string(PENDING_NOTE) + "' WHERE name = 'later.doc'");
    d.exec("UPDATE files SET status = 'cloud', note = 'クラウドのみ' WHERE name = 'online.txt'");
  }
  fs::remove(home() / "docs/gone.txt");
  // Going from 6 to 21 bytes makes the change visible in the size even if both writes get the same
  // modification time.
  write("docs/edited.txt", "after the run, longer");
  write("docs/new.txt", "not yet");
  write("docs/new-huge.txt", std::string(2 * 1048576, 'n'));

  struct Case {
    std::string path;  // relative to docs, or absolute
    std::string reason;
    std::string says;  // a part of the message
  };
  const std::vector<Case> cases = {
      {"/no/such/place.txt", "not_registered", "登録したフォルダの外にあります"},
      {"node_modules/x.js", "excluded_dir", "除外するフォルダ「node_modules」の中にあります"},
      {"node_modules", "excluded_dir", "除外するフォルダ「node_modules」です"},
      {".hid/x.txt", "hidden", "隠しフォルダ「.hid」の中にあります"},
      {".x.txt", "hidden", "隠しファイルなので飛ばしています"},
      {"lnk/in.txt", "link", "途中のフォルダ「lnk」がリンク"},
      {"l.txt", "link", "リンクなので、たどらずに"},
      {"nothing.txt", "missing", "見つかりません"},
      {"gone.txt", "gone", "索引にはまだ残っていて、次の更新で消えます"},
      {"sub", "folder", "中の 1 件が索引にあります"},
      {"pipe.txt", "special", "パイプや装置など"},
      {"a.tmp", "excluded_file", "パターン「*.tmp」に当たる"},
      {"a.xyz", "name", "中身を読む方法のない種類（.xyz）なので、ファイル名だけで当たります"},
      {"big.gz", "name", "中身を読む方法のない種類（.gz）"},
      {"paper.pdf", "no_kind", "この種類のファイル（.pdf）は読まない設定です"},
      {(home() / "quarvel.ini").string(), "own_file", "このプログラム自身のファイル"},
      {"new.txt", "waiting", "まだ索引に入っていません"},
      {"new-huge.txt", "too_big", "大きすぎるので中身は読みません（2 MB。ini の max_mb は 1 MB）"},
      {"edited.txt", "changed", "前回の更新のあとで変わっています"},
      {"ok.txt", "indexed", "・テキスト・本文 5 文字・"},
      {"long.txt", "partial", "本文 10000 文字まで"},
      {"empty.txt", "empty", "文字がありません"},
      {"bin.txt", "error", "読めなかったので、ファイル名だけで当たります"},
      {"huge.txt", "skip", skip_note(1048577)},
      {"later.doc", "pending", PENDING_NOTE.data()},
      {"online.txt", "cloud", "クラウドのみなので、ファイル名だけで当たります"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    const std::string path = c.path.starts_with("/") ? c.path : docs() + "/" + c.path;
    const nlohmann::json r = why(path);
    EXPECT_EQ(r.value("reason", ""), c.reason);
    EXPECT_NE(r.value("message", "").find(c.says), std::string::npos) << r.value("message", "");
    EXPECT_EQ(r.value("path", ""), path);
  }

  // A file in the index carries what the index knows of it.
  const nlohmann::json ok = why(docs() + "/ok.txt");
  EXPECT_EQ(ok["kind"], "text");
  EXPECT_EQ(ok["chars"], 5);
  EXPECT_EQ(ok["status"], "ok");
  // Both registered folders contain the file; the nearer one, docs, is reported.
  EXPECT_EQ(ok["root"], docs());
  EXPECT_GT(ok["id"].get<std::int64_t>(), 0);
  EXPECT_GT(ok["indexed"].get<double>(), 0);
}

}  // namespace
}  // namespace quarvel::index
