// The service-control block, the health wait and the log and token readers
// on real sshd hosts of the bench, with fake products placed beforehand:
// real bash, sudo, /proc, Java processes and the bench's systemd layer.
// Needs root (exit 77 otherwise); the hosts come from CTest fixtures.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <thread>

#include "core/clock.h"
#include "core/log.h"
#include "core/output.h"
#include "core/products.h"
#include "core/text.h"
#include "deploy/health.h"
#include "deploy/logs.h"
#include "deploy/svc_functions.h"
#include "remote/remote.h"
#include "support/bench_host.h"
#include "support/scripted_job.h"

namespace fs = std::filesystem;
using namespace ondrix;
using namespace ondrix::bench;

namespace {

// Whether the host process still runs (a zombie does not).
bool alive(const std::string& host, const std::string& pid) {
  return trim(on_host(host, "readlink /proc/" + pid + "/exe >/dev/null && echo yes")) == "yes";
}

// Starts the product's jar by hand with a path relative to its folder.
void start_relative(const std::string& host, const std::string& dir, const std::string& jar,
                    int port) {
  on_host(host, "(cd " + dir + " && SERVER_PORT=" + std::to_string(port) +
                    " exec setsid nohup java -jar " + jar +
                    " >logs/console.out 2>&1 </dev/null) >/dev/null 2>&1 &");
}

// The block for the installation plus `body`, run with sudo as every
// service script is.
RunResult run_block(Remote& r, const std::string& key, const std::string& dir,
                    const std::string& body, const std::string& owner = "", bool unit = false,
                    const Json& env = Json()) {
  return r.run(svc_functions(key, dir, owner, unit, "", env) + body,
               {.sudo = true, .timeout = 300});
}

std::set<std::string> jar_pids(Remote& r, const std::string& key, const std::string& dir) {
  std::set<std::string> out;
  for (const auto& l : split_lines(run_block(r, key, dir, "jar_pids").out)) {
    if (!trim(l).empty()) out.insert(trim(l));
  }
  return out;
}

// Shortens the waits of the test clock for one scope.
struct TimeScale {
  explicit TimeScale(double s) { set_time_scale(s); }
  ~TimeScale() { set_time_scale(1); }
};

class Bench : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (geteuid() != 0) return;
    tmp_ = open_suite_log("deploy-e2e");
  }
  static void TearDownTestSuite() { close_suite_log(tmp_); }
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "the bench needs root";
    ASSERT_TRUE(host_json("svcp").is_object() && host_json("svcd").is_object())
        << "bench hosts are not up";
  }
  static std::string log_text() {
    std::ifstream in(*LOG().path());
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  static fs::path tmp_;
};
fs::path Bench::tmp_;

// ---------------------------------------------------------------------------
// The shell block on a host without systemd.

TEST_F(Bench, StopTouchesOnlyThisInstallationNeverATailOfItsJar) {
  // The second folder's jar path ends in the first one's whole jar path.
  place("svcp", "ondrix-report /opt/ondrix-report --process --port 19201");
  place("svcp", "ondrix-report /srv/opt/ondrix-report --process --port 19202");
  const std::string tail = trim(
      on_host("svcp",
              "nohup tail -f /opt/ondrix-report/ondrix-report.jar >/dev/null 2>&1 </dev/null & "
              "echo $!"));
  const std::string a = fake_pid("svcp", 19201), b = fake_pid("svcp", 19202);
  auto r = login("svcp");

  EXPECT_EQ(jar_pids(*r, "ondrix-report", "/opt/ondrix-report"), std::set<std::string>{a});
  EXPECT_EQ(jar_pids(*r, "ondrix-report", "/srv/opt/ondrix-report"), std::set<std::string>{b});

  RunResult res = run_block(*r, "ondrix-report", "/opt/ondrix-report", "stop_svc; echo rc=$?");
  EXPECT_EQ(res.out, "rc=0\n");
  EXPECT_FALSE(alive("svcp", a));
  EXPECT_TRUE(alive("svcp", b)) << "the other installation's Java was touched";
  EXPECT_TRUE(alive("svcp", tail)) << "a tail -f of the jar was taken for the product";
  EXPECT_EQ(trim(on_host("svcp",
                         "ls /opt/ondrix-report/ondrix-report.pid 2>&1 | grep -c 'No "
                         "such'")),
            "1");

  res = run_block(*r, "ondrix-report", "/srv/opt/ondrix-report", "stop_svc; echo rc=$?");
  EXPECT_EQ(res.out, "rc=0\n");
  EXPECT_FALSE(alive("svcp", b));
  on_host("svcp", "kill " + tail);
}

