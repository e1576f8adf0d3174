// The encrypted host store: hosts.json (servers, settings, encrypted
// secrets) and the key file .key in the configuration directory.
//
// Thread-safety: one Store is shared by the job worker and the HTTP request
// threads. A recursive mutex guards the document; every member takes it.
// The Fernet key is derived at most once per process.
#pragma once

#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "core/json.h"

namespace ondrix {

class Fernet;

// The salt of the store key's PBKDF2. Fixed for good: changing it would make
// every saved secret unreadable.
inline constexpr std::string_view kStoreKeySalt = "ondrix-deploy-1";
inline constexpr int kStoreKeyIterations = 100000;

// The Fernet key (URL-safe Base64 of 32 bytes) for key material = the bytes
// of .key, the machine identity and ONDRIX_DEPLOY_PASSPHRASE, concatenated.
std::string derive_store_key(std::string_view material);

class Store {
 public:
  // Loads CONF_DIR/hosts.json (`conf_dir`); nothing is written until the
  // first change. A damaged file (not UTF-8 JSON, no object at the top, or
  // `hosts` / `settings` that is no object) is copied to hosts.broken.json,
  // the warning is emitted (from start-up it reaches only the session log)
  // and the store starts empty; the damaged file stays until the first save.
  explicit Store(std::filesystem::path conf_dir);
  ~Store();
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;

  // Derives the key on the first call (creating .key when missing; reading
  // the machine identity and ONDRIX_DEPLOY_PASSPHRASE only then) and returns
  // the same cipher afterwards. Throws when .key cannot be read or created.
  Fernet& fernet();
  // Writes the document atomically through hosts.tmp (mode 0600). Throws on
  // I/O errors, leaving the previous hosts.json intact.
  void save();
  // Deep copy of the whole document.
  Json snapshot() const;
  // A copy of one HostRecord, or nullopt.
  std::optional<Json> get(const std::string& name) const;
  // The decrypted HostSecrets; an empty object when there are none or they
  // cannot be decrypted (then a warning is emitted).
  Json secrets(const std::string& name);
  // Creates the record if missing, merges `meta` key by key (never deleting
  // a key), replaces `secret` when `secrets` is given (empty values dropped),
  // stamps last_used, saves.
  void put(const std::string& name, const Json& meta,
           const std::optional<Json>& secrets = std::nullopt);
  void set_product(const std::string& name, const std::string& product, const Json& rec);
  // Saves only when something was removed.
  void drop_product(const std::string& name, const std::string& product);
  void update_settings(const Json& settings);
  // Always saves.
  void remove(const std::string& name);

  const std::filesystem::path& conf_dir() const { return conf_dir_; }

 private:
  void save_locked();

  std::filesystem::path conf_dir_;
  mutable std::recursive_mutex mu_;
  Json doc_;                        // GUARDED_BY(mu_)
  std::unique_ptr<Fernet> fernet_;  // derived once
};

}  // namespace ondrix
