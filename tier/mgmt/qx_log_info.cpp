// The information logs: fixed little-endian status pages of the engine's tables and of the tiered drive
// on the host LUN a read came through.
//
// Every filler writes through a window over the log's byte space: a field is placed at its offset in the
// whole log and lands in the caller's buffer only when it falls inside the pages being read, so a read
// starting at any page gets the same bytes as a read of the whole log, and nothing is written past the
// clipped count. Arrays of the engine are read only as far as their blocks hold, whatever the length
// fields say.
#include <cstring>

#include "qx_cpustat.h"
#include "qx_engine.h"
#include "qx_log_info.h"
#include "qx_malloc.h"
#include "qx_mgmt.h"
#include "qx_reports.h"
#include "qx_rgngp.h"
#include "qx_vmap.h"

namespace {

#define QX_FILL_FF 0xFFu
#define QX_FILL_ZERO 0x00u
#define QX_ERROR_VDISK_LIST (-74)  // a tier-device slot of the drive that holds no tier device

// The part of a log one read returns: bytes [first, first + bytes) of the log land at buf[0..].
struct log_window {
    uint8_t* buf;
    // Offset of buf[0] within the whole log. The writers below take log offsets and subtract this,
    // so the fillers need not know which page was asked for.
    uint64_t first;
    uint32_t bytes;

