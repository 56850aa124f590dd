// What a restart must find again: the drives the engine holds, each with its page map and the data its
// host pages show, taken before the engine is torn down and compared with what the next start over the
// same members finds. Shared by the tests of the commands that change a drive and by the sequence fuzzer.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "qx_engine.h"

namespace th {

struct DriveImage {
    uint32_t slot = 0;
    uint32_t tref = 0;
    uint32_t mode = 0;
    uint32_t maxpages = 0;
    uint32_t pages = 0;
    // Per tpage: the tier in the top byte, the vpage below.
    std::vector<uint64_t> map;
    // Per host page: a hash of its first sector as the host reads it; empty when the drive served no read.
    std::vector<uint64_t> data;
};

// The map's own faults: a tpage on no tier or beyond its tier's pages, two tpages on one place. Empty
// when sound.
std::string map_fault(tdisk* td);

// The configured drives of `z` with their maps and, when `data` (and the drive serves its host LUN), the
// first sector of each host page read through the LUN.
std::vector<DriveImage> image_drives(zid* z, bool data);

// How the drives of `z` (just started) differ from `before`: a drive not found by its ref, found failed or
// with map errors, a map other than it was, a host page whose data moved. Empty when none does.
std::string restart_difference(const std::vector<DriveImage>& before, zid* z, bool data);

}  // namespace th
