// Page exchange and roll-back (see qx_exchange.h for the staging).
#include "qx_exchange.h"

#include "qx_ddf_vmap.h"
#include "qx_engine.h"
#include "qx_error.h"
#include "qx_host.h"
#include "qx_meta_update.h"
#include "qx_mgmt.h"
#include "qx_move_io.h"
#include "qx_pio.h"
#include "qx_pqueue.h"
#include "qx_quiesce.h"
#include "qx_vmap.h"

// ---- promote `active` and the pair lock -----------------------------------------------------------

bool qx_promote_take_active(tdisk* td) { return (qx_atomic_or(&td->active, 1u) & 1u) == 0; }

void qx_promote_release_active(tdisk* td) { qx_atomic_and(&td->active, ~1u); }

uint32_t qx_promote_lock_pair(tdisk* td, uint32_t matp, uint32_t latp) {
    if (matp == td->maxpages || latp == td->maxpages) return 0;
    int64_t a = qx_get_set_tpage_href(td, matp);
    int64_t b = a == 0 ? qx_get_set_tpage_href(td, latp) : 0;
    if (a == 0 && b == 0) return 0;
    // Neither page stays locked; host references (bits 0-15) are kept.
    qx_tpage_href_get_clear(td, matp);
    qx_tpage_href_get_clear(td, latp);
    NtkrnlDebugPrint("UNLOCK1 COLLISION! ma_page=%x la_page=%x: Mactive=%d  Lactive=%d\n", matp, latp, (int)a, (int)b);
    uint32_t sum = (uint32_t)(a < 0 ? 1 : a) + (uint32_t)(b < 0 ? 1 : b);
    return sum ? sum : 1;
}

void qx_promote_unlock_pair(tdisk* td, uint32_t matp, uint32_t latp) {
    if (matp == td->maxpages || latp == td->maxpages) return;
    // After a failed roll-back the pair stays locked until the import's recovery has placed it.
    if (td->exchange_rollback_failed && (matp == td->matp || latp == td->latp)) return;
    qx_tpage_href_get_clear(td, matp);
    qx_tpage_href_get_clear(td, latp);
}

// The exchange's precondition: the caller holds promote `active` and both pages' promote locks, so no
// host write reaches either page and no other exchange runs on the drive.
static void qx_assert_pair_held(tdisk* td, uint32_t matp, uint32_t latp) {
    QX_ASSERT((qx_atomic_read(&td->active) & 1u) != 0);
    QX_ASSERT((qx_tpage_href_get(td, matp) & QX_HREF_LOCK) != 0);
    QX_ASSERT((qx_tpage_href_get(td, latp) & QX_HREF_LOCK) != 0);
}

uint32_t qx_promote_ctp(tdisk* td) { return td->cbase; }
uint32_t qx_promote_htp(tdisk* td) { return td->cbase + td->c_cpages; }

// ---- staged steps: each is on stable media on every member before it returns 0 ------------------

namespace {

// The staged steps are the special moves' too (qx_move_io.h).
constexpr auto& put_entry = qx_mv_put_entry;
constexpr auto& put_flag = qx_mv_put_flag;
constexpr auto& read_page = qx_mv_read_page;
constexpr auto& write_page = qx_mv_write_page;
constexpr auto& set_map = qx_mv_set_map;

void clear_buffers(tdisk* td) {
    td->ma_buf = nullptr;
    td->la_buf = nullptr;
}

void region_fast_pages(tdisk* td, uint32_t up_tp, uint32_t down_tp) {
    if (!td->pageregionfastpages) return;
    uint32_t ru = qx_tpage_pageregion(td, up_tp), rd = qx_tpage_pageregion(td, down_tp);
    if (ru < td->numpr) {
        if (td->pageregionfastpages[ru] < td->pregion_size)
            td->pageregionfastpages[ru]++;
        else if (td->debug >= 1)
            qx_printk_level("qx_promote: region %u fast page count already at %u\n", ru, td->pregion_size);
    }
    if (rd < td->numpr) {
        if (td->pageregionfastpages[rd] > 0)
            td->pageregionfastpages[rd]--;
        else if (td->debug >= 1)
            qx_printk_level("qx_promote: region %u fast page count already 0\n", rd);
    }
}

bool px_active_allowed(tdisk* td) { return qx_stat_get(td->on) != 0 || td->user_promote != 0; }

}  // namespace

// ---- test points and the recovery record --------------------------------------------------------

