// Owning handles for libzip: an archive opened for reading is discarded on
// every path out (never written back), an entry closed.
#pragma once

#include <zip.h>

#include <memory>

#include "core/handles.h"

namespace ondrix {

using ZipPtr = std::unique_ptr<zip_t, FreeWith<zip_discard>>;
using ZipFilePtr = std::unique_ptr<zip_file_t, FreeWith<zip_fclose>>;

}  // namespace ondrix
