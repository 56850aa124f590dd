// Members that were away (unplugged or removed) while the others changed the configuration. Each member
// keeps its own copy of the root's tables; one that was away keeps the copy of before it left, and a start
// that read it alone would bring back a tier device or drive deleted meanwhile, or a drive as it was. The
// members that stayed tell it apart: their PD entries record it as unplugged (or no longer list it, while
// it lists them as members), and its records are then judged against theirs. One whose tier devices or
// drives they no longer hold alike is held out, as the running engine's rescan holds out such a member:
// unplugged, its device bound so that the operator can clear it. A member away while nothing of its own
// changed agrees with them and comes back whole.
#include <cstring>

#include "qx_ddf_io.h"
#include "qx_ddf_layout.h"
#include "qx_engine.h"
#include "qx_error.h"
#include "qx_import.h"
#include "qx_intent.h"
#include "qx_mgmt.h"

namespace {

constexpr uint16_t kPdStateMember = 1;
constexpr uint16_t kPdStateUnplugged = 64;

// What a drive's entry says of its shape: a drive deleted, given a tier or given one up, or grown, while a
// member was away differs here.
struct drive_shape {
    uint32_t ref, mode, vref[2], vpages[2], maxpages;
    uint64_t vsize[2];
};

// One member's copy of the root's tables, as far as the judgement needs it.
struct member_view {
    bool sound;
    bool intent;  // it holds a change's intent: the start settles that member by the intent, not here
    uint32_t ref;
    uint32_t pd_ref[DDF_MAX_PD_ENTRIES];
    uint16_t pd_state[DDF_MAX_PD_ENTRIES];
    uint32_t vd_ref[DDF_MAX_VD_ENTRIES];  // every tier device of the root
    uint32_t own_vref[DDF_VDCONFIG_MAX];  // the tier devices it is a member of
    drive_shape drive[DDF_MAX_TDENTRIES];
};

// The member's records read into the root's scan tables; false when any cannot be read as sound. Reads
// only: the member's own fields the readers touch are restored by the caller.
bool read_records(zid* z, pdisk* pd) {
    memset(z->ddf_pd_entries, 0xFF, sizeof(ddf_pd_entry) * DDF_MAX_PD_ENTRIES);
    memset(z->ddf_vd_entries, 0xFF, sizeof(ddf_vd_entry) * DDF_MAX_VD_ENTRIES);
    memset(z->ddf_td_entries, 0xFF, sizeof(tdentry) * DDF_MAX_TDENTRIES);
    qx_ddf_set_anchor_lbas(pd);
    if (qx_ddf_read_anchor(z, pd, z->ddf_buf) < 0) return false;
    const ddf_header* a = static_cast<const ddf_header*>(z->ddf_anchor);
    if (a->signature != DDF_ANCHOR_SIG || a->pri_hdr_lba == 0 || a->pri_hdr_lba == ~0ull) return false;
    pd->layout_version = qx_ddf_layout_version(a->ddf_rev);
    pd->ddf_prihdr = a->pri_hdr_lba;
    if (qx_ddf_read_header(z, pd, z->ddf_buf) < 0) return false;
    if (qx_ddf_set_section_offsets(pd, static_cast<const ddf_header*>(z->ddf_primary_hdr)) != 0) return false;
    if (qx_ddf_read_pddata(z, pd, z->ddf_buf) < 0) return false;
    if (static_cast<const ddf_pd_data*>(z->ddf_pd_data)->signature != DDF_PDDATA_SIG) return false;
    if (qx_ddf_read_pd_records(z, pd, z->ddf_buf, static_cast<ddf_pd_entry*>(z->ddf_pd_entries)) < 0) return false;
    if (static_cast<const ddf_section_header*>(z->ddf_pd_record)->signature != DDF_PDRECORDS_SIG) return false;
    if (qx_ddf_read_vd_records(z, pd, z->ddf_buf, static_cast<ddf_vd_entry*>(z->ddf_vd_entries)) < 0) return false;
    if (qx_ddf_read_vd_config(z, pd, z->ddf_buf) < 0) return false;
    return qx_ddf_read_vslog(z, pd, z->ddf_buf, static_cast<tdentry*>(z->ddf_td_entries)) >= 0;
}

void take_view(zid* z, const pdisk* pd, member_view* v) {
    v->ref = static_cast<const ddf_pd_data*>(z->ddf_pd_data)->ref;
    const ddf_pd_entry* pe = static_cast<const ddf_pd_entry*>(z->ddf_pd_entries);
    for (uint32_t k = 0; k < DDF_MAX_PD_ENTRIES; k++) {
        v->pd_ref[k] = pe[k].ref;
        v->pd_state[k] = pe[k].state;
    }
    const ddf_vd_entry* ve = static_cast<const ddf_vd_entry*>(z->ddf_vd_entries);
    for (uint32_t k = 0; k < DDF_MAX_VD_ENTRIES; k++)
        v->vd_ref[k] = qx_ddf_guid_is_empty(ve[k].guid) ? QX_NO_REF : qx_ddf_guid_ref(ve[k].guid);
    const ddf_vdconfig_record* r = static_cast<const ddf_vdconfig_record*>(z->ddf_vdconfig_record);
    const uint32_t count = pd->vdcfg_count < DDF_VDCONFIG_MAX ? pd->vdcfg_count : DDF_VDCONFIG_MAX;
    for (uint32_t i = 0; i < DDF_VDCONFIG_MAX; i++)
        v->own_vref[i] = i < count && r[i].signature == DDF_VDCONFIG_SIG ? qx_ddf_guid_ref(r[i].guid) : QX_NO_REF;
    const tdentry* te = static_cast<const tdentry*>(z->ddf_td_entries);
    for (uint32_t k = 0; k < DDF_MAX_TDENTRIES; k++) {
        drive_shape* d = &v->drive[k];
        d->ref = qx_ddf_ref_valid(te[k].ref) ? te[k].ref : QX_NO_REF;
        d->mode = te[k].mode;
        d->maxpages = te[k].maxpages;
        for (uint32_t t = 0; t < 2; t++) {
            d->vref[t] = te[k].vref[t];
            d->vsize[t] = te[k].vsize[t];
            d->vpages[t] = te[k].vpages[t];
        }
    }
}

// The member's view; its own fields the readers set or count (offsets, error counts) as they were, so that
// the scan after it reads the member as if this had not run.
void read_view(zid* z, pdisk* pd, pdisk* saved, member_view* v) {
    memcpy(saved, pd, sizeof *pd);
    v->sound = read_records(z, pd);
    v->intent = v->sound && qx_intent_pending(pd);
    if (v->sound) take_view(z, pd, v);
    memcpy(pd, saved, sizeof *pd);
}

// The state `of` records `ref` in, 0xFFFF when it does not list it.
uint16_t recorded_state(const member_view* of, uint32_t ref) {
    for (uint32_t k = 0; k < DDF_MAX_PD_ENTRIES; k++)
        if (of->pd_ref[k] == ref) return of->pd_state[k];
    return 0xFFFF;
}

// Whether `q`'s records were written after `p` went away: `q` records it unplugged, or no longer lists it
// while `p` lists `q` as a member; never when each records the other as away.
bool written_since_away(const member_view* q, const member_view* p) {
    const uint16_t p_in_q = recorded_state(q, p->ref), q_in_p = recorded_state(p, q->ref);
    if (p_in_q == kPdStateUnplugged) return q_in_p != kPdStateUnplugged;
    return p_in_q == 0xFFFF && q_in_p == kPdStateMember;
}

bool holds_vref(const member_view* v, uint32_t vref) {
    for (uint32_t k = 0; k < DDF_MAX_VD_ENTRIES; k++)
        if (v->vd_ref[k] == vref) return true;
    return false;
}

bool own(const member_view* v, uint32_t vref) {
    if (!qx_ddf_ref_valid(vref)) return false;
    for (uint32_t i = 0; i < DDF_VDCONFIG_MAX; i++)
        if (v->own_vref[i] == vref) return true;
    return false;
}

// `p`'s drive `a` against `q`'s `b`. A tier `q`'s entry names none of while `p` was away, on `p`'s own
// device, is the tier the start finds again through `p` (a copy-tier drive run without its fast tier): alike.
bool same_shape(const member_view* p, const drive_shape* a, const drive_shape* b) {
    if (a->mode != b->mode || a->maxpages != b->maxpages) return false;
    for (uint32_t t = 0; t < 2; t++) {
        if (!qx_ddf_ref_valid(b->vref[t]) && a->mode != QX_MODE_SINGLE && own(p, a->vref[t])) continue;
        if (a->vref[t] != b->vref[t] || a->vsize[t] != b->vsize[t] || a->vpages[t] != b->vpages[t]) return false;
    }
    return true;
}
// Whether one of `q`'s drives has a tier on one of `p`'s own tier devices.
bool drive_on_own_device(const member_view* q, const member_view* p) {
    for (uint32_t k = 0; k < DDF_MAX_TDENTRIES; k++)
        if (q->drive[k].ref != QX_NO_REF && (own(p, q->drive[k].vref[0]) || own(p, q->drive[k].vref[1]))) return true;
    return false;
}

// Whether `vref`, one of `p`'s own devices, is a tier of a drive `q` still holds with that tier on it or named
// none: a copy-tier drive `q` rewrote while `p` was away (its device table without the tier), whose tier the
// start finds again through `p`.
bool tier_left_to_member(const member_view* p, const member_view* q, uint32_t vref) {
    for (uint32_t k = 0; k < DDF_MAX_TDENTRIES; k++) {
        const drive_shape* d = &p->drive[k];
        if (d->ref == QX_NO_REF || d->mode == QX_MODE_SINGLE) continue;
        for (uint32_t t = 0; t < 2; t++) {
            if (d->vref[t] != vref) continue;
            for (uint32_t j = 0; j < DDF_MAX_TDENTRIES; j++)
                if (q->drive[j].ref == d->ref && (q->drive[j].vref[t] == vref || !qx_ddf_ref_valid(q->drive[j].vref[t])))
                    return true;
        }
    }
    return false;
}

// What `p` holds that `q` no longer holds alike: a tier device's ref (*kind kHeldOut), or a drive's
// (*kind kDrivesLeft where `q` keeps every tier device of `p` and no drive of `q` is over them, so that
// they come back as the stand-alone devices `q` holds; else kHeldOut); 0 when they agree.
uint32_t disagreement(const member_view* p, const member_view* q, uint8_t* kind) {
    *kind = QX_PD_STALE_HELD;
    for (uint32_t i = 0; i < DDF_VDCONFIG_MAX; i++)
        if (qx_ddf_ref_valid(p->own_vref[i]) && !holds_vref(q, p->own_vref[i]) &&
            !tier_left_to_member(p, q, p->own_vref[i]))
            return p->own_vref[i];
    for (uint32_t k = 0; k < DDF_MAX_TDENTRIES; k++) {
        const drive_shape* d = &p->drive[k];
        if (d->ref == QX_NO_REF || (!own(p, d->vref[0]) && !own(p, d->vref[1]))) continue;
        const drive_shape* now = nullptr;
        for (uint32_t j = 0; j < DDF_MAX_TDENTRIES && !now; j++)
            if (q->drive[j].ref == d->ref) now = &q->drive[j];
        if (now && same_shape(p, d, now)) continue;
        *kind = drive_on_own_device(q, p) ? QX_PD_STALE_HELD : QX_PD_STALE_DRIVES;
        return d->ref;
    }
    return 0;
}

void hold_out(zid* z, pdisk* pd, uint32_t ref, uint8_t kind) {
    pd->held_stale = kind;
    if (kind == QX_PD_STALE_DRIVES) {
        // Its devices are read as the members that stayed hold them; the start then writes it anew.
        qx_printk_level("qx_ddf_cfg: ** pDisk[%d] holds tdisk ref %Xh as it was before it went away: its tier devices "
                        "taken back as the other members hold them\n", (int)pd->num, ref);
        qx_log_ret_printf("pDrive[%d] holds tDrive ref %Xh, deleted or changed while it was away: its tier devices "
                          "taken back as the other members hold them\n", (int)pd->num, ref);
        z->meta_changed = 1;
        return;
    }
    pd->status = QX_PD_UNPLUGGED;
    qx_printk_level("qx_ddf_cfg: *** pDisk[%d] holds vdisk ref %Xh, which the members that stayed no longer hold - "
                    "not taken back\n", (int)pd->num, ref);
    qx_log_ret_printf("Error, pDrive[%d] holds vDrive ref %Xh, deleted or moved while it was away - not taken back\n",
                      (int)pd->num, ref);
    qx_log_ret_printf("  The way: -s c=4 d=%d f clears its records (what they held goes): a blank pDrive\n",
                      (int)pd->num);
}

// Member `i` of the views judged against the others and held out where it is stale: its held_stale.
// Judged only where a member written since it left disagrees and none such agrees: a member taken for
// stale wrongly would keep a drive's data from the host.
uint8_t judge(zid* z, const member_view* view, uint32_t n, uint32_t i, pdisk* pd) {
    // A member that refused a take-back keeps the records and the intent of the change it took back: the
    // intent's settling gives it the outcome the others hold, where holding it out would keep it so.
    if (!view[i].sound || view[i].intent) return 0;
    uint32_t ref = 0;
    uint8_t kind = 0;
    bool agreed = false;
    for (uint32_t j = 0; j < n && !agreed; j++) {
        if (j == i || !view[j].sound || !written_since_away(&view[j], &view[i])) continue;
        uint8_t k = 0;
        const uint32_t r = disagreement(&view[i], &view[j], &k);
        agreed = r == 0;
        if (r != 0 && (ref == 0 || k == QX_PD_STALE_HELD)) {
            ref = r;
            kind = k;
        }
    }
    if (agreed || ref == 0) return 0;
    hold_out(z, pd, ref, kind);
    return kind;
}

bool in_scan(const zid* z, const pdisk* pd, uint32_t p) {
    return pd->status < QX_REF_PENDING && pd->status != QX_PD_UNPLUGGED && z->pd_order[p] < QX_REF_PENDING;
}

// One block for the views of `n` members and the pdisk saved around each read: null when fewer than two
// members have nothing to compare, or (said) without memory; the members are then left unjudged.
uint8_t* views_alloc(uint32_t n, member_view** view, pdisk** saved) {
    if (n < 2) return nullptr;
    const uint32_t bytes = n * (uint32_t)sizeof(member_view) + (uint32_t)sizeof(pdisk);
    uint8_t* block = static_cast<uint8_t*>(qx_wrap_malloc(nullptr, bytes, QX_MEM_LARGE, 1));
    if (!block) {
        qx_printk_level("qx_ddf_cfg: ** warning, no memory to compare the members' records\n");
        return nullptr;
    }
    *view = reinterpret_cast<member_view*>(block);
    *saved = reinterpret_cast<pdisk*>(block + n * sizeof(member_view));
    return block;
}

}  // namespace

