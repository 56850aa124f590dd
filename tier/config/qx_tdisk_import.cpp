// Tiered drives rebuilt from their members: the drive entry from every member's VS log, the tier devices
// bound and checked, pages laid out and memory taken, page map and counters loaded from the first good
// member with one more copy checked, a cut exchange recovered before anything strips its role flags,
// damaged copies repaired, migrations restarted, and every drive's maps verified at the end.
#include <cstring>

#include "qx_autodrive.h"
#include "qx_create.h"
#include "qx_ddf_io.h"
#include "qx_ddf_layout.h"
#include "qx_ddf_vmap.h"
#include "qx_cpustat.h"
#include "qx_engine.h"
#include "qx_error.h"
#include "qx_import.h"
#include "qx_malloc.h"
#include "qx_meta_update.h"
#include "qx_mgmt.h"
#include "qx_pqueue.h"
#include "qx_quiesce.h"
#include "qx_recover.h"
#include "qx_vmap.h"
#include "qx_vmap_layout.h"

namespace {

constexpr uint32_t kCopyTierInit = 8;
constexpr uint32_t kEntryStatusDegraded = 3;
constexpr uint32_t kConfigTiered = 32;
constexpr uint32_t kConfigDegraded = 3;
constexpr uint32_t kConfigSetup = 254;
constexpr uint8_t kControllerProduct = 3;
constexpr uint32_t kPolicyMax = 5;
constexpr uint32_t kFlagsKeptAfterRestore = QX_TDF_VMAP | QX_TDF_VMAP_CHKSUM | QX_TDF_VMAP_FLAGS;

tdentry* td_entries(zid* z) { return static_cast<tdentry*>(z->ddf_td_entries); }

bool redundant(const tdisk* td) { return td->status == QX_TD_DEGRADED; }
// The recovery clears the pointers in the counter record last; counter writes wait for a running engine,
// and this one is the start-up's own.
int32_t restore_at_start(zid* z, tdisk* td);

// Every member of every bound tier, in tier order (a mode-48 drive walks its slow tier first when asked).
template <typename F>
void for_members(zid* z, tdisk* td, bool slow_first, F f) {
    for (uint32_t i = 0; i < 2; i++) {
        uint32_t t = slow_first ? 1 - i : i;
        vdisk* vd = qx_get_tier_vdisk_ptr(z, td, t);
        if (!vd) continue;
        for (uint32_t m = 0; m < vd->nump && m < QX_MAX_VDISK_MEMBERS; m++) {
            pdisk* pd = qx_get_pdisk_ptr(z, vd, m);
            if (pd && f(pd, t) == false) return;
        }
    }
}

// A member whose copy of the drive the start trusts, as the load does: not turned off, not holding the
// shape the start did not take, and not on a copy-tier drive's fast device its entry says is invalid (its
// map and counters are of an older time: their pointers would replay a move long recovered).
bool trusted_copy(const tdisk* td, const pdisk* pd, uint32_t tier) {
    if (pd->ddf_vmap_cnt_disable || pd->intent_stale_map) return false;
    return !(td->mode == QX_MODE_COPYTIER && td->ct_degraded && tier == 0);
}

void set_members_config(zid* z, tdisk* td, uint32_t config) {
    for_members(z, td, false, [&](pdisk* pd, uint32_t) {
        pd->config = config;
        return true;
    });
}

void fail_tdisk(zid* z, tdisk* td, uint32_t tnum, bool flag_root) {
    td->status = QX_TD_FAILED;
    set_members_config(z, td, QX_FAILED);
    z->active_tdisks[tnum] = QX_FAILED;
    if (flag_root) z->qx_zid_flags |= QX_ZF_TDISK_FAILURE;
}

void failed_load_line(const char* level, uint32_t tnum) {
    qx_printk_level("qx_ddf: %s, tdisk %d failed to load ... exiting import\n", level, (int)tnum);
}

// The drive's geometry as one of its own members records it: a change of shape (an expansion) rewrites
// the members one after another, so a cut between them leaves members that name different sizes.
struct entry_shape {
    int32_t pdisk = -1;  // the first own member seen; -1 none yet
    uint32_t maxpages = 0;
    uint32_t vpages[2] = {0, 0};
    bool same(const tdentry* e) const {
        return e->maxpages == maxpages && e->vpages[0] == vpages[0] && e->vpages[1] == vpages[1];
    }
};

// Members of one drive naming different sizes: neither size can be trusted with the maps and tier
// records of the other members, so the drive is not imported and its members are left as they are, unless
// the two entries name different tier devices and one of them is held by every member of each device it
// names (below). `side` keeps which entry each of the drive's own members holds.
struct shape_conflict {
    int32_t first = -1, other = -1;
    uint32_t first_pages = 0, other_pages = 0;
    tdentry entry[2];                  // the first member's entry, the first other one's
    uint8_t side[QX_MAX_PDISKS] = {};  // per member: 0 none, 1 the first entry, 2 the other
    bool third = false;                // a member holds a third shape: nothing can be taken
    bool seen = false;                 // an own member holds an entry (the first one)
    bool found() const { return other >= 0; }
};

void note_shape(entry_shape* seen, shape_conflict* c, const pdisk* pd, const tdentry* e) {
    if (seen->pdisk < 0) {
        seen->pdisk = (int32_t)pd->num;
        seen->maxpages = e->maxpages;
        seen->vpages[0] = e->vpages[0];
        seen->vpages[1] = e->vpages[1];
        c->entry[0] = *e;
        c->side[pd->num] = 1;
        c->seen = true;
        return;
    }
    if (seen->same(e)) {
        c->side[pd->num] = 1;
        return;
    }
    if (c->found()) {
        const tdentry* o = &c->entry[1];
        bool same_other = o->maxpages == e->maxpages && o->vpages[0] == e->vpages[0] && o->vpages[1] == e->vpages[1];
        c->side[pd->num] = 2;
        if (!same_other) c->third = true;
        return;
    }
    c->first = seen->pdisk;
    c->first_pages = seen->maxpages;
    c->other = (int32_t)pd->num;
    c->other_pages = e->maxpages;
    c->entry[1] = *e;
    c->side[pd->num] = 2;
}

// Step 2: the drive entry from every configured member's VS log; members holding it.
uint32_t search_entries(zid* z, tdisk* td, uint32_t tnum, shape_conflict* conflict) {
    uint32_t holders = 0;
    bool applied = false, applied_own = false;
    entry_shape seen;
    for (uint32_t p = 0; p < QX_MAX_PDISKS; p++) {
        pdisk* pd = &z->pdisks[p];
        if (pd->status != QX_PD_CONFIGURED || pd->tnum == (int32_t)QX_DETACHED || pd->tnum == (int32_t)QX_NONE)
            continue;
        int32_t rc = qx_ddf_read_vslog(z, pd, z->ddf_buf, td_entries(z));
        if (rc < 0) {
            qx_printk_level("qx_ddf: *** error, import tdisk error %d - VS Records\n", (int)rc);
            pd->vslog_errors++;
            td->ddf_errors++;
            continue;
        }
        if (!qx_ddf_ref_valid(td->tref)) continue;
        int32_t found = -1, n = 0;
        for (uint32_t k = 0; k < DDF_MAX_TDENTRIES; k++)
            if (td_entries(z)[k].ref == td->tref) {
                found = (int32_t)k;
                n++;
            }
        if (n != 1) continue;
        const tdentry* e = &td_entries(z)[found];
        // Every member's VS log carries every drive's entry, but a change to one drive rewrites the logs of
        // its own members only: another drive's member may hold an older copy, so the drive's own win.
        const bool own = pd->tnum == (int32_t)tnum;
        if (!applied || (own && !applied_own)) {
            qx_ddf_import_tdisk_entry(e, td);
            qx_ddf_import_vslog_header(static_cast<const ddf_vslog*>(z->ddf_vslog), z);
            applied = true;
            applied_own = own;
        }
        if (td->mode == QX_MODE_COPYTIER && e->status == kEntryStatusDegraded) td->ct_degraded++;
        // Each member keeps its own map and counter places in its copy of the entry.
        if (pd->tnum == (int32_t)tnum) {
            qx_ddf_take_member_offsets(z, pd, e);
            note_shape(&seen, conflict, pd, e);
        }
        holders++;
    }
    td->entry_imported = applied ? 1 : 0;
    qx_printk_level("qx_ddf: Done scanning for TD entries for tdisk%d {%Xh} on all pdisks ...\n", (int)tnum, td->tref);
    return holders;
}

// A change of tiers (a tier given up or added) rewrites the drive's members one after another: a cut or a
// failed member between them leaves some members holding the entry from before and others the entry from
// after. An entry held by every member of each tier device it names is whole; when exactly one of the two
// is, it is the drive, and the members holding the other belong to a device it does not name: they are
// released from the drive (in memory only; the next metadata update records them as unassigned). A tier
// device with a member absent or holding neither entry settles nothing.
pdisk* member_by_ref(zid* z, uint32_t ref) {
    for (uint32_t p = 0; p < QX_MAX_PDISKS; p++) {
        pdisk* pd = &z->pdisks[p];
        if (pd->status == QX_PD_CONFIGURED && pd->ref == ref) return pd;
    }
    return nullptr;
}

bool device_holds(zid* z, const shape_conflict* c, uint32_t vref, uint8_t side) {
    int32_t v = qx_find_vdisk_by_ref(z, vref);
    if (v < 0 || v >= (int32_t)QX_MAX_VDISKS) return false;
    const vdisk* vd = &z->vdisks[v];
    if (vd->numpdisks_found == 0 || vd->numpdisks_found != vd->nump) return false;
    for (uint32_t i = 0; i < vd->numpdisks_found && i < QX_MAX_VDISK_MEMBERS; i++) {
        const pdisk* pd = member_by_ref(z, vd->disk_map[i]);
        if (!pd || pd->num >= QX_MAX_PDISKS || c->side[pd->num] != side) return false;
    }
    return true;
}

bool entry_whole(zid* z, const shape_conflict* c, uint8_t side) {
    const tdentry* e = &c->entry[side - 1];
    bool named = false;
    for (uint32_t t = 0; t < 2; t++) {
        if (!qx_ddf_ref_valid(e->vref[t])) continue;
        named = true;
        if (!device_holds(z, c, e->vref[t], side)) return false;
    }
    return named;
}

bool names_device(const tdentry* e, uint32_t vref) { return e->vref[0] == vref || e->vref[1] == vref; }

// `holds_new`: the member holds the shape a cut change of tiers was making, which the drive does not take.
void release_member(zid* z, tdisk* td, uint32_t tnum, pdisk* pd, const tdentry* kept, bool holds_new = false) {
    qx_printk_level("qx_ddf: ** warning, tDisk[%d] {%Xh}: pDisk[%d] holds the drive %s - pDisk[%d] released from the "
                    "drive\n",
                    (int)tnum, td->tref, (int)pd->num,
                    holds_new ? "as a cut change of its tiers was making it, which its other members do not hold"
                              : "as it was before a change of its tiers that its other members hold",
                    (int)pd->num);
    pd->tnum = (int32_t)QX_DETACHED;
    pd->pd_tref = QX_NO_REF;
    pd->config = QX_VD_SINGLE;
    for (uint32_t v = 0; v < QX_MAX_VDISKS; v++) {
        vdisk* vd = &z->vdisks[v];
        if (!qx_ddf_ref_valid(vd->vref) || names_device(kept, vd->vref)) continue;
        int32_t at = qx_vdisk_member_index(vd, pd->ref);  // QX_NONE when not a member
        if (at < 0 || at >= (int32_t)QX_MAX_VDISK_MEMBERS) continue;
        vd->tdref = QX_NONE;
        vd->owner = nullptr;
        vd->config = QX_VD_CONFIG_STANDALONE;
        z->active_vdisks[v] = QX_DETACHED;
    }
}

// True when the conflict is settled: the whole entry is the drive's, the other members released.
bool take_whole_entry(zid* z, tdisk* td, uint32_t tnum, const shape_conflict* c) {
    if (c->third) return false;
    const bool whole[2] = {entry_whole(z, c, 1), entry_whole(z, c, 2)};
    if (whole[0] == whole[1]) return false;
    const uint8_t kept = whole[0] ? 1 : 2;
    const tdentry* e = &c->entry[kept - 1];
    const tdentry* dropped = &c->entry[2 - kept];
    // Only a change of tiers: the dropped entry names a device the kept one does not. A copy-tier drive
    // kept keeps its own rules (it runs without its copy tier); one given up or not yet taken is dropped.
    if (e->mode == QX_MODE_COPYTIER) return false;
    bool other_device = false;
    for (uint32_t t = 0; t < 2; t++)
        if (qx_ddf_ref_valid(dropped->vref[t]) && !names_device(e, dropped->vref[t])) other_device = true;
    if (!other_device) return false;
    qx_ddf_import_tdisk_entry(e, td);
    for (uint32_t p = 0; p < QX_MAX_PDISKS; p++)
        if (c->side[p] == 3 - kept) release_member(z, td, tnum, &z->pdisks[p], e);
    return true;
}

// An expansion cut between members whose intent did not record its shapes: the grown device's member
// decides, its record giving the device's size, so the drive takes the entry that member holds. The members
// holding the other keep a map of the other shape: it is neither loaded nor checked, their places follow the
// shape taken, and the start's rewrite replaces what they hold. False when the device's member holds neither.
bool take_intended_entry(zid* z, tdisk* td, uint32_t tnum, const shape_conflict* c, uint32_t vref) {
    if (!qx_ddf_ref_valid(vref) || c->third) return false;
    const int32_t v = qx_find_vdisk_by_ref(z, vref);
    if (v < 0 || v >= (int32_t)QX_MAX_VDISKS || z->vdisks[v].nump != 1) return false;
    const pdisk* owner = member_by_ref(z, z->vdisks[v].disk_map[0]);
    if (!owner || owner->num >= QX_MAX_PDISKS || c->side[owner->num] == 0) return false;
    const uint8_t kept = c->side[owner->num];
    qx_ddf_import_tdisk_entry(&c->entry[kept - 1], td);
    for (uint32_t p = 0; p < QX_MAX_PDISKS; p++) {
        if (c->side[p] != 3 - kept) continue;
        pdisk* pd = &z->pdisks[p];
        pd->intent_stale_map = 1;
        if (pd->ddf_secsize) qx_convert_metadata_pointers(pd, td);
        qx_printk_level("qx_ddf: tDisk[%d] {%Xh}: pDisk[%d] holds the other side of a cut expansion - rewritten with "
                        "the %Xh pages pDisk[%d] holds\n",
                        (int)tnum, td->tref, (int)p, td->maxpages, (int)owner->num);
    }
    return true;
}

// An expansion whose intent records both shapes: the drive takes the shape its mark names, built from the
// entry an own member holds, whichever side of the cut that is. Every own member's map and counters are set
// aside: the load lays the map out from them and the intent, and the start's rewrite replaces what they
// hold. False when an own member's entry is neither shape of the change.
bool take_laid_out_entry(zid* z, tdisk* td, uint32_t tnum, const shape_conflict* c, const qx_intent* in) {
    tdentry e[2];
    if (!c->seen || c->third || !qx_intent_expansion_entry(in, &c->entry[0], &e[0])) return false;
    if (c->found() && !qx_intent_expansion_entry(in, &c->entry[1], &e[1])) return false;
    qx_ddf_import_tdisk_entry(&e[0], td);
    qx_printk_level("qx_ddf: tDisk[%d] {%Xh}: a cut expansion is laid out %s: %Xh pages\n", (int)tnum, td->tref,
                    in->made ? "grown" : "as it was", td->maxpages);
    for (uint32_t p = 0; p < QX_MAX_PDISKS; p++) {
        pdisk* pd = &z->pdisks[p];
        if (pd->status != QX_PD_CONFIGURED || pd->tnum != (int32_t)tnum) continue;
        pd->intent_stale_map = 1;
        if (pd->ddf_secsize) qx_convert_metadata_pointers(pd, td);
    }
    return true;
}

bool member_of_named_device(zid* z, const tdentry* e, const pdisk* pd) {
    for (uint32_t t = 0; t < 2; t++) {
        const int32_t v = qx_ddf_ref_valid(e->vref[t]) ? qx_find_vdisk_by_ref(z, e->vref[t]) : -1;
        if (v < 0 || v >= (int32_t)QX_MAX_VDISKS) continue;
        const int32_t at = qx_vdisk_member_index(&z->vdisks[v], pd->ref);
        if (at >= 0 && at < (int32_t)QX_MAX_VDISK_MEMBERS) return true;
    }
    return false;
}

// A member whose copy of the drive the start does not trust: neither loaded nor checked, its places follow
// the shape taken, and the start's rewrite replaces what it holds.
void stale_member(tdisk* td, uint32_t tnum, pdisk* pd, const char* why) {
    pd->intent_stale_map = 1;
    if (pd->ddf_secsize) qx_convert_metadata_pointers(pd, td);
    qx_printk_level("qx_ddf: tDisk[%d] {%Xh}: pDisk[%d] %s - rewritten with the drive's shape\n", (int)tnum, td->tref,
                    (int)pd->num, why);
}

// A change of tiers that added a device and was marked "made": the drive's other members were rewritten
// after it, and a cut may have torn their map or counters under a whole entry. The added device's members
// hold the drive whole; the others are rewritten from them. True when a member was set aside.
bool late_members_stale(zid* z, tdisk* td, uint32_t tnum) {
    if (!td->intent_tier_added || !td->intent_tier_made) return false;
    bool any = false;
    for (uint32_t t = 0; t < 2; t++) {
        const uint32_t vref = td->vdisks_found[t];
        const int32_t v = qx_ddf_ref_valid(vref) && vref != td->intent_tier_vref ? qx_find_vdisk_by_ref(z, vref) : -1;
        if (v < 0 || v >= (int32_t)QX_MAX_VDISKS) continue;
        const vdisk* vd = &z->vdisks[v];
        for (uint32_t i = 0; i < vd->numpdisks_found && i < QX_MAX_VDISK_MEMBERS; i++) {
            pdisk* pd = member_by_ref(z, vd->disk_map[i]);
            if (!pd || pd->intent_stale_map) continue;
            stale_member(td, tnum, pd, "was rewritten after the tier its drive added");
            any = true;
        }
    }
    return any;
}

// A change of tiers cut between members, its intent settled by the start: the mark decides. The new shape
// (the entry without the device given up, or with the device added) is the drive's when the change's
// first members were marked "made", else the old one, which the members rewritten last hold whole. A
// member holding the other side is released where the entry taken names none of its devices; else its
// copy is set aside (above). False when the two sides are not the change's shapes.
bool take_tiers_entry(zid* z, tdisk* td, uint32_t tnum, const shape_conflict* c) {
    const uint32_t vref = td->intent_tier_vref;
    if (!qx_ddf_ref_valid(vref) || !c->found() || c->third) return false;
    const bool names[2] = {names_device(&c->entry[0], vref), names_device(&c->entry[1], vref)};
    if (names[0] == names[1]) return false;
    const uint8_t new_side = names[0] == (td->intent_tier_added != 0) ? 1 : 2;
    const uint8_t kept = td->intent_tier_made ? new_side : (uint8_t)(3 - new_side);
    const tdentry* e = &c->entry[kept - 1];
    qx_ddf_import_tdisk_entry(e, td);
    for (uint32_t p = 0; p < QX_MAX_PDISKS; p++) {
        if (c->side[p] != 3 - kept) continue;
        pdisk* pd = &z->pdisks[p];
        if (!member_of_named_device(z, e, pd)) {
            release_member(z, td, tnum, pd, e, kept != new_side);
            continue;
        }
        stale_member(td, tnum, pd, "holds the other side of a cut change of tiers");
    }
    return true;
}

// Step 3: a tier the entry names invalid is found again through the members' own drive refs.
void readd_missing_tier(zid* z, tdisk* td, uint32_t tnum) {
    if (td->missing_tier > 1) return;
    qx_printk_level("qx_ddf: Missing vdisk: searching DDF ...\n");
    for (uint32_t p = 0; p < QX_MAX_PDISKS; p++) {
        pdisk* pd = &z->pdisks[p];
        if (pd->status != QX_PD_CONFIGURED || pd->tnum == (int32_t)QX_DETACHED || pd->tnum == (int32_t)QX_NONE)
            continue;
        uint32_t tref = qx_ddf_get_pdd_tref(z, pd);
        if (!qx_ddf_ref_valid(tref) || tref != td->tref) continue;
        qx_printk_level("qx_ddf: pDisk[%d] %.16s is part of tdisk: tref=%Xh {ddf_tref=%Xh}...\n", (int)p, pd->name,
                        td->tref, tref);
        for (uint32_t v = 0; v < QX_MAX_VDISKS; v++) {
            vdisk* vd = &z->vdisks[v];
            if (vd->status == QX_NONE || vd->tier != td->missing_tier || qx_vdisk_member_index(vd, pd->ref) < 0)
                continue;
            qx_printk_level("qx_ddf: vDisk[%d] and pDisk[%d] matches tdisk_ref and missing ID ... re-adding\n", (int)v,
                            (int)p);
            uint32_t t = td->missing_tier;
            td->sub_mode[t] = vd->mode;
            QX_EXCLUDED(td, t) = vd->excluded;
            if (vd->excluded == 0) qx_printk_level("qx_ddf: ** Warning, vdrive[%d] exclude is zero\n", (int)v);
            td->excluded[0] += vd->excluded;
            qx_convert_vdisk_geometry(z, td, vd, t);
            qx_add_metadata_pointers(pd, td);
            z->update_meta_config = 1;
            if (td->debug) {
                qx_syslog_zid_settings(z);
                qx_syslog_tdisk_settings(td, tnum);
                qx_syslog_vdisk_settings(vd, v);
                qx_syslog_pdisk_settings(pd, p);
                qx_syslog_pdisk_ddf_layout(z, pd);
            }
        }
    }
}

// Step 8, tier devices missing: only a copy-tier drive runs on its slow tier alone.
bool copy_tier_degraded(zid* z, tdisk* td, uint32_t tnum, uint32_t found, bool counted, int32_t* rc) {
    *rc = QX_ERROR_GENERIC;
    if (td->mode != QX_MODE_COPYTIER) {
        qx_printk_level("qx_ddf: ** warning, tDisk[%d] member vDisks needs %d but %d found - aborting import\n", (int)tnum,
                        (int)td->numv, (int)found);
        failed_load_line("** warning", tnum);
        fail_tdisk(z, td, tnum, false);
        if (!counted) qx_inc_dev_count("numt", &z->numt);
        return false;
    }
    vdisk* slow = qx_get_tier_vdisk_ptr(z, td, 1);
    if (!slow) {
        qx_printk_level("qx_ddf: *** error, copy tier tDisk[%d] missing primary vdisk - aborting import\n", (int)tnum);
        failed_load_line("*** error", tnum);
        fail_tdisk(z, td, tnum, true);
        if (!counted) qx_inc_dev_count("numt", &z->numt);
        return false;
    }
    qx_printk_level("qx_ddf: ** warning copy tier tDisk[%d] member vDisks needs %d but %d found\n", (int)tnum,
                    (int)td->numv, (int)found);
    if (slow->status == QX_VD_STATUS_OK)
        td->status = QX_TD_DEGRADED;
    else
        td->ddf_inconsistent++;
    if (td->init != kCopyTierInit) {
        qx_printk_level("qx_ddf: ** warning copy tier init mode is %d but should be %d... resetting\n", (int)td->init,
                        (int)kCopyTierInit);
        td->init = kCopyTierInit;
    }
    if (QX_EXCLUDED(td, 0) == 0) {
        uint32_t x = QX_EXCLUDED(td, 1);
        td->excluded[0] += x;
        td->ct_pages = td->ct_pages > x ? td->ct_pages - x : 0;
        td->cbase = td->maxpages - td->ct_pages;
        QX_EXCLUDED(td, 0) = x;
    }
    qx_printk_level("qx_ddf: finished searching for vdisks for tdisk[%d]\n", (int)tnum);
    if (!counted) qx_inc_dev_count("numt", &z->numt);
    return true;
}

// A drive imported before this one that holds member `pd` (a tier device of it lies there); null when none.
tdisk* imported_holder(zid* z, const tdisk* td, const pdisk* pd) {
    for (uint32_t t = 0; t < QX_MAX_TDISKS; t++) {
        tdisk* other = &z->tdisks[t];
        if (other == td || z->active_tdisks[t] != t || other->status == QX_TD_FAILED) continue;
        if (qx_tdisk_holds_member(z, other, pd)) return other;
    }
    return nullptr;
}

// A member keeps the map of one drive: a drive that names a tier device on a member another imported drive
// holds is not imported, and the member stays the other drive's (nothing of it is touched).
bool shares_a_member(zid* z, tdisk* td, uint32_t tnum, bool counted, int32_t* rc) {
    for (uint32_t t = 0; t < 2; t++) {
        vdisk* vd = qx_get_tier_vdisk_ptr(z, td, t);
        for (uint32_t m = 0; vd && m < vd->nump && m < QX_MAX_VDISK_MEMBERS; m++) {
            pdisk* pd = qx_get_pdisk_ptr(z, vd, m);
            tdisk* other = pd ? imported_holder(z, td, pd) : nullptr;
            if (!other) continue;
            qx_printk_level("qx_ddf: *** error, tDisk[%d] {%Xh}: pDisk[%d] holds the page map of tDisk[%d] {%Xh} - a "
                            "member keeps the map of one drive, import refused\n",
                            (int)tnum, td->tref, (int)pd->num, (int)other->num, other->tref);
            failed_load_line("*** error", tnum);
            td->status = QX_TD_FAILED;
            z->active_tdisks[tnum] = QX_FAILED;
            z->qx_zid_flags |= QX_ZF_TDISK_FAILURE;
            if (!counted) qx_inc_dev_count("numt", &z->numt);
            *rc = QX_ERROR_MEMBER;
            return true;
        }
    }
    return false;
}

// Steps 6-8: members and tier devices bound; false when the drive cannot be imported (result in *rc).
bool bind_tiers(zid* z, tdisk* td, uint32_t tnum, bool counted, int32_t* rc) {
    td->nump_used = td->nump;
    for (uint32_t t = 0; t < 2; t++) {
        if (td->vdiskmap[t] == QX_NONE) continue;
        uint32_t found_v = QX_NONE;
        for (uint32_t v = 0; v < QX_MAX_VDISKS; v++)
            if (qx_ddf_ref_valid(z->vdisks[v].vref) && z->vdisks[v].vref == td->vdisks_found[t]) found_v = v;
        if (found_v != QX_NONE) td->vdiskmap[t] = (uint8_t)found_v;
    }
    if (shares_a_member(z, td, tnum, counted, rc)) return false;
    uint32_t found = 0;
    for (uint32_t t = 0; t < 2; t++) {
        vdisk* vd = qx_get_tier_vdisk_ptr(z, td, t);
        if (!vd) continue;
        for (uint32_t m = 0; m < vd->nump && m < QX_MAX_VDISK_MEMBERS; m++) {
            pdisk* pd = qx_get_pdisk_ptr(z, vd, m);
            if (!pd) continue;
            qx_printk_level("qx_ddf: set pdisk[%d] tnum[0] = %d tref = %Xh, pd_tref[0] = %Xh\n", (int)pd->num, (int)tnum,
                            td->tref, td->tref);
            pd->tnum = (int32_t)tnum;
            pd->pd_tref = td->tref;
        }
        vd->tier = (uint8_t)t;
        vd->tdref = (uint8_t)tnum;
        td->sub_mode[t] = vd->mode;
        vd->owner = td;
        if (vd->status != QX_VD_STATUS_FAILED) found++;
    }
    if (found == td->numv) {
        qx_printk_level("qx_ddf: finished searching for vdisks for tdisk[%d]\n", (int)tnum);
        if (!counted) qx_inc_dev_count("numt", &z->numt);
        return true;
    }
    return copy_tier_degraded(z, td, tnum, found, counted, rc);
}

// Step 9: each tier device must be whole and sized; members take their page counts.
void check_tier_devices(zid* z, tdisk* td, uint32_t tnum) {
    for (uint32_t t = 0; t < 2; t++) {
        if (td->vdiskmap[t] == QX_NONE) continue;
        vdisk* vd = qx_get_tier_vdisk_ptr(z, td, t);
        if (!vd || vd->config == QX_DETACHED || vd->config == QX_NONE || vd->status == QX_VD_STATUS_FAILED ||
            vd->rawsize == 0 || vd->sector_size == 0) {
            z->inconsistent_tdisks++;
            td->ddf_inconsistent++;
            uint32_t v = td->vdiskmap[t];
            qx_printk_level("qx_ddf: *** error, attempting to import inconsistent tDisk v%d (%d) from DDF - aborted\n",
                            (int)v, (int)t);
            qx_printk_level("***         tDisk[%x] ref=%x numv_found=%d\n", tnum, td->tref, (int)td->numv);
            if (vd)
                qx_printk_level("***         vDisk[%x] ref=%x cfg=%x st=%x sz=%llx ssz=%d\n", (unsigned)vd->num, vd->vref,
                                vd->config, vd->status, (unsigned long long)vd->rawsize, (int)vd->sector_size);
            continue;
        }
        vd->touched = 0;
        qx_vdisk_sector_ratio(td, vd, t);
        if (!vd->foreign) {
            char name[sizeof vd->name];
            int n = 0;
            const char prefix[] = "tDisk";
            for (; prefix[n]; n++) name[n] = prefix[n];
            name[n++] = (char)('0' + tnum % 10);
            name[n++] = '-';
            name[n++] = (char)('0' + t);
            qx_copy_blank_padded(name, vd->name, (uint32_t)n, sizeof vd->name);
        }
        z->active_vdisks[vd->num] = vd->num;
        uint32_t vps = vd->pagesize ? vd->pagesize : z->default_page_size / QX_DEFAULT_SECTOR_BYTES;
        if (!vd->pagesize) qx_printk_level("    vdisk pagesize not set : setting pdisk pages to default\n");
        for (uint32_t m = 0; m < vd->nump && m < QX_MAX_VDISK_MEMBERS; m++) {
            pdisk* pd = qx_get_pdisk_ptr(z, vd, m);
            if (!pd) continue;
            pd->pages = (uint32_t)(pd->cfg_size / vps);
            // The split point is not kept in the metadata: the product's capacity gives it back.
            if (z->controller_type == kControllerProduct) qx_single_device_split(z, pd);
            pd->config = kConfigSetup;
        }
    }
}

// An expansion its intent names, cut on the grown device's own member between the device's record and the
// drive entry (a torn cache lands either without the other): the entry the import took decides, and the
// device takes the size, before or after as the intent recorded them, that gives the tier the entry's
// pages; the member's room follows, as the expansion moved it. False when it changed nothing.
struct grown_device {
    uint32_t vref;
    uint64_t before, after;  // sectors; 0 when the intent did not record them
};

bool fit_grown_device(zid* z, tdisk* td, uint32_t tnum, const grown_device& g) {
    const uint64_t page_bytes = (uint64_t)td->sector_size * td->pagesize;
    if (!qx_ddf_ref_valid(g.vref) || g.before == 0 || g.after <= g.before || page_bytes == 0) return false;
    for (uint32_t t = 0; t < 2; t++) {
        vdisk* vd = qx_get_tier_vdisk_ptr(z, td, t);
        if (!vd || vd->vref != g.vref || vd->mode != QX_VD_SINGLE || vd->nump != 1 || vd->sector_size == 0) continue;
        pdisk* pd = qx_get_pdisk_ptr(z, vd, 0);
        auto pages = [&](uint64_t size) { return size * vd->sector_size / page_bytes; };
        if (!pd || pd->numparts != 1 || pages(vd->config_size) == td->vpages[t]) return false;
        const uint64_t size = pages(g.after) == td->vpages[t]    ? g.after
                              : pages(g.before) == td->vpages[t] ? g.before
                                                                  : 0;
        if (size == 0 || (size > vd->config_size && size - vd->config_size > pd->free_size)) return false;
        const uint64_t was = vd->config_size;
        vd->config_size = size;
        vd->disk_size[0] = vd->disk_size[0] + size - was;
        vd->rawsize = vd->rawsize + size - was;
        pd->free_size = pd->free_size + was - size;
        pd->cfg_size = pd->cfg_size + size - was;
        vd->maxaddr = (uint64_t)vd->sector_size * vd->config_size;
        if (vd->pagesize) vd->maxpages = (uint32_t)(vd->config_size / vd->pagesize);
        qx_printk_level("qx_ddf: tDisk[%d] {%Xh}: vDisk[%d] on pDisk[%d] recorded %llXh sectors beside the drive's "
                        "%Xh pages of a cut expansion - it takes %llXh, the expansion %s\n",
                        (int)tnum, td->tref, (int)vd->num, (int)pd->num, (unsigned long long)was, td->vpages[t],
                        (unsigned long long)size, size == g.after ? "finished" : "taken back");
        return true;
    }
    return false;
}

// A single-device tier whose device records another size than the drive entry gives the tier: the
// expansion rewrites the device's record and the entry one after the other on the same member, and a cut
// between them leaves neither size whole. The member holding the device is named.
bool tier_sizes_agree(zid* z, tdisk* td, uint32_t tnum) {
    const uint64_t page_bytes = (uint64_t)td->sector_size * td->pagesize;
    if (page_bytes == 0) return true;
    for (uint32_t t = 0; t < 2; t++) {
        vdisk* vd = qx_get_tier_vdisk_ptr(z, td, t);
        if (!vd || vd->mode != QX_VD_SINGLE || td->vpages[t] == 0 || vd->sector_size == 0) continue;
        const uint64_t pages = vd->config_size * vd->sector_size / page_bytes;
        if (pages == td->vpages[t]) continue;
        pdisk* pd = qx_get_pdisk_ptr(z, vd, 0);
        qx_printk_level("qx_ddf: *** error, tDisk[%d] {%Xh} not imported: vDisk[%d] on pDisk[%d] holds %llXh pages, "
                        "the drive records %Xh for tier %u (a change of size was cut off)\n",
                        (int)tnum, td->tref, (int)vd->num, pd ? (int)pd->num : -1, (unsigned long long)pages,
                        td->vpages[t], t);
        qx_log_ret_keep(z, "tDrive[%d] ref %Xh not imported: vDrive[%d] on pDrive[%d] holds %llXh pages, the drive %Xh\n",
                        (int)tnum, td->tref, (int)vd->num, pd ? (int)pd->num : -1, (unsigned long long)pages,
                        td->vpages[t]);
        return false;
    }
    return true;
}

// The drive keeps its slot and ref but is not active; the memory failure is counted on both.
void memory_failed(zid* z, tdisk* td, uint32_t tnum) {
    z->mem++;
    td->ddf_errors++;
    td->flags |= QX_TDF_MEMORY;
    z->qx_zid_flags |= QX_ZF_MEMORY;
    z->active_tdisks[tnum] = QX_NONE;
    td->status = QX_TD_FAILED;
}

// Steps 11-14: buffers, regions, page counts and tables; 0 or the import's code.
int32_t take_memory(zid* z, tdisk* td, uint32_t tnum) {
    set_members_config(z, td, kConfigSetup);
    if (qx_alloc_page_buffers(td) < 0) {
        failed_load_line("*** error", tnum);
        fail_tdisk(z, td, tnum, true);
        return QX_IMPORT_ERR_PAGE_BUFFERS;
    }
    if (qx_malloc_tdisk_buffers(td, tnum) != 0) {
        qx_printk_level("qx_ddf: *** error %d allocating memory for tdisk %d vdisks + parameters\n", 1, (int)tnum);
        memory_failed(z, td, tnum);
        return QX_ERROR_INVALID;
    }
    if (qx_layout_page_regions(td) != 0 || td->numpr == 0) {
        qx_printk_level("qx_ddf: *** error, insuffient memory to create tDisk[%d]\n", (int)tnum);
        qx_free_tdisk_buffers(td, tnum);
        return QX_IMPORT_ERR_REGIONS;
    }
    if (td->sector_size == 0 || td->pagesize == 0) {
        qx_printk_level("qx_ddf: *** error, tdisk[%d] pagesize=0x%x or sectorsize=%d\n", (int)tnum, td->pagesize,
                        (int)td->sector_size);
        return QX_ERROR_INVALID;
    }
    qx_vdisk_page_counts(td, (uint32_t)td->sector_size * td->pagesize);
    if (qx_malloc_tdisk_tables(td, tnum) != 0) {
        qx_printk_level("qx_ddf: *** error allocating memory for tdisk%d maps\n", (int)tnum);
        qx_free_tdisk_buffers(td, tnum);
        memory_failed(z, td, tnum);
        return QX_ERROR_NOMEM;
    }
    return 0;
}

bool loadable(const pdisk* pd) {
    if (!pd->ddf_vmap_cnt_disable) return true;
    qx_printk_level("qx_ddf: skip loading from pdisk[%u] as vmap_cnt_disable is set ...\n", (unsigned)pd->num);
    return false;
}

// How a member's counter record read: loaded, unread, or moved (a rewrite that moved the member's
// records, cut before its anchor, put one of them over it).
enum class counters_read { loaded, unread, moved };

counters_read load_counters(zid* z, tdisk* td, pdisk* pd) {
    qx_cnt_log rec;
    int32_t rc = qx_ddf_read_counters(pd, &rec, z->ddf_buf);
    if (rc < 0) {
        qx_printk_level("qx_ddf: *** error %d reading counter stats from disk[%d]\n", (int)rc, (int)pd->num);
        pd->vslog_errors++;
        td->ddf_errors++;
        td->flags |= QX_TDF_DDF;
        return rc == QX_DDF_ERR_CNT_MOVED ? counters_read::moved : counters_read::unread;
    }
    qx_ddf_import_counters(&rec, td);
    // The hibernation range is the root's, carried by every drive's record.
    if (rec.hiber_start_lba != ~0ull && rec.hiber_end_lba != ~0ull) {
        z->hiber_start_lba = rec.hiber_start_lba;
        z->hiber_end_lba = rec.hiber_end_lba;
    }
    if (z->display_lvl >= 1)
        qx_printk_level("       Promote Restore Info: ma_tpage=%x => v1:%x, la_tpage=%x => v0:%x\n", td->matp, td->mavp,
                        td->latp, td->lavp);
    return counters_read::loaded;
}

// The member's map into memory; true once loaded without checksum errors.
bool load_map(zid* z, tdisk* td, pdisk* pd) {
    qx_printk_level("qx_ddf: Loading vmaps from pDisk[%d] @%llx => %u\n", (int)pd->num,
                    (unsigned long long)pd->ddf_vmap_lba, pd->ddf_vmap_bytelen);
    qx_vmap_reset_rigidity(td);
    if (qx_read_metadata_vmap(td, pd) < 0) {
        qx_printk_level("qx_ddf: *** error getting vmap data from disk %d\n", (int)pd->num);
        td->flags |= QX_TDF_VMAP;
        pd->vmap_read_errors++;
        return false;
    }
    qx_printk_level("qx_ddf: Checking vmaps for pDisk[%d]\n", (int)pd->num);
    qx_vmap_calc_checksums(td);
    pd->vmap_chksum_errors = 0;
    int32_t v = qx_ddf_vmap_validate(td, pd, 1);
    if (v < 0) {
        qx_printk_level("qx_ddf: *** read or memalloc error pdisk %d\n", (int)pd->num);
        td->ddf_errors++;
        td->flags |= QX_TDF_VMAP;
        return false;
    }
    if (v > 0) {
        td->vmap_flags += (uint32_t)v;
        td->flags |= QX_TDF_VMAP_FLAGS;
    }
    if (pd->vmap_chksum_errors) {
        qx_printk_level("qx_ddf: *** error - p[%d] tDisk[%d] vmap validation failed with checksum errors=%d\n",
                        (int)pd->num, (int)td->num, (int)pd->vmap_chksum_errors);
        td->vmap_chksum++;
        td->flags |= QX_TDF_VMAP_CHKSUM;
        return false;
    }
    td->entry_imported = 1;
    if (z->display_lvl >= 1)
        qx_printk_level("      DDF VS/TD pagemaps on pDisk[%d] @ sector 0x%llx (0x%llx) => %d\n", (int)pd->num,
                        (unsigned long long)pd->ddf_vmap_lba, (unsigned long long)(pd->ddf_vmap_lba << pd->addr_shift), 0);
    return true;
}

// The first good member's counters and map into memory; true once loaded without checksum errors.
// `*counters` says how its counter record read (nothing loaded from a member whose record did not).
bool load_from_member(zid* z, tdisk* td, pdisk* pd, counters_read* counters) {
    *counters = load_counters(z, td, pd);
    return *counters == counters_read::loaded && load_map(z, td, pd);
}

// A further member's copy against memory; true when it is clean (it uses up one further check).
bool check_copy(zid* z, tdisk* td, pdisk* pd) {
    if (z->display_lvl >= 1) qx_printk_level("qx_ddf: Checking vmaps on pDisk[%d] ...\n", (int)pd->num);
    pd->vmap_chksum_errors = 0;
    int32_t v = qx_ddf_vmap_validate(td, pd, 1);
    if (v < 0) {
        qx_printk_level("qx_ddf: *** error, read or memalloc pdisk %d\n", (int)pd->num);
        td->ddf_errors++;
        pd->vmap_read_errors++;
        td->flags |= QX_TDF_VMAP;
        return false;
    }
    if (v > 0) {
        qx_printk_level("qx_ddf: ** warning - p[%d] tDisk[%d] vmap validation detected %d flags set\n", (int)pd->num,
                        (int)td->num, (int)v);
        td->vmap_flags += (uint32_t)v;
        td->flags |= QX_TDF_VMAP_FLAGS;
    }
    if (pd->vmap_chksum_errors) {
        qx_printk_level("qx_ddf: *** error - p[%d] tDisk[%d] vmap validation failed with checksum errors\n",
                        (int)pd->num, (int)td->num);
        td->vmap_chksum++;
        td->flags |= QX_TDF_VMAP_CHKSUM;
        return false;
    }
    return true;
}

bool tier_walkable(zid* z, tdisk* td, uint32_t t) {
    uint32_t v = td->vdiskmap[t];
    if (v == QX_NONE) return false;
    if (v >= QX_MAX_VDISKS) {
        qx_printk_level("***qx_ddf: error, bad vdisk v=%d in tdisk vdiskmap[%d]\n", (int)v, (int)t);
        return false;
    }
    if (td->mode == QX_MODE_COPYTIER && td->ct_degraded && t == 0) {
        qx_printk_level("qx_ddf: ** warning, skipping count and vmap load from invalid copy tier fast device v=%d\n",
                        (int)v);
        return false;
    }
    (void)z;
    return true;
}

}  // namespace

