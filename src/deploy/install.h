// A product's first installation on a server: the operator's form and its
// checks, the plan shown before anything changes, the systemd drop-in that
// carries a non-default port, and the start environment of a server
// without systemd. The pieces here are pure, so the texts and rules are
// tested without a server.
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/json.h"
#include "core/output.h"

namespace ondrix {

// The installation form of `product` (a catalogue key): dir, port, xmx.
std::vector<FormField> install_form_fields(const std::string& product);
// The first rule the answers (field key -> text) break, as its message;
// "" when they pass. An installation folder must be an absolute path
// without spaces and must not be "/" itself.
std::string install_form_error(const std::string& product, const Json& answers);
// The port question's rule: "" or "端口请填 1~65535 的数字".
std::string port_error(const std::string& text);

// `_mem_of`: a heap answer ("8g", "4096m") in MiB.
long long mem_of(const std::string& xmx);
// The warning for a heap answer above 0.9 x the server's memory (`mem_mb`,
// as the probe reported it); nullopt when the heap is fine, not given, or
// the memory is not known.
std::optional<std::string> heap_warning(const std::string& xmx, const std::string& mem_mb);

// `env_vars`: SERVER_PORT and CHECK_PORT when `port` differs from the
// product's default, else an empty object.
Json port_overrides(const std::string& product, int port);
// The environment of a start without systemd: the port overrides, the
// product's own start variables for `dir`, PATH from the Java home, and
// JVM_XMX when a heap is given.
Json start_env_of(const std::string& product, const std::string& dir, int port,
                  const std::string& java_home, const std::string& xmx);

// Where the drop-in of the product's unit lives.
std::string dropin_dir(const std::string& product);
std::string dropin_path(const std::string& product);
// The drop-in text (no final line break): the comment line, "[Service]",
// then one "Environment=NAME=value" per variable, sorted by name, values
// unquoted. `env_vars` is a JSON object of texts.
std::string dropin_content(const Json& env_vars);

// What the plan block shows.
struct InstallPlan {
  std::string product;  // catalogue key
  std::string version;
  std::string server;  // the server's label
  std::string dir;
  int port = 0;
  std::string java;  // the java executable
  std::string xmx;   // "" for the adaptive heap
  bool systemd = false;
  std::string owner;
};
std::vector<std::pair<std::string, std::string>> plan_rows(const InstallPlan& plan);
// The confirmation's detail: every row as "name：value".
Json plan_detail(const std::vector<std::pair<std::string, std::string>>& rows);

}  // namespace ondrix
