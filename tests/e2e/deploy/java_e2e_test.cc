// Java provisioning on real sshd hosts of the bench that have only a Java
// 17: the choice, the bench's JDK archives (the good one uploaded, unpacked
// under /opt/ondrix-jdk and run; each flawed one refused with its message),
// the package-manager layer for the online way (apt-get's missing lists,
// an unreachable mirror), and a typed path completed to bin/java.
// Needs root (skips otherwise); the hosts and the world come from CTest
// fixtures.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "core/errors.h"
#include "core/log.h"
#include "core/output.h"
#include "core/text.h"
#include "deploy/java.h"
#include "inspect/probe.h"
#include "support/bench_host.h"
#include "support/scripted_job.h"

namespace fs = std::filesystem;

namespace ondrix {
namespace {

using bench::login;
using bench::on_host;

fs::path jdk_dir() {
  const char* w = std::getenv("BENCH_WORLD_OUT");
  return fs::path(w ? w : "") / "jdk";
}
std::string archive(const std::string& name) { return (jdk_dir() / name).string(); }

const char kGood[] = "OpenJDK21U-jdk_x64_linux_hotspot_21.0.5_11.tar.gz";
const char kHome[] = "/opt/ondrix-jdk/jdk-21.0.5+11";

class Java : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (geteuid() != 0) return;
    dir_ = bench::open_suite_log("java-e2e");
  }
  static void TearDownTestSuite() { bench::close_suite_log(dir_); }
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "the bench needs root";
    for (const char* h : {"javup", "javon", "javman", "javzyp"}) {
      ASSERT_TRUE(bench::host_json(h).is_object()) << "bench host " << h << " is not up";
    }
    ASSERT_TRUE(fs::exists(archive(kGood))) << "the bench's JDK archives are not built";
  }
  static fs::path dir_;
};
fs::path Java::dir_;

// The lines of the timeline of kind fail, info and ok, in order.
std::vector<std::string> lines(const ScriptedJob& job) {
  std::vector<std::string> out;
  for (const auto& e : job.events) {
    const std::string t = e.value("t", "");
    if (t == "fail" || t == "info" || t == "ok") out.push_back(t + ": " + e.value("text", ""));
  }
  return out;
}

TEST_F(Java, OnlyJava17GivesTheChoiceAndEveryFlawedArchiveLeadsBackToIt) {
  auto r = login("javup");
  const EnvInfo env = probe_env(*r, "ondrix-report", "/opt/ondrix-report", 9091);
  ASSERT_EQ(env.javas.size(), 1u);
  EXPECT_EQ(env.javas[0].major, 17);
  EXPECT_EQ(env.get("pkg"), "apt-get");

  ScriptedJob job;
  CurrentJobScope scope(&job);
  for (const char* flawed :
       {"OpenJDK21U-jdk_aarch64_linux_hotspot_21.0.5_11.tar.gz", "jdk-21-w.tar.gz",
        "jdk-21-m.tar.gz", "OpenJDK8U-jdk_x64_linux_hotspot_8u392b08.tar.gz",
        "jdk-21-nojava.tar.gz", "jdk-21-zip-renamed.tar.gz", kGood}) {
    job.answer(0);  // upload
    job.answer(archive(flawed));
  }
  EXPECT_EQ(resolve_java(*r, env, 21), std::string(kHome) + "/bin/java");

  std::vector<std::string> got = lines(job);
  // The unreadable archive's message ends with libarchive's own words.
  for (auto& l : got) {
    if (starts_with(l, "fail: 无法读取 JDK 包 jdk-21-zip-renamed.tar.gz："))
      l = "fail: 无法读取 JDK 包 …";
  }
  const std::string check = "info: 检查 JDK 包 …";
  EXPECT_EQ(
      got,
      (std::vector<std::string>{
          "fail: 服务器上没有 Java 21+（现有：/usr/lib/jvm/java-17-bench/bin/java（17））", check,
          "fail: JDK 是 aarch64 架构，服务器是 x86_64，不匹配", "info: 请下载 Linux x64 版本",
          check, "fail: 这是 Windows 版的 JDK，服务器需要 Linux 版", check,
          "fail: 这是 Darwin 版的 JDK，服务器需要 Linux 版", check,
          "fail: JDK 版本 1.8.0_392 太低，需要 21+", check,
          "fail: jdk-21-nojava.tar.gz 不是 JDK/JRE 包（里面没有 bin/java）", check,
          "fail: 无法读取 JDK 包 …", check, "info: JDK 21.0.5（Eclipse Adoptium Linux x86_64）",
          "ok: Java 21.0.5 已就绪：/opt/ondrix-jdk/jdk-21.0.5+11/bin/java"}));
  // The choice came back after every refusal, with the online way offered.
  ASSERT_EQ(job.questions.size(), 14u);
  EXPECT_EQ(job.questions[0]["options"].size(), 3u);
  EXPECT_EQ(job.questions[1]["kind"], "file");
  EXPECT_EQ(job.questions[1]["accept_arch"], Json::array({"x64", "amd64", "x86_64"}));
  // The upload and the unpacking showed progress.
  std::set<std::string> labels;
  for (const auto& e : job.events) {
    if (e.value("t", "") == "progress") labels.insert(e.value("label", ""));
  }
  EXPECT_EQ(labels, (std::set<std::string>{kGood, std::string("解压 ") + kGood}));
  EXPECT_EQ(job.texts("step"), std::vector<std::string>{std::string("解压 JDK 到 ") + kHome});

  // It runs from where it was unpacked: the JVM's own java.home, readable
  // for every account; the uploaded archive is gone.
  EXPECT_NE(on_host("javup", "su nopass -c '" + std::string(kHome) +
                                 "/bin/java -XshowSettings:properties -cp /nonexistent Nope' 2>&1")
                .find(std::string("java.home = ") + kHome),
            std::string::npos);
  EXPECT_EQ(on_host("javup", "ls -A /root/.ondrix-staging"), "");
  // The probe now finds it (after the Java of the PATH), and needs no question.
  const EnvInfo after = probe_env(*r, "ondrix-report", "/opt", 1);
  ASSERT_EQ(after.javas.size(), 2u);
  EXPECT_EQ(after.javas[1].path, std::string(kHome) + "/bin/java");
  EXPECT_EQ(after.javas[1].major, 21);
  EXPECT_EQ(resolve_java(*r, after, 21), std::string(kHome) + "/bin/java");
  EXPECT_EQ(job.questions.size(), 14u);
}

