// A ZIP package (the container of Office Open XML files) opened read-only through libzip, with
// its parts read as streams. One package belongs to one reader on one thread.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

struct zip;

namespace quarvel::extract {

inline constexpr std::string_view NOT_OFFICE =
    "Office の形式として開けません（暗号化・パスワード付き、または壊れている可能性）";

class ZipPackage {
 public:
  // Opens `path`; throws FormatError with NOT_OFFICE when it is no ZIP package.
  explicit ZipPackage(const std::filesystem::path& path);
  ~ZipPackage();
  ZipPackage(const ZipPackage&) = delete;
  ZipPackage& operator=(const ZipPackage&) = delete;

  const std::vector<std::string>& names() const { return names_; }
  bool has(std::string_view name) const;

  // Feeds the inflated bytes of part `name` to `sink` in chunks until the part ends or `sink`
  // returns false. Throws FormatError when the part cannot be read (damage, a failed CRC) or when
  // the package has inflated more than its limit, which stops archive bombs.
  void stream(const std::string& name, const std::function<bool(std::string_view)>& sink);

  // The most bytes all parts of one package may inflate to.
  static constexpr std::uint64_t INFLATE_LIMIT = 1ull << 30;

 private:
  zip* zip_ = nullptr;
  std::vector<std::string> names_;
  std::uint64_t inflated_ = 0;
};


}  // namespace quarvel::extract
