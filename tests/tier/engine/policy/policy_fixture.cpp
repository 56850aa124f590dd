/*
 * Builds the small tiered drive the policy tests run on and moves its scan along on virtual time.
 * A test either calls tick() for one scan at a time or starts a ScanDriver, whose timer leads
 * through a DPC and a work item to the same engine tick and is then armed again. Both paths hold
 * scan_running at 1 for the length of the tick. The pass counter and the run switch are globals,
 * so SetUp resets them before each test.
 */
#include "policy_fixture.h"

#include <cstring>

// The host layer's pass entry: counts the pass and runs it. Weak, so that a host library that brings
// its own keeps it.
extern "C++" __attribute__((weak)) void qx_wrap_pscan_pass(zid* z) {
    pol::g_passes++;
    z->pscan_calls++;
    if (pol::g_run_pass) qx_pscan_run(z);
}

namespace pol {

int g_passes = 0;
bool g_run_pass = true;

void tick(zid* z) {
    th::advance_ms(z->timer);
    qx_atomic_set(&z->scan_running, 1);
    qx_pscan_timer_tick(z);
    qx_atomic_set(&z->scan_running, 0);
}

namespace {

void arm(ScanDriver* d, uint32_t ms) {
    LARGE_INTEGER due;
    due.QuadPart = -(int64_t)ms * 10000;  // relative, 100-ns units
    KeSetTimer(&d->timer, due, &d->dpc);
}

void scan_work(PDEVICE_OBJECT, PVOID ctx) {
    auto* d = static_cast<ScanDriver*>(ctx);
    qx_atomic_set(&d->z->scan_running, 1);
    qx_pscan_timer_tick(d->z);
    qx_atomic_set(&d->z->scan_running, 0);
    d->ticks++;
    if (!d->stopping) arm(d, d->z->timer);
}

void scan_dpc(PKDPC, PVOID ctx, PVOID, PVOID) {
    auto* d = static_cast<ScanDriver*>(ctx);
    // On Windows a DPC runs at DISPATCH_LEVEL and may not wait, so it only hands the tick to a
    // work item.
    IoQueueWorkItem(d->item, scan_work, DelayedWorkQueue, d);
}

}  // namespace

void ScanDriver::start(zid* root) {
    z = root;
    stopping = false;
    item = IoAllocateWorkItem(&device);
    KeInitializeTimer(&timer);
    KeInitializeDpc(&dpc, scan_dpc, this);
    arm(this, z->timer / 2);  // ticks fall inside the test's periods, not on their edges
}

void ScanDriver::stop() {
    stopping = true;
    KeCancelTimer(&timer);
    th::advance_ms(z->timer);  // a tick already queued finishes
    // Catches a timer armed by a tick that tested stopping before it was set; the item must have
    // no user left when it is freed.
    KeCancelTimer(&timer);
    IoFreeWorkItem(item);
    item = nullptr;
}

tdisk* make_policy_drive(zid* z, const Layout& l) {
    th::DriveDesc s;
    s.pages = l.pages;
    s.extra_pages = l.cpages;
    s.page_sectors = 8;
    s.ppr = 64;
    uint32_t slow = l.pages - l.fast;
    // One page more than the visible ones leaves each tier room for a cache page: 128 fast pages
    // give 129, so page 128 is free for it.
    s.tier[0].vpages = l.fast + 1;
    s.tier[1].vpages = slow + 1;
    s.tier[0].members = {th::make_member((uint64_t)(l.fast + 1) * 8 + 4096)};
    s.tier[1].members = {th::make_member((uint64_t)(slow + 1) * 8 + 4096)};
    uint32_t pages = l.pages, fast = l.fast;
    s.layout = [pages, fast](uint32_t tp) -> std::pair<uint32_t, uint32_t> {
        if (tp < fast) return {0u, tp};
        if (tp < pages) return {1u, tp - fast};
        // With the default layout, tpage 256 lands on tier 1 page 128 and tpage 257 on tier 0 page
        // 128.
        if (tp == pages) return {1u, pages - fast};  // cold cache page
        return {0u, fast};                            // hot cache page
    };
    th::make_drive(0, s);
    tdisk* td = &z->tdisks[0];
    td->cpages = (uint16_t)l.cpages;
    td->cbase = l.pages;
    td->c_cpages = l.cpages ? 1 : 0;
    td->h_cpages = l.cpages > 1 ? 1 : 0;
    td->threshold = 1;
    qx_pscan_set_tdisk_defaults(z, td);
    qx_tier_flush_promote_q(td);
    qx_promote_clear_history(td);
    for (uint32_t r = 0; r < td->numpr; r++) {
        td->pageregionfastpages[r] = 0;
    }
    return td;
}

void lay_out_metadata(zid* z, tdisk* td) {
    td->c_dev = 1;
    td->h_dev = 0;
    for (uint32_t t = 0; t < 2; t++) {
        vdisk* vd = &z->vdisks[td->vdiskmap[t]];
        for (uint32_t i = 0; i < vd->nump; i++) {
            pdisk* pd = qx_get_pdisk_ptr(z, vd, i);
            if (!pd) continue;
            pd->tnum = td->num;
            pd->status = QX_PD_CONFIGURED;
            pd->p_sectsize = pd->secsize;
            pd->ddf_vmap_lba = (uint64_t)td->vpages[t] * td->pagesize;
            // Four bytes per page, rounded up to whole 512-byte sectors: 258 pages need 1032
            // bytes, which become 1536, or 3 sectors.
            pd->ddf_vmap_bytelen = (td->maxpages * 4 + 511) / 512 * 512;
            pd->vmap_len = pd->ddf_vmap_bytelen / 512;
            pd->ddf_cnt = pd->ddf_vmap_lba + pd->vmap_len + 8;
            pd->cnt_len = 64;
            pd->cnt_bytelen = 64 * 512;
        }
    }
}

PageRef at(tdisk* td, uint32_t tp) {
    // With a shift of 8, page 300 is region 1, offset 44.
    uint32_t reg = tp >> td->vmap_region_shift;
    return {reg, tp - (reg << td->vmap_region_shift)};
}

void set_activity(tdisk* td, uint32_t tp, uint32_t rd, uint32_t wr, uint32_t stamp) {
    PageRef p = at(td, tp);
    td->pagecuractivevalueRD[p.reg][p.off] = rd;
    td->pagecuractivevalueWR[p.reg][p.off] = wr;
    td->pagelastaccesstime[p.reg][p.off] = stamp;
}

void set_counts(tdisk* td, uint32_t tp, uint32_t reads, uint32_t writes) {
    PageRef p = at(td, tp);
    td->pagereads[p.reg][p.off] = reads;
    td->pagewrites[p.reg][p.off] = writes;
}

uint32_t tier_of(tdisk* td, uint32_t tp) { return (uint32_t)qx_tpage_get_tier(td, tp); }

void PolicyTest::SetUp() {
    th::set_time_100ns(0);
    z = th::boot_root();
    z->run = 1;
    z->tiering = 1;
    g_passes = 0;
    g_run_pass = true;
    td = make_policy_drive(z, Layout{});
    // Comes last, so that messages printed while booting and building the drive cannot satisfy a
    // test's printed() check.
    th::clear_printed();
}

void PolicyTest::TearDown() { th::shutdown_root(); }

}  // namespace pol
