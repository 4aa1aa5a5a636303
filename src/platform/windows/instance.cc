// One instance per program folder on Windows: a named mutex in the session, named after the
// program and its folder, so two installed copies run side by side. The first instance also
// listens on a named pipe of the same name that only this user may open; a later start that finds
// the mutex asks there whether the first brought its window to the front, and learns the answer.
#include "platform/instance.h"

#include <atomic>
#include <cstdio>
#include <thread>

#include "platform/paths.h"
#include "platform/windows/wide.h"

namespace quarvel::platform {
namespace {

constexpr char ASK = 'r', RAISED = '1', NO_WINDOW = '0';
// How long a later start waits for the first to answer: opening the page again may take the
// shell's own waiting time.
constexpr DWORD ANSWER_WAIT_MS = 20000;

// The lock's name made unique per program folder. Backslashes are not allowed in a mutex's name
// after its namespace.
std::string lock_key(const std::string& name) {
  const std::string key = path_key(normalize_path(narrow(program_folder().wstring())));
  std::uint64_t hash = 1469598103934665603ULL;
  for (unsigned char c : key) hash = (hash ^ c) * 1099511628211ULL;
  char suffix[24];
  std::snprintf(suffix, sizeof suffix, "-%016llx", static_cast<unsigned long long>(hash));
  std::string safe = name;
  for (char& c : safe) {
    if (c == '\\') c = '_';
  }
  return safe + suffix;
}

std::wstring pipe_path(const std::string& key) { return L"\\\\.\\pipe\\" + widen(key); }

// Asks the running instance over its pipe: true when it answered that its window came forward.
// The first instance may still be starting: its pipe is given two seconds to appear.
bool ask_running(const std::wstring& pipe) {
  Handle client;
  for (int i = 0; i < 40; ++i) {
    client = Handle(CreateFileW(pipe.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                                FILE_FLAG_OVERLAPPED | SECURITY_SQOS_PRESENT | SECURITY_IDENTIFICATION, nullptr));
    if (client.ok()) break;
    if (GetLastError() == ERROR_PIPE_BUSY) {
      WaitNamedPipeW(pipe.c_str(), 500);
    } else {
      Sleep(50);
    }
  }
  if (!client.ok()) return false;
  // This process was started by the user and may pass its right to come to the front on.
  AllowSetForegroundWindow(ASFW_ANY);
  Handle event(CreateEventW(nullptr, TRUE, FALSE, nullptr));
  if (!event.ok()) return false;
  auto transfer = [&](bool write, char* byte) {
    OVERLAPPED io{};
    io.hEvent = event.get();
    ResetEvent(event.get());
    DWORD done = 0;
    const BOOL started = write ? WriteFile(client.get(), byte, 1, nullptr, &io) : ReadFile(client.get(), byte, 1, nullptr, &io);
    if (!started && GetLastError() != ERROR_IO_PENDING) return false;
    if (WaitForSingleObject(event.get(), ANSWER_WAIT_MS) != WAIT_OBJECT_0) {
      CancelIoEx(client.get(), &io);
      GetOverlappedResult(client.get(), &io, &done, TRUE);
      return false;
    }
    return GetOverlappedResult(client.get(), &io, &done, FALSE) && done == 1;
  };
  char ask = ASK, answer = 0;
  return transfer(true, &ask) && transfer(false, &answer) && answer == RAISED;
}

}  // namespace

struct InstanceLock::Listener {
  HANDLE mutex = nullptr;
  std::wstring pipe;
  std::function<bool()> raise;
  std::atomic<bool> ending = false;

  // Answers one later start after another until the lock is let go.
  void serve() {
    PrivateSecurity owner_only;
    while (!ending) {
      Handle server(CreateNamedPipeW(pipe.c_str(), PIPE_ACCESS_DUPLEX,
                                     PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT | PIPE_REJECT_REMOTE_CLIENTS,
                                     PIPE_UNLIMITED_INSTANCES, 16, 16, 0, owner_only.get()));
      if (!server.ok()) return;  // later starts then learn nothing and start normally
      if (!ConnectNamedPipe(server.get(), nullptr) && GetLastError() != ERROR_PIPE_CONNECTED) continue;
      if (ending) return;
      char byte = 0;
      DWORD done = 0;
      if (ReadFile(server.get(), &byte, 1, &done, nullptr) && done == 1 && byte == ASK) {
        const char answer = raise && raise() ? RAISED : NO_WINDOW;
        WriteFile(server.get(), &answer, 1, &done, nullptr);
        FlushFileBuffers(server.get());
      }
      DisconnectNamedPipe(server.get());
    }
  }
};

InstanceLock::InstanceLock(const std::string& name, std::function<bool()> raise) {
  const std::string key = lock_key(name);
  HANDLE mutex = CreateMutexW(nullptr, FALSE, widen("Local\\" + key).c_str());
  if (!mutex) return;  // no lock to be had: start normally
  if (GetLastError() == ERROR_ALREADY_EXISTS) {
    CloseHandle(mutex);
    outcome_ = ask_running(pipe_path(key)) ? Outcome::Raised : Outcome::NoWindow;
    return;
  }
  listener_ = std::make_shared<Listener>();
  listener_->mutex = mutex;
  listener_->pipe = pipe_path(key);
  listener_->raise = std::move(raise);
  // The thread shares the listener, so it may outlive this lock; it never keeps the process alive.
  std::thread([listener = listener_] { listener->serve(); }).detach();
}

InstanceLock::~InstanceLock() {
  if (!listener_) return;
  listener_->ending = true;
  CloseHandle(listener_->mutex);
  // Wakes the listener from its wait for a caller, so that it ends and lets the pipe's name go.
  Handle wake(CreateFileW(listener_->pipe.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr));
}

}  // namespace quarvel::platform
