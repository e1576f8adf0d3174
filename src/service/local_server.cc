#include "service/local_server.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <thread>

#include "core/clock.h"
#include "core/log.h"
#include "core/sockets.h"
#include "core/text.h"

namespace ondrix {

// One connection being served. `fd` stays open until the serving thread has
// left the list, so another thread may shut it down while it is listed.
struct LocalServer::Connection {
  sock_t fd = kNoSocket;
  // Only the serving thread touches these.
  bool in_head = true;
  size_t head_bytes = 0;
  size_t head_lines = 0;
  bool too_large = false;
  // GUARDED_BY(LocalServer::mu_)
  bool idle = false;
  uint64_t idle_since = 0;
  bool closed_for_room = false;
};

namespace {

// The connection served on this thread and its server; null on every other
// thread.
thread_local LocalServer::Connection* t_connection = nullptr;
thread_local LocalServer* t_server = nullptr;
// Set on the accepting thread while it closes a connection it has no place for.
thread_local bool t_refusing = false;

constexpr int kBacklog = 1024;

bool wait_fd(sock_t fd, short events, int timeout_ms) {
  pollfd p{fd, events, 0};
  return poll_sockets(&p, 1, timeout_ms) > 0;
}

void address_of(sock_t fd, bool peer, std::string& ip, int& port) {
  sockaddr_storage addr{};
  socklen_t len = sizeof addr;
  auto* sa = reinterpret_cast<sockaddr*>(&addr);
  if ((peer ? ::getpeername(fd, sa, &len) : ::getsockname(fd, sa, &len)) != 0) return;
  char text[INET6_ADDRSTRLEN] = "";
  if (addr.ss_family == AF_INET) {
    const auto* in = reinterpret_cast<const sockaddr_in*>(&addr);
    ::inet_ntop(AF_INET, &in->sin_addr, text, sizeof text);
    port = ntohs(in->sin_port);
  } else if (addr.ss_family == AF_INET6) {
    const auto* in6 = reinterpret_cast<const sockaddr_in6*>(&addr);
    ::inet_ntop(AF_INET6, &in6->sin6_addr, text, sizeof text);
    port = ntohs(in6->sin6_port);
  }
  ip = text;
}

int millis(time_t sec, time_t usec) { return static_cast<int>(sec * 1000 + usec / 1000); }

// Refusals come in floods; one line every ten seconds tells enough.
void note_refusal(const char* why) {
  static std::atomic<double> last{-1e9};
  double now = mono_now();
  double seen = last.load();
  if (now - seen < 10 || !last.compare_exchange_strong(seen, now)) return;
  LOG().write(strprintf("  [http] %s，关闭了新连接", why));
}

// The socket as the HTTP library reads and writes it, with the limits on a
// request's head counted on what is handed to the library.
class ConnectionStream final : public httplib::Stream {
 public:
  ConnectionStream(LocalServer::Connection& c, int read_ms, int write_ms)
      : c_(c), read_ms_(read_ms), write_ms_(write_ms) {}

  bool is_readable() const override { return off_ < len_ || wait_fd(c_.fd, POLLIN, read_ms_); }
  // Only whether the socket takes bytes: a client that has shut down its
  // sending half (a cut-short upload) still gets its answer.
  bool is_writable() const override { return wait_fd(c_.fd, POLLOUT, write_ms_); }

  ssize_t read(char* ptr, size_t size) override {
    if (c_.in_head) {
      if (c_.head_bytes >= LocalServer::kMaxHeadBytes) {
        c_.too_large = true;
        return -1;
      }
      size = std::min(size, LocalServer::kMaxHeadBytes - c_.head_bytes);
    }
    ssize_t n = read_some(ptr, size);
    if (n > 0 && c_.in_head) {
      c_.head_bytes += static_cast<size_t>(n);
      c_.head_lines += static_cast<size_t>(std::count(ptr, ptr + n, '\n'));
      if (c_.head_lines > LocalServer::kMaxHeadLines) {
        c_.too_large = true;
        return -1;
      }
    }
    return n;
  }

  ssize_t write(const char* ptr, size_t size) override {
    if (!wait_fd(c_.fd, POLLOUT, write_ms_)) return -1;
    return static_cast<ssize_t>(send_some(c_.fd, ptr, size));
  }

  void get_remote_ip_and_port(std::string& ip, int& port) const override {
    address_of(c_.fd, true, ip, port);
  }
  void get_local_ip_and_port(std::string& ip, int& port) const override {
    address_of(c_.fd, false, ip, port);
  }
  socket_t socket() const override { return c_.fd; }

  // Waits up to `timeout_ms` for the first byte of the next request (or the
  // end of the connection).
  bool wait_request(int timeout_ms) const {
    return off_ < len_ || wait_fd(c_.fd, POLLIN, timeout_ms);
  }

 private:
  ssize_t receive(char* into, size_t size) {
    return static_cast<ssize_t>(recv_some(c_.fd, into, size));
  }

  // The library reads a head one byte at a time; a buffer keeps that cheap.
  ssize_t read_some(char* ptr, size_t size) {
    if (off_ < len_) {
      size_t n = std::min(size, len_ - off_);
      std::memcpy(ptr, buf_ + off_, n);
      off_ += n;
      return static_cast<ssize_t>(n);
    }
    if (!wait_fd(c_.fd, POLLIN, read_ms_)) return -1;
    if (size >= sizeof buf_) return receive(ptr, size);
    ssize_t got = receive(buf_, sizeof buf_);
    if (got <= 0) return got;
    len_ = static_cast<size_t>(got);
    size_t n = std::min(size, len_);
    std::memcpy(ptr, buf_, n);
    off_ = n;
    return static_cast<ssize_t>(n);
  }

