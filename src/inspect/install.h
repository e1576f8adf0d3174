// What one installation of a product looks like: owner, whether the
// product's systemd unit runs it, its Java processes with their ports and
// environment, the port it answers on, its database, version and Java.
// One inspection script (with sudo), the jar's manifest and one
// `java -version` describe it.
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "core/json.h"
#include "core/manifest.h"
#include "inspect/dbconfig.h"
#include "inspect/probe.h"
#include "remote/run_script.h"

namespace ondrix {

class Remote;

struct InstallInfo {
  std::string dir;      // as passed in
  std::string product;  // product key
  std::string owner;    // account owning the installation ("root" when unknown)
  std::optional<std::string> other_unit_dir;  // the unit runs another folder (maybe "")
  std::optional<std::string> data_link;       // data/ is a link to this resolved target
  std::vector<int> listen_ports;              // distinct, ascending, no zeros
  bool unit = false;                          // this folder is the product's systemd service
  std::string active;                         // `systemctl is-active` word when unit, else ""
  std::vector<std::string> pids;
  long long disk_free_mb = 0;
  Json marker = Json::object();    // the marker file, {} when missing or broken
  Json proc_env = Json::object();  // selected variables of the first process
  std::string profile;             // Spring profile, "prod" by default
  int port = 0;
  DbInfo db;
  std::string version;           // Product-Version, "未知" when unreadable
  std::optional<JavaInfo> java;  // the first process's Java
};
Json to_json(const InstallInfo& info);

// Java versions already read during one job, by executable path, so that a
// server whose products share one Java is asked once.
using JavaVersionCache = std::map<std::string, JavaInfo>;

// The description of the installation in `dir`. Emits a warning when the
// owning account no longer exists. Failures of the connection or of sudo,
// and an inspection script that does not run to its end, raise; missing
// pieces of a complete run degrade to defaults. `java_cache` (optional)
// must belong to the same Remote; it serves only a server whose script
// could not read the Java version itself.
InstallInfo inspect_install(Remote& r, const std::string& product, const std::string& dir,
                            JavaVersionCache* java_cache = nullptr);

// The inspection script of inspect_install as one piece of a batch
// (run_scripts).
ScriptPiece inspect_piece(const std::string& product, const std::string& dir);
// The rest of inspect_install once its script's output `kv` is read:
// install_info_from with `health_answers`, the version from the manifest
// the script read (else the jar read over SFTP, else unzip through sudo,
// remote_jar_version) and the first process's Java from the version line
// the script read (else one `java -version`).
InstallInfo finish_inspection(Remote& r, const std::string& product, const std::string& dir,
                              const Json& kv, const std::function<bool(int)>& health_answers,
                              JavaVersionCache* java_cache = nullptr);
// The Product-Version of a manifest's text; "未知" when it has none.
std::string manifest_version(std::string_view manifest_text);

// The InstallInfo rules applied to an inspection script's output, without
// the server: `health_answers(port)` says whether a port's health endpoint
// answers. Version and Java are left for the caller.
InstallInfo install_info_from(const std::string& product, const std::string& dir, const Json& kv,
                              const std::function<bool(int)>& health_answers);

// The environment a start without systemd needs (name -> text); empty for
// a systemd service.
Json start_env_of(const InstallInfo& info);

// The Product-Version of a jar on the server; "未知" when unreadable.
std::string remote_jar_version(Remote& r, const std::string& jar_path);

// A JavaInfo from the first "... version "x" ..." line of `java -version`.
JavaInfo java_info_from_version_line(const std::string& exe, const std::string& line);

}  // namespace ondrix
