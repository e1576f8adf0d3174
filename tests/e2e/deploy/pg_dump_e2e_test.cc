// The metadata-database dump before an upgrade, against the bench's real
// PostgreSQL from a real sshd host: the wizard's properties file read
// through sudo, the dump made by the server's pg_dump in custom format and
// restored with pg_restore into a scratch database, and the password kept
// out of the session log and every event. Needs root (exit 77 otherwise).
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "core/log.h"
#include "core/output.h"
#include "deploy/pg_dump.h"
#include "inspect/install.h"
#include "support/bench_host.h"
#include "support/scripted_job.h"

namespace fs = std::filesystem;
using namespace ondrix;
using namespace ondrix::bench;

namespace {

constexpr const char* kHost = "pgd";
constexpr const char* kDir = "/opt/ondrix-datalink";
constexpr const char* kBdir = "/opt/ondrix-backups/ondrix-datalink";
constexpr const char* kProps = "/opt/ondrix-datalink/data/datalink.properties";

// A statement run by the cluster's superuser through its socket.
std::string psql_su(const Json& pg, const std::string& db, const std::string& sql) {
  // -X ignores any psqlrc, and -q with -At leaves bare values, so a trimmed result compares
  // directly with a literal. Errors are merged into the returned text, which makes a failed
  // statement show up in the comparison. The db argument goes in unquoted and must be a plain
  // name.
  return sh("runuser -u postgres -- " + pg["bin"].get<std::string>() + "/psql -X -q -At -h " +
            shell_quote(pg["socket"].get<std::string>()) + " -p " +
            std::to_string(pg["port"].get<int>()) + " -d " + db + " -c " + shell_quote(sql) +
            " 2>&1");
}

// Fixture that places the product again before each test, since a test may leave a rewritten
// properties file behind. The session log is opened once and shared by the whole suite.
class PgDumpBench : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // Only returns here; the skip itself is reported for each test in SetUp.
    if (geteuid() != 0) return;
    tmp_ = open_suite_log("pgdump-e2e");
  }
  static void TearDownTestSuite() { close_suite_log(tmp_); }
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "the bench needs root";
    ASSERT_TRUE(host_json(kHost).is_object()) << "bench host is not up";
    pg_ = pg_json();
    ASSERT_TRUE(pg_.is_object() && pg_["hosts_jdbc_url"].is_string())
        << "no bench PostgreSQL (BENCH_PG_JSON)";
    url_ = pg_["hosts_jdbc_url"].get<std::string>();
    password_ = pg_["password"].get<std::string>();
    place(kHost, std::string("ondrix-datalink ") + kDir + " --db " + url_,
          "PLACE_DB_USER=" + shell_quote(pg_["user"].get<std::string>()) +
              " PLACE_DB_PASSWORD=" + shell_quote(password_));
    // The tests compare complete folder listings, so a dump or credentials file left by an earlier
    // run would fail them. The glob reaches the staging folder of each account under /home.
    on_host(kHost, std::string("rm -rf ") + kBdir + " /home/*/.ondrix-staging");
  }

  // The properties file in another of the forms Java reads, still root's
  // and 0600, so that a sudo account reads it through sudo.
  void write_props(const std::string& user_line, const std::string& password_line) {
    // printf repeats its format for each argument, so the three quoted strings become three lines.
    // Quoting each one carries any shell characters in the password through unchanged.
    on_host(kHost, "printf '%s\\n' " + shell_quote("DB_URL=" + url_) + " " +
                       shell_quote(user_line) + " " + shell_quote(password_line) + " > " + kProps +
                       " && chmod 600 " + kProps);
  }

  static std::string log_text() {
    std::ifstream in(*LOG().path());
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  // Whether the password shows anywhere the operator or the log could see.
  void expect_no_password(const ScriptedJob& job) {
    // The log belongs to the suite and the events to one job, so a password logged by an earlier
    // test fails here too.
    EXPECT_EQ(log_text().find(password_), std::string::npos) << "the session log holds it";
    EXPECT_EQ(Json(job.events).dump().find(password_), std::string::npos) << "an event holds it";
    EXPECT_EQ(Json(job.questions).dump().find(password_), std::string::npos);
  }

  static fs::path tmp_;
  Json pg_;
  std::string url_, password_;
};
fs::path PgDumpBench::tmp_;

