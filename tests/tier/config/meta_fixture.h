// A small engine for the metadata tests: a root with its tables, one tiered drive over a fast tier device
// of one member and a slow tier device of two, sparse members (the test host's) with fresh metadata
// layouts.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "testhost.h"
#include "qx_ddf_layout.h"
#include "qx_engine.h"
#include "qx_malloc.h"

namespace meta_fixture {

struct geometry {
    uint32_t logical = 512;   // member sector bytes
    uint32_t physical = 512;  // member physical sector bytes
    uint32_t mode = QX_MODE_TIERED;
    uint32_t init = 0;
    uint32_t vpages[2] = {100, 400};
    uint32_t excluded[2] = {0, 0};
    uint32_t c_cpages = 0, h_cpages = 0;
    uint32_t ct_pages = 0;
    uint32_t pages_per_region = 256;  // small, so that maps span several memory regions
    uint64_t member_bytes = 8ull << 30;
};

class drive {
  public:
    zid root{};
    tdisk* td = nullptr;
    std::vector<std::shared_ptr<th::Member>> members;  // 0: fast, 1-2: slow
    std::vector<pdisk*> pds;

    explicit drive(const geometry& g) : geo(g) {
        th::host_start();
        th::clear_printed();
        qx_zid_set_defaults(&root);
        qx_zid_bind_params(&root);
        root.display_lvl = 0;
        qx_global_zid = &root;
        if (qx_malloc_zid(&root) != 0 || qx_malloc_ddf_buffers(&root) != 0 || qx_malloc_vslog(&root) != 0) return;
        for (uint32_t i = 0; i < QX_MAX_TDISKS; i++) qx_clear_tdisk(&root.tdisks[i], i);
        for (uint32_t i = 0; i < QX_MAX_VDISKS; i++) qx_clear_vdisk(&root.vdisks[i], i);
        for (uint32_t i = 0; i < QX_MAX_PDISKS; i++) qx_clear_pdisk(&root.pdisks[i], i);
        td = &root.tdisks[0];
        td->num = 0;
        td->tref = 0x7D000001;
        td->status = QX_TD_ONLINE;
        td->mode = g.mode;
        td->init = g.init;
        td->vpages[0] = g.vpages[0];
        td->vpages[1] = g.vpages[1];
        td->excluded[1] = g.excluded[0];
        td->excluded[2] = g.excluded[1];
        td->excluded[0] = g.excluded[0] + g.excluded[1];
        td->c_cpages = g.c_cpages;
        td->h_cpages = g.h_cpages;
        td->cpages = (uint16_t)(g.c_cpages + g.h_cpages);
        td->c_dev = 1;
        td->h_dev = 0;
        td->ct_pages = g.ct_pages;
        td->cdev = 0;
        td->vdiskmap[0] = 0;
        td->vdiskmap[1] = 1;
        td->maxpages = maxpages_of(g);
        td->pages = td->maxpages - td->cpages - g.ct_pages;
        td->cbase = td->maxpages - td->cpages - g.ct_pages;  // as the creation leaves it
        td->sector_size = 512;
        td->pagesize = 8192;
        td->max_transfer_size = 128 * 1024;
        td->vmap_numpages_per_region = g.pages_per_region;
        td->vmap_region_shift = log2(g.pages_per_region);
        td->vmap_numregions = (td->maxpages + g.pages_per_region - 1) / g.pages_per_region;
        ok = qx_malloc_vmap(td, 0) == 0;
        // The drive's buffers come from the engine's memory, as its buffer allocation gives them: member
        // transfers go only from memory the port can map.
        td->ddf_buf = static_cast<uint8_t*>(qx_wrap_malloc(nullptr, QX_DDF_BUF_BYTES, QX_MEM_TRACKED, 1));
        td->sector_buf = static_cast<uint8_t*>(qx_wrap_malloc(nullptr, QX_DDF_BUF_BYTES, QX_MEM_TRACKED, 1));
        ok = ok && td->ddf_buf && td->sector_buf;

        const uint32_t refs[3] = {0x0A0A0001, 0x0B0B0002, 0x0C0C0003};
        for (uint32_t v = 0; v < 2; v++) {
            vdisk* vd = &root.vdisks[v];
            vd->num = (uint8_t)v;
            vd->vref = 0x0D000000 + v;
            vd->status = 1;
            vd->maxpages = g.vpages[v];
            vd->excluded = g.excluded[v];
            vd->tier = (uint8_t)v;
        }
        root.vdisks[0].nump = 1;
        root.vdisks[0].disk_map[0] = refs[0];
        root.vdisks[1].nump = 2;
        root.vdisks[1].disk_map[0] = refs[1];
        root.vdisks[1].disk_map[1] = refs[2];
        root.numv = 2;
        root.numt = 1;
        uint32_t shift = g.logical == 4096 ? 12 : 9;
        const uint32_t nmembers = 3;
        for (uint32_t i = 0; i < nmembers; i++) {
            members.push_back(th::make_member(g.member_bytes / g.logical, g.logical));
            pdisk* pd = &root.pdisks[i];
            pd->num = (uint8_t)i;
            pd->ref = refs[i];
            pd->status = QX_PD_CONFIGURED;
            pd->config = 32;
            pd->tnum = 0;
            pd->secsize = (uint16_t)g.logical;
            pd->p_sectsize = (uint16_t)g.physical;
            pd->ddf_secsize = g.logical;
            pd->addr_shift = (uint16_t)shift;
            pd->raw_size = g.member_bytes / g.logical;
            pd->maxaddr = g.member_bytes;
            pd->max_transfer_size = 64 * 1024;
            pd->dev_handle = members.back().get();
            qx_init_metadata_pointers(pd, td->maxpages * 4, 1024);
            pds.push_back(pd);
        }
        root.nump = (uint8_t)nmembers;
    }

