// The three jobs the page starts on one product of one server: `service`
// (start, stop or restart it), `logs` (its recent log text) and
// `follow_logs` (its log, live, until the operator stops the job). Each
// opens the host, finds the installation quietly and closes the connection
// at the end, on success and on failure. They run on the job's worker
// thread.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "core/json.h"
#include "deploy/follow.h"
#include "deploy/logs.h"

namespace ondrix {

struct Ctx;
struct InstallInfo;

// Job "service". Params: {host, product, action: start|stop|restart}.
// Refused while a detached task of the installation runs. Result: {}.
// Fails with "未知操作：%s", the script's command failure, or "服务没能正常启动"
// when the product does not become ready after a start.
Json job_service(Ctx& ctx, const Json& params);

// Job "logs". Params: {host, product, lines (per source, default 200,
// held to 20…5000)}. Result: {text}.
Json job_logs(Ctx& ctx, const Json& params);

// Job "follow_logs". Params: {host, product}. Streams the product's log as
// server-output lines, across dropped connections without losing or
// repeating a line (deploy/follow.h); the stop is its normal, successful
// end. Result: {}.
Json job_follow_logs(Ctx& ctx, const Json& params);

// ---------------------------------------------------------------------------
// The rules of the jobs that need no server (tested by themselves).

struct ServiceAction {
  std::string label;  // "启动", "停止", "重启"
  std::string body;   // appended to the service-control block
};
// nullopt for an action other than start, stop and restart.
std::optional<ServiceAction> service_action(const std::string& action);

// The `lines` parameter as a count: 200 when missing or empty, a text that
// is no number counts as 0, then held to 20…5000.
int log_line_count(const Json& params);

// The text of the logs job: each part under "===== <title> =====", parts
// apart by an empty line; "（没有找到日志）" without any.
std::string logs_text(const std::vector<LogPart>& parts);

// The journal of the product's unit for a product that logs there and runs
// as its unit; otherwise its follow log file in the installation folder.
LogFollow follow_source(const InstallInfo& inst);

}  // namespace ondrix
