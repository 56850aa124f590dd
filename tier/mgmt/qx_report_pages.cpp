// Page reports of one drive: page lists, page maps, host-request mapping, searches, page-map checks,
// reference words and the recovery text. Lists as long as the drive are bounded; their counts still
// cover every page.
#include "qx_cpustat.h"
#include "qx_engine.h"
#include "qx_mgmt.h"
#include "qx_pscan.h"
#include "qx_remap.h"
#include "qx_reports.h"
#include "qx_user_print.h"
#include "qx_vmap.h"
#include "qx_vmap_layout.h"

// Answers questions about one drive by walking its page map tpage by tpage, reading tier, vpage,
// rigidity and counters through engine accessors, and writing rows to the return log. Small
// helpers at the top fold failed reads to zero and cap the page lists, while the map reports share
// their head lines, range check and row printers. The missing-vpage search builds a temporary
// bitmap that it must free itself, and the host-request report translates an address piece by
// piece instead of walking pages. Fields of the drive are assigned in one place, full_scan, which
// marks its regions and starts a scan.
#define QX_PERCENT 100u
#define QX_RIGID_BELOW 64u
#define QX_FILTER_ALL 0u
#define QX_FILTER_LOCKED 1u
#define QX_FILTER_ACCESSED 2u
#define QX_STAT_READS 1u
#define QX_STAT_WRITES 3u
#define QX_STAT_RD_BLOCKS 5u
#define QX_STAT_WR_BLOCKS 9u
#define QX_STAT_CUR_RD 11u
#define QX_STAT_LAST_ACCESS 12u
#define QX_STAT_CUR_WR 13u
#define QX_CANDIDATE_LINES 33u
#define QX_ACTIVITY_CAP 0xFFFFFFFFull

namespace {

void put(const char* text) { qx_log_ret_printf("%s", text); }

// A negative result is folded to 0, so in the reports a counter that could not be read looks like
// a page with no activity.
uint32_t stat(tdisk* td, uint32_t tp, uint32_t id) {
    int64_t v = qx_get_tpage_stats(td, tp, id);
    return v < 0 ? 0 : (uint32_t)v;
}

// Negative 64-bit results become 0, but a word with bit 31 set passes through if the accessor
// returns it as a positive value. qx_user_show_host_refs then reads that bit as the sign.
uint32_t href(tdisk* td, uint32_t tp) {
    int64_t v = qx_tpage_href_get(td, tp);
    return v < 0 ? 0 : (uint32_t)v;
}

// A failed lookup reads as tier 0, which keeps the result usable as an index. Code that has to
// tell failures apart calls qx_tpage_get_tier directly, as qx_user_show_policy_counts does.
uint32_t tier_of(tdisk* td, uint32_t tp) {
    int32_t t = qx_tpage_get_tier(td, tp);
    return t < 0 ? 0 : (uint32_t)t;
}

// "{%X}" entries, a line break after every 17.
struct page_list {
    uint32_t shown = 0;
    // Both values are passed whatever the format uses; printf ignores surplus arguments, so
    // callers with a one-value format give 0 for b.
    void add(const char* format, uint32_t a, uint32_t b) {
        qx_log_ret_printf(format, (unsigned)a, (unsigned)b);
        // Counting before the test puts the break after a full line, not after the very first
        // entry.
        if (++shown % QX_LIST_ENTRIES_PER_LINE == 0) put("\n");
    }
};

// A limit of 0 lists no pages, yet the callers still count and report the totals.
uint32_t list_cap(uint32_t limit) { return limit < QX_REPORT_LIST_MAX ? limit : QX_REPORT_LIST_MAX; }

}  // namespace

// ---- page lists ----
int32_t qx_user_show_touched_pages(tdisk* td, uint32_t limit) {
    qx_log_ret_printf("tDrive[%d]: Getting touched pages ...\n", (int)td->num);
    page_list list;
    uint32_t count = 0;
    for (uint32_t tp = 0; tp < td->pages; tp++) {
        // Either counter being non-zero makes the page touched; it is skipped when both are zero.
        if (!stat(td, tp, QX_STAT_READS) && !stat(td, tp, QX_STAT_WRITES)) continue;
        if (count < list_cap(limit)) list.add("{%X}", tp, 0);
        // Incremented for pages beyond the cap too, so the total below covers the whole drive.
        count++;
    }
    put("\n");
    // The product is taken in 64 bits because count times 100 can exceed 32 bits. 3 touched pages
    // of 8 give 37, rounded down, and a drive with no pages gives 0.
    uint64_t pct = td->pages ? (uint64_t)count * QX_PERCENT / td->pages : 0;
    qx_log_ret_printf("Total touched page count = %u (%Xh) %llu%%\n", (unsigned)count, (unsigned)count,
                      (unsigned long long)pct);
    return 0;
}

int32_t qx_user_show_rigid_pages(tdisk* td, uint32_t limit) {
    qx_log_ret_printf("tDrive[%d]: Getting rigid pages ...\n", (int)td->num);
    page_list list;
    uint32_t count = 0;
    for (uint32_t tp = 0; tp < td->pages; tp++) {
        // Lower values are the more rigid ones: 63 is listed, 64 is not.
        if (qx_tpage_read_rigidity(td, tp) >= QX_RIGID_BELOW) continue;
        if (count < list_cap(limit)) list.add("{%X}", tp, 0);
        count++;
    }
    put("\n");
    qx_log_ret_printf("Total rigid page count = %u (%Xh)\n", (unsigned)count, (unsigned)count);
    return 0;
}

namespace {
void locked_tier_line(tdisk* td, const char* title, uint32_t count, uint32_t vpages) {
    put(title);
    // pagesize is in sectors, so the product is bytes: 2 pages of 2048 sectors at 512 bytes are
    // 2097152. The cast on count makes the whole product 64-bit.
    qx_user_print_size((uint64_t)count * td->pagesize * td->sector_size);
    // A tier without vpages would divide by zero, so its percentage is set to 0.
    uint32_t pct = vpages ? (uint32_t)((uint64_t)count * QX_PERCENT / vpages) : 0;
    qx_log_ret_printf(" [%u%%] %u (%Xh) out of max %u (%Xh)\n", (unsigned)pct, (unsigned)count, (unsigned)count,
                      (unsigned)vpages, (unsigned)vpages);
}
}  // namespace

