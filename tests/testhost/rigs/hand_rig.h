// Drives built by hand for the special moves' unit tests: any mode (copy tier, single, tiered) and any page
// layout, 4 KiB pages, which the product's creation does not lay out. They are not restarted: the moves'
// crash matrix and thread tests use rig.h, whose drives come from the creation and restart through the
// real start-up.
#pragma once

#include <atomic>
#include <cstdint>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "qx_ddf_io.h"
#include "qx_ddf_layout.h"
#include "qx_ddf_vmap.h"
#include "qx_engine.h"
#include "qx_exchange.h"
#include "qx_malloc.h"
#include "qx_meta_update.h"
#include "qx_pio.h"
#include "qx_recover.h"
#include "qx_quiesce.h"
#include "qx_vmap.h"
#include "qx_vmap_layout.h"
#include "cut_rig.h"
#include "testhost.h"

namespace hrig {

using cutrig::Counter;
using cutrig::CutPoint;
using cutrig::begin_cycle;
using cutrig::check_consistent;
using cutrig::check_host_data;
using cutrig::cycle_one;
using cutrig::cycle_two;
using cutrig::first_on_tier;

using cutrig::Machine;

struct Options {
    uint32_t cpages = 2;
    uint32_t fast_vpages = 5;
    uint32_t slow_vpages = 9;
    uint32_t page_sectors = 8;  // 4 KiB pages
    bool mirror_fast = true;
    sim::VolatileCacheStorage::CutMode cut = sim::VolatileCacheStorage::CutMode::kDrop;
    uint64_t seed = 1;
    uint32_t member_max_transfer = 0;  // bytes each member takes in one command, 0 no limit of its own
    // Another drive mode: its page counts and layout (tpage -> tier, vpage), and its drive fields, set
    // after the tiered ones. No layout: the tiered drive below.
    uint32_t mode = QX_MODE_TIERED;
    uint32_t pages = 0, extra_pages = 0;
    uint32_t ppr = 16;  // pages per vmap memory region
    std::function<std::pair<uint32_t, uint32_t>(uint32_t)> layout;
    std::function<void(tdisk*)> setup;
};

class Drive : public cutrig::DriveBase<Options> {
  public:
    explicit Drive(const Options& o) : DriveBase(o) { boot(true); }
    ~Drive() override { teardown(); }

  private:
    th::DriveDesc desc() {
        th::DriveDesc d;
        d.page_sectors = opt.page_sectors;
        uint32_t F = opt.fast_vpages, S = opt.slow_vpages;
        d.pages = F + S - opt.cpages;
        d.extra_pages = opt.cpages;
        d.ppr = opt.ppr;
        d.tier[0].mode = opt.mirror_fast ? QX_VD_MIRROR : QX_VD_SINGLE;
        uint32_t nfast = opt.mirror_fast ? 2 : 1;
        for (uint32_t i = 0; i < nfast; i++) d.tier[0].members.push_back(members[i]);
        d.tier[0].vpages = F;
        d.tier[1].mode = QX_VD_SINGLE;
        d.tier[1].members.push_back(members[nfast]);
        d.tier[1].vpages = S;
        uint32_t cp = opt.cpages;
        uint32_t visible = F + S - cp;
        // Visible pages fill the fast tier first; the cold cache page is the slow tier's last page, the
        // hot one (two cache pages) the fast tier's last.
        uint32_t fast_visible = cp == 2 ? F - 1 : F;
        d.layout = [=](uint32_t tp) -> std::pair<uint32_t, uint32_t> {
            if (tp < fast_visible) return {0u, tp};
            if (tp < visible) return {1u, tp - fast_visible};
            if (tp == visible) return {1u, S - 1};  // cold cache (ctp = cbase)
            return {0u, F - 1};                     // hot cache
        };
        d.mode = opt.mode;
        if (opt.layout) {
            d.pages = opt.pages;
            d.extra_pages = opt.extra_pages;
            d.layout = opt.layout;
        }
        return d;
    }

    void teardown() override {
        qx_free_vslog(z);
        qx_free_ddf_buffers(z);
        th::shutdown_root();
    }

    // Only a fresh drive: a layout of this rig is not one the creation writes, so only rig.h's drives restart
    // (through the real start-up).
    void boot(bool fresh) override {
        if (!fresh) abort();
        z = th::boot_root();
        z->run = 1;
        if (!z->ddf_pd_entries) qx_malloc_ddf_buffers(z);
        if (!z->ddf_vslog) qx_malloc_vslog(z);
        hl = th::make_drive(0, desc(), 0);
        td = &z->tdisks[0];
        td->cpages = (uint16_t)opt.cpages;
        td->cbase = td->pages;
        td->h_cpages = opt.cpages / 2;
        td->c_cpages = opt.cpages - td->h_cpages;
        td->cdev = 1;
        td->h_dev = 0;
        td->c_dev = 1;
        td->matp = td->latp = td->maxpages;
        td->mavp = td->lavp = td->hvp = td->cvp = td->maxpages;
        td->ma_promote_page = td->la_promote_page = td->ct_promote_page = td->maxpages;
        td->ddf_on = 1;
        if (opt.setup) opt.setup(td);
        qx_vmap_calc_checksums(td);  // the map check compares every member's map with these
        qx_set_tdisk_pdisks_config(td, td->status);  // members carry their drive's status, as bound
        for (pdisk* pd : pdisks()) {
            pd->p_sectsize = pd->secsize;
            pd->ddf_secsize = pd->secsize;
            pd->ddf_sectsize_shift = 0;
            pd->tnum = 0;
            qx_init_metadata_pointers(pd, td->maxpages * 4, DDF_CNT_BYTES);
        }
        model.assign(td->pages, 0);
        qx_ddf_write_tdisk_vmaps(td);
        update_metadata_cnt(z, td, nullptr);
        for (uint32_t tp = 0; tp < td->pages; tp++) host_write(tp, 1);
        flush_all();
    }
};
}  // namespace hrig
