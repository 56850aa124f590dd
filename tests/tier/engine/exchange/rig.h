// A tiered drive with real metadata on its members (page map and counter record on every member) for the
// exchange tests: a fast tier mirrored over two members and a slow tier on one, members on sparse storage
// with a volatile write cache, every visible page holding a distinct pattern written through the host
// path. The drive is built through the product's creation with its metadata written in full; a power cut
// can stop each member at its own operation count; a restart starts a new engine over the same members
// through its own start-up (member scan, import, recovery of a cut exchange, host LUNs).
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
#include "qx_hlun.h"
#include "cut_rig.h"
#include "testhost.h"

namespace rig {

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
    uint32_t page_sectors = 128;  // 64 KiB pages, the smallest a drive entry carries
    bool mirror_fast = true;
    sim::VolatileCacheStorage::CutMode cut = sim::VolatileCacheStorage::CutMode::kDrop;
    uint64_t seed = 1;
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
    uint32_t tref = 0;

    th::CreateDesc desc() {
        th::CreateDesc d;
        d.mode = QX_MODE_TIERED;
        d.page_bytes = page_bytes();
        d.cache_pages = (uint16_t)opt.cpages;
        uint32_t nfast = opt.mirror_fast ? 2 : 1;
        d.tier[0].mode = opt.mirror_fast ? QX_VD_MIRROR : QX_VD_SINGLE;
        for (uint32_t i = 0; i < nfast; i++) {
            d.tier[0].members.push_back(members[i]);
            d.tier[0].size.push_back((uint64_t)opt.fast_vpages * opt.page_sectors);
        }
        d.tier[1].mode = QX_VD_SINGLE;
        d.tier[1].members.push_back(members[nfast]);
        d.tier[1].size.push_back((uint64_t)opt.slow_vpages * opt.page_sectors);
        d.tier[1].media = 0;
        return d;
    }

    void teardown() { th::shutdown_root(); }

    void boot(bool fresh) {
        if (!fresh) {
            import();
            return;
        }
        z = th::boot_root();
        z->run = 1;
        qx_set_vendor_info(z);
        th::Created c = th::create_drive(desc());
        if (c.rc != 0) abort();
        td = c.td;
        hl = c.lun;
        tref = td->tref;
        td->ddf_on = 1;
        if (qx_ddf_update_all(z) != 0) abort();
        model.assign(td->pages, 0);
        for (uint32_t tp = 0; tp < td->pages; tp++) host_write(tp, 1);
        flush_all();
    }

    // The engine's own start-up over the members: scan, import with the recovery of a cut exchange, host
    // LUNs. A drive whose recovery failed is left failed (240).
    void import() {
        z = th::start_engine();
        if (!z) abort();
        td = nullptr;
        for (uint32_t t = 0; t < QX_MAX_TDISKS; t++)
            if (z->tdisks[t].tref == tref) td = &z->tdisks[t];
        if (!td) abort();
        hl = th::path(0).lun;
        restore_rc = td->status == QX_TD_FAILED || !hl ? -1 : 0;
    }
};
}  // namespace rig
