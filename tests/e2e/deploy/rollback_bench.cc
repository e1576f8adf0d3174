// Figures for a rollback (not a check): the rollback job restoring an
// OndrixReport installation of about --mb MB from its .tar.gz backup
// (program files only, as the page's default), against its floor measured
// on the same server in the same run: `tar xzf` of the same archive into a
// scratch folder, plus the product's restart until it answers healthy.
// Median of --runs, interleaved. The job's figure includes connecting and
// locating the installation; the rollback's own starts at its step line. Brings up its own systemd
// bench host (root only) unless --host names a running one. Usage: rollback_bench [--host NAME]
// [--mb 500] [--runs 3]
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "core/log.h"
#include "core/output.h"
#include "deploy/backups.h"
#include "deploy/svc_functions.h"
#include "hosts/ctx.h"
#include "hosts/store.h"
#include "jobs/backups.h"
#include "support/bench_measure.h"

namespace fs = std::filesystem;
using namespace ondrix;
using namespace ondrix::bench;

namespace {

// Takes the events of a job, keeps the failures for the report.
class SinkJob : public JobChannel {
 public:
  void emit(Json ev) override {
    if (ev.value("t", "") == "step" && step_at == 0) step_at = mono_now();
    if (ev.value("t", "") == "fail") fails.push_back(ev.value("text", ""));
    if (std::getenv("ROLLBACK_BENCH_TRACE") && ev.value("t", "") != "live") {
      std::fprintf(stderr, "%.3f %s %s\n", mono_now(), ev.value("t", "").c_str(),
                   ev.value("text", "").c_str());
    }
  }
  std::pair<bool, Json> ask(Json) override { return {true, Json()}; }
  bool cancel_requested() const override { return false; }
  std::vector<std::string> fails;
  double step_at = 0;  // when the rollback itself began (its step line)
};

}  // namespace

int main(int argc, char** argv) {
  const BenchArgs args(argc, argv);
  const int mb = args.number("--mb", 500), runs = args.number("--runs", 3);
  if (!bench_root()) return 77;
  const BenchHost bench_host(args, "rb-bench", "--systemd");
  if (!bench_host.ok()) return 1;
  const std::string& host = bench_host.name();
  const fs::path tmp = scratch_dir("rollback-bench");
  LOG().open_in(tmp / "conf");
  Store store(tmp / "conf");
  store_login(store, host, host);

  const std::string d = "/opt/ondrix-report", bd = "/opt/ondrix-backups/ondrix-report";
  const std::string b = bd + "/" + backup_name("ondrix-report", "2.0.71", "20250301-143005");
  if (!bench_run("products place " + host + " ondrix-report " + d +
                 " --systemd --version 2.0.71")) {
    return 1;
  }
  // Program files of the size asked for: compressed class files are noise
  // to gzip, so the archive is about as large as the folder.
  on_host(host, "mkdir -p " + d + "/lib && head -c " + std::to_string(mb) + "M /dev/urandom > " +
                    d + "/lib/bulk.jar");
  {
    auto r = login(host);
    RunResult res = r->run(svc_functions("ondrix-report", d, "", true, "", Json()) +
                               backup_to_function("ondrix-report") + "mkdir -p " + shell_quote(bd) +
                               " && backup_to " + shell_quote(b),
                           {.sudo = true, .timeout = 600});
    if (res.code != 0) {
      std::fprintf(stderr, "backup failed: %s\n", res.err.c_str());
      return 1;
    }
  }
  const std::string size = trim(on_host(host, "du -sh " + b + " | cut -f1"));

  std::vector<double> job_t, flow_t, floor_t, tar_t, restart_t;
  for (int i = 0; i < runs; ++i) {
    const double tx =
        timed_on_host(host, "rm -rf /tmp/x && mkdir /tmp/x && tar xzf " + b + " -C /tmp/x");
    on_host(host, "rm -rf /tmp/x");
    const double rs = restart_to_healthy(host, "ondrix-report", 9091);
    tar_t.push_back(tx);
    restart_t.push_back(rs);
    floor_t.push_back(tx + rs);

    SinkJob job;
    CurrentJobScope scope(&job);
    Ctx ctx{store};
    const double t0 = mono_now();
    if (std::getenv("ROLLBACK_BENCH_TRACE")) std::fprintf(stderr, "%.3f start\n", t0);
    try {
      job_rollback(ctx, Json{{"host", host}, {"product", "ondrix-report"}, {"file", b}});
    } catch (const DeployError& e) {
      std::fprintf(stderr, "rollback failed: %s\n", e.what());
      return 1;
    }
    const double t1 = mono_now();
    job_t.push_back(t1 - t0);
    flow_t.push_back(t1 - job.step_at);
  }
  std::printf("rollback of a %s .tar.gz backup (%d MB of program files), median of %d runs\n",
              size.c_str(), mb, runs);
  std::printf("  rollback job (connect, locate, detached task, health wait): %.2f s\n",
              median(job_t));
  std::printf("  of which the rollback itself (from its step line on): %.2f s\n", median(flow_t));
  std::printf("  floor: tar xzf %.2f s + restart to healthy %.2f s = %.2f s\n", median(tar_t),
              median(restart_t), median(floor_t));
  std::printf("  ratio: job %.2f, rollback itself %.2f\n", median(job_t) / median(floor_t),
              median(flow_t) / median(floor_t));

  LOG().close();
  std::error_code ec;
  if (std::getenv("ROLLBACK_BENCH_TRACE")) {
    std::fprintf(stderr, "session log kept in %s\n", tmp.c_str());
  } else {
    fs::remove_all(tmp, ec);
  }
  return 0;
}
