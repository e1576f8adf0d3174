/*
 * Turns the operator's answers for a first installation into checked values, and those into the
 * settings and texts the installation uses. install_form_error is the gate: mem_of, heap_warning
 * and the environment builders parse or copy what they get without checking its form again, so
 * they expect answers that passed it. port_overrides supplies the port variables for both ways of
 * starting, as input to dropin_content under systemd and inside start_env_of without it. The
 * functions keep no state and work from their arguments and the product catalogue.
 */
#include "deploy/install.h"

#include <algorithm>

#include "core/products.h"
#include "core/text.h"

namespace ondrix {

namespace {

// Compares single bytes with ASCII '0' to '9', so a full-width digit, a sign or a space fails.
// Empty text fails too, which both callers rely on.
bool all_digits(const std::string& s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

}  // namespace

std::vector<FormField> install_form_fields(const std::string& key) {
  const ProductSpec& prod = product(key);
  return {
      {.key = "dir", .label = "安装目录", .default_value = prod.dir},
      {.key = "port",
       .label = "服务端口",
       .default_value = std::to_string(prod.port),
       .type = "number"},
      {.key = "xmx",
       .label = "最大堆内存",
       .default_value = "",
       .placeholder = "留空 = 按服务器内存自适应",
       .help = "如 4g、8g。留空时程序按服务器可用内存的 75% 自动设置"},
  };
}

std::string port_error(const std::string& text) {
  // Digits only, and few enough that the number cannot overflow.
  if (!all_digits(text) || text.size() > 5) return "端口请填 1~65535 的数字";
  // Five digits at most reach this line, so stoll cannot throw and the largest value is 99999.
  // Leading zeros are accepted: "08080" becomes 8080.
  long long p = std::stoll(text);
  return p >= 1 && p <= 65535 ? "" : "端口请填 1~65535 的数字";
}

std::string install_form_error(const std::string& key, const Json& answers) {
  // A missing answer is read as "", so it breaks the folder and port rules but passes as an
  // adaptive heap.
  const std::string dir = json_text(answers.value("dir", Json("")));
  const std::string port = json_text(answers.value("port", Json("")));
  const std::string xmx = json_text(answers.value("xmx", Json("")));
  // "/" alone would lose its only character to the trailing-slash rule and
  // leave the flow working on no folder at all.
  if (!starts_with(dir, "/") || dir.find(' ') != std::string::npos ||
      dir.find_first_not_of('/') == std::string::npos) {
    return strprintf("安装目录请填不含空格的绝对路径，如 %s", product(key).dir.c_str());
  }
  if (!port_error(port).empty()) return port_error(port);
  if (!xmx.empty()) {
    const char unit = xmx.back();
    // The last character must be the unit and the rest digits. "g" leaves an empty number and "4"
    // has a digit where the unit belongs, so both are refused.
    if (!all_digits(xmx.substr(0, xmx.size() - 1)) ||
        (unit != 'g' && unit != 'G' && unit != 'm' && unit != 'M')) {
      return "最大堆内存格式如 4g、8g、8192m，或留空";
    }
  }
  return "";
}

long long mem_of(const std::string& xmx) {
  // Collects the digits and looks only at the last character for the unit: "8g" gives 8 * 1024 =
  // 8192, while "4096m" and a bare "4096" both give 4096.
  std::string digits;
  for (char c : xmx) {
    if (c >= '0' && c <= '9') digits += c;
  }
  long long n = digits.empty() ? 0 : to_int(std::string_view(digits));
  return !xmx.empty() && (xmx.back() == 'g' || xmx.back() == 'G') ? n * 1024 : n;
}

std::optional<std::string> heap_warning(const std::string& xmx, const std::string& mem_mb) {
  const long long mem = to_int(std::string_view(mem_mb));
  if (xmx.empty() || mem <= 0) return std::nullopt;
  // The limit itself passes. With 4096 MB of memory it is 3686.4, so "4g" (4096) warns and "3686m"
  // does not.
  if (static_cast<double>(mem_of(xmx)) <= 0.9 * static_cast<double>(mem)) return std::nullopt;
  return strprintf("堆内存 %s 接近或超过服务器总内存 %s MB", xmx.c_str(), trim(mem_mb).c_str());
}

Json port_overrides(const std::string& key, int port) {
  Json env = Json::object();
  if (port != product(key).port) {
    env["SERVER_PORT"] = std::to_string(port);
    env["CHECK_PORT"] = std::to_string(port);
  }
  return env;
}

Json start_env_of(const std::string& key, const std::string& dir, int port,
                  const std::string& java_home, const std::string& xmx) {
  Json env = port_overrides(key, port);
  // Assigned after the port overrides, so a product variable of the same name would replace one.
  // PATH and JVM_XMX follow and win over both.
  for (const auto& [name, value] : start_env_for(product(key), dir)) env[name] = value;
  env["PATH"] = java_home + "/bin:/usr/local/bin:/usr/bin:/bin";
  if (!xmx.empty()) env["JVM_XMX"] = xmx;
  return env;
}

std::string dropin_dir(const std::string& key) {
  return "/etc/systemd/system/" + product(key).service + ".service.d";
}

std::string dropin_path(const std::string& key) { return dropin_dir(key) + "/" + DROPIN_NAME; }

std::string dropin_content(const Json& env_vars) {
  std::vector<std::pair<std::string, std::string>> vars;
  for (const auto& [name, value] : env_vars.items()) vars.emplace_back(name, json_text(value));
  // Pairs compare by name first, so the text does not depend on the order in which the variables
  // were put into the object.
  std::sort(vars.begin(), vars.end());
  std::string text =
      "# 由 ondrix-deploy 生成（端口等覆盖项）；改完执行 systemctl daemon-reload && systemctl "
      "restart <服务>\n[Service]";
  for (const auto& [name, value] : vars) text += "\nEnvironment=" + name + "=" + value;
  return text;
}

std::vector<std::pair<std::string, std::string>> plan_rows(const InstallPlan& p) {
  const ProductSpec& prod = product(p.product);
  // The row order is what plan_detail keeps and the operator reads. The service name and the
  // account appear only under systemd.
  return {
      {"产品", prod.name + " " + p.version},
      {"服务器", p.server},
      {"安装目录", p.dir},
      {"端口", std::to_string(p.port)},
      {"Java", p.java},
      {"内存", p.xmx.empty() ? "自适应（可用内存的 75%）" : p.xmx},
      {"运行方式", p.systemd ? strprintf("系统服务 %s（开机自启、崩溃自动拉起），运行账号 %s",
                                         prod.service.c_str(), p.owner.c_str())
                             : "后台进程（服务器没有 systemd，不会开机自启）"},
  };
}

Json plan_detail(const std::vector<std::pair<std::string, std::string>>& rows) {
  Json lines = Json::array();
  for (const auto& [name, value] : rows) lines.push_back(name + "：" + value);
  return lines;
}

}  // namespace ondrix
