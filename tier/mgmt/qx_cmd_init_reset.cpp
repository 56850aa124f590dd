// The init command (fresh metadata on members, a foreign RAID tier device, boot sectors) and the reset
// command (one piece of engine state by its code); the metadata-update test and the member read check.
//
// Resets that touch what the scan pass uses either post a flag the next pass acts on or, with f, act at
// once; the command never changes a drive that is not defined unless the code says it may.
#include <cstring>

#include "qx_convert.h"
#include "qx_create.h"
#include "qx_ddf_io.h"
#include "qx_ddf_layout.h"
#include "qx_ddf_vmap.h"
#include "qx_cpustat.h"
#include "qx_engine.h"
#include "qx_error.h"
#include "qx_hlun.h"
#include "qx_meta_update.h"
#include "qx_bootimage.h"
#include "qx_mgmt.h"
#include "qx_set.h"
#include "qx_set_rows.h"
#include "qx_pqueue.h"
#include "qx_quiesce.h"
#include "qx_teardown.h"
#include "qx_user_opts.h"
#include "qx_vmap.h"
#include "qx_vmap_layout.h"

#define QX_RESET_REGION_COUNTERS 9  // its drive not defined answers -22, not -75
#define QX_BOOT_IMAGE_BYTES 0x400000ull  // the boot image's extent at the start of each member
#define QX_NAME_NOT_FOUND_CODE 29
#define QX_ERR_VMAP_LOCKED (-85)
#define QX_ERR_BAD_INIT_TABLE (-86)
#define QX_ERR_NEEDS_TDISK (-11)
#define QX_ERR_TDISK_UNDEFINED (-75)
#define QX_ERR_BOOT_REFUSED (-68)  // a member holds tier data where the image goes
#define QX_INIT_MODE_MAX 13u
#define QX_VMAP_TABLE_MODE 5u

bool qx_metadata_update_pending(zid* z) {
    if (!z) return false;
    return qx_stat_get(z->tiering) || qx_stat_get(z->update_meta_full) || qx_stat_get(z->update_meta_config) ||
           qx_stat_get(z->updating_meta) || qx_stat_get(z->update_meta_cnt_tdisk) < QX_NONE ||
           qx_stat_get(z->update_meta_vslog_tdisk) < QX_NONE;
}

// ---- init ------------------------------------------------------------------------------------------------------

