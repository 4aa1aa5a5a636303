// Linux shows its file dialogs in the program's own window (window.h); there is no dialog to show
// without one.
#include "platform/dialogs.h"

#include "common/failure.h"

namespace quarvel::platform {
namespace {

[[noreturn]] void no_dialog() {
  throw Failure("WindowError", "この画面からはファイルやフォルダを選ぶ画面を出せません（プログラムの窓から使ってください）");
}

}  // namespace

std::optional<std::string> system_pick_folder(const std::string&, const std::string&, const std::string&) { no_dialog(); }

std::vector<std::string> system_pick_files(const std::string&, const DialogFilters&, bool, const std::string&) {
  no_dialog();
}

std::optional<std::string> system_save_file(const std::string&, const std::filesystem::path&, const std::string&,
                                            const std::string&) {
  no_dialog();
}

}  // namespace quarvel::platform
