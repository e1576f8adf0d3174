// The server scripts of src/scripts/, embedded into the program at build
// time (file name -> text).
#pragma once

#include <map>
#include <string>

namespace ondrix {

const std::map<std::string, std::string>& embedded_scripts();
// The text of one embedded script. Throws std::out_of_range for a name that
// is not embedded (a build fault, not an operator error).
inline const std::string& script_text(const std::string& name) {
  return embedded_scripts().at(name);
}

}  // namespace ondrix
