// Initialisers of the in-memory metadata copies.
#include "qx_ddf_init.h"

#include "qx_engine.h"
#include "qx_host.h"
#include "qx_quiesce.h"
#include "qx_vmap.h"

namespace {

const uint8_t* identity_guid() { return reinterpret_cast<const uint8_t*>(DDF_IDENTITY_GUID); }

// The header fields common to the anchor and the primary header; bytes 116-137 and 192-255 are left
// as the copy holds them.
void init_header_common(ddf_header* h, uint32_t signature, uint8_t type) {
    h->signature = signature;
    h->crc = 0;
    memcpy(h->guid, identity_guid(), DDF_GUID_BYTES);
    memcpy(h->ddf_rev, DDF_REV, 8);
    h->foreign_flag = 0;
    h->diskgrouping = 0;
    memset(h->reserved1, 0xFF, sizeof h->reserved1);
    memset(h->header_ext, 0xFF, sizeof h->header_ext);
    h->sec_hdr_lba = ~0ull;
    h->header_type = type;
    memset(h->reserved2, 0xFF, sizeof h->reserved2);
    memset(h->reserved3, 0xFF, sizeof h->reserved3);
    memset(h->reserved4, 0xFF, sizeof h->reserved4);
}

// Called for the primary header and not by init_anchor_copy, so an anchor keeps in these fields
// whatever its copy held.
void set_maxima(ddf_header* h) {
    h->max_pd_entries = DDF_MAX_PD_ENTRIES;
    h->max_vd_entries = DDF_MAX_VD_ENTRIES;
    h->max_partitions = DDF_MAX_PARTITIONS;
    h->config_record_sectors = DDF_CONFIG_RECORD_SECTORS;
    h->max_primary_elements = DDF_MAX_PRIMARY_ELEMENTS;
}

// `pri_lba` may be all ones when no member is chosen yet; qx_ddf_read_anchor treats such an anchor
// as not fully initialised. The time taken here is the one the primary header copies later, so the
// anchor has to be set up first.
void init_anchor_copy(ddf_header* a, uint64_t pri_lba) {
    init_header_common(a, DDF_ANCHOR_SIG, DDF_HEADER_TYPE_ANCHOR);
    a->sequence = 0xFFFFFFFFu;
    a->timestamp = qx_get_time();
    a->open_flag = 0xFF;
    a->pri_hdr_lba = pri_lba;
}

// Looks the drive up through the global root, not through a root passed in by the caller. Without
// a root, a drive table or a valid drive number the answer is DDF_NO_REF, so a member outside a
// drive still gets a defined reference.
uint32_t tdisk_ref_of(const pdisk* pd) {
    zid* z = qx_global_zid;
    if (!z || !z->tdisks || pd->tnum < 0 || pd->tnum >= (int32_t)QX_MAX_TDISKS) return DDF_NO_REF;
    return z->tdisks[pd->tnum].tref;
}

// Gives both absent forms, 0 and all ones, the single form all ones: the pair (0, 1234h) becomes
// (FFFFFFFFh, 1234h). boot_params_of_drive then has one value to test for.
uint32_t pref_or_none(uint32_t v) { return (v == 0 || v == 0xFFFFFFFFu) ? 0xFFFFFFFFu : v; }

}  // namespace

// Sets the identity fields alone; the rest of the controller copy stays as it was.
// qx_ddf_init_controller_meta builds the full record for a member.
void qx_ddf_init_ctlr_ids(zid* z) {
    if (!z || !z->ddf_controller) return;
    ddf_controller* c = static_cast<ddf_controller*>(z->ddf_controller);
    c->signature = DDF_CONTROLLER_SIG;
    c->crc = 0;
    memcpy(c->guid, identity_guid(), DDF_GUID_BYTES);
    c->vendor_id = DDF_VENDOR_ID;
    // Sixteen bytes padded with blanks, without a terminator: the field must not be used as a C
    // string.
    memcpy(c->product, "Brantlock       ", 16);
}

