// The small two-tier drive the page-map and contract tests run on: 40 host pages and 4 more, 8 sectors a
// page, 16 pages a vmap memory region, one member of 400 sectors and 22 pages on each tier.
#pragma once

#include "qx_engine.h"
#include "testhost.h"

inline tdisk* make_small_drive(zid* z) {
    th::DriveDesc s;
    s.pages = 40;
    s.extra_pages = 4;
    s.page_sectors = 8;
    s.ppr = 16;
    s.tier[0].members = {th::make_member(400)};
    s.tier[0].vpages = 22;
    s.tier[1].members = {th::make_member(400)};
    s.tier[1].vpages = 22;
    th::make_drive(0, s);
    return &z->tdisks[0];
}
