// Reports that set a member's stored page map and metadata layout against the drive in memory: member
// LBA to tpage, the stored map, its differences, and the metadata layout of a member.
#include "qx_ddf.h"
#include "qx_ddf_vmap.h"
#include "qx_engine.h"
#include "qx_mgmt.h"
#include "qx_reports.h"
#include "qx_vmap.h"

// Prints read-only diagnostic reports through the log-return printf, comparing what a member's
// on-disk metadata holds with the tiered drive state in memory. Each public function takes the
// controller state and one member, and three of them resolve the member's drive first and stop
// with an error line when there is none. The layout report needs no drive and only adds one line
// when a tiered one is found. The map reports walk tpages and pair the in-memory vpage, tier and
// rigidity with the stored map word. Output is bounded by row limits, and a stored entry that
// cannot be read ends a listing early without turning it into an error.
#define QX_DELTA_ROWS 128u
// Serves both as the row budget of one LBA report and as the size of the match buffer in lba_rows,
// so the buffer can hold as many matches as could still be printed.
#define QX_LBA_ROWS 64u
// Turns metadata byte lengths into entry counts and back: 4096 bytes of map are 1024 entries.
#define QX_ENTRY_BYTES 4u

namespace {

// Passing the text through "%s" keeps any percent sign in it from being read as a conversion.
void put(const char* text) { qx_log_ret_printf("%s", text); }

// Returns null when the member's drive number is negative or out of range, or when the drive array
// is absent. Callers must test the result before using it.
tdisk* member_drive(zid* z, const pdisk* pd) {
    if (pd->tnum < 0 || pd->tnum >= QX_MAX_TDISKS || !z->tdisks) return nullptr;
    return &z->tdisks[pd->tnum];
}

namespace lba_fmt {
constexpr char kTitle[] = "pDrive[%d] LBA %llx to tPage Conversion:\n";
constexpr char kBeyond[] = "Error, 0x%llx (%llu) beyond end of device 0x%llx (%llu)\n";
constexpr char kNoDrive[] = "Error - not part of a valid tdisk\n";
constexpr char kMember[] = "  Member of tdisk[%d]\n";
constexpr char kNoVdrive[] = "Error - not part of a valid vdisk\n";
constexpr char kVdrive[] = "  Member of vDrive[%d]\n";
constexpr char kTier[] = "  Configured in %s tier (%d)\n";
constexpr char kHead[] = " pLBA             tPage    vDev vPage\n";
// The row formats go to a variadic printf, so the order and width of the conversions must stay in
// step with the casts at the call.
constexpr char kRow[] = " %-16llx %-8x %-4d %-8x\n";
}  // namespace lba_fmt

// The tpages holding (vpage, tier), at most `max` of them.
uint32_t tpages_of(tdisk* td, uint32_t vpage, uint32_t tier, uint32_t* out, uint32_t max) {
    uint32_t n = 0;
    for (uint32_t tp = 0; tp < td->maxpages && n < max; tp++)
        if (qx_tpage_get_vpage(td, tp) == vpage && qx_tpage_get_tier(td, tp) == (int32_t)tier) out[n++] = tp;
    return n;
}

// One vDrive partition of the member; false once the row limit is reached.
bool lba_rows(tdisk* td, const pdisk* pd, const vdisk* vd, uint64_t lba, uint32_t count, uint32_t* rows) {
    // Any nonzero vDrive tier is folded to 1, since the lookup compares against tier 0 or 1.
    uint32_t tier = vd->tier ? 1 : 0;
    uint32_t cached_vpage = 0, hits = 0;
    uint32_t found[QX_LBA_ROWS];
    bool cached = false;
    for (uint64_t l = lba; l < lba + count && l < pd->raw_size; l++) {
        uint32_t vpage = vd->pagesize ? (uint32_t)(l / vd->pagesize) : 0;
        // Neighbouring LBAs mostly share a vpage, so the full tpage scan is repeated only when the
        // vpage changes. With a page size of 8, LBAs 6 to 9 need two scans: vpage 0 for 6 and 7,
        // vpage 1 for 8 and 9. The separate flag is needed because 0 is a valid vpage.
        if (!cached || vpage != cached_vpage) {
            hits = tpages_of(td, vpage, tier, found, QX_LBA_ROWS);
            cached_vpage = vpage;
            cached = true;
        }
        // One LBA gives one row per matching tpage, and no row when nothing matches.
        for (uint32_t i = 0; i < hits; i++) {
            // Tested before printing, so false means a further row was due after the limit, not
            // merely that the limit was met.
            if (*rows >= QX_LBA_ROWS) return false;
            qx_log_ret_printf(lba_fmt::kRow, (unsigned long long)l, (unsigned)found[i], (int)tier, (unsigned)vpage);
            (*rows)++;
        }
    }
    return true;
}

}  // namespace

