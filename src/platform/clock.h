// Wall-clock time and its local-time text. Safe from any thread.
#pragma once

#include <string>

namespace quarvel::platform {

// Seconds since 1970 with fraction.
double now_seconds();

// `seconds` since 1970 as local time in a strftime `format`, such as "%Y-%m-%d %H:%M:%S".
std::string local_time_text(double seconds, const char* format);

}  // namespace quarvel::platform
