// The simulated machine: boots the simulated kernel, builds NVMe controllers over image files, loads the
// driver on them, finds the disks through the simulated host, checks what the last run left on the images
// and runs a verified read/write workload. Each stage is a function of the options; a failed stage ends the
// run with exit code 1.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "options.h"

namespace pellmor::mgmt {
class Transport;
}
namespace sim {
class Host;
struct Disk;
}

namespace simmachine {

// What a management session on a booted machine is given.
struct ManagementAccess {
    pellmor::mgmt::Transport& transport;  // through the simulated host, on the machine's main thread
    int drive_path = -1;                  // the first tiered drive's host LUN path; -1: none
};

// Boots the machine over its images (made when the folder is empty or with --fresh) for a management
// session: no workload and no data check; images whose last run did not finish are refused. `session`
// runs on the machine's main thread; then the machine stops as a run does and the manifest is rewritten
// so that the next run takes the images. Returns the session's result, or kExitFailed when the machine
// did not come up or a kernel check failed.
int run_management(const Options& options, const std::function<int(ManagementAccess&)>& session);

// What a session that serves one disk to an outside tool is given (the NBD export).
struct ExportAccess {
    sim::Host& host;        // through the simulated host, on the machine's main thread
    const sim::Disk& disk;  // the default machine's tiered drive, or the first controller's namespace
    // Called before the session writes or unmaps blocks: outside data is no stamp of this machine, and the
    // blocks are unknown to the images' check from then on (journaled first, so that a session that dies
    // leaves images the next start checks). False when that cannot be recorded: the request must not go.
    std::function<bool(uint64_t lba, uint64_t blocks)> forget;
    // How the session ended, as the machine says it: the session says otherwise where nobody asked it to
    // end (the process that started it was killed).
    std::string ended = "as asked";
};

// Boots the machine as a run does (the tiered drive made by the management client when the images are
// new, the last run's data checked, also after a run that did not finish) and hands its first disk to
// `session` on the main thread. Before the session the manifest marks the run unfinished, and what the
// session writes is journaled as unknown, so that a process killed while serving leaves images the next
// start takes and checks; afterwards it keeps what the session left unchanged. Then the disks hear SHUTDOWN
// and the adapters stop. Returns the session's result, or kExitFailed when the machine did not come up,
// a check failed or the kernel reported a leak or a broken rule.
// What the export serves. A tiered drive is refused, before anything on the images is touched, where the
// geometry (given, or recorded by the images' manifest) gives the machine none: its first disk would be a
// plain namespace.
enum class ExportDisk : uint8_t { kTieredDrive, kNamespace };
int run_export(const Options& options, ExportDisk disk, const std::function<int(ExportAccess&)>& session);

// Why `g` gives the export of a tiered drive nothing to serve; empty when it does. `recorded`: the
// geometry is the images' own (their manifest), not the one asked for.
std::string tiered_export_refusal(const Options& options, const Geometry& g, bool recorded);

// Boots the machine, runs the stages and shuts it down; returns the process exit code.
int run_machine(const Options& options);

}  // namespace simmachine