// The anchor copy belongs to the root and is shared by the members, so it has to be written out
// before this is called for the next one.
void qx_ddf_init_anchor(zid* z, pdisk* pd) {
    if (!z || !z->ddf_anchor || !pd) return;
    init_anchor_copy(static_cast<ddf_header*>(z->ddf_anchor), pd->ddf_prihdr);
}

// Prepares both header copies before a member is chosen: the primary header's address stays all
// ones in both, and the section offsets are not set. qx_ddf_init_anchor and
// qx_ddf_init_primary_header put the member's values in.
void qx_ddf_init_headers(zid* z) {
    if (!z || !z->ddf_anchor || !z->ddf_primary_hdr) return;
    ddf_header* a = static_cast<ddf_header*>(z->ddf_anchor);
    // Must come before the primary header is filled, because the timestamp copied at the end is
    // taken by this call.
    init_anchor_copy(a, ~0ull);
    ddf_header* p = static_cast<ddf_header*>(z->ddf_primary_hdr);
    init_header_common(p, DDF_PRIMARY_SIG, DDF_HEADER_TYPE_PRIMARY);
    p->sequence = 1;
    p->open_flag = 1;
    set_maxima(p);
    p->pri_hdr_lba = ~0ull;
    p->timestamp = a->timestamp;
}

// Needs the member's section offsets and lengths to be laid out in `pd` already, and the anchor
// copy to carry its timestamp, since both are copied as they stand. The anchor must be present for
// that reason even though it is not changed here.
void qx_ddf_init_primary_header(zid* z, pdisk* pd) {
    if (!z || !z->ddf_primary_hdr || !z->ddf_anchor || !pd) return;
    ddf_header* p = static_cast<ddf_header*>(z->ddf_primary_hdr);
    init_header_common(p, DDF_PRIMARY_SIG, DDF_HEADER_TYPE_PRIMARY);
    p->sequence = 1;
    p->open_flag = 1;
    set_maxima(p);
    // The anchor's stamp rather than a fresh reading of the clock, so that the two headers of one
    // member agree.
    p->timestamp = static_cast<ddf_header*>(z->ddf_anchor)->timestamp;
    p->pri_hdr_lba = pd->ddf_prihdr;
    // Section places are offsets from the primary header, not disk addresses: place() adds them to
    // ddf_prihdr when a record is read or written.
    p->controller_data = pd->ctrl_off;
    p->controller_data_len = pd->ctrl_len;
    p->physical_record = pd->pdrec_off;
    p->physical_record_len = pd->pdrec_len;
    p->virtual_record = pd->vdrec_off;
    p->virtual_record_len = pd->vdrec_len;
    p->config_record = pd->vdcfg_off;
    p->config_record_len = pd->vdcfg_len;
    p->physical_data = pd->pddata_off;
    p->physical_data_len = pd->pddata_len;
    // These two sections are not laid out, so offset and length are both zero.
    p->bbm_log = p->bbm_log_len = 0;
    p->diag_space = p->diag_space_len = 0;
    p->vendorlog = pd->vslog_off;
    p->vendorlog_len = pd->vslog_len;
}

