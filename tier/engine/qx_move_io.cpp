// Staged steps of the special moves and the common end of their recovery (see qx_move_io.h).
#include "qx_move_io.h"

#include "qx_ddf_vmap.h"
#include "qx_engine.h"
#include "qx_exchange.h"
#include "qx_host.h"
#include "qx_meta_update.h"
#include "qx_pio.h"
#include "qx_quiesce.h"
#include "qx_recover.h"
#include "qx_vmap.h"

namespace {

// Any non-zero flush result becomes QX_ERROR_NODEV, so callers get one code for a step that may
// not be on stable media.
int32_t barrier(zid* z, tdisk* td) { return qx_pr_io_flush_members(z, td) == 0 ? 0 : QX_ERROR_NODEV; }

// op() until it answers 0, QX_MV_PLACE_TRIES times at most; its last answer.
template <typename Op>
int32_t placed(Op op) {
    int32_t rc = op();
    // t starts at 1 because the first call is already made: with 4 tries, op runs at most four
    // times with three 10 ms pauses, and none follows the last failure.
    for (uint32_t t = 1; rc != 0 && t < QX_MV_PLACE_TRIES; t++) {
        qx_msleep(QX_MV_PLACE_PAUSE_MS);
        rc = op();
    }
    return rc;
}

}  // namespace

int32_t qx_mv_put_entry(zid* z, tdisk* td, uint32_t tp, uint32_t flag, uint32_t tier, uint32_t vp) {
    // The flush runs even when the update failed, so entries that did reach a member are flushed
    // before the caller decides; the update's code takes precedence over the flush's.
    int32_t rc = qx_ddf_update_vmap_entry(td, tp, flag, tier, vp);
    int32_t b = barrier(z, td);
    return rc != 0 ? rc : b;
}

int32_t qx_mv_put_flag(zid* z, tdisk* td, uint32_t tp, uint32_t flag) {
    int32_t rc = qx_ddf_set_vmap_flag(z, td, tp, flag);
    int32_t b = barrier(z, td);
    return rc != 0 ? rc : b;
}

bool qx_mv_read_page(zid* z, tdisk* td, uint32_t tier, uint32_t vp, uint8_t* buf) {
    uint32_t P = qx_pr_io_page_bytes(td);
    // Only a full page counts as read: a short count fails just as an error code does.
    return buf && qx_pr_io_read_buf(z, td, qx_tier_page_to_byte_offset(td, vp, tier), buf, tier) == (int32_t)P;
}

bool qx_mv_write_page(zid* z, tdisk* td, uint32_t tier, uint32_t vp, const uint8_t* buf) {
    uint32_t P = qx_pr_io_page_bytes(td);
    if (!buf || qx_pr_io_write_buf(z, td, qx_tier_page_to_byte_offset(td, vp, tier), buf, tier) != (int32_t)P)
        return false;
    // The flush is part of the result, so an entry naming this page may be written once this
    // returns true.
    return barrier(z, td) == 0;
}

// Changes the in-memory map only; the members' entries are written separately by qx_mv_put_entry.
void qx_mv_set_map(tdisk* td, uint32_t tp, uint32_t tier, uint32_t vp) {
    qx_tpage_set_tier(td, tp, tier);
    qx_tpage_set_vpage(td, tp, vp);
}

int32_t qx_mv_place_entry(zid* z, tdisk* td, uint32_t tp, uint32_t flag, uint32_t tier, uint32_t vp) {
    // Each try repeats both the write and the flush, so a failed flush alone also writes the entry
    // again.
    return placed([&] { return qx_mv_put_entry(z, td, tp, flag, tier, vp); });
}

int32_t qx_mv_place_flag(zid* z, tdisk* td, uint32_t tp, uint32_t flag) {
    return placed([&] { return qx_mv_put_flag(z, td, tp, flag); });
}

bool qx_mv_place_page(zid* z, tdisk* td, uint32_t tier, uint32_t vp, const uint8_t* buf) {
    // The bool is turned into 0 or an error code because placed() stops only on 0.
    return placed([&] { return qx_mv_write_page(z, td, tier, vp, buf) ? 0 : QX_ERROR_NODEV; }) == 0;
}

bool qx_mv_place_read(zid* z, tdisk* td, uint32_t tier, uint32_t vp, uint8_t* buf) {
    return placed([&] { return qx_mv_read_page(z, td, tier, vp, buf) ? 0 : QX_ERROR_NODEV; }) == 0;
}

