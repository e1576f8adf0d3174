/*
 * Tests the upgrade's server-free pieces, then runs the generated task script for real. The first
 * tests call pure functions with fixed inputs and compare whole results, texts included. The
 * UpgradeScriptRun tests lay out a product folder and a staged package under a LocalBash root,
 * describe the upgrade in s_ and let run() execute upgrade_script's text in bash. They judge a run
 * by its traces: the status word, the ">> " lines, the files left behind and the starts noted.
 * SetUp prepares a plain success; a test changes s_, the tools or the environment before run(),
 * and snapshots the folder with tree() where the old state must return.
 */
#include "deploy/upgrade.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <thread>

#include "core/json.h"
#include "core/text.h"
#include "deploy/backups.h"
#include "support/local_bash.h"

namespace ondrix {
namespace {

namespace fs = std::filesystem;

// The step says how the package stands to the installed version. Parts compare as numbers: 9 is
// below 71, so 2.0.9 is older than 2.0.71, which a text comparison would turn round. A missing
// part is not taken as zero: going from 2.0 to 2.0.0 counts as newer.
TEST(VersionStep, OnlyTheLeadingNumbersCount) {
  struct Case {
    const char *installed, *package;
    VersionStep step;
  } cases[] = {
      {"2.1.0", "2.1.0-rc1", VersionStep::same}, {"2.0.71", "2.0.71", VersionStep::same},
      {"2.0.71", "2.0.72", VersionStep::newer},  {"2.0.71", "2.0.9", VersionStep::older},
      {"2.0", "2.0.0", VersionStep::newer},      {"未知", "2.0.72", VersionStep::unknown},
      {"2.0.71", "?", VersionStep::unknown},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.installed) + " → " + c.package);
    EXPECT_EQ(version_step(c.installed, c.package), c.step);
  }
}

TEST(BackupSpace, HalfTheEstimateForTarAllOfItForACopy) {
  // 1000000 KiB estimated, a 100 MiB package: 500000 + 102400 + 204800.
  EXPECT_EQ(backup_space_needed_kb(1000000, true, 104857600), 807200);
  // A plain copy is not halved: 1000000 + 102400 + 204800 = 1307200.
  EXPECT_EQ(backup_space_needed_kb(1000000, false, 104857600), 1307200);
  // 1000001 / 2 gives 500000, and 104858623 bytes, 1023 more than 100 MiB, still give 102400 KiB.
  EXPECT_EQ(backup_space_needed_kb(1000001, true, 104858623), 807200);  // both rounded down
}

TEST(BackupDirAnswer, AbsoluteWithoutBlanksAndTrailingSlashesGo) {
  EXPECT_EQ(backup_dir_answer("/data/backups/"), "/data/backups");
  EXPECT_EQ(backup_dir_answer("/data/backups///"), "/data/backups");
  const std::string d = "/opt/ondrix-report";
  EXPECT_EQ(backup_dir_answer_error("/data/backups/", d), "");
  // A sibling that merely begins with the folder's name is outside it, so a bare prefix comparison
  // would refuse this valid answer.
  EXPECT_EQ(backup_dir_answer_error("/opt/ondrix-report-backups", d), "");
  // "~/b" counts as relative because no shell expands the answer, and a tab is a blank like a
  // space.
  for (const char* bad : {"data/backups", "/data/my backups", "", "~/b", "/data/\tx"}) {
    SCOPED_TRACE(bad);
    EXPECT_EQ(backup_dir_answer_error(bad, d), "请填不含空格的绝对路径");
  }
  // The folder itself counts as inside, with or without its slash. The installation folder is
  // passed with a trailing "/" here, which must neither defeat the comparison nor show up in the
  // message.
  for (const char* inside : {"/opt/ondrix-report", "/opt/ondrix-report/", "/opt/ondrix-report/b"}) {
    SCOPED_TRACE(inside);
    EXPECT_EQ(backup_dir_answer_error(inside, d + "/"),
              "备份目录不能放在安装目录 /opt/ondrix-report 里");
  }
}

