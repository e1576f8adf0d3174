// The live log's server-free parts: the reader of the follow scripts'
// output, and follow_file.sh run by this computer's bash on files here
// (start, news, an unfinished line, rotation with a late writer, a file cut
// short, and every way of coming back after a lost link). The journal, the
// reconnection itself and sudo are tested on the bench.
#include "deploy/follow.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <thread>

#include "core/text.h"

namespace fs = std::filesystem;

namespace ondrix {
namespace {

std::vector<std::string> texts(const std::vector<FollowLine>& lines) {
  std::vector<std::string> out;
  for (const FollowLine& l : lines) out.push_back(l.rotated ? "<rotated>" : l.text);
  return out;
}

TEST(FollowReader, LinesCountOnlyWithThePlaceAfterThem) {
  FollowReader r;
  EXPECT_TRUE(r.take("|a").empty());
  EXPECT_TRUE(r.take("|").empty());
  EXPECT_TRUE(r.take("@alive").empty());
  EXPECT_EQ(texts(r.take("@pos 64768:12 10")), (std::vector<std::string>{"a", ""}));
  EXPECT_EQ(r.place().ident, "64768:12");
  EXPECT_EQ(r.place().offset, 10);
  // A marker waits like a line; the new file's place comes after it.
  r.take("|b");
  r.take("@rotated");
  EXPECT_EQ(texts(r.take("@pos 64768:13 0")), (std::vector<std::string>{"b", "<rotated>"}));
  EXPECT_EQ(r.place().offset, 0);
  // Held lines are forgotten with their command: the place did not move.
  r.take("|c");
  r.drop_held();
  EXPECT_TRUE(r.take("@pos 64768:13 0").empty());
  // The journal's place.
  r.take("|Jan 01 00:00:00 h java[7]: x");
  EXPECT_EQ(texts(r.take("@cursor s=ab;i=3")),
            (std::vector<std::string>{"Jan 01 00:00:00 h java[7]: x"}));
  EXPECT_EQ(r.place().cursor, "s=ab;i=3");
  // Anything else (a sudo line, a broken place) moves nothing and shows
  // nothing; the line keeps waiting for a real place.
  r.take("|d");
  for (const char* noise : {"sudo: a warning", "@pos 64768:13", "@pos 64768:13 x", "@pos  5",
                            "@cursor ", "@pos 1:2 -4"}) {
    EXPECT_TRUE(r.take(noise).empty()) << noise;
  }
  EXPECT_EQ(r.place().offset, 0);
  EXPECT_EQ(texts(r.take("@pos 64768:13 2")), (std::vector<std::string>{"d"}));
}

TEST(FollowScript, EveryValueQuoted) {
  const std::string file = follow_script({.shown = "x", .unit = "", .file = "/srv/a b/'q'.log"},
                                         {.cursor = "", .ident = "1:2", .offset = 42}, 30, 5);
  EXPECT_NE(file.find("F='/srv/a b/'\"'\"'q'\"'\"'.log'\n"), std::string::npos);
  EXPECT_NE(file.find("ID=1:2\nOFF=42\nN=30\nBEAT=250\n"), std::string::npos);
  const std::string journal =
      follow_script({.shown = "x", .unit = "ondrix-datalink", .file = ""},
                    {.cursor = "s=1;i=2 $(reboot)", .ident = "", .offset = 0}, 30, 0.01);
  EXPECT_NE(journal.find("U=ondrix-datalink\nC='s=1;i=2 $(reboot)'\nN=30\nBEAT=1\n"),
            std::string::npos);
}

// follow_file.sh running here, its output read line by line as the job
// reads it.
class LocalFollow {
 public:
  LocalFollow(const fs::path& file, const FollowPlace& from, double beat = 5) {
    const std::string script =
        follow_script({.shown = "", .unit = "", .file = file.string()}, from, 3, beat);
    int fds[2];
    if (pipe(fds) != 0) return;
    pid_ = fork();
    if (pid_ == 0) {
      setpgid(0, 0);
      dup2(fds[1], 1);
      close(fds[0]);
      close(fds[1]);
      execl("/bin/bash", "bash", "-c", script.c_str(), static_cast<char*>(nullptr));
      _exit(127);
    }
    close(fds[1]);
    // Also here, so that the group exists before the destructor signals it.
    if (pid_ > 0) setpgid(pid_, pid_);
    reader_ = std::thread([this, fd = fds[0]] {
      std::string partial;
      char buf[4096];
      for (ssize_t n; (n = read(fd, buf, sizeof buf)) > 0;) {
        partial.append(buf, static_cast<size_t>(n));
        for (size_t nl; (nl = partial.find('\n')) != std::string::npos;) {
          std::string line = partial.substr(0, nl);
          partial.erase(0, nl + 1);
          std::lock_guard<std::mutex> lock(mu_);
          raw_.push_back(line);
          for (const FollowLine& l : reader_state_.take(line))
            shown_.push_back(l.rotated ? "<rotated>" : l.text);
          cond_.notify_all();
        }
      }
      close(fd);
    });
  }
  ~LocalFollow() {
    if (pid_ > 0) {
      kill(-pid_, SIGTERM);
      // bash can miss a trapped signal that comes while it waits in `read -t`;
      // ask again, then make sure.
      for (int i = 0; i < 100 && waitpid(pid_, nullptr, WNOHANG) == 0; ++i) {
        if (i % 10 == 9) kill(-pid_, SIGTERM);
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
      }
      if (waitpid(pid_, nullptr, WNOHANG) == 0) {
        ADD_FAILURE() << "the follower did not end on SIGTERM";
        kill(-pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
      }
    }
    if (reader_.joinable()) reader_.join();
  }
  // Waits (up to 10 s) until `n` lines have been shown; the lines shown.
  std::vector<std::string> shown(size_t n) {
    std::unique_lock<std::mutex> lock(mu_);
    cond_.wait_for(lock, std::chrono::seconds(10), [&] { return shown_.size() >= n; });
    return shown_;
  }
  // Waits until the raw output holds a line that satisfies `pred`.
  bool saw(const std::function<bool(const std::string&)>& pred) {
    std::unique_lock<std::mutex> lock(mu_);
    return cond_.wait_for(lock, std::chrono::seconds(10), [&] {
      for (const std::string& l : raw_)
        if (pred(l)) return true;
      return false;
    });
  }
  FollowPlace place() {
    std::lock_guard<std::mutex> lock(mu_);
    return reader_state_.place();
  }

 private:
  pid_t pid_ = -1;
  std::thread reader_;
  std::mutex mu_;
  std::condition_variable cond_;
  std::vector<std::string> raw_;
  std::vector<std::string> shown_;
  FollowReader reader_state_;
};

class FollowFile : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("ondrix-follow-" + std::to_string(getpid()));
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    log_ = dir_ / "app.log";
  }
  void TearDown() override { fs::remove_all(dir_); }
  void append(const std::string& text, const fs::path& to = {}) {
    std::ofstream(to.empty() ? log_ : to, std::ios::app | std::ios::binary) << text;
  }
  std::string ident(const fs::path& p) {
    struct stat st {};
    if (::stat(p.c_str(), &st) != 0) return "";
    return std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino);
  }
  fs::path dir_, log_;
};

