// The program's side of opening through the desktop and of reading the screen: GIO and XCB live in
// the desktop module, loaded the first time one of these is called. Without a usable module each
// call answers with its own failure text, which names the module and why; nothing else is
// affected.
#include <optional>

#include "common/failure.h"
#include "platform/capture.h"
#include "platform/desktop_module.h"
#include "platform/module.h"
#include "platform/open_file.h"
#include "platform/shell.h"

namespace quarvel::platform {
namespace {

// The module's table, or nothing with `why` set to the module's failure.
const DesktopModule* desktop_module(std::string& why) {
  try {
    return &module_table<DesktopModule>(DESKTOP_MODULE_NAME, DESKTOP_MODULE_ENTRY, DESKTOP_MODULE_ABI);
  } catch (const Failure& f) {
    why = f.what();
    return nullptr;
  }
}

}  // namespace

std::string shell_open(const std::string& path) {
  std::string why;
  const DesktopModule* m = desktop_module(why);
  return m ? m->shell_open(path) : "開けません。" + why;
}

std::string open_uri(const std::string& uri) {
  std::string why;
  const DesktopModule* m = desktop_module(why);
  return m ? m->open_uri(uri) : "開けません。" + why;
}

std::string show_in_file_manager(const std::string& path, bool is_folder) {
  std::string why;
  const DesktopModule* m = desktop_module(why);
  return m ? m->show_in_file_manager(path, is_folder) : "場所を表示できません。" + why;
}

OpenOutcome open_with_default_program(const std::string& path, int seconds) {
  std::string why;
  const DesktopModule* m = desktop_module(why);
  // No answer from the desktop: the caller falls back on the general opener.
  return m ? m->open_with_default_program(path, seconds) : OpenOutcome{0, "ModuleError: " + why, {}};
}

std::string associated_program(const std::string& mime_type) {
  std::string why;
  const DesktopModule* m = desktop_module(why);
  return m ? m->associated_program(mime_type) : std::string();
}

CaptureOutcome capture_pixels(bool whole_screen, const std::function<bool(const Pixels&)>& looks_blank) {
  std::string why;
  const DesktopModule* m = desktop_module(why);
  return m ? m->capture_pixels(whole_screen, looks_blank) : CaptureOutcome{std::nullopt, "画面を取り込めません。" + why};
}

}  // namespace quarvel::platform
