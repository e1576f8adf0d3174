// A product's first installation on a server where none was found: the
// operator's form, the checklist, Java, the plan, the upload, the
// installation script, the start and the health wait, then the address and
// the setup token.
#pragma once

#include <functional>
#include <optional>
#include <string>

#include "core/json.h"
#include "hosts/ctx.h"
#include "remote/host_record.h"

namespace ondrix {

class Remote;
class Package;

// What a finished installation hands back: the job's result record (`url`;
// for a token product also `mode`, `setup_token`, `token_hint`).
struct InstallOutcome {
  Json result = Json::object();
};

// Installs `pkg` on `r`. `settings` gives the health timeout and the JDK
// sites. Once the installation script has run, `*installed` holds what the
// host's store record should say (folder, port, version, time), also when
// the product then fails to start and the flow throws: the caller stores it
// either way. Throws DeployError for what the operator must read and
// UserAbort when the operator cancels or declines the plan. A stop during
// the upload (JobCancelled, passed on) and a connection lost for good then
// say that nothing is installed and where the uploaded part waits for the
// next attempt. `can_reach` tells whether this computer reaches a host and
// port.
InstallOutcome do_install(Remote& r, const Package& pkg, const Settings& settings,
                          const std::function<bool(const std::string&, int)>& can_reach,
                          std::optional<HostProductRecord>* installed);

// The installation script for the given parts (exposed for tests).
struct InstallScript {
  std::string product;
  std::string dir;
  std::string owner;
  bool systemd = false;
  std::string copy_chain;  // copy_files_script's text
  std::string marker;      // the marker file text
  Json env_vars = Json::object();
  std::string java_home;
  std::string xmx;
  Json start_env = Json::object();  // without systemd
  std::string start_marker;         // the marker text holding start_env
};
std::string install_script(const InstallScript& s);

}  // namespace ondrix
