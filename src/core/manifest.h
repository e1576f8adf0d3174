// Reading a jar's META-INF/MANIFEST.MF without unpacking the jar: the zip's
// central directory and the one entry are read in place, from a local file
// or from any file that can be read at an offset (a jar on a server).
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>

namespace ondrix {

// A file readable at any offset. Implementations throw on I/O errors.
class RandomAccessFile {
 public:
  virtual ~RandomAccessFile() = default;
  virtual uint64_t size() = 0;
  // Reads up to `n` bytes at `offset` into `buf`; returns the count (0 at
  // the end of the file).
  virtual size_t read_at(uint64_t offset, void* buf, size_t n) = 0;
};

using Manifest = std::map<std::string, std::string>;

// The attributes of a manifest text: "Name: value" lines, a line beginning
// with a space continuing the previous value.
Manifest parse_manifest(std::string_view text);

// The manifest of a jar. Throws std::runtime_error when the file is not a
// readable zip or has no META-INF/MANIFEST.MF.
Manifest read_manifest(const std::string& local_path);
Manifest read_manifest(RandomAccessFile& jar);

}  // namespace ondrix