namespace {

// The controller record's identity, counts and member fields, boot parameters cleared.
void controller_identity(zid* z, pdisk* pd, ddf_controller* c) {
    // What is not assigned below goes out as 0xFF. That matters for same_device and the boot
    // fields, which boot_params_of_drive may leave alone.
    memset(reinterpret_cast<uint8_t*>(c) + 8, 0xFF, sizeof *c - 8);
    c->signature = DDF_CONTROLLER_SIG;
    c->crc = 0;
    memcpy(c->guid, identity_guid(), DDF_GUID_BYTES);
    // The root keeps wider values; the record has room for the low 16 bits.
    c->vendor_id = (uint16_t)z->vendor_id[0];
    c->device_id = (uint16_t)z->vendor_id[1];
    c->subvendor_id = (uint16_t)z->oem_vendor_id[0];
    c->subdevice_id = (uint16_t)z->oem_vendor_id[1];
    qx_copy_blank_padded(z->product, c->product, sizeof z->product, sizeof c->product);
    qx_copy_blank_padded(z->vendor, c->vendor, sizeof z->vendor, sizeof c->vendor);
    c->numt = z->numt;
    c->numv = z->numv;
    c->nump_used = z->nump_used;
    // The default for a member without boot parameters. A later step replaces it when a drive or a
    // lone tier device is found, and qx_ddf_init_controller_meta may return with it still in
    // place.
    c->tvalid = DDF_TVALID_NONE;
    c->tier_nump[0] = c->tier_nump[1] = 0;
    c->tier_ref[0] = c->tier_ref[1] = 0;
    c->tier_base[0] = c->tier_base[1] = 0;
    c->tier_size[0] = c->tier_size[1] = 0;
    c->tier_maxpages[0] = c->tier_maxpages[1] = 0;
    c->boot_flag = 0;
    c->eboot_result = 0;
    // A byte count. qx_ddf_read_controller shifts it by the member's addr_shift to get sectors.
    c->rsvd_meta_bytes = z->default_max_metadata_size;
    c->load_on_crc_error = pd->load_on_crc_error;
    c->root_byte = z->load_on_error;  // the import takes it back as the default load-on-error
    c->vmap_update_disable = z->vmap_ddf_update_disable;  // and this switch too
    c->stop_on_error = (uint8_t)z->stop_on_error;
    c->oem_byte0 = z->oem_byte0;
    c->oem_vendor = z->oem_vendor;
    c->oem_word = z->oem_word;
    c->oem_half = z->oem_half;
    c->tdisk_ref = tdisk_ref_of(pd);
    // Every member carries the root's boot references, so that the next start takes them back.
    c->pdisk_ref_boot = z->boot_pdisk_ref;
    c->boot_tdisk_ref = z->boot_tier_ref;
    qx_printk_level("qx_ddf_init: set tdisk_ref = %Xh pdisk_ref_boot = %Xh\n", c->tdisk_ref, c->pdisk_ref_boot);
    // Has to be done before boot_params_of_drive runs, which picks between two values of tvalid by
    // looking at the cleaned preferences in the record.
    c->secondary_pref[0] = pref_or_none(pd->secondary_pref[0]);
    c->secondary_pref[1] = pref_or_none(pd->secondary_pref[1]);
}

// Case 2: the boot parameters of the member's tiered drive, tier 0 then tier 1.
void boot_params_of_drive(zid* z, const pdisk* pd, ddf_controller* c, int32_t t) {
    // The caller has checked that `t` lies within the drive table.
    tdisk* td = &z->tdisks[t];
    c->tvalid = (c->secondary_pref[0] == DDF_NO_REF && c->secondary_pref[1] == DDF_NO_REF) ? DDF_TVALID_TIERED
                                                                                            : DDF_TVALID_TIERED_PREFS;
    qx_printk_level("qx_ddf_init: pdisk[%u] update DDF-cntrl set t=%u tvalid = %u pref2[%Xh, %Xh]\n", pd->num,
                    (unsigned)t, c->tvalid, c->secondary_pref[0], c->secondary_pref[1]);
    c->override_mode = td->override_mode;
    // Widened before the product, so it is formed in 32 unsigned bits: 512-byte sectors with 8192
    // sectors to a page give 4194304 bytes.
    c->page_bytes = (uint32_t)td->sector_size * td->pagesize;
    c->boot_flag = td->type;
    c->boot_record_len = DDF_BOOT_RECORD_BYTES;
    memset(c->reserved_boot, 0, sizeof c->reserved_boot);
    bool had_tier0 = false;
    for (uint32_t tier = 0; tier < 2; tier++) {
        uint32_t v = td->vdiskmap[tier];
        // An empty tier keeps the zeros that controller_identity stored for it.
        if (v == QX_NONE) continue;
        if (v >= QX_MAX_VDISKS) {
            qx_printk_level("qx_ddf_init: ** warning, initializing controller DDF eboot params for t[%d] p[%d] with inactive vdisk num %d\n",
                            (int)t, pd->num, (int)v);
            // Tiers handled before this one stay in the record, and same_device keeps the 0xFF of
            // the initial fill.
            return;
        }
        vdisk* vd = &z->vdisks[v];
        // The first member stands for the whole tier, in both its reference and its base address.
        c->tier_ref[tier] = vd->disk_map[0];
        c->tier_nump[tier] = vd->nump;
        c->tier_base[tier] = vd->disk_base[0];
        c->tier_size[tier] = vd->config_size;
        c->tier_maxpages[tier] = vd->maxpages;
        if (tier == 0) had_tier0 = true;
    }
    // Says whether both tiers start on the same device. With tier 1 empty its reference is 0, so a
    // valid tier 0 reference gives 0. Without tier 0 the field stays 0xFF, which keeps "unknown"
    // apart from "different".
    if (had_tier0) c->same_device = c->tier_ref[0] == c->tier_ref[1] ? 1 : 0;
}

// Case 3: a tier device mounted alone; its first two members.
void boot_params_of_vdisk(zid* z, ddf_controller* c) {
    // The device mounted alone is expected in slot 0 of the table; the caller has checked that the
    // table exists.
    vdisk* vd = &z->vdisks[0];
    c->tvalid = DDF_TVALID_VDISK;
    c->page_bytes = (uint32_t)vd->sector_size * vd->pagesize;
    c->tier_size[0] = vd->config_size;
    c->tier_maxpages[0] = vd->maxpages;
    c->tier_nump[0] = vd->nump;
    // Here the two tier slots hold members 0 and 1 of one device, not two tiers. Size, page count
    // and member count were therefore stored in slot 0 alone, and slot 1 keeps its zeros for them.
    for (uint32_t i = 0; i < 2; i++) {
        uint32_t ref = vd->disk_map[i];
        c->tier_ref[i] = ref;
        int32_t p = qx_pdisk_index_by_ref(z, ref);
        // The excluded pages at the member's start, turned into sectors: 2 pages of 8192 sectors
        // give base 16384. The cast keeps the product in 64 bits. A reference that no known member
        // carries gets all ones, which cannot be mistaken for base 0.
        c->tier_base[i] = p >= 0 ? (uint64_t)z->pdisks[p].exclude * vd->pagesize : ~0ull;
    }
}

}  // namespace

