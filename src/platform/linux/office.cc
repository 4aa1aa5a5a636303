// LibreOffice in headless mode as the office layer. Each instance is a soffice.bin of its own with
// a private profile, plus a small Python helper (Debian's python3-uno) that holds the UNO
// connection and reads one file per request. File names travel over the helper's socket, never on
// a command line, so no shell or argument parser ever sees them.
#include "platform/office.h"

#include <fcntl.h>
#include <glib.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <random>
#include <thread>

#include "common/failure.h"
#include "platform/files.h"
#include "platform/linux/office_helper_source.h"

extern char** environ;

namespace quarvel::platform {
namespace {

using Clock = std::chrono::steady_clock;

// A fresh profile makes LibreOffice restart itself once with this exit code.
constexpr int EXIT_RESTART = 81;
constexpr int MAX_RESTARTS = 3;
// How long a polite quit may take before the processes are ended.
constexpr auto QUIT_WAIT = std::chrono::seconds(15);

constexpr std::string_view BROKEN = "LibreOffice が応答しなくなりました";

bool executable(const std::string& path) {
  return !path.empty() && access(path.c_str(), X_OK) == 0;
}

std::string image_of(const std::string& program) {
  return std::filesystem::path(program).filename().string();
}

// Starts `argv` in process group `group` (0: a new group led by the child) with `io` as its
// standard input and output (-1: /dev/null) and /dev/null as standard error. Signal handling starts
// at the defaults, whatever this process does with its own signals.
int spawn(const std::vector<std::string>& argv, int group, int io) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (io >= 0) {
    posix_spawn_file_actions_adddup2(&actions, io, 0);
    posix_spawn_file_actions_adddup2(&actions, io, 1);
  } else {
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  }
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t all, none;
  sigfillset(&all);
  sigemptyset(&none);
  posix_spawnattr_setsigdefault(&attr, &all);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setpgroup(&attr, group);
  posix_spawnattr_setflags(&attr,
                           POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
  std::vector<char*> args;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = -1;
  const int rc = posix_spawn(&pid, args[0], &actions, &attr, args.data(), environ);
  posix_spawnattr_destroy(&attr);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) {
    throw Failure("OfficeError", "LibreOffice を起動できません（" + image_of(argv[0]) +
                                     "）: " + system_message(rc));
  }
  return pid;
}

// Waits for `pid` to end for at most `limit`; true when it has ended (and is reaped).
bool reap(int pid, Clock::duration limit) {
  if (pid <= 0) return true;
  const auto until = Clock::now() + limit;
  while (true) {
    int status = 0;
    const pid_t r = waitpid(pid, &status, WNOHANG);
    if (r == pid || (r < 0 && errno == ECHILD)) return true;
    if (Clock::now() >= until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

// A name nobody can guess: the office's pipe lives in the shared temporary folder, where another
// user who knew the name beforehand could be listening under it first.
std::string unguessable_name() {
  std::random_device device;  // the system's random source
  static constexpr char HEX[] = "0123456789abcdef";
  std::string name;
  for (int i = 0; i < 4; ++i) {
    const unsigned int word = device();
    for (int shift = 28; shift >= 0; shift -= 4) name += HEX[(word >> shift) & 0xF];
  }
  return name;
}

// Where LibreOffice puts the socket of `--accept=pipe,name=NAME` for this user: its temporary
// folder for pipes, not the one TMPDIR names.
std::filesystem::path office_pipe_path(const std::string& name) {
  const char* folder = access("/tmp", W_OK) == 0 ? "/tmp" : "/var/tmp";
  return std::filesystem::path(folder) / ("OSL_PIPE_" + std::to_string(getuid()) + "_" + name);
}

// Removes the socket at `path` when it is this user's own; anything else there is left alone.
void remove_own_socket(const std::filesystem::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) == 0 && S_ISSOCK(st.st_mode) && st.st_uid == getuid()) ::unlink(path.c_str());
}

// The private profile's settings, written before its office first starts: the office reads files
// from folders of anybody's and must never reach out. Remote pictures, stylesheets and links of a
// document go to a proxy on a port where nothing listens, and links from documents are blocked.
constexpr std::string_view PROFILE_SETTINGS = R"(<?xml version="1.0" encoding="UTF-8"?>
<oor:items xmlns:oor="http://openoffice.org/2001/registry" xmlns:xs="http://www.w3.org/2001/XMLSchema" xmlns:xsi="http://www.w3.org/2001/XMLSchema-instance">
<item oor:path="/org.openoffice.Office.Common/Security/Scripting"><prop oor:name="BlockUntrustedRefererLinks" oor:op="fuse"><value>true</value></prop></item>
<item oor:path="/org.openoffice.Inet/Settings"><prop oor:name="ooInetProxyType" oor:op="fuse"><value>1</value></prop></item>
<item oor:path="/org.openoffice.Inet/Settings"><prop oor:name="ooInetHTTPProxyName" oor:op="fuse"><value>127.0.0.1</value></prop></item>
<item oor:path="/org.openoffice.Inet/Settings"><prop oor:name="ooInetHTTPProxyPort" oor:op="fuse"><value>1</value></prop></item>
<item oor:path="/org.openoffice.Inet/Settings"><prop oor:name="ooInetHTTPSProxyName" oor:op="fuse"><value>127.0.0.1</value></prop></item>
<item oor:path="/org.openoffice.Inet/Settings"><prop oor:name="ooInetHTTPSProxyPort" oor:op="fuse"><value>1</value></prop></item>
<item oor:path="/org.openoffice.Inet/Settings"><prop oor:name="ooInetFTPProxyName" oor:op="fuse"><value>127.0.0.1</value></prop></item>
<item oor:path="/org.openoffice.Inet/Settings"><prop oor:name="ooInetFTPProxyPort" oor:op="fuse"><value>1</value></prop></item>
<item oor:path="/org.openoffice.Inet/Settings"><prop oor:name="ooInetNoProxy" oor:op="fuse"><value></value></prop></item>
</oor:items>
)";

// Writes the profile's settings when the profile has none yet; the office keeps them from then on.
void prepare_profile(const std::filesystem::path& profile) {
  const std::filesystem::path user = profile / "user";
  const std::filesystem::path settings = user / "registrymodifications.xcu";
  std::error_code ec;
  if (std::filesystem::exists(std::filesystem::symlink_status(settings, ec))) return;
  create_private_folders(user);
  if (!write_private_file(settings, PROFILE_SETTINGS)) {
    throw Failure("OfficeError", "LibreOffice の作業フォルダに設定を書けません（" + settings.string() + "）");
  }
}

std::string file_url(const std::filesystem::path& path) {
  gchar* uri = g_filename_to_uri(path.c_str(), nullptr, nullptr);
  std::string text = uri ? uri : "";
  g_free(uri);
  return text;
}

}  // namespace

