// Figures for an upgrade (not a check): the deploy job upgrading an
// OndrixReport installation with a 100 MB package over a link with a 20 ms
// round trip (vde_switch + wirefilter), every question answered at once,
// against its floor measured on the same host in the same run:
//   scp -r of the package's unpacked files (its own login, as the job has
//   one), the backup as `tar -czf` of the installation on the server, and
//   the product's stop and start until it answers healthy.
// The installation holds as much again in program files, so the backup has
// about the package's size to compress. Median of --runs, interleaved.
// Brings up its own systemd bench host (root only).
//
//   build/release/tests/e2e/deploy/upgrade_bench [--mb 100] [--runs 3] [--delay 20]
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "core/log.h"
#include "core/output.h"
#include "hosts/ctx.h"
#include "hosts/store.h"
#include "jobs/deploy.h"
#include "support/archives.h"
#include "support/bench_host.h"

namespace fs = std::filesystem;
using namespace ondrix;
using namespace ondrix::bench;

namespace {

double now() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// Answers every question with its default; keeps the failures, and with
// UPGRADE_BENCH_TRACE prints every event with its time.
class DefaultsJob : public JobChannel {
 public:
  void emit(Json ev) override {
    if (ev.value("t", "") == "fail") fails.push_back(ev.value("text", ""));
    if (std::getenv("UPGRADE_BENCH_TRACE") && ev.value("t", "") != "live" &&
        ev.value("t", "") != "progress") {
      std::fprintf(stderr, "%.3f %s %s\n", now(), ev.value("t", "").c_str(),
                   ev.value("text", "").c_str());
    }
  }
  std::pair<bool, Json> ask(Json q) override { return {false, q.value("default", Json())}; }
  bool cancel_requested() const override { return false; }
  std::vector<std::string> fails;
};

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// Seconds the server itself reports for a command.
double timed_on_host(const std::string& host, const std::string& cmd) {
  const std::string out = on_host(
      host, "s=$(date +%s.%N); " + cmd + " >/dev/null 2>&1; e=$(date +%s.%N); echo \"$s $e\"");
  double s = 0, e = 0;
  std::sscanf(trim(out).c_str(), "%lf %lf", &s, &e);
  return e - s;
}

int run(const std::string& cmd) { return std::system(cmd.c_str()); }

}  // namespace

