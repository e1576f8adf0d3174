/*
 * Reduces text collected from a server to one database URL and a description of it. classify_db
 * and classify_db_datalink choose the URL by falling through their sources from strongest to
 * weakest, and both hand the result to describe_db_url, which decides kind, wording and, for H2,
 * location. The properties parser serves the datalink path as its last source. Nothing is kept
 * between calls except function-local static patterns.
 */
#include "inspect/dbconfig.h"

#include "core/products.h"
#include "core/regex.h"
#include "core/text.h"

namespace ondrix {

Json to_json(const DbInfo& db) {
  Json j = Json::object();
  j["kind"] = db.kind;
  j["desc"] = db.desc;
  if (db.url) j["url"] = *db.url;
  if (db.inside) j["inside"] = *db.inside;
  return j;
}

namespace {

// The last text in which `re` matches gives the URL (its first match there).
std::optional<std::string> last_url_in(const std::vector<std::string>& texts, const Regex& re) {
  // An empty first group still counts as found, so callers that test only for presence then skip
  // their fallbacks.
  std::optional<std::string> url;
  for (const auto& t : texts) {
    if (auto m = re.search(t)) url = m->group(1);
  }
  return url;
}

// Quotes need not pair up: runs of either kind go from both ends. A value of two quotes becomes
// empty, and the e > b test keeps the second loop from running past the first.
std::string strip_quotes(std::string v) {
  size_t b = 0, e = v.size();
  while (b < e && (v[b] == '\'' || v[b] == '"')) ++b;
  while (e > b && (v[e - 1] == '\'' || v[e - 1] == '"')) --e;
  return v.substr(b, e - b);
}

bool is_prop_space(char c) { return c == ' ' || c == '\t' || c == '\f'; }

std::string_view lstrip_prop(std::string_view s) {
  size_t i = 0;
  while (i < s.size() && is_prop_space(s[i])) ++i;
  return s.substr(i);
}

// The caller must pass a code point up to 0x10FFFF that is not a surrogate, since neither is
// checked here. For example 0x4E2D takes the three-byte branch and gives E4 B8 AD.
void append_utf8(std::string& out, uint32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Four hex digits at s[i..i+4), or -1.
long hex4(std::string_view s, size_t i) {
  // Checked before any indexing, because i may point at or past the end when an escape is cut
  // short.
  if (i + 4 > s.size()) return -1;
  long v = 0;
  for (size_t k = i; k < i + 4; ++k) {
    int h = hex_value(s[k]);
    if (h < 0) return -1;
    v = v * 16 + h;
  }
  return v;
}

std::string unescape_prop(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '\\') {
      out += s[i];
      continue;
    }
    // A backslash with nothing after it is kept. Lines from parse_java_properties do not get here,
    // as their unpaired final backslash is already removed.
    if (i + 1 >= s.size()) {
      out += '\\';
      break;
    }
    char c = s[i + 1];
    if (c == 'u') {
      long cp = hex4(s, i + 2);
      if (cp >= 0) {
        // Leaves i on the last hex digit, so the loop's own ++i moves past the escape and s[i + 1]
        // is where a second one would start.
        i += 5;
        // A UTF-16 surrogate pair written as two escapes is one character.
        if (cp >= 0xD800 && cp <= 0xDBFF && i + 2 < s.size() && s[i + 1] == '\\' &&
            s[i + 2] == 'u') {
          long lo = hex4(s, i + 3);
          if (lo >= 0xDC00 && lo <= 0xDFFF) {
            // With D83D and DE00 this is 0x10000 + 0xF400 + 0x200 = 0x1F600. The step of 6 then
            // lands on the last digit of the second escape.
            append_utf8(out, 0x10000 + ((cp - 0xD800) << 10) + (lo - 0xDC00));
            i += 6;
            continue;
          }
        }
        // An unpaired surrogate has no UTF-8 form, so U+FFFD replaces it. The escape after it has
        // not been consumed and is read on its own in the next round.
        append_utf8(out, (cp >= 0xD800 && cp <= 0xDFFF) ? 0xFFFD : static_cast<uint32_t>(cp));
        continue;
      }
    }
    switch (c) {
      case 't':
        out += '\t';
        break;
      case 'n':
        out += '\n';
        break;
      case 'r':
        out += '\r';
        break;
      case 'f':
        out += '\f';
        break;
      default:
        out += c;
        break;
    }
    ++i;
  }
  return out;
}

// Backslashes pair up as escapes from the left, so only an odd run leaves one free to continue the
// line.
bool ends_with_odd_backslashes(std::string_view s) {
  size_t n = 0;
  while (n < s.size() && s[s.size() - 1 - n] == '\\') ++n;
  return n % 2 == 1;
}

// Lines as Java reads them: ended by "\n", "\r" or "\r\n".
std::vector<std::string_view> prop_lines(std::string_view text) {
  // The views point into text, which must outlive them.
  std::vector<std::string_view> lines;
  size_t b = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\n' || text[i] == '\r') {
      lines.push_back(text.substr(b, i - b));
      if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') ++i;
      b = i + 1;
    }
  }
  // Text that ends in a line break adds no empty last line.
  if (b < text.size()) lines.push_back(text.substr(b));
  return lines;
}

}  // namespace

