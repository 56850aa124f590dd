// Drives that change shape: tiers added and removed, init-mode changes, the reserve reset and expansion.
//
// Every operation first decides every refusal (geometry, the 28-bit page limit, members' metadata room,
// memory) and only then edits the drive; the page-map edits never move a tpage that holds host data.
#include "qx_convert.h"

#include <cstring>

#include "qx_create.h"
#include "qx_ddf_vmap.h"
#include "qx_ddf_layout.h"
#include "qx_engine.h"
#include "qx_error.h"
#include "qx_hlun.h"
#include "qx_import.h"
#include "qx_intent.h"
#include "qx_malloc.h"
#include "qx_meta_update.h"
#include "qx_mgmt.h"
#include "qx_pqueue.h"
#include "qx_pscan.h"
#include "qx_quiesce.h"
#include "qx_shape_keep.h"
#include "qx_vmap.h"
#include "qx_vmap_layout.h"

namespace {

constexpr uint32_t kInitModes = 14;        // init modes 0-13
constexpr uint32_t kNoWeight = 0xFFFFFFFFu;  // low-activity region value: none yet
constexpr uint32_t kRegionShift = 6;       // 64 page regions
constexpr uint32_t kMaxSpares = 64;        // cache pages a reserve reset re-seats
constexpr uint32_t kVisibleTierOnly = 1;   // cache pages a single drive keeps
constexpr uint32_t kFastLimitNoRegions = 512;  // per-region fast-page limit of a drive without regions
constexpr uint32_t kBitsPerByte = 8;

bool full_init(uint32_t m) { return m == 0 || m == 1 || m == 2 || m == 5; }
bool slow_reserve(uint32_t m) { return m == 6 || m == 7; }
bool fast_reserve(uint32_t m) { return m == 10 || m == 11; }

uint32_t sub_clamped(uint32_t a, uint32_t b, uint32_t c) {
    uint64_t s = (uint64_t)b + c;
    return a > s ? (uint32_t)(a - s) : 0;
}

uint32_t page_bytes(const tdisk* td) { return (uint32_t)td->sector_size * td->pagesize; }

// Pages of the tier device in the drive's pages, as binding it will count them.
uint32_t vdisk_tier_pages(const tdisk* td, const vdisk* vd) {
    uint32_t pb = page_bytes(td);
    return pb ? (uint32_t)(vd->maxaddr / pb) : 0;
}

bool page_count_ok(const tdisk* td, uint64_t maxpages) {
    uint32_t ppr = td->vmap_numpages_per_region;
    return maxpages <= QX_VPAGE_LIMIT && ppr && maxpages / ppr + 1 <= QX_VMAP_MAX_REGIONS;
}

// Every member of the drive's tiers (and of `extra`) must take a map of `maxpages` entries below its
// counter record; tried on copies of the members. 0; -73 a member missing; -14 a map too large.
int32_t members_take_map(zid* z, tdisk* td, vdisk* extra, uint32_t maxpages) {
    vdisk* list[3] = {qx_get_tier_vdisk_ptr(z, td, 0), qx_get_tier_vdisk_ptr(z, td, 1), extra};
    uint32_t saved = td->maxpages;
    td->maxpages = maxpages;
    int32_t rc = 0;
    for (uint32_t i = 0; i < 3 && rc == 0; i++) {
        vdisk* vd = list[i];
        for (uint32_t m = 0; vd && m < vd->nump && m < QX_MAX_VDISK_MEMBERS && rc == 0; m++) {
            pdisk* pd = qx_get_pdisk_ptr(z, vd, m);
            if (!pd) {
                qx_printk_level("qx_convert: *** error updating tdisk metadata: bad pdisk pointer: vp=%d\n", (int)m);
                rc = QX_ERROR_MEMBER;
            } else if (pd->ddf_secsize) {
                pdisk trial = *pd;
                if (qx_convert_metadata_pointers(&trial, td) == QX_ERROR_METADATA_GUARD) {
                    qx_log_ret_printf("*** Error, tDrive[%d] page map does not fit the metadata of pDrive[%d]\n",
                                      (int)td->num, (int)pd->num);
                    rc = QX_ERROR_METADATA_GUARD;
                }
            }
        }
    }
    td->maxpages = saved;
    return rc;
}

// Map and counter memory for `added` more tpages; a failure keeps nothing of the growth.
int32_t grow_tables(tdisk* td, uint32_t added) {
    uint32_t need = (uint32_t)(((uint64_t)td->maxpages + added) / td->vmap_numpages_per_region + 1);
    if (need <= td->vmap_numregions) {
        qx_printk_level("qx_convert: sufficient memspace exists to expand with existing mem allocation\n");
        qx_printk_level("qx_convert: need npmr=%u, avail npmr=%u\n", need, td->vmap_numregions);
        return 0;
    }
    qx_printk_level("qx_convert: increasing mem alloc: new %u old: %u\n", need, td->vmap_numregions);
    if (qx_malloc_more_vmap(td, added) != 0) {
        qx_printk_level("qx_convert: *** error, allocating vmap memory for new pages\n");
        return QX_ERROR_NOMEM;
    }
    if (qx_malloc_more_page_counters(td, added) != 0) {
        qx_free_more_vmap(td, need, need);
        qx_printk_level("qx_convert: *** error, allocating counter memory for new pages\n");
        return QX_ERROR_NOMEM;
    }
    td->vmap_numregions = need;
    return 0;
}

// One map entry with its counters, rigidity and reference word reset (the page holds no request).
int32_t seat_page(tdisk* td, uint32_t tp, uint32_t tier, uint32_t vp) {
    if (qx_tpage_set_tier(td, tp, tier) || qx_tpage_set_vpage(td, tp, vp)) {
        if (qx_count_error_line(td->vmem_out_of_range))
            qx_printk_level("qx_convert: *** error, attempt to access vmap tables with bad page region offset %u\n", tp);
        return QX_ERROR_NOMEM;
    }
    static const uint32_t kCounters[] = {1, 3, 5, 7, 9, 11, 12, 13};
    for (uint32_t id : kCounters) qx_set_tpage_stats(td, tp, 0, id);
    qx_tpage_set_rigidity(td, tp, 0);
    qx_tpage_href_set(td, tp, 0);
    return 0;
}

// Page regions over the pages below the cache, as creation lays them (the memory regions stay).
void relayout_page_regions(tdisk* td) {
    uint32_t avail = sub_clamped(td->maxpages, td->cpages, 0);
    uint32_t old = td->pregion_size;
    td->numpr = QX_NUM_PREGIONS;
    td->pregion_size = (avail >> kRegionShift) + 1;
    td->pregion_last_size = sub_clamped(avail, (QX_NUM_PREGIONS - 1) * td->pregion_size, 0);
    qx_printk_level("qx_convert: increasing page region size from %Xh to %Xh ...\n", old, td->pregion_size);
}

void clear_touched_maps(tdisk* td) {
    uint8_t* maps[] = {td->global_touched_pregion_map, td->rd_touched_pregion_map, td->wr_touched_pregion_map,
                       td->scanrdpregionmap, td->scanwrpregionmap};
    if (td->numpr == 0) {
        qx_printk_level("qx_convert: *** error, cannot initialize touched region maps - numpages is %u\n", td->numpr);
        return;
    }
    for (uint8_t* m : maps)
        if (m) memset(m, 0, td->numpr / kBitsPerByte);
}

// Activity and selection state start afresh: tpage numbers changed meaning.
void reset_selection_state(tdisk* td) {
    clear_touched_maps(td);
    qx_tier_reset_page_counters(td);
    qx_tier_reset_region_stats(td);
    qx_init_prv0_counters(td);
    qx_tier_reset_region_new_promotes(td);
    td->rd_touched_pregion_bits = td->wr_touched_pregion_bits = td->touched_pregion_bits = 0;
    td->lowactregval = kNoWeight;
    td->curla = td->curprregion = td->numpr;
    uint32_t limit = td->numpr ? td->vpages[0] / td->numpr + 1 : kFastLimitNoRegions;
    td->minv0 = td->numpr && limit > td->promote_q.qdepth ? td->promote_q.qdepth : limit;
    td->count = 0;
    qx_tier_flush_promote_q(td);
    qx_tier_flush_promote_immediate_q(td);
    qx_promote_clear_history(td);
    // No move is in flight across a shape change, so every move pointer names none: the new page count.
    // One left at the old count would name a real page once the drive grew, and the next import would
    // take it for a cut move.
    td->matp = td->latp = td->mavp = td->lavp = td->hvp = td->cvp = td->maxpages;
    td->ma_promote_page = td->la_promote_page = td->ct_promote_page = td->maxpages;
}

// Every member of the drive's tiers re-places its map and counter areas (checked beforehand).
int32_t replace_member_areas(zid* z, tdisk* td) {
    for (uint32_t t = 0; t < 2; t++) {
        vdisk* vd = qx_get_tier_vdisk_ptr(z, td, t);
        if (!vd) continue;
        for (uint32_t m = 0; m < vd->nump && m < QX_MAX_VDISK_MEMBERS; m++) {
            pdisk* pd = qx_get_pdisk_ptr(z, vd, m);
            if (!pd) return QX_ERROR_MEMBER;
            if (pd->ddf_secsize) qx_convert_metadata_pointers(pd, td);
            qx_printk_level("  tV[%d] p[%d] anchor=%llx, prihdr=%llx, offset=%x, size=%llx, active_meta_size=%x\n",
                            (int)vd->num, (int)pd->num, (unsigned long long)pd->ddf_anchor,
                            (unsigned long long)pd->ddf_prihdr, pd->vmap_lba_off,
                            (unsigned long long)pd->raw_size, pd->active_meta_size);
        }
        td->lockedpagesalert[t] = (uint32_t)((uint64_t)td->vpages[t] * QX_LOCKED_ALERT_PERCENT / 100);
    }
    return 0;
}

// Sets a metadata request and waits for the scan to serve it; the metadata guard is not held here.
int32_t await_metadata(uint8_t* flag) {
    qx_stat_put(*flag, (uint8_t)1);
    if (qx_wait_meta_update(flag, QX_CONVERT_META_WAIT_MS) == 0) return qx_meta_served_result(qx_global_zid);
    qx_log_ret_printf("Warning, timed out waiting for metadata to update ...\n");
    return QX_ERROR_TIMEOUT;
}

void print_geometry(tdisk* td) {
    qx_printk_level("qx_convert:   excluded=%u [%u,%u], cache_pages=%u [%u,%u]\n", td->excluded[0], QX_EXCLUDED(td, 0),
                    QX_EXCLUDED(td, 1), (unsigned)td->cpages, td->h_cpages, td->c_cpages);
    qx_printk_level("qx_convert:   maxp=%Xh pages=%Xh vpages[%Xh,%Xh]\n", td->maxpages, td->pages, td->vpages[0],
                    td->vpages[1]);
}

// The drive's host LUN shows the new size (the host layer hears of the change after).
void refresh_lun_size(zid* z, tdisk* td) {
    if (!z->hluns || td->lun >= QX_MAX_HLUNS) return;
    hlun* e = &z->hluns[td->lun];
    if (e->type != QX_LUN_TDISK || e->dev_ptr != td) return;
    e->size = z->limit_2tb && td->usedsize > QX_LIMIT_2TB_SECTORS ? QX_LIMIT_2TB_SECTORS : td->usedsize;
}

// Before any record names the grown size, every member holds the map words past the old end and has
// them on stable media: a member whose records land while its map rewrite does not then reads a whole
// map under the new size, and the old size never reads those words. 0, or the first member's failure.
int32_t grown_tail_written(zid* z, tdisk* td, uint32_t old_maxpages) {
    int32_t rc = 0;
    for (uint32_t t = 0; t < 2; t++) {
        vdisk* vd = qx_get_tier_vdisk_ptr(z, td, t);
        if (!vd) continue;
        for (uint32_t m = 0; m < vd->nump && m < QX_MAX_VDISK_MEMBERS; m++) {
            pdisk* pd = qx_get_pdisk_ptr(z, vd, m);
            if (!pd) return rc != 0 ? rc : QX_ERROR_MEMBER;
            if (pd->ddf_vmap_cnt_disable || pd->status != QX_PD_CONFIGURED) continue;
            if (rc != 0) {
                qx_stat_add(pd->ddf_held_back, 1u);  // left out after another member's failure: it missed it
                continue;
            }
            rc = qx_ddf_write_vmap_tail(z, td, pd, old_maxpages);
            if (rc == 0 && (!pd->dev_handle || qx_wrap_sync_pdisk(pd->dev_handle) != 0)) rc = QX_ERROR_NODEV;
            if (rc != 0) {
                qx_stat_add(pd->ddf_errors, 1u);  // the member missed the change: a take-back counts on it
                qx_printk_level("qx_setup: *** error %d writing the grown page map of tdisk[%d] on pdisk[%d]\n", (int)rc,
                                (int)td->num, (int)pd->num);
                qx_log_ret_printf("*** Error, tDrive[%d]: the grown page map could not be written on pDrive[%d]\n",
                                  (int)td->num, (int)pd->num);
            }
        }
    }
    return rc;
}

// Closing steps of every shape change: the new mode on the members, sizes, areas, the awaited rewrite.
// `grown_from` below maxpages: the map grew from that size, its tail goes out first.
// `last_vdisks`: devices the drive gave up, their members rewritten after the drive's own; `first_vdisks`:
// devices it took, their members rewritten before the drive's others (see the root).
int32_t finish_change(zid* z, tdisk* td, uint32_t grown_from = ~0u, uint16_t last_vdisks = 0,
                      uint16_t first_vdisks = 0) {
    qx_set_tdisk_pdisks_config(td, td->mode);
    qx_vmap_calc_checksums(td);
    qx_printk_level("qx_convert: Updated checksum: vdev=%Xh vpages=%llXh\n", td->vdevchk,
                    (unsigned long long)td->vpagechk);
    reset_selection_state(td);
    qx_printk_level("qx_convert: Updated settings:\n");
    print_geometry(td);
    qx_printk_level("qx_convert: Resizing active tDisk[%d] metadata and updating on disk\n", (int)td->num);
    replace_member_areas(z, td);
    refresh_lun_size(z, td);
    if (grown_from < td->maxpages) {
        if (int32_t rc = grown_tail_written(z, td, grown_from); rc != 0) {
            // The members keep the old size; the grown drive stands in memory only.
            td->changing_state = 0;
            td->freeze_counters = 0;
            return rc;
        }
    }
    z->meta_last_vdisks |= last_vdisks;
    z->meta_first_vdisks |= first_vdisks;
    int32_t rc = await_metadata(&z->update_meta_full);
    td->changing_state = 0;
    td->freeze_counters = 0;
    qx_syslog_device_tree(z);
    return rc;
}

// Whether only members of the devices the drive gave up (`given_up`, by number) missed the change: the
// drive's own members hold it, and a start-up releases such a member from the drive.
bool only_given_up_missed(zid* z, uint16_t given_up, const qx_member_marks* before, const qx_member_marks* after) {
    bool given_up_member[QX_MAX_PDISKS] = {};
    for (uint32_t v = 0; v < QX_MAX_VDISKS; v++) {
        if (!(given_up & (1u << v))) continue;
        vdisk* vd = &z->vdisks[v];
        for (uint32_t m = 0; m < vd->nump && m < QX_MAX_VDISK_MEMBERS; m++)
            if (pdisk* pd = qx_get_pdisk_ptr(z, vd, m)) given_up_member[pd->num] = true;
    }
    bool missed = false;
    for (uint32_t p = 0; p < QX_MAX_PDISKS; p++) {
        if (after->errors[p] == before->errors[p]) continue;
        if (!given_up_member[p]) return false;
        missed = true;
    }
    return missed;
}

// The drive put back as `kept` held it, with what follows from its shape (the rewrite is the caller's).
void put_drive_back(zid* z, tdisk* td, qx_shape_kept* kept) {
    td->changing_state = 1;
    qx_put_shape_back(z, kept);
    qx_set_tdisk_pdisks_config(td, td->mode);
    reset_selection_state(td);
    qx_vmap_calc_checksums(td);
    replace_member_areas(z, td);
    refresh_lun_size(z, td);
}

// A shape change is all or nothing: a rewrite a member refused puts the `kept` drive back in memory and
// on every member, but where only a given-up device's member refused it the next start finishes it.
// `td` null: the change is a stand-alone tier device's (kept without a drive); its records are all it has.
// `intent`: the change's intent, on its members already: the rewrite marks it "made" once the members it
// rewrites first hold the change (an expansion: every member), and from then on the next start finishes it
// whatever fails; before, it is taken back. The intent goes from the members once they all hold one shape.
int32_t finish_or_take_back(zid* z, tdisk* td, qx_shape_kept* kept, const char* change, uint32_t grown_from = ~0u,
                            uint16_t last_vdisks = 0, uint16_t first_vdisks = 0, const qx_intent* intent = nullptr) {
    qx_member_marks before, after;
    qx_mark_member_errors(z, &before);
    if (intent) {
        z->meta_intent = *intent;
        z->meta_intent_made = 0;
        z->meta_intent_armed = 1;
    }
    int32_t rc = td ? finish_change(z, td, grown_from, last_vdisks, first_vdisks) : await_metadata(&z->update_meta_full);
    if (rc == QX_ERROR_TIMEOUT) {
        qx_drop_shape(kept);
        return rc;  // the writer serves the request later, the intent armed: the next start settles it
    }
    z->meta_intent_armed = 0;
    if (rc < 0) qx_mark_member_errors(z, &after);
    const bool finish = intent ? z->meta_intent_made != 0 : only_given_up_missed(z, last_vdisks, &before, &after);
    bool settled = true;  // every member holds the shape the change ends with
    if (rc < 0 && finish) {
        rc = qx_change_said_to_finish(change);
    } else if (rc < 0) {
        if (td)
            put_drive_back(z, td, kept);
        else
            qx_put_shape_back(z, kept);
        await_metadata(&z->update_meta_full);
        if (td) td->changing_state = 0;
        // An expansion's intent lays out the shape it had from any member: the next start takes back what a
        // member still holds of it.
        const bool laid_out = intent && intent->kind == QX_INTENT_EXPAND && intent->maxpages_before != 0;
        rc = laid_out ? qx_change_taken_back_at_start(z, change, &before, &after, &settled)
                      : qx_change_taken_back(z, change, &before, &after);
    }
    if (intent && settled && (rc == 0 || rc == QX_ERROR_TAKEN_BACK)) qx_intent_clear(z, intent);
    qx_drop_shape(kept);
    return rc;
}

// The intent of a change of tiers on its members before anything changes: 0, or the answer of a change
// that could not record it (nothing changed).
int32_t tiers_intent_written(zid* z, tdisk* td, vdisk* vd, bool added, const char* change, qx_intent* in) {
    qx_intent_of_tiers(z, td, vd, added, in);
    return qx_intent_write(z, in) == 0 ? 0 : qx_change_said_taken_back(change);
}

}  // namespace