int32_t qx_ddf_hold_stale_members(zid* z) {
    if (!z || z->mode != QX_ENGINE_TIERING) return 0;
    uint32_t slot[QX_MAX_PDISKS];
    uint32_t n = 0;
    for (uint32_t p = 0; p < QX_MAX_PDISKS; p++) {
        if (!in_scan(z, &z->pdisks[p], p)) continue;
        z->pdisks[p].held_stale = 0;
        slot[n++] = p;
    }
    member_view* view = nullptr;
    pdisk* saved = nullptr;
    uint8_t* block = views_alloc(n, &view, &saved);
    if (!block) return 0;
    for (uint32_t i = 0; i < n; i++) read_view(z, &z->pdisks[slot[i]], saved, &view[i]);
    int32_t held = 0;
    for (uint32_t i = 0; i < n; i++)
        if (judge(z, view, n, i, &z->pdisks[slot[i]]) == QX_PD_STALE_HELD) held++;
    qx_wrap_dealloc(nullptr, block);
    return held;
}

int32_t qx_ddf_judge_arriving_member(zid* z, pdisk* pd) {
    if (!z || !pd || z->mode != QX_ENGINE_TIERING) return 0;
    pd->held_stale = 0;
    uint32_t slot[QX_MAX_PDISKS];
    uint32_t n = 0;
    slot[n++] = pd->num;
    for (uint32_t p = 0; p < QX_MAX_PDISKS; p++) {
        const pdisk* o = &z->pdisks[p];
        if (p != pd->num && (o->status == QX_PD_CONFIGURED || o->status == QX_PD_INITIALISED) && !o->held_stale)
            slot[n++] = p;
    }
    member_view* view = nullptr;
    pdisk* saved = nullptr;
    uint8_t* block = views_alloc(n, &view, &saved);
    if (!block) return 0;
    read_view(z, pd, saved, &view[0]);
    bool configured = false;  // members that stayed read only where the arriving one holds devices
    for (uint32_t i = 0; i < DDF_VDCONFIG_MAX; i++) configured = configured || qx_ddf_ref_valid(view[0].own_vref[i]);
    for (uint32_t i = 1; configured && i < n; i++) read_view(z, &z->pdisks[slot[i]], saved, &view[i]);
    const uint8_t kind = configured ? judge(z, view, n, 0, pd) : 0;
    qx_wrap_dealloc(nullptr, block);
    return kind;
}
