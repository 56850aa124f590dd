// Dismount, unload and unplug of drives, unmount and detach of tier devices and members, and the reset of
// the whole engine. The ordering rule every path follows is in qx_teardown.h.
#include "qx_teardown.h"

#include <cstring>

#include "qx_ddf_layout.h"
#include "qx_cpustat.h"
#include "qx_engine.h"
#include "qx_hlun.h"
#include "qx_import.h"
#include "qx_malloc.h"
#include "qx_mgmt.h"
#include "qx_quiesce.h"

#define QX_DRAIN_POLL_MS 10u
#define QX_META_WAIT_PER_CALL_MS 30000u
#define QX_LINEAR_TARGET_DEFAULT 2u

namespace {

// One reading of the work that keeps a drive busy. The drive counts as idle when all four counters
// are zero in the same reading.
struct inflight {
    uint32_t reads, writes, active, scan;
    bool idle() const { return reads == 0 && writes == 0 && active == 0 && scan == 0; }
};

inflight read_inflight(tdisk* td, bool own_scan) {
    inflight f;
    f.reads = qx_cpustat_host_active(td, false);
    f.writes = qx_cpustat_host_active(td, true);
    f.active = qx_atomic_read(&td->active);
    // A scan that takes its own drive down is itself counted in pscan_active. Counting it would
    // make the drain wait for its own caller until the limit ran out, so own_scan leaves it out.
    f.scan = own_scan ? 0 : qx_atomic_read(&td->pscan_active);
    return f;
}

void report_inflight(tdisk* td, const inflight& f, int32_t verbose) {
    qx_printk_level("qx_setup: *** tDisk[%d] still busy: host reads=%u writes=%u promote active=%u scan active=%u - "
                    "nothing changed\n",
                    (int)td->num, f.reads, f.writes, f.active, f.scan);
    if (verbose)
        qx_log_ret_printf("*** Error, tDrive[%d] still busy (reads=%u writes=%u promote=%u scan=%u) - nothing changed\n",
                          (int)td->num, f.reads, f.writes, f.active, f.scan);
}

}  // namespace

// Closes the drive to new work and waits for the work in flight. On success the fence is still up,
// and the caller must lower it with qx_teardown_release when it is done. On a timeout the fence is
// lowered here and QX_ERROR_HOST_ACTIVE comes back.
int32_t qx_teardown_drain(tdisk* td, uint32_t limit_ms, bool own_scan, int32_t verbose) {
    // The fence goes up before the counters are read. The other way round, a request could start
    // after a reading of zero and run into tables being freed.
    qx_atomic_set(&td->io_fence, 1);
    qx_hold_host_lun(td);
    inflight f = read_inflight(td, own_scan);
    if (f.idle()) return 0;
    qx_printk_level("qx_setup: waiting for tDisk[%d] work in flight: reads=%u writes=%u promote=%u scan=%u\n",
                    (int)td->num, f.reads, f.writes, f.active, f.scan);
    qx_wait_clock clock;
    qx_wait_clock_start(&clock);
    while (!f.idle()) {
        // The limit is tested before each sleep, so a limit of 0 fails at once on a busy drive.
        // With a limit of 1,000 ms and a poll of 10 ms there are at most about 100 readings.
        if (qx_wait_clock_ms(&clock) >= limit_ms) {
            qx_teardown_release(td);
            report_inflight(td, f, verbose);
            return QX_ERROR_HOST_ACTIVE;
        }
        qx_msleep(QX_DRAIN_POLL_MS);
        f = read_inflight(td, own_scan);
    }
    return 0;
}

void qx_teardown_release(tdisk* td) { qx_atomic_set(&td->io_fence, 0); }

// ---- dismount -------------------------------------------------------------------------------------