TEST_F(Bench, RelativeJarPathFoundByWorkingDirectoryAlsoThroughALink) {
  place("svcp", "ondrix-wall /srv/rel-a --mode none");
  place("svcp", "ondrix-wall /srv/rel-b --mode none");
  on_host("svcp", "ln -sfn /srv/rel-a /srv/rel-link");
  start_relative("svcp", "/srv/rel-a", "ondrix-wall.jar", 19211);
  start_relative("svcp", "/srv/rel-b", "ondrix-wall.jar", 19212);
  const std::string a = fake_pid("svcp", 19211), b = fake_pid("svcp", 19212);
  auto r = login("svcp");
  EXPECT_EQ(jar_pids(*r, "ondrix-wall", "/srv/rel-a"), std::set<std::string>{a});
  EXPECT_EQ(jar_pids(*r, "ondrix-wall", "/srv/rel-link"), std::set<std::string>{a});
  EXPECT_EQ(jar_pids(*r, "ondrix-wall", "/srv/rel-b"), std::set<std::string>{b});
  for (const char* d : {"/srv/rel-a", "/srv/rel-b"}) {
    EXPECT_EQ(run_block(*r, "ondrix-wall", d, "stop_svc; echo rc=$?").out, "rc=0\n");
  }
  EXPECT_FALSE(alive("svcp", a));
  EXPECT_FALSE(alive("svcp", b));
}

TEST_F(Bench, AProductIgnoringSigtermIsKilledAfterTheWaitWithTheProgressLine) {
  place("svcp",
        "ondrix-report /srv/stubborn --process --port 19221 --behaviour ignore_sigterm=true");
  const std::string p = fake_pid("svcp", 19221);
  auto r = login("svcp");
  // The product waits 90 seconds; the test sets the block's variable lower.
  const double t0 = mono_now();
  RunResult res =
      run_block(*r, "ondrix-report", "/srv/stubborn", "STOP_WAIT=3\nstop_svc; echo rc=$?");
  EXPECT_GE(mono_now() - t0, 3.0) << "killed before the wait was over";
  EXPECT_EQ(res.out, ">> 3 秒内未退出，强制结束\nrc=0\n");
  EXPECT_FALSE(alive("svcp", p));
}

TEST_F(Bench, AJavaReplacedOnDiskWhileItRunsIsStillThisInstallations) {
  // What a package update of the JDK does to a running product.
  on_host("svcp", "rm -rf /opt/jdk-upd && cp -a /usr/lib/jvm/java-21-openjdk-amd64 /opt/jdk-upd");
  place("svcp", "ondrix-report /srv/upd --process --port 19241 --java /opt/jdk-upd/bin/java");
  const std::string p = fake_pid("svcp", 19241);
  on_host("svcp", "cp /opt/jdk-upd/bin/java /tmp/j && mv -f /tmp/j /opt/jdk-upd/bin/java");
  ASSERT_NE(on_host("svcp", "readlink /proc/" + p + "/exe").find("(deleted)"), std::string::npos);
  auto r = login("svcp");
  EXPECT_EQ(jar_pids(*r, "ondrix-report", "/srv/upd"), std::set<std::string>{p});
  EXPECT_EQ(run_block(*r, "ondrix-report", "/srv/upd", "stop_svc; echo rc=$?").out, "rc=0\n");
  EXPECT_FALSE(alive("svcp", p));
}

TEST_F(Bench, BackgroundStartThroughSudoRunsAsTheOwnerWhateverItsLoginShell) {
  place("svcp", "ondrix-wall /srv/owned --mode none --owner nopass");
  on_host("svcp", "usermod -s /usr/sbin/nologin nopass && rm -rf /srv/owned/logs");
  // sudo with a password: the block runs as root and hands the start over.
  auto r = login("svcp", "sudopw");
  RunResult res = run_block(*r, "ondrix-wall", "/srv/owned", "start_svc; echo rc=$?", "nopass",
                            false, Json{{"SERVER_PORT", "19231"}});
  EXPECT_EQ(trim(res.out), "rc=0");
  Json info = fake_info("svcp", 19231);
  ASSERT_TRUE(info.is_object()) << on_host("svcp", "cat /srv/owned/logs/console.out");
  EXPECT_EQ(info["user"], "nopass");
  EXPECT_EQ(info["cwd"], "/srv/owned");
  EXPECT_EQ(trim(on_host("svcp", "stat -c %U /srv/owned/logs /srv/owned/logs/console.out")),
            "nopass\nnopass");
  EXPECT_EQ(run_block(*r, "ondrix-wall", "/srv/owned", "stop_svc; echo rc=$?").out, "rc=0\n");
  EXPECT_FALSE(alive("svcp", std::to_string(info["pid"].get<long long>())));
  on_host("svcp", "usermod -s /bin/bash nopass");
}

