// Member scan: what one member's metadata says (its own fields, the tier devices and drives it holds, the
// root's discovery lists), the quick readers of a member's own refs, the PD entry checks, and the import
// of everything found. Reads only; outside input throughout, so every count is bounded by its array.
#include <cstring>

#include "qx_ddf_io.h"
#include "qx_ddf_layout.h"
#include "qx_engine.h"
#include "qx_error.h"
#include "qx_hlun.h"
#include "qx_import.h"
#include "qx_mgmt.h"

namespace {

constexpr uint32_t kConfigMount = 239;      // an unconfigured member whose PD data asks to be shown whole
constexpr uint32_t kConfigVdiskMember = 15;
constexpr uint32_t kConfigRefMissing = 3;
constexpr uint8_t kTierFlagTdisk = 2;
constexpr uint8_t kTierFlagStandalone = 253;
constexpr uint8_t kNoByte = 0xFF;
constexpr uint32_t kPdTypeConfigured = 2;
constexpr uint32_t kSingleMappingBytes = QX_LOOKASIDE_ELEMENT_BYTES;

ddf_pd_entry* pd_entries(zid* z) { return static_cast<ddf_pd_entry*>(z->ddf_pd_entries); }
ddf_vd_entry* vd_entries(zid* z) { return static_cast<ddf_vd_entry*>(z->ddf_vd_entries); }
tdentry* td_entries(zid* z) { return static_cast<tdentry*>(z->ddf_td_entries); }
ddf_vdconfig_record* vd_config(zid* z) { return static_cast<ddf_vdconfig_record*>(z->ddf_vdconfig_record); }

void fill_scan_tables(zid* z) {
    memset(z->ddf_pd_entries, 0xFF, sizeof(ddf_pd_entry) * DDF_MAX_PD_ENTRIES);
    memset(z->ddf_vd_entries, 0xFF, sizeof(ddf_vd_entry) * DDF_MAX_VD_ENTRIES);
    memset(z->ddf_td_entries, 0xFF, sizeof(tdentry) * DDF_MAX_TDENTRIES);
}

// Index of the one entry holding `ref`, -1 when none or several.
int32_t single_pd_entry(const ddf_pd_entry* e, uint32_t ref) {
    int32_t found = -1, n = 0;
    for (uint32_t i = 0; i < DDF_MAX_PD_ENTRIES; i++)
        if (e[i].ref == ref) {
            found = (int32_t)i;
            n++;
        }
    return n == 1 ? found : -1;
}

int32_t single_vd_entry(const ddf_vd_entry* e, uint32_t ref) {
    int32_t found = -1, n = 0;
    for (uint32_t i = 0; i < DDF_MAX_VD_ENTRIES; i++)
        if (!qx_ddf_guid_is_empty(e[i].guid) && qx_ddf_guid_ref(e[i].guid) == ref) {
            found = (int32_t)i;
            n++;
        }
    return n == 1 ? found : -1;
}

// The devices this member's VD entries show on a host LUN of their own (status mounted), by number: a
// start keeps their LUNs in order before their own members come (qx_prep_host_luns).
void note_shown_devices(zid* z, const pdisk* pd, const ddf_vd_entry* vde) {
    if (pd->foreign) return;
    for (uint32_t k = 0; k < DDF_MAX_VD_ENTRIES && k < QX_MAX_VDISKS; k++) {
        if (qx_ddf_guid_is_empty(vde[k].guid) || vde[k].number != k) continue;
        if ((vde[k].state & 7u) != QX_VD_STATUS_MOUNTED) continue;
        const uint32_t ref = qx_ddf_guid_ref(vde[k].guid);
        if (qx_ddf_ref_valid(ref) && !qx_ddf_ref_valid(z->shown_vrefs[k])) z->shown_vrefs[k] = ref;
    }
}

// The controller record: this engine's (counts and switches) or another maker's (foreign member).
void take_controller(zid* z, pdisk* pd) {
    const ddf_controller* c = static_cast<const ddf_controller*>(z->ddf_controller);
    if (c->vendor_id == DDF_VENDOR_ID) {
        z->ddf_found_own++;
        z->ctl_numt = (uint8_t)c->numt;
        z->ctl_numv = (uint8_t)c->numv;
        z->ctl_nump = (uint8_t)c->nump_used;
        if (c->load_on_crc_error < 2) pd->load_on_crc_error = c->load_on_crc_error;
        if (c->root_byte < 2) z->load_on_error = c->root_byte;
        if (c->stop_on_error < 2) z->stop_on_error = c->stop_on_error;
        if (c->vmap_update_disable < 2) z->vmap_ddf_update_disable = c->vmap_update_disable;
        return;
    }
    if (z->foreign_vendor_id == 0 && z->foreign_device_id == 0) {
        z->foreign_vendor_id = c->vendor_id;
        z->foreign_device_id = c->device_id;
    }
    pd->foreign = 1;
    z->nump_foreign++;
}

// A member without records draws its ref when it is bound, before the scan has read the refs the others
// carry: one that drew the ref a scanned member carries draws again, since lookups by ref cannot tell the
// two apart (the drive whose member carries it would find neither).
void redraw_clashing_refs(zid* z, uint32_t slot, uint32_t ref) {
    for (uint32_t p = 0; p < qx_pdisk_slots(z); p++) {
        const pdisk* other = &z->pdisks[p];
        if (p == slot || other->ref != ref || z->pd_order[p] == ref) continue;
        if (other->status == QX_PD_UNUSED || other->status == QX_PD_UNPLUGGED) continue;
        qx_assign_pdisk_ref(z, p);
        qx_printk_level("qx_ddf_cfg: pdisk[%u] ref %Xh is pdisk[%u]'s: drew %Xh\n", p, ref, slot, z->pdisks[p].ref);
    }
}

void take_pd_data(zid* z, pdisk* pd, uint32_t slot) {
    const ddf_pd_data* d = static_cast<const ddf_pd_data*>(z->ddf_pd_data);
    pd->status = QX_PD_INITIALISED;
    pd->config = 0;
    pd->esp_error = d->esp_error == kNoByte ? 0 : d->esp_error;
    pd->media = d->ssd == 1 ? QX_MEDIA_SSD : 0;
    uint8_t f = d->cntrl;
    pd->visible_to_host = f & DDF_PD_CNTRL_VISIBLE_TO_HOST ? 1 : 0;
    pd->vmapcnt_off_mode = f & DDF_PD_CNTRL_VMAPCNT_OFF_MODE ? 1 : 0;
    pd->ddf_vmap_cnt_disable = f & DDF_PD_CNTRL_VMAP_CNT_DISABLE ? 1 : 0;
    pd->ddf_mount = (f & DDF_PD_CNTRL_MOUNT) && !(f & DDF_PD_CNTRL_REMAP_CON) ? 1 : 0;
    pd->ddf_remap = f & DDF_PD_CNTRL_REMAP ? 1 : 0;
    pd->ddf_remap_con = f & DDF_PD_CNTRL_REMAP_CON ? 1 : 0;
    pd->remap_off = d->remap_off;
    pd->remap_tresh = d->remap_tresh;
    if (pd->ddf_mount) pd->config = kConfigMount;
    if (pd->vmapcnt_off_mode) {
        pd->exclude = 0;
        z->controller_type = 3;
    }
    if (d->max_transfer_size != 0 && d->max_transfer_size != QX_NO_REF) pd->max_transfer_size = d->max_transfer_size;
    if (d->ref != pd->ref) pd->ref = d->ref;
    z->pd_order[slot] = pd->ref;
    redraw_clashing_refs(z, slot, pd->ref);
}

// Slot of another member already entered with `ref`, -1 when none. Lookups by ref cannot tell two
// members apart, so a clone of a scanned member must never be entered under the same ref.
int32_t ref_entered_elsewhere(const zid* z, uint32_t slot, uint32_t ref) {
    if (!qx_ddf_ref_valid(ref)) return -1;
    for (uint32_t p = 0; p < QX_MAX_PDISKS; p++)
        if (p != slot && z->pd_order[p] == ref) return (int32_t)p;
    return -1;
}

// A member whose PD data names the ref of a member scanned before it: refused, not entered, never written.
void refuse_duplicate_ref(zid* z, pdisk* pd, uint32_t slot, uint32_t ref, int32_t holder) {
    qx_printk_level("qx_ddf_cfg: *** pdisk[%u] refused: pdisk ref %Xh already held by pdisk[%d]\n", slot, ref,
                    (int)holder);
    qx_log_ret_printf("pdisk[%u] refused: pdisk ref %Xh already held by pdisk[%d]\n", slot, ref, (int)holder);
    pd->ddf_bad_ref++;
    pd->status = QX_PD_ERROR_FAILED;
    pd->config = QX_FAILED;
    z->pd_order[slot] = 0;
}

// Steps 1-8: anchor, header, controller and PD data; 1 to go on, else the scan's result.
int32_t scan_own_records(zid* z, pdisk* pd, uint32_t slot, int32_t* result) {
    int32_t rc = qx_ddf_read_anchor(z, pd, z->ddf_buf);
    if (rc < 0) {
        qx_printk_level("  *** DDF read error - Anchor\n");
        *result = rc;
        return 0;
    }
    const ddf_header* a = static_cast<const ddf_header*>(z->ddf_anchor);
    if (a->signature != DDF_ANCHOR_SIG) {
        qx_printk_level("qx_ddf_cfg: pdisk[%u] No valid DDF header found: sig=0x%x\n", slot, a->signature);
        z->pd_order[slot] = 0;
        z->nump_new++;
        pd->config = 0;
        *result = 0;
        return 0;
    }
    if (a->pri_hdr_lba == 0 || a->pri_hdr_lba == ~0ull) {
        qx_printk_level("qx_ddf_cfg: Anchor Signature Detected in p%d Last Sector, but PriHdr not initialized\n", (int)slot);
        pd->config = 0;
        *result = 0;
        return 0;
    }
    *result = QX_ERROR_INVALID;
    pd->layout_version = qx_ddf_layout_version(a->ddf_rev);
    pd->ddf_prihdr = a->pri_hdr_lba;
    if (qx_ddf_read_header(z, pd, z->ddf_buf) < 0) {
        qx_printk_level("qx_ddf_cfg: *** error reading Primary Header\n");
        return 0;
    }
    if (qx_ddf_set_section_offsets(pd, static_cast<const ddf_header*>(z->ddf_primary_hdr)) != 0) {
        qx_printk_level("qx_ddf_cfg: *** error initializing Primary Header offsets\n");
        return 0;
    }
    if (qx_ddf_read_controller(z, pd, z->ddf_buf) < 0) {
        qx_printk_level("qx_ddf_cfg: *** DDF read size error - PD controller\n");
        return 0;
    }
    take_controller(z, pd);
    if (qx_ddf_read_pddata(z, pd, z->ddf_buf) < 0) {
        qx_printk_level("*** DDF error - PD data\n");
        return 0;
    }
    const ddf_pd_data* d = static_cast<const ddf_pd_data*>(z->ddf_pd_data);
    if (d->signature != DDF_PDDATA_SIG) {
        qx_printk_level("*** DDF invalid header %Xh - PD data\n", d->signature);
        return 0;
    }
    int32_t holder = ref_entered_elsewhere(z, slot, d->ref);
    if (holder >= 0) {
        refuse_duplicate_ref(z, pd, slot, d->ref, holder);
        return 0;
    }
    take_pd_data(z, pd, slot);
    return 1;
}

// Steps 9-12: the member's own PD entry; 1 when it is configured, else the scan's result.
int32_t scan_pd_entry(zid* z, pdisk* pd, int32_t* result) {
    *result = QX_ERROR_INVALID;
    if (qx_ddf_read_pd_records(z, pd, z->ddf_buf, pd_entries(z)) < 0) {
        qx_printk_level("*** DDF read size error - PD records and entries\n");
        return 0;
    }
    if (static_cast<const ddf_section_header*>(z->ddf_pd_record)->signature != DDF_PDRECORDS_SIG) {
        qx_printk_level("*** DDF invalid header - PD Records\n");
        *result = 0;
        return 0;
    }
    if (z->display_lvl >= 1) qx_printk_level("        Checking for pddata->ref %xh in the entries table\n", pd->ref);
    int32_t k = single_pd_entry(pd_entries(z), pd->ref);
    if (k < 0) {
        pd->status = pd->config = kConfigRefMissing;
        qx_printk_level("*** DDF pdisk_ref %Xh not found\n", pd->ref);
        return 0;
    }
    const ddf_pd_entry* e = &pd_entries(z)[k];
    qx_ddf_import_pd_state(e, pd);
    pd->pd_entry_found = 1;
    if (z->display_lvl >= 1) {
        qx_printk_level("        PD ref match found in PD entry in record #%d\n", (int)k);
        qx_printk_level("           type = %u  state = %x  cfg_sectors = %llxh\n", e->type, e->state,
                        (unsigned long long)e->cfg_size);
    }
    // An initialised member keeps its ref entered: every metadata write builds the PD entries from the
    // entered refs, and one without its own entry is a member the next start no longer knows.
    if (!(e->type & kPdTypeConfigured)) {
        if (pd->status == 0) z->nump_unconfig++;
        pd->status = QX_PD_INITIALISED;
        z->nump_f++;
        *result = 0;
        return 0;
    }
    pd->ddf_state = e->state;
    pd->ddf_type = e->type;
    pd->type = (uint8_t)(e->type >> 12);
    pd->status = QX_PD_CONFIGURED;
    pd->config = kConfigVdiskMember;
    qx_dec_dev_count("nump_left", &z->nump_left);
    z->nump_config++;
    return 1;
}

void add_ref(uint32_t* list, uint8_t* count, uint32_t max, uint32_t ref) {
    for (uint32_t i = 0; i < *count && i < max; i++)
        if (list[i] == ref) return;
    if (*count < max) list[(*count)++] = ref;
}

}  // namespace

