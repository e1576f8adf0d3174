/*
 * Works out whether pg_dump can save an external PostgreSQL database before an upgrade, asks the
 * operator to confirm a backup, and makes the dump. The target is built from the installation's
 * JDBC URL and a properties file on the server, goes into the form, and comes back in the answer
 * only when its box is ticked. Running it writes the password to a private file, gives the script
 * that file's path and then removes the file, whether the script succeeds or fails. A target that
 * cannot be built just means no offer, while a failed dump throws.
 */
#include "deploy/pg_dump.h"

#include <openssl/rand.h>

#include <stdexcept>

#include "core/errors.h"
#include "core/products.h"
#include "core/regex.h"
#include "core/text.h"
#include "deploy/backups.h"
#include "inspect/dbconfig.h"
#include "inspect/install.h"
#include "remote/remote.h"

namespace ondrix {

namespace {

std::string random_hex8() {
  unsigned char b[4];
  // RAND_bytes returns 1 only on success; with another result the buffer must not be used.
  if (RAND_bytes(b, sizeof b) != 1) throw std::runtime_error("no secure random bytes");
  return strprintf("%02x%02x%02x%02x", b[0], b[1], b[2], b[3]);
}

std::string last_line(const std::string& text) {
  std::vector<std::string> lines = split_lines(trim(text));
  for (auto it = lines.rbegin(); it != lines.rend(); ++it) {
    std::string l = trim(*it);
    // The end marker is skipped like a blank line, so that a failure shows the last real message
    // and not the marker.
    if (!l.empty() && l != SCRIPT_END) return l;
  }
  return "";
}

// Runs a clean-up that must not hide the failure it follows.
template <typename F>
void quietly(F&& f) {
  try {
    f();
  } catch (...) {
  }
}

}  // namespace

std::optional<PgJdbc> parse_pg_jdbc(const std::string& url) {
  static const Regex re(R"(jdbc:postgresql://([^/:,?\[\]]+)(?::([0-9]+))?/([^?;/]+)(?:\?(.*))?)",
                        Regex::kCaseless | Regex::kDotAll);
  auto m = re.full_match(url);
  if (!m) return std::nullopt;
  PgJdbc j;
  j.host = m->group(1);
  // Without a port in the URL the group is unset or left out of the list, and j.port keeps its
  // default 5432.
  if (m->groups.size() > 2 && m->groups[2]) {
    std::optional<long long> p = parse_int(*m->groups[2]);
    if (!p || *p > 65535) return std::nullopt;
    j.port = static_cast<int>(*p);
  }
  j.db = m->group(3);
  const std::string query = m->group(4);
  for (size_t start = 0; !query.empty();) {
    const size_t amp = query.find('&', start);
    // Without a further "&", amp is npos and the count still reaches past the end, so substr takes
    // the rest. For "a=1&b&c=2=3" the result is a → "1" and c → "2=3": "b" has no "=" and is
    // dropped, and the cut is at the first "=". A repeated key keeps its last value.
    const std::string item = query.substr(start, amp - start);
    const size_t eq = item.find('=');
    if (eq != std::string::npos) j.params[item.substr(0, eq)] = item.substr(eq + 1);
    if (amp == std::string::npos) break;
    start = amp + 1;
  }
  return j;
}

std::optional<PgDumpTarget> pg_dump_target(Remote& r, const std::string& product_key,
                                           const InstallInfo& inst, const std::string& bdir,
                                           const std::string& stamp) {
  // An installation without a URL becomes "", which the parser refuses, so no command is run on
  // the server for it.
  const std::string url = inst.db.url.value_or("");
  std::optional<PgJdbc> jdbc = parse_pg_jdbc(url);
  if (!jdbc) return std::nullopt;
  // Asked with sudo because the dump itself runs with sudo, and the search path can differ between
  // the two users.
  RunResult which = r.run("command -v pg_dump", {.sudo = true, .timeout = 30});
  if (which.code != 0 || trim(which.out).empty()) return std::nullopt;

  const std::string path = posix_join({inst.dir, "data", "datalink.properties"});
  std::optional<std::string> text;
  try {
    text = r.read_file(path);
  } catch (const ReconnectFailed&) {
    // Passed on and not answered with a sudo read. This handler stands first so that the
    // DeployError one cannot swallow it.
    throw;
  } catch (const DeployError&) {
    // Unreadable as the login user: sudo below.
  }
  // The file holds the database password in whatever form the wizard or
  // the deployer wrote ("DB_PASSWORD: x" as well as "DB_PASSWORD=x"), so its
  // content must not reach the session log.
  if (!text) text = r.read_file(path, /*sudo=*/true, /*log_output=*/false);
  if (!text) return std::nullopt;
  std::map<std::string, std::string> props = parse_java_properties(*text);
  // A different DB_URL means that the user and password here may belong to another database. A
  // missing key reads as "", so it fails this test too, while a missing password is accepted.
  if (props["DB_URL"] != url || props["DB_USERNAME"].empty()) return std::nullopt;

  PgDumpTarget t;
  t.host = jdbc->host;
  t.port = jdbc->port;
  t.db = jdbc->db;
  t.params = jdbc->params;
  t.user = props["DB_USERNAME"];
  t.password = props["DB_PASSWORD"];
  // Registered before the target is returned, so that the masking is in place for the steps that
  // use it.
  if (!t.password.empty()) hide_secret(t.password);
  t.out = posix_join({bdir, db_dump_name(product_key, inst.version, stamp)});
  return t;
}

std::vector<FormField> external_db_form_fields(const std::optional<PgDumpTarget>& target) {
  std::vector<FormField> fields;
  if (target) {
    // This box starts ticked and the next one does not: with an offer the form passes as it
    // stands, without one the operator has to tick the confirmation.
    fields.push_back({.key = "pg_dump",
                      .label = "升级前先用服务器上的 pg_dump 备份元数据库（推荐）",
                      .default_value = "1",
                      .help = strprintf("备份到 %s（pg_dump 自定义格式，可用 pg_restore 恢复）",
                                        target->out.c_str()),
                      .type = "checkbox"});
  }
  fields.push_back({.key = "backed_up",
                    .label = target ? "我已自行备份元数据库，需要时能从备份恢复"
                                    : "我已备份元数据库，需要时能从备份恢复",
                    .default_value = "",
                    .type = "checkbox"});
  return fields;
}

std::string external_db_form_error(const Json& answers, bool dump_offered) {
  auto ticked = [&](const char* key) {
    return answers.is_object() && checked(json_text(answers.value(key, Json())));
  };
  // A pg_dump tick counts only when the dump was offered, since otherwise there is no target to
  // run.
  if (ticked("backed_up") || (dump_offered && ticked("pg_dump"))) return "";
  return std::string("请先备份元数据库，并勾选确认") +
         (dump_offered ? "（或勾选用 pg_dump 备份）" : "");
}

ExternalDbBackup ask_external_db_backup(const std::string& product_key, const InstallInfo& inst,
                                        const std::optional<PgDumpTarget>& target) {
  const Json detail =
      Json::array({strprintf("这台 %s 使用外部元数据库：%s。", product(product_key).name.c_str(),
                             inst.db.desc.c_str()),
                   "新版本启动时会用 Flyway 升级数据库结构，这一步不可逆；本工具只备份程序和 data/ "
                   "目录，不备份数据库本身。",
                   "升级失败时，必须先用数据库备份恢复元数据库，才能回滚到旧版本。"});
  Json answers;
  try {
    answers = ask_form(
        "升级前确认：元数据库已备份", external_db_form_fields(target),
        [&](const Json& v) { return external_db_form_error(v, target.has_value()); }, detail);
  } catch (const UserAbort&) {
    return {.cancelled = true};
  }
  // The dump is made even if both boxes are ticked. The empty result below means that the operator
  // has a backup and the upgrade goes on without a dump.
  if (target && checked(json_text(answers.value("pg_dump", Json())))) return {.dump = target};
  return {};
}

ExternalDbBackup confirm_external_db_backup(Remote& r, const std::string& product_key,
                                            const InstallInfo& inst, const std::string& bdir,
                                            const std::string& stamp) {
  return ask_external_db_backup(product_key, inst,
                                pg_dump_target(r, product_key, inst, bdir, stamp));
}

std::vector<std::string> pg_env_lines(const PgDumpTarget& pg) {
  std::vector<std::string> lines = {"PGPASSWORD=" + shell_quote(pg.password),
                                    "PGCONNECT_TIMEOUT=15"};
  // Of the URL's parameters only sslmode is carried over; the others do not reach pg_dump.
  if (auto it = pg.params.find("sslmode"); it != pg.params.end()) {
    lines.push_back("PGSSLMODE=" + shell_quote(it->second));
  }
  return lines;
}

ScriptValues pg_dump_values(const PgDumpTarget& pg, const std::string& env_file) {
  return {{"ef", env_file},  {"out", pg.out}, {"host", pg.host}, {"port", std::to_string(pg.port)},
          {"user", pg.user}, {"db", pg.db}};
}

std::string pg_dump_failure_detail(int code, const std::string& out, const std::string& err) {
  std::string line = last_line(err);
  if (line.empty()) line = last_line(out);
  if (line.empty()) line = strprintf("pg_dump 退出码 %d", code);
  return line;
}

std::string run_pg_dump(Remote& r, const PgDumpTarget& pg, const std::string& staging) {
  step(strprintf("备份元数据库（pg_dump %s@%s:%d/%s）", pg.user.c_str(), pg.host.c_str(), pg.port,
                 pg.db.c_str()));
  // For a login other than root the folder is made without asking for sudo, because a folder owned
  // by root could refuse the private file written next, which asks for no sudo either.
  if (r.is_root()) {
    r.run("mkdir -p " + shell_quote(staging),
          {.sudo = true, .timeout = 60, .check = true, .what = "创建暂存目录 " + staging});
  } else {
    r.mkdirs(staging);
  }

  // The random part keeps two runs with the same staging folder from sharing a credentials file.
  const std::string ef = posix_join({staging, ".pgenv-" + random_hex8()});
  try {
    r.write_private_file(ef, join(pg_env_lines(pg), "\n") + "\n");
  } catch (const ReconnectFailed&) {
    throw;
  } catch (const DeployError& e) {
    throw DeployError(strprintf("无法写入临时文件 %s：%s", ef.c_str(), e.what()));
  }

  const std::string rm_ef = "rm -f " + shell_quote(ef);
  RunResult res;
  try {
    res = r.run(script_source("pg_dump.sh", pg_dump_values(pg, ef)),
                {.sudo = true, .timeout = 3600, .on_line = [](const std::string& line) {
                   // The end marker is meant for the program, so it is kept off the timeline.
                   if (trim(line) != SCRIPT_END) logline(line);
                 }});
  } catch (...) {
    // The script removes the file as soon as it has read it; this covers a
    // script that never started.
    quietly([&] { r.run(rm_ef, {.sudo = true, .timeout = 30}); });
    throw;
  }
  // Done before the result is looked at, so that a failed dump also leaves no password behind.
  // With -f it does not matter that the script has usually deleted the file already.
  r.run(rm_ef, {.sudo = true, .timeout = 30});

  std::optional<std::string> payload = script_payload(res.out);
  // Exit code 0 is not enough: without a payload the script did not report its result, and that
  // counts as a failed dump.
  if (res.code != 0 || !payload) {
    throw DeployError(
        hide_secrets("升级前备份元数据库失败（没有对服务器做任何改动）：" +
                     pg_dump_failure_detail(res.code, res.out, res.err)),
        "常见原因：服务器上的 pg_dump 版本比数据库低、账号没有备份权限。请手动备份数据库后"
        "重新升级，勾选「我已自行备份」");
  }
  // The size is only for display; without it the message just leaves out the brackets.
  const std::string size = first_of(parse_kv(*payload).value("size", Json()));
  ok("元数据库已备份：" + pg.out + (size.empty() ? "" : "（" + size + "）"));
  return pg.out;
}

}  // namespace ondrix
