// One report as the form sends it, and what every delivery makes of it: the five header fields,
// the subject line, the body with its environment block, the decoded images, and the local copy of
// the report with its images (pruned to the newest thirty). Pure functions apart from `store` and
// `prune`, which write and delete below the local copy folder; safe from any thread.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "feedback/config.h"

namespace quarvel::feedback {

using json = nlohmann::json;

// What the application told the component about itself.
struct Identity {
  std::string app;
  std::string version;
  std::string screen;
  std::vector<std::pair<std::string, std::string>> extra;
};

struct EnvRow {
  std::string name;
  std::string value;
};

// The effective application name and version: the setting, else what `setup` said, else (for the
// name) the executable's file name, else "アプリ".
std::string effective_app(const FeedbackSettings& settings, const Identity& identity);
std::string effective_version(const FeedbackSettings& settings, const Identity& identity);

// The environment rows, computed now (the last row is the time of the call).
std::vector<EnvRow> env_lines(const Identity& identity);

struct ReportImage {
  std::string name;
  std::string data;  // a data URL ("data:type;base64,...") or bare Base64
  std::string mime;  // may be empty
};

// The form's report. Every field may be missing; a missing text is empty. A channel choice is
// nothing when the form did not say.
struct FeedbackPayload {
  std::string kind, app, version, screen, feature, title, body;
  std::vector<ReportImage> images;
  std::optional<bool> target_mail, target_teams;
};

// Reads the form's record. Values that are not text are taken as their JSON text.
FeedbackPayload payload_from_json(const json& record);

struct ReportFields {
  std::string app, version, feature, kind, title;
  // The field named by a key of LABELS.
  const std::string& field(std::string_view key) const;
};

ReportFields fields(const FeedbackPayload& payload, const FeedbackSettings& settings, const Identity& identity);

// "" for an empty version; " " + version when it begins with a lower-case v; else " v" + version.
std::string version_part(const std::string& version);

std::string build_subject(const FeedbackPayload& payload, const FeedbackSettings& settings, const Identity& identity);
std::string build_body(const FeedbackPayload& payload, const FeedbackSettings& settings, const Identity& identity);

// Display width: 2 for East Asian Fullwidth, Wide and Ambiguous characters, 1 for others.
int display_width(std::string_view text);
// `text` followed by ideographic spaces up to display width 12.
std::string pad(std::string_view text);

// `text` without trailing white space (line breaks and ideographic spaces included).
std::string rstrip_space(std::string_view text);

inline constexpr std::uintmax_t MAX_ONE = 8388608;
inline constexpr std::uintmax_t MAX_TOTAL = 20971520;
inline constexpr std::size_t KEEP_REPORTS = 30;
// The file every report copy folder carries, so that pruning only ever takes what this program made.
inline constexpr const char* REPORT_MARKER = ".kelmora-report";

struct DecodedImage {
  std::string name;
  std::string bytes;
  std::string mime;
};
// Throws Failure("FormatError") when the content is not Base64 of a proper length and padding.
DecodedImage decode_image(const ReportImage& image);

// An image file written into a report's copy folder.
struct StoredImage {
  std::filesystem::path path;
  std::string name;  // the cleaned name, without the number in front of the file's name
  std::string mime;
};

struct StoreResult {
  std::filesystem::path folder;  // empty when no copy could be made
  std::vector<StoredImage> images;
  std::vector<std::string> notes;
};

// The name of a report's copy folder stored at local time `now` (seconds since 1970).
std::string report_folder_name(double now, const std::string& kind);

// Writes the report's copy below `base` (created when missing, owner-only) and prunes `base`. A
// folder of the report's name that this program did not make is never written into: no copy then.
// Never throws.
StoreResult store(const FeedbackPayload& payload, const std::string& kind, const std::string& subject,
                  const std::string& body, const std::filesystem::path& base, double now);

// Deletes all but the last KEEP_REPORTS report copies in `base` in code-point order of their names.
// Only folders named by `report_folder_name` that carry REPORT_MARKER count; links, files and every
// other folder are never touched.
void prune(const std::filesystem::path& base);

}  // namespace quarvel::feedback
