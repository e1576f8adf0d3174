// Package staging on real sshd hosts of the bench: the upload with its
// checksums (sha256sum, openssl, neither), the 2 MiB boundary between a
// plain put and the resumable upload, a file spoilt on the server while
// the upload runs, a staging disk that is too small, and the copy chain,
// the marker and the here-documents run with sudo.
// Needs root (skips otherwise); the hosts come from CTest fixtures.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <set>

#include "core/errors.h"
#include "core/log.h"
#include "core/output.h"
#include "core/products.h"
#include "core/text.h"
#include "deploy/staging.h"
#include "packages/package.h"
#include "support/archives.h"
#include "support/bench_host.h"
#include "support/scripted_job.h"

namespace fs = std::filesystem;

namespace ondrix {
namespace {

using bench::login;
using bench::on_host;

// A job that runs `hook` once, right after the upload of `label` reported
// its last byte: the file is complete on the server but not yet verified.
class HookAt : public ScriptedJob {
 public:
  HookAt(std::string label, std::function<void()> hook)
      : label_(std::move(label)), hook_(std::move(hook)) {}
  void emit(Json ev) override {
    const bool fire = !fired_ && ev.value("t", "") == "progress" &&
                      ev.value("label", "") == label_ && ev.value("done", 0LL) > 0 &&
                      ev.value("done", 0LL) >= ev.value("total", 1LL);
    ScriptedJob::emit(std::move(ev));
    if (fire) {
      fired_ = true;
      hook_();
    }
  }

 private:
  std::string label_;
  std::function<void()> hook_;
  bool fired_ = false;
};

std::vector<std::string> progress_labels(const ScriptedJob& job) {
  std::set<std::string> seen;
  std::vector<std::string> out;
  for (const auto& e : job.events) {
    if (e.value("t", "") == "progress" && seen.insert(e.value("label", "")).second)
      out.push_back(e.value("label", ""));
  }
  return out;
}

class Staging : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (geteuid() != 0) return;
    dir_ = bench::open_suite_log("staging-e2e");
    // Files on both sides of the 2 MiB boundary, a small one, and the jar.
    const fs::path jar = dir_ / "ondrix-report.jar";
    testing::write_jar(jar, {"Manifest-Version: 1.0", "Product-Version: 2.0.71",
                             "Start-Class: com.ondrix.fake.OndrixDataApplication"});
    std::string two(kPlainPutMax, 'a');
    for (size_t i = 0; i < two.size(); i += 4096) two[i] = static_cast<char>('a' + (i / 4096) % 26);
    testing::write_bytes(dir_ / "two", two);
    testing::write_bytes(dir_ / "two1", two + "!");
    testing::write_zip(dir_ / "ondrix-report-2.0.71.zip",
                       {{"ondrix-report-2.0.71/ondrix-report.jar", "", jar},
                        {"ondrix-report-2.0.71/a-notes.txt", "notes: 中文\n"},
                        {"ondrix-report-2.0.71/b-exact-2mib.bin", "", dir_ / "two"},
                        {"ondrix-report-2.0.71/c-2mib-and-1.bin", "", dir_ / "two1"},
                        {"ondrix-report-2.0.71/install.sh", "#!/bin/bash\necho installed\n"}});
  }
  static void TearDownTestSuite() { bench::close_suite_log(dir_); }
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "the bench needs root";
    for (const char* h : {"stgsum", "stgnone", "stgdisk"}) {
      ASSERT_TRUE(bench::host_json(h).is_object()) << "bench host " << h << " is not up";
    }
  }
  static Package package() { return Package(dir_ / "ondrix-report-2.0.71.zip"); }
  static fs::path dir_;
};
fs::path Staging::dir_;

