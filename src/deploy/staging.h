// Package staging: the package's files uploaded into `<staging>/pkg` and
// verified by checksum, the shell chain that copies them from there into an
// installation, the marker file `.ondrix-deploy.json` that records what was
// installed, the one way a server script writes a file (`heredoc`), and the
// exclusion options of tar backups.
//
// Thread-safety: the upload runs on the job thread that owns the Remote;
// the text builders are pure.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "core/json.h"

namespace ondrix {

class Remote;
class Package;

// Files up to this size go by a plain SFTP put; larger ones by the
// resumable upload with progress.
inline constexpr long long kPlainPutMax = 2097152;  // 2 MiB

// Uploads every file of `pkg` to `<staging>/pkg/<rel>` (package order, the
// jar last), skipping those the server already holds with the right
// checksum, and verifies every file afterwards. Refuses before sending a
// byte when the staging disk has less than 1.1 times the package's size
// free. A file that fails verification is deleted from the server. Throws
// DeployError with the operator's message; JobCancelled passes through.
//
// Round trips count on a distant server, so the folders are made in the
// command that measures the free space, and the small files the server
// lacks go first, together: one tar archive of at most kPlainPutMax, put
// and unpacked by one command (each file's own plain put costs five round
// trips). A server without tar, or an archive that does not unpack, gets
// them one by one.
void upload_package(Remote& r, const Package& pkg, const std::string& staging);

// A POSIX ustar archive holding each local file under its member name
// (mode 0644, owner 0, the current time), or nullopt when a name does not
// fit the format's name fields (100 bytes, or a prefix of up to 155 bytes
// before a "/") or a file cannot be read.
struct TarMember {
  std::string name;
  std::string local;  // path on this computer
};
std::optional<std::string> ustar_archive(const std::vector<TarMember>& members);
// The archive's size for members of these sizes: a header and the data in
// 512-byte blocks each, and two empty blocks at the end.
long long ustar_size(const std::vector<long long>& sizes);

// Whether `free_kb` (0: unknown, never refused) is too little for a package
// of `total_bytes`.
bool staging_too_small(long long free_kb, long long total_bytes);

// The command chain (one command per line, joined by " && \") that copies
// the staged files into `inst_dir`: every file but the jar with `cp -f`
// (parents made first), the jar as `<jar>.new` then renamed over the one in
// use, `chmod +x` of the scripts, and `chown <owner>:` of every file when
// the owner is an account other than root. For a product with owned
// directories the program files stay root's whatever `owner` says. The
// callers wrap it in braces and handle its failure.
std::string copy_files_script(const Package& pkg, const std::string& staging,
                              const std::string& inst_dir, const std::string& owner);

// The text of the marker file, without the final line break: `prev` (the
// previous marker record, or null) with product, version, port, profile
// ("prod" when empty), env ({} when null), updated_at and tool set,
// installed_at set only when absent, java_home only when given (non-empty).
// Keys keep the previous marker's order; new keys follow in the documented
// order. One line, separators ", " and ": ", non-ASCII text as it is.
std::string marker_json(const std::string& product, const std::string& version, int port,
                        const std::string& profile, const Json& env,
                        const std::optional<std::string>& java_home, const Json& prev);

// A JSON value in the marker's one-line form.
std::string marker_text(const Json& j);

// The script lines that write `content` plus a line break into `path`
// through a quoted here-document with a fresh random tag ("ONDRIX_EOF_" and
// 8 hexadecimal digits): the text goes to `<path>.tmp`, which replaces
// `path` only once it was written in full. `private_file` creates it with
// mode 0600 from the start (umask 077). The lines run as one command (a
// subshell) whose status is that of the write, so that a failed write stops
// a script under set -e, and end with a line break.
std::string heredoc(const std::string& path, const std::string& content, bool private_file = false);

// "ONDRIX_EOF_" followed by 8 lower-case hexadecimal digits from the
// system's strong random source; a tag that occurs in `content` is drawn
// again.
std::string heredoc_tag(const std::string& content);

// `$TAROPT` and one `--exclude=<pattern>` per backup exclusion of the
// product, each pattern shell-quoted, separated by single spaces.
// REQUIRES: `product` is a catalogue key.
std::string tar_excludes(const std::string& product);

}  // namespace ondrix
