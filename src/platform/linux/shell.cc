#include "platform/shell.h"

#include <fcntl.h>
#include <gio/gdesktopappinfo.h>
#include <gio/gio.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <thread>

#include "common/failure.h"
#include "platform/linux/handoff.h"
#include "platform/paths.h"

extern char** environ;

namespace quarvel::platform {
namespace {

// How long a freshly started program is watched: one that ends with an error within this time
// could not open what it was given (a program that fails to start, a viewer that rejects the file).
constexpr auto GRACE = std::chrono::milliseconds(1500);

// How a watched child ended, or nothing while it still runs.
struct Ended {
  bool exited_ok = false;
  std::string how;  // "終了コード N" or "シグナル N"
};

// Waits up to `limit` for child `pid`. A child that outlives it is reaped in the background, so no
// zombie stays behind and nothing waits for the program itself.
std::optional<Ended> watch_child(pid_t pid, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (true) {
    int status = 0;
    const pid_t done = waitpid(pid, &status, WNOHANG);
    if (done == pid) {
      if (WIFEXITED(status)) return Ended{WEXITSTATUS(status) == 0, "終了コード " + std::to_string(WEXITSTATUS(status))};
      return Ended{false, "シグナル " + std::to_string(WIFSIGNALED(status) ? WTERMSIG(status) : 0)};
    }
    if (done < 0 && errno != EINTR) return Ended{true, ""};  // not ours to wait for: assume it runs
    if (std::chrono::steady_clock::now() >= deadline) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
  }
  std::thread([pid] {
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
  }).detach();
  return std::nullopt;
}

// Starts `argv` without a shell. Fails when it cannot be started.
pid_t spawn(const std::vector<std::string>& argv, std::string& error) {
  std::vector<char*> args;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = 0;
  const int rc = posix_spawnp(&pid, args[0], nullptr, nullptr, args.data(), environ);
  if (rc != 0) {
    error = "起動できません（" + argv[0] + "）: " + system_message(rc);
    return -1;
  }
  return pid;
}

// Starts `argv` in `workdir` as a child that is reaped in the background, so no zombie stays behind
// and nothing waits for the program itself.
std::string spawn_detached(const std::vector<std::string>& argv, const std::string& workdir) {
  std::vector<char*> args;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = 0;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (!workdir.empty()) posix_spawn_file_actions_addchdir_np(&actions, workdir.c_str());
  const int rc = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return "起動できません（" + argv[0] + "）: " + system_message(rc);
  std::thread([pid] {
    int status = 0;
    waitpid(pid, &status, 0);
  }).detach();
  return {};
}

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

}  // namespace

std::string shell_open(const std::string& path) {
  const std::string os = os_path(path);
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

std::string start_program(const std::string& program, const std::vector<std::string>& args) {
  std::vector<std::string> argv{os_path(program)};
  for (const std::string& a : args) argv.push_back(os_path(a));
  std::string error;
  const pid_t pid = spawn(argv, error);
  if (pid < 0) return error;
  if (const std::optional<Ended> end = watch_child(pid, GRACE); end && !end->exited_ok) {
    return path_text(argv[0]) + " が、すぐに終わりました（" + end->how + "）";
  }
  return {};
}

std::string start_program_in(const std::string& program, const std::vector<std::string>& args,
                             const std::string& workdir) {
  std::vector<std::string> argv{os_path(program)};
  for (const std::string& a : args) argv.push_back(os_path(a));
  return spawn_detached(argv, os_path(workdir));
}

}  // namespace quarvel::platform

namespace quarvel::platform {
namespace {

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

// Writes all of `data` to a pipe. A reader that ends early must not end this process with
// SIGPIPE: the signal is blocked on this thread while writing and a pending one is taken back.
std::size_t write_without_sigpipe(int fd, const std::string& data) {
  sigset_t pipe_only, old;
  sigemptyset(&pipe_only);
  sigaddset(&pipe_only, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipe_only, &old);
  std::size_t written = 0;
  while (written < data.size()) {
    const ssize_t n = write(fd, data.data() + written, data.size() - written);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    written += static_cast<std::size_t>(n);
  }
  const timespec none{0, 0};
  while (sigtimedwait(&pipe_only, nullptr, &none) == SIGPIPE) {
  }
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  return written;
}

// Whether `name` is a program found on PATH.
bool on_path(const std::string& name) {
  gchar* found = g_find_program_in_path(name.c_str());
  g_free(found);
  return found != nullptr;
}

}  // namespace

std::string show_in_file_manager(const std::string& path, bool is_folder) {
  const std::string os = os_path(path);
  gchar* uri = g_filename_to_uri(os.c_str(), nullptr, nullptr);
  const bool shown = uri && ask_file_manager(uri, is_folder);
  g_free(uri);
  if (shown) return {};
  // No file manager on the bus: open the folder itself with the desktop's program for folders.
  return shell_open(is_folder ? path : path_text(std::filesystem::path(os).parent_path().string()));
}

std::optional<std::string> copy_with_clipboard_tool(const std::string& text) {
  std::vector<std::string> argv;
  if (env_value("WAYLAND_DISPLAY") && on_path("wl-copy")) {
    argv = {"wl-copy"};
  } else if (on_path("xclip")) {
    argv = {"xclip", "-selection", "clipboard"};
  } else {
    return std::nullopt;
  }
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) return "コピーできません: " + system_message(errno);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, fds[0], STDIN_FILENO);
  std::vector<char*> args;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = 0;
  const int rc = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  close(fds[0]);
  if (rc != 0) {
    close(fds[1]);
    return "コピーできません（" + argv[0] + "）: " + system_message(rc);
  }
  const std::size_t written = write_without_sigpipe(fds[1], text);
  close(fds[1]);
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (written < text.size() || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    return "コピーできませんでした（" + argv[0] + " が失敗しました）";
  }
  return std::string();
}

}  // namespace quarvel::platform
