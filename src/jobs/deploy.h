// The deploy job: one package put on one or more servers, each upgrading
// the installation found there or getting the first installation.
#pragma once

#include "core/json.h"

namespace ondrix {

struct Ctx;

// Job "deploy". Params: {"hosts": [names], "package": local path,
// "product": optional key of the card it was started from}. Result:
// {"results": [{host, status, url?, mode?, setup_token?, token_hint?}]},
// status "完成", "跳过" (the operator declined an upgrade; url null), "失败"
// or "取消". A declined upgrade on a single host ends the job as cancelled.
Json job_deploy(Ctx& ctx, const Json& params);

}  // namespace ondrix
