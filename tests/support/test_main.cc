// ondrix-deploy-test: the real program plus test-only job kinds. Never
// installed. ONDRIX_DEPLOY_TEST_TIME_SCALE shortens every scaled wait
// (the watchdog's, the shutdown delay) for the API tests.
//
// The online check of this build asks nobody outside this machine: the
// default site and GitHub are names that fail to resolve without a query
// (a label longer than 63 characters), unless ONDRIX_DEPLOY_SITE names a
// site or ONDRIX_DEPLOY_TEST_GITHUB a base address that stands for both of
// GitHub's hosts. ONDRIX_DEPLOY_TEST_CA is a CA file to trust instead of
// the standard list.
#include <cstdlib>
#include <string>

#include "app/job_table.h"
#include "app/startup.h"
#include "core/clock.h"
#include "online/https.h"
#include "online/online.h"
#include "test_jobs.h"

int main(int argc, char** argv) {
  if (const char* s = std::getenv("ONDRIX_DEPLOY_TEST_TIME_SCALE"); s && *s) {
    ondrix::set_time_scale(std::atof(s));
  }
  const std::string nowhere = "https://" + std::string(64, 'x') + ".invalid";
  std::string github = nowhere;
  if (const char* g = std::getenv("ONDRIX_DEPLOY_TEST_GITHUB"); g && *g) github = g;
  ondrix::set_online_defaults({nowhere, github, github});
  if (const char* ca = std::getenv("ONDRIX_DEPLOY_TEST_CA"); ca && *ca) {
    ondrix::set_ca_file_for_tests(ca);
  }
  ondrix::JobTable kinds = ondrix::job_table();
  ondrix::add_test_jobs(kinds);
  return ondrix::entry(argc, argv, std::move(kinds));
}