std::string no_office_note() {
  return "古い Office 形式（doc・rtf・xls・ppt）を読む部品（LibreOffice）が入っていないため中身は読んでい"
         "ません（ファイル名では当たります）。LibreOffice を入れると、ファイルが変わったときに読みます";
}

OfficeProgram default_office_program() {
  OfficeProgram program;
  // The soffice on PATH is a launcher script; the office itself is soffice.bin beside it, started
  // directly so that the process this layer records is the one that does the work.
  std::string office = "/usr/lib/libreoffice/program/soffice.bin";
  if (gchar* found = g_find_program_in_path("soffice")) {
    std::error_code ec;
    const auto real = std::filesystem::canonical(found, ec);
    if (!ec && std::filesystem::exists(real.parent_path() / "soffice.bin", ec)) {
      office = (real.parent_path() / "soffice.bin").string();
    }
    g_free(found);
  }
  program.office = office;
  // Debian's python3-uno belongs to the system Python, not to whichever python3 PATH names.
  program.helper = {"/usr/bin/python3", "-I", "-c", std::string(OFFICE_HELPER_SOURCE)};
  program.needs = {"/usr/lib/python3/dist-packages/uno.py"};
  return program;
}

bool office_available(const OfficeProgram& program) {
  if (!executable(program.office) || program.helper.empty() || !executable(program.helper[0])) {
    return false;
  }
  for (const std::string& file : program.needs) {
    if (access(file.c_str(), R_OK) != 0) return false;
  }
  return true;
}

