// Detached tasks on real sshd hosts of the bench: a task that outlives a
// cut connection, one whose bash is killed, the busy test, a stale RUNNING
// file, the three launchers and the time-out. The tasks are test-only
// scripts. Needs root (exit 77 otherwise); the hosts come from CTest
// fixtures.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <thread>

#include "core/clock.h"
#include "core/errors.h"
#include "core/log.h"
#include "core/output.h"
#include "core/text.h"
#include "deploy/tasks.h"
#include "remote/remote.h"
#include "service/job.h"
#include "support/bench_host.h"
#include "support/job_run.h"

namespace fs = std::filesystem;
using namespace ondrix;
using namespace ondrix::bench;

namespace {

// A task body's common start: the function that writes the final word.
const std::string kFinish = "finish() { echo \"$1\" >\"$ST\"; }\n";

class Tasks : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (geteuid() != 0) return;
    tmp_ = open_suite_log("tasks-e2e");
  }
  static void TearDownTestSuite() { close_suite_log(tmp_); }
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "the bench needs root";
    for (const char* h : {"tsd", "tplain", "tnoss"}) {
      ASSERT_TRUE(host_json(h).is_object()) << "bench host " << h << " is not up";
    }
    set_time_scale(1);
  }
  void TearDown() override { set_time_scale(1); }

  // A fresh staging folder of a root login on `host`.
  static std::string root_staging(Remote& r, const std::string& host, const std::string& dir) {
    std::string s = staging_dir(r, "ondrix-report", dir);
    on_host(host, "rm -rf " + shell_quote(s) + "; mkdir -p " + shell_quote(s));
    return s;
  }
  static std::string session_log() {
    std::ifstream in(*LOG().path());
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }

  static fs::path tmp_;
};
fs::path Tasks::tmp_;

// ---------------------------------------------------------------------------

TEST_F(Tasks, SurvivesCutConnectionShowingEveryLineOnce) {
  auto r = login("tsd");
  const std::string s = root_staging(*r, "tsd", "/opt/ondrix-report");
  EXPECT_EQ(s, "/opt/ondrix-report/.ondrix-staging");
  // 60 lines over about 12 s; every tenth line comes in two halves 0.6 s
  // apart, and the last one has no line break.
  const std::string body = kFinish +
                           "echo '>> 开始'\n"
                           "for i in $(seq 1 60); do\n"
                           "  echo \"line $i\"\n"
                           "  if [ $((i % 10)) = 5 ]; then printf 'split-%s-' \"$i\"; sleep 0.6; "
                           "echo end; fi\n"
                           "  sleep 0.15\n"
                           "done\n"
                           "printf 'tail without break'\n"
                           "finish OK\n";
  JobRun run([&] { return run_detached(*r, s, "survive", body); });
  auto lines_seen = [&] { return run.count("log", "line "); };
  ASSERT_TRUE(run.follow([&] { return lines_seen() >= 12; }, 60)) << run.error.value_or("");
  sh(command() + " host fault tsd cut-ssh >/dev/null 2>&1");
  ASSERT_TRUE(run.follow([&] { return lines_seen() >= 35; }, 60)) << run.error.value_or("");
  sh(command() + " host fault tsd cut-ssh >/dev/null 2>&1");
  ASSERT_TRUE(run.wait(120));
  ASSERT_FALSE(run.error) << *run.error;
  EXPECT_EQ(run.result, "OK");

  std::vector<std::string> want;
  for (int i = 1; i <= 60; ++i) {
    want.push_back("line " + std::to_string(i));
    if (i % 10 == 5) want.push_back("split-" + std::to_string(i) + "-end");
  }
  want.push_back("tail without break");
  EXPECT_EQ(run.texts("log"), want);
  EXPECT_EQ(run.texts("info"), std::vector<std::string>{"开始"});
  std::vector<std::string> warns = run.texts("warn");
  ASSERT_GE(warns.size(), 1u);
  for (const std::string& w : warns) {
    EXPECT_EQ(w, "与服务器的连接中断，服务器上的任务会继续执行；正在重连 …");
  }
  // The task ran as a transient unit (it carried the unit's invocation id),
  // and the unit was collected when it ended.
  EXPECT_EQ(
      on_host("tsd", "ls /run/systemd/transient/ 2>/dev/null | grep -c ondrix-deploy-survive"),
      "0\n");
}

