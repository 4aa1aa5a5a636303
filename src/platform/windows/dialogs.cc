// The system's own file dialogs (IFileOpenDialog, IFileSaveDialog), each on a short-lived thread
// of its own in a single-threaded apartment, as the shell's objects expect, owned by the page's
// browser window so that they come in front of it.
#include "platform/dialogs.h"

// clang-format off
#include "platform/windows/wide.h"
#include <shobjidl.h>
// clang-format on

#include <exception>
#include <thread>

#include "common/failure.h"
#include "platform/windows/com.h"

namespace quarvel::platform {
namespace {

// Runs `body` on a thread of its own in a single-threaded apartment and hands back its result or
// what it threw.
template <typename Result, typename Body>
Result in_apartment(Body body) {
  // Lives on the caller's stack and is written by the other thread, so `Result` must be
  // default-constructible; nothing reads it before the join below.
  Result result{};
  std::exception_ptr failure;
  // The immediate join blocks the caller until the dialog is closed, and it is what makes
  // capturing locals by reference valid.
  std::thread([&] {
    // Constructed before `body` runs, so the interface pointers that `body` holds are released
    // before the apartment is left, also when it throws.
    ComApartment apartment;
    try {
      result = body();
    } catch (...) {
      // An exception leaving a thread's function would end the whole process, so it is carried
      // over and thrown again on the calling thread.
      failure = std::current_exception();
    }
  }).join();
  if (failure) std::rethrow_exception(failure);
  return result;
}

[[noreturn]] void cannot_show(HRESULT hr) {
  throw Failure("WindowError", "ファイルを選ぶ画面を出せません（" + windows_message(static_cast<DWORD>(hr)) + "）");
}

void check(HRESULT hr) {
  if (FAILED(hr)) cannot_show(hr);
}

// The interface asked for is derived from the pointer's own type, so the two cannot disagree.
template <typename Dialog>
void create(REFCLSID id, ComRef<Dialog>& dialog) {
  check(CoCreateInstance(id, nullptr, CLSCTX_INPROC_SERVER, __uuidof(Dialog), reinterpret_cast<void**>(dialog.out())));
}

// SetOptions replaces the whole set, so the dialog's defaults are read first and added to.
// FOS_FORCEFILESYSTEM limits the choice to items with a file system path, which path_of() needs.
void add_options(IFileDialog* dialog, FILEOPENDIALOGOPTIONS more) {
  FILEOPENDIALOGOPTIONS options = 0;
  check(dialog->GetOptions(&options));
  check(dialog->SetOptions(options | more | FOS_FORCEFILESYSTEM));
}

// Opens the dialog in `folder` when it names one that exists; a folder that does not is left to
// the dialog's own choice.
void start_in(IFileDialog* dialog, const std::string& folder) {
  if (folder.empty()) return;
  ComRef<IShellItem> item;
  if (SUCCEEDED(SHCreateItemFromParsingName(widen(folder).c_str(), nullptr, IID_IShellItem,
                                            reinterpret_cast<void**>(item.out())))) {
    dialog->SetFolder(item.get());
  }
}

// Shows the dialog: false when the user cancelled.
bool show(IFileDialog* dialog, const std::string& owner_title) {
  const HRESULT hr = dialog->Show(visible_window_titled(widen(owner_title)));
  // Cancelling arrives as a failed HRESULT, so it must be tested before check(), which would turn
  // it into a Failure.
  if (hr == HRESULT_FROM_WIN32(ERROR_CANCELLED)) return false;
  check(hr);
  return true;
}

// The shell allocates the text and leaves it to the caller to free, so it is copied before
// CoTaskMemFree.
std::string path_of(IShellItem* item) {
  PWSTR path = nullptr;
  check(item->GetDisplayName(SIGDN_FILESYSPATH, &path));
  std::string text = path_from_wide(path);
  CoTaskMemFree(path);
  return text;
}

}  // namespace

// Nothing means the user cancelled; a dialog that cannot be created, set up or shown throws
// Failure instead.
std::optional<std::string> system_pick_folder(const std::string& title, const std::string& start,
                                              const std::string& owner_title) {
  return in_apartment<std::optional<std::string>>([&]() -> std::optional<std::string> {
    ComRef<IFileOpenDialog> dialog;
    create(CLSID_FileOpenDialog, dialog);
    add_options(dialog.get(), FOS_PICKFOLDERS | FOS_PATHMUSTEXIST);
    check(dialog->SetTitle(widen(title).c_str()));
    start_in(dialog.get(), start);
    if (!show(dialog.get(), owner_title)) return std::nullopt;
    ComRef<IShellItem> chosen;
    check(dialog->GetResult(chosen.out()));
    return path_of(chosen.get());
  });
}

// Cancelling gives an empty list. GetResults also serves a single choice, as an array of one, so
// `multiple` changes only the options.
std::vector<std::string> system_pick_files(const std::string& title, const DialogFilters& filters, bool multiple,
                                           const std::string& owner_title) {
  return in_apartment<std::vector<std::string>>([&] {
    ComRef<IFileOpenDialog> dialog;
    create(CLSID_FileOpenDialog, dialog);
    add_options(dialog.get(), multiple ? FOS_FILEMUSTEXIST | FOS_ALLOWMULTISELECT : FOS_FILEMUSTEXIST);
    check(dialog->SetTitle(widen(title).c_str()));
    std::vector<std::wstring> names, patterns;
    for (const auto& [name, globs] : filters) {
      std::string joined;
      // The dialog takes one pattern string per filter, split by semicolons: "*.txt" and "*.md"
      // become "*.txt;*.md", and a lone "*" becomes "*.*".
      for (const std::string& glob : globs) joined += (joined.empty() ? "" : ";") + (glob == "*" ? "*.*" : glob);
      names.push_back(widen(name));
      patterns.push_back(widen(joined));
    }
    std::vector<COMDLG_FILTERSPEC> specs;
    // The specs only point into `names` and `patterns`, so they are built once both are complete:
    // a vector that grows may move its strings and leave the pointers dangling.
    for (std::size_t i = 0; i < names.size(); ++i) specs.push_back({names[i].c_str(), patterns[i].c_str()});
    if (!specs.empty()) check(dialog->SetFileTypes(static_cast<UINT>(specs.size()), specs.data()));
    std::vector<std::string> chosen;
    if (!show(dialog.get(), owner_title)) return chosen;
    ComRef<IShellItemArray> items;
    check(dialog->GetResults(items.out()));
    DWORD count = 0;
    check(items->GetCount(&count));
    for (DWORD i = 0; i < count; ++i) {
      ComRef<IShellItem> item;
      check(items->GetItemAt(i, item.out()));
      chosen.push_back(path_of(item.get()));
    }
    return chosen;
  });
}

std::optional<std::string> system_save_file(const std::string& title, const std::filesystem::path& folder,
                                            const std::string& name, const std::string& owner_title) {
  return in_apartment<std::optional<std::string>>([&]() -> std::optional<std::string> {
    ComRef<IFileSaveDialog> dialog;
    create(CLSID_FileSaveDialog, dialog);
    // The dialog itself asks before accepting the name of an existing file; this function only
    // returns the path and writes nothing.
    add_options(dialog.get(), FOS_OVERWRITEPROMPT | FOS_PATHMUSTEXIST);
    check(dialog->SetTitle(widen(title).c_str()));
    start_in(dialog.get(), narrow(folder.wstring()));
    check(dialog->SetFileName(widen(name).c_str()));
    if (!show(dialog.get(), owner_title)) return std::nullopt;
    ComRef<IShellItem> chosen;
    check(dialog->GetResult(chosen.out()));
    return path_of(chosen.get());
  });
}

}  // namespace quarvel::platform