void qx_ddf_set_anchor_lbas(pdisk* pd) {
    uint32_t big = pd->ddf_secsize ? pd->ddf_secsize : pd->secsize;
    pd->ddf_anchor = qx_round_down_ratio(pd->raw_size - 1, pd->secsize, big);
    pd->anchor2_lba = qx_round_down_ratio(pd->raw_size - QX_DDF_ANCHOR2_BELOW_END, pd->secsize, big);
}

// A member's page-map and counter places for one drive; false (and the member refused: not imported,
// never written) when they do not fit its metadata layout.
bool qx_ddf_take_member_offsets(zid* z, pdisk* pd, const tdentry* e) {
    qx_load_vmap_offsets(pd, e);
    uint32_t failures = qx_ddf_check_layout(pd);
    if (failures == 0) {
        if (z->display_lvl >= 1) qx_syslog_pdisk_ddf_layout(z, pd);
        return true;
    }
    qx_syslog_pdisk_ddf_layout(z, pd);
    qx_printk_level("qx_ddf_cfg: *** pdisk[%d] refused: page map or counters of tdisk ref %Xh outside its metadata "
                    "layout (%u errors)\n",
                    (int)pd->num, e->ref, failures);
    qx_log_ret_printf("pdisk[%d] refused: page map or counters of tdisk ref %Xh outside its metadata layout\n",
                      (int)pd->num, e->ref);
    pd->status = QX_PD_ERROR_FAILED;
    pd->config = QX_FAILED;
    return false;
}

