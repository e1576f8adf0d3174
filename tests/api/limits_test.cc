// Any program on this computer can connect to the assistant's port: a flood
// of connections or headers, or a shortage of threads, must leave it serving
// the page with its memory bounded.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "api_fixture.h"
#include "core/text.h"

namespace ondrix::testing {
namespace {

using namespace std::chrono_literals;

long long status_kb(pid_t pid, const std::string& field) {
  std::string s = read_file("/proc/" + std::to_string(pid) + "/status");
  auto pos = s.find(field + ":");
  return pos == std::string::npos ? -1 : std::stoll(s.substr(pos + field.size() + 1));
}

// The seconds one fresh client needs for /api/ping; -1 without an answer 200.
double ping_seconds(const Api& api) {
  auto t0 = std::chrono::steady_clock::now();
  Reply r = api.get("/api/ping");
  double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  return r.status == 200 ? secs : -1;
}

// Sends a request head of `headers` header lines (a wrong token) until the
// server hangs up or all is sent.
void flood_headers(int port, long headers) {
  int fd = connect_loopback(port);
  if (fd < 0) return;
  std::string chunk = "GET /api/state HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Token: wrong\r\n";
  const std::string line = "X-Flood: y\r\n";
  for (long sent = 0; sent < headers;) {
    while (chunk.size() < 65536 && sent < headers) {
      chunk += line;
      ++sent;
    }
    if (send(fd, chunk.data(), chunk.size(), MSG_NOSIGNAL) < 0) break;
    chunk.clear();
  }
  close(fd);
}

bool raise_fd_limit(rlim_t want) {
  rlimit lim{};
  if (getrlimit(RLIMIT_NOFILE, &lim) != 0 || lim.rlim_max < want) return false;
  lim.rlim_cur = std::max(lim.rlim_cur, want);
  return setrlimit(RLIMIT_NOFILE, &lim) == 0;
}

TEST(Limits, FloodOfHeadersAndIdleSocketsLeavePingAnswering) {
  constexpr int kIdle = 1100;
  if (!raise_fd_limit(kIdle + 200)) GTEST_SKIP() << "cannot open " << kIdle << " sockets here";
  Running svc;
  ASSERT_TRUE(svc.start()) << svc.proc->console();
  const int port = svc.proc->port();

  // Connections that never send a byte: before, each held a thread, and
  // those past the 1024th file descriptor got 500 for every request.
  std::vector<int> idle;
  for (int i = 0; i < kIdle; ++i) {
    int fd = connect_loopback(port);
    ASSERT_GE(fd, 0) << "connection " << i;
    idle.push_back(fd);
  }
  std::atomic<bool> stop{false};
  std::vector<std::thread> flooders;
  for (int t = 0; t < 4; ++t) {
    flooders.emplace_back([&] {
      while (!stop.load()) flood_headers(port, 200000);
    });
  }
  double worst = 0;
  for (int i = 0; i < 20; ++i) {
    double secs = ping_seconds(*svc.api);
    EXPECT_GT(secs, 0) << "ping " << i << " got no answer";
    worst = std::max(worst, secs);
  }
  stop = true;
  for (auto& t : flooders) t.join();
  EXPECT_LT(worst, 1.5);
  // One million headers on one connection, as the fault was found.
  flood_headers(port, 1000000);
  EXPECT_GT(ping_seconds(*svc.api), 0);

  long long hwm_kb = status_kb(svc.proc->pid(), "VmHWM");
  long long threads = status_kb(svc.proc->pid(), "Threads");
  for (int fd : idle) close(fd);
#if defined(__SANITIZE_ADDRESS__)
  const long long limit_kb = 400 * 1024;  // the sanitizer's own overhead
#else
  const long long limit_kb = 64 * 1024;
#endif
  EXPECT_LT(hwm_kb, limit_kb) << "peak RSS " << hwm_kb << " kB";
  EXPECT_LT(threads, 2 * 128 + 16);
  std::printf("flood: worst ping %.3f s, peak RSS %lld kB, %lld threads\n", worst, hwm_kb, threads);
}

// With no room for another thread's stack the connection that needs one is
// closed; the process goes on serving. Before, the failure left the accepting
// loop and ended the program.
TEST(Limits, NoThreadForAConnectionClosesOnlyThatConnection) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "the sanitizer reserves address space of its own";
#endif
  Running svc;
  ASSERT_TRUE(svc.start()) << svc.proc->console();
  const pid_t pid = svc.proc->pid();
  rlimit before{};
  ASSERT_EQ(prlimit(pid, RLIMIT_AS, nullptr, &before), 0);
  // Room for a thread stack or two (8 MiB each) above what is mapped now.
  rlimit tight = before;
  tight.rlim_cur = static_cast<rlim_t>(status_kb(pid, "VmSize") + 12 * 1024) * 1024;
  ASSERT_EQ(prlimit(pid, RLIMIT_AS, &tight, nullptr), 0);

  std::vector<int> held;
  for (int i = 0; i < 40; ++i) held.push_back(connect_loopback(svc.proc->port()));
  for (int fd : held) ASSERT_GE(fd, 0) << "the program stopped serving: " << svc.proc->console();
  const std::string refused = "  [http] 没能为新连接开线程，关闭了新连接";
  for (int i = 0; i < 1000 && svc.proc->running() && svc.log().find(refused) == std::string::npos;
       ++i) {
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_NE(svc.log().find(refused), std::string::npos) << svc.log();
  EXPECT_TRUE(svc.proc->running()) << svc.proc->console();

  ASSERT_EQ(prlimit(pid, RLIMIT_AS, &before, nullptr), 0);
  for (int fd : held) close(fd);
  EXPECT_GT(ping_seconds(*svc.api), 0);
  EXPECT_TRUE(svc.proc->running());
}

}  // namespace
}  // namespace ondrix::testing