int32_t qx_load_tdisk_vmaps(zid* z, tdisk* td, uint32_t tnum) {
    if (!z || !td) return QX_ERROR_NOROOT;
    td->entry_imported = 0;
    td->vmap_flags = 0;
    td->vmap_chksum = 0;
    uint32_t further = z->vmap_copy_checks > 0 ? z->vmap_copy_checks - 1 : 0;
    bool slow_first = td->mode == QX_MODE_COPYTIER;
    pdisk* source = nullptr;
    const bool ddf_flagged = (td->flags & QX_TDF_DDF) != 0;
    bool counters_unread = false, other_failure = false;
    pdisk* moved = nullptr;  // the first member whose counter record a moved record covers
    for (uint32_t i = 0; i < 2; i++) {
        uint32_t t = slow_first ? 1 - i : i;
        if (!tier_walkable(z, td, t)) continue;
        vdisk* vd = &z->vdisks[td->vdiskmap[t]];
        for (uint32_t m = 0; m < vd->nump && m < QX_MAX_VDISK_MEMBERS; m++) {
            pdisk* pd = qx_get_pdisk_ptr(z, vd, m);
            if (!pd || !loadable(pd) || pd->intent_stale_map) continue;
            if (!source) {
                counters_read counters;
                if (load_from_member(z, td, pd, &counters)) source = pd;
                else if (counters == counters_read::loaded) other_failure = true;
                else counters_unread = true;
                if (counters == counters_read::moved && !moved) moved = pd;
                continue;
            }
            if (further > 0 && check_copy(z, td, pd)) further--;
        }
    }
    // A member whose counter record could not be read (a metadata rewrite cut before its anchor leaves
    // another record there) refuses no drive whose next member's copy loaded whole: the drive takes that
    // copy, and the next metadata write gives the member its records again.
    // No member's record read, but one was covered by its own moved records: that rewrite (a drive leaving
    // the member, its map shrinking) runs with the drive's moves stopped, so the map the anchor names is
    // whole and no exchange waits on the record. The drive loads that map with a new drive's settings.
    if (!source && moved && !other_failure && !ddf_flagged && load_map(z, td, moved)) {
        qx_printk_level("qx_ddf: *** tDisk[%d] loaded from pDisk[%d] without its counter record (a metadata rewrite "
                        "was cut before its anchor): its promote settings and statistics start afresh\n",
                        (int)td->num, (int)moved->num);
        td->threshold = z->default_promote_threshold;
        source = moved;
    }
    if (source && counters_unread && !other_failure && !ddf_flagged) {
        qx_printk_level("qx_ddf: tDisk[%d] loaded from pDisk[%d]: a member's unreadable counters are rewritten\n",
                        (int)td->num, (int)source->num);
        td->flags &= ~(uint64_t)QX_TDF_DDF;
    }
    if (source && z->display_lvl >= 1) qx_printk_level("qx_ddf: VMAP loaded ok\n");
    (void)tnum;
    return 0;
}

