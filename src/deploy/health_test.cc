#include "deploy/health.h"

#include <gtest/gtest.h>

namespace ondrix {
namespace {

const std::optional<Json> kNone;
Json up(Json extra = Json::object()) {
  Json h = {{"status", "UP"}};
  h.update(extra);
  return h;
}

TEST(WaitingModeCheck, Table) {
  const Json waiting = up({{"mode", "waiting"}});
  struct Case {
    std::optional<int> limit;
    std::optional<Json> h;
    std::optional<double> since;
    double now;
    std::optional<double> want_since;
    bool want_out;
  } cases[] = {
      {std::nullopt, waiting, 5.0, 100, std::nullopt, false},
      {0, waiting, 5.0, 100, std::nullopt, false},
      {60, kNone, 5.0, 100, std::nullopt, false},
      {60, Json{{"status", "DOWN"}, {"mode", "waiting"}}, 5.0, 100, std::nullopt, false},
      {60, up({{"mode", "STANDALONE"}}), 5.0, 100, std::nullopt, false},
      {60, up(), 5.0, 100, std::nullopt, false},
      {60, waiting, std::nullopt, 12, 12.0, false},
      {60, waiting, 12.0, 71.9, 12.0, false},
      {60, waiting, 12.0, 72, 12.0, true},
  };
  for (const auto& c : cases) {
    WaitingCheck w = waiting_mode_check(c.h, c.since, c.now, c.limit);
    SCOPED_TRACE((c.h ? c.h->dump() : "none") + " now " + std::to_string(c.now));
    EXPECT_EQ(w.since, c.want_since);
    EXPECT_EQ(w.waited_out, c.want_out);
  }
}

TEST(WaitingModeCheck, OnePollWithoutWaitingRestartsTheCount) {
  const Json waiting = up({{"mode", "waiting"}});
  std::optional<double> since;
  double t = 0;
  auto poll = [&](const Json& h) {
    WaitingCheck w = waiting_mode_check(h, since, t, 60);
    since = w.since;
    t += 3;
    return w.waited_out;
  };
  for (int i = 0; i < 15; ++i) ASSERT_FALSE(poll(waiting));  // 0 … 42 s
  ASSERT_FALSE(poll(up()));                                  // 45 s: not waiting
  bool out = false;
  int polls = 0;
  while (!out && polls < 100) out = poll(waiting), ++polls;
  EXPECT_EQ(*since, 48);
  EXPECT_EQ(t - 3, 108) << "60 s after the count restarted";
}

TEST(HealthProgressText, LaterRuleWins) {
  EXPECT_EQ(health_progress_text(kNone, std::nullopt, 5, std::nullopt), "等待服务启动 …");
  EXPECT_EQ(health_progress_text(Json{{"status", "DOWN"}}, std::nullopt, 5, std::nullopt),
            "等待服务启动 …");
  EXPECT_EQ(health_progress_text(up({{"bootstrapped", false}}), std::nullopt, 5, std::nullopt),
            "已响应，正在初始化 / 升级数据库结构 …");
  EXPECT_EQ(health_progress_text(up({{"dbConfigured", true}, {"dbReachable", false}}), std::nullopt,
                                 5, std::nullopt),
            "已响应，但连不上数据库 …");
  // Absent is not false.
  EXPECT_EQ(health_progress_text(up({{"dbConfigured", true}}), std::nullopt, 5, std::nullopt),
            "已响应，正在初始化 / 升级数据库结构 …");
  const Json waiting = up({{"mode", "waiting"}, {"dbConfigured", true}, {"dbReachable", false}});
  EXPECT_EQ(health_progress_text(waiting, std::nullopt, 5, std::nullopt),
            "已响应，但元数据库连不上，服务在等待并自动重试 …");
  EXPECT_EQ(health_progress_text(waiting, 10.0, 75, 60),
            "已响应，但元数据库连不上（等待模式 1:05，持续 1:00 仍连不上按升级失败处理）…");
}

TEST(WaitingFailureLines, DurationAndSanitisedError) {
  EXPECT_EQ(waiting_failure_lines(up({{"mode", "waiting"}}), 61.7),
            (std::vector<std::string>{"服务已启动但连不上元数据库（等待模式，已持续 1:01）"}));
  EXPECT_EQ(waiting_failure_lines(up({{"lastError", "  \x1b[31m \r\n"}}), 60).size(), 1u);
  EXPECT_EQ(
      waiting_failure_lines(
          up({{"lastError", "FATAL: auth failed\nurl=jdbc:postgresql://meta:s3cr%t@db:5432/m"}}),
          125),
      (std::vector<std::string>{
          "服务已启动但连不上元数据库（等待模式，已持续 2:05）",
          "最近一次连接错误：FATAL: auth failed url=jdbc:postgresql://meta:***@db:5432/m"}));
}

TEST(SanitizeDbError, Table) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"postgresql://meta:pa55w0rd@10.0.0.5:5432/meta refused",
       "postgresql://meta:***@10.0.0.5:5432/meta refused"},
      {"jdbc:postgresql://h:5432/m?user=meta&password=Top$ecret&ssl=true",
       "jdbc:postgresql://h:5432/m?user=meta&password=***"},  // the log masking takes the rest
      {"Access denied for user 'x'@'h' (using password: YES)",
       "Access denied for user 'x'@'h' (using password: YES)"},
      {"Access denied (using Password: no)", "Access denied (using Password: no)"},
      {"PWD : hunter2; next", "PWD : ***; next"},
      // Quoted values lose their content too.
      {"host=h passwd='abc' Secret=\"xyz\" x", "host=h passwd='***' Secret=*** x"},
      {"passwd=abc,secret: xyz)", "passwd=***,secret: ***)"},
      {"\x1b[1;31mERROR\x1b[0m:\r\n  line two  ", "ERROR:    line two"},
      {"{\"password\": \"p\\\"q\"} DB_PASSWORD=zz", "{\"password\": \"***\"} DB_PASSWORD=***"},
      {"初始化令牌：abcdefghijklmnopqrstuvwx", "初始化令牌：***"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(sanitize_db_error(c.in), c.out) << c.in;
}

TEST(SanitizeDbError, CutsCharactersNotBytes) {
  EXPECT_EQ(sanitize_db_error("连接失败连接失败", 4), "连接失败 …");
  EXPECT_EQ(sanitize_db_error("连接失败", 4), "连接失败");
  std::string long_text(400, 'x');
  EXPECT_EQ(sanitize_db_error(long_text), std::string(300, 'x') + " …");
  // The cut comes after the masking: a password cut in half is not shown.
  EXPECT_EQ(sanitize_db_error("password=" + std::string(400, 'p') + " tail", 12), "password=*** …");
}

TEST(NRestarts, ParsesTheCounterOnly) {
  EXPECT_EQ(n_restarts_of("NRestarts=3\n"), 3);
  EXPECT_EQ(n_restarts_of("NRestarts=0"), 0);
  EXPECT_EQ(n_restarts_of(""), std::nullopt);
  EXPECT_EQ(n_restarts_of("NRestarts=\n"), std::nullopt);
  EXPECT_EQ(n_restarts_of("Unknown property NRestarts"), std::nullopt);
}

TEST(UnitStartFailure, CrashingOrFailed) {
  struct Case {
    const char* state;
    std::optional<long long> base, now;
    std::optional<std::string> want;
  } cases[] = {
      {"activating", 0, 1, std::nullopt},
      {"activating", 0, 2, "systemd 已自动重启 2 次仍失败"},
      {"active", 3, 7, "systemd 已自动重启 4 次仍失败"},
      {"failed", 0, 5, "systemd 已自动重启 5 次仍失败"},
      {"failed", 0, 1, "systemd 状态 failed"},
      // A systemd without NRestarts: only the failed state counts.
      {"activating", std::nullopt, std::nullopt, std::nullopt},
      {"failed", std::nullopt, std::nullopt, "systemd 状态 failed"},
      {"activating", 0, std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(unit_start_failure(c.state, c.base, c.now), c.want) << c.state;
  }
}

}  // namespace
}  // namespace ondrix