    // With first = 512 and bytes = 512, offset 1000 lands in buf[488] and offset 1024 is outside.
    // The first comparison must come first, since the unsigned subtraction would wrap for a
    // smaller offset.
    bool holds(uint64_t at) const { return at >= first && at - first < bytes; }
    void put8(uint64_t at, uint8_t v) const {
        if (holds(at)) buf[at - first] = v;
    }
    // Each byte is tested on its own, so a field that straddles the window's edge is written in
    // part: a 4-byte value at 510 in a window starting at 512 puts its two high bytes into buf[0]
    // and buf[1].
    void put_le(uint64_t at, uint64_t v, uint32_t width) const {
        for (uint32_t i = 0; i < width; i++) put8(at + i, (uint8_t)(v >> (8 * i)));
    }
    // Takes a 32-bit value but stores its low 16 bits, so a larger counter appears modulo 65536.
    void put16(uint64_t at, uint32_t v) const { put_le(at, v, 2); }
    void put32(uint64_t at, uint32_t v) const { put_le(at, v, 4); }
    void put64(uint64_t at, uint64_t v) const { put_le(at, v, 8); }
    // Puts the highest byte first: 0x01020304 with width 4 gives 01 02 03 04. Used for the few
    // fields that are not little-endian.
    void put_be(uint64_t at, uint64_t v, uint32_t width) const {
        for (uint32_t i = 0; i < width; i++) put8(at + i, (uint8_t)(v >> (8 * (width - 1 - i))));
    }
    void fill(uint64_t at, uint32_t n, uint8_t v) const {
        for (uint32_t i = 0; i < n; i++) put8(at + i, v);
    }
    // Copies exactly n characters and does not stop at a NUL, so s must have at least n readable
    // bytes.
    void text(uint64_t at, const char* s, uint32_t n) const {
        for (uint32_t i = 0; i < n; i++) put8(at + i, (uint8_t)s[i]);
    }
    // True when some byte of [at, at + n) is in the window: records outside it are skipped.
    bool touches(uint64_t at, uint64_t n) const { return at < first + bytes && at + n > first; }
};

log_window window(uint8_t* buffer, uint32_t page, uint32_t bytes, uint8_t fill) {
    // The buffer is filled before the fillers test the page or the drive, so a refused read hands
    // back the fill and not old memory. The fill also shows through wherever a record writes no
    // field.
    memset(buffer, fill, bytes);
    return log_window{buffer, (uint64_t)page * QX_LOG_PAGE_BYTES, bytes};
}

int32_t page_error(uint32_t log, uint32_t page, uint32_t max) {
    qx_printk_level("qx_log: log=%d, error page number %d > max allowed %d\n", (int)log, (int)page, (int)max);
    return QX_ERROR_INVALID;
}

// Logs about a drive's regions and region groups need a drive that keeps them.
int32_t mode_check(uint32_t log, tdisk* td) {
    bool mode_ok = td->mode == QX_MODE_SINGLE || td->mode == QX_MODE_TIERED || td->mode == QX_MODE_COPYTIER ||
                   td->mode == QX_MODE_RESERVE;
    // Both conditions count: a drive in an accepted mode is still refused while it is
    // unconfigured.
    if (mode_ok && td->status != QX_TD_UNCONFIGURED) return 0;
    qx_printk_level("qx_log: log=%d, wrong mode %d or status %d\n", (int)log, (int)td->mode, (int)td->status);
    return QX_ERROR_MODE;
}

// ---- engine information (0xA1) -------------------------------------------------------------------
#define QX_A1_LUN_RECORDS 256u
#define QX_A1_LUN_BYTES 32u
// LUN records occupy the log from byte 256 and summaries start at 512, which leaves room for 8 LUN
// records of 32 bytes. From 512 to the end of the four pages there is room for 48 summaries.
#define QX_A1_VDISK_SUMMARIES 512u
#define QX_A1_SUMMARY_BYTES 32u
#define QX_A1_PAGES 4u
#define QX_CONTROLLER_MAKER 3u

// Bytes 0 and 3 come from the LUN itself and the rest from the table its type points into. The
// same offsets are used for the three types, so a reader must look at byte 16 to know what the
// sizes describe.
void a1_lun(const log_window& w, zid* z, uint32_t slot) {
    const hlun& l = z->hluns[slot];
    uint64_t at = QX_A1_LUN_RECORDS + slot * QX_A1_LUN_BYTES;
    // An unused slot is left as it is and reads as 0xFF throughout.
    if (l.status >= QX_NONE) return;
    w.put8(at + 0, (uint8_t)l.lun);
    w.put8(at + 3, l.status);
    // Each branch checks the index against its own table before using it. A LUN with another type,
    // or with an index out of range, keeps 0xFF in the fields that would describe its device.
    if (l.type == QX_LUN_TDISK && l.t < QX_MAX_TDISKS) {
        const tdisk& td = z->tdisks[l.t];
        w.put8(at + 1, td.numv);
        w.put8(at + 2, td.nump);
        w.put32(at + 4, td.pages);
        w.put64(at + 8, td.usedsize);
        w.put8(at + 16, QX_LUN_TDISK);
        w.put8(at + 17, l.t);
        w.put8(at + 18, (uint8_t)td.status);
    } else if (l.type == QX_LUN_VDISK && l.v < QX_MAX_VDISKS) {
        const vdisk& vd = z->vdisks[l.v];
        w.put8(at + 1, 0);
        w.put8(at + 2, vd.nump);
        w.put32(at + 4, vd.maxpages);
        w.put64(at + 8, vd.rawsize);
        w.put8(at + 16, QX_LUN_VDISK);
        w.put8(at + 17, l.v);
        w.put8(at + 18, (uint8_t)vd.status);
    } else if (l.type == QX_LUN_PDISK && l.p < QX_MAX_PDISKS) {
        const pdisk& pd = z->pdisks[l.p];
        w.put8(at + 1, 0);
        w.put8(at + 2, 1);
        w.put32(at + 4, pd.pages);
        w.put64(at + 8, pd.raw_size);
        w.put8(at + 16, QX_LUN_PDISK);
        w.put8(at + 17, l.p);
        w.put8(at + 18, (uint8_t)pd.status);
    }
}

// The drive reference is trusted only for a device in tier 0 or 1; for another tier value the
// device is shown as belonging to no drive.
uint8_t owning_drive(const vdisk& vd) { return vd.tier <= 1 ? vd.tdref : (uint8_t)QX_NONE; }

void a1_vdisk_summary(const log_window& w, const vdisk& vd, uint32_t slot) {
    // Slots are not packed: device 3 stays at 512 + 3 * 32 = 608 even if the devices before it are
    // absent.
    if (vd.config == QX_NONE) return;
    uint64_t at = QX_A1_VDISK_SUMMARIES + slot * QX_A1_SUMMARY_BYTES;
    w.put8(at + 0, vd.num);
    w.put8(at + 1, owning_drive(vd));
    w.put8(at + 2, vd.nump);
    w.put8(at + 3, (uint8_t)vd.status);
    w.put32(at + 4, vd.maxpages);
    w.put64(at + 8, vd.config_size);
}

uint8_t metadata_update_bits(zid* z) {
    uint8_t b = (uint8_t)((z->update_meta_full ? 1u : 0u) | (z->update_meta_config ? 2u : 0u));
    if (z->update_meta_cnt_tdisk < QX_MAX_TDISKS) b |= (uint8_t)(0x08u | (z->update_meta_cnt_tdisk << 3));
    return b;
}

// Places fields at fixed offsets of the first page, followed by the LUN records. Offsets without a
// field, such as 36 to 39 and 58 to 59, keep the 0xFF that the caller's window started with.
void a1_page0(const log_window& w, zid* z) {
    w.text(0, z->vendor, 8);
    w.put_be(8, z->vendor_id[0], 4);
    w.put32(12, z->vendor_id[1]);
    w.text(16, z->product, 16);
    w.text(32, z->rev, 4);
    w.text(40, QX_ENGINE_VERSION, 8);
    w.put16(48, QX_MAX_TDISKS);
    w.put16(50, QX_MAX_VDISKS);
    w.put16(52, QX_MAX_PDISKS);
    w.put16(54, z->numt);
    w.put16(56, z->numv);
    w.put16(60, z->nump);
    w.put16(62, z->nump_used);
    w.put8(64, (uint8_t)z->mode);
    w.put8(65, z->init_complete);
    w.put8(66, (uint8_t)z->stop_on_error);
    w.put8(67, z->tiering);
    w.put8(69, z->nump_foreign);
    // Adds up the state bytes of the drives in 8 bits, so the result counts drives only as far as
    // each state is 0 or 1.
    uint8_t changing = 0;
    for (uint32_t t = 0; t < QX_MAX_TDISKS; t++) changing = (uint8_t)(changing + (uint8_t)z->tdisks[t].changing_state);
    w.put8(71, changing);
    w.put_be(72, z->qx_zid_flags, 8);
    for (uint32_t l = 0; l < QX_MAX_HLUNS; l++) w.put8(80 + l, z->hluns[l].status);
    for (uint32_t t = 0; t < QX_MAX_TDISKS; t++) w.put8(112 + t, (uint8_t)z->tdisks[t].status);
    for (uint32_t v = 0; v < QX_MAX_VDISKS; v++) w.put8(144 + v, (uint8_t)z->vdisks[v].status);
    w.put32(176, z->timer);
    w.put32(184, z->default_page_size);
    w.put16(190, QX_DEFAULT_SECTOR_BYTES);
    for (uint32_t i = 0; i < 3; i++) w.put16(192 + 2 * i, z->bios_rev[i]);
    w.put8(198, z->bios_int13);
    w.put8(199, z->bios_opt);
    // One controller type is reported under its own number, 3; otherwise the byte is 0 in minimal
    // mode and 1 outside it.
    w.put8(200, z->controller_type == QX_CONTROLLER_MAKER ? QX_CONTROLLER_MAKER : (z->minimal_mode ? 0 : 1));
    w.put8(201, metadata_update_bits(z));
    for (uint32_t l = 0; l < QX_MAX_HLUNS; l++) a1_lun(w, z, l);
}

// ---- tiered drive record (0xA2, 0xAB) -----------------------------------------------------------------
#define QX_TD_RECORD_BYTES 512u
#define QX_MIGRATION_STAGE_SINGLE 15u
#define QX_STALL_ALERT 50u
#define QX_PI_MAX_DEPTH 32768u

// Both parts are needed: the mode must be the single one and a migration must be set.
// td_promote_state uses the answer to decide which of two migrations fills its shared fields.
bool linear_migration(const tdisk& td) { return td.mode == QX_MODE_SINGLE && td.linear_mode != QX_MIGRATION_NONE; }

// The three td_ functions write separate ranges of one 512-byte record, with b as the record's
// start in the log. Bytes left out here, such as 100 to 107, stay zero from the fill in td_record.
void td_identity(const log_window& w, uint64_t b, const tdisk& td) {
    w.put8(b + 0, td.num);
    w.put8(b + 1, (uint8_t)td.status);
    w.put8(b + 2, (uint8_t)td.mode);
    w.put8(b + 3, (uint8_t)td.init);
    w.put8(b + 4, (uint8_t)td.policy);
    w.put8(b + 5, td.numv);
    w.put16(b + 6, td.sector_size);
    w.put32(b + 8, td.tref);
    w.text(b + 12, td.rev, 4);
    w.text(b + 16, td.Sysname, 8);
    w.put64(b + 24, td.usedsize);
    w.text(b + 32, td.productid, 16);
    w.text(b + 48, td.vendor, 8);
    w.text(b + 56, td.serialnum, 8);
    w.put32(b + 64, td.pagesize);
    w.put32(b + 68, td.maxpages);
    w.put32(b + 72, td.pages);
    w.put8(b + 76, (uint8_t)td.cpages);
    w.put8(b + 77, (uint8_t)td.cdev);
    w.put8(b + 78, (uint8_t)td.on);
    w.put8(b + 79, (uint8_t)td.promote_q.qdepth);
    w.put32(b + 80, td.count);
    w.put32(b + 84, td.avail);
    w.put32(b + 88, td.last_new);
    w.put16(b + 92, td.curprregion);
    w.put16(b + 94, td.promote_hist.hdepth);
    w.put32(b + 96, td.threshold);
    w.fill(b + 108, 4, QX_FILL_FF);
    // The array fixes the order on the page, which is not regular: totals and last values
    // alternate for the operation counts, while for the blocks both totals come before both last
    // values.
    const uint64_t io[8] = {td.rd_ios,    td.last_rd_ios, td.wr_ios,         td.last_wr_ios,
                            td.rd_blocks, td.wr_blocks,   td.last_rd_blocks, td.last_wr_blocks};
    for (uint32_t i = 0; i < 8; i++) w.put64(b + 112 + 8 * i, io[i]);
}

// The layout has room for more tiers than the drive's two. The map has 16 one-byte slots from 176,
// and the page counts and sizes have four slots each; the slots past the second are set to 0xFF.
void td_tiers(const log_window& w, uint64_t b, const tdisk& td) {
    w.put8(b + 176, td.vdiskmap[0]);
    w.put8(b + 177, td.vdiskmap[1]);
    w.fill(b + 178, 14, QX_FILL_FF);
    w.put32(b + 192, td.vpages[0]);
    w.put32(b + 196, td.vpages[1]);
    w.fill(b + 200, 8, QX_FILL_FF);
    w.put64(b + 208, td.vsize[0]);
    w.put64(b + 216, td.vsize[1]);
    w.fill(b + 224, 16, QX_FILL_FF);
    w.put16(b + 240, td.numpr);
    w.put8(b + 242, (uint8_t)td.ram_cache);
    w.put32(b + 244, td.pregion_size);
    // The flags are stored highest byte first, unlike the numbers around them.
    w.put_be(b + 248, td.flags, 8);
    w.put32(b + 256, QX_PI_MAX_DEPTH);
    w.put32(b + 260, td.pi_q.qi_avail);
    w.put32(b + 264, td.pi_q.qhead_ptr);
    w.put32(b + 268, td.pi_q.qtail_ptr);
    w.put8(b + 272, (uint8_t)td.scan_divisor);
    w.put8(b + 273, qx_threshold_class(&td));
}

void td_promote_state(const log_window& w, uint64_t b, const tdisk& td) {
    // Chooses between the linear migration and the detach for bytes 275 to 279 and for the moved
    // count at 352. The two share these fields, so a reader sees one of them at a time.
    bool lm = linear_migration(td);
    w.put8(b + 275, (uint8_t)(lm ? td.linear_mode : td.detach_mode));
    w.put32(b + 276, lm ? td.linear_convert_count : td.detachv0count);
    w.put32(b + 280, td.lockedpages[0]);
    w.put32(b + 284, td.lockedpages[1]);
    // Packs two values into one byte, the type in the high four bits: type 1 with override 2 gives
    // 18, or 0x12. The override must stay below 16, or it would change the type.
    w.put8(b + 288, (uint8_t)(td.type * 16 + td.override_mode));
    // The flag turns on at 51 stalls, because the limit of 50 itself does not count. The exact
    // number follows in the next field.
    w.put8(b + 291, td.stall_count > QX_STALL_ALERT ? 1 : 0);
    w.put32(b + 292, td.stall_count);
    w.put32(b + 296, td.ct_pages);
    w.put32(b + 300, td.free_page_count);
    const uint32_t errors[8] = {td.promotes,   td.rq_outofrange,  td.pr_outofrange, td.ddf_errors,
                                td.vmap_errors, td.pregion_errors, td.vmap_chksum,   td.href_errors};
    for (uint32_t i = 0; i < 8; i++) w.put32(b + 304 + 4 * i, errors[i]);
    w.put32(b + 336, td.vmem_out_of_range);
    w.put32(b + 340, td.errors);
    w.put32(b + 344, td.corr_promotes);
    w.put8(b + 348, td.vpage0_error_flag);
    w.put8(b + 349, (uint8_t)td.linear_mode);
    w.fill(b + 350, 2, QX_FILL_FF);
    // The drive holds each migration's setup count; the log shows the pages moved.
    const uint32_t linear_moved = qx_pages_migrated(td.linear_migrated, td.linear_convert_count);
    // With neither migration under way this field keeps the zero of the record fill.
    if (lm)
        w.put32(b + 352, linear_moved);
    else if (td.detach_mode)
        w.put32(b + 352, qx_pages_migrated(td.detach_migrated, td.detachv0count));
    // Unlike the field at 352, this one and the next show the linear migration whatever the
    // drive's mode.
    w.put32(b + 360, linear_moved);
    w.put32(b + 364, td.linear_convert_count);
    // Ten chosen cells of the size table, given as flat positions with two columns to a row: entry
    // 7 is size_hist[3][1] and entry 10 is size_hist[5][0]. Their order here is their order on the
    // page.
    static const uint8_t kSizeEntries[10] = {0, 1, 6, 7, 10, 11, 12, 13, 14, 15};
    for (uint32_t i = 0; i < 10; i++) {
        uint32_t e = kSizeEntries[i];
        w.put32(b + 368 + 4 * i, td.size_hist[e / 2][e % 2]);
    }
    w.put64(b + 408, td.trim_count);
    w.put32(b + 416, qx_cpustat_host_active(const_cast<tdisk*>(&td), false));
    w.put32(b + 420, qx_cpustat_host_active(const_cast<tdisk*>(&td), true));
    w.put32(b + 424, (uint32_t)td.hi_activity_threshold);
    w.put8(b + 428, td.hi_active_promote_skip);
    w.put8(b + 430, (uint8_t)td.linear_mode);
    w.put8(b + 431, QX_FILL_FF);
    w.put32(b + 432, td.pages_over_threshold);
    w.put32(b + 436, td.pages_exceeding_thr);
    w.fill(b + 448, 64, QX_FILL_FF);
}

void td_record(const log_window& w, uint64_t b, const tdisk& td) {
    if (!w.touches(b, QX_TD_RECORD_BYTES)) return;
    // The window was filled with 0xFF, so the record is zeroed first. Within a drive record unset
    // bytes therefore read as 0, and 0xFF appears where one of the functions below puts it.
    w.fill(b, QX_TD_RECORD_BYTES, QX_FILL_ZERO);
    td_identity(w, b, td);
    td_tiers(w, b, td);
    td_promote_state(w, b, td);
}

// ---- tier-device records (0xA3, 0xAC, 0xBA) ---------------------------------------------------------
#define QX_VD_COMMON_BYTES 80u
#define QX_VD_FULL_BYTES 512u
#define QX_VD_SHORT_BYTES 128u

// The leading part shared by the short and the full record. It zeroes only bytes 77 to 79, so its
// other gaps show the 0xFF of the caller's window.
void vd_common(const log_window& w, uint64_t b, const vdisk& vd) {
    w.put8(b + 0, vd.num);
    w.put8(b + 1, (uint8_t)vd.status);
    w.put8(b + 2, vd.mode);
    w.put8(b + 3, (uint8_t)vd.config);
    w.put8(b + 4, vd.foreign);
    w.put16(b + 6, vd.sector_size);
    w.put32(b + 8, vd.vref);
    w.put8(b + 12, owning_drive(vd));
    w.put8(b + 13, vd.foreign_num);
    w.put64(b + 16, vd.rawsize);
    w.put64(b + 24, vd.config_size);
    w.put8(b + 32, vd.tier);
    w.put64(b + 56, vd.disk_base[0]);
    w.put32(b + 64, vd.pagesize);
    w.put32(b + 68, vd.maxpages);
    w.put16(b + 72, vd.nump);
    w.put8(b + 75, vd.mode);
    w.fill(b + 77, 3, QX_FILL_ZERO);
}

// Index of the member among the 127 members, 255 for none.
uint8_t member_index(zid* z, uint32_t ref) {
    // The marker for no reference is answered without a search of the table.
    if (ref == QX_NO_REF) return QX_NONE;
    int32_t i = qx_pdisk_index_by_ref(z, ref);
    // A failed lookup and an index outside the table both become 255, so the byte on the page is
    // either a usable index or the none value.
    return i >= 0 && i < (int32_t)QX_MAX_PDISKS ? (uint8_t)i : (uint8_t)QX_NONE;
}

// A slot counts only below the device's member count and with a reference in it. The count is
// tested first, so slots past it are not read.
bool member_present(const vdisk& vd, uint32_t m) { return m < vd.nump && vd.disk_map[m] != QX_NO_REF; }

void vd_full(const log_window& w, zid* z, uint64_t b, const vdisk& vd) {
    if (!w.touches(b, QX_VD_FULL_BYTES)) return;
    vd_common(w, b, vd);
    // All slots are written, present or not, so an absent member reads as 255 with base and size
    // of all ones. The spacing of 176 and 304 leaves each 64-bit array 16 slots.
    for (uint32_t m = 0; m < QX_MAX_VDISK_MEMBERS; m++) {
        w.put8(b + 96 + m, member_present(vd, m) ? member_index(z, vd.disk_map[m]) : (uint8_t)QX_NONE);
        w.put64(b + 176 + 8 * m, member_present(vd, m) ? vd.disk_base[m] : ~0ull);
        w.put64(b + 304 + 8 * m, member_present(vd, m) ? vd.disk_size[m] : ~0ull);
    }
    // The device keeps five of the nine counters; the others stay as the fill.
    w.put64(b + 112, vd.rd_ios);
    w.put64(b + 128, vd.wr_ios);
    w.put64(b + 144, vd.rd_blocks);
    w.put64(b + 160, vd.wr_blocks);
}

void vd_short(const log_window& w, zid* z, uint64_t b, const vdisk& vd) {
    if (!w.touches(b, QX_VD_SHORT_BYTES)) return;
    vd_common(w, b, vd);
    for (uint32_t m = 0; m < vd.nump && m < QX_MAX_VDISK_MEMBERS; m++) {
        uint8_t i = member_index(z, vd.disk_map[m]);
        // A member not found is left out, and since the window was filled with 0xFF its byte still
        // reads as 255, the same as in the full record.
        if (i < QX_MAX_PDISKS) w.put8(b + 96 + m, i);
    }
}

// ---- member records (0xA4, 0xB6) ---------------------------------------------------------------------
#define QX_PD_RECORD_BYTES 64u
#define QX_PD_EXT_BYTES 128u
#define QX_SERIAL_BYTES 20u
#define QX_A4_MIN 512u
#define QX_A4_MAX 8192u
#define QX_A4_PAGES 16u
#define QX_B6_MIN 512u
#define QX_B6_MAX 16384u
#define QX_B6_PAGES 32u

// Two different status values mean that no member is there; pack_members leaves both kinds out of
// the member logs.
bool pdisk_present(const pdisk& pd) { return pd.status != QX_NONE && pd.status != QX_PD_UNUSED; }

// Up to `max` serial-number characters that are neither blank nor NUL, from its first 20.
uint32_t packed_serial(const pdisk& pd, char* out, uint32_t max) {
    // Blanks are dropped wherever they stand, so " AB 12" becomes "AB12". The output gets no
    // terminator, so the caller must use the returned length.
    uint32_t n = 0;
    for (uint32_t i = 0; i < QX_SERIAL_BYTES && n < max; i++)
        if (pd.serialnum[i] != ' ' && pd.serialnum[i] != 0) out[n++] = pd.serialnum[i];
    return n;
}

void pd_record(uint8_t* r, const pdisk& pd) {
    // The window covers just this record, starting at offset 0, so a field placed past 64 bytes
    // would be dropped and not written into the next member's slot.
    log_window w{r, 0, QX_PD_RECORD_BYTES};
    w.put8(0, pd.num);
    w.put8(1, (uint8_t)pd.status);
    w.put8(2, (uint8_t)pd.config);
    w.put8(3, (uint8_t)pd.tnum);
    w.put8(4, (uint8_t)pd.ddf_state);
    w.put8(5, (uint8_t)pd.minor);
    w.put16(6, pd.secsize);
    w.put32(8, pd.ref);
    w.text(12, pd.rev, 4);
    w.put64(16, pd.raw_size);
    w.put64(24, pd.cfg_size);
    w.text(32, pd.product, 16);
    w.text(48, pd.vendor, 8);
    char serial[8];
    // Takes the first 8 characters that remain after packing. A shorter serial leaves the rest of
    // the field as the caller cleared it, since n and not 8 is copied.
    uint32_t n = packed_serial(pd, serial, sizeof serial);
    w.text(56, serial, n);
}

uint8_t pd_validity(zid* z, const pdisk& pd) {
    // The cast turns a negative drive number into a very large one, so a single comparison rejects
    // both negative and too large numbers.
    if ((uint32_t)pd.tnum < QX_MAX_TDISKS) {
        bool clear = true;
        for (uint32_t i = 0; i < 2; i++)
            clear = clear && (pd.secondary_pref[i] == 0 || pd.secondary_pref[i] == QX_NO_REF);
        // Gives 1 when both secondary references are empty, meaning 0 or the no-reference marker,
        // and 3 when at least one is set. Members outside a drive get 0 below.
        return clear ? 1 : 3;
    }
    (void)z;  // the engine keeps no tier-device LUN flag: such members read as 0
    return 0;
}

// Extends the short record to 128 bytes: pd_record writes the first 64 and this function adds the
// rest. It clears the slot itself because pack_members has filled the buffer with 0xFF.
void pd_ext_record(uint8_t* r, zid* z, const pdisk& pd) {
    memset(r, 0, QX_PD_EXT_BYTES);
    pd_record(r, pd);
    log_window w{r, 0, QX_PD_EXT_BYTES};
    char serial[QX_SERIAL_BYTES];
    // Packs the serial again with room for 20 characters, from 56 to 75. The first 8 are the ones
    // pd_record wrote; the others run past the short record's end, which is why this record's next
    // field is at 76.
    uint32_t n = packed_serial(pd, serial, sizeof serial);
    w.text(56, serial, n);
    w.put32(76, pd.vmap_read_errors);
    w.put32(80, pd.ddf_errors);
    w.put32(84, pd.ddf_rdio_errors);
    w.put32(88, pd.ddf_wrio_errors);
    w.put32(92, pd.vmap_chksum_errors);
    w.put8(96, (uint8_t)pd.numparts);
    bool reserve = pd.ddf_remap != 0;
    w.put8(97, (uint8_t)(reserve ? 2 : 0));
    w.put8(98, pd.passthru);
    uint8_t valid = pd_validity(z, pd);
    w.put8(99, valid);
    qx_printk_level("qx_log: pdisk[%u] log set t=%u tvalid = %u pref2[%Xh, %Xh]\n", (unsigned)pd.num,
                    (unsigned)(uint8_t)pd.tnum, (unsigned)valid, pd.secondary_pref[0], pd.secondary_pref[1]);
    // When the member has a remap its offset is shown, and otherwise the computed base of the
    // reserve area. Byte 97 tells the reader which: 2 for the remap, 0 for the computed base.
    w.put64(100, reserve ? pd.remap_off : qx_get_reserve_area_base_lba(const_cast<pdisk*>(&pd)));
    w.fill(112, 16, QX_FILL_FF);
}

int32_t size_range_error(uint32_t log, uint32_t bytes, uint32_t min, uint32_t max) {
    qx_printk_level("qx_log: *** error log=%d size %u out of range (< %d or > %d bytes)\n", (int)log, bytes, (int)min,
                    (int)max);
    return QX_ERROR_INVALID;
}

int32_t member_page_error(uint32_t log, uint32_t page, uint32_t max) {
    qx_printk_level("qx_log: *** error log=%d page number %d > max allowed %d\n", (int)log, (int)page, (int)max);
    return QX_ERROR_INVALID;
}

// ---- counter history (0xA7) ---------------------------------------------------------------------------
#define QX_A7_HEADER_BYTES 64u
#define QX_A7_ENTRY_BYTES 64u
#define QX_HIST_ENTRY_BYTES 32u  // four u64 per entry and tier
// How many entries one tier's history block can hold by its allocated size. history_entries uses
// it as the last bound on the drive's own length fields.
#define QX_HIST_BLOCK_ENTRIES (QX_VDISK_COUNTER_HISTORY_BYTES / QX_HIST_ENTRY_BYTES)
// With 512-byte pages this is (512 - 64) / 64 = 7 entries, so entry 7 starts exactly at byte 512,
// the beginning of page 1.
#define QX_A7_PAGE0_ENTRIES ((QX_LOG_PAGE_BYTES - QX_A7_HEADER_BYTES) / QX_A7_ENTRY_BYTES)

// Takes the smallest of three bounds: entries recorded, ring length and block capacity. With a
// count of 100 and a ring of 64, and a block that holds both, the result is 64.
uint32_t history_entries(const tdisk& td) {
    uint32_t n = td.hist_count;
    if (n > td.hist_size) n = td.hist_size;
    if (n > QX_HIST_BLOCK_ENTRIES) n = QX_HIST_BLOCK_ENTRIES;
    return n;
}

void a7_header(const log_window& w, zid* z, const tdisk& td, uint32_t entries) {
    w.put8(0, td.num);
    w.put8(1, (uint8_t)td.hist_wraps);
    w.put8(2, (uint8_t)td.hist_pos);
    // Counts the entries on page 0 alone, so it stays at 7 for a longer history. The recorded
    // total follows at byte 4.
    w.put8(3, (uint8_t)(entries < QX_A7_PAGE0_ENTRIES ? entries : QX_A7_PAGE0_ENTRIES));
    w.put16(4, td.hist_count);
    // The interval is divided by 4 before it is stored, and the division drops a remainder: 10 is
    // shown as 2.
    w.put16(6, td.hist_interval / 4);
    w.put16(8, td.hist_size);
    w.put16(10, z->timer);
    w.put32(12, (uint32_t)z->clock_ms);
    w.put64(16, td.rd_ios);
    w.put64(24, td.wr_ios);
    w.put64(32, td.rd_blocks);
    w.fill(40, 24, QX_FILL_FF);
}

// ---- promote queues, history, request history, promote-immediate ring ---------------------------------
#define QX_A8_ENTRY_BYTES 32u
#define QX_A9_ENTRY_BYTES 32u
#define QX_A9_MAX_ENTRIES 1024u
#define QX_A9_MARK_CURRENT 0xEEEEu
#define QX_A9_MARK_OTHER 0xFFFFu
#define QX_AA_HEADER_BYTES 16u
#define QX_AA_ENTRY_BYTES 16u
#define QX_B1_ENTRY_BYTES 8u
#define QX_B1_ENTRIES_PER_PAGE (QX_LOG_PAGE_BYTES / QX_B1_ENTRY_BYTES)
#define QX_STAT_READS 1u
#define QX_STAT_WRITES 3u
#define QX_STAT_READ_BLOCKS 5u

// A queue slot may hold a number that is not a page of this drive, so it is checked before the
// lookup and reads as 0. A negative lookup result also becomes 0; larger values keep their low 16
// bits.
uint16_t page_stat(tdisk* td, uint32_t tp, uint32_t id) {
    if (tp >= td->maxpages) return 0;
    int64_t v = qx_get_tpage_stats(td, tp, id);
    return v < 0 ? 0 : (uint16_t)v;
}

// One entry shows slot i of two separate queues side by side: page and weight from each, then
// three statistics for each page. The two pages in an entry have nothing to do with each other
// beyond the shared slot.
void a8_entry(const log_window& w, tdisk* td, uint32_t i) {
    const qx_promote_q& q = td->promote_q;
    uint64_t b = (uint64_t)i * QX_A8_ENTRY_BYTES;
    uint32_t ma = q.ma_tpages[i], la = q.la_tpages[i];
    w.put32(b + 0, ma);
    w.put32(b + 4, q.ma_weights[i]);
    w.put32(b + 8, la);
    w.put32(b + 12, q.la_weights[i]);
    const uint32_t pages[2] = {ma, la};
    for (uint32_t k = 0; k < 2; k++) {
        // The statistics start at byte 16 for the first page and at byte 24 for the second.
        uint64_t s = b + 16 + 8 * k;
        w.put16(s + 0, page_stat(td, pages[k], QX_STAT_READS));
        w.put16(s + 2, page_stat(td, pages[k], QX_STAT_WRITES));
        w.put16(s + 4, page_stat(td, pages[k], QX_STAT_READ_BLOCKS));
        w.put16(s + 6, 0);
    }
}

void a9_entry(const log_window& w, const qx_promote_history& h, uint32_t i) {
    uint64_t b = (uint64_t)i * QX_A9_ENTRY_BYTES;
    // The history is one flat array of words, so entry i begins at i * QX_HIST_WORDS. The
    // multiplication is done in 64 bits.
    const uint32_t* e = h.entries + (uint64_t)i * QX_HIST_WORDS;
    for (uint32_t k = 0; k < 4; k++) w.put32(b + 4 * k, e[k]);
    w.put16(b + 16, e[4] & 0xFFFFu);
    w.put16(b + 18, e[5] & 0xFFFFu);
    w.put32(b + 20, e[6]);
    // The ring's position is kept in words.
    uint32_t at = h.history_index / QX_HIST_WORDS;
    // Marks the entry at the ring's current position. When the index has reached the end of the
    // ring, at equals hdepth and no entry matches it, so entry 0, where the ring starts over, gets
    // the mark.
    bool current = i == at || (i == 0 && (at == 0 || at == h.hdepth));
    w.put16(b + 24, current ? QX_A9_MARK_CURRENT : QX_A9_MARK_OTHER);
    w.put16(b + 26, 0xFFFFu);
    w.fill(b + 28, 4, QX_FILL_FF);
}

void aa_entry(const log_window& w, const tdisk& td, uint32_t i) {
    uint64_t b = QX_AA_HEADER_BYTES + (uint64_t)i * QX_AA_ENTRY_BYTES;
    w.put64(b + 0, td.host_rq_hist_lba[i]);
    w.put32(b + 8, td.host_rq_hist_bytes[i]);
    w.put8(b + 12, td.host_rq_hist_rw[i]);
    w.put8(b + 13, td.host_rq_hist_tier[i]);
    w.put16(b + 14, td.host_rq_hist_time[i]);
}

// The request history lives in five parallel arrays, and aa_entry reads all of them at the same
// index. One missing array or a zero length therefore means that there is no history to show.
bool rq_history_kept(const tdisk& td) {
    return td.host_rq_hist_len && td.host_rq_hist_lba && td.host_rq_hist_bytes && td.host_rq_hist_rw &&
           td.host_rq_hist_tier && td.host_rq_hist_time;
}

// ---- region groups (0xB7, 0xB8) -------------------------------------------------------------------
#define QX_B7_FIRST_RECORD 16u
#define QX_B7_RECORD_BYTES 64u
#define QX_RGNGP_ROW_BYTES 48u
#define QX_RGNGP_ROW_COLUMNS 6u
// Limits the counter rows that fit in the shared read buffer: 131072 / 48 allows 2730 regions.
#define QX_RGNGP_SCRATCH_BYTES 131072u
#define QX_U64_PER_PAGE (QX_LOG_PAGE_BYTES / 8u)

void b7_record(const log_window& w, const tdisk& td, uint32_t g) {
    const qx_rgngp& r = td.rgngp[g];
    uint64_t b = QX_B7_FIRST_RECORD + (uint64_t)g * QX_B7_RECORD_BYTES;
    w.put32(b + 0, g);
    w.put32(b + 4, r.regions);
    w.put32(b + 8, r.pages_per_region);
    w.put32(b + 16, r.pages);
    w.put32(b + 20, r.remainder);
    w.put64(b + 32, r.start_lba);
    w.put64(b + 40, r.end_lba);
    w.put64(b + 48, (uint64_t)r.first_page * td.pagesize);
    // The end is the last unit of the last page, not the first one after it. With a page size of
    // 4096, pages 2 to 3 give 8192 and 16383.
    w.put64(b + 56, ((uint64_t)r.last_page + 1) * td.pagesize - 1);
}

uint64_t rgngp_cell(const uint8_t* rows, uint32_t region, uint32_t column) {
    uint64_t v;
    // Copied with memcpy because the rows are a plain byte buffer that need not be aligned for
    // 64-bit reads. Columns run from 0 to 5 in a 48-byte row.
    memcpy(&v, rows + (uint64_t)region * QX_RGNGP_ROW_BYTES + 8u * column, sizeof v);
    return v;
}

}  // namespace

