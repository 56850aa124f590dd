// Decoders and encoders of the metadata records. Decoders convert only the fields a record reads back;
// the rest of the in-memory copy keeps what it held (the readers clear it first).
#include "qx_ddf.h"
#include "qx_engine.h"
#include "qx_host.h"

namespace {

// Reads as level 0 while qx_global_zid is still null, so a decoder can run before the engine state
// exists. Of the decoders here, ddf_get_pddata is the one that consults it.
int32_t display_lvl() { return qx_global_zid ? qx_global_zid->display_lvl : 0; }

// The CRC step shared by every decoder: the stored CRC was converted already; the buffer's CRC field
// is replaced by the computed value (host order), and the verdict says whether the stored one stands.
enum crc_verdict { CRC_OK, CRC_NOT_SET, CRC_BAD };

// The checksum is taken with the CRC field set to all ones, the same state seal_crc uses, so both
// sides hash identical bytes. This changes the caller's buffer: the stored value is gone
// afterwards, so each decoder must read bytes 4-7 before calling. On a little-endian host a second
// decode of the same buffer would read the computed value byte-swapped, so reload the record
// before decoding it again.
crc_verdict check_crc(uint8_t* buffer, uint32_t bytes, uint32_t stored, uint32_t* computed) {
    ddf_put_be32(buffer + 4, 0xFFFFFFFFu);
    uint32_t crc = qx_ddf_crc32(0, buffer, bytes);
    memcpy(buffer + 4, &crc, 4);
    *computed = crc;
    // Zero and all ones both count as "no CRC written". That verdict is kept apart from CRC_BAD
    // because the decoders accept such a record, most of them with a warning, and refuse only a
    // real mismatch.
    if (stored == 0 || stored == 0xFFFFFFFFu) return CRC_NOT_SET;
    return stored == crc ? CRC_OK : CRC_BAD;
}

// Must be the last step of a serializer: a byte written after it is not covered and the next read
// reports a mismatch. Bytes 4-7 are overwritten here, so the crc field of the in-memory record is
// not used when writing.
void seal_crc(uint8_t* out, uint32_t bytes) {
    ddf_put_be32(out + 4, 0xFFFFFFFFu);
    // The argument is evaluated before the store, so the CRC is still computed over the all-ones
    // field and only then replaces it, big-endian.
    ddf_put_be32(out + 4, qx_ddf_crc32(0, out, bytes));
}

}  // namespace

int32_t ddf_is_anchor_sig(uint32_t signature) {
    if (signature != DDF_ANCHOR_SIG) return 0;
    qx_printk_level("qx_ddf: valid DDF header found: sig=0x%x\n", signature);
    return 1;
}

// ---- headers -------------------------------------------------------------------------------------

int32_t ddf_get_header(uint8_t* b, uint32_t bytes, ddf_header* h) {
    if (!b || !h || bytes < DDF_HEADER_BYTES) return DDF_ERR_INVAL;
    uint32_t sig = ddf_be32(b);
    uint32_t stored = ddf_be32(b + 4);
    uint8_t type = b[112];
    uint64_t pri = ddf_be64(b + 96);
    h->signature = sig;
    h->crc = stored;
    h->header_type = type;
    h->pri_hdr_lba = pri;
    // The type byte decides which signature is acceptable: a primary header needs DDF_PRIMARY_SIG,
    // and a header of any other type must carry DDF_ANCHOR_SIG.
    if (type == DDF_HEADER_TYPE_PRIMARY) {
        if (sig != DDF_PRIMARY_SIG) return 0;
    } else {
        if (sig != DDF_ANCHOR_SIG) return 0;
        qx_printk_level("qx_ddf: valid DDF header found: sig=0x%x\n", sig);
    }
    // A primary LBA of zero or all ones means the header was never filled in. It still counts as
    // found and returns the full size, but only the four fields above are set and the CRC is not
    // checked. A caller has to test pri_hdr_lba itself before relying on guid, sequence or the
    // workspace fields.
    if (pri == 0 || pri == ~0ull) {
        qx_printk_level("ddf_get_header: valid DDF header found: sig=%Xh but pri header=%Xh not initialized\n", sig,
                        (uint32_t)pri);
        return (int32_t)DDF_HEADER_BYTES;
    }
    memcpy(h->guid, b + 8, 24);
    memcpy(h->ddf_rev, b + 32, 8);
    h->sequence = ddf_be32(b + 40);
    h->timestamp = ddf_be32(b + 44);
    h->open_flag = b[48];
    h->foreign_flag = b[49];
    h->diskgrouping = b[50];
    h->sec_hdr_lba = ddf_be64(b + 104);
    h->workspace_len = ddf_be32(b + 116);
    h->workspace_lba = ddf_be64(b + 120);
    h->max_pd_entries = ddf_be16(b + 128);
    h->max_vd_entries = ddf_be16(b + 130);
    h->max_partitions = ddf_be16(b + 132);
    h->config_record_sectors = ddf_be16(b + 134);
    h->max_primary_elements = ddf_be16(b + 136);
    // 16 consecutive words at 192-255, same offsets in the copy.
    uint8_t* words = reinterpret_cast<uint8_t*>(h) + offsetof(ddf_header, controller_data);
    // Copies words by offset, starting at controller_data, so the 16 uint32_t members from there
    // on must stay contiguous and in disk order. For i = 15 the word comes from bytes 252-255 and
    // lands 60 bytes past controller_data. Inserting or reordering a member in that run shifts
    // everything behind it.
    for (uint32_t i = 0; i < 16; i++) {
        uint32_t v = ddf_be32(b + 192 + 4 * i);
        memcpy(words + 4 * i, &v, 4);
    }
    uint32_t computed;
    // An unset CRC passes silently here, unlike in the other checked decoders, which log a warning
    // for it.
    if (check_crc(b, DDF_HEADER_BYTES, stored, &computed) == CRC_BAD) {
        qx_printk_level("qx_ddf: *** error, bad CRC mismatch, read %x calc %x \n", stored, computed);
        return DDF_ERR_CRC;
    }
    return (int32_t)DDF_HEADER_BYTES;
}

