// Figures for opening packages and inspecting JDK archives (not a check):
//   1. opening a package of about --package-mb MB (unzip + SHA-256 of every
//      file, progress reported to a job) against `unzip -q` followed by
//      `sha256sum` of the extracted files: median of --runs, interleaved;
//   2. inspecting a JDK archive of about --jdk-mb MB (release file and
//      bin/java early, and release last as in a folder-sorted archive):
//      bytes read and time against `tar tzf` of the whole archive;
//   3. peak memory above idle while a fresh process opens a package of
//      about --big-mb MB.
// Usage: packages_bench [--dir DIR] [--package-mb 300] [--jdk-mb 190]
//                       [--big-mb 1024] [--runs 5]
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "core/output.h"
#include "core/text.h"
#include "packages/jdk.h"
#include "packages/package.h"
#include "support/archives.h"

namespace fs = std::filesystem;
using namespace ondrix;

namespace {

// Takes the events so that progress is produced as in a job, keeps none.
class SinkJob : public JobChannel {
 public:
  void emit(Json ev) override {
    if (ev.value("t", "") == "progress") ++progress;
  }
  std::pair<bool, Json> ask(Json) override { return {true, Json()}; }
  bool cancel_requested() const override { return false; }
  long progress = 0;
};

double now() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// A deterministic byte stream: noise (like compressed class files) or
// words (like scripts, configuration, web assets).
struct Gen {
  uint64_t x = 88172645463325252ull;
  uint64_t next() {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    return x;
  }
  std::string buf = std::string(1 << 16, '\0');
  void noise(std::ofstream& out, size_t n) {
    while (n > 0) {
      size_t k = std::min(n, buf.size());
      for (size_t i = 0; i + 8 <= k; i += 8) {
        uint64_t v = next();
        std::memcpy(&buf[i], &v, 8);
      }
      out.write(buf.data(), static_cast<std::streamsize>(k));
      n -= k;
    }
  }
  // Half noise, half words, in 4 KiB runs: compresses to about 60 %, as
  // the modules and libraries of a JDK do.
  void mixed(std::ofstream& out, size_t n) {
    for (size_t done = 0; done < n; done += 4096) {
      size_t k = std::min<size_t>(4096, n - done);
      if ((done / 4096) % 2) {
        noise(out, k);
      } else {
        words(out, k);
      }
    }
  }
  void words(std::ofstream& out, size_t n) {
    static const char* const dict[] = {"server", "report", "config", "value", "user",  "function",
                                       "return", "const",  "data",   "<div>", "class", "import",
                                       "ondrix", "table",  "=",      "{",     "}"};
    std::string s;
    while (s.size() < n) {
      s += dict[next() % 17];
      s += (next() % 9 == 0) ? '\n' : ' ';
    }
    out.write(s.data(), static_cast<std::streamsize>(n));
  }
};

// A product package of about `mb` MB unpacked: a big product jar, library
// jars, many small text files.
fs::path make_package(const fs::path& dir, const std::string& name, size_t mb) {
  fs::path zip = dir / name;
  if (fs::exists(zip)) return zip;
  fs::path src = dir / (name + ".src");
  fs::remove_all(src);
  fs::create_directories(src / "lib");
  fs::create_directories(src / "web");
  Gen g;
  const size_t total = mb << 20;
  std::vector<testing::ArchiveEntry> entries;
  const std::string top = "ondrix-report-2.0.71/";
  {
    // The jar: a manifest and noise (stored, as a jar's content already is).
    fs::path big = src / "jar-content.bin";
    std::ofstream out(big, std::ios::binary);
    g.noise(out, total * 4 / 10);
    out.close();
    std::string mf =
        "Manifest-Version: 1.0\r\nStart-Class: x.OndrixDataApplication\r\n"
        "Product-Version: 2.0.71\r\n\r\n";
    testing::write_zip(src / "ondrix-report.jar",
                       {{"META-INF/MANIFEST.MF", mf}, {"BOOT-INF/lib/all.bin", "", big, true}});
    fs::remove(big);
    entries.push_back({top + "ondrix-report.jar", "", src / "ondrix-report.jar"});
  }
  for (int i = 0; i < 40; ++i) {
    fs::path p = src / "lib" / strprintf("lib-%d.jar", i);
    std::ofstream out(p, std::ios::binary);
    g.noise(out, total * 3 / 10 / 40);
    out.close();
    entries.push_back({top + "lib/" + p.filename().string(), "", p});
  }
  const int small = 3000;
  for (int i = 0; i < small; ++i) {
    fs::path p = src / "web" / strprintf("asset-%d.js", i);
    std::ofstream out(p, std::ios::binary);
    g.words(out, total * 3 / 10 / small);
    out.close();
    entries.push_back({top + "web/" + p.filename().string(), "", p});
  }
  entries.push_back({top + "install.sh", "#!/bin/bash\necho install\n"});
  entries.push_back({top + "start.sh", "#!/bin/bash\necho start\n"});
  testing::write_zip(zip, entries);
  fs::remove_all(src);
  return zip;
}

// A JDK-like archive of about `mb` MB; `release_last` puts the release file
// after everything else (a folder-sorted archive).
fs::path make_jdk(const fs::path& dir, const std::string& name, size_t mb, bool release_last) {
  fs::path tgz = dir / name;
  if (fs::exists(tgz)) return tgz;
  fs::path src = dir / (name + ".src");
  fs::create_directories(src);
  Gen g;
  const std::string top = "jdk-21.0.5+11/";
  std::vector<testing::ArchiveEntry> entries = {{top}, {top + "NOTICE", "notice"}, {top + "bin/"}};
  for (const char* tool : {"jar", "jarsigner", "java", "javac", "javadoc", "jcmd", "jshell"}) {
    entries.push_back({top + "bin/" + tool, std::string(60000, 'b')});
  }
  testing::ArchiveEntry release{top + "release",
                                "IMPLEMENTOR=\"Eclipse Adoptium\"\nJAVA_VERSION=\"21.0.5\"\n"
                                "OS_ARCH=\"x86_64\"\nOS_NAME=\"Linux\"\n"};
  if (!release_last) entries.push_back(release);
  for (int i = 0; i < 8; ++i) {
    fs::path p = src / strprintf("part-%d", i);
    std::ofstream out(p, std::ios::binary);
    // Uncompressed about 1.6 times the archive's size.
    g.mixed(out, (mb << 20) * 16 / 10 / 8);
    out.close();
    entries.push_back({top + (i < 6 ? "jmods/" : "lib/") + strprintf("m%d", i), "", p});
  }
  if (release_last) entries.push_back(release);
  testing::write_tar(tgz, entries);
  fs::remove_all(src);
  return tgz;
}

long proc_status_kb(const char* key) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(key, 0) == 0) return std::atol(line.c_str() + std::strlen(key));
  }
  return -1;
}

