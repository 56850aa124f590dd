// A tiered drive on one NVMe controller, made as the layer would make it but without the engine's
// start-up: the layer's record around the controller (the member rig), an engine root, the controller's
// namespace bound as the one member, a fast and a slow tier device on it through the creation routines,
// the drive over both and its host LUN registered on the owner adapter. Host requests then go through
// the simulated StorPort to the miniport's routines.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "member_rig.h"
#include "virtstor_host.h"

// A scan pass made as long as this (virtual ms), and the passes under way.
extern uint32_t HostRigPassDelayMs;
extern uint32_t HostRigPassesRunning;

struct HostRig {
    explicit HostRig(uint64_t blocks = 1u << 23, uint32_t pageBytes = 0x100000, uint32_t processors = 1,
                     std::function<void(sim::nvme::ControllerConfig&)> tune = {},
                     sim::Mode mode = sim::Mode::Deterministic);
    ~HostRig();

    nvmetest::Stack& stack() { return members.stack(); }
    VirtualDeviceExtension* ext() { return members.ext(); }
    uint8_t path() const { return path_; }
    hlun* lun() { return lun_; }
    tdisk* drive() { return drive_; }
    zid* root() { return root_; }
    bool ready() const { return ready_; }
    const std::string& failure() const { return failure_; }

    // One request to target 1 of the LUN's path (or `path`), waited for.
    nvmetest::sp::Completion scsi(const std::vector<uint8_t>& cdb, void* buffer, uint32_t length, uint32_t flags,
                                  int path = -1);
    nvmetest::sp::Completion rw(bool write, uint64_t lba, uint32_t blocks, void* buffer, bool cdb16 = false,
                                bool fua = false);
    uint8_t* buffer(uint32_t bytes) { return members.buffer(bytes); }

    // What keeps the next scan tick from starting a pass for host activity; empty when it will start one:
    // the engine initialised, tiering and the drive's promotes on, the drive online, and host requests
    // counted since the last tick, fewer than the mark of high activity (which leaves the drive alone).
    std::string why_no_activity_pass();
    // Arms the scan with each pass made to last `passMs` of virtual time, then lets a period and a half go
    // by: the first tick comes at one period. True when its pass is running then.
    bool start_pass_lasting(uint32_t passMs);

    MemberRig members;

private:
    zid* root_ = nullptr;
    tdisk* drive_ = nullptr;
    hlun* lun_ = nullptr;
    uint8_t path_ = 0;
    bool ready_ = false;
    std::string failure_;
};
