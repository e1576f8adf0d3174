/*
 * Keeps at most one open server connection in a single slot, so that the next Remote with the same
 * alias and credentials can go on with it instead of logging in again. park moves the transport
 * out of a Remote together with two of its flags; take moves them into another Remote after
 * checking age, key and a live answer, and a connection that fails a check is not put back. mu_
 * guards only the slot: digests, network checks and closing run outside it.
 */
#include "remote/idle_connections.h"

#include <openssl/evp.h>

#include <fstream>
#include <iterator>
#include <vector>

#include "core/clock.h"
#include "core/log.h"
#include "remote/ssh_handles.h"

namespace ondrix {

namespace {

constexpr long kAnswerLimit = 5;  // seconds for the kept connection to answer

std::string sha256_of(const std::string& data) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_Digest(data.data(), data.size(), md, &n, EVP_sha256(), nullptr);
  return std::string(reinterpret_cast<const char*>(md), n);
}

// The SHA-256 of a local file's bytes ("" without a path).
std::string file_digest(const std::optional<std::string>& path) {
  if (!path || path->empty()) return "";
  std::ifstream in(*path, std::ios::binary);
  return sha256_of(std::string(std::istreambuf_iterator<char>(in), {}));
}

std::string auth_name(const std::optional<AuthMethod>& a) {
  // An absent method counts as password, so writing that default out does not change the key.
  switch (a.value_or(AuthMethod::password)) {
    case AuthMethod::key:
      return "key";
    case AuthMethod::kbdint:
      return "kbdint";
    default:
      return "password";
  }
}

// What a connection was made with, as one digest: a change to any of it
// (another password, another key file or the same file with other bytes,
// another pinned host key, another jump host or one of its credentials)
// makes another key. Only the digest is kept.
std::string key_of(const Remote& r) {
  const HostRecord& c = r.cfg();
  const HostSecrets& sec = r.secrets();
  std::vector<std::string> parts = {r.alias(),
                                    r.host(),
                                    std::to_string(r.port()),
                                    r.user(),
                                    auth_name(c.auth),
                                    c.key_file.value_or(""),
                                    c.key_login() ? file_digest(c.key_file) : "",
                                    c.host_key.value_or(""),
                                    sec.password,
                                    sec.key_passphrase};
  if (c.has_jump()) {
    for (size_t i = 0; i < c.jump->size(); ++i) {
      const JumpHop& h = (*c.jump)[i];
      const bool key = h.auth == AuthMethod::key;
      const HopSecrets none;
      // The secrets can be fewer than the hops; a hop past their end counts as having none.
      const HopSecrets& hs = i < sec.jump.size() ? sec.jump[i] : none;
      for (const std::string& p :
           {std::string("hop"), h.host.value_or(""), std::to_string(h.port.value_or(22)),
            h.user.value_or(""), auth_name(h.auth), h.key_file.value_or(""),
            key ? file_digest(h.key_file) : "", h.host_key.value_or(""), hs.password,
            hs.key_passphrase}) {
        parts.push_back(p);
      }
    }
  }
  std::string all;
  // The lengths keep neighbouring parts apart: "ab", "c" gives "2:ab1:c" and "a", "bc" gives
  // "1:a2:bc", where plain joining would make both "abc".
  for (const std::string& part : parts) all += std::to_string(part.size()) + ":" + part;
  return sha256_of(all);
}

// Whether the connection still answers: one channel opened and closed
// again, within kAnswerLimit seconds.
bool answers(Remote::Impl& impl) {
  if (!transport_alive(impl)) return false;
  ssh_session s = impl.session.get();
  long limit = kAnswerLimit, usec = 0;
  if (ssh_options_set(s, SSH_OPTIONS_TIMEOUT, &limit) != SSH_OK ||
      ssh_options_set(s, SSH_OPTIONS_TIMEOUT_USEC, &usec) != SSH_OK) {
    return false;
  }
  bool ok = false;
  {
    // The block ends before the usual limit is put back, so the channel is also released under the
    // short one.
    SshChannel ch(ssh_channel_new(s));
    ok = ch && ssh_channel_open_session(ch.get()) == SSH_OK;
  }
  add_round_trips(impl, 1);
  limit = impl.io_timeout;
  if (ssh_options_set(s, SSH_OPTIONS_TIMEOUT, &limit) != SSH_OK) return false;
  return ok && ssh_is_connected(s);
}

}  // namespace

IdleConnections& IdleConnections::instance() {
  // Never deleted, so no destructor runs at program exit while other code may still use it.
  static IdleConnections* const one = new IdleConnections();
  return *one;
}

void IdleConnections::park(Remote& r) {
  if (!r.connected()) {
    r.close();
    return;
  }
  Parked p;
  p.alias = r.alias();
  // Worked out before the lock is taken, since it may read key files from disk.
  p.key = key_of(r);
  p.impl = std::move(r.impl_);
  r.impl_ = std::make_unique<Remote::Impl>();
  p.is_root = r.is_root_;
  p.no_forward = r.no_forward_;
  p.since = mono_now();
  std::optional<Parked> old;
  {
    MutexLock lock(mu_);
    old = std::move(parked_);
    parked_ = std::move(p);
  }
  // The connection it replaces is closed outside the lock.
}

bool IdleConnections::take(Remote& r) {
  std::optional<Parked> p;
  {
    MutexLock lock(mu_);
    if (!parked_ || parked_->alias != r.alias()) return false;
    // Out of the slot before the checks, so that no second caller can get it while they run
    // unlocked.
    p = std::move(parked_);
    // A moved-from optional still holds a value, so the slot has to be emptied explicitly.
    parked_.reset();
  }
  // The cheapest test comes first: age, then the key, which may read files, then the network
  // check, which can take seconds.
  if (mono_now() - p->since >= kIdleLimit || p->key != key_of(r) || !answers(*p->impl)) {
    return false;  // closed as it goes
  }
  r.impl_ = std::move(p->impl);
  r.is_root_ = p->is_root;
  r.no_forward_ = p->no_forward;
  LOG().write("  [" + r.host() + "] 沿用 " +
              std::to_string(static_cast<int>(mono_now() - p->since)) + " 秒前的连接");
  return true;
}

void IdleConnections::drop(const std::string& alias) {
  // Declared before the lock and so destroyed after it: the connection closes once mu_ is free.
  std::optional<Parked> p;
  MutexLock lock(mu_);
  if (parked_ && parked_->alias == alias) {
    p = std::move(parked_);
    parked_.reset();
  }
}

void IdleConnections::drop_all() {
  std::optional<Parked> p;
  MutexLock lock(mu_);
  p = std::move(parked_);
  parked_.reset();
}

// `now` is compared with the mono_now() stamp set in park, so it must come from the same clock.
void IdleConnections::expire(double now) {
  std::optional<Parked> p;
  MutexLock lock(mu_);
  if (parked_ && now - parked_->since >= kIdleLimit) {
    p = std::move(parked_);
    parked_.reset();
  }
}

// Tells only what is parked, without testing its age or whether it still answers.
std::optional<std::string> IdleConnections::kept() const {
  MutexLock lock(mu_);
  if (!parked_) return std::nullopt;
  return parked_->alias;
}

}  // namespace ondrix
