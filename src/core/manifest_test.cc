/*
 * Checks manifest parsing on literal text, then reading from real jars that the fixture builds
 * with libzip in a temporary directory. The jars carry a 4 MiB entry ahead of the manifest, and a
 * file wrapper that counts bytes shows whether that entry was fetched. The failure tests feed
 * missing, foreign and cut-off files and expect std::runtime_error.
 */
#include "core/manifest.h"

#include <gtest/gtest.h>
#include <zip.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace ondrix {
namespace {

namespace fs = std::filesystem;

TEST(ParseManifest, ContinuationLinesAndTrimming) {
  Manifest m = parse_manifest(
      "Manifest-Version: 1.0\r\n"
      "Start-Class: com.example.OndrixDataApplicat\r\n"
      " ion\r\n"
      "Product-Version:  2.0.71 \r\n"
      "Class-Path: a.jar b.ja\r\n"
      "  r c.jar\r\n"
      "garbage line\r\n"
      "\r\n");
  EXPECT_EQ(m["Start-Class"], "com.example.OndrixDataApplication");
  EXPECT_EQ(m["Product-Version"], "2.0.71");
  EXPECT_EQ(m["Class-Path"], "a.jar b.ja r c.jar");  // only the first space is the marker
  // The line without a colon and the blank line add no attribute.
  EXPECT_EQ(m.size(), 4u);
}

class JarFile : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps test processes running at the same time out of each other's directory.
    dir_ = fs::temp_directory_path() / ("manifest-test-" + std::to_string(::getpid()));
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }

  // A jar with a big stored entry first, so that reading in place shows.
  std::string make_jar(const std::string& manifest, bool with_manifest = true) {
    std::string path = (dir_ / "app.jar").string();
    int err = 0;
    zip_t* z = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &err);
    EXPECT_NE(z, nullptr);
    // zip_source_buffer does not copy, and libzip reads the bytes only in zip_close, so the buffer
    // must outlive that call.
    big_ = std::string(4 << 20, 'x');
    zip_source_t* b = zip_source_buffer(z, big_.data(), big_.size(), 0);
    zip_int64_t bi = zip_file_add(z, "BOOT-INF/lib/big.bin", b, 0);
    // Stored, because 4 MiB of one letter would compress to almost nothing and the byte count
    // would prove little.
    zip_set_file_compression(z, bi, ZIP_CM_STORE, 0);
    if (with_manifest) {
      zip_source_t* s = zip_source_buffer(z, manifest.data(), manifest.size(), 0);
      zip_file_add(z, "META-INF/MANIFEST.MF", s, 0);
    }
    EXPECT_EQ(zip_close(z), 0);
    return path;
  }

  fs::path dir_;
  std::string big_;
};

// Counts what travels, like a file read over the network would.
class CountingFile : public RandomAccessFile {
 public:
  explicit CountingFile(const std::string& path) : in_(path, std::ios::binary) {
    in_.seekg(0, std::ios::end);
    size_ = static_cast<uint64_t>(in_.tellg());
  }
  uint64_t size() override { return size_; }
  size_t read_at(uint64_t off, void* buf, size_t n) override {
    // A read that hit the end leaves the stream failed, and seekg would then do nothing.
    in_.clear();
    in_.seekg(static_cast<std::streamoff>(off));
    in_.read(static_cast<char*>(buf), static_cast<std::streamsize>(n));
    size_t got = static_cast<size_t>(in_.gcount());
    bytes_read += got;
    return got;
  }
  uint64_t bytes_read = 0;

 private:
  std::ifstream in_;
  uint64_t size_ = 0;
};

TEST_F(JarFile, ReadsInPlaceFromPathAndRandomAccessFile) {
  std::string jar = make_jar("Manifest-Version: 1.0\nProduct-Version: 2.1.0\n");
  EXPECT_EQ(read_manifest(jar)["Product-Version"], "2.1.0");
  CountingFile f(jar);
  EXPECT_EQ(read_manifest(f)["Product-Version"], "2.1.0");
  // The limit is 1 MiB, a quarter of the big entry alone, so fetching that entry breaks it.
  EXPECT_LT(f.bytes_read, 1u << 20) << "the whole jar was read";
}

TEST_F(JarFile, MissingEntryOrNotAZipFails) {
  std::string jar = make_jar("", /*with_manifest=*/false);
  EXPECT_THROW(read_manifest(jar), std::runtime_error);
  // The temporary stream closes at the end of the statement, so the text is on disk before it is
  // read.
  std::ofstream((dir_ / "bad.jar").string()) << "not a zip at all";
  EXPECT_THROW(read_manifest((dir_ / "bad.jar").string()), std::runtime_error);
  CountingFile f((dir_ / "bad.jar").string());
  EXPECT_THROW(read_manifest(f), std::runtime_error);
  EXPECT_THROW(read_manifest((dir_ / "missing.jar").string()), std::runtime_error);
}

TEST_F(JarFile, TruncatedJarFailsCleanly) {
  std::string jar = make_jar("Product-Version: 1\n");
  // Half the size cuts inside the big entry. A zip's end record without a comment takes 22 bytes,
  // so dropping 30 removes it and the tail of the central directory.
  for (uintmax_t keep :
       {uintmax_t{0}, uintmax_t{10}, fs::file_size(jar) / 2, fs::file_size(jar) - 30}) {
    fs::copy_file(jar, dir_ / "t.jar", fs::copy_options::overwrite_existing);
    fs::resize_file(dir_ / "t.jar", keep);
    EXPECT_THROW(read_manifest((dir_ / "t.jar").string()), std::runtime_error) << keep;
  }
}

}  // namespace
}  // namespace ondrix
