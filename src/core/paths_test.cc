// The program's folders from the environment, and paths to and from the
// UTF-8 text the page and the log carry.
#include "core/paths.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <string>

namespace fs = std::filesystem;

namespace ondrix {
namespace {

class EnvGuard {
 public:
  explicit EnvGuard(const char* name) : name_(name) {
    const char* v = std::getenv(name);
    had_ = v != nullptr;
    if (v) old_ = v;
  }
  ~EnvGuard() {
    if (had_) {
      setenv(name_, old_.c_str(), 1);
    } else {
      unsetenv(name_);
    }
  }

 private:
  const char* name_;
  bool had_ = false;
  std::string old_;
};

TEST(Paths, HomeAndConfigurationFolderFromTheEnvironment) {
  EnvGuard home("HOME"), conf("ONDRIX_DEPLOY_HOME");
  setenv("HOME", "/tmp/运维 家", 1);
  unsetenv("ONDRIX_DEPLOY_HOME");
  EXPECT_EQ(utf8_path(home_dir()), "/tmp/运维 家");
  EXPECT_EQ(utf8_path(default_conf_dir()), "/tmp/运维 家/.ondrix-deploy");
  setenv("ONDRIX_DEPLOY_HOME", "", 1);  // empty counts as unset
  EXPECT_EQ(utf8_path(default_conf_dir()), "/tmp/运维 家/.ondrix-deploy");
  setenv("ONDRIX_DEPLOY_HOME", "/srv/助手", 1);
  EXPECT_EQ(utf8_path(default_conf_dir()), "/srv/助手");
  // Without HOME, the account's own folder.
  unsetenv("HOME");
  EXPECT_FALSE(home_dir().empty());
}

TEST(Paths, Utf8TextNamesTheFileItSpells) {
  const fs::path dir = fs::temp_directory_path() / ("ondrix-paths-" + std::to_string(getpid()));
  const std::string text = utf8_path(dir) + "/下载/报表 2.0.zip";
  const fs::path p = path_from_utf8(text);
  fs::create_directories(p.parent_path());
  std::ofstream(p) << "x";
  EXPECT_EQ(utf8_path(p), text);
  EXPECT_EQ(utf8_path(p.filename()), "报表 2.0.zip");
  EXPECT_EQ(utf8_path(p.parent_path().filename()), "下载");
  bool listed = false;
  for (const auto& e : fs::directory_iterator(p.parent_path()))
    listed = listed || utf8_path(e.path()) == text;
  EXPECT_TRUE(listed);
  fs::remove_all(dir);
}

}  // namespace
}  // namespace ondrix
