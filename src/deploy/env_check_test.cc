/*
 * Checks the server checklist built from probe facts, its blocking reasons, and the small helpers
 * that compute disk need, font packages and firewall commands. Most tests begin from one healthy
 * set of facts, change a few of them and pass the result through `report`, which runs `env_report`
 * under a scripted job. The job's recorded events become (kind, text) pairs, so the tests see what
 * an operator would read, while the returned list says what stops the installation. The helper
 * tests at the end need no job, as those functions work from plain arguments.
 */
#include "deploy/env_check.h"

#include <gtest/gtest.h>

#include "core/scripts.h"
#include "inspect/probe.h"
#include "support/scripted_job.h"

namespace ondrix {
namespace {

constexpr long long kMiB = 1048576;

// A healthy server for a 100 MB package, as a probe would describe it.
Json healthy() {
  // Each value is text, numbers and flags included, and "java" packs path and version around a
  // '|'. The shown sizes come from dividing by 1024: 16000 MB reads as 15.6 GB and 40960 MB as
  // 40.0 GB.
  return {{"os", "Linux"},
          {"arch", "x86_64"},
          {"distro", "Rocky Linux 9.4 (Blue Onyx)"},
          {"family", "rhel"},
          {"pkg", "dnf"},
          {"systemd", "1"},
          {"java", "/usr/lib/jvm/java-21/bin/java|21.0.5"},
          {"fontconfig", "1"},
          {"freetype", "1"},
          {"mem_mb", "16000"},
          {"cpus", "8"},
          {"disk_free_mb", "40960"},
          {"disk_mount", "/"},
          {"fw", "none"},
          {"tool_tar", "1"},
          {"tool_gzip", "1"}};
}

// Fills both halves of `EnvInfo`: the raw facts and the parsed Java list. The "java" fact may be
// one string, an array of strings or absent, and `as_list` lets one loop serve all three.
EnvInfo env_of(const Json& kv) {
  EnvInfo env;
  env.kv = kv;
  for (const auto& line : as_list(kv.value("java", Json())))
    env.javas.push_back(java_info_of(line));
  return env;
}

struct Report {
  std::vector<std::pair<std::string, std::string>> lines;  // (kind, text) after the step
  std::vector<std::string> blocking;
};

// `size` is in bytes, unlike the megabyte facts. Folder and port are fixed here, which is why the
// expected texts name /opt/ondrix-report and 9091.
Report report(const Json& kv, const std::string& product = "ondrix-report",
              long long size = 100 * kMiB, int java_req = 21) {
  ScriptedJob job;
  // The scope has to be open before `env_report` runs, because its lines are read back from this
  // job's events.
  CurrentJobScope scope(&job);
  Report r;
  r.blocking = env_report(env_of(kv), "/opt/ondrix-report", 9091, {product, java_req, size});
  EXPECT_EQ(job.events.at(0)["t"], "step");
  EXPECT_EQ(job.events.at(0)["text"], "环境检查");
  // Starts at 1 because event 0 is the step heading, already checked above.
  for (size_t i = 1; i < job.events.size(); ++i) {
    r.lines.emplace_back(job.events[i]["t"], job.events[i]["text"]);
  }
  return r;
}

TEST(EnvReport, HealthyServerEveryLineInOrder) {
  Report r = report(healthy());
  EXPECT_TRUE(r.blocking.empty());
  std::vector<std::pair<std::string, std::string>> want = {
      {"ok", "系统      Rocky Linux 9.4 (Blue Onyx)  x86_64"},
      {"ok", "systemd   可用（将注册为开机自启服务）"},
      {"ok", "Java      21.0.5（/usr/lib/jvm/java-21/bin/java）"},
      {"ok", "字体库    fontconfig / freetype 已安装"},
      {"ok", "内存      15.6 GB，CPU 8 核"},
      {"ok", "磁盘      / 剩余 40.0 GB"},
      {"ok", "端口      9091 空闲"},
  };
  // Comparing the whole list also catches an extra or a moved line. A firewall of "none" and an
  // unreported folder must therefore add nothing.
  EXPECT_EQ(r.lines, want);
}

// One change to the healthy server each: the line it brings (or changes)
// and what blocks.
TEST(EnvReport, EachFindingItsLineAndBlockingReason) {
  // Cases are filled by position, so one that needs a late field must spell out those before it:
  // the Java 25 case repeats the default product and size to reach `java_req`.
  struct Case {
    Json change;  // merged into the healthy server; null values remove a key
    std::string kind, text;
    // Compared exactly, so an empty list asserts that a warning does not block.
    std::vector<std::string> blocking;
    std::string product = "ondrix-report";
    long long size = 100 * kMiB;
    int java_req = 21;
  } cases[] = {
      {{{"os", "Darwin"}},
       "fail",
       "操作系统 Darwin —— 本工具只支持 Linux 服务器（Windows 服务器请用安装包里的 install.bat）",
       {"非 Linux"}},
      {{{"os", nullptr}},
       "fail",
       "操作系统 ? —— 本工具只支持 Linux 服务器（Windows 服务器请用安装包里的 install.bat）",
       {"非 Linux"}},
      {{{"distro", nullptr}, {"arch", "aarch64"}}, "ok", "系统      Linux  aarch64", {}},
      {{{"arch", "armv7l"}}, "warn", "CPU 架构 armv7l 未经验证", {}},
      {{{"arch", nullptr}}, "warn", "CPU 架构 ? 未经验证", {}},
      {{{"systemd", "0"}}, "warn", "systemd   不可用：将以后台进程运行，不会开机自启", {}},
      {{{"java",
         Json::array({"/usr/lib/jvm/java-8/bin/java|1.8.0_392", "/opt/jdk17/bin/java|17.0.2"})}},
       "warn",
       "Java      未找到 21+（现有 1.8.0_392, 17.0.2） —— 下一步处理",
       {}},
      {{{"java", nullptr}}, "warn", "Java      未找到 21+ —— 下一步处理", {}},
      {{{"java", "/usr/lib/jvm/java-21/bin/java|21.0.5"}},
       "warn",
       "Java      未找到 25+（现有 21.0.5） —— 下一步处理",
       {},
       "ondrix-report",
       100 * kMiB,
       25},
      // The first suitable Java in probe order is named.
      {{{"java", Json::array({"/opt/ondrix-jdk/a/bin/java|17", "/opt/ondrix-jdk/b/bin/java|22.0.1",
                              "/usr/lib/jvm/java-21/bin/java|21.0.5"})}},
       "ok",
       "Java      22.0.1（/opt/ondrix-jdk/b/bin/java）",
       {}},
      {{{"freetype", "0"}},
       "warn",
       "字体库    缺少 fontconfig 或 freetype：服务能启动，但导出 PDF / 图片可能报错",
       {}},
      {{{"fontconfig", nullptr}},
       "warn",
       "字体库    缺少 fontconfig 或 freetype：服务能启动，但导出 PDF / 图片可能报错",
       {},
       "ondrix-wall"},
      {{{"mem_mb", "3994"}}, "warn", "内存      3.9 GB（建议 4 GB 以上），CPU 8 核", {}},
      {{{"mem_mb", "4000"}}, "ok", "内存      3.9 GB，CPU 8 核", {}},
      {{{"mem_mb", ""}, {"cpus", ""}}, "warn", "内存      0.0 GB（建议 4 GB 以上），CPU ? 核", {}},
      // A 300 MB package needs 300 x 2 + 1024 = 1624 MB.
      {{{"disk_free_mb", "1500"}, {"disk_mount", "/data"}},
       "fail",
       "磁盘      /data 剩余 1.5 GB，不够（至少需要 1.6 GB）",
       {"磁盘空间不足"},
       "ondrix-report",
       300 * kMiB},
      {{{"disk_free_mb", "1623"}},
       "fail",
       "磁盘      / 剩余 1.6 GB，不够（至少需要 1.6 GB）",
       {"磁盘空间不足"},
       "ondrix-report",
       300 * kMiB + kMiB - 1},
      {{{"disk_free_mb", "1624"}},
       "warn",
       "磁盘      / 剩余 1.6 GB",
       {},
       "ondrix-report",
       300 * kMiB},
      {{{"disk_free_mb", "2000"}},
       "warn",
       "磁盘      / 剩余 2.0 GB",
       {},
       "ondrix-report",
       300 * kMiB},
      {{{"disk_free_mb", "5120"}}, "warn", "磁盘      / 剩余 5.0 GB", {}},
      {{{"disk_free_mb", "5121"}}, "ok", "磁盘      / 剩余 5.0 GB", {}},
      {{{"fw", "ufw"}, {"fw_open", "1"}}, "ok", "防火墙    ufw 已放行 9091", {}},
      {{{"fw", "firewalld"}, {"fw_open", "0"}},
       "warn",
       "防火墙    firewalld 未放行 9091（安装完成后可自动放行）",
       {}},
      {{{"dir_exists", "1"}, {"dir_entries", "3"}, {"dir_has_jar", "1"}},
       "warn",
       "目录      /opt/ondrix-report 里已有程序（将覆盖程序文件，data/ 保留）",
       {}},
      {{{"dir_exists", "1"}, {"dir_entries", "2"}},
       "warn",
       "目录      /opt/ondrix-report 已存在且非空",
       {}},
      {{{"tool_gzip", "0"}}, "fail", "缺少命令 gzip", {"缺少 gzip"}},
      {{{"tool_tar", "0"}, {"tool_gzip", "0"}}, "fail", "缺少命令 tar", {"缺少 tar", "缺少 gzip"}},
      {{{"family", "unknown"}, {"distro_id", "arch"}, {"pkg", nullptr}},
       "warn",
       "发行版    未能识别（arch）：字体库和 Java 请手动安装，不会调用服务器的包管理器",
       {}},
      {{{"family", "unknown"}, {"pkg", nullptr}},
       "warn",
       "发行版    未能识别（没有 /etc/os-release）：字体库和 Java "
       "请手动安装，不会调用服务器的包管理器",
       {}},
      {{{"family", "debian"}, {"distro_id", "ubuntu"}, {"distro_like", "debian"}, {"pkg", nullptr}},
       "warn",
       "包管理器  Debian / Ubuntu 上没有找到 apt-get：字体库和 Java 请手动安装",
       {}},
      {{{"family", "kylin"}, {"distro_id", "kylin"}, {"pkg", nullptr}},
       "warn",
       "包管理器  银河麒麟 Kylin 上没有找到 dnf / yum：字体库和 Java 请手动安装",
       {}},
  };
  for (const auto& c : cases) {
    // A fresh copy for each case keeps one case's change from leaking into the next.
    Json kv = healthy();
    for (const auto& [k, v] : c.change.items()) {
      // Erasing the key stands for a fact the probe did not report, which is a different input
      // from a key holding "0" or "".
      if (v.is_null()) {
        kv.erase(k);
      } else {
        kv[k] = v;
      }
    }
    Report r = report(kv, c.product, c.size, c.java_req);
    std::pair<std::string, std::string> want{c.kind, c.text};
    // Only the presence of the line is checked, with kind and text together. The kind matters
    // where rounding hides a limit: 3994 and 4000 MB both print 3.9 GB, yet one warns and the
    // other is fine, and 5120 and 5121 MB both print 5.0 GB with the same split.
    EXPECT_NE(std::find(r.lines.begin(), r.lines.end(), want), r.lines.end())
        << c.text << "\n  in: " << Json(r.lines).dump();
    // Order counts too: with both tools absent, tar is expected before gzip.
    EXPECT_EQ(r.blocking, c.blocking) << c.text;
  }
}

// Fontconfig is reported as "0" here, so the font line is left out because of the product and not
// because the fonts are present.
TEST(EnvReport, ProductWithoutFontsGetsNoFontLineAndNoFirewallLineWithoutFirewall) {
  Json kv = healthy();
  kv["fontconfig"] = "0";
  Report r = report(kv, "ondrix-datalink");
  for (const auto& [kind, text] : r.lines) {
    EXPECT_EQ(text.find("字体库"), std::string::npos) << text;
    EXPECT_EQ(text.find("防火墙"), std::string::npos) << text;
  }
}

TEST(EnvReport, NonLinuxStillShowsTheRestAndBlocksWithEveryReason) {
  Json kv = healthy();
  kv["os"] = "FreeBSD";
  kv["tool_gzip"] = "0";
  kv["disk_free_mb"] = "10";
  Report r = report(kv);
  // An unsupported system must not end the checks early. The reasons come in checklist order:
  // system, disk, tool. The disk one applies because a 100 MB package needs 100 x 2 + 1024 = 1224
  // MB and only 10 are free.
  EXPECT_EQ(r.blocking, (std::vector<std::string>{"非 Linux", "磁盘空间不足", "缺少 gzip"}));
  EXPECT_EQ(r.lines.front().first, "fail");
  EXPECT_EQ(r.lines.back(), (std::pair<std::string, std::string>{"fail", "缺少命令 gzip"}));
}

// A missing fact is unknown, not bad: "tool_gzip" set to "0" blocks, but leaving the key out must
// not.
TEST(EnvReport, FactsTheProbeDidNotReportBlockNothing) {
  Report r = report({{"os", "Linux"}, {"arch", "x86_64"}});
  EXPECT_TRUE(r.blocking.empty());
  for (const auto& [kind, text] : r.lines) EXPECT_NE(kind, "fail") << text;
}

TEST(DiskNeed, WholeMegabytesTwicePlus1024) {
  EXPECT_EQ(disk_need_mb(0), 1024);
  EXPECT_EQ(disk_need_mb(300 * kMiB), 1624);
  EXPECT_EQ(disk_need_mb(300 * kMiB + kMiB - 1), 1624);  // rounded down first
  // One byte short of a megabyte counts as 0 MB, which leaves just the fixed 1024.
  EXPECT_EQ(disk_need_mb(kMiB - 1), 1024);
}

TEST(FontPackages, PerManager) {
  // The command is the prefix, a space and the package list, so the prefix has to carry the
  // install verb and the options that keep the manager from asking questions.
  EXPECT_EQ(font_packages("dnf")->prefix + " " + font_packages("dnf")->packages,
            "dnf install -y fontconfig freetype");
  EXPECT_EQ(font_packages("yum")->prefix + " " + font_packages("yum")->packages,
            "yum install -y fontconfig freetype");
  EXPECT_EQ(font_packages("apt-get")->prefix + " " + font_packages("apt-get")->packages,
            "DEBIAN_FRONTEND=noninteractive apt-get install -y fontconfig libfreetype6");
  EXPECT_EQ(font_packages("zypper")->prefix + " " + font_packages("zypper")->packages,
            "zypper --non-interactive install fontconfig freetype2");
  // An unknown manager gives an empty result, so a caller must test it before using `->`.
  EXPECT_FALSE(font_packages("pacman"));
}

TEST(FirewallCommand, PerFirewall) {
  // `--permanent` changes only the stored firewalld configuration, so the reload is what puts the
  // port into effect. For ufw a single command is enough.
  EXPECT_EQ(firewall_command("firewalld", 9091),
            "firewall-cmd --permanent --add-port=9091/tcp && firewall-cmd --reload");
  EXPECT_EQ(firewall_command("ufw", 18680), "ufw allow 18680/tcp");
}

}  // namespace
}  // namespace ondrix
