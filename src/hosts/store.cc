/*
 * Keeps a JSON document of servers and settings in memory and mirrors it to disk. A mutator edits
 * the document under mu_, takes a change number from changed_locked(), lets go of the lock and
 * passes the number to save_through(), which writes a temporary file and renames it over the real
 * one. Secrets take another path: fernet() builds the cipher on first use, put() encrypts with it
 * and secrets() decrypts. save_mu_ is taken before mu_, and put() and secrets() call fernet() with
 * neither held.
 */
#include "hosts/store.h"

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <system_error>

#include "core/clock.h"
#include "core/output.h"
#include "core/text.h"
#include "hosts/fernet.h"
#include "hosts/machine_id.h"
#include "hosts/records.h"

#ifndef _WIN32
#include <fcntl.h>
#include <unistd.h>
#endif

namespace fs = std::filesystem;

namespace ondrix {
namespace {

constexpr const char* kHostsFile = "hosts.json";
constexpr const char* kTmpFile = "hosts.tmp";
constexpr const char* kBrokenFile = "hosts.broken.json";
constexpr const char* kKeyFile = ".key";

// An empty file gives an empty string, not nullopt: inserting an empty buffer sets failbit on
// `ss`, while the checks look at `in`.
std::optional<std::string> read_bytes(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream ss;
  ss << in.rdbuf();
  if (in.bad()) return std::nullopt;
  return ss.str();
}

Json empty_document() {
  Json doc = Json::object();
  doc["version"] = 1;
  doc["hosts"] = Json::object();
  return doc;
}

// Parses the stored document. nullopt when it is not UTF-8 JSON with an
// object at the top, or when `hosts` or `settings` is there but no object
// (such a file would break every later operation; copying it aside keeps
// its content for the operator).
std::optional<Json> parse_document(const std::string& text) {
  if (!is_utf8(text)) return std::nullopt;
  Json doc = parse_json_bounded(text);
  if (!doc.is_object()) return std::nullopt;
  if (doc.contains("hosts") && !doc["hosts"].is_object()) return std::nullopt;
  if (doc.contains("settings") && !doc["settings"].is_object()) return std::nullopt;
  // get() looks up "hosts" through a const document, where operator[] requires the key to exist.
  if (!doc.contains("hosts")) doc["hosts"] = Json::object();
  return doc;
}

// The merge is one level deep: merging {"a": {"y": 2}} into {"a": {"x": 1}} leaves {"a": {"y":
// 2}}. A target that is no object, such as the null that operator[] inserts for a new key, becomes
// an empty object first.
void merge_into(Json& target, const Json& src) {
  if (!target.is_object()) target = Json::object();
  if (!src.is_object()) return;
  for (const auto& [k, v] : src.items()) target[k] = v;
}

[[noreturn]] void throw_errno(const std::string& what, const fs::path& p) {
  throw std::system_error(errno, std::generic_category(), what + " " + p.string());
}

// Writes `data` to `p` (created with mode 0600), flushed to the disk.
void write_file_0600(const fs::path& p, std::string_view data, bool exclusive) {
#ifndef _WIN32
  // O_EXCL makes creation fail if the file exists, so a key file is not overwritten; O_TRUNC lets
  // a hosts.tmp left by an interrupted save be reused.
  int flags = O_WRONLY | O_CREAT | O_CLOEXEC | (exclusive ? O_EXCL : O_TRUNC);
  int fd = ::open(p.c_str(), flags, 0600);
  if (fd < 0) throw_errno("cannot create", p);
  size_t done = 0;
  while (done < data.size()) {
    ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // close() may change errno, and throw_errno() reads it afterwards.
      int e = errno;
      ::close(fd);
      errno = e;
      throw_errno("cannot write", p);
    }
    done += static_cast<size_t>(n);
  }
  // The rename that follows must not reach the disk before the data does.
  bool synced = ::fsync(fd) == 0;
  int sync_errno = errno;
  bool closed = ::close(fd) == 0;
  if (!synced) errno = sync_errno;
  if (!synced || !closed) throw_errno("cannot write", p);
#else
  if (exclusive && fs::exists(p)) {
    throw std::system_error(std::make_error_code(std::errc::file_exists), p.string());
  }
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out.write(data.data(), static_cast<std::streamsize>(data.size()));
  out.close();
  if (!out) throw std::system_error(std::make_error_code(std::errc::io_error), p.string());
#endif
  // The mode passed to open() counts only when the file is created, so a leftover hosts.tmp with
  // wider permissions is narrowed here.
  std::error_code ignored;  // file systems without POSIX modes
  fs::permissions(p, fs::perms::owner_read | fs::perms::owner_write, fs::perm_options::replace,
                  ignored);
}

}  // namespace

