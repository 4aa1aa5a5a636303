/*
 * Starts other programs without a shell and copies text to the clipboard through a command-line
 * tool. start_program goes through spawn and watch_child and so also reports a program that fails
 * soon after its start, while start_program_in reports only a failure to start. Their result is a
 * message for the user, empty on success. Program names and arguments pass through os_path first,
 * so that the child receives the real bytes of a file name.
 */
#include "platform/shell.h"

#include <fcntl.h>
#include <glib.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <optional>
#include <thread>

#include "common/failure.h"
#include "platform/linux/spawn.h"
#include "platform/open_file.h"
#include "platform/paths.h"

extern char** environ;

namespace quarvel::platform {
namespace {

// Starts `argv` in `workdir` as a child that is reaped in the background, so no zombie stays behind
// and nothing waits for the program itself.
std::string spawn_detached(const std::vector<std::string>& argv, const std::string& workdir) {
  std::vector<char*> args;
  // The pointers borrow the strings in argv, which must stay unchanged until the spawn call
  // returns.
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = 0;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (!workdir.empty()) posix_spawn_file_actions_addchdir_np(&actions, workdir.c_str());
  // The error comes back as the return value, not in errno, so rc is what system_message gets.
  const int rc = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return "起動できません（" + argv[0] + "）: " + system_message(rc);
  std::thread([pid] {
    int status = 0;
    waitpid(pid, &status, 0);
  }).detach();
  return {};
}

// Writes all of `data` to a pipe. A reader that ends early must not end this process with
// SIGPIPE: the signal is blocked on this thread while writing and a pending one is taken back.
std::size_t write_without_sigpipe(int fd, const std::string& data) {
  sigset_t pipe_only, old;
  sigemptyset(&pipe_only);
  sigaddset(&pipe_only, SIGPIPE);
  // The old mask is kept because the caller may already have SIGPIPE blocked.
  pthread_sigmask(SIG_BLOCK, &pipe_only, &old);
  std::size_t written = 0;
  while (written < data.size()) {
    const ssize_t n = write(fd, data.data() + written, data.size() - written);
    if (n < 0 && errno == EINTR) continue;
    // With SIGPIPE blocked, a closed pipe shows up as EPIPE here; the short count tells the
    // caller.
    if (n <= 0) break;
    written += static_cast<std::size_t>(n);
  }
  const timespec none{0, 0};
  // The zero timeout only collects a signal already pending. This must come before the mask is
  // restored, or that signal would be delivered at once and could end the process.
  while (sigtimedwait(&pipe_only, nullptr, &none) == SIGPIPE) {
  }
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  return written;
}

// Whether `name` is a program found on PATH.
bool on_path(const std::string& name) {
  gchar* found = g_find_program_in_path(name.c_str());
  g_free(found);
  // The pointer is only compared with null after the free, never followed.
  return found != nullptr;
}

}  // namespace

std::string start_program(const std::string& program, const std::vector<std::string>& args) {
  std::vector<std::string> argv{os_path(program).string()};
  for (const std::string& a : args) argv.push_back(os_path(a).string());
  std::string error;
  const pid_t pid = spawn(argv, error);
  if (pid < 0) return error;
  // Blocks for up to GRACE. No value means the program still runs, which counts as success, as
  // does an early exit with code 0; an exit with code 3 after 200 ms gives the message below.
  if (const std::optional<Ended> end = watch_child(pid, GRACE); end && !end->exited_ok) {
    return path_text(argv[0]) + " が、すぐに終わりました（" + end->how + "）";
  }
  return {};
}

std::string start_program_in(const std::string& program, const std::vector<std::string>& args,
                             const std::string& workdir) {
  std::vector<std::string> argv{os_path(program).string()};
  for (const std::string& a : args) argv.push_back(os_path(a).string());
  return spawn_detached(argv, os_path(workdir).string());
}

std::optional<std::string> system_text_editor() { return std::nullopt; }

std::optional<std::string> copy_with_clipboard_tool(const std::string& text) {
  std::vector<std::string> argv;
  if (env_value("WAYLAND_DISPLAY") && on_path("wl-copy")) {
    argv = {"wl-copy"};
  } else if (on_path("xclip")) {
    argv = {"xclip", "-selection", "clipboard"};
  } else {
    // Nothing means that no tool was found, as distinct from an empty string for success and a
    // message for failure.
    return std::nullopt;
  }
  int fds[2];
  // O_CLOEXEC keeps the write end out of the child; holding it, the tool would never see the end
  // of its input. The copy made on stdin by adddup2 does not carry the flag.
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
  // With the read end held only by the child, a tool that ends early makes the write fail instead
  // of block.
  close(fds[0]);
  if (rc != 0) {
    close(fds[1]);
    return "コピーできません（" + argv[0] + "）: " + system_message(rc);
  }
  const std::size_t written = write_without_sigpipe(fds[1], text);
  // Closing marks the end of the text and must come before waitpid: the tool reads until then, and
  // both sides would wait for each other.
  close(fds[1]);
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  // A short write is a failure even when the tool exits with 0, since the clipboard would hold
  // only part of the text.
  if (written < text.size() || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    return "コピーできませんでした（" + argv[0] + " が失敗しました）";
  }
  return std::string();
}

std::string open_with_file_manager(const std::string& path) { return start_program("xdg-open", {path}); }

}  // namespace quarvel::platform
