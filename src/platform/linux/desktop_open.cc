// Opening files, addresses and folders through the desktop (GIO and the session bus): part of the
// desktop module, so that only a run that opens something loads GIO.
#include <gio/gdesktopappinfo.h>
#include <gio/gio.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <thread>

#include "platform/handoff.h"
#include "platform/linux/spawn.h"
#include "platform/paths.h"
#include "platform/shell.h"

namespace quarvel::platform {
namespace {

// The content type GIO gives the file (its name and its first bytes), or "" when it cannot tell.
std::string content_type(const std::string& os) {
  std::string type;
  GFile* file = g_file_new_for_path(os.c_str());
  if (GFileInfo* info = g_file_query_info(file, G_FILE_ATTRIBUTE_STANDARD_CONTENT_TYPE, G_FILE_QUERY_INFO_NONE,
                                          nullptr, nullptr)) {
    if (const char* t = g_file_info_get_content_type(info)) type = t;
    g_object_unref(info);
  }
  g_object_unref(file);
  return type;
}

// The file's kind in words, for messages: 「.pdf」のファイル（application/pdf）.
std::string file_kind(const std::string& os) {
  std::error_code ec;
  if (std::filesystem::is_directory(os, ec)) return "フォルダ";
  const std::string type = content_type(os);
  gchar* mime = type.empty() ? nullptr : g_content_type_get_mime_type(type.c_str());
  const std::string shown = mime ? mime : type;
  g_free(mime);
  const std::string ext = path_text(std::filesystem::path(os).extension().string());
  const std::string words = ext.empty() ? "拡張子のないファイル" : "「" + ext + "」のファイル";
  return shown.empty() ? words : words + "（" + shown + "）";
}

void remember_pid(GDesktopAppInfo*, GPid pid, gpointer data) { *static_cast<GPid*>(data) = pid; }

// Opens with the program the desktop has for the type. Nothing when the desktop names none;
// "" when it opened (or still runs after the grace time), else a message.
std::optional<std::string> open_with_default_app(const std::string& os, const std::string& uri) {
  const std::string type = content_type(os);
  GAppInfo* app = type.empty() ? nullptr : g_app_info_get_default_for_type(type.c_str(), FALSE);
  if (!app) return std::nullopt;
  const std::string name = g_app_info_get_name(app) ? g_app_info_get_name(app) : "";
  GError* error = nullptr;
  GList* uris = g_list_append(nullptr, const_cast<char*>(uri.c_str()));
  GPid pid = 0;
  bool launched = false;
  if (G_IS_DESKTOP_APP_INFO(app)) {
    // Not reaped by GLib, so that a program that gives up at once is noticed below.
    launched = g_desktop_app_info_launch_uris_as_manager(
        G_DESKTOP_APP_INFO(app), uris, nullptr,
        static_cast<GSpawnFlags>(G_SPAWN_SEARCH_PATH | G_SPAWN_DO_NOT_REAP_CHILD), nullptr, nullptr, remember_pid,
        &pid, &error);
  } else {
    launched = g_app_info_launch_uris(app, uris, nullptr, &error);
  }
  g_list_free(uris);
  g_object_unref(app);
  if (!launched) {
    std::string reason = error ? error->message : "";
    g_clear_error(&error);
    return file_kind(os) + "を開くプログラム（" + name + "）を起動できませんでした: " + reason;
  }
  if (pid > 0) {
    if (const std::optional<Ended> end = watch_child(pid, GRACE); end && !end->exited_ok) {
      return file_kind(os) + "を開くプログラム（" + name + "）が、開けずにすぐ終わりました（" + end->how + "）";
    }
  }
  return std::string();
}

// The desktop's own opener, given the path as one argument. Its exit codes: 0 opened, 1 a usage
// error, 2 no such file, 3 no program for the type, 4 the program failed.
std::string open_with_xdg_open(const std::string& os) {
  std::string error;
  const pid_t pid = spawn({"xdg-open", os}, error);
  if (pid < 0) return file_kind(os) + "を開くプログラムが決まっていません（" + error + "）";
  const std::optional<Ended> end = watch_child(pid, std::chrono::seconds(9));
  if (!end || end->exited_ok) return {};
  if (end->how == "終了コード 3") {
    return file_kind(os) + "を開くプログラムが決まっていません。デスクトップの設定で、この種類を開くプログラムを選んでください";
  }
  if (end->how == "終了コード 2") return "見つかりません: " + path_text(os);
  return file_kind(os) + "を開こうとしましたが、開くプログラムが失敗しました（xdg-open の" + end->how + "）";
}

// Asks the file manager over the session bus (org.freedesktop.FileManager1). False when there is
// no session bus or no file manager answers.
bool ask_file_manager(const std::string& uri, bool is_folder) {
  GError* error = nullptr;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  if (!bus) {
    g_clear_error(&error);
    return false;
  }
  const gchar* uris[] = {uri.c_str(), nullptr};
  GVariant* reply = g_dbus_connection_call_sync(
      bus, "org.freedesktop.FileManager1", "/org/freedesktop/FileManager1", "org.freedesktop.FileManager1",
      is_folder ? "ShowFolders" : "ShowItems", g_variant_new("(^ass)", uris, ""), nullptr,
      G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &error);
  g_object_unref(bus);
  if (!reply) {
    g_clear_error(&error);
    return false;
  }
  g_variant_unref(reply);
  return true;
}

}  // namespace

std::string shell_open(const std::string& path) {
  const std::string os = os_path(path).string();
  auto launch = std::make_shared<Handoff<std::string>>();
  // The desktop is asked on a short-lived thread: with a broken session bus it can hang, and the
  // caller must get an answer. The thread is detached so that it never keeps the program alive.
  std::thread([launch, os] {
    std::string answer;
    gchar* uri = g_filename_to_uri(os.c_str(), nullptr, nullptr);
    if (!uri) {
      answer = "開けませんでした（パスを URI にできません）: " + path_text(os);
    } else if (std::optional<std::string> opened = open_with_default_app(os, uri)) {
      answer = *opened;
    } else {
      // No program through GIO: the desktop's own opener may know one (other desktops' settings).
      answer = open_with_xdg_open(os);
    }
    g_free(uri);
    launch->give(answer);
  }).detach();
  // Still busy after 10 seconds: it is on its way.
  return launch->take(std::chrono::seconds(10)).value_or(std::string());
}

std::string open_uri(const std::string& uri) {
  auto launch = std::make_shared<Handoff<std::string>>();
  // As for files: asked on a short-lived detached thread, so a hanging desktop cannot hold the
  // caller; the desktop's own opener stands in when GIO has no handler.
  std::thread([launch, uri] {
    std::string answer;
    GError* error = nullptr;
    if (!g_app_info_launch_default_for_uri(uri.c_str(), nullptr, &error)) {
      const std::string reason = error ? error->message : "";
      std::string spawn_error;
      const pid_t pid = spawn({"xdg-open", uri}, spawn_error);
      if (pid < 0) {
        answer = "開けませんでした（" + reason + " / " + spawn_error + "）";
      } else if (const std::optional<Ended> end = watch_child(pid, std::chrono::seconds(9)); end && !end->exited_ok) {
        answer = "開けませんでした（" + reason + " / xdg-open の" + end->how + "）";
      }
    }
    if (error) g_error_free(error);
    launch->give(answer);
  }).detach();
  return launch->take(std::chrono::seconds(10)).value_or(std::string());
}

std::string show_in_file_manager(const std::string& path, bool is_folder) {
  const std::string os = os_path(path).string();
  gchar* uri = g_filename_to_uri(os.c_str(), nullptr, nullptr);
  const bool shown = uri && ask_file_manager(uri, is_folder);
  g_free(uri);
  if (shown) return {};
  // No file manager on the bus: open the folder itself with the desktop's program for folders.
  return shell_open(is_folder ? path : path_text(std::filesystem::path(os).parent_path().string()));
}

}  // namespace quarvel::platform