// Salt and rounds are constants, so equal material gives an equal key on every run, and existing
// tokens stop decrypting once any part of the material changes.
std::string derive_store_key(std::string_view material) {
  unsigned char key[Fernet::kKeySize];
  if (PKCS5_PBKDF2_HMAC(material.data(), static_cast<int>(material.size()),
                        reinterpret_cast<const unsigned char*>(kStoreKeySalt.data()),
                        static_cast<int>(kStoreKeySalt.size()), kStoreKeyIterations, EVP_sha256(),
                        sizeof key, key) != 1) {
    throw std::runtime_error("PBKDF2 failed");
  }
  return urlsafe_b64encode(std::string_view(reinterpret_cast<char*>(key), sizeof key));
}

Store::Store(fs::path conf_dir) : conf_dir_(std::move(conf_dir)), doc_(empty_document()) {
  fs::path file = conf_dir_ / kHostsFile;
  std::error_code ec;
  // Only a definite "not there" counts as a first run. If the check itself fails, the code goes on
  // to the read and, should that fail too, to the warning.
  if (!fs::exists(file, ec) && !ec) return;
  std::optional<Json> loaded;
  if (auto text = read_bytes(file)) loaded = parse_document(*text);
  if (loaded) {
    doc_ = std::move(*loaded);
    warn_damaged_hosts(doc_);
    return;
  }
  fs::path broken = fs::absolute(conf_dir_ / kBrokenFile, ec);
  if (ec) broken = conf_dir_ / kBrokenFile;
  fs::copy_file(file, broken, fs::copy_options::overwrite_existing, ec);
  warn(strprintf("服务器配置文件损坏，已另存为 %s，将重新开始", broken.string().c_str()));
}

// Defined here because unique_ptr needs the complete Fernet type to delete it, and the header only
// declares that class.
Store::~Store() = default;

Fernet& Store::fernet() {
  // A lock of its own: the derivation takes a noticeable time (100000
  // rounds) and must not hold up readers of the document.
  MutexLock lock(key_mu_);
  if (fernet_) return *fernet_;
  fs::create_directories(conf_dir_);
  fs::path key_path = conf_dir_ / kKeyFile;
  if (!fs::exists(key_path)) {
    unsigned char raw[32];
    if (RAND_bytes(raw, sizeof raw) != 1) throw std::runtime_error("no secure random bytes");
    try {
      write_file_0600(key_path, std::string_view(reinterpret_cast<char*>(raw), sizeof raw),
                      /*exclusive=*/true);
    } catch (const std::system_error& e) {
      // Another process may create .key between the exists() check and the exclusive open. Its
      // file then stands, and `raw` is dropped.
      if (e.code() != std::errc::file_exists) throw;
    }
    OPENSSL_cleanse(raw, sizeof raw);
  }
  // Read back even after creating it, so that whichever process wrote .key, the bytes on disk are
  // the ones used.
  auto material = read_bytes(key_path);
  if (!material) throw_errno("cannot read", key_path);
  *material += machine_id();
  // An unset variable and an empty one give the same key. Later changes to the variable do not
  // affect a cipher already built.
  if (const char* pass = std::getenv("ONDRIX_DEPLOY_PASSPHRASE")) *material += pass;
  std::string key = derive_store_key(*material);
  OPENSSL_cleanse(material->data(), material->size());
  fernet_ = std::make_unique<Fernet>(key);
  OPENSSL_cleanse(key.data(), key.size());
  return *fernet_;
}

void Store::save() {
  uint64_t seq;
  {
    MutexLock lock(mu_);
    // Counted as a change although nothing was edited; with the current count, save_through()
    // could find it already saved and skip the write.
    seq = changed_locked();
  }
  save_through(seq);
}

// If changes 5 and 6 wait together and 6 gets the lock first, it writes both and sets saved_ to 6;
// 5 then returns without touching the disk.
void Store::save_through(uint64_t seq) {
  MutexLock writer(save_mu_);
  // A writer that came later has already written a document holding this
  // change; writing an older copy now would undo the later ones.
  if (saved_ >= seq) return;
  std::string text;
  uint64_t newest;
  {
    MutexLock lock(mu_);
    text = dump_json(doc_, 2) + "\n";
    // Read under the same lock as the text, so the number matches what was serialized, even when
    // it is above `seq`.
    newest = changes_;
  }
  fs::create_directories(conf_dir_);
  fs::path tmp = conf_dir_ / kTmpFile;
  write_file_0600(tmp, text, /*exclusive=*/false);
  fs::rename(tmp, conf_dir_ / kHostsFile);
  // Reached only after the rename. If a step above throws, the change stays in memory, saved_
  // keeps its old value and the next successful save includes it.
  saved_ = newest;
}

