/*
 * Tests the rollback from the schema decision down to the shell script. Decisions and hints are
 * checked against tables, and the guard's reactions through a scripted job that records events and
 * questions. The script itself runs in real bash on a small product folder: a test makes a backup,
 * changes the folder, rolls back, and then compares the status word, the output and the files.
 * Starts and systemctl calls are noted in files outside the product folder, so they do not disturb
 * comparisons of its contents. Settings such as extra_env_ and inst_.unit must be in place before
 * a run.
 */
#include "deploy/rollback.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <thread>

#include "core/errors.h"
#include "core/text.h"
#include "deploy/backups.h"
#include "deploy/svc_functions.h"
#include "inspect/install.h"
#include "support/local_bash.h"
#include "support/scripted_job.h"

namespace ondrix {
namespace {

namespace fs = std::filesystem;
using V = SchemaVerdict;
using Opt = std::optional<std::string>;

// The external rows give the same verdict with and without `full`, while for H2 a changed schema
// warns only in the program-only row. An empty text is expected to behave like a missing version.
TEST(SchemaRollbackDecision, EveryRowOfTheRule) {
  struct Case {
    const char* kind;
    Opt recorded, current;
    bool full;
    V verdict;
    Opt message;
  } cases[] = {
      {"external", "5", "5", false, V::ok, "数据库结构版本一致（5）"},
      {"external", "5", "5", true, V::ok, "数据库结构版本一致（5）"},
      {"external", "5", "7", false, V::refuse,
       "外部元数据库的结构已从 5 升级到 7，不能只回滚程序：旧版本程序用不了新结构的数据库"},
      {"external", "5", "7", true, V::refuse,
       "外部元数据库的结构已从 5 升级到 7，不能只回滚程序：旧版本程序用不了新结构的数据库"},
      {"external", std::nullopt, "7", true, V::unknown,
       "无法核对数据库结构版本（备份时记录：没有记录，当前：7）"},
      {"external", "", "7", false, V::unknown,
       "无法核对数据库结构版本（备份时记录：没有记录，当前：7）"},
      {"external", "5", std::nullopt, false, V::unknown,
       "无法核对数据库结构版本（备份时记录：5，当前：读不到，服务没有正常运行）"},
      {"external", std::nullopt, "", true, V::unknown,
       "无法核对数据库结构版本（备份时记录：没有记录，当前：读不到，服务没有正常运行）"},
      {"h2", "5", "7", false, V::warn,
       "内置 H2 的结构已从 5 升级到 7；「仅程序」回滚后旧版本可能用不了现在的数据，建议选「程序 + "
       "数据」"},
      {"h2", "5", "7", true, V::ok, std::nullopt},
      {"h2", "5", "5", false, V::ok, std::nullopt},
      {"h2", std::nullopt, "7", false, V::ok, std::nullopt},
      {"h2", "5", std::nullopt, false, V::ok, std::nullopt},
      {"none", "5", "7", false, V::ok, std::nullopt},
      {"none", std::nullopt, std::nullopt, false, V::ok, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.kind) + " " + c.recorded.value_or("-") + "→" +
                 c.current.value_or("-") + (c.full ? " full" : " program"));
    SchemaDecision d = schema_rollback_decision(c.kind, c.recorded, c.current, c.full);
    EXPECT_EQ(d.verdict, c.verdict);
    // Compares optionals, so a missing message differs from an empty one; a silent ok must carry
    // no message at all.
    EXPECT_EQ(d.message, c.message);
  }
}

// The number 7 becomes "7", so a version stored as a number can match one stored as text. An empty
// text, null and an object all count as no version.
TEST(SchemaVersionOf, TextsAndNumbersCount) {
  EXPECT_EQ(schema_version_of(Json("5")), "5");
  EXPECT_EQ(schema_version_of(Json(7)), "7");
  EXPECT_EQ(schema_version_of(Json("")), std::nullopt);
  EXPECT_EQ(schema_version_of(Json()), std::nullopt);
  EXPECT_EQ(schema_version_of(Json::object()), std::nullopt);
}

class SchemaGuardActs : public ::testing::Test {
 protected:
  SchemaGuardActs() : scope_(&job_) {}
  ScriptedJob job_;
  // Declared after job_ because it keeps a pointer to it and must be destroyed first.
  CurrentJobScope scope_;
};

TEST_F(SchemaGuardActs, RefusalSaysNothingChangedAndHowToRecover) {
  try {
    act_on_schema_decision(schema_rollback_decision("external", "5", "7", false), "5");
    // Reached only if the call above did not throw; without it a missing refusal would pass
    // unnoticed.
    FAIL() << "not refused";
  } catch (const DeployError& e) {
    EXPECT_EQ(std::string(e.what()),
              "外部元数据库的结构已从 5 升级到 "
              "7，不能只回滚程序：旧版本程序用不了新结构的数据库（没有对服务"
              "器做任何改动）");
    // The hint names the recorded version, 5, because that is the schema the database returns to
    // once its old backup is restored.
    EXPECT_EQ(e.hint(),
              "请先用升级前的数据库备份恢复元数据库（恢复后结构版本会回到 "
              "5），再回滚；或者继续使用新版本，"
              "排除问题后重新升级");
  }
  // A refusal is final: the operator gets no question that could override it.
  EXPECT_TRUE(job_.questions.empty());
}

TEST_F(SchemaGuardActs, UnknownWarnsThenAsksADangerousQuestionDefaultNo) {
  const SchemaDecision d = schema_rollback_decision("external", std::nullopt, "7", true);
  job_.answer(false);
  EXPECT_THROW(act_on_schema_decision(d, std::nullopt), UserAbort);
  ASSERT_EQ(job_.questions.size(), 1u);
  const Json& q = job_.questions[0];
  EXPECT_EQ(q["kind"], "confirm");
  EXPECT_EQ(q["title"], "无法确认数据库结构没有变化，仍要回滚？");
  EXPECT_EQ(q["default"], false);
  EXPECT_EQ(q["danger"], true);
  // The question repeats the warning's text with a full stop added, so the two expected strings
  // differ by that one character.
  EXPECT_EQ(q["detail"][0], "无法核对数据库结构版本（备份时记录：没有记录，当前：7）。");
  // Checked before the second call, which warns again and would make this list two entries long.
  EXPECT_EQ(job_.texts("warn"),
            std::vector<std::string>{"无法核对数据库结构版本（备份时记录：没有记录，当前：7）"});

  job_.answer(true);
  // The same decision returns normally once the answer is yes, so a caller carries on with the
  // rollback.
  act_on_schema_decision(d, std::nullopt);
  EXPECT_EQ(job_.questions.size(), 2u);
}

TEST_F(SchemaGuardActs, WarnAndOkReportAndGoOn) {
  act_on_schema_decision(schema_rollback_decision("h2", "5", "7", false), "5");
  act_on_schema_decision(schema_rollback_decision("external", "5", "5", true), "5");
  act_on_schema_decision(schema_rollback_decision("h2", "5", "7", true), "5");
  EXPECT_EQ(job_.texts("warn").size(), 1u);
  EXPECT_EQ(job_.texts("ok"), std::vector<std::string>{"数据库结构版本一致（5）"});
  // Three decisions give two events: the full H2 rollback is ok without a message and reports
  // nothing.
  EXPECT_EQ(job_.events.size(), 2u);
  EXPECT_TRUE(job_.questions.empty());
}

TEST(RollbackPieces, SnapshotBesideTheBackupAndTheFailureHint) {
  EXPECT_EQ(
      snapshot_path("/opt/ondrix-backups/ondrix-report/ondrix-report-2.0.71-20250301-143005.tar.gz",
                    "ondrix-report", "2.1.0", "20250302-090000", true),
      "/opt/ondrix-backups/ondrix-report/ondrix-report-2.1.0-20250302-090000.tar.gz");
  // The backup's own name is dropped and only its folder kept. The space in "未知 1" becomes an
  // underscore, so the file name holds no blank.
  EXPECT_EQ(snapshot_path("/b/x.dir", "ondrix-wall", "未知 1", "20250302-090000", false),
            "/b/ondrix-wall-未知_1-20250302-090000.dir");

  const std::string snap = "/b/ondrix-report-2.1.0-20250302-090000.tar.gz";
  const std::string hint = "当前状态已另存为 " + snap;
  // `exists` is set against the expected result where the status alone must decide: FAIL:extract
  // hints although it is false, FAIL:stop does not although it is true. Only FAIL:killed follows
  // it.
  struct Case {
    const char* status;
    bool exists;
    bool hinted;
  } cases[] = {
      {"FAIL:extract", false, true},  {"FAIL:start", false, true},  {"FAIL:killed", true, true},
      {"FAIL:killed", false, false},  {"FAIL:nofile", true, false}, {"FAIL:stop", true, false},
      {"FAIL:snapshot", true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status);
    EXPECT_EQ(rollback_failure_hint(c.status, snap, c.exists), c.hinted ? Opt(hint) : Opt());
    // With no snapshot planned there is no path to name, whatever the status says.
    EXPECT_EQ(rollback_failure_hint(c.status, "", c.exists), std::nullopt);
  }
}

// The rollback task's script with real bash, tar and cp in a folder of its
// own: a product folder with files only, a start.sh that notes each start,
// and a systemctl stand-in for the unit cases. What needs a Java process,
// sudo or the detached launch is left to the bench.
class RollbackScriptRun : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* t : {"tar", "gzip", "cp", "mv", "rm", "mkdir", "chown", "id", "nohup",
                          "setsid", "kill", "find"}) {
      sh_.tool(t);
    }
    d_ = sh_.root() / "opt" / "ondrix-report";
    bd_ = sh_.root() / "opt" / "ondrix-backups" / "ondrix-report";
    fs::create_directories(bd_);
    put("ondrix-report.jar", "jar v1");
    put("start.sh", "echo \"start $*\" >> ../starts.txt\n");
    put("config/application.properties", "server.port=9091\n");
    put("data/a.txt", "data v1");
    put("data/sub/b.txt", "nested v1");
    // This file, the log and the pid file below are the ones a backup must leave out.
    put("data/cache1/c.bin", "cache");
    put("logs/ondrix-data-info.log", "log line");
    put("ondrix-report.pid", "123");
    inst_.dir = d_.string();
    inst_.product = "ondrix-report";
    inst_.owner = "root";
    inst_.profile = "prod";
    // A systemctl that notes its calls and fails the verbs it is told to.
    sh_.write(sh_.root() / "bin" / "systemctl",
              "#!/bin/bash\necho \"$*\" >> \"$CALLS\"\n"
              "case \"$1\" in stop) exit \"${STOP_RC:-0}\";; start) exit \"${START_RC:-0}\";; "
              "esac\nexit 0\n",
              0755);
  }

  void put(const std::string& rel, const std::string& text) { sh_.write(d_ / rel, text, 0644); }
  // A missing file reads as empty text rather than failing, so starts() can poll before the first
  // start is noted and roll_back can read a status that was never written.
  std::string read(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  // Every file under `dir` with its content.
  std::map<std::string, std::string> tree(const fs::path& dir) {
    std::map<std::string, std::string> out;
    for (const auto& e : fs::recursive_directory_iterator(dir)) {
      if (e.is_regular_file()) out[fs::relative(e.path(), dir).string()] = read(e.path());
    }
    return out;
  }
  // extra_env_ comes last and is inserted unquoted, so it has to be valid shell assignments such
  // as "STOP_RC=1".
  std::string env() {
    return "CALLS=" + shell_quote((sh_.root() / "calls.txt").string()) + " " + extra_env_;
  }
  // Takes the place of the task header that rollback_script leaves out: ST names the file that
  // receives the final status word.
  std::string header() { return "ST=" + shell_quote(status_file().string()) + "\n"; }
  fs::path status_file() { return sh_.root() / "rollback.status"; }

  // Prints two codes because they can differ: rc is what backup_to returned, backup_rc what it
  // left in BACKUP_RC. When tar exits with 1 they read 0 and 1.
  LocalBash::Result make_backup(const fs::path& b) {
    return sh_.run(header() +
                       svc_functions(inst_.product, inst_.dir, "root", inst_.unit, "prod", Json()) +
                       backup_to_function(inst_.product) + "backup_to " + shell_quote(b.string()) +
                       "\necho rc=$? backup_rc=$BACKUP_RC\n",
                   env());
  }
  // Runs the rollback; returns (final status word, the script's output).
  std::pair<std::string, std::string> roll_back(const fs::path& b, bool full,
                                                const std::string& snap = "") {
    // Removes the word of an earlier run, so a script that dies without writing one cannot pass on
    // the old result.
    fs::remove(status_file());
    LocalBash::Result r = sh_.run(header() + rollback_script(inst_, b.string(), full, snap), env());
    return {trim(read(status_file())), r.out};
  }
  // The starts noted by start.sh, waiting for `n` of them (start_svc starts
  // in the background).
  int starts(int n) {
    // Waits at most 200 times 25 ms, about 5 seconds. The count is read again afterwards, so the
    // result can be below `n` after a timeout or above it if the service was started too often.
    for (int i = 0; i < 200; ++i) {
      if (static_cast<int>(split_lines(read(sh_.root() / "opt" / "starts.txt")).size()) >= n) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
    return static_cast<int>(split_lines(read(sh_.root() / "opt" / "starts.txt")).size());
  }
  std::vector<std::string> said(const std::string& out) {
    std::vector<std::string> lines;
    for (const auto& l : split_lines(out)) {
      if (starts_with(l, ">> ")) lines.push_back(l.substr(3));
    }
    return lines;
  }
  std::string listing(const fs::path& archive) {
    // Sorted because tar lists entries in the order the folder was read, which differs between
    // file systems.
    return sh_.run("tar -tzf " + shell_quote(archive.string()) + " | sort").out;
  }

  LocalBash sh_{"rollback"};
  fs::path d_, bd_;
  InstallInfo inst_;
  std::string extra_env_;
};

TEST_F(RollbackScriptRun, BackupToKeepsTheExclusionsOutAndTheArchivePrivate) {
  const fs::path b = bd_ / "ondrix-report-2.0.71-20250301-143005.tar.gz";
  EXPECT_EQ(trim(make_backup(b).out), "rc=0 backup_rc=0");
  EXPECT_EQ(listing(b),
            "./\n./config/\n./config/application.properties\n./data/\n./data/a.txt\n"
            "./data/sub/\n./data/sub/b.txt\n./ondrix-report.jar\n./start.sh\n");
  // The archive contains the configuration and the data, so only its owner may read it.
  EXPECT_EQ(fs::status(b).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_FALSE(fs::exists(b.string() + ".tmp"));

  const fs::path dir = bd_ / "ondrix-report-2.0.71-20250301-143005.dir";
  EXPECT_EQ(trim(make_backup(dir).out), "rc=0 backup_rc=0");
  auto copied = tree(dir);
  // The five are the jar, start.sh, the properties file, a.txt and b.txt. The size is taken before
  // the lookup with [], which would add an entry for a missing file.
  EXPECT_EQ(copied.size(), 5u);
  EXPECT_EQ(copied["data/sub/b.txt"], "nested v1");
  EXPECT_FALSE(copied.count("data/cache1/c.bin") || copied.count("logs/ondrix-data-info.log") ||
               copied.count("ondrix-report.pid"));
}

TEST_F(RollbackScriptRun, BackupToAcceptsTarExitOneAndFailsOnTwo) {
  fs::remove(sh_.root() / "bin" / "tar");
  // The wrapper runs the real tar and passes on its failure; if it succeeds, the wrapper exits
  // with TAR_RC instead. The archive is therefore complete in both cases below and only the exit
  // code differs.
  sh_.write(sh_.root() / "bin" / "tar",
            "#!/bin/bash\n/usr/bin/tar \"$@\" || exit\nexit \"$TAR_RC\"\n", 0755);
  const fs::path b = bd_ / "ondrix-report-2.0.71-20250301-143005.tar.gz";
  extra_env_ = "TAR_RC=1";
  // GNU tar exits with 1 when, for example, a file changed while it was read, and with 2 on a
  // fatal error. The first still counts as a backup.
  EXPECT_EQ(trim(make_backup(b).out), "rc=0 backup_rc=1");
  EXPECT_TRUE(fs::exists(b));
  // Without this the archive of the first run would still be there and hide whether the failed run
  // removed its own.
  fs::remove(b);
  extra_env_ = "TAR_RC=2";
  EXPECT_EQ(trim(make_backup(b).out), "rc=1 backup_rc=2");
  EXPECT_FALSE(fs::exists(b));
  EXPECT_FALSE(fs::exists(b.string() + ".tmp"));
}

TEST_F(RollbackScriptRun, FullRollbackSavesTheCurrentStateFirstAndRestoresOverIt) {
  const fs::path b = bd_ / "ondrix-report-2.0.71-20250301-143005.tar.gz";
  ASSERT_EQ(trim(make_backup(b).out), "rc=0 backup_rc=0");
  // These edits act as the upgrade: two files the backup also holds are changed, and two it does
  // not know are added.
  put("ondrix-report.jar", "jar v2");
  put("data/a.txt", "data v2");
  put("data/new.txt", "only in v2");
  put("extra.txt", "not in the backup");
  const fs::path snap = bd_ / "ondrix-report-2.1.0-20250302-090000.tar.gz";

  auto [status, out] = roll_back(b, /*full=*/true, snap.string());
  EXPECT_EQ(status, "OK") << out;
  EXPECT_EQ(said(out),
            (std::vector<std::string>{"停止服务 …", "先把当前状态另存一份：" + snap.string(),
                                      "从备份恢复 …", "启动服务 …"}));
  EXPECT_EQ(read(d_ / "ondrix-report.jar"), "jar v1");
  EXPECT_EQ(read(d_ / "data/a.txt"), "data v1");
  // The restore writes over the folder without emptying it first, so files that came after the
  // backup survive.
  EXPECT_EQ(read(d_ / "data/new.txt"), "only in v2");
  EXPECT_EQ(read(d_ / "extra.txt"), "not in the backup");
  EXPECT_EQ(starts(1), 1);
  // extra.txt is not in the backup, so finding it in the snapshot proves that the snapshot was
  // taken from the current folder.
  EXPECT_NE(listing(snap).find("./extra.txt"), std::string::npos);

  // The snapshot undoes the rollback.
  std::tie(status, out) = roll_back(snap, /*full=*/true);
  EXPECT_EQ(status, "OK") << out;
  EXPECT_EQ(read(d_ / "ondrix-report.jar"), "jar v2");
  EXPECT_EQ(read(d_ / "data/a.txt"), "data v2");
}

TEST_F(RollbackScriptRun, ProgramOnlyFromTarGzLeavesDataExactlyAsItWas) {
  const fs::path b = bd_ / "ondrix-report-2.0.71-20250301-143005.tar.gz";
  ASSERT_EQ(trim(make_backup(b).out), "rc=0 backup_rc=0");
  put("ondrix-report.jar", "jar v2");
  put("data/a.txt", "data v2");
  // A folder the backup still holds is removed, so a restore that unpacked data/ by mistake would
  // bring it back.
  fs::remove_all(d_ / "data" / "sub");
  put("data/new.txt", "only in v2");
  const auto data_before = tree(d_ / "data");

  auto [status, out] = roll_back(b, /*full=*/false);
  EXPECT_EQ(status, "OK") << out;
  EXPECT_EQ(read(d_ / "ondrix-report.jar"), "jar v1");
  EXPECT_EQ(tree(d_ / "data"), data_before);
  // Needed beside the comparison above, since tree() would not notice an empty data/sub.
  EXPECT_FALSE(fs::exists(d_ / "data" / "sub"));
}

TEST_F(RollbackScriptRun, DirBackupsWithoutTarRestoreAndSnapshotAsDirs) {
  // Both tools are hidden before the backup is made, so backup, restore and snapshot all have to
  // manage with plain copies.
  sh_.hide("tar");
  sh_.hide("gzip");
  const fs::path b = bd_ / "ondrix-report-2.0.71-20250301-143005.dir";
  ASSERT_EQ(trim(make_backup(b).out), "rc=0 backup_rc=0");
  put("ondrix-report.jar", "jar v2");
  put("data/a.txt", "data v2");

  auto [status, out] = roll_back(b, /*full=*/false);
  EXPECT_EQ(status, "OK") << out;
  EXPECT_EQ(read(d_ / "ondrix-report.jar"), "jar v1");
  // The program-only run leaves "data v2" in place, which the snapshot of the next run then has to
  // capture.
  EXPECT_EQ(read(d_ / "data/a.txt"), "data v2");

  const fs::path snap = bd_ / "ondrix-report-2.0.71-20250302-090000.dir";
  std::tie(status, out) = roll_back(b, /*full=*/true, snap.string());
  EXPECT_EQ(status, "OK") << out;
  EXPECT_EQ(read(d_ / "data/a.txt"), "data v1");
  // The live file is back at v1 while the snapshot holds v2, so the copy was made before the
  // restore.
  EXPECT_EQ(read(snap / "data/a.txt"), "data v2");
}

// The cases build on each other: inst_.unit stays true once set, and the call log is removed in
// between because each comparison expects its full text. Reordering them changes what the later
// ones see.
TEST_F(RollbackScriptRun, EachFailureWordLeavesItsStateAndStartsWhereItStopped) {
  const fs::path b = bd_ / "ondrix-report-2.0.71-20250301-143005.tar.gz";
  ASSERT_EQ(trim(make_backup(b).out), "rc=0 backup_rc=0");
  put("ondrix-report.jar", "jar v2");
  // A successful stop removes the pid file, so it is taken out before the reference is recorded;
  // otherwise the comparison after the damaged archive would differ by it.
  fs::remove(d_ / "ondrix-report.pid");  // what a stop takes away
  const auto before = tree(d_);
  const fs::path calls = sh_.root() / "calls.txt";

  // Missing backup: nothing stopped, nothing started.
  auto [status, out] = roll_back(bd_ / "ondrix-report-1.0-20240101-000000.tar.gz", true);
  EXPECT_EQ(status, "FAIL:nofile");
  EXPECT_EQ(said(out),
            std::vector<std::string>{"备份文件不存在：" +
                                     (bd_ / "ondrix-report-1.0-20240101-000000.tar.gz").string()});

  // The unit refuses to stop: started again, untouched.
  inst_.unit = true;
  extra_env_ = "STOP_RC=1";
  std::tie(status, out) = roll_back(b, true);
  EXPECT_EQ(status, "FAIL:stop");
  EXPECT_EQ(said(out).back(), "服务停止失败（未做改动）");
  // A failed stop is still followed by a start, since the service may be down or half stopped by
  // then.
  EXPECT_EQ(read(calls), "stop ondrix-report\ndaemon-reload\nstart ondrix-report\n");
  fs::remove(calls);

  // The snapshot cannot be written (no gzip): restarted, untouched, no file.
  extra_env_ = "";
  sh_.hide("gzip");
  const fs::path snap = bd_ / "ondrix-report-2.1.0-20250302-090000.tar.gz";
  std::tie(status, out) = roll_back(b, true, snap.string());
  EXPECT_EQ(status, "FAIL:snapshot");
  EXPECT_EQ(said(out).back(), "另存失败（磁盘空间不足？），已取消回滚并重新启动服务");
  // The .tmp name is checked as well, because a snapshot that breaks off must not leave a partial
  // file.
  EXPECT_FALSE(fs::exists(snap) || fs::exists(snap.string() + ".tmp"));
  EXPECT_EQ(read(calls), "stop ondrix-report\ndaemon-reload\nstart ondrix-report\n");
  // Brought back for the cases that follow: without gzip the intact backup at the end could not be
  // unpacked either.
  sh_.tool("gzip");
  fs::remove(calls);

  // A damaged archive: the start is still attempted.
  const fs::path broken = bd_ / "ondrix-report-1.0-20240101-000000.tar.gz";
  sh_.write(broken, "not a gzip file");
  std::tie(status, out) = roll_back(broken, true);
  EXPECT_EQ(status, "FAIL:extract");
  EXPECT_EQ(said(out).back(), "解压失败，尝试启动服务 …");
  // Nothing could be unpacked from the damaged archive, so the folder still equals the state
  // recorded at the beginning.
  EXPECT_EQ(tree(d_), before);
  EXPECT_EQ(read(calls), "stop ondrix-report\ndaemon-reload\nstart ondrix-report\n");

  // Restored, but the unit does not start.
  extra_env_ = "START_RC=1";
  std::tie(status, out) = roll_back(b, false);
  EXPECT_EQ(status, "FAIL:start");
  // Unlike the failures before it, FAIL:start comes after the restore: the old jar is already in
  // place, and a snapshot would be the way back.
  EXPECT_EQ(read(d_ / "ondrix-report.jar"), "jar v1");
}

}  // namespace
}  // namespace ondrix
