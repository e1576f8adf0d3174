#include "test_jobs.h"

#include <chrono>
#include <system_error>
#include <thread>

#include "core/clock.h"
#include "core/errors.h"
#include "core/output.h"
#include "core/text.h"
#include "deploy/java.h"
#include "jobs/service.h"
#include "service/job.h"

namespace ondrix {

namespace {

void pause_ms(const Json& params) {
  long long ms = params.contains("delay_ms") ? to_int(params["delay_ms"]) : 0;
  if (ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

// One event of every kind, then one question of every kind. Secret and
// password answers come back only as their length.
Json test_events(Ctx&, const Json& params) {
  step("准备测试事件");
  pause_ms(params);
  ok("第一步完成");
  warn("这是一条提醒");
  fail("这是一条失败信息");
  info("普通信息行");
  logline("\x1b[32m服务器输出：绿色的一行\x1b[0m  \r");
  logline("second output line");
  kv("初始化信息", {{"地址", "http://10.0.0.5:8080/setup"}, {"令牌", "copy-me-7f3a9c"}});
  live("w1", "等待中 1/3");
  pause_ms(params);
  live("w1", "等待中 2/3");
  live("w2", "另一条状态");
  live("w1", "");
  {
    Progress p("下载测试包", 4 * 1024 * 1024);
    for (int i = 1; i <= 4; ++i) {
      pause_ms(params);
      p.update(static_cast<long long>(i) * 1024 * 1024, true);
    }
    p.finish();
  }
  step("回答问题");

  Json result = Json::object();
  bool rejected_once = false;
  AskOptions ask_opts;
  ask_opts.default_value = "9091";
  ask_opts.placeholder = "1-65535";
  ask_opts.detail = Json::array({"端口号", "直接回车用默认值"});
  ask_opts.validator = [&](const std::string& v) -> std::string {
    if (!rejected_once) {
      rejected_once = true;
      return "请再输入一次：" + v;
    }
    return "";
  };
  result["ask"] = ask("端口", ask_opts);
  result["secret_len"] = static_cast<long long>(ask_secret("管理员密码", "不会写入日志").size());
  result["confirm"] = confirm("确定继续？", false, "这一步会改动服务器", true);
  result["typed"] = confirm_typed("输入「继续」确认", "继续", "不能撤销");
  auto chosen = choose("选择备份方式",
                       {{"仅程序", Json("program"), "只备份程序文件"},
                        {"程序 + 数据", Json("full"), ""},
                        {"不备份", Json("none"), "不推荐"}},
                       2, true);
  result["choose"] = chosen ? *chosen : Json();
  bool form_rejected = false;
  Json form = ask_form(
      "数据库设置",
      {{"host", "数据库地址", "127.0.0.1", "主机名或 IP", "", ""},
       {"port", "端口", "5432", "", "PostgreSQL 默认 5432", "number"},
       {"db_password", "数据库密码", "", "", "", ""},
       {"backup", "升级前备份", "1", "", "", "checkbox"}},
      [&](const Json&) -> std::string {
        if (!form_rejected) {
          form_rejected = true;
          return "请检查后再提交";
        }
        return "";
      },
      "表单说明");
  Json form_out = Json::object();
  for (auto it = form.begin(); it != form.end(); ++it) {
    if (it.key().find("pass") != std::string::npos) {
      form_out[it.key() + "_len"] = static_cast<long long>(json_text(it.value()).size());
    } else {
      form_out[it.key()] = it.value();
    }
  }
  result["form"] = form_out;
  result["file"] = ask_file("选择 JDK 压缩包", "jdk", "JDK 文件", "tar.gz 格式");
  ok("全部问题已回答");
  return result;
}

Json test_sleep(Ctx&, const Json& params) {
  double secs = params.contains("secs") ? static_cast<double>(to_int(params["secs"])) : 1;
  double start = mono_now();
  step("等待");
  while (mono_now() - start < secs) {
    check_cancel();
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  Json r = Json::object();
  r["slept"] = secs;
  return r;
}

Json test_fail(Ctx&, const Json& params) {
  std::string mode = params.value("mode", "deploy");
  step("即将失败");
  if (mode == "deploy") throw DeployError("测试失败（服务器未做任何改动）", "这是提示");
  if (mode == "connection") throw ConnectionError("socket closed");
  if (mode == "system") throw std::system_error(ECONNRESET, std::generic_category(), "read");
  if (mode == "abort") throw UserAbort();
  throw std::runtime_error("boom");
}

// Emits `count` info events `interval_ms` apart, each carrying the
// monotonic time at which it was emitted, for the latency bench.
Json test_timed_events(Ctx&, const Json& params) {
  long long count = params.contains("count") ? to_int(params["count"]) : 100;
  long long interval = params.contains("interval_ms") ? to_int(params["interval_ms"]) : 2;
  for (long long i = 0; i < count; ++i) {
    check_cancel();
    info(strprintf("%.9f", mono_now()));
    std::this_thread::sleep_for(std::chrono::milliseconds(interval));
  }
  return Json::object();
}

// With the parameter "stand_in" true, a live-log job without a server: it
// runs until stopped and takes the stop as its end (the watchdog's tests).
// Without it, the real job.
Json follow_logs_stand_in(Ctx& ctx, const Json& params) {
  if (!params.value("stand_in", false)) return job_follow_logs(ctx, params);
  step("实时日志");
  try {
    for (int i = 0;; ++i) {
      check_cancel();
      live("follow", strprintf("已跟随 %d 行", i));
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  } catch (const JobCancelled&) {
    info("已停止跟随");
  }
  return Json::object();
}

// `count` server-output lines at once, then it waits until stopped, taking
// the stop as its end as a live log does: a page that attaches afterwards
// finds fewer lines than were written.
Json test_log_burst(Ctx&, const Json& params) {
  const long long count = params.contains("count") ? to_int(params["count"]) : 10000;
  step("输出大量日志");
  for (long long i = 1; i <= count; ++i) logline(strprintf("burst line %lld", i));
  try {
    for (;;) {
      check_cancel();
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  } catch (const JobCancelled&) {
  }
  return Json::object();
}

}  // namespace

// The JDK file question of the JDK upload for a server of `arch` (default
// x86_64), answered by the page; returns the path it was given.
Json test_jdk_question(Ctx& ctx, const Json& params) {
  const std::string arch = params.value("arch", "x86_64");
  const int min_major =
      static_cast<int>(params.contains("min_major") ? to_int(params["min_major"]) : 21);
  Json result = Json::object();
  result["file"] = ask_file("选择 JDK 安装包", "jdk", "JDK / JRE 压缩包（.tar.gz）",
                            jdk_question_detail(arch, min_major, ctx.settings()),
                            jdk_question_extra(arch, min_major));
  return result;
}

void add_test_jobs(JobTable& kinds) {
  set_job_kind(kinds, {"test_events", "测试事件", test_events});
  set_job_kind(kinds, {"test_sleep", "测试等待", test_sleep});
  set_job_kind(kinds, {"test_fail", "测试失败", test_fail});
  set_job_kind(kinds, {"test_timed_events", "测试计时事件", test_timed_events});
  set_job_kind(kinds, {"follow_logs", "实时日志", follow_logs_stand_in});
  set_job_kind(kinds, {"test_jdk_question", "测试 JDK 选择", test_jdk_question});
  set_job_kind(kinds, {"test_log_burst", "测试大量日志", test_log_burst});
}

}  // namespace ondrix
