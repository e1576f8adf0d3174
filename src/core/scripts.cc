/*
 * Turns embedded shell scripts into the text to run, and what they print back into data. On the
 * way out, script_source expands shared code with script_body, fills placeholders with render and
 * appends the command that prints the end marker. On the way back, script_payload accepts only
 * output closed by that marker, and parse_kv turns text into a JSON object whose values as_list
 * and first_of read alike, whether a key was printed once or often. splice_parts is a separate
 * step that none of these call.
 */
#include "core/scripts.h"

#include <stdexcept>

#include "core/text.h"

namespace ondrix {

namespace {

bool is_upper(char c) { return c >= 'A' && c <= 'Z'; }
bool is_name_char(char c) { return is_upper(c) || (c >= '0' && c <= '9') || c == '_'; }

std::string to_upper(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

// The length of the name of the placeholder at `text[i]` ("__" + capital +
// capitals, digits or single underscores + "__"), or 0 when none starts
// there.
size_t placeholder_name_at(std::string_view text, size_t i) {
  // compare stops at the end of the text, so a lone last underscore is merely unequal; the size
  // test then guards the read of text[i + 2].
  if (text.compare(i, 2, "__") != 0 || i + 2 >= text.size() || !is_upper(text[i + 2])) return 0;
  for (size_t j = i + 3; j + 1 < text.size() && is_name_char(text[j]); ++j) {
    // For "__DIR__" at i = 0, j reaches 5 and the length is 5 - 2 = 3.
    if (text[j] == '_' && text[j + 1] == '_') return j - (i + 2);
  }
  return 0;
}

}  // namespace

std::string render(std::string_view script, const ScriptValues& values) {
  std::vector<std::pair<std::string, std::string>> filled;  // (NAME, quoted words)
  for (const auto& [name, value] : values) {
    std::string words;
    for (const auto& w : value.words) {
      // An empty text is quoted as '' and so still counts as a word here; the next one gets its
      // space.
      if (!words.empty()) words += ' ';
      words += shell_quote(w);
    }
    filled.emplace_back(to_upper(name), std::move(words));
  }
  std::string out;
  out.reserve(script.size());
  size_t i = 0;
  while (i < script.size()) {
    const size_t n = placeholder_name_at(script, i);
    if (n == 0) {
      // Moving on by one character lets "___DIR__" yield "_" and then the placeholder that starts
      // at offset 1.
      out += script[i++];
      continue;
    }
    const std::string_view name = script.substr(i + 2, n);
    const std::string* words = nullptr;
    for (const auto& [k, v] : filled) {
      if (k == name) {
        words = &v;
        break;
      }
    }
    if (!words)
      throw std::invalid_argument("script placeholder without a value: " + std::string(name));
    out += *words;
    // Skips the name and both underscore pairs: 3 + 4 = 7 characters for "__DIR__".
    i += n + 4;
  }
  return out;
}

std::string script_body(const std::string& name) {
  const std::string& text = script_text(name);
  static const std::string_view kUse = "#:use ";
  std::string out;
  out.reserve(text.size());
  size_t i = 0;
  while (i < text.size()) {
    size_t eol = text.find('\n', i);
    if (eol == std::string::npos) eol = text.size();
    const std::string_view line(text.data() + i, eol - i);
    if (line.substr(0, kUse.size()) == kUse) {
      const std::string& used = script_text(std::string(line.substr(kUse.size())));
      out += used;
      // Without this break, the script's next line would join the last line of the shared text.
      if (!used.empty() && used.back() != '\n') out += '\n';
    } else {
      out += line;
      if (eol < text.size()) out += '\n';
    }
    i = eol + 1;
  }
  return out;
}

const char* const SCRIPT_END = "#:script-complete:#";

// The body is expanded before it is rendered, so placeholders inside shared functions are filled
// from the same values.
std::string script_source(const std::string& name, const ScriptValues& values) {
  // printf rather than echo, after a line break of its own: the last output
  // of the script (an HTTP body, say) need not end with one.
  return render(script_body(name), values) + "\nprintf '\\n%s\\n' '" + SCRIPT_END + "'\n";
}

std::string splice_parts(std::string_view text,
                         const std::vector<std::pair<std::string, std::string>>& parts) {
  std::string out;
  for (const std::string& line : split_lines(text)) {
    const std::string t = trim(line);
    if (starts_with(t, "#:part ")) {
      const std::string name = trim(t.substr(7));
      for (const auto& [k, v] : parts) {
        if (k == name) out += v;
      }
      // The test looks at all of out, so a part with no text leaves no blank line.
      if (!out.empty() && out.back() != '\n') out += '\n';
      continue;
    }
    if (starts_with(t, "#")) continue;
    out += line + "\n";
  }
  return out;
}

std::optional<std::string> script_payload(std::string_view out) {
  const std::string tail = std::string("\n") + SCRIPT_END;
  size_t end = out.size();
  while (end > 0 && (out[end - 1] == '\n' || out[end - 1] == '\r')) --end;
  // Only the line break directly before the marker goes with it: "a=1", two breaks and the marker
  // give "a=1" with one break.
  if (end < tail.size() || out.compare(end - tail.size(), tail.size(), tail) != 0) {
    return std::nullopt;
  }
  return std::string(out.substr(0, end - tail.size()));
}

Json parse_kv(std::string_view out) {
  Json rec = Json::object();
  for (const std::string& line : split_lines(out)) {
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
      // A key's second value turns the stored text into a list with the older text first; later
      // values are appended by the branch above.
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

}  // namespace ondrix