// The output buffer must hold DDF_HEADER_BYTES; no length is passed to check. The words from
// controller_data on are written by the same offset scheme that ddf_get_header reads with, so both
// loops have to change together.
int32_t ddf_serialize_header(const ddf_header* h, uint8_t* o) {
    if (!h || !o) return DDF_ERR_INVAL;
    // Saved before the fill below wipes the field, because the unset-header case at the end has to
    // put these bytes back.
    uint8_t keep_crc[4];
    memcpy(keep_crc, o + 4, 4);
    // Filling the whole record first leaves every gap at 0xFF, for example bytes 51-95 and
    // 138-191. The other serializers fill their gaps one by one, so a field added here needs no
    // change to a fill length.
    memset(o, 0xFF, DDF_HEADER_BYTES);
    ddf_put_be32(o, h->signature);
    memcpy(o + 8, h->guid, 24);
    memcpy(o + 32, h->ddf_rev, 8);
    ddf_put_be32(o + 40, h->sequence);
    ddf_put_be32(o + 44, h->timestamp);
    o[48] = h->open_flag;
    o[49] = h->foreign_flag;
    o[50] = h->diskgrouping;
    ddf_put_be64(o + 96, h->pri_hdr_lba);
    ddf_put_be64(o + 104, h->sec_hdr_lba);
    o[112] = h->header_type;
    ddf_put_be32(o + 116, h->workspace_len);
    ddf_put_be64(o + 120, h->workspace_lba);
    ddf_put_be16(o + 128, h->max_pd_entries);
    ddf_put_be16(o + 130, h->max_vd_entries);
    ddf_put_be16(o + 132, h->max_partitions);
    ddf_put_be16(o + 134, h->config_record_sectors);
    ddf_put_be16(o + 136, h->max_primary_elements);
    const uint8_t* words = reinterpret_cast<const uint8_t*>(h) + offsetof(ddf_header, controller_data);
    for (uint32_t i = 0; i < 16; i++) {
        uint32_t v;
        memcpy(&v, words + 4 * i, 4);
        ddf_put_be32(o + 192 + 4 * i, v);
    }
    if (h->signature == 0) {
        // An unset header carries no CRC: bytes 4-7 stay as the caller left them.
        memcpy(o + 4, keep_crc, 4);
        return (int32_t)DDF_HEADER_BYTES;
    }
    seal_crc(o, DDF_HEADER_BYTES);
    return (int32_t)DDF_HEADER_BYTES;
}

// ---- controller data ---------------------------------------------------------------------------------

bool ddf_get_controller_boot(const uint8_t* b, uint32_t bytes, ddf_controller* c) {
    if (!b || !c || bytes < DDF_CONTROLLER_BYTES) return false;
    c->tvalid = b[76];
    c->same_device = b[77];
    c->tier_nump[0] = b[78];
    c->tier_nump[1] = b[79];
    // The layout groups the values by field and not by tier: for t = 1 the reference is at 84, the
    // base at 96, the size at 112 and the page limit at 124.
    for (int t = 0; t < 2; t++) {
        c->tier_ref[t] = ddf_be32(b + 80 + 4 * t);
        c->tier_base[t] = ddf_be64(b + 88 + 8 * t);
        c->tier_size[t] = ddf_be64(b + 104 + 8 * t);
        c->tier_maxpages[t] = ddf_be32(b + 120 + 4 * t);
    }
    c->override_mode = b[147];
    return true;
}

// Decodes the controller record except for the tier fields, which come from
// ddf_get_controller_boot. To read, change and rewrite a record, both decoders must have run, or
// ddf_serialize_ctlr_data writes whatever the copy held in bytes 76-127 and 147. A nonzero foreign
// flag drops the parts that refer to this system's own configuration.
int32_t ddf_get_controller(uint8_t* b, uint32_t bytes, ddf_controller* c, uint8_t foreign) {
    if (!b || !c || bytes < DDF_CONTROLLER_BYTES) return DDF_ERR_INVAL;
    uint32_t stored = ddf_be32(b + 4);
    c->signature = ddf_be32(b);
    c->crc = stored;
    memcpy(c->guid, b + 8, 24);
    c->vendor_id = ddf_be16(b + 32);
    c->device_id = ddf_be16(b + 34);
    c->subvendor_id = ddf_be16(b + 36);
    c->subdevice_id = ddf_be16(b + 38);
    memcpy(c->product, b + 40, 16);
    memcpy(c->reserved1, b + 56, 8);
    // For a foreign record the three counts are not read, so the copy keeps its earlier values and
    // the range test further down is skipped as well.
    if (!foreign) {
        c->numt = ddf_be32(b + 64);
        c->numv = ddf_be32(b + 68);
        c->nump_used = ddf_be32(b + 72);
    }
    c->rsvd_meta_bytes = ddf_be32(b + 128);
    c->boot_flag = b[132];
    c->eboot_result = b[133];
    c->boot_record_len = ddf_be16(b + 134);
    memcpy(c->reserved_boot, b + 136, 8);
    c->load_on_crc_error = b[144];
    c->root_byte = b[145];
    c->stop_on_error = b[146];
    c->page_bytes = ddf_be32(b + 148);
    c->tdisk_ref = ddf_be32(b + 152);
    c->pdisk_ref_boot = ddf_be32(b + 156);
    c->oem_byte0 = b[160];
    c->oem_vendor = b[161];
    c->oem_word = ddf_be32(b + 162);
    c->oem_half = ddf_be16(b + 166);
    memcpy(c->vendor, b + 168, 8);
    c->secondary_pref[0] = ddf_be32(b + 176);
    c->secondary_pref[1] = ddf_be32(b + 180);
    // A foreign record gets fixed values here instead of its own: 0xFF for the map update byte and
    // DDF_NO_REF for the boot device, so its boot reference is never taken over.
    c->vmap_update_disable = foreign ? 0xFF : b[184];
    // The reference starts at the odd offset 185, so it has to be assembled from bytes; a direct
    // 32-bit load would be misaligned.
    c->boot_tdisk_ref = foreign ? DDF_NO_REF : ddf_be32(b + 185);
    if (!foreign) memcpy(c->reserved2, b + 189, sizeof c->reserved2);
    uint32_t computed;
    crc_verdict v = check_crc(b, DDF_CONTROLLER_BYTES, stored, &computed);
    // Range errors are tested before the CRC verdict is used, so a record with both problems
    // returns DDF_ERR_INVAL. All three counts are cleared together, which keeps a caller that
    // loops over them from running past the tables even if it ignores the result.
    if (!foreign && (c->numt > DDF_MAX_TDENTRIES || c->numv > DDF_MAX_VD_ENTRIES || c->nump_used > DDF_MAX_PD_ENTRIES)) {
        qx_printk_level("qx_ddf: *** error, controller counts out of range: t=%u v=%u p=%u\n", c->numt, c->numv,
                        c->nump_used);
        c->numt = c->numv = c->nump_used = 0;
        return DDF_ERR_INVAL;
    }
    if (v == CRC_NOT_SET)
        qx_printk_level("qx_ddf: **  warning -- uninitialized CTLR CRC read %x calc %x \n", stored, computed);
    if (v == CRC_BAD) return DDF_ERR_CRC;
    return (int32_t)DDF_CONTROLLER_BYTES;
}

