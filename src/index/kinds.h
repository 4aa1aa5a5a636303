// File kinds by extension, their labels, and the file status words with their fixed notes.
// Constant tables and pure functions; safe from any thread.
#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>

#include "settings/settings.h"

namespace quarvel::index {

struct KindExt {
  std::string_view ext;
  std::string_view kind;
};

// Office packages of both formats, Office Open XML and OpenDocument, read when `office` is on.
// Drawings are read like presentations, page by page.
inline constexpr std::array<KindExt, 10> OFFICE_EXTS = {{
    {".docx", "word"}, {".docm", "word"},
    {".xlsx", "excel"}, {".xlsm", "excel"},
    {".pptx", "ppt"}, {".pptm", "ppt"},
    {".odt", "word"}, {".ods", "excel"}, {".odp", "ppt"}, {".odg", "ppt"},
}};

// Legacy Office files, read by the legacy pass when `legacy_office` is on.
inline constexpr std::array<KindExt, 4> LEGACY_EXTS = {{
    {".doc", "word"}, {".rtf", "word"}, {".xls", "excel"}, {".ppt", "ppt"},
}};

// Image files, whose text the OCR pass reads when `ocr_images` is on; else they are of kind other.
inline constexpr std::string_view KIND_IMAGE = "image";
inline constexpr std::array<std::string_view, 7> IMAGE_EXTS = {".png", ".jpg", ".jpeg", ".tif", ".tiff", ".bmp", ".gif"};

// Files of a type no reader takes: listed by their names only.
inline constexpr std::string_view KIND_OTHER = "other";

// The labels the page shows for each kind.
inline constexpr std::array<std::pair<std::string_view, std::string_view>, 7> KIND_LABEL = {{
    {"text", "テキスト"},
    {"word", "Word"},
    {"excel", "Excel"},
    {"ppt", "PowerPoint"},
    {"pdf", "PDF"},
    {KIND_IMAGE, "画像"},
    {KIND_OTHER, "その他"},
}};

// Status words of the files table.
inline constexpr std::string_view STATUS_OK = "ok";
inline constexpr std::string_view STATUS_PARTIAL = "partial";
inline constexpr std::string_view STATUS_EMPTY = "empty";
inline constexpr std::string_view STATUS_ERROR = "error";
inline constexpr std::string_view STATUS_SKIP = "skip";
inline constexpr std::string_view STATUS_CLOUD = "cloud";
inline constexpr std::string_view STATUS_PENDING = "pending";
// A file of kind `other`: its contents are never read, it is found by its name. Not a problem.
inline constexpr std::string_view STATUS_NAME = "name";

// The words people read for the status words (the page shows the same).
inline constexpr std::array<std::pair<std::string_view, std::string_view>, 7> STATUS_LABEL = {{
    {"ok", "読めた"},
    {"partial", "一部だけ"},
    {"empty", "文字なし"},
    {"error", "読めない"},
    {"skip", "読まない"},
    {"cloud", "クラウド"},
    {"pending", "あとで読む"},
}};

inline constexpr std::string_view EMPTY_NOTE = "文字がありません";
inline constexpr std::string_view PENDING_NOTE = "古い Office 形式。あとでまとめて読みます";
// An image file waiting for the OCR pass at the end of the run.
inline constexpr std::string_view OCR_WAIT_NOTE = "画像の文字はあとでまとめて読みます";
// A PDF with text whose pages without text wait for the OCR pass (its text is searchable already).
inline constexpr std::string_view OCR_PAGES_WAIT_NOTE = "文字のないページは、あとで画像として読みます";
inline constexpr std::string_view NAME_NOTE = "中身を読む方法のない種類です（ファイル名で当たります）";

// "大きすぎるので中身は読みません（%.0f MB。ini の max_mb）" for a file of `size` bytes.
std::string skip_note(std::int64_t size);

// The kind of a lower-case extension with its dot under `cfg`: `other` for an extension no reader
// takes, nothing when the file is not indexed because its kind is switched off. Office and PDF
// extensions are never read as text, even when listed in text_exts.
std::optional<std::string_view> kind_of(std::string_view ext, const settings::Settings& cfg);

bool is_legacy_ext(std::string_view ext);
bool is_image_ext(std::string_view ext);

}  // namespace quarvel::index
