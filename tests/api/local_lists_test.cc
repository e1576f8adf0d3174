// The local package and JDK archive lists over real HTTP, with the search
// folders of a home folder made for the test.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>

#include "api_fixture.h"

namespace fs = std::filesystem;

namespace ondrix::testing {
namespace {

void put(const fs::path& p, const std::string& bytes, int age_seconds) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << bytes;
  fs::last_write_time(p, fs::file_time_type::clock::now() - std::chrono::seconds(age_seconds));
}

Json item(const fs::path& p) {
  Json j = Json::object();
  j["path"] = p.string();
  j["name"] = p.filename().string();
  j["size"] = static_cast<long long>(fs::file_size(p));
  struct stat st {};
  ::stat(p.c_str(), &st);
  j["mtime"] = static_cast<long long>(st.st_mtim.tv_sec);
  j["dir"] = p.parent_path().string();
  return j;
}

TEST(LocalLists, PackagesAndJdkArchivesNewestFirst) {
  TempDir user;
  const fs::path home = fs::canonical(user.path());
  const fs::path dl = home / "Downloads";
  // CONF_DIR is the Running fixture's own folder; its uploads are searched first.
  fs::path uploads;
  Running svc({}, {{"HOME", home.string()}}, [&](const fs::path& conf) {
    uploads = fs::canonical(conf) / "uploads";
    put(uploads / "ondrix-report-2.3.0.zip", "PK report", 50);
    put(dl / "ondrix-wall.zip", "PK wall", 40);
    put(dl / "ondrix-datalink-1.3.0-rc1.zip", "PK rc", 30);
    put(dl / "notes.zip", "PK", 20);
    put(dl / "OpenJDK21U-jdk_x64_linux_hotspot_21.0.5_11.tar.gz", "gz linux", 60);
    put(dl / "OpenJDK21U-jdk_x64_mac_hotspot_21.0.5_11.tar.gz", "gz mac", 10);
    put(home / "Desktop" / "jdk-17.tgz", "gz 17", 5);
  });
  ASSERT_TRUE(svc.start()) << svc.proc->console();

  Reply pk = svc.api->get("/api/packages");
  ASSERT_EQ(pk.status, 200) << pk.body;
  auto pkg = [&](const fs::path& p, Json product, Json version) {
    Json j = item(p);
    j["product"] = product;
    j["version"] = version;
    return j;
  };
  Json want = Json::array({pkg(dl / "ondrix-datalink-1.3.0-rc1.zip", nullptr, nullptr),
                           pkg(dl / "ondrix-wall.zip", "ondrix-wall", nullptr),
                           pkg(uploads / "ondrix-report-2.3.0.zip", "ondrix-report", "2.3.0")});
  EXPECT_EQ(pk.json(), want);

  Reply jdks = svc.api->get("/api/jdks");
  ASSERT_EQ(jdks.status, 200) << jdks.body;
  EXPECT_EQ(jdks.json(),
            Json::array({item(home / "Desktop" / "jdk-17.tgz"),
                         item(dl / "OpenJDK21U-jdk_x64_linux_hotspot_21.0.5_11.tar.gz")}));
  // Token checks hold for both.
  EXPECT_EQ(svc.api->get("/api/packages", {}, false).status, 403);
  EXPECT_EQ(svc.api->get("/api/jdks", {}, false).status, 403);
}

}  // namespace
}  // namespace ondrix::testing
