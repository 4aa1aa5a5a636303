/*
 * Turns command words into bridge operations and prints their records as Japanese text, or as JSON
 * with --json. run_cli takes --json out, picks the command and calls the bridge; the longer
 * commands have a function of their own for reading options or laying out the answer. Mistakes in
 * the command line travel as UsageError and end with exit code 2 in run_cli, as exceptions from
 * operations do, while a record that says no gives 1. Commands that begin an index run then hand
 * over to follow_run, which polls the shared index::INDEXER directly and not the bridge.
 */
#include "app/cli.h"

#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <ostream>
#include <thread>

#include "app/api.h"
#include "app/help_api.h"
#include "common/failure.h"
#include "common/unicode.h"
#include "index/indexer.h"
#include "index/kinds.h"
#include "platform/clock.h"
#include "platform/paths.h"
#include "search/query.h"

namespace quarvel::app {
namespace {

// Thrown for a mistake in the command line. It does not derive from std::exception, so the catch
// clause of its own in run_cli is what stops it.
struct UsageError {
  std::string text;
};

// Indents by two spaces and leaves non-ASCII text readable. With the replace handler a byte that
// is not UTF-8 becomes U+FFFD; the library's default would throw and the command would print no
// record.
std::string dump(const json& j) { return j.dump(2, ' ', false, json::error_handler_t::replace); }

// A kind that the table does not know is printed as its raw name, so a new kind still shows up
// before it has a label.
std::string kind_label(const std::string& kind) {
  for (auto [k, label] : index::KIND_LABEL) {
    if (k == kind) return std::string(label);
  }
  return kind;
}

// Falls back to the raw status in the same way as kind_label.
std::string status_label(const std::string& status) {
  for (auto [s, label] : index::STATUS_LABEL) {
    if (s == status) return std::string(label);
  }
  return status;
}

// One line of progress: phase, counts and the time left.
std::string progress_line(const index::IndexStatus& s) {
  std::string line = s.phase.empty() ? "準備" : s.phase;
  // While counting there is no total to compare with, so only the number scanned so far is given.
  // In other phases the count appears as done/total, and a total of 0 shows no count.
  if (s.phase == index::PHASE_COUNT) {
    line += " " + std::to_string(s.scanned) + " 件";
  } else if (s.todo_total > 0) {
    line += " " + std::to_string(s.todo_done) + "/" + std::to_string(s.todo_total) + " 件";
  }
  if (s.added || s.updated || s.errors) {
    line += "（追加 " + std::to_string(s.added) + "・更新 " + std::to_string(s.updated) + "・読めない " +
            std::to_string(s.errors) + "）";
  }
  if (s.eta) {
    const std::int64_t eta = *s.eta;
    // Minutes are rounded up, so the estimate is not understated: 59 stays "59 秒", 60 gives
    // (60+59)/60 = 1 minute and 61 gives 120/60 = 2 minutes.
    line += eta >= 60 ? " 残り約 " + std::to_string((eta + 59) / 60) + " 分" : " 残り約 " + std::to_string(eta) + " 秒";
    if (s.eta_at) line += "（" + *s.eta_at + " ごろ）";
  }
  return line;
}

// Ctrl+C presses during the run being followed. Shared by the signal handler and follow_run, hence
// atomic.
std::atomic<int> interrupts = 0;

void on_interrupt(int) {
  // The first Ctrl+C asks the run to stop and lets it close the index cleanly; a second one ends
  // the process at once.
  if (interrupts++ == 0) {
    index::INDEXER.cancel();
  } else {
    // The default action must be back before the raise, or the raised signal would come to this
    // handler again.
    std::signal(SIGINT, SIG_DFL);
    std::raise(SIGINT);
  }
}

// Follows the program's index run in the foreground until it ends: a progress line on a terminal,
// else a plain line at each change of phase and every PLAIN_EVERY_SEC, so that a log or a pipe
// never waits in silence. With `quiet`, the closing message is written only when the run did not
// succeed.
constexpr double PLAIN_EVERY_SEC = 10;

int follow_run(std::ostream& out, std::ostream& err, bool quiet = false) {
  // Starts the count afresh: a press left over from an earlier run would make the first Ctrl+C of
  // this one end the process instead of asking the run to stop.
  interrupts = 0;
  // The handler found here is put back after the loop, so Ctrl+C means "stop the run" only while a
  // run is followed.
  auto previous = std::signal(SIGINT, on_interrupt);
  const bool tty = isatty(STDERR_FILENO);
  // Unset differs from every phase, even an empty one, so the first pass writes a line at once
  // when there is no terminal.
  std::optional<std::string> last_phase;
  double last_line = 0;
  // If the run is already over at this point, the body is skipped and only the closing message is
  // written.
  for (index::IndexStatus s = index::INDEXER.status(); s.running; s = index::INDEXER.status()) {
    if (tty) {
      // Returns to the start of the line and clears it first, so a short line leaves no tail of a
      // longer one behind it.
      err << "\r\033[K" << progress_line(s) << std::flush;
    } else if (const double now = platform::now_seconds(); s.phase != last_phase || now - last_line >= PLAIN_EVERY_SEC) {
      err << progress_line(s) << "\n" << std::flush;
      last_phase = s.phase;
      last_line = now;
    }
    // Paces the loop; a true answer ends it without waiting for another status.
    if (index::INDEXER.wait_idle(0.25)) break;
  }
  if (tty) err << "\r\033[K" << std::flush;
  std::signal(SIGINT, previous);
  // Read again, because the loop can end through wait_idle while its last status still describes a
  // run in progress.
  const index::IndexStatus s = index::INDEXER.status();
  // Success is recognised by the opening words of the closing message, and any other message gives
  // exit code 1. Whoever rewords that message in the indexer must change this text too.
  const bool done = s.message.starts_with("索引を更新しました");
  if (!quiet) {
    out << s.message << "\n";
  } else if (!done) {
    err << s.message << "\n";
  }
  return done ? 0 : 1;
}

// A record with ok false: its message to the error stream, exit code 1.
int refused(const json& r, std::ostream& err) {
  err << r.value("message", std::string("失敗しました")) << "\n";
  return 1;
}

// Text from files and folders as a terminal can show it: a line feed, a tab or a byte that is not
// UTF-8 would break the line or garble the screen, so each is written as a visible escape (\n, \t,
// \xNN). Paths also double a backslash, so that every escape reads back to one name.
std::string shown(std::string_view text, bool is_path) {
  // A path is first turned from the program's text form into the bytes of its name on disk, so the
  // escapes below describe the real name.
  const std::string bytes = is_path ? platform::os_path(text).string() : std::string(text);
  std::string out;
  out.reserve(bytes.size());
  // Writes one byte as two hex digits: 0x1b gives 0x1b >> 4 = 1 and 0x1b & 15 = 11, so "\x1b".
  auto hex = [&out](unsigned char b) {
    static constexpr char DIGITS[] = "0123456789abcdef";
    out += "\\x";
    out += DIGITS[b >> 4];
    out += DIGITS[b & 15];
  };
  std::size_t i = 0;
  while (i < bytes.size()) {
    // Plain char may be signed; without the cast a byte above 0x7f could be negative and pass for
    // ASCII below.
    const auto b = static_cast<unsigned char>(bytes[i]);
    if (b < 0x80) {
      if (b == '\n') {
        out += "\\n";
      } else if (b == '\t') {
        out += "\\t";
      } else if (b == '\r') {
        out += "\\r";
      } else if (b < 0x20 || b == 0x7f) {
        // This includes ESC (0x1b), so a file name cannot begin a terminal control sequence.
        hex(b);
      } else if (b == '\\' && is_path && !platform::is_windows()) {  // Windows' separator stays as it is
        out += "\\\\";
      } else {
        out += static_cast<char>(b);
      }
      ++i;
      continue;
    }
    // The lead byte only announces a length, and is_valid_utf8 decides below. With 0xe3 three
    // bytes are expected; if the text ends after two, seq is too short and 0xe3 is escaped alone.
    // A stray continuation byte (0x80 to 0xbf) gets length 1 and is escaped as well.
    const std::size_t len = b >= 0xf0 ? 4 : b >= 0xe0 ? 3 : b >= 0xc0 ? 2 : 1;
    const std::string_view seq = std::string_view(bytes).substr(i, len);
    if (len > 1 && seq.size() == len && is_valid_utf8(seq)) {
      // C1 control characters (U+0080..U+009F) move the cursor on some terminals.
      if (b == 0xc2 && static_cast<unsigned char>(seq[1]) < 0xa0) {
        // U+0085, bytes c2 85, comes out as "\xc2\x85", while U+00A0, bytes c2 a0, is passed
        // through.
        hex(static_cast<unsigned char>(seq[0]));
        hex(static_cast<unsigned char>(seq[1]));
      } else {
        out += seq;
      }
      i += len;
    } else {
      hex(b);
      // Moves on by a single byte, so a whole character right after a broken one is still
      // recognised.
      ++i;
    }
  }
  return out;
}

// `text` with every occurrence of the hit terms in bold colour (letter case ignored).
std::string marked(const std::string& text, const std::vector<std::string>& terms, bool color) {
  if (!color || terms.empty()) return text;
  const std::u32string chars = to_u32(text);
  std::u32string folded;
  folded.reserve(chars.size());
  // Each character is folded by itself, so folded[k] always belongs to chars[k] and a match
  // position can be used on the original text. A character whose lower case is not exactly one
  // code point stays unfolded.
  for (char32_t c : chars) {
    std::string one;
    append_utf8(one, c);
    const std::u32string low = to_u32(to_lower(one));
    folded.push_back(low.size() == 1 ? low[0] : c);  // keep positions aligned
  }
  std::vector<bool> hit(chars.size(), false);
  for (const std::string& term : terms) {
    const std::u32string t = to_u32(to_lower(term));
    if (t.empty()) continue;
    // The search goes on one character after each match, not after its end, so overlapping matches
    // count: "aa" in "aaa" is found at 0 and 1 and all three characters are marked.
    for (std::size_t at = folded.find(t); at != std::u32string::npos; at = folded.find(t, at + 1)) {
      for (std::size_t k = 0; k < t.size(); ++k) hit[at + k] = true;
    }
  }
  std::string out;
  bool on = false;
  for (std::size_t k = 0; k < chars.size(); ++k) {
    // Codes are written only where the state changes, so neighbouring or overlapping hits share
    // one pair. With "b" as the term, "abc" becomes a, colour on, b, colour off, c.
    if (hit[k] != on) {
      out += hit[k] ? "\033[1;31m" : "\033[0m";
      on = hit[k];
    }
    append_utf8(out, chars[k]);
  }
  // A hit that reaches the end of the text still needs its reset, or the colour would run on into
  // whatever is printed next.
  if (on) out += "\033[0m";
  return out;
}

// The accepted values of a choice, for a usage message: "a|b|c".
template <typename Pairs>
std::string choices(const Pairs& pairs, std::string_view first = {}) {
  std::string out(first);
  for (const auto& p : pairs) out += (out.empty() ? "" : "|") + std::string(p.first);
  return out;
}

// Returns the value unchanged or throws a UsageError that lists what is accepted. `first` is a
// value allowed besides the table, such as "all"; when it is empty there is no such extra, and an
// empty value is not let in by it.
template <typename Pairs>
std::string checked_choice(const std::string& flag, const std::string& value, const Pairs& pairs,
                           std::string_view first = {}) {
  bool known = value == first && !first.empty();
  for (const auto& p : pairs) known = known || p.first == value;
  if (!known) throw UsageError{flag + " に使える値は " + choices(pairs, first) + " です（" + value + " は使えません）"};
  return value;
}

// std::stoll stops quietly at the first character it can't use, so the whole text must have been
// consumed: "12x" uses 2 of 3 characters and is refused. Text without a number and numbers out of
// range throw, which sets `used` to 0. The empty text needs its own test, since 0 would then equal
// its size.
std::int64_t positive_number(const std::string& flag, const std::string& value) {
  std::size_t used = 0;
  long long n = 0;
  try {
    n = std::stoll(value, &used);
  } catch (const std::exception&) {
    used = 0;
  }
  if (used != value.size() || value.empty() || n <= 0) throw UsageError{flag + " には 1 以上の整数を書いてください: " + value};
  return n;
}

// Moves the caller's index onto the value, so the caller's loop goes on behind it. The value is
// taken as it stands, even if it looks like an option.
std::string next_arg(const std::vector<std::string>& args, std::size_t& i, const std::string& flag) {
  if (i + 1 >= args.size()) throw UsageError{flag + " の後に値が要ります"};
  return args[++i];
}

int cmd_search(const Bridge& b, const std::vector<std::string>& args, bool as_json, bool color,
               std::ostream& out, std::ostream& err) {
  json opts = json::object();
  std::string q;
  bool have_q = false;
  bool words_only = false;  // after "--" every argument is a word of the query
  std::optional<std::int64_t> limit;
  for (std::size_t i = 1; i < args.size(); ++i) {
    // `a` still names the option after next_arg has moved i on to its value, which the error
    // messages depend on.
    const std::string& a = args[i];
    // Only two hyphens make an option. A single one, as in "-語", stays in the query, where it
    // excludes a word.
    if (words_only || !a.starts_with("--")) {
      q += (have_q ? " " : "") + a;  // unquoted words on the shell are one query
      have_q = true;
    } else if (a == "--") {
      words_only = true;
    } else if (a == "--kind") {
      // push_back turns the missing entry into an array, so repeated --kind options add up; for
      // the other options with a value the last one wins.
      opts["kinds"].push_back(checked_choice(a, next_arg(args, i, a), index::KIND_LABEL));
    } else if (a == "--period") {
      opts["period"] = checked_choice(a, next_arg(args, i, a), search::PERIODS, "all");
    } else if (a == "--root") {
      opts["root"] = next_arg(args, i, a);
    } else if (a == "--path") {
      opts["path_filter"] = next_arg(args, i, a);
    } else if (a == "--sort") {
      opts["sort"] = checked_choice(a, next_arg(args, i, a), search::SORTS, "score");
    } else if (a == "--browse") {
      opts["browse"] = true;
    } else if (a == "--limit") {
      limit = positive_number(a, next_arg(args, i, a));
    } else {
      throw UsageError{"search にそのオプションはありません: " + a};
    }
  }
  json r = b.call("search", json::array({q, opts}));
  // The limit is not sent with the query but cuts the answer here, for text and JSON alike.
  // "total" stays as it was and still counts all the hits.
  if (limit && r.contains("items") && r["items"].size() > static_cast<std::size_t>(*limit)) {
    r["items"].erase(r["items"].begin() + static_cast<std::ptrdiff_t>(*limit), r["items"].end());
  }
  // An empty query is a usage mistake with exit code 2. With --json the record is printed before
  // the throw, so a script gets it as well.
  if (r.value("empty", false)) {
    if (as_json) out << dump(r) << "\n";
    throw UsageError{"検索語がありません。語を入れるか --browse を付けてください"};
  }
  if (as_json) {
    out << dump(r) << "\n";
    return r.value("ok", false) ? 0 : 1;
  }
  if (!r.value("ok", false)) return refused(r, err);
  const std::vector<std::string> terms = r.value("terms", std::vector<std::string>{});
  const std::int64_t total = r["total"].get<std::int64_t>();
  out << total << " 件（" << r["elapsed_ms"].get<std::int64_t>() << " ms）";
  // Says so when the list is shorter than the total: 40 hits with --limit 5 print "40 件" and "うち先頭
  // 5 件".
  if (static_cast<std::int64_t>(r["items"].size()) < total) out << " うち先頭 " << r["items"].size() << " 件";
  out << "\n";
  if (!r["warn"].get<std::string>().empty()) out << r["warn"].get<std::string>() << "\n";
  if (!r.value("note", "").empty()) out << r["note"].get<std::string>() << "\n";
  for (const json& item : r["items"]) {
    // Escaping comes before marking. The other way round, shown() would turn the ESC bytes of the
    // colour codes into visible "\x1b" text.
    out << "\n" << marked(shown(item["path"].get<std::string>(), true), terms, color) << "\n    ["
        << kind_label(item["kind"]) << "] " << size_text(item["size"]) << "  "
        << platform::local_time_text(item["mtime"].get<double>(), "%Y-%m-%d %H:%M") << "  id "
        << item["id"].get<std::int64_t>();
    if (item["status"] != "ok") {
      out << "  " << status_label(item["status"].get<std::string>()) << ": " << shown(item["note"].get<std::string>(), false);
    }
    out << "\n";
    if (item.contains("snippets")) {
      for (const json& s : item["snippets"]) out << "    " << marked(shown(s.get<std::string>(), false), terms, color) << "\n";
    }
  }
  return 0;
}

int cmd_folders(const json& r, std::ostream& out, std::ostream& err) {
  if (!r.value("ok", false)) return refused(r, err);
  out << "索引: " << shown(r["db"].get<std::string>(), true) << "（" << size_text(r["db_size"]) << "・"
      << r["mode_label"].get<std::string>() << "）\n";
  // The index can still be in one mode while the settings ask for another; the difference is
  // mentioned only when there is one.
  if (r["mode"] != r["mode_want"]) {
    out << "次の更新で " << r["mode_want_label"].get<std::string>() << " に切り替えます\n";
  }
  out << "最終更新: " << (r["last_update"].get<std::string>().empty() ? "まだありません" : r["last_update"].get<std::string>())
      << "　全 " << r["total"].get<std::int64_t>() << " 件\n";
  if (r["folders"].empty()) out << "対象フォルダはありません（quarvel add-folder フォルダ で足せます）\n";
  for (const json& f : r["folders"]) {
    out << "\n" << shown(f["path"].get<std::string>(), true) << (f["exists"].get<bool>() ? "" : "（見つかりません）") << "\n    "
        << f["files"].get<std::int64_t>() << " 件・読めた " << f["ok"].get<std::int64_t>() << "・読めない "
        << f["bad"].get<std::int64_t>() << "・クラウドのみ " << f["cloud"].get<std::int64_t>();
    // This count may be absent from the record, which is read as 0, and it is printed only when
    // above 0.
    if (const std::int64_t names = f.value("name_only", std::int64_t{0}); names > 0) out << "・名前だけ " << names;
    out << "\n";
  }
  return 0;
}

// The first case that fits wins: a run of this process, a run elsewhere, a message in the record,
// and last the idle line, the one place where `folders` is used. The exit code is 0 in all four.
int cmd_status(const json& r, const json& folders, std::ostream& out) {
  if (r.value("running", false)) {
    // The record is turned back into an IndexStatus so that progress_line words it just as it does
    // while a run is followed.
    index::IndexStatus s;
    s.phase = r.value("phase", "");
    s.scanned = r.value("scanned", 0);
    s.todo_done = r.value("todo_done", 0);
    s.todo_total = r.value("todo_total", 0);
    s.added = r.value("added", 0);
    s.updated = r.value("updated", 0);
    s.errors = r.value("errors", 0);
    if (r.contains("eta") && r["eta"].is_number()) s.eta = r["eta"].get<std::int64_t>();
    if (r.contains("eta_at")) s.eta_at = r["eta_at"].get<std::string>();
    out << "更新中: " << progress_line(s) << "\n";
  } else if (r.value("elsewhere", false)) {
    out << r.value("elsewhere_message", "") << "\n";
  } else if (r.contains("message")) {
    out << r["message"].get<std::string>() << "\n";
  } else {
    out << "更新していません";
    const std::string last = folders.value("last_update", "");
    if (!last.empty()) out << "（最終更新: " << last << "）";
    out << "\n";
  }
  return 0;
}

// `why PATH`: why the file is or is not in the index.
int cmd_why(const Bridge& b, const std::vector<std::string>& args, bool as_json, std::ostream& out, std::ostream& err) {
  if (args.size() != 2) throw UsageError{"why パス の形で書いてください"};
  const json r = b.call("explain", json::array({args[1]}));
  if (as_json) {
    out << dump(r) << "\n";
    return r.value("ok", false) ? 0 : 1;
  }
  if (!r.value("ok", false)) return refused(r, err);
  // Nothing at the path and nothing in the index: most likely a typing mistake, which a script
  // must be able to tell from an answer.
  std::error_code ec;
  const std::string path = r["path"].get<std::string>();
  // symlink_status looks at the link itself, so a link whose target is missing still counts as
  // something at the path. The reason "gone" is let through, because the operation has an answer
  // about a file that is no longer there.
  if (r.value("reason", "") != "gone" && !std::filesystem::exists(std::filesystem::symlink_status(platform::os_path(path), ec))) {
    err << shown(path, true) << "\nそこにはファイルもフォルダもありません。パスを確かめてください\n";
    return 1;
  }
  out << shown(path, true) << "\n" << shown(r["message"].get<std::string>(), false) << "\n";
  return 0;
}

}  // namespace

// The values for --kind, --period and --sort come from the same tables that checked_choice tests,
// so the help and the accepted values change together.
std::string usage() {
  return "使い方: quarvel [コマンド] [--json]\n"
         "  （コマンドなし）                 窓を開く（画面が無いときはブラウザで使う形で始める）\n"
         "  --serve [--port 番号]            このマシンのブラウザで使う形で始める（アドレスを出す）\n"
         "  folders                          対象フォルダと索引のようす\n"
         "  add-folder フォルダ              対象フォルダを足して索引を作る\n"
         "  remove-folder フォルダ           対象フォルダを外す（索引からも消す）\n"
         "  index [--force]                  索引を更新する（--force はすべて読み直す）\n"
         "  index --rebuild                  壊れた索引を脇へ移して作り直す\n"
         "  search 検索語 [オプション]       探す（語が無ければ --browse で絞り込みだけの一覧）\n"
         "      --kind " + choices(index::KIND_LABEL) + "（くり返せる）\n"
         "      --period " + choices(search::PERIODS, "all") + "\n"
         "      --sort " + choices(search::SORTS, "score") + "\n"
         "      --root フォルダ  --path パスに含む文字列  --limit 件数  --browse\n"
         "      -- のあとは、- で始まる語もそのまま検索語\n"
         "  preview ID                       索引にある本文を出す\n"
         "  problems                         読めなかったファイルの一覧\n"
         "  status                           更新のようす\n"
         "  why パス                         そのファイルが見つかる・見つからないわけ\n"
         "  call 操作 [JSON の引数配列]       どの操作でも呼ぶ（結果は JSON）\n"
         "  --help                           この説明\n"
         "  --version                        版を出す\n"
         "検索語: 空白で区切ると AND、OR か | で OR、-語 か NOT 語 で除外、\"…\" で語句\n"
         "端末では当たった語に色を付けます（NO_COLOR を設定すると付けません）\n";
}

int run_cli(const Bridge& b, const std::vector<std::string>& raw, std::ostream& out, std::ostream& err, bool color) {
  std::vector<std::string> args;
  bool as_json = false;
  // --json is taken out wherever it stands, so args[0] is the command and the counts below see
  // only its own arguments.
  for (const std::string& a : raw) {
    if (a == "--json") {
      as_json = true;
    } else {
      args.push_back(a);
    }
  }
  try {
    if (args.empty() || args[0] == "--help" || args[0] == "-h" || args[0] == "help") {
      out << usage();
      // Help that was asked for is a success; a call without a command prints the same text but
      // counts as a usage mistake.
      return args.empty() ? 2 : 0;
    }
    const std::string& cmd = args[0];
    if (cmd == "--version" || cmd == "-V") {
      out << APP_NAME << " " << APP_VERSION << "（" << APP_BUILD << "）\n";
      return 0;
    }
    // n does not include the command name: need(1) asks for args.size() == 2.
    auto need = [&](std::size_t n) {
      if (args.size() != n + 1) throw UsageError{cmd + " の引数の数が違います"};
    };
    // The exit code is 1 only for an object that has "ok" set to false. Lists and records without
    // "ok" count as success.
    auto emit = [&](const json& r) {
      out << dump(r) << "\n";
      return r.is_object() && r.contains("ok") && !r["ok"].get<bool>() ? 1 : 0;
    };
    if (cmd == "call") {
      if (args.size() < 2 || args.size() > 3) throw UsageError{"call 操作 [JSON] の形で書いてください"};
      json call_args = json::array();
      if (args.size() == 3) {
        call_args = parse_args(args[2]);
        if (call_args.is_discarded()) throw UsageError{"JSON として読めません: " + args[2]};
        // A single value may be written without brackets: 5 becomes [5]. An array is taken as the
        // whole argument list, so one argument that is itself an array must be written as [[1,2]].
        if (!call_args.is_array()) call_args = json::array({call_args});
      }
      // A fresh program folder gets its initial FAQ before the first FAQ operation, as the window does.
      if (args[1].starts_with("faq_")) seed_faq();
      return emit(b.call(args[1], call_args));
    }
    if (cmd == "search") return cmd_search(b, args, as_json, color, out, err);
    if (cmd == "folders") {
      need(0);
      const json r = b.call("folders", json::array());
      return as_json ? emit(r) : cmd_folders(r, out, err);
    }
    if (cmd == "add-folder" || cmd == "remove-folder") {
      need(1);
      const json r = b.call(cmd == "add-folder" ? "add_folder" : "remove_folder", json::array({args[1]}));
      if (as_json) return emit(r);
      if (!r["ok"].get<bool>()) return refused(r, err);
      std::string message = r["message"].get<std::string>();
      if (cmd == "add-folder") {
        // The run's own closing line follows, so the line that it began is not left standing.
        const std::string started = "\n" + std::string(INDEXING_STARTED);
        const bool running = message.ends_with(started);
        if (running) message.resize(message.size() - started.size());
        out << message << "\n" << std::flush;
        // There is a run to follow only if the message ended with the started line; otherwise the
        // folder was added and the command is done.
        return running ? follow_run(out, err) : 0;
      }
      out << message << "\n" << std::flush;
      // The folder's files are out of every answer now; the run the removal began clears their
      // stored texts and gives the space back, which takes a while on a large folder. It is
      // followed, with its progress, and may be stopped: the next update finishes it.
      if (!index::INDEXER.running()) return 0;
      err << "索引ファイルの片づけを続けます（検索にはもう出ません。Ctrl+C で止めると、残りは次の更新で片づけます）\n";
      return follow_run(out, err, true);
    }
    if (cmd == "index") {
      if (args.size() > 2 || (args.size() == 2 && args[1] != "--force" && args[1] != "--rebuild")) {
        throw UsageError{"index [--force | --rebuild] の形で書いてください"};
      }
      const bool rebuild = args.size() == 2 && args[1] == "--rebuild";
      const json r = rebuild ? b.call("index_rebuild", json::array())
                             : b.call("index_start", json::array({args.size() == 2}));
      if (rebuild && r["ok"].get<bool>() && !as_json) out << r["message"].get<std::string>() << "\n";
      if (!r["ok"].get<bool>()) return as_json ? emit(r) : refused(r, err);
      // With --json the closing sentence goes to the error stream, which leaves only the final
      // status record on `out`. The exit code comes from the run, not from that record.
      const int code = follow_run(as_json ? err : out, err);
      if (as_json) emit(b.call("index_status", json::array()));
      return code;
    }
    if (cmd == "preview") {
      need(1);
      // The ID is checked before the bridge is called, so "abc" or 0 is a usage mistake and not an
      // answer from the operation.
      const json r = b.call("preview", json::array({positive_number("preview の ID", args[1])}));
      if (as_json) return emit(r);
      if (!r["ok"].get<bool>()) return refused(r, err);
      out << shown(r["path"].get<std::string>(), true) << "（" << r["chars"].get<std::int64_t>() << " 文字）\n\n"
          << r["body"].get<std::string>() << "\n";
      return 0;
    }
    if (cmd == "problems") {
      need(0);
      const json r = b.call("problems", json::array());
      if (as_json) return emit(r);
      if (!r["ok"].get<bool>()) return refused(r, err);
      for (const json& row : r["rows"]) {
        // One row per file with tabs between the fields. shown() escapes tabs and line feeds
        // inside the path and the note, so neither can split a row or add a column.
        out << status_label(row["status"].get<std::string>()) << "\t" << shown(row["path"].get<std::string>(), true) << "\t"
            << shown(row["note"].get<std::string>(), false) << "\n";
      }
      // Without a "total" the rows are taken to be the whole list, and the line about further
      // files is left out.
      const std::int64_t total = r.value("total", static_cast<std::int64_t>(r["rows"].size()));
      if (r["rows"].empty()) out << "読めなかったファイルはありません\n";
      if (total > static_cast<std::int64_t>(r["rows"].size())) {
        out << "ほかに " << total - static_cast<std::int64_t>(r["rows"].size()) << " 件あります（全 " << total
            << " 件のうち先頭 " << r["rows"].size() << " 件を出しました）\n";
      }
      return 0;
    }
    if (cmd == "status") {
      need(0);
      const json r = b.call("index_status", json::array());
      return as_json ? emit(r) : cmd_status(r, b.call("folders", json::array()), out);
    }
    if (cmd == "why") return cmd_why(b, args, as_json, out, err);
    if (cmd.starts_with("-")) throw UsageError{"そのオプションはありません: " + cmd};
    throw UsageError{"そのコマンドはありません: " + cmd};
  } catch (const UsageError& e) {
    // The reason and a pointer: the whole help would scroll the reason away.
    err << e.text << "\n" << HELP_POINTER << "\n";
    return 2;
  } catch (const Failure& f) {
    // The failure's own sentence: its kind is a name for programs and the log, not for people.
    err << f.what() << "\n";
    return 2;
  } catch (const std::exception& e) {
    err << "失敗しました: " << e.what() << "\n";
    return 2;
  }
}

}  // namespace quarvel::app
