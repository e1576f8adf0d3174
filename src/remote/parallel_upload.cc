#include "remote/parallel_upload.h"

#include <fcntl.h>
#include <openssl/rand.h>
#include <unistd.h>
#ifdef _WIN32
#include <io.h>
#endif

#include <algorithm>
#include <memory>

#include "core/clock.h"
#include "core/errors.h"
#include "core/output.h"
#include "core/paths.h"
#include "core/scripts.h"
#include "core/text.h"
#include "remote/channel_pump.h"
#include "remote/file_writers.h"
#include "remote/parallel_channels.h"

namespace ondrix {

namespace {

constexpr size_t kBlock = 262144;  // local read size, and the progress step
constexpr double kLanRtt = 0.005;  // round trips below this (or unknown) are a LAN
// On a LAN, the most a lane leaves waiting at the server. sshd keeps what
// it cannot pass on yet in a buffer that it grows by copying, so a full
// window waiting there costs the server more CPU than the decryption, and
// on a LAN the server's CPU is the limit: half a MiB keeps that buffer
// small and the lane busy. (Further away the window is what is on its
// way, and all of it is needed.)
constexpr uint32_t kLanBacklog = 512U << 10;
constexpr double kHeldTooLong = 0.25;  // seconds

std::vector<ByteRange> merged(std::vector<ByteRange> have, long long size) {
  std::sort(have.begin(), have.end(),
            [](const ByteRange& a, const ByteRange& b) { return a.offset < b.offset; });
  std::vector<ByteRange> out;
  for (const ByteRange& r : have) {
    long long a = std::max(0LL, r.offset);
    long long b = std::min(size, r.offset + std::max(0LL, r.length));
    if (b <= a) continue;
    if (!out.empty() && a <= out.back().offset + out.back().length) {
      out.back().length = std::max(out.back().offset + out.back().length, b) - out.back().offset;
    } else {
      out.push_back({a, b - a});
    }
  }
  return out;
}

std::string random_token() {
  unsigned char b[8];
  if (RAND_bytes(b, sizeof b) != 1) throw DeployError("无法生成随机数");
  std::string hex;
  for (unsigned char c : b) hex += strprintf("%02x", c);
  return hex;
}

std::string bash_command(const std::string& body) {
  return "bash -c " + shell_quote(std::string(PRELUDE) + body);
}

struct LocalFile {
  int fd = -1;
  ~LocalFile() {
    if (fd >= 0) ::close(fd);
  }
  // By its UTF-8 name (wide on Windows), binary, not inherited.
  bool open(const std::string& path) {
#ifdef _WIN32
    fd = ::_wopen(path_from_utf8(path).c_str(), _O_RDONLY | _O_BINARY | _O_NOINHERIT);
#else
    fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
#endif
    return fd >= 0;
  }
  // Up to `n` bytes at `offset`; 0 at the end, -1 on an error. (Windows has
  // no pread; one thread reads the file, so a seek before the read serves.)
  long long read_at(char* into, size_t n, long long offset) const {
#ifdef _WIN32
    if (::_lseeki64(fd, offset, SEEK_SET) < 0) return -1;
    return ::_read(fd, into, static_cast<unsigned>(std::min<size_t>(n, 1u << 30)));
#else
    return ::pread(fd, into, n, static_cast<off_t>(offset));
#endif
  }
};

// One data channel and what it is sending.
struct Lane {
  std::unique_ptr<OpenChannel> c;
  std::string err;
  std::string out;  // bytes waiting for the channel's window
  size_t at = 0;
  bool out_is_data = false;
  std::optional<ByteRange> cur;  // the range being sent
  long long cur_sent = 0;
  bool eof_sent = false;
  uint32_t window_max = 0;    // the largest window the server has given
  bool whole_window = false;  // the backlog bound given up (see feed)
  double held_since = 0;      // held back by that bound since then, 0: not
};

class Upload {
 public:
  Upload(Remote::Impl& impl, const std::string& local, long long size, const std::string& remote,
         const std::string& label, int lanes, bool read_back)
      : impl_(impl),
        s_(impl.session.get()),
        local_(local),
        size_(size),
        remote_(remote),
        label_(label),
        lanes_(lanes > 0 ? lanes : lanes_for(size, impl.rtt)),
        on_lan_(impl.rtt < kLanRtt),
        read_back_(read_back),
        control_lines_([this](const std::string& l) { lines_.push_back(l); }) {}

