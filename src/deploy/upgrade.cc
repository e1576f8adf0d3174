/*
 * Upgrades an installed service on a remote server and undoes the change when the new version
 * fails. do_upgrade first calls prepare, which reads the server, asks the operator and settles
 * backup folder, port and Java in a Prepared. It then uploads the package, builds one shell script
 * from pure text helpers and runs it as a detached task. The word that task leaves behind decides
 * between waiting for health, restoring from the backup and restarting the old program. The
 * install record goes to the caller in stages, so the backup folder is known even when a later
 * step throws.
 */
#include "deploy/upgrade.h"

#include <algorithm>
#include <map>

#include "core/clock.h"
#include "core/errors.h"
#include "core/log.h"
#include "core/output.h"
#include "core/products.h"
#include "core/regex.h"
#include "core/scripts.h"
#include "core/text.h"
#include "core/versions.h"
#include "deploy/backups.h"
#include "deploy/health.h"
#include "deploy/install.h"
#include "deploy/java.h"
#include "deploy/logs.h"
#include "deploy/pg_dump.h"
#include "deploy/rollback.h"
#include "deploy/staging.h"
#include "deploy/svc_functions.h"
#include "deploy/tasks.h"
#include "inspect/probe.h"
#include "packages/package.h"
#include "remote/remote.h"

