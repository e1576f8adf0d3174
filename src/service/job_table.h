// The job kinds the page can start: kind → handler (JOB_HANDLERS) and
// kind → the Chinese title used in the session log (JOB_TITLES).
//
// The handler table holds only the kinds whose handlers exist; each one is
// a single line in job_table.cc. A test binary may add kinds of its own
// with register_test_job() before it serves; the shipped program never does.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "service/ctx.h"

namespace ondrix {

struct JobKind {
  std::string kind;
  JobHandler handler;
};

// In the order of the job table.
const std::vector<JobKind>& JOB_HANDLERS();
// Every known kind with its title, in the order of the job table.
const std::vector<std::pair<std::string, std::string>>& JOB_TITLES();

// The handler of `kind`, or nullptr.
const JobHandler* find_job_handler(const std::string& kind);
// The title of `kind`, the kind itself when it has none.
std::string job_title(const std::string& kind);

// Tests only. REQUIRES: called before any job starts (not thread-safe with
// find_job_handler). A kind that exists is replaced.
void register_test_job(const std::string& kind, const std::string& title, JobHandler handler);

}  // namespace ondrix
