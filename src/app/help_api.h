// The help screen's operations (about, showing a file, copying text, the feedback form) and the
// program-wide functions behind them. HelpApi holds no state: the window's services reach it as
// callbacks once a window exists, and without a window the operations say what they cannot do.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/bridge.h"
#include "faq/faq_api.h"

namespace quarvel::app {

// The page in use; empty until start-up has found it.
void set_html_path(const std::filesystem::path& page);
std::filesystem::path html_path();

// A path or a file URL as a local path; "" for "". Other text is returned unchanged.
std::string local_path(const std::string& pathlike);

// The name and version of the runtime the program runs on (compiler and C++ library).
std::string runtime_version();

// Opens a text file (path text) for editing: with the `editor` of the settings when that names a
// program file, else with the desktop's program for the file. "" on success, else a message.
std::string open_in_editor(const std::string& path);

// "画面 " and the page's file name without extension.
std::string screen_label();

// Label and value rows that every feedback report carries.
std::vector<std::pair<std::string, std::string>> feedback_extra();

// The about record (without `text`) and the text made from it.
json about_info();
std::string about_text(const json& info);

// The feedback component, when the program has one. Until one is provided, obtaining it fails
// with a LoadError that explains what is missing.
class FeedbackComponent {
 public:
  virtual ~FeedbackComponent() = default;
  virtual void setup(const std::string& app, const std::string& version, const std::string& screen,
                     const std::vector<std::pair<std::string, std::string>>& extra) = 0;
  virtual json info() = 0;
  virtual json capture(const std::string& mode) = 0;
  virtual json send(const json& payload) = 0;
  virtual std::filesystem::path config_path() = 0;
};
void provide_feedback(std::function<FeedbackComponent&()> obtain);
FeedbackComponent& import_feedback();

// The FAQ component: the one built into the program unless another is provided.
class FaqComponent {
 public:
  virtual ~FaqComponent() = default;
  // Sets the component up for this program and adds its page operations to `bridge`; an
  // operation name the bridge already has keeps the host's operation.
  virtual void attach(Bridge& bridge) = 0;
  // The window's file dialogs, once a window exists.
  virtual void set_dialogs(faq::OpenDialog open, faq::SaveDialog save) = 0;
  // Inserts the initial FAQ once, into a store that has never had it.
  virtual void seed_if_new() = 0;
};
void provide_faq(std::function<FaqComponent*()> obtain);
FaqComponent* import_faq();
// Program load's FAQ step: set-up and attachment; a failure is logged and the bridge goes on
// without FAQ operations.
void attach_faq(Bridge& bridge);
// Start-up's FAQ seeding: a failure is logged and start-up goes on.
void seed_faq();

// The image records for the files chosen in the picker: the first 20 entries, existing files only,
// at most 8 MiB each; `message` names the files left out.
json images_from_paths(const std::vector<std::string>& chosen);

class HelpApi {
 public:
  // The window's file-open dialog for images: the chosen paths, empty when nothing was chosen.
  // Throws when the dialog cannot be shown.
  using ImageDialog = std::function<std::vector<std::string>()>;
  // The window's clipboard: "" when the text was taken, else a message.
  using Clipboard = std::function<std::string(const std::string&)>;

  void set_image_dialog(ImageDialog dialog) { image_dialog_ = std::move(dialog); }
  void set_clipboard(Clipboard clipboard) { clipboard_ = std::move(clipboard); }

  // Adds the help operations to `bridge` in their declared order.
  void attach_help(Bridge& bridge);

  json about();
  json reveal(const std::string& path);
  json copy_text(const json& value);
  json fb_info();
  json fb_capture(const std::string& mode);
  json fb_pick_images();
  json fb_send(const json& payload);
  // Opens the feedback settings file that is read beside the program for editing; when there is
  // none beside it, it is first made (readable by the user only) from the shipped one.
  json fb_reveal_config();

 private:
  ImageDialog image_dialog_;
  Clipboard clipboard_;
};

}  // namespace quarvel::app
