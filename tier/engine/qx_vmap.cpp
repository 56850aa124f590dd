// Per-page tables of a drive: lookups through the vmap memory regions, map entries, rigidity, counters,
// reference words and the page-region arrays. No accessor allocates, sleeps or fails loudly: a failure
// is a result value, one count in an error counter, and a line while that counter is below 20.
//
// Elements shared with host I/O on other processors are read and written with relaxed atomics (plain
// loads and stores on the target); the reference word alone carries ordering (full barriers).
#include <cstring>

#include "qx_engine.h"
#include "qx_mgmt.h"
#include "qx_vmap.h"



// Turns a tpage into the index of its vmap memory region by a shift, so vmap_region_shift and
// vmap_numpages_per_region must describe the same power of two. With a shift of 10, tpage 2053
// gives region 2. Returns -1 when the drive has no tables or no such page, and -2 when the region
// parameters are unset. The result is not compared with the number of regions; qx_slot and
// qx_tier_init_prog_counts do that themselves.
int32_t qx_tpage_region(tdisk* td, uint32_t tp) {
    if (!td || td->memalloc == 0) return -1;
    if (tp >= td->maxpages) {
        if (qx_count_error_line(td->vmem_out_of_range))
            qx_printk_level("qx_vmap: *** error, tpage=%Xh >= max_pages %Xh\n", tp, td->maxpages);
        return -1;
    }
    if (td->vmap_numregions == 0 || td->vmap_numpages_per_region == 0) {
        if (qx_count_error_line(td->vmem_out_of_range))
            qx_printk_level("qx_vmap: *** error, bad vmap memregion params for tdisk[%d]: ppr=%u nr=%u tpage=%u\n",
                            (int)td->num, td->vmap_numpages_per_region, td->vmap_numregions, tp);
        return -2;
    }
    return (int32_t)(tp >> td->vmap_region_shift);
}

// Region and offset of a tpage in one of the per-page arrays: 0; -1 lookup failure (no tables, no such
// page, region outside the table); -2 bad offset.
template <typename T>
static int32_t qx_slot(tdisk* td, T** table, uint32_t tp, T** out, const char* what) {
    int32_t r = qx_tpage_region(td, tp);
    if (r < 0) return -1;
    // The index must pass both bounds before table[r] is read below: the fixed size of the table
    // and the number of regions this drive uses.
    if (!table || (uint32_t)r >= QX_VMAP_MAX_REGIONS || (uint32_t)r >= td->vmap_numregions) return -1;
    // Widened to 64 bits first, because region times pages per region may exceed 32 bits.
    uint64_t base = (uint64_t)(uint32_t)r * td->vmap_numpages_per_region;
    // Cross-checks the shift against the multiplication. With 1024 pages per region, tpage 2053
    // has base 2048 and offset 5; if the shift were 9, the region would be 4 and the base 4096,
    // above the tpage, so the lookup ends here with -2.
    if (tp < base || tp - base >= td->vmap_numpages_per_region) {
        if (qx_count_error_line(td->vmem_out_of_range))
            qx_printk_level("qx_tier: *** error, attempt to %s with bad page region %d p=%u\n", what, (int)r, tp);
        return -2;
    }
    T* arr = table[r];
    // A region whose array was not allocated counts as a lookup failure and adds nothing to the
    // error counter.
    if (!arr) return -1;
    *out = &arr[tp - base];
    return 0;
}

// The same for a field of the page records.
template <uint32_t qx_page_words::*Field>
static int32_t qx_slot(tdisk* td, const qx_page_table<Field>& table, uint32_t tp, uint32_t** out, const char* what) {
    // The page records are laid out as rows of whole qx_page_words, so the lookup finds the record
    // and the member pointer then picks one field of it. The output pointer stays untouched on
    // failure.
    qx_page_words* rec = nullptr;
    int32_t rc = qx_slot(td, table.rows, tp, &rec, what);
    if (rc == 0) *out = &(rec->*Field);
    return rc;
}

// Clamping variant: a page outside the drive, a zero region size or a region past numpr comes back
// as region 0. The result can therefore index a page-region array without another test when numpr
// is not zero, but it cannot tell a failure from a real page of region 0.
uint32_t qx_tpage_to_pageregion(tdisk* td, uint32_t tp) {
    if (tp >= td->maxpages) return 0;
    if (td->pregion_size == 0) {
        if (qx_count_error_line(td->pr_outofrange))
            qx_printk_level("qx_tier: *** error, bad pageregion size %u p=%u\n", td->pregion_size, tp);
        return 0;
    }
    uint32_t r = tp / td->pregion_size;
    return r < td->numpr ? r : 0;
}

// Reporting variant: failures return numpr, one past the last region, and the quotient is not
// clamped. The caller must compare the result with numpr before indexing, as qx_init_prv0_counters
// does.
uint32_t qx_tpage_pageregion(tdisk* td, uint32_t tp) {
    if (tp >= td->maxpages) return td->numpr;
    if (td->pregion_size == 0) {
        if (qx_count_error_line(td->pr_outofrange))
            qx_printk_level("qx_tier: *** error, bad pageregion size %u p=%u\n", td->pregion_size, tp);
        return td->numpr;
    }
    return tp / td->pregion_size;
}

// ---- map entry ---------------------------------------------------------------------------------

int32_t qx_tpage_get_tier_checked(tdisk* td, uint32_t tp) {
    // A valid result is 0 or 1. Negative values tell the failures apart: -1 and -2 come from
    // qx_slot, and -3 means the map byte holds a tier above 1. Test the sign before using the
    // result as a tier index.
    uint8_t* e = nullptr;
    int32_t rc = qx_slot(td, td->vdevmap, tp, &e, "get tier");
    if (rc) return rc;
    uint8_t t = qx_stat_get(*e);
    if (t > 1) {
        if (qx_count_error_line(td->vmem_out_of_range))
            qx_printk_level("qx_tier: *** error, bad tier number %u for tpage %Xh\n", (unsigned)t, tp);
        return -3;
    }
    return t;
}