// ---- blocks a change drops ------------------------------------------------------------------------------

namespace {

// The blocks a host LUN of `pages` visible pages of the drive shows.
uint64_t host_blocks(const tdisk* td, uint32_t pages) {
    const zid* z = qx_global_zid;
    uint64_t b = (uint64_t)td->pagesize * pages;
    return z && z->limit_2tb && b > QX_LIMIT_2TB_SECTORS ? QX_LIMIT_2TB_SECTORS : b;
}

}  // namespace

int32_t qx_convert_drops_refused(const tdisk* td, uint32_t new_pages, uint32_t force, const char* change) {
    const uint64_t now = host_blocks(td, td->pages), after = host_blocks(td, new_pages);
    if (after >= now) return 0;
    const unsigned long long first = after, last = now - 1, n = now - after;
    if (force) {
        qx_log_ret_printf("Warning, tDrive[%d]: blocks %llu-%llu (%llu blocks) dropped as forced: %s\n", (int)td->num,
                          first, last, n, change);
        qx_printk_level("qx_convert: tdisk[%d] blocks %llu-%llu dropped (forced): %s\n", (int)td->num, first, last,
                        change);
        return 0;
    }
    qx_log_ret_printf("Error, tDrive[%d] would lose blocks %llu-%llu (%llu blocks), which the host may have written: "
                      "%s leaves it %llu blocks - not changed\n",
                      (int)td->num, first, last, n, change, (unsigned long long)after);
    qx_log_ret_printf("  The way: copy those blocks off through the host first, then the same line with f drops them "
                      "(docs/operator.md)\n");
    return QX_CONVERT_ERR_DROPS;
}

