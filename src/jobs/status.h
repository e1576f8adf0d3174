// Which installation of a product a server job works on (locate_install),
// the guards every single-product job starts with, and the status job that
// fills the page's product cards.
#pragma once

#include <functional>
#include <optional>
#include <string>

#include "core/json.h"
#include "inspect/install.h"

namespace ondrix {

class Remote;
struct Ctx;

// The operator-facing label of a candidate's source ("系统服务", "运行中",
// "目录", "上次记录").
std::string source_label(const std::string& source);

// The product's installation on `r`, or nullopt when none is found.
// Candidates: find_installs, then the folder stored for this host when its
// jar still exists ("saved"). Several candidates: with `ask_user` a choice
// question (cancelling it throws UserAbort); without, the stored folder when
// it is a candidate, else the first. Unless `quiet`, prints one line.
// `java_cache` is handed to inspect_install. A detection or check that does
// not run to its end raises DeployError: "not installed" is only ever the
// answer of a complete run.
std::optional<InstallInfo> locate_install(Ctx& ctx, Remote& r, const std::string& product,
                                          bool quiet = false, bool ask_user = true,
                                          JavaVersionCache* java_cache = nullptr);

// The job parameter `product` when it is a catalogue key; DeployError
// "未知产品：%s" otherwise.
std::string _product_of(const Json& params);

// locate_install quietly and without a question; DeployError when nothing
// is installed.
InstallInfo _get_install(Ctx& ctx, Remote& r, const std::string& product);

// A plain TCP connection from this computer (4-second limit).
bool client_can_reach(const std::string& host, int port);

// Job "status". Params: {"host": name}. Result: {host, address, os,
// products: [one item per catalogue product]}; updates the host's stored
// per-product records to what was found. A job that fails on the way drops
// no stored record.
Json job_status(Ctx& ctx, const Json& params);

// The status item of an installed product (fields in result order), from
// the inspection, the health record (nullopt: no answer) and the backups.
// `reachable` is consulted only when there is a health record.
Json status_item(const std::string& address, const InstallInfo& info,
                 const std::optional<Json>& health, size_t backups,
                 const std::optional<std::pair<std::string, std::string>>& last_backup,
                 const std::function<bool()>& reachable);

}  // namespace ondrix
