// The first installation when the connection breaks or the operator stops
// it: during the upload of the package and during the health wait, on a
// bench host behind a 20 ms link (so that the upload of a 40 MB package
// takes long enough to be hit in its middle). The cuts are real: the
// host's sshd ends the connection. Needs root (exit 77 otherwise); the
// host comes from a CTest fixture.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "core/errors.h"
#include "core/log.h"
#include "core/output.h"
#include "deploy/first_install.h"
#include "hosts/ctx.h"
#include "hosts/store.h"
#include "jobs/deploy.h"
#include "packages/package.h"
#include "support/bench_host.h"
#include "support/install_job.h"

namespace fs = std::filesystem;
using namespace ondrix;

namespace {

constexpr const char* kHost = "instc";
constexpr const char* kDir = "/opt/ondrix-report";
constexpr int kPort = 9091;

class InstallCut : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (geteuid() != 0) return;
    dir_ = bench::open_suite_log("install-cut");
    fs::create_directories(dir_ / "big");
    int rc = 0;
    const std::string out =
        bench::sh(bench::command() + " products build " + (dir_ / "pkgs").string() + " 2>&1", &rc);
    ASSERT_EQ(rc, 0) << out;
    pkg_ = bulk_package(dir_ / "pkgs" / "ondrix-report-2.0.71.zip", dir_ / "big", 40);
  }
  static void TearDownTestSuite() { bench::close_suite_log(dir_); }
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "the bench needs root";
    ASSERT_TRUE(bench::host_json(kHost).is_object()) << "bench host " << kHost << " is not up";
    remove_install(kHost, "ondrix-report", kDir);
  }
  void TearDown() override {
    if (geteuid() != 0) return;
    block_ssh(false);
    remove_install(kHost, "ondrix-report", kDir);
  }

  static std::string log_text() {
    std::ifstream in(*LOG().path());
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  // Ends every SSH connection of the host from the server's side.
  static void cut() { bench::sh(bench::command() + " host fault " + kHost + " cut-ssh 2>&1"); }
  // New SSH connections refused (a reset), or accepted again.
  static void block_ssh(bool on) {
    bench::on_host(kHost, on ? "nft add table inet noss && nft add chain inet noss in '{ type "
                               "filter hook input priority 0; }' && nft add rule inet noss in "
                               "tcp dport 22 ct state new reject with tcp reset"
                             : "nft delete table inet noss 2>/dev/null; true");
  }
  // Whether `e` is the upload's progress of the bulk file at a third or more.
  static bool a_third_up(const Json& e) {
    return e.value("t", "") == "progress" && e.value("label", "") == "lib/bulk.bin" &&
           e.value("done", 0LL) * 3 >= e.value("total", 1LL);
  }
  // What the host holds of the installation: its folder's entries, a unit,
  // a Java of the folder.
  static std::string traces() {
    return bench::on_host(kHost, std::string("ls -A ") + kDir +
                                     " 2>/dev/null; test -e "
                                     "/etc/systemd/system/ondrix-report.service && echo unit; "
                                     "pgrep -f '[/]opt/ondrix-report/ondrix-report.jar' "
                                     ">/dev/null && echo java; true");
  }
  // The product opens its port only `ms` after its start, so that the
  // health wait has a first unanswered look.
  static void slow_start(int ms) {
    bench::on_host(kHost, std::string("mkdir -p ") + kDir +
                              "/data && echo healthy_after_ms=" + std::to_string(ms) + " > " +
                              kDir + "/data/fake-behaviour.properties");
  }
  static std::string staged(const std::string& rel) {
    return std::string(kDir) + "/.ondrix-staging/pkg/" + rel;
  }

  static fs::path dir_;
  static fs::path pkg_;
};
fs::path InstallCut::dir_;
fs::path InstallCut::pkg_;

// The upload resumes from what reached the server, and the health wait
// goes on over a new connection: the installation finishes.
TEST_F(InstallCut, CutsDuringTheUploadAndTheHealthWaitAreRidden) {
  slow_start(2000);
  Package pkg(pkg_);
  auto r = bench::login(kHost);
  InstallJob job(install_form(kDir, kPort));
  bool cut_upload = false, cut_wait = false;
  job.on_event = [&](const Json& e) {
    if (!cut_upload && a_third_up(e)) {
      cut_upload = true;
      cut();
    }
    if (!cut_wait && e.value("t", "") == "live" &&
        starts_with(e.value("text", ""), "等待服务启动 …")) {
      cut_wait = true;
      cut();
    }
  };
  CurrentJobScope scope(&job);
  TimeScale fast(10);  // the reconnection's wait and the health polls
  std::optional<HostProductRecord> rec;
  InstallOutcome out = do_install(*r, pkg, Settings(), nullptr, &rec);
  ASSERT_TRUE(cut_upload);
  ASSERT_TRUE(cut_wait);
  EXPECT_TRUE(job.has_prefix("warn", "传输中断（")) << join(job.texts("warn"), "\n");
  EXPECT_TRUE(job.has_prefix("info", "断点续传：已有 ")) << join(job.texts("info"), "\n");
  EXPECT_TRUE(job.has("ok", "上传完成，sha256 校验一致"));
  EXPECT_TRUE(job.has("ok", "OndrixReport 2.0.71 已安装并启动"));
  EXPECT_EQ(out.result["url"], "http://" + r->host() + ":9091/setup");
  ASSERT_TRUE(rec);
  EXPECT_EQ(trim(bench::on_host(kHost, "systemctl is-active ondrix-report")), "active");
  for (const PackageFile& f : pkg.files) {
    if (f.rel != "lib/bulk.bin") continue;
    EXPECT_EQ(
        bench::on_host(kHost, "sha256sum " + std::string(kDir) + "/lib/bulk.bin | cut -c1-64"),
        f.sha256 + "\n");
  }
  EXPECT_EQ(trim(bench::on_host(kHost, "test -e " + staged("") + " && echo left")), "");
}

