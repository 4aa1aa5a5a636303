// Reading legacy Office files (.doc, .rtf, .xls, .ppt) through the office layer, with a time limit
// per file. LegacyReader drives every office instance on a worker thread of its own; read() and
// close() are called by one thread (the index run's), never concurrently.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "platform/office.h"

namespace quarvel::extract {

// "%d 秒たっても読み終わらないので打ち切りました（パスワードの確認などで止まった可能性）".
std::string timeout_message(int seconds);

class LegacyReader {
 public:
  explicit LegacyReader(platform::OfficeProgram program = platform::default_office_program());
  // Closes the reader (see close()).
  ~LegacyReader();
  LegacyReader(const LegacyReader&) = delete;
  LegacyReader& operator=(const LegacyReader&) = delete;

  // The text of the legacy file `path` (path text) of `kind` ("word", "excel" or "ppt"), at most
  // about `max_chars` characters. Throws Failure with the office's message, or with
  // timeout_message(timeout_sec) when no answer comes within `timeout_sec` seconds of the office
  // beginning to read it (starting an office of that kind may take up to two minutes more); the
  // office processes this reader started for that kind are then ended, one "[legacy]" log line
  // each.
  std::string read(const std::string& kind, const std::string& path, int timeout_sec,
                   std::size_t max_chars);

  // Stops the worker, which lets its office instances quit; waits up to 30 seconds for it.
  void close();

  // How many office instances this reader has started, by kind (tests count them).
  std::map<std::string, int> instances_started() const;

  struct Worker;  // the worker's queues and state, shared with its thread
  struct Record;  // the processes started per kind, shared with every worker

 private:
  void end_processes(const std::string& kind);

  platform::OfficeProgram program_;
  std::shared_ptr<Record> record_;
  std::shared_ptr<Worker> worker_;
};

}  // namespace quarvel::extract
