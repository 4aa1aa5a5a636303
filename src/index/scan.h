// Planning and indexing one registered folder: the walk compared with the index by size and
// modification time, then reading new and changed files, saving each with its status, and removing
// vanished files. Runs on the index worker thread with the run's connection; drop_root also runs
// on a bridge thread with a connection of its own.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "index/database.h"
#include "index/indexer.h"
#include "index/walk.h"
#include "settings/settings.h"

namespace quarvel::index {

inline constexpr std::string_view CLOUD_NOTE =
    "クラウドのみ（OneDrive）。勝手にダウンロードしないため中身は読んでいません（ファイル名では当た"
    "ります）。中身も探すには、エクスプローラーでファイル（またはフォルダ）を右クリック→［このデバ"
    "イス上に常に保持する］。次の更新（［今すぐ更新］か F5）で中身まで読みます";

// The indexed state of one files row.
struct OldState {
  std::int64_t id = 0;
  std::int64_t size = 0;
  double mtime = 0;
  std::string status;
  std::string kind;
};

struct TodoEntry {
  std::string path;
  std::int64_t size = 0;
  double mtime = 0;
  std::uint32_t attrs = 0;
  std::string ext;
  std::string kind;
  std::optional<OldState> prev;
};

struct RootPlan {
  std::string root;
  std::unordered_map<std::string, OldState> old;  // by path key
  std::unordered_set<std::string> seen;           // path keys of accepted files found
  std::vector<TodoEntry> todo;
  bool complete = true;
  // Folders that could not be listed: what the index holds under them is kept, not removed.
  std::vector<Unlisted> unlisted;
};

// Where one registered folder's walk ends: the registered folders inside it that come earlier in
// the list own their files, so every file is indexed once, under the first folder that holds it.
struct RootScope {
  RootScope(std::string root_folder, std::vector<std::string> inner_folders = {})
      : root(std::move(root_folder)), inner(std::move(inner_folders)) {}
  std::string root;
  std::vector<std::string> inner;  // earlier registered folders inside `root`
};

// The registered folders to walk, in order: duplicates and folders inside an earlier one are left
// out (each overlap logged), and each kept folder knows the earlier ones inside it.
std::vector<RootScope> root_scopes(const std::vector<std::string>& folders);

// The program's own data files (index, journals, log, settings, FAQ store, feedback settings): never
// indexed, even when the program folder lies inside a registered folder.
class OwnFiles {
 public:
  explicit OwnFiles(const settings::Settings& cfg);
  bool contains(const std::string& path) const;

 private:
  std::vector<std::string> prefixes_;  // path keys that own files begin with
  std::vector<std::string> exact_;     // path keys of own files
};

namespace detail {
// Called with each file's path just before it is opened for reading; tests use it to change the
// file system between planning and reading. Empty in the program.
extern std::function<void(const std::string&)> before_read;
}  // namespace detail

// A legacy Office file left for the legacy pass.
struct LegacyItem {
  std::string path;
  std::string root;
  std::string kind;
  std::int64_t size = 0;
  double mtime = 0;
};

RootPlan plan_root(Indexer& ix, Con& con, const settings::Settings& cfg, const RootScope& scope,
                   bool force);

// Planning of one file the walk accepted: passes over files without kind and the program's own,
// counts it, marks it seen and appends it to plan.todo unless it is unchanged since it was indexed
// (same size, modification time within a second, same kind) and need not be read anyway.
// `plan.old` holds the rows the plan compares with; a row found only by its path belongs to another
// registered folder.
void plan_entry(Indexer& ix, Con& con, const settings::Settings& cfg, const OwnFiles& own, RootPlan& plan,
                const WalkEntry& e, bool force);

void index_root(Indexer& ix, Con& con, const settings::Settings& cfg, const RootPlan& plan,
                std::vector<LegacyItem>& legacy);

// The raw text of one file from the reader of its kind. `path` names the file to read (for a file
// opened safely, its descriptor's path); `ext` and `kind` come from its real name. Throws the
// reader's failure.
std::string extract_file(const std::string& path, std::string_view kind, std::string_view ext,
                         const settings::Settings& cfg);

// Writes the files row and the document of one file; returns its id. `fid` is the existing id.
std::int64_t save(Con& con, std::optional<std::int64_t> fid, const std::string& path,
                  const std::string& root, std::string_view kind, std::int64_t size, double mtime,
                  std::string_view status, std::string_view note, std::string_view body);

// Removes every file of a registered folder from the index and logs it; their stored texts stay
// until heal_orphans (the next run). The caller commits.
void drop_root(Con& con, const std::string& root);

// Hands the rows of `root`, a folder that is no longer walked on its own (a registered folder
// around it absorbed it, or it is no longer registered), to the folder of `scopes` whose walk now
// reaches each file, keeping row ids and stored texts, so that unchanged files are not read again
// and stay findable meanwhile. Rows that no walk reaches are removed as drop_root removes them.
// Logs what it did. The caller commits.
void rehome_root(Con& con, const std::string& root, const std::vector<RootScope>& scopes);

// The extension of a file name: from its last dot, lower-cased; "" when there is no dot or only
// leading dots.
std::string ext_of(std::string_view name);

// The last component of a path text.
std::string_view name_of(std::string_view path);

}  // namespace quarvel::index
