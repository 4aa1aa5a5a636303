// Opening files with their programs on Windows: the shell's ShellExecuteW on a short-lived thread
// that enters a single-threaded apartment (the shell's handlers may need one), waited for a limited
// time, and the file associations the shell keeps.
#include "platform/open_file.h"

// clang-format off
#include "platform/windows/wide.h"
#include <shellapi.h>
#include <shlwapi.h>
// clang-format on

#include <chrono>
#include <filesystem>
#include <memory>
#include <thread>

#include "platform/handoff.h"
#include "platform/paths.h"
#include "platform/windows/com.h"
#include "platform/windows/shell_call.h"

namespace quarvel::platform {
namespace {

// One text the shell keeps for a file type (".pdf") or a program class; "" when it has none.
std::string association(ASSOCSTR what, const std::wstring& type) {
  wchar_t text[1024] = {};
  DWORD size = static_cast<DWORD>(std::size(text));
  if (AssocQueryStringW(ASSOCF_NOTRUNCATE, what, type.c_str(), L"open", text, &size) != S_OK) return {};
  return narrow(text);
}

std::wstring extension_of(const std::string& path) { return os_path(path).extension().wstring(); }

}  // namespace

ShellCall shell_call(const std::string& verb, const std::string& target, const std::string& workdir, int seconds) {
  auto answer = std::make_shared<Handoff<long>>();
  // A fresh thread, so the call does not depend on the calling thread's apartment and a hanging
  // handler cannot hold the caller; detached, so it never keeps the program alive.
  std::thread([answer, verb = widen(verb), target = widen(target), workdir = widen(workdir)] {
    const ComApartment apartment;
    const HINSTANCE result = ShellExecuteW(nullptr, verb.c_str(), target.c_str(), nullptr,
                                           workdir.empty() ? nullptr : workdir.c_str(), SW_SHOWNORMAL);
    answer->give(static_cast<long>(reinterpret_cast<INT_PTR>(result)));
  }).detach();
  return {answer->take(std::chrono::seconds(seconds))};
}

std::string file_kind(const std::string& path) {
  std::error_code ec;
  if (std::filesystem::is_directory(os_path(path), ec)) return "フォルダ";
  const std::wstring ext = extension_of(path);
  if (ext.empty()) return "拡張子のないファイル";
  const std::string words = "「" + narrow(ext) + "」のファイル";
  const std::string name = association(ASSOCSTR_FRIENDLYDOCNAME, ext);
  return name.empty() ? words : words + "（" + name + "）";
}

std::string shell_failure(const std::string& path, long code) {
  switch (code) {
    case SE_ERR_NOASSOC:
    case SE_ERR_ASSOCINCOMPLETE:
      return file_kind(path) +
             "を開くプログラムが決まっていません。Windows の設定（既定のアプリ）で、この種類を開くプログラムを選んでください";
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
      return "見つかりません: " + path;
    case SE_ERR_ACCESSDENIED:
      return file_kind(path) + "を開けませんでした（アクセスが拒否されました）: " + path;
    default:
      return file_kind(path) + "を開こうとしましたが、開けませんでした（ShellExecute=" + std::to_string(code) +
             (code > 0 && code < 32 ? "、" + windows_message(static_cast<DWORD>(code)) : std::string()) + "）";
  }
}

OpenOutcome open_with_default_program(const std::string& path, int seconds) {
  OpenOutcome out;
  const std::string folder = path_text(os_path(path).parent_path().string());
  const ShellCall call = shell_call("open", path, folder, seconds);
  if (!call.code) return out;  // no answer in time
  out.code = *call.code;
  if (out.code > 32) {
    out.program = association(ASSOCSTR_FRIENDLYAPPNAME, extension_of(path));
  } else {
    out.failure = "ShellError: " + shell_failure(path, out.code);
  }
  return out;
}

std::string associated_program(const std::string& mime_type) {
  // The shell's MIME database names the file type of a content type (message/rfc822 is ".eml").
  wchar_t ext[64] = {};
  DWORD size = sizeof ext;
  const std::wstring key = L"MIME\\Database\\Content Type\\" + widen(mime_type);
  if (RegGetValueW(HKEY_CLASSES_ROOT, key.c_str(), L"Extension", RRF_RT_REG_SZ, nullptr, ext, &size) != ERROR_SUCCESS) {
    return {};
  }
  return association(ASSOCSTR_FRIENDLYAPPNAME, ext);
}

}  // namespace quarvel::platform
