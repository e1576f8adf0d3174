// The server-free parts of detached tasks: the task script, the one-command
// look at a task (task_poll.sh run by this computer's bash), the reader's
// place in the log, the busy test and the line events. The launch, the
// reconnection and the liveness verdict are tested on the bench.
#include "deploy/tasks.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "core/scripts.h"
#include "remote/remote.h"
#include "support/local_bash.h"
#include "support/scripted_job.h"

namespace fs = std::filesystem;

namespace ondrix {
namespace {

// A pid that is certainly not running: a child that has been reaped.
pid_t dead_pid() {
  pid_t p = fork();
  if (p == 0) _exit(0);
  waitpid(p, nullptr, 0);
  return p;
}

TEST(TaskScript, HeaderInOrderThenBody) {
  const std::string st = "/opt/a b/.ondrix-staging/upgrade.status";
  const std::string head = render(script_text("task_header.sh"), {{"status", st}});
  EXPECT_EQ(task_script(st, "finish OK"),
            std::string("#!/bin/bash\n") + PRELUDE + head + "finish OK\n");
  // What the header does, comments aside, in this order.
  std::vector<std::string> lines;
  for (const std::string& line : split_lines(head)) {
    if (!line.empty() && line[0] != '#') lines.push_back(line);
  }
  EXPECT_EQ(lines, (std::vector<std::string>{"ST='/opt/a b/.ondrix-staging/upgrade.status'",
                                             "echo RUNNING >\"$ST\"", "echo $$ >\"$ST.pid\""}));
}

TEST(TaskScript, RunsAndLeavesItsWordAndPid) {
  LocalBash bash("task-script");
  const fs::path st = bash.root() / "t.status";
  std::ofstream(st) << "OK\n";  // an old word is replaced at once
  bash.write(bash.root() / "t.sh",
             task_script(st.string(), "[ \"$(cat \"$ST\")\" = RUNNING ] && echo \"$1\" > \"$ST\""));
  bash.run("bash " + shell_quote((bash.root() / "t.sh").string()) + " FAIL:swap");
  std::ifstream in(st);
  std::string word;
  std::getline(in, word);
  EXPECT_EQ(word, "FAIL:swap");
  std::ifstream pid(bash.root() / "t.status.pid");
  long long n = 0;
  pid >> n;
  EXPECT_GT(n, 1);
}

TEST(TaskStatus, FinalWords) {
  for (const char* s : {"OK", " OK\n", "FAIL:swap", "FAIL:killed", "FAIL"}) {
    EXPECT_TRUE(status_final(s)) << s;
  }
  for (const char* s : {"RUNNING", "", "ok", " ", "RUNNING\nOK"}) {
    EXPECT_FALSE(status_final(s)) << s;
  }
}

TEST(TaskRead, ParsesOnlyACompleteHeader) {
  const std::string good = "alive=0\nstatus=RUNNING\nsize=12\nnext=4\ndata:\nabc\ndef";
  std::optional<TaskRead> r = parse_task_read(good);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->alive, false);
  EXPECT_EQ(r->status, "RUNNING");
  EXPECT_EQ(r->size, 12);
  EXPECT_EQ(r->next, 4);
  EXPECT_EQ(r->data, "abc\ndef");
  // Data may hold anything, header-like lines included.
  r = parse_task_read("status=\nsize=0\nnext=0\ndata:\nstatus=OK\ndata:\n");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, "");
  EXPECT_FALSE(r->alive);
  EXPECT_EQ(r->data, "status=OK\ndata:\n");
  // Blank lines before the header are sudo's (behind a terminal).
  r = parse_task_read("\n\nstatus=OK\nsize=0\nnext=0\ndata:\n");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, "OK");
  // Every cut before the data marker, and every damaged header, is refused.
  const size_t marker = good.find("data:\n") + 6;
  for (size_t n = 0; n < marker; ++n) {
    EXPECT_FALSE(parse_task_read(good.substr(0, n))) << n;
  }
  for (const char* bad :
       {"status=OK\nsize=x\nnext=0\ndata:\n", "status=OK\nsize=-1\nnext=0\ndata:\n",
        "size=1\nnext=0\ndata:\n", "status=OK\nnext=0\ndata:\n", "status=OK\nsize=1\ndata:\n",
        "status=OK\nsize=1\nnext=0\nwhat=1\ndata:\n",
        "status=OK\nsize=1\nnext=0\nalive=yes\ndata:\n", "status=OK\nsize=1\nnext=0\ndata\n",
        "junk\nstatus=OK\nsize=1\nnext=0\ndata:\n"}) {
    EXPECT_FALSE(parse_task_read(bad)) << bad;
  }
}

