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
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "core/log.h"
#include "core/output.h"
#include "hosts/ctx.h"
#include "hosts/store.h"
#include "jobs/deploy.h"
#include "support/archives.h"
#include "support/bench_measure.h"

namespace fs = std::filesystem;
using namespace ondrix;
using namespace ondrix::bench;

namespace {

// Answers every question with its default; keeps the failures, and with
// UPGRADE_BENCH_TRACE prints every event with its time.
class DefaultsJob : public JobChannel {
 public:
  void emit(Json ev) override {
    if (ev.value("t", "") == "fail") fails.push_back(ev.value("text", ""));
    if (std::getenv("UPGRADE_BENCH_TRACE") && ev.value("t", "") != "live" &&
        ev.value("t", "") != "progress") {
      std::fprintf(stderr, "%.3f %s %s\n", mono_now(), ev.value("t", "").c_str(),
                   ev.value("text", "").c_str());
    }
  }
  std::pair<bool, Json> ask(Json q) override { return {false, q.value("default", Json())}; }
  bool cancel_requested() const override { return false; }
  std::vector<std::string> fails;
};

int run(const std::string& cmd) { return std::system(cmd.c_str()); }

}  // namespace

int main(int argc, char** argv) {
  const BenchArgs args(argc, argv);
  const int mb = args.number("--mb", 100), runs = args.number("--runs", 3),
            delay = args.number("--delay", 20);
  if (!bench_root()) return 77;
  const std::string host = "ug-bench";
  const fs::path tmp = scratch_dir("upgrade-bench");
  if (!bench_host_up(host, "--systemd" + (delay > 0 ? " --delay " + std::to_string(delay) : ""))) {
    return 1;
  }
  if (!bench_run("products build " + (tmp / "pkgs").string() +
                 " --version ondrix-report=2.0.71 --version ondrix-report=2.0.72")) {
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
  store_login(store, host, host);
  const Json h = host_json(host);

  const std::string d = "/opt/ondrix-report";
  const std::string wait_up = until_healthy(9091);
  std::vector<double> job_t, scp_t, tar_t, restart_t, floor_t;
  for (int i = 0; i < runs; ++i) {
    // The installation as before every upgrade: 2.0.71 with as much again
    // in program files, no backups, nothing staged.
    on_host(host, "systemctl stop ondrix-report 2>/dev/null; rm -rf " + d +
                      " /opt/ondrix-backups /root/scp; true");
    if (!bench_run("products place " + host + " ondrix-report " + d +
                   " --systemd --version 2.0.71")) {
      return 1;
    }
    on_host(host, "mkdir -p " + d + "/lib && head -c " + std::to_string(mb) + "M /dev/urandom > " +
                      d + "/lib/bulk.jar && " + wait_up);

    // The floor's parts, each alone.
    const double s0 = mono_now();
    run("scp -q -r " + ssh_opts(h) + " " + shell_quote(top.string()) + " root@" +
        h["host"].get<std::string>() + ":/root/scp");
    const double sc = mono_now() - s0;
    on_host(host, "rm -rf /root/scp");
    const double tx = timed_on_host(host, "tar -czf /root/x.tar.gz -C " + d +
                                              " --exclude=./logs --exclude=./.ondrix-staging .");
    on_host(host, "rm -f /root/x.tar.gz");
    const double rs = restart_to_healthy(host, "ondrix-report", 9091);
    scp_t.push_back(sc);
    tar_t.push_back(tx);
    restart_t.push_back(rs);
    floor_t.push_back(sc + tx + rs);

    DefaultsJob job;
    CurrentJobScope scope(&job);
    Ctx ctx{store};
    const double t0 = mono_now();
    try {
      job_deploy(ctx, Json{{"hosts", {host}}, {"package", zip.string()}});
    } catch (const DeployError& e) {
      std::fprintf(stderr, "upgrade failed: %s\n", e.what());
      return 1;
    }
    job_t.push_back(mono_now() - t0);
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
  bench_host_down(host);
  return 0;
}
