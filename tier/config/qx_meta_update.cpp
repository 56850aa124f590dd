// Metadata updates (see qx_meta_update.h).
#include "qx_meta_update.h"

#include <cstring>

#include "qx_create.h"
#include "qx_ddf.h"
#include "qx_ddf_init.h"
#include "qx_ddf_io.h"
#include "qx_ddf_layout.h"
#include "qx_ddf_vmap.h"
#include "qx_engine.h"
#include "qx_error.h"
#include "qx_host.h"
#include "qx_hotplug.h"
#include "qx_import.h"
#include "qx_intent.h"
#include "qx_mgmt.h"
#include "qx_vmap_layout.h"

// ---- the guard ------------------------------------------------------------------------------------

bool qx_meta_guard_enter(zid* z, uint32_t limit_ms) {
    for (uint32_t waited = 0;; waited++) {
        if ((qx_atomic_or(&z->meta_guard, 1u) & 1u) == 0) return true;
        if (waited >= limit_ms) return false;
        qx_msleep(1);
    }
}

void qx_meta_guard_leave(zid* z) { qx_atomic_and(&z->meta_guard, ~1u); }

namespace {

struct guard {
    zid* z;
    bool held;
    explicit guard(zid* root) : z(root), held(qx_meta_guard_enter(root, QX_META_GUARD_WAIT_MS)) {}
    ~guard() {
        if (held) qx_meta_guard_leave(z);
    }
};

// The *_locked routines run inside the guard: the staging buffer and the entry tables are theirs.
bool guard_held(zid* z) { return (qx_atomic_read(&z->meta_guard) & 1u) != 0; }

ddf_pd_entry* pd_entries(zid* z) { return static_cast<ddf_pd_entry*>(z->ddf_pd_entries); }
ddf_vd_entry* vd_entries(zid* z) { return static_cast<ddf_vd_entry*>(z->ddf_vd_entries); }
tdentry* td_entries(zid* z) { return static_cast<tdentry*>(z->ddf_td_entries); }

bool metadata_capable(const pdisk* pd) { return qx_ddf_member_holds_metadata(pd); }

void member_error(zid* z, pdisk* pd) {
    qx_stat_add(z->ddf_write, 1u);
    qx_stat_add(pd->ddf_errors, 1u);
    qx_stat_or(z->qx_zid_flags, QX_ZF_DDF | QX_ZF_PDISK);
}

// A member's volatile cache written back: what was written before is on stable media.
bool member_synced(pdisk* pd) { return pd->dev_handle && qx_wrap_sync_pdisk(pd->dev_handle) == 0; }

bool has_ref(uint32_t r) { return r != 0 && r != 0xFFFFFFFFu; }

template <typename Fn>
void for_each_tdisk_member(zid* z, tdisk* td, Fn fn) {
    for (uint32_t tier = 0; tier < 2; tier++) {
        if (td->vdiskmap[tier] >= QX_MAX_VDISKS) continue;
        vdisk* vd = &z->vdisks[td->vdiskmap[tier]];
        QX_ASSERT(vd->nump <= QX_MAX_VDISK_MEMBERS);
        uint32_t n = vd->nump < QX_MAX_VDISK_MEMBERS ? vd->nump : QX_MAX_VDISK_MEMBERS;
        for (uint32_t i = 0; i < n; i++) fn(qx_get_pdisk_ptr(z, vd, i));
    }
}

void fill_pd_entries(zid* z, bool keep_unplugged) {
    for (uint32_t p = 0; p < QX_MAX_PDISKS; p++) {
        pdisk* pd = &z->pdisks[p];
        if (has_ref(z->pd_order[p]) || (keep_unplugged && pd->status == QX_PD_UNPLUGGED))
            qx_ddf_fill_pd_entry(pd, &pd_entries(z)[p]);
        else
            qx_ddf_init_pd_entry(&pd_entries(z)[p]);
    }
}

void fill_td_entries(zid* z, bool only_active) {
    for (uint32_t t = 0; t < QX_MAX_TDISKS; t++) {
        qx_ddf_blank_tdentry(&td_entries(z)[t]);
        tdisk* td = &z->tdisks[t];
        if (only_active && z->active_tdisks[t] == QX_NONE) continue;
        if (td->mode == QX_MODE_RAM || td->status == QX_TD_UNCONFIGURED) continue;
        qx_ddf_fill_tdentry(td, &td_entries(z)[t]);
        for (uint32_t tier = 0; tier < 2; tier++) {
            vdisk* vd = qx_get_tier_vdisk_ptr(z, td, tier);
            if (!vd) {
                qx_printk_level("  tVdisk[%d] not configured or present - skipping\n", (int)tier);
                continue;
            }
            if (vd->num < QX_MAX_VDISKS) qx_ddf_fill_vd_entry(vd, &vd_entries(z)[vd->num]);
        }
    }
}

// The records of every update that rebuilds the tables from scratch.
void rebuild_tables(zid* z, bool full) {
    memset(z->ddf_pd_entries, 0xFF, DDF_MAX_PD_ENTRIES * sizeof(ddf_pd_entry));
    memset(z->ddf_vd_entries, 0xFF, DDF_MAX_VD_ENTRIES * sizeof(ddf_vd_entry));
    memset(z->ddf_td_entries, 0xFF, DDF_MAX_TDENTRIES * sizeof(tdentry));
    qx_ddf_init_headers(z);
    qx_ddf_init_ctlr_ids(z);
    qx_printk_level("  PD data and PD entry init: %d pdisks total, configured = %d, max = %d, ddf_max = %d\n",
                    (int)z->nump, (int)z->nump_used, (int)DDF_MAX_PD_ENTRIES, (int)DDF_MAX_PD_ENTRIES);
    qx_ddf_init_pd_records(z, static_cast<ddf_section_header*>(z->ddf_pd_record));
    fill_pd_entries(z, full);
    qx_printk_level("  VD and TD (VS log) init: %d vdisks to setup, max = %d, ddf_max = %d\n", (int)z->numv, (int)DDF_MAX_VD_ENTRIES, (int)DDF_MAX_VD_ENTRIES);
    qx_ddf_init_vd_records(z, static_cast<ddf_section_header*>(z->ddf_vd_record));
    for (uint32_t v = 0; v < QX_MAX_VDISKS; v++) {
        if (z->vdisks[v].config == QX_DETACHED)
            qx_ddf_fill_vd_entry(&z->vdisks[v], &vd_entries(z)[v]);
        else
            qx_ddf_init_vd_entry(&vd_entries(z)[v]);
    }
    fill_td_entries(z, full);
    qx_printk_level("  VS log init: numt=%d, numv=%d, nump=%d\n", (int)z->numt, (int)z->numv, (int)z->nump);
    qx_ddf_init_vslog(z, static_cast<ddf_vslog*>(z->ddf_vslog));
    if (z->display_lvl) {
        qx_syslog_active_pd_entries(pd_entries(z), QX_MAX_PDISKS);
        qx_syslog_active_vd_entries(vd_entries(z), QX_MAX_VDISKS);
        qx_syslog_active_td_entries(td_entries(z), QX_MAX_TDISKS);
    }
}

// The staging buffer and the record tables are allocated with the root: missing ones are a program error.
// Not asserted: the engine's policy tests run the scan's metadata service over a root without them.
bool tables_ready(zid* z) {
    if (z->ddf_buf && z->ddf_pd_entries && z->ddf_vd_entries && z->ddf_td_entries && z->ddf_pd_record &&
        z->ddf_vd_record && z->ddf_vslog)
        return true;
    qx_printk_level("qx_ddf: *** program error - ddf_buf not initialized%p\n", (void*)z->ddf_buf);
    return false;
}

bool any_member_bound(const zid* z) {
    for (uint32_t p = 0; p < QX_MAX_PDISKS; p++)
        if (z->pdisks[p].status != QX_PD_UNUSED) return true;
    return false;
}

// Progress of a walk over every member: quiet engines (display level 0) get a title and one mark per
// member, others a line per member.
struct walk_progress {
    const char* title;
    char mark;
    const char* line;  // one %d: the member's number
};

const walk_progress kControllerWalk = {"  Updating Controller Records ", '-', "    Updating Controller Info on pDisk[%d]\n"};
const walk_progress kPdWalk = {"  Updating PD Records ", '.', "    Updating PD Records on pDisk[%d]\n"};
const walk_progress kVdWalk = {"  Updating VD Records ", '^', "    Updating VD Records on pDisk[%d]\n"};
const walk_progress kVdcWalk = {"  Updating VDC Records ", '+', "qx_ddf_cfg: Updating VD Config Data pDisk[%d]\n"};

void walk_begin(zid* z, const walk_progress& w) {
    if (z->display_lvl == 0) qx_printk_level("%s", w.title);
}

void walk_member(zid* z, const walk_progress& w, uint32_t p) {
    if (z->display_lvl == 0)
        qx_printk_level("%c", w.mark);
    else
        qx_printk_level(w.line, (int)p);
}

void walk_end(zid* z) {
    if (z->display_lvl == 0) qx_printk_level("\n");
}

// A member that fails is marked and the others are still written.
template <typename Write>
int32_t records_to_members(zid* z, const walk_progress& progress, const char* error_format, Write write) {
    bool failed = false;
    walk_begin(z, progress);
    for (uint32_t p = 0; p < QX_MAX_PDISKS; p++) {
        pdisk* pd = &z->pdisks[p];
        if (!metadata_capable(pd)) continue;
        walk_member(z, progress, p);
        if (write(pd) < 0 || !member_synced(pd)) {
            qx_printk_level(error_format, (int)p);
            member_error(z, pd);
            failed = true;
        }
    }
    walk_end(z);
    return failed ? QX_ERROR_NODEV : 0;
}

int32_t pd_records_locked(zid* z, const ddf_pd_entry* entries) {
    QX_ASSERT(guard_held(z));
    if (!z->ddf_buf) return QX_ERROR_NOMEM;
    qx_ddf_init_pd_records(z, static_cast<ddf_section_header*>(z->ddf_pd_record));
    return records_to_members(z, kPdWalk, "qx_ddf: *** error updating PD Records on pDisk%d", [&](pdisk* pd) {
        return qx_ddf_write_pd_records(z, pd, z->ddf_buf, entries);
    });
}

int32_t vd_records_locked(zid* z, const ddf_vd_entry* entries) {
    QX_ASSERT(guard_held(z));
    if (!z->ddf_buf) return QX_ERROR_NOMEM;
    qx_ddf_init_vd_records(z, static_cast<ddf_section_header*>(z->ddf_vd_record));
    return records_to_members(z, kVdWalk, "qx_ddf: *** error updating VD Records on pDisk%d", [&](pdisk* pd) {
        return qx_ddf_write_vd_records(z, pd, z->ddf_buf, entries);
    });
}

int32_t controller_locked(zid* z, uint8_t* buffer) {
    QX_ASSERT(guard_held(z));
    walk_begin(z, kControllerWalk);
    for (uint32_t p = 0; p < QX_MAX_PDISKS; p++) {
        pdisk* pd = &z->pdisks[p];
        if (!metadata_capable(pd)) continue;
        walk_member(z, kControllerWalk, p);
        qx_ddf_init_controller_meta(z, pd, static_cast<ddf_controller*>(z->ddf_controller));
        if (qx_ddf_write_controller(z, pd, buffer) < 0 || !member_synced(pd)) {
            walk_end(z);
            member_error(z, pd);
            return QX_META_ERR_CNTRL;
        }
    }
    walk_end(z);
    return 0;
}

// A member's rewrite opens with the primary header and the controller record, and ends with the anchor.
bool header_and_controller_written(zid* z, pdisk* pd) {
    qx_ddf_init_primary_header(z, pd);
    if (qx_ddf_write_header(z, pd, z->ddf_buf) < 0) return false;
    qx_ddf_init_controller_meta(z, pd, static_cast<ddf_controller*>(z->ddf_controller));
    return qx_ddf_write_controller(z, pd, z->ddf_buf) >= 0;
}

// The anchor commits the records written before it: they reach stable media first (a cache may write
// back in any order, and an anchor over records that never landed names records that are not there), and
// the anchor itself before the update is reported done.
bool anchor_written(zid* z, pdisk* pd) {
    if (!member_synced(pd)) {
        qx_printk_level("*** warning failed flushing DDF records before the anchor\n");
        return false;
    }
    qx_ddf_init_anchor(z, pd);
    if (qx_ddf_write_anchor(z, pd, z->ddf_buf) < 0) {
        qx_printk_level("*** warning failed writing DDF Anchor\n");
        return false;
    }
    return z->meta_test_no_anchor_barrier || member_synced(pd);
}

}  // namespace

