// The last job's SSH connection, kept for up to a minute after the job, so
// that the next job on the same server skips the connect, the login and the
// `id` check: about ten round trips, most of a short job on a slow link.
//
// One connection is kept, the one parked last; a job takes it out, so only
// one job ever uses it, and a job running beside it opens its own. It is
// given only to a Remote made for the same server name with the same
// address, account, credentials (the key file's bytes included) and pinned
// host key, and only after it answered (one round trip); a stale or dead one
// is closed, and the caller connects anew. How sudo works is still found
// out by every job for itself.
//
// Thread-safety: every member may be called from any thread. A parked
// connection is touched only under the internal lock (to close it) or by
// the one thread that took it out.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "core/thread_annotations.h"
#include "remote/remote.h"

namespace ondrix {

class IdleConnections {
 public:
  // The process's one instance (never destroyed, so that the watchdog and
  // shutdown may still call it late).
  static IdleConnections& instance();

  static constexpr double kIdleLimit = 60;  // seconds

  // Takes over r's connection when it is up (r is left without one, as
  // after close), closing what was kept before; otherwise closes r.
  void park(Remote& r) EXCLUDES(mu_);
  // Hands the kept connection to r, which must not be connected, when it
  // was made for r's settings and secrets, has been idle less than the
  // limit and answers within 5 seconds. True when r now has it; false with
  // nothing kept for r, or after closing one that did not qualify.
  bool take(Remote& r) EXCLUDES(mu_);
  // Closes the kept connection when it is the server `alias`'s (the host is
  // edited, tested or deleted).
  void drop(const std::string& alias) EXCLUDES(mu_);
  // Closes the kept connection (shutdown).
  void drop_all() EXCLUDES(mu_);
  // Closes the kept connection once it has been idle for the limit at
  // `now` (mono_now()); the watchdog calls this every few seconds, tests
  // with a later time.
  void expire(double now) EXCLUDES(mu_);
  // The server name of the kept connection, if any (tests, the log).
  std::optional<std::string> kept() const EXCLUDES(mu_);

 private:
  IdleConnections() = default;

  struct Parked {
    std::string alias;
    std::string key;  // digest of what the connection was made with
    std::unique_ptr<Remote::Impl> impl;
    bool is_root = false;
    bool no_forward = false;
    double since = 0;  // mono_now() when parked
  };

  mutable Mutex mu_;
  std::optional<Parked> parked_ GUARDED_BY(mu_);
};

}  // namespace ondrix
