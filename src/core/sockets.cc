/*
 * Hides the differences between Winsock, macOS and other POSIX sockets, choosing the branch at
 * compile time. After a call reports failure, last_socket_error has to be read before another
 * system call can replace the code. That code is in the platform's own numbering, which
 * connect_under_way, socket_would_block, socket_fault and socket_error_text expect; getaddrinfo
 * results go to resolve_error_text instead. Sockets are bare handles without an owning object, so
 * the caller closes what open_nonblocking_socket and socket_pair hand out.
 */
#include "core/sockets.h"

#ifndef _WIN32
#include <fcntl.h>
#include <unistd.h>
#endif

#include <cerrno>
#include <climits>
#include <cstring>

#include "core/paths.h"

namespace ondrix {

int poll_sockets(pollfd* fds, size_t n, int timeout_ms) {
#ifdef _WIN32
  return WSAPoll(fds, static_cast<ULONG>(n), timeout_ms);
#else
  while (true) {
    int rc = ::poll(fds, static_cast<nfds_t>(n), timeout_ms);
    // Each restart waits the full timeout_ms again, so the limit applies to one wait and not to
    // the whole call.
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
  // Winsock takes the length as an int, so a larger request is cut to INT_MAX. A short count is a
  // normal result on every platform, and the caller sends the rest.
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
    // With this flag, writing to a connection the peer has closed fails with EPIPE instead of
    // raising SIGPIPE, which by default ends the process.
    ssize_t r = ::send(s, data, n, MSG_NOSIGNAL);
    if (r < 0 && errno == EINTR) continue;
    return r;
  }
#endif
}

// For a stream and a nonzero n, 0 means the peer has finished sending. On a non-blocking socket,
// -1 may only mean that nothing has arrived yet; socket_would_block tells the two apart.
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
  // F_SETFL replaces the status flags as a set, so the current ones are read first and O_NONBLOCK
  // is added. Close-on-exec is a descriptor flag and needs its own call.
  int fl = ::fcntl(s, F_GETFL);
  if (fl < 0 || ::fcntl(s, F_SETFL, fl | O_NONBLOCK) != 0 || ::fcntl(s, F_SETFD, FD_CLOEXEC) != 0) {
    ::close(s);
    return kNoSocket;
  }
  return s;
#else
  // Setting both flags at creation leaves no moment in which another thread could fork and exec a
  // program that inherits the socket. A failure is already -1, the value of kNoSocket.
  return ::socket(family, type | SOCK_NONBLOCK | SOCK_CLOEXEC, protocol);
#endif
}

bool connect_under_way(int err) {
#ifdef _WIN32
  return err == WSAEWOULDBLOCK;
#else
  return err == EINPROGRESS;
#endif
}

bool set_int_option(sock_t s, int level, int name, int value) {
#ifdef _WIN32
  return ::setsockopt(s, level, name, reinterpret_cast<const char*>(&value), sizeof value) == 0;
#else
  return ::setsockopt(s, level, name, &value, sizeof value) == 0;
#endif
}

bool set_blocking(sock_t s, bool blocking) {
#ifdef _WIN32
  // FIONBIO has the opposite sense to the parameter: nonzero means non-blocking.
  u_long on = blocking ? 0 : 1;
  return ioctlsocket(s, FIONBIO, &on) == 0;
#else
  int fl = ::fcntl(s, F_GETFL);
  if (fl < 0) return false;
  return ::fcntl(s, F_SETFL, blocking ? fl & ~O_NONBLOCK : fl | O_NONBLOCK) == 0;
#endif
}

// Best effort: no result is checked, and where an option is refused the system's own setting stays
// in force.
void set_keepalive(sock_t s, int idle_s, int interval_s, int count) {
  set_int_option(s, SOL_SOCKET, SO_KEEPALIVE, 1);
#if defined(_WIN32)
  (void)count;
  // Winsock wants milliseconds, so an idle_s of 30 becomes 30000; the leading 1 switches keepalive
  // on.
  tcp_keepalive k{1, static_cast<u_long>(idle_s) * 1000, static_cast<u_long>(interval_s) * 1000};
  DWORD got = 0;
  WSAIoctl(s, SIO_KEEPALIVE_VALS, &k, sizeof k, nullptr, 0, &got, nullptr, nullptr);
#else
#if defined(TCP_KEEPIDLE)
  set_int_option(s, IPPROTO_TCP, TCP_KEEPIDLE, idle_s);
#elif defined(TCP_KEEPALIVE)  // macOS's name for it
  set_int_option(s, IPPROTO_TCP, TCP_KEEPALIVE, idle_s);
#endif
#if defined(TCP_KEEPINTVL)
  set_int_option(s, IPPROTO_TCP, TCP_KEEPINTVL, interval_s);
#endif
#if defined(TCP_KEEPCNT)
  set_int_option(s, IPPROTO_TCP, TCP_KEEPCNT, count);
#endif
#endif
}

#ifdef _WIN32
namespace {
// The port matters as much as the address, since other local programs also connect from the
// loopback address.
bool same_address(const sockaddr_in& a, const sockaddr_in& b) {
  return a.sin_family == b.sin_family && a.sin_port == b.sin_port &&
         a.sin_addr.s_addr == b.sin_addr.s_addr;
}
}  // namespace
#endif

