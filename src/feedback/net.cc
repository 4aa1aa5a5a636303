#include "feedback/net.h"

#include <atomic>
#include <mutex>

#include "common/failure.h"
#include "feedback/net_module.h"
#include "platform/module.h"

namespace quarvel::feedback {
namespace {

std::mutex hooks_mu;
std::string extra_ca;            // Guarded by hooks_mu.
std::atomic<long> timeout_override{0};

// The module's table, or the outcome that says why there is none.
const NetModule* net_module(TransferOutcome& unavailable) {
  try {
    return &platform::module_table<NetModule>(NET_MODULE_NAME, NET_MODULE_ENTRY, NET_MODULE_ABI);
  } catch (const Failure& f) {
    unavailable.failure = f.with_kind();
    return nullptr;
  }
}

}  // namespace

long net_timeout() {
  const long t = timeout_override.load();
  return t > 0 ? t : NET_TIMEOUT;
}

std::string extra_ca_file() {
  std::lock_guard lock(hooks_mu);
  return extra_ca;
}

TransferOutcome send_smtp(const SmtpJob& job) {
  TransferOutcome unavailable;
  const NetModule* net = net_module(unavailable);
  return net ? net->send_smtp(job) : unavailable;
}

TransferOutcome post_http(const PostJob& job) {
  TransferOutcome unavailable;
  const NetModule* net = net_module(unavailable);
  return net ? net->post_http(job) : unavailable;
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
