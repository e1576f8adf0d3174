// The socket layer over real sockets: the pair the jump-host pump uses, and
// what a refused connection looks like to the code that reports it.
#include "core/sockets.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <string>

namespace ondrix {
namespace {

TEST(SocketPair, CarriesBothWaysIsNotInheritedAndCanStopBlocking) {
  sock_t sv[2];
  ASSERT_TRUE(socket_pair(sv));
  for (sock_t s : sv) EXPECT_TRUE(::fcntl(s, F_GETFD) & FD_CLOEXEC);
  ASSERT_EQ(send_some(sv[0], "up", 2), 2);
  ASSERT_EQ(send_some(sv[1], "down!", 5), 5);
  char buf[16];
  EXPECT_EQ(recv_some(sv[1], buf, sizeof buf), 2);
  EXPECT_EQ(std::string(buf, 2), "up");
  EXPECT_EQ(recv_some(sv[0], buf, sizeof buf), 5);
  EXPECT_EQ(std::string(buf, 5), "down!");

  // Nothing waiting: a socket that does not block says "not now".
  ASSERT_TRUE(set_blocking(sv[0], false));
  EXPECT_EQ(recv_some(sv[0], buf, sizeof buf), -1);
  EXPECT_TRUE(socket_would_block(last_socket_error()));
  pollfd p{sv[0], POLLIN, 0};
  EXPECT_EQ(poll_sockets(&p, 1, 0), 0);

  // The other end shut: the wait ends and the read sees the end.
  shutdown_socket(sv[1]);
  EXPECT_EQ(poll_sockets(&p, 1, 1000), 1);
  EXPECT_EQ(recv_some(sv[0], buf, sizeof buf), 0);
  close_socket(sv[0]);
  close_socket(sv[1]);
}

TEST(SocketConnect, ARefusedConnectionIsNamedAsRefused) {
  // A port that was just free and has no listener.
  sock_t probe = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  ASSERT_EQ(::bind(probe, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::getsockname(probe, reinterpret_cast<sockaddr*>(&addr), &len), 0);
  close_socket(probe);

  sock_t s = open_nonblocking_socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_NE(s, kNoSocket);
  EXPECT_TRUE(::fcntl(s, F_GETFL) & O_NONBLOCK);
  EXPECT_TRUE(::fcntl(s, F_GETFD) & FD_CLOEXEC);
  int err = 0;
  if (::connect(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    err = last_socket_error();
    if (connect_under_way(err)) {
      pollfd p{s, POLLOUT, 0};
      ASSERT_EQ(poll_sockets(&p, 1, 5000), 1);
      socklen_t elen = sizeof err;
      ASSERT_EQ(::getsockopt(s, SOL_SOCKET, SO_ERROR, &err, &elen), 0);
    }
  }
  close_socket(s);
  EXPECT_EQ(err, ECONNREFUSED);
  EXPECT_EQ(socket_fault(err), SocketFault::kRefused);
  EXPECT_EQ(socket_error_text(err), "Connection refused");
  EXPECT_EQ(socket_fault(ENETUNREACH), SocketFault::kUnreachable);
  EXPECT_EQ(socket_fault(ECONNRESET), SocketFault::kReset);
  EXPECT_EQ(socket_fault(ETIMEDOUT), SocketFault::kOther);
}

}  // namespace
}  // namespace ondrix
