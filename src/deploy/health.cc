#include "deploy/health.h"

#include "core/clock.h"
#include "core/errors.h"
#include "core/log.h"
#include "core/output.h"
#include "core/products.h"
#include "core/regex.h"
#include "core/scripts.h"
#include "core/text.h"
#include "deploy/svc_functions.h"
#include "remote/remote.h"
#include "remote/run_script.h"

namespace ondrix {

namespace {

bool is_true(const Json& h, const char* key) {
  auto it = h.find(key);
  return it != h.end() && it->is_boolean() && it->get<bool>();
}
bool is_false(const Json& h, const char* key) {
  auto it = h.find(key);
  return it != h.end() && it->is_boolean() && !it->get<bool>();
}
bool mode_waiting(const Json& h) { return h.value("mode", Json()) == "waiting"; }

// The first `limit` characters (not bytes: the text may be Chinese).
std::string cut_chars(const std::string& s, size_t limit) {
  std::string head = utf8_prefix(s, limit);
  return head.size() < s.size() ? head + " …" : s;
}

// Whether a Java process of the installation runs; nullopt when the check
// itself did not run to its end (that is no sign of a dead product). The
// rule is the one stop and start use, so that a product started with a
// relative jar path, found by its working directory, is not taken for dead.
std::optional<bool> java_alive(Remote& r, const std::string& product_key,
                               const std::string& inst_dir) {
  const std::string text = svc_functions(product_key, inst_dir, "", false, "", Json()) +
                           script_source("java_alive.sh", {});
  const ScriptRun how{.what = "检查 Java 进程", .sudo = true, .timeout = 30};
  try {
    return parse_kv(script_result(r.run(text, {.sudo = true, .timeout = how.timeout}), how))
               .value("alive", "") == "1";
  } catch (const ScriptFailed&) {
    return std::nullopt;
  }
}

}  // namespace

bool health_up(const std::optional<Json>& h) {
  return h && h->is_object() && h->value("status", Json()) == "UP";
}

WaitingCheck waiting_mode_check(const std::optional<Json>& h, std::optional<double> since,
                                double now, std::optional<int> limit) {
  if (!limit || *limit == 0 || !health_up(h) || !mode_waiting(*h)) return {};
  if (!since) return {now, false};
  return {since, now - *since >= *limit};
}

std::string health_progress_text(const std::optional<Json>& h, std::optional<double> since,
                                 double now, std::optional<int> limit) {
  if (!health_up(h)) return kWaitStarting;
  std::string text = kWaitMigrating;
  if (is_true(*h, "dbConfigured") && is_false(*h, "dbReachable")) text = kWaitDbUnreachable;
  if (mode_waiting(*h)) {
    text = kWaitWaitingMode;
    if (since) {
      text = strprintf(kWaitWaitingCounted, fmt_secs(now - *since).c_str(),
                       fmt_secs(limit.value_or(0)).c_str());
    }
  }
  return text;
}

std::vector<std::string> waiting_failure_lines(const std::optional<Json>& h, double secs) {
  std::vector<std::string> lines = {
      strprintf("服务已启动但连不上元数据库（等待模式，已持续 %s）", fmt_secs(secs).c_str())};
  std::string err;
  if (h && h->is_object() && h->contains("lastError") && !(*h)["lastError"].is_null()) {
    err = sanitize_db_error(json_text((*h)["lastError"]));
  }
  if (!err.empty()) lines.push_back("最近一次连接错误：" + err);
  return lines;
}

std::string sanitize_db_error(const std::string& text, size_t limit) {
  std::string s = strip_ansi(text);
  for (char& c : s) {
    if (c == '\r' || c == '\n') c = ' ';
  }
  s = trim(s);
  static const Regex userinfo(R"((//[^/\s:@]+:)[^@\s/]+(@))");
  s = userinfo.replace_all(s, "$1***$2");
  // "using password: YES)" is what the database says about the login, not
  // the password: it stays readable. A quoted value (password='a b' in a
  // connection string) keeps its opening quote and loses the rest.
  static const Regex keyed(
      R"(((?:password|passwd|pwd|secret)\s*[=:]\s*['"]?)(?!YES\)|NO\))[^\s&;,)'"]+)",
      Regex::kCaseless);
  s = keyed.replace_all(s, "$1***");
  return cut_chars(mask(s), limit);
}

std::optional<long long> n_restarts_of(const std::string& show_output) {
  static const Regex re(R"(NRestarts=(\d+))");
  auto m = re.search(show_output);
  if (!m) return std::nullopt;
  return parse_int(m->group(1));
}

