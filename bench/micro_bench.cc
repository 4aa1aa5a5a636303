// Micro-benchmarks of the per-character hot paths: norm, sniff_text and bi_tokens.
// Inputs are real Japanese text (the Japanese manual pages, Debian package manpages-ja) and the
// ASCII text of this repository's sources, repeated to 4 MB.
#include <benchmark/benchmark.h>
#include <iconv.h>
#include <zlib.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "common/unicode.h"
#include "extract/norm.h"
#include "extract/plain_text.h"
#include "index/bi_tokens.h"

namespace {

constexpr std::size_t SIZE = 4 << 20;

// The sample must not be empty, or the loop would add nothing and never reach SIZE.
std::string repeat_to_size(const std::string& sample) {
  std::string out;
  while (out.size() < SIZE) out += sample;
  out.resize(SIZE);
  // Do not end inside a character.
  while (!out.empty() && (static_cast<unsigned char>(out.back()) & 0xC0) == 0x80) out.pop_back();
  // With the trailing continuation bytes gone, a lead byte may be left at the end, and it goes
  // too. A complete last character is dropped the same way: E3 81 82 loses 82, 81 and then E3. The
  // result is therefore at most four bytes short of SIZE.
  if (!out.empty() && static_cast<unsigned char>(out.back()) >= 0xC0) out.pop_back();
  return out;
}

// Japanese prose of the manual pages without their roff markup lines, already normalised.
const std::string& japanese() {
  static const std::string text = [] {
    std::string sample;
    for (auto& e : std::filesystem::recursive_directory_iterator("/usr/share/man/ja/man1")) {
      gzFile f = gzopen(e.path().c_str(), "rb");
      // An entry that cannot be opened is passed over. The read loop below ends at 0 (end of file)
      // as well as at a negative count (an error), keeping what was read until then.
      if (!f) continue;
      char buf[65536];
      std::string page;
      int n;
      while ((n = gzread(f, buf, sizeof buf)) > 0) page.append(buf, n);
      gzclose(f);
      std::istringstream lines(page);
      std::string line;
      while (std::getline(lines, line)) {
        // A line counts as Japanese when it has fewer characters than bytes: "あa" is 2 characters
        // in 4 bytes and stays, "abc" is 3 in 3 and goes.
        if (!line.empty() && line[0] != '.' && line[0] != '\'' &&
            quarvel::count_chars(line) < line.size()) {
          sample += line + "\n";
        }
      }
      if (sample.size() > SIZE) break;
    }
    // Cutting to size comes after norm, which may change the length.
    return repeat_to_size(quarvel::extract::norm(sample));
  }();
  return text;
}

const std::string& ascii() {
  static const std::string text = [] {
    std::string sample;
    for (auto& e : std::filesystem::recursive_directory_iterator(KELMORA_SOURCE_DIR "/src")) {
      if (e.path().extension() != ".cc") continue;
      std::ifstream in(e.path());
      std::ostringstream s;
      s << in.rdbuf();
      for (char c : s.str()) {
        // With one byte per character left, one_body takes exactly 200,000 bytes of this text.
        if (static_cast<unsigned char>(c) < 0x80 && c != '\r') sample += c;
      }
    }
    return repeat_to_size(sample);
  }();
  return text;
}

// Shift_JIS and UTF-16 forms of the Japanese text, as sniff_text meets them on disk. Lines that
// the encoding cannot hold are left out.
std::string encoded(const char* to) {
  std::istringstream lines(japanese());
  std::string line, sample;
  iconv_t cd = iconv_open(to, "UTF-8");
  while (std::getline(lines, line)) {
    line += '\n';
    // Twice the input is enough for UTF-16, where an ASCII byte grows to two; a line of 10 bytes
    // gets room for 36.
    std::string out(line.size() * 2 + 16, '\0');
    char* ip = line.data();
    size_t il = line.size();
    char* op = out.data();
    size_t ol = out.size();
    // Puts the converter back in its initial state, so a line that failed halfway does not affect
    // the next.
    iconv(cd, nullptr, nullptr, nullptr, nullptr);
    // Nothing has been appended yet, so a failed line leaves no partial output in the sample.
    if (iconv(cd, &ip, &il, &op, &ol) == static_cast<size_t>(-1)) continue;
    // iconv moves op forward as it writes, so op marks the end of the output.
    sample.append(out.data(), op);
  }
  iconv_close(cd);
  return sample;
}

// The input is built before this is entered, so its cost stays out of the timed loop.
void run_on(benchmark::State& state, const std::string& input,
            std::size_t (*fn)(const std::string&)) {
  for (auto _ : state) benchmark::DoNotOptimize(fn(input));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * input.size()));
}

void BM_NormAscii(benchmark::State& s) {
  run_on(s, ascii(), [](const std::string& t) { return quarvel::extract::norm(t).size(); });
}
void BM_NormJapanese(benchmark::State& s) {
  run_on(s, japanese(), [](const std::string& t) { return quarvel::extract::norm(t).size(); });
}
void BM_NormHalfWidthKatakana(benchmark::State& s) {
  static const std::string input = repeat_to_size("ﾃｷｽﾄ ﾌｧｲﾙ ｦ ﾖﾐｺﾑ。ＡＢＣ１２３\r\n");
  run_on(s, input, [](const std::string& t) { return quarvel::extract::norm(t).size(); });
}
void BM_MemoryCopy(benchmark::State& s) {
  run_on(s, japanese(), [](const std::string& t) { return std::string(t).size(); });
}
void BM_SniffUtf8(benchmark::State& s) {
  run_on(s, japanese(), [](const std::string& t) { return quarvel::extract::sniff_text(t)->size(); });
}
void BM_SniffShiftJis(benchmark::State& s) {
  static const std::string input = encoded("CP932");
  run_on(s, input, [](const std::string& t) { return quarvel::extract::sniff_text(t)->size(); });
}
void BM_SniffUtf16(benchmark::State& s) {
  // The name fixes the byte order, so iconv writes no byte order mark.
  static const std::string input = encoded("UTF-16LE");
  run_on(s, input, [](const std::string& t) { return quarvel::extract::sniff_text(t)->size(); });
}
// bi_tokens runs once per stored document, whose body is at most max_chars (200,000 by default)
// characters: measured on bodies of that size.
std::string one_body(const std::string& text) {
  return std::string(quarvel::head_chars(text, 200000));
}
void BM_BiTokensJapanese(benchmark::State& s) {
  static const std::string body = one_body(japanese());
  run_on(s, body, [](const std::string& t) { return quarvel::index::bi_tokens(t).size(); });
}
void BM_BiTokensAscii(benchmark::State& s) {
  static const std::string body = one_body(ascii());
  run_on(s, body, [](const std::string& t) { return quarvel::index::bi_tokens(t).size(); });
}

BENCHMARK(BM_MemoryCopy)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_NormAscii)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_NormJapanese)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_NormHalfWidthKatakana)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SniffUtf8)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SniffShiftJis)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SniffUtf16)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BiTokensJapanese)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_BiTokensAscii)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