// Writes the whole controller record, including the tier fields that the two decoders read
// separately. The counts are written unchecked, and a value beyond the limits makes
// ddf_get_controller refuse the record on the next read.
int32_t ddf_serialize_ctlr_data(const ddf_controller* c, uint8_t* o) {
    if (!c || !o) return DDF_ERR_INVAL;
    ddf_put_be32(o, c->signature);
    memcpy(o + 8, c->guid, 24);
    ddf_put_be16(o + 32, c->vendor_id);
    ddf_put_be16(o + 34, c->device_id);
    ddf_put_be16(o + 36, c->subvendor_id);
    ddf_put_be16(o + 38, c->subdevice_id);
    memcpy(o + 40, c->product, 16);
    // Reserved bytes 56-63 are always written as 0xFF; what ddf_get_controller put into reserved1
    // is not carried over.
    memset(o + 56, 0xFF, 8);
    ddf_put_be32(o + 64, c->numt);
    ddf_put_be32(o + 68, c->numv);
    ddf_put_be32(o + 72, c->nump_used);
    o[76] = c->tvalid;
    o[77] = c->same_device;
    o[78] = c->tier_nump[0];
    o[79] = c->tier_nump[1];
    for (int t = 0; t < 2; t++) {
        ddf_put_be32(o + 80 + 4 * t, c->tier_ref[t]);
        ddf_put_be64(o + 88 + 8 * t, c->tier_base[t]);
        ddf_put_be64(o + 104 + 8 * t, c->tier_size[t]);
        ddf_put_be32(o + 120 + 4 * t, c->tier_maxpages[t]);
    }
    ddf_put_be32(o + 128, c->rsvd_meta_bytes);
    o[132] = c->boot_flag;
    o[133] = c->eboot_result;
    ddf_put_be16(o + 134, c->boot_record_len);
    memcpy(o + 136, c->reserved_boot, 8);
    o[144] = c->load_on_crc_error;
    o[145] = c->root_byte;
    o[146] = c->stop_on_error;
    o[147] = c->override_mode;
    ddf_put_be32(o + 148, c->page_bytes);
    ddf_put_be32(o + 152, c->tdisk_ref);
    ddf_put_be32(o + 156, c->pdisk_ref_boot);
    o[160] = c->oem_byte0;
    o[161] = c->oem_vendor;
    ddf_put_be32(o + 162, c->oem_word);
    ddf_put_be16(o + 166, c->oem_half);
    memcpy(o + 168, c->vendor, 8);
    ddf_put_be32(o + 176, c->secondary_pref[0]);
    ddf_put_be32(o + 180, c->secondary_pref[1]);
    o[184] = c->vmap_update_disable;
    ddf_put_be32(o + 185, c->boot_tdisk_ref);
    memcpy(o + 189, c->reserved2, sizeof c->reserved2);
    seal_crc(o, DDF_CONTROLLER_BYTES);
    return (int32_t)DDF_CONTROLLER_BYTES;
}

// ---- PD data -----------------------------------------------------------------------------------------

int32_t ddf_get_pddata(uint8_t* b, uint32_t bytes, ddf_pd_data* p) {
    if (!b || !p || bytes < DDF_PDDATA_BYTES) return DDF_ERR_INVAL;
    uint32_t stored = ddf_be32(b + 4);
    p->signature = ddf_be32(b);
    p->crc = stored;
    if (display_lvl() > 0) {
        qx_printk_level("qx_ddf: PD Sig  = %x\n", p->signature);
        qx_printk_level("qx_ddf: PD CRC  = %x\n", stored);
        qx_printk_level("qx_ddf: PD ref  = %x\n", ddf_be32(b + 32));
        qx_printk_level("qx_ddf: PD forced ref = %d\n", b[36]);
        qx_printk_level("qx_ddf: PD max xfer size = %Xh\n", ddf_be32(b + 44));
    }
    memcpy(p->guid, b + 8, 24);
    p->ref = ddf_be32(b + 32);
    p->tdisk_ref = ddf_be32(b + 38);
    p->ssd = b[42];
    p->max_transfer_size = ddf_be32(b + 44);
    // The control byte doubles as the layout marker: 0xFF is what a reserved byte holds, so it
    // selects the defaults of control 1 and no remap. With b[43] = 3, for example, the byte is
    // kept and both remap values are read from bytes 48-63.
    if (b[43] == 0xFF) {
        // Older layouts had no control byte and no remap fields.
        p->cntrl = 1;
        qx_printk_level("qx_ddf: v1.5 or earlier detected, set PD cntrl=%Xh\n", p->cntrl);
        p->remap_off = 0;
        p->remap_tresh = 0;
    } else {
        p->cntrl = b[43];
        qx_printk_level("qx_ddf: PD cntrl=%Xh\n", p->cntrl);
        p->remap_off = ddf_be64(b + 48);
        p->remap_tresh = ddf_be64(b + 56);
    }
    p->esp_error = b[64];
    uint32_t computed;
    crc_verdict v = check_crc(b, DDF_PDDATA_BYTES, stored, &computed);
    if (v == CRC_NOT_SET)
        qx_printk_level("qx_ddf: **  warning -- uninitialized PDDATA CRC read %x calc %x \n", stored, computed);
    if (v == CRC_BAD) return DDF_ERR_CRC;
    return (int32_t)DDF_PDDATA_BYTES;
}

