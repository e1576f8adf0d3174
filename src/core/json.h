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

// How deep a JSON text from outside may nest. Parsing is iterative, but
// copying and printing a value recurse once per level, so a deeply nested
// text would end the process on its stack.
inline constexpr int kMaxJsonDepth = 64;

// Parses `text`; null when it is not JSON or nests deeper than
// kMaxJsonDepth. Never throws.
inline Json parse_json_bounded(const std::string& text) {
  bool too_deep = false;
  Json j = Json::parse(
      text,
      [&too_deep](int depth, Json::parse_event_t, Json&) {
        if (depth > kMaxJsonDepth) too_deep = true;
        return !too_deep;
      },
      /*allow_exceptions=*/false);
  return too_deep || j.is_discarded() ? Json() : std::move(j);
}

}  // namespace ondrix
