// Remote's figures (not a check), each against a bench host:
//
//   remote_bench                          the peak RSS that a 1 GiB upload adds
//                                         (a bench host of its own; exits 77
//                                         when not root)
//   remote_bench upload HOST.json LOCAL REMOTE
//                                         one whole upload command, as an
//                                         operator's sftp or scp is one:
//                                         connect and log in as root with the
//                                         bench's ed25519 key, upload, close
//   remote_bench run HOST.json N          N run("true") on one open connection;
//                                         prints the time of each, in ms
//
// tests/bench/bench-table.sh times the last two against OpenSSH on delayed
// links and writes the side-by-side table.
#include <sys/resource.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include "core/clock.h"
#include "core/json.h"
#include "remote/remote.h"

namespace fs = std::filesystem;
using namespace ondrix;

namespace {
const std::string BENCH = std::string(ONDRIX_SOURCE_DIR) + "/tests/bench/bench";

int sh(const std::string& cmd) { return std::system(cmd.c_str()); }

long rss_kib() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  return ru.ru_maxrss;
}

// Root with the bench's ed25519 key, the host key pinned from the record.
Remote remote_of(const std::string& json) {
  Json h = Json::parse(std::ifstream(json));
  return Remote("",
                HostRecord{.host = h["host"].get<std::string>(),
                           .port = h["port"].get<int>(),
                           .user = "root",
                           .auth = AuthMethod::key,
                           .key_file = h["keys"]["ed25519"].get<std::string>(),
                           .host_key = h["host_key"].get<std::string>(),
                           .host_key_fp = h["host_key_fp"].get<std::string>()},
                {});
}

int peak_rss() {
  if (geteuid() != 0) {
    fprintf(stderr, "remote_bench needs root (bench hosts)\n");
    return 77;
  }
  fs::path tmp = fs::temp_directory_path() / ("ondrix-remote-bench-" + std::to_string(getpid()));
  fs::create_directories(tmp);
  std::string json = (tmp / "h.json").string();
  sh(BENCH + " host down rbench >/dev/null 2>&1");
  if (sh(BENCH + " host up rbench --json " + json + " >/dev/null") != 0) return 1;
  std::string huge = (tmp / "huge.bin").string();
  sh("head -c 1073741824 /dev/zero > " + huge);
  Remote r = remote_of(json);
  r.connect(false);
  long before = rss_kib();
  r.upload(huge, "/root/huge.bin", "bench");
  r.run("rm -f /root/huge.bin");
  printf("peak RSS: %ld KiB before, %ld KiB after a 1 GiB upload (+%ld KiB)\n", before, rss_kib(),
         rss_kib() - before);
  r.close();
  sh(BENCH + " host down rbench >/dev/null 2>&1");
  fs::remove_all(tmp);
  return 0;
}
}  // namespace

int main(int argc, char** argv) {
  std::string mode = argc > 1 ? argv[1] : "";
  // ONDRIX_UPLOAD_LANES=N: that many data channels instead of the choice by
  // size and round trip (for comparing).
  if (const char* lanes = getenv("ONDRIX_UPLOAD_LANES")) Remote::upload_lanes = atoi(lanes);
  try {
    if (mode == "upload" && argc == 5) {
      Remote r = remote_of(argv[2]);
      r.connect(false);
      r.upload(argv[3], argv[4], "bench");
      r.close();
      return 0;
    }
    if (mode == "run" && argc == 4) {
      Remote r = remote_of(argv[2]);
      r.connect(false);
      r.run("true");  // the first one may still open what later ones reuse
      for (int i = 0, n = std::stoi(argv[3]); i < n; ++i) {
        double t0 = mono_now();
        r.run("true");
        printf("%.3f\n", (mono_now() - t0) * 1000);
      }
      r.close();
      return 0;
    }
    if (argc == 1) return peak_rss();
  } catch (const std::exception& e) {
    fprintf(stderr, "remote_bench: %s\n", e.what());
    return 1;
  }
  fprintf(stderr, "usage: remote_bench | upload HOST.json LOCAL REMOTE | run HOST.json N\n");
  return 2;
}
