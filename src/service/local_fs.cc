/*
 * Turns what is on the local disk into JSON for the page: folder listings, and the packages and
 * JDK archives that the searches find. api_fs resolves the folder text with expand_home, walks the
 * folder, lets passes_filter choose among its files and attaches fs_shortcuts. api_packages and
 * api_jdks start from a search result instead. All three build file entries with file_item, which
 * throws when a file cannot be read; they catch that per file, so a vanished file costs only its
 * own entry.
 */
#include "service/local_fs.h"

#ifdef _WIN32
#include <windows.h>
#endif

#include <system_error>

#include "core/errors.h"
#include "core/paths.h"
#include "core/products.h"
#include "core/text.h"
#include "online/local_system.h"
#include "packages/jdk.h"
#include "packages/package.h"

namespace fs = std::filesystem;

namespace ondrix {

namespace {

// The error_code overload does not throw, so a missing or unreachable path simply counts as no
// folder.
bool is_dir(const fs::path& p) {
  std::error_code ec;
  return fs::is_directory(p, ec);
}

// The page's folder text (UTF-8) as a path, "~" standing for home.
fs::path expand_home(const std::string& p) {
  // substr(1) drops the "~" but keeps the slash: "~/a" becomes the home path followed by "/a". A
  // form like "~bob" is taken as a plain path.
  if (p == "~" || starts_with(p, "~/")) return path_from_utf8(utf8_path(home_dir()) + p.substr(1));
  return path_from_utf8(p);
}

fs::path downloads_or_home() {
  fs::path d = home_dir() / "Downloads";
  return is_dir(d) ? d : home_dir();
}

// Compares in lower case, so "a.ZIP" passes for "package". Kinds other than "package" and "jdk",
// such as "key", accept every name.
bool passes_filter(const std::string& kind, const std::string& name) {
  std::string low = to_lower(name);
  if (kind == "package") return ends_with(low, ".zip") || ends_with(low, ".jar");
  if (kind == "jdk") return ends_with(low, ".tar.gz") || ends_with(low, ".tgz");
  return true;
}

}  // namespace

Json file_item(const fs::path& f) {
  const auto size = fs::file_size(f);  // throws when it cannot be read
  Json j = Json::object();
  j["path"] = utf8_path(f);
  j["name"] = utf8_path(f.filename());
  j["size"] = static_cast<long long>(size);
  j["mtime"] = file_mtime(f);
  j["dir"] = utf8_path(f.parent_path());
  return j;
}

Json api_packages() {
  Json out = Json::array();
  for (const auto& f : find_packages()) {
    try {
      Json item = file_item(f);
      PackageGuess g = guess_pkg(utf8_path(f.filename()));
      item["product"] = g.product ? Json(*g.product) : Json();
      item["version"] = g.version ? Json(*g.version) : Json();
      // Pushed last, so that a throw above leaves the file out whole instead of listing half an
      // item.
      out.push_back(std::move(item));
    } catch (const std::exception&) {
      // Gone since the search: not listed.
    }
  }
  return out;
}

Json api_jdks() {
  auto text = [](const std::optional<std::string>& v) { return v ? Json(*v) : Json(); };
  Json out = Json::array();
  for (const auto& f : find_jdk_archives()) {
    Json item;
    try {
      item = file_item(f);
    } catch (const std::exception&) {
      continue;  // gone since the search
    }
    // Fresh for each archive: when inspect_jdk throws DeployError, the fields below come from
    // these defaults and the archive is still listed, with `error` saying why.
    JdkInfo jdk;
    Json error;
    try {
      jdk = inspect_jdk(f);
    } catch (const DeployError& e) {
      error = e.what();
    }
    item["version"] = text(jdk.version);
    item["os"] = text(jdk.os);
    item["arch"] = text(jdk.arch);
    item["vendor"] = text(jdk.vendor);
    item["major"] = jdk.major;
    item["has_java"] = jdk.has_java;
    item["error"] = error;
    out.push_back(std::move(item));
  }
  return out;
}

Json fs_shortcuts(const std::string& kind) {
  Json out = Json::array();
  // Shortcuts appear in the order of the add calls, which don't check the path; the callers test
  // real folders first.
  auto add = [&](const std::string& name, const fs::path& p) {
    Json s = Json::object();
    s["name"] = name;
    s["path"] = utf8_path(p);
    out.push_back(s);
  };
  fs::path home = home_dir();
  if (kind == "key" && is_dir(home / ".ssh")) add(".ssh", home / ".ssh");
  const std::pair<const char*, const char*> named[] = {
      {"下载", "Downloads"}, {"桌面", "Desktop"}, {"文档", "Documents"}};
  for (const auto& [label, sub] : named) {
    if (is_dir(home / sub)) add(label, home / sub);
  }
  if (is_dir(home)) add("主目录", home);
  if (!dirs().app_dir.empty() && is_dir(dirs().app_dir)) add("程序所在目录", dirs().app_dir);
#ifdef _WIN32
  // Needs no is_dir check: this is a marker that api_fs answers itself, not a folder on disk.
  add("此电脑", "::drives");
#endif
  return out;
}

Json api_fs(const std::string& kind_in, const std::string& dir) {
  std::string kind = kind_in.empty() ? "any" : kind_in;
  // Must come before any path handling, since is_dir would refuse the marker as a missing folder.
  if (dir == "::drives") {
    std::vector<std::string> drives;
#ifdef _WIN32
    // Bit 0 stands for A:, so a mask of 12 (bits 2 and 3) gives C: and D:. A failed call returns
    // 0, which leaves the list empty for the fallback below.
    DWORD mask = GetLogicalDrives();
    for (int i = 0; i < 26; ++i)
      if (mask & (1u << i)) drives.push_back(std::string(1, static_cast<char>('A' + i)) + ":\\");
#endif
    // Without the drive list (or when it cannot be had) there is still C:.
    if (drives.empty()) drives.push_back("C:\\");
    Json entries = Json::array();
    for (const auto& d : drives) {
      Json e = Json::object();
      e["name"] = d;
      e["path"] = d;
      e["is_dir"] = true;
      entries.push_back(e);
    }
    Json listing = Json::object();
    listing["dir"] = "";
    listing["parent"] = nullptr;
    listing["shortcuts"] = fs_shortcuts(kind);
    listing["entries"] = entries;
    return listing;
  }
  fs::path folder;
  if (dir.empty()) {
    folder = downloads_or_home();
  } else {
    folder = expand_home(dir);
    // The text is tried as a path first, so a real folder of that name wins. Otherwise it opens
    // the default folder instead of being refused like other missing ones.
    if (!is_dir(folder) && starts_with(dir, "online:")) folder = downloads_or_home();
  }
  if (!is_dir(folder)) throw DeployError(strprintf("文件夹不存在：%s", dir.c_str()));
  // "/a/b/" lists as "/a/b", whose parent is "/a".
  while (!folder.has_filename() && folder != folder.root_path()) folder = folder.parent_path();

  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  if (ec) throw DeployError(strprintf("无法读取文件夹：%s", ec.message().c_str()));
  Json entries = Json::array();
  // The cap counts accepted entries, so names that are filtered out don't use it up. A failing
  // increment(ec) turns the iterator into the end iterator, which stops the loop without a throw.
  for (; it != fs::directory_iterator() && entries.size() < kFsMaxEntries; it.increment(ec)) {
    const fs::path& p = it->path();
    const std::string name = utf8_path(p.filename());
    if (name.empty() || (name[0] == '.' && kind != "key")) continue;
    std::error_code st_ec;
    const fs::file_status st = fs::status(p, st_ec);  // links followed
    if (st_ec) continue;                              // broken ones skipped
    // Folders bypass passes_filter, so the page can go deeper whatever the kind. Sockets, devices
    // and the like match neither branch and are left out.
    if (fs::is_directory(st)) {
      Json sub = Json::object();
      sub["name"] = name;
      sub["path"] = utf8_path(p);
      sub["is_dir"] = true;
      entries.push_back(sub);
    } else if (fs::is_regular_file(st) && passes_filter(kind, name)) {
      try {
        Json item = file_item(p);
        item["is_dir"] = false;
        entries.push_back(item);
      } catch (const std::exception&) {
      }
    }
  }
  // A folder that fails part-way lists what was read.

  Json listing = Json::object();
  listing["dir"] = utf8_path(folder);
  fs::path parent = folder.parent_path();
#ifdef _WIN32
  // A drive root leads up to the drive list.
  const Json root_parent = "::drives";
#else
  const Json root_parent = nullptr;
#endif
  // parent_path() of "/" is "/" again, so the root takes root_parent, while "/a" gets "/" as its
  // parent.
  listing["parent"] =
      parent == folder || folder == folder.root_path() ? root_parent : Json(utf8_path(parent));
  listing["shortcuts"] = fs_shortcuts(kind);
  listing["entries"] = entries;
  return listing;
}

}  // namespace ondrix
