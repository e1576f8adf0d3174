// The local file browser behind /api/fs: folder listings with shortcuts, so
// that the page can pick a package, a JDK archive or an SSH key file.
#pragma once

#include <filesystem>
#include <string>

#include "core/json.h"

namespace ondrix {

// `_file_item`: {path, name, size, mtime, dir} of one local file.
Json file_item(const std::filesystem::path& f);
// `api_packages`: a PackageItem (a file item plus `product` and `version`
// from guess_pkg of the name, null when absent) per package the local
// search finds, in its order.
Json api_packages();
// A file item per JDK archive the local search finds, in its order, with
// what the archive says of itself (inspect_jdk, which reads only its first
// entries): `version`, `os`, `arch`, `vendor` (text or null), `major`,
// `has_java`, and `error` (null, or why it could not be read), so that the
// page can show them and mark the ones that cannot serve a server.
Json api_jdks();
// `_fs_shortcuts`: list of {name, path}.
Json fs_shortcuts(const std::string& kind);
// A FolderListing {dir, parent, shortcuts, entries}. `kind` "" counts as
// "any"; `dir` "" means Downloads (or home). Throws DeployError
// "文件夹不存在：%s" / "无法读取文件夹：%s".
Json api_fs(const std::string& kind, const std::string& dir);

// At most this many entries are listed.
constexpr size_t kFsMaxEntries = 2000;

}  // namespace ondrix
