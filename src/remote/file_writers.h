// Writing the bytes of a server file from a given offset on: over SFTP, or
// streamed into `dd` through an exec channel (libssh's SFTP writes wait for
// an acknowledgement each, which a long round trip turns into a crawl).
// Internal to src/remote; used by the resumable upload and by anything else
// that puts a file onto a server.
//
// Failures: ConnectionError for a broken link, a time-out or a writer that
// died without a word (the caller may reconnect and resume from the size
// the file has reached); FileError for what the server refused (denied
// access, a full disk); StreamUnsupported when the server's dd cannot write
// at a byte offset (the caller falls back to SFTP).
//
// Thread rules: like everything on a Remote, a writer runs on the thread
// that owns the Remote and must not outlive its transport.
#pragma once

#include <string>

#include "remote/ssh_handles.h"

namespace ondrix {

// libssh refuses sftp_write calls near 256 KiB.
constexpr size_t kSftpChunk = 131072;

// A file error the server reported while the connection is still up.
struct FileError {
  bool denied = false;
  std::string text;
};

// The server's dd cannot write at a byte offset.
struct StreamUnsupported {};

// Raises the right failure for an SFTP call that returned an error: a dead
// connection becomes ConnectionError (and marks the SFTP client stale), a
// server-side file error a FileError.
[[noreturn]] void sftp_fail(Remote::Impl& impl, sftp_session sf);

// Writes through an SFTP file handle, from `offset` on, in pieces that
// libssh accepts. The handle stays the caller's.
class SftpWriter {
 public:
  SftpWriter(Remote::Impl& impl, sftp_session sf, sftp_file f, long long offset);
  void write(const char* data, size_t n);

 private:
  Remote::Impl& impl_;
  sftp_session sf_;
  sftp_file f_;
};

// Streams into `dd of=<path> seek=<offset> oflag=seek_bytes conv=notrunc`
// on an exec channel as the login user. The file must exist (open it over
// SFTP first: that creates or truncates it and reports a denied access the
// same way for every size). dd writes at the byte offset, so a writer left
// over from a cut connection only ever rewrites the same bytes at the same
// places. Writes never exceed the channel's window, so a writer that died
// is noticed instead of waiting out a blocking write; 90 seconds without
// progress count as a time-out.
class StreamWriter {
 public:
  StreamWriter(Remote::Impl& impl, const std::string& path, long long offset);
  void write(const char* data, size_t n);
  // End of data: waits for dd to finish and raises its failure.
  void finish();

 private:
  void drain_err();
  bool writer_gone();
  // The server side stopped writing: its message decides which failure
  // this is; without one it counts as an interruption.
  [[noreturn]] void remote_failed();

  Remote::Impl& impl_;
  SshChannel ch_;
  ExitWatch exit_;  // after the channel: released first
  std::string err_;
  double last_progress_ = 0;
};

}  // namespace ondrix