// The promote history of the record: entry i from element i of the four arrays, an entry whose MA tPage
// is maxpages is empty; the ring's index follows the entries taken.
static void qx_ddf_import_history(const qx_cnt_log* r, tdisk* td) {
    qx_promote_history& h = td->promote_hist;
    h.history_index = 0;
    for (uint32_t i = 0; i < QX_CNT_HIST_ENTRIES; i++) {
        if (r->hist_w0[i] == td->maxpages) continue;
        if (!h.entries || h.history_index + QX_HIST_WORDS > h.hdepth * QX_HIST_WORDS) break;
        uint32_t* e = h.entries + h.history_index;
        e[0] = r->hist_w0[i];
        e[1] = r->hist_w1[i];
        e[2] = r->hist_w2[i];
        e[3] = r->hist_w3[i];
        e[4] = e[5] = e[6] = 0;
        h.history_index += QX_HIST_WORDS;
    }
}

void qx_ddf_import_counters(const qx_cnt_log* r, tdisk* td) {
    td->count = r->count;
    td->avail = r->avail;
    td->rd_ios = r->rd_ios;
    td->last_rd_ios = r->last_rd_ios;
    td->wr_ios = r->wr_ios;
    td->last_wr_ios = r->last_wr_ios;
    td->rd_blocks = r->rd_blocks;
    td->last_rd_blocks = r->last_rd_blocks;
    td->curprregion = r->curprregion;
    td->lowactregval = r->lowactregval;
    td->chk_nr = r->chk_nr;
    td->rd_shift = td->wr_shift = 0;
    if (r->rd_shift != 0xFF) td->rd_shift = r->rd_shift;
    if (r->wr_shift != 0xFF) td->wr_shift = r->wr_shift;
    uint32_t f = r->flags;
    if ((f & QX_CNT_FLAG_POLICY_MASK) <= kPolicyMax) td->policy = f & QX_CNT_FLAG_POLICY_MASK;
    if (f & QX_CNT_FLAG_PROMOTES) {
        td->ddf_on = 1;
        qx_set_tdisk_promotes(td, 1);
    }
    qx_printk_level("qx_ddf: tdisk[%d] promotes set to start %s\n", (int)td->num, td->ddf_on ? "on" : "off");
    uint32_t ram = (f >> QX_CNT_FLAG_RAMCACHE_SHIFT) & QX_CNT_FLAG_BYTE_MASK;
    if (ram) td->ram_cache = ram;
    td->freeze_counters = f & QX_CNT_FLAG_FREEZE ? 1 : 0;
    td->linear_mode = f & QX_CNT_FLAG_LINEAR ? QX_MIGRATION_RUNNING : td->linear_mode;
    td->detach_mode = f & QX_CNT_FLAG_DETACH ? QX_MIGRATION_RUNNING : td->detach_mode;
    td->hi_active_promote_skip = f & QX_CNT_FLAG_HI_ACTIVE_SKIP ? 1 : 0;
    if (f & QX_CNT_FLAG_SLO_DETACH) td->slo_detach = 1;
    uint32_t div = (f >> QX_CNT_FLAG_DIVISOR_SHIFT) & QX_CNT_FLAG_BYTE_MASK;
    if (div) td->scan_divisor = div;
    td->hi_activity_threshold = r->hi_activity_threshold;
    if (r->free_page_count != QX_NO_REF) td->free_page_count = r->free_page_count;
    td->matp = r->matp;
    td->latp = r->latp;
    td->mavp = r->mavp;
    td->lavp = r->lavp;
    td->hvp = r->hvp;
    td->cvp = r->cvp;
    td->threshold = r->threshold == QX_NO_REF ? 1 : r->threshold;
    qx_ddf_import_history(r, td);
}

