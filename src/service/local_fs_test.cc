// The local file browser over a real folder tree.
#include "service/local_fs.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "core/errors.h"
#include "core/paths.h"

namespace fs = std::filesystem;
using namespace ondrix;

// Runs each test against its own tree, with HOME pointed into it so that "~", the default folder
// and the shortcuts don't depend on the user's real home. The process id in the name keeps test
// processes running at the same time apart.
class LocalFs : public ::testing::Test {
 protected:
  void SetUp() override {
    root = fs::temp_directory_path() / ("ondrix-fs-" + std::to_string(::getpid()));
    // Home starts without Downloads or .ssh; tests create them when they need the other branch.
    fs::create_directories(root / "home");
    old_home = getenv("HOME") ? getenv("HOME") : "";
    setenv("HOME", (root / "home").c_str(), 1);
  }
  void TearDown() override {
    setenv("HOME", old_home.c_str(), 1);
    fs::remove_all(root);
  }
  // Creates missing parents too; `n` is the exact size the listing should report, 0 giving an
  // empty file.
  void touch(const fs::path& p, size_t n = 3) {
    fs::create_directories(p.parent_path());
    std::ofstream(p) << std::string(n, 'x');
  }
  // Sorted because directory iteration has no fixed order; the trailing "/" lets one comparison
  // check both name and is_dir.
  std::vector<std::string> names(const Json& listing) {
    std::vector<std::string> out;
    for (const auto& e : listing["entries"])
      out.push_back(e["name"].get<std::string>() + (e["is_dir"] ? "/" : ""));
    std::sort(out.begin(), out.end());
    return out;
  }
  fs::path root;
  std::string old_home;
};

TEST_F(LocalFs, FiltersByKindAndHidesDotNamesUnlessKey) {
  fs::path d = root / "d";
  for (const char* f : {"a.ZIP", "b.jar", "c.tar.gz", "d.tgz", "e.txt", ".hidden"}) touch(d / f);
  fs::create_directories(d / "sub");
  fs::create_directories(d / ".dotdir");
  fs::create_symlink(d / "sub", d / "link-to-sub");
  // The name would pass the "package" filter, so its absence below comes from the missing target,
  // not from its ending.
  fs::create_symlink(d / "gone", d / "broken.zip");
  using V = std::vector<std::string>;
  EXPECT_EQ(names(api_fs("package", d.string())), (V{"a.ZIP", "b.jar", "link-to-sub/", "sub/"}));
  EXPECT_EQ(names(api_fs("jdk", d.string())), (V{"c.tar.gz", "d.tgz", "link-to-sub/", "sub/"}));
  EXPECT_EQ(names(api_fs("", d.string())),
            (V{"a.ZIP", "b.jar", "c.tar.gz", "d.tgz", "e.txt", "link-to-sub/", "sub/"}));
  EXPECT_EQ(names(api_fs("key", d.string())),
            (V{".dotdir/", ".hidden", "a.ZIP", "b.jar", "c.tar.gz", "d.tgz", "e.txt",
               "link-to-sub/", "sub/"}));
  // With the slash left on, parent_path() would give `d` itself; the expected parent `root` shows
  // it is stripped first.
  Json l = api_fs("any", d.string() + "/");
  EXPECT_EQ(l["dir"], d.string());
  EXPECT_EQ(l["parent"], root.string());
  EXPECT_TRUE(api_fs("any", "/")["parent"].is_null());
  for (const auto& e : l["entries"]) {
    if (e["name"] == "e.txt") {
      EXPECT_EQ(e["size"], 3);
      EXPECT_EQ(e["dir"], d.string());
      EXPECT_EQ(e["path"], (d / "e.txt").string());
      EXPECT_GT(e["mtime"].get<long long>(), 1600000000);
    }
  }
}

