// Quiesce and promotion switches. The engine holds no locks: work that must not overlap host I/O,
// promotion or a metadata rewrite polls the other side's counters with short sleeps (passive level
// only, never on the I/O path).
#include <atomic>

#include "qx_cpustat.h"
#include "qx_engine.h"
#include "qx_mgmt.h"
#include "qx_quiesce.h"

// Sleep between two polls of the map check countdown in qx_wait_vmap_check.
#define QX_VMAP_CHECK_POLL_MS 10u
// With 4 members a full rewrite is allowed 4 * 30000 = 120000 ms.
#define QX_OVERWRITE_WAIT_PER_MEMBER_MS 30000u

void qx_wait_clock_start(qx_wait_clock* c) {
    c->last = qx_get_time();
    c->elapsed_100ns = 0;
}

// Each call adds the ticks since the last call, so a clock must be started first and read by one
// waiter. The 32-bit subtraction stays right across a wrap: last = 0xFFFFFF00 and now = 0x100 give
// 0x200, or 512 ticks. The sum is kept in 100-ns units, so short polls lose no fractions of a
// millisecond.
uint64_t qx_wait_clock_ms(qx_wait_clock* c) {
    uint32_t now = qx_get_time();
    c->elapsed_100ns += (uint32_t)(now - c->last);
    c->last = now;
    return c->elapsed_100ns / 10000;
}

// Turns the drive's switch off and leaves it off, after a time-out as well: a caller that wants
// promotion back must restore `on` itself. A failed or unconfigured drive is refused before its
// switch is touched. A limit of 0 waits without end.
int32_t qx_wait_promotes_stop(tdisk* td, uint32_t limit_ms) {
    if (td->status == QX_TD_FAILED) {
        qx_printk_level("qx_setup: aborting wait for promote stop t=%d state is failed: status=%Xh\n", (int)td->num,
                        td->status);
        return QX_ERROR_DRIVE_FAILED;
    }
    if (td->status == QX_TD_UNCONFIGURED) {
        qx_printk_level("qx_setup: aborting wait for promote stop t=%d state is unconfigured: status=%Xh\n",
                        (int)td->num, td->status);
        return QX_ERROR_UNCONFIGURED;
    }
    if (qx_stat_get(td->on)) {
        qx_wrap_log_event(QX_EVENT_PROMOTE_DISABLED, td->num);
        qx_stat_put(td->on, 0u);
        qx_printk_level("qx_setup: ** turned tdisk[%u] promotes %s **\n", (unsigned)td->num, "OFF");
    }
    qx_wait_clock clock;
    qx_wait_clock_start(&clock);
    for (;;) {
        // The sleep comes before the first look at the counters, so even an idle drive takes one
        // 10 ms round.
        qx_msleep(10);
        // Both counters must read 0 in the same round: a move may be over while the scan pass is
        // still running.
        if (qx_atomic_read(&td->active) == 0 && qx_atomic_read(&td->pscan_active) == 0) return 0;
        if (limit_ms && qx_wait_clock_ms(&clock) >= limit_ms) {
            qx_printk_level(
                "** Warning, timed out waiting for tdisk[%d] promotes to stop: state=%d active=%d ps_active=%d\n",
                (int)td->num, (int)qx_stat_get(td->State), (int)qx_atomic_read(&td->active),
                (int)qx_atomic_read(&td->pscan_active));
            return QX_ERROR_QUIESCE_TIMEOUT;
        }
    }
}

