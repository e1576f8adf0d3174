// The session-log records of one server command: the command line before
// it runs, and its exit code with the tails of its output after. Text
// functions (the caller writes the records), so that every runner of
// server commands logs them alike. Besides the log masking they hide the
// calling thread's hidden texts (core/output.h hide_secret), always before
// anything is cut. Safe from any thread.
#pragma once

#include <string>

namespace ondrix {

// "  [<host>] $ " and the command cut to its first 600 characters (see
// log_command_text), hidden texts and masked secrets replaced by ***.
std::string command_log_line(const std::string& host, const std::string& cmd);

// "    → exit <code>"; then, when stdout is not blank, its last 1500
// characters on lines indented by four spaces; then, when stderr is not
// blank, "    [stderr] " and its last 800 characters. Each output is rid
// of terminal colours, trimmed, rid of hidden texts and masked before it is
// cut, so that neither a colour code nor a cut through a secret's name can
// leave its value readable, and the whole record is masked once more.
// Characters are counted as UTF-8 code points.
std::string command_log_record(int code, const std::string& out, const std::string& err);

// The last `n` characters (UTF-8 code points) of `s`.
std::string last_chars(const std::string& s, size_t n);

}  // namespace ondrix
