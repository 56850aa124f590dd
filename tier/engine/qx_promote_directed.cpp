// Directed exchange of two given pages, run by a management command while the drive's promotes are off.
// It takes and releases the promote `active` word itself: the command must not clear it afterwards.
#include "qx_moves.h"

#include "qx_engine.h"
#include "qx_exchange.h"
#include "qx_host.h"
#include "qx_move_io.h"
#include "qx_vmap.h"

namespace {

void pages_set(tdisk* td, uint32_t ma, uint32_t la) {
    qx_stat_put(td->ma_promote_page, ma);
    qx_stat_put(td->la_promote_page, la);
}

}  // namespace

// A failed exchange: rolled back as a cycle's is; the result is the exchange's code so that the command
// reports the failure.
int32_t qx_mv_exchange_failed(zid* z, tdisk* td, int32_t rc, uint32_t MA, uint32_t LA) {
    uint32_t htp = qx_promote_htp(td), ctp = qx_promote_ctp(td);
    if (rc == QX_PX_PROMOTES_OFF) {
        qx_promote_unlock_pair(td, MA, LA);
        qx_promote_reset_cache_flags(z, td, MA, LA, htp, 0);
        qx_promote_reset_vmap_flag(z, td, ctp, 0);
        return rc;
    }
    if (z->promote_test_fail_recovery_mode) {
        qx_promote_unlock_pair(td, MA, LA);
        pages_set(td, td->maxpages, td->maxpages);
        return rc;
    }
    // The handler releases the pair once the map is back; a failed roll-back leaves it to the import.
    qx_error_promote_handler(td, -rc, QX_PX_NO_DEVICE, MA, LA);
    if (td->exchange_rollback_failed) return rc;
    if (rc != -QX_PX_BAD_PAGES && rc != -QX_PX_RECOVERY_WRITE) qx_promote_reset_cache_flags(z, td, MA, LA, htp, 0);
    qx_promote_reset_vmap_flag(z, td, ctp, 0);
    return rc;
}

int32_t qx_promote_directed(zid* z, tdisk* td, uint32_t MA, uint32_t LA) {
    if (!z || !td) return QX_ERROR_INVALID;
    if (td->debug >= 1) qx_printk_level("qx_promote: Entering Directed Promote Page Function for tDisk[%d]\n", (int)td->num);
    // Nothing done is not reported as done: the command answers why.
    if (qx_stat_get(td->on)) return QX_MOVE_PROMOTES_ON;
    uint32_t lim = qx_tpage_moves_end(td);
    if (MA >= lim || LA >= lim) {
        qx_printk_level("qx_promote: *** promote pages out of range: lap=%x map=%x cpb=%x cpn=%d pages=%x\n", LA, MA,
                        td->cbase, (int)td->cpages, td->maxpages);
        return QX_MOVE_OUT_OF_RANGE;
    }
    // A move an earlier failure left is placed first, as the next start would: until it is, its record
    // stays, and an exchange would overwrite it.
    if (td->exchange_rollback_failed && qx_promote_place_left_move(z, td) != 0) return QX_MOVE_LEFT_TO_IMPORT;
    if (!qx_mv_take_active(z, td)) return QX_MOVE_BUSY;
    if (qx_promote_lock_pair(td, MA, LA) != 0) {
        qx_stat_add(td->promote_q.hostpage_hit, 1);
        if (td->debug >= 1) qx_printk_level("qx_promote: promote deferred - active page\n");
        pages_set(td, td->maxpages, td->maxpages);
        qx_promote_release_active(td);
        return QX_MOVE_BUSY;
    }
    pages_set(td, MA, LA);
    if (qx_tpage_get_tier(td, MA) != 1 || qx_tpage_get_tier(td, LA) != 0) {
        qx_printk_level("qx_promote: tdisk: %x: rc: %d: state: %X...\n", (unsigned)td->num, 0, (unsigned)-1);
        pages_set(td, td->maxpages, td->maxpages);
        qx_promote_unlock_pair(td, MA, LA);
        qx_promote_release_active(td);
        return QX_MOVE_NOT_ON_TIERS;
    }
    if (td->debug >= 1) qx_printk_level("qx_promote: Setup promote parameters\n");
    // The exchange runs with the drive's promotes off only for a user's move.
    uint32_t user = td->user_promote;
    td->user_promote = 1;
    int32_t rc = qx_promote_exchange(z, td, 1, MA, 0, LA, 0, QX_PX_KIND_CYCLE);
    if (rc < 0) {
        rc = qx_mv_exchange_failed(z, td, rc, MA, LA);
    } else {
        td->count++;
        td->demote_count++;  // LA took MA's place on the slow tier
        uint32_t r = qx_tpage_pageregion(td, MA);
        if (r < td->numpr && td->pageregionpromotes) td->pageregionpromotes[r]++;
        if (td->debug >= 1) qx_printk_level("qx_promote: Reset MA vmap ddf flag on disk\n");
        rc = qx_promote_finish_exchange(z, td, MA, LA, qx_promote_htp(td), qx_promote_ctp(td));
        if (td->debug >= 1) qx_printk_level("qx_promote: Promote cycle completed OK: rc=%d\n", (int)rc);
        qx_promote_unlock_pair(td, MA, LA);
    }
    td->user_promote = user;
    qx_promote_release_active(td);
    return rc;
}