// Drains the promotion work of each configured drive, then puts all switches back, so promotion
// may start again as soon as this returns. The limit applies to each drive in turn, not to the
// whole call: three busy drives with 5000 ms may take 15 s. After a time-out the remaining drives
// are still waited for and every switch is still restored.
int32_t qx_quiesce_promotes(zid* z, uint32_t limit_ms) {
    if (!z || z->mode != QX_ENGINE_TIERING) return 0;
    uint8_t tiering = qx_stat_get(z->tiering);
    qx_stat_put(z->tiering, (uint8_t)0);
    uint32_t saved_on[QX_MAX_TDISKS];
    bool waited[QX_MAX_TDISKS];
    bool timed_out = false;
    for (uint32_t t = 0; t < QX_MAX_TDISKS; t++) {
        tdisk* td = qx_get_tdisk_ptr(z, t);
        waited[t] = td && td->status != QX_TD_UNCONFIGURED;
        if (!waited[t]) continue;
        saved_on[t] = qx_stat_get(td->on);
        // The hold must come before the wait: it notes the switch as it stands, and the wait then
        // clears it. The other way round, the records would keep "off" for a drive that was on.
        qx_hold_tdisk_promotes(td);
        // Only a time-out counts as failure here; a failed drive has no promotes to wait for and
        // must not fail the call.
        if (qx_wait_promotes_stop(td, limit_ms) == QX_ERROR_QUIESCE_TIMEOUT) timed_out = true;
    }
    qx_stat_put(z->tiering, tiering);
    for (uint32_t t = 0; t < QX_MAX_TDISKS; t++) {
        if (!waited[t]) continue;
        // The switch goes back before the hold is released. In the other order a record written in
        // between would take the stopped switch as the drive's own.
        qx_stat_put(z->tdisks[t].on, saved_on[t]);
        qx_release_tdisk_promotes(&z->tdisks[t]);
    }
    return timed_out ? QX_ERROR_QUIESCE_TIMEOUT : 0;
}

static uint32_t qx_host_active(tdisk* td) {
    return qx_cpustat_host_active(td, false) + qx_cpustat_host_active(td, true);
}

// Watches the counters only: it does not keep new host requests out, so that is up to the caller.
// The wait is 1000 rounds of 10 ms, about 10 s at least. With `force` the result is 0 even though
// requests may still be running.
int32_t qx_wait_host_io_stop(tdisk* td, int32_t force, int32_t verbose) {
    uint32_t h = qx_host_active(td);
    if (h == 0 && qx_atomic_read(&td->active) == 0) return 0;
    qx_printk_level("tDisk %d Host IO busy - quiescing for delete, host_active: %d, promote_active: %d\n",
                    (int)td->num, (int)h, (int)qx_atomic_read(&td->active));
    for (uint32_t i = 0; i < 1000; i++) {
        if (h == 0 && qx_atomic_read(&td->active) == 0) return 0;
        qx_msleep(10);
        h = qx_host_active(td);
    }
    // The loop tests before it sleeps, so the counts read after the last sleep are judged here.
    if (h == 0 && qx_atomic_read(&td->active) == 0) return 0;
    if (verbose) qx_log_ret_printf("tDrive Host IOs are still active\n");
    if (force) {
        qx_printk_level("qx_setup: *** deleting tdisk[%d] even thought host IOs active (force option)\n",
                        (int)td->num);
        if (verbose) qx_log_ret_printf("Force removing tDrive ...\n");
        return 0;
    }
    qx_printk_level("qx_setup: tdisk[%d] host IO active - cannot delete without force option\n", (int)td->num);
    if (verbose) qx_log_ret_printf("*** Error, timed out waiting for host IOs to stop ...\n");
    return QX_ERROR_HOST_ACTIVE;
}

// The check runs in the scan pass, on another thread: the wait sleeps between polls so that the pass gets
// a processor (and the clock moves) instead of spinning on one for the whole limit.
int32_t qx_wait_vmap_check(tdisk* td, uint32_t limit_ms) {
    // No check is awaited on a drive in these states, so waiting would only run into the limit.
    if (td->status == QX_TD_UNCONFIGURED || td->status == QX_TD_FAILED) return 0;
    qx_wait_clock clock;
    qx_wait_clock_start(&clock);
    for (;;) {
        // A non-zero countdown ends the wait, and it is tested before the limit, so a check that
        // finished during the last sleep still counts as done.
        if (qx_stat_get(td->vmap_check_countdown) != 0) return 0;
        if (limit_ms && qx_wait_clock_ms(&clock) >= limit_ms) {
            qx_printk_level(
                "** Warning, timed out waiting for tdisk[%d] check vmap to complete: state=%d vmap_chk=%d "
                "ps_active=%d\n",
                (int)td->num, (int)qx_stat_get(td->State), (int)qx_stat_get(td->vmap_check_countdown),
                (int)qx_atomic_read(&td->pscan_active));
            return -1;
        }
        qx_msleep(QX_VMAP_CHECK_POLL_MS);
    }
}

