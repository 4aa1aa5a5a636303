/*
 * Counts the characters a reader takes and ends the reading, by exception, at the limit or on a
 * stop request. The cut mark and the stop flag are kept per thread, so files read in parallel do
 * not affect each other. The mark stays set until clear_cut, so it must be cleared before the next
 * file.
 */
#include "extract/budget.h"

#include <cstdio>

#include "common/unicode.h"

namespace quarvel::extract {
namespace {

thread_local bool cut_mark = false;
thread_local const std::atomic<bool>* stop_flag = nullptr;

// 200000 -> "200,000"
std::string with_thousands(std::int64_t v) {
  std::string digits = std::to_string(v < 0 ? -v : v);
  std::string out;
  for (std::size_t i = 0; i < digits.size(); ++i) {
    if (i && (digits.size() - i) % 3 == 0) out += ',';
    out += digits[i];
  }
  return v < 0 ? "-" + out : out;
}

}  // namespace

void Budget::add(std::string_view text) {
  // With a limit of 10, "abcd" counts 5 and a second "abcd" reaches 10 and throws.
  n_ += static_cast<std::int64_t>(count_chars(text)) + 1;
  if (limit_ > 0 && n_ >= limit_) {
    mark_cut();
    throw Enough{};
  }
}

StopScope::StopScope(const std::atomic<bool>& stop) { stop_flag = &stop; }
StopScope::~StopScope() { stop_flag = nullptr; }

void check_stop() {
  // Relaxed order is enough, as only the flag's own value matters here.
  if (stop_flag && stop_flag->load(std::memory_order_relaxed)) throw Stopped{};
}

void mark_cut() { cut_mark = true; }
void clear_cut() { cut_mark = false; }
bool cut_hit() { return cut_mark; }

std::string partial_note(const settings::Settings& cfg, std::int64_t size) {
  char file_size[64];
  if (size >= 1048576) {
    std::snprintf(file_size, sizeof file_size, "%.1f MB", static_cast<double>(size) / 1048576.0);
  } else {
    // Files under 1 KB show as 1 KB, not 0.
    std::snprintf(file_size, sizeof file_size, "%lld KB",
                  static_cast<long long>(std::max<std::int64_t>(size / 1024, 1)));
  }
  return "長いので先頭 約" + with_thousands(cfg.max_chars) + " 文字だけ索引にしました（ファイルは " +
         file_size + "。ini の max_chars）";
}

}  // namespace quarvel::extract
