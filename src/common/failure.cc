/*
 * Turns errno values into Japanese reasons and wraps them in a FileError. The reason ends the text
 * shown to the user, while the number itself goes only into the detail for the log.
 */
#include "common/failure.h"

#include <cerrno>
#include <system_error>

namespace quarvel {

std::string system_message(int err) {
  switch (err) {
    case ENOENT:
      return "ファイルまたはフォルダが見つかりません";
    case EACCES:
    case EPERM:
      return "アクセスが拒否されました";
    case EISDIR:
      return "フォルダです";
    case ENOTDIR:
      return "パスの途中がフォルダではありません";
    case ENOSPC:
      return "ディスクの空きが足りません";
    case EROFS:
      return "読み取り専用の場所です";
    case ENAMETOOLONG:
      return "パスが長すぎます";
    case ETXTBSY:
    case EBUSY:
      return "使用中です";
    case EIO:
      return "入出力エラーが起きました";
    case EMFILE:
    case ENFILE:
      return "開いているファイルが多すぎます";
    default:
      return std::generic_category().message(err);
  }
}

// With ENOSPC, "X" becomes "X: ディスクの空きが足りません". Pass an errno saved right after the failing call,
// since later calls may overwrite it.
Failure file_error(const std::string& message, int err) {
  return Failure("FileError", message + ": " + system_message(err),
                 "errno " + std::to_string(err));
}

}  // namespace quarvel