int32_t qx_promote_test_fault(tdisk* td, uint32_t point) {
    static const int32_t codes[] = {0, -QX_PX_RECOVERY_WRITE, -QX_PX_MA_ENTRY, -QX_PX_LA_ENTRY, -QX_PX_HOT_ENTRY,
                                    -QX_PX_COLD_ENTRY, -QX_PX_COUNTER_WRITE, -QX_PX_COUNTER_WRITE};
    zid* z = qx_global_zid;
    if (!z || point == 0 || point > 7 || z->promote_test_fail_mode != point) return 0;
    qx_printk_level("TEST MODE: Promote Fail tDisk[%d]: %d\n", (int)td->num, (int)point);
    qx_printk_level("TEST MODE: Recovery MATP=%X LATP=%X MAVP=%X LAVP=%X HTP=%X CTP=%X\n", td->matp, td->latp, td->mavp,
                    td->lavp, td->cbase + td->cpages - 1, td->cbase);
    qx_set_tdisk_promotes(td, 0);
    return codes[point];
}

int32_t qx_promote_save_recovery(zid* z, tdisk* td, uint32_t matp, uint32_t mavp, uint32_t latp, uint32_t lavp,
                                 uint32_t hvp, uint32_t cvp) {
    td->matp = matp;
    td->mavp = mavp;
    td->latp = latp;
    td->lavp = lavp;
    td->hvp = hvp;
    td->cvp = cvp;
    if (update_metadata_cnt(z, td, nullptr) != 0) return -QX_PX_RECOVERY_WRITE;
    int32_t t = qx_promote_test_fault(td, 1);
    if (t) return t;
    td->promote_time = qx_get_time();
    return 0;
}

void qx_promote_abort(tdisk* td) {
    qx_stat_put(td->ma_promote_page, td->maxpages);
    qx_stat_put(td->la_promote_page, td->maxpages);
    clear_buffers(td);
    qx_printk_level("*** aborting promote\n");
    qx_tier_flush_promote_q(td);
}

// ---- the roll-back handler --------------------------------------------------------------------------

