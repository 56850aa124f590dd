// Drives of the other modes over the hand-built rig (hand_rig.h) and through the product's creation (rig.h): a
// copy-tier drive (modes 48, 49: host pages start on the slow tier, the copy-tier pages free on the fast
// tier) and a single-mode drive whose pages sit off their linear places; and the queue set-up the moves take
// their pages from.
#pragma once

#include <vector>

#include "qx_moves.h"
#include "qx_pqueue.h"
#include "qx_promote.h"
#include "qx_vmap_layout.h"
#include "hand_rig.h"
#include "rig.h"

namespace mv {

// Copy tier: F fast vpages (all copy-tier pages), S slow vpages (all host pages).
inline hrig::Options copy_tier(uint32_t mode, uint32_t F = 4, uint32_t S = 8) {
    hrig::Options o;
    o.mode = mode;
    o.fast_vpages = F;
    o.slow_vpages = S;
    o.pages = S;
    o.extra_pages = F;
    o.layout = [S](uint32_t tp) -> std::pair<uint32_t, uint32_t> {
        return tp < S ? std::make_pair(1u, tp) : std::make_pair(0u, tp - S);
    };
    o.setup = [S, F](tdisk* td) {
        td->ct_pages = F;
        td->cbase = S;
        td->cpages = 0;
        td->h_cpages = td->c_cpages = 0;
        td->cdev = 0;
        td->excluded[0] = td->excluded[1] = td->excluded[2] = 0;
        td->free_page_count = F;
    };
    return o;
}

// Single mode on the (mirrored) fast tier: by default pages 0..5, the cache page 6, vpages 0..7; `perm` gives each
// tpage's vpage (tpage 0 belongs at vpage 6, the cache page at 7; a host page never sits at 7, beyond maxpages).
inline hrig::Options single(std::vector<uint32_t> perm = {3, 5, 0, 4, 1, 2, 6}) {
    hrig::Options o;
    o.mode = QX_MODE_SINGLE;
    o.fast_vpages = (uint32_t)perm.size() + 1;
    o.slow_vpages = 4;
    o.pages = (uint32_t)perm.size() - 1;
    o.extra_pages = 1;
    o.layout = [perm](uint32_t tp) -> std::pair<uint32_t, uint32_t> { return {0u, perm[tp]}; };
    uint32_t pages = o.pages;
    o.setup = [pages](tdisk* td) {
        td->cpages = 1;
        td->cbase = pages;
        td->cdev = 0;
        td->h_cpages = 0;
        td->c_cpages = 1;
        td->linear_mode = QX_MIGRATION_RUNNING;
        td->linear_target_tier = 0;
    };
    return o;
}

// A copy-tier drive as the creation makes it: F fast vpages (all copy-tier pages), S slow vpages (the host
// pages and the promote buffer). Mode 49 takes the reserve layout, whose visible pages end before the copy
// tier.
inline rig::Options created_copy_tier(uint32_t mode, uint32_t F = 4, uint32_t S = 8) {
    rig::Options o;
    o.mode = mode;
    o.init = mode == QX_MODE_RESERVE ? 6 : 0;
    o.fast_vpages = F;
    o.slow_vpages = S;
    return o;
}

// A single-mode drive as the creation makes it (its one tier mirrored), its pages then moved off their
// linear places as a migration finds them: `perm` gives each tpage's vpage (tpage 0 belongs at `cbase`,
// the last vpage). The migration runs, as the counter record then says.
inline rig::Options created_single(std::vector<uint32_t> perm) {
    rig::Options o;
    o.mode = QX_MODE_SINGLE;
    o.fast_vpages = (uint32_t)perm.size();
    o.shape = [perm](tdisk* td) {
        for (uint32_t tp = 0; tp < td->maxpages; tp++) qx_tpage_set_vpage(td, tp, perm[tp]);
        td->linear_mode = QX_MIGRATION_RUNNING;
        td->linear_target_tier = (uint8_t)qx_tpage_get_tier(td, 0);
    };
    return o;
}

// Promotes on and the engine tiering, as the scan runs them.
template <class Drive>
inline void promotes_on(Drive& d) {
    d.z->tiering = 1;
    d.td->on = 1;
    d.td->enable = 1;
    d.td->promote_q.qdepth = 16;
    if (d.td->pi_q.qi_depth == 0) d.td->pi_q.qi_depth = 16;
    d.td->threshold = 0;
}

// Queue pair i: MA (weight above the threshold) and LA; avail counts the MA entries.
inline void queue_pair(tdisk* td, uint32_t i, uint32_t ma, uint32_t la) {
    td->promote_q.ma_tpages[i] = ma;
    td->promote_q.ma_weights[i] = ma < td->maxpages ? td->threshold + 100 - i : 0;
    td->promote_q.la_tpages[i] = la;
    td->promote_q.la_weights[i] = la < td->maxpages ? i : 0xFFFFFFFFu;
    td->avail = 0;
    for (uint32_t j = 0; j < td->promote_q.qdepth; j++)
        if (td->promote_q.ma_tpages[j] < td->maxpages) td->avail++;
}

// Free copy-tier pages as the scan counts them (copy-tier pages on the fast tier).
inline uint32_t free_ct(tdisk* td) {
    uint32_t n = 0;
    for (uint32_t tp = td->cbase; tp < td->maxpages; tp++) n += qx_tpage_get_tier(td, tp) == 0;
    return n;
}

// Pages of a single-mode drive not at their linear place (tpage 0 at `cbase`, the cache page on the vpage
// the host pages leave free).
inline std::vector<uint32_t> misplaced(tdisk* td) {
    std::vector<uint32_t> v;
    if (qx_tpage_get_vpage(td, 0) != td->cbase) v.push_back(0);
    for (uint32_t tp = 1; tp < td->pages; tp++)
        if (qx_tpage_get_vpage(td, tp) != tp) v.push_back(tp);
    const uint32_t place = qx_linear_cache_vpage(td, 0);
    if (v.empty() && qx_tpage_get_vpage(td, td->cbase) != place) {
        uint32_t holder = qx_vmap_find_tpage(td, place, 0);
        if (holder < td->maxpages) v.push_back(holder);
    }
    return v;
}

// One linear cycle of the first misplaced page: the cycle's result, or 1 when nothing is left.
template <class Drive>
inline int32_t linear_once(Drive& d) {
    std::vector<uint32_t> v = misplaced(d.td);
    if (v.empty()) return 1;
    qx_tier_flush_promote_q(d.td);
    queue_pair(d.td, 0, v[0], d.td->maxpages);
    return qx_promote_linear_cycle(d.z, d.td, 0);
}

}  // namespace mv