uint32_t qx_tpage_get_vpage_checked(tdisk* td, uint32_t tp) {
    uint32_t* e = nullptr;
    // maxpages doubles as the failure value, the same convention as in the search functions below.
    if (qx_slot(td, td->vpagemap, tp, &e, "get vpage")) return td ? td->maxpages : 0;
    return qx_stat_get(*e);
}

// Stores the tier of one page after checking that it does not contradict the cache layout. Each
// refusal happens before the store, so the old entry survives. -1 is a lookup failure; -2 and -3
// name the cache whose first page would have gone to the wrong device.
int32_t qx_tpage_set_tier(tdisk* td, uint32_t tp, uint32_t tier) {
    uint8_t* e = nullptr;
    QX_ASSERT(tier <= 1);  // 0 fast, 1 slow: the map holds no other tier
    int32_t rc = qx_slot(td, td->vdevmap, tp, &e, "set tier");
    if (rc) return -1;
    // In tiered mode the cold cache starts at cbase and the hot cache c_cpages later, each tied to
    // its own device. With cbase 1000 and c_cpages 8, tpage 1000 accepts only c_dev and tpage 1008
    // only h_dev. The other cache pages are not tested here.
    if (td->mode == QX_MODE_TIERED) {
        if (tp == td->cbase && tier != td->c_dev) {
            qx_printk_level("qx_tier: *** error, cold cache vdev map set to %d [tp=0x%x mr=%u off=%u cdev=%d]\n",
                            (int)tier, tp, tp >> td->vmap_region_shift, 0u, (int)td->c_dev);
            return -2;
        }
        if (tp == td->cbase + td->c_cpages && tier != td->h_dev) {
            qx_printk_level("qx_tier: *** error, hot cache vdev map set to %d [tp=0x%x pr=%u off=%u hdev=%d]\n",
                            (int)tier, tp, tp >> td->vmap_region_shift, 0u, (int)td->h_dev);
            return -3;
        }
    }
    qx_stat_put(*e, (uint8_t)tier);
    return 0;
}

int32_t qx_tpage_set_vpage(tdisk* td, uint32_t tp, uint32_t vp) {
    uint32_t* e = nullptr;
    if (qx_slot(td, td->vpagemap, tp, &e, "set vpage")) return -1;
    qx_stat_put(*e, vp);
    return 0;
}

// Writes one tier into the entries from start to end, both included: start 4 and end 6 change
// pages 4, 5 and 6. A range with start equal to end is refused. The cache-page checks of
// qx_tpage_set_tier are not applied, and a lookup failure midway leaves the entries already
// written with the new tier.
int32_t qx_vmap_set_tier_range(tdisk* td, uint32_t start, uint32_t end, uint32_t tier) {
    qx_printk_level("qx_vmap: updating vmap tier number to %u for t=%d sp=%Xh ep=%Xh\n", tier, (int)td->num, start,
                    end);
    if (start >= end) {
        qx_printk_level("qx_vmap: *** error, bad page values: sp=%Xh ep=%Xh\n", start, end);
        return -1;
    }
    // The exit test sits at the bottom, after the store, because end is inclusive; a loop
    // condition of tp <= end could not terminate for end 0xFFFFFFFF.
    for (uint32_t tp = start;; tp++) {
        uint8_t* e = nullptr;
        if (qx_slot(td, td->vdevmap, tp, &e, "set tier")) return -1;
        qx_stat_put(*e, (uint8_t)tier);
        if (tp == end) break;
    }
    return 0;
}

// Reverse lookup by linear scan, so the cost grows with the size of the drive. Returns the first
// matching tpage, or maxpages for no match and for a failed lookup alike.
uint32_t qx_vmap_find_tpage(tdisk* td, uint32_t vp, uint32_t tier) {
    if (!td || td->memalloc == 0 || !td->vpagemap || !td->vdevmap) return td ? td->maxpages : 0;
    for (uint32_t tp = 0; tp < td->maxpages; tp++) {
        uint32_t* v = nullptr;
        uint8_t* t = nullptr;
        if (qx_slot(td, td->vpagemap, tp, &v, "find tpage") || qx_slot(td, td->vdevmap, tp, &t, "find tpage"))
            return td->maxpages;
        // A vpage number is unique only within its tier, so both map entries must match: vpage 7
        // on tier 0 and vpage 7 on tier 1 belong to different tpages.
        if (qx_stat_get(*v) == vp && qx_stat_get(*t) == tier) return tp;
    }
    return td->maxpages;
}

// Same scan as qx_vmap_find_tpage with a finer signed result: a tpage on a match, maxpages when
// nothing matches or the vpage table cannot be reached, and -1 for bad region parameters, a bad
// offset or an unreadable tier entry. A caller has to rule out both -1 and maxpages before using
// the value as a page.
int32_t qx_find_tpage_by_vpage(tdisk* td, uint32_t vp, uint32_t tier) {
    if (td->vmap_numpages_per_region == 0) return -1;
    for (uint32_t tp = 0; tp < td->maxpages; tp++) {
        uint32_t* v = nullptr;
        uint8_t* t = nullptr;
        int32_t rc = qx_slot(td, td->vpagemap, tp, &v, "find tpage");
        if (rc == -2) return -1;
        if (rc) return (int32_t)td->maxpages;
        if (qx_slot(td, td->vdevmap, tp, &t, "find tpage")) return -1;
        if (qx_stat_get(*v) == vp && qx_stat_get(*t) == tier) return (int32_t)tp;
    }
    return (int32_t)td->maxpages;
}