// ---------------------------------------------------------------------------
// The health wait, on the test clock.

TEST_F(Bench, WaitNoticesAJavaThatDiedOnlyAfter20Seconds) {
  place("svcp", "ondrix-report /srv/dies --process --port 19251 --behaviour exit_at_start=3");
  auto r = login("svcp");
  ScriptedJob job;
  CurrentJobScope scope(&job);
  TimeScale fast(20);
  const double t0 = mono_now();
  auto [ready, h] = wait_healthy(*r, "ondrix-report", "/srv/dies", 19251, false, 300, false);
  EXPECT_GE((mono_now() - t0) * 20, 20.0);
  EXPECT_FALSE(ready);
  EXPECT_FALSE(h);
  EXPECT_EQ(job.texts("fail"), std::vector<std::string>{"Java 进程已退出"});
  std::vector<std::string> lives = job.texts("live");
  ASSERT_GE(lives.size(), 2u);
  EXPECT_TRUE(starts_with(lives.front(), "等待服务启动 … 0:0")) << lives.front();
  EXPECT_EQ(lives.back(), "") << "the progress line is cleared";
  std::set<std::string> ids;
  for (const auto& e : job.events) {
    if (e["t"] == "live") ids.insert(e["id"].get<std::string>());
  }
  ASSERT_EQ(ids.size(), 1u);
  EXPECT_TRUE(starts_with(*ids.begin(), "wait"));
}

TEST_F(Bench, WaitKeepsAProductStartedWithARelativePathThatAnswersLate) {
  place("svcp", "ondrix-wall /srv/late --mode none --behaviour healthy_after_ms=3000");
  start_relative("svcp", "/srv/late", "ondrix-wall.jar", 19261);
  auto r = login("svcp");
  ScriptedJob job;
  CurrentJobScope scope(&job);
  TimeScale fast(20);  // 3 s are a minute on the test clock: several checks
  auto [ready, h] = wait_healthy(*r, "ondrix-wall", "/srv/late", 19261, false, 300, false);
  EXPECT_TRUE(ready) << dump_json(job.events);
  EXPECT_TRUE(job.texts("fail").empty());
  ASSERT_EQ(job.texts("ok").size(), 1u);
  EXPECT_TRUE(starts_with(job.texts("ok")[0], "服务已就绪（用时 ")) << job.texts("ok")[0];
  run_block(*r, "ondrix-wall", "/srv/late", "stop_svc");
}

// A product that is up after two seconds is seen soon after: the wait
// looks every half second at first (not every 3 s), each look updating
// the progress line.
TEST_F(Bench, WaitLooksEveryHalfSecondAtFirst) {
  place("svcp", "ondrix-wall /srv/quick --process --port 19291 --behaviour healthy_after_ms=2500");
  auto r = login("svcp");
  ScriptedJob job;
  CurrentJobScope scope(&job);
  auto [ready, h] = wait_healthy(*r, "ondrix-wall", "/srv/quick", 19291, false, 300, false);
  EXPECT_TRUE(ready) << dump_json(job.events);
  size_t looks = 0;
  for (const Json& e : job.events) {
    looks += e.value("t", "") == "live" && !e.value("text", "").empty();
  }
  EXPECT_GE(looks, 3u) << dump_json(job.events);
  run_block(*r, "ondrix-wall", "/srv/quick", "stop_svc");
}

