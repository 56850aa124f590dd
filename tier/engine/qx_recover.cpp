// Recovery of an interrupted exchange (see qx_recover.h).
#include "qx_recover.h"

#include "qx_ddf_io.h"
#include "qx_ddf_vmap.h"
#include "qx_engine.h"
#include "qx_host.h"
#include "qx_meta_update.h"
#include "qx_move_io.h"
#include "qx_moves.h"
#include "qx_pio.h"
#include "qx_quiesce.h"
#include "qx_vmap.h"

namespace {

using members = qx_mv_members;
constexpr auto& collect = qx_mv_collect;

// A negative word is a failed read and matches nothing, so an unreadable member never sways the
// decision.
bool word_is(int64_t w, uint32_t tier, uint32_t vp) {
    return w >= 0 && qx_vmap_word_tier((uint32_t)w) == tier && qx_vmap_word_vpage((uint32_t)w) == vp;
}

// Members first, memory second: when the placement fails, the map in memory keeps its old entry
// and the caller counts one error.
int32_t put_entry(zid* z, tdisk* td, uint32_t tp, uint32_t tier, uint32_t vp) {
    int32_t rc = qx_mv_place_entry(z, td, tp, 0, tier, vp);
    if (rc == 0) {
        qx_tpage_set_tier(td, tp, tier);
        qx_tpage_set_vpage(td, tp, vp);
        qx_printk_level("qx_error: $$ Updated tpage %X = [%d,%X]\n", tp, (int)tier, vp);
        return 0;
    }
    qx_printk_level("qx_error: $$ Error %d updating tpage %X = [%d,%X]\n", (int)rc, tp, (int)tier, vp);
    return rc;
}

// Flags of every tpage any member reported flagged at load, plus the cache pages, cleared everywhere.
int32_t clear_stray_flags(zid* z, tdisk* td, const members& m) {
    int32_t e = 0;
    // Cache pages are read back from the members, since a flag there need not be among the flagged
    // pages noted at load.
    for (uint32_t c = td->cbase; c < td->cbase + td->cpages && c < td->maxpages; c++) {
        for (uint32_t i = 0; i < m.n; i++) {
            int64_t w = qx_mv_read_entry(z, m.pd[i], c);
            if (w >= 0 && (w & QX_VMAP_FLAG)) {
                if (qx_error_clear_vmap_flag(z, td, c) != 0) e++;
                // One flagged member is enough: the clear goes to the whole drive, so the others
                // need no look.
                break;
            }
        }
    }
    for (uint32_t i = 0; i < m.n; i++)
        for (uint32_t s = 0; s < QX_VMAP_FLAG_SLOTS; s++) {
            uint32_t tp = m.pd[i]->vmap_flagged_tpage[s];
            // Slots holding a number at or past maxpages name no page and are skipped.
            if (tp < td->maxpages && qx_error_clear_vmap_flag(z, td, tp) != 0) e++;
        }
    // Counts the clears that failed, not the pages cleared.
    return e;
}

// Common end of both restores. With errors it leaves the recovery pointers alone, in memory and in
// the record, so the next import decides again. Without errors it resets the drive's error state
// and writes the record last.
int32_t finish(zid* z, tdisk* td, int32_t e) {
    if (e != 0) {
        qx_printk_level("qx_error: $$ --- end of error recovery (failed) --- $$\n");
        td->promote_handler_active = 0;
        return -1;
    }
    // maxpages is the "nothing recorded" value: pointers_set() asks for numbers below it. Only
    // memory changes here; the record follows at the end, after all entries are in place.
    td->matp = td->latp = td->maxpages;
    qx_printk_level("qx_error: $$ recovered OK. Reset recovery ma and la pages to %x, %x\n", td->matp, td->latp);
    qx_stat_put(td->flags, (qx_tdisk_error_flags)(qx_stat_get(td->flags) & ~(qx_tdisk_error_flags)(QX_TDF_VMAP |
                                                                                                      QX_TDF_VMAP_CHKSUM |
                                                                                                      QX_TDF_VMAP_FLAGS)));
    td->vmap_flags = 0;
    // Ends the state in which host requests to locked pages are answered as held and the quick
    // repair refuses.
    td->exchange_rollback_failed = 0;
    // The flags are gone from every member: the whole-map writer must not bring them back from the census.
    members m;
    collect(z, td, &m);
    for (uint32_t i = 0; i < m.n; i++) qx_ddf_reset_vmap_census(m.pd[i]);
    qx_stat_put(z->qx_zid_flags, (qx_zid_flags_t)(qx_stat_get(z->qx_zid_flags) & ~(qx_zid_flags_t)QX_ZF_TDISK_FAILURE));
    // A failed drive becomes offline, not online: bringing it up is left to others.
    if (td->status == QX_TD_FAILED) td->status = QX_TD_OFFLINE;
    // This write makes the recovery final. If it fails the result is -1 although the entries are
    // already right.
    int32_t rc = qx_mv_place_record(z, td);
    td->promote_handler_active = 0;
    if (rc != 0) {
        qx_printk_level("qx_error: $$ *** error %d reset recovery ma and la pages in DDF log\n", (int)rc);
        qx_printk_level("qx_error: $$ --- end of error recovery (failed) --- $$\n");
        return -1;
    }
    // Promotion is switched on only after the record was written, so no new exchange starts on top
    // of old pointers.
    if (td->ddf_on && z->update_meta_cnt_tdisk != td->num && qx_stat_get(td->on) == 0) qx_set_tdisk_promotes(td, 1);
    qx_printk_level("qx_error: $$ --- end of error recovery --- $$\n");
    return 0;
}

// True when an exchange is recorded: two different pages in range, with the MA page's old place in
// the slow tier and the LA page's old place in the fast one. After finish() both pages equal
// maxpages and this is false.
bool pointers_set(tdisk* td) {
    return td->matp < td->maxpages && td->latp < td->maxpages && td->matp != td->latp &&
           td->mavp < td->vpages[1] && td->lavp < td->vpages[0];
}

// Refuses before anything is written: the restores below index both tiers and rely on the number
// of cache pages they were written for.
bool can_start(tdisk* td, uint32_t cpages) {
    if (td->mode != QX_MODE_TIERED) {
        qx_printk_level("qx_error: $$ aborting, called vmap restore in mode=%d\n", (int)td->mode);
        return false;
    }
    for (uint32_t t = 0; t < 2 && t < td->numv; t++)
        if (td->vdiskmap[t] >= QX_MAX_VDISKS) {
            qx_printk_level("qx_error: $$ aborting, not all drives present: t=%u, num_v=%d num_p=%d, vdisk_map[%d]=%Xh\n",
                            (unsigned)td->num, (int)td->numv, (int)td->nump, (int)t, (unsigned)td->vdiskmap[t]);
            return false;
        }
    // Callers dispatch on the drive's cache-page count: a mismatch is ours.
    QX_ASSERT(td->cpages == cpages);
    if (td->cpages != cpages) {
        qx_printk_level("qx_error: $$ program error, called vmap restore with %d cache pages\n", (int)td->cpages);
        return false;
    }
    return true;
}

}  // namespace