int32_t qx_user_show_pdisk_lba_tpage(zid* z, pdisk* pd, uint64_t lba, uint32_t count) {
    qx_log_ret_printf(lba_fmt::kTitle, (int)pd->num, (unsigned long long)lba);
    if (lba >= pd->raw_size) {
        qx_log_ret_printf(lba_fmt::kBeyond, (unsigned long long)lba, (unsigned long long)lba,
                          (unsigned long long)pd->raw_size, (unsigned long long)pd->raw_size);
        return QX_ERROR_GENERIC;
    }
    tdisk* td = member_drive(z, pd);
    if (!td) {
        put(lba_fmt::kNoDrive);
        return QX_ERROR_GENERIC;
    }
    qx_log_ret_printf(lba_fmt::kMember, (int)pd->tnum);
    uint32_t rows = 0;
    for (uint32_t p = 0; p < QX_PDISK_PART_SLOTS; p++) {
        uint32_t v = pd->vnum[p];
        // An empty slot is passed over silently, while an out-of-range number gets an error line.
        // Neither ends the report, and the range test must come before vdisks is indexed.
        if (v == QX_NONE) continue;
        if (v >= QX_MAX_VDISKS) {
            put(lba_fmt::kNoVdrive);
            continue;
        }
        const vdisk* vd = &z->vdisks[v];
        qx_log_ret_printf(lba_fmt::kVdrive, (int)v);
        qx_log_ret_printf(lba_fmt::kTier, vd->tier ? "slow" : "fast", (int)vd->tier);
        put(lba_fmt::kHead);
        // A full row budget ends the report for the remaining slots too, yet still counts as
        // success.
        if (!lba_rows(td, pd, vd, lba, count, &rows)) break;
    }
    return 0;
}

// ---- stored page map ----
namespace {
namespace ddfmap_fmt {
constexpr char kBadDrive[] = "Error, bad tdisknum %d\n";
constexpr char kTitle[] = "DDF Page Map on pDisk[%d] (maxpages = %xh):\n";
constexpr char kRange[] = "Error, tpage %llx out of range\n";
constexpr char kHead1[] = "        |----- RAM ------|--------- DDF --------|\n";
constexpr char kHead2[] = " tPage   vDev vPage    Ri vDev vPage    vmap     vBaseLBA(hex)\n";
constexpr char kRow[] = " %-8x %-2d  %-8x  %-2x %-2d  %-8x %-8x %-16llx\n";
constexpr char kDeltaBadDrive[] = "Error, bad tDrive num %d or pDrive not part of tDrive\n";
constexpr char kDeltaTitle[] = "Delta DDF Page Map on pDisk[%d] (maxpages = %xh):\n";
constexpr char kDeltaHead1[] = "         |------ RAM ------|------------------- DDF ----------------|\n";
constexpr char kDeltaHead2[] = " tPage    vDev vPage   Rig  vDev vPage    lock vmap     vBaseLBA(hex)\n";
constexpr char kDeltaRow[] = " %-8x %-4d %-8x %-3d %-4d %-8x %-4d %-8x %-16llx\n";
// The number is spelled out in the text, so it has to change together with QX_DELTA_ROWS.
constexpr char kLimited[] = "List limited to 128.\n";
constexpr char kTotal[] = "Total deltas found = %d\n";
}  // namespace ddfmap_fmt

// A negative tier is shown as 0, so in the delta report such a tpage agrees with a stored tier of
// 0.
int32_t tier_at(tdisk* td, uint32_t tp) {
    int32_t t = qx_tpage_get_tier(td, tp);
    return t < 0 ? 0 : t;
}

}  // namespace

