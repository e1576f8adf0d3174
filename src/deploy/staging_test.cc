// The text builders of package staging, and what real bash and tar make of
// them: the copy chain, the marker file, the here-document writer and the
// tar exclusions. The upload itself is tested on the bench.
#include "deploy/staging.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <set>

#include "core/products.h"
#include "core/regex.h"
#include "core/scripts.h"
#include "core/text.h"
#include "packages/package.h"
#include "support/archives.h"
#include "support/local_bash.h"

namespace fs = std::filesystem;

namespace ondrix {
namespace {

std::string read(const fs::path& p) { return testing::read_bytes(p); }

// Package archives, staging trees and installation folders lie below `root_`, so the paths handed
// to the scripts are real ones that bash can work on.
class StagingText : public ::testing::Test {
 protected:
  // These are the external commands that the scripts in this fixture's tests call. A later test
  // takes tar away again with `hide`.
  StagingText() {
    for (const char* t : {"cp", "mv", "mkdir", "chmod", "chown", "rm", "tar", "gzip", "find"})
      bash_.tool(t);
  }
  // A package of `key` with its jar in a top folder, a script at the root and
  // a file below a sub-folder.
  Package make_package(const std::string& key) {
    // The jar's name comes from the catalogue entry for `key`, so `copy_files_script` looks up the
    // same product when it later reads `pkg.product`.
    const std::string jar = product(key).jar;
    const fs::path jar_file = root_ / "src.jar";
    testing::write_jar(jar_file, {"Manifest-Version: 1.0", "Product-Version: 9.1.0"});
    const fs::path zip = root_ / (key + "-9.1.0.zip");
    // The jar entry takes its bytes from the file on disk, the other two from the text given here.
    // The space in `my app.properties` puts shell quoting to the test wherever that path goes into
    // a script.
    testing::write_zip(zip, {{"top/" + jar, "", jar_file},
                             {"top/install.sh", "#!/bin/bash\necho install\n"},
                             {"top/config/my app.properties", "server.port=1\n"}});
    return Package(zip);
  }
  // Must stay declared before `root_`, which is initialised from it: members are initialised in
  // the order of their declaration.
  LocalBash bash_{"staging"};
  const fs::path root_ = bash_.root();
};

TEST_F(StagingText, CopyChainStopsAtTheFirstFailureAndSwapsTheJarByRename) {
  Package pkg = make_package("ondrix-report");
  EXPECT_EQ(copy_files_script(pkg, "/st", "/opt/my app", "nopass"),
            "mkdir -p '/opt/my app/config' && cp -f '/st/pkg/config/my app.properties' "
            "'/opt/my app/config/my app.properties' && \\\n"
            "  mkdir -p '/opt/my app' && cp -f /st/pkg/install.sh '/opt/my app/install.sh' && \\\n"
            "  cp -f /st/pkg/ondrix-report.jar '/opt/my app/ondrix-report.jar.new' && \\\n"
            "  mv -f '/opt/my app/ondrix-report.jar.new' '/opt/my app/ondrix-report.jar' && \\\n"
            "  { chmod +x '/opt/my app'/*.sh 2>/dev/null || true; } && \\\n"
            "  chown nopass: '/opt/my app/config/my app.properties' && \\\n"
            "  chown nopass: '/opt/my app/install.sh' && \\\n"
            "  chown nopass: '/opt/my app/ondrix-report.jar'");
  // Root (or no owner) gets no chown; the data-integration product keeps
  // its program files root's whatever the owner is.
  for (const std::string owner : {"", "root"}) {
    EXPECT_EQ(copy_files_script(pkg, "/st", "/opt/x", owner).find("chown"), std::string::npos);
  }
  Package dl = make_package("ondrix-datalink");
  // For this product `owned_dirs` turns the owner into root before the chown test is made, so
  // `nopass` takes the same path as the root case above.
  EXPECT_EQ(copy_files_script(dl, "/st", "/opt/x", "nopass").find("chown"), std::string::npos);

  // Run by bash: the files arrive, the scripts become executable, and the
  // jar in use is replaced by a rename (a reader of the old jar keeps it).
  const fs::path staging = root_ / "staging";
  const fs::path inst = root_ / "inst dir";
  // Lays the files out as `upload_package` leaves them, each at `<staging>/pkg/<rel>`, which is
  // where the chain reads from.
  for (const auto& f : pkg.files) {
    fs::create_directories((staging / "pkg" / f.rel).parent_path());
    fs::copy_file(f.local, staging / "pkg" / f.rel);
  }
  fs::create_directories(inst);
  testing::write_bytes(inst / "ondrix-report.jar", "old jar");
  // Opened before the chain runs and read only afterwards. The rename gives the name to a new file
  // while this stream keeps the old one; a `cp` straight onto the jar would rewrite the file the
  // stream has open, and the check for "old jar" below would fail.
  std::ifstream old_jar(inst / "ondrix-report.jar", std::ios::binary);
  // With an empty owner the chain has no chown, so the test needs neither root rights nor an
  // account called `nopass`.
  const std::string chain = copy_files_script(pkg, staging.string(), inst.string(), "");
  ASSERT_EQ(bash_.run("{ " + chain + "; } && echo copied").out, "copied\n");
  EXPECT_EQ(read(inst / "ondrix-report.jar"), read(pkg.files.back().local));
  EXPECT_EQ(read(inst / "config/my app.properties"), "server.port=1\n");
  // The chmod step ends in `|| true` and can't fail the chain, so the "copied" line proves nothing
  // about it and the permission bit is checked by itself.
  EXPECT_EQ(fs::status(inst / "install.sh").permissions() & fs::perms::owner_exec,
            fs::perms::owner_exec);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(old_jar), {}), "old jar");
  EXPECT_FALSE(fs::exists(inst / "ondrix-report.jar.new"));