  std::optional<std::string> run() {
    if (!file_.open(local_)) throw DeployError(strprintf("无法读取本地文件：%s", local_.c_str()));
    const std::string part = remote_ + ".part";
    const std::string ranges = part + ".ranges";
    const std::string attempt = random_token();
    std::vector<std::string> cmds = {
        bash_command(render(script_body("upload_control.sh"), {{"part", part},
                                                               {"ranges", ranges},
                                                               {"target", remote_},
                                                               {"size", std::to_string(size_)},
                                                               {"attempt", attempt},
                                                               {"hash", read_back_ ? "1" : "0"}}))};
    const std::string lane_cmd = bash_command(render(
        script_body("upload_lane.sh"), {{"part", part}, {"ranges", ranges}, {"attempt", attempt}}));
    for (int i = 0; i < lanes_; ++i) cmds.push_back(lane_cmd);
    std::vector<std::unique_ptr<OpenChannel>> chans = start_commands(impl_, cmds);
    control_ = std::move(chans[0]);
    for (size_t i = 1; i < chans.size(); ++i) {
      lanes_v_.push_back(Lane{});
      lanes_v_.back().c = std::move(chans[i]);
    }
    last_move_ = mono_now();

    wait_ready();
    chunks_ = missing_chunks(have_, size_);
    const long long have_bytes = covered_bytes(have_, size_);
    if (have_bytes != 0) {
      info(strprintf("断点续传：已有 %s，从中断处继续",
                     human_size(static_cast<double>(have_bytes)).c_str()));
    }
    Progress prog(label_, size_, have_bytes);
    pump(prog, have_bytes);
    add_round_trips(impl_, 1);  // the answer that the file is in place
    prog.finish();
    return sha256_;
  }

 private:
  // Reads what the control printed; true when something came.
  bool read_control() {
    bool got = false;
    char buf[4096];
    for (int is_err = 0; is_err < 2; ++is_err) {
      while (true) {
        int n = ssh_channel_read_nonblocking(control_->ch.get(), buf, sizeof buf, is_err);
        if (n == SSH_ERROR) throw ConnectionError(ssh_get_error(s_));
        if (n <= 0) break;
        got = true;
        if (is_err) {
          control_err_.append(buf, n);
        } else {
          control_lines_.feed(std::string_view(buf, n));
        }
      }
    }
    for (const std::string& raw : lines_) {
      const std::string line = trim(raw);
      if (line == "dd=0") throw StreamUnsupported{};
      if (starts_with(line, "error=")) {
        const std::string text = line.substr(6);
        throw FileError{to_lower(text).find("permission denied") != std::string::npos,
                        text.empty() ? std::string("Failure") : text};
      }
      if (starts_with(line, "have=")) {
        const std::string w = line.substr(5);
        const size_t sp = w.find(' ');
        if (sp != std::string::npos) {
          have_.push_back({to_int(std::string_view(w).substr(0, sp)),
                           to_int(std::string_view(w).substr(sp + 1))});
        }
      } else if (line == "ready=1") {
        ready_ = true;
      } else if (starts_with(line, "sha256=")) {
        const std::string hex = line.substr(7);
        if (hex.size() == 64 && hex.find_first_not_of("0123456789abcdef") == std::string::npos)
          sha256_ = hex;
      } else if (line == "placed=1") {
        placed_ = true;
      }
    }
    lines_.clear();
    return got;
  }

  bool gone(OpenChannel& c) {
    return c.exit.done || ssh_channel_is_eof(c.ch.get()) || ssh_channel_is_closed(c.ch.get());
  }

