/*
 * Names, lists, measures and prunes the backups of an installed product on a server. Most server
 * work has two halves: a script run through run_script, and a function that turns its key-value
 * reply into entries, estimates or metadata. File names carry the product, version and time stamp,
 * so the functions that build names and the patterns that read them back must change together.
 * Pruning lists first, spares the newest keep_n and one file the caller names, then removes the
 * rest in a single command.
 */
#include "deploy/backups.h"

#include <algorithm>
#include <set>

#include "core/clock.h"
#include "core/output.h"
#include "core/products.h"
#include "core/regex.h"
#include "core/scripts.h"
#include "core/text.h"
#include "deploy/staging.h"
#include "remote/remote.h"
#include "remote/run_script.h"

namespace ondrix {

namespace {

// A lone "/" is kept, since an empty path would no longer mean the root.
std::string strip_trailing_slash(std::string p) {
  while (p.size() > 1 && p.back() == '/') p.pop_back();
  return p;
}

std::string basename_of(const std::string& p) {
  size_t s = p.rfind('/');
  return s == std::string::npos ? p : p.substr(s + 1);
}

}  // namespace

std::string default_backup_dir(const std::string& inst_dir, const std::string& product) {
  // With a slash left on the end, posixdir would return the install directory itself and the
  // backups would land inside it. "/opt/app/" and product "p" give "/opt/ondrix-backups/p".
  std::string d = inst_dir;
  while (!d.empty() && d.back() == '/') d.pop_back();
  return posix_join({posixdir(d), "ondrix-backups", product});
}

// The recorded directory counts only when the record describes this same install directory,
// trailing slashes aside; otherwise the default beside the installation is used.
std::string backup_dir_for(const std::optional<HostProductRecord>& rec, const std::string& product,
                           const std::string& inst_dir) {
  if (rec) {
    const std::string stored = rec->backup_dir.value_or("");
    const std::string stored_dir = rec->install_dir.value_or("");
    if (!stored.empty() && !stored_dir.empty() &&
        strip_trailing_slash(stored_dir) == strip_trailing_slash(inst_dir)) {
      return stored;
    }
  }
  return default_backup_dir(inst_dir, product);
}

// The dash is replaced as well, because it separates the fields of a backup name: "1.3.0-rc1"
// becomes "1.3.0_rc1". Letters and digits of other scripts are kept.
std::string sanitize_version(const std::string& version) {
  static const Regex kBad(R"([^\p{L}\p{N}_.])");
  return kBad.replace_all(version, "_");
}

std::string backup_stamp() { return local_time_text("%Y%m%d-%H%M%S"); }

std::string backup_name(const std::string& product, const std::string& version,
                        const std::string& stamp, bool tar_gz) {
  return product + "-" + sanitize_version(version) + "-" + stamp + (tar_gz ? ".tar.gz" : ".dir");
}

std::string db_dump_name(const std::string& product, const std::string& version,
                         const std::string& stamp) {
  return product + "-db-" + sanitize_version(version) + "-" + stamp + ".dump";
}

// Reads "path|size in KiB". A name that does not fit the pattern, for example because its version
// does not start with a digit, still gives an entry, with "?" for version and time.
BackupEntry parse_backup_line(const std::string& line) {
  static const Regex kName(R"(-(\p{Nd}[\p{L}\p{N}_.]*)-(\d{8}-\d{6})\.(?:tar\.gz|dir)$)");
  BackupEntry e;
  size_t bar = line.find('|');
  e.file = line.substr(0, bar);
  const long long kib =
      bar == std::string::npos ? 0 : to_int(std::string_view(line).substr(bar + 1));
  // The limit keeps the multiplication from overflowing; a missing, negative or oversized figure
  // becomes 0. 2048 KiB gives 2097152 bytes.
  e.size = kib > 0 && kib <= INT64_MAX / 1024 ? kib * 1024 : 0;
  if (auto m = kName.search(e.file)) {
    e.version = m->group(1);
    const std::string s = m->group(2);
    // Cut by position: the year at 0, month at 4, day at 6, hour at 9 and minute at 11. The dash
    // at 8 is skipped and the seconds are dropped.
    e.time = s.substr(0, 4) + "-" + s.substr(4, 2) + "-" + s.substr(6, 2) + " " + s.substr(9, 2) +
             ":" + s.substr(11, 2);
  } else {
    e.version = "?";
    e.time = "?";
  }
  return e;
}

BackupEstimate backup_estimate_of(const Json& kv) {
  // A figure the script could not measure is missing from its output; read
  // as 0 it would let the space check pass on any disk.
  auto figure = [&](const char* key) {
    std::optional<long long> v = parse_int(first_of(kv.value(key, Json())));
    if (!v) {
      throw DeployError(strprintf("估算备份大小失败：服务器没有给出 %s", key),
                        "服务器未做任何改动；检查服务器上 du 和 df 能否运行后重试");
    }
    return *v;
  };
  BackupEstimate est;
  est.size_kb = std::max<long long>(0, figure("size_kb"));
  est.free_kb = figure("free_kb");
  return est;
}

ScriptValues backup_estimate_values(const std::string& inst_dir, const std::string& bdir,
                                    const std::string& product_key) {
  // Only what tar would leave out for certain is subtracted: exclusions
  // without a wildcard, and the wildcard ones under data/, which the script
  // expands. Top-level patterns (*.pid and the like) stay in the total.
  std::vector<std::string> skip, skip_globs;
  for (const std::string& ex : product(product_key).backup_excludes) {
    std::string rel = starts_with(ex, "./") ? ex.substr(2) : ex;
    if (rel.find('*') == std::string::npos) {
      skip.push_back(rel);
    } else if (starts_with(rel, "data/")) {
      skip_globs.push_back(rel);
    }
  }
  return {{"dir", inst_dir}, {"bdir", bdir}, {"skip", skip}, {"skipglobs", skip_globs}};
}

BackupEstimate estimate_backup(Remote& r, const std::string& inst_dir, const std::string& bdir,
                               const std::string& product_key) {
  return backup_estimate_of(run_script(r, "backup_estimate.sh",
                                       backup_estimate_values(inst_dir, bdir, product_key),
                                       {.what = "估算备份大小", .sudo = true, .timeout = 300}));
}

ScriptPiece list_backups_piece(const std::string& bdir, const std::string& product) {
  return {"backup_list.sh",
          {{"bdir", strip_trailing_slash(bdir)}, {"product", product}},
          {.what = "列出备份", .sudo = true, .timeout = 120}};
}

std::vector<BackupEntry> backups_of(const Json& kv) {
  std::vector<BackupEntry> out;
  for (const std::string& line : as_list(kv.value("backup", Json()))) {
    // parse_backup_line would accept a line without a bar as a file of size 0, so such lines are
    // dropped here.
    if (line.find('|') == std::string::npos) continue;
    out.push_back(parse_backup_line(line));
  }
  return out;
}

std::vector<BackupEntry> list_backups(Remote& r, const std::string& bdir,
                                      const std::string& product) {
  const ScriptPiece p = list_backups_piece(bdir, product);
  return backups_of(run_script(r, p.name, p.values, p.how));
}

// A missing or blank file, or JSON that is not an object, gives an empty object, so callers can
// look up keys without checking the type.
Json read_backup_meta(Remote& r, const std::string& bfile) {
  std::optional<std::string> text = r.read_file(bfile + ".json", /*sudo=*/true);
  if (!text || trim(*text).empty()) return Json::object();
  Json j = parse_json_bounded(*text);
  return j.is_object() ? j : Json::object();
}

// Entries are counted from the front in the order backup_list.sh gives them. Nothing is sorted
// here, so keeping the newest depends on the script listing them first.
void prune_backups(Remote& r, const std::string& bdir, const std::string& product, int keep_n,
                   const std::optional<std::string>& keep) {
  std::vector<BackupEntry> all = list_backups(r, bdir, product);
  std::vector<std::string> doomed;
  // A negative keep_n is raised to 0 first; converted to size_t as it stands it would be a huge
  // index and nothing would be pruned.
  for (size_t i = std::max(keep_n, 0); i < all.size(); ++i) {
    // The named backup is spared on top of the count: with five backups, keep_n 3 and the fourth
    // named, only the fifth goes. It must be given by the same full path as in the listing.
    if (keep && all[i].file == *keep) continue;
    doomed.push_back(all[i].file);
  }
  if (doomed.empty()) return;
  // Recursive because a ".dir" backup is a directory, and "--" stops a path from being read as an
  // option. Each backup's ".json" description goes with it.
  std::string cmd = "rm -rf --";
  for (const auto& f : doomed) cmd += " " + shell_quote(f) + " " + shell_quote(f + ".json");
  r.run(cmd, {.sudo = true, .timeout = 600});
  info(strprintf("已清理 %zu 份较早的备份（保留最近 %d 份）", doomed.size(), keep_n));
}

std::map<std::string, Json> backup_metas_of(const Json& kv) {
  std::map<std::string, Json> out;
  for (const std::string& v : as_list(kv.value("meta", Json()))) {
    // Each value is a path, a tab and JSON text. Splitting at the first tab leaves later ones to
    // the JSON; if a path comes twice, the last object wins.
    const size_t tab = v.find('\t');
    if (tab == std::string::npos) continue;
    Json j = parse_json_bounded(v.substr(tab + 1));
    if (j.is_object()) out[v.substr(0, tab)] = std::move(j);
  }
  return out;
}

std::map<std::string, Json> backup_metas(Remote& r, const std::vector<std::string>& files) {
  // With nothing to read, the trip to the server is saved.
  if (files.empty()) return {};
  return backup_metas_of(run_script(r, "backup_metas.sh", {{"paths", files}},
                                    {.what = "读取备份说明", .sudo = true, .timeout = 120}));
}

// The function is put ahead of the script text because a shell must have read a definition before
// it can call it. Archiving "." from inside $D stores paths relative to the install directory.
std::string backup_to_function(const std::string& product_key) {
  // tar_excludes is shell text of its own ($TAROPT and quoted patterns), so
  // the one command that carries it is composed here, not rendered.
  return "tar_backup() {\n  tar -czf \"$1\" -C \"$D\" " + tar_excludes(product_key) + " .\n}\n" +
         script_text("backup_to.sh");
}

// Works on names alone, without touching the server. The product is anchored at the start and
// followed by "-db-", so pruning "ondrix" leaves the dumps of "ondrix-report" alone.
std::vector<std::string> db_dumps_to_prune(const std::vector<std::string>& names,
                                           const std::string& product, int keep_n,
                                           const std::optional<std::string>& keep) {
  std::string quoted;
  for (char c : product) {
    // Other characters are escaped so that the product matches literally; an unescaped dot would
    // match any character.
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_'))
      quoted += '\\';
    quoted += c;
  }
  // ASCII classes on purpose: a dump whose version holds other characters
  // is not one this program named, so it is never deleted.
  const Regex re("^" + quoted + R"(-db-[A-Za-z0-9_.]+-([0-9]{8}-[0-9]{6})\.dump$)");
  std::set<std::string> seen;
  std::vector<std::pair<std::string, std::string>> found;  // (stamp, name)
  for (const auto& n : names) {
    auto m = re.full_match(n);
    // A name listed twice must count once, or it would use up two of the keep_n places.
    if (!m || !seen.insert(n).second) continue;
    found.emplace_back(m->group(1), n);
  }
  // Stamps are digits of fixed width, so text order is time order and the descending sort puts the
  // newest first. Equal stamps are ordered by name.
  std::sort(found.begin(), found.end(), std::greater<>());
  // The caller may pass a full path while the listing holds bare names, so only the last part is
  // compared.
  const std::string keep_name = keep ? basename_of(*keep) : std::string();
  std::vector<std::string> out;
  for (size_t i = std::max(keep_n, 0); i < found.size(); ++i) {
    if (keep && found[i].second == keep_name) continue;
    out.push_back(found[i].second);
  }
  return out;
}

void prune_db_dumps(Remote& r, const std::string& bdir, const std::string& product, int keep_n,
                    const std::optional<std::string>& keep) {
  // A listing that fails deletes nothing: the dumps are offered again next
  // time.
  std::vector<std::string> names;
  try {
    names = as_list(run_script(r, "dump_list.sh",
                               {{"bdir", strip_trailing_slash(bdir)}, {"product", product}},
                               {.what = "列出元数据库备份", .sudo = true, .timeout = 120})
                        .value("dump", Json()));
  } catch (const ScriptFailed&) {
    return;
  }
  std::vector<std::string> doomed = db_dumps_to_prune(names, product, keep_n, keep);
  if (doomed.empty()) return;
  std::string cmd = "rm -f --";
  const std::string dir = strip_trailing_slash(bdir);
  // The listing gives bare names, so the directory is put back in front. The name pattern admits
  // no slash, which keeps each deletion directly inside that directory.
  for (const auto& n : doomed) cmd += " " + shell_quote(posix_join({dir, n}));
  r.run(cmd, {.sudo = true, .timeout = 300});
  info(strprintf("已清理 %zu 份较早的元数据库备份（pg_dump，保留最近 %d 份）", doomed.size(),
                 keep_n));
}

}  // namespace ondrix
