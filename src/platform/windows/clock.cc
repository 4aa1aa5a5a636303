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
  const std::time_t t = static_cast<std::time_t>(std::floor(seconds));
  std::tm tm{};
  if (localtime_s(&tm, &t) != 0) return {};
  char buf[128];
  const std::size_t n = std::strftime(buf, sizeof buf, format, &tm);
  return std::string(buf, n);
}

}  // namespace quarvel::platform