int32_t qx_ddf_free_tdisk_slot(zid* z) {
    for (uint32_t t = 0; t < QX_MAX_TDISKS; t++)
        if (!qx_ddf_ref_valid(z->tdisks[t].tref)) return (int32_t)t;
    return -1;
}

int32_t qx_ddf_free_vdisk_slot(zid* z) {
    for (uint32_t v = 0; v < QX_MAX_VDISKS; v++)
        if (!qx_ddf_ref_valid(z->vdisks[v].vref)) return (int32_t)v;
    return -1;
}

int32_t qx_ddf_scan_pdisk(zid* z, pdisk* pd, uint32_t slot) {
    if (!z || !pd || slot >= QX_MAX_PDISKS) return QX_ERROR_INVALID;
    if (pd->status == QX_PD_UNUSED) {
        qx_printk_level("ddf scan: skipped %d ... st=%d\n", (int)slot, -1);
        return 0;
    }
    qx_printk_level("qx_ddf_cfg: --------------------------------------\n");
    qx_printk_level("qx_ddf_cfg:      Scanning DDF on pDisk[%d]\n", (int)slot);
    fill_scan_tables(z);
    qx_ddf_set_anchor_lbas(pd);
    if (z->display_lvl >= 1)
        qx_printk_level("qx_ddf_cfg: Scanning for Anchor DDF Sector on p[%d] @0x%llx\n", (int)slot,
                        (unsigned long long)pd->ddf_anchor);
    int32_t result = 0;
    if (!scan_own_records(z, pd, slot, &result)) return result;
    if (!scan_pd_entry(z, pd, &result)) return result;
    if (qx_ddf_read_vd_records(z, pd, z->ddf_buf, vd_entries(z)) < 0) {
        qx_printk_level("*** DDF read size error - VD records and entries\n");
        return QX_ERROR_INVALID;
    }
    note_shown_devices(z, pd, vd_entries(z));
    if (z->numv_f >= QX_MAX_VDISKS) {
        qx_printk_level("qx_ddf: *** exceeded max VD count %d, cannot register\n", (int)QX_MAX_VDISKS);
        z->nump_f++;
        return 0;
    }
    if (qx_ddf_read_vd_config(z, pd, z->ddf_buf) < 0) {
        qx_printk_level("*** DDF read size error - VD config\n");
        return QX_ERROR_INVALID;
    }
    if (z->vmap_member < 0 && vd_config(z)[0].signature == DDF_VDCONFIG_SIG &&
        vd_config(z)[0].tier_config == kTierFlagTdisk)
        z->vmap_member = (int32_t)slot;
    if (qx_ddf_parse_vd_entries(z, pd, pd_entries(z), vd_entries(z), td_entries(z), z->ddf_buf) < 0)
        return QX_ERROR_INVALID;
    z->nump_f++;
    return 1;
}

