// The per-member metadata pointers: computed for a fresh layout, taken from a primary header and a VS
// log entry read from the member, converted and enlarged for a drive's page map, and checked.
#include "qx_ddf_layout.h"

#include "qx_ddf_vmap.h"

#include "qx_engine.h"
#include "qx_host.h"
#include "qx_mgmt.h"

namespace {

int32_t display_lvl() { return qx_global_zid ? qx_global_zid->display_lvl : 0; }

// LBAs count in secsize units; large is the byte size of the bigger sector to align to. Most
// callers pass ddf_secsize, while conversion passes p_sectsize, so the primary header can land on
// a different boundary there.
uint64_t round_down(const pdisk* pd, uint64_t lba, uint32_t large) {
    return qx_round_down_ratio(lba, pd->secsize, large);
}
uint64_t round_up(const pdisk* pd, uint64_t lba) { return qx_round_up_ratio(lba, pd->secsize, pd->ddf_secsize); }

// The six sections that lie between the primary header and the page map. The gap at the front, the
// page map and the counter record are not in the sum, so each size formula adds them itself.
uint32_t records_sum(const pdisk* pd) {
    return pd->ctrl_len + pd->pdrec_len + pd->vdrec_len + pd->vdcfg_len + pd->pddata_len + pd->vslog_len;
}

// In these layouts the page-map area is exactly vmap_len, with the counter record directly behind
// it. Version 0, which qx_ddf_layout_version gives for an unknown revision, counts as a later
// layout and gets the fixed area.
bool early_layout(const pdisk* pd) { return pd->layout_version >= 1 && pd->layout_version <= 4; }

// The fixed page-map area of versions 0 and 5 and above, in DDF sectors.
uint32_t fixed_area(const pdisk* pd) { return QX_DDF_VMAP_AREA_BYTES / pd->ddf_secsize; }

// False when the metadata is larger than the member: the primary header is then left at 0 (no header), as
// an LBA below the member's start would wrap to its end and the writers would take it for a place.
bool place_end_records(pdisk* pd, uint32_t large) {
    // In off mode the header sits a fixed distance below the anchor. Otherwise the distance is
    // active_meta_size, so that size and ddf_anchor must be final before this call.
    uint64_t below = pd->vmapcnt_off_mode ? QX_DDF_OFFMODE_PRIHDR_BELOW : pd->active_meta_size;
    // The comparison is strict because a header at LBA 0 would read as no header. With the anchor
    // at 1000, a size of 300 puts the header at 700 before rounding, and a size of 1000 is
    // refused.
    bool fits = pd->ddf_anchor > below;
    pd->ddf_prihdr = fits ? round_down(pd, pd->ddf_anchor - below, large) : 0;
    if (!fits)
        qx_printk_level("qx_ddf_cfg: *** error, pDisk[%d] metadata of 0x%llx sectors is larger than the disk (anchor 0x%llx)\n",
                        (int)pd->num, (unsigned long long)below, (unsigned long long)pd->ddf_anchor);
    // In off mode both offsets are absolute LBAs; otherwise they count from the primary header, so
    // moving the header moves map and counter with it. Both offsets must be set before this point.
    pd->ddf_vmap_lba = pd->vmap_lba_off + (pd->vmapcnt_off_mode ? 0 : pd->ddf_prihdr);
    pd->ddf_cnt = pd->cnt_lba_off + (pd->vmapcnt_off_mode ? 0 : pd->ddf_prihdr);
    return fits;
}

// A member's metadata without a drive's page map, which a drive's map area is added to. A member still
// holding the area of a drive (deleted before, or whose metadata was written that way) has it taken off
// again, so that a drive made again lies where the first one did; a member without a drive holds at most
// its records and its own counter record.
uint32_t size_without_map(const pdisk* pd) {
    uint32_t cnt = (DDF_CNT_BYTES + pd->ddf_secsize - 1) / pd->ddf_secsize;  // unshifted, as initialised
    uint32_t records = (QX_DDF_RECORDS_GAP << pd->ddf_sectsize_shift) + records_sum(pd);
    uint32_t most = records + cnt;
    // Off mode keeps map and counter outside active_meta_size, and a size up to the limit cannot
    // include a map area, so in both cases there is nothing to take off.
    if (pd->vmapcnt_off_mode || pd->active_meta_size <= most) return pd->active_meta_size;
    uint32_t area = early_layout(pd) ? pd->vmap_len : fixed_area(pd);
    uint64_t map = (uint64_t)area + round_up(pd, qx_ddf_record_sectors(pd, DDF_CNT_BYTES));
    uint64_t left = pd->active_meta_size > map ? pd->active_meta_size - map : 0;
    // The remainder is accepted only when it lies between the bare records and the records plus
    // one counter; anything else falls back to that upper limit. With records 100, cnt 1 and a map
    // area of 64 plus 1 counter sector, a size of 166 gives 101, while a size of 300 would leave
    // 235 and so also gives 101.
    return area && left >= records && left <= most ? (uint32_t)left : most;
}

void check_and_print(pdisk* pd) {
    if (display_lvl() > 0 || qx_ddf_check_layout(pd) != 0) qx_syslog_pdisk_ddf_layout(qx_global_zid, pd);
}

// Page map and counter lengths for a drive, and the page map's offset (steps shared by conversion and
// enlargement).
void drive_map_pointers(pdisk* pd, tdisk* td) {
    // Each page takes four bytes of map: 1000 pages make 4000 bytes, which is 8 sectors of 512
    // bytes. The exact byte length is kept beside the rounded sector length because
    // qx_ddf_vmap_fits checks in bytes.
    uint32_t v = td->maxpages * 4;
    if (v == 0) qx_printk_level("qx_tier: *** error, tdisk[%d] metaptr setup called with zero vmap length\n", td->num);
    pd->vmap_len = qx_ddf_record_sectors(pd, v);
    pd->ddf_vmap_bytelen = v;
    pd->cnt_len = qx_ddf_record_sectors(pd, DDF_CNT_BYTES);
    pd->cnt_bytelen = DDF_CNT_BYTES;
    // Off mode puts the map at a fixed byte position on the member, turned into sectors by
    // addr_shift. Otherwise it starts behind the VS log, so vslog_off and vslog_len must already
    // be valid.
    if (pd->vmapcnt_off_mode)
        pd->vmap_lba_off = QX_DDF_OFFMODE_VMAP_BYTES >> pd->addr_shift;
    else
        pd->vmap_lba_off = (uint32_t)round_up(pd, pd->vslog_off + pd->vslog_len);
}

}  // namespace

