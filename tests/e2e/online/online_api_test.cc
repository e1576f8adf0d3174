// The test build of the assistant over real HTTP with the download site of
// the test's own: GET /api/online from the cache and forced, the
// download_tool job, and POST /api/reveal before and after it (the desktop's
// file manager is a stand-in xdg-open on PATH).
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "api_fixture.h"
#include "bench_site.h"

namespace fs = std::filesystem;

namespace ondrix {
namespace {

using testing::BenchSite;
using testing::Reply;
using testing::Running;
using testing::slurp;

TEST(OnlineApi, CheckCachedAndForcedToolDownloadThenReveal) {
  std::unique_ptr<BenchSite> site;
  try {
    site = std::make_unique<BenchSite>();
  } catch (const std::exception& e) {
    GTEST_SKIP() << "no bench site: " << e.what();
  }
  const std::string bytes(123456, 'z');
  site->put_file("dl-deploy-win", bytes);
  site->set_catalogue(
      Json::array({{{"id", "dl-deploy-win"},
                    {"version", "2.3.0"},
                    {"localFile", true},
                    {"fileName", "ondrix-deploy-2.3.0-windows-x64.exe"},
                    {"fileSize", "0.1 MB"}},
                   {{"id", "dl-report"}, {"version", "2.0.80"}, {"localFile", true}}}));

  testing::ScratchDir outside;
  const fs::path user = outside.path() / "user", bin = outside.path() / "bin",
                 said = outside.path() / "said";
  fs::create_directories(user / "Downloads");
  fs::create_directories(bin);
  {
    std::ofstream s(bin / "xdg-open");
    s << "#!/bin/sh\nprintf '%s\\n' \"$@\" > " << said << ".tmp && mv " << said << ".tmp " << said
      << "\n";
  }
  fs::permissions(bin / "xdg-open", fs::perms::owner_all);

  Running svc({}, {{"HOME", user.string()},
                   {"PATH", bin.string() + ":/usr/bin:/bin"},
                   {"ONDRIX_DEPLOY_SITE", site->https_url() + "/"},
                   {"ONDRIX_DEPLOY_TEST_CA", site->ca()},
                   {"ONDRIX_DEPLOY_TEST_GITHUB", site->github_base()},
                   {"ONDRIX_DEPLOY_PLATFORM", "windows-x64"}});
  ASSERT_TRUE(svc.start());
  const auto& api = *svc.api;

  const size_t before = site->requests().size();
  Reply first = api.get("/api/online");
  ASSERT_EQ(first.status, 200) << first.body;
  Json r = first.json();
  EXPECT_EQ(r["source"], "site");
  EXPECT_EQ(r["site"], site->https_url());
  EXPECT_EQ(r["products"]["ondrix-report"]["latest"], "2.0.80");
  EXPECT_EQ(r["tool"]["url"], site->https_url() + "/downloads/file/dl-deploy-win");
  EXPECT_EQ(r["tool"]["update"], true);
  EXPECT_EQ(api.get("/api/online?refresh=0").json(), r);
  EXPECT_EQ(site->wait_requests("/api/downloads", 1, before).size(), 1u);
  ASSERT_EQ(api.get("/api/online?refresh=1").status, 200);
  EXPECT_EQ(site->wait_requests("/api/downloads", 2, before).size(), 2u);
  EXPECT_NE(
      svc.log().find("  [检查更新] source=site tool=2.3.0 products={\"ondrix-report\":\"2.0.80\"}"),
      std::string::npos);

  Reply none = api.post("/api/reveal");
  EXPECT_EQ(none.status, 400);
  EXPECT_EQ(none.error(), "没有可显示的文件");

  Reply started = api.post("/api/jobs", Json{{"kind", "download_tool"}});
  ASSERT_EQ(started.status, 200) << started.body;
  Json done = api.poll_until(started.json()["job_id"].get<std::string>(),
                             [](const Json& s) { return s["done"] == true; });
  ASSERT_EQ(done["ok"], true) << done.dump();
  const fs::path saved = user / "Downloads" / "ondrix-deploy-2.3.0-windows-x64.exe";
  EXPECT_EQ(done["result"]["path"], saved.string());
  EXPECT_EQ(slurp(saved), bytes);

  Reply shown = api.post("/api/reveal");
  EXPECT_EQ(shown.status, 200) << shown.body;
  for (int i = 0; i < 1000 && !fs::exists(said); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(slurp(said), (user / "Downloads").string() + "\n");

  fs::remove(saved);
  EXPECT_EQ(api.post("/api/reveal").error(), "没有可显示的文件");
}

}  // namespace
}  // namespace ondrix
