// The encrypted host store: hosts.json (servers, settings, encrypted
// secrets) and the key file .key in the configuration directory.
//
// Thread-safety: one Store is shared by the job worker and the HTTP request
// threads. A mutex guards the document in memory and is held only to read or
// change it: the key derivation and the disk writes happen outside it, so a
// slow disk never stalls a reader such as /api/state. Writers of hosts.json
// take turns under a lock of their own, and each writes the newest document,
// so the file never goes back to an older state than one already written.
// The Fernet key is derived at most once per process.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/json.h"
#include "core/thread_annotations.h"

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
  // REQUIRES: the caller holds no lock of this store (none is public).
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
  // Merges `rec` into the product's sub-record of server `name`, creating
  // `products` and the sub-record as needed, and saves. A server without a
  // record is left alone: a job that ends after its server was deleted must
  // not bring it back as a record holding only products.
  void set_product(const std::string& name, const std::string& product, const Json& rec);
  // Saves only when something was removed.
  void drop_product(const std::string& name, const std::string& product);
  void update_settings(const Json& settings);
  // Always saves.
  void remove(const std::string& name);

  const std::filesystem::path& conf_dir() const { return conf_dir_; }

 private:
  // Counts a change to the document.
  uint64_t changed_locked() REQUIRES(mu_) { return ++changes_; }
  // Writes the newest document unless one holding change `seq` is on disk
  // already.
  void save_through(uint64_t seq) EXCLUDES(mu_, save_mu_);

  std::filesystem::path conf_dir_;

  mutable Mutex mu_;
  Json doc_ GUARDED_BY(mu_);
  uint64_t changes_ GUARDED_BY(mu_) = 0;  // changes made to doc_

  // Taken before mu_, never while holding it.
  Mutex save_mu_;
  uint64_t saved_ GUARDED_BY(save_mu_) = 0;  // the change count hosts.json holds

  Mutex key_mu_;
  std::unique_ptr<Fernet> fernet_ GUARDED_BY(key_mu_);  // derived once
};

}  // namespace ondrix