// The properties forms "DB_PASSWORD: x" and "DB_PASSWORD x" escape the
// log's masking of assignments: the sudo read of the file must log nothing.
TEST_F(PgDumpBench, DumpOfferedMadeRestorableAndThePasswordNowhere) {
  // Java properties accept a colon or plain white space between key and value as well as an equals
  // sign. Both passes must therefore read the same user and password.
  for (const char* form : {"DB_PASSWORD: ", "DB_PASSWORD "}) {
    SCOPED_TRACE(form);
    write_props("DB_USERNAME: meta", form + password_);
    ScriptedJob job;
    // Declared after the job, so it is destroyed first and never outlives the object it points to.
    CurrentJobScope scope(&job);
    auto r = login(kHost, "sudopw");
    InstallInfo inst = inspect_install(*r, "ondrix-datalink", kDir);
    ASSERT_EQ(inst.db.url, url_);

    // The answer is scripted before the call that asks for it: take the dump, and do not claim a
    // backup made by hand.
    job.answer(Json{{"pg_dump", true}, {"backed_up", false}});
    ExternalDbBackup choice =
        confirm_external_db_backup(*r, "ondrix-datalink", inst, kBdir, "20250301-143005");
    // Fatal on purpose, because the next line dereferences the optional.
    ASSERT_TRUE(choice.dump) << Json(job.questions).dump();
    const PgDumpTarget& t = *choice.dump;
    EXPECT_EQ(t.user, "meta");
    EXPECT_EQ(t.password, password_);
    EXPECT_EQ(t.port, pg_["port"].get<int>());
    // The name joins the product key, "-db-", the version 1.3.0 and the stamp passed in above.
    EXPECT_EQ(t.out, std::string(kBdir) + "/ondrix-datalink-db-1.3.0-20250301-143005.dump");

    const std::string staging = r->home() + "/.ondrix-staging/ondrix-datalink";
    EXPECT_EQ(run_pg_dump(*r, t, staging), t.out);
    EXPECT_EQ(job.texts("step").back(), "备份元数据库（pg_dump meta@" +
                                            pg_["hosts_host"].get<std::string>() + ":" +
                                            std::to_string(t.port) + "/meta）");
    EXPECT_TRUE(starts_with(job.texts("ok").back(), "元数据库已备份：" + t.out + "（"));
    // The dump holds the whole metadata database, so only its owner may read it.
    EXPECT_EQ(trim(on_host(kHost, "stat -c %a " + t.out)), "600");
    EXPECT_EQ(trim(on_host(kHost, std::string("ls -A ") + kBdir)),
              "ondrix-datalink-db-1.3.0-20250301-143005.dump");
    EXPECT_EQ(trim(on_host(kHost, "ls -A " + staging)), "") << "the credentials file stayed";

    // Custom format, restorable into a scratch database.
    const std::string scratch = "scratch_pgd";
    // Clears a scratch database left by an interrupted run, which would make the CREATE fail. The
    // two statements go in separate calls because psql runs one -c string as a single transaction,
    // where CREATE DATABASE is not allowed.
    psql_su(pg_, "postgres", "DROP DATABASE IF EXISTS " + scratch);
    psql_su(pg_, "postgres", "CREATE DATABASE " + scratch + " OWNER meta");
    int rc = 0;
    // pg_restore refuses a plain SQL script, so exit code 0 also shows that the dump is an
    // archive. With --no-owner the restored objects belong to meta, who owns the scratch database.
    const std::string restore =
        on_host(kHost,
                "PGPASSWORD=" + shell_quote(password_) + " pg_restore --no-owner -h " +
                    pg_["hosts_host"].get<std::string>() + " -p " + std::to_string(t.port) +
                    " -U meta -d " + scratch + " " + t.out,
                &rc);
    EXPECT_EQ(rc, 0) << restore;
    // Ordering by id inside the aggregate fixes the string, whatever order the rows are stored in.
    EXPECT_EQ(
        trim(psql_su(pg_, scratch, "SELECT string_agg(name, ',' ORDER BY id) FROM datasource")),
        "bench-a,bench-b");
    psql_su(pg_, "postgres", "DROP DATABASE IF EXISTS " + scratch);

    expect_no_password(job);
    // The next pass uses the same stamp and expects exactly one file in this folder.
    on_host(kHost, std::string("rm -rf ") + kBdir);
  }
}

