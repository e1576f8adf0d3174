/*
 * Builds small jars and zips in a scratch folder, opens them through Package, and checks both the
 * object and what is on disk afterwards. A ScriptedJob made current before the opening records the
 * messages and progress it emits, so tests can compare them or ask for a stop midway. The search
 * tests reuse the same fixture but also swap the configured folders, HOME and the working folder.
 * Those belong to the whole process, so they are saved first and put back after each test.
 */
#include "packages/package.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <set>

#include "core/errors.h"
#include "core/output.h"
#include "core/paths.h"
#include "core/products.h"
#include "core/text.h"
#include "support/archives.h"
#include "support/private_tmpdir.h"
#include "support/scripted_job.h"

namespace fs = std::filesystem;

namespace ondrix {
namespace {

using testing::ArchiveEntry;
using testing::write_bytes;
using testing::write_jar;
using testing::write_zip;

// Expected digest of the three bytes "abc", which the first test stores as install.sh.
const char kAbcSha[] = "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";
// Start of the refusal for a zip without a product jar. It ends in a full-width colon, but the
// cases append the file name, so the whole message is compared exactly.
const char kNoJar[] =
    "这个 zip 里没有 ondrix-report.jar / ondrix-wall.jar / ondrix-datalink.jar，"
    "不是 OndrixReport / OndrixWall / Ondrix DodaDivu 安装包：";

// A job that asks to stop once it has seen an event with the given text or
// progress label: the stop arrives in the middle of opening.
class StopAt : public ScriptedJob {
 public:
  // Takes either a message text or a progress label, since emit compares both fields with it.
  explicit StopAt(std::string what) : what_(std::move(what)) {}
  void emit(Json ev) override {
    // Must run before the event is moved into the base class. The default passed to value() lets
    // an event without one of the fields through. The flag stays set, so a StopAt serves for one
    // opening only.
    if (ev.value("text", "") == what_ || ev.value("label", "") == what_) stop = true;
    ScriptedJob::emit(std::move(ev));
  }

 private:
  std::string what_;
};

// Every test runs with its own temporary location (TMPDIR), so that what a
// package leaves behind, or writes outside its folder, can be seen.
class PackageTest : public testing::PrivateTmpdirTest {
 protected:
  PackageTest() : PrivateTmpdirTest("pkg-test") {}

  // Each call writes into its own numbered folder (jars/0, jars/1 and so on), so one test can hold
  // several jars of the same file name with different contents. An empty manifest means the
  // default one: version 2.0.71, Java 17.
  fs::path jar(const std::string& name, std::vector<std::string> manifest = {}) {
    if (manifest.empty()) {
      manifest = {"Manifest-Version: 1.0", "Start-Class: com.ondrix.OndrixDataApplication",
                  "Product-Version: 2.0.71", "Java-Version: 17"};
    }
    fs::path p = root_ / "jars" / std::to_string(jars_++) / name;
    fs::create_directories(p.parent_path());
    write_jar(p, manifest);
    return p;
  }
  fs::path zip(const std::string& name, const std::vector<ArchiveEntry>& entries) {
    fs::path p = root_ / name;
    write_zip(p, entries);
    return p;
  }
  // A file of zeros (taking no room on disk).
  fs::path sparse_file(const std::string& name, long long size) {
    // Creating the file empty and then extending it leaves a hole that reads back as zeros, so
    // even files above 50 MiB are quick to make.
    fs::path p = root_ / name;
    write_bytes(p, "");
    fs::resize_file(p, static_cast<uintmax_t>(size));
    return p;
  }
  // What the temporary location holds (nothing once a package is gone).
  std::vector<std::string> leftovers() const {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(tmp_)) out.push_back(e.path().string());
    return out;
  }
  // Keeps the order of `files`, so comparing the result also checks the sorting and that the jar
  // comes last.
  static std::vector<std::string> rels(const Package& p) {
    std::vector<std::string> out;
    for (const auto& f : p.files) out.push_back(f.rel);
    return out;
  }