namespace {

bool no_device(uint32_t status) { return status == QX_REF_PENDING || status == QX_PD_UNUSED; }

// One option of init; `ctx` says whether s= was given, whose line comes after the walk.
int32_t init_option(const qx_opt_walk* w, const qx_opt& o, qx_cmd_params* cp, void* ctx) {
    const uint64_t n = o.number;
    switch (o.letter) {
    case 'c':
        cp->init_code = (int32_t)n;
        qx_log_ret_printf("  init_code = %d\n", cp->init_code);
        break;
    case 'd':
        if (n >= QX_MAX_PDISKS) return qx_opt_out_of_range('d', n, QX_MAX_PDISKS);
        cp->devicenum = (int32_t)n;
        qx_log_ret_printf("  pDisk = %d\n", cp->devicenum);
        break;
    case 'v':
        if (n >= QX_MAX_VDISKS) return qx_opt_out_of_range('v', n, QX_MAX_VDISKS);
        cp->vnum = (uint32_t)n;
        qx_log_ret_printf("  vDisk = %d\n", (int)cp->vnum);
        break;
    case 'm': cp->init_mode = (uint32_t)n; break;
    case 's':
        cp->value = (uint32_t)n;
        *static_cast<bool*>(ctx) = true;
        break;
    case 'n': qx_opt_name(w, o, cp); return QX_WALK_LAST;
    case 'f': qx_opt_force(cp); return QX_WALK_SKIP;
    default: return QX_WALK_SKIP;
    }
    return QX_WALK_TAKEN;
}

pdisk* named_member(zid* z, qx_cmd_params* cp) {
    int32_t p = qx_user_pdisk_by_name(z, cp->name);
    if (p >= 0) return &z->pdisks[p];
    qx_log_ret_error(QX_NAME_NOT_FOUND_CODE, -1, "Disk name not recognized");
    return nullptr;
}

// One member the line names: one already initialized is left as it is, and the line says it did nothing.
int32_t init_named(pdisk* pd, uint32_t force) {
    const bool blank = pd->status == QX_PD_BOUND;
    const int32_t rc = qx_user_init_pdisk(pd, force);
    if (rc != 0 || blank) return rc;
    qx_log_ret_printf("  Error, pDrive[%d]'s records are in place - nothing done\n", (int)pd->num);
    qx_log_ret_printf("  The way: a tier device goes on it as it is (-c v r=15 d=%d)\n", (int)pd->num);
    return QX_SET_WRONG_STATE;
}

int32_t init_disks(zid* z, qx_cmd_params* cp) {
    if (cp->param_count < 1) {
        qx_log_ret_printf("Error, insufficient params - need c= d= or f c= d=\n");
        return QX_ERROR_INVALID;
    }
    qx_log_ret_printf("qx_user: INIT DISK command: d=%d %s\n", (int)cp->devicenum, cp->name);
    if (cp->name_len) {
        qx_log_ret_printf("Initializing %s\n", cp->name);
        pdisk* pd = named_member(z, cp);
        if (!pd) return QX_ERROR_INVALID;
        return init_named(pd, cp->force);
    } else if (cp->devicenum >= 0) {
        pdisk* pd = &z->pdisks[cp->devicenum];
        if (no_device(pd->status)) {
            qx_log_ret_printf("Error, no disk at location d=%d\n", (int)cp->devicenum);
            return QX_ERROR_INVALID;
        }
        qx_log_ret_printf("Initializing pDrive[%d]\n", (int)cp->devicenum);
        return init_named(pd, cp->force);
    }
    qx_log_ret_printf("Initializing all unconfigured disks\n");
    int32_t failed = 0;
    for (uint32_t p = 0; p < QX_MAX_PDISKS; p++) {
        pdisk* pd = &z->pdisks[p];
        if (pd->status == QX_PD_CONFIGURED || no_device(pd->status)) continue;
        if (int32_t rc = qx_user_init_pdisk(pd, cp->force); rc != 0 && failed == 0) failed = rc;
    }
    return failed;
}

int32_t init_md_vdisk(zid* z, qx_cmd_params* cp) {
    if (cp->param_count != 2) {
        qx_log_ret_printf("Error, insufficient params - need c= v=\n");
        return QX_ERROR_INVALID;
    }
    if (cp->vnum == QX_NONE) {
        qx_log_ret_printf("Error, vDrive num not set\n");
        return QX_ERROR_INVALID;
    }
    if (z->vdisks[cp->vnum].vref == 0 || z->vdisks[cp->vnum].vref == QX_NO_REF) {
        qx_log_ret_printf("Error, bad vDrive number %d\n", (int)cp->vnum);
        return QX_ERROR_INVALID;
    }
    qx_log_ret_printf("Initializing MD vDrive[%d]\n", (int)cp->vnum);
    if (!z->vdisks[cp->vnum].foreign) {
        qx_log_ret_printf("Error, not an foreign/Linux MD disk\n");
        return QX_ERROR_INVALID;
    }
    if (int32_t rc = qx_ddf_init_md_vdisk(z, cp->vnum)) {
        qx_log_ret_printf("Error initializing MD disk %d\n", (int)cp->vnum);
        return rc < 0 ? rc : QX_ERROR_INVALID;
    }
    return 0;
}

// The first tier device on member `pd` whose data starts inside the boot image's extent (any device on the
// member: the drive's own, another drive's, a stand-alone one); null when none does.
vdisk* inside_boot_image(zid* z, const pdisk* pd) {
    for (uint32_t k = 0; k < QX_PDISK_PART_SLOTS; k++) {
        const uint32_t v = pd->vnum[k];
        if (v >= QX_MAX_VDISKS) continue;
        vdisk* vd = &z->vdisks[v];
        const int32_t m = qx_vdisk_member_index(vd, pd->ref);
        if (m < 0 || m >= (int32_t)QX_MAX_VDISK_MEMBERS) continue;
        if (vd->disk_base[m] * pd->secsize < QX_BOOT_IMAGE_BYTES) return vd;
    }
    return nullptr;
}

// A member the image may not go onto: its refusal line; false when it may. f forces the image over the
// named drive's own tier data only, never over another device's.
bool boot_image_refused(zid* z, const qx_cmd_params* cp, const tdisk* td, const pdisk* pd) {
    const vdisk* vd = inside_boot_image(z, pd);
    if (!vd || (cp->force && vd->owner == td)) return false;
    if (vd->owner == td)
        qx_log_ret_printf("Error, pDrive[%d] %.16s holds tier data inside the boot image area - not written (use f)\n",
                          (int)pd->num, pd->name);
    else
        qx_log_ret_printf("Error, pDrive[%d] %.16s holds vDrive[%d], not this drive's, inside the boot image area - not "
                          "written\n",
                          (int)pd->num, pd->name, (int)vd->num);
    return true;
}

// Each member of the drive that can take an image, in turn: `act(pd)`.
template <typename Act>
void each_boot_member(zid* z, tdisk* td, Act act) {
    for (uint32_t tier = 0; tier < 2; tier++) {
        vdisk* vd = qx_get_tier_vdisk_ptr(z, td, tier);
        for (uint32_t m = 0; vd && m < vd->nump && m < QX_MAX_VDISK_MEMBERS; m++) {
            pdisk* pd = qx_get_pdisk_ptr(z, vd, m);
            if (!pd || no_device(pd->status) || pd->status == QX_PD_BOUND) continue;
            act(pd);
        }
    }
}

// The mode is looked at first: a member is refused for the image's area only when an image was asked for.
// Every member is checked before the first is written: a refused line writes none.
int32_t init_boot_sectors(zid* z, qx_cmd_params* cp) {
    uint32_t ref = cp->value;
    qx_log_ret_printf("Initialize tdrive boot sector ... [%Xh]\n", ref);
    if (ref == 0 || ref == QX_NO_REF) {  // names no drive: refused, not answered done
        qx_log_ret_printf("Error, tdisk ref %X names no tDrive - not written (-g c=1 t=N shows its tref)\n", ref);
        return QX_ERROR_INVALID;
    }
    int32_t t = qx_find_tdisk_by_ref(z, ref);
    if (t < 0 || t >= (int32_t)QX_MAX_TDISKS) {
        qx_log_ret_printf("Error, bad tdisk ref %X (rc=%d)\n", ref, (int)t);
        return QX_ERROR_GENERIC;
    }
    tdisk* td = &z->tdisks[t];
    qx_log_ret_printf("Initializing tdrive %d (tref=%X)...\n", (int)t, ref);
    const bool image = cp->init_mode == 1 || cp->init_mode == 2;
    bool refused = false;
    each_boot_member(z, td, [&](pdisk* pd) {
        if (!image) qx_log_ret_printf("No boot sector option selected: code=%d\n", (int)cp->init_mode);
        refused = (image && boot_image_refused(z, cp, td, pd)) || refused;
    });
    if (!image) return QX_ERROR_INVALID;
    if (refused) return QX_ERR_BOOT_REFUSED;
    int32_t failed = 0;
    each_boot_member(z, td, [&](pdisk* pd) {
        if (int32_t rc = cp->init_mode == 1 ? qx_write_boot_gpt(z, pd) : qx_write_capmbr(z, pd)) {
            qx_log_ret_printf("Error %d while writing boot image ...\n", (int)rc);
            if (failed == 0) failed = rc < 0 ? rc : QX_ERROR_INVALID;
        }
    });
    return failed;
}

}  // namespace