uint32_t qx_convert_visible_pages(const tdisk* td, uint32_t init) {
    const bool slow = slow_reserve(init), fast = fast_reserve(init);
    switch (td->mode) {
    case QX_MODE_SINGLE: return sub_clamped(td->maxpages, td->cpages, 0);
    case QX_MODE_TIERED:
        if (slow) return sub_clamped(td->vpages[1], td->c_cpages, QX_EXCLUDED(td, 1));
        if (fast) return sub_clamped(td->vpages[0], td->h_cpages, QX_EXCLUDED(td, 0));
        return sub_clamped(td->maxpages, td->cpages, 0);
    case QX_MODE_COPYTIER: return sub_clamped(td->vpages[1], 1, QX_EXCLUDED(td, 1));
    case QX_MODE_RESERVE:
        return slow ? sub_clamped(td->vpages[1], 1, QX_EXCLUDED(td, 1))
                    : sub_clamped(td->maxpages, fast ? 1 : 2, 0);
    default: return td->maxpages;
    }
}

// ---- expansion ---------------------------------------------------------------------------------------

namespace {

struct expand_plan {
    pdisk* pd;
    tdisk* td;          // null: a stand-alone tier device
    uint32_t tier;
    uint32_t added;     // tpages the drive gains
    uint64_t new_size;  // vDisk sectors
};

// The operator's answer to an expansion refused: why, in the reply; `rc` the refusal.
int32_t expand_refused(const vdisk* vd, int32_t rc, const char* why) {
    qx_log_ret_printf("Error, vDrive[%d] not expanded - %s\n", (int)vd->num, why);
    return rc;
}

int32_t expand_checks(zid* z, vdisk* vd, uint64_t n, expand_plan* p) {
    if (vd->mode != QX_VD_SINGLE) return expand_refused(vd, QX_ERROR_MODE, "only a single device grows");
    p->pd = qx_get_pdisk_ptr(z, vd, 0);
    if (!p->pd) return expand_refused(vd, QX_ERROR_NOROOT, "its member is missing");
    if (p->pd->numparts != 1) return expand_refused(vd, QX_CONVERT_ERR_PARTITIONS, "its member holds other devices");
    if (!qx_ddf_layout_map_grows(p->pd)) {
        qx_printk_level("qx_setup: *** error, cannot expand v or tdisk as needs ddf_rev >= 5 (current rev=%d)\n",
                        (int)p->pd->layout_version);
        return expand_refused(vd, QX_CONVERT_ERR_LAYOUT_REV, "its member's metadata layout is too old");
    }
    if (n == 0 || n > p->pd->free_size || vd->pagesize == 0) {
        qx_log_ret_printf("*** Error, cannot add %llu sectors: pDrive[%d] has %llu free\n", (unsigned long long)n,
                          (int)p->pd->num, (unsigned long long)p->pd->free_size);
        return QX_ERROR_INVALID;
    }
    p->new_size = vd->config_size + n;
    p->td = vd->tdref < QX_MAX_TDISKS ? &z->tdisks[vd->tdref] : nullptr;
    if (!p->td) return 0;
    tdisk* td = p->td;
    if (qx_stat_get(td->on)) {
        qx_printk_level("qx_setup: *** error, tiering must be turned off when expanding tdisk\n");
        return expand_refused(vd, QX_CONVERT_ERR_TIERING, "promotes are on");
    }
    // The grown pages are laid out behind the visible ones; modes with a copy tier or a reserve tier
    // would need their tier's area moved as well.
    if (td->mode != QX_MODE_SINGLE && (td->mode != QX_MODE_TIERED || !full_init(td->init)))
        return expand_refused(vd, QX_ERROR_MODE, "its drive's layout takes no pages after its own");
    if (!td->vmap_initialized || !page_bytes(td)) return expand_refused(vd, QX_CONVERT_ERR_NO_MAP, "page map not usable");
    p->tier = vd->tier;
    uint64_t new_pages = p->new_size * vd->sector_size / page_bytes(td);
    p->added = new_pages > td->vpages[p->tier] ? (uint32_t)(new_pages - td->vpages[p->tier]) : 0;
    if (!page_count_ok(td, (uint64_t)td->maxpages + p->added)) {
        qx_log_ret_printf("*** Error, tDrive[%d] would pass the page limit\n", (int)td->num);
        return QX_ERROR_INVALID;
    }
    // The intent records the cache pages' map words, which the expansion moves.
    if (td->cbase > td->maxpages || td->maxpages - td->cbase > QX_INTENT_CACHE_WORDS)
        return expand_refused(vd, QX_ERROR_MODE, "its drive has more cache pages than a change records");
    return members_take_map(z, td, nullptr, td->maxpages + p->added);
}

// The expansion's intent on the drive's own members: both shapes, so that a start lays out either from any
// member's map. The map words of the cache pages, which the expansion moves, are recorded as they are now.
void expansion_intent(zid* z, const expand_plan& p, const vdisk* vd, qx_intent* in) {
    tdisk* td = p.td;
    qx_intent_of_drive(z, td, QX_INTENT_EXPAND, in);
    in->grown_vref = vd->vref;
    in->size_before = vd->config_size;
    in->size_after = p.new_size;
    in->maxpages_before = td->maxpages;
    in->pages_added = p.added;
    in->cache_count = td->maxpages - td->cbase;
    for (uint32_t i = 0; i < in->cache_count; i++) {
        const uint32_t tp = td->cbase + i;
        in->cache_words[i] = qx_vmap_word((uint32_t)qx_tpage_get_tier(td, tp), qx_tpage_get_vpage(td, tp));
    }
}

// The cache pages move up by `added`; the freed tpages continue the grown tier's vpages.
int32_t expand_map(tdisk* td, uint32_t tier, uint32_t added, uint32_t first_vpage) {
    uint32_t old_cbase = td->cbase, old_max = td->maxpages;
    td->maxpages += added;
    td->cbase += added;
    for (uint32_t i = old_max - old_cbase; i-- > 0;) {
        uint32_t from = old_cbase + i;
        int32_t t = qx_tpage_get_tier(td, from);
        uint32_t vp = qx_tpage_get_vpage(td, from);
        if (seat_page(td, td->cbase + i, (uint32_t)t, vp)) return QX_ERROR_NOMEM;
    }
    for (uint32_t k = 0; k < added; k++)
        if (seat_page(td, old_cbase + k, tier, first_vpage + k)) return QX_ERROR_NOMEM;
    return 0;
}

}  // namespace

