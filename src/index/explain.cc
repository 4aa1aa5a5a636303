#include "index/explain.h"

#include <cmath>
#include <cstdio>
#include <limits>

#include "index/kinds.h"
#include "index/scan.h"
#include "index/walk.h"
#include "platform/clock.h"
#include "platform/dir.h"
#include "platform/paths.h"

namespace quarvel::index {
namespace {

// The reasons, in the order they are looked for:
//   not_registered  outside every registered folder
//   excluded_dir    the file is in (or is) a folder the walk does not enter by its name
//   hidden          a hidden file, or in a hidden folder, with skip_hidden on
//   link            a link, or in a folder reached through a link
//   missing         nothing at the path, nothing in the index
//   gone            nothing at the path, but still in the index (until the next update)
//   folder          a folder the walk enters
//   special         a pipe, device or socket
//   excluded_file   its name matches an exclusion pattern
//   no_kind         its kind is switched off
//   own_file        one of the program's own files
//   waiting         accepted but not in the index yet
//   too_big         accepted, over max_mb, not in the index as it is now
//   changed         in the index, but changed since it was read
//   cloud           a cloud-only file not in the index as it is now
//   indexed, partial, empty, error, skip, pending, cloud, name: in the index as it is, with that status

struct Row {
  std::int64_t id = 0;
  std::string root, kind, status, note;
  std::int64_t size = 0, chars = 0;
  double mtime = 0, indexed = 0;
};

std::optional<Row> row_of(Con& con, const std::string& path) {
  Statement st = con.db.prepare(
      "SELECT id, root, kind, status, note, size, chars, mtime, indexed FROM files WHERE path = ?");
  st.bind(1, path);
  if (!st.step()) return std::nullopt;
  return Row{st.column_int(0), st.column_text(1), st.column_text(2), st.column_text(3), st.column_text(4),
             st.column_int(5), st.column_int(6), st.column_double(7), st.column_double(8)};
}

std::string kind_label(const std::string& kind) {
  for (auto [k, label] : KIND_LABEL) {
    if (k == kind) return std::string(label);
  }
  return kind;
}

char separator() { return platform::path_separator(); }

bool under(std::string_view path, std::string_view folder) { return platform::path_under(path, folder); }

bool same_path(std::string_view a, std::string_view b) { return platform::path_key(a) == platform::path_key(b); }

std::string name_part(const std::string& path) { return std::string(name_of(path)); }

nlohmann::json answer(const std::string& path, std::string_view reason, const std::string& message) {
  return {{"ok", true}, {"path", path}, {"reason", reason}, {"message", message}};
}

// The answer for a folder on the way that the walk does not enter, or nothing.
std::optional<std::pair<std::string_view, std::string>> folder_refusal(const platform::DirEntry& e,
                                                                       const settings::Settings& cfg,
                                                                       bool is_target) {
  const std::string where = is_target ? "です" : "の中にあります";
  switch (folder_excluded(e, cfg)) {
    case Excluded::FolderName:
      return std::pair{std::string_view("excluded_dir"),
                       "除外するフォルダ「" + e.name + "」" + where + "。中は読みません（ini の exclude_dirs）"};
    case Excluded::Hidden:
      return std::pair{std::string_view("hidden"),
                       "隠しフォルダ「" + e.name + "」" + where + "。隠しファイル・隠しフォルダは飛ばしています（ini の skip_hidden）"};
    case Excluded::Link:
      return std::pair{std::string_view("link"),
                       "リンクのフォルダ「" + e.name + "」" + where + "。リンクは、たどらずに飛ばしています"};
    default:
      return std::nullopt;
  }
}

std::string mb_text(std::int64_t bytes) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.0f MB", static_cast<double>(bytes) / 1048576);
  return buf;
}

}  // namespace