// Clears the flag across the drive. The range test comes first, as page numbers may come straight
// from member data.
int32_t qx_error_clear_vmap_flag(zid* z, tdisk* td, uint32_t tpage) {
    if (tpage >= td->maxpages) return -56;
    int32_t rc = qx_mv_place_flag(z, td, tpage, 0);
    if (rc == 0) {
        qx_printk_level("qx_error: reset tpage %X vmap flag ...\n", tpage);
        return 0;
    }
    qx_printk_level("qx_error: error %d updating tpage %X vmap flag ...\n", (int)rc, tpage);
    return rc;
}

// The exchange turns four places round. Say mavp = 0x300, lavp = 0x20, hvp = 5 and cvp = 7.
// Forward ends with the hot cache page at [0,20], the cold one at [1,300], the MA page at [0,5]
// and the LA page at [1,7]: the old places become the new cache slots. Back gives each page its
// own place again. Only entries are written, no page data moves.
int32_t qx_error_restore_two_cache(zid* z, tdisk* td) {
    qx_printk_level("qx_error: $$ --- start of error recovery --- $$\n");
    if (!z || !td || !can_start(td, 2)) return -1;
    td->promote_handler_active = 1;
    members m;
    collect(z, td, &m);
    // The cold cache pages come first: with cbase = 1000 and c_cpages = 1 the cold page is 1000
    // and the hot one 1001.
    uint32_t htp = td->cbase + td->c_cpages, ctp = td->cbase;
    if (!pointers_set(td) || td->hvp >= td->vpages[0] || td->cvp >= td->vpages[1]) {
        // No exchange recorded: every entry is final; only flags can be left.
        qx_printk_level("qx_error: $$ ** warning, recovered tpages not set **\n");
        // A missing member counts as an error even here, since its flags could not be cleared.
        return finish(z, td, clear_stray_flags(z, td, m) + (int32_t)m.missing);
    }
    uint32_t matp = td->matp, latp = td->latp, mavp = td->mavp, lavp = td->lavp, hvp = td->hvp, cvp = td->cvp;
    // Read every member before deciding: members are updated one after another and may differ.
    bool forward = false;
    uint32_t unread = 0;
    for (uint32_t i = 0; i < m.n; i++) {
        int64_t h = qx_mv_read_entry(z, m.pd[i], htp), c = qx_mv_read_entry(z, m.pd[i], ctp);
        // Unread members are only reported: the decision rests on those that could be read.
        if (h < 0 || c < 0) unread++;
        // One member is enough to go forward, because the entries are written only after both data
        // copies.
        if (word_is(h, 0, lavp) || word_is(c, 1, mavp)) forward = true;
    }
    qx_printk_level("qx_error: $$ exchange ma=%X la=%X: rolling %s (%u members, %u unread)\n", matp, latp,
                    forward ? "forward" : "back", m.n, unread);
    // Starting from the missing members keeps the pointers recorded until the drive is complete,
    // while the members present are still put right.
    int32_t e = (int32_t)m.missing;
    // Write order keeps the decision stable if this is cut short: forward publishes the cache entries
    // first, back removes them first.
    if (forward) {
        // Each entry is tried even if an earlier one failed, so the members present get as far as
        // they can.
        e += put_entry(z, td, htp, 0, lavp) != 0;
        e += put_entry(z, td, ctp, 1, mavp) != 0;
        e += put_entry(z, td, matp, 0, hvp) != 0;
        e += put_entry(z, td, latp, 1, cvp) != 0;
    } else {
        e += put_entry(z, td, ctp, 1, cvp) != 0;
        e += put_entry(z, td, htp, 0, hvp) != 0;
        e += put_entry(z, td, latp, 0, lavp) != 0;
        e += put_entry(z, td, matp, 1, mavp) != 0;
    }
    // Flags are cleared only once all entries are in place; until then they still mark pages in
    // doubt.
    if (e == 0) e += clear_stray_flags(z, td, m);
    return finish(z, td, e);
}