// ---- fillers ------------------------------------------------------------------------------------------

int32_t qx_log_engine_info(uint8_t* buffer, uint32_t bytes, uint32_t page) {
    zid* z = qx_global_zid;
    log_window w = window(buffer, page, bytes, QX_FILL_FF);
    // Both ends are tested: the read must start inside the four pages and must not run past them.
    // Page 3 with 1024 bytes would end at 2560, beyond 2048, and is refused.
    if (page >= QX_A1_PAGES || (uint64_t)page * QX_LOG_PAGE_BYTES + bytes > QX_A1_PAGES * QX_LOG_PAGE_BYTES)
        return page_error(0xA1, page, QX_A1_PAGES);
    a1_page0(w, z);
    // The summaries lie behind the first page, but they are offered on each read; the window drops
    // those that fall outside it.
    for (uint32_t v = 0; v < QX_MAX_VDISKS; v++) a1_vdisk_summary(w, z->vdisks[v], v);
    return 0;
}

int32_t qx_log_tdisk_info(tdisk* td, uint8_t* buffer, uint32_t bytes, uint32_t page) {
    zid* z = qx_global_zid;
    // With a drive the log is that one record at offset 0; with a null pointer it is the table of
    // all drives, one record for each drive number.
    if (td) {
        log_window w = window(buffer, page, bytes, QX_FILL_FF);
        td_record(w, 0, *td);
        return 0;
    }
    log_window w = window(buffer, page, bytes, QX_FILL_FF);
    if (page >= QX_MAX_TDISKS) {
        qx_printk_level("qx_tier: error, bad page number %d (range 0-%d)\n", (int)page, (int)(QX_MAX_TDISKS - 1));
        return QX_ERROR_INVALID;
    }
    // A record is exactly one page long, so record t starts at page t and the loop can begin at
    // the requested page. td_record skips records beyond the end of the read.
    for (uint32_t t = page; t < QX_MAX_TDISKS; t++) td_record(w, (uint64_t)t * QX_TD_RECORD_BYTES, z->tdisks[t]);
    return 0;
}

