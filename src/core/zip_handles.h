// Owning handles for libzip: an archive opened for reading is discarded on
// every path out (never written back), an entry closed.
#pragma once

#include <zip.h>

#include <memory>

namespace ondrix {

struct ZipCloser {
  void operator()(zip_t* z) const { zip_discard(z); }
};
struct ZipFileCloser {
  void operator()(zip_file_t* f) const { zip_fclose(f); }
};
using ZipPtr = std::unique_ptr<zip_t, ZipCloser>;
using ZipFilePtr = std::unique_ptr<zip_file_t, ZipFileCloser>;

}  // namespace ondrix