static int32_t dismount(tdisk* td, int32_t force, int32_t verbose, bool own_scan) {
    zid* z = qx_global_zid;
    if (!z || !td) return QX_ERROR_NOROOT;
    // A drive that is not online counts as already dismounted: the call warns and returns 0
    // without raising the fence.
    if (td->status != QX_TD_ONLINE) {
        qx_printk_level("qx_setup: ** warning, cannot dismount as tdisk[%d] not online (status=%x)\n", (int)td->num,
                        td->status);
        if (verbose)
            qx_log_ret_printf("Error, cannot dismount as tDrive[%d] not online (status=%x)\n", (int)td->num, td->status);
        return 0;
    }
    qx_printk_level("qx_setup: waiting for host IOs to stop on tdisk[%d]...\n", (int)td->num);
    int32_t rc = qx_teardown_drain(td, QX_TEARDOWN_DRAIN_MS, own_scan, verbose);
    // Here force makes no difference: a drive with work in flight is refused, and the drain has
    // already lowered the fence.
    if (rc) {
        qx_printk_level("qx_setup: ** error %d, timed out waiting for promotes to stop ...\n", (int)rc);
        if (verbose) qx_log_ret_printf("** Warning, error %d waiting for host ios to stop ...\n", (int)rc);
        return rc;
    }
    qx_printk_level("qx_setup: unregistering tdisk %d (lun %d) with host\n", (int)td->num, (int)td->lun);
    if (verbose) qx_log_ret_printf("Unregistering tDrive[%d] (lun %d) with host\n", (int)td->num, (int)td->lun);
    // With force the drive goes offline even if the host would not let go of it. Without force the
    // fence is lowered and the drive stays online as before.
    if (qx_detach_tdisk_from_host(td, force, verbose) != 0 && !force) {
        if (verbose)
            qx_log_ret_printf("*** Error, tDrive[%d] could not be unmounted (status=%x)\n", (int)td->num, td->status);
        qx_teardown_release(td);
        return QX_ERROR_UNREGISTER;
    }
    td->status = QX_TD_OFFLINE;
    memset(td->Sysname, 0, sizeof td->Sysname);
    // Offline is not unloaded: the tables and the drive's ref stay, so the drive can be attached
    // again. unload_tables treats a slot as empty only when it holds QX_NONE and the ref is gone.
    z->active_tdisks[td->num] = QX_OFFLINE;
    qx_set_tdisk_pdisks_config(td, QX_OFFLINE);
    // The status now refuses requests by itself; the fence is not left up for a later attach.
    qx_teardown_release(td);
    if (verbose)
        qx_log_ret_printf("tDrive[%d] now offline and detached. -s c=120 t=%d brings it back online\n", (int)td->num,
                          (int)td->num);
    return 0;
}

int32_t qx_dismount_tdisk(tdisk* td, int32_t force, int32_t verbose) { return dismount(td, force, verbose, false); }

// For the scan's own use: it leaves the running scan out of the drain, never forces, and writes
// nothing to the caller's output.
int32_t qx_dismount_tdisk_from_scan(tdisk* td) { return dismount(td, 0, 0, true); }

// ---- unload and unplug ----------------------------------------------------------------------------