int32_t qx_log_tdisk_vdisks(tdisk* td, uint8_t* buffer, uint32_t bytes, uint32_t page) {
    zid* z = qx_global_zid;
    log_window w = window(buffer, page, bytes, QX_FILL_FF);
    // A drive must be configured and also active in the engine's table; either one alone is not
    // enough to show its devices.
    if (td->status == QX_TD_UNCONFIGURED || z->active_tdisks[td->num] == QX_NONE) {
        qx_printk_level("qx_log: *** error, tdisk[%d] not configured\n", (int)td->num);
        return QX_ERROR_INVALID;
    }
    if (bytes < QX_LOG_PAGE_BYTES) {
        qx_printk_level("qx_log: log=%d, error size %lu < logsize %lu (page=%d)\n", 0xA3, (unsigned long)bytes,
                        (unsigned long)QX_LOG_PAGE_BYTES, (int)page);
        return QX_ERROR_INVALID;
    }
    if (page >= 2) return page_error(0xA3, page, 2);
    for (uint32_t t = page; t < 2; t++) {
        uint32_t v = td->vdiskmap[t];
        // The missing tier's record stays 0xFF, and the other tier still appears at its own page.
        if (v == QX_NONE) continue;  // a drive without this tier
        // An entry that names no configured device ends the read with an error. A record placed
        // for the first tier may already be in the buffer by then.
        if (v >= QX_MAX_VDISKS || z->vdisks[v].config == QX_NONE) {
            qx_printk_level("qx_log: *** error, bad tdisk vdisk list value %d, log request aborted\n", (int)v);
            return QX_ERROR_VDISK_LIST;
        }
        vd_full(w, z, (uint64_t)t * QX_VD_FULL_BYTES, z->vdisks[v]);
        w.put8((uint64_t)t * QX_VD_FULL_BYTES + 14, QX_FILL_FF);
    }
    return 0;
}