TEST(UpgradePlanRows, EveryRowInOrderWithTheOptionalOnes) {
  UpgradePlan p{
      .product = "ondrix-report",
      .from = "2.0.71",
      .to = "2.0.72",
      .server = "root@10.0.0.5",
      .dir = "/opt/ondrix-report",
      .owner = "root",
      .unit = true,
      .port = 9091,
      .running = true,
      .db_desc = "未配置数据库",
      .bfile = "/opt/ondrix-backups/ondrix-report/ondrix-report-2.0.71-20250301-143005.tar.gz",
      .size_kb = 1024,
      .free_kb = 2048,
      .full = true,
      .jar = "ondrix-report.jar"};
  using Rows = std::vector<std::pair<std::string, std::string>>;
  // This product is not schema-versioned and the upgrade is a full one, so the schema row and the
  // closing note are absent, leaving seven rows. Sizes arrive in KiB: 1024 reads 1.0 MB.
  EXPECT_EQ(upgrade_plan_rows(p),
            (Rows{{"产品", "OndrixReport"},
                  {"版本", "2.0.71 → 2.0.72"},
                  {"服务器", "root@10.0.0.5"},
                  {"安装目录", "/opt/ondrix-report（运行账号 root）"},
                  {"服务", "systemd 服务 ondrix-report，端口 9091，运行中"},
                  {"数据库", "未配置数据库"},
                  {"升级前备份", p.bfile + "（不超过 1.0 MB，备份盘剩余 2.0 MB）"}}));

  // The same plan for a schema-versioned product and a bare jar gains two rows: 7 + 2 = 9.
  p.product = "ondrix-datalink";
  p.unit = false;
  p.running = false;
  p.full = false;
  p.jar = "ondrix-datalink.jar";
  const Rows rows = upgrade_plan_rows(p);
  ASSERT_EQ(rows.size(), 9u);
  EXPECT_EQ(rows[4].second, "后台进程，端口 9091，未运行");
  // The schema row comes right after the database row at index 5, which moves the backup row to 7
  // and the note to 8.
  EXPECT_EQ(rows[6], (std::pair<std::string, std::string>{"数据库结构版本", "读不到"}));
  EXPECT_EQ(rows[8], (std::pair<std::string, std::string>{
                         "说明", "单独 jar 升级：只替换 ondrix-datalink.jar，启停脚本保持不变"}));
  p.schema = "5";
  EXPECT_EQ(upgrade_plan_rows(p)[6].second, "5");
}

TEST(DropinEnv, OnlyCapitalNamesAndTheLaterLineWins) {
  // JAVA2 drops out for its digit, "lower" for its case and X_Y because its line is indented. A
  // value runs to the end of the line, so OPTS keeps its own "=" and blank: "a=b c".
  EXPECT_EQ(dropin_env_of("# 由 ondrix-deploy 生成\n[Service]\nEnvironment=SERVER_PORT=8081\n"
                          "Environment=lower=1\nEnvironment=JAVA2=x\n  Environment=X_Y=indented\n"
                          "Environment=CHECK_PORT=1\nEnvironment=CHECK_PORT=8081\n"
                          "Environment=OPTS=a=b c\n"),
            (Json{{"SERVER_PORT", "8081"}, {"CHECK_PORT", "8081"}, {"OPTS", "a=b c"}}));
  EXPECT_EQ(dropin_env_of(""), Json::object());
}

