/*
 * Lists the backups of one installation and rolls it back to a chosen one. Both jobs open the
 * host, locate the installation and derive its backup folder from it. Listing then gathers the
 * server's facts and leaves the shaping of the answer to backup_list_result. Rollback judges the
 * file name in two steps, its shape before connecting and its folder afterwards, because the
 * folder is known only once the installation has been found.
 */
#include "jobs/backups.h"

#include <memory>

#include "core/errors.h"
#include "core/output.h"
#include "core/products.h"
#include "core/text.h"
#include "deploy/rollback.h"
#include "hosts/ctx.h"
#include "hosts/host_jobs.h"
#include "hosts/records.h"
#include "jobs/status.h"
#include "remote/remote.h"

namespace ondrix {

namespace {

// Stops at one character, so "/" stays "/" while "/b//" becomes "/b".
std::string strip_slash(std::string d) {
  while (d.size() > 1 && d.back() == '/') d.pop_back();
  return d;
}

std::string host_of(const Json& params) {
  return json_text(params.is_object() ? params.value("host", Json()) : Json());
}

// An unknown version becomes JSON null rather than "", so the two stay distinct for the page.
Json schema_json(const std::optional<std::string>& v) { return v ? Json(*v) : Json(); }

}  // namespace

bool backup_path_shape_ok(const std::string& bfile) {
  // The search for "/.." is broader than parent folders: a name like "/b/..old.dir" is refused as
  // well.
  return (ends_with(bfile, ".tar.gz") || ends_with(bfile, ".dir")) &&
         bfile.find("/..") == std::string::npos;
}

bool backup_path_allowed(const std::string& bfile, const std::string& bdir) {
  // The "/" after the folder keeps out neighbours that share its beginning: with bdir "/b/app",
  // "/b/app-old/x.dir" does not pass.
  return backup_path_shape_ok(bfile) && starts_with(bfile, strip_slash(bdir) + "/");
}

Json backup_list_result(const InstallInfo& inst, const std::string& bdir,
                        const std::vector<BackupEntry>& backups,
                        const std::optional<std::string>& current_schema,
                        const std::map<std::string, Json>& metas) {
  const bool versioned = product(inst.product).schema_versioned;
  Json result = Json::object();
  result["backup_dir"] = bdir;
  result["current_version"] = inst.version;
  result["db_kind"] = inst.db.kind;
  Json list = Json::array();
  for (const BackupEntry& b : backups) {
    Json e = {{"file", b.file}, {"size", b.size}, {"version", b.version}, {"time", b.time}};
    if (versioned) {
      auto it = metas.find(b.file);
      // The version is null both when a backup has no metadata and when its metadata lacks the
      // key. Each value in metas must be a JSON object, because value() throws on other types.
      e["schema_version"] = schema_json(
          it == metas.end() ? std::nullopt
                            : schema_version_of(it->second.value("schema_version", Json())));
    }
    list.push_back(std::move(e));
  }
  result["backups"] = std::move(list);
  if (versioned) result["current_schema_version"] = schema_json(current_schema);
  return result;
}

Json job_list_backups(Ctx& ctx, const Json& params) {
  const std::string key = _product_of(params);
  std::unique_ptr<Remote> remote = open_host(ctx.store, host_of(params));
  Remote& r = *remote;
  // Declared after remote, so it is destroyed first and the Remote still exists when the guard
  // runs. This holds on exceptions too.
  ReleaseOnExit guard{r};
  const InstallInfo inst = _get_install(ctx, r, key);
  const std::string bdir = backup_dir_for(ctx.host_product(r, key), key, inst.dir);

  std::vector<BackupEntry> backups = list_backups(r, bdir, key);
  std::optional<std::string> current;
  std::map<std::string, Json> metas;
  if (product(key).schema_versioned) {
    // If the product gives no usable health answer, current stays empty and the backups are listed
    // all the same.
    if (std::optional<Json> h = r.health(inst.port); h && h->is_object()) {
      current = schema_version_of(h->value("schemaVersion", Json()));
    }
    std::vector<std::string> files;
    for (const auto& b : backups) files.push_back(b.file);
    metas = backup_metas(r, files);
  }
  return backup_list_result(inst, bdir, backups, current, metas);
}

Json job_rollback(Ctx& ctx, const Json& params) {
  const std::string key = _product_of(params);
  const std::string bfile = json_text(params.is_object() ? params.value("file", Json()) : Json());
  // Built once so that both refusals below carry the same message, whichever check fails.
  const DeployError refused(strprintf("备份文件不在备份目录里：%s", bfile.c_str()));
  // What can be judged without the server is judged before connecting.
  if (!backup_path_shape_ok(bfile)) throw refused;
  const std::string name = host_of(params);
  std::unique_ptr<Remote> remote = open_host(ctx.store, name);
  Remote& r = *remote;
  ReleaseOnExit guard{r};
  const InstallInfo inst = _get_install(ctx, r, key);
  const std::string bdir = backup_dir_for(ctx.host_product(r, key), key, inst.dir);
  if (!backup_path_allowed(bfile, bdir)) throw refused;

  const bool full = truthy(params.value("full", Json()));
  // Only a warning: the rollback goes ahead, restoring the program and data/ but not the external
  // database.
  if (full && inst.db.kind == "external") {
    warn("外部数据库不在备份里：这次只恢复程序和 data/ 目录，数据库需要另行恢复");
  }
  RollbackOutcome out = do_rollback_file(r, inst,
                                         {.bfile = bfile,
                                          .full = full,
                                          .snapshot = true,
                                          .schema_check = true,
                                          .health_timeout = ctx.settings().health_timeout});
  // An exception from do_rollback_file skips this, leaving the stored version as it was.
  save_product(ctx.store, name, key, {.version = out.version});
  return Json::object();
}

}  // namespace ondrix
