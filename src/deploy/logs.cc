/*
 * Reads a product's recent output from a server, shows it to the operator and picks the setup
 * token out of it. Both the display and the token search run quoted journalctl and tail commands
 * with sudo and keep only standard output, so a source that fails without printing looks like an
 * empty one. The search hands each text to the extractor and reads again until a token or a hint
 * turns up or the tries run out. A found token goes back to the caller; a separate call puts it on
 * the job's events.
 */
#include "deploy/logs.h"

#include "core/clock.h"
#include "core/log.h"
#include "core/output.h"
#include "core/products.h"
#include "core/regex.h"
#include "core/text.h"
#include "remote/remote.h"

namespace ondrix {

namespace {

std::string journal_title(const std::string& svc) { return "journalctl -u " + svc; }

// -a: without it journalctl shows a message that holds a control character
// (a colour code is one) as "[N blob data]", so a product that colours its
// output would show nothing readable, its setup token included.
std::string journal_cmd(const std::string& svc, int n) {
  return "journalctl -u " + shell_quote(svc) + " -n " + std::to_string(n) +
         " -a --no-pager 2>/dev/null";
}

std::string tail_cmd(const std::string& path, int n) {
  const std::string p = shell_quote(path);
  return "[ -s " + p + " ] && tail -n " + std::to_string(n) + " " + p;
}

std::string read_sudo(Remote& r, const std::string& cmd) {
  return r.run(cmd, {.sudo = true, .timeout = 60}).out;
}

// Cuts characters of `set` (each a whole UTF-8 sequence) from both ends.
std::string strip_ends(std::string s, const std::vector<std::string>& set) {
  // Passes repeat until one cuts nothing, because characters can be nested in another order than
  // that of `set`: "( （x） )" loses the outer pair and the spaces in the first pass, the full-width
  // pair in the second. No entry may be empty, or the loop would not end.
  for (bool again = true; again;) {
    again = false;
    for (const auto& c : set) {
      if (starts_with(s, c)) {
        s.erase(0, c.size());
        again = true;
      }
      if (!s.empty() && ends_with(s, c)) {
        s.erase(s.size() - c.size());
        again = true;
      }
    }
  }
  return s;
}

}  // namespace

std::vector<LogPart> fetch_logs(Remote& r, const std::string& product_key,
                                const std::string& inst_dir, bool unit, int n) {
  const ProductSpec& prod = product(product_key);
  std::vector<LogPart> parts;
  auto add = [&](const std::string& title, const std::string& out) {
    std::string text = rtrim(strip_ansi(out));
    if (!trim(text).empty()) parts.push_back({title, text});
  };
  if (unit) {
    // journalctl -n counts entries, and one entry can span several lines, so tail cuts the output
    // to n lines.
    add(journal_title(prod.service),
        read_sudo(r, journal_cmd(prod.service, n) + " | tail -n " + std::to_string(n)));
  }
  for (const std::string& rel : prod.log_files) {
    add(rel, read_sudo(r, tail_cmd(posix_join({inst_dir, rel}), n)));
  }
  return parts;
}

void show_logs(Remote& r, const std::string& product_key, const std::string& inst_dir, bool unit,
               int n) {
  step("最近日志（点开「服务器输出」查看）");
  std::vector<LogPart> parts = fetch_logs(r, product_key, inst_dir, unit, n);
  if (parts.empty()) {
    info("没有找到日志");
    return;
  }
  for (size_t i = 0; i < parts.size() && i < 2; ++i) {
    info("—— " + parts[i].title + " ——");
    std::vector<std::string> lines = split_lines(parts[i].text);
    // Sizes are unsigned, so the comparison comes first: 75 lines with n = 60 start at 15, but 10
    // minus 60 would wrap round to a huge index.
    size_t from = lines.size() > static_cast<size_t>(n) ? lines.size() - n : 0;
    for (size_t k = from; k < lines.size(); ++k) logline(lines[k]);
  }
}

SetupToken extract_setup_token(const std::string& text) {
  static const Regex token_re(R"(初始化令牌[：:][ \t]*(\S[^\r\n]*))");
  std::optional<std::string> last;
  for (const std::string& line : split_lines(text)) {
    // Colours go before the match, since a code right after the colon would be taken as the start
    // of the value.
    if (auto m = token_re.search(strip_ansi(line))) last = trim(m->group(1));
  }
  if (!last) return {};
  // The lookahead refuses a run that stops at some other character, so a longer value is not cut
  // short and returned as a token.
  static const Regex run_re(R"(^[A-Za-z0-9_\-]{16,}(?=\s|$))");
  if (auto m = run_re.search(*last)) return {m->group(0), std::nullopt};

  // Brackets go first, or the closing one would end up in the path that where_re takes from the
  // end.
  const std::string expl = strip_ends(*last, {"（", "）", "(", ")", " "});
  // Tested before the plain VQR_SETUP_TOKEN case, which this text would match as well.
  if (expl.find("VQR_SETUP_TOKEN") != std::string::npos &&
      expl.find("配置文件") != std::string::npos) {
    std::string hint = "令牌为配置文件里的 VQR_SETUP_TOKEN";
    static const Regex where_re(R"([：:]\s*(\S+)$)");
    if (auto m = where_re.search(expl)) hint += "（" + m->group(1) + "）";
    return {std::nullopt, hint};
  }
  if (expl.find("VQR_SETUP_TOKEN") != std::string::npos) {
    return {std::nullopt, std::string("令牌为部署时设置的 VQR_SETUP_TOKEN")};
  }
  if (expl.empty()) return {};
  return {std::nullopt, "初始化令牌没有打印在日志里：" + expl};
}

SetupToken find_setup_token(Remote& r, const std::string& product_key, const std::string& inst_dir,
                            bool unit, int tries) {
  const ProductSpec& prod = product(product_key);
  for (int attempt = 1; attempt <= tries; ++attempt) {
    std::vector<std::string> texts;
    if (unit) texts.push_back(read_sudo(r, journal_cmd(prod.service, 400)));
    for (const std::string& rel : prod.log_files) {
      texts.push_back(read_sudo(r, tail_cmd(posix_join({inst_dir, rel}), 400)));
    }
    std::optional<std::string> hint;
    for (const std::string& t : texts) {
      SetupToken found = extract_setup_token(t);
      if (found.token) return {found.token, std::nullopt};
      // The first hint is kept but the loop goes on, since a later source may still hold a token.
      if (!hint) hint = found.hint;
    }
    if (hint) return {std::nullopt, hint};
    if (attempt == tries) break;
    // The wait is split so that check_cancel runs every half second. Six tries have five waits,
    // about 10 seconds besides the reads.
    for (int i = 0; i < 4; ++i) {
      check_cancel();
      sleep_seconds(0.5);
    }
  }
  const std::string where = unit ? "journalctl -u " + prod.service + " | grep 初始化令牌"
                                 : "grep 初始化令牌 " + posix_join({inst_dir, "logs/*"});
  return {std::nullopt, "没能从服务日志里找到初始化令牌，请在服务器上查看：" + where};
}

void emit_token(const std::string& token) {
  if (JobChannel* job = current_job()) {
    // Straight into the job's events: the ordinary output path would also
    // write the token into the session log.
    Json ev = Json::object();
    ev["t"] = "kv";
    ev["title"] = "初始化令牌（一次性凭据，只显示在本次操作里）";
    ev["items"] = Json::array(
        {Json::array({"初始化令牌", token}),
         Json::array(
             {"说明", "安装向导和之后的「初始化管理员」都需要这个令牌，请妥善转交给实施人员"})});
    job->emit(std::move(ev));
  }
  // Written with or without a job, as a fixed text that takes nothing from the token.
  LOG().write("  [初始化令牌] ***（已显示在界面上，日志里不记录）");
}

}  // namespace ondrix
