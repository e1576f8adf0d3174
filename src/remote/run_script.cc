#include "remote/run_script.h"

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

Json run_script(Remote& r, const std::string& name, const ScriptValues& values,
                const ScriptRun& how) {
  return parse_kv(run_script_text(r, name, values, how));
}

}  // namespace ondrix