namespace {

// Build 5 of the import order: a counter record naming an exchange, or role flags in the loaded copies,
// means an exchange was cut. Every member's map is read (each leaves its census of flagged pages), the
// pointers are taken from any record that names them, and the exchange is recovered before anything may
// strip the flags. No metadata guard is held across it; the drive is not online yet.
bool exchange_cut(zid* z, tdisk* td) {
    bool named = false;
    qx_cnt_log rec;
    for_members(z, td, false, [&](pdisk* pd, uint32_t t) {
        // A member holding the other side of a settled change keeps counters of the other shape.
        if (!trusted_copy(td, pd, t) || qx_ddf_read_counters(pd, &rec, z->ddf_buf) <= 0) return true;
        if (rec.matp < td->maxpages) {
            td->matp = rec.matp;
            td->latp = rec.latp;
            td->mavp = rec.mavp;
            td->lavp = rec.lavp;
            td->hvp = rec.hvp;
            td->cvp = rec.cvp;
            named = true;
        }
        return true;
    });
    return named || td->vmap_flags > 0;
}

// Modes whose moves stage flags and recovery pointers the restore knows how to place: the exchange, the
// copy-tier moves and the linear swaps. A cut move of any of them left to the quick repair would lose the
// data the move had in flight.
bool moves_recoverable(uint32_t mode) {
    return mode == QX_MODE_TIERED || mode == QX_MODE_SINGLE || mode == QX_MODE_COPYTIER || mode == QX_MODE_RESERVE;
}

// 0 when nothing was cut or the move was recovered (maps then validated again); -1 when it failed.
int32_t recover_cut_exchange(zid* z, tdisk* td) {
    // A copy carrying role flags does not validate against its own load, so the map counts only as read.
    if (!moves_recoverable(td->mode) || !td->vmap_loaded || !exchange_cut(z, td)) return 0;
    qx_printk_level("qx_ddf: tdisk[%d] exchange cut off: ma_tpage=%x la_tpage=%x flags=%u, recovering ...\n",
                    (int)td->num, td->matp, td->latp, td->vmap_flags);
    uint32_t matp = td->matp, latp = td->latp, mavp = td->mavp, lavp = td->lavp, hvp = td->hvp, cvp = td->cvp;
    for_members(z, td, false, [&](pdisk* pd, uint32_t t) {
        if (trusted_copy(td, pd, t)) qx_read_metadata_vmap(td, pd);
        return true;
    });
    td->matp = matp;
    td->latp = latp;
    td->mavp = mavp;
    td->lavp = lavp;
    td->hvp = hvp;
    td->cvp = cvp;
    if (restore_at_start(z, td) != 0) return -1;
    z->recovery++;
    td->vmap_flags = 0;
    td->vmap_chksum = 0;
    td->flags &= ~(QX_TDF_VMAP_FLAGS | QX_TDF_VMAP_CHKSUM);
    qx_vmap_calc_checksums(td);
    bool clean = true;
    for_members(z, td, false, [&](pdisk* pd, uint32_t t) {
        if (trusted_copy(td, pd, t) && !check_copy(z, td, pd)) clean = false;
        return true;
    });
    // The recovered map in memory is what every copy now holds: it counts as loaded.
    if (clean) td->entry_imported = 1;
    return 0;
}

// The init mode a member's copy of the drive entry names; -1 when its VS log cannot be read or does not
// hold the entry exactly once. The member's log stays in the entry table, the entry's index in `index`.
int64_t entry_init(zid* z, tdisk* td, pdisk* pd, uint32_t* index) {
    if (qx_ddf_read_vslog(z, pd, z->ddf_buf, td_entries(z)) < 0) return -1;
    int32_t found = -1;
    for (uint32_t k = 0; k < DDF_MAX_TDENTRIES; k++) {
        if (td_entries(z)[k].ref != td->tref) continue;
        if (found >= 0) return -1;
        found = (int32_t)k;
    }
    if (found < 0) return -1;
    if (index) *index = (uint32_t)found;
    return td_entries(z)[found].init;
}

// A member brought to the drive's map and init mode, map before entry (the rewrite's own order); false when
// a write or flush failed.
bool copy_repaired(zid* z, tdisk* td, pdisk* pd) {
    pd->vmap_chksum_errors = 0;
    const uint32_t errors_before = td->vmap_errors;
    const bool same = qx_ddf_vmap_validate(td, pd, 0) == 0;
    td->vmap_errors = errors_before;
    if (!same) {
        if (qx_ddf_write_vmap(z, pd) < 0 || !pd->dev_handle || qx_wrap_sync_pdisk(pd->dev_handle) != 0) return false;
    }
    uint32_t k = 0;
    int64_t init = entry_init(z, td, pd, &k);
    if (init < 0) return false;
    if ((uint32_t)init == td->init) return true;
    td_entries(z)[k].init = td->init;
    return qx_ddf_write_vslog(z, pd, z->ddf_buf, td_entries(z)) >= 0 && pd->dev_handle &&
           qx_wrap_sync_pdisk(pd->dev_handle) == 0;
}

// The member's copy into memory (unless memory holds it already); true when it is read and whole.
bool copy_taken(tdisk* td, pdisk* pd) {
    const uint32_t errors_before = td->vmap_errors;
    pd->vmap_chksum_errors = 0;
    const bool same = qx_ddf_vmap_validate(td, pd, 0) == 0;
    td->vmap_errors = errors_before;
    if (!same) {
        qx_vmap_reset_rigidity(td);
        if (qx_read_metadata_vmap(td, pd) != 0) return false;
        qx_vmap_calc_checksums(td);
    }
    // A copy torn by a cut inside its own rewrite mixes two maps and is not whole (nearly always).
    return qx_vmap_whole(td);
}

// Whether the members' copies and entries disagree (none carrying a move's flag); the first and last
// member's init modes in `first` and `last`. False too when an entry cannot be read: the load decides.
bool rewrite_cut(zid* z, tdisk* td, pdisk* const* members, uint32_t n, int64_t* first, int64_t* last) {
    *first = entry_init(z, td, members[0], nullptr);
    *last = entry_init(z, td, members[n - 1], nullptr);
    if (*first < 0 || *last < 0) return false;
    const uint32_t errors_before = td->vmap_errors;
    bool disagree = *first != *last, flagged = false;
    for (uint32_t i = 0; i < n; i++) {
        members[i]->vmap_chksum_errors = 0;
        if (qx_ddf_vmap_validate(td, members[i], 0) != 0) disagree = true;
        flagged = flagged || members[i]->vmap_flags != 0;
    }
    td->vmap_errors = errors_before;
    // A copy with a move's flag is a cut move: the verification's restore places it.
    return disagree && !flagged;
}

// Copies that disagree without a move's flag are a whole-map rewrite cut between members (the page-map
// reset). The rewrite takes the members in load order, each its map and then its entry with the init
// mode, and stops at the first failure. So when the first member's entry names another init mode than the
// last member's, the first member took the rewrite whole and its copy is the drive's. When they name the
// same, the last member's copy is, unless the cut fell inside its own map (a copy that is not whole): then
// every member before it was done, and the first member's copy is. The others are rewritten with the copy
// taken, map before entry, so a cut here leaves the same choice. False when no copy can be taken: the
// drive is refused, nothing written.
bool settle_cut_rewrite(zid* z, tdisk* td, uint32_t tnum) {
    pdisk* members[QX_VMAP_MAX_COPIES];
    uint32_t n = 0;
    pdisk* all[QX_VMAP_MAX_COPIES];
    const uint32_t found = qx_tdisk_map_members(z, td, all, QX_VMAP_MAX_COPIES);
    for (uint32_t i = 0; i < found; i++)
        if (!all[i]->intent_stale_map) members[n++] = all[i];  // the start's rewrite replaces the others
    int64_t first = -1, last = -1;
    if (n < 2 || !rewrite_cut(z, td, members, n, &first, &last)) return true;
    qx_printk_level("qx_ddf: ** tDisk[%d] page map copies disagree (pDisk[%d] init %d, pDisk[%d] init %d): a map "
                    "rewrite cut off or a damaged copy\n",
                    (int)tnum, (int)members[0]->num, (int)first, (int)members[n - 1]->num, (int)last);
    pdisk* taken = nullptr;
    if (first != last) {
        if (copy_taken(td, members[0])) taken = members[0];
    } else if (copy_taken(td, members[n - 1])) {
        taken = members[n - 1];
    } else if (copy_taken(td, members[0])) {
        taken = members[0];
    }
    if (!taken) {
        qx_printk_level("qx_ddf: *** error, tDisk[%d] not imported: neither pDisk[%d] nor pDisk[%d] holds a whole page "
                        "map\n",
                        (int)tnum, (int)members[0]->num, (int)members[n - 1]->num);
        return false;
    }
    qx_printk_level("qx_ddf: tDisk[%d] takes the page map of pDisk[%d]\n", (int)tnum, (int)taken->num);
    td->init = (uint32_t)(taken == members[0] ? first : last);
    for (uint32_t i = 0; i < n; i++) {
        if (members[i] == taken) continue;
        if (copy_repaired(z, td, members[i])) {
            qx_printk_level("qx_ddf: tDisk[%d] page map and entry of pDisk[%d] rewritten from pDisk[%d]\n", (int)tnum,
                            (int)members[i]->num, (int)taken->num);
            continue;
        }
        qx_printk_level("qx_ddf: *** error rewriting tDisk[%d] page map on pDisk[%d]\n", (int)tnum,
                        (int)members[i]->num);
        members[i]->ddf_errors++;
        td->ddf_errors++;
    }
    return true;
}

// At import: a drive whose load went through and found no move's flag.
bool settled_at_import(zid* z, tdisk* td) {
    if (!td->entry_imported || td->vmap_flags || redundant(td) || td->init == QX_TD_INIT_NO_MAP) return true;
    return settle_cut_rewrite(z, td, td->num);
}

// The restarts of a migration cut by the stop.
void restart_migrations(tdisk* td) {
    if (td->detach_mode) {
        td->detachv0count = td->detach_migrated = qx_count_tier_pages(td);
        qx_printk_level("qx_ddf: Migrate set to restart: total pages to move: %u (%Xh)\n", td->detachv0count,
                        td->detachv0count);
    } else if (td->mode == QX_MODE_SINGLE && td->linear_mode == QX_MIGRATION_RUNNING) {
        td->linear_convert_count = td->linear_migrated = qx_get_none_linear_pages_single_mode(td);
        int32_t tier = qx_tpage_get_tier(td, 0);
        td->linear_target_tier = (uint8_t)(tier == 1 ? 1 : 0);
        qx_printk_level("qx_ddf: Linear migrate set to restart: total pages to move: %u (%Xh) on tier %u\n",
                        td->linear_convert_count, td->linear_convert_count, (unsigned)td->linear_target_tier);
    }
}

// A copy-tier drive without its copy tier here: not bound, or failed for a member not here.
bool copy_tier_missing(zid* z, tdisk* td) {
    if (td->mode != QX_MODE_COPYTIER) return false;
    const vdisk* fast = qx_get_tier_vdisk_ptr(z, td, 0);
    return !fast || fast->status == QX_VD_STATUS_FAILED;
}

// A copy-tier drive whose fast copies may be older than its slow tier: it runs without its copy tier now,
// or a member's entry records a run without it (the host's writes then went to the slow tier alone).
bool copies_stale(zid* z, tdisk* td) {
    return td->mode == QX_MODE_COPYTIER && (td->ct_degraded || copy_tier_missing(z, td));
}

void start_state(zid* z, tdisk* td, uint32_t tnum) {
    qx_printk_level("qx_ddf: Initializing tdisk[%d] ...\n", (int)tnum);
    // Contract: no copy the copy tier holds is read once the drive is served. Its pages go back to their
    // slow copies before the first host access, and the rewrite asked for records that on every member, so
    // that no later start reads a copy of before either.
    if (copies_stale(z, td)) {
        qx_vmap_drop_copies(td);
        z->meta_changed = 1;
    }
    bool degraded = td->status == QX_TD_DEGRADED;
    // The start state must not undo the promote count the counter record just brought back: it is the
    // drive's, not a scan working value (the record's switches the start state keeps itself).
    const uint32_t count = td->count;
    init_tdisk(z, tnum, 0);
    td->count = count;
    td->status = degraded ? QX_TD_DEGRADED : QX_TD_OFFLINE;
    td->vmap_initialized = 1;
    z->active_tdisks[tnum] = tnum;
    restart_migrations(td);
}

// The number of the drive's first member found, for the lines that name the drive refused; -1 none.
int32_t first_member_num(zid* z, tdisk* td) {
    for (uint32_t t = 0; t < 2; t++) {
        vdisk* vd = qx_get_tier_vdisk_ptr(z, td, t);
        pdisk* pd = vd ? qx_get_pdisk_ptr(z, vd, 0) : nullptr;
        if (pd) return (int32_t)pd->num;
    }
    return -1;
}

// Step 16: a drive that fails once its maps are set up keeps its memory and the move's pointers. The
// refusal is told in the trace and the return log, naming the drive and a member; nothing is written.
void fail_after_maps(zid* z, tdisk* td, uint32_t tnum, const char* why) {
    const int32_t member = first_member_num(z, td);
    qx_printk_level("qx_ddf: *** error, tDisk[%d] {%Xh} not imported: %s (pDisk[%d])\n", (int)tnum, td->tref, why,
                    (int)member);
    qx_log_ret_keep(z, "tDrive[%d] ref %Xh not imported: %s (pDrive[%d])\n", (int)tnum, td->tref, why, (int)member);
    qx_error_show_tdisk_flags(td);
    td->status = QX_TD_FAILED;
    init_tdisk(z, tnum, 2);
    td->status = QX_TD_FAILED;
    qx_set_tdisk_promotes(td, 0);
    z->active_tdisks[tnum] = QX_FAILED;
    z->qx_zid_flags |= QX_ZF_TDISK_FAILURE;
}

constexpr uint64_t kImportFlags = QX_TDF_DDF | QX_TDF_VMAP | QX_TDF_VMAP_CHKSUM | QX_TDF_VMAP_FLAGS;

// A laid-out expansion's counter record from a member whose record reads (the source's first), else the
// drive's settings start afresh; a member's record that does not read fails nothing, the start rewrites it.
// An expansion runs with no page move, so a pointer the record holds names none, in either shape.
void take_laid_out_counters(zid* z, tdisk* td, pdisk* const* members, uint32_t n, pdisk* source) {
    const uint64_t flags = td->flags;
    const uint32_t errors = td->ddf_errors;
    bool loaded = load_counters(z, td, source) == counters_read::loaded;
    for (uint32_t i = 0; i < n && !loaded; i++)
        if (members[i] != source) loaded = load_counters(z, td, members[i]) == counters_read::loaded;
    td->flags = flags;
    td->ddf_errors = errors;
    if (!loaded) {
        qx_printk_level("qx_ddf: tDisk[%d] has no counter record its members read: its promote settings and "
                        "statistics start afresh\n",
                        (int)td->num);
        td->threshold = z->default_promote_threshold;
    }
    td->matp = td->latp = td->mavp = td->lavp = td->hvp = td->cvp = td->maxpages;
    qx_promote_clear_history(td);
}

// A cut expansion's map in the shape the drive takes: a member's copy of that shape as it holds it, else a
// member's pages below the cache with the pages the expansion moves laid out from the intent (a copy of the
// other shape, or torn between the two, is never whole in this one). True when a whole map is in memory.
bool load_laid_out(zid* z, tdisk* td, const qx_intent* in) {
    pdisk* members[QX_VMAP_MAX_COPIES];
    const uint32_t n = qx_tdisk_map_members(z, td, members, QX_VMAP_MAX_COPIES);
    pdisk* source = nullptr;
    uint32_t pass = 0;
    for (; pass < 2 && !source; pass++)
        for (uint32_t i = 0; i < n && !source; i++) {
            qx_vmap_reset_rigidity(td);
            if (qx_read_metadata_vmap(td, members[i]) < 0) continue;
            if (pass == 1 && !qx_intent_expansion_lay_map(in, td)) continue;
            if (qx_vmap_whole(td)) source = members[i];
        }
    td->vmap_flags = 0;
    if (!source) return false;
    qx_printk_level("qx_ddf: tDisk[%d] takes the page map of pDisk[%d]%s\n", (int)td->num, (int)source->num,
                    pass > 1 ? " below its cache pages, the pages its expansion moves laid out from its intent" : "");
    take_laid_out_counters(z, td, members, n, source);
    qx_vmap_calc_checksums(td);
    td->entry_imported = 1;
    return true;
}

// Step 15: maps, counters, the cut exchange, and the decision. `laid_out`: a cut expansion whose shape the
// load lays out.
void load_and_decide(zid* z, tdisk* td, uint32_t tnum, bool intended, const qx_intent* laid_out) {
    qx_load_tdisk_vmaps(z, td, tnum);
    if (laid_out && !load_laid_out(z, td, laid_out)) {
        failed_load_line("*** error", tnum);
        fail_after_maps(z, td, tnum, "no member's page map lays out the shape of its cut expansion");
        return;
    }
    if (intended && !td->entry_imported) {
        // The side of the cut change the drive takes holds no whole map (a member's own rewrite cut
        // inside): nothing repairs it, the drive is refused and its members stay as the cut left them.
        failed_load_line("*** error", tnum);
        fail_after_maps(z, td, tnum, "the side of its cut change it takes holds no whole page map");
        return;
    }
    set_members_config(z, td, redundant(td) ? kConfigDegraded : kConfigTiered);
    if (recover_cut_exchange(z, td) != 0) {
        qx_printk_level("qx_ddf: *** Failed to repair and import tdisk[%d] ...\n", (int)tnum);
        fail_after_maps(z, td, tnum, "a cut page move could not be recovered");
        // The restore was tried and failed: the verification must not try it again over these members,
        // the drive is refused and its members stay as the cut left them.
        td->entry_imported = 0;
        return;
    }
    if (!settled_at_import(z, td)) {
        failed_load_line("*** error", tnum);
        fail_after_maps(z, td, tnum, "its members' page maps disagree and none is whole");
        td->entry_imported = 0;
        return;
    }
    bool ok = td->entry_imported;
    bool flagged = (td->flags & kImportFlags) != 0;
    bool consistent = td->ddf_inconsistent == 0;
    if (ok && !flagged && (consistent || redundant(td))) {
        start_state(z, td, tnum);
        return;
    }
    if (ok && flagged && (td->vmap_chksum || td->vmap_flags) && consistent && !redundant(td)) {
        qx_error_show_tdisk_flags(td);
        qx_printk_level("qx_ddf: Repairing tdisk[%d] vmaps ...\n", (int)tnum);
        if (qx_error_recover_vmap_quick(z, td) == 0) {
            start_state(z, td, tnum);
            return;
        }
        qx_printk_level("qx_ddf: *** Failed to repair and import tdisk[%d] ...\n", (int)tnum);
        qx_error_show_zid_flags(z);
        fail_after_maps(z, td, tnum, "its page map failed its checks and could not be repaired");
        return;
    }
    qx_printk_level("qx_ddf: *** Failures while importing tdisk[%d]: ok=%d redund=%d e_flags=%llXh inconsist=%d "
                    "v_chk=%u v_flags=%u...\n",
                    (int)tnum, (int)ok, (int)redundant(td), (unsigned long long)td->flags, (int)td->ddf_inconsistent,
                    td->vmap_chksum, td->vmap_flags);
    fail_after_maps(z, td, tnum, "no page map copy passed its checks");
}

// The lines of a drive whose members' entries settle no shape: a change of size cut off.
void shapes_refused(zid* z, tdisk* td, uint32_t tnum, const shape_conflict& c) {
    if (!c.found()) {
        qx_printk_level("qx_ddf: *** error, tDisk[%d] {%Xh} not imported: no member holds a shape of its cut "
                        "expansion (pDisk[%d] records %Xh pages)\n",
                        (int)tnum, td->tref, first_member_num(z, td), td->maxpages);
        qx_log_ret_keep(z, "tDrive[%d] ref %Xh not imported: no member holds a shape of its cut expansion (pDrive[%d])\n",
                        (int)tnum, td->tref, first_member_num(z, td));
        return;
    }
    qx_printk_level("qx_ddf: *** error, tDisk[%d] {%Xh} not imported: pDisk[%d] records %Xh pages, pDisk[%d] %Xh "
                    "(a change of size was cut off)\n",
                    (int)tnum, td->tref, c.first, c.first_pages, c.other, c.other_pages);
    qx_log_ret_keep(z, "tDrive[%d] ref %Xh not imported: pDrive[%d] records %Xh pages, pDrive[%d] %Xh\n", (int)tnum,
                    td->tref, c.first, c.first_pages, c.other, c.other_pages);
}

// A copy-tier drive recorded as run without its copy tier, that tier here and whole again: imported whole,
// online with promotes as its record keeps them, its copies given up at the start state.
void take_back_copy_tier(zid* z, tdisk* td, uint32_t tnum) {
    if (td->mode != QX_MODE_COPYTIER || !td->ct_degraded || td->status != QX_TD_DEGRADED || copy_tier_missing(z, td))
        return;
    qx_printk_level("qx_ddf: tDisk[%d] takes back its copy tier: its pages are served from their slow copies\n",
                    (int)tnum);
    td->status = QX_TD_ONLINE;
}

// Steps 1-16; the lock release and the closing line are the caller's, on every exit.
int32_t import_tdisk_steps(zid* z, tdisk* td, uint32_t tnum) {
    bool counted = td->status == QX_TD_FAILED || td->status == QX_TD_DEGRADED || td->status == QX_TD_OFFLINE;
    memset(z->ddf_td_entries, 0, sizeof(tdentry) * DDF_MAX_TDENTRIES);
    td->memalloc = 0;
    td->alloc_count = 0;
    qx_cpustat_discard(td);
    td->touch = 0;
    qx_atomic_set(&td->h_cnt_ref, 0);
    td->entry_imported = 0;
    td->ddf_inconsistent = 0;
    td->ssd_in_slow_tier = 0;
    td->ct_degraded = 0;
    td->sector_size = td->raw_sectsize = td->logical_sectsize = QX_DEFAULT_SECTOR_BYTES;
    shape_conflict conflict;
    uint32_t holders = search_entries(z, td, tnum, &conflict);
    const qx_intent expansion = td->intent_expansion;
    td->intent_expansion.kind = 0;
    const bool expanded = expansion.kind == QX_INTENT_EXPAND && expansion.tref == td->tref;
    const bool laid_out = expanded && qx_intent_expansion_laid_out(&expansion);
    const grown_device grown = {expanded ? expansion.grown_vref : 0, expansion.size_before, expansion.size_after};
    bool intended = laid_out ? take_laid_out_entry(z, td, tnum, &conflict, &expansion)
                             : conflict.found() && (take_intended_entry(z, td, tnum, &conflict, grown.vref) ||
                                                    take_tiers_entry(z, td, tnum, &conflict));
    if (laid_out ? !intended : conflict.found() && !intended && !take_whole_entry(z, td, tnum, &conflict)) {
        shapes_refused(z, td, tnum, conflict);
        failed_load_line("*** error", tnum);
        fail_tdisk(z, td, tnum, true);
        z->inconsistent_tdisks++;
        td->ddf_inconsistent++;
        td->intent_tier_vref = 0;
        return QX_ERROR_GENERIC;
    }
    if (qx_ddf_ref_valid(td->intent_tier_vref) && late_members_stale(z, td, tnum)) intended = true;
    td->intent_tier_vref = 0;
    td->intent_tier_added = td->intent_tier_made = 0;
    readd_missing_tier(z, td, tnum);
    if (td->ct_degraded)
        qx_printk_level("qx_ddf: ** warning, degraded copy tier state detected ... ignoring fast tier vmap... "
                        "(result=%d)\n",
                        (int)td->ct_degraded);
    if (holders == 0) {
        qx_printk_level("qx_ddf: *** error, aborting tdisk[%d] import as no tdisk metadata was found!\n", (int)tnum);
        failed_load_line("*** error", tnum);
        fail_tdisk(z, td, tnum, true);
        z->inconsistent_tdisks++;
        td->ddf_inconsistent++;
        return QX_ERROR_GENERIC;
    }
    int32_t rc = 0;
    if (!bind_tiers(z, td, tnum, counted, &rc)) return rc;
    const bool fitted = fit_grown_device(z, td, tnum, grown);
    check_tier_devices(z, td, tnum);
    if (!td->ddf_inconsistent && !tier_sizes_agree(z, td, tnum)) {
        failed_load_line("*** error", tnum);
        fail_tdisk(z, td, tnum, true);
        z->inconsistent_tdisks++;
        td->ddf_inconsistent++;
        return 0;
    }
    if (td->ddf_inconsistent && !redundant(td)) {
        qx_printk_level("qx_ddf: *** error, tdisk %d is inconsistent - cannot load\n", (int)tnum);
        failed_load_line("*** error", tnum);
        fail_tdisk(z, td, tnum, true);
        return 0;
    }
    rc = take_memory(z, td, tnum);
    if (rc) return rc;
    take_back_copy_tier(z, td, tnum);
    load_and_decide(z, td, tnum, intended, laid_out ? &expansion : nullptr);
    // The members on the other side of a settled expansion are rewritten only for a drive that imports: a
    // refused one stays as the cut left it.
    if ((intended || fitted) && td->status != QX_TD_FAILED) z->meta_changed = 1;
    return 0;
}

}  // namespace

