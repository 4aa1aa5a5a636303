#include "app/cli.h"

#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <ostream>
#include <thread>

#include "common/failure.h"
#include "index/indexer.h"
#include "index/kinds.h"
#include "platform/clock.h"

namespace quarvel::app {
namespace {

struct UsageError {
  std::string text;
};

std::string dump(const json& j) { return j.dump(2, ' ', false, json::error_handler_t::replace); }

std::string size_text(std::int64_t bytes) {
  char buf[32];
  if (bytes >= 1048576) {
    std::snprintf(buf, sizeof buf, "%.1f MB", static_cast<double>(bytes) / 1048576);
  } else if (bytes >= 1024) {
    std::snprintf(buf, sizeof buf, "%.1f KB", static_cast<double>(bytes) / 1024);
  } else {
    std::snprintf(buf, sizeof buf, "%lld B", static_cast<long long>(bytes));
  }
  return buf;
}

std::string kind_label(const std::string& kind) {
  for (auto [k, label] : index::KIND_LABEL) {
    if (k == kind) return std::string(label);
  }
  return kind;
}

// One line of progress: phase, counts and the time left.
std::string progress_line(const index::IndexStatus& s) {
  std::string line = s.phase.empty() ? "準備" : s.phase;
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
    line += eta >= 60 ? " 残り約 " + std::to_string((eta + 59) / 60) + " 分" : " 残り約 " + std::to_string(eta) + " 秒";
    if (s.eta_at) line += "（" + *s.eta_at + " ごろ）";
  }
  return line;
}

std::atomic<int> interrupts = 0;

void on_interrupt(int) {
  // The first Ctrl+C asks the run to stop and lets it close the index cleanly; a second one ends
  // the process at once.
  if (interrupts++ == 0) {
    index::INDEXER.cancel();
  } else {
    std::signal(SIGINT, SIG_DFL);
    std::raise(SIGINT);
  }
}

// Follows the program's index run in the foreground until it ends; a progress line on a terminal.
int follow_run(std::ostream& out, std::ostream& err) {
  interrupts = 0;
  auto previous = std::signal(SIGINT, on_interrupt);
  const bool tty = isatty(STDERR_FILENO);
  while (!index::INDEXER.wait_idle(0.25)) {
    if (tty) err << "\r\033[K" << progress_line(index::INDEXER.status()) << std::flush;
  }
  if (tty) err << "\r\033[K" << std::flush;
  std::signal(SIGINT, previous);
  const index::IndexStatus s = index::INDEXER.status();
  out << s.message << "\n";
  return s.message.starts_with("索引を更新しました") ? 0 : 1;
}

// A record with ok false: its message to the error stream, exit code 1.
int refused(const json& r, std::ostream& err) {
  err << r.value("message", std::string("失敗しました")) << "\n";
  return 1;
}

std::string next_arg(const std::vector<std::string>& args, std::size_t& i, const std::string& flag) {
  if (i + 1 >= args.size()) throw UsageError{flag + " の後に値が要ります"};
  return args[++i];
}

int cmd_search(const Bridge& b, const std::vector<std::string>& args, bool as_json, std::ostream& out,
               std::ostream& err) {
  json opts = json::object();
  std::string q;
  bool have_q = false;
  for (std::size_t i = 1; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a == "--kind") {
      opts["kinds"].push_back(next_arg(args, i, a));
    } else if (a == "--period") {
      opts["period"] = next_arg(args, i, a);
    } else if (a == "--root") {
      opts["root"] = next_arg(args, i, a);
    } else if (a == "--path") {
      opts["path_filter"] = next_arg(args, i, a);
    } else if (a == "--sort") {
      opts["sort"] = next_arg(args, i, a);
    } else if (a == "--browse") {
      opts["browse"] = true;
    } else if (!have_q) {
      q = a;
      have_q = true;
    } else {
      q += " " + a;  // unquoted words on the shell are one query
    }
  }
  const json r = b.call("search", json::array({q, opts}));
  if (as_json) {
    out << dump(r) << "\n";
    return r.value("ok", false) ? 0 : 1;
  }
  if (!r.value("ok", false)) return refused(r, err);
  if (r.value("empty", false)) {
    err << "検索語がありません。語を入れるか --browse を付けてください\n";
    return 1;
  }
  out << r["total"].get<std::int64_t>() << " 件（" << r["elapsed_ms"].get<std::int64_t>() << " ms）";
  if (r["limited"].get<bool>()) out << " うち先頭 " << r["items"].size() << " 件";
  out << "\n";
  if (!r["warn"].get<std::string>().empty()) out << r["warn"].get<std::string>() << "\n";
  for (const json& item : r["items"]) {
    out << "\n" << item["path"].get<std::string>() << "\n    [" << kind_label(item["kind"]) << "] "
        << size_text(item["size"]) << "  "
        << platform::local_time_text(item["mtime"].get<double>(), "%Y-%m-%d %H:%M") << "  id "
        << item["id"].get<std::int64_t>();
    if (item["status"] != "ok") out << "  " << item["status"].get<std::string>() << ": " << item["note"].get<std::string>();
    out << "\n";
    if (item.contains("snippets")) {
      for (const json& s : item["snippets"]) out << "    " << s.get<std::string>() << "\n";
    }
  }
  return 0;
}

