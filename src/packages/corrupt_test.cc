// Damaged packages and JDK archives: every truncation and flipped byte gives
// a clean DeployError (or, where the damage misses what is read, a result),
// never a crash, another exception or a temporary folder left behind. Run
// under the sanitizer build as well.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstdint>
#include <filesystem>
#include <functional>

#include "core/errors.h"
#include "packages/jdk.h"
#include "packages/package.h"
#include "support/archives.h"
#include "support/private_tmpdir.h"

namespace fs = std::filesystem;

namespace ondrix {
namespace {

using testing::read_bytes;
using testing::write_bytes;

// The damaged copies of `good`: cut at many lengths, and with one to three
// bytes changed at pseudo-random places (the same ones every run).
std::vector<std::string> damaged(const std::string& good) {
  std::vector<std::string> out;
  const size_t n = good.size();
  for (size_t i = 0; i < 64 && i < n; ++i) out.push_back(good.substr(0, i));
  for (size_t k = 1; k < 128; ++k) out.push_back(good.substr(0, n * k / 128));
  for (size_t i = 1; i <= 64 && i < n; ++i) out.push_back(good.substr(0, n - i));
  uint32_t x = 20240611;
  auto next = [&] { return x = x * 1103515245u + 12345u; };
  for (int round = 0; round < 600; ++round) {
    std::string s = good;
    int flips = 1 + static_cast<int>(next() % 3);
    for (int f = 0; f < flips; ++f) {
      // Half of the flips hit the last 200 bytes, where a zip's directory lies.
      size_t pos = (next() & 1) && n > 200 ? n - 1 - (next() % 200) : next() % n;
      s[pos] = static_cast<char>(s[pos] ^ (1 + next() % 255));
    }
    out.push_back(std::move(s));
  }
  return out;
}

class Corruption : public testing::PrivateTmpdirTest {
 protected:
  Corruption() : PrivateTmpdirTest("corrupt-test") {}

  // Runs `open` on every damaged copy; counts the clean refusals.
  int survive(const std::string& good, const fs::path& file,
              const std::function<void(const fs::path&)>& open) {
    int refused = 0;
    int i = 0;
    for (const std::string& bytes : damaged(good)) {
      write_bytes(file, bytes);
      try {
        open(file);
      } catch (const DeployError& e) {
        ++refused;
        EXPECT_NE(std::string(e.what()), "") << "copy " << i;
      } catch (const std::exception& e) {
        ADD_FAILURE() << "copy " << i << ": not a DeployError: " << e.what();
      }
      EXPECT_TRUE(fs::is_empty(tmp_)) << "copy " << i << " left a temporary folder";
      ++i;
    }
    return refused;
  }
};

TEST_F(Corruption, DamagedPackagesAreRefusedCleanly) {
  testing::write_jar(root_ / "ondrix-report.jar",
                     {"Start-Class: x.OndrixDataApplication", "Product-Version: 2.0.71"});
  const fs::path good = root_ / "good.zip";
  testing::write_zip(good,
                     {{"ondrix-report-2.0.71/"},
                      {"ondrix-report-2.0.71/ondrix-report.jar", "", root_ / "ondrix-report.jar",
                       /*store=*/true},
                      {"ondrix-report-2.0.71/install.sh", std::string(3000, 's')},
                      {"ondrix-report-2.0.71/lib/a.txt", "aaaa", {}, true},
                      {"ondrix-report-2.0.71/lib/b.bin", std::string(5000, '\x7f')}});
  const std::string bytes = read_bytes(good);
  { Package sane(good); }  // the undamaged one opens
  int refused =
      survive(bytes, root_ / "ondrix-report-2.0.71.zip", [](const fs::path& p) { Package pkg(p); });
  EXPECT_GT(refused, 300);
}

TEST_F(Corruption, DamagedJdkArchivesAreRefusedCleanly) {
  const std::vector<testing::ArchiveEntry> entries = {
      {"jdk-21/"},
      {"jdk-21/lib/modules", std::string(4000, 'm')},
      {"jdk-21/bin/java", "ELF"},
      {"jdk-21/release", "JAVA_VERSION=\"21.0.5\"\nOS_NAME=\"Linux\"\n"}};
  for (bool gzip : {true, false}) {
    const fs::path good = root_ / "good.tar.gz";
    testing::write_tar(good, entries, gzip);
    EXPECT_EQ(inspect_jdk(good).major, 21);
    int refused = survive(read_bytes(good), root_ / "jdk-21.tar.gz",
                          [](const fs::path& p) { inspect_jdk(p); });
    EXPECT_GT(refused, gzip ? 300 : 150) << gzip;
  }
}

}  // namespace
}  // namespace ondrix