int32_t qx_user_init_pdisk(pdisk* pd, uint32_t force) {
    (void)force;
    zid* z = qx_global_zid;
    if (no_device(pd->status)) {
        qx_log_ret_printf("Error, no disk at location d=%d\n", (int)pd->num);
        return QX_ERROR_NOROOT;
    }
    if (pd->status != QX_PD_BOUND) {
        qx_log_ret_printf("pDrive[%d] %.16s already initialized\n", (int)pd->num, pd->name);
        return 0;
    }
    int32_t rc = qx_ddf_init_pdisk(z, pd);
    if (rc) {
        qx_log_ret_printf("Error initializing pDrive[%d] %.16s\n", (int)pd->num, pd->name);
        if (rc == QX_ERROR_RANGE) {
            qx_log_ret_printf("pDrive[%d] %.16s size too small to accomodate metadata\n", (int)pd->num, pd->name);
            uint64_t need = qx_ddf_drive_meta_sectors(pd);
            if (need != UINT64_MAX)
                qx_log_ret_printf("  (%llu MiB; a tDrive member needs more than %llu MiB)\n",
                                  (unsigned long long)((pd->raw_size << pd->addr_shift) >> 20),
                                  (unsigned long long)((need << pd->addr_shift) >> 20));
        }
        return rc;
    }
    z->pd_order[pd->num] = pd->ref;
    qx_log_ret_printf("Initialized pDrive[%d] %.16s ok\n", (int)pd->num, pd->name);
    return 0;
}

namespace {

// An init routine as a row's routine; each checks its own options.
template <int32_t (*Routine)(zid*, qx_cmd_params*)>
int32_t by_init_line(qx_cmd_params* cp, tdisk*) {
    return Routine(qx_global_zid, cp);
}

constexpr qx_set_row kInitRows[] = {
    qx_set_own_row(1, by_init_line<init_disks>),
    qx_set_own_row(2, by_init_line<init_md_vdisk>),
    qx_set_own_row(3, by_init_line<init_boot_sectors>),
};
static_assert(qx_code_rows_match(kInitRows, 'i', QX_FAM_OWN), "the rows are the code table's");

}  // namespace

bool qx_user_init_code_known(int32_t code) { return qx_code_row_of('i', code) != nullptr; }

int32_t qx_user_init_code(qx_cmd_params* cp) {
    return qx_set_run_code(kInitRows, cp->init_code, cp);
}

int32_t qx_user_init_options(qx_cmd_params* cp, bool* act) {
    zid* z = qx_global_zid;
    bool value_given = false;
    *act = false;
    if (int32_t rc = qx_user_walk('i', cp, 0, init_option, &value_given)) return rc;
    if (value_given) qx_log_ret_printf("  param = %d\n", (int)cp->value);
    if (z->display_lvl >= 1) qx_printk_level("QX-CMD Init:  %s, len=%d\n", cp->param, (int)cp->param_len);
    *act = true;
    return 0;
}

int32_t cmd_init(qx_cmd_params* cp) { return qx_user_run_command(QX_KIND_INIT, cp); }

// ---- reset -------------------------------------------------------------------------------------------------------

