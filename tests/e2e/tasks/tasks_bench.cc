// Figures of the detached-task poller on a bench host (not a pass/fail
// check): the latency from a line written by the task on the server to its
// event reaching a waiting long poll of the job (p50/p99 over 1000 lines),
// on the bench link and through a forwarder that adds a 20 ms round trip;
// and the server commands per look, for a chatty and for an idle task.
// Exits 77 when not root.
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "core/clock.h"
#include "core/errors.h"
#include "core/log.h"
#include "core/output.h"
#include "core/text.h"
#include "deploy/tasks.h"
#include "remote/remote.h"
#include "service/job.h"

namespace fs = std::filesystem;
using namespace ondrix;

namespace {
const std::string BENCH = std::string(ONDRIX_SOURCE_DIR) + "/tests/bench/bench";

int sh(const std::string& cmd) { return std::system(cmd.c_str()); }

double pct(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  size_t i = std::min(v.size() - 1, static_cast<size_t>(p * static_cast<double>(v.size())));
  return v[i];
}

size_t log_size() { return fs::file_size(*LOG().path()); }

// Server commands in the session log since byte `from` once the polling
// has begun (the busy test, the clean-up and the launch come before): all
// of them, and the looks among them.
std::pair<size_t, size_t> commands_since(size_t from) {
  std::ifstream in(*LOG().path());
  in.seekg(static_cast<std::streamoff>(from));
  std::stringstream ss;
  ss << in.rdbuf();
  const std::string text = ss.str();
  auto count = [&](const std::string& what, size_t pos) {
    size_t n = 0;
    for (pos = text.find(what, pos); pos != std::string::npos; pos = text.find(what, pos + 1)) ++n;
    return n;
  };
  const std::string marker = "One look at a detached task";
  size_t first = text.find(marker);
  if (first == std::string::npos) return {0, 0};
  size_t cmd = text.rfind("] $ ", first);  // the first look's own command line
  return {count("] $ ", cmd), count(marker, first)};
}

struct Outcome {
  std::string result;
  std::vector<double> latency;  // seconds, one per "L" line
  size_t lines = 0;
  size_t commands = 0, looks = 0;
};

// Runs the task on a worker thread as a job does and follows the job with
// long polls (1 s each), as the page does, noting when each line arrives.
Outcome run_task(Remote& r, const std::string& staging, const std::string& body) {
  Job job("b", "bench", Json::object());
  Outcome out;
  size_t from = log_size();
  std::thread worker([&] {
    CurrentJobScope scope(&job);
    try {
      out.result = run_detached(r, staging, "bench", body);
    } catch (const DeployError& e) {
      out.result = std::string("error: ") + e.what();
    }
    job.finish(true, Json::object(), std::nullopt, std::nullopt);
  });
  long long next = 0;
  while (true) {
    Json snap = job.snapshot(next, 1.0);
    double now = wall_now();
    for (const Json& e : snap["events"]) {
      std::string text = e.value("text", "");
      if (e.value("t", "") != "log" || !starts_with(text, "L ")) continue;
      ++out.lines;
      double written = std::stod(text.substr(text.rfind(' ') + 1));
      out.latency.push_back(now - written);
    }
    next = snap["next"].get<long long>();
    if (snap["done"].get<bool>()) break;
  }
  worker.join();
  std::tie(out.commands, out.looks) = commands_since(from);
  return out;
}

// 1000 lines at random gaps of 0 to 0.2 s, each carrying the server's clock
// when it was written (the host shares this computer's clock).
const std::string kChatty =
    "finish() { echo \"$1\" >\"$ST\"; }\n"
    "for i in $(seq 1 1000); do\n"
    "  echo \"L $i $(date +%s.%N)\"\n"
    "  sleep \"$(printf '0.%03d' $((RANDOM % 200)))\"\n"
    "done\n"
    "finish OK\n";
const std::string kIdle = "finish() { echo \"$1\" >\"$ST\"; }\nsleep 60\nfinish OK\n";

void report(const char* what, const Outcome& o) {
  printf(
      "%s: result %s, %zu lines, latency p50 %.0f ms, p99 %.0f ms, max %.0f ms; %zu commands "
      "while polling, %zu looks (%.2f commands per look)\n",
      what, o.result.c_str(), o.lines, pct(o.latency, 0.5) * 1000, pct(o.latency, 0.99) * 1000,
      pct(o.latency, 1.0) * 1000, o.commands, o.looks,
      o.looks ? static_cast<double>(o.commands) / static_cast<double>(o.looks) : 0.0);
  fflush(stdout);
}

}  // namespace

int main() {
  if (geteuid() != 0) {
    fprintf(stderr, "tasks_bench needs root (bench hosts)\n");
    return 77;
  }
  fs::path tmp = fs::temp_directory_path() / ("ondrix-tasks-bench-" + std::to_string(getpid()));
  fs::create_directories(tmp / "conf");
  LOG().open_in(tmp / "conf");
  std::string json = (tmp / "h.json").string();
  sh(BENCH + " host down tbench >/dev/null 2>&1");
  if (sh(BENCH + " host up tbench --systemd --json " + json + " >/dev/null") != 0) return 1;
  Json h = Json::parse(std::ifstream(json));
  std::string host = h["host"], key = h["keys"]["ed25519"];
  const std::string staging = "/opt/ondrix-report/.ondrix-staging";
  sh(BENCH + " host exec tbench -- mkdir -p " + staging);

  {
    Remote r("", HostRecord{.host = host, .user = "root", .auth = AuthMethod::key, .key_file = key},
             HostSecrets{});
    r.connect(false);
    report("bench link, 1000 lines", run_task(r, staging, kChatty));
    Outcome idle = run_task(r, staging, kIdle);
    report("bench link, idle task of 60 s", idle);
    r.close();
  }

  // Through a forwarder that holds every chunk 10 ms each way.
  std::string proxy = std::string(ONDRIX_SOURCE_DIR) + "/tests/e2e/remote/delay_proxy.py";
  std::string pidf = (tmp / "proxy.pid").string();
  sh("python3 " + proxy + " 24122 " + host + " 22 10 >/dev/null 2>&1 & echo $! > " + pidf);
  usleep(500000);
  {
    Remote far("",
               HostRecord{.host = "127.0.0.1",
                          .port = 24122,
                          .user = "root",
                          .auth = AuthMethod::key,
                          .key_file = key},
               HostSecrets{});
    far.connect(false);
    double t0 = mono_now();
    far.run("true");
    printf("20 ms link: run(\"true\") %.0f ms\n", (mono_now() - t0) * 1000);
    report("20 ms round trip, 1000 lines", run_task(far, staging, kChatty));
    far.close();
  }
  sh("kill $(cat " + pidf + ")");
  sh(BENCH + " host down tbench >/dev/null 2>&1");
  std::error_code ec;
  fs::remove_all(tmp, ec);
  return 0;
}