void end_office_process(const OfficeProcess& process) {
  if (process.group > 1) kill(-process.group, SIGKILL);
  if (process.pid > 1) kill(process.pid, SIGKILL);
}

OfficeInstance::OfficeInstance(const OfficeProgram& program, const std::string& kind,
                               const std::filesystem::path& profile, ProcessNote started,
                               ProcessNote ended)
    : program_(program),
      kind_(kind),
      profile_(profile),
      started_(std::move(started)),
      ended_(std::move(ended)) {
  // The process id tells whose office it is; the random part is what nobody can know beforehand.
  const std::string pipe_name = "quarvel_" + std::to_string(getpid()) + "_" + kind + "_" + unguessable_name();
  pipe_path_ = office_pipe_path(pipe_name);
  // Something under the new name already can only be somebody else's: never talk to it.
  struct stat st {};
  if (::lstat(pipe_path_.c_str(), &st) == 0 || errno != ENOENT) {
    pipe_path_.clear();
    throw Failure("OfficeError", "LibreOffice との通り道の名前が既に使われています");
  }
  connection_ = "pipe,name=" + pipe_name + ";urp;";
  int pair[2];
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) {
    throw file_error("LibreOffice との通り道を作れません", errno);
  }
  try {
    prepare_profile(profile_);
    spawn_office();
    std::vector<std::string> argv = program_.helper;
    argv.push_back(kind_);
    argv.push_back(connection_);
    argv.push_back(pipe_path_.string());
    helper_pid_ = spawn(argv, group_, pair[1]);
  } catch (...) {
    close(pair[0]);
    close(pair[1]);
    stop_processes(false);
    throw;
  }
  close(pair[1]);
  fd_ = pair[0];
  started_(processes());
  wait_ready();
}

OfficeInstance::~OfficeInstance() { stop_processes(true); }

void OfficeInstance::spawn_office() {
  const std::vector<std::string> argv = {program_.office,
                                         "--headless",
                                         "--invisible",
                                         "--nologo",
                                         "--norestore",
                                         "--nodefault",
                                         "--nolockcheck",
                                         "--nofirststartwizard",
                                         "-env:UserInstallation=" + file_url(profile_),
                                         "--accept=" + connection_ + "StarOffice.ComponentContext"};
  // The first office leads the instance's process group; a restarted one joins it.
  office_pid_ = spawn(argv, group_ > 0 ? group_ : 0, -1);
  if (group_ <= 0) group_ = office_pid_;
}

std::vector<OfficeProcess> OfficeInstance::processes() const {
  std::vector<OfficeProcess> list;
  if (office_pid_ > 0) list.push_back({office_pid_, group_, image_of(program_.office)});
  if (helper_pid_ > 0) list.push_back({helper_pid_, group_, image_of(program_.helper.at(0))});
  return list;
}