  LocalServer::Connection& c_;
  const int read_ms_;
  const int write_ms_;
  char buf_[4096];
  size_t off_ = 0;
  size_t len_ = 0;
};

}  // namespace

// Gives each admitted connection a detached thread. A connection without a
// place or a thread is closed right here on the accepting thread, so the
// accepting loop never sees a failure.
class LocalServer::Queue final : public httplib::TaskQueue {
 public:
  explicit Queue(LocalServer& server) : server_(server) {}

  void enqueue(std::function<void()> fn) override {
    if (server_.admit()) {
      try {
        std::thread(fn).detach();  // a copy: `fn` still closes the socket if this fails
        return;
      } catch (...) {
        MutexLock lock(server_.mu_);
        --server_.admitted_;
      }
      note_refusal("没能为新连接开线程");
    } else {
      note_refusal(strprintf("同时连接数已达上限（%zu）", kMaxConnections).c_str());
    }
    t_refusing = true;
    try {
      fn();
    } catch (...) {
    }
    t_refusing = false;
  }
  void shutdown() override {}

 private:
  LocalServer& server_;
};

LocalServer::LocalServer() {
  new_task_queue = [this] { return new Queue(*this); };
  // SO_REUSEADDR lets a restart bind while the old instance's connections
  // linger in TIME_WAIT; SO_REUSEPORT (the library's default) would let a
  // second program bind the very port that is being served. On Windows it
  // is SO_REUSEADDR that would (a restart binds there anyway), and
  // SO_EXCLUSIVEADDRUSE keeps every other socket off the port.
  set_socket_options([](socket_t sock) {
#ifdef _WIN32
    set_int_option(sock, SOL_SOCKET, SO_EXCLUSIVEADDRUSE, 1);
#else
    set_int_option(sock, SOL_SOCKET, SO_REUSEADDR, 1);
#endif
  });
}

LocalServer::~LocalServer() = default;

int LocalServer::bind_local(int port) {
  int bound = -1;
  if (port == 0) {
    bound = bind_to_any_port("127.0.0.1");
  } else if (bind_to_port("127.0.0.1", port)) {
    bound = port;
  }
  if (bound <= 0) return -1;
  // A deeper queue than the library's own, so that a burst of connections
  // waits for the accepting loop instead of being dropped by the system.
  ::listen(svr_sock_, kBacklog);
  return bound;
}

void LocalServer::head_read() {
  LocalServer::Connection* c = t_connection;
  if (!c || !c->in_head) return;
  c->in_head = false;
  t_server->set_idle(*c, false);
}

bool LocalServer::head_too_large() { return t_connection && t_connection->too_large; }

bool LocalServer::admit() {
  MutexLock lock(mu_);
  if (admitted_ - closing_ < kMaxConnections) {
    ++admitted_;
    return true;
  }
  if (admitted_ >= 2 * kMaxConnections) return false;
  Connection* oldest = nullptr;
  for (Connection* c : serving_) {
    if (c->idle && !c->closed_for_room && (!oldest || c->idle_since < oldest->idle_since)) {
      oldest = c;
    }
  }
  if (!oldest) return false;
  // Its thread wakes up to the closed socket and ends; the socket itself is
  // closed by that thread once it has left the list.
  oldest->closed_for_room = true;
  ++closing_;
  shutdown_socket(oldest->fd);
  ++admitted_;
  return true;
}

void LocalServer::leave(Connection* c) {
  MutexLock lock(mu_);
  serving_.remove(c);
  if (c->closed_for_room) --closing_;
  --admitted_;
}

void LocalServer::set_idle(Connection& c, bool idle) {
  MutexLock lock(mu_);
  c.idle = idle;
  if (idle) c.idle_since = ++idle_clock_;
}

bool LocalServer::process_and_close_socket(socket_t sock) {
  if (t_refusing) {
    shutdown_socket(sock);
    close_socket(sock);
    return false;
  }
  Connection conn;
  conn.fd = sock;
  {
    MutexLock lock(mu_);
    serving_.push_back(&conn);
  }
  t_connection = &conn;
  t_server = this;
  bool ret = false;
  try {
    ConnectionStream stream(conn, millis(read_timeout_sec_, read_timeout_usec_),
                            millis(write_timeout_sec_, write_timeout_usec_));
    for (size_t left = keep_alive_max_count_; left > 0 && svr_sock_ != INVALID_SOCKET; --left) {
      set_idle(conn, true);
      if (!stream.wait_request(static_cast<int>(keep_alive_timeout_sec_ * 1000))) break;
      conn.in_head = true;
      conn.head_bytes = 0;
      conn.head_lines = 0;
      bool connection_closed = false;
      ret = process_request(stream, left == 1, connection_closed, nullptr);
      if (!ret || connection_closed || conn.too_large) break;
    }
  } catch (...) {
    // Out of memory or threads in the middle of a request: this connection
    // ends, the others and the accepting loop go on.
    ret = false;
  }
  t_connection = nullptr;
  t_server = nullptr;
  leave(&conn);
  shutdown_socket(sock);
  close_socket(sock);
  return ret;
}

}  // namespace ondrix
