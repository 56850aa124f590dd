// Initial page-map layouts and the checks of the map.
#include "qx_vmap_layout.h"

#include <atomic>
#include <cstring>

#include "qx_ddf_vmap.h"
#include "qx_engine.h"
#include "qx_host.h"
#include "qx_vmap.h"

namespace {

// Layouts store straight into the map, past the cache-page guard of the accessors. -2: no memory
// region for the page; -3: the page lies outside its region.
int32_t raw_set(tdisk* td, uint32_t tp, uint32_t tier, uint32_t vpage) {
    // The region must exist and both arrays must have a row for it before anything is written, so
    // a failed call leaves the map entry untouched.
    int32_t r = qx_tpage_region(td, tp);
    if (r < 0 || (uint32_t)r >= td->vmap_numregions || (uint32_t)r >= QX_VMAP_MAX_REGIONS || !td->vdevmap ||
        !td->vpagemap || !td->vdevmap[r] || !td->vpagemap[r])
        return -2;
    // The base is widened to 64 bits so that region times pages per region cannot wrap. With 1,000
    // pages per region, page 2,500 in region 2 has base 2,000 and offset 500.
    uint64_t base = (uint64_t)(uint32_t)r * td->vmap_numpages_per_region;
    if (tp < base || tp - base >= td->vmap_numpages_per_region) {
        // The counter goes up on each bad page, while the message stops after the first 20, so a
        // long layout with a wrong region size does not flood the log.
        if (td->vmem_out_of_range++ < 20)
            qx_printk_level("qx_vmap: *** error, attempt to get tier num with bad page region %u p=%u\n", (uint32_t)r, tp);
        return -3;
    }
    // Tier and vpage are two separate relaxed stores. A concurrent reader never sees half a value,
    // but it can see the new tier with the old vpage, so a layout must not count on the pair
    // changing at once.
    std::atomic_ref<uint8_t>(td->vdevmap[r][tp - base]).store((uint8_t)tier, std::memory_order_relaxed);
    std::atomic_ref<uint32_t>(td->vpagemap[r][tp - base]).store(vpage, std::memory_order_relaxed);
    return 0;
}

// Reads the excluded count kept in the vdisk, which is a different field from the drive's own
// count behind QX_EXCLUDED. A missing vdisk table or an unmapped tier gives 0, so callers need no
// check of their own.
uint32_t vdisk_excluded(zid* z, tdisk* td, uint32_t tier) {
    uint32_t v = td->vdiskmap[tier];
    if (!z || !z->vdisks || v >= QX_MAX_VDISKS) return 0;
    return z->vdisks[v].excluded;
}

// Sum of the integers from a to b - 1.
uint64_t range_sum(uint64_t a, uint64_t b) { return b > a ? (a + b - 1) * (b - a) / 2 : 0; }

// The cache pages at the top of a single or tiered disk: the slow tier's first, then the fast tier's.
// Each caller prints its own line for a page.
void map_tiered_cache_pages(tdisk* td, int32_t print, const char* line_format) {
    // Set before the early return, so a drive without cache pages gets cbase equal to maxpages.
    // With maxpages 1000, two slow and one fast cache page, cbase is 997: tpages 997-998 take the
    // last two slow vpages and 999 the last fast one.
    td->cbase = td->maxpages - td->cpages;
    if (td->cpages == 0) return;
    for (uint32_t i = 0; i < td->c_cpages; i++) {
        uint32_t vp = td->vpages[1] - td->c_cpages + i;
        raw_set(td, td->cbase + i, td->c_dev, vp);
        if (print) qx_printk_level(line_format, (int)i, (int)td->c_dev, (int)td->c_dev, vp);
    }
    for (uint32_t i = 0; i < td->h_cpages; i++) {
        uint32_t vp = td->vpages[0] - td->h_cpages + i;
        raw_set(td, td->cbase + td->c_cpages + i, td->h_dev, vp);
        if (print) qx_printk_level(line_format, (int)(td->c_cpages + i), (int)td->h_dev, (int)td->h_dev, vp);
    }
}

}  // namespace

// The table lies inside the setup buffer at a fixed offset. Callers get a pointer into shared
// memory, not a copy, and must not free it; NULL means there is no setup buffer.
qx_vmap_init_table* qx_vmap_init_table_of(zid* z) {
    if (!z || !z->tdisk_setup) return nullptr;
    return reinterpret_cast<qx_vmap_init_table*>(static_cast<uint8_t*>(z->tdisk_setup) + QX_VMAP_INIT_TABLE_OFFSET);
}

// Maps the n tpages from s onto the n vpages from v on tier t, in step. Both ranges are checked
// before the first store, so a refused run changes nothing; a store that fails midway returns its
// code and leaves the earlier entries written.
int32_t qx_vmap_init_linear(tdisk* td, uint32_t s, uint32_t n, uint32_t t, uint32_t v) {
    if ((uint64_t)s + n > td->maxpages || t > 1) {
        qx_printk_level("qx_tier: *** error, vmap init values out of tdisk range: tps=%Xh nump=%Xh tiernum=%u max=%Xh\n",
                        s, n, t, td->maxpages);
        return -1;
    }
    // The sum is taken in 64 bits so that a huge start cannot wrap past the test. On a tier of 100
    // vpages, a run of 10 from vpage 90 just fits and one of 11 is refused. The tier was checked
    // above, so it is a valid index here.
    if ((uint64_t)n + v > td->vpages[t]) {
        qx_printk_level("qx_tier: *** error, vmap init values out of vdisk[%d] range: vps=%Xh nump=%Xh tiernum=%u\n",
                        (int)td->vdiskmap[t], v, n, t);
        return -1;
    }
    qx_printk_level("qx_vmap: init start: tpage=%Xh vpage=%X tiernum=%u\n", s, v, t);
    qx_page_progress progress;
    qx_page_progress_start(&progress, td, "page map", n);
    uint32_t tp = s, vp = v;
    // s + n cannot wrap here, because the check at the top holds it to maxpages.
    for (; tp < s + n && tp < td->maxpages; tp++, vp++) {
        int32_t rc = raw_set(td, tp, t, vp);
        if (rc < 0) return rc;
        qx_page_progress_tick(&progress, tp - s + 1);
    }
    // After the loop tp and vp stand one past the last entry written, hence the minus 1. An empty
    // run prints its start values instead, which also avoids stepping below 0.
    qx_printk_level("qx_vmap: init complete, last modified: tpage=%Xh vpage=%X tiernum=%u\n", n ? tp - 1 : s,
                    n ? vp - 1 : v, t);
    return 0;
}

