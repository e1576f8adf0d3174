#include "core/log.h"

#include <system_error>

#include "core/clock.h"
#include "core/paths.h"
#include "core/products.h"
#include "core/regex.h"
#include "core/text.h"

namespace ondrix {

SessionLog& LOG() {
  static SessionLog log;
  return log;
}

void SessionLog::open() { open_in(dirs().conf_dir); }

void SessionLog::open_in(const std::filesystem::path& conf_dir) {
  std::filesystem::path p;
  FILE* f = nullptr;
  try {
    std::filesystem::create_directories(conf_dir / "logs");
    p = conf_dir / "logs" / ("ondrix-deploy-" + local_time_text("%Y%m%d") + ".log");
#ifdef _WIN32
    // By wide name ("N": not inherited by programs the assistant starts).
    f = _wfopen(p.c_str(), L"abN");
#else
    f = std::fopen(p.c_str(), "ae");  // "e": not inherited
#endif
  } catch (const std::exception&) {
    f = nullptr;
  }
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (fh_) std::fclose(fh_);
    fh_ = f;
    path_ = f ? std::optional<std::filesystem::path>(p) : std::nullopt;
  }
  if (f) {
    write("\n===== " + local_time_text("%Y-%m-%d %H:%M:%S") + "  Ondrix 部署助手 " + TOOL_VERSION +
          " 启动 =====");
  }
}

void SessionLog::write(std::string_view s) {
  if (s.empty()) return;
  while (!s.empty() && s.back() == '\n') s.remove_suffix(1);
  std::lock_guard<std::mutex> lock(mu_);
  if (!fh_) return;
  std::fwrite(s.data(), 1, s.size(), fh_);
  std::fputc('\n', fh_);
  std::fflush(fh_);
}

std::optional<std::filesystem::path> SessionLog::path() const {
  std::lock_guard<std::mutex> lock(mu_);
  return path_;
}

bool SessionLog::is_open() const {
  std::lock_guard<std::mutex> lock(mu_);
  return fh_ != nullptr;
}

void SessionLog::close() {
  std::lock_guard<std::mutex> lock(mu_);
  if (fh_) std::fclose(fh_);
  fh_ = nullptr;
  path_.reset();
}

std::string log_line_for(const Json& ev) {
  std::string t = ev.value("t", "");
  std::string text = ev.contains("text") ? json_text(ev["text"]) : "";
  if (t == "step") return "\n▶ " + text;
  if (t == "ok") return "  √ " + text;
  if (t == "warn") return "  ! " + text;
  if (t == "fail") return "  × " + text;
  if (t == "kv") {
    std::string line = "  [" + json_text(ev.value("title", Json(""))) + "] ";
    bool first = true;
    if (ev.contains("items") && ev["items"].is_array()) {
      for (const auto& pair : ev["items"]) {
        if (!first) line += "; ";
        first = false;
        line += json_text(pair.size() > 0 ? pair[0] : Json("")) + "=" +
                json_text(pair.size() > 1 ? pair[1] : Json(""));
      }
    }
    return line;
  }
  if (t == "log") return "      " + text;
  if (t == "progress" || t == "live") return "";
  return "    " + text;
}

std::string mask_token(std::string_view text) {
  if (text.find("令牌") == std::string_view::npos) return std::string(text);
  // Matched as bytes (so the colon alternatives are spelled out): a byte that
  // is not valid UTF-8 must not end the masked rest of the line early.
  static const Regex re(R"(((?:初始化)?令牌(?:：|:)[ \t]*)\S[^\r\n]*)", Regex::kBytes);
  return re.replace_all(text, "$1***");
}

std::string mask(std::string_view text) {
  // Escaped quotes inside the value are part of it: a password holding a
  // quote must not leave its tail readable. The loop is unrolled and
  // possessive: an alternation repeated per character runs out of match
  // stack on values of a few thousand characters, and a failed substitution
  // leaves the whole text unmasked. Both match bytes: as UTF-8 characters, a
  // byte that is not valid UTF-8 inside a value would stop the match and
  // leave the value (or its tail) readable.
  static const Regex json_pw(R"(("password"\s*:\s*")[^"\\]*+(?:\\.[^"\\]*+)*+("))",
                             Regex::kCaseless | Regex::kBytes);
  static const Regex assign(R"(((?:PASSWORD|SECRET|TOKEN)[A-Z_]*=)\S+)",
                            Regex::kCaseless | Regex::kBytes);
  std::string s = json_pw.replace_all(text, "$1***$2");
  s = mask_token(s);
  return assign.replace_all(s, "$1***");
}

}  // namespace ondrix
