// Package staging against OpenSSH's scp on one bench host (the bench link,
// or a link with DELAY_MS of round trip made with vde_switch + wirefilter):
//   1. staging a 200 MB package (a 190 MB jar, some libraries, small files)
//      into an empty folder, both checksum rounds included, against
//      `scp -r` of the same unpacked files over a ControlMaster connection
//      (so that neither side pays for the login), the order alternating
//      from round to round, median of 5;
//   2. staging the same package a second time (everything already there);
//   3. the peak memory above idle while opening and while staging a 1 GiB
//      package (VmHWM, reset between the two through /proc/self/clear_refs).
// Prints the figures; exits 77 when not root. Figures, not a check.
//
//   build/release/tests/e2e/deploy/staging_bench [rounds [DELAY_MS]]
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "core/clock.h"
#include "core/text.h"
#include "deploy/staging.h"
#include "packages/package.h"
#include "remote/remote.h"
#include "support/archives.h"
#include "support/bench_measure.h"

namespace fs = std::filesystem;
using namespace ondrix;

namespace {

using bench::median;

const std::string BENCH = bench::command();
const char kHost[] = "stgbench";

int sh(const std::string& cmd) { return std::system(cmd.c_str()); }

// A /proc/self/status figure in KiB.
long status_kib(const char* key) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (starts_with(line, key)) return std::atol(line.c_str() + std::strlen(key));
  }
  return -1;
}
void reset_peak() { std::ofstream("/proc/self/clear_refs") << "5"; }

// A package zip of `key`: the jar (manifest plus a stored entry of
// `jar_mb` random MB), `libs` libraries of 2 MB and 20 small files.
fs::path make_package(const fs::path& dir, int jar_mb, int libs, bool random = true) {
  fs::create_directories(dir);
  const fs::path blob = dir / "blob.bin";
  sh("head -c " + std::to_string(jar_mb) + "M " + (random ? "/dev/urandom" : "/dev/zero") + " > " +
     blob.string());
  const fs::path jar = dir / "ondrix-report.jar";
  testing::write_zip(jar, {{"META-INF/MANIFEST.MF",
                            "Manifest-Version: 1.0\r\nProduct-Version: 2.0.71\r\n"
                            "Start-Class: com.ondrix.fake.OndrixDataApplication\r\n\r\n"},
                           {"BOOT-INF/lib/app.jar", "", blob, true}});
  std::vector<testing::ArchiveEntry> entries = {
      {"ondrix-report-2.0.71/ondrix-report.jar", "", jar, true}};
  for (int i = 0; i < libs; ++i) {
    const fs::path lib = dir / ("lib" + std::to_string(i));
    sh("head -c 2M /dev/urandom > " + lib.string());
    entries.push_back(
        {"ondrix-report-2.0.71/lib/native" + std::to_string(i) + ".so", "", lib, true});
  }
  for (int i = 0; i < 20; ++i) {
    entries.push_back({"ondrix-report-2.0.71/config/f" + std::to_string(i) + ".properties",
                       std::string(500 + 97 * i, 'x')});
  }
  entries.push_back({"ondrix-report-2.0.71/install.sh", "#!/bin/bash\necho install\n"});
  const fs::path zip = dir / "ondrix-report-2.0.71.zip";
  testing::write_zip(zip, entries);
  fs::remove(blob);
  return zip;
}

}  // namespace

