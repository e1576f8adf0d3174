// The context handed to every job handler.
#pragma once

#include <functional>
#include <optional>
#include <string>

#include "core/json.h"
#include "remote/host_record.h"

namespace ondrix {

class Store;
class Remote;

// Where the JDK file question sends the operator for a JDK: the vendor's
// release page and a mirror of its builds (scheme and host; the paths are
// fixed by the question).
inline constexpr const char* kJdkVendorSite = "https://adoptium.net";
inline constexpr const char* kJdkMirrorSite = "https://mirrors.tuna.tsinghua.edu.cn";

struct Settings {
  int keep_backups = 3;      // at least 1
  int health_timeout = 300;  // seconds, at least 60
  bool auto_check = true;
  std::string jdk_vendor_site = kJdkVendorSite;  // stored as `jdk_vendor_site`
  std::string jdk_mirror_site = kJdkMirrorSite;  // stored as `jdk_mirror_site`
};

struct Ctx {
  Store& store;
  // Computed anew on every call.
  Settings settings() const;
  // The store's record for `product` on the server that `r` belongs to, or
  // nullopt when `r` has no alias or nothing is recorded.
  std::optional<HostProductRecord> host_product(const Remote& r, const std::string& product) const;
};

// A job handler: a plain function over the context and the page's params.
using JobHandler = std::function<Json(Ctx&, const Json& params)>;

}  // namespace ondrix