// Rounds up to whole DDF sectors first and shifts to the member's own sectors afterwards, so a
// record always fills complete DDF sectors. 5000 bytes with 4096-byte DDF sectors and a shift of 3
// become 2 DDF sectors, then 16. An unset DDF sector size gives 0 instead of a division by zero.
uint32_t qx_ddf_record_sectors(const pdisk* pd, uint32_t bytes) {
    if (pd->ddf_secsize == 0) return 0;
    return ((bytes + pd->ddf_secsize - 1) / pd->ddf_secsize) << pd->ddf_sectsize_shift;
}

// The room a member needs to carry a drive's metadata, worked out from the fixed record sizes
// instead of the member's current pointers. An unset DDF sector size gives the largest value,
// which cannot be mistaken for a small need.
uint64_t qx_ddf_drive_meta_sectors(const pdisk* pd) {
    if (pd->ddf_secsize == 0) return UINT64_MAX;
    uint32_t records = qx_ddf_record_sectors(pd, DDF_CONTROLLER_BYTES) + qx_ddf_record_sectors(pd, DDF_PDRECORDS_BYTES) +
                       qx_ddf_record_sectors(pd, DDF_VDRECORDS_BYTES) + qx_ddf_record_sectors(pd, DDF_VDCONFIG_AREA_BYTES) +
                       qx_ddf_record_sectors(pd, DDF_PDDATA_BYTES) + qx_ddf_record_sectors(pd, DDF_VSLOG_BYTES);
    uint64_t cnt = qx_ddf_record_sectors(pd, DDF_CNT_BYTES);
    uint64_t end_area = (QX_DDF_RECORDS_GAP << pd->ddf_sectsize_shift) + (uint64_t)records;
    // Off mode needs the area at the front of the member plus the fixed distance from primary
    // header to anchor, and one sector for the anchor. The record lengths do not enter, as they
    // have to fit within that distance.
    if (pd->vmapcnt_off_mode)
        return (uint64_t)(QX_DDF_OFFMODE_END_BYTES >> pd->addr_shift) + QX_DDF_OFFMODE_PRIHDR_BELOW + 1;
    // The counter is counted twice because qx_add_metadata_pointers keeps the member's own counter
    // sectors in the size and adds those of the drive. The last sector is the anchor.
    return end_area + 2 * cnt + QX_DDF_VMAP_AREA_BYTES / pd->ddf_secsize + 1;
}

