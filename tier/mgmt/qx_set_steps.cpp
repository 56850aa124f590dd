// Steps many set codes share: option counts, the drive look-up, the bad-value answer, and the saves of
// settings to the members.
//
// Contract: metadata is written by a command only while no update is pending (or with force); otherwise
// the request is posted to the scan pass, which owns the metadata writes while it runs, and the command
// polls for it. A wait that times out leaves its request posted, so the scan still serves it. No save is
// answered as done unless the members took it.
#include <atomic>

#include "qx_config.h"
#include "qx_engine.h"
#include "qx_meta_update.h"
#include "qx_mgmt.h"
#include "qx_quiesce.h"
#include "qx_set.h"

#define QX_M_DEFAULT 255u
#define QX_M_NO_WAIT 1u
#define QX_M_WAIT 0u
#define QX_SET_POLL_MS 100u

namespace {

int32_t timed_out() {
    qx_log_ret_printf("Warning, timed out waiting for metadata to update ...\n");
    return QX_ERROR_TIMEOUT;
}

// A metadata write that did not reach the members: said so, with the writer's code (-22 when it has none).
int32_t not_written(int32_t rc) {
    qx_log_ret_printf("*** Error updating metadata\n");
    return rc < 0 ? rc : QX_ERROR_INVALID;
}

// A counter record the members did not all take is a device error: the writer's result counts the members
// that failed, which would read as another code.
int32_t counter_record_not_written() { return not_written(QX_ERROR_NODEV); }

int32_t wait_for_scan(uint8_t* flag) {
    if (qx_wait_meta_update(flag, QX_SET_META_WAIT_MS) == 0) return 0;
    return timed_out();
}

// A drive's request holds the drive's number until served, then 255: drive 0's request must not read
// as served, so only 255 ends this wait. `kind`: 0 the counter record, 1 the VS log; the pass's result for
// it is the answer.
int32_t wait_for_drive_request(zid* z, uint32_t kind) {
    uint8_t* request = kind == 0 ? &z->update_meta_cnt_tdisk : &z->update_meta_vslog_tdisk;
    qx_wait_clock clock;
    qx_wait_clock_start(&clock);
    for (;;) {
        bool served = std::atomic_ref<uint8_t>(*request).load(std::memory_order_acquire) == QX_NONE;
        qx_msleep(QX_SET_POLL_MS);
        if (served) {
            int32_t rc = qx_stat_get(z->meta_drive_served_rc[kind]);
            if (rc == 0) return 0;
            return kind == 0 ? counter_record_not_written() : not_written(rc);
        }
        if (qx_wait_clock_ms(&clock) >= QX_SET_META_WAIT_MS) return timed_out();
    }
}

int32_t write_counters_now(zid* z, tdisk* td) {
    int32_t rc = update_metadata_cnt(z, td, nullptr);
    if (rc == 0) {
        qx_printk_level("qx_pscan: Updated metadata OK\n");
        return 0;
    }
    qx_printk_level("qx_pscan: *** error updating metadata on tDisk[%d] (%d member(s))\n", (int)td->num, (int)-rc);
    return counter_record_not_written();
}

bool writes_directly(qx_cmd_params* cp, zid* z) { return cp->force || !qx_metadata_update_pending(z); }

}  // namespace

int32_t qx_set_need_at_least(qx_cmd_params* cp, uint32_t n) { return qx_user_check_params(cp, n); }

int32_t qx_set_need_exactly(qx_cmd_params* cp, uint32_t n) {
    return cp->param_count == n ? 0 : QX_ERROR_INVALID;
}

tdisk* qx_set_lookup(qx_cmd_params* cp) {
    zid* z = qx_global_zid;
    return z ? qx_get_configured_tdisk(z, cp->tnum) : nullptr;
}

