// The SSH transport and command execution of Remote.
#include "remote/remote.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/evp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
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
#include "remote/ssh_handles.h"

namespace ondrix {

const char* const PRELUDE =
    "export LC_ALL=C PATH=\"$PATH:/usr/local/sbin:/usr/local/bin:/usr/sbin:/sbin:/usr/bin:/bin\"\n";
const char* const SUDO_PROMPT = "KYKHPA_UZAH_SV:";
long Remote::io_timeout = 90;

namespace {

constexpr const char* kCipherOrder =
    "aes128-gcm@openssh.com,aes256-gcm@openssh.com,chacha20-poly1305@openssh.com,aes256-ctr,"
    "aes192-ctr,aes128-ctr";

constexpr int kConnectTimeout = 15;
constexpr long kHandshakeTimeout = 30;
constexpr double kKeepaliveEvery = 15;

// The server turned the offered credentials down.
struct AuthRejected {};

std::string expand_user(const std::string& p) {
  if (p == "~" || starts_with(p, "~/")) return home_dir().string() + p.substr(1);
  return p;
}

std::string b64(const unsigned char* data, size_t n) {
  std::string out(4 * ((n + 2) / 3) + 1, '\0');
  int len =
      EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), data, static_cast<int>(n));
  out.resize(len);
  return out;
}

bool utf8_continuation(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

// "无法连接 host:port（reason）" for an operating-system error of the TCP
// connection; the system's own words stay in the text.
[[noreturn]] void throw_connect_error(const std::string& host, const std::string& port, int err) {
  std::string reason;
  std::string hint = "检查 IP/端口是否正确、sshd 是否在运行";
  switch (err) {
    case ECONNREFUSED:
      reason = "连接被拒绝";
      break;
    case EHOSTUNREACH:
    case ENETUNREACH:
      reason = "网络不通";
      hint = "检查 IP 是否正确、本机和服务器之间的网络是否通、防火墙是否放行 SSH";
      break;
    case ECONNRESET:
      reason = "连接被重置";
      hint = "检查端口是否正确、防火墙是否放行 SSH";
      break;
    default:
      break;
  }
  std::string text = reason.empty() ? strerror(err) : reason + "：" + strerror(err);
  throw DeployError(strprintf("无法连接 %s:%s（%s）", host.c_str(), port.c_str(), text.c_str()),
                    hint);
}

// Opens a TCP connection with a time limit; returns the socket.
int tcp_connect(const std::string& host, int port) {
  std::string port_text = std::to_string(port);
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  int rc = getaddrinfo(host.c_str(), port_text.c_str(), &hints, &res);
  if (rc != 0) {
    if (rc == EAI_SYSTEM) throw_connect_error(host, port_text, errno);
    throw DeployError(strprintf("无法连接 %s:%s（找不到这个地址：%s）", host.c_str(),
                                port_text.c_str(), gai_strerror(rc)),
                      "检查服务器地址是否写对；填的是域名时，检查本机能否解析它（DNS）");
  }
  std::unique_ptr<addrinfo, void (*)(addrinfo*)> guard(res, freeaddrinfo);
  double deadline = mono_now() + kConnectTimeout;
  int last_err = ECONNREFUSED;
  bool timed_out = false;
  for (addrinfo* ai = res; ai; ai = ai->ai_next) {
    int fd = socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC, ai->ai_protocol);
    if (fd < 0) {
      last_err = errno;
      continue;
    }
    int flags = fcntl(fd, F_GETFL);
    fcntl(fd, F_SETFL, flags | O_NONBLOCK);
    rc = ::connect(fd, ai->ai_addr, ai->ai_addrlen);
    if (rc != 0 && errno == EINPROGRESS) {
      pollfd p{fd, POLLOUT, 0};
      int left = static_cast<int>((deadline - mono_now()) * 1000);
      int pr = left > 0 ? poll(&p, 1, left) : 0;
      if (pr == 0) {
        timed_out = true;
        ::close(fd);
        break;
      }
      int err = 0;
      socklen_t len = sizeof err;
      getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len);
      rc = err == 0 ? 0 : -1;
      errno = err;
    }
    if (rc != 0) {
      last_err = errno;
      ::close(fd);
      continue;
    }
    fcntl(fd, F_SETFL, flags);
    int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    // Idle connections (a job waiting for the operator) stay open through
    // NAT and firewalls, and a dead peer is noticed.
    setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &one, sizeof one);
    int idle = 30, intvl = 10, cnt = 6;
    setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof idle);
    setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &intvl, sizeof intvl);
    setsockopt(fd, IPPROTO_TCP, TCP_KEEPCNT, &cnt, sizeof cnt);
    return fd;
  }
  if (timed_out) {
    throw DeployError(strprintf("连接 %s:%s 超时", host.c_str(), port_text.c_str()),
                      "检查 IP/端口是否正确、网络是否通、防火墙是否放行 SSH");
  }
  throw_connect_error(host, port_text, last_err);
}