  bool drain(Lane& l) {
    bool got = false;
    char buf[4096];
    for (int is_err = 0; is_err < 2; ++is_err) {
      while (true) {
        int n = ssh_channel_read_nonblocking(l.c->ch.get(), buf, sizeof buf, is_err);
        if (n == SSH_ERROR) throw ConnectionError(ssh_get_error(s_));
        if (n <= 0) break;
        got = true;
        if (is_err && l.err.size() < 65536) l.err.append(buf, n);
      }
    }
    return got;
  }

  [[noreturn]] void failed(OpenChannel& c, std::string& err) { channel_failed(impl_, c, err); }

  void check_control() {
    if (gone(*control_)) {
      read_control();  // an error line, or the result itself, may have come with the end
      if (!placed_) failed(*control_, control_err_);
    }
  }

  void wait(Progress* prog, long long done) {
    if (!ssh_is_connected(s_)) throw ConnectionError(ssh_get_error(s_));
    if (mono_now() - last_move_ > static_cast<double>(impl_.io_timeout)) {
      throw ConnectionError("Timeout");
    }
    if (prog) {
      prog->update(done);  // also a stop point
    } else {
      check_cancel();
    }
    keepalive_tick(impl_);
    // Up to a millisecond for news; window adjustments of every channel
    // are read meanwhile.
    if (ssh_channel_poll_timeout(control_->ch.get(), 1, 0) == SSH_ERROR)
      throw ConnectionError(ssh_get_error(s_));
  }

  void wait_ready() {
    while (true) {
      if (read_control()) last_move_ = mono_now();
      if (ready_) return;
      check_control();
      wait(nullptr, 0);
    }
  }

  // The next bytes a lane sends; false when it has nothing more.
  bool refill(Lane& l) {
    l.out.clear();
    l.at = 0;
    l.out_is_data = false;
    if (l.cur) {
      if (l.cur_sent < l.cur->length) {
        const size_t n =
            static_cast<size_t>(std::min<long long>(kBlock, l.cur->length - l.cur_sent));
        l.out.resize(n);
        size_t got = 0;
        while (got < n) {
          long long r = file_.read_at(l.out.data() + got, n - got,
                                      l.cur->offset + l.cur_sent + static_cast<long long>(got));
          if (r <= 0) throw DeployError(strprintf("无法读取本地文件：%s", local_.c_str()));
          got += static_cast<size_t>(r);
        }
        l.cur_sent += static_cast<long long>(n);
        l.out_is_data = true;
        return true;
      }
      l.out = "ok\n";
      l.cur.reset();
      return true;
    }
    if (next_ < chunks_.size()) {
      l.cur = chunks_[next_++];
      l.cur_sent = 0;
      l.out = strprintf("%lld %lld\n", l.cur->offset, l.cur->length);
      return true;
    }
    return false;
  }

  // Writes as much as the lane's window takes; true when something went.
  bool feed(Lane& l) {
    bool moved = false;
    while (true) {
      if (l.at == l.out.size() && !refill(l)) {
        if (!l.eof_sent) {
          ssh_channel_send_eof(l.c->ch.get());
          l.eof_sent = true;
          moved = true;
        }
        return moved;
      }
      uint32_t win = ssh_channel_window_size(l.c->ch.get());
      l.window_max = std::max(l.window_max, win);
      if (on_lan_ && !l.whole_window) {
        // What the window lacks is held by the server, not yet passed on
        // to the lane's dd.
        const uint32_t most = std::min(l.window_max, kLanBacklog);
        const uint32_t held = l.window_max - win;
        if (held < most) {
          l.held_since = 0;
          win = std::min(win, most - held);
        } else if (win > 0) {
          // A server that tops the window up only once much of it is used
          // never does so here: after a while the lane takes all of it.
          const double now = mono_now();
          if (l.held_since == 0) {
            l.held_since = now;
          } else if (now - l.held_since > kHeldTooLong) {
            l.whole_window = true;
          }
          if (!l.whole_window) return moved;
        }
      }
      if (win == 0) return moved;
      const uint32_t n = std::min<uint32_t>(win, static_cast<uint32_t>(l.out.size() - l.at));
      int w = ssh_channel_write(l.c->ch.get(), l.out.data() + l.at, n);
      if (w == SSH_ERROR) {
        if (!ssh_is_connected(s_)) throw ConnectionError(ssh_get_error(s_));
        failed(*l.c, l.err);
      }
      l.at += static_cast<size_t>(w);
      if (l.out_is_data) sent_ += w;
      moved = true;
    }
  }