int32_t qx_import_ddf_tdisk_(zid* z, tdisk* td, uint32_t tnum) {
    if (!z || !td || tnum >= QX_MAX_TDISKS) return QX_ERROR_INVALID;
    int32_t rc = import_tdisk_steps(z, td, tnum);
    // Whatever the outcome, page-map commands on the drive are allowed again.
    td->vmap_lock = 0;
    qx_printk_level("qx_ddf: import tDisk[%d] completed: status=%Xh err_flags=%llXh\n", (int)tnum, td->status,
                    (unsigned long long)td->flags);
    return rc;
}

namespace {

// The recovery of a cut exchange (or of stale role flags), with the counter write it ends with.
int32_t restore_at_start(zid* z, tdisk* td) {
    uint8_t run = z->run;
    z->run = 1;
    int32_t rc = qx_error_vmap_restore(z, td);
    z->run = run;
    return rc;
}

// Every member's copy against memory: mismatches, checksum errors and flagged entries added up.
void recheck_all(zid* z, tdisk* td, uint32_t* mismatch, uint32_t* chksum, uint32_t* flags) {
    *mismatch = *chksum = *flags = 0;
    qx_vmap_calc_checksums(td);
    for_members(z, td, false, [&](pdisk* pd, uint32_t t) {
        if (!trusted_copy(td, pd, t)) return true;
        pd->vmap_chksum_errors = 0;
        int32_t m = qx_ddf_vmap_validate(td, pd, 0);
        if (m > 0) *mismatch += (uint32_t)m;
        *chksum += pd->vmap_chksum_errors;
        *flags += pd->vmap_flags;
        return true;
    });
}

}  // namespace