namespace {

// Both tier-device logs refuse a buffer smaller than one short record.
bool vd_log_size_ok(uint32_t bytes) {
    if (bytes >= QX_VD_SHORT_BYTES) return true;
    qx_printk_level("qx_tier: error vdisk log size %lu < min log element size %lu\n", (unsigned long)bytes,
                    (unsigned long)QX_VD_SHORT_BYTES);
    return false;
}

}  // namespace

int32_t qx_log_vdisk_info(uint8_t* buffer, uint32_t bytes, uint32_t page) {
    zid* z = qx_global_zid;
    log_window w = window(buffer, page, bytes, QX_FILL_FF);
    if (!vd_log_size_ok(bytes)) return QX_ERROR_INVALID;
    if (page >= QX_MAX_VDISKS) {
        qx_printk_level("qx_tier: error vdisk log page %u out of range (max=%d)\n", page, (int)QX_MAX_VDISKS);
        return QX_ERROR_INVALID;
    }
    // Device v has page v to itself, so the loop starts at the requested page. Unconfigured
    // devices leave their page at 0xFF and do not move the later ones up.
    for (uint32_t v = page; v < QX_MAX_VDISKS; v++)
        if (z->vdisks[v].config != QX_NONE) vd_full(w, z, (uint64_t)v * QX_VD_FULL_BYTES, z->vdisks[v]);
    return 0;
}

