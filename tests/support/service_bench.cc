// Service bench (not a test).
//
//   service_bench [runs]          start-up time to the first answered
//                                 /api/ping and idle memory of the shipped
//                                 program (default 20 start-ups), and the
//                                 latency of job events through a waiting
//                                 long poll in the test build
//   service_bench flood [exe]     /api/ping latency and peak memory while
//                                 1100 idle sockets are open and four
//                                 clients flood request heads, then one
//                                 head of a million headers
//   service_bench state [exe] [seconds]
//                                 /api/state latency while two clients save
//                                 settings (each a whole, flushed save of
//                                 a store of 200 servers) without pause
//
// `exe` defaults to the shipped program; the configuration folder lies under
// the current directory, so that saves reach a real disk.
#include <arpa/inet.h>
#include <httplib.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>
#include <vector>

#include "core/json.h"
#include "service_process.h"

namespace fs = std::filesystem;
using namespace ondrix;
using namespace ondrix::testing;

namespace {

// Seconds on the monotonic clock, whose zero is arbitrary, so only differences mean anything.
// event_latency() subtracts a time stamped by the child process, so both sides must read the same
// system-wide clock.
double now() {
  using namespace std::chrono;
  return duration<double>(steady_clock::now().time_since_epoch()).count();
}

// Nearest-rank percentile without interpolation: 200 values at p = 0.99 give 0.99 * 199 + 0.5 =
// 197.51, so index 197. `v` is a copy, which leaves the caller's order alone. It must hold at
// least one value, because size() - 1 is unsigned and would wrap.
double percentile(std::vector<double> v, double p) {
  std::sort(v.begin(), v.end());
  size_t i = static_cast<size_t>(p * static_cast<double>(v.size() - 1) + 0.5);
  return v[std::min(i, v.size() - 1)];
}

// `field` must include the colon; stoll then skips the blanks after it and stops before the unit,
// so "VmHWM:   5120 kB" gives 5120. A process that is gone reads as empty text and gives -1. The
// same parse serves "Threads:", which has no unit.
long long status_kb(pid_t pid, const char* field) {
  std::string s = read_file("/proc/" + std::to_string(pid) + "/status");
  auto pos = s.find(field);
  return pos == std::string::npos ? -1 : std::stoll(s.substr(pos + std::string(field).size()));
}

// Spawn → instance.json → an answered /api/ping, in seconds.
double one_startup(long long* hwm_kb) {
  TempDir dir;
  fs::path home = dir.path() / "home";
  fs::create_directories(home);
  int port = free_port();
  // Taken before the spawn, so that process creation counts as part of the start-up.
  double t0 = now();
  ServiceProcess p(home, {"--no-browser", "--port", std::to_string(port)}, {}, ONDRIX_DEPLOY_EXE);
  while (now() - t0 < 10) {
    std::string rec = read_file(home / "instance.json");
    // Parsed without exceptions: a record that is missing or only half written gives a discarded
    // value, fails is_object() and is simply read again in the next round.
    Json j = Json::parse(rec, nullptr, false);
    if (j.is_object() && j.contains("token")) {
      httplib::Client cli("127.0.0.1", port);
      auto r = cli.Get("/api/ping", {{"X-Token", j["token"].get<std::string>()}});
      if (r && r->status == 200) {
        // Fixed before the settling second below, so that the sleep enters the memory figure but
        // not the time.
        double t = now() - t0;
        if (hwm_kb) {
          std::this_thread::sleep_for(std::chrono::seconds(1));
          *hwm_kb = status_kb(p.pid(), "VmHWM:");
        }
        return t;
      }
    }
    // Yields instead of sleeping, since a sleep's length would be added to the start-up time being
    // measured.
    std::this_thread::yield();
  }
  return -1;
}

// Runs the test_timed_events job, whose info events carry their own emission time as text. The
// latency is the arrival of the poll's answer minus that stamp, in milliseconds; events that
// arrive in one answer share one arrival time.
void event_latency(int count) {
  TempDir dir;
  fs::path home = dir.path() / "home";
  fs::create_directories(home);
  ServiceProcess p(home, {"--no-browser", "--port", std::to_string(free_port())});
  if (!p.wait_started()) {
    std::fprintf(stderr, "test build did not start\n");
    return;
  }
  httplib::Client cli("127.0.0.1", p.port());
  cli.set_keep_alive(true);
  httplib::Headers h{{"X-Token", p.token()}};
  Json body = {{"kind", "test_timed_events"}, {"params", {{"count", count}, {"interval_ms", 2}}}};
  auto r = cli.Post("/api/jobs", h, body.dump(), "application/json");
  std::string id = Json::parse(r->body)["job_id"];
  std::vector<double> lat;
  long long since = 0;
  while (true) {
    auto e = cli.Get(("/api/jobs/" + id + "/events?since=" + std::to_string(since)).c_str(), h);
    // Read before the body is parsed, so the bench's own JSON work is not counted.
    double t = now();
    Json snap = Json::parse(e->body);
    for (const auto& ev : snap["events"]) {
      if (ev["t"] == "info") lat.push_back((t - std::stod(ev["text"].get<std::string>())) * 1000);
    }
    // The next poll asks from where this answer ended, so no event is counted twice.
    since = snap["next"];
    if (snap["done"] == true) break;
  }
  std::printf("event latency over %zu events: p50 %.3f ms, p99 %.3f ms, max %.3f ms\n", lat.size(),
              percentile(lat, 0.5), percentile(lat, 0.99),
              *std::max_element(lat.begin(), lat.end()));
}

// A configuration folder under the current directory (a real disk, where
// /tmp may live in memory), removed at the end.
struct DiskHome {
  fs::path root;
  DiskHome() {
    std::string tmpl = (fs::current_path() / "service-bench-XXXXXX").string();
    if (!mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
    root = tmpl;
  }
  ~DiskHome() {
    std::error_code ec;
    fs::remove_all(root, ec);
  }
};

// Returns null after printing the child's console, which would otherwise vanish with the DiskHome.
// Callers keep the DiskHome declared before the process, so the child is killed before its folder
// is removed.
std::unique_ptr<ServiceProcess> start(const fs::path& home, const std::string& exe) {
  auto p = std::make_unique<ServiceProcess>(
      home, std::vector<std::string>{"--no-browser", "--port", std::to_string(free_port())},
      std::map<std::string, std::string>{}, exe);
  if (!p->wait_started()) {
    std::fprintf(stderr, "%s did not start:\n%s\n", exe.c_str(), p->console().c_str());
    return nullptr;
  }
  return p;
}

// Sends one request head of `headers` lines and closes without the blank line that would end it,
// so the server never gets a complete request. Lines of 12 bytes are batched into chunks of about
// 64 KiB: 200000 of them make roughly 2.4 MB.
void flood_headers(int port, long headers) {
  int fd = connect_loopback(port);
  if (fd < 0) return;
  std::string chunk = "GET /api/state HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Token: wrong\r\n";
  for (long sent = 0; sent < headers;) {
    while (chunk.size() < 65536 && sent < headers) {
      chunk += "X-Flood: y\r\n";
      ++sent;
    }
    // A server that refuses the head closes the connection. MSG_NOSIGNAL turns that into an error
    // that ends the loop, where SIGPIPE would kill the whole bench.
    if (send(fd, chunk.data(), chunk.size(), MSG_NOSIGNAL) < 0) break;
    chunk.clear();
  }
  close(fd);
}

// Milliseconds of one GET on a fresh connection; -1 without an answer 200.
double get_ms(int port, const std::string& token, const char* path) {
  httplib::Client cli("127.0.0.1", port);
  cli.set_read_timeout(30, 0);
  double t0 = now();
  auto r = cli.Get(path, {{"X-Token", token}});
  double ms = (now() - t0) * 1000;
  return r && r->status == 200 ? ms : -1;
}

// Failed requests arrive as -1 and are counted apart, since as numbers they would pull the
// percentiles down. The request total still includes them.
void print_latency(const char* what, std::vector<double> ms) {
  size_t failed = 0;
  std::vector<double> ok;
  for (double v : ms) {
    if (v < 0) {
      ++failed;
    } else {
      ok.push_back(v);
    }
  }
  if (ok.empty()) {
    std::printf("%s: no answer at all (%zu tries)\n", what, failed);
    return;
  }
  std::printf("%s over %zu requests: p50 %.1f ms, p99 %.1f ms, max %.1f ms, %zu without answer\n",
              what, ms.size(), percentile(ok, 0.5), percentile(ok, 0.99),
              *std::max_element(ok.begin(), ok.end()), failed);
}

int flood_bench(const std::string& exe) {
  constexpr int kIdle = 1100;
  // Raises the soft limit on open files to the hard one, because 1100 sockets exceed the common
  // soft limit of 1024. It must come before start(): the child inherits the limit and needs a
  // descriptor for each connection too.
  rlimit lim{};
  getrlimit(RLIMIT_NOFILE, &lim);
  lim.rlim_cur = lim.rlim_max;
  setrlimit(RLIMIT_NOFILE, &lim);
  DiskHome home;
  auto p = start(home.root / "home", exe);
  if (!p) return 1;
  const int port = p->port();
  std::vector<int> idle;
  for (int i = 0; i < kIdle; ++i) {
    int fd = connect_loopback(port);
    if (fd >= 0) idle.push_back(fd);
  }
  std::atomic<bool> stop{false};
  std::vector<std::thread> flooders;
  for (int t = 0; t < 4; ++t) {
    // Each thread opens its next flood as soon as the last one ends, and looks at `stop` only
    // between two heads.
    flooders.emplace_back([&] {
      while (!stop.load()) flood_headers(port, 200000);
    });
  }
  std::vector<double> during;
  for (int i = 0; i < 200; ++i) during.push_back(get_ms(port, p->token(), "/api/ping"));
  stop = true;
  // The flooders are joined first, so that the single head of a million headers is timed without
  // them.
  for (auto& t : flooders) t.join();
  double t0 = now();
  flood_headers(port, 1000000);
  double million_s = now() - t0;
  std::vector<double> after;
  for (int i = 0; i < 20; ++i) after.push_back(get_ms(port, p->token(), "/api/ping"));
  std::printf("%zu idle sockets open, 4 clients flooding heads of 200000 headers:\n", idle.size());
  print_latency("  /api/ping", during);
  std::printf("one head of 1000000 headers: sent or refused in %.2f s; then\n", million_s);
  print_latency("  /api/ping", after);
  // VmHWM is the highest value since the process began, so one reading here covers both the flood
  // and the million-header head.
  std::printf("peak RSS %.1f MiB, threads now %lld, %s\n",
              static_cast<double>(status_kb(p->pid(), "VmHWM:")) / 1024,
              status_kb(p->pid(), "Threads:"), p->running() ? "still serving" : "EXITED");
  // Closed only now, so that the idle connections stay open through all the measurements above.
  for (int fd : idle) close(fd);
  return 0;
}

// Measures /api/state twice on the same process, first undisturbed and then while two threads
// save, so that the two printed lines can be compared directly.
int state_bench(const std::string& exe, double seconds) {
  DiskHome home;
  fs::path conf = home.root / "home";
  fs::create_directories(conf);
  {
    Json doc = {{"version", 1}, {"hosts", Json::object()}};
    for (int i = 0; i < 200; ++i) {
      doc["hosts"]["server-" + std::to_string(i)] = {
          {"host", "10.0." + std::to_string(i / 250) + "." + std::to_string(i % 250)},
          {"port", 22},
          {"user", "root"},
          {"auth", "password"},
          {"host_key", "ssh-ed25519 " + std::string(68, 'A')},
          {"last_used", "2026-12-01 10:00"},
          {"products", {{"ondrix-report", {{"install_dir", "/opt/ondrix-report"}}}}}};
    }
    // The temporary stream is flushed and closed at the end of this statement, so the store is
    // complete on disk before the process starts.
    std::ofstream(conf / "hosts.json") << doc.dump(2);
  }
  auto p = start(conf, exe);
  if (!p) return 1;
  const int port = p->port();
  const std::string token = p->token();
  std::vector<double> idle;
  for (int i = 0; i < 200; ++i) idle.push_back(get_ms(port, token, "/api/state"));
  std::atomic<bool> stop{false};
  std::atomic<long> saves{0};
  std::vector<std::thread> savers;
  for (int t = 0; t < 2; ++t) {
    // `t` is captured by value because the loop changes it while the thread runs; the rest is
    // captured by reference and outlives the join below.
    savers.emplace_back([&, t] {
      httplib::Client cli("127.0.0.1", port);
      cli.set_keep_alive(true);
      cli.set_tcp_nodelay(true);
      for (int i = 0; !stop.load(); ++i) {
        // Stays within 1 to 50 and differs from the thread's previous save: thread 0 sends 1, 2,
        // up to 50, then 1 again, while thread 1 starts at 2.
        Json body = {{"keep_backups", 1 + (i + t) % 50}, {"health_timeout", 300}};
        auto r = cli.Post("/api/settings", {{"X-Token", token}}, body.dump(), "application/json");
        if (r && r->status == 200) ++saves;
      }
    });
  }
  std::vector<double> busy;
  double end = now() + seconds;
  while (now() < end) busy.push_back(get_ms(port, token, "/api/state"));
  stop = true;
  for (auto& t : savers) t.join();
  print_latency("/api/state, no saves", idle);
  print_latency("/api/state while saving", busy);
  std::printf("saves done meanwhile: %ld (%.0f per second)\n", saves.load(),
              static_cast<double>(saves.load()) / seconds);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "flood") return flood_bench(argc > 2 ? argv[2] : ONDRIX_DEPLOY_EXE);
  if (mode == "state") {
    return state_bench(argc > 2 ? argv[2] : ONDRIX_DEPLOY_EXE, argc > 3 ? std::atof(argv[3]) : 10);
  }
  int runs = argc > 1 ? std::atoi(argv[1]) : 20;
  std::vector<double> times;
  long long hwm = 0;
  for (int i = 0; i < runs; ++i) {
    // Only the first run asks for the memory figure, so the settling second is spent once and not
    // on each start-up.
    double t = one_startup(i == 0 ? &hwm : nullptr);
    if (t < 0) {
      std::fprintf(stderr, "start-up %d failed\n", i);
      return 1;
    }
    times.push_back(t * 1000);
  }
  std::printf(
      "start-up to first /api/ping over %d runs: median %.1f ms, min %.1f ms, max %.1f ms\n", runs,
      percentile(times, 0.5), *std::min_element(times.begin(), times.end()),
      *std::max_element(times.begin(), times.end()));
  std::printf("peak RSS idle after start: %.1f MiB\n", static_cast<double>(hwm) / 1024);
  event_latency(1000);
  return 0;
}
