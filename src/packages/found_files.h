// Files picked up by the local searches (packages, JDK archives): each kept
// once per canonical path, listed newest first.
#pragma once

#include <filesystem>
#include <vector>

namespace ondrix {

class FoundFiles {
 public:
  // Adds `p` when it is a regular file (links followed) whose canonical path
  // is not in yet; anything unreadable is passed over.
  void add(const std::filesystem::path& p);
  // The paths as added, newest modification first (ties keep their order),
  // at most `limit`.
  std::vector<std::filesystem::path> newest(size_t limit) const;

 private:
  struct Found {
    std::filesystem::path path;
    std::filesystem::path real;
    std::filesystem::file_time_type mtime;
  };
  std::vector<Found> found_;
};

}  // namespace ondrix