// ---- counter record -------------------------------------------------------------------------------

int32_t update_metadata_cnt_locked(zid* z, tdisk* td) {
    if (!z || !td) return QX_ERROR_INVALID;
    QX_ASSERT(guard_held(z));
    if (!z->run) return 0;
    int32_t failures = 0;
    for_each_tdisk_member(z, td, [&](pdisk* pd) {
        if (!pd) {
            failures++;
            return;
        }
        // The record stages page moves: a member of this drive that cannot take it counts as failed, so
        // that a move never proceeds with nothing on disk. Another drive's member is left alone.
        if (pd->tnum != (int32_t)td->num) {
            qx_printk_level("qx_ddf: *** error, pdisk[%d] tnum=%d vs. tdisk[%d] mismatch\n", (int)pd->num, (int)pd->tnum,
                            (int)td->num);
            if (pd->tnum < 0 || pd->tnum >= (int32_t)QX_MAX_TDISKS) failures++;
            return;
        }
        // Turned off by the operator for this member: not a failure, the record just goes elsewhere.
        if (pd->ddf_vmap_cnt_disable || pd->meta_present != 1) return;
        if (pd->status != QX_PD_CONFIGURED || (pd->foreign && pd->ddf_anchor_offset == 0)) {
            qx_printk_level("qx_ddf: ** warning, skipping cnt log update as pdisk has no metadata\n");
            failures++;
            return;
        }
        int32_t rc = qx_ddf_write_counters(z, pd);
        if (rc < 0) {
            qx_printk_level("qx_ddf: *** error %d writing stats metadata on p%d, t%d => %d\n", rc, (int)pd->num,
                            (int)td->num, rc);
            qx_stat_add(td->ddf_errors, 1u);
            failures++;
            return;
        }
        // The record is a staging barrier: it must be on stable media before the next step.
        if (!pd->dev_handle || qx_wrap_sync_pdisk(pd->dev_handle) != 0) {
            qx_printk_level("qx_ddf: *** error flushing stats metadata on p%d, t%d\n", (int)pd->num, (int)td->num);
            qx_error_count_io(td, pd, QX_ERROR_NODEV, 1);
            failures++;
            return;
        }
        if (td->debug >= 3)
            qx_printk_level("             DDF VS/TD stats on pDisk[%d] @ sector 0x%llx (@ 0x%llx) => %d\n", (int)pd->num,
                            (unsigned long long)pd->ddf_cnt, (unsigned long long)(pd->ddf_cnt << pd->addr_shift), 0);
    });
    return -failures;
}

int32_t update_metadata_cnt(zid* z, tdisk* td, uint8_t* buffer) {
    (void)buffer;
    if (!z || !td) return QX_ERROR_INVALID;
    guard g(z);
    if (!g.held) return QX_ERROR_BUSY;
    return update_metadata_cnt_locked(z, td);
}

// ---- whole-configuration updates -----------------------------------------------------------------

