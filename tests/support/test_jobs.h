// Job kinds that exist only in the test build of the assistant
// (ondrix-deploy-test): they exercise every event and question kind, stops,
// failures and the watchdog without a server.
#pragma once

#include "service/job.h"

namespace ondrix {

// Adds test_events, test_sleep, test_fail, test_timed_events,
// test_jdk_question and a follow_logs stand-in to the job table. REQUIRES: before entry().
void add_test_jobs(JobTable& kinds);

}  // namespace ondrix
