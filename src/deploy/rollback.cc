/*
 * Restores a backup over an installation and reports how far it got. The schema guard is split
 * into reading both versions, a decision without side effects, and acting on it, where a throw
 * ends the rollback. The guard and the archive tool check run before the detached script, since
 * that script stops the service. The script's status word then selects the error and its hint, and
 * after "OK" the health wait has the last word.
 */
#include "deploy/rollback.h"

#include "core/errors.h"
#include "core/output.h"
#include "core/products.h"
#include "core/scripts.h"
#include "core/text.h"
#include "deploy/backups.h"
#include "deploy/health.h"
#include "deploy/logs.h"
#include "deploy/svc_functions.h"
#include "deploy/tasks.h"
#include "inspect/install.h"
#include "remote/remote.h"

namespace ondrix {

namespace {

// An empty text counts as unknown, just like no value. It must be true before a version is
// dereferenced.
bool known(const std::optional<std::string>& v) { return v && !v->empty(); }

std::string file_name(const std::string& p) {
  const size_t s = p.rfind('/');
  return s == std::string::npos ? p : p.substr(s + 1);
}

// Whether a path exists on the server (sudo); false when the check fails.
bool server_has(Remote& r, const std::string& path) {
  RunResult res =
      r.run("[ -e " + shell_quote(path) + " ] && echo yes", {.sudo = true, .timeout = 30});
  return trim(res.out) == "yes";
}

}  // namespace

SchemaDecision schema_rollback_decision(const std::string& db_kind,
                                        const std::optional<std::string>& recorded,
                                        const std::optional<std::string>& current, bool full) {
  // `full` plays no part in this branch: an external database is not in the backup, so restoring
  // data/ cannot bring its old schema back.
  if (db_kind == "external") {
    if (!known(recorded) || !known(current)) {
      return {SchemaVerdict::unknown,
              strprintf("无法核对数据库结构版本（备份时记录：%s，当前：%s）",
                        known(recorded) ? recorded->c_str() : "没有记录",
                        known(current) ? current->c_str() : "读不到，服务没有正常运行")};
    }
    // Texts are compared without any ordering, so "5" against "7" is refused and so is "7" against
    // "5".
    if (*recorded == *current) {
      return {SchemaVerdict::ok, strprintf("数据库结构版本一致（%s）", current->c_str())};
    }
    return {
        SchemaVerdict::refuse,
        strprintf(
            "外部元数据库的结构已从 %s 升级到 %s，不能只回滚程序：旧版本程序用不了新结构的数据库",
            recorded->c_str(), current->c_str())};
  }
  // A full rollback brings the matching H2 data back with the program, so only the program-only
  // case warns. If either version is unknown, nothing is said, unlike for an external database.
  if (db_kind == "h2" && !full && known(recorded) && known(current) && *recorded != *current) {
    return {
        SchemaVerdict::warn,
        strprintf(
            "内置 H2 的结构已从 %s 升级到 %s；「仅程序」回滚后旧版本可能用不了现在的数据，建议选"
            "「程序 + 数据」",
            recorded->c_str(), current->c_str())};
  }
  return {};
}

void act_on_schema_decision(const SchemaDecision& d, const std::optional<std::string>& recorded) {
  const std::string msg = d.message.value_or("");
  switch (d.verdict) {
    case SchemaVerdict::refuse:
      // The message promises that the server is unchanged, so this has to run before any step that
      // alters it.
      throw DeployError(msg + "（没有对服务器做任何改动）",
                        strprintf("请先用升级前的数据库备份恢复元数据库（恢复后结构版本会回到 "
                                  "%s），再回滚；或者继续使用新版本，排除问题后重新升级",
                                  recorded.value_or("").c_str()));
    case SchemaVerdict::unknown:
      warn(msg);
      if (!confirm("无法确认数据库结构没有变化，仍要回滚？", /*default_yes=*/false,
                   Json::array({msg + "。",
                                "外部元数据库不在备份里。如果新版本已经升级过数据库结构，旧版本程"
                                "序将无法正常工作。",
                                "请确认数据库结构没有被新版本改动，或已经用升级前的数据库备份恢复"
                                "了数据库，再继续。"}),
                   /*danger=*/true)) {
        throw UserAbort();
      }
      return;
    case SchemaVerdict::warn:
      warn(msg);
      return;
    case SchemaVerdict::ok:
      if (!msg.empty()) ok(msg);
      return;
  }
}

std::optional<std::string> schema_version_of(const Json& v) {
  if (v.is_string()) {
    std::string s = v.get<std::string>();
    if (!s.empty()) return s;
  } else if (v.is_number()) {
    // A number becomes text so that 7 in one record equals "7" in the other.
    return json_text(v);
  }
  return std::nullopt;
}

void guard_schema_rollback(Remote& r, const InstallInfo& inst, const std::string& bfile,
                           bool full) {
  if (!product(inst.product).schema_versioned) return;
  const Json meta = read_backup_meta(r, bfile);
  const std::optional<std::string> recorded =
      schema_version_of(meta.value("schema_version", Json()));
  // Stays empty when the product does not answer. For an external database that leads to the
  // question whether to go on; for H2 the rollback continues silently.
  std::optional<std::string> current;
  if (std::optional<Json> h = r.health(inst.port); h && h->is_object()) {
    current = schema_version_of(h->value("schemaVersion", Json()));
  }
  act_on_schema_decision(schema_rollback_decision(inst.db.kind, recorded, current, full), recorded);
}

std::string snapshot_path(const std::string& bfile, const std::string& product_key,
                          const std::string& version, const std::string& stamp, bool tar_gz) {
  return posix_join({posixdir(bfile), backup_name(product_key, version, stamp, tar_gz)});
}

std::string rollback_script(const InstallInfo& inst, const std::string& bfile, bool full,
                            const std::string& snap) {
  // The function definitions come first because the rollback steps at the end call them.
  return svc_functions(inst.product, inst.dir, inst.owner, inst.unit, inst.profile,
                       start_env_of(inst)) +
         backup_to_function(inst.product) +
         render(script_text("rollback.sh"),
                {{"b", bfile}, {"snap", snap}, {"with_data", full ? "1" : "0"}});
}

std::optional<std::string> rollback_failure_hint(const std::string& status, const std::string& snap,
                                                 bool snap_exists) {
  if (snap.empty()) return std::nullopt;
  const bool past_snapshot = status == "FAIL:extract" || status == "FAIL:start";
  // These three end before a snapshot is complete, so they give no hint even if snap_exists is
  // true. Any other unlisted word, such as FAIL:killed, depends on snap_exists.
  const bool settled_before =
      status == "FAIL:nofile" || status == "FAIL:stop" || status == "FAIL:snapshot";
  if (past_snapshot || (!settled_before && snap_exists)) {
    return strprintf("当前状态已另存为 %s", snap.c_str());
  }
  return std::nullopt;
}

RollbackOutcome do_rollback_file(Remote& r, const InstallInfo& inst, const RollbackRequest& req) {
  const std::string name = file_name(req.bfile);
  step(strprintf("回滚：%s（%s）", name.c_str(), req.full ? "程序 + 数据" : "仅程序"));
  if (req.schema_check) guard_schema_rollback(r, inst, req.bfile, req.full);

  const std::string staging = staging_dir(r, inst.product, inst.dir);
  if (r.is_root()) {
    r.run("mkdir -p " + shell_quote(staging),
          {.sudo = true, .timeout = 60, .check = true, .what = "创建暂存目录 " + staging});
  } else {
    r.mkdirs(staging);
  }
  // Used twice: a .tar.gz backup cannot be opened without the tools, and a snapshot is then saved
  // as a .dir instead of a .tar.gz.
  const bool tools = have_archive_tools(r);
  if (ends_with(req.bfile, ".tar.gz") && !tools) {
    throw DeployError(strprintf("服务器没有 tar / gzip，无法解开压缩包备份 %s", name.c_str()),
                      "请先在服务器上安装 tar 和 gzip（离线可用系统光盘 / 内网源里的 rpm、deb "
                      "包），再回滚");
  }
  // Stays empty for a program-only rollback or when no snapshot is wanted. The script, the hint
  // and the outcome all read the empty path as "none".
  std::string snap;
  if (req.full && req.snapshot) {
    snap = snapshot_path(req.bfile, inst.product, inst.version, backup_stamp(), tools);
  }

  const std::string status =
      run_detached(r, staging, "rollback", rollback_script(inst, req.bfile, req.full, snap));
  if (status != "OK") {
    // A task that died may or may not have got past its snapshot.
    const bool settled = status == "FAIL:nofile" || status == "FAIL:stop" ||
                         status == "FAIL:snapshot" || status == "FAIL:extract" ||
                         status == "FAIL:start";
    // The server is asked only when a snapshot was planned and the status word leaves its fate
    // open.
    const bool exists = !snap.empty() && !settled && server_has(r, snap);
    show_logs(r, inst.product, inst.dir, inst.unit);
    throw DeployError(strprintf("回滚失败：%s", status.c_str()),
                      rollback_failure_hint(status, snap, exists));
  }

  RollbackOutcome out;
  out.snapshot = snap;
  out.version = remote_jar_version(r, posix_join({inst.dir, product(inst.product).jar}));
  const bool ready = wait_healthy(r, inst.product, inst.dir, inst.port, /*need_bootstrapped=*/false,
                                  req.health_timeout, inst.unit)
                         .first;
  if (!ready) {
    show_logs(r, inst.product, inst.dir, inst.unit);
    throw DeployError(
        "回滚后服务未就绪",
        snap.empty() ? std::nullopt : std::optional<std::string>("当前状态已另存为 " + snap));
  }
  ok(strprintf("已回滚到 %s", out.version.c_str()));
  if (!snap.empty()) {
    info(strprintf("回滚前的状态已另存为 %s（需要时可再用「回滚」恢复回来）", snap.c_str()));
  }
  return out;
}

}  // namespace ondrix
