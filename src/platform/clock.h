// Wall-clock time and its local-time text. Safe from any thread.
#pragma once

#include <string>

namespace quarvel::platform {

// Seconds since 1970 with fraction.
double now_seconds();

// `seconds` since 1970 as local time in a strftime `format`, such as "%Y-%m-%d %H:%M:%S".
std::string local_time_text(double seconds, const char* format);

// This moment in local time, field by field, with the local offset from UTC in minutes.
struct LocalTime {
  int year = 0, month = 0, day = 0;  // month 1 to 12
  int weekday = 0;                   // 0 Sunday to 6 Saturday
  int hour = 0, minute = 0, second = 0;
  long utc_offset_min = 0;
};
LocalTime local_time_now();

}  // namespace quarvel::platform