nlohmann::json explain(const settings::Settings& cfg, Con& con, const std::string& path) {
  const std::vector<RootScope> scopes = root_scopes(cfg.folders);
  const RootScope* scope = nullptr;
  for (const RootScope& s : scopes) {
    const std::string root = platform::normalize_path(s.root);
    if (same_path(path, root) || under(path, root)) {
      scope = &s;
      break;
    }
  }
  const std::optional<Row> row = row_of(con, path);
  if (!scope) {
    nlohmann::json r = answer(path, "not_registered",
                              "登録したフォルダの外にあります。［対象フォルダ］に、このファイルのあるフォルダ（かその上のフォルダ）を足すと探せるようになります");
    if (row) r["message"] = r["message"].get<std::string>() + "（索引には前の登録の分が残っています。次の更新で消えます）";
    return r;
  }
  const std::string root = platform::normalize_path(scope->root);
  auto with_root = [&](nlohmann::json r) {
    r["root"] = scope->root;
    return r;
  };

  // The folders between the registered folder and the path, as the walk meets them.
  const char sep = separator();
  for (std::size_t slash = path.find(sep, root.size() + (root.ends_with(sep) ? 0 : 1)); slash != std::string::npos;
       slash = path.find(sep, slash + 1)) {
    const std::string folder = path.substr(0, slash);
    const platform::PathState st = platform::stat_beneath(scope->root, folder);
    if (st.error == ELOOP || st.error == ENOTDIR || (!st.error && !st.entry.is_dir)) {
      return with_root(answer(path, "link", "途中のフォルダ「" + name_part(folder) + "」がリンクかフォルダでないので、たどりません"));
    }
    if (st.error) break;  // the rest of the way is missing: answered below
    if (auto refusal = folder_refusal(st.entry, cfg, false)) {
      return with_root(answer(path, refusal->first, refusal->second));
    }
  }

  const platform::PathState st = platform::stat_beneath(scope->root, path);
  if (st.error) {
    if (row) {
      return with_root(answer(path, "gone", "見つかりません（消えたか移された）。索引にはまだ残っていて、次の更新で消えます"));
    }
    return with_root(answer(path, "missing", "見つかりません。パスを確かめてください"));
  }
  const platform::DirEntry& e = st.entry;
  if (e.is_dir) {
    if (!same_path(path, root)) {
      if (auto refusal = folder_refusal(e, cfg, true)) return with_root(answer(path, refusal->first, refusal->second));
    }
    Statement count = con.db.prepare("SELECT count(*) FROM files WHERE path >= ? AND path < ?");
    const std::string base = path.ends_with(sep) ? path : path + sep;
    count.bind(1, base).bind(2, base.substr(0, base.size() - 1) + static_cast<char>(sep + 1));
    const std::int64_t n = count.step() ? count.column_int(0) : 0;
    return with_root(answer(path, "folder", "対象のフォルダです。中の " + std::to_string(n) + " 件が索引にあります"));
  }
  if (e.attrs & platform::FA_REPARSE && !(e.attrs & platform::CLOUD_MASK)) {
    return with_root(answer(path, "link", "リンクなので、たどらずに飛ばしています"));
  }
  if (st.special) return with_root(answer(path, "special", "普通のファイルではない（パイプや装置など）ので読みません"));
  std::string pattern;
  switch (file_excluded(e, cfg, &pattern)) {
    case Excluded::Hidden:
      return with_root(answer(path, "hidden", "隠しファイルなので飛ばしています（ini の skip_hidden）"));
    case Excluded::FilePattern:
      return with_root(answer(path, "excluded_file",
                              "除外するファイル名のパターン「" + pattern + "」に当たるので読みません（ini の exclude_files）"));
    default:
      break;
  }
  const std::string ext = ext_of(name_of(path));
  const std::optional<std::string_view> kind = kind_of(ext, cfg);
  if (!kind) {
    return with_root(answer(path, "no_kind",
                            "この種類のファイル（" + ext + "）は読まない設定です（ini の office・pdf・legacy_office）"));
  }
  if (OwnFiles(cfg).contains(path)) {
    return with_root(answer(path, "own_file", "このプログラム自身のファイル（索引・ログ・設定）なので読みません"));
  }
  // A file only listed by its name is never opened: its size and place on a cloud drive do not matter.
  const bool name_only = *kind == KIND_OTHER;
  const bool cloud = !name_only && e.attrs & platform::CLOUD_MASK;
  const bool big = !name_only && cfg.max_mb < std::numeric_limits<std::int64_t>::max() / 1048576 &&
                   e.size > cfg.max_mb * 1048576;
  const bool current = row && row->size == e.size && std::fabs(row->mtime - e.mtime) < 1.0 && row->kind == *kind;
  if (!current) {
    if (cloud) return with_root(answer(path, "cloud", "クラウドのみのファイルです。次の更新で、名前だけ索引に入ります（中身はダウンロードしないので読みません）"));
    if (big) {
      return with_root(answer(path, "too_big", "大きすぎるので中身は読みません（" + mb_text(e.size) + "。ini の max_mb は " +
                                                    std::to_string(cfg.max_mb) + " MB）。次の更新で、名前だけ索引に入ります"));
    }
    if (row) return with_root(answer(path, "changed", "前回の更新のあとで変わっています。次の更新（数秒後の自動反映か［今すぐ更新］）で読み直します"));
    return with_root(answer(path, "waiting", "まだ索引に入っていません。次の更新（数秒後の自動反映か［今すぐ更新］）で入ります"));
  }

  std::string message;
  std::string reason = row->status;
  const std::string read_at = platform::local_time_text(row->indexed, "%Y-%m-%d %H:%M");
  if (row->status == STATUS_OK) {
    reason = "indexed";
    message = "索引にあります（ID " + std::to_string(row->id) + "・" + kind_label(row->kind) + "・本文 " +
              std::to_string(row->chars) + " 文字・" + read_at + " に読みました）";
  } else if (row->status == STATUS_PARTIAL) {
    message = "一部だけ索引にあります（ID " + std::to_string(row->id) + "・本文 " + std::to_string(row->chars) +
              " 文字まで・" + read_at + " に読みました）: " + row->note;
  } else if (row->status == STATUS_EMPTY) {
    message = "文字が取り出せなかったので、ファイル名だけで当たります: " + row->note;
  } else if (row->status == STATUS_ERROR) {
    message = "読めなかったので、ファイル名だけで当たります: " + row->note;
  } else if (row->status == STATUS_SKIP) {
    message = "中身は読んでいないので、ファイル名だけで当たります: " + row->note;
  } else if (row->status == STATUS_PENDING) {
    message = "まだ中身を読んでいません（古い Office 形式は更新の最後に読みます）。ファイル名では当たります: " + row->note;
  } else if (row->status == STATUS_CLOUD) {
    message = "クラウドのみなので、ファイル名だけで当たります: " + row->note;
  } else if (row->status == STATUS_NAME) {
    message = "索引にあります（ID " + std::to_string(row->id) + "）。中身を読む方法のない種類（" +
              (ext.empty() ? std::string("拡張子なし") : ext) +
              "）なので、ファイル名だけで当たります（読む種類は ini の text_exts で足せます）";
  } else {
    message = "索引にあります（状態 " + row->status + "）: " + row->note;
  }
  nlohmann::json r = with_root(answer(path, reason, message));
  r["id"] = row->id;
  r["kind"] = row->kind;
  r["size"] = row->size;
  r["chars"] = row->chars;
  r["indexed"] = row->indexed;
  r["status"] = row->status;
  r["note"] = row->note;
  return r;
}

}  // namespace quarvel::index