long long rchar() {
  std::ifstream in("/proc/self/io");
  std::string k;
  long long v = 0;
  while (in >> k >> v) {
    if (k == "rchar:") return v;
  }
  return -1;
}

int run(const std::string& cmd) {
  int rc = std::system(cmd.c_str());
  if (rc != 0) std::fprintf(stderr, "command failed (%d): %s\n", rc, cmd.c_str());
  return rc;
}

int open_only(const char* path) {
  long idle = proc_status_kb("VmRSS:");
  SinkJob job;
  CurrentJobScope scope(&job);
  {
    Package p{fs::path(path)};
    std::printf("%ld %ld %zu %lld %ld\n", idle, proc_status_kb("VmHWM:"), p.files.size(),
                p.total_size(), job.progress);
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  fs::path dir = fs::temp_directory_path() / "ondrix-packages-bench";
  size_t package_mb = 300, jdk_mb = 190, big_mb = 1024;
  int runs = 5;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--open-only" && i + 1 < argc) return open_only(argv[i + 1]);
    if (i + 1 >= argc) break;
    if (a == "--dir") dir = argv[++i];
    if (a == "--package-mb") package_mb = std::stoul(argv[++i]);
    if (a == "--jdk-mb") jdk_mb = std::stoul(argv[++i]);
    if (a == "--big-mb") big_mb = std::stoul(argv[++i]);
    if (a == "--runs") runs = std::stoi(argv[++i]);
  }
  fs::create_directories(dir / "tmp");
  ::setenv("TMPDIR", (dir / "tmp").c_str(), 1);

  // 1. Opening a package against unzip + sha256sum.
  if (package_mb > 0) {
    fs::path zip = make_package(dir, strprintf("ondrix-report-%zumb.zip", package_mb), package_mb);
    const std::string out = (dir / "unzipped").string();
    const std::string theirs = "unzip -q -d " + shell_quote(out) + " " + shell_quote(zip.string()) +
                               " && find " + shell_quote(out) +
                               " -type f -print0 | xargs -0 sha256sum >/dev/null";
    std::vector<double> ours_t, theirs_t;
    long progress = 0;
    long long total = 0;
    for (int r = -1; r < runs; ++r) {  // round -1 warms the page cache
      {
        SinkJob job;
        CurrentJobScope scope(&job);
        double t = now();
        Package p(zip);
        double dt = now() - t;
        total = p.total_size();
        progress = job.progress;
        if (r >= 0) ours_t.push_back(dt);
      }
      fs::remove_all(out);
      double t = now();
      if (run(theirs) != 0) return 1;
      double dt = now() - t;
      if (r >= 0) theirs_t.push_back(dt);
      fs::remove_all(out);
    }
    std::printf(
        "open package %s (%.0f MB unpacked, %.0f MB zip): ours %.2f s (%ld progress events), "
        "unzip -q + sha256sum %.2f s, ratio %.2f\n",
        zip.filename().c_str(), total / 1048576.0, fs::file_size(zip) / 1048576.0, median(ours_t),
        progress, median(theirs_t), median(ours_t) / median(theirs_t));
  }

  // 2. Inspecting a JDK archive against tar tzf.
  if (jdk_mb > 0) {
    for (bool last : {false, true}) {
      fs::path tgz = make_jdk(
          dir, strprintf("jdk-21-%zumb%s.tar.gz", jdk_mb, last ? "-sorted" : ""), jdk_mb, last);
      std::vector<double> ours_t, tar_t;
      long long bytes = 0;
      for (int r = -1; r < runs; ++r) {
        long long before = rchar();
        double t = now();
        JdkInfo j = inspect_jdk(tgz);
        double dt = now() - t;
        bytes = rchar() - before;
        if (j.major != 21 || !j.has_java) std::fprintf(stderr, "unexpected JDK reading\n");
        if (r >= 0) ours_t.push_back(dt);
        t = now();
        if (run("tar tzf " + shell_quote(tgz.string()) + " >/dev/null") != 0) return 1;
        if (r >= 0) tar_t.push_back(now() - t);
      }
      std::printf("inspect JDK %s (%.0f MB, release %s): read %.2f MB in %.4f s; tar tzf %.2f s\n",
                  tgz.filename().c_str(), fs::file_size(tgz) / 1048576.0, last ? "last" : "early",
                  bytes / 1048576.0, median(ours_t), median(tar_t));
    }
  }

  // 3. Peak memory of a fresh process opening a big package.
  if (big_mb > 0) {
    fs::path zip = make_package(dir, strprintf("ondrix-report-%zumb.zip", big_mb), big_mb);
    std::string cmd = shell_quote(fs::canonical("/proc/self/exe").string()) + " --open-only " +
                      shell_quote(zip.string());
    FILE* p = ::popen(cmd.c_str(), "r");
    long idle = 0, hwm = 0, progress = 0;
    size_t files = 0;
    long long total = 0;
    if (!p || std::fscanf(p, "%ld %ld %zu %lld %ld", &idle, &hwm, &files, &total, &progress) != 5) {
      std::fprintf(stderr, "open-only run failed\n");
      return 1;
    }
    ::pclose(p);
    std::printf(
        "peak memory opening %s (%.0f MB, %zu files, %ld progress events): idle %.1f MiB, "
        "peak %.1f MiB, %.1f MiB above idle\n",
        zip.filename().c_str(), total / 1048576.0, files, progress, idle / 1024.0, hwm / 1024.0,
        (hwm - idle) / 1024.0);
  }
  return 0;
}
