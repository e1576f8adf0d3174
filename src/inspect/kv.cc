/*
 * Carries values into server scripts and their answers back out. render fills the placeholders,
 * parse_kv gathers the printed lines into one JSON object, and as_list and first_of read its
 * values alike whether a key was printed once or several times.
 */
#include "inspect/kv.h"

#include <cctype>

#include "core/text.h"

namespace ondrix {

Json parse_kv(std::string_view out) {
  Json rec = Json::object();
  for (const std::string& line : split_lines(out)) {
    // Only the first "=" separates, so "unitline=Environment=SERVER_PORT=9202" keeps
    // "Environment=SERVER_PORT=9202" as its value.
    size_t eq = line.find('=');
    if (eq == std::string::npos) continue;
    std::string key = trim(std::string_view(line).substr(0, eq));
    std::string value = trim(std::string_view(line).substr(eq + 1));
    auto it = rec.find(key);
    if (it == rec.end()) {
      rec[key] = value;
    } else if (it->is_array()) {
      it->push_back(value);
    } else {
      // The second occurrence turns the text into a list; it is built apart because the old text
      // is its first element.
      Json list = Json::array({*it, value});
      *it = std::move(list);
    }
  }
  return rec;
}

std::vector<std::string> as_list(const Json& v) {
  std::vector<std::string> out;
  if (v.is_null()) return out;
  if (v.is_array()) {
    for (const auto& e : v) out.push_back(json_text(e));
    return out;
  }
  out.push_back(json_text(v));
  return out;
}

std::string first_of(const Json& v) {
  if (v.is_array()) return v.empty() ? std::string() : json_text(v.front());
  return json_text(v);
}

std::string render(std::string_view script,
                   const std::vector<std::pair<std::string, std::string>>& values) {
  std::string text(script);
  for (const auto& [name, value] : values) {
    std::string placeholder = "__";
    for (char c : name)
      placeholder += static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    placeholder += "__";
    const std::string filled = name == "marker" ? value : shell_quote(value);
    std::string out;
    size_t pos = 0;
    // The search goes on behind the inserted value, so a value holding its own placeholder is not
    // filled again.
    for (size_t hit; (hit = text.find(placeholder, pos)) != std::string::npos;
         pos = hit + placeholder.size()) {
      out.append(text, pos, hit - pos);
      out += filled;
    }
    out.append(text, pos, std::string::npos);
    text = std::move(out);
  }
  return text;
}

int java_major(std::string_view version) {
  std::vector<std::string_view> runs;
  size_t i = 0;
  while (i < version.size() && runs.size() < 2) {
    if (!std::isdigit(static_cast<unsigned char>(version[i]))) {
      ++i;
      continue;
    }
    size_t b = i;
    while (i < version.size() && std::isdigit(static_cast<unsigned char>(version[i]))) ++i;
    runs.push_back(version.substr(b, i - b));
  }
  if (runs.empty()) return 0;
  // "1.8.0_392" gives the runs 1 and 8 and so 8; "21.0.2" gives 21 and 0 and so 21.
  std::string_view pick = (runs[0] == "1" && runs.size() > 1) ? runs[1] : runs[0];
  // A run long enough to overflow is no real version; keep it bounded.
  if (pick.size() > 6) return 0;
  return static_cast<int>(to_int(pick));
}

}  // namespace ondrix
