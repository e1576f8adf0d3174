// What a server is (probe_env) and where a product may already be installed
// on it (find_installs). Both run one script with sudo over the job's
// Remote and read its key=value lines; a script that does not run to its
// end (sudo refused, killed, cut short) raises DeployError, so a failed
// probe never reads as a server without Java or a product not installed.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "core/json.h"
#include "remote/run_script.h"

namespace ondrix {

class Remote;

// One Java installation on a server.
struct JavaInfo {
  std::string path;     // resolved path of the java executable
  std::string version;  // as printed ("21.0.2", "1.8.0_392"); may be empty
  int major = 0;        // java_major(version)
};
Json to_json(const JavaInfo& j);
// The JavaInfo of "path|version" (split at the first "|").
JavaInfo java_info_of(const std::string& path_bar_version);

// The probe's facts. A key the probe did not print is absent, which is not
// the same as "0": readers decide what a missing fact means. probe_env
// settles the package manager (inspect/family.h): `family` is the server's
// family key ("unknown" when not known) and `pkg`, when present, the
// manager of that family to use, whatever else lies on the server's PATH.
struct EnvInfo {
  Json kv = Json::object();     // parse_kv of the probe's output
  std::string product;          // the product key the probe ran for
  std::vector<JavaInfo> javas;  // one per `java` line, in search order

  // The (first) value of a key, or nullopt when it was not printed.
  std::optional<std::string> get(const std::string& key) const;
  // The value is exactly "1".
  bool flag(const std::string& key) const { return get(key) == "1"; }
  // kv plus "product" and "javas" (as records).
  Json to_json() const;
};

EnvInfo probe_env(Remote& r, const std::string& product, const std::string& dir, int port);

struct InstallCandidate {
  std::string dir;     // no trailing "/"
  std::string source;  // "unit", "proc", "dir" (and "saved", added by the status job)
};
// The candidates of the detection script's parsed output, first occurrence
// of a directory winning, in output order.
std::vector<InstallCandidate> candidates_of(const Json& detect_kv);
// `saved`: a folder remembered for this host, checked in the same command
// (found by nothing else, it comes last as "saved"; empty: none).
std::vector<InstallCandidate> find_installs(Remote& r, const std::string& product,
                                            const std::string& saved = "");
// The detection of find_installs as one piece of a batch (run_scripts);
// candidates_of reads its output.
ScriptPiece find_installs_piece(const std::string& product, const std::string& saved = "");

}  // namespace ondrix
