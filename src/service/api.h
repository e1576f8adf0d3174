// The local HTTP API on 127.0.0.1: the page, the JSON routes and the upload.
//
// Every request passes the Host check; everything but the page and the
// favicon also needs the session token in X-Token and, when the browser
// names one, a same-origin Origin / Sec-Fetch-Site. Routes run on the
// connection's own thread; what they share lives in the App.
#pragma once

#include <string>

#include "core/json.h"

namespace ondrix {

class App;
class LocalServer;

// The largest JSON request body accepted (1 MiB).
inline constexpr long long kMaxJsonBody = 1048576;

// Installs the request handling for `app` on `server`: the Server header on
// every reply, the checks, the routes.
// REQUIRES: `app` outlives `server`.
void install_api(LocalServer& server, App& app);

// What a running instance answers to the ping's `challenge`: the lower-case
// hex HMAC-SHA256 of the challenge under the session token. A starting copy
// that finds the same proof knows the instance named by instance.json (a
// file only its owner can read) answered, not whatever else holds the port.
std::string ping_proof(const std::string& token, const std::string& challenge);

// A request target as the access log shows it: the value of every query
// parameter whose name reads "t" once decoded is replaced by ***.
std::string loggable_target(const std::string& target);

// The name an uploaded file is saved under: percent-decoded (once more),
// last path component, disallowed characters replaced by "_"; an empty
// result becomes "upload.bin". The caller refuses "" and names that start
// with ".".
std::string upload_name(const std::string& query_value);

// The AppState record of /api/state.
Json api_state(App& app);

}  // namespace ondrix