TEST_F(Staging, PlainPutUpTo2MiBResumableAboveAndASecondUploadSendsNothing) {
  Package pkg = package();
  ASSERT_EQ(pkg.files.size(), 5u);
  auto r = login("stgsum");
  on_host("stgsum", "rm -rf /root/st");
  {
    ScriptedJob job;
    CurrentJobScope scope(&job);
    upload_package(*r, pkg, "/root/st");
    EXPECT_EQ(job.texts("step"),
              std::vector<std::string>{"上传安装包（" + human_size(pkg.total_size()) + "）"});
    // Only the file above 2 MiB went by the resumable upload (its progress).
    EXPECT_EQ(progress_labels(job), std::vector<std::string>{"c-2mib-and-1.bin"});
    EXPECT_EQ(job.texts("ok"), std::vector<std::string>{"上传完成，sha256 校验一致"});
    EXPECT_TRUE(job.texts("info").empty());
  }
  EXPECT_EQ(
      on_host("stgsum", "cd /root/st/pkg && sha256sum $(find . -type f | sort) | sed 's# \\./# #'"),
      [&] {
        std::string want;
        std::vector<const PackageFile*> by_name;
        for (const auto& f : pkg.files) by_name.push_back(&f);
        std::sort(by_name.begin(), by_name.end(),
                  [](auto* a, auto* b) { return "./" + a->rel < "./" + b->rel; });
        for (const auto* f : by_name) want += f->sha256 + "  " + f->rel + "\n";
        return want;
      }());
  EXPECT_EQ(on_host("stgsum", "ls -A /root/st/pkg | grep -c part"), "0\n");

  // The same package again: every file skipped, nothing written.
  const std::string times = on_host("stgsum", "stat -c '%n %Y %i' /root/st/pkg/*");
  ScriptedJob job;
  CurrentJobScope scope(&job);
  upload_package(*r, pkg, "/root/st");
  std::vector<std::string> skipped;
  for (const auto& f : pkg.files) skipped.push_back(f.rel + " 已在服务器上（校验一致），跳过");
  EXPECT_EQ(job.texts("info"), skipped);
  EXPECT_TRUE(progress_labels(job).empty());
  EXPECT_EQ(job.texts("ok"), std::vector<std::string>{"上传完成，sha256 校验一致"});
  EXPECT_EQ(on_host("stgsum", "stat -c '%n %Y %i' /root/st/pkg/*"), times);
}

// The small files go together, one archive unpacked by one command, when
// the server's tar unpacks it, and one by one when it does not; either way
// every file arrives whole and nothing of the archive stays.
TEST_F(Staging, SmallFilesGoTogetherOrOneByOne) {
  Package pkg = package();
  auto r = login("stgsum", "nopass");
  for (bool broken_tar : {false, true}) {
    SCOPED_TRACE(broken_tar ? "a tar that fails" : "tar");
    on_host("stgsum", "rm -rf /home/nopass/st");
    if (broken_tar) {
      on_host("stgsum",
              "printf '#!/bin/sh\\nexit 2\\n' > /usr/local/bin/tar && chmod +x /usr/local/bin/tar");
    }
    std::ifstream log_in(*LOG().path());
    const std::string log_before(std::istreambuf_iterator<char>(log_in), {});
    ScriptedJob job;
    CurrentJobScope scope(&job);
    upload_package(*r, pkg, "/home/nopass/st");
    on_host("stgsum", "rm -f /usr/local/bin/tar");
    EXPECT_EQ(job.texts("ok"), std::vector<std::string>{"上传完成，sha256 校验一致"});
    std::ifstream log_after(*LOG().path());
    const std::string log =
        std::string(std::istreambuf_iterator<char>(log_after), {}).substr(log_before.size());
    EXPECT_NE(log.find("The small files of a package upload"), std::string::npos);
    EXPECT_EQ(log.find("\n    unpacked=1") != std::string::npos, !broken_tar);  // its output
    EXPECT_EQ(on_host("stgsum", "cd /home/nopass/st/pkg && ls -A && cat a-notes.txt install.sh"),
              "a-notes.txt\nb-exact-2mib.bin\nc-2mib-and-1.bin\ninstall.sh\nondrix-report.jar\n"
              "notes: 中文\n#!/bin/bash\necho installed\n");
    EXPECT_EQ(on_host("stgsum", "stat -c %U /home/nopass/st/pkg/install.sh"), "nopass\n");
  }
}

TEST_F(Staging, AFileSpoiltOnTheServerIsCaughtDeletedAndSentAgainNextTime) {
  Package pkg = package();
  auto r = login("stgsum", "nopass");
  const std::string staging = "/home/nopass/.ondrix-staging/ondrix-report";
  on_host("stgsum", "rm -rf /home/nopass/.ondrix-staging");
  // Once the big file is complete, the notes already on the server are
  // overwritten with other bytes of the same size.
  HookAt job("c-2mib-and-1.bin", [&] {
    on_host("stgsum", "printf 'NOTES: XX\\n' | dd of=" + staging +
                          "/pkg/a-notes.txt conv=notrunc status=none");
  });
  {
    CurrentJobScope scope(&job);
    try {
      upload_package(*r, pkg, staging);
      ADD_FAILURE() << "a spoilt file passed";
    } catch (const DeployError& e) {
      EXPECT_EQ(std::string(e.what()), "上传后校验不一致：a-notes.txt");
      EXPECT_EQ(e.hint().value_or(""), "已删除损坏的文件，请重新运行");
    }
  }
  EXPECT_EQ(on_host("stgsum", "ls " + staging + "/pkg"),
            "b-exact-2mib.bin\nc-2mib-and-1.bin\ninstall.sh\nondrix-report.jar\n");
  // The next run sends only what is missing.
  ScriptedJob again;
  CurrentJobScope scope(&again);
  upload_package(*r, pkg, staging);
  EXPECT_EQ(again.texts("info").size(), 4u);
  EXPECT_EQ(again.texts("ok"), std::vector<std::string>{"上传完成，sha256 校验一致"});
  EXPECT_EQ(trim(on_host("stgsum", "cat " + staging + "/pkg/a-notes.txt")), "notes: 中文");
}

