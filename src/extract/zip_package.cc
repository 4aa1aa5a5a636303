// The ZIP packages of the readers module, read by libzip.
#include "extract/zip_package.h"

#include <zip.h>

#include <memory>

#include "common/failure.h"
#include "extract/readers_module.h"

namespace quarvel::extract {
namespace {

class LibzipPackage final : public ZipBody {
 public:
  explicit LibzipPackage(const std::filesystem::path& path);
  ~LibzipPackage() override;
  LibzipPackage(const LibzipPackage&) = delete;
  LibzipPackage& operator=(const LibzipPackage&) = delete;
  const std::vector<std::string>& names() const override { return names_; }
  void stream(const std::string& name, const std::function<bool(std::string_view)>& sink) override;

 private:
  zip* zip_ = nullptr;
  std::vector<std::string> names_;
  std::uint64_t inflated_ = 0;
};

LibzipPackage::LibzipPackage(const std::filesystem::path& path) {
  int error = 0;
  zip_ = zip_open(path.string().c_str(), ZIP_RDONLY, &error);
  if (!zip_) {
    zip_error_t e;
    zip_error_init_with_code(&e, error);
    std::string detail = zip_error_strerror(&e);
    zip_error_fini(&e);
    // A file that cannot be opened at all is the file system's failure, not the format's.
    if (error == ZIP_ER_OPEN || error == ZIP_ER_READ || error == ZIP_ER_NOENT) {
      throw Failure("FileError", "ファイルを開けません: " + detail);
    }
    throw Failure("FormatError", std::string(NOT_OFFICE), detail);
  }
  const zip_int64_t n = zip_get_num_entries(zip_, 0);
  for (zip_int64_t i = 0; i < n; ++i) {
    if (const char* name = zip_get_name(zip_, static_cast<zip_uint64_t>(i), ZIP_FL_ENC_GUESS)) {
      names_.emplace_back(name);
    }
  }
}

LibzipPackage::~LibzipPackage() {
  if (zip_) zip_discard(zip_);
}

void LibzipPackage::stream(const std::string& name, const std::function<bool(std::string_view)>& sink) {
  std::unique_ptr<zip_file_t, int (*)(zip_file_t*)> file(zip_fopen(zip_, name.c_str(), 0), zip_fclose);
  if (!file) {
    throw Failure("FormatError", "Office の部品を開けません（" + name + "）: " + zip_strerror(zip_));
  }
  std::string buf(64 * 1024, '\0');
  for (;;) {
    const zip_int64_t n = zip_fread(file.get(), buf.data(), buf.size());
    if (n < 0) {
      throw Failure("FormatError", "Office の部品を読めません（" + name + "）: " +
                                       zip_error_strerror(zip_file_get_error(file.get())));
    }
    if (n == 0) return;
    inflated_ += static_cast<std::uint64_t>(n);
    if (inflated_ > ZipPackage::INFLATE_LIMIT) {
      throw Failure("FormatError", "Office の中身が大きすぎます（展開すると 1 GB を超えます。壊れているか、細工された可能性）");
    }
    if (!sink(std::string_view(buf.data(), static_cast<std::size_t>(n)))) return;
  }
}

}  // namespace

std::unique_ptr<ZipBody> open_zip_body(const std::filesystem::path& path) {
  return std::make_unique<LibzipPackage>(path);
}

}  // namespace quarvel::extract
