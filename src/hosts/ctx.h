// The context handed to every job handler.
#pragma once

#include <functional>
#include <optional>
#include <string>

#include "core/json.h"

namespace ondrix {

class Store;
class Remote;

struct Settings {
  int keep_backups = 3;      // at least 1
  int health_timeout = 300;  // seconds, at least 60
  bool auto_check = true;
};

// Settings from the `settings` record of a store snapshot: a value that is
// missing, empty, zero or null counts as the default, then raised to the
// minimum.
Settings settings_from(const Json& store_snapshot);

struct Ctx {
  Store& store;
  // Computed anew on every call.
  Settings settings() const;
  // The store's record for `product` on the server that `r` belongs to, or
  // nullopt when `r` has no alias or nothing is recorded.
  std::optional<Json> host_product(const Remote& r, const std::string& product) const;
};

// A job handler: a plain function over the context and the page's params.
using JobHandler = std::function<Json(Ctx&, const Json& params)>;

}  // namespace ondrix