void qx_clear_tdisk_entry(zid* z, tdisk* td) {
    if (!z || !td || td->num >= QX_MAX_TDISKS) return;
    td->lun = QX_NONE;
    // The found table is searched by ref, so this has to happen before the ref is reset further
    // down.
    for (uint32_t t = 0; t < QX_MAX_TDISKS; t++)
        if (z->tdisks_found[t] == td->tref && td->tref != QX_NO_REF) z->tdisks_found[t] = QX_NO_REF;
    z->active_tdisks[td->num] = QX_NONE;
    td->errors = 0;
    td->flags = 0;
    td->promotes = td->corr_promotes = td->ddf_errors = td->vmap_errors = td->href_errors = 0;
    td->on = td->policy = 0;
    td->ddf_on = 0;
    td->scan_request = 0;
    qx_td_state(td, 0);
    td->ram_cache = 0;
    td->mode = 0;
    td->usedsize = td->rawsize = td->maxaddr = 0;
    td->maxpages = td->pages = td->pagesize = 0;
    memset(td->excluded, 0, sizeof td->excluded);
    td->sector_size = td->raw_sectsize = td->logical_sectsize = 0;
    td->Scans = 0;
    // With no regions left, qx_tier_reset_page_counts refuses any page of this entry.
    td->vmap_numregions = 0;
    td->cbase = td->cpages = 0;
    td->h_cpages = td->c_cpages = 0;
    td->ct_pages = 0;
    td->freeze_counters = 0;
    td->detach_mode = td->linear_mode = QX_MIGRATION_NONE;
    td->detach_fast_tier = td->slo_detach = 0;
    td->numv = td->nump = td->nump_used = 0;
    td->tref = QX_NO_REF;
    td->status = QX_TD_UNCONFIGURED;
    td->vdiskmap[0] = td->vdiskmap[1] = QX_NONE;
    td->vdisks_found[0] = td->vdisks_found[1] = QX_NO_REF;
    memset(td->vsize, 0, sizeof td->vsize);
    memset(td->tier_base, 0, sizeof td->tier_base);
    memset(td->vpages, 0, sizeof td->vpages);
    memset(td->lockedpages, 0, sizeof td->lockedpages);
    memset(td->name, 0, sizeof td->name);
    memset(td->Sysname, 0, sizeof td->Sysname);
    // These four text fields are filled with blanks, not zeros, so they carry no terminator when
    // empty.
    memset(td->vendor, ' ', sizeof td->vendor);
    memset(td->productid, ' ', sizeof td->productid);
    memset(td->rev, ' ', sizeof td->rev);
    memset(td->serialnum, ' ', sizeof td->serialnum);
    td->hi_active_promote_skip = 1;
    td->hi_activity_threshold = 100;
    td->linear_target_tier = QX_LINEAR_TARGET_DEFAULT;
}

// Frees what the drive holds; refuses (tables kept) while work is still in flight after a bounded wait.
static int32_t unload_tables(zid* z, tdisk* td, uint32_t tnum) {
    // A slot with neither an active mark nor a ref holds nothing. Leaving here also keeps the
    // drive counters from being lowered for an empty slot.
    if (z->active_tdisks[tnum] == QX_NONE && td->tref == QX_NO_REF) return 0;
    int32_t rc = qx_teardown_drain(td, QX_TEARDOWN_DRAIN_MS, false, 0);
    if (rc) return rc;
    // The entry says what it holds, not the engine's mode now, which a set command may have changed since
    // it was loaded: a pass-through entry has only its mapping record, from the host allocator and not
    // counted; a drive's tables are counted, and released as counted.
    const bool passthrough = td->memalloc == 0 && (td->cvmap != nullptr || z->mode == QX_ENGINE_PASSTHROUGH);
    if (!passthrough) {
        qx_printk_level("Unloading tDisk[%d]: vdisks=%u, pdisks=%u\n", (int)tnum, (unsigned)td->numv,
                        (unsigned)td->nump);
        // The RAM buffer comes from the host allocator and is returned to it first. Its pointer
        // and the entry's memory count are zeroed before the common release runs.
        if (td->mode == QX_MODE_RAM && td->ram_buf) {
            qx_wrap_dealloc(nullptr, td->ram_buf);
            td->ram_buf = nullptr;
            td->memalloc = 0;
        }
        // The tables are freed while the entry still describes them; the clear then wipes the
        // sizes and region count.
        qx_free_tdisk_all(td, tnum);
        qx_clear_tdisk_entry(z, td);
    } else {
        qx_printk_level(" pDisk[%d]\n", (int)tnum);
        if (td->cvmap) {
            qx_wrap_dealloc(nullptr, td->cvmap);
            td->cvmap = nullptr;
        }
    }
    qx_dec_dev_count("numtdisks", &z->numt);
    qx_dec_dev_count("numtdisks_found", &z->numt_f);
    // The drain left the fence up. It is lowered at the end so that the slot can be used for
    // another drive.
    qx_teardown_release(td);
    return 0;
}

