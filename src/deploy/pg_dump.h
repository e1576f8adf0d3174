// The metadata database of a schema-versioned product that lives on an
// external PostgreSQL: the confirmation before an upgrade that it is backed
// up, and the pg_dump the assistant offers to make on the server first.
//
// The database password is a secret. It stays in memory and, for the
// dump's few moments, in a 0600 file in the staging folder that the dump
// script reads and deletes first thing: never on a command line, in a
// script text, in the session log or in an event.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "core/json.h"
#include "core/output.h"
#include "core/scripts.h"

namespace ondrix {

class Remote;
struct InstallInfo;

// What an accepted JDBC URL names.
struct PgJdbc {
  std::string host;
  int port = 5432;
  std::string db;
  std::map<std::string, std::string> params;  // the query, not percent-decoded
};

// `jdbc:postgresql://host[:port]/db[?query]`, letter case ignored; one host
// only (no comma list, no bracketed IPv6), no further "/" and no ";"
// parameters in the path. Anything else: nullopt.
std::optional<PgJdbc> parse_pg_jdbc(const std::string& url);

// One upgrade's dump: where to connect, as whom, and where the dump goes.
struct PgDumpTarget {
  std::string host;
  int port = 5432;
  std::string db;
  std::map<std::string, std::string> params;
  std::string user;
  std::string password;  // "" when the file has none
  std::string out;       // full server path of the finished dump
};

// The dump that can be offered for the installation, or nullopt: its URL is
// an accepted one, the server has pg_dump, and the wizard's
// data/datalink.properties (read over SFTP, else with sudo, its content
// never logged) gives the same DB_URL and a user name. `out` is
// db_dump_name(product, installed version, stamp) in `bdir`. A found
// password is hidden from the page and the log for the rest of the job.
std::optional<PgDumpTarget> pg_dump_target(Remote& r, const std::string& product,
                                           const InstallInfo& inst, const std::string& bdir,
                                           const std::string& stamp);

// What the operator answered to the confirmation form.
struct ExternalDbBackup {
  bool cancelled = false;            // the upgrade ends with no change
  std::optional<PgDumpTarget> dump;  // set: dump it before anything changes
};

// The form "升级前确认：元数据库已备份", asked again until one box is ticked.
ExternalDbBackup confirm_external_db_backup(Remote& r, const std::string& product,
                                            const InstallInfo& inst, const std::string& bdir,
                                            const std::string& stamp);

// Runs the dump on the server (sudo) and returns the dump's path. Throws
// DeployError "无法写入临时文件 %s：%s" when the credentials file cannot be
// written, "升级前备份元数据库失败（没有对服务器做任何改动）：%s" with its hint
// when pg_dump or the folder fails; a failed dump leaves no file behind.
std::string run_pg_dump(Remote& r, const PgDumpTarget& pg, const std::string& staging);

// ---------------------------------------------------------------------------
// The pieces of the above that need no server.

// The form itself, for the target pg_dump_target found (nullopt: none).
ExternalDbBackup ask_external_db_backup(const std::string& product, const InstallInfo& inst,
                                        const std::optional<PgDumpTarget>& target);
// The form's fields: the pg_dump box only when a dump is offered.
std::vector<FormField> external_db_form_fields(const std::optional<PgDumpTarget>& target);
// "" when the answers pass, else the error the form is asked again with.
std::string external_db_form_error(const Json& answers, bool dump_offered);
// The credentials file's lines, values shell-quoted (PGPASSWORD always,
// PGCONNECT_TIMEOUT, PGSSLMODE when the URL asks for one).
std::vector<std::string> pg_env_lines(const PgDumpTarget& pg);
// The placeholder values of the dump script: everything but the password.
ScriptValues pg_dump_values(const PgDumpTarget& pg, const std::string& env_file);
// The detail of a failed dump: the last line of the error output, else of
// the standard output, else "pg_dump 退出码 %d".
std::string pg_dump_failure_detail(int code, const std::string& out, const std::string& err);

}  // namespace ondrix
