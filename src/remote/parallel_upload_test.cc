// The parallel upload without a server: which pieces an attempt sends, how
// many lanes it opens, and the two server scripts run by this computer's
// bash against a folder of its own (what counts as written after a cut, the
// record's rules, a writer of an earlier attempt, a server without a dd
// that writes at byte offsets).
#include "remote/parallel_upload.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <random>

#include "core/scripts.h"
#include "core/text.h"
#include "support/local_bash.h"

namespace fs = std::filesystem;
using namespace ondrix;

TEST(MissingChunks, GapsCutAtTheChunkGrid) {
  const long long C = 100;
  struct Case {
    std::vector<ByteRange> have;
    long long size;
    std::vector<ByteRange> want;
  } cases[] = {
      {{}, 250, {{0, 100}, {100, 100}, {200, 50}}},
      {{}, 0, {}},
      {{{0, 250}}, 250, {}},
      // A sequential writer's part ends off the grid: the rest lines up again.
      {{{0, 130}}, 250, {{130, 70}, {200, 50}}},
      {{{100, 100}}, 250, {{0, 100}, {200, 50}}},
      // Overlaps, ranges out of order and beyond the end count once.
      {{{150, 100}, {0, 60}, {40, 40}, {300, 50}}, 250, {{80, 20}, {100, 50}}},
      // Ranges of nothing, or before the start, leave everything to send.
      {{{50, 0}, {-10, 5}}, 120, {{0, 100}, {100, 20}}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(missing_chunks(c.have, c.size, C), c.want) << c.size << " " << c.have.size();
  }
  EXPECT_EQ(covered_bytes({{150, 100}, {0, 60}, {40, 40}, {300, 50}}, 250), 180);
  EXPECT_EQ(covered_bytes({}, 250), 0);
}

TEST(LanesFor, TwoOnALanUpToEightOnLongLinks) {
  const long long big = 256LL << 20;
  EXPECT_EQ(lanes_for(big, 0.0002), 2);  // a LAN
  EXPECT_EQ(lanes_for(big, 0), 2);       // not measured yet
  EXPECT_EQ(lanes_for(big, 0.01), 3);
  EXPECT_EQ(lanes_for(big, 0.02), 8);
  EXPECT_EQ(lanes_for(big, 0.3), 8);
  // Never more lanes than pieces to send.
  EXPECT_EQ(lanes_for(kUploadChunk, 0.05), 1);
  EXPECT_EQ(lanes_for(2 * kUploadChunk + 1, 0.05), 3);
  EXPECT_EQ(lanes_for(0, 0.05), 1);
}

namespace {

class UploadScripts : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* t :
         {"dd", "openssl", "sha256sum", "mv", "rm", "mkfifo", "setsid", "tail", "cmp", "seq"}) {
      bash_.tool(t);
    }
    d_ = bash_.root() / "srv";
    fs::create_directories(d_);
    src_ = (bash_.root() / "src.bin").string();
    std::mt19937 rng(7);
    std::string data(kSize, '\0');
    for (auto& ch : data) ch = static_cast<char>(rng());
    std::ofstream(src_, std::ios::binary) << data;
  }

  std::string part() const { return (d_ / "t.bin.part").string(); }
  std::string ranges() const { return part() + ".ranges"; }
  std::string target() const { return (d_ / "t.bin").string(); }

  // The two scripts of attempt `attempt` as files, as the client renders
  // them.
  void render_scripts(const std::string& attempt) {
    bash_.write(bash_.root() / ("ctl-" + attempt + ".sh"),
                render(script_body("upload_control.sh"), {{"part", part()},
                                                          {"ranges", ranges()},
                                                          {"target", target()},
                                                          {"size", std::to_string(kSize)},
                                                          {"attempt", attempt},
                                                          {"hash", "1"}}));
    bash_.write(bash_.root() / ("lane-" + attempt + ".sh"),
                render(script_body("upload_lane.sh"),
                       {{"part", part()}, {"ranges", ranges()}, {"attempt", attempt}}));
  }

  // Bash that starts the control of `attempt` with its input held open on
  // descriptor 3 and waits for its "ready=1" (or its end).
  std::string start_control(const std::string& attempt) {
    render_scripts(attempt);
    const std::string r = shell_quote(bash_.root().string());
    return "R=" + r + "\nS=" + shell_quote(src_) +
           "\nrm -f \"$R/ctl.in\" \"$R/ctl.out\"; mkfifo \"$R/ctl.in\"\n"
           "bash \"$R/ctl-" +
           attempt +
           ".sh\" <\"$R/ctl.in\" >\"$R/ctl.out\" &\nCTL=$!\nexec 3>\"$R/ctl.in\"\n"
           "for _ in $(seq 400); do grep -q '^ready=1' \"$R/ctl.out\" && break;"
           " kill -0 $CTL 2>/dev/null || break; sleep 0.02; done\n";
  }
  // Bash for a lane's input: range OFF LEN of the source, then "ok".
  static std::string piece(long long off, long long len) {
    return strprintf(
        "echo '%lld %lld'; dd if=\"$S\" bs=4096 skip=%lld count=%lld iflag=skip_bytes,count_bytes"
        " status=none; echo ok; ",
        off, len, off, len);
  }
  std::string lane(const std::string& attempt, const std::string& input, const std::string& tag) {
    return "{ " + input + "} | bash \"$R/lane-" + attempt + ".sh\"; echo \"" + tag + "=$?\"\n";
  }
  // Bash that ends the control (closing its input unless it finished) and
  // prints what it said.
  static std::string end_control(bool wait_done) {
    std::string s;
    if (wait_done) {
      s += "for _ in $(seq 400); do grep -q '^placed=1\\|^error=' \"$R/ctl.out\" && break;"
           " sleep 0.02; done\n";
    }
    return s + "exec 3>&-\nwait $CTL\ncat \"$R/ctl.out\"\n";
  }

  std::string file(const std::string& p) const {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  std::string src_bytes(long long off, long long len) const { return file(src_).substr(off, len); }
  std::vector<std::string> lines_of(const std::string& out, const std::string& prefix) const {
    std::vector<std::string> v;
    for (const auto& l : split_lines(out)) {
      if (starts_with(l, prefix)) v.push_back(l);
    }
    return v;
  }

  static constexpr long long kSize = 10000;
  LocalBash bash_{"upload-scripts"};
  fs::path d_;
  std::string src_;
};

}  // namespace

