// Opening several channels of one connection at once: the requests go out
// together and their answers are awaited together, so that N channels cost
// the round trips of one instead of N times as many. Internal to
// src/remote; used by the parallel upload and the health requests of
// several products.
//
// Thread rules: like everything on a Remote, these run on the thread that
// owns it. They switch the session to non-blocking mode while they wait and
// back before they return or throw.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "remote/ssh_handles.h"

namespace ondrix {

// A channel and the watch of its exit status (released first).
struct OpenChannel {
  SshChannel ch;
  ExitWatch exit;
};

// Opens one session channel per command and starts the command on it, its
// exit status watched from the start. Throws ConnectionError when the link
// broke, the server refused a channel or a command, or no answer came
// within the connection's time limit; channels already open are closed.
std::vector<std::unique_ptr<OpenChannel>> start_commands(Remote::Impl& impl,
                                                         const std::vector<std::string>& cmds);

// For a command that ended before its work was done (a writer): reads the
// rest of its error output and raises what it means. No message: the link
// broke (ConnectionError, resume); "not found" (or exit status 127) and the
// words of a dd without byte offsets: StreamUnsupported; anything else a
// FileError with the last line's system text (denied when it says so).
[[noreturn]] void channel_failed(Remote::Impl& impl, OpenChannel& c, std::string& err);

// One "direct-tcpip" channel to 127.0.0.1 and the port (originator
// 127.0.0.1, port 0), or why there is none.
struct ForwardChannel {
  SshChannel ch;    // null when the server refused
  int refusal = 0;  // the channel-open failure reason (1: forwarding prohibited)
};

// Opens one forward per port, waiting at most `timeout` seconds for all
// answers (a port whose answer did not come counts as refused). Throws
// ConnectionError when the link broke.
std::vector<ForwardChannel> open_forwards(Remote::Impl& impl, const std::vector<int>& ports,
                                          double timeout);

}  // namespace ondrix
