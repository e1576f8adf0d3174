// Figures of the two ways server lines reach the page (not a pass/fail
// check), on a bench host of its own, on the bench link and through a 20 ms
// round trip (vde_switch + wirefilter, `bench host link --delay 20`):
// - the latency from a line written on the server to its event reaching a
//   waiting long poll of the job (p50/p99 over 1000 lines at random gaps of
//   0 to 0.2 s), for a detached task and for the live log (follow_logs'
//   follower on a log file), each beside OpenSSH's `ssh host tail -F` of the
//   same file in the same run;
// - a burst of 50 000 lines into the live log, against ssh tail -F;
// - the server commands per look of a detached task, chatty and idle.
// Exits 77 when not root.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "core/clock.h"
#include "core/errors.h"
#include "core/log.h"
#include "core/output.h"
#include "core/text.h"
#include "deploy/follow.h"
#include "deploy/tasks.h"
#include "remote/remote.h"
#include "service/job.h"

namespace fs = std::filesystem;
using namespace ondrix;

namespace {
const std::string BENCH = std::string(ONDRIX_SOURCE_DIR) + "/tests/bench/bench";
const std::string kHost = "tbench";

int sh(const std::string& cmd) { return std::system(cmd.c_str()); }
int on_host(const std::string& cmd) {
  return sh(BENCH + " host exec " + kHost + " -- bash -c " + shell_quote(cmd) + " >/dev/null");
}

double pct(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  size_t i = std::min(v.size() - 1, static_cast<size_t>(p * static_cast<double>(v.size())));
  return v[i];
}

// The latency of a line "L <i> <written>" seen now; nullopt for another line.
std::optional<double> latency_of(const std::string& text) {
  if (!starts_with(text, "L ")) return std::nullopt;
  return wall_now() - std::stod(text.substr(text.rfind(' ') + 1));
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

// OpenSSH beside the assistant: `ssh root@host tail …` of the same file,
// its lines timed as they arrive.
class SshTail {
 public:
  SshTail(const Json& h, const std::string& tail_args) {
    int fds[2];
    if (pipe(fds) != 0) return;
    const std::string cmd =
        "exec ssh -F /dev/null -o BatchMode=yes -o IdentitiesOnly=yes -i " +
        shell_quote(h["keys"]["ed25519"].get<std::string>()) +
        " -o UserKnownHostsFile=" + shell_quote(h["known_hosts"].get<std::string>()) +
        " -o StrictHostKeyChecking=yes root@" + h["host"].get<std::string>() + " " +
        shell_quote("exec tail " + tail_args);
    pid_ = fork();
    if (pid_ == 0) {
      dup2(fds[1], 1);
      close(fds[0]);
      close(fds[1]);
      execl("/bin/sh", "sh", "-c", cmd.c_str(), static_cast<char*>(nullptr));
      _exit(127);
    }
    close(fds[1]);
    reader_ = std::thread([this, fd = fds[0]] {
      std::string partial;
      char buf[4096];
      for (ssize_t n; (n = read(fd, buf, sizeof buf)) > 0;) {
        const double now = wall_now();
        partial.append(buf, static_cast<size_t>(n));
        for (size_t nl; (nl = partial.find('\n')) != std::string::npos;) {
          std::string line = partial.substr(0, nl);
          partial.erase(0, nl + 1);
          if (!starts_with(line, "L ")) continue;
          std::lock_guard<std::mutex> lock(mu_);
          latency_.push_back(now - std::stod(line.substr(line.rfind(' ') + 1)));
        }
      }
      close(fd);
    });
  }
  ~SshTail() { stop(); }
  // Waits up to 10 s for `n` lines, then ends the ssh.
  std::vector<double> stop(size_t n = 0) {
    for (int i = 0; i < 1000 && count() < n; ++i) usleep(10000);
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      waitpid(pid_, nullptr, 0);
      pid_ = -1;
    }
    if (reader_.joinable()) reader_.join();
    std::lock_guard<std::mutex> lock(mu_);
    return latency_;
  }

 private:
  size_t count() {
    std::lock_guard<std::mutex> lock(mu_);
    return latency_.size();
  }
  pid_t pid_ = -1;
  std::thread reader_;
  std::mutex mu_;
  std::vector<double> latency_;
};

struct Outcome {
  std::string result;
  std::vector<double> latency;  // seconds, one per "L" line
  std::vector<double> ssh;      // the same lines through ssh tail
  size_t commands = 0, looks = 0;
};

// Follows a job with long polls (1 s each), as the page does, until it is
// done or `until` says so, noting when each "L" line arrives.
void follow_job(Job& job, std::vector<double>& latency, const std::function<bool()>& until) {
  long long next = 0;
  while (!until()) {
    Json snap = job.snapshot(next, 1.0);
    for (const Json& e : snap["events"]) {
      if (e.value("t", "") != "log") continue;
      if (auto l = latency_of(e.value("text", ""))) latency.push_back(*l);
    }
    next = snap["next"].get<long long>();
    if (snap["done"].get<bool>()) break;
  }
}

// Runs the task on a worker thread as a job does.
Outcome run_task(Remote& r, const Json& h, const std::string& staging, const std::string& body,
                 bool with_ssh) {
  Job job("b", "bench", Json::object());
  Outcome out;
  const std::string log = staging + "/bench.log";
  on_host("rm -f " + shell_quote(log));
  std::unique_ptr<SshTail> ssh;
  if (with_ssh) ssh = std::make_unique<SshTail>(h, "-n +1 -F " + shell_quote(log) + " 2>/dev/null");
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
  follow_job(job, out.latency, [] { return false; });
  worker.join();
  if (ssh) out.ssh = ssh->stop(out.latency.size());
  std::tie(out.commands, out.looks) = commands_since(from);
  return out;
}

// 1000 lines at random gaps of 0 to 0.2 s, each carrying the server's clock
// when it was written (the host shares this computer's clock).
std::string writer(const std::string& into) {
  return "for i in $(seq 1 1000); do\n"
         "  echo \"L $i $(date +%s.%N)\"" +
         into +
         "\n"
         "  sleep \"$(printf '0.%03d' $((RANDOM % 200)))\"\n"
         "done\n";
}
const std::string kFinish = "finish() { echo \"$1\" >\"$ST\"; }\n";
const std::string kIdle = kFinish + "sleep 60\nfinish OK\n";

// The live log of a file while the writer fills it.
Outcome run_follow(Remote& r, const Json& h) {
  const std::string file = "/srv/lat/logs/app.log";
  on_host("mkdir -p /srv/lat/logs && : > " + file);
  Job job("f", "follow_logs", Json::object());
  Outcome out;
  SshTail ssh(h, "-n 0 -F " + shell_quote(file));
  std::atomic<bool> ended{false};
  std::thread worker([&] {
    CurrentJobScope scope(&job);
    try {
      follow_log(r, {.shown = file, .unit = "", .file = file});
    } catch (const JobCancelled&) {
    } catch (const std::exception& e) {
      out.result = std::string("error: ") + e.what();
    }
    ended = true;
    job.finish(true, Json::object(), std::nullopt, std::nullopt);
  });
  usleep(1000000);  // both followers are in place
  on_host("setsid nohup bash -c " + shell_quote(writer(" >> " + file)) +
          " >/dev/null 2>&1 </dev/null &");
  follow_job(job, out.latency, [&] { return out.latency.size() >= 1000 || ended.load(); });
  job.cancel();
  worker.join();
  out.ssh = ssh.stop(1000);
  if (out.result.empty()) out.result = "stopped";
  return out;
}

// 50 000 lines appended at once to a followed file: how long until the
// last one reaches a page that polls without pause, against ssh tail -F of
// the same file; and whether every line came, in order, none skipped.
void run_burst(Remote& r, const Json& h) {
  const std::string file = "/srv/lat/logs/burst.log";
  on_host("mkdir -p /srv/lat/logs && : > " + file);
  Job job("f", "follow_logs", Json::object());
  SshTail ssh(h, "-n 0 -F " + shell_quote(file));
  std::thread worker([&] {
    CurrentJobScope scope(&job);
    try {
      follow_log(r, {.shown = file, .unit = "", .file = file});
    } catch (const JobCancelled&) {
    } catch (const std::exception&) {
    }
    job.finish(true, Json::object(), std::nullopt, std::nullopt);
  });
  usleep(1000000);
  constexpr int kLines = 50000;
  // Each line carries the time the burst began, so ssh's reader times it.
  const double t0 = wall_now();
  on_host("seq 1 " + std::to_string(kLines) + " | sed \"s/^/L /; s/$/ $(date +%s.%N)/\" >> " +
          file);
  long long next = 0, skipped = 0;
  int got = 0;
  bool in_order = true;
  double last = 0;
  while (got < kLines && wall_now() - t0 < 120) {
    Json snap = job.snapshot(next, 1.0);
    for (const Json& e : snap["events"]) {
      const std::string text = e.value("text", "");
      if (e.value("t", "") != "log" || !starts_with(text, "L ")) continue;
      ++got;
      in_order = in_order && text.substr(2, text.find(' ', 2) - 2) == std::to_string(got);
      last = *latency_of(text);
    }
    skipped += snap["skipped"].get<long long>();
    next = snap["next"].get<long long>();
  }
  job.cancel();
  worker.join();
  std::vector<double> s = ssh.stop(kLines);
  printf(
      "bench link, live log, burst of %d lines: all there after %.2f s (%d lines, %s, %lld "
      "skipped); ssh tail -F beside it: %zu lines, the last after %.2f s\n",
      kLines, last, got, in_order ? "in order" : "OUT OF ORDER", skipped, s.size(),
      s.empty() ? 0.0 : *std::max_element(s.begin(), s.end()));
  fflush(stdout);
}

void report(const char* what, const Outcome& o) {
  printf("%s: result %s, %zu lines, latency p50 %.0f ms, p99 %.0f ms, max %.0f ms", what,
         o.result.c_str(), o.latency.size(), pct(o.latency, 0.5) * 1000,
         pct(o.latency, 0.99) * 1000, pct(o.latency, 1.0) * 1000);
  if (!o.ssh.empty()) {
    printf("; ssh tail -F beside it: %zu lines, p50 %.0f ms, p99 %.0f ms", o.ssh.size(),
           pct(o.ssh, 0.5) * 1000, pct(o.ssh, 0.99) * 1000);
  }
  if (o.looks) {
    printf("; %zu commands while polling, %zu looks (%.2f commands per look)", o.commands, o.looks,
           static_cast<double>(o.commands) / static_cast<double>(o.looks));
  }
  printf("\n");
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
  sh(BENCH + " host down " + kHost + " >/dev/null 2>&1");
  if (sh(BENCH + " host up " + kHost + " --systemd --json " + json + " >/dev/null") != 0) return 1;
  Json h = Json::parse(std::ifstream(json));
  const std::string staging = "/opt/ondrix-report/.ondrix-staging";
  on_host("mkdir -p " + staging);

  for (const char* link : {"bench link", "20 ms round trip"}) {
    const bool delayed = std::string(link) != "bench link";
    if (delayed) sh(BENCH + " host link " + kHost + " --delay 20 >/dev/null");
    Remote r("",
             HostRecord{.host = h["host"],
                        .user = "root",
                        .auth = AuthMethod::key,
                        .key_file = h["keys"]["ed25519"]},
             HostSecrets{});
    r.connect(false);
    double t0 = mono_now();
    r.run("true");
    printf("%s: run(\"true\") %.1f ms\n", link, (mono_now() - t0) * 1000);
    report((std::string(link) + ", detached task, 1000 lines").c_str(),
           run_task(r, h, staging, kFinish + writer("") + "finish OK\n", true));
    report((std::string(link) + ", live log, 1000 lines").c_str(), run_follow(r, h));
    if (!delayed) {
      run_burst(r, h);
      report("bench link, idle task of 60 s", run_task(r, h, staging, kIdle, false));
    }
    r.close();
  }
  sh(BENCH + " host down " + kHost + " >/dev/null 2>&1");
  std::error_code ec;
  fs::remove_all(tmp, ec);
  return 0;
}