// Host-key algorithms with the pinned key's family first, so that a server
// with several host keys shows the pinned one again.
std::string hostkey_order(const std::string& pinned) {
  std::string alg = pinned.substr(0, pinned.find(' '));
  std::vector<std::string> order = {"ssh-ed25519",         "ecdsa-sha2-nistp521",
                                    "ecdsa-sha2-nistp384", "ecdsa-sha2-nistp256",
                                    "rsa-sha2-512",        "rsa-sha2-256"};
  std::vector<std::string> first;
  if (alg == "ssh-rsa") {
    first = {"rsa-sha2-512", "rsa-sha2-256"};
  } else if (!alg.empty()) {
    for (const auto& a : order)
      if (a == alg) first = {a};
  }
  std::vector<std::string> all = first;
  for (const auto& a : order)
    if (std::find(first.begin(), first.end(), a) == first.end()) all.push_back(a);
  return join(all, ",");
}

// The failure of a transport that could not be started, in the operator's
// words, with the SSH library's own text kept in parentheses.
DeployError handshake_error(ssh_session s) {
  std::string lib = ssh_get_error(s);
  std::string low = to_lower(lib);
  bool greeted = ssh_get_serverbanner(s) != nullptr;
  auto fail = [&](const char* what, const char* hint) {
    return DeployError(strprintf("SSH 握手失败：%s（%s）", what, lib.c_str()), std::string(hint));
  };
  if (!greeted) {
    if (low.find("timeout") != std::string::npos) {
      return fail("这个端口上的服务没有按 SSH 协议应答",
                  "检查端口是否是服务器的 SSH 端口（不是网页、数据库等其他服务的端口）");
    }
    return fail("连接一建立就被对方关闭了",
                "检查端口是否是服务器的 SSH 端口；服务器也可能限制了来访地址（hosts.allow、"
                "防火墙、fail2ban）或同时登录的连接数（sshd 的 MaxStartups）");
  }
  if (low.find("no match for method") != std::string::npos ||
      low.find("kex error") != std::string::npos) {
    return fail("和服务器没有共同支持的加密算法",
                "服务器的 OpenSSH 太旧或限制了算法：请升级它，或在服务器的 sshd_config 里放开 "
                "KexAlgorithms、Ciphers、HostKeyAlgorithms");
  }
  if (low.find("timeout") != std::string::npos) {
    return fail("服务器在握手中途不再应答", "检查网络是否稳定、服务器是否负载过高，稍后重试");
  }
  return fail("服务器在握手中途断开了连接",
              "服务器可能限制了来访地址或同时登录的连接数（hosts.allow、fail2ban、sshd 的 "
              "MaxStartups），请查看服务器的 sshd 日志");
}

struct PassphraseProbe {
  bool asked = false;
};

int passphrase_cb(const char*, char*, size_t, int, int, void* userdata) {
  static_cast<PassphraseProbe*>(userdata)->asked = true;
  return -1;
}

