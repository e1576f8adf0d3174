// The jobs behind the page's "回滚" view: the backups kept for one
// installation, with what the page needs to offer a rollback, and the
// rollback to one of them.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "core/json.h"
#include "deploy/backups.h"
#include "inspect/install.h"

namespace ondrix {

struct Ctx;

// Job "list_backups". Params: {"host", "product"}. Result: {backup_dir,
// current_version, db_kind, backups: [{file, size, version, time}, ...]
// newest first}; for schema-versioned products also current_schema_version
// and each backup's schema_version (null when unknown).
Json job_list_backups(Ctx& ctx, const Json& params);

// Job "rollback". Params: {"host", "product", "file" (a backup as listed),
// "full" (with data/)}. Result: {}. A `file` that is not a .tar.gz or .dir
// inside the installation's backup folder, or holds "/..", is refused
// before anything happens on the server; the stored version follows a
// rollback that succeeded.
Json job_rollback(Ctx& ctx, const Json& params);

// The path rule of the rollback job: `bfile` begins with `bdir` and "/",
// ends in ".tar.gz" or ".dir", and holds no "/..".
bool backup_path_allowed(const std::string& bfile, const std::string& bdir);
// The part of the rule that needs no backup folder (suffix and "/..").
bool backup_path_shape_ok(const std::string& bfile);

// The result of list_backups from what was read (pure). `current_schema`
// and `metas` matter only for schema-versioned products.
Json backup_list_result(const InstallInfo& inst, const std::string& bdir,
                        const std::vector<BackupEntry>& backups,
                        const std::optional<std::string>& current_schema,
                        const std::map<std::string, Json>& metas);

}  // namespace ondrix
