// The maker's tiered drive as the machine shows it: where the workload's hot set lies on the drive and how
// much of it the engine keeps on the fast tier.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "host.h"

struct tdisk;

namespace simmachine {

// The tiered drive behind a disk the host found through `host`; null when the disk is not a tiered drive's
// host LUN: a namespace the host sees as its own disk (a member a management command freed) is not, though
// it answers on a path a drive's LUN uses on another adapter.
tdisk* product_drive(const sim::Host& host, const sim::Disk& d);

// What a disk the host finds beside the tiered drives is: a controller's namespace shown as a disk of its
// own (no tiered drive holds it as a member), or a vDrive or pDrive mounted as a host LUN of its own.
std::string other_disk(const sim::Host& host, const sim::Disk& d);

// The stand-alone tier device (a vDrive bound to no tiered drive) shown on the host LUN a disk the host found
// through `host` is: its vDrive number, -1 when the disk is none.
int32_t standalone_vdrive(const sim::Host& host, const sim::Disk& d);
// The driver's host LUN there shows a tiered drive or a tier device now.
bool lun_present(const sim::Host& host, const sim::Disk& d);
// The engine's members that the vDrive lies on.
std::vector<uint32_t> vdrive_members(uint32_t vnum);

// The engine's member that a controller (its extension, as the port keeps it) gives the driver, its first
// namespace or port's disk, or another driver's disk (its device); -1 when the engine holds none for it.
int32_t controller_member(const void* controller_extension);
// The engine's members that the tiered drive's tier devices lie on, in the order of its tiers.
std::vector<uint32_t> drive_members(const tdisk* td);
// The driver's number of the tiered drive.
uint32_t drive_number(const tdisk* td);
// The tiered drive's mode as it is now (an operator's conversion changes it), in --mode's words ("tiered",
// "copy-tier", "single"); another mode by its number ("mode 31").
std::string drive_mode_word(const tdisk* td);

// The hot set: `blocks` from the start of the first page past the fast tier's size, so that the drive as
// made puts it on the slow tier; the same on every start of the same drive.
uint64_t hot_set_base(const tdisk* td, uint64_t disk_blocks, uint64_t blocks);

struct TierFigures {
    uint32_t pages = 0, fast_pages = 0;   // of the hot set
    uint32_t page_blocks = 0;
    uint64_t fast_blocks = 0;             // the fast tier's size
    // Pages of the range found on the fast tier that the look before found on the slow one (promoted),
    // and the other way (demoted), counted by the machine over its looks since the process started.
    uint64_t promoted = 0, demoted = 0;
    // The engine's own counts of the whole drive: pages it moved onto the fast tier and off it (reset with
    // its statistics and at each start).
    uint32_t engine_promoted = 0, engine_demoted = 0;
    uint32_t scans = 0;                   // scan-timer work items run
    uint32_t period_ms = 0;               // the engine's scan period
};
TierFigures tier_figures(tdisk* td, uint64_t base, uint64_t blocks);
// A page move of the drive is running (any kind: the scan's exchanges, a management copy), as the
// drive's promote `active` word says at this instant.
bool page_move_running(tdisk* td);
// The drive's pages among blocks [lba, lba + count) that it holds for the next start's recovery (a page
// move whose roll-back failed left them locked), said in words; empty when none is.
std::string held_pages(tdisk* td, uint64_t lba, uint32_t count);

}  // namespace simmachine
