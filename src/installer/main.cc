// quarvel-setup: installs the search tool for the current user, updates it in place, removes it.
// Without arguments it opens the setup window; --silent installs without one; --version prints
// the setup program's version. Its data (the payload, the page) travels appended to this
// executable and is unpacked into a temporary folder of its own at each start.
#include <chrono>
#include <cstdlib>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include "common/failure.h"
#include "common/unicode.h"
#include "installer/archive.h"
#include "installer/engine.h"
#include "installer/setup_window.h"
#include "installer/uninstall.h"
#include "platform/files.h"
#include "platform/paths.h"
#include "platform/words.h"

namespace {

using namespace quarvel;
using namespace quarvel::installer;
namespace fs = std::filesystem;

const char* const HELP =
    "使い方: quarvel-setup [--silent] [--uninstall] [--version] [--help]\n"
    "  （引数なし）        セットアップの画面を開きます\n"
    "  --silent, /s        画面を出さずに、設定ファイル quarvel-setup.ini のとおりにインストールします\n"
    "  --silent --uninstall  画面を出さずに、設定ファイルの install_dir から削除します\n"
    "  --version, -v       このインストーラの版を表示します\n"
    "  --help              この説明を表示します\n";

// Unpacks the data appended to this executable into a new temporary folder and makes it the
// setup data folder. Without appended data (a bare build) the program's own data folder serves.
std::optional<fs::path> unpack_own_data() {
  const fs::path exe = platform::executable_path();
  const std::optional<ArchiveSpan> span = find_appended_archive(exe);
  if (!span) return std::nullopt;
  const fs::path folder = make_run_folder(platform::private_temp_folder("quarvel-setup"));
  try {
    unpack_archive(exe, *span, folder);
  } catch (...) {
    std::error_code ec;
    fs::remove_all(folder, ec);
    throw;
  }
  set_setup_data_folder(folder);
  set_run_folder(folder);
  return folder;
}

// Prints every message as one line, ideographic spaces and empty lines included.
void print_line(const std::string& text) { std::cout << text << std::endl; }

int silent(bool uninstall) {
  const LoadedIni ini = load_ini();
  try {
    if (uninstall) {
      do_uninstall(ini.settings.at("install_dir"), print_line);
    } else {
      do_install(ini.settings.at("install_dir"), ini.settings, print_line);
    }
  } catch (const std::exception& e) {
    std::cerr << e.what() << std::endl;
    return 1;
  }
  return 0;
}

// The removal and install as the page sees them: each message, trimmed, as one log line.
Say page_say(InstallerUi& ui) {
  return [&ui](const std::string& text) {
    const std::string_view line = trim(text);
    if (!line.empty()) ui.log(std::string(line));
  };
}

int window_mode() {
  sweep_temp();
  LoadedIni ini = load_ini();
  const std::string install_dir = platform::expand_references(ini.settings.at("install_dir"));
  std::error_code ec;
  const bool installed = fs::exists(platform::os_path(install_dir) / platform::os_path(exe_file_name()), ec);
  const platform::DesktopWords& words = platform::desktop_words();
  const json config = {
      {"app", APP_NAME},
      {"version", app_version()},
      {"installer_version", INSTALLER_VERSION},
      {"lead",
       "登録したフォルダの中のファイル（テキスト・Word・Excel・PowerPoint・PDF）の中身を索引にして、言葉ですぐに探せるようにする"
       "Kelmoraです。管理者権限は要りません。"},
      {"install_dir", install_dir},
      {"state", installed ? "すでに入っています。［インストール］で新しい版に入れ替えます。設定（quarvel.ini）と索引は上書きしません。"
                          : "まだ入っていません。設定（quarvel.ini）と索引は、入れ直しても残ります。"},
      {"options",
       json::array({{{"key", "desktop"}, {"label", "デスクトップにショートカットを作る"}, {"default", true}},
                    {{"key", "startmenu"}, {"label", std::string(words.program_menu) + "に登録する"}, {"default", true}},
                    {{"key", "autostart"},
                     {"label", words.autostart},
                     {"sub", words.autostart_when},
                     {"default", as_bool(ini.settings.at("autostart"))}}})},
      {"uninstall", true},
  };
  const Options settings = ini.settings;
  auto on_install = [settings](const std::string& target, const json& checks, InstallerUi& ui) -> json {
    Options opts = settings;
    auto ticked = [&](const char* key, bool fallback) {
      const json value = checks.value(key, json(fallback));
      return value.is_boolean() ? value.get<bool>() : fallback;
    };
    const bool desktop = ticked("desktop", true), menu = ticked("startmenu", true);
    opts["desktop_shortcut"] = desktop ? "true" : "false";
    opts["startmenu_shortcut"] = menu ? "true" : "false";
    opts["autostart"] = ticked("autostart", false) ? "true" : "false";
    ui.progress(10);
    std::string exe;
    try {
      exe = do_install(target, opts, page_say(ui));
    } catch (const std::exception& e) {
      return {{"ok", false}, {"message", e.what()}};
    }
    ui.progress(100);
    const std::string message = install_done_message(desktop, menu, exe, merged());
    return {{"ok", true}, {"exe", exe}, {"message", message}};
  };
  auto on_uninstall = [](const std::string& target, const json& opts, InstallerUi& ui) -> json {
    ui.progress(30);
    const json remove_data = opts.value("remove_data", json(false));
    try {
      do_uninstall(target, page_say(ui), remove_data.is_boolean() && remove_data.get<bool>());
    } catch (const std::exception& e) {
      return {{"ok", false}, {"message", e.what()}};
    }
    ui.progress(100);
    return {{"ok", true}, {"message", "削除しました"}};
  };
  // What a removal keeps, so the page can say how large it is and offer to remove it as well.
  auto removal_info = [](const std::string& target) -> json {
    json items = json::array();
    const std::vector<UserData> data = user_data(target);
    for (const UserData& d : data) {
      items.push_back({{"name", d.name}, {"label", d.label}, {"bytes", d.bytes}, {"size", size_text(d.bytes)}});
    }
    return {{"ok", true}, {"items", items}, {"total", size_text(total_bytes(data))}};
  };
  return run(config, on_install, on_uninstall, removal_info);
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args;
  for (const std::string& a : platform::program_arguments(argc, argv)) args.push_back(to_lower(a));
  auto has = [&](std::initializer_list<const char*> names) {
    for (const std::string& a : args) {
      for (const char* n : names) {
        if (a == n) return true;
      }
    }
    return false;
  };
  if (has({"--version", "-v"})) {
    std::cout << APP_NAME << " インストーラ v" << INSTALLER_VERSION << std::endl;
    return 0;
  }
  if (has({"--help", "-h"})) {
    std::cout << HELP;
    return 0;
  }
  const bool quiet = has({"--silent", "/s"});
  int code = 0;
  std::optional<fs::path> unpacked;
  try {
    unpacked = unpack_own_data();
  } catch (const std::exception& e) {
    if (quiet) {
      std::cerr << e.what() << std::endl;
    } else {
      message_box(e.what(), std::string(APP_NAME) + " セットアップ");
    }
    return 1;
  }
  if (quiet) {
    code = silent(has({"--uninstall"}));
  } else {
    code = window_mode();
  }
  if (unpacked) {
    // The web engine's helper processes may still write into the window's storage for a moment
    // after it closes. What cannot be removed now is in the pending-delete list for the next run.
    std::error_code ec;
    for (int attempt = 0; attempt < 20; ++attempt) {
      fs::remove_all(*unpacked, ec);
      if (!fs::exists(*unpacked, ec)) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(150));
    }
  }
  std::cout.flush();
  // The window's helper threads must not hold the process once its work is done.
  std::_Exit(code);
}
