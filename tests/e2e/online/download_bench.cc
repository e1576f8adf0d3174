// Download figures (not a check): a 300 MB file from a download site of the
// bench's own (nginx, TLS, on this machine, listening on a test host's
// gateway address), fetched from inside that host's network namespace, so
// through its link (a 20 ms round trip made by vde_switch + wirefilter), by
// the assistant's download_file and by `curl -o`: whole commands, same file,
// order alternating, median of ROUNDS (default 5), each round printed, with
// the round trip ping measures on the link; then a download cut at 50 % by
// the site and resumed through the same link, with the bytes the site sent
// before and after the cut (its log); then the online check, cold (the
// requests it made, counted in the site's log) and from its cache, on this
// machine.
//
// Usage: download_bench [ROUNDS]            (everything above on a host of its
//                                            own; needs root, else exits 77)
//        download_bench compare HOST.json [ROUNDS]
//                                           (only the comparison, over the link
//                                            of a host that is up)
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
#include "core/text.h"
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

const std::string BENCH = std::string(ONDRIX_SOURCE_DIR) + "/tests/bench/bench";

// The big file: bytes that do not compress, written in blocks.
void write_big(const fs::path& p) {
  std::ofstream out(p, std::ios::binary);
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

// Both commands from inside the host's network namespace, through its
// link; curl first in even rounds, ours first in odd ones.
struct Compare {
  std::string ours, curl;
  fs::path ours_file, curl_file;

  struct Times {
    std::vector<double> ours, curl;
  };

  Times run(int rounds) const {
    std::vector<double> t_ours, t_curl;
    for (int round = 0; round < rounds; ++round) {
      fs::remove(ours_file);
      fs::remove(curl_file);
      if (round % 2 == 0) {
        t_curl.push_back(seconds_of(curl));
        t_ours.push_back(seconds_of(ours));
      } else {
        t_ours.push_back(seconds_of(ours));
        t_curl.push_back(seconds_of(curl));
      }
      if (fs::file_size(ours_file) != static_cast<uintmax_t>(kSize) ||
          fs::file_size(curl_file) != static_cast<uintmax_t>(kSize)) {
        std::fprintf(stderr, "a download came out short\n");
        std::exit(1);
      }
    }
    return {t_ours, t_curl};
  }
};

Compare compare_through(const Json& host, const BenchSite& site, const fs::path& work) {
  const std::string ns = "ip netns exec " + host["netns"].get<std::string>() + " ";
  const std::string url = site.https_url() + "/downloads/file/big";
  const std::string self = fs::canonical("/proc/self/exe").string();
  Compare c;
  c.ours_file = work / "ours.bin";
  c.curl_file = work / "curl.bin";
  c.ours = ns + self + " fetch " + url + " " + c.ours_file.string() + " " + site.ca();
  c.curl = ns + "curl -s -o " + c.curl_file.string() + " --cacert " + site.ca() + " " + url;
  return c;
}

std::string list_of(const std::vector<double>& v) {
  std::string out;
  for (double x : v) out += (out.empty() ? "" : " ") + ondrix::strprintf("%.2f", x);
  return out;
}

// The link's round trip as ping sees it from inside the host (idle): the
// median of 20, in ms.
double link_rtt(const Json& host) {
  const std::string out =
      shell_run("ip netns exec " + host["netns"].get<std::string>() + " ping -n -c 20 -i 0.05 " +
                host["gw"].get<std::string>() + " 2>&1");
  std::vector<double> ms;
  for (const auto& line : ondrix::split_lines(out)) {
    size_t at = line.find("time=");
    if (at != std::string::npos) ms.push_back(std::stod(line.substr(at + 5)));
  }
  return ms.empty() ? -1 : median(ms);
}

void print_compare(const Json& host, double rtt, const Compare::Times& t) {
  const double mb = kSize / 1048576.0;
  const double ours = median(t.ours), curl = median(t.curl);
  std::printf(
      "300 MB (300 000 000 bytes) over TLS from nginx on this machine, fetched inside %s's "
      "network namespace through its link (%s ms round trip added; ping: %.2f ms idle); "
      "whole commands, order alternating, median of %zu\n",
      host["name"].get<std::string>().c_str(), host["link"]["delay_ms"].dump().c_str(), rtt,
      t.ours.size());
  std::printf("  download_file: %.2f s (%.1f MiB/s); rounds: %s\n", ours, mb / ours,
              list_of(t.ours).c_str());
  std::printf("  curl -o:       %.2f s (%.1f MiB/s); rounds: %s\n", curl, mb / curl,
              list_of(t.curl).c_str());
  std::printf("  speed ratio download_file / curl: %.2f\n", curl / ours);
}

int compare_only(const std::string& host_json, int rounds) {
  Json host = Json::parse(std::ifstream(host_json));
  BenchSite site("--listen " + host["gw"].get<std::string>());
  write_big(site.files() / "big");
  const fs::path work = site.dir().parent_path() / "out";
  fs::create_directories(work);
  const double rtt = link_rtt(host);
  auto t = compare_through(host, site, work).run(rounds);
  print_compare(host, rtt, t);
  std::printf("RESULT ours_s=%.3f curl_s=%.3f\n", median(t.ours), median(t.curl));
  return 0;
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
  if ((argc == 3 || argc == 4) && std::string(argv[1]) == "compare") {
    return compare_only(argv[2], argc == 4 ? std::stoi(argv[3]) : 5);
  }
  if (argc > 2) {
    std::fprintf(
        stderr,
        "usage: download_bench [ROUNDS] | compare HOST.json [ROUNDS] | fetch URL DEST CA\n");
    return 2;
  }
  const int rounds = argc == 2 ? std::stoi(argv[1]) : 5;
  if (geteuid() != 0) {
    std::fprintf(stderr, "download_bench needs root (a bench host)\n");
    return 77;
  }

  // A host of its own behind a 20 ms round trip; the site listens on its
  // gateway address.
  const std::string host_json =
      (fs::temp_directory_path() / ("ondrix-dlbench-" + std::to_string(getpid()) + ".json"))
          .string();
  std::system((BENCH + " host down dlbench >/dev/null 2>&1").c_str());
  if (std::system(
          (BENCH + " host up dlbench --delay 20 --json " + host_json + " >/dev/null").c_str()) !=
      0) {
    return 1;
  }
  Json host = Json::parse(std::ifstream(host_json));
  struct HostDown {
    std::string json;
    ~HostDown() {
      std::system((BENCH + " host down dlbench >/dev/null 2>&1").c_str());
      fs::remove(json);
    }
  } host_down{host_json};

  BenchSite site("--listen " + host["gw"].get<std::string>());
  write_big(site.files() / "big");
  const fs::path work = site.dir().parent_path() / "out";
  fs::create_directories(work);
  const Compare cmp = compare_through(host, site, work);
  const double rtt = link_rtt(host);
  print_compare(host, rtt, cmp.run(rounds));
  const std::string& ours = cmp.ours;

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
  std::printf(
      "cut at 50 %% by the site, resumed by download_file through the same link: %.2f s in all "
      "(2 s of it the wait before the retry)\n",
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
  const size_t before = site.requests().size();
  auto c0 = std::chrono::steady_clock::now();
  check.check();
  double cold = std::chrono::duration<double>(std::chrono::steady_clock::now() - c0).count();
  // nginx logs a request once its answer is out: wait for the second.
  const size_t catalogue = site.wait_requests("/api/downloads", 1, before).size();
  const size_t github = site.wait_requests("/releases/latest", 1, before).size();
  const size_t all = site.requests().size() - before;
  constexpr int kCalls = 10000;
  auto t0 = std::chrono::steady_clock::now();
  for (int i = 0; i < kCalls; ++i) check.check();
  double per =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count() / kCalls;
  std::printf(
      "online check, on this machine to the same nginx (not through the link): cold %.1f ms, "
      "%zu requests (%zu to the catalogue, %zu to GitHub's latest release); from its cache %.2f us "
      "per answer (mean of %d), no request\n",
      cold * 1000, all, catalogue, github, per * 1e6, kCalls);
  if (site.requests().size() - before != all) {
    std::fprintf(stderr, "a cached answer made a request\n");
    return 1;
  }

  return 0;
}