TEST_F(Java, OnlineInstallRetriesAptGetAfterUpdatingAndAnUnreachableMirrorReturnsToTheChoice) {
  auto r = login("javon", "sudopw");
  const EnvInfo env = probe_env(*r, "ondrix-report", "/opt/ondrix-report", 9091);
  ASSERT_EQ(env.get("pkg"), "apt-get");
  // A fresh server: apt-get knows no package before `apt-get update`.
  on_host("javon", "touch /etc/bench-pkg/no-lists");
  {
    // No mirror: the install fails, then the operator gives up.
    on_host("javon", "touch /etc/bench-pkg/offline");
    ScriptedJob job;
    CurrentJobScope scope(&job);
    job.answer(1);  // online
    EXPECT_THROW(resolve_java(*r, env, 21), UserAbort);
    EXPECT_EQ(job.texts("step"),
              std::vector<std::string>{"在线安装 openjdk-21-jre-headless（可能需要几分钟）"});
    const auto f = job.texts("fail");
    ASSERT_EQ(f.size(), 2u);
    EXPECT_EQ(f[1], "在线安装失败（服务器可能无法访问软件源）");
    EXPECT_EQ(job.texts("info"), std::vector<std::string>{"改用「上传本机的 JDK 包」"});
    EXPECT_EQ(job.questions.size(), 2u);  // the choice again, then cancelled
  }
  on_host("javon", "rm /etc/bench-pkg/offline");
  ScriptedJob job;
  CurrentJobScope scope(&job);
  job.answer(1);
  EXPECT_EQ(resolve_java(*r, env, 21), "/usr/lib/jvm/java-21-openjdk-amd64/bin/java");
  const auto out = job.texts("log");
  auto has = [&](const std::string& s) {
    return std::find(out.begin(), out.end(), s) != out.end();
  };
  EXPECT_TRUE(has("E: Unable to locate package openjdk-21-jre-headless")) << out.size();
  EXPECT_TRUE(has("Reading package lists... Done"));
  EXPECT_TRUE(has("Installing: openjdk-21-jre-headless"));
  EXPECT_EQ(on_host("javon", "cat /var/log/bench-pkg.log"),
            "apt-get install -y openjdk-21-jre-headless\n"  // offline
            "apt-get update\n"
            "apt-get install -y openjdk-21-jre-headless\n"  // no lists yet
            "apt-get update\n"
            "apt-get install -y openjdk-21-jre-headless\n");
  EXPECT_EQ(job.texts("ok"),
            std::vector<std::string>{"Java 21.0.5：/usr/lib/jvm/java-21-openjdk-amd64/bin/java"});
  // The sudo password never reached the timeline or the session log.
  const std::string pw = json_text(bench::host_json("javon")["accounts"]["sudopw"]["password"]);
  for (const auto& e : job.events) EXPECT_EQ(dump_json(e).find(pw), std::string::npos);
  std::ifstream log(*LOG().path());
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(log), {}).find(pw), std::string::npos);
}

