/*
 * Sorts files into kinds by matching the extension exactly, case included, against constant tables
 * and the settings, and words the note for oversized files.
 */
#include "index/kinds.h"

#include <cstdio>

namespace quarvel::index {

std::string skip_note(std::int64_t size) {
  char buf[160];
  // Rounded to whole units of 1048576 bytes: 157286400 gives 150.
  std::snprintf(buf, sizeof buf, "大きすぎるので中身は読みません（%.0f MB。ini の max_mb）",
                static_cast<double>(size) / 1048576.0);
  return buf;
}

bool is_legacy_ext(std::string_view ext) {
  for (const KindExt& k : LEGACY_EXTS) {
    if (k.ext == ext) return true;
  }
  return false;
}

bool is_image_ext(std::string_view ext) {
  for (std::string_view e : IMAGE_EXTS) {
    if (e == ext) return true;
  }
  return false;
}

std::optional<std::string_view> kind_of(std::string_view ext, const settings::Settings& cfg) {
  for (const KindExt& k : OFFICE_EXTS) {
    // A match returns even when switched off, so the extension cannot fall through to text_exts or
    // KIND_OTHER.
    if (k.ext == ext) return cfg.office ? std::optional(k.kind) : std::nullopt;
  }
  for (const KindExt& k : LEGACY_EXTS) {
    if (k.ext == ext) return cfg.legacy_office ? std::optional(k.kind) : std::nullopt;
  }
  if (ext == ".pdf") return cfg.pdf ? std::optional<std::string_view>("pdf") : std::nullopt;
  // Tested before images, so an image extension listed in text_exts becomes text.
  if (cfg.text_exts_set.contains(std::string(ext))) return "text";
  if (is_image_ext(ext) && cfg.ocr_images) return KIND_IMAGE;
  return KIND_OTHER;
}

}  // namespace quarvel::index
