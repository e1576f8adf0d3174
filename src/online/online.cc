/*
 * Works out the newest versions of the assistant and the products and remembers the answer for a
 * while. A check returns the stored answer while it is young; otherwise it reads the
 * configuration, fetches the site's catalogue and turns it into records, and asks GitHub only when
 * the catalogue yields no record of the assistant. The functions that interpret the two answers
 * work on JSON passed to them, so they can be tested without a network. The default addresses sit
 * in one shared slot that has no lock, which is why they must be set before checks begin.
 */
#include "online/online.h"

#include <cstdlib>
#include <utility>
#include <vector>

#include "core/clock.h"
#include "core/errors.h"
#include "core/log.h"
#include "core/products.h"
#include "core/text.h"
#include "core/versions.h"
#include "online/https.h"
#include "online/local_system.h"

#ifndef ONDRIX_SITE_BASE
#define ONDRIX_SITE_BASE ""
#endif
#ifndef ONDRIX_GITHUB_API
#define ONDRIX_GITHUB_API ""
#endif
#ifndef ONDRIX_GITHUB_WEB
#define ONDRIX_GITHUB_WEB ""
#endif

namespace ondrix {

namespace {

// A static inside a function is built at first use, so code that runs during program start can
// call this without depending on initialization order.
OnlineDefaults& defaults_slot() {
  static OnlineDefaults d{ONDRIX_SITE_BASE, ONDRIX_GITHUB_API, ONDRIX_GITHUB_WEB};
  return d;
}

std::string env_or(const char* name, const std::string& fallback) {
  const char* v = std::getenv(name);
  // A variable that is set but empty counts as unset.
  return v && *v ? std::string(v) : fallback;
}

std::string rstrip_slashes(std::string s) {
  while (!s.empty() && s.back() == '/') s.pop_back();
  return s;
}

// The site's download ids of the assistant, in the order that breaks ties
// between equal versions.
const char* const kToolIds[] = {"dl-deploy-win", "dl-deploy-win7", "dl-deploy-mac"};

// A forced platform name that is not listed gives nullopt, which leads to a record without a
// download address.
std::optional<std::string> site_tool_id(const std::optional<std::string>& platform) {
  if (!platform) return std::nullopt;
  if (*platform == "windows-x64") return "dl-deploy-win";
  if (*platform == "windows7-x64") return "dl-deploy-win7";
  if (*platform == "mac-arm64" || *platform == "mac-x86_64") return "dl-deploy-mac";
  return std::nullopt;
}

// A missing key reads as empty text, so callers test for emptiness and not for presence.
std::string text_of(const Json& e, const char* key) {
  return e.contains(key) ? json_text(e[key]) : std::string();
}

std::string version_of(const Json& e) { return trim(text_of(e, "version")); }

// The prefix goes in front of the whole address, scheme included. The version comes without its
// "v", which is added here for the tag.
std::string github_asset_url(const OnlineConfig& cfg, const std::string& version,
                             const std::string& asset) {
  return cfg.gh_dl_prefix + cfg.github_web + "/" + cfg.gh_repo + "/releases/download/v" + version +
         "/" + asset;
}

// `url` is Json so that it can be null: the version is known, but there is nothing to download for
// this platform. check() reports that as can_download false.
Json tool_record(const std::string& latest, const Json& url, const std::string& file_name,
                 const std::string& size_text) {
  Json t = Json::object();
  t["latest"] = latest;
  t["url"] = url;
  t["file_name"] = file_name;
  t["size_text"] = size_text;
  return t;
}

}  // namespace

void set_online_defaults(const OnlineDefaults& d) { defaults_slot() = d; }
const OnlineDefaults& online_defaults() { return defaults_slot(); }

OnlineConfig online_config() {
  const OnlineDefaults& d = online_defaults();
  OnlineConfig c;
  c.site_base = rstrip_slashes(env_or("ONDRIX_DEPLOY_SITE", d.site_base));
  // A value made up of slashes only, such as "/", is not empty for env_or but is empty once
  // stripped, so the default is applied a second time.
  if (c.site_base.empty()) c.site_base = rstrip_slashes(d.site_base);
  c.github_api = rstrip_slashes(d.github_api);
  c.github_web = rstrip_slashes(d.github_web);
  c.gh_repo = GH_REPO;
  // Slashes are kept here, since the prefix is joined to the address with nothing in between.
  c.gh_dl_prefix = env_or("GH_DL_PREFIX", "");
  c.platform = tool_platform();
  return c;
}

std::optional<std::string> tool_platform() {
  // The forced value is taken as it is, without comparing it to the known names.
  if (const char* forced = std::getenv("ONDRIX_DEPLOY_PLATFORM"); forced && *forced) {
    return std::string(forced);
  }
  return native_tool_platform();
}

bool version_newer(const std::string& latest, const std::string& current) {
  return parse_version(current) < parse_version(latest);
}

SiteReleases releases_from_catalogue(const Json& catalogue, const OnlineConfig& cfg) {
  // Published records by id; of two with one id the later wins.
  std::vector<std::pair<std::string, Json>> index;
  // The returned pointer leads into `index`, so it is used only after the loop below has finished
  // filling it.
  auto find = [&index](const std::string& id) -> const Json* {
    for (const auto& [k, v] : index) {
      if (k == id) return &v;
    }
    return nullptr;
  };
  if (catalogue.is_array()) {
    for (const auto& e : catalogue) {
      if (!e.is_object() || !e.contains("id")) continue;
      // A record without the member counts as published. Unpublished ones are skipped before the
      // replacement below, so they never displace an earlier published record with the same id.
      if (e.contains("published") && !truthy(e["published"])) continue;
      std::string id = json_text(e["id"]);
      bool replaced = false;
      for (auto& [k, v] : index) {
        if (k == id) {
          v = e;
          replaced = true;
        }
      }
      if (!replaced) index.emplace_back(id, e);
    }
  }

  SiteReleases out;
  for (const auto& [key, sid] : SITE_PRODUCT_IDS()) {
    const Json* e = find(sid);
    // A product is reported only when the site itself holds its file, because the address built
    // below points to the site.
    if (!e || !e->contains("localFile") || !truthy((*e)["localFile"])) continue;
    std::string v = version_of(*e);
    if (v.empty()) continue;
    Json p = Json::object();
    p["latest"] = v;
    p["file_name"] = text_of(*e, "fileName");
    p["size_text"] = text_of(*e, "fileSize");
    p["url"] = cfg.site_base + "/downloads/file/" + sid;
    p["updated"] = text_of(*e, "updatedAt");
    p["pan_url"] = text_of(*e, "baiduPanUrl");
    p["pan_code"] = text_of(*e, "baiduPanCode");
    out.products[key] = std::move(p);
  }

  std::string latest;
  // The newest version is sought over all platforms, and an entry counts here even without a file.
  // The strict comparison keeps the earlier id when neither version is newer.
  for (const char* id : kToolIds) {
    const Json* e = find(id);
    if (!e) continue;
    std::string v = version_of(*e);
    if (v.empty()) continue;
    if (latest.empty() || parse_version(latest) < parse_version(v)) latest = v;
  }
  // The tool stays null, which makes the check turn to GitHub.
  if (latest.empty()) return out;

  if (cfg.platform == "mac-x86_64") {
    // The site's macOS build is for Apple silicon; Intel Macs get GitHub's.
    std::string asset = "ondrix-deploy-" + latest + "-mac-x86_64.zip";
    out.tool = tool_record(latest, github_asset_url(cfg, latest, asset), asset, "");
    return out;
  }
  if (auto id = site_tool_id(cfg.platform)) {
    const Json* e = find(*id);
    // The platform's own entry must carry the newest version. With win at 2.3.0 and win7 at 2.2.9,
    // a windows7-x64 machine is told of 2.3.0 but gets no address.
    if (e && e->contains("localFile") && truthy((*e)["localFile"]) && version_of(*e) == latest) {
      out.tool = tool_record(latest, cfg.site_base + "/downloads/file/" + json_text((*e)["id"]),
                             text_of(*e, "fileName"), text_of(*e, "fileSize"));
      return out;
    }
  }
  // This record is not null, so the check does not ask GitHub although no download is offered.
  out.tool = tool_record(latest, Json(), "", "");
  return out;
}

Json tool_from_github(const Json& release, const OnlineConfig& cfg) {
  // An answer that is no object leaves the version text empty.
  std::string version = release.is_object() ? text_of(release, "tag_name") : std::string();
  size_t skip = 0;
  while (skip < version.size() && (version[skip] == 'v' || version[skip] == 'V')) ++skip;
  version = version.substr(skip);
  if (parse_version(version).empty()) throw DeployError("GitHub 上没有可用的 Release");

  Json url;
  std::string file_name;
  if (cfg.platform && release.contains("assets") && release["assets"].is_array()) {
    // The dash and the dot enclose the whole platform name, so "-windows-x64." does not match an
    // asset for windows7-x64.
    const std::string mark = "-" + *cfg.platform + ".";
    for (const auto& a : release["assets"]) {
      if (!a.is_object()) continue;
      std::string name = text_of(a, "name");
      if (name.find(mark) == std::string::npos) continue;
      // The loop goes on after a match, so the last matching asset wins.
      url = cfg.gh_dl_prefix + text_of(a, "browser_download_url");
      file_name = name;
    }
  }
  Json t = tool_record(version, url, file_name, "");
  t["notes"] = utf8_prefix(text_of(release, "body"), 1200);
  return t;
}

OnlineCheck::OnlineCheck(std::function<OnlineConfig()> config, std::function<double()> now)
    : config_(std::move(config)), now_(std::move(now)) {}

Json OnlineCheck::check(bool force) {
  MutexLock lock(mu_);
  // Read after the lock is taken: a caller that waited for another check measures the stored
  // answer's age from now, not from when it began to wait.
  const double now = now_();
  if (!force && data_ && now - at_ < ONLINE_TTL) return *data_;
  Json result = fresh(config_(), now);
  // An error result is stored as if it were older, so that it is served
  // again for one minute only.
  at_ = result["error"].is_null() ? now : now - (ONLINE_TTL - 60);
  // Age and answer change only after fresh() has returned, so an exception leaves the earlier pair
  // in place. An error at second 1000 is stored with at_ = 1000 - 540 = 460, and the limit of 600
  // runs out at 1060.
  data_ = result;
  return result;
}

Json OnlineCheck::fresh(const OnlineConfig& cfg, double now) {
  Json r = Json::object();
  r["checked_at"] = static_cast<long long>(now);
  r["source"] = nullptr;
  r["error"] = nullptr;
  r["site"] = cfg.site_base;
  r["tool"] = nullptr;
  r["products"] = Json::object();

  std::vector<std::string> failures;
  SiteReleases site;
  try {
    // If the request or the reading throws, `site` keeps its initial value: no tool and an empty
    // product map.
    site = releases_from_catalogue(fetch_json(cfg.site_base + "/api/downloads"), cfg);
    r["source"] = "site";
  } catch (const std::exception& e) {
    failures.push_back("官网：" + _net_err(e));
  }
  Json tool = site.tool;
  if (tool.is_null()) {
    try {
      tool = tool_from_github(
          fetch_json(cfg.github_api + "/repos/" + cfg.gh_repo + "/releases/latest"), cfg);
      // When the site answered but offered no tool, the source remains "site".
      if (r["source"].is_null()) r["source"] = "github";
    } catch (const std::exception& e) {
      // After a good answer from the site this failure is not reported, because `error` is filled
      // only when no source answered.
      failures.push_back("GitHub：" + _net_err(e));
    }
  }
  r["products"] = site.products;
  if (!tool.is_null()) {
    tool["current"] = TOOL_VERSION;
    tool["platform"] = cfg.platform ? Json(*cfg.platform) : Json();
    tool["page"] = cfg.site_base + "/downloads";
    tool["update"] = version_newer(json_text(tool["latest"]), TOOL_VERSION);
    tool["can_download"] = !tool["url"].is_null();
    r["tool"] = std::move(tool);
  }
  if (r["source"].is_null()) r["error"] = "无法连接官网（" + join(failures, "；") + "）";

  Json latest = Json::object();
  // Reduces the products to key and version for the log line.
  for (auto it = r["products"].begin(); it != r["products"].end(); ++it) {
    latest[it.key()] = it.value()["latest"];
  }
  std::string line =
      "  [检查更新] source=" + (r["source"].is_null() ? "null" : json_text(r["source"])) +
      " tool=" + (r["tool"].is_null() ? "null" : json_text(r["tool"]["latest"])) +
      " products=" + dump_json(latest);
  if (!r["error"].is_null()) line += " 错误=" + json_text(r["error"]);
  LOG().write(line);
  return r;
}

Json check_online(bool force) {
  // online_config is passed as a function, not as its result, so a changed environment takes
  // effect at the next check that goes to the network.
  static OnlineCheck the_check(online_config, wall_now);
  return the_check.check(force);
}

}  // namespace ondrix
