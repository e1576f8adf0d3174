// The pure rules of the online check and the downloads: what a catalogue
// and a GitHub release give, the failure texts, file names, the package
// checks. Requests to real servers are in tests/e2e/online.
#include "online/online.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <ctime>
#include <fstream>

#include "core/errors.h"
#include "core/products.h"
#include "online/download.h"
#include "online/https.h"
#include "online/local_system.h"
#include "support/zip_maker.h"

namespace fs = std::filesystem;

namespace ondrix {
namespace {

using testing::make_zip;
using testing::ScratchDir;

// Fixed addresses under the reserved .test domain, so expected URLs can be written out in full and
// depend neither on the environment nor on the build settings.
OnlineConfig config(std::optional<std::string> platform) {
  OnlineConfig c;
  c.site_base = "https://site.test";
  c.github_api = "https://api.gh.test";
  c.github_web = "https://gh.test";
  c.gh_repo = GH_REPO;
  c.gh_dl_prefix = "";
  c.platform = std::move(platform);
  return c;
}

// The file name follows from the id, which lets a test tell which entry a result was taken from.
Json entry(const std::string& id, const std::string& version, bool local = true) {
  return Json{{"id", id},         {"fileName", id + ".bin"}, {"fileSize", "1.0 MB"},
              {"updatedAt", "t"}, {"localFile", local},      {"version", version}};
}

TEST(Catalogue, NewestToolOverAllEntriesButDownloadOnlyFromOwnPlatform) {
  // The mac entry lags behind at 2.2.9, so a Mac must learn of 2.3.0 without being offered the
  // older file.
  Json cat = Json::array({entry("dl-deploy-win", "2.3.0"), entry("dl-deploy-mac", "2.2.9")});
  Json tool = releases_from_catalogue(cat, config("mac-arm64")).tool;
  EXPECT_EQ(tool["latest"], "2.3.0");
  EXPECT_TRUE(tool["url"].is_null());
  EXPECT_EQ(tool["file_name"], "");
  // Holds only while TOOL_VERSION is below 2.3.0; raising it that far means raising the versions
  // used here as well.
  EXPECT_TRUE(version_newer("2.3.0", TOOL_VERSION));

  // The same catalogue seen from the platform whose own entry is the newest: now address, name and
  // size are filled in.
  Json win = releases_from_catalogue(cat, config("windows-x64")).tool;
  EXPECT_EQ(win["url"], "https://site.test/downloads/file/dl-deploy-win");
  EXPECT_EQ(win["file_name"], "dl-deploy-win.bin");
  EXPECT_EQ(win["size_text"], "1.0 MB");
}

TEST(Catalogue, IntelMacAlwaysGetsTheGithubAsset) {
  // The site has a Mac file at the newest version, so only the platform can be what sends this
  // case to GitHub.
  Json cat = Json::array({entry("dl-deploy-mac", "2.3.1")});
  OnlineConfig c = config("mac-x86_64");
  c.gh_dl_prefix = "https://mirror.test/";
  Json tool = releases_from_catalogue(cat, c).tool;
  EXPECT_EQ(tool["url"],
            "https://mirror.test/https://gh.test/Ondrix-Data/ondrix_deploy/releases/download/"
            "v2.3.1/ondrix-deploy-2.3.1-mac-x86_64.zip");
  EXPECT_EQ(tool["file_name"], "ondrix-deploy-2.3.1-mac-x86_64.zip");
  EXPECT_EQ(tool["size_text"], "");
}

TEST(Catalogue, EntriesThatDoNotCount) {
  // Far above the other versions, so it would show up in the result if the published flag were
  // ignored.
  Json unpublished = entry("dl-deploy-win", "9.9.9");
  unpublished["published"] = false;
  Json no_version = entry("dl-report", "");
  // Removes the key altogether, which covers a missing version rather than an empty one.
  no_version.erase("version");
  Json cat = Json::array({
      "not a record", 42, unpublished, entry("dl-deploy-win7", "2.2.5"),
      entry("dl-wall", "2.0.71", /*local=*/false), no_version, entry("dl-datalink", "1.3.0"),
      entry("dl-datalink", "1.3.2"),  // the later entry of an id wins
  });
  SiteReleases r = releases_from_catalogue(cat, config("windows-x64"));
  EXPECT_EQ(r.tool["latest"], "2.2.5");  // 9.9.9 is unpublished
  EXPECT_TRUE(r.tool["url"].is_null());  // no published entry for this platform
  // Only the datalink product is left: the wall entry has no local file and the report entry has
  // no version.
  ASSERT_EQ(r.products.size(), 1u);
  // Compares the whole object, so a member added to the product record must be added here too. The
  // two pan members are absent from the entry and come out as empty text.
  EXPECT_EQ(r.products["ondrix-datalink"],
            (Json{{"latest", "1.3.2"},
                  {"file_name", "dl-datalink.bin"},
                  {"size_text", "1.0 MB"},
                  {"url", "https://site.test/downloads/file/dl-datalink"},
                  {"updated", "t"},
                  {"pan_url", ""},
                  {"pan_code", ""}}));
}

TEST(Catalogue, LaggingEntryAndUnknownPlatformGiveNoUrl) {
  Json cat = Json::array({entry("dl-deploy-win", "2.3.0"), entry("dl-deploy-win7", "2.2.9")});
  // The win7 entry exists and has a file, but its 2.2.9 is behind the newest 2.3.0.
  EXPECT_TRUE(releases_from_catalogue(cat, config("windows7-x64")).tool["url"].is_null());
  // A name the site has no id for and no known platform at all end the same way: a version without
  // an address.
  EXPECT_TRUE(releases_from_catalogue(cat, config("beos-x64")).tool["url"].is_null());
  EXPECT_TRUE(releases_from_catalogue(cat, config(std::nullopt)).tool["url"].is_null());
  // Equal versions: the first in the order win, win7, mac.
  Json tie = Json::array({entry("dl-deploy-mac", "2.3"), entry("dl-deploy-win", "2.3.0")});
  EXPECT_EQ(releases_from_catalogue(tie, config(std::nullopt)).tool["latest"], "2.3.0");
  // A null tool, unlike a record with a null address, is what makes the check ask GitHub.
  EXPECT_TRUE(releases_from_catalogue(Json::array(), config("windows-x64")).tool.is_null());
}

TEST(Github, TagAssetsAndNotes) {
  // Together with the loop below this is 1100 + 200 = 1300 characters. The notes keep 1200, which
  // leaves 100 of the Chinese ones. Each takes three bytes, so a limit counted in bytes would
  // leave only 33.
  std::string body(1100, 'x');
  for (int i = 0; i < 200; ++i) body += "版";
  // The first and third names both contain "-windows-x64.", so the test shows which of two matches
  // is kept.
  Json rel = {{"tag_name", "v2.3.0"},
              {"body", body},
              {"assets",
               {{{"name", "ondrix-deploy-2.3.0-windows-x64.exe"}, {"browser_download_url", "u1"}},
                {{"name", "ondrix-deploy-2.3.0-mac-arm64.zip"}, {"browser_download_url", "u2"}},
                {{"name", "ondrix-deploy-2.3.0-windows-x64.exe.sig-windows-x64.x"},
                 {"browser_download_url", "u3"}}}}};
  OnlineConfig c = config("windows-x64");
  c.gh_dl_prefix = "P:";
  Json t = tool_from_github(rel, c);
  EXPECT_EQ(t["latest"], "2.3.0");
  EXPECT_EQ(t["url"], "P:u3");  // the last matching asset
  EXPECT_EQ(t["file_name"], "ondrix-deploy-2.3.0-windows-x64.exe.sig-windows-x64.x");
  EXPECT_EQ(
      t["notes"].get<std::string>(), std::string(1100, 'x') + [] {
        std::string s;
        for (int i = 0; i < 100; ++i) s += "版";
        return s;
      }());

  // A release without a known platform is still a usable answer; it only lacks the address.
  EXPECT_TRUE(tool_from_github(rel, config(std::nullopt))["url"].is_null());
  // Every leading v is dropped, in either case, and a release without assets is accepted.
  EXPECT_EQ(tool_from_github({{"tag_name", "Vv1.0"}}, c)["latest"], "1.0");
  try {
    // This tag holds no version, so the call must throw; FAIL catches the case where it returns.
    tool_from_github({{"tag_name", "nightly"}}, c);
    FAIL();
  } catch (const DeployError& e) {
    EXPECT_STREQ(e.what(), "GitHub 上没有可用的 Release");
  }
}

TEST(Versions, NewerCompareNumericParts) {
  // Compared as text, "2.2.10" would come before "2.2.9"; the parts have to be compared as
  // numbers.
  EXPECT_TRUE(version_newer("2.2.10", "2.2.9"));
  EXPECT_TRUE(version_newer("2.2.1.1", "2.2.1"));
  EXPECT_FALSE(version_newer("2.2.1", "2.2.1"));
  EXPECT_FALSE(version_newer("2.2", "2.2.1"));
  // Text without a version never counts as newer, so it cannot announce an update.
  EXPECT_FALSE(version_newer("nightly", "2.2.1"));
}

TEST(Platform, EnvironmentNamesIt) {
  ::setenv("ONDRIX_DEPLOY_PLATFORM", "plan9-mips", 1);
  // The name belongs to no real build, which shows that a forced value is passed on unchecked.
  EXPECT_EQ(tool_platform(), "plan9-mips");
  ::setenv("ONDRIX_DEPLOY_PLATFORM", "", 1);
  // An empty value falls through to detection, so this line holds only where the test runs on
  // Linux.
  EXPECT_EQ(tool_platform(), std::nullopt);  // Linux
  ::unsetenv("ONDRIX_DEPLOY_PLATFORM");
  EXPECT_FALSE(legacy_windows());
}

TEST(Config, SiteFromEnvironmentWithoutTrailingSlashes) {
  ::setenv("ONDRIX_DEPLOY_SITE", "https://mirror.test//", 1);
  ::setenv("GH_DL_PREFIX", "https://dl.test/", 1);
  OnlineConfig c = online_config();
  // Both slashes are removed, not just one, because paths such as "/api/downloads" are appended
  // directly.
  EXPECT_EQ(c.site_base, "https://mirror.test");
  // The prefix keeps its slash, unlike the site address.
  EXPECT_EQ(c.gh_dl_prefix, "https://dl.test/");
  ::setenv("ONDRIX_DEPLOY_SITE", "", 1);
  // An empty variable gives the built-in default, not an empty address.
  EXPECT_EQ(online_config().site_base, online_defaults().site_base);
  ::unsetenv("ONDRIX_DEPLOY_SITE");
  ::unsetenv("GH_DL_PREFIX");
}

// An exception with nothing to say, which leaves its type name as the only text to show.
class Unnamed : public std::exception {
 public:
  const char* what() const noexcept override { return ""; }
};

TEST(NetErr, TextsInOrder) {
  struct Case {
    std::exception_ptr e;
    std::string want;
  };
  const std::string cert = "证书校验失败（电脑的时间不对，或网络里有代理 / 防火墙在改写 HTTPS）";
  const std::string dns = "域名解析失败，电脑可能没有联网";
  // The order of the rules matters: the second case has the kind kTimeout, yet its text speaks of
  // a certificate, and the certificate message must win. Plain runtime errors are recognised by
  // their wording alone, and wording that fits no rule is passed through.
  std::vector<Case> cases = {
      {std::make_exception_ptr(HttpStatusError(404)), "服务器返回 HTTP 404"},
      {std::make_exception_ptr(NetError(NetError::Kind::kTimeout, "SSL Certificate problem")),
       cert},
      {std::make_exception_ptr(NetError(NetError::Kind::kTimeout, "Operation too slow")),
       "连接超时"},
      {std::make_exception_ptr(std::runtime_error("read timed out")), "连接超时"},
      {std::make_exception_ptr(NetError(NetError::Kind::kResolve, "Could not resolve host: x")),
       dns},
      {std::make_exception_ptr(std::runtime_error("getaddrinfo failed")), dns},
      {std::make_exception_ptr(std::runtime_error("Name or service not known")), dns},
      {std::make_exception_ptr(std::runtime_error("Connection refused")), "Connection refused"},
      {std::make_exception_ptr(Unnamed()), "ondrix::(anonymous namespace)::Unnamed"},
  };
  for (const auto& c : cases) EXPECT_EQ(_net_err(c.e), c.want);
}

TEST(SafeName, Table) {
  struct Case {
    std::string in, want;
  };
  // Both kinds of slash separate folders, and only the last component is kept. Blanks and dots are
  // trimmed from the ends, while characters such as < and : and control characters become
  // underscores. When nothing remains, as for "dir/" or " . ", the fallback FB is used.
  std::vector<Case> cases = {
      {"../../x.zip", "x.zip"},
      {"a\\b\\c.zip", "c.zip"},
      {"  .hidden. ", "hidden"},
      {"a<b>c:d\"e|f?g*h.zip", "a_b_c_d_e_f_g_h.zip"},
      {std::string("tab\there\x01.zip"), "tab_here_.zip"},
      {"安装包 2.0.zip", "安装包 2.0.zip"},
      {"dir/", "FB"},
      {" . ", "FB"},
      {"", "FB"},
  };
  // The input is added to the message because every row runs through this one line.
  for (const auto& c : cases) EXPECT_EQ(_safe_name(c.in, "FB"), c.want) << c.in;
}

TEST(Reveal, CommandPerSystem) {
  // The path goes in with forward slashes and must come out with backslashes. "/select," stays an
  // argument of its own.
  EXPECT_EQ(reveal_command("windows", "C:/u/Downloads/Ondrix部署助手-2.3.0.exe"),
            (std::vector<std::string>{"explorer", "/select,",
                                      "C:\\u\\Downloads\\Ondrix部署助手-2.3.0.exe"}));
  EXPECT_EQ(reveal_command("macos", "/Users/u/a.zip"),
            (std::vector<std::string>{"open", "-R", "/Users/u/a.zip"}));
  // Only the containing folder is passed on Linux, so the file itself is not selected there.
  EXPECT_EQ(reveal_command("linux", "/home/u/Downloads/a.zip"),
            (std::vector<std::string>{"xdg-open", "/home/u/Downloads"}));
}

// What CreateProcessW hands to explorer (and to any program that reads
// its command line by the C runtime's rules).
TEST(Reveal, WindowsCommandLine) {
  // Raw strings keep backslashes and quotes as the program sees them, so each row can be compared
  // character by character.
  struct Case {
    std::vector<std::string> args;
    std::string want;
  } cases[] = {
      {{"explorer", "/select,", R"(C:\Users\李\a b.exe)"},
       R"(explorer /select, "C:\Users\李\a b.exe")"},
      {{"explorer", "/select,", R"(C:\u\a.exe)"}, R"(explorer /select, C:\u\a.exe)"},
      {{"p", ""}, R"(p "")"},
      {{"p", R"(a"b)"}, R"(p "a\"b")"},
      // Backslashes before a quote are doubled, the closing one included.
      {{"p", R"(C:\a b\)"}, R"(p "C:\a b\\")"},
      {{"p", R"(a\"b c)"}, R"(p "a\\\"b c")"},
      // Elsewhere they stay as they are.
      {{"p", R"(a\\b)"}, R"(p a\\b)"},
      {{"p", "tab\there"}, "p \"tab\there\""},
  };
  // The quoting is plain text work that is compiled on every system, so the Windows rules can be
  // tested here on Linux.
  for (const auto& c : cases) EXPECT_EQ(windows_command_line(c.args), c.want) << c.want;
}

TEST(LocalSystem, FilesByPathInAnyLanguage) {
  ScratchDir dir;
  const fs::path p = dir.path() / "下载" / "包 1.zip.part";
  // The folder is made but the file is not, so the failure below is about the file alone.
  fs::create_directories(p.parent_path());
  EXPECT_EQ(utf8_path(p), dir.path().string() + "/下载/包 1.zip.part");
  EXPECT_EQ(open_file(p, "rb"), nullptr);
  // Callers rely on errno after a null result, so it is checked before any other call can change
  // it.
  EXPECT_EQ(errno, ENOENT);
  // "wb" creates the file and each "ab" must add to its end: three rounds of two bytes give the
  // six read back below.
  for (const char* mode : {"wb", "ab", "ab"}) {
    std::FILE* f = open_file(p, mode);
    ASSERT_NE(f, nullptr) << mode;
    // Not inherited by the programs the assistant starts.
    EXPECT_TRUE(::fcntl(::fileno(f), F_GETFD) & FD_CLOEXEC) << mode;
    std::fputs("ab", f);
    std::fclose(f);
  }
  std::FILE* f = open_file(p, "rb");
  ASSERT_NE(f, nullptr);
  // Larger than the six bytes and filled with zeros, so the text read is terminated for the string
  // comparison.
  char buf[16] = {};
  EXPECT_EQ(std::fread(buf, 1, sizeof buf, f), 6u);
  std::fclose(f);
  EXPECT_STREQ(buf, "ababab");
  std::FILE* w = open_file(p, "wb");  // "wb" starts the file over
  std::fclose(w);
  EXPECT_EQ(fs::file_size(p), 0u);

  // Two days back is far enough that the time of creation cannot pass for the time set here.
  fs::last_write_time(p, fs::file_time_type::clock::now() - std::chrono::hours(48));
  const long long now = static_cast<long long>(::time(nullptr));
  // Five seconds of tolerance cover the rounding to whole seconds and the time between the two
  // clock readings.
  EXPECT_NEAR(static_cast<double>(file_mtime(p)), static_cast<double>(now - 48 * 3600), 5);
  EXPECT_EQ(file_mtime(dir.path() / "nothing"), 0);
  EXPECT_STREQ(desktop_system(), "linux");
}

// The desktop's file manager is what this machine lacks: a stand-in
// xdg-open on PATH records what it was asked to open.
TEST(Reveal, LinuxOpensTheFolderWithXdgOpen) {
  ScratchDir dir;
  const fs::path bin = dir.path() / "bin", said = dir.path() / "said";
  fs::create_directories(bin);
  {
    std::ofstream s(bin / "xdg-open");
    // Streaming a path puts it in double quotes, and the shell joins the quoted path with the .tmp
    // after it. The script writes to that name and then renames it, so the wait below never finds
    // a half-written file.
    s << "#!/bin/sh\nprintf '%s\\n' \"$@\" > " << said << ".tmp && mv " << said << ".tmp " << said
      << "\n";
  }
  fs::permissions(bin / "xdg-open", fs::perms::owner_all);
  // Copied into a string, because the pointer from getenv may no longer be valid once PATH is
  // changed.
  const std::string old_path = std::getenv("PATH") ? std::getenv("PATH") : "";
  ::setenv("PATH", (bin.string() + ":/usr/bin:/bin").c_str(), 1);
  reveal_file(dir.path() / "Downloads" / "Ondrix部署助手-2.3.0.zip");
  // The program is started without waiting for it, so the test polls for its output: 1000 rounds
  // of 10 ms, about ten seconds at most.
  for (int i = 0; i < 1000 && !fs::exists(said); ++i) ::usleep(10000);
  std::ifstream in(said);
  std::string got((std::istreambuf_iterator<char>(in)), {});
  // The folder and not the zip, as the script's only argument; the line break comes from its
  // printf.
  EXPECT_EQ(got, (dir.path() / "Downloads").string() + "\n");

  ::setenv("PATH", (dir.path() / "nothing").c_str(), 1);
  try {
    reveal_file(dir.path() / "a.zip");
    // ADD_FAILURE records the failure and goes on, whereas FAIL would leave the test before PATH
    // is restored below.
    ADD_FAILURE() << "no xdg-open, yet it started";
  } catch (const DeployError& e) {
    // The second half is the system's own text for the error number that the failed start
    // returned.
    EXPECT_STREQ(e.what(), "无法打开文件夹：No such file or directory");
  }
  ::setenv("PATH", old_path.c_str(), 1);
}

// GoogleTest builds a new fixture object for each test, so each one gets its own scratch folder
// and file names cannot clash between tests.
class ZipChecks : public ::testing::Test {
 protected:
  ScratchDir dir;
  fs::path zip(const std::string& name, const std::vector<std::pair<std::string, std::string>>& m,
               bool deflate = true) {
    fs::path p = dir.path() / name;
    make_zip(p, m, deflate);
    return p;
  }
  // Turns the outcome into one string, so a single comparison covers message and hint. Accepted
  // archives give "", and an error without a hint ends in " | ".
  static std::string product_error(const fs::path& p, const std::string& key) {
    try {
      _check_zip_product(p, key);
    } catch (const DeployError& e) {
      return std::string(e.what()) + " | " + e.hint().value_or("");
    }
    return "";
  }
};

TEST_F(ZipChecks, ProductJarByLastComponent) {
  const std::string hint =
      "已丢弃这个文件，没有部署任何东西；请到官网下载中心核对，或手动选择正确的安装包";
  // The jar lies two folders deep and is still found, because only the last part of its path is
  // compared.
  EXPECT_EQ(product_error(zip("ok.zip", {{"top/lib/ondrix-report.jar", "j"}}), "ondrix-report"),
            "");
  // The datalink jar is written first, yet the message names the wall product first, so the names
  // do not follow the order in the archive.
  fs::path both = zip("b.zip", {{"x/ondrix-datalink.jar", "j"}, {"ondrix-wall.jar", "j"}});
  EXPECT_EQ(product_error(both, "ondrix-report"),
            "下载到的安装包不是 OndrixReport 的（里面是 OndrixWall、Ondrix DodaDivu） | " + hint);
  // The name has to match exactly: a version between the name and ".jar" makes it a different
  // file.
  fs::path none = zip("n.zip", {{"ondrix-report-2.0.jar", "j"}});
  EXPECT_EQ(product_error(none, "ondrix-report"),
            "下载到的安装包不是 OndrixReport 的（里面没有 ondrix-report.jar） | " + hint);
  fs::path text = dir.path() / "t.zip";
  std::ofstream(text) << "not a zip";
  // An unreadable archive is reported before any product is looked for, and without a hint.
  EXPECT_EQ(product_error(text, "ondrix-wall"), "安装包不是有效的 zip（Not a zip archive） | ");
}

TEST_F(ZipChecks, DamageNamesTheBadMember) {
  std::string payload(100000, 'a');
  // Stored without compression, so the payload's bytes stand in the file as they are and can be
  // found and changed below.
  fs::path good = zip("g.zip", {{"a.txt", "hello"}, {"big.bin", payload}}, /*deflate=*/false);
  EXPECT_EQ(zip_damage(good), std::nullopt);
  // Flip one byte of the stored payload: the checksum no longer matches.
  {
    std::fstream f(good, std::ios::in | std::ios::out | std::ios::binary);
    std::string all((std::istreambuf_iterator<char>(f)), {});
    // A run of 1000 letters occurs only inside the payload. Changing the byte 500 further on
    // therefore hits the data and no header, and the file keeps its length.
    size_t at = all.find(std::string(1000, 'a'));
    ASSERT_NE(at, std::string::npos);
    f.seekp(static_cast<std::streamoff>(at + 500));
    f.put('b');
  }
  // The intact a.txt comes first and is not named; only the member whose checksum fails is.
  EXPECT_EQ(zip_damage(good), "big.bin 损坏");
  fs::path cut = dir.path() / "cut.zip";
  fs::copy_file(zip("c.zip", {{"a.txt", payload}}), cut);
  // A zip keeps its directory at the end, so with the second half gone it cannot be opened at all
  // and no member can be named.
  fs::resize_file(cut, fs::file_size(cut) / 2);
  EXPECT_EQ(zip_damage(cut), "Not a zip archive");
}

TEST_F(ZipChecks, LocalSameFileNeedsNameSizeAndZip) {
  fs::path a = dir.path() / "a", b = dir.path() / "b", c = dir.path() / "c";
  for (const auto& d : {a, b, c}) fs::create_directories(d);
  // The reference archive lies outside the three folders that are searched, so only the copy in c
  // can be found.
  fs::path real = zip("p.zip", {{"ondrix-report.jar", "jar"}});
  long long size = static_cast<long long>(fs::file_size(real));
  // Right name and right size, but only the letter z inside, so the content has to be looked at as
  // well.
  std::ofstream(a / "p.zip") << std::string(static_cast<size_t>(size), 'z');  // same size, no zip
  // A folder with the right name must be passed over without an error.
  fs::create_directories(b / "p.zip");                                        // a folder
  fs::copy_file(real, c / "p.zip");
  // The search goes on past the two false matches in a and b.
  EXPECT_EQ(_local_same_file("p.zip", size, {a, b, c}), c / "p.zip");
  // One byte of difference is enough to reject the copy that was just accepted.
  EXPECT_EQ(_local_same_file("p.zip", size + 1, {a, b, c}), std::nullopt);
  EXPECT_EQ(_local_same_file("q.zip", size, {a, b, c}), std::nullopt);
}

}  // namespace
}  // namespace ondrix
