/*
 * Follows a job's event stream by repeated GETs until the caller's condition holds, and gives a
 * null Json on a non-200 reply or at the deadline.
 */
#include "api_client.h"

#include <chrono>
#include <thread>

namespace ondrix::testing {

Json Api::poll_until(const std::string& id, const std::function<bool(const Json&)>& until,
                     double timeout_seconds, Json* all_events) const {
  auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(timeout_seconds);
  long long since = 0;
  Json snap;
  while (std::chrono::steady_clock::now() < end) {
    Reply r = get("/api/jobs/" + id + "/events?since=" + std::to_string(since));
    if (r.status != 200) return Json();
    snap = r.json();
    if (all_events) {
      for (const auto& ev : snap["events"]) all_events->push_back(ev);
    }
    // Resuming from the reply's own cursor keeps all_events free of repeats.
    since = snap["next"].get<long long>();
    if (until(snap)) return snap;
  }
  return Json();
}

}  // namespace ondrix::testing