TEST_F(Bench, WaitForBootstrapShowsTheMigrationTextFirstInstallIsReadyAtOnce) {
  place("svcp",
        "ondrix-report /srv/boot --process --port 19271 --behaviour bootstrapped_after_ms=5000");
  ASSERT_TRUE(fake_info("svcp", 19271).is_object());
  auto r = login("svcp");
  ScriptedJob job;
  CurrentJobScope scope(&job);
  TimeScale fast(3);
  auto first = wait_healthy(*r, "ondrix-report", "/srv/boot", 19271, false, 300, false);
  EXPECT_TRUE(first.first);
  ASSERT_TRUE(first.second);
  EXPECT_EQ((*first.second)["bootstrapped"], false);
  EXPECT_TRUE(job.texts("live").empty() || job.texts("live").back().empty());

  auto upgrade = wait_healthy(*r, "ondrix-report", "/srv/boot", 19271, true, 300, false);
  EXPECT_TRUE(upgrade.first);
  EXPECT_EQ((*upgrade.second)["bootstrapped"], true);
  bool migrating = false;
  for (const auto& t : job.texts("live")) {
    if (starts_with(t, "已响应，正在初始化 / 升级数据库结构 … ")) migrating = true;
  }
  EXPECT_TRUE(migrating) << dump_json(job.events);
  EXPECT_EQ(job.texts("ok").size(), 2u);
  run_block(*r, "ondrix-report", "/srv/boot", "stop_svc");
}

TEST_F(Bench, AnUpgradeFailsOnceTheWaitingModeLastedTheLimitShowingTheErrorMasked) {
  place("svcp", "ondrix-datalink /srv/waiting --process --port 19281 --behaviour waiting=true");
  ASSERT_TRUE(fake_info("svcp", 19281).is_object());
  auto r = login("svcp");
  ScriptedJob job;
  CurrentJobScope scope(&job);
  TimeScale fast(20);
  auto [ready, h] = wait_healthy(*r, "ondrix-datalink", "/srv/waiting", 19281, false, 300, false,
                                 WAITING_FAIL_SECS);
  EXPECT_FALSE(ready);
  ASSERT_EQ(job.texts("fail").size(), 1u);
  EXPECT_TRUE(starts_with(job.texts("fail")[0], "服务已启动但连不上元数据库（等待模式，已持续 1:0"))
      << job.texts("fail")[0];
  // The session log's masking takes the whole run after "password=".
  EXPECT_EQ(job.texts("info"),
            std::vector<std::string>{
                "最近一次连接错误：FATAL: password authentication failed for user \"meta\" "
                "(jdbc:postgresql://meta:***@db.internal:5432/meta?password=***"});
  bool counted = false;
  for (const auto& t : job.texts("live")) {
    counted |= starts_with(t, "已响应，但元数据库连不上（等待模式 ");
  }
  EXPECT_TRUE(counted);
  run_block(*r, "ondrix-datalink", "/srv/waiting", "stop_svc");
}

// ---------------------------------------------------------------------------
// Logs and the setup token.

TEST_F(Bench, LogsAtMostTwoSourcesNoneWhenEmptyAndTheTokenHintWithoutAUnit) {
  place("svcp", "ondrix-report /srv/nologs --mode none");
  auto r = login("svcp");
  ScriptedJob job;
  CurrentJobScope scope(&job);
  show_logs(*r, "ondrix-report", "/srv/nologs", false);
  EXPECT_EQ(job.texts("step"), std::vector<std::string>{"最近日志（点开「服务器输出」查看）"});
  EXPECT_EQ(job.texts("info"), std::vector<std::string>{"没有找到日志"});

  on_host("svcp",
          "cd /srv/nologs/logs && printf 'e1\\n\\033[31me2\\033[0m  \\n' >ondrix-data-error.log"
          " && seq 1 100 >console.out && echo i1 >ondrix-data-info.log");
  job.events.clear();
  show_logs(*r, "ondrix-report", "/srv/nologs", false, 3);
  EXPECT_EQ(job.texts("info"), (std::vector<std::string>{"—— logs/ondrix-data-error.log ——",
                                                         "—— logs/console.out ——"}));
  EXPECT_EQ(job.texts("log"), (std::vector<std::string>{"e1", "e2", "98", "99", "100"}));

  TimeScale fast(10);
  SetupToken t = find_setup_token(*r, "ondrix-datalink", "/srv/nologs", false, 2);
  EXPECT_FALSE(t.token);
  EXPECT_EQ(t.hint,
            "没能从服务日志里找到初始化令牌，请在服务器上查看：grep 初始化令牌 /srv/nologs/logs/*");
}

// ---------------------------------------------------------------------------
// A host with the systemd layer.

