// The feedback component: what the application told it (`setup`), the last reading of
// feedback.ini, and the operations the help screen's form uses (`info`, `capture`, `send`,
// `config_path`). Safe from any thread: the identity sits under a lock, and the settings record is
// replaced whole, so a call that took the previous record goes on with it.
#pragma once

#include <filesystem>
#include <memory>
#include <mutex>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "feedback/config.h"
#include "feedback/report.h"

namespace quarvel::feedback {

class Feedback {
 public:
  // Empty texts and an empty row list keep what was told before. Returns `info()`.
  json setup(const std::string& app, const std::string& version, const std::string& screen,
             const std::vector<std::pair<std::string, std::string>>& extra);
  // The form's material; reads feedback.ini again.
  json info();
  // Reads feedback.ini again and holds the new record.
  std::shared_ptr<const FeedbackSettings> reload_config();
  std::filesystem::path config_path() const;
  std::string app_name();
  std::string app_version();
  std::vector<EnvRow> env_lines();
  // A screenshot of the program's window ("window", the default) or of the whole screen ("screen").
  json capture(const std::string& mode);
  // Delivers one report; reads feedback.ini again. Never throws for the report's own troubles.
  json send(const json& payload);

  // The record held, read once when none is held yet (or always when `force`).
  std::shared_ptr<const FeedbackSettings> load_config(bool force);
  Identity identity() const;

 private:
  mutable std::mutex mu_;
  Identity identity_;                                  // Guarded by mu_.
  std::shared_ptr<const FeedbackSettings> settings_;  // Guarded by mu_.
};

// The capture record for a picture (or the failure text), at local time `now`.
json capture_result(int width, int height, const std::string& bgra, double now);

// `quarvel --feedback-diag [--capture [--screen]]`: prints the info lines, or captures into
// test_capture.png in the current folder. Returns the exit code.
int diag_main(Feedback& component, const std::vector<std::string>& args, std::ostream& out);

}  // namespace quarvel::feedback