// One cache page means page data may have to be moved as well. With mavp = 0x300 and lavp = 0x20:
// if only the LA entry is new, the cache slot is copied to [1,300] and both entries go forward. If
// the MA entry is new, the entries go forward without a copy. If only the cache entry names
// [0,20], the slot is copied back there and the old entries return. With no mark, just the old
// entries are written.
int32_t qx_error_restore_single_cache(zid* z, tdisk* td) {
    qx_printk_level("qx_error: Errors found with vmap table. Attempting to correct ...\n");
    if (!z || !td || !can_start(td, 1)) return -1;
    td->promote_handler_active = 1;
    members m;
    collect(z, td, &m);
    // Held to 0 or 1, since it indexes the two-element tier arrays.
    uint32_t cbase = td->cbase, cdev = td->cdev > 1 ? 1 : td->cdev;
    if (!pointers_set(td) || td->cvp >= td->vpages[cdev]) return finish(z, td, clear_stray_flags(z, td, m) + (int32_t)m.missing);
    uint32_t matp = td->matp, latp = td->latp, mavp = td->mavp, lavp = td->lavp, cvp = td->cvp;
    bool ma_new = false, la_new = false, copy_marked = false;
    // Members may have stopped at different steps, so each mark is gathered over all of them
    // before any is acted on.
    for (uint32_t i = 0; i < m.n; i++) {
        if (word_is(qx_mv_read_entry(z, m.pd[i], matp), 0, lavp)) ma_new = true;
        if (word_is(qx_mv_read_entry(z, m.pd[i], latp), 1, mavp)) la_new = true;
        if (word_is(qx_mv_read_entry(z, m.pd[i], cbase), 0, lavp)) copy_marked = true;
    }
    bool forward = ma_new || la_new;
    qx_printk_level("   la_new = %d ma_new = %d c_flag = %d => %s\n", (int)la_new, (int)ma_new, (int)copy_marked,
                    forward ? "complete" : "restore");
    int32_t e = (int32_t)m.missing;
    uint8_t* buf = td->page_buffer;
    // The LA copy in the cache slot goes to the LA page's new place (forward, unless the last data write
    // is known complete) or back to its old place (a copy was marked, the MA data may have overwritten it).
    bool copy = forward ? !ma_new : copy_marked;
    if (copy) {
        uint32_t dst_tier = forward ? 1 : 0, dst_vp = forward ? mavp : lavp;
        // On a read or write error no entry has been touched and the pointers stay. The handler
        // mark is cleared by hand because finish() is not reached.
        if (!qx_mv_place_read(z, td, cdev, cvp, buf)) {
            qx_printk_level("*** cache_page data read error %d\n", -1);
            td->promote_handler_active = 0;
            return -1;
        }
        // The data goes out before the entries, so no entry names a place that does not hold its
        // page yet.
        if (!qx_mv_place_page(z, td, dst_tier, dst_vp, buf)) {
            qx_printk_level("*** la_page data write error %d\n", -1);
            td->promote_handler_active = 0;
            return -1;
        }
    }
    if (forward) {
        // The MA entry goes first: if the run is cut after it, the next one sees ma_new and skips
        // the copy, which is already done.
        e += put_entry(z, td, matp, 0, lavp) != 0;
        e += put_entry(z, td, latp, 1, mavp) != 0;
    } else {
        e += put_entry(z, td, matp, 1, mavp) != 0;
        e += put_entry(z, td, latp, 0, lavp) != 0;
    }
    // The cache entry goes back to its own slot last. Going back, it is the mark of the copy: cut
    // before this line, the next run finds it and copies again from the untouched slot.
    e += put_entry(z, td, cbase, cdev, cvp) != 0;
    if (e == 0) e += clear_stray_flags(z, td, m);
    if (e == 0) qx_printk_level("Successfully restored promote tables and page data\n");
    else qx_printk_level("Recovery unsuccessful\n");
    return finish(z, td, e);
}