TEST_F(Bench, UnitStopEndsAStrayProcessOfTheFolderTooAndStartBringsTheUnitBack) {
  place("svcd", "ondrix-report /opt/ondrix-report --systemd --port 19301");
  const std::string unit_pid = fake_pid("svcd", 19301);
  start_relative("svcd", "/opt/ondrix-report", "ondrix-report.jar", 19302);
  const std::string stray = fake_pid("svcd", 19302);
  auto r = login("svcd", "nopass");
  EXPECT_EQ(jar_pids(*r, "ondrix-report", "/opt/ondrix-report"),
            (std::set<std::string>{unit_pid, stray}));

  RunResult res =
      run_block(*r, "ondrix-report", "/opt/ondrix-report", "stop_svc; echo rc=$?", "", true);
  EXPECT_EQ(res.out, "rc=0\n");
  EXPECT_FALSE(alive("svcd", unit_pid));
  EXPECT_FALSE(alive("svcd", stray));
  EXPECT_EQ(trim(on_host("svcd", "systemctl is-active ondrix-report")), "inactive");

  res = run_block(*r, "ondrix-report", "/opt/ondrix-report", "start_svc; echo rc=$?", "", true);
  EXPECT_EQ(trim(res.out), "rc=0");
  ScriptedJob job;
  CurrentJobScope scope(&job);
  TimeScale fast(5);
  auto [ready, h] =
      wait_healthy(*r, "ondrix-report", "/opt/ondrix-report", 19301, false, 300, true);
  EXPECT_TRUE(ready) << dump_json(job.events);
  EXPECT_EQ(trim(on_host("svcd", "systemctl is-active ondrix-report")), "active");
  run_block(*r, "ondrix-report", "/opt/ondrix-report", "stop_svc", "", true);
}

// Crashes at once; the unit's Restart=on-failure brings it back every 2 s.
TEST_F(Bench, ACrashLoopingUnitFailsEarly) {
  place("svcd", "ondrix-wall /opt/ondrix-wall --systemd --port 19311 --behaviour exit_at_start=1");
  auto r = login("svcd");
  ScriptedJob job;
  CurrentJobScope scope(&job);
  TimeScale fast(20);
  auto [ready, h] = wait_healthy(*r, "ondrix-wall", "/opt/ondrix-wall", 19311, false, 300, true);
  EXPECT_FALSE(ready);
  EXPECT_EQ(job.texts("fail"),
            std::vector<std::string>{"服务启动失败（systemd 已自动重启 2 次仍失败）"});
  on_host("svcd", "systemctl stop ondrix-wall");
}

TEST_F(Bench, AConnectionCutInTheMiddleOfTheWaitIsNoAnswerYet) {
  place("svcd",
        "ondrix-report /opt/ondrix-report --systemd --port 19321 --behaviour "
        "healthy_after_ms=5000");
  // The wait's first look at the unit takes 3 s; the connection is cut
  // while it runs.
  on_host("svcd",
          "rm -rf /run/ondrix-cut-once /run/ondrix-cut-now && mkdir -p /usr/local/bin && "
          "printf '#!/bin/bash\\nif [ \"$1\" = is-active ] && mkdir /run/ondrix-cut-once "
          "2>/dev/null; then touch /run/ondrix-cut-now; sleep 3; fi\\n"
          "exec /usr/bin/systemctl \"$@\"\\n' >/usr/local/bin/systemctl && "
          "chmod 755 /usr/local/bin/systemctl");
  std::thread cutter([] {
    for (int i = 0; i < 300; ++i) {
      if (trim(on_host("svcd", "test -e /run/ondrix-cut-now && echo yes")) == "yes") {
        sh(command() + " host fault svcd cut-ssh >/dev/null 2>&1");
        return;
      }
      usleep(50000);
    }
  });
  auto r = login("svcd");
  ScriptedJob job;
  CurrentJobScope scope(&job);
  std::pair<bool, std::optional<Json>> res;
  std::string error;
  {
    TimeScale fast(20);
    try {
      res = wait_healthy(*r, "ondrix-report", "/opt/ondrix-report", 19321, false, 300, true);
    } catch (const std::exception& e) {
      error = e.what();
    }
  }
  cutter.join();
  on_host("svcd", "rm -f /usr/local/bin/systemctl");
  EXPECT_EQ(error, "");
  EXPECT_TRUE(res.first) << dump_json(job.events);
  EXPECT_EQ(trim(on_host("svcd", "test -e /run/ondrix-cut-now && echo cut")), "cut");
  run_block(*r, "ondrix-report", "/opt/ondrix-report", "stop_svc", "", true);
}