pdisk* qx_set_drive_member(qx_cmd_params* cp, tdisk* td, int32_t* rc) {
    zid* z = qx_global_zid;
    if (cp->devicenum < 0 || cp->devicenum >= (int32_t)QX_MAX_PDISKS) {
        qx_log_ret_printf("Bad pDrive number %d\n", (int)cp->devicenum);
        *rc = QX_SET_NO_PDISK;
        return nullptr;
    }
    pdisk* pd = &z->pdisks[cp->devicenum];
    if (pd->status != QX_PD_CONFIGURED) {
        qx_log_ret_printf("pDrive[%d] not initialized or part of tiered volume (status=%d)\n", (int)cp->devicenum,
                          (int)pd->status);
        *rc = QX_ERROR_INVALID;
        return nullptr;
    }
    if (pd->tnum != (int32_t)td->num) {
        qx_log_ret_printf("pDrive[%d] is not part of this tDisk[%d]\n", (int)cp->devicenum, (int)td->num);
        *rc = QX_SET_NO_TDISK;
        return nullptr;
    }
    return pd;
}

int32_t qx_set_bad_value(uint32_t value) {
    qx_log_ret_printf("Error, bad value %d\n", (int)value);
    return QX_ERROR_INVALID;
}

int32_t qx_set_counter_save(qx_cmd_params* cp, tdisk* td, qx_counter_save_kind kind) {
    QX_ASSERT(td);
    zid* z = qx_global_zid;
    if (kind != QX_SAVE_WAIT && kind != QX_SAVE_POST && writes_directly(cp, z)) return write_counters_now(z, td);
    if (kind == QX_SAVE_BY_M && cp->mode_sel != QX_M_DEFAULT && cp->mode_sel != QX_M_WAIT &&
        cp->mode_sel != QX_M_NO_WAIT)
        return 0;
    qx_stat_put(z->update_meta_cnt_tdisk, td->num);
    bool no_wait = (kind == QX_SAVE_BY_M || kind == QX_SAVE_POST) && cp->mode_sel == QX_M_NO_WAIT;
    return no_wait ? 0 : wait_for_drive_request(z, 0);
}

int32_t qx_set_vslog_save(qx_cmd_params* cp, tdisk* td) {
    QX_ASSERT(td);
    zid* z = qx_global_zid;
    if (writes_directly(cp, z)) {
        int32_t rc = qx_ddf_update_vslog(z, td);
        return rc == 0 ? 0 : not_written(rc);
    }
    qx_stat_put(z->update_meta_vslog_tdisk, td->num);
    return wait_for_drive_request(z, 1);
}

int32_t qx_set_member_controller_rewrite(tdisk* td) {
    QX_ASSERT(td);
    qx_log_ret_printf("Updating metadata on tDrive[%d] disks ...\n", (int)td->num);
    if (qx_ddf_update_tdisk_controller(qx_global_zid, td) == 0) return 0;
    qx_log_ret_printf("*** Error updating metadata\n");
    return QX_ERROR_INVALID;
}

int32_t qx_set_controller_rewrite(void) {
    if (qx_ddf_update_controller(qx_global_zid, qx_global_zid->ddf_buf) == 0) return 0;
    qx_log_ret_printf("*** Error updating metadata\n");
    return QX_ERROR_INVALID;
}

int32_t qx_set_scan_update(void) {
    zid* z = qx_global_zid;
    qx_stat_put(z->update_meta_full, (uint8_t)1);
    int32_t rc = wait_for_scan(&z->update_meta_full);
    return rc ? rc : qx_meta_served_result(z);
}

int32_t qx_set_overwrite_now(qx_cmd_params* cp) {
    int32_t rc = qx_wait_metadata_overwrite(qx_global_zid, (int32_t)cp->force);
    if (rc == 0) qx_log_ret_printf("Updated metadata OK\n");
    return rc;
}

// A failed drive (its map did not load cleanly) promotes nothing: the wait does not wait for it, and the
// checks that follow are what its user needs, so they run once nothing holds the drive. The reply says the
// drive has errors, not that it is busy.
int32_t qx_set_promote_stop(tdisk* td, int32_t busy_result) {
    QX_ASSERT(td);
    qx_set_tdisk_promotes(td, 0);
    int32_t rc = qx_wait_promotes_stop(td, QX_SET_PROMOTE_STOP_MS);
    if (rc == 0) return 0;
    if (rc == QX_ERROR_DRIVE_FAILED && qx_atomic_read(&td->active) == 0 && qx_atomic_read(&td->pscan_active) == 0) {
        qx_log_ret_printf("tDrive[%d] has errors (status=%Xh)\n", (int)td->num, td->status);
        return 0;
    }
    qx_log_ret_printf("tDrive[%d] busy - try again\n", (int)td->num);
    return busy_result;
}
