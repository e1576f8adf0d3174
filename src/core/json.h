// The JSON type used across the program. Member order is kept as inserted,
// because several records (instance.json, result records, the page's state)
// promise an order.
#pragma once

#include <nlohmann/json.hpp>

namespace ondrix {

using Json = nlohmann::ordered_json;

// Serialises with non-ASCII characters as they are (not as \u escapes).
// Invalid UTF-8 inside strings is replaced rather than thrown about.
inline std::string dump_json(const Json& j, int indent = -1) {
  return j.dump(indent, ' ', false, Json::error_handler_t::replace);
}

}  // namespace ondrix
