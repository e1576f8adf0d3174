// The test build of the assistant over real HTTP with the download site of
// the test's own: GET /api/online from the cache and forced, the
// download_tool job, and POST /api/reveal before and after it (the desktop's
// file manager is a stand-in xdg-open on PATH); a downloaded package in the
// package list and opened by the deploy job.
#include <gtest/gtest.h>

#include <chrono>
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

// A product package as the deploy job opens it: the jar (a zip with its
// manifest) and install.sh in the top folder.
std::string package_bytes(const fs::path& scratch, const std::string& key,
                          const std::string& version) {
  const fs::path jar = scratch / (key + ".jar"), zip = scratch / (key + ".zip");
  testing::make_zip(
      jar, {{"META-INF/MANIFEST.MF", "Manifest-Version: 1.0\r\nProduct-Version: " + version +
                                         "\r\nStart-Class: com.ondrix.fake.X\r\n\r\n"},
            {"BOOT-INF/classes/Main.class", std::string(3000, 'c')}});
  const std::string top = key + "-" + version + "/";
  testing::make_zip(zip, {{top + key + ".jar", slurp(jar)},
                          {top + "install.sh", "#!/bin/bash\necho installed\n"},
                          {top + "config/application.properties", "server.port=9091\n"}});
  return slurp(zip);
}

// The entries of GET /api/packages.
Json packages(const testing::Api& api) {
  Reply r = api.get("/api/packages");
  EXPECT_EQ(r.status, 200) << r.body;
  return r.json();
}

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

// What the page needs to hand a download to the install or upgrade: the
// job's result names the file, GET /api/packages lists it first (newest)
// under that very path, and the deploy job opens it as the product's
// package of that version. The configuration folder is reached through a
// link, as a home folder on another disk may be; a wrong product's zip is
// neither kept nor listed.
TEST(OnlineApi, DownloadedPackageIsListedAndOpenedByTheDeployJob) {
  std::unique_ptr<BenchSite> site;
  try {
    site = std::make_unique<BenchSite>();
  } catch (const std::exception& e) {
    GTEST_SKIP() << "no bench site: " << e.what();
  }
  testing::ScratchDir outside;
  const fs::path made = outside.path() / "made";
  fs::create_directories(made);
  const std::string bytes = package_bytes(made, "ondrix-report", "2.0.90");
  site->put_file("dl-report", bytes);
  testing::make_zip(made / "wall.zip", {{"ondrix-wall-2.0.90/ondrix-report.jar", "not wall"}});
  site->put_file("dl-wall", slurp(made / "wall.zip"));
  site->set_catalogue(Json::array({{{"id", "dl-report"},
                                    {"version", "2.0.90"},
                                    {"localFile", true},
                                    {"fileName", "ondrix-report-2.0.90.zip"},
                                    {"fileSize", "0.1 MB"}},
                                   {{"id", "dl-wall"},
                                    {"version", "2.0.90"},
                                    {"localFile", true},
                                    {"fileName", "ondrix-wall-2.0.90.zip"}}}));
  // An older package of the product, already in the downloads folder.
  const fs::path user = outside.path() / "user";
  fs::create_directories(user / "Downloads");
  const fs::path older = user / "Downloads" / "ondrix-report-2.0.80.zip";
  std::ofstream(older, std::ios::binary) << package_bytes(made, "ondrix-report", "2.0.80");
  fs::last_write_time(older, fs::file_time_type::clock::now() - std::chrono::hours(24));

  const fs::path link = outside.path() / "conf-link";
  Running svc({},
              {{"HOME", user.string()},
               {"ONDRIX_DEPLOY_HOME", link.string()},
               {"ONDRIX_DEPLOY_SITE", site->https_url()},
               {"ONDRIX_DEPLOY_TEST_CA", site->ca()},
               {"ONDRIX_DEPLOY_TEST_GITHUB", site->github_base()}},
              [&](const fs::path& home) { fs::create_directory_symlink(home, link); });
  ASSERT_TRUE(svc.start());
  const auto& api = *svc.api;
  auto run = [&](const Json& body, Json* events = nullptr) {
    Reply started = api.post("/api/jobs", body);
    EXPECT_EQ(started.status, 200) << started.body;
    if (started.status != 200) return Json();
    return api.poll_until(
        started.json()["job_id"].get<std::string>(),
        [](const Json& s) { return s["done"] == true; }, 20, events);
  };

  Json done = run({{"kind", "download_package"}, {"params", {{"product", "ondrix-report"}}}});
  ASSERT_EQ(done["ok"], true) << done.dump();
  const Json& got = done["result"];
  const fs::path saved = fs::canonical(svc.home) / "uploads" / "ondrix-report-2.0.90.zip";
  EXPECT_EQ(got["path"], saved.string());
  EXPECT_EQ(got["dir"], saved.parent_path().string());
  EXPECT_EQ(got["reused"], false);
  EXPECT_EQ(slurp(saved), bytes);

  // The page picks the file out of the list by its path: the same one, and
  // first, as the newest.
  Json list = packages(api);
  ASSERT_EQ(list.size(), 2u) << list.dump();
  Json want = {{"path", got["path"]},   {"name", got["name"]}, {"size", got["size"]},
               {"mtime", got["mtime"]}, {"dir", got["dir"]},   {"product", "ondrix-report"},
               {"version", "2.0.90"}};
  EXPECT_EQ(list[0], want);
  EXPECT_EQ(list[1]["path"], fs::canonical(older).string());

  // The deploy job opens it as OndrixReport 2.0.90 (the upgrade's product
  // check included) and only then looks for the server.
  Json events = Json::array();
  Json deploy = run({{"kind", "deploy"},
                     {"params",
                      {{"hosts", Json::array({"没有这台"})},
                       {"package", got["path"]},
                       {"product", "ondrix-report"}}}},
                    &events);
  ASSERT_EQ(deploy["done"], true) << deploy.dump();
  EXPECT_EQ(deploy["ok"], false);
  std::vector<std::string> lines;
  for (const Json& e : events) {
    if (e.value("t", "") == "step" || e.value("t", "") == "ok") {
      lines.push_back(e.value("text", ""));
    }
  }
  ASSERT_GE(lines.size(), 2u) << events.dump();
  EXPECT_EQ(lines[0], "读取安装包 ondrix-report-2.0.90.zip");
  EXPECT_TRUE(starts_with(lines[1], "OndrixReport 2.0.90（")) << lines[1];
  EXPECT_TRUE(ends_with(lines[1], "，3 个文件）")) << lines[1];
  EXPECT_EQ(deploy["error"], "没有名为「没有这台」的服务器");

  // A zip that holds another product's jar is gone again and never listed.
  Json wrong = run({{"kind", "download_package"}, {"params", {{"product", "ondrix-wall"}}}});
  EXPECT_EQ(wrong["ok"], false);
  EXPECT_EQ(wrong["error"], "下载到的安装包不是 OndrixWall 的（里面是 OndrixReport）");
  EXPECT_FALSE(fs::exists(saved.parent_path() / "ondrix-wall-2.0.90.zip"));
  EXPECT_EQ(packages(api), list);
}

}  // namespace
}  // namespace ondrix