int32_t qx_expand_drive(zid* z, vdisk* vd, uint64_t n) {
    if (!z || !vd) return QX_ERROR_NOROOT;
    expand_plan p{};
    int32_t rc = expand_checks(z, vd, n, &p);
    if (rc) return rc;
    if (p.td && p.added && (rc = grow_tables(p.td, p.added)) != 0) {
        qx_printk_level("qx_setup: *** error, allocating memory for new pages\n");
        return rc;
    }
    qx_shape_kept* kept = p.td ? qx_keep_shape(z, p.td, nullptr, p.td->cbase, p.td->maxpages)
                               : qx_keep_shape(z, nullptr, vd, 0, 0);
    if (!kept) return QX_ERROR_NOMEM;
    // Every own member of the drive records the expansion before any record changes: a cut anywhere after
    // is settled by the next start one way on every member. The tables grown stay unused.
    qx_intent intent;
    if (p.td) {
        expansion_intent(z, p, vd, &intent);
        if (qx_intent_write(z, &intent) != 0) {
            qx_drop_shape(kept);
            return qx_change_said_taken_back("expansion");
        }
    }
    qx_printk_level("qx_setup: Adding capacity to vdisk[%d] ...\n", (int)vd->num);
    vd->config_size = p.new_size;
    vd->disk_size[0] += n;
    vd->rawsize += n;
    p.pd->free_size -= n;
    p.pd->cfg_size += n;
    vd->maxaddr = (uint64_t)vd->sector_size * vd->config_size;
    vd->maxpages = (uint32_t)(vd->config_size / vd->pagesize);
    if (!p.td) return finish_or_take_back(z, nullptr, kept, "expansion");
    tdisk* td = p.td;
    qx_printk_level("qx_setup: Adding %Xh pages to tdisk[%d]\n", p.added, (int)td->num);
    td->changing_state = 1;
    uint32_t first = td->vpages[p.tier];
    const uint32_t old_maxpages = td->maxpages;
    td->vpages[p.tier] += p.added;
    td->vsize[p.tier] = (uint64_t)td->vpages[p.tier] * td->pagesize;
    rc = expand_map(td, p.tier, p.added, first);
    QX_ASSERT(rc == 0);  // every region was allocated above
    td->pages += p.added;
    td->rawsize = (uint64_t)td->maxpages * td->pagesize;
    relayout_page_regions(td);
    qx_set_tdisk_size(td);
    return finish_or_take_back(z, td, kept, "expansion", old_maxpages, 0, 0, &intent);
}

// ---- adding a tier ------------------------------------------------------------------------------------