int32_t qx_user_show_locked_pages(tdisk* td, uint32_t limit) {
    qx_log_ret_printf("tDrive[%d]: Searching for locked pages ...\n", (int)td->num);
    page_list list;
    uint32_t per_tier[2] = {0, 0};
    for (uint32_t tp = 0; tp < td->pages; tp++) {
        if (qx_tpage_read_rigidity(td, tp) != QX_RIGIDITY_LOCKED) continue;
        // Any tier above 0 is counted as slow, which also keeps the index inside per_tier.
        uint32_t t = tier_of(td, tp) ? 1 : 0;
        // The two counters together are the number found so far, so one cap covers both tiers.
        if (per_tier[0] + per_tier[1] < list_cap(limit)) list.add("{%u:%X}", t, tp);
        per_tier[t]++;
    }
    put("\n");
    uint32_t sum = per_tier[0] + per_tier[1];
    qx_log_ret_printf("Total Lock Pages: %u (%Xh)\n", (unsigned)sum, (unsigned)sum);
    locked_tier_line(td, "Fast Tier Locked Pages: ", per_tier[0], td->vpages[0]);
    locked_tier_line(td, "Slow Tier Locked Pages: ", per_tier[1], td->vpages[1]);
    return 0;
}

// The base page is printed for every configured drive, then the mode chooses the rest. A tiered
// drive with a cpages other than 1 or 2 shows the total alone.
int32_t qx_user_show_cache_pages(tdisk* td) {
    if (td->status == QX_TD_UNCONFIGURED) return QX_ERROR_INVALID;
    qx_log_ret_printf("tDrive[%d] Current CachePage Mapping:\n", (int)td->num);
    qx_log_ret_printf(" Cache Base Page = %Xh\n", (unsigned)td->cbase);
    if (td->mode == QX_MODE_TIERED) {
        qx_log_ret_printf(" Total Cache Pages = %u\n", (unsigned)td->cpages);
        if (td->cpages == 1) {
            qx_log_ret_printf(" Cache tPage = %Xh => vDev = %d vPage = %x\n", (unsigned)td->cbase, (int)td->cdev,
                              (unsigned)qx_tpage_get_vpage(td, td->cbase));
        } else if (td->cpages == 2) {
            // The hot cache page follows the cold ones in tpage order: with cbase 0 and c_cpages 1
            // it is tpage 1.
            uint32_t hot = td->cbase + td->c_cpages;
            qx_log_ret_printf(" Cold Cache tPage = %Xh => vDev = %d vPage = %x\n", (unsigned)td->cbase, (int)td->c_dev,
                              (unsigned)qx_tpage_get_vpage(td, td->cbase));
            qx_log_ret_printf(" Hot  Cache tPage = %Xh => vDev = %d vPage = %x\n", (unsigned)hot, (int)td->h_dev,
                              (unsigned)qx_tpage_get_vpage(td, hot));
        }
    } else if (td->mode == QX_MODE_COPYTIER) {
        qx_log_ret_printf(" Total Copy Tier Pages = %u (%Xh)\n", (unsigned)td->ct_pages, (unsigned)td->ct_pages);
    } else if (td->mode == QX_MODE_RESERVE) {
        qx_log_ret_printf(" Total Reserved Tier Pages = %u (%Xh)\n", (unsigned)td->ct_pages, (unsigned)td->ct_pages);
    }
    return 0;
}

// ---- page maps ----
namespace {
namespace map_fmt {
constexpr char kTitle[] = "Page Map (max = %xh):\n";
constexpr char kThreshold[] = "Threshold Value: %d (%Xh)\n";
constexpr char kTimer[] = "Current System Timer Value: %d ms\n";
constexpr char kRunning[] = "Time Running : ";
constexpr char kReset[] = "Time Stats Last Reset : ";
constexpr char kHead[] = " tPage   Tier vPage    RDs      WRs      RDBLKs   WRBLKS   CURACT-R CURACT-W TIME(ms) Ri Hr LBA(hex)\n";
// The leading character is the marker for the cache base page; the column widths have to stay in
// step with kHead.
constexpr char kRow[] = "%c%-8x %-d   %-7x  %-8x %-8x %-8x %-8x %-8x %-8x %-8d %-2x %-2x %-llx\n";
constexpr char kPhysHead[] = " tPage   Tier vPage    vDisk pDisk dPage   pBaseAddr\n";
constexpr char kPhysRow[] = "%c%-8x %-d   %-7x  %-6d %-6d %-8x %-llx\n";
constexpr char kFooter[] = "* - cache page base: %Xh\n";
constexpr char kLockedTitle[] = "Locked Page Map (max = %xh):\n";
constexpr char kLockedHead[] = " tPage   vDev vPage    RDs      WRs      RDBLKs   WRBLKS   RIG  hRef LBA(hex)\n";
constexpr char kLockedRow[] = "%c%-8x %-d   %-7x  %-8x %-8x %-8x %-8x %-8x %-4x %-4x %-16llx\n";
constexpr char kLockedTotal[] = "Total Locked Pages = %x (%u)\n";
}  // namespace map_fmt

char marker(const tdisk* td, uint32_t tp) { return tp == td->cbase ? '*' : ' '; }

// The cast widens before multiplying, so a high vpage does not wrap. vpage 3 with 2048-sector
// pages gives 6144, which the rows print as 1800.
uint64_t vpage_lba(const tdisk* td, uint32_t vp) { return (uint64_t)vp * td->pagesize; }

// Callers print these lines before checking the page range, so a refused request still shows them.
// Without a global zid the timer reads 0.
void map_head_lines(tdisk* td) {
    zid* z = qx_global_zid;
    qx_log_ret_printf(map_fmt::kTitle, (unsigned)td->maxpages);
    qx_log_ret_printf(map_fmt::kThreshold, (int)td->threshold, (unsigned)td->threshold);
    qx_log_ret_printf(map_fmt::kTimer, (int)(z ? z->clock_ms : 0));
}

// A range of pages the report cannot show: refused with the range it can.
bool map_range_bad(const tdisk* td, uint32_t first, uint32_t count) {
    // A count equal to QX_REPORT_MAP_ROWS is still accepted.
    if (first < td->maxpages && count <= QX_REPORT_MAP_ROWS) return false;
    // When both limits are broken, the page number is the one reported.
    if (first >= td->maxpages)
        qx_log_ret_printf("Error, page %Xh is past tDrive[%d]'s last page %Xh - nothing shown\n", (unsigned)first,
                          (int)td->num, (unsigned)(td->maxpages - 1));
    else
        qx_log_ret_printf("Error, %u pages asked, the report shows at most %u - nothing shown\n", (unsigned)count,
                          (unsigned)QX_REPORT_MAP_ROWS);
    return true;
}

bool map_filter_passes(tdisk* td, uint32_t tp, uint32_t filter) {
    if (filter == QX_FILTER_ALL) return true;
    if (filter == QX_FILTER_LOCKED) return qx_tpage_read_rigidity(td, tp) == QX_RIGIDITY_LOCKED;
    if (filter == QX_FILTER_ACCESSED) return stat(td, tp, QX_STAT_LAST_ACCESS) != 0;
    // An unknown filter value matches no page, which leaves the map with its head and footer but
    // no rows.
    return false;
}

// Follows each tpage down the layers: tier and vpage from the drive's map, then the tier's vDisk,
// then the member disk and the page on it. The caller checks the range first.
void phys_rows(tdisk* td, uint32_t first, uint32_t count) {
    zid* z = qx_global_zid;
    put(map_fmt::kPhysHead);
    // A range reaching past the map is cut short and is no error: starting 2 pages before maxpages
    // with a count of 10 prints 2 rows.
    for (uint32_t tp = first; tp < first + count && tp < td->maxpages; tp++) {
        uint32_t t = tier_of(td, tp);
        uint32_t vp = qx_tpage_get_vpage(td, tp);
        vdisk* vd = qx_get_tier_vdisk_ptr(z, td, t);
        // A tier without a vDisk prints QX_NONE as the disk number.
        int32_t pd = vd ? qx_vdisk_page_to_pdisk(vd, vp) : (int32_t)QX_NONE;
        // Held as a signed 64-bit value so that -1 can mark a failed translation. Such a row shows
        // ffffffff as dPage and a base of 0.
        int64_t dp = vd ? qx_vdisk_page_to_pdisk_page(vd, vp) : -1;
        // Expressed in sectors through the vDisk's page size: disk page 5 with 2048-sector pages
        // starts at 10240.
        uint64_t base = dp < 0 ? 0 : (uint64_t)dp * (vd ? vd->pagesize : 0);
        qx_log_ret_printf(map_fmt::kPhysRow, marker(td, tp), (unsigned)tp, (int)t, (unsigned)vp, (int)td->vdiskmap[t],
                          (int)pd, (unsigned)(uint32_t)dp, (unsigned long long)base);
    }
    qx_log_ret_printf(map_fmt::kFooter, (unsigned)td->cbase);
}

}  // namespace