uint32_t qx_tpage_copy_tier_vpage(tdisk* td, uint32_t index) {
    // The index counts from the excluded pages that lie directly below cbase. With cbase 1000 and
    // 4 excluded pages, index 0 is tpage 996 and index 4 is tpage 1000.
    uint32_t tp = td->cbase - QX_EXCLUDED(td, 0) + index;
    int32_t tier = qx_tpage_get_tier(td, tp);
    // Only an entry on tier 1 is accepted as a copy page; tier 0 and the negative lookup results
    // both end in the counted error and maxpages.
    if (tier == 1) return qx_tpage_get_vpage(td, tp);
    if (qx_count_error_line(td->vmem_out_of_range))
        qx_printk_level("qx_tier: *** error, copy tp=%Xh does not have a valid vdev mapping: %d\n", tp, (int)tier);
    return td->maxpages;
}

// ---- member of a tier-device page ------------------------------------------------------------------

static int32_t qx_member_pnum(zid* z, vdisk* vd, uint32_t slot) {
    // Checked before disk_map is read, since the slot may come from a modulo or a loop over a
    // member count taken from the device.
    if (slot >= QX_MAX_VDISK_MEMBERS) return -1;
    int32_t i = qx_pdisk_index_by_ref(z, vd->disk_map[slot]);
    if (i < 0 || i >= (int32_t)QX_MAX_PDISKS) {
        qx_printk_level("*** error, bad pdisk port num = %d, ref = %xh\n", (int)slot, vd->disk_map[slot]);
        return -1;
    }
    return i;
}

// Slot of a concatenated device that holds vpage vp, and the page on that member; false when none.
bool qx_concat_member(zid* z, vdisk* vd, uint32_t vp, uint32_t* slot, uint32_t* member_page) {
    // Valid vpages run from first_page up to, but not including, maxpages. The subtraction further
    // down relies on vp not being below first_page.
    if (vd->nump == 0 || vp < vd->first_page || vp >= vd->maxpages) return false;
    uint64_t start = vd->first_page;
    uint32_t n = vd->nump > QX_MAX_VDISK_MEMBERS ? QX_MAX_VDISK_MEMBERS : vd->nump;
    for (uint32_t i = 0; i < n; i++) {
        int32_t p = qx_member_pnum(z, vd, i);
        // An unresolvable member ends the search instead of being skipped: the start of each later
        // member depends on the size of this one.
        if (p < 0) return false;
        pdisk* pd = &z->pdisks[p];
        // Reserved pages sit at the front of a member and take no part in the concatenation. With
        // first_page 0 and two members of 100 pages, 10 of them reserved, each offers 90; vpage 95
        // falls on slot 1 at 95 - 90 + 10 = page 15. A negative reservation counts as none.
        uint32_t excl = pd->rsvd_pages > 0 ? (uint32_t)pd->rsvd_pages : 0;
        // A member smaller than its reservation contributes zero pages rather than a wrapped, huge
        // count.
        uint64_t usable = pd->pages > excl ? pd->pages - excl : 0;
        if (vp < start + usable) {
            *slot = i;
            *member_page = (uint32_t)(vp - start) + excl;
            return true;
        }
        start += usable;
    }
    return false;
}

// Gives the index into the pdisks array of the member that holds a vpage, or QX_NONE.
// qx_vdisk_page_to_pdisk_page gives the page on that member, and the two must keep the same layout
// rule for each mode.
int32_t qx_vdisk_page_to_pdisk(vdisk* vd, uint32_t vp) {
    zid* z = qx_global_zid;
    if (!z || !vd) return QX_NONE;
    switch (vd->mode) {
    // Striping deals pages out in turn. With 4 members, vpage 10 is on slot 10 % 4 = 2, and the
    // companion function places it at page 10 / 4 = 2 of that member.
    case QX_VD_STRIPE: {
        if (vd->nump == 0) return QX_NONE;
        int32_t p = qx_member_pnum(z, vd, vp % vd->nump);
        return p < 0 ? (int32_t)QX_NONE : p;
    }
    case QX_VD_SINGLE: {
        int32_t p = qx_member_pnum(z, vd, 0);
        return p < 0 ? (int32_t)QX_NONE : p;
    }
    case QX_VD_LINEAR: {
        // A vpage beyond every member has no member (not the last one).
        uint32_t slot, page;
        if (!qx_concat_member(z, vd, vp, &slot, &page)) return QX_NONE;
        int32_t p = qx_member_pnum(z, vd, slot);
        return p < 0 ? (int32_t)QX_NONE : p;
    }
    // An unknown mode still resolves to the first member here, whereas qx_vdisk_page_to_pdisk_page
    // answers -1 for it.
    default: {
        int32_t p = qx_member_pnum(z, vd, 0);
        return p < 0 ? (int32_t)QX_NONE : p;
    }
    }
}

// The result is 64 bits wide so that -1 stays distinct from every 32-bit page number.
int64_t qx_vdisk_page_to_pdisk_page(vdisk* vd, uint32_t vp) {
    zid* z = qx_global_zid;
    if (!z || !vd) return -1;
    switch (vd->mode) {
    case QX_VD_STRIPE:
        return vd->nump ? (int64_t)(vp / vd->nump) : -1;
    case QX_VD_SINGLE:
        // disk_base is divided by the page size to get the member page at which the device begins,
        // and the vpage is added to it. The vpage is not checked against the size of the device.
        return vd->pagesize ? (int64_t)vp + (int64_t)(vd->disk_base[0] / vd->pagesize) : -1;
    case QX_VD_LINEAR: {
        uint32_t slot, page;
        if (!qx_concat_member(z, vd, vp, &slot, &page)) return -1;
        return page;
    }
    default:
        return -1;
    }
}

// Widens the vpage to 64 bits before multiplying, then applies the device's two shifts. With a
// page size of 2048, shifts of 9 and 0 and vpage 3, the offset is 6144 << 9 = 3145728. A missing
// tier device gives 0, which is also the offset of vpage 0, so the device must be checked
// separately where that matters.
uint64_t qx_tier_page_to_byte_offset(tdisk* td, uint32_t vp, uint32_t tier) {
    vdisk* vd = qx_get_tier_vdisk_ptr(qx_global_zid, td, tier);
    if (!vd) return 0;
    return (((uint64_t)vp * td->pagesize) << vd->lba_shift) << vd->addr_shift;
}