std::map<std::string, std::string> parse_java_properties(std::string_view text) {
  std::map<std::string, std::string> props;
  const auto lines = prop_lines(text);
  for (size_t n = 0; n < lines.size(); ++n) {
    // Copied into a string because joining continuation lines edits it. The comment test below
    // sees only the start of a logical line, so a continuation beginning with "#" is data.
    std::string line(lstrip_prop(lines[n]));
    if (line.empty() || line[0] == '#' || line[0] == '!') continue;
    // Repeats because the joined line may itself end in a continuation. On the last line the
    // backslash is just dropped, which makes the run even and ends the loop.
    while (ends_with_odd_backslashes(line)) {
      line.pop_back();
      if (n + 1 < lines.size()) line += lstrip_prop(lines[++n]);
    }
    size_t k = 0;
    while (k < line.size()) {
      char c = line[k];
      if (c == '\\') {
        // Jumps over the escaped character so that an escaped separator or space stays in the key.
        // Unescaping must therefore wait until after the split.
        k += 2;
        continue;
      }
      if (c == '=' || c == ':' || is_prop_space(c)) break;
      ++k;
    }
    size_t key_end = std::min(k, line.size());
    size_t v = key_end;
    while (v < line.size() && is_prop_space(line[v])) ++v;
    // At most one "=" or ":" is consumed, so "a==b" gives the value "=b".
    if (v < line.size() && (line[v] == '=' || line[v] == ':')) ++v;
    while (v < line.size() && is_prop_space(line[v])) ++v;
    props[unescape_prop(std::string_view(line).substr(0, key_end))] =
        unescape_prop(std::string_view(line).substr(v));
  }
  return props;
}

DbInfo describe_db_url(const std::optional<std::string>& url, const std::string& dir,
                       const std::string& product_key) {
  const ProductSpec& prod = product(product_key);
  if (!url || url->empty()) return DbInfo{"none", prod.db_none_desc, std::nullopt, std::nullopt};
  // The lowered copy is for matching only; the path and the stored URL come from the original,
  // where letter case can matter.
  const std::string lower = to_lower(*url);
  if (starts_with(lower, "jdbc:h2:") && !starts_with(lower, "jdbc:h2:tcp") &&
      !starts_with(lower, "jdbc:h2:ssl")) {
    // 8 is the length of "jdbc:h2:". Settings after the first ";" are cut next, so they never
    // reach the path test or the description.
    std::string path = url->substr(8);
    path = path.substr(0, path.find(';'));
    if (starts_with(path, "file:")) {
      path = path.substr(5);
    } else if (starts_with(path, "mem:")) {
      path = path.substr(4);
    }
    // Comparing with base plus one "/" makes the match end at a directory boundary. If dir is just
    // "/", base becomes empty and every absolute path counts as inside.
    std::string base = dir;
    while (!base.empty() && base.back() == '/') base.pop_back();
    const bool inside =
        (!starts_with(path, "/") && !starts_with(path, "~")) || starts_with(path, base + "/");
    std::string desc = "内置 H2 数据库";
    desc += inside ? "（在安装目录内，随 data/ 一起备份）"
                   : "（文件在安装目录之外：" + path + "，不会被自动备份）";
    return DbInfo{"h2", desc, *url, inside};
  }
  // A nested sub-protocol in front of "//" (jdbc:h2:tcp://, jdbc:mysql:
  // loadbalance://) is passed over so that the host after it is found; a
  // third "/" (jdbc:postgresql:///x) means the URL names no host.
  static const Regex kExternal(R"(^jdbc:([a-z0-9]+):(?:thin:@|[a-z0-9]+:(?=//))?/{0,2}([^/;?:]*))");
  std::string desc = "外部数据库 ";
  // The host stops at a port, path or option: "jdbc:oracle:thin:@dbhost:1521:orcl" gives "oracle"
  // and "dbhost". It appears in lower case because lower is searched.
  if (auto m = kExternal.search(lower)) {
    desc += m->group(1);
    if (!m->group(2).empty()) desc += " @ " + m->group(2);
  } else {
    desc += "db";
  }
  return DbInfo{"external", desc, *url, std::nullopt};
}

DbInfo classify_db(const std::optional<std::string>& dbconf, const std::vector<std::string>& texts,
                   const std::string& dir, const std::string& product_key) {
  const Regex re(product(product_key).db_env_re);
  std::optional<std::string> url = last_url_in(texts, re);
  // The wizard file is read only when no text matched.
  if (!url && dbconf && !dbconf->empty()) {
    Json j = parse_json_bounded(*dbconf);
    if (j.is_object()) {
      auto it = j.find("url");
      // An object whose url is missing or not a string leaves url unset, which ends as "none"; the
      // pattern below is tried only when the parse gave no object.
      if (it != j.end() && it->is_string()) url = it->get<std::string>();
    } else {
      static const Regex kUrlKey(R"re("url"\s*:\s*"([^"]*)")re");
      if (auto m = kUrlKey.search(*dbconf)) url = m->group(1);
    }
  }
  return describe_db_url(url, dir, product_key);
}

DbInfo classify_db_datalink(const std::vector<std::string>& prop_lines_in,
                            const std::vector<std::string>& env_lines,
                            const std::vector<std::string>& texts, const std::string& dir) {
  const std::string key = "ondrix-datalink";
  const Regex re(product(key).db_env_re);
  std::optional<std::string> url = last_url_in(texts, re);
  if (!url) {
    static const Regex kEnvLine(R"(^\s*(?:export\s+)?DB_URL=(.*)$)");
    // Unlike the texts, the first non-empty assignment wins here.
    for (const auto& line : env_lines) {
      if (auto m = kEnvLine.search(line)) {
        std::string v = strip_quotes(trim(m->group(1)));
        if (!v.empty()) {
          url = v;
          break;
        }
      }
    }
  }
  if (!url) {
    // Joined before parsing so that a continuation can run from one collected line into the next.
    auto props = parse_java_properties(join(prop_lines_in, "\n"));
    auto it = props.find("DB_URL");
    if (it != props.end() && !it->second.empty()) url = it->second;
  }
  return describe_db_url(url, dir, key);
}

}  // namespace ondrix