// The result of the unload is not passed on. A drive that is still busy keeps its tables and its
// entry, and a caller that needs to know has to look at the entry.
void qx_unload_tdisk(zid* z, uint32_t tnum) {
    if (!z || tnum >= QX_MAX_TDISKS) return;
    unload_tables(z, &z->tdisks[tnum], tnum);
}

// Works from a copy of the drive's tier map, since the entry's own map is already reset by the
// time this runs. An empty tier is skipped silently, and an index out of range is reported and
// skipped.
static void release_tier_devices(zid* z, tdisk* td, const uint8_t map[2], int32_t verbose) {
    for (uint32_t tier = 0; tier < 2; tier++) {
        uint32_t v = map[tier];
        if (v == QX_NONE) continue;
        if (v >= QX_MAX_VDISKS) {
            qx_printk_level("qx_setup: ** warning, missing or misconfigured vDisk in t=%d tier %d\n", (int)td->num,
                            (int)tier);
            if (verbose)
                qx_log_ret_printf("  ** Missing or misconfigured vDrive in t=%d tier %d\n", (int)td->num, (int)tier);
            continue;
        }
        vdisk* vd = &z->vdisks[v];
        // A device already cleared is left alone; a second detach would lower the engine's device
        // count twice.
        if (vd->config == QX_NONE) continue;
        qx_detach_vdisk_from_pdisk(z, vd);
        if (verbose) qx_log_ret_printf("  Unloaded vDrive[%d]\n", (int)v);
    }
}

// Takes a drive out of the engine, and with QX_UNPLUG_RELEASE_TIERS also gives its tier devices'
// space back to the members. The first drain comes before any change, so a busy drive is refused
// with its configuration whole.
int32_t qx_unplug_tdisk(zid* z, tdisk* td, int32_t verbose, uint32_t mode, int32_t force) {
    (void)force;  // work in flight is never cut off; the drain below refuses instead
    if (!z || !td) return QX_ERROR_NOROOT;
    uint32_t t = td->num;
    qx_printk_level("qx_setup: unplugging tDisk[%d] ...\n", (int)t);
    if (td->tref == QX_NO_REF) {
        qx_printk_level("qx_setup: tDisk[%d] already unplugged - exiting tdisk unplug\n", (int)t);
        if (verbose) qx_printk_level("tDisk[%d] already unplugged - exiting\n", (int)t);
        return 0;
    }
    int32_t rc = qx_teardown_drain(td, QX_TEARDOWN_DRAIN_MS, false, verbose);
    if (rc) return rc;
    // Unloading resets both map entries, so they are saved for release_tier_devices.
    uint8_t map[2] = {td->vdiskmap[0], td->vdiskmap[1]};
    qx_printk_level("qx_setup: Unload tdisk %d\n", (int)t);
    // The members still follow the drive's tier devices here; after the clear they could not be found.
    qx_set_tdisk_pdisks_config(td, QX_NONE);
    td->status = QX_TD_UNCONFIGURED;
    // Kept for the log line below, because unloading may reset the ref.
    uint32_t ref = td->tref;
    unload_tables(z, td, t);
    // unload_tables clears the entry for a drive but not for a pass-through entry, so the root's
    // two slots are reset here for both.
    z->tdisks_found[t] = QX_NO_REF;
    z->active_tdisks[t] = QX_NONE;
    qx_printk_level("qx_setup: Unloaded tDisk[%d] OK: ; st=%Xh ref=%Xh\n", (int)t, td->status, ref);
    if (verbose) qx_log_ret_printf("Unloaded tDrive[%d] OK\n", (int)t);
    if (mode == QX_UNPLUG_RELEASE_TIERS) release_tier_devices(z, td, map, verbose);
    return 0;
}

