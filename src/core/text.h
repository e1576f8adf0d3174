// Small text helpers shared by every subsystem.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.h"

namespace ondrix {

// POSIX shell quoting: values made only of [A-Za-z0-9_@%+=:,./-] pass
// unchanged, the empty value becomes '', anything else is single-quoted with
// each ' written as '"'"'. The one quoting function of the program: every
// value put into a command or script for a server goes through it.
std::string shell_quote(std::string_view s);

// `_int`: the whole number the value's text gives after trimming white space
// (optional sign and decimal digits); anything else, null included, gives 0.
// Numbers pass as their integer value only when they are whole.
// The whole number of a text (trimmed, optional sign, decimal digits).
std::optional<long long> parse_int(std::string_view s);
long long to_int(const Json& v);
long long to_int(std::string_view s);
inline long long to_int(const char* s) { return to_int(std::string_view(s)); }

// Joins server path parts with "/": the first loses its trailing "/", later
// parts their leading and trailing "/".
std::string posix_join(std::initializer_list<std::string_view> parts);
// The part of a "/"-separated path before its last "/"; a path without "/"
// is returned unchanged ("/java" gives "").
std::string posixdir(std::string_view p);

std::string trim(std::string_view s);
std::string rtrim(std::string_view s);
bool starts_with(std::string_view s, std::string_view prefix);
bool ends_with(std::string_view s, std::string_view suffix);
std::string to_lower(std::string_view s);
std::vector<std::string> split_lines(std::string_view s);
std::string join(const std::vector<std::string>& parts, std::string_view sep);

// printf-style formatting into a std::string (UTF-8 text passes through).
// MinGW's plain `printf` format check is the Microsoft runtime's, which
// knows no %zu or %lld; its C++ runtime formats by the C standard, and so
// is checked as GNU printf.
#if defined(__MINGW32__)
std::string strprintf(const char* fmt, ...) __attribute__((format(gnu_printf, 1, 2)));
#else
std::string strprintf(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
#endif

// Whether `name` matches a file-name pattern whose only wildcards are "*"
// (any run of characters, none included) and "?" (one byte), compared as
// bytes or, with `fold_case`, with ASCII letters in either case (how
// Windows compares file names).
bool glob_match(std::string_view pattern, std::string_view name, bool fold_case);

// Whether the bytes are valid UTF-8.
bool is_utf8(std::string_view s);
// The text with every invalid UTF-8 byte replaced by U+FFFD.
std::string utf8_replace(std::string_view s);
// The first `n` characters of UTF-8 text (not bytes: the text may be
// Chinese); all of it when it is shorter.
std::string utf8_prefix(std::string_view s, size_t n);

// A JSON value as the text a script or message would show: strings as they
// are, null as "", booleans "True"/"False", numbers in decimal, others dumped.
std::string json_text(const Json& v);
// True-like in the loose sense: true, a non-zero number, a non-empty text,
// list or record.
bool truthy(const Json& v);

}  // namespace ondrix