namespace {

// A tier device already known gains this member.
int32_t known_vdisk(zid* z, pdisk* pd, vdisk* vd, const ddf_vdconfig_record* r, tdentry* tde) {
    if (vd->numpdisks_found < QX_MAX_VDISK_MEMBERS) {
        vd->disk_map[vd->numpdisks_found] = pd->ref;
        qx_inc_dev_count("vdisk numpdisks_found", &vd->numpdisks_found);
    } else {
        // Cloned members carrying one VD GUID: the member map is full, the extra member is a bad ref.
        qx_printk_level("qx_ddf: *** vdisk[%d] member map full, pdisk[%d] counted as bad ref\n", (int)vd->num,
                        (int)pd->num);
        pd->ddf_bad_ref++;
    }
    if (!pd->foreign) vd->config = r->tier_config;
    pd->tnum = (int32_t)QX_NONE;
    if (r->tier_config != kTierFlagTdisk || pd->foreign || vd->tdref >= QX_MAX_TDISKS) return 0;
    pd->tnum = vd->tdref;
    if (qx_ddf_read_vslog(z, pd, z->ddf_buf, tde) < 0) {
        qx_printk_level("*** DDF read size error - VS Records\n");
        return QX_ERROR_INVALID;
    }
    uint32_t tref = z->tdisks[vd->tdref].tref;
    for (uint32_t k = 0; k < DDF_MAX_TDENTRIES; k++)
        if (tde[k].ref == tref) {
            qx_ddf_take_member_offsets(z, pd, &tde[k]);  // a refused member is left out, the parse goes on
            break;
        }
    return 0;
}

// The slot a tier device seen for the first time takes: the number its own VD entry keeps (entries are
// written at their device's number), so that a line or a script naming the device by number names it
// after a start or a rescan as before; a member of another maker's configuration, an entry that keeps no
// number and a number another device holds take the first free slot, as records of old kept none.
int32_t vdisk_slot_for(zid* z, const pdisk* pd, uint32_t vref, const ddf_vd_entry* vde) {
    int32_t k = single_vd_entry(vde, vref);
    if (pd->foreign || k < 0 || vde[k].number != (uint32_t)k) return qx_ddf_free_vdisk_slot(z);
    if (!qx_ddf_ref_valid(z->vdisks[k].vref)) return k;
    int32_t slot = qx_ddf_free_vdisk_slot(z);
    qx_printk_level("qx_ddf_cfg: ** warning, vdisk ref %Xh keeps number %d, held by vdisk ref %Xh: numbered %d\n", vref,
                    (int)k, z->vdisks[k].vref, (int)slot);
    return slot;
}

// A tier device seen for the first time; -22 when no slot is free.
int32_t new_vdisk(zid* z, pdisk* pd, uint32_t vref, const ddf_vdconfig_record* r, uint32_t index,
                  const ddf_vd_entry* vde) {
    int32_t slot = vdisk_slot_for(z, pd, vref, vde);
    if (slot < 0) {
        qx_printk_level("*** vdisk creation error - no unconfigured vdisk slots available\n");
        return QX_ERROR_INVALID;
    }
    if (pd->vdisks >= QX_MAX_VDISKS)
        qx_printk_level("qx_ddf_cfg: ** warning, numvdisks %d detected exceeds max allowed for pdisk[%d]\n",
                        (int)pd->vdisks, (int)pd->num);
    add_ref(pd->vrefs, &pd->vdisks, QX_MAX_VDISKS, vref);
    vdisk* vd = &z->vdisks[slot];
    vd->vref = vref;
    memcpy(vd->ddf_guid, r->guid, sizeof vd->ddf_guid);
    if (z->numv_f < QX_MAX_VDISKS) z->vdisks_found[z->numv_f] = vref;
    int32_t k = single_vd_entry(vde, vref);
    if (k >= 0) {
        vd->state3 = vde[k].state & 7u;
        vd->nump = (uint8_t)(r->primary_element_count <= QX_MAX_VDISK_MEMBERS ? r->primary_element_count : 0);
        vd->mode = r->raid_level;
        if (r->vd_byte == 1) vd->mount = 1;
        if (!pd->foreign) {
            vd->config = r->tier_config;
            if (r->tier_config == kTierFlagStandalone)
                qx_printk_level("       ~~ vDisk not a tdisk member\n");
            else if (r->tier < 2)
                vd->tier = r->tier;
        }
    }
    if (pd->foreign) {
        vd->foreign = 1;
        if (k >= 0) vd->foreign_num = (uint8_t)vde[k].number;
        qx_inc_dev_count("nummddisks_found", &z->nummddisks_found);
    }
    if (pd->media == QX_MEDIA_SSD) vd->ssd = 1;
    vd->disk_map[0] = pd->ref;
    vd->numpdisks_found = 1;
    vd->vdcfg_index = (uint8_t)index;
    qx_inc_dev_count("numvdisks_found", &z->numv_f);
    if (z->display_lvl >= 1) {
        qx_printk_level("  {%d} ref = %x nump_vd = %u raid_lvl = %u raid_qual = %u strip_size = %u bytes\n", (int)index,
                        vref, r->primary_element_count, r->raid_level, r->qualifier, 512u << (r->stripe_size & 15));
        qx_printk_level("        VD size = %llxh pdisk_part_size = %llxh tdisk_flag=%x\n", (unsigned long long)r->vd_size,
                        (unsigned long long)r->extent_size, r->tier_config);
    }
    return slot;
}

// Binds the member to the drive slot `tn` for one tier of the entry.
void bind_entry_tier(zid* z, pdisk* pd, const tdentry* e, uint32_t tier, uint32_t config, bool new_drive) {
    int32_t tn = qx_find_tdisk_by_ref(z, e->ref);
    if (tn < 0) {
        qx_printk_level("qx_ddf_cfg: *** error, multiple tdisk ref %Xh detected\n", e->ref);
        return;
    }
    if (tn >= (int32_t)QX_MAX_TDISKS) return;
    tdisk* td = &z->tdisks[tn];
    pd->tnum = tn;
    pd->config = new_drive ? e->mode : config;
    if (td->vdisks_found[tier] != e->vref[tier]) {
        td->vdisks_found[tier] = e->vref[tier];
    }
    qx_ddf_take_member_offsets(z, pd, e);
}

}  // namespace

