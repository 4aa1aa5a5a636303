/*
 * Supplies the Windows wording as one compile-time table of string literals; callers share it by
 * reference and it stays valid throughout the run.
 */
#include "platform/words.h"

namespace quarvel::platform {

const DesktopWords& desktop_words() {
  static constexpr DesktopWords words{
      .program_menu = "スタートメニュー",
      .autostart = "Windows 起動時に自動で起動する",
      .autostart_when = "パソコンを起動したら開く場合",
      .process_tool = "タスクマネージャー",
      .hidden_hint = "タスクバーに隠れていることがあります。",
      .program_file = "exe",
      .general_opener = "explorer",
  };
  return words;
}

}  // namespace quarvel::platform
