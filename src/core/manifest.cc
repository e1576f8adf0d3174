/*
 * Reads the attributes of a jar's manifest through libzip, opening the archive either from a local
 * path or through a callback that turns libzip's requests into offset reads. Both ways end in
 * manifest_of, which unpacks the one entry in memory and hands its text to parse_manifest. With
 * the callback, the state it works on lives on the caller's stack, so the archive must be closed
 * before that state goes. Failures surface as std::runtime_error carrying libzip's text where
 * there is one.
 */
#include "core/manifest.h"

#include <zip.h>

#include <cstring>
#include <memory>
#include <stdexcept>

#include "core/text.h"
#include "core/zip_handles.h"

namespace ondrix {

namespace {

// The archive stays the caller's; only the entry handle is closed here, also when a throw leaves
// the loop.
Manifest manifest_of(zip_t* z) {
  zip_int64_t idx = zip_name_locate(z, "META-INF/MANIFEST.MF", 0);
  if (idx < 0) throw std::runtime_error("no META-INF/MANIFEST.MF");
  zip_stat_t st;
  zip_stat_init(&st);
  if (zip_stat_index(z, idx, 0, &st) != 0) throw std::runtime_error(zip_strerror(z));
  ZipFilePtr f(zip_fopen_index(z, idx, 0));
  if (!f) throw std::runtime_error(zip_strerror(z));
  std::string data;
  char buf[16384];
  for (;;) {
    zip_int64_t n = zip_fread(f.get(), buf, sizeof buf);
    if (n < 0) throw std::runtime_error(zip_file_strerror(f.get()));
    if (n == 0) break;
    data.append(buf, static_cast<size_t>(n));
    // Tested after each append, so at most 16 MiB plus one 16384-byte buffer is held before giving
    // up, whatever size the entry claims.
    if (data.size() > (16u << 20)) throw std::runtime_error("manifest too large");
  }
  return parse_manifest(utf8_replace(data));
}

// A libzip source over a RandomAccessFile.
struct SourceState {
  RandomAccessFile* file;
  uint64_t size = 0;
  uint64_t pos = 0;
  zip_error_t error;
};

// libzip is C code, so no exception may pass through it: a throwing read_at becomes a stored
// ZIP_ER_READ and -1.
zip_int64_t source_cb(void* userdata, void* data, zip_uint64_t len, zip_source_cmd_t cmd) {
  auto* st = static_cast<SourceState*>(userdata);
  try {
    switch (cmd) {
      case ZIP_SOURCE_OPEN:
        st->pos = 0;
        return 0;
      case ZIP_SOURCE_READ: {
        // A seek may leave pos at the end; the comparison keeps the unsigned subtraction from
        // wrapping.
        uint64_t left = st->pos < st->size ? st->size - st->pos : 0;
        size_t want = static_cast<size_t>(std::min<uint64_t>(len, left));
        size_t got = 0;
        // read_at may return fewer bytes than asked, so the loop goes on until the request is
        // filled or a 0 marks the end.
        while (got < want) {
          size_t n = st->file->read_at(st->pos + got, static_cast<char*>(data) + got, want - got);
          if (n == 0) break;
          got += n;
        }
        st->pos += got;
        return static_cast<zip_int64_t>(got);
      }
      case ZIP_SOURCE_CLOSE:
        return 0;
      case ZIP_SOURCE_STAT: {
        auto* zs = static_cast<zip_stat_t*>(data);
        zip_stat_init(zs);
        zs->size = st->size;
        zs->valid |= ZIP_STAT_SIZE;
        return sizeof(zip_stat_t);
      }
      case ZIP_SOURCE_ERROR:
        return zip_error_to_data(&st->error, data, len);
      case ZIP_SOURCE_FREE:
        // Nothing to release: the state belongs to read_manifest's stack frame.
        return 0;
      case ZIP_SOURCE_SEEK: {
        zip_int64_t np = zip_source_seek_compute_offset(st->pos, st->size, data, len, &st->error);
        if (np < 0) return -1;
        st->pos = static_cast<uint64_t>(np);
        return 0;
      }
      case ZIP_SOURCE_TELL:
        return static_cast<zip_int64_t>(st->pos);
      case ZIP_SOURCE_SUPPORTS:
        return zip_source_make_command_bitmap(
            ZIP_SOURCE_OPEN, ZIP_SOURCE_READ, ZIP_SOURCE_CLOSE, ZIP_SOURCE_STAT, ZIP_SOURCE_ERROR,
            ZIP_SOURCE_FREE, ZIP_SOURCE_SEEK, ZIP_SOURCE_TELL, ZIP_SOURCE_SUPPORTS, -1);
      default:
        zip_error_set(&st->error, ZIP_ER_OPNOTSUPP, 0);
        return -1;
    }
  } catch (const std::exception&) {
    zip_error_set(&st->error, ZIP_ER_READ, EIO);
    return -1;
  }
}

}  // namespace

Manifest parse_manifest(std::string_view text) {
  Manifest m;
  std::string last;
  bool have_last = false;
  for (const std::string& line : split_lines(text)) {
    if (!line.empty() && line[0] == ' ') {
      // Drops only the marker space: "b.ja" followed by the line "  r c.jar" gives "b.ja r c.jar".
      // A continuation before the first attribute is ignored.
      if (have_last) m[last] += line.substr(1);
      continue;
    }
    // The first colon splits, so a value may hold more of them. A name seen again replaces the
    // earlier value.
    size_t colon = line.find(':');
    if (colon == std::string::npos) continue;
    last = trim(std::string_view(line).substr(0, colon));
    m[last] = trim(std::string_view(line).substr(colon + 1));
    have_last = true;
  }
  return m;
}

Manifest read_manifest(const std::string& local_path) {
  int err = 0;
  ZipPtr z(zip_open(local_path.c_str(), ZIP_RDONLY, &err));
  if (!z) {
    zip_error_t ze;
    zip_error_init_with_code(&ze, err);
    std::string msg = zip_error_strerror(&ze);
    zip_error_fini(&ze);
    throw std::runtime_error(local_path + ": " + msg);
  }
  return manifest_of(z.get());
}

Manifest read_manifest(RandomAccessFile& jar) {
  SourceState st{&jar, 0, 0, {}};
  zip_error_init(&st.error);
  st.size = jar.size();
  zip_error_t err;
  zip_error_init(&err);
  zip_source_t* src = zip_source_function_create(source_cb, &st, &err);
  if (!src) {
    zip_error_fini(&err);
    zip_error_fini(&st.error);
    throw std::runtime_error("zip source");
  }
  ZipPtr z(zip_open_from_source(src, ZIP_RDONLY, &err));
  if (!z) {
    std::string msg = zip_error_strerror(&err);
    // A failed open leaves the source with the caller; after a successful one the archive owns and
    // frees it.
    zip_source_free(src);
    zip_error_fini(&err);
    zip_error_fini(&st.error);
    throw std::runtime_error(msg);
  }
  zip_error_fini(&err);
  Manifest m;
  try {
    m = manifest_of(z.get());
  } catch (...) {
    // Closing the archive still calls source_cb, so it comes before st.error is released.
    z.reset();
    zip_error_fini(&st.error);
    throw;
  }
  z.reset();
  zip_error_fini(&st.error);
  return m;
}

}  // namespace ondrix
