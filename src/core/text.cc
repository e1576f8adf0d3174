/*
 * Turns raw text into the forms other code needs: shell words, whole numbers, server paths, lines,
 * UTF-8 and loosely typed JSON values. The functions keep no state between calls and hand back new
 * values, so they can be called in any order. Several build on one another: to_int reads through
 * parse_int, which trims first, and utf8_replace leans on is_utf8 for each candidate character.
 * Bad input is mostly answered with a plain value such as 0, nullopt or an empty string.
 */
#include "core/text.h"

#include <cstdarg>
#include <cstdio>

namespace ondrix {

namespace {
bool is_safe_shell_char(unsigned char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  switch (c) {
    case '_':
    case '@':
    case '%':
    case '+':
    case '=':
    case ':':
    case ',':
    case '.':
    case '/':
    case '-':
      return true;
    default:
      return false;
  }
}
// The ASCII white space that trim and rtrim remove, whatever the locale; a non-breaking space in
// UTF-8 stays.
bool is_space(unsigned char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}
}  // namespace

std::string shell_quote(std::string_view s) {
  if (s.empty()) return "''";
  bool safe = true;
  for (unsigned char c : s) {
    if (!is_safe_shell_char(c)) {
      safe = false;
      break;
    }
  }
  if (safe) return std::string(s);
  std::string out = "'";
  for (char c : s) {
    if (c == '\'') {
      // Nothing can be escaped inside single quotes, so the quoted run is closed, the quote is
      // written inside double quotes, and a new run is opened: it's becomes 'it'"'"'s'.
      out += "'\"'\"'";
    } else {
      out += c;
    }
  }
  out += '\'';
  return out;
}

// A result of 0 can mean the number 0 or unreadable text; a caller that must tell them apart uses
// parse_int.
long long to_int(std::string_view s) { return parse_int(s).value_or(0); }

std::optional<long long> parse_int(std::string_view s) {
  std::string t = trim(s);
  if (t.empty()) return std::nullopt;
  size_t i = 0;
  bool neg = false;
  if (t[0] == '+' || t[0] == '-') {
    neg = t[0] == '-';
    i = 1;
  }
  // A lone sign has no digits and is not a number.
  if (i >= t.size()) return std::nullopt;
  long long v = 0;
  for (; i < t.size(); ++i) {
    if (t[i] < '0' || t[i] > '9') return std::nullopt;
    int d = t[i] - '0';
    // Tested before multiplying, since signed overflow is undefined. With v at 922337203685477580,
    // a digit 7 still fits and gives INT64_MAX, while an 8 lowers the limit to 922337203685477579
    // and is refused. The sign is applied last, so the lowest long long is refused too.
    if (v > (INT64_MAX - d) / 10) return std::nullopt;
    v = v * 10 + d;
  }
  return neg ? -v : v;
}

// Text goes through the same parser as plain strings; booleans, null, lists and records fall
// through to 0.
long long to_int(const Json& v) {
  if (v.is_string()) return to_int(std::string_view(v.get_ref<const std::string&>()));
  if (v.is_number_integer()) return v.get<long long>();
  if (v.is_number_float()) {
    // The text of a float ("5.0", "2.5") is not a whole number.
    return 0;
  }
  return 0;
}

std::string posix_join(std::initializer_list<std::string_view> parts) {
  std::string out;
  bool first = true;
  for (std::string_view p : parts) {
    if (first) {
      while (!p.empty() && p.back() == '/') p.remove_suffix(1);
      // A first part of "/" is now empty, and the slash put before the next part makes the path
      // absolute again: "/" and "etc" give "/etc".
      out = std::string(p);
      first = false;
      continue;
    }
    while (!p.empty() && p.front() == '/') p.remove_prefix(1);
    while (!p.empty() && p.back() == '/') p.remove_suffix(1);
    out += '/';
    out += p;
  }
  return out;
}

std::string posixdir(std::string_view p) {
  size_t pos = p.rfind('/');
  if (pos == std::string_view::npos) return std::string(p);
  return std::string(p.substr(0, pos));
}

std::string trim(std::string_view s) {
  size_t b = 0, e = s.size();
  while (b < e && is_space(static_cast<unsigned char>(s[b]))) ++b;
  while (e > b && is_space(static_cast<unsigned char>(s[e - 1]))) --e;
  return std::string(s.substr(b, e - b));
}

std::string rtrim(std::string_view s) {
  size_t e = s.size();
  while (e > 0 && is_space(static_cast<unsigned char>(s[e - 1]))) --e;
  return std::string(s.substr(0, e));
}

bool starts_with(std::string_view s, std::string_view prefix) { return s.starts_with(prefix); }
bool ends_with(std::string_view s, std::string_view suffix) { return s.ends_with(suffix); }

std::string to_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// A final newline adds no empty last line, but blank lines inside are kept: "a\r\n\nb\n" gives
// "a", "" and "b".
std::vector<std::string> split_lines(std::string_view s) {
  std::vector<std::string> out;
  size_t start = 0;
  while (start < s.size()) {
    size_t nl = s.find('\n', start);
    if (nl == std::string_view::npos) nl = s.size();
    std::string_view line = s.substr(start, nl - start);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    out.emplace_back(line);
    // For a last line without a newline this lands past the end, which stops the loop.
    start = nl + 1;
  }
  return out;
}

std::string join(const std::vector<std::string>& parts, std::string_view sep) {
  std::string out;
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i) out += sep;
    out += parts[i];
  }
  return out;
}

