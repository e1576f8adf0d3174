/*
 * Composes installation scripts for three setups, two with systemd and one without, and inspects
 * the text. No script is run: bash only parses it, and the tests search for expected commands, for
 * ones that must be absent, and for the order of steps.
 */
#include "deploy/first_install.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>

#include "deploy/install.h"

namespace ondrix {
namespace {

// bash -n on the text: the composed parts must make one valid script.
bool bash_parses(const std::string& text) {
  // `mkstemp` writes the final name into this array, so it cannot be a string literal pointer. The
  // descriptor is closed because the file is reopened by name.
  char path[] = "/tmp/first_install_testXXXXXX";
  int fd = mkstemp(path);
  if (fd < 0) return false;
  ::close(fd);
  // The temporary stream is destroyed at the end of this statement, which flushes the text before
  // bash reads the file.
  std::ofstream(path) << text;
  const int rc = std::system(("bash -n " + std::string(path)).c_str());
  std::remove(path);
  return rc == 0;
}

// A miss records a failure but does not end the test; it returns `npos`, the largest position, to
// the caller's comparison.
size_t pos(const std::string& s, const std::string& what) {
  const size_t p = s.find(what);
  EXPECT_NE(p, std::string::npos) << what << "\n---\n" << s;
  return p;
}

TEST(InstallScript, SystemdWithPortOverridesWritesDropinAndRunsInstallSh) {
  // The folder name contains a space so that missing quotes would show up in the text.
  InstallScript s{.product = "ondrix-report",
                  .dir = "/opt/ondrix report",
                  .owner = "root",
                  .systemd = true,
                  .copy_chain = "cp -f a b && \\\n  cp -f c d",
                  .marker = "{\"product\": \"ondrix-report\"}",
                  .env_vars = port_overrides("ondrix-report", 9191),
                  .java_home = "/opt/ondrix-jdk/jdk-21",
                  .xmx = "4g"};
  const std::string t = install_script(s);
  EXPECT_TRUE(bash_parses(t));
  // `rfind` with position 0 can match only at the start, so this tests the prefix.
  EXPECT_EQ(t.rfind("set -e\n", 0), 0u) << t;
  EXPECT_LT(pos(t, "cp -f a b"), pos(t, "|| { echo \"复制程序文件失败\" >&2; exit 1; }"));
  EXPECT_LT(pos(t, "Environment=CHECK_PORT=9191"), pos(t, "Environment=SERVER_PORT=9191"));
  pos(t, "mkdir -p /etc/systemd/system/ondrix-report.service.d");
  pos(t, "env PATH=/opt/ondrix-jdk/jdk-21/bin:\"$PATH\" JVM_XMX=4g bash ./install.sh install prod");
  pos(t, "D='/opt/ondrix report'");
  EXPECT_EQ(t.find("chown"), std::string::npos);
  // A remaining "#:part" would mean that a part was not spliced into the template.
  EXPECT_EQ(t.find("#:part"), std::string::npos);
}

TEST(InstallScript, DefaultPortRemovesLeftoverDropinAndNoHeapMeansNoJvmXmx) {
  // `env_vars` and `xmx` stay empty, which selects the branch that removes the drop-in and leaves
  // out the heap setting.
  InstallScript s{.product = "ondrix-report",
                  .dir = "/opt/ondrix-report",
                  .owner = "deploy",
                  .systemd = true,
                  .copy_chain = "true",
                  .marker = "{}",
                  .java_home = "/usr/lib/jvm/j21"};
  const std::string t = install_script(s);
  EXPECT_TRUE(bash_parses(t));
  pos(t, "rm -f /etc/systemd/system/ondrix-report.service.d/10-ondrix-deploy.conf");
  EXPECT_EQ(t.find("[Service]"), std::string::npos);
  EXPECT_EQ(t.find("JVM_XMX"), std::string::npos);
  pos(t, "chown -R deploy: /opt/ondrix-report\n");
}

TEST(InstallScript, DatalinkWithoutSystemdHandsOverDataAndLogsAndStartsInBackground) {
  const Json env = start_env_of("ondrix-datalink", "/opt/dl", 18680, "/opt/j", "");
  InstallScript s{.product = "ondrix-datalink",
                  .dir = "/opt/dl",
                  .owner = "ops",
                  .systemd = false,
                  .copy_chain = "true",
                  .marker = "{\"env\": {}}",
                  .java_home = "/opt/j",
                  .start_env = env,
                  .start_marker = "{\"env\": {\"VQR_DATA_DIR\": \"/opt/dl/data\"}}"};
  const std::string t = install_script(s);
  EXPECT_TRUE(bash_parses(t));
  pos(t, "chown -R ops: /opt/dl/data\n");
  pos(t, "chown -R ops: /opt/dl/logs\n");
  // The newline ends the searched path at the folder itself, so the two subfolder commands above
  // do not match.
  EXPECT_EQ(t.find("chown -R ops: /opt/dl\n"), std::string::npos);
  // The marker is written first plain, then again with the start environment.
  EXPECT_LT(pos(t, "{\"env\": {}}"), pos(t, "VQR_DATA_DIR\": \"/opt/dl/data"));
  EXPECT_EQ(t.find("install.sh"), std::string::npos);
  EXPECT_EQ(t.find("systemd/system"), std::string::npos);
  // "start_svc\n" is 10 characters long, so this checks that the script ends with the start.
  EXPECT_EQ(t.substr(t.size() - 10), "start_svc\n");
}

}  // namespace
}  // namespace ondrix