  // A failing copy stops the chain before the jar is touched.
  fs::remove(staging / "pkg/install.sh");
  testing::write_bytes(inst / "ondrix-report.jar", "in use");
  // The config file is copied first, then `cp` fails on the missing install.sh, and `&&` skips all
  // that follows, including the copy to `.jar.new` and the rename.
  EXPECT_EQ(bash_.run("{ " + chain + "; } || echo failed").out, "failed\n");
  EXPECT_EQ(read(inst / "ondrix-report.jar"), "in use");
}

TEST(Marker, FirstWriteHasTheDocumentedKeyOrder) {
  const std::string m = marker_json("ondrix-report", "2.0.71", 9091, "", Json(), std::nullopt, {});
  // The times vary from run to run, so a pattern fixes the key order and separators around them.
  // The tool version is written out here and in the tests below, and has to change together with
  // `TOOL_VERSION`.
  const Regex form(
      "^\\{\"installed_at\": \"(\\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d)\", "
      "\"product\": \"ondrix-report\", \"version\": \"2.0.71\", \"port\": 9091, "
      "\"profile\": \"prod\", \"env\": \\{\\}, \"updated_at\": \"(\\d{4}-[-: \\d]+)\", "
      "\"tool\": \"ondrix-deploy 2.2.1\"\\}$");
  auto match = form.full_match(m);
  ASSERT_TRUE(match) << m;
  // `marker_json` reads the clock once and uses that text for both keys, so a first write can't
  // show two different seconds.
  EXPECT_EQ(match->group(1), match->group(2));

  Json env = Json::object();
  env["SERVER_PORT"] = "9104";
  env["CHECK_PORT"] = "9104";
  const std::string with =
      marker_json("ondrix-wall", "2.1", 9104, "dev", env, "/opt/ondrix-jdk/j", Json());
  // SERVER_PORT was inserted before CHECK_PORT and has to stay there; a JSON object that sorted
  // its keys would swap them.
  EXPECT_NE(with.find(", \"env\": {\"SERVER_PORT\": \"9104\", \"CHECK_PORT\": \"9104\"}, "),
            std::string::npos)
      << with;
  EXPECT_TRUE(
      ends_with(with, ", \"tool\": \"ondrix-deploy 2.2.1\", \"java_home\": \"/opt/ondrix-jdk/j\"}"))
      << with;
  EXPECT_NE(with.find("\"profile\": \"dev\""), std::string::npos);
  EXPECT_EQ(with.find('\n'), std::string::npos);
}

