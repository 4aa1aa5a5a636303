// The transfers of mail and Teams delivery: one SMTP delivery and one HTTP post, each described in
// full by plain values. libcurl does the work in the network module (net_module.h), which is
// loaded on the first transfer, so that nothing else in the program loads libcurl and the TLS
// libraries it pulls in. Also the hooks by which tests trust their own certificate authority and
// shorten the time-outs. Safe from any thread (each transfer uses its own handle).
#pragma once

#include <string>
#include <vector>

namespace quarvel::feedback {

// The time-out, in seconds, of a connection and of every exchange with a peer.
inline constexpr long NET_TIMEOUT = 30;

// One message to an SMTP server.
struct SmtpJob {
  std::string url;                      // smtp://host:port or smtps://host:port
  bool starttls = false;                // STARTTLS required on smtp://
  std::string user;                     // login name; empty: no login
  std::string password;
  std::string from;                     // envelope sender, "<address>"
  std::vector<std::string> recipients;  // "<address>" each
  std::string message;                  // the whole message, CR LF line ends
  std::string ca_file;                  // extra trusted authorities (tests); empty: the system's only
  long timeout = NET_TIMEOUT;
};

// One POST over HTTP or HTTPS.
struct PostJob {
  std::string url;
  std::vector<std::string> headers;  // "Name: value" each
  std::string body;
  std::string proxy;                 // empty: the system's proxy variables
  std::string ca_file;
  long timeout = NET_TIMEOUT;
};

struct TransferOutcome {
  bool done = false;
  // SMTP: a login was asked for and the server offers none, so nothing was sent.
  bool no_login = false;
  // When not done: "Kind: description（the library's words）", Kind such as NetworkError or TLSError.
  std::string failure;
  long status = 0;   // HTTP: the status of the answer
  std::string head;  // HTTP: the first bytes of the answer's body
};

// The transfers. When the network module is missing or broken, the outcome's failure says so
// (kind ModuleError) and nothing is sent.
TransferOutcome send_smtp(const SmtpJob& job);
TransferOutcome post_http(const PostJob& job);

// `text` with every occurrence of `secret` replaced, so that no message can carry it.
std::string without_secret(std::string text, const std::string& secret);

namespace test_hooks {
// A certificate authority file trusted in addition to the system's (tests only; empty: none).
void set_extra_ca_file(const std::string& path);
// The time-out used instead of NET_TIMEOUT (tests only; 0: the normal one).
void set_timeout(long seconds);
}  // namespace test_hooks

// The time-out and the extra authority file the next transfer uses.
long net_timeout();
std::string extra_ca_file();

}  // namespace quarvel::feedback