// Compares in bytes, so the map may end exactly where the counter record begins. With an
// addr_shift of 9, a map of 4096 bytes at LBA 100 ends at byte 55296: a counter at LBA 108 passes
// and one at 107 fails. A member without a map passes.
bool qx_ddf_vmap_fits(const pdisk* pd) {
    if (pd->ddf_vmap_bytelen == 0) return true;
    uint64_t map_end = (pd->ddf_vmap_lba << pd->addr_shift) + pd->ddf_vmap_bytelen;
    return map_end <= (pd->ddf_cnt << pd->addr_shift);
}

// Derives the total size and the counter offset from the section lengths, vmap_len, cnt_len and
// vmap_lba_off, which must all be set beforehand. It does not move the header; place_end_records
// does that from the size left here.
void qx_set_metadata_size(pdisk* pd) {
    uint32_t gap = QX_DDF_RECORDS_GAP << pd->ddf_sectsize_shift;
    if (pd->vmapcnt_off_mode) {
        pd->active_meta_size = gap + records_sum(pd);
        pd->cnt_lba_off = pd->vmap_lba_off + QX_DDF_OFFMODE_CNT_BYTES / pd->ddf_secsize;
    } else {
        // Later layouts reserve the whole fixed area however short the map is, so the map can
        // lengthen without moving the counter behind it. A member with no map reserves nothing.
        uint32_t area = (early_layout(pd) || pd->vmap_len == 0) ? pd->vmap_len : fixed_area(pd);
        pd->cnt_lba_off = pd->vmap_lba_off + area;
        pd->active_meta_size = gap + records_sum(pd) + area + pd->cnt_len;
    }
    qx_printk_level("qx_ddf_cfg: metadata size set: Mode=%u Active=%Xh Rsvd=%Xh\n", pd->vmapcnt_off_mode,
                    pd->active_meta_size, pd->rsvd_meta_size);
}