namespace {

enum class add_kind { copy, fast_reserve, slow_reserve };

struct add_plan {
    add_kind kind;
    vdisk* vd;
    uint32_t slot;      // tier slot receiving the device
    uint32_t vpages;    // the device's pages in drive pages
    uint32_t excl;
    uint32_t maxpages;  // after
};

// Whether the drive's host may be reading it is the guard's to decide (the code table declares the reserve
// forms a new layout of the map); these are the drive's own refusals.
int32_t add_refusals(zid* z, tdisk* td, uint32_t v, add_plan* p) {
    static const uint32_t kInit[] = {6, 10, 6};
    uint32_t k = (uint32_t)p->kind;
    p->slot = p->kind == add_kind::fast_reserve ? 1 : 0;
    if (td->init != kInit[k]) {
        qx_printk_level("qx_convert: Cannot convert to tiered - tdisk not init_mode=%d\n", (int)kInit[k]);
        return QX_CONVERT_ERR_INIT;
    }
    if (!td->vmap_initialized) {
        qx_printk_level("qx_convert: *** error, vmap not intialized for t=%d\n", (int)td->num);
        return QX_CONVERT_ERR_NO_MAP;
    }
    if (td->vdiskmap[p->slot] != QX_NONE) {
        qx_printk_level("qx_convert: Cannot convert to tiered - tdisk tier %d not empty - has v=%d\n", (int)p->slot,
                        (int)td->vdiskmap[p->slot]);
        return QX_CONVERT_ERR_SLOT;
    }
    if (td->mode != QX_MODE_SINGLE) {
        qx_printk_level("qx_convert: Cannot convert to tiered - tdisk not in mode=%d\n", (int)QX_MODE_SINGLE);
        return QX_ERROR_MODE;
    }
    if (v >= QX_MAX_VDISKS || v == td->vdiskmap[1 - p->slot]) {
        qx_printk_level("qx_convert: Cannot convert to tiered - bad vdisk %d\n", (int)v);
        return QX_CONVERT_ERR_SLOT;
    }
    if (td->vmap_numregions == 0 || td->vmap_numpages_per_region == 0) {
        qx_printk_level("qx_convert: *** error, malloc'd pages are zero: num_regions=%u numpages_per_mallocregion=%u\n",
                        td->vmap_numregions, td->vmap_numpages_per_region);
        return QX_CONVERT_ERR_NO_MAP;  // every form needs the regions to grow the map
    }
    p->vd = &z->vdisks[v];
    // A device bound elsewhere would be shared by two drives.
    if (p->vd->status != QX_VD_STATUS_OK || z->active_vdisks[v] != QX_DETACHED || p->vd->config != QX_DETACHED) {
        qx_printk_level("qx_convert: Cannot convert to tiered - vdisk status is %xh\n", p->vd->status);
        return QX_CONVERT_ERR_VDISK_BUSY;
    }
    if (int32_t rc = qx_refuse_shared_member(z, p->vd, td)) return rc;
    if (p->vd->sector_size == 0 || p->vd->sector_size > td->sector_size || !page_bytes(td)) {
        qx_printk_level("qx_convert: *** error, cannot add vdisk as sector size %d is larger than tdisk sector size %d\n",
                        (int)p->vd->sector_size, (int)td->sector_size);
        return QX_CONVERT_ERR_SECTOR;
    }
    return 0;
}

// Geometry the added device gives; checked in full before the drive changes.
int32_t add_geometry(zid* z, tdisk* td, add_plan* p) {
    for (uint32_t m = 0; m < p->vd->nump && m < QX_MAX_VDISK_MEMBERS; m++)
        if (!qx_get_pdisk_ptr(z, p->vd, m)) return QX_CONVERT_ERR_BIND;
    p->vpages = vdisk_tier_pages(td, p->vd);
    p->excl = p->vd->excluded;
    // The reserve forms need one vpage more than their reserve pages for the added tier's cache page.
    uint32_t needed = p->kind == add_kind::copy ? 1u : 2u;
    if (p->vpages < p->excl + needed || td->cpages != kVisibleTierOnly) {
        qx_printk_level("qx_convert: *** max vpage count exceeded: %Xh\n", p->vpages);
        return QX_CONVERT_ERR_NO_CACHE_VPAGE;
    }
    if (p->kind != add_kind::copy) {
        uint16_t n = z->default_cache_pages;
        uint32_t kept = p->slot == 1 ? n / 2 : n - n / 2;  // the kept tier's share of the cache pages
        if (kept != td->cpages) {
            qx_log_ret_printf("*** Error, %u cache pages cannot be laid out over the kept tier\n", (unsigned)n);
            return QX_ERROR_INVALID;
        }
    }
    uint64_t maxpages = (uint64_t)td->maxpages + p->vpages - p->excl;
    if (!page_count_ok(td, maxpages)) {
        qx_log_ret_printf("*** Error, tDrive[%d] would pass the page limit\n", (int)td->num);
        return QX_ERROR_INVALID;
    }
    p->maxpages = (uint32_t)maxpages;
    return members_take_map(z, td, p->vd, p->maxpages);
}

void add_records(zid* z, tdisk* td, const add_plan* p) {
    qx_error_reset_tdisk_flags(td, ~0ull);
    qx_set_tdisk_promotes(td, 0);
    td->numv++;
    td->nump = (uint8_t)(td->nump + p->vd->nump);
    td->nump_used = td->nump;
    td->excluded[0] += p->excl;
    QX_EXCLUDED(td, p->slot) = p->excl;
    qx_printk_level("qx_convert: increasing max tdisk pages by %Xh ...\n", p->maxpages - td->maxpages);
    td->maxpages = p->maxpages;
    td->rawsize = (uint64_t)td->maxpages * td->pagesize;
    qx_printk_level("qx_convert: Adding vdisk %d ...\n", (int)p->vd->num);
    int32_t rc = qx_convert_vdisk_geometry(z, td, p->vd, p->slot);
    QX_ASSERT(rc == 0);  // members and sector size checked above
    (void)rc;
    p->vd->owner = td;
    z->active_vdisks[p->vd->num] = p->vd->num;
    td->sub_mode[p->slot] = p->vd->mode;
}

// Reserve forms: the tpages between the old cache page and the new cache area go to the added tier in
// vpage order; the cache slots are laid out as creation lays them, cold (tier 1) first, the kept tier's
// slot taking the old cache page's vpage and the added tier's slots its top vpages.
int32_t add_reserve_map(tdisk* td, const add_plan* p, uint32_t old_cbase) {
    uint32_t kept_tier = (uint32_t)qx_tpage_get_tier(td, old_cbase);
    uint32_t kept_vp = qx_tpage_get_vpage(td, old_cbase);
    td->cbase = td->maxpages - td->cpages;
    qx_printk_level("qx_convert: Initializing added vmap areas ... %Xh-%Xh\n", old_cbase, td->cbase);
    uint32_t vp = p->excl;
    for (uint32_t tp = old_cbase; tp < td->cbase; tp++)
        if (seat_page(td, tp, p->slot, vp++)) return QX_ERROR_NOMEM;
    qx_printk_level("qx_convert: Initializing added vmap areas ... cache page %Xh\n", td->cbase);
    for (uint32_t i = 0; i < td->cpages; i++) {
        uint32_t tier = i < td->c_cpages ? td->c_dev : td->h_dev;
        if (seat_page(td, td->cbase + i, tier, tier == kept_tier ? kept_vp : vp++)) return QX_ERROR_NOMEM;
    }
    QX_ASSERT(vp == td->vpages[p->slot]);
    return 0;
}

int32_t add_tier(zid* z, tdisk* td, uint32_t v, add_kind kind) {
    add_plan p{};
    p.kind = kind;
    int32_t rc = add_refusals(z, td, v, &p);
    if (rc == 0) rc = add_geometry(z, td, &p);
    if (rc == 0) rc = grow_tables(td, p.maxpages - td->maxpages);
    if (rc) return rc;
    qx_shape_kept* kept = qx_keep_shape(z, td, p.vd, td->cbase, td->maxpages);
    if (!kept) return QX_ERROR_NOMEM;
    qx_intent intent;
    if ((rc = tiers_intent_written(z, td, p.vd, true, "added tier", &intent)) != 0) {
        qx_drop_shape(kept);
        return rc;
    }
    print_geometry(td);
    td->changing_state = 1;
    uint32_t old_cbase = td->cbase, old_status = td->status;
    if (kind == add_kind::copy) td->status = QX_TD_DEGRADED;
    td->mode = kind == add_kind::copy ? QX_MODE_COPYTIER : QX_MODE_TIERED;
    td->init = kind == add_kind::copy ? 8u : kind == add_kind::fast_reserve ? 10u : 6u;
    add_records(z, td, &p);
    if (kind == add_kind::copy) {
        qx_set_cache_pages(td, 1, 1);
        qx_vmap_init_copy_tier(td, td->debug);  // visible pages keep their slow vpages; copies start empty
        td->free_page_count = td->ct_pages;
    } else {
        qx_set_cache_pages(td, z->default_cache_pages, 1);
        rc = add_reserve_map(td, &p, old_cbase);
        QX_ASSERT(rc == 0);
        if (kind == add_kind::fast_reserve) td->pages = td->vpages[0] - td->h_cpages - QX_EXCLUDED(td, 0);
    }
    relayout_page_regions(td);
    qx_set_tdisk_size(td);
    if (kind == add_kind::copy) td->status = old_status;
    td->slo_detach = kind == add_kind::fast_reserve ? 1 : 0;
    return finish_or_take_back(z, td, kept, "added tier", ~0u, 0, (uint16_t)(1u << p.vd->num), &intent);
}

}  // namespace

