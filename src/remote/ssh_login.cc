// One SSH login: TCP, transport, host key and authentication, for a server
// and for each jump host on the way to it.
#include "remote/ssh_login.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#if defined(__aarch64__) && defined(__linux__)
#include <asm/hwcap.h>
#include <sys/auxv.h>
#endif

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <vector>

#include "core/clock.h"
#include "core/errors.h"
#include "core/output.h"
#include "core/sockets.h"
#include "core/text.h"

namespace ondrix {

namespace {

constexpr int kConnectTimeout = 15;
constexpr long kHandshakeTimeout = 30;

std::string b64(const unsigned char* data, size_t n) {
  std::string out(4 * ((n + 2) / 3) + 1, '\0');
  int len =
      EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), data, static_cast<int>(n));
  out.resize(len);
  return out;
}

// "无法连接 host:port（reason）" for an operating-system error of the TCP
// connection; the system's own words stay in the text.
[[noreturn]] void throw_connect_error(const SshLogin& login, const std::string& port, int err) {
  std::string reason;
  std::string hint = login.hop ? "检查跳板机的 IP/端口是否正确、跳板机的 sshd 是否在运行"
                               : "检查 IP/端口是否正确、sshd 是否在运行";
  switch (socket_fault(err)) {
    case SocketFault::kRefused:
      reason = "连接被拒绝";
      break;
    case SocketFault::kUnreachable:
      reason = "网络不通";
      hint = login.hop
                 ? "检查跳板机的 IP 是否正确、本机和跳板机之间的网络是否通、防火墙是否放行 SSH"
                 : "检查 IP 是否正确、本机和服务器之间的网络是否通、防火墙是否放行 SSH";
      break;
    case SocketFault::kReset:
      reason = "连接被重置";
      hint = login.hop ? "检查跳板机的端口是否正确、防火墙是否放行 SSH"
                       : "检查端口是否正确、防火墙是否放行 SSH";
      break;
    case SocketFault::kOther:
      break;
  }
  std::string text =
      reason.empty() ? socket_error_text(err) : reason + "：" + socket_error_text(err);
  throw DeployError(strprintf("无法连接%s %s:%s（%s）", login.hop ? "跳板机" : "",
                              login.host.c_str(), port.c_str(), text.c_str()),
                    hint);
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
DeployError handshake_error(ssh_session s, const SshLogin& login) {
  std::string lib = ssh_get_error(s);
  std::string low = to_lower(lib);
  bool greeted = ssh_get_serverbanner(s) != nullptr;
  std::string prefix = login.hop ? login.who() + " " : "";
  auto fail = [&](const char* what, const char* hint) {
    return DeployError(strprintf("%sSSH 握手失败：%s（%s）", prefix.c_str(), what, lib.c_str()),
                       std::string(hint));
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

std::vector<std::string> auth_method_names(int methods) {
  std::vector<std::string> names;
  if (methods & SSH_AUTH_METHOD_PUBLICKEY) names.push_back("publickey");
  if (methods & SSH_AUTH_METHOD_PASSWORD) names.push_back("password");
  if (methods & SSH_AUTH_METHOD_INTERACTIVE) names.push_back("keyboard-interactive");
  if (methods & SSH_AUTH_METHOD_HOSTBASED) names.push_back("hostbased");
  if (methods & SSH_AUTH_METHOD_GSSAPI_MIC) names.push_back("gssapi-with-mic");
  return names;
}

void auth_fail(ssh_session s, int rc) {
  if (rc == SSH_AUTH_ERROR) throw ConnectionError(ssh_get_error(s));
}

// The login password, asked when there is none yet and kept for the next
// login (and the store).
const std::string& password_of(SshLogin& login) {
  if (login.password->empty()) {
    *login.password = ask_secret(
        login.hop ? strprintf("跳板机 %s@%s 的密码", login.user.c_str(), login.host.c_str())
                  : strprintf("%s@%s 的密码", login.user.c_str(), login.host.c_str()));
    if (login.dirty) *login.dirty = true;
  }
  return *login.password;
}

// The keyboard-interactive exchange: password prompts get the login
// password, every other prompt goes to the operator as the server wrote it.
int kbdint_exchange(ssh_session s, SshLogin& login) {
  bool told = false;
  int rc = ssh_userauth_kbdint(s, nullptr, nullptr);
  login.auth_round_trips += 1;
  while (rc == SSH_AUTH_INFO) {
    std::string instruction = trim(ssh_userauth_kbdint_getinstruction(s));
    int n = ssh_userauth_kbdint_getnprompts(s);
    for (int i = 0; i < n; ++i) {
      char echo = 0;
      const char* raw = ssh_userauth_kbdint_getprompt(s, i, &echo);
      std::string prompt = raw ? raw : "";
      if (is_password_prompt(prompt)) {
        const std::string& pw = password_of(login);
        login.sent_password = true;
        ssh_userauth_kbdint_setanswer(s, i, pw.c_str());
        continue;
      }
      if (!login.relogin_note.empty() && !told) {
        info(login.relogin_note);
        told = true;
      }
      std::string text = (login.hop ? "登录" : "登录 ") + login.who() + "：";
      if (!instruction.empty()) text += instruction + "\n";
      text += trim(prompt).empty() ? std::string("请输入验证码") : trim(prompt);
      // Asked as a secret: the answer reaches neither the session log nor
      // the job's events, and nothing keeps it after this exchange.
      std::string code = ask_secret(text);
      login.asked_code = true;
      ssh_userauth_kbdint_setanswer(s, i, code.c_str());
      OPENSSL_cleanse(code.data(), code.size());
    }
    rc = ssh_userauth_kbdint(s, nullptr, nullptr);
    login.auth_round_trips += 1;
  }
  return rc;
}

}  // namespace

std::string SshLogin::name() const {
  std::string s = user + "@" + host;
  if (hop && port != 22) s += ":" + std::to_string(port);
  return s;
}

std::string SshLogin::who() const { return hop ? "跳板机 " + name() : name(); }

bool is_password_prompt(const std::string& prompt) {
  std::string low = to_lower(prompt);
  // A one-time password is still no login password.
  for (const char* code : {"code", "otp", "one-time", "one time", "token", "验证码", "动态", "令牌",
                           "verification", "passcode", "pin:", "2fa", "mfa"}) {
    if (low.find(code) != std::string::npos) return false;
  }
  for (const char* pw : {"password", "passwd", "密码", "口令"}) {
    if (low.find(pw) != std::string::npos) return true;
  }
  return false;
}

socket_t tcp_connect(const SshLogin& login) {
  const std::string& host = login.host;
  std::string port_text = std::to_string(login.port);
  const char* hop = login.hop ? "跳板机" : "";
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  int rc = getaddrinfo(host.c_str(), port_text.c_str(), &hints, &res);
  if (rc != 0) {
#ifdef EAI_SYSTEM
    if (rc == EAI_SYSTEM) throw_connect_error(login, port_text, errno);
#endif
    throw DeployError(strprintf("无法连接%s %s:%s（找不到这个地址：%s）", hop, host.c_str(),
                                port_text.c_str(), resolve_error_text(rc).c_str()),
                      login.hop
                          ? "检查跳板机地址是否写对；填的是域名时，检查本机能否解析它（DNS）"
                          : "检查服务器地址是否写对；填的是域名时，检查本机能否解析它（DNS）");
  }
  std::unique_ptr<addrinfo, void (*)(addrinfo*)> guard(res, freeaddrinfo);
  double deadline = mono_now() + kConnectTimeout;
#ifdef _WIN32
  int last_err = WSAECONNREFUSED;
#else
  int last_err = ECONNREFUSED;
#endif
  bool timed_out = false;
  for (addrinfo* ai = res; ai; ai = ai->ai_next) {
    sock_t fd = open_nonblocking_socket(ai->ai_family, ai->ai_socktype, ai->ai_protocol);
    if (fd == kNoSocket) {
      last_err = last_socket_error();
      continue;
    }
    rc = ::connect(fd, ai->ai_addr, static_cast<socklen_t>(ai->ai_addrlen));
    int err = rc == 0 ? 0 : last_socket_error();
    if (rc != 0 && connect_under_way(err)) {
      pollfd p{fd, POLLOUT, 0};
      int left = static_cast<int>((deadline - mono_now()) * 1000);
      int pr = left > 0 ? poll_sockets(&p, 1, left) : 0;
      if (pr == 0) {
        timed_out = true;
        close_socket(fd);
        break;
      }
      err = 0;
      socklen_t len = sizeof err;
      getsockopt(fd, SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&err), &len);
      rc = err == 0 ? 0 : -1;
    }
    if (rc != 0) {
      last_err = err;
      close_socket(fd);
      continue;
    }
    set_blocking(fd, true);
    set_int_option(fd, IPPROTO_TCP, TCP_NODELAY, 1);
    // Idle connections (a job waiting for the operator) stay open through
    // NAT and firewalls, and a dead peer is noticed.
    set_keepalive(fd, 30, 10, 6);
    // A send buffer as large as the system allows: what the kernel tunes
    // by itself holds back a package upload on a long link (the data in
    // flight is bounded by it).
    set_int_option(fd, SOL_SOCKET, SO_SNDBUF, 16 << 20);
    return fd;
  }
  if (timed_out) {
    throw DeployError(strprintf("连接%s %s:%s 超时", hop, host.c_str(), port_text.c_str()),
                      login.hop ? "检查跳板机的 IP/端口是否正确、网络是否通、防火墙是否放行 SSH"
                                : "检查 IP/端口是否正确、网络是否通、防火墙是否放行 SSH");
  }
  throw_connect_error(login, port_text, last_err);
}

bool cpu_has_aes() {
#if defined(__x86_64__) || defined(__i386__)
  return __builtin_cpu_supports("aes") && __builtin_cpu_supports("pclmul");
#elif defined(__aarch64__) && defined(__linux__)
  return (getauxval(AT_HWCAP) & HWCAP_AES) != 0;
#elif defined(__aarch64__) && defined(__APPLE__)
  return true;  // every Apple processor has them
#else
  return false;
#endif
}

std::string cipher_order(bool aes_instructions) {
  // With the AES instructions AES-GCM moves bulk data (package uploads)
  // well over a third faster than chacha20-poly1305; without them it is
  // the slower one. The same ciphers are offered either way, only their
  // order changes, and the CTR modes stay for servers that have neither.
  return aes_instructions ? "aes128-gcm@openssh.com,aes256-gcm@openssh.com,"
                            "chacha20-poly1305@openssh.com,aes256-ctr,aes192-ctr,aes128-ctr"
                          : "chacha20-poly1305@openssh.com,aes128-gcm@openssh.com,"
                            "aes256-gcm@openssh.com,aes256-ctr,aes192-ctr,aes128-ctr";
}

SshSession start_session(socket_t fd, const SshLogin& login) {
  SshSession session(ssh_new());
  if (!session) {
    close_socket(fd);
    throw DeployError("SSH 握手失败：无法创建会话");
  }
  ssh_session s = session.get();
  if (ssh_options_set(s, SSH_OPTIONS_FD, &fd) != SSH_OK) {
    close_socket(fd);
    throw DeployError(strprintf("SSH 连接设置失败：FD（%s）", ssh_get_error(s)));
  }
  // From here libssh owns the socket and closes it with the session.
  int verbosity = SSH_LOG_NOLOG;
  int no = 0, yes = 1;
  // The banner and key-exchange limits follow the test clock like every wait.
  long handshake = std::max(1L, std::lround(kHandshakeTimeout / time_scale()));
  std::string order = hostkey_order(login.host_key ? login.host_key->value_or("") : "");
  set_option(s, SSH_OPTIONS_LOG_VERBOSITY, &verbosity, "LOG_VERBOSITY");
  // Nothing from the operator's own ssh configuration or known_hosts
  // decides how we connect; the pin lives in the host's record.
  set_option(s, SSH_OPTIONS_PROCESS_CONFIG, &no, "PROCESS_CONFIG");
  set_option(s, SSH_OPTIONS_HOST, login.host.c_str(), "HOST");
  set_option(s, SSH_OPTIONS_USER, login.user.c_str(), "USER");
  set_option(s, SSH_OPTIONS_KNOWNHOSTS, "/dev/null", "KNOWNHOSTS");
  set_option(s, SSH_OPTIONS_GLOBAL_KNOWNHOSTS, "/dev/null", "GLOBAL_KNOWNHOSTS");
  set_option(s, SSH_OPTIONS_HOSTKEYS, order.c_str(), "HOSTKEYS");
  set_option(s, SSH_OPTIONS_TIMEOUT, &handshake, "TIMEOUT");
  set_option(s, SSH_OPTIONS_NODELAY, &yes, "NODELAY");
  const std::string ciphers = cipher_order(cpu_has_aes());
  set_option(s, SSH_OPTIONS_CIPHERS_C_S, ciphers.c_str(), "CIPHERS_C_S");
  set_option(s, SSH_OPTIONS_CIPHERS_S_C, ciphers.c_str(), "CIPHERS_S_C");
  if (ssh_connect(s) != SSH_OK) throw handshake_error(s, login);
  return session;
}

void check_host_key(ssh_session s, SshLogin& login) {
  const std::string prefix = login.hop ? login.who() + " " : "";
  ssh_key raw = nullptr;
  if (ssh_get_server_publickey(s, &raw) != SSH_OK || !raw) {
    throw DeployError(strprintf("%sSSH 握手失败：%s", prefix.c_str(), ssh_get_error(s)));
  }
  SshKey key(raw);
  char* blob64 = nullptr;
  if (ssh_pki_export_pubkey_base64(key.get(), &blob64) != SSH_OK || !blob64) {
    throw DeployError(prefix + "SSH 握手失败：无法读取服务器公钥");
  }
  std::string blob_b64 = blob64;
  ssh_string_free_char(blob64);
  unsigned char* hash = nullptr;
  size_t hlen = 0;
  if (ssh_get_publickey_hash(key.get(), SSH_PUBLICKEY_HASH_SHA256, &hash, &hlen) != SSH_OK) {
    throw DeployError(prefix + "SSH 握手失败：无法计算服务器指纹");
  }
  std::string fp = b64(hash, hlen);
  ssh_clean_pubkey_hash(&hash);
  while (!fp.empty() && fp.back() == '=') fp.pop_back();
  fp = "SHA256:" + fp;
  std::string pin = std::string(ssh_key_type_to_char(ssh_key_type(key.get()))) + " " + blob_b64;

  std::string pinned = login.host_key->value_or("");
  if (!pinned.empty() && pinned == pin) return;
  const char* what = login.hop ? "跳板机" : "服务器";
  if (!pinned.empty()) {
    fail(strprintf("%s %s 的身份指纹和上次不一样！", what, login.host.c_str()));
    std::string old_fp = login.host_key_fp->value_or("");
    info(strprintf("上次：%s", old_fp.empty() ? "?" : old_fp.c_str()));
    info(strprintf("这次：%s", fp.c_str()));
    info(strprintf("可能是%s重装过系统；也可能连到了别的机器（有被冒充的风险）。", what));
    if (!confirm_typed(strprintf("确认是%s重装导致、继续连接", what), "继续")) {
      throw HostKeyError(login.hop ? strprintf("已中止：跳板机 %s 的指纹不符", login.host.c_str())
                                   : std::string("已中止：服务器指纹不符"));
    }
  } else if (login.hop) {
    info(strprintf("首次连接跳板机 %s，指纹 %s", login.host.c_str(), fp.c_str()));
  } else {
    info(strprintf("首次连接 %s，服务器指纹 %s", login.host.c_str(), fp.c_str()));
  }
  *login.host_key = pin;
  *login.host_key_fp = fp;
  if (login.dirty) *login.dirty = true;
}

void authenticate(ssh_session s, SshLogin& login) {
  login.asked_code = false;
  login.sent_password = false;
  login.auth_round_trips = 0;
  if (login.auth == AuthMethod::key) {
    SshKey key = load_pkey(login.key_file, login.key_passphrase);
    int rc = ssh_userauth_publickey(s, nullptr, key.get());
    login.auth_round_trips += 3;  // the service request and the key's (as measured)
    auth_fail(s, rc);
    if (rc != SSH_AUTH_SUCCESS) throw AuthRejected{-1, login.asked_code, login.sent_password};
    return;
  }
  // A password login asks for a missing password before anything is sent;
  // a keyboard-interactive one only when a prompt wants it.
  if (login.auth == AuthMethod::password) password_of(login);
  int rc = ssh_userauth_none(s, nullptr);
  login.auth_round_trips += 3;  // the service request and the method list
  auth_fail(s, rc);
  if (rc == SSH_AUTH_SUCCESS) return;
  int methods = ssh_userauth_list(s, nullptr);
  bool kbdint_first = login.auth == AuthMethod::kbdint;
  if ((methods & SSH_AUTH_METHOD_PASSWORD) &&
      !(kbdint_first && (methods & SSH_AUTH_METHOD_INTERACTIVE))) {
    login.sent_password = true;
    rc = ssh_userauth_password(s, nullptr, password_of(login).c_str());
    login.auth_round_trips += 1;
    auth_fail(s, rc);
    if (rc != SSH_AUTH_SUCCESS) throw AuthRejected{-1, login.asked_code, login.sent_password};
    return;
  }
  if (methods & SSH_AUTH_METHOD_INTERACTIVE) {
    rc = kbdint_exchange(s, login);
    auth_fail(s, rc);
    // A server that wants a further method after this one (a partial
    // success) has not let us in either.
    if (rc != SSH_AUTH_SUCCESS) throw AuthRejected{-1, login.asked_code, login.sent_password};
    return;
  }
  std::string allowed = join(auth_method_names(methods), ", ");
  if (login.hop) {
    throw DeployError(
        strprintf("%s 不允许密码登录（允许的方式：%s）", login.who().c_str(), allowed.c_str()),
        std::string("请把这一级跳板机的登录方式改成「密钥文件」后重新添加服务器"));
  }
  throw DeployError(strprintf("服务器不允许密码登录（允许的方式：%s）", allowed.c_str()),
                    "请删除这台服务器后重新添加，登录方式选「密钥文件」");
}

}  // namespace ondrix
