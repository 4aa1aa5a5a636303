/*
 * Wraps the POSIX socket calls behind SocketHandle, which is cast to a file descriptor for each
 * call. Waiting and transfer are separate steps: wait_socket tells when a socket is ready, then
 * receive_some or send_some moves what it can.
 */
#include "platform/sockets.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

namespace quarvel::platform {

int wait_socket(SocketHandle s, bool for_write, int timeout_ms) noexcept {
  pollfd p{static_cast<int>(s), static_cast<short>(for_write ? POLLOUT : POLLIN), 0};
  const int r = ::poll(&p, 1, timeout_ms);
  // An error or hang-up also counts as ready; the next recv or send then reports it.
  if (r > 0) return 1;
  // An interrupted wait gives 0 like a timeout, so 0 does not prove that timeout_ms has passed.
  return r == 0 || errno == EINTR ? 0 : -1;
}

std::int64_t receive_some(SocketHandle s, char* data, std::size_t size) noexcept {
  return ::recv(static_cast<int>(s), data, size, 0);
}

std::int64_t send_some(SocketHandle s, const char* data, std::size_t size) noexcept {
  // MSG_NOSIGNAL turns a closed peer into an EPIPE error instead of a SIGPIPE that could end the
  // process. Fewer than size bytes may be sent.
  return ::send(static_cast<int>(s), data, size, MSG_NOSIGNAL);
}

void close_socket(SocketHandle s) noexcept {
  ::shutdown(static_cast<int>(s), SHUT_RDWR);
  ::close(static_cast<int>(s));
}

bool socket_address(SocketHandle s, bool local, std::string& ip, int& port) noexcept {
  sockaddr_storage a{};
  socklen_t len = sizeof a;
  auto* addr = reinterpret_cast<sockaddr*>(&a);
  const int r = local ? ::getsockname(static_cast<int>(s), addr, &len) : ::getpeername(static_cast<int>(s), addr, &len);
  // Only IPv4 is answered; ip and port stay untouched here.
  if (r != 0 || a.ss_family != AF_INET) return false;
  const auto* in = reinterpret_cast<const sockaddr_in*>(&a);
  char text[INET_ADDRSTRLEN] = {};
  if (!::inet_ntop(AF_INET, &in->sin_addr, text, sizeof text)) return false;
  ip = text;
  port = ntohs(in->sin_port);
  return true;
}

void allow_address_reuse(SocketHandle s) noexcept {
  // Has to be set before bind to have an effect there.
  int yes = 1;
  ::setsockopt(static_cast<int>(s), SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
}

void set_listen_backlog(SocketHandle s, int backlog) noexcept { ::listen(static_cast<int>(s), backlog); }

}  // namespace quarvel::platform