// ---- removing a tier ----------------------------------------------------------------------------------

int32_t qx_convert_can_single(tdisk* td) {
    bool ok = td->slo_detach ? fast_reserve(td->init) : slow_reserve(td->init);
    if (!ok) {
        qx_printk_level("qx_convert: *** error, cannot convert to single - tdisk not init_mode=%d\n",
                        td->slo_detach ? 10 : 6);
        return QX_CONVERT_ERR_INIT;
    }
    if (td->mode != QX_MODE_TIERED) {
        qx_printk_level("qx_convert: *** error, cannot convert to single - tdisk not in mode=%d\n", (int)QX_MODE_TIERED);
        return QX_ERROR_MODE;
    }
    if (!td->vmap_initialized) {
        qx_printk_level("qx_convert: *** error, vmap not intialized for t=%d\n", (int)td->num);
        return QX_CONVERT_ERR_NO_MAP;
    }
    if (qx_stat_get(td->on)) {
        qx_printk_level("qx_convert: *** error, tiering mode is ON for t=%d\n", (int)td->num);
        return QX_CONVERT_ERR_TIERING;
    }
    return 0;
}

namespace {

// The removed device returns to the unassigned devices; its members leave the drive.
void unbind_vdisk(zid* z, tdisk* td, uint32_t r) {
    vdisk* vd = qx_get_tier_vdisk_ptr(z, td, r);
    if (vd) {
        for (uint32_t m = 0; m < vd->nump && m < QX_MAX_VDISK_MEMBERS; m++) {
            pdisk* pd = qx_get_pdisk_ptr(z, vd, m);
            if (!pd) continue;
            pd->tnum = (int32_t)QX_DETACHED;
            pd->pd_tref = QX_NO_REF;
            pd->config = QX_VD_SINGLE;
        }
        vd->tdref = QX_NONE;
        vd->owner = nullptr;
        vd->config = QX_VD_CONFIG_STANDALONE;
        vd->status = QX_VD_STATUS_OK;
        z->active_vdisks[vd->num] = QX_DETACHED;
    }
    td->vdiskmap[r] = QX_NONE;
    td->vdisks_found[r] = QX_NO_REF;
    td->vpages[r] = 0;
    td->vsize[r] = 0;
    td->lockedpagesalert[r] = 0;
    QX_EXCLUDED(td, r) = 0;
}

// The kept tier's vpages not held by a visible page (reserve and cache entries) move, in order, right
// behind the visible pages; the last becomes the cache page.
void compact_kept(tdisk* td, uint32_t k, uint32_t new_max) {
    uint32_t out = td->pages;
    for (uint32_t tp = td->pages; tp < td->maxpages && out < new_max; tp++) {
        if ((uint32_t)qx_tpage_get_tier(td, tp) != k) continue;
        uint32_t vp = qx_tpage_get_vpage(td, tp);
        seat_page(td, out++, k, vp);
    }
    QX_ASSERT(out == new_max);
}

int32_t remove_tier(zid* z, tdisk* td, bool copy, uint32_t force) {
    uint32_t k = copy || !td->slo_detach ? 1 : 0, r = 1 - k;
    vdisk* kept = qx_get_tier_vdisk_ptr(z, td, k);
    if (!kept) return QX_CONVERT_ERR_SLOT;
    if (td->vdiskmap[r] >= QX_MAX_VDISKS && !(copy && force)) {
        qx_printk_level("qx_convert: *** error, invalid vdisk %d in fast tier slot\n", (int)td->vdiskmap[r]);
        return QX_CONVERT_ERR_SLOT;
    }
    uint32_t new_max = td->vpages[k] - QX_EXCLUDED(td, k);
    // The single drive shows its kept tier less one cache page: fewer pages than it shows drop the host's last.
    if (int32_t rc = qx_convert_drops_refused(td, sub_clamped(new_max, kVisibleTierOnly, 0), force, "giving up the tier"))
        return rc;
    if (!copy) {
        // A visible page still on the tier being removed would lose its data.
        uint32_t left = td->pages - qx_count_pages_on_tier(td, 0, td->pages, k);
        uint32_t spare = qx_count_pages_on_tier(td, td->pages, td->maxpages, k);
        if (left || td->pages + spare != new_max) {
            qx_printk_level("qx_setup: *** error, called fast map reset but not all pages migrated: %u left, count=%u\n",
                            left, td->detachv0count);
            return QX_CONVERT_ERR_NOT_MIGRATED;
        }
    }
    // A copy tier given up lays the whole map afresh; a reserve tier only the pages behind the visible ones.
    qx_shape_kept* was = qx_keep_shape(z, td, nullptr, copy ? 0 : td->pages, td->maxpages);
    if (!was) return QX_ERROR_NOMEM;
    // The tiered drive given up: its removed device's members still record it until the kept members
    // record the single drive, so a cut or a failed member between them leaves a whole drive either way.
    vdisk* gone = qx_get_tier_vdisk_ptr(z, td, r);
    qx_intent intent;
    if (gone) {
        if (int32_t rc = tiers_intent_written(z, td, gone, false, "tier given up", &intent); rc != 0) {
            qx_drop_shape(was);
            return rc;
        }
    }
    print_geometry(td);
    td->changing_state = 1;
    qx_error_reset_tdisk_flags(td, ~0ull);
    uint32_t old_status = td->status;
    if (copy) {
        td->status = QX_TD_DEGRADED;
        qx_vmap_init(td);  // every visible page back on its slow vpage, the copies dropped
    } else {
        td->freeze_counters = 1;
        qx_tier_reset_prog_counts(td);
    }
    if (td->vdiskmap[r] >= QX_MAX_VDISKS)
        qx_printk_level("qx_convert: ** warning, invalid vdisk %d in fast tier slot - force removal\n",
                        (int)td->vdiskmap[r]);
    const uint16_t last_vdisks = gone ? (uint16_t)(1u << gone->num) : 0;
    unbind_vdisk(z, td, r);
    compact_kept(td, k, new_max);  // the old bounds still admit every entry it reads
    td->mode = QX_MODE_SINGLE;
    td->init = k == 1 ? 6u : 7u;
    td->excluded[0] = kept->excluded;
    td->maxpages = new_max;
    td->rawsize = (uint64_t)td->pagesize * td->maxpages;
    td->vpage0_error_flag = 0;
    td->slo_detach = 0;
    td->ct_pages = 0;
    td->free_page_count = 0;
    qx_set_cache_pages(td, kVisibleTierOnly, 1);
    td->cbase = td->maxpages - kVisibleTierOnly;
    td->numv = 1;
    td->nump = td->nump_used = kept->nump;
    td->pages = td->cbase;
    relayout_page_regions(td);
    qx_printk_level("qx_convert: Reset page region counters\n");
    qx_tier_reset_region_stats_single(td);
    qx_set_tdisk_size(td);
    if (copy) td->status = old_status;
    return finish_or_take_back(z, td, was, "tier given up", ~0u, last_vdisks, 0, gone ? &intent : nullptr);
}

}  // namespace