namespace ondrix {

namespace {

// Slack added on top of the estimated backup and package size, see backup_space_needed_kb.
constexpr long long kHeadroomKb = 204800;  // 200 MiB

std::string kib_text(long long kb) { return human_size(static_cast<double>(kb) * 1024); }

// Gives nullopt for a missing answer, a missing key, an empty string and types other than string
// or number. Numbers are turned into text, so callers can compare and print a schema version
// whichever way the service reports it.
std::optional<std::string> health_text(const std::optional<Json>& h, const char* key) {
  if (!h || !h->is_object()) return std::nullopt;
  const Json v = h->value(key, Json());
  if (v.is_string() && !v.get<std::string>().empty()) return v.get<std::string>();
  if (v.is_number()) return json_text(v);
  return std::nullopt;
}

// Only a JSON true counts; the string "true", a missing key or no health answer at all gives
// false.
bool health_says(const std::optional<Json>& h, const char* key) {
  return h && h->is_object() && h->value(key, Json()) == Json(true);
}

// Whether a path on the server is a non-empty file or a directory (sudo).
bool backup_exists(Remote& r, const std::string& path) {
  // The answer is read from the output: a path that is absent or empty prints nothing, which trims
  // to an empty string and gives false.
  RunResult res =
      r.run("[ -s " + shell_quote(path) + " ] && echo yes", {.sudo = true, .timeout = 30});
  return trim(res.out) == "yes";
}

// Everything the preparation settles for the execution.
struct Prepared {
  std::string inst_dir;
  // Starts as inst.port and is replaced by another listening port when the service turns out to
  // answer there.
  int port = 0;
  // Health answer taken before anything is touched. It stays empty when the service was stopped,
  // and later supplies the old schema version and the bootstrapped flag.
  std::optional<Json> h_before;
  bool was_running = false;
  std::optional<std::string> schema_before;
  // Set only when the Java in use is known to be too old for the package; unset means the start
  // environment keeps its PATH.
  std::optional<std::string> new_java_home;
  bool use_tar = true;
  std::string bdir, stamp, bfile;
  // Set when the operator's answers call for a dump of the external database; the dump itself is
  // run later, by do_upgrade.
  std::optional<PgDumpTarget> pg_target;
};

// The preparation: reads, questions and the plan. nullopt when the
// operator declined.
std::optional<Prepared> prepare(Remote& r, const Package& pkg, InstallInfo& inst,
                                const Settings& settings,
                                const std::optional<HostProductRecord>& stored) {
  // inst is taken by reference on purpose: the port and unit corrected below are what do_upgrade
  // later uses for the script, the marker and the health wait.
  const ProductSpec& prod = product(inst.product);
  Prepared p;
  p.inst_dir = inst.dir;
  p.port = inst.port;
  step(strprintf("升级 %s：%s → %s", prod.name.c_str(), inst.version.c_str(), pkg.version.c_str()));
  // Comes before the questions and the backup estimate, because a task still running for this
  // installation would share the staging folder and the program files.
  ensure_no_remote_task(r, staging_dir(r, prod.key, p.inst_dir));

  switch (version_step(inst.version, pkg.version)) {
    case VersionStep::same: {
      // sha256sum prints 64 hex digits and then the path, so the cut keeps the digest alone. If
      // the jar cannot be read the output is empty, and the files are reported as different.
      const std::string jar = posix_join({p.inst_dir, prod.jar});
      RunResult res = r.run("sha256sum " + shell_quote(jar) + " 2>/dev/null | cut -c1-64",
                            {.sudo = true, .timeout = 120});
      const bool same_file = to_lower(trim(res.out)) == to_lower(pkg.jar_sha());
      info(strprintf("服务器上已经是 %s%s", pkg.version.c_str(),
                     same_file ? "（文件完全相同）" : "（但文件不同，可能是补丁构建）"));
      if (!confirm("仍然重新覆盖安装？", false)) return std::nullopt;
      break;
    }
    case VersionStep::older: {
      fail(strprintf("你选的版本 %s 比服务器上的 %s 更旧（降级）", pkg.version.c_str(),
                     inst.version.c_str()));
      // A downgrade needs a typed word instead of a click, since an older program may not work
      // with a database structure the newer one has already changed.
      if (!confirm_typed(
              strprintf("仍然要降级到 %s？", pkg.version.c_str()), "降级",
              Json::array({"新版本可能已经升级过数据库结构，旧版本不一定能正常工作。",
                           "推荐的做法是用「回滚」恢复升级前的备份（程序和数据一起恢复）。"}))) {
        return std::nullopt;
      }
      break;
    }
    // A version that cannot be parsed goes on like a newer one, without an extra question here.
    case VersionStep::newer:
    case VersionStep::unknown:
      break;
  }

  p.h_before = r.health(p.port);
  // Either sign is enough: a process found for the installation or a unit that systemd calls
  // active.
  p.was_running = !inst.pids.empty() || inst.active == "active";
  if (p.was_running && !p.h_before) {
    // The recorded port can be out of date. The first other listening port that gives a health
    // answer is taken over in both p and inst, so the plan, the script and the later wait agree on
    // it.
    for (int other : inst.listen_ports) {
      if (other == p.port) continue;
      if (std::optional<Json> h = r.health(other)) {
        info(strprintf("检测到服务实际端口为 %d", other));
        p.h_before = h;
        p.port = other;
        inst.port = other;
        break;
      }
    }
    // Only a running service that does not answer stops the upgrade, because its state before the
    // change would be unknown. A stopped service passes with h_before empty.
    if (!p.h_before) {
      throw DeployError(strprintf("服务在运行，但在端口 %d 上健康检查没有响应，已中止（服务器未做任"
                                  "何改动）",
                                  p.port),
                        "先点「日志」确认服务正常后再升级");
    }
  }

  // Clearing unit must happen before the plan and the script are built: from here on the
  // installation is handled as a background process, and the systemd service of the other folder
  // is left alone.
  if (inst.other_unit_dir) {
    warn(strprintf("本机的 %s 系统服务指向另一个目录 %s；本次只操作 %s（后台进程方式）",
                   prod.service.c_str(), inst.other_unit_dir->c_str(), p.inst_dir.c_str()));
    inst.unit = false;
  }
  // Declining here throws instead of returning nullopt, so the job ends with an error that says
  // why.
  if (inst.data_link) {
    warn(strprintf("data/ 是指向 %s 的链接：升级备份只会记录这个链接，不包含其中的数据",
                   inst.data_link->c_str()));
    if (!confirm(strprintf("请确认 %s 已另行备份，继续？", inst.data_link->c_str()), false)) {
      throw DeployError("已取消：data/ 的数据未备份");
    }
  }

  if (prod.schema_versioned) {
    p.schema_before = health_text(p.h_before, "schemaVersion");
    if (!p.schema_before) {
      warn(strprintf("读不到当前的数据库结构版本（服务%s）：回滚时将无法自动核对数据库结构",
                     p.h_before ? "还没连上元数据库或还没走完安装向导" : "没在运行"));
    }
  }

  // The stricter of the tool's own minimum and the package's requirement applies. An unknown Java,
  // or one with major 0, skips the check, so no Java is resolved for it.
  const int need_java = std::max(MIN_JAVA, pkg.java_req);
  if (inst.java && inst.java->major > 0 && inst.java->major < need_java) {
    warn(strprintf("新版本需要 Java %d，当前服务用的是 %s", need_java, inst.java->version.c_str()));
    EnvInfo env = probe_env(r, prod.key, p.inst_dir, p.port);
    p.new_java_home = java_home_of(resolve_java(r, env, need_java, settings));
  }

  p.use_tar = have_archive_tools(r);
  if (!p.use_tar) {
    warn(
        "服务器没有 tar / gzip：本次改用目录复制方式备份（不压缩，占用空间约等于程序 + data/ "
        "的完整大小）");
  }
  p.bdir = backup_dir_for(stored, prod.key, p.inst_dir);
  p.stamp = backup_stamp();

  BackupEstimate est;
  // Free space depends on the folder, so the estimate is repeated after each new answer. The
  // validator checks only the form of the path; the loop ends when the space suffices, and est
  // then holds the figures for the folder finally chosen.
  while (true) {
    est = estimate_backup(r, p.inst_dir, p.bdir, prod.key);
    if (est.free_kb >= backup_space_needed_kb(est.size_kb, p.use_tar, pkg.total_size())) break;
    fail(strprintf("备份目录 %s 所在磁盘剩余 %s，不够存放备份（最多 %s）", p.bdir.c_str(),
                   kib_text(est.free_kb).c_str(), kib_text(est.size_kb).c_str()));
    p.bdir =
        backup_dir_answer(ask("换一个空间充足的备份目录（服务器上的绝对路径）",
                              {.default_value = p.bdir, .validator = [&](const std::string& a) {
                                 return backup_dir_answer_error(a, p.inst_dir);
                               }}));
  }
  // Built after the loop, since the folder may have changed there. The same stamp also goes into
  // the backup's metadata and to the external database step.
  p.bfile = posix_join({p.bdir, backup_name(prod.key, inst.version, p.stamp, p.use_tar)});

  const auto rows = upgrade_plan_rows({.product = prod.key,
                                       .from = inst.version,
                                       .to = pkg.version,
                                       .server = r.label(),
                                       .dir = p.inst_dir,
                                       .owner = inst.owner,
                                       .unit = inst.unit,
                                       .port = p.port,
                                       .running = p.was_running,
                                       .db_desc = inst.db.desc,
                                       .schema = p.schema_before,
                                       .bfile = p.bfile,
                                       .size_kb = est.size_kb,
                                       .free_kb = est.free_kb,
                                       .full = pkg.full,
                                       .jar = pkg.jar});
  kv("升级计划", rows);

  // The file backup does not cover an external database. Products with a versioned schema go
  // through confirm_external_db_backup, which may hand back a dump target; for others the operator
  // has to confirm having made a backup.
  if (inst.db.kind == "external") {
    warn("使用的是外部数据库：本工具只备份程序和 data/ 目录，不备份数据库本身");
    if (prod.schema_versioned) {
      ExternalDbBackup b = confirm_external_db_backup(r, prod.key, inst, p.bdir, p.stamp);
      if (b.cancelled) return std::nullopt;
      p.pg_target = b.dump;
    } else if (!confirm("已备份数据库，继续升级？", false,
                        Json::array({"新版本启动时可能会升级数据库结构，这一步不可逆。",
                                     prod.db_backup_hint}),
                        /*danger=*/true)) {
      return std::nullopt;
    }
  } else if (inst.db.kind == "h2" && inst.db.inside == false) {
    warn(inst.db.desc);
    if (!confirm("H2 数据库文件不在安装目录，不会被备份。继续？", false, Json(),
                 /*danger=*/true)) {
      return std::nullopt;
    }
  }

  Json detail = plan_detail(rows);
  detail.push_back("");
  detail.push_back("升级过程中服务会停止约 1~3 分钟；失败时可一键回滚。");
  if (!confirm("开始升级？", true, detail)) return std::nullopt;
  return p;
}

// A drop-in that cannot be read counts as empty text and yields an empty object, to which
// upgrade_env can still add entries.
Json read_dropin(Remote& r, const std::string& product_key) {
  return dropin_env_of(r.read_file(dropin_path(product_key), /*sudo=*/true).value_or(""));
}

}  // namespace

// The number lists are compared element by element, not as text: {2,10,0} is newer than {2,9,3}. A
// list that is a prefix of the other is the smaller one, so {2,1} is older than {2,1,0}.
VersionStep version_step(const std::string& installed, const std::string& package) {
  const std::vector<long long> a = parse_version(installed), b = parse_version(package);
  if (a.empty() || b.empty()) return VersionStep::unknown;
  if (a == b) return VersionStep::same;
  return b < a ? VersionStep::older : VersionStep::newer;
}

// An archive is reckoned at half the size, a plain copy at the full size. With size_kb 1000000 and
// a package of 104857600 bytes, an archive needs 500000 + 102400 + 204800 = 807200 KiB and a copy
// 1307200 KiB.
long long backup_space_needed_kb(long long size_kb, bool tar_gz, long long package_bytes) {
  return (tar_gz ? size_kb / 2 : size_kb) + package_bytes / 1024 + kHeadroomKb;
}

// Turns "/data/bak// " into "/data/bak". The size test keeps a lone "/" from becoming an empty
// path.
std::string backup_dir_answer(const std::string& text) {
  std::string d = trim(text);
  while (d.size() > 1 && d.back() == '/') d.pop_back();
  return d;
}

// An empty result means the answer is accepted. Both paths lose their trailing slashes first, and
// the added "/" limits the match to whole folder names: for /opt/app, /opt/app/bak is refused
// while /opt/app-bak is allowed.
std::string backup_dir_answer_error(const std::string& text, const std::string& inst_dir) {
  const std::string t = trim(text);
  static const Regex kBlank(R"(\s)");
  if (!starts_with(t, "/") || kBlank.contains(t)) return "请填不含空格的绝对路径";
  const std::string d = backup_dir_answer(t), inst = backup_dir_answer(inst_dir);
  if (d == inst || starts_with(d, inst + "/")) {
    return strprintf("备份目录不能放在安装目录 %s 里", inst.c_str());
  }
  return "";
}

std::vector<std::pair<std::string, std::string>> upgrade_plan_rows(const UpgradePlan& p) {
  const ProductSpec& prod = product(p.product);
  std::vector<std::pair<std::string, std::string>> rows = {
      {"产品", prod.name},
      {"版本", p.from + " → " + p.to},
      {"服务器", p.server},
      {"安装目录", strprintf("%s（运行账号 %s）", p.dir.c_str(), p.owner.c_str())},
      {"服务",
       strprintf("%s，端口 %d，%s",
                 p.unit ? strprintf("systemd 服务 %s", prod.service.c_str()).c_str() : "后台进程",
                 p.port, p.running ? "运行中" : "未运行")},
      {"数据库", p.db_desc},
  };
  if (prod.schema_versioned) rows.emplace_back("数据库结构版本", p.schema.value_or("读不到"));
  rows.emplace_back("升级前备份",
                    strprintf("%s（不超过 %s，备份盘剩余 %s）", p.bfile.c_str(),
                              kib_text(p.size_kb).c_str(), kib_text(p.free_kb).c_str()));
  if (!p.full) {
    rows.emplace_back("说明",
                      strprintf("单独 jar 升级：只替换 %s，启停脚本保持不变", p.jar.c_str()));
  }
  return rows;
}

// Only whole lines of the form Environment=NAME=value with capitals and underscores in the name
// are kept. The name ends at its first "=", so Environment=OPTS=-Da=b gives OPTS the value
// "-Da=b". For a repeated name the last line wins.
Json dropin_env_of(const std::string& text) {
  static const Regex kLine(R"(^Environment=([A-Z_]+)=(.*)$)");
  Json env = Json::object();
  for (const std::string& line : split_lines(text)) {
    if (auto m = kLine.full_match(line)) env[m->group(1)] = m->group(2);
  }
  return env;
}

// dropin_env stays unset unless the drop-in has to change, and only then is the server read. The
// existing entries are loaded first because upgrade_script writes the file anew from this object,
// and entries missing from it would be lost.
UpgradeEnv upgrade_env(const std::string& product_key, bool unit, int port,
                       const std::optional<std::string>& new_java_home, Json start_env,
                       const std::function<Json()>& read_dropin_fn) {
  UpgradeEnv out;
  out.start_env = start_env.is_object() ? std::move(start_env) : Json::object();
  if (new_java_home) {
    // A systemd service gets the new Java through its drop-in, a background process through the
    // environment it is started with.
    if (unit) {
      out.dropin_env = read_dropin_fn();
      (*out.dropin_env)["PATH"] =
          *new_java_home + "/bin:/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin";
    } else {
      out.start_env["PATH"] = *new_java_home + "/bin:/usr/local/bin:/usr/bin:/bin";
    }
  }
  if (unit && port != product(product_key).port) {
    // When the new Java has already loaded the drop-in, a second read would throw away the PATH
    // just set.
    if (!out.dropin_env) out.dropin_env = read_dropin_fn();
    // A CHECK_PORT already in the drop-in is kept, even if it differs from port.
    if (!out.dropin_env->contains("CHECK_PORT"))
      (*out.dropin_env)["CHECK_PORT"] = std::to_string(port);
  }
  return out;
}

std::string backup_meta_text(const BackupMetaIn& m) {
  Json j = Json::object();
  j["product"] = m.product;
  j["version"] = m.version;
  j["upgraded_to"] = m.upgraded_to;
  j["install_dir"] = m.install_dir;
  j["created"] = m.created;
  j["db"] = m.db;
  j["tool"] = std::string("ondrix-deploy ") + TOOL_VERSION;
  // For these products an unknown schema version or a missing dump is written as null; for the
  // others both keys are left out.
  if (product(m.product).schema_versioned) {
    j["schema_version"] = m.schema_version ? Json(*m.schema_version) : Json();
    j["db_dump"] = m.db_dump ? Json(*m.db_dump) : Json();
  }
  return dump_json(j);
}

std::string upgrade_script(const UpgradeScript& s) {
  const std::string marker_path = posix_join({s.dir, MARKER});
  const std::string copy = "swap_files() {\n  " + s.copy_chain + "\n}\n";
  const std::string meta = heredoc(s.bfile + ".json", s.meta, /*private_file=*/true);
  const std::string marker = heredoc(marker_path, s.marker, /*private_file=*/true) + "chmod 600 " +
                             shell_quote(marker_path) + "\n";
  std::string dropin;
  // Without dropin_env this part is empty and the script carries no text that writes the drop-in.
  // The folder is made first because the redirect into the file cannot create it.
  if (s.dropin_env) {
    dropin = "mkdir -p " + shell_quote(dropin_dir(s.product)) + "\n" +
             heredoc(dropin_path(s.product), dropin_content(*s.dropin_env));
  }
  // The shell functions must precede the body that calls them. render works on the template alone
  // and the parts are spliced in afterwards, so file paths and JSON inside them do not pass
  // through render.
  return svc_functions(s.product, s.dir, s.owner, s.unit, s.profile, s.start_env) +
         backup_to_function(s.product) +
         splice_parts(render(script_text("upgrade.sh"), {{"b", s.bfile}, {"bd", s.bdir}}),
                      {{"copy", copy}, {"meta", meta}, {"marker", marker}, {"dropin", dropin}});
}

bool reported_version_differs(const std::optional<std::string>& reported,
                              const std::string& package) {
  // No report, or a package version that cannot be parsed, is not treated as a difference. A
  // report that cannot be parsed is one, as its empty list does not equal the wanted list.
  if (!reported) return false;
  const std::vector<long long> want = parse_version(package);
  return !want.empty() && parse_version(*reported) != want;
}

std::optional<Json> do_upgrade(Remote& r, const Package& pkg, InstallInfo inst,
                               const Settings& settings,
                               const std::optional<HostProductRecord>& stored,
                               std::optional<HostProductRecord>* recorded) {
  // Returns nullopt when the operator declines, the address on success, and throws DeployError for
  // an upgrade that did not hold, even if the old version was restored. inst is a copy, so the
  // corrections made by prepare do not reach the caller.
  const ProductSpec& prod = product(inst.product);
  std::optional<Prepared> prep = prepare(r, pkg, inst, settings, stored);
  if (!prep) return std::nullopt;
  const Prepared& p = *prep;
  // Floors for the settings: keep_backups 0 becomes 1, and a health_timeout of 10 becomes 60
  // seconds.
  const int keep = std::max(1, settings.keep_backups);
  const int timeout = std::max(60, settings.health_timeout);

  // Execution. Until the task runs, a failure leaves the server as it was
  // (the staging folder and a finished dump aside).
  const std::string staging = staging_dir(r, prod.key, p.inst_dir);
  if (r.is_root()) {
    r.run("mkdir -p " + shell_quote(staging),
          {.sudo = true, .timeout = 60, .check = true, .what = "创建暂存目录 " + staging});
  }
  std::optional<std::string> db_dump;
  // Taken before the upload and the task, while the service has not yet been touched, so a failing
  // dump ends the job before any program file changes.
  if (p.pg_target) db_dump = run_pg_dump(r, *p.pg_target, staging);
  upload_package(r, pkg, staging);

  const UpgradeEnv env = upgrade_env(prod.key, inst.unit, p.port, p.new_java_home,
                                     start_env_of(inst), [&] { return read_dropin(r, prod.key); });
  // For a systemd service the marker gets an empty start environment, since its variables live in
  // the drop-in.
  const std::string marker =
      marker_json(prod.key, pkg.version, p.port, inst.profile,
                  inst.unit ? Json::object() : env.start_env, p.new_java_home, inst.marker);
  const std::string meta = backup_meta_text({.product = prod.key,
                                             .version = inst.version,
                                             .upgraded_to = pkg.version,
                                             .install_dir = p.inst_dir,
                                             .created = p.stamp,
                                             .db = inst.db.kind,
                                             .schema_version = p.schema_before,
                                             .db_dump = db_dump});
  const std::string script =
      upgrade_script({.product = prod.key,
                      .dir = p.inst_dir,
                      .owner = inst.owner,
                      .profile = inst.profile,
                      .unit = inst.unit,
                      .start_env = env.start_env,
                      .bfile = p.bfile,
                      .bdir = p.bdir,
                      .copy_chain = copy_files_script(pkg, staging, p.inst_dir, inst.owner),
                      .meta = meta,
                      .marker = marker,
                      .dropin_env = env.dropin_env});

  // From here on the backup may exist, possibly in a folder the operator
  // chose: the store must know that folder whatever happens next, or the
  // rollback job would look for it elsewhere.
  HostProductRecord rec;
  // Port, version and date stay unset for now, as it is not yet known which version will end up
  // running.
  rec.install_dir = p.inst_dir;
  rec.backup_dir = p.bdir;
  if (recorded) *recorded = rec;

  step("执行升级（在服务器后台运行，网络中断也会继续）");
  const std::string status = run_detached(r, staging, "upgrade", script);

  if (status != "OK") {
    fail(strprintf("升级步骤失败：%s", status.c_str()));
    // For these four words the old version is reported as already back, and no further recovery is
    // started from here. Any other word means the task broke off somewhere unknown, so the
    // presence of the backup decides what to do.
    if (status == "FAIL:stop" || status == "FAIL:backup" || status == "FAIL:swap" ||
        status == "FAIL:start") {
      info(strprintf("已恢复为旧版本 %s 并重新启动，数据未改动。", inst.version.c_str()));
    } else if (backup_exists(r, p.bfile)) {
      warn("后台任务意外中止，正在用刚做的备份恢复旧版本程序 …");
      // full = false brings back the program only, without data/, because the task ended before
      // the wait for the new version began.
      RollbackOutcome back = do_rollback_file(r, inst,
                                              {.bfile = p.bfile,
                                               .full = false,
                                               .snapshot = false,
                                               .schema_check = false,
                                               .health_timeout = timeout});
      rec.version = back.version;
      if (recorded) *recorded = rec;
    } else {
      // The restart uses start_env_of(inst), the environment from before the upgrade, and not
      // env.start_env, whose PATH may already point to a new Java.
      warn("后台任务在备份阶段中止，程序文件未改动，正在重新启动服务 …");
      // The task may have died half-way through the stop: stopping first
      // makes this a restart, never a second copy beside a running one.
      r.run(svc_functions(prod.key, p.inst_dir, inst.owner, inst.unit, inst.profile,
                          start_env_of(inst)) +
                "stop_svc\nstart_svc\n",
            {.sudo = true, .timeout = 300, .on_line = _print_task_line});
    }
    show_logs(r, prod.key, p.inst_dir, inst.unit);
    throw DeployError(strprintf("升级未完成（%s）", status.c_str()));
  }

  step("等待新版本就绪（会自动升级数据库结构，可能需要几分钟）");
  bool ready = false;
  std::optional<Json> h;
  try {
    // The bootstrapped flag from before the upgrade is passed along to the wait. The separate
    // limit for the waiting state is given only for products that have such a state.
    std::tie(ready, h) = wait_healthy(
        r, prod.key, p.inst_dir, p.port, health_says(p.h_before, "bootstrapped"), timeout,
        inst.unit, prod.waiting_mode ? std::optional<int>(WAITING_FAIL_SECS) : std::nullopt);
  } catch (const JobCancelled&) {
    // Cancelling ends only the wait: the files are already swapped and nothing is rolled back. The
    // record handed over earlier still names the backup folder.
    throw DeployError(
        strprintf("已停止等待：新版本 %s 已替换完毕，服务正在启动", pkg.version.c_str()),
        strprintf("稍后点「刷新」确认状态；如有问题用「回滚」。升级前备份：%s", p.bfile.c_str()));
  }

  // ready means the service answered as healthy, right that it is also the expected version. They
  // are kept apart because the database advice below applies only to a service that did not become
  // ready.
  bool right = ready;
  if (ready) {
    const std::optional<std::string> reported =
        prod.version_api ? r.app_version(p.port, *prod.version_api) : health_text(h, "version");
    if (reported_version_differs(reported, pkg.version)) {
      warn(strprintf("服务报告的版本是 %s，预期 %s", reported->c_str(), pkg.version.c_str()));
      // A healthy service with the wrong version is handled as a failed upgrade and leads to the
      // rollback question. With no version reported, right keeps its value.
      right = false;
    } else if (reported) {
      ok(strprintf("版本确认：%s", reported->c_str()));
    }
  }

  if (!right) {
    show_logs(r, prod.key, p.inst_dir, inst.unit);
    if (!ready && prod.waiting_mode && health_text(h, "mode") == "waiting") {
      info(
          "请检查元数据库是否在运行、网络 / 防火墙是否放行、连接配置（data/datalink.properties 或 "
          "DB_URL）是否正确；数据库恢复后服务会自动继续启动，也可以回滚到升级前");
    }
    info(strprintf("升级前备份：%s", p.bfile.c_str()));
    if (confirm("新版本没有正常运行，回滚到升级前？", true,
                Json::array({strprintf("将用升级前的备份恢复程序和数据（data/），服务恢复到 %s。",
                                       inst.version.c_str()),
                             strprintf("备份文件：%s", p.bfile.c_str()),
                             "日志见上方「最近日志」。"}))) {
      // Unlike the recovery after a broken task, this restores data/ as well and checks the
      // schema, since the new version has been started and may have changed the database
      // structure.
      RollbackOutcome back = do_rollback_file(r, inst,
                                              {.bfile = p.bfile,
                                               .full = true,
                                               .snapshot = false,
                                               .schema_check = true,
                                               .health_timeout = timeout});
      rec.version = back.version;
      if (recorded) *recorded = rec;
      std::optional<std::string> hint;
      if (auto log = LOG().path()) {
        hint = strprintf("把本地日志 %s 发给技术支持排查", log->string().c_str());
      }
      // Thrown although the rollback went through, so the job counts as failed; the restored
      // version was put in the record just before.
      throw DeployError(strprintf("升级失败，已回滚到 %s", inst.version.c_str()), hint);
    }
    throw DeployError("升级后服务未就绪", "稍后点「刷新」「日志」查看；需要时用「回滚」");
  }

  // Reached only after a successful upgrade, so a failed one removes no older backups. The fresh
  // backup and dump are named in the calls.
  prune_backups(r, p.bdir, prod.key, keep, p.bfile);
  if (prod.schema_versioned) prune_db_dumps(r, p.bdir, prod.key, keep, db_dump);
  r.run("rm -rf " + shell_quote(posix_join({staging, "pkg"})), {.sudo = true, .timeout = 120});

  // Only now is the record complete; the caller's copy is replaced by one with port, version and
  // time.
  rec.port = p.port;
  rec.version = pkg.version;
  rec.updated = local_time_text("%Y-%m-%d %H:%M");
  if (recorded) *recorded = rec;

  const std::string url = strprintf("http://%s:%d/", r.host().c_str(), p.port);
  step("升级完成");
  ok(strprintf("%s %s → %s", prod.name.c_str(), inst.version.c_str(), pkg.version.c_str()));
  info(strprintf("访问地址：%s", url.c_str()));
  info(strprintf("升级前备份：%s", p.bfile.c_str()));
  if (prod.schema_versioned) {
    const std::optional<std::string> after = health_text(h, "schemaVersion");
    // Shown only when both versions are known and differ.
    if (p.schema_before && after && *p.schema_before != *after) {
      info(strprintf("数据库结构版本：%s → %s%s", p.schema_before->c_str(), after->c_str(),
                     inst.db.kind == "external"
                         ? "（外部库的结构升级不可逆，回滚前请先用数据库备份恢复）"
                         : ""));
    }
    if (db_dump) info(strprintf("元数据库备份（pg_dump）：%s", db_dump->c_str()));
  }
  return Json{{"url", url}};
}

}  // namespace ondrix
