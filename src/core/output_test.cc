#include "core/output.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "support/scripted_job.h"

namespace ondrix {
namespace {

class OutputTest : public ::testing::Test {
 protected:
  ScriptedJob job;
  CurrentJobScope scope{&job};
};

TEST_F(OutputTest, OutTrimsAndConverts) {
  out(Json("   "));
  out(Json(42));
  out();
  ASSERT_EQ(job.events.size(), 1u);
  EXPECT_EQ(job.events[0], Json({{"t", "info"}, {"text", "42"}}));
}

TEST_F(OutputTest, LoglineStripsAnsiAndTrailingSpace) {
  logline("\x1b[1;32mOK\x1b[0m done \r");
  EXPECT_EQ(job.texts("log"), std::vector<std::string>{"OK done"});
}

TEST_F(OutputTest, AskDefaultEmptyAndValidator) {
  job.answer("");
  EXPECT_EQ(ask("端口", {.default_value = "9091"}), "9091");

  job.answer("  ");
  job.answer("bad");
  job.answer(" good ");
  auto validator = [](const std::string& v) { return v == "bad" ? std::string("不行") : ""; };
  EXPECT_EQ(ask("名字", {.validator = validator}), "good");
  ASSERT_EQ(job.questions.size(), 4u);
  EXPECT_FALSE(job.questions[1].contains("error"));
  EXPECT_EQ(job.questions[2]["error"], "不能为空");
  EXPECT_EQ(job.questions[3]["error"], "不行");
  EXPECT_EQ(job.questions[1]["kind"], "ask");
  EXPECT_EQ(job.questions[1]["default"], "");

  job.cancel_next();
  EXPECT_THROW(ask("x"), UserAbort);
}

TEST_F(OutputTest, SecretIsUntrimmedAndReaskedWhenEmpty) {
  job.answer("");
  job.answer("  pw ");
  EXPECT_EQ(ask_secret("密码"), "  pw ");
  EXPECT_EQ(job.questions.size(), 2u);
}

TEST_F(OutputTest, ConfirmCountsTruthyAnswers) {
  job.answer(true);
  EXPECT_TRUE(confirm("继续？"));
  job.answer("false");  // a non-empty text is true-like
  EXPECT_TRUE(confirm("继续？"));
  job.answer(0);
  EXPECT_FALSE(confirm("继续？"));
  job.cancel_next();
  EXPECT_FALSE(confirm("继续？", true, Json(), true));
  EXPECT_EQ(job.questions.back()["danger"], true);
}

TEST_F(OutputTest, TypedNeedsTheExactWord) {
  job.answer(" 继续 ");
  EXPECT_TRUE(confirm_typed("确认", "继续"));
  job.answer("继");
  EXPECT_FALSE(confirm_typed("确认", "继续"));
}

TEST_F(OutputTest, ChooseByIndex) {
  std::vector<ChoiceOption> opts = {{"a", "A", ""}, {"b", "B", "desc"}, {"c", "C", ""}};
  job.answer("2");
  EXPECT_EQ(choose("选", opts, 9), Json("C"));
  EXPECT_EQ(job.questions.back()["default"], 2);
  job.answer(3);
  EXPECT_THROW(choose("选", opts), UserAbort);
  job.answer("x");
  EXPECT_THROW(choose("选", opts), UserAbort);
  job.cancel_next();
  EXPECT_EQ(choose("选", opts), std::nullopt);
  job.cancel_next();
  EXPECT_THROW(choose("选", opts, 1, false), UserAbort);
}

TEST_F(OutputTest, FormRepostsEnteredValuesWithTheError) {
  std::vector<FormField> fields = {{"host", "地址", "", "", "", ""},
                                   {"port", "端口", "22", "", "", "number"},
                                   {"agree", "同意", "", "", "", "checkbox"}};
  job.answer(Json{{"host", " h1 "}, {"port", 2222}, {"agree", true}, {"extra", "x"}});
  job.answer(Json{{"host", "h2"}, {"port", "22"}, {"agree", false}});
  int calls = 0;
  Json got = ask_form("添加", fields, [&](const Json&) {
    return ++calls == 1 ? std::string("再来") : std::string();
  });
  EXPECT_EQ(got, Json({{"host", "h2"}, {"port", "22"}, {"agree", "False"}}));
  ASSERT_EQ(job.questions.size(), 2u);
  EXPECT_EQ(job.questions[1]["error"], "再来");
  EXPECT_EQ(job.questions[1]["fields"][0]["default"], "h1");
  EXPECT_EQ(job.questions[1]["fields"][1]["default"], "2222");
  EXPECT_EQ(job.questions[1]["fields"][2]["default"], "True");
  EXPECT_EQ(job.questions[1]["fields"][1]["type"], "number");
  EXPECT_TRUE(checked("True"));
  EXPECT_FALSE(checked(""));
}

TEST(Checked, TicksAreOneTrueYesOnInAnyCaseWithBlanksAround) {
  for (const char* v : {"1", "true", "TRUE", "yes", "on", " on ", "\tYes\n"}) {
    EXPECT_TRUE(checked(v)) << v;
  }
  for (const char* v : {"0", "false", "", " ", "off", "no", "2", "o n"}) {
    EXPECT_FALSE(checked(v)) << v;
  }
}

TEST_F(OutputTest, FileAcceptsQuotedHomePaths) {
  namespace fs = std::filesystem;
  fs::path home = fs::temp_directory_path() / ("home-" + std::to_string(getpid()));
  fs::create_directories(home);
  std::ofstream(home / "jdk.tar.gz") << "x";
  const char* old = getenv("HOME");
  std::string saved = old ? old : "";
  setenv("HOME", home.c_str(), 1);
  job.answer("");
  job.answer(" \"~/jdk.tar.gz\" ");
  EXPECT_EQ(ask_file("选择", "jdk"), (home / "jdk.tar.gz").string());
  EXPECT_EQ(job.questions[1]["error"], "文件不存在或无法读取：（未选择）");
  EXPECT_EQ(job.questions[1]["file_kind"], "jdk");
  EXPECT_EQ(job.questions[1]["label"], "选择");
  setenv("HOME", saved.c_str(), 1);
  fs::remove_all(home);
}

TEST_F(OutputTest, StopRaisesAtCheckPointsAndQuestions) {
  job.stop = true;
  EXPECT_THROW(check_cancel(), JobCancelled);
  EXPECT_THROW(confirm("x"), JobCancelled);
  // JobCancelled passes through a handler of ordinary failures.
  bool caught_as_exception = false;
  try {
    try {
      check_cancel();
    } catch (const std::exception&) {
      caught_as_exception = true;
    }
  } catch (const JobCancelled&) {
  }
  EXPECT_FALSE(caught_as_exception);
}

TEST(OutputNoJob, QuestionsFailOutsideAJob) {
  try {
    ask("x");
    FAIL();
  } catch (const DeployError& e) {
    EXPECT_STREQ(e.what(), "内部错误：没有可交互的任务");
  }
  check_cancel();  // nothing to stop
  live("x", "y");  // nowhere to go, no failure
}

TEST(Formats, HumanSize) {
  struct Case {
    double n;
    const char* want;
  } cases[] = {{0, "0 B"},
               {1023, "1023 B"},
               {1024, "1 KB"},
               {1536, "2 KB"},
               {1048576, "1.0 MB"},
               {1572864, "1.5 MB"},
               {1.25 * 1024 * 1024 * 1024, "1.2 GB"},
               {1024.0 * 1024 * 1024 * 1024 * 1024, "1024.0 TB"}};
  for (const auto& c : cases) EXPECT_EQ(human_size(c.n), c.want) << c.n;
}

TEST(Formats, FmtSecsAndPaths) {
  EXPECT_EQ(fmt_secs(0), "0:00");
  EXPECT_EQ(fmt_secs(59.9), "0:59");
  EXPECT_EQ(fmt_secs(61), "1:01");
  EXPECT_EQ(fmt_secs(3725), "62:05");
  EXPECT_EQ(norm_path_input("  \"/a b/c\"  "), "/a b/c");
  EXPECT_EQ(norm_path_input("\"'/x'\""), "/x");
}

TEST_F(OutputTest, ProgressThrottlesButNotAtTheEnd) {
  Progress p("上传", 0);
  EXPECT_EQ(p.total, 1);
  EXPECT_EQ(p.id().rfind("p", 0), 0u);
  p.update(1);
  p.update(1);
  Progress q("下载", 1000);
  q.update(10);
  q.update(20);  // within 0.25 s: dropped
  q.finish();
  std::vector<Json> prog;
  for (const auto& e : job.events)
    if (e["t"] == "progress" && e["id"] == q.id()) prog.push_back(e);
  ASSERT_EQ(prog.size(), 2u);  // the forced first one and the finish
  EXPECT_EQ(prog[1]["done"], 1000);
  EXPECT_EQ(prog[1]["eta"], 0);
  int p_events = 0;
  for (const auto& e : job.events) p_events += e["id"] == p.id();
  EXPECT_EQ(p_events, 3);  // done >= total always passes
}

TEST_F(OutputTest, HiddenTextsLeaveWhatThePageShowsButNotWhatCodeGetsBack) {
  hide_secret("ondrix");
  hide_secret("ondrix-pw");  // longer first: no "***-pw" left behind
  hide_secret("");
  logline("/opt/ondrix-report owner=ondrix");
  kv("安装", {{"目录", "/opt/ondrix-report"}});
  live("l", "ondrix-pw running");
  EXPECT_EQ(job.texts("log"), std::vector<std::string>{"/opt/***-report owner=***"});
  EXPECT_EQ(job.events[1]["items"][0][1], "/opt/***-report");
  EXPECT_EQ(job.events[2]["text"], "*** running");
  // A question hides what it shows; its default comes back unchanged.
  job.answer("");
  EXPECT_EQ(ask("目录 /opt/ondrix-report",
                {.default_value = "/opt/ondrix-report", .detail = Json::array({"ondrix"})}),
            "/opt/ondrix-report");
  EXPECT_EQ(job.questions[0]["title"], "目录 /opt/***-report");
  EXPECT_EQ(job.questions[0]["detail"], Json::array({"***"}));
  EXPECT_EQ(job.questions[0]["default"], "/opt/ondrix-report");
  EXPECT_EQ(hide_secrets("a ondrix-pw b ondrixondrix"), "a *** b ******");
  {
    // Another job starts with none and leaves the outer ones in place.
    ScriptedJob other;
    CurrentJobScope inner(&other);
    EXPECT_EQ(hide_secrets("ondrix"), "ondrix");
    hide_secret("inner");
  }
  EXPECT_EQ(hide_secrets("ondrix inner"), "*** inner");
}

}  // namespace
}  // namespace ondrix