// count bounds the tpages examined, not the rows printed, so a filter can leave fewer rows than
// were asked for.
int32_t qx_user_show_page_map(tdisk* td, uint32_t first, uint32_t count, uint32_t filter) {
    zid* z = qx_global_zid;
    map_head_lines(td);
    put(map_fmt::kRunning);
    qx_user_print_dhms(z ? z->clock_ms : 0);
    put("\n");
    put(map_fmt::kReset);
    qx_user_print_dhms(z ? z->cnt_reset_time : 0);
    put("\n");
    // Checked after the head and time lines, so a refusal returns an error with those lines
    // already in the reply.
    if (map_range_bad(td, first, count)) return QX_ERROR_INVALID;
    put(map_fmt::kHead);
    for (uint32_t tp = first; tp < first + count && tp < td->maxpages; tp++) {
        if (!map_filter_passes(td, tp, filter)) continue;
        uint32_t vp = qx_tpage_get_vpage(td, tp);
        qx_log_ret_printf(map_fmt::kRow, marker(td, tp), (unsigned)tp, (int)tier_of(td, tp), (unsigned)vp,
                          (unsigned)stat(td, tp, QX_STAT_READS), (unsigned)stat(td, tp, QX_STAT_WRITES),
                          (unsigned)stat(td, tp, QX_STAT_RD_BLOCKS), (unsigned)stat(td, tp, QX_STAT_WR_BLOCKS),
                          (unsigned)stat(td, tp, QX_STAT_CUR_RD), (unsigned)stat(td, tp, QX_STAT_CUR_WR),
                          (int)stat(td, tp, QX_STAT_LAST_ACCESS), (unsigned)qx_tpage_read_rigidity(td, tp),
                          (unsigned)href(td, tp), (unsigned long long)vpage_lba(td, vp));
    }
    qx_log_ret_printf(map_fmt::kFooter, (unsigned)td->cbase);
    return 0;
}

// Shares the head lines and range limits of qx_user_show_page_map, but shows where pages lie on
// disk instead of their counters, and takes no filter.
int32_t qx_user_show_page_map_phys(tdisk* td, uint32_t first, uint32_t count) {
    map_head_lines(td);
    if (map_range_bad(td, first, count)) return QX_ERROR_INVALID;
    phys_rows(td, first, count);
    return 0;
}

int32_t qx_user_show_locked_page_map(tdisk* td, uint32_t first, uint32_t count) {
    qx_log_ret_printf(map_fmt::kLockedTitle, (unsigned)td->maxpages);
    // Zero asks for everything from first to the end. The range itself has no row limit here, as
    // the printed rows are capped inside the loop.
    if (count == 0) count = td->maxpages;
    // Passing 0 as the count makes the page number the one possible complaint. The comma drops the
    // helper's result and returns the error code.
    if (first >= td->maxpages) return map_range_bad(td, first, 0), QX_ERROR_INVALID;
    put(map_fmt::kLockedHead);
    uint32_t locked = 0;
    // Kept in 64 bits because first plus count may exceed 32 bits; the maxpages test still ends
    // the walk.
    uint64_t end = (uint64_t)first + count;
    for (uint32_t tp = first; tp < end && tp < td->maxpages; tp++) {
        if (qx_tpage_read_rigidity(td, tp) != QX_RIGIDITY_LOCKED) continue;
        // The increment happens for every locked page, printed or not, so the total stays complete
        // once the rows reach their cap.
        if (locked++ >= QX_REPORT_LOCKED_ROWS) continue;
        uint32_t vp = qx_tpage_get_vpage(td, tp);
        qx_log_ret_printf(map_fmt::kLockedRow, marker(td, tp), (unsigned)tp, (int)tier_of(td, tp), (unsigned)vp,
                          (unsigned)stat(td, tp, QX_STAT_READS), (unsigned)stat(td, tp, QX_STAT_WRITES),
                          (unsigned)stat(td, tp, QX_STAT_RD_BLOCKS), (unsigned)stat(td, tp, QX_STAT_WR_BLOCKS),
                          (unsigned)stat(td, tp, QX_STAT_LAST_ACCESS), (unsigned)QX_RIGIDITY_LOCKED,
                          (unsigned)href(td, tp), (unsigned long long)vpage_lba(td, vp));
    }
    put("---\n");
    qx_log_ret_printf(map_fmt::kLockedTotal, (unsigned)locked, (unsigned)locked);
    return 0;
}