namespace {

// failed: a failure of the caller's own undo, counted like a failed rewrite.
int32_t handler_core(tdisk* td, int32_t stage, int32_t device, uint32_t matp, uint32_t latp, int32_t failed);

// The pair as the in-memory map still shows it (the map changes only after the last on-disk step).
struct pair_view {
    uint32_t matp, latp, mvp, lvp;
    int32_t mdev, ldev;
};

// Which entries a roll-back from a stage rewrites: every entry the exchange had written by then.
struct rollback_plan {
    bool cold, hot, la, ma;
};

// The stage's own report and action; the entries to rewrite. A failed counter retry lands in *sum.
rollback_plan handler_stage(zid* z, tdisk* td, int32_t stage, int32_t device, const pair_view& p, int32_t* sum) {
    rollback_plan plan = {false, false, false, false};
    switch (stage) {
    case QX_PX_BAD_PAGES:
        if (td->debug >= 1 || (z && z->display_lvl >= 1)) {
            qx_printk_level("qx_error:     Bad Q:   ma_vpage=%x la_vpage=%x\n", p.mvp, p.lvp);
            qx_printk_level("                  c_vpage=%x h_vpage=%x\n", qx_tpage_get_vpage(td, qx_promote_ctp(td)),
                            qx_tpage_get_vpage(td, qx_promote_htp(td)));
        }
        break;
    case QX_PX_RECOVERY_WRITE:
        if (device >= 0) qx_printk_level("qx_error:     Error writing counters/recovery data to disk %d, %s\n", (int)device, "");
        break;
    case QX_PX_MA_READ:
        qx_printk_level("qx_error:     Error copying to %s buffer\n", "hot");
        break;
    case QX_PX_LA_READ:
        qx_printk_level("qx_error:     Error copying to %s buffer\n", "cold");
        break;
    case QX_PX_HOT_WRITE:
        break;
    case QX_PX_COLD_ENTRY:
        plan.cold = true;
        [[fallthrough]];
    case QX_PX_HOT_ENTRY:
        plan.hot = true;
        [[fallthrough]];
    case QX_PX_LA_ENTRY:
        plan.la = true;
        [[fallthrough]];
    case QX_PX_MA_ENTRY:
    case QX_PX_COLD_WRITE:
        plan.ma = true;
        break;
    case QX_PX_COUNTER_WRITE: {
        int32_t rc = update_metadata_cnt(z, td, nullptr);
        if (rc != 0) {
            qx_printk_level("qx_error:     Error 2nd attempt to write counters/recovery data to disk %d (rc=%d)\n",
                            (int)device, (int)rc);
            *sum = rc;
        }
        break;
    }
    case QX_PX_INVALID_PAIR:
        qx_printk_level("qx_error: *** invalid promote request  Pr[%d] -> 0x%lx <=> 0x%lx map-dev=%u, lap-dev=%u\n",
                        (int)td->num, (unsigned long)p.matp, (unsigned long)p.latp, (unsigned)p.mdev, (unsigned)p.ldev);
        if (z && z->display_lvl >= 1) {
            qx_syslog_promote_queues(td);
            qx_syslog_promote_history(td);
        }
        qx_tier_flush_promote_q(td);
        td->invalid_rq++;
        if (z && z->stop_on_error) qx_set_tdisk_promotes(td, 0);
        break;
    default:
        qx_tier_flush_promote_q(td);
        break;
    }
    return plan;
}

// Entries go back to the in-memory (old) places with the flag clear, on every member, cold first; the
// sum of the failed rewrites' codes.
int32_t handler_rewrite(zid* z, tdisk* td, const rollback_plan& plan, uint32_t matp, uint32_t latp) {
    struct rewrite {
        bool wanted;
        uint32_t tp;
        const char* name;
    } order[] = {{plan.cold, qx_promote_ctp(td), "cold tpage"},
                 {plan.hot, qx_promote_htp(td), "hot tpage"},
                 {plan.la, latp, "LA tpage"},
                 {plan.ma, matp, "MA tpage"}};
    int32_t sum = 0;
    for (const rewrite& r : order) {
        if (!r.wanted) continue;
        uint32_t tier = (uint32_t)qx_tpage_get_tier(td, r.tp), vp = qx_tpage_get_vpage(td, r.tp);
        int32_t rc = z ? qx_mv_place_entry(z, td, r.tp, 0, tier, vp) : QX_ERROR_NOROOT;
        if (rc != 0) {
            qx_printk_level("qx_error:     Attempt to reset promote %s %x: %u,%x vmap metadata failed (rc=%d)\n", r.name,
                            r.tp, tier, vp, (int)rc);
            sum += rc;
        }
    }
    return sum;
}

// The outcome: a clean roll-back clears the promote error and the record; a failed one leaves pointers,
// flags and the pair's locks for the import's recovery and stops moving pages on the drive.
void handler_settle(zid* z, tdisk* td, int32_t sum, bool rewrites, int32_t failed, uint32_t matp, uint32_t latp) {
    if (sum == 0) {
        qx_stat_put(td->flags, (qx_tdisk_error_flags)(qx_stat_get(td->flags) & ~(qx_tdisk_error_flags)QX_TDF_PROMOTE));
        td->corr_promotes++;
        if (rewrites && z && z->promote_test_fail_recovery_mode == 0) {
            // The map is back as it was: the record no longer names an exchange.
            td->matp = td->latp = td->maxpages;
            qx_mv_place_record(z, td);
        }
    } else {
        td->promotes++;
        if (rewrites || failed) {
            // The map may be half rolled back: keep pointers and flags for the recovery at the next import,
            // and stop moving pages on this drive until then. The caller's pair locks stay: the host must
            // not write where the recovery may decide the page does not live.
            qx_mv_leave_to_import(td);
        }
    }
    // A failed roll-back keeps the pair locked until the import's recovery has decided its place.
    if (sum == 0 || !(rewrites || failed)) qx_promote_unlock_pair(td, matp, latp);
}

}  // namespace

int32_t qx_error_promote_handler(tdisk* td, int32_t stage, int32_t device, uint32_t matp, uint32_t latp) {
    return handler_core(td, stage, device, matp, latp, 0);
}

