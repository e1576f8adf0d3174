/*
 * Checks the backup catalogue at two levels. The naming, parsing, pruning and metadata functions
 * get literal input and exact expected results. The shell scripts behind the estimate and the
 * listings are run by a local bash on folders made for the test; their output goes through
 * script_payload and parse_kv and then, for estimates, backups and metadata, into the readers of
 * the catalogue. That way a change of format on either side, script or reader, shows up as a
 * failure here. Each test builds its own data, so none depends on another having run.
 */
#include "deploy/backups.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "core/errors.h"
#include "core/regex.h"
#include "core/scripts.h"
#include "core/text.h"
#include "support/local_bash.h"

namespace ondrix {
namespace {

// The parent folder is taken after a trailing slash is dropped; otherwise "/opt/ondrix-report/"
// would place the backups inside the installation. For "/srv" the parent is the root, and the
// result must begin with one slash, not two.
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
  // The space, the slash and the plus sign each become one underscore, so "2.0 beta/1+x" gives
  // "2.0_beta_1_x". A slash left in the name would point into a subfolder.
  EXPECT_EQ(backup_name("ondrix-report", "2.0 beta/1+x", "20250301-143005", false),
            "ondrix-report-2.0_beta_1_x-20250301-143005.dir");
  // Letters of any script survive in the name, although parse_backup_line later reports such a
  // version as "?".
  EXPECT_EQ(backup_name("ondrix-wall", "未知", "20250301-143005"),
            "ondrix-wall-未知-20250301-143005.tar.gz");
  EXPECT_EQ(db_dump_name("ondrix-datalink", "0.2.0", "20250301-143005"),
            "ondrix-datalink-db-0.2.0-20250301-143005.dump");
  // The stamp comes from the clock, so only its shape can be checked: eight digits, a hyphen, six
  // digits.
  EXPECT_TRUE(Regex(R"(^\d{8}-\d{6}$)").contains(backup_stamp()));
}

// Name and size are judged separately: a name that does not match gives "?" for version and time
// but keeps its size, as 8 KiB gives 8192. A stamp with a four-digit time does not match, and an
// empty size counts as 0. In the last case the number itself fits a long long, but multiplied by
// 1024 it would overflow, so the size is 0. Hyphens in the folder part must not disturb the split
// of the name.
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
    // The path is expected back unchanged even when its name does not match, since the file must
    // still be found by it.
    EXPECT_EQ(e.file, std::string(c.line).substr(0, std::string(c.line).find('|')));
    EXPECT_EQ(e.version, c.version);
    EXPECT_EQ(e.time, c.time);
    EXPECT_EQ(e.size, c.size);
  }
}

