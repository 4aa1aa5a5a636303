#include "platform/sockets.h"

#include <winsock2.h>
#include <ws2tcpip.h>

namespace quarvel::platform {
namespace {

SOCKET as_socket(SocketHandle s) { return static_cast<SOCKET>(s); }

}  // namespace

int wait_socket(SocketHandle s, bool for_write, int timeout_ms) noexcept {
  WSAPOLLFD p{};
  p.fd = as_socket(s);
  p.events = for_write ? POLLWRNORM : POLLRDNORM;
  const int r = WSAPoll(&p, 1, timeout_ms);
  if (r > 0) return 1;
  return r == 0 || WSAGetLastError() == WSAEINTR ? 0 : -1;
}

std::int64_t receive_some(SocketHandle s, char* data, std::size_t size) noexcept {
  const int chunk = size > (1u << 30) ? (1 << 30) : static_cast<int>(size);
  return ::recv(as_socket(s), data, chunk, 0);
}

std::int64_t send_some(SocketHandle s, const char* data, std::size_t size) noexcept {
  // Windows raises no signal for a closed peer; the send simply fails.
  const int chunk = size > (1u << 30) ? (1 << 30) : static_cast<int>(size);
  return ::send(as_socket(s), data, chunk, 0);
}

void close_socket(SocketHandle s) noexcept {
  ::shutdown(as_socket(s), SD_BOTH);
  ::closesocket(as_socket(s));
}

bool socket_address(SocketHandle s, bool local, std::string& ip, int& port) noexcept {
  sockaddr_storage a{};
  int len = sizeof a;
  auto* addr = reinterpret_cast<sockaddr*>(&a);
  const int r = local ? ::getsockname(as_socket(s), addr, &len) : ::getpeername(as_socket(s), addr, &len);
  if (r != 0 || a.ss_family != AF_INET) return false;
  const auto* in = reinterpret_cast<const sockaddr_in*>(&a);
  char text[INET_ADDRSTRLEN] = {};
  if (!::inet_ntop(AF_INET, &in->sin_addr, text, sizeof text)) return false;
  ip = text;
  port = ntohs(in->sin_port);
  return true;
}

void allow_address_reuse(SocketHandle s) noexcept {
  // On Windows SO_REUSEADDR would let another socket take a port that is listened on; exclusive
  // use is what keeps a port ours, and a port left by an ended run is free at once anyway.
  BOOL yes = TRUE;
  ::setsockopt(as_socket(s), SOL_SOCKET, SO_EXCLUSIVEADDRUSE, reinterpret_cast<const char*>(&yes), sizeof yes);
}

void set_listen_backlog(SocketHandle s, int backlog) noexcept { ::listen(as_socket(s), backlog); }

}  // namespace quarvel::platform
