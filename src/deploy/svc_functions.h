// The service-control block that every script stopping or starting a
// product begins with (src/scripts/svc_functions.sh): the installation's
// variables, TAROPT, and the shell functions say, cp_copy, jar_pids,
// stop_svc and start_svc. Callers append their own commands and run the
// whole text with sudo, synchronously or as a detached task.
#pragma once

#include <string>

#include "core/json.h"

namespace ondrix {

// The block for one installation. `owner` "" means root, `profile` "" means
// "prod"; `env` (name -> text, a JSON object; null or {} for none) is the
// environment of a start without systemd, put into the start command sorted
// by name, each pair one shell-quoted word. Every value is shell-quoted. The
// text begins and ends with a line break.
// REQUIRES: `product` is a catalogue key.
std::string svc_functions(const std::string& product, const std::string& inst_dir,
                          const std::string& owner, bool unit, const std::string& profile,
                          const Json& env);

// The command a fresh bash runs for a start without systemd: enter the
// folder (exit 1 when that fails), then start.sh in the background under
// setsid (when the server has it) and nohup, output appended to
// logs/console.out.
std::string start_command(const std::string& inst_dir, const std::string& profile, const Json& env);

}  // namespace ondrix