// Pruning works from bare file names, so the choice rests on the stamp in the name and not on
// modification times. Unfinished .tmp items, another product's dumps and unrelated files are
// neither deleted nor counted towards keep_n.
TEST(DbDumpsToPrune, SelectsOnlyOwnOlderDumps) {
  const std::vector<std::string> names = {
      "ondrix-datalink-db-0.2.0-20250101-000000.dump",
      "ondrix-datalink-db-0.3.0-20250201-000000.dump",
      "ondrix-datalink-db-0.3.0-20250201-000000.dump.tmp",
      "ondrix-report-db-2.0-20250101-000000.dump",
      "notes.txt",
  };
  const std::string p = "ondrix-datalink";
  // Two names match. The February dump takes the one kept place, which leaves the January dump to
  // delete.
  EXPECT_EQ(db_dumps_to_prune(names, p, 1, std::nullopt),
            std::vector<std::string>{"ondrix-datalink-db-0.2.0-20250101-000000.dump"});
  // The dump to keep may be given as a full path while the list holds bare names, so the
  // comparison has to use the last path component. Here it protects the only candidate.
  EXPECT_TRUE(
      db_dumps_to_prune(
          names, p, 1,
          "/opt/ondrix-backups/ondrix-datalink/ondrix-datalink-db-0.2.0-20250101-000000.dump")
          .empty());
  // keep_n 0 or below: every match except keep.
  EXPECT_EQ(db_dumps_to_prune(names, p, 0, "ondrix-datalink-db-0.3.0-20250201-000000.dump"),
            std::vector<std::string>{"ondrix-datalink-db-0.2.0-20250101-000000.dump"});
  // A negative count acts like 0: both matching dumps are picked, with no index before the start
  // of the list.
  EXPECT_EQ(db_dumps_to_prune(names, p, -2, std::nullopt).size(), 2u);

  // Order: newest stamp first, then later names first; duplicates once;
  // non-ASCII versions and look-alike products never match.
  const std::vector<std::string> more = {
      "ondrix-datalink-db-0.1-20250301-000000.dump",  "ondrix-datalink-db-0.9-20250301-000000.dump",
      "ondrix-datalink-db-0.9-20250301-000000.dump",  "ondrix-datalink-db-9.9-20240101-000000.dump",
      "ondrix-datalink-db-未知-20200101-000000.dump", "ondrixXdatalink-db-0.1-20200101-000000.dump",
      "ondrix-datalink-db--20200101-000000.dump",
  };
  // Version 0.9 of March 2025 is first and is kept, its duplicate adding nothing. Version 0.1 has
  // the same stamp but an earlier name, so it comes next, and 9.9 comes last because its stamp is
  // from 2024: the stamp outranks the version.
  EXPECT_EQ(db_dumps_to_prune(more, p, 1, std::nullopt),
            (std::vector<std::string>{"ondrix-datalink-db-0.1-20250301-000000.dump",
                                      "ondrix-datalink-db-9.9-20240101-000000.dump"}));
}

TEST(BackupEstimateOf, AFigureThatWasNotMeasuredIsAFailureNotZero) {
  struct Case {
    const char* out;
    long long size_kb, free_kb;  // -1: the read fails
  } cases[] = {
      {"size_kb=10\nfree_kb=20\n", 10, 20},
      {"size_kb=-5\nfree_kb=3\n", 0, 3},  // more subtracted than counted
      {"size_kb=0\nfree_kb=0\n", 0, 0},
      {"free_kb=3\n", -1, -1},            // du gave nothing
      {"size_kb=1\nfree_kb=\n", -1, -1},  // df gave nothing
      {"size_kb=1x\nfree_kb=2\n", -1, -1},
      {"", -1, -1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.out);
    if (c.size_kb < 0) {
      // Nothing is returned when the read throws, so the loop moves on without comparing figures.
      EXPECT_THROW(backup_estimate_of(parse_kv(c.out)), DeployError);
      continue;
    }
    BackupEstimate e = backup_estimate_of(parse_kv(c.out));
    EXPECT_EQ(e.size_kb, c.size_kb);
    EXPECT_EQ(e.free_kb, c.free_kb);
  }
  // That this input throws is asserted in the loop above; this block pins the message, which has
  // to name the missing key.
  try {
    backup_estimate_of(parse_kv("free_kb=3\n"));
  } catch (const DeployError& e) {
    EXPECT_STREQ(e.what(), "估算备份大小失败：服务器没有给出 size_kb");
  }
}

namespace fs = std::filesystem;

