// The FAQ's page operations: the screen's HTML, opening links from answers outside the window,
// images as data URLs, the store's operations and reading and writing FAQ files with the window's
// dialogs. FaqApi keeps only the dialogs and openers the host gives it; set them before the first
// call, after which the operations may run on any thread at once.
#pragma once

#include <filesystem>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace quarvel::faq {

using json = nlohmann::json;
using Operation = std::function<json(const json& args)>;
using FileFilters = std::vector<std::pair<std::string, std::vector<std::string>>>;

// The open-file dialog for one file: the chosen path, nothing when cancelled. Throws when it
// cannot be shown.
using OpenDialog =
    std::function<std::optional<std::string>(const std::string& title, const FileFilters& filters)>;
// The save dialog starting in `folder` with `name` proposed: the chosen path, nothing when
// cancelled. Throws when it cannot be shown.
using SaveDialog = std::function<std::optional<std::string>(
    const std::string& title, const std::filesystem::path& folder, const std::string& name)>;
// Hands a web address or a local path to the desktop: "" on success, else the reason.
using Opener = std::function<std::string(const std::string&)>;

// The filters of the dialog that picks a FAQ file to read in, in order.
FileFilters import_filters();

// {ok, path, html} with faq_ui.html, or {ok: false, message}.
json ui_html();

class FaqApi {
 public:
  FaqApi();

  void set_dialogs(OpenDialog open, SaveDialog save);
  // The desktop openers for web addresses and for local paths; the platform's by default.
  void set_openers(Opener uri, Opener path);

  // The page operations in their declared order, for the host's bridge.
  std::vector<std::pair<std::string, Operation>> operations();

  json faq_ui();
  json faq_open(const std::string& url);
  json faq_image(const std::string& path);
  json faq_list(const std::string& q, const std::string& category);
  json faq_save(const json& item);
  json faq_delete(const json& ids);
  json faq_move(const json& fid, const json& delta);
  json faq_text(const std::string& q, const std::string& category);
  // Without a path the open-file dialog asks for one; {ok: false, canceled: true} when cancelled.
  json faq_import(const std::optional<std::string>& path, bool overwrite);
  // Without a path the save dialog asks for one, proposing FAQ_<local time>.md in the program
  // folder.
  json faq_export(const std::string& q, const std::string& category,
                  const std::optional<std::string>& path);

  // Whether dialogs can be shown (the host has a window).
  bool faq_window() const { return open_dialog_ && save_dialog_; }

 private:
  OpenDialog open_dialog_;
  SaveDialog save_dialog_;
  Opener open_uri_;
  Opener open_path_;
};

}  // namespace quarvel::faq
