/*
 * Takes a product from the operator's form to a running service on a server. `do_install` settles
 * port, folder, Java and fonts from the probed facts, has the plan confirmed, uploads the package,
 * and then runs one script that copies, marks and starts everything. `install_script` only
 * composes that script's text and needs no connection, while `upload_staged` adds to upload
 * failures where the partial upload lies. The order matters: the script copies from the staging
 * folder, so the upload comes first, and the host record is filled after the script succeeds but
 * before the health wait, which may throw.
 */
#include "deploy/first_install.h"

#include <algorithm>

#include "core/clock.h"
#include "core/errors.h"
#include "core/output.h"
#include "core/products.h"
#include "core/scripts.h"
#include "core/text.h"
#include "deploy/env_check.h"
#include "deploy/health.h"
#include "deploy/install.h"
#include "deploy/java.h"
#include "deploy/logs.h"
#include "deploy/staging.h"
#include "deploy/svc_functions.h"
#include "deploy/tasks.h"
#include "inspect/probe.h"
#include "packages/package.h"
#include "remote/remote.h"

namespace ondrix {

namespace {

// Makes folders comparable as text and fit for joining: "/opt/app//" becomes "/opt/app". A path of
// slashes alone becomes empty.
std::string strip_slash(std::string d) {
  while (!d.empty() && d.back() == '/') d.pop_back();
  return d;
}

// The upload of the package, which changes nothing but the staging
// folder: a stop or a connection that does not come back says so, and what
// it leaves there, since a later attempt resumes from it.
void upload_staged(Remote& r, const Package& pkg, const std::string& staging) {
  const std::string staged = posix_join({staging, "pkg"});
  const std::string left = strprintf(
      "还没有安装任何东西；已上传的部分留在服务器的 %s，再次安装时会从中断处续传", staged.c_str());
  try {
    upload_package(r, pkg, staging);
  } catch (const JobCancelled&) {
    warn("已停止上传：" + left + "（不再安装可以删除这个目录）");
    // Rethrows the same exception, so the job still ends as cancelled after the warning.
    throw;
  } catch (const ReconnectFailed& e) {
    // A hint the error already carries wins; `left` only fills an empty one.
    throw ReconnectFailed(e.what(), e.hint().value_or(left));
  } catch (const ConnectionError&) {
    throw DeployError("与服务器的连接中断了", left);
  }
}

}  // namespace

std::string install_script(const InstallScript& s) {
  const ProductSpec& prod = product(s.product);
  const std::string marker_path = posix_join({s.dir, MARKER});
  // Inside `{ ... } ||` bash ignores `set -e`, so only the group's exit status counts. The chain
  // must therefore join its commands with `&&`; any failing copy then ends the script with status
  // 1.
  const std::string copy =
      "{ " + s.copy_chain + "\n} || { echo \"复制程序文件失败\" >&2; exit 1; }\n";
  const std::string marker = heredoc(marker_path, s.marker, /*private_file=*/true);

  std::string owner;
  if (s.owner != "root") {
    // The trailing colon makes chown also set the group to the user's login group: "deploy" gives
    // `deploy:`.
    const std::string who = shell_quote(s.owner + ":");
    // Products that list owned folders hand over just those, for example data and logs below
    // /opt/dl; the others hand over the whole installation folder.
    if (prod.owned_dirs) {
      for (const std::string& d : *prod.owned_dirs) {
        owner += "chown -R " + who + " " + shell_quote(posix_join({s.dir, d})) + "\n";
      }
    } else {
      owner += "chown -R " + who + " " + shell_quote(s.dir) + "\n";
    }
  }

  std::string start;
  if (s.systemd) {
    const std::string path = dropin_path(s.product);
    // Without overrides the drop-in is removed, not merely left unwritten, or one from an earlier
    // installation would go on setting its old port.
    if (!s.env_vars.empty()) {
      start += "mkdir -p " + shell_quote(dropin_dir(s.product)) + "\n";
      start += heredoc(path, dropin_content(s.env_vars));
    } else {
      start += "rm -f " + shell_quote(path) + "\n";
    }
    start += "cd " + shell_quote(s.dir) + "\n";
    // `"$PATH"` stays outside the quoting so that the server's shell expands it. The chosen Java
    // comes first, as in `PATH=/opt/j/bin:"$PATH"`, and so wins over another one on the server.
    start += "env PATH=" + shell_quote(posix_join({s.java_home, "bin"})) + ":\"$PATH\"";
    if (!s.xmx.empty()) start += " JVM_XMX=" + shell_quote(s.xmx);
    // A relative path, so it depends on the `cd` above.
    start += " bash ./install.sh install prod\n";
  } else {
    // Writes to the same path as the marker part, replacing the plain marker with the one that
    // holds the start environment.
    start += heredoc(marker_path, s.start_marker, /*private_file=*/true);
    start += svc_functions(s.product, s.dir, s.owner, /*unit=*/false, "prod", s.start_env);
    start += "start_svc\n";
  }
  // Only the template goes through `render`. The parts are spliced in afterwards, so their text is
  // not searched for template values.
  return splice_parts(render(script_text("first_install.sh"), {{"d", s.dir}}),
                      {{"copy", copy}, {"marker", marker}, {"owner", owner}, {"start", start}});
}

InstallOutcome do_install(Remote& r, const Package& pkg, const Settings& settings,
                          const std::function<bool(const std::string&, int)>& can_reach,
                          std::optional<HostProductRecord>* installed) {
  const ProductSpec& prod = product(pkg.product);
  if (!pkg.full) {
    throw DeployError(strprintf("首次安装需要完整安装包 %s-版本.zip（单独的 jar 只能用于升级）",
                                prod.zip_prefix.c_str()));
  }
  const std::string server = r.label();
  step(strprintf("首次安装 %s %s → %s", prod.name.c_str(), pkg.version.c_str(), server.c_str()));

  const Json form = ask_form(
      strprintf("安装 %s %s 到 %s", prod.name.c_str(), pkg.version.c_str(), server.c_str()),
      install_form_fields(prod.key),
      [&](const Json& answers) { return install_form_error(prod.key, answers); });
  const std::string dir = strip_slash(json_text(form.value("dir", Json())));
  // The product's own port is used when the answer does not parse as a number.
  int port = static_cast<int>(parse_int(json_text(form.value("port", Json()))).value_or(prod.port));
  const std::string xmx = json_text(form.value("xmx", Json()));

  info("检查服务器环境 …");
  EnvInfo env = probe_env(r, prod.key, dir, port);
  // `fail` only writes a line here and the loop goes on. Each new port needs a new probe, since
  // the busy flag belongs to the port that was probed. If 9091 is taken, 9093 is offered, and
  // everything below uses the facts of the last probe.
  while (env.flag("port_busy")) {
    fail(strprintf("端口 %d 已被占用", port));
    const std::string answer =
        ask(strprintf("端口 %d 已被占用，换一个端口", port),
            {.default_value = std::to_string(port + 2), .validator = port_error});
    port = static_cast<int>(parse_int(answer).value_or(port + 2));
    env = probe_env(r, prod.key, dir, port);
  }
  // A unit that points to this same folder, or whose folder is unknown, passes. One pointing
  // elsewhere stops the installation, since both copies would share a service name.
  if (env.flag("unit")) {
    const std::string unit_dir = strip_slash(env.get("unit_dir").value_or(""));
    if (!unit_dir.empty() && unit_dir != dir) {
      throw DeployError(
          strprintf("这台服务器已有 %s 系统服务，指向 %s", prod.service.c_str(), unit_dir.c_str()),
          "同一台服务器每个产品只能注册一个系统服务。要升级它请直接用「升级」；确实要另装一套，"
          "请先在原目录执行 sudo ./uninstall.sh");
    }
  }

  // The whole checklist is written before anything is thrown, so the operator sees all findings at
  // once.
  const std::vector<std::string> blocking = env_report(env, dir, port, needs_of(pkg));
  if (!blocking.empty()) throw DeployError("环境不满足：" + join(blocking, "；"));

  // A package can raise the required Java version but not lower it below `MIN_JAVA`.
  const std::string java = resolve_java(r, env, std::max(MIN_JAVA, pkg.java_req), settings);
  const std::string java_home = java_home_of(java);

  // Compares with "0" on purpose: a fact the probe did not report is not equal to it and brings no
  // question.
  if (prod.needs_fonts && (env.get("fontconfig") == "0" || env.get("freetype") == "0")) {
    if (auto pm = env.get("pkg"); pm && !pm->empty()) {
      if (confirm("尝试在线安装字体库 fontconfig（服务器需能访问软件源；装不上也不影响启动）？",
                  false)) {
        install_fonts(r, *pm);
      }
    }
  }
  if (auto w = heap_warning(xmx, env.get("mem_mb").value_or(""))) warn(*w);

  // This flag decides how the service starts, where its log and setup token are looked for, and
  // whether a restart count is read.
  const bool systemd = env.flag("systemd");
  const std::string owner = r.is_root() ? "root" : r.user();
  const Json env_vars = port_overrides(prod.key, port);

  step("确认安装计划");
  const auto rows = plan_rows({.product = prod.key,
                               .version = pkg.version,
                               .server = server,
                               .dir = dir,
                               .port = port,
                               .java = java,
                               .xmx = xmx,
                               .systemd = systemd,
                               .owner = owner});
  kv("安装计划", rows);
  if (!confirm("开始安装？", true, plan_detail(rows))) throw UserAbort();

  // Root stages inside the installation, which it may create; another
  // account stages in its own home, which it can write over SFTP. The
  // upload creates the folder either way (as root in the same command that
  // measures its free space).
  const std::string staging = staging_dir(r, prod.key, dir);
  upload_staged(r, pkg, staging);

  step("安装");
  InstallScript s{
      .product = prod.key,
      .dir = dir,
      .owner = owner,
      .systemd = systemd,
      .copy_chain = copy_files_script(pkg, staging, dir, owner),
      .marker = marker_json(prod.key, pkg.version, port, "prod", env_vars, java_home, Json()),
      .env_vars = env_vars,
      .java_home = java_home,
      .xmx = xmx};
  // There is no unit drop-in to carry the environment here, so it goes into the start functions
  // and into the second marker, built from the same `start_env`.
  if (!systemd) {
    s.start_env = start_env_of(prod.key, dir, port, java_home, xmx);
    s.start_marker =
        marker_json(prod.key, pkg.version, port, "prod", s.start_env, java_home, Json());
  }
  // The staged package goes at the script's end, once everything before
  // succeeded (a failed script keeps it for the next attempt); its own
  // failure is no failure of the installation. With systemd the script
  // then prints the unit's restart count, the wait's baseline, which saves
  // the wait a command of its own.
  std::string script =
      install_script(s) + "rm -rf " + shell_quote(posix_join({staging, "pkg"})) + " || true\n";
  if (systemd) {
    script +=
        "systemctl show -p NRestarts " + shell_quote(svc_of(prod.key)) + " 2>/dev/null || true\n";
  }
  const RunResult done = r.run(script, {.sudo = true,
                                        .timeout = 300,
                                        .check = true,
                                        .on_line =
                                            [](const std::string& l) {
                                              // The restart count is meant for `n_restarts_of`
                                              // below, not for the operator's log.
                                              if (!starts_with(l, "NRestarts=")) logline(l);
                                            },
                                        .what = "安装"});
  const std::optional<long long> restarts =
      systemd ? n_restarts_of(done.out) : std::optional<long long>();
  if (!systemd) {
    warn(strprintf("服务器没有 systemd：已用后台进程启动，服务器重启后需要手动运行 %s/start.sh",
                   dir.c_str()));
  }

  // The installation exists from here on, whatever becomes of the start:
  // a stop or a lost connection during the wait must not leave it unknown
  // to the host's record.
  if (installed) {
    *installed = HostProductRecord{.install_dir = dir,
                                   .port = port,
                                   .version = pkg.version,
                                   .updated = local_time_text("%Y-%m-%d %H:%M")};
  }

  step("等待服务启动（首次启动约 30~90 秒）");
  // A service still waiting for its first setup counts as ready, because the setup happens in the
  // browser after this job.
  auto [ready, health] = wait_healthy(r, prod.key, dir, port, /*need_bootstrapped=*/false,
                                      settings.health_timeout, systemd, std::nullopt, restarts);

  if (!ready) {
    show_logs(r, prod.key, dir, systemd);
    throw DeployError("服务没能正常启动", "看上面的日志；修正后可在产品卡上点「启动」或「重启」");
  }

  // Comes before the reachability check below, which could otherwise report a port that this step
  // is about to open.
  open_firewall(r, env, port);

  // Only an explicit false asks for setup; a missing health answer or key does not.
  const bool need_setup =
      health && health->contains("bootstrapped") && (*health)["bootstrapped"] == Json(false);
  const std::string url = strprintf("http://%s:%d%s", r.host().c_str(), port,
                                    need_setup ? prod.setup_path.c_str() : "/");
  const Json mode_j = health ? health->value("mode", Json()) : Json();
  const std::string mode = mode_j.is_string() ? mode_j.get<std::string>() : "";

  SetupToken tok;
  // In "waiting" mode the search is skipped, so `tok` stays empty and the result's token fields
  // are null.
  if (need_setup && prod.setup_token && mode != "waiting") {
    tok = find_setup_token(r, prod.key, dir, systemd);
  }
  // Without a `can_reach` function the server counts as reachable and no warning appears.
  const bool reachable = !can_reach || can_reach(r.host(), port);

  step("安装完成");
  ok(strprintf("%s %s 已安装并启动", prod.name.c_str(), pkg.version.c_str()));
  info(strprintf("访问地址：%s", url.c_str()));
  if (mode == "waiting") {
    warn("元数据库连不上，服务在等待并自动重试；数据库恢复后会自动启动，无需重启服务");
    info(strprintf("打开 %s 可以查看等待状态（改正连接配置需要初始化令牌）", url.c_str()));
  } else if (need_setup) {
    info(prod.setup_hint);
    if (prod.setup_token) {
      if (tok.token) {
        emit_token(*tok.token);
      } else if (tok.hint && starts_with(*tok.hint, "令牌为")) {
        // A hint that starts this way states the token and is plain information; other hints
        // explain why none was found and are shown as warnings.
        info(*tok.hint);
      } else {
        warn(tok.hint ? *tok.hint : "没能从服务日志里找到初始化令牌");
      }
    }
  }
  if (!reachable) {
    warn(strprintf("从本机连不上 %s:%d —— 服务在服务器上已正常，可能是网络/安全组/防火墙没放行",
                   r.host().c_str(), port));
  }

  InstallOutcome outcome;
  outcome.result["url"] = url;
  // Token products get all three keys, null where nothing was found; for the others the keys are
  // absent.
  if (prod.setup_token) {
    outcome.result["mode"] = mode_j.is_null() ? Json() : mode_j;
    outcome.result["setup_token"] = tok.token ? Json(*tok.token) : Json();
    outcome.result["token_hint"] = tok.hint ? Json(*tok.hint) : Json();
  }
  return outcome;
}

}  // namespace ondrix