// ---- rigidity ----------------------------------------------------------------------------------

uint8_t qx_tpage_get_rigidity(tdisk* td, uint32_t tp) {
    uint8_t* e = nullptr;
    // 255 stands for a failed lookup. qx_tpage_inc_rigidity cannot produce it, as it stores
    // nothing above 62.
    if (qx_slot(td, td->rigidity, tp, &e, "get rigidity")) return 255;
    return qx_stat_get(*e);
}

uint8_t qx_tpage_read_rigidity(tdisk* td, uint32_t tp) {
    uint8_t* e = nullptr;
    if (qx_slot(td, td->rigidity, tp, &e, "read rigidity")) return 255;
    return qx_stat_get(*e);
}

int32_t qx_tpage_is_locked(tdisk* td, uint32_t tp) { return qx_tpage_get_rigidity(td, tp) == QX_RIGIDITY_LOCKED; }

int32_t qx_tpage_set_rigidity(tdisk* td, uint32_t tp, uint8_t value) {
    uint8_t* e = nullptr;
    if (qx_slot(td, td->rigidity, tp, &e, "set rigidity")) return -1;
    qx_stat_put(*e, value);
    return 0;
}

int32_t qx_tpage_inc_rigidity(tdisk* td, uint32_t tp, uint8_t inc) {
    uint8_t* e = nullptr;
    if (qx_slot(td, td->rigidity, tp, &e, "inc rigidity")) return -1;
    uint32_t v = qx_stat_get(*e);
    // An increment that would reach 63 or more is dropped whole, not clamped: 60 + 2 stores 62,
    // while 60 + 5 leaves 60. The call still returns 0, so success does not mean the value
    // changed. Values of 63 and above, set directly, are left alone.
    if (v + inc < 63) qx_stat_put(*e, (uint8_t)(v + inc));
    return 0;
}

int32_t qx_vmap_reset_rigidity(tdisk* td) {
    qx_page_progress progress;
    qx_page_progress_start(&progress, td, "rigidity reset", td->maxpages);
    for (uint32_t tp = 0; tp < td->maxpages; tp++) {
        // Stops at the first page that fails; the pages before it have already been reset.
        if (qx_tpage_set_rigidity(td, tp, 0)) return -1;
        qx_page_progress_tick(&progress, tp + 1);
    }
    return 0;
}

// ---- progress of long passes -----------------------------------------------------------------------

namespace {

// Pages done at which tenth `k` of the pass is reached.
uint32_t progress_mark(const qx_page_progress* p, uint32_t k) {
    // Rounds up, so that the mark is the first page count whose tenth, as computed in
    // qx_page_progress_report, is k. For a total of 1005 and k = 3 the mark is 302: 302 * 10 /
    // 1005 gives 3, while 301 still gives 2.
    return (uint32_t)(((uint64_t)p->total * k + QX_PROGRESS_STEPS - 1) / QX_PROGRESS_STEPS);
}

}  // namespace

void qx_page_progress_start(qx_page_progress* p, const tdisk* td, const char* step, uint32_t total) {
    p->step = step;
    p->tnum = (int32_t)td->num;
    p->total = total;
    // UINT32_MAX as the next mark keeps a short pass from reaching a report.
    p->next = total >= QX_PROGRESS_MIN_PAGES ? progress_mark(p, 1) : UINT32_MAX;
}

void qx_page_progress_report(qx_page_progress* p, uint32_t done) {
    // Protects the division below from a pass over zero pages.
    if (p->total == 0) return;
    // One line for the last tenth reached, however many the pass stepped over.
    uint32_t k = (uint32_t)((uint64_t)done * QX_PROGRESS_STEPS / p->total);
    // Caps the figure at 100% if more pages are reported than the total.
    if (k > QX_PROGRESS_STEPS) k = QX_PROGRESS_STEPS;
    qx_printk_level("qx_setup: tDrive[%d] %s %u%% (%u of %u pages)\n", (int)p->tnum, p->step,
                    k * (100u / QX_PROGRESS_STEPS), done, p->total);
    // After the last step the mark moves out of reach; otherwise it is the next tenth above the
    // one just printed, so tenths that were stepped over are not printed late.
    p->next = k >= QX_PROGRESS_STEPS ? UINT32_MAX : progress_mark(p, k + 1);
}

// ---- counters ----------------------------------------------------------------------------------

int64_t qx_get_tpage_stats(tdisk* td, uint32_t tp, uint32_t id) {
    // Reads one per-page counter chosen by id. A bad offset gives -1, while other lookup failures
    // and unknown ids give 0, the same as an untouched counter. The 64-bit result keeps a counter
    // of 0xFFFFFFFF apart from -1.
    if (!td || td->memalloc == 0) return 0;
    uint32_t* e = nullptr;
    int32_t rc;
    switch (id) {
    case 1: rc = qx_slot(td, td->pagereads, tp, &e, "read counters"); break;
    case 3: rc = qx_slot(td, td->pagewrites, tp, &e, "read counters"); break;
    case 5: rc = qx_slot(td, td->pageblockcount, tp, &e, "read counters"); break;
    // This table has 16-bit entries of its own instead of a field in the page record, so it needs
    // a separate pointer and its own return.
    case 7: {
        uint16_t* w = nullptr;
        rc = qx_slot(td, td->pagelowactivityweight, tp, &w, "read counters");
        if (rc == -2) return -1;
        return rc ? 0 : qx_stat_get(*w);
    }
    case 9: rc = qx_slot(td, td->pagewrblockcount, tp, &e, "read counters"); break;
    case 11: rc = qx_slot(td, td->pagecuractivevalueRD, tp, &e, "read counters"); break;
    case 12: rc = qx_slot(td, td->pagelastaccesstime, tp, &e, "read counters"); break;
    case 13: rc = qx_slot(td, td->pagecuractivevalueWR, tp, &e, "read counters"); break;
    default: return 0;
    }
    if (rc == -2) return -1;
    return rc ? 0 : qx_stat_get(*e);
}

