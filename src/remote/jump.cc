#include "remote/jump.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstring>
#include <thread>

#include "core/clock.h"
#include "core/errors.h"
#include "core/log.h"
#include "core/output.h"
#include "core/regex.h"
#include "core/sockets.h"
#include "core/text.h"
#include "remote/remote.h"

namespace ondrix {

namespace {

// The hop's answer to the channel request, as libssh words it.
constexpr int kAdministrativelyProhibited = 1;
constexpr int kConnectFailed = 2;
// How long a hop may take to reach the next one.
constexpr double kForwardTimeout = 15;
constexpr double kKeepaliveEvery = 15;
// What the pump holds per direction before it stops reading that side:
// enough for the channel window's worth in flight, bounded memory.
constexpr size_t kBufferCap = 1 << 20;
constexpr size_t kChunk = 64 * 1024;

void set_timeout(ssh_session s, long seconds) {
  long usec = 0;
  set_option(s, SSH_OPTIONS_TIMEOUT, &seconds, "TIMEOUT");
  set_option(s, SSH_OPTIONS_TIMEOUT_USEC, &usec, "TIMEOUT_USEC");
}

// The direct-tcpip channel from `hop` to host:port, or the failure worded
// for the operator: the forwarding stage of the chain.
SshChannel open_forward(ssh_session s, const SshLogin& hop, const std::string& host, int port) {
  const std::string name = hop.name();
  const std::string hint =
      "检查服务器地址和端口是否写对（填的是跳板机能访问到的地址）、跳板机能否连到它（网段、"
      "防火墙）";
  SshChannel ch(ssh_channel_new(s));
  if (!ch)
    throw DeployError(strprintf("跳板机 %s 无法打开转发通道：%s", name.c_str(), ssh_get_error(s)));
  set_timeout(s, std::max(1L, std::lround(kForwardTimeout / time_scale())));
  int rc = ssh_channel_open_forward(ch.get(), host.c_str(), port, "127.0.0.1", 0);
  set_timeout(s, Remote::io_timeout);
  if (rc == SSH_OK) return ch;
  std::string lib = ssh_get_error(s);
  if (rc == SSH_AGAIN) {
    throw DeployError(strprintf("跳板机 %s 连接 %s:%d 超时", name.c_str(), host.c_str(), port),
                      hint);
  }
  if (!ssh_is_connected(s)) {
    throw DeployError(strprintf("和跳板机 %s 的连接断开了（%s）", name.c_str(), lib.c_str()),
                      std::string("检查跳板机是否在运行、网络是否稳定，稍后重试"));
  }
  // "Channel opening failure: channel 1 error (2) Connection refused"
  static const Regex reason_re("error \\((\\d+)\\)\\s*(.*)$");
  auto m = reason_re.search(lib);
  long long reason = m ? to_int(std::string_view(m->group(1))) : 0;
  std::string detail = m ? trim(std::string(m->group(2))) : lib;
  if (reason == kAdministrativelyProhibited) {
    throw DeployError(
        strprintf("跳板机 %s 不允许转发连接（AllowTcpForwarding）", name.c_str()),
        std::string("请跳板机的管理员在 /etc/ssh/sshd_config 里为这个账号打开 AllowTcpForwarding "
                    "（yes 或 local）并重新加载 sshd；或换一台允许转发的跳板机"));
  }
  if (reason == kConnectFailed) {
    throw DeployError(strprintf("跳板机 %s 连不上 %s:%d（%s）", name.c_str(), host.c_str(), port,
                                detail.empty() ? lib.c_str() : detail.c_str()),
                      hint);
  }
  throw DeployError(
      strprintf("跳板机 %s 转发到 %s:%d 失败（%s）", name.c_str(), host.c_str(), port, lib.c_str()),
      hint);
}

}  // namespace

// One hop of the chain once it is logged in: its session, the channel to
// the next hop, and the pump between that channel and `local`.
struct JumpChain::Link {
  SshSession session;
  SshChannel channel;        // released before the session
  sock_t local = kNoSocket;  // this end of the socket pair
  // A second pair that ends the pump's wait (a pipe, but one that the
  // socket poll of every system takes).
  sock_t wake[2] = {kNoSocket, kNoSocket};
  std::thread thread;
  std::atomic<bool> done{false};
  std::string name;

