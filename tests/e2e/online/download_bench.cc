// Download figures (not a check): a 300 MB file from a download site of the
// bench's own (nginx, TLS) through a forwarder that adds a 20 ms round
// trip, fetched by the assistant's download_file and by `curl -o`, whole
// commands timed in the same run, median of 5; then a download cut at 50 %
// and resumed, with the bytes the site sent after the cut; then the online
// check's answer from its cache.
//
// Usage: download_bench                 (everything above, prints figures)
//        download_bench fetch URL DEST CA   (one download, as the timed command)
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "bench_site.h"
#include "core/clock.h"
#include "online/download.h"
#include "online/https.h"
#include "online/online.h"

namespace fs = std::filesystem;
using ondrix::Json;
using ondrix::testing::BenchSite;
using ondrix::testing::shell_run;

namespace {

constexpr long long kSize = 300LL * 1000 * 1000;

double seconds_of(const std::string& cmd) {
  auto t0 = std::chrono::steady_clock::now();
  int rc = std::system(cmd.c_str());
  double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  if (rc != 0) {
    std::fprintf(stderr, "failed: %s\n", cmd.c_str());
    std::exit(1);
  }
  return s;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// The body bytes nginx logged for each request of `id` from index `from` on.
std::vector<long long> bytes_sent(const BenchSite& site, const std::string& id, size_t from) {
  std::vector<long long> out;
  auto lines = ondrix::split_lines(ondrix::testing::slurp(site.dir() / "logs/access.log"));
  for (size_t i = from; i < lines.size(); ++i) {
    const std::string& l = lines[i];
    if (l.find("/downloads/file/" + id + " ") == std::string::npos) continue;
    size_t q = l.find('"', l.find('"') + 1);
    std::string rest = l.substr(q + 2);  // "206 157286400 ..."
    rest = rest.substr(rest.find(' ') + 1);
    out.push_back(std::stoll(rest.substr(0, rest.find(' '))));
  }
  return out;
}

size_t log_lines(const BenchSite& site) {
  return ondrix::split_lines(ondrix::testing::slurp(site.dir() / "logs/access.log")).size();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 5 && std::string(argv[1]) == "fetch") {
    ondrix::set_ca_file_for_tests(argv[4]);
    try {
      ondrix::download_file(argv[2], argv[3], "bench");
    } catch (const std::exception& e) {
      std::fprintf(stderr, "%s\n", e.what());
      return 1;
    }
    return 0;
  }

  BenchSite site;
  {
    // Bytes that do not compress, written in blocks.
    std::ofstream out(site.files() / "big", std::ios::binary);
    std::string block(1 << 20, '\0');
    unsigned x = 12345;
    for (long long done = 0; done < kSize; done += static_cast<long long>(block.size())) {
      for (auto& c : block) {
        x = x * 1103515245u + 12345u;
        c = static_cast<char>(x >> 24);
      }
      out.write(block.data(),
                static_cast<std::streamsize>(std::min<long long>(block.size(), kSize - done)));
    }
  }
  const std::string https_port = site.https_url().substr(site.https_url().rfind(':') + 1);

  // The forwarder: 10 ms each way.
  int proxy_port = 0;
  {
    std::string out = shell_run(
        "python3 -c 'import socket; s=socket.socket(); s.bind((\"127.0.0.1\",0)); "
        "print(s.getsockname()[1])'");
    proxy_port = std::stoi(out);
  }
  pid_t proxy = fork();
  if (proxy == 0) {
    std::string script = std::string(ONDRIX_SOURCE_DIR) + "/tests/e2e/remote/delay_proxy.py";
    execlp("python3", "python3", script.c_str(), std::to_string(proxy_port).c_str(), "127.0.0.1",
           https_port.c_str(), "10", nullptr);
    _exit(127);
  }
  for (int i = 0; i < 100; ++i) {
    if (std::system(("curl -s -o /dev/null --max-time 1 http://127.0.0.1:" +
                     std::to_string(proxy_port) + "/ 2>/dev/null; test $? -ne 7")
                        .c_str()) == 0) {
      break;
    }
    usleep(50000);
  }
  const std::string url = "https://127.0.0.1:" + std::to_string(proxy_port) + "/downloads/file/big";
  const fs::path work = site.dir().parent_path() / "out";
  fs::create_directories(work);
  const std::string self = fs::canonical("/proc/self/exe").string();
  const std::string ours =
      self + " fetch " + url + " " + (work / "ours.bin").string() + " " + site.ca();
  const std::string curl =
      "curl -s -o " + (work / "curl.bin").string() + " --cacert " + site.ca() + " " + url;

  std::vector<double> t_ours, t_curl;
  for (int round = 0; round < 5; ++round) {
    fs::remove(work / "ours.bin");
    fs::remove(work / "curl.bin");
    t_curl.push_back(seconds_of(curl));
    t_ours.push_back(seconds_of(ours));
    if (fs::file_size(work / "ours.bin") != static_cast<uintmax_t>(kSize)) return 1;
  }
  const double mb = kSize / 1048576.0;
  std::printf("300 MB over TLS, 20 ms round trip, median of 5 (whole commands)\n");
  std::printf("  download_file: %.2f s (%.0f MiB/s)\n", median(t_ours), mb / median(t_ours));
  std::printf("  curl -o:       %.2f s (%.0f MiB/s)\n", median(t_curl), mb / median(t_curl));
  std::printf("  speed ratio download_file / curl: %.2f\n", median(t_curl) / median(t_ours));

  // Cut at 50 %, then resumed.
  site.conf("--id big --cut " + std::to_string(kSize / 2) + " --cut-times 1");
  fs::remove(work / "ours.bin");
  const size_t from = log_lines(site);
  double resumed = seconds_of(ours);
  for (int i = 0; i < 200 && bytes_sent(site, "big", from).size() < 2; ++i) usleep(10000);
  auto sent = bytes_sent(site, "big", from);
  if (sent.size() != 2 || fs::file_size(work / "ours.bin") != static_cast<uintmax_t>(kSize)) {
    std::fprintf(stderr, "resume: unexpected requests (%zu)\n", sent.size());
    return 1;
  }
  std::printf("cut at 50 %%, resumed: %.2f s in all (2 s of it the wait before the retry)\n",
              resumed);
  std::printf(
      "  bytes before the cut: %lld, after it: %lld (the missing half: %lld; limit +1 MiB: %lld)\n",
      sent[0], sent[1], kSize - kSize / 2, kSize - kSize / 2 + 1048576);

  // The online check from its cache.
  site.conf("--reset");
  ondrix::set_ca_file_for_tests(site.ca());
  ondrix::OnlineConfig cfg;
  cfg.site_base = site.https_url();
  cfg.github_api = cfg.github_web = site.github_base();
  cfg.gh_repo = ondrix::GH_REPO;
  ondrix::OnlineCheck check([cfg] { return cfg; }, ondrix::wall_now);
  auto c0 = std::chrono::steady_clock::now();
  check.check();
  double cold = std::chrono::duration<double>(std::chrono::steady_clock::now() - c0).count();
  constexpr int kCalls = 10000;
  auto t0 = std::chrono::steady_clock::now();
  for (int i = 0; i < kCalls; ++i) check.check();
  double per =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count() / kCalls;
  std::printf(
      "online check: cold %.1f ms (site and GitHub, one request each); cached %.1f us per answer\n",
      cold * 1000, per * 1e6);

  kill(proxy, SIGTERM);
  waitpid(proxy, nullptr, 0);
  return 0;
}
