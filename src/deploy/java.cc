/*
 * Finds or installs a Java that is new enough for a product and returns the path of its
 * executable. resolve_java takes a fitting one from the probe's list without asking; otherwise it
 * loops over the operator's choice, where a DeployError or a refused path leads back to the
 * question. An archive passes check_jdk before anything is sent to the server, and an uploaded or
 * typed-in Java is then run there through java_check.sh, whose output version_in reads. A package
 * installation is confirmed by probing the server again. The table, the option list and the
 * archive rules need no server and can be called alone.
 */
#include "deploy/java.h"

#include <filesystem>

#include "core/errors.h"
#include "core/paths.h"
#include "core/regex.h"
#include "core/scripts.h"
#include "core/text.h"
#include "core/versions.h"
#include "inspect/probe.h"
#include "packages/jdk.h"
#include "remote/remote.h"
#include "remote/run_script.h"

namespace ondrix {

namespace {

// What java_check.sh printed: the resolved path, then the version line.
struct JavaCheck {
  std::string resolved;  // first line
  std::string rest;      // the lines after it (the version line)
  std::string all;       // the whole output, trimmed
};

// Runs java_check.sh for `path` and splits its output at the first line break. With a single line,
// `rest` stays empty, which the callers see as a Java without a version.
JavaCheck check_java(Remote& r, const std::string& path) {
  const std::string out =
      run_script_text(r, "java_check.sh", {{"java", path}}, {.what = "检查 Java", .timeout = 60});
  JavaCheck c;
  c.all = trim(out);
  const size_t eol = out.find('\n');
  // When there is no line break, eol is npos and substr takes the whole output.
  c.resolved = trim(out.substr(0, eol));
  c.rest = eol == std::string::npos ? "" : trim(out.substr(eol + 1));
  return c;
}

std::optional<std::string> manual_java(Remote& r, int min_major) {
  std::string answer = ask("java 可执行文件路径或 JAVA_HOME 目录");
  while (!answer.empty() && answer.back() == '/') answer.pop_back();
  const JavaCheck c = check_java(r, answer);
  // A path that cannot be run gives output without a quoted version, so it is refused here in the
  // same way as a Java that is too old.
  const auto version = version_in(c.all);
  if (version && java_major(*version) >= min_major) {
    ok(strprintf("Java %s：%s", version->c_str(), c.resolved.c_str()));
    // The script's resolved path is returned, not the typed one, because the operator may have
    // entered a Java home and the callers need the executable.
    return c.resolved;
  }
  // The output can be long error text. It is cut to a prefix for the message, and nullopt makes
  // resolve_java ask again.
  fail(strprintf("这个路径不是 Java %d+：%s", min_major, utf8_prefix(c.all, 200).c_str()));
  return std::nullopt;
}

std::string existing_javas(const EnvInfo& env) {
  std::vector<std::string> items;
  for (const auto& j : env.javas) {
    items.push_back(strprintf("%s（%s）", j.path.c_str(), j.version.c_str()));
  }
  return items.empty() ? "无" : join(items, ", ");
}

// The JDK archive the operator picks: the file question the page shows
// with the archives found on this computer.
std::string ask_jdk_archive(const std::string& arch, int min_major, const Settings& settings) {
  return ask_file("选择 JDK 安装包", "jdk", "JDK / JRE 压缩包（.tar.gz）",
                  jdk_question_detail(arch, min_major, settings),
                  jdk_question_extra(arch, min_major));
}

std::string no_trailing_slash(std::string s) {
  while (s.size() > 1 && s.back() == '/') s.pop_back();
  return s;
}

}  // namespace

std::string arch_label(const std::string& server_arch) {
  return server_arch == "x86_64" ? "x64" : server_arch;
}

std::vector<ChoiceOption> java_choice_options(const std::optional<std::string>& pkg,
                                              int min_major) {
  std::vector<ChoiceOption> opts;
  opts.push_back({"上传本机的 JDK 包（推荐，服务器不用联网）", Json("upload"), ""});
  // An empty manager name counts as none, so the online way is offered only when the probe
  // reported something.
  if (pkg && !pkg->empty()) {
    opts.push_back({strprintf("用服务器的 %s 在线安装 OpenJDK %d（服务器需能访问软件源）",
                              pkg->c_str(), min_major),
                    Json("online"), ""});
  }
  opts.push_back({"服务器上已装在别处，我来输入 java 路径", Json("manual"), ""});
  return opts;
}

Json jdk_question_detail(const std::string& server_arch, int min_major, const Settings& settings) {
  // The links use the download sites' name for the architecture (x64), while jdk_question_extra
  // passes on the server's own name (x86_64).
  const std::string label = arch_label(server_arch);
  return Json::array(
      {strprintf("需要 Linux %s 版、Java %d 或更高的 JDK / JRE 压缩包（.tar.gz），例如 Eclipse "
                 "Temurin：",
                 label.c_str(), min_major),
       strprintf("%s/zh-CN/temurin/releases/?version=%d&os=linux&arch=%s",
                 no_trailing_slash(settings.jdk_vendor_site).c_str(), min_major, label.c_str()),
       strprintf("国内镜像：%s/Adoptium/%d/jdk/%s/linux/",
                 no_trailing_slash(settings.jdk_mirror_site).c_str(), min_major, label.c_str())});
}

Json jdk_question_extra(const std::string& server_arch, int min_major) {
  Json extra = Json::object();
  extra["arch"] = server_arch;
  extra["accept_arch"] = accepted_archs(server_arch);
  extra["min_major"] = min_major;
  return extra;
}

void check_jdk(const JdkInfo& jdk, const std::string& server_arch, int min_major) {
  // A missing top folder is refused together with a missing java, because upload_jdk names the
  // target folder after it and dereferences `top` without another check.
  if (!jdk.has_java || !jdk.top) {
    throw DeployError(
        strprintf("%s 不是 JDK/JRE 包（里面没有 bin/java）", jdk.path.filename().string().c_str()));
  }
  // An operating system, architecture or version the archive does not state is no reason to refuse
  // it. The comparison ignores case, so "LINUX" passes.
  if (jdk.os && !jdk.os->empty() && to_lower(*jdk.os) != "linux") {
    throw DeployError(strprintf("这是 %s 版的 JDK，服务器需要 Linux 版", jdk.os->c_str()));
  }
  if (jdk.arch && !jdk.arch->empty() && !arch_fits(server_arch, *jdk.arch)) {
    throw DeployError(
        strprintf("JDK 是 %s 架构，服务器是 %s，不匹配", jdk.arch->c_str(), server_arch.c_str()),
        strprintf("请下载 Linux %s 版本", arch_label(server_arch).c_str()));
  }
  // Major 0 stands for an unknown version and passes; without that test it would count as older
  // than any requirement.
  if (jdk.major != 0 && jdk.major < min_major) {
    throw DeployError(
        strprintf("JDK 版本 %s 太低，需要 %d+", jdk.version.value_or("").c_str(), min_major));
  }
}

std::optional<JavaPackage> java_package(const std::string& manager, int major) {
  const std::string n = std::to_string(major);
  const std::string rpm = shell_quote("java-" + n + "-openjdk-headless");
  // The three RPM managers share one package name and differ only in the command; apt-get has its
  // own naming scheme.
  if (manager == "dnf")
    return JavaPackage{"java-" + n + "-openjdk-headless", "dnf install -y " + rpm};
  if (manager == "yum")
    return JavaPackage{"java-" + n + "-openjdk-headless", "yum install -y " + rpm};
  if (manager == "zypper") {
    return JavaPackage{"java-" + n + "-openjdk-headless",
                       "zypper --non-interactive install " + rpm};
  }
  if (manager == "apt-get") {
    const std::string deb = "openjdk-" + n + "-jre-headless";
    const std::string install =
        "DEBIAN_FRONTEND=noninteractive apt-get install -y " + shell_quote(deb);
    // The braces tie the update and the second install together, so both run only after the first
    // install failed, and the second install only if the update succeeded.
    return JavaPackage{deb, install + " || { apt-get update && " + install + "; }"};
  }
  return std::nullopt;
}

std::optional<std::string> version_in(const std::string& out) {
  // Built once, on the first call. The group stops at the next double quote, so a date or "LTS"
  // after the version is left out.
  static const Regex re("version \"([^\"]*)\"");
  auto m = re.search(out);
  if (!m) return std::nullopt;
  return m->group(1);
}

std::string java_home_of(const std::string& java_bin) {
  // "/bin/java" has 9 characters: "/opt/j/bin/java" has 15, and its first 6 are "/opt/j".
  if (ends_with(java_bin, "/bin/java")) return java_bin.substr(0, java_bin.size() - 9);
  // For another layout, two steps up: "/opt/j/jre/java" becomes "/opt/j/jre" and then "/opt/j".
  return posixdir(posixdir(java_bin));
}

std::string upload_jdk(Remote& r, const std::string& arch, int min_major,
                       const Settings& settings) {
  const std::string local = ask_jdk_archive(arch, min_major, settings);
  info("检查 JDK 包 …");
  const JdkInfo jdk = inspect_jdk(path_from_utf8(local));
  // Checked on this computer before the upload, so an unfit archive costs no transfer and leaves
  // nothing on the server. After this call `jdk.top` is known to be set.
  check_jdk(jdk, arch, min_major);
  info(strprintf(
      "JDK %s（%s %s %s）", jdk.version && !jdk.version->empty() ? jdk.version->c_str() : "?",
      jdk.vendor.value_or("").c_str(), jdk.os.value_or("").c_str(), jdk.arch.value_or("").c_str()));

  // The staging folder lies in the login user's own home because the upload is made without sudo;
  // only the unpacking below asks for it.
  const std::string area =
      r.is_root() ? "/root/.ondrix-staging" : posix_join({r.home(), ".ondrix-staging"});
  r.mkdirs(area);
  const std::string name = utf8_path(path_from_utf8(local).filename());
  const std::string archive = posix_join({area, name});
  r.upload(local, archive, name);

  // For example, an archive with the top folder jdk-21.0.5+11 goes to
  // /opt/ondrix-jdk/jdk-21.0.5+11, so different releases stay side by side.
  const std::string home = posix_join({kJdkRoot, *jdk.top});
  step(strprintf("解压 JDK 到 %s", home.c_str()));
  {
    // The progress total is the size of the compressed archive on this computer, not of the
    // unpacked files.
    const long long size = static_cast<long long>(std::filesystem::file_size(local));
    Progress prog("解压 " + name, size);
    r.run(render(script_body("jdk_unpack.sh"), {{"archive", archive}, {"home", home}}),
          {.sudo = true,
           .timeout = 900,
           .check = true,
           .on_line =
               [&](const std::string& line) {
                 const std::string t = trim(line);
                 // The script reports progress on lines with this prefix, which is 12 characters
                 // long; the number after it is passed to the progress display.
                 if (starts_with(t, ">> unpacked "))
                   prog.update(to_int(std::string_view(t).substr(12)));
               },
           .what = "解压 JDK"});
    prog.finish();
  }

  // Metadata cannot show whether the binary starts on this server, for instance with its C
  // library, so the unpacked java is run once before its path is returned.
  const JavaCheck c = check_java(r, home + "/bin/java");
  const auto version = version_in(c.rest);
  if (!version) {
    throw DeployError(strprintf("JDK 解压后无法运行：%s", utf8_prefix(c.rest, 300).c_str()),
                      "可能是架构不匹配，或服务器 glibc 太旧（如 musl/Alpine 需要专用 JDK）");
  }
  ok(strprintf("Java %s 已就绪：%s/bin/java", version->c_str(), home.c_str()));
  return home + "/bin/java";
}

std::string online_install_java(Remote& r, const EnvInfo& env, int min_major) {
  // Without a reported manager the name is "", which is not in the table, so this ends in the same
  // error as an unknown manager.
  const std::string manager = env.get("pkg").value_or("");
  const auto pkg = java_package(manager, min_major);
  if (!pkg) {
    throw DeployError(strprintf("服务器没有可用的包管理器（%s）", manager.c_str()),
                      "改用「上传本机的 JDK 包」");
  }
  step(strprintf("在线安装 %s（可能需要几分钟）", pkg->package.c_str()));
  const RunResult res =
      r.run(render(script_body("java_install.sh"), {{"mgr", manager}, {"pkg", pkg->package}}),
            {.sudo = true, .timeout = 900, .on_line = [](const std::string& l) { logline(l); }});
  // The exit code is examined here so that the operator gets a message with another way to go on,
  // after the script's own lines were shown.
  if (res.code != 0) {
    throw DeployError("在线安装失败（服务器可能无法访问软件源）", "改用「上传本机的 JDK 包」");
  }
  // The manager's success does not tell where the java went or which one it is, so the server is
  // probed again and the first entry that is new enough is taken.
  const EnvInfo again = probe_env(r, env.product, "/opt", 1);
  for (const auto& j : again.javas) {
    if (j.major >= min_major) {
      ok(strprintf("Java %s：%s", j.version.c_str(), j.path.c_str()));
      return j.path;
    }
  }
  throw DeployError(strprintf("安装完成但没找到 Java %d", min_major));
}

std::string resolve_java(Remote& r, const EnvInfo& env, int min_major, const Settings& settings) {
  // The pointers refer to entries of env.javas, which stays unchanged for the whole call. The
  // probe's order is kept, so front() is the first fitting entry.
  std::vector<const JavaInfo*> fit;
  for (const auto& j : env.javas) {
    if (j.major >= min_major) fit.push_back(&j);
  }
  if (!fit.empty()) {
    const std::string on_path = env.get("java_path").value_or("");
    for (const JavaInfo* j : fit) {
      // The PATH's java wins only if it is in the fitting list: with Java 17 on the PATH and 21
      // elsewhere, a requirement of 21 returns the other one.
      if (!on_path.empty() && j->path == on_path) return j->path;
    }
    return fit.front()->path;
  }
  fail(strprintf("服务器上没有 Java %d+（现有：%s）", min_major, existing_javas(env).c_str()));
  const std::string arch = env.get("arch").value_or("");
  // Built once before the loop, so the same options come back after each failure.
  const auto options = java_choice_options(env.get("pkg"), min_major);
  const std::string title = strprintf("服务器上没有 Java %d+，如何安装？", min_major);
  while (true) {
    // Without going back: a cancelled choice ends with UserAbort.
    const std::string how = json_text(*choose(title, options, 1, false));
    // Only DeployError leads back to the question. A cancelled question inside one of the ways
    // leaves the loop as UserAbort.
    try {
      if (how == "upload") return upload_jdk(r, arch, min_major, settings);
      if (how == "online") return online_install_java(r, env, min_major);
      // The remaining value is "manual". A refused path has already been reported and returns
      // nullopt, so the loop simply goes round again.
      if (auto found = manual_java(r, min_major)) return *found;
    } catch (const DeployError& e) {
      fail(e.what());
      if (e.hint()) info(*e.hint());
    }
  }
}

}  // namespace ondrix
