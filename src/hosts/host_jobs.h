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
// the name and only then stores the server. Result {"name": ...}. The form
// may name up to two jump hosts (`jump`, see host_jobs.cc) that the
// connection goes through, each pinned and logged into like the server.
Json add_host(Store& store, const Json& params);
// Job "edit_host": proves a new password / key passphrase without asking
// and stores it; `jump` may carry new secrets for the jump hosts. Result
// {"name": ...}.
Json edit_host(Store& store, const Json& params);
// Job "test_host": connects and, for a non-root account, proves sudo.
// Result {"root": bool}.
Json test_host(Store& store, const std::string& name);
// Opens the connection for a server job, taking over the connection the
// last job left to the same server with the same settings when it is still
// fresh and answers (remote/idle_connections.h); the caller ends it with
// release_host. With `report_hops`, each jump host passed is an ok event
// (and the connection is made anew).
std::unique_ptr<Remote> open_host(Store& store, const std::string& name, bool report_hops = false);
// The end of a server job's connection: kept for the next job when it is
// still up, else closed. Never throws.
void release_host(Remote& r);
// Releases the connection however the job ends.
struct ReleaseOnExit {
  Remote& r;
  ~ReleaseOnExit() { release_host(r); }
};

// The job-table adaptors (Ctx, params).
Json job_add_host(Ctx& ctx, const Json& params);
Json job_edit_host(Ctx& ctx, const Json& params);
Json job_test_host(Ctx& ctx, const Json& params);

}  // namespace ondrix