// Builds the controller record for one member in the caller's copy. The drive lookup has three
// outcomes: a negative result is an error and leaves the record without boot parameters, an index
// inside the table takes them from that drive, and a larger one takes them from the lone tier
// device if the root is set to boot from it. Otherwise tvalid stays DDF_TVALID_NONE.
void qx_ddf_init_controller_meta(zid* z, pdisk* pd, ddf_controller* c) {
    if (!z || !pd || !c) return;
    qx_printk_level("qx_ddf_init: initializing DDF-cntrl data ...\n");
    // Must run first: it stores the tdisk_ref that the lookup below uses, and it would overwrite
    // boot parameters set before it.
    controller_identity(z, pd, c);
    int32_t t = qx_find_tdisk_by_ref(z, c->tdisk_ref);
    if (t < 0) {
        qx_printk_level("qx_ddf_init: *** error during controller meta init, multiple tdisks with same ref=%X found during controller update ...(rc=%d)\n",
                        c->tdisk_ref, (int)t);
        return;
    }
    if (t < (int32_t)QX_MAX_TDISKS)
        boot_params_of_drive(z, pd, c, t);
    else if (z->vdisk_boot && z->vdisks)
        boot_params_of_vdisk(z, c);
}

// Starts from all ones, so fields not named here go out as 0xFF.
void qx_init_ddf_pddata(pdisk* pd, ddf_pd_data* p) {
    if (!pd || !p) return;
    memset(p, 0xFF, sizeof *p);
    p->signature = DDF_PDDATA_SIG;
    p->crc = 0;
    // Vendor (8 bytes) and product (16 bytes) together make the 24-byte identifier.
    // qx_ddf_fill_pd_entry builds the same one, so a member's own data and its entry in the PD
    // records agree.
    memcpy(p->guid, pd->vendor, 8);
    memcpy(p->guid + 8, pd->product, 16);
    p->ref = pd->ref;
    p->forced_ref = pd->ref_changed;
    p->forced_guid = 1;
    p->tdisk_ref = tdisk_ref_of(pd);
    p->ssd = pd->media == 1 ? 1 : 0;
    // One bit for each switch. The whole byte is assigned, so a switch that is off clears its bit
    // even though the record was filled with ones.
    p->cntrl = (uint8_t)((pd->visible_to_host ? DDF_PD_CNTRL_VISIBLE_TO_HOST : 0) |
                         (pd->vmapcnt_off_mode ? DDF_PD_CNTRL_VMAPCNT_OFF_MODE : 0) |
                         (pd->ddf_vmap_cnt_disable ? DDF_PD_CNTRL_VMAP_CNT_DISABLE : 0) |
                         (pd->ddf_mount ? DDF_PD_CNTRL_MOUNT : 0) | (pd->ddf_remap ? DDF_PD_CNTRL_REMAP : 0) |
                         (pd->ddf_remap_con ? DDF_PD_CNTRL_REMAP_CON : 0));
    p->max_transfer_size = pd->max_transfer_size;
    p->remap_off = pd->remap_off;
    p->remap_tresh = pd->remap_tresh;
    p->esp_error = 0;
    NtkrnlDebugPrint("qx_init_ddf_pddatacurpdisk->max_transfer_size %d\n", (int)pd->max_transfer_size);
}

