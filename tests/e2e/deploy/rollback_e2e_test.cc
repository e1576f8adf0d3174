// Rollback and its schema guard through the jobs list_backups and rollback,
// on real bench hosts with fake products placed by the bench: the detached
// task, the real systemd layer or background processes, real tar, sudo and
// the bench's PostgreSQL behind the data-integration product. Needs root
// (exit 77 otherwise); the hosts come from CTest fixtures.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "core/log.h"
#include "core/output.h"
#include "deploy/backups.h"
#include "deploy/svc_functions.h"
#include "hosts/ctx.h"
#include "hosts/store.h"
#include "jobs/backups.h"
#include "support/bench_host.h"
#include "support/scripted_job.h"

namespace fs = std::filesystem;
using namespace ondrix;
using namespace ondrix::bench;

namespace {

constexpr const char* kSd = "rbd";    // systemd: the data-integration product, external db
constexpr const char* kProc = "rbp";  // no systemd, a sudo account: report and H2 datalink
constexpr const char* kDl = "/opt/ondrix-datalink";
constexpr const char* kDlBackups = "/opt/ondrix-backups/ondrix-datalink";
constexpr const char* kRp = "/opt/ondrix-report";
constexpr const char* kRpBackups = "/opt/ondrix-backups/ondrix-report";

// What must not change when a rollback is refused: the files' checksums
// (logs and the staging folder aside) and the running process.
std::string state_of(const std::string& host, const std::string& dir, int port) {
  // Sorting the NUL-separated names gives two calls the same order, so the results compare as
  // plain strings. The process id is added because a restart would leave every checksum equal.
  return on_host(host, "cd " + dir +
                           " && find . -path ./logs -prune -o -path ./.ondrix-staging -prune -o "
                           "-type f -print0 | sort -z | xargs -0 sha256sum") +
         "pid " + fake_pid(host, port);
}
// Ends the product's Java processes on a host without systemd and waits
// until they are gone. (The bracket keeps the pattern from matching the
// command line of this very shell.)
void stop_java(const std::string& host, const std::string& key) {
  const std::string pat = shell_quote("java.*" + key + "[.]jar");
  // The semicolon after pkill lets the wait run even when nothing matched. It gives up after 100
  // rounds of 0.1 s, about 10 seconds, without reporting a process that is still there.
  on_host(host, "pkill -f " + pat + "; for i in $(seq 100); do pgrep -f " + pat +
                    " >/dev/null || break; sleep 0.1; done");
}

// Checksums with their paths for the data folder alone, in a fixed order, so that an added,
// removed or changed file alters the string.
std::string data_sums(const std::string& host, const std::string& dir) {
  return on_host(host,
                 "cd " + dir + " && find data -type f -print0 | sort -z | xargs -0 sha256sum");
}

// Returns the message of a DeployError, or an empty string when f finishes normally; in that case
// the hint stays untouched. Other exceptions pass through to the test.
std::string error_of(const std::function<void()>& f, std::optional<std::string>* hint = nullptr) {
  try {
    f();
  } catch (const DeployError& e) {
    if (hint) *hint = e.hint();
    return e.what();
  }
  return "";
}

// Fixture for two hosts that share one store and one log across the suite. Products are not placed
// in SetUp: each test that needs one removes the old folders and builds its own before and after
// versions.
class RollbackBench : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (geteuid() != 0) return;
    tmp_ = open_suite_log("rollback-e2e");
    store_ = new Store(tmp_ / "conf");
    // The systemd host is entered as root and the other through an account whose sudo asks for a
    // password, so the jobs run both ways.
    for (auto [name, account] : {std::pair{kSd, "root"}, std::pair{kProc, "sudopw"}}) {
      store_login(*store_, name, name, account);
    }
  }
  static void TearDownTestSuite() {
    delete store_;
    store_ = nullptr;
    close_suite_log(tmp_);
  }
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "the bench needs root";
    ASSERT_TRUE(store_->get(kSd) && store_->get(kProc)) << "bench hosts are not up";
  }

  // The data-integration product on the systemd host at 1.3.0 on the
  // bench's PostgreSQL, a backup of it (with metadata recording `schema`
  // unless empty), then 1.3.1 placed over it reporting `current`.
  std::string datalink_upgraded(const std::string& schema, const std::string& current) {
    // The checks in this function are EXPECT, not ASSERT, because a fatal assertion can only
    // return from a void function.
    Json pg = pg_json();
    EXPECT_TRUE(pg.is_object()) << "no bench PostgreSQL (BENCH_PG_JSON)";
    const std::string env =
        "PLACE_DB_USER=meta PLACE_DB_PASSWORD=" + shell_quote(pg.value("password", "")) + " ";
    // The service is stopped before its folder goes, so that no old process keeps running from
    // deleted files. Old backups go too, since a later listing counts them.
    on_host(kSd, std::string("systemctl stop ondrix-datalink 2>/dev/null; rm -rf ") + kDl + " " +
                     kDlBackups);
    place(kSd,
          std::string("ondrix-datalink ") + kDl + " --systemd --version 1.3.0 --db " +
              pg.value("hosts_jdbc_url", "") + " --behaviour schema_version=" + schema,
          env);
    // Written before the backup, so the archive holds v1. A full rollback must bring this value
    // back.
    on_host(kSd, std::string("echo v1 > ") + kDl + "/data/note.txt");
    const std::string b =
        backup_of(kSd, "ondrix-datalink", kDl, kDlBackups, "1.3.0", "20250301-143005", schema);
    // Nothing is removed first: the new version goes over the old folder, as in an upgrade, and
    // the backup stays on disk.
    place(kSd,
          std::string("ondrix-datalink ") + kDl + " --systemd --version 1.3.1 --db " +
              pg.value("hosts_jdbc_url", "") + " --behaviour schema_version=" + current,
          env);
    EXPECT_NE(fake_pid(kSd, 18680), "none");
    return b;
  }

  // A backup as an upgrade leaves it, made with the same shell function;
  // its metadata file only when `schema` is not empty.
  static std::string backup_of(const std::string& host, const std::string& key,
                               const std::string& dir, const std::string& bdir,
                               const std::string& version, const std::string& stamp,
                               const std::string& schema) {
    const std::string b = bdir + "/" + backup_name(key, version, stamp);
    auto r = login(host);
    // The shell function definitions are put in front of the command, so one sudo script both
    // defines backup_to and calls it.
    RunResult res =
        r->run(svc_functions(key, dir, "", false, "", Json()) + backup_to_function(key) +
                   "mkdir -p " + shell_quote(bdir) + " && backup_to " + shell_quote(b),
               {.sudo = true, .timeout = 120});
    EXPECT_EQ(res.code, 0) << res.out << res.err;
    if (!schema.empty()) {
      Json meta = {{"product", key},
                   {"version", version},
                   {"upgraded_to", "x"},
                   {"install_dir", dir},
                   {"created", stamp},
                   {"db", "external"},
                   {"tool", "ondrix-deploy 2.2.1"},
                   {"schema_version", schema},
                   {"db_dump", nullptr}};
      // The metadata sits beside the archive under the same path with .json added. Leaving it out
      // is how a test gets a backup with no recorded schema version.
      on_host(host, "printf '%s\\n' " + shell_quote(meta.dump()) + " > " + b + ".json");
    }
    return b;
  }

  // The scope ends with the handler, so setup commands between jobs do not report to the job. Each
  // call gets a new Ctx over the shared store, which keeps what a job recorded, such as the
  // product's version.
  Json run_job(ScriptedJob& job, const std::function<Json(Ctx&, const Json&)>& handler,
               const Json& params) {
    CurrentJobScope scope(&job);
    Ctx ctx{*store_};
    return handler(ctx, params);
  }

  static size_t log_size() { return fs::file_size(*LOG().path()); }
  // The server commands the session log recorded since `from` (bytes).
  static std::vector<std::string> commands_since(size_t from) {
    // Reading starts at the size taken before the job, so earlier commands do not count. The "] $
    // " mark picks the command lines out of the other log text.
    std::ifstream in(*LOG().path());
    in.seekg(static_cast<std::streamoff>(from));
    std::vector<std::string> out;
    for (std::string line; std::getline(in, line);) {
      if (line.find("] $ ") != std::string::npos) out.push_back(line);
    }
    return out;
  }

  static fs::path tmp_;
  static Store* store_;
};
fs::path RollbackBench::tmp_;
Store* RollbackBench::store_ = nullptr;