// ---- tier devices and members ---------------------------------------------------------------------

// Gives the device's share of the member back: `cfg_size` down, free sectors up, neither below 0 nor the
// free count above the member's raw size less its metadata reserve.
static void give_back_partition(zid* z, vdisk* vd, pdisk* pd) {
    uint64_t share = vd->config_size;
    if (share > pd->cfg_size) {
        bool quiet = vd->nump >= 2 && pd->numparts == 1;
        if (!quiet) {
            qx_printk_level("qx_setup: *** warning, attempting to reduce pdisk[%d] cfg size below zero (v=%d, "
                            "numparts=%d)\n",
                            (int)pd->num, (int)vd->num, (int)pd->numparts);
            qx_printk_level("qx_setup: ***        pdisk[%d]: cfg_size=%llx vdisk[%d]: cfg_size=%llx\n", (int)pd->num,
                            (unsigned long long)pd->cfg_size, (int)vd->num, (unsigned long long)vd->config_size);
        }
        pd->cfg_size = 0;
        pd->free_size = 0;
    } else {
        // With 1,000 sectors configured, 200 free and a share of 600, the member ends with 400
        // configured and 800 free.
        pd->cfg_size -= share;
        pd->free_size += share;
    }
    // The reserve is turned from bytes into the member's sectors: 1,048,576 bytes at 512 make
    // 2,048. A member of 1,000,000 sectors can then have at most 997,952 free. A member no larger
    // than its reserve gets 0 instead of a wrapped subtraction.
    uint64_t reserve = (uint64_t)z->default_max_metadata_size / (pd->secsize ? pd->secsize : QX_DEFAULT_SECTOR_BYTES);
    uint64_t limit = pd->raw_size > reserve ? pd->raw_size - reserve : 0;
    if (pd->free_size > limit) pd->free_size = limit;
}

// Takes one device's partition off one member. It reads the device's number, size and kind, so it
// has to run before clear_vdisk_record wipes the record.
static void detach_from_member(zid* z, vdisk* vd, pdisk* pd) {
    qx_printk_level("qx_setup: Detaching vDisk[%d] from pDisk[%d]\n", (int)vd->num, (int)pd->num);
    if (pd->status != QX_PD_CONFIGURED)
        qx_printk_level("qx_setup: ** warning, detaching pdisk with status 0x%x (p=%d, v=%d)\n", pd->status,
                        (int)pd->num, (int)vd->num);
    if (pd->numparts > 0) {
        // Done before numparts goes down, because the test for a quiet correction expects this
        // partition to be still counted.
        give_back_partition(z, vd, pd);
        int32_t slot = qx_pdisk_partition_slot(pd, vd->num);
        if (slot >= 0 && slot < (int32_t)QX_PDISK_PART_SLOTS) {
            qx_printk_level("qx_setup: Removing vdisk from pdisk partition slot %d\n", (int)slot);
            pd->vnum[slot] = QX_NONE;
        }
        pd->numparts--;
        if (vd->config == QX_VD_CONFIG_TIER) pd->tnum = QX_NONE;
    } else {
        qx_printk_level("qx_setup: ** warning, attempting to decrement number of partitions %d when zero (p=%d, "
                        "v=%d)\n",
                        (int)pd->numparts, (int)pd->num, (int)vd->num);
    }
    // The member's last partition is gone. A present member becomes initialised again and moves
    // from used to left; an unplugged one keeps its status and leaves the used count without being
    // offered as available.
    if (pd->numparts == 0) {
        if (pd->status != QX_PD_UNPLUGGED) {
            pd->status = QX_PD_INITIALISED;
            pd->tnum = QX_NONE;
            pd->config = 0;
        }
        qx_dec_dev_count("numpdisks_used", &z->nump_used);
        if (pd->status != QX_PD_UNPLUGGED) qx_inc_dev_count("numpdisks_left", &z->nump_left);
    }
}

