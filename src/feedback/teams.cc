/*
 * Builds the JSON message for a Teams webhook in one of three shapes, posts it and turns the
 * outcome into a text for the user. `send_teams` drives the rest: it picks the shape, gathers
 * facts and text, builds and serialises the payload, then hands a job to `post_http`. Failure
 * texts that may carry output of the transfer pass through a filter that removes the address,
 * because whoever knows a webhook's address can post to it.
 */
#include "feedback/teams.h"

#include "common/failure.h"
#include "common/unicode.h"
#include "feedback/net.h"

namespace quarvel::feedback {
namespace {

// Office 365 connector (Incoming Webhook) addresses live under these domains; the second is the
// older one, served by the Outlook web service.
constexpr const char* CONNECTOR_DOMAINS[] = {"webhook.office.com", "outlook.office.com"};
constexpr const char* MESSAGE_CARD_CONTEXT = "https://schema.org/extensions";
constexpr const char* ADAPTIVE_SCHEMA = "http://adaptivecards.io/schemas/adaptive-card.json";

// Goes on behind the inserted text. Turning "&" into "&amp;" or "\n" into "\n\n" would otherwise
// find its own output again without end.
void replace_all(std::string& s, std::string_view what, std::string_view with) {
  for (std::size_t p = 0; (p = s.find(what, p)) != std::string::npos; p += with.size()) s.replace(p, what.size(), with);
}

bool http_address(const std::string& url) {
  std::string head = url.substr(0, 8);
  for (char& c : head) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return head.starts_with("http://") || head.starts_with("https://");
}

}  // namespace

// A format word from the settings wins over the address. Otherwise the host decides, and a domain
// found anywhere in it counts, so "abc.webhook.office.com" gives "card".
std::string teams_shape(const FeedbackSettings& settings, const std::string& url) {
  if (std::string word = teams_format_word(settings); !word.empty()) return word;
  const std::string host = to_lower(host_of(url));
  for (const char* domain : CONNECTOR_DOMAINS) {
    if (host.find(domain) != std::string::npos) return "card";
  }
  return "adaptive";
}

Facts teams_facts(const ReportFields& fields, const std::vector<EnvRow>& env) {
  Facts facts{{"種別", fields.kind},
              {"アプリ", fields.app + version_part(fields.version)},
              {"対象機能", fields.feature.empty() ? "（未記入）" : fields.feature}};
  for (const EnvRow& row : env) {
    // Matched by the literal labels that `env_lines` writes; a label changed there drops out of
    // the facts without an error. The other rows, such as the program's path, are left out.
    if (row.name == "PC名" || row.name == "ユーザー名" || row.name == "日時") facts.push_back({row.name, row.value});
  }
  return facts;
}

std::string teams_text(const std::string& body, std::size_t image_count) {
  std::string text = rstrip_space(body);
  if (image_count > 0) text += "\n\n（画像 " + std::to_string(image_count) + " 枚はメールに添付しています）";
  return text;
}

std::string html_escape(std::string_view text) {
  std::string s(text);
  // "&" has to go first, or the "&" of "&lt;" would be escaped a second time.
  replace_all(s, "&", "&amp;");
  replace_all(s, "<", "&lt;");
  replace_all(s, ">", "&gt;");
  replace_all(s, "\"", "&quot;");
  replace_all(s, "'", "&#x27;");
  return s;
}

ordered_json teams_payload(const std::string& shape, const std::string& subject, const Facts& facts,
                           const std::string& text) {
  if (shape == "text") {
    ordered_json o;
    o["text"] = subject + "\n\n" + text;
    return o;
  }
  if (shape == "card") {
    ordered_json list = ordered_json::array();
    for (const auto& [name, value] : facts) {
      ordered_json f;
      f["name"] = name;
      f["value"] = value;
      list.push_back(f);
    }
    std::vector<std::string> lines;
    std::size_t start = 0;
    for (std::size_t p; (p = text.find('\n', start)) != std::string::npos; start = p + 1) {
      // Each line is escaped before the joining, so that the "<br>" tags put between them stay
      // tags.
      lines.push_back(html_escape(text.substr(start, p - start)));
    }
    // The piece behind the last line break; for a text without any, this is the whole text.
    lines.push_back(html_escape(text.substr(start)));
    ordered_json section;
    section["facts"] = list;
    section["text"] = join(lines, "<br>");
    ordered_json o;
    o["@type"] = "MessageCard";
    o["@context"] = MESSAGE_CARD_CONTEXT;
    o["themeColor"] = "1A3A63";
    o["summary"] = subject;
    o["title"] = subject;
    o["sections"] = ordered_json::array({section});
    return o;
  }
  // Every shape other than "text" and "card" ends up here as an Adaptive Card.
  ordered_json heading;
  heading["type"] = "TextBlock";
  heading["size"] = "Medium";
  heading["weight"] = "Bolder";
  heading["text"] = subject;
  heading["wrap"] = true;
  ordered_json fact_list = ordered_json::array();
  for (const auto& [name, value] : facts) {
    ordered_json f;
    f["title"] = name;
    f["value"] = value;
    fact_list.push_back(f);
  }
  ordered_json fact_set;
  fact_set["type"] = "FactSet";
  fact_set["facts"] = fact_list;
  std::string paragraphs = text;
  // The text block reads a subset of Markdown, where a single line break may not show; a blank
  // line makes each line a paragraph of its own.
  replace_all(paragraphs, "\n", "\n\n");
  ordered_json body_block;
  body_block["type"] = "TextBlock";
  body_block["wrap"] = true;
  body_block["text"] = paragraphs;
  ordered_json card;
  card["$schema"] = ADAPTIVE_SCHEMA;
  card["type"] = "AdaptiveCard";
  card["version"] = "1.4";
  card["body"] = ordered_json::array({heading, fact_set, body_block});
  ordered_json attachment;
  attachment["contentType"] = "application/vnd.microsoft.card.adaptive";
  // Null because the card travels inside the message, in `content`.
  attachment["contentUrl"] = nullptr;
  attachment["content"] = card;
  ordered_json o;
  o["type"] = "message";
  o["attachments"] = ordered_json::array({attachment});
  return o;
}

std::string teams_body(const ordered_json& payload) {
  // Invalid UTF-8 becomes the replacement character instead of an exception, so odd bytes in a
  // report do not stop the post.
  return payload.dump(-1, ' ', true, ordered_json::error_handler_t::replace);
}

ChannelResult send_teams(const FeedbackSettings& settings, const ReportFields& fields, const std::string& body,
                         const std::vector<EnvRow>& env, const std::string& subject, std::size_t image_count) {
  const std::string url(trim(settings.teams_url));
  if (url.empty()) return {false, "Teams の URL が設定されていません（feedback.ini の teams_url）"};
  const std::string shape = teams_shape(settings, url);
  const std::string json_text =
      teams_body(teams_payload(shape, subject, teams_facts(fields, env), teams_text(body, image_count)));
  // Texts from the transfer may quote the address; none of it may reach the user.
  auto hide_url = [&](std::string text) {
    // The whole address goes first, then the part behind the host on its own, since a message may
    // quote just the path. A remainder under 8 characters is left alone: removing a mere "/" would
    // tear up unrelated text.
    text = without_secret(std::move(text), url);
    const std::string host = host_of(url);
    const std::size_t rest = url.find(host) + host.size();
    if (!host.empty() && rest + 8 <= url.size()) text = without_secret(std::move(text), url.substr(rest));
    return text;
  };
  if (!http_address(url)) {
    return {false, "Teams へ送れません: URLError: アドレスが http:// か https:// で始まっていません"};
  }
  PostJob job;
  job.url = url;
  // Without "Expect:" libcurl would ask large posts to wait for "100 Continue"; webhooks do not
  // need the round trip.
  job.headers = {"Content-Type: application/json", std::string("User-Agent: ") + MODULE_NAME + "/" + MODULE_VERSION,
                 "Expect:"};
  job.body = json_text;
  job.proxy = trim(settings.proxy);
  job.ca_file = extra_ca_file();
  job.timeout = net_timeout();
  const TransferOutcome out = post_http(job);
  // A transfer that did not finish has no status to judge, so its own failure text is shown.
  if (!out.done) return {false, hide_url("Teams へ送れません: " + out.failure)};
  const long status = out.status;
  if (status >= 200 && status <= 299) return {true, "Teams へ投稿しました（" + shape + "）"};
  // The head of the answer comes from the server and may hold invalid UTF-8 or echo the address,
  // hence both the repair and the filter.
  return {false, hide_url("Teams へ送れません（HTTP " + std::to_string(status) + "）" + to_valid_utf8(out.head))};
}

}  // namespace quarvel::feedback