// Lays out a member from nothing but its sizes and mode. An unused member returns 0 with its
// pointers untouched. The range and guard errors come back after the pointers have been filled in,
// so a caller must look at the result before writing through them.
int32_t qx_init_metadata_pointers(pdisk* pd, uint32_t vmap_bytes, uint32_t cnt_bytes) {
    if (display_lvl() > 0) qx_printk_level("qx_tier: Initializing metadata pointers\n");
    if (pd->status == QX_PD_UNUSED) return 0;
    if (pd->ddf_secsize == 0) {
        qx_printk_level("qx_tier: *** error, bad pdisk ddf sector size %d\n", (int)pd->ddf_secsize);
        return QX_ERROR_INVALID;
    }
    zid* z = qx_global_zid;
    // Without a root the reserve falls back to 0x80000000 bytes, which is 0x400000 sectors at an
    // addr_shift of 9.
    uint32_t reserve_bytes = z ? z->default_max_metadata_size : 0x80000000u;
    pd->rsvd_meta_size = reserve_bytes >> pd->addr_shift;
    if (display_lvl() > 0) qx_printk_level("Setting up DDF pointers\n");

    pd->ctrl_len = qx_ddf_record_sectors(pd, DDF_CONTROLLER_BYTES);
    pd->pdrec_len = qx_ddf_record_sectors(pd, DDF_PDRECORDS_BYTES);
    pd->vdrec_len = qx_ddf_record_sectors(pd, DDF_VDRECORDS_BYTES);
    pd->vdcfg_len = qx_ddf_record_sectors(pd, DDF_VDCONFIG_AREA_BYTES);
    pd->pddata_len = qx_ddf_record_sectors(pd, DDF_PDDATA_BYTES);
    pd->vslog_len = qx_ddf_record_sectors(pd, DDF_VSLOG_BYTES);
    pd->configrecord_len = DDF_CONFIG_RECORD_SECTORS;
    pd->vdcfg_count = DDF_VDCONFIG_MAX;  // the writer writes all eight
    // Not shifted by the DDF sector shift here, unlike the other routines.
    pd->vmap_len = (vmap_bytes + pd->ddf_secsize - 1) / pd->ddf_secsize;
    pd->ddf_vmap_bytelen = vmap_bytes;
    pd->cnt_len = (cnt_bytes + pd->ddf_secsize - 1) / pd->ddf_secsize;
    pd->cnt_bytelen = cnt_bytes;

    // The primary header takes the first DDF sector, and each section starts where the one before
    // it ends. With a shift of 3 the controller data starts at sector 8, and if it is 8 long the
    // PD records start at 16. The order must match the steps table in qx_ddf_set_section_offsets.
    pd->ctrl_off = 1u << pd->ddf_sectsize_shift;
    pd->pdrec_off = pd->ctrl_off + pd->ctrl_len;
    pd->vdrec_off = pd->pdrec_off + pd->pdrec_len;
    pd->vdcfg_off = pd->vdrec_off + pd->vdrec_len;
    pd->pddata_off = pd->vdcfg_off + pd->vdcfg_len;
    pd->vslog_off = pd->pddata_off + pd->pddata_len;
    pd->vmap_lba_off = pd->vmapcnt_off_mode ? QX_DDF_OFFMODE_VMAP_BYTES >> pd->addr_shift : pd->vslog_off + pd->vslog_len;
    qx_ddf_reset_vmap_census(pd);  // a fresh map has no flagged pages
    qx_set_metadata_size(pd);

    // The anchor belongs in the last sector, rounded down to a DDF sector. A raw size of 0 is
    // tested first because subtracting 1 from it would wrap to a huge LBA; the second anchor has
    // the same guard.
    pd->ddf_anchor = pd->raw_size ? round_down(pd, pd->raw_size - 1, pd->ddf_secsize) : 0;
    pd->anchor2_lba = pd->raw_size > QX_DDF_ANCHOR2_BELOW_END
                          ? round_down(pd, pd->raw_size - QX_DDF_ANCHOR2_BELOW_END, pd->ddf_secsize)
                          : 0;
    int32_t rc = place_end_records(pd, pd->ddf_secsize) ? 0 : QX_ERROR_RANGE;
    if (pd->active_meta_size > pd->rsvd_meta_size) {
        // Metadata above its reserve would grow into user data: such a layout must not be written.
        qx_printk_level("*** Error - active metadata size 0x%x exceeds reserve limit %x\n", pd->active_meta_size,
                        pd->rsvd_meta_size);
        rc = QX_ERROR_RANGE;
    }
    if (pd->ddf_cnt + pd->cnt_len >= pd->ddf_anchor)
        qx_printk_level("qx_tier: *** Error setting up metdata, end record lba 0x%llx overwrites last sector\n",
                        (unsigned long long)pd->cnt_lba_off);
    if (!qx_ddf_vmap_fits(pd)) {
        qx_printk_level("qx_tier: *** error, vmap lba 0x%llx + %u bytes runs into cnt lba 0x%llx\n",
                        (unsigned long long)pd->ddf_vmap_lba, pd->ddf_vmap_bytelen, (unsigned long long)pd->ddf_cnt);
        rc = QX_ERROR_METADATA_GUARD;
    }
    check_and_print(pd);
    return rc;
}

