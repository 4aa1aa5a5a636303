// The peers through the broker CTest runs beside the test program (`peers.py broker`, a Linux
// process on 127.0.0.1), for a Windows test program under Wine, which cannot start a Linux
// process itself.
#include <windows.h>

#include <httplib.h>

#include <gtest/gtest.h>

#include <cctype>
#include <fstream>

#include "peer.h"
#include "platform/codec.h"
#include "platform/windows/wide.h"

namespace quarvel::feedback::testing {
namespace {

using nlohmann::json;

struct Broker {
  int port = 0;
  std::string token;
};

// The broker's port and token, from the file it wrote into the build folder.
const Broker& broker() {
  static const Broker b = [] {
    Broker found;
    std::ifstream in(KELMORA_PEER_BROKER);
    in >> found.port >> found.token;
    return found;
  }();
  return b;
}

// A Windows path as the Linux peer must be given it, through Wine's own map of drives to folders;
// anything else as it is.
std::string peer_arg(const std::string& arg) {
  const bool drive_path = arg.size() > 2 && std::isalpha(static_cast<unsigned char>(arg[0])) && arg[1] == ':' &&
                          (arg[2] == '\\' || arg[2] == '/');
  if (!drive_path) return arg;
  using ToUnix = char*(CDECL*)(const wchar_t*);
  static const auto to_unix = reinterpret_cast<ToUnix>(reinterpret_cast<void (*)()>(
      GetProcAddress(GetModuleHandleW(L"kernel32.dll"), "wine_get_unix_file_name")));
  if (to_unix == nullptr) return arg;
  char* unix_name = to_unix(platform::widen(arg).c_str());
  if (unix_name == nullptr) return arg;
  std::string out(unix_name);
  HeapFree(GetProcessHeap(), 0, unix_name);
  return out;
}

json ask(const char* what, const json& request) {
  const Broker& b = broker();
  if (b.port == 0) {
    ADD_FAILURE() << "the peer broker is not running: CTest starts it (the PeerBroker fixture), or start it with "
                     "`peers.py broker start " KELMORA_PEER_BROKER "` as a Linux path";
    return {};
  }
  httplib::Client client("127.0.0.1", b.port);
  client.set_read_timeout(std::chrono::seconds(120));
  const auto answer = client.Post(what, {{"X-Broker-Token", b.token}}, request.dump(), "application/json");
  if (!answer || answer->status != 200) {
    ADD_FAILURE() << "the peer broker did not answer " << what;
    return {};
  }
  return json::parse(answer->body, nullptr, false);
}

json peer_args(const std::vector<std::string>& args) {
  json out = json::array();
  for (const std::string& a : args) out.push_back(peer_arg(a));
  return out;
}

}  // namespace

std::string peer_host() { return "localhost"; }

std::string untrusted_certificate_untestable() {
  const bool wine = GetProcAddress(GetModuleHandleW(L"ntdll.dll"), "wine_get_version") != nullptr;
  return wine ? "Wine's Schannel takes any server certificate when the check is left to the system, as the "
                "program on Windows leaves it; the refusal is tested in the Linux build"
              : "";
}

std::string run_peers(const std::vector<std::string>& args, const std::string& input) {
  const json r = ask("/run", {{"args", peer_args(args)}, {"input", platform::base64_encode(input)}});
  return r.is_object() ? platform::base64_decode(r.value("output", "")) : std::string();
}

Peer::Peer(const std::vector<std::string>& args) {
  const json r = ask("/start", {{"args", peer_args(args)}});
  if (!r.is_object()) return;
  id_ = r.value("id", 0L);
  port_ = r.value("port", 0);
}

Peer::~Peer() {
  if (id_ > 0) ask("/stop", {{"id", id_}});
}

}  // namespace quarvel::feedback::testing
