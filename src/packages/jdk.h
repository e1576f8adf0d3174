// JDK and JRE archives on the operator's computer: finding them in the usual
// folders and reading an archive's own description of itself (the `release`
// file every JDK build carries), so that a wrong archive is refused before
// it is uploaded. Also the architecture names that count as one machine.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace ondrix {

// What a JDK archive says about itself. The four release fields are absent
// when there is no `<top>/release`, empty when it lacks the key.
struct JdkInfo {
  std::filesystem::path path;
  std::optional<std::string> top;      // folder of `release`, else of `bin/java`
  std::optional<std::string> version;  // JAVA_VERSION
  std::optional<std::string> arch;     // OS_ARCH
  std::optional<std::string> os;       // OS_NAME
  std::optional<std::string> vendor;   // IMPLEMENTOR
  bool has_java = false;               // `<top>/bin/java` is there
  int major = 0;                       // java_major(version); 0 without one
};

// Reads a tar archive (any compression) member by member and stops as soon
// as both the release file and bin/java were met. Throws DeployError
// "无法读取 JDK 包 %s：%s" when it cannot be opened or read.
JdkInfo inspect_jdk(const std::filesystem::path& archive);

// At most 10 archives matching the JDK/JRE name patterns in the package
// search folders and SCRIPT_DIR/jdk, newest first, one per canonical path;
// archives for Windows and macOS (by name) are left out. Never fails.
std::vector<std::filesystem::path> find_jdk_archives();

// `ARCH_ALIASES`: server architecture (`uname -m`) -> the JDK `OS_ARCH`
// values accepted for it, lower case. Any other architecture accepts only
// its own name (see accepted_archs).
struct ArchAliases {
  std::string server;
  std::vector<std::string> accepted;
};
const std::vector<ArchAliases>& ARCH_ALIASES();
// The OS_ARCH values (lower case) a server of architecture `server_arch`
// can run.
std::vector<std::string> accepted_archs(const std::string& server_arch);
// Whether a JDK built for `jdk_arch` runs on `server_arch` (case ignored).
bool arch_fits(const std::string& server_arch, const std::string& jdk_arch);

}  // namespace ondrix