TEST_F(PgDumpBench, AFailingPgDumpGivesItsMessageAndLeavesNothing) {
  ScriptedJob job;
  CurrentJobScope scope(&job);
  auto r = login(kHost, "nopass");
  InstallInfo inst = inspect_install(*r, "ondrix-datalink", kDir);
  std::optional<PgDumpTarget> t =
      pg_dump_target(*r, "ondrix-datalink", inst, kBdir, "20250301-143005");
  ASSERT_TRUE(t);
  // Only the database name changes; server, port and login stay valid, so the failure comes from
  // pg_dump's own connection to the missing database.
  t->db = "nosuchdb";
  const std::string staging = r->home() + "/.ondrix-staging/ondrix-datalink";
  try {
    run_pg_dump(*r, *t, staging);
    // FAIL records the failure and returns from the test, so the catch below does not swallow it.
    FAIL() << "the dump of a missing database passed";
  } catch (const DeployError& e) {
    const std::string msg = e.what();
    EXPECT_TRUE(starts_with(msg, "升级前备份元数据库失败（没有对服务器做任何改动）：")) << msg;
    EXPECT_NE(msg.find("\"nosuchdb\" does not exist"), std::string::npos) << msg;
    EXPECT_EQ(e.hint(),
              "常见原因：服务器上的 pg_dump 版本比数据库低、账号没有备份权限。请手动备份数据库后"
              "重新升级，勾选「我已自行备份」");
  }
  // With stderr merged in, a missing folder would print an error and fail the check: the folder
  // must exist and be empty.
  EXPECT_EQ(trim(on_host(kHost, std::string("ls -A ") + kBdir + " 2>&1")), "");
  EXPECT_EQ(trim(on_host(kHost, "ls -A " + staging)), "") << "the credentials file stayed";
  expect_no_password(job);
}

TEST_F(PgDumpBench, NoOfferWhenTheFileNamesAnotherDatabaseOrNoUser) {
  ScriptedJob job;
  CurrentJobScope scope(&job);
  auto r = login(kHost);
  InstallInfo inst = inspect_install(*r, "ondrix-datalink", kDir);
  // The control case: with nothing altered a target is offered, so each refusal below comes from
  // the one change made before it.
  EXPECT_TRUE(pg_dump_target(*r, "ondrix-datalink", inst, kBdir, "20250301-143005"));
  InstallInfo other = inst;
  // Same server and database, yet one extra URL parameter is enough for the file's URL to count as
  // a different one.
  other.db.url = url_ + "?sslmode=disable";
  EXPECT_FALSE(pg_dump_target(*r, "ondrix-datalink", other, kBdir, "20250301-143005"));
  // The file gets url_ back as its URL, which still matches inst, so the empty user name is what
  // rules the dump out.
  write_props("DB_USERNAME=", "DB_PASSWORD=x");
  EXPECT_FALSE(pg_dump_target(*r, "ondrix-datalink", inst, kBdir, "20250301-143005"));
}

}  // namespace
