// The rules of Java provisioning that need no server: which Java is taken,
// the choice and its options, the refusals of a JDK archive in their
// order, the file question's links, the package-manager table and its
// script under real bash, and the two Java scripts.
#include "deploy/java.h"

#include <gtest/gtest.h>

#include "core/errors.h"
#include "core/scripts.h"
#include "core/text.h"
#include "hosts/records.h"
#include "inspect/probe.h"
#include "packages/jdk.h"
#include "remote/remote.h"
#include "support/local_bash.h"
#include "support/scripted_job.h"

namespace fs = std::filesystem;

namespace ondrix {
namespace {

// A probe result reduced to what resolve_java reads. Without `pkg` the key is absent rather than
// empty, as on a server where no package manager was found.
EnvInfo env_with(std::vector<JavaInfo> javas, std::string java_path,
                 std::optional<std::string> pkg = std::nullopt) {
  EnvInfo env;
  env.product = "ondrix-report";
  env.javas = std::move(javas);
  env.kv["arch"] = "x86_64";
  env.kv["java_path"] = java_path;
  if (pkg) env.kv["pkg"] = *pkg;
  return env;
}

// The first two paths end in "/bin/java" and lose just that. "javaw" and "jre/java" do not, so
// they take the way two levels up, and "/java" shows where that ends at the root.
TEST(JavaHome, WithoutBinJavaElseTwoLevelsUp) {
  EXPECT_EQ(java_home_of("/usr/lib/jvm/java-21-openjdk-amd64/bin/java"),
            "/usr/lib/jvm/java-21-openjdk-amd64");
  EXPECT_EQ(java_home_of("/opt/ondrix-jdk/jdk-21.0.5+11/bin/java"),
            "/opt/ondrix-jdk/jdk-21.0.5+11");
  EXPECT_EQ(java_home_of("/usr/lib/jvm/jre/bin/javaw"), "/usr/lib/jvm/jre");
  EXPECT_EQ(java_home_of("/opt/j/jre/java"), "/opt/j");
  EXPECT_EQ(java_home_of("/java"), "");
}

// The right entry depends on three things tried here in turn: the required version, the PATH and
// the order of the list.
TEST(ResolveJava, ASuitableJavaNeedsNoQuestionAndThePathOneWins) {
  // The address comes from a range reserved for documentation. It is never contacted, because
  // resolve_java does not use the Remote when the list already holds a fitting Java.
  Remote r("", HostRecord{.host = "192.0.2.1", .user = "root"}, HostSecrets{});
  ScriptedJob job;
  // Questions and messages go to the job of the current scope, which is how the test can see that
  // none were made.
  CurrentJobScope scope(&job);
  const JavaInfo j17{"/usr/lib/jvm/java-17/bin/java", "17.0.9", 17};
  const JavaInfo j21{"/usr/lib/jvm/java-21/bin/java", "21.0.5", 21};
  const JavaInfo j25{"/opt/ondrix-jdk/jdk-25/bin/java", "25", 25};
  // Java 17 on the PATH, Java 21 elsewhere: the 21 one, no question.
  EXPECT_EQ(resolve_java(r, env_with({j17, j21}, j17.path), 21), j21.path);
  // Two suitable ones: the one on the PATH over the first.
  EXPECT_EQ(resolve_java(r, env_with({j21, j25}, j25.path), 21), j25.path);
  // With no java on the PATH, the order of the list decides.
  EXPECT_EQ(resolve_java(r, env_with({j21, j25}, ""), 21), j21.path);
  // A higher requirement counts.
  EXPECT_EQ(resolve_java(r, env_with({j21, j25}, j21.path), 25), j25.path);
  // Silence is part of the rule: a fitting Java causes neither a question nor a message.
  EXPECT_TRUE(job.questions.empty());
  EXPECT_TRUE(job.events.empty());
}

// Both halves end in UserAbort, the first at the choice itself and the second one question later,
// inside the upload. The second shows that the retry loop does not swallow a cancelled question.
TEST(ResolveJava, NoneSuitableShowsWhatThereIsAndTheChoiceCancelledEndsIt) {
  Remote r("", HostRecord{.host = "192.0.2.1", .user = "root"}, HostSecrets{});
  ScriptedJob job;
  CurrentJobScope scope(&job);
  const JavaInfo j17{"/usr/lib/jvm/java-17/bin/java", "17.0.9", 17};
  const JavaInfo j8{"/usr/lib/jvm/java-8/bin/java", "1.8.0_392", 8};
  // No answer was scripted for this job, so its first question counts as cancelled.
  EXPECT_THROW(resolve_java(r, env_with({j17, j8}, j17.path), 21), UserAbort);
  // The failure message lists the unsuitable ones with path and version in the probe's order, so
  // the operator sees why a question follows.
  EXPECT_EQ(job.texts("fail"),
            std::vector<std::string>{
                "服务器上没有 Java 21+（现有：/usr/lib/jvm/java-17/bin/java（17.0.9）, "
                "/usr/lib/jvm/java-8/bin/java（1.8.0_392））"});
  ASSERT_EQ(job.questions.size(), 1u);
  const Json& q = job.questions[0];
  EXPECT_EQ(q["kind"], "choose");
  EXPECT_EQ(q["title"], "服务器上没有 Java 21+，如何安装？");
  // resolve_java passes 1 as the default choice and the question carries index 0, which is the
  // upload option.
  EXPECT_EQ(q["default"], 0);
  ASSERT_EQ(q["options"].size(), 2u);  // no package manager: no online option
  EXPECT_EQ(q["options"][0]["label"], "上传本机的 JDK 包（推荐，服务器不用联网）");
  EXPECT_EQ(q["options"][1]["label"], "服务器上已装在别处，我来输入 java 路径");

  // "无" when there is no Java at all; the file question cancelled ends it too.
  ScriptedJob job2;
  // From here on the second job receives the questions; the first job's records stay as they were.
  CurrentJobScope scope2(&job2);
  // Index 0 picks the upload. Nothing is scripted for the file question after it, so that one is
  // cancelled.
  job2.answer(0);
  EXPECT_THROW(resolve_java(r, env_with({}, "", "dnf"), 21), UserAbort);
  EXPECT_EQ(job2.texts("fail"), std::vector<std::string>{"服务器上没有 Java 21+（现有：无）"});
  // Two questions and a single failure message show that the cancelled file question did not lead
  // back to the choice.
  ASSERT_EQ(job2.questions.size(), 2u);
  EXPECT_EQ(job2.questions[0]["options"][1]["label"],
            "用服务器的 dnf 在线安装 OpenJDK 21（服务器需能访问软件源）");
  EXPECT_EQ(job2.questions[1]["kind"], "file");
  EXPECT_EQ(job2.questions[1]["file_kind"], "jdk");
}

// Three kinds of settings are covered: the defaults, stored sites that need tidying, and stored
// values that cannot be used.
TEST(JdkQuestion, DetailLinksComeFromTheSettingsAndTheExtraTellsThePage) {
  EXPECT_EQ(arch_label("x86_64"), "x64");
  EXPECT_EQ(arch_label("aarch64"), "aarch64");
  EXPECT_EQ(
      jdk_question_detail("x86_64", 21, Settings()),
      Json::array({"需要 Linux x64 版、Java 21 或更高的 JDK / JRE 压缩包（.tar.gz），例如 Eclipse "
                   "Temurin：",
                   "https://adoptium.net/zh-CN/temurin/releases/?version=21&os=linux&arch=x64",
                   "国内镜像：https://mirrors.tuna.tsinghua.edu.cn/Adoptium/21/jdk/x64/linux/"}));
  // One site is stored with a trailing slash and the other with spaces around it; neither may show
  // up in the links.
  Json stored = Json::object();
  stored["settings"] = {{"jdk_vendor_site", "http://vendor.example/"},
                        {"jdk_mirror_site", " https://mirror.example "}};
  // On aarch64 the architecture name is the same in the links as on the server, unlike x86_64
  // above.
  const Json d = jdk_question_detail("aarch64", 25, settings_from(stored));
  EXPECT_EQ(d[1], "http://vendor.example/zh-CN/temurin/releases/?version=25&os=linux&arch=aarch64");
  EXPECT_EQ(d[2], "国内镜像：https://mirror.example/Adoptium/25/jdk/aarch64/linux/");
  // An empty text and a number are not usable as sites, so both fall back to the built-in ones
  // instead of producing broken links.
  stored["settings"] = {{"jdk_vendor_site", ""}, {"jdk_mirror_site", 3}};
  EXPECT_EQ(settings_from(stored).jdk_vendor_site, kJdkVendorSite);
  EXPECT_EQ(settings_from(stored).jdk_mirror_site, kJdkMirrorSite);
  // The page receives the server's own name for the architecture along with the other spellings it
  // may accept for it.
  EXPECT_EQ(
      jdk_question_extra("x86_64", 21),
      Json({{"arch", "x86_64"}, {"accept_arch", {"x64", "amd64", "x86_64"}}, {"min_major", 21}}));
}

// Most refused archives have further flaws behind the one that is reported. The Darwin one is also
// of the wrong architecture and too old, so its message proves that the operating system is judged
// first.
TEST(CheckJdk, RefusalsInTheirOrderWithTheirMessages) {
  // Builds an archive description from just the members check_jdk reads. The file name is the same
  // throughout because the first message quotes it.
  auto jdk = [](bool has_java, std::optional<std::string> top, std::optional<std::string> os,
                std::optional<std::string> arch, std::optional<std::string> version, int major) {
    JdkInfo j;
    j.path = "/home/op/Downloads/jdk.tar.gz";
    j.has_java = has_java;
    j.top = std::move(top);
    j.os = std::move(os);
    j.arch = std::move(arch);
    j.version = std::move(version);
    j.major = major;
    return j;
  };
  struct Case {
    JdkInfo jdk;
    std::string server;
    std::string message;  // "" = accepted
    std::string hint;
  } cases[] = {
      // No java wins over every other flaw.
      {jdk(false, "jdk-21", "Windows", "aarch64", "8", 8), "x86_64",
       "jdk.tar.gz 不是 JDK/JRE 包（里面没有 bin/java）", ""},
      {jdk(true, std::nullopt, "Linux", "x64", "21", 21), "x86_64",
       "jdk.tar.gz 不是 JDK/JRE 包（里面没有 bin/java）", ""},
      {jdk(true, "jdk-21", "Darwin", "aarch64", "1.8.0_392", 8), "x86_64",
       "这是 Darwin 版的 JDK，服务器需要 Linux 版", ""},
      {jdk(true, "jdk-21", "LINUX", "aarch64", "1.8.0_392", 8), "x86_64",
       "JDK 是 aarch64 架构，服务器是 x86_64，不匹配", "请下载 Linux x64 版本"},
      {jdk(true, "jdk-21", "Linux", "x64", "1.8.0_392", 8), "aarch64",
       "JDK 是 x64 架构，服务器是 aarch64，不匹配", "请下载 Linux aarch64 版本"},
      {jdk(true, "jdk8", "Linux", "AMD64", "1.8.0_392", 8), "x86_64",
       "JDK 版本 1.8.0_392 太低，需要 21+", ""},
      {jdk(true, "jdk-21", "Linux", "amd64", "21.0.5", 21), "x86_64", "", ""},
      {jdk(true, "jdk-21", "Linux", "arm64", "21.0.5", 21), "aarch64", "", ""},
      // What the release file does not say is judged after unpacking.
      {jdk(true, "jdk-21", std::nullopt, std::nullopt, std::nullopt, 0), "x86_64", "", ""},
      {jdk(true, "jdk-21", "", "", "", 0), "riscv64", "", ""},
  };
  for (const auto& c : cases) {
    try {
      check_jdk(c.jdk, c.server, 21);
      // Reached only when nothing was thrown, so a row that expects a refusal fails here with its
      // message.
      EXPECT_EQ(c.message, "") << "accepted";
    } catch (const DeployError& e) {
      EXPECT_EQ(e.what(), c.message);
      // A refusal without a hint is compared as "", so an unexpected hint fails as well. Of these
      // refusals only the architecture one carries a hint.
      EXPECT_EQ(e.hint().value_or(""), c.hint) << c.message;
    }
  }
}

// The commands are compared as whole strings, including the flags that keep each manager from
// waiting for an answer nobody can give.
TEST(JavaPackages, TableAndVersionLines) {
  EXPECT_EQ(java_package("dnf", 21)->package, "java-21-openjdk-headless");
  EXPECT_EQ(java_package("yum", 21)->command, "yum install -y java-21-openjdk-headless");
  EXPECT_EQ(java_package("zypper", 25)->command,
            "zypper --non-interactive install java-25-openjdk-headless");
  EXPECT_EQ(java_package("apt-get", 21)->package, "openjdk-21-jre-headless");
  EXPECT_EQ(java_package("apt-get", 21)->command,
            "DEBIAN_FRONTEND=noninteractive apt-get install -y openjdk-21-jre-headless || "
            "{ apt-get update && DEBIAN_FRONTEND=noninteractive apt-get install -y "
            "openjdk-21-jre-headless; }");
  // A manager outside the table gives nullopt, which online_install_java turns into its error.
  EXPECT_FALSE(java_package("pacman", 21));

  EXPECT_EQ(version_in("openjdk version \"21.0.5\" 2024-10-15 LTS"), "21.0.5");
  EXPECT_EQ(version_in("java version \"1.8.0_392\""), "1.8.0_392");
  // A shell error and a version without quotes must both count as no version, since the callers
  // decide by this whether java ran at all.
  EXPECT_FALSE(version_in("bash: /x/bin/java: No such file or directory"));
  EXPECT_FALSE(version_in("openjdk version 21"));
}

class JavaScripts : public ::testing::Test {
 protected:
  JavaScripts() {
    for (const char* t : {"mkdir", "rm", "cat"}) bash_.tool(t);
  }
  // A stand-in command in bin/ that records its arguments and environment.
  void stand_in(const std::string& name, const std::string& body) {
    // Mode 0755 makes the file executable, without which bash could not start it as a command.
    bash_.write(root_ / "bin" / name, "#!/bin/bash\n" + body, 0755);
  }
  LocalBash bash_{"java-scripts"};
  // Declared after bash_ because members are initialised in that order and this one is taken from
  // it.
  const fs::path root_ = bash_.root();
};

// Follows the retry through its output: install fails, the lists are updated, install succeeds.
// The other managers then show that the retry belongs to apt-get alone.
TEST_F(JavaScripts, AptGetIsRetriedOnceAfterUpdatingItsLists) {
  // Like a fresh Debian: no package lists until `apt-get update`.
  const std::string lists = (root_ / "lists").string();
  stand_in("apt-get",
           "echo \"apt-get $* (frontend=$DEBIAN_FRONTEND)\"\n"
           "case $1 in\n"
           "  update) touch " +
               shell_quote(lists) +
               "; echo 'Reading package lists... Done' ;;\n"
               "  install) [ -e " +
               shell_quote(lists) +
               " ] || { echo \"E: Unable to locate package $3\" >&2; exit 100; } ;;\n"
               "esac\n");
  // Renders the script as online_install_java does. The appended echo prints the status the script
  // ended with, so one comparison covers both the commands that ran and the result.
  const auto install = [&](const std::string& mgr) {
    return bash_.run(
        render(script_body("java_install.sh"), {{"mgr", mgr}, {"pkg", "openjdk-21-jre-headless"}}) +
        "\necho rc=$?\n");
  };
  // The frontend variable is set for the two installs and empty for the update, because the
  // assignment in front of a command holds for that command only.
  EXPECT_EQ(install("apt-get").out,
            "apt-get install -y openjdk-21-jre-headless (frontend=noninteractive)\n"
            "E: Unable to locate package openjdk-21-jre-headless\n"
            "apt-get update (frontend=)\n"
            "Reading package lists... Done\n"
            "apt-get install -y openjdk-21-jre-headless (frontend=noninteractive)\n"
            "rc=0\n");
  // Once the lists exist, one install is enough.
  EXPECT_EQ(install("apt-get").out,
            "apt-get install -y openjdk-21-jre-headless (frontend=noninteractive)\nrc=0\n");
  // The other managers run once, and their failure is the script's.
  stand_in("zypper", "echo \"zypper $*\"; exit 104\n");
  // One line and rc=104: there was no second attempt, and the manager's own status came through
  // unchanged.
  EXPECT_EQ(install("zypper").out,
            "zypper --non-interactive install openjdk-21-jre-headless\nrc=104\n");
  stand_in("dnf", "echo \"dnf $*\"\n");
  EXPECT_EQ(install("dnf").out, "dnf install -y openjdk-21-jre-headless\nrc=0\n");
}

// Checks the output format that check_java splits, the resolved path on the first line and the
// version line after it, for a home folder, a full path and a path that does not exist.
TEST_F(JavaScripts, JavaCheckCompletesAHomeAndPrintsOnlyTheVersionLine) {
  // The space in the folder name makes the test fail if the script or its rendering leaves the
  // path unquoted.
  const fs::path home = root_ / "my jdk";
  bash_.write(
      home / "bin/java",
      "#!/bin/bash\n[ \"$1\" = -version ] && { echo 'openjdk version \"21.0.5\" 2024-10-15' >&2;"
      " echo 'OpenJDK Runtime Environment' >&2; }\n",
      0755);
  const auto check = [&](const std::string& path) {
    return bash_.run(script_source("java_check.sh", {{"java", path}})).out;
  };
  // Canonical because the temporary folder may itself be reached through a symbolic link, while
  // the script prints the resolved path.
  const std::string resolved = fs::canonical(home).string() + "/bin/java";
  EXPECT_EQ(check(home.string()),
            resolved + "\nopenjdk version \"21.0.5\" 2024-10-15\n\n" + SCRIPT_END + "\n");
  // The full path must give the same text as the home folder above, so either form may be typed
  // in.
  EXPECT_EQ(check(home.string() + "/bin/java"),
            resolved + "\nopenjdk version \"21.0.5\" 2024-10-15\n\n" + SCRIPT_END + "\n");
  // For a missing path the script prints it back with an empty version line. That leaves
  // version_in nothing to find, so the callers refuse the path.
  EXPECT_EQ(check((root_ / "nothing").string()),
            (root_ / "nothing").string() + "\n\n" + SCRIPT_END + "\n");
}

}  // namespace
}  // namespace ondrix
