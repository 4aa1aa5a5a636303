// Mail delivery of a composed report: a message file marked as unsent, opened with the desktop's
// mail program, or direct delivery to an SMTP server (implicit TLS or required STARTTLS, with
// login). The SMTP password never appears in a result. Safe from any thread; each call blocks
// until its way is done.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "feedback/config.h"
#include "feedback/report.h"

namespace quarvel::feedback {

// The answer of one channel: whether it went out, and the user's text.
struct ChannelResult {
  bool ok = false;
  std::string message;
};

// The bytes of a message (CR LF line ends, MIME with Base64 attachments). `sender` is left out
// when empty; `unsent` adds "X-Unsent: 1", which makes mail programs open the file as a draft,
// while a message to send carries its Date and a fresh Message-ID instead.
std::string eml_bytes(const std::string& subject, const std::string& to, const std::string& cc,
                      const std::string& sender, const std::string& body, const std::vector<StoredImage>& files,
                      bool unsent);

// The addresses of an address list such as "山田 <a@example.jp>, b@example.jp".
std::vector<std::string> addresses_of(const std::string& list);

// The SMTP port: the setting read as a whole number (full-width digits count), else 25.
long smtp_port(const std::string& setting);

// Sends the report by the settings' mail method. `folder` is the report's copy folder (may be
// empty); `save_base` is the local copy folder, where the message file goes without one.
ChannelResult send_mail(const FeedbackSettings& settings, const std::string& subject, const std::string& body,
                        const std::vector<StoredImage>& files, const std::filesystem::path& folder,
                        const std::filesystem::path& save_base);

// The success text of the message-file way.
std::string eml_success_text(const std::string& program, const std::string& route, const std::string& path);

}  // namespace quarvel::feedback