// The catalogue's scripts, run by real bash against folders made here.
class BackupScripts : public ::testing::Test {
 protected:
  // Returns the parsed output of one script. The checks are EXPECT because googletest's ASSERT
  // macros need a void function; after a failed run the empty payload parses to no values, so the
  // caller's own checks go on without dereferencing an empty optional.
  Json run(const std::string& name, const ScriptValues& values) {
    LocalBash::Result r = bash_.run(script_source(name, values));
    EXPECT_EQ(r.code, 0) << name;
    std::optional<std::string> payload = script_payload(r.out);
    EXPECT_TRUE(payload) << name << " did not run to its end:\n" << r.out;
    return parse_kv(payload.value_or(""));
  }
  void file(const fs::path& p, size_t kib) { bash_.write(p, std::string(kib * 1024, 'x')); }
  // Expected sizes are measured with du instead of added up from the bytes written, because du
  // counts allocated blocks and the folders themselves, which differ between file systems.
  static long long du_kb(const fs::path& p) {
    return to_int(
        std::string_view(trim(local("du -sk " + shell_quote(p.string()) + " | cut -f1"))));
  }
  static std::string local(const std::string& cmd) {
    std::string out;
    FILE* f = ::popen(cmd.c_str(), "r");
    char buf[512];
    // The buffer is not terminated by a null byte, so exactly the n bytes read are appended; a
    // read of 0 ends the loop.
    for (size_t n; (n = fread(buf, 1, sizeof buf, f)) > 0;) out.append(buf, n);
    ::pclose(f);
    return out;
  }

  // Must stay declared before root_: members are initialised in declaration order, and root_ is
  // read from this object.
  LocalBash bash_{"backup-scripts"};
  const fs::path root_ = bash_.root();
};

TEST_F(BackupScripts, EstimateLeavesOutWhatTheBackupLeavesOut) {
  // A folder name that needs quoting, to show it reaches du intact.
  const fs::path d = root_ / "opt/my app's $(x)/ondrix-report";
  file(d / "ondrix-report.jar", 100);
  file(d / "app.pid", 20);  // top-level patterns stay in the total
  file(d / "logs/info.log", 300);
  file(d / "data/backups/old.tar.gz", 200);
  // One cache entry is a folder and the next a plain file; both have to be left out for the report
  // product.
  file(d / "data/cache1/x", 50);
  file(d / "data/cache-two", 40);
  file(d / "data/temp/t", 30);
  file(d / "data/keep/db", 60);
  file(d / ".ondrix-staging/s", 10);
  // The total of du includes each subfolder's own total, so subtracting the left-out paths is
  // exact. Of the files, 100 + 20 + 60 KiB remain, plus the blocks of the folders that stay.
  long long want = du_kb(d);
  for (const char* ex :
       {"logs", "data/backups", "data/cache1", "data/cache-two", "data/temp", ".ondrix-staging"}) {
    want -= du_kb(d / ex);
  }
  const std::string nowhere = (root_ / "no/such/backups").string();
  BackupEstimate est = backup_estimate_of(
      run("backup_estimate.sh", backup_estimate_values(d.string(), nowhere, "ondrix-report")));
  EXPECT_EQ(est.size_kb, want);
  EXPECT_GT(est.free_kb, 0);  // from the nearest existing ancestor

  // Through a link to the folder: what the link points to.
  fs::create_directory_symlink(d, root_ / "link");
  // By default du does not follow a link named on its command line, so measuring the link itself
  // would give next to nothing instead of the folder's size.
  EXPECT_EQ(backup_estimate_of(
                run("backup_estimate.sh",
                    backup_estimate_values((root_ / "link").string(), nowhere, "ondrix-report")))
                .size_kb,
            want);

  // The data-integration product leaves out only logs and the staging
  // folder.
  EXPECT_EQ(backup_estimate_of(run("backup_estimate.sh",
                                   backup_estimate_values(d.string(), nowhere, "ondrix-datalink")))
                .size_kb,
            du_kb(d) - du_kb(d / "logs") - du_kb(d / ".ondrix-staging"));

  // data/ as a link: the backup holds the link, nothing behind it counts.
  fs::rename(d / "data", root_ / "real-data");
  fs::create_directory_symlink(root_ / "real-data", d / "data");
  // du does not enter the link, so the moved files are already missing from the total. The cache
  // and temp paths can still be reached through the link, but subtracting them would take off
  // something that was never added.
  EXPECT_EQ(backup_estimate_of(run("backup_estimate.sh",
                                   backup_estimate_values(d.string(), nowhere, "ondrix-report")))
                .size_kb,
            du_kb(d) - du_kb(d / "logs") - du_kb(d / ".ondrix-staging"));

  // A folder that is not there holds nothing to back up.
  EXPECT_EQ(backup_estimate_of(
                run("backup_estimate.sh",
                    backup_estimate_values((root_ / "gone").string(), nowhere, "ondrix-report")))
                .size_kb,
            0);
}