// ---- dispatch --------------------------------------------------------------------------------------------

namespace {

// A conversion the drive's mode has no way to: nothing changes.
int32_t unsupported(const tdisk* td, uint32_t new_mode, const char* way) {
    qx_log_ret_printf("Error, tDrive[%d] in mode %d cannot be converted to mode %d - %s\n", (int)td->num,
                      (int)td->mode, (int)new_mode, way);
    return QX_ERROR_MODE;
}

}  // namespace

int32_t qx_convert_tdisk(zid* z, tdisk* td, uint32_t v, uint32_t new_mode, uint32_t force) {
    if (!z || !td) return QX_ERROR_NOROOT;
    // A conversion no state allows is refused as such first: the way of a passing refusal would lead to it.
    const bool from_single = td->mode == QX_MODE_SINGLE && (new_mode == QX_MODE_TIERED || new_mode == QX_MODE_COPYTIER);
    const bool to_single = new_mode == QX_MODE_SINGLE && (td->mode == QX_MODE_TIERED || td->mode == QX_MODE_COPYTIER);
    if (td->mode != new_mode && !from_single && !to_single) return unsupported(td, new_mode, "convert it to mode 15 first");
    if (!force) {
        if (qx_stat_get(td->on)) {
            qx_printk_level("qx_setup: aborting convert, attempting to convert tdisk[%d] with tiering enabled\n",
                            (int)td->num);
            return QX_CONVERT_ERR_TIERING;
        }
        if (td->detach_mode) {
            qx_printk_level("qx_setup: aborting convert, attempting to convert tdisk[%d] with detach mode enabled\n",
                            (int)td->num);
            return QX_CONVERT_ERR_DETACH;
        }
        if (qx_atomic_read(&td->pscan_active)) {
            qx_printk_level("qx_setup: aborting convert, attempting to convert tdisk[%d] while pscan is active\n",
                            (int)td->num);
            return QX_CONVERT_ERR_SCAN;
        }
    }
    if (td->mode == new_mode) {
        qx_printk_level("qx_setup: Attempt to convert tdisk[%d] to same mode %d\n", (int)td->num, (int)new_mode);
        return QX_ERROR_MODE;
    }
    int32_t rc = 0;
    if (td->mode == QX_MODE_SINGLE && new_mode == QX_MODE_TIERED) {
        if (td->vdiskmap[0] == QX_NONE && td->vdiskmap[1] != QX_NONE)
            rc = add_tier(z, td, v, add_kind::slow_reserve);
        else if (td->vdiskmap[1] == QX_NONE && td->vdiskmap[0] != QX_NONE)
            rc = add_tier(z, td, v, add_kind::fast_reserve);
        else
            rc = unsupported(td, new_mode, "it needs one tier device and one empty tier");
    } else if (td->mode == QX_MODE_SINGLE && new_mode == QX_MODE_COPYTIER) {
        rc = add_tier(z, td, v, add_kind::copy);
    } else if (td->mode == QX_MODE_COPYTIER && new_mode == QX_MODE_SINGLE) {
        if (qx_stat_get(td->on)) {
            qx_printk_level("qx_setup: ** warning, tiering mode is ON for t=%d\n", (int)td->num);
            rc = QX_CONVERT_ERR_TIERING;
        } else if (td->init != 8 && td->init != QX_INIT_CUSTOM) {
            // Other copy-tier layouts keep visible pages on the fast tier only.
            qx_printk_level("qx_setup: *** error, cannot convert to single - tdisk not init_mode=%d\n", 8);
            rc = QX_CONVERT_ERR_INIT;
        } else {
            rc = remove_tier(z, td, true, force);
        }
    } else if (td->mode == QX_MODE_TIERED && new_mode == QX_MODE_SINGLE) {
        rc = qx_convert_can_single(td);
        if (rc == 0) rc = remove_tier(z, td, false, force);
    } else {
        qx_printk_level("qx_setup: Unsupported convert mode t=%d mode=%d\n", (int)td->num, (int)new_mode);
        rc = unsupported(td, new_mode, "convert it to mode 15 first");
    }
    qx_wrap_config_change();
    return rc;
}

// ---- init-mode change ----------------------------------------------------------------------------------

namespace {

// New visible pages for init mode m; -21 when the tier to hide holds as many pages as are visible;
// -59 for a pair that is not supported; 1 when nothing changes.
int32_t init_mode_pages(tdisk* td, uint32_t m, uint32_t* pages, uint8_t* slo) {
    uint32_t from = td->init;
    uint32_t fast = sub_clamped(td->vpages[0], td->h_cpages, QX_EXCLUDED(td, 0));
    uint32_t slow = sub_clamped(td->vpages[1], td->c_cpages, QX_EXCLUDED(td, 1));
    *slo = td->slo_detach;
    if (m <= 2) {
        *pages = sub_clamped(td->maxpages, td->cpages, 0);
        return 0;
    }
    if (!slow_reserve(m) && !fast_reserve(m)) {
        qx_printk_level("qx_convert: init mode %d to %d not supported\n", (int)from, (int)m);
        return QX_CONVERT_ERR_INIT;
    }
    // A hidden tier needs a second tier to hide.
    if (td->mode != QX_MODE_TIERED) return QX_CONVERT_ERR_INIT;
    bool to_slow = slow_reserve(m);
    if (full_init(from)) {
        uint32_t hide = to_slow ? fast : slow;
        if (hide >= td->pages) {
            qx_printk_level(to_slow ? "qx_convert: *** error, cannot convert - fast pages %Xh exceeds visible pages %Xh\n"
                                    : "qx_convert: *** error, cannot convert - slow pages %Xh exceeds visible pages %Xh\n",
                            hide, td->pages);
            return QX_CONVERT_ERR_INIT_SIZE;
        }
        *pages = td->pages - hide;
    } else if (to_slow && fast_reserve(from)) {
        *pages = slow;
    } else if (!to_slow && slow_reserve(from)) {
        *pages = fast;
    } else {
        return 1;
    }
    *slo = to_slow ? 0 : 1;
    return 0;
}

// What an init-mode change sets: the mode and, where the size changes, the visible pages and the tier
// a detach leaves.
struct init_shape {
    uint32_t init;
    uint32_t pages;
    uint8_t slo;
};

void set_init_shape(zid* z, tdisk* td, const init_shape& s, bool size_change) {
    td->init = s.init;
    if (!size_change) return;
    td->pages = s.pages;
    td->slo_detach = s.slo;
    td->usedsize = (uint64_t)td->pagesize * td->pages;
    td->maxaddr = (uint64_t)td->sector_size * td->usedsize;
    qx_printk_level("qx_convert: tdisk[%d] init mode %u: size %llXh sectors %Xh pages\n", (int)td->num, s.init,
                    (unsigned long long)td->usedsize, td->pages);
    refresh_lun_size(z, td);
}

// A single drive's init mode also names the slot of its device and the tier of its cache page.
bool single_slot0(uint32_t m) { return m == 0 || m == 2 || m == 7 || fast_reserve(m); }

bool same_family(uint32_t a, uint32_t b) {
    return (a <= 1 && b <= 1) || (slow_reserve(a) && slow_reserve(b)) || (fast_reserve(a) && fast_reserve(b));
}

}  // namespace