int32_t qx_log_all_vdisks(uint8_t* buffer, uint32_t bytes, uint32_t page) {
    zid* z = qx_global_zid;
    log_window w = window(buffer, page, bytes, QX_FILL_FF);
    if (!vd_log_size_ok(bytes)) return QX_ERROR_INVALID;
    // Four short records fit on a page, so the page number is no longer a device number. The loop
    // goes over the whole table and leaves it to vd_short to skip what lies outside the window.
    for (uint32_t v = 0; v < QX_MAX_VDISKS; v++) {
        uint64_t b = (uint64_t)v * QX_VD_SHORT_BYTES;
        vd_short(w, z, b, z->vdisks[v]);
    }
    return 0;
}

namespace {

// Members are packed: the read's records take the present members from the page's first number on.
// `record` writes one member's record of `record_bytes` into its slot.
int32_t pack_members(uint32_t log, uint8_t* buffer, uint32_t bytes, uint32_t page, uint32_t min, uint32_t max,
                     uint32_t pages, uint32_t record_bytes, void (*record)(uint8_t*, zid*, const pdisk&)) {
    zid* z = qx_global_zid;
    // These logs write straight into the buffer without a window, so the fill that marks unused
    // slots is done here, again ahead of the checks.
    memset(buffer, QX_FILL_FF, bytes);
    if (bytes < min || bytes > max) return size_range_error(log, bytes, min, max);
    if (page >= pages) return member_page_error(log, page, pages);
    // Rounds down to whole records: 600 bytes take 9 records of 64 bytes, and the last 24 bytes
    // keep the fill.
    uint32_t slots = bytes / record_bytes, used = 0;
    uint32_t per_page = QX_LOG_PAGE_BYTES / record_bytes;
    // The page selects a member number, not a position among the present ones. With 64-byte
    // records page 1 starts at member 8; if 8 is absent and 9 is present, member 9 takes slot 0.
    for (uint32_t p = page * per_page; p < QX_MAX_PDISKS && used < slots; p++) {
        if (!pdisk_present(z->pdisks[p])) continue;
        // The slot number advances only for a member that is written, which closes the gaps. The
        // loop condition has already made sure that a whole record fits.
        record(buffer + used++ * record_bytes, z, z->pdisks[p]);
    }
    return 0;
}

// Clears the slot before filling it, so a short serial number is followed by zeros and not by the
// 0xFF of the buffer fill.
void pd_short_slot(uint8_t* r, zid*, const pdisk& pd) {
    memset(r, 0, QX_PD_RECORD_BYTES);
    pd_record(r, pd);
}

}  // namespace

