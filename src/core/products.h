// The product catalogue: everything that differs between the three server
// products, and the fixed conventions several subsystems share. Every other
// unit reads these tables instead of testing for a product by name.
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/json.h"

namespace ondrix {

struct ProductSpec {
  std::string key;
  std::string name;
  std::string jar;
  std::string zip_prefix;
  std::string start_class;
  int port = 0;
  std::string dir;
  std::string service;
  std::string health;
  std::string setup_path;
  bool setup_token = false;
  std::string setup_hint;
  std::string db_none_desc;
  std::string db_reader;    // "ondrix" or "datalink"
  std::string db_env_re;    // PCRE2 pattern; group 1 is the database URL
  std::string proc_env_re;  // an alternative inside a `grep -E` pattern
  std::optional<std::string> version_api;
  std::vector<std::string> backup_excludes;
  std::string data_excludes;  // shell `case` pattern; empty: none
  std::vector<std::string> log_files;
  std::string follow_log;
  bool follow_journal = false;
  bool needs_fonts = false;
  // Extra variables for a start without systemd; "{dir}" stands for the
  // installation folder (see start_env_for).
  std::vector<std::pair<std::string, std::string>> start_env;
  std::optional<std::vector<std::string>> owned_dirs;
  std::string site_id;
  bool rolling_upgrade = false;
  bool schema_versioned = false;
  bool waiting_mode = false;
  std::string db_backup_hint;
};

inline constexpr const char* TOOL_VERSION = "2.2.1";
inline constexpr int MIN_JAVA = 21;
inline constexpr const char* DROPIN_NAME = "10-ondrix-deploy.conf";
inline constexpr const char* MARKER = ".ondrix-deploy.json";
inline constexpr int WAITING_FAIL_SECS = 60;
inline constexpr int PREFERRED_PORT = 17880;
extern const std::vector<std::string> BACKUP_EXCLUDES;

// In catalogue order: ondrix-report, ondrix-wall, ondrix-datalink.
const std::vector<ProductSpec>& PRODUCTS();
// REQUIRES: `key` is a catalogue key; throws std::out_of_range otherwise.
const ProductSpec& product(const std::string& key);
bool is_product_key(const std::string& key);

std::string svc_of(const std::string& product_key);
// The key of the first product whose jar equals the name exactly.
std::optional<std::string> product_by_jar(const std::string& jar_name);
// `_guess_pkg`: what a package file's name says. The whole name must be a
// `zip_prefix` (catalogue order, letter case counting), optionally "-" and a
// version (a digit, then the fewest of [A-Za-z0-9_.] that let the rest
// match), then ".zip" or ".jar". Not a package name: both absent; no
// version part: only `product`.
struct PackageGuess {
  std::optional<std::string> product;
  std::optional<std::string> version;
};
PackageGuess guess_pkg(const std::string& name);
// "OndrixReport / OndrixWall / Ondrix DodaDivu".
std::string product_names();
// A product's start_env with "{dir}" replaced by the installation folder.
std::vector<std::pair<std::string, std::string>> start_env_for(const ProductSpec& prod,
                                                               const std::string& dir);
// Download-site ids by product key, in catalogue order.
std::vector<std::pair<std::string, std::string>> SITE_PRODUCT_IDS();

}  // namespace ondrix
