// Start-up, single instance and shutdown.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "service/job.h"

namespace ondrix {

class App;

// Process entry: runs the start-up sequence with the job kinds `kinds` and
// turns every failure that escapes it into the start-up failure message.
// Returns the exit code.
int entry(int argc, char** argv, JobTable kinds);

// The page address of an instance that already serves from `conf_dir`
// (instance.json names it and it answers /api/ping), or nullopt.
std::optional<std::string> existing_instance(const std::filesystem::path& conf_dir);

// Deletes regular files directly in `conf_dir`/uploads modified more than
// 7 days ago; the first file-system error ends it silently.
void cleanup_uploads(const std::filesystem::path& conf_dir);

// The watchdog loop (every 5 s): stops an unwatched follow_logs job after
// 30 s and a job whose question nobody polled for 600 s, and shuts the
// program down after 600 s without an API request while no job runs.
// Times are measured on the scaled clock of core/clock.h. Never returns.
[[noreturn]] void watchdog(App& app);

// Orderly exit with code 0: removes instance.json when it names this
// process. Safe to enter from two threads at once. Never returns.
[[noreturn]] void shutdown_process();

}  // namespace ondrix
