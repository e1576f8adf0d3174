/*
 * Maps a server's distribution to a known family and settles which of that family's package
 * managers it has. settle_package_manager drives this: it reads the collected values from kv, gets
 * the family from server_family, lets family_manager choose among the reported managers, and
 * writes both results back into kv. The tables are constant, so a result depends only on the
 * input.
 */
#include "inspect/family.h"

#include <algorithm>
#include <sstream>

#include "core/scripts.h"
#include "core/text.h"

namespace ondrix {

namespace {

// The order is the preference: where both are reported, dnf is chosen.
const std::vector<std::string> kRpm = {"dnf", "yum"};
const std::vector<std::string> kApt = {"apt-get"};

struct Known {
  const char* key;
  const char* name;
  std::vector<std::string> ids;   // os-release IDs (lower case)
  std::vector<std::string> like;  // ID_LIKE words that mean this family
};

const std::vector<Known>& known() {
  // Kylin and UOS have no ID_LIKE words, so they are recognised by their own ID alone.
  static const std::vector<Known> k = {
      {"debian", "Debian / Ubuntu", {"debian", "ubuntu"}, {"debian", "ubuntu"}},
      {"rhel",
       "RHEL / CentOS / Rocky / Alma",
       {"rhel", "centos", "rocky", "almalinux", "fedora"},
       {"rhel", "centos", "fedora"}},
      {"openeuler", "openEuler", {"openeuler"}, {"openeuler"}},
      {"kylin", "银河麒麟 Kylin", {"kylin"}, {}},
      {"uos", "统信 UOS", {"uos"}, {}},
      {"anolis", "龙蜥 Anolis", {"anolis"}, {"anolis"}},
      {"suse",
       "SUSE",
       {"sles", "sled", "opensuse", "opensuse-leap", "opensuse-tumbleweed"},
       {"suse", "opensuse"}},
  };
  return k;
}

std::vector<std::string> words(const std::string& s) {
  std::vector<std::string> out;
  std::istringstream in(to_lower(s));
  for (std::string w; in >> w;) out.push_back(w);
  return out;
}

bool has(const std::vector<std::string>& v, const std::string& s) {
  return std::find(v.begin(), v.end(), s) != v.end();
}

// ID_LIKE matters here only for kylin and uos: "kylin" with "debian" gets apt-get, and without a
// Debian word it gets dnf or yum.
ServerFamily family_of(const Known& k, const std::vector<std::string>& like) {
  ServerFamily f{k.key, k.name, {}};
  const std::string key = k.key;
  if (key == "debian") {
    f.managers = kApt;
  } else if (key == "suse") {
    f.managers = {"zypper"};
  } else if ((key == "kylin" || key == "uos") && (has(like, "debian") || has(like, "ubuntu"))) {
    f.managers = kApt;  // the desktop editions
  } else {
    f.managers = kRpm;
  }
  return f;
}

}  // namespace

ServerFamily server_family(const std::string& id, const std::string& id_like) {
  // An exact ID match goes before ID_LIKE, so a listed distribution is not filed under the family
  // it derives from.
  const std::string lid = to_lower(trim(id));
  const std::vector<std::string> like = words(id_like);
  for (const auto& k : known()) {
    if (!lid.empty() && has(k.ids, lid)) return family_of(k, like);
  }
  // The outer loop runs over the words, so the first recognised ID_LIKE word decides, not the
  // table order.
  for (const auto& w : like) {
    for (const auto& k : known()) {
      if (has(k.like, w)) return family_of(k, like);
    }
  }
  // An empty key and no managers mean the family is unknown.
  return {};
}

std::optional<std::string> family_manager(const ServerFamily& family,
                                          const std::vector<std::string>& found) {
  for (const auto& m : family.managers) {
    if (has(found, m)) return m;
  }
  return std::nullopt;
}

void settle_package_manager(Json& kv) {
  ServerFamily f = server_family(first_of(kv.value("distro_id", Json())),
                                 first_of(kv.value("distro_like", Json())));
  kv["family"] = f.key.empty() ? "unknown" : f.key;
  std::optional<std::string> m = family_manager(f, words(first_of(kv.value("pkgs", Json()))));
  if (m) {
    kv["pkg"] = *m;
  } else {
    // Removes a pkg value already in kv, so that the key is present only when a manager of this
    // family was reported. An unknown family always ends here.
    kv.erase("pkg");
  }
}

}  // namespace ondrix
