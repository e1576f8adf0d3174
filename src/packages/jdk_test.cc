/*
 * Exercises the reading of JDK archives, the architecture names and the local archive search on
 * files built for the purpose. The base fixture gives each test a fresh temporary folder and
 * removes it afterwards. The search fixture builds on it: it points the program's folders, HOME
 * and the current folder into that folder, and puts them back before the folder goes. Most
 * expectations sit in tables of cases, which a loop at the end of the test runs through.
 */
#include "packages/jdk.h"

#include <gtest/gtest.h>
#include <openssl/rand.h>
#include <stdlib.h>

#include <chrono>
#include <filesystem>

#include "core/errors.h"
#include "core/paths.h"
#include "core/text.h"
#include "support/archives.h"

namespace fs = std::filesystem;

namespace ondrix {
namespace {

using testing::ArchiveEntry;
using testing::read_bytes;
using testing::write_bytes;
using testing::write_tar;

// Besides the wanted keys this holds longer ones that begin alike, such as IMPLEMENTOR_VERSION and
// JAVA_VERSION_DATE. They follow the short ones, so a reader matching by beginning alone would
// overwrite the right value with a wrong one.
const char kTemurinRelease[] =
    "IMPLEMENTOR=\"Eclipse Adoptium\"\n"
    "IMPLEMENTOR_VERSION=\"Temurin-21.0.2+13\"\n"
    "JAVA_RUNTIME_VERSION=\"21.0.2+13-LTS\"\n"
    "JAVA_VERSION=\"21.0.2\"\n"
    "JAVA_VERSION_DATE=\"2024-01-16\"\n"
    "LIBC=\"gnu\"\n"
    "MODULES=\"java.base java.compiler\"\n"
    "OS_ARCH=\"x86_64\"\n"
    "OS_NAME=\"Linux\"\n"
    "SOURCE=\".:git:a1b2c3\"\n";

// Bytes that do not compress, so that an archive's length follows its content.
std::string noise(size_t n) {
  std::string s(n, '\0');
  RAND_bytes(reinterpret_cast<unsigned char*>(s.data()), static_cast<int>(n));
  return s;
}

class JdkTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "jdk-test-XXXXXX").string();
    // mkdtemp replaces the X's inside tmpl itself, so tmpl holds the real folder name only after
    // this call.
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    root_ = tmpl;
  }
  void TearDown() override { fs::remove_all(root_); }
  fs::path tar(const std::string& name, const std::vector<ArchiveEntry>& entries,
               bool gzip = true) {
    fs::path p = root_ / name;
    write_tar(p, entries, gzip);
    return p;
  }
  fs::path root_;
};

