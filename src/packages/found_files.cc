#include "packages/found_files.h"

#include <algorithm>

namespace fs = std::filesystem;

namespace ondrix {

void FoundFiles::add(const fs::path& p) {
  struct stat st {};
  if (::stat(p.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return;
  std::error_code ec;
  fs::path real = fs::canonical(p, ec);
  if (ec) return;
  for (const auto& f : found_) {
    if (f.real == real) return;
  }
  found_.push_back({p, std::move(real), st.st_mtim});
}

std::vector<fs::path> FoundFiles::newest(size_t limit) const {
  std::vector<const Found*> order;
  for (const auto& f : found_) order.push_back(&f);
  std::stable_sort(order.begin(), order.end(), [](const Found* a, const Found* b) {
    if (a->mtime.tv_sec != b->mtime.tv_sec) return a->mtime.tv_sec > b->mtime.tv_sec;
    return a->mtime.tv_nsec > b->mtime.tv_nsec;
  });
  std::vector<fs::path> out;
  for (size_t i = 0; i < order.size() && i < limit; ++i) out.push_back(order[i]->path);
  return out;
}

}  // namespace ondrix
