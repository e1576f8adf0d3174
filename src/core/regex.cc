#define PCRE2_CODE_UNIT_WIDTH 8
#include "core/regex.h"

#include <pcre2.h>

#include <memory>
#include <stdexcept>

#include "core/handles.h"

namespace ondrix {

namespace {
using CodePtr = std::unique_ptr<pcre2_code, FreeWith<pcre2_code_free>>;
using MatchDataPtr = std::unique_ptr<pcre2_match_data, FreeWith<pcre2_match_data_free>>;

std::string pcre2_message(int code) {
  PCRE2_UCHAR buf[256];
  pcre2_get_error_message(code, buf, sizeof buf);
  return reinterpret_cast<const char*>(buf);
}
}  // namespace

struct Regex::Impl {
  CodePtr code;
  CodePtr anchored;  // the same pattern, anchored at both ends
};

static CodePtr compile(std::string_view pattern, uint32_t flags) {
  int err = 0;
  PCRE2_SIZE off = 0;
  pcre2_code* c = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern.data()), pattern.size(), flags,
                                &err, &off, nullptr);
  if (!c) {
    throw std::invalid_argument("bad regular expression at " + std::to_string(off) + ": " +
                                pcre2_message(err));
  }
  // The JIT of PCRE2 10.42 lets \S, \D and \W match no multi-byte character
  // when invalid UTF-8 is allowed ("：\S" misses "：（"); those patterns run
  // on the interpreter. JIT is best effort anyway.
  if (!(flags & PCRE2_MATCH_INVALID_UTF)) pcre2_jit_compile(c, PCRE2_JIT_COMPLETE);
  return CodePtr(c);
}

Regex::Regex(std::string_view pattern, uint32_t options) : impl_(std::make_unique<Impl>()) {
  uint32_t flags = (options & kBytes) ? 0u : (PCRE2_UTF | PCRE2_MATCH_INVALID_UTF);
  if (options & kCaseless) flags |= PCRE2_CASELESS;
  if (options & kMultiline) flags |= PCRE2_MULTILINE;
  if (options & kDotAll) flags |= PCRE2_DOTALL;
  impl_->code = compile(pattern, flags);
  std::string anchored = "(?:" + std::string(pattern) + ")\\z";
  impl_->anchored = compile(anchored, flags | PCRE2_ANCHORED);
}

Regex::~Regex() = default;
Regex::Regex(Regex&&) noexcept = default;
Regex& Regex::operator=(Regex&&) noexcept = default;

static std::optional<RegexMatch> run(pcre2_code* code, std::string_view subject, size_t start) {
  MatchDataPtr md(pcre2_match_data_create_from_pattern(code, nullptr));
  int rc = pcre2_match(code, reinterpret_cast<PCRE2_SPTR>(subject.data()), subject.size(), start, 0,
                       md.get(), nullptr);
  if (rc < 0) return std::nullopt;  // no match, or a subject the engine refuses
  PCRE2_SIZE* ov = pcre2_get_ovector_pointer(md.get());
  uint32_t count = pcre2_get_ovector_count(md.get());
  RegexMatch m;
  m.begin = ov[0];
  m.end = ov[1];
  m.groups.resize(count);
  for (uint32_t i = 0; i < count; ++i) {
    if (ov[2 * i] == PCRE2_UNSET) continue;
    m.groups[i] = std::string(subject.substr(ov[2 * i], ov[2 * i + 1] - ov[2 * i]));
  }
  // Groups beyond the highest one that took part stay unset; trim trailing
  // unset entries only if the pattern has fewer groups (keeps indices stable).
  uint32_t capture_count = 0;
  pcre2_pattern_info(code, PCRE2_INFO_CAPTURECOUNT, &capture_count);
  m.groups.resize(capture_count + 1);
  return m;
}

std::optional<RegexMatch> Regex::search(std::string_view subject, size_t start) const {
  if (start > subject.size()) return std::nullopt;
  return run(impl_->code.get(), subject, start);
}

std::optional<RegexMatch> Regex::full_match(std::string_view subject) const {
  return run(impl_->anchored.get(), subject, 0);
}

std::vector<RegexMatch> Regex::find_all(std::string_view subject) const {
  std::vector<RegexMatch> out;
  size_t pos = 0;
  while (pos <= subject.size()) {
    auto m = run(impl_->code.get(), subject, pos);
    if (!m) break;
    size_t next = m->end;
    if (m->end == m->begin) next = m->end + 1;  // step over an empty match
    out.push_back(std::move(*m));
    pos = next;
  }
  return out;
}

std::string Regex::replace_all(std::string_view subject, std::string_view replacement) const {
  std::string out(subject.size() + 64, '\0');
  for (int attempt = 0; attempt < 2; ++attempt) {
    PCRE2_SIZE outlen = out.size();
    int rc = pcre2_substitute(
        impl_->code.get(), reinterpret_cast<PCRE2_SPTR>(subject.data()), subject.size(), 0,
        PCRE2_SUBSTITUTE_GLOBAL | PCRE2_SUBSTITUTE_OVERFLOW_LENGTH | PCRE2_SUBSTITUTE_UNSET_EMPTY,
        nullptr, nullptr, reinterpret_cast<PCRE2_SPTR>(replacement.data()), replacement.size(),
        reinterpret_cast<PCRE2_UCHAR*>(out.data()), &outlen);
    if (rc >= 0) {
      out.resize(outlen);
      return out;
    }
    if (rc == PCRE2_ERROR_NOMEMORY) {
      out.assign(outlen + 1, '\0');
      continue;
    }
    // A subject the engine refuses is returned untouched rather than lost.
    return std::string(subject);
  }
  return std::string(subject);
}

}  // namespace ondrix
