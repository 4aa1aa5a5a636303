/*
 * Writes small settings files into a temporary home, reads them back and compares the resulting
 * fields and state text with fixed expectations. The first group works on the reader itself: where
 * the file is looked for, which syntax it takes, how references expand and what a failed reading
 * leaves behind. The middle group feeds words, addresses and folder names straight to the helpers
 * that interpret settings. The last group goes through a Feedback object, whose cached record is
 * replaced only when the file is read again, so the order of writes and reads matters there.
 */
#include "feedback/config.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include "common/failure.h"
#include "feedback/feedback.h"
#include "platform/paths.h"
#include "testutil/temp_home.h"

namespace quarvel::feedback {
namespace {

using testutil::TempHome;

// Opening of the state text when a file was found and decoded but its contents were refused. The
// description follows it, so cases compare the start of the state and not the whole of it.
constexpr const char* FAILED = "読み込みに失敗しました（既定値で動作）: ";

// Gives each test its own temporary home, which config_path() also resolves into, so no settings
// file from the real machine takes part.
class FeedbackConfig : public TempHome {
 protected:
  // Overwrites the same feedback.ini on each call, so a loop over cases leaves nothing of the
  // previous case. The path comes from config_path(), which means the lookup runs as well as the
  // parsing.
  FeedbackSettings read(std::string_view text) {
    write("feedback.ini", text);
    return read_settings(config_path());
  }
  // The complete state after a successful reading. Comparing with the whole text also proves which
  // file was read.
  std::string loaded() const { return "読み込みました: " + (home() / "feedback.ini").string(); }
};

// Even without a file the record carries a path and a state, so a user can be told where to put
// one. The fields checked below are the defaults that the failure tests fall back to as well.
TEST_F(FeedbackConfig, MissingFileLeavesDefaultsAndNamesThePathBesideTheProgram) {
  const FeedbackSettings s = read_settings(config_path());
  EXPECT_EQ(s.path, home() / "feedback.ini");
  EXPECT_EQ(s.state, "見つかりません（既定値で動作）: " + (home() / "feedback.ini").string());
  EXPECT_EQ(s.mail_method, "下書き");
  EXPECT_EQ(s.smtp_port, "25");
  // Placeholders stay unexpanded in the record; reading settings does not fill in the subject.
  EXPECT_EQ(s.mail_subject, "[{種別}] {アプリ}{版} {標題}");
}

// The order of the two writes is the point: with only the _internal copy present it is chosen, and
// once the other appears the lookup moves to it. Both paths are asked for again after each write,
// since the answer depends on what exists at that moment.
TEST_F(FeedbackConfig, FileBesideTheProgramWinsOverTheShippedOne) {
  write("_internal/feedback.ini", "[settings]\nmail_to = shipped@example.jp\n");
  EXPECT_EQ(config_path(), home() / "_internal" / "feedback.ini");
  EXPECT_EQ(read_settings(config_path()).mail_to, "shipped@example.jp");
  write("feedback.ini", "[settings]\nmail_to = mine@example.jp\n");
  EXPECT_EQ(config_path(), home() / "feedback.ini");
  EXPECT_EQ(read_settings(config_path()).mail_to, "mine@example.jp");
}

// The dialect, case by case: what a file gives for mail_to (or the failure that drops it all).
// Keys k1..k9 and mail_to, each naming the key before it `fan` times; k0 holds `leaf`.
std::string multiplying_references(const std::string& leaf, int fan) {
  // With leaf "x" and fan 2 this gives k0 = x, k1 = %(k0)s%(k0)s, k2 = %(k1)s%(k1)s and so on, so
  // the fully expanded value doubles at each level while the file grows by one short line.
  std::string text = "[settings]\nk0 = " + leaf + "\n";
  for (int level = 1; level <= 10; ++level) {
    // The tenth level has to be a setting that is really read. Values under unknown keys are not
    // expanded, so a chain ending in k10 would never be followed.
    text += level == 10 ? "mail_to =" : "k" + std::to_string(level) + " =";
    text += " ";
    for (int i = 0; i < fan; ++i) text += "%(k" + std::to_string(level - 1) + ")s";
    text += "\n";
  }
  return text;
}

TEST_F(FeedbackConfig, DialectCases) {
  // One file and its outcome. Where fails is true, mail_to is empty because the whole record
  // returns to its defaults, not because the key was absent.
  struct Case {
    const char* name;
    std::string text;
    std::string mail_to;
    bool fails;
  };
  // Sixty references to a value of 1000 bytes expand to 60000 bytes. This pins the length bound
  // from below, and shows that naming the same key many times in one value is no loop.
  const std::string sixty_thousand = "[settings]\nk = " + std::string(1000, 'a') + "\nmail_to = " + [] {
    std::string refs;
    for (int i = 0; i < 60; ++i) refs += "%(k)s";
    return refs;
  }() + "\n";
  // Sections are searched before spellings: with mail_to under [設定] and the alias 宛先 under
  // [settings], the alias wins because [settings] comes first. Inside one section the key beats
  // its alias. Quotes are peeled in layers until something else is met, so "'a'" gives a, while a
  // space inside the outer pair stops the peeling and keeps the inner quotes. An indented line
  // continues the value above it, joined by a line feed. Percent signs are checked only in values
  // that are read, so a stray one under note does no harm.
  const Case cases[] = {
      {"plain", "[settings]\nmail_to = a@example.jp\n", "a@example.jp", false},
      {"colon", "[settings]\nmail_to: a@example.jp\n", "a@example.jp", false},
      {"byte-order mark", "\xEF\xBB\xBF[settings]\nmail_to = a@example.jp\n", "a@example.jp", false},
      {"CR LF", "[settings]\r\nmail_to = a@example.jp\r\n", "a@example.jp", false},
      {"only [問合せ]", "[問合せ]\n宛先 = b@example.jp\n", "b@example.jp", false},
      {"other section ignored", "[mail]\nmail_to = x@example.jp\n", "", false},
      {"DEFAULT alone is not read", "[DEFAULT]\nmail_to = d@example.jp\n", "", false},
      {"DEFAULT with an empty settings", "[DEFAULT]\nmail_to = d@example.jp\n[settings]\n", "d@example.jp", false},
      {"keys are case-sensitive", "[settings]\nMAIL_TO = x@example.jp\n", "", false},
      {"own key before alias", "[settings]\n宛先 = alias@example.jp\nmail_to = key@example.jp\n", "key@example.jp",
       false},
      {"section order before key order", "[設定]\nmail_to = key@example.jp\n[settings]\n宛先 = alias@example.jp\n",
       "alias@example.jp", false},
      {"quotes cleaned", "[settings]\nmail_to = \"'a@example.jp'\"\n", "a@example.jp", false},
      {"quotes inside spaces stay", "[settings]\nmail_to = \" 'a@example.jp' \"\n", " 'a@example.jp' ", false},
      {"end-of-line text belongs to the value", "[settings]\nmail_to = a@example.jp ; note\n",
       "a@example.jp ; note", false},
      {"comment lines", "# top\n[settings]\n; x\n  # y\nmail_to = a@example.jp\n", "a@example.jp", false},
      {"continuation", "[settings]\nmail_to = a@example.jp,\n  b@example.jp\n\nsend_mail = no\n",
       "a@example.jp,\nb@example.jp", false},
      {"doubled percent", "[settings]\nmail_to = 100%%\n", "100%", false},
      {"reference", "[settings]\nuser = u\nmail_to = %(user)s@example.jp\n", "u@example.jp", false},
      {"reference into DEFAULT", "[DEFAULT]\ndomain = example.jp\n[settings]\nmail_to = a@%(domain)s\n",
       "a@example.jp", false},
      {"nested ten deep", "[settings]\nk1 = x\nk2 = %(k1)s\nk3 = %(k2)s\nk4 = %(k3)s\nk5 = %(k4)s\nk6 = %(k5)s\n"
                          "k7 = %(k6)s\nk8 = %(k7)s\nk9 = %(k8)s\nmail_to = %(k9)s\n",
       "x", false},
      {"bad percent in an unread key is harmless", "[settings]\nnote = 50%\nmail_to = a@example.jp\n",
       "a@example.jp", false},
      {"single percent in a read value", "[settings]\nmail_to = a%20b\n", "", true},
      {"dangling reference", "[settings]\nmail_to = %(nobody)s\n", "", true},
      {"reference loop", "[settings]\nmail_to = %(mail_cc)s\nmail_cc = %(mail_to)s\n", "", true},
      {"unterminated reference", "[settings]\nmail_to = %(user\n", "", true},
      {"a long value within the bound", sixty_thousand, std::string(60000, 'a'), false},
      {"duplicate key", "[settings]\nmail_to = a@example.jp\nmail_to = b@example.jp\n", "", true},
      {"duplicate section", "[settings]\nmail_to = a@example.jp\n[settings]\nmail_cc = c\n", "", true},
      {"key before any section", "mail_to = a@example.jp\n[settings]\n", "", true},
      {"line of no form", "[settings]\njust words\n", "", true},
  };
  for (const Case& c : cases) {
    // Puts the case name into each failure message, as all cases share the same assertions.
    SCOPED_TRACE(c.name);
    const FeedbackSettings s = read(c.text);
    EXPECT_EQ(s.mail_to, c.mail_to);
    if (c.fails) {
      // Only the opening is compared, since each kind of failure has its own description.
      EXPECT_TRUE(s.state.starts_with(FAILED)) << s.state;
    } else {
      EXPECT_EQ(s.state, loaded());
    }
  }
}

// Ten references at each of ten levels: a file of a few lines that names 10^10 values.
TEST_F(FeedbackConfig, ReferencesThatMultiplyStopAtTheirBounds) {
  // A leaf of 1000 bytes reaches the limit on length: two levels of ten already make 100000 bytes.
  // The reading must give up on the way, long before the 10^10 leaves are visited.
  const FeedbackSettings bytes = read(multiplying_references(std::string(1000, 'x'), 10));
  EXPECT_EQ(bytes.mail_to, "");
  EXPECT_NE(bytes.state.find("長すぎます"), std::string::npos) << bytes.state;
  // An empty leaf never makes the value longer, so the length limit cannot stop this one. It takes
  // a separate limit on the number of references, recognised by its different message.
  const FeedbackSettings empty = read(multiplying_references("", 10));
  EXPECT_EQ(empty.mail_to, "");
  EXPECT_NE(empty.state.find("多すぎます"), std::string::npos) << empty.state;
}

TEST_F(FeedbackConfig, AFailedReadingDropsValuesTakenBeforeTheFailure) {
  // The first two values are valid by themselves; the lone percent in teams_url makes the reading
  // fail. Keeping them would leave a mixture, here direct sending chosen with other settings
  // missing, so everything returns to the defaults.
  const FeedbackSettings s = read("[settings]\nmail_to = a@example.jp\nmail_method = smtp\nteams_url = x%y\n");
  EXPECT_EQ(s.mail_to, "");
  EXPECT_EQ(s.mail_method, "下書き");
}

// The state is shown to users and in diagnostics, while the file may hold a password. A
// description may therefore name a key or a line number, but never text taken from the line or
// value.
TEST_F(FeedbackConfig, ErrorDescriptionsNeverQuoteALineOrAValue) {
  struct Case {
    std::string text;
    std::string names;  // what the description does say
  };
  const Case cases[] = {
      {"[settings]\nsmtp_password = pa%ss-SECRET\n", "smtp_password"},
      {"[settings]\nsmtp_password = SECRET\nsmtp_password = SECRET2\n", "3 行目"},
      {"smtp_password = SECRET\n", "1 行目"},
      {"[settings]\nSECRET line without separator\n", "2 行目"},
      {"[settings]\nsmtp_password = %(SECRETx\n", "smtp_password"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const FeedbackSettings s = read(c.text);
    ASSERT_TRUE(s.state.starts_with(FAILED)) << s.state;
    // Each text carries the marker word in the part that fails or beside it, so finding it in the
    // state means file content has leaked.
    EXPECT_EQ(s.state.find("SECRET"), std::string::npos) << s.state;
    EXPECT_NE(s.state.find(c.names), std::string::npos) << s.state;
  }
}

TEST_F(FeedbackConfig, Cp932FileReadsLikeUtf8) {
  // "[設定]\n宛先 = 山田 <y@example.jp>\n" in code page 932.
  const FeedbackSettings s = read("[\x90\xdd\x92\xe8]\n\x88\xb6\x90\xe6 = \x8eR\x93\x63 <y@example.jp>\n");
  // The section name and the key are encoded too, so this succeeds only if the bytes are converted
  // before names are matched. The value then comes back as UTF-8.
  EXPECT_EQ(s.state, loaded());
  EXPECT_EQ(s.mail_to, "山田 <y@example.jp>");
}

TEST_F(FeedbackConfig, UndecodableFileIsUnreadable) {
  // These bytes fit neither encoding: 0x81 cannot start a UTF-8 character, and in code page 932 it
  // is a lead byte that a space cannot complete. The state has its own wording, apart from the one
  // for a refused file.
  const FeedbackSettings s = read("[settings]\nmail_to = \x81\x20\xff\n");
  EXPECT_EQ(s.state, "読めませんでした: " + (home() / "feedback.ini").string());
}

// Builds one file that sets each entry of SETTINGS() under its last alias, or under the key itself
// when it has none.
TEST_F(FeedbackConfig, EveryAliasIsRead) {
  std::string text = "[settings]\n";
  // Pairs a pointer to member with the value written for it, so the loop at the end can check
  // fields without naming them.
  std::vector<std::pair<std::string FeedbackSettings::*, std::string>> expected;
  int n = 0;
  for (const SettingName& name : SETTINGS()) {
    const char* key = name.aliases.empty() ? name.key : name.aliases.back();
    // Values differ from entry to entry (v0, v1, ...), so an alias bound to the wrong field shows
    // up as a wrong number.
    const std::string value = "v" + std::to_string(n++);
    text += std::string(key) + " = " + value + "\n";
    expected.push_back({name.field, value});
  }
  const FeedbackSettings s = read(text);
  // Checked before the fields because two entries with the same last alias would make a duplicate
  // key, which fails the reading and empties everything.
  ASSERT_EQ(s.state, loaded());
  // Adding or removing a setting means changing this number; the loop alone would adapt silently.
  ASSERT_EQ(SETTINGS().size(), 18u);
  for (const auto& [field, value] : expected) EXPECT_EQ(s.*field, value);
}

TEST(FeedbackWords, YesNoMethodsSecurityAndShapes) {
  struct BoolCase {
    const char* text;
    bool fallback, want;
  };
  // Known words are given the opposite fallback, so returning the fallback by mistake cannot pass.
  // An unknown word must follow the fallback, which is why "maybe" appears with both.
  for (const BoolCase& c : std::initializer_list<BoolCase>{{"はい", false, true}, {" YES ", false, true},
                                                           {"On", false, true}, {"1", false, true},
                                                           {"いいえ", true, false}, {"N", true, false},
                                                           {"off", true, false}, {"maybe", true, true},
                                                           {"maybe", false, false}, {"", true, true}}) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(as_bool(c.text, c.fallback), c.want);
  }
  struct WordCase {
    const char* value;
    std::string method, shape;
    SmtpSecurity security;
  };
  // Each row states what one word means to all three settings. A word known to one is unknown to
  // the others and gives their defaults: "SSL" selects implicit TLS but leaves the method at draft
  // and the shape empty. Note that "tls" means STARTTLS, not TLS from the first byte.
  const WordCase cases[] = {
      {"SMTP", "smtp", "", SmtpSecurity::none},
      {" 直接送信 ", "smtp", "", SmtpSecurity::none},
      {"eml", "eml", "", SmtpSecurity::none},
      {"下書きファイル", "eml", "", SmtpSecurity::none},
      {"outlook", "draft", "", SmtpSecurity::none},
      {"SSL", "draft", "", SmtpSecurity::implicit_tls},
      {"smtps", "draft", "", SmtpSecurity::implicit_tls},
      {"StartTLS", "draft", "", SmtpSecurity::starttls},
      {"tls", "draft", "", SmtpSecurity::starttls},
      {"カード", "draft", "card", SmtpSecurity::none},
      {"MessageCard", "draft", "card", SmtpSecurity::none},
      {"workflows", "draft", "adaptive", SmtpSecurity::none},
      {"テキスト", "draft", "text", SmtpSecurity::none},
      {"自動", "draft", "", SmtpSecurity::none},
  };
  for (const WordCase& c : cases) {
    SCOPED_TRACE(c.value);
    FeedbackSettings s;
    // The same text goes into three fields at once, which is what lets a row cover both
    // recognition and fallback.
    s.mail_method = s.smtp_security = s.teams_format = c.value;
    EXPECT_EQ(mail_method(s), c.method);
    EXPECT_EQ(smtp_security(s), c.security);
    EXPECT_EQ(teams_format_word(s), c.shape);
  }
  EXPECT_EQ(mail_method_label("smtp"), "SMTP で直接送信");
  EXPECT_EQ(mail_method_label("eml"), "下書きファイルを開く");
  EXPECT_EQ(mail_method_label("draft"), "下書きを開く");
}

TEST(FeedbackWords, HostOfAnAddress) {
  const std::pair<const char*, const char*> cases[] = {
      {"https://example.webhook.office.com/webhookb2/abc", "example.webhook.office.com"},
      {" HTTP://host:8443/path?q=1 ", "host:8443"},
      {"https://host", "host"},
      {"ftp://host/x", ""},
      {"host/path", ""},
  };
  for (auto [url, host] : cases) EXPECT_EQ(host_of(url), host) << url;
}

TEST(FeedbackWords, ApplicationFolderName) {
  // Characters outside a plain ASCII set become underscores, and underscores at the ends go: "My
  // App!" gives My_App. Names that this would empty keep their Japanese, with only characters such
  // as / and : replaced and inner spaces kept. The dots in " .検索. " are enough to stay on the
  // first path, hence "._.". If nothing usable remains the name is app.
  const std::pair<const char*, const char*> cases[] = {
      {"My App!", "My_App"}, {"Kelmora", "Kelmora"},   {"__a--b..c__", "a--b..c"},
      {"検索ツール", "検索ツール"}, {"検索/ツール: 新", "検索_ツール_ 新"}, {" 検索 ", "検索"}, {" .検索. ", "._."},
      {"///", "app"},
  };
  for (auto [app, folder] : cases) EXPECT_EQ(app_folder_name(app), folder) << app;
}

TEST_F(FeedbackConfig, SaveDirDefaultAndSetting) {
  FeedbackSettings s;
  // The default folder depends on the platform, so each branch sets the variable its platform uses
  // and expects the same tail, application folder then feedback.
  if (platform::is_windows()) {
    // The user's local application data folder.
    platform::set_env_value("LOCALAPPDATA", (home() / "data").string());
    EXPECT_EQ(save_dir(s, "My App!"), home() / "data" / "My_App" / "feedback");
  } else {
    platform::set_env_value("XDG_DATA_HOME", (home() / "data").string());
    EXPECT_EQ(save_dir(s, "My App!"), home() / "data" / "My_App" / "feedback");
    // With the XDG variable removed, the default has to be built from HOME instead.
    platform::set_env_value("XDG_DATA_HOME", std::nullopt);
    platform::set_env_value("HOME", home().string());
    EXPECT_EQ(save_dir(s, "Kelmora"), home() / ".local/share/Kelmora/feedback");
  }
  platform::set_env_value("KELMORA_TEST_DIR", "/tmp/x");
  // Outer spaces are trimmed and %KELMORA_TEST_DIR% becomes /tmp/x, while a name that is not set
  // stays as written, percent signs included.
  s.save_dir = " %KELMORA_TEST_DIR%/copies/%NOT_SET_ANYWHERE% ";
  EXPECT_EQ(save_dir(s, "Kelmora"), std::filesystem::path("/tmp/x/copies/%NOT_SET_ANYWHERE%/Kelmora_feedback"))
      << "a chosen folder gets a folder of the program's own for the copies";
}

// Adds nothing to the fixture; it only groups the tests that go through a Feedback object under
// their own suite name.
class FeedbackInfo : public FeedbackConfig {};

TEST_F(FeedbackInfo, DefaultsMakeNothingReady) {
  Feedback fb;
  // The last argument holds extra environment rows from the caller; its one row is looked for near
  // the end of env below.
  const json info = fb.setup("Kelmora", "1.1.1", "画面 quarvel", {{"対象フォルダ", "2 個"}});
  EXPECT_EQ(info["module"], "1.2");
  EXPECT_EQ(info["app"], "Kelmora");
  EXPECT_EQ(info["version"], "1.1.1");
  EXPECT_EQ(info["screen"], "画面 quarvel");
  EXPECT_EQ(info["kinds"], json::array({"問合せ", "要望", "不具合"}));
  EXPECT_EQ(info["labels"].size(), 5u);
  EXPECT_EQ(info["labels"][1], "【バージョン　】");
  EXPECT_EQ(info["templates"]["不具合"], "＜事象＞\n\n\n＜期待していた結果＞\n\n\n＜実際の結果＞\n\n\n＜再現の手順＞\n1. \n2. \n3. \n");
  EXPECT_EQ(info["mail_ready"], false);
  // A missing recipient is reported as a reason the user can act on, naming the setting to fill
  // in.
  EXPECT_EQ(info["mail_reason"], "宛先（mail_to）が未設定です");
  EXPECT_EQ(info["send_mail"], false);
  EXPECT_EQ(info["teams_ready"], false);
  EXPECT_EQ(info["send_teams"], false);
  EXPECT_EQ(info["mail_method"], "draft");
  EXPECT_EQ(info["mail_method_label"], "下書きを開く");
  EXPECT_EQ(info["config"], (home() / "feedback.ini").string());
  EXPECT_TRUE(info["config_state"].get<std::string>().starts_with("見つかりません（既定値で動作）: "));
  std::vector<std::string> names;
  for (const json& row : info["env"]) names.push_back(row["name"]);
  // Guards the indexing from the end below. The total differs between machines, so only the first
  // row, the last two and the presence of two others are fixed.
  ASSERT_GE(names.size(), 4u);
  EXPECT_EQ(names.front(), "PC名");
  // Rows from the caller come after the built-in ones but before the time, which closes the list.
  EXPECT_EQ(names[names.size() - 2], "対象フォルダ");
  EXPECT_EQ(names.back(), "日時");
  EXPECT_NE(std::find(names.begin(), names.end(), "C++"), names.end());
  EXPECT_NE(std::find(names.begin(), names.end(), "OS"), names.end());
}

TEST_F(FeedbackInfo, ReadinessAndChoicesFollowTheFile) {
  struct Case {
    const char* text;
    bool mail_ready;
    const char* reason;
    bool send_mail, teams_ready, send_teams;
    const char* host;
  };
  // Ready means the settings suffice; send means ready and wanted. An unclear send_mail such as
  // "maybe" counts as wanted. Direct sending also needs a server, but the recipient is checked
  // first, so the row lacking both names mail_to. An address without a scheme still makes Teams
  // ready, only with no host to show.
  const Case cases[] = {
      {"[settings]\nmail_to = a@example.jp\n", true, "", true, false, false, ""},
      {"[settings]\nmail_to = a@example.jp\nsend_mail = いいえ\n", true, "", false, false, false, ""},
      {"[settings]\nmail_to = a@example.jp\nsend_mail = maybe\n", true, "", true, false, false, ""},
      {"[settings]\nmail_to = a@example.jp\nmail_method = SMTP\n", false, "SMTP サーバ（smtp_server）が未設定です",
       false, false, false, ""},
      {"[settings]\nmail_method = smtp\n", false, "宛先（mail_to）が未設定です", false, false, false, ""},
      {"[settings]\nteams_url = https://hook.example:8443/x/y\n", false, "宛先（mail_to）が未設定です", false, true,
       true, "hook.example:8443"},
      {"[settings]\nteams_url = hook.example/x\nsend_teams = no\n", false, "宛先（mail_to）が未設定です", false, true,
       false, ""},
  };
  // One object serves all cases, so each info() has to read the rewritten file again; a kept
  // record would repeat the first answers.
  Feedback fb;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    write("feedback.ini", c.text);
    const json info = fb.info();
    EXPECT_EQ(info["mail_ready"], c.mail_ready);
    EXPECT_EQ(info["mail_reason"], c.reason);
    EXPECT_EQ(info["send_mail"], c.send_mail);
    EXPECT_EQ(info["teams_ready"], c.teams_ready);
    EXPECT_EQ(info["send_teams"], c.send_teams);
    EXPECT_EQ(info["teams_host"], c.host);
  }
  write("feedback.ini", "[settings]\nmail_method = SMTP\n");
  EXPECT_EQ(fb.info()["mail_method_label"], "SMTP で直接送信");
}

TEST_F(FeedbackInfo, SetupKeepsWhatEmptyValuesWouldClearAndTheFileNameWins) {
  Feedback fb;
  fb.setup("Kelmora", "1.1.1", "画面 a", {{"x", "1"}});
  // Empty arguments mean "leave as it is", for the extra rows as well as for the three texts.
  json info = fb.setup("", "", "", {});
  EXPECT_EQ(info["app"], "Kelmora");
  EXPECT_EQ(info["version"], "1.1.1");
  EXPECT_EQ(info["screen"], "画面 a");
  EXPECT_EQ(fb.identity().extra.size(), 1u);
  // Names in the file override those given to setup(), in info() and in app_name() alike. The
  // version is set through its alias.
  write("feedback.ini", "[settings]\napp_name = 社内検索\nバージョン = 9\n");
  info = fb.info();
  EXPECT_EQ(info["app"], "社内検索");
  EXPECT_EQ(info["version"], "9");
  EXPECT_EQ(fb.app_name(), "社内検索");
}

// A reading creates a new record and does not write into the old one, so code that is still
// working with the earlier record sees unchanged values.
TEST_F(FeedbackInfo, ANewReadingReplacesTheRecordWhileAnOldHolderKeepsIts) {
  Feedback fb;
  write("feedback.ini", "[settings]\nmail_to = first@example.jp\n");
  const auto first = fb.reload_config();
  write("feedback.ini", "[settings]\nmail_to = second@example.jp\n");
  // Passing false accepts the record already held, even though the file has changed since.
  EXPECT_EQ(fb.load_config(false)->mail_to, "first@example.jp") << "held until read again";
  const auto second = fb.reload_config();
  EXPECT_EQ(first->mail_to, "first@example.jp");
  EXPECT_EQ(second->mail_to, "second@example.jp");
}

TEST_F(FeedbackInfo, DiagnosticLinesInTheirOrder) {
  Feedback fb;
  write("feedback.ini", "[settings]\nmail_to = a@example.jp\n");
  std::ostringstream out;
  EXPECT_EQ(diag_main(fb, {"--feedback-diag", "--screen"}, out), 0);
  std::istringstream lines(out.str());
  std::string line;
  // The heading is taken off first, so the indexes below count from the first detail line.
  std::getline(lines, line);
  EXPECT_NE(line.find("1.2"), std::string::npos);
  std::vector<std::string> rest;
  while (std::getline(lines, line)) rest.push_back(line);
  ASSERT_EQ(rest.size(), 11u);
  // Two spaces, the name padded to 18 columns and ": " make the 22 characters compared here. The
  // value is left out.
  EXPECT_EQ(rest[0].substr(0, 22), "  app               : ");
  EXPECT_EQ(rest[5], "  mail_to           : a@example.jp");
  EXPECT_EQ(rest[6], "  mail_ready        : True");
  EXPECT_EQ(rest[8], "  teams_ready       : False");
}

}  // namespace
}  // namespace quarvel::feedback