TEST(Marker, RewriteKeepsUnknownKeysInstalledAtAndJavaHomeInTheirPlaces) {
  // The old record starts with `tool` and mixes in keys the tool doesn't write, an order unlike
  // that of a first write. A marker rebuilt from scratch would therefore fail the key comparison
  // below.
  const Json prev = Json::parse(
      R"({"tool": "ondrix-deploy 2.0.0", "installed_at": "2024-01-02 03:04:05", "note": "由运维添加",
          "java_home": "/usr/lib/jvm/java-21", "port": 9091, "env": {"SERVER_PORT": "1"},
          "extra": [1, {"a": true}]})");
  const std::string m =
      marker_json("ondrix-report", "2.0.72", 9092, "prod", Json(), std::nullopt, prev);
  const Json got = Json::parse(m);
  std::vector<std::string> keys;
  for (auto it = got.begin(); it != got.end(); ++it) keys.push_back(it.key());
  // The seven old keys hold their places even where the value changed, as for `port`. Only
  // product, version, profile and updated_at are new, and they follow in the order `marker_json`
  // assigns them.
  EXPECT_EQ(keys,
            (std::vector<std::string>{"tool", "installed_at", "note", "java_home", "port", "env",
                                      "extra", "product", "version", "profile", "updated_at"}));
  EXPECT_EQ(got["installed_at"], "2024-01-02 03:04:05");
  EXPECT_EQ(got["java_home"], "/usr/lib/jvm/java-21");
  EXPECT_EQ(got["tool"], "ondrix-deploy 2.2.1");
  EXPECT_EQ(got["port"], 9092);
  EXPECT_EQ(got["env"], Json::object());  // the upgrade's empty start environment
  // Non-ASCII text as it is, the marker's separators inside lists too.
  EXPECT_NE(m.find("\"note\": \"由运维添加\", "), std::string::npos) << m;
  // `marker_text` calls itself for each element, so the object inside the list gets the same ", "
  // and ": " as the top level.
  EXPECT_NE(m.find("\"extra\": [1, {\"a\": true}]"), std::string::npos) << m;
  // A new Java home replaces the old one in its place.
  EXPECT_EQ(Json::parse(marker_json("ondrix-report", "2", 1, "", Json(), "/opt/ondrix-jdk/new",
                                    prev))["java_home"],
            "/opt/ondrix-jdk/new");
}

class Heredoc : public ::testing::Test {
 protected:
  Heredoc() {
    for (const char* t : {"cat", "mv", "rm"}) bash_.tool(t);
  }
  LocalBash bash_{"heredoc"};
  const fs::path root_ = bash_.root();
};

TEST_F(Heredoc, ContentArrivesUnexpandedAndEndLikeLinesDoNotEndIt) {
  // The first three lines look like end tags: a common one, the bare prefix, and one of full form,
  // which `heredoc_tag` would draw again if it came up. The rest would be expanded or run if the
  // tag in the script were not quoted.
  const std::string content =
      "EOF\nONDRIX_EOF_\nONDRIX_EOF_deadbeef\n$HOME `id` $(touch /x) \\n 'q' "
      "\"d\"\n中文\n\tindented";
  const fs::path f = root_ / "sub dir" / "out.json";
  fs::create_directories(f.parent_path());
  const std::string lines = heredoc(f.string(), content);
  // `lines` ends with a line break, so the echo starts a line of its own after the closing tag,
  // and `$?` is the status of the subshell.
  EXPECT_EQ(bash_.run(lines + "echo status=$?\n").out, "status=0\n");
  EXPECT_EQ(read(f), content + "\n");
  EXPECT_FALSE(fs::exists(f.string() + ".tmp"));
  // The first line names the file and a quoted tag of its own; every call
  // draws a new one.
  const Regex first(
      "^\\( rm -f '[^']*/sub dir/out\\.json\\.tmp' && cat > '[^']*\\.tmp' "
      "<<'(ONDRIX_EOF_[0-9a-f]{8})' && mv -f '[^']*\\.tmp' '[^']*/out\\.json' \\)$");
  auto m = first.full_match(split_lines(lines).front());
  ASSERT_TRUE(m) << lines;
  EXPECT_TRUE(ends_with(lines, "\n" + m->group(1) + "\n"));
  std::set<std::string> tags;
  // Eight hexadecimal digits give 2^32 tags. Twenty draws form 190 pairs, so a chance repeat comes
  // about once in 22 million runs.
  for (int i = 0; i < 20; ++i) tags.insert(heredoc_tag(""));
  EXPECT_EQ(tags.size(), 20u);
}

