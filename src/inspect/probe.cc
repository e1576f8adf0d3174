/*
 * Runs the probe and detection scripts on a server and turns their parsed output into records.
 * probe_env stores the raw facts first, settles the package manager in them, then builds the Java
 * list from the same Json. find_installs runs the piece made by find_installs_piece and hands the
 * output to candidates_of, so a batch that uses the piece gets the same script and values.
 */
#include "inspect/probe.h"

#include "core/products.h"
#include "core/scripts.h"
#include "core/text.h"
#include "core/versions.h"
#include "inspect/family.h"
#include "remote/run_script.h"

namespace ondrix {

Json to_json(const JavaInfo& j) {
  return Json{{"path", j.path}, {"version", j.version}, {"major", j.major}};
}

JavaInfo java_info_of(const std::string& s) {
  JavaInfo j;
  size_t bar = s.find('|');
  // Without a "|", find returns npos and substr takes the whole string as the path; the version is
  // then empty. "/j/bin/java|21.0.2" gives major 21.
  j.path = s.substr(0, bar);
  j.version = bar == std::string::npos ? std::string() : s.substr(bar + 1);
  j.major = java_major(j.version);
  return j;
}

std::optional<std::string> EnvInfo::get(const std::string& key) const {
  auto it = kv.find(key);
  if (it == kv.end()) return std::nullopt;
  // A key printed with an empty value returns "", not nullopt.
  return first_of(*it);
}

Json EnvInfo::to_json() const {
  // Works on a copy, so kv stays as probed. The keys "product" and "javas" replace facts of the
  // same name.
  Json j = kv;
  j["product"] = product;
  Json list = Json::array();
  // The namespace is needed: inside this member, a plain to_json would find EnvInfo::to_json,
  // which takes no argument.
  for (const auto& jv : javas) list.push_back(ondrix::to_json(jv));
  j["javas"] = list;
  return j;
}

EnvInfo probe_env(Remote& r, const std::string& product_key, const std::string& dir, int port) {
  const ProductSpec& prod = product(product_key);
  EnvInfo env;
  env.kv = run_script(
      r, "probe.sh",
      {{"dir", dir}, {"port", std::to_string(port)}, {"svc", prod.service}, {"jar", prod.jar}},
      {.what = "读取服务器环境", .sudo = true, .timeout = 120});
  settle_package_manager(env.kv);
  env.product = product_key;
  for (const auto& line : as_list(env.kv.value("java", Json()))) {
    env.javas.push_back(java_info_of(line));
  }
  return env;
}

std::vector<InstallCandidate> candidates_of(const Json& kv) {
  std::vector<InstallCandidate> out;
  for (const auto& c : as_list(kv.value("cand", Json()))) {
    size_t bar = c.find('|');
    std::string dir = c.substr(0, bar);
    while (!dir.empty() && dir.back() == '/') dir.pop_back();
    std::string source = bar == std::string::npos ? std::string() : c.substr(bar + 1);
    // A line with no folder, or with only slashes, has become empty by now and names no place.
    if (dir.empty()) continue;
    bool seen = false;
    // Compared after the slashes are gone, so "/opt/a/|unit" followed by "/opt/a|proc" gives one
    // entry, with source "unit".
    for (const auto& o : out) seen = seen || o.dir == dir;
    if (!seen) out.push_back({dir, source});
  }
  return out;
}

ScriptPiece find_installs_piece(const std::string& product_key, const std::string& saved) {
  const ProductSpec& prod = product(product_key);
  return {"detect.sh",
          {{"svc", prod.service}, {"jar", prod.jar}, {"saved", saved}},
          {.what = strprintf("查找 %s 的安装位置", prod.name.c_str()), .sudo = true}};
}

std::vector<InstallCandidate> find_installs(Remote& r, const std::string& product_key,
                                            const std::string& saved) {
  const ScriptPiece p = find_installs_piece(product_key, saved);
  return candidates_of(run_script(r, p.name, p.values, p.how));
}

}  // namespace ondrix