namespace {

struct reset_ctx {
    zid* z;
    qx_cmd_params* cp;
    tdisk* td;
    uint32_t t;
};

int32_t reset_counters(const reset_ctx& r) {
    qx_log_ret_printf("Reset tDrive[%d] counters\n", (int)r.t);
    uint32_t last = r.cp->value == 1 ? 0 : (uint32_t)r.z->clock_ms;
    static const uint32_t kCounters[] = {1, 3, 5, 7, 9, 11, 13};
    for (uint32_t tp = 0; tp < r.td->maxpages; tp++) {
        for (uint32_t id : kCounters) qx_set_tpage_stats(r.td, tp, 0, id);
        qx_set_tpage_stats(r.td, tp, last, 12);
    }
    return 0;
}

// A rewrite stopped at `failed` (`written` members before it done): memory and members left as a start-up
// would read them. With the init mode changed the first member's entry commits the new map (the start-up
// takes the first member's copy when its entry differs from the last member's); with the same init mode
// the last member's map does (the start-up takes the last member's copy while it is whole). Not committed:
// the old map comes back from the last member, which the rewrite had not reached, after the first member's
// entry is put back (a flush that failed may still have left the new one in its cache).
// The answer: which way the members settled (QX_ERROR_TO_FINISH kept, QX_ERROR_TAKEN_BACK put back), or the
// rewrite's own failure `rc` when a member could not be settled.
int32_t settle_failed_commit(const reset_ctx& r, uint32_t old_init, uint32_t written, pdisk* failed, bool entry_sent,
                             int32_t rc) {
    tdisk* td = r.td;
    pdisk* members[QX_VMAP_MAX_COPIES];
    const uint32_t n = qx_tdisk_map_members(r.z, td, members, QX_VMAP_MAX_COPIES);
    if (!failed || n < 2) {
        qx_log_ret_printf("*** Warning, tDrive[%d] page map on disk may differ from the one in use\n", (int)r.t);
        return rc;
    }
    pdisk* last = members[n - 1];
    const bool init_changed = td->init != old_init;
    if (init_changed ? written >= 1 : failed == last) {
        if (!init_changed && qx_ddf_rewrite_member_vmap(r.z, last) != 0) {
            qx_log_ret_printf("*** Warning, tDrive[%d] new page map not written on pDrive[%d]\n", (int)r.t, (int)last->num);
            return rc;
        }
        qx_log_ret_printf("  tDrive[%d] keeps the new page map\n", (int)r.t);
        return qx_change_said_to_finish("new page map");
    }
    td->init = old_init;
    // Until the first member's entry is put back its map stays as it is: the old map under a new entry left
    // in its cache would be a drive that never was.
    bool entry_back = true;
    if (init_changed && qx_ddf_rewrite_member_entry(r.z, members[0]) != 0) {
        // The first member refused the map before its entry was sent: it holds the old entry still.
        entry_back = failed == members[0] && !entry_sent;
        if (!entry_back)
            qx_log_ret_printf("*** Error, pDrive[%d] took part of the new page map and refused the old state: its "
                              "records may hold either\n",
                              (int)members[0]->num);
    }
    if (qx_read_metadata_vmap(td, last) < 0) {
        qx_log_ret_printf("*** Error, tDrive[%d] old page map could not be read back - the drive needs a restart\n",
                          (int)r.t);
        return rc;
    }
    qx_vmap_calc_checksums(td);
    qx_log_ret_printf("  tDrive[%d] page map restored from pDrive[%d]\n", (int)r.t, (int)last->num);
    // The members the rewrite reached take the old map back (a cut in between leaves the choice as it is).
    for (uint32_t i = 0; entry_back && i < n - 1; i++) {
        if (qx_ddf_rewrite_member_vmap(r.z, members[i]) != 0) {
            // The failed member missed the new map under the old entry: a start reads the old map elsewhere.
            if (members[i] == failed) break;
            qx_log_ret_printf("*** Warning, tDrive[%d] old page map not written back on pDrive[%d]\n", (int)r.t,
                              (int)members[i]->num);
            return rc;
        }
        if (members[i] == failed) break;
    }
    return entry_back ? qx_change_said_taken_back("new page map") : rc;
}

// The new map is what host requests follow from here on: it reaches the members before the reset is
// reported done, or a power cut would bring back the old map under data written through the new one. The
// members take it one after another (map, then the entry with the init mode), in the order the start-up
// reads them, stopping at a failure.
int32_t commit_new_map(const reset_ctx& r, uint32_t old_init) {
    tdisk* td = r.td;
    qx_vmap_calc_checksums(td);
    uint32_t written = 0;
    pdisk* failed = nullptr;
    bool entry_sent = false;
    int32_t rc = qx_ddf_commit_tdisk_vmaps(r.z, td, &written, &failed, &entry_sent);
    if (rc == 0) return 0;
    if (failed)
        qx_log_ret_printf("*** Error writing tDrive[%d] page map on pDrive[%d] (%u members written)\n", (int)r.t,
                          (int)failed->num, (unsigned)written);
    else
        qx_log_ret_printf("*** Error writing tDrive[%d] page maps (rc=%d)\n", (int)r.t, (int)rc);
    return settle_failed_commit(r, old_init, written, failed, entry_sent, rc);
}

// The map in use back in memory from the first member holding it, after a layout that was not taken.
void map_put_back(const reset_ctx& r) {
    pdisk* members[QX_VMAP_MAX_COPIES];
    const uint32_t n = qx_tdisk_map_members(r.z, r.td, members, QX_VMAP_MAX_COPIES);
    if (n == 0 || qx_read_metadata_vmap(r.td, members[0]) < 0)
        qx_log_ret_printf("*** Error, tDrive[%d] page map could not be read back - the drive needs a restart\n", (int)r.t);
    else
        qx_vmap_calc_checksums(r.td);
}

// A table that leaves a page without its own place (two tPages on one page, or one outside the tiers)
// would lose data: the map in use comes back from the first member holding it, nothing is written.
int32_t table_refused(const reset_ctx& r) {
    qx_log_ret_printf("Error, custom vmap init table does not give every page a place of its own\n");
    map_put_back(r);
    return QX_ERR_BAD_INIT_TABLE;
}

// A new layout re-lays where host pages live (the guard keeps it to a drive the host does not read).
int32_t reset_vmap(const reset_ctx& r) {
    tdisk* td = r.td;
    if (!td->vmap_loaded) {
        qx_log_ret_printf("Error, VMAP locked\n");
        return QX_ERR_VMAP_LOCKED;
    }
    uint32_t value = r.cp->value;
    if (value == QX_VMAP_TABLE_MODE) {
        if (qx_vmap_check_init_table(r.z, td) < 1) return QX_ERR_BAD_INIT_TABLE;
        const qx_vmap_init_table* t = qx_vmap_init_table_of(r.z);
        for (uint32_t e = 0; e < QX_VMAP_INIT_ENTRIES; e++)
            for (uint32_t i = 0; i < t->pages[e]; i++) {
                qx_tpage_set_tier(td, t->start_tpage[e] + i, t->tier[e]);
                qx_tpage_set_vpage(td, t->start_tpage[e] + i, t->start_vpage[e] + i);
            }
        if (!qx_vmap_whole(td)) return table_refused(r);
        return commit_new_map(r, td->init);
    }
    if (value > QX_INIT_MODE_MAX) {
        qx_log_ret_printf("Error, bad value %d\n", (int)value);
        return QX_ERROR_INVALID;
    }
    // The next start shows the pages of the new init mode: fewer than now drop the host's last blocks.
    if (int32_t rc = qx_convert_drops_refused(td, qx_convert_visible_pages(td, value), r.cp->force, "the new layout"))
        return rc;
    const uint32_t old_init = td->init;
    td->init = value;
    qx_log_ret_printf("Initializing vDrive Page Maps for tDrive[%d], Mode = %d ...\n", (int)r.t, (int)value);
    // A layout the drive's mode refuses, or one that would not give every page a place of its own, is not
    // taken: the init mode and the map in use come back.
    const bool laid = qx_vmap_init(td) == 0;
    if (!laid)
        qx_log_ret_printf("Error, tDrive[%d] (mode %d) has no layout in init mode %d - map not changed\n", (int)r.t,
                          (int)td->mode, (int)value);
    if (!laid || !qx_user_map_whole(td, "not written")) {
        td->init = old_init;
        map_put_back(r);
        return QX_ERROR_INVALID;
    }
    qx_log_ret_printf("  tDrive[%d] => %lld GiB sectors=%llxh pages=%xh sectorsize=%d\n", (int)r.t,
                      (long long)(td->maxaddr >> 30), (unsigned long long)td->usedsize, td->maxpages,
                      (int)td->sector_size);
    return commit_new_map(r, old_init);
}

// The zeroed map puts every page on one place: it never reaches the members (with d= and f the write is
// refused and the map in use comes back), and the drive counts as without a map until one is loaded
// (set code 241) or the drive is imported again.
int32_t reset_vmap_zero(const reset_ctx& r) {
    tdisk* td = r.td;
    pdisk* pd = r.cp->devicenum >= 0 ? &r.z->pdisks[r.cp->devicenum] : nullptr;
    if (pd && pd->tnum != (int32_t)td->num) {
        qx_log_ret_printf("pDrive[%d] is not part of this tDisk[%d]\n", (int)pd->num, (int)r.t);
        return QX_ERR_TDISK_UNDEFINED;
    }
    qx_log_ret_printf("Resetting vmap tables to zero ...\n");
    for (uint32_t tp = 0; tp < td->maxpages; tp++) {
        qx_tpage_set_tier(td, tp, 0);
        qx_tpage_set_vpage(td, tp, 0);
    }
    if (pd) {
        qx_log_ret_printf("  Writing to pDrive[%d]\n", (int)pd->num);
        if (!r.cp->force) {
            qx_log_ret_printf("Metadata NOT updated ...\n");
        } else if (pd->vmap_len == 0) {
            qx_log_ret_printf("  Write failed as vmap len is 0\n");
        } else if (!qx_user_map_whole(td, "not written")) {
            map_put_back(r);
            return QX_ERROR_INVALID;
        } else {
            qx_ddf_write_vmaps(r.z, pd);
        }
    }
    if (!qx_vmap_whole(td)) td->vmap_loaded = td->vmap_initialized = 0;
    qx_log_ret_printf("Reset complete.\n");
    return 0;
}

int32_t reset_recovery(const reset_ctx& r) {
    tdisk* td = r.td;
    qx_log_ret_printf("Reseting tDrive[%d] vmap recovery info\n", (int)r.t);
    td->matp = td->latp = td->mavp = td->lavp = td->ctp = td->cvp = td->maxpages;
    qx_log_ret_printf("Updating tDrive[%d]'s pdisk vmap recovery info\n", (int)r.t);
    for (uint32_t tier = 0; tier < 2; tier++) {
        vdisk* vd = qx_get_tier_vdisk_ptr(r.z, td, tier);
        for (uint32_t m = 0; vd && m < vd->nump && m < QX_MAX_VDISK_MEMBERS; m++) {
            pdisk* pd = qx_get_pdisk_ptr(r.z, vd, m);
            if (!pd) continue;
            memset(pd->vmap_flagged_tpage, 0xFF, sizeof pd->vmap_flagged_tpage);
            pd->vmap_flags = 0;
        }
    }
    qx_log_ret_printf("Updating tDrive[%d] vmap recovery info metadata\n", (int)r.t);
    return qx_set_counter_save(r.cp, td, QX_SAVE_DIRECT);
}

int32_t reset_all_host_stats(const reset_ctx& r) {
    qx_log_ret_printf("Reset all tDrive[%d] host stats:\n", (int)r.t);
    for (uint32_t tier = 0; tier < 2; tier++) {
        vdisk* vd = qx_get_tier_vdisk_ptr(r.z, r.td, tier);
        if (!vd) continue;
        qx_log_ret_printf(tier == 0 ? "  Fast Tier stats ...\n" : "  Slow Tier stats ...\n");
        vd->rd_ios = vd->wr_ios = vd->blocks = vd->rd_blocks = vd->wr_blocks = 0;
        for (uint32_t m = 0; m < vd->nump && m < QX_MAX_VDISK_MEMBERS; m++) {
            pdisk* pd = qx_get_pdisk_ptr(r.z, vd, m);
            if (!pd) continue;
            pd->md_rd_ios = pd->md_rd_blocks = pd->md_wr_ios = pd->md_wr_blocks = 0;
            pd->vm_rd_ios = pd->vm_rd_blocks = pd->vm_wr_ios = pd->vm_wr_blocks = 0;
            memset(pd->pr_rd_ios, 0, sizeof pd->pr_rd_ios);
            memset(pd->pr_rd_blocks, 0, sizeof pd->pr_rd_blocks);
            memset(pd->pr_wr_ios, 0, sizeof pd->pr_wr_ios);
            memset(pd->pr_wr_blocks, 0, sizeof pd->pr_wr_blocks);
        }
    }
    qx_log_ret_printf("  Host request size stats ...\n");
    memset(r.td->size_hist, 0, sizeof r.td->size_hist);
    return 0;
}

int32_t reset_engine(const reset_ctx& r) {
    zid* z = r.z;
    qx_log_ret_printf("Resetting ZID ...\n");
    const uint8_t tiering = qx_stat_get(z->tiering);
    qx_stat_put(z->tiering, (uint8_t)0);
    const int32_t rc = reset_all(z, 1, (int32_t)r.cp->force);
    // Off only while the drives are taken down: a refused reset leaves the switch as it was, and the engine
    // brought up again starts from it as the start-up does, the members' metadata having the last word.
    qx_stat_put(z->tiering, tiering);
    if (rc) return rc;
    // Released, not closed: the host keeps the devices, and the engine binds them again below.
    qx_log_ret_printf("Closing backend devices\n");
    for (uint32_t p = 0; p < QX_MAX_PDISKS; p++)
        if (!no_device(z->pdisks[p].status) && z->pdisks[p].dev_handle) qx_backend_release(z->pdisks[p].dev_handle);
    qx_log_ret_printf("Restarting ZID ...\n");
    // An empty member table gives the scan nothing to read: the present members are bound again as the
    // start-up binds them, and the scan and import below find their drives (the switch with them).
    qx_zid_bind_members(z);
    qx_zid_init(z);
    // The defaults it starts from mark the engine not yet started, which keeps the scan's tick away while
    // the tables are rebuilt; started again as the start-up leaves it, or the engine would never scan and
    // the return log would take no line again.
    z->init_complete = 1;
    int32_t n = qx_prep_host_luns(z);
    if (n < 0) {
        qx_log_ret_printf("*** Error preparing host luns\n");
        return n;
    }
    z->luns = (uint8_t)n;
    if (int32_t rc = qx_register_host_luns(z)) {
        qx_log_ret_printf("*** Error registering host luns\n");
        return rc;
    }
    return n;
}

int32_t reset_prog_counts(const reset_ctx& r) {
    if (r.cp->param_count != 2) {
        qx_log_ret_printf("Error, incorrect params - need c= t=\n");
        qx_log_ret_printf("Usage:\n");
        qx_log_ret_printf("  t - tdisk number\n");
        return QX_ERROR_INVALID;
    }
    tdisk* td = qx_get_configured_tdisk(r.z, r.t);
    if (!td) {
        qx_log_ret_printf("Error, Bad tdisk number %d\n", (int)r.t);
        return QX_ERR_TDISK_UNDEFINED;
    }
    int32_t rc = td->activity_mode == 0 ? qx_tier_reset_prog_counts(td) : qx_tier_init_prog_counts(td);
    qx_tier_reset_region_prog_lag(td);
    if (rc) qx_log_ret_printf("Warning, Bad page count initialization, %d\n", (int)rc);
    qx_log_ret_printf("Reset complete.\n");
    return rc;
}

int32_t reset_deferred(const reset_ctx& r, uint8_t* flag, const char* later, const char* now, int32_t (*act)(tdisk*)) {
    if (!r.cp->force) {
        qx_log_ret_printf(later, (int)r.t);
        *flag = 1;
        return 0;
    }
    qx_log_ret_printf(now, (int)r.t);
    act(r.td);
    return 0;
}

// The whole map goes to every member: promotion is stopped first, so no page move changes a word between
// the map in memory and the members, and a map that does not give every page a place of its own is not
// written (nothing changes). The promote switch is put back as it was.
int32_t rigidity_now(const reset_ctx& r) {
    tdisk* td = r.td;
    const uint8_t on = qx_stat_get(td->on);
    int32_t rc = qx_set_promote_stop(td, QX_ERROR_BUSY);
    if (rc == 0 && !qx_user_map_whole(td, "not written")) rc = QX_ERROR_INVALID;
    if (rc == 0) {
        qx_log_ret_printf("Resetting tDrive Rigidity Table for tDisk[%d] ...\n", (int)td->num);
        qx_vmap_reset_rigidity(td);
        qx_log_ret_printf("Updating tDrive DDF VMAP Table for tDisk[%d] ...\n", (int)td->num);
        rc = qx_ddf_write_tdisk_vmaps(td);
    }
    qx_set_tdisk_promotes(td, on);
    return rc;
}

int32_t reset_rigidity(const reset_ctx& r) {
    if (r.cp->force) return rigidity_now(r);
    qx_log_ret_printf("Resetting tDrive Rigidity Table for tDisk[%d] at next scan...\n", (int)r.t);
    r.td->reset_rigidity = 1;
    return 0;
}

// The reserve is laid out afresh only where no host page lives on it; the engine prints its reasons to the
// system log, the operator gets the refusal's own line.
int32_t reset_reserve(const reset_ctx& r) {
    const int32_t rc = qx_reset_fast_vmap_area(r.td);
    const char* why = nullptr;
    switch (rc) {
    case QX_CONVERT_ERR_INIT: why = "its init mode has no reserve"; break;
    case QX_CONVERT_ERR_TIERING: why = "promotes are on"; break;
    case QX_CONVERT_ERR_NOT_MIGRATED: why = "pages are still on the reserve tier"; break;
    case QX_CONVERT_ERR_NO_MAP: why = "page map not usable"; break;
    default: break;
    }
    if (why) qx_log_ret_printf("Error, tDrive[%d] reserve area not reset - %s\n", (int)r.t, why);
    return rc;
}

// A drive the host reaches, degraded ones too, has requests in flight that hold its pages' reference words
// and release them when they end: clearing the words under them would let a release find nothing held.
int32_t refs_in_use() {
    qx_log_ret_printf("Error, tDrive needs to be offline to reset host refs\n");
    return QX_ERROR_INVALID;
}

int32_t reset_page_refs(const reset_ctx& r) {
    if (qx_user_tdisk_serving(r.td)) return refs_in_use();
    qx_log_ret_printf("Initializing vDrive Page Ref Count for tDisk[%d] ...\n", (int)r.t);
    qx_tier_clear_page_refs(r.td);
    return 0;
}

int32_t reset_host_refs(const reset_ctx& r) {
    tdisk* td = r.td;
    if (qx_user_tdisk_serving(td)) return refs_in_use();
    qx_log_ret_printf("Reset tDrive[%d] host refs\n", (int)r.t);
    qx_cpustat_host_active_reset(td);
    for (uint32_t tp = 0; tp < td->maxpages; tp++) qx_tpage_href_set(td, tp, 0);
    return 0;
}

int32_t reset_defaults(const reset_ctx& r) {
    qx_log_ret_printf("Reset tDrive[%d] paramters to defaults\n", (int)r.t);
    init_tdisk(r.z, r.t, 0);
    return 0;
}

int32_t reset_promote_queue(const reset_ctx& r) {
    return reset_deferred(r, &r.td->reset_promote_q, "tDrive[%d] promote queue will be reset at next scan period\n",
                          "Force reset tDrive[%d] promote queue\n", qx_tier_flush_promote_q);
}

int32_t reset_immediate_queue(const reset_ctx& r) {
    return reset_deferred(r, &r.td->reset_promote_immediate_q,
                          "tDrive[%d] promote immediate queue will be reset at next scan period\n",
                          "Force reset tDrive[%d] promote immediate queue\n", qx_tier_flush_promote_immediate_q);
}

int32_t reset_history(const reset_ctx& r) {
    qx_log_ret_printf("Reset tDrive[%d] promote history\n", (int)r.t);
    qx_promote_clear_history(r.td);
    return 0;
}

int32_t reset_global_counters(const reset_ctx& r) {
    tdisk* td = r.td;
    qx_log_ret_printf("  reset global counters\n");
    td->rd_ios = td->last_rd_ios = td->wr_ios = td->last_wr_ios = 0;
    td->rd_blocks = td->wr_blocks = 0;
    return 0;
}

int32_t reset_region_counters(const reset_ctx& r) {
    tdisk* td = r.td;
    qx_log_ret_printf("Reset page region counters\n");
    for (uint32_t i = 0; i < td->numpr; i++) {
        for (uint64_t* a : {td->pageregionreads, td->pageregionwrites, td->pageregionrdblocks, td->pageregionwrblocks,
                            td->pageregionprogcount})
            if (a) a[i] = 0;
    }
    return 0;
}

int32_t reset_host_stats(const reset_ctx& r) {
    qx_log_ret_printf("Reset tDrive[%d] host stats\n", (int)r.t);
    memset(r.td->size_hist, 0, sizeof r.td->size_hist);
    return 0;
}

int32_t reset_drive_flags(const reset_ctx& r) {
    qx_log_ret_printf("Reset tDrive[%d] error flags\n", (int)r.t);
    qx_error_reset_tdisk_flags(r.td, r.cp->base_address[0]);
    return 0;
}

int32_t reset_engine_flags(const reset_ctx& r) {
    qx_log_ret_printf("Reset ZID error flags\n");
    qx_error_reset_zid_flags(r.z, r.cp->base_address[0]);
    return 0;
}

int32_t reset_member_counts(const reset_ctx& r) {
    const qx_cmd_params* cp = r.cp;
    if (cp->devicenum < 0) return QX_ERROR_INVALID;  // names no member
    if (no_device(r.z->pdisks[cp->devicenum].status)) {
        qx_log_ret_printf("Error, bad pDrive number %d\n", (int)cp->devicenum);
        return QX_SET_BAD_OPTION;
    }
    qx_log_ret_printf("Reset all error counts for pDrive[%d] to %u\n", (int)cp->devicenum, cp->value);
    qx_error_reset_pdisk_counts(&r.z->pdisks[cp->devicenum], cp->value);
    return 0;
}

int32_t reset_init_table(const reset_ctx& r) {
    qx_log_ret_printf("Resetting custom VMAP init table ...\n");
    qx_user_clear_vmap_init_table(r.z);
    return 0;
}

// A reset routine as a row's routine: `td` is the defined drive of t= for the rows that need one.
template <int32_t (*Routine)(const reset_ctx&)>
int32_t by_reset_line(qx_cmd_params* cp, tdisk* td) {
    return Routine({qx_global_zid, cp, td, cp->tnum});
}

// DRIVE rows act on a drive: a slot that holds none names nothing (even with f); the row gives the options
// such a line needs (c= included). The engine's reset and the codes without a drive use no slot and check
// their own options (210 names its drive in its own line). A code whose row in the code table takes no t=
// acts on no drive: it runs only on a line without t= (qx_user_reset_code).
#define DRIVE(code, n, fn) {code, n, QX_COUNT_AT_LEAST, 1, QX_RANGE_NONE, 0, 0, by_reset_line<fn>, nullptr}
#define OWN_COUNT(code, fn) qx_set_own_row(code, by_reset_line<fn>)

constexpr qx_set_row kResetRows[] = {
    DRIVE(1, 2, reset_defaults),         DRIVE(4, 2, reset_promote_queue),   DRIVE(5, 2, reset_history),
    DRIVE(6, 2, reset_counters),         DRIVE(7, 2, reset_global_counters), DRIVE(8, 3, reset_vmap),
    DRIVE(9, 2, reset_region_counters),  DRIVE(10, 2, reset_page_refs),      DRIVE(11, 2, reset_vmap_zero),
    DRIVE(12, 2, reset_rigidity),        DRIVE(13, 2, reset_recovery),       DRIVE(14, 2, reset_immediate_queue),
    DRIVE(15, 2, reset_host_refs),       DRIVE(16, 2, reset_reserve),        DRIVE(17, 2, reset_host_stats),
    DRIVE(18, 2, reset_all_host_stats),  OWN_COUNT(20, reset_engine_flags),  DRIVE(21, 3, reset_drive_flags),
    OWN_COUNT(22, reset_member_counts),  OWN_COUNT(82, reset_init_table),    OWN_COUNT(99, reset_engine),
    OWN_COUNT(210, reset_prog_counts),
};
static_assert(qx_code_rows_match(kResetRows, 'r', QX_FAM_OWN), "the rows are the code table's");

#undef DRIVE
#undef OWN_COUNT

const qx_set_row* reset_row(int32_t code) { return qx_set_find_row(kResetRows, code); }

bool acts_without_drive(const qx_set_row* row) { return !qx_code_takes(*qx_code_row_of('r', row->code), 't'); }

}  // namespace

