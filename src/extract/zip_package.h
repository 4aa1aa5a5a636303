// A ZIP package (the container of Office Open XML files) opened read-only, with its parts read as
// streams. libzip does the reading in the readers module (readers_module.h), loaded with the first
// document. One package belongs to one reader on one thread.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace quarvel::extract {

inline constexpr std::string_view NOT_OFFICE =
    "Office の形式として開けません（暗号化・パスワード付き、または壊れている可能性）";

// An open package as the readers module gives it.
class ZipBody {
 public:
  virtual ~ZipBody() = default;
  virtual const std::vector<std::string>& names() const = 0;
  virtual void stream(const std::string& name, const std::function<bool(std::string_view)>& sink) = 0;
};

class ZipPackage {
 public:
  // Opens `path`; throws FormatError with NOT_OFFICE when it is no ZIP package, and ModuleError when
  // the readers module is missing or broken.
  explicit ZipPackage(const std::filesystem::path& path);
  ~ZipPackage();
  ZipPackage(const ZipPackage&) = delete;
  ZipPackage& operator=(const ZipPackage&) = delete;

  const std::vector<std::string>& names() const { return body_->names(); }
  bool has(std::string_view name) const;

  // Feeds the inflated bytes of part `name` to `sink` in chunks until the part ends or `sink`
  // returns false. Throws FormatError when the part cannot be read (damage, a failed CRC) or when
  // the package has inflated more than its limit, which stops archive bombs.
  void stream(const std::string& name, const std::function<bool(std::string_view)>& sink);

  // The most bytes all parts of one package may inflate to.
  static constexpr std::uint64_t INFLATE_LIMIT = 1ull << 30;

 private:
  std::unique_ptr<ZipBody> body_;
};

}  // namespace quarvel::extract