// Fills the section header alone; the entries come from qx_ddf_fill_pd_entry.
// qx_ddf_write_pd_records asserts that the header's counts fit the section before it serialises
// them.
void qx_ddf_init_pd_records(zid* z, ddf_section_header* h) {
    if (!z || !h) return;
    h->signature = DDF_PDRECORDS_SIG;
    h->crc = 0;
    h->populated = z->nump_used;
    h->max_entries = DDF_MAX_PD_ENTRIES;
    memset(h->reserved, 0xFF, sizeof h->reserved);
}

// Writes the status in the form qx_ddf_import_pd_state reads back: bit 1 of the type says
// configured, bit 0 of the state says online. Both bits give a configured member, the type bit
// alone a returning one, the state bit alone an initialised one. Change the two functions
// together.
void qx_ddf_fill_pd_entry(pdisk* pd, ddf_pd_entry* e) {
    if (!pd || !e) return;
    memcpy(e->guid, pd->vendor, 8);
    memcpy(e->guid + 8, pd->product, 16);
    e->ref = pd->ref;
    uint16_t type = 0;
    if (pd->status == QX_PD_CONFIGURED || pd->status == QX_PD_RETURNING) type |= 2;
    if (pd->legacy > 0) type |= 32;
    // The device type goes into the top four bits. A configured legacy member of type 5 gets 2 +
    // 32 + 5000h = 5022h.
    type |= (uint16_t)((pd->scsi_type & 0xF) << 12);
    e->type = type;
    // An unplugged member gets 64, which leaves bit 0 clear, so the import does not take it as
    // online.
    e->state = (pd->status == QX_PD_INITIALISED || pd->status == QX_PD_CONFIGURED) ? 1
               : pd->status == QX_PD_UNPLUGGED                                  ? 64
                                                                                : 0;
    // Both terms are in sectors, and raw_size must be at least as large as the reserved area. The
    // import derives free_size by the same subtraction.
    e->cfg_size = pd->raw_size - pd->rsvd_meta_size;
    memset(e->path, 0xAA, sizeof e->path);
    memset(e->reserved, 0xFF, sizeof e->reserved);
}

// The counterpart of qx_ddf_init_pd_records for tier devices; its entries come from
// qx_ddf_fill_vd_entry.
void qx_ddf_init_vd_records(zid* z, ddf_section_header* h) {
    if (!z || !h) return;
    h->signature = DDF_VDRECORDS_SIG;
    h->crc = 0;
    h->populated = z->numv;
    h->max_entries = DDF_MAX_VD_ENTRIES;
    memset(h->reserved, 0xFF, sizeof h->reserved);
}