namespace {

int32_t handler_core(tdisk* td, int32_t stage, int32_t device, uint32_t matp, uint32_t latp, int32_t failed) {
    zid* z = qx_global_zid;
    qx_stat_or(td->flags, QX_TDF_PROMOTE);
    if (z) qx_stat_or(z->qx_zid_flags, QX_ZF_PROMOTE);
    // The in-memory map is changed only after the last on-disk step: it holds the old places.
    pair_view p;
    p.matp = matp;
    p.latp = latp;
    p.mdev = qx_tpage_get_tier(td, matp);
    p.ldev = qx_tpage_get_tier(td, latp);
    p.mvp = qx_tpage_get_vpage(td, matp);
    p.lvp = qx_tpage_get_vpage(td, latp);
    qx_printk_level("qx_error: *** promote error detected, errno=%d device=%d\n", (int)stage, (int)device);
    qx_printk_level("qx_error:     t=%u, map=%x lap=%x mavp=%x lavp=%x\n", (unsigned)td->num, matp, latp, p.mvp, p.lvp);
    qx_printk_level("qx_error:     map=%x (mdev=%d) lap=%x (ldev=%d)\n", matp, (int)p.mdev, latp, (int)p.ldev);
    // The exchange reports either no member (-1) or the slot of the member that failed.
    bool device_ok = device == QX_PX_NO_DEVICE || (device >= 0 && device < (int32_t)QX_MAX_PDISKS);
    QX_ASSERT(device_ok);
    if (!device_ok) {
        qx_printk_level("qx_error: *** program error *** bad pdisk num %d, exiting error handler\n", (int)device);
        qx_promote_unlock_pair(td, matp, latp);
        return 0;
    }
    td->promote_handler_active = 1;
    int32_t sum = failed;
    rollback_plan plan = handler_stage(z, td, stage, device, p, &sum);
    sum += handler_rewrite(z, td, plan, matp, latp);
    handler_settle(z, td, sum, plan.cold || plan.hot || plan.la || plan.ma, failed, matp, latp);
    td->promote_handler_active = 0;
    qx_printk_level("qx_error:     Exiting promote error handler (rc=%d)\n", (int)sum);
    return 0;
}

}  // namespace

// ---- the two-cache-page exchange ----------------------------------------------------------------------

int32_t qx_promote_exchange_ext(zid* z, tdisk* td, uint32_t ma_tier, uint32_t matp, uint32_t la_tier,
                                uint32_t latp, uint32_t htp, uint32_t ctp, uint32_t index, uint32_t kind) {
    if (!z || !td) return QX_ERROR_INVALID;
    if (td->vdiskmap[0] >= QX_MAX_VDISKS || td->vdiskmap[1] >= QX_MAX_VDISKS) return QX_PX_NO_VDISK;
    if (ma_tier != 1 || la_tier != 0) return -QX_PX_INVALID_PAIR;
    if (matp >= td->maxpages || latp >= td->maxpages || htp >= td->maxpages || ctp >= td->maxpages ||
        matp == latp || htp == ctp)
        return -QX_PX_BAD_PAGES;
    uint32_t mavp = qx_tpage_get_vpage(td, matp), lavp = qx_tpage_get_vpage(td, latp);
    uint32_t cvp = qx_tpage_get_vpage(td, ctp), hvp = qx_tpage_get_vpage(td, htp);
    if (qx_tpage_get_tier(td, matp) != 1 || qx_tpage_get_tier(td, latp) != 0) return -QX_PX_INVALID_PAIR;
    if (mavp >= td->vpages[1] || cvp >= td->vpages[1] || lavp >= td->vpages[0] || hvp >= td->vpages[0])
        return -QX_PX_BAD_PAGES;
    qx_assert_pair_held(td, matp, latp);
    td->promote_time = qx_get_time();
    if (td->debug >= 1)
        qx_printk_level("qx_promote: t[%d] %s[%u] ma=%x(%x) <-> la=%x(%x) h=%x c=%x\n", (int)td->num,
                        kind == QX_PX_KIND_IMMEDIATE ? "pi" : "pq", index, matp, mavp, latp, lavp, hvp, cvp);
    bool map_only = td->pi_map_only != 0;
    bool copy_ma = !(td->detach_mode && td->skip_ma_copy == 0);
    // Reserve pages of a fast-tier detach carry no host data; every host-visible page is copied.
    if (!copy_ma && matp < td->pages) copy_ma = true;
    uint8_t* mabuf = td->page_buffer;
    uint8_t* labuf = td->xfer_page_buffer;
    if (!map_only) {
        if (!mabuf || !labuf) return -QX_PX_MA_READ;
        int32_t rc = qx_promote_save_recovery(z, td, matp, mavp, latp, lavp, hvp, cvp);
        if (rc != 0) {
            qx_printk_level("qx_promote: *** error: %d writing recovery metadata\n", (int)rc);
            return rc;
        }
        if (copy_ma) {
            if (!read_page(z, td, 1, mavp, mabuf)) return -QX_PX_MA_READ;
            td->ma_buf = mabuf;
        }
        if (!read_page(z, td, 0, lavp, labuf)) return -QX_PX_LA_READ;
        td->la_buf = labuf;
    }
    if (!px_active_allowed(td)) {
        qx_printk_level("Promotes aborted ...\n");
        return QX_PX_PROMOTES_OFF;
    }
    if (!map_only) {
        int32_t t;
        if (copy_ma && !write_page(z, td, 0, hvp, mabuf)) return -QX_PX_HOT_WRITE;
        if (put_entry(z, td, matp, 1, td->h_dev, hvp) != 0) return -QX_PX_MA_ENTRY;
        if ((t = qx_promote_test_fault(td, 2)) != 0) return t;
        if (!write_page(z, td, 1, cvp, labuf)) return -QX_PX_COLD_WRITE;
        if (put_entry(z, td, latp, 1, td->c_dev, cvp) != 0) return -QX_PX_LA_ENTRY;
        if ((t = qx_promote_test_fault(td, 3)) != 0) return t;
        if (put_entry(z, td, htp, 1, la_tier, lavp) != 0) return -QX_PX_HOT_ENTRY;
        if ((t = qx_promote_test_fault(td, 4)) != 0) return t;
        if (put_entry(z, td, ctp, 1, ma_tier, mavp) != 0) return -QX_PX_COLD_ENTRY;
        if ((t = qx_promote_test_fault(td, 5)) != 0) return t;
    }
    qx_tpage_reset_activity(td, matp);
    qx_tpage_reset_activity(td, latp);
    if (td->h_dev != 0) {
        qx_printk_level("qx_promote: ** Warning, h_dev value is incorrect %d (%d) - reseting to 0\n", (int)td->h_dev, 0);
        td->h_dev = 0;
    }
    if (td->c_dev != 1) {
        qx_printk_level("qx_promote: ** Warning, c_dev value is incorrect %d (%d) - reseting\n", (int)td->c_dev, 1);
        td->c_dev = 1;
    }
    set_map(td, matp, 0, hvp);
    set_map(td, latp, 1, cvp);
    qx_tpage_set_vpage(td, htp, lavp);
    qx_tpage_set_vpage(td, ctp, mavp);
    if (!map_only) {
        qx_tpage_inc_rigidity(td, latp, 1);
        qx_tpage_inc_rigidity(td, matp, 1);
    }
    region_fast_pages(td, matp, latp);
    if (map_only) return 0;
    put_flag(z, td, latp, 0);  // a flag left set is found by the recovery
    int32_t t = qx_promote_test_fault(td, 6);
    if (t) return t;
    qx_promote_history_add(td);
    return 0;
}