void OfficeInstance::wait_ready() {
  while (true) {
    pollfd p{fd_, POLLIN, 0};
    const int n = poll(&p, 1, 200);
    if (n > 0) break;
    int status = 0;
    if (office_pid_ > 0 && waitpid(office_pid_, &status, WNOHANG) == office_pid_) {
      const int code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      ended_({{office_pid_, group_, image_of(program_.office)}});
      office_pid_ = -1;
      if (code != EXIT_RESTART || ++restarts_ > MAX_RESTARTS) {
        broke("LibreOffice が起動の途中で終わりました（終了コード " + std::to_string(code) + "）");
      }
      spawn_office();
      started_(processes());
    }
  }
  const std::string line = take_line();
  if (line == "ready") return;
  if (line.starts_with("fail ")) {
    const std::string why = take_bytes(std::stoul(line.substr(5)));
    broke(why);
  }
  broke("LibreOffice の読み取り役が起動できませんでした");
}

std::string OfficeInstance::read(const std::string& path, std::size_t max_chars) {
  if (fd_ < 0) throw Failure("OfficeError", std::string(BROKEN));
  const std::string request =
      std::to_string(path.size()) + " " + std::to_string(max_chars) + "\n" + path;
  std::size_t sent = 0;
  while (sent < request.size()) {
    const ssize_t n = send(fd_, request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) broke(std::string(BROKEN));
    sent += static_cast<std::size_t>(n);
  }
  const std::string line = take_line();
  const std::size_t space = line.find(' ');
  if (space == std::string::npos) broke(std::string(BROKEN));
  const std::string status = line.substr(0, space);
  std::size_t count = 0;
  try {
    count = std::stoul(line.substr(space + 1));
  } catch (const std::exception&) {
    broke(std::string(BROKEN));
  }
  // The helper stops near the limit; anything far beyond it is not an answer to trust.
  if (count > max_chars * 4 + (1u << 20)) broke(std::string(BROKEN));
  std::string payload = take_bytes(count);
  if (status == "ok") return payload;
  if (status != "err") broke(std::string(BROKEN));
  const std::size_t tab = payload.find('\t');
  if (tab == std::string::npos) throw Failure("OfficeError", payload);
  throw Failure(payload.substr(0, tab), payload.substr(tab + 1));
}

void OfficeInstance::broke(const std::string& why) {
  stop_processes(false);
  throw Failure("OfficeError", why);
}

bool OfficeInstance::fill() {
  char buf[65536];
  while (true) {
    const ssize_t n = recv(fd_, buf, sizeof buf, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    inbox_.append(buf, static_cast<std::size_t>(n));
    return true;
  }
}

std::string OfficeInstance::take_line() {
  std::size_t end;
  while ((end = inbox_.find('\n')) == std::string::npos) {
    if (inbox_.size() > 4096 || fd_ < 0 || !fill()) broke(std::string(BROKEN));
  }
  std::string line = inbox_.substr(0, end);
  inbox_.erase(0, end + 1);
  return line;
}

std::string OfficeInstance::take_bytes(std::size_t count) {
  while (inbox_.size() < count) {
    if (fd_ < 0 || !fill()) broke(std::string(BROKEN));
  }
  std::string bytes = inbox_.substr(0, count);
  inbox_.erase(0, count);
  return bytes;
}

void OfficeInstance::stop_processes(bool quit) {
  if (fd_ >= 0) {
    // End of input asks the helper to let the office quit and to end itself.
    if (quit) shutdown(fd_, SHUT_WR);
    if (!quit || !(reap(helper_pid_, QUIT_WAIT) && reap(office_pid_, QUIT_WAIT))) {
      if (group_ > 0) kill(-group_, SIGKILL);
    }
    close(fd_);
    fd_ = -1;
  } else if (group_ > 0 && (helper_pid_ > 0 || office_pid_ > 0)) {
    kill(-group_, SIGKILL);
  }
  const std::vector<OfficeProcess> gone = processes();
  reap(helper_pid_, std::chrono::seconds(10));
  reap(office_pid_, std::chrono::seconds(10));
  helper_pid_ = office_pid_ = -1;
  // An office that was ended leaves its socket behind.
  if (!pipe_path_.empty()) remove_own_socket(pipe_path_);
  if (!gone.empty() && ended_) ended_(gone);
}

}  // namespace quarvel::platform