int32_t qx_log_pdisk_list(uint8_t* buffer, uint32_t bytes, uint32_t page) {
    return pack_members(0xA4, buffer, bytes, page, QX_A4_MIN, QX_A4_MAX, QX_A4_PAGES, QX_PD_RECORD_BYTES,
                        pd_short_slot);
}

int32_t qx_log_pdisk_set(uint8_t* buffer, uint32_t bytes, uint32_t page) {
    return pack_members(0xB6, buffer, bytes, page, QX_B6_MIN, QX_B6_MAX, QX_B6_PAGES, QX_PD_EXT_BYTES,
                        pd_ext_record);
}

int32_t qx_log_region_balance(tdisk* td, uint32_t log, uint8_t* buffer, uint32_t bytes, uint32_t page) {
    log_window w = window(buffer, page, bytes, QX_FILL_FF);
    if (int32_t rc = mode_check(log, td)) return rc;
    // A page has room for 128 values of 32 bits, so regions after the first 128 are not shown.
    uint32_t n = td->numpr < QX_LOG_PAGE_BYTES / 4 ? td->numpr : QX_LOG_PAGE_BYTES / 4;
    // One layout serves two logs. Page 0 holds the first array; page 1 holds either the rest of
    // each region, worked out below, or a second array of counts.
    const uint32_t* a = log == QX_LOG_REGION_BALANCE ? td->pageregionfastpages : td->pageregionlacount;
    const uint32_t* b = log == QX_LOG_REGION_BALANCE ? nullptr : td->pageregionnewpromotes;
    for (uint32_t r = 0; r < n; r++) {
        if (a) w.put32(4 * r, a[r]);
        if (log == QX_LOG_REGION_BALANCE && a) {
            // The last region may be shorter than the others.
            uint32_t size = r + 1 == td->numpr && td->pregion_last_size ? td->pregion_last_size : td->pregion_size;
            // Shows the pages of the region that are not fast ones: a region of 1000 pages with
            // 300 fast ones gives 700. The size of the last region must be used for it, or its
            // result would be too large.
            w.put32(QX_LOG_PAGE_BYTES + 4 * r, size - a[r]);
        } else if (b) {
            w.put32(QX_LOG_PAGE_BYTES + 4 * r, b[r]);
        }
    }
    return 0;
}

int32_t qx_log_tdisk_region_activity(tdisk* td, uint8_t* buffer, uint32_t bytes, uint32_t page) {
    if (!td) {
        qx_printk_level("qx_log: *** error, tdisk's vdisk log called with NULL tdisk pointer %p\n", (void*)td);
        return 0;
    }
    log_window w = window(buffer, page, bytes, QX_FILL_FF);
    if (int32_t rc = mode_check(0xA6, td)) return rc;
    // The engine keeps no region-group selector or activity policy of its own: the drive's arrays
    // serve every page, page 1 from the write counts.
    const uint64_t* arrays[5] = {td->pageregionreads, td->pageregionwrites, td->pageregionrdblocks,
                                 td->pageregionwrblocks, td->pageregionprogcount};
    uint32_t n = td->numpr < QX_U64_PER_PAGE ? td->numpr : QX_U64_PER_PAGE;
    for (uint32_t p = 0; p < 5; p++) {
        // A missing array leaves its page at 0xFF, so a reader can tell it from a page of counters
        // that are all zero.
        if (!arrays[p]) continue;
        // Array p always starts at page p of the log, however few regions the drive has, and the
        // counters are read through qx_stat_get.
        for (uint32_t r = 0; r < n; r++) w.put64((uint64_t)p * QX_LOG_PAGE_BYTES + 8 * r, qx_stat_get(arrays[p][r]));
    }
    return 0;
}

// Page 0 holds the header and the first entries; later pages carry on with the next entries.
int32_t qx_log_counter_history(tdisk* td, uint8_t* buffer, uint32_t bytes, uint32_t page) {
    zid* z = qx_global_zid;
    log_window w = window(buffer, page, bytes, QX_FILL_ZERO);
    const uint64_t* h0 = reinterpret_cast<const uint64_t*>(td->vdisk_counter_history[0]);
    const uint64_t* h1 = reinterpret_cast<const uint64_t*>(td->vdisk_counter_history[1]);
    // Without both blocks or with an empty ring the whole log reads as zero, header included, and
    // the read still succeeds.
    if (!h0 || !h1 || td->hist_size == 0) return 0;
    uint32_t entries = history_entries(*td);
    a7_header(w, z, *td, entries);
    for (uint32_t i = 0; i < entries; i++) {
        uint64_t b = QX_A7_HEADER_BYTES + (uint64_t)i * QX_A7_ENTRY_BYTES;
        if (!w.touches(b, QX_A7_ENTRY_BYTES)) continue;
        // Each history holds four values per entry. The first tier's values go into the first 32
        // bytes of the log entry and the second tier's into the other 32.
        for (uint32_t k = 0; k < 4; k++) {
            w.put64(b + 8 * k, h0[4 * i + k]);
            w.put64(b + 32 + 8 * k, h1[4 * i + k]);
        }
    }
    return 0;
}

int32_t qx_log_promote_queue(tdisk* td, uint8_t* buffer, uint32_t bytes, uint32_t page) {
    log_window w = window(buffer, page, bytes, QX_FILL_ZERO);
    if (page != 0) return page_error(0xA8, page, 1);
    const qx_promote_q& q = td->promote_q;
    // A queue that has not been allocated reads as zeros with success, not as an error.
    if (!q.ma_tpages || !q.ma_weights || !q.la_tpages || !q.la_weights) return 0;
    uint32_t n = q.qdepth < QX_PROMOTE_Q_MAX_DEPTH ? q.qdepth : QX_PROMOTE_Q_MAX_DEPTH;
    // Stops at whole entries that fit in the buffer, so 512 bytes show 16. Since only page 0 is
    // served, a reader sees more of the queue by asking for more bytes, not for a later page.
    if (n > bytes / QX_A8_ENTRY_BYTES) n = bytes / QX_A8_ENTRY_BYTES;
    for (uint32_t i = 0; i < n; i++) a8_entry(w, td, i);
    return 0;
}

int32_t qx_log_promote_history(tdisk* td, uint8_t* buffer, uint32_t bytes, uint32_t page) {
    const qx_promote_history& h = td->promote_hist;
    log_window w = window(buffer, page, bytes, QX_FILL_ZERO);
    if (!h.entries) return 0;
    // 1024 entries of 32 bytes make 32768 bytes. The next bound, QX_PROMOTE_HIST_MAX, also applies
    // when the drive's depth is larger.
    uint32_t n = h.hdepth < QX_A9_MAX_ENTRIES ? h.hdepth : QX_A9_MAX_ENTRIES;
    if (n > QX_PROMOTE_HIST_MAX) n = QX_PROMOTE_HIST_MAX;
    for (uint32_t i = 0; i < n; i++)
        if (w.touches((uint64_t)i * QX_A9_ENTRY_BYTES, QX_A9_ENTRY_BYTES)) a9_entry(w, h, i);
    return 0;
}

int32_t qx_log_request_history(tdisk* td, uint8_t* buffer, uint32_t bytes, uint32_t page) {
    log_window w = window(buffer, page, bytes, QX_FILL_ZERO);
    if (!rq_history_kept(*td)) return 0;
    w.put16(0, (uint16_t)td->host_rq_hist_ptr);
    w.put8(2, 3);
    w.put8(3, 0);
    w.put16(4, td->host_rq_hist_len);
    w.fill(6, QX_AA_HEADER_BYTES - 6, QX_FILL_FF);
    // Entries appear in array order, not by age; the pointer at byte 0 tells the reader where the
    // ring stands. The 16-byte header leaves room for 31 entries on page 0.
    for (uint32_t i = 0; i < td->host_rq_hist_len; i++)
        if (w.touches(QX_AA_HEADER_BYTES + (uint64_t)i * QX_AA_ENTRY_BYTES, QX_AA_ENTRY_BYTES)) aa_entry(w, *td, i);
    return 0;
}