// Empties the record but keeps its number. Each call lowers the engine's device count by one, so
// it must run once per device.
static void clear_vdisk_record(zid* z, vdisk* vd) {
    uint32_t v = vd->num;
    vd->vref = QX_NO_REF;
    if (v < QX_MAX_VDISKS) {
        z->active_vdisks[v] = QX_NONE;
        z->vdisks_found[v] = QX_NO_REF;
    }
    vd->status = vd->config = vd->state3 = QX_NONE;
    vd->tdref = vd->tier = QX_NONE;
    vd->owner = nullptr;
    vd->mode = 0;
    vd->nump = 0;
    vd->rawsize = vd->config_size = vd->maxaddr = 0;
    vd->maxpages = 0;
    vd->lba_shift = 0;
    vd->history_pos = 0;
    vd->foreign = 0;
    vd->foreign_num = QX_NONE;
    for (uint32_t m = 0; m < QX_MAX_VDISK_MEMBERS; m++) {
        vd->disk_map[m] = QX_NO_REF;
        vd->disk_base[m] = vd->disk_size[m] = 0;
    }
    qx_dec_dev_count("zid->numvdisks", &z->numv);
}

// Dissolves a device: members first, then its RAM buffer, then the record. The order matters
// because clearing the record resets the member count, the map and the mode that the earlier steps
// read.
void qx_detach_vdisk_from_pdisk(zid* z, vdisk* vd) {
    if (!z || !vd) return;
    for (uint32_t m = 0; m < vd->nump && m < QX_MAX_VDISK_MEMBERS; m++) {
        // The member is looked up before its map entry is reset. One that cannot be found is
        // passed over, and clear_vdisk_record empties its map entry later.
        pdisk* pd = qx_get_pdisk_ptr(z, vd, m);
        if (!pd) continue;
        detach_from_member(z, vd, pd);
        vd->disk_map[m] = QX_NO_REF;
        vd->disk_base[m] = 0;
        qx_log_ret_printf("  Detached pDrive[%d] from vDrive[%d]\n", (int)pd->num, (int)vd->num);
    }
    if (vd->mode == QX_VD_RAM && vd->ram_buf) {
        qx_log_ret_printf("  Releasing RAM vDrive memory\n");
        qx_wrap_dealloc(nullptr, vd->ram_buf);
        vd->ram_buf = nullptr;
    }
    clear_vdisk_record(z, vd);
}

// Separates a device from its drive but leaves its member map and partitions in place, unlike
// qx_detach_vdisk_from_pdisk. Past the argument checks the result is the number of members that
// could not be found, so 0 means that all were reached.
int32_t qx_detach_vdisk_from_tier(zid* z, tdisk* td, vdisk* vd, uint32_t tier) {
    if (tier > 1) {
        qx_printk_level("qx_setup: *** error, bad tier num: %u\n", tier);
        return QX_ERROR_GENERIC;
    }
    if (!td || td->vdiskmap[tier] >= QX_MAX_VDISKS) {
        qx_printk_level("qx_setup: *** error, bad vdisk: %u\n", td ? (unsigned)td->vdiskmap[tier] : QX_NONE);
        return QX_ERROR_GENERIC;
    }
    z->active_vdisks[td->vdiskmap[tier]] = QX_DETACHED;
    if (!vd) return QX_ERROR_GENERIC;
    vd->status = 0;
    vd->config = QX_DETACHED;
    vd->tier = QX_NONE;
    td->vdiskmap[tier] = QX_NONE;
    td->vdisks_found[tier] = QX_NO_REF;
    td->vpages[tier] = 0;
    td->vsize[tier] = 0;
    td->tier_base[tier] = 0;
    int32_t counted = 0;
    for (uint32_t m = 0; m < vd->nump && m < QX_MAX_VDISK_MEMBERS; m++) {
        pdisk* pd = qx_get_pdisk_ptr(z, vd, m);
        if (!pd) {
            qx_printk_level("*** qx_user: error getting pointer to pdisk (t=%d, v=%d, p=%d)\n", (int)td->num,
                            (int)vd->num, (int)m);
            counted++;
            continue;
        }
        // A member is released only if it still belongs to this drive. The comparison needs
        // vd->tdref, which is why that field is reset after the loop.
        if (pd->tnum == (int32_t)vd->tdref) {
            pd->tnum = QX_DETACHED;
            pd->pd_tref = QX_NO_REF;
            pd->config = QX_VD_SINGLE;
            // The drive's page map goes with it; the delete's full rewrite then moves the member's header
            // and anchor up.
            qx_remove_metadata_pointers(pd);
        }
    }
    vd->tdref = QX_NONE;
    vd->owner = nullptr;
    return counted;
}