namespace {

enum class member_walk { next, stopped };

// Whether each drive's map in memory gives every tPage a place of its own, found once per full update.
// A map that does not (zeroed by a reset of an offline drive) never reaches the members: they keep theirs.
struct map_census {
    int8_t whole[QX_MAX_TDISKS];  // -1 not looked at yet
    uint32_t errors_before[QX_MAX_PDISKS];  // each member's write errors and holds before the update
};

// A member this update did not write (it refused a record, or was held back) keeps its older map: the
// failure is the update's answer, and a drive its other members hold stays served.
bool missed_update(const map_census* c, const pdisk* pd) {
    return pd->num < QX_MAX_PDISKS &&
           qx_stat_get(pd->ddf_errors) + qx_stat_get(pd->ddf_held_back) != c->errors_before[pd->num];
}

bool map_writable(map_census* c, tdisk* td) {
    int8_t& w = c->whole[td->num];
    if (w < 0) {
        w = qx_vmap_whole(td) ? 1 : 0;
        if (!w)
            qx_printk_level("qx_ddf: ** tdisk[%d] page map in memory does not give every page a place of its own - "
                            "its members keep theirs\n",
                            (int)td->num);
    }
    return w == 1;
}

// Step 8: one member's records, anchor last; a failure counts a member error and leaves the older anchor.
// Stopped when `updating_meta` was cleared meanwhile.
member_walk update_all_member(zid* z, pdisk* pd, uint32_t p, map_census* maps) {
    qx_printk_level("qx_ddf: => Disk [%d] %.*s ref=%xh:\n", (int)p, (int)sizeof(pd->name), pd->name, pd->ref);
    bool ok = header_and_controller_written(z, pd);
    if (ok) {
        qx_init_ddf_pddata(pd, static_cast<ddf_pd_data*>(z->ddf_pd_data));
        ok = qx_ddf_write_pddata(z, pd, z->ddf_buf) >= 0;
    }
    ok = ok && qx_ddf_write_pd_records(z, pd, z->ddf_buf, pd_entries(z)) >= 0;
    ok = ok && qx_ddf_write_vd_records(z, pd, z->ddf_buf, vd_entries(z)) >= 0;
    if (ok) qx_printk_level("qx_ddf: Virtual disk information update: status = %d pddata_order = %xh\n",
                            (int)pd->status, z->pd_order[p]);
    if (ok && z->pd_order[p] != 0 && pd->status == QX_PD_CONFIGURED) {
        ok = qx_ddf_write_vd_config(z, pd, z->ddf_buf) >= 0;
        if (ok) {
            qx_store_vmap_offsets(pd, td_entries(z));
            ok = qx_ddf_write_vslog(z, pd, z->ddf_buf, td_entries(z)) >= 0;
        }
        if (!qx_atomic_read(&z->updating_meta)) return member_walk::stopped;
        if (ok && pd->tnum >= 0 && pd->tnum < (int32_t)QX_MAX_TDISKS && pd->config != QX_FAILED &&
            !pd->ddf_vmap_cnt_disable && z->tdisks[pd->tnum].init != QX_TD_INIT_NO_MAP) {
            // The member's records reach stable media before its map: a cut then leaves a map of the new
            // shape only beside the entry that describes it (a change of the drive's size may be taken
            // back by the next start from the member's old entry and old map, never from an old entry
            // beside a new map).
            if (map_writable(maps, &z->tdisks[pd->tnum])) ok = member_synced(pd) && qx_ddf_write_vmaps(z, pd) >= 0;
            ok = ok && qx_ddf_write_counters(z, pd) >= 0;
        }
    }
    ok = ok && anchor_written(z, pd);
    if (!ok) member_error(z, pd);
    return member_walk::next;
}

// Step 9: every active drive's map validated on each of its members; -1 when `updating_meta` was cleared.
// A drive whose map was not written (not whole in memory) is not compared with the maps its members kept.
int32_t validate_active_maps(zid* z, const map_census* maps) {
    for (uint32_t t = 0; t < QX_MAX_TDISKS && qx_atomic_read(&z->updating_meta); t++) {
        if (z->active_tdisks[t] == QX_NONE || maps->whole[t] == 0) continue;
        tdisk* td = &z->tdisks[t];
        qx_printk_level("    Checking tDisk[%d] vmap for errors\n", (int)t);
        for (uint32_t tier = 0; tier < 2; tier++) {
            vdisk* vd = qx_get_tier_vdisk_ptr(z, td, tier);
            if (!vd) {
                if (td->vdiskmap[tier] < QX_MAX_VDISKS) qx_printk_level("qx_ddf: *** error, NULL vdisk pointer %d\n", (int)tier);
                continue;
            }
            for (uint32_t i = 0; i < vd->nump && i < QX_MAX_VDISK_MEMBERS; i++) {
                pdisk* pd = qx_get_pdisk_ptr(z, vd, i);
                if (!pd || pd->status != QX_PD_CONFIGURED || pd->ddf_vmap_cnt_disable) continue;
                if (!qx_atomic_read(&z->updating_meta)) return -1;
                if (missed_update(maps, pd)) continue;
                qx_ddf_vmap_validate_tdisk(td, pd, 0);
            }
        }
    }
    return 0;
}

}  // namespace

namespace {

// The devices still held back: one that a drive has taken since is written in its turn; and the other
// devices of a drive that has just taken a device, which wait for the taken one.
uint16_t held_back_devices(zid* z) {
    for (uint32_t v = 0; v < QX_MAX_VDISKS; v++)
        if (z->vdisks[v].tdref < QX_MAX_TDISKS) z->meta_last_vdisks &= (uint16_t)~(1u << v);
    uint16_t held = z->meta_last_vdisks;
    for (uint32_t v = 0; v < QX_MAX_VDISKS; v++) {
        if (!(z->meta_first_vdisks >> v & 1u) || z->vdisks[v].tdref >= QX_MAX_TDISKS) continue;
        const tdisk* td = &z->tdisks[z->vdisks[v].tdref];
        for (uint32_t t = 0; t < 2; t++)
            if (td->vdiskmap[t] < QX_MAX_VDISKS && td->vdiskmap[t] != v) held |= (uint16_t)(1u << td->vdiskmap[t]);
    }
    return held;
}

bool holds_device_of(const pdisk* pd, uint16_t vdisks) {
    for (uint32_t s = 0; vdisks && s < QX_PDISK_PART_SLOTS; s++)
        if (pd->vnum[s] < QX_MAX_VDISKS && (vdisks >> pd->vnum[s] & 1u)) return true;
    return false;
}

}  // namespace

int32_t qx_ddf_update_all(zid* z) {
    if (!z) return QX_ERROR_NOROOT;
    qx_printk_level("qx_ddf: ==> updating metadata and vmaps on all drives <==\n");
    // Not asserted: the scan serves a pending full update whatever the mode, and a mode change by command
    // can meet a pending request.
    if (z->mode != QX_ENGINE_TIERING) {
        qx_printk_level("*** qx_tier: program error - calling metadata write with tiering off\n");
        return QX_ERROR_INVALID;
    }
    guard g(z);
    if (!g.held) return QX_ERROR_BUSY;
    if (!any_member_bound(z)) return 0;  // nothing to write, and no tables were ever needed
    if (!tables_ready(z)) return QX_ERROR_NOMEM;
    qx_atomic_set(&z->updating_meta, 1);
    if (z->init_complete) qx_log_ret_printf("Updating metadata on all initialized disks...\n");
    // A member that cannot be written does not stop the walk, but the result says so.
    const uint32_t write_errors_before = qx_stat_get(z->ddf_write);
    rebuild_tables(z, true);
    const uint16_t last = held_back_devices(z);
    map_census maps;
    memset(maps.whole, 0xFF, sizeof maps.whole);
    for (uint32_t p = 0; p < QX_MAX_PDISKS; p++)
        maps.errors_before[p] = qx_stat_get(z->pdisks[p].ddf_errors) + qx_stat_get(z->pdisks[p].ddf_held_back);
    for (uint32_t n = 0; n < 2 * QX_MAX_PDISKS; n++) {
        const uint32_t p = n % QX_MAX_PDISKS;
        // Every member a change of tiers rewrites first holds the new shape on stable media (each member's
        // anchor went out behind a flush): its mark says so before a member that keeps the old one is touched.
        if (n == QX_MAX_PDISKS && z->meta_intent_armed && qx_stat_get(z->ddf_write) == write_errors_before)
            qx_intent_mark_made(z, member_error);
        pdisk* pd = &z->pdisks[p];
        if (pd->status == QX_PD_UNUSED || holds_device_of(pd, last) != (n >= QX_MAX_PDISKS)) continue;
        if (n >= QX_MAX_PDISKS && qx_stat_get(z->ddf_write) != write_errors_before) {
            qx_printk_level("qx_ddf: Disk [%d] NOT updated: its drive changed tiers and the other members were not "
                            "all updated\n",
                            (int)p);
            qx_stat_add(pd->ddf_held_back, 1u);
            continue;
        }
        if (!qx_atomic_read(&z->updating_meta)) return -1;
        if (pd->foreign && pd->ddf_anchor_offset == 0) {
            qx_printk_level("    Disk [%d] is an uninitialized foreign disk (status=%d, foreign=%d) .. skipping\n", (int)p,
                            (int)pd->status, (int)pd->foreign);
            continue;
        }
        if (pd->config == QX_FAILED) qx_printk_level("qx_user: ** warning, pdisk[%d] cfg is set to failed\n", (int)p);
        if (pd->status != QX_PD_INITIALISED && pd->status != QX_PD_CONFIGURED) {
            qx_printk_level("qx_ddf: Disk [%d] NOT updated: is in single mode or uninitialized (status=%Xh, foreign=%d)\n",
                            (int)p, pd->status, (int)pd->foreign);
            continue;
        }
        if (update_all_member(z, pd, p, &maps) == member_walk::stopped) return -1;
    }
    if (validate_active_maps(z, &maps) < 0) return -1;
    qx_atomic_set(&z->updating_meta, 0);
    if (qx_stat_get(z->ddf_write) != write_errors_before) return QX_ERROR_MEMBER;
    z->meta_last_vdisks = 0;  // kept after a failed member: the retry holds them back again
    z->meta_first_vdisks = 0;
    z->meta_intent_armed = 0;  // every member holds the change
    return 0;
}

