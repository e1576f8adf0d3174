// The local package and JDK archive lists over real HTTP, with the search
// folders of a home folder made for the test.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>

#include "api_fixture.h"
#include "core/text.h"
#include "support/archives.h"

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
    // A real archive (release file and bin/java) and one that is no tar.
    write_tar(dl / "OpenJDK21U-jdk_x64_linux_hotspot_21.0.5_11.tar.gz",
              {{"jdk-21.0.5+11/release",
                "IMPLEMENTOR=\"Eclipse Adoptium\"\nJAVA_VERSION=\"21.0.5\"\nOS_ARCH=\"x86_64\"\n"
                "OS_NAME=\"Linux\"\n"},
               {"jdk-21.0.5+11/bin/java",
                "\x7f"
                "ELF"}});
    fs::last_write_time(dl / "OpenJDK21U-jdk_x64_linux_hotspot_21.0.5_11.tar.gz",
                        fs::file_time_type::clock::now() - std::chrono::seconds(60));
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

  // Each archive with what it says of itself; one that cannot be read says
  // why, so that the page can mark it.
  Reply jdks = svc.api->get("/api/jdks");
  ASSERT_EQ(jdks.status, 200) << jdks.body;
  Json unreadable = item(home / "Desktop" / "jdk-17.tgz");
  for (const char* k : {"version", "os", "arch", "vendor"}) unreadable[k] = nullptr;
  unreadable["major"] = 0;
  unreadable["has_java"] = false;
  Json good = item(dl / "OpenJDK21U-jdk_x64_linux_hotspot_21.0.5_11.tar.gz");
  good["version"] = "21.0.5";
  good["os"] = "Linux";
  good["arch"] = "x86_64";
  good["vendor"] = "Eclipse Adoptium";
  good["major"] = 21;
  good["has_java"] = true;
  good["error"] = nullptr;
  Json got = jdks.json();
  ASSERT_EQ(got.size(), 2u) << jdks.body;
  EXPECT_TRUE(starts_with(got[0].value("error", ""), "无法读取 JDK 包 jdk-17.tgz：")) << got[0];
  got[0].erase("error");
  EXPECT_EQ(got, Json::array({unreadable, good}));
  // Token checks hold for both.
  EXPECT_EQ(svc.api->get("/api/packages", {}, false).status, 403);
  EXPECT_EQ(svc.api->get("/api/jdks", {}, false).status, 403);
}

}  // namespace
}  // namespace ondrix::testing
