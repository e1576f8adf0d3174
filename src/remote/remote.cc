// The SSH transport and command execution of Remote.
#include "remote/remote.h"

#include <openssl/evp.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <filesystem>

#include "core/clock.h"
#include "core/errors.h"
#include "core/log.h"
#include "core/output.h"
#include "core/paths.h"
#include "core/text.h"
#include "remote/channel_pump.h"
#include "remote/command_log.h"
#include "remote/jump.h"
#include "remote/ssh_handles.h"
#include "remote/ssh_login.h"

namespace ondrix {

const char* const PRELUDE =
    "export LC_ALL=C PATH=\"$PATH:/usr/local/sbin:/usr/local/bin:/usr/sbin:/sbin:/usr/bin:/bin\"\n";
const char* const SUDO_PROMPT = "KYKHPA_UZAH_SV:";
long Remote::io_timeout = 90;

namespace {

constexpr double kKeepaliveEvery = 15;

std::string expand_user(const std::string& p) {
  if (p == "~" || starts_with(p, "~/")) return home_dir().string() + p.substr(1);
  return p;
}

bool utf8_continuation(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

struct PassphraseProbe {
  bool asked = false;
};

int passphrase_cb(const char*, char*, size_t, int, int, void* userdata) {
  static_cast<PassphraseProbe*>(userdata)->asked = true;
  return -1;
}

}  // namespace

SshKey load_pkey(const std::string& path_in, const std::optional<std::string>& passphrase) {
  std::string path = expand_user(path_in);
  std::error_code ec;
  if (!std::filesystem::is_regular_file(path, ec)) {
    throw DeployError(strprintf("私钥文件不存在：%s", path.c_str()));
  }
  // libssh has one loader for every key type (Ed25519, ECDSA, RSA) in both
  // the OpenSSH and the PEM encoding. The callback is only ever called for
  // an encrypted key, which is how a protected key without a passphrase is
  // told apart from a wrong passphrase or a damaged file; it also keeps the
  // crypto library from prompting on a terminal.
  PassphraseProbe probe;
  const char* pp = passphrase && !passphrase->empty() ? passphrase->c_str() : nullptr;
  ssh_key key = nullptr;
  int rc = ssh_pki_import_privkey_file(path.c_str(), pp, passphrase_cb, &probe, &key);
  if (rc == SSH_OK && key) return SshKey(key);
  if (probe.asked && !pp) throw DeployError("私钥有密码保护，请在服务器管理里填写私钥密码");
  throw DeployError(strprintf("无法读取私钥：%s", path.c_str()));
}

// Sets one option of a new session; a refused option ends the attempt
// instead of connecting with a setting we did not ask for (a dropped host-key
// order would show a pinned server with a different key).
void set_option(ssh_session s, ssh_options_e opt, const void* value, const char* name) {
  if (ssh_options_set(s, opt, value) != SSH_OK) {
    throw DeployError(strprintf("SSH 连接设置失败：%s（%s）", name, ssh_get_error(s)));
  }
}

namespace {
void on_exit_status(ssh_session, ssh_channel, int status, void* userdata) {
  auto* st = static_cast<ExitWatch*>(userdata);
  st->code = status;
  st->done = true;
}

void on_exit_signal(ssh_session, ssh_channel, const char*, int, const char*, const char*,
                    void* userdata) {
  // A killed command has no exit status; the client reports -1.
  static_cast<ExitWatch*>(userdata)->done = true;
}
}  // namespace

void ExitWatch::attach(ssh_channel c) {
  ch = c;
  cb = ssh_channel_callbacks_struct{};
  cb.userdata = this;
  cb.channel_exit_status_function = on_exit_status;
  cb.channel_exit_signal_function = on_exit_signal;
  ssh_callbacks_init(&cb);
  ssh_set_channel_callbacks(c, &cb);
}

void keepalive_tick(Remote::Impl& impl) {
  if (!impl.session) return;
  double now = mono_now();
  if (now - impl.last_keepalive < kKeepaliveEvery) return;
  impl.last_keepalive = now;
  ssh_send_ignore(impl.session.get(), "");
}

void keep_idle_alive(Remote::Impl& impl) {
  if (!impl.session || !impl.authenticated) return;
  ssh_session s = impl.session.get();
  if (!ssh_is_connected(s)) return;
  keepalive_tick(impl);
  // Reading is what answers: libssh replies to the keepalive requests the
  // server sends (globally, or on an open channel such as SFTP's) only while
  // it handles incoming packets. Channel data that arrives meanwhile stays
  // buffered for its reader.
  ssh_event ev = ssh_event_new();
  if (!ev) return;
  if (ssh_event_add_session(ev, s) == SSH_OK) {
    ssh_event_dopoll(ev, 0);
    ssh_event_remove_session(ev, s);
  }
  ssh_event_free(ev);
}

bool transport_alive(const Remote::Impl& impl) {
  return impl.session && impl.authenticated && ssh_is_connected(impl.session.get()) &&
         (!impl.chain || impl.chain->alive());
}

// Decodes UTF-8 with replacement of bad bytes (U+FFFD per bad byte).
std::string utf8_replace(const std::string& s) {
  if (is_utf8(s)) return s;
  std::string out;
  out.reserve(s.size());
  size_t i = 0;
  while (i < s.size()) {
    unsigned char c = s[i];
    size_t n = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
    if (n && i + n <= s.size() && is_utf8(std::string_view(s).substr(i, n))) {
      out.append(s, i, n);
      i += n;
    } else {
      out += "\xEF\xBF\xBD";
      ++i;
    }
  }
  return out;
}

std::string log_command_text(const std::string& cmd) {
  // Counted in characters, so that a command with Chinese text is neither
  // cut short nor cut inside a character.
  size_t end = 0, count = 0;
  while (end < cmd.size() && count < 600) {
    ++end;
    while (end < cmd.size() && utf8_continuation(cmd[end])) ++end;
    ++count;
  }
  if (count < 600) return cmd;
  return cmd.substr(0, end) + " …";
}

Remote::Remote(std::string alias, HostRecord cfg, HostSecrets secrets)
    : alias_(std::move(alias)),
      cfg_(std::move(cfg)),
      secrets_(std::move(secrets)),
      impl_(std::make_unique<Impl>()),
      wait_hook_(std::make_unique<WaitHook>([this] { keep_idle_alive(*impl_); })) {}

Remote::~Remote() { close(); }

std::string Remote::host() const { return cfg_.host.value_or(""); }

std::string Remote::user() const {
  std::string u = cfg_.user.value_or("");
  return u.empty() ? "root" : u;
}

int Remote::port() const { return cfg_.port.value_or(22); }

std::string Remote::label() const {
  std::string login = user() + "@" + host();
  if (alias_.empty() || alias_ == host() || alias_ == login) return login;
  return alias_ + "（" + login + "）";
}

bool Remote::connected() const { return transport_alive(*impl_); }

namespace {
std::atomic<long> g_round_trips{0};
}  // namespace

void add_round_trips(Remote::Impl& impl, long n) {
  impl.round_trips += n;
  g_round_trips += n;
}

long Remote::round_trips() const { return impl_->round_trips; }

long Remote::all_round_trips() { return g_round_trips.load(); }

void Remote::count_round_trips(long n) { add_round_trips(*impl_, n); }

void Remote::drop_transport() {
  impl_->sftp.reset();
  impl_->sftp_stale = false;
  impl_->session.reset();
  impl_->chain.reset();
  impl_->authenticated = false;
}

void Remote::close() {
  try {
    impl_->sftp.reset();
  } catch (...) {
  }
  impl_->session.reset();
  impl_->chain.reset();
  impl_->authenticated = false;
}

std::string Remote::relogin_note(const std::string& who) const {
  // "登录跳板机 ops@b" for a hop, "登录 root@h" for the server.
  std::string again = (starts_with(who, "跳板机") ? "重新登录" : "重新登录 ") + who;
  return reconnecting_ ? strprintf("和服务器的连接断开了，要%s；验证码只能用一次，请输入新的验证码",
                                   again.c_str())
                       : strprintf("要%s；验证码只能用一次，请输入新的验证码", again.c_str());
}

SshLogin Remote::server_login() {
  SshLogin l;
  l.host = host();
  l.port = port();
  l.user = user();
  l.auth = cfg_.key_login() ? AuthMethod::key : AuthMethod::password;
  l.key_file = cfg_.key_file.value_or("");
  l.host_key = &cfg_.host_key;
  l.host_key_fp = &cfg_.host_key_fp;
  l.password = &secrets_.password;
  l.key_passphrase = secrets_.key_passphrase;
  l.dirty = &secrets_dirty_;
  if (!logged_in_.empty() && logged_in_.back()) l.relogin_note = relogin_note(l.who());
  return l;
}

std::vector<SshLogin> Remote::hop_logins() {
  std::vector<SshLogin> hops;
  if (!cfg_.has_jump()) return hops;
  std::vector<JumpHop>& chain = *cfg_.jump;
  // Made up front: the logins point into these entries.
  secrets_.hop(chain.size() - 1);
  for (size_t i = 0; i < chain.size(); ++i) {
    JumpHop& h = chain[i];
    SshLogin l;
    l.hop = true;
    l.host = h.host.value_or("");
    l.port = h.port.value_or(22);
    std::string u = h.user.value_or("");
    l.user = u.empty() ? "root" : u;
    l.auth = h.auth.value_or(AuthMethod::password);
    l.key_file = h.key_file.value_or("");
    l.host_key = &h.host_key;
    l.host_key_fp = &h.host_key_fp;
    l.password = &secrets_.jump[i].password;
    l.key_passphrase = secrets_.jump[i].key_passphrase;
    l.dirty = &secrets_dirty_;
    if (i < logged_in_.size() && logged_in_[i]) l.relogin_note = relogin_note(l.who());
    hops.push_back(std::move(l));
  }
  return hops;
}

namespace {
// What a refused login may have got wrong: "用户名或密码", "用户名或密钥",
// and with a one-time code "验证码" or "用户名、密码或验证码".
std::string refused_what(const AuthRejected& e, bool key_login) {
  if (key_login) return "用户名或密钥";
  if (!e.asked_code) return "用户名或密码";
  return e.sent_password ? "用户名、密码或验证码" : "验证码";
}
}  // namespace

DeployError Remote::login_error(const AuthRejected& e) const {
  const std::string hint = "可点服务器页上的「修改密码」重新输入";
  if (e.hop >= 0) {
    const JumpHop& h = cfg_.jump->at(e.hop);
    return DeployError(strprintf("登录跳板机 %s 失败：%s不对", h.login().c_str(),
                                 refused_what(e, h.auth == AuthMethod::key).c_str()),
                       hint);
  }
  return DeployError(
      strprintf("登录 %s 失败：%s不对", host().c_str(), refused_what(e, cfg_.key_login()).c_str()),
      hint);
}

void Remote::attempt() {
  drop_transport();
  try {
    SshLogin login = server_login();
    socket_t fd;
    std::vector<SshLogin> hops;
    if (cfg_.has_jump()) {
      hops = hop_logins();
      impl_->chain.reset(new JumpChain);
      fd = impl_->chain->open(hops, login.host, login.port, report_hops_);
      bool server_before = !logged_in_.empty() && logged_in_.back();
      logged_in_.assign(hops.size() + 1, true);
      logged_in_.back() = server_before;
    } else {
      fd = tcp_connect(login);
    }
    impl_->session = start_session(fd, login);
    ssh_session s = impl_->session.get();
    check_host_key(s, login);
    authenticate(s, login);
    // Each login, a jump host's included: its connection (TCP, or a channel
    // through the hop before), the handshake (banners, key exchange, new
    // keys: four, as measured) and the authentication.
    for (const SshLogin& h : hops) add_round_trips(*impl_, 5 + h.auth_round_trips);
    add_round_trips(*impl_, 5 + login.auth_round_trips);
    impl_->io_timeout = io_timeout;
    set_io_timeout(*impl_);
  } catch (...) {
    drop_transport();
    throw;
  }
  if (logged_in_.empty()) logged_in_.assign(1, true);
  logged_in_.back() = true;
  impl_->authenticated = true;
  impl_->last_keepalive = mono_now();
  impl_->sftp.reset();
}

Remote& Remote::connect(bool interactive) {
  for (int tries = 1;; ++tries) {
    try {
      attempt();
      break;
    } catch (const AuthRejected& e) {
      bool key_login = e.hop >= 0 ? cfg_.jump->at(e.hop).auth == AuthMethod::key : cfg_.key_login();
      if (key_login || !interactive || tries >= 3) throw login_error(e);
      // A code alone that was refused is asked again with the next try; a
      // password that may be wrong is asked again now.
      std::string what = refused_what(e, false);
      if (e.hop >= 0) {
        const JumpHop& h = cfg_.jump->at(e.hop);
        fail(strprintf("登录跳板机 %s 失败：%s不对", h.login().c_str(), what.c_str()));
        if (!e.sent_password) continue;
        std::string u = h.user.value_or("");
        secrets_.hop(e.hop).password =
            ask_secret(strprintf("请重新输入跳板机 %s@%s 的密码", u.empty() ? "root" : u.c_str(),
                                 h.host.value_or("").c_str()));
      } else {
        fail(strprintf("登录失败：%s不对", what.c_str()));
        if (!e.sent_password) continue;
        secrets_.password =
            ask_secret(strprintf("请重新输入 %s@%s 的密码", user().c_str(), host().c_str()));
        secrets_.sudo_password.clear();
      }
      secrets_dirty_ = true;
    }
  }
  RunRawOptions o;
  o.timeout = 20;
  RunResult r = run_raw("id -u; id -un", o);
  std::string first = trim(r.out);
  first = first.substr(0, first.find_first_of(" \t\r\n"));
  is_root_ = first == "0";
  return *this;
}

void Remote::reconnect() {
  drop_transport();
  reconnecting_ = true;
  struct Reset {
    bool& flag;
    ~Reset() { flag = false; }
  } reset{reconnecting_};
  for (int i = 0; i < 10; ++i) {
    check_cancel();
    std::string err;
    try {
      attempt();
      return;
    } catch (const HostKeyError&) {
      throw;
    } catch (const AuthRejected& e) {
      throw login_error(e);
    } catch (const DeployError& e) {
      err = e.what();
    } catch (const ConnectionError& e) {
      err = e.what();
    }
    // The tenth failure is final: announcing (and waiting for) a retry that
    // never comes would only keep the operator waiting.
    if (i == 9) break;
    int wait = 5 + 3 * i;
    warn(strprintf("重连失败（%s），%d 秒后重试 …", err.c_str(), wait));
    for (int k = 0; k < wait * 2; ++k) {
      check_cancel();
      sleep_seconds(0.5);
    }
  }
  throw ReconnectFailed("与服务器的连接断开且无法恢复");
}

RunResult Remote::run_raw(const std::string& cmd, const RunRawOptions& opts) {
  check_cancel();
  // Standard input carries the sudo password. Output that happens to hold
  // the same letters is code's to parse, so only what the page and the log
  // show of it is hidden.
  if (opts.stdin_text) hide_secret(trim(*opts.stdin_text));
  LOG().write(command_log_line(host(), cmd));
  if (!transport_alive(*impl_)) reconnect();
  SshChannel ch(ssh_channel_new(impl_->session.get()));
  const double opening = mono_now();
  if (!ch || ssh_channel_open_session(ch.get()) != SSH_OK) {
    // A connection that died while idle is often noticed only here; the
    // command has not started, so a fresh connection may run it.
    if (ssh_is_connected(impl_->session.get()))
      throw ConnectionError(ssh_get_error(impl_->session.get()));
    ch.reset();
    reconnect();
    ch.reset(ssh_channel_new(impl_->session.get()));
    if (!ch || ssh_channel_open_session(ch.get()) != SSH_OK) {
      throw ConnectionError(ssh_get_error(impl_->session.get()));
    }
  }
  // The channel's answer and the command's: two round trips.
  note_round_trip(*impl_, mono_now() - opening);
  add_round_trips(*impl_, 2);
  ssh_session s = impl_->session.get();
  ExitWatch exit_state;
  exit_state.attach(ch.get());
  if (opts.pty && ssh_channel_request_pty_size(ch.get(), "xterm", 200, 50) != SSH_OK) {
    throw ConnectionError(ssh_get_error(s));
  }
  if (ssh_channel_request_exec(ch.get(), cmd.c_str()) != SSH_OK)
    throw ConnectionError(ssh_get_error(s));

  RunResult r = pump_channel(*impl_, ch.get(), exit_state, opts);
  exit_state.detach();
  ch.reset();

  r.out = utf8_replace(r.out);
  r.err = utf8_replace(r.err);
  if (opts.wait_for) {
    replace_all(r.out, *opts.wait_for, "");
    replace_all(r.err, *opts.wait_for, "");
  }
  if (opts.pty) replace_all(r.out, "\r\n", "\n");
  LOG().write(opts.log_output ? command_log_record(r.code, r.out, r.err)
                              : command_log_record(r.code, "", "") + "\n    （输出不记录）");
  return r;
}

RunResult Remote::run(const std::string& script, const RunOptions& opts) {
  std::string cmd = "bash -c " + shell_quote(std::string(PRELUDE) + script);
  RunRawOptions ro;
  ro.timeout = opts.timeout;
  ro.on_line = opts.on_line;
  ro.cancellable = opts.cancellable;
  ro.log_output = opts.log_output;
  ro.idle_timeout = opts.idle_timeout;
  ro.keep_output = opts.keep_output;
  if (opts.sudo && !is_root_) {
    _ensure_sudo();
    const std::string& pw = secrets_.sudo_password;
    if (*sudo_mode_ == "nopass") {
      cmd = "sudo -n -- " + cmd;
    } else if (*sudo_mode_ == "pass") {
      cmd = "sudo -k -S -p '' -- " + cmd;
      ro.stdin_text = pw + "\n";
    } else {
      cmd = std::string("stty -echo 2>/dev/null; sudo -k -S -p ") + SUDO_PROMPT + " -- " + cmd;
      ro.stdin_text = pw + "\n";
      ro.pty = true;
      ro.wait_for = SUDO_PROMPT;
    }
  }
  RunResult r = run_raw(cmd, ro);
  if (opts.check && r.code != 0) {
    std::string src = trim(r.err).empty() ? trim(r.out) : trim(r.err);
    std::vector<std::string> lines = split_lines(src);
    std::string msg = (opts.what.empty() ? std::string("服务器命令") : opts.what) +
                      "失败（退出码 " + std::to_string(r.code) + "）";
    if (!src.empty()) {
      size_t from = lines.size() > 5 ? lines.size() - 5 : 0;
      msg += "：";
      for (size_t i = from; i < lines.size(); ++i) msg += "\n      " + lines[i];
    }
    // The message is shown: the output it quotes is not the code's to parse.
    throw DeployError(hide_secrets(msg));
  }
  return r;
}

void Remote::_ensure_sudo() {
  if (sudo_mode_) return;
  // The probes run in the C locale: their messages are matched against
  // sudo's English words, and a server whose default language is Chinese
  // would otherwise hide "not in the sudoers" and "tty".
  RunRawOptions o;
  o.timeout = 20;
  if (run_raw("env LC_ALL=C sudo -n true", o).code == 0) {
    sudo_mode_ = "nopass";
    return;
  }
  std::optional<std::string> cand;
  const std::string stored = secrets_.sudo_password;
  const std::string& login = secrets_.password;
  if (!stored.empty()) {
    cand = stored;
  } else if (!login.empty()) {
    cand = login;
  }
  for (int attempt_no = 1; attempt_no <= 3; ++attempt_no) {
    if (cand) {
      RunRawOptions p;
      p.timeout = 30;
      p.stdin_text = *cand + "\n";
      RunResult r = run_raw("env LC_ALL=C sudo -k -S -p '' true", p);
      std::string low = to_lower(r.out + "\n" + r.err);
      std::optional<std::string> mode;
      if (r.code == 0) {
        mode = "pass";
      } else if (low.find("tty") != std::string::npos) {
        RunRawOptions t;
        t.timeout = 30;
        t.pty = true;
        t.stdin_text = *cand + "\n";
        t.wait_for = SUDO_PROMPT;
        r = run_raw(std::string("stty -echo 2>/dev/null; env LC_ALL=C sudo -k -S -p ") +
                        SUDO_PROMPT + " true",
                    t);
        low = to_lower(r.out + "\n" + r.err);
        if (r.code == 0) mode = "pass_pty";
      }
      if (mode) {
        sudo_mode_ = mode;
        if (*cand != stored) {
          secrets_.sudo_password = *cand;
          secrets_dirty_ = true;
        }
        return;
      }
      if (low.find("not in the sudoers") != std::string::npos ||
          low.find("may not run sudo") != std::string::npos ||
          low.find("not allowed") != std::string::npos) {
        throw DeployError(
            strprintf("账号 %s 没有 sudo 权限，无法安装系统服务", user().c_str()),
            strprintf("请改用 root 账号，或请管理员把 %s 加入 sudo（wheel）组", user().c_str()));
      }
      if (attempt_no >= 2) fail("sudo 密码不对");
    }
    if (attempt_no < 3) cand = ask_secret(strprintf("请输入 %s 的 sudo 密码", user().c_str()));
  }
  throw DeployError("sudo 认证失败");
}

}  // namespace ondrix