int32_t qx_convert_init_mode(tdisk* td, uint32_t m, uint32_t force) {
    zid* z = qx_global_zid;
    if (!z || !td) return QX_ERROR_NOROOT;
    if (m >= kInitModes) {
        qx_log_ret_printf("Error, bad init mode value %d\n", (int)m);
        return QX_CONVERT_ERR_INIT;
    }
    qx_printk_level("qx_convert: convert tdisk[%d] from init mode %d to %d\n", (int)td->num, (int)td->init, (int)m);
    if (td->init == m) return 0;
    if (td->mode == QX_MODE_SINGLE && !(single_slot0(td->init) && single_slot0(m))) {
        qx_printk_level("qx_convert: init mode %d to %d not supported\n", (int)td->init, (int)m);
        qx_log_ret_printf("Error, tDrive[%d] has one tier: init mode %d names two - not changed\n", (int)td->num, (int)m);
        qx_log_ret_printf("  The way: a tier device for the other tier (-c v r=15 d=N), offline -s c=92 t=%d m=32 v=N, "
                          "then this line (docs/operator.md)\n", (int)td->num);
        return QX_CONVERT_ERR_INIT;
    }
    bool size_change = td->mode != QX_MODE_SINGLE;
    uint32_t pages = td->pages;
    uint8_t slo = td->slo_detach;
    if (td->mode == QX_MODE_COPYTIER) {
        qx_printk_level("qx_convert: changing copy tier init_mode to %d\n", (int)m);
        size_change = false;
    } else if (!size_change || same_family(td->init, m)) {
        qx_printk_level("qx_convert: switching init value but no size changes required ...\n");
        size_change = false;
    } else {
        if (td->status == QX_TD_ONLINE && !force) {
            qx_printk_level("qx_convert: *** error, cannot convert when tdisk is online: tdisk status = %d init_mode=%d "
                            "new_init=%d\n",
                            (int)td->status, (int)td->init, (int)m);
            qx_log_ret_printf("Error, cannot convert when tdisk is online - take offline first\n");
            return QX_CONVERT_ERR_ONLINE;  // a refusal is not reported as done
        }
        int32_t rc = init_mode_pages(td, m, &pages, &slo);
        if (rc < 0) return rc;
        if (rc == 1) return 0;
        if ((rc = qx_convert_drops_refused(td, pages, force, "the init mode change")) != 0) return rc;
    }
    td->changing_state = 1;
    const init_shape was = {td->init, td->pages, td->slo_detach};
    set_init_shape(z, td, {m, pages, slo}, size_change);
    qx_member_marks before;
    qx_mark_member_errors(z, &before);
    int32_t rc = await_metadata(&z->update_meta_config);
    if (rc < 0 && rc != QX_ERROR_TIMEOUT) {
        // A member that missed the new mode would start the drive at the old size while the others name
        // the new one: the old mode goes back on every member.
        qx_member_marks after;
        qx_mark_member_errors(z, &after);
        set_init_shape(z, td, was, size_change);
        await_metadata(&z->update_meta_config);
        rc = qx_change_taken_back(z, "init mode change", &before, &after);
    }
    td->changing_state = 0;
    qx_wrap_config_change();
    return rc;
}

// ---- reserve area reset ----------------------------------------------------------------------------------

namespace {

// The visible tier's vpages held past the visible pages (at most the cache count): re-seated on its
// cache slots once the reserve is laid out afresh.
uint32_t collect_spares(tdisk* td, uint32_t from, uint32_t tier, uint32_t* out) {
    uint32_t n = 0;
    for (uint32_t tp = from; tp < td->maxpages; tp++) {
        if ((uint32_t)qx_tpage_get_tier(td, tp) != tier) continue;
        if (n == kMaxSpares) return kMaxSpares + 1;
        out[n++] = qx_tpage_get_vpage(td, tp);
    }
    return n;
}

}  // namespace

int32_t qx_reset_fast_vmap_area(tdisk* td) {
    zid* z = qx_global_zid;
    if (!z || !td) return QX_ERROR_NOROOT;
    qx_printk_level("qx_setup: Initializing reserve vmap area ...\n");
    if (!slow_reserve(td->init) && !fast_reserve(td->init)) {
        qx_printk_level("qx_setup: *** error, called fast map area reset in init mode %d... must be reserve mode %d, %d, "
                        "%d or %d\n",
                        (int)td->init, 6, 7, 10, 11);
        return QX_CONVERT_ERR_INIT;
    }
    if (qx_stat_get(td->on)) {
        qx_printk_level("qx_setup: *** error, called fast map area reset with tiering on ... must be off\n");
        return QX_CONVERT_ERR_TIERING;
    }
    if (td->mode != QX_MODE_TIERED || !td->vmap_initialized) return QX_CONVERT_ERR_NO_MAP;
    uint32_t res = td->slo_detach ? 1 : 0, vis = 1 - res;
    uint32_t sp = td->slo_detach ? sub_clamped(td->vpages[0], td->h_cpages, QX_EXCLUDED(td, 0))
                                 : sub_clamped(td->vpages[1], td->c_cpages, QX_EXCLUDED(td, 1));
    uint32_t left = qx_count_tier_pages(td);
    uint32_t spares[kMaxSpares];
    uint32_t vis_slots = vis == 0 ? td->h_cpages : td->c_cpages;
    uint32_t res_slots = td->cpages - vis_slots;
    uint32_t n = collect_spares(td, sp, vis, spares);
    uint32_t res_pages = td->cbase - sp + res_slots;
    if (left || td->detachv0count || n != vis_slots || sp > td->cbase ||
        QX_EXCLUDED(td, res) + res_pages > td->vpages[res]) {
        qx_printk_level("qx_setup: *** error, called fast map reset but not all pages migrated: %u left, count=%u\n",
                        left, td->detachv0count);
        return QX_CONVERT_ERR_NOT_MIGRATED;
    }
    qx_printk_level("qx_setup: %s tier mode detected...\n", res ? "slow" : "fast");
    uint32_t vp = QX_EXCLUDED(td, res);
    qx_printk_level("qx_setup: setup vpages for %s tier: tpage %Xh => vpage %Xh\n", res ? "slow" : "fast", sp, vp);
    qx_printk_level("qx_setup: tiered pages=[%Xh,%Xh] cpb=%Xh\n", sp, td->cbase, td->cbase);
    for (uint32_t tp = sp; tp < td->cbase; tp++) {
        if (tp < sp + 5 || tp + 5 >= td->cbase) qx_printk_level(" tpage %Xh => vpage %Xh\n", tp, vp);
        if (seat_page(td, tp, res, vp++)) return QX_CONVERT_ERR_NO_MAP;
    }
    uint32_t used = 0;
    for (uint32_t i = 0; i < td->cpages; i++) {
        uint32_t tier = i < td->c_cpages ? td->c_dev : td->h_dev;
        seat_page(td, td->cbase + i, tier, tier == vis ? spares[used++] : vp++);
    }
    qx_printk_level("qx_setup: Reset complete: tpages sp=%Xh, ep=%Xh, cp=%Xh\n", sp, td->cbase, td->cbase);
    qx_vmap_calc_checksums(td);
    reset_selection_state(td);
    return await_metadata(&z->update_meta_full);
}

uint32_t qx_count_pages_on_tier(tdisk* td, uint32_t from, uint32_t to, uint32_t tier) {
    uint32_t n = 0;
    for (uint32_t tp = from; tp < to; tp++)
        if ((uint32_t)qx_tpage_get_tier(td, tp) == tier) n++;
    return n;
}
