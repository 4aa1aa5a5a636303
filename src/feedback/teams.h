// Teams delivery of a report: a MessageCard, an Adaptive Card message or a bare text message,
// chosen by the settings or by the webhook's address, posted over HTTPS through an optional proxy.
// The webhook address never appears in a result. Safe from any thread; a post blocks for at most
// the time-out.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "feedback/config.h"
#include "feedback/mail.h"
#include "feedback/report.h"

namespace quarvel::feedback {

using ordered_json = nlohmann::ordered_json;

// "card", "adaptive" or "text".
std::string teams_shape(const FeedbackSettings& settings, const std::string& url);

using Facts = std::vector<std::pair<std::string, std::string>>;

// The facts of a report: kind, application with version, feature, and the rows PC名, ユーザー名 and
// 日時 of `env`.
Facts teams_facts(const ReportFields& fields, const std::vector<EnvRow>& env);

// The user's text without trailing white space, with the note on images mailed when there are.
std::string teams_text(const std::string& body, std::size_t image_count);

std::string html_escape(std::string_view text);

ordered_json teams_payload(const std::string& shape, const std::string& subject, const Facts& facts,
                           const std::string& text);

// The JSON text as posted: keys in order, everything outside ASCII as \u escapes.
std::string teams_body(const ordered_json& payload);

ChannelResult send_teams(const FeedbackSettings& settings, const ReportFields& fields, const std::string& body,
                         const std::vector<EnvRow>& env, const std::string& subject, std::size_t image_count);

}  // namespace quarvel::feedback