TEST_F(Tasks, ASilentLinkDuringALookIsReconnectedShowingEveryLineOnce) {
  // The link drops every frame without a reset: only the look's own time
  // limit notices, shortened here from a minute to a few seconds, or, when
  // the silence begins between two looks, the connection's limit for
  // opening the next look's channel, shortened likewise.
  _set_look_timeout(4);
  Remote::io_timeout = 6;
  struct Restore {
    ~Restore() {
      _set_look_timeout(60);
      Remote::io_timeout = 90;
      sh(command() + " host link tsd --off >/dev/null 2>&1");
    }
  } restore;
  auto r = login("tsd");
  const std::string s = root_staging(*r, "tsd", "/opt/ondrix-silent");
  const std::string body = kFinish +
                           "for i in $(seq 1 60); do echo \"line $i\"; sleep 0.25; done\n"
                           "finish OK\n";
  JobRun run([&] { return run_detached(*r, s, "silent", body); });
  ASSERT_TRUE(run.follow([&] { return run.count("log", "line ") >= 5; }, 60))
      << run.error.value_or("");
  sh(command() + " host link tsd --loss 100 >/dev/null 2>&1");
  const std::string lost = "与服务器的连接中断，服务器上的任务会继续执行；正在重连 …";
  ASSERT_TRUE(run.follow([&] { return run.count("warn", lost) >= 1 || run.done(); }, 60));
  if (run.done()) {
    ASSERT_TRUE(run.wait(10));
    FAIL() << "ended while the link was silent: " << run.error.value_or(run.result.dump());
  }
  sh(command() + " host link tsd --off >/dev/null 2>&1");
  ASSERT_TRUE(run.wait(120));
  ASSERT_FALSE(run.error) << *run.error;
  EXPECT_EQ(run.result, "OK");
  std::vector<std::string> want;
  for (int i = 1; i <= 60; ++i) want.push_back("line " + std::to_string(i));
  EXPECT_EQ(run.texts("log"), want);
  for (const std::string& w : run.texts("warn")) {
    EXPECT_TRUE(w == lost || starts_with(w, "重连失败（")) << w;
  }
}

TEST_F(Tasks, KilledBashReturnsFailKilledWithinAboutTwentySeconds) {
  // A login with sudo behind a terminal: the liveness test runs with sudo.
  auto r = login("tplain", "sudotty");
  const std::string s = staging_dir(*r, "ondrix-report", "/opt/ondrix-report");
  EXPECT_EQ(s, r->home() + "/.ondrix-staging/ondrix-report");
  r->mkdirs(s);
  JobRun run([&] {
    return run_detached(*r, s, "killme", kFinish + "echo started\nsleep 600\nfinish OK\n");
  });
  ASSERT_TRUE(run.follow([&] { return run.count("log", "started") == 1; }, 60))
      << run.error.value_or("");
  int rc = 0;
  std::string hit = sh(
      command() + " host fault tplain kill-task " + shell_quote(s + "/killme.sh") + " --exe bash",
      &rc);
  ASSERT_EQ(rc, 0) << hit;
  const double killed = mono_now();
  ASSERT_TRUE(run.wait(60));
  const double took = mono_now() - killed;
  ASSERT_FALSE(run.error) << *run.error;
  EXPECT_EQ(run.result, "FAIL:killed");
  EXPECT_LT(took, 30) << "the liveness test comes every 20 s";
  on_host("tplain", "pkill -x -f 'sleep 600'; true");
  // The sudo password went to sudo only, never into the session log.
  EXPECT_EQ(session_log().find(host_json("tplain")["accounts"]["sudotty"]["password"]),
            std::string::npos);
}

