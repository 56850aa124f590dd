// Drives built by hand for the special moves: any mode (copy tier, single, tiered) and any page layout,
// which the product's creation cannot lay out, with a restart that loads every member's map and counter
// record and runs the recovery as the start-up does. The exchange's own crash matrix uses rig.h, whose
// drives come from the creation and restart through the real start-up.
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

// One simulated machine for all the engine restarts of a test: the engine restarts, the machine need not.
struct Machine {
    Machine() { sim::boot({}); }
    explicit Machine(const sim::MachineConfig& c) { sim::boot(c); }
    ~Machine() { sim::shutdown(); }
};

struct Options {
    uint32_t cpages = 2;
    uint32_t fast_vpages = 5;
    uint32_t slow_vpages = 9;
    uint32_t page_sectors = 8;  // 4 KiB pages
    bool mirror_fast = true;
    sim::VolatileCacheStorage::CutMode cut = sim::VolatileCacheStorage::CutMode::kDrop;
    uint64_t seed = 1;
    // Another drive mode: its page counts and layout (tpage -> tier, vpage), and its drive fields, set
    // after the tiered ones. No layout: the tiered drive below.
    uint32_t mode = QX_MODE_TIERED;
    uint32_t pages = 0, extra_pages = 0;
    uint32_t ppr = 16;  // pages per vmap memory region
    std::function<std::pair<uint32_t, uint32_t>(uint32_t)> layout;
    std::function<void(tdisk*)> setup;
};

class Drive {
  public:
    explicit Drive(const Options& o) : opt(o) {
        counter = std::make_shared<Counter>();
        uint32_t nfast = o.mirror_fast ? 2 : 1;
        for (uint32_t i = 0; i < nfast + 1; i++) {
            sim::MemberOptions mo;
            mo.block_size = 512;
            mo.blocks = (8ull << 30) / 512;
            mo.cache_blocks = 1u << 14;
            mo.cut = o.cut;
            mo.seed = o.seed * 31 + i;
            auto m = th::make_member(mo);
            auto cp = std::make_shared<CutPoint>(m->stack.top, counter, (int)i);
            m->stack.top = cp;
            cuts.push_back(cp.get());
            members.push_back(m);
        }
        boot(true);
    }
    ~Drive() { teardown(); }

    Options opt;
    std::shared_ptr<Counter> counter;
    std::vector<std::shared_ptr<th::Member>> members;  // fast (1 or 2), then slow
    std::vector<CutPoint*> cuts;
    zid* z = nullptr;
    tdisk* td = nullptr;
    hlun* hl = nullptr;
    int32_t restore_rc = 0;

    uint32_t page_bytes() const { return opt.page_sectors * 512; }
    uint32_t visible() const { return td->pages; }
    uint32_t ctp() const { return td->cbase; }
    uint32_t htp() const { return td->cbase + td->c_cpages; }

    static std::vector<uint8_t> pattern(uint32_t tp, uint32_t gen, uint32_t bytes) {
        std::vector<uint8_t> b(bytes);
        for (uint32_t i = 0; i < bytes; i++) b[i] = (uint8_t)(tp * 131 + gen * 17 + i * 7 + (i >> 8));
        return b;
    }

    // Host write of a page; the model follows acknowledged writes only.
    int32_t host_write(uint32_t tp, uint32_t gen) {
        auto b = pattern(tp, gen, page_bytes());
        int32_t rc = th::io(hl, QX_RW_WRITE, (uint64_t)tp * opt.page_sectors, b);
        if (rc == 0) model[tp] = gen;
        return rc;
    }
    int32_t host_read(uint32_t tp, std::vector<uint8_t>& out) {
        out.assign(page_bytes(), 0);
        return th::io(hl, QX_RW_READ, (uint64_t)tp * opt.page_sectors, out);
    }

    void flush_all() {
        for (auto& m : members) m->stack.top->flush();
    }

    std::vector<pdisk*> pdisks() {
        std::vector<pdisk*> v;
        for (uint32_t t = 0; t < 2; t++) {
            vdisk* vd = &z->vdisks[td->vdiskmap[t]];
            for (uint32_t i = 0; i < vd->nump; i++) v.push_back(qx_get_pdisk_ptr(z, vd, i));
        }
        return v;
    }

    // Power off for every member at its own point (operations it still completes); -1 keeps it alive.
    void arm(const std::vector<int64_t>& budgets) {
        for (size_t i = 0; i < cuts.size(); i++) cuts[i]->budget = i < budgets.size() ? budgets[i] : -1;
    }

    // The crash: every volatile cache loses or tears what it held; then the engine starts again over the
    // same members and imports the drive.
    void crash_and_restart() {
        for (auto& m : members) m->power_cut();
        for (auto* c : cuts) c->budget = -1;
        teardown();
        boot(false);
    }

    std::vector<uint32_t> model;  // generation of each visible page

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

    void teardown() {
        qx_free_vslog(z);
        qx_free_ddf_buffers(z);
        th::shutdown_root();
    }

    void boot(bool fresh) {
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
        if (fresh) {
            model.assign(td->pages, 0);
            qx_ddf_write_tdisk_vmaps(td);
            update_metadata_cnt(z, td, nullptr);
            for (uint32_t tp = 0; tp < td->pages; tp++) host_write(tp, 1);
            flush_all();
            return;
        }
        import();
    }

    // What the import does for this drive: every member's map (the last one read stays in memory; each
    // leaves its census of flagged pages), the recovery pointers from any member whose record names an
    // exchange, and the recovery when pointers or flags are found.
    void import() {
        bool flagged = false;
        for (pdisk* pd : pdisks()) {
            qx_read_metadata_vmap(td, pd);
            for (uint32_t s = 0; s < QX_VMAP_FLAG_SLOTS; s++)
                if (pd->vmap_flagged_tpage[s] < td->maxpages) flagged = true;
        }
        qx_cnt_log rec;
        for (pdisk* pd : pdisks()) {
            if (qx_ddf_read_counters(pd, &rec, z->ddf_buf) <= 0) continue;
            if (rec.matp < td->maxpages) {
                td->matp = rec.matp;
                td->latp = rec.latp;
                td->mavp = rec.mavp;
                td->lavp = rec.lavp;
                td->hvp = rec.hvp;
                td->cvp = rec.cvp;
            }
        }
        restore_rc = 0;
        if (flagged || td->matp < td->maxpages) restore_rc = qx_error_vmap_restore(z, td);
    }
};
}  // namespace hrig
