#include "core/sockets.h"

#ifndef _WIN32
#include <fcntl.h>
#include <unistd.h>
#endif

#include <cerrno>
#include <climits>

namespace ondrix {

int poll_sockets(pollfd* fds, size_t n, int timeout_ms) {
#ifdef _WIN32
  return WSAPoll(fds, static_cast<ULONG>(n), timeout_ms);
#else
  while (true) {
    int rc = ::poll(fds, static_cast<nfds_t>(n), timeout_ms);
    if (rc < 0 && errno == EINTR) continue;
    return rc;
  }
#endif
}

void close_socket(sock_t s) {
#ifdef _WIN32
  ::closesocket(s);
#else
  ::close(s);
#endif
}

void shutdown_socket(sock_t s) {
#ifdef _WIN32
  ::shutdown(s, SD_BOTH);
#else
  ::shutdown(s, SHUT_RDWR);
#endif
}

long long send_some(sock_t s, const char* data, size_t n) {
#ifdef _WIN32
  return ::send(s, data, static_cast<int>(n > INT_MAX ? INT_MAX : n), 0);
#elif defined(__APPLE__)
  // No MSG_NOSIGNAL: start-up ignores SIGPIPE for the whole process.
  while (true) {
    ssize_t r = ::send(s, data, n, 0);
    if (r < 0 && errno == EINTR) continue;
    return r;
  }
#else
  while (true) {
    ssize_t r = ::send(s, data, n, MSG_NOSIGNAL);
    if (r < 0 && errno == EINTR) continue;
    return r;
  }
#endif
}

long long recv_some(sock_t s, char* into, size_t n) {
#ifdef _WIN32
  return ::recv(s, into, static_cast<int>(n > INT_MAX ? INT_MAX : n), 0);
#else
  while (true) {
    ssize_t r = ::recv(s, into, n, 0);
    if (r < 0 && errno == EINTR) continue;
    return r;
  }
#endif
}

sock_t open_nonblocking_socket(int family, int type, int protocol) {
#ifdef _WIN32
  SOCKET s = WSASocketW(family, type, protocol, nullptr, 0, WSA_FLAG_NO_HANDLE_INHERIT);
  if (s == INVALID_SOCKET) return kNoSocket;
  u_long on = 1;
  if (ioctlsocket(s, FIONBIO, &on) != 0) {
    ::closesocket(s);
    return kNoSocket;
  }
  return s;
#elif defined(__APPLE__)
  // No SOCK_NONBLOCK or SOCK_CLOEXEC: the flags are set after.
  int s = ::socket(family, type, protocol);
  if (s < 0) return kNoSocket;
  int fl = ::fcntl(s, F_GETFL);
  if (fl < 0 || ::fcntl(s, F_SETFL, fl | O_NONBLOCK) != 0 || ::fcntl(s, F_SETFD, FD_CLOEXEC) != 0) {
    ::close(s);
    return kNoSocket;
  }
  return s;
#else
  return ::socket(family, type | SOCK_NONBLOCK | SOCK_CLOEXEC, protocol);
#endif
}

bool connect_under_way() {
#ifdef _WIN32
  return WSAGetLastError() == WSAEWOULDBLOCK;
#else
  return errno == EINPROGRESS;
#endif
}

bool set_int_option(sock_t s, int level, int name, int value) {
#ifdef _WIN32
  return ::setsockopt(s, level, name, reinterpret_cast<const char*>(&value), sizeof value) == 0;
#else
  return ::setsockopt(s, level, name, &value, sizeof value) == 0;
#endif
}

}  // namespace ondrix
