// Screenshots come with the desktop side of the Windows build; until then capturing says so.
#include "platform/capture.h"

#include "platform/windows/wide.h"

namespace quarvel::platform {

CaptureOutcome capture_pixels(bool, const std::function<bool(const Pixels&)>&) {
  return CaptureOutcome{std::nullopt, NOT_YET_ON_WINDOWS};
}

}  // namespace quarvel::platform