// ---- host requests ----
namespace {
namespace hostio_fmt {
constexpr char kMapping[] = "Mapping hlun LBA %llXh (%llu) size %llXh (%llu)...\n";
constexpr char kNullVdisk[] = "qx_ioremap: *** error, hlun %d mapped to NULL vdisk pointer\n";
constexpr char kPages[] = "Host IO StartPage: %Xh EndPage: %Xh Numpages: %Xh\n";
constexpr char kNote[] = "NOTE: following assumes a device IO maximum device transfer size of %Xh (%u) sectors\n";
constexpr char kHead[] = " hPage    vPage    vLBA        pDisk dPage    pLBA/Size/Left\n";
constexpr char kRow[] = " %-8X %-8X %-11X %-5d ";
// The first row joins address, size and remainder with slashes as the heading does; later rows use
// kNext, with blanks.
constexpr char kFirst[] = "%-8X %-llX/%-llX/%-llX\n";
constexpr char kNext[] = "%-8X %-llX %-llX %-llX\n";
constexpr char kZeroPiece[] = "Error, transfer size of %u bytes is below one sector: no pieces\n";
}  // namespace hostio_fmt
}  // namespace

// The LUN type picks the report: a vDisk LUN is split into transfer pieces by
// qx_user_show_host_io_pages, a tDrive LUN is shown as physical page rows. Other types are refused
// after the mapping line.
int32_t qx_user_show_page_map_lba(hlun* lun, uint64_t lba, uint64_t sectors) {
    qx_log_ret_printf(hostio_fmt::kMapping, (unsigned long long)lba, (unsigned long long)lba,
                      (unsigned long long)sectors, (unsigned long long)sectors);
    zid* z = qx_global_zid;
    if (lun->type == QX_LUN_VDISK) {
        // The element address is formed after the zid, the table and the index have been checked;
        // a failure in any of them gives null.
        vdisk* vd = (z && z->vdisks && lun->v < QX_MAX_VDISKS) ? &z->vdisks[lun->v] : nullptr;
        if (!vd || vd->config == QX_NONE) {
            // This message goes to the console, so the caller's reply holds just the mapping line
            // and the error code.
            qx_printk_level(hostio_fmt::kNullVdisk, (int)lun->lun);
            return QX_ERROR_INVALID;
        }
        return qx_user_show_host_io_pages(vd, lba, sectors);
    }
    if (lun->type != QX_LUN_TDISK) return QX_ERROR_INVALID;
    tdisk* td = qx_get_tdisk_ptr(z, lun->t);
    if (!td || lun->t >= QX_MAX_TDISKS) return qx_err_invalid_tdisk(td);
    // Guards the division by pagesize below.
    if (td->pagesize == 0) return QX_ERROR_INVALID;
    uint32_t first = qx_lba_to_tpage(td, lba);
    uint64_t count = sectors / td->pagesize + 1;
    map_head_lines(td);
    // count is still 64-bit at this test, so the narrowing cast that follows loses nothing. A
    // request outside these limits ends with the head lines and a result of 0.
    if (first >= td->maxpages || count > QX_REPORT_MAP_ROWS) return 0;
    phys_rows(td, first, (uint32_t)count);
    return 0;
}

// Pieces are bounded by the transfer size in sectors; a transfer size below one sector would give
// empty pieces and the walk would never end, so it is said and the walk is not started.
int32_t qx_user_show_host_io_pages(vdisk* vd, uint64_t lba, uint64_t sectors) {
    zid* z = qx_global_zid;
    // A negative addr_shift is treated as no shift, since shifting by a negative amount is
    // undefined.
    uint32_t shift = vd->addr_shift > 0 ? (uint32_t)vd->addr_shift : 0;
    uint32_t mts = z ? z->default_max_transfer_size : 0;
    // Converts the transfer limit to sectors: 131072 with a shift of 9 gives 256.
    uint64_t piece_max = (uint64_t)mts >> shift;
    // Replacing a zero page size by 1 avoids dividing by zero; the page numbers then equal sector
    // numbers.
    uint64_t psz = vd->pagesize ? vd->pagesize : 1;
    // The last sector is inclusive: 16 sectors from LBA 2040 end at 2055, so with 2048-sector
    // pages the request covers pages 0 to 1, two pages. An empty request counts as touching the
    // page of its LBA.
    uint64_t last = sectors ? lba + sectors - 1 : lba;
    qx_log_ret_printf(hostio_fmt::kPages, (unsigned)(lba / psz), (unsigned)(last / psz),
                      (unsigned)(last / psz - lba / psz + 1));
    qx_log_ret_printf(hostio_fmt::kNote, (unsigned)mts, (unsigned)mts);
    put(hostio_fmt::kHead);
    if (piece_max == 0) {
        qx_log_ret_printf(hostio_fmt::kZeroPiece, (unsigned)mts);
        return QX_ERROR_INVALID;
    }
    curvmap cv = {};
    // The map works on shifted addresses, so start and length are scaled up here and differences
    // are scaled back down in the loop.
    cv.ta = lba << shift;
    cv.sz = sectors << shift;
    uint64_t left = sectors;
    // An empty request prints no rows. The first flag is cleared after each pass, which switches
    // the row format.
    for (bool first = true; left; first = false) {
        // Translates the current address again for every piece, because the next piece may lie on
        // another page or member. A null result ends the walk, with the rows so far kept and 0
        // returned.
        pdisk* pd = qx_init_vdisk_vmap(vd, &cv);
        if (!pd) break;
        // The distance from va to veop limits how far this translation may be used. When veop is
        // not beyond va, no such limit is applied.
        uint64_t chunk = cv.veop > cv.va ? (cv.veop - cv.va) >> shift : left;
        uint64_t piece = left;
        if (piece > chunk) piece = chunk;
        // The smallest of three bounds wins: with 300 sectors left, 128 in the chunk and a
        // transfer limit of 256, the piece is 128.
        if (piece > piece_max) piece = piece_max;
        // A chunk shorter than one sector shifts down to 0; without this exit the address would
        // stand still and the loop would not end.
        if (piece == 0) break;
        // Subtracted before printing, so the last column shows what remains after this piece.
        left -= piece;
        qx_log_ret_printf(hostio_fmt::kRow, (unsigned)cv.tp, (unsigned)cv.vp, (unsigned)cv.vl, (int)cv.pd);
        // A full return log ends the walk: the lines would be dropped anyway.
        if (qx_log_ret_printf(first ? hostio_fmt::kFirst : hostio_fmt::kNext, (unsigned)cv.dp,
                              (unsigned long long)cv.pl, (unsigned long long)piece, (unsigned long long)left) != 0)
            break;
        cv.ta += piece << shift;
    }
    return 0;
}

