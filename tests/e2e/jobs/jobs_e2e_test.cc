// The service, logs and live-log jobs on real sshd hosts of the bench, with
// fake products placed by the bench: a systemd unit and a background
// process, as root and through each sudo mode. Needs root (exit 77
// otherwise); the hosts come from CTest fixtures.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <thread>

#include "core/clock.h"
#include "core/errors.h"
#include "core/log.h"
#include "core/output.h"
#include "core/text.h"
#include "hosts/ctx.h"
#include "hosts/store.h"
#include "jobs/service.h"
#include "service/job.h"
#include "support/bench_host.h"
#include "support/job_run.h"

namespace fs = std::filesystem;
using namespace ondrix;
using namespace ondrix::bench;

namespace {

class Jobs : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (geteuid() != 0) return;
    tmp_ = open_suite_log("jobs-e2e");
    store_ = new Store(tmp_ / "conf");
    // One stored server per host and login: "jsd-root", "jpl-sudotty", ...
    for (const char* host : {"jsd", "jpl"}) {
      for (const char* acct : {"root", "nopass", "sudopw", "sudotty"}) {
        store_login(*store_, std::string(host) + "-" + acct, host, acct);
      }
    }
  }
  static void TearDownTestSuite() {
    delete store_;
    store_ = nullptr;
    close_suite_log(tmp_);
  }
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "the bench needs root";
    ASSERT_TRUE(store_->get("jsd-root") && store_->get("jpl-root")) << "bench hosts are not up";
  }
  // Runs a job to its end (up to `seconds`).
  static std::unique_ptr<JobRun> run(Json (*handler)(Ctx&, const Json&), const Json& params,
                                     double seconds = 180) {
    auto j = std::make_unique<JobRun>([handler, params] {
      Ctx ctx{*store_};
      return handler(ctx, params);
    });
    EXPECT_TRUE(j->wait(seconds)) << params.dump();
    return j;
  }
  // Where the product lives when it is not in its default folder.
  static void remember(const std::string& product, const std::string& dir) {
    for (const char* host : {"jsd", "jpl"}) {
      for (const char* acct : {"root", "nopass", "sudopw", "sudotty"}) {
        store_->set_product(std::string(host) + "-" + acct, product, Json{{"install_dir", dir}});
      }
    }
  }

  static fs::path tmp_;
  static Store* store_;
};
fs::path Jobs::tmp_;
Store* Jobs::store_ = nullptr;

std::string active(const std::string& host, const std::string& unit) {
  return trim(on_host(host, "systemctl is-active " + unit));
}

// ---------------------------------------------------------------------------