  int jars_ = 0;
};

// The jar sits below one top folder, so that folder becomes the root and is dropped from the
// relative paths. Finder leftovers and the file beside the top folder must not be listed.
TEST_F(PackageTest, TopFolderIsTheRootAndJunkIsLeftOut) {
  fs::path z = zip("ondrix-report-2.0.71.zip",
                   {{"ondrix-report-2.0.71/"},
                    {"ondrix-report-2.0.71/install.sh", "abc"},
                    {"ondrix-report-2.0.71/config/application.properties", "server.port=9091\n"},
                    {"ondrix-report-2.0.71/ondrix-report.jar", "", jar("ondrix-report.jar")},
                    {"ondrix-report-2.0.71/.DS_Store", "junk"},
                    {"ondrix-report-2.0.71/config/.DS_Store", "junk"},
                    {"__MACOSX/ondrix-report-2.0.71/._install.sh", "junk"},
                    {"beside-the-top.txt", "not part of the package"}});
  ScriptedJob job;
  // Has to precede the Package, because the messages emitted while opening go to whichever job is
  // current at that moment.
  CurrentJobScope scope(&job);
  Package p(z);
  EXPECT_EQ(rels(p), (std::vector<std::string>{"config/application.properties", "install.sh",
                                               "ondrix-report.jar"}));
  EXPECT_TRUE(p.full);
  EXPECT_EQ(p.product, "ondrix-report");
  EXPECT_EQ(p.name(), "OndrixReport");
  EXPECT_EQ(p.jar, "ondrix-report.jar");
  EXPECT_EQ(p.version, "2.0.71");
  EXPECT_EQ(p.java_req, 17);
  EXPECT_EQ(p.files[1].sha256, kAbcSha);
  EXPECT_EQ(p.files[1].size, 3);
  EXPECT_EQ(p.jar_sha(), sha256_file(p.files[2].local));
  // 3 bytes of install.sh ("abc") plus 17 of application.properties ("server.port=9091" and its
  // newline) plus the jar.
  EXPECT_EQ(p.total_size(), 3 + 17 + static_cast<long long>(fs::file_size(p.files[2].local)));
  ASSERT_TRUE(p.tmp);
  EXPECT_EQ(p.tmp->parent_path(), tmp_);
  // rfind with position 0 can match only at the start, so this tests the prefix; the rest of the
  // folder name is left open.
  EXPECT_EQ(p.tmp->filename().string().rfind("ondrix-deploy-", 0), 0u);
  for (const auto& f : p.files) EXPECT_EQ(f.local, *p.tmp / f.rel);
  EXPECT_EQ(job.texts("info"), std::vector<std::string>{"解压安装包 …"});
  EXPECT_TRUE(job.texts("warn").empty());
  p.cleanup();
  EXPECT_TRUE(leftovers().empty());
}

// Both entries carry the product's file name: "lib/ondrix-wall.jar" has 19 characters,
// "ondrix-wall.jar" 15, so the second wins although the first comes earlier in the zip. The
// differing versions show which was read.
TEST_F(PackageTest, ShortestJarEntryWinsAndInstallShOnlyCountsAtTheRoot) {
  fs::path root_jar =
      jar("ondrix-wall.jar", {"Start-Class: x.OndrixWallApplication", "Product-Version: 2.1.0"});
  fs::path lib_jar = jar("ondrix-wall.jar", {"Product-Version: 9.9.9"});
  fs::path z = zip("pkg.zip", {{"lib/ondrix-wall.jar", "", lib_jar},
                               {"ondrix-wall.jar", "", root_jar},
                               {"bin/install.sh", "#!/bin/sh\n"}});
  Package p(z);
  EXPECT_EQ(rels(p),
            (std::vector<std::string>{"bin/install.sh", "lib/ondrix-wall.jar", "ondrix-wall.jar"}));
  EXPECT_EQ(p.version, "2.1.0");
  EXPECT_EQ(p.jar_sha(), sha256_file(root_jar));
  EXPECT_FALSE(p.full);
  // Neither manifest states a Java version, so the minimum applies.
  EXPECT_EQ(p.java_req, MIN_JAVA);
}

// Covers the fallback from manifest to file name to "?". "2.0" in a file name counts as a version,
// a lone "2" does not, and an empty Product-Version is treated as absent. "JDK 25+" yields 25. The
// 21 in the rows is the unstated default written out, so changing MIN_JAVA means changing them
// too.
TEST_F(PackageTest, VersionJavaAndStartClassFromTheManifest) {
  struct Case {
    std::string file;  // the package's file name; a .zip holds the jar at its root
    std::string jar;
    std::vector<std::string> manifest;
    std::string version;
    int java_req;
    // A jar name that disagrees with its start class only warns; the package still opens. The
    // wrapped Start-Class row expects no warning, which holds only if its continuation is joined
    // without the leading space.
    std::vector<std::string> warnings;
  } cases[] = {
      {"ondrix-report-2.0.71.zip", "ondrix-report.jar", {"Main-Class: x"}, "2.0.71", 21, {}},
      {"ondrix-report-2.0.zip", "ondrix-report.jar", {"Product-Version:"}, "2.0", 21, {}},
      {"ondrix-report-2.zip", "ondrix-report.jar", {"Main-Class: x"}, "?", 21, {}},
      {"ondrix-report.jar", "ondrix-report.jar", {"Java-Version: 17"}, "?", 17, {}},
      {"x.zip",
       "ondrix-datalink.jar",
       // A long value wraps onto continuation lines.
       {"Product-Version: 1.3", " .0", "Start-Class: com.qx.QXDataLinkBackendApp", " lication"},
       "1.3.0",
       21,
       {}},
      {"ondrix-wall.jar",
       "ondrix-wall.jar",
       {"Start-Class: com.ondrix.OndrixDataApplication", "Java-Version: JDK 25+"},
       "?",
       25,
       {"jar 名与主类不一致（ondrix-wall.jar / "
        "com.ondrix.OndrixDataApplication），请确认安装包没拿错"}},
  };
  for (const auto& c : cases) {
    fs::path j = jar(c.jar, c.manifest);
    fs::path file = root_ / c.file;
    // Equal names mark a bare-jar case: the jar is copied to the root and opened directly.
    // Otherwise it is wrapped in a zip of the given name.
    if (c.file == c.jar) {
      fs::copy_file(j, file, fs::copy_options::overwrite_existing);
    } else {
      write_zip(file, {{c.jar, "", j}});
    }
    ScriptedJob job;
    CurrentJobScope scope(&job);
    Package p(file);
    EXPECT_EQ(p.version, c.version) << c.file;
    EXPECT_EQ(p.java_req, c.java_req) << c.file;
    EXPECT_EQ(job.texts("warn"), c.warnings) << c.file;
  }
}

TEST_F(PackageTest, BareJarIsItsOwnSingleFile) {
  fs::path j = jar("ondrix-datalink.jar", {"Product-Version: 1.3.0"});
  Package p(j);
  ASSERT_EQ(p.files.size(), 1u);
  EXPECT_EQ(p.files[0].rel, "ondrix-datalink.jar");
  // The listed file is the given path itself, not a copy, which is why cleanup must leave it
  // alone.
  EXPECT_EQ(p.files[0].local, j);
  EXPECT_EQ(p.files[0].size, static_cast<long long>(fs::file_size(j)));
  EXPECT_FALSE(p.full);
  EXPECT_FALSE(p.tmp);
  p.cleanup();
  EXPECT_TRUE(fs::exists(j));  // a bare jar is the operator's file, never removed
}

TEST_F(PackageTest, RefusalsLeaveNoTemporaryFolder) {
  fs::path good_jar = jar("ondrix-report.jar");
  // Source for the truncated case. A zip keeps its directory at the end, so the first half of the
  // bytes has none and cannot be opened.
  write_zip(root_ / "whole.zip",
            {{"ondrix-report.jar", "", good_jar}, {"install.sh", std::string(20000, 'i')}});
  const std::string whole = testing::read_bytes(root_ / "whole.zip");
  struct Case {
    std::string file;
    std::vector<ArchiveEntry> entries;  // empty: `bytes` are the file
    std::string bytes;
    std::string message;  // exact, or a prefix when it ends in "："
  } cases[] = {
      {"no-jar.zip",
       {{"top/install.sh", "x"}, {"top/other.jar", "", good_jar}},
       "",
       std::string(kNoJar) + "no-jar.zip"},
      // Only the name counts, and only where it cannot escape the root.
      {"case.zip", {{"Ondrix-Report.jar", "", good_jar}}, "", std::string(kNoJar) + "case.zip"},
      {"outside.zip",
       {{"../ondrix-report.jar", "", good_jar}},
       "",
       std::string(kNoJar) + "outside.zip"},
      {"macos.zip",
       {{"__MACOSX/ondrix-report.jar", "", good_jar}},
       "",
       std::string(kNoJar) + "macos.zip"},
      {"other.jar", {}, testing::read_bytes(good_jar), "无法识别的产品：other.jar"},
      {"p.tar.gz", {}, "x", "不支持的安装包格式：p.tar.gz（需要 .zip 或 .jar）"},
      {"truncated.zip", {}, whole.substr(0, whole.size() / 2), "无法读取安装包 truncated.zip："},
      {"empty.zip", {}, "", "无法读取安装包 empty.zip："},
      {"nomanifest.zip",
       {{"ondrix-report.jar", "not a zip at all"}},
       "",
       "读取 jar 失败（文件可能不完整）："},
  };
  for (const auto& c : cases) {
    fs::path file = root_ / c.file;
    // Rows without entries are written byte for byte. For empty.zip both fields are empty, giving
    // a file of zero length.
    if (c.entries.empty()) {
      write_bytes(file, c.bytes);
    } else {
      write_zip(file, c.entries);
    }
    try {
      Package p(file);
      ADD_FAILURE() << c.file << " opened";
    } catch (const DeployError& e) {
      std::string got = e.what();
      // The full-width colon takes three bytes in UTF-8. The size check comes first because size()
      // - 3 would wrap around for a shorter string and make compare throw.
      if (c.message.size() >= 3 && c.message.compare(c.message.size() - 3, 3, "：") == 0) {
        EXPECT_EQ(got.rfind(c.message, 0), 0u) << got;
        // What follows the colon is the underlying reason; its wording is not fixed here, but it
        // must not be empty.
        EXPECT_GT(got.size(), c.message.size()) << "no reason given: " << got;
      } else {
        EXPECT_EQ(got, c.message);
      }
      EXPECT_FALSE(e.hint()) << c.file;
    }
    // An object whose constructor throws gets no destructor call, so the opening code itself must
    // have removed the folder by now.
    EXPECT_TRUE(leftovers().empty()) << c.file;
  }
  try {
    Package p(root_ / "missing.zip");
    ADD_FAILURE();
  } catch (const DeployError& e) {
    // This message gives the full path, unlike the refusals above, which name only the file.
    EXPECT_EQ(std::string(e.what()), "找不到安装包：" + (root_ / "missing.zip").string());
  }
  // A folder with a matching extension exists but is not a package, so existence alone must not be
  // enough.
  fs::create_directories(root_ / "dir.zip");
  EXPECT_THROW(Package{root_ / "dir.zip"}, DeployError);
}

// Entries that would land elsewhere are skipped and the rest still opens. The relative ones climb
// one or two levels above the unpack folder: "a/../../evil2" would end up beside it, "../../evil"
// one level higher. "ok/..fine" merely begins with dots and must be kept.
TEST_F(PackageTest, NothingIsWrittenOutsideTheTemporaryFolder) {
  const fs::path abs_entry = root_ / "abs-evil";
  fs::path z = zip("slip.zip", {{"ondrix-report.jar", "", jar("ondrix-report.jar")},
                                {"../../evil", "x"},
                                {"a/../../evil2", "x"},
                                {"ok/../../../evil3", "x"},
                                {abs_entry.string(), "x"},
                                {"..", "x"},
                                {"ok/fine.txt", "fine"},
                                {"ok/..fine", "fine"}});
  Package p(z);
  EXPECT_EQ(rels(p), (std::vector<std::string>{"ok/..fine", "ok/fine.txt", "ondrix-report.jar"}));
  std::set<fs::path> on_disk;
  for (const auto& e : fs::recursive_directory_iterator(root_)) {
    // Leaves out the source jars, which lie at jars/<number>/<name>. Anything else under the root
    // counts, so a stray file from any of these entries would show up in the set.
    if (e.is_regular_file() && e.path().parent_path().parent_path() != root_ / "jars") {
      on_disk.insert(e.path());
    }
  }
  EXPECT_EQ(on_disk, (std::set<fs::path>{z, *p.tmp / "ondrix-report.jar", *p.tmp / "ok/fine.txt",
                                         *p.tmp / "ok/..fine"}));
}

// The verdict comes from the name alone and must be the same on every system. A backslash is an
// ordinary character in a POSIX file name, yet it is refused here too.
TEST(Confined, OnlyNamesThatStayInsideTheFolderOnEveryPlatform) {
  const struct {
    const char* rel;
    bool inside;
  } cases[] = {
      {"install.sh", true},
      {"lib/a.jar", true},
      {"ok/..fine", true},
      {"a/./b", true},
      {"中文/说明.txt", true},
      {"", false},
      {"/etc/passwd", false},
      {"..", false},
      {"a/../../b", false},
      {"..\\..\\evil.dll", false},
      {"top\\..\\..\\evil.dll", false},
      {"a/..\\..\\b", false},
      {"\\evil", false},
      {"\\\\server\\share\\evil", false},
      {"//server/share/evil", false},
      {"C:evil", false},
      {"c:/evil", false},
      {"C:\\Windows\\evil.dll", false},
      {"a/b.txt:stream", false},
  };
  for (const auto& c : cases) EXPECT_EQ(confined(c.rel), c.inside) << c.rel;
}

// On a POSIX system these names could be created as plain files inside the folder, so the disk is
// checked as well as `files`.
TEST_F(PackageTest, WindowsFormsAreNotUnpacked) {
  fs::path z = zip("win.zip", {{"ondrix-report.jar", "", jar("ondrix-report.jar")},
                               {"..\\..\\evil.dll", "x"},
                               {"ok\\..\\..\\evil2", "x"},
                               {"\\\\server\\share\\evil3", "x"},
                               {"C:evil4", "x"},
                               {"ok/fine.txt", "fine"}});
  Package p(z);
  EXPECT_EQ(rels(p), (std::vector<std::string>{"ok/fine.txt", "ondrix-report.jar"}));
  std::set<std::string> unpacked;
  for (const auto& e : fs::recursive_directory_iterator(*p.tmp)) {
    if (e.is_regular_file()) unpacked.insert(fs::relative(e.path(), *p.tmp).string());
  }
  EXPECT_EQ(unpacked, (std::set<std::string>{"ok/fine.txt", "ondrix-report.jar"}));
}

TEST_F(PackageTest, StopWhileOpeningLeavesNoTemporaryFolder) {
  // Zeros compress to almost nothing, so the zip is small but unpacks to
  // more than the progress threshold.
  const fs::path big = sparse_file("big.bin", kProgressThreshold + 1048576);
  fs::path z = zip("ondrix-report-1.0.zip", {{"ondrix-report.jar", "", jar("ondrix-report.jar")},
                                             {"lib/big.bin", "", big},
                                             {"install.sh", "x"}});
  // Three moments of one opening: the message before unpacking, progress during unpacking, and
  // progress while the large file is checksummed.
  for (const std::string at : {"解压安装包 …", "解压安装包", "校验 lib/big.bin"}) {
    StopAt job(at);
    CurrentJobScope scope(&job);
    bool stopped = false;
    try {
      Package p(z);
    } catch (const JobCancelled&) {
      stopped = true;
    }
    EXPECT_TRUE(stopped) << at;
    EXPECT_TRUE(leftovers().empty()) << at;
  }
}

TEST_F(PackageTest, LargeFilesShowProgressWhileUnpackedAndChecksummed) {
  // One byte above the limit and exactly at it: 52428801 bytes report progress, 52428800 do not.
  const fs::path big = sparse_file("big.bin", kProgressThreshold + 1);
  const fs::path edge = sparse_file("edge.bin", kProgressThreshold);
  fs::path z = zip("p.zip", {{"ondrix-report.jar", "", jar("ondrix-report.jar")},
                             {"big.bin", "", big},
                             {"edge.bin", "", edge}});
  ScriptedJob job;
  CurrentJobScope scope(&job);
  Package p(z);
  std::map<std::string, Json> last;
  for (const auto& e : job.events) {
    // Later events overwrite earlier ones, leaving the final state for each label. The map also
    // sorts the labels by their bytes, which fixes the order expected below.
    if (e["t"] == "progress") last[e["label"]] = e;
  }
  std::vector<std::string> labels;
  for (const auto& [label, e] : last) labels.push_back(label);
  EXPECT_EQ(labels, (std::vector<std::string>{"校验 big.bin", "解压安装包"}));
  EXPECT_EQ(last["校验 big.bin"]["done"], kProgressThreshold + 1);
  EXPECT_EQ(last["校验 big.bin"]["total"], kProgressThreshold + 1);
  EXPECT_EQ(last["解压安装包"]["done"], last["解压安装包"]["total"]);
  // Without a label nothing is reported, whatever the size.
  ScriptedJob quiet;
  // Makes the second job current on top of the first, so events from the next call would land in
  // `quiet`.
  CurrentJobScope inner(&quiet);
  // "big.bin" sorts before "edge.bin", so it is files[0].
  EXPECT_EQ(sha256_file(big), p.files[0].sha256);
  EXPECT_TRUE(quiet.events.empty());
}

TEST_F(PackageTest, LoadPackageCleansThePathAndReports) {
  fs::path z = zip("ondrix-report-2.0.71.zip",
                   {{"ondrix-report.jar", "", jar("ondrix-report.jar")}, {"install.sh", "abc"}});
  ScriptedJob job;
  CurrentJobScope scope(&job);
  // Blanks outside the quotes and the quotes themselves, as left by pasting a path, must be
  // stripped before the file is looked up.
  Package p = load_package("  \"" + z.string() + "\" ");
  EXPECT_EQ(job.texts("step"), std::vector<std::string>{"读取安装包 ondrix-report-2.0.71.zip"});
  EXPECT_EQ(job.texts("ok"), std::vector<std::string>{
                                 "OndrixReport 2.0.71（" +
                                 human_size(static_cast<double>(p.total_size())) + "，2 个文件）"});
  // The package owns its folder wherever it is moved; only the last owner
  // removes it.
  fs::path folder = *p.tmp;
  {
    // A std::optional that is moved from still holds a value, so Package's move has to reset `tmp`
    // itself. Otherwise `p`, which lives on to the end of the test, would still claim the folder.
    Package moved = std::move(p);
    EXPECT_FALSE(p.tmp);
    EXPECT_TRUE(fs::exists(folder));
  }
  EXPECT_FALSE(fs::exists(folder));
}

// ---------------------------------------------------------------- search

class PackageSearch : public PackageTest {
 protected:
  // The base set-up runs first because the folders built here hang below its root_. The present
  // settings are saved before any of them is changed.
  void SetUp() override {
    PackageTest::SetUp();
    saved_dirs_ = dirs();
    const char* h = std::getenv("HOME");
    old_home_ = h ? h : "";
    old_cwd_ = fs::current_path();
    home_ = root_ / "home";
    for (const char* d :
         {"conf/uploads", "app/bin/packages", "release", "cwd", "home/Desktop", "home/下载"}) {
      fs::create_directories(root_ / d);
    }
    Dirs d = saved_dirs_;
    d.conf_dir = root_ / "conf";
    // Two levels deep so that APP_DIR/../../release resolves to the release folder directly under
    // root_.
    d.app_dir = root_ / "app" / "bin";
    d.script_dir = d.app_dir;
    set_dirs(d);
    ::setenv("HOME", home_.c_str(), 1);
    fs::current_path(root_ / "cwd");
  }
  void TearDown() override {
    // Leaves the scratch tree before the base class tears down.
    fs::current_path(old_cwd_);
    ::setenv("HOME", old_home_.c_str(), 1);
    set_dirs(saved_dirs_);
    PackageTest::TearDown();
  }
  // A larger age means an older file. The two bytes written are no readable zip, so a listed file
  // was accepted by its name without being opened.
  void touch(const fs::path& p, int age_seconds) {
    write_bytes(p, "PK");
    fs::last_write_time(p, fs::file_time_type::clock::now() - std::chrono::seconds(age_seconds));
  }