int32_t qx_user_show_ddf_page_map(zid* z, pdisk* pd, uint32_t first, uint32_t count) {
    tdisk* td = member_drive(z, pd);
    if (!td) {
        qx_log_ret_printf(ddfmap_fmt::kBadDrive, (int)pd->tnum);
        return QX_ERROR_GENERIC;
    }
    qx_log_ret_printf(ddfmap_fmt::kTitle, (int)pd->num, (unsigned)td->maxpages);
    if (first >= td->maxpages || count > QX_REPORT_MAP_ROWS) {
        qx_log_ret_printf(ddfmap_fmt::kRange, (unsigned long long)first);
        return QX_ERROR_GENERIC;
    }
    put(ddfmap_fmt::kHead1);
    put(ddfmap_fmt::kHead2);
    // The range is clipped to the drive: with maxpages 100, first 90 and count 20, rows 90 to 99
    // are printed.
    for (uint32_t tp = first; tp < first + count && tp < td->maxpages; tp++) {
        // The signed 64-bit result leaves room for every 32-bit map word beside a negative failure
        // value, so the sign must be tested before narrowing.
        int64_t e = qx_ddf_read_vmap_entry(pd, tp);
        if (e < 0) break;
        uint32_t w = (uint32_t)e;
        uint32_t vp = qx_tpage_get_vpage(td, tp);
        // The base LBA comes from the in-memory vpage, not the stored one. It is widened before
        // multiplying, because vpage 0x100000 times a page size of 0x2000 gives 0x200000000, which
        // does not fit in 32 bits.
        qx_log_ret_printf(ddfmap_fmt::kRow, (unsigned)tp, (int)tier_at(td, tp), (unsigned)vp,
                          (unsigned)qx_tpage_read_rigidity(td, tp), (int)qx_vmap_word_tier(w),
                          (unsigned)qx_vmap_word_vpage(w), (unsigned)w, (unsigned long long)vp * td->pagesize);
    }
    return 0;
}