void qx_ddf_fill_vd_entry(vdisk* vd, ddf_vd_entry* e) {
    if (!vd || !e) return;
    memcpy(e->guid, vd->ddf_guid, DDF_GUID_BYTES);
    e->number = vd->num;
    e->reserved1 = 0xFFFF;
    e->type = 0;
    // The import keeps the low 3 bits as the status; bits 3 and 4 carry the two spare flags.
    e->state = (uint8_t)((vd->status & 0x7) | (vd->spare_flags[0] ? 8 : 0) | (vd->spare_flags[1] ? 16 : 0));
    e->init_state = 2;
}

// Describes the tier device as a whole. Whatever depends on the member that will carry the record
// is left to the caller.
void qx_ddf_init_vdconfig(vdisk* vd, ddf_vdconfig_record* r) {
    if (!vd || !r) return;
    r->signature = DDF_VDCONFIG_SIG;
    r->crc = 0;
    memcpy(r->guid, vd->ddf_guid, DDF_GUID_BYTES);
    r->timestamp = qx_get_time();
    r->sequence = 1;
    // The count is cut to what the engine's member arrays hold, so the loop below does not read
    // past them.
    uint32_t n = vd->nump < QX_MAX_VDISK_MEMBERS ? vd->nump : QX_MAX_VDISK_MEMBERS;
    r->primary_element_count = (uint16_t)n;
    r->stripe_size = 0;
    r->raid_level = vd->mode;
    r->qualifier = 0;
    // A placeholder: qx_ddf_write_vd_config puts in the size used on the member it is writing to.
    r->extent_size = 0;
    r->vd_size = vd->config_size;
    r->cache_policies = 0;
    r->bg_rate = 0xFF;
    // Values other than these three are stored as 0xFF and not passed on.
    r->tier_config = (vd->config == 1 || vd->config == 2 || vd->config == 253) ? (uint8_t)vd->config : 0xFF;
    r->maxpages = vd->maxpages;
    r->tier = vd->tier;
    r->vd_byte = vd->mount;
    memset(r->filler, 'E', sizeof r->filler);
    // The whole array is written, with all ones past the last member. With two members, slots 0
    // and 1 are real and the others cannot match a search for a member's reference.
    for (uint32_t i = 0; i < DDF_MAX_PRIMARY_ELEMENTS; i++) {
        r->member_ref[i] = i < n ? vd->disk_map[i] : 0xFFFFFFFFu;
        r->member_base[i] = i < n ? vd->disk_base[i] : ~0ull;
    }
    memset(r->reserved5, 0xFE, sizeof r->reserved5);
}

// The header of the vendor log, with the root's counts. The drive entries behind it come from
// qx_ddf_fill_tdentry.
void qx_ddf_init_vslog(zid* z, ddf_vslog* h) {
    if (!z || !h) return;
    h->signature = DDF_VSLOG_SIG;
    h->crc = 0;
    h->vendor_id = DDF_VENDOR_ID;
    memset(h->reserved1, 0xFF, sizeof h->reserved1);
    h->numt = z->numt;
    h->numv = z->numv;
    h->nump_used = z->nump_used;
    h->tiering = 1;
    h->reserved_word = 255;
    h->mode = z->mode;
    memset(h->reserved2, 0xFF, sizeof h->reserved2);
}

namespace {

// A copy-tier drive serving from its slow tier while its fast tier device is absent: the device is still
// the drive's (its members come back to it), unlike a tier a conversion gave up, which leaves the mode.
bool runs_without_tier(const tdisk* td, uint32_t t) {
    return t == 0 && td->mode == QX_MODE_COPYTIER && td->status == QX_TD_DEGRADED &&
           qx_ddf_ref_valid(td->vdisks_found[t]);
}

}  // namespace