// run() still expects exit code 0 and a complete payload here, so a tool that fails must show up
// as a missing figure, which backup_estimate_of then refuses.
TEST_F(BackupScripts, EstimateThatCannotMeasureFailsInsteadOfZero) {
  const fs::path d = root_ / "opt/ondrix-wall";
  file(d / "ondrix-wall.jar", 8);
  const ScriptValues v = backup_estimate_values(d.string(), d.string(), "ondrix-wall");
  // du that gives no figure (killed, or a file system it cannot read).
  bash_.hide("du");
  bash_.write(root_ / "bin/du", "#!/bin/sh\nexit 1\n", 0755);
  EXPECT_THROW(backup_estimate_of(run("backup_estimate.sh", v)), DeployError);
  // du is put back before df is taken away, so the second throw can only come from the free space.
  bash_.hide("du");
  bash_.tool("du");
  bash_.hide("df");
  EXPECT_THROW(backup_estimate_of(run("backup_estimate.sh", v)), DeployError);
}

TEST_F(BackupScripts, ListingNewestFirstOwnBackupsOnlyAndDumpsWithoutLinks) {
  const fs::path bd = root_ / "opt/ondrix backups/ondrix-wall";
  struct Item {
    const char* name;
    int day;  // modification time 2025-01-<day>
  } items[] = {
      {"ondrix-wall-2.0.1-20250101-000000.tar.gz", 1},
      {"ondrix-wall-2.0.2-20250102-000000.dir/", 2},
      {"ondrix-wall-未知-20250103-000000.tar.gz", 3},
      {"ondrix-wall-2.0.4-20250104-000000.tar.gz.tmp", 4},
      {"ondrix-wall-2.0.1-20250101-000000.tar.gz.json", 5},
      {"ondrix-report-2.0.5-20250105-000000.tar.gz", 6},
      {"ondrix-wall-db-1.0-20250101-000000.dump", 7},
  };
  for (const auto& it : items) {
    const std::string n = it.name;
    // A trailing slash in the table marks a backup that is a folder; it is cut off before the path
    // is used.
    const fs::path p = bd / (ends_with(n, "/") ? n.substr(0, n.size() - 1) : n);
    if (ends_with(n, "/")) {
      file(p / "inside", 8);
    } else {
      file(p, 4);
    }
    // The time is set after the content is written, because creating a file inside a folder
    // changes the folder's modification time. The fixed "0" before the day limits the table to
    // days 1 to 9.
    local("touch -d 2025-01-0" + std::to_string(it.day) + " " + shell_quote(p.string()));
  }
  // The name matches the dump pattern and carries the latest stamp, so only its being a link can
  // keep it out of the listing.
  fs::create_symlink("/etc/passwd", bd / "ondrix-wall-db-9.9-20991231-000000.dump");

  const Json kv = run("backup_list.sh", {{"bdir", bd.string()}, {"product", "ondrix-wall"}});
  std::vector<BackupEntry> list;
  // A key printed once parses to a plain string, as the dump check below shows; as_list lets the
  // loop treat one line and several alike.
  for (const auto& line : as_list(kv.value("backup", Json())))
    list.push_back(parse_backup_line(line));
  // Three of the seven items count, although the other four have later modification times. This is
  // an ASSERT because the entries are indexed next.
  ASSERT_EQ(list.size(), 3u) << kv.dump();
  EXPECT_EQ(list[0].file, (bd / "ondrix-wall-未知-20250103-000000.tar.gz").string());
  EXPECT_EQ(list[0].version, "?");
  EXPECT_EQ(list[1].file, (bd / "ondrix-wall-2.0.2-20250102-000000.dir").string());
  EXPECT_EQ(list[1].size, du_kb(bd / "ondrix-wall-2.0.2-20250102-000000.dir") * 1024);
  EXPECT_EQ(list[2].version, "2.0.1");
  EXPECT_EQ(list[2].time, "2025-01-01 00:00");

  // The whole object is compared, so an additional dump or key would fail the check.
  EXPECT_EQ(run("dump_list.sh", {{"bdir", bd.string()}, {"product", "ondrix-wall"}}),
            (Json{{"dump", "ondrix-wall-db-1.0-20250101-000000.dump"}}));
  // No backup folder yet: nothing, and still a complete run.
  EXPECT_TRUE(
      run("backup_list.sh", {{"bdir", (root_ / "none").string()}, {"product", "ondrix-wall"}})
          .empty());
  EXPECT_TRUE(run("dump_list.sh", {{"bdir", (root_ / "none").string()}, {"product", "ondrix-wall"}})
                  .empty());
}

}  // namespace
}  // namespace ondrix