// Sets cbase and maps the pages from there to the top of the drive, by mode. It also resets the
// promoter's page count on the copy-tier path, and it reads td->init, so init must be final before
// the call.
void qx_vmap_init_copy_tier(tdisk* td, int32_t print) {
    zid* z = qx_global_zid;
    if (td->mode == QX_MODE_SINGLE || td->mode == QX_MODE_TIERED) {
        map_tiered_cache_pages(td, print, "qx_vmap: cpage[%d]: vdev=%d, v[%d]page=0x%x\n");
    } else if (td->mode == QX_MODE_COPYTIER || td->mode == QX_MODE_RESERVE) {
        td->cbase = td->maxpages - td->ct_pages;
        if (td->cdev > 1) {
            qx_printk_level("qx_vmap: *** error initializing copy tier: cdev=%d\n", (int)td->cdev);
            return;
        }
        uint32_t tier, first;
        // Init mode 9 starts with the fast tier already full of host pages. Each copy-tier page
        // then holds the slow vpage its host page would return to, the form qx_vmap_drop_copies
        // looks for, so these entries begin on tier 1 at the slow excluded count.
        if (td->init == 9 && td->status != QX_TD_DEGRADED) {
            tier = 1;
            first = QX_EXCLUDED(td, 1);
        } else {
            // Otherwise the copy-tier pages hold the copy tier's own vpages, starting after the
            // vdisk's excluded ones, which is how a free page looks.
            tier = td->cdev;
            first = vdisk_excluded(z, td, td->cdev);
        }
        for (uint32_t i = 0; i < td->ct_pages; i++) raw_set(td, td->cbase + i, tier, first + i);
        td->promote_cpage_count = 0;
        qx_printk_level("qx_vmap: ctpages[%Xh-%Xh]: vdev=%d, v[%d]page[%Xh-%Xh]=[%Xh-%Xh]\n", td->cbase,
                        td->cbase + td->ct_pages - 1, (int)tier, (int)tier, first, first + td->ct_pages - 1, first,
                        first + td->ct_pages - 1);
    } else {
        // In the other modes nothing lies above the host pages: cbase at maxpages makes the cache
        // range empty, and the two counts are cleared to agree with it.
        td->cbase = td->maxpages;
        td->h_cpages = td->c_cpages = 0;
        td->promote_cpage_count = 0;
    }
}

// Lays out the host pages of a tiered drive as runs on the fast and the slow tier, in an order
// chosen by td->init. The tier numbers and the hot vdisk are checked first, so an error return
// from those checks leaves the map unwritten.
int32_t qx_vmap_init_tiers(tdisk* td) {
    zid* z = qx_global_zid;
    if (td->mode != QX_MODE_TIERED) return QX_ERROR_MODE;
    QX_ASSERT(td->h_dev <= 1);
    if (td->h_dev > 1) {
        qx_printk_level("qx_vmap: *** program error creating tdisk[%d]: out of range cache_vdev_hot=%d\n", td->num,
                        (int)td->h_dev);
        return QX_ERROR_NOROOT;
    }
    QX_ASSERT(td->vdiskmap[td->h_dev] < QX_MAX_VDISKS);
    if (td->vdiskmap[td->h_dev] >= QX_MAX_VDISKS) {
        qx_printk_level("qx_vmap: *** program error creating tdisk[%d]: hot tier vdisk not setup vdisk_map=%Xh\n",
                        td->num, td->vdiskmap[td->h_dev]);
        return QX_ERROR_NOROOT;
    }
    uint32_t hot_excl = vdisk_excluded(z, td, td->h_dev);
    uint32_t hot_max = z && z->vdisks ? z->vdisks[td->vdiskmap[td->h_dev]].maxpages : 0;
    qx_printk_level("qx_vmap: hot vdisk: %d, vpages = %Xh (tvp=%Xh), excl = %d\n", td->vdiskmap[td->h_dev], hot_max,
                    td->vpages[0], (int)hot_excl);
    if (td->c_dev > 1) {
        qx_printk_level("qx_vmap: *** error initializing tdisk[%d]: out of range cache_vdev_cold=%d\n", td->num,
                        (int)td->c_dev);
        return QX_ERROR_NOROOT;
    }
    uint32_t cold_excl = vdisk_excluded(z, td, td->c_dev);
    uint32_t cold_max =
        z && z->vdisks && td->vdiskmap[td->c_dev] < QX_MAX_VDISKS ? z->vdisks[td->vdiskmap[td->c_dev]].maxpages : 0;
    qx_printk_level("qx_vmap: cold vdisk: %d, vpages = %Xh (tvp=%Xh), excl = %d\n", td->vdiskmap[td->c_dev], cold_max,
                    td->vpages[1], (int)cold_excl);
    // What the host pages may use of a tier is its vpages less the excluded ones at the front and
    // the cache pages at the end. With 100 fast vpages, 4 excluded and 6 for the cache, f is 90
    // and covers vpages 4-93. The arithmetic is unsigned, so a tier must hold at least the pages
    // taken off it.
    uint32_t f = td->vpages[0] - hot_excl - td->h_cpages;
    uint32_t s = td->vpages[1] - td->c_cpages - cold_excl;
    qx_printk_level("qx_vmap: visible fast pages = %Xh visible slow pages = %Xh\n", f, s);
    auto run = [&](uint32_t start, uint32_t n, uint32_t tier, uint32_t v) {
        qx_printk_level("qx_vmap: init tpage range %Xh to %Xh to tier %u vpage_start %Xh\n", start, start + n - 1, tier, v);
        qx_vmap_init_linear(td, start, n, tier, v);
    };
    // The init mode decides which tier serves the low addresses. With f = 90 and s = 900, modes 0,
    // 7 and 10 put tpages 0-89 on the fast tier and 90-989 on the slow one; modes 1, 6 and 11 put
    // 0-899 on the slow tier and 900-989 on the fast one.
    switch (td->init) {
        case 0:
        case 7:
        case 10:
            run(0, f, 0, hot_excl);
            run(f, s, 1, cold_excl);
            break;
        case 1:
        case 6:
        case 11:
            run(0, s, 1, cold_excl);
            run(s, f, 0, hot_excl);
            break;
        case 2: {
            // Split mode puts the slow run between two fast ones. With 99 fast vpages, 3 excluded
            // and 6 for the cache, the split is 33: tpages 0-32 take vpages 3-35, and after the
            // slow pages f2 = 57 tpages take vpages 36-92, ending just below the cache pages at
            // 93.
            td->split_page = td->vpages[0] / 3;
            qx_printk_level("qx_vmap: split mode, split page at %Xh\n", td->split_page);
            uint32_t f2 = td->vpages[0] - td->split_page - hot_excl - td->h_cpages;
            run(0, td->split_page, 0, hot_excl);
            run(td->split_page, s, 1, cold_excl);
            run(td->split_page + s, f2, 0, hot_excl + td->split_page);
            break;
        }
        default:
            qx_printk_level("qx_vmap: *** error, bad init mode %d\n", (int)td->init);
            return QX_ERROR_INVALID;
    }
    return 0;
}