TEST_F(JdkTest, ReadsTheReleaseFileAndJava) {
  // In the optional fields std::nullopt expects that no release file was met, and "" that one was
  // met without the key; the comparison tells the two apart.
  struct Case {
    std::string name;
    std::vector<ArchiveEntry> entries;
    std::optional<std::string> top, version, arch, os, vendor;
    bool has_java;
    int major;
  } cases[] = {
      {"temurin.tar.gz",
       {{"jdk-21.0.2+13/"},
        {"jdk-21.0.2+13/NOTICE", "n"},
        {"jdk-21.0.2+13/bin/"},
        {"jdk-21.0.2+13/bin/java", "ELF"},
        {"jdk-21.0.2+13/release", kTemurinRelease},
        {"jdk-21.0.2+13/lib/modules", "m"}},
       "jdk-21.0.2+13",
       "21.0.2",
       "x86_64",
       "Linux",
       "Eclipse Adoptium",
       true,
       21},
      // Member names beginning with "./", CRLF lines, unquoted values,
      // bin/java as a link.
      {"dotslash.tar.gz",
       {{"./"},
        {"./jdk-21/"},
        {"./jdk-21/release", "JAVA_VERSION=21.0.5\r\nOS_ARCH=amd64\r\nOS_NAME=Linux\r\n"},
        {"./jdk-21/bin/java", "->../lib/launcher"}},
       "jdk-21",
       "21.0.5",
       "amd64",
       "Linux",
       "",
       true,
       21},
      {"jdk8.tar.gz",
       {{"jdk8u392-b08/release",
         "JAVA_VERSION=\"1.8.0_392\"\nOS_NAME=\"Linux\"\nOS_ARCH=\"amd64\"\n"},
        {"jdk8u392-b08/bin/java", "ELF"}},
       "jdk8u392-b08",
       "1.8.0_392",
       "amd64",
       "Linux",
       "",
       true,
       8},
      // No release file: judged by bin/java alone.
      {"norelease.tar.gz",
       {{"jdk-21-norelease/bin/java", "ELF"}, {"jdk-21-norelease/lib/x", "x"}},
       "jdk-21-norelease",
       std::nullopt,
       std::nullopt,
       std::nullopt,
       std::nullopt,
       true,
       0},
      // A release without the keys; a release deeper down or a folder named
      // release does not count; bin/java one level too deep neither.
      {"nokeys.tar.gz",
       {{"jdk/release", "# nothing here\nJAVA_VERSION_DATE=2024\n#JAVA_VERSION=\"9\"\n"},
        {"jdk/lib/release", "JAVA_VERSION=\"17\""},
        {"jdk/jre/bin/java", "ELF"}},
       "jdk",
       "",
       "",
       "",
       "",
       false,
       0},
      // Folders named release or bin/java are neither.
      {"dirrelease.tar.gz",
       {{"jdk/release/"}, {"jdk/bin/java/"}},
       std::nullopt,
       std::nullopt,
       std::nullopt,
       std::nullopt,
       std::nullopt,
       false,
       0},
      // Any compression, none included.
      {"plain.tar",
       {{"jdk-21/release", "JAVA_VERSION=\"21\"\nOS_NAME=\"Windows\"\nOS_ARCH=\"aarch64\"\n"},
        {"jdk-21/bin/java", "ELF"}},
       "jdk-21",
       "21",
       "aarch64",
       "Windows",
       "",
       true,
       21},
      {"empty.tar.gz",
       {},
       std::nullopt,
       std::nullopt,
       std::nullopt,
       std::nullopt,
       std::nullopt,
       false,
       0},
  };
  for (const auto& c : cases) {
    // The case's name picks the compression: only a name ending in ".tar" is written without gzip.
    JdkInfo j = inspect_jdk(tar(c.name, c.entries, !ends_with(c.name, ".tar")));
    EXPECT_EQ(j.path, root_ / c.name);
    EXPECT_EQ(j.top, c.top) << c.name;
    EXPECT_EQ(j.version, c.version) << c.name;
    EXPECT_EQ(j.arch, c.arch) << c.name;
    EXPECT_EQ(j.os, c.os) << c.name;
    EXPECT_EQ(j.vendor, c.vendor) << c.name;
    EXPECT_EQ(j.has_java, c.has_java) << c.name;
    EXPECT_EQ(j.major, c.major) << c.name;
  }
}

