// The checklist before a first installation, the font install and the
// firewall opening on real bench hosts: the real probe over SSH and sudo,
// the bench's package-manager and firewall layers, a small disk, a hidden
// gzip, other distributions through /etc/os-release.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>

#include "core/log.h"
#include "core/output.h"
#include "deploy/env_check.h"
#include "inspect/probe.h"
#include "jobs/status.h"
#include "support/bench_host.h"
#include "support/scripted_job.h"

namespace fs = std::filesystem;
using namespace ondrix;
using namespace ondrix::bench;

namespace {

// Runs the environment probe, and the checklist, font install and firewall opening that depend on
// it, against live bench hosts. Each test logs in and gets an EnvInfo from probe_env, then passes
// it, or its pkg value, to the function under test. That function's output lands in a ScriptedJob,
// which has to be the current job (CurrentJobScope) during the call; the assertions then read its
// events, texts and questions. An EnvInfo is a snapshot, so a test that changed the host probes
// again. The tests share their hosts, so state left behind by one can break another.
constexpr long long kMiB = 1048576;
using Line = std::pair<std::string, std::string>;

class EnvBench : public ::testing::Test {
 protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "the bench needs root";
    ASSERT_TRUE(host_json("inst-env").is_object() && host_json("inst-fwd").is_object())
        << "bench hosts are not up";
  }
  void TearDown() override {
    // GoogleTest calls TearDown even after SetUp skipped the test, so the root check is needed
    // here as well.
    if (geteuid() != 0) return;
    set_os_release("inst-env", "");
    // Forgets the packages installed on the bench and lifts the offline state. Without this, the
    // font test could find fontconfig present at its start, or a later install could still fail as
    // offline.
    on_host("inst-env", "rm -rf /var/lib/bench-pkg /etc/bench-pkg/offline /var/log/bench-pkg.log");
  }

  // The checklist's lines after its step, and its blocking reasons.
  static std::pair<std::vector<Line>, std::vector<std::string>> checklist(const EnvInfo& env,
                                                                          const std::string& dir,
                                                                          int port,
                                                                          const PackageNeeds& pkg) {
    ScriptedJob job;
    CurrentJobScope scope(&job);
    std::vector<std::string> blocking = env_report(env, dir, port, pkg);
    std::vector<Line> lines;
    // Event 0 is the step heading, so the lines start at 1. With no events at all the loop does
    // not run.
    for (size_t i = 1; i < job.events.size(); ++i) {
      lines.emplace_back(job.events[i]["t"], job.events[i]["text"]);
    }
    return {lines, blocking};
  }
};

// Kind and text must both match in full, including the padding between a line's label and its
// message.
bool has_line(const std::vector<Line>& lines, const std::string& kind, const std::string& text) {
  return std::find(lines.begin(), lines.end(), Line{kind, text}) != lines.end();
}

TEST_F(EnvBench, SmallDiskAndMissingGzipBlockAsRootAndAsSudoAccount) {
  for (const char* account : {"root", "sudopw"}) {
    SCOPED_TRACE(account);
    auto r = login("inst-env", account);
    EnvInfo env = probe_env(*r, "ondrix-report", "/opt/small/ondrix-report", 9091);
    auto [lines, blocking] =
        checklist(env, "/opt/small/ondrix-report", 9091, {"ondrix-report", 21, 100 * kMiB});
    // The whole list is compared, so the systemd, font and firewall findings below have to stay
    // warnings and must not block. The required space is 2 * 100 + 1024 = 1224 MB, or 1.195 GB,
    // which the line shows as 1.2 GB.
    EXPECT_EQ(blocking, (std::vector<std::string>{"磁盘空间不足", "缺少 gzip"}));
    // 100 MB twice plus 1024 MB, against a 64 MB file system.
    EXPECT_TRUE(
        has_line(lines, "fail", "磁盘      /opt/small 剩余 64.0 MB，不够（至少需要 1.2 GB）"))
        << Json(lines).dump();
    EXPECT_TRUE(has_line(lines, "fail", "缺少命令 gzip"));
    EXPECT_TRUE(has_line(lines, "warn", "systemd   不可用：将以后台进程运行，不会开机自启"));
    EXPECT_TRUE(
        has_line(lines, "ok", "Java      21.0.5（/usr/lib/jvm/java-21-openjdk-amd64/bin/java）"));
    EXPECT_TRUE(
        has_line(lines, "warn",
                 "字体库    缺少 fontconfig 或 freetype：服务能启动，但导出 PDF / 图片可能报错"));
    EXPECT_TRUE(has_line(lines, "warn", "防火墙    ufw 未放行 9091（安装完成后可自动放行）"));
    // tar is present, so the missing gzip must not be reported as a missing tar too.
    EXPECT_FALSE(has_line(lines, "fail", "缺少命令 tar"));
  }
}

