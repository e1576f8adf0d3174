// The two download jobs: the newest package of a product from the download
// site into CONF_DIR/uploads (checked, so that the page can hand it to the
// deploy job), and the newest version of the assistant into the operator's
// Downloads folder. Both ask the online check afresh; nothing here touches a
// server.
#pragma once

#include <string>

#include "core/json.h"

namespace ondrix {

struct Ctx;

// Job "download_package". Params: {"product": key} ("未知产品：%s"
// otherwise). Result: {path, name, size, product, version, mtime, dir,
// reused}. A downloaded file that fails the zip or product check is
// deleted; a reused one never is.
Json job_download_package(Ctx& ctx, const Json& params);
Json download_package(const std::string& product_key);

// Job "download_tool", no params. Result: {path, name, dir, version, howto}.
// The hub remembers `path` as the last downloaded assistant.
Json job_download_tool(Ctx& ctx, const Json& params);
Json download_tool();

}  // namespace ondrix
