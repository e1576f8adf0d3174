/*
 * Exercises the session log through real files and the masking functions through plain strings.
 * The log is one object for the whole process, so the fixture gives each test a folder of its own
 * and closes the log afterwards. The event and question tests call the output functions and then
 * read the file back, which covers the path from event to written line.
 */
#include "core/log.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "core/output.h"
#include "core/regex.h"
#include "support/scripted_job.h"

namespace ondrix {
namespace {

namespace fs = std::filesystem;

std::string read_all(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

class LogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id and test name keep parallel runs apart; the removal below clears what an
    // earlier process with the same id left behind.
    dir_ = fs::temp_directory_path() /
           ("logtest-" + std::to_string(getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override {
    LOG().close();
    // UnwritableDirectoryLeavesTheLogClosed takes away write permission, and without it back the
    // folder's contents could not be deleted.
    fs::permissions(dir_, fs::perms::owner_all);
    fs::remove_all(dir_);
  }
  fs::path dir_;
};

TEST_F(LogTest, TwoRunsShareOneFileWithTwoBanners) {
  LOG().open_in(dir_);
  LOG().write("first");
  LOG().close();
  LOG().open_in(dir_);
  LOG().write("second\n\n\n");
  // An empty record must add nothing; a stray newline here would break the ends_with check below.
  LOG().write("");
  ASSERT_TRUE(LOG().path());
  std::string text = read_all(*LOG().path());
  // The version is spelled out in the pattern, so a change of TOOL_VERSION needs the same change
  // here.
  EXPECT_EQ(
      Regex("===== \\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d  Ondrix 部署助手 2\\.2\\.1 启动 =====")
          .find_all(text)
          .size(),
      2u);
  EXPECT_NE(text.find("\nfirst\n"), std::string::npos);
  EXPECT_TRUE(text.ends_with("\nsecond\n")) << text;
  EXPECT_TRUE(Regex(R"(ondrix-deploy-\d{8}\.log$)").contains(LOG().path()->string()));
}

TEST_F(LogTest, UnwritableDirectoryLeavesTheLogClosed) {
  // A file where the logs folder belongs stops even root from creating it.
  std::ofstream(dir_ / "logs") << "not a folder";
  LOG().open_in(dir_);
  EXPECT_FALSE(LOG().is_open());
  EXPECT_FALSE(LOG().path());
  LOG().write("nothing happens");
  // Root ignores permission bits, so this half would open the log and fail there. The blocking
  // file goes first, which leaves the missing write permission as the only obstacle.
  if (geteuid() != 0) {
    fs::remove(dir_ / "logs");
    fs::permissions(dir_, fs::perms::owner_read | fs::perms::owner_exec);
    LOG().open_in(dir_);
    EXPECT_FALSE(LOG().is_open());
  }
}

TEST_F(LogTest, EventLinesByKind) {
  LOG().open_in(dir_);
  step("准备");
  ok("好了");
  warn("注意");
  fail("失败");
  info("信息");
  // Colour codes, trailing blanks and the carriage return must be gone before log_line_for adds
  // its six-space indent, since it only prefixes the text.
  logline("\x1b[31mred\x1b[0m  \r");
  kv("结果", {{"a", "1"}, {"b", "2"}});
  // log_line_for returns an empty string for live events, and write() drops empty records.
  live("l1", "never logged");
  std::string text = read_all(*LOG().path());
  EXPECT_NE(
      text.find(
          "\n\n▶ 准备\n  √ 好了\n  ! 注意\n  × 失败\n    信息\n      red\n  [结果] a=1; b=2\n"),
      std::string::npos)
      << text;
  EXPECT_EQ(text.find("never logged"), std::string::npos);
}

TEST_F(LogTest, QuestionsAndAnswersButNoSecrets) {
  LOG().open_in(dir_);
  ScriptedJob job;
  CurrentJobScope scope(&job);
  // Answers are consumed in order. The empty one makes ask() put its question again, which is why
  // the address prompt is expected twice; the cancel is logged as a "no" to confirm().
  job.answer("");
  job.answer("h1");
  job.cancel_next();
  // Choices count from zero, so 1 picks the second option, 乙.
  job.answer(1);
  job.answer(" s3cret-pw ");
  job.answer(Json{{"user", "u1"}, {"db_password", "s3cret-form"}});
  ask("地址");
  confirm("继续？");
  choose("方式", {{"甲", "a", ""}, {"乙", "b", ""}});
  ask_secret("密码");
  ask_form("数据库", {{"user", "用户", "", "", "", ""}, {"db_password", "密码", "", "", "", ""}});
  std::string text = read_all(*LOG().path());
  EXPECT_NE(text.find("  [询问] 地址\n  [询问] 地址\n  [输入] 地址 = h1\n"
                      "  [询问] 继续？\n  [确认] 继续？ → 否\n"
                      "  [询问] 方式\n  [选择] 方式 → 乙\n"
                      "  [询问] 密码\n"
                      "  [询问] 数据库\n  [表单] 数据库 = "),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("u1"), std::string::npos);
  EXPECT_EQ(text.find("s3cret"), std::string::npos) << text;
}

TEST(Mask, TokenLines) {
  EXPECT_EQ(mask_token("初始化令牌：abc def\n下一行"), "初始化令牌：***\n下一行");
  EXPECT_EQ(mask_token("令牌:  xyz"), "令牌:  ***");
  EXPECT_EQ(mask_token("令牌没有冒号"), "令牌没有冒号");
  // The pattern needs a non-blank character after the colon, so a label with no value stays as it
  // is.
  EXPECT_EQ(mask_token("令牌： "), "令牌： ");
  EXPECT_EQ(mask_token("no label here: x"), "no label here: x");
}

TEST(Mask, PasswordsSecretsAndTokens) {
  EXPECT_EQ(mask(R"(DB_PASSWORD=hunter2 x {"Password": "p@ss"} )"),
            R"(DB_PASSWORD=*** x {"Password": "***"} )");
  // Matching ignores case and may start inside a name: "Secret" matches, "_key" is taken by the
  // letters-and-underscores part, and the value ends at the space.
  EXPECT_EQ(mask("my_Secret_key=abc rest"), "my_Secret_key=*** rest");
  EXPECT_EQ(mask("VQR_SETUP_TOKEN=t0k"), "VQR_SETUP_TOKEN=***");
  EXPECT_EQ(mask("--password=x1 user=bob"), "--password=*** user=bob");
  // A quote inside the value must not leave the tail readable.
  EXPECT_EQ(mask(R"({"password": "a\"tail"})"), R"({"password": "***"})");
  EXPECT_EQ(mask("初始化令牌：s3cret"), "初始化令牌：***");
  // Bytes that are not UTF-8 (a GBK-encoded value, say) are masked with the rest.
  struct Case {
    const char* in;
    const char* want;
  } raw[] = {
      {"DB_PASSWORD=\xc3\x28secret rest", "DB_PASSWORD=*** rest"},
      {"DB_PASSWORD=ab\xffsecret", "DB_PASSWORD=***"},
      {"{\"password\": \"a\xffsecret\"}", "{\"password\": \"***\"}"},
      {"令牌：\xffsecret\n下一行", "令牌：***\n下一行"},
      {"初始化令牌:ab\xffsecret", "初始化令牌:***"},
  };
  for (const auto& c : raw) EXPECT_EQ(mask(c.in), c.want) << c.in;
  // Long values, and a long unterminated pair after a real one, are masked
  // too rather than left as they are.
  for (size_t n : {10000u, 1000000u}) {
    std::string escaped;
    // Each round adds three bytes: a letter, a backslash and a quote. For n = 10000 that is 2500
    // escaped quotes in 7500 bytes, none of which may end the value.
    for (size_t i = 0; i < n / 4; ++i) escaped += "a\\\"";
    EXPECT_EQ(mask(R"({"password": ")" + std::string(n, 'x') + R"("})"), R"({"password": "***"})");
    EXPECT_EQ(mask(R"({"password": ")" + escaped + R"("})"), R"({"password": "***"})");
    // The second value has no closing quote, so it does not match and stays. The long failed
    // attempt must not cost the first pair its masking.
    EXPECT_EQ(mask(R"({"password": "short"} {"password": ")" + std::string(n, 'y')),
              R"({"password": "***"} {"password": ")" + std::string(n, 'y'));
  }
}

}  // namespace
}  // namespace ondrix
