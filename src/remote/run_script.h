// The one way to run a server script that reads something: render the
// embedded script with every value shell-quoted, run it through
// Remote::run, and accept its output only when it ran to the end (exit
// status 0 and the closing line, core/scripts.h). Anything else is a failed
// read and raises ScriptFailed (a DeployError); it never passes for an empty answer, so a
// refused sudo or a killed command cannot look like "nothing there".
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "core/errors.h"
#include "core/json.h"
#include "core/scripts.h"

namespace ondrix {

class Remote;
struct RunResult;

// A script that ran but did not finish as it must: exit status not 0, or
// the closing line missing. Callers for which a failed read is harmless
// (a clean-up that simply runs again next time) catch this one alone.
class ScriptFailed : public DeployError {
 public:
  using DeployError::DeployError;
};

struct ScriptRun {
  // Names the read in the failure message, which is `what` + "失败…"
  // ("查找 OndrixReport 的安装位置").
  std::string what;
  bool sudo = false;
  int timeout = 60;  // seconds
  // Each output line as it arrives (progress lines of a long read); the
  // result is still the whole output.
  std::function<void(const std::string&)> on_line;
};

// The script's output before its closing line. Throws ScriptFailed for a
// failed read; the errors of Remote::run (time limit, lost connection, sudo
// that cannot be set up, JobCancelled) pass through unchanged.
std::string run_script_text(Remote& r, const std::string& name, const ScriptValues& values,
                            const ScriptRun& how);
// parse_kv of run_script_text.
Json run_script(Remote& r, const std::string& name, const ScriptValues& values,
                const ScriptRun& how);

// One script of a batch: the embedded script, its values, and how it runs.
struct ScriptPiece {
  std::string name;
  ScriptValues values;
  ScriptRun how;
};

// Runs the pieces as one command, all at the same time on the server (with
// sudo when any of them asks for it), and gives each one's output before its
// closing line, in order: the round trips of one script instead of one per
// piece. Each piece is judged by the rule of run_script_text, and the first
// one that failed, in order, raises its ScriptFailed; a batch refused as a
// whole (sudo) is the failure of its first piece with sudo. `on_line` of the
// pieces is not called.
std::vector<std::string> run_scripts(Remote& r, const std::vector<ScriptPiece>& pieces);
// parse_kv of each output of run_scripts.
std::vector<Json> run_scripts_kv(Remote& r, const std::vector<ScriptPiece>& pieces);

// The command text of a batch whose outputs end with lines "<mark> <exit
// status>", and the reading of its run: the halves of run_scripts, apart so
// that they can be tested without a server.
std::string batch_source(const std::vector<ScriptPiece>& pieces, const std::string& mark);
std::vector<std::string> batch_results(const RunResult& res, const std::vector<ScriptPiece>& pieces,
                                       const std::string& mark);

// What a finished run printed before its closing line, or ScriptFailed
// when the run failed (exit status not 0, closing line missing). The rule
// of run_script_text, apart so that it can be tested without a server.
std::string script_result(const RunResult& res, const ScriptRun& how);

}  // namespace ondrix