int32_t qx_user_show_ddf_map_delta(zid* z, pdisk* pd, uint32_t first, uint32_t count) {
    tdisk* td = member_drive(z, pd);
    if (!td) {
        qx_log_ret_printf(ddfmap_fmt::kDeltaBadDrive, (int)pd->tnum);
        return QX_ERROR_GENERIC;
    }
    qx_log_ret_printf(ddfmap_fmt::kDeltaTitle, (int)pd->num, (unsigned)td->maxpages);
    if (first >= td->maxpages || count > QX_REPORT_MAP_ROWS) {
        qx_log_ret_printf(ddfmap_fmt::kRange, (unsigned long long)first);
        return QX_ERROR_GENERIC;
    }
    put(ddfmap_fmt::kDeltaHead1);
    put(ddfmap_fmt::kDeltaHead2);
    uint32_t deltas = 0;
    bool limited = false;
    for (uint32_t tp = 0; tp < td->maxpages; tp++) {
        int64_t e = qx_ddf_read_vmap_entry(pd, tp);
        if (e < 0) break;
        uint32_t w = (uint32_t)e;
        uint32_t vp = qx_tpage_get_vpage(td, tp);
        int32_t tier = tier_at(td, tp);
        // Only the locked rigidity value counts as a lock; any other value compares as 0, to match
        // the single lock bit of the stored word.
        uint32_t lock = qx_tpage_read_rigidity(td, tp) == QX_RIGIDITY_LOCKED ? 1 : 0;
        uint32_t stored_lock = (w & QX_VMAP_LOCK) ? 1 : 0;
        // A tpage is a difference when vpage, tier or lock disagrees. Nothing else in the stored
        // word is compared.
        if (vp == qx_vmap_word_vpage(w) && (uint32_t)tier == qx_vmap_word_tier(w) && lock == stored_lock) continue;
        // Checked only once another difference has been found, so exactly 128 differences print
        // without the notice and a 129th triggers it.
        if (deltas >= QX_DELTA_ROWS) {
            limited = true;
            break;
        }
        qx_log_ret_printf(ddfmap_fmt::kDeltaRow, (unsigned)tp, (int)tier, (unsigned)vp, (int)lock,
                          (int)qx_vmap_word_tier(w), (unsigned)qx_vmap_word_vpage(w), (int)stored_lock, (unsigned)w,
                          (unsigned long long)vp * td->pagesize);
        // Stops at the caller's row count. A count of 0 never matches here, which leaves the
        // 128-row cap as the limit.
        if (++deltas == count) break;
    }
    if (limited) put(ddfmap_fmt::kLimited);
    // This counts printed rows, so after an early stop it is not the number of differences in the
    // whole map.
    qx_log_ret_printf(ddfmap_fmt::kTotal, (int)deltas);
    return 0;
}

// ---- metadata layout ----
namespace {
namespace layout_fmt {
constexpr char kTitle[] = "pDrive[%d] DDF LBA (@ byte) addresses, (len=num sectors):\n";
constexpr char kRevision[] = " Quolbex DDF Revision: %d\n";
constexpr char kPrimary[] = " Primary Header LBA  : 0x%llx (%lld) @%llx (%lld) anch_off=%llx (%llu)\n";
constexpr char kSection[] = "%s: 0x%llx (%lld) @%llx (%lld) len=%u poff=%u\n";
constexpr char kVmap[] = " VMAP                : 0x%llx (%lld) @%llx len=%u bytes=%u entries=%u poff=%u\n";
constexpr char kCache[] = "   Cache Page Base   : 0x%llx (%lld) @%llx (%lld)\n";
constexpr char kCounters[] = " Counters            : 0x%llx (%lld) @%llx len=%u bytes=%u entries=%u poff=%u\n";
constexpr char kAnchor2[] = " Anchor2             : 0x%llx (%lld) @%llx (%lld) size_off=%llx (%llu)\n";
constexpr char kAnchor[] = " Anchor              : 0x%llx (%lld) @%llx (%lld) {offset=0x%x (%u)}\n";
constexpr char kReserved[] = " Metadata Reserved   : 0x%x (%u) active=0x%x (%u)\n";
}  // namespace layout_fmt

// Section offsets are in sectors from the primary header. With the header at LBA 1000, offset 16
// and shift 9, the section is at LBA 1016, byte 520192.
void layout_section(const pdisk* pd, uint32_t shift, const char* name, uint32_t offset, uint32_t len) {
    uint64_t lba = pd->ddf_prihdr + offset;
    qx_log_ret_printf(layout_fmt::kSection, name, (unsigned long long)lba, (long long)lba,
                      (unsigned long long)(lba << shift), (long long)(lba << shift), (unsigned)len, (unsigned)offset);
}

}  // namespace