TEST_F(RollbackBench, ExternalSchemaMovedOnIsRefusedWithNoChange) {
  // The backup's metadata records schema 5 while the running product reports 7. The database is
  // outside the backup, so restoring the program alone would pair old code with a newer schema.
  const std::string b = datalink_upgraded("5", "7");
  const std::string before = state_of(kSd, kDl, 18680);
  ScriptedJob job;
  std::optional<std::string> hint;
  const std::string err = error_of(
      [&] {
        run_job(job, job_rollback, {{"host", kSd}, {"product", "ondrix-datalink"}, {"file", b}});
      },
      &hint);
  EXPECT_EQ(err,
            "外部元数据库的结构已从 5 升级到 "
            "7，不能只回滚程序：旧版本程序用不了新结构的数据库（没有对服务"
            "器做任何改动）");
  // If nothing was thrown, the hint would still be empty and this comparison would fail as well.
  EXPECT_EQ(
      hint,
      "请先用升级前的数据库备份恢复元数据库（恢复后结构版本会回到 5），再回滚；或者继续使用新版本，"
      "排除问题后重新升级");
  EXPECT_EQ(state_of(kSd, kDl, 18680), before);
  // Passes when the staging folder is missing as well as when it is empty.
  EXPECT_EQ(trim(on_host(kSd, std::string("ls ") + kDl + "/.ondrix-staging 2>/dev/null")), "");
}