TEST_F(EnvBench, EachFamilyGetsItsOwnManagerOrTheManualPath) {
  // The host has dnf only (this machine's apt-get hidden).
  struct Case {
    const char* os_release;
    const char* family;
    // The manager the probe should settle on; nullopt when the family's own one is absent or the
    // family is unknown, even though dnf is there.
    std::optional<std::string> pkg;
    const char* line;  // the family line of the checklist, "" for none
  } cases[] = {
      {"", "debian", std::nullopt,
       "包管理器  Debian / Ubuntu 上没有找到 apt-get：字体库和 Java 请手动安装"},
      {"NAME=\"Ubuntu\"\nID=ubuntu\nID_LIKE=debian\nPRETTY_NAME=\"Ubuntu 22.04.4 LTS\"", "debian",
       std::nullopt, "包管理器  Debian / Ubuntu 上没有找到 apt-get：字体库和 Java 请手动安装"},
      {"NAME=\"openEuler\"\nID=\"openEuler\"\nVERSION_ID=\"22.03\"\nPRETTY_NAME=\"openEuler 22.03 "
       "(LTS-SP3)\"",
       "openeuler", "dnf", ""},
      {"NAME=\"Kylin Linux Advanced Server\"\nID=\"kylin\"\nVERSION_ID=\"V10\"\nPRETTY_NAME="
       "\"Kylin Linux Advanced Server V10 (Lance)\"",
       "kylin", "dnf", ""},
      {"NAME=\"Rocky Linux\"\nID=\"rocky\"\nID_LIKE=\"rhel centos fedora\"", "rhel", "dnf", ""},
      {"NAME=\"Anolis OS\"\nID=\"anolis\"\nID_LIKE=\"rhel fedora centos\"", "anolis", "dnf", ""},
      {"NAME=\"UOS Desktop\"\nID=uos\nID_LIKE=debian", "uos", std::nullopt,
       "包管理器  统信 UOS 上没有找到 apt-get：字体库和 Java 请手动安装"},
      {"NAME=\"Arch Linux\"\nID=arch\nPRETTY_NAME=\"Arch Linux\"", "unknown", std::nullopt,
       "发行版    未能识别（arch）：字体库和 Java 请手动安装，不会调用服务器的包管理器"},
  };
  auto r = login("inst-env");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.os_release);
    set_os_release("inst-env", c.os_release);
    EnvInfo env = probe_env(*r, "ondrix-wall", "/opt/ondrix-wall", 9090);
    // pkgs is what the host really has and stays dnf in every case; family and pkg are what follow
    // the os-release text.
    EXPECT_EQ(env.get("pkgs"), "dnf");
    EXPECT_EQ(env.get("family"), c.family);
    EXPECT_EQ(env.get("pkg"), c.pkg);
    auto [lines, blocking] = checklist(env, "/opt/ondrix-wall", 9090, {"ondrix-wall", 21, kMiB});
    bool family_line = false;
    for (const auto& [kind, text] : lines) {
      if (starts_with(text, "包管理器") || starts_with(text, "发行版")) {
        family_line = true;
        EXPECT_EQ(kind, "warn");
        EXPECT_EQ(text, c.line);
      }
    }
    // The loop checks only lines that exist. This catches a missing warning, and a warning where
    // dnf suits the family and none is due.
    EXPECT_EQ(family_line, *c.line != '\0');
  }
}

TEST_F(EnvBench, FontsInstalledThroughSudoWithTheFamilysManager) {
  set_os_release("inst-env", "NAME=\"openEuler\"\nID=\"openEuler\"\nVERSION_ID=\"24.03\"");
  auto r = login("inst-env", "sudopw");
  EnvInfo env = probe_env(*r, "ondrix-report", "/opt/ondrix-report", 9091);
  ASSERT_EQ(env.get("fontconfig"), "0");
  ASSERT_EQ(env.get("pkg"), "dnf");

  ScriptedJob job;
  CurrentJobScope scope(&job);
  // Makes the package manager fail, to show that install_fonts then warns and returns instead of
  // throwing.
  on_host("inst-env", "touch /etc/bench-pkg/offline");
  install_fonts(*r, *env.get("pkg"));
  EXPECT_EQ(job.texts("warn"),
            (std::vector<std::string>{
                "字体库安装失败（不影响启动，之后可请运维安装 fontconfig freetype）"}));
  on_host("inst-env", "rm /etc/bench-pkg/offline");
  install_fonts(*r, *env.get("pkg"));
  // The same job recorded both attempts, so a single ok line also proves that the failed one
  // claimed no success.
  EXPECT_EQ(job.texts("ok"), std::vector<std::string>{"字体库安装完成"});
  EXPECT_EQ(on_host("inst-env", "tail -n 1 /var/log/bench-pkg.log"),
            "dnf install -y fontconfig freetype\n");

  env = probe_env(*r, "ondrix-report", "/opt/ondrix-report", 9091);
  EXPECT_EQ(env.get("fontconfig"), "1");
  EXPECT_EQ(env.get("freetype"), "1");
}

