// The few socket calls the assistant makes, one form for Winsock and for
// POSIX sockets: descriptors, polling, closing, sending without a signal,
// a non-blocking connect, options, a connected pair, and errors in words.
// What is the same on both (getaddrinfo, connect, bind, getsockname) is
// used as it is.
//
// Includes the system's socket headers (winsock2.h on Windows, which must
// come before windows.h): include it only where sockets are used.
#pragma once

#ifdef _WIN32
#ifndef _WIN32_WINNT
#define _WIN32_WINNT 0x0601
#endif
#include <winsock2.h>
#include <ws2tcpip.h>
// after winsock2.h, whose types it uses
#include <mstcpip.h>
#else
#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#endif

#include <cstddef>
#include <string>

namespace ondrix {

#ifdef _WIN32
using sock_t = SOCKET;
inline constexpr sock_t kNoSocket = INVALID_SOCKET;
#else
using sock_t = int;
inline constexpr sock_t kNoSocket = -1;
#endif

// poll(2) over sockets (WSAPoll on Windows), started again when a signal
// cuts it short.
int poll_sockets(pollfd* fds, size_t n, int timeout_ms);
void close_socket(sock_t s);
// Both directions shut: a thread blocked on the socket wakes up.
void shutdown_socket(sock_t s);
// send() that never raises SIGPIPE; -1 on an error, as send() gives.
long long send_some(sock_t s, const char* data, size_t n);
long long recv_some(sock_t s, char* into, size_t n);

// A stream socket for `family` that does not block and is not inherited by
// programs the assistant starts; kNoSocket when there is none.
sock_t open_nonblocking_socket(int family, int type, int protocol);
// After connect() on such a socket fails with `err` (last_socket_error()):
// whether it is only under way (EINPROGRESS; WSAEWOULDBLOCK on Windows).
bool connect_under_way(int err);
// setsockopt for an int option (Windows takes it as char bytes).
bool set_int_option(sock_t s, int level, int name, int value);
bool set_blocking(sock_t s, bool blocking);
// TCP keepalive: the first probe after `idle_s` seconds without traffic,
// then every `interval_s`, the connection given up after `count` unanswered
// (Windows fixes the count at 10).
void set_keepalive(sock_t s, int idle_s, int interval_s, int count);

// Two connected stream sockets, not inherited by programs the assistant
// starts. Windows has no socketpair: a loopback connection to a listener
// of our own, which takes only that one connection.
bool socket_pair(sock_t out[2]);

// The error of the last socket call on this thread: errno, or on Windows
// WSAGetLastError() (which errno does not carry).
int last_socket_error();
// Whether that error only means "not now" (try again, interrupted).
bool socket_would_block(int err);
// What an error means for a connection that was being made.
enum class SocketFault { kRefused, kUnreachable, kReset, kOther };
SocketFault socket_fault(int err);
// The system's text for the error, in UTF-8.
std::string socket_error_text(int err);
// The text for a getaddrinfo() failure, in UTF-8.
std::string resolve_error_text(int rc);

}  // namespace ondrix