std::vector<std::string> auth_method_names(int methods) {
  std::vector<std::string> names;
  if (methods & SSH_AUTH_METHOD_PUBLICKEY) names.push_back("publickey");
  if (methods & SSH_AUTH_METHOD_PASSWORD) names.push_back("password");
  if (methods & SSH_AUTH_METHOD_INTERACTIVE) names.push_back("keyboard-interactive");
  if (methods & SSH_AUTH_METHOD_HOSTBASED) names.push_back("hostbased");
  if (methods & SSH_AUTH_METHOD_GSSAPI_MIC) names.push_back("gssapi-with-mic");
  return names;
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
  return impl.session && impl.authenticated && ssh_is_connected(impl.session.get());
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

void Remote::drop_transport() {
  impl_->sftp.reset();
  impl_->sftp_stale = false;
  impl_->session.reset();
  impl_->authenticated = false;
}

void Remote::close() {
  try {
    impl_->sftp.reset();
  } catch (...) {
  }
  impl_->session.reset();
  impl_->authenticated = false;
}

void Remote::check_host_key() {
  ssh_key raw = nullptr;
  if (ssh_get_server_publickey(impl_->session.get(), &raw) != SSH_OK || !raw) {
    throw DeployError(strprintf("SSH 握手失败：%s", ssh_get_error(impl_->session.get())));
  }
  SshKey key(raw);
  char* blob64 = nullptr;
  if (ssh_pki_export_pubkey_base64(key.get(), &blob64) != SSH_OK || !blob64) {
    throw DeployError("SSH 握手失败：无法读取服务器公钥");
  }
  std::string blob_b64 = blob64;
  ssh_string_free_char(blob64);
  unsigned char* hash = nullptr;
  size_t hlen = 0;
  if (ssh_get_publickey_hash(key.get(), SSH_PUBLICKEY_HASH_SHA256, &hash, &hlen) != SSH_OK) {
    throw DeployError("SSH 握手失败：无法计算服务器指纹");
  }
  std::string fp = b64(hash, hlen);
  ssh_clean_pubkey_hash(&hash);
  while (!fp.empty() && fp.back() == '=') fp.pop_back();
  fp = "SHA256:" + fp;
  std::string pin = std::string(ssh_key_type_to_char(ssh_key_type(key.get()))) + " " + blob_b64;

  std::string pinned = cfg_.host_key.value_or("");
  if (!pinned.empty() && pinned == pin) return;
  if (!pinned.empty()) {
    fail(strprintf("服务器 %s 的身份指纹和上次不一样！", host().c_str()));
    std::string old_fp = cfg_.host_key_fp.value_or("");
    info(strprintf("上次：%s", old_fp.empty() ? "?" : old_fp.c_str()));
    info(strprintf("这次：%s", fp.c_str()));
    info("可能是服务器重装过系统；也可能连到了别的机器（有被冒充的风险）。");
    if (!confirm_typed("确认是服务器重装导致、继续连接", "继续")) {
      throw HostKeyError("已中止：服务器指纹不符");
    }
  } else {
    info(strprintf("首次连接 %s，服务器指纹 %s", host().c_str(), fp.c_str()));
  }
  cfg_.host_key = pin;
  cfg_.host_key_fp = fp;
  secrets_dirty_ = true;
}

void Remote::authenticate(bool& rejected) {
  ssh_session s = impl_->session.get();
  rejected = false;
  auto auth_fail = [&](int rc) {
    if (rc == SSH_AUTH_ERROR) throw ConnectionError(ssh_get_error(s));
  };
  if (cfg_.key_login()) {
    SshKey key = load_pkey(cfg_.key_file.value_or(""), secrets_.key_passphrase);
    int rc = ssh_userauth_publickey(s, nullptr, key.get());
    auth_fail(rc);
    if (rc != SSH_AUTH_SUCCESS) rejected = true;
    return;
  }
  std::string password = secrets_.password;
  if (password.empty()) {
    password = ask_secret(strprintf("%s@%s 的密码", user().c_str(), host().c_str()));
    secrets_.password = password;
    secrets_dirty_ = true;
  }
  int rc = ssh_userauth_none(s, nullptr);
  auth_fail(rc);
  if (rc == SSH_AUTH_SUCCESS) return;
  int methods = ssh_userauth_list(s, nullptr);
  if (methods & SSH_AUTH_METHOD_PASSWORD) {
    rc = ssh_userauth_password(s, nullptr, password.c_str());
    auth_fail(rc);
    if (rc != SSH_AUTH_SUCCESS) rejected = true;
    return;
  }
  if (methods & SSH_AUTH_METHOD_INTERACTIVE) {
    rc = ssh_userauth_kbdint(s, nullptr, nullptr);
    while (rc == SSH_AUTH_INFO) {
      int n = ssh_userauth_kbdint_getnprompts(s);
      for (int i = 0; i < n; ++i) ssh_userauth_kbdint_setanswer(s, i, password.c_str());
      rc = ssh_userauth_kbdint(s, nullptr, nullptr);
    }
    auth_fail(rc);
    if (rc != SSH_AUTH_SUCCESS) rejected = true;
    return;
  }
  throw DeployError(strprintf("服务器不允许密码登录（允许的方式：%s）",
                              join(auth_method_names(methods), ", ").c_str()),
                    "请删除这台服务器后重新添加，登录方式选「密钥文件」");
}

void Remote::attempt() {
  drop_transport();
  int fd = tcp_connect(host(), port());
  SshSession session(ssh_new());
  if (!session) {
    ::close(fd);
    throw DeployError("SSH 握手失败：无法创建会话");
  }
  ssh_session s = session.get();
  if (ssh_options_set(s, SSH_OPTIONS_FD, &fd) != SSH_OK) {
    ::close(fd);
    throw DeployError(strprintf("SSH 连接设置失败：FD（%s）", ssh_get_error(s)));
  }
  // From here libssh owns the socket and closes it with the session.
  int verbosity = SSH_LOG_NOLOG;
  int no = 0, yes = 1;
  // The banner and key-exchange limits follow the test clock like every wait.
  long handshake = std::max(1L, std::lround(kHandshakeTimeout / time_scale()));
  std::string h = host(), u = user();
  std::string order = hostkey_order(cfg_.host_key.value_or(""));
  set_option(s, SSH_OPTIONS_LOG_VERBOSITY, &verbosity, "LOG_VERBOSITY");
  // Nothing from the operator's own ssh configuration or known_hosts
  // decides how we connect; the pin lives in the host's record.
  set_option(s, SSH_OPTIONS_PROCESS_CONFIG, &no, "PROCESS_CONFIG");
  set_option(s, SSH_OPTIONS_HOST, h.c_str(), "HOST");
  set_option(s, SSH_OPTIONS_USER, u.c_str(), "USER");
  set_option(s, SSH_OPTIONS_KNOWNHOSTS, "/dev/null", "KNOWNHOSTS");
  set_option(s, SSH_OPTIONS_GLOBAL_KNOWNHOSTS, "/dev/null", "GLOBAL_KNOWNHOSTS");
  set_option(s, SSH_OPTIONS_HOSTKEYS, order.c_str(), "HOSTKEYS");
  set_option(s, SSH_OPTIONS_TIMEOUT, &handshake, "TIMEOUT");
  set_option(s, SSH_OPTIONS_NODELAY, &yes, "NODELAY");
  // AES-GCM first: with the AES instructions of current processors it
  // moves bulk data (package uploads) well over a third faster than
  // chacha20-poly1305, libssh's first choice; the others stay for servers
  // without it.
  set_option(s, SSH_OPTIONS_CIPHERS_C_S, kCipherOrder, "CIPHERS_C_S");
  set_option(s, SSH_OPTIONS_CIPHERS_S_C, kCipherOrder, "CIPHERS_S_C");
  if (ssh_connect(s) != SSH_OK) throw handshake_error(s);
  impl_->session = std::move(session);
  bool rejected = false;
  try {
    check_host_key();
    authenticate(rejected);
  } catch (...) {
    drop_transport();
    throw;
  }
  if (rejected) {
    drop_transport();
    throw AuthRejected{};
  }
  impl_->io_timeout = io_timeout;
  try {
    set_io_timeout(*impl_);
  } catch (...) {
    drop_transport();
    throw;
  }
  impl_->authenticated = true;
  impl_->last_keepalive = mono_now();
  impl_->sftp.reset();
}

Remote& Remote::connect(bool interactive) {
  bool key_login = cfg_.key_login();
  for (int tries = 1;; ++tries) {
    try {
      attempt();
      break;
    } catch (const AuthRejected&) {
      if (key_login || !interactive || tries >= 3) {
        throw DeployError(
            strprintf("登录 %s 失败：用户名或%s不对", host().c_str(), key_login ? "密钥" : "密码"),
            "可点服务器页上的「修改密码」重新输入");
      }
      fail("登录失败：用户名或密码不对");
      secrets_.password =
          ask_secret(strprintf("请重新输入 %s@%s 的密码", user().c_str(), host().c_str()));
      secrets_.sudo_password.clear();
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
  bool key_login = cfg_.key_login();
  for (int i = 0; i < 10; ++i) {
    check_cancel();
    std::string err;
    try {
      attempt();
      return;
    } catch (const HostKeyError&) {
      throw;
    } catch (const AuthRejected&) {
      throw DeployError(
          strprintf("登录 %s 失败：用户名或%s不对", host().c_str(), key_login ? "密钥" : "密码"),
          "可点服务器页上的「修改密码」重新输入");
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
