#include "deploy/backups.h"

#include <gtest/gtest.h>

#include "core/regex.h"

namespace ondrix {
namespace {

TEST(BackupNames, DirectoriesAndNames) {
  EXPECT_EQ(default_backup_dir("/opt/ondrix-report", "ondrix-report"),
            "/opt/ondrix-backups/ondrix-report");
  EXPECT_EQ(default_backup_dir("/opt/ondrix-report/", "ondrix-report"),
            "/opt/ondrix-backups/ondrix-report");
  EXPECT_EQ(default_backup_dir("/srv", "ondrix-wall"), "/ondrix-backups/ondrix-wall");
  EXPECT_EQ(default_backup_dir("/data/apps/dl", "ondrix-datalink"),
            "/data/apps/ondrix-backups/ondrix-datalink");

  EXPECT_EQ(backup_name("ondrix-report", "2.0.71", "20250301-143005"),
            "ondrix-report-2.0.71-20250301-143005.tar.gz");
  EXPECT_EQ(backup_name("ondrix-report", "2.0 beta/1+x", "20250301-143005", false),
            "ondrix-report-2.0_beta_1_x-20250301-143005.dir");
  EXPECT_EQ(backup_name("ondrix-wall", "未知", "20250301-143005"),
            "ondrix-wall-未知-20250301-143005.tar.gz");
  EXPECT_EQ(db_dump_name("ondrix-datalink", "0.2.0", "20250301-143005"),
            "ondrix-datalink-db-0.2.0-20250301-143005.dump");
  EXPECT_TRUE(Regex(R"(^\d{8}-\d{6}$)").contains(backup_stamp()));
}

TEST(BackupNames, ListingLines) {
  struct Case {
    const char* line;
    const char* version;
    const char* time;
    long long size;
  } cases[] = {
      {"/opt/ondrix-backups/ondrix-report/ondrix-report-2.0.71-20250301-143005.tar.gz|120",
       "2.0.71", "2025-03-01 14:30", 120 * 1024},
      {"/b/ondrix-datalink-0.3.0_rc1-20241231-235959.dir|4", "0.3.0_rc1", "2024-12-31 23:59", 4096},
      {"/b/ondrix-wall-未知-20250301-143005.tar.gz|8", "?", "?", 8192},
      {"/b/ondrix-wall-2.0-20250301-1430.tar.gz|", "?", "?", 0},
      {"/my-backups/ondrix-wall-2.1-20250301-143005.tar.gz|1", "2.1", "2025-03-01 14:30", 1024},
      {"/b/ondrix-wall-2.1-20250301-143005.tar.gz|99999999999999999", "2.1", "2025-03-01 14:30", 0},
  };
  for (const auto& c : cases) {
    BackupEntry e = parse_backup_line(c.line);
    SCOPED_TRACE(c.line);
    EXPECT_EQ(e.file, std::string(c.line).substr(0, std::string(c.line).find('|')));
    EXPECT_EQ(e.version, c.version);
    EXPECT_EQ(e.time, c.time);
    EXPECT_EQ(e.size, c.size);
  }
}

TEST(DbDumpsToPrune, SelectsOnlyOwnOlderDumps) {
  const std::vector<std::string> names = {
      "ondrix-datalink-db-0.2.0-20250101-000000.dump",
      "ondrix-datalink-db-0.3.0-20250201-000000.dump",
      "ondrix-datalink-db-0.3.0-20250201-000000.dump.tmp",
      "ondrix-report-db-2.0-20250101-000000.dump",
      "notes.txt",
  };
  const std::string p = "ondrix-datalink";
  EXPECT_EQ(db_dumps_to_prune(names, p, 1, std::nullopt),
            std::vector<std::string>{"ondrix-datalink-db-0.2.0-20250101-000000.dump"});
  EXPECT_TRUE(
      db_dumps_to_prune(
          names, p, 1,
          "/opt/ondrix-backups/ondrix-datalink/ondrix-datalink-db-0.2.0-20250101-000000.dump")
          .empty());
  // keep_n 0 or below: every match except keep.
  EXPECT_EQ(db_dumps_to_prune(names, p, 0, "ondrix-datalink-db-0.3.0-20250201-000000.dump"),
            std::vector<std::string>{"ondrix-datalink-db-0.2.0-20250101-000000.dump"});
  EXPECT_EQ(db_dumps_to_prune(names, p, -2, std::nullopt).size(), 2u);

  // Order: newest stamp first, then later names first; duplicates once;
  // non-ASCII versions and look-alike products never match.
  const std::vector<std::string> more = {
      "ondrix-datalink-db-0.1-20250301-000000.dump",  "ondrix-datalink-db-0.9-20250301-000000.dump",
      "ondrix-datalink-db-0.9-20250301-000000.dump",  "ondrix-datalink-db-9.9-20240101-000000.dump",
      "ondrix-datalink-db-未知-20200101-000000.dump", "ondrixXdatalink-db-0.1-20200101-000000.dump",
      "ondrix-datalink-db--20200101-000000.dump",
  };
  EXPECT_EQ(db_dumps_to_prune(more, p, 1, std::nullopt),
            (std::vector<std::string>{"ondrix-datalink-db-0.1-20250301-000000.dump",
                                      "ondrix-datalink-db-9.9-20240101-000000.dump"}));
}

}  // namespace
}  // namespace ondrix