// Writes the counter that qx_get_tpage_stats reads under the same id; the two switches must stay
// in step. Lookup failures return -1, but an unknown id prints a line, stores nothing and returns
// 0.
int32_t qx_set_tpage_stats(tdisk* td, uint32_t tp, uint32_t value, uint32_t id) {
    uint32_t* e = nullptr;
    int32_t rc = 0;
    switch (id) {
    case 1: rc = qx_slot(td, td->pagereads, tp, &e, "set counters"); break;
    case 3: rc = qx_slot(td, td->pagewrites, tp, &e, "set counters"); break;
    case 5: rc = qx_slot(td, td->pageblockcount, tp, &e, "set counters"); break;
    case 7: {
        uint16_t* w = nullptr;
        if (qx_slot(td, td->pagelowactivityweight, tp, &w, "set counters")) return -1;
        // The value is cut to 16 bits: 70000 would be stored as 4464.
        qx_stat_put(*w, (uint16_t)value);
        return 0;
    }
    case 9: rc = qx_slot(td, td->pagewrblockcount, tp, &e, "set counters"); break;
    case 11: rc = qx_slot(td, td->pagecuractivevalueRD, tp, &e, "set counters"); break;
    case 12: rc = qx_slot(td, td->pagelastaccesstime, tp, &e, "set counters"); break;
    case 13: rc = qx_slot(td, td->pagecuractivevalueWR, tp, &e, "set counters"); break;
    default:
        qx_printk_level("qx_vmap: *** error, qx_set_tpage_stats() called with bad count ID ...\n");
        return 0;
    }
    if (rc) return -1;
    qx_stat_put(*e, value);
    return 0;
}

static void qx_activity_add_one(uint32_t* v) {
    uint32_t old = qx_stat_get(*v);
    // Holds at the maximum, because a wrap to 0 would make the busiest page look idle.
    if (old != 0xFFFFFFFFu) qx_stat_put(*v, old + 1);
}

static void qx_activity_add_blocks(uint32_t* v, uint32_t blocks) {
    uint32_t old = qx_stat_get(*v);
    uint32_t sum = old + blocks;
    // The comparison catches both wrap-around and a zero block count. From 0xFFFFFFF0, adding 0x20
    // wraps to 0x10, which is smaller, so the old value stays; it is not raised to the maximum.
    if (sum > old) qx_stat_put(*v, sum);
}

// Checked entry point: it validates the page through pagereads, then hands region and offset to
// qx_tpage_inc_counters_at. The read counter shares its record with the other fields updated
// there, so one lookup covers them.
void qx_tpage_inc_counters(tdisk* td, uint32_t tp, uint32_t dir, uint32_t blocks) {
    uint32_t* reads = nullptr;
    int32_t rc = qx_slot(td, td->pagereads, tp, &reads, "inc counters");
    if (rc == -2) {
        if (td->vmem_out_of_range < QX_ERR_LINES)
            qx_printk_level("qx_tier: *** error, attempt to inc counters with bad page region offset %u\n", tp);
        return;
    }
    if (rc) return;
    qx_page_at at;
    at.r = tp >> td->vmap_region_shift;
    at.o = tp - at.r * td->vmap_numpages_per_region;
    qx_tpage_inc_counters_at(td, at, dir, blocks);
}

// Unchecked half of the counter update. The caller must have validated the region and offset,
// since the tables are indexed directly. Direction 0 is a read and 1 a write; another value
// returns before anything changes, the access time included.
void qx_tpage_inc_counters_at(tdisk* td, qx_page_at at, uint32_t dir, uint32_t blocks) {
    uint32_t r = at.r, o = at.o;
    if (dir == 0) {
        qx_stat_add(td->pagereads[r][o], 1u);
        qx_stat_add(td->pageblockcount[r][o], blocks);
    } else if (dir == 1) {
        qx_stat_add(td->pagewrites[r][o], 1u);
        qx_stat_add(td->pagewrblockcount[r][o], blocks);
    } else {
        return;
    }
    uint32_t* rd = &td->pagecuractivevalueRD[r][o];
    uint32_t* wr = &td->pagecuractivevalueWR[r][o];
    // The policy decides what feeds the activity values, independently of the raw counters above.
    // Policies 0, 1 and 4 count requests, and 2, 3 and 5 count blocks; 0 and 2 look at reads, 4
    // and 5 at writes, 1 and 3 at both. An 8-block write adds 8 to the write activity under policy
    // 3 and nothing under policy 2.
    switch (td->policy) {
    case 0:
        if (dir == 0) qx_activity_add_one(rd);
        break;
    case 1:
        qx_activity_add_one(dir == 0 ? rd : wr);
        break;
    case 2:
        if (dir == 0) qx_activity_add_blocks(rd, blocks);
        break;
    case 3:
        qx_activity_add_blocks(dir == 0 ? rd : wr, blocks);
        break;
    case 4:
        if (dir == 1) qx_activity_add_one(wr);
        break;
    case 5:
        if (dir == 1) qx_activity_add_blocks(wr, blocks);
        break;
    default:
        break;
    }
    // Stored only when it changes: requests of one clock step on other processors leave the line shared.
    zid* z = qx_global_zid;
    // Keeps the low 32 bits of the millisecond clock, which wrap after about 49.7 days; compare
    // access times by unsigned difference rather than by size.
    uint32_t now_ms = z ? (uint32_t)qx_stat_get(z->clock_ms) : 0u;
    if (qx_stat_get(td->pagelastaccesstime[r][o]) != now_ms) qx_stat_put(td->pagelastaccesstime[r][o], now_ms);
}