int32_t qx_mv_place_record(zid* z, tdisk* td) {
    return placed([&] { return update_metadata_cnt(z, td, nullptr); });
}

int32_t qx_mv_save_record(zid* z, tdisk* td, uint32_t matp, uint32_t mavp, uint32_t latp, uint32_t lavp, uint32_t hvp,
                          uint32_t cvp) {
    return qx_promote_save_recovery(z, td, matp, mavp, latp, lavp, hvp, cvp);
}

int32_t qx_mv_clear_record(zid* z, tdisk* td) {
    // Answers success with pointers and record untouched, so qx_mv_settle_failed still settles in
    // this mode.
    if (z->promote_test_fail_recovery_mode) return 0;
    // Page numbers run from 0 to maxpages - 1, so maxpages names no page: a drive of 1000 pages
    // stores 1000. Set before the write, which takes the pointers from memory.
    td->matp = td->latp = td->maxpages;
    return qx_mv_place_record(z, td);
}

void qx_mv_clear_promote_pages(tdisk* td) {
    qx_stat_put(td->ma_promote_page, td->maxpages);
    qx_stat_put(td->la_promote_page, td->maxpages);
    qx_stat_put(td->ct_promote_page, td->maxpages);
    // The buffer pointers are only dropped here, not freed.
    td->ma_buf = nullptr;
    td->la_buf = nullptr;
}

bool qx_mv_take_active(zid* z, tdisk* td) {
    for (uint32_t waited_ms = 0;; waited_ms++) {
        // Another holder ends the attempt at once; only a running metadata update is waited for.
        if (!qx_promote_take_active(td)) return false;
        // Taken first, the update's mark read second; the scan announces its update first and reads the
        // drives' `active` second, so one of the two always sees the other.
        if (!qx_atomic_read(&z->updating_meta)) return true;
        // Given up before the sleep, since the update waits for moves to end: holding it here
        // would make each wait for the other. It also means a timeout returns with nothing held. A
        // limit of 3 would give four tries and three sleeps.
        qx_promote_release_active(td);
        if (waited_ms >= QX_META_GUARD_WAIT_MS) return false;
        qx_msleep(1);
    }
}

bool qx_mv_settle_failed(zid* z, tdisk* td, int32_t e) {
    qx_stat_or(td->flags, QX_TDF_PROMOTE);
    // With e above 0 the record is not touched, because it is what the import needs to find the
    // half-placed move.
    if (e == 0 && qx_mv_clear_record(z, td) == 0) {
        td->corr_promotes++;
        qx_stat_put(td->flags, (qx_tdisk_error_flags)(qx_stat_get(td->flags) & ~(qx_tdisk_error_flags)QX_TDF_PROMOTE));
        return true;
    }
    td->promotes++;
    qx_mv_leave_to_import(td);
    return false;
}

void qx_mv_leave_to_import(tdisk* td) {
    // Saved on the first call only: a repeat would find promotion already switched off below and
    // overwrite the saved switch with 0.
    if (!td->exchange_rollback_failed) td->left_promotes_on = qx_stat_get(td->on) ? 1 : 0;
    td->exchange_rollback_failed = 1;
    qx_set_tdisk_promotes(td, 0);
}

bool qx_mv_place_left(zid* z, tdisk* td) {
    if (!td->exchange_rollback_failed) return true;
    QX_ASSERT((qx_atomic_read(&td->active) & 1u) != 0);
    const uint32_t on_now = qx_stat_get(td->on) ? 1u : 0u;
    qx_printk_level("qx_promote: tDisk[%d] a move left for the next start: placing it now\n", (int)td->num);
    // The recovery may turn promotion on as the start does; until placed it stays as it is.
    if (qx_error_vmap_restore(z, td) != 0 || td->exchange_rollback_failed) {
        qx_set_tdisk_promotes(td, on_now);
        return false;
    }
    // Runs only after the recovery succeeded, since these locks keep the host off pages whose
    // place was still undecided.
    for (uint32_t tp = 0; tp < td->maxpages; tp++)
        if (qx_tpage_href_get(td, tp) & QX_HREF_LOCK) qx_tpage_href_get_clear(td, tp);
    qx_mv_clear_promote_pages(td);
    // On as it was when the move was left, or as an operator has set it since.
    qx_set_tdisk_promotes(td, td->left_promotes_on | on_now);
    qx_printk_level("qx_promote: tDisk[%d] the move left for the next start is placed\n", (int)td->num);
    return true;
}