// The LUN of a stand-alone device or a pass-through member: removed, then the full rewrite awaited.
static int32_t unregister_own_lun(zid* z, uint32_t lun, const char* kind, uint32_t num, int32_t verbose) {
    // Checked before the number is used as an index into the LUN table. On any failure here the
    // callers return before changing their own state.
    if (lun >= QX_MAX_HLUNS) {
        qx_printk_level("qx_setup: *** error unmounting %s[%d], lun %d: bad lun number\n", kind, (int)num, (int)lun);
        return QX_ERROR_UNREGISTER;
    }
    hlun* e = &z->hluns[lun];
    if (qx_unregister_hlun(e) != 0) {
        qx_printk_level("qx_user: *** error, lun%d ID:%p (%s[%d]) not recognized\n", (int)lun, (void*)e, kind, (int)num);
        if (verbose)
            qx_log_ret_printf("Error, lun%d ID:%p (%s[%d]) not recognized. Cannot delete.\n", (int)lun, (void*)e, kind,
                              (int)num);
        return QX_ERROR_UNREGISTER;
    }
    return 0;
}

// Asks for a full metadata rewrite and waits up to 30 seconds. Callers change their fields first
// so that the rewrite carries them. QX_ERROR_BUSY therefore does not mean that the unmount was
// undone: the LUN is already gone.
static int32_t rewrite_and_wait(zid* z) {
    qx_stat_put(z->update_meta_full, (uint8_t)1);
    if (qx_wait_meta_update(&z->update_meta_full, QX_META_WAIT_PER_CALL_MS) == 0) return 0;
    qx_log_ret_printf("Warning, timed out waiting for metadata to update ...\n");
    return QX_ERROR_BUSY;
}

static int32_t unmount_vdisk_lun(zid* z, vdisk* vd, int32_t verbose) {
    if (verbose) {
        qx_log_ret_printf("Unmounting vDrive[%d]\n", (int)vd->num);
        qx_log_ret_printf("Unregistering vDrive %d (lun %d) with host\n", (int)vd->num, (int)vd->lun);
    }
    qx_printk_level("qx_setup: Unmounting vDrive[%d], lun %d\n", (int)vd->num, (int)vd->lun);
    // A refused LUN leaves the device mounted as it was; the fields below change only after the
    // host has released it.
    if (int32_t rc = unregister_own_lun(z, vd->lun, "vDrive", vd->num, verbose)) return rc;
    vd->status = 0;
    vd->config = QX_DETACHED;
    if (vd->num < QX_MAX_VDISKS) z->active_vdisks[vd->num] = QX_DETACHED;
    vd->lun = QX_NONE;
    vd->mount = 0;
    z->vdisk_boot = 0;
    return rewrite_and_wait(z);
}

