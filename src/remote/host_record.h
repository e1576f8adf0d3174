// The records of one registered server, as plain values: the server itself
// (HostRecord, what a Remote connects with), the jump hosts it is reached
// through (JumpHop), what was last found or done for each product there
// (HostProductRecord) and its secrets (HostSecrets, HopSecrets).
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

// `kbdint` (keyboard-interactive) is a jump host's login method only: every
// prompt of the server's own (a password, a one-time code) is answered.
enum class AuthMethod { password, key, kbdint };

struct HostProductRecord {
  std::optional<std::string> install_dir;  // absolute, on the server
  std::optional<int> port;
  std::optional<std::string> version;
  std::optional<std::string> updated;  // "%Y-%m-%d %H:%M", local time
  std::optional<std::string> backup_dir;
  Json raw = Json::object();
};

// One jump host (bastion) on the way to a server: its own address, login
// and pinned host key, like the server's own members.
struct JumpHop {
  std::optional<std::string> host;
  std::optional<int> port;          // 22 when absent
  std::optional<std::string> user;  // "root" when absent
  std::optional<AuthMethod> auth;   // password when absent
  std::optional<std::string> key_file;
  std::optional<std::string> host_key;
  std::optional<std::string> host_key_fp;
  Json raw = Json::object();

  std::string login() const {  // "user@host", with ":port" when not 22
    std::string u = user.value_or("");
    std::string s = (u.empty() ? std::string("root") : u) + "@" + host.value_or("");
    if (port.value_or(22) != 22) s += ":" + std::to_string(*port);
    return s;
  }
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
  // The jump hosts in the order they are passed, the first reached
  // directly. Absent in a record that never had any; an empty list stays
  // written once a chain was removed, so that a merge replaces the old one.
  std::optional<std::vector<JumpHop>> jump;
  std::optional<std::string> secret;     // Fernet token of the HostSecrets
  std::optional<std::string> last_used;  // "%Y-%m-%d %H:%M", local time
  // In the stored order; empty when the record has none.
  std::vector<std::pair<std::string, HostProductRecord>> products;
  Json raw = Json::object();

  bool key_login() const { return auth == AuthMethod::key; }
  bool has_jump() const { return jump && !jump->empty(); }
  // The product's record, or nullptr.
  const HostProductRecord* product(const std::string& key) const {
    for (const auto& [k, p] : products)
      if (k == key) return &p;
    return nullptr;
  }
};

// One jump host's secrets, in the same token as the server's. A one-time
// code is never among them.
struct HopSecrets {
  std::string password;
  std::string key_passphrase;
  Json raw = Json::object();
};

// Only non-empty values are ever stored.
struct HostSecrets {
  std::string password;       // SSH login password
  std::string sudo_password;  // the one that last worked for sudo
  std::string key_passphrase;
  std::vector<HopSecrets> jump;  // by the position of the hop in HostRecord::jump
  Json raw = Json::object();

  // The hop's secrets, made when missing.
  HopSecrets& hop(size_t i) {
    if (jump.size() <= i) jump.resize(i + 1);
    return jump[i];
  }
};

}  // namespace ondrix