int32_t qx_ddf_verify_tdisk_vmaps(zid* z, tdisk* td, uint32_t tnum) {
    if (!z || !td) return QX_ERROR_NOROOT;
    qx_printk_level("qx_ddf: Verifying tDisk[%d] vmaps: status=%x zid_active=%x\n", (int)tnum, td->status,
                    z->active_tdisks[tnum]);
    qx_printk_level("        => %d vmap vpage errors found on tDisk[%d] during metadata load\n",
                    (int)(td->ddf_errors + td->vmap_errors), (int)tnum);
    qx_printk_level("        => %d flags set on tDisk[%d] during metadata load\n", (int)td->vmap_flags, (int)tnum);
    bool restored = false;
    if (td->status == QX_TD_FAILED || td->vmap_flags || td->vmap_errors) {
        if (restore_at_start(z, td) != 0) {
            qx_printk_level("qx_ddf: error %d attempting vmap restore for t=%u\n", -1, tnum);
            return -1;
        }
        restored = true;
    }
    qx_printk_level("qx_ddf: Re-checking tDisk[%d] vmap for errors\n", (int)tnum);
    td->vmap_chksum = 0;
    uint32_t mismatch = 0, chksum = 0, flags = 0;
    recheck_all(z, td, &mismatch, &chksum, &flags);
    // Role flags left on a copy the load did not check (a member whose flag write or clear failed): the
    // same restore places them, before anything may strip them.
    if (flags && !restored && moves_recoverable(td->mode)) {
        qx_printk_level("qx_ddf: %u flags found on tDisk[%d] copies at verification, restoring\n", flags, (int)tnum);
        if (restore_at_start(z, td) != 0) {
            qx_printk_level("qx_ddf: error %d attempting vmap restore for t=%u\n", -1, tnum);
            return -1;
        }
        restored = true;
        recheck_all(z, td, &mismatch, &chksum, &flags);
    }
    if (restored) {
        z->active_tdisks[tnum] = tnum;
        if (td->status == QX_TD_FAILED) td->status = QX_TD_OFFLINE;
        td->flags &= kFlagsKeptAfterRestore;
        z->qx_zid_flags &= ~QX_ZF_TDISK_FAILURE;
    }
    td->vmap_chksum = chksum;
    if (mismatch || flags || chksum) {
        qx_printk_level("qx_ddf: turned promotes off on t=%d due to vmap check failures:\n", (int)tnum);
        qx_printk_level("qx_ddf: mismatch=%d vmap_flags=%Xh vmap_chksum_errors=%d\n", (int)mismatch, flags, (int)chksum);
        qx_set_tdisk_promotes(td, 0);
    }
    return 0;
}