// Builds a whole new map: first the pages above cbase, then the host pages by mode, then the check
// values. The return value carries the tiered layout's errors; the other branches leave it at 0.
int32_t qx_vmap_init(tdisk* td) {
    qx_printk_level("qx_vmap: Initializing vmap: tdisk[%d] mode = %d init_mode = %d\n", td->num, (int)td->mode,
                    (int)td->init);
    if (td->cpages || td->ct_pages)
        qx_vmap_init_copy_tier(td, td->debug);
    else
        qx_printk_level("qx_vmap: skipping cache page setup: cp=%xh copy_pages=%Xh\n", 0u, 0u);
    int32_t result = 0;
    switch (td->mode) {
        case QX_MODE_SINGLE: {
            // Init mode 1 goes to the slow tier like 6: the check values and the linear count treat them alike.
            uint32_t t = (td->init == 6 || td->init == 1) ? 1 : 0;
            uint32_t ex = QX_EXCLUDED(td, t);
            // Counts the vpages left for host pages once the cache pages and the excluded vpages
            // are taken off the tier.
            uint32_t n = td->vpages[t] - td->cpages - ex;
            // These modes keep as many pages as they can on the vpage of the same number. The
            // first ex vpages are excluded, so tpages 0 to ex - 1 move to the end. With 100
            // vpages, 2 cache pages and ex = 3, n is 95: tpages 0-2 take vpages 95-97, and tpages
            // 3-94 stay on 3-94.
            if (td->init == 6 || td->init == 7) {
                qx_printk_level("qx_vmap: init tpage start: %Xh numpages: %Xh => tier %u vpage_start: %Xh\n", 0u, ex, t, n);
                qx_vmap_init_linear(td, 0, ex, t, n);
                qx_printk_level("qx_vmap: init tpage start: %Xh numpages: %Xh => tier %u vpage_start: %Xh\n", ex, n - ex, t,
                                ex);
                qx_vmap_init_linear(td, ex, n - ex, t, ex);
            } else {
                // The plain layout shifts each page by the excluded count instead: in the same
                // example tpages 0-94 take vpages 3-97.
                qx_printk_level("qx_vmap: init tpage range %Xh to %Xh to tier %u vpage_start %Xh\n", 0u, n - 1, t, ex);
                qx_vmap_init_linear(td, 0, n, t, ex);
            }
            break;
        }
        case QX_MODE_TIERED:
            result = qx_vmap_init_tiers(td);
            break;
        case QX_MODE_COPYTIER:
        case QX_MODE_RESERVE: {
            auto run = [&](uint32_t start, uint32_t n, uint32_t tier, uint32_t v) {
                qx_printk_level("qx_vmap: init CT tpage range %Xh to %Xh to tier %u vpage_start %Xh\n", start,
                                start + n - 1, tier, v);
                qx_vmap_init_linear(td, start, n, tier, v);
            };
            uint32_t ex1 = QX_EXCLUDED(td, 1), ex0 = QX_EXCLUDED(td, 0);
            // Host pages from ex1 up keep their own number as slow vpage, and the first ex1 move
            // past the end. With ex1 = 2 and 100 host pages, tpages 0-1 take slow vpages 100-101,
            // tpages 2-99 stay in place, and tpage 100, the first beyond the host pages, takes
            // 102.
            if (td->init == 5 || td->init == 8) {
                run(0, ex1, 1, td->pages);
                run(ex1, td->pages - ex1, 1, ex1);
                run(td->pages, 1, 1, td->pages + ex1);
                // No host page starts on the fast tier here, so the whole copy tier counts as
                // free.
                td->free_page_count = td->ct_pages;
            } else if (td->init == 9) {
                if (td->status != QX_TD_DEGRADED) {
                    // With maxpages 1000 and 100 copy-tier pages, tpages 0-99 start on the fast
                    // tier and 100-899 on slow vpages from ex1 + 100. The slow vpages ex1 to ex1 +
                    // 99 are held by tpages 900-999, written earlier by qx_vmap_init_copy_tier.
                    run(0, td->ct_pages, 0, ex0);
                    // The copy-tier pages hold the first slow pages from the slow tier's excluded count, so
                    // the slow run follows them from there (the same count as the fast tier's when equal).
                    run(td->ct_pages, td->maxpages - 2 * td->ct_pages, 1, ex1 + td->ct_pages);
                    td->free_page_count = 0;
                }
            } else {
                run(0, td->maxpages - td->ct_pages, 1, ex1);
                td->free_page_count = td->ct_pages;
            }
            break;
        }
        default:
            qx_printk_level("qx_vmap: *** error, init vmap called with bad mode %d\n", (int)td->mode);
            break;
    }
    // The check values depend on td->init, so they are computed once the mode is settled.
    qx_vmap_calc_checksums(td);
    td->count = 0;
    return result;
}