TEST_F(Tasks, SecondTaskRefusedWhileTheFirstRunsAndAllowedAfter) {
  auto r = login("tplain");
  const std::string s = root_staging(*r, "tplain", "/opt/ondrix-busy");
  const std::string go = "/tmp/ondrix-busy-go";
  on_host("tplain", "rm -f " + go);
  JobRun first([&] {
    return run_detached(*r, s, "upgrade",
                        kFinish + "echo waiting\nwhile [ ! -e " + go +
                            " ]; do sleep 0.2; done\necho released\nfinish OK\n");
  });
  ASSERT_TRUE(first.follow([&] { return first.count("log", "waiting") == 1; }, 60))
      << first.error.value_or("");

  const std::string busy = "服务器上的升级任务还在后台执行，请等它结束后再操作";
  const std::string busy_hint =
      "通常几分钟内结束，稍后点「刷新」查看；执行日志：" + s + "/upgrade.log";
  auto r2 = login("tplain");
  auto refused = [&](const std::function<void()>& fn) {
    try {
      fn();
    } catch (const DeployError& e) {
      EXPECT_EQ(e.what(), busy);
      EXPECT_EQ(e.hint(), busy_hint);
      return true;
    }
    return false;
  };
  EXPECT_TRUE(refused([&] { ensure_no_remote_task(*r2, s); }));
  EXPECT_TRUE(refused([&] { run_detached(*r2, s, "other", kFinish + "finish OK\n"); }));
  EXPECT_EQ(on_host("tplain", "ls " + shell_quote(s) + " | grep -c '^other'"), "0\n")
      << "a refused task must leave nothing behind";

  // The operator stops waiting: the job ends with its own message, the task
  // goes on and still blocks.
  first.stop();
  ASSERT_TRUE(first.wait(30));
  EXPECT_EQ(first.error, "已停止等待（服务器上的任务仍在继续执行，不受影响）");
  EXPECT_EQ(first.hint, "稍后点「刷新」确认结果；服务器上的执行日志：" + s + "/upgrade.log");
  EXPECT_TRUE(refused([&] { ensure_no_remote_task(*r2, s); }));

  on_host("tplain", "touch " + go);
  for (int i = 0;
       i < 100 && on_host("tplain", "cat " + shell_quote(s + "/upgrade.status")) != "OK\n"; ++i) {
    usleep(100000);
  }
  EXPECT_NO_THROW(ensure_no_remote_task(*r2, s));
  JobRun second(
      [&] { return run_detached(*r2, s, "upgrade", kFinish + "echo again\nfinish OK\n"); });
  ASSERT_TRUE(second.wait(60));
  ASSERT_FALSE(second.error) << *second.error;
  EXPECT_EQ(second.result, "OK");
  EXPECT_EQ(second.texts("log"), std::vector<std::string>{"again"});
}

TEST_F(Tasks, StaleRunningFileBlocksNothing) {
  auto r = login("tplain");
  const std::string s = root_staging(*r, "tplain", "/opt/ondrix-stale");
  // The pid of a process that has ended (the host's pid space is its own).
  on_host("tplain", "cd " + shell_quote(s) +
                        " && echo RUNNING > rollback.status && (sh -c 'echo $$' > "
                        "rollback.status.pid)");
  EXPECT_NO_THROW(ensure_no_remote_task(*r, s));
  JobRun run([&] {
    return run_detached(*r, s, "rollback", kFinish + "echo restored\nfinish FAIL:start\n");
  });
  ASSERT_TRUE(run.wait(60));
  ASSERT_FALSE(run.error) << *run.error;
  EXPECT_EQ(run.result, "FAIL:start");
  EXPECT_EQ(run.texts("log"), std::vector<std::string>{"restored"});
}

// The task prints how it was started: its session, its pid, whether it
// runs inside a unit.
const std::string kWhoAmI =
    kFinish +
    "echo \"sid=$(awk '{print $6}' /proc/$$/stat) pid=$$ "
    "unit=${INVOCATION_ID:+yes}\"\n"
    "ls /run/systemd/transient/ 2>/dev/null | grep ondrix-deploy-launch- || true\n"
    "finish OK\n";

