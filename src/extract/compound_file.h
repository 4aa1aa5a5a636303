// An OLE2 compound file (the container of the old Word, Excel and PowerPoint formats) opened
// read-only, its streams read at any offset. libgsf does the reading in the readers module
// (readers_module.h), loaded with the first document. One file belongs to one reader on one
// thread.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

namespace quarvel::extract {

// One stream of a compound file as the readers module gives it.
class CompoundStream {
 public:
  virtual ~CompoundStream() = default;
  virtual std::uint64_t size() const = 0;
  // Copies `count` bytes from `offset` into `out`; throws FormatError when they lie past the end
  // or cannot be read.
  virtual void read_at(std::uint64_t offset, void* out, std::size_t count) = 0;
};

// An open compound file as the readers module gives it.
class CompoundBody {
 public:
  virtual ~CompoundBody() = default;
  // The stream named `name` at the top of the file (letter case ignored), or nothing.
  virtual std::unique_ptr<CompoundStream> open(std::string_view name) = 0;
};

class CompoundFile {
 public:
  // Opens `path`; throws FormatError when it is no compound file, FileError when it cannot be
  // opened, and ModuleError when the readers module is missing or broken.
  explicit CompoundFile(const std::filesystem::path& path);
  // A compound file whose streams come from elsewhere (the fuzz targets keep theirs in memory).
  explicit CompoundFile(std::unique_ptr<CompoundBody> body) : body_(std::move(body)) {}
  ~CompoundFile();
  CompoundFile(const CompoundFile&) = delete;
  CompoundFile& operator=(const CompoundFile&) = delete;

  // The top-level stream `name` (letter case ignored), or nothing when there is none.
  std::unique_ptr<CompoundStream> open(std::string_view name) { return body_->open(name); }

 private:
  std::unique_ptr<CompoundBody> body_;
};

// True when `head` (the first bytes of a file) starts with the compound file signature.
bool is_compound_file(std::string_view head);

}  // namespace quarvel::extract