TEST_F(JdkTest, StopsReadingOnceReleaseAndJavaWereMet) {
  // 4 MiB of noise after the two members, then the file is cut in the middle
  // of it: only a reader that stops early gets through.
  fs::path early = tar("early.tar.gz", {{"jdk/bin/java", "ELF"},
                                        {"jdk/release", kTemurinRelease},
                                        {"jdk/lib/modules", noise(4 << 20)},
                                        {"jdk/lib/more", "x"}});
  // Here the release file lies behind the noise, so the reader has to run into the cut before it
  // can have both members.
  fs::path late = tar("late.tar.gz", {{"jdk/bin/java", "ELF"},
                                      {"jdk/lib/modules", noise(4 << 20)},
                                      {"jdk/release", kTemurinRelease}});
  for (const fs::path& p : {early, late}) {
    // The noise stays at about 4 MiB when compressed, so half of the file ends well inside it and
    // the small members at the front remain whole.
    std::string bytes = read_bytes(p);
    write_bytes(p, bytes.substr(0, bytes.size() / 2));
  }
  // Java comes first and the release second; the reader stops at the second and does not touch the
  // damaged part.
  JdkInfo j = inspect_jdk(early);
  EXPECT_TRUE(j.has_java);
  EXPECT_EQ(j.version, "21.0.2");
  try {
    inspect_jdk(late);
    ADD_FAILURE() << "a cut archive read to its end";
  } catch (const DeployError& e) {
    // rfind with position 0 can match only at the start, so this is a test for the beginning of
    // the message. The reason after the colon is the library's own wording and is not pinned down.
    EXPECT_EQ(std::string(e.what()).rfind("无法读取 JDK 包 late.tar.gz：", 0), 0u) << e.what();
  }
}

// Four different failures must give the same kind of message: a zip under a tar name, a gzip
// header followed by junk, plain text, and a file that does not exist.
TEST_F(JdkTest, UnreadableArchivesAreRefusedByName) {
  testing::write_zip(root_ / "jdk-21-zip-renamed.tar.gz",
                     {{"jdk/release", "JAVA_VERSION=\"21\""}, {"jdk/bin/java", "ELF"}});
  write_bytes(root_ / "garbage.tar.gz", "\x1f\x8b\x08\x00 this is no gzip stream at all");
  write_bytes(root_ / "text.tgz", std::string(2000, 'x'));
  for (const char* name : {"jdk-21-zip-renamed.tar.gz", "garbage.tar.gz", "text.tgz", "none.tgz"}) {
    try {
      inspect_jdk(root_ / name);
      ADD_FAILURE() << name;
    } catch (const DeployError& e) {
      std::string want = std::string("无法读取 JDK 包 ") + name + "：";
      std::string got = e.what();
      EXPECT_EQ(got.rfind(want, 0), 0u) << got;
      // Longer than the fixed beginning, so some reason must follow the colon.
      EXPECT_GT(got.size(), want.size()) << got;
    }
  }
}

// Covers names from the alias table in mixed case, architectures outside it that accept only
// themselves, and an archive with no architecture at all, which does not fit.
TEST(ArchAliases, ServerArchitectureAcceptsItsNames) {
  struct Case {
    const char* server;
    const char* jdk;
    bool fits;
  } cases[] = {
      {"x86_64", "x86_64", true},   {"x86_64", "amd64", true},    {"x86_64", "X64", true},
      {"x86_64", "aarch64", false}, {"aarch64", "arm64", true},   {"aarch64", "AArch64", true},
      {"aarch64", "x64", false},    {"ppc64le", "ppc64le", true}, {"ppc64le", "ppc64", false},
      {"riscv64", "", false},
  };
  for (const auto& c : cases) EXPECT_EQ(arch_fits(c.server, c.jdk), c.fits) << c.server << c.jdk;
  // The vectors are compared in order, so reordering the alias table breaks this line as well.
  EXPECT_EQ(accepted_archs("x86_64"), (std::vector<std::string>{"x64", "amd64", "x86_64"}));
  EXPECT_EQ(accepted_archs("s390x"), std::vector<std::string>{"s390x"});
}

// ---------------------------------------------------------------- search

