// Ctx members that need the SSH session's type.
#include "hosts/store.h"
#include "remote/remote.h"
#include "service/ctx.h"

namespace ondrix {

// Finds a product's entry in the stored record for the session's alias; a missing or wrongly
// shaped level gives nullopt.
std::optional<Json> Ctx::host_product(const Remote& r, const std::string& product) const {
  if (r.alias().empty()) return std::nullopt;
  auto rec = store.get(r.alias());
  if (!rec || !rec->is_object() || !rec->contains("products")) return std::nullopt;
  // Points into the local `rec`, so the entry must be returned by value.
  const Json& products = (*rec)["products"];
  if (!products.is_object() || !products.contains(product)) return std::nullopt;
  return products[product];
}

}  // namespace ondrix
