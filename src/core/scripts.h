// The server scripts of src/scripts/, embedded into the program at build
// time, and the two halves of running one that stay the same on every
// server: filling a script's placeholders (`render`) and reading what it
// printed (`script_payload`, `parse_kv`). The run itself goes through a
// Remote (remote/run_script.h).
//
// A script prints one `key=value` line per fact and must run to its end:
// the text sent to the server (`script_source`) closes with a line that
// prints SCRIPT_END, and output without that line, or a run whose exit
// status is not 0, is a failed read. So a script never calls `exit`.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/json.h"

namespace ondrix {

const std::map<std::string, std::string>& embedded_scripts();
// The text of one embedded script. Throws std::out_of_range for a name that
// is not embedded (a build fault, not an operator error).
inline const std::string& script_text(const std::string& name) {
  return embedded_scripts().at(name);
}

// One placeholder's value: a text, which becomes one shell word, or a list
// of texts, which becomes one word per element (none for an empty list), so
// that a script can write `set -- __PATHS__` or `A=(__ITEMS__)`.
// The constructors are implicit so that values read as `{{"dir", dir}}`.
struct ScriptValue {
  ScriptValue(std::string text) : words{std::move(text)} {}
  ScriptValue(const char* text) : words{text} {}
  ScriptValue(std::vector<std::string> list) : words(std::move(list)), is_list(true) {}
  std::vector<std::string> words;
  bool is_list = false;
};
// Placeholder values by name ("dir" fills `__DIR__`).
using ScriptValues = std::vector<std::pair<std::string, ScriptValue>>;

// Fills every placeholder of the script in one pass over its text: each
// `__NAME__` (the value's name in capitals between double underscores)
// becomes the value shell-quoted. Values are never searched for further
// placeholders, so no value can reach the script outside its quotes.
// Throws std::invalid_argument for a placeholder that has no value (a
// build fault).
std::string render(std::string_view script, const ScriptValues& values);

// The script's text with every line that reads exactly `#:use <name>`
// replaced by the embedded script <name> (shell functions that several
// scripts share; one level, the shared text uses nothing itself). Throws
// std::out_of_range for a name that is not embedded.
std::string script_body(const std::string& name);

// A script file that the assistant completes with generated commands: every
// line that reads `#:part <name>` (blanks around it allowed) replaced by the
// text given for that name (nothing when none is given), every other comment
// line left out (they are for the file's readers), the rest as it is. The
// generated texts are inserted as they are, so fill placeholders (`render`)
// before splicing, never after: a generated text is never searched.
std::string splice_parts(std::string_view text,
                         const std::vector<std::pair<std::string, std::string>>& parts);

// The line a complete run of a script ends with.
extern const char* const SCRIPT_END;
// The text to run for the embedded script `name`: its body rendered, then
// closed by a command that prints SCRIPT_END on a line of its own.
std::string script_source(const std::string& name, const ScriptValues& values);
// What the script printed before its closing line; nullopt when the output
// does not end with that line (the script was killed or cut short). The
// caller checks the exit status as well.
std::optional<std::string> script_payload(std::string_view out);

// Key -> text for a key printed once, key -> list of texts (in printed
// order) for a key printed more than once. Lines without "=" are ignored;
// keys and values are trimmed.
Json parse_kv(std::string_view out);

// A parse_kv value as a list: null gives [], a list stays, a text gives a
// one-element list.
std::vector<std::string> as_list(const Json& v);

// The first (or only) text of a parse_kv value; "" when absent.
std::string first_of(const Json& v);

}  // namespace ondrix