// Writes the PD data record, as the counterpart of ddf_get_pddata; the controller record is
// written by ddf_serialize_ctlr_data. A cntrl value of 0xFF must not be stored, because the
// decoder would take the record for the older layout and drop remap_off and remap_tresh.
int32_t ddf_serialize_controller(const ddf_pd_data* p, uint8_t* o) {
    if (!p || !o) return DDF_ERR_INVAL;
    NtkrnlDebugPrint("ddf_serialize_controller() ddf_pddata->max_transfer_size %d =>pdd->max_transfer_size= %d\n",
                     (int)p->max_transfer_size, (int)p->max_transfer_size);
    ddf_put_be32(o, p->signature);
    memcpy(o + 8, p->guid, 24);
    ddf_put_be32(o + 32, p->ref);
    o[36] = p->forced_ref;
    o[37] = p->forced_guid;
    ddf_put_be32(o + 38, p->tdisk_ref);
    o[42] = p->ssd;
    o[43] = p->cntrl;
    ddf_put_be32(o + 44, p->max_transfer_size);
    ddf_put_be64(o + 48, p->remap_off);
    ddf_put_be64(o + 56, p->remap_tresh);
    o[64] = p->esp_error;
    memcpy(o + 65, p->reserved1, 4);
    o[69] = p->reserved2[0];
    // The fill starts right after the last field at byte 69. A new field placed in this tail has
    // to be written after the fill, or the start and length must move with it.
    memset(o + 70, 0xFF, DDF_PDDATA_BYTES - 70);
    seal_crc(o, DDF_PDDATA_BYTES);
    return (int32_t)DDF_PDDATA_BYTES;
}

// ---- PD and VD record sections --------------------------------------------------------------------

namespace {

// Has to run before check_crc, which replaces the CRC field this reads. The PD and VD sections
// share this 64-byte header.
void get_section_header(const uint8_t* b, ddf_section_header* h) {
    h->signature = ddf_be32(b);
    h->crc = ddf_be32(b + 4);
    h->populated = ddf_be16(b + 8);
    h->max_entries = ddf_be16(b + 10);
}

// Leaves bytes 4-7 untouched, since seal_crc fills them once the entries are in place. The fill
// covers bytes 12-63, up to the first entry.
void put_section_header(const ddf_section_header* h, uint8_t* o) {
    ddf_put_be32(o, h->signature);
    ddf_put_be16(o + 8, h->populated);
    ddf_put_be16(o + 10, h->max_entries);
    memset(o + 12, 0xFF, 52);
}

}  // namespace

// The array e must have room for DDF_MAX_PD_ENTRIES entries, because every slot is decoded
// whatever the populated count says. Entry k starts at 64 + 64 * k, so entry 2 is at byte 192. The
// six bytes at the end of each slot are not read.
int32_t ddf_get_pdrecords(uint8_t* b, uint32_t bytes, ddf_section_header* h, ddf_pd_entry* e) {
    if (!b || !h || !e || bytes < DDF_PDRECORDS_BYTES) return DDF_ERR_INVAL;
    get_section_header(b, h);
    for (uint32_t k = 0; k < DDF_MAX_PD_ENTRIES; k++) {
        const uint8_t* s = b + 64 + 64 * k;
        memcpy(e[k].guid, s, 24);
        e[k].ref = ddf_be32(s + 24);
        e[k].type = ddf_be16(s + 28);
        e[k].state = ddf_be16(s + 30);
        e[k].cfg_size = ddf_be64(s + 32);
        memcpy(e[k].path, s + 40, 18);
    }
    uint32_t computed;
    crc_verdict v = check_crc(b, DDF_PDRECORDS_BYTES, h->crc, &computed);
    // A populated count beyond the table is cleared and refused before the CRC verdict is looked
    // at. The decoded entries stay in e, but the count of 0 keeps a loop over the populated ones
    // from leaving the array.
    if (h->populated > DDF_MAX_PD_ENTRIES) {
        qx_printk_level("qx_ddf: *** error, PD records populated %u > max %u\n", h->populated, DDF_MAX_PD_ENTRIES);
        h->populated = 0;
        return DDF_ERR_INVAL;
    }
    if (v == CRC_NOT_SET)
        qx_printk_level("qx_ddf: **  warning -- uninitialized PDREC CRC read %x calc %x \n", h->crc, computed);
    if (v == CRC_BAD) return DDF_ERR_CRC;
    return (int32_t)DDF_PDRECORDS_BYTES;
}

// Writes every slot, used or not, so unused entries must hold defined values, such as those from
// qx_ddf_init_pd_entry, before the call. The CRC covers the whole section, so changing a single
// entry means writing all of it again.
int32_t ddf_serialize_pdrecords(const ddf_section_header* h, const ddf_pd_entry* e, uint8_t* o) {
    if (!h || !e || !o) return DDF_ERR_INVAL;
    put_section_header(h, o);
    for (uint32_t k = 0; k < DDF_MAX_PD_ENTRIES; k++) {
        uint8_t* s = o + 64 + 64 * k;
        memcpy(s, e[k].guid, 24);
        ddf_put_be32(s + 24, e[k].ref);
        ddf_put_be16(s + 28, e[k].type);
        ddf_put_be16(s + 30, e[k].state);
        ddf_put_be64(s + 32, e[k].cfg_size);
        memcpy(s + 40, e[k].path, 18);
        memset(s + 58, 0xFF, 6);
    }
    seal_crc(o, DDF_PDRECORDS_BYTES);
    return (int32_t)DDF_PDRECORDS_BYTES;
}

