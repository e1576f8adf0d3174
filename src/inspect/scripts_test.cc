// The server scripts run by real bash against a folder tree made here. What
// needs /proc of a product, systemd or sudo is covered on the bench hosts.
#include "core/scripts.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>

#include "core/products.h"
#include "core/scripts.h"
#include "core/text.h"
#include "support/local_bash.h"

namespace ondrix {
namespace {

namespace fs = std::filesystem;

// Fixture for running the server scripts locally. gtest builds a new one for each test, and with
// it a new LocalBash. A test first lays out files and fake tools under root_, then calls probe or
// inspect, which fill in the script's values and go through run.
class Scripts : public ::testing::Test {
 protected:
  Scripts() : root_(bash_.root()) {}

  // Fake tools need mode 0755, or bash cannot execute them.
  void write(const fs::path& p, const std::string& text, int mode = 0644) {
    bash_.write(p, text, mode);
  }

  // Runs the script as the program sends it, with PATH = our bin folder
  // only, plus `env` lines; returns what it printed before its closing line.
  std::string run(const std::string& script, const std::string& env = "") {
    LocalBash::Result r = bash_.run(script, env);
    // EXPECT rather than ASSERT, because gtest's ASSERT macros return without a value and cannot
    // be used in a function that returns a string. After a failure the caller gets "" or what was
    // printed, and its own checks go on.
    EXPECT_EQ(r.code, 0) << "the script must end with success";
    std::optional<std::string> payload = script_payload(r.out);
    EXPECT_TRUE(payload) << "the script must run to its closing line";
    return payload.value_or("");
  }

  // Passes the same four values as probe_env, so a placeholder added to probe.sh has to be
  // supplied in both places. The result is the raw text: settle_package_manager has not run on it.
  std::string probe(const std::string& dir, int port, const std::string& env = "") {
    const ProductSpec& s = product("ondrix-report");
    return run(
        script_source(
            "probe.sh",
            {{"dir", dir}, {"port", std::to_string(port)}, {"svc", s.service}, {"jar", s.jar}}),
        env);
  }

  // A product without owned_dirs gets an empty ownf; one that has them must list at least one
  // folder, since the first is taken.
  std::string inspect(const std::string& key, const std::string& dir) {
    const ProductSpec& s = product(key);
    return run(script_source("inspect.sh", {{"dir", dir},
                                            {"svc", s.service},
                                            {"jar", s.jar},
                                            {"marker", MARKER},
                                            {"envre", s.proc_env_re},
                                            {"dbr", s.db_reader},
                                            {"ownf", s.owned_dirs ? s.owned_dirs->front() : ""}}));
  }