  void pump(Progress& prog, long long have_bytes) {
    size_t turn = 0;
    while (true) {
      bool moved = read_control();
      if (placed_) return;
      for (Lane& l : lanes_v_) moved |= drain(l);
      for (size_t k = 0; k < lanes_v_.size(); ++k) {
        Lane& l = lanes_v_[(turn + k) % lanes_v_.size()];
        if (!gone(*l.c)) moved |= feed(l);
      }
      ++turn;
      for (Lane& l : lanes_v_) {
        // A lane ends by itself only after the end of its input, and then
        // with status 0.
        if (gone(*l.c) && (!l.eof_sent || (l.c->exit.done && l.c->exit.code != 0)))
          failed(*l.c, l.err);
      }
      check_control();
      if (moved) {
        last_move_ = mono_now();
        prog.update(have_bytes + sent_);
        continue;
      }
      wait(&prog, have_bytes + sent_);
    }
  }

  Remote::Impl& impl_;
  ssh_session s_;
  std::string local_;
  long long size_;
  std::string remote_;
  std::string label_;
  int lanes_;
  bool on_lan_;
  bool read_back_;
  LocalFile file_;
  std::unique_ptr<OpenChannel> control_;
  std::string control_err_;
  LineSplitter control_lines_;
  std::vector<std::string> lines_;
  std::vector<Lane> lanes_v_;
  std::vector<ByteRange> have_;
  std::vector<ByteRange> chunks_;
  size_t next_ = 0;
  long long sent_ = 0;
  bool ready_ = false;
  bool placed_ = false;
  std::optional<std::string> sha256_;
  double last_move_ = 0;
};

}  // namespace

std::vector<ByteRange> missing_chunks(std::vector<ByteRange> have, long long size,
                                      long long chunk) {
  std::vector<ByteRange> out;
  long long pos = 0;
  auto gap = [&](long long a, long long b) {
    while (a < b) {
      const long long end = std::min(b, (a / chunk + 1) * chunk);
      out.push_back({a, end - a});
      a = end;
    }
  };
  for (const ByteRange& r : merged(std::move(have), size)) {
    gap(pos, r.offset);
    pos = r.offset + r.length;
  }
  gap(pos, size);
  return out;
}

long long covered_bytes(std::vector<ByteRange> have, long long size) {
  long long n = 0;
  for (const ByteRange& r : merged(std::move(have), size)) n += r.length;
  return n;
}

int lanes_for(long long bytes, double rtt) {
  const long long pieces = std::max(1LL, (bytes + kUploadChunk - 1) / kUploadChunk);
  // Two even on a LAN: the server then writes with two processes, which
  // keeps up with the link where one does not; more only where the round
  // trip holds each channel back. Eight from 15 ms on: a busy link queues
  // and the round trip under load grows to twice the idle one, so four
  // windows no longer fill it.
  int by_link = rtt < kLanRtt ? 2 : rtt < 0.015 ? 3 : 8;
  return static_cast<int>(std::min<long long>(by_link, pieces));
}

std::optional<std::string> parallel_upload(Remote::Impl& impl, const std::string& local,
                                           long long size, const std::string& remote,
                                           const std::string& label, int lanes, bool read_back) {
  return Upload(impl, local, size, remote, label, lanes, read_back).run();
}

}  // namespace ondrix
