/*
 * Installs the payload folder into a chosen folder and reports each step through the `say`
 * callback, with fatal problems thrown as failures. do_install drives the run: it checks the
 * target, refuses while the program is in use, sweeps files set aside earlier, copies the tree,
 * tidies old pages and then handles shortcuts. Copying keeps protected settings when asked and
 * renames files that refuse to be overwritten. Options come from load_ini or the caller, with
 * defaults() filling the gaps. Two pieces of state outlive a call: the data folder override, under
 * its mutex, and the merged keys of the latest run.
 */
#include "installer/engine.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <fstream>
#include <mutex>
#include <sstream>

#include "common/failure.h"
#include "common/unicode.h"
#include "installer/merge.h"
#include "platform/clock.h"
#include "platform/desktop.h"
#include "platform/files.h"
#include "platform/paths.h"
#include "platform/words.h"
#include "platform/processes.h"

namespace quarvel::installer {

namespace fs = std::filesystem;

namespace {

std::mutex data_folder_mu;
std::optional<fs::path> data_folder_override;  // Guarded by data_folder_mu.

// Cleared by do_install, filled by keep_existing and handed out by merged().
std::vector<std::string> merged_keys;  // Belongs to the install run in progress.

// Looks at the link itself, not at what it leads to, so a dangling link still counts as present.
bool present(const fs::path& p) {
  std::error_code ec;
  return fs::exists(fs::symlink_status(p, ec));
}

// A symbolic link does not count as a file here, even when it leads to one.
bool is_file(const fs::path& p) {
  std::error_code ec;
  return fs::is_regular_file(fs::symlink_status(p, ec));
}

std::string time_suffix() { return platform::local_time_text(platform::now_seconds(), "%Y%m%d_%H%M%S"); }

// Only `s` is lower-cased, so `tail` has to be passed in lower case.
bool ends_with_ignoring_case(std::string_view s, std::string_view tail) {
  if (s.size() < tail.size()) return false;
  for (std::size_t i = 0; i < tail.size(); ++i) {
    const char a = s[s.size() - tail.size() + i];
    if (std::tolower(static_cast<unsigned char>(a)) != tail[i]) return false;
  }
  return true;
}

bool is_protected(std::string_view name) {
  return std::find(PROTECTED.begin(), PROTECTED.end(), name) != PROTECTED.end();
}

// ".old_" and a local time YYYYMMDD_HHMMSS at the end of a name, letter case ignored.
bool is_old_name(std::string_view name) {
  constexpr std::string_view mark = ".old_";
  // The 15 characters are eight digits, one "_" and six digits, which puts the underscore at index
  // 8 of the tail. The length check also keeps the substr calls in range.
  if (name.size() < mark.size() + 15) return false;
  const std::string_view tail = name.substr(name.size() - 15);
  if (!ends_with_ignoring_case(name.substr(0, name.size() - 15), mark)) return false;
  for (std::size_t i = 0; i < tail.size(); ++i) {
    if (i == 8 ? tail[i] != '_' : !std::isdigit(static_cast<unsigned char>(tail[i]))) return false;
  }
  return true;
}

// The main page and versioned copies of it: "quarvel", any run of "_", "v", digits and ".", then
// ".html", letter case ignored.
bool is_stale_html(std::string_view name) {
  std::string lower;
  for (char c : name) lower += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (!lower.starts_with("quarvel") || !lower.ends_with(".html") || lower.size() < 12) return false;
  // 12 is the 7 characters of "quarvel" plus the 5 of ".html". "quarvel_v1.2.html" leaves "_v1.2"
  // and qualifies, "quarvel_old.html" leaves letters and does not, and plain "quarvel.html" leaves
  // an empty middle, which qualifies.
  const std::string_view middle = std::string_view(lower).substr(7, lower.size() - 12);
  return middle.find_first_not_of("_v0123456789.") == std::string_view::npos;
}

// The errors for which copy_one tries renaming the target out of the way. Other errors, such as a
// full disk, would not be cured by that and are reported at once.
bool access_refused(int err) { return err == EACCES || err == EPERM || err == ETXTBSY || err == EBUSY; }

std::string read_text_file(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::ostringstream bytes;
  bytes << in.rdbuf();
  return bytes.str();
}

struct CopyCounts {
  int copied = 0;
  int kept = 0;
  std::vector<std::string> set_aside;  // relative paths
};

// A kept settings file: a distribution copy beside it, and new keys merged into quarvel.ini.
void keep_existing(const fs::path& from, const fs::path& to, const std::string& name, const Say& say) {
  // Nothing in here stops the install: a failed distribution copy is passed over, and a failed
  // merge becomes a progress line that points the user to that copy.
  say("　既存を残す: " + name);
  if (ends_with_ignoring_case(name, ".ini")) {
    fs::path dist = to;
    // Appended to the full name, so quarvel.ini gets a neighbour called quarvel.ini.配布時. The
    // suffix is not ASCII and therefore goes through os_path.
    dist += platform::os_path(".配布時");
    try {
      copy_with_times(from, dist);
      say("　　配布時の " + name + " は " + name + ".配布時 として隣に置きました");
    } catch (const fs::filesystem_error&) {
      // The distribution copy is a convenience; the install goes on without it.
    }
  }
  // Other protected files are left as they are; only this one gains missing keys.
  if (name != MERGE_INI_NAME) return;
  try {
    std::vector<std::string> keys = merge_new_keys(from, to, MERGE_INI_SECTIONS);
    if (keys.empty()) {
      say("　　" + name + " に足りない設定項目はありません");
      return;
    }
    // Kept for merged(), so that the closing message can name the new settings after the run.
    merged_keys = keys;
    say("　　" + name + " に新しい設定項目を " + std::to_string(keys.size()) + " 個書き足しました（既存の値はそのまま）: " +
        join(keys, "、"));
    say("　　書き足す前の " + name + " は .bak_<日時> として隣に残しました");
  } catch (const std::exception& e) {
    say("　　" + name + " への書き足しはできませんでした（" + e.what() + "）。" + name + ".配布時 を見て書き写してください");
  }
}

// Copies one payload file over its target; a target that refuses to be written is set aside first.
void copy_one(const fs::path& from, const fs::path& to, const fs::path& dst, CopyCounts& counts, const Say& say) {
  // Tries a plain copy first. If access is refused, the old file is renamed by set_aside and the
  // copy is tried once more into the freed name; only when that fails too is the user asked to
  // close the program.
  try {
    copy_with_times(from, to);
    ++counts.copied;
    return;
  } catch (const fs::filesystem_error& e) {
    const int err = e.code().value();
    if (!access_refused(err)) throw file_error("コピーできません（" + to.string() + "）", err);
    std::string reason = system_message(err);
    // With no file at the target, the refusal cannot come from that file, so there is nothing to
    // rename. set_aside returns an empty string when the rename fails.
    if (present(to) && !set_aside(to).empty()) {
      try {
        copy_with_times(from, to);
        ++counts.copied;
        const std::string rel = to.lexically_relative(dst).string();
        counts.set_aside.push_back(rel);
        say("　使用中のため名前を変えてよけ、新しいものを置きました: " + rel);
        return;
      } catch (const fs::filesystem_error& again) {
        // The message at the end then shows why the second attempt failed, not the first.
        reason = system_message(again.code().value());
      }
    }
    throw Failure("FileError", "上書きできませんでした（別のプロセスが使用中）:\n  " + to.string() + "\n" +
                                   std::string(APP_NAME) + "の窓を閉じ、" + std::string(platform::desktop_words().process_tool) +
                                   "に " + exe_file_name() +
                                   " が残っていないことを確かめてから、もう一度［インストール］を押してください。\n（" +
                                   reason + "）");
  }
}

// Files of a folder first, in the order the file system lists them, then its subfolders.
void copy_tree(const fs::path& from_dir, const fs::path& to_dir, const fs::path& dst, bool keep_settings,
               CopyCounts& counts, const Say& say) {
  std::error_code ec;
  // An existing folder is not an error here, which is what lets an install run over an earlier
  // one.
  fs::create_directories(to_dir, ec);
  if (ec) throw file_error("フォルダを作れません（" + to_dir.string() + "）", ec.value());
  std::vector<fs::path> subfolders;
  for (const fs::directory_entry& entry : fs::directory_iterator(from_dir)) {
    const fs::path& from = entry.path();
    const std::string name = from.filename().string();
    if (entry.is_directory()) {
      // Subfolders are only collected during the listing and entered after it, so one directory
      // iterator is open at a time however deep the tree goes.
      subfolders.push_back(from);
      continue;
    }
    if (!entry.is_regular_file()) continue;
    const fs::path to = to_dir / from.filename();
    // The check uses the bare file name, so a protected name is kept at any depth. On a first
    // install nothing is present yet and the payload's own file is copied.
    if (keep_settings && is_protected(name) && present(to)) {
      ++counts.kept;
      keep_existing(from, to, name, say);
      continue;
    }
    copy_one(from, to, dst, counts, say);
  }
  for (const fs::path& sub : subfolders) {
    copy_tree(sub, to_dir / sub.filename(), dst, keep_settings, counts, say);
  }
}

void tidy_stale_pages(const fs::path& dst, const Say& say) {
  std::vector<std::string> names;
  std::error_code ec;
  for (fs::directory_iterator it(dst, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    // Names are gathered first and removed later, so the folder is not changed while it is being
    // listed.
    if (is_stale_html(name) && is_file(it->path())) names.push_back(name);
  }
  // An incomplete listing ends the tidying before anything is deleted.
  if (ec) return;
  std::sort(names.begin(), names.end());
  std::vector<std::string> deleted, left;
  for (const std::string& name : names) {
    // A page is removed only if the installed _internal folder has one of the same name to take
    // its place. This relies on the copy having finished, so tidying must come after copy_tree.
    if (!is_file(dst / "_internal" / platform::os_path(name))) {
      left.push_back(name);
      continue;
    }
    std::error_code rm;
    if (fs::remove(dst / platform::os_path(name), rm)) {
      deleted.push_back(name);
    } else {
      say("　片づけられませんでした: " + name + "（" + system_message(rm.value()) + "）");
    }
  }
  for (const std::string& name : deleted) {
    say("　古い画面HTMLを片づけました: " + name +
        "（exe の隣にあると内蔵版より優先されるため、置いたままだと入れ直しても古い画面のままになります）");
  }
  for (const std::string& name : left) say("　" + name + " は内蔵に同じ名前が無いので残しました（自作の画面のようです）");
}

bool make_app_shortcut(const std::string& folder, const fs::path& dst, const fs::path& exe) {
  const std::optional<fs::path> file = shortcut_path(folder);
  // No shortcut path means the system gave no place for this folder, which the caller reports like
  // any other failed shortcut.
  if (!file) return false;
  const fs::path icon = platform::data_folder_beside(dst) / "quarvel.ico";
  // Without an icon file an empty path is passed instead of one that leads nowhere.
  return platform::make_shortcut(*file, exe, dst, is_file(icon) ? icon : fs::path(), std::string(APP_NAME),
                                 std::string(APP_NAME), std::string(APP_USER_MODEL_ID));
}

bool option(const Options& opts, const std::string& key) {
  const auto it = opts.find(key);
  // A key missing from `opts` falls back to its default. at() throws for a key that has no default
  // either, so a new option must be added to defaults() too.
  return as_bool(it != opts.end() ? it->second : defaults().at(key));
}

}  // namespace

std::string exe_file_name() { return platform::program_file_name(EXE_NAME); }

const Options& defaults() {
  // Built once, on the first call; later calls return the same map.
  static const Options values = {
      {"install_dir", platform::default_install_dir(std::string(APP_NAME))},
      {"desktop_shortcut", "true"},
      {"startmenu_shortcut", "true"},
      {"autostart", "false"},
      {"keep_settings", "true"},
  };
  return values;
}

LoadedIni load_ini() {
  // The settings file sits beside the running program and shares its stem, so setup.exe reads
  // setup.ini.
  fs::path exe = platform::executable_path();
  return load_ini(exe.parent_path() / (exe.stem().string() + ".ini"));
}

LoadedIni load_ini(const fs::path& file) {
  // Starts from the defaults, so a missing file, invalid UTF-8 or an absent key still leaves
  // usable values.
  LoadedIni out{defaults(), file};
  if (!is_file(file)) return out;
  std::string text = read_text_file(file);
  // Removes a UTF-8 byte order mark, which would otherwise remain part of the first line.
  if (text.starts_with("\xEF\xBB\xBF")) text.erase(0, 3);
  if (!is_valid_utf8(text)) return out;
  const detail::IniLines lines = detail::split_ini_lines(text);
  std::string current;
  for (const std::string& line : lines.lines) {
    if (std::string name = detail::section_name(line); !name.empty()) {
      current = name;
      continue;
    }
    const std::string key = detail::key_name(line);
    // Lines before the first section header are skipped as well, since `current` is still empty
    // there. A key given twice keeps its last value.
    if (current != "settings" || key.empty()) continue;
    const std::string_view t = trim(line);
    // Cuts at the first separator only, so "install_dir = C:\Apps" yields "C:\Apps" with its colon
    // intact.
    out.settings[key] = std::string(trim(t.substr(t.find_first_of("=:") + 1)));
  }
  return out;
}

bool as_bool(std::string_view value) {
  // Case and surrounding blanks do not matter. Whatever is not listed below, an empty value
  // included, reads as false.
  const std::string v = to_lower(trim(value));
  return v == "1" || v == "true" || v == "yes" || v == "on" || v == "はい";
}

void set_setup_data_folder(const fs::path& folder) {
  std::lock_guard lock(data_folder_mu);
  data_folder_override = folder;
}

fs::path setup_data_folder() {
  std::lock_guard lock(data_folder_mu);
  // Returns a copy made under the lock, so a later override cannot change the path a caller
  // already holds.
  return data_folder_override ? *data_folder_override : platform::data_folder();
}

std::string app_version() {
  const fs::path file = setup_data_folder() / "app_version.txt";
  // A missing file and invalid UTF-8 both give an empty string, so callers need no separate error
  // path.
  if (!is_file(file)) return {};
  const std::string text = read_text_file(file);
  return is_valid_utf8(text) ? std::string(trim(text)) : std::string();
}

std::optional<fs::path> payload_dir() {
  const fs::path dir = setup_data_folder() / "payload";
  std::error_code ec;
  if (fs::is_directory(dir, ec)) return dir;
  return std::nullopt;
}

std::string clean_target(std::string_view target) {
  // Blanks go first so that the quotes around a pasted path are at the ends. After expansion the
  // text is trimmed again, which also removes blanks that were inside the quotes.
  std::string_view t = trim(target);
  while (!t.empty() && t.front() == '"') t.remove_prefix(1);
  while (!t.empty() && t.back() == '"') t.remove_suffix(1);
  return std::string(trim(platform::expand_references(t)));
}

bool in_use(const fs::path& path) {
  // A program that is not installed yet cannot be in use, so a first install passes straight
  // through.
  if (!present(path)) return false;
  if (platform::program_running(path)) return true;
  // Being able to rename the file and back again is the second test, for a file that is held
  // although program_running does not report it. Failure of either rename counts as in use.
  fs::path probe = path;
  probe += ".chk";
  if (platform::rename_no_replace(path, probe) != 0) return true;
  return platform::rename_no_replace(probe, path) != 0;
}

std::string set_aside(const fs::path& target) {
  fs::path aside = target;
  // The suffix has the form is_old_name recognises, which is how sweep_old finds the file in a
  // later run. Changing one means changing the other.
  aside += ".old_" + time_suffix();
  // An existing file is never replaced: if the name is already taken the rename fails and the
  // result is empty.
  return platform::rename_no_replace(target, aside) == 0 ? aside.string() : std::string();
}

void sweep_old(const fs::path& dst, const Say& say) {
  int deleted = 0, failed = 0;
  std::error_code ec;
  for (fs::recursive_directory_iterator it(dst, ec), end; !ec && it != end; it.increment(ec)) {
    // Searches subfolders too, because copy_one can set files aside at any depth. Folders are left
    // alone even if their name fits.
    if (it->is_directory() || !is_old_name(it->path().filename().string())) continue;
    std::error_code rm;
    if (fs::remove(it->path(), rm)) {
      ++deleted;
    } else {
      // A file that cannot be removed is only counted and stays for the next run.
      ++failed;
    }
  }
  // Says nothing at all when there was nothing to sweep.
  if (deleted == 0 && failed == 0) return;
  std::string still;
  if (failed) still = "（" + std::to_string(failed) + " 個はまだ使用中なので残しました。PC を再起動すると次回消せます）";
  say("前回よけた使用中ファイル（.old_<日時>）を " + std::to_string(deleted) + " 個片づけました" + still);
}

std::optional<fs::path> shortcut_path(const std::string& folder) {
  const std::string place = platform::special_folder(folder);
  // An empty place means the folder is unknown on this system. Stopping here avoids building a
  // relative path out of the file name alone.
  if (place.empty()) return std::nullopt;
  return platform::os_path(place) / platform::os_path(platform::shortcut_file_name(std::string(APP_NAME)));
}

std::string do_install(std::string_view dst_text, const Options& opts, const Say& say) {
  const std::optional<fs::path> payload = payload_dir();
  if (!payload) {
    throw Failure("SetupError", "インストール対象（payload）が見つかりません。\nビルド.bat でインストーラをビルドし直してください。");
  }
  const fs::path dst = platform::os_path(clean_target(dst_text));
  say("インストール先: " + dst.string());
  std::error_code ec;
  // Done before the ownership test below, so that the test looks at a folder that exists.
  fs::create_directories(dst, ec);
  if (ec) throw file_error("インストール先のフォルダを作れません（" + dst.string() + "）", ec.value());
  // A link would put the program among whatever it leads to, and a folder of another user lets that
  // user replace the program the next start runs.
  if (!platform::is_own_real_folder(dst)) {
    throw Failure("SetupError", "インストール先が、別の場所へのリンクか、ほかのユーザーのフォルダです。\n"
                                "自分のフォルダを選んでください（" + dst.string() + "）");
  }

  const fs::path exe = dst / platform::os_path(exe_file_name());
  // Checked before any file in the folder is swept or copied, so a running program does not end up
  // with a half-replaced installation.
  if (in_use(exe)) {
    throw Failure("SetupError", std::string(APP_NAME) +
                                    "が起動しています。\n先にツールを終了してから、もう一度インストールしてください。\n"
                                    "（" + std::string(platform::desktop_words().hidden_hint) + "見当たらないときは" +
                                    std::string(platform::desktop_words().process_tool) + "で " + exe_file_name() +
                                    " を終了してください）");
  }
  // Without this, a run that merges nothing would report the keys of the run before it.
  merged_keys.clear();
  // Comes before the copy, so it deals with leftovers of earlier runs and not with files this run
  // is about to set aside.
  sweep_old(dst, say);

  CopyCounts counts;
  try {
    copy_tree(*payload, dst, dst, option(opts, "keep_settings"), counts, say);
  } catch (const fs::filesystem_error& e) {
    throw file_error("インストール対象を読めません（" + e.path1().string() + "）", e.code().value());
  }
  say("ファイルを " + std::to_string(counts.copied) + " 個コピーしました（既存を残したもの " +
      std::to_string(counts.kept) + " 個）");
  if (!counts.set_aside.empty()) {
    say("使用中だったファイル " + std::to_string(counts.set_aside.size()) +
        " 個は .old_<日時> の名前で残っています（エクスプローラーなどが読み込んだままのため）。動作には影響しません。"
        "次にインストールするときに自動で消します");
  }
  tidy_stale_pages(dst, say);

  // By this point the files are in place, so a shortcut that cannot be made yields a progress line
  // and not a failure.
  if (option(opts, "desktop_shortcut")) {
    say(std::string("デスクトップにショートカット: ") +
        (make_app_shortcut("Desktop", dst, exe) ? "作成しました" : "作成できませんでした"));
  }
  if (option(opts, "startmenu_shortcut")) {
    say(std::string(platform::desktop_words().program_menu) + "に登録: " + (make_app_shortcut("Programs", dst, exe) ? "しました" : "できませんでした"));
  }
  if (option(opts, "autostart")) {
    say(std::string("Windows起動時の自動起動: ") +
        (make_app_shortcut("Startup", dst, exe) ? "登録しました" : "登録できませんでした"));
  } else if (const auto startup = shortcut_path("Startup"); startup && is_file(*startup)) {
    // Autostart being off also undoes an earlier registration, so reinstalling with the option
    // cleared takes effect.
    std::error_code rm;
    if (fs::remove(*startup, rm)) say("自動起動の登録を解除しました");
  }
  say("");
  say("完了しました。");
  // The path of the installed program, in the form install_done_message takes as `exe`.
  return exe.string();
}

// Gives a reference to the live list, which the next do_install clears; copy it if it has to last
// longer.
const std::vector<std::string>& merged() { return merged_keys; }

std::string install_done_message(bool desktop, bool menu, const std::string& exe, const std::vector<std::string>& merged) {
  const std::string menu_name(platform::desktop_words().program_menu);
  // Left empty when neither shortcut is wanted, and the message then names the program's path
  // instead.
  const std::string where = desktop && menu ? "デスクトップまたは" + menu_name
                            : desktop       ? std::string("デスクトップ")
                            : menu          ? menu_name
                                            : "";
  // With no shortcut made, a promise of one would send the user looking for nothing.
  std::string message = where.empty() ? "完了しました。" + exe + " から起動できます"
                                      : "完了しました。" + where + "の「" + std::string(APP_NAME) + "」からも起動できます";
  if (!merged.empty()) {
    std::vector<std::string> names;
    // Drops the section in front of the first dot, so "ui.theme" becomes "theme". Without a dot,
    // find gives npos, npos + 1 wraps to 0 and the whole key is kept.
    for (const std::string& key : merged) names.push_back(key.substr(key.find('.') + 1));
    message += "\n設定ファイル（quarvel.ini）に新しい設定項目を " + std::to_string(names.size()) + " 個書き足しました：" +
               join(names, "、");
  }
  return message;
}

}  // namespace quarvel::installer
