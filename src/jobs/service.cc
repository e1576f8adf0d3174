/*
 * Runs the service, log and live-log jobs on one installed product of one server. Each job checks
 * the product key, opens the host, and takes folder, unit flag and port from _get_install, which
 * steer the rest. The functions before the jobs turn parameters or an installation into a script
 * body, a line count, a text or a log source without touching a server.
 */
#include "jobs/service.h"

#include <memory>

#include "core/errors.h"
#include "core/output.h"
#include "core/products.h"
#include "core/text.h"
#include "deploy/health.h"
#include "deploy/svc_functions.h"
#include "deploy/tasks.h"
#include "hosts/ctx.h"
#include "hosts/host_jobs.h"
#include "inspect/install.h"
#include "jobs/status.h"
#include "remote/remote.h"

namespace ondrix {

namespace {

std::string host_of(const Json& params) {
  return json_text(params.is_object() ? params.value("host", Json()) : Json());
}

}  // namespace

std::optional<ServiceAction> service_action(const std::string& action) {
  if (action == "start") return ServiceAction{"启动", "start_svc"};
  if (action == "stop") return ServiceAction{"停止", "stop_svc && say 已停止"};
  // The && keeps start_svc from running when the stop failed.
  if (action == "restart") return ServiceAction{"重启", "stop_svc && start_svc"};
  return std::nullopt;
}

int log_line_count(const Json& params) {
  Json v = params.is_object() ? params.value("lines", Json()) : Json();
  // Held as long long until after the limits, so 999999999999 becomes 5000 before the narrowing to
  // int.
  long long n = v.is_null() || (v.is_string() && v.get<std::string>().empty()) ? 200 : to_int(v);
  if (n < 20) n = 20;
  if (n > 5000) n = 5000;
  return static_cast<int>(n);
}

std::string logs_text(const std::vector<LogPart>& parts) {
  if (parts.empty()) return "（没有找到日志）";
  std::string text;
  for (const LogPart& p : parts) {
    if (!text.empty()) text += "\n\n";
    text += "===== " + p.title + " =====\n" + p.text;
  }
  return text;
}

LogFollow follow_source(const InstallInfo& inst) {
  const ProductSpec& prod = product(inst.product);
  // Both conditions count: a journal product running as a plain process has no unit to read, so
  // its log file is followed.
  if (prod.follow_journal && inst.unit) {
    return {.shown = "journalctl -u " + prod.service, .unit = prod.service, .file = ""};
  }
  const std::string path = posix_join({inst.dir, prod.follow_log});
  return {.shown = path, .unit = "", .file = path};
}

Json job_service(Ctx& ctx, const Json& params) {
  const std::string key = _product_of(params);
  const std::string action =
      json_text(params.is_object() ? params.value("action", Json()) : Json());
  std::optional<ServiceAction> act = service_action(action);
  // Checked before open_host, so a wrong action costs no connection.
  if (!act) throw DeployError(strprintf("未知操作：%s", action.c_str()));
  std::unique_ptr<Remote> remote = open_host(ctx.store, host_of(params));
  Remote& r = *remote;
  // Declared after remote and so destroyed before it, while the connection object still exists.
  ReleaseOnExit guard{r};
  const InstallInfo inst = _get_install(ctx, r, key);
  // Has to come before the script below, which would otherwise stop or start the service in the
  // middle of a detached task.
  ensure_no_remote_task(r, staging_dir(r, key, inst.dir));
  const std::string block =
      svc_functions(key, inst.dir, inst.owner, inst.unit, inst.profile, start_env_of(inst));
  step(act->label + " " + product(key).name);
  RunOptions o;
  o.sudo = true;
  o.timeout = 300;
  o.check = true;
  o.what = act->label;
  o.on_line = _print_task_line;
  // Definitions and body go out as one script, so start_svc and stop_svc exist when the body calls
  // them.
  r.run(block + act->body, o);
  // A stopped service gives no health answer, so stop returns before the wait.
  if (action == "stop") {
    ok("已停止");
    return Json::object();
  }
  auto [ready, health] = wait_healthy(r, key, inst.dir, inst.port, /*need_bootstrapped=*/false,
                                      ctx.settings().health_timeout, inst.unit);
  (void)health;
  if (!ready) {
    show_logs(r, key, inst.dir, inst.unit);
    throw DeployError("服务没能正常启动", "看上方「最近日志」");
  }
  return Json::object();
}

Json job_logs(Ctx& ctx, const Json& params) {
  const std::string key = _product_of(params);
  std::unique_ptr<Remote> remote = open_host(ctx.store, host_of(params));
  Remote& r = *remote;
  ReleaseOnExit guard{r};
  const InstallInfo inst = _get_install(ctx, r, key);
  const int n = log_line_count(params);
  return Json{{"text", logs_text(fetch_logs(r, key, inst.dir, inst.unit, n))}};
}

Json job_follow_logs(Ctx& ctx, const Json& params) {
  const std::string key = _product_of(params);
  std::unique_ptr<Remote> remote = open_host(ctx.store, host_of(params));
  Remote& r = *remote;
  ReleaseOnExit guard{r};
  const InstallInfo inst = _get_install(ctx, r, key);
  const LogFollow src = follow_source(inst);
  step("实时日志 " + src.shown);
  // Only the cancel is swallowed; other exceptions still fail the job.
  try {
    follow_log(r, src);
  } catch (const JobCancelled&) {
    // Stopping is how a live view ends.
  }
  return Json::object();
}

}  // namespace ondrix
