// A download site of the bench's own (tests/bench/world/site: nginx on
// 127.0.0.1 with TLS and the range, status and cut switches) in a folder
// of the test's, and what the tests need of it: its catalogue, its files,
// its switches and the requests it served.
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "core/json.h"
#include "core/text.h"
#include "support/zip_maker.h"

namespace ondrix::testing {

inline std::string shell_run(const std::string& cmd) {
  std::string out;
  FILE* p = ::popen(cmd.c_str(), "r");
  if (!p) return out;
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  int rc = ::pclose(p);
  if (rc != 0) throw std::runtime_error("failed (" + std::to_string(rc) + "): " + cmd + "\n" + out);
  return out;
}

inline std::string slurp(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

class BenchSite {
 public:
  // `up_options` are added to `site up` (such as "--listen ADDR").
  explicit BenchSite(const std::string& up_options = "") : dir_(scratch_.path() / "site") {
    Json rec = Json::parse(shell_run(script() + " up " + dir_.string() + " --tls " + up_options));
    url_ = rec["url"].get<std::string>();
    https_url_ = rec["https_url"].get<std::string>();
    ca_ = rec["ca"].get<std::string>();
  }
  ~BenchSite() {
    try {
      shell_run(script() + " down " + dir_.string() + " 2>&1");
    } catch (...) {
    }
  }
  BenchSite(const BenchSite&) = delete;
  BenchSite& operator=(const BenchSite&) = delete;

  static std::string script() { return std::string(ONDRIX_SOURCE_DIR) + "/tests/bench/world/site"; }

  const std::string& url() const { return url_; }
  const std::string& https_url() const { return https_url_; }
  const std::string& ca() const { return ca_; }
  const std::filesystem::path& dir() const { return dir_; }
  std::filesystem::path files() const { return dir_ / "files"; }

  // GitHub's REST API and web host stand in a folder of the site's files.
  std::string github_base() const { return https_url_ + "/downloads/file/gh"; }
  void set_github_release(const Json& release) {
    auto p = files() / "gh/repos/Ondrix-Data/ondrix_deploy/releases/latest";
    std::filesystem::create_directories(p.parent_path());
    std::ofstream(p) << release.dump();
  }
  void clear_github_release() { std::filesystem::remove_all(files() / "gh/repos"); }

  void set_catalogue(const Json& cat) {
    std::ofstream(dir_ / "catalogue.json.tmp") << cat.dump();
    std::filesystem::rename(dir_ / "catalogue.json.tmp", dir_ / "catalogue.json");
  }
  // Places `bytes` as the file of `id` (the catalogue is left alone).
  void put_file(const std::string& id, const std::string& bytes) {
    std::filesystem::create_directories(files());
    std::ofstream(files() / id, std::ios::binary) << bytes;
  }
  // `site conf` with these arguments (reloads nginx and waits for it).
  void conf(const std::string& args) {
    shell_run(script() + " conf " + dir_.string() + " " + args + " 2>&1");
  }

  // Request lines served so far ("GET /api/downloads HTTP/1.1 200"), as
  // nginx logged them.
  std::vector<std::string> requests() const {
    std::vector<std::string> out;
    for (const auto& line : split_lines(slurp(dir_ / "logs/access.log"))) {
      size_t q = line.find('"');
      size_t q2 = q == std::string::npos ? q : line.find('"', q + 1);
      if (q2 == std::string::npos) continue;
      std::string req = line.substr(q + 1, q2 - q - 1);
      std::string rest = line.substr(q2 + 2);
      out.push_back(req + " " + rest.substr(0, rest.find(' ')));
    }
    return out;
  }
  // The requests served from index `from` on whose line holds `part`.
  std::vector<std::string> requests_with(const std::string& part, size_t from = 0) const {
    std::vector<std::string> all = requests(), out;
    for (size_t i = from; i < all.size(); ++i) {
      if (all[i].find(part) != std::string::npos) out.push_back(all[i]);
    }
    return out;
  }
  // nginx writes a request's line once the answer is out, a moment after
  // the client may have seen its last byte: waits (up to 10 s) until `n`
  // requests holding `part` were logged from index `from` on.
  std::vector<std::string> wait_requests(const std::string& part, size_t n, size_t from = 0) const {
    std::vector<std::string> got;
    for (int i = 0; i < 1000; ++i) {
      got = requests_with(part, from);
      if (got.size() >= n) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return got;
  }

 private:
  ScratchDir scratch_;
  std::filesystem::path dir_;
  std::string url_, https_url_, ca_;
};

}  // namespace ondrix::testing
