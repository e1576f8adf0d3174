// A server reached through jump hosts (bastions). libssh 0.10 has no jump
// support of its own, so the chain is built from its pieces: an SSH session
// to the first hop over TCP; on it a direct-tcpip channel to the next hop
// (or the server); one end of a local socket pair joined to that channel by
// a pump thread; and the next session running over the pair's other end.
// Every byte beyond the operator's computer travels inside the hops'
// encrypted channels; the socket pair never leaves this process.
//
// Internal to src/remote (and its tests).
//
// Threads: one pump thread per hop, started once that hop is logged in and
// its channel is open. From then on the pump alone touches the hop's
// session and channel (it answers the hop's keepalives and sends its own);
// the job thread touches them again only after the pump has been joined, in
// the destructor. Nothing else is shared but each pump's `done` flag.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "remote/ssh_login.h"

namespace ondrix {

class JumpChain {
 public:
  JumpChain();
  // Stops the pumps and closes the hops' channels and sessions, the last
  // hop first. The server's session over the chain must be gone already
  // (or it merely sees its connection end).
  ~JumpChain();
  JumpChain(const JumpChain&) = delete;
  JumpChain& operator=(const JumpChain&) = delete;

  // Logs into each hop in turn (TCP, transport, host key, authentication,
  // with the messages of ssh_login.h naming the hop) and opens the last
  // hop's channel to `host`:`port`. Returns the socket the server's session
  // is to run over; the caller owns it. With `report`, each hop logged in
  // is an ok event ("跳板机 %s 连接正常").
  // Throws AuthRejected with `hop` set, DeployError for every other failure
  // (the forwarding stage: "跳板机 %s 不允许转发连接（AllowTcpForwarding）",
  // "跳板机 %s 连不上 %s:%d（…）", "跳板机 %s 连接 %s:%d 超时"), HostKeyError,
  // UserAbort and JobCancelled from the questions.
  // REQUIRES: called once, on the job thread; `hops` outlives the call.
  socket_t open(std::vector<SshLogin>& hops, const std::string& host, int port,
                bool report = false);

  // Whether every hop's connection and pump still stand.
  bool alive() const;

  struct Link;

 private:
  std::vector<std::unique_ptr<Link>> links_;
};

}  // namespace ondrix