TEST_F(RollbackBench, EqualSchemaPassesWithItsOkLineAndRollsBack) {
  const std::string b = datalink_upgraded("5", "5");
  ScriptedJob job;
  run_job(job, job_rollback, {{"host", kSd}, {"product", "ondrix-datalink"}, {"file", b}});
  const auto oks = job.texts("ok");
  ASSERT_FALSE(oks.empty());
  // The first ok line is the schema comparison and the last is the result, so the guard has spoken
  // before the rollback is reported done.
  EXPECT_EQ(oks.front(), "数据库结构版本一致（5）");
  EXPECT_EQ(oks.back(), "已回滚到 1.3.0");
  EXPECT_EQ(job.texts("step").front(),
            "回滚：ondrix-datalink-1.3.0-20250301-143005.tar.gz（仅程序）");
  // The job also updates the stored record of the host, not only the files on the server.
  EXPECT_EQ(store_->get(kSd)->at("products").at("ondrix-datalink").at("version"), "1.3.0");
}

TEST_F(RollbackBench, UnknownSchemaAsksWithoutMetadataAndWithTheProductStopped) {
  // An empty schema means no metadata file is written, so the recorded side is unknown while the
  // product still reports 7.
  const std::string b = datalink_upgraded("", "7");
  const std::string before = state_of(kSd, kDl, 18680);
  {
    ScriptedJob job;
    job.answer(false);
    // Answering no ends the job with UserAbort, and the state compared below must be unchanged.
    EXPECT_THROW(
        run_job(job, job_rollback, {{"host", kSd}, {"product", "ondrix-datalink"}, {"file", b}}),
        UserAbort);
    ASSERT_EQ(job.questions.size(), 1u);
    EXPECT_EQ(job.questions[0]["detail"][0],
              "无法核对数据库结构版本（备份时记录：没有记录，当前：7）。");
    EXPECT_EQ(job.questions[0]["danger"], true);
    EXPECT_EQ(state_of(kSd, kDl, 18680), before);
  }
  // The opposite case: the backup now records 5, but a stopped product cannot be asked for its
  // current version. One field in the metadata file is enough for the guard.
  on_host(kSd, "systemctl stop ondrix-datalink");
  on_host(kSd, "printf '%s\\n' '{\"schema_version\": \"5\"}' > " + b + ".json");
  ScriptedJob job;
  job.answer(false);
  EXPECT_THROW(
      run_job(job, job_rollback, {{"host", kSd}, {"product", "ondrix-datalink"}, {"file", b}}),
      UserAbort);
  ASSERT_EQ(job.questions.size(), 1u);
  EXPECT_EQ(job.questions[0]["detail"][0],
            "无法核对数据库结构版本（备份时记录：5，当前：读不到，服务没有正常运行）。");
  // Declining must not start a service that was stopped beforehand.
  EXPECT_EQ(trim(on_host(kSd, "systemctl is-active ondrix-datalink")), "inactive");
}

