/*
 * Sends the requests for several channels over one SSH session before waiting for any answer. Both
 * openers allocate their channels, make the session non-blocking, then go round all of them,
 * repeating each call that said SSH_AGAIN until none is pending, with a short socket wait between
 * rounds. They also feed the connection's round trip estimate and count. A started command that
 * ends too early goes to the failure routine, which turns its error output and exit status into an
 * exception. The session is shared by all channels, so its blocking mode must be restored on every
 * way out.
 */
#include "remote/parallel_channels.h"

#include <algorithm>

#include "core/clock.h"
#include "core/errors.h"
#include "core/regex.h"
#include "core/sockets.h"
#include "core/text.h"
#include "remote/channel_pump.h"
#include "remote/file_writers.h"

namespace ondrix {

namespace {

// Non-blocking while it lives; blocking again however the scope ends.
class NonBlocking {
 public:
  explicit NonBlocking(ssh_session s) : s_(s) { ssh_set_blocking(s_, 0); }
  ~NonBlocking() { ssh_set_blocking(s_, 1); }
  NonBlocking(const NonBlocking&) = delete;
  NonBlocking& operator=(const NonBlocking&) = delete;

 private:
  ssh_session s_;
};

// Waits up to 10 ms for the server to say something.
void wait_readable(ssh_session s) {
  // The poll result is not needed: callers retry their pending calls either way. The wait stays
  // short because data libssh has already taken off the socket shows on no descriptor.
  pollfd p{ssh_get_fd(s), POLLIN, 0};
  poll_sockets(&p, 1, 10);
}

// libssh reports the channel-open failure reason only in its text.
int refusal_reason(ssh_session s) {
  // "... error (2) Connection refused" gives 2; text without such a part gives -1.
  static const Regex reason_re("error \\((\\d+)\\)");
  auto m = reason_re.search(ssh_get_error(s));
  return m ? static_cast<int>(to_int(std::string_view(m->group(1)))) : -1;
}

}  // namespace

void note_round_trip(Remote::Impl& impl, double seconds) {
  // Zero means not measured yet. After that only a smaller value replaces it: 0.030, 0.050, 0.012
  // leaves 0.012, so a delayed answer never raises the estimate.
  if (impl.rtt == 0 || seconds < impl.rtt) impl.rtt = seconds;
}

std::vector<std::unique_ptr<OpenChannel>> start_commands(Remote::Impl& impl,
                                                         const std::vector<std::string>& cmds) {
  ssh_session s = impl.session.get();
  std::vector<std::unique_ptr<OpenChannel>> out;
  for (size_t i = 0; i < cmds.size(); ++i) {
    auto c = std::make_unique<OpenChannel>();
    c->ch.reset(ssh_channel_new(s));
    if (!c->ch) throw ConnectionError(ssh_get_error(s));
    out.push_back(std::move(c));
  }
  std::vector<int> stage(cmds.size(), 0);  // 0 opening, 1 starting, 2 started
  const double t0 = mono_now();
  bool rtt_seen = false;
  {
    // Declared after `out`, in an inner scope: on a throw the session is blocking again before the
    // channels are released.
    NonBlocking nb(s);
    while (true) {
      bool pending = false;
      for (size_t i = 0; i < cmds.size(); ++i) {
        OpenChannel& c = *out[i];
        if (stage[i] == 0) {
          // After SSH_AGAIN the same call continues the request already sent; it does not open a
          // second channel.
          int rc = ssh_channel_open_session(c.ch.get());
          if (rc == SSH_AGAIN) {
            pending = true;
            continue;
          }
          if (rc != SSH_OK) throw ConnectionError(ssh_get_error(s));
          // Only the first acceptance is timed, as later ones may include time spent on other
          // channels' requests.
          if (!rtt_seen) note_round_trip(impl, mono_now() - t0);
          rtt_seen = true;
          // Attached before the command is requested, so that even one ending at once has its exit
          // status seen.
          c.exit.attach(c.ch.get());
          stage[i] = 1;
        }
        if (stage[i] == 1) {
          int rc = ssh_channel_request_exec(c.ch.get(), cmds[i].c_str());
          if (rc == SSH_AGAIN) {
            pending = true;
            continue;
          }
          if (rc != SSH_OK) throw ConnectionError(ssh_get_error(s));
          stage[i] = 2;
        }
      }
      if (!pending) break;
      if (!ssh_is_connected(s)) throw ConnectionError(ssh_get_error(s));
      if (mono_now() - t0 > static_cast<double>(impl.io_timeout)) throw ConnectionError("Timeout");
      wait_readable(s);
    }
  }
  // One for the opens and one for the starts, however many commands there are: five cost 2, not
  // 10.
  add_round_trips(impl, 2);
  return out;
}

void channel_failed(Remote::Impl& impl, OpenChannel& c, std::string& err) {
  ssh_session s = impl.session.get();
  // One deadline for both the error output and the exit status: if reading took 3 seconds, 7
  // remain for the status.
  const double until = mono_now() + 10;
  auto read_err = [&] {
    char buf[4096];
    while (true) {
      int n = ssh_channel_read_nonblocking(c.ch.get(), buf, sizeof buf, 1);
      if (n == SSH_ERROR) throw ConnectionError(ssh_get_error(s));
      if (n <= 0) break;
      err.append(buf, n);
    }
  };
  // The exit status may come before the last of the error output.
  while (!ssh_channel_is_closed(c.ch.get()) && !ssh_channel_is_eof(c.ch.get()) &&
         mono_now() < until) {
    if (ssh_channel_poll_timeout(c.ch.get(), 10, 1) == SSH_ERROR) break;
    read_err();
  }
  read_err();
  if (ssh_channel_is_eof(c.ch.get()))
    wait_exit(impl, c.ch.get(), c.exit, std::max(0, static_cast<int>((until - mono_now()) * 1000)));
  const std::string e = trim(err);
  // Tested before the exit status, so even a 127 without any message counts as a broken
  // connection.
  if (e.empty()) throw ConnectionError(ssh_get_error(s));
  const std::string lower = to_lower(e);
  if (c.exit.code == 127 || lower.find("not found") != std::string::npos ||
      lower.find("seek_bytes") != std::string::npos ||
      lower.find("count_bytes") != std::string::npos ||
      lower.find("invalid") != std::string::npos ||
      lower.find("unrecognized") != std::string::npos) {
    throw StreamUnsupported{};
  }
  // "dd: failed to open 'x': Permission denied" becomes "Permission denied", the text after the
  // last ": ". The denied flag looks at the whole output, not just this line.
  const std::string last = split_lines(e).back();
  const size_t colon = last.rfind(": ");
  throw FileError{lower.find("permission denied") != std::string::npos,
                  colon == std::string::npos ? last : last.substr(colon + 2)};
}

std::vector<ForwardChannel> open_forwards(Remote::Impl& impl, const std::vector<int>& ports,
                                          double timeout) {
  ssh_session s = impl.session.get();
  std::vector<ForwardChannel> out(ports.size());
  std::vector<bool> done(ports.size(), false);
  for (auto& f : out) {
    f.ch.reset(ssh_channel_new(s));
    if (!f.ch) throw ConnectionError(ssh_get_error(s));
  }
  const double t0 = mono_now();
  {
    NonBlocking nb(s);
    while (true) {
      bool pending = false;
      for (size_t i = 0; i < ports.size(); ++i) {
        if (done[i]) continue;
        int rc = ssh_channel_open_forward(out[i].ch.get(), "127.0.0.1", ports[i], "127.0.0.1", 0);
        if (rc == SSH_AGAIN) {
          pending = true;
          continue;
        }
        // Set for a refusal too, so that a channel already reset is not opened again in the next
        // round.
        done[i] = true;
        if (rc == SSH_OK) {
          note_round_trip(impl, mono_now() - t0);
          continue;
        }
        if (!ssh_is_connected(s)) throw ConnectionError(ssh_get_error(s));
        // Read at once, because the session keeps only its latest error and the next port's
        // failure would replace it.
        out[i].refusal = refusal_reason(s);
        out[i].ch.reset();
      }
      if (!pending) break;
      if (!ssh_is_connected(s)) throw ConnectionError(ssh_get_error(s));
      // Running out of time is no exception here: ports already answered keep their result, and
      // the others end with no channel and -1.
      if (mono_now() - t0 > timeout) {
        for (size_t i = 0; i < ports.size(); ++i) {
          if (!done[i]) {
            out[i].ch.reset();
            out[i].refusal = -1;
          }
        }
        break;
      }
      wait_readable(s);
    }
  }
  add_round_trips(impl, 1);
  return out;
}

}  // namespace ondrix