// Turns a drive into its log entry, taking device references from the global root's table. Without
// that table an assigned tier is reported and recorded as absent.
void qx_ddf_fill_tdentry(tdisk* td, tdentry* e) {
    zid* z = qx_global_zid;
    if (!td || !e) return;
    e->ref = td->tref;
    memcpy(e->product, td->productid, 16);
    e->mode = td->mode;
    e->init = td->init;
    e->status = td->status;
    for (uint32_t t = 0; t < 2; t++) {
        uint32_t v = td->vdiskmap[t];
        // The absent form is stored first, so that the paths that skip the rest of the loop leave
        // a complete entry behind.
        e->vref[t] = 0xFFFFFFFFu;
        e->vsize[t] = 0;
        e->vpages[t] = 0;
        e->excluded[t] = 0xFF;
        if (v == QX_NONE) {
            if (runs_without_tier(td, t)) {
                // Its records keep naming the device it runs without, as its absent members still do: an
                // entry that forgot it would differ from theirs, and the next start import neither.
                e->vref[t] = td->vdisks_found[t];
                e->vsize[t] = td->vsize[t];
                e->vpages[t] = td->vpages[t];
                e->excluded[t] = (uint8_t)QX_EXCLUDED(td, t);
            }
            continue;
        }
        if (v >= QX_MAX_VDISKS || !z || !z->vdisks) {
            qx_printk_level("qx_ddf_init: *** error, t=%d tier %d has bad vdisk num %d\n", td->num, (int)t, (int)v);
            continue;
        }
        // Sizes come from the drive, while the reference and the excluded count come from the tier
        // device itself.
        e->vref[t] = z->vdisks[v].vref;
        e->vsize[t] = td->vsize[t];
        e->vpages[t] = td->vpages[t];
        e->excluded[t] = (uint8_t)z->vdisks[v].excluded;
    }
    e->override_mode = td->override_mode;
    e->sector_size = td->sector_size;
    e->usedsize = td->usedsize;
    e->maxaddr = td->maxaddr;
    e->maxpages = td->maxpages;
    e->pagesize = td->pagesize;
    e->numv = td->numv;
    e->nump = td->nump;
    e->cpages = td->cpages;
    e->create_time = td->create_time;
}

