// The online check and the downloads against a real nginx download site on
// loopback (HTTPS with the bench's own CA): catalogue variants, the GitHub
// fallback, certificates, time-outs and failed name resolution, the cache,
// and downloads through servers that ignore Range, answer 416, break off
// or answer 404, plus the two download jobs end to end.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <memory>

#include "bench_site.h"
#include "core/clock.h"
#include "core/errors.h"
#include "core/log.h"
#include "core/output.h"
#include "core/paths.h"
#include "jobs/downloads.h"
#include "online/download.h"
#include "online/https.h"
#include "online/online.h"
#include "support/scripted_job.h"
#include "support/zip_maker.h"

namespace fs = std::filesystem;

namespace ondrix {
namespace {

using testing::BenchSite;
using testing::make_zip;
using testing::ScratchDir;
using testing::slurp;

// A name that fails to resolve without any query leaving this machine: a
// label longer than 63 characters is refused by the resolver itself.
const std::string kNowhere = "https://" + std::string(64, 'x') + ".invalid";

// Borrowed pointer; Environment owns the object. It stays null when the site could not start, and
// Online::SetUp checks that before anything calls site(), which dereferences it unchecked.
BenchSite* g_site = nullptr;

// One site serves the whole test run, so its settings, files and request log carry over from test
// to test. That is why Online::SetUp resets it and why tests note the log's length before they
// count requests.
class Environment : public ::testing::Environment {
 public:
  void SetUp() override {
    try {
      site_ = std::make_unique<BenchSite>();
      g_site = site_.get();
    } catch (const std::exception& e) {
      // The exception ends here on purpose: g_site stays null, and the fixture's tests are then
      // skipped instead of failing.
      std::fprintf(stderr, "no bench site: %s\n", e.what());
    }
  }
  void TearDown() override { site_.reset(); }

 private:
  std::unique_ptr<BenchSite> site_;
};
// The initialiser does the work: it registers the environment before main runs the tests. Google
// Test takes ownership of the object, so it must not be deleted here.
[[maybe_unused]] auto* const g_env = ::testing::AddGlobalTestEnvironment(new Environment);

// Pseudo-random but repeatable content: the same seed gives the same bytes, and a shorter result
// is a prefix of a longer one. Different seeds let a test tell a rewritten file from a kept one of
// equal length.
std::string bytes_of(size_t n, unsigned seed) {
  std::string s(n, '\0');
  unsigned x = seed * 2654435761u + 1;
  for (auto& c : s) {
    // Unsigned arithmetic wraps modulo 2^32, which this generator relies on. The low bits of such
    // a sequence repeat after short periods, so the byte is taken from the top eight.
    x = x * 1103515245u + 12345u;
    c = static_cast<char>(x >> 24);
  }
  return s;
}

// A TCP port on 127.0.0.1 that accepts connections (the kernel's backlog)
// but never answers.
class SilentPort {
 public:
  SilentPort() {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    // Zeroing leaves sin_port at 0, which asks the kernel for any free port; getsockname below
    // reads back the one it chose.
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(fd_, 8);
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
  }
  ~SilentPort() { ::close(fd_); }
  int port() const { return port_; }

 private:
  int fd_ = -1;
  int port_ = 0;
};

// A port nobody listens on.
int refused_port() {
  // The return value is read before the destructor closes the socket, so the number is one the
  // kernel has just handed out and a connection to it is refused instead of left waiting.
  SilentPort p;
  return p.port();
}

class Online : public ::testing::Test {
 protected:
  void SetUp() override {
    // GTEST_SKIP returns from this function only. The test body is not run, but a derived SetUp
    // carries on unless it asks IsSkipped(), and TearDown is still called.
    if (!g_site) GTEST_SKIP() << "the bench's download site could not start (nginx missing?)";
    // Tests switch on things like a 503 status or ignored ranges on the shared site; without the
    // reset these would leak into the next test.
    site().conf("--reset");
    site().set_catalogue(Json::array());
    site().clear_github_release();
    set_ca_file_for_tests(site().ca());
    LOG().open_in(scratch.path());
  }
  void TearDown() override {
    // The log file lies in `scratch`, which is destroyed after TearDown, so it has to be closed
    // first.
    LOG().close();
    // The CA file is a setting of the whole process, not of the fixture, so it must be put back
    // for whatever runs next.
    set_ca_file_for_tests("");
  }
  static BenchSite& site() { return *g_site; }

