// Reads old Office files one by one, either with our own readers or through the office suite, and
// says how long each took:
//   legacy_read ours|office OUT_DIR FILE...
// prints "<milliseconds>\t<characters>\t<ok|error: reason>\t<file>" per file and writes each
// file's normalised text to OUT_DIR/<n>.txt (n counting from 0), for bench/legacy to compare.
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include "common/failure.h"
#include "common/unicode.h"
#include "extract/legacy.h"
#include "extract/legacy_office.h"
#include "extract/norm.h"

int main(int argc, char** argv) {
  using namespace quarvel;
  if (argc < 3) {
    std::fprintf(stderr, "usage: %s ours|office OUT_DIR FILE...\n", argv[0]);
    return 2;
  }
  const std::string mode = argv[1];
  const std::filesystem::path out = argv[2];
  std::filesystem::create_directories(out);
  std::optional<extract::LegacyReader> office;
  if (mode == "office") office.emplace();
  constexpr std::int64_t LIMIT =
      200000 * 4 + 4096;  // the legacy pass's raw ceiling at the default max_chars
  for (int i = 3; i < argc; ++i) {
    const std::filesystem::path file = argv[i];
    const std::string ext = file.extension().string();
    const std::string kind = ext == ".xls" ? "excel" : ext == ".ppt" ? "ppt" : "word";
    const auto t0 = std::chrono::steady_clock::now();
    std::string text, status = "ok";
    try {
      text = mode == "office" ? office->read(kind, file.string(), 60, LIMIT)
                              : extract::read_legacy_office(file, LIMIT);
      text = extract::norm(text);
    } catch (const Failure& f) {
      status = "error: " + f.with_kind();
    }
    const double ms =
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
    std::ofstream(out / (std::to_string(i - 3) + ".txt"), std::ios::binary) << text;
    std::printf("%.3f\t%zu\t%s\t%s\n", ms, count_chars(text), status.c_str(), file.c_str());
    std::fflush(stdout);
  }
  if (office) office->close();
  return 0;
}