TEST_F(RollbackBench, FullRollbackSavesASnapshotThatItselfRollsBack) {
  const std::string b = datalink_upgraded("5", "5");
  // From here the two archives differ: the backup holds v1, and the snapshot taken during the
  // rollback holds after-upgrade. Reading this file tells which one was restored.
  on_host(kSd, std::string("echo after-upgrade > ") + kDl + "/data/note.txt");
  ScriptedJob job;
  run_job(job, job_rollback,
          {{"host", kSd}, {"product", "ondrix-datalink"}, {"file", b}, {"full", true}});
  EXPECT_EQ(job.texts("warn").front(),
            "外部数据库不在备份里：这次只恢复程序和 data/ 目录，数据库需要另行恢复");
  const auto infos = job.texts("info");
  std::string snap;
  for (const auto& i : infos) {
    if (starts_with(i, "回滚前的状态已另存为 "))
      snap = i.substr(std::string("回滚前的状态已另存为 ").size());
  }
  ASSERT_FALSE(snap.empty()) << Json(infos).dump();
  // The path lies between the fixed lead text and the full-width bracket, so cutting at both ends
  // leaves the bare file name to pass to the second rollback.
  snap = snap.substr(0, snap.find("（"));
  // The snapshot is named after the version being left, 1.3.1, not the one being restored.
  EXPECT_TRUE(starts_with(snap, std::string(kDlBackups) + "/ondrix-datalink-1.3.1-")) << snap;
  EXPECT_TRUE(ends_with(snap, ".tar.gz"));
  EXPECT_EQ(trim(on_host(kSd, std::string("cat ") + kDl + "/data/note.txt")), "v1");

  ScriptedJob list_job;
  Json list = run_job(list_job, job_list_backups, {{"host", kSd}, {"product", "ondrix-datalink"}});
  EXPECT_EQ(list["current_version"], "1.3.0");
  EXPECT_EQ(list["db_kind"], "external");
  EXPECT_EQ(list["current_schema_version"], "5");
  ASSERT_EQ(list["backups"].size(), 2u) << list.dump();
  // The snapshot, made later than the 20250301 backup, is expected first. It has no metadata, so
  // its schema version is null, while the older backup shows 5.
  EXPECT_EQ(list["backups"][0]["file"], snap);
  EXPECT_TRUE(list["backups"][0]["schema_version"].is_null());
  EXPECT_EQ(list["backups"][1]["schema_version"], "5");
  EXPECT_EQ(list["backups"][1]["version"], "1.3.0");

  // The snapshot has no metadata: the guard asks; yes undoes the rollback.
  ScriptedJob undo;
  undo.answer(true);
  run_job(undo, job_rollback,
          {{"host", kSd}, {"product", "ondrix-datalink"}, {"file", snap}, {"full", true}});
  EXPECT_EQ(undo.texts("ok").back(), "已回滚到 1.3.1");
  EXPECT_EQ(trim(on_host(kSd, std::string("cat ") + kDl + "/data/note.txt")), "after-upgrade");
}

TEST_F(RollbackBench, ProgramOnlyFromTarGzLeavesEveryDataFileAsItWas) {
  stop_java(kProc, "ondrix-report");
  on_host(kProc, std::string("rm -rf ") + kRp + " " + kRpBackups);
  place(kProc, std::string("ondrix-report ") + kRp + " --process --version 2.0.71");
  const std::string b =
      backup_of(kProc, "ondrix-report", kRp, kRpBackups, "2.0.71", "20250301-143005", "");
  stop_java(kProc, "ondrix-report");
  place(kProc, std::string("ondrix-report ") + kRp + " --process --version 2.0.72");
  // Leaves data different from the backup in several ways: a new nested file, a 100000-byte random
  // file and a deleted file. Restoring or removing any data file would change the checksums.
  on_host(kProc, std::string("cd ") + kRp +
                     " && mkdir -p data/work/sub && echo changed > data/work/sub/x.txt && "
                     "head -c 100000 /dev/urandom > data/blob.bin && rm -f "
                     "data/fake-behaviour.properties");
  const std::string sums = data_sums(kProc, kRp);
  // Without this check, two failed listings would both be empty and compare as equal.
  ASSERT_NE(sums.find("data/blob.bin"), std::string::npos);

  ScriptedJob job;
  run_job(job, job_rollback, {{"host", kProc}, {"product", "ondrix-report"}, {"file", b}});
  EXPECT_EQ(job.texts("ok").back(), "已回滚到 2.0.71");
  EXPECT_EQ(data_sums(kProc, kRp), sums);
  // Asks the running process, so the old version must have been started and not merely unpacked.
  EXPECT_EQ(trim(on_host(kProc, "curl -s http://127.0.0.1:9091/api/app/version")),
            "{\"version\":\"2.0.71\",\"name\":\"OndrixReport\"}");

  ScriptedJob list_job;
  Json list = run_job(list_job, job_list_backups, {{"host", kProc}, {"product", "ondrix-report"}});
  // For this product the schema fields are absent altogether, unlike the null that a datalink
  // backup without metadata gets.
  EXPECT_FALSE(list.contains("current_schema_version"));
  ASSERT_EQ(list["backups"].size(), 1u);
  EXPECT_FALSE(list["backups"][0].contains("schema_version"));
}

