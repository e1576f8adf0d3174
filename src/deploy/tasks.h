// Detached server tasks: the steps that must not stop half-way (stop,
// back up, swap, start; restore a backup) run as a bash script that lives
// on when the SSH connection drops. run_detached writes the script into
// the staging folder, starts it detached from the session and follows its
// log until it writes its final status word.
//
// Files of a task named <name>, all in the staging folder:
//   <name>.sh          the script (written over SFTP, mode 0700)
//   <name>.log         everything it prints, stdout and stderr together
//   <name>.status      RUNNING, then OK or FAIL:<code>
//   <name>.status.pid  the pid of the bash that runs it
// A line of a task's output that begins with ">> " is a progress message
// for the operator; every other line is server output.
//
// Everything here runs on the job thread that owns the Remote.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ondrix {

class Remote;

// Where the staging folder of an installation is: "<inst_dir>/.ondrix-staging"
// for root, "<home>/.ondrix-staging/<product>" for any other login (home as
// SFTP reports it). The callers create it before use.
std::string staging_dir(Remote& r, const std::string& product, const std::string& inst_dir);

// Returns when no task of the staging folder is running; otherwise throws
// DeployError "服务器上的%s任务还在后台执行，请等它结束后再操作" naming the task
// ("升级", "回滚", or nothing for another name) with its log in the hint.
// A status of RUNNING counts only while its recorded process lives. A check
// that did not run to its end (sudo refused, say) throws ScriptFailed.
void ensure_no_remote_task(Remote& r, const std::string& staging);

// Runs `script` (the body; it writes its final word into "$ST") as the task
// `name` and returns the final status word ("OK", "FAIL:swap", or
// "FAIL:killed" when the task died without one). Its progress lines reach
// the job's timeline as they are written. A dropped connection, or a look
// that got no answer within its time limit (a silent link), is reconnected
// and the log picked up where it was left. Throws the busy
// error above; the command failure "启动后台任务失败…" when the launch fails;
// DeployError "后台任务超过 %d 分钟未结束…" after `timeout` seconds; and, when
// the operator stops the job, DeployError "已停止等待（服务器上的任务仍在继续执行，
// 不受影响）": the task itself is never touched.
std::string run_detached(Remote& r, const std::string& staging, const std::string& name,
                         const std::string& script, int timeout = 7200);

// The polling loop of run_detached: `lp` and `stp` are the log and status
// paths, `t0` the mono_now() of the launch. Lets JobCancelled through.
std::string _poll_task(Remote& r, const std::string& lp, const std::string& stp, double t0,
                       int timeout);

// Tests: the time limit (seconds) of one look at a task, 60 unless a test
// shortens it. A look that runs into it counts as a lost connection.
void _set_look_timeout(int seconds);

// One output line of a task as an event: trailing white space removed, an
// empty line dropped, a ">> " line an info event with the rest, any other a
// server-output line.
void _print_task_line(const std::string& line);

// Whether the server has both tar and gzip (checked with sudo).
bool have_archive_tools(Remote& r);

// ---------------------------------------------------------------------------
// The pieces of the above that need no server (tested by themselves).

// The whole task script: "#!/bin/bash", the prelude, the status file, the
// RUNNING word and the pid, then the body.
std::string task_script(const std::string& status_path, const std::string& body);

// Whether a (trimmed) status text is a final word.
bool status_final(std::string_view status);

// What one look at a task printed (task_poll.sh). With the liveness test
// asked for, the look first tests whether the task's recorded bash still
// lives ("alive=1" or "alive=0"). Unless the task is gone, it then waits on
// the server, up to WAIT tenths of a second, until the log's size differs
// from SEEN (the size at the last look) or the status is final; but after
// a look that brought news for at least HOLD tenths, so that a task that
// prints all the time is looked at twice a second, not in a flood. Then it
// prints the status, the log's size, "next=" and, after a line "data:",
// the log from byte OFF to that size exactly as it is. The status is read
// before the log, so that a final status comes with every line written
// before it.
struct TaskRead {
  std::optional<bool> alive;  // only when the liveness test was asked for
  std::string status;         // trimmed
  long long size = 0;         // of the log, in bytes
  long long next = 0;         // byte just past the last line break read
  std::string data;           // the log from the asked offset to `size`
};
// nullopt for output that is not a complete look (a header missing or
// malformed, the data marker absent).
std::optional<TaskRead> parse_task_read(std::string_view payload);

// The reader's place in a task's log. Only complete lines are taken as
// shown; an unfinished last line waits for its line break or for the end
// of the task. The place moves only with a look that arrived whole, so a
// look lost with the connection repeats nothing and loses nothing.
class TaskLogCursor {
 public:
  long long offset() const { return offset_; }
  long long seen() const { return seen_; }
  // The lines of `read` to show: the complete ones, and with `last` (the
  // task has ended) the unfinished one too.
  std::vector<std::string> take(const TaskRead& read, bool last);

 private:
  long long offset_ = 0;  // bytes of the log already shown
  long long seen_ = -1;   // the log's size at the last look
};

}  // namespace ondrix