TEST(UpgradeEnv, TheDropinIsTouchedOnlyForJavaOrAPortThatNeedsCheckPort) {
  int reads = 0;
  // Makes a read_dropin that counts its calls. The inner lambda holds j by value because the
  // parameter is gone once the outer one returns; the counter is shared by reference.
  auto dropin = [&](Json j) {
    return [&reads, j] {
      ++reads;
      return j;
    };
  };
  // A unit on its default port, same Java: nothing read, nothing written.
  UpgradeEnv e = upgrade_env("ondrix-report", true, 9091, std::nullopt, Json::object(),
                             dropin(Json::object()));
  EXPECT_FALSE(e.dropin_env);
  EXPECT_EQ(reads, 0);

  // Port 8081 without CHECK_PORT: added; an existing value stays.
  e = upgrade_env("ondrix-report", true, 8081, std::nullopt, Json::object(),
                  dropin(Json{{"SERVER_PORT", "8081"}}));
  EXPECT_EQ(e.dropin_env, (Json{{"SERVER_PORT", "8081"}, {"CHECK_PORT", "8081"}}));
  // The port is 8081, yet the 7000 already in the drop-in wins: CHECK_PORT is added and never
  // overwritten.
  e = upgrade_env("ondrix-report", true, 8081, std::nullopt, Json::object(),
                  dropin(Json{{"CHECK_PORT", "7000"}}));
  EXPECT_EQ(e.dropin_env, (Json{{"CHECK_PORT", "7000"}}));

  // A new Java: the unit's PATH in the drop-in, read once also with a port.
  reads = 0;
  e = upgrade_env("ondrix-report", true, 8081, "/opt/ondrix-jdk/jdk-21", Json::object(),
                  dropin(Json::object()));
  // PATH and CHECK_PORT both need the drop-in's present content here, and one reading has to serve
  // both.
  EXPECT_EQ(reads, 1);
  EXPECT_EQ(e.dropin_env,
            (Json{{"PATH",
                   "/opt/ondrix-jdk/jdk-21/bin:/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:"
                   "/sbin:/bin"},
                  {"CHECK_PORT", "8081"}}));

  // A background process: PATH in its start environment, no drop-in.
  e = upgrade_env("ondrix-datalink", false, 18690, "/opt/ondrix-jdk/jdk-21",
                  Json{{"VQR_DATA_DIR", "/opt/x/data"}, {"PATH", "/usr/bin"}},
                  dropin(Json::object()));
  EXPECT_FALSE(e.dropin_env);
  // The old PATH is replaced rather than extended, while the other variables pass through. This
  // PATH lacks the sbin folders a unit's gets, and port 18690 adds no CHECK_PORT because there is
  // no unit.
  EXPECT_EQ(e.start_env,
            (Json{{"VQR_DATA_DIR", "/opt/x/data"},
                  {"PATH", "/opt/ondrix-jdk/jdk-21/bin:/usr/local/bin:/usr/bin:/bin"}}));
}

TEST(BackupMetaText, OneLineKeysInOrderSchemaOnlyWhereVersioned) {
  // Compared as text, so the order of the keys counts as well as their values. The tool's own
  // version is part of the line: when it changes, both expectations here change with it.
  EXPECT_EQ(backup_meta_text({.product = "ondrix-report",
                              .version = "2.0.71",
                              .upgraded_to = "2.0.72",
                              .install_dir = "/opt/ondrix-report",
                              .created = "20250301-143005",
                              .db = "h2"}),
            "{\"product\":\"ondrix-report\",\"version\":\"2.0.71\",\"upgraded_to\":\"2.0.72\","
            "\"install_dir\":\"/opt/ondrix-report\",\"created\":\"20250301-143005\",\"db\":\"h2\","
            "\"tool\":\"ondrix-deploy 2.2.1\"}");
  // schema_version is left unset and appears as null, where the record above has neither of the
  // last two keys. A reader can thus tell "not known" from "does not apply".
  EXPECT_EQ(backup_meta_text({.product = "ondrix-datalink",
                              .version = "未知",
                              .upgraded_to = "1.3.1",
                              .install_dir = "/opt/数据",
                              .created = "20250301-143005",
                              .db = "external",
                              .db_dump = "/b/d.dump"}),
            "{\"product\":\"ondrix-datalink\",\"version\":\"未知\",\"upgraded_to\":\"1.3.1\","
            "\"install_dir\":\"/opt/数据\",\"created\":\"20250301-143005\",\"db\":\"external\","
            "\"tool\":\"ondrix-deploy 2.2.1\",\"schema_version\":null,\"db_dump\":\"/b/d.dump\"}");
}

