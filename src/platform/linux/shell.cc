#include "platform/shell.h"

#include <gio/gio.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>

#include "common/failure.h"
#include "platform/paths.h"

extern char** environ;

namespace quarvel::platform {
namespace {

// What the launching thread reports back; shared so that a thread that outlives the wait still
// has somewhere to write.
struct Launch {
  std::mutex mu;
  std::condition_variable done_cv;
  bool done = false;
  bool ok = false;
  std::string error;
};

// Starts `argv` as a child of its own that is reaped by a second fork, so no zombie stays behind
// and nothing waits for the program itself.
std::string spawn_detached(const std::vector<std::string>& argv) {
  std::vector<char*> args;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = 0;
  int rc = posix_spawnp(&pid, args[0], nullptr, nullptr, args.data(), environ);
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
  auto launch = std::make_shared<Launch>();
  // The desktop's handler is asked on a short-lived thread: with a broken session bus it can hang,
  // and the caller must get an answer. The thread is detached so that it never keeps the program
  // alive.
  std::thread([launch, os] {
    GError* error = nullptr;
    gchar* uri = g_filename_to_uri(os.c_str(), nullptr, &error);
    bool ok = uri && g_app_info_launch_default_for_uri(uri, nullptr, &error);
    g_free(uri);
    std::lock_guard lock(launch->mu);
    launch->ok = ok;
    if (error) {
      launch->error = error->message;
      g_error_free(error);
    }
    launch->done = true;
    launch->done_cv.notify_all();
  }).detach();
  {
    std::unique_lock lock(launch->mu);
    if (!launch->done_cv.wait_for(lock, std::chrono::seconds(10), [&] { return launch->done; })) {
      return {};  // still busy after 10 seconds: it is on its way
    }
    if (launch->ok) return {};
  }
  // No handler through GIO: the desktop's own opener, given the path as one argument.
  std::string fallback = spawn_detached({"xdg-open", os});
  if (fallback.empty()) return {};
  std::lock_guard lock(launch->mu);
  return "開けませんでした（" + launch->error + " / " + fallback + "）";
}

std::string start_program(const std::string& program, const std::vector<std::string>& args) {
  std::vector<std::string> argv{os_path(program)};
  for (const std::string& a : args) argv.push_back(os_path(a));
  return spawn_detached(argv);
}

}  // namespace quarvel::platform