namespace {

// The flag word: the policy, the RAM cache setting and the global scan divisor in their fields, and
// the drive's switches.
uint32_t counter_flags(tdisk* td) {
    // The fields are masked before they are shifted into place, so that a setting too large for
    // its field loses its high bits instead of switching on a neighbouring flag.
    uint32_t flags = td->policy & QX_CNT_FLAG_POLICY_MASK;
    if (td->ram_cache) flags |= (td->ram_cache & QX_CNT_FLAG_BYTE_MASK) << QX_CNT_FLAG_RAMCACHE_SHIFT;
    if (td->freeze_counters) flags |= QX_CNT_FLAG_FREEZE;
    if (td->linear_mode) flags |= QX_CNT_FLAG_LINEAR;
    if (qx_recorded_promotes(td)) flags |= QX_CNT_FLAG_PROMOTES;
    if (td->detach_mode) flags |= QX_CNT_FLAG_DETACH;
    if (td->hi_active_promote_skip) flags |= QX_CNT_FLAG_HI_ACTIVE_SKIP;
    if (td->slo_detach) flags |= QX_CNT_FLAG_SLO_DETACH;
    if (td->scan_divisor) flags |= (td->scan_divisor & QX_CNT_FLAG_BYTE_MASK) << QX_CNT_FLAG_DIVISOR_SHIFT;
    return flags;
}

// The counters, recovery pointers and settings of the drive.
void counters_of_drive(tdisk* td, qx_cnt_log* c) {
    c->count = td->count;
    c->avail = td->avail;
    // Host I/O bumps these while the record is built (page exchange path): relaxed reads.
    c->rd_ios = qx_stat_get(td->rd_ios);
    c->last_rd_ios = td->last_rd_ios;
    c->wr_ios = qx_stat_get(td->wr_ios);
    c->last_wr_ios = td->last_wr_ios;
    c->rd_blocks = qx_stat_get(td->rd_blocks);
    c->last_rd_blocks = td->last_rd_blocks;
    c->curprregion = td->curprregion;
    c->lowactregval = td->lowactregval;
    c->chk_nr = td->chk_nr;
    c->threshold = td->threshold;
    c->matp = td->matp;
    c->latp = td->latp;
    c->mavp = td->mavp;
    c->lavp = td->lavp;
    c->flags = counter_flags(td);
    c->free_page_count = td->free_page_count;
    c->ct_promote_page = td->ct_promote_page;
    bool copy_tier = td->mode == QX_MODE_COPYTIER || td->mode == QX_MODE_RESERVE;
    // The limit counts for the two copying modes while the promote page is below the drive's end;
    // in other cases the whole drive is recorded. With maxpages 1000 and ct_limit 600, a promote
    // page of 400 records 600 and a promote page of 1000 records 1000.
    c->ct_limit = copy_tier && td->ct_promote_page < td->maxpages ? td->ct_limit : td->maxpages;
    c->hvp = td->hvp;
    c->cvp = td->cvp;
    c->hi_activity_threshold = (uint32_t)td->hi_activity_threshold;
    c->rd_shift = td->rd_shift;
    c->wr_shift = td->wr_shift;
    // Without a root both addresses keep the zeros of the caller's memset. qx_ddf_write_counters
    // stores its own root's values over them later.
    if (const zid* z = qx_global_zid) {
        c->hiber_start_lba = z->hiber_start_lba;
        c->hiber_end_lba = z->hiber_end_lba;
    }
}

// Words 0-3 of the last entries of the promote history ring; false when the ring cannot be read.
bool history_of_drive(tdisk* td, qx_cnt_log* c) {
    const qx_promote_history& h = td->promote_hist;
    if (h.hdepth == 0) {
        qx_printk_level("qx_ddf: ** warning, qx_cnt log init: promote history depth not set for tDisk[%d]\n", td->num);
        return false;
    }
    // The ring's word index stays inside the ring (it steps by whole entries and wraps).
    QX_ASSERT(h.history_index <= h.hdepth * QX_HIST_WORDS);
    // An index equal to the ring's length is accepted, because the copy loop wraps it to 0 before
    // it reads. The check repeats the assertion so that it also holds where assertions do nothing.
    if (h.history_index > h.hdepth * QX_HIST_WORDS || !h.entries) {
        qx_printk_level("qx_ddf: *** error, qx_cnt log init: promote history ptr out of range for tDisk[%d] (ptr=%d,depth=%d)\n",
                        td->num, (int)h.history_index, (int)h.hdepth);
        return false;
    }
    // The copy runs forward from the current index. If the ring has fewer entries than the record,
    // it goes round again and entries repeat.
    uint32_t i = h.history_index;
    const uint32_t end = h.hdepth * QX_HIST_WORDS;
    for (uint32_t k = 0; k < QX_CNT_HIST_ENTRIES; k++) {
        if (i + 3 >= end) i = 0;  // the ring wraps before a whole entry would run past its end
        c->hist_w0[k] = h.entries[i];
        c->hist_w1[k] = h.entries[i + 1];
        c->hist_w2[k] = h.entries[i + 2];
        c->hist_w3[k] = h.entries[i + 3];
        i += QX_HIST_WORDS;
    }
    return true;
}

}  // namespace

// `out` must hold a whole counter record, and its history bytes must already be set: they are kept
// when the ring cannot be read. qx_ddf_write_counters fills the buffer with 0xFF for that reason.
void qx_ddf_serialize_counters(tdisk* td, uint8_t* out) {
    if (!out) {
        qx_printk_level("qx_ddf: *** error, exiting cnt log init: struct not defined\n");
        return;
    }
    if (!td) return;
    qx_cnt_log c;
    // Fields the helpers do not set are recorded as zero.
    memset(&c, 0, sizeof c);
    counters_of_drive(td, &c);
    bool history = history_of_drive(td, &c);
    // Saved before serialising, which writes the whole record, history included. The offset comes
    // from the structure, so the serialised record must hold its history at the same place as
    // qx_cnt_log does.
    uint8_t keep[DDF_CNT_HIST_BYTES];
    memcpy(keep, out + offsetof(qx_cnt_log, hist_w0), sizeof keep);
    ddf_serialize_counters(&c, out);
    // Without a readable ring the history area stays as the buffer held it.
    if (!history) memcpy(out + offsetof(qx_cnt_log, hist_w0), keep, sizeof keep);
}