// ---- searches ----
int32_t qx_user_show_vpage_search(tdisk* td, uint32_t vpage) {
    qx_log_ret_printf("tDrive[%d]: Searching for vpage %Xh in vmap ...\n", (int)td->num, (unsigned)vpage);
    // Without a region size there is no page map to walk, so the search ends after its title.
    if (td->vmap_numpages_per_region == 0) return QX_ERROR_GENERIC;
    uint32_t count = 0;
    for (uint32_t tp = 0; tp < td->maxpages; tp++) {
        // The walk goes on after a match, because vpage numbers are counted per tier and the same
        // number can be in use on both.
        if (qx_tpage_get_vpage(td, tp) != vpage) continue;
        if (count++ < QX_REPORT_SEARCH_LINES)
            qx_log_ret_printf(" tpage[%Xh]: tier=%u, vpage=%Xh\n", (unsigned)tp, (unsigned)tier_of(td, tp),
                              (unsigned)vpage);
    }
    qx_log_ret_printf("\nTotal tpages matching %Xh = %u\n", (unsigned)vpage, (unsigned)count);
    return 0;
}

namespace {

// The vpages of each tier that some tpage maps, from one walk over the map. The walk stops where the
// map cannot be read; `stop` says how a search for a vpage not seen before that point would have ended.
struct used_vpages {
    // One bit per vpage and one bitmap per tier: vpage 13 is bit 5 of byte 1. build_used_vpages
    // allocates them and free_used_vpages gives them back.
    uint8_t* bits[2] = {nullptr, nullptr};
    int32_t stop = 0;  // 0 walked to the end, QX_ERROR_GENERIC an unreadable entry
    // Does no range check; tier must be 0 or 1 and vp below that tier's vpages.
    bool has(uint32_t tier, uint32_t vp) const { return bits[tier][vp >> 3] & (1u << (vp & 7)); }
};

// Returns false when an allocation fails, possibly with the first bitmap already held, so the
// caller frees on both results. The region size must be non-zero. An early end of the walk still
// returns true and is told through stop.
bool build_used_vpages(tdisk* td, used_vpages* u) {
    for (uint32_t t = 0; t < 2; t++) {
        // The extra byte covers a partial last byte and gives a tier without vpages a valid
        // buffer: 17 vpages take 3 bytes.
        uint32_t bytes = td->vpages[t] / 8 + 1;
        // Nothing here clears the bits, so the walk relies on the memory arriving zeroed.
        u->bits[t] = static_cast<uint8_t*>(qx_wrap_malloc(nullptr, bytes, QX_MEM_TRACKED, 1));
        if (!u->bits[t]) return false;
    }
    uint32_t per = td->vmap_numpages_per_region;
    for (uint32_t tp = 0; tp < td->maxpages; tp++) {
        // With 1000 pages per region, tpage 2500 is entry 500 of region 2.
        uint32_t r = tp / per;
        if (r >= td->vmap_numregions || r >= QX_VMAP_MAX_REGIONS || !td->vpagemap || !td->vpagemap[r]) {
            u->stop = 0;  // an absent region reads as "not found"
            return true;
        }
        // A region with vpages but no tier table cannot be interpreted, so it counts as unreadable
        // rather than absent.
        if (!td->vdevmap || !td->vdevmap[r]) {
            u->stop = QX_ERROR_GENERIC;
            return true;
        }
        uint32_t vp = qx_stat_get(td->vpagemap[r][tp - r * per]);
        uint8_t t = qx_stat_get(td->vdevmap[r][tp - r * per]);
        // Entries with a tier or vpage out of range set no bit, which keeps the write inside the
        // bitmaps.
        if (t < 2 && vp < td->vpages[t]) u->bits[t][vp >> 3] |= (uint8_t)(1u << (vp & 7));
    }
    return true;
}

// Skips null slots, so it also suits a build that failed halfway.
void free_used_vpages(used_vpages* u) {
    for (uint32_t t = 0; t < 2; t++)
        if (u->bits[t]) qx_wrap_dealloc(nullptr, u->bits[t]);
}

}  // namespace

