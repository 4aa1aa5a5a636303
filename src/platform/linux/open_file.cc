#include "platform/open_file.h"

#include <gio/gio.h>
#include <gio/gdesktopappinfo.h>

#include <chrono>
#include <memory>
#include <thread>

#include "platform/handoff.h"
#include "platform/paths.h"

namespace quarvel::platform {

namespace {

// The program the desktop opens the file with: the default for the file's content type (as GIO
// tells it from the name and the first bytes), or nothing when it has none.
GAppInfo* default_app_for(const std::string& os) {
  GFile* file = g_file_new_for_path(os.c_str());
  GAppInfo* app = nullptr;
  if (GFileInfo* info = g_file_query_info(file, G_FILE_ATTRIBUTE_STANDARD_CONTENT_TYPE, G_FILE_QUERY_INFO_NONE,
                                          nullptr, nullptr)) {
    if (const char* type = g_file_info_get_content_type(info)) app = g_app_info_get_default_for_type(type, FALSE);
    g_object_unref(info);
  }
  g_object_unref(file);
  return app;
}

}  // namespace

OpenOutcome open_with_default_program(const std::string& path, int seconds) {
  const std::string os = os_path(path).string();
  auto answer = std::make_shared<Handoff<OpenOutcome>>();
  // The desktop's handler is asked on a fresh thread: a broken session bus can make the call hang,
  // and the caller must get an answer in time. Detached, so a hanging call never keeps the program
  // alive.
  std::thread([answer, os] {
    OpenOutcome out;
    GError* error = nullptr;
    gchar* uri = g_filename_to_uri(os.c_str(), nullptr, &error);
    // The program is looked up here and launched by name, so that the message can say which
    // program took the file (the default for its type, else the first that declares the type).
    GAppInfo* app = uri ? default_app_for(os) : nullptr;
    bool launched = false;
    if (app) {
      GList* uris = g_list_append(nullptr, uri);
      launched = g_app_info_launch_uris(app, uris, nullptr, &error);
      g_list_free(uris);
      if (launched && g_app_info_get_name(app)) out.program = g_app_info_get_name(app);
      g_object_unref(app);
    } else if (uri) {
      launched = g_app_info_launch_default_for_uri(uri, nullptr, &error);
    }
    if (launched) {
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