TEST_F(Java, ZypperInstallsWhereOnlyThePathFindsIt) {
  // A SUSE server: zypper is its family's manager.
  bench::set_os_release("javzyp",
                        "NAME=\"openSUSE Leap\"\nID=\"opensuse-leap\"\n"
                        "ID_LIKE=\"suse opensuse\"\nVERSION_ID=\"15.5\"");
  auto r = login("javzyp");
  const EnvInfo env = probe_env(*r, "ondrix-report", "/opt/ondrix-report", 9091);
  ASSERT_EQ(env.get("pkg"), "zypper");
  ScriptedJob job;
  CurrentJobScope scope(&job);
  job.answer(1);
  EXPECT_EQ(resolve_java(*r, env, 21), "/usr/lib64/jvm/java-21-openjdk/bin/java");
  EXPECT_EQ(job.texts("step"),
            std::vector<std::string>{"在线安装 java-21-openjdk-headless（可能需要几分钟）"});
  EXPECT_EQ(on_host("javzyp", "cat /var/log/bench-pkg.log"),
            "zypper --non-interactive install java-21-openjdk-headless\n");
  EXPECT_EQ(job.texts("log").front(), "Installing: java-21-openjdk-headless");
}

TEST_F(Java, ATypedPathIsCompletedToBinJavaAndWithoutAPackageManagerTwoWaysRemain) {
  auto r = login("javman", "nopass");
  bench::push("javman", archive(kGood), "/tmp/");
  on_host("javman", std::string("mkdir -p /srv/jdks && tar -xzf /tmp/") + kGood + " -C /srv/jdks");
  const EnvInfo env = probe_env(*r, "ondrix-report", "/opt/ondrix-report", 9091);
  EXPECT_FALSE(env.get("pkg"));

  ScriptedJob job;
  CurrentJobScope scope(&job);
  job.answer(1);  // manual: the second of two ways
  job.answer("/srv/jdks");
  job.answer(1);
  job.answer("/usr/lib/jvm/java-17-bench");
  job.answer(1);
  job.answer(" /srv/jdks/jdk-21.0.5+11// ");
  EXPECT_EQ(resolve_java(*r, env, 21), "/srv/jdks/jdk-21.0.5+11/bin/java");
  ASSERT_EQ(job.questions[0]["options"].size(), 2u);
  EXPECT_EQ(job.questions[0]["options"][1]["label"], "服务器上已装在别处，我来输入 java 路径");
  EXPECT_EQ(job.questions[1]["title"], "java 可执行文件路径或 JAVA_HOME 目录");
  EXPECT_EQ(lines(job),
            (std::vector<std::string>{
                "fail: 服务器上没有 Java 21+（现有：/usr/lib/jvm/java-17-bench/bin/java（17））",
                "fail: 这个路径不是 Java 21+：",
                "fail: 这个路径不是 Java 21+：/usr/lib/jvm/java-17-bench/bin/java\n"
                "openjdk version \"17\" 2024-10-15 LTS",
                "ok: Java 21.0.5：/srv/jdks/jdk-21.0.5+11/bin/java"}));
  EXPECT_EQ(java_home_of("/srv/jdks/jdk-21.0.5+11/bin/java"), "/srv/jdks/jdk-21.0.5+11");

  // As an account with sudo: the archive goes to its own upload area and is
  // unpacked with sudo.
  ScriptedJob up;
  CurrentJobScope scope2(&up);
  up.answer(0);
  up.answer(archive("jdk-21-amd64-dotslash.tar.gz"));
  EXPECT_EQ(resolve_java(*r, env, 21), std::string(kHome) + "/bin/java");
  EXPECT_EQ(on_host("javman", std::string("stat -c '%U %a' ") + kHome +
                                  "/bin/java; ls -A /home/nopass/.ondrix-staging"),
            "root 755\n");
}

}  // namespace
}  // namespace ondrix