int32_t qx_promote_exchange(zid* z, tdisk* td, uint32_t ma_tier, uint32_t matp, uint32_t la_tier, uint32_t latp,
                            uint32_t index, uint32_t kind) {
    if (!td) return QX_ERROR_INVALID;
    return qx_promote_exchange_ext(z, td, ma_tier, matp, la_tier, latp, qx_promote_htp(td), qx_promote_ctp(td), index,
                                   kind);
}

// ---- after a two-cache-page exchange -------------------------------------------------------------

int32_t qx_promote_clear_ma_flag(zid* z, tdisk* td, uint32_t matp) {
    qx_td_state(td, 24);
    return put_flag(z, td, matp, 0);
}

int32_t qx_promote_reset_cache_flags(zid* z, tdisk* td, uint32_t matp, uint32_t latp, uint32_t htp, uint32_t unused) {
    (void)unused;
    if (td->exchange_rollback_failed) return QX_ERROR_GENERIC;  // pointers and flags are the recovery's
    if (z->promote_test_fail_mode == 7) {
        qx_promote_test_fault(td, 7);
        return 0;
    }
    if (!z->promote_test_fail_recovery_mode) td->matp = td->latp = td->maxpages;
    qx_td_state(td, 25);
    if (!z->promote_test_fail_recovery_mode && update_metadata_cnt(z, td, nullptr) < 0) {
        uint32_t uncorrected = td->promotes;
        qx_error_promote_handler(td, QX_PX_COUNTER_WRITE, -1, matp, latp);
        // The retry inside the handler decides: with it failed the record still names this exchange.
        if (td->promotes != uncorrected) return -QX_PX_COUNTER_WRITE;
    }
    qx_td_state(td, 26);
    return put_flag(z, td, htp, 0);
}

