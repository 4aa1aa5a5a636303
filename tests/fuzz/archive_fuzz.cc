// Fuzz target: any bytes as the setup program's executable with its appended archive. The archive
// is found by its trailer (or, without one, the whole input is taken as the archive) and unpacked
// into a fresh folder; a refusal in the setup program's own words is the expected answer to a broken
// or hostile archive. Whatever the archive holds, nothing may appear outside the folder it is
// unpacked into, and nothing there may be a link.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "common/failure.h"
#include "fuzz_home.h"
#include "installer/archive.h"

namespace fs = std::filesystem;

namespace {

// Every path below `root`, links not followed.
std::vector<fs::path> walk(const fs::path& root) {
  std::vector<fs::path> out;
  std::error_code ec;
  for (fs::recursive_directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec)) out.push_back(it->path());
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace quarvel;
  static const fs::path jail = fuzz::fuzz_home() / "jail";
  static const fs::path file = fuzz::fuzz_home() / "setup";
  const fs::path into = jail / "run" / "into";
  std::error_code ec;
  fs::remove_all(jail, ec);
  fs::create_directories(into);
  {
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
  }
  std::optional<installer::ArchiveSpan> span = installer::find_appended_archive(file);
  if (!span) {
    if (size == 0) return 0;
    span = installer::ArchiveSpan{0, size};
  }
  try {
    installer::unpack_archive(file, *span, into);
  } catch (const Failure& f) {
    if (f.kind() != "FormatError" && f.kind() != "FileError") {
      std::fprintf(stderr, "unexpected failure: %s\n", f.with_kind().c_str());
      std::abort();
    }
  }
  const std::string prefix = (into / "").string();
  for (const fs::path& p : walk(fuzz::fuzz_home())) {
    const std::string text = p.string();
    if (p == file || p == jail || p == jail / "run" || p == into) continue;
    if (!text.starts_with(prefix)) {
      std::fprintf(stderr, "written outside the target folder: %s\n", text.c_str());
      std::abort();
    }
    if (fs::is_symlink(fs::symlink_status(p, ec))) {
      std::fprintf(stderr, "a link was unpacked: %s\n", text.c_str());
      std::abort();
    }
  }
  return 0;
}
