#include "remote/command_log.h"

#include "core/log.h"
#include "core/output.h"
#include "core/text.h"
#include "remote/channel_pump.h"
#include "remote/remote.h"

namespace ondrix {

namespace {
bool utf8_continuation(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }
}  // namespace

std::string last_chars(const std::string& s, size_t n) {
  size_t start = s.size();
  for (size_t count = 0; start > 0 && count < n; ++count) {
    --start;
    while (start > 0 && utf8_continuation(s[start])) --start;
  }
  return s.substr(start);
}

std::string command_log_line(const std::string& host, const std::string& cmd) {
  // Hidden before the cut, which could otherwise leave part of a hidden
  // text behind.
  return mask("  [" + host + "] $ " + log_command_text(hide_secrets(cmd)));
}

std::string command_log_record(int code, const std::string& out, const std::string& err) {
  std::string rec = "    → exit " + std::to_string(code);
  // Masked before the cut: a cut through "DB_PASSWORD=" would leave a tail
  // the patterns no longer recognise, with the value readable. Terminal
  // colours go first: a product that colours its "初始化令牌" label puts
  // codes between the label and the token, where the masking would not see
  // the label.
  auto clean = [](const std::string& s) { return mask(hide_secrets(trim(strip_ansi(s)))); };
  std::string tout = clean(out), terr = clean(err);
  if (!tout.empty()) {
    std::string tail = last_chars(tout, 1500);
    replace_all(tail, "\n", "\n    ");
    rec += "\n    " + tail;
  }
  if (!terr.empty()) rec += "\n    [stderr] " + last_chars(terr, 800);
  return mask(rec);
}

}  // namespace ondrix