int32_t qx_promote_reset_vmap_flag(zid* z, tdisk* td, uint32_t ctp, uint32_t unused) {
    (void)unused;
    if (td->exchange_rollback_failed) return QX_ERROR_GENERIC;
    uint32_t ma = qx_stat_get(td->ma_promote_page), la = qx_stat_get(td->la_promote_page);
    if (ma < td->maxpages) qx_tpage_href_get_clear(td, ma);
    if (la < td->maxpages) qx_tpage_href_get_clear(td, la);
    qx_stat_put(td->ma_promote_page, td->maxpages);
    qx_stat_put(td->la_promote_page, td->maxpages);
    clear_buffers(td);
    qx_td_state(td, 27);
    if (td->debug >= 3) qx_printk_level("qx_promote: Reset tpage %Xh vmap ddf flag to %d on disk\n", ctp, 0);
    int32_t rc = put_flag(z, td, ctp, 0);
    qx_td_state(td, 28);
    return rc;
}

int32_t qx_promote_reset_hot_flag(zid* z, tdisk* td, uint32_t latp, uint32_t matp, uint32_t htp, uint32_t unused) {
    (void)unused;
    if (td->exchange_rollback_failed) return QX_ERROR_GENERIC;
    td->matp = td->latp = td->maxpages;
    if (td->pi_map_only) return 0;
    if (update_metadata_cnt(z, td, nullptr) < 0) {
        qx_error_promote_handler(td, QX_PX_COUNTER_WRITE, -1, matp, latp);
        return -QX_PX_COUNTER_WRITE;
    }
    return put_flag(z, td, htp, 0);
}

int32_t qx_promote_finish_exchange(zid* z, tdisk* td, uint32_t matp, uint32_t latp, uint32_t htp, uint32_t ctp) {
    int32_t rc = qx_promote_clear_ma_flag(z, td, matp);
    if (rc == 0) rc = qx_promote_reset_cache_flags(z, td, matp, latp, htp, 0);
    if (rc == 0 && z->promote_test_fail_mode == 7) return 0;
    if (rc == 0) return qx_promote_reset_vmap_flag(z, td, ctp, 0);
    // The pages are in their new places in memory and on every member; flags left set are the recovery's.
    // The pair is released all the same: nothing in flight depends on it any more.
    qx_promote_unlock_pair(td, matp, latp);
    qx_stat_put(td->ma_promote_page, td->maxpages);
    qx_stat_put(td->la_promote_page, td->maxpages);
    clear_buffers(td);
    return rc;
}

// ---- the one-cache-page exchange -------------------------------------------------------------------
//
// The single cache page (home: tier cdev, the last vpage of that tier) holds a copy of the LA page while
// the pair trade places. Staging (flags c l m of the cache, LA and MA entries), each stable before the
// next: record with the pointers; LA data in the cache slot, cache entry (flag, tier 0, lavp) marks the
// copy valid (c); MA data over lavp; LA entry (1, mavp) (c l); LA data over mavp; MA entry (0, lavp)
// (c l m); cache entry home, flag clear (l m); pointers cleared; LA and MA flags cleared.

