// The zoom steps of the window, apart from the toolkit: the program computes them without loading
// the window's libraries.
#include <iterator>

#include "platform/window.h"

namespace quarvel::platform {

double zoom_step(double zoom, int direction) {
  // The steps desktop browsers use, so that a few presses reach a comfortable size.
  static constexpr double STEPS[] = {0.5, 0.67, 0.75, 0.8, 0.9, 1.0, 1.1, 1.25, 1.5, 1.75, 2.0, 2.5, 3.0};
  if (direction == 0) return 1.0;
  if (direction > 0) {
    for (double s : STEPS) {
      if (s > zoom + 0.001) return s;
    }
    return ZOOM_MAX;
  }
  for (auto it = std::rbegin(STEPS); it != std::rend(STEPS); ++it) {
    if (*it < zoom - 0.001) return *it;
  }
  return ZOOM_MIN;
}

}  // namespace quarvel::platform
