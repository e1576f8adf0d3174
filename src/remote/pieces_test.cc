// The pieces of the command runner that need no server: the line splitter
// fed in arbitrary cuts, and the session-log records of a command.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/output.h"
#include "remote/channel_pump.h"
#include "remote/command_log.h"

using namespace ondrix;

namespace {

std::vector<std::string> split_in(const std::vector<std::string>& chunks,
                                  LineSplitter::Transform transform = nullptr) {
  std::vector<std::string> lines;
  LineSplitter s([&](const std::string& l) { lines.push_back(l); }, std::move(transform));
  for (const auto& c : chunks) s.feed(c);
  s.finish();
  return lines;
}

std::string repeat(const std::string& s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

}  // namespace

TEST(LineSplitter, EveryCutGivesTheSameLines) {
  // CR LF ends, a blank and a white-space line (dropped), characters of two
  // and three bytes, a bad byte, and an unfinished last line.
  const std::string input = "first\r\n\n  \t\nzwei ü\n中文行\r\nbad \xff byte\nlast 中";
  const std::vector<std::string> want = {"first", "zwei ü", "中文行", "bad \xEF\xBF\xBD byte",
                                         "last 中"};
  EXPECT_EQ(split_in({input}), want);
  for (size_t cut = 0; cut <= input.size(); ++cut) {
    SCOPED_TRACE(cut);
    EXPECT_EQ(split_in({input.substr(0, cut), input.substr(cut)}), want);
  }
  std::vector<std::string> bytes;
  for (char c : input) bytes.emplace_back(1, c);
  EXPECT_EQ(split_in(bytes), want);
}

TEST(LineSplitter, TransformSeesWholeLinesAndBlankResultsAreDropped) {
  auto no_marker = [](std::string t) {
    for (size_t p; (p = t.find("MARK:")) != std::string::npos;) t.erase(p, 5);
    return t;
  };
  // The marker split over two chunks is still removed; a line that was only
  // the marker disappears.
  EXPECT_EQ(split_in({"MA", "RK:\nout", "put MAR", "K: end\n"}, no_marker),
            (std::vector<std::string>{"output  end"}));
  // Nothing fed, or only an empty unfinished line: no line at all.
  EXPECT_TRUE(split_in({}).empty());
  EXPECT_TRUE(split_in({"\r"}).empty());
}

TEST(CommandLog, CommandLineIsCutAndMasked) {
  EXPECT_EQ(command_log_line("10.0.0.5", "export DB_PASSWORD=hunter2; run"),
            "  [10.0.0.5] $ export DB_PASSWORD=*** run");
  EXPECT_EQ(command_log_line("h", std::string(700, 'a')),
            "  [h] $ " + std::string(600, 'a') + " …");
}

TEST(CommandLog, RecordLayout) {
  EXPECT_EQ(command_log_record(0, "a\nb\n", "e\n"), "    → exit 0\n    a\n    b\n    [stderr] e");
  EXPECT_EQ(command_log_record(-1, " \n", "\t"), "    → exit -1");
  EXPECT_EQ(command_log_record(2, "", "only err"), "    → exit 2\n    [stderr] only err");
  // Tails are counted in characters, not bytes.
  EXPECT_EQ(command_log_record(0, "x" + repeat("中", 1500), "y" + repeat("错", 800)),
            "    → exit 0\n    " + repeat("中", 1500) + "\n    [stderr] " + repeat("错", 800));
}

TEST(CommandLog, SecretsAreMaskedBeforeTheTailIsCut) {
  // Cut after masking, the last 1500 (800) characters would begin inside
  // the name ("WORD=hunter3 …"), which no pattern recognises.
  std::string out = "DB_PASSWORD=hunter3 " + std::string(1487, 'x');
  std::string err = "DB_PASSWORD=hunter4 " + std::string(787, 'y');
  std::string rec = command_log_record(0, out, err);
  EXPECT_EQ(rec.find("hunter3"), std::string::npos) << rec;
  EXPECT_EQ(rec.find("hunter4"), std::string::npos) << rec;
  EXPECT_NE(rec.find("PASSWORD=*** xxx"), std::string::npos);
  EXPECT_NE(rec.find("PASSWORD=*** yyy"), std::string::npos);
}

TEST(CommandLog, ASetupTokenInColourIsMaskedToo) {
  const std::string token = "abcdefghijklmnop12";
  const std::string lines[] = {
      "\x1b[1m初始化令牌\x1b[0m：" + token,
      "\x1b[32m初始化令牌：\x1b[1m" + token + "\x1b[0m",
      "2026-01-02 \x1b[33mINFO\x1b[0m 初始化令牌\x1b[0;1m:\x1b[0m " + token,
      "初始化\x1b[4m令牌\x1b[24m：" + token,
  };
  for (const std::string& line : lines) {
    const std::string rec = command_log_record(0, "before\n" + line + "\nafter", line);
    EXPECT_EQ(rec.find(token), std::string::npos) << rec;
    EXPECT_NE(rec.find("令牌"), std::string::npos) << rec;
    EXPECT_NE(rec.find("after"), std::string::npos) << rec;
  }
}

TEST(CommandLog, HiddenTextsGoBeforeAnythingIsCut) {
  CurrentJobScope scope(nullptr);
  hide_secret("s3cr3tpw");
  // Cut first, the tail would begin with the password's last letters.
  EXPECT_EQ(command_log_record(0, "s3cr3tpw" + std::string(1497, 'x'), ""),
            "    → exit 0\n    ***" + std::string(1497, 'x'));
  EXPECT_EQ(command_log_line("h", std::string(598, 'a') + "s3cr3tpw"),
            "  [h] $ " + std::string(598, 'a') + "** …");
  EXPECT_EQ(command_log_record(1, "", "sudo: s3cr3tpw"), "    → exit 1\n    [stderr] sudo: ***");
}
