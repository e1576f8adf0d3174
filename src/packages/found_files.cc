/*
 * Collects regular files in a flat list, drops a path whose canonical form is already held, and
 * hands back the newest by sorting pointers, so the list itself stays in the order of adding.
 */
#include "packages/found_files.h"

#include <algorithm>

namespace fs = std::filesystem;

namespace ondrix {

void FoundFiles::add(const fs::path& p) {
  std::error_code ec;
  if (!fs::is_regular_file(p, ec)) return;
  const fs::file_time_type mtime = fs::last_write_time(p, ec);
  if (ec) return;
  fs::path real = fs::canonical(p, ec);
  if (ec) return;
  // The path added first wins; a later link to the same file is dropped.
  for (const auto& f : found_) {
    if (f.real == real) return;
  }
  found_.push_back({p, std::move(real), mtime});
}

std::vector<fs::path> FoundFiles::newest(size_t limit) const {
  std::vector<const Found*> order;
  for (const auto& f : found_) order.push_back(&f);
  std::stable_sort(order.begin(), order.end(),
                   [](const Found* a, const Found* b) { return a->mtime > b->mtime; });
  std::vector<fs::path> out;
  for (size_t i = 0; i < order.size() && i < limit; ++i) out.push_back(order[i]->path);
  return out;
}

}  // namespace ondrix