TEST_F(RollbackBench, AForgedFileIsRefusedBeforeAnyServerCommand) {
  const std::string bd = kRpBackups;
  // The names cover a path outside the folder, one that climbs out of it, a metadata file, a
  // database dump and an empty string. In the second, three steps up from
  // /opt/ondrix-backups/ondrix-report reach the root, so it means /etc/x.tar.gz.
  for (const std::string& file :
       {std::string("/etc/shadow.tar.gz"), bd + "/../../../etc/x.tar.gz",
        bd + "/ondrix-report-2.0.71-20250301-143005.tar.gz.json",
        bd + "/ondrix-report-db-2.0.71-20250301-143005.dump", std::string("")}) {
    SCOPED_TRACE(file);
    const size_t from = log_size();
    ScriptedJob job;
    const std::string err = error_of([&] {
      run_job(job, job_rollback, {{"host", kProc}, {"product", "ondrix-report"}, {"file", file}});
    });
    EXPECT_EQ(err, "备份文件不在备份目录里：" + file);
    // A path with "/.." or the wrong shape can be judged from its text alone, so the job must
    // refuse it before running anything on the server.
    if (file.find("/..") != std::string::npos || !backup_path_shape_ok(file)) {
      EXPECT_EQ(commands_since(from), std::vector<std::string>{}) << "a server command ran";
    } else {
      // Outside the folder: only the look for the installation ran, nothing
      // that names the file.
      for (const auto& c : commands_since(from)) EXPECT_EQ(c.find(file), std::string::npos) << c;
    }
  }
}

TEST_F(RollbackBench, EmbeddedH2ProgramOnlyWarnsAndGoesOn) {
  stop_java(kProc, "ondrix-datalink");
  on_host(kProc, std::string("rm -rf ") + kDl + " " + kDlBackups);
  // The relative H2 path puts the database under data/, the folder a program-only rollback leaves
  // alone. The database therefore stays at the newer schema.
  place(kProc, std::string("ondrix-datalink ") + kDl +
                   " --process --version 1.3.0 --db jdbc:h2:file:./data/db/meta --behaviour "
                   "schema_version=5");
  const std::string b =
      backup_of(kProc, "ondrix-datalink", kDl, kDlBackups, "1.3.0", "20250301-143005", "5");
  stop_java(kProc, "ondrix-datalink");
  place(kProc, std::string("ondrix-datalink ") + kDl +
                   " --process --version 1.3.1 --db jdbc:h2:file:./data/db/meta --behaviour "
                   "schema_version=7");
  ScriptedJob job;
  run_job(job, job_rollback, {{"host", kProc}, {"product", "ondrix-datalink"}, {"file", b}});
  // The schema moved from 5 to 7, as in the refused external case, but here the data is in the
  // backup. The job gives exactly one warning, pointing to the full rollback, and goes on without
  // a question.
  EXPECT_EQ(job.texts("warn"),
            std::vector<std::string>{
                "内置 H2 的结构已从 5 升级到 7；「仅程序」回滚后旧版本可能用不了现在的"
                "数据，建议选「程序 + 数据」"});
  EXPECT_EQ(job.texts("ok").back(), "已回滚到 1.3.0");
  EXPECT_TRUE(job.questions.empty());
}

}  // namespace
