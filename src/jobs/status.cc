/*
 * Finds a product's installation on a server and builds the items of the status job.
 * Single-product jobs go through locate_install, which gives the stored folder to the detection,
 * settles on one candidate and inspects it. job_status does this for the whole catalogue in two
 * script batches, then asks the health endpoints and tests reachability, and status_item turns
 * each result into Json. Answers are matched to products by position, so the order of the pieces
 * and of the vectors beside them has to stay in step.
 */
#include "jobs/status.h"

#include <cerrno>
#include <future>
#include <map>
#include <memory>

#include "core/errors.h"
#include "core/output.h"
#include "core/products.h"
#include "core/scripts.h"
#include "core/sockets.h"
#include "core/text.h"
#include "deploy/backups.h"
#include "hosts/ctx.h"
#include "hosts/host_jobs.h"
#include "hosts/records.h"
#include "hosts/store.h"
#include "inspect/probe.h"
#include "remote/remote.h"
#include "remote/run_script.h"

namespace ondrix {

namespace {

// "/opt/app//" becomes "/opt/app", while "/" stays as it is. The stored folder is later compared
// with the candidates as plain text, where a trailing slash would spoil the match.
std::string strip_slash(std::string d) {
  while (d.size() > 1 && d.back() == '/') d.pop_back();
  return d;
}

}  // namespace

std::string source_label(const std::string& source) {
  if (source == "unit") return "系统服务";
  if (source == "proc") return "运行中";
  if (source == "dir") return "目录";
  if (source == "saved") return "上次记录";
  return source;
}

namespace {

// The stored folder of the product on this host, if any.
std::optional<std::string> stored_dir(Ctx& ctx, Remote& r, const std::string& product_key) {
  if (auto rec = ctx.host_product(r, product_key)) {
    std::string d = strip_slash(rec->install_dir.value_or(""));
    if (!d.empty()) return d;
  }
  return std::nullopt;
}

bool has_dir(const std::vector<InstallCandidate>& cands, const std::string& d) {
  for (const auto& c : cands) {
    if (c.dir == d) return true;
  }
  return false;
}

// Without a question: the stored folder when it is a candidate, else the
// first.
std::string default_choice(const std::vector<InstallCandidate>& cands,
                           const std::optional<std::string>& stored) {
  // Needs at least one candidate, since front() on an empty vector is undefined; both callers test
  // for that first. A single candidate wins even when another folder is stored.
  if (cands.size() > 1 && stored && has_dir(cands, *stored)) return *stored;
  return cands.front().dir;
}

}  // namespace

std::optional<InstallInfo> locate_install(Ctx& ctx, Remote& r, const std::string& product_key,
                                          bool quiet, bool ask_user, JavaVersionCache* java_cache) {
  const ProductSpec& prod = product(product_key);
  const std::optional<std::string> stored = stored_dir(ctx, r, product_key);
  // The stored folder is checked by the detection itself (one command).
  std::vector<InstallCandidate> cands = find_installs(r, product_key, stored.value_or(""));
  if (cands.empty()) return std::nullopt;

  std::string dir = default_choice(cands, stored);
  if (cands.size() > 1 && ask_user) {
    std::vector<ChoiceOption> options;
    for (const auto& c : cands) options.push_back({c.dir, c.dir, source_label(c.source)});
    // The folder itself is the option's value, so the answer can be used as dir without a lookup.
    std::optional<Json> pick =
        choose(strprintf("服务器上找到多个 %s 安装，选择要操作的", prod.name.c_str()), options, 1,
               /*allow_back=*/false);
    if (!pick) throw UserAbort();
    dir = json_text(*pick);
  }
  if (!quiet) info("读取安装信息 …");
  return inspect_install(r, product_key, dir, java_cache);
}

// Parameters that are no object, or lack the key, end in the same error as a wrong key. Jobs call
// this before opening a host, so a bad key fails without a connection.
std::string _product_of(const Json& params) {
  Json v = params.is_object() ? params.value("product", Json()) : Json();
  std::string key = json_text(v);
  if (!is_product_key(key)) throw DeployError(strprintf("未知产品：%s", key.c_str()));
  return key;
}

InstallInfo _get_install(Ctx& ctx, Remote& r, const std::string& product_key) {
  // With ask_user off, several candidates are settled by default_choice, so the job does not stop
  // for an answer.
  auto info = locate_install(ctx, r, product_key, /*quiet=*/true, /*ask_user=*/false);
  if (!info) {
    throw DeployError(
        strprintf("%s 上没有找到已安装的 %s", r.host().c_str(), product(product_key).name.c_str()),
        "请先点「刷新」确认状态");
  }
  return *info;
}

// Tries the resolved addresses in turn until one accepts. The 4-second wait applies to each
// address, so a name with two silent addresses can take about 8 seconds to give false.
bool client_can_reach(const std::string& host, int port) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  if (getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &res) != 0) return false;
  // Frees the address list on both ways out of the loop.
  std::unique_ptr<addrinfo, decltype(&freeaddrinfo)> guard(res, freeaddrinfo);
  for (addrinfo* a = res; a; a = a->ai_next) {
    sock_t fd = open_nonblocking_socket(a->ai_family, a->ai_socktype, a->ai_protocol);
    if (fd == kNoSocket) continue;
    bool ok = false;
    if (::connect(fd, a->ai_addr, static_cast<socklen_t>(a->ai_addrlen)) == 0) {
      ok = true;
    } else if (connect_under_way(last_socket_error())) {
      pollfd p{fd, POLLOUT, 0};
      if (poll_sockets(&p, 1, 4000) == 1) {
        int err = 0;
        socklen_t len = sizeof err;
        // A socket also turns writable when the connection was refused, so only an SO_ERROR of 0
        // means it was made. The char pointer is what the Windows form of getsockopt takes.
        ok = ::getsockopt(fd, SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&err), &len) == 0 &&
             err == 0;
      }
    }
    // Closed before the return, so a successful test leaves no open socket behind.
    close_socket(fd);
    if (ok) return true;
  }
  return false;
}

