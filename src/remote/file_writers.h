// Writing the bytes of a server file over SFTP from a given offset on, and
// the failures that every way of writing a server file shares (the parallel
// upload of parallel_upload.h writes through dd instead). Internal to
// src/remote.
//
// Failures: ConnectionError for a broken link or a time-out (the caller may
// reconnect and resume from what reached the server); FileError for what
// the server refused (denied access, a full disk); StreamUnsupported when
// the server's dd cannot write at a byte offset (the caller falls back to
// SFTP).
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

}  // namespace ondrix