std::string strprintf(const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  // The measuring call uses up ap, so the writing call needs a copy taken beforehand.
  va_list ap2;
  va_copy(ap2, ap);
  int n = std::vsnprintf(nullptr, 0, fmt, ap);
  va_end(ap);
  std::string out;
  if (n > 0) {
    // One byte more than the text, because vsnprintf also writes a terminating zero; the second
    // resize cuts it off.
    out.resize(static_cast<size_t>(n) + 1);
    std::vsnprintf(out.data(), out.size(), fmt, ap2);
    out.resize(static_cast<size_t>(n));
  }
  va_end(ap2);
  return out;
}

bool is_utf8(std::string_view s) {
  size_t i = 0;
  while (i < s.size()) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    int len;
    uint32_t cp;
    if (c < 0x80) {
      ++i;
      continue;
    } else if ((c & 0xE0) == 0xC0) {
      len = 2;
      cp = c & 0x1F;
    } else if ((c & 0xF0) == 0xE0) {
      len = 3;
      cp = c & 0x0F;
    } else if ((c & 0xF8) == 0xF0) {
      len = 4;
      cp = c & 0x07;
    } else {
      return false;
    }
    // Must come before the loop below, which reads len - 1 further bytes without checking the end.
    if (i + len > s.size()) return false;
    for (int k = 1; k < len; ++k) {
      unsigned char cc = static_cast<unsigned char>(s[i + k]);
      if ((cc & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (cc & 0x3F);
    }
    // The bit pattern alone is not enough. C0 AF decodes to 0x2F, which fits in one byte, so it is
    // overlong; ED A0 80 decodes to 0xD800, a surrogate.
    if ((len == 2 && cp < 0x80) || (len == 3 && cp < 0x800) || (len == 4 && cp < 0x10000) ||
        cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
      return false;
    }
    i += len;
  }
  return true;
}

// A character is one byte plus the continuation bytes (10xxxxxx) after it, so the cut never falls
// inside a character. The input is not validated.
std::string utf8_prefix(std::string_view s, size_t n) {
  size_t end = 0, count = 0;
  while (end < s.size() && count < n) {
    ++end;
    while (end < s.size() && (static_cast<unsigned char>(s[end]) & 0xC0) == 0x80) ++end;
    ++count;
  }
  return std::string(s.substr(0, end));
}

std::string utf8_replace(std::string_view s) {
  if (is_utf8(s)) return std::string(s);
  std::string out;
  size_t i = 0;
  while (i < s.size()) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    // The length the lead byte promises; 0 marks a byte that cannot start a character, such as a
    // stray continuation byte.
    size_t len = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
    if (len > 0 && i + len <= s.size() && is_utf8(s.substr(i, len))) {
      out.append(s.substr(i, len));
      i += len;
    } else {
      out += "\xEF\xBF\xBD";
      // Only one byte is skipped, so a valid character right after a broken one survives. The
      // truncated pair E9 83 gives two replacement characters.
      ++i;
    }
  }
  return out;
}

std::string json_text(const Json& v) {
  if (v.is_null()) return "";
  if (v.is_string()) return v.get<std::string>();
  if (v.is_boolean()) return v.get<bool>() ? "True" : "False";
  if (v.is_number_integer()) return std::to_string(v.get<long long>());
  return dump_json(v);
}

// Texts are judged by length alone, so "0" and "false" count as true.
bool truthy(const Json& v) {
  if (v.is_null()) return false;
  if (v.is_boolean()) return v.get<bool>();
  if (v.is_number_integer()) return v.get<long long>() != 0;
  if (v.is_number_unsigned()) return v.get<unsigned long long>() != 0;
  if (v.is_number_float()) return v.get<double>() != 0.0;
  if (v.is_string()) return !v.get_ref<const std::string&>().empty();
  return !v.empty();
}

}  // namespace ondrix

namespace ondrix {

bool glob_match(std::string_view pattern, std::string_view name, bool fold_case) {
  auto fold = [fold_case](char c) {
    return fold_case && c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
  };
  // On a mismatch the last "*" takes one more character and matching goes
  // on after it; earlier stars never need to give back what they took.
  size_t p = 0, n = 0;
  size_t star = std::string_view::npos, star_n = 0;
  while (n < name.size()) {
    // The star is tested before the literal comparison, or a "*" in the name would use it up as an
    // ordinary character.
    if (p < pattern.size() && pattern[p] == '*') {
      star = p++;
      star_n = n;
    } else if (p < pattern.size() && (pattern[p] == '?' || fold(pattern[p]) == fold(name[n]))) {
      ++p;
      ++n;
    } else if (star != std::string_view::npos) {
      // Matching "a*bc" against "abbc", the star first takes nothing and "c" fails on the second
      // "b"; the star then takes one "b" and the rest matches.
      p = star + 1;
      n = ++star_n;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == '*') ++p;
  return p == pattern.size();
}

}  // namespace ondrix