Json status_item(const std::string& address, const InstallInfo& inst,
                 const std::optional<Json>& health, size_t backups,
                 const std::optional<std::pair<std::string, std::string>>& last_backup,
                 const std::function<bool()>& reachable) {
  const ProductSpec& prod = product(inst.product);
  const bool healthy = health.has_value();
  Json item = Json::object();
  item["product"] = prod.key;
  item["name"] = prod.name;
  item["installed"] = true;
  item["version"] = inst.version;
  item["dir"] = inst.dir;
  item["owner"] = inst.owner;
  item["service"] = inst.unit ? "systemd" : "process";
  item["active"] = inst.active;
  // Process ids count too, because an installation without a unit can run with no active unit
  // state.
  item["running"] = !inst.pids.empty() || inst.active == "active";
  item["healthy"] = healthy;
  item["bootstrapped"] = healthy ? health->value("bootstrapped", Json()) : Json();
  // Only a real true counts. In other cases db_reachable is null, which keeps "not known" apart
  // from "not reachable".
  const bool db_configured = healthy && health->value("dbConfigured", Json()) == Json(true);
  item["db_reachable"] = db_configured ? health->value("dbReachable", Json()) : Json();
  item["port"] = inst.port;
  item["url"] = strprintf("http://%s:%d/", address.c_str(), inst.port);
  // Null means not tested, false means tested and not reached. The call may block until the test
  // has finished.
  item["reachable"] = healthy ? Json(reachable()) : Json();
  item["java"] = inst.java ? inst.java->version + "（" + inst.java->path + "）" : std::string();
  item["db"] = inst.db.desc;
  item["db_kind"] = inst.db.kind;
  // Megabytes to bytes; the LL keeps the product in 64 bits, as 5000 MB is already 5242880000.
  item["disk_free"] = inst.disk_free_mb * 1048576LL;
  item["backups"] = backups;
  item["last_backup"] =
      last_backup ? last_backup->first + "（" + last_backup->second + "）" : std::string();
  if (healthy) {
    const std::string mode = json_text(health->value("mode", Json()));
    // A cluster adds its node count but no mode field; only the three modes on the next line are
    // passed on.
    if (mode == "CLUSTER") item["cluster_nodes"] = health->value("activeNodes", Json());
    if (mode == "setup" || mode == "waiting" || mode == "normal") item["mode"] = mode;
    // The field is left out when the health record lacks it, so a reader can tell "no" from "not
    // reported".
    if (health->contains("adminInitialized")) {
      const Json& a = (*health)["adminInitialized"];
      item["admin_initialized"] = a.is_boolean() ? a.get<bool>() : truthy(a);
    }
  }
  if (prod.setup_path != "/setup") {
    item["setup_url"] =
        strprintf("http://%s:%d%s", address.c_str(), inst.port, prod.setup_path.c_str());
  }
  return item;
}

