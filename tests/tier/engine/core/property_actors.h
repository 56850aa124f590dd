// Host actors and a stand-in promoter for the property tests (see property_test.cpp).
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <random>
#include <vector>

#include "qx_engine.h"
#include "qx_vmap.h"
#include "testhost.h"

namespace prop {

constexpr uint32_t kPageSectors = 32;  // 16 KiB pages
constexpr uint32_t kPageBytes = kPageSectors * 512;
constexpr uint32_t kPages = 16;
constexpr uint32_t kActors = 4;
constexpr uint32_t kPagesPerActor = kPages / kActors;

struct World {
    zid* z;
    tdisk* td;
    hlun* hl;
    std::shared_ptr<th::Member> fast, slow;
    std::vector<uint8_t> model;  // what each sector should hold
};

inline World make_world() {
    World w;
    w.z = th::boot_root();
    th::DriveDesc s;
    s.pages = kPages;
    s.page_sectors = kPageSectors;
    s.extra_pages = 0;
    s.ppr = 4;  // several vmap regions
    w.fast = th::make_member(kPages / 2 * kPageSectors + 64);
    w.slow = th::make_member(kPages / 2 * kPageSectors + 64);
    s.tier[0].members = {w.fast};
    s.tier[0].vpages = kPages / 2;
    s.tier[1].members = {w.slow};
    s.tier[1].vpages = kPages / 2;
    w.hl = th::make_drive(0, s);
    w.td = &w.z->tdisks[0];
    w.model.assign(kPages * kPageBytes, 0);
    return w;
}

inline th::Member* member_of(World& w, uint32_t tier) { return tier ? w.slow.get() : w.fast.get(); }

// Pages the promoter holds locked (after a successful lock, until just before its unlock). A lock bit
// seen on its own is not enough: the promoter sets it and takes it back when host I/O holds the page.
inline std::atomic<uint32_t> g_held_a{~0u}, g_held_b{~0u};
inline bool page_held(uint32_t tp) { return tp == g_held_a.load() || tp == g_held_b.load(); }

inline void unlock(tdisk* td, uint32_t tp) {
    uint32_t r = tp >> td->vmap_region_shift;
    qx_atomic_and(&td->page_ref_count[r][tp - r * td->vmap_numpages_per_region], QX_HREF_IO_MASK);
}

// The promoter's exchange of a fast and a slow page, in three steps.
struct Promoter {
    enum { Idle, Locked } state = Idle;
    uint32_t a = 0, b = 0;  // tpages: a on tier 0, b on tier 1
    uint64_t exchanges = 0, backoffs = 0;
    bool violation = false;
    bool strict = true;