int32_t qx_ddf_parse_td_entries(zid* z, pdisk* pd, const tdentry* entries, uint32_t vref, uint32_t vnum) {
    for (uint32_t k = 0; k < DDF_MAX_TDENTRIES; k++) {
        const tdentry* e = &entries[k];
        if (e->ref == QX_NO_REF || (e->vref[0] != vref && e->vref[1] != vref)) continue;
        qx_printk_level("qx_ddf_cfg: parsing tdentry[%d]: ref=%Xh [%Xh] vmap[%u,%u] cnt[%u,%u] vd[%Xh, %Xh] vref=%Xh\n",
                        (int)k, e->ref, e->mode, e->vmap_lba_off, e->vmap_bytes, e->cnt_lba_off, e->cnt_bytes,
                        e->vref[0], e->vref[1], vref);
        if (pd->tdisks >= QX_MAX_TDISKS) {
            qx_printk_level("qx_ddf_cfg: ** warning, number of tdisks %d exceeds allowed maximum for pdisk[%d]\n",
                            (int)pd->tdisks, (int)pd->num);
        } else {
            qx_printk_level("qx_ddf_cfg: new tdisk entry found: %d: %Xh\n", (int)pd->tdisks, e->ref);
            add_ref(pd->trefs, &pd->tdisks, QX_MAX_TDISKS, e->ref);
        }
        int32_t held = qx_ddf_ref_valid(e->ref) ? qx_ddf_tdisk_ref_used(z, e->ref) : QX_ERROR_INVALID;
        if (held == 0 && z->numt_f < QX_MAX_TDISKS) {
            // Entry k of the log describes drive k: the drive keeps its number, unless another holds it.
            int32_t slot = (int32_t)k;
            if (qx_ddf_ref_valid(z->tdisks[k].tref)) {
                slot = qx_ddf_free_tdisk_slot(z);
                qx_printk_level("qx_ddf_cfg: ** warning, tdisk ref %Xh keeps number %d, held by tdisk ref %Xh: "
                                "numbered %d\n", e->ref, (int)k, z->tdisks[k].tref, (int)slot);
            }
            if (slot < 0) {
                qx_printk_level("*** tdisk creation error - all available tdisks are configured\n");
                return QX_ERROR_GENERIC;
            }
            tdisk* td = &z->tdisks[slot];
            td->tref = e->ref;
            z->tdisks_found[slot] = e->ref;
            td->load_on_error = z->load_on_error;
            td->status = QX_TD_CREATED;
            for (uint32_t t = 0; t < 2; t++)
                if (qx_ddf_ref_valid(e->vref[t]) && e->vref[t] != kNoByte && e->vref[t] == vref)
                    bind_entry_tier(z, pd, e, t, 0, true);
            if (vnum < QX_MAX_VDISKS) z->vdisks[vnum].tdref = (uint8_t)slot;
            qx_inc_dev_count("numtdisks_found", &z->numt_f);
        } else if (held == 1) {
            // Both tier positions: a single drive may keep its device in the slow slot (numv 1), and a
            // member recording it must count as the drive's own even when another member's older entry
            // made the drive first, or the members' disagreement goes unseen.
            for (uint32_t t = 0; t < 2; t++)
                if (e->vref[t] == vref) bind_entry_tier(z, pd, e, t, QX_MODE_TIERED, false);
            int32_t tn = qx_find_tdisk_by_ref(z, e->ref);
            if (vnum < QX_MAX_VDISKS && tn >= 0 && tn < (int32_t)QX_MAX_TDISKS) z->vdisks[vnum].tdref = (uint8_t)tn;
        } else {
            qx_printk_level("qx_ddf_cfg: *** error, duplicate or invalid tdisk ref=%x vref=%x pdisk=%d rc=%d\n", e->ref,
                            vref, (int)pd->num, (int)held);
        }
    }
    return 0;
}