  Dirs saved_dirs_;
  std::string old_home_;
  fs::path old_cwd_, home_;
};

// Ten folders are candidates. ~/桌面 was not created and Downloads resolves to the uploads folder
// already listed, which leaves eight. Order matters, as it decides which name a repeated file
// keeps.
TEST_F(PackageSearch, FoldersInOrderOnceEach) {
  // Downloads is the uploads folder under another name: listed once, where
  // it first comes.
  fs::create_directory_symlink(root_ / "conf" / "uploads", home_ / "Downloads");
  std::vector<fs::path> want = {root_ / "conf/uploads",
                                root_ / "app/bin",
                                root_ / "app/bin/packages",
                                root_ / "release",
                                root_ / "cwd",
                                home_ / "Desktop",
                                home_ / "下载",
                                home_};
  EXPECT_EQ(search_dirs(), want);
}

TEST_F(PackageSearch, TwelveNewestPackagesOncePerFile) {
  for (int i = 0; i < 20; ++i) {
    // Ages run from 1000 seconds for number 0 down to 981 for number 19, so higher numbers are
    // newer.
    touch(root_ / "conf/uploads" / strprintf("ondrix-report-2.0.%d.zip", i), 1000 - i);
  }
  touch(home_ / "Desktop/ondrix-wall.zip", 10);
  touch(home_ / "Desktop/ondrix-datalink-1.3.0.zip", 5);
  // Not packages by their names, or not files.
  touch(home_ / "Desktop/other-1.0.zip", 0);
  // The rejected names get age 0, so any of them wrongly accepted would head the list. An
  // upper-case ".ZIP" is not found by the search, although Package opens one.
  touch(home_ / "Desktop/ondrix-report-2.0.71.zip.part", 0);
  touch(home_ / "Desktop/ondrix-report-2.0.71.ZIP", 0);
  fs::create_directories(home_ / "Desktop/ondrix-wall-dir.zip");
  // The same file reached under a second name, in a folder searched
  // earlier: listed once, by the name met first.
  fs::create_symlink(home_ / "Desktop/ondrix-wall.zip", root_ / "cwd/ondrix-wall-link.zip");

  std::vector<fs::path> want = {home_ / "Desktop/ondrix-datalink-1.3.0.zip",
                                root_ / "cwd/ondrix-wall-link.zip"};
  // The two files above take the first places at 5 and 10 seconds, the link having the age of its
  // target. Ten of the twelve places remain, for numbers 19 down to 10.
  for (int i = 19; i > 9; --i) {
    want.push_back(root_ / "conf/uploads" / strprintf("ondrix-report-2.0.%d.zip", i));
  }
  EXPECT_EQ(find_packages(), want);
}

}  // namespace
}  // namespace ondrix