// The two sides are not treated alike. A reported "dev" has no numbers and still counts as
// different, because the package's version is known; a package version of "?" leaves nothing to
// compare with, so no difference is claimed.
TEST(ReportedVersion, OnlyAParsedDifferenceCounts) {
  EXPECT_FALSE(reported_version_differs(std::nullopt, "2.0.72"));
  EXPECT_FALSE(reported_version_differs("2.0.72", "2.0.72"));
  EXPECT_FALSE(reported_version_differs("v2.0.72-SNAPSHOT", "2.0.72"));
  EXPECT_TRUE(reported_version_differs("2.0.71", "2.0.72"));
  EXPECT_TRUE(reported_version_differs("dev", "2.0.72"));
  EXPECT_FALSE(reported_version_differs("2.0.71", "?"));
}

// The upgrade task's script with real bash, tar and cp in a folder of its
// own: a product folder with files only, a start.sh that notes each start,
// a staged package, and a systemctl stand-in for the unit cases. What
// needs a Java process, sudo or the detached launch is left to the bench.
class UpgradeScriptRun : public ::testing::Test {
 protected:
  void SetUp() override {
    // The commands the script may use are named one by one, so that a test can hide one or put its
    // own in bin/.
    for (const char* t : {"tar", "gzip", "cp", "mv", "rm", "mkdir", "chown", "chmod", "id", "nohup",
                          "setsid", "kill", "find"}) {
      sh_.tool(t);
    }
    d_ = sh_.root() / "opt" / "ondrix-report";
    bd_ = sh_.root() / "opt" / "ondrix-backups" / "ondrix-report";
    pkg_ = sh_.root() / "staging" / "pkg";
    put(d_, "ondrix-report.jar", "jar v1");
    // The note goes one level up, to opt/starts.txt, so a start does not alter the product folder
    // that tree() compares. The relative path holds only when start.sh runs with the product
    // folder as its working directory.
    put(d_, "start.sh", "echo \"start $*\" >> ../starts.txt\n");
    put(d_, "README.txt", "readme v1");
    put(d_, "data/a.txt", "data v1");
    // Present so that the tests can show logs/ staying out of a backup.
    put(d_, "logs/ondrix-data-info.log", "log line");
    put(d_, ".ondrix-deploy.json", "{\"installed_at\": \"x\"}");
    put(pkg_, "ondrix-report.jar", "jar v2");
    put(pkg_, "README.txt", "readme v2");
    // The "v2" in its note tells which version's start.sh was run.
    put(pkg_, "start.sh", "echo \"start v2 $*\" >> ../starts.txt\n");
    // Appends its arguments to the file named by CALLS, one line a call, and succeeds unless
    // STOP_RC or START_RC gives another exit code for that verb. It starts nothing, so unit tests
    // read calls.txt instead of starts.txt.
    sh_.write(sh_.root() / "bin" / "systemctl",
              "#!/bin/bash\necho \"$*\" >> \"$CALLS\"\n"
              "case \"$1\" in stop) exit \"${STOP_RC:-0}\";; start) exit \"${START_RC:-0}\";; "
              "esac\nexit 0\n",
              0755);
    // A fixed size keeps the "备份完成" line the same on any file system.
    sh_.write(sh_.root() / "bin" / "du", "#!/bin/bash\necho \"7.0K\t$2\"\n", 0755);
    s_.product = "ondrix-report";
    s_.dir = d_.string();
    s_.owner = "root";
    s_.profile = "prod";
    s_.bdir = bd_.string();
    s_.bfile = (bd_ / "ondrix-report-2.0.71-20250301-143005.tar.gz").string();
    s_.copy_chain = chain({"README.txt", "start.sh"});
    s_.meta = "{\"product\":\"ondrix-report\",\"version\":\"2.0.71\"}";
    s_.marker = "{\"installed_at\": \"x\", \"version\": \"2.0.72\"}";
  }

