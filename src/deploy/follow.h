// The live view of a product's log that loses no line: a unit's journal or a
// log file, streamed to the job's timeline until the operator stops it.
//
// The server follows the log with a script of its own (follow_journal.sh,
// follow_file.sh) that tells, after every batch of lines, where in the log
// the batch ends: the journal entry's cursor, or the file (device and inode)
// and the byte just past the batch. A line counts as shown only with the
// place that follows it, so when the connection drops, the view reconnects
// and starts the script again from the last place: nothing is shown twice
// and nothing is skipped. A rotated or cut-short file shows one marked line
// and goes on from the new file's start; lines written to the old file after
// it was renamed are still shown first (also when the rotation happened
// while the connection was down and the old file still lies beside the new
// one).
//
// Runs on the job thread that owns the Remote.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace ondrix {

class Remote;

// What to follow.
struct LogFollow {
  std::string shown;  // "journalctl -u <service>" or the file's path
  std::string unit;   // the unit whose journal is followed; "" for a file
  std::string file;   // the file, when no unit
};

// The marked line shown where a followed file was rotated or cut short.
extern const char* const kLogRotatedLine;

// Follows the log, each line a server-output line (the marked line an info
// line), until the job is stopped (JobCancelled passes) or the server's
// command ends by itself. A dropped or silent connection shows the warning
// "与服务器的连接中断，正在重连 …", reconnects and goes on from the last
// line shown; only a connection that cannot come back ends it
// (Remote::reconnect's ReconnectFailed). The lines wait while the page has
// many still to fetch (wait_for_page), so a burst loses none as long as the
// page polls. Throws the command failure "实时日志失败…" when the server's
// command fails.
void follow_log(Remote& r, const LogFollow& source);

// ---------------------------------------------------------------------------
// The pieces that need no server (tested by themselves).

// The reader's place in the log: a journal cursor, or a file and a byte.
struct FollowPlace {
  std::string cursor;    // journal: the last entry shown ("" before any)
  std::string ident;     // file: "<device>:<inode>" ("" before the start)
  long long offset = 0;  // file: the byte just past the last line shown
};

// One line to show.
struct FollowLine {
  std::string text;
  bool rotated = false;  // the marker: the file was rotated or cut short
};

// Reads the follow scripts' output one line at a time: "|text" lines and
// "@rotated" markers are held until the place after them ("@cursor C",
// "@pos ID OFF") arrives, then handed out and the place taken over; "@alive"
// and anything else count for nothing. Lines held when the connection drops
// are forgotten: they come again from the place.
class FollowReader {
 public:
  std::vector<FollowLine> take(const std::string& line);
  const FollowPlace& place() const { return place_; }
  // Forgets the held lines (the command that printed them has ended).
  void drop_held() { held_.clear(); }

 private:
  FollowPlace place_;
  std::vector<FollowLine> held_;
};

// The script that follows `source` from `place`: the `lines` last lines
// first when the place is empty; a line "@alive" every `beat` seconds (at
// least every 0.02 s) when nothing else comes.
std::string follow_script(const LogFollow& source, const FollowPlace& place, int lines,
                          double beat);

}  // namespace ondrix
