// Version texts: the numeric key by which product and assistant versions
// are compared, and the major number of a Java version.
#pragma once

#include <string_view>
#include <vector>

namespace ondrix {

// `parse_version`: the leading run of dot-separated numbers, after white
// space and any leading "v"/"V" are removed. "2.0.71" -> {2, 0, 71},
// "1.3.0-rc1" -> {1, 3, 0}, "v2.1" -> {2, 1}; no leading number -> {}.
// Keys compare element by element (std::vector's `<`), so a key that is a
// prefix of another is the smaller one: 2.0 < 2.0.0 < 2.0.9 < 2.0.71.
// A number too long for a long long ends the key there.
std::vector<long long> parse_version(std::string_view text);

// "21.0.2" -> 21, "1.8.0_392" -> 8, "17" -> 17, "1" -> 1, no digits -> 0.
int java_major(std::string_view version);

}  // namespace ondrix
