// The office layer: reading legacy Office files (.doc, .rtf, .xls, .ppt) through an office suite
// that runs as separate processes. An OfficeInstance belongs to the one thread that created it;
// office_available() and end_office_process() are safe from any thread.
#pragma once

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

namespace quarvel::platform {

// How the office suite is started. The default is the installed one; tests put a fake in its place
// (a program that stands in for the office and a helper that speaks the same protocol).
struct OfficeProgram {
  std::string office;               // the office program, started with its own private profile
  std::vector<std::string> helper;  // the reading helper's argument vector before its own arguments
  std::vector<std::string> needs;   // further files that must exist for reading to work
};

// The installed office suite of this system.
OfficeProgram default_office_program();

// False when this system has no office suite to read legacy Office files with.
bool office_available(const OfficeProgram& program);

// The note of a legacy file when this system has no office suite to read it with: it names the
// suite the user would install.
std::string no_office_note();

// One process the office layer started: its id and its program's image name for the log.
struct OfficeProcess {
  int pid = 0;
  int group = 0;  // its process group, shared by all processes of one instance
  std::string image;
};

// One running office instance of one kind ("word", "excel" or "ppt") with its helper, reused for
// every file of that kind. Its processes form a process group of their own, apart from any office
// the user runs, and use the private `profile` folder. `started` is called with the processes as
// soon as they exist (before the instance is ready), again whenever the office restarts itself,
// and `ended` with the processes that the instance has reaped. Not thread-safe: one owner thread.
class OfficeInstance {
 public:
  using ProcessNote = std::function<void(const std::vector<OfficeProcess>&)>;

  // Starts the office and waits until it answers. Throws Failure when it cannot be started or ends
  // while starting (also when another thread ends its processes).
  OfficeInstance(const OfficeProgram& program, const std::string& kind,
                 const std::filesystem::path& profile, ProcessNote started, ProcessNote ended);
  // Asks the office to quit, waits a short while, then ends what is left of its processes.
  ~OfficeInstance();
  OfficeInstance(const OfficeInstance&) = delete;
  OfficeInstance& operator=(const OfficeInstance&) = delete;

  // The text of the file at `path` (an OS path, never seen by a shell), at most about `max_chars`
  // characters. Throws Failure with the office's reason ("Kind" and the text) when the file cannot
  // be read; throws Failure of kind "OfficeError" when the instance itself broke and is not usable.
  std::string read(const std::string& path, std::size_t max_chars);

  // False after the instance broke (its processes ended or its answers made no sense).
  bool usable() const { return fd_ >= 0; }

 private:
  void spawn_office();
  void wait_ready();
  std::vector<OfficeProcess> processes() const;
  // Ends the instance's processes (politely first when `quit`), reaps them and reports them ended.
  void stop_processes(bool quit);
  [[noreturn]] void broke(const std::string& why);
  std::string take_line();
  std::string take_bytes(std::size_t count);
  bool fill();

  OfficeProgram program_;
  std::string kind_;
  std::filesystem::path profile_;
  std::string connection_;
  std::filesystem::path pipe_path_;  // the office's socket for the helper; empty before it is named
  ProcessNote started_;
  ProcessNote ended_;
  int office_pid_ = -1;
  int helper_pid_ = -1;
  int group_ = -1;
  int fd_ = -1;
  int restarts_ = 0;
  std::string inbox_;  // bytes received from the helper and not yet taken
};

// Ends a process the office layer started, by its id, together with its process group. Harmless
// when it has already ended.
void end_office_process(const OfficeProcess& process);

}  // namespace quarvel::platform
