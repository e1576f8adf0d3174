// What the benchmarks on bench hosts share: their "--name value" arguments,
// the root check, a host of their own, a host record in a store of their
// own, the median of interleaved runs and times taken by the server's own
// clock. Figures, not checks: a failure prints what the bench said and
// ends the benchmark.
#pragma once

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "core/clock.h"
#include "core/json.h"
#include "core/text.h"
#include "support/bench_host.h"

namespace ondrix::bench {

// The "--name value" pairs of a benchmark's command line.
class BenchArgs {
 public:
  BenchArgs(int argc, char** argv) : argv_(argv, argv + argc) {}
  std::string text(const std::string& name, const std::string& fallback = "") const {
    for (size_t i = 1; i + 1 < argv_.size(); i += 2) {
      if (argv_[i] == name) return argv_[i + 1];
    }
    return fallback;
  }
  int number(const std::string& name, int fallback) const {
    const std::string t = text(name);
    return t.empty() ? fallback : std::stoi(t);
  }

 private:
  std::vector<std::string> argv_;
};

// The bench makes network namespaces: false (with a line) when not root,
// for the benchmark to exit 77 (skipped).
inline bool bench_root() {
  if (geteuid() == 0) return true;
  std::fprintf(stderr, "the bench needs root\n");
  return false;
}

// Runs a bench command (`bench ARGS`); prints its output when it fails.
inline bool bench_run(const std::string& args) {
  int rc = 0;
  const std::string out = sh(command() + " " + args + " 2>&1", &rc);
  if (rc != 0) std::fprintf(stderr, "%s", out.c_str());
  return rc == 0;
}

// Brings up (or replaces) the benchmark's own host with these flags.
inline bool bench_host_up(const std::string& host, const std::string& flags) {
  return bench_run("host up " + host + " --replace" + (flags.empty() ? "" : " " + flags));
}
inline void bench_host_down(const std::string& host) {
  sh(command() + " host down " + host + " >/dev/null 2>&1");
}

// The benchmark's host: the running one `--host` names, left as it is, or
// else its own (`name`, brought up with `flags`, taken down at the end).
class BenchHost {
 public:
  BenchHost(const BenchArgs& args, const std::string& name, const std::string& flags)
      : name_(args.text("--host")), own_(name_.empty()) {
    if (own_) {
      name_ = name;
      up_ = bench_host_up(name_, flags);
    }
  }
  ~BenchHost() {
    if (own_ && up_) bench_host_down(name_);
  }
  BenchHost(const BenchHost&) = delete;
  BenchHost& operator=(const BenchHost&) = delete;
  // False when its own host did not come up (the bench said why).
  bool ok() const { return up_; }
  const std::string& name() const { return name_; }

 private:
  std::string name_;
  bool own_;
  bool up_ = true;
};

// OpenSSH's options for logging in to the host as its record has it, by
// its ed25519 key.
inline std::string ssh_opts(const Json& h) {
  return "-o BatchMode=yes -o UserKnownHostsFile=" + h["known_hosts"].get<std::string>() +
         " -o StrictHostKeyChecking=yes -i " + h["keys"]["ed25519"].get<std::string>();
}

inline double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// Seconds between the two stamps a host command prints (its own clock).
inline double host_seconds(const std::string& host, const std::string& cmd) {
  double s = 0, e = 0;
  std::sscanf(trim(on_host(host, cmd)).c_str(), "%lf %lf", &s, &e);
  return e - s;
}

// Seconds the server itself reports for a command (its own clock, so the
// round trips of the bench command are not counted).
inline double timed_on_host(const std::string& host, const std::string& cmd) {
  return host_seconds(
      host, "s=$(date +%s.%N); " + cmd + " >/dev/null 2>&1; e=$(date +%s.%N); echo \"$s $e\"");
}

// A shell loop that ends once the product answers healthy on `port` inside
// the host (30 s at the most).
inline std::string until_healthy(int port) {
  return "for i in $(seq 600); do curl -fs -m 1 http://127.0.0.1:" + std::to_string(port) +
         "/api/health >/dev/null && break; sleep 0.05; done";
}

// Seconds from stopping the product's unit to its first healthy answer.
inline double restart_to_healthy(const std::string& host, const std::string& product, int port) {
  return timed_on_host(host, "systemctl stop " + product + "; systemctl start " + product + "; " +
                                 until_healthy(port));
}

}  // namespace ondrix::bench