int32_t qx_unmount_vdisk(vdisk* vd, int32_t unused, int32_t verbose) {
    (void)unused;
    zid* z = qx_global_zid;
    if (!z || !vd) return QX_ERROR_UNREGISTER;
    if (vd->status != QX_VD_STATUS_MOUNTED) {
        qx_printk_level("qx_setup: ** warning, attempt to unmount vdisk[%d] that was not online (status=%Xh)\n",
                        (int)vd->num, vd->status);
        return QX_ERROR_UNREGISTER;
    }
    return unmount_vdisk_lun(z, vd, verbose);
}

int32_t qx_unmount_pdisk(pdisk* pd, int32_t unused, int32_t verbose) {
    (void)unused;
    zid* z = qx_global_zid;
    if (!z || !pd) return QX_ERROR_UNREGISTER;
    // Pass-through members are judged by lun_mounted, not by status, which describes the member's
    // place in the engine and is just printed here.
    if (!pd->lun_mounted) {
        qx_printk_level("qx_setup: ** warning, attempt to unmount pdisk[%d] that was not online (status=%Xh)\n",
                        (int)pd->num, pd->status);
        return QX_ERROR_UNREGISTER;
    }
    if (verbose) {
        qx_log_ret_printf("Unmounting pDrive[%d]\n", (int)pd->num);
        qx_log_ret_printf("Unregistering pDrive %d (lun %d) with host\n", (int)pd->num, (int)pd->lun);
    }
    if (int32_t rc = unregister_own_lun(z, pd->lun, "pDrive", pd->num, verbose)) return rc;
    pd->config = QX_NONE;
    pd->lun_mounted = 0;
    pd->lun = QX_NONE;
    pd->ddf_remap = 0;
    return rewrite_and_wait(z);
}

// Closes the backend and leaves the entry's configuration and counters alone; a null member is
// ignored.
void qx_close_pdisk(pdisk* pd) {
    if (!pd) return;
    close_backend_file(pd);
    qx_printk_level("qx_setup: Closed pdisk[%d] %.16s\n", (int)pd->num, pd->name);
}

// Zeroes one page's counters in every table that exists. Both indexes are checked first: with 4
// regions of 4,096 pages, region 3 with offset 4,095 is the last pair accepted.
void qx_tier_reset_page_counts(tdisk* td, uint32_t region, uint32_t offset) {
    if (!td) return;
    if (region >= td->vmap_numregions || offset >= td->vmap_numpages_per_region) {
        // The counter passed here decides whether the line is printed, so repeated bad calls need
        // not flood the log.
        if (qx_count_error_line(td->vmem_out_of_range))
            qx_printk_level("qx_tier: *** error, attempt to reset counts with bad mem_region %u or offset %u\n", region,
                            offset);
        return;
    }
    // A table may be absent as a whole or for this one region, so both pointers are tested before
    // the write. The same holds for each table below.
    if (td->pagereads && td->pagereads[region]) td->pagereads[region][offset] = 0;
    if (td->pagewrites && td->pagewrites[region]) td->pagewrites[region][offset] = 0;
    if (td->pageblockcount && td->pageblockcount[region]) td->pageblockcount[region][offset] = 0;
    if (td->pagewrblockcount && td->pagewrblockcount[region]) td->pagewrblockcount[region][offset] = 0;
    if (td->pagecuractivevalueRD && td->pagecuractivevalueRD[region]) td->pagecuractivevalueRD[region][offset] = 0;
    if (td->pagecuractivevalueWR && td->pagecuractivevalueWR[region]) td->pagecuractivevalueWR[region][offset] = 0;
    if (td->pagelowactivityweight && td->pagelowactivityweight[region]) td->pagelowactivityweight[region][offset] = 0;
    if (td->rigidity && td->rigidity[region]) td->rigidity[region][offset] = 0;
    // The reference count is the one value here that is stored atomically; the others are plain
    // writes.
    if (td->page_ref_count && td->page_ref_count[region]) qx_atomic_set(&td->page_ref_count[region][offset], 0);
}