// Works like ddf_get_pdrecords with its own entry layout and DDF_MAX_VD_ENTRIES slots, so e must
// have room for that many. Bytes 34-47 of a slot are skipped, and the name takes the last 16.
int32_t ddf_get_vdrecords(uint8_t* b, uint32_t bytes, ddf_section_header* h, ddf_vd_entry* e) {
    if (!b || !h || !e || bytes < DDF_VDRECORDS_BYTES) return DDF_ERR_INVAL;
    get_section_header(b, h);
    for (uint32_t k = 0; k < DDF_MAX_VD_ENTRIES; k++) {
        const uint8_t* s = b + 64 + 64 * k;
        memcpy(e[k].guid, s, 24);
        e[k].number = ddf_be16(s + 24);
        e[k].reserved1 = ddf_be16(s + 26);
        e[k].type = ddf_be32(s + 28);
        e[k].state = s[32];
        e[k].init_state = s[33];
        memcpy(e[k].name, s + 48, 16);
    }
    uint32_t computed;
    crc_verdict v = check_crc(b, DDF_VDRECORDS_BYTES, h->crc, &computed);
    // As for the PD section, the count is cleared and DDF_ERR_INVAL takes precedence over a CRC
    // mismatch.
    if (h->populated > DDF_MAX_VD_ENTRIES) {
        qx_printk_level("qx_ddf: *** error, VD records populated %u > max %u\n", h->populated, DDF_MAX_VD_ENTRIES);
        h->populated = 0;
        return DDF_ERR_INVAL;
    }
    if (v == CRC_NOT_SET)
        qx_printk_level("qx_ddf: **  warning -- uninitialized VDREC CRC read %x calc %x \n", h->crc, computed);
    if (v == CRC_BAD) return DDF_ERR_CRC;
    return (int32_t)DDF_VDRECORDS_BYTES;
}

// Every one of the DDF_MAX_VD_ENTRIES slots is written, so unused ones need defined contents
// first, as qx_ddf_init_vd_entry provides.
int32_t ddf_serialize_vdrecords(const ddf_section_header* h, const ddf_vd_entry* e, uint8_t* o) {
    if (!h || !e || !o) return DDF_ERR_INVAL;
    put_section_header(h, o);
    for (uint32_t k = 0; k < DDF_MAX_VD_ENTRIES; k++) {
        uint8_t* s = o + 64 + 64 * k;
        memcpy(s, e[k].guid, 24);
        ddf_put_be16(s + 24, e[k].number);
        ddf_put_be16(s + 26, e[k].reserved1);
        ddf_put_be32(s + 28, e[k].type);
        s[32] = e[k].state;
        s[33] = e[k].init_state;
        // Bytes 34-47 are filled with 0xFF regardless of the entry's reserved2, which the decoder
        // does not read either.
        memset(s + 34, 0xFF, 14);
        memcpy(s + 48, e[k].name, 16);
    }
    seal_crc(o, DDF_VDRECORDS_BYTES);
    return (int32_t)DDF_VDRECORDS_BYTES;
}

// ---- VD configuration records ---------------------------------------------------------------------

int32_t ddf_get_vdconfig(uint8_t* b, uint32_t bytes, ddf_vdconfig_record* target, uint32_t count) {
    if (!b || !target) return DDF_ERR_INVAL;
    if (count > DDF_VDCONFIG_MAX) {
        qx_printk_level("qx_ddf: ** warning, number of cfg records %d greater than max %d\n", (int)count,
                        (int)DDF_VDCONFIG_MAX);
        count = DDF_VDCONFIG_MAX;
    }
    // The length is checked against the reduced count, and the product is formed in 64 bits so
    // that it cannot wrap and pass a short buffer.
    if ((uint64_t)bytes < (uint64_t)count * DDF_VDCONFIG_BYTES) return DDF_ERR_INVAL;
    // Clears the full area whatever count is, so target must always be DDF_VDCONFIG_AREA_BYTES
    // long, even to read one record. It also gives the members not decoded below, such as filler
    // and reserved5, the 0xFF that a rewrite will store.
    memset(target, 0xFF, DDF_VDCONFIG_AREA_BYTES);
    for (uint32_t i = 0; i < count; i++) {
        uint8_t* s = b + i * DDF_VDCONFIG_BYTES;
        if (ddf_be32(s) != DDF_VDCONFIG_SIG) continue;
        ddf_vdconfig_record* r = &target[i];
        uint32_t stored = ddf_be32(s + 4);
        r->signature = DDF_VDCONFIG_SIG;
        r->crc = stored;
        memcpy(r->guid, s + 8, 24);
        r->timestamp = ddf_be32(s + 32);
        r->sequence = ddf_be32(s + 36);
        r->primary_element_count = ddf_be16(s + 64);
        r->stripe_size = s[66];
        r->raid_level = s[67];
        r->qualifier = s[68];
        memcpy(r->reserved2, s + 69, 3);
        r->extent_size = ddf_be64(s + 72);
        r->vd_size = ddf_be64(s + 80);
        for (int k = 0; k < 8; k++) r->spares[k] = ddf_be32(s + 96 + 4 * k);
        r->cache_policies = ddf_be64(s + 128);
        r->bg_rate = s[136];
        r->tier_config = s[480];
        r->maxpages = ddf_be32(s + 481);
        r->tier = s[485];
        r->vd_byte = s[486];
        // All 16 member slots are read regardless of the element count. The references fill bytes
        // 512-575 and the bases 576-703, so k = 15 reads bytes 572-575 and 696-703.
        for (int k = 0; k < 16; k++) {
            r->member_ref[k] = ddf_be32(s + 512 + 4 * k);
            r->member_base[k] = ddf_be64(s + 576 + 8 * k);
        }
        uint32_t computed;
        // Each record carries its own CRC, computed over that record alone, so the check starts at
        // s and not at the start of the buffer.
        crc_verdict v = check_crc(s, DDF_VDCONFIG_BYTES, stored, &computed);
        if (r->primary_element_count == 0 || r->primary_element_count > DDF_MAX_PRIMARY_ELEMENTS) {
            // The member list is appended to by this count: a tier device without members, or with more
            // than its slots, cannot be imported.
            qx_printk_level("qx_ddf: *** error, VD config %u member count %u out of range\n", i,
                            r->primary_element_count);
            r->primary_element_count = 0;
            return DDF_ERR_INVAL;
        }
        if (v == CRC_NOT_SET)
            qx_printk_level("qx_ddf: **  warning -- uninitialized VDCFG CRC read %x calc %x \n", stored, computed);
        if (v == CRC_BAD) return DDF_ERR_CRC;
    }
    return (int32_t)DDF_VDCONFIG_BYTES;
}

