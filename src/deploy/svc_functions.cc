/*
 * Builds bash text and runs none of it: start_command makes the one-line background start, and
 * svc_functions strips the svc_functions.sh template to its code, then renders that line into it
 * with the catalogue values and the installation's settings.
 */
#include "deploy/svc_functions.h"

#include <map>

#include "core/products.h"
#include "core/scripts.h"
#include "core/text.h"

namespace ondrix {

std::string start_command(const std::string& inst_dir, const std::string& profile,
                          const Json& env) {
  // The map fixes the order by name, so equal settings give equal text; a null env adds no words.
  std::map<std::string, std::string> sorted;
  if (env.is_object()) {
    for (auto it = env.begin(); it != env.end(); ++it) sorted[it.key()] = json_text(it.value());
  }
  std::string words;
  for (const auto& [name, value] : sorted) words += shell_quote(name + "=" + value) + " ";
  // Without setsid the substitution is empty and bash takes nohup as the command.
  return "cd " + shell_quote(inst_dir) + " || exit 1; $(command -v setsid) nohup env " + words +
         "bash ./start.sh " + shell_quote(profile.empty() ? "prod" : profile) +
         " >> logs/console.out 2>&1 < /dev/null &";
}

std::string svc_functions(const std::string& product_key, const std::string& inst_dir,
                          const std::string& owner, bool unit, const std::string& profile,
                          const Json& env) {
  const ProductSpec& prod = product(product_key);
  // The file's comments are for its readers; the server gets the code only,
  // which keeps the logged command line about what runs.
  std::string code = "\n";
  for (const std::string& line : split_lines(script_text("svc_functions.sh"))) {
    // Indented comments go too; a # after code stays.
    if (!starts_with(trim(line), "#")) code += line + "\n";
  }
  // Rendering follows the filter, so no value can lose a line that starts with #.
  return render(code, {{"j", prod.jar},
                       {"svc", prod.service},
                       {"unit", unit ? "1" : "0"},
                       {"data_excludes", prod.data_excludes},
                       {"owner", owner.empty() ? "root" : owner},
                       {"d", inst_dir},
                       {"start", start_command(inst_dir, profile, env)}});
}

}  // namespace ondrix
