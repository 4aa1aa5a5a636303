#include "extract/legacy.h"

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <filesystem>
#include <optional>
#include <thread>

#include "common/failure.h"
#include "common/unicode.h"
#include "platform/files.h"
#include "platform/paths.h"
#include "platform/processes.h"
#include "settings/log.h"

namespace quarvel::extract {
namespace {

struct Request {
  std::string kind;
  std::string path;
  std::size_t max_chars = 0;
};

struct Result {
  bool ok = false;
  std::string text;  // the file's text, or the failure's message
};

// How long a late answer is awaited after the processes were ended, and how long close() waits.
constexpr auto GRACE = std::chrono::seconds(20);
// Starting an office is not the file's fault: on a busy machine a first start with a fresh profile
// can take a minute. The file's own time starts once its instance is ready, and the start may take
// this long on top.
constexpr auto START_LIMIT = std::chrono::seconds(120);
constexpr auto CLOSE_WAIT = std::chrono::seconds(30);

constexpr std::string_view OFFICE_DIED_TWICE =
    "LibreOffice がこのファイルを読む途中で 2 回続けて止まりました（ファイルが壊れている可能性）";

// "Kind: first line of the text", the line cut to 200 characters.
std::string worker_message(const std::string& kind, std::string_view text) {
  const std::string_view first = text.substr(0, text.find_first_of("\r\n"));
  return kind + ": " + std::string(head_chars(first, 200));
}

}  // namespace

std::string timeout_message(int seconds) {
  char buf[256];
  std::snprintf(
      buf, sizeof buf,
      "%d 秒たっても読み終わらないので打ち切りました（パスワードの確認などで止まった可能性）",
      seconds);
  return buf;
}

// What the reader and all its workers share: the processes started per kind, how many instances
// were started, and the private profile folder, which goes when the last of them lets go.
struct LegacyReader::Record {
  std::mutex mu;
  std::map<std::string, std::vector<platform::OfficeProcess>> processes;  // Guarded by mu.
  std::map<std::string, int> started;                                     // Guarded by mu.
  std::filesystem::path profiles;                                         // Guarded by mu.

  ~Record() {
    std::error_code ec;
    if (!profiles.empty()) std::filesystem::remove_all(profiles, ec);
  }

  // The private profile folder of `kind`, made on first use (only this user may enter it).
  std::filesystem::path profile(const std::string& kind) {
    std::lock_guard lock(mu);
    if (profiles.empty()) {
      std::filesystem::path made = platform::new_private_temp_folder("quarvel-office");
      if (made.empty()) throw file_error("LibreOffice の作業フォルダを作れません", errno);
      profiles = made;
    }
    return profiles / kind;
  }

  // True when a process of the instance of `kind` has ended: the office died under it.
  bool office_died(const std::string& kind) {
    std::lock_guard lock(mu);
    const auto it = processes.find(kind);
    if (it == processes.end()) return false;
    for (const platform::OfficeProcess& p : it->second) {
      if (!platform::process_running(p.pid)) return true;
    }
    return false;
  }

  void note_started(const std::string& kind, const std::vector<platform::OfficeProcess>& list) {
    std::lock_guard lock(mu);
    processes[kind] = list;
  }

