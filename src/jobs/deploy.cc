/*
 * Deploys one package to a list of hosts, one after another. job_deploy checks the request and the
 * package before a server is contacted, then calls deploy_one for each host, which upgrades or
 * installs. How a host ended is told by a returned result, an empty optional or an exception, and
 * the loop turns that into a status entry. With a single host, failures and refusals go straight
 * to the caller; with several they are collected and summed up at the end.
 */
#include "jobs/deploy.h"

#include <memory>
#include <optional>

#include "core/errors.h"
#include "core/output.h"
#include "core/products.h"
#include "core/text.h"
#include "deploy/first_install.h"
#include "deploy/upgrade.h"
#include "hosts/ctx.h"
#include "hosts/host_jobs.h"
#include "hosts/records.h"
#include "hosts/store.h"
#include "jobs/status.h"
#include "packages/package.h"
#include "remote/remote.h"

namespace ondrix {

namespace {

// Cleans up on each way out of the job, exceptions included. It holds a reference, so it must be
// declared after the Package it refers to.
struct CleanupOnExit {
  Package& pkg;
  ~CleanupOnExit() { pkg.cleanup(); }
};

// Keeps the given order and any duplicates, and drops entries whose text is empty. Params that are
// not an object, or hosts that are not an array, give an empty list.
std::vector<std::string> hosts_of_params(const Json& p) {
  std::vector<std::string> out;
  const Json h = p.is_object() ? p.value("hosts", Json()) : Json();
  if (h.is_array()) {
    for (const Json& v : h) {
      if (std::string s = json_text(v); !s.empty()) out.push_back(s);
    }
  }
  return out;
}

// One host: open it, look for the product, upgrade what is there or
// install it. The host's record is stored once, at the end, with whatever
// the flow reported, also when the flow then failed. nullopt: the operator
// declined the upgrade (nothing changed).
std::optional<Json> deploy_one(Ctx& ctx, const std::string& name, const Package& pkg) {
  const ProductSpec& prod = product(pkg.product);
  std::unique_ptr<Remote> remote = open_host(ctx.store, name);
  Remote& r = *remote;
  ReleaseOnExit guard{r};
  info(strprintf("检查 %s 是否已安装 …", prod.name.c_str()));
  // Filled by the flow through the pointer passed to it, possibly before it throws. While it is
  // empty, store_it writes nothing.
  std::optional<HostProductRecord> flow_rec;
  auto store_it = [&] {
    if (flow_rec) save_product(ctx.store, name, prod.key, *flow_rec);
  };
  try {
    if (auto inst = locate_install(ctx, r, prod.key)) {
      std::optional<Json> res =
          do_upgrade(r, pkg, *inst, ctx.settings(), ctx.host_product(r, prod.key), &flow_rec);
      store_it();
      return res;
    }
    InstallOutcome out = do_install(r, pkg, ctx.settings(), client_can_reach, &flow_rec);
    store_it();
    return out.result;
  } catch (...) {
    store_it();
    throw;
  }
}

}  // namespace

Json job_deploy(Ctx& ctx, const Json& params) {
  const std::vector<std::string> hosts = hosts_of_params(params);
  if (hosts.empty()) throw DeployError("请选择至少一台服务器");
  // Params is an object here: anything else gave no hosts and was refused above, so value() can be
  // called.
  Package pkg = load_package(json_text(params.value("package", Json())));
  CleanupOnExit cleanup{pkg};
  const ProductSpec& prod = product(pkg.product);

  const std::string expected = json_text(params.value("product", Json()));
  // The check applies only when the request names a known product; otherwise the package alone
  // decides what is deployed.
  if (is_product_key(expected) && expected != pkg.product) {
    const std::string want = product(expected).name;
    throw DeployError(
        strprintf("选错了安装包：这是 %s 的包，但你要升级的是 %s（没有对服务器做任何改动）",
                  prod.name.c_str(), want.c_str()),
        strprintf("请重新选择 %s 的安装包", want.c_str()));
  }

  const size_t n = hosts.size();
  if (n > 1 && !prod.rolling_upgrade) {
    step(strprintf("多台服务器：%s 不做自动滚动升级", prod.name.c_str()));
    warn(strprintf("如果这几台是 %s 集群（共用一个外部元数据库），不能边运行边逐台升级",
                   prod.name.c_str()));
    Json detail = Json::array(
        {"集群（多台共用一个外部元数据库）请这样升级：",
         strprintf("1. 先把所有服务器上的 %s 全部停止；", prod.name.c_str()),
         "2. 先只升级第一台，等它启动完成（数据库结构迁移完成）；", "3. 再升级其余服务器。",
         "本工具这一期不做自动集群编排：选「确定」会按列表顺序依次处理，每台都会单独确认。",
         "互相独立的几台（各用各的数据库）可以直接继续。"});
    if (!confirm(strprintf("已按集群升级的顺序准备好，继续依次处理 %zu 台？", n), false, detail,
                 /*danger=*/true)) {
      // No host has been opened yet, so declining here changes nothing on the servers.
      throw UserAbort();
    }
  }

  Json results = Json::array();
  for (size_t i = 0; i < n; ++i) {
    const std::string& name = hosts[i];
    if (n > 1) step(strprintf("第 %zu/%zu 台：%s", i + 1, n, name.c_str()));
    Json item = Json::object();
    item["host"] = name;
    bool stop = false;
    try {
      const std::optional<Json> res = deploy_one(ctx, name, pkg);
      // With one host, a declined upgrade ends the whole job as an abort. With several, it is
      // recorded as skipped and the loop goes on.
      if (!res && n == 1) throw UserAbort();
      item["status"] = res ? "完成" : "跳过";
      item["url"] = res ? res->value("url", Json()) : Json();
      for (const char* k : {"mode", "setup_token", "token_hint"}) {
        const Json v = res ? res->value(k, Json()) : Json();
        // These keys appear only when they hold something, unlike url, which is set to null when
        // there is none.
        if (!v.is_null() && !(v.is_string() && v.get<std::string>().empty())) item[k] = v;
      }
      results.push_back(item);
    } catch (const DeployError& e) {
      item["status"] = "失败";
      results.push_back(item);
      // Rethrown unchanged, so the caller of a single deployment sees the original message and
      // hint.
      if (n == 1) throw;
      fail(strprintf("%s：%s", name.c_str(), e.what()));
      if (e.hint()) info(*e.hint());
      // For three hosts, a failure on the first leaves 2 and the operator is asked; a failure on
      // the last leaves 0 and there is nothing to ask.
      const size_t left = n - i - 1;
      if (left > 0 &&
          !confirm(strprintf("%s 没有成功，继续处理剩下的 %zu 台？", name.c_str(), left), false)) {
        stop = true;
      }
    } catch (const UserAbort&) {
      item["status"] = "取消";
      results.push_back(item);
      if (n == 1) throw;
      // An abort stops the run without a further question. Hosts after it get no entry in results.
      stop = true;
    }
    if (stop) break;
  }

  if (n > 1) {
    step("汇总");
    int not_done = 0;
    for (const Json& it : results) {
      const std::string host = json_text(it["host"]);
      const std::string st = json_text(it["status"]);
      const std::string line = host + "  " + st;
      if (st == "完成") {
        ok(line);
      } else if (st == "跳过") {
        warn(line);
      } else {
        fail(line);
        // Counts failed and cancelled hosts, but not skipped ones. If the first of three fails and
        // the operator stops there, the count is 1.
        ++not_done;
      }
    }
    if (not_done > 0) {
      // Thrown after the summary is printed, so with an unfinished host the caller gets this error
      // instead of the results.
      throw DeployError(strprintf("有 %d 台没有完成", not_done), "看上方时间线里对应服务器的说明");
    }
  }
  Json result = Json::object();
  result["results"] = results;
  return result;
}

}  // namespace ondrix