int cmd_folders(const json& r, std::ostream& out, std::ostream& err) {
  if (!r.value("ok", false)) return refused(r, err);
  out << "索引: " << r["db"].get<std::string>() << "（" << size_text(r["db_size"]) << "・"
      << r["mode_label"].get<std::string>() << "）\n";
  if (r["mode"] != r["mode_want"]) {
    out << "次の更新で " << r["mode_want_label"].get<std::string>() << " に切り替えます\n";
  }
  out << "最終更新: " << (r["last_update"].get<std::string>().empty() ? "まだありません" : r["last_update"].get<std::string>())
      << "　全 " << r["total"].get<std::int64_t>() << " 件\n";
  if (r["folders"].empty()) out << "対象フォルダはありません（quarvel add-folder フォルダ で足せます）\n";
  for (const json& f : r["folders"]) {
    out << "\n" << f["path"].get<std::string>() << (f["exists"].get<bool>() ? "" : "（見つかりません）") << "\n    "
        << f["files"].get<std::int64_t>() << " 件・読めた " << f["ok"].get<std::int64_t>() << "・読めない "
        << f["bad"].get<std::int64_t>() << "・クラウドのみ " << f["cloud"].get<std::int64_t>() << "\n";
  }
  return 0;
}

int cmd_status(const json& r, const json& folders, std::ostream& out) {
  if (r.value("running", false)) {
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

}  // namespace

std::string usage() {
  return "使い方: quarvel <コマンド> [--json]\n"
         "  folders                      対象フォルダと索引のようす\n"
         "  add-folder フォルダ          対象フォルダを足して索引を作る\n"
         "  remove-folder フォルダ       対象フォルダを外す（索引からも消す）\n"
         "  index [--force]              索引を更新する（--force はすべて読み直す）\n"
         "  search 検索語 [--kind 種類]... [--period 1d|7d|30d|90d|365d] [--root フォルダ]\n"
         "         [--path 文字列] [--sort score|mtime_desc|mtime_asc|name|size_desc|path] [--browse]\n"
         "  preview ID                   索引にある本文を出す\n"
         "  problems                     読めなかったファイルの一覧\n"
         "  status                       更新のようす\n"
         "  call 操作 [JSON の引数配列]   どの操作でも呼ぶ（結果は JSON）\n"
         "検索語: 空白で区切ると AND、OR か | で OR、-語 か NOT 語 で除外、\"…\" で語句\n";
}

int run_cli(const Bridge& b, const std::vector<std::string>& raw, std::ostream& out, std::ostream& err) {
  std::vector<std::string> args;
  bool as_json = false;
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
      return args.empty() ? 2 : 0;
    }
    const std::string& cmd = args[0];
    auto need = [&](std::size_t n) {
      if (args.size() != n + 1) throw UsageError{cmd + " の引数の数が違います"};
    };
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
        if (!call_args.is_array()) call_args = json::array({call_args});
      }
      return emit(b.call(args[1], call_args));
    }
    if (cmd == "search") return cmd_search(b, args, as_json, out, err);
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
      out << r["message"].get<std::string>() << "\n";
      return cmd == "add-folder" ? follow_run(out, err) : 0;
    }
    if (cmd == "index") {
      if (args.size() > 2 || (args.size() == 2 && args[1] != "--force")) throw UsageError{"index [--force] の形で書いてください"};
      const json r = b.call("index_start", json::array({args.size() == 2}));
      if (!r["ok"].get<bool>()) return as_json ? emit(r) : refused(r, err);
      const int code = follow_run(as_json ? err : out, err);
      if (as_json) emit(b.call("index_status", json::array()));
      return code;
    }
    if (cmd == "preview") {
      need(1);
      const json r = b.call("preview", json::array({args[1]}));
      if (as_json) return emit(r);
      if (!r["ok"].get<bool>()) return refused(r, err);
      out << r["path"].get<std::string>() << "（" << r["chars"].get<std::int64_t>() << " 文字）\n\n"
          << r["body"].get<std::string>() << "\n";
      return 0;
    }
    if (cmd == "problems") {
      need(0);
      const json r = b.call("problems", json::array());
      if (as_json) return emit(r);
      if (!r["ok"].get<bool>()) return refused(r, err);
      for (const json& row : r["rows"]) {
        out << row["status"].get<std::string>() << "\t" << row["path"].get<std::string>() << "\t"
            << row["note"].get<std::string>() << "\n";
      }
      if (r["rows"].empty()) out << "読めなかったファイルはありません\n";
      return 0;
    }
    if (cmd == "status") {
      need(0);
      const json r = b.call("index_status", json::array());
      return as_json ? emit(r) : cmd_status(r, b.call("folders", json::array()), out);
    }
    throw UsageError{"そのコマンドはありません: " + cmd};
  } catch (const UsageError& e) {
    err << e.text << "\n" << usage();
    return 2;
  } catch (const Failure& f) {
    err << f.with_kind() << "\n";
    return 2;
  } catch (const std::exception& e) {
    err << "Error: " << e.what() << "\n";
    return 2;
  }
}

}  // namespace quarvel::app