using Lines = std::vector<std::string>;

TEST_F(FollowFile, StartsAtTheLastLinesAndHoldsAnUnfinishedOne) {
  append("1\n2\n3\n4\n5\n");
  LocalFollow f(log_, {});
  EXPECT_EQ(f.shown(3), (Lines{"3", "4", "5"}));
  append("6\nhalf");
  EXPECT_EQ(f.shown(4), (Lines{"3", "4", "5", "6"}));
  EXPECT_EQ(f.place().offset, 12);
  append(" done\n\n7\n");
  EXPECT_EQ(f.shown(7), (Lines{"3", "4", "5", "6", "half done", "", "7"}));
  EXPECT_EQ(f.place().ident, ident(log_));
  EXPECT_EQ(f.place().offset, static_cast<long long>(fs::file_size(log_)));
}

TEST_F(FollowFile, WaitsForAFileThatIsNotThereYet) {
  LocalFollow f(log_, {}, 0.2);
  ASSERT_TRUE(f.saw([](const std::string& l) { return l == "@alive"; })) << "it stays alive";
  append("first\n");
  EXPECT_EQ(f.shown(1), (Lines{"first"}));
}

TEST_F(FollowFile, RotationReadsTheOldFileToItsEndThenTheNewOne) {
  append("a\n");
  LocalFollow f(log_, {}, 0.05);
  EXPECT_EQ(f.shown(1), (Lines{"a"}));
  // A writer that holds the file open goes on writing after the rename
  // (and leaves its last line unfinished), then the new file begins.
  {
    std::ofstream old(log_, std::ios::app | std::ios::binary);
    fs::rename(log_, dir_ / "app.log.1");
    append("new 1\n");
    old << "late\nlast words" << std::flush;
  }
  append("new 2\n");
  EXPECT_EQ(f.shown(6), (Lines{"a", "late", "last words", "<rotated>", "new 1", "new 2"}));
  EXPECT_EQ(f.place().ident, ident(log_));
  // Cut short in place (copytruncate): the marker, then the file anew.
  fs::resize_file(log_, 0);
  append("after cut\n");
  EXPECT_EQ(f.shown(8), (Lines{"a", "late", "last words", "<rotated>", "new 1", "new 2",
                               "<rotated>", "after cut"}));
}