// Turns each host page that sits on the fast tier back to its slow vpage by exchanging entries
// with its copy-tier page. The loop rewrites the map and moves no data, so the slow copies must be
// current beforehand. Returns the number of pages that could not be turned back; these stay on the
// fast tier.
uint32_t qx_vmap_drop_copies(tdisk* td) {
    QX_ASSERT(td->mode == QX_MODE_COPYTIER);
    const uint32_t ex0 = QX_EXCLUDED(td, 0);
    uint32_t dropped = 0, homeless = 0;
    for (uint32_t tp = 0; tp < td->pages && tp < td->cbase; tp++) {
        if (qx_tpage_get_tier(td, tp) != 0) continue;
        // Taken before the entry is rewritten, because it both locates the partner and becomes the
        // partner's new vpage.
        const uint32_t fvp = qx_tpage_get_vpage(td, tp);
        // The copy-tier page of a fast vpage holds the slow vpage of the page copied there.
        const uint64_t ct = (uint64_t)td->cbase - ex0 + fvp;
        // A fast vpage's distance from ex0 is its index among the copy-tier pages: with cbase 900,
        // ex0 4 and fvp 10, the partner is tpage 906. A vpage below ex0 would point below cbase,
        // at a host page, and a partner not on tier 1 records no slow vpage, so both are counted
        // as homeless.
        if (fvp < ex0 || ct >= td->maxpages || qx_tpage_get_tier(td, (uint32_t)ct) != 1) {
            homeless++;
            continue;
        }
        // This order matters: the slow vpage is read out of the partner's entry before the next
        // line overwrites it. For a moment both entries name the same slow vpage.
        raw_set(td, tp, 1, qx_tpage_get_vpage(td, (uint32_t)ct));
        raw_set(td, (uint32_t)ct, 0, fvp);
        dropped++;
    }
    // Free pages are counted afresh from the map, because a copy-tier page on tier 0 is a free
    // one. Partners of homeless pages are thereby judged by their real state.
    uint32_t free_pages = 0;
    for (uint32_t i = 0; i < td->ct_pages && td->cbase + i < td->maxpages; i++)
        if (qx_tpage_get_tier(td, td->cbase + i) == 0) free_pages++;
    td->free_page_count = free_pages;
    td->promote_cpage_count = 0;
    qx_vmap_calc_checksums(td);
    qx_init_prv0_counters(td);
    qx_printk_level("qx_vmap: tdisk[%d] copies given up: %u page(s) back on their slow vpages, %u copy-tier page(s) "
                    "free\n", (int)td->num, dropped, free_pages);
    if (homeless)
        qx_printk_level("qx_vmap: *** error, tdisk[%d] %u page(s) on its copy tier have no slow vpage recorded\n",
                        (int)td->num, homeless);
    return homeless;
}

// Returns the number of non-empty entries, 0 for an empty table, or a negative code for the first
// bad entry. Only where a run starts is checked, not where it ends; apply_table cuts off tpages
// beyond the host pages.
int32_t qx_vmap_check_init_table(zid* z, tdisk* td) {
    qx_vmap_init_table* tab = qx_vmap_init_table_of(z);
    if (!tab) return -1;
    int32_t valid = 0;
    for (uint32_t i = 0; i < QX_VMAP_INIT_ENTRIES; i++) {
        // A page count of 0 marks an unused slot, which may stand between used ones, so the scan
        // goes on to the end of the table.
        if (tab->pages[i] == 0) continue;
        if (tab->start_tpage[i] >= td->maxpages) {
            qx_printk_level("qx_vmap: *** error, init vmap: [%d] startpage %X >= t->maxpages %X\n", (int)i,
                            tab->start_tpage[i], td->maxpages);
            return -1;
        }
        uint32_t t = tab->tier[i];
        if (t > 1) {
            qx_printk_level("qx_vmap: *** error, init vmap: [%d] tier %d >= %d\n", (int)i, (int)t, 2);
            return -2;
        }
        uint32_t v = td->vdiskmap[t];
        if (v < QX_MAX_VDISKS && z->vdisks && tab->start_vpage[i] >= z->vdisks[v].maxpages) {
            qx_printk_level("qx_vmap: *** error, init vmap: entry %d: start vpage %Xh >= vdisk[%d] tier=%u v->maxpages=%Xh\n",
                            (int)i, tab->start_vpage[i], (int)v, t, z->vdisks[v].maxpages);
            // The code tells the tier apart: -3 for a start vpage outside tier 0, -4 for tier 1.
            return -3 - (int32_t)t;
        }
        valid++;
    }
    return valid;
}

