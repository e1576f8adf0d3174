// The jobs that turn the page's server form into a stored server and a
// stored server into an open connection.
#pragma once

#include <memory>
#include <string>

#include "core/json.h"

namespace ondrix {

class Store;
class Remote;
struct Ctx;

// Job "add_host": validates the form, connects (pinning the host key,
// re-asking a wrong password), proves sudo for a non-root account, checks
// the name and only then stores the server. Result {"name": ...}.
Json add_host(Store& store, const Json& params);
// Job "edit_host": proves a new password / key passphrase without asking
// and stores it. Result {"name": ...}.
Json edit_host(Store& store, const Json& params);
// Job "test_host": connects and, for a non-root account, proves sudo.
// Result {"root": bool}.
Json test_host(Store& store, const std::string& name);
// Opens the connection for a server job; the caller closes it.
std::unique_ptr<Remote> open_host(Store& store, const std::string& name);

// The job-table adaptors (Ctx, params).
Json job_add_host(Ctx& ctx, const Json& params);
Json job_edit_host(Ctx& ctx, const Json& params);
Json job_test_host(Ctx& ctx, const Json& params);

}  // namespace ondrix
