// The compound files of the readers module on Windows, read through the system's own structured
// storage (StgOpenStorageEx), which needs no COM apartment.
#include <windows.h>
#include <objbase.h>

#include <algorithm>
#include <string>

#include "common/failure.h"
#include "extract/compound_file.h"
#include "extract/readers_module.h"

namespace quarvel::extract {
namespace {

// Opens a compound file read-only and serves the streams directly under its root as random-access
// byte readers. open_compound_body builds a StorageCompound, which holds the root storage; its
// open() searches the root's elements by name and wraps the stream found in a StorageStream. A
// file that can't be opened and a read that fails throw Failure, while a stream that can't be
// found or opened comes back as nullptr. Structured storage invalidates open streams once their
// root is released, so the StorageCompound must outlive them.
constexpr std::string_view NOT_COMPOUND =
    "古い Office の形式として開けません（壊れているか、形式が違います）";

template <typename T>
struct Release {
  void operator()(T* object) const noexcept {
    if (object) object->Release();
  }
};
template <typename T>
using Com = std::unique_ptr<T, Release<T>>;

class StorageStream final : public CompoundStream {
 public:
  // Takes over the caller's reference to the stream and releases it on destruction.
  StorageStream(IStream* stream, std::uint64_t size) : stream_(stream), size_(size) {}
  std::uint64_t size() const override { return size_; }
  void read_at(std::uint64_t offset, void* out, std::size_t count) override {
    if (count == 0) return;
    // Subtracting avoids the overflow that offset + count could have: with size_ 100 and offset
    // 90, a count of 20 exceeds the 10 left and throws.
    if (offset > size_ || count > size_ - offset) {
      throw Failure("FormatError", std::string(NOT_COMPOUND), "a read past the end of a stream");
    }
    LARGE_INTEGER to{};
    to.QuadPart = static_cast<LONGLONG>(offset);
    if (FAILED(stream_->Seek(to, STREAM_SEEK_SET, nullptr))) {
      throw Failure("FormatError", std::string(NOT_COMPOUND), "a stream could not be read");
    }
    auto* at = static_cast<unsigned char*>(out);
    while (count > 0) {
      // Read takes a 32-bit count, so larger requests go in steps of at most 1 GiB.
      const ULONG want = static_cast<ULONG>(std::min<std::size_t>(count, 1u << 30));
      ULONG got = 0;
      // Zero bytes also counts as failure, or the loop would never end.
      if (FAILED(stream_->Read(at, want, &got)) || got == 0) {
        throw Failure("FormatError", std::string(NOT_COMPOUND), "a stream could not be read");
      }
      at += got;
      count -= got;
    }
  }

 private:
  Com<IStream> stream_;
  std::uint64_t size_;
};

// Names compare without regard to the case of ASCII letters, as the format asks.
bool same_name(std::wstring_view a, std::wstring_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    wchar_t x = a[i], y = b[i];
    if (x >= L'A' && x <= L'Z') x = static_cast<wchar_t>(x - L'A' + L'a');
    if (y >= L'A' && y <= L'Z') y = static_cast<wchar_t>(y - L'A' + L'a');
    if (x != y) return false;
  }
  return true;
}

class StorageCompound final : public CompoundBody {
 public:
  explicit StorageCompound(const std::filesystem::path& path) {
    IStorage* storage = nullptr;
    const HRESULT hr = StgOpenStorageEx(path.c_str(), STGM_READ | STGM_SHARE_DENY_WRITE, STGFMT_STORAGE, 0,
                                        nullptr, nullptr, IID_IStorage, reinterpret_cast<void**>(&storage));
    if (FAILED(hr)) {
      // These codes concern reaching the file, not its contents, so they become FileError.
      if (hr == STG_E_FILENOTFOUND || hr == STG_E_PATHNOTFOUND || hr == STG_E_ACCESSDENIED ||
          hr == STG_E_SHAREVIOLATION || hr == STG_E_LOCKVIOLATION) {
        throw Failure("FileError", "ファイルを開けません: " + path.string());
      }
      throw Failure("FormatError", std::string(NOT_COMPOUND), "StgOpenStorageEx failed");
    }
    storage_.reset(storage);
  }

  std::unique_ptr<CompoundStream> open(std::string_view name) override {
    std::wstring wanted(name.size(), L'\0');
    const int n = MultiByteToWideChar(CP_UTF8, 0, name.data(), static_cast<int>(name.size()), wanted.data(),
                                      static_cast<int>(wanted.size()));
    // UTF-16 never needs more units than UTF-8 has bytes, so the buffer suffices; a failed
    // conversion leaves an empty name.
    wanted.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
    IEnumSTATSTG* raw_list = nullptr;
    if (FAILED(storage_->EnumElements(0, nullptr, 0, &raw_list))) return nullptr;
    Com<IEnumSTATSTG> list(raw_list);
    STATSTG stat{};
    while (list->Next(1, &stat, nullptr) == S_OK) {
      const bool match = stat.type == STGTY_STREAM && stat.pwcsName && same_name(stat.pwcsName, wanted);
      const std::uint64_t size = stat.cbSize.QuadPart;
      // The name is copied with its stored case before CoTaskMemFree releases it, since OpenStream
      // needs it afterwards.
      std::wstring exact = stat.pwcsName ? stat.pwcsName : L"";
      CoTaskMemFree(stat.pwcsName);
      if (!match) continue;
      IStream* stream = nullptr;
      // OpenStream requires exclusive sharing, so a stream still open can't be opened again and
      // gives nullptr.
      if (FAILED(storage_->OpenStream(exact.c_str(), nullptr, STGM_READ | STGM_SHARE_EXCLUSIVE, 0, &stream))) {
        return nullptr;
      }
      return std::make_unique<StorageStream>(stream, size);
    }
    return nullptr;
  }

 private:
  Com<IStorage> storage_;
};

}  // namespace

// Never returns null: the constructor throws when opening fails.
std::unique_ptr<CompoundBody> open_compound_body(const std::filesystem::path& path) {
  return std::make_unique<StorageCompound>(path);
}

}  // namespace quarvel::extract