std::optional<long long> _n_restarts(Remote& r, const std::string& product_key) {
  RunResult res =
      r.run("systemctl show -p NRestarts " + shell_quote(svc_of(product_key)) + " 2>/dev/null",
            {.timeout = 30});
  return n_restarts_of(res.out);
}

std::optional<std::string> unit_start_failure(const std::string& state,
                                              std::optional<long long> baseline,
                                              std::optional<long long> restarts) {
  if (baseline && restarts && *restarts - *baseline >= 2) {
    return strprintf("systemd 已自动重启 %lld 次仍失败", *restarts - *baseline);
  }
  if (state == "failed") return std::string("systemd 状态 failed");
  return std::nullopt;
}

std::pair<bool, std::optional<Json>> wait_healthy(Remote& r, const std::string& product_key,
                                                  const std::string& inst_dir, int port,
                                                  bool need_bootstrapped, int timeout,
                                                  bool use_unit, std::optional<int> waiting_limit,
                                                  std::optional<long long> restarts) {
  const std::string svc = svc_of(product_key);
  const std::string lid = "wait" + std::to_string(static_cast<long long>(wall_now() * 1000));
  const double t0 = mono_now();
  // Seconds on the test clock, so that tests may shorten the whole wait.
  auto elapsed = [&] { return (mono_now() - t0) * time_scale(); };
  double last_check = 0;
  std::optional<long long> baseline = restarts;
  if (use_unit && !baseline) baseline = _n_restarts(r, product_key);
  std::optional<double> since;
  std::optional<Json> h;

  auto give_up = [&](const std::string& msg) {
    live(lid, "");
    fail(msg);
    return std::make_pair(false, h);
  };

  while (true) {
    check_cancel();
    double el = elapsed();
    // A request that fails, or is cut mid-way with the connection, is no
    // answer yet: the next command reconnects. A connection that cannot be
    // had back, or a server that is not the pinned one, ends the wait.
    try {
      h = r.health(port);
    } catch (const ReconnectFailed&) {
      throw;
    } catch (const HostKeyError&) {
      throw;
    } catch (const DeployError&) {
      h.reset();
    } catch (const ConnectionError&) {
      h.reset();
    }
    WaitingCheck wc = waiting_mode_check(h, since, el, waiting_limit);
    since = wc.since;
    if (wc.waited_out) {
      live(lid, "");
      std::vector<std::string> lines = waiting_failure_lines(h, el - *since);
      fail(lines[0]);
      if (lines.size() > 1) info(lines[1]);
      return {false, h};
    }
    if (health_up(h) && !since && (!need_bootstrapped || is_true(*h, "bootstrapped"))) {
      live(lid, "");
      ok(strprintf("服务已就绪（用时 %s）", fmt_secs(el).c_str()));
      if (mode_waiting(*h)) {
        warn("服务已响应，但元数据库连不上，正在等待并自动重试（数据库恢复后自动启动，无需重启）");
      }
      return {true, h};
    }
    std::string text = health_progress_text(h, since, el, waiting_limit);

    if (el - last_check > 10) {
      last_check = el;
      try {
        if (use_unit) {
          std::string state =
              trim(r.run("systemctl is-active " + shell_quote(svc), {.timeout = 30}).out);
          std::optional<long long> now_count;
          if (baseline) now_count = _n_restarts(r, product_key);
          if (auto why = unit_start_failure(state, baseline, now_count)) {
            return give_up("服务启动失败（" + *why + "）");
          }
        } else if (el > 20 && !java_alive(r, product_key, inst_dir).value_or(true)) {
          return give_up("Java 进程已退出");
        }
      } catch (const ConnectionError&) {
        // Cut mid-way: no verdict this round; the next command reconnects.
      }
    }
    if (el > timeout) return give_up(strprintf("等待 %d 秒仍未就绪：%s", timeout, text.c_str()));
    live(lid, text + " " + fmt_secs(el));
    // A look costs one forwarded request. A small product is often up
    // within its first second or two: looks every 0.15 s then, so that a
    // quick start is not reported a whole pause late; every half second up
    // to 10 s; then one every 3 s.
    if (el < kQuickLookSecs) {
      sleep_seconds(0.15);
      continue;
    }
    const int pauses = el < kFastLookSecs ? 1 : 6;
    for (int i = 0; i < pauses; ++i) {
      check_cancel();
      sleep_seconds(0.5);
    }
  }
}

}  // namespace ondrix