  // Reaped processes are forgotten, so their ids can never be ended once the system reuses them.
  void note_ended(const std::string& kind, const std::vector<platform::OfficeProcess>& list) {
    std::lock_guard lock(mu);
    auto& mine = processes[kind];
    std::erase_if(mine, [&](const platform::OfficeProcess& p) {
      for (const auto& gone : list) {
        if (gone.pid == p.pid) return true;
      }
      return false;
    });
  }
};

// One worker's pair of queues. A worker that was given up keeps its own pair, so a late answer
// can never be taken for the answer to a later request.
struct LegacyReader::Worker {
  std::mutex mu;
  std::condition_variable cv;
  std::deque<std::optional<Request>> requests;  // Guarded by mu; nothing = the stop marker.
  std::deque<Result> results;                   // Guarded by mu.
  bool ended = false;                           // Guarded by mu.
  bool abandoned = false;                       // Guarded by mu.
  // When the office began reading the current request (its instance ready); nothing before.
  std::optional<std::chrono::steady_clock::time_point> reading_from;  // Guarded by mu.
};

namespace {

void work(std::shared_ptr<LegacyReader::Worker> w, std::shared_ptr<LegacyReader::Record> record,
          platform::OfficeProgram program) {
  std::map<std::string, std::unique_ptr<platform::OfficeInstance>> instances;
  while (true) {
    std::optional<Request> request;
    {
      std::unique_lock lock(w->mu);
      w->cv.wait(lock, [&] { return !w->requests.empty() || w->abandoned; });
      if (w->abandoned) break;
      request = std::move(w->requests.front());
      w->requests.pop_front();
    }
    if (!request) break;
    Result result;
    // An instance whose office died while reading (a crash on this file, or ended from outside)
    // is replaced and the file tried once more on the new one; a file that brings the office
    // down twice is that file's failure, and the next file still gets a working instance.
    for (int attempt = 1;; ++attempt) {
      bool file_failure = false;
      try {
        auto& instance = instances[request->kind];
        if (!instance) {
          const std::string kind = request->kind;
          instance = std::make_unique<platform::OfficeInstance>(
              program, kind, record->profile(kind),
              [record, kind](const auto& list) { record->note_started(kind, list); },
              [record, kind](const auto& list) { record->note_ended(kind, list); });
          std::lock_guard lock(record->mu);
          ++record->started[kind];
        }
        {
          std::lock_guard lock(w->mu);
          w->reading_from = std::chrono::steady_clock::now();
          w->cv.notify_all();
        }
        result = {true, instance->read(platform::os_path(request->path).string(), request->max_chars)};
      } catch (const Failure& f) {
        result = {false, worker_message(f.kind(), f.what())};
        file_failure =
            f.kind() == "FormatError" || f.kind() == "PasswordError" || f.kind() == "FileError";
      } catch (const std::exception& e) {
        result = {false, worker_message("Error", e.what())};
      }
      auto it = instances.find(request->kind);
      const bool broken = it != instances.end() && (!it->second || !it->second->usable());
      bool died = false;
      if (!result.ok && !broken && it != instances.end()) {
        // The helper may report the lost office a moment before the office has quite ended; a
        // failure that is not plainly the file's own waits that moment.
        for (int look = 0; look < (file_failure ? 1 : 10) && !died; ++look) {
          if (look > 0) std::this_thread::sleep_for(std::chrono::milliseconds(50));
          died = record->office_died(request->kind);
        }
      }
      // An instance that broke is not used again; the next file of its kind gets a new one. One
      // that only failed to read a file stays, since starting the office is the slowest step.
      if (broken || died) instances.erase(it);
      if (!died) break;
      if (attempt == 2) {
        result = {false, worker_message("OfficeError", OFFICE_DIED_TWICE)};
        break;
      }
      std::lock_guard lock(w->mu);
      if (w->abandoned) break;
    }
    std::lock_guard lock(w->mu);
    if (w->abandoned) break;  // the answer came too late; nobody waits for it
    w->results.push_back(std::move(result));
    w->cv.notify_all();
  }
  instances.clear();  // asks each office still held to quit
  // Let go of the shared record before saying so: the reader then removes the profile folder
  // itself, even when the program ends right after close().
  record.reset();
  std::lock_guard lock(w->mu);
  w->ended = true;
  w->cv.notify_all();
}

}  // namespace

LegacyReader::LegacyReader(platform::OfficeProgram program)
    : program_(std::move(program)), record_(std::make_shared<Record>()) {}

LegacyReader::~LegacyReader() { close(); }

std::string LegacyReader::read(const std::string& kind, const std::string& path, int timeout_sec,
                               std::size_t max_chars) {
  bool need_worker = !worker_;
  if (worker_) {
    std::lock_guard lock(worker_->mu);
    need_worker = worker_->ended;
  }
  if (need_worker) {
    worker_ = std::make_shared<Worker>();
    // Detached: the worker must not keep the program alive while an office call hangs.
    std::thread(work, worker_, record_, program_).detach();
  }
  std::shared_ptr<Worker> w = worker_;
  auto answered = [&] { return !w->results.empty() || w->ended; };
  std::unique_lock lock(w->mu);
  w->requests.push_back(Request{kind, path, max_chars});
  w->reading_from.reset();
  w->cv.notify_all();
  const auto asked = std::chrono::steady_clock::now();
  const auto limit = std::chrono::seconds(timeout_sec);
  bool in_time = false;
  while (true) {
    const auto seen = w->reading_from;
    const auto deadline = seen ? *seen + limit : asked + START_LIMIT + limit;
    if (!w->cv.wait_until(lock, deadline, [&] { return answered() || w->reading_from != seen; }))
      break;
    if (answered()) {
      in_time = true;
      break;
    }
  }
  if (in_time) {
    if (w->results.empty())
      throw Failure("OfficeError", "LibreOffice の読み取りが途中で終わりました");
    Result r = std::move(w->results.front());
    w->results.pop_front();
    if (!r.ok) throw Failure("OfficeError", r.text);
    return std::move(r.text);
  }
  lock.unlock();
  end_processes(kind);
  lock.lock();
  if (w->cv.wait_for(lock, GRACE, answered)) {
    if (!w->results.empty()) w->results.pop_front();  // the failure the ending caused
  } else {
    w->abandoned = true;
    w->cv.notify_all();
    lock.unlock();
    worker_.reset();
  }
  throw Failure("TimeoutError", timeout_message(timeout_sec));
}

void LegacyReader::end_processes(const std::string& kind) {
  std::vector<platform::OfficeProcess> list;
  {
    std::lock_guard lock(record_->mu);
    list = std::move(record_->processes[kind]);
    record_->processes.erase(kind);
  }
  for (const platform::OfficeProcess& p : list) {
    platform::end_office_process(p);
    settings::log("[legacy] 時間切れのため " + p.image + "（PID " + std::to_string(p.pid) +
                  "）を止めました");
  }
}

void LegacyReader::close() {
  if (!worker_) return;
  std::shared_ptr<Worker> w = std::move(worker_);
  std::unique_lock lock(w->mu);
  if (w->ended) return;
  w->requests.push_back(std::nullopt);
  w->cv.notify_all();
  w->cv.wait_for(lock, CLOSE_WAIT, [&] { return w->ended; });
}

std::map<std::string, int> LegacyReader::instances_started() const {
  std::lock_guard lock(record_->mu);
  return record_->started;
}

}  // namespace quarvel::extract