int32_t qx_ddf_update_global_config(zid* z) {
    if (!z) return QX_ERROR_NOROOT;
    qx_printk_level("qx_ddf: ==> updating global metadata config (no vmap, cnt) on all drives <==\n");
    guard g(z);
    if (!g.held) return QX_ERROR_BUSY;
    if (!tables_ready(z)) return 0;
    const uint32_t write_errors_before = qx_stat_get(z->ddf_write);
    rebuild_tables(z, false);
    for (uint32_t p = 0; p < QX_MAX_PDISKS; p++) {
        pdisk* pd = &z->pdisks[p];
        if (pd->status == QX_PD_UNUSED || pd->status == QX_PD_UNPLUGGED || pd->config == QX_NONE) continue;
        if (pd->foreign && pd->ddf_anchor_offset == 0) {
            qx_printk_level("    Disk [%d] is an uninitialized foreign disk (status=%d, foreign=%d) .. skipping\n", (int)p,
                            (int)pd->status, (int)pd->foreign);
            continue;
        }
        if (pd->config == QX_FAILED) qx_printk_level("qx_user: ** warning, pdisk[%d] cfg is set to failed\n", (int)p);
        if (pd->status != QX_PD_INITIALISED && pd->status != QX_PD_CONFIGURED) {
            qx_printk_level("    Not updated: Disk [%d] is in single mode or uninitialized (status=%d, foreign=%d)\n", (int)p,
                            (int)pd->status, (int)pd->foreign);
            continue;
        }
        qx_printk_level("qx_ddf: ---> DDF update disk[%d] %.*s ref=%xh:\n", (int)p, (int)sizeof(pd->name), pd->name, pd->ref);
        bool ok = header_and_controller_written(z, pd);
        ok = ok && qx_ddf_write_pd_records(z, pd, z->ddf_buf, pd_entries(z)) >= 0;
        ok = ok && qx_ddf_write_vd_config(z, pd, z->ddf_buf) >= 0;
        if (ok) {
            qx_store_vmap_offsets(pd, td_entries(z));
            ok = qx_ddf_write_vslog(z, pd, z->ddf_buf, td_entries(z)) >= 0;
        }
        ok = ok && anchor_written(z, pd);
        if (!ok) member_error(z, pd);
    }
    return qx_stat_get(z->ddf_write) == write_errors_before ? 0 : QX_ERROR_MEMBER;
}

// ---- per-drive and per-device updates ------------------------------------------------------------

namespace {

// The VS log as the drives stand: every active drive's entry.
void vslog_tables(zid* z) {
    memset(z->ddf_td_entries, 0xFF, DDF_MAX_TDENTRIES * sizeof(tdentry));
    // The header goes out as the root holds it (decoded at import or set by the last full update); a copy
    // never set holds whatever its allocation held and would be written to every member.
    ddf_vslog* header = static_cast<ddf_vslog*>(z->ddf_vslog);
    if (header->signature != DDF_VSLOG_SIG) qx_ddf_init_vslog(z, header);
    for (uint32_t t = 0; t < QX_MAX_TDISKS; t++) {
        tdisk* o = &z->tdisks[t];
        if (z->active_tdisks[t] == QX_NONE || o->mode == QX_MODE_RAM || o->status == QX_TD_UNCONFIGURED) continue;
        qx_ddf_fill_tdentry(o, &td_entries(z)[t]);
    }
}

// One member of a map rewrite: its map, then its VS log with the entry naming the init mode that made the
// map, each flushed before the next. A cut leaves the member old, with the new map only, or new.
bool map_and_entry_written(zid* z, pdisk* pd, bool* entry_sent) {
    *entry_sent = false;
    if (qx_ddf_write_vmap(z, pd) < 0 || !member_synced(pd)) return false;
    *entry_sent = true;
    qx_store_vmap_offsets(pd, td_entries(z));
    return qx_ddf_write_vslog(z, pd, z->ddf_buf, td_entries(z)) >= 0 && member_synced(pd);
}

}  // namespace

int32_t qx_ddf_commit_tdisk_vmaps(zid* z, tdisk* td, uint32_t* written, pdisk** failed, bool* failed_entry_sent) {
    if (!z || !td || !written || !failed || !failed_entry_sent) return QX_ERROR_INVALID;
    *written = 0;
    *failed = nullptr;
    *failed_entry_sent = false;
    pdisk* members[QX_VMAP_MAX_COPIES];
    const uint32_t n = qx_tdisk_map_members(z, td, members, QX_VMAP_MAX_COPIES);
    guard g(z);
    if (!g.held) return QX_ERROR_BUSY;
    if (!tables_ready(z)) return QX_ERROR_NOMEM;
    qx_printk_level("qx_ddf: ==> writing tdisk[%u] page maps on %u members <==\n", (unsigned)td->num, (unsigned)n);
    vslog_tables(z);
    for (uint32_t i = 0; i < n; i++) {
        if (!map_and_entry_written(z, members[i], failed_entry_sent)) {
            qx_printk_level("qx_ddf: *** error writing tdisk[%u] page map on pdisk[%d], %u of %u members written\n",
                            (unsigned)td->num, (int)members[i]->num, (unsigned)i, (unsigned)n);
            member_error(z, members[i]);
            *failed = members[i];
            return QX_ERROR_MEMBER;
        }
        (*written)++;
    }
    return 0;
}

int32_t qx_ddf_rewrite_member_vmap(zid* z, pdisk* pd) {
    if (!z || !pd) return QX_ERROR_INVALID;
    guard g(z);
    if (!g.held) return QX_ERROR_BUSY;
    if (qx_ddf_write_vmap(z, pd) >= 0 && member_synced(pd)) return 0;
    member_error(z, pd);
    return QX_ERROR_MEMBER;
}

int32_t qx_ddf_rewrite_member_entry(zid* z, pdisk* pd) {
    if (!z || !pd) return QX_ERROR_INVALID;
    guard g(z);
    if (!g.held) return QX_ERROR_BUSY;
    if (!tables_ready(z)) return QX_ERROR_NOMEM;
    vslog_tables(z);
    qx_store_vmap_offsets(pd, td_entries(z));
    if (qx_ddf_write_vslog(z, pd, z->ddf_buf, td_entries(z)) >= 0 && member_synced(pd)) return 0;
    member_error(z, pd);
    return QX_ERROR_MEMBER;
}

