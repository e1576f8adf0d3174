/*
 * Checks the backup of an external PostgreSQL database, from its JDBC address to the operator's
 * answer. PgDumpScriptRun writes the env lines of a target to a file, names that file in the
 * script values and runs the rendered script in local bash. A fake pg_dump notes what reached it,
 * so a run is judged by exit code, leftover files and that note. The form tests queue their
 * answers before the call and afterwards read the questions the scripted job recorded.
 */
#include "deploy/pg_dump.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "core/scripts.h"
#include "core/text.h"
#include "inspect/install.h"
#include "support/local_bash.h"
#include "support/scripted_job.h"

namespace ondrix {
namespace {

namespace fs = std::filesystem;

// A missing port becomes 5432 and the scheme matches in upper case too. Among the refused
// addresses are two hosts, an IPv6 literal, an empty port and 99999, which is above the highest
// port, 65535.
TEST(ParsePgJdbc, AcceptsOneHostAndADatabaseOnly) {
  struct Case {
    const char* url;
    bool ok;
    const char* host;
    int port;
    const char* db;
  } cases[] = {
      {"jdbc:postgresql://dbhost:6543/meta?sslmode=require&ApplicationName=x", true, "dbhost", 6543,
       "meta"},
      {"JDBC:POSTGRESQL://h/d", true, "h", 5432, "d"},
      {"jdbc:postgresql://10.0.0.5/meta_db", true, "10.0.0.5", 5432, "meta_db"},
      {"jdbc:postgresql://h1,h2/d", false},
      {"jdbc:postgresql://[::1]/d", false},
      {"jdbc:postgresql://h/", false},
      {"jdbc:postgresql://h/d/x", false},
      {"jdbc:postgresql://h/d;ssl=true", false},
      {"jdbc:postgresql://h:/d", false},
      {"jdbc:postgresql://h:99999/d", false},
      {"jdbc:mysql://h/d", false},
      {"jdbc:postgresql:///d", false},
      {"", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    auto j = parse_pg_jdbc(c.url);
    ASSERT_EQ(j.has_value(), c.ok);
    // Refused rows leave host and db null, and comparing a std::string with a null pointer is
    // undefined, so they must stop here.
    if (!c.ok) continue;
    EXPECT_EQ(j->host, c.host);
    EXPECT_EQ(j->port, c.port);
    EXPECT_EQ(j->db, c.db);
  }
}

// For "a=1=2&a=3=4" the first item gives "1=2" and the second replaces it with "3=4". "flag" has
// no equals sign and is dropped, and "%41" stays as written instead of being decoded to "A".
TEST(ParsePgJdbc, QueryItemsSplitAtTheFirstEqualsLaterOnesWin) {
  auto j =
      parse_pg_jdbc("jdbc:postgresql://h/d?sslmode=require&ApplicationName=x&flag&a=1=2&a=3=4");
  ASSERT_TRUE(j);
  EXPECT_EQ(j->params, (std::map<std::string, std::string>{
                           {"sslmode", "require"}, {"ApplicationName", "x"}, {"a", "3=4"}}));
  j = parse_pg_jdbc("jdbc:postgresql://h/d?a=1=2&b=%41");
  ASSERT_TRUE(j);
  EXPECT_EQ(j->params.at("a"), "1=2");
  EXPECT_EQ(j->params.at("b"), "%41");
}

PgDumpTarget target() {
  PgDumpTarget t;
  t.host = "dbhost";
  t.port = 6543;
  t.db = "meta";
  t.user = "meta";
  t.password = "pa ss'word";
  t.out = "/opt/ondrix-backups/ondrix-datalink/ondrix-datalink-db-1.3.0-20250301-143005.dump";
  return t;
}

TEST(PgEnvLines, PasswordQuotedSslModeOnlyWhenAsked) {
  PgDumpTarget t = target();
  // Inside single quotes a quote cannot be escaped, so the text is closed, the quote added in
  // double quotes, and the text reopened. An empty password still gets its line, as PGPASSWORD=''.
  EXPECT_EQ(pg_env_lines(t),
            (std::vector<std::string>{"PGPASSWORD='pa ss'\"'\"'word'", "PGCONNECT_TIMEOUT=15"}));
  t.params["sslmode"] = "require";
  t.password = "";
  EXPECT_EQ(pg_env_lines(t), (std::vector<std::string>{"PGPASSWORD=''", "PGCONNECT_TIMEOUT=15",
                                                       "PGSSLMODE=require"}));
}

TEST(PgDumpScript, NeverCarriesThePassword) {
  PgDumpTarget t = target();
  t.password = "s3cret-Pw";
  const std::string text = script_source("pg_dump.sh", pg_dump_values(t, "/root/.pgenv-0a1b2c3d"));
  EXPECT_EQ(text.find("s3cret-Pw"), std::string::npos);
  // Proves that the values were filled in, so the missing password above is not just the result of
  // an empty text.
  EXPECT_NE(text.find("-p 6543 -U meta -d meta -Fc"), std::string::npos) << text;
}

// The dump script with real bash and a pg_dump stand-in that records what
// it was given and writes (or fails to write) its output file.
class PgDumpScriptRun : public ::testing::Test {
 protected:
  // The fake pg_dump adds a line to its note if the env file still exists when it starts, which
  // breaks the exact comparison in the tests. It writes "partial" before it looks at FAIL, so a
  // failing run leaves a half-written file for the script to remove.
  void SetUp() override {
    for (const char* t : {"rm", "mkdir", "mv", "cut"}) sh_.tool(t);
    sh_.write(sh_.root() / "bin" / "pg_dump",
              "#!/bin/bash\n"
              "echo \"$PGPASSWORD|$PGCONNECT_TIMEOUT|${PGSSLMODE-unset}|$*\" > \"$SEEN\"\n"
              "[ -e \"$EF_CHECK\" ] && echo 'env file still there' >> \"$SEEN\"\n"
              "while [ $# -gt 0 ]; do [ \"$1\" = -f ] && out=$2; shift; done\n"
              "echo partial > \"$out\"\n"
              "if [ -n \"$FAIL\" ]; then echo 'pg_dump: error: server version mismatch' >&2; "
              "exit 1; fi\n"
              "echo dumpdata >> \"$out\"\n",
              0755);
    ef_ = (sh_.root() / "stage" / ".pgenv-0a1b2c3d").string();
    t_ = target();
    t_.out = (sh_.root() / "bk" / "new" / "x.dump").string();
    t_.params["sslmode"] = "verify-full";
    sh_.write(ef_, join(pg_env_lines(t_), "\n") + "\n", 0600);
  }
  LocalBash::Result run(const std::string& env) {
    return sh_.run(script_source("pg_dump.sh", pg_dump_values(t_, ef_)),
                   "SEEN=" + shell_quote((sh_.root() / "seen").string()) +
                       " EF_CHECK=" + shell_quote(ef_) + " " + env);
  }
  std::string seen() {
    std::ifstream in(sh_.root() / "seen");
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  LocalBash sh_{"pgdump"};
  std::string ef_;
  PgDumpTarget t_;
};

TEST_F(PgDumpScriptRun, ReadsAndDeletesTheEnvFileFirstAndRenamesTheFinishedDump) {
  LocalBash::Result r = run("");
  ASSERT_EQ(r.code, 0) << r.out;
  // The exact text also shows that the env file was gone before pg_dump started, and that the dump
  // is written under a .tmp name until it is complete.
  EXPECT_EQ(seen(), "pa ss'word|15|verify-full|-h dbhost -p 6543 -U meta -d meta -Fc -f " + t_.out +
                        ".tmp\n");
  EXPECT_FALSE(fs::exists(ef_));
  EXPECT_FALSE(fs::exists(t_.out + ".tmp"));
  std::ifstream in(t_.out);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "partial\ndumpdata\n");
  EXPECT_EQ((fs::status(t_.out).permissions() & fs::perms::all),
            fs::perms::owner_read | fs::perms::owner_write);
  ASSERT_TRUE(script_payload(r.out));
  EXPECT_TRUE(starts_with(first_of(parse_kv(*script_payload(r.out)).value("size", Json())), "4"))
      << r.out;
}

TEST_F(PgDumpScriptRun, AFailedDumpLeavesNoFileAndNoEnvFile) {
  LocalBash::Result r = run("FAIL=1");
  EXPECT_EQ(r.code, 1);
  EXPECT_FALSE(script_payload(r.out));
  EXPECT_FALSE(fs::exists(ef_));
  EXPECT_FALSE(fs::exists(t_.out));
  // The fake had already written to the .tmp file when it exited with 1, so its absence means the
  // script removed it.
  EXPECT_FALSE(fs::exists(t_.out + ".tmp"));
}

TEST_F(PgDumpScriptRun, AFolderThatCannotBeMadeFailsBeforePgDumpRuns) {
  // A plain file named bk makes it impossible to create bk/new. The env file must be gone even on
  // this early exit, because it holds the password.
  sh_.write(sh_.root() / "bk", "a file where the folder should be");
  LocalBash::Result r = run("");
  EXPECT_EQ(r.code, 1);
  EXPECT_FALSE(fs::exists(sh_.root() / "seen"));
  EXPECT_FALSE(fs::exists(ef_));
}

// The last non-blank line of the error text wins, then the last line of the output, then the exit
// code. " \n" counts as blank, which is why the second case falls back to "last line".
TEST(PgDumpFailureDetail, LastErrorLineThenOutputThenExitCode) {
  EXPECT_EQ(pg_dump_failure_detail(1, "x\n", "pg_dump: a\npg_dump: error: b\n\n"),
            "pg_dump: error: b");
  EXPECT_EQ(pg_dump_failure_detail(1, "first\nlast line\n", " \n"), "last line");
  EXPECT_EQ(pg_dump_failure_detail(2, "", ""), "pg_dump 退出码 2");
}

class ExternalDbForm : public ::testing::Test {
 protected:
  ExternalDbForm() : scope_(&job_) {
    inst_.dir = "/opt/ondrix-datalink";
    inst_.db.kind = "external";
    inst_.db.desc = "外部数据库 postgresql @ dbhost";
  }
  ScriptedJob job_;
  // Keeps a pointer to job_, so it must be declared after it: members are destroyed in reverse
  // order, and the scope has to end first.
  CurrentJobScope scope_;
  InstallInfo inst_;
};

TEST_F(ExternalDbForm, OfferedDumpIsTickedByDefaultAndNamesItsFile) {
  job_.answer(Json{{"pg_dump", true}, {"backed_up", false}});
  ExternalDbBackup got = ask_external_db_backup("ondrix-datalink", inst_, target());
  ASSERT_TRUE(got.dump);
  EXPECT_FALSE(got.cancelled);
  ASSERT_EQ(job_.questions.size(), 1u);
  const Json& q = job_.questions[0];
  EXPECT_EQ(q["title"], "升级前确认：元数据库已备份");
  EXPECT_EQ(q["detail"][0],
            "这台 Ondrix DodaDivu 使用外部元数据库：外部数据库 postgresql @ dbhost。");
  ASSERT_EQ(q["fields"].size(), 2u);
  EXPECT_EQ(q["fields"][0]["key"], "pg_dump");
  EXPECT_EQ(q["fields"][0]["default"], "1");
  EXPECT_EQ(q["fields"][0]["type"], "checkbox");
  EXPECT_EQ(q["fields"][0]["help"],
            "备份到 " + target().out + "（pg_dump 自定义格式，可用 pg_restore 恢复）");
  EXPECT_EQ(q["fields"][1]["label"], "我已自行备份元数据库，需要时能从备份恢复");
  EXPECT_EQ(q["fields"][1]["default"], "");
}

// Answers may arrive as text: "false" and "0" count as unticked, while " On " counts as ticked
// despite its spaces and capital. The first answer ticks neither box, so the form comes back with
// an error.
TEST_F(ExternalDbForm, OnlyOwnBackupTickedMakesNoDumpNeitherAsksAgain) {
  job_.answer(Json{{"pg_dump", "false"}, {"backed_up", "false"}});
  job_.answer(Json{{"pg_dump", "0"}, {"backed_up", " On "}});
  ExternalDbBackup got = ask_external_db_backup("ondrix-datalink", inst_, target());
  EXPECT_FALSE(got.dump);
  EXPECT_FALSE(got.cancelled);
  ASSERT_EQ(job_.questions.size(), 2u);
  EXPECT_EQ(job_.questions[1]["error"], "请先备份元数据库，并勾选确认（或勾选用 pg_dump 备份）");
}

TEST_F(ExternalDbForm, WithoutADumpOnlyTheOwnConfirmationIsAsked) {
  job_.answer(Json{{"backed_up", ""}});
  job_.answer(Json{{"backed_up", "TRUE"}});
  // Without a target there is nothing to dump, so the form loses its pg_dump box and the error
  // text no longer offers that choice.
  ExternalDbBackup got = ask_external_db_backup("ondrix-datalink", inst_, std::nullopt);
  EXPECT_FALSE(got.dump);
  ASSERT_EQ(job_.questions.size(), 2u);
  ASSERT_EQ(job_.questions[0]["fields"].size(), 1u);
  EXPECT_EQ(job_.questions[0]["fields"][0]["label"], "我已备份元数据库，需要时能从备份恢复");
  EXPECT_EQ(job_.questions[1]["error"], "请先备份元数据库，并勾选确认");
}

// A caller has to look at cancelled before dump: dump is false here and also when the operator
// relies on a backup of their own.
TEST_F(ExternalDbForm, CancellingTheFormIsNoErrorButACancel) {
  job_.cancel_next();
  ExternalDbBackup got = ask_external_db_backup("ondrix-datalink", inst_, target());
  EXPECT_TRUE(got.cancelled);
  EXPECT_FALSE(got.dump);
}

}  // namespace
}  // namespace ondrix