    ~drive() {
        if (td && ok) qx_free_vmap(td, 0, td->vmap_numregions);
        if (td) {
            qx_wrap_dealloc(nullptr, td->ddf_buf);
            qx_wrap_dealloc(nullptr, td->sector_buf);
        }
        qx_free_vslog(&root);
        qx_free_ddf_buffers(&root);
        qx_free_zid(&root);
        qx_global_zid = nullptr;
    }

    bool ok = false;

  private:
    geometry geo;

    static uint32_t log2(uint32_t x) {
        uint32_t r = 0;
        while (x >>= 1) r++;
        return r;
    }
    static uint32_t maxpages_of(const geometry& g) {
        if (g.mode == QX_MODE_SINGLE) {
            uint32_t t = (g.init == 6 || g.init == 1) ? 1 : 0;
            return g.vpages[t] - g.excluded[t];
        }
        if (g.mode == QX_MODE_COPYTIER || g.mode == QX_MODE_RESERVE) return g.vpages[1] - g.excluded[1] + g.ct_pages;
        return g.vpages[0] - g.excluded[0] + g.vpages[1] - g.excluded[1];
    }
};

// A call that breaks a contract on purpose: the failed asserts it raised, each named "file:line" in the
// simulated kernel's record. The caller checks them; they are then acknowledged, so the listener that
// fails a test on any failed assert lets this test pass.
class broken_call {
  public:
    broken_call() : asserts_before_(sim::assertions().size()) {}
    // The asserts raised since construction whose source file ends with `file`.
    std::vector<sim::Assertion> raised_in(const char* file) const {
        std::vector<sim::Assertion> hits;
        std::vector<sim::Assertion> all = sim::assertions();
        for (size_t i = asserts_before_; i < all.size(); i++) {
            const std::string& f = all[i].file;
            std::string want(file);
            if (f.size() >= want.size() && f.compare(f.size() - want.size(), want.size(), want) == 0)
                hits.push_back(all[i]);
        }
        return hits;
    }
    size_t raised() const { return sim::assertions().size() - asserts_before_; }
    ~broken_call() { sim::acknowledge_failed_asserts(); }

  private:
    size_t asserts_before_;
};

}  // namespace meta_fixture