TEST_F(Bench, TheSetupTokenReachesTheJobButNeverTheSessionLog) {
  // Without a database the product is not bootstrapped and prints its token.
  place("svcd", "ondrix-datalink /opt/ondrix-datalink --systemd");
  Json info = fake_info("svcd", 18680);
  ASSERT_TRUE(info.is_object() && info["setupToken"].is_string()) << info;
  const std::string token = info["setupToken"];
  auto r = login("svcd", "sudopw");
  ScriptedJob job;
  CurrentJobScope scope(&job);
  SetupToken t = find_setup_token(*r, "ondrix-datalink", "/opt/ondrix-datalink", true);
  ASSERT_EQ(t.token, token);
  EXPECT_FALSE(t.hint);
  emit_token(*t.token);
  show_logs(*r, "ondrix-datalink", "/opt/ondrix-datalink", true);
  EXPECT_EQ(job.texts("info")[0], "—— journalctl -u ondrix-datalink ——");
  bool shown = false;
  for (const auto& l : job.texts("log")) shown |= l.find(token) != std::string::npos;
  EXPECT_TRUE(shown) << "the operator sees the product's token line";
  std::vector<LogPart> parts = fetch_logs(*r, "ondrix-datalink", "/opt/ondrix-datalink", true);
  ASSERT_FALSE(parts.empty());
  EXPECT_EQ(parts[0].title, "journalctl -u ondrix-datalink");

  const std::string log = log_text();
  EXPECT_EQ(log.find(token), std::string::npos) << "the token reached the session log";
  EXPECT_NE(log.find("  [初始化令牌] ***（已显示在界面上，日志里不记录）"), std::string::npos);
  on_host("svcd", "systemctl stop ondrix-datalink");
}

TEST_F(Bench, ATokenLinePrintedInColourToTheJournalIsFoundAndKeptOutOfTheSessionLog) {
  // A unit of the product's name whose program colours the label of its
  // token line; nothing in the folder's own logs. journalctl hides such a
  // message as blob data unless asked for all of it.
  const std::string token = "Colour0Token0123456789ab";
  on_host("svcd",
          "systemctl stop ondrix-datalink 2>/dev/null; mkdir -p /srv/colour/logs && "
          "cat >/srv/colour/run.sh <<'EOF'\n"
          "#!/bin/bash\n"
          "printf '\\033[1m初始化令牌\\033[0m：" +
              token +
              "\\n'\n"
              "exec sleep 300\n"
              "EOF\n"
              "chmod 755 /srv/colour/run.sh && "
              "printf '[Service]\\nExecStart=/srv/colour/run.sh\\n' "
              ">/etc/systemd/system/ondrix-datalink.service && systemctl daemon-reload && "
              "rm -f /var/log/journal/bench/ondrix-datalink.service.log && "
              "systemctl start ondrix-datalink && for i in $(seq 50); do "
              "journalctl -u ondrix-datalink -o cat | grep -q 令牌 && break; sleep 0.1; done");
  ASSERT_NE(on_host("svcd", "journalctl -u ondrix-datalink -n 5 --no-pager").find("B blob data]"),
            std::string::npos)
      << "without -a the journal hides the coloured line";
  auto r = login("svcd", "nopass");
  ScriptedJob job;
  CurrentJobScope scope(&job);
  const size_t before = log_text().size();
  SetupToken t = find_setup_token(*r, "ondrix-datalink", "/srv/colour", true, 1);
  EXPECT_EQ(t.token, token) << t.hint.value_or("");
  std::vector<LogPart> parts = fetch_logs(*r, "ondrix-datalink", "/srv/colour", true);
  ASSERT_FALSE(parts.empty());
  EXPECT_NE(parts[0].text.find("初始化令牌：" + token), std::string::npos) << parts[0].text;
  const std::string log = log_text().substr(before);
  EXPECT_EQ(log.find(token), std::string::npos) << "the token reached the session log:\n" << log;
  EXPECT_NE(log.find("初始化令牌：***"), std::string::npos) << log;
  on_host("svcd",
          "systemctl stop ondrix-datalink; rm -f /etc/systemd/system/ondrix-datalink.service; "
          "systemctl daemon-reload");
}

}  // namespace
