// The few socket calls the loopback server makes itself to guard its connections: waiting with a
// time limit, reading, writing, the addresses of a connection and the listening backlog. Sockets
// are passed as the system's handle widened to an integer. Safe from any thread; one connection is
// used by one thread at a time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace quarvel::platform {

using SocketHandle = std::intptr_t;

// Waits up to `timeout_ms` until the socket can be read (or written, with `for_write`); an
// interrupted wait counts as not yet ready. Returns 1 when ready, 0 on time-out, -1 on failure.
int wait_socket(SocketHandle s, bool for_write, int timeout_ms) noexcept;

// One receive or send of up to `size` bytes; the count, 0 at the end of the stream, or -1. A send
// to a closed peer fails instead of raising a signal.
std::int64_t receive_some(SocketHandle s, char* data, std::size_t size) noexcept;
std::int64_t send_some(SocketHandle s, const char* data, std::size_t size) noexcept;

// Shuts both directions and closes the socket.
void close_socket(SocketHandle s) noexcept;

// The IPv4 address and port of this end (`local`) or of the peer; false when unknown.
bool socket_address(SocketHandle s, bool local, std::string& ip, int& port) noexcept;

// Lets a new listening socket take its port again at once after an earlier run, but never share it
// with a socket that listens there now (the library's default would share it).
void allow_address_reuse(SocketHandle s) noexcept;

// Lets a listening socket queue up to `backlog` connections not yet accepted.
void set_listen_backlog(SocketHandle s, int backlog) noexcept;

}  // namespace quarvel::platform
