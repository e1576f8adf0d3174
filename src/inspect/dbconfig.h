// Where an installation keeps its database, read from what the inspection
// script collected on the server. The report and wall products take it from
// KZ_DB_URL or the setup wizard's data/work/database.config; the
// data-integration product from a deployer's DB_URL or the wizard's
// data/datalink.properties.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.h"

namespace ondrix {

struct DbInfo {
  std::string kind;                // "none", "h2" or "external"
  std::string desc;                // operator-facing description
  std::optional<std::string> url;  // "h2" and "external": the JDBC URL as found
  std::optional<bool> inside;      // "h2": the file lies inside the installation
};

// {"kind", "desc"[, "url"][, "inside"]}.
Json to_json(const DbInfo& db);

// Report and wall products. `texts` are unit lines, then process command
// lines; the last one holding KZ_DB_URL= wins, else the wizard file.
DbInfo classify_db(const std::optional<std::string>& dbconf, const std::vector<std::string>& texts,
                   const std::string& dir, const std::string& product);

// Data-integration product. `texts` are unit lines, process command lines
// and "DB_URL=" + the process environment's value, in that order; the last
// match wins, then the env file, then the properties file.
DbInfo classify_db_datalink(const std::vector<std::string>& prop_lines,
                            const std::vector<std::string>& env_lines,
                            const std::vector<std::string>& texts, const std::string& dir);

// The DbInfo of a JDBC URL (absent or empty: nothing configured).
DbInfo describe_db_url(const std::optional<std::string>& url, const std::string& dir,
                       const std::string& product);

// The Java properties format: comments, continuation lines, separators and
// escapes as java.util.Properties reads them. A later key replaces an
// earlier one.
std::map<std::string, std::string> parse_java_properties(std::string_view text);

}  // namespace ondrix