int32_t qx_ddf_verify_all_vmaps(zid* z) {
    if (!z) return QX_ERROR_NOROOT;
    for (uint32_t t = 0; t < QX_MAX_TDISKS; t++) {
        if (z->active_tdisks[t] == QX_NONE) continue;
        tdisk* td = &z->tdisks[t];
        if (!td->entry_imported || !td->vpagemap) {
            qx_printk_level("qx_ddf: skipping tdisk[%u] verify - maps not loaded yet\n", t);
            continue;
        }
        qx_ddf_verify_tdisk_vmaps(z, td, t);
    }
    return 0;
}

int32_t qx_import_ddf(zid* z) {
    if (!z) return QX_ERROR_NOROOT;
    qx_printk_level("Importing DDF: tDisks = %u, vDisks = %u, pDisks = %u\n", z->numt_f, z->numv, z->nump);
    qx_printk_level(" Importing %d vDisks\n", (int)z->numv);
    int32_t vrc = qx_import_ddf_vdisks(z);
    qx_printk_level("-- Done Importing vDisks (rc=%d)\n", (int)vrc);
    qx_printk_level(" Importing %d tDisks\n", (int)z->numt_f);
    int32_t trc = 0;
    if (z->numt_f) {
        z->numt = 0;
        for (uint32_t t = 0; t < QX_MAX_TDISKS; t++) {
            tdisk* td = &z->tdisks[t];
            if (!qx_ddf_ref_valid(td->tref)) continue;
            qx_printk_level("qx_ddf: Importing tDisk[%d]: ref=%X numv=%d nump=%d\n", (int)t, td->tref, (int)td->numv,
                            (int)td->nump);
            trc = (int32_t)((uint32_t)trc + (uint32_t)qx_import_ddf_tdisk_(z, td, t));
        }
    }
    qx_printk_level("-- Done Importing tDisks (rc=%d)\n", (int)trc);
    int32_t krc = qx_ddf_verify_all_vmaps(z);
    int32_t sum = vrc + trc + krc;
    qx_printk_level("-- Done reading metadata from disks (rc=%d)\n", (int)sum);
    z->nump_f = 0;
    return sum;
}