  // Both GitHub addresses point at the bench, so the fallback is served locally too. Without an
  // argument the platform stays unset.
  OnlineConfig cfg(std::optional<std::string> platform = std::nullopt) const {
    OnlineConfig c;
    c.site_base = site().https_url();
    c.github_api = c.github_web = site().github_base();
    c.gh_repo = GH_REPO;
    c.platform = std::move(platform);
    return c;
  }
  // A check over `c` whose clock is `now`.
  std::unique_ptr<OnlineCheck> checker(OnlineConfig c) {
    // The configuration is copied, but the clock lambda captures `this` and reads `now` at each
    // call. A test therefore moves time by adding to `now`, and the checker must not outlive the
    // fixture.
    return std::make_unique<OnlineCheck>([c] { return c; }, [this] { return now; });
  }
  std::string log_text() const { return LOG().path() ? slurp(*LOG().path()) : ""; }

  ScratchDir scratch;
  double now = 1.8e9;
};

Json release(const std::string& tag) {
  // substr(1) drops the leading "v": tag "v2.3.0" gives "ondrix-deploy-2.3.0-windows-x64.exe". An
  // empty tag would throw std::out_of_range.
  return {{"tag_name", tag},
          {"body", "修复若干问题"},
          {"assets",
           {{{"name", "ondrix-deploy-" + tag.substr(1) + "-windows-x64.exe"},
             {"browser_download_url", "https://gh.example/a.exe"}}}}};
}

TEST_F(Online, SiteProductsAndGithubToolOneRequestEachThenCached) {
  // Only the first entry is marked as a local file with a name. The second has just a version, and
  // the single product expected below shows that it is left out.
  site().set_catalogue(Json::array(
      {{{"id", "dl-report"}, {"version", "2.0.80"}, {"localFile", true}, {"fileName", "r.zip"}},
       {{"id", "dl-wall"}, {"version", "2.0.80"}}}));
  site().set_github_release(release("v2.3.0"));
  auto check = checker(cfg("windows-x64"));
  // Requests of earlier tests are still in the log; counting starts from this index.
  const size_t before = site().requests().size();

  Json r = check->check();
  EXPECT_EQ(r["source"], "site");
  EXPECT_TRUE(r["error"].is_null());
  EXPECT_EQ(r["checked_at"], 1800000000);
  EXPECT_EQ(r["site"], site().https_url());
  EXPECT_EQ(r["products"].size(), 1u);
  EXPECT_EQ(r["products"]["ondrix-report"]["url"],
            site().https_url() + "/downloads/file/dl-report");
  EXPECT_EQ(r["tool"], (Json{{"latest", "2.3.0"},
                             {"url", "https://gh.example/a.exe"},
                             {"file_name", "ondrix-deploy-2.3.0-windows-x64.exe"},
                             {"size_text", ""},
                             {"notes", "修复若干问题"},
                             {"current", "2.2.1"},
                             {"platform", "windows-x64"},
                             {"page", site().https_url() + "/downloads"},
                             {"update", true},
                             {"can_download", true}}));
  auto seen = site().wait_requests("GET", 2, before);
  EXPECT_EQ(seen, (std::vector<std::string>{
                      "GET /api/downloads HTTP/1.1 200",
                      "GET /downloads/file/gh/repos/Ondrix-Data/ondrix_deploy/releases/latest "
                      "HTTP/1.1 200"}));
  EXPECT_NE(log_text().find("  [检查更新] source=site tool=2.3.0 "
                            "products={\"ondrix-report\":\"2.0.80\"}\n"),
            std::string::npos)
      << log_text();

  // At 599 s the first result is still served. check(true) skips the cache, costs requests three
  // and four, and is stamped 1800000599.
  now += 599;
  EXPECT_EQ(check->check(), r);  // from the cache
  EXPECT_EQ(check->check(true)["checked_at"], 1800000599);
  site().wait_requests("GET", 4, before);
  // Now 600 s after the first check but only 1 s after the forced one: the old stamp comes back
  // because the forced result replaced the cached one and restarted its age.
  now += 1;
  EXPECT_EQ(check->check()["checked_at"], 1800000599);
  // 601 s after the forced check the result has expired, so requests five and six go out and the
  // stamp becomes 1800001200.
  now += 600;
  EXPECT_EQ(check->check()["checked_at"], 1800001200);
  EXPECT_EQ(site().wait_requests("GET", 6, before).size(), 6u);
}

TEST_F(Online, EmptyCatalogueNoGithubReleaseAndFailingCatalogue) {
  Json r = checker(cfg("mac-arm64"))->check();
  EXPECT_EQ(r["source"], "site");
  EXPECT_TRUE(r["tool"].is_null());
  EXPECT_TRUE(r["error"].is_null());  // GitHub's 404 is not reported when the site answered
  EXPECT_EQ(r["products"], Json::object());

  // Each checker has its own cache, so the new one below really asks again and meets the 503. With
  // GitHub still answering 404, both reasons must appear in the one message.
  site().conf("--api-status 503");
  Json down = checker(cfg())->check();
  EXPECT_TRUE(down["source"].is_null());
  EXPECT_EQ(down["error"],
            "无法连接官网（官网：服务器返回 HTTP 503；GitHub：服务器返回 HTTP 404）");

  // The catalogue still fails, so this release is the only source left. Its version equals the
  // running 2.2.1, hence no update.
  site().set_github_release(release("v2.2.1"));
  Json gh = checker(cfg())->check();
  EXPECT_EQ(gh["source"], "github");
  EXPECT_FALSE(gh["tool"]["update"]);
  EXPECT_TRUE(gh["tool"]["url"].is_null());  // no platform on Linux
  EXPECT_FALSE(gh["tool"]["can_download"]);
}

TEST_F(Online, CertificateOfAnotherCaIsRefused) {
  // Undoes the CA chosen in SetUp. Both addresses are served by the bench, so the same certificate
  // error is expected for the site and for GitHub.
  set_ca_file_for_tests("");  // the standard list does not hold the bench's CA
  Json r = checker(cfg())->check();
  const std::string cert = "证书校验失败（电脑的时间不对，或网络里有代理 / 防火墙在改写 HTTPS）";
  EXPECT_EQ(r["error"], "无法连接官网（官网：" + cert + "；GitHub：" + cert + "）");
}

TEST_F(Online, SiteTimingOutAndGithubUnresolvable) {
  // Must stay alive during the check: the kernel completes the TCP connection, then the TLS
  // handshake gets no answer. That produces a time-out, where a closed port would produce a
  // refusal.
  SilentPort silent;
  OnlineConfig c = cfg();
  c.site_base = "https://127.0.0.1:" + std::to_string(silent.port());
  c.github_api = c.github_web = kNowhere;
  Json r = checker(c)->check();
  EXPECT_TRUE(r["source"].is_null());
  EXPECT_TRUE(r["tool"].is_null());
  EXPECT_EQ(r["error"], "无法连接官网（官网：连接超时；GitHub：域名解析失败，电脑可能没有联网）");
  EXPECT_NE(log_text().find("  [检查更新] source=null tool=null products={} 错误=无法连接官网（"),
            std::string::npos);
}

TEST_F(Online, ErrorResultServedAgainForOneMinuteOnly) {
  OnlineConfig c = cfg();
  c.site_base = "https://127.0.0.1:" + std::to_string(refused_port());
  c.github_api = c.github_web = kNowhere;
  auto check = checker(c);
  Json first = check->check();
  ASSERT_FALSE(first["error"].is_null());
  // Only the start of the text is matched, because the port number differs from run to run.
  EXPECT_NE(first["error"].get<std::string>().find("官网：Failed to connect to 127.0.0.1 port"),
            std::string::npos)
      << first["error"];
  now += 30;
  EXPECT_EQ(check->check(), first);
  // 30 + 31 = 61 s after the failed check, just past the minute, so the check runs again and is
  // stamped 1800000061. A good result would still have been served at that age.
  now += 31;
  EXPECT_EQ(check->check()["checked_at"], 1800000061);
}

// ------------------------------------------------------------ downloads

// Stops the job once the partial file has reached a size, so that a
// download is cut off part of the way through.
class StopAtSize : public ScriptedJob {
 public:
  StopAtSize(fs::path part, uintmax_t size) : part_(std::move(part)), size_(size) {}
  // The error_code overload matters: before the first write the partial file does not exist, and
  // that must read as "not cancelled" instead of throwing. The test is >=, since the file grows in
  // blocks and may jump past the exact size.
  bool cancel_requested() const override {
    std::error_code ec;
    auto n = fs::file_size(part_, ec);
    return !ec && n >= size_;
  }

