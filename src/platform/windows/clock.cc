/*
 * Reads the wall clock as fractional seconds, formats such seconds as local time, and gives the
 * current local time with its offset from UTC.
 */
#include "platform/clock.h"

#include <chrono>
#include <cmath>
#include <ctime>

#include <windows.h>

namespace quarvel::platform {

double now_seconds() {
  using namespace std::chrono;
  return duration<double>(system_clock::now().time_since_epoch()).count();
}

std::string local_time_text(double seconds, const char* format) {
  const std::time_t t = static_cast<std::time_t>(std::floor(seconds));
  std::tm tm{};
  if (localtime_s(&tm, &t) != 0) return {};
  char buf[128];
  // strftime returns 0 when the text and its terminator do not fit in the buffer, so an over-long
  // result comes back empty.
  const std::size_t n = std::strftime(buf, sizeof buf, format, &tm);
  return std::string(buf, n);
}

LocalTime local_time_now() {
  SYSTEMTIME st{};
  GetLocalTime(&st);
  TIME_ZONE_INFORMATION zone{};
  const DWORD kind = GetTimeZoneInformation(&zone);
  // Windows counts bias as UTC minus local time in minutes, hence the negated result: Japan's -540
  // is returned as 540.
  long bias = zone.Bias;
  if (kind == TIME_ZONE_ID_DAYLIGHT) bias += zone.DaylightBias;
  if (kind == TIME_ZONE_ID_STANDARD) bias += zone.StandardBias;
  return {st.wYear, st.wMonth, st.wDay, st.wDayOfWeek, st.wHour, st.wMinute, st.wSecond, -bias};
}

}  // namespace quarvel::platform
