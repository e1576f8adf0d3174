// The program's one regular-expression type, over PCRE2 (Perl syntax, UTF-8).
// Subjects may hold invalid UTF-8 (server output); such bytes never match a
// character class but do not make matching fail.
//
// Thread-safety: a compiled Regex is immutable and may be shared; each call
// allocates its own match data.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ondrix {

struct RegexMatch {
  size_t begin = 0;  // byte offsets of the whole match
  size_t end = 0;
  // groups[0] is the whole match; an unset group is nullopt.
  std::vector<std::optional<std::string>> groups;
  std::string group(size_t i) const {
    return i < groups.size() && groups[i] ? *groups[i] : std::string();
  }
};

class Regex {
 public:
  enum Options : uint32_t {
    kNone = 0,
    kCaseless = 1u << 0,
    kMultiline = 1u << 1,
    kDotAll = 1u << 2,
    // Matches bytes, not UTF-8 characters: invalid bytes are ordinary
    // characters then instead of barriers no match can cross.
    kBytes = 1u << 3,
  };

  // Throws std::invalid_argument with PCRE2's message on a bad pattern.
  explicit Regex(std::string_view pattern, uint32_t options = kNone);
  ~Regex();
  Regex(Regex&&) noexcept;
  Regex& operator=(Regex&&) noexcept;
  Regex(const Regex&) = delete;
  Regex& operator=(const Regex&) = delete;

  // First match at or after `start`.
  std::optional<RegexMatch> search(std::string_view subject, size_t start = 0) const;
  // Whether the whole subject matches.
  std::optional<RegexMatch> full_match(std::string_view subject) const;
  bool contains(std::string_view subject) const { return search(subject).has_value(); }
  std::vector<RegexMatch> find_all(std::string_view subject) const;
  // Replaces every match; the replacement may use $1, ${name} and $$.
  std::string replace_all(std::string_view subject, std::string_view replacement) const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace ondrix
