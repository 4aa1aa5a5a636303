/*
 * Reads the system clock and breaks times down in the local time zone.
 */
#include "platform/clock.h"

#include <chrono>
#include <cmath>
#include <ctime>

namespace quarvel::platform {

double now_seconds() {
  using namespace std::chrono;
  return duration<double>(system_clock::now().time_since_epoch()).count();
}

std::string local_time_text(double seconds, const char* format) {
  // Rounds down before the epoch too: -0.5 becomes -1, where a bare cast would give 0.
  std::time_t t = static_cast<std::time_t>(std::floor(seconds));
  std::tm tm{};
  localtime_r(&t, &tm);
  char buf[128];
  std::size_t n = std::strftime(buf, sizeof buf, format, &tm);
  // A result too long for the buffer makes n 0, so the text comes back empty.
  return std::string(buf, n);
}

LocalTime local_time_now() {
  const std::time_t t = std::time(nullptr);
  std::tm tm{};
  localtime_r(&t, &tm);
  return {tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_wday, tm.tm_hour, tm.tm_min, tm.tm_sec,
          static_cast<long>(tm.tm_gmtoff / 60)};
}

}  // namespace quarvel::platform