TEST_F(Jobs, ServiceOfAUnitThroughEverySudoMode) {
  place("jsd", "ondrix-datalink /opt/ondrix-datalink --systemd");
  ASSERT_TRUE(fake_info("jsd", 18680).is_object());
  const Json base = {{"product", "ondrix-datalink"}};
  auto params = [&](const char* acct, const char* action) {
    Json p = base;
    p["host"] = std::string("jsd-") + acct;
    p["action"] = action;
    return p;
  };

  auto stop = run(job_service, params("root", "stop"));
  ASSERT_FALSE(stop->error) << *stop->error;
  EXPECT_EQ(stop->result, Json::object());
  EXPECT_EQ(stop->texts("step"), std::vector<std::string>{"停止 Ondrix DodaDivu"});
  EXPECT_EQ(stop->texts("info").back(), "已停止");  // after the connection lines
  EXPECT_EQ(stop->texts("ok"), std::vector<std::string>{"已停止"});
  EXPECT_EQ(active("jsd", "ondrix-datalink"), "inactive");

  auto start = run(job_service, params("nopass", "start"));
  ASSERT_FALSE(start->error) << *start->error;
  EXPECT_EQ(start->texts("step").front(), "启动 Ondrix DodaDivu");
  EXPECT_EQ(active("jsd", "ondrix-datalink"), "active");
  Json before = fake_info("jsd", 18680);
  ASSERT_TRUE(before.is_object());

  auto restart = run(job_service, params("sudopw", "restart"));
  ASSERT_FALSE(restart->error) << *restart->error;
  Json after = fake_info("jsd", 18680);
  ASSERT_TRUE(after.is_object());
  EXPECT_NE(after["pid"], before["pid"]);

  // A stop of a product that does not run succeeds as well.
  for (int i = 0; i < 2; ++i) {
    auto again = run(job_service, params("sudotty", "stop"));
    ASSERT_FALSE(again->error) << *again->error;
    EXPECT_EQ(again->texts("ok"), std::vector<std::string>{"已停止"});
  }
  EXPECT_EQ(active("jsd", "ondrix-datalink"), "inactive");
  // The sudo passwords went to sudo only.
  std::ifstream in(*LOG().path());
  std::string log((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  for (const char* acct : {"sudopw", "sudotty"}) {
    EXPECT_EQ(log.find(host_json("jsd")["accounts"][acct]["password"].get<std::string>()),
              std::string::npos)
        << acct;
  }
}

TEST_F(Jobs, ServiceOfABackgroundProcessStartsItAsTheOwner) {
  place("jpl", "ondrix-wall /opt/ondrix-wall --process --owner nopass");
  Json first = fake_info("jpl", 9090);
  ASSERT_TRUE(first.is_object());
  auto restart = run(job_service,
                     {{"host", "jpl-sudotty"}, {"product", "ondrix-wall"}, {"action", "restart"}});
  ASSERT_FALSE(restart->error) << *restart->error;
  Json again = fake_info("jpl", 9090);
  ASSERT_TRUE(again.is_object());
  EXPECT_NE(again["pid"], first["pid"]);
  EXPECT_EQ(again["user"], "nopass");
  EXPECT_EQ(again["cwd"], "/opt/ondrix-wall");

  auto stop =
      run(job_service, {{"host", "jpl-sudopw"}, {"product", "ondrix-wall"}, {"action", "stop"}});
  ASSERT_FALSE(stop->error) << *stop->error;
  EXPECT_TRUE(fake_info("jpl", 9090, 5).is_null());

  auto start =
      run(job_service, {{"host", "jpl-root"}, {"product", "ondrix-wall"}, {"action", "start"}});
  ASSERT_FALSE(start->error) << *start->error;
  Json now = fake_info("jpl", 9090);
  ASSERT_TRUE(now.is_object());
  EXPECT_EQ(now["user"], "nopass");
  on_host("jpl", "kill " + std::to_string(now["pid"].get<long long>()));
}

TEST_F(Jobs, StartThatNeverGetsReadyShowsTheLogs) {
  place("jpl", "ondrix-report /srv/sick --port 19411 --behaviour exit_at_start=3");
  remember("ondrix-report", "/srv/sick");
  set_time_scale(20);  // the wait notices a dead Java after 20 s: here 1 s
  auto start =
      run(job_service, {{"host", "jpl-root"}, {"product", "ondrix-report"}, {"action", "start"}});
  set_time_scale(1);
  EXPECT_EQ(start->error, "服务没能正常启动");
  EXPECT_EQ(start->hint, "看上方「最近日志」");
  std::vector<std::string> steps = start->texts("step");
  EXPECT_EQ(steps.back(), "最近日志（点开「服务器输出」查看）");
}

TEST_F(Jobs, RestartOfAnUnstoppableProductFailsWithoutStartingIt) {
  // It ignores the stop's TERM, and when killed it comes back at once:
  // something outside keeps it up. (Dying on TERM, it could be caught
  // between death and respawn on a loaded machine and seem to have stopped.)
  place("jpl", "ondrix-report /srv/unstop --port 19421 --behaviour ignore_sigterm=true");
  remember("ondrix-report", "/srv/unstop");
  // (A subshell with its output away from our pipe, or the pipe stays open.)
  on_host("jpl",
          "(cd /srv/unstop && exec setsid nohup bash -c 'while :; do java -jar "
          "/srv/unstop/ondrix-report.jar >>logs/console.out 2>&1; sleep 0.1; done' </dev/null) "
          ">/dev/null 2>&1 &");
  ASSERT_TRUE(fake_info("jpl", 19421).is_object());
  // The product's stop waits its 90 seconds, then kills and finds it back.
  auto restart =
      run(job_service,
          {{"host", "jpl-nopass"}, {"product", "ondrix-report"}, {"action", "restart"}}, 300);
  sh(command() + " host fault jpl kill-task 'while :; do java -jar /srv/unstop' >/dev/null 2>&1");
  sh(command() + " host fault jpl kill-task /srv/unstop/ondrix-report.jar >/dev/null 2>&1");
  ASSERT_TRUE(restart->error);
  EXPECT_TRUE(starts_with(*restart->error, "重启失败（退出码 1）")) << *restart->error;
  EXPECT_EQ(restart->hint, std::nullopt);
  EXPECT_EQ(restart->texts("info").back(), "90 秒内未退出，强制结束");
  // Never started again: no start through start.sh (which writes the pid
  // file the stop removed), no wait for health.
  EXPECT_EQ(trim(on_host("jpl", "ls /srv/unstop/ondrix-report.pid 2>/dev/null | wc -l")), "0");
  EXPECT_EQ(restart->texts("step"), std::vector<std::string>{"重启 OndrixReport"});
}

TEST_F(Jobs, ServiceRefusedWhileAnUpgradeRunsInTheBackground) {
  place("jpl", "ondrix-report /srv/busy --port 19431");
  remember("ondrix-report", "/srv/busy");
  const std::string s = "/srv/busy/.ondrix-staging";
  on_host("jpl",
          "mkdir -p " + s + " && cd " + s +
              " && echo RUNNING > upgrade.status && (setsid sleep 120 >/dev/null 2>&1 & echo $! "
              "> upgrade.status.pid)");
  auto start =
      run(job_service, {{"host", "jpl-root"}, {"product", "ondrix-report"}, {"action", "start"}});
  on_host("jpl", "kill $(cat " + s + "/upgrade.status.pid)");
  EXPECT_EQ(start->error, "服务器上的升级任务还在后台执行，请等它结束后再操作");
  EXPECT_EQ(start->hint, "通常几分钟内结束，稍后点「刷新」查看；执行日志：" + s + "/upgrade.log");
  EXPECT_TRUE(start->texts("step").empty()) << "nothing was started";
}

TEST_F(Jobs, LogsJob) {
  place("jpl", "ondrix-report /srv/logs --port 19441");
  remember("ondrix-report", "/srv/logs");
  on_host("jpl", "rm -rf /srv/logs/logs");
  auto none = run(job_logs, {{"host", "jpl-root"}, {"product", "ondrix-report"}});
  ASSERT_FALSE(none->error) << *none->error;
  EXPECT_EQ(none->result, (Json{{"text", "（没有找到日志）"}}));

  on_host("jpl",
          "mkdir -p /srv/logs/logs && seq 1 6000 | sed 's/^/info /' > "
          "/srv/logs/logs/ondrix-data-info.log && echo boom > "
          "/srv/logs/logs/ondrix-data-error.log");
  // The parts come in the catalogue's order: the error log, then the info log.
  const std::string head = "===== logs/ondrix-data-error.log =====\nboom\n\n";
  auto lines_of = [&](const Json& result) {
    std::string text = result.value("text", "");
    return split_lines(starts_with(text, head) ? text.substr(head.size()) : "");
  };
  struct Case {
    Json lines;
    size_t want;
  } cases[] = {{Json(), 200}, {5, 20}, {"300", 300}, {99999, 5000}};
  for (const Case& c : cases) {
    Json p = {{"host", "jpl-sudopw"}, {"product", "ondrix-report"}};
    if (!c.lines.is_null()) p["lines"] = c.lines;
    auto logs = run(job_logs, p);
    ASSERT_FALSE(logs->error) << *logs->error;
    std::vector<std::string> lines = lines_of(logs->result);
    ASSERT_EQ(lines.size(), c.want + 1) << c.lines.dump();  // and the title
    EXPECT_EQ(lines[0], "===== logs/ondrix-data-info.log =====");
    EXPECT_EQ(lines.back(), "info 6000");
  }
}

TEST_F(Jobs, FollowLogsStreamsNewLinesAndEndsWellOnStop) {
  place("jpl", "ondrix-report /srv/follow --port 19451");
  remember("ondrix-report", "/srv/follow");
  const std::string log = "/srv/follow/logs/ondrix-data-info.log";
  on_host("jpl", "mkdir -p /srv/follow/logs && seq 1 40 | sed 's/^/old /' > " + log);
  JobRun follow([] {
    Ctx ctx{*store_};
    return job_follow_logs(ctx, {{"host", "jpl-sudotty"}, {"product", "ondrix-report"}});
  });
  ASSERT_TRUE(follow.follow([&] { return follow.texts("log").size() >= 30; }, 60))
      << follow.error.value_or("");
  EXPECT_EQ(follow.texts("step"), std::vector<std::string>{"实时日志 " + log});
  EXPECT_EQ(follow.texts("log").front(), "old 11");
  EXPECT_EQ(follow.texts("log").back(), "old 40");
  const double written = mono_now();
  on_host("jpl", "echo 'fresh line' >> " + log);
  ASSERT_TRUE(follow.follow([&] { return follow.arrival("log", "fresh line").has_value(); }, 10));
  EXPECT_LT(*follow.arrival("log", "fresh line") - written, 1.0);
  follow.stop();
  ASSERT_TRUE(follow.wait(30));
  EXPECT_EQ(follow.error, std::nullopt);
  EXPECT_EQ(follow.result, Json::object());
}

TEST_F(Jobs, FollowLogsOfADataIntegrationUnitReadsItsJournal) {
  place("jsd", "ondrix-datalink /opt/ondrix-datalink --systemd");
  ASSERT_TRUE(fake_info("jsd", 18680).is_object());
  JobRun follow([] {
    Ctx ctx{*store_};
    return job_follow_logs(ctx, {{"host", "jsd-nopass"}, {"product", "ondrix-datalink"}});
  });
  ASSERT_TRUE(follow.follow([&] { return !follow.texts("step").empty(); }, 60))
      << follow.error.value_or("");
  EXPECT_EQ(follow.texts("step"),
            std::vector<std::string>{"实时日志 journalctl -u ondrix-datalink"});
  // A record appended to the unit's journal as the product would write it,
  // in colour: journalctl shows it only when asked for all of it.
  usleep(500000);
  on_host("jsd",
          "printf '%s\\n' '{\"t\": '$(date +%s)', \"id\": \"java\", \"pid\": 7, \"m\": "
          "\"\\u001b[32mjournal line\\u001b[0m\"}' >> "
          "/var/log/journal/bench/ondrix-datalink.service.log");
  ASSERT_TRUE(follow.follow(
      [&] {
        for (const std::string& l : follow.texts("log")) {
          if (l.find("journal line") != std::string::npos) return true;
        }
        return false;
      },
      10));
  follow.stop();
  ASSERT_TRUE(follow.wait(30));
  EXPECT_EQ(follow.error, std::nullopt);
  on_host("jsd", "systemctl stop ondrix-datalink");
}

// Starts, on the host, a writer of `n` lines "<prefix><i>" into `file`, one
// every 10 ms, each appended by a fresh open (as a product that reopens its
// log after a rotation does). `done` appears when it has written them all.
void start_writer(const std::string& host, const std::string& file, const std::string& prefix,
                  int n, const std::string& done) {
  on_host(host, "rm -f " + done + "; setsid nohup bash -c " +
                    shell_quote("for i in $(seq 1 " + std::to_string(n) + "); do echo " +
                                shell_quote(prefix) + "$i >> " + shell_quote(file) +
                                "; sleep 0.01; done; touch " + done) +
                    " >/dev/null 2>&1 </dev/null &");
}

std::vector<std::string> numbered(const std::string& prefix, int from, int to) {
  std::vector<std::string> out;
  for (int i = from; i <= to; ++i) out.push_back(prefix + std::to_string(i));
  return out;
}

TEST_F(Jobs, FollowLogsLosesNoLineAcrossCutConnectionsAndRotations) {
  place("jpl", "ondrix-report /srv/lossless --port 19461 --mode none");
  remember("ondrix-report", "/srv/lossless");
  const std::string log = "/srv/lossless/logs/ondrix-data-info.log";
  on_host("jpl", "mkdir -p /srv/lossless/logs && seq 1 40 | sed 's/^/old /' > " + log);
  // Through sudo behind a terminal: the pty's line endings, the prompt.
  JobRun follow([] {
    Ctx ctx{*store_};
    return job_follow_logs(ctx, {{"host", "jpl-sudotty"}, {"product", "ondrix-report"}});
  });
  auto seen = [&] { return follow.lines_of("log", "n ").size(); };
  ASSERT_TRUE(follow.follow([&] { return follow.texts("log").size() >= 30; }, 60))
      << follow.error.value_or("");
  constexpr int kLines = 800;
  start_writer("jpl", log, "n ", kLines, "/tmp/lossless.done");
  // Cut while lines are written; then rotate (the writer's next line makes
  // the new file) while connected; then cut and rotate at once, so that the
  // view comes back to a renamed file, which it finds beside the new one.
  ASSERT_TRUE(follow.follow([&] { return seen() >= 100; }, 60));
  sh(command() + " host fault jpl cut-ssh >/dev/null 2>&1");
  ASSERT_TRUE(follow.follow([&] { return seen() >= 300; }, 60)) << follow.error.value_or("");
  on_host("jpl", "mv " + log + " " + log + ".1");
  ASSERT_TRUE(follow.follow([&] { return seen() >= 450; }, 60)) << follow.error.value_or("");
  sh(command() + " host fault jpl cut-ssh >/dev/null 2>&1");
  on_host("jpl", "mv " + log + ".1 " + log + ".2 && mv " + log + " " + log + ".1");
  ASSERT_TRUE(follow.follow([&] { return seen() >= kLines; }, 60)) << follow.error.value_or("");
  follow.stop();
  ASSERT_TRUE(follow.wait(30));
  EXPECT_EQ(follow.error, std::nullopt);
  EXPECT_EQ(trim(on_host("jpl", "ls /tmp/lossless.done")), "/tmp/lossless.done");

  // Every line exactly once, in order, and one marked line per rotation.
  std::vector<std::string> got = follow.lines_of("log", "");
  std::vector<std::string> want = numbered("old ", 11, 40);
  for (const std::string& l : numbered("n ", 1, kLines)) want.push_back(l);
  EXPECT_EQ(got, want);
  std::vector<std::string> infos = follow.texts("info");
  EXPECT_EQ(std::count(infos.begin(), infos.end(), kLogRotatedLine), 2);
  std::vector<std::string> warns = follow.texts("warn");
  EXPECT_GE(warns.size(), 2u);
  for (const std::string& w : warns) EXPECT_EQ(w, "与服务器的连接中断，正在重连 …");
  // The server's side ended with the views: no follower left behind.
  usleep(300000);
  EXPECT_EQ(trim(on_host("jpl", "pgrep -fc 'tail -c [+]' || true")), "0");
}

TEST_F(Jobs, FollowLogsOfAJournalLosesNoLineAcrossCutConnections) {
  place("jsd", "ondrix-datalink /opt/ondrix-datalink --systemd");
  ASSERT_TRUE(fake_info("jsd", 18680).is_object());
  const std::string journal = "/var/log/journal/bench/ondrix-datalink.service.log";
  JobRun follow([] {
    Ctx ctx{*store_};
    return job_follow_logs(ctx, {{"host", "jsd-sudopw"}, {"product", "ondrix-datalink"}});
  });
  ASSERT_TRUE(follow.follow([&] { return !follow.texts("step").empty(); }, 60))
      << follow.error.value_or("");
  // Records as the unit's output reaches the journal: "j<run> 1" … "j<run>
  // 600", the run's own mark apart from what earlier runs left.
  constexpr int kLines = 600;
  const std::string mark = "j" + std::to_string(getpid()) + "-" + std::to_string(time(nullptr));
  on_host("jsd", "rm -f /tmp/journal.done; setsid nohup bash -c " +
                     shell_quote("for i in $(seq 1 " + std::to_string(kLines) +
                                 "); do printf '{\"t\": %s, \"id\": \"java\", \"pid\": 7, \"m\": "
                                 "\"" +
                                 mark + " %d\"}\\n' $(date +%s.%N) $i >> " + journal +
                                 "; sleep 0.01; done; touch /tmp/journal.done") +
                     " >/dev/null 2>&1 </dev/null &");
  std::vector<std::string> got;
  auto collect = [&] {
    got.clear();
    for (const std::string& l : follow.texts("log")) {
      size_t at = l.find("java[7]: " + mark + " ");
      if (at != std::string::npos) got.push_back(l.substr(at + 9));
    }
    return got.size();
  };
  ASSERT_TRUE(follow.follow([&] { return collect() >= 150; }, 60));
  sh(command() + " host fault jsd cut-ssh >/dev/null 2>&1");
  ASSERT_TRUE(follow.follow([&] { return collect() >= 350; }, 60)) << follow.error.value_or("");
  sh(command() + " host fault jsd cut-ssh >/dev/null 2>&1");
  ASSERT_TRUE(follow.follow([&] { return collect() >= kLines; }, 60)) << follow.error.value_or("");
  follow.stop();
  ASSERT_TRUE(follow.wait(30));
  EXPECT_EQ(follow.error, std::nullopt);
  collect();
  EXPECT_EQ(got, numbered(mark + " ", 1, kLines));
  EXPECT_GE(follow.texts("warn").size(), 2u);
  on_host("jsd", "systemctl stop ondrix-datalink");
}

TEST_F(Jobs, FollowLogsNoticesASilentLinkAndComesBack) {
  // A link that goes dead without closing (frames dropped both ways): the
  // server's signs of life stop, the view reconnects when the link is back
  // and shows what was written meanwhile, once. The test clock shortens
  // the silence that counts as lost (20 s) and the beat with it.
  place("jpl", "ondrix-report /srv/silent --port 19471 --mode none");
  remember("ondrix-report", "/srv/silent");
  const std::string log = "/srv/silent/logs/ondrix-data-info.log";
  on_host("jpl", "mkdir -p /srv/silent/logs && echo 'before' > " + log);
  set_time_scale(10);
  JobRun follow([] {
    Ctx ctx{*store_};
    return job_follow_logs(ctx, {{"host", "jpl-root"}, {"product", "ondrix-report"}});
  });
  ASSERT_TRUE(follow.follow([&] { return !follow.texts("log").empty(); }, 60))
      << follow.error.value_or("");
  sh(command() + " host link jpl --loss 100 >/dev/null");
  on_host("jpl", "echo 'while silent' >> " + log);
  const bool warned = follow.follow([&] { return !follow.texts("warn").empty(); }, 30);
  sh(command() + " host link jpl --off >/dev/null");
  ASSERT_TRUE(warned) << follow.error.value_or("");
  ASSERT_TRUE(follow.follow([&] { return follow.texts("log").size() >= 2; }, 60))
      << follow.error.value_or("");
  on_host("jpl", "echo 'after' >> " + log);
  ASSERT_TRUE(follow.follow([&] { return follow.texts("log").size() >= 3; }, 30));
  follow.stop();
  ASSERT_TRUE(follow.wait(30));
  set_time_scale(1);
  EXPECT_EQ(follow.error, std::nullopt);
  EXPECT_EQ(follow.texts("log"), (std::vector<std::string>{"before", "while silent", "after"}));
}

TEST_F(Jobs, FollowLogsBurstReachesASlowPageWhole) {
  // 50 000 lines at once, and a page that takes 20 ms between polls: the
  // job holds its lines back for the page instead of dropping them, and
  // still never keeps more events than it may.
  place("jpl", "ondrix-report /srv/burst --port 19481 --mode none");
  remember("ondrix-report", "/srv/burst");
  const std::string log = "/srv/burst/logs/ondrix-data-info.log";
  on_host("jpl", "mkdir -p /srv/burst/logs && echo start > " + log);
  JobRun follow([] {
    Ctx ctx{*store_};
    // Behind a terminal: what the view does not keep of the output is
    // dropped as it goes, the prompt's place included.
    return job_follow_logs(ctx, {{"host", "jpl-sudotty"}, {"product", "ondrix-report"}});
  });
  follow.pause = 20000;
  ASSERT_TRUE(follow.follow([&] { return !follow.texts("log").empty(); }, 60))
      << follow.error.value_or("");
  constexpr int kLines = 50000;
  on_host("jpl", "seq 1 " + std::to_string(kLines) + " | sed 's/^/b /' >> " + log);
  ASSERT_TRUE(follow.follow([&] { return follow.lines_of("log", "b ").size() >= kLines; }, 120))
      << follow.lines_of("log", "b ").size();
  follow.stop();
  ASSERT_TRUE(follow.wait(30));
  EXPECT_EQ(follow.error, std::nullopt);
  EXPECT_EQ(follow.lines_of("log", "b "), numbered("", 1, kLines));
  EXPECT_EQ(follow.skipped, 0);
  EXPECT_LE(follow.most, Job::MAX_EVENTS);
}

}  // namespace
