#include "platform/open_file.h"

#include <gio/gio.h>
#include <gio/gdesktopappinfo.h>

#include <chrono>
#include <memory>
#include <thread>

#include "platform/linux/handoff.h"
#include "platform/paths.h"

namespace quarvel::platform {

OpenOutcome open_with_default_program(const std::string& path, int seconds) {
  const std::string os = os_path(path);
  auto answer = std::make_shared<Handoff<OpenOutcome>>();
  // The desktop's handler is asked on a fresh thread: a broken session bus can make the call hang,
  // and the caller must get an answer in time. Detached, so a hanging call never keeps the program
  // alive.
  std::thread([answer, os] {
    OpenOutcome out;
    GError* error = nullptr;
    gchar* uri = g_filename_to_uri(os.c_str(), nullptr, &error);
    if (uri && g_app_info_launch_default_for_uri(uri, nullptr, &error)) {
      out.code = 42;  // handed to its program
    } else {
      // No program for the file: the shell's "no association" answer.
      out.code = 31;
      out.failure = std::string("GLibError: ") + (error ? error->message : "開けませんでした");
    }
    g_free(uri);
    if (error) g_error_free(error);
    answer->give(std::move(out));
  }).detach();
  if (auto out = answer->take(std::chrono::seconds(seconds))) return *out;
  return {};
}

std::string associated_program(const std::string& mime_type) {
  // xdg-mime answers from the same mimeapps.list files that every desktop reads.
  gchar* out = nullptr;
  gint status = 0;
  const gchar* argv[] = {"xdg-mime", "query", "default", mime_type.c_str(), nullptr};
  if (!g_spawn_sync(nullptr, const_cast<gchar**>(argv), nullptr,
                    static_cast<GSpawnFlags>(G_SPAWN_SEARCH_PATH | G_SPAWN_STDERR_TO_DEV_NULL), nullptr, nullptr,
                    &out, nullptr, &status, nullptr)) {
    return {};
  }
  std::string id = out ? out : "";
  g_free(out);
  while (!id.empty() && (id.back() == '\n' || id.back() == '\r' || id.back() == ' ')) id.pop_back();
  if (!g_spawn_check_wait_status(status, nullptr) || id.empty()) return {};
  // The application's own name from its desktop file; the file's id when it cannot be loaded.
  GDesktopAppInfo* info = g_desktop_app_info_new(id.c_str());
  if (!info) return id;
  std::string name = g_app_info_get_name(G_APP_INFO(info)) ? g_app_info_get_name(G_APP_INFO(info)) : id;
  g_object_unref(info);
  return name;
}

}  // namespace quarvel::platform
