// Restoring an installation from one of its backups: program files only or
// with data/, behind a guard that compares the database schema version the
// backup recorded with the one the running product reports, and, for a
// full rollback the operator asked for, a snapshot of the current state
// first so that the rollback itself can be undone.
//
// The restore runs as the detached task "rollback" (stop, snapshot,
// restore, start), followed by a health wait.
#pragma once

#include <optional>
#include <string>

#include "core/json.h"

namespace ondrix {

class Remote;
struct InstallInfo;

enum class SchemaVerdict { ok, warn, unknown, refuse };

struct SchemaDecision {
  SchemaVerdict verdict = SchemaVerdict::ok;
  std::optional<std::string> message;
};

// What the schema versions allow. A version is known when it is set and not
// empty; versions compare as exact texts. An external database refuses
// once its schema moved on (an old program cannot use it) and cannot
// decide when either version is unknown; embedded H2 only warns about a
// program-only rollback over a changed schema.
SchemaDecision schema_rollback_decision(const std::string& db_kind,
                                        const std::optional<std::string>& recorded,
                                        const std::optional<std::string>& current, bool full);

// Acts on a decision: refuse throws DeployError (the message and
// "（没有对服务器做任何改动）", the hint naming `recorded`); unknown warns and
// asks (default no, dangerous), a no throwing UserAbort; warn warns; ok
// with a message reports it.
void act_on_schema_decision(const SchemaDecision& d, const std::optional<std::string>& recorded);

// The schema version in a health record or a backup's metadata member:
// a non-empty text, or a number as its text; nullopt otherwise.
std::optional<std::string> schema_version_of(const Json& v);

// The guard: nothing for products without a schema version; otherwise the
// version recorded in the backup's metadata against the one the product
// answers on its port, decided and acted on as above.
void guard_schema_rollback(Remote& r, const InstallInfo& inst, const std::string& bfile, bool full);

struct RollbackRequest {
  std::string bfile;         // a .tar.gz or .dir backup
  bool full = false;         // with data/
  bool snapshot = true;      // a full rollback saves the current state first
  bool schema_check = true;  // run the schema guard
  int health_timeout = 300;  // seconds, the wait after the start
};

struct RollbackOutcome {
  std::string version;   // the restored jar's version, "未知" when unreadable
  std::string snapshot;  // the saved state's path, "" when none was made
};

// Rolls the installation `inst` (as inspected now) back from req.bfile: the
// schema guard, the detached task "rollback", then the health wait without
// requiring the product to be bootstrapped. Reports through the output
// functions and returns what the caller records (the restored version).
// Throws DeployError ("回滚失败：%s" with the task's status, the snapshot in
// the hint once it exists; "回滚后服务未就绪"; the guard's refusal; the
// detached task's own errors), UserAbort (the guard's question declined)
// and JobCancelled.
RollbackOutcome do_rollback_file(Remote& r, const InstallInfo& inst, const RollbackRequest& req);

// Where a rollback's snapshot goes: beside the backup, named as a backup of
// the version now installed, with the stamp of now.
std::string snapshot_path(const std::string& bfile, const std::string& product,
                          const std::string& version, const std::string& stamp, bool tar_gz);

// The task script's body (without the task header): the service block of
// the installation, backup_to, and the rollback steps for `bfile` (a
// .tar.gz or .dir backup), `full` (with data/) and `snap` ("" for none).
std::string rollback_script(const InstallInfo& inst, const std::string& bfile, bool full,
                            const std::string& snap);

// The hint of a failed rollback: the snapshot's path when one was planned
// and it exists (the script got past its snapshot step: FAIL:extract,
// FAIL:start; after FAIL:killed `snap_exists` says); nullopt otherwise.
std::optional<std::string> rollback_failure_hint(const std::string& status, const std::string& snap,
                                                 bool snap_exists);

}  // namespace ondrix
