// libcurl glue shared by mail and Teams delivery: one-time initialisation, a handle owner, the
// failure texts for libcurl's codes, and the hooks by which tests trust their own certificate
// authority and shorten the time-outs. Safe from any thread (each call uses its own handle).
#pragma once

#include <curl/curl.h>

#include <string>

namespace quarvel::feedback {

// The time-out, in seconds, of a connection and of every exchange with a peer.
inline constexpr long NET_TIMEOUT = 30;

// An easy handle, cleaned up when the owner goes.
class CurlHandle {
 public:
  CurlHandle();
  ~CurlHandle();
  CurlHandle(const CurlHandle&) = delete;
  CurlHandle& operator=(const CurlHandle&) = delete;
  CURL* get() const { return h_; }
  // The text libcurl left about the last failure ("" when none).
  const char* error_text() const { return error_; }

 private:
  CURL* h_;
  char error_[CURL_ERROR_SIZE] = {};
};

// "Kind: description" for a failed transfer: a kind name such as NetworkError or TLSError, a
// Japanese description, and libcurl's own words in parentheses.
std::string curl_failure(CURLcode code, const CurlHandle& handle);

// `text` with every occurrence of `secret` replaced, so that no message can carry it.
std::string without_secret(std::string text, const std::string& secret);

namespace test_hooks {
// A certificate authority file trusted in addition to the system's (tests only; empty: none).
void set_extra_ca_file(const std::string& path);
// The time-out used instead of NET_TIMEOUT (tests only; 0: the normal one).
void set_timeout(long seconds);
}  // namespace test_hooks

// Applies the certificate checks and time-outs to `handle`.
void apply_common_options(CURL* handle);
long net_timeout();

}  // namespace quarvel::feedback
