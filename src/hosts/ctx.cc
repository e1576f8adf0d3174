/*
 * Answers a job's questions about settings and recorded products from the store at the moment of
 * the call, keeping no copy in between.
 */
#include "hosts/ctx.h"

#include "hosts/records.h"
#include "hosts/store.h"
#include "remote/remote.h"

namespace ondrix {

Settings Ctx::settings() const { return settings_from(store.snapshot()); }

std::optional<HostProductRecord> Ctx::host_product(const Remote& r,
                                                   const std::string& product) const {
  // No alias, an unknown host and an unrecorded product all give the same nullopt.
  if (r.alias().empty()) return std::nullopt;
  std::optional<NamedHost> h = find_host(store, r.alias());
  if (!h) return std::nullopt;
  const HostProductRecord* p = h->rec.product(product);
  if (!p) return std::nullopt;
  // Returned by value, so the result does not depend on the local `h`.
  return *p;
}

}  // namespace ondrix