    // Step: pick and lock, or exchange and unlock.
    void step(World& w, std::mt19937_64& rng) {
        tdisk* td = w.td;
        if (state == Idle) {
            uint32_t x = rng() % kPages, y = rng() % kPages;
            if (qx_tpage_get_tier(td, x) == qx_tpage_get_tier(td, y)) return;
            a = qx_tpage_get_tier(td, x) == 0 ? x : y;
            b = a == x ? y : x;
            qx_atomic_set(&td->active, 1);
            qx_stat_put(td->ma_promote_page, b);
            qx_stat_put(td->la_promote_page, a);
            int64_t ra = qx_get_set_tpage_href(td, a);
            if (ra != 0) {
                backoffs++;
                qx_stat_put(td->ma_promote_page, td->maxpages);
                qx_stat_put(td->la_promote_page, td->maxpages);
                qx_atomic_set(&td->active, 0);
                return;
            }
            int64_t rb = qx_get_set_tpage_href(td, b);
            if (rb != 0) {
                unlock(td, a);
                backoffs++;
                qx_stat_put(td->ma_promote_page, td->maxpages);
                qx_stat_put(td->la_promote_page, td->maxpages);
                qx_atomic_set(&td->active, 0);
                return;
            }
            // Both locked: no host I/O may be in flight on them (checked in the interleaved runs, where a
            // host step's transient reference on a locked page cannot be seen).
            if (strict && ((qx_tpage_href_get(td, a) & QX_HREF_IO_MASK) || (qx_tpage_href_get(td, b) & QX_HREF_IO_MASK)))
                violation = true;
            g_held_a = a;
            g_held_b = b;
            state = Locked;
            return;
        }
        // Exchange data and map entries, then unlock.
        if (strict && ((qx_tpage_href_get(td, a) & QX_HREF_IO_MASK) || (qx_tpage_href_get(td, b) & QX_HREF_IO_MASK)))
            violation = true;
        uint32_t va = qx_tpage_get_vpage(td, a), vb = qx_tpage_get_vpage(td, b);
        const uint64_t la = (uint64_t)va * kPageSectors, lb = (uint64_t)vb * kPageSectors;
        std::vector<uint8_t> pa(kPageBytes), pb(kPageBytes);
        member_of(w, 0)->read(la, pa.data(), kPageBytes);
        member_of(w, 1)->read(lb, pb.data(), kPageBytes);
        member_of(w, 0)->write(la, pb.data(), kPageBytes);
        member_of(w, 1)->write(lb, pa.data(), kPageBytes);
        // a moves to the slow tier at vb, b to the fast tier at va
        qx_tpage_set_vpage(td, a, vb);
        qx_tpage_set_vpage(td, b, va);
        uint32_t ra = a >> td->vmap_region_shift, rb = b >> td->vmap_region_shift;
        qx_stat_put(td->vdevmap[ra][a - ra * td->vmap_numpages_per_region], (uint8_t)1);
        qx_stat_put(td->vdevmap[rb][b - rb * td->vmap_numpages_per_region], (uint8_t)0);
        g_held_a = ~0u;
        g_held_b = ~0u;
        unlock(td, a);
        unlock(td, b);
        qx_stat_put(td->ma_promote_page, td->maxpages);
        qx_stat_put(td->la_promote_page, td->maxpages);
        qx_atomic_set(&td->active, 0);
        exchanges++;
        state = Idle;
    }
};

// A host actor owns pages [first, first + kPagesPerActor) and runs one request at a time.
struct Actor {
    uint32_t first = 0;
    th::Request r;
    bool busy = false;  // a request is in flight
    size_t next_piece = 0;
    uint64_t done = 0, retries = 0;
    bool violation = false, bad_data = false;

    void start(World& w, std::mt19937_64& rng) {
        uint32_t sectors = 1 + rng() % (2 * kPageSectors);
        uint64_t lo = (uint64_t)first * kPageSectors;
        uint64_t span = (uint64_t)kPagesPerActor * kPageSectors;
        if (sectors > span) sectors = (uint32_t)span;
        r = th::Request();
        r.lun = w.hl;
        r.rw = rng() % 3 == 0 ? QX_RW_WRITE : QX_RW_READ;
        r.lba = lo + rng() % (span - sectors + 1);
        r.bytes = sectors * 512;
        r.buffer.resize(r.bytes);
        if (r.rw == QX_RW_WRITE)
            for (auto& b : r.buffer) b = (uint8_t)rng();
        int32_t rc = th::submit(r);
        if (rc == QX_ERROR_BUSY) {
            retries++;
            EXPECT_TRUE(r.completed);
            return;
        }
        ASSERT_EQ(rc, 0);
        if (r.rw == QX_RW_WRITE)
            memcpy(w.model.data() + r.lba * 512, r.buffer.data(), r.bytes);
        busy = true;
        next_piece = 0;
        check_unlocked(w);
    }
    void check_unlocked(World& w) {
        uint32_t sp = qx_lba_to_tpage(w.td, r.lba), ep = qx_lba_to_tpage(w.td, r.lba + r.bytes / 512 - 1);
        for (uint32_t p = sp; p <= ep; p++)
            if (page_held(p)) violation = true;
    }
    void step(World& w, std::mt19937_64& rng) {
        if (!busy) {
            start(w, rng);
            return;
        }
        check_unlocked(w);
        th::complete_piece(r, next_piece++);
        if (next_piece < r.pieces.size()) return;
        busy = false;
        done++;
        if (r.rw == QX_RW_READ && memcmp(r.buffer.data(), w.model.data() + r.lba * 512, r.bytes) != 0)
            bad_data = true;
    }
};

}  // namespace prop