int32_t qx_ddf_parse_vd_entries(zid* z, pdisk* pd, const ddf_pd_entry*, const ddf_vd_entry* vde, tdentry* tde,
                                uint8_t*) {
    uint32_t count = pd->vdcfg_count < DDF_VDCONFIG_MAX ? pd->vdcfg_count : DDF_VDCONFIG_MAX;
    for (uint32_t i = 0; i < count; i++) {
        const ddf_vdconfig_record* r = &vd_config(z)[i];
        if (r->signature != DDF_VDCONFIG_SIG) continue;
        // A member back from away whose drives the others deleted or changed: its devices are the
        // stand-alone devices the others hold, not tiers of the drive it remembers.
        ddf_vdconfig_record alone;
        if (pd->held_stale == QX_PD_STALE_DRIVES && r->tier_config == kTierFlagTdisk) {
            memcpy(&alone, r, sizeof alone);
            alone.tier_config = kTierFlagStandalone;
            r = &alone;
        }
        uint32_t vref = qx_ddf_guid_ref(r->guid);
        int32_t holders = qx_ddf_ref_count_vdisks(z, vref);
        if (holders >= 2 || holders < 0) {
            qx_printk_level("qx_ddf: *** bad vref from guid\n");
            pd->ddf_bad_ref++;
            return QX_ERROR_INVALID;
        }
        if (holders == 1) {
            int32_t v = qx_find_vdisk_by_ref(z, vref);
            if (v < 0 || v >= (int32_t)QX_MAX_VDISKS) return QX_ERROR_INVALID;
            if (known_vdisk(z, pd, &z->vdisks[v], r, tde) < 0) return QX_ERROR_INVALID;
            continue;
        }
        int32_t v = new_vdisk(z, pd, vref, r, i, vde);
        if (v < 0) return QX_ERROR_INVALID;
        if (r->tier_config != kTierFlagTdisk || pd->foreign) continue;
        if (z->display_lvl >= 1) qx_printk_level("        tDisk TD flag set = %x, tiernum = %x\n", r->tier_config, r->tier);
        if (qx_ddf_read_vslog(z, pd, z->ddf_buf, tde) < 0) {
            qx_printk_level("*** DDF read size error - VS Records\n");
            return QX_ERROR_INVALID;
        }
        qx_ddf_parse_td_entries(z, pd, tde, vref, (uint32_t)v);
    }
    return 0;
}

// This engine writes no metadata of its own below a foreign configuration's primary header (the metadata
// volumes of foreign RAID sets keep theirs at the member's end like any member), so there is nothing to
// find there: a foreign member's extended region is reported as empty.
int32_t qx_ddf_scan_extended(zid* z, pdisk* pd) {
    if (!z || !pd || !pd->foreign) return QX_ERROR_INVALID;
    qx_printk_level("      Scanning Extended DDF Region for Quolbex Parameters\n");
    qx_printk_level("        No MD vDisk DDF header found in extended DDF: 0x%x\n", 0u);
    return 0;
}