namespace {

// Lays out every entry of the table, each run stopped at the visible pages and at the tier's pages.
void apply_table(tdisk* td, const qx_vmap_init_table* tab, uint32_t per_tier[2], bool announce) {
    for (uint32_t i = 0; i < QX_VMAP_INIT_ENTRIES; i++) {
        if (tab->pages[i] == 0) continue;
        uint32_t t = tab->tier[i];
        if (t > 1) continue;
        // Counts entries of the tier, not pages. The single-mode check in qx_vmap_init_custom
        // needs no more than whether a tier occurs at all.
        per_tier[t]++;
        uint32_t s = tab->start_tpage[i];
        if (announce)
            qx_printk_level("qx_vmap: init[%d] tps=%X tpe=%x vps=%X tier=%u\n", (int)i, s, s + tab->pages[i] - 1,
                            tab->start_vpage[i], t);
        qx_page_progress progress;
        qx_page_progress_start(&progress, td, "custom page map", tab->pages[i]);
        for (uint32_t k = 0; k < tab->pages[i]; k++) {
            // Computed in 64 bits, so a long run cannot wrap round to low tpages; it ends at the
            // first page beyond the host's. Entries are applied in table order, so where two
            // overlap the later one stands.
            uint64_t tp = (uint64_t)s + k;
            if (tp >= td->pages || tp >= td->maxpages) break;
            qx_tpage_set_tier(td, (uint32_t)tp, t);
            qx_tpage_set_vpage(td, (uint32_t)tp, tab->start_vpage[i] + k);
            qx_page_progress_tick(&progress, k + 1);
        }
    }
}

}  // namespace

// Maps the pages above cbase for a custom or remapped layout. Unlike qx_vmap_init_copy_tier it has
// no special form for init mode 9, falls back to tier 1 when cdev is out of range, and leaves the
// promoter's count alone.
void qx_map_cache_pages(tdisk* td, int32_t print) {
    zid* z = qx_global_zid;
    if (td->mode == QX_MODE_SINGLE || td->mode == QX_MODE_TIERED) {
        map_tiered_cache_pages(td, print, "      cpage[%d]: vdev=%d, v[%d]page=0x%x\n");
    } else if (td->mode == QX_MODE_COPYTIER || td->mode == QX_MODE_RESERVE) {
        td->cbase = td->maxpages - td->ct_pages;
        // With 1,000 slow vpages and 8 excluded, top is 992; with one slow cache page, tpage 991
        // is put on slow vpage 992. When nothing is excluded, top equals the tier's size and no
        // entry is written.
        uint32_t top = td->vpages[1] - QX_EXCLUDED(td, 1);
        // A slow vpage at or past the tier's end would give the map an entry no device holds.
        if (top >= td->c_cpages && top < td->vpages[1] && top - td->c_cpages < td->maxpages)
            raw_set(td, top - td->c_cpages, 1, top);
        uint32_t tier = td->cdev > 1 ? 1u : td->cdev;
        uint32_t first = vdisk_excluded(z, td, tier);
        for (uint32_t i = 0; i < td->ct_pages; i++) raw_set(td, td->cbase + i, tier, first + i);
        if (print)
            qx_printk_level("      cpages[%u-%u]: vdev=%d, v[%d]page[%Xh-%Xh]=[%Xh-%Xh]\n", td->cbase,
                            td->cbase + td->ct_pages - 1, (int)tier, (int)tier, first, first + td->ct_pages - 1, first,
                            first + td->ct_pages - 1);
    } else {
        td->cbase = td->maxpages;
        td->h_cpages = td->c_cpages = 0;
    }
}

// Builds the map from the runs in the setup table. A table that fails its check or is empty gives
// -86 before a host page is touched, whereas the mixed-tier error of single mode comes after the
// entries were written, so the caller must not use the map after any error.
int32_t qx_vmap_init_custom(tdisk* td) {
    zid* z = qx_global_zid;
    qx_printk_level("qx_setup: initializing custom pagemap ...\n");
    if (td->cpages) qx_map_cache_pages(td, td->debug);
    qx_vmap_init_table* tab = qx_vmap_init_table_of(z);
    int32_t n = tab ? qx_vmap_check_init_table(z, td) : -1;
    // The table's own count is refreshed on each attempt, and set to 0 when the check fails so
    // that no earlier count survives.
    if (tab) tab->entries = n > 0 ? (uint32_t)n : 0;
    if (n < 1) {
        qx_printk_level("qx_setup: *** error, bad tdisk_setup map_init_entries check, returned %d\n", (int)n);
        return -86;
    }
    uint32_t per_tier[2] = {0, 0};
    apply_table(td, tab, per_tier, false);
    // A single drive lives on one tier, and td->init records which: 6 for the slow one, 7 for the
    // fast one. It must be set before the checksums below, which choose the tier by it.
    if (td->mode == QX_MODE_SINGLE) {
        if (per_tier[1] && !per_tier[0]) {
            td->init = 6;
        } else if (per_tier[0] && !per_tier[1]) {
            td->init = 7;
        } else {
            qx_printk_level("qx_setup: *** error, custom map for single mode tdisk has multiple tiers...\n");
            return QX_ERROR_INVALID;
        }
    } else if (td->mode == QX_MODE_COPYTIER || td->mode == QX_MODE_RESERVE) {
        // Each host page on the fast tier uses up one copy-tier page: with 100 such pages and 30
        // in use, 70 are free. The subtraction stops at 0, since a custom table may place more
        // pages there than the copy tier has.
        uint32_t fast = 0;
        uint32_t visible = td->pages < td->maxpages ? td->pages : td->maxpages;
        for (uint32_t tp = 0; tp < visible; tp++)
            if (qx_tpage_get_tier(td, tp) == 0) fast++;
        td->free_page_count = td->ct_pages > fast ? td->ct_pages - fast : 0;
    }
    qx_vmap_calc_checksums(td);
    return 0;
}

