/*
 * Turns the facts a probe has already collected into a checklist, and carries out two optional
 * repairs. env_report sends nothing to the server: it prints a line for what it judges and gathers
 * the reasons to stop in a list for the caller, while mere shortcomings are warnings. The repairs
 * each run one command with sudo and turn its failure into a warning, so that a missing font or a
 * closed port does not end an installation; only a connection that could not be restored is passed
 * on.
 */
#include "deploy/env_check.h"

#include <algorithm>

#include "core/errors.h"
#include "core/output.h"
#include "core/products.h"
#include "core/text.h"
#include "inspect/family.h"
#include "inspect/probe.h"
#include "packages/package.h"
#include "remote/remote.h"

namespace ondrix {

namespace {

constexpr long long kMiB = 1048576;
constexpr long long kMemWarnBelowMb = 4000;  // not 4096: servers sold as "4 GB" report less
// The limit itself still warns: 5120 MiB free is a warning, 5121 is not.
constexpr long long kDiskWarnAtMostMb = 5120;

// An empty value counts as missing, so a fact reported without content also shows the fallback.
std::string or_text(const std::optional<std::string>& v, const std::string& fallback) {
  return v && !v->empty() ? *v : fallback;
}

// The checklist lines about the package manager the server's family allows.
void family_lines(const EnvInfo& env) {
  std::optional<std::string> family = env.get("family");
  if (!family) return;  // not settled by a probe: nothing to say
  if (*family == "unknown") {
    warn(strprintf("发行版    未能识别（%s）：字体库和 Java 请手动安装，不会调用服务器的包管理器",
                   or_text(env.get("distro_id"), "没有 /etc/os-release").c_str()));
    return;
  }
  // A package manager was found, so there is nothing to warn about.
  if (env.get("pkg")) return;
  ServerFamily f =
      server_family(env.get("distro_id").value_or(""), env.get("distro_like").value_or(""));
  warn(strprintf("包管理器  %s 上没有找到 %s：字体库和 Java 请手动安装", f.name.c_str(),
                 join(f.managers, " / ").c_str()));
}

// Server output as a failure detail: trimmed, standard error unless empty,
// at most 200 characters.
std::string failure_detail(const RunResult& res) {
  std::string s = trim(res.err);
  if (s.empty()) s = trim(res.out);
  return utf8_prefix(s, 200);
}

}  // namespace

// The values are matched by position, so their order must follow the fields of PackageNeeds.
PackageNeeds needs_of(const Package& pkg) { return {pkg.product, pkg.java_req, pkg.total_size()}; }

// The division comes first and drops a partial MiB. A package of 300.9 MiB counts as 300 and needs
// 2 * 300 + 1024 = 1624 MiB.
long long disk_need_mb(long long total_size) { return 2 * (total_size / kMiB) + 1024; }

std::vector<std::string> env_report(const EnvInfo& env, const std::string& inst_dir, int port,
                                    const PackageNeeds& pkg) {
  const ProductSpec& prod = product(pkg.product);
  std::vector<std::string> blocking;
  step("环境检查");

  const std::optional<std::string> os = env.get("os");
  const std::string arch = or_text(env.get("arch"), "?");
  if (os != "Linux") {
    fail(strprintf(
        "操作系统 %s —— 本工具只支持 Linux 服务器（Windows 服务器请用安装包里的 install.bat）",
        or_text(os, "?").c_str()));
    blocking.push_back("非 Linux");
  } else {
    ok(strprintf("系统      %s  %s", or_text(env.get("distro"), "Linux").c_str(), arch.c_str()));
  }
  // An architecture other than these two is only a warning and does not stop the installation.
  if (arch != "x86_64" && arch != "aarch64") warn(strprintf("CPU 架构 %s 未经验证", arch.c_str()));
  if (os == "Linux") family_lines(env);

  if (env.flag("systemd")) {
    ok("systemd   可用（将注册为开机自启服务）");
  } else {
    warn("systemd   不可用：将以后台进程运行，不会开机自启");
  }

  // The package can raise the required Java version but not lower it below MIN_JAVA.
  const int need_java = std::max(MIN_JAVA, pkg.java_req);
  // Takes the first sufficient Java in the probe's order, which need not be the newest one.
  auto good = std::find_if(env.javas.begin(), env.javas.end(),
                           [&](const JavaInfo& j) { return j.major >= need_java; });
  if (good != env.javas.end()) {
    ok(strprintf("Java      %s（%s）", good->version.c_str(), good->path.c_str()));
  } else {
    std::vector<std::string> have;
    // An installation whose version could not be read is still listed, as "?", so the operator
    // sees that it exists.
    for (const auto& j : env.javas) have.push_back(j.version.empty() ? "?" : j.version);
    std::string existing = have.empty() ? "" : "（现有 " + join(have, ", ") + "）";
    warn(strprintf("Java      未找到 %d+%s —— 下一步处理", need_java, existing.c_str()));
  }

  if (prod.needs_fonts) {
    if (env.flag("fontconfig") && env.flag("freetype")) {
      ok("字体库    fontconfig / freetype 已安装");
    } else {
      warn("字体库    缺少 fontconfig 或 freetype：服务能启动，但导出 PDF / 图片可能报错");
    }
  }

  // The view points into a temporary string that lives only until the end of this statement, so it
  // must not be stored.
  const long long mem = to_int(std::string_view(env.get("mem_mb").value_or("")));
  // The advice is part of the text, chosen by the same limit that picks ok or warn below: 3800 MB
  // shows as 3.7 GB with the recommendation, 4000 MB as 3.9 GB without it.
  const std::string mem_line = strprintf(
      "内存      %.1f GB%s，CPU %s 核", static_cast<double>(mem) / 1024,
      mem >= kMemWarnBelowMb ? "" : "（建议 4 GB 以上）", or_text(env.get("cpus"), "?").c_str());
  if (mem >= kMemWarnBelowMb) {
    ok(mem_line);
  } else {
    warn(mem_line);
  }

  // Without a measured figure there is no disk line and no blocking reason.
  if (std::optional<std::string> free_text = env.get("disk_free_mb")) {
    const long long free_mb = to_int(std::string_view(*free_text));
    const long long need_mb = disk_need_mb(pkg.total_size);
    const std::string mount = env.get("disk_mount").value_or("");
    const std::string free_size = human_size(static_cast<double>(free_mb * kMiB));
    // The need is tested before the fixed warning limit, so a large package blocks even above 5120
    // MiB. With a need of 1624 MiB, 1623 free blocks, 1624 to 5120 warns, and more is fine.
    if (free_mb < need_mb) {
      fail(strprintf("磁盘      %s 剩余 %s，不够（至少需要 %s）", mount.c_str(), free_size.c_str(),
                     human_size(static_cast<double>(need_mb * kMiB)).c_str()));
      blocking.push_back("磁盘空间不足");
    } else if (free_mb > kDiskWarnAtMostMb) {
      ok(strprintf("磁盘      %s 剩余 %s", mount.c_str(), free_size.c_str()));
    } else {
      warn(strprintf("磁盘      %s 剩余 %s", mount.c_str(), free_size.c_str()));
    }
  }

  // The installation has already made the operator pick a free port.
  ok(strprintf("端口      %d 空闲", port));

  const std::string fw = env.get("fw").value_or("");
  if (fw == "firewalld" || fw == "ufw") {
    if (env.flag("fw_open")) {
      ok(strprintf("防火墙    %s 已放行 %d", fw.c_str(), port));
    } else {
      warn(strprintf("防火墙    %s 未放行 %d（安装完成后可自动放行）", fw.c_str(), port));
    }
  }

  // Tested first because a folder with a program in it is also not empty; the operator gets the
  // more precise of the two warnings.
  if (env.flag("dir_has_jar")) {
    warn(strprintf("目录      %s 里已有程序（将覆盖程序文件，data/ 保留）", inst_dir.c_str()));
  } else if (env.flag("dir_exists") &&
             to_int(std::string_view(env.get("dir_entries").value_or(""))) > 0) {
    warn(strprintf("目录      %s 已存在且非空", inst_dir.c_str()));
  }

  for (const char* tool : {"tar", "gzip"}) {
    // Only an explicit "0" blocks. A tool the probe said nothing about compares unequal and is
    // passed over.
    if (env.get(std::string("tool_") + tool) == "0") {
      fail(strprintf("缺少命令 %s", tool));
      blocking.push_back(strprintf("缺少 %s", tool));
    }
  }
  return blocking;
}

// The FreeType library has a different package name depending on the manager: freetype,
// libfreetype6 or freetype2.
std::optional<FontPackages> font_packages(const std::string& pm) {
  if (pm == "dnf") return FontPackages{"fontconfig freetype", "dnf install -y"};
  if (pm == "yum") return FontPackages{"fontconfig freetype", "yum install -y"};
  if (pm == "apt-get") {
    return FontPackages{"fontconfig libfreetype6",
                        "DEBIAN_FRONTEND=noninteractive apt-get install -y"};
  }
  if (pm == "zypper")
    return FontPackages{"fontconfig freetype2", "zypper --non-interactive install"};
  return std::nullopt;
}

void install_fonts(Remote& r, const std::string& pm) {
  std::optional<FontPackages> fp = font_packages(pm);
  // Without a known manager no command is sent; the warning names the packages in their general
  // form.
  if (!fp) {
    warn("字体库安装失败（不影响启动，之后可请运维安装 fontconfig freetype）");
    return;
  }
  bool done = false;
  try {
    // The limit on the server (300 s) is shorter than the one on this side (330 s), so a stuck
    // installation is ended there first and comes back as a non-zero exit code.
    done = r.run("timeout 300 " + fp->prefix + " " + fp->packages, {.sudo = true, .timeout = 330})
               .code == 0;
  } catch (const ReconnectFailed&) {
    // Handlers are tried in order, so this one stands before the general one; otherwise a lost
    // connection would pass for a failed font installation.
    throw;
  } catch (const DeployError&) {
    done = false;  // the time limit, a refused sudo: the installation goes on without fonts
  }
  if (done) {
    ok("字体库安装完成");
  } else {
    warn(strprintf("字体库安装失败（不影响启动，之后可请运维安装 %s）", fp->packages.c_str()));
  }
}

// Every name other than "firewalld" gets the ufw command, so the caller must check the name first,
// as open_firewall does. With --permanent, firewalld changes only its stored rules; the reload
// makes them take effect, and runs only if the rule was added.
std::string firewall_command(const std::string& fw, int port) {
  const std::string p = std::to_string(port) + "/tcp";
  if (fw == "firewalld")
    return "firewall-cmd --permanent --add-port=" + p + " && firewall-cmd --reload";
  return "ufw allow " + p;
}

void open_firewall(Remote& r, const EnvInfo& env, int port) {
  const std::string fw = env.get("fw").value_or("");
  // Asks nothing when there is no supported firewall or the port is already open.
  if ((fw != "firewalld" && fw != "ufw") || env.flag("fw_open")) return;
  // Yes is the default answer; a refusal returns without a further line and leaves the firewall as
  // it is.
  if (!confirm(strprintf("服务器防火墙（%s）还没放行端口 %d，现在放行？", fw.c_str(), port),
               true)) {
    return;
  }
  std::string detail;
  bool done = false;
  try {
    RunResult res = r.run(firewall_command(fw, port), {.sudo = true});
    done = res.code == 0;
    // Filled in on success too, but shown only in the failure line.
    detail = failure_detail(res);
  } catch (const ReconnectFailed&) {
    throw;
  } catch (const DeployError& e) {
    // An exception is cut to the same 200 characters as server output, so both kinds of failure
    // fit one line.
    detail = utf8_prefix(trim(e.what()), 200);
  }
  if (done) {
    ok(strprintf("防火墙放行 %d %s", port, "完成"));
  } else {
    warn(strprintf("防火墙放行 %d %s", port, ("失败：" + detail).c_str()));
  }
}

}  // namespace ondrix
