/*
 * Implements the calls behind the help screen's form: describing the setup, taking a screenshot
 * and delivering a report, answered as JSON with texts ready to show. The identity and the
 * settings record are shared under mu_; methods take a copy of the one and a shared pointer to the
 * other and then work unlocked, so a reload cannot change a report half way. info and send read
 * feedback.ini anew, while app_name and app_version use the record held. send validates, stores a
 * local copy, then tries the chosen channels. diag_main drives the same methods from the command
 * line.
 */
#include "feedback/feedback.h"

#include <algorithm>
#include <fstream>

#include "common/failure.h"
#include "common/unicode.h"
#include "feedback/mail.h"
#include "feedback/png.h"
#include "feedback/teams.h"
#include "platform/capture.h"
#include "platform/clock.h"
#include "platform/codec.h"

namespace quarvel::feedback {
namespace {

std::string base64(std::string_view bytes) { return platform::base64_encode(bytes); }

// Same two fields as refusal, so a reader of the JSON handles one channel's result and a refused
// report alike.
json channel(const ChannelResult& r) { return {{"ok", r.ok}, {"message", r.message}}; }

json refusal(const char* message) { return {{"ok", false}, {"message", message}}; }

}  // namespace

json Feedback::setup(const std::string& app, const std::string& version, const std::string& screen,
                     const std::vector<std::pair<std::string, std::string>>& extra) {
  {
    // The inner block releases the lock before info() is called. info() locks mu_ again through
    // load_config and identity, and std::mutex is not recursive.
    std::lock_guard lock(mu_);
    if (!app.empty()) identity_.app = app;
    if (!version.empty()) identity_.version = version;
    if (!screen.empty()) identity_.screen = screen;
    if (!extra.empty()) identity_.extra = extra;
  }
  return info();
}

Identity Feedback::identity() const {
  std::lock_guard lock(mu_);
  // Returns a copy made under the lock, so callers can read it while setup changes the original.
  return identity_;
}

// The qualifier is needed: an unqualified config_path() here would name this member and call
// itself.
std::filesystem::path Feedback::config_path() const { return feedback::config_path(); }

std::shared_ptr<const FeedbackSettings> Feedback::load_config(bool force) {
  if (!force) {
    std::lock_guard lock(mu_);
    if (settings_) return settings_;
  }
  // The file is read without the lock, so a slow disk does not hold up other callers. Two threads
  // may read at once; the later one to store sets the held record, and each returns its own
  // reading.
  auto fresh = std::make_shared<const FeedbackSettings>(read_settings(feedback::config_path()));
  std::lock_guard lock(mu_);
  settings_ = fresh;
  return fresh;
}

std::shared_ptr<const FeedbackSettings> Feedback::reload_config() { return load_config(true); }

std::string Feedback::app_name() { return effective_app(*load_config(false), identity()); }
std::string Feedback::app_version() { return effective_version(*load_config(false), identity()); }
std::vector<EnvRow> Feedback::env_lines() { return feedback::env_lines(identity()); }

json Feedback::info() {
  const auto settings = load_config(true);
  const Identity id = identity();
  const std::string to(trim(settings->mail_to));
  const std::string url(trim(settings->teams_url));
  const std::string method = mail_method(*settings);
  std::string reason;
  // One reason at a time, the recipient first. The SMTP server matters only for the smtp method,
  // so drafts and eml files are ready with a recipient alone.
  if (to.empty()) {
    reason = "宛先（mail_to）が未設定です";
  } else if (method == "smtp" && trim(settings->smtp_server).empty()) {
    reason = "SMTP サーバ（smtp_server）が未設定です";
  }
  const bool mail_ready = reason.empty();
  json templates = json::object();
  for (const auto& [kind, text] : TEMPLATES()) templates[kind] = text;
  json labels = json::array();
  for (const Label& l : LABELS) labels.push_back(l.label);
  json env = json::array();
  for (const EnvRow& row : feedback::env_lines(id)) env.push_back({{"name", row.name}, {"value", row.value}});
  const std::string app = effective_app(*settings, id);
  // The webhook address is represented by host_of(url) and the SMTP password is left out, since
  // this record goes to the form. teams_ready asks only for a non-empty address, so it can be true
  // while teams_host is empty. The two send flags are starting choices: on only if the setting
  // allows it and the channel is ready.
  return {
      {"module", MODULE_VERSION},
      {"app", app},
      {"version", effective_version(*settings, id)},
      {"screen", id.screen},
      {"kinds", json::array({KINDS[0], KINDS[1], KINDS[2]})},
      {"templates", templates},
      {"labels", labels},
      {"mail_ready", mail_ready},
      {"mail_reason", reason},
      {"mail_to", to},
      {"mail_cc", std::string(trim(settings->mail_cc))},
      {"mail_method", method},
      {"mail_method_label", mail_method_label(method)},
      {"teams_ready", !url.empty()},
      {"teams_host", host_of(url)},
      {"send_mail", as_bool(settings->send_mail, true) && mail_ready},
      {"send_teams", as_bool(settings->send_teams, true) && !url.empty()},
      {"config", settings->path.string()},
      {"config_state", settings->state},
      {"save_dir", save_dir(*settings, app).string()},
      {"env", env},
  };
}

json capture_result(int width, int height, const std::string& bgra, double now) {
  std::string file;
  try {
    file = png(width, height, bgra);
  } catch (const std::exception& e) {
    // An encoding failure becomes an ordinary failed result, so callers test ok and need no
    // handler of their own.
    return {{"ok", false}, {"message", std::string("画像を作れません: ") + e.what()}};
  }
  const std::string size = std::to_string(width) + "×" + std::to_string(height);
  return {{"ok", true},
          {"message", "画面を取り込みました（" + size + "）"},
          {"name", platform::local_time_text(now, "画面_%Y%m%d_%H%M%S.png")},
          {"mime", "image/png"},
          {"data", "data:image/png;base64," + base64(file)},
          {"width", width},
          {"height", height}};
}

json Feedback::capture(const std::string& mode) {
  const platform::CaptureOutcome outcome = platform::capture_pixels(
      mode == "screen", [](const platform::Pixels& p) { return blank(p.bgra, p.width, p.height); });
  if (!outcome.pixels) return {{"ok", false}, {"message", outcome.failure}};
  // Refers into outcome, which therefore has to stay alive until capture_result has used the
  // pixels.
  const platform::Pixels& p = *outcome.pixels;
  return capture_result(p.width, p.height, p.bgra, platform::now_seconds());
}

json Feedback::send(const json& record) {
  // Anything but an object is replaced by an empty one, so payload_from_json can count on an
  // object.
  const FeedbackPayload payload = payload_from_json(record.is_object() ? record : json::object());
  const auto settings = load_config(true);
  const Identity id = identity();

  // A choice made in the report wins in both directions; without one the setting decides, and only
  // a no-word turns the channel off. That agrees with as_bool(..., true) in info, so the form's
  // flags and this default treat unknown words alike.
  const bool use_mail = payload.target_mail ? *payload.target_mail : !is_no_word(settings->send_mail);
  const bool use_teams = payload.target_teams ? *payload.target_teams : !is_no_word(settings->send_teams);
  // The refusals come before store and the channels, so a refused report leaves no copy and sends
  // nothing.
  if (!use_mail && !use_teams) return refusal("送り先が選ばれていません");
  const ReportFields f = fields(payload, *settings, id);
  if (f.title.empty()) return refusal("標題を入れてください");
  if (trim(payload.body).empty()) return refusal("本文を入れてください");

  const std::string subject = build_subject(payload, *settings, id);
  const std::string body = build_body(payload, *settings, id);
  const std::filesystem::path base = save_dir(*settings, effective_app(*settings, id));
  // Must run before sending, because the mail is given the stored images and folder. An empty
  // folder in the result does not stop delivery; it only leaves out the 控え line.
  const StoreResult stored = store(payload, f.kind, subject, body, base, platform::now_seconds());

  json result = {{"subject", subject},
                 {"folder", stored.folder.empty() ? std::string() : stored.folder.string()},
                 {"images", stored.images.size()},
                 {"notes", stored.notes}};
  std::vector<std::string> lines;
  // True only if every channel used succeeded. A mail failure does not keep Teams from being
  // tried, and a channel not used has no entry in the result.
  bool ok = true;
  if (use_mail) {
    const ChannelResult mail = send_mail(*settings, subject, body, stored.images, stored.folder, base);
    result["mail"] = channel(mail);
    ok = ok && mail.ok;
    lines.push_back(mail.message);
  }
  if (use_teams) {
    const ChannelResult teams =
        send_teams(*settings, f, payload.body, feedback::env_lines(id), subject, stored.images.size());
    result["teams"] = channel(teams);
    ok = ok && teams.ok;
    lines.push_back(teams.message);
  }
  if (!stored.folder.empty()) lines.push_back("控え: " + stored.folder.string());
  for (const std::string& note : stored.notes) lines.push_back(note);
  std::vector<std::string> shown;
  for (std::string& line : lines) {
    // Empty messages are dropped so that the joined text has no blank lines.
    if (!line.empty()) shown.push_back(std::move(line));
  }
  result["ok"] = ok;
  result["message"] = join(shown, "\n");
  return result;
}

int diag_main(Feedback& component, const std::vector<std::string>& args, std::ostream& out) {
  const bool want_capture = std::find(args.begin(), args.end(), "--capture") != args.end();
  if (want_capture) {
    const bool screen = std::find(args.begin(), args.end(), "--screen") != args.end();
    const json r = component.capture(screen ? "screen" : "window");
    out << r.value("message", "") << "\n";
    if (!r.value("ok", false)) return 1;
    const std::string data = r.value("data", "");
    // Cuts off the "data:image/png;base64," prefix that capture_result writes, leaving the part to
    // decode.
    const std::string b64 = data.substr(data.find(',') + 1);
    const std::string bytes = platform::base64_decode(b64);
    std::ofstream file("test_capture.png", std::ios::binary | std::ios::trunc);
    file.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    file.close();
    // Tested after close, because buffered bytes may be written only then and a full disk would
    // show up late. A failed open is caught here too, as the stream stays in its failed state.
    if (!file) {
      out << "test_capture.png を書けません\n";
      return 1;
    }
    out << "test_capture.png に置きました\n";
    return 0;
  }
  const json info = component.info();
  out << MODULE_NAME << " " << MODULE_VERSION << " — 問い合わせ送信部の診断\n";
  for (const char* key : {"app", "version", "config", "config_state", "mail_method_label", "mail_to", "mail_ready",
                          "mail_reason", "teams_ready", "teams_host", "save_dir"}) {
    // info is const, so a key it lacks must not be asked for: nlohmann's const operator[] does not
    // add or report it. The listed entries must also be booleans or strings, as get<std::string>
    // throws on other types.
    const json& v = info[key];
    std::string text = v.is_boolean() ? (v.get<bool>() ? "True" : "False") : v.get<std::string>();
    std::string name = key;
    // Pads to 18 columns: "app" gets 15 blanks, "mail_method_label" one. The max keeps a longer
    // name from being cut.
    name.resize(std::max<std::size_t>(name.size(), 18), ' ');
    out << "  " << name << ": " << text << "\n";
  }
  return 0;
}

}  // namespace quarvel::feedback