int32_t qx_error_recover_vmap_quick(zid* z, tdisk* td) {
    if (!z || !td) return -1;
    // The map in memory is the source of the repair, so without a loaded one there is nothing
    // sound to write.
    if (!td->vmap_loaded) {
        qx_printk_level("*** qx_error: t[%d] cannot recover vmap as no valid vmap was loaded\n", (int)td->num);
        return -1;
    }
    if (td->flags == QX_TDF_VPAGE0) {
        qx_printk_level("*** qx_error: t[%d] cannot recover vmap as vpage0 error\n", (int)td->num);
        return 0;
    }
    // At least one copy must have a good checksum: with 2 members, 1 error is repaired and 2 are
    // refused.
    if (td->vmap_chksum >= td->nump) {
        qx_printk_level("*** qx_error: t[%d] can't do quick recover vmap as checksum errors %u >= numdisks %u\n", (int)td->num,
                        td->vmap_chksum, (unsigned)td->nump);
        return -1;
    }
    if (td->exchange_rollback_failed || pointers_set(td) || qx_mv_swap_recorded(td)) {
        // An exchange is recorded: its pages are placed by the recovery at import, not from memory.
        qx_printk_level("*** qx_error: t[%d] exchange recorded, vmap repair left to the import\n", (int)td->num);
        return -1;
    }
    bool drop_flags = td->vmap_chksum == 0 && td->vmap_flags != 0;
    if (drop_flags) qx_printk_level("qx_error: t[%d] flags are set but checksums are ok...\n", (int)td->num);
    uint32_t repairs = 0, failed = 0;
    for (uint32_t tier = 0; tier < 2; tier++) {
        if (td->vdiskmap[tier] >= QX_MAX_VDISKS) {
            qx_printk_level("*** qx_error: during vmap repair, bad vdisk v=%d in tdisk vdiskmap[%d]\n", (int)td->vdiskmap[tier],
                            (int)tier);
            continue;
        }
        vdisk* vd = &z->vdisks[td->vdiskmap[tier]];
        for (uint32_t i = 0; i < vd->nump && i < QX_MAX_VDISK_MEMBERS; i++) {
            pdisk* pd = qx_get_pdisk_ptr(z, vd, i);
            if (!pd) {
                qx_printk_level("***qx_error: bad pdisk port v=%d, p=%d\n", (int)vd->num, (int)i);
                continue;
            }
            // Members without recorded errors are left alone.
            if (!pd->vmap_chksum_errors && !pd->p_vmap_error && !pd->vmap_flags) continue;
            qx_printk_level("qx_error: Restoring vmaps on pDisk[%d]...\n", (int)pd->num);
            // With sound checksums the flags are stale: the rewrite must not carry them over.
            if (drop_flags) qx_ddf_reset_vmap_census(pd);
            // The whole-map writer stages in the drive's map buffers: one member at a time under the guard.
            bool written = false;
            if (qx_meta_guard_enter(z, QX_META_GUARD_WAIT_MS)) {
                // Written counts only after the flush: data still in the drive's cache is no
                // repair. A guard not obtained in time also leaves this false, and the member is
                // counted as failed.
                written = qx_ddf_write_vmaps(z, pd) == 0 && pd->dev_handle && qx_wrap_sync_pdisk(pd->dev_handle) == 0;
                qx_meta_guard_leave(z);
            }
            if (written) {
                // The error marks go only after a good write, so a failed member is tried again by
                // a later call.
                pd->vmap_chksum_errors = 0;
                pd->p_vmap_error = 0;
                pd->vmap_flags = 0;
                qx_stat_put(td->flags, (qx_tdisk_error_flags)(qx_stat_get(td->flags) &
                                                              ~(qx_tdisk_error_flags)(QX_TDF_VMAP | QX_TDF_VMAP_CHKSUM |
                                                                                      QX_TDF_VMAP_FLAGS)));
                repairs++;
            } else {
                qx_printk_level("*** qx_error: error restoring vmaps on pDisk[%d]...\n", (int)pd->num);
                failed++;
            }
        }
    }
    qx_printk_level("qx_error: %d repairs completed\n", (int)repairs);
    // A copy left damaged is not a repair: the scan then turns promotion off and marks the drive.
    return failed ? -1 : 0;
}

// Chooses the restore for the drive. The swap test must stay ahead of the mode tests, or a
// recorded swap would be handled as an ordinary exchange. A tiered drive with other than 1 or 2
// cache pages is an error; modes not named here return 0 untouched.
int32_t qx_error_vmap_restore(zid* z, tdisk* td) {
    if (!z || !td) return -1;
    qx_printk_level("qx_error: Errors found with vmap table. Attempting to correct ...\n");
    // A copy's page swap is recorded the same way in every mode.
    if (qx_mv_swap_recorded(td)) return qx_error_restore_swap(z, td);
    if (td->mode == QX_MODE_TIERED) {
        if (td->cpages == 1) return qx_error_restore_single_cache(z, td);
        if (td->cpages == 2) return qx_error_restore_two_cache(z, td);
        qx_printk_level("Error, called TIERED MODE cache vmap restore with %d cache pages\n", (int)td->cpages);
        return -1;
    }
    if (td->mode == QX_MODE_COPYTIER || td->mode == QX_MODE_RESERVE) return qx_error_restore_copy_tier(z, td);
    if (td->mode == QX_MODE_SINGLE) return qx_error_restore_linear(z, td);
    return 0;
}