// Builds the set of mapped vpages once, then tests the requested range against it, instead of
// searching the whole map for each vpage. A count of 0 means up to the end of the tier.
int32_t qx_user_show_missing_vpages(tdisk* td, uint32_t first, uint32_t tier, uint32_t count) {
    if (count == 0)
        qx_log_ret_printf("tDrive[%d]: Searching for missing vpage in tier %d starting at vpage %Xh in vmap ...\n",
                          (int)td->num, (int)tier, (unsigned)first);
    else
        qx_log_ret_printf("tDrive[%d]: Searching for missing vpage in tier %d: from vpage %Xh for %d pages ...\n",
                          (int)td->num, (int)tier, (unsigned)first, (int)count);
    if (tier >= 2) {
        qx_log_ret_printf("Error, tier %d out of range.\n", (int)tier);
        return QX_ERROR_GENERIC;
    }
    uint32_t max = td->vpages[tier];
    if (first >= max) {
        qx_log_ret_printf("Error, vpage %Xh out of range. Max is %Xh\n", (unsigned)first, (unsigned)max);
        return QX_ERROR_GENERIC;
    }
    // Added in 64 bits so that a large count cannot wrap, then cut to the tier's size.
    uint64_t end = count ? (uint64_t)first + count : max;
    if (end > max) end = max;
    // Has to precede build_used_vpages, which divides by this value.
    if (td->vmap_numpages_per_region == 0) {
        qx_log_ret_printf("Error %Xh looking up vpage %Xh mapping ...\n", (unsigned)QX_ERROR_GENERIC, (unsigned)first);
        return QX_ERROR_GENERIC;
    }
    used_vpages u;
    if (!build_used_vpages(td, &u)) {
        free_used_vpages(&u);
        return QX_ERROR_NOMEM;
    }
    int32_t rc = 0;
    uint32_t missing = 0;
    for (uint32_t vp = first; vp < end; vp++) {
        if (u.has(tier, vp)) continue;
        // After a walk that stopped on an error, a clear bit does not prove the vpage missing, so
        // the first such vpage ends the search with an error. Vpages already seen before the stop
        // are still passed over.
        if (u.stop) {
            qx_log_ret_printf("Error %Xh looking up vpage %Xh mapping ...\n", (unsigned)u.stop, (unsigned)vp);
            rc = QX_ERROR_GENERIC;
            break;
        }
        // Exactly QX_REPORT_MISSING_LINES missing vpages still end with 0; one more prints the
        // limit message and returns an error.
        if (missing++ >= QX_REPORT_MISSING_LINES) {
            put("Max print limit reached ... stopped searching.\n");
            rc = QX_ERROR_GENERIC;
            break;
        }
        qx_log_ret_printf("tier %d vpage %Xh missing ...\n", (int)tier, (unsigned)vp);
    }
    // The error exits inside the loop use break so that they reach this release too.
    free_used_vpages(&u);
    return rc;
}

// ---- page-map checks ----
namespace {
namespace check_fmt {
constexpr char kChecking[] = "Checking tDrive[%d], pDrive[%d] vmap for errors...\n";
constexpr char kFailed[] = "Error - p[%d] tDrive[%d] vmap validation failed with checksum errors\n";
constexpr char kDev[] = "  Checksum Dev : %Xh vs %Xh\n";
constexpr char kPage[] = "  Checksum Page: %llXh vs %llXh\n";
constexpr char kOk[] = "tDisk[%d] vmaps validated OK on pDisk[%d]\n";
}  // namespace check_fmt
}  // namespace

// The member keeps the sums of its last validation; each line sets the recorded sum against the
// drive's own: the device sum against `vdevchk`, the page sum against `vpagechk`.
int32_t qx_user_check_vmaps_pdisk(tdisk* td, pdisk* pd, uint32_t verbose) {
    qx_log_ret_printf(check_fmt::kChecking, (int)td->num, (int)pd->num);
    // The verdict comes from the recorded error count; no sum is computed here. The result is 0
    // either way, so a failure shows in the text alone, and verbose matters just in that case.
    if (pd->vmap_chksum_errors) {
        qx_log_ret_printf(check_fmt::kFailed, (int)pd->num, (int)td->num);
        if (verbose) {
            qx_log_ret_printf(check_fmt::kDev, (unsigned)pd->vmap_vdev_sum, (unsigned)td->vdevchk);
            qx_log_ret_printf(check_fmt::kPage, (unsigned long long)pd->vmap_vpage_sum,
                              (unsigned long long)td->vpagechk);
        }
    } else {
        qx_log_ret_printf(check_fmt::kOk, (int)td->num, (int)pd->num);
    }
    return 0;
}

int32_t qx_user_check_vmaps(tdisk* td, uint32_t verbose) {
    zid* z = qx_global_zid;
    if (td->status == QX_TD_UNCONFIGURED) return 0;
    for (uint32_t tier = 0; tier < 2; tier++) {
        vdisk* vd = qx_get_tier_vdisk_ptr(z, td, tier);
        // A missing tier is skipped, whereas a missing member below ends the whole check, leaving
        // later members and tiers unreported.
        if (!vd) continue;
        // The second bound keeps the member index within its limit should nump be larger.
        for (uint32_t m = 0; m < vd->nump && m < QX_MAX_VDISK_MEMBERS; m++) {
            pdisk* pd = qx_get_pdisk_ptr(z, vd, m);
            if (!pd) return 0;
            qx_user_check_vmaps_pdisk(td, pd, verbose);
        }
    }
    return 0;
}

// ---- references and activity ----
int32_t qx_user_show_host_refs(tdisk* td) {
    qx_log_ret_printf("tDrive global host refs: RD=%d WR=%d\n", (int)qx_cpustat_host_active(td, false),
                      (int)qx_cpustat_host_active(td, true));
    put("tDrive non-zero host ref page counts:\n");
    uint32_t count = 0, negative = 0;
    for (uint32_t tp = 0; tp < td->maxpages; tp++) {
        uint32_t w = href(td, tp);
        if (!w) continue;
        // Read as signed, FFFFFFFFh is -1 and is counted as negative.
        if ((int32_t)w < 0) negative++;
        // Rows stop at the cap while the count runs on, so the summary covers every page.
        if (count++ < QX_REPORT_SEARCH_LINES) qx_log_ret_printf(" %8x : 0x%x (%d)\n", (unsigned)tp, (unsigned)w, (int)w);
    }
    if (count)
        qx_log_ret_printf("  %d non-zero host ref counts found, %d were negative (above list limited to %d)\n",
                          (int)count, (int)negative, (int)QX_REPORT_SEARCH_LINES);
    else
        put("  All counts are zero\n");
    return 0;
}

// Entries past the count of a ring not yet full were never written: empty, as a maxpages entry is.
int32_t qx_user_show_host_write_log(tdisk* td) {
    put("tDrive host write page access log\n");
    // Read once, so the printed total and the empty-slot test below use the same number.
    uint32_t count = td->host_write_log_count;
    qx_log_ret_printf("  Total in Q = %d\n", (int)count);
    qx_log_ret_printf("  Current pointer = %d\n", (int)td->host_write_log_next);
    for (uint32_t i = 0; i < QX_HOST_WRITE_LOG_ENTRIES; i++) {
        uint32_t page = td->host_write_log[i];
        // While the ring is still filling, a count of 3 means slots 0 to 2 show a page and the
        // rest show dashes. The maxpages mark applies in a full ring as well.
        bool empty = page == td->maxpages || (count < QX_HOST_WRITE_LOG_ENTRIES && i >= count);
        if (empty) qx_log_ret_printf(" %d: ---\n", (int)i);
        else qx_log_ret_printf(" %d: %llx\n", (int)i, (unsigned long long)page);
    }
    return 0;
}

