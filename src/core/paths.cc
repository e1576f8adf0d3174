#include "core/paths.h"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>

namespace ondrix {

namespace {
Dirs& mutable_dirs() {
  static Dirs d = [] {
    Dirs x;
    x.conf_dir = default_conf_dir();
    x.app_dir = std::filesystem::current_path();
    x.script_dir = x.app_dir;
    x.res_dir = x.app_dir;
    return x;
  }();
  return d;
}
}  // namespace

const Dirs& dirs() { return mutable_dirs(); }
void set_dirs(const Dirs& d) { mutable_dirs() = d; }

std::filesystem::path home_dir() {
  const char* h = std::getenv("HOME");
  if (h && *h) return h;
  if (const passwd* pw = getpwuid(getuid()); pw && pw->pw_dir) return pw->pw_dir;
  return "/";
}

std::filesystem::path default_conf_dir() {
  const char* h = std::getenv("ONDRIX_DEPLOY_HOME");
  if (h && *h) return h;
  return home_dir() / ".ondrix-deploy";
}

}  // namespace ondrix
