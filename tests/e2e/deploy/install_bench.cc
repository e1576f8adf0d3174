// Figures for a first installation (not a check): the deploy job installing
// a 100 MB OndrixReport package on a systemd bench host behind a 20 ms
// round trip (vde_switch + wirefilter), every question answered at once,
// against its floor measured in the same run on the same host: `scp` of
// the package (the whole command, login included, same key) plus the
// product's own time from `systemctl start` to its first healthy answer
// (the server's clock). Median of --runs, interleaved. Also counts the
// remote commands the job sends and names each one.
//
// Brings up its own host (root only, exit 77 otherwise) unless --host names
// a running one. Usage: install_bench [--host NAME] [--mb 100] [--runs 5]
// [--delay 20]
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "core/log.h"
#include "core/output.h"
#include "hosts/ctx.h"
#include "hosts/store.h"
#include "jobs/deploy.h"
#include "support/bench_measure.h"
#include "support/install_job.h"

namespace fs = std::filesystem;
using namespace ondrix;
using namespace ondrix::bench;

namespace {

std::string read_all(const fs::path& p) {
  std::ifstream in(p);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// What one logged command is: the first comment of its script (the
// embedded scripts describe themselves there), else its first line.
std::string command_name(const std::vector<std::string>& lines, size_t at) {
  std::string first = trim(lines[at].substr(lines[at].find("] $ ") + 4));
  for (size_t i = at + 1; i < lines.size() && i < at + 6; ++i) {
    const std::string t = trim(lines[i]);
    if (starts_with(t, "# ") && !starts_with(t, "# shellcheck")) return t.substr(2, 90);
    if (t.find("] $ ") != std::string::npos || starts_with(t, "▶")) break;
  }
  if (starts_with(first, "bash -c 'export LC_ALL=C")) {
    // An inline script: its first own line after the prelude.
    for (size_t i = at + 1; i < lines.size() && i < at + 4; ++i) {
      const std::string t = trim(lines[i]);
      if (!t.empty() && !starts_with(t, "#")) return t.substr(0, 90);
    }
  }
  return first.substr(0, 90);
}

}  // namespace

int main(int argc, char** argv) {
  const BenchArgs args(argc, argv);
  const int mb = args.number("--mb", 100), runs = args.number("--runs", 5),
            delay = args.number("--delay", 20);
  if (!bench_root()) return 77;
  const BenchHost bench_host(args, "inst-bench", "--systemd --delay " + std::to_string(delay));
  if (!bench_host.ok()) return 1;
  const std::string& host = bench_host.name();
  const fs::path tmp = scratch_dir("install-bench");
  fs::create_directories(tmp / "big");
  LOG().open_in(tmp / "conf");
  if (!bench_run("products build " + (tmp / "pkgs").string())) return 1;
  const fs::path pkg = bulk_package(tmp / "pkgs" / "ondrix-report-2.0.71.zip", tmp / "big", mb);

  const Json h = host_json(host);
  const std::string addr = h["host"], key = h["keys"]["ed25519"], kh = h["known_hosts"];
  Store store(tmp / "conf");
  store.put(host,
            Json{{"host", addr},
                 {"port", h["port"]},
                 {"user", "root"},
                 {"auth", "key"},
                 {"key_file", key}},
            Json::object());
  // The same key, and the key exchange libssh uses (OpenSSH's default
  // sntrup761 costs about 0.14 s more per login).
  const std::string scp = "scp -q -F /dev/null -o BatchMode=yes -o IdentitiesOnly=yes -i " + key +
                          " -o UserKnownHostsFile=" + kh +
                          " -o StrictHostKeyChecking=yes -o KexAlgorithms=curve25519-sha256 " +
                          pkg.string() + " root@" + addr + ":/root/scp.zip";
  const std::string start_to_healthy =
      "systemctl stop ondrix-report; s=$(date +%s.%N); systemctl start ondrix-report; "
      "until curl -fs -m 1 http://127.0.0.1:9091/api/health >/dev/null; do sleep 0.02; done; "
      "echo \"$s $(date +%s.%N)\"";

  std::vector<double> job_t, flow_t, scp_t, start_t, floor_t;
  std::string commands_of_last;
  for (int i = 0; i < runs; ++i) {
    remove_install(host, "ondrix-report", "/opt/ondrix-report");
    on_host(host, "rm -f /root/scp.zip; sync");
    double t0 = mono_now();
    if (std::system(scp.c_str()) != 0) {
      std::fprintf(stderr, "scp failed\n");
      return 1;
    }
    scp_t.push_back(mono_now() - t0);
    on_host(host, "rm -f /root/scp.zip; sync");

    InstallJob job(install_form("/opt/ondrix-report", 9091));
    double flow_at = 0;
    job.on_event = [&](const Json& e) {
      if (flow_at == 0 && e.value("t", "") == "step" &&
          starts_with(e.value("text", ""), "首次安装")) {
        flow_at = mono_now();
      }
    };
    const size_t log_before = read_all(*LOG().path()).size();
    // With INSTALL_BENCH_TRACE, each remote command's start, seen in the
    // session log every 2 ms, printed with the job's elapsed time.
    std::atomic<bool> done{false};
    std::vector<std::pair<double, std::string>> seen;
    std::thread watch;
    if (std::getenv("INSTALL_BENCH_TRACE")) {
      watch = std::thread([&] {
        size_t at = log_before;
        while (!done) {
          const std::string all = read_all(*LOG().path());
          for (size_t nl; (nl = all.find('\n', at)) != std::string::npos; at = nl + 1) {
            const std::string line = all.substr(at, nl - at);
            if (line.find("] $ ") != std::string::npos || starts_with(trim(line), "▶")) {
              seen.emplace_back(mono_now(), line.substr(0, 110));
            }
          }
          std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
      });
    }
    {
      CurrentJobScope scope(&job);
      Ctx ctx{store};
      t0 = mono_now();
      try {
        job_deploy(ctx, Json{{"hosts", {host}}, {"package", pkg.string()}});
      } catch (const DeployError& e) {
        std::fprintf(stderr, "install failed: %s\n", e.what());
        return 1;
      }
    }
    const double t1 = mono_now();
    done = true;
    if (watch.joinable()) {
      watch.join();
      for (const auto& [t, line] : seen) std::fprintf(stderr, "  %6.3f %s\n", t - t0, line.c_str());
      std::fprintf(stderr, "  %6.3f end (flow from %.3f)\n", t1 - t0, flow_at - t0);
    }
    job_t.push_back(t1 - t0);
    flow_t.push_back(t1 - flow_at);
    commands_of_last = read_all(*LOG().path()).substr(log_before);

    start_t.push_back(host_seconds(host, start_to_healthy));
    floor_t.push_back(scp_t.back() + start_t.back());
    std::fprintf(stderr, "run %d: job %.2f s, flow %.2f s, scp %.2f s, start %.2f s\n", i + 1,
                 job_t.back(), flow_t.back(), scp_t.back(), start_t.back());
  }

  std::vector<std::string> lines = split_lines(commands_of_last);
  std::vector<std::string> names;
  for (size_t i = 0; i < lines.size(); ++i) {
    if (lines[i].find("] $ ") != std::string::npos) names.push_back(command_name(lines, i));
  }

  std::printf("first installation of a %d MB package (%s), %d ms round trip, median of %d\n", mb,
              human_size(static_cast<double>(fs::file_size(pkg))).c_str(), delay, runs);
  std::printf("  deploy job (open the package, connect, locate, install, wait): %.2f s\n",
              median(job_t));
  std::printf("  of which the installation itself (from its step line on): %.2f s\n",
              median(flow_t));
  std::printf("  floor: scp %.2f s + the product from start to healthy %.2f s = %.2f s\n",
              median(scp_t), median(start_t), median(floor_t));
  std::printf("  ratio: job %.2f, installation itself %.2f\n", median(job_t) / median(floor_t),
              median(flow_t) / median(floor_t));
  std::printf("  remote commands of one job: %zu\n", names.size());
  for (size_t i = 0; i < names.size(); ++i) std::printf("    %2zu. %s\n", i + 1, names[i].c_str());

  remove_install(host, "ondrix-report", "/opt/ondrix-report");
  LOG().close();
  std::error_code ec;
  fs::remove_all(tmp, ec);
  return 0;
}
