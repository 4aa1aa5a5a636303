#include "platform/shell.h"

#include <fcntl.h>
#include <gio/gio.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <thread>

#include "common/failure.h"
#include "platform/linux/handoff.h"
#include "platform/paths.h"

extern char** environ;

namespace quarvel::platform {
namespace {

// Starts `argv` as a child of its own that is reaped by a second fork, so no zombie stays behind
// and nothing waits for the program itself.
std::string spawn_detached(const std::vector<std::string>& argv, const std::string& workdir = {}) {
  std::vector<char*> args;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = 0;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (!workdir.empty()) posix_spawn_file_actions_addchdir_np(&actions, workdir.c_str());
  int rc = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return "起動できません（" + argv[0] + "）: " + system_message(rc);
  // Reap it in the background; the program runs on its own.
  std::thread([pid] {
    int status = 0;
    waitpid(pid, &status, 0);
  }).detach();
  return {};
}

}  // namespace

std::string shell_open(const std::string& path) {
  const std::string os = os_path(path);
  auto launch = std::make_shared<Handoff<bool>>();
  // The desktop's handler is asked on a short-lived thread: with a broken session bus it can hang,
  // and the caller must get an answer. The thread is detached so that it never keeps the program
  // alive.
  std::thread([launch, os] {
    GError* error = nullptr;
    gchar* uri = g_filename_to_uri(os.c_str(), nullptr, &error);
    const bool ok = uri && g_app_info_launch_default_for_uri(uri, nullptr, &error);
    g_free(uri);
    if (ok) {
      launch->give(true);
    } else {
      launch->fail(std::make_exception_ptr(std::runtime_error(error ? error->message : "")));
    }
    if (error) g_error_free(error);
  }).detach();
  std::string reason;
  try {
    launch->take(std::chrono::seconds(10));
    return {};  // opened, or still busy after 10 seconds: it is on its way
  } catch (const std::exception& e) {
    reason = e.what();
  }
  // No handler through GIO: the desktop's own opener, given the path as one argument.
  std::string fallback = spawn_detached({"xdg-open", os});
  if (fallback.empty()) return {};
  return "開けませんでした（" + reason + " / " + fallback + "）";
}

std::string start_program(const std::string& program, const std::vector<std::string>& args) {
  std::vector<std::string> argv{os_path(program)};
  for (const std::string& a : args) argv.push_back(os_path(a));
  return spawn_detached(argv);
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
