// The network module: the transfers of net.h done by libcurl, behind the one table the program
// looks up. Everything here is hidden but that table's function.
#include <curl/curl.h>

#include <algorithm>
#include <cstring>
#include <mutex>
#include <string_view>

#include "feedback/net_module.h"
#include "platform/module_export.h"

namespace quarvel::feedback {
namespace {

constexpr std::size_t HEAD_BYTES = 400;

// An easy handle, cleaned up when the owner goes.
class CurlHandle {
 public:
  CurlHandle() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
    h_ = curl_easy_init();
    if (h_) curl_easy_setopt(h_, CURLOPT_ERRORBUFFER, error_);
  }
  ~CurlHandle() {
    if (h_) curl_easy_cleanup(h_);
  }
  CurlHandle(const CurlHandle&) = delete;
  CurlHandle& operator=(const CurlHandle&) = delete;
  CURL* get() const { return h_; }
  // The text libcurl left about the last failure ("" when none).
  const char* error_text() const { return error_; }

 private:
  CURL* h_;
  char error_[CURL_ERROR_SIZE] = {};
};

// A list of strings for libcurl, freed with its owner.
class CurlList {
 public:
  explicit CurlList(const std::vector<std::string>& items) {
    for (const std::string& item : items) list_ = curl_slist_append(list_, item.c_str());
  }
  ~CurlList() { curl_slist_free_all(list_); }
  CurlList(const CurlList&) = delete;
  CurlList& operator=(const CurlList&) = delete;
  curl_slist* get() const { return list_; }

 private:
  curl_slist* list_ = nullptr;
};

void apply_common_options(CURL* h, const std::string& ca_file, long timeout) {
  // Bridge calls run on worker threads: no signals for time-outs.
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT, timeout);
  curl_easy_setopt(h, CURLOPT_SERVER_RESPONSE_TIMEOUT, timeout);
  // A peer that stops reading or sending mid-way is given up after the same time.
  curl_easy_setopt(h, CURLOPT_LOW_SPEED_LIMIT, 1L);
  curl_easy_setopt(h, CURLOPT_LOW_SPEED_TIME, timeout);
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
  if (!ca_file.empty()) curl_easy_setopt(h, CURLOPT_CAINFO, ca_file.c_str());
}

// "Kind: description（libcurl's words）" for a failed transfer.
std::string curl_failure(CURLcode code, const CurlHandle& handle, long timeout) {
  std::string kind = "NetworkError";
  std::string text;
  switch (code) {
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY:
      text = "名前からアドレスを引けません";
      break;
    case CURLE_COULDNT_CONNECT:
      text = "つながりません";
      break;
    case CURLE_OPERATION_TIMEDOUT:
      kind = "TimeoutError";
      text = "決まった時間（" + std::to_string(timeout) + " 秒）のうちに応答がありません";
      break;
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_ISSUER_ERROR:
      kind = "TLSError";
      text = "安全な接続（TLS）を作れません。証明書か名前を確かめられませんでした";
      break;
    case CURLE_USE_SSL_FAILED:
      kind = "TLSError";
      text = "サーバが STARTTLS に応じません";
      break;
    case CURLE_LOGIN_DENIED:
      kind = "AuthError";
      text = "ログインできません（ユーザー名・パスワードか、認証の方式が合いません）";
      break;
    case CURLE_GOT_NOTHING:
    case CURLE_RECV_ERROR:
    case CURLE_SEND_ERROR:
    case CURLE_PARTIAL_FILE:
      text = "相手が接続を切りました";
      break;
    case CURLE_UNSUPPORTED_PROTOCOL:
    case CURLE_URL_MALFORMAT:
      kind = "URLError";
      text = "アドレスの形が正しくありません";
      break;
    case CURLE_SEND_FAIL_REWIND:
    case CURLE_WEIRD_SERVER_REPLY:
    case CURLE_QUOTE_ERROR:
    case CURLE_UPLOAD_FAILED:
      kind = "ProtocolError";
      text = "相手の応答が正しくありません";
      break;
    default:
      kind = "NetworkError";
      text = "送れませんでした";
      break;
  }
  const std::string detail = handle.error_text()[0] ? handle.error_text() : curl_easy_strerror(code);
  return kind + ": " + text + "（" + detail + "）";
}

TransferOutcome failed(std::string text) {
  TransferOutcome out;
  out.failure = std::move(text);
  return out;
}

struct SmtpState {
  const std::string* message = nullptr;
  std::size_t sent = 0;
  bool login_wanted = false;
  bool auth_sent = false;
};

size_t read_message(char* buffer, size_t size, size_t count, void* user) {
  auto* s = static_cast<SmtpState*>(user);
  // A server that offers no login would take the message unauthenticated: stop before any of it
  // is sent.
  if (s->login_wanted && !s->auth_sent) return CURL_READFUNC_ABORT;
  const std::size_t n = std::min(size * count, s->message->size() - s->sent);
  std::memcpy(buffer, s->message->data() + s->sent, n);
  s->sent += n;
  return n;
}

