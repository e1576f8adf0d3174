// What the installation tests do to and with bench hosts from outside the
// assistant: run a command as root inside a host, read its record, log in
// through the assistant's Remote. Root only; the hosts come from CTest
// fixtures (tests/bench/bench.cmake).
#pragma once

#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/json.h"
#include "core/log.h"
#include "core/text.h"
#include "hosts/store.h"
#include "remote/host_record.h"
#include "remote/remote.h"

namespace ondrix::bench {

inline std::string command() {
  const char* b = std::getenv("ONDRIX_BENCH");
  return b && *b ? b : std::string(ONDRIX_SOURCE_DIR) + "/tests/bench/bench";
}

inline std::string sh(const std::string& cmd, int* rc = nullptr) {
  std::string out;
  FILE* p = popen(cmd.c_str(), "r");
  if (!p) return out;
  char buf[4096];
  for (size_t n; (n = fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
  int st = pclose(p);
  if (rc) *rc = WEXITSTATUS(st);
  return out;
}

// Runs a command as root inside the host (not through the assistant);
// standard output and error together.
inline std::string on_host(const std::string& host, const std::string& cmd, int* rc = nullptr) {
  return sh(command() + " host exec " + host + " -- bash -c " + shell_quote(cmd) + " 2>&1", rc);
}

inline Json host_json(const std::string& name) {
  const char* dir = std::getenv("ONDRIX_BENCH_DIR");
  std::ifstream in(std::filesystem::path(dir ? dir : "/tmp/ondrix-bench") / "hosts" / name /
                   "host.json");
  return in ? Json::parse(in, nullptr, false) : Json();
}

// Puts the host in the store as `name`, logging in as `account` by
// password (also given for sudo when `sudo_password`), as an operator
// would add it; false when the host is not up.
inline bool store_login(Store& store, const std::string& name, const std::string& host,
                        const std::string& account = "root", bool sudo_password = false) {
  const Json h = host_json(host);
  if (!h.is_object()) return false;
  const Json& pw = h["accounts"][account]["password"];
  Json secrets{{"password", pw}};
  if (sudo_password) secrets["sudo_password"] = pw;
  store.put(name,
            Json{{"host", h["host"]}, {"port", h["port"]}, {"user", account}, {"auth", "password"}},
            secrets);
  return true;
}

// A scratch folder for one run of a test suite or benchmark (`name` and
// this process), its "conf" folder made.
inline std::filesystem::path scratch_dir(const std::string& name) {
  const std::filesystem::path tmp =
      std::filesystem::temp_directory_path() / ("ondrix-" + name + "-" + std::to_string(getpid()));
  std::filesystem::create_directories(tmp / "conf");
  return tmp;
}
// A suite's session log, in its own scratch folder's "conf"; the folder
// is removed again by close_suite_log.
inline std::filesystem::path open_suite_log(const std::string& name) {
  const std::filesystem::path tmp = scratch_dir(name);
  LOG().open_in(tmp / "conf");
  return tmp;
}
inline void close_suite_log(const std::filesystem::path& tmp) {
  LOG().close();
  std::error_code ec;
  if (!tmp.empty()) std::filesystem::remove_all(tmp, ec);
}

// A local file of `size` bytes that gzip cannot shrink, the same for the
// same size (its seed), to send to a host; returns its path.
inline std::string random_file(const std::filesystem::path& path, size_t size) {
  std::ofstream o(path, std::ios::binary);
  std::mt19937_64 rng(size);
  std::vector<uint64_t> buf(8192);
  size_t left = size;
  while (left) {
    for (auto& x : buf) x = rng();
    size_t n = std::min(left, buf.size() * 8);
    o.write(reinterpret_cast<const char*>(buf.data()), static_cast<std::streamsize>(n));
    left -= n;
  }
  return path.string();
}

// The host record as the store keeps it, for `account`, by password.
inline HostRecord host_cfg(const std::string& host, const std::string& account = "root") {
  Json h = host_json(host);
  return HostRecord{.host = h["host"].get<std::string>(),
                    .port = h["port"].get<int>(),
                    .user = account,
                    .auth = AuthMethod::password};
}
inline HostSecrets host_secrets(const std::string& host, const std::string& account = "root") {
  return HostSecrets{.password =
                         host_json(host)["accounts"][account]["password"].get<std::string>()};
}

inline std::unique_ptr<Remote> login(const std::string& host, const std::string& account = "root",
                                     const std::string& alias = "") {
  auto r = std::make_unique<Remote>(alias, host_cfg(host, account), host_secrets(host, account));
  r->connect(false);
  return r;
}

// Puts fake products on the host (bench products place HOST ARGS), with
// `env` ("NAME=value ...") in front of the command. Throws with the
// command's output when it fails, which ends the test that asked.
inline void place(const std::string& host, const std::string& args, const std::string& env = "") {
  int rc = 0;
  const std::string out =
      sh(env + " " + command() + " products place " + host + " " + args + " 2>&1", &rc);
  if (rc != 0) {
    throw std::runtime_error("bench products place " + host + " " + args + " failed (" +
                             std::to_string(rc) + "): " + out);
  }
}

// The fake product's own description of itself (pid, user, cwd, token), or
// null when it does not answer within about `tries` tenths of a second.
inline Json fake_info(const std::string& host, int port, int tries = 100) {
  for (int i = 0; i < tries; ++i) {
    Json j = Json::parse(
        on_host(host, "curl -s -m 1 http://127.0.0.1:" + std::to_string(port) + "/api/fake/info"),
        nullptr, false);
    if (j.is_object() && j.contains("pid")) return j;
    usleep(100000);
  }
  return Json();
}
// The running fake's host pid, "none" once it does not answer (10 s).
inline std::string fake_pid(const std::string& host, int port) {
  Json j = fake_info(host, port);
  return j.is_object() ? std::to_string(j["pid"].get<long long>()) : "none";
}

// Waits until the product answers its health endpoint inside the host
// (about 10 s at most); false when it never did.
inline bool wait_health(const std::string& host, int port) {
  for (int i = 0; i < 100; ++i) {
    if (on_host(host, "curl -s -m 1 http://127.0.0.1:" + std::to_string(port) + "/api/health")
            .find("status") != std::string::npos) {
      return true;
    }
    usleep(100000);
  }
  return false;
}

// The bench's PostgreSQL record (BENCH_PG_JSON, bench.pg fixture), or null.
inline Json pg_json() {
  const char* p = std::getenv("BENCH_PG_JSON");
  if (!p) return Json();
  std::ifstream in(p);
  return in ? Json::parse(in, nullptr, false) : Json();
}

// Copies a local file into the host (bench host push).
inline void push(const std::string& host, const std::string& src, const std::string& dest) {
  sh(command() + " host push " + host + " " + shell_quote(src) + " " + shell_quote(dest));
}

// Gives the host another distribution: its /etc/os-release replaced by
// these lines (shell-sourceable "KEY=value"); "" puts this machine's back.
inline void set_os_release(const std::string& host, const std::string& lines) {
  if (lines.empty()) {
    on_host(host, "rm -f /etc/os-release && ln -s ../usr/lib/os-release /etc/os-release");
  } else {
    on_host(host,
            "rm -f /etc/os-release && printf '%s\\n' " + shell_quote(lines) + " > /etc/os-release");
  }
}

// What `f` throws, or "(no error)" when it returns.
inline std::string what_thrown(const std::function<void()>& f) {
  try {
    f();
  } catch (const std::exception& e) {
    return e.what();
  }
  return "(no error)";
}

// A TCP listener inside the host on `port` (python's http.server), up
// when this returns; stopped by stop_listener.
inline void start_listener(const std::string& host, int port) {
  const std::string p = std::to_string(port);
  on_host(host, "setsid nohup python3 -m http.server " + p +
                    " >/dev/null 2>&1 </dev/null & for i in $(seq 100); do "
                    "(exec 3<>/dev/tcp/127.0.0.1/" +
                    p + ") 2>/dev/null && break; sleep 0.1; done");
}
inline void stop_listener(const std::string& host, int port) {
  on_host(host, "pkill -f 'http.server " + std::to_string(port) + "'");
}

}  // namespace ondrix::bench