// Waits until the byte reads 0 or 255. Each call lasts at least 100 ms, because the sleep stands
// between reading the flag and acting on it. A limit of 0 waits without end.
int32_t qx_wait_meta_update(uint8_t* flag, uint64_t limit_ms) {
    uint32_t st = qx_get_time();
    // Both readings serve the log lines only; `et` may wrap on long limits, and the expiry is
    // decided by the 64-bit wait clock below.
    uint32_t et = st + qx_msecs_to_100ns((uint32_t)(limit_ms > 0xFFFFFFFFull ? 0xFFFFFFFFu : limit_ms));
    qx_printk_level("qx_setup: timeout set: systimestart=%u systimeend=%u time_ms=%u\n", st, et, (unsigned)limit_ms);
    qx_wait_clock clock;
    qx_wait_clock_start(&clock);
    for (;;) {
        uint8_t v = std::atomic_ref<uint8_t>(*flag).load(std::memory_order_acquire);  // pairs with the clear
        bool done = v == 0 || v == 255;
        qx_msleep(100);
        // Completion is tested before expiry: a flag seen clear is success even on the last round.
        if (done) return 0;
        if (limit_ms && qx_wait_clock_ms(&clock) >= limit_ms) {
            qx_printk_level(
                "qx_setup: ** warning, timed out waiting for meta update operation to complete flag=%u st=%u et=%u "
                "t=%u\n",
                (unsigned)v, st, et, qx_get_time());
            return -1;
        }
    }
}

// Meaningful only once the request flag was seen clear. Positive results are folded to 0, so
// callers can test for non-zero.
int32_t qx_meta_served_result(zid* z) {
    int32_t rc = qx_stat_get(z->meta_served_rc);
    if (rc < 0) qx_log_ret_printf("*** Error updating metadata\n");
    return rc < 0 ? rc : 0;
}

// `force` changes only the text of the log line, never the result.
int32_t qx_wait_metadata_overwrite(zid* z, int32_t force) {
    qx_stat_put(z->update_meta_full, (uint8_t)1);
    // 30 s per member in 64-bit milliseconds: 15 or more members overflow the 32-bit 100-ns clock. At
    // least one member's worth: with no members a limit of 0 would wait for ever on a pass that never comes.
    uint64_t limit = (uint64_t)(z->nump ? z->nump : 1u) * QX_OVERWRITE_WAIT_PER_MEMBER_MS;
    qx_printk_level("qx_user: Overwriting metadata with current active settings, time allowed = %lums\n",
                    (unsigned long)limit);
    if (qx_wait_meta_update(&z->update_meta_full, limit) != 0) {
        // Forced or not, the members may not have it yet: the request stays posted for a later pass.
        qx_printk_level("qx_user: ** warning, timed out waiting for metadata to update ...%s\n",
                        force ? " (forced)" : "");
        qx_log_ret_printf("Warning, timed out waiting for metadata to update ...\n");
        return QX_ERROR_TIMEOUT;
    }
    return qx_meta_served_result(z);
}

// Changes the engine-wide switch alone; the drives keep their own `on`.
uint32_t qx_set_global_promotes(zid* z, uint32_t on) {
    qx_stat_put(z->tiering, (uint8_t)on);
    qx_printk_level("qx_user: ** turned global promotes %s **\n", on ? "ON" : "OFF");
    return z->tiering;
}