// Writes one record; the caller steps through the slots. The element count goes out unchecked, and
// ddf_vdconfig_fits tells beforehand whether ddf_get_vdconfig would accept it.
int32_t ddf_serialize_vdconfig(const ddf_vdconfig_record* r, uint8_t* o) {
    if (!r || !o) return DDF_ERR_INVAL;
    ddf_put_be32(o, r->signature);
    memcpy(o + 8, r->guid, 24);
    ddf_put_be32(o + 32, r->timestamp);
    ddf_put_be32(o + 36, r->sequence);
    memset(o + 40, 0xFF, 24);
    ddf_put_be16(o + 64, r->primary_element_count);
    o[66] = r->stripe_size;
    o[67] = r->raid_level;
    o[68] = r->qualifier;
    memcpy(o + 69, r->reserved2, 3);
    ddf_put_be64(o + 72, r->extent_size);
    ddf_put_be64(o + 80, r->vd_size);
    memset(o + 88, 0xFF, 8);
    for (int k = 0; k < 8; k++) ddf_put_be32(o + 96 + 4 * k, r->spares[k]);
    ddf_put_be64(o + 128, r->cache_policies);
    o[136] = r->bg_rate;
    // Fills bytes 137-479, ending exactly where tier_config begins at 480.
    memset(o + 137, 0xFF, 343);
    o[480] = r->tier_config;
    ddf_put_be32(o + 481, r->maxpages);
    o[485] = r->tier;
    o[486] = r->vd_byte;
    memcpy(o + 487, r->filler, 25);
    for (int k = 0; k < 16; k++) {
        ddf_put_be32(o + 512 + 4 * k, r->member_ref[k]);
        ddf_put_be64(o + 576 + 8 * k, r->member_base[k]);
    }
    memcpy(o + 704, r->reserved5, sizeof r->reserved5);
    seal_crc(o, DDF_VDCONFIG_BYTES);
    return (int32_t)DDF_VDCONFIG_BYTES;
}

// ---- VS log ----------------------------------------------------------------------------------------------

namespace {

// Decodes one 128-byte entry. Per-tier values are grouped by field: for t = 1 the reference is at
// 36, the size at 48, the page count at 60 and the excluded flag at 127. The counts are taken as
// they are, and the caller tests them with ddf_tdentry_fits.
void get_tdentry(const uint8_t* s, tdentry* e) {
    e->ref = ddf_be32(s);
    memcpy(e->product, s + 4, 16);
    e->mode = ddf_be32(s + 20);
    e->init = ddf_be32(s + 24);
    e->status = ddf_be32(s + 28);
    for (int t = 0; t < 2; t++) {
        e->vref[t] = ddf_be32(s + 32 + 4 * t);
        e->vsize[t] = ddf_be64(s + 40 + 8 * t);
        e->vpages[t] = ddf_be32(s + 56 + 4 * t);
        e->excluded[t] = s[126 + t];
    }
    e->override_mode = ddf_be32(s + 64);
    e->sector_size = ddf_be32(s + 68);
    e->usedsize = ddf_be64(s + 72);
    e->maxaddr = ddf_be64(s + 80);
    e->maxpages = ddf_be32(s + 88);
    e->pagesize = ddf_be32(s + 92);
    e->numv = ddf_be32(s + 96);
    e->nump = ddf_be32(s + 100);
    e->vmap_lba_off = ddf_be32(s + 104);
    e->vmap_bytes = ddf_be32(s + 108);
    e->cnt_lba_off = ddf_be32(s + 112);
    e->cnt_bytes = ddf_be32(s + 116);
    e->cpages = ddf_be16(s + 120);
    e->create_time = ddf_be32(s + 122);
}

// The fields cover all 128 bytes without a gap, so no fill is needed. A new field would have to
// take the place of an existing one.
void put_tdentry(const tdentry* e, uint8_t* s) {
    ddf_put_be32(s, e->ref);
    memcpy(s + 4, e->product, 16);
    ddf_put_be32(s + 20, e->mode);
    ddf_put_be32(s + 24, e->init);
    ddf_put_be32(s + 28, e->status);
    for (int t = 0; t < 2; t++) {
        ddf_put_be32(s + 32 + 4 * t, e->vref[t]);
        ddf_put_be64(s + 40 + 8 * t, e->vsize[t]);
        ddf_put_be32(s + 56 + 4 * t, e->vpages[t]);
        s[126 + t] = e->excluded[t];
    }
    ddf_put_be32(s + 64, e->override_mode);
    ddf_put_be32(s + 68, e->sector_size);
    ddf_put_be64(s + 72, e->usedsize);
    ddf_put_be64(s + 80, e->maxaddr);
    ddf_put_be32(s + 88, e->maxpages);
    ddf_put_be32(s + 92, e->pagesize);
    ddf_put_be32(s + 96, e->numv);
    ddf_put_be32(s + 100, e->nump);
    ddf_put_be32(s + 104, e->vmap_lba_off);
    ddf_put_be32(s + 108, e->vmap_bytes);
    ddf_put_be32(s + 112, e->cnt_lba_off);
    ddf_put_be32(s + 116, e->cnt_bytes);
    ddf_put_be16(s + 120, e->cpages);
    // The time passes through ddf_create_time_stored on the way out, while get_tdentry takes the
    // stored word unchanged.
    ddf_put_be32(s + 122, ddf_create_time_stored(e->create_time));
}

}  // namespace

// A drive entry in use names at most one tier device per tier and the members of two tier devices.
bool ddf_tdentry_fits(const tdentry* e) {
    if (!qx_ddf_ref_valid(e->ref)) return true;
    return e->numv <= DDF_TDISK_MAX_VDISKS && e->nump <= DDF_TDISK_MAX_VDISKS * DDF_MAX_PRIMARY_ELEMENTS;
}