int watch_commands(CURL*, curl_infotype type, char* data, size_t size, void* user) {
  // Only the command's name is looked at; the login's arguments are never kept.
  if (type == CURLINFO_HEADER_OUT && size >= 5 && std::string_view(data, 5) == "AUTH ") {
    static_cast<SmtpState*>(user)->auth_sent = true;
  }
  return 0;
}

// The connection and the login, common to the check and the delivery.
bool connect(const SmtpJob& job, CurlHandle& handle, SmtpState& watch) {
  CURL* h = handle.get();
  if (!h) return false;
  apply_common_options(h, job.ca_file, job.timeout);
  curl_easy_setopt(h, CURLOPT_URL, job.url.c_str());
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "smtp,smtps");
  if (job.starttls) curl_easy_setopt(h, CURLOPT_USE_SSL, static_cast<long>(CURLUSESSL_ALL));
  if (!job.user.empty()) {
    curl_easy_setopt(h, CURLOPT_USERNAME, job.user.c_str());
    curl_easy_setopt(h, CURLOPT_PASSWORD, job.password.c_str());
  }
  curl_easy_setopt(h, CURLOPT_DEBUGFUNCTION, watch_commands);
  curl_easy_setopt(h, CURLOPT_DEBUGDATA, &watch);
  curl_easy_setopt(h, CURLOPT_VERBOSE, 1L);
  return true;
}

TransferOutcome smtp(const SmtpJob& job) {
  const std::string unprepared = "NetworkError: 通信の準備ができません";
  SmtpState state;
  state.message = &job.message;
  state.login_wanted = !job.user.empty();
  TransferOutcome no_login;
  no_login.no_login = true;
  if (state.login_wanted) {
    // libcurl skips the login silently when the server offers none; the mail must not go out
    // unauthenticated, so the greeting, TLS and login are tried first on a connection of their
    // own, which is closed with QUIT before anything of the message is sent.
    SmtpState check;
    CurlHandle probe;
    if (!connect(job, probe, check)) return failed(unprepared);
    curl_easy_setopt(probe.get(), CURLOPT_CONNECT_ONLY, 1L);
    if (const CURLcode rc = curl_easy_perform(probe.get()); rc != CURLE_OK) {
      return failed(curl_failure(rc, probe, job.timeout));
    }
    if (!check.auth_sent) return no_login;
  }
  CurlHandle handle;
  if (!connect(job, handle, state)) return failed(unprepared);
  CURL* h = handle.get();
  const CurlList rcpt(job.recipients);
  curl_easy_setopt(h, CURLOPT_MAIL_FROM, job.from.c_str());
  curl_easy_setopt(h, CURLOPT_MAIL_RCPT, rcpt.get());
  curl_easy_setopt(h, CURLOPT_UPLOAD, 1L);
  curl_easy_setopt(h, CURLOPT_READFUNCTION, read_message);
  curl_easy_setopt(h, CURLOPT_READDATA, &state);
  // The connection is closed with the handle, and libcurl says QUIT on closing.
  const CURLcode rc = curl_easy_perform(h);
  if (rc == CURLE_ABORTED_BY_CALLBACK && state.login_wanted && !state.auth_sent) return no_login;
  if (rc != CURLE_OK) return failed(curl_failure(rc, handle, job.timeout));
  TransferOutcome out;
  out.done = true;
  return out;
}

size_t keep_head(char* data, size_t size, size_t count, void* user) {
  auto* head = static_cast<std::string*>(user);
  const std::size_t n = size * count;
  if (head->size() < HEAD_BYTES) head->append(data, std::min(n, HEAD_BYTES - head->size()));
  return n;
}

TransferOutcome post(const PostJob& job) {
  CurlHandle handle;
  CURL* h = handle.get();
  if (!h) return failed("NetworkError: 通信の準備ができません");
  apply_common_options(h, job.ca_file, job.timeout);
  TransferOutcome out;
  const CurlList headers(job.headers);
  curl_easy_setopt(h, CURLOPT_URL, job.url.c_str());
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.get());
  curl_easy_setopt(h, CURLOPT_POSTFIELDS, job.body.c_str());
  curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE, static_cast<long>(job.body.size()));
  curl_easy_setopt(h, CURLOPT_TIMEOUT, job.timeout);
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, keep_head);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &out.head);
  // Without a proxy libcurl follows the proxy environment variables of the system.
  if (!job.proxy.empty()) curl_easy_setopt(h, CURLOPT_PROXY, job.proxy.c_str());
  const CURLcode rc = curl_easy_perform(h);
  if (rc != CURLE_OK) return failed(curl_failure(rc, handle, job.timeout));
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &out.status);
  out.done = true;
  return out;
}

const NetModule MODULE = [] {
  NetModule m;
  m.abi = NET_MODULE_ABI;
  m.send_smtp = smtp;
  m.post_http = post;
  return m;
}();

}  // namespace
}  // namespace quarvel::feedback

QUARVEL_MODULE_ENTRY const quarvel::feedback::NetModule* quarvel_net_module() {
  return &quarvel::feedback::MODULE;
}