int main(int argc, char** argv) {
  int mb = 100, runs = 3, delay = 20;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string a = argv[i];
    if (a == "--mb") mb = std::stoi(argv[i + 1]);
    if (a == "--runs") runs = std::stoi(argv[i + 1]);
    if (a == "--delay") delay = std::stoi(argv[i + 1]);
  }
  if (geteuid() != 0) {
    std::fprintf(stderr, "the bench needs root\n");
    return 77;
  }
  const std::string host = "ug-bench";
  const fs::path tmp =
      fs::temp_directory_path() / ("ondrix-upgrade-bench-" + std::to_string(getpid()));
  fs::create_directories(tmp / "conf");
  int rc = 0;
  std::string out = sh(command() + " host up " + host + " --replace --systemd" +
                           (delay > 0 ? " --delay " + std::to_string(delay) : "") + " 2>&1",
                       &rc);
  if (rc != 0) {
    std::fprintf(stderr, "%s", out.c_str());
    return 1;
  }
  out = sh(command() + " products build " + (tmp / "pkgs").string() +
               " --version ondrix-report=2.0.71 --version ondrix-report=2.0.72 2>&1",
           &rc);
  if (rc != 0) {
    std::fprintf(stderr, "%s", out.c_str());
    return 1;
  }

  // The package: the fake product's 2.0.72 files and a library of `mb` MB
  // of random bytes (compressed class files are noise to gzip as well).
  const fs::path unpacked = tmp / "unpacked";
  run("cd " + shell_quote(tmp.string()) + " && mkdir -p unpacked && cd unpacked && unzip -q " +
      shell_quote((tmp / "pkgs" / "ondrix-report-2.0.72.zip").string()));
  const fs::path top = unpacked / "ondrix-report-2.0.72";
  fs::create_directories(top / "lib");
  run("head -c " + std::to_string(mb) + "M /dev/urandom > " +
      shell_quote((top / "lib" / "bulk.jar").string()));
  std::vector<testing::ArchiveEntry> entries;
  for (const auto& e : fs::recursive_directory_iterator(top)) {
    if (!e.is_regular_file()) continue;
    entries.push_back(
        {"ondrix-report-2.0.72/" + fs::relative(e.path(), top).string(), "", e.path(), true});
  }
  const fs::path zip = tmp / "ondrix-report-2.0.72.zip";
  testing::write_zip(zip, entries);

  LOG().open_in(tmp / "conf");
  Store store(tmp / "conf");
  const Json h = host_json(host);
  store.put(host,
            Json{{"host", h["host"]}, {"port", h["port"]}, {"user", "root"}, {"auth", "password"}},
            Json{{"password", h["accounts"]["root"]["password"]}});
  const std::string ssh_opts =
      "-o BatchMode=yes -o UserKnownHostsFile=" + h["known_hosts"].get<std::string>() +
      " -o StrictHostKeyChecking=yes -i " + h["keys"]["ed25519"].get<std::string>();

  const std::string d = "/opt/ondrix-report";
  const std::string wait_up =
      "for i in $(seq 600); do curl -fs -m 1 http://127.0.0.1:9091/api/health >/dev/null && "
      "break; sleep 0.05; done";
  std::vector<double> job_t, scp_t, tar_t, restart_t, floor_t;
  for (int i = 0; i < runs; ++i) {
    // The installation as before every upgrade: 2.0.71 with as much again
    // in program files, no backups, nothing staged.
    on_host(host, "systemctl stop ondrix-report 2>/dev/null; rm -rf " + d +
                      " /opt/ondrix-backups /root/scp; true");
    out = sh(command() + " products place " + host + " ondrix-report " + d +
                 " --systemd --version 2.0.71 2>&1",
             &rc);
    if (rc != 0) {
      std::fprintf(stderr, "%s", out.c_str());
      return 1;
    }
    on_host(host, "mkdir -p " + d + "/lib && head -c " + std::to_string(mb) + "M /dev/urandom > " +
                      d + "/lib/bulk.jar && " + wait_up);

    // The floor's parts, each alone.
    const double s0 = now();
    run("scp -q -r " + ssh_opts + " " + shell_quote(top.string()) + " root@" +
        h["host"].get<std::string>() + ":/root/scp");
    const double sc = now() - s0;
    on_host(host, "rm -rf /root/scp");
    const double tx = timed_on_host(host, "tar -czf /root/x.tar.gz -C " + d +
                                              " --exclude=./logs --exclude=./.ondrix-staging .");
    on_host(host, "rm -f /root/x.tar.gz");
    const double rs = timed_on_host(
        host, "systemctl stop ondrix-report; systemctl start ondrix-report; " + wait_up);
    scp_t.push_back(sc);
    tar_t.push_back(tx);
    restart_t.push_back(rs);
    floor_t.push_back(sc + tx + rs);

    DefaultsJob job;
    CurrentJobScope scope(&job);
    Ctx ctx{store};
    const double t0 = now();
    try {
      job_deploy(ctx, Json{{"hosts", {host}}, {"package", zip.string()}});
    } catch (const DeployError& e) {
      std::fprintf(stderr, "upgrade failed: %s\n", e.what());
      return 1;
    }
    job_t.push_back(now() - t0);
    if (trim(on_host(host, "curl -fs http://127.0.0.1:9091/api/app/version")).find("2.0.72") ==
        std::string::npos) {
      std::fprintf(stderr, "the new version does not run\n");
      return 1;
    }
  }
  std::printf("upgrade with a %d MB package at %d ms round trip, median of %d runs\n", mb, delay,
              runs);
  std::printf("  deploy job (open the package, connect, prepare, upload, task, health): %.2f s\n",
              median(job_t));
  std::printf("  floor: scp -r %.2f s + tar -czf %.2f s + restart to healthy %.2f s = %.2f s\n",
              median(scp_t), median(tar_t), median(restart_t), median(floor_t));
  std::printf("  ratio: %.2f\n", median(job_t) / median(floor_t));

  LOG().close();
  std::error_code ec;
  if (!std::getenv("UPGRADE_BENCH_TRACE")) fs::remove_all(tmp, ec);
  sh(command() + " host down " + host + " >/dev/null 2>&1");
  return 0;
}
