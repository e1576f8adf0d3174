#include "remote/run_script.h"

#include <openssl/rand.h>

#include <algorithm>

#include "core/errors.h"
#include "core/text.h"
#include "remote/remote.h"

namespace ondrix {

namespace {

// The last lines of the run's error output (sudo's refusal, a shell error)
// as the detail of a failure. Never its output: that is the data read, which
// may be long and is not meant for the operator.
std::string tail_lines(const RunResult& res) {
  std::string src = trim(res.err);
  if (src.empty()) return "";
  std::vector<std::string> lines = split_lines(src);
  std::string out = "：";
  for (size_t i = lines.size() > 5 ? lines.size() - 5 : 0; i < lines.size(); ++i) {
    out += "\n      " + lines[i];
  }
  return out;
}

}  // namespace

std::string script_result(const RunResult& res, const ScriptRun& how) {
  const std::string hint = how.sudo ? "服务器未做任何改动；请确认该账号的 sudo 权限后重试"
                                    : "服务器未做任何改动；可以稍后重试";
  if (res.code < 0) {
    throw ScriptFailed(how.what + "失败：命令被中止，没有运行完" + tail_lines(res), hint);
  }
  if (res.code != 0) {
    throw ScriptFailed(
        how.what + "失败（退出码 " + std::to_string(res.code) + "）" + tail_lines(res), hint);
  }
  std::optional<std::string> payload = script_payload(res.out);
  if (!payload) {
    throw ScriptFailed(how.what + "失败：脚本没有运行完（输出缺少结束行）" + tail_lines(res), hint);
  }
  return *payload;
}

std::string run_script_text(Remote& r, const std::string& name, const ScriptValues& values,
                            const ScriptRun& how) {
  RunResult res = r.run(script_source(name, values),
                        {.sudo = how.sudo, .timeout = how.timeout, .on_line = how.on_line});
  return script_result(res, how);
}

std::string batch_source(const std::vector<ScriptPiece>& pieces, const std::string& mark) {
  std::vector<std::string> texts;
  for (const auto& p : pieces) texts.push_back(script_source(p.name, p.values));
  return render(script_body("batch.sh"), {{"mark", mark}, {"pieces", texts}});
}

std::vector<std::string> batch_results(const RunResult& res, const std::vector<ScriptPiece>& pieces,
                                       const std::string& mark) {
  std::vector<std::string> out;
  size_t pos = 0;
  bool cut = false;  // the batch ended before this piece's end line
  for (size_t i = 0; i < pieces.size(); ++i) {
    RunResult piece{.code = -1, .out = "", .err = res.err};
    const std::string end = "\n" + mark + " ";
    const size_t at = cut ? std::string::npos : res.out.find(end, pos);
    if (at == std::string::npos) {
      cut = true;
      if (i == 0 && res.code > 0) {
        // Nothing ran: the batch was refused as a whole (sudo), which is the
        // failure of the first piece that asked for sudo.
        size_t first = 0;
        for (size_t k = 0; k < pieces.size(); ++k) {
          if (pieces[k].how.sudo) {
            first = k;
            break;
          }
        }
        piece.code = res.code;
        script_result(piece, pieces[first].how);
      }
      piece.out = res.out.substr(std::min(pos, res.out.size()));
    } else {
      piece.out = res.out.substr(pos, at - pos);
      const size_t eol = res.out.find('\n', at + end.size());
      const std::string status = res.out.substr(
          at + end.size(), (eol == std::string::npos ? res.out.size() : eol) - at - end.size());
      const long long code = to_int(std::string_view(status));
      // A status above 128 is a piece killed by a signal: no status of its own.
      piece.code = code > 128 ? -1 : static_cast<int>(code);
      pos = eol == std::string::npos ? res.out.size() : eol + 1;
    }
    out.push_back(script_result(piece, pieces[i].how));
  }
  return out;
}

std::vector<std::string> run_scripts(Remote& r, const std::vector<ScriptPiece>& pieces) {
  if (pieces.empty()) return {};
  unsigned char b[8];
  if (RAND_bytes(b, sizeof b) != 1) throw DeployError("无法生成随机数");
  std::string mark = "#:piece-end:";
  for (unsigned char c : b) mark += strprintf("%02x", c);
  mark += ":#";
  bool sudo = false;
  int timeout = 0;
  for (const auto& p : pieces) {
    sudo = sudo || p.how.sudo;
    timeout = std::max(timeout, p.how.timeout);
  }
  RunResult res = r.run(batch_source(pieces, mark), {.sudo = sudo, .timeout = timeout});
  return batch_results(res, pieces, mark);
}

std::vector<Json> run_scripts_kv(Remote& r, const std::vector<ScriptPiece>& pieces) {
  std::vector<Json> out;
  for (const std::string& text : run_scripts(r, pieces)) out.push_back(parse_kv(text));
  return out;
}

Json run_script(Remote& r, const std::string& name, const ScriptValues& values,
                const ScriptRun& how) {
  return parse_kv(run_script_text(r, name, values, how));
}

}  // namespace ondrix
