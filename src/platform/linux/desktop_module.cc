// The desktop module: the GIO openers of desktop_open.cc and open_file.cc and the XCB capture of
// capture.cc behind the one table the program looks up. Everything here is hidden but that
// table's function.
#include "platform/desktop_module.h"

#include "platform/module_export.h"
#include "platform/shell.h"

namespace quarvel::platform {
namespace {

const DesktopModule MODULE = [] {
  DesktopModule m;
  m.abi = DESKTOP_MODULE_ABI;
  m.shell_open = shell_open;
  m.open_uri = open_uri;
  m.show_in_file_manager = show_in_file_manager;
  m.open_with_default_program = open_with_default_program;
  m.associated_program = associated_program;
  m.capture_pixels = capture_pixels;
  return m;
}();

}  // namespace
}  // namespace quarvel::platform

QUARVEL_MODULE_ENTRY const quarvel::platform::DesktopModule* quarvel_desktop_module() {
  return &quarvel::platform::MODULE;
}
