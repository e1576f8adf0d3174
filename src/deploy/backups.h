// The catalogue of the backups an upgrade leaves beside an installation:
// where they live, how backups and database dumps are named, the size
// estimate against free space, the listing and the pruning.
//
// Layout on the server, in the backup directory (default
// <parent of install dir>/ondrix-backups/<product key>):
//   <product>-<version>-<stamp>.tar.gz | .dir   a finished backup
//   <backup>.json                               its metadata (upgrades only)
//   <product>-db-<version>-<stamp>.dump         a pg_dump of the metadata db
// Items still being written end in ".tmp" and are never listed or pruned.
//
// Every server command runs with sudo so that root-owned backups are seen.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "core/json.h"
#include "core/scripts.h"
#include "remote/host_record.h"
#include "remote/run_script.h"

namespace ondrix {

class Remote;

struct BackupEntry {
  std::string file;     // full server path
  long long size = 0;   // bytes (du -sk × 1024)
  std::string version;  // from the name, "?" when it does not match
  std::string time;     // "YYYY-MM-DD HH:MM" from the name, "?" likewise
};

struct BackupEstimate {
  long long size_kb = 0;  // uncompressed upper bound, ≥ 0
  long long free_kb = 0;  // free space where the backup directory is (or would be)
};

std::string default_backup_dir(const std::string& inst_dir, const std::string& product);
// The stored backup_dir when `rec`, the host's stored record for the
// product, names the same install_dir; else the default.
std::string backup_dir_for(const std::optional<HostProductRecord>& rec, const std::string& product,
                           const std::string& inst_dir);

// The version as it goes into a name: every character that is not a letter,
// digit (of any script), "_" or "." becomes "_".
std::string sanitize_version(const std::string& version);
// "%Y%m%d-%H%M%S" of the operator's local time now.
std::string backup_stamp();
// "<product>-<version>-<stamp>.tar.gz" (or ".dir" when `tar_gz` is false).
std::string backup_name(const std::string& product, const std::string& version,
                        const std::string& stamp, bool tar_gz = true);
std::string db_dump_name(const std::string& product, const std::string& version,
                         const std::string& stamp);

// The listing entry of one "path|KiB" value (size, version, time).
BackupEntry parse_backup_line(const std::string& line);

// The values of the estimate script (backup_estimate.sh) for an
// installation of the product.
ScriptValues backup_estimate_values(const std::string& inst_dir, const std::string& bdir,
                                    const std::string& product);
// The estimate from the estimate script's parsed output. Throws DeployError
// when a figure is missing or not a number: an estimate that could not be
// made must never read as 0. A negative size counts as 0.
BackupEstimate backup_estimate_of(const Json& kv);
// One script with sudo. Throws DeployError when it fails (never 0 instead).
BackupEstimate estimate_backup(Remote& r, const std::string& inst_dir, const std::string& bdir,
                               const std::string& product);
// Newest first by modification time; empty when there is nothing. A listing
// that fails raises DeployError.
std::vector<BackupEntry> list_backups(Remote& r, const std::string& bdir,
                                      const std::string& product);
// The listing of list_backups as one piece of a batch (run_scripts), and the
// reading of its parsed output.
ScriptPiece list_backups_piece(const std::string& bdir, const std::string& product);
std::vector<BackupEntry> backups_of(const Json& listing_kv);
// The metadata record beside `bfile`; {} when missing or unreadable.
Json read_backup_meta(Remote& r, const std::string& bfile);
// Deletes every listed backup from position keep_n on (and its .json),
// except `keep`.
void prune_backups(Remote& r, const std::string& bdir, const std::string& product, int keep_n,
                   const std::optional<std::string>& keep);

// The metadata records of several backups, read with one command: backup
// path -> record. A backup without a metadata file, or whose file is not a
// JSON object, is missing from the map. No paths: no command.
std::map<std::string, Json> backup_metas(Remote& r, const std::vector<std::string>& files);
// The same from the output of backup_metas.sh (pure).
std::map<std::string, Json> backup_metas_of(const Json& kv);

// The shell function backup_to (src/scripts/backup_to.sh) for the product,
// with the tar command of its exclusions (tar_excludes), to follow the
// service block: `backup_to DEST` writes a backup of "$D" as
// DEST.tmp (a tar.gz with the exclusions when DEST ends in .tar.gz, else a
// cp_copy with data/), under umask 077, and renames it to DEST when it is
// complete. GNU tar's exit code 1 (a file changed while it was read) counts
// as success. It sets BACKUP_RC to the tool's exit code and returns 1, with
// no DEST.tmp left, when the backup failed.
std::string backup_to_function(const std::string& product);

// Which dump names to delete, newest kept first (pure).
std::vector<std::string> db_dumps_to_prune(const std::vector<std::string>& names,
                                           const std::string& product, int keep_n,
                                           const std::optional<std::string>& keep);
// Deletes the dumps db_dumps_to_prune picks; a listing that fails deletes
// nothing.
void prune_db_dumps(Remote& r, const std::string& bdir, const std::string& product, int keep_n,
                    const std::optional<std::string>& keep);

}  // namespace ondrix