Json job_status(Ctx& ctx, const Json& params) {
  const std::string name = json_text(params.is_object() ? params.value("host", Json()) : Json());
  std::unique_ptr<Remote> remote = open_host(ctx.store, name);
  Remote& r = *remote;
  ReleaseOnExit guard{r};

  // On a long link the job's time is its round trips: the reads go out as
  // few batches, each running its scripts at once on the server. First
  // the system, and where each product may be installed (the stored folder
  // checked by the detection itself).
  std::vector<ScriptPiece> pieces = {{"os_info.sh", {}, {.what = "读取服务器系统信息"}}};
  std::vector<std::optional<std::string>> stored;
  for (const ProductSpec& prod : PRODUCTS()) {
    // Pushed for each product, also when nothing is stored, so that stored[k] belongs to
    // PRODUCTS()[k].
    stored.push_back(stored_dir(ctx, r, prod.key));
    pieces.push_back(find_installs_piece(prod.key, stored.back().value_or("")));
  }
  std::vector<Json> kvs = run_scripts_kv(r, pieces);

  const Json& os = kvs[0];
  std::vector<std::string> os_lines;
  for (const char* key : {"uname", "distro", "uptime"}) {
    // Empty values are left out, so the joined line has no stray separators.
    if (std::string v = first_of(os.value(key, Json())); !v.empty()) os_lines.push_back(v);
  }
  Json result = Json::object();
  result["host"] = name;
  result["address"] = r.user() + "@" + r.host();
  result["os"] = join(os_lines, " / ");
  result["products"] = Json::array();

  // Then each installation found: its inspection and its backups.
  struct Found {
    const ProductSpec* prod;
    std::string dir;
    std::string bdir;
    size_t at = 0;  // of its inspection among the second batch's pieces
  };
  std::vector<Found> found;
  // Holds the product's index in found, or nullopt when it is not installed; insts and reach
  // follow the order of found.
  std::vector<std::optional<size_t>> found_of;  // per product
  pieces.clear();
  for (size_t k = 0; k < PRODUCTS().size(); ++k) {
    const ProductSpec& prod = PRODUCTS()[k];
    std::vector<InstallCandidate> cands = candidates_of(kvs[1 + k]);
    if (cands.empty()) {
      found_of.push_back(std::nullopt);
      continue;
    }
    const std::string dir = default_choice(cands, stored[k]);
    found_of.push_back(found.size());
    // pieces.size() is taken before the two pushes below, so it is the index of the inspection and
    // the backup list sits one after it. The second installation found gets at = 2, with its
    // backups at 3.
    found.push_back(
        {&prod, dir, backup_dir_for(ctx.host_product(r, prod.key), prod.key, dir), pieces.size()});
    pieces.push_back(inspect_piece(prod.key, dir));
    pieces.push_back(list_backups_piece(found.back().bdir, prod.key));
  }
  // This replaces the detection answers; what is still needed of them has been moved into found
  // and found_of.
  kvs = run_scripts_kv(r, pieces);

  // The health endpoints, read at once: first every port the products
  // listen on (the inspection chooses among them by their answers), then
  // the chosen ports not asked yet.
  std::vector<int> ports;
  for (const Found& f : found) {
    for (const auto& p : as_list(kvs[f.at].value("pid_port", Json()))) {
      const long long v = to_int(std::string_view(p));
      // Drops text that is no port: to_int gives 0 for what is no number, and 65536 is already too
      // large.
      if (v > 0 && v < 65536) ports.push_back(static_cast<int>(v));
    }
  }
  std::map<int, std::optional<Json>> health = r.health_of(ports);
  // Lets finish_inspection ask about a port outside the first batch. An unanswered port is stored
  // as well, so count, not the value, decides whether to ask, and a silent port is not asked
  // twice.
  auto answers = [&](int port) {
    if (!health.count(port)) health[port] = r.health(port);
    return health[port].has_value();
  };
  std::vector<InstallInfo> insts;
  for (const Found& f : found) {
    insts.push_back(finish_inspection(r, f.prod->key, f.dir, kvs[f.at], answers));
  }
  ports.clear();
  for (const InstallInfo& inst : insts) {
    // The chosen port need not be among those the processes listen on, so it may still lack an
    // answer.
    if (!health.count(inst.port)) ports.push_back(inst.port);
  }
  for (auto& [port, rec] : r.health_of(ports)) health[port] = rec;

  // The reachability tests from this computer, at once as well.
  const std::string address = r.host();
  std::vector<std::future<bool>> reach;
  for (const InstallInfo& inst : insts) {
    // Without a health record the future stays empty, and get() on it would be an error;
    // status_item calls reachable only when there is a record. The async policy starts the tests
    // at once, so their waits overlap instead of adding up.
    reach.push_back(health[inst.port]
                        ? std::async(std::launch::async, client_can_reach, address, inst.port)
                        : std::future<bool>());
  }

  std::vector<std::string> missing;
  for (size_t k = 0; k < PRODUCTS().size(); ++k) {
    const ProductSpec& prod = PRODUCTS()[k];
    if (!found_of[k]) {
      result["products"].push_back(
          Json{{"product", prod.key}, {"name", prod.name}, {"installed", false}});
      missing.push_back(prod.key);
      continue;
    }
    const size_t i = *found_of[k];
    const InstallInfo& inst = insts[i];
    std::vector<BackupEntry> backups = backups_of(kvs[found[i].at + 1]);
    std::optional<std::pair<std::string, std::string>> last;
    if (!backups.empty()) last = std::make_pair(backups.front().time, backups.front().version);
    result["products"].push_back(status_item(address, inst, health[inst.port], backups.size(), last,
                                             [&] { return reach[i].get(); }));
    // Stores the folder chosen here, which default_choice prefers next time if several candidates
    // turn up.
    save_product(ctx.store, name, prod.key,
                 {.install_dir = inst.dir, .port = inst.port, .version = inst.version});
  }
  // Dropped only after all items are built; an exception before this point leaves the old records
  // in place.
  for (const auto& key : missing) ctx.store.drop_product(name, key);
  return result;
}

}  // namespace ondrix