int32_t qx_convert_vdisk_geometry(zid* z, tdisk* td, vdisk* vd, uint32_t tier) {
    if (!z || !td || !vd || tier > 1) return -1;
    if (vd->num >= QX_MAX_VDISKS) {
        qx_printk_level("qx_convert: *** error, bad vdisk: %u\n", (unsigned)vd->num);
        return -1;
    }
    int32_t missing = 0;
    for (uint32_t m = 0; m < vd->nump && m < QX_MAX_VDISK_MEMBERS; m++) {
        pdisk* pd = qx_get_pdisk_ptr(z, vd, m);
        if (!pd) {
            qx_printk_level("qx_convert: *** qx_user: error getting pointer to pdisk (t=%d, v=%d, p=%d)\n", (int)td->num,
                            (int)vd->num, (int)m);
            missing++;
            continue;
        }
        pd->tnum = td->num;
        pd->pd_tref = td->tref;
        pd->config = kConfigTiered;
    }
    if (qx_vdisk_sector_ratio(td, vd, tier) != 0) {
        qx_printk_level("qx_convert: *** error, vdisk[%d] sector size not set\n", (int)vd->num);
        return QX_ERROR_INVALID;
    }
    vd->pagesize = td->pagesize << vd->lba_shift;
    vd->config = 2;
    vd->tdref = td->num;
    vd->tier = (uint8_t)tier;
    vd->rd_ios = vd->wr_ios = vd->blocks = vd->rd_blocks = vd->wr_blocks = 0;
    td->vdiskmap[tier] = vd->num;
    td->vdisks_found[tier] = vd->vref;
    uint64_t page_bytes = (uint64_t)td->sector_size * td->pagesize;
    if (page_bytes) {
        td->vpages[tier] = (uint32_t)(vd->maxaddr / page_bytes);
        td->vsize[tier] = (uint64_t)td->vpages[tier] * td->pagesize;
        td->lockedpagesalert[tier] = td->vpages[tier] * 80u / 100u;
    }
    return missing;
}

// Creation with the page map already on the members (init mode 254): the map and counters come from them.
int32_t qx_load_tdisk_vmaps_for_create(zid* z, tdisk* td) {
    qx_load_tdisk_vmaps(z, td, td->num);
    return td->entry_imported && !(td->flags & kImportFlags) ? 0 : QX_ERROR_INVALID;
}
