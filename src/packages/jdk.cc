/*
 * Reads a tar archive member by member through libarchive to learn a JDK's top folder, its release
 * values and whether bin/java is there. The text of the release member goes through read_release,
 * and java_major then derives the major number from the version found. The local search matches
 * file names in the folders of search_dirs and leaves duplicates, folders and ordering to
 * FoundFiles. The architecture check lower-cases both names and looks the server's one up in a
 * small alias table.
 */
#include "packages/jdk.h"

#include <archive.h>
#include <archive_entry.h>

#include <algorithm>
#include <memory>

#include "core/errors.h"
#include "core/paths.h"
#include "core/regex.h"
#include "core/text.h"
#include "core/versions.h"
#include "packages/found_files.h"
#include "packages/package.h"

namespace fs = std::filesystem;

namespace ondrix {

namespace {

struct ArchiveFree {
  void operator()(archive* a) const { archive_read_free(a); }
};
using ArchivePtr = std::unique_ptr<archive, ArchiveFree>;

// A release file is a few hundred bytes; more than this is not one.
constexpr size_t kReleaseMax = 1 << 20;

// Empty parts are kept, so there is one part more than there are slashes: "jdk/release" gives two,
// and the folder entry "jdk/release/" gives three, the last one empty.
std::vector<std::string> split_slash(const std::string& s) {
  std::vector<std::string> parts;
  size_t start = 0;
  for (;;) {
    size_t slash = s.find('/', start);
    parts.push_back(
        s.substr(start, slash == std::string::npos ? std::string::npos : slash - start));
    if (slash == std::string::npos) return parts;
    start = slash + 1;
  }
}

// The four values start out empty and are all assigned at the end, so a key that is not in the
// text yields "" rather than an absent value. A key that occurs twice keeps its last value.
void read_release(const std::string& text, JdkInfo& info) {
  static const Regex line_re(R"(([A-Za-z0-9_]+)="?([^"]*))");
  std::string version, arch, os, vendor;
  for (const std::string& line : split_lines(utf8_replace(text))) {
    auto m = line_re.search(line);
    // The search may match further along, so a match must start the line: in "#JAVA_VERSION=..."
    // it starts at 1 and the line is skipped.
    if (!m || m->begin != 0) continue;
    const std::string key = m->group(1);
    if (key == "JAVA_VERSION") version = m->group(2);
    if (key == "OS_ARCH") arch = m->group(2);
    if (key == "OS_NAME") os = m->group(2);
    if (key == "IMPLEMENTOR") vendor = m->group(2);
  }
  info.version = version;
  info.arch = arch;
  info.os = os;
  info.vendor = vendor;
}

}  // namespace

JdkInfo inspect_jdk(const fs::path& path) {
  JdkInfo info;
  info.path = path;
  auto unreadable = [&](const std::string& why) {
    return DeployError(
        strprintf("无法读取 JDK 包 %s：%s", utf8_path(path.filename()).c_str(), why.c_str()));
  };
  ArchivePtr a(archive_read_new());
  if (!a) throw unreadable("out of memory");
  // Only tar: a zip renamed to .tar.gz is not an archive this can unpack.
  archive_read_support_filter_all(a.get());
  archive_read_support_format_tar(a.get());
#ifdef _WIN32
  // The narrow form would be the ANSI code page's.
  const int opened = archive_read_open_filename_w(a.get(), path.c_str(), 65536);
#else
  const int opened = archive_read_open_filename(a.get(), path.c_str(), 65536);
#endif
  if (opened != ARCHIVE_OK) {
    throw unreadable(archive_error_string(a.get()) ? archive_error_string(a.get()) : "?");
  }
  bool release_seen = false;
  for (;;) {
    archive_entry* e = nullptr;
    int r = archive_read_next_header(a.get(), &e);
    if (r == ARCHIVE_EOF) break;
    // After ARCHIVE_WARN the entry can still be used; only the worse codes below it end the
    // reading.
    if (r < ARCHIVE_WARN) {
      const char* why = archive_error_string(a.get());
      throw unreadable(why ? why : "?");
    }
    const char* raw = archive_entry_pathname(e);
    if (!raw) continue;
    std::string name = raw;
    // Drops leading dots and slashes in any mix: "./jdk-21/release" becomes "jdk-21/release", and
    // "./" becomes empty and matches neither branch below.
    size_t keep = name.find_first_not_of("./");
    name.erase(0, keep == std::string::npos ? name.size() : keep);
    std::vector<std::string> parts = split_slash(name);
    // Two parts mean directly below the top folder, so "jdk/lib/release" is passed over.
    if (parts.size() == 2 && parts[1] == "release" && archive_entry_filetype(e) == AE_IFREG) {
      info.top = parts[0];
      std::string text;
      char buf[16384];
      // The cap is tested before each read, so the text can pass it by less than one buffer. A
      // longer member is cut there, not refused.
      while (text.size() < kReleaseMax) {
        la_ssize_t n = archive_read_data(a.get(), buf, sizeof buf);
        if (n < 0) {
          const char* why = archive_error_string(a.get());
          throw unreadable(why ? why : "?");
        }
        if (n == 0) break;
        text.append(buf, static_cast<size_t>(n));
      }
      read_release(text, info);
      release_seen = true;
    } else if (parts.size() == 3 && parts[1] == "bin" && parts[2] == "java") {
      // The entry type is not tested, because java may be a link. A folder entry "jdk/bin/java/"
      // has four parts and does not get here.
      info.has_java = true;
      // The release branch sets top unconditionally and this one only when it is unset, so the
      // folder of the release file wins in either order.
      if (!info.top) info.top = parts[0];
    }
    if (info.has_java && release_seen) break;
  }
  info.major = info.version ? java_major(*info.version) : 0;
  return info;
}

std::vector<fs::path> find_jdk_archives() {
  static const char* const patterns[] = {"*jdk*21*.tar.gz",   "*jre*21*.tar.gz", "*JDK*21*.tar.gz",
                                         "OpenJDK21*.tar.gz", "*jdk*.tar.gz",    "*jre*.tar.gz",
                                         "*jdk*.tgz"};
#ifdef _WIN32
  const bool fold_case = true;  // the system's own file names do
#else
  const bool fold_case = false;
#endif
  std::vector<fs::path> folders = search_dirs();
  if (!dirs().script_dir.empty()) folders.push_back(dirs().script_dir / "jdk");

  FoundFiles found;
  for (const auto& dir : folders) {
    std::error_code ec;
    fs::directory_iterator it(dir, ec);
    // A folder that cannot be opened, or fails part way, ends only its own listing; what was found
    // before stays.
    for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
      const std::string name = utf8_path(it->path().filename());
      bool match = std::any_of(std::begin(patterns), std::end(patterns),
                               [&](const char* p) { return glob_match(p, name, fold_case); });
      if (!match) continue;
      // The system names are looked for in lower case even where the patterns heed case, so
      // "jre-21-OSX.tar.gz" is left out too.
      const std::string low = to_lower(name);
      if (low.find("windows") != std::string::npos || low.find("mac") != std::string::npos ||
          low.find("darwin") != std::string::npos || low.find("osx") != std::string::npos) {
        continue;
      }
      found.add(it->path());
    }
  }
  return found.newest(10);
}

const std::vector<ArchAliases>& ARCH_ALIASES() {
  static const std::vector<ArchAliases> table = {
      {"x86_64", {"x64", "amd64", "x86_64"}},
      {"aarch64", {"aarch64", "arm64"}},
  };
  return table;
}

std::vector<std::string> accepted_archs(const std::string& server_arch) {
  const std::string low = to_lower(server_arch);
  for (const auto& a : ARCH_ALIASES()) {
    if (a.server == low) return a.accepted;
  }
  return {low};
}

// With server "x86_64", "X64" becomes "x64" and is found in the list. An empty jdk_arch does not
// fit a server whose architecture is named.
bool arch_fits(const std::string& server_arch, const std::string& jdk_arch) {
  const auto ok = accepted_archs(server_arch);
  return std::find(ok.begin(), ok.end(), to_lower(jdk_arch)) != ok.end();
}

}  // namespace ondrix
