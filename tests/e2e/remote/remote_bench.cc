// Throughput and latency of Remote against OpenSSH's own client on one bench
// host: upload of a 256 MiB file (ours vs sftp put, median of 3), run("true")
// round trip (median of 200) vs ssh over a ControlMaster connection, and the
// peak RSS added by uploading 1 GiB. Prints the figures; exits 77 when not
// root.
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "core/clock.h"
#include "core/text.h"
#include "remote/remote.h"

namespace fs = std::filesystem;
using namespace ondrix;

namespace {
const std::string BENCH = std::string(ONDRIX_SOURCE_DIR) + "/tests/bench/bench";

int sh(const std::string& cmd) { return std::system(cmd.c_str()); }

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

long rss_kib() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  return ru.ru_maxrss;
}
}  // namespace

int main() {
  if (geteuid() != 0) {
    fprintf(stderr, "remote_bench needs root (bench hosts)\n");
    return 77;
  }
  fs::path tmp = fs::temp_directory_path() / ("ondrix-remote-bench-" + std::to_string(getpid()));
  fs::create_directories(tmp);
  std::string json = (tmp / "h.json").string();
  sh(BENCH + " host down rbench >/dev/null 2>&1");
  if (sh(BENCH + " host up rbench --json " + json + " >/dev/null") != 0) return 1;
  Json h = Json::parse(std::ifstream(json));
  std::string host = h["host"], key = h["keys"]["ed25519"], kh = h["known_hosts"];
  std::string big = (tmp / "big.bin").string(), huge = (tmp / "huge.bin").string();
  sh("head -c 268435456 /dev/urandom > " + big);
  sh("head -c 1073741824 /dev/zero > " + huge);
  double mib = 256;

  Remote r("", HostRecord{.host = host, .user = "root", .auth = AuthMethod::key, .key_file = key},
           {});
  r.connect(false);
  std::string ssh_opts =
      "-o BatchMode=yes -o UserKnownHostsFile=" + kh + " -o StrictHostKeyChecking=yes -i " + key;

  // First, while nothing else has raised the peak yet.
  long before = rss_kib();
  r.upload(huge, "/root/huge.bin", "bench");
  r.run("rm -f /root/huge.bin");
  printf("peak RSS: %ld KiB before, %ld KiB after a 1 GiB upload (+%ld KiB)\n", before, rss_kib(),
         rss_kib() - before);

  std::vector<double> ours, theirs;
  for (int i = 0; i < 3; ++i) {
    r.run("rm -f /root/u.bin /root/u.bin.part /root/s.bin");
    double t0 = mono_now();
    r.upload(big, "/root/u.bin", "bench");
    ours.push_back(mib / (mono_now() - t0));
    t0 = mono_now();
    sh("echo 'put " + big + " /root/s.bin' | sftp -q " + ssh_opts + " -b - root@" + host +
       " >/dev/null");
    theirs.push_back(mib / (mono_now() - t0));
  }
  printf("upload 256 MiB: ours %.1f MiB/s, OpenSSH sftp %.1f MiB/s (median of 3), ratio %.2f\n",
         median(ours), median(theirs), median(ours) / median(theirs));

  // The same through a forwarder that holds every chunk 10 ms each way
  // (a 20 ms round trip), 64 MiB, median of 3.
  {
    std::string proxy = std::string(ONDRIX_SOURCE_DIR) + "/tests/e2e/remote/delay_proxy.py";
    std::string pidf = (tmp / "proxy.pid").string();
    sh("python3 " + proxy + " 24022 " + host + " 22 10 >/dev/null 2>&1 & echo $! > " + pidf);
    usleep(500000);
    std::string mid = (tmp / "mid.bin").string();
    sh("head -c 67108864 " + big + " > " + mid);
    Remote far("",
               HostRecord{.host = "127.0.0.1",
                          .port = 24022,
                          .user = "root",
                          .auth = AuthMethod::key,
                          .key_file = key},
               {});
    far.connect(false);
    double t0 = mono_now();
    far.run("true");
    double rtt = (mono_now() - t0) * 1000;
    std::vector<double> o2, t2;
    for (int i = 0; i < 3; ++i) {
      far.run("rm -f /root/m.bin /root/m.bin.part /root/ms.bin");
      t0 = mono_now();
      far.upload(mid, "/root/m.bin", "bench");
      o2.push_back(64 / (mono_now() - t0));
      t0 = mono_now();
      sh("echo 'put " + mid +
         " /root/ms.bin' | sftp -q -P 24022 -o BatchMode=yes -o StrictHostKeyChecking=no "
         "-o UserKnownHostsFile=/dev/null -i " +
         key + " -b - root@127.0.0.1 >/dev/null 2>&1");
      t2.push_back(64 / (mono_now() - t0));
    }
    far.close();
    sh("kill $(cat " + pidf + ")");
    printf(
        "upload 64 MiB over a 20 ms round trip (run(\"true\") took %.1f ms): ours %.1f MiB/s, "
        "OpenSSH sftp "
        "%.1f MiB/s (median of 3), ratio %.2f\n",
        rtt, median(o2), median(t2), median(o2) / median(t2));
  }

  std::vector<double> rt, rts;
  for (int i = 0; i < 200; ++i) {
    double t0 = mono_now();
    r.run("true");
    rt.push_back((mono_now() - t0) * 1000);
  }
  std::string ctl = (tmp / "ctl").string();
  std::string mux = ssh_opts + " -o ControlMaster=auto -o ControlPersist=60 -o ControlPath=" + ctl;
  sh("ssh " + mux + " root@" + host + " true");
  for (int i = 0; i < 200; ++i) {
    double t0 = mono_now();
    sh("ssh " + mux + " root@" + host + " true");
    rts.push_back((mono_now() - t0) * 1000);
  }
  sh("ssh " + mux + " -O exit root@" + host + " 2>/dev/null");
  printf("run(\"true\"): ours %.2f ms, ssh ControlMaster %.2f ms (median of 200)\n", median(rt),
         median(rts));

  r.close();
  sh(BENCH + " host down rbench >/dev/null 2>&1");
  fs::remove_all(tmp);
  return 0;
}
