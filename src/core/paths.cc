#include "core/paths.h"

#ifdef _WIN32
#include <cstdlib>
#include <cwchar>
#else
#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#endif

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

namespace {
#ifdef _WIN32
// The environment in UTF-16: a user name in Chinese survives.
std::filesystem::path env_path(const wchar_t* name) {
  const wchar_t* v = _wgetenv(name);
  return v && *v ? std::filesystem::path(v) : std::filesystem::path();
}
#else
std::filesystem::path env_path(const char* name) {
  const char* v = std::getenv(name);
  return v && *v ? std::filesystem::path(v) : std::filesystem::path();
}
#endif
}  // namespace

std::filesystem::path home_dir() {
#ifdef _WIN32
  if (auto h = env_path(L"USERPROFILE"); !h.empty()) return h;
  if (auto h = env_path(L"HOMEDRIVE"); !h.empty())
    return h.native() + env_path(L"HOMEPATH").native();
  return L"C:\\";
#else
  if (auto h = env_path("HOME"); !h.empty()) return h;
  if (const passwd* pw = getpwuid(getuid()); pw && pw->pw_dir) return pw->pw_dir;
  return "/";
#endif
}

std::filesystem::path default_conf_dir() {
#ifdef _WIN32
  if (auto h = env_path(L"ONDRIX_DEPLOY_HOME"); !h.empty()) return h;
#else
  if (auto h = env_path("ONDRIX_DEPLOY_HOME"); !h.empty()) return h;
#endif
  return home_dir() / ".ondrix-deploy";
}

std::string utf8_path(const std::filesystem::path& p) {
  const std::u8string u = p.u8string();
  return std::string(u.begin(), u.end());
}

std::filesystem::path path_from_utf8(std::string_view text) {
  return std::filesystem::path(std::u8string(text.begin(), text.end()));
}

}  // namespace ondrix