int32_t qx_ddf_update_vslog(zid* z, tdisk* td) {
    if (!z || !td) return QX_ERROR_INVALID;
    qx_printk_level("qx_ddf: ==> updating vslog on tdisk[%u] drives <==\n", (unsigned)td->num);
    if (td->status == QX_TD_UNCONFIGURED) {
        qx_printk_level("qx_ddf: ** tdisk[%u] not configured, vslog not updated\n", (unsigned)td->num);
        return 0;
    }
    guard g(z);
    if (!g.held) return QX_ERROR_BUSY;
    if (!any_member_bound(z)) return 0;  // nothing to write, and no tables were ever needed
    if (!tables_ready(z)) return QX_ERROR_NOMEM;
    qx_atomic_set(&z->updating_meta, 1);
    vslog_tables(z);
    int32_t failures = 0;
    for_each_tdisk_member(z, td, [&](pdisk* pd) {
        if (!pd) {
            qx_printk_level("qx_ddf: *** error, tdisk[%u] member not found\n", (unsigned)td->num);
            return;
        }
        qx_store_vmap_offsets(pd, td_entries(z));
        if (qx_ddf_write_vslog(z, pd, z->ddf_buf, td_entries(z)) < 0 || !member_synced(pd)) failures++;
    });
    qx_atomic_set(&z->updating_meta, 0);
    return -failures;
}

int32_t qx_ddf_update_controller(zid* z, uint8_t* buffer) {
    if (!z || !buffer) return QX_ERROR_INVALID;
    guard g(z);
    if (!g.held) return QX_ERROR_BUSY;
    return controller_locked(z, buffer);
}

int32_t qx_ddf_update_tdisk_controller(zid* z, tdisk* td) {
    if (!z || !td) return QX_ERROR_INVALID;
    if (td->status == QX_TD_UNCONFIGURED) {
        qx_printk_level("qx_ddf: ** tdisk[%u] not configured, controller data not updated\n", (unsigned)td->num);
        return 0;
    }
    guard g(z);
    if (!g.held) return QX_ERROR_BUSY;
    if (!z->ddf_buf || !z->ddf_controller) return QX_ERROR_NOMEM;
    int32_t failures = 0;
    for_each_tdisk_member(z, td, [&](pdisk* pd) {
        if (!pd) {
            qx_printk_level("qx_ddf: *** error, tdisk[%u] member not found\n", (unsigned)td->num);
            return;
        }
        qx_ddf_init_controller_meta(z, pd, static_cast<ddf_controller*>(z->ddf_controller));
        if (qx_ddf_write_controller(z, pd, z->ddf_buf) < 0 || !member_synced(pd)) failures++;
    });
    return -failures;
}

int32_t qx_ddf_update_pd_records(zid* z, const void* entries) {
    if (!z || !entries) return QX_ERROR_INVALID;
    guard g(z);
    if (!g.held) return QX_ERROR_BUSY;
    return pd_records_locked(z, static_cast<const ddf_pd_entry*>(entries));
}

int32_t qx_ddf_update_vd_records(zid* z, const void* entries) {
    if (!z || !entries) return QX_ERROR_INVALID;
    guard g(z);
    if (!g.held) return QX_ERROR_BUSY;
    return vd_records_locked(z, static_cast<const ddf_vd_entry*>(entries));
}

int32_t qx_ddf_update_vdisk_config(zid* z, uint32_t vnum) {
    if (!z || vnum >= QX_MAX_VDISKS) return QX_ERROR_INVALID;
    guard g(z);
    if (!g.held) return QX_ERROR_BUSY;
    if (!z->ddf_buf) return QX_ERROR_NOMEM;
    vdisk* vd = &z->vdisks[vnum];
    for (uint32_t i = 0; i < vd->nump && i < QX_MAX_VDISK_MEMBERS; i++) {
        pdisk* pd = qx_get_pdisk_ptr(z, vd, i);
        if (!pd || (pd->foreign && pd->ddf_anchor_offset == 0)) continue;
        qx_printk_level("qx_ddf: updating VD Config Data pDisk[%d]\n", (int)pd->num);
        if (qx_ddf_write_vd_config(z, pd, z->ddf_buf) < 0 || !member_synced(pd)) {
            qx_stat_add(pd->ddf_errors, 1u);
            qx_stat_or(z->qx_zid_flags, QX_ZF_DDF | QX_ZF_PDISK);
            return QX_ERROR_NODEV;
        }
    }
    return 0;
}

int32_t qx_ddf_update_vd_config(zid* z, uint32_t vnum) {
    if (!z) return QX_ERROR_NOROOT;
    if (vnum >= QX_MAX_VDISKS) return QX_META_ERR_VNUM;
    guard g(z);
    if (!g.held) return QX_ERROR_BUSY;
    if (!tables_ready(z)) return QX_ERROR_NOMEM;
    vdisk* vd = &z->vdisks[vnum];
    memset(z->ddf_pd_entries, 0, DDF_MAX_PD_ENTRIES * sizeof(ddf_pd_entry));
    memset(z->ddf_vd_entries, 0, DDF_MAX_VD_ENTRIES * sizeof(ddf_vd_entry));
    // Stand-alone: the device exists and belongs to no drive (its own number there means a drive holds it,
    // and a drive creation would then refuse it).
    z->active_vdisks[vnum] = QX_DETACHED;
    vd->config = QX_DETACHED;
    vd->tdref = QX_NONE;
    qx_ddf_init_vd_records(z, static_cast<ddf_section_header*>(z->ddf_vd_record));
    for (uint32_t v = 0; v < QX_MAX_VDISKS; v++) {
        if (z->vdisks[v].config != QX_NONE)
            qx_ddf_fill_vd_entry(&z->vdisks[v], &vd_entries(z)[v]);
        else
            qx_ddf_init_vd_entry(&vd_entries(z)[v]);
    }
    // Errors of this call only: a member that failed once before must not fail every later update.
    uint64_t errors_at_entry = qx_ddf_vdisk_error_total(z, vd);
    walk_begin(z, kVdcWalk);
    for (uint32_t i = 0; i < vd->nump && i < QX_MAX_VDISK_MEMBERS; i++) {
        pdisk* pd = qx_get_pdisk_ptr(z, vd, i);
        if (!pd || (pd->foreign && pd->ddf_anchor_offset == 0)) continue;
        walk_member(z, kVdcWalk, pd->num);
        // Only this record is written: the primary header stays where the member's anchor names it. Laid out
        // afresh, a member would place the record below a header it never gets (a changed counter or page-map
        // size moves the header), and the next start would not find the device.
        if (pd->ddf_prihdr == 0)
            qx_init_metadata_pointers(pd, pd->ddf_vmap_bytelen, pd->cnt_bytelen ? pd->cnt_bytelen : DDF_CNT_BYTES);
        // The record reaches stable media before any PD entry marks this member configured: a member
        // configured without the record of its device would come back holding nothing.
        int32_t rc = qx_ddf_write_vd_config(z, pd, z->ddf_buf);
        if (rc >= 0 && !member_synced(pd)) rc = QX_ERROR_NODEV;
        if (rc < 0) {
            walk_end(z);
            qx_printk_level("qx_ddf: *** error %d updating DDF-VDC records\n", rc);
            qx_stat_add(pd->ddf_errors, 1u);
            return QX_META_ERR_VDC;
        }
    }
    walk_end(z);
    qx_ddf_init_pd_records(z, static_cast<ddf_section_header*>(z->ddf_pd_record));
    fill_pd_entries(z, false);
    int32_t rc = pd_records_locked(z, pd_entries(z));
    uint64_t now = qx_ddf_vdisk_error_total(z, vd);
    if (now != errors_at_entry) {
        qx_printk_level("qx_ddf: *** error %d updating DDF-PDR records, nump_errors=%d\n", rc, (int)(now - errors_at_entry));
        return QX_META_ERR_PDR;
    }
    rc = vd_records_locked(z, vd_entries(z));
    now = qx_ddf_vdisk_error_total(z, vd);
    if (now != errors_at_entry) {
        qx_printk_level("qx_ddf: *** error %d updating DDF-VDR records, nump_errors=%d\n", rc, (int)(now - errors_at_entry));
        return QX_META_ERR_VDR;
    }
    rc = controller_locked(z, z->ddf_buf);
    now = qx_ddf_vdisk_error_total(z, vd);
    if (now != errors_at_entry || rc != 0) {
        qx_printk_level("qx_ddf: *** error %d updating DDF-CNTRL records, nump_errors=%d\n\n", rc,
                        (int)(now - errors_at_entry));
        return QX_META_ERR_CNTRL;
    }
    return 0;
}