void qx_tpage_prefetch(tdisk* td, uint32_t tp, uint32_t rw) {
    qx_page_at at;
    // A page that cannot be located is skipped silently: this is a hint, and the request's real
    // lookups report the error.
    if (!td || !qx_tpage_at(td, tp, &at)) return;
    if (td->vdevmap && td->vdevmap[at.r]) qx_prefetch_read(&td->vdevmap[at.r][at.o]);
    if (td->vpagemap && td->vpagemap[at.r]) qx_prefetch_read(&td->vpagemap[at.r][at.o]);
    // The reference word, counts, activity and access time: one line, which a request of any direction
    // writes (its reference word at least).
    (void)rw;
    if (qx_page_words* rec = qx_tpage_word_at(td->page_ref_count.rows, at)) qx_prefetch_write(rec);
}

int32_t qx_tpage_reset_activity(tdisk* td, uint32_t tp) {
    // Clears the read activity, then the write activity. If the first fails, the second is not
    // attempted.
    if (qx_set_tpage_stats(td, tp, 0, 11) || qx_set_tpage_stats(td, tp, 0, 13)) return -1;
    return 0;
}

// ---- reference word ------------------------------------------------------------------------------

static uint32_t* qx_href_word(tdisk* td, uint32_t tp, int32_t* rc) {
    uint32_t* e = nullptr;
    *rc = qx_slot(td, td->page_ref_count, tp, &e, "access href");
    return *rc ? nullptr : e;
}

// Takes one I/O reference and returns the word after the increment, so the caller sees lock and
// collision bits in the same atomic step. A failed lookup returns 1, which looks like the first
// reference on an idle page. Pair each successful call with one qx_tpage_href_dec.
uint32_t qx_tpage_href_inc(tdisk* td, uint32_t tp) {
    int32_t rc;
    uint32_t* w = qx_href_word(td, tp, &rc);
    if (!w) return 1;
    uint32_t v = qx_atomic_inc_return(w);
    // Bits 0-15 count pieces in flight: a request's pieces are bounded far below 65,536.
    QX_ASSERT((v & QX_HREF_IO_MASK) != 0);
    return v;
}

uint32_t qx_tpage_href_add_collision(tdisk* td, uint32_t tp) {
    int32_t rc;
    uint32_t* w = qx_href_word(td, tp, &rc);
    // Adds to the bits above the I/O count, so the number of pieces in flight is unchanged.
    return w ? qx_atomic_add_return(w, QX_HREF_COLLISION) : 1;
}

// Returns 0 when a reference was given back, and 1 when the page has no word or the count was
// already zero. In the zero case the word is left as it was.
int32_t qx_tpage_href_dec(tdisk* td, uint32_t tp) {
    int32_t rc;
    uint32_t* w = qx_href_word(td, tp, &rc);
    if (!w) return 1;
    // Decrement only a held count: a compare-exchange loop, so two releases racing on the last
    // reference cannot both pass the test and borrow into the collision bits.
    uint32_t old = qx_atomic_read(w);
    for (;;) {
        if ((old & QX_HREF_IO_MASK) == 0) {
            // Every reference is released exactly once, by whichever path completes its request.
            QX_ASSERT((old & QX_HREF_IO_MASK) != 0);
            NtkrnlDebugPrint("While decrementing, href already zero, disk #=%d   page=0x%x\n", (int)td->num, tp);
            uint32_t n = qx_stat_get(td->href_errors) + 1;
            qx_stat_put(td->href_errors, n);
            // Prints while the error count is below the limit, one closing line when it reaches
            // the limit, and nothing after that, although counting goes on.
            if (n < QX_ERR_LINES)
                qx_printk_level("qx_setup: *** error, dec href count when 0 t=%d tp=0x%x\n", (int)td->num, tp);
            else if (n == QX_ERR_LINES)
                qx_printk_level("qx_setup: *** error, dec href count when 0 - too many, stopped displaying...\n");
            return 1;
        }
        uint32_t seen = old;
        // On failure compare_exchange_strong writes the current word into seen. The loop goes
        // round with that value and repeats the zero test, because another release may have taken
        // the last reference in between.
        if (std::atomic_ref<uint32_t>(*w).compare_exchange_strong(seen, old - 1, std::memory_order_seq_cst))
            return 0;
        old = seen;
    }
}

// Tries to lock a page against new I/O. Returns 0 with the lock held if no piece was in flight,
// the non-zero word if there was I/O and the lock was given up, or a negative lookup result. The
// 64-bit type keeps a word with its top bit set from looking negative.
int64_t qx_get_set_tpage_href(tdisk* td, uint32_t tp) {
    int32_t rc;
    uint32_t* w = qx_href_word(td, tp, &rc);
    if (!w) return rc;
    // Setting the lock and sampling the count are one atomic step. A request that increments
    // earlier is seen here; one that increments later finds the lock in the value returned by
    // qx_tpage_href_inc. A separate read and write would leave a gap between the two.
    uint32_t old = qx_atomic_or(w, QX_HREF_LOCK);
    if ((old & QX_HREF_IO_MASK) == 0) return 0;
    NtkrnlDebugPrint("qx_get_set_tpage_href found I/O href, disk #=%d   page=0x%x  COLL %Xh\n", (int)td->num, tp,
                     old);
    // Backs out by keeping only the I/O count, which removes the lock together with any collision
    // bits. It is an AND on the live word, not a store of the old value, so references taken or
    // released meanwhile are preserved.
    qx_atomic_and(w, QX_HREF_IO_MASK);
    return old;
}

uint32_t qx_tpage_href_get_clear(tdisk* td, uint32_t tp) {
    int32_t rc;
    uint32_t* w = qx_href_word(td, tp, &rc);
    return w ? qx_atomic_and(w, QX_HREF_IO_MASK) : 0;
}

int64_t qx_tpage_href_get(tdisk* td, uint32_t tp) {
    int32_t rc;
    uint32_t* w = qx_href_word(td, tp, &rc);
    // A lookup failure comes back negative, which the widened 32-bit word cannot be.
    return w ? (int64_t)qx_atomic_read(w) : rc;
}

