// What this system's users call the desktop's places and tools, for the texts that name them: a
// Linux user has no start menu and no task manager, a Windows user no application menu.
#pragma once

#include <string_view>

namespace quarvel::platform {

struct DesktopWords {
  std::string_view program_menu;    // where launchers are listed: "スタートメニュー"
  std::string_view autostart;       // the setup option that starts the program with the session
  std::string_view autostart_when;  // its explanation
  std::string_view process_tool;    // where running programs are listed and ended: "タスクマネージャー"
  std::string_view hidden_hint;     // where a running program may hide, a sentence, or nothing
  std::string_view program_file;    // what the program is as a file: "exe"
  std::string_view general_opener;  // the desktop's general opener of files, as messages name it: "explorer"
};

const DesktopWords& desktop_words();

}  // namespace quarvel::platform
