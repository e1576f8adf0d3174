// Which family of Linux distributions a server belongs to, read from its
// /etc/os-release (`ID`, `ID_LIKE`), and so which package manager may
// install something on it. A server whose family is not known here, or
// whose family's own manager is missing, gets no package manager at all:
// the operator installs by hand rather than the assistant calling a tool
// that happens to lie on the PATH of the wrong kind of system.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "core/json.h"

namespace ondrix {

struct ServerFamily {
  // "debian", "rhel", "openeuler", "kylin", "uos", "anolis", "suse"; "" when
  // the family is not known.
  std::string key;
  std::string name;  // as shown to the operator
  // The package managers of the family, the preferred one first.
  std::vector<std::string> managers;
};

// The family of `id` (the os-release `ID`, any letter case); when `id` is
// not known, the first word of `id_like` that is. Kylin and UOS ship both
// RPM-based server editions and Debian-based desktop editions: a Debian-like
// `id_like` gives them apt-get, anything else dnf and yum.
ServerFamily server_family(const std::string& id, const std::string& id_like);

// The first of the family's managers that `found` (the managers the server
// has) holds; nullopt for an unknown family or when none is there.
std::optional<std::string> family_manager(const ServerFamily& family,
                                          const std::vector<std::string>& found);

// Settles the package manager in a probe's parsed output: adds `family`
// (the family key, "unknown" when not known) and sets `pkg` to
// family_manager of the managers listed in `pkgs`, or removes it.
void settle_package_manager(Json& probe_kv);

}  // namespace ondrix