TEST_F(EnvBench, FirewallOpenedOnRequestThenReachableFromHere) {
  for (const auto& [host, fw, port] :
       {std::tuple{"inst-env", "ufw", 19310}, std::tuple{"inst-fwd", "firewalld", 19311}}) {
    SCOPED_TRACE(host);
    const std::string addr = host_json(host)["addr"];
    // Something must be listening, otherwise the port would be unreachable even with the firewall
    // open and the reachability checks would prove nothing.
    start_listener(host, port);
    auto r = login(host, "nopass");
    EnvInfo env = probe_env(*r, "ondrix-report", "/opt/ondrix-report", port);
    EXPECT_EQ(env.get("fw"), fw);
    EXPECT_EQ(env.get("fw_open"), "0");
    EXPECT_FALSE(client_can_reach(addr, port));

    {  // declined: nothing changes
      ScriptedJob job;
      CurrentJobScope scope(&job);
      // Answers are queued before the call that asks the question.
      job.answer(false);
      open_firewall(*r, env, port);
      ASSERT_EQ(job.questions.size(), 1u);
      EXPECT_EQ(job.questions[0]["title"],
                strprintf("服务器防火墙（%s）还没放行端口 %d，现在放行？", fw, port));
      EXPECT_EQ(job.questions[0]["default"], true);
      EXPECT_TRUE(job.texts("ok").empty());
    }
    // A fresh probe is needed here, since `env` dates from before the question and would read 0
    // whatever had happened.
    EXPECT_EQ(probe_env(*r, "ondrix-report", "/opt/ondrix-report", port).get("fw_open"), "0");

    ScriptedJob job;
    CurrentJobScope scope(&job);
    job.answer(true);
    open_firewall(*r, env, port);
    EXPECT_EQ(job.texts("ok"), std::vector<std::string>{strprintf("防火墙放行 %d 完成", port)});
    EXPECT_TRUE(client_can_reach(addr, port));

    // `env` still says the port is closed; open_firewall needs the new findings to see that there
    // is nothing to ask. The count of 1 below is the question already answered above.
    env = probe_env(*r, "ondrix-report", "/opt/ondrix-report", port);
    EXPECT_EQ(env.get("fw_open"), "1");
    open_firewall(*r, env, port);  // open already: no question
    EXPECT_EQ(job.questions.size(), 1u);
    stop_listener(host, port);
  }
}

TEST_F(EnvBench, FirewallFailureIsAWarningWithTheToolsMessage) {
  // A firewall that cannot be changed: its state file is not writable.
  auto r = login("inst-fwd");
  EnvInfo env = probe_env(*r, "ondrix-report", "/opt/ondrix-report", 19312);
  // With the port already open there would be no question and no attempt, hence no failure to
  // observe.
  ASSERT_EQ(env.get("fw_open"), "0");
  // Without the nft program the opening fails. It is moved back before the assertions, because a
  // failing ASSERT_EQ leaves the test at once and would leave the host without it.
  on_host("inst-fwd", "mv /usr/sbin/nft /usr/sbin/nft.off");
  ScriptedJob job;
  CurrentJobScope scope(&job);
  job.answer(true);
  open_firewall(*r, env, 19312);
  on_host("inst-fwd", "mv /usr/sbin/nft.off /usr/sbin/nft");
  std::vector<std::string> w = job.texts("warn");
  ASSERT_EQ(w.size(), 1u);
  EXPECT_TRUE(starts_with(w[0], "防火墙放行 19312 失败：")) << w[0];
  const std::string detail = w[0].substr(std::string("防火墙放行 19312 失败：").size());
  EXPECT_FALSE(detail.empty());
  // Counts characters, not bytes, by skipping UTF-8 continuation bytes (10xxxxxx). For example 防
  // is E9 98 B2: E9 & C0 is C0 and counts, 98 and B2 both give 80 and do not, so three bytes make
  // one character.
  EXPECT_LE(std::count_if(detail.begin(), detail.end(),
                          [](char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; }),
            200)
      << "the detail is cut to 200 characters";
}

}  // namespace