namespace {

// The PD data of a member by the quick path; true when it was read (its record in the root's copy).
bool quick_pd_data(zid* z, pdisk* pd, const char* no_anchor, uint32_t* fail) {
    if (pd->num >= QX_MAX_PDISKS)
        qx_printk_level("qx_ddf_cfg: --- Scanning pDisk ref on temp pDisk...\n");
    else
        qx_printk_level("qx_ddf_cfg: --- Scanning for pDisk ref on pDisk[%d]...\n", (int)pd->num);
    *fail = QX_NO_REF;
    qx_ddf_set_anchor_lbas(pd);
    int32_t rc = qx_ddf_read_anchor(z, pd, z->ddf_buf);
    if (rc < 0) {
        qx_printk_level("qx_ddf_cfg: *** DDF read error %d - Anchor\n", (int)rc);
        return false;
    }
    const ddf_header* a = static_cast<const ddf_header*>(z->ddf_anchor);
    if (a->signature != DDF_ANCHOR_SIG) {
        qx_printk_level(no_anchor, a->signature);
        return false;
    }
    if (a->pri_hdr_lba == 0 || a->pri_hdr_lba == ~0ull) {
        qx_printk_level("qx_ddf_cfg: Anchor Signature Detected in p%d Last Sector, but not fully initialized. No PD "
                        "Ref present.\n",
                        (int)pd->num);
        return false;
    }
    *fail = 0;
    pd->layout_version = qx_ddf_layout_version(a->ddf_rev);
    pd->ddf_prihdr = a->pri_hdr_lba;
    if (qx_ddf_read_header(z, pd, z->ddf_buf) < 0) {
        qx_printk_level("qx_ddf_cfg: *** error reading Primary Header. Cannot get PD Ref.\n");
        return false;
    }
    if (qx_ddf_set_section_offsets(pd, static_cast<const ddf_header*>(z->ddf_primary_hdr)) != 0) {
        qx_printk_level("qx_ddf_cfg: *** error initializing Primary Header offsets\n");
        return false;
    }
    if (qx_ddf_read_pddata(z, pd, z->ddf_buf) < 0) {
        qx_printk_level("qx_ddf_cfg: *** DDF error - PD data\n");
        return false;
    }
    const ddf_pd_data* d = static_cast<const ddf_pd_data*>(z->ddf_pd_data);
    if (d->signature != DDF_PDDATA_SIG) {
        qx_printk_level("qx_ddf_cfg: *** DDF invalid header %x - PD data\n", d->signature);
        return false;
    }
    return true;
}

}  // namespace

uint32_t qx_ddf_get_pdref(zid* z, pdisk* pd) {
    if (!z || !pd) return QX_NO_REF;
    uint32_t fail = QX_NO_REF;
    if (!quick_pd_data(z, pd, "qx_ddf_get_pdref: No valid DDF header found: sig=%Xh\n", &fail)) return fail;
    uint32_t ref = static_cast<const ddf_pd_data*>(z->ddf_pd_data)->ref;
    qx_printk_level("qx_ddf_cfg: pDisk[%d] DDF ref read from disk: %Xh\n", (int)pd->num, ref);
    return ref;
}

uint32_t qx_ddf_get_pdd_tref(zid* z, pdisk* pd) {
    uint32_t ref = QX_NO_REF;
    qx_ddf_read_pdd_tref(z, pd, &ref);
    return ref;
}

bool qx_ddf_read_pdd_tref(zid* z, pdisk* pd, uint32_t* tref) {
    *tref = QX_NO_REF;
    if (!z || !pd) return false;
    uint32_t fail = QX_NO_REF;
    if (!quick_pd_data(z, pd, "qx_ddf_cfg: qx_ddf_get_pdd_tref: No valid DDF header found: sig=%Xh\n", &fail))
        return false;
    *tref = static_cast<const ddf_pd_data*>(z->ddf_pd_data)->tdisk_ref;
    qx_printk_level("qx_ddf_cfg: pDisk[%d] DDF tdisk ref read from disk: %Xh\n", (int)pd->num, *tref);
    return true;
}