TEST_F(Heredoc, PrivateFileIsNeverReadableByOthersAndReplacesAnOldTmp) {
  const fs::path f = root_ / "marker.json";
  // The umask counts only when a file is created. Writing into this leftover would keep its mode
  // 0644; because `rm -f` goes first, `cat` creates the file anew with 0666 less 077, which is
  // 0600, and the rename carries that mode to the final path.
  bash_.write(f.string() + ".tmp", "left over", 0644);
  bash_.write(f, "old", 0644);
  ASSERT_EQ(bash_.run(heredoc(f.string(), "{\"a\": 1}", true) + "echo $?\n").out, "0\n");
  EXPECT_EQ(read(f), "{\"a\": 1}\n");
  struct stat st {};
  ASSERT_EQ(::stat(f.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // A write that cannot happen leaves the old file and fails the command.
  const fs::path missing = root_ / "no such dir" / "f";
  // `rm -f` accepts a path that isn't there, so the redirection is the step that fails. Its status
  // 1 skips the `mv` and becomes that of the subshell.
  EXPECT_EQ(bash_.run(heredoc(missing.string(), "x") + "echo $?\n").out, "1\n");
}

TEST_F(Heredoc, AFailedWriteStopsAScriptUnderSetE) {
  // The .tmp cannot be removed (a folder of that name), or not written (no
  // such folder).
  bash_.write(root_ / "conf" / "a.conf.tmp" / "x", "");
  for (const fs::path& p : {root_ / "conf" / "a.conf", root_ / "no such dir" / "c.conf"}) {
    // The private form puts the umask and `cat` in a further subshell, so its failure has one more
    // level to pass through before `set -e` sees it.
    for (bool private_file : {false, true}) {
      SCOPED_TRACE(p.string() + (private_file ? " (private)" : ""));
      const auto r =
          bash_.run("set -e\n" + heredoc(p.string(), "x", private_file) + "echo reached\n");
      EXPECT_EQ(r.out, "");
      EXPECT_EQ(r.code, 1);
    }
  }
}

TEST_F(StagingText, TarExclusionsMatchFromTheArchiveRootOnly) {
  EXPECT_EQ(tar_excludes("ondrix-datalink"),
            "$TAROPT --exclude=./logs --exclude=./.ondrix-staging --exclude='./*.pid' "
            "--exclude='./*.bak.*' --exclude='./*.jar.new'");
  const fs::path d = root_ / "inst";
  // Excluded names have twins deeper down that must stay: `logs/a.log` and `conf/logs/keep`,
  // `data/cache1/x` and `data/keep/cache2`, `ondrix-report.jar.new` and `lib/x.jar.new`. Of the
  // ten files four are left.
  for (const char* f : {"logs/a.log", "data/cache1/x", "data/keep/cache2", "data/backups/b",
                        "data/temp/t", ".ondrix-staging/pkg/j", "ondrix-report.jar",
                        "ondrix-report.jar.new", "lib/x.jar.new", "conf/logs/keep"}) {
    bash_.write(d / f, "x");
  }
  const std::string script = "TAROPT='--anchored --no-wildcards-match-slash'\ntar -czf " +
                             shell_quote((root_ / "b.tgz").string()) + " -C " +
                             shell_quote(d.string()) + " " + tar_excludes("ondrix-report") +
                             " . && tar -tzf " + shell_quote((root_ / "b.tgz").string()) +
                             " | grep -v '/$' | sort\n";
  EXPECT_EQ(bash_.run(script).out,
            "./conf/logs/keep\n./data/keep/cache2\n./lib/x.jar.new\n./ondrix-report.jar\n");
}

TEST(StagingSpace, RefusedBelowOnePointOneTimesThePackageUnlessUnknown) {
  // The limit for 1024000 bytes is 1126400. 1100 KB is exactly that and passes, since the
  // comparison is strict; 1099 KB is 1125376 and is refused. An empty package passes with any
  // space, and 2 KB falls short of the 2252.8 bytes that a 2048-byte package asks for.
  struct Case {
    long long free_kb, total;
    bool refused;
  } cases[] = {
      {0, 1LL << 40, false},   // df did not answer: no test
      {1100, 1024000, false},  // exactly 1.1 × the size
      {1099, 1024000, true},  {1, 0, false}, {2, 2048, true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(staging_too_small(c.free_kb, c.total), c.refused) << c.free_kb << " " << c.total;
  }
}

TEST_F(StagingText, SpaceScriptFindsTheNearestExistingFolderAndMakesTheFolders) {
  const auto run = [&](const std::string& staging, std::vector<std::string> dirs) {
    return parse_kv(bash_
                        .run(script_source("staging_space.sh",
                                           {{"staging", staging}, {"dirs", ScriptValue(dirs)}}))
                        .out);
  };
  const Json kv = run((root_ / "not/yet/there").string(), {});
  EXPECT_GT(parse_int(first_of(kv["free_kb"])).value_or(0), 0);
  EXPECT_EQ(first_of(kv["tar"]), "1");
  // With no folders to make, the space is measured without leaving anything on the disk.
  EXPECT_FALSE(fs::exists(root_ / "not"));
  const std::string made = (root_ / "made").string();
  EXPECT_FALSE(run(made, {made + "/pkg", made + "/pkg/my conf"}).contains("mkdir_error"));
  EXPECT_TRUE(fs::is_directory(root_ / "made/pkg/my conf"));
  // A plain file in the place of a parent folder makes `mkdir` fail even for root, which a folder
  // without write permission would not.
  bash_.write(root_ / "file", "x");
  EXPECT_TRUE(starts_with(first_of(run((root_ / "file/sub").string(),
                                       {(root_ / "file/sub/pkg").string()})["mkdir_error"]),
                          "mkdir: cannot create directory"));
  bash_.hide("tar");
  // `upload_package` tries the archive only when this key is "1"; without it the small files go
  // one by one.
  EXPECT_FALSE(run(made, {}).contains("tar"));
}

// The archive of the small files, unpacked by this computer's tar and by
// the script the server runs: every member with its bytes, a long path
// through the prefix field, the .part files moved into place.
TEST_F(StagingText, SmallFilesArchiveUnpacksWithTarAndMovesEachFileIntoPlace) {
  const fs::path src = root_ / "src";
  bash_.write(src / "a", "#!/bin/bash\necho 中文\n");
  // One byte over a block: the data takes 1024 bytes in the archive, 511 of them padding. The
  // empty file below has a header and no data block at all.
  bash_.write(src / "b", std::string(513, 'b'));
  bash_.write(src / "empty", "");
  std::string binary(70000, '\0');
  // 7 is odd, so the products run through all 256 byte values, NUL and line break included, before
  // they repeat.
  for (size_t i = 0; i < binary.size(); ++i) binary[i] = static_cast<char>(i * 7);
  bash_.write(src / "bin", binary);
  // With "/lib.so.part" the name has 163 bytes, too many for the name field. It splits at the
  // first "/", at index 120, into a prefix of 120 bytes and a rest of 42.
  const std::string long_dir = std::string(120, 'd') + "/" + std::string(30, 'e');
  const std::vector<std::pair<std::string, fs::path>> files = {
      {"install.sh", src / "a"},
      {"config/my app.properties", src / "b"},
      {"empty.txt", src / "empty"},
      {long_dir + "/lib.so", src / "bin"}};
  std::vector<TarMember> members;
  std::vector<std::string> rels;
  std::vector<long long> sizes;
  for (const auto& [rel, local] : files) {
    members.push_back({rel + ".part", local.string()});
    rels.push_back(rel);
    sizes.push_back(static_cast<long long>(fs::file_size(local)));
  }
  const std::optional<std::string> archive = ustar_archive(members);
  ASSERT_TRUE(archive);
  // `small_batch` decides by `ustar_size` before any file is read, so the forecast must equal the
  // real length. Here it is 1024 for the end, then 1024, 1536, 512 and 70656 for the four members,
  // 74752 in all.
  EXPECT_EQ(static_cast<long long>(archive->size()), ustar_size(sizes));

  const fs::path pkg = root_ / "st/pkg";
  // Only `config` exists beforehand, so unpacking has to make the long folder itself.
  fs::create_directories(pkg / "config");
  bash_.write(pkg / "config/my app.properties", "old bytes");  // replaced by the rename
  bash_.write(pkg / ".small-files.tar", *archive, 0600);
  const Json kv =
      parse_kv(bash_
                   .run(script_source("stage_unpack.sh", {{"pkg", pkg.string()},
                                                          {"tar", ".small-files.tar"},
                                                          {"files", ScriptValue(rels)}}))
                   .out);
  EXPECT_EQ(first_of(kv["unpacked"]), "1");
  for (const auto& [rel, local] : files) {
    EXPECT_EQ(read(pkg / rel), read(local)) << rel;
    EXPECT_FALSE(fs::exists(pkg / (rel + ".part"))) << rel;
  }
  EXPECT_FALSE(fs::exists(pkg / ".small-files.tar"));
  EXPECT_EQ(fs::status(pkg / "install.sh").permissions() & fs::perms::owner_write,
            fs::perms::owner_write);

  // A damaged archive: nothing is claimed, the archive goes all the same.
  fs::remove_all(pkg);
  fs::create_directories(pkg);
  // 700 bytes hold the whole first header and 188 bytes of the block after it. The 24 bytes of
  // install.sh are in there, yet the file must not reach its final name from a broken archive.
  bash_.write(pkg / ".small-files.tar", archive->substr(0, 700));
  const Json bad =
      parse_kv(bash_
                   .run(script_source("stage_unpack.sh", {{"pkg", pkg.string()},
                                                          {"tar", ".small-files.tar"},
                                                          {"files", ScriptValue(rels)}}))
                   .out);
  // `send_batch` takes the absent key for a failure and returns false, upon which the same files
  // are sent singly.
  EXPECT_FALSE(bad.contains("unpacked"));
  EXPECT_FALSE(fs::exists(pkg / ".small-files.tar"));
  EXPECT_FALSE(fs::exists(pkg / "install.sh"));
}

TEST(SmallFilesArchive, NamesThatFitNoFieldAndUnreadableFilesGiveNothing) {
  const fs::path f = fs::temp_directory_path() / ("ondrix-ustar-" + std::to_string(::getpid()));
  // The temporary stream closes at the end of this statement, so the byte is on file before
  // `ustar_archive` opens it.
  std::ofstream(f) << "x";
  EXPECT_TRUE(ustar_archive({{std::string(100, 'n'), f.string()}}));
  EXPECT_FALSE(ustar_archive({{std::string(101, 'n'), f.string()}}));  // no "/" to split at
  // The longest name that fits: the "/" at index 155 leaves exactly 100 bytes behind it. One more
  // byte before the "/" moves it to 156, past the prefix limit.
  EXPECT_TRUE(ustar_archive({{std::string(155, 'p') + "/" + std::string(100, 'n'), f.string()}}));
  EXPECT_FALSE(ustar_archive({{std::string(156, 'p') + "/" + std::string(100, 'n'), f.string()}}));
  EXPECT_FALSE(ustar_archive({{"gone", (f.string() + ".missing")}}));
  EXPECT_EQ(ustar_size({}), 1024);
  // The empty file costs a header only; 1 and 512 bytes each cost a header and one block, so the
  // sum is 3584.
  EXPECT_EQ(ustar_size({0, 1, 512}), 1024 + 512 + 512 + 512 + 512 + 512);
  fs::remove(f);
}

}  // namespace
}  // namespace ondrix
