// The wait after every start of a product: polls its health endpoint from
// inside the server, keeps one progress line up to date, watches systemd's
// view of the unit (failed state, automatic restarts) or, without a unit,
// whether the Java process is still there, and gives up at the time-out.
// The decisions are pure functions below, so they are tested without a
// server; wait_healthy strings them together.
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/json.h"

namespace ondrix {

class Remote;

// Seconds of the wait during which it looks every 0.15 s, then every half
// second up to kFastLookSecs (later every 3 s).
inline constexpr double kQuickLookSecs = 2;
inline constexpr double kFastLookSecs = 10;

// The progress texts of the wait (shown with the elapsed time after them).
inline constexpr const char* kWaitStarting = "等待服务启动 …";
inline constexpr const char* kWaitMigrating = "已响应，正在初始化 / 升级数据库结构 …";
inline constexpr const char* kWaitDbUnreachable = "已响应，但连不上数据库 …";
inline constexpr const char* kWaitWaitingMode = "已响应，但元数据库连不上，服务在等待并自动重试 …";
// With the time in waiting mode and the limit, both as minutes:seconds.
inline constexpr const char* kWaitWaitingCounted =
    "已响应，但元数据库连不上（等待模式 %s，持续 %s 仍连不上按升级失败处理）…";

// Whether a health record says the service responds ("status" "UP").
bool health_up(const std::optional<Json>& h);

struct WaitingCheck {
  std::optional<double> since;  // when the uninterrupted waiting mode began
  bool waited_out = false;      // it has lasted `limit` seconds
};
// One poll's verdict on the waiting mode. `since` and `now` are seconds
// since the start of the wait; `limit` absent or 0 switches the rule off.
// Any poll that does not show a responding service in waiting mode starts
// the count afresh.
WaitingCheck waiting_mode_check(const std::optional<Json>& h, std::optional<double> since,
                                double now, std::optional<int> limit);

// The progress text for a record that is not (yet) the verdict: the later
// rule wins (responding; database configured but unreachable; waiting mode;
// waiting mode being counted). Without a responding record: kWaitStarting.
std::string health_progress_text(const std::optional<Json>& h, std::optional<double> since,
                                 double now, std::optional<int> limit);

// The lines shown when the waiting mode lasted too long: the failure line
// with the duration `secs`, then the sanitised lastError when there is one.
std::vector<std::string> waiting_failure_lines(const std::optional<Json>& h, double secs);

// A database error text as it may be shown: one line, no terminal colours,
// passwords of connection strings and password=/pwd:/secret values as ***
// (a "password: YES)" stays readable), the session log's masking, at most
// `limit` characters (then " …").
std::string sanitize_db_error(const std::string& text, size_t limit = 300);

// The restart counter in `systemctl show -p NRestarts` output.
std::optional<long long> n_restarts_of(const std::string& show_output);
// The restart counter of the product's unit, or nullopt when systemd does
// not report one.
std::optional<long long> _n_restarts(Remote& r, const std::string& product);

// What the unit check concludes: nullopt while the unit may still come up,
// else the detail of "服务启动失败（%s）". The unit is crashing when the
// counter grew by 2 or more since the baseline (both known); that wins over
// the state word "failed".
std::optional<std::string> unit_start_failure(const std::string& state,
                                              std::optional<long long> baseline,
                                              std::optional<long long> restarts);

// Waits until the product on `port` answers healthy (and, with
// `need_bootstrapped`, bootstrapped), the start has clearly failed, or
// `timeout` seconds passed. Shows its verdict itself (an ok line, else a
// fail line) and returns (ready, last health record). `use_unit`: the
// installation runs as the product's systemd unit. `waiting_limit`: seconds
// of waiting mode after which the wait fails. `restarts`: the unit's
// restart count read by the caller right after the start (saves the wait
// its own query); unknown, the wait reads it first. Never raises on a failed
// start; JobCancelled passes through. Times are on the test clock
// (core/clock.h).
std::pair<bool, std::optional<Json>> wait_healthy(Remote& r, const std::string& product,
                                                  const std::string& inst_dir, int port,
                                                  bool need_bootstrapped, int timeout,
                                                  bool use_unit,
                                                  std::optional<int> waiting_limit = std::nullopt,
                                                  std::optional<long long> restarts = std::nullopt);

}  // namespace ondrix
