// The simulated machine: boots the simulated kernel, builds NVMe controllers over image files, loads the
// driver on them, finds the disks through the simulated host, checks what the last run left on the images
// and runs a verified read/write workload. Each stage is a function of the options; a failed stage ends the
// run with exit code 1.
#pragma once

#include "options.h"

namespace simmachine {

// Boots the machine, runs the stages and shuts it down; returns the process exit code.
int run_machine(const Options& options);

}  // namespace simmachine