// Takes the layout from a header read off the member. The fields are used as they stand, so they
// must already be in host byte order, and ddf_anchor and ddf_prihdr must be set because the size
// is their difference. A refused header leaves the lengths unchanged, though offsets before the
// bad section have been overwritten.
int32_t qx_ddf_set_section_offsets(pdisk* pd, const ddf_header* h) {
    zid* z = qx_global_zid;
    uint32_t reserve_bytes = z ? z->default_max_metadata_size : 0x80000000u;
    pd->rsvd_meta_size = reserve_bytes >> pd->addr_shift;
    const uint32_t shift = pd->ddf_sectsize_shift;
    struct limit {
        const char* name;
        uint32_t len;
        uint32_t max;
        uint32_t* off;
    } steps[] = {
        {"controller_data_len", h->controller_data_len, 1, &pd->ctrl_off},
        {"physical_record_len", h->physical_record_len, 512, &pd->pdrec_off},
        {"virtual_record_len", h->virtual_record_len, 512, &pd->vdrec_off},
        {"config_record_len", h->config_record_len, 514, &pd->vdcfg_off},
        {"physical_data_len", h->physical_data_len, 512, &pd->pddata_off},
        {"vendorlog_len", h->vendorlog_len, 512, &pd->vslog_off},
    };
    // Only the first section's offset comes from the header; the others follow from the lengths,
    // so sections must lie back to back. A start of 1 with lengths 1 and 32 gives offsets 1, 2 and
    // 34. The sum is 64 bits wide so that an overflow of 32 bits shows in the test below.
    uint64_t off = h->controller_data;
    for (uint32_t i = 0; i < sizeof steps / sizeof steps[0]; i++) {
        if (off > 0xFFFFFFFFull) {
            // Offsets are 32-bit sector counts; a sum that wraps would place records anywhere.
            qx_printk_level("qx_ddf: *** error, ddf_primary_hdr section offset %llx out of range\n",
                            (unsigned long long)off);
            return QX_ERROR_INVALID;
        }
        *steps[i].off = (uint32_t)off;
        // The limits are in DDF sectors and the header's lengths in the member's sectors, hence
        // the shift: a limit of 512 allows 4096 at a shift of 3.
        if (steps[i].len > (steps[i].max << shift)) {
            qx_printk_level("qx_ddf: *** error, ddf_primary_hdr->%s %d > max %d\n", steps[i].name, (int)steps[i].len,
                            (int)steps[i].max);
            return QX_ERROR_INVALID;
        }
        off += steps[i].len;
    }
    // Values outside the supported range do not reject the header; the default record size and the
    // full count of eight are used in their place.
    pd->configrecord_len = (h->config_record_sectors == 1 || h->config_record_sectors == 2) ? h->config_record_sectors
                                                                                             : DDF_CONFIG_RECORD_SECTORS;
    pd->vdcfg_count = (h->max_partitions >= 1 && h->max_partitions <= DDF_VDCONFIG_MAX) ? h->max_partitions
                                                                                        : DDF_VDCONFIG_MAX;
    pd->ctrl_len = h->controller_data_len;
    pd->pdrec_len = h->physical_record_len;
    pd->vdrec_len = h->virtual_record_len;
    pd->vdcfg_len = h->config_record_len;
    pd->pddata_len = h->physical_data_len;
    pd->vslog_len = h->vendorlog_len;
    pd->active_meta_size = (uint32_t)(pd->ddf_anchor - pd->ddf_prihdr);
    check_and_print(pd);
    return 0;
}

