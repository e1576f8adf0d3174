// Tests only: runs server scripts with this computer's real bash in a folder
// of their own, whose bin/ is the only PATH, so that a test can hide a tool
// or put a stand-in in its place. What needs a server's /proc, systemd or
// sudo is left to the bench.
#pragma once

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include "core/text.h"

namespace ondrix {

class LocalBash {
 public:
  // The tools every script here may use; a test adds others with tool().
  static constexpr const char* kBaseTools[] = {
      "bash",  "sh",      "awk",  "sed",     "grep",     "head",   "tr",  "wc",   "ls",
      "df",    "du",      "cut",  "dirname", "readlink", "stat",   "cat", "env",  "uname",
      "nproc", "getconf", "sort", "pgrep",   "sleep",    "printf", "od",  "touch"};

  explicit LocalBash(const std::string& tag) {
    root_ = std::filesystem::temp_directory_path() /
            ("ondrix-" + tag + "-" + std::to_string(::getpid()));
    std::filesystem::remove_all(root_);
    std::filesystem::create_directories(root_ / "bin");
    for (const char* t : kBaseTools) tool(t);
  }
  ~LocalBash() {
    std::error_code ec;
    std::filesystem::remove_all(root_, ec);
  }
  LocalBash(const LocalBash&) = delete;
  LocalBash& operator=(const LocalBash&) = delete;

  const std::filesystem::path& root() const { return root_; }

  // Links this computer's `name` into bin/ (nothing when it has none).
  void tool(const std::string& name) {
    for (const char* dir : {"/usr/bin/", "/bin/", "/usr/sbin/", "/sbin/"}) {
      const std::string src = dir + name;
      if (std::filesystem::exists(src)) {
        std::error_code ec;
        std::filesystem::create_symlink(src, root_ / "bin" / name, ec);
        return;
      }
    }
  }
  // Removes a tool from bin/.
  void hide(const std::string& name) { std::filesystem::remove(root_ / "bin" / name); }

  // Writes a file of the folder. A tool linked into bin/ is replaced by the
  // new file, never written through: the link points at this computer's own.
  void write(const std::filesystem::path& p, const std::string& text, int mode = 0644) {
    std::filesystem::create_directories(p.parent_path());
    if (std::filesystem::is_symlink(p)) std::filesystem::remove(p);
    std::ofstream(p, std::ios::binary | std::ios::trunc) << text;
    ::chmod(p.c_str(), mode);
  }

  struct Result {
    std::string out;
    int code = -1;  // exit status; -1 when bash did not exit by itself
  };
  // Runs the script with PATH = bin/ only, plus the `env` assignments
  // (already shell-quoted), standard error discarded.
  Result run(const std::string& script, const std::string& env = "") {
    const std::filesystem::path f = root_ / "script.sh";
    write(f, script);
    const std::string cmd = "env -i PATH=" + shell_quote((root_ / "bin").string()) + " " + env +
                            " /bin/bash " + shell_quote(f.string()) + " 2>/dev/null";
    Result r;
    FILE* p = ::popen(cmd.c_str(), "r");
    if (!p) return r;
    char buf[4096];
    for (size_t n; (n = fread(buf, 1, sizeof buf, p)) > 0;) r.out.append(buf, n);
    const int st = ::pclose(p);
    r.code = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    return r;
  }

 private:
  std::filesystem::path root_;
};

}  // namespace ondrix