uint32_t qx_set_tdisk_promotes(tdisk* td, uint32_t on) {
    // A call that changes nothing logs no event.
    if (qx_stat_get(td->on) == on) return on;
    qx_wrap_log_event(on ? QX_EVENT_PROMOTE_ENABLED : QX_EVENT_PROMOTE_DISABLED, td->num);
    qx_stat_put(td->on, on);
    qx_printk_level("qx_setup: ** turned tdisk[%u] promotes %s **\n", (unsigned)td->num, on ? "ON" : "OFF");
    return on;
}

// Stores 2 for a drive that was on and 1 for one that was off, so that 0 can mean "no hold". A
// second hold changes nothing: by then `on` may already be cleared, and would be noted wrongly.
void qx_hold_tdisk_promotes(tdisk* td) {
    if (qx_stat_get(td->promote_hold) == 0)
        qx_stat_put(td->promote_hold, (uint8_t)(qx_stat_get(td->on) ? 2u : 1u));
}

// Holds are not counted: one release ends them all.
void qx_release_tdisk_promotes(tdisk* td) { qx_stat_put(td->promote_hold, (uint8_t)0); }

uint32_t qx_recorded_promotes(const tdisk* td) {
    const uint8_t held = qx_stat_get(td->promote_hold);
    // Held 2 gives 1 and held 1 gives 0; without a hold the live switch is recorded.
    return held ? held - 1u : (qx_stat_get(td->on) ? 1u : 0u);
}

// Sets the value on every member it can reach, even after a slot failed: -1 means at least one
// slot was empty or had no member, not that nothing changed.
int32_t qx_set_tdisk_pdisks_config(tdisk* td, uint32_t value) {
    zid* z = qx_global_zid;
    if (!z) return -1;
    bool failed = false;
    for (uint32_t tier = 0; tier < 2; tier++) {
        if (td->vdiskmap[tier] >= QX_NONE) continue;
        vdisk* vd = qx_get_tier_vdisk_ptr(z, td, tier);
        if (!vd || vd->nump == 0) continue;
        for (uint32_t m = 0; m < vd->nump && m < QX_MAX_VDISK_MEMBERS; m++) {
            if (vd->disk_map[m] == QX_NO_REF) {
                failed = true;
                continue;
            }
            pdisk* pd = qx_get_pdisk_ptr(z, vd, m);
            if (!pd) {
                failed = true;
                continue;
            }
            pd->config = value;
            // One USB member limits the whole drive: chunks no longer join neighbouring pages, and
            // reads and writes are cut at 64 KiB.
            if (pd->type == QX_BUS_USB) {
                td->page_look_ahead = 0;
                td->max_transfer_size = 0x10000;
            }
        }
    }
    return failed ? -1 : 0;
}

// A failed drive still counts while it has allocations.
static bool qx_tdisk_counts(tdisk* td) {
    if (td->status == QX_TD_UNCONFIGURED) return false;
    if (td->status == QX_TD_FAILED && td->alloc_count == 0) return false;
    return true;
}

uint64_t qx_sum_fast_tier_capacity(void) {
    zid* z = qx_global_zid;
    uint64_t sum = 0;
    for (uint32_t t = 0; t < QX_MAX_TDISKS; t++) {
        tdisk* td = qx_get_tdisk_ptr(z, t);
        if (!td || !qx_tdisk_counts(td) || td->mode == QX_MODE_SINGLE) continue;
        // Widened before multiplying: 512-byte sectors times 20,000,000 is 10,240,000,000 bytes,
        // more than 32 bits hold.
        sum += (uint64_t)td->sector_size * td->vsize[0];
    }
    return sum;
}

// In bytes, and unlike the fast-tier sum it includes single-mode drives.
uint64_t qx_sum_tdisk_capacity(void) {
    zid* z = qx_global_zid;
    uint64_t sum = 0;
    for (uint32_t t = 0; t < QX_MAX_TDISKS; t++) {
        tdisk* td = qx_get_tdisk_ptr(z, t);
        if (!td || !qx_tdisk_counts(td)) continue;
        sum += td->maxaddr;
    }
    return sum;
}
