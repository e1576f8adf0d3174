// The records of one registered server, as plain values: the server itself
// (HostRecord, what a Remote connects with), what was last found or done for
// each product there (HostProductRecord) and its secrets (HostSecrets).
//
// A member that the stored record lacks is empty here and stays absent when
// the record is written back. `raw` is the record as it was read: members
// this program does not know, or holds in a form it cannot use, live on in
// it, in their order, so that reading and writing a record changes nothing
// but what the code set. The JSON itself is read and written in one place,
// beside the store (hosts/records.h); code above works with the fields.
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/json.h"

namespace ondrix {

enum class AuthMethod { password, key };

struct HostProductRecord {
  std::optional<std::string> install_dir;  // absolute, on the server
  std::optional<int> port;
  std::optional<std::string> version;
  std::optional<std::string> updated;  // "%Y-%m-%d %H:%M", local time
  std::optional<std::string> backup_dir;
  Json raw = Json::object();
};

struct HostRecord {
  std::optional<std::string> host;
  std::optional<int> port;          // 22 when absent
  std::optional<std::string> user;  // "root" when absent
  std::optional<AuthMethod> auth;   // password when absent
  std::optional<std::string> key_file;
  // The pinned host key ("ssh-ed25519 AAAA…") and its fingerprint
  // ("SHA256:…"); written by the host-key check.
  std::optional<std::string> host_key;
  std::optional<std::string> host_key_fp;
  std::optional<std::string> secret;     // Fernet token of the HostSecrets
  std::optional<std::string> last_used;  // "%Y-%m-%d %H:%M", local time
  // In the stored order; empty when the record has none.
  std::vector<std::pair<std::string, HostProductRecord>> products;
  Json raw = Json::object();

  bool key_login() const { return auth == AuthMethod::key; }
  // The product's record, or nullptr.
  const HostProductRecord* product(const std::string& key) const {
    for (const auto& [k, p] : products)
      if (k == key) return &p;
    return nullptr;
  }
};

// Only non-empty values are ever stored.
struct HostSecrets {
  std::string password;       // SSH login password
  std::string sudo_password;  // the one that last worked for sudo
  std::string key_passphrase;
  Json raw = Json::object();
};

}  // namespace ondrix
