// The program's directories, settled once at start-up (before any other
// thread exists) and read-only afterwards.
#pragma once

#include <filesystem>

namespace ondrix {

struct Dirs {
  std::filesystem::path conf_dir;    // CONF_DIR: hosts.json, .key, logs/, uploads/, instance.json
  std::filesystem::path app_dir;     // APP_DIR: searched for packages, a file-browser shortcut
  std::filesystem::path script_dir;  // SCRIPT_DIR: same as app_dir
  std::filesystem::path res_dir;     // RES_DIR: holds web/index.html
  bool frozen = false;               // FROZEN: runs as a packaged application
};

// The process's directories. REQUIRES: set_dirs() before other threads start
// if anything but the defaults is wanted; tests may set it freely.
const Dirs& dirs();
void set_dirs(const Dirs& d);

// CONF_DIR as start-up settles it: ONDRIX_DEPLOY_HOME when set and not
// empty, otherwise ~/.ondrix-deploy.
std::filesystem::path default_conf_dir();
std::filesystem::path home_dir();

}  // namespace ondrix