  void put(const fs::path& dir, const std::string& rel, const std::string& text) {
    sh_.write(dir / rel, text, 0644);
  }
  // The chain the staging writes for these files, the jar last.
  std::string chain(const std::vector<std::string>& files) {
    std::vector<std::string> cmds;
    for (const auto& f : files) {
      cmds.push_back("cp -f " + shell_quote((pkg_ / f).string()) + " " +
                     shell_quote((d_ / f).string()));
    }
    // The jar is copied under a temporary name and then renamed, so the real name never holds half
    // a file. With "&&" between the commands, a failed copy ends the chain before the jar is
    // touched.
    const std::string jar = (d_ / "ondrix-report.jar").string();
    cmds.push_back("cp -f " + shell_quote((pkg_ / "ondrix-report.jar").string()) + " " +
                   shell_quote(jar + ".new"));
    cmds.push_back("mv -f " + shell_quote(jar + ".new") + " " + shell_quote(jar));
    return join(cmds, " && \\\n  ");
  }
  // A file that cannot be opened reads as "". starts() relies on this while no start is noted yet,
  // and run() then returns an empty status when the script wrote none.
  std::string read(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  // Every file under `dir` with its content, the product's own logs aside.
  std::map<std::string, std::string> tree(const fs::path& dir) {
    // Keyed by path relative to `dir`, so two snapshots compare with ==. Only regular files and
    // their bytes count: permissions and empty folders go unnoticed.
    std::map<std::string, std::string> out;
    for (const auto& e : fs::recursive_directory_iterator(dir)) {
      const std::string rel = fs::relative(e.path(), dir).string();
      if (e.is_regular_file() && !starts_with(rel, "logs/")) out[rel] = read(e.path());
    }
    return out;
  }
  fs::path status_file() { return sh_.root() / "upgrade.status"; }
  std::pair<std::string, std::vector<std::string>> run(const std::string& env = "") {
    // Without this a script that ends early would seem to report the previous run's status.
    fs::remove(status_file());
    LocalBash::Result r =
        sh_.run("ST=" + shell_quote(status_file().string()) + "\n" + upgrade_script(s_),
                "CALLS=" + shell_quote((sh_.root() / "calls.txt").string()) + " " + env);
    std::vector<std::string> said;
    // Of all the output only the progress lines count, without their three-character mark.
    for (const auto& l : split_lines(r.out)) {
      if (starts_with(l, ">> ")) said.push_back(l.substr(3));
    }
    return {trim(read(status_file())), said};
  }
  // The starts noted by start.sh, once `n` of them are there (start_svc
  // starts in the background).
  std::vector<std::string> starts(size_t n) {
    // Waits 200 × 25 ms, about five seconds, at most and then returns whatever is there, so a
    // start that never came fails the comparison instead of hanging the test.
    for (int i = 0; i < 200; ++i) {
      if (split_lines(read(sh_.root() / "opt" / "starts.txt")).size() >= n) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
    return split_lines(read(sh_.root() / "opt" / "starts.txt"));
  }

  // gtest builds the fixture anew for each test, so changes to s_ do not carry over. Two runs
  // within one test do share the folders and must clear what would mislead the second.
  LocalBash sh_{"upgrade"};
  fs::path d_, bd_, pkg_;
  UpgradeScript s_;
};

TEST_F(UpgradeScriptRun, SuccessBacksUpSwapsWritesTheMarkerAndStartsTheNewVersion) {
  const auto before = tree(d_);
  auto [status, said] = run();
  EXPECT_EQ(status, "OK");
  EXPECT_EQ(said, (std::vector<std::string>{"停止服务 …", "服务已停止，开始备份（程序 + data/）…",
                                            "备份完成：7.0K", "替换程序文件 …", "启动新版本 …"}));
  EXPECT_EQ(read(d_ / "ondrix-report.jar"), "jar v2");
  EXPECT_EQ(read(d_ / "README.txt"), "readme v2");
  EXPECT_EQ(read(d_ / "data/a.txt"), "data v1");
  EXPECT_EQ(read(d_ / ".ondrix-deploy.json"), s_.marker + "\n");
  // The marker is readable and writable by its owner alone, mode 0600.
  EXPECT_EQ(fs::status(d_ / ".ondrix-deploy.json").permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_EQ(read(s_.bfile + ".json"), s_.meta + "\n");
  EXPECT_FALSE(fs::exists(s_.bfile + ".tmp"));
  // The profile from s_ arrives as start.sh's argument.
  EXPECT_EQ(starts(1), std::vector<std::string>{"start v2 prod"});

  // The backup holds the old program and data, without the logs.
  const std::string listing = sh_.run("tar -xzOf " + shell_quote(s_.bfile) +
                                      " ./ondrix-report.jar ./data/a.txt ./.ondrix-deploy.json; "
                                      "tar -tzf " +
                                      shell_quote(s_.bfile) + " | grep -c logs")
                                  .out;
  // tar -O prints the members one after another with nothing between them, hence "jar v1data v1"
  // and the old marker run together. The final 0 is grep's count of archive entries naming logs.
  EXPECT_EQ(listing, "jar v1data v1" + before.at(".ondrix-deploy.json") + "0\n");
}

TEST_F(UpgradeScriptRun, TarExitOneIsABackupTwoIsAFailureThatStartsTheOldVersion) {
  fs::remove(sh_.root() / "bin" / "tar");
  // Runs the real tar and passes a real failure on, then answers TAR_RC for the call that creates
  // the archive. Other calls keep their own result. The archive is therefore complete in both
  // runs, and only the exit code differs.
  sh_.write(sh_.root() / "bin" / "tar",
            "#!/bin/bash\n/usr/bin/tar \"$@\" || exit\n"
            "case \" $* \" in *\" -czf \"*) exit \"$TAR_RC\";; esac\n",
            0755);
  // GNU tar exits with 1 when, for example, a file changed while it was read; the archive is still
  // usable, so the upgrade goes on.
  auto [status, said] = run("TAR_RC=1");
  EXPECT_EQ(status, "OK");
  EXPECT_TRUE(fs::exists(s_.bfile));
  // The new version starts in the background: let it note its start before
  // the note is cleared, or it lands in the second run's.
  EXPECT_EQ(starts(1), std::vector<std::string>{"start v2 prod"});

  // Again from the old state, the archive now failing with 2.
  put(d_, "ondrix-report.jar", "jar v1");
  put(d_, "README.txt", "readme v1");
  put(d_, "start.sh", "echo \"start $*\" >> ../starts.txt\n");
  // The first run's archive has the same name and would spoil the check that none is left.
  fs::remove_all(bd_);
  fs::remove(sh_.root() / "opt" / "starts.txt");
  const auto before = tree(d_);
  std::tie(status, said) = run("TAR_RC=2");
  EXPECT_EQ(status, "FAIL:backup");
  EXPECT_EQ(said.back(), "备份失败（tar 退出码 2），正在重新启动旧版本 …");
  EXPECT_FALSE(fs::exists(s_.bfile) || fs::exists(s_.bfile + ".tmp") ||
               fs::exists(s_.bfile + ".json"));
  EXPECT_EQ(tree(d_), before);
  EXPECT_EQ(starts(1), std::vector<std::string>{"start prod"});
}

TEST_F(UpgradeScriptRun, AFailedSwapPutsTheOldProgramBackAndStartsIt) {
  // README is copied, a file appears in data/ (standing for anything
  // written there after the backup: the restore must leave it), then the
  // chain breaks before the jar, leaving a half-copied jar.new behind.
  const auto before = tree(d_);
  s_.copy_chain = "cp -f " + shell_quote((pkg_ / "README.txt").string()) + " " +
                  shell_quote((d_ / "README.txt").string()) + " && \\\n  echo later > " +
                  shell_quote((d_ / "data/after.txt").string()) + " && \\\n  : > " +
                  shell_quote((d_ / "ondrix-report.jar.new").string()) +
                  " && \\\n  cp -f /nonexistent/x " + shell_quote((d_ / "x").string());
  auto [status, said] = run();
  EXPECT_EQ(status, "FAIL:swap");
  EXPECT_EQ(said.back(), "替换失败（磁盘满或权限问题？），从备份恢复程序文件并启动旧版本 …");
  auto now = tree(d_);
  EXPECT_EQ(now["data/after.txt"], "later\n") << "data/ is never restored";
  now.erase("data/after.txt");
  // Equality covers more than the README: a jar.new left lying in the folder would appear in
  // tree() as an extra file.
  EXPECT_EQ(now, before);
  EXPECT_TRUE(fs::exists(s_.bfile)) << "the backup stays";
  EXPECT_EQ(starts(1), std::vector<std::string>{"start prod"});
}

TEST_F(UpgradeScriptRun, UnitStopAndStartFailuresEachEndInTheOldVersionStarted) {
  s_.unit = true;
  const fs::path calls = sh_.root() / "calls.txt";
  const auto before = tree(d_);
  // A failed stop ends the run before any backup, but the service may be half down, so it is
  // started again.
  auto [status, said] = run("STOP_RC=1");
  EXPECT_EQ(status, "FAIL:stop");
  EXPECT_EQ(said.back(), "服务停止失败（服务未改动）");
  EXPECT_EQ(read(calls), "stop ondrix-report\ndaemon-reload\nstart ondrix-report\n");
  EXPECT_FALSE(fs::exists(s_.bfile));
  EXPECT_EQ(tree(d_), before);
  fs::remove(calls);

  // START_RC applies to every start, the old version's included. The calls show two rounds of
  // stop, daemon-reload and start, one for the new version and one for the old, and the status
  // still names the first failure.
  std::tie(status, said) = run("START_RC=1");
  EXPECT_EQ(status, "FAIL:start");
  EXPECT_EQ(said.back(), "启动命令失败，恢复旧版本程序文件并启动 …");
  EXPECT_EQ(read(calls),
            "stop ondrix-report\ndaemon-reload\nstart ondrix-report\nstop ondrix-report\n"
            "daemon-reload\nstart ondrix-report\n");
  auto now = tree(d_);
  EXPECT_EQ(now.at("ondrix-report.jar"), "jar v1");
  EXPECT_EQ(now.at("README.txt"), "readme v1");
  EXPECT_EQ(now.at(".ondrix-deploy.json"), before.at(".ondrix-deploy.json"));

  // An installation that had no marker has none after the restore either.
  fs::remove(d_ / ".ondrix-deploy.json");
  // The earlier archive has the same name and contains a marker, which must not find its way into
  // this restore.
  fs::remove_all(bd_);
  std::tie(status, said) = run("START_RC=1");
  EXPECT_EQ(status, "FAIL:start");
  EXPECT_FALSE(fs::exists(d_ / ".ondrix-deploy.json"));
  EXPECT_EQ(read(d_ / "ondrix-report.jar"), "jar v1");
}

TEST_F(UpgradeScriptRun, WithoutTarTheBackupIsADirectoryAndRestoresFromIt) {
  // The name ending in .dir and the missing tools go together: the backup is a plain copy of the
  // folder.
  sh_.hide("tar");
  sh_.hide("gzip");
  s_.bfile = (bd_ / "ondrix-report-2.0.71-20250301-143005.dir").string();
  // One file is replaced before the chain fails, so the restore has something to put back.
  s_.copy_chain = "cp -f " + shell_quote((pkg_ / "README.txt").string()) + " " +
                  shell_quote((d_ / "README.txt").string()) + " && \\\n  false";
  const auto before = tree(d_);
  auto [status, said] = run();
  EXPECT_EQ(status, "FAIL:swap");
  EXPECT_EQ(tree(d_), before);
  auto copy = tree(s_.bfile);
  EXPECT_EQ(copy.at("data/a.txt"), "data v1");
  // Asked directly, because tree() leaves logs/ out and could not show it.
  EXPECT_FALSE(fs::exists(fs::path(s_.bfile) / "logs"));
}

}  // namespace
}  // namespace ondrix
