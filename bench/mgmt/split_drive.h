// The drive the management benchmarks walk: one tDrive of `pages` pages over a fast and a slow member, the
// first half of the tpages on the fast tier in order and the rest on the slow tier, every 97th page given
// activity so that the walks have something to count.
#pragma once

#include <utility>

#include "qx_engine.h"
#include "qx_vmap.h"
#include "testhost.h"

namespace bench_mgmt {

constexpr uint32_t kActivityStride = 97;     // pages between two pages with activity
constexpr uint64_t kMemberSlackSectors = 8192;

inline tdisk* build_split_drive(uint32_t pages, uint32_t page_sectors, int32_t display_lvl) {
    static tdisk* td = nullptr;
    if (td) return td;
    zid* z = th::boot_root();
    z->display_lvl = display_lvl;
    uint32_t fast = pages / 2, slow = pages - fast;
    th::DriveDesc s;
    s.pages = pages;
    s.extra_pages = 2;
    s.page_sectors = page_sectors;
    s.ppr = 65536;
    s.tier[0].vpages = fast + 1;
    s.tier[1].vpages = slow + 1;
    s.tier[0].members = {th::make_member((uint64_t)(fast + 1) * page_sectors + kMemberSlackSectors, 512, 0, false)};
    s.tier[1].members = {th::make_member((uint64_t)(slow + 1) * page_sectors + kMemberSlackSectors, 512, 0, false)};
    s.layout = [fast, pages](uint32_t tp) -> std::pair<uint32_t, uint32_t> {
        if (tp < fast) return {0u, tp};
        if (tp < pages) return {1u, tp - fast};
        if (tp == pages) return {1u, pages - fast};
        return {0u, fast};
    };
    th::make_drive(0, s);
    td = &z->tdisks[0];
    for (uint32_t tp = 0; tp < pages; tp += kActivityStride) qx_set_tpage_stats(td, tp, 3, 1);
    return td;
}

}  // namespace bench_mgmt