// Builds a map whose first tpages lie near the end of the slow tier, by filling the shared setup
// table with computed runs and applying it like a custom one. It overwrites whatever the table
// held.
int32_t qx_vmap_init_remap(tdisk* td) {
    zid* z = qx_global_zid;
    qx_printk_level("qx_setup: initializing pellmor pdisk remap pagemap ...\n");
    vdisk* vd = z ? qx_get_tier_vdisk_ptr(z, td, 0) : nullptr;
    pdisk* pd = vd ? qx_get_pdisk_ptr(z, vd, 0) : nullptr;
    // page_sectors is the divisor below, so it must not be 0, and the member has to belong to this
    // drive before its remap offset is used.
    if (!pd || pd->page_sectors == 0 || pd->tnum != (int32_t)td->num) {
        qx_printk_level("qx_vmap: *** error init pellmor vmap - pagesize not set or p->tnum %u not set\n",
                        pd ? (uint32_t)pd->tnum : 255u);
        return -1;
    }
    if (td->cpages) qx_map_cache_pages(td, td->debug);
    // n is the number of whole pages before the remap offset, and b places them directly below the
    // slow cache pages. d leaves room for h more pages below b. With 100 fast and 1,000 slow
    // vpages, h_cpages 2, c_cpages 3 and n = 10: b = 987, v0 = 98 and d = 985.
    uint32_t n = (uint32_t)(pd->remap_off / pd->page_sectors);
    uint32_t b = td->vpages[1] - td->c_cpages - n;
    uint32_t v0 = td->vpages[0] - td->h_cpages;
    uint32_t h = td->h_cpages;
    uint32_t d = b - h;
    qx_printk_level("qx_vmap: pellmor remap VMAP setup params: vp_remap_base=%Xh numpages=%Xh v0cp=%Xh v0cp_dest=%Xh\n", b,
                    n, v0, d);
    qx_vmap_init_table* tab = qx_vmap_init_table_of(z);
    if (!tab) return -86;
    // Clearing the whole table gives the unused slots a page count of 0, so the check and the
    // layout skip them and no run of an earlier table is applied.
    memset(tab, 0, sizeof *tab);
    // With the numbers above, tpages 0-9 go to slow vpages 987-996, 10-107 to fast 0-97, 108-109
    // to slow 985-986 and 110-1094 to slow 0-984. These four runs use each vpage below the cache
    // pages once; the fifth starts at tpage 1095, where they end.
    const uint32_t st[5] = {0, n, n + v0, n + v0 + h, n + v0 + h + d};
    const uint32_t np[5] = {n, v0, h, d, h};
    const uint8_t ti[5] = {1, 0, 1, 1, 1};
    const uint32_t sv[5] = {b, 0, d, 0, 0};
    for (int i = 0; i < 5; i++) {
        tab->start_tpage[i] = st[i];
        tab->pages[i] = np[i];
        tab->tier[i] = ti[i];
        tab->start_vpage[i] = sv[i];
    }
    int32_t valid = qx_vmap_check_init_table(z, td);
    tab->entries = valid > 0 ? (uint32_t)valid : 0;
    if (valid < 1) {
        qx_printk_level("qx_setup: *** error, bad pellmor map_init_entries check, returned %d\n", (int)valid);
        return -86;
    }
    uint32_t per_tier[2] = {0, 0};
    apply_table(td, tab, per_tier, true);
    qx_vmap_calc_checksums(td);
    return 0;
}

// Computes what the sums over a correct map should be, from the tier sizes, excluded counts and
// init mode, without reading the map. Exchanging two pages changes neither sum, so the values stay
// valid while pages move between tiers. A change of a tier's size or excluded count calls for a
// new computation.
void qx_vmap_calc_checksums(tdisk* td) {
    qx_printk_level("qx_vmap: calculating checksums for t=%u...\n", td->num);
    td->vdevchk = 0;
    td->vpagechk = 0;
    uint32_t ex0 = QX_EXCLUDED(td, 0), ex1 = QX_EXCLUDED(td, 1);
    if (td->mode == QX_MODE_SINGLE) {
        for (uint32_t t = 0; t < 2; t++)
            qx_printk_level("qx_vmap: tier %d: vdiskmap=%u, vpages=%Xh, vsize=%llXh ex_v=%Xh\n", (int)t, td->vdiskmap[t],
                            td->vpages[t], (unsigned long long)td->vsize[t], QX_EXCLUDED(td, t));
        if (td->init == 6 || td->init == 1) {
            // A slow page adds its tier number 1 and a fast page adds 0, so the tier sum is simply
            // the count of slow pages in use. The vpage sum runs from the first vpage not
            // excluded: with 5 vpages and 2 excluded it is 2 + 3 + 4 = 9.
            td->vdevchk = td->vpages[1] - ex1;
            td->vpagechk = range_sum(ex1, td->vpages[1]);
        } else {
            td->vpagechk = range_sum(ex0, td->vpages[0]);
        }
        qx_printk_level("qx_vmap: chksum computed single mode t=%d v=%d init=%d devchk=%Xh pagechk=%llXh\n", td->num,
                        (int)td->vdiskmap[0], (int)td->init, td->vdevchk, (unsigned long long)td->vpagechk);
    } else if (td->mode == QX_MODE_TIERED || td->mode == QX_MODE_COPYTIER || td->mode == QX_MODE_RESERVE) {
        td->vdevchk = td->vpages[1] - ex1;
        td->vpagechk = range_sum(ex0, td->vpages[0]) + range_sum(ex1, td->vpages[1]);
        qx_printk_level("qx_vmap: chksum computed t=%d mode=%d init=%d devchk=%Xh pagechk=%llXh\n", td->num,
                        (int)td->mode, (int)td->init, td->vdevchk, (unsigned long long)td->vpagechk);
    } else {
        return;
    }
    if (td->vpagechk == 0) {
        qx_printk_level("qx_vmap: ** warning, computed pagecheck sum is zero:\n");
        for (uint32_t t = 0; t < 2; t++)
            qx_printk_level("qx_vmap: tier %d: vdiskmap=%u, vpages=%Xh, vsize=%llXh ex_v=%Xh\n", (int)t, td->vdiskmap[t],
                            td->vpages[t], (unsigned long long)td->vsize[t], QX_EXCLUDED(td, t));
    }
}

// Slots counted per pass of the duplicate scan: a 4 MiB table.
#define QX_DUP_WINDOW_SLOTS (1ull << 20)