namespace {

uint32_t cache_home_vpage(tdisk* td) {
    uint32_t dev = td->cdev > 1 ? 1 : td->cdev;
    return td->vpages[dev] - td->cpages;
}

// Nothing in the map has changed yet: the record need not name the pair any more.
void forget_pair(zid* z, tdisk* td) {
    if (z->promote_test_fail_recovery_mode) return;
    td->matp = td->latp = td->maxpages;
    update_metadata_cnt(z, td, nullptr);
}

int32_t one_cache_fail(tdisk* td, int32_t stage, uint32_t matp, uint32_t latp) {
    if (qx_global_zid && stage != QX_PX_RECOVERY_WRITE) forget_pair(qx_global_zid, td);
    qx_error_promote_handler(td, stage, QX_PX_NO_DEVICE, matp, latp);
    qx_promote_abort(td);
    qx_promote_unlock_pair(td, matp, latp);
    return -stage;
}

// The pair and the cache slot of one one-cache-page exchange.
struct one_cache_move {
    uint32_t matp, latp, mavp, lavp;
    uint32_t cbase, cdev, cvp, chome;
    uint8_t* mabuf;
    uint8_t* labuf;
};

// A failure once the LA data has a stable copy in the cache slot: the pages go back to their old places
// from the buffers. The stage table of the two-cache form does not fit these steps.
int32_t one_cache_undo(zid* z, tdisk* td, const one_cache_move& m, int32_t stage, bool ma_place_written) {
    int32_t s = stage;
    // Order matters for a crash in the middle: while an entry still names a new place, the data the
    // recovery would complete from must be intact (see qx_recover.cpp).
    // MA entry back first (no member may claim the last data write complete while the MA data goes
    // back over mavp), then the MA data, then the LA entry, and only then the LA data over lavp.
    if (qx_mv_place_entry(z, td, m.matp, 0, 1, m.mavp) != 0) s = QX_PX_CACHE_RESET;
    if (s == stage && ma_place_written && !qx_mv_place_page(z, td, 1, m.mavp, m.mabuf)) s = QX_PX_LA_RESTORE;
    if (s == stage && qx_mv_place_entry(z, td, m.latp, 0, 0, m.lavp) != 0) s = QX_PX_CACHE_RESET;
    if (s == stage && !qx_mv_place_page(z, td, 0, m.lavp, m.labuf)) s = QX_PX_LA_RESTORE;
    if (s == stage && qx_mv_place_entry(z, td, m.cbase, 0, m.cdev, m.cvp) != 0) s = QX_PX_CACHE_RESET;
    set_map(td, m.latp, 0, m.lavp);
    set_map(td, m.matp, 1, m.mavp);
    if (s != stage) {
        // The entries stay flagged: the import's recovery finishes from the cache copy.
        qx_mv_leave_to_import(td);
    } else if (z->promote_test_fail_recovery_mode == 0) {
        td->matp = td->latp = td->maxpages;
        qx_mv_place_record(z, td);
    }
    handler_core(td, QX_PX_HOT_WRITE, QX_PX_NO_DEVICE, m.matp, m.latp, s == stage ? 0 : -1);
    qx_promote_abort(td);
    // A failed undo leaves the pair locked: the host must not reach pages whose place the recovery
    // decides at the next import.
    if (s == stage) qx_promote_unlock_pair(td, m.matp, m.latp);
    return -s;
}

// Both pages are in place: the accounting, then the cache entry home, the record cleared and the LA and
// MA flags cleared. Only forward from here; a flag left set is the recovery's.
int32_t one_cache_settle(zid* z, tdisk* td, const one_cache_move& m) {
    qx_promote_history_add(td);
    qx_set_tpage_stats(td, m.matp, 0, 0);
    qx_tpage_reset_activity(td, m.matp);
    qx_promote_q_remove_tpage(td, m.matp);
    qx_promote_q_remove_tpage(td, m.latp);
    td->count++;
    td->demote_count++;  // LA took MA's place on the slow tier
    if (td->avail > 0) td->avail--;
    qx_promote_q_check_count(td);
    set_map(td, m.cbase, m.cdev, m.chome);
    int32_t failed = 0;
    if (put_entry(z, td, m.cbase, 0, m.cdev, m.chome) != 0) failed = QX_PX_CACHE_RESET;
    if (!failed) {
        if (z->promote_test_fail_recovery_mode == 0) td->matp = td->latp = td->maxpages;
        if (update_metadata_cnt(z, td, nullptr) != 0) failed = QX_PX_COUNTER_WRITE;
    }
    if (!failed && (put_flag(z, td, m.latp, 0) != 0 || put_flag(z, td, m.matp, 0) != 0)) failed = QX_PX_COUNTER_WRITE;
    if (failed) {
        // The data is in place; the flags left set are cleared by the recovery at the next import.
        qx_error_promote_handler(td, failed, QX_PX_NO_DEVICE, m.matp, m.latp);
        qx_promote_abort(td);
        qx_promote_unlock_pair(td, m.matp, m.latp);
        return -failed;
    }
    qx_promote_unlock_pair(td, m.matp, m.latp);
    qx_stat_put(td->ma_promote_page, td->maxpages);
    qx_stat_put(td->la_promote_page, td->maxpages);
    clear_buffers(td);
    return 0;
}

// The first stages: the record names the pair and the cache slot, both pages are read, the LA data is
// copied to the cache slot and the cache entry marks the copy valid. 0, or the exchange's result.
int32_t one_cache_stage_copy(zid* z, tdisk* td, const one_cache_move& m) {
    td->matp = m.matp;
    td->mavp = m.mavp;
    td->latp = m.latp;
    td->lavp = m.lavp;
    td->hvp = td->maxpages;
    td->cvp = m.cvp;
    if (update_metadata_cnt(z, td, nullptr) != 0) return one_cache_fail(td, QX_PX_RECOVERY_WRITE, m.matp, m.latp);
    if (!read_page(z, td, 1, m.mavp, m.mabuf)) return one_cache_fail(td, QX_PX_MA_READ, m.matp, m.latp);
    td->ma_buf = m.mabuf;
    if (!read_page(z, td, 0, m.lavp, m.labuf)) return one_cache_fail(td, QX_PX_LA_READ, m.matp, m.latp);
    td->la_buf = m.labuf;
    if (!write_page(z, td, m.cdev, m.cvp, m.labuf)) {
        qx_printk_level("*** qx_tier: cache_page data write error %d\n", -QX_PX_HOT_WRITE);
        forget_pair(z, td);
        qx_promote_abort(td);
        qx_promote_unlock_pair(td, m.matp, m.latp);
        return -QX_PX_HOT_WRITE;
    }
    if (put_entry(z, td, m.cbase, 1, 0, m.lavp) != 0) {
        qx_printk_level("*** qx_tier: cache_page vmap table write error %d\n", QX_ERROR_NODEV);
        // Put the cache entry back (flag clear); the copy it marked is no longer needed. Should that fail
        // too, the record keeps naming the pair for the recovery, which restores the LA page from the copy
        // wherever a member still marks it: the pair stays held until then, so that no host write reaches
        // the LA page's place before it.
        bool back = qx_mv_place_entry(z, td, m.cbase, 0, m.cdev, m.cvp) == 0;
        if (back) forget_pair(z, td);
        qx_promote_abort(td);
        if (back) {
            qx_promote_unlock_pair(td, m.matp, m.latp);
        } else {
            qx_mv_leave_to_import(td);
        }
        return QX_ERROR_NODEV;
    }
    return 0;
}

}  // namespace