namespace {
// Indexed by the policy value, so the order matters and QX_POLICY_NAMES must match the number of
// entries.
constexpr const char* kPolicyNames[] = {"Read IO Activity",    "Read and Write IO Activity",
                                        "Read Block Activity", "Read and Write Block Activity",
                                        "Write IO Activity",   "Write Block Activity"};
#define QX_POLICY_NAMES 6u
#define QX_POLICY_READS 0u
#define QX_POLICY_READ_WRITE 1u
#define QX_POLICY_WRITES 4u
#define QX_MODE_LIST 2u
#define QX_MODE_FULL_SCAN 3u

// Gives the figure that is compared with the threshold. The block-based policies have names in the
// table but no case here; they return false and leave value untouched.
bool activity(tdisk* td, uint32_t tp, uint64_t* value) {
    switch (td->policy) {
        case QX_POLICY_READS: *value = stat(td, tp, QX_STAT_READS); return true;
        case QX_POLICY_WRITES: *value = stat(td, tp, QX_STAT_WRITES); return true;
        case QX_POLICY_READ_WRITE: {
            // Summed in 64 bits and then held at the cap: F0000000h reads plus 20000000h writes
            // give 110000000h, reported as FFFFFFFFh.
            uint64_t v = (uint64_t)stat(td, tp, QX_STAT_READS) + stat(td, tp, QX_STAT_WRITES);
            *value = v > QX_ACTIVITY_CAP ? QX_ACTIVITY_CAP : v;
            return true;
        }
        default: return false;
    }
}

int32_t full_scan(zid* z, tdisk* td) {
    // Tested before anything is changed, so a busy drive keeps its region maps and flags as they
    // were.
    if (qx_stat_get(td->pscan_active)) {
        put("Can't scan right now - engine is busy\n");
        return QX_ERROR_BUSY;
    }
    put("Running full scan ...\n");
    // One bit per region, rounded up to whole bytes: 17 regions need 3.
    uint32_t bytes = (td->numpr + 7) / 8;
    for (uint32_t i = 0; i < bytes; i++) {
        // Setting every bit marks all regions for the scan instead of just those with recent
        // activity. The read and write maps are tested separately, since either may be absent.
        if (td->scanrdpregionmap) td->scanrdpregionmap[i] = 0xFF;
        if (td->scanwrpregionmap) td->scanwrpregionmap[i] = 0xFF;
    }
    // Both flags are in place before qx_pscan_tdisk is called on the next lines.
    td->flush = 1;
    td->scan_request = 1;
    qx_pscan_tdisk(z, td);
    return 0;
}
}  // namespace

int32_t qx_user_show_policy_counts(tdisk* td, uint32_t mode) {
    put("tDrive Active Counts\n");
    put("  Policy: ");
    if (td->policy < QX_POLICY_NAMES)
        put(kPolicyNames[td->policy]);
    else
        qx_log_ret_printf("*** error, bad policy value %d", (int)td->policy);
    put("\n=======================================\n");
    uint32_t count = 0;
    for (uint32_t tp = 0; tp < td->maxpages; tp++) {
        // Uses the raw accessor because tier_of would hide the negative codes tested next.
        int32_t t = qx_tpage_get_tier(td, tp);
        // -3 and tiers above 1 abort the report. Other negative codes pass here and are dropped by
        // the tier 1 test below.
        if (t > 1 || t == -3) {
            qx_log_ret_printf("Error bad tier number %d from vmap table\n", (int)t);
            return QX_ERROR_INVALID;
        }
        uint64_t v = 0;
        // An unsupported policy is found at the first page, before any candidate is listed.
        if (!activity(td, tp, &v)) {
            qx_log_ret_printf("Promote policy setting %d not supported for this command\n", (int)td->policy);
            return QX_ERROR_INVALID;
        }
        // The comparison is strict: a page whose activity equals the threshold is no candidate.
        if (t != 1 || v <= td->threshold) continue;
        if (mode == QX_MODE_LIST && count < QX_CANDIDATE_LINES)
            qx_log_ret_printf(" {%X}: Promote Candidate, cav=%llu\n", (unsigned)tp, (unsigned long long)v);
        count++;
    }
    put("All counts are static\n");
    qx_log_ret_printf("%u pages exceeded threshold on tier 1\n", (unsigned)count);
    // The scan's result becomes the command's. The error returns above leave earlier, so a failed
    // count does not start a scan.
    return mode == QX_MODE_FULL_SCAN ? full_scan(qx_global_zid, td) : 0;
}

// ---- migration ----
namespace {
// `setup`: the pages the migration was armed with (set codes 89 and 189, or the restart's recount);
// `remaining`: those not yet moved.
void migrate_counter(uint32_t setup, uint32_t remaining) {
    uint32_t done = qx_pages_migrated(setup, remaining);
    qx_log_ret_printf(" Page migrate counter: %u/%u\n", (unsigned)done, (unsigned)setup);
    // Left out when setup is 0, which would divide by zero. With 150 of 400 pages done it prints
    // 37%, rounded down.
    if (setup) qx_log_ret_printf(" Percent complete: %u%%\n", (unsigned)((uint64_t)done * QX_PERCENT / setup));
}
}  // namespace

int32_t qx_user_show_migrate_stage(tdisk* td) {
    qx_log_ret_printf(" tDrive[%d] migrating pages ... stage %u\n", (int)td->num, (unsigned)td->detach_mode);
    qx_log_ret_printf(" Fast pages mapped into visible range: %u\n", (unsigned)qx_count_tier_pages(td));
    // Both figures are stored in the drive, unlike the linear report below, which counts its
    // remaining pages afresh.
    migrate_counter(td->detach_migrated, td->detachv0count);
    return 0;
}