// Both ends start out blocking, unlike a socket from open_nonblocking_socket. out is written only
// on success.
bool socket_pair(sock_t out[2]) {
#ifdef _WIN32
  SOCKET listener =
      WSASocketW(AF_INET, SOCK_STREAM, IPPROTO_TCP, nullptr, 0, WSA_FLAG_NO_HANDLE_INHERIT);
  if (listener == INVALID_SOCKET) return false;
  // No other socket may share the port while it waits for ours.
  set_int_option(listener, SOL_SOCKET, SO_EXCLUSIVEADDRUSE, 1);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  int len = sizeof addr;
  SOCKET a = INVALID_SOCKET, b = INVALID_SOCKET;
  // The zeroed port makes bind pick a free one; getsockname then writes it into addr, where the
  // connect below finds it.
  bool ok = ::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
            ::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len) == 0 &&
            ::listen(listener, 1) == 0;
  if (ok) {
    a = WSASocketW(AF_INET, SOCK_STREAM, IPPROTO_TCP, nullptr, 0, WSA_FLAG_NO_HANDLE_INHERIT);
    // This blocking connect can finish while the connection waits in the listener's queue, so one
    // thread can connect first and accept afterwards.
    ok = a != INVALID_SOCKET && ::connect(a, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  }
  if (ok) {
    // Another program on this machine may connect first: only the peer
    // that is our own connecting socket is taken.
    sockaddr_in mine{};
    int mine_len = sizeof mine;
    ok = ::getsockname(a, reinterpret_cast<sockaddr*>(&mine), &mine_len) == 0;
    for (int tries = 0; ok && tries < 8; ++tries) {
      sockaddr_in peer{};
      int peer_len = sizeof peer;
      SOCKET c = ::accept(listener, reinterpret_cast<sockaddr*>(&peer), &peer_len);
      if (c == INVALID_SOCKET) {
        ok = false;
      } else if (same_address(peer, mine)) {
        b = c;
        break;
      } else {
        ::closesocket(c);
      }
    }
    // Eight accepted strangers leave ok true but b unset, so both are tested.
    ok = ok && b != INVALID_SOCKET;
  }
  ::closesocket(listener);
  if (!ok) {
    if (a != INVALID_SOCKET) ::closesocket(a);
    if (b != INVALID_SOCKET) ::closesocket(b);
    return false;
  }
  // The pair carries a connection's small packets: none held back.
  set_int_option(a, IPPROTO_TCP, TCP_NODELAY, 1);
  set_int_option(b, IPPROTO_TCP, TCP_NODELAY, 1);
  out[0] = a;
  out[1] = b;
  return true;
#elif defined(__APPLE__)
  int sv[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM, 0, sv) != 0) return false;
  for (int fd : sv) {
    // The flag is set after creation here, and a failure on either descriptor closes both.
    if (::fcntl(fd, F_SETFD, FD_CLOEXEC) != 0) {
      ::close(sv[0]);
      ::close(sv[1]);
      return false;
    }
  }
  out[0] = sv[0];
  out[1] = sv[1];
  return true;
#else
  int sv[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) return false;
  out[0] = sv[0];
  out[1] = sv[1];
  return true;
#endif
}

int last_socket_error() {
#ifdef _WIN32
  return WSAGetLastError();
#else
  return errno;
#endif
}

bool socket_would_block(int err) {
#ifdef _WIN32
  return err == WSAEWOULDBLOCK || err == WSAEINTR;
#else
  // POSIX allows EAGAIN and EWOULDBLOCK to be different numbers, so both are tested.
  return err == EAGAIN || err == EWOULDBLOCK || err == EINTR;
#endif
}

SocketFault socket_fault(int err) {
#ifdef _WIN32
  if (err == WSAECONNREFUSED) return SocketFault::kRefused;
  if (err == WSAEHOSTUNREACH || err == WSAENETUNREACH) return SocketFault::kUnreachable;
  if (err == WSAECONNRESET) return SocketFault::kReset;
#else
  if (err == ECONNREFUSED) return SocketFault::kRefused;
  if (err == EHOSTUNREACH || err == ENETUNREACH) return SocketFault::kUnreachable;
  if (err == ECONNRESET) return SocketFault::kReset;
#endif
  // Any other code lands here, a timed-out connect included.
  return SocketFault::kOther;
}

std::string socket_error_text(int err) {
#ifdef _WIN32
  // The C runtime knows no socket errors; the system's text is in its
  // language, taken as UTF-16.
  wchar_t* buf = nullptr;
  // The system allocates the text and stores its address through the last cast, so LocalFree must
  // release it. IGNORE_INSERTS leaves markers such as %1 alone, as no arguments are passed for
  // them.
  DWORD n = FormatMessageW(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
      nullptr, static_cast<DWORD>(err), 0, reinterpret_cast<wchar_t*>(&buf), 0, nullptr);
  std::wstring w = n > 0 ? std::wstring(buf, n) : std::wstring();
  if (buf) LocalFree(buf);
  // System messages often end in a full stop and a line break; removing these lets the text stand
  // inside a longer sentence.
  while (!w.empty() && (w.back() == L'\n' || w.back() == L'\r' || w.back() == L' ' ||
                        w.back() == L'.' || w.back() == L'\x3002')) {
    w.pop_back();
  }
  // w is not a file name; the path object only carries the wide text to utf8_path. A code without
  // a system text still shows its number.
  return w.empty() ? "Windows error " + std::to_string(err) : utf8_path(std::filesystem::path(w));
#else
  // Copied into the returned string at once, because a later strerror call may overwrite its
  // buffer.
  return std::strerror(err);
#endif
}

std::string resolve_error_text(int rc) {
#ifdef _WIN32
  return socket_error_text(rc);  // getaddrinfo's codes are socket errors there
#else
  // getaddrinfo has its own EAI_ codes here, which strerror would misread as errno values.
  return gai_strerror(rc);
#endif
}

}  // namespace ondrix