TEST_F(UploadScripts, LanesFillTheFileInAnyOrderAndTheControlPlacesIt) {
  const std::string sha = trim(bash_.run("sha256sum " + shell_quote(src_)).out).substr(0, 64);
  auto r = bash_.run(start_control("a1") + lane("a1", piece(0, 3000) + piece(6000, 4000), "lane1") +
                     lane("a1", piece(3000, 3000), "lane2") + end_control(true));
  EXPECT_EQ(lines_of(r.out, "lane"), (std::vector<std::string>{"lane1=0", "lane2=0"}));
  EXPECT_EQ(lines_of(r.out, "ready="), std::vector<std::string>{"ready=1"});
  EXPECT_TRUE(lines_of(r.out, "have=").empty()) << r.out;  // nothing there before
  EXPECT_EQ(lines_of(r.out, "sha256="), std::vector<std::string>{"sha256=" + sha});
  EXPECT_EQ(lines_of(r.out, "placed="), std::vector<std::string>{"placed=1"});
  EXPECT_EQ(file(target()), file(src_));
  EXPECT_FALSE(fs::exists(part()));
  EXPECT_FALSE(fs::exists(ranges()));
}

TEST_F(UploadScripts, ACutInsideARangeRecordsWhatDdWrote) {
  // The second range's input ends after 700 of its 3000 bytes: dd writes
  // them and says so, and the next attempt is told exactly that much.
  auto r =
      bash_.run(start_control("b1") +
                lane("b1", piece(0, 3000) + "echo '3000 3000'; head -c 3700 \"$S\" | tail -c 700; ",
                     "lane1") +
                end_control(false));
  EXPECT_EQ(lines_of(r.out, "lane1="), std::vector<std::string>{"lane1=5"});
  EXPECT_TRUE(lines_of(r.out, "placed=").empty());
  EXPECT_EQ(file(part()).size(), 3700u);
  r = bash_.run(start_control("b2") + end_control(false));
  EXPECT_EQ(lines_of(r.out, "have="), (std::vector<std::string>{"have=0 3000", "have=3000 700"}))
      << r.out;
  // The record still names this .part, and what it claims is the source's.
  EXPECT_EQ(file(part()).substr(0, 3700), src_bytes(0, 3700));

  // A range whose "ok" line is not what it should be counts for nothing.
  r = bash_.run(start_control("b3") +
                lane("b3",
                     "echo '3700 300'; dd if=\"$S\" bs=1 skip=3700 count=300 status=none; "
                     "echo nope; ",
                     "lane1") +
                end_control(false));
  EXPECT_EQ(lines_of(r.out, "lane1="), std::vector<std::string>{"lane1=6"});
  r = bash_.run(start_control("b4") + end_control(false));
  EXPECT_EQ(lines_of(r.out, "have="), (std::vector<std::string>{"have=0 3000", "have=3000 700"}));

  // The resumed attempt sends what is missing; the file comes out whole.
  r = bash_.run(start_control("b5") + lane("b5", piece(3700, 6300), "lane1") + end_control(true));
  EXPECT_EQ(lines_of(r.out, "placed="), std::vector<std::string>{"placed=1"}) << r.out;
  EXPECT_EQ(file(target()), file(src_));
}

