/*
 * Follows a problem report from the form's JSON record to the copy kept on disk: payload, fields
 * with their fallbacks, subject, body text, decoded images and finally the stored folder. The text
 * cases are tables run through plain functions. The ReportStore cases work on real files below a
 * temporary home, where store() writes the text and images, drops old copies and returns notes for
 * the user instead of throwing. Folder names are built from the time and the kind, so the cases
 * choose both with care to get either separate folders or the same one.
 */
#include "feedback/report.h"

#include <gtest/gtest.h>

#include <fstream>

#include "common/failure.h"
#include "platform/clock.h"
#include "platform/codec.h"
#include "platform/paths.h"
#include "testutil/temp_home.h"

// Reports in the tables name only the fields that matter to each case.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace quarvel::feedback {
namespace {

using testutil::read_file;
using testutil::TempHome;

std::string b64(std::string_view bytes) {
  return platform::base64_encode(bytes);
}

// The usual identity of these cases. Its version and screen combine to "1.1.1（画面 quarvel）", and
// the pair at the end becomes a row of the body's environment block.
Identity kelmora() { return {"Kelmora", "1.1.1", "画面 quarvel", {{"対象フォルダ", "2 個"}}}; }

TEST(ReportFields, FallbacksAndTheScreenLabel) {
  struct Case {
    const char* name;
    FeedbackPayload payload;
    Identity identity;
    std::string app, version, kind;
  };
  // Fallbacks differ by field. A version of spaces counts as given but empty, so 1.1.1 does not
  // come back and the screen stands alone without brackets. A kind of spaces, the ideographic one
  // included, falls back to 問合せ.
  const Case cases[] = {
      {"from setup", {}, kelmora(), "Kelmora", "1.1.1（画面 quarvel）", "問合せ"},
      {"payload wins", {.kind = " 不具合 ", .app = "X", .version = "2", .screen = "S"}, kelmora(), "X", "2（S）",
       "不具合"},
      {"spaces keep the version empty", {.version = "  "}, kelmora(), "Kelmora", "画面 quarvel", "問合せ"},
      {"no screen", {}, {"Kelmora", "1.1.1", "", {}}, "Kelmora", "1.1.1", "問合せ"},
      {"kind of spaces", {.kind = "　 "}, kelmora(), "Kelmora", "1.1.1（画面 quarvel）", "問合せ"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const ReportFields f = fields(c.payload, FeedbackSettings{}, c.identity);
    EXPECT_EQ(f.app, c.app);
    EXPECT_EQ(f.version, c.version);
    EXPECT_EQ(f.kind, c.kind);
  }
}

TEST(ReportSubject, Cases) {
  struct Case {
    const char* name;
    std::string tmpl;
    FeedbackPayload payload;
    Identity identity;
    std::string subject;
  };
  const Identity plain{"Kelmora", "", "", {}};
  // An empty template selects the default one. The "v" is added only where the version does not
  // already begin with it, and it goes away together with an empty version, whose leftover spaces
  // collapse into one. In the last case the title itself brings in {対象機能}, which is still
  // replaced, so the feature has to be filled in after the title.
  const Case cases[] = {
      {"the documented example", "", {.kind = "不具合", .title = "検索が遅い"}, kelmora(),
       "[不具合] Kelmora v1.1.1（画面 quarvel） 検索が遅い"},
      {"v not doubled", "", {.version = "v2.0", .title = "t"}, plain, "[問合せ] Kelmora v2.0 t"},
      {"v added", "", {.version = "2.0", .title = "t"}, plain, "[問合せ] Kelmora v2.0 t"},
      {"no version collapses spaces", "", {.title = "t"}, plain, "[問合せ] Kelmora t"},
      {"screen alone", "", {.screen = "画面 x", .title = "t"}, plain, "[問合せ] Kelmora v画面 x t"},
      {"no title", "", {}, plain, "[問合せ] Kelmora （標題なし）"},
      {"title only, several lines", "{標題}", {.title = "一行目\n二行目\t　三"}, plain, "一行目 二行目 三"},
      {"feature and a placeholder brought in", "{標題} / {対象機能}", {.feature = "検索", .title = "{対象機能}"},
       plain, "検索 / 検索"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FeedbackSettings s;
    s.mail_subject = c.tmpl;
    EXPECT_EQ(build_subject(c.payload, s, c.identity), c.subject);
  }
}

TEST(ReportBody, LayoutImagesAndEnvironment) {
  // The body ends in blank lines, one of them holding an ideographic space. They are trimmed, so
  // just one empty line stands before the image list.
  FeedbackPayload p{.kind = "要望", .feature = "プレビュー", .title = "標題", .body = "一行目\n二行目\n\n　\n"};
  // Neither image has data, yet both are counted and listed; the one without a name appears as
  // image.png.
  p.images = {{"a.png", "", ""}, {"", "", ""}};
  const std::string body = build_body(p, FeedbackSettings{}, kelmora());
  // Stops right after the label of the PC name, because the value behind it depends on the
  // machine.
  const std::string head =
      "【対象アプリ名】Kelmora\n【バージョン　】1.1.1（画面 quarvel）\n【対象機能　　】プレビュー\n"
      "【種別　　　　】要望\n【標題　　　　】標題\n\n一行目\n二行目\n\n"
      "【添付画像　　】2 枚\n　 1. a.png\n　 2. image.png\n\n"
      "──────────────────────────────\n＜環境＞\n　PC名　　　　 : ";
  EXPECT_EQ(body.substr(0, head.size()), head);
  EXPECT_NE(body.find("\n　対象フォルダ : 2 個\n"), std::string::npos);
  EXPECT_NE(body.find("\n　日時　　　　 : "), std::string::npos);
  EXPECT_EQ(body.back(), '\n');
  // Together with the line before: the text ends in exactly one newline.
  EXPECT_NE(body[body.size() - 2], '\n');
}

TEST(ReportBody, DisplayWidthFill) {
  // Names are filled up to 12 columns with ideographic spaces, each 2 columns wide. "OS" takes 2
  // columns, so (12 - 2) / 2 = 5 spaces. "abc" leaves 9 columns, which rounds up to 5 spaces. A
  // name of 12 columns or more stays as it is.
  const std::pair<const char*, int> cases[] = {
      {"OS", 5}, {"PC名", 4}, {"ユーザー名", 1}, {"対象フォルダ", 0}, {"abc", 5}, {"とても長い行の名前です", 0}, {"", 6},
  };
  for (auto [name, spaces] : cases) {
    std::string want = name;
    for (int i = 0; i < spaces; ++i) want += "\u3000";
    EXPECT_EQ(pad(name), want) << name;
  }
  EXPECT_EQ(display_width("ｱ"), 1) << "half-width katakana";
  EXPECT_EQ(display_width("○"), 2) << "ambiguous counts wide";
}

TEST(ReportImages, Decoding) {
  struct Case {
    const char* name;
    ReportImage image;
    std::string want_name, want_bytes, want_mime;
  };
  const Case cases[] = {
      {"data URL", {"shot.PNG", "data:image/png;base64," + b64("PNGDATA"), ""}, "shot.PNG", "PNGDATA", "image/png"},
      {"bare Base64 over lines", {"p.JPEG", "UE5H\nREFU\r\nQQ==", ""}, "p.JPEG", "PNGDATA", "image/jpeg"},
      {"mime given wins", {"p.gif", "data:image/png;base64," + b64("x"), "image/webp"}, "p.gif", "x", "image/webp"},
      {"type from the URL", {"p.bmp", "data:image/gif;base64," + b64("x"), ""}, "p.bmp", "x", "image/gif"},
      {"names cleaned", {" a/b:c.png ", b64("x"), ""}, "a_b_c.png", "x", "image/png"},
      {"runs become one", {"a\\\\??b\r\n.webp", b64("x"), ""}, "a_b_.webp", "x", "image/webp"},
      {"nothing left", {"", b64("x"), ""}, "image.png", "x", "image/png"},
      {"characters outside the alphabet ignored", {"x.png", "UE5H*REFU!QQ==", ""}, "x.png", "PNGDATA", "image/png"},
      {"empty", {"e.png", "", ""}, "e.png", "", "image/png"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const DecodedImage d = decode_image(c.image);
    EXPECT_EQ(d.name, c.want_name);
    EXPECT_EQ(d.bytes, c.want_bytes);
    EXPECT_EQ(d.mime, c.want_mime);
  }
  // Skipping characters outside the alphabet does not excuse a wrong length or padding.
  // "UE5HREFUQQ" lacks its "==", a lone last character as in "UE5HREFUQ" carries too few bits for
  // a byte, and "not base64 at all!" shrinks to 14 letters and digits, which is no multiple of 4.
  for (const char* bad : {"UE5HREFUQQ", "UE5HREFUQ===", "UE5HREFUQ", "UE=5H", "not base64 at all!"}) {
    SCOPED_TRACE(bad);
    EXPECT_THROW(decode_image({"x.png", bad, ""}), Failure);
  }
}

class ReportStore : public TempHome {
 protected:
  // The fixture does not create this folder; making it is left to store().
  std::filesystem::path base() const { return home() / "copies"; }
  // The size is that of the decoded bytes; the Base64 text is about a third longer.
  static ReportImage sized(const char* name, std::size_t bytes) { return {name, b64(std::string(bytes, 'x')), ""}; }
};

TEST_F(ReportStore, CopyFolderTextAndNumberedImages) {
  FeedbackPayload p;
  // The second image keeps only "A" once the characters outside the alphabet are dropped, so it
  // cannot be decoded. The third decodes to nothing and is left out without a note.
  p.images = {{"a/b:c.png", b64("one"), ""}, {"bad.png", "@@@A", ""}, {"empty.png", "", ""}, {"ok.jpg", b64("four"), ""}};
  const StoreResult r = store(p, "不具合 / 緊急", "件名", "本文\n二行目\n", base(), platform::now_seconds());
  ASSERT_FALSE(r.folder.empty());
  EXPECT_TRUE(r.folder.filename().string().ends_with("_不具合緊急")) << r.folder;
  // The file holds the subject, an empty line and the body, with each newline turned into CR LF.
  EXPECT_EQ(read_file(r.folder / platform::os_path("本文.txt")), "件名\r\n\r\n本文\r\n二行目\r\n");
  ASSERT_EQ(r.images.size(), 2u);
  EXPECT_EQ(r.images[0].path.filename(), "01_a_b_c.png");
  EXPECT_EQ(r.images[0].name, "a_b_c.png");
  EXPECT_EQ(read_file(r.images[0].path), "one");
  // The number is the image's place in the payload, not among the stored files: ok.jpg is fourth
  // and stays 04 although two before it were left out.
  EXPECT_EQ(r.images[1].path.filename(), "04_ok.jpg");
  EXPECT_EQ(r.images[1].mime, "image/jpeg");
  EXPECT_EQ(r.notes, std::vector<std::string>{"画像 2 を読み取れませんでした"});
}

TEST_F(ReportStore, FolderNames) {
  // One fixed time serves both the stamp and the names, so a second passing in between cannot
  // break the comparison.
  const double t = platform::now_seconds();
  const std::string stamp = platform::local_time_text(t, "%Y%m%d_%H%M%S");
  EXPECT_EQ(report_folder_name(t, "問合せ"), stamp + "_問合せ");
  EXPECT_EQ(report_folder_name(t, " / \\ "), stamp + "_報告");
  // Unusable characters are simply dropped here, whereas image names get an underscore. A kind
  // with nothing left becomes 報告, as in the case above.
  EXPECT_EQ(report_folder_name(t, "a*b?c\"d<e>f|g:h"), stamp + "_abcdefgh");
}

TEST_F(ReportStore, SizeLimits) {
  struct Case {
    const char* name;
    std::vector<ReportImage> images;
    std::vector<std::string> stored;
    std::vector<std::string> notes;
  };
  const std::size_t MiB = 1048576;
  // An image that is too large by itself is skipped and the later ones still get their turn.
  // Passing the total ends the list instead: after 8 + 8 MiB the third image no longer fits, and
  // d.png is not stored either, though it has just 1 MiB.
  const Case cases[] = {
      {"one too large", {sized("big.png", 9 * MiB), sized("b.png", MiB), sized("c.png", 2 * MiB)},
       {"02_b.png", "03_c.png"}, {"big.png は大きすぎるので外しました"}},
      {"exactly the limit is kept", {sized("edge.png", MAX_ONE)}, {"01_edge.png"}, {}},
      {"total reached stops the rest",
       {sized("a.png", 8 * MiB), sized("b.png", 8 * MiB), sized("c.png", 8 * MiB), sized("d.png", MiB)},
       {"01_a.png", "02_b.png"}, {"c.png 以降は合計が大きすぎるので外しました"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FeedbackPayload p;
    p.images = c.images;
    // The case's name serves as the kind, which gives every case a folder of its own even within
    // the same second.
    const StoreResult r = store(p, c.name, "s", "b", base(), platform::now_seconds());
    std::vector<std::string> stored;
    for (const StoredImage& i : r.images) stored.push_back(i.path.filename().string());
    EXPECT_EQ(stored, c.stored);
    EXPECT_EQ(r.notes, c.notes);
  }
}

TEST_F(ReportStore, NoCopyWhenTheFolderCannotBeMade) {
  testutil::write_file(home() / "blocker", "a file where the folder should go");
  FeedbackPayload p;
  p.images = {sized("a.png", 10)};
  // The base path is a regular file, so no folder can be made in it. The failure comes back as an
  // empty folder and one note, and no image is listed.
  const StoreResult r = store(p, "問合せ", "s", "b", home() / "blocker", platform::now_seconds());
  EXPECT_TRUE(r.folder.empty());
  EXPECT_TRUE(r.images.empty());
  EXPECT_EQ(r.notes, std::vector<std::string>{"控えを残せませんでした"});
}

TEST_F(ReportStore, PruneTakesOnlyItsOwnCopies) {
  // MinGW's std::filesystem makes no links: on Windows the case runs without one.
  const bool links = !platform::is_windows();
  // What a user may keep in the folder the settings name: none of it is ever the program's to delete.
  const std::vector<std::string> own = {"proj01", "proj02", "proj03", "proj04", "proj05",
                                        "20200101_000000_問合せ", "zzz"};
  // One of these names has the very form of a copy's name and is older than all the copies made
  // below. Pruning by name and age alone would delete it first.
  for (const std::string& name : own) testutil::write_file(base() / platform::os_path(name) / "work.txt", name);
  testutil::write_file(base() / "a-file.txt", "files are the user's too");
  // A link named like a copy, to a folder that even carries the marker: the link is not entered.
  testutil::write_file(home() / "outside" / REPORT_MARKER, "");
  testutil::write_file(home() / "outside" / "keep.txt", "outside");
  // Following this link while pruning would delete files outside the base folder.
  if (links) std::filesystem::create_directory_symlink(home() / "outside", base() / platform::os_path("20200101_000001_問合せ"));

  const double t0 = 1577836800;  // 2020-01-01 UTC: every copy is newer than the user's look-alike
  std::vector<std::filesystem::path> made;
  for (std::size_t i = 0; i < KEEP_REPORTS + 5; ++i) {
    // Each copy is one second later than the last, which gives it its own folder. The extra day
    // keeps the local-time names later than the look-alikes in time zones behind UTC as well.
    const StoreResult r = store({}, "要望", "s", "b", base(), t0 + 86400 + static_cast<double>(i));
    ASSERT_FALSE(r.folder.empty());
    made.push_back(r.folder);
  }
  for (const std::string& name : own) {
    EXPECT_EQ(read_file(base() / platform::os_path(name) / "work.txt"), name);
  }
  EXPECT_TRUE(std::filesystem::exists(base() / "a-file.txt"));
  if (links) {
    EXPECT_TRUE(std::filesystem::is_symlink(base() / platform::os_path("20200101_000001_問合せ")));
  }
  EXPECT_EQ(read_file(home() / "outside" / "keep.txt"), "outside");
  for (std::size_t i = 0; i < made.size(); ++i) {
    // KEEP_REPORTS + 5 copies were made, so the five oldest, 0 to 4, are gone. The user's own
    // folders do not count towards the limit.
    EXPECT_EQ(std::filesystem::exists(made[i]), i >= 5) << made[i];
  }
}

TEST_F(ReportStore, NeverWritesIntoAFolderItDidNotMake) {
  const double t = platform::now_seconds();
  // The same time and kind as in the call below, so this is exactly the name store() will want. It
  // finds a folder without the marker, writes nothing there and does not turn to another name.
  const std::filesystem::path theirs = base() / platform::os_path(report_folder_name(t, "問合せ"));
  testutil::write_file(theirs / "notes.txt", "mine");
  const StoreResult r = store({}, "問合せ", "s", "b", base(), t);
  EXPECT_TRUE(r.folder.empty());
  EXPECT_EQ(r.notes, std::vector<std::string>{"控えを残せませんでした"});
  EXPECT_FALSE(std::filesystem::exists(theirs / platform::os_path("本文.txt")));
  EXPECT_FALSE(std::filesystem::exists(theirs / REPORT_MARKER));
}

TEST_F(ReportStore, CopiesAreTheOwnersOnly) {
  FeedbackPayload p;
  p.images = {{"shot.png", b64("PNG"), ""}};
  const StoreResult r = store(p, "不具合", "s", "b", base() / "new", platform::now_seconds());
  ASSERT_EQ(r.images.size(), 1u);
  if (platform::is_windows()) GTEST_SKIP() << "Windows gives access by the owner's rights, not by mode bits";
  auto mode = [](const std::filesystem::path& path) {
    std::error_code ec;
    // symlink_status looks at the entry itself, so a link would not pass with the mode of its
    // target.
    const auto perms = std::filesystem::symlink_status(path, ec).permissions();
    EXPECT_FALSE(ec) << path;
    return static_cast<unsigned>(perms & std::filesystem::perms::mask);
  };
  // The base folder was missing too, so the restriction also covers the parent that store() makes.
  EXPECT_EQ(mode(base() / "new"), 0700u);
  EXPECT_EQ(mode(r.folder), 0700u);
  EXPECT_EQ(mode(r.folder / platform::os_path("本文.txt")), 0600u);
  EXPECT_EQ(mode(r.images[0].path), 0600u);
}

TEST_F(ReportStore, ThirtyOneReportsInOneSecondShareOneFolder) {
  const double t = platform::now_seconds();
  std::filesystem::path first;
  for (int i = 0; i < 31; ++i) {
    // With the same time and kind every call gets the same name. Unlike a stranger's folder, one
    // that store() made itself may be written again, and the last text replaces the earlier ones.
    const StoreResult r = store({}, "問合せ", "s" + std::to_string(i), "b", base(), t);
    if (i == 0) first = r.folder;
    EXPECT_EQ(r.folder, first);
  }
  EXPECT_EQ(read_file(first / platform::os_path("本文.txt")), "s30\r\n\r\nb");
}

TEST(ReportPayload, FromTheFormRecord) {
  const json record = {{"kind", "要望"},
                       {"title", 12},
                       {"images", {{{"name", "a.png"}, {"data", "QQ=="}}, {{"mime", "image/gif"}}}},
                       {"targets", {{"mail", false}, {"teams", nullptr}}}};
  // Values are taken leniently: the number 12 becomes the text "12", and an image may lack its
  // name and data.
  const FeedbackPayload p = payload_from_json(record);
  EXPECT_EQ(p.kind, "要望");
  EXPECT_EQ(p.title, "12");
  ASSERT_EQ(p.images.size(), 2u);
  EXPECT_EQ(p.images[1].mime, "image/gif");
  EXPECT_EQ(p.target_mail, false);
  EXPECT_EQ(p.target_teams, false) << "null counts as no";
  // A target that is absent stays without a value, which differs from null: that was read as a
  // clear no above.
  EXPECT_FALSE(payload_from_json({{"targets", json::object()}}).target_mail.has_value());
  EXPECT_FALSE(payload_from_json(json::object()).target_teams.has_value());
}

}  // namespace
}  // namespace quarvel::feedback
