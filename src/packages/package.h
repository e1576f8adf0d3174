// A product package on the operator's computer: a zip holding the product's
// jar and its own scripts (usually inside one top folder), or the bare jar.
// Opening one identifies product and version, unpacks a zip into a private
// temporary folder and checksums every file, so that staging can upload and
// verify them. Also the local search for package files.
//
// Thread-safety: a Package belongs to the job that opened it; its output
// (events, progress, stop checks) goes to the calling thread's job.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace ondrix {

// One file of a package.
struct PackageFile {
  std::string rel;              // relative path, "/"-separated
  std::filesystem::path local;  // inside `tmp`, or the bare jar itself
  long long size = 0;           // bytes
  std::string sha256;           // lower-case hexadecimal
};

class Package {
 public:
  // Opens the package at `path` (a ".zip" or ".jar", any letter case).
  // Throws DeployError with the operator's message; a stop request
  // (JobCancelled) passes through. Either way no temporary folder is left.
  explicit Package(const std::filesystem::path& path);
  // Removes the temporary folder (see cleanup).
  ~Package();
  Package(Package&& other) noexcept;
  Package& operator=(Package&& other) noexcept;
  Package(const Package&) = delete;
  Package& operator=(const Package&) = delete;

  // Removes `tmp` and everything in it, ignoring errors. Files of a zip are
  // gone afterwards; safe to call more than once.
  void cleanup();

  // The product's display name.
  const std::string& name() const;
  // The SHA-256 of the jar (the last entry of `files`).
  const std::string& jar_sha() const;
  long long total_size() const;

  std::filesystem::path path;                // as passed in
  std::optional<std::filesystem::path> tmp;  // the unpacked zip; none for a bare jar
  // Ordered by relative path, the jar last.
  std::vector<PackageFile> files;
  bool full = false;    // install.sh at the package root
  std::string jar;      // file name of the product jar
  std::string product;  // product key
  std::string version;  // the manifest's, else the file name's, else "?"
  int java_req = 0;     // Java major version asked for (MIN_JAVA when unstated)

 private:
  void open_zip();
  void open_jar();
  void read_jar_manifest();
  void checksum_files();
};

// `load_package`: the path as typed or chosen (cleaned by norm_path_input),
// opened with the step "读取安装包 %s" and the ok line naming product,
// version, size and file count.
Package load_package(const std::string& path);

// SHA-256 in 1 MiB blocks, lower-case hexadecimal. With a label, a file
// above 50 MiB reports progress (and so answers a stop request). Throws
// DeployError when the file cannot be read.
std::string sha256_file(const std::filesystem::path& path, const std::string& label = "");

// Whether a zip entry's name, relative to the folder it is unpacked into,
// stays inside it: not empty, not absolute, no ".." part, and neither a
// backslash nor a colon (Windows separators, drive and UNC forms, streams).
bool confined(const std::string& rel);

// Files above this size show progress while being checksummed.
constexpr long long kProgressThreshold = 52428800;

// The existing local folders searched for packages (canonical, no repeats):
// CONF_DIR/uploads, APP_DIR, APP_DIR/packages, APP_DIR/../../release, the
// working folder, ~/Downloads, ~/Desktop, ~/下载, ~/桌面, ~.
std::vector<std::filesystem::path> search_dirs();

// At most 12 package files (`<zip_prefix>*.zip` of any product) in the
// search folders, one per canonical path, newest first.
std::vector<std::filesystem::path> find_packages();

}  // namespace ondrix