// Folder and file names in Chinese come back as the UTF-8 the page sent,
// and the page's UTF-8 folder text lists that folder.
TEST_F(LocalFs, ChineseNamesTravelAsUtf8) {
  const std::string dir = (root / "home").string() + "/下载/新 版本";
  touch(fs::path(dir) / "报表-2.0.zip", 5);
  fs::create_directories(fs::path(dir) / "旧包");
  Json l = api_fs("package", dir);
  EXPECT_EQ(l["dir"], dir);
  EXPECT_EQ(l["parent"], (root / "home").string() + "/下载");
  // Byte order decides: the names start with E6 8A and E6 97, so the zip sorts before the folder.
  EXPECT_EQ(names(l), (std::vector<std::string>{"报表-2.0.zip", "旧包/"}));
  for (const auto& e : l["entries"]) {
    // Folder entries carry no "size", only name, path and is_dir.
    if (e["is_dir"]) continue;
    EXPECT_EQ(e["path"], dir + "/报表-2.0.zip");
    EXPECT_EQ(e["size"], 5);
  }
  EXPECT_EQ(api_fs("package", "~/下载/新 版本")["dir"], dir);
}

TEST_F(LocalFs, CapDefaultsShortcutsAndRefusals) {
  fs::path big = root / "big";
  fs::create_directories(big);
  // 2500 files exceed the cap of 2000, so the listing has to stop early.
  for (int i = 0; i < 2500; ++i) touch(big / ("f" + std::to_string(i)), 0);
  EXPECT_EQ(api_fs("any", big.string())["entries"].size(), kFsMaxEntries);

  fs::path home = root / "home";
  // Downloads doesn't exist yet, so the default falls back to home; once it is created below, the
  // same call gives Downloads.
  EXPECT_EQ(api_fs("any", "")["dir"], home.string());
  fs::create_directories(home / "Downloads");
  fs::create_directories(home / "Documents");
  EXPECT_EQ(api_fs("any", "")["dir"], (home / "Downloads").string());
  EXPECT_EQ(api_fs("any", "online:ondrix-report")["dir"], (home / "Downloads").string());
  // An explicit "~" means home even though Downloads now exists.
  EXPECT_EQ(api_fs("any", "~")["dir"], home.string());

  auto shortcut_names = [](const Json& s) {
    std::vector<std::string> out;
    for (const auto& e : s) out.push_back(e["name"]);
    return out;
  };
  Dirs d = dirs();
  // The app folder shortcut needs a path that is set and exists, hence the folder created next.
  d.app_dir = root / "app";
  fs::create_directories(d.app_dir);
  set_dirs(d);
  using V = std::vector<std::string>;
  // Desktop is never created, so its label is absent, and .ssh is missing until the next step.
  EXPECT_EQ(shortcut_names(fs_shortcuts("key")), (V{"下载", "文档", "主目录", "程序所在目录"}));
  fs::create_directories(home / ".ssh");
  EXPECT_EQ(shortcut_names(fs_shortcuts("key")),
            (V{".ssh", "下载", "文档", "主目录", "程序所在目录"}));
  // .ssh exists by now, but only the kind "key" offers it.
  EXPECT_EQ(shortcut_names(fs_shortcuts("package")), (V{"下载", "文档", "主目录", "程序所在目录"}));

  // Without a drive list the pseudo-folder holds C: alone.
  Json drives = api_fs("package", "::drives");
  EXPECT_EQ(drives["dir"], "");
  EXPECT_TRUE(drives["parent"].is_null());
  EXPECT_EQ(shortcut_names(drives["shortcuts"]), (V{"下载", "文档", "主目录", "程序所在目录"}));
  // In the raw string the JSON escape "\\" is one backslash, so name and path are C: followed by a
  // single backslash.
  EXPECT_EQ(drives["entries"], Json::parse(R"([{"name":"C:\\","path":"C:\\","is_dir":true}])"));

  try {
    api_fs("any", "/no/such/dir");
    ADD_FAILURE();
  } catch (const DeployError& e) {
    EXPECT_STREQ(e.what(), "文件夹不存在：/no/such/dir");
  }
  // Root ignores permission bits and would list the folder, so this part runs only for other
  // users.
  if (geteuid() != 0) {
    fs::path locked = root / "locked";
    fs::create_directories(locked);
    // Asking whether the folder is one needs no rights on it, so api_fs gets past its existence
    // check and fails on opening, with the other message.
    fs::permissions(locked, fs::perms::none);
    try {
      api_fs("any", locked.string());
      ADD_FAILURE();
    } catch (const DeployError& e) {
      EXPECT_STREQ(e.what(), "无法读取文件夹：Permission denied");
    }
    // Restores access so that remove_all in TearDown can open and delete the folder. ADD_FAILURE
    // doesn't leave the test, so this is reached even when no exception came.
    fs::permissions(locked, fs::perms::owner_all);
  }
}
