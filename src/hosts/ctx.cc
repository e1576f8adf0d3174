#include "hosts/ctx.h"

#include <algorithm>

#include "core/text.h"
#include "hosts/store.h"
#include "remote/remote.h"

namespace ondrix {

Settings settings_from(const Json& store_snapshot) {
  Settings s;
  Json stored = store_snapshot.is_object() ? store_snapshot.value("settings", Json::object())
                                           : Json::object();
  if (!stored.is_object()) stored = Json::object();
  auto number = [&](const char* key, int fallback, int minimum) {
    long long v = stored.contains(key) ? to_int(stored[key]) : 0;
    if (v == 0) v = fallback;  // missing, empty, zero or null
    return static_cast<int>(std::clamp<long long>(v, minimum, 1'000'000'000));
  };
  s.keep_backups = number("keep_backups", 3, 1);
  s.health_timeout = number("health_timeout", 300, 60);
  s.auto_check = !(stored.contains("auto_check") && stored["auto_check"].is_boolean() &&
                   !stored["auto_check"].get<bool>());
  return s;
}

Settings Ctx::settings() const { return settings_from(store.snapshot()); }

std::optional<Json> Ctx::host_product(const Remote& r, const std::string& product) const {
  if (r.alias().empty()) return std::nullopt;
  auto rec = store.get(r.alias());
  if (!rec || !rec->is_object() || !rec->contains("products")) return std::nullopt;
  const Json& products = (*rec)["products"];
  if (!products.is_object() || !products.contains(product)) return std::nullopt;
  return products[product];
}

}  // namespace ondrix