// Rebuilds size and offsets from the section lengths, unlike qx_add_metadata_pointers, which
// starts from the member's existing size. The pointers have already changed when the guard error
// is returned.
int32_t qx_convert_metadata_pointers(pdisk* pd, tdisk* td) {
    if (display_lvl() > 0) qx_printk_level("qx_tier: Upating (convert) vmap and cnt to metadata pointers\n");
    if (pd->ddf_secsize == 0) return QX_ERROR_INVALID;
    drive_map_pointers(pd, td);
    qx_set_metadata_size(pd);
    uint32_t area;
    if (pd->vmapcnt_off_mode)
        area = QX_DDF_OFFMODE_CNT_BYTES / pd->ddf_secsize;
    else
        area = early_layout(pd) ? pd->vmap_len : fixed_area(pd);
    // Replaces the counter offset that qx_set_metadata_size just stored with one rounded up to a
    // DDF sector. It must precede place_end_records, which turns it into the counter's LBA.
    pd->cnt_lba_off = (uint32_t)round_up(pd, (uint64_t)pd->vmap_lba_off + area);
    bool fits = place_end_records(pd, pd->p_sectsize);
    int32_t rc = fits && qx_ddf_vmap_fits(pd) ? 0 : QX_ERROR_METADATA_GUARD;
    check_and_print(pd);
    return rc;
}

// Grows the metadata downwards from the anchor to make room for a drive's map. In later layouts
// repeating it does not grow the size again, since size_without_map first takes off the earlier
// area: 101 sectors plus 64 and 1 give 166, and a second call goes back to 101 before adding.
int32_t qx_add_metadata_pointers(pdisk* pd, tdisk* td) {
    if (display_lvl() > 0) qx_printk_level("qx_tier: Adding vmap and cnt to metadata pointers\n");
    if (pd->ddf_secsize == 0) return QX_ERROR_INVALID;
    drive_map_pointers(pd, td);
    if (pd->vmapcnt_off_mode) {
        pd->cnt_lba_off = pd->vmap_lba_off + QX_DDF_OFFMODE_CNT_BYTES / pd->ddf_secsize;
    } else if (early_layout(pd)) {
        pd->active_meta_size = size_without_map(pd) + (uint32_t)round_up(pd, pd->cnt_len) + pd->vmap_len;
        pd->cnt_lba_off = pd->vmap_lba_off + pd->vmap_len;
    } else {
        pd->active_meta_size = size_without_map(pd) + fixed_area(pd) + (uint32_t)round_up(pd, pd->cnt_len);
        pd->cnt_lba_off = pd->vmap_lba_off + fixed_area(pd);
    }
    pd->cnt_lba_off = (uint32_t)round_up(pd, pd->cnt_lba_off);
    bool fits = place_end_records(pd, pd->ddf_secsize);
    // The bounds run from the end of the front area, or of the excluded pages, up to the sector
    // just below the new primary header. When the metadata does not fit, the header is 0 and
    // subtracting 1 would wrap, so the upper bound is set to 0.
    pd->move_lo_sector = pd->vmapcnt_off_mode ? (uint64_t)(QX_DDF_OFFMODE_END_BYTES >> pd->addr_shift)
                                              : (uint64_t)pd->exclude * pd->page_sectors;
    pd->move_hi_sector = fits ? pd->ddf_prihdr - 1 : 0;
    int32_t rc = fits && qx_ddf_vmap_fits(pd) ? 0 : QX_ERROR_METADATA_GUARD;
    check_and_print(pd);
    return rc;
}

