// A product's recent logs on the server (the journal of its unit and its
// own log files) and the one-time setup token that the data-integration
// product prints into them.
//
// The token is a secret: it reaches the job's timeline once (emit_token)
// and never the session log, which gets a fixed masked line instead.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace ondrix {

class Remote;

struct LogPart {
  std::string title;  // "journalctl -u <service>" or the file's relative path
  std::string text;   // colours removed, trailing white space cut
};

// The non-empty log parts, journal first (only when `unit`), then the
// product's log files in catalogue order; `n` lines of each at most.
// Unreadable or empty sources give no part.
std::vector<LogPart> fetch_logs(Remote& r, const std::string& product, const std::string& inst_dir,
                                bool unit, int n = 200);

// Shows the recent logs on the timeline: a step, then the first two parts,
// each under a "—— title ——" line, as server-output lines; "没有找到日志"
// when there are none.
void show_logs(Remote& r, const std::string& product, const std::string& inst_dir, bool unit,
               int n = 60);

struct SetupToken {
  std::optional<std::string> token;
  std::optional<std::string> hint;
};

// The token (or, when the product printed an explanation instead, a hint)
// of the last token line in one log text; both absent without one.
SetupToken extract_setup_token(const std::string& text);

// Reads the logs on the server up to `tries` times (2 seconds apart) and
// returns exactly one of token and hint.
SetupToken find_setup_token(Remote& r, const std::string& product, const std::string& inst_dir,
                            bool unit, int tries = 6);

// Shows the token on the current job's timeline only; the session log gets
// "  [初始化令牌] ***（已显示在界面上，日志里不记录）".
void emit_token(const std::string& token);

}  // namespace ondrix