  Link(SshSession s, SshChannel c, std::string n)
      : session(std::move(s)), channel(std::move(c)), name(std::move(n)) {}
  ~Link() {
    if (thread.joinable()) {
      char x = 'x';
      (void)send_some(wake[1], &x, 1);
      // A pump stuck in a write to a hop that stopped answering would hold
      // the join for the connection's whole time limit: after a moment the
      // socket is shut, which ends any blocking call on it at once.
      for (int i = 0; i < 200 && !done; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      if (!done) shutdown_socket(ssh_get_fd(session.get()));
      thread.join();
    }
    for (sock_t fd : {local, wake[0], wake[1]})
      if (fd != kNoSocket) close_socket(fd);
    channel.reset();
    session.reset();
  }

  // Starts the pump; returns the far end of the socket pair.
  socket_t start() {
    sock_t sv[2];
    if (!socket_pair(sv)) {
      throw DeployError(
          strprintf("无法建立经跳板机的连接：%s", socket_error_text(last_socket_error()).c_str()));
    }
    if (!socket_pair(wake)) {
      const int err = last_socket_error();
      close_socket(sv[0]);
      close_socket(sv[1]);
      throw DeployError(strprintf("无法建立经跳板机的连接：%s", socket_error_text(err).c_str()));
    }
    set_blocking(wake[1], false);
    for (sock_t fd : {sv[0], sv[1]}) {
      set_int_option(fd, SOL_SOCKET, SO_SNDBUF, 1 << 20);
      set_int_option(fd, SOL_SOCKET, SO_RCVBUF, 1 << 20);
    }
    local = sv[0];
    set_blocking(local, false);
    thread = std::thread([this] { pump(); });
    return sv[1];
  }

  void pump() noexcept {
    try {
      run();
    } catch (...) {
    }
    // The next session sees its connection end.
    shutdown_socket(local);
    done = true;
  }

  void run() {
    ssh_session s = session.get();
    ssh_channel ch = channel.get();
    std::string up, down;  // local → channel, channel → local
    std::vector<char> buf(kChunk);
    double last_keepalive = mono_now();
    bool local_eof = false;
    while (true) {
      bool progress = false;
      // The hop's packets are read in every round, also while `down` is
      // full: window adjustments and keepalive requests must not wait.
      // Each side is read dry before the other is written: packets that
      // came together leave together, so that no hop holds a second small
      // segment back (Nagle) until the first is acknowledged.
      if (down.size() < kBufferCap) {
        while (down.size() < kBufferCap) {
          int n =
              ssh_channel_read_nonblocking(ch, buf.data(), static_cast<uint32_t>(buf.size()), 0);
          if (n == SSH_ERROR) return;
          if (n <= 0) break;
          down.append(buf.data(), n);
          progress = true;
        }
      } else if (ssh_channel_poll(ch, 0) == SSH_ERROR) {
        return;
      }
      bool remote_eof = ssh_channel_is_eof(ch) || ssh_channel_is_closed(ch);
      if (!down.empty()) {
        // `local` does not block.
        long long w = send_some(local, down.data(), down.size());
        if (w > 0) {
          down.erase(0, static_cast<size_t>(w));
          progress = true;
        } else if (w < 0 && !socket_would_block(last_socket_error())) {
          return;
        }
      }
      if (remote_eof && down.empty() && ssh_channel_poll(ch, 0) <= 0) return;
      while (!local_eof && up.size() < kBufferCap) {
        long long r = recv_some(local, buf.data(), buf.size());
        if (r > 0) {
          up.append(buf.data(), static_cast<size_t>(r));
          progress = true;
        } else if (r == 0) {
          local_eof = true;
        } else if (!socket_would_block(last_socket_error())) {
          return;
        } else {
          break;
        }
      }
      if (!up.empty()) {
        // Never more than the window: a blocking write would wait for the
        // window while nothing reads the other direction.
        uint32_t window = ssh_channel_window_size(ch);
        if (window > 0) {
          uint32_t n = static_cast<uint32_t>(std::min<size_t>({up.size(), window, kChunk}));
          int w = ssh_channel_write(ch, up.data(), n);
          if (w == SSH_ERROR) return;
          if (w > 0) {
            up.erase(0, w);
            progress = true;
          }
        }
      }
      if (local_eof && up.empty()) {
        // The session over the chain has closed its end.
        ssh_channel_send_eof(ch);
        return;
      }
      if (!ssh_is_connected(s)) return;
      double now = mono_now();
      if (now - last_keepalive >= kKeepaliveEvery) {
        last_keepalive = now;
        ssh_send_ignore(s, "");
        progress = true;
      }
      if (progress) continue;
        // The hop's sshd does not set TCP_NODELAY on a connection without a
        // terminal: a second small packet waits until the first is
        // acknowledged, and a delayed acknowledgement costs 40 ms. Asked
        // again before every wait (the kernel drops the setting by itself).
#ifdef TCP_QUICKACK
      set_int_option(ssh_get_fd(s), IPPROTO_TCP, TCP_QUICKACK, 1);
#endif
      pollfd p[3] = {{ssh_get_fd(s), POLLIN, 0}, {local, 0, 0}, {wake[0], POLLIN, 0}};
      if (!local_eof && up.size() < kBufferCap) p[1].events |= POLLIN;
      if (!down.empty()) p[1].events |= POLLOUT;
      int left = static_cast<int>((kKeepaliveEvery - (now - last_keepalive)) * 1000);
      // A short cap: data libssh has already taken off the socket shows on
      // no descriptor.
      if (poll_sockets(p, 3, std::clamp(left, 1, 200)) < 0) return;
      if (p[2].revents) return;
    }
  }
};

void JumpChainFree::operator()(JumpChain* c) const { delete c; }

JumpChain::JumpChain() = default;

JumpChain::~JumpChain() {
  while (!links_.empty()) links_.pop_back();
}

bool JumpChain::alive() const {
  for (const auto& l : links_)
    if (l->done) return false;
  return !links_.empty();
}

socket_t JumpChain::open(std::vector<SshLogin>& hops, const std::string& host, int port,
                         bool report) {
  socket_t fd = kNoSocket;
  for (size_t i = 0; i < hops.size(); ++i) {
    SshLogin& hop = hops[i];
    if (i == 0) fd = tcp_connect(hop);
    SshSession session = start_session(fd, hop);
    ssh_session s = session.get();
    check_host_key(s, hop);
    try {
      authenticate(s, hop);
    } catch (AuthRejected& e) {
      e.hop = static_cast<int>(i);
      throw;
    } catch (const ConnectionError& e) {
      throw DeployError(
          strprintf("和跳板机 %s 的连接在登录时断开了（%s）", hop.name().c_str(), e.what()),
          std::string("检查跳板机是否在运行、网络是否稳定，稍后重试"));
    }
    set_timeout(s, Remote::io_timeout);
    bool last = i + 1 == hops.size();
    const std::string& next_host = last ? host : hops[i + 1].host;
    int next_port = last ? port : hops[i + 1].port;
    SshChannel ch = open_forward(s, hop, next_host, next_port);
    LOG().write(strprintf("  [%s] 经跳板机 %s 转发到 %s:%d", host.c_str(), hop.name().c_str(),
                          next_host.c_str(), next_port));
    if (report) ok(strprintf("跳板机 %s 连接正常", hop.name().c_str()));
    links_.push_back(std::make_unique<Link>(std::move(session), std::move(ch), hop.name()));
    fd = links_.back()->start();
  }
  return fd;
}

}  // namespace ondrix