int32_t qx_promote_exchange_one_cache(zid* z, tdisk* td, uint32_t matp, uint32_t latp) {
    if (!z || !td) return QX_ERROR_INVALID;
    if (td->vdiskmap[0] >= QX_MAX_VDISKS || td->vdiskmap[1] >= QX_MAX_VDISKS) return QX_PX_NO_VDISK;
    if (matp >= td->maxpages || latp >= td->maxpages || matp == latp || qx_tpage_get_tier(td, matp) != 1 ||
        qx_tpage_get_tier(td, latp) != 0) {
        qx_promote_unlock_pair(td, matp, latp);
        return -QX_PX_INVALID_PAIR;
    }
    one_cache_move m;
    m.matp = matp;
    m.latp = latp;
    m.cbase = td->cbase;
    m.cdev = td->cdev > 1 ? 1 : td->cdev;
    m.mavp = qx_tpage_get_vpage(td, matp);
    m.lavp = qx_tpage_get_vpage(td, latp);
    m.chome = cache_home_vpage(td);
    m.cvp = qx_tpage_get_vpage(td, m.cbase);
    m.mabuf = td->page_buffer;
    m.labuf = td->xfer_page_buffer;
    if (m.mavp >= td->vpages[1] || m.lavp >= td->vpages[0] || m.cvp >= td->vpages[m.cdev] || !m.mabuf || !m.labuf) {
        qx_promote_unlock_pair(td, matp, latp);
        return -QX_PX_BAD_PAGES;
    }
    qx_assert_pair_held(td, matp, latp);
    int32_t rc = one_cache_stage_copy(z, td, m);
    if (rc) return rc;
    // From here the LA data has a stable copy: a failure restores the LA page from it.
    if (!write_page(z, td, 0, m.lavp, m.mabuf)) return one_cache_undo(z, td, m, QX_PX_HOT_WRITE, false);
    if (put_entry(z, td, latp, 1, 1, m.mavp) != 0) return one_cache_undo(z, td, m, QX_PX_LA_ENTRY, false);
    set_map(td, latp, 1, m.mavp);
    if (!write_page(z, td, 1, m.mavp, m.labuf)) return one_cache_undo(z, td, m, QX_PX_COLD_WRITE, true);
    if (put_entry(z, td, matp, 1, 0, m.lavp) != 0) return one_cache_undo(z, td, m, QX_PX_MA_ENTRY, true);
    set_map(td, matp, 0, m.lavp);
    return one_cache_settle(z, td, m);
}