// Returns 0 for no duplicates, the pair count otherwise, or an error when the table cannot be
// allocated. It looks at tpages 0 to count - 1, so a duplicate held by a page beyond count goes
// unseen.
int32_t qx_vmap_find_duplicates(tdisk* td, uint32_t count) {
    qx_printk_level("qx_vmap: Scanning for duplicate tpage entries in RAM tables ...\n");
    if (count == 0) {
        qx_printk_level("qx_vmap: Found %d duplicates\n", 0);
        return 0;
    }
    if (count > td->maxpages) count = td->maxpages;
    // One count per (tier, vpage) in place of comparing every pair: a (tier, vpage) held by k tpages
    // gives k x (k - 1), the pair count seen from both sides. Entries outside the tiers cannot share a
    // slot of a valid map and are left to the checksums.
    uint64_t slots = (uint64_t)td->vpages[0] + td->vpages[1];
    // A zero-slot map is answered before the allocation, which would otherwise ask for a table of
    // no size.
    if (slots == 0) return 0;
    // The counts go window by window: one window's table stays well inside one large-memory heap
    // (8 MiB), whatever the drive's size; a drive of more slots takes a pass over its pages per window.
    const uint64_t window = slots < QX_DUP_WINDOW_SLOTS ? slots : QX_DUP_WINDOW_SLOTS;
    uint32_t* seen = static_cast<uint32_t*>(qx_wrap_malloc(nullptr, (uint32_t)(window * 4), QX_MEM_LARGE, 1));
    if (!seen) return QX_ERROR_NOMEM;
    // Gives each (tier, vpage) its own slot, the fast tier first: with 100 fast vpages, slow vpage
    // 5 is slot 105. The bounds check keeps a bad fast vpage from running into the slow tier's
    // slots.
    auto slot_of = [&](uint32_t tp, uint64_t* out) {
        int32_t t = qx_tpage_get_tier(td, tp);
        uint32_t v = qx_tpage_get_vpage(td, tp);
        if (t < 0 || t > 1 || v >= td->vpages[t]) return false;
        *out = (t == 0 ? 0 : td->vpages[0]) + (uint64_t)v;
        return true;
    };
    uint64_t dups = 0;
    uint32_t printed = 0;
    for (uint64_t base = 0; base < slots; base += window) {
        // The first window relies on the table being zeroed at allocation; later ones must clear
        // the counts of the window before.
        if (base) memset(seen, 0, (size_t)window * 4);
        for (uint32_t tp = 0; tp < count; tp++) {
            uint64_t s;
            if (slot_of(tp, &s) && s >= base && s - base < window) seen[s - base]++;
        }
        // A second pass is needed because a slot's count is final only after all pages were seen.
        // Three tpages on one vpage add 2 each, 6 in all. Skipping counts below 2 also keeps the
        // subtraction from wrapping if an entry changes between the passes.
        for (uint32_t tp = 0; tp < count; tp++) {
            uint64_t s;
            if (!slot_of(tp, &s) || s < base || s - base >= window || seen[s - base] < 2) continue;
            dups += seen[s - base] - 1;
            if (td->debug && printed < 20) {
                printed++;
                qx_printk_level("qx_vmap: Duplicate tpage vmap entries @ tpage %Xh: tpage=%Xh {tier=%u vpage=%Xh}\n", tp,
                                tp, (uint32_t)qx_tpage_get_tier(td, tp), qx_tpage_get_vpage(td, tp));
            }
        }
    }
    qx_wrap_dealloc(nullptr, seen);
    // Held at the largest int32_t so that a very large pair count does not turn negative in the
    // conversion.
    int32_t result = dups > 0x7FFFFFFF ? 0x7FFFFFFF : (int32_t)dups;
    qx_printk_level("qx_vmap: Found %d duplicates\n", result);
    return result;
}

// The range check has to come first: the duplicate scan passes over entries outside the tiers, so
// alone it would accept a map full of them. Only a scan result of exactly 0 passes.
bool qx_vmap_whole(tdisk* td) {
    for (uint32_t tp = 0; tp < td->maxpages; tp++) {
        int32_t t = qx_tpage_get_tier(td, tp);
        if (t < 0 || t > 1 || qx_tpage_get_vpage(td, tp) >= td->vpages[t]) return false;
    }
    return qx_vmap_find_duplicates(td, td->maxpages) == 0;
}

// Finds the vpage that the first cache page takes in a linear map: the highest one from e up that
// is neither tpage 0's place, cbase, nor in the host pages' run. With V = 100, e = 0, cbase and
// pages both 99, vpage 99 is tpage 0's, 1-98 are the run, and the result is 0. V means none is
// left.
uint32_t qx_linear_cache_vpage(const tdisk* td, uint32_t t) {
    if (t > 1) return 0;
    const uint32_t V = td->vpages[t], e = QX_EXCLUDED(td, t), first = e > 1 ? e : 1;
    // The comparison uses v before the decrement, so the body sees V - 1 down to e and the loop
    // ends without wrapping even when e is 0.
    for (uint32_t v = V; v-- > e;) {
        if (v == td->cbase) continue;
        if (v >= first && v < td->pages) {
            v = first;  // the host pages' run; the loop goes on below it
            continue;
        }
        return v;
    }
    return V;
}

