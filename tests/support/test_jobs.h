// Job kinds that exist only in the test build of the assistant
// (ondrix-deploy-test): they exercise every event and question kind, stops,
// failures and the watchdog without a server.
#pragma once

#include "service/job.h"

namespace ondrix {

// Adds test_events, test_sleep, test_fail, test_timed_events, test_log_burst,
// test_jdk_question and, in place of follow_logs, the real job that becomes
// a stand-in without a server when its parameters say "stand_in": true.
// REQUIRES: before entry().
void add_test_jobs(JobTable& kinds);

}  // namespace ondrix
