// The FAQ store: a small table of questions and answers (answers in Markdown) in its own SQLite
// file, with the component's process-wide configuration. Every operation opens its own connection
// and closes it before it returns, so operations are safe from any thread; `setup` may run at any
// time and takes effect for the operations that start after it.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/sqlite.h"

namespace quarvel::faq {

using json = nlohmann::json;
using LogFunction = std::function<void(const std::string&)>;

// The component's configuration. Empty texts mean the built-in defaults.
struct Config {
  std::string app;
  std::string version;
  std::string db_path;
  std::string table = "faq";
  std::string seed_path;
  std::string image_dir;
  std::filesystem::path here;    // program folder
  std::filesystem::path bundle;  // data folder
  LogFunction log;
};

// What `setup` accepts: every field is optional; an empty text leaves the setting as it was.
struct SetupArgs {
  std::string app, version, db_path, table, seed_path, image_dir;
  std::filesystem::path here, bundle;
  LogFunction log;
};

// Replaces each non-empty setting (and the log function when one is given) and returns
// {app, version, db, ui, image_dir}. Throws FormatError when `table` is not a plain SQL identifier:
// it is spliced into every statement.
json setup(const SetupArgs& args);

// Back to the built-in defaults, as before any setup.
void reset_config();

// A copy of the configuration now in force. Before any setup: the defaults, with the program and
// data folders of the running program.
Config config();

// Writes "[faq] " + `message` through the configured log function; a failing one is ignored.
void log(const std::string& message) noexcept;

// The database path: the configured one expanded, else faq.db in the program folder.
std::filesystem::path db_file();
// faq_ui.html found by the file lookup, or an empty path.
std::filesystem::path ui_file();
// The image base folder: the configured one expanded, else the database's folder.
std::filesystem::path image_base();
// Local time as YYYY-MM-DDTHH:MM:SS.
std::string now_s();

// A file of the component: the program folder first, then the data folder when it differs. Empty
// when neither holds a regular file of that name.
std::filesystem::path find_file(const std::string& name);

// Opens the store (creating its folder, file and tables), waiting up to 5 seconds for another
// connection's lock. Throws DatabaseError or FileError.
Database connect();

// The configured table name and its side table.
std::string table_name();
std::string meta_table_name();

// Listing {ok, items, categories, total, hit, app, image_base}. `q` is matched with LIKE, so "%"
// and "_" typed by the user act as wildcards.
json list_items(std::string_view q, std::string_view category);
// Inserts or updates one entry: {ok, id, message} or {ok: false, message}. Throws for a database
// failure or an id that is not a number.
json save(const json& item);
// Deletes entries by id: {ok, count, message}. Throws for an id that is not a number.
json delete_items(const json& ids);
// Moves one entry one place up (negative delta) or down, renumbering all positions 1..N: {ok}.
json move(const json& fid, const json& delta);
// The visible entries as plain text: {ok, text}.
json to_text(std::string_view q, std::string_view category);

// An id given by the page as an integer. Throws ArgumentError when it is not a number.
std::int64_t to_id(const json& value);

// Inserts one entry at the end of the order inside the caller's transaction; returns its id.
std::int64_t insert_entry(Database& db, const std::string& question, const std::string& answer,
                          const std::string& category);

}  // namespace quarvel::faq
