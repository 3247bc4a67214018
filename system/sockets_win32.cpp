// TCP connections on Winsock.
#include "system/clock.h"
#include "system/errno_kept.h"
#include "system/error_words.h"
#include "system/socket_calls.h"

// Winsock's own header first: the others build on it.
#include <winsock2.h>

#include <mstcpip.h>
#include <ws2tcpip.h>

#include <cerrno>

namespace {

// The errno for a Winsock error: the C library's number where one means the same, else
// system_error_base plus the code, which error_text gives the system's words for.
int errno_of_socket_error(int code) {
  switch (code) {
  case WSAEWOULDBLOCK:
  case WSAEINPROGRESS: return EAGAIN;
  case WSAECONNREFUSED: return ECONNREFUSED;
  case WSAETIMEDOUT: return ETIMEDOUT;
  case WSAECONNRESET:
  case WSAECONNABORTED: return ECONNRESET;
  case WSAESHUTDOWN:
  case WSAENOTCONN: return EPIPE;
  case WSAEHOSTUNREACH: return EHOSTUNREACH;
  case WSAENETUNREACH: return ENETUNREACH;
  case WSAEINTR: return EINTR;
  default: return system_error_base + code;
  }
}

int fail_with_socket_error() {
  errno = errno_of_socket_error(WSAGetLastError());
  return -1;
}

// Winsock is started once, for the whole process, at the first connection.
bool winsock_started() {
  static const int started = [] {
    WSADATA d;
    return WSAStartup(MAKEWORD(2, 2), &d);
  }();
  if (started == 0) return true;
  errno = errno_of_socket_error(started);
  return false;
}

// A socket for one address, connected by the deadline; INVALID_SOCKET with errno.
SOCKET connect_one(const ADDRINFOA* a, deadline by) {
  const SOCKET s = socket(a->ai_family, a->ai_socktype, a->ai_protocol);
  if (s == INVALID_SOCKET) {
    fail_with_socket_error();
    return s;
  }
  const socket_handle h = static_cast<socket_handle>(s);
  u_long non_blocking = 1;
  const BOOL on = TRUE;
  if (ioctlsocket(s, FIONBIO, &non_blocking) != 0 ||
      setsockopt(s, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&on), sizeof on) != 0) {
    fail_with_socket_error();
    give_up(h);
    return INVALID_SOCKET;
  }
  // Every segment acknowledged at once: a server that holds back its next small write
  // until the last one is acknowledged (Nagle's rule) would otherwise wait for the
  // delayed acknowledgement, 200 ms by default, between two bytes of one reply. A
  // system that has no such setting is used as it is.
  DWORD every = 1, returned = 0;
  WSAIoctl(s, SIO_TCP_SET_ACK_FREQUENCY, &every, sizeof every, nullptr, 0, &returned, nullptr,
           nullptr);
  if (connect(s, a->ai_addr, static_cast<int>(a->ai_addrlen)) != 0) {
    if (WSAGetLastError() != WSAEWOULDBLOCK) {
      fail_with_socket_error();
      give_up(h);
      return INVALID_SOCKET;
    }
    if (finish_connect(h, by) < 0) {
      give_up(h);
      return INVALID_SOCKET;
    }
  }
  return s;
}

} // namespace

socket_handle connect_tcp(const std::string& host, const std::string& service, int timeout_ms,
                          std::string* why) {
  why->clear();
  if (!winsock_started()) return no_socket;
  const deadline by = after_ms(timeout_ms);
  ADDRINFOA hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_NUMERICSERV;
  ADDRINFOA* found = nullptr;
  const int g = getaddrinfo(host.c_str(), service.c_str(), &hints, &found);
  if (g != 0) {
    *why = gai_strerrorA(g);
    errno = ENOENT;
    return no_socket;
  }
  SOCKET s = INVALID_SOCKET;
  errno = ECONNREFUSED;
  for (const ADDRINFOA* a = found; a != nullptr && s == INVALID_SOCKET; a = a->ai_next)
    s = connect_one(a, by);
  const errno_kept kept;
  freeaddrinfo(found);
  return s == INVALID_SOCKET ? no_socket : static_cast<socket_handle>(s);
}

// Ready is readable, writable, or (connecting) failed.
int wait_socket(socket_handle s, bool for_writing, int timeout_ms) {
  const SOCKET k = static_cast<SOCKET>(s);
  fd_set ready, failed;
  FD_ZERO(&ready);
  FD_ZERO(&failed);
  FD_SET(k, &ready);
  FD_SET(k, &failed);
  timeval t{timeout_ms / 1000, (timeout_ms % 1000) * 1000};
  const int r = select(0, for_writing ? nullptr : &ready, for_writing ? &ready : nullptr,
                       for_writing ? &failed : nullptr, &t);
  if (r == SOCKET_ERROR) return fail_with_socket_error();
  return r > 0 ? 1 : 0;
}

long receive_bytes(socket_handle s, uint8_t* to, size_t n) {
  const int r = recv(static_cast<SOCKET>(s), reinterpret_cast<char*>(to), static_cast<int>(n), 0);
  return r == SOCKET_ERROR ? fail_with_socket_error() : r;
}

long give_bytes(socket_handle s, const uint8_t* from, size_t n) {
  const int r =
      send(static_cast<SOCKET>(s), reinterpret_cast<const char*>(from), static_cast<int>(n), 0);
  return r == SOCKET_ERROR ? fail_with_socket_error() : r;
}

int connect_outcome(socket_handle s) {
  int err = 0;
  int len = sizeof err;
  if (getsockopt(static_cast<SOCKET>(s), SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&err),
                 &len) != 0)
    return fail_with_socket_error();
  if (err == 0) return 0;
  errno = errno_of_socket_error(err);
  return -1;
}

int end_sending(socket_handle s) {
  return shutdown(static_cast<SOCKET>(s), SD_SEND);
}

void close_now(socket_handle s) {
  closesocket(static_cast<SOCKET>(s));
}
