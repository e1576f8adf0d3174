// The program's directories, settled once at start-up (before any other
// thread exists) and read-only afterwards.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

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
// The operator's home folder: HOME (USERPROFILE on Windows), else the
// account's.
std::filesystem::path home_dir();

// Paths and the UTF-8 text the page, the log and JSON carry. On Windows a
// path is UTF-16 and its narrow form (path::string(), a std::string given
// to path's constructor) is the ANSI code page, which cannot spell every
// name an operator's folders have; elsewhere both are the bytes as they are.
std::string utf8_path(const std::filesystem::path& p);
std::filesystem::path path_from_utf8(std::string_view text);

}  // namespace ondrix
