// ondrix-deploy-test: the real program plus test-only job kinds. Never
// installed. ONDRIX_DEPLOY_TEST_TIME_SCALE shortens every scaled wait
// (the watchdog's, the shutdown delay) for the API tests.
#include <cstdlib>

#include "app/job_table.h"
#include "app/startup.h"
#include "core/clock.h"
#include "test_jobs.h"

int main(int argc, char** argv) {
  if (const char* s = std::getenv("ONDRIX_DEPLOY_TEST_TIME_SCALE"); s && *s) {
    ondrix::set_time_scale(std::atof(s));
  }
  ondrix::JobTable kinds = ondrix::job_table();
  ondrix::add_test_jobs(kinds);
  return ondrix::entry(argc, argv, std::move(kinds));
}
