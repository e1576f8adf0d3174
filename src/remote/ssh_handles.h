// Owning handles for libssh objects, and the pieces of Remote that need
// libssh types. Internal to src/remote (and its tests).
#pragma once

#include <libssh/callbacks.h>
#include <libssh/libssh.h>
#include <libssh/sftp.h>

#include <memory>
#include <optional>
#include <string>

#include "remote/remote.h"

namespace ondrix {

struct SshSessionFree {
  void operator()(ssh_session s) const {
    // libssh closes a socket it was handed (SSH_OPTIONS_FD) no more: taken
    // back from the session, it is libssh's own again, which ssh_disconnect
    // closes, once, whatever state the session is in.
    ssh_options_set(s, SSH_OPTIONS_FD, nullptr);
    ssh_disconnect(s);
    ssh_free(s);
  }
};
struct SshChannelFree {
  void operator()(ssh_channel c) const {
    if (ssh_channel_is_open(c)) ssh_channel_close(c);
    ssh_channel_free(c);
  }
};
struct SftpSessionFree {
  void operator()(sftp_session s) const { sftp_free(s); }
};
struct SftpFileFree {
  void operator()(sftp_file f) const { sftp_close(f); }
};
struct SftpAttrFree {
  void operator()(sftp_attributes a) const { sftp_attributes_free(a); }
};
struct SshKeyFree {
  void operator()(ssh_key k) const { ssh_key_free(k); }
};

using SshSession = std::unique_ptr<ssh_session_struct, SshSessionFree>;
using SshChannel = std::unique_ptr<ssh_channel_struct, SshChannelFree>;
using SftpSession = std::unique_ptr<sftp_session_struct, SftpSessionFree>;
using SftpFile = std::unique_ptr<sftp_file_struct, SftpFileFree>;
using SftpAttr = std::unique_ptr<sftp_attributes_struct, SftpAttrFree>;
using SshKey = std::unique_ptr<ssh_key_struct, SshKeyFree>;

class JumpChain;
struct JumpChainFree {
  void operator()(JumpChain* c) const;  // jump.cc
};

struct Remote::Impl {
  // The jump hosts the session runs through, when the server has any. The
  // SFTP client is declared after the session, and the session after the
  // chain, so that each is released before what it runs over.
  std::unique_ptr<JumpChain, JumpChainFree> chain;
  SshSession session;
  SftpSession sftp;
  // The SFTP client failed with the connection: replaced on next use, not
  // at once, because files opened on it are still closed through it.
  bool sftp_stale = false;
  double last_keepalive = 0;
  bool authenticated = false;
  // The time limit (seconds) of blocking calls on this connection.
  long io_timeout = 90;
  // Requests that waited for the server's answer, as round trips (several
  // sent together count once): what a slow link makes slow. Kept across
  // reconnections; Remote::round_trips reads it.
  long round_trips = 0;
  // The shortest answer to a channel open seen so far (seconds): the
  // link's round trip as this connection measured it; 0 before the first.
  double rtt = 0;
};

// Records a command's exit status (or that it was killed by a signal) as it
// arrives, so that nobody needs the blocking ssh_channel_get_exit_status on
// a running command. Must stay in place while attached.
struct ExitWatch {
  bool done = false;
  int code = -1;
  ssh_channel_callbacks_struct cb{};
  ssh_channel ch = nullptr;
  void attach(ssh_channel c);
  ExitWatch() = default;
  ExitWatch(const ExitWatch&) = delete;
  ExitWatch& operator=(const ExitWatch&) = delete;
  // libssh may keep a freed channel until the server closes it and then
  // still call its callbacks: detach them before this struct goes away,
  // and before the channel is freed. Declare the watch after the channel
  // handle so that it goes first on every path.
  void detach() {
    if (ch) ssh_remove_channel_callbacks(ch, &cb);
    ch = nullptr;
  }
  ~ExitWatch() { detach(); }
};

// Loads a private key file: "私钥文件不存在：%s" when it is missing,
// "私钥有密码保护，请在服务器管理里填写私钥密码" when it is encrypted and no
// passphrase was given, "无法读取私钥：%s" otherwise.
SshKey load_pkey(const std::string& path, const std::optional<std::string>& passphrase);

// Sets one session option; throws DeployError "SSH 连接设置失败：NAME（…）"
// when the library refuses it.
void set_option(ssh_session s, ssh_options_e opt, const void* value, const char* name);

// While the job waits for the operator: the keepalive below, and the
// server's own keepalive requests read and answered, so that a server with
// ClientAliveInterval keeps the idle connection.
void keep_idle_alive(Remote::Impl& impl);

// Sends an SSH_MSG_IGNORE when 15 seconds passed since the last one, so that
// idle-looking transfers and waits keep NAT and firewalls open.
void keepalive_tick(Remote::Impl& impl);

// Text decoded as UTF-8, each bad byte replaced by U+FFFD.
std::string utf8_replace(const std::string& s);

// Counts `n` round trips on this connection and in the process's tally
// (Remote::round_trips, Remote::all_round_trips).
void add_round_trips(Remote::Impl& impl, long n);

// Keeps `seconds`, the time one channel open took, as the link's round trip
// when it is the shortest seen (Impl::rtt).
void note_round_trip(Remote::Impl& impl, double seconds);

// Whether the transport (and the jump hosts it runs through) is still alive.
bool transport_alive(const Remote::Impl& impl);

}  // namespace ondrix
