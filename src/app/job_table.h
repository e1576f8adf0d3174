// The job kinds the shipped program can start, with the Chinese title the
// session log uses for each. Kinds whose handler is not built yet carry a
// title and no handler, so the log and the page can still name them.
#pragma once

#include "service/job.h"

namespace ondrix {

// A fresh table in the order of the job kinds. A test binary may append
// kinds of its own before it hands the table to the App; the shipped
// program never does.
JobTable job_table();

}  // namespace ondrix
