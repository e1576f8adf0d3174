// The failure vocabulary of every operation.
//
// DeployError and its kin derive from std::exception and are "ordinary
// failures". JobCancelled deliberately does not: a stop request must pass
// through every `catch (const std::exception&)` and only the job runner and
// the few places that turn a stop during a long wait into a message of their
// own (`catch (const JobCancelled&)`) see it.
#pragma once

#include <optional>
#include <stdexcept>
#include <string>

namespace ondrix {

// An operation failed. `what()` is the message for the operator, `hint()`
// what they can do about it.
class DeployError : public std::runtime_error {
 public:
  explicit DeployError(const std::string& message, std::optional<std::string> hint = std::nullopt)
      : std::runtime_error(message), hint_(std::move(hint)) {}
  const std::optional<std::string>& hint() const { return hint_; }

 private:
  std::optional<std::string> hint_;
};

// The server's SSH host key differs from the pinned one.
class HostKeyError : public DeployError {
 public:
  using DeployError::DeployError;
};

// The connection dropped and every attempt to re-establish it failed
// ("与服务器的连接断开且无法恢复"). Code that turns ordinary failures into "no
// answer" must let it pass: the next command would only try again.
class ReconnectFailed : public DeployError {
 public:
  using DeployError::DeployError;
};

// A server command ran into its own time limit ("服务器命令超时（%d 秒）").
// An ordinary failure like any DeployError; a caller whose command only
// waits and may be taken again (a look at a detached task) can tell it
// apart, since on a link that stopped carrying packets this is all it sees.
class CommandTimeout : public DeployError {
 public:
  using DeployError::DeployError;
};

// The operator cancelled a question or gave an answer that cannot be used.
class UserAbort : public std::runtime_error {
 public:
  UserAbort() : std::runtime_error("UserAbort") {}
};

// Broken socket or SSH I/O: the connection dropped, a stream ended early, or
// the SSH library reported a protocol failure. Reconnection loops catch this;
// the job runner turns it into "与服务器的连接中断了".
class ConnectionError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The stop button (or the watchdog). Not a std::exception on purpose.
struct JobCancelled {};

}  // namespace ondrix