void qx_remove_metadata_pointers(pdisk* pd) {
    if (pd->ddf_secsize == 0) return;
    // Must run before vmap_len is cleared: in early layouts that length is the map area to be
    // taken off.
    pd->active_meta_size = size_without_map(pd);
    pd->vmap_len = 0;
    pd->ddf_vmap_bytelen = 0;
    qx_ddf_reset_vmap_census(pd);
    if (!pd->vmapcnt_off_mode) pd->vmap_lba_off = (uint32_t)round_up(pd, pd->vslog_off + pd->vslog_len);
    pd->cnt_len = qx_ddf_record_sectors(pd, DDF_CNT_BYTES);
    pd->cnt_bytelen = DDF_CNT_BYTES;
    // With no map in between, the counter record takes the place where the map would begin. Off
    // mode keeps its fixed distance.
    pd->cnt_lba_off = pd->vmapcnt_off_mode ? pd->vmap_lba_off + QX_DDF_OFFMODE_CNT_BYTES / pd->ddf_secsize
                                           : pd->vmap_lba_off;
    place_end_records(pd, pd->ddf_secsize);
    pd->move_lo_sector = pd->move_hi_sector = 0;
    check_and_print(pd);
}

// Returns the number of broken rules and adds it to ddf_errors, which is a running total: checking
// the same bad layout twice counts it twice. Unconfigured members are skipped.
uint32_t qx_ddf_check_layout(pdisk* pd) {
    if (pd->config == QX_NONE) return 0;
    uint32_t failures = 0;
    if (!(pd->anchor2_lba > pd->ddf_cnt)) {
        qx_printk_level("qx_ddf_cfg: *** error, anchor2_lba %llx is less than cnt_lba %llx\n",
                        (unsigned long long)pd->anchor2_lba, (unsigned long long)pd->ddf_cnt);
        failures++;
    }
    // In off mode map and counter lie at the front of the member, far from the header and anchor,
    // so these order checks apply only to the layout at the end.
    if (!pd->vmapcnt_off_mode) {
        if (pd->ddf_vmap_lba < pd->ddf_prihdr) {
            qx_printk_level("qx_ddf_cfg: *** error, vmap_lba %llx is less than pri_hdr_lba %llx\n",
                            (unsigned long long)pd->ddf_vmap_lba, (unsigned long long)pd->ddf_prihdr);
            failures++;
        }
        // The end must stay strictly below the anchor. With the anchor at 1000 and the map at 900,
        // a length of 99 passes and 100 is reported.
        if (!(pd->ddf_vmap_lba + pd->vmap_len < pd->ddf_anchor)) {
            qx_printk_level("qx_ddf_cfg: *** error, vmap_lba %llx + len %x is at or beyond anchor_hdr_lba %llx\n",
                            (unsigned long long)pd->ddf_vmap_lba, pd->vmap_len, (unsigned long long)pd->ddf_anchor);
            failures++;
        }
        if (pd->ddf_cnt < pd->ddf_prihdr) {
            qx_printk_level("qx_ddf_cfg: *** error, cnt_lba %llx is less than pri_hdr_lba %llx\n",
                            (unsigned long long)pd->ddf_cnt, (unsigned long long)pd->ddf_prihdr);
            failures++;
        }
        if (!(pd->ddf_cnt + pd->cnt_len < pd->ddf_anchor)) {
            qx_printk_level("qx_ddf_cfg: *** error, cnt_lba %llx + len %x is at or beyond anchor_hdr_lba %llx\n",
                            (unsigned long long)pd->ddf_cnt, pd->cnt_len, (unsigned long long)pd->ddf_anchor);
            qx_printk_level("qx_ddf_cfg: ***        ddf_cnt_lba_offset = %llx ddf_byte_len = %u\n",
                            (unsigned long long)pd->cnt_lba_off, pd->cnt_bytelen);
            failures++;
        }
    }
    if (!qx_ddf_vmap_fits(pd)) {
        qx_printk_level("qx_ddf_cfg: *** error, vmap_lba %llx + %u bytes runs into cnt_lba %llx\n",
                        (unsigned long long)pd->ddf_vmap_lba, pd->ddf_vmap_bytelen, (unsigned long long)pd->ddf_cnt);
        failures++;
    }
    if (failures) {
        pd->ddf_errors += failures;
        qx_printk_level("qx_ddf_cfg: ***        ddf_sect_size = %d pdisk_sectsize = %d pdisk_rawsectsize = %d\n",
                        (int)pd->ddf_secsize, (int)pd->secsize, (int)pd->p_sectsize);
        qx_printk_level("qx_ddf_cfg: ***        active_meta_size = %x rsvd_meta_size = %x\n", pd->active_meta_size,
                        pd->rsvd_meta_size);
    }
    return failures;
}