// Replaces the whole word, I/O count included. Use it only when no request holds a reference on
// the page: a later release would find zero and end in the error path of qx_tpage_href_dec.
void qx_tpage_href_set(tdisk* td, uint32_t tp, uint32_t value) {
    int32_t rc;
    uint32_t* w = qx_href_word(td, tp, &rc);
    if (w) qx_atomic_set(w, value);
}

// Zeroes each word through qx_tpage_href_set, so the drive must have no requests in flight. Pages
// that cannot be looked up are passed over and the result is still 0.
int32_t qx_tier_clear_page_refs(tdisk* td) {
    for (uint32_t tp = 0; tp < td->maxpages; tp++) qx_tpage_href_set(td, tp, 0);
    return 0;
}

// ---- bulk resets -------------------------------------------------------------------------------

// Counter resets never touch bits 0-15 of a reference word: requests in flight still hold them and
// release them at completion (an online drive may be reset by management).
int32_t qx_tier_reset_page_counters(tdisk* td) {
    zid* z = qx_global_zid;
    uint64_t now = z ? qx_stat_get(z->clock_ms) : 0;
    if (z) z->cnt_reset_time = (uint32_t)now;
    if (!td->page_ref_count || !td->pagereads) return -1;
    for (uint32_t tp = 0; tp < td->maxpages; tp++) {
        uint32_t* e = nullptr;
        int32_t rc = qx_slot(td, td->pagereads, tp, &e, "reset counters");
        // Missing tables or regions end the reset, while a bad offset skips just that page. Pages
        // handled before an early end stay reset.
        if (rc == -1) return -1;
        if (rc) continue;
        uint32_t r = tp >> td->vmap_region_shift;
        uint32_t o = tp - r * td->vmap_numpages_per_region;
        qx_stat_put(td->pagereads[r][o], 0u);
        qx_stat_put(td->pagewrites[r][o], 0u);
        qx_stat_put(td->pageblockcount[r][o], 0u);
        qx_stat_put(td->pagewrblockcount[r][o], 0u);
        qx_stat_put(td->pagecuractivevalueRD[r][o], 0u);
        qx_stat_put(td->pagecuractivevalueWR[r][o], 0u);
        qx_stat_put(td->pagelowactivityweight[r][o], (uint16_t)0);
        // Gets the current time rather than 0, so a freshly reset page does not appear to have
        // been idle for as long as the clock has run.
        qx_stat_put(td->pagelastaccesstime[r][o], (uint32_t)now);
        qx_atomic_and(&td->page_ref_count[r][o], QX_HREF_IO_MASK);
    }
    return 0;
}

int32_t qx_tier_reset_prog_counts(tdisk* td) {
    if (!td->pagecountprogrammable || td->memalloc == 0) return -52;
    for (uint32_t tp = 0; tp < td->maxpages; tp++) {
        uint32_t* e = nullptr;
        if (qx_slot(td, td->pagecountprogrammable, tp, &e, "reset prog counts")) return -52;
        // QX_PCOUNT_UNSET marks a page without a snapshot; qx_tier_init_prog_counts keeps real
        // counts off this value.
        qx_stat_put(*e, (uint32_t)QX_PCOUNT_UNSET);
    }
    return 0;
}

// Clears the statistics of each page region but leaves pageregionfastpages alone, because that
// array reflects where pages are mapped, not how busy they were.
void qx_tier_reset_region_stats(tdisk* td) {
    zid* z = qx_global_zid;
    uint64_t now = z ? qx_stat_get(z->clock_ms) : 0;
    // The read array stands for the whole set of region arrays, which are then used without tests
    // of their own. The two touched-time arrays are optional and are tested one by one.
    if (!td->pageregionreads) return;
    for (uint32_t r = 0; r < td->numpr; r++) {
        qx_stat_put(td->pageregionreads[r], (uint64_t)0);
        qx_stat_put(td->pageregionwrites[r], (uint64_t)0);
        qx_stat_put(td->pageregionrdblocks[r], (uint64_t)0);
        qx_stat_put(td->pageregionwrblocks[r], (uint64_t)0);
        td->pageregionlastpolicycount[r] = 0;
        td->pageregionlaweight[r] = 0;
        qx_stat_put(td->pageregionpolicycount[r], (uint64_t)0);
        td->pageregionnewpromotes[r] = 0;
        td->pageregionpromotes[r] = 0;
        td->pageregionlacount[r] = 0;
        td->pageregionrigidity[r] = 0;
        qx_stat_put(td->pageregionaccesstime[r], now);
        if (td->rd_touched_pregion_time) qx_stat_put(td->rd_touched_pregion_time[r], td->scan_time);
        if (td->wr_touched_pregion_time) qx_stat_put(td->wr_touched_pregion_time[r], td->scan_time);
    }
}

// Also zeroes the fast-page counts, which then no longer follow the map; where pages remain on the
// fast tier, qx_init_prv0_counters counts them again.
void qx_tier_reset_region_stats_single(tdisk* td) {
    qx_tier_reset_region_stats(td);
    if (td->pageregionfastpages)
        for (uint32_t r = 0; r < td->numpr; r++) td->pageregionfastpages[r] = 0;
}

void qx_tier_reset_region_prog_lag(tdisk* td) {
    if (td->pageregionprogcount)
        for (uint32_t r = 0; r < td->numpr; r++) qx_stat_put(td->pageregionprogcount[r], (uint64_t)0);
}

void qx_tier_reset_region_new_promotes(tdisk* td) {
    if (td->pageregionnewpromotes)
        for (uint32_t r = 0; r < td->numpr; r++) td->pageregionnewpromotes[r] = 0;
}

// ---- activity snapshots ------------------------------------------------------------------------

