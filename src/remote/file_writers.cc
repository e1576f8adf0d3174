/*
 * Seeks once when built, then relies on the handle's own position to write on from there, with
 * failures raised through sftp_fail.
 */
#include "remote/file_writers.h"

#include <algorithm>

#include "core/errors.h"

namespace ondrix {

SftpWriter::SftpWriter(Remote::Impl& impl, sftp_session sf, sftp_file f, long long offset)
    : impl_(impl), sf_(sf), f_(f) {
  if (offset && sftp_seek64(f_, static_cast<uint64_t>(offset)) != 0) sftp_fail(impl_, sf_);
}

void SftpWriter::write(const char* data, size_t n) {
  for (size_t off = 0; off < n;) {
    ssize_t w = sftp_write(f_, data + off, std::min(kSftpChunk, n - off));
    if (w < 0) sftp_fail(impl_, sf_);
    // A short write is resumed at the first byte not yet taken.
    off += w;
  }
}

}  // namespace ondrix
