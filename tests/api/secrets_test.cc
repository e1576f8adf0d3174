// Secrets never reach the session log, the console or a plain file: a job
// asks a secret and a form with a password field, the page is opened with
// the token in its address and every request is logged (debug on).
#include <gtest/gtest.h>

#include <filesystem>

#include "api_fixture.h"

namespace fs = std::filesystem;

namespace ondrix::testing {
namespace {

std::vector<fs::path> files_holding(const fs::path& dir, const std::string& text) {
  std::vector<fs::path> found;
  for (const auto& e : fs::recursive_directory_iterator(dir)) {
    if (e.is_regular_file() && read_file(e.path()).find(text) != std::string::npos) {
      found.push_back(fs::relative(e.path(), dir));
    }
  }
  return found;
}

TEST(Secrets, StayOutOfLogConsoleAndFiles) {
  const std::string secret = "S3cret-Zebra-4471";
  const std::string db_password = "PgPass-Otter-9182";
  Running svc({}, {{"ONDRIX_DEPLOY_DEBUG", "1"}});
  ASSERT_TRUE(svc.start()) << svc.proc->console();
  const Api& api = *svc.api;
  const std::string token = api.token();
  // The page opened with the token in its address, the name spelt plainly
  // and percent-encoded (the server decodes the name before it looks).
  ASSERT_EQ(api.get("/?t=" + token, {}, false).status, 200);
  ASSERT_EQ(api.get("/?x=1&%74=" + token, {}, false).status, 200);

  std::string id = api.post("/api/jobs", Json{{"kind", "test_events"}, {"params", {{"note", "x"}}}})
                       .json()["job_id"];
  TempDir files;
  std::ofstream(files.path() / "jdk.tar.gz") << "x";
  // Answer whatever is asked until the job ends.
  while (true) {
    Json s = api.poll_until(
        id, [](const Json& x) { return !x["question"].is_null() || x["done"] == true; });
    ASSERT_FALSE(s.is_null());
    if (s["done"] == true) {
      ASSERT_EQ(s["ok"], true) << s.dump();
      EXPECT_EQ(s["result"]["secret_len"], secret.size());
      EXPECT_EQ(s.dump().find(secret), std::string::npos);
      break;
    }
    Json q = s["question"];
    Json value;
    std::string kind = q["kind"];
    if (kind == "ask") value = "8080";
    if (kind == "secret") value = secret;
    if (kind == "confirm") value = true;
    if (kind == "typed") value = "继续";
    if (kind == "choose") value = 0;
    if (kind == "form")
      value = {{"host", "db"}, {"port", "1"}, {"db_password", db_password}, {"backup", true}};
    if (kind == "file") value = (files.path() / "jdk.tar.gz").string();
    ASSERT_EQ(
        api.post("/api/jobs/" + id + "/answer", Json{{"qid", q["qid"]}, {"value", value}}).status,
        200);
  }

  // While it runs, the token is in instance.json and nowhere else.
  EXPECT_EQ(files_holding(svc.home, token), (std::vector<fs::path>{"instance.json"}));
  ASSERT_EQ(api.post("/api/shutdown").status, 200);
  ASSERT_EQ(svc.proc->wait_exit(5), 0);

  std::string log = svc.log();
  EXPECT_NE(log.find("  [http] "), std::string::npos);  // requests were logged
  EXPECT_NE(log.find("  [表单] 数据库设置 = "), std::string::npos);
  for (const std::string& s : {secret, db_password, token}) {
    EXPECT_EQ(log.find(s), std::string::npos) << s;
    EXPECT_TRUE(files_holding(svc.home, s).empty()) << s;
  }
  std::string console = svc.proc->console();
  EXPECT_EQ(console.find(secret), std::string::npos);
  EXPECT_EQ(console.find(db_password), std::string::npos);
  size_t first = console.find(token);
  ASSERT_NE(first, std::string::npos);
  EXPECT_EQ(console.find(token, first + 1), std::string::npos);
  EXPECT_NE(console.substr(0, first).find("已启动：http://127.0.0.1:"), std::string::npos);
}

}  // namespace
}  // namespace ondrix::testing
