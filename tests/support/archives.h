// Building zips, jars and tar archives for tests through the same libraries
// the program reads them with (libzip, libarchive). Header-only; failures
// end the test program, since a test with a broken fixture proves nothing.
#pragma once

#include <archive.h>
#include <archive_entry.h>
#include <zip.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace ondrix::testing {

struct ArchiveEntry {
  std::string name;            // as stored, any text ("../../evil" included)
  std::string content;         // in-memory content, unless `from` is set
  std::filesystem::path from;  // a local file to store instead
  bool store = false;          // no compression
};

[[noreturn]] inline void archive_fixture_failed(const std::string& what) {
  std::fprintf(stderr, "test fixture failed: %s\n", what.c_str());
  std::abort();
}

inline void write_zip(const std::filesystem::path& path, const std::vector<ArchiveEntry>& entries) {
  int err = 0;
  zip_t* z = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &err);
  if (!z) archive_fixture_failed("zip_open " + path.string());
  for (const auto& e : entries) {
    zip_int64_t i;
    if (!e.name.empty() && e.name.back() == '/') {
      i = zip_dir_add(z, e.name.substr(0, e.name.size() - 1).c_str(), ZIP_FL_ENC_UTF_8);
    } else {
      zip_source_t* s = e.from.empty() ? zip_source_buffer(z, e.content.data(), e.content.size(), 0)
                                       : zip_source_file(z, e.from.c_str(), 0, -1);
      if (!s) archive_fixture_failed("zip source " + e.name);
      i = zip_file_add(z, e.name.c_str(), s, ZIP_FL_ENC_UTF_8);
      if (i < 0) zip_source_free(s);
    }
    if (i < 0) archive_fixture_failed("zip add " + e.name + ": " + zip_strerror(z));
    if (e.store) zip_set_file_compression(z, static_cast<zip_uint64_t>(i), ZIP_CM_STORE, 0);
  }
  if (zip_close(z) != 0) archive_fixture_failed("zip_close " + path.string());
}

// A jar: a zip with META-INF/MANIFEST.MF (lines joined with CRLF) and a
// class file or two.
inline void write_jar(const std::filesystem::path& path, const std::vector<std::string>& manifest) {
  std::string mf;
  for (const auto& l : manifest) mf += l + "\r\n";
  mf += "\r\n";
  write_zip(path, {{"META-INF/MANIFEST.MF", mf},
                   {"BOOT-INF/classes/Main.class", std::string(3000, 'c')}});
}

inline std::string read_bytes(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

inline void write_bytes(const std::filesystem::path& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  if (!out) archive_fixture_failed("write " + path.string());
}

// A tar archive, gzip-compressed unless `gzip` is off. A name ending in "/"
// is a folder; `content` "->target" makes a symbolic link.
inline void write_tar(const std::filesystem::path& path, const std::vector<ArchiveEntry>& entries,
                      bool gzip = true) {
  archive* a = archive_write_new();
  archive_write_set_format_pax_restricted(a);
  if (gzip) archive_write_add_filter_gzip(a);
  if (archive_write_open_filename(a, path.c_str()) != ARCHIVE_OK) {
    archive_fixture_failed("tar open " + path.string());
  }
  for (const auto& e : entries) {
    archive_entry* en = archive_entry_new();
    archive_entry_set_pathname(en, e.name.c_str());
    archive_entry_set_mtime(en, 1700000000, 0);
    std::string data = e.from.empty() ? e.content : read_bytes(e.from);
    if (e.name.back() == '/') {
      archive_entry_set_filetype(en, AE_IFDIR);
      archive_entry_set_perm(en, 0755);
      data.clear();
    } else if (data.rfind("->", 0) == 0) {
      archive_entry_set_filetype(en, AE_IFLNK);
      archive_entry_set_perm(en, 0777);
      archive_entry_set_symlink(en, data.substr(2).c_str());
      data.clear();
    } else {
      archive_entry_set_filetype(en, AE_IFREG);
      archive_entry_set_perm(en, 0755);
    }
    archive_entry_set_size(en, static_cast<la_int64_t>(data.size()));
    if (archive_write_header(a, en) != ARCHIVE_OK) archive_fixture_failed("tar header " + e.name);
    if (!data.empty() &&
        archive_write_data(a, data.data(), data.size()) != static_cast<la_ssize_t>(data.size())) {
      archive_fixture_failed("tar data " + e.name);
    }
    archive_entry_free(en);
  }
  archive_write_close(a);
  archive_write_free(a);
}

}  // namespace ondrix::testing
