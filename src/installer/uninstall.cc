/*
 * Removes an installed program while keeping the user's data unless told otherwise, and clears
 * away temporary folders left by earlier setup runs. An uninstall first checks that the target
 * really holds the program and that it is not running, then deletes shortcuts, program files,
 * optionally the data, and last the folders left empty, reporting through `say` as it goes. The
 * temporary folders are tracked in a text list beside the current run's folder: set_run_folder
 * names that folder, and sweep_temp then works through the list and rewrites it. Until the folder
 * is set, a sweep does nothing.
 */
#include "installer/uninstall.h"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <fstream>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "common/failure.h"
#include "common/unicode.h"
#include "platform/clock.h"
#include "platform/files.h"
#include "platform/paths.h"
#include "platform/words.h"

namespace quarvel::installer {

namespace fs = std::filesystem;

namespace {

std::mutex run_folder_mu;
std::optional<fs::path> run_folder;  // Guarded by run_folder_mu.

// Bounds the list when it is read. sweep_temp appends the current folder last, so the newest
// entries are at the end: of 23 lines the first 3 are dropped.
constexpr std::size_t PENDING_KEEP = 20;

// Only the name is lowered, so PROTECTED entries must be in lower case to match. The cast to
// unsigned char matters because tolower is undefined for negative values, which bytes of non-ASCII
// names can be.
bool is_protected_name(const std::string& name) {
  std::string lower;
  for (char c : name) lower += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return std::find(PROTECTED.begin(), PROTECTED.end(), lower) != PROTECTED.end();
}

// symlink_status does not follow links, so a link to a folder is not a folder here; neither is a
// missing path.
bool is_dir(const fs::path& p) {
  std::error_code ec;
  return fs::is_directory(fs::symlink_status(p, ec));
}

std::vector<std::string> read_pending(const fs::path& list) {
  std::vector<std::string> entries;
  std::ifstream in(list, std::ios::binary);
  std::string line;
  while (std::getline(in, line)) {
    const std::string_view t = trim(line);
    // Skips the explanatory header that sweep_temp writes at the top of the list. A list that does
    // not exist simply gives no entries.
    if (t.empty() || t.front() == '#') continue;
    entries.emplace_back(t);
  }
  if (entries.size() > PENDING_KEEP) entries.erase(entries.begin(), entries.end() - PENDING_KEEP);
  return entries;
}

double modified_seconds(const fs::path& p) {
  // File times have a clock of their own whose epoch may differ, so they are converted to system
  // time before being compared with a cutoff in seconds. This throws when the time cannot be read,
  // and sweep_temp then keeps the entry.
  const auto t = fs::last_write_time(p);
  const auto sys = std::chrono::file_clock::to_sys(t);
  return std::chrono::duration<double>(sys.time_since_epoch()).count();
}

// The list is a plain text file that anything running under this account can edit, and a line
// of it may be relative, a link or a user's own folder: only a real folder beside the list named
// like the folders the setup program unpacks into is ever renamed and deleted.
bool is_run_folder_beside(const std::string& entry, const fs::path& beside) {
  // Normalising first resolves `..` in the text, so the name and parent tested are the real ones:
  // /tmp/x/../run-1 is judged as /tmp/run-1.
  const fs::path path = platform::os_path(entry).lexically_normal();
  if (!path.is_absolute() || !path.filename().string().starts_with("run-")) return false;
  if (platform::path_key(path.parent_path().string()) != platform::path_key(beside.string())) return false;
  return is_dir(path);
}

std::int64_t size_of(const fs::path& p) {
  std::error_code ec;
  const fs::file_status st = fs::symlink_status(p, ec);
  if (ec) return 0;
  if (fs::is_regular_file(st)) return static_cast<std::int64_t>(fs::file_size(p, ec));
  if (!fs::is_directory(st)) return 0;
  std::int64_t total = 0;
  // The iterator does not descend into linked folders and linked files are skipped, so only bytes
  // stored under the folder itself count. An error ends the walk with the total so far.
  for (fs::recursive_directory_iterator it(p, ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code f;
    if (it->is_regular_file(f) && !it->is_symlink(f)) total += static_cast<std::int64_t>(it->file_size(f));
  }
  return total;
}

std::string label_of(const std::string& name) {
  // The prefix also takes in the lock file and backup copies of the index. data_summary finds
  // index entries by this label's exact text, so the two must change together.
  if (name.starts_with("quarvel.db")) return "索引";
  if (name == "faq.db") return "FAQ";
  if (name == "quarvel.log") return "記録";
  if (name == "WebView2") return "画面の保存領域";
  if (name == "feedback") return "フィードバックの控え";
  return "設定";
}

// The user's data, nothing else: an item is its name's own, never whatever a link leads to.
std::vector<UserData> user_data_in(const fs::path& dst) {
  std::vector<UserData> found;
  auto add = [&](const std::string& name, bool folder) {
    std::error_code ec;
    const fs::path item = dst / platform::os_path(name);
    const fs::file_status st = fs::symlink_status(item, ec);
    if (ec || !fs::exists(st)) return;
    // A folder item must be a real folder, while a file item may be a link, because deleting it
    // later removes just the link.
    if (folder ? !fs::is_directory(st) : !(fs::is_regular_file(st) || fs::is_symlink(st))) return;
    found.push_back({name, label_of(name), size_of(item)});
  };
  for (std::string_view name : PROTECTED) add(std::string(name), false);
  add("_internal/feedback.ini", false);
  add("quarvel.db.lock", false);
  add("WebView2", true);
  add("feedback", true);
  std::error_code ec;
  std::vector<std::string> copies;
  for (fs::directory_iterator it(dst, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    // Backup copies are looked for directly in the target, not in its subfolders.
    if (name.find(".bak_") != std::string::npos || name.ends_with(".配布時")) copies.push_back(name);
  }
  // Directory order is unspecified; sorting gives the same list each time.
  std::sort(copies.begin(), copies.end());
  for (const std::string& name : copies) add(name, false);
  return found;
}

std::string data_summary(const std::vector<UserData>& data) {
  std::int64_t index = 0;
  for (const UserData& d : data) {
    if (d.label == "索引") index += d.bytes;
  }
  // The index share is named only when it is above zero: 300 bytes of index and 200 of settings
  // read as 500 in total, 300 of them index.
  return "合計 " + size_text(total_bytes(data)) + (index > 0 ? "、うち索引 " + size_text(index) : "");
}

}  // namespace

std::vector<UserData> user_data(std::string_view dst) { return user_data_in(platform::os_path(clean_target(dst))); }

std::int64_t total_bytes(const std::vector<UserData>& data) {
  std::int64_t total = 0;
  for (const UserData& d : data) total += d.bytes;
  return total;
}

void do_uninstall(std::string_view dst_text, const Say& say, bool remove_data) {
  const fs::path dst = platform::os_path(clean_target(dst_text));
  // Without the program there is nothing to remove, and the sweep of empty folders below must not
  // run over some other folder the user named by mistake (a home folder, a project).
  std::error_code ec_exe;
  if (!is_dir(dst) || !fs::is_regular_file(fs::symlink_status(dst / platform::os_path(exe_file_name()), ec_exe))) {
    throw Failure("SetupError", "その場所には入っていないようです: " + dst.string());
  }
  // Tested before the first deletion, so a running program leaves the installation whole. From
  // here on a file that cannot be deleted does not stop the rest.
  if (in_use(dst / platform::os_path(exe_file_name()))) {
    throw Failure("SetupError", std::string(APP_NAME) + "が起動しています。\n先にツールを終了してから、もう一度お試しください。");
  }

  using Place = std::pair<std::string_view, std::string_view>;
  for (const auto& [label, folder] : {Place{"デスクトップ", "Desktop"}, Place{platform::desktop_words().program_menu, "Programs"},
                                      Place{"自動起動", "Startup"}}) {
    const std::optional<fs::path> file = shortcut_path(std::string(folder));
    std::error_code ec;
    // A shortcut that was never made is passed over without a message.
    if (!file || !fs::is_regular_file(fs::symlink_status(*file, ec))) continue;
    say(std::string(label) + (fs::remove(*file, ec) ? "の登録を消しました" : "の登録を消せませんでした"));
  }

  int removed = 0, passed_over = 0;
  // The setup program's own payload serves as the list of what was installed: payload/a/b is
  // removed as a/b under the target. Files the payload does not have are left alone, and without a
  // payload no program file is removed here.
  if (const std::optional<fs::path> payload = payload_dir()) {
    std::error_code ec;
    for (fs::recursive_directory_iterator it(*payload, ec), end; !ec && it != end; it.increment(ec)) {
      if (!it->is_regular_file()) continue;
      // Tested by file name alone, so a protected name is kept at any depth.
      if (is_protected_name(it->path().filename().string())) {
        ++passed_over;
        continue;
      }
      const fs::path installed = dst / it->path().lexically_relative(*payload);
      std::error_code rm;
      if (fs::is_regular_file(fs::symlink_status(installed, rm)) && fs::remove(installed, rm)) ++removed;
    }
  }
  say("プログラムのファイルを " + std::to_string(removed) + " 個消しました");
  sweep_old(dst, say);
  // Taken before the data is deleted, so the summary can still give the sizes of what went.
  const std::vector<UserData> data = user_data_in(dst);
  if (remove_data) {
    int gone = 0;
    for (const UserData& d : data) {
      std::error_code rm;
      // remove_all takes a link itself, never what it leads to.
      if (fs::remove_all(dst / platform::os_path(d.name), rm) > 0 && !rm) ++gone;
    }
    say("設定・索引・記録も消しました（" + std::to_string(gone) + " 個、" + data_summary(data) + "）");
  } else {
    if (passed_over) {
      std::vector<std::string> names(PROTECTED.begin(), PROTECTED.end());
      say("設定と記録は残しました（" + join(names, "、") + "）");
    }
    if (!data.empty()) say("残したデータ: " + data_summary(data));
  }

  // Deepest folders first, so a folder whose empty subfolders just went can go too.
  std::vector<fs::path> folders;
  std::error_code ec;
  // Paths are collected first and deleted afterwards, since removing folders during the walk would
  // disturb the iterator.
  for (fs::recursive_directory_iterator it(dst, ec), end; !ec && it != end; it.increment(ec)) {
    if (it->is_directory() && !it->is_symlink()) folders.push_back(it->path());
  }
  // Depth is the number of path components: a/b/c comes before a/b.
  std::sort(folders.begin(), folders.end(), [](const fs::path& a, const fs::path& b) {
    return std::distance(a.begin(), a.end()) > std::distance(b.begin(), b.end());
  });
  for (const fs::path& folder : folders) {
    std::error_code rm;
    if (fs::is_empty(folder, rm) && !rm) fs::remove(folder, rm);
  }
  std::error_code empty_ec;
  // The walk above yields only what lies below the target, so the target itself is handled here.
  // If it cannot be read, nothing is said about it.
  if (fs::is_empty(dst, empty_ec) && !empty_ec) {
    std::error_code rm;
    if (fs::remove(dst, rm)) say("空になったので、フォルダも消しました: " + dst.string());
  } else if (!empty_ec) {
    say((remove_data ? "ほかのファイルが残っているので、フォルダは残しました: " : "設定と記録が残っているので、フォルダは残しました: ") +
        dst.string());
  }
}

void set_run_folder(const fs::path& folder) {
  std::lock_guard lock(run_folder_mu);
  run_folder = folder;
}

int sweep_temp(int min_age_minutes) {
  fs::path own;
  {
    std::lock_guard lock(run_folder_mu);
    if (!run_folder) return 0;
    // The path is copied so the lock is not held during the file work that follows.
    own = *run_folder;
  }
  const fs::path list = own.parent_path() / PENDING_NAME;
  const std::string own_key = platform::path_key(platform::normalize_path(own.string()));
  // For a minimum age of 60 minutes the cutoff is 3600 seconds ago: a folder changed 50 minutes
  // ago is later than that and stays listed, one changed 70 minutes ago is swept.
  const double cutoff = platform::now_seconds() - min_age_minutes * 60.0;
  std::vector<std::string> keep;
  int deleted = 0;
  for (const std::string& entry : read_pending(list)) {
    try {
      // The current folder is dropped here and added once at the end, so it is neither deleted nor
      // listed twice.
      if (platform::path_key(platform::normalize_path(entry)) == own_key) continue;
      // An entry that fails this test leaves the list, while whatever it names stays untouched on
      // disk.
      if (!is_run_folder_beside(entry, own.parent_path())) continue;
      if (modified_seconds(entry) > cutoff) {
        keep.push_back(entry);
        continue;
      }
      const fs::path spare = entry + ".old";
      std::error_code ec;
      // A spare left by an interrupted sweep has to go first, as a folder cannot be renamed onto
      // one that is not empty.
      if (is_dir(spare)) fs::remove_all(spare, ec);
      // A folder that still holds a file in use cannot be renamed on some systems: it waits.
      fs::rename(entry, spare, ec);
      if (ec) {
        keep.push_back(entry);
        continue;
      }
      fs::remove_all(spare, ec);
      if (fs::exists(fs::symlink_status(spare, ec))) {
        // The renamed folder still begins with `run-` and has the same parent, so a later sweep
        // accepts it under this name and tries again.
        keep.push_back(spare.string());
      } else {
        ++deleted;
      }
    } catch (const std::exception&) {
      keep.push_back(entry);
    }
  }
  // Goes last because read_pending cuts from the front, which makes the current folder the last to
  // be forgotten.
  keep.push_back(own.string());
  std::string text =
      "# このインストーラが、次に起動したときに片づける一時フォルダの控えです。\n"
      "# 消しても構いません（そのときは、残ったフォルダを手で消してください）。\n";
  for (const std::string& entry : keep) text += entry + "\n";
  try {
    platform::write_file_atomically(list, text);
  } catch (const std::exception&) {
    // The list is a convenience: the next run simply finds less to clean.
  }
  return deleted;
}

}  // namespace quarvel::installer