TEST_F(UploadScripts, WhatCountsAsWrittenByTheRecordsRules) {
  struct Case {
    const char* name;
    std::string prep;  // bash run in the server folder first
    std::vector<std::string> have;
    size_t part_size;  // after the preparation
  } cases[] = {
      // A sequential writer's .part, no record: its size counts, and a
      // record naming it is made before any lane writes.
      {"sequential", "head -c 4000 \"$S\" > t.bin.part", {"have=0 4000"}, 4000},
      {"nothing there", "", {}, 0},
      // A record of another .part (its inode) claims nothing; so does an
      // empty one. The .part starts over.
      {"other inode",
       "head -c 4000 \"$S\" > t.bin.part; printf 'inode 1:1\\nhave 0 4000\\n' > t.bin.part.ranges",
       {},
       0},
      {"empty record", "head -c 4000 \"$S\" > t.bin.part; : > t.bin.part.ranges", {}, 0},
      // A .part larger than the file starts over.
      {"too large", "head -c 12000 /dev/zero > t.bin.part", {}, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(d_);
    fs::create_directories(d_);
    auto r = bash_.run("cd " + shell_quote(d_.string()) + " && S=" + shell_quote(src_) + "\n" +
                       c.prep + "\n" + start_control("c1") + end_control(false));
    EXPECT_EQ(lines_of(r.out, "have="), c.have) << r.out;
    EXPECT_EQ(lines_of(r.out, "ready="), std::vector<std::string>{"ready=1"});
    EXPECT_EQ(file(part()).size(), c.part_size);
    const std::string rec = file(ranges());
    EXPECT_TRUE(starts_with(rec, "inode ")) << rec;
  }
}

TEST_F(UploadScripts, AWriterOfAnEarlierAttemptIsStoppedFirst) {
  // A lane of attempt "old1" got a range and waits for its bytes (as after
  // a connection that died without the server noticing).
  render_scripts("old1");
  auto r = bash_.run(
      "R=" + shell_quote(bash_.root().string()) + "\n" + start_control("old1") +
      "mkfifo \"$R/old.in\"\n"
      "setsid bash -c \"$(cat \"$R/lane-old1.sh\")\" <\"$R/old.in\" >/dev/null 2>&1 3>&- &\n"
      "OLD=$!\nexec 4>\"$R/old.in\"\necho '0 5000' >&4\n"
      "for _ in $(seq 200); do grep -q '^lane old1 ' " +
      shell_quote(ranges()) + " 2>/dev/null && break; sleep 0.02; done\n" + end_control(false) +
      "kill -0 $OLD 2>/dev/null && echo old=alive\n" + start_control("new1") +
      "for _ in $(seq 200); do kill -0 $OLD 2>/dev/null || break; sleep 0.02; done\n"
      "kill -0 $OLD 2>/dev/null && echo old=still || echo old=gone\n" +
      end_control(false));
  EXPECT_NE(r.out.find("old=alive"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("old=gone"), std::string::npos) << r.out;
}

TEST_F(UploadScripts, WithoutADdThatSeeksByBytesNothingIsTouched) {
  bash_.hide("dd");
  bash_.write(bash_.root() / "bin" / "dd",
              "#!/bin/sh\necho \"dd: invalid input flag: 'count_bytes'\" >&2\nexit 1\n", 0755);
  std::ofstream(part(), std::ios::binary) << "abc";
  auto r = bash_.run(start_control("d1") + end_control(false));
  EXPECT_EQ(trim(r.out), "dd=0");
  EXPECT_EQ(file(part()), "abc");
  EXPECT_FALSE(fs::exists(ranges()));
}

TEST_F(UploadScripts, APartThatCannotBeMadeSaysWhy) {
  fs::remove_all(d_);
  auto r = bash_.run(start_control("e1") + end_control(false));
  EXPECT_EQ(lines_of(r.out, "error="), std::vector<std::string>{"error=No such file or directory"})
      << r.out;
  EXPECT_TRUE(lines_of(r.out, "ready=").empty());
}
