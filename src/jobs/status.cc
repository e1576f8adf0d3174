#include "jobs/status.h"

#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <memory>

#include "core/errors.h"
#include "core/output.h"
#include "core/products.h"
#include "core/scripts.h"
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

struct CloseOnExit {
  Remote& r;
  ~CloseOnExit() { r.close(); }
};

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

std::optional<InstallInfo> locate_install(Ctx& ctx, Remote& r, const std::string& product_key,
                                          bool quiet, bool ask_user, JavaVersionCache* java_cache) {
  const ProductSpec& prod = product(product_key);
  std::optional<std::string> stored;
  if (auto rec = ctx.host_product(r, product_key)) {
    std::string d = strip_slash(rec->install_dir.value_or(""));
    if (!d.empty()) stored = d;
  }

  // The stored folder is checked by the detection itself (one command).
  std::vector<InstallCandidate> cands = find_installs(r, product_key, stored.value_or(""));
  auto has = [&](const std::string& d) {
    for (const auto& c : cands) {
      if (c.dir == d) return true;
    }
    return false;
  };
  if (cands.empty()) return std::nullopt;

  std::string dir = cands.front().dir;
  if (cands.size() > 1) {
    if (!ask_user) {
      if (stored && has(*stored)) dir = *stored;
    } else {
      std::vector<ChoiceOption> options;
      for (const auto& c : cands) options.push_back({c.dir, c.dir, source_label(c.source)});
      std::optional<Json> pick =
          choose(strprintf("服务器上找到多个 %s 安装，选择要操作的", prod.name.c_str()), options, 1,
                 /*allow_back=*/false);
      if (!pick) throw UserAbort();
      dir = json_text(*pick);
    }
  }
  if (!quiet) info("读取安装信息 …");
  return inspect_install(r, product_key, dir, java_cache);
}

std::string _product_of(const Json& params) {
  Json v = params.is_object() ? params.value("product", Json()) : Json();
  std::string key = json_text(v);
  if (!is_product_key(key)) throw DeployError(strprintf("未知产品：%s", key.c_str()));
  return key;
}

InstallInfo _get_install(Ctx& ctx, Remote& r, const std::string& product_key) {
  auto info = locate_install(ctx, r, product_key, /*quiet=*/true, /*ask_user=*/false);
  if (!info) {
    throw DeployError(
        strprintf("%s 上没有找到已安装的 %s", r.host().c_str(), product(product_key).name.c_str()),
        "请先点「刷新」确认状态");
  }
  return *info;
}

bool client_can_reach(const std::string& host, int port) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  if (getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &res) != 0) return false;
  std::unique_ptr<addrinfo, decltype(&freeaddrinfo)> guard(res, freeaddrinfo);
  for (addrinfo* a = res; a; a = a->ai_next) {
    int fd = ::socket(a->ai_family, a->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, a->ai_protocol);
    if (fd < 0) continue;
    bool ok = false;
    if (::connect(fd, a->ai_addr, a->ai_addrlen) == 0) {
      ok = true;
    } else if (errno == EINPROGRESS) {
      pollfd p{fd, POLLOUT, 0};
      if (::poll(&p, 1, 4000) == 1) {
        int err = 0;
        socklen_t len = sizeof err;
        ok = ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) == 0 && err == 0;
      }
    }
    ::close(fd);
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
  item["running"] = !inst.pids.empty() || inst.active == "active";
  item["healthy"] = healthy;
  item["bootstrapped"] = healthy ? health->value("bootstrapped", Json()) : Json();
  const bool db_configured = healthy && health->value("dbConfigured", Json()) == Json(true);
  item["db_reachable"] = db_configured ? health->value("dbReachable", Json()) : Json();
  item["port"] = inst.port;
  item["url"] = strprintf("http://%s:%d/", address.c_str(), inst.port);
  item["reachable"] = healthy ? Json(reachable()) : Json();
  item["java"] = inst.java ? inst.java->version + "（" + inst.java->path + "）" : std::string();
  item["db"] = inst.db.desc;
  item["db_kind"] = inst.db.kind;
  item["disk_free"] = inst.disk_free_mb * 1048576LL;
  item["backups"] = backups;
  item["last_backup"] =
      last_backup ? last_backup->first + "（" + last_backup->second + "）" : std::string();
  if (healthy) {
    const std::string mode = json_text(health->value("mode", Json()));
    if (mode == "CLUSTER") item["cluster_nodes"] = health->value("activeNodes", Json());
    if (mode == "setup" || mode == "waiting" || mode == "normal") item["mode"] = mode;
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
  CloseOnExit guard{r};

  const Json os = run_script(r, "os_info.sh", {}, {.what = "读取服务器系统信息"});
  std::vector<std::string> os_lines;
  for (const char* key : {"uname", "distro", "uptime"}) {
    if (std::string v = first_of(os.value(key, Json())); !v.empty()) os_lines.push_back(v);
  }
  Json result = Json::object();
  result["host"] = name;
  result["address"] = r.user() + "@" + r.host();
  result["os"] = join(os_lines, " / ");
  result["products"] = Json::array();

  std::vector<std::string> missing;
  JavaVersionCache javas;
  for (const ProductSpec& prod : PRODUCTS()) {
    std::optional<InstallInfo> inst =
        locate_install(ctx, r, prod.key, /*quiet=*/true, /*ask_user=*/false, &javas);
    if (!inst) {
      result["products"].push_back(
          Json{{"product", prod.key}, {"name", prod.name}, {"installed", false}});
      missing.push_back(prod.key);
      continue;
    }
    std::optional<Json> health = r.health(inst->port);
    const std::string bdir = backup_dir_for(ctx.host_product(r, prod.key), prod.key, inst->dir);
    std::vector<BackupEntry> backups = list_backups(r, bdir, prod.key);
    std::optional<std::pair<std::string, std::string>> last;
    if (!backups.empty()) last = std::make_pair(backups.front().time, backups.front().version);
    const std::string address = r.host();
    result["products"].push_back(status_item(address, *inst, health, backups.size(), last, [&] {
      return client_can_reach(address, inst->port);
    }));
    save_product(ctx.store, name, prod.key,
                 {.install_dir = inst->dir, .port = inst->port, .version = inst->version});
  }
  for (const auto& key : missing) ctx.store.drop_product(name, key);
  return result;
}

}  // namespace ondrix
