#include "remote/channel_pump.h"

#include <algorithm>
#include <vector>

#include "core/clock.h"
#include "core/errors.h"
#include "core/output.h"
#include "core/text.h"

namespace ondrix {

namespace {

// How long output may still come after the exit status.
constexpr double kAfterExitGrace = 2.0;
// Output not kept (RunRawOptions::keep_output) is dropped once this much
// has come.
constexpr size_t kKeptTail = 65536;

// When the exit status was first seen (noted on the first call after it).
double exit_seen(const ExitWatch& w, double& at) {
  if (w.done && at == 0) at = mono_now();
  return at;
}

}  // namespace

void set_io_timeout(Remote::Impl& impl) {
  long seconds = impl.io_timeout, usec = 0;
  set_option(impl.session.get(), SSH_OPTIONS_TIMEOUT, &seconds, "TIMEOUT");
  set_option(impl.session.get(), SSH_OPTIONS_TIMEOUT_USEC, &usec, "TIMEOUT_USEC");
}

bool wait_exit(Remote::Impl& impl, ssh_channel ch, ExitWatch& w, int ms) {
  if (w.done || ssh_channel_is_closed(ch)) return true;
  ssh_session s = impl.session.get();
  // ssh_channel_get_exit_status reads packets until the status arrives or
  // the connection's time limit passes: lend it a limit of `ms`.
  // Both parts 0 would mean no limit at all.
  long seconds = 0, usec = static_cast<long>(std::max(ms, 1)) * 1000;
  set_option(s, SSH_OPTIONS_TIMEOUT, &seconds, "TIMEOUT");
  set_option(s, SSH_OPTIONS_TIMEOUT_USEC, &usec, "TIMEOUT_USEC");
  int rc = ssh_channel_get_exit_status(ch);
  set_io_timeout(impl);
  if (rc == SSH_ERROR && !ssh_is_connected(s)) throw ConnectionError(ssh_get_error(s));
  return w.done || ssh_channel_is_closed(ch);
}

void replace_all(std::string& s, const std::string& from, const std::string& to) {
  if (from.empty()) return;
  size_t pos = 0;
  while ((pos = s.find(from, pos)) != std::string::npos) {
    s.replace(pos, from.size(), to);
    pos += to.size();
  }
}

LineSplitter::LineSplitter(Sink sink, Transform transform)
    : sink_(std::move(sink)), transform_(std::move(transform)) {}

void LineSplitter::emit(std::string line) {
  if (!line.empty() && line.back() == '\r') line.pop_back();
  line = utf8_replace(line);
  if (transform_) line = transform_(std::move(line));
  if (!trim(line).empty()) sink_(line);
}

void LineSplitter::feed(std::string_view chunk) {
  size_t start = 0;
  while (true) {
    size_t nl = chunk.find('\n', start);
    if (nl == std::string_view::npos) break;
    std::string line = std::move(partial_);
    partial_.clear();
    line.append(chunk.substr(start, nl - start));
    start = nl + 1;
    emit(std::move(line));
  }
  partial_.append(chunk.substr(start));
}

void LineSplitter::finish() {
  if (partial_.empty()) return;
  std::string line = std::move(partial_);
  partial_.clear();
  emit(std::move(line));
}

RunResult pump_channel(Remote::Impl& impl, ssh_channel ch, ExitWatch& exit_state,
                       const RunRawOptions& opts) {
  ssh_session s = impl.session.get();
  // The command's input is written between reads, only as much as the
  // channel's window takes at a time: a command that prints before it reads
  // is never held up, and one that ends without reading all its input (sudo
  // refusing at once for want of a terminal) closes the channel, which is
  // seen at once. Its output and exit status still say how it went, so the
  // rest of the input is dropped; only a lost connection is a connection
  // error. End of input follows the last byte (not on a terminal, where it
  // would be a character).
  std::string input;
  size_t input_off = 0;
  bool input_open = !opts.pty;
  auto write_input = [&] {
    while (input_off < input.size()) {
      if (ssh_channel_is_closed(ch)) {
        input_off = input.size();
        break;
      }
      const uint32_t window = ssh_channel_window_size(ch);
      if (window == 0) return;  // topped up while the loop waits for output
      const size_t piece = std::min<size_t>(window, input.size() - input_off);
      int n = ssh_channel_write(ch, input.data() + input_off, static_cast<uint32_t>(piece));
      if (n == SSH_ERROR) {
        if (!ssh_is_connected(s)) throw ConnectionError(ssh_get_error(s));
        input_off = input.size();
        break;
      }
      input_off += static_cast<size_t>(n);
    }
    if (input_open && !ssh_channel_is_closed(ch)) ssh_channel_send_eof(ch);
    input_open = false;
  };
  bool stdin_pending = false;
  if (opts.stdin_text) {
    if (opts.wait_for) {
      stdin_pending = true;
    } else {
      input = *opts.stdin_text;
    }
  }
  if (!stdin_pending) write_input();

  std::unique_ptr<LineSplitter> lines;
  if (opts.on_line) {
    LineSplitter::Transform no_marker;
    if (opts.wait_for) {
      no_marker = [&opts](std::string t) {
        replace_all(t, *opts.wait_for, "");
        return t;
      };
    }
    lines = std::make_unique<LineSplitter>(opts.on_line, std::move(no_marker));
  }

  RunResult r;
  std::string& out = r.out;
  std::string& err = r.err;
  std::vector<char> buf(65536);
  size_t prompt_out = 0, prompt_err = 0;  // where to look for a second prompt
  double last_data = 0, exit_at = 0;
  double started = mono_now();
  while (true) {
    bool got = false;
    for (int is_err = 0; is_err < 2; ++is_err) {
      int n =
          ssh_channel_read_nonblocking(ch, buf.data(), static_cast<uint32_t>(buf.size()), is_err);
      if (n == SSH_ERROR) throw ConnectionError(ssh_get_error(s));
      if (n > 0) {
        got = true;
        (is_err ? err : out).append(buf.data(), n);
        if (!is_err && lines) lines->feed(std::string_view(buf.data(), n));
      }
    }
    if (stdin_pending) {
      size_t po = out.find(*opts.wait_for), pe = err.find(*opts.wait_for);
      if (po != std::string::npos || pe != std::string::npos) {
        input = *opts.stdin_text;
        stdin_pending = false;
        prompt_out = po == std::string::npos ? out.size() : po + opts.wait_for->size();
        prompt_err = pe == std::string::npos ? err.size() : pe + opts.wait_for->size();
      }
    } else if (opts.wait_for && opts.stdin_text &&
               (out.find(*opts.wait_for, prompt_out) != std::string::npos ||
                err.find(*opts.wait_for, prompt_err) != std::string::npos)) {
      // Prompted again: the answer was refused (sudo asks up to three
      // times on a terminal). The command cannot succeed any more.
      exit_state.code = 1;
      break;
    }
    if (!stdin_pending) write_input();
    if (!opts.keep_output && !stdin_pending && out.size() > kKeptTail) {
      // Only a second prompt is still looked for in what is dropped here;
      // what could begin one stays.
      size_t keep = opts.wait_for ? opts.wait_for->size() : 0;
      size_t cut = out.size() - keep;
      if (cut >= prompt_out) {
        out.erase(0, cut);
        prompt_out = 0;
      }
    }
    if (got) {
      last_data = mono_now();
      // A command that never pauses its output still meets its time limit
      // and the stop button (the idle path below checks them too).
      if (!(opts.timeout > 0 && last_data - started > opts.timeout) &&
          !(opts.cancellable && current_job() && current_job()->cancel_requested()))
        continue;
    }
    if (ssh_channel_is_closed(ch)) break;
    // sshd may report the exit before it has forwarded the last output:
    // read on to the end of the stream, unless a process left running in
    // the background keeps the stream open.
    if (exit_state.done &&
        mono_now() - std::max(last_data, exit_seen(exit_state, exit_at)) > kAfterExitGrace)
      break;
    bool output_ended = ssh_channel_is_eof(ch);
    if (output_ended) {
      // Data still buffered is read on the next round.
      if (ssh_channel_poll(ch, 0) > 0 || ssh_channel_poll(ch, 1) > 0) continue;
      if (exit_state.done) break;
      // The command closed its output but has not ended (or its status is
      // still on the way): wait for it like for output.
    }
    if (!ssh_is_connected(s)) throw ConnectionError("与服务器的连接中断了");
    if (opts.idle_timeout > 0 &&
        (mono_now() - std::max(last_data, started)) * time_scale() > opts.idle_timeout) {
      throw ConnectionError("no output within the idle limit");
    }
    if (opts.timeout > 0 && mono_now() - started > opts.timeout) {
      throw CommandTimeout(strprintf("服务器命令超时（%d 秒）", opts.timeout));
    }
    if (opts.cancellable) {
      JobChannel* job = current_job();
      if (job && job->cancel_requested()) throw JobCancelled{};
    }
    keepalive_tick(impl);
    if (output_ended) {
      wait_exit(impl, ch, exit_state, 30);
    } else if (ssh_channel_poll_timeout(ch, 30, 0) == SSH_ERROR) {
      // Up to 30 ms for more output; returns as soon as some arrives.
      throw ConnectionError(ssh_get_error(s));
    }
  }
  if (lines) lines->finish();
  if (!opts.keep_output) out.clear();
  r.code = exit_state.code;
  return r;
}

}  // namespace ondrix