int32_t qx_ddf_book_partition(zid* z, uint32_t vnum, pdisk* pd, uint32_t index) {
    (void)index;
    if (!z || !pd || vnum >= QX_MAX_VDISKS) return -1;
    vdisk* vd = &z->vdisks[vnum];
    pd->vdisk_seqnum = -1;
    for (uint32_t slot = 0; slot < QX_MAX_VDISK_MEMBERS; slot++) {
        if (vd->disk_map[slot] != pd->ref) continue;
        pd->vdisk_seqnum = (int32_t)slot;
        uint64_t size = vd->disk_size[slot];
        pd->cfg_size += size;
        if (size > pd->free_size) {
            qx_printk_level("qx_ddf: ** warning, attempting to decrement pdisk unconfig size %llXh by %llXh ... setting to zero "
                            "instead\n",
                            (unsigned long long)pd->free_size, (unsigned long long)size);
            qx_printk_level("qx_ddf: ** pdisk metadata size = %llX, rsvd size = %lXh\n", (unsigned long long)pd->active_meta_size,
                            (unsigned long)pd->rsvd_meta_size);
            pd->free_size = 0;
        } else {
            pd->free_size -= size;
        }
        if (z->display_lvl)
            qx_printk_level("qx_ddf: Updated pdisk[%d]: cfg_size=%llx uncfg_size=%llx\n", (int)pd->num,
                            (unsigned long long)pd->cfg_size, (unsigned long long)pd->free_size);
        return 0;
    }
    return -1;
}

int32_t qx_ddf_unplug_pdisk(zid* z, pdisk* pd) {
    if (!pd) {
        qx_printk_level("qx_ddf: *** error, called unplug with NULL pdisk pointer\n");
        return -1;
    }
    if (pd->status != 0) pd->status = QX_PD_UNPLUGGED;
    return qx_ddf_remove_pdisk(z, pd->num, 1);
}

// ---- erasure --------------------------------------------------------------------------------------

namespace {

// One erasure: the member, its DDF sector of n device sectors (bytes), zeros and a read-back buffer.
struct erasure {
    zid* z;
    pdisk* pd;
    bool force;
    uint32_t n, bytes;
    uint8_t* zeros;
    uint8_t* back;
};

// Step 6, the check: the sectors just written read back as zeros; 0 or the failure (forced: 0).
int32_t check_cleared(const erasure& e, uint64_t lba) {
    memset(e.back, 0xFF, e.bytes);
    int32_t r = qx_io_read_metadata(e.pd, e.back, lba, e.n);
    if (r < 0) {
        qx_error_count_io(nullptr, e.pd, r, 0);
        return e.force ? 0 : r;
    }
    if ((uint32_t)r != e.bytes) {
        qx_printk_level("qx_ddf: *** error %d reading %d to ddf sector on d=%d\n", r, (int)e.bytes, (int)e.pd->num);
        return e.force ? 0 : QX_ERROR_INVALID;
    }
    for (uint32_t k = 0; k < e.bytes; k++)
        if (e.back[k] != 0) {
            qx_printk_level("qx_ddf_cfg: *** error when checking clear meta d=%d @ lba %llx\n", (int)e.pd->num,
                            (unsigned long long)lba);
            return e.force ? 0 : QX_ERROR_INVALID;
        }
    return 0;
}

// Step 6: `count` DDF sectors downward from `lba`, each written with zeros and checked. 0 or the failure;
// `last` takes each write's result.
int32_t clear_anchor_area(const erasure& e, uint64_t lba, uint32_t count, int32_t* last) {
    bool any_full = false;
    for (uint32_t i = 0; i < count; i++, lba -= e.n) {
        if (count < QX_CLEAR_SUMMARY_SECTORS)
            qx_printk_level("qx_ddf_cfg: Clearing DDF sector on d=%d @ 0x%llx\n", (int)e.pd->num, (unsigned long long)lba);
        *last = qx_io_write_metadata(e.pd, e.zeros, lba, e.n);
        if (*last < 0) {
            qx_error_count_io(nullptr, e.pd, *last, 1);
            return QX_ERROR_NODEV;
        }
        if ((uint32_t)*last != e.bytes) {
            qx_printk_level("qx_ddf_config: *** error wrote %d sectors on d=%d instead of %u\n", *last, (int)e.pd->num, e.n);
            if (!e.force) return QX_ERROR_INVALID;
            if (!any_full) break;
            continue;
        }
        any_full = true;
        int32_t rc = check_cleared(e, lba);
        if (rc < 0) return rc;
        if (lba < e.n) break;
    }
    return 0;
}

// Step 7: the primary header area, stopping at the end of the device. 0 or -6.
int32_t clear_prihdr_area(const erasure& e, int32_t* last) {
    uint64_t p = e.pd->ddf_prihdr - e.pd->ddf_anchor_offset;
    qx_printk_level("qx_ddf_cfg: Clearing DDF PriHdr sectors on d=%d 0x%llx (@ 0x%llx), size=%d\n", (int)e.pd->num,
                    (unsigned long long)p, (unsigned long long)(p << e.pd->addr_shift), (int)QX_CLEAR_PRIHDR_SECTORS);
    for (uint32_t i = 0; i < QX_CLEAR_PRIHDR_SECTORS && e.pd->ddf_prihdr && p + e.n <= e.pd->raw_size; i++, p += e.n) {
        *last = qx_io_write_metadata(e.pd, e.zeros, p, e.n);
        if (*last < 0) {
            qx_error_count_io(nullptr, e.pd, *last, 1);
            return QX_ERROR_NODEV;
        }
    }
    return 0;
}

// Step 8: the member leaves the configuration.
void reset_cleared_member(zid* z, pdisk* pd) {
    if (pd->num < QX_MAX_PDISKS) z->pd_order[pd->num] = 0;
    qx_reset_pdisk_entry(pd, pd->num);
    pd->status = QX_PD_BOUND;
    pd->major = QX_NONE;
    pd->minor = QX_NONE;
}

}  // namespace

int32_t qx_ddf_clear_meta(zid* z, pdisk* pd, uint32_t count) {
    if (!z || !pd) return QX_ERROR_INVALID;
    bool force = z->force_switch != 0;
    if (!force && (pd->status == QX_PD_UNUSED || pd->status == QX_PD_UNPLUGGED)) {
        qx_printk_level("qx_ddf_confg: ** warning, attempt to delete pdisk with state=%Xh\n", pd->status);
        return 0;
    }
    if (pd->foreign && pd->ddf_anchor_offset == 0 && !z->f_switch) {
        qx_printk_level("qx_ddf_confg: *** cannot clear metadata on foreign disk without 'f' flag\n");
        return QX_ERROR_INVALID;
    }
    if (pd->secsize == 0 || pd->ddf_secsize == 0) {
        qx_printk_level("qx_ddf: *** error, pdisk[%d] sectorsize=%d ddf_sectsize=%d\n", (int)pd->num, (int)pd->secsize,
                        (int)pd->ddf_secsize);
        return QX_ERROR_INVALID;
    }
    guard g(z);
    if (!g.held) return QX_ERROR_BUSY;
    if (!z->ddf_buf || !z->sector_buf) return QX_ERROR_NOMEM;
    uint32_t n = 1u << pd->ddf_sectsize_shift;
    const erasure e = {z, pd, force, n, n * pd->secsize, z->ddf_buf, z->sector_buf};
    if (e.bytes > QX_DDF_STAGING_BYTES) return QX_ERROR_INVALID;
    qx_printk_level("qx_ddf: Clearing meta: pdisk[%d] size=%llX anchor=%llX sectorsize=%d ddf_sectsize=%d ddf_sshift=%d\n",
                    (int)pd->num, (unsigned long long)pd->raw_size, (unsigned long long)pd->ddf_anchor, (int)pd->secsize,
                    (int)pd->ddf_secsize, (int)pd->ddf_sectsize_shift);
    uint64_t lba = pd->ddf_anchor ? pd->ddf_anchor - pd->ddf_anchor_offset : pd->raw_size - 1;
    uint32_t c = count ? count : QX_CLEAR_DEFAULT_SECTORS;
    if (c >= QX_CLEAR_SUMMARY_SECTORS)
        qx_printk_level("qx_ddf_cfg: Clearing DDF sectors on d=%d size=%d, last sect=0x%llx (@ 0x%llx)\n", (int)pd->num,
                        (int)c, (unsigned long long)lba, (unsigned long long)(lba << pd->addr_shift));
    memset(e.zeros, 0, e.bytes);
    int32_t last = 0;
    int32_t rc = clear_anchor_area(e, lba, c, &last);
    if (rc < 0) return rc;
    rc = clear_prihdr_area(e, &last);
    if (rc < 0) return rc;
    // The erasure is on stable media before the member is reported cleared: a power cut must not bring
    // back a drive the user removed.
    if (!member_synced(pd) && !force) {
        qx_printk_level("qx_ddf: *** error flushing pdisk[%d] after clearing its metadata\n", (int)pd->num);
        return QX_ERROR_NODEV;
    }
    reset_cleared_member(z, pd);
    return last;
}

