#include "deploy/tasks.h"

#include <atomic>

#include "core/clock.h"
#include "core/errors.h"
#include "core/output.h"
#include "core/scripts.h"
#include "core/text.h"
#include "remote/remote.h"
#include "remote/run_script.h"

namespace ondrix {

namespace {

// How long one look waits on the server for news when there is none: the
// period at which an idle task is looked at.
constexpr int kLookWaitTenths = 15;
// After a look that brought news, the next one lasts at least this long
// (tenths of a second; it waits on the server), so that a task that prints
// all the time costs two commands a second, not a flood. Looks follow each
// other without a pause on this side: a connection that drops drops during
// a look, where the poller sees it.
constexpr int kLookHoldTenths = 5;
// Seconds between liveness tests: a task that has just been launched may
// not have written its pid yet.
constexpr double kAliveEvery = 20;
// Time limit of one look (it waits about 1.5 s on the server). Tests
// shorten it (_set_look_timeout); jobs read it on their own threads.
std::atomic<int> look_timeout{60};

// Elapsed seconds as the product counts them (tests shorten them through
// the test clock, as they do every wait).
double elapsed_since(double t) { return (mono_now() - t) * time_scale(); }

std::string task_label(const std::string& name) {
  if (name == "upgrade") return "升级";
  if (name == "rollback") return "回滚";
  return "";
}

std::string base_name(const std::string& path) {
  size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// One look at the task (task_poll.sh). Connection trouble comes out as
// ConnectionError, including a look whose command ended without an exit
// status and one that ran into its time limit: a link that stops carrying
// packets without a reset shows only that way (the connection still looks
// open). The look changes nothing, so taking it again is harmless.
TaskRead look(Remote& r, const std::string& lp, const std::string& stp, const TaskLogCursor& cursor,
              bool alive, bool hold) {
  const int limit = look_timeout.load();
  ScriptRun how{.what = "读取后台任务进度", .sudo = alive, .timeout = limit};
  RunOptions o;
  o.sudo = alive;
  o.timeout = limit;
  o.cancellable = true;  // the look waits on the server; a stop need not
  const ScriptValues values = {{"log", lp},
                               {"status", stp},
                               {"offset", std::to_string(cursor.offset())},
                               {"seen", std::to_string(cursor.seen())},
                               {"wait", std::to_string(kLookWaitTenths)},
                               {"hold", std::to_string(hold ? kLookHoldTenths : 0)},
                               {"alive", alive ? "1" : "0"}};
  RunResult res;
  try {
    res = r.run(script_source("task_poll.sh", values), o);
  } catch (const CommandTimeout&) {
    throw ConnectionError("task look timed out");
  }
  if (res.code < 0 || !r.connected()) throw ConnectionError("task look cut off");
  std::optional<TaskRead> read = parse_task_read(script_result(res, how));
  if (!read) {
    throw ScriptFailed(how.what + "失败：输出无法识别",
                       "服务器上的任务不受影响；稍后点「刷新」确认结果");
  }
  return *read;
}

void show(const std::vector<std::string>& lines) {
  for (const std::string& line : lines) _print_task_line(line);
}

}  // namespace

std::string staging_dir(Remote& r, const std::string& product, const std::string& inst_dir) {
  if (r.is_root()) return posix_join({inst_dir, ".ondrix-staging"});
  return posix_join({r.home(), ".ondrix-staging", product});
}

void ensure_no_remote_task(Remote& r, const std::string& staging) {
  Json kv = run_script(r, "task_busy.sh", {{"staging", staging}},
                       {.what = "检查后台任务", .sudo = true, .timeout = 60});
  std::vector<std::string> busy = as_list(kv.value("busy", Json()));
  if (busy.empty()) return;
  const std::string& path = busy.front();
  std::string name = base_name(path);
  const std::string suffix = ".status";
  if (ends_with(name, suffix)) name.resize(name.size() - suffix.size());
  std::string log = path;
  if (ends_with(log, suffix)) log = log.substr(0, log.size() - suffix.size()) + ".log";
  throw DeployError(
      strprintf("服务器上的%s任务还在后台执行，请等它结束后再操作", task_label(name).c_str()),
      strprintf("通常几分钟内结束，稍后点「刷新」查看；执行日志：%s", log.c_str()));
}

std::string task_script(const std::string& status_path, const std::string& body) {
  std::string s = "#!/bin/bash\n";
  s += PRELUDE;
  s += render(script_text("task_header.sh"), {{"status", status_path}});
  if (!s.empty() && s.back() != '\n') s += '\n';
  s += body;
  if (!s.empty() && s.back() != '\n') s += '\n';
  return s;
}

std::string run_detached(Remote& r, const std::string& staging, const std::string& name,
                         const std::string& script, int timeout) {
  const std::string sh = posix_join({staging, name + ".sh"});
  const std::string lp = posix_join({staging, name + ".log"});
  const std::string stp = posix_join({staging, name + ".status"});
  ensure_no_remote_task(r, staging);
  const std::string text = task_script(stp, script);
  run_script_text(r, "task_clear.sh", {{"files", std::vector<std::string>{sh, lp, stp}}},
                  {.what = "清理上次的后台任务文件", .sudo = true, .timeout = 60});
  r.write_file(sh, text, 0700);
  const std::string inner =
      "exec bash " + shell_quote(sh) + " > " + shell_quote(lp) + " 2>&1 < /dev/null";
  RunOptions o;
  o.sudo = true;
  o.timeout = 120;
  o.check = true;
  o.what = "启动后台任务";
  r.run(render(script_text("task_launch.sh"),
               {{"staging", staging}, {"inner", inner}, {"name", name}}),
        o);
  const double t0 = mono_now();
  try {
    // No pause before the first look: a look waits on the server for the
    // task's first lines itself.
    check_cancel();
    return _poll_task(r, lp, stp, t0, timeout);
  } catch (const JobCancelled&) {
    throw DeployError("已停止等待（服务器上的任务仍在继续执行，不受影响）",
                      strprintf("稍后点「刷新」确认结果；服务器上的执行日志：%s", lp.c_str()));
  }
}

std::string _poll_task(Remote& r, const std::string& lp, const std::string& stp, double t0,
                       int timeout) {
  TaskLogCursor cursor;
  double last_alive = mono_now();
  bool news = false;  // the last look brought something
  while (true) {
    check_cancel();
    try {
      if (!r.connected()) throw ConnectionError("not connected");
      bool alive_test = elapsed_since(last_alive) > kAliveEvery;
      if (alive_test) last_alive = mono_now();
      TaskRead read = look(r, lp, stp, cursor, alive_test, news);
      news = read.size != cursor.seen();
      if (status_final(read.status)) {
        show(cursor.take(read, true));
        return read.status;
      }
      if (read.alive && !*read.alive) {
        // The status was read again after the test: the task is gone
        // without a final word. What it printed last is all there is.
        show(cursor.take(read, true));
        return "FAIL:killed";
      }
      show(cursor.take(read, false));
    } catch (const ConnectionError&) {
      warn("与服务器的连接中断，服务器上的任务会继续执行；正在重连 …");
      r.reconnect();
    }
    if (elapsed_since(t0) > timeout) {
      throw DeployError(
          strprintf("后台任务超过 %d 分钟未结束，请登录服务器查看 %s", timeout / 60, lp.c_str()));
    }
  }
}

void _set_look_timeout(int seconds) { look_timeout = seconds; }

void _print_task_line(const std::string& line) {
  std::string s = rtrim(line);
  if (s.empty()) return;
  if (starts_with(s, ">> ")) {
    info(s.substr(3));
  } else {
    logline(s);
  }
}

bool have_archive_tools(Remote& r) {
  std::string out = run_script_text(r, "archive_tools.sh", {},
                                    {.what = "检查 tar 和 gzip", .sudo = true, .timeout = 60});
  return out.find("yes") != std::string::npos;
}

bool status_final(std::string_view status) {
  std::string s = trim(status);
  return starts_with(s, "OK") || starts_with(s, "FAIL");
}

std::optional<TaskRead> parse_task_read(std::string_view payload) {
  TaskRead read;
  bool have_status = false, have_size = false, have_next = false;
  size_t pos = 0;
  while (true) {
    size_t eol = payload.find('\n', pos);
    if (eol == std::string_view::npos) return std::nullopt;  // no data marker
    std::string_view line = payload.substr(pos, eol - pos);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    pos = eol + 1;
    if (line == "data:") break;
    // sudo behind a terminal ends its prompt's line after the password.
    if (line.empty()) continue;
    size_t eq = line.find('=');
    if (eq == std::string_view::npos) return std::nullopt;
    std::string_view key = line.substr(0, eq), value = line.substr(eq + 1);
    if (key == "status") {
      read.status = trim(value);
      have_status = true;
    } else if (key == "alive" && (value == "0" || value == "1")) {
      read.alive = value == "1";
    } else if (key == "size" || key == "next") {
      std::optional<long long> n = parse_int(value);
      if (!n || *n < 0) return std::nullopt;
      (key == "size" ? read.size : read.next) = *n;
      (key == "size" ? have_size : have_next) = true;
    } else {
      return std::nullopt;
    }
  }
  if (!have_status || !have_size || !have_next) return std::nullopt;
  read.data = std::string(payload.substr(pos));
  return read;
}

std::vector<std::string> TaskLogCursor::take(const TaskRead& read, bool last) {
  std::vector<std::string> lines;
  size_t end = read.data.rfind('\n');
  std::string_view complete = end == std::string::npos
                                  ? std::string_view()
                                  : std::string_view(read.data).substr(0, end + 1);
  size_t pos = 0;
  while (pos < complete.size()) {
    size_t eol = complete.find('\n', pos);
    lines.emplace_back(complete.substr(pos, eol - pos));
    pos = eol + 1;
  }
  if (last) {
    std::string rest = end == std::string::npos ? read.data : read.data.substr(end + 1);
    if (!rest.empty()) lines.push_back(std::move(rest));
  }
  // The server says where the complete lines end in bytes (the text here
  // may have had bad bytes replaced, which changes its length).
  if (read.next > offset_) offset_ = read.next;
  seen_ = read.size;
  return lines;
}

}  // namespace ondrix