class JdkSearch : public JdkTest {
 protected:
  // The base runs first because the paths below need root_. The old settings are saved before any
  // is changed, so that TearDown can put them back.
  void SetUp() override {
    JdkTest::SetUp();
    saved_ = dirs();
    const char* h = std::getenv("HOME");
    old_home_ = h ? h : "";
    old_cwd_ = fs::current_path();
    home_ = root_ / "home";
    // These match folders that the search visits: Downloads below the home folder, and jdk below
    // the script folder.
    for (const char* d : {"conf", "app/jdk", "home/Downloads"}) fs::create_directories(root_ / d);
    Dirs d = saved_;
    d.conf_dir = root_ / "conf";
    d.app_dir = root_ / "app";
    d.script_dir = root_ / "app";
    set_dirs(d);
    ::setenv("HOME", home_.c_str(), 1);
    // The current folder is searched as well, so it is moved away from wherever the tests were
    // started.
    fs::current_path(home_);
  }
  void TearDown() override {
    // The current folder lies inside root_, so it has to be left before the base removes root_.
    fs::current_path(old_cwd_);
    ::setenv("HOME", old_home_.c_str(), 1);
    set_dirs(saved_);
    JdkTest::TearDown();
  }
  // The age is in seconds before now, so a larger one means an older file. Ages a second apart
  // keep their order although the clock moves on between calls.
  fs::path touch(const fs::path& p, int age) {
    write_bytes(p, "x");
    fs::last_write_time(p, fs::file_time_type::clock::now() - std::chrono::seconds(age));
    return p;
  }
  Dirs saved_;
  std::string old_home_;
  fs::path old_cwd_, home_;
};

TEST_F(JdkSearch, PatternsAndOtherSystemsLeftOut) {
  const fs::path dl = home_ / "Downloads";
  struct Case {
    const char* name;
    bool listed;
  } cases[] = {
      {"OpenJDK21U-jdk_x64_linux_hotspot_21.0.5_11.tar.gz", true},
      {"OpenJDK21U-jdk_x64_mac_hotspot_21.0.5_11.tar.gz", false},
      {"OpenJDK21U-jdk_x64_windows_hotspot_21.0.5_11.tar.gz", false},
      {"jdk-21-darwin.tar.gz", false},
      {"jre-21-OSX.tar.gz", false},
      {"zulu21-jre-linux.tar.gz", true},
      {"JDK-21-linux.tar.gz", true},
      {"OpenJDK21-linux.tar.gz", true},
      {"jdk-17.tgz", true},
      {"JDK17.tgz", false},  // letter case counts here
      {"jdk-17.zip", false},
      {"temurin-21.tar.gz", false},
      {"jdk-21.tar.gz.part", false},
  };
  // Each name gets an age one second less than the one before it, so the last row is the newest
  // file.
  int age = 100;
  for (const auto& c : cases) touch(dl / c.name, age--);
  // The name matches a pattern, but a folder is no archive and must not be listed.
  fs::create_directories(dl / "jdk-folder.tar.gz");
  // SCRIPT_DIR/jdk is searched last; a link to a file already found adds nothing.
  touch(root_ / "app/jdk/jdk-21-bundled.tar.gz", 1000);
  fs::create_symlink(dl / "jdk-17.tgz", root_ / "app/jdk/jdk-link.tgz");

  std::vector<fs::path> want;
  // Newest first is the table read backwards, without the rows that are not listed.
  for (auto it = std::rbegin(cases); it != std::rend(cases); ++it) {
    if (it->listed) want.push_back(dl / it->name);
  }
  // With an age of 1000 seconds it is older than the rows of the table, so it comes last by time.
  want.push_back(root_ / "app/jdk/jdk-21-bundled.tar.gz");
  EXPECT_EQ(find_jdk_archives(), want);
}

TEST_F(JdkSearch, TenNewest) {
  std::vector<fs::path> want;
  for (int i = 0; i < 15; ++i) {
    // The ages run from 100 down to 86, so i = 14 is the newest. The ten newest are 5 to 14, and
    // inserting at the front leaves 14 first and 5 last.
    fs::path p = touch(home_ / "Downloads" / strprintf("jdk-21.0.%d.tar.gz", i), 100 - i);
    if (i >= 5) want.insert(want.begin(), p);
  }
  EXPECT_EQ(find_jdk_archives(), want);
}

}  // namespace
}  // namespace ondrix