int32_t qx_ddf_clear_low_lba(zid* z, pdisk* pd, uint64_t sectors) {
    if (!z || !pd) return QX_ERROR_INVALID;
    if (!z->force_switch && (pd->status == QX_PD_UNUSED || pd->status == QX_PD_UNPLUGGED)) {
        qx_printk_level("qx_ddf_confg: ** warning, attempt to delete pdisk with state=%Xh\n", pd->status);
        return 0;
    }
    if (pd->secsize == 0) {
        qx_printk_level("qx_ddf: *** error, pdisk[%d] sectorsize=%d ddf_sectsize=%d\n", (int)pd->num, (int)pd->secsize,
                        (int)pd->ddf_secsize);
        return QX_ERROR_INVALID;
    }
    const uint64_t limit = QX_CLEAR_LOW_BYTES, piece_max = QX_CLEAR_LOW_PIECE_BYTES;
    uint64_t amount = sectors << pd->addr_shift;
    if (sectors == 0 || amount > limit || (amount >> pd->addr_shift) != sectors) amount = limit;
    guard g(z);
    if (!g.held) return QX_ERROR_BUSY;
    if (!z->ddf_buf) return QX_ERROR_NOMEM;
    qx_printk_level("qx_ddf: Clearing low LBA range: pdisk[%d] sectorsize=%d ddf_sshift=%d amount=%llXh\n", (int)pd->num,
                    (int)pd->secsize, (int)pd->ddf_sectsize_shift, (unsigned long long)amount);
    memset(z->ddf_buf, 0, piece_max);
    int32_t last = 0;
    uint64_t lba = 0;
    for (uint64_t done = 0; done < amount;) {
        uint32_t piece = (uint32_t)(amount - done < piece_max ? amount - done : piece_max);
        last = qx_io_write_sectors(pd, z->ddf_buf, piece, lba);
        if (last != (int32_t)piece) {
            qx_printk_level("qx_setup: *** error %d d=%d, size requested %u, lba=%llx, buf=%p\n", last, (int)pd->num, piece,
                            (unsigned long long)lba, (void*)z->ddf_buf);
            return -1;
        }
        done += piece;
        lba += piece >> pd->addr_shift;
    }
    return last;
}

// ---- metadata of a new member and of a foreign volume ------------------------------------------------

namespace {

int32_t init_pdisk_locked(zid* z, pdisk* pd) {
    QX_ASSERT(guard_held(z));
    QX_ASSERT(pd != nullptr);
    if (!pd) {
        qx_printk_level("qx_ddf: *** program error - bad pointer %p to pdisk\n", (void*)pd);
        return QX_ERROR_INVALID;
    }
    if (!tables_ready(z)) return QX_ERROR_NOMEM;
    if (pd->raw_size <= (uint64_t)(z->default_max_metadata_size >> pd->addr_shift)) {
        qx_printk_level("qx_user: *** error, pDrive[%d] %.*s size too small to accomodate metadata\n", (int)pd->num, (int)sizeof(pd->name), pd->name);
        return QX_ERROR_RANGE;
    }
    if (pd->ddf_secsize == 0) pd->ddf_secsize = pd->secsize;
    // With the small reserve of the maker's controllers the reserve check passes members whose end could
    // never take a drive's page map: refused here, before anything is written.
    if (pd->raw_size <= qx_ddf_drive_meta_sectors(pd)) {
        qx_printk_level("qx_user: *** error, pDrive[%d] %.*s size too small to accomodate metadata of a tDrive (%llu "
                        "sectors, needs more than %llu)\n",
                        (int)pd->num, (int)sizeof(pd->name), pd->name, (unsigned long long)pd->raw_size,
                        (unsigned long long)qx_ddf_drive_meta_sectors(pd));
        return QX_ERROR_RANGE;
    }
    memset(z->ddf_buf, 0, QX_DDF_STAGING_BYTES);
    memset(z->ddf_pd_entries, 0, DDF_MAX_PD_ENTRIES * sizeof(ddf_pd_entry));
    qx_printk_level("  Init pDisk[%d]\n", (int)pd->num);
    if (z->mode == QX_ENGINE_PASSTHROUGH) {
        qx_log_ret_printf("qx_ddf: *** error - cannot write metadata in non-tiered mode\n");
        return QX_ERROR_INVALID;
    }
    if (pd->foreign && pd->ddf_anchor_offset == 0) {
        qx_log_ret_printf("qx_ddf: *** error - cannot write metadata on foreign non-Quolbex disk\n");
        return QX_ERROR_INVALID;
    }
    qx_init_metadata_pointers(pd, 0, 0);
    qx_ddf_init_headers(z);
    qx_ddf_init_primary_header(z, pd);
    if (qx_ddf_write_header(z, pd, z->ddf_buf) < 0) return QX_ERROR_INVALID;
    qx_ddf_init_controller_meta(z, pd, static_cast<ddf_controller*>(z->ddf_controller));
    if (qx_ddf_write_controller(z, pd, z->ddf_buf) < 0) return QX_ERROR_INVALID;
    qx_init_ddf_pddata(pd, static_cast<ddf_pd_data*>(z->ddf_pd_data));
    if (qx_ddf_write_pddata(z, pd, z->ddf_buf) < 0) return QX_ERROR_INVALID;
    pd->status = QX_PD_INITIALISED;
    pd->config = QX_VD_SINGLE;
    if (pd->num < QX_MAX_PDISKS) z->pd_order[pd->num] = pd->ref;
    qx_ddf_init_pd_records(z, static_cast<ddf_section_header*>(z->ddf_pd_record));
    fill_pd_entries(z, false);
    pd_records_locked(z, pd_entries(z));
    if (!anchor_written(z, pd)) {
        pd->status = QX_PD_BOUND;
        if (pd->num < QX_MAX_PDISKS) z->pd_order[pd->num] = 0;
        return QX_ERROR_INVALID;
    }
    pd->free_size = qx_pdisk_usable_end(pd);
    pd->cfg_size = 0;
    qx_inc_dev_count("UnConfigDiskFound", &z->nump_unconfig);
    return 0;
}

}  // namespace

int32_t qx_ddf_init_pdisk(zid* z, pdisk* pd) {
    if (!z) return QX_ERROR_NOROOT;
    guard g(z);
    if (!g.held) return QX_ERROR_BUSY;
    return init_pdisk_locked(z, pd);
}