bool qx_user_reset_code_known(int32_t code) { return qx_code_row_of('r', code) != nullptr; }

int32_t cmd_reset(qx_cmd_params* cp) { return qx_user_run_command(QX_KIND_RESET, cp); }

int32_t qx_user_reset_count_check(qx_cmd_params* cp) {
    const qx_set_row* row = cp->tnum == QX_NONE ? nullptr : reset_row(cp->reset_code);
    return row ? qx_set_need_at_least(cp, row->params) : 0;
}

// Without t= only the codes that act on no drive run; a line naming a drive for one of them is refused, as
// t= would name nothing the code acts on.
int32_t qx_user_reset_code(qx_cmd_params* cp) {
    zid* z = qx_global_zid;
    if (z->display_lvl >= 1) qx_printk_level("QX-CMD Reset:  %s, len=%d\n", cp->param, (int)cp->param_len);
    const qx_set_row* row = reset_row(cp->reset_code);
    if (cp->tnum == QX_NONE) return row && acts_without_drive(row) ? qx_set_run_row(row, cp) : QX_ERR_NEEDS_TDISK;
    if (!row) return 0;  // no code: the guard has refused the line
    if (acts_without_drive(row)) {
        qx_log_ret_printf("Error, -r c=%d acts on no tDrive - nothing done\n", (int)row->code);
        qx_log_ret_printf("  The way: the same line without t=%d\n", (int)cp->tnum);
        return QX_ERROR_INVALID;
    }
    if (row->needs_tdisk && !qx_get_configured_tdisk(z, cp->tnum)) {
        qx_log_ret_printf("Error, tDrive not defined\n");
        return row->code == QX_RESET_REGION_COUNTERS ? QX_ERROR_INVALID : QX_ERR_TDISK_UNDEFINED;
    }
    return qx_set_run_row(row, cp);
}