int main(int argc, char** argv) {
  if (!bench::bench_root()) return 77;
  const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
  // ONDRIX_UPLOAD_LANES=N: that many data channels instead of the choice by
  // size and round trip (for comparing).
  if (const char* lanes = getenv("ONDRIX_UPLOAD_LANES")) Remote::upload_lanes = atoi(lanes);
  const fs::path tmp = bench::scratch_dir("staging-bench");
  const std::string json = (tmp / "h.json").string();
  if (sh(BENCH + " host up " + kHost + " --replace --json " + json + " >/dev/null") != 0) return 1;
  const std::string delay = argc > 2 ? argv[2] : "";
  if (!delay.empty() &&
      sh(BENCH + " host link " + kHost + " --delay " + delay + " > " + json) != 0) {
    return 1;
  }
  const Json h = Json::parse(std::ifstream(json));
  const std::string host = h["host"], key = h["keys"]["ed25519"], kh = h["known_hosts"];
  const std::string ctl = (tmp / "ctl").string();
  const std::string ssh_opts = "-o BatchMode=yes -o UserKnownHostsFile=" + kh +
                               " -o StrictHostKeyChecking=yes -i " + key +
                               " -o ControlMaster=auto -o ControlPersist=60 -o ControlPath=" + ctl;
  sh("ssh " + ssh_opts + " root@" + host + " true");

  Remote r("", HostRecord{.host = host, .user = "root", .auth = AuthMethod::key, .key_file = key},
           HostSecrets{});
  r.connect(false);

  // 3 first, while nothing else has raised the peak.
  {
    const fs::path zip = make_package(tmp / "p1g", 1024, 0, false);
    const long idle = status_kib("VmRSS:");
    reset_peak();
    Package pkg(zip);
    const long open_peak = status_kib("VmHWM:");
    reset_peak();
    const long stage_idle = status_kib("VmRSS:");
    upload_package(r, pkg, "/root/st1g");
    const long stage_peak = status_kib("VmHWM:");
    printf(
        "1 GiB package: opening peak %+ld KiB above idle (%ld KiB), staging peak %+ld KiB "
        "above idle (%ld KiB)\n",
        open_peak - idle, idle, stage_peak - stage_idle, stage_idle);
    r.run("rm -rf /root/st1g");
    pkg.cleanup();
    fs::remove_all(tmp / "p1g");
  }

  const fs::path zip = make_package(tmp / "p200", 190, 4);
  Package pkg(zip);
  printf("200 MB package: %zu files, %lld bytes\n", pkg.files.size(), pkg.total_size());
  std::vector<std::string> targets;
  for (const auto& f : pkg.files) targets.push_back("/root/stb/pkg/" + f.rel);
  std::vector<double> ours, theirs, theirs_gcm, again, ratio, ratio_gcm, sums;
  for (int i = 0; i < rounds; ++i) {
    r.run("rm -rf /root/stb /root/scp /root/scpg; sync");
    auto scp_rounds = [&] {
      double t0 = mono_now();
      sh("scp -q -r " + ssh_opts + " " + pkg.tmp->string() + " root@" + host + ":/root/scp");
      theirs.push_back(mono_now() - t0);
      t0 = mono_now();
      sh("scp -q -r -c aes128-gcm@openssh.com " + ssh_opts + " " + pkg.tmp->string() + " root@" +
         host + ":/root/scpg");
      theirs_gcm.push_back(mono_now() - t0);
    };
    if (i % 2 == 1) scp_rounds();
    double t0 = mono_now();
    upload_package(r, pkg, "/root/stb");
    ours.push_back(mono_now() - t0);
    t0 = mono_now();
    upload_package(r, pkg, "/root/stb");
    again.push_back(mono_now() - t0);
    t0 = mono_now();
    r.remote_sha256(targets);
    sums.push_back(mono_now() - t0);
    if (i % 2 == 0) scp_rounds();
    ratio.push_back(ours.back() / theirs.back());
    ratio_gcm.push_back(ours.back() / theirs_gcm.back());
  }
  printf(
      "staging (both checksum rounds): %.3f s; scp -r of the same files: %.3f s (ratio %.2fx), "
      "with -c aes128-gcm: %.3f s (ratio %.2fx); second staging: %.3f s; one checksum round "
      "alone: %.3f s (medians of %d rounds)\n",
      median(ours), median(theirs), median(ratio), median(theirs_gcm), median(ratio_gcm),
      median(again), median(sums), rounds);

  sh("ssh " + ssh_opts + " -O exit root@" + host + " 2>/dev/null");
  sh(BENCH + " host down " + kHost + " >/dev/null");
  pkg.cleanup();
  fs::remove_all(tmp);
  return 0;
}
