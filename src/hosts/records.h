// The records of hosts.json as typed values (remote/host_record.h,
// Settings): the one place that knows their members' names and types, and
// the typed way in and out of the Store.
//
// Reading keeps what it does not understand in `raw`; writing lays the
// fields over `raw`, so a record read and written back is byte for byte the
// same, unknown members and member order included. Members new to a record
// follow its others in this order: host, port, user, auth, key_file,
// host_key, host_key_fp, jump, secret, last_used, products (the order in
// which the assistant first writes them). A jump host's record in `jump` is
// read and written the same way, with the members host to host_key_fp.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "core/json.h"
#include "hosts/ctx.h"
#include "remote/host_record.h"

namespace ondrix {

class Store;

// A stored HostRecord. A member that is there but of the wrong kind (a port
// that is not a whole number from 1 to 65535, an `auth` other than
// "password" or "key", a host that is no text, a `jump` that is no list of
// jump hosts each with an address, …) makes the record damaged:
// the field stays empty, the value stays in `raw`, and `damage` (when given)
// receives a description; "" for a sound record. Null counts as absent.
HostRecord parse_host_record(const Json& j, std::string* damage = nullptr);
Json host_record_json(const HostRecord& r);

// Members of the wrong kind are left empty (kept in `raw`): the record only
// remembers what a later status or deploy job writes again.
HostProductRecord parse_product_record(const Json& j);
Json product_record_json(const HostProductRecord& r);

// The hops' secrets are the list `jump` inside the same object, hop i's at
// position i.
HostSecrets parse_secrets(const Json& j);
// Empty values are left out, and so are empty hop entries at the end.
Json secrets_json(const HostSecrets& s);

// The operator's settings from a store snapshot: a value that is missing,
// empty, zero or null counts as the default, then raised to the minimum.
// The two JDK sites are taken when stored as non-empty text.
Settings settings_from(const Json& store_snapshot);

// What the settings request changes; empty members stay as stored. A JDK
// site stored as "" reads as its default again.
struct SettingsChange {
  std::optional<int> keep_backups;
  std::optional<int> health_timeout;
  std::optional<bool> auto_check;
  std::optional<std::string> jdk_vendor_site;
  std::optional<std::string> jdk_mirror_site;
};

// A JDK site as the operator typed it, made the stored form: trimmed, the
// trailing "/" gone; "" (the default again) stays "". Only a scheme and a
// host are taken ("http://" or "https://", a host name or IPv4 address, an
// optional port): the page shows the site as a link the operator opens, so
// nothing else may ride along. nullopt when it is no such address.
std::optional<std::string> jdk_site_value(const std::string& typed);
void save_settings(Store& store, const SettingsChange& change);

struct NamedHost {
  std::string name;
  HostRecord rec;
  std::string damage;  // "" when the record is sound
};
// Every server of a store snapshot, in stored order.
std::vector<NamedHost> hosts_of(const Json& store_snapshot);
// One server as stored, damaged or not; nullopt when there is none.
std::optional<NamedHost> find_host(const Store& store, const std::string& name);
// The record to connect with. DeployError "没有名为「%s」的服务器" when there
// is none, "服务器「%s」的记录已损坏：%s" when it is damaged.
HostRecord host_to_connect(const Store& store, const std::string& name);
// The decrypted secrets (Store::secrets: empty, with a warning, when they
// cannot be decrypted).
HostSecrets host_secrets(Store& store, const std::string& name);
// Stores what connecting learnt: `rec` without `secret` and `products`
// merged into the server's record, and `secrets` when given (Store::put).
void save_host(Store& store, const std::string& name, const HostRecord& rec,
               const std::optional<HostSecrets>& secrets);
// Merges the fields that are set into the product's record (Store::set_product).
void save_product(Store& store, const std::string& name, const std::string& product,
                  const HostProductRecord& rec);

// Warns once about every damaged server record of a loaded document (at
// start-up this reaches only the session log).
void warn_damaged_hosts(const Json& doc);

}  // namespace ondrix
