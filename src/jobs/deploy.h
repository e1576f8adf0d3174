// The deploy job: one package put on one or more servers, each getting the
// first installation (the upgrade of a found installation is refused for
// now with its own message).
#pragma once

#include "core/json.h"

namespace ondrix {

struct Ctx;

// Job "deploy". Params: {"hosts": [names], "package": local path,
// "product": optional key of the card it was started from}. Result:
// {"results": [{host, status, url?, mode?, setup_token?, token_hint?}]}.
Json job_deploy(Ctx& ctx, const Json& params);

}  // namespace ondrix