void qx_mv_collect(zid* z, tdisk* td, qx_mv_members* m) {
    m->n = 0;
    m->missing = 0;
    for (uint32_t tier = 0; tier < 2; tier++) {
        // A number outside the vdisk table means the tier has no vdisk to collect from.
        if (td->vdiskmap[tier] >= QX_MAX_VDISKS) continue;
        vdisk* vd = &z->vdisks[td->vdiskmap[tier]];
        uint32_t k = vd->nump < QX_MAX_VDISK_MEMBERS ? vd->nump : QX_MAX_VDISK_MEMBERS;
        // The limit of 32 covers both tiers together and keeps the writes inside pd[]. A member
        // with ddf_vmap_cnt_disable set enters neither the list nor the missing count.
        for (uint32_t i = 0; i < k && m->n < QX_MV_MAX_MEMBERS; i++) {
            pdisk* pd = qx_get_pdisk_ptr(z, vd, i);
            if (!pd)
                m->missing++;
            else if (!pd->ddf_vmap_cnt_disable)
                m->pd[m->n++] = pd;
        }
    }
}

int64_t qx_mv_read_entry(zid* z, pdisk* pd, uint32_t tp) {
    // A guard not obtained in time also gives -1, so the caller cannot tell it from an unreadable
    // entry.
    if (!z || !qx_meta_guard_enter(z, QX_META_GUARD_WAIT_MS)) return -1;
    int64_t w = qx_ddf_read_vmap_entry(pd, tp);
    qx_meta_guard_leave(z);
    return w;
}

bool qx_mv_any_entry_is(const qx_mv_members& m, uint32_t tp, uint32_t tier, uint32_t vp) {
    for (uint32_t i = 0; i < m.n; i++) {
        int64_t w = qx_mv_read_entry(qx_global_zid, m.pd[i], tp);
        // The sign is tested before the cast, as -1 would otherwise decode as a tier and vpage.
        // Unreadable members are skipped, so false means only that no readable entry matches.
        if (w >= 0 && qx_vmap_word_tier((uint32_t)w) == tier && qx_vmap_word_vpage((uint32_t)w) == vp) return true;
    }
    return false;
}

int32_t qx_mv_finish_recovery(zid* z, tdisk* td, int32_t e) {
    qx_mv_members m;
    qx_mv_collect(z, td, &m);
    if (e == 0)
        for (uint32_t i = 0; i < m.n; i++)
            for (uint32_t s = 0; s < QX_VMAP_FLAG_SLOTS; s++) {
                uint32_t tp = m.pd[i]->vmap_flagged_tpage[s];
                // Slots holding maxpages or more name no page of this drive. A failure is counted
                // and the loop goes on, so the remaining flags are still tried.
                if (tp < td->maxpages && qx_error_clear_vmap_flag(z, td, tp) != 0) e++;
            }
    // Leaves before the pointers and error flags are reset, so the recovery can run again from the
    // same state.
    if (e != 0) {
        qx_printk_level("qx_error: $$ --- end of error recovery (failed) --- $$\n");
        return -1;
    }
    // The pointers are reset in memory first because qx_mv_place_record below writes them from
    // there.
    td->matp = td->latp = td->maxpages;
    qx_stat_put(td->flags, (qx_tdisk_error_flags)(qx_stat_get(td->flags) &
                                                  ~(qx_tdisk_error_flags)(QX_TDF_VMAP | QX_TDF_VMAP_CHKSUM |
                                                                          QX_TDF_VMAP_FLAGS)));
    td->vmap_flags = 0;
    td->exchange_rollback_failed = 0;
    for (uint32_t i = 0; i < m.n; i++) qx_ddf_reset_vmap_census(m.pd[i]);
    if (td->status == QX_TD_FAILED) td->status = QX_TD_OFFLINE;
    if (qx_mv_place_record(z, td) != 0) {
        qx_printk_level("qx_error: $$ *** error reset recovery ma and la pages in DDF log\n");
        return -1;
    }
    // Reached only with the record written. When qx_mv_place_left started the recovery, it sets
    // the switch again afterwards.
    if (td->ddf_on && z->update_meta_cnt_tdisk != td->num && qx_stat_get(td->on) == 0) qx_set_tdisk_promotes(td, 1);
    qx_printk_level("qx_error: $$ --- end of error recovery --- $$\n");
    return 0;
}
