// Real peers for the feedback tests (an SMTP server, an HTTP(S) webhook, a proxy), each a process
// started from tests/feedback/peers.py and ended with the test. Loopback only. On Linux the test
// starts them itself (peer_spawn.cc); a Windows test program under Wine cannot start a Linux
// process, so it asks the broker CTest keeps running for it (peer_broker.cc, `peers.py broker`).
#pragma once

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

namespace quarvel::feedback::testing {

// Runs peers.py with `args` and returns its standard output. A path among `args` is one the test
// uses; it reaches the peer in the form the peer's system takes.
std::string run_peers(const std::vector<std::string>& args, const std::string& input = {});

// The name the tests reach the TLS peers by. curl on Windows (Schannel) matches a certificate by
// its DNS names alone, never by the IP addresses in it, so there the peers, which listen on
// 127.0.0.1 only, are reached as localhost.
std::string peer_host();

// Why a refused certificate cannot be tested in this build, or "" when it can: Wine's Schannel
// takes any server certificate when the program leaves the check to it, as a program on Windows
// does; only a CA file of the program's own is checked there.
std::string untrusted_certificate_untestable();

// A server from peers.py, running until the object goes; `port` is where it listens (0 when it
// could not be started).
class Peer {
 public:
  explicit Peer(const std::vector<std::string>& args);
  ~Peer();
  Peer(const Peer&) = delete;
  Peer& operator=(const Peer&) = delete;

  int port() const { return port_; }

 private:
  long id_ = 0;  // The process on Linux, the broker's number for it on Windows.
  int port_ = 0;
};

// The JSON lines a peer has written to `file`, waiting up to 30 seconds for at least `count`.
inline std::vector<nlohmann::json> records(const std::filesystem::path& file, std::size_t count = 1) {
  std::vector<nlohmann::json> out;
  for (int i = 0; i < 300; ++i) {
    out.clear();
    std::ifstream in(file);
    for (std::string line; std::getline(in, line);) {
      if (!line.empty()) out.push_back(nlohmann::json::parse(line));
    }
    if (out.size() >= count) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return out;
}

}  // namespace quarvel::feedback::testing
