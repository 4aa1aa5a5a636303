/*
 * Supplies the Linux desktop's wording for the interface from one constant table, which all
 * callers share by reference.
 */
#include "platform/words.h"

namespace quarvel::platform {

const DesktopWords& desktop_words() {
  static constexpr DesktopWords words{
      .program_menu = "アプリケーションメニュー",
      .autostart = "ログインしたら自動で起動する",
      .autostart_when = "ログインしたら開く場合",
      .process_tool = "システムモニター",
      .hidden_hint = "",
      .program_file = "プログラム",
      .general_opener = "xdg-open",
  };
  return words;
}

}  // namespace quarvel::platform
