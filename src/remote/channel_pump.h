// Running one command on an SSH exec channel to its end, and cutting its
// output into lines. Internal to src/remote (and its tests); used by the
// command runner and by whatever else drives a command's channel (the
// pollers of server tasks, transfers through a shell command).
//
// Thread rules: the pump works on one Remote's transport and runs on the
// thread that owns that Remote (the job thread). Nothing here is shared or
// locked; callbacks run on the calling thread, inside the pump. The stop
// flag is read from the calling thread's job (core/output.h).
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "remote/remote.h"
#include "remote/ssh_handles.h"

namespace ondrix {

// Replaces every occurrence of `from` (when not empty) by `to`.
void replace_all(std::string& s, const std::string& from, const std::string& to);

// Sets the connection's own time limit for blocking calls (Impl::io_timeout),
// also to give it back after a call that needed another one.
void set_io_timeout(Remote::Impl& impl);

// For a command whose output has ended (the server sent EOF): waits up to
// `ms` milliseconds for its exit status, or for the channel's close, and
// says whether either came. Polling the channel cannot do this (it answers
// at once after an EOF without reading on), and libssh's own wait blocks for
// the connection's whole time limit. Throws ConnectionError when the link
// broke.
bool wait_exit(Remote::Impl& impl, ssh_channel ch, ExitWatch& exit, int ms);

// Cuts a byte stream into lines at "\n", however the stream arrives in
// chunks: a line, or a UTF-8 character, split across two chunks comes out
// whole. Each line loses a trailing "\r", has bad UTF-8 bytes replaced,
// passes through `transform` (when given), and reaches `sink` unless it is
// blank.
class LineSplitter {
 public:
  using Sink = std::function<void(const std::string&)>;
  using Transform = std::function<std::string(std::string)>;
  explicit LineSplitter(Sink sink, Transform transform = nullptr);

  void feed(std::string_view chunk);
  // Hands on the last, unfinished line (unless blank). Feeding may go on
  // afterwards; the next line starts empty.
  void finish();

 private:
  void emit(std::string line);
  Sink sink_;
  Transform transform_;
  std::string partial_;
};

// Pumps the command of an exec channel until it has finished:
// - `stdin_text` is sent at once, or, with `wait_for`, once the bytes of
//   `wait_for` appear in stdout or stderr; then the input is closed unless
//   `pty` is set (a terminal has no end of input). The prompt appearing a
//   second time means the answer was refused: the pump stops with code 1.
// - complete stdout lines go to `on_line` (split as LineSplitter does, with
//   every occurrence of `wait_for` removed) the moment they arrive, and the
//   unfinished last line at the end;
// - the exit status is watched through `exit` (attached before the command
//   started); output that comes after it is still read, within a short
//   grace, so that a process left running in the background cannot hold
//   the pump; a command that closed its output early is awaited until its
//   status comes, under the same time limit and stop button;
// - `timeout` (seconds since the pump started, 0 for none) ends it with
//   CommandTimeout "服务器命令超时（%d 秒）" (a DeployError), and, with `cancellable`, the
//   job's stop flag with JobCancelled; a broken link throws ConnectionError.
//   On any of these the caller closes the channel (its handle's release).
// - idle waits send keepalives and sleep at most 30 ms at a time.
// Returns the exit code (-1 when the server sent none) and the raw bytes of
// stdout and stderr, unchanged.
RunResult pump_channel(Remote::Impl& impl, ssh_channel ch, ExitWatch& exit,
                       const RunRawOptions& opts);

}  // namespace ondrix
