#include "faq/faq_api.h"

#include <fstream>
#include <sstream>

#include "common/failure.h"
#include "common/unicode.h"
#include "faq/images.h"
#include "faq/markdown.h"
#include "faq/store.h"
#include "platform/clock.h"
#include "platform/files.h"
#include "platform/paths.h"
#include "platform/shell.h"
#include "settings/settings.h"

namespace quarvel::faq {
namespace {

const json& arg(const json& args, std::size_t i) {
  static const json none;
  return args.is_array() && i < args.size() ? args[i] : none;
}

// A text argument: null or missing gives the fallback; anything else but text is refused.
std::string text(const json& args, std::size_t i, const char* name,
                 const std::string& fallback = {}) {
  const json& v = arg(args, i);
  if (v.is_null()) return fallback;
  if (v.is_string()) return v.get<std::string>();
  throw Failure("ArgumentError", std::string("引数 ") + name + " は文字列にしてください");
}

std::optional<std::string> optional_path(const json& args, std::size_t i) {
  const std::string path = text(args, i, "path");
  if (path.empty()) return std::nullopt;
  return path;
}

bool flag(const json& args, std::size_t i) {
  const json& v = arg(args, i);
  if (v.is_boolean()) return v.get<bool>();
  if (v.is_number()) return v.get<double>() != 0;
  if (v.is_string()) return !v.get<std::string>().empty();
  return false;
}

bool starts_with_ci(std::string_view s, std::string_view prefix) {
  return s.size() >= prefix.size() && to_lower(s.substr(0, prefix.size())) == prefix;
}

json canceled() { return {{"ok", false}, {"canceled", true}}; }

// Names that the desktop of one system or another would run rather than show: programs, scripts,
// installers, shortcuts and launchers.
constexpr const char* PROGRAM_EXTENSIONS[] = {
    ".exe", ".com", ".bat", ".cmd", ".ps1", ".psm1", ".vbs", ".vbe", ".js", ".jse", ".wsf", ".wsh",
    ".msc", ".lnk", ".scr", ".pif", ".cpl", ".msi", ".msp", ".hta", ".reg", ".inf", ".scf", ".url",
    ".application", ".appref-ms", ".gadget", ".jar", ".jnlp", ".desktop", ".sh", ".bash", ".zsh",
    ".csh", ".ksh", ".fish", ".py", ".pyw", ".pl", ".rb", ".php", ".run", ".bin", ".appimage",
    ".command", ".action", ".workflow", ".deb", ".rpm", ".flatpakref"};

bool has_program_name(const std::filesystem::path& file) {
  const std::string ext = to_lower(platform::path_text(file.extension().string()));
  for (const char* e : PROGRAM_EXTENSIONS) {
    if (ext == e) return true;
  }
  return false;
}

// A link in an answer (which may come from a file someone else wrote) shows documents and folders;
// it never starts a program. The link's own name and the file it leads to both count.
bool is_program(const std::string& path) {
  const std::filesystem::path file = platform::os_path(path);
  std::error_code ec;
  if (std::filesystem::is_directory(file, ec)) return false;
  if (has_program_name(file) || platform::is_executable_file(file)) return true;
  const std::filesystem::path real = std::filesystem::canonical(file, ec);
  return !ec && has_program_name(real);
}

// Refuses to start the program at `path` and shows the folder it lies in instead.
json refuse_program(const std::string& path, const Opener& open_path) {
  const std::string folder = platform::path_text(std::filesystem::path(platform::os_path(path)).parent_path().string());
  const std::string shown = open_path(folder).empty() ? "入っているフォルダを開きました: " : "入っているフォルダ: ";
  return {{"ok", false},
          {"message", "プログラムやスクリプトは FAQ のリンクからは起動しません。" + shown + folder}};
}

}  // namespace

FileFilters import_filters() {
  return {{"FAQ (*.md;*.markdown;*.txt)",
           {"*.md", "*.markdown", "*.txt", "*.MD", "*.MARKDOWN", "*.TXT"}},
          {"すべてのファイル (*.*)", {"*"}}};
}

json ui_html() {
  const std::filesystem::path file = ui_file();
  if (file.empty()) {
    return {
        {"ok", false},
        {"message", "faq_ui.html が見つかりません。このアプリと同じフォルダに置いてください。"}};
  }
  std::ifstream in(file, std::ios::binary);
  std::ostringstream bytes;
  bytes << in.rdbuf();
  if (!in || in.bad()) return {{"ok", false}, {"message", "読めません: " + system_message(errno)}};
  return {{"ok", true},
          {"path", platform::path_text(file.string())},
          {"html", decode_bytes(bytes.str())}};
}

FaqApi::FaqApi() : open_uri_(platform::open_uri), open_path_(platform::shell_open) {}

void FaqApi::set_dialogs(OpenDialog open, SaveDialog save) {
  open_dialog_ = std::move(open);
  save_dialog_ = std::move(save);
}

void FaqApi::set_openers(Opener uri, Opener path) {
  open_uri_ = std::move(uri);
  open_path_ = std::move(path);
}

std::vector<std::pair<std::string, Operation>> FaqApi::operations() {
  return {
      {"faq_ui", [this](const json&) { return faq_ui(); }},
      {"faq_open", [this](const json& a) { return faq_open(text(a, 0, "url")); }},
      {"faq_image", [this](const json& a) { return faq_image(text(a, 0, "path")); }},
      {"faq_list",
       [this](const json& a) { return faq_list(text(a, 0, "q"), text(a, 1, "category")); }},
      {"faq_save", [this](const json& a) { return faq_save(arg(a, 0)); }},
      {"faq_delete", [this](const json& a) { return faq_delete(arg(a, 0)); }},
      {"faq_move", [this](const json& a) { return faq_move(arg(a, 0), arg(a, 1)); }},
      {"faq_text",
       [this](const json& a) { return faq_text(text(a, 0, "q"), text(a, 1, "category")); }},
      {"faq_import", [this](const json& a) { return faq_import(optional_path(a, 0), flag(a, 1)); }},
      {"faq_export",
       [this](const json& a) {
         return faq_export(text(a, 0, "q"), text(a, 1, "category"), optional_path(a, 2));
       }},
  };
}

json FaqApi::faq_ui() {
  try {
    return ui_html();
  } catch (const std::exception& e) {
    return {{"ok", false}, {"message", std::string("読めません: ") + e.what()}};
  }
}

json FaqApi::faq_open(const std::string& url) {
  try {
    const std::string link(trim(url));
    if (link.empty()) return {{"ok", false}, {"message", "リンクが空です"}};
    const bool file_url = starts_with_ci(link, "file://");
    if (file_url) {
      const std::string path = path_from_url(link);
      if (!path.empty() && is_program(path)) return refuse_program(path, open_path_);
    }
    if (starts_with_ci(link, "http://") || starts_with_ci(link, "https://") || file_url) {
      const std::string error = open_uri_(link);
      if (!error.empty()) return {{"ok", false}, {"message", "開けません: " + error}};
      return {{"ok", true}};
    }
    const std::string path = settings::expand(link);
    std::error_code ec;
    if (!path.empty() && std::filesystem::exists(platform::os_path(path), ec)) {
      if (is_program(path)) return refuse_program(path, open_path_);
      const std::string error = open_path_(path);
      if (!error.empty()) return {{"ok", false}, {"message", "開けません: " + error}};
      return {{"ok", true}};
    }
    return {{"ok", false},
            {"message",
             "開けるリンクではありません: " + std::string(head_chars(to_valid_utf8(link), 80))}};
  } catch (const std::exception& e) {
    return {{"ok", false}, {"message", std::string("開けません: ") + e.what()}};
  }
}

json FaqApi::faq_image(const std::string& path) { return image_data(path); }

json FaqApi::faq_list(const std::string& q, const std::string& category) {
  return list_items(q, category);
}

json FaqApi::faq_save(const json& item) { return save(item); }

json FaqApi::faq_delete(const json& ids) { return delete_items(ids); }

json FaqApi::faq_move(const json& fid, const json& delta) { return move(fid, delta); }

json FaqApi::faq_text(const std::string& q, const std::string& category) {
  return to_text(q, category);
}

json FaqApi::faq_import(const std::optional<std::string>& path, bool overwrite) {
  std::string chosen;
  if (path) {
    chosen = *path;
  } else {
    if (!faq_window()) return {{"ok", false}, {"message", "ファイルを選ぶ窓を出せませんでした"}};
    std::optional<std::string> picked;
    try {
      picked = open_dialog_("取り込む FAQ のファイルを選んでください", import_filters());
    } catch (const std::exception&) {
      return {{"ok", false}, {"message", "ファイルを選ぶ窓を出せませんでした"}};
    }
    if (!picked || picked->empty()) return canceled();
    chosen = *picked;
  }
  return import_md(chosen, overwrite);
}

json FaqApi::faq_export(const std::string& q, const std::string& category,
                        const std::optional<std::string>& path) {
  std::string chosen;
  if (path) {
    chosen = *path;
  } else {
    if (!faq_window()) return {{"ok", false}, {"message", "保存先を選ぶ窓を出せませんでした"}};
    const std::string name =
        "FAQ_" + platform::local_time_text(platform::now_seconds(), "%Y%m%d_%H%M%S") + ".md";
    std::optional<std::string> picked;
    try {
      // The file is meant to be passed on: it is offered in the user's documents folder.
      picked = save_dialog_("FAQ の書き出し先", platform::documents_folder(), name);
    } catch (const std::exception&) {
      return {{"ok", false}, {"message", "保存先を選ぶ窓を出せませんでした"}};
    }
    if (!picked || picked->empty()) return canceled();
    chosen = *picked;
  }
  return export_md(chosen, q, category);
}

}  // namespace quarvel::faq