// A stop during the upload: nothing is installed, the flow says what is
// left on the server, and the next attempt resumes from it.
TEST_F(InstallCut, AStopDuringTheUploadInstallsNothingAndTheNextAttemptResumes) {
  Package pkg(pkg_);
  {
    auto r = bench::login(kHost);
    InstallJob job(install_form(kDir, kPort));
    job.on_event = [&](const Json& e) {
      if (a_third_up(e)) job.stop = true;
    };
    CurrentJobScope scope(&job);
    std::optional<HostProductRecord> rec;
    EXPECT_THROW(do_install(*r, pkg, Settings(), nullptr, &rec), JobCancelled);
    EXPECT_FALSE(rec) << "an installation that never ran was handed back for the store";
    EXPECT_TRUE(
        job.has("warn",
                "已停止上传：还没有安装任何东西；已上传的部分留在服务器的 "
                "/opt/ondrix-report/.ondrix-staging/pkg，再次安装时会从中断处续传（不再安装可以删除"
                "这个目录）"))
        << join(job.texts("warn"), "\n");
    EXPECT_FALSE(job.has("step", "安装"));
  }
  EXPECT_EQ(traces(), ".ondrix-staging\n") << "more than the staged upload on the server";
  EXPECT_EQ(trim(bench::on_host(kHost, "test -s " + staged("lib/bulk.bin.part") + " && echo part")),
            "part");

  auto r = bench::login(kHost);
  InstallJob job(install_form(kDir, kPort));
  CurrentJobScope scope(&job);
  TimeScale fast(10);
  do_install(*r, pkg, Settings(), nullptr, nullptr);
  EXPECT_TRUE(job.has_prefix("info", "断点续传：已有 ")) << join(job.texts("info"), "\n");
  EXPECT_TRUE(job.has("info", "config/application.properties 已在服务器上（校验一致），跳过"))
      << join(job.texts("info"), "\n");
  EXPECT_TRUE(job.has("ok", "OndrixReport 2.0.71 已安装并启动"));
  EXPECT_EQ(trim(bench::on_host(kHost, "systemctl is-active ondrix-report")), "active");
}

// A connection that does not come back during the upload (a sudo account,
// whose staging lies in its home): the flow fails with what is left where,
// the installation folder does not exist, and once the server takes
// connections again the next attempt resumes and finishes.
TEST_F(InstallCut, AConnectionLostForGoodDuringTheUploadSaysWhatIsLeft) {
  Package pkg(pkg_);
  {
    auto r = bench::login(kHost, "nopass");
    InstallJob job(install_form(kDir, kPort));
    bool blocked = false;
    job.on_event = [&](const Json& e) {
      if (!blocked && a_third_up(e)) {
        blocked = true;
        block_ssh(true);
        cut();
      }
    };
    CurrentJobScope scope(&job);
    TimeScale fast(50);  // ten reconnection attempts, 5 to 32 s apart
    try {
      do_install(*r, pkg, Settings(), nullptr, nullptr);
      FAIL() << "installed without a connection";
    } catch (const DeployError& e) {
      EXPECT_STREQ(e.what(), "与服务器的连接断开且无法恢复");
      EXPECT_EQ(e.hint(),
                "还没有安装任何东西；已上传的部分留在服务器的 "
                "/home/nopass/.ondrix-staging/ondrix-report/pkg，再次安装时会从中断处续传");
    }
    ASSERT_TRUE(blocked);
  }
  block_ssh(false);
  EXPECT_EQ(traces(), "") << "something of the installation is on the server";

  auto r = bench::login(kHost, "nopass");
  InstallJob job(install_form(kDir, kPort));
  CurrentJobScope scope(&job);
  TimeScale fast(10);
  do_install(*r, pkg, Settings(), nullptr, nullptr);
  EXPECT_TRUE(job.has_prefix("info", "断点续传：已有 ")) << join(job.texts("info"), "\n");
  EXPECT_TRUE(job.has("ok", "OndrixReport 2.0.71 已安装并启动"));
  EXPECT_EQ(json_text(bench::fake_info(kHost, kPort)["user"]), "nopass");
}

// A stop during the health wait: the product is installed and starting,
// so the deploy job stores it for the host before it ends as cancelled;
// the page's start and status then find it.
TEST_F(InstallCut, AStopDuringTheHealthWaitLeavesTheInstallationStored) {
  slow_start(5000);
  Store store(dir_ / "conf");
  bench::store_login(store, kHost, kHost);
  InstallJob job(install_form(kDir, 19398));
  job.on_event = [&](const Json& e) {
    if (e.value("t", "") == "live" && starts_with(e.value("text", ""), "等待服务启动 …")) {
      job.stop = true;
    }
  };
  CurrentJobScope scope(&job);
  Ctx ctx{store};
  EXPECT_THROW(job_deploy(ctx, Json{{"hosts", {kHost}}, {"package", pkg_.string()}}), JobCancelled);
  const Json stored = store.get(kHost)->value("products", Json()).value("ondrix-report", Json());
  EXPECT_EQ(stored.value("install_dir", ""), kDir) << stored;
  EXPECT_EQ(stored.value("port", 0), 19398) << stored;
  EXPECT_EQ(stored.value("version", ""), "2.0.71") << stored;
}

}  // namespace
