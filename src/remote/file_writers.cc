#include "remote/file_writers.h"

#include <algorithm>

#include "core/clock.h"
#include "core/errors.h"
#include "core/text.h"
#include "remote/channel_pump.h"

namespace ondrix {

SftpWriter::SftpWriter(Remote::Impl& impl, sftp_session sf, sftp_file f, long long offset)
    : impl_(impl), sf_(sf), f_(f) {
  if (offset && sftp_seek64(f_, static_cast<uint64_t>(offset)) != 0) sftp_fail(impl_, sf_);
}

void SftpWriter::write(const char* data, size_t n) {
  for (size_t off = 0; off < n;) {
    ssize_t w = sftp_write(f_, data + off, std::min(kSftpChunk, n - off));
    if (w < 0) sftp_fail(impl_, sf_);
    off += w;
  }
}

StreamWriter::StreamWriter(Remote::Impl& impl, const std::string& path, long long offset)
    : impl_(impl) {
  ssh_session s = impl_.session.get();
  std::string cmd = "exec dd of=" + shell_quote(path) +
                    " ibs=65536 obs=1048576 seek=" + std::to_string(offset) +
                    " oflag=seek_bytes conv=notrunc status=none";
  ch_.reset(ssh_channel_new(s));
  if (!ch_ || ssh_channel_open_session(ch_.get()) != SSH_OK)
    throw ConnectionError(ssh_get_error(s));
  exit_.attach(ch_.get());
  if (ssh_channel_request_exec(ch_.get(), cmd.c_str()) != SSH_OK)
    throw ConnectionError(ssh_get_error(s));
  last_progress_ = mono_now();
}

void StreamWriter::drain_err() {
  ssh_session s = impl_.session.get();
  char ebuf[4096];
  while (true) {
    int n = ssh_channel_read_nonblocking(ch_.get(), ebuf, sizeof ebuf, 1);
    if (n == SSH_ERROR) throw ConnectionError(ssh_get_error(s));
    if (n <= 0) break;
    err_.append(ebuf, n);
  }
}

bool StreamWriter::writer_gone() {
  return exit_.done || ssh_channel_is_eof(ch_.get()) || ssh_channel_is_closed(ch_.get());
}

void StreamWriter::remote_failed() {
  ssh_session s = impl_.session.get();
  double until = mono_now() + 10;
  // The exit status may come before the last of the error output: read
  // until the end of the stream.
  while (!ssh_channel_is_closed(ch_.get()) && !ssh_channel_is_eof(ch_.get()) &&
         mono_now() < until) {
    if (ssh_channel_poll_timeout(ch_.get(), 10, 1) == SSH_ERROR) break;
    drain_err();
  }
  drain_err();
  if (ssh_channel_is_eof(ch_.get()))
    wait_exit(impl_, ch_.get(), exit_, std::max(0, static_cast<int>((until - mono_now()) * 1000)));
  std::string e = trim(err_);
  if (e.empty()) throw ConnectionError(ssh_get_error(s));
  std::string lower = to_lower(e);
  if (exit_.code == 127 || lower.find("not found") != std::string::npos ||
      lower.find("seek_bytes") != std::string::npos || lower.find("invalid") != std::string::npos ||
      lower.find("unrecognized") != std::string::npos) {
    // No dd, or one without byte offsets.
    throw StreamUnsupported{};
  }
  std::string last = split_lines(e).back();
  size_t colon = last.rfind(": ");
  std::string text = colon == std::string::npos ? last : last.substr(colon + 2);
  throw FileError{lower.find("permission denied") != std::string::npos, text};
}

void StreamWriter::write(const char* data, size_t n) {
  ssh_session s = impl_.session.get();
  size_t off = 0;
  while (off < n) {
    // Never more than the window allows: a blocking write into a full
    // window would wait out the whole time limit when the writer died.
    uint32_t win = ssh_channel_window_size(ch_.get());
    if (win == 0) {
      // Reads the window adjustments (and any message of the writer).
      if (ssh_channel_poll_timeout(ch_.get(), 1, 1) == SSH_ERROR)
        throw ConnectionError(ssh_get_error(s));
      drain_err();
      if (writer_gone()) remote_failed();
      if (!ssh_is_connected(s)) throw ConnectionError(ssh_get_error(s));
      if (mono_now() - last_progress_ > 90) throw ConnectionError("Timeout");
      continue;
    }
    int w = ssh_channel_write(ch_.get(), data + off,
                              std::min<uint32_t>(win, static_cast<uint32_t>(n - off)));
    if (w == SSH_ERROR) {
      if (!ssh_is_connected(s)) throw ConnectionError(ssh_get_error(s));
      remote_failed();
    }
    off += w;
    last_progress_ = mono_now();
  }
  if (writer_gone()) remote_failed();
}

void StreamWriter::finish() {
  ssh_session s = impl_.session.get();
  ssh_channel_send_eof(ch_.get());
  double until = mono_now() + 90;
  while (!exit_.done && !ssh_channel_is_closed(ch_.get()) && !ssh_channel_is_eof(ch_.get())) {
    if (ssh_channel_poll_timeout(ch_.get(), 20, 1) == SSH_ERROR)
      throw ConnectionError(ssh_get_error(s));
    drain_err();
    if (!ssh_is_connected(s)) throw ConnectionError(ssh_get_error(s));
    if (mono_now() > until) throw ConnectionError("Timeout");
  }
  drain_err();
  if (!wait_exit(impl_, ch_.get(), exit_,
                 std::max(0, static_cast<int>((until - mono_now()) * 1000))))
    throw ConnectionError("Timeout");
  if (!ssh_is_connected(s)) throw ConnectionError(ssh_get_error(s));
  if (exit_.code != 0) remote_failed();
}

}  // namespace ondrix
