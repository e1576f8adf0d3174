#include "core/versions.h"

#include <cctype>
#include <optional>
#include <string>

#include "core/text.h"

namespace ondrix {

namespace {

bool digit(char c) { return std::isdigit(static_cast<unsigned char>(c)) != 0; }

}  // namespace

std::vector<long long> parse_version(std::string_view text) {
  std::string t = trim(text);
  size_t i = 0;
  while (i < t.size() && (t[i] == 'v' || t[i] == 'V')) ++i;
  std::vector<long long> key;
  while (i < t.size() && digit(t[i])) {
    size_t b = i;
    while (i < t.size() && digit(t[i])) ++i;
    std::optional<long long> n = parse_int(std::string_view(t).substr(b, i - b));
    if (!n) break;
    key.push_back(*n);
    // A dot continues the run only when digits follow it.
    if (i + 1 < t.size() && t[i] == '.' && digit(t[i + 1])) {
      ++i;
    } else {
      break;
    }
  }
  return key;
}

int java_major(std::string_view version) {
  std::vector<std::string_view> runs;
  size_t i = 0;
  while (i < version.size() && runs.size() < 2) {
    if (!digit(version[i])) {
      ++i;
      continue;
    }
    size_t b = i;
    while (i < version.size() && digit(version[i])) ++i;
    runs.push_back(version.substr(b, i - b));
  }
  if (runs.empty()) return 0;
  std::string_view pick = (runs[0] == "1" && runs.size() > 1) ? runs[1] : runs[0];
  // A run long enough to overflow is no real version; keep it bounded.
  if (pick.size() > 6) return 0;
  return static_cast<int>(to_int(pick));
}

}  // namespace ondrix