// task_poll.sh on this computer against a log and status it writes itself.
class TaskLook : public ::testing::Test {
 protected:
  TaskLook() { bash_.tool("tail"); }
  void write(const std::string& file, const std::string& text, bool append = false) {
    std::ofstream(bash_.root() / file, append ? std::ios::app | std::ios::binary : std::ios::binary)
        << text;
  }
  TaskRead look(const TaskLogCursor& c, bool alive = false, int wait_tenths = 0,
                int hold_tenths = 0) {
    LocalBash::Result r =
        bash_.run(script_source("task_poll.sh", {{"log", (bash_.root() / "t.log").string()},
                                                 {"status", (bash_.root() / "t.status").string()},
                                                 {"offset", std::to_string(c.offset())},
                                                 {"seen", std::to_string(c.seen())},
                                                 {"wait", std::to_string(wait_tenths)},
                                                 {"hold", std::to_string(hold_tenths)},
                                                 {"alive", alive ? "1" : "0"}}));
    EXPECT_EQ(r.code, 0);
    std::optional<std::string> payload = script_payload(r.out);
    EXPECT_TRUE(payload) << r.out;
    std::optional<TaskRead> read = parse_task_read(payload.value_or(""));
    EXPECT_TRUE(read) << r.out;
    return read.value_or(TaskRead{});
  }
  // One look, the lines it lets the reader show.
  std::vector<std::string> take(TaskLogCursor& c, bool alive = false) {
    TaskRead r = look(c, alive);
    return c.take(r, status_final(r.status));
  }
  using Lines = std::vector<std::string>;
  LocalBash bash_{"task-look"};
};

TEST_F(TaskLook, LinesShownOnceAndWholeAcrossLooks) {
  TaskLogCursor c;
  EXPECT_EQ(take(c), Lines{});  // neither log nor status yet
  write("t.status", "RUNNING\n");
  write("t.log", ">> 正在停止\nhalf of a li");
  EXPECT_EQ(take(c), Lines{">> 正在停止"});
  EXPECT_EQ(take(c), Lines{});  // the unfinished line waits
  // A line ending mid-character ("中" is three bytes) comes out whole later.
  write("t.log", "ne\n\xe4\xb8", true);
  EXPECT_EQ(take(c), Lines{"half of a line"});
  write("t.log", "\xad\xe6\x96\x87\r\n\nlast without break", true);
  EXPECT_EQ(take(c), (Lines{"中文\r", ""}));
  // A final status brings the unfinished last line along.
  write("t.status", "FAIL:swap\n");
  EXPECT_EQ(take(c), Lines{"last without break"});
  EXPECT_EQ(look(c).status, "FAIL:swap");
}

TEST_F(TaskLook, OffsetCountsServerBytesNotTheDecodedText) {
  // A bad byte becomes a three-byte replacement character in the decoded
  // text; the next look must still begin right after the line break.
  write("t.status", "RUNNING\n");
  write("t.log", "bad \xff byte\n");
  TaskLogCursor c;
  TaskRead r = look(c);
  EXPECT_EQ(r.next, 11);  // bytes, the bad one counted once
  size_t at = r.data.find('\xff');
  ASSERT_NE(at, std::string::npos);
  r.data.replace(at, 1, "\xef\xbf\xbd");
  EXPECT_EQ(c.take(r, false), Lines{"bad \xef\xbf\xbd byte"});
  write("t.log", "next\n", true);
  EXPECT_EQ(take(c), Lines{"next"});
}

TEST_F(TaskLook, AnUnansweredLookChangesNothing) {
  // A look lost with the connection is simply taken again: the place in the
  // log moves only with a look that arrived.
  write("t.status", "RUNNING\n");
  write("t.log", "1\n2\n");
  TaskLogCursor c;
  (void)look(c);  // lost on the way
  write("t.log", "3\n", true);
  EXPECT_EQ(take(c), (Lines{"1", "2", "3"}));
}