int32_t qx_user_show_migrate_counter(tdisk* td) {
    qx_log_ret_printf(" tDrive[%d] migrating pages to linear ... stage %u\n", (int)td->num, (unsigned)td->linear_mode);
    // The scan's own count always holds tpage 0: the pages still off their place are counted here.
    const uint32_t left = qx_get_none_linear_pages_single_mode(td);
    qx_log_ret_printf(" Non-linear pages: %u\n", (unsigned)left);
    // Takes the fresh count as the remainder, so the percentage agrees with the line just printed.
    migrate_counter(td->linear_migrated, left);
    return 0;
}

// ---- recovery text ----
namespace {
namespace recovery_fmt {
constexpr char kHead[] = "## VMAP recovery information for tDrive[%d]\n";
constexpr char kVersion[] = "## Host Ostrafold Engine, Version %s\n";
constexpr char kTools[] = "## For use with Brantlock recovery analysis tools\n";
constexpr char kGenerated[] = "## Generated automatically\n";
constexpr char kEntry[] = "%d,%X,%X,%X,%X,%X,%X\n";
}  // namespace recovery_fmt

void recovery_history(tdisk* td) {
    const qx_promote_history& h = td->promote_hist;
    put("## promote history\n");
    qx_log_ret_printf("totalpromotes=%u\n", (unsigned)td->count);
    // Besides the missing buffer this catches a depth of 0, which would divide by zero in the
    // index arithmetic below. The promote total has already been printed.
    if (!h.entries || !h.hdepth) {
        put("*** error - promote history not initialized\n");
        return;
    }
    uint32_t depth = h.hdepth < QX_PROMOTE_HIST_MAX ? h.hdepth : QX_PROMOTE_HIST_MAX;
    // history_index counts words, not entries, so it is divided by the entry size and then wrapped
    // to the ring.
    uint32_t next = (h.history_index / QX_HIST_WORDS) % depth;
    // Not more lines than entries, so the walk back does not show an entry twice.
    uint32_t lines = depth < QX_REPORT_RECOVERY_HISTORY ? depth : QX_REPORT_RECOVERY_HISTORY;
    for (uint32_t i = 1; i <= lines; i++) {
        // Goes backwards from the slot before next, so the newest entry comes first. Adding depth
        // keeps the unsigned subtraction from wrapping: depth 8 and next 2 give 1, 0, 7, 6.
        uint32_t e = (next + depth - i) % depth;
        // The ring is a flat array of words; six are printed, so an entry must hold at least that
        // many.
        const uint32_t* w = &h.entries[e * QX_HIST_WORDS];
        qx_log_ret_printf(recovery_fmt::kEntry, (int)e, (unsigned)w[0], (unsigned)w[1], (unsigned)w[2], (unsigned)w[3],
                          (unsigned)w[4], (unsigned)w[5]);
    }
}

void recovery_flagged(tdisk* td) {
    zid* z = qx_global_zid;
    put("## pdisk tpages with flags set\n");
    for (uint32_t tier = 0; tier < 2; tier++) {
        vdisk* vd = qx_get_tier_vdisk_ptr(z, td, tier);
        if (!vd) {
            qx_log_ret_printf("## tier %u: Not configured\n", (unsigned)tier);
            continue;
        }
        qx_log_ret_printf("## tier %u:v=%u ", (unsigned)tier, (unsigned)vd->num);
        for (uint32_t m = 0; m < vd->nump && m < QX_MAX_VDISK_MEMBERS; m++) {
            pdisk* pd = qx_get_pdisk_ptr(z, vd, m);
            // A missing member is passed over and the rest are still dumped, unlike in
            // qx_user_check_vmaps.
            if (!pd) continue;
            qx_log_ret_printf("d=%u tpages with flag set\n", (unsigned)pd->num);
            for (uint32_t f = 0; f < 4; f++) qx_log_ret_printf("0x%X\n", (unsigned)pd->vmap_flagged_tpage[f]);
        }
    }
}
}  // namespace

// Writes key=value lines with section titles starting with ##, so the output can be parsed as
// text. Checksums and special pages come first, then sizes, promote history and the flagged tpages
// of each member.
int32_t qx_user_show_vmap_recovery(tdisk* td) {
    qx_log_ret_printf(recovery_fmt::kHead, (int)td->num);
    qx_log_ret_printf(recovery_fmt::kVersion, QX_ENGINE_VERSION);
    put(recovery_fmt::kTools);
    put(recovery_fmt::kGenerated);
    put("\n");
    qx_log_ret_printf("vmapchecksum=0x%llX\n", (unsigned long long)td->vpagechk);
    qx_log_ret_printf("vdevchecksum=0x%X\n", (unsigned)td->vdevchk);
    // Each format takes one 32-bit value, and the table order is the output order.
    const struct {
        const char* format;
        uint32_t value;
    } words[] = {{"matpage=0x%X\n", td->matp}, {"mavpage=0x%X\n", td->mavp},   {"latpage=0x%X\n", td->latp},
                 {"lavpage=0x%X\n", td->lavp}, {"hcvpage=0x%X\n", td->hvp},    {"ccvpage=0x%X\n", td->cvp},
                 {"ct_tpage=0x%X\n", td->ctp}, {"ct_vpage=0x%X\n", td->cvp}};
    for (const auto& w : words) qx_log_ret_printf(w.format, (unsigned)w.value);
    qx_log_ret_printf("maflag=%d\n", (int)td->ma_flag);
    qx_log_ret_printf("laflag=%d\n", (int)td->la_flag);
    put("\n");
    put("## general size info from syslog or tdisk logs\n");
    qx_log_ret_printf("mode=%d\n", (int)td->mode);
    qx_log_ret_printf("init=%d\n", (int)td->init);
    qx_log_ret_printf("vsize0=0x%X\n", (unsigned)td->vpages[0]);
    qx_log_ret_printf("vsize1=0x%X\n", (unsigned)td->vpages[1]);
    // maxpages is the extent of the page map walked by the searches above; activepages is
    // td->pages, the bound used by the page lists.
    qx_log_ret_printf("maxpages=0x%X\n", (unsigned)td->maxpages);
    qx_log_ret_printf("activepages=0x%X\n", (unsigned)td->pages);
    qx_log_ret_printf("pagesize=0x%X\n", (unsigned)td->pagesize);
    put("\n");
    recovery_history(td);
    put("\n");
    recovery_flagged(td);
    put("\n## end of dump\n");
    return 0;
}