  // Must stay declared before root_: members are initialised in declaration order, and root_
  // refers to what bash_.root() returns.
  LocalBash bash_{"scripts"};
  const fs::path& root_;
};

// Writes to stderr, as a real "java -version" does. The %s is filled by strprintf with the version
// to report.
const char* kFakeJava =
    "#!/bin/sh\n"
    "echo 'openjdk version \"%s\" 2024-01-16' >&2\n"
    "echo 'OpenJDK Runtime Environment' >&2\n";

TEST_F(Scripts, ProbeOrderDiskForMissingFolderAndJavaOnce) {
  // Java 8 reached through JAVA_HOME, Java 21 as `java` on the PATH through
  // a symbolic link and again through JAVA_HOME-less search patterns.
  write(root_ / "jdk8/bin/java", strprintf(kFakeJava, "1.8.0_392"), 0755);
  write(root_ / "jdk21/bin/java", strprintf(kFakeJava, "21.0.2"), 0755);
  // Both links lead to one executable, so the probe must report the resolved path, and only once.
  fs::create_symlink(root_ / "jdk21/bin/java", root_ / "bin/java");
  fs::create_symlink(root_ / "jdk21/bin/java", root_ / "bin/java2");

  // Neither this folder nor its parents exist, which makes the probe climb to root_ or higher to
  // find a disk to measure.
  const std::string missing = (root_ / "opt/not/yet").string();
  std::string out = probe(missing, 1, "JAVA_HOME=" + shell_quote((root_ / "jdk8").string()));
  Json kv = parse_kv(out);

  std::vector<std::string> keys;
  // Order is checked on the raw lines, since parse_kv gathers repeated keys into one entry. For a
  // key printed more than once, pos finds its first line; for one not printed, it gives the number
  // of lines.
  for (const auto& line : split_lines(out)) keys.push_back(line.substr(0, line.find('=')));
  auto pos = [&](const std::string& k) {
    return std::find(keys.begin(), keys.end(), k) - keys.begin();
  };
  EXPECT_LT(pos("os"), pos("arch"));
  EXPECT_LT(pos("arch"), pos("systemd"));
  EXPECT_LT(pos("cpus"), pos("disk_free_mb"));
  EXPECT_LT(pos("java"), pos("java_path"));
  EXPECT_LT(pos("fw"), pos("tool_tar"));

  EXPECT_EQ(kv["os"], "Linux");
  EXPECT_GT(to_int(kv["mem_mb"]), 0);
  EXPECT_GT(to_int(kv["cpus"]), 0);
  EXPECT_GT(to_int(kv["disk_free_mb"]), 0);  // from the nearest existing ancestor
  EXPECT_FALSE(first_of(kv["disk_mount"]).empty());
  EXPECT_FALSE(kv.contains("dir_exists"));

  auto javas = as_list(kv["java"]);
  // More than two entries are accepted, as the machine running the test may have Java of its own.
  // ASSERT stops the test before the list is indexed.
  ASSERT_GE(javas.size(), 2u);
  EXPECT_EQ(javas[0], (root_ / "jdk8/bin/java").string() + "|1.8.0_392");
  EXPECT_EQ(javas[1], (root_ / "jdk21/bin/java").string() + "|21.0.2");
  EXPECT_EQ(std::count(javas.begin(), javas.end(), javas[1]), 1);
  // This is the Java found on the PATH, although the one from JAVA_HOME comes first in the list.
  EXPECT_EQ(kv["java_path"], (root_ / "jdk21/bin/java").string());
}

TEST_F(Scripts, ProbeInstallFolderAndTools) {
  write(root_ / "opt/ondrix-report/ondrix-report.jar", "x");
  write(root_ / "opt/ondrix-report/.hidden", "x");
  Json kv = parse_kv(probe((root_ / "opt/ondrix-report").string(), 1));
  EXPECT_EQ(kv["dir_exists"], "1");
  // The jar and the hidden file: names starting with a dot count too.
  EXPECT_EQ(kv["dir_entries"], "2");
  EXPECT_EQ(kv["dir_has_jar"], "1");
  EXPECT_EQ(kv["tool_tar"], "0");  // not on our PATH
  EXPECT_EQ(kv["fw"], "none");
  // With no manager found, pkg is absent while pkgs is printed empty.
  EXPECT_FALSE(kv.contains("pkg"));
  EXPECT_EQ(kv["pkgs"], "");
  // Links to /bin/true are enough, because these facts depend on the names being found on the
  // PATH.
  fs::create_symlink("/bin/true", root_ / "bin/yum");
  fs::create_symlink("/bin/true", root_ / "bin/apt-get");
  fs::create_symlink("/bin/true", root_ / "bin/tar");
  kv = parse_kv(probe((root_ / "opt/ondrix-report").string(), 1));
  // With both present the script itself names yum; choosing by server family happens later, in
  // probe_env.
  EXPECT_EQ(kv["pkg"], "yum");
  EXPECT_EQ(kv["pkgs"], "yum apt-get");  // every one, for the family to choose from
  EXPECT_EQ(kv["tool_tar"], "1");
}

TEST_F(Scripts, ProbePortBusyWithAndWithoutSs) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  // Zeroed, so sin_port is 0 and bind lets the kernel pick a free port; getsockname below reads
  // back which one.
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  // Nothing ever calls accept: the kernel completes connections to a listening socket by itself,
  // which is enough for the probe's test connection to succeed.
  ASSERT_EQ(::listen(fd, 4), 0);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  // Converted to host byte order for the script. If the kernel picked 45123, the last check below
  // probes 123.
  const int port = ntohs(a.sin_port);
  // Neither ss nor netstat on our PATH: a connection through bash decides.
  EXPECT_EQ(parse_kv(probe("/", port))["port_busy"], "1");
  EXPECT_EQ(parse_kv(probe("/", 1))["port_busy"], "0");
  // From here on ss is on the PATH, and the same two ports must get the same answers as before.
  fs::create_symlink("/usr/bin/ss", root_ / "bin/ss");
  EXPECT_EQ(parse_kv(probe("/", port))["port_busy"], "1");
  EXPECT_EQ(parse_kv(probe("/", 1))["port_busy"], "0");
  // A port whose digits end another listening port's is not busy.
  EXPECT_EQ(parse_kv(probe("/", port % 1000))["port_busy"], "0");
  ::close(fd);
}

TEST_F(Scripts, ProbeUfwLineRules) {
  // A stand-in ufw that prints a status table; only the port's own line
  // with ALLOW counts.
  write(root_ / "bin/ufw",
        "#!/bin/sh\ncat <<'T'\nStatus: active\n\nTo                         Action      From\n"
        "--                         ------      ----\n"
        "22/tcp                     ALLOW       Anywhere\n"
        "19091                      ALLOW       Anywhere\n"
        "9092/tcp                   DENY        Anywhere\n"
        "8080 (v6)                  ALLOW       Anywhere (v6)\nT\n",
        0755);
  // 9091 must not match inside 19091, nor 80 inside 8080. 9092 has its own line, but with DENY. 22
  // and 8080 match in spite of the "/tcp" and "(v6)" after the number.
  struct Case {
    int port;
    const char* open;
  } cases[] = {{22, "1"}, {9091, "0"}, {19091, "1"}, {9092, "0"}, {8080, "1"}, {80, "0"}};
  for (const auto& c : cases) {
    Json kv = parse_kv(probe("/", c.port));
    EXPECT_EQ(kv["fw"], "ufw");
    EXPECT_EQ(kv["fw_open"], c.open) << c.port;
  }
}

TEST_F(Scripts, InspectReadsFilesOfTheFolder) {
  fs::path d = root_ / "data/ondrix-report";
  write(d / "ondrix-report.jar", "x");
  // The commented line must not count, and the spaces around "=" are dropped: 9101.
  write(d / "config/application.properties", "# server.port=1\nserver.port = 9101\n");
  // The comment and the blank line do not end the server block, and the default inside ${P:9102}
  // is taken as the port.
  write(d / "config/application.yml", "spring:\n  x: 1\nserver:\n  # c\n\n  port: ${P:9102}\n");
  // The port under "other" belongs to another block; the dotted key at top level is the one that
  // counts, giving 9103.
  write(d / "application.yaml", "server:\n  ssl: x\nother:\n  port: 1\nserver.port: 9103\n");
  // Not a number, so this file adds nothing to cfgport.
  write(d / "application.yml", "server:\n  port: none\n");
  write(d / "data/work/database.config", "{\"url\":\n \"jdbc:h2:./data/db\"}\n");
  write(d / MARKER, "{\"port\": 9104,\n \"profile\": \"prod\"}\n");
  fs::create_directories(root_ / "elsewhere/data");
  Json kv = parse_kv(inspect("ondrix-report", d.string()));
  EXPECT_EQ(as_list(kv["cfgport"]), (std::vector<std::string>{"9101", "9102", "9103"}));
  // The file has a line break here, but a key=value line cannot hold one, so the script prints the
  // contents joined into one line. The marker below is treated alike.
  EXPECT_EQ(kv["dbconf"], "{\"url\": \"jdbc:h2:./data/db\"}");
  EXPECT_EQ(kv["marker"], "{\"port\": 9104, \"profile\": \"prod\"}");
  // The folder belongs to whoever runs the test, so this expects the tests to run as root.
  EXPECT_EQ(kv["owner"], "root");
  EXPECT_EQ(kv["unit"], "0");
  EXPECT_FALSE(kv.contains("data_link"));
  EXPECT_FALSE(kv.contains("pid"));
  EXPECT_GT(to_int(kv["disk_free_mb"]), 0);
}

TEST_F(Scripts, InspectDatalinkReadsOnlyUrlLinesAndTheOwnedFolder) {
  fs::path d = root_ / "opt/ondrix-datalink";
  write(d / "ondrix-datalink.jar", "x");
  // Only the DB_URL line may come back: the password must not leave the server, and KZ_DB_URL
  // merely ends in the wanted name.
  write(d / "ondrix-datalink.env",
        "DB_PASSWORD='s3cret'\nexport DB_URL=\"jdbc:postgresql://envfile/d\"\nKZ_DB_URL=no\n");
  // The backslashes are the escapes of the properties format and are passed on untouched. Both "="
  // and ":" separate key from value, and DB_URLX is a different key.
  write(root_ / "real-data/datalink.properties",
        "DB_USER=meta\nDB_PASSWORD=s3cret\nDB_URL=jdbc\\:h2\\:./x\n  DB_URL : second\n"
        "DB_URLX=no\n");
  fs::create_directory_symlink(root_ / "real-data", d / "data");
  // The owned folder (the link itself) belongs to a user ID without a name.
  ASSERT_EQ(::lchown((d / "data").c_str(), 54321, 54321), 0);
  std::string out = inspect("ondrix-datalink", d.string());
  // Searches the whole raw output, so a password printed under whatever key would be caught.
  EXPECT_EQ(out.find("s3cret"), std::string::npos) << out;
  Json kv = parse_kv(out);
  EXPECT_EQ(as_list(kv["dbprop"]),
            (std::vector<std::string>{"DB_URL=jdbc\\:h2\\:./x", "DB_URL : second"}));
  EXPECT_EQ(kv["dbenvfile"], "export DB_URL=\"jdbc:postgresql://envfile/d\"");
  EXPECT_EQ(kv["data_link"], (root_ / "real-data").string());
  // Comes from the link's own user ID, set by lchown. The target folder keeps its owner, so
  // following the link would give a different answer.
  EXPECT_EQ(kv["owner"], "UNKNOWN");
  EXPECT_FALSE(kv.contains("dbconf"));
}

TEST_F(Scripts, DetectFindsNothingOnAnEmptyMachine) {
  // The searched folders are absolute; on this computer none holds a
  // product jar, so the script prints nothing and still succeeds.
  const ProductSpec& s = product("ondrix-wall");
  std::string out =
      run(script_source("detect.sh", {{"svc", s.service}, {"jar", s.jar}, {"saved", ""}}));
  // run has already checked the exit code and the closing line; this adds that no systemd unit was
  // reported as a candidate.
  EXPECT_EQ(out.find("|unit"), std::string::npos);
}

}  // namespace
}  // namespace ondrix
