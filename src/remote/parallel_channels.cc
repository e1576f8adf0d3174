#include "remote/parallel_channels.h"

#include <poll.h>

#include <algorithm>

#include "core/clock.h"
#include "core/errors.h"
#include "core/regex.h"
#include "core/text.h"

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
  pollfd p{ssh_get_fd(s), POLLIN, 0};
  poll(&p, 1, 10);
}

// libssh reports the channel-open failure reason only in its text.
int refusal_reason(ssh_session s) {
  static const Regex reason_re("error \\((\\d+)\\)");
  auto m = reason_re.search(ssh_get_error(s));
  return m ? static_cast<int>(to_int(std::string_view(m->group(1)))) : -1;
}

}  // namespace

void note_round_trip(Remote::Impl& impl, double seconds) {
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
    NonBlocking nb(s);
    while (true) {
      bool pending = false;
      for (size_t i = 0; i < cmds.size(); ++i) {
        OpenChannel& c = *out[i];
        if (stage[i] == 0) {
          int rc = ssh_channel_open_session(c.ch.get());
          if (rc == SSH_AGAIN) {
            pending = true;
            continue;
          }
          if (rc != SSH_OK) throw ConnectionError(ssh_get_error(s));
          if (!rtt_seen) note_round_trip(impl, mono_now() - t0);
          rtt_seen = true;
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
  add_round_trips(impl, 2);
  return out;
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
        done[i] = true;
        if (rc == SSH_OK) {
          note_round_trip(impl, mono_now() - t0);
          continue;
        }
        if (!ssh_is_connected(s)) throw ConnectionError(ssh_get_error(s));
        out[i].refusal = refusal_reason(s);
        out[i].ch.reset();
      }
      if (!pending) break;
      if (!ssh_is_connected(s)) throw ConnectionError(ssh_get_error(s));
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