TEST_F(TaskLook, WaitsOnTheServerUntilTheLogChanges) {
  write("t.status", "RUNNING\n");
  write("t.log", "one\n");
  TaskLogCursor c;
  EXPECT_EQ(take(c), Lines{"one"});
  // Nothing new: the look waits, and returns with what is written meanwhile.
  std::thread writer([this] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    write("t.log", "two\n", true);
  });
  TaskRead r = look(c, false, 100);
  writer.join();
  EXPECT_EQ(c.take(r, false), Lines{"two"});
  // After news, a look holds on a while to gather what follows.
  write("t.log", "three\n", true);
  auto t = std::chrono::steady_clock::now();
  std::thread more([this] {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    write("t.log", "four\n", true);
  });
  r = look(c, false, 100, 5);
  more.join();
  EXPECT_GE(std::chrono::steady_clock::now() - t, std::chrono::milliseconds(400));
  EXPECT_EQ(c.take(r, false), (Lines{"three", "four"}));
  // With no news at all it gives up after its wait (1.5 s here).
  t = std::chrono::steady_clock::now();
  r = look(c, false, 15);
  EXPECT_GE(std::chrono::steady_clock::now() - t, std::chrono::milliseconds(1400));
  EXPECT_EQ(c.take(r, false), Lines{});
}

TEST_F(TaskLook, LivenessOfTheRecordedBash) {
  write("t.status", "RUNNING\n");
  TaskLogCursor c;
  EXPECT_EQ(look(c, true).alive, false);  // no pid file
  write("t.status.pid", std::to_string(getpid()) + "\n");
  EXPECT_EQ(look(c, true).alive, true);
  write("t.status.pid", std::to_string(dead_pid()) + "\n");
  TaskRead r = look(c, true, 100);  // gone: no wait for news
  EXPECT_EQ(r.alive, false);
  EXPECT_EQ(r.status, "RUNNING");
  EXPECT_EQ(look(c).alive, std::nullopt);  // not asked
}

TEST(TaskBusy, OnlyALiveRunningTaskIsBusy) {
  LocalBash bash("task-busy");
  const fs::path s = bash.root() / "stage dir";
  fs::create_directories(s / "dir.status");
  auto file = [&](const std::string& name, const std::string& text) {
    std::ofstream(s / name) << text;
  };
  const std::string alive = std::to_string(getpid()) + "\n";
  file("upgrade.status", "RUNNING\n");
  file("upgrade.status.pid", alive);
  file("stale.status", "RUNNING\n");
  file("stale.status.pid", std::to_string(dead_pid()) + "\n");
  file("nopid.status", "RUNNING\n");
  file("done.status", "OK\n");
  file("done.status.pid", alive);
  file("more.status", "RUNNING now\n");
  file("more.status.pid", alive);
  file("dir.status.pid", alive);
  LocalBash::Result r = bash.run(script_source("task_busy.sh", {{"staging", s.string()}}));
  ASSERT_TRUE(script_payload(r.out)) << r.out;
  EXPECT_EQ(as_list(parse_kv(*script_payload(r.out))["busy"]),
            std::vector<std::string>{(s / "upgrade.status").string()});
  fs::remove(s / "upgrade.status");
  r = bash.run(script_source("task_busy.sh", {{"staging", s.string()}}));
  EXPECT_EQ(script_payload(r.out), "");
  // A staging folder that does not exist yet holds no task.
  r = bash.run(script_source("task_busy.sh", {{"staging", (s / "none").string()}}));
  EXPECT_EQ(script_payload(r.out), "");
}

TEST(TaskLine, Events) {
  ScriptedJob job;
  {
    CurrentJobScope scope(&job);
    for (const char* line : {">> 正在停止 OndrixReport", "server output  \r", "", "   ", ">>x",
                             ">>  two spaces", "\x1b[31mred\x1b[0m", ">> "}) {
      _print_task_line(line);
    }
  }
  std::vector<std::pair<std::string, std::string>> got;
  for (const Json& e : job.events) got.emplace_back(e["t"], e["text"]);
  EXPECT_EQ(got,
            (std::vector<std::pair<std::string, std::string>>{{"info", "正在停止 OndrixReport"},
                                                              {"log", "server output"},
                                                              {"log", ">>x"},
                                                              {"info", "two spaces"},
                                                              {"log", "red"},
                                                              {"log", ">>"}}));
}

}  // namespace
}  // namespace ondrix