namespace {

// Step 2: each member gets this engine's metadata inside the space of the foreign metadata. 0 or -22.
int32_t init_md_members(zid* z, vdisk* vd, uint32_t vnum) {
    for (uint32_t i = 0; i < vd->nump && i < QX_MAX_VDISK_MEMBERS; i++) {
        int32_t idx = qx_pdisk_index_by_ref(z, vd->disk_map[i]);
        if (idx < 0 || idx >= (int32_t)QX_MAX_PDISKS) {
            qx_printk_level("qx_ddf: *** error, bad pdisk port num = %d, ref = %xh\n", (int)i, vd->disk_map[i]);
            continue;
        }
        pdisk* pd = &z->pdisks[idx];
        uint64_t off = pd->ddf_anchor >= pd->ddf_prihdr ? pd->ddf_anchor - pd->ddf_prihdr + 1 : 0;
        pd->ddf_anchor_offset = (uint32_t)off;
        // The scan of a foreign volume leaves its primary header below its anchor.
        QX_ASSERT(off != 0 && off <= UINT32_MAX);
        if (off == 0 || off > UINT32_MAX) {
            qx_printk_level("qx_ddf: *** program error, foreign ddf offset not set\n");
            qx_printk_level("    ddf_anchor_offset=%x ddf_anchor=%llx ddf_pri_hdr=%llx size=%llx\n", pd->ddf_anchor_offset,
                            (unsigned long long)pd->ddf_anchor, (unsigned long long)pd->ddf_prihdr,
                            (unsigned long long)pd->raw_size);
            return QX_ERROR_INVALID;
        }
        if (init_pdisk_locked(z, pd) != 0) {
            qx_log_ret_printf("qx_ddf: *** error creating DDF PD data on MD vDisk p=%d\n", (int)pd->num);
            return QX_ERROR_INVALID;
        }
        pd->vnum[0] = vnum;
        pd->status = QX_PD_CONFIGURED;
    }
    return 0;
}

// Members whose reserve is taken off the volume's size, by its RAID level: all but the redundant ones.
// Foreign RAID levels that spend one member's share on redundancy (mirror, parity 3, 4 and 5 and the
// 0x11, 0x15 and 0x25 variants), and the double-parity level that spends two.
constexpr uint32_t kOneRedundantLevels[] = {1, 3, 4, 5, 0x11, 0x15, 0x25};
constexpr uint32_t kDoubleParityLevel = 6;

uint64_t md_reserve_members(const vdisk* vd) {
    for (uint32_t level : kOneRedundantLevels)
        if (vd->mode == level) return vd->nump ? vd->nump - 1u : 0;
    if (vd->mode == kDoubleParityLevel) return vd->nump >= 2 ? vd->nump - 2u : 0;
    return vd->nump;
}

// Steps 3-4: the volume's pages and sizes with the metadata reserve kept at the end of each member.
void md_vdisk_geometry(zid* z, vdisk* vd) {
    uint64_t reserve = (uint64_t)(z->default_max_metadata_size >> QX_MD_SECTOR_SHIFT);
    uint64_t maxpages = vd->rawsize / vd->pagesize;
    uint64_t rem = vd->rawsize - maxpages * vd->pagesize;
    while (rem < reserve && maxpages > 0) {
        maxpages--;
        rem += vd->pagesize;
    }
    vd->maxpages = (uint32_t)maxpages;
    uint64_t cut = rem * md_reserve_members(vd);
    vd->config_size = vd->rawsize > cut ? vd->rawsize - cut : 0;
    vd->maxaddr = vd->config_size * QX_MD_SECTOR_BYTES;
}

}  // namespace

int32_t qx_ddf_init_md_vdisk(zid* z, uint32_t vnum) {
    if (!z || vnum >= QX_MAX_VDISKS) return QX_ERROR_INVALID;
    if (!z->ddf_buf) return QX_ERROR_NOMEM;
    qx_log_ret_printf("  Initializing MD vDisk[%d]\n", (int)vnum);
    if (z->mode != QX_ENGINE_TIERING) {
        qx_printk_level("qx_ddf: *** error - cannot write metadata in non-tiered mode\n");
        return QX_ERROR_INVALID;
    }
    vdisk* vd = &z->vdisks[vnum];
    if (!vd->foreign) {
        qx_printk_level("qx_ddf: *** error, not a foreign vdisk\n");
        return QX_ERROR_INVALID;
    }
    {
        guard g(z);
        if (!g.held) return QX_ERROR_BUSY;
        if (init_md_members(z, vd, vnum) < 0) return QX_ERROR_INVALID;
    }
    vd->touched = 0;
    vd->sector_size = QX_MD_SECTOR_BYTES;
    vd->pagesize = z->default_page_size / QX_MD_SECTOR_BYTES;
    if (vd->pagesize == 0) return QX_ERROR_INVALID;
    md_vdisk_geometry(z, vd);
    qx_log_ret_printf("  Updating VD info\n");
    int32_t rc = qx_ddf_update_vd_config(z, vnum);
    vd->status = 0;
    vd->config = QX_DETACHED;
    vd->tdref = QX_DETACHED;
    if (rc != 0) qx_log_ret_printf("qx_ddf: *** error creating DDF VD data on MD vDisk p=%d\n", (int)vnum);
    qx_log_ret_printf("  MD vDisk[%d] Config Size : %lldGiB 0x%llx Sectors, Max Address: 0x%llx\n", (int)vnum,
                      (long long)(vd->config_size >> QX_MD_GIB_SECTOR_SHIFT), (unsigned long long)vd->config_size,
                      (unsigned long long)vd->maxaddr);
    qx_log_ret_printf("  Total Pages : 0x%lx (%lu)\n", (unsigned long)vd->maxpages, (unsigned long)vd->maxpages);
    return rc != 0 ? QX_ERROR_INVALID : 0;
}

static_assert(QX_META_MARK_MEMBERS == QX_MAX_PDISKS, "a mark for every member slot");

void qx_mark_member_errors(zid* z, qx_member_marks* m) {
    for (uint32_t p = 0; p < QX_MAX_PDISKS; p++) {
        const pdisk* pd = &z->pdisks[p];
        m->errors[p] = qx_stat_get(pd->ddf_errors) + qx_stat_get(pd->ddf_held_back);
        m->landed[p] = qx_stat_get(pd->md_wr_ios) - qx_stat_get(pd->md_wr_failed) + qx_stat_get(pd->vm_wr_ios);
    }
}

int32_t qx_change_taken_back(zid* z, const char* change, const qx_member_marks* before_change,
                             const qx_member_marks* after_change) {
    qx_member_marks now;
    qx_mark_member_errors(z, &now);
    uint32_t kept_change = 0;
    for (uint32_t p = 0; p < QX_MAX_PDISKS; p++) {
        const uint32_t change_errors = after_change->errors[p] - before_change->errors[p];
        const bool missed_change = change_errors != 0;
        const bool missed_old = now.errors[p] != after_change->errors[p];
        if (!missed_old) continue;
        if (!missed_change) {
            qx_log_ret_printf("*** Error, pDrive[%d] keeps the %s: its metadata could not be written back\n", (int)p,
                              change);
        } else if (after_change->landed[p] != before_change->landed[p]) {
            qx_log_ret_printf("*** Error, pDrive[%d] took part of the %s and refused the old state: its records may "
                              "hold either\n",
                              (int)p, change);
        } else {
            continue;  // it refused the change whole: its old records hold
        }
        kept_change++;
    }
    if (kept_change) return QX_ERROR_MEMBER;
    return qx_change_said_taken_back(change);
}

int32_t qx_change_taken_back_at_start(zid* z, const char* change, const qx_member_marks* before_change,
                                      const qx_member_marks* after_change, bool* all_back) {
    qx_member_marks now;
    qx_mark_member_errors(z, &now);
    *all_back = true;
    for (uint32_t p = 0; p < QX_MAX_PDISKS; p++) {
        if (now.errors[p] == after_change->errors[p]) continue;
        const bool refused_whole = after_change->errors[p] != before_change->errors[p] &&
                                   after_change->landed[p] == before_change->landed[p];
        if (refused_whole) continue;  // its old records hold
        qx_log_ret_printf("*** Error, pDrive[%d] refused the old state: it holds part of the %s until the next start "
                          "takes it back\n",
                          (int)p, change);
        *all_back = false;
    }
    return qx_change_said_taken_back(change);
}

int32_t qx_change_said_taken_back(const char* change) {
    qx_log_ret_printf("*** Error, not every member took the %s - it is taken back\n", change);
    return QX_ERROR_TAKEN_BACK;
}

bool qx_ddf_member_holds_metadata(const pdisk* pd) {
    return pd && (pd->status == QX_PD_INITIALISED || pd->status == QX_PD_CONFIGURED) &&
           (!pd->foreign || pd->ddf_anchor_offset != 0);
}

bool qx_ddf_anchor_held(zid* z, pdisk* pd) {
    if (!z || !pd || !tables_ready(z) || !z->ddf_anchor) return true;
    guard g(z);
    if (!g.held) return true;
    if (qx_ddf_read_anchor(z, pd, z->ddf_buf) < 0) return true;
    return static_cast<const ddf_header*>(z->ddf_anchor)->signature == DDF_ANCHOR_SIG;
}

int32_t qx_change_said_to_finish(const char* change) {
    qx_log_ret_printf("*** Error, not every member took the %s - it is finished at the next start\n", change);
    return QX_ERROR_TO_FINISH;
}