TEST_F(FollowFile, WrittenOverWithMoreThanWasReadCountsAsCut) {
  append("0123456789\n");
  LocalFollow f(log_, {});
  EXPECT_EQ(f.shown(1), (Lines{"0123456789"}));
  // The same inode, longer than before, but not what was read: the byte
  // before the reader's place is no longer a line break.
  {
    std::ofstream over(log_, std::ios::binary | std::ios::trunc);
    over << "xxxxxxxxxxxxxxx\nyy\n";
  }
  EXPECT_EQ(f.shown(4), (Lines{"0123456789", "<rotated>", "xxxxxxxxxxxxxxx", "yy"}));
}

TEST_F(FollowFile, ComesBackExactlyAtItsPlace) {
  append("1\n2\n");
  const FollowPlace at2{.cursor = "", .ident = ident(log_), .offset = 2};
  {
    // Same file, grown meanwhile.
    append("3\n");
    LocalFollow f(log_, at2);
    EXPECT_EQ(f.shown(2), (Lines{"2", "3"}));
  }
  {
    // Rotated meanwhile, the old file still beside the new one.
    fs::rename(log_, dir_ / "app.log.1");
    append("new\n");
    LocalFollow f(log_, at2);
    EXPECT_EQ(f.shown(4), (Lines{"2", "3", "<rotated>", "new"}));
  }
  {
    // Rotated and the old file gone: the marker, then the new file.
    fs::remove(dir_ / "app.log.1");
    LocalFollow f(log_, at2);
    EXPECT_EQ(f.shown(2), (Lines{"<rotated>", "new"}));
  }
  {
    // Cut short meanwhile.
    const FollowPlace far{.cursor = "", .ident = ident(log_), .offset = 400};
    LocalFollow f(log_, far);
    EXPECT_EQ(f.shown(2), (Lines{"<rotated>", "new"}));
  }
}

TEST_F(FollowFile, ABurstComesWholeInChunks) {
  std::string burst;
  for (int i = 1; i <= 60000; ++i)
    burst += "line " + std::to_string(i) + " " + std::string(20, 'x') + "\n";
  append("start\n");
  LocalFollow f(log_, {});
  EXPECT_EQ(f.shown(1), (Lines{"start"}));
  append(burst);
  Lines got = f.shown(60001);
  ASSERT_EQ(got.size(), 60001u);
  for (int i = 1; i <= 60000; ++i) {
    ASSERT_EQ(got[static_cast<size_t>(i)],
              "line " + std::to_string(i) + " " + std::string(20, 'x'));
  }
}

}  // namespace
}  // namespace ondrix
