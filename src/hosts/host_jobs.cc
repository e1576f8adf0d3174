#include "hosts/host_jobs.h"

#include <filesystem>

#include "core/errors.h"
#include "core/output.h"
#include "core/scripts.h"
#include "core/text.h"
#include "hosts/ctx.h"
#include "hosts/records.h"
#include "hosts/store.h"
#include "remote/idle_connections.h"
#include "remote/remote.h"
#include "remote/run_script.h"

namespace ondrix {

namespace {

std::string param(const Json& params, const char* key) {
  if (!params.is_object() || !params.contains(key)) return "";
  return json_text(params[key]);
}

// Closes the connection however the job ends.
struct CloseGuard {
  Remote& r;
  ~CloseGuard() {
    try {
      r.close();
    } catch (...) {
    }
  }
};

// "ops@10.0.0.1 ➜ 10.0.0.9": the way to the server, shown before connecting.
std::string chain_text(const HostRecord& rec) {
  std::vector<std::string> parts;
  for (const JumpHop& h : *rec.jump) parts.push_back(h.login());
  parts.push_back(rec.host.value_or(""));
  return join(parts, " ➜ ");
}

// The jump hosts of the add form: `jump`, a list of at most two hops, each
// with the members of the server's own form (host, port, user, auth,
// password, key_file, key_passphrase). Checked in the form's order, the
// hop named by its place in the chain.
std::vector<JumpHop> parse_hops(const Json& params, HostSecrets& secrets) {
  std::vector<JumpHop> hops;
  if (!params.is_object() || !params.contains("jump") || params["jump"].is_null()) return hops;
  const Json& list = params["jump"];
  if (!list.is_array()) throw DeployError("跳板机的设置不对");
  if (list.size() > 2) throw DeployError("最多只能经过两级跳板机");
  for (size_t i = 0; i < list.size(); ++i) {
    const Json& f = list[i];
    int n = static_cast<int>(i) + 1;
    if (!f.is_object()) throw DeployError("跳板机的设置不对");
    JumpHop hop;
    std::string host = trim(param(f, "host"));
    if (host.empty()) throw DeployError(strprintf("请填写第 %d 级跳板机的地址", n));
    std::string port_text = param(f, "port");
    long long port = 22;
    if (!trim(port_text).empty()) {
      auto p = parse_int(port_text);
      if (!p || *p < 1 || *p > 65535)
        throw DeployError(strprintf("第 %d 级跳板机的 SSH 端口不对：%s", n, port_text.c_str()));
      port = *p;
    }
    std::string user = trim(param(f, "user"));
    std::string auth = param(f, "auth");
    hop.host = host;
    hop.port = static_cast<int>(port);
    hop.user = user.empty() ? "root" : user;
    HopSecrets& hs = secrets.hop(i);
    if (auth == "key") {
      hop.auth = AuthMethod::key;
      std::string key_file = norm_path_input(param(f, "key_file"));
      std::error_code ec;
      if (key_file.empty() || !std::filesystem::is_regular_file(key_file, ec)) {
        throw DeployError(strprintf("第 %d 级跳板机的私钥文件不存在：%s", n, key_file.c_str()));
      }
      hop.key_file = key_file;
      hs.key_passphrase = param(f, "key_passphrase");
    } else if (auth == "keyboard-interactive") {
      // The password may be left out: the server's prompts say what it
      // wants, and a missing password is asked when prompted for.
      hop.auth = AuthMethod::kbdint;
      hs.password = param(f, "password");
    } else {
      hop.auth = AuthMethod::password;
      hs.password = param(f, "password");
      if (hs.password.empty()) throw DeployError(strprintf("请填写第 %d 级跳板机的密码", n));
    }
    hops.push_back(std::move(hop));
  }
  return hops;
}

}  // namespace

Json add_host(Store& store, const Json& params) {
  std::string host = trim(param(params, "host"));
  if (host.empty()) throw DeployError("请填写服务器地址");
  std::string port_text = param(params, "port");
  long long port = 22;
  if (!trim(port_text).empty()) {
    auto p = parse_int(port_text);
    if (!p || *p < 1 || *p > 65535)
      throw DeployError(strprintf("SSH 端口不对：%s", port_text.c_str()));
    port = *p;
  }
  std::string user = trim(param(params, "user"));
  if (user.empty()) user = "root";
  bool key_login = param(params, "auth") == "key";
  HostRecord cfg;
  HostSecrets secrets;
  cfg.host = host;
  cfg.port = static_cast<int>(port);
  cfg.user = user;
  cfg.auth = key_login ? AuthMethod::key : AuthMethod::password;
  if (key_login) {
    std::string key_file = norm_path_input(param(params, "key_file"));
    std::error_code ec;
    if (key_file.empty() || !std::filesystem::is_regular_file(key_file, ec)) {
      throw DeployError(strprintf("私钥文件不存在：%s", key_file.c_str()));
    }
    cfg.key_file = key_file;
    secrets.key_passphrase = param(params, "key_passphrase");
  } else {
    std::string password = param(params, "password");
    if (password.empty()) throw DeployError("请填写密码");
    secrets.password = password;
  }
  std::vector<JumpHop> hops = parse_hops(params, secrets);
  if (!hops.empty()) cfg.jump = std::move(hops);
  std::string name = trim(param(params, "name"));
  if (name.empty()) name = user == "root" ? host : user + "@" + host;
  // Re-added without jump hosts, a server reached through them before is
  // reached directly from now on: the stored chain is replaced by none.
  if (!cfg.jump) {
    if (auto existing = find_host(store, name); existing && existing->rec.jump) cfg.jump.emplace();
  }

  // Re-adding under the same name re-pins the host key (and the jump
  // hosts' keys).
  IdleConnections::instance().drop(name);
  Remote r(name, cfg, secrets);
  CloseGuard guard{r};
  step(strprintf("连接 %s@%s:%lld", user.c_str(), host.c_str(), port));
  if (cfg.has_jump()) info(strprintf("经跳板机 %s", chain_text(cfg).c_str()));
  r.connect(true);
  ok(strprintf("连接成功（%s）",
               r.is_root() ? "root 账号" : "普通账号，将通过 sudo 执行需要管理员权限的操作"));
  if (!r.is_root()) {
    r._ensure_sudo();
    ok("sudo 可用");
  }
  const Json sys = run_script(r, "os_info.sh", {}, {.what = "读取服务器系统信息"});
  std::vector<std::string> lines;
  for (const char* key : {"uname", "distro"}) {
    if (std::string v = first_of(sys.value(key, Json())); !v.empty()) lines.push_back(v);
  }
  info(join(lines, " / "));
  if (auto existing = find_host(store, name)) {
    // A damaged record of the same server is repaired by this add.
    std::string eh = existing->rec.host.value_or("");
    std::string eu = existing->rec.user.value_or("");
    if (eu.empty()) eu = "root";
    if (eh != host || eu != user) {
      throw DeployError(strprintf("名字「%s」已被另一台服务器使用，请换一个名字", name.c_str()));
    }
  }
  save_host(store, name, r.cfg(), r.secrets());
  r.set_secrets_dirty(false);
  ok(strprintf("已保存为「%s」（密码加密保存在本机）", name.c_str()));
  Json result = Json::object();
  result["name"] = name;
  return result;
}

namespace {
// What connecting learnt (a pinned host key, a re-asked password) is kept
// once the connection stands.
void save_connection(Store& store, Remote& r) {
  save_host(store, r.alias(), r.cfg(), r.secrets());
  r.set_secrets_dirty(false);
}
}  // namespace

std::unique_ptr<Remote> open_host(Store& store, const std::string& name, bool report_hops) {
  HostRecord rec = host_to_connect(store, name);
  auto r = std::make_unique<Remote>(name, std::move(rec), host_secrets(store, name));
  r->set_report_hops(report_hops);
  info(strprintf("连接 %s …", r->label().c_str()));
  if (r->cfg().has_jump()) info(strprintf("经跳板机 %s", chain_text(r->cfg()).c_str()));
  try {
    if (!IdleConnections::instance().take(*r)) r->connect(true);
    save_connection(store, *r);
  } catch (...) {
    r->close();
    throw;
  }
  return r;
}

void release_host(Remote& r) {
  try {
    IdleConnections::instance().park(r);
  } catch (...) {
    r.close();
  }
}

Json edit_host(Store& store, const Json& params) {
  std::string name = param(params, "name");
  // The kept connection was made with what this job replaces.
  IdleConnections::instance().drop(name);
  HostRecord rec = host_to_connect(store, name);
  HostSecrets secrets;
  // The jump hosts keep their stored secrets unless the form gives new
  // ones (`jump`: per hop, `password` or `key_passphrase`, by the hop's
  // login method); the connection proves them all.
  if (rec.has_jump()) {
    secrets.jump = host_secrets(store, name).jump;
    const Json* forms = params.is_object() && params.contains("jump") && params["jump"].is_array()
                            ? &params["jump"]
                            : nullptr;
    for (size_t i = 0; i < rec.jump->size(); ++i) {
      HopSecrets& hs = secrets.hop(i);
      if (!forms || i >= forms->size()) continue;
      const Json& f = (*forms)[i];
      if ((*rec.jump)[i].auth == AuthMethod::key) {
        if (f.is_object() && f.contains("key_passphrase"))
          hs.key_passphrase = param(f, "key_passphrase");
      } else if (std::string pw = param(f, "password"); !pw.empty()) {
        hs.password = pw;
      }
    }
  }
  if (rec.key_login()) {
    secrets.key_passphrase = param(params, "key_passphrase");
  } else {
    std::string password = param(params, "password");
    if (password.empty()) throw DeployError("请填写新密码");
    secrets.password = password;
  }
  Remote r(name, std::move(rec), std::move(secrets));
  CloseGuard guard{r};
  step(strprintf("用新密码连接 %s", r.label().c_str()));
  if (r.cfg().has_jump()) info(strprintf("经跳板机 %s", chain_text(r.cfg()).c_str()));
  r.connect(false);
  if (!r.is_root()) r._ensure_sudo();
  save_connection(store, r);
  ok("已更新并验证通过");
  Json result = Json::object();
  result["name"] = name;
  return result;
}

Json test_host(Store& store, const std::string& name) {
  step("测试连接");
  // A test connects for real; every jump host says it works as it is
  // passed, and a failure names its hop.
  IdleConnections::instance().drop(name);
  auto r = open_host(store, name, true);
  CloseGuard guard{*r};
  if (!r->is_root()) r->_ensure_sudo();
  ok(strprintf("连接正常（%s）", r->is_root() ? "root" : "sudo 账号"));
  Json result = Json::object();
  result["root"] = r->is_root();
  return result;
}

Json job_add_host(Ctx& ctx, const Json& params) { return add_host(ctx.store, params); }
Json job_edit_host(Ctx& ctx, const Json& params) { return edit_host(ctx.store, params); }
Json job_test_host(Ctx& ctx, const Json& params) {
  return test_host(ctx.store, param(params, "name"));
}

}  // namespace ondrix
