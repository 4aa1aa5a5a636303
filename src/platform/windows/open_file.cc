// Opening a file with its associated program comes with the desktop side of the Windows build;
// until then the answer is that nothing was opened, with the reason.
#include "platform/open_file.h"

#include "platform/windows/wide.h"

namespace quarvel::platform {

OpenOutcome open_with_default_program(const std::string&, int) {
  OpenOutcome outcome;
  outcome.failure = std::string("PlatformError: ") + NOT_YET_ON_WINDOWS;
  return outcome;
}

std::string associated_program(const std::string&) { return {}; }

}  // namespace quarvel::platform
