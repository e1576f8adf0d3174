// The bulk of Remote::upload: the file goes into "<remote>.part" over
// several exec channels at once, each writing its own ranges with `dd` at
// their byte offsets, so that one channel's window (which sshd refills only
// every round trip) no longer caps the transfer on a long link. A control
// channel prepares the ".part", reads it back as it fills to compute its
// SHA-256 on the server when asked, and moves it into place. Internal to src/remote.
//
// Resume stays exact: a lane records in "<remote>.part.ranges" only what
// dd has written (a whole range, or as much of it as dd reports having
// written when the input ended early), and the next attempt sends only what
// is not recorded (the record's rules are in src/scripts/upload_control.sh).
// A ".part" without a record is one written from its start on (an SFTP
// upload): its size counts, as before.
//
// Failures: ConnectionError for a broken link, a time-out or a lane that
// ended without a word (the caller reconnects and resumes); FileError for
// what the server refused (denied access, a full disk); StreamUnsupported
// when the server has no dd that writes at byte offsets (nothing was
// changed; the caller falls back to SFTP writes). JobCancelled from the
// progress report leaves the ".part" and its record for a later resume.
//
// Thread rules: runs on the thread that owns the Remote.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "remote/ssh_handles.h"

namespace ondrix {

// A byte range [offset, offset + length).
struct ByteRange {
  long long offset = 0;
  long long length = 0;
  bool operator==(const ByteRange&) const = default;
};

// The size of every piece a lane sends and records.
constexpr long long kUploadChunk = 8LL << 20;

// What of [0, size) `have` leaves out, in ascending order, cut at every
// multiple of `chunk`, so that pieces line up from one attempt to the next.
std::vector<ByteRange> missing_chunks(std::vector<ByteRange> have, long long size,
                                      long long chunk = kUploadChunk);
// How many bytes of [0, size) `have` covers, overlaps counted once.
long long covered_bytes(std::vector<ByteRange> have, long long size);
// The number of lanes for `bytes` to send over a link whose round trip is
// `rtt` seconds (0: unknown): two on a LAN, up to eight where the round trip
// holds each channel's window back, never more than the pieces.
int lanes_for(long long bytes, double rtt);

// Uploads `local` (`size` bytes) to `remote` through `lanes` data channels
// (0: lanes_for), with a Progress report labelled `label` and, when some of
// it was there already, the info line "断点续传：已有 %s，从中断处继续".
// With `read_back`, returns the SHA-256 of the file as the server read it
// back from the disk, part by part as it was written, before moving it into
// place; nullopt without `read_back` or when the server has no tool for it.
std::optional<std::string> parallel_upload(Remote::Impl& impl, const std::string& local,
                                           long long size, const std::string& remote,
                                           const std::string& label, int lanes, bool read_back);

}  // namespace ondrix
