// A drive with real metadata on its members (page map and counter record on every member) for the exchange
// and move tests: by default a tiered drive, its fast tier mirrored over two members and its slow tier on
// one; other modes, layouts and migrations through the options. Members sit on sparse storage with a
// volatile write cache, every visible page holds a distinct pattern written through the host path. The
// drive is built through the product's creation with its metadata written in full; a power cut can stop
// each member at its own operation count; a restart starts a new engine over the same members through its
// own start-up (member scan, import, recovery of a cut move, host LUNs).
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

using cutrig::Machine;

struct Options {
    uint32_t cpages = 2;
    uint32_t fast_vpages = 5;
    uint32_t slow_vpages = 9;
    uint32_t page_sectors = 128;  // 64 KiB pages, the smallest a drive entry carries
    bool mirror_fast = true;
    sim::VolatileCacheStorage::CutMode cut = sim::VolatileCacheStorage::CutMode::kDrop;
    uint64_t seed = 1;
    uint32_t member_max_transfer = 0;  // bytes each member takes in one command, 0 no limit of its own
    // The drive's mode as the creation takes it (a single-mode drive lives on the fast members alone), and
    // what the drive is made into before its metadata is written and its pages filled: a layout the
    // creation does not make itself, or a migration under way.
    uint32_t mode = QX_MODE_TIERED;
    uint32_t init = 0;
    std::function<void(tdisk*)> shape;
};

class Drive : public cutrig::DriveBase<Options> {
  public:
    explicit Drive(const Options& o) : DriveBase(o) { boot(true); }
    ~Drive() override { teardown(); }

  private:
    uint32_t tref = 0;

    th::CreateDesc desc() {
        th::CreateDesc d;
        d.mode = opt.mode;
        d.init = opt.init;
        d.page_bytes = page_bytes();
        d.cache_pages = (uint16_t)opt.cpages;
        uint32_t nfast = opt.mirror_fast ? 2 : 1;
        d.tier[0].mode = opt.mirror_fast ? QX_VD_MIRROR : QX_VD_SINGLE;
        for (uint32_t i = 0; i < nfast; i++) {
            d.tier[0].members.push_back(members[i]);
            d.tier[0].size.push_back((uint64_t)opt.fast_vpages * opt.page_sectors);
        }
        if (opt.mode == QX_MODE_SINGLE) return d;
        d.tier[1].mode = QX_VD_SINGLE;
        d.tier[1].members.push_back(members[nfast]);
        d.tier[1].size.push_back((uint64_t)opt.slow_vpages * opt.page_sectors);
        d.tier[1].media = 0;
        return d;
    }

    void teardown() override { th::shutdown_root(); }

    void boot(bool fresh) override {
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
        if (opt.shape) {
            opt.shape(td);
            qx_vmap_calc_checksums(td);
        }
        if (qx_ddf_update_all(z) != 0) abort();
        model.assign(td->pages, 0);
        for (uint32_t tp = 0; tp < td->pages; tp++) host_write(tp, 1);
        flush_all();
    }

    // The engine's own start-up over the members: scan, import with the recovery of a cut move, host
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
