/*
 * Builds drives, carries them across an engine restart and compares what they were with what came
 * back. A Snapshot holds copies and no pointers, so one taken before a restart can be set against
 * one taken after it, and diff names the fields that differ. The fixture's z is the shared state:
 * restart points it at the new root, so a drive must be looked up again there, for which slot_of
 * finds its slot by tref.
 */
#include "import_fixture.h"

#include "qx_vmap.h"

namespace import_test {

Snapshot snapshot(zid* z, const tdisk* td) {
    Snapshot s;
    s.tref = td->tref;
    s.mode = td->mode;
    s.init = td->init;
    s.maxpages = td->maxpages;
    s.pages = td->pages;
    s.pagesize = td->pagesize;
    s.cpages = td->cpages;
    s.cbase = td->cbase;
    s.sector_size = td->sector_size;
    for (int t = 0; t < 2; t++) {
        s.vpages[t] = td->vpages[t];
        s.vsize[t] = td->vsize[t];
    }
    for (int i = 0; i < 3; i++) s.excluded[i] = td->excluded[i];
    s.create_time = td->create_time;
    s.threshold = td->threshold;
    s.policy = td->policy;
    s.usedsize = td->usedsize;
    s.maxaddr = td->maxaddr;
    s.rawsize = td->rawsize;
    s.rd_ios = td->rd_ios;
    s.wr_ios = td->wr_ios;
    s.rd_blocks = td->rd_blocks;
    s.hi_activity_threshold = td->hi_activity_threshold;
    // The strings take the full width of their arrays, so padding and bytes after a terminator
    // count in the comparison too.
    s.name.assign(td->name, sizeof td->name);
    s.serial.assign(td->serialnum, sizeof td->serialnum);
    s.vendor.assign(td->vendor, sizeof td->vendor);
    s.product.assign(td->productid, 16);
    tdisk* t = const_cast<tdisk*>(td);
    // Without a page map both vectors stay empty. The tier goes above bit 28, so tier 1 at vpage 5
    // is stored as 0x10000005, and a page that changed only its tier still shows as a difference.
    for (uint32_t tp = 0; tp < td->maxpages && td->vpagemap; tp++) {
        s.map.push_back((uint32_t)qx_tpage_get_tier(t, tp) << 28 | qx_tpage_get_vpage(t, tp));
        s.locked.push_back(qx_tpage_is_locked(t, tp) ? 1 : 0);
    }
    for (uint32_t k = 0; k < 2; k++) {
        vdisk* vd = qx_get_tier_vdisk_ptr(z, t, k);
        // A tier without a device keeps the zeros of a fresh Tier, so two drives that both lack it
        // compare equal there.
        if (!vd) continue;
        Snapshot::Tier& o = s.tier[k];
        o.vref = vd->vref;
        o.mode = vd->mode;
        o.nump = vd->nump;
        o.pagesize = vd->pagesize;
        o.sector_size = vd->sector_size;
        o.maxpages = vd->maxpages;
        o.config_size = vd->config_size;
        for (uint32_t m = 0; m < vd->nump; m++) {
            o.members.push_back(vd->disk_map[m]);
            o.bases.push_back(vd->disk_base[m]);
        }
    }
    return s;
}

// Returns an empty string when none of the compared fields differ, so a test can print the result
// as its failure message.
std::string diff(const Snapshot& a, const Snapshot& b) {
    std::string out;
    auto field = [&](const char* n, uint64_t x, uint64_t y) {
        if (x != y) out += std::string(n) + " " + std::to_string(x) + " != " + std::to_string(y) + "; ";
    };
    field("mode", a.mode, b.mode);
    field("init", a.init, b.init);
    field("maxpages", a.maxpages, b.maxpages);
    field("pages", a.pages, b.pages);
    field("pagesize", a.pagesize, b.pagesize);
    field("cpages", a.cpages, b.cpages);
    field("cbase", a.cbase, b.cbase);
    field("sector_size", a.sector_size, b.sector_size);
    field("vpages0", a.vpages[0], b.vpages[0]);
    field("vpages1", a.vpages[1], b.vpages[1]);
    field("vsize0", a.vsize[0], b.vsize[0]);
    field("vsize1", a.vsize[1], b.vsize[1]);
    field("excluded", a.excluded[0], b.excluded[0]);
    field("create_time", a.create_time, b.create_time);
    field("threshold", a.threshold, b.threshold);
    field("policy", a.policy, b.policy);
    field("usedsize", a.usedsize, b.usedsize);
    field("maxaddr", a.maxaddr, b.maxaddr);
    field("rawsize", a.rawsize, b.rawsize);
    field("rd_ios", a.rd_ios, b.rd_ios);
    field("wr_ios", a.wr_ios, b.wr_ios);
    field("hi_activity_threshold", a.hi_activity_threshold, b.hi_activity_threshold);
    if (a.name != b.name) out += "name '" + a.name + "' != '" + b.name + "'; ";
    if (a.serial != b.serial) out += "serial; ";
    if (a.vendor != b.vendor || a.product != b.product) out += "vendor/product; ";
    if (a.map != b.map) out += "map; ";
    if (a.locked != b.locked) out += "locks; ";
    for (int t = 0; t < 2; t++)
        if (!(a.tier[t] == b.tier[t])) {
            // The same lambda appends inside the parentheses, giving for example "tier1 (nump 1 !=
            // 2; ) "; the v prefix tells the tier's fields from the drive's fields of the same
            // name.
            out += "tier" + std::to_string(t) + " (";
            field("vref", a.tier[t].vref, b.tier[t].vref);
            field("vmode", a.tier[t].mode, b.tier[t].mode);
            field("nump", a.tier[t].nump, b.tier[t].nump);
            field("vpagesize", a.tier[t].pagesize, b.tier[t].pagesize);
            field("vsector", a.tier[t].sector_size, b.tier[t].sector_size);
            field("vmaxpages", a.tier[t].maxpages, b.tier[t].maxpages);
            field("config_size", a.tier[t].config_size, b.tier[t].config_size);
            if (a.tier[t].members != b.tier[t].members) out += "members; ";
            if (a.tier[t].bases != b.tier[t].bases) out += "bases; ";
            out += ") ";
        }
    return out;
}

int32_t slot_of(zid* z, uint32_t tref) {
    for (uint32_t t = 0; t < QX_MAX_TDISKS; t++)
        if (z->tdisks[t].tref == tref) return (int32_t)t;
    return -1;
}

// The old engine is stopped before the new one starts, as both use the same members. z is
// overwritten, so TearDown shuts down the new root.
zid* ImportTest::restart() {
    th::shutdown_root();
    z = th::start_engine();
    return z;
}

zid* ImportTest::create_and_restart(const th::CreateDesc& d, th::Created* out) {
    // The result is handed out before the check, so the caller sees the code of a failed creation
    // too. ASSERT_EQ needs a void function, hence EXPECT_EQ and a return by hand; on that path the
    // first engine keeps running and z is unchanged.
    th::Created c = th::create_drive(d);
    if (out) *out = c;
    EXPECT_EQ(c.rc, 0);
    if (c.rc) return nullptr;
    // The new engine has only the members to read from, so the metadata must be on them before the
    // restart.
    EXPECT_EQ(qx_ddf_update_all(z), 0);
    return restart();
}

th::CreateDesc ImportTest::two_tier(uint32_t mode, uint32_t fast_mode, uint32_t slow_mode, uint32_t sector,
                                    uint32_t n) const {
    th::CreateDesc d;
    d.mode = mode;
    d.page_bytes = (uint32_t)kMiB;
    d.tier[0].mode = fast_mode;
    d.tier[1].mode = slow_mode;
    // A single-disk tier takes one member whatever n says: with n of 2, a QX_VD_SINGLE fast tier
    // and another slow mode give one fast and two slow members.
    uint32_t nf = fast_mode == QX_VD_SINGLE ? 1 : n, ns = slow_mode == QX_VD_SINGLE ? 1 : n;
    for (uint32_t i = 0; i < nf; i++) d.tier[0].members.push_back(member(24, sector));
    for (uint32_t i = 0; i < ns; i++) d.tier[1].members.push_back(member(64, sector));
    d.tier[1].media = 0;
    return d;
}

}  // namespace import_test