int32_t qx_user_show_ddf_layout(zid* z, pdisk* pd) {
    if (pd->status == QX_PD_UNUSED) return 0;
    // Byte addresses are the member's LBAs in bytes of its sector size.
    uint32_t shift = pd->addr_shift < 64 ? pd->addr_shift : 0;
    qx_log_ret_printf(layout_fmt::kTitle, (int)pd->num);
    qx_log_ret_printf(layout_fmt::kRevision, (int)pd->layout_version);
    uint64_t pri = pd->ddf_prihdr, anchor_off = pd->ddf_anchor - pd->ddf_prihdr;
    qx_log_ret_printf(layout_fmt::kPrimary, (unsigned long long)pri, (long long)pri, (unsigned long long)(pri << shift),
                      (long long)(pri << shift), (unsigned long long)anchor_off, (unsigned long long)anchor_off);
    layout_section(pd, shift, " Controller Data     ", pd->ctrl_off, pd->ctrl_len);
    layout_section(pd, shift, " PD Records          ", pd->pdrec_off, pd->pdrec_len);
    layout_section(pd, shift, " VD Records          ", pd->vdrec_off, pd->vdrec_len);
    layout_section(pd, shift, " VConfig Records     ", pd->vdcfg_off, pd->vdcfg_len);
    layout_section(pd, shift, " PD Data             ", pd->pddata_off, pd->pddata_len);
    layout_section(pd, shift, " Vendor Specific Rec ", pd->vslog_off, pd->vslog_len);
    // The map's LBA is stored as an absolute address, unlike the sections above, and is not
    // rebuilt from the header.
    uint64_t vmap = pd->ddf_vmap_lba, vmap_at = vmap << shift;
    qx_log_ret_printf(layout_fmt::kVmap, (unsigned long long)vmap, (long long)vmap, (unsigned long long)vmap_at,
                      (unsigned)pd->vmap_len, (unsigned)pd->ddf_vmap_bytelen,
                      (unsigned)(pd->ddf_vmap_bytelen / QX_ENTRY_BYTES), (unsigned)pd->vmap_lba_off);
    tdisk* td = member_drive(z, pd);
    if (td && td->mode == QX_MODE_TIERED) {
        // The cache page entries are the last cpages entries of the map. With a map of 4096 bytes
        // at LBA 2000, shift 9 and 100 cache pages, they start 3696 bytes in, at byte 1027696. The
        // LBA is rounded down to 2007, so the byte address is the exact one.
        uint64_t at = vmap_at + pd->ddf_vmap_bytelen - (uint64_t)QX_ENTRY_BYTES * td->cpages;
        uint64_t at_lba = shift < 64 ? at >> shift : 0;
        qx_log_ret_printf(layout_fmt::kCache, (unsigned long long)at_lba, (long long)at_lba, (unsigned long long)at,
                          (long long)at);
    }
    uint64_t cnt = pd->ddf_cnt;
    qx_log_ret_printf(layout_fmt::kCounters, (unsigned long long)cnt, (long long)cnt, (unsigned long long)(cnt << shift),
                      (unsigned)pd->cnt_len, (unsigned)pd->cnt_bytelen, (unsigned)(pd->cnt_bytelen / QX_ENTRY_BYTES),
                      (unsigned)pd->cnt_lba_off);
    // The second anchor is also given as its distance in sectors back from the end of the device.
    uint64_t a2 = pd->anchor2_lba, size_off = pd->raw_size - a2;
    qx_log_ret_printf(layout_fmt::kAnchor2, (unsigned long long)a2, (long long)a2, (unsigned long long)(a2 << shift),
                      (long long)(a2 << shift), (unsigned long long)size_off, (unsigned long long)size_off);
    uint64_t a = pd->ddf_anchor;
    qx_log_ret_printf(layout_fmt::kAnchor, (unsigned long long)a, (long long)a, (unsigned long long)(a << shift),
                      (long long)(a << shift), (unsigned)pd->ddf_anchor_offset, (unsigned)pd->ddf_anchor_offset);
    qx_log_ret_printf(layout_fmt::kReserved, (unsigned)pd->rsvd_meta_size, (unsigned)pd->rsvd_meta_size,
                      (unsigned)pd->active_meta_size, (unsigned)pd->active_meta_size);
    return 0;
}
