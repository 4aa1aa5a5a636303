#include "feedback/net.h"

#include <atomic>
#include <mutex>

namespace quarvel::feedback {
namespace {

std::mutex hooks_mu;
std::string extra_ca;            // Guarded by hooks_mu.
std::atomic<long> timeout_override{0};

}  // namespace

CurlHandle::CurlHandle() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
  h_ = curl_easy_init();
  if (h_) curl_easy_setopt(h_, CURLOPT_ERRORBUFFER, error_);
}

CurlHandle::~CurlHandle() {
  if (h_) curl_easy_cleanup(h_);
}

long net_timeout() {
  const long t = timeout_override.load();
  return t > 0 ? t : NET_TIMEOUT;
}

void apply_common_options(CURL* h) {
  // Bridge calls run on worker threads: no signals for time-outs.
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT, net_timeout());
  curl_easy_setopt(h, CURLOPT_SERVER_RESPONSE_TIMEOUT, net_timeout());
  // A peer that stops reading or sending mid-way is given up after the same time.
  curl_easy_setopt(h, CURLOPT_LOW_SPEED_LIMIT, 1L);
  curl_easy_setopt(h, CURLOPT_LOW_SPEED_TIME, net_timeout());
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
  std::lock_guard lock(hooks_mu);
  if (!extra_ca.empty()) curl_easy_setopt(h, CURLOPT_CAINFO, extra_ca.c_str());
}

std::string curl_failure(CURLcode code, const CurlHandle& handle) {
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
      text = "決まった時間（" + std::to_string(net_timeout()) + " 秒）のうちに応答がありません";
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

std::string without_secret(std::string text, const std::string& secret) {
  // Very short secrets would garble ordinary words; the texts here never hold one anyway.
  if (secret.size() < 4) return text;
  for (std::size_t p = 0; (p = text.find(secret, p)) != std::string::npos;) {
    text.replace(p, secret.size(), "＊＊＊");
    p += 9;
  }
  return text;
}

namespace test_hooks {
void set_extra_ca_file(const std::string& path) {
  std::lock_guard lock(hooks_mu);
  extra_ca = path;
}
void set_timeout(long seconds) { timeout_override = seconds; }
}  // namespace test_hooks

}  // namespace quarvel::feedback
