// The local HTTP API on 127.0.0.1: the page, the JSON routes and the upload.
//
// Every request passes the Host check; everything but the page and the
// favicon also needs the session token in X-Token and, when the browser
// names one, a same-origin Origin / Sec-Fetch-Site. Routes run on the
// connection's own thread; what they share lives in the App.
#pragma once

#include <string>

#include "core/json.h"

namespace httplib {
class Server;
}

namespace ondrix {

class App;

// The largest JSON request body accepted (1 MiB).
inline constexpr long long kMaxJsonBody = 1048576;

// Installs the request handling for `app` on `server`: one thread per
// connection, the Server header on every reply, the checks, the routes.
// REQUIRES: `app` outlives `server`.
void install_api(httplib::Server& server, App& app);

// The name an uploaded file is saved under: percent-decoded (once more),
// last path component, disallowed characters replaced by "_"; an empty
// result becomes "upload.bin". The caller refuses "" and names that start
// with ".".
std::string upload_name(const std::string& query_value);

// The AppState record of /api/state.
Json api_state(App& app);

}  // namespace ondrix