namespace ondrix {
namespace {

// A tab separates the path from the JSON text. Broken JSON, an array and a line without a tab are
// each skipped without losing the other records, while an object whose schema_version is null
// remains a valid record.
TEST(BackupMetas, OneLinePerReadableFileBadJsonLeftOut) {
  const Json kv = parse_kv(
      "meta=/b/ondrix-datalink-1.3.0-20250301-143005.tar.gz\t{\"schema_version\": \"5\", "
      "\"version\": \"1.3.0\"}\n"
      "meta=/b/ondrix-datalink-1.2.0-20250201-143005.tar.gz\t{\"schema_version\": null}\n"
      "meta=/b/ondrix-datalink-1.1.0-20250101-143005.tar.gz\t{not json\n"
      "meta=/b/ondrix-datalink-1.0.0-20241201-143005.tar.gz\t[1, 2]\n"
      "meta=/b/no-tab\n");
  std::map<std::string, Json> m = backup_metas_of(kv);
  // The count is checked before the lookups because operator[] on a map adds a missing key, which
  // would hide an absent record.
  ASSERT_EQ(m.size(), 2u);
  EXPECT_EQ(m["/b/ondrix-datalink-1.3.0-20250301-143005.tar.gz"]["schema_version"], "5");
  EXPECT_TRUE(m["/b/ondrix-datalink-1.2.0-20250201-143005.tar.gz"]["schema_version"].is_null());
  EXPECT_TRUE(backup_metas_of(parse_kv("")).empty());
}

TEST(BackupMetas, ScriptPrintsEachMetadataFileOnOneLine) {
  LocalBash sh("metas");
  const auto d = sh.root() / "b";
  sh.write(d / "a.tar.gz", "x");
  // The JSON is spread over two lines and ends in CR LF. Output is read line by line, so the
  // script has to join the text into one line for the record to survive.
  sh.write(d / "a.tar.gz.json", "{\"schema_version\":\n \"5\"}\r\n");
  sh.write(d / "b b.dir/f", "x");
  // The metadata lies beside the backup folder, not in it, and the space in the name shows that
  // each path reaches the script as one item.
  sh.write(d / "b b.dir.json", "{\"version\": \"未知\"}");
  sh.write(d / "c.tar.gz", "x");
  const std::vector<std::string> files = {(d / "a.tar.gz").string(), (d / "b b.dir").string(),
                                          (d / "c.tar.gz").string()};
  LocalBash::Result r = sh.run(script_source("backup_metas.sh", {{"paths", files}}));
  ASSERT_EQ(r.code, 0);
  ASSERT_TRUE(script_payload(r.out));
  // The third backup has no metadata file; it must be absent from the map and must not make the
  // script fail.
  std::map<std::string, Json> m = backup_metas_of(parse_kv(*script_payload(r.out)));
  ASSERT_EQ(m.size(), 2u);
  EXPECT_EQ(m[files[0]]["schema_version"], "5");
  EXPECT_EQ(m[files[1]]["version"], "未知");
}

}  // namespace
}  // namespace ondrix