struct Started {
  bool own_session = false;
  bool in_unit = false;
  std::vector<std::string> units;
};
Started started_as(const JobRun& run) {
  Started st;
  for (const std::string& l : run.texts("log")) {
    if (starts_with(l, "sid=")) {
      std::string sid = l.substr(4, l.find(' ') - 4);
      std::string pid = l.substr(l.find("pid=") + 4);
      pid = pid.substr(0, pid.find(' '));
      st.own_session = sid == pid;
      st.in_unit = l.find("unit=yes") != std::string::npos;
    } else {
      st.units.push_back(l);
    }
  }
  return st;
}

TEST_F(Tasks, LauncherFitsTheServer) {
  struct Case {
    std::string host;
    std::string shim;  // a systemd-run put before the real one
    bool in_unit, own_session;
    std::string unit_suffix;
  } cases[] = {
      {"tsd", "", true, true, ""},
      // An older systemd: --collect refused, the second form names its unit "…b".
      {"tsd",
       "#!/bin/bash\ncase \" $* \" in *' --collect '*) echo \"systemd-run: unrecognized option "
       "'--collect'\" >&2; exit 1;; esac\nexec /usr/bin/systemd-run \"$@\"\n",
       true, true, "b"},
      {"tplain", "", false, true, ""},  // setsid nohup
      {"tnoss", "", false, false, ""},  // plain nohup: the session of the launch
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.host + (c.shim.empty() ? "" : " with an older systemd-run"));
    on_host(c.host, "rm -f /usr/local/bin/systemd-run");
    if (!c.shim.empty()) {
      on_host(c.host, "mkdir -p /usr/local/bin && printf %s " + shell_quote(c.shim) +
                          " > /usr/local/bin/systemd-run && chmod 755 /usr/local/bin/systemd-run");
    }
    auto r = login(c.host);
    const std::string s = root_staging(*r, c.host, "/opt/ondrix-launch");
    JobRun run([&] { return run_detached(*r, s, "launch", kWhoAmI); });
    ASSERT_TRUE(run.wait(60));
    on_host(c.host, "rm -f /usr/local/bin/systemd-run");
    ASSERT_FALSE(run.error) << *run.error;
    EXPECT_EQ(run.result, "OK");
    Started st = started_as(run);
    EXPECT_EQ(st.in_unit, c.in_unit);
    EXPECT_EQ(st.own_session, c.own_session);
    if (c.in_unit) {
      ASSERT_EQ(st.units.size(), 1u) << join(run.texts("log"), "\n");
      const std::string& u = st.units[0];
      ASSERT_TRUE(starts_with(u, "ondrix-deploy-launch-")) << u;
      std::string stamp = u.substr(21, u.size() - 21 - 8 - c.unit_suffix.size());
      EXPECT_EQ(u.substr(21 + stamp.size()), c.unit_suffix + ".service") << u;
      ASSERT_FALSE(stamp.empty()) << u;
      EXPECT_EQ(stamp.find_first_not_of("0123456789"), std::string::npos) << u;
      // Seconds since the epoch on the server's clock, at the launch.
      EXPECT_NEAR(std::stod(stamp), wall_now(), 120);
    } else {
      EXPECT_TRUE(st.units.empty()) << join(st.units, "\n");
    }
  }
}

TEST_F(Tasks, TimeOutNamesTheLog) {
  set_time_scale(30);  // the 60 s below pass in 2 s
  auto r = login("tplain");
  const std::string s = root_staging(*r, "tplain", "/opt/ondrix-slow");
  JobRun run([&] { return run_detached(*r, s, "slow", kFinish + "sleep 30\nfinish OK\n", 60); });
  ASSERT_TRUE(run.wait(60));
  EXPECT_EQ(run.error, "后台任务超过 1 分钟未结束，请登录服务器查看 " + s + "/slow.log");
  on_host("tplain", "pkill -x -f 'sleep 30'; true");
}

TEST_F(Tasks, ArchiveTools) {
  EXPECT_TRUE(have_archive_tools(*login("tplain", "nopass")));
  EXPECT_FALSE(have_archive_tools(*login("tnoss")));  // gzip hidden
}

}  // namespace
