// The newest published versions of the three products and of the assistant:
// the download site's catalogue (`<site>/api/downloads`) and, when the site
// offers no release of the assistant, GitHub's latest release. Results are
// kept in memory for 10 minutes, an error result for 1 minute.
//
// Thread-safety: OnlineCheck::check (and check_online) may be called from
// any thread; one check runs at a time under the check's own lock, network
// requests included, so a caller that finds a check running waits for it
// and then, unless it forces, gets the stored result.
#pragma once

#include <functional>
#include <optional>
#include <string>

#include "core/json.h"
#include "core/thread_annotations.h"

namespace ondrix {

// Where the check asks. Base addresses carry scheme and host (and may carry a
// path prefix); none ends in "/".
struct OnlineConfig {
  std::string site_base;                // SITE_BASE
  std::string github_api;               // GitHub's REST API, e.g. https://api.github.com
  std::string github_web;               // GitHub's web host, e.g. https://github.com
  std::string gh_repo;                  // GH_REPO
  std::string gh_dl_prefix;             // GH_DL_PREFIX: put in front of every GitHub download URL
  std::optional<std::string> platform;  // tool_platform()
};

// The addresses the program uses when the environment says nothing: the
// build settings ONDRIX_SITE_BASE, ONDRIX_GITHUB_API and ONDRIX_GITHUB_WEB.
struct OnlineDefaults {
  std::string site_base;
  std::string github_api;
  std::string github_web;
};
// The test build of the program replaces them so that no test reaches the
// internet. REQUIRES: before the first check.
void set_online_defaults(const OnlineDefaults& d);
const OnlineDefaults& online_defaults();

inline constexpr const char* GH_REPO = "Ondrix-Data/ondrix_deploy";
inline constexpr int ONLINE_TTL = 600;

// The configuration from the environment: ONDRIX_DEPLOY_SITE (trailing "/"
// removed; unset or empty: the default), GH_DL_PREFIX, tool_platform().
OnlineConfig online_config();

// "windows-x64", "windows7-x64", "mac-arm64", "mac-x86_64", the value of
// ONDRIX_DEPLOY_PLATFORM when set and not empty, or nullopt (Linux, Windows
// on ARM).
std::optional<std::string> tool_platform();

// `latest` is newer than `current` by parse_version (a version that is a
// leading part of a longer one is the older).
bool version_newer(const std::string& latest, const std::string& current);

// What the site's catalogue gives: the tool release (without the members
// that check() completes) or null, and the map product key →
// ProductRelease. Pure: no request is made.
struct SiteReleases {
  Json tool;                       // null when the site offers none
  Json products = Json::object();  // key → ProductRelease
};
SiteReleases releases_from_catalogue(const Json& catalogue, const OnlineConfig& cfg);

// The tool release of a GitHub latest-release answer. Throws DeployError
// "GitHub 上没有可用的 Release" when its tag is no version.
Json tool_from_github(const Json& release, const OnlineConfig& cfg);

// One cache of online results. The process has one (check_online); tests
// make their own with their own configuration and clock.
class OnlineCheck {
 public:
  // `config` is read at every check that asks the network; `now` gives
  // seconds since the Unix epoch.
  OnlineCheck(std::function<OnlineConfig()> config, std::function<double()> now);

  // The OnlineResult: the stored one while it is young enough (unless
  // forced), else a fresh check. Never throws for network failures: they
  // end up in `error`.
  Json check(bool force = false) EXCLUDES(mu_);

 private:
  Json fresh(const OnlineConfig& cfg, double now) REQUIRES(mu_);

  const std::function<OnlineConfig()> config_;
  const std::function<double()> now_;
  Mutex mu_;
  double at_ GUARDED_BY(mu_) = 0;
  std::optional<Json> data_ GUARDED_BY(mu_);
};

// `check_online`: the process's check, configured by online_config().
Json check_online(bool force = false);

}  // namespace ondrix
