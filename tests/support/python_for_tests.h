// Tests only: runs an independent implementation written in Python, to prove
// that what the store writes is standard.
#pragma once

#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "core/text.h"

namespace ondrix {

// Runs `python3 -c script args...` (every part shell-quoted); its standard
// output, or nullopt when it failed.
inline std::optional<std::string> run_python(const std::string& script,
                                             const std::vector<std::string>& args) {
  std::string cmd = "python3 -c " + shell_quote(script);
  for (const auto& a : args) cmd += " " + shell_quote(a);
  cmd += " 2>/dev/null";
  FILE* p = ::popen(cmd.c_str(), "r");
  if (!p) return std::nullopt;
  std::string out;
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  if (::pclose(p) != 0) return std::nullopt;
  return out;
}

}  // namespace ondrix
