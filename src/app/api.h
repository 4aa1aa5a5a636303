// The operations of the main window, offered to the page through the bridge. Every operation reads
// the settings afresh and opens its own index connection, so calls may overlap from any thread;
// the one shared piece is the program's Indexer, which guards itself.
#pragma once

#include <string>

#include <nlohmann/json.hpp>

#include "app/bridge.h"
#include "app/help_api.h"

namespace quarvel::app {

inline constexpr std::string_view APP_NAME = "Kelmora";
inline constexpr std::string_view APP_VERSION = "1.1.1";
inline constexpr std::string_view APP_BUILD = "1.1.1.014_20261030_234722";

// The last line of add_folder's message when the update run that builds the folder's index began.
inline constexpr std::string_view INDEXING_STARTED = "索引を作り始めました";

// The longest index_wait holds its caller: a page that went away frees its thread by then.
inline constexpr std::int64_t INDEX_WAIT_LIMIT_MS = 60000;

class Api : public HelpApi {
 public:
  // The window's folder dialog, once a window exists. Without one, pick_folder says so.
  using FolderDialog = std::function<json()>;
  void set_folder_dialog(FolderDialog dialog) { folder_dialog_ = std::move(dialog); }

  // Adds the operations to `bridge` in their declared order, the help operations after them.
  void attach(Bridge& bridge);

  json get_settings();
  json search(const std::string& q, const json& opts);
  // The log line of a search the page made quietly while the user typed, written once the query
  // has settled: the query, its count and its time as that search answered them.
  void search_log(const std::string& q, std::int64_t total, std::int64_t elapsed_ms);
  json snippets(const json& ids, const std::string& q);
  json preview(std::int64_t fid);
  json open_file(const std::string& path);
  json open_ini();
  json folders();
  json pick_folder();
  json add_folder(const std::string& path);
  json remove_folder(const std::string& path);
  json index_start(bool force);
  json index_cancel();
  json index_status();
  // The status once it differs from the one whose `version` was `known` (a negative `known`: at
  // once), or after `timeout_ms` (at most INDEX_WAIT_LIMIT_MS) with nothing changed.
  json index_wait(std::int64_t known, std::int64_t timeout_ms);
  // Moves a damaged index file aside (never deleting it) and builds a new index from the folders.
  json index_rebuild();
  json problems();
  void jslog(const json& msg);
  // Why a file is or is not in the index (a path as the user types or pastes it).
  json explain(const std::string& path);

 private:
  // The refusal of a change while the index is being updated, here or in another process
  // (`elsewhere` already known); null when nothing is running.
  static json refuse_while_updating(std::string_view what, bool elsewhere = false);

  FolderDialog folder_dialog_;
};

}  // namespace quarvel::app
