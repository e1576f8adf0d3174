/*
 * Reads the clocks and sleeps under one shared, atomic scale. Only sleeps are shortened; clock
 * readings stay real, so code that compares elapsed time with a limit multiplies by time_scale().
 */
#include "core/clock.h"

#include <atomic>
#include <chrono>
#include <ctime>
#include <thread>

namespace ondrix {

namespace {
std::atomic<double> g_scale{1.0};
}

double mono_now() {
  using namespace std::chrono;
  return duration<double>(steady_clock::now().time_since_epoch()).count();
}

double wall_now() {
  using namespace std::chrono;
  return duration<double>(system_clock::now().time_since_epoch()).count();
}

void sleep_seconds(double seconds) {
  if (seconds <= 0) return;
  // At scale 10, a 5 second wait takes 0.5 seconds.
  std::this_thread::sleep_for(std::chrono::duration<double>(seconds / g_scale.load()));
}

// Zero, negative and NaN scales become 1, which keeps the division in sleep_seconds() valid.
void set_time_scale(double scale) { g_scale.store(scale > 0 ? scale : 1.0); }
double time_scale() { return g_scale.load(); }

std::string local_time_text(const char* format) {
  std::time_t t = std::time(nullptr);
  std::tm tm{};
#ifdef _WIN32
  localtime_s(&tm, &t);
#else
  localtime_r(&t, &tm);
#endif
  char buf[128];
  // A result that does not fit gives n = 0, hence an empty string.
  size_t n = std::strftime(buf, sizeof buf, format, &tm);
  return std::string(buf, n);
}

}  // namespace ondrix
