// One SSH login, the same for a server and for each jump host on the way to
// it: the TCP connection, the transport, the host-key check and the
// authentication, each failure worded for the operator with the stage and,
// for a jump host, the hop it happened on. Internal to src/remote (and its
// tests).
//
// Thread rules: these run on the job thread (they may ask the operator
// through core/output.h); the sessions they make belong to the caller.
#pragma once

#include <optional>
#include <string>

#include "remote/host_record.h"
#include "remote/ssh_handles.h"

namespace ondrix {

// What one login needs and what it learns. The pointers stay owned by the
// caller (the Remote's working copies) and must outlive the login.
struct SshLogin {
  // Texts name "跳板机 user@host" (with ":port" when not 22) instead of the
  // server.
  bool hop = false;
  std::string host;
  int port = 22;
  std::string user = "root";
  AuthMethod auth = AuthMethod::password;
  std::string key_file;
  std::optional<std::string>* host_key = nullptr;  // the pin; written when accepted
  std::optional<std::string>* host_key_fp = nullptr;
  std::string* password = nullptr;  // asked when missing and needed, and kept
  std::string key_passphrase;
  bool* dirty = nullptr;  // set when the pin or the password changed
  // Shown before a one-time code is asked, when this login was made before
  // on the same connection (a code serves one login only); "" for none.
  std::string relogin_note;

  // Set by authenticate: a prompt other than a password was answered by the
  // operator (a wrong answer then counts with the password), and whether
  // the password was sent at all.
  bool asked_code = false;
  bool sent_password = false;
  // Set by authenticate: the requests it waited on, as round trips.
  int auth_round_trips = 0;

  // "ops@10.0.0.1", with ":port" for a hop whose port is not 22.
  std::string name() const;
  // "跳板机 ops@10.0.0.1" for a hop; "root@10.0.0.5" for the server.
  std::string who() const;
};

// The server (hop -1) or jump host `hop` turned the offered credentials
// down; what the login had offered, to word the failure.
struct AuthRejected {
  int hop = -1;
  bool asked_code = false;
  bool sent_password = false;
  // Set by authenticate: the requests it waited on, as round trips.
  int auth_round_trips = 0;
};

// Whether this computer's processor has the AES instructions.
bool cpu_has_aes();
// The ciphers offered, best first: AES-GCM ahead when the processor has the
// AES instructions, chacha20-poly1305 ahead otherwise; the same set either way.
std::string cipher_order(bool aes_instructions);

// Opens a TCP connection with the 15-second limit; returns the socket.
// DeployError "连接 %s:%s 超时", "无法连接 %s:%s（…）" (for a hop "连接跳板机 …",
// "无法连接跳板机 …") with a hint per case.
socket_t tcp_connect(const SshLogin& login);

// A client session over the connected socket `fd` (which it owns from the
// start, also when this throws), with this program's options, after the
// transport handshake: DeployError "SSH 握手失败：…" (for a hop "跳板机 %s
// SSH 握手失败：…") with a reason and a hint.
SshSession start_session(socket_t fd, const SshLogin& login);

// Compares the server's key with the pin; on a first connection or an
// accepted change it writes the pin and sets `dirty`. HostKeyError when the
// operator does not confirm a changed key.
void check_host_key(ssh_session s, SshLogin& login);

// Authenticates by the login's method; throws AuthRejected when the server
// turns the credentials down, DeployError when it offers no usable method,
// ConnectionError when the link broke. Keyboard-interactive prompts that
// are not a password prompt (a one-time code) are asked of the operator,
// with the server's own prompt text, and their answers never kept.
void authenticate(ssh_session s, SshLogin& login);

// Whether a keyboard-interactive prompt asks for the login password (and
// not for a one-time code, a token or anything else).
bool is_password_prompt(const std::string& prompt);

}  // namespace ondrix
