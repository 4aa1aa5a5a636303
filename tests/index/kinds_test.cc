/*
 * Checks how an extension and the settings together decide a file's kind, and how the note for an
 * oversized file words its size.
 */
#include "index/kinds.h"

#include <gtest/gtest.h>

namespace quarvel::index {
namespace {

TEST(KindOf, FollowsTheSwitchesAndNeverReadsOfficeAsText) {
  // A switched-off kind is not indexed at all; an extension no reader takes is `other`.
  settings::Settings on = settings::parse_settings("[index]\ntext_exts = .txt,.docx,.pdf\n");
  settings::Settings off = settings::parse_settings(
      "[index]\ntext_exts = .txt,.docx,.pdf\noffice = no\npdf = no\nlegacy_office = no\n");
  struct Case {
    std::string ext;
    std::optional<std::string_view> with_on, with_off;
  };
  const Case cases[] = {
      {".docx", "word", std::nullopt}, {".docm", "word", std::nullopt},
      {".xlsx", "excel", std::nullopt}, {".pptm", "ppt", std::nullopt},
      {".odt", "word", std::nullopt},  {".ods", "excel", std::nullopt},
      {".odp", "ppt", std::nullopt},   {".odg", "ppt", std::nullopt},
      {".doc", "word", std::nullopt},  {".rtf", "word", std::nullopt},
      {".xls", "excel", std::nullopt}, {".ppt", "ppt", std::nullopt},
      {".pdf", "pdf", std::nullopt},   {".txt", "text", "text"},
      {".TXT", "other", "other"},  // callers lower-case first
      {".md", "other", "other"},   // not listed in this text_exts
      {".gz", "other", "other"},
      {"", "other", "other"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.ext);
    EXPECT_EQ(kind_of(c.ext, on), c.with_on);
    EXPECT_EQ(kind_of(c.ext, off), c.with_off);
  }
}

// 60 MB plus 600,000 bytes is about 60.57 MB and becomes 61; an exact 51 MB stays 51.
TEST(SkipNote, RoundsTheSizeToWholeMegabytes) {
  EXPECT_EQ(skip_note(60 * 1048576 + 600000), "大きすぎるので中身は読みません（61 MB。ini の max_mb）");
  EXPECT_EQ(skip_note(51 * 1048576), "大きすぎるので中身は読みません（51 MB。ini の max_mb）");
}

}  // namespace
}  // namespace quarvel::index
