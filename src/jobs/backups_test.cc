/*
 * Covers the two parts of the backup jobs that need no server: the rule for which paths may be
 * rolled back to, and the shaping of the list result. Both are plain functions of their arguments,
 * so the paths and records here are made up and never touched on disk.
 */
#include "jobs/backups.h"

#include <gtest/gtest.h>

namespace ondrix {
namespace {

TEST(BackupPathRule, OnlyBackupsInsideTheFolder) {
  const std::string bd = "/opt/ondrix-backups/ondrix-report";
  // The ".json" and ".dump" names fail on their suffix, although they lie in the right folder.
  // "ondrix-report.tar.gz" and "ondrix-report-old" begin like the folder but lack the "/" after
  // it. The relative name and the empty one fail too.
  struct Case {
    const char* file;
    bool ok;
  } cases[] = {
      {"/opt/ondrix-backups/ondrix-report/ondrix-report-2.0.71-20250301-143005.tar.gz", true},
      {"/opt/ondrix-backups/ondrix-report/ondrix-report-2.0.71-20250301-143005.dir", true},
      {"/opt/ondrix-backups/ondrix-report/ondrix-report-2.0.71-20250301-143005.tar.gz.json", false},
      {"/opt/ondrix-backups/ondrix-report/ondrix-report-db-2.0.71-20250301-143005.dump", false},
      {"/opt/ondrix-backups/ondrix-report/../../../etc/x.tar.gz", false},
      {"/opt/ondrix-backups/ondrix-report/sub/..x/../y.dir", false},
      {"/opt/ondrix-backups/ondrix-report.tar.gz", false},
      {"/opt/ondrix-backups/ondrix-report-old/x.tar.gz", false},
      {"/tmp/ondrix-report-2.0.71-20250301-143005.tar.gz", false},
      {"ondrix-report-2.0.71-20250301-143005.tar.gz", false},
      {"", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    EXPECT_EQ(backup_path_allowed(c.file, bd), c.ok);
    // A trailing slash on the configured folder must not change the answer.
    EXPECT_EQ(backup_path_allowed(c.file, bd + "/"), c.ok);
  }
  EXPECT_TRUE(backup_path_shape_ok("/anywhere/x.dir"));
  EXPECT_FALSE(backup_path_shape_ok("/anywhere/x.tar"));
}

TEST(BackupListResult, SchemaVersionsOnlyForTheSchemaVersionedProduct) {
  InstallInfo inst;
  inst.product = "ondrix-datalink";
  inst.version = "1.3.1";
  inst.db.kind = "external";
  const std::vector<BackupEntry> backups = {
      {"/b/ondrix-datalink-1.3.1-20250302-090000.tar.gz", 2048, "1.3.1", "2025-03-02 09:00"},
      {"/b/ondrix-datalink-1.3.0-20250301-143005.tar.gz", 1024, "1.3.0", "2025-03-01 14:30"},
  };
  // Only the older backup has metadata, so the first entry below gets a null schema_version and
  // the second gets "5".
  const std::map<std::string, Json> metas = {
      {"/b/ondrix-datalink-1.3.0-20250301-143005.tar.gz", Json{{"schema_version", "5"}}}};
  Json got = backup_list_result(inst, "/b", backups, "7", metas);
  // Compares the whole object, so a key added to the result has to be added here as well.
  EXPECT_EQ(got, Json::parse(R"({
    "backup_dir": "/b", "current_version": "1.3.1", "db_kind": "external",
    "backups": [
      {"file": "/b/ondrix-datalink-1.3.1-20250302-090000.tar.gz", "size": 2048, "version": "1.3.1",
       "time": "2025-03-02 09:00", "schema_version": null},
      {"file": "/b/ondrix-datalink-1.3.0-20250301-143005.tar.gz", "size": 1024, "version": "1.3.0",
       "time": "2025-03-01 14:30", "schema_version": "5"}],
    "current_schema_version": "7"})"));
  EXPECT_TRUE(
      backup_list_result(inst, "/b", {}, std::nullopt, {})["current_schema_version"].is_null());
  // Without backups the list is an empty array, not null.
  EXPECT_EQ(backup_list_result(inst, "/b", {}, std::nullopt, {})["backups"], Json::array());

  // Only the product changes; the schema version "7" and the metadata are still passed in and must
  // leave no trace in the result.
  inst.product = "ondrix-report";
  got = backup_list_result(inst, "/b", backups, "7", metas);
  EXPECT_FALSE(got.contains("current_schema_version"));
  EXPECT_FALSE(got["backups"][1].contains("schema_version"));
}

}  // namespace
}  // namespace ondrix
