// Service bench (not a test): start-up time to the first answered
// /api/ping and idle memory of the shipped program, and the latency of job
// events through a waiting long poll in the test build.
//
//   service_bench [runs]     (default 20 start-ups, 1000 events)
#include <httplib.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <thread>
#include <vector>

#include "core/json.h"
#include "service_process.h"

namespace fs = std::filesystem;
using namespace ondrix;
using namespace ondrix::testing;

namespace {

double now() {
  using namespace std::chrono;
  return duration<double>(steady_clock::now().time_since_epoch()).count();
}

double percentile(std::vector<double> v, double p) {
  std::sort(v.begin(), v.end());
  size_t i = static_cast<size_t>(p * static_cast<double>(v.size() - 1) + 0.5);
  return v[std::min(i, v.size() - 1)];
}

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
  double t0 = now();
  ServiceProcess p(home, {"--no-browser", "--port", std::to_string(port)}, {}, ONDRIX_DEPLOY_EXE);
  while (now() - t0 < 10) {
    std::string rec = read_file(home / "instance.json");
    Json j = Json::parse(rec, nullptr, false);
    if (j.is_object() && j.contains("token")) {
      httplib::Client cli("127.0.0.1", port);
      auto r = cli.Get("/api/ping", {{"X-Token", j["token"].get<std::string>()}});
      if (r && r->status == 200) {
        double t = now() - t0;
        if (hwm_kb) {
          std::this_thread::sleep_for(std::chrono::seconds(1));
          *hwm_kb = status_kb(p.pid(), "VmHWM:");
        }
        return t;
      }
    }
    std::this_thread::yield();
  }
  return -1;
}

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
    double t = now();
    Json snap = Json::parse(e->body);
    for (const auto& ev : snap["events"]) {
      if (ev["t"] == "info") lat.push_back((t - std::stod(ev["text"].get<std::string>())) * 1000);
    }
    since = snap["next"];
    if (snap["done"] == true) break;
  }
  std::printf("event latency over %zu events: p50 %.3f ms, p99 %.3f ms, max %.3f ms\n", lat.size(),
              percentile(lat, 0.5), percentile(lat, 0.99),
              *std::max_element(lat.begin(), lat.end()));
}

}  // namespace

int main(int argc, char** argv) {
  int runs = argc > 1 ? std::atoi(argv[1]) : 20;
  std::vector<double> times;
  long long hwm = 0;
  for (int i = 0; i < runs; ++i) {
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
