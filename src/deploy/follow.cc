#include "deploy/follow.h"

#include <algorithm>
#include <cmath>

#include "core/clock.h"
#include "core/errors.h"
#include "core/output.h"
#include "core/scripts.h"
#include "core/text.h"
#include "remote/remote.h"

namespace ondrix {

const char* const kLogRotatedLine = "（日志文件已轮转，从新文件开头继续）";

namespace {

// Lines shown before the new ones, as `tail -n 30` would.
constexpr int kFirstLines = 30;
// Seconds between the server's signs of life when the log is quiet, and
// the silence after which the link counts as lost (a link that went dead
// without closing never says so).
constexpr double kBeat = 5;
constexpr double kSilence = 20;
// The page may have this many events still to fetch before the lines wait
// for it: well below what the job keeps (Job::MAX_EVENTS / 2), so that what
// the job drops has all been fetched.
constexpr size_t kPageAhead = 1000;

void show(const FollowLine& line) {
  if (line.rotated) {
    info(kLogRotatedLine);
    return;
  }
  std::string text = rtrim(line.text);
  if (text.empty()) return;
  wait_for_page(kPageAhead);
  logline(text);
}

}  // namespace

std::vector<FollowLine> FollowReader::take(const std::string& line) {
  std::vector<FollowLine> out;
  if (!line.empty() && line[0] == '|') {
    held_.push_back({line.substr(1), false});
  } else if (line == "@rotated") {
    held_.push_back({"", true});
  } else if (starts_with(line, "@cursor ")) {
    std::string c = trim(line.substr(8));
    if (!c.empty()) {
      place_.cursor = c;
      out.swap(held_);
    }
  } else if (starts_with(line, "@pos ")) {
    const std::string rest = trim(line.substr(5));
    const size_t sp = rest.find(' ');
    std::optional<long long> off =
        sp == std::string::npos ? std::nullopt : parse_int(rest.substr(sp + 1));
    if (sp > 0 && off && *off >= 0) {
      place_.ident = rest.substr(0, sp);
      place_.offset = *off;
      out.swap(held_);
    }
  }
  return out;
}

std::string follow_script(const LogFollow& source, const FollowPlace& place, int lines,
                          double beat) {
  const std::string naps = std::to_string(std::max(1L, std::lround(beat / 0.02)));
  if (!source.unit.empty()) {
    return render(script_text("follow_journal.sh"), {{"unit", source.unit},
                                                     {"cursor", place.cursor},
                                                     {"lines", std::to_string(lines)},
                                                     {"beat", naps}});
  }
  return render(script_text("follow_file.sh"), {{"file", source.file},
                                                {"ident", place.ident},
                                                {"offset", std::to_string(place.offset)},
                                                {"lines", std::to_string(lines)},
                                                {"beat", naps}});
}

void follow_log(Remote& r, const LogFollow& source) {
  FollowReader reader;
  while (true) {
    RunOptions o;
    o.sudo = true;
    o.timeout = 0;
    o.cancellable = true;
    o.keep_output = false;
    o.idle_timeout = kSilence;
    o.on_line = [&reader](const std::string& line) {
      for (const FollowLine& l : reader.take(line)) show(l);
    };
    try {
      // The test clock shortens the beat with the silence it is judged by.
      RunResult res =
          r.run(follow_script(source, reader.place(), kFirstLines, kBeat / time_scale()), o);
      if (!r.connected()) throw ConnectionError("the follow command lost its connection");
      if (res.code != 0) {
        std::string err = trim(res.err);
        throw DeployError(hide_secrets("实时日志失败（退出码 " + std::to_string(res.code) + "）" +
                                       (err.empty() ? "" : "：" + err)));
      }
      return;
    } catch (const ConnectionError&) {
      reader.drop_held();
      warn("与服务器的连接中断，正在重连 …");
      r.reconnect();
    }
  }
}

}  // namespace ondrix