 private:
  fs::path part_;
  uintmax_t size_;
};

class Download : public Online {
 protected:
  void SetUp() override {
    Online::SetUp();
    // A skip raised in Online::SetUp only left that function, so it has to be noticed here.
    if (IsSkipped()) return;
    set_time_scale(40);  // the 2/4/6 s waits between attempts
  }
  void TearDown() override {
    // The time scale is shared by the whole process; left at 40 it would affect the tests that
    // follow.
    set_time_scale(1);
    Online::TearDown();
  }
  std::string url(const std::string& id) const {
    return site().https_url() + "/downloads/file/" + id;
  }
  fs::path dest(const std::string& name) const { return scratch.path() / "dl" / name; }
  fs::path part(const std::string& name) const { return scratch.path() / "dl" / (name + ".part"); }
  void write_part(const std::string& name, const std::string& bytes) {
    fs::create_directories(dest(name).parent_path());
    // The temporary stream is closed at the end of the statement, so the bytes are on disk before
    // a download looks at the part.
    std::ofstream(part(name), std::ios::binary) << bytes;
  }
  // download_file with its events and failure text recorded.
  std::string fetch(const std::string& id, const std::string& name,
                    std::optional<long long> expect = std::nullopt) {
    // Makes `job` the current job while the download runs, which is how its events get recorded.
    // An empty result means success, a DeployError becomes "message | hint", and other exceptions
    // reach the test.
    CurrentJobScope scope(&job);
    try {
      download_file(url(id), dest(name), "下载 测试", expect);
      return "";
    } catch (const DeployError& e) {
      return std::string(e.what()) + " | " + e.hint().value_or("");
    }
  }
  // Copies in the order of arrival, so front() is the first bar position and back() the last.
  // Events of several fetches in one test add up.
  std::vector<Json> progress() const {
    std::vector<Json> out;
    for (const auto& e : job.events) {
      if (e["t"] == "progress") out.push_back(e);
    }
    return out;
  }