int32_t qx_log_promote_immediate(tdisk* td, uint8_t* buffer, uint32_t bytes, uint32_t page) {
    zid* z = qx_global_zid;
    log_window w = window(buffer, page, bytes, QX_FILL_ZERO);
    if (page != 0) return page_error(0xB1, page, 1);
    const qx_promote_immediate_q& q = td->pi_q;
    if (!q.tpages || !q.page_counts || !q.rigidities) return 0;
    // Takes the smallest of buffer room, the general maximum and this queue's own depth. A
    // 512-byte read gives at most 64 entries of 8 bytes.
    uint32_t n = bytes / QX_B1_ENTRY_BYTES;
    if (n > QX_PROMOTE_Q_MAX_DEPTH) n = QX_PROMOTE_Q_MAX_DEPTH;
    if (n > q.qi_depth) n = q.qi_depth;
    if (z->display_lvl >= 1)
        qx_printk_level("qx_log: promote immediate log access: page=%d size=%u count=%d qmax=%d entries_per_page=%d\n",
                        (int)page, bytes, (int)n, (int)q.qi_depth, (int)QX_B1_ENTRIES_PER_PAGE);
    for (uint32_t i = 0; i < n; i++) {
        uint64_t b = (uint64_t)i * QX_B1_ENTRY_BYTES;
        w.put32(b, q.tpages[i]);
        w.put8(b + 4, q.page_counts[i]);
        w.put8(b + 5, q.rigidities[i]);
        w.put16(b + 6, 0xFFFFu);
        if (z->display_lvl >= 1)
            qx_printk_level("qx_log: [%d] piq t=%Xh nump=%Xh cntrl=%u\n", (int)i, q.tpages[i], (unsigned)q.page_counts[i],
                            (unsigned)q.rigidities[i]);
    }
    return 0;
}

// One bit per page; the bitmaps start at the drive's first page (the engine keeps no other base).
int32_t qx_log_page_bitmap(tdisk* td, uint32_t log, uint8_t* buffer, uint32_t bytes, uint32_t page) {
    const uint32_t base = 0;
    memset(buffer, 0, bytes);
    if (base >= td->maxpages) {
        qx_printk_level("qx_log: log=%d, bitmap base page %u beyond maxpages %u\n", (int)log, base, td->maxpages);
        return QX_ERROR_INVALID;
    }
    // Each buffer byte covers 8 drive pages and each log page 4096. Byte 0 of page 1 therefore
    // starts at drive page 4096, and bit 3 of that byte stands for 4099.
    for (uint32_t j = 0; j < bytes; j++) {
        uint64_t first = base + ((uint64_t)page * QX_LOG_PAGE_BYTES + j) * 8;
        // Bytes past the last drive page keep the zero from the memset above, so a read beyond the
        // drive gives zeros and succeeds.
        if (first >= td->maxpages) break;
        uint8_t bits = 0;
        // The second condition handles a drive whose page count is no multiple of 8: in its last
        // byte the bits without a page stay 0.
        for (uint32_t k = 0; k < 8 && first + k < td->maxpages; k++) {
            uint32_t tp = (uint32_t)(first + k);
            int32_t v = log == QX_LOG_TIER_BITMAP ? qx_tpage_get_tier(td, tp) : qx_tpage_is_locked(td, tp);
            // Only the answer 1 sets the bit. Any other result of the lookup reads as 0, so the
            // tier bitmap shows tier 1 against the rest.
            if (v == 1) bits |= (uint8_t)(1u << k);
        }
        buffer[j] = bits;
    }
    return 0;
}

int32_t qx_log_region_groups(tdisk* td, uint8_t* buffer, uint32_t bytes, uint32_t page) {
    log_window w = window(buffer, page, bytes, QX_FILL_FF);
    if (int32_t rc = mode_check(0xB7, td)) return rc;
    w.put32(0, QX_RGNGP_COUNT);
    // The group count is already in place, so a drive without a group table returns that count and
    // 0xFF for the records.
    if (!td->rgngp) return 0;
    // A record's place follows from its group number, so unused groups leave a gap of 0xFF and do
    // not shift the later ones.
    for (uint32_t g = 0; g < QX_RGNGP_COUNT; g++)
        if (td->rgngp[g].used) b7_record(w, *td, g);
    return 0;
}

int32_t qx_log_region_counters(tdisk* td, uint32_t group, uint8_t* buffer, uint32_t bytes, uint32_t page) {
    zid* z = qx_global_zid;
    log_window w = window(buffer, page, bytes, QX_FILL_FF);
    if (int32_t rc = mode_check(0xB8, td)) return rc;
    // The group number comes from the caller and is used as an index right after this, so it is
    // checked together with the table itself.
    if (group >= QX_RGNGP_COUNT || !td->rgngp) {
        qx_printk_level("qx_log: log=%d, tdisk %d region group %d out of range\n", 0xB8, (int)td->num, (int)group);
        return QX_ERROR_INVALID;
    }
    const qx_rgngp& g = td->rgngp[group];
    if (!g.used) {
        qx_printk_level("qx_log: log=%d, tdisk %d region group %d not configured\n", 0xB8, (int)td->num, (int)group);
        return QX_ERROR_INVALID;
    }
    // The sums are built in the engine's shared read buffer. A group with more rows than the
    // allowance is refused before anything is written there.
    if ((uint64_t)g.regions * QX_RGNGP_ROW_BYTES > QX_RGNGP_SCRATCH_BYTES || !z->user_bufread) {
        qx_printk_level("qx_log: log=%d, tdisk %d region group %d FATAL memory error\n", 0xB8, (int)td->num, (int)group);
        return QX_ERROR_NOMEM;
    }
    // Clears just the rows this group uses, so values from an earlier use of the buffer cannot
    // show up in the counters.
    memset(z->user_bufread, 0, (size_t)g.regions * QX_RGNGP_ROW_BYTES);
    qx_rgngp_sum_counts(group, td, z->user_bufread);
    // Pages hold 64 regions of 64-bit values; regions beyond them have no place in the log.
    uint32_t n = g.regions < QX_U64_PER_PAGE ? g.regions : QX_U64_PER_PAGE;
    const uint8_t* rows = z->user_bufread;
    for (uint32_t r = 0; r < n; r++) {
        // Columns 1 to 4 go to pages 0 to 3, one page for each column, with region r at byte 8 *
        // r.
        for (uint32_t c = 1; c <= 4; c++) w.put64((uint64_t)(c - 1) * QX_LOG_PAGE_BYTES + 8 * r, rgngp_cell(rows, r, c));
        uint64_t c0 = rgngp_cell(rows, r, 0);
        w.put32(4 * QX_LOG_PAGE_BYTES + 4 * r, (uint32_t)c0);
        // Column 0 is split into two 32-bit halves on page 4: the low halves of all n regions,
        // then the high halves. With 10 regions the high ones start at byte 40 of the page; with
        // 64 the two runs fill it exactly.
        w.put32(4 * QX_LOG_PAGE_BYTES + 4 * n + 4 * r, (uint32_t)(c0 >> 32));
        // The last column goes to page 5 with its low 32 bits only, so the log needs six pages, or
        // 3072 bytes.
        w.put32(5 * QX_LOG_PAGE_BYTES + 4 * r, (uint32_t)rgngp_cell(rows, r, QX_RGNGP_ROW_COLUMNS - 1));
    }
    return 0;
}