namespace {

// Missing and duplicated members as one configured member's records see them.
int32_t check_member_entries(zid* z, pdisk* pd, uint32_t p, int32_t* missing) {
    if (z->display_lvl >= 1) qx_printk_level("qx_ddf_cfg: Checking pDisk[%d]:%x for missing drives\n", (int)p, pd->ref);
    if (qx_ddf_read_header(z, pd, z->ddf_buf) < 0) {
        qx_printk_level("qx_ddf_cfg: *** error, DDF read  - Primary Header\n");
        return 0;
    }
    if (qx_ddf_set_section_offsets(pd, static_cast<const ddf_header*>(z->ddf_primary_hdr)) != 0) {
        qx_printk_level("qx_ddf_cfg: *** error initializing Primary Header offsets\n");
        return QX_ERROR_INVALID;
    }
    if (qx_ddf_read_pd_records(z, pd, z->ddf_buf, pd_entries(z)) < 0) {
        qx_printk_level("qx_ddf_cfg: *** error, DDF read size - PD records and entries\n");
        return QX_ERROR_INVALID;
    }
    // The helpers answer with an entry index or a verdict; only the verdicts mean duplicate or absent.
    uint32_t dup = qx_ddf_dup_pd_ref(pd_entries(z), pd->ref, DDF_MAX_PD_ENTRIES);
    if (dup == QX_DDF_REF_DUPLICATE) {
        pd->ddf_dup++;
        qx_printk_level("qx_ddf_cfg: ~~ Duplicate found in PD Entry Table: %x\n", pd->ref);
    } else if (dup == QX_DDF_PD_REF_NONE) {
        qx_printk_level("qx_ddf_cfg: pDisk[%d] not found in PD Entry Table: %x\n", (int)p, pd->ref);
        (*missing)++;
    }
    for (uint32_t k = 0; k < DDF_MAX_PD_ENTRIES; k++) {
        uint32_t r = pd_entries(z)[k].ref;
        if (!qx_ddf_ref_valid(r) || qx_zid_pdisk_slot_by_ref(z, r) >= 0) continue;
        qx_printk_level("qx_ddf: *** pdref %Xh missing from system\n", r);
        (*missing)++;
    }
    if (qx_ddf_read_vd_config(z, pd, z->ddf_buf) < 0) {
        qx_printk_level("qx_ddf_cfg: *** error, DDF read size - VD config\n");
        return QX_ERROR_INVALID;
    }
    uint32_t seq = qx_ddf_dup_vd_seq_ref(&vd_config(z)[0], pd->ref);
    if (seq == QX_DDF_REF_DUPLICATE)
        pd->ddf_dup++;
    else if (seq == QX_DDF_SEQ_REF_NONE)
        (*missing)++;
    return 0;
}

}  // namespace

int32_t qx_ddf_check_pd_entries(zid* z) {
    if (!z) return QX_ERROR_NOROOT;
    memset(z->ddf_pd_entries, 0xFF, sizeof(ddf_pd_entry) * DDF_MAX_PD_ENTRIES);
    memset(z->ddf_vd_entries, 0xFF, sizeof(ddf_vd_entry) * DDF_MAX_VD_ENTRIES);
    int32_t missing = 0;
    for (uint32_t p = 0; p < QX_MAX_PDISKS; p++) {
        pdisk* pd = &z->pdisks[p];
        if (pd->status != QX_PD_UNUSED) pd->ddf_dup = 0;
        if (pd->status != QX_PD_CONFIGURED) continue;
        int32_t rc = check_member_entries(z, pd, p, &missing);
        if (rc < 0) return rc;
    }
    z->nump_missing = (uint8_t)(missing > 255 ? 255 : missing);
    return missing;
}

void qx_ddf_check_params(zid* z) {
    if (!z) return;
    qx_printk_level("qx_ddf_cfg: Checking DDF parameters ...\n");
    qx_error_show_zid_flags(z);
    qx_syslog_zid_errors(z);
    if (z->nump_config == 0) qx_printk_level("qx_ddf_cfg: No DDF disks with configuration data found\n");
    if (z->nump_config > z->ctl_nump)
        qx_printk_level("qx_ddf_cfg: Number of configured disks has changed by %d\n", (int)(z->nump_config - z->ctl_nump));
    qx_printk_level("qx_ddf_cfg: Checking for missing drives ...\n");
    int32_t m = qx_ddf_check_pd_entries(z);
    if (m >= 1)
        qx_printk_level("qx_ddf_cfg: ~~ missing drives = %d\n", (int)m);
    else
        qx_printk_level("qx_ddf_cfg: No missing drives found\n");
}

namespace {

int32_t import_single_mode(zid* z) {
    qx_printk_level("ZID mode = single ... mounting individual disks\n");
    z->nump_used = z->nump;
    z->nump_left = 0;
    z->numt = (uint8_t)(z->nump < QX_MAX_TDISKS ? z->nump : QX_MAX_TDISKS);
    for (uint32_t i = 0; i < z->nump && i < QX_MAX_TDISKS; i++) {
        tdisk* td = &z->tdisks[i];
        pdisk* pd = &z->pdisks[i];
        td->mode = QX_MODE_SINGLE;
        td->usedsize = td->rawsize = pd->raw_size;
        td->status = QX_TD_OFFLINE;
        td->tref = pd->ref;
        td->sector_size = QX_DEFAULT_SECTOR_BYTES;
        qx_pdisk_name(td, pd, i);
        td->cvmap = static_cast<curvmap*>(qx_wrap_malloc(nullptr, kSingleMappingBytes, QX_MEM_TRACKED, 1));
        if (!td->cvmap) {
            qx_printk_level("*** error allocating memory for tdisk[%d]->curvmap\n", (int)i);
            return QX_ERROR_NOMEM;
        }
    }
    return 0;
}

}  // namespace

int32_t qx_ddf_import_config(zid* z) {
    if (!z) return QX_ERROR_NOROOT;
    if (z->mode == QX_ENGINE_PASSTHROUGH) return import_single_mode(z);
    if (z->mode == QX_ENGINE_TIERING) {
        if (z->nump_config == 0) return 0;
        qx_printk_level("Valid configuration found ... importing virtual disks\n");
        return qx_import_ddf(z);
    }
    qx_printk_level("No DDF configuration found\n");
    return 0;
}