  ScriptedJob job;
};

TEST_F(Download, ServerIgnoringRangeRewritesThePart) {
  const std::string body = bytes_of(300000, 1);
  site().put_file("norange", body);
  site().conf("--id norange --ranges off");
  // A resume would ask for byte 1000 onwards, but this server sends the whole file with status
  // 200. Appending that would give 301000 bytes beginning with X, so the part has to be
  // overwritten and the count restarted at zero.
  write_part("f.bin", std::string(1000, 'X'));
  const size_t before = site().requests().size();
  EXPECT_EQ(fetch("norange", "f.bin"), "");
  EXPECT_EQ(slurp(dest("f.bin")), body);
  EXPECT_FALSE(fs::exists(part("f.bin")));
  EXPECT_EQ(site().wait_requests("norange", 1, before),
            std::vector<std::string>{"GET /downloads/file/norange HTTP/1.1 200"});
  EXPECT_EQ(progress().back()["done"], 300000);
  EXPECT_EQ(progress().back()["total"], 300000);
}

TEST_F(Download, CompletePartIsAnswered416AndStartsOver) {
  const std::string body = bytes_of(200000, 2);
  site().put_file("whole", body);
  // The resume asks for bytes from 200000 on, one past the last byte 199999, hence the 416. The
  // length alone would look finished; only the differing bytes show that the file was really
  // fetched again.
  write_part("w.bin", bytes_of(200000, 99));  // as long as the file, other bytes
  const size_t before = site().requests().size();
  EXPECT_EQ(fetch("whole", "w.bin"), "");
  EXPECT_EQ(slurp(dest("w.bin")), body);
  EXPECT_EQ(site().wait_requests("whole", 2, before),
            (std::vector<std::string>{"GET /downloads/file/whole HTTP/1.1 416",
                                      "GET /downloads/file/whole HTTP/1.1 200"}));
  // Starting over after a 416 is not treated as a broken connection, so no warning or retry is
  // announced.
  EXPECT_TRUE(job.texts("warn").empty());
}

TEST_F(Download, ResumeTakesTheTotalFromContentRange) {
  const std::string body = bytes_of(500000, 3);
  site().put_file("half", body);
  // No expected size is passed to fetch here. The 206 answer carries only the remaining 250000
  // bytes, so a total taken from the body length would be half of the right one.
  write_part("h.bin", body.substr(0, 250000));
  const size_t before = site().requests().size();
  EXPECT_EQ(fetch("half", "h.bin"), "");
  EXPECT_EQ(slurp(dest("h.bin")), body);
  EXPECT_EQ(site().wait_requests("half", 1, before),
            std::vector<std::string>{"GET /downloads/file/half HTTP/1.1 206"});
  auto p = progress();
  ASSERT_FALSE(p.empty());
  EXPECT_EQ(p.front()["done"], 250000);  // the bar starts where the part ends
  EXPECT_EQ(p.front()["total"], 500000);
}

TEST_F(Download, BodyCutThreeTimesIsResumedThreeTimes) {
  const std::string body = bytes_of(1000000, 4);
  site().put_file("cut3", body);
  // The first three answers break off after 200000 bytes each, leaving parts of 200000, 400000 and
  // 600000. The fourth request delivers the last 400000.
  site().conf("--id cut3 --cut 200000 --cut-times 3");
  const size_t before = site().requests().size();
  EXPECT_EQ(fetch("cut3", "c.bin", 1000000), "");
  EXPECT_EQ(slurp(dest("c.bin")), body);
  auto warns = job.texts("warn");
  ASSERT_EQ(warns.size(), 3u);
  for (int i = 0; i < 3; ++i) {
    EXPECT_TRUE(starts_with(warns[i], "网络中断（")) << warns[i];
    // The announced wait grows with the attempt: 2, 4, then 6 seconds. The text keeps these
    // figures although the fixture shortens the real waits.
    EXPECT_TRUE(
        ends_with(warns[i], strprintf("），%d 秒后接着下载（第 %d/3 次）…", 2 * (i + 1), i + 1)))
        << warns[i];
  }
  // Each resumed attempt restarts the bar where the part ends.
  std::vector<long long> restarts;
  // For each warning, find the first progress event after it: that is where the resumed attempt
  // put the bar. Writing i + 1 < size() avoids the unsigned wrap that size() - 1 would have with
  // no events.
  for (size_t i = 0; i + 1 < job.events.size(); ++i) {
    if (job.events[i]["t"] != "warn") continue;
    for (size_t j = i + 1; j < job.events.size(); ++j) {
      if (job.events[j]["t"] != "progress") continue;
      EXPECT_EQ(job.events[j]["total"], 1000000);
      restarts.push_back(job.events[j]["done"].get<long long>());
      break;
    }
  }
  EXPECT_EQ(restarts, (std::vector<long long>{200000, 400000, 600000}));
  auto seen = site().wait_requests("cut3", 4, before);
  EXPECT_EQ(seen.size(), 4u);
  // With no part on disk the first request is a plain one answered 200; the later ones ask for a
  // range and get 206.
  EXPECT_TRUE(ends_with(seen[0], " 200"));
  for (size_t i = 1; i < seen.size(); ++i) EXPECT_TRUE(ends_with(seen[i], " 206")) << seen[i];
}

TEST_F(Download, BodyCutFourTimesFailsAndKeepsThePart) {
  site().put_file("cut4", bytes_of(2000000, 5));
  // One first attempt plus three retries are all cut, which uses up the allowance: 4 x 200000 =
  // 800000 bytes are in the part when the error is raised. The last failure gives no further
  // warning, so three are counted.
  site().conf("--id cut4 --cut 200000 --cut-times 4");
  std::string err = fetch("cut4", "d.bin");
  EXPECT_TRUE(starts_with(err, "下载中断：")) << err;
  EXPECT_TRUE(
      ends_with(err, " | 网络恢复后重试会接着已下载的部分继续；也可以到官网下载中心手动下载"))
      << err;
  EXPECT_EQ(job.texts("warn").size(), 3u);
  EXPECT_EQ(fs::file_size(part("d.bin")), 800000u);
  EXPECT_FALSE(fs::exists(dest("d.bin")));
}

TEST_F(Download, NotFoundFailsAtOnce) {
  const size_t before = site().requests().size();
  EXPECT_EQ(fetch("missing", "m.bin"),
            "下载失败：服务器返回 HTTP 404 | 请稍后重试，或到官网下载中心手动下载");
  EXPECT_TRUE(job.texts("warn").empty());
  EXPECT_EQ(site().wait_requests("missing", 1, before).size(), 1u);
  // Time for an unwanted retry to show up: the first wait of 2 s shrinks to 50 ms at a time scale
  // of 40. Only then does the second count prove that a 404 is final.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(site().requests_with("missing", before).size(), 1u);
}

TEST_F(Download, StopKeepsThePartAndTheNextDownloadGoesOn) {
  const std::string body = bytes_of(8 << 20, 6);
  site().put_file("big", body);
  const size_t first = site().requests().size();
  {
    // A job of its own, not the fixture's, so that progress() further down holds only the events
    // of the second download.
    StopAtSize stopping(part("b.bin"), 1 << 20);
    CurrentJobScope scope(&stopping);
    EXPECT_THROW(download_file(url("big"), dest("b.bin"), "下载", std::nullopt), JobCancelled);
  }
  ASSERT_TRUE(fs::exists(part("b.bin")));
  const auto kept = fs::file_size(part("b.bin"));
  EXPECT_GT(kept, 0u);
  // Smaller than the 8 MiB body, so the stop really came midway; otherwise the resume below would
  // prove nothing.
  EXPECT_LT(kept, body.size());
  // The site logs a request when it ends, so the stopped one may show up
  // late; count from after it.
  site().wait_requests("big", 1, first);
  const size_t before = site().requests().size();
  EXPECT_EQ(fetch("big", "b.bin"), "");
  EXPECT_EQ(slurp(dest("b.bin")), body);
  EXPECT_EQ(site().wait_requests("big", 1, before),
            std::vector<std::string>{"GET /downloads/file/big HTTP/1.1 206"});
  EXPECT_EQ(progress().front()["done"], static_cast<long long>(kept));
}

// ------------------------------------------------------------ the jobs

class Jobs : public Download {
 protected:
  void SetUp() override {
    Download::SetUp();
    if (IsSkipped()) return;
    // Kept so that TearDown can restore the process-wide directories; the copy below changes only
    // the three paths the jobs must not share with the real installation.
    saved_dirs_ = dirs();
    Dirs d = saved_dirs_;
    d.conf_dir = scratch.path() / "conf";
    d.app_dir = d.script_dir = scratch.path() / "app";
    set_dirs(d);
    fs::create_directories(home() / "Downloads");
    // Copied into a string before setenv, which may invalidate the pointer returned by getenv.
    old_home_ = std::getenv("HOME") ? std::getenv("HOME") : "";
    ::setenv("HOME", home().c_str(), 1);
    ::setenv("ONDRIX_DEPLOY_SITE", site().https_url().c_str(), 1);
    // The built-in site address cannot be resolved, so a job that ignored ONDRIX_DEPLOY_SITE would
    // fail here instead of reaching a server outside the bench.
    set_online_defaults({kNowhere, site().github_base(), site().github_base()});
  }
  void TearDown() override {
    // TearDown also runs after a skip, when saved_dirs_ and old_home_ were never filled; restoring
    // them then would overwrite good values with empty ones.
    if (!IsSkipped()) {
      set_dirs(saved_dirs_);
      ::setenv("HOME", old_home_.c_str(), 1);
      ::unsetenv("ONDRIX_DEPLOY_SITE");
      ::unsetenv("ONDRIX_DEPLOY_PLATFORM");
    }
    Download::TearDown();
  }
  fs::path home() const { return scratch.path() / "home"; }
  fs::path uploads() const { return dirs().conf_dir / "uploads"; }
  std::string zip_bytes(const std::vector<std::pair<std::string, std::string>>& members) {
    fs::path p = scratch.path() / "made.zip";
    // Members are stored uncompressed, so their bytes appear as they are in the archive and
    // DamagedZipIsDeleted can find and alter one.
    make_zip(p, members, /*deflate=*/false);
    return slurp(p);
  }
  // Puts the file on the site and makes it the only catalogue entry. The bytes can be fetched
  // under `id`, whatever `file_name` says.
  void offer(const std::string& id, const std::string& version, const std::string& file_name,
             const std::string& bytes) {
    site().put_file(id, bytes);
    site().set_catalogue(Json::array({{{"id", id},
                                       {"version", version},
                                       {"localFile", true},
                                       {"fileName", file_name},
                                       {"fileSize", "0.1 MB"}}}));
  }
  // Same "message | hint" form as fetch, for any job. A missing hint leaves the text ending in " |
  // ", and an empty string means that nothing was thrown.
  std::string failure(const std::function<void()>& f) {
    CurrentJobScope scope(&job);
    try {
      f();
    } catch (const DeployError& e) {
      return std::string(e.what()) + " | " + e.hint().value_or("");
    }
    return "";
  }
  Json run(const std::function<Json()>& f) {
    CurrentJobScope scope(&job);
    return f();
  }