// Decodes the log header and all DDF_MAX_TDENTRIES entries, so e must have room for that many. A
// wrong signature returns -1 before h or e is touched; later errors leave both filled in, with
// out-of-range counts cleared.
int32_t ddf_get_vslog(uint8_t* b, uint32_t bytes, ddf_vslog* h, tdentry* e) {
    if (!b || !h || !e || bytes < DDF_VSLOG_BYTES) return DDF_ERR_INVAL;
    uint32_t sig = ddf_be32(b);
    if (sig != DDF_VSLOG_SIG) {
        uint32_t raw;
        memcpy(&raw, b, 4);
        qx_printk_level("qx_ddf: *** Error, bad VS Log Header: %x/%x\n", sig, raw);
        return -1;
    }
    uint32_t stored = ddf_be32(b + 4);
    h->signature = sig;
    h->crc = stored;
    h->vendor_id = ddf_be64(b + 8);
    memcpy(h->reserved1, b + 16, 16);
    h->numt = ddf_be32(b + 32);
    h->numv = ddf_be32(b + 36);
    h->nump_used = ddf_be32(b + 40);
    h->tiering = ddf_be32(b + 44);
    h->reserved_word = ddf_be32(b + 48);
    h->mode = ddf_be32(b + 52);
    // The result is only remembered here, so that the remaining entries are still decoded and
    // their counts cleared before the log is refused.
    bool fits = h->numt <= DDF_MAX_TDENTRIES && h->numv <= DDF_MAX_VD_ENTRIES && h->nump_used <= DDF_MAX_PD_ENTRIES;
    for (uint32_t t = 0; t < DDF_MAX_TDENTRIES; t++) {
        get_tdentry(b + 128 + 128 * t, &e[t]);
        if (!ddf_tdentry_fits(&e[t])) {
            qx_printk_level("qx_ddf: *** error, tdentry[%u] counts out of range: v=%u p=%u\n", t, e[t].numv, e[t].nump);
            // Only the counts of the offending entry are cleared; its reference and other fields
            // stay, and the loop goes on to the next entry.
            e[t].numv = 0;
            e[t].nump = 0;
            fits = false;
        }
    }
    uint32_t computed;
    crc_verdict v = check_crc(b, DDF_VSLOG_BYTES, stored, &computed);
    if (!fits) {
        // Tells the two causes apart. If one of the header counts was too large, all three are
        // cleared; if only an entry was at fault, the header counts are good and are kept. Either
        // way the result is DDF_ERR_INVAL, ahead of any CRC mismatch.
        if (h->numt > DDF_MAX_TDENTRIES || h->numv > DDF_MAX_VD_ENTRIES || h->nump_used > DDF_MAX_PD_ENTRIES) {
            qx_printk_level("qx_ddf: *** error, VS log counts out of range: t=%u v=%u p=%u\n", h->numt, h->numv,
                            h->nump_used);
            h->numt = h->numv = h->nump_used = 0;
        }
        return DDF_ERR_INVAL;
    }
    if (v == CRC_NOT_SET)
        qx_printk_level("qx_ddf: **  warning -- uninitialized VSLOG CRC read %x calc %x \n", stored, computed);
    if (v == CRC_BAD) return DDF_ERR_CRC;
    return (int32_t)DDF_VSLOG_BYTES;
}

// Writes the header and every entry slot, so unused slots must have been blanked first, for
// example with qx_ddf_blank_tdentry. Use ddf_vslog_fits beforehand to learn whether the counts
// would be accepted on the next read.
int32_t ddf_serialize_vslog(const ddf_vslog* h, const tdentry* e, uint8_t* o) {
    if (!h || !e || !o) return DDF_ERR_INVAL;
    ddf_put_be32(o, h->signature);
    ddf_put_be64(o + 8, h->vendor_id);
    // Bytes 16-31 go out as 0xFF and not as the reserved1 that was decoded.
    memset(o + 16, 0xFF, 16);
    ddf_put_be32(o + 32, h->numt);
    ddf_put_be32(o + 36, h->numv);
    ddf_put_be32(o + 40, h->nump_used);
    ddf_put_be32(o + 44, h->tiering);
    ddf_put_be32(o + 48, h->reserved_word);
    ddf_put_be32(o + 52, h->mode);
    memset(o + 56, 0xFF, 72);
    for (uint32_t t = 0; t < DDF_MAX_TDENTRIES; t++) put_tdentry(&e[t], o + 128 + 128 * t);
    seal_crc(o, DDF_VSLOG_BYTES);
    return (int32_t)DDF_VSLOG_BYTES;
}

// ---- counter record (no signature, no CRC) ------------------------------------------------------------

int32_t ddf_get_counters(const uint8_t* b, uint32_t bytes, qx_cnt_log* c) {
    if (!b || !c || bytes < DDF_CNT_BYTES) return DDF_ERR_INVAL;
    c->count = ddf_be32(b);
    c->avail = ddf_be32(b + 4);
    c->rd_ios = ddf_be64(b + 8);
    c->last_rd_ios = ddf_be64(b + 16);
    c->wr_ios = ddf_be64(b + 24);
    c->last_wr_ios = ddf_be64(b + 32);
    c->rd_blocks = ddf_be64(b + 40);
    c->last_rd_blocks = ddf_be64(b + 48);
    c->curprregion = ddf_be32(b + 56);
    c->lowactregval = ddf_be64(b + 60);
    c->chk_nr = ddf_be32(b + 68);
    c->threshold = ddf_be32(b + 72);
    c->reserved1 = ddf_be32(b + 76);
    c->matp = ddf_be32(b + 80);
    c->latp = ddf_be32(b + 84);
    c->mavp = ddf_be32(b + 88);
    c->lavp = ddf_be32(b + 92);
    c->flags = ddf_be32(b + 96);
    c->free_page_count = ddf_be32(b + 100);
    c->ct_promote_page = ddf_be32(b + 104);
    c->ct_limit = ddf_be32(b + 108);
    c->hvp = ddf_be32(b + 112);
    c->cvp = ddf_be32(b + 116);
    c->hi_activity_threshold = ddf_be32(b + 120);
    c->rd_shift = b[124];
    c->wr_shift = b[125];
    // These two addresses are little-endian, unlike the rest of the record. The serializer matches
    // this, so both sides must change together.
    c->hiber_start_lba = ddf_le64(b + 240);
    c->hiber_end_lba = ddf_le64(b + 248);
    memcpy(c->reserved3, b + 256, 60);
    memcpy(c->reserved4, b + 316, 4);
    // Four tables of 32 words, each 128 bytes long, lie back to back from byte 512, so the last
    // word of hist_w3 ends at byte 1023.
    for (int k = 0; k < 32; k++) {
        c->hist_w0[k] = ddf_be32(b + 512 + 4 * k);
        c->hist_w1[k] = ddf_be32(b + 640 + 4 * k);
        c->hist_w2[k] = ddf_be32(b + 768 + 4 * k);
        c->hist_w3[k] = ddf_be32(b + 896 + 4 * k);
    }
    return (int32_t)DDF_CNT_BYTES;
}

