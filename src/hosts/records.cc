/*
 * Turns the JSON of hosts.json into typed records and back, and gives callers typed access to the
 * Store. The parsers keep the source object in `raw`, and the writers start from a copy of it and
 * lay the fields over it, so parser and writer of a record must name the same members. A server is
 * read from a snapshot or from the Store through parse_host_record(), which gathers its problems
 * into one damage text. The listing functions hand that text on, while host_to_connect() throws on
 * it. Secrets and products have their own converters and are stored apart from the connection
 * data.
 */
#include "hosts/records.h"

#include <algorithm>
#include <cstdint>

#include "core/errors.h"
#include "core/output.h"
#include "core/regex.h"
#include "core/text.h"
#include "hosts/store.h"

namespace ondrix {

namespace {

// The members of hosts.json.
constexpr const char* kHosts = "hosts";
constexpr const char* kSettings = "settings";
constexpr const char* kHost = "host";
constexpr const char* kPort = "port";
constexpr const char* kUser = "user";
constexpr const char* kAuth = "auth";
constexpr const char* kKeyFile = "key_file";
constexpr const char* kHostKey = "host_key";
constexpr const char* kHostKeyFp = "host_key_fp";
constexpr const char* kJump = "jump";
constexpr const char* kSecret = "secret";
constexpr const char* kLastUsed = "last_used";
constexpr const char* kProducts = "products";
constexpr const char* kInstallDir = "install_dir";
constexpr const char* kVersion = "version";
constexpr const char* kUpdated = "updated";
constexpr const char* kBackupDir = "backup_dir";
constexpr const char* kPassword = "password";
constexpr const char* kSudoPassword = "sudo_password";
constexpr const char* kKeyPassphrase = "key_passphrase";
constexpr const char* kKeepBackups = "keep_backups";
constexpr const char* kHealthTimeout = "health_timeout";
constexpr const char* kAutoCheck = "auto_check";
constexpr const char* kJdkVendorSiteKey = "jdk_vendor_site";
constexpr const char* kJdkMirrorSiteKey = "jdk_mirror_site";

// The stored spellings of AuthMethod, compared exactly: "Key" is refused. kAuthPassword is a value
// of `auth`, while kPassword names a member of the secrets.
constexpr const char* kAuthPassword = "password";
constexpr const char* kAuthKey = "key";
constexpr const char* kAuthKbdint = "keyboard-interactive";

// A stored value as it appears in a message, cut short.
std::string shown(const Json& v) {
  std::string s = dump_json(v);
  if (s.size() > 40) s = s.substr(0, 40) + "…";
  return s;
}

// The member `key` of `j` when it is there and not null.
const Json* member(const Json& j, const char* key) {
  // A `j` that is no object, a missing key and a null all give nullptr, so callers handle them
  // alike. The pointer leads into `j` and is valid only as long as `j` is unchanged.
  if (!j.is_object()) return nullptr;
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return nullptr;
  return &*it;
}

// Takes nullptr so that it can wrap member() directly. Nothing is converted: the number 5 gives
// nullopt, not "5".
std::optional<std::string> text_of(const Json* v) {
  if (v && v->is_string()) return v->get<std::string>();
  return std::nullopt;
}

// A whole number from 1 to 65535, and nothing else (not "22", not 22.0).
std::optional<int> port_of(const Json* v) {
  if (!v) return std::nullopt;
  // Unsigned comes first because is_number_integer() is true for unsigned values too, and one
  // beyond int64_t would change when read as signed. The range is checked in 64 bits before the
  // cast, so 4294967318 is refused instead of wrapping to 22.
  if (v->is_number_unsigned()) {
    uint64_t p = v->get<uint64_t>();
    if (p >= 1 && p <= 65535) return static_cast<int>(p);
  } else if (v->is_number_integer()) {
    int64_t p = v->get<int64_t>();
    if (p >= 1 && p <= 65535) return static_cast<int>(p);
  }
  return std::nullopt;
}

// An empty optional leaves the member of `j` as it is and does not erase it. That is how a damaged
// value, whose field stayed empty, survives being written back.
template <typename T>
void put_member(Json& j, const char* key, const std::optional<T>& v) {
  if (v) j[key] = *v;
}

}  // namespace

namespace {

// The members a connection depends on, shared by a server and its jump
// hosts: one that cannot be read damages the record instead of being
// replaced by a default. `where` names the record in the descriptions
// ("" for the server, "jump[0]." for its first jump host); only a jump host
// may log in by keyboard-interactive.
template <typename R>
void parse_login(const Json& j, R& r, const std::string& where, bool hop,
                 std::vector<std::string>& problems) {
  // An absent member leaves `out` empty without a problem; one of another type leaves it empty and
  // adds a problem.
  auto text = [&](const char* key, std::optional<std::string>& out) {
    const Json* v = member(j, key);
    if (!v) return;
    out = text_of(v);
    if (!out)
      problems.push_back(strprintf("%s%s 的值 %s 不是文字", where.c_str(), key, shown(*v).c_str()));
  };
  text(kHost, r.host);
  if (const Json* v = member(j, kPort)) {
    r.port = port_of(v);
    if (!r.port)
      problems.push_back(
          strprintf("%sport 的值 %s 不是 1~65535 的整数", where.c_str(), shown(*v).c_str()));
  }
  text(kUser, r.user);
  if (const Json* v = member(j, kAuth)) {
    std::optional<std::string> a = text_of(v);
    // An `auth` that is no text gives an empty optional, which equals none of the spellings, so it
    // ends in the same error branches as an unknown word.
    if (a == kAuthPassword) {
      r.auth = AuthMethod::password;
    } else if (a == kAuthKey) {
      r.auth = AuthMethod::key;
    } else if (hop && a == kAuthKbdint) {
      r.auth = AuthMethod::kbdint;
    } else if (hop) {
      problems.push_back(
          strprintf("%sauth 的值 %s 不是 \"password\"、\"keyboard-interactive\" 或 \"key\"",
                    where.c_str(), shown(*v).c_str()));
    } else {
      problems.push_back(strprintf("auth 的值 %s 不是 \"password\" 或 \"key\"", shown(*v).c_str()));
    }
  }
  text(kKeyFile, r.key_file);
  text(kHostKey, r.host_key);
  text(kHostKeyFp, r.host_key_fp);
}

// The order of these calls is the order in which members new to `j` are appended, and so part of
// the file's layout.
template <typename R>
void put_login(Json& j, const R& r) {
  put_member(j, kHost, r.host);
  put_member(j, kPort, r.port);
  put_member(j, kUser, r.user);
  if (r.auth) {
    // Password is what remains after the two tests: a further AuthMethod needs a branch of its own
    // here, or it would be stored as "password".
    j[kAuth] = *r.auth == AuthMethod::key      ? kAuthKey
               : *r.auth == AuthMethod::kbdint ? kAuthKbdint
                                               : kAuthPassword;
  }
  put_member(j, kKeyFile, r.key_file);
  put_member(j, kHostKey, r.host_key);
  put_member(j, kHostKeyFp, r.host_key_fp);
}

}  // namespace

// Collects every problem instead of stopping at the first, so one text can name several members,
// joined by "；".
HostRecord parse_host_record(const Json& j, std::string* damage) {
  HostRecord r;
  std::vector<std::string> problems;
  if (!j.is_object()) {
    if (!j.is_null()) problems.push_back("记录不是 JSON 对象");
    if (damage) *damage = join(problems, "；");
    return r;
  }
  r.raw = j;
  parse_login(j, r, "", false, problems);
  // A chain that cannot be read must not become a direct connection.
  if (const Json* v = member(j, kJump)) {
    if (!v->is_array()) {
      problems.push_back(strprintf("jump 的值 %s 不是列表", shown(*v).c_str()));
    } else {
      // Set even for an empty list, so that `[]` stays distinct from a missing `jump` when the
      // record is written.
      r.jump.emplace();
      for (size_t i = 0; i < v->size(); ++i) {
        const Json& h = (*v)[i];
        std::string where = strprintf("jump[%zu].", i);
        JumpHop hop;
        // Copied before the type check: host_record_json() needs the original value to write back
        // an entry that is no object.
        hop.raw = h;
        if (!h.is_object()) {
          problems.push_back(strprintf("jump[%zu] 不是 JSON 对象", i));
        } else {
          parse_login(h, hop, where, true, problems);
          // A `host` of the wrong type is reported twice, once by parse_login() and once here,
          // because its field stayed empty. Blank text counts as no address too.
          if (!hop.host || trim(*hop.host).empty())
            problems.push_back(strprintf("jump[%zu] 没有地址", i));
        }
        // Damaged hops are added as well, so position i here is still position i of the stored
        // list and of the hops' secrets.
        r.jump->push_back(std::move(hop));
      }
    }
  }
  // The rest only informs: what cannot be read counts as absent.
  r.secret = text_of(member(j, kSecret));
  r.last_used = text_of(member(j, kLastUsed));
  // A `products` that is no object gives an empty list here and no damage.
  if (const Json* products = member(j, kProducts); products && products->is_object()) {
    for (auto it = products->begin(); it != products->end(); ++it) {
      r.products.emplace_back(it.key(), parse_product_record(it.value()));
    }
  }
  if (damage) *damage = join(problems, "；");
  return r;
}

Json host_record_json(const HostRecord& r) {
  Json j = r.raw.is_object() ? r.raw : Json::object();
  put_login(j, r);
  // Without a parsed chain the `jump` in `raw` stays, even one that is no list. A chain that is
  // set, even an empty one, replaces the whole list.
  if (r.jump) {
    Json hops = Json::array();
    for (const JumpHop& hop : *r.jump) {
      // The fields of such a hop are ignored, so a hop built in code is written only if its `raw`
      // is an object.
      if (!hop.raw.is_object()) {  // damaged: kept as it was
        hops.push_back(hop.raw);
        continue;
      }
      Json h = hop.raw;
      put_login(h, hop);
      hops.push_back(std::move(h));
    }
    j[kJump] = std::move(hops);
  }
  put_member(j, kSecret, r.secret);
  put_member(j, kLastUsed, r.last_used);
  // An empty list touches nothing: a stored `{}` stays, and a record without `products` gets none.
  if (!r.products.empty()) {
    // operator[] creates a missing member as null, which the next line turns into an object before
    // products are put in.
    Json& products = j[kProducts];
    if (!products.is_object()) products = Json::object();
    for (const auto& [key, p] : r.products) products[key] = product_record_json(p);
  }
  return j;
}

HostProductRecord parse_product_record(const Json& j) {
  HostProductRecord p;
  if (!j.is_object()) return p;
  p.raw = j;
  p.install_dir = text_of(member(j, kInstallDir));
  p.port = port_of(member(j, kPort));
  p.version = text_of(member(j, kVersion));
  p.updated = text_of(member(j, kUpdated));
  p.backup_dir = text_of(member(j, kBackupDir));
  return p;
}

// Serves both as a product's entry in a whole record and as the set of changes save_product()
// hands to the Store.
Json product_record_json(const HostProductRecord& p) {
  Json j = p.raw.is_object() ? p.raw : Json::object();
  put_member(j, kInstallDir, p.install_dir);
  put_member(j, kPort, p.port);
  put_member(j, kVersion, p.version);
  put_member(j, kUpdated, p.updated);
  put_member(j, kBackupDir, p.backup_dir);
  return j;
}

// Unlike a server record, secrets report no damage: a value that is missing or no text reads as
// "".
HostSecrets parse_secrets(const Json& j) {
  HostSecrets s;
  if (!j.is_object()) return s;
  s.raw = j;
  s.password = text_of(member(j, kPassword)).value_or("");
  s.sudo_password = text_of(member(j, kSudoPassword)).value_or("");
  s.key_passphrase = text_of(member(j, kKeyPassphrase)).value_or("");
  if (const Json* hops = member(j, kJump); hops && hops->is_array()) {
    for (const Json& h : *hops) {
      HopSecrets hs;
      if (h.is_object()) {
        hs.raw = h;
        hs.password = text_of(member(h, kPassword)).value_or("");
        hs.key_passphrase = text_of(member(h, kKeyPassphrase)).value_or("");
      }
      // An entry that is no object still takes its place, or the secrets of later hops would move
      // to the wrong hop.
      s.jump.push_back(std::move(hs));
    }
  }
  return s;
}

Json secrets_json(const HostSecrets& s) {
  Json j = s.raw.is_object() ? s.raw : Json::object();
  // The opposite of put_member(): an empty value erases the member. Otherwise a cleared password
  // would come back from `raw`.
  auto put = [](Json& o, const char* key, const std::string& v) {
    if (v.empty()) {
      o.erase(key);
    } else {
      o[key] = v;
    }
  };
  put(j, kPassword, s.password);
  put(j, kSudoPassword, s.sudo_password);
  put(j, kKeyPassphrase, s.key_passphrase);
  // Hop i's secrets stay at position i; empty ones at the end are left out,
  // and so is the whole list when nothing is in it.
  Json hops = Json::array();
  for (const HopSecrets& hs : s.jump) {
    Json h = hs.raw.is_object() ? hs.raw : Json::object();
    put(h, kPassword, hs.password);
    put(h, kKeyPassphrase, hs.key_passphrase);
    hops.push_back(std::move(h));
  }
  while (!hops.empty() && hops.back().empty()) hops.erase(hops.size() - 1);
  // `[{}, {}]` has shrunk to nothing by now, and erasing also removes a list copied from `raw`. An
  // entry that still holds an unknown member is not empty and stays.
  if (hops.empty()) {
    j.erase(kJump);
  } else {
    j[kJump] = std::move(hops);
  }
  return j;
}

Settings settings_from(const Json& store_snapshot) {
  Settings s;
  const Json* stored = member(store_snapshot, kSettings);
  auto number = [&](const char* key, int fallback, int minimum) {
    const Json* v = stored ? member(*stored, key) : nullptr;
    long long n = v ? to_int(*v) : 0;
    // The default is put in before the minimum applies: a health_timeout of 0 becomes 300, while
    // 30 is raised to 60.
    if (n == 0) n = fallback;  // missing, empty, zero or null
    // The upper bound keeps the number within int before the cast.
    return static_cast<int>(std::clamp<long long>(n, minimum, 1'000'000'000));
  };
  s.keep_backups = number(kKeepBackups, 3, 1);
  s.health_timeout = number(kHealthTimeout, 300, 60);
  const Json* auto_check = stored ? member(*stored, kAutoCheck) : nullptr;
  // Only a stored boolean false switches it off; null, 0 or text leave it on.
  s.auto_check = !(auto_check && auto_check->is_boolean() && !auto_check->get<bool>());
  // When nothing usable is stored, `out` keeps the default that Settings was constructed with.
  auto site = [&](const char* key, std::string& out) {
    const Json* v = stored ? member(*stored, key) : nullptr;
    if (v && v->is_string() && !trim(v->get<std::string>()).empty())
      out = trim(v->get<std::string>());
  };
  site(kJdkVendorSiteKey, s.jdk_vendor_site);
  site(kJdkMirrorSiteKey, s.jdk_mirror_site);
  return s;
}

void save_settings(Store& store, const SettingsChange& change) {
  Json s = Json::object();
  put_member(s, kKeepBackups, change.keep_backups);
  put_member(s, kHealthTimeout, change.health_timeout);
  put_member(s, kAutoCheck, change.auto_check);
  put_member(s, kJdkVendorSiteKey, change.jdk_vendor_site);
  put_member(s, kJdkMirrorSiteKey, change.jdk_mirror_site);
  store.update_settings(s);
}

std::optional<std::string> jdk_site_value(const std::string& typed) {
  std::string v = trim(typed);
  while (!v.empty() && v.back() == '/') v.pop_back();
  // Must come before the pattern, which refuses "". Input such as "  /" ends here.
  if (v.empty()) return v;
  // Each label begins and ends with a letter or digit, so "-x.example" fails. There is no place
  // for "@", "?" or a path, and full_match() allows nothing after the port.
  static const Regex site(
      "https?://[A-Za-z0-9](?:[A-Za-z0-9-]{0,62}[A-Za-z0-9])?"
      "(?:\\.[A-Za-z0-9](?:[A-Za-z0-9-]{0,62}[A-Za-z0-9])?)*(?::[0-9]{1,5})?");
  if (v.size() > 200 || !site.full_match(v)) return std::nullopt;
  return v;
}

std::vector<NamedHost> hosts_of(const Json& store_snapshot) {
  std::vector<NamedHost> out;
  const Json* hosts = member(store_snapshot, kHosts);
  if (!hosts || !hosts->is_object()) return out;
  for (auto it = hosts->begin(); it != hosts->end(); ++it) {
    // The name is filled in first and the record afterwards, because parsing writes into this
    // object's `damage`.
    NamedHost h{it.key(), {}, {}};
    h.rec = parse_host_record(it.value(), &h.damage);
    out.push_back(std::move(h));
  }
  return out;
}

std::optional<NamedHost> find_host(const Store& store, const std::string& name) {
  std::optional<Json> j = store.get(name);
  if (!j) return std::nullopt;
  NamedHost h{name, {}, {}};
  h.rec = parse_host_record(*j, &h.damage);
  return h;
}

HostRecord host_to_connect(const Store& store, const std::string& name) {
  std::optional<NamedHost> h = find_host(store, name);
  if (!h) throw DeployError(strprintf("没有名为「%s」的服务器", name.c_str()));
  // Refuses any damage at all, since going on with an unreadable port or chain would mean
  // connecting with defaults.
  if (!h->damage.empty()) {
    throw DeployError(strprintf("服务器「%s」的记录已损坏：%s", name.c_str(), h->damage.c_str()),
                      std::string("请在服务器列表里删除它，再重新添加"));
  }
  return std::move(h->rec);
}

HostSecrets host_secrets(Store& store, const std::string& name) {
  return parse_secrets(store.secrets(name));
}

void save_host(Store& store, const std::string& name, const HostRecord& rec,
               const std::optional<HostSecrets>& secrets) {
  Json meta = host_record_json(rec);
  // The `raw` of a record read earlier holds both members. They are dropped so that old copies do
  // not go back into the store: secrets travel in `plain`, products through save_product().
  meta.erase(kSecret);
  meta.erase(kProducts);
  std::optional<Json> plain;
  if (secrets) plain = secrets_json(*secrets);
  store.put(name, meta, plain);
}

void save_product(Store& store, const std::string& name, const std::string& product,
                  const HostProductRecord& rec) {
  store.set_product(name, product, product_record_json(rec));
}

void warn_damaged_hosts(const Json& doc) {
  for (const NamedHost& h : hosts_of(doc)) {
    if (h.damage.empty()) continue;
    warn(strprintf("服务器「%s」的记录已损坏（%s），要连接它请删除后重新添加", h.name.c_str(),
                   h.damage.c_str()));
  }
}

}  // namespace ondrix
