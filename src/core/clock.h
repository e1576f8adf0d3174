// A seam over time so that waits (health, retries, watchdog) can be shortened
// in tests without changing what the product does.
#pragma once

#include <string>

namespace ondrix {

// Seconds on a monotonic clock.
double mono_now();
// Seconds since the Unix epoch (wall clock).
double wall_now();
// Sleeps `seconds` divided by the time scale.
void sleep_seconds(double seconds);
// Tests only: divides every sleep_seconds() by `scale` (default 1).
void set_time_scale(double scale);
double time_scale();

// Local wall-clock time formatted with strftime.
std::string local_time_text(const char* format);

}  // namespace ondrix