// The counterpart of ddf_get_counters, without a sealing step because the record has no CRC. The
// reserved areas get fixed values, so reserved1, reserved3 and reserved4 of the copy are not
// written back.
int32_t ddf_serialize_counters(const qx_cnt_log* c, uint8_t* o) {
    if (!c || !o) return DDF_ERR_INVAL;
    ddf_put_be32(o, c->count);
    ddf_put_be32(o + 4, c->avail);
    ddf_put_be64(o + 8, c->rd_ios);
    ddf_put_be64(o + 16, c->last_rd_ios);
    ddf_put_be64(o + 24, c->wr_ios);
    ddf_put_be64(o + 32, c->last_wr_ios);
    ddf_put_be64(o + 40, c->rd_blocks);
    ddf_put_be64(o + 48, c->last_rd_blocks);
    ddf_put_be32(o + 56, c->curprregion);
    ddf_put_be64(o + 60, c->lowactregval);
    ddf_put_be32(o + 68, c->chk_nr);
    ddf_put_be32(o + 72, c->threshold);
    ddf_put_be32(o + 76, 0);
    ddf_put_be32(o + 80, c->matp);
    ddf_put_be32(o + 84, c->latp);
    ddf_put_be32(o + 88, c->mavp);
    ddf_put_be32(o + 92, c->lavp);
    ddf_put_be32(o + 96, c->flags);
    ddf_put_be32(o + 100, c->free_page_count);
    ddf_put_be32(o + 104, c->ct_promote_page);
    ddf_put_be32(o + 108, c->ct_limit);
    ddf_put_be32(o + 112, c->hvp);
    ddf_put_be32(o + 116, c->cvp);
    ddf_put_be32(o + 120, c->hi_activity_threshold);
    o[124] = c->rd_shift;
    o[125] = c->wr_shift;
    memset(o + 126, 0xFF, 114);
    ddf_put_le64(o + 240, c->hiber_start_lba);
    ddf_put_le64(o + 248, c->hiber_end_lba);
    memset(o + 256, 0xFF, 60);
    // Bytes 316-319 have a fixed pattern of their own, FF FF 00 00, so they cannot be merged into
    // the 0xFF fills on either side.
    o[316] = 0xFF;
    o[317] = 0xFF;
    o[318] = 0;
    o[319] = 0;
    memset(o + 320, 0xFF, 192);
    for (int k = 0; k < 32; k++) {
        ddf_put_be32(o + 512 + 4 * k, c->hist_w0[k]);
        ddf_put_be32(o + 640 + 4 * k, c->hist_w1[k]);
        ddf_put_be32(o + 768 + 4 * k, c->hist_w2[k]);
        ddf_put_be32(o + 896 + 4 * k, c->hist_w3[k]);
    }
    return (int32_t)DDF_CNT_BYTES;
}

// ---- blank entries ---------------------------------------------------------------------------------------

void qx_ddf_init_pd_entry(ddf_pd_entry* e) {
    memset(e->guid, 0xFF, 24);
    e->ref = DDF_NO_REF;
    e->type = 0;
    e->state = 0;
    e->cfg_size = 0;
    memset(e->path, 0x55, 18);
    memset(e->reserved, 0xFF, 6);
}

// A blank entry is marked by number 255 and an all-ones GUID, while type and both states are zero.
// The name is filled with 0xAA and has no terminator, so it must not be handled as a C string.
void qx_ddf_init_vd_entry(ddf_vd_entry* e) {
    memset(e->guid, 0xFF, 24);
    e->number = 255;
    e->reserved1 = 0xFFFF;
    e->type = 0;
    e->state = 0;
    e->init_state = 0;
    memset(e->reserved2, 0xFF, 14);
    memset(e->name, 0xAA, 16);
}

// Sets the counts to all ones as well, so a blank entry must be recognised by its reference before
// numv or nump is used.
void qx_ddf_blank_tdentry(tdentry* e) { memset(e, 0xFF, sizeof *e); }

// ---- counts that fit their arrays ---------------------------------------------------------------------

bool ddf_section_fits(const ddf_section_header* h, uint32_t max_entries) { return h->populated <= max_entries; }

// Applies the limits of ddf_get_vslog to a copy in memory, but changes nothing: bad counts are
// reported and not cleared. The array must hold all DDF_MAX_TDENTRIES entries, since each is
// examined up to the first failure whatever numt says.
bool ddf_vslog_fits(const ddf_vslog* h, const tdentry* entries) {
    if (h->numt > DDF_MAX_TDENTRIES || h->numv > DDF_MAX_VD_ENTRIES || h->nump_used > DDF_MAX_PD_ENTRIES) return false;
    for (uint32_t t = 0; t < DDF_MAX_TDENTRIES; t++)
        if (!ddf_tdentry_fits(&entries[t])) return false;
    return true;
}

// Same range as in ddf_get_vdconfig: a count of 0 fails just as one above DDF_MAX_PRIMARY_ELEMENTS
// does. The signature is not looked at, so whether the slot is in use has to be tested separately.
bool ddf_vdconfig_fits(const ddf_vdconfig_record* r) {
    return r->primary_element_count >= 1 && r->primary_element_count <= DDF_MAX_PRIMARY_ELEMENTS;
}