// Counts the pages of a single drive that are off their linear place: tpage 0 on vpage cbase, the
// first cache page where qx_linear_cache_vpage says, the others on their own number. 0 means fully
// linear. A wrong mode or tier returns maxpages.
uint32_t qx_get_none_linear_pages_single_mode(tdisk* td) {
    if (td->mode != QX_MODE_SINGLE) {
        qx_printk_level("qx_vmap: qx_get_none_linear_pages_single_mode: wrong mode %d\n", (int)td->mode);
        return td->maxpages;
    }
    int32_t t = (td->init == 6 || td->init == 1) ? 1 : 0;
    uint32_t count = 0;
    int32_t t0 = qx_tpage_get_tier(td, 0);
    if (t0 != t) {
        qx_printk_level("qx_vmap: qx_get_none_linear_pages_single_mode: bad tier %d vs %d for tpage 0\n", (int)t0, (int)t);
        return td->maxpages;
    }
    if (qx_tpage_get_vpage(td, 0) != td->cbase) {
        qx_printk_level("qx_vmap: non-aligned tpage0: %d, %Xh\n", (int)t0, qx_tpage_get_vpage(td, 0));
        count++;
    }
    // When cbase equals maxpages the drive has no cache page, and reading an entry there would be
    // out of range.
    if (td->cbase < td->maxpages) {
        int32_t tc = qx_tpage_get_tier(td, td->cbase);
        if (tc != t) {
            qx_printk_level("qx_vmap: qx_get_none_linear_pages_single_mode: bad tier %d vs %d for cache tpage 0\n", (int)tc,
                            (int)t);
            return td->maxpages;
        }
        if (qx_tpage_get_vpage(td, td->cbase) != qx_linear_cache_vpage(td, (uint32_t)t)) {
            qx_printk_level("qx_vmap: non-aligned cache tpage %Xh: %d, %Xh\n", td->cbase, (int)tc,
                            qx_tpage_get_vpage(td, td->cbase));
            count++;
        }
    }
    // tpage 0's place is `cbase`, counted above, also when the tier excludes no page
    uint32_t shown = 0, tp = QX_EXCLUDED(td, t) > 1 ? QX_EXCLUDED(td, t) : 1;
    uint32_t end = td->pages < td->maxpages ? td->pages : td->maxpages;
    // With 3 excluded pages the walk starts at tpage 3: vpages 1 and 2 are excluded, so tpages 1
    // and 2 cannot lie on their own number and are not counted. Printing stops after 20 pages, the
    // counting does not.
    for (; tp < end; tp++) {
        int32_t tt = qx_tpage_get_tier(td, tp);
        if (tt != t) {
            qx_printk_level("qx_vmap: qx_get_none_linear_pages_single_mode: bad tier %d vs %d for tpage %Xh\n", (int)tt,
                            (int)t, tp);
            return td->maxpages;
        }
        uint32_t v = qx_tpage_get_vpage(td, tp);
        if (v == tp) continue;
        count++;
        if (td->debug && shown < 20) {
            qx_printk_level("qx_vmap: non-aligned tpage %Xh: %d, %Xh\n", tp, (int)tt, v);
            if (++shown == 20) qx_printk_level("qx_vmap: ... limiting list to 20 ...\n");
        }
    }
    qx_printk_level("qx_vmap: linear check: non-linear pages=%Xh last tpage checked is %Xh\n", count, tp ? tp - 1 : 0);
    return count;
}

namespace {

// Validates the map against one member and returns 0 to 2 problems: one for a read error or
// mismatches, one more when the member carries error counts of its own. vmap_check_result is
// overwritten by each call, so it shows the last member checked.
int32_t check_member(zid* z, tdisk* td, pdisk* pd) {
    if (td->debug >= 1)
        qx_printk_level(" => Initiating background vmap tables check t=%d v=%d d=%d...\n", td->num,
                        (int)td->vdiskmap[0], pd->num);
    int32_t rc = qx_ddf_vmap_validate(td, pd, 0);
    td->vmap_check_result = rc;
    int32_t problems = 0;
    if (rc < 0) {
        qx_printk_level("qx_setup: *** error checking vmap t=%d - failed with read error %d\n", td->num, rc);
        z->ddf_read++;
        problems++;
    } else if (rc > 0) {
        qx_printk_level("qx_setup: *** error checking vmap t=%d - failed with 0x%x (%d) mismatches\n", td->num, rc, rc);
        z->mismatch++;
        problems++;
    }
    if (pd->p_vmap_error || pd->vmap_chksum_errors) problems++;
    // Added to the drive's total, so a caller that wants the flags of one round must clear them
    // first, as qx_vmap_background_check does.
    td->vmap_flags += pd->vmap_flags;
    return problems;
}

}  // namespace

// Checks at most one member of each tier per call and moves on to the next member at the following
// call, which spreads the reading over many calls. Returns the problems found, or -1 when the
// engine is not running or scans are off.
int32_t qx_vmap_background_check(tdisk* td) {
    zid* z = qx_global_zid;
    if (!z || !z->run || !z->scans_active) return -1;
    td->vmap_flags = 0;
    int32_t problems = 0;
    for (uint32_t tier = 0; tier < 2; tier++) {
        vdisk* vd = qx_get_tier_vdisk_ptr(z, td, tier);
        if (!vd || vd->nump == 0) continue;
        // Wraps the turn and also catches an index left over from a larger member count. With 4
        // members the calls check 0, 1, 2, 3 and then 0 again.
        if (vd->vmap_check_index >= vd->nump || vd->vmap_check_index >= QX_MAX_VDISK_MEMBERS) vd->vmap_check_index = 0;
        pdisk* pd = qx_get_pdisk_ptr(z, vd, vd->vmap_check_index);
        // Advanced before the checks below, so a missing, disabled or mismatched member loses its
        // turn instead of stopping the rotation.
        vd->vmap_check_index++;
        if (!pd) {
            qx_printk_level("qx_vmap: *** error checking vmap, bad pdisk pointer for tdisk %d\n", td->num);
            continue;
        }
        if (pd->ddf_vmap_cnt_disable) continue;
        if (pd->tnum != (int32_t)td->num) {
            qx_printk_level("qx_vmap: *** error, cvt pdisk[%d] tnum=%d vs. tdisk[%d] mismatch\n", pd->num, (int)pd->tnum,
                            td->num);
            continue;
        }
        problems += check_member(z, td, pd);
    }
    return problems;
}

// Checks one given member at once, outside the rotation. It does not clear vmap_flags, so the
// member's flags add to those already there.
int32_t qx_vmap_check_tdisk(tdisk* td, pdisk* pd) {
    zid* z = qx_global_zid;
    if (!z || !td || !pd || pd->tnum < 0 || pd->tnum >= (int32_t)QX_MAX_TDISKS) {
        qx_printk_level("qx_setup: *** error checking vmap, no tdisk on this pdisk - exiting\n");
        return QX_ERROR_INVALID;
    }
    return check_member(z, td, pd);
}