// ---- member read check -----------------------------------------------------------------------------------------

int32_t qx_user_perf_check(pdisk* pd, uint32_t blocks, uint32_t duration_ms, uint32_t mode) {
    // The rate divides by the duration: a check of no time measures nothing.
    if (duration_ms == 0 || blocks == 0 || pd->secsize == 0) {
        qx_log_ret_printf("*** error, bad value %d\n", (int)duration_ms);
        return QX_ERROR_INVALID;
    }
    uint32_t bytes = blocks * pd->secsize;
    void* buffer = qx_wrap_malloc(nullptr, bytes, QX_MEM_TRACKED, 0);
    if (!buffer) {
        qx_log_ret_printf("*** Error, unable to allocate buffer for performance check\n");
        return QX_ERROR_NODEV;
    }
    qx_log_ret_printf("Checking pDrive[%d] %.16s read only %d performance for %dms mode=%d\n", (int)pd->num, pd->name,
                      (int)blocks, (int)duration_ms, (int)mode);
    qx_wait_clock clock;
    qx_wait_clock_start(&clock);
    uint64_t reads = 0, lba = 0;
    while (qx_wait_clock_ms(&clock) < duration_ms) {
        if (mode == 0) lba = pd->raw_size > blocks ? (uint64_t)qx_random32() * (pd->raw_size - blocks) >> 32 : 0;
        if (qx_io_read_sectors(pd, buffer, bytes, lba) < 0) {
            qx_wrap_dealloc(nullptr, buffer);
            return QX_ERROR_NODEV;
        }
        reads++;
        // The loop never sleeps: a host flush parked beside the command goes through here, between reads.
        qx_let_host_through();
        if (mode == 1) lba = lba + blocks + blocks <= pd->raw_size ? lba + blocks : 0;
    }
    int32_t iops = (int32_t)(reads * 1000 / duration_ms);
    qx_log_ret_printf("Measured IOPS = %d\n", (int)iops);
    qx_wrap_dealloc(nullptr, buffer);
    return iops;
}
