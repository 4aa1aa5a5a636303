// The desktop module: opening files, addresses and folders through the desktop (GIO and the
// session bus) and reading the screen (XCB), loaded the first time one of them is asked for, so
// that runs which open nothing and take no screenshot never load GIO or XCB. The module's one C
// function returns the table below; the program's side of shell.h, open_file.h and capture.h
// forwards to it. Both sides are built together from this header, and DESKTOP_MODULE_ABI changes
// whenever the table does.
#pragma once

#include <functional>
#include <string>

#include "platform/capture.h"
#include "platform/open_file.h"

namespace quarvel::platform {

inline constexpr int DESKTOP_MODULE_ABI = 1;
inline constexpr const char* DESKTOP_MODULE_NAME = "quarvel_desktop";
inline constexpr const char* DESKTOP_MODULE_ENTRY = "quarvel_desktop_module";

struct DesktopModule {
  int abi = 0;
  std::string (*shell_open)(const std::string& path) = nullptr;
  std::string (*open_uri)(const std::string& uri) = nullptr;
  std::string (*show_in_file_manager)(const std::string& path, bool is_folder) = nullptr;
  OpenOutcome (*open_with_default_program)(const std::string& path, int seconds) = nullptr;
  std::string (*associated_program)(const std::string& mime_type) = nullptr;
  CaptureOutcome (*capture_pixels)(bool whole_screen, const std::function<bool(const Pixels&)>& looks_blank) = nullptr;
};

}  // namespace quarvel::platform
