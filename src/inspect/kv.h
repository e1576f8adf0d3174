// The reading and filling of server scripts: `render` puts values into a
// script's placeholders, `parse_kv` reads the `key=value` lines the scripts
// print, and `java_major` turns a Java version text into its major number.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/json.h"

namespace ondrix {

// Key -> text for a key printed once, key -> list of texts (in printed
// order) for a key printed more than once. Lines without "=" are ignored;
// keys and values are trimmed.
Json parse_kv(std::string_view out);

// A parse_kv value as a list: null gives [], a list stays, a text gives a
// one-element list.
std::vector<std::string> as_list(const Json& v);

// The first (or only) text of a parse_kv value; "" when absent.
std::string first_of(const Json& v);

// Replaces every "__NAME__" (the value's name in capitals between double
// underscores) with the value, shell-quoted, in the order given. The value
// named "marker" goes in unquoted: it stands inside a double-quoted path in
// the script.
std::string render(std::string_view script,
                   const std::vector<std::pair<std::string, std::string>>& values);

// "21.0.2" -> 21, "1.8.0_392" -> 8, "17" -> 17, "1" -> 1, no digits -> 0.
int java_major(std::string_view version);

}  // namespace ondrix
