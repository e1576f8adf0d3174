/*
 * Checks token extraction against a table of log texts, and checks that showing a token reaches
 * the job's events but leaves no copy in the session log. The table test is plain string work. The
 * other test opens a real log in a temporary folder, collects events in a scripted job and reads
 * the log file back. LOG() is shared state, so the fixture opens it before the test and closes it
 * after.
 */
#include "deploy/logs.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "core/log.h"
#include "support/scripted_job.h"

namespace ondrix {
namespace {

namespace fs = std::filesystem;

TEST(ExtractSetupToken, Table) {
  struct Case {
    const char* text;
    // Both are compared, so a case that expects a token also proves that no hint comes with it.
    std::optional<std::string> token, hint;
  } cases[] = {
      {"started\nno token here\n", std::nullopt, std::nullopt},
      {"初始化令牌：AAAAAAAAAAAAAAAAAAAAAAAA\nx\n初始化令牌: bbbbbbbbbbbbbbbbbbbbbbbb\n",
       "bbbbbbbbbbbbbbbbbbbbbbbb", std::nullopt},
      {"2025-01-01 INFO 初始化令牌：\tAbc_def-0123456789 （请妥善保存）", "Abc_def-0123456789",
       std::nullopt},
      {"\x1b[33m初始化令牌：k7Qz9XrT2mLp4VwN8sBd3FhJ\x1b[0m", "k7Qz9XrT2mLp4VwN8sBd3FhJ",
       std::nullopt},
      {"初始化令牌：short123", std::nullopt, "初始化令牌没有打印在日志里：short123"},
      {"初始化令牌：abcdefghijklmnop!x", std::nullopt,
       "初始化令牌没有打印在日志里：abcdefghijklmnop!x"},
      {"初始化令牌：（使用部署时设置的 VQR_SETUP_TOKEN）", std::nullopt,
       "令牌为部署时设置的 VQR_SETUP_TOKEN"},
      {"初始化令牌：(VQR_SETUP_TOKEN 来自配置文件：/opt/dl/ondrix-datalink.env)", std::nullopt,
       "令牌为配置文件里的 VQR_SETUP_TOKEN（/opt/dl/ondrix-datalink.env）"},
      {"初始化令牌：（使用配置文件里的 VQR_SETUP_TOKEN）", std::nullopt,
       "令牌为配置文件里的 VQR_SETUP_TOKEN"},
      {"初始化令牌：（）", std::nullopt, std::nullopt},
      // The most recent print wins, even when it is an explanation.
      {"初始化令牌：AAAAAAAAAAAAAAAAAAAAAAAA\n初始化令牌：（使用部署时设置的 VQR_SETUP_TOKEN）",
       std::nullopt, "令牌为部署时设置的 VQR_SETUP_TOKEN"},
      {"令牌：AAAAAAAAAAAAAAAAAAAAAAAA\n初始化令牌 AAAAAAAAAAAAAAAAAAAAAAAA", std::nullopt,
       std::nullopt},
  };
  for (const auto& c : cases) {
    SetupToken t = extract_setup_token(c.text);
    EXPECT_EQ(t.token, c.token) << c.text;
    EXPECT_EQ(t.hint, c.hint) << c.text;
  }
}

class EmitToken : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps test processes that run at the same time out of each other's folder.
    dir_ = fs::temp_directory_path() / ("ondrix-token-" + std::to_string(::getpid()));
    fs::remove_all(dir_);
    LOG().open_in(dir_);
  }
  void TearDown() override {
    // The log is closed before its folder is deleted.
    LOG().close();
    fs::remove_all(dir_);
  }
  std::string log_text() {
    std::ifstream in(*LOG().path());
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  fs::path dir_;
};

TEST_F(EmitToken, TheJobGetsTheTokenTheSessionLogNever) {
  const std::string token = "k7Qz9XrT2mLp4VwN8sBd3FhJ";
  ScriptedJob job;
  {
    // The scope ends at the closing brace, so the later emit_token call runs without a current
    // job.
    CurrentJobScope scope(&job);
    emit_token(token);
    // The product's own token line, shown as server output, is masked too.
    logline("2025-01-01 INFO 初始化令牌：" + token);
  }
  ASSERT_EQ(job.events.size(), 2u);
  EXPECT_EQ(job.events[0],
            (Json{{"t", "kv"},
                  {"title", "初始化令牌（一次性凭据，只显示在本次操作里）"},
                  {"items", Json::array({Json::array({"初始化令牌", token}),
                                         Json::array({"说明",
                                                      "安装向导和之后的「初始化管理员」都需要这个"
                                                      "令牌，请妥善转交给实施人员"})})}}));
  emit_token(token);  // no job: the log line only
  std::string log = log_text();
  EXPECT_EQ(log.find(token), std::string::npos) << log;
  size_t first = log.find("  [初始化令牌] ***（已显示在界面上，日志里不记录）\n");
  // Must stop the test here: with npos, first + 1 below would wrap to 0 and search from the start
  // again.
  ASSERT_NE(first, std::string::npos) << log;
  EXPECT_NE(log.find("  [初始化令牌] ***（已显示在界面上，日志里不记录）\n", first + 1),
            std::string::npos);
  // Only the masked product line can match this, because the fixed line has "] " between the label
  // and the stars.
  EXPECT_NE(log.find("初始化令牌：***"), std::string::npos);
}

}  // namespace
}  // namespace ondrix