TEST_F(Staging, WithoutAChecksumToolSizesAreComparedWithAWarning) {
  Package pkg = package();
  auto r = login("stgnone");
  ASSERT_FALSE(r->remote_sha256({"/etc/hostname"}).has_value()) << "the host has a checksum tool";
  on_host("stgnone", "rm -rf /root/st");
  {
    ScriptedJob job;
    CurrentJobScope scope(&job);
    upload_package(*r, pkg, "/root/st");
    EXPECT_EQ(job.texts("warn"),
              std::vector<std::string>{"服务器没有 sha256sum，只核对了文件大小"});
    EXPECT_TRUE(job.texts("ok").empty());
    EXPECT_TRUE(job.texts("info").empty());  // nothing could be skipped
  }
  EXPECT_EQ(on_host("stgnone",
                    "cmp /root/st/pkg/c-2mib-and-1.bin /root/st/pkg/c-2mib-and-1.bin && "
                    "stat -c %s /root/st/pkg/c-2mib-and-1.bin"),
            "2097153\n");
  // A file cut short on the server fails the size check.
  HookAt job("c-2mib-and-1.bin",
             [] { on_host("stgnone", "truncate -s 3 /root/st/pkg/a-notes.txt"); });
  CurrentJobScope scope(&job);
  try {
    upload_package(*r, pkg, "/root/st");
    ADD_FAILURE() << "a short file passed";
  } catch (const DeployError& e) {
    EXPECT_EQ(std::string(e.what()), "a-notes.txt 上传后大小不一致");
    EXPECT_FALSE(e.hint());
  }
}

TEST_F(Staging, ATooSmallStagingDiskIsRefusedBeforeAnyByteIsSent) {
  Package pkg = package();
  auto r = login("stgdisk");
  ScriptedJob job;
  CurrentJobScope scope(&job);
  try {
    upload_package(*r, pkg, "/data/st");
    ADD_FAILURE() << "the upload was not refused";
  } catch (const DeployError& e) {
    const std::string free = human_size(static_cast<double>(std::stoll(on_host(
                                            "stgdisk", "df -Pk /data | awk 'NR==2{print $4}'"))) *
                                        1024);
    EXPECT_EQ(std::string(e.what()), "上传暂存目录 /data/st 所在磁盘剩余 " + free +
                                         "，放不下安装包（" + human_size(pkg.total_size()) + "）");
    EXPECT_EQ(e.hint().value_or(""), "清理该磁盘后重试");
  }
  EXPECT_EQ(on_host("stgdisk", "find /data/st -type f | wc -l"), "0\n");
  EXPECT_TRUE(progress_labels(job).empty());
}

TEST_F(Staging, CopyChainMarkerAndHeredocsRunWithSudo) {
  Package pkg = package();
  auto r = login("stgsum", "nopass");
  const std::string staging = "/home/nopass/.ondrix-staging/ondrix-report";
  {
    ScriptedJob job;
    CurrentJobScope scope(&job);
    upload_package(*r, pkg, staging);
  }
  on_host("stgsum",
          "rm -rf /opt/ondrix-report && mkdir -p /opt/ondrix-report && "
          "echo old > /opt/ondrix-report/ondrix-report.jar");
  const std::string marker_path = std::string("/opt/ondrix-report/") + MARKER;
  const std::string marker =
      marker_json("ondrix-report", pkg.version, 9091, "", Json(), "/opt/ondrix-jdk/j", Json());
  const std::string script = "{ " +
                             copy_files_script(pkg, staging, "/opt/ondrix-report", "nopass") +
                             "; } || { echo 复制程序文件失败; exit 1; }\n" +
                             heredoc(marker_path, marker, true) + "echo marker=$?\n";
  const RunResult res = r->run(script, {.sudo = true, .timeout = 120});
  EXPECT_EQ(res.out, "marker=0\n") << res.err;
  EXPECT_EQ(
      on_host("stgsum", "cd /opt/ondrix-report && stat -c '%U %a %n' * .ondrix-deploy.json | sort"),
      "nopass 644 a-notes.txt\nnopass 644 b-exact-2mib.bin\nnopass 644 c-2mib-and-1.bin\n"
      "nopass 644 ondrix-report.jar\nnopass 755 install.sh\nroot 600 .ondrix-deploy.json\n");
  EXPECT_EQ(on_host("stgsum", "cat " + marker_path), marker + "\n");
  EXPECT_EQ(on_host("stgsum", "sha256sum < /opt/ondrix-report/ondrix-report.jar | cut -c1-64"),
            pkg.jar_sha() + "\n");
}

}  // namespace
}  // namespace ondrix
