// The one failure type of the program: a kind name, the Japanese text shown to the user and an
// optional technical detail for the log. Immutable once thrown; safe to pass between threads.
#pragma once

#include <stdexcept>
#include <string>

namespace quarvel {

class Failure : public std::runtime_error {
 public:
  // `kind` is a short type name such as "FileError"; `text` is the user-facing Japanese sentence
  // that what() returns; `detail` is extra context for the log only.
  Failure(std::string kind, const std::string& text, std::string detail = {})
      : std::runtime_error(text), kind_(std::move(kind)), detail_(std::move(detail)) {}

  const std::string& kind() const noexcept { return kind_; }
  const std::string& detail() const noexcept { return detail_; }
  void set_detail(std::string detail) { detail_ = std::move(detail); }

  // "Kind: text", the form in which a failure is reported together with its kind.
  std::string with_kind() const { return kind_ + ": " + what(); }

 private:
  std::string kind_;
  std::string detail_;
};

// A file could not be opened, read, written or created. The text ends with the system's reason.
Failure file_error(const std::string& message, int err);

// The system's reason for an errno value, in Japanese for the common cases, else the C library's.
std::string system_message(int err);

}  // namespace quarvel
