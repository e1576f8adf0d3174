// Start-up, single instance and shutdown.
#pragma once

namespace ondrix {

// Process entry: runs the start-up sequence and turns every failure that
// escapes it into the start-up failure message. Returns the exit code.
int entry(int argc, char** argv);

}  // namespace ondrix
