// A test fixture whose every test runs with a temporary location of its own
// (TMPDIR = tmp_, inside root_), so that what the code under test leaves
// behind, or writes outside its folder, can be seen; both removed after.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>

namespace ondrix::testing {

class PrivateTmpdirTest : public ::testing::Test {
 protected:
  // `name` begins the folder's name, for telling the suites' apart.
  explicit PrivateTmpdirTest(std::string name) : name_(std::move(name)) {}
  void SetUp() override {
    std::string tmpl = (std::filesystem::temp_directory_path() / (name_ + "-XXXXXX")).string();
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    root_ = tmpl;
    tmp_ = root_ / "tmp";
    std::filesystem::create_directories(tmp_);
    const char* old = std::getenv("TMPDIR");
    old_tmpdir_ = old ? std::optional<std::string>(old) : std::nullopt;
    ::setenv("TMPDIR", tmp_.c_str(), 1);
  }
  void TearDown() override {
    if (old_tmpdir_) {
      ::setenv("TMPDIR", old_tmpdir_->c_str(), 1);
    } else {
      ::unsetenv("TMPDIR");
    }
    std::filesystem::remove_all(root_);
  }

  std::filesystem::path root_, tmp_;

 private:
  std::string name_;
  std::optional<std::string> old_tmpdir_;
};

}  // namespace ondrix::testing