 private:
  Dirs saved_dirs_;
  std::string old_home_;
};

TEST_F(Jobs, PackageIsDownloadedCheckedAndNamedForItsProduct) {
  const std::string bytes = zip_bytes({{"ondrix-report-2.0.80/ondrix-report.jar", "jar"},
                                       {"ondrix-report-2.0.80/install.sh", "#!/bin/sh\n"}});
  // The catalogue's file name climbs out of its directory. The path expected below is built from
  // product and version instead, so the file still lands in uploads.
  offer("dl-report", "2.0.80", "../../x.zip", bytes);
  Json r = run([] { return download_package("ondrix-report"); });
  const fs::path saved = uploads() / "ondrix-report-2.0.80.zip";
  EXPECT_EQ(r["path"], saved.string());
  EXPECT_EQ(r["name"], "ondrix-report-2.0.80.zip");
  EXPECT_EQ(r["size"], static_cast<long long>(bytes.size()));
  EXPECT_EQ(r["product"], "ondrix-report");
  EXPECT_EQ(r["version"], "2.0.80");
  EXPECT_EQ(r["dir"], uploads().string());
  EXPECT_EQ(r["reused"], false);
  EXPECT_GT(r["mtime"].get<long long>(), 0);
  EXPECT_EQ(slurp(saved), bytes);
  EXPECT_EQ(job.texts("step"),
            (std::vector<std::string>{"查询官网上 OndrixReport 的最新版本",
                                      "下载安装包 ondrix-report-2.0.80.zip", "校验安装包完整性"}));
  auto oks = job.texts("ok");
  ASSERT_EQ(oks.size(), 3u);
  EXPECT_EQ(oks[0], "OndrixReport 最新版 2.0.80（0.1 MB）");
  EXPECT_TRUE(starts_with(oks[1], "安装包完整（")) << oks[1];
  EXPECT_EQ(oks[2], "确认是 OndrixReport 的安装包");
}

TEST_F(Jobs, ZipOfAnotherProductIsDeleted) {
  // Catalogue id and file name both say report; only the jar inside says wall. The content must
  // decide.
  offer("dl-report", "2.0.80", "ondrix-report-2.0.80.zip",
        zip_bytes({{"ondrix-wall-2.0.80/ondrix-wall.jar", "jar"}}));
  EXPECT_EQ(failure([] { download_package("ondrix-report"); }),
            "下载到的安装包不是 OndrixReport 的（里面是 OndrixWall） | "
            "已丢弃这个文件，没有部署任何东西；请到官网下载中心核对，或手动选择正确的安装包");
  // Empty means that neither the zip nor a leftover .part remains.
  EXPECT_TRUE(fs::is_empty(uploads()));
}

TEST_F(Jobs, DamagedZipIsDeleted) {
  std::string bytes = zip_bytes({{"ondrix-report.jar", std::string(5000, 'j')}});
  // Searching for 100 j's in a row passes over the single j in the member's name, and 50 further
  // on is still inside its data. Sizes and headers stay intact, so only the member's CRC-32 no
  // longer matches.
  bytes[bytes.find(std::string(100, 'j')) + 50] = 'k';
  offer("dl-report", "2.0.80", "ondrix-report-2.0.80.zip", bytes);
  EXPECT_EQ(failure([] { download_package("ondrix-report"); }),
            "下载的安装包不完整（ondrix-report.jar 损坏） | 请重试；反复出现请手动到官网下载");
  EXPECT_TRUE(fs::is_empty(uploads()));
}

TEST_F(Jobs, SameFileInDownloadsIsReused) {
  const std::string bytes = zip_bytes({{"ondrix-wall.jar", "jar"}});
  offer("dl-wall", "2.0.90", "ondrix-wall-2.0.90.zip", bytes);
  // Same name and same bytes as the offer. The request log below then holds a single HEAD, so the
  // site was asked about the file but its body was not fetched again.
  std::ofstream(home() / "Downloads" / "ondrix-wall-2.0.90.zip", std::ios::binary) << bytes;
  const size_t before = site().requests().size();
  Json r = run([] { return download_package("ondrix-wall"); });
  EXPECT_EQ(r["reused"], true);
  EXPECT_EQ(r["path"], (home() / "Downloads" / "ondrix-wall-2.0.90.zip").string());
  EXPECT_FALSE(fs::exists(uploads() / "ondrix-wall-2.0.90.zip"));
  EXPECT_EQ(site().wait_requests("dl-wall", 1, before),
            std::vector<std::string>{"HEAD /downloads/file/dl-wall HTTP/1.1 200"});
  EXPECT_NE(std::find(job.texts("ok").begin(), job.texts("ok").end(),
                      "本机已经有同版本安装包，不用重复下载：" + r["path"].get<std::string>()),
            job.texts("ok").end());
}

TEST_F(Jobs, PackageMissingFromTheSite) {
  EXPECT_EQ(failure([] { download_package("ondrix-datalink"); }),
            "官网下载中心里没有找到 Ondrix DodaDivu 的安装包 | 请手动获取安装包后拖进窗口");
  ::setenv("ONDRIX_DEPLOY_SITE", ("https://127.0.0.1:" + std::to_string(refused_port())).c_str(),
           1);
  // The address changed after the first call, so the job has to read the variable on each run. The
  // hint must quote the configured address, not a built-in one.
  std::string err = failure([] { download_package("ondrix-datalink"); });
  EXPECT_TRUE(starts_with(err, "无法连接官网（官网：")) << err;
  EXPECT_TRUE(ends_with(err, "| 请检查这台电脑的网络；也可以手动到 " +
                                 std::string(std::getenv("ONDRIX_DEPLOY_SITE")) +
                                 "/downloads 下载，再把 zip 拖进「选择安装包」窗口"))
      << err;
}

TEST_F(Jobs, ToolIntoDownloadsWithTheHowTo) {
  ::setenv("ONDRIX_DEPLOY_PLATFORM", "windows-x64", 1);
  const std::string bytes = bytes_of(100000, 7);
  offer("dl-deploy-win", "2.3.0", "", bytes);
  Json r = run([] { return download_tool(); });
  const fs::path saved = home() / "Downloads" / "Ondrix部署助手-2.3.0.zip";
  EXPECT_EQ(r,
            (Json{{"path", saved.string()},
                  {"name", "Ondrix部署助手-2.3.0.zip"},
                  {"dir", (home() / "Downloads").string()},
                  {"version", "2.3.0"},
                  {"howto",
                   {"先退出当前的部署助手（界面左下角「退出程序」，或右下角通知区图标右键 → 退出）",
                    "再双击新下载的 exe 运行；旧版本的 exe 可以删除"}}}));
  EXPECT_EQ(slurp(saved), bytes);
  EXPECT_EQ(job.texts("info"), r["howto"].get<std::vector<std::string>>());
  EXPECT_EQ(job.texts("ok"), std::vector<std::string>{"最新版 2.3.0（当前 2.2.1）"});

  // Equal to the running version, so there is nothing to download, and the error comes without a
  // hint.
  offer("dl-deploy-win", "2.2.1", "", bytes);
  EXPECT_EQ(failure([] { download_tool(); }), "当前 2.2.1 已经是最新版本 | ");
  ::setenv("ONDRIX_DEPLOY_PLATFORM", "mac-arm64", 1);
  // 2.4.0 is newer than the running version, so the refusal can only come from the platform: the
  // catalogue offers nothing but the Windows entry.
  offer("dl-deploy-win", "2.4.0", "", bytes);
  EXPECT_EQ(failure([] { download_tool(); }),
            "这个系统暂时没有可下载的安装包 | 请到 " + site().https_url() + "/downloads 查看");
}

}  // namespace
}  // namespace ondrix
