// The bench's JDK archives (real launchers, real release files, the refused
// ones) read by inspect_jdk and found by the local search exactly as the
// bench describes them in jdk.json.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <set>

#include "core/errors.h"
#include "core/json.h"
#include "core/paths.h"
#include "core/text.h"
#include "packages/jdk.h"

namespace fs = std::filesystem;

namespace ondrix {
namespace {

// Gives a null Json when the record cannot be opened, which both tests take as "no bench" and skip
// on. A record that opens but does not parse throws instead.
Json world() {
  const char* out = std::getenv("BENCH_WORLD_OUT");
  std::ifstream in(fs::path(out ? out : "") / "jdk" / "jdk.json");
  if (!in) return Json();
  return Json::parse(in);
}

// An absent value becomes a JSON null, so one comparison covers both "not detected" and a detected
// string.
Json opt(const std::optional<std::string>& v) { return v ? Json(*v) : Json(); }

TEST(WorldJdk, ArchivesReadAsTheBenchDescribesThem) {
  Json w = world();
  if (!w.is_object()) GTEST_SKIP() << "no bench world (BENCH_WORLD_OUT)";
  ASSERT_GE(w["archives"].size(), 10u);
  for (const auto& a : w["archives"]) {
    const fs::path file = a["file"].get<std::string>();
    if (a["flaw"] == "unreadable") {
      // A refused archive has no JdkInfo to compare, so the loop moves on afterwards. The message
      // is checked up to its colon; the reason behind it is left open.
      try {
        inspect_jdk(file);
        ADD_FAILURE() << file;
      } catch (const DeployError& e) {
        EXPECT_TRUE(starts_with(e.what(), "无法读取 JDK 包 " + file.filename().string() + "："))
            << e.what();
      }
      continue;
    }
    JdkInfo j = inspect_jdk(file);
    EXPECT_EQ(opt(j.top), a["top"]) << file;
    EXPECT_EQ(opt(j.version), a["version"]) << file;
    EXPECT_EQ(opt(j.os), a["os"]) << file;
    EXPECT_EQ(opt(j.arch), a["arch"]) << file;
    EXPECT_EQ(j.has_java, a["has_java"].get<bool>()) << file;
    EXPECT_EQ(j.major, a["major"].get<int>()) << file;
  }
}

TEST(WorldJdk, SearchLeavesOutOtherSystemsByName) {
  Json w = world();
  if (!w.is_object()) GTEST_SKIP() << "no bench world (BENCH_WORLD_OUT)";
  // SCRIPT_DIR/jdk is the bench's folder; nothing else is searched.
  std::string tmpl = (fs::temp_directory_path() / "world-jdk-XXXXXX").string();
  ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
  const fs::path root = tmpl;
  fs::create_directories(root / "app");
  // The link puts the bench's folder at app/jdk without copying it. The remove_all at the end
  // deletes the link and leaves the archives behind it alone.
  fs::create_directory_symlink(fs::path(w["good"].get<std::string>()).parent_path(),
                               root / "app" / "jdk");
  // The folders, HOME and the working directory belong to the whole process, so they are saved
  // here and put back for later tests.
  const Dirs saved = dirs();
  const std::string old_home = std::getenv("HOME") ? std::getenv("HOME") : "";
  const fs::path old_cwd = fs::current_path();
  Dirs d = saved;
  d.conf_dir = root / "conf";
  d.app_dir = d.script_dir = root / "app";
  set_dirs(d);
  ::setenv("HOME", (root / "home").c_str(), 1);
  fs::current_path(root);

  std::set<std::string> found, want;
  for (const auto& p : find_jdk_archives()) found.insert(p.filename().string());
  for (const auto& a : w["archives"]) {
    std::string name = fs::path(a["file"].get<std::string>()).filename().string();
    std::string low = to_lower(name);
    // The filter works on the lower-cased name, so "macOS" and "Windows" count in any spelling.
    if (low.find("mac") == std::string::npos && low.find("windows") == std::string::npos) {
      want.insert(name);
    }
  }
  EXPECT_EQ(found, want);
  EXPECT_TRUE(want.count("jdk-21-m.tar.gz"));  // only its release file tells

  // Leave the temporary folder first: it is still the working directory, and it is about to be
  // removed.
  fs::current_path(old_cwd);
  ::setenv("HOME", old_home.c_str(), 1);
  set_dirs(saved);
  fs::remove_all(root);
}

}  // namespace
}  // namespace ondrix