Json Store::snapshot() const {
  MutexLock lock(mu_);
  return doc_;
}

std::optional<Json> Store::get(const std::string& name) const {
  MutexLock lock(mu_);
  const Json& hosts = doc_["hosts"];
  auto it = hosts.find(name);
  if (it == hosts.end()) return std::nullopt;
  return *it;
}

Json Store::secrets(const std::string& name) {
  std::string token;
  {
    MutexLock lock(mu_);
    const Json& hosts = doc_["hosts"];
    auto it = hosts.find(name);
    if (it != hosts.end() && it->is_object()) {
      auto s = it->find("secret");
      if (s != it->end() && s->is_string()) token = s->get<std::string>();
    }
  }
  // Returning before fernet() means that asking for secrets that do not exist creates no .key.
  if (token.empty()) return Json::object();
  std::optional<Json> parsed;
  try {
    if (auto plain = fernet().decrypt(token)) {
      // With exceptions off, a parse failure yields a discarded value, which is no object and so
      // ends in the warning below.
      Json j = Json::parse(*plain, nullptr, /*allow_exceptions=*/false);
      OPENSSL_cleanse(plain->data(), plain->size());
      if (j.is_object()) parsed = std::move(j);
    }
  } catch (const std::exception&) {
    parsed.reset();
  }
  if (!parsed) {
    warn("无法解密已保存的密码（换了电脑或口令变了），需要重新输入");
    return Json::object();
  }
  return *parsed;
}

void Store::put(const std::string& name, const Json& meta, const std::optional<Json>& secrets) {
  // Encrypted before the document is locked: deriving the key and
  // encrypting need nothing of it.
  std::optional<std::string> token;
  // nullopt keeps the stored token, while an empty object replaces it with an encrypted {}.
  if (secrets) {
    Json kept = Json::object();
    if (secrets->is_object()) {
      for (const auto& [k, v] : secrets->items()) {
        if (truthy(v)) kept[k] = v;
      }
    }
    std::string plain = dump_json(kept);
    token = fernet().encrypt(plain);
    OPENSSL_cleanse(plain.data(), plain.size());
  }
  uint64_t seq;
  {
    MutexLock lock(mu_);
    Json& rec = doc_["hosts"][name];
    merge_into(rec, meta);
    if (token) rec["secret"] = *token;
    // Set after the merge, so a last_used inside `meta` does not survive.
    rec["last_used"] = local_time_text("%Y-%m-%d %H:%M");
    seq = changed_locked();
  }
  save_through(seq);
}

void Store::set_product(const std::string& name, const std::string& product, const Json& rec) {
  uint64_t seq;
  {
    MutexLock lock(mu_);
    Json& hosts = doc_["hosts"];
    auto host = hosts.find(name);
    if (host == hosts.end() || !host->is_object()) return;
    Json& products = (*host)["products"];
    if (!products.is_object()) products = Json::object();
    merge_into(products[product], rec);
    seq = changed_locked();
  }
  save_through(seq);
}

void Store::drop_product(const std::string& name, const std::string& product) {
  uint64_t seq;
  {
    MutexLock lock(mu_);
    Json& hosts = doc_["hosts"];
    auto host = hosts.find(name);
    if (host == hosts.end() || !host->is_object()) return;
    auto products = host->find("products");
    if (products == host->end() || !products->is_object()) return;
    // Each early return comes before changed_locked(), so an unknown server or product causes no
    // write.
    if (products->erase(product) == 0) return;
    seq = changed_locked();
  }
  save_through(seq);
}

void Store::update_settings(const Json& settings) {
  uint64_t seq;
  {
    MutexLock lock(mu_);
    merge_into(doc_["settings"], settings);
    seq = changed_locked();
  }
  save_through(seq);
}

void Store::remove(const std::string& name) {
  uint64_t seq;
  {
    MutexLock lock(mu_);
    // Erasing an unknown name does nothing, yet the change is still counted and the file
    // rewritten.
    doc_["hosts"].erase(name);
    seq = changed_locked();
  }
  save_through(seq);
}

}  // namespace ondrix
