// The walk of the controllers' life under the tiered-drive layer: its space (controller kinds, events,
// the allocation of a start that fails, requests out at the stops), one cell run on a machine of its own
// (walk_cell.cpp) and what the walk says of it.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "storage.h"

namespace lifewalk {

// The controller the events happen to, on a machine that also carries the maker's drive:
// the drive's own NVMe controller; an NVMe controller started with "PASSTHROUGH" before the drive's;
// an AHCI controller (two ports with a disk each) taken in beside the drive; the crash-dump stack
// (minimal mode) on the drive's controller. The pass-through controller meets its event alone, before
// the drive's controller (and with it the layer) arrives; the others once every controller runs.
enum class Kind : uint8_t { kTiering, kPassThrough, kAhci, kDump, kCount };

// What happens to it. Start-type events fail the start at its own step (the controller never ready,
// its Identify refused, its transfer limit too small for the driver: the bring-up fails on its timer);
// the others follow a good start. Restart: a PnP stop, then the same controller started again over its
// media. Held D3: the hibernation's D3 request of the controller is held for the member flush while the
// controller is surprise-removed. Last leaves: every controller is removed, then the controller arrives
// again. Stop, restart: the stop control, then the restart control (as the port cycles a controller's
// power without a release). After each event a new blank NVMe controller arrives (it walks the loaded
// controllers).
enum class Event : uint8_t {
    kStart,
    kNeverReady,
    kIdentifyFails,
    kSmallTransfer,
    kPnpStop,
    kRemoval,
    kSurpriseRemoval,
    kRestart,
    kStopRestart,
    kHibernate,
    kHeldD3Surprise,
    kLastLeaves,
    kCount
};

const char* kindName(Kind k);
const char* eventName(Event e);
// Whether the event exists for the kind (the dump stack has no PnP and no power; an AHCI controller no
// NVMe bring-up).
bool applies(Kind k, Event e);
// Whether the event starts the controller (so that an allocation of that start can fail).
bool startsController(Event e);
// Whether the event stops a controller that runs (so that requests can be out at the stop).
bool stopsController(Event e);

struct Cell {
    Kind kind;
    Event event;
    uint32_t alloc = 0;        // the allocation of the event's start that fails; 0: none
    bool outstanding = false;  // requests out on the drive and the controller at the stops
};
std::string cellName(const Cell& c);

struct Outcome {
    bool held = false;
    std::string check;   // the first check that failed: table, members, layerAdapter, luns, dma, assert, rules,
                         // requests, drive, leak, crash, hang
    std::string detail;  // where and what
    bool allocTried = false;    // the start with the failing allocation ran
    bool allocReached = false;  // it made at least `alloc` allocations
};

// The maker's drive made on a medium by a first boot, with a pattern written through its host LUN.
struct Prepared {
    std::shared_ptr<sim::MemoryStorage> medium;
    std::vector<uint64_t> lbas;  // where the pattern lies
};
Prepared prepareDrive();
std::vector<uint8_t> pattern(uint64_t lba);
constexpr uint32_t kPatternBlocks = 16;

// Runs one cell on a machine of its own in this process, which must end after it (the caller forks).
// `allocSeen` hears, as soon as the start with the failing allocation is over, whether it reached it (a
// cell may die later).
Outcome runCell(const Cell& cell, const Prepared& prepared, const std::function<void(bool reached)>& allocSeen);

}  // namespace lifewalk