// Compares exactly eight bytes, so rev needs no terminator but must have eight readable bytes. The
// version is the table index plus one, so the order of the table matters.
uint32_t qx_ddf_layout_version(const char* rev) {
    static const char* const known[] = {"CC000001", "CC000002", "CC000003", "CC000004", "CC000005"};
    for (uint32_t i = 0; i < 5; i++)
        if (memcmp(rev, known[i], 8) == 0) return i + 1;
    if (memcmp(rev, DDF_REV, 8) == 0) return QX_DDF_LAYOUT_OWN;
    return 0;
}

bool qx_ddf_layout_map_grows(const pdisk* pd) { return !early_layout(pd); }

// Saves offsets rather than final LBAs, in the form qx_load_vmap_offsets reads back. A member
// without a valid drive number writes nothing, as its number is the index into the entries.
void qx_store_vmap_offsets(pdisk* pd, tdentry* entries) {
    if (pd->tnum < 0 || pd->tnum >= (int32_t)DDF_MAX_TDENTRIES) return;
    tdentry* e = &entries[pd->tnum];
    e->vmap_lba_off = pd->vmap_lba_off;
    e->vmap_bytes = pd->ddf_vmap_bytelen;
    e->cnt_lba_off = pd->cnt_lba_off;
    e->cnt_bytes = pd->cnt_bytelen;
    qx_printk_level("~~~ p[%d] vmap lba offset = 0x%x cnt lba offset = 0x%x ss=%d rss=%d\n", pd->num, pd->vmap_lba_off,
                    pd->cnt_lba_off, (int)pd->secsize, (int)pd->p_sectsize);
}

void qx_load_vmap_offsets(pdisk* pd, const tdentry* e) {
    if (pd->vmapcnt_off_mode) {
        pd->ddf_vmap_lba = e->vmap_lba_off;
        pd->ddf_cnt = e->cnt_lba_off;
    } else {
        // The header's LBA must be known before this. An offset of 300 with an anchor offset of 0
        // and the header at 700 gives LBA 1000. The 64-bit cast matters: a difference below zero
        // wraps and adding the header brings it back to the right place.
        pd->ddf_vmap_lba = (uint64_t)e->vmap_lba_off - pd->ddf_anchor_offset + pd->ddf_prihdr;
        pd->ddf_cnt = (uint64_t)e->cnt_lba_off - pd->ddf_anchor_offset + pd->ddf_prihdr;
    }
    pd->ddf_vmap_bytelen = e->vmap_bytes;
    pd->cnt_bytelen = e->cnt_bytes;
    // Sector lengths are not stored in the entry; they are worked out again from the byte lengths
    // with this member's DDF sector size.
    pd->vmap_len = qx_ddf_record_sectors(pd, e->vmap_bytes);
    pd->cnt_len = qx_ddf_record_sectors(pd, e->cnt_bytes);
    pd->vmap_lba_off = e->vmap_lba_off;
    pd->cnt_lba_off = e->cnt_lba_off;
    qx_ddf_reset_vmap_census(pd);
    check_and_print(pd);
}