uint32_t qx_tpage_count_by_mode(tdisk* td, uint32_t region, uint32_t offset) {
    // A missing table or region array reads as 0. The indexes themselves are not checked, so the
    // caller must have validated the region and offset.
    auto at = [&](const auto& table) { return table && table[region] ? qx_stat_get(table[region][offset]) : 0u; };
    switch (td->activity_mode) {
    case 1: return at(td->pagereads);
    case 2: return at(td->pagewrites);
    case 3: return at(td->pagereads) + at(td->pagewrites);
    case 4: return at(td->pageblockcount);
    case 5: return at(td->pagewrblockcount);
    case 6: return at(td->pageblockcount) + at(td->pagewrblockcount);
    default: return 0;
    }
}

// The end of page region r's walk: the cache pages are never reached.
static uint32_t qx_region_limit(tdisk* td) {
    if (td->mode == QX_MODE_COPYTIER || td->mode == QX_MODE_RESERVE) return td->cbase + td->ct_pages;
    // With 1000 pages and 40 cache pages the walk ends before page 960. If the cache pages cover
    // the whole drive, the limit is 0 instead of a wrapped value.
    return td->maxpages > td->cpages ? td->maxpages - td->cpages : 0;
}

// Takes a snapshot of each page's current count, as selected by activity_mode, into
// pagecountprogrammable. -52 means missing tables or a failed region lookup, -60 a bad offset;
// snapshots taken before a failure stay in place.
int32_t qx_tier_init_prog_counts(tdisk* td) {
    if (!td->pagecountprogrammable || td->memalloc == 0) return -52;
    uint32_t limit = qx_region_limit(td);
    for (uint32_t r = 0; r < td->numpr; r++) {
        uint64_t first = (uint64_t)r * td->pregion_size;
        uint64_t end = first + td->pregion_size;
        // Cuts the last region short and empties those beyond the limit. With 512 pages per region
        // and a limit of 1200, region 2 covers pages 1024 to 1199, and region 3 would start at
        // 1536, so its loop does not run.
        if (end > limit) end = limit;
        for (uint64_t tp = first; tp < end; tp++) {
            int32_t mr = qx_tpage_region(td, (uint32_t)tp);
            if (mr < 0) return -52;
            uint64_t off = tp - (uint64_t)mr * td->vmap_numpages_per_region;
            // The offset is unsigned, so a region base above the page wraps to a huge number and
            // is caught by the same comparison.
            if (off >= td->vmap_numpages_per_region || (uint32_t)mr >= td->vmap_numregions) {
                qx_printk_level("qx_tier page count: *** error, attempt to access counters with bad page region offset %u\n",
                                (uint32_t)off);
                return -60;
            }
            uint32_t c = qx_tpage_count_by_mode(td, (uint32_t)mr, (uint32_t)off);
            // A real count equal to the marker is lowered by one, so that it cannot be mistaken
            // for a page without a snapshot.
            if (c == QX_PCOUNT_UNSET) c = QX_PCOUNT_UNSET - 1;
            if (td->pagecountprogrammable[mr]) qx_stat_put(td->pagecountprogrammable[mr][off], c);
        }
    }
    return 0;
}

// ---- page-region counts --------------------------------------------------------------------------

int32_t qx_init_prv0_counters(tdisk* td) {
    if (td->maxpages == 0 || td->numpr == 0) {
        qx_printk_level("qx_setup: *** error, init prv0 counters with maxpages or numpr = 0\n");
        return -1;
    }
    if (!td->pageregionfastpages) return -1;
    for (uint32_t r = 0; r < td->numpr; r++) td->pageregionfastpages[r] = 0;
    // A drive made up of cache pages alone has nothing to count; its zeroed array is already the
    // right answer.
    if (td->maxpages == td->cpages) return 0;
    uint32_t limit = td->maxpages > td->cpages ? td->maxpages - td->cpages : 0;
    qx_page_progress progress;
    qx_page_progress_start(&progress, td, "region counts", limit);
    for (uint32_t tp = 0; tp < limit; tp++) {
        // Ticks before the tier test, so pages not on the fast tier count as progress too.
        qx_page_progress_tick(&progress, tp + 1);
        if (qx_tpage_get_tier(td, tp) != 0) continue;
        // Uses the unclamped lookup on purpose: the clamping one would silently add a stray page
        // to region 0 instead of reaching the error below.
        uint32_t r = qx_tpage_pageregion(td, tp);
        if (r >= td->numpr) {
            qx_printk_level(
                "qx_setup: *** error init prv0 counters out of range error: numpr = %u, get_pagerion = %u for tpage "
                "%Xh, maxp = %Xh\n",
                td->numpr, r, tp, td->maxpages);
            return -1;
        }
        td->pageregionfastpages[r]++;
    }
    return 0;
}

// Counts pages that sit on the other tier than the one being examined: with slo_detach set, low
// tpages not on tier 0, otherwise low tpages on tier 0. Each branch limits the walk by the page
// count of its own tier device, less that tier's cache and excluded pages.
uint32_t qx_count_tier_pages(tdisk* td) {
    uint32_t count = 0;
    if (td->slo_detach) {
        uint64_t sub = (uint64_t)td->h_cpages + QX_EXCLUDED(td, 0);
        uint32_t limit = td->vpages[0] > sub ? (uint32_t)(td->vpages[0] - sub) : 0;
        for (uint32_t tp = 0; tp < limit; tp++)
            if (qx_tpage_get_tier(td, tp) != 0) count++;
        return count;
    }
    // The sum is 64 bits wide so that it cannot wrap, and the limit falls to 0 when it covers the
    // device. With 500 vpages, 20 cache pages and 10 excluded ones, tpages 0 to 469 are examined.
    uint64_t sub = (uint64_t)td->c_cpages + QX_EXCLUDED(td, 1);
    uint32_t limit = td->vpages[1] > sub ? (uint32_t)(td->vpages[1] - sub) : 0;
    for (uint32_t tp = 0; tp < limit; tp++)
        if (qx_tpage_get_tier(td, tp) == 0) count++;
    return count;
}
