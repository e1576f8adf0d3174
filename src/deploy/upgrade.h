// An upgrade of one installation on one server: the program files replaced
// by those of a newer package, keeping data, service, port, owner and
// settings.
//
// Two halves. The preparation only reads the server, asks its questions and
// shows the plan; nothing on the server changes before the final "开始升级？"
// (a Java provisioned on request aside). The execution makes the optional
// database dump, uploads the package and runs one detached task (stop,
// backup, swap, start) that puts the old version back by itself when a step
// fails; then the health wait with the version check, the rollback offered
// when the new version is not right, and on success the pruning.
//
// Thread-safety: runs on the job thread that owns the Remote; the questions
// block it until the page answers. The pure pieces below may be called from
// anywhere.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/json.h"
#include "hosts/ctx.h"
#include "inspect/install.h"
#include "remote/host_record.h"

namespace ondrix {

class Remote;
class Package;

// Upgrades `inst` (the installation as inspected for this job) to `pkg`.
// `settings` gives keep_backups, health_timeout and the JDK sites; `stored`
// is the host's store record for the product (its backup_dir counts when it
// names the same folder), nullopt for a session without one.
//
// Returns the job's result record ({"url": "http://<host>:<port>/"}) on
// success; nullopt when the operator declined one of the preparation's
// questions (nothing on the server changed). Throws DeployError with the
// operator's message (each failure saying what state the server is in),
// UserAbort for a cancelled question and JobCancelled for a stop outside
// the detached task and the health wait, which word a stop themselves.
//
// `*recorded` (optional) says what the host's store record should take, as
// soon as there is something to take, also when the flow then throws: once
// the task has run, the folder and the backup folder used (so that the
// rollback job finds a backup made in a folder the operator chose); after a
// success also port, version and time; after the offered rollback the
// restored version.
std::optional<Json> do_upgrade(Remote& r, const Package& pkg, InstallInfo inst,
                               const Settings& settings,
                               const std::optional<HostProductRecord>& stored,
                               std::optional<HostProductRecord>* recorded = nullptr);

// ---------------------------------------------------------------------------
// The pieces of the above that need no server.

// How the package's version stands to the installed one; only the leading
// numbers count (parse_version), and a version without them compares as
// `unknown` (no question is asked).
enum class VersionStep { same, older, newer, unknown };
VersionStep version_step(const std::string& installed, const std::string& package);

// KiB the backup disk must have free: half the estimate for a .tar.gz (all
// of it for a .dir), the package, and 200 MiB of headroom.
long long backup_space_needed_kb(long long size_kb, bool tar_gz, long long package_bytes);

// The answer to "换一个空间充足的备份目录" as a folder: trailing "/" removed.
std::string backup_dir_answer(const std::string& text);
// "" for an absolute path without blanks outside the installation folder
// `inst_dir`; else "请填不含空格的绝对路径", or "备份目录不能放在安装目录 %s 里"
// for one inside it (a backup there would hold itself, and every later one
// all the earlier ones).
std::string backup_dir_answer_error(const std::string& text, const std::string& inst_dir);

// What the plan block shows.
struct UpgradePlan {
  std::string product;  // catalogue key
  std::string from, to;
  std::string server;  // Remote::label()
  std::string dir, owner;
  bool unit = false;
  int port = 0;
  bool running = false;
  std::string db_desc;
  std::optional<std::string> schema;  // schema-versioned products only: nullopt reads "读不到"
  std::string bfile;
  long long size_kb = 0, free_kb = 0;
  bool full = true;  // false: a bare jar (or a zip without install.sh)
  std::string jar;
};
std::vector<std::pair<std::string, std::string>> upgrade_plan_rows(const UpgradePlan& plan);

// The variables of a drop-in's text: every line `Environment=NAME=value`
// whose name is capitals and underscores (a later one wins); nothing else.
Json dropin_env_of(const std::string& text);

// What the upgrade does to the start environment and the drop-in.
struct UpgradeEnv {
  Json start_env = Json::object();  // for a start without systemd
  std::optional<Json> dropin_env;   // set: the drop-in is written anew with these
};
// With a new Java home: a unit's drop-in gets PATH from it, a background
// start's environment PATH too. A unit on another port than the product's
// default gets CHECK_PORT unless the drop-in has one. Otherwise the drop-in
// is not touched. `read_dropin` is called at most once, only when needed.
UpgradeEnv upgrade_env(const std::string& product, bool unit, int port,
                       const std::optional<std::string>& new_java_home, Json start_env,
                       const std::function<Json()>& read_dropin);

// The metadata record beside a backup, as one line of JSON (non-ASCII as
// it is). `schema_version` and `db_dump` only for schema-versioned
// products (null when unknown or none).
struct BackupMetaIn {
  std::string product, version, upgraded_to, install_dir, created, db;
  std::optional<std::string> schema_version, db_dump;
};
std::string backup_meta_text(const BackupMetaIn& m);

// The task body: the service block of the installation, backup_to, and
// src/scripts/upgrade.sh with its parts.
struct UpgradeScript {
  std::string product;
  std::string dir, owner, profile;
  bool unit = false;
  Json start_env = Json::object();
  std::string bfile, bdir;
  std::string copy_chain;  // copy_files_script's text
  std::string meta;        // backup_meta_text
  std::string marker;      // marker_json's text
  std::optional<Json> dropin_env;
};
std::string upgrade_script(const UpgradeScript& s);

// Whether a reported version tells another version than the package's: it
// was reported, the package's parses, and the leading numbers differ.
bool reported_version_differs(const std::optional<std::string>& reported,
                              const std::string& package);

}  // namespace ondrix
