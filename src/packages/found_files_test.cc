// The local searches' list: newest first to the nanosecond, each file once.
#include "packages/found_files.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <fstream>

namespace fs = std::filesystem;

namespace ondrix {
namespace {

TEST(FoundFiles, NewestFirstWithinTheSameSecondAndEachFileOnce) {
  const fs::path dir = fs::temp_directory_path() / ("ondrix-found-" + std::to_string(getpid()));
  fs::create_directories(dir / "sub");
  const auto base = fs::file_time_type::clock::now() - std::chrono::hours(1);
  // Written in one second: only the fraction tells them apart.
  const char* names[] = {"a.zip", "b.zip", "包 c.zip"};
  for (int i = 0; i < 3; ++i) {
    std::ofstream(dir / names[i]) << "x";
    fs::last_write_time(dir / names[i], base + std::chrono::milliseconds(100 * i));
  }
  fs::create_symlink(dir / "a.zip", dir / "link-to-a.zip");
  FoundFiles found;
  found.add(dir / "a.zip");
  found.add(dir / "sub");            // a folder
  found.add(dir / "missing.zip");    // gone
  found.add(dir / "link-to-a.zip");  // a.zip again
  found.add(dir / "sub" / ".." / "b.zip");
  found.add(dir / "包 c.zip");
  found.add(dir / "b.zip");  // b.zip again
  EXPECT_EQ(found.newest(10),
            (std::vector<fs::path>{dir / "包 c.zip", dir / "sub" / ".." / "b.zip", dir / "a.zip"}));
  EXPECT_EQ(found.newest(1), (std::vector<fs::path>{dir / "包 c.zip"}));
  fs::remove_all(dir);
}

}  // namespace
}  // namespace ondrix
