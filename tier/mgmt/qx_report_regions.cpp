// Region, promote-queue, promote-history and counter-history reports of one drive, and the custom page-map
// init table the next drive creation takes.
#include "qx_engine.h"
#include "qx_malloc.h"
#include "qx_mgmt.h"
#include "qx_pscan.h"
#include "qx_reports.h"
#include "qx_user_print.h"
#include "qx_vmap.h"
#include "qx_vmap_layout.h"

// Renders a drive's bookkeeping as text through qx_log_ret_printf; no function here assigns to the
// drive's fields. The region reports turn a requested row count into a usable one with
// shown_regions, and the two-column tables pass a row printer to region_pairs. Counter arrays are
// read through at64 and at32, so a missing array shows as zeros instead of stopping the report.
// Both promote queues share one printer, as do the IO and MB counter histories, with a flag
// choosing arrays and titles. The history reports cap their row count by the recorded depth or
// size and a fixed limit before indexing.
#define QX_PERCENT 100u
#define QX_GIB_SHIFT 30
#define QX_FORM_CSV 1u
#define QX_REGION_RULE 78u
#define QX_QUEUE_RULE 79u
#define QX_PI_REQUEST_MAX 32768u
#define QX_ERROR_PI_RANGE (-56)
#define QX_LA_UNREAD 0xFFFFu   // read counter of an LA entry not filled
#define QX_LA_PENDING 0xEEEEu  // read counter of an LA entry being promoted
#define QX_HISTORY_WORDS_PER_ENTRY 4u  // read IOs, write IOs, read MB, write MB
// One entry takes 4 words of 8 bytes, 32 bytes in all, so a block of 3200 bytes would hold 100
// entries. counter_history uses this as its upper bound.
#define QX_HISTORY_ENTRIES_HELD (QX_VDISK_COUNTER_HISTORY_BYTES / (QX_HISTORY_WORDS_PER_ENTRY * sizeof(uint64_t)))

namespace {

// Going through "%s" keeps percent signs in the text literal. The page-map heading contains a bare
// % and would be misread as a conversion if it were passed as the format itself.
void put(const char* text) { qx_log_ret_printf("%s", text); }

void rule(char c, uint32_t n) {
    for (uint32_t i = 0; i < n; i++) qx_log_ret_printf("%c", c);
    put("\n");
}

// Zero or a number above numpr means all regions, so callers pass the user's value unchecked and
// still never index past numpr. With numpr 16, a request for 4 gives 4, while 0 and 40 both give
// 16.
uint32_t shown_regions(const tdisk* td, uint32_t n) { return (n >= 1 && n <= td->numpr) ? n : td->numpr; }

// Two regions a line: (0,1), (2,3) ...; a lone last region ends its line by itself.
template <typename Row>
void region_pairs(uint32_t regions, Row row) {
    // The second argument tells the row printer that a right-hand partner follows, so it must end
    // with a separator and not a newline. Five regions give the calls (0,true), (1,false),
    // (2,true), (3,false), (4,false).
    for (uint32_t r = 0; r < regions; r += 2) {
        row(r, r + 1 < regions);
        if (r + 1 < regions) row(r + 1, false);
    }
}

// A null array reads as zero, which lets the reports run on a drive whose statistics arrays are
// absent. The index is not checked here; callers keep it below numpr.
uint64_t at64(const uint64_t* a, uint32_t i) { return a ? qx_stat_get(a[i]) : 0; }
uint32_t at32(const uint32_t* a, uint32_t i) { return a ? qx_stat_get(a[i]) : 0; }

void counts_report(tdisk* td, uint32_t regions, const char* title, const uint64_t* rd, const uint64_t* wr) {
    // The title is itself the format string, so it must hold exactly one integer conversion, which
    // takes the drive number.
    qx_log_ret_printf(title, (int)td->num);
    qx_user_show_region_header(td);
    put("RGN RDs------------- WRs------------- | RGN RDs------------- WRs-------------\n");
    region_pairs(shown_regions(td, regions), [&](uint32_t r, bool left) {
        qx_log_ret_printf(left ? "%-3d %-16llx %-16llx | " : "%-3d %-16llx %-16llx\n", (int)r,
                          (unsigned long long)at64(rd, r), (unsigned long long)at64(wr, r));
    });
}

}  // namespace

void qx_user_show_region_header(tdisk* td) {
    // Page size times region size is in units of 2^addr_shift bytes, so only the rest of the
    // 30-bit GiB shift is applied. With addr_shift 9, 2048 units per page and 1024 pages per
    // region, 2097152 >> 21 gives 1 GiB. A shift of zero, or of 30 and more, falls back to 30,
    // which keeps the subtraction from wrapping.
    uint32_t shift = td->addr_shift > 0 && td->addr_shift < QX_GIB_SHIFT ? QX_GIB_SHIFT - td->addr_shift : QX_GIB_SHIFT;
    qx_log_ret_printf("   Touched Regions     : %llx\n", (unsigned long long)td->touched_pregion_bits);
    // The product is widened to 64 bits before the shift, as page size times region size can
    // exceed 32 bits. The result is rounded down, so a region under 1 GiB shows as 0GiB.
    qx_log_ret_printf("   Page Region Size    : %u (%x) pages (%uGiB per region)\n", (unsigned)td->pregion_size,
                      (unsigned)td->pregion_size, (unsigned)(((uint64_t)td->pagesize * td->pregion_size) >> shift));
    qx_log_ret_printf("   Promote Pool Region : %u\n", (unsigned)td->curprregion);
}

// The second parameter is unused; the row limit is the third. The new-promote and page-map reports
// take the limit second and the output form third, so arguments can't be carried over from one
// group to the other.
int32_t qx_user_show_region_io_counts(tdisk* td, uint32_t ignored, uint32_t regions) {
    (void)ignored;
    counts_report(td, regions, "tDrive[%d] Page Region IO Counts\n", td->pageregionreads, td->pageregionwrites);
    return 0;
}

int32_t qx_user_show_region_mb_counts(tdisk* td, uint32_t ignored, uint32_t regions) {
    (void)ignored;
    counts_report(td, regions, "tDrive[%d] Page Region MB Counts\n", td->pageregionrdblocks, td->pageregionwrblocks);
    return 0;
}

int32_t qx_user_show_region_rigidity(tdisk* td, uint32_t ignored, uint32_t regions) {
    (void)ignored;
    qx_log_ret_printf("tDrive[%d] Page Region Rigidity Counts\n", (int)td->num);
    qx_user_show_region_header(td);
    put("RGN RIG------------- AVG------------- | RGN RIG------------- AVG-------------\n");
    region_pairs(shown_regions(td, regions), [&](uint32_t r, bool left) {
        uint64_t sum = at64(td->pageregionrigidity, r);
        // The average is per page of a nominal region and is cut to a whole number: a sum of 4096
        // over 1024 pages gives 4. The test avoids dividing by zero when no region size is set.
        uint64_t avg = td->pregion_size ? sum / td->pregion_size : 0;
        qx_log_ret_printf(left ? "%-3d %-16llx %-16llx | " : "%-3d %-16llx %-16llx\n", (int)r, (unsigned long long)sum,
                          (unsigned long long)avg);
    });
    return 0;
}

int32_t qx_user_show_region_activity(tdisk* td, uint32_t ignored, uint32_t regions) {
    (void)ignored;
    // Indexed directly by activity_mode, so the order of the names is significant. A new mode
    // needs its name at the matching position.
    static const char* const kModes[] = {"OFF",        "Read IO",    "Write IO",
                                         "Read and Write IO", "Read Block", "Write Block",
                                         "Read and Write Block"};
    qx_log_ret_printf("tDrive[%d] Region Programmable Activity Counts\n", (int)td->num);
    // Modes 0 to 6 have names; a larger value is printed as a number instead of reading past the
    // table.
    if (td->activity_mode < sizeof kModes / sizeof kModes[0])
        qx_log_ret_printf("Activity Mode is %s, Activity Threshold %d\n", kModes[td->activity_mode],
                          (int)td->activity_threshold);
    else
        qx_log_ret_printf("Activity Mode is %u, Activity Threshold %d\n", (unsigned)td->activity_mode,
                          (int)td->activity_threshold);
    qx_log_ret_printf("Total Pages Over Threshold %d\n", (int)td->pages_over_threshold);
    qx_user_show_region_header(td);
    put("RGN Activity Count-- | RGN Activity Count--\n");
    region_pairs(shown_regions(td, regions), [&](uint32_t r, bool left) {
        qx_log_ret_printf(left ? "%-3d %-16llu | " : "%-3d %-16llu\n", (int)r,
                          (unsigned long long)at64(td->pageregionprogcount, r));
    });
    return 0;
}

int32_t qx_user_show_region_new_promotes(tdisk* td, uint32_t regions, uint32_t form) {
    qx_log_ret_printf("tDrive[%d] Page Region New Promote Counts\n", (int)td->num);
    uint32_t n = shown_regions(td, regions);
    uint32_t sum_count = 0, sum_new = 0;
    // The totals are built before any output because both forms print them after the rows. They
    // cover only the regions listed: with a limit of 4, regions 4 and up are left out of the sums.
    for (uint32_t r = 0; r < n; r++) {
        sum_count += at32(td->pageregionpromotes, r);
        sum_new += at32(td->pageregionnewpromotes, r);
    }
    // Only this exact value selects the comma-separated form; every other value gives the padded
    // table.
    if (form == QX_FORM_CSV) {
        qx_log_ret_printf("Total Promote Count Since Create,%d\n", (int)td->count);
        qx_log_ret_printf("New Promotes (instantaneous),%d\n", (int)td->new_);
        qx_log_ret_printf("New Promotes (last scan),%d\n", (int)td->last_new);
        qx_log_ret_printf("Promotes Available in Queue,%d\n", (int)td->avail);
        put("Last Promote Time,");
        qx_user_print_dhms((uint32_t)td->last_promote_time);
        put("\n");
        put("Region, Count, New\n");
        for (uint32_t r = 0; r < n; r++)
            qx_log_ret_printf("%d,%u,%d\n", (int)r, (unsigned)at32(td->pageregionpromotes, r),
                              (int)at32(td->pageregionnewpromotes, r));
        put("\n");
        qx_log_ret_printf("Region Promotes Since Reset, %d\nRegion New Promotes Available,%d\n", (int)sum_count,
                          (int)sum_new);
        return 0;
    }
    qx_log_ret_printf("  Total Promote Count Since Create = %d\n", (int)td->count);
    qx_log_ret_printf("      New Promotes (instantaneous) = %d\n", (int)td->new_);
    qx_log_ret_printf("          New Promotes (last scan) = %d\n", (int)td->last_new);
    qx_log_ret_printf("       Promotes Available in Queue = %d\n", (int)td->avail);
    put("                 Last Promote Time = ");
    qx_user_print_dhms(td->last_promote_time);
    put("\n");
    put("RGN Count------- New--------- | RGN Count------- New---------\n");
    region_pairs(n, [&](uint32_t r, bool left) {
        qx_log_ret_printf(left ? "%-3d %-12d %-12d | " : "%-3d %-12d %-12d\n", (int)r,
                          (int)at32(td->pageregionpromotes, r), (int)at32(td->pageregionnewpromotes, r));
    });
    put("----\n");
    qx_log_ret_printf("Region Promotes Since Reset = %d  Region New Promotes Available = %d\n", (int)sum_count,
                      (int)sum_new);
    qx_log_ret_printf("Fast and Slow Pages Exceeding Threshold = %u (%Xh) [", (unsigned)td->pages_exceeding_thr,
                      (unsigned)td->pages_exceeding_thr);
    // Pages are turned into bytes as pages * sectors per page * bytes per sector, widened first so
    // that the product doesn't wrap at 32 bits. For example, 3 pages of 2048 sectors of 512 bytes
    // are 3145728 bytes.
    qx_user_print_size_short((uint64_t)td->pages_exceeding_thr * td->pagesize * td->sector_size, 0);
    put("]\n");
    return 0;
}

// ---- region page map ----
namespace {

// Page split of one region as filled by split_region. The slow count can't exceed size, because at
// most size pages are visited, so fast and slow add up to size.
struct region_split {
    uint32_t size;  // pages of the region: the last one has its own size
    uint32_t fast;
    uint32_t slow;
    uint32_t percent;
};

// Only slow pages are counted, by asking for the tier of each page in the region; the fast count
// is what remains. The cost grows with the region size, so a full page-map report walks the pages
// of every region listed.
region_split split_region(tdisk* td, uint32_t r) {
    region_split s{};
    // A recorded last size of zero counts as not set, and the last region then uses the common
    // size.
    bool last = r + 1 == td->numpr && td->pregion_last_size;
    s.size = last ? td->pregion_last_size : td->pregion_size;
    // The start uses the common size even for the last region, since all regions before it are
    // full. With 1024 pages per region, region 2 starts at page 2048.
    uint64_t from = (uint64_t)r * td->pregion_size;
    // The maxpages bound stops the walk at the end of the drive even when the region's size
    // reaches past it.
    for (uint64_t tp = from; tp < from + s.size && tp < td->maxpages; tp++)
        if (qx_tpage_get_tier(td, (uint32_t)tp) == 1) s.slow++;
    s.fast = s.size > s.slow ? s.size - s.slow : 0;
    // The share is rounded down, so 995 fast pages of 1000 show as 99, and 100 appears only when
    // no page is slow. The multiplication is done in 64 bits to avoid overflow on large regions.
    s.percent = s.size ? (uint32_t)((uint64_t)s.fast * QX_PERCENT / s.size) : 0;
    return s;
}

void region_access_line(tdisk* td, const char* title, bool newest) {
    zid* z = qx_global_zid;
    put(title);
    // numpr is no valid region index and stands for "none found yet". It stays that way if there
    // are no regions or no access-time array, and the line then ends after its title.
    uint32_t best = td->numpr;
    for (uint32_t r = 0; td->pageregionaccesstime && r < td->numpr; r++) {
        uint64_t t = at64(td->pageregionaccesstime, r);
        // The comparisons are strict, so on equal times the lower region wins. For times 50, 20
        // and 90, the newest search ends on region 2 and the oldest on region 1.
        if (best == td->numpr || (newest ? t > at64(td->pageregionaccesstime, best) : t < at64(td->pageregionaccesstime, best)))
            best = r;
    }
    if (best >= td->numpr) {
        put("\n");
        return;
    }
    uint64_t now = z ? z->clock_ms : 0;
    uint64_t at = at64(td->pageregionaccesstime, best);
    // Prints an age, not a point in time. The test keeps the unsigned subtraction from wrapping
    // when the stored time is ahead of the clock, or when there is no global zid and now is 0.
    qx_user_print_dhms(now > at ? now - at : 0);
    qx_log_ret_printf(" (region %d)\n", (int)best);
}

void pagemap_table_head(tdisk* td) {
    qx_log_ret_printf("tDrive[%d] Pagemap Log:\n", (int)td->num);
    qx_log_ret_printf("  Page Regions         : %d\n", (int)td->numpr);
    uint64_t page_bytes = (uint64_t)td->pagesize * td->sector_size;
    qx_log_ret_printf("  Page Region Size     : %u pages (", (unsigned)td->pregion_size);
    qx_user_print_size_short(page_bytes * td->pregion_size, 1);
    put(")\n");
    qx_log_ret_printf("  Last Region Size     : %u pages (", (unsigned)td->pregion_last_size);
    qx_user_print_size_short(page_bytes * td->pregion_last_size, 1);
    put(")\n");
    qx_log_ret_printf("  Promote Pool Region  : %d\n", (int)td->curprregion);
    qx_log_ret_printf("  Pool vPage0 Minimum  : %u (%xh)\n", (unsigned)td->minv0, (unsigned)td->minv0);
    region_access_line(td, "  Newest Region Access : ", true);
    region_access_line(td, "  Oldest Region Access : ", false);
    put("           ---- pages ----                       ---- pages ----\n");
    put("RGN   %    Tier0   Tier1    WT          RGN    %   Tier0   Tier1    WT \n");
    rule('=', QX_REGION_RULE);
}

}  // namespace

// Each region's share of fast pages is taken of its own size; the last region has its own, shorter size.
int32_t qx_user_show_region_pagemap(tdisk* td, uint32_t regions, uint32_t form) {
    uint32_t m = td->mode;
    // The mode is checked before any heading is printed, so a refused request yields just the
    // message and QX_ERROR_MODE.
    if (m != QX_MODE_SINGLE && m != QX_MODE_TIERED && m != QX_MODE_COPYTIER && m != QX_MODE_RESERVE) {
        put("  Not in tiered mode ... cannot display vdisk map info\n");
        return QX_ERROR_MODE;
    }
    uint32_t n = shown_regions(td, regions);
    if (form == QX_FORM_CSV) {
        qx_log_ret_printf("tDrive Pagemap, %d\n", (int)td->num);
        qx_log_ret_printf("Number of pages per region, %u\n", (unsigned)td->pregion_size);
        put("Region,Percent Fast,Fast Pages,Slow Pages,Weight\n");
        for (uint32_t r = 0; r < n; r++) {
            region_split s = split_region(td, r);
            qx_log_ret_printf("%d,%d,%d,%d,%llu\n", (int)r, (int)s.percent, (int)s.fast, (int)s.slow,
                              (unsigned long long)at64(td->pageregionlaweight, r));
        }
        return 0;
    }
    pagemap_table_head(td);
    region_pairs(n, [&](uint32_t r, bool left) {
        region_split s = split_region(td, r);
        // A '+' marks a region with more fast pages than the pool minimum minv0, and a '>' marks
        // the current promote pool region. Both marks always take one character, so the columns
        // stay aligned.
        qx_log_ret_printf(left ? "[%2d]%c%3d%%%c %-8x%-8x %-12llx" : "[%2d]%c%3d%%%c %-8x%-8x %-12llx\n", (int)r,
                          s.fast > td->minv0 ? '+' : ' ', (int)s.percent, r == td->curprregion ? '>' : ' ',
                          (unsigned)s.fast, (unsigned)s.slow, (unsigned long long)at64(td->pageregionlaweight, r));
    });
    return 0;
}

int32_t qx_user_show_touched_regions(tdisk* td) {
    // An unconfigured drive is refused without output. A configured drive with no regions gets the
    // heading and a message first, though it returns the same code.
    if (td->status == QX_TD_UNCONFIGURED) return QX_ERROR_INVALID;
    uint32_t bytes = td->numpr / 8;
    qx_log_ret_printf("Touched Map Page Regions (%u,%d):\n", (unsigned)td->numpr, (int)bytes);
    if (!td->numpr) {
        put("  No regions defined\n");
        return QX_ERROR_INVALID;
    }
    const struct {
        const char* title;
        const uint8_t* map;
    } maps[] = {{" PageRegionRD: ", td->rd_touched_pregion_map},
                {" PageRegionWRs: ", td->wr_touched_pregion_map},
                {" PageRegionGlobal: ", td->global_touched_pregion_map}};
    for (const auto& m : maps) {
        put(m.title);
        // A null map is tested in the loop condition, so its title is still printed with an empty
        // value and the other maps still follow.
        for (uint32_t i = 0; m.map && i < bytes; i++) qx_log_ret_printf("%02x", (unsigned)m.map[i]);
        put("\n");
    }
    return 0;
}

int32_t qx_user_show_scan_masks(tdisk* td) {
    qx_log_ret_printf("tDrive[%d] Page Region Scan Masks\n", (int)td->num);
    qx_log_ret_printf("Total Counts: RDs=%llu, WRs=%llu\n", (unsigned long long)td->rd_ios,
                      (unsigned long long)td->wr_ios);
    const struct {
        const char* title;
        const uint8_t* map;
    } maps[] = {{"  RDmap [", td->scanrdpregionmap}, {"  WRmap [", td->scanwrpregionmap}};
    for (const auto& m : maps) {
        put(m.title);
        // Runs from the highest region down, so region 0 is the rightmost digit, as in a binary
        // number. With 4 regions and only region 1 set, the line reads 0010. The r-- > 0 form lets
        // an unsigned counter reach 0 without wrapping.
        for (uint32_t r = td->numpr; r-- > 0;) put(m.map && qx_test_region_bit(m.map, r) ? "1" : "0");
        put("]\n");
    }
    return 0;
}

// ---- promote queues ----
namespace {
namespace queue_fmt {
// Indexed by td->policy, so the order matters. Each name carries its own line end, because
// queue_report prints it as the last thing on the line.
constexpr const char* kPolicies[] = {"Read Only\n", "Read+Write\n", "ReadBlocks\n",
                                     "Blocks\n",    "Write Only\n", "WriteBlocks\n"};
constexpr char kSlowFast[] = "     ---------- Slow Tier---------------   ----------- Fast Tier -------------\n";
constexpr char kFastSlow[] = "     ---------- Fast Tier---------------   ----------- Slow Tier -------------\n";
constexpr char kHead[] = "PRI  MAP     MAV  MARD  MAWR  MABLKS   R   LAP     LAV  LARD  LAWR  LABLKS   R\n";
// Used for both halves of a queue row. Its widths must be kept in step with kHead and with the
// dashes queue_row prints in place of counters.
constexpr char kCounters[] = "%-5x %-5x %-8x %-2x";
}  // namespace queue_fmt

// The defaults are what a page number outside the drive reports: zero counters and the invalid
// rigidity mark.
struct page_counts {
    uint32_t reads = 0, writes = 0, blocks = 0, rigidity = QX_RIGIDITY_INVALID;
};

page_counts counts_of(tdisk* td, uint32_t tp) {
    page_counts c;
    // Queue slots may hold page numbers at or above maxpages. Returning here keeps them away from
    // the statistics and rigidity lookups.
    if (tp >= td->maxpages) return c;
    auto s = [&](uint32_t id) {
        int64_t v = qx_get_tpage_stats(td, tp, id);
        // A negative result is shown as 0; cast directly to unsigned, it would appear as a huge
        // count.
        return v < 0 ? 0u : (uint32_t)v;
    };
    c.reads = s(1);
    c.writes = s(3);
    // The block figure is the sum of two statistics, while reads and writes come from one each.
    c.blocks = s(9) + s(5);
    c.rigidity = qx_tpage_read_rigidity(td, tp);
    return c;
}

// Prints one slot, with the ma page on the left and the la page on the right. Page numbers outside
// the drive are replaced by dashes unless all is set, which prints the raw stored values. The two
// sides are judged separately, so one can be dashed while the other is filled.
void queue_row(tdisk* td, uint32_t i, uint32_t ma, uint32_t ma_value, uint32_t la, uint32_t la_value, bool all) {
    bool ma_ok = ma < td->maxpages, la_ok = la < td->maxpages;
    page_counts mc = counts_of(td, ma), lc = counts_of(td, la);
    qx_log_ret_printf("%c", la_ok && lc.reads == QX_LA_PENDING ? '*' : ' ');
    qx_log_ret_printf("%2d] ", (int)i);
    if (ma_ok || all) {
        qx_log_ret_printf("%-7x ", (unsigned)ma);
        qx_log_ret_printf("%-4u ", (unsigned)ma_value);
    } else {
        put("------- ");
        put("---  ");
    }
    qx_log_ret_printf(queue_fmt::kCounters, (unsigned)mc.reads, (unsigned)mc.writes, (unsigned)mc.blocks,
                      (unsigned)mc.rigidity);
    put("| ");
    if (la_ok || all)
        qx_log_ret_printf("%-7x ", (unsigned)la);
    else
        put("------- ");
    if (la_value == QX_NO_REF)
        put("---  ");
    else
        qx_log_ret_printf("%-4u ", (unsigned)la_value);
    // The read counter doubles as a state mark: the two reserved values mean that the counters
    // aren't usable, so dashes are printed instead. With all set, the raw values are shown
    // regardless.
    if (all || (lc.reads != QX_LA_UNREAD && lc.reads != QX_LA_PENDING)) {
        qx_log_ret_printf(queue_fmt::kCounters, (unsigned)lc.reads, (unsigned)lc.writes, (unsigned)lc.blocks,
                          (unsigned)lc.rigidity);
        put("\n");
    } else {
        put("----- ----- --------\n");
    }
}

int32_t queue_report(tdisk* td, bool alternate, uint32_t show_all, uint32_t rows) {
    const qx_promote_q& q = td->promote_q;
    qx_log_ret_printf(alternate ? "tDrive[%d] Alt Promote Queue:\n" : "tDrive[%d] Promote Queue:\n", (int)td->num);
    qx_log_ret_printf("  Promote Threshold      : %u\n", (unsigned)td->threshold);
    qx_log_ret_printf("  Promote Count          : %u\n", (unsigned)td->count);
    qx_log_ret_printf("  Promote Queue Size     : %u\n", (unsigned)q.qdepth);
    qx_log_ret_printf("  New Promotes Available : %d\n", (int)td->new_);
    put("  Promote Policy         : ");
    // The alternate queue accepts only the first four policies. Policy 4 therefore prints "Write
    // Only" for the main queue but "Invalid" for the alternate one.
    uint32_t known = alternate ? 4u : 6u;
    put(td->policy < known ? queue_fmt::kPolicies[td->policy] : "Invalid\n");
    put("  Promote Pool Region    : ");
    // A pool region outside 0 to numpr - 1 means that none has been chosen yet, which is reported
    // as training.
    if (td->curprregion < td->numpr)
        qx_log_ret_printf("%u\n", (unsigned)td->curprregion);
    else
        put("Training...\n");
    put("\n");
    // The alternate queue has the tiers the other way round: its left half is the fast tier and
    // its right half the slow one. This choice must match the arrays picked below.
    put(alternate ? queue_fmt::kFastSlow : queue_fmt::kSlowFast);
    put(queue_fmt::kHead);
    rule('=', QX_QUEUE_RULE);
    const uint32_t* ma = alternate ? q.ma2_tpages : q.ma_tpages;
    const uint32_t* mv = alternate ? q.ma2_weights : q.ma_weights;
    const uint32_t* la = alternate ? q.las_tpages : q.la_tpages;
    const uint32_t* lv = alternate ? q.las_weights : q.la_weights;
    // If one of the four arrays is missing, the report ends after its heading and still returns
    // success, since a row needs all of them.
    if (!ma || !mv || !la || !lv) return 0;
    // The recorded depth is capped by the fixed maximum before the row limit is applied. A request
    // of zero or more than that depth lists the whole depth.
    uint32_t depth = q.qdepth < QX_PROMOTE_Q_MAX_DEPTH ? q.qdepth : QX_PROMOTE_Q_MAX_DEPTH;
    uint32_t n = (rows >= 1 && rows <= depth) ? rows : depth;
    for (uint32_t i = 0; i < n; i++) queue_row(td, i, ma[i], mv[i], la[i], lv[i], show_all != 0);
    return 0;
}

}  // namespace

int32_t qx_user_show_promote_queue(tdisk* td, uint32_t show_all, uint32_t rows) {
    return queue_report(td, false, show_all, rows);
}

// Prints the alternate queue in the same layout as the main one, not a separate list of settings.
int32_t qx_user_show_promote_params(tdisk* td, uint32_t show_all, uint32_t rows) {
    return queue_report(td, true, show_all, rows);
}

// ---- promote history ----
namespace {
// Gives 0 when there is no entry array, so callers' loops don't run and the null pointer isn't
// indexed. Otherwise the recorded depth is capped at QX_PROMOTE_HIST_MAX.
uint32_t history_depth(const qx_promote_history& h) {
    return h.entries ? (h.hdepth < QX_PROMOTE_HIST_MAX ? h.hdepth : QX_PROMOTE_HIST_MAX) : 0;
}
}  // namespace

int32_t qx_user_show_promote_history(tdisk* td, uint32_t entries) {
    const qx_promote_history& h = td->promote_hist;
    uint32_t depth = history_depth(h);
    uint32_t n = (entries >= 1 && entries <= depth) ? entries : depth;
    // history_index counts words, not entries, so it is divided by the entry length and then
    // wrapped. An index of 5 * QX_HIST_WORDS with depth 4 marks entry 1. The depth test avoids a
    // remainder by zero.
    uint32_t next = depth ? (h.history_index / QX_HIST_WORDS) % depth : 0;
    qx_log_ret_printf("Promote History (Q size=%d):\n", (int)h.hdepth);
    put("idx    ma_page ma_val <-> la_page  la_val  ma_reads  ma_writes  ma_blks\n");
    for (uint32_t e = 0; e < n; e++) {
        const uint32_t* w = &h.entries[e * QX_HIST_WORDS];
        bool is_next = e == next;
        // A page number equal to maxpages marks an unused entry, which is skipped. The entry due
        // to be written next is kept even when unused, so that the '*' has a row whenever that
        // entry is within the rows asked for.
        if ((w[0] == td->maxpages || w[2] == td->maxpages) && !is_next) continue;
        qx_log_ret_printf("%c[%2d] %7x   %3x       %7x   %3x %7x   %7x    %7x\n", is_next ? '*' : ' ', (int)e,
                          (unsigned)w[0], (unsigned)w[1], (unsigned)w[2], (unsigned)w[3], (unsigned)w[4],
                          (unsigned)w[5], (unsigned)w[6]);
    }
    put("* - next update\n");
    return 0;
}

// Lists the history by age, newest first, whereas qx_user_show_promote_history goes in slot order.
// The early returns matter: past them the depth is nonzero, which the remainders below depend on.
int32_t qx_user_show_recent_promotes(tdisk* td, uint32_t entries) {
    const qx_promote_history& h = td->promote_hist;
    if (td->count == 0) {
        put("Total Promote Count is zero\n");
        return 0;
    }
    uint32_t depth = history_depth(h);
    if (!depth) {
        put("No Recent Promote History\n");
        return 0;
    }
    uint32_t n = (entries >= 1 && entries <= depth) ? entries : depth;
    // There can't be more recent promotes than were ever made, so a drive with 3 promotes lists at
    // most 3 entries even when the history is deeper.
    if (n > td->count) n = td->count;
    uint32_t index = h.history_index % (depth * QX_HIST_WORDS);
    // The newest entry sits just before the write position. An index of 0 means that the position
    // has wrapped, so the full length stands in for it: with depth 4, index 0 gives entry 3, and
    // index 2 * QX_HIST_WORDS gives entry 1. This relies on history_index moving in whole entries.
    uint32_t newest = (index ? index : depth * QX_HIST_WORDS) / QX_HIST_WORDS - 1;
    if (h.entries[newest * QX_HIST_WORDS] == td->maxpages) {
        put("No Recent Promote History\n");
        return 0;
    }
    qx_log_ret_printf("Total Promote Count: %u   Maxpages: Ox%x(%u)  Pages Requested: %d\n", (unsigned)td->count,
                      (unsigned)td->maxpages, (unsigned)td->maxpages, (int)entries);
    qx_log_ret_printf("Last %d  Promote History Entries:\n", (int)n);
    put("idx  ma_page ma_vpage <-> la_page  la_vpage  h_vpage  c_vpage\n");
    for (uint32_t i = 0; i < n; i++) {
        // Steps back through the ring. Adding depth before subtracting keeps the unsigned value
        // from going below zero: with newest 1, depth 4 and i 2, (1 + 4 - 2) % 4 is entry 3.
        uint32_t e = (newest + depth - i) % depth;
        const uint32_t* w = &h.entries[e * QX_HIST_WORDS];
        qx_log_ret_printf("[%2d] %7x   %7x   %7x   %7x    %7x   %7x    %7x\n", (int)e, (unsigned)w[0], (unsigned)w[1],
                          (unsigned)w[2], (unsigned)w[3], (unsigned)w[4], (unsigned)w[5], (unsigned)w[6]);
    }
    return 0;
}

int32_t qx_user_show_promote_immediate_q(tdisk* td, uint32_t entries) {
    if (td->status == QX_TD_UNCONFIGURED) return QX_ERROR_INVALID;
    if (entries > QX_PI_REQUEST_MAX) return QX_ERROR_PI_RANGE;
    const qx_promote_immediate_q& q = td->pi_q;
    qx_log_ret_printf("tDrive[%d] Pri-PromoteQ: Available = %d\n", (int)td->num, (int)q.qi_avail);
    put("SLOT   START_PAGE NUM RIG\n");
    put("=========================\n");
    for (uint32_t i = 0; q.tpages && q.page_counts && q.rigidities && i < QX_PROMOTE_Q_MAX_DEPTH; i++) {
        // A start page at or above maxpages marks a free slot. Free slots are skipped, not treated
        // as the end of the queue, so the slot numbers printed can have gaps.
        if (q.tpages[i] >= td->maxpages) continue;
        qx_log_ret_printf("[%-3d]: %-8X   %-3u %-3u\n", (int)i, (unsigned)q.tpages[i], (unsigned)q.page_counts[i],
                          (unsigned)q.rigidities[i]);
    }
    return 0;
}

// ---- counter histories ----
namespace {

// Entries are read only as far as the history blocks hold them, whatever size the drive records.
int32_t counter_history(tdisk* td, uint32_t entries, bool mb) {
    if (td->status == QX_TD_UNCONFIGURED) return 0;
    zid* z = qx_global_zid;
    uint32_t period = z ? z->timer : 0;
    // The interval is shown both in timer ticks and in milliseconds, the latter being ticks times
    // the global timer period. Without a global zid, the period and so the milliseconds are 0.
    qx_log_ret_printf(mb ? "tDrive[%d] vDisk MBytes Counter History (size=%d, interval=%d, %dms, wrap=%d, new=%d):\n"
                         : "tDrive[%d] vDrive IOs Counter History (size=%d, interval=%d, %dms, wrap=%d, new=%d):\n",
                      (int)td->num, (int)td->hist_size, (int)td->hist_interval, (int)(td->hist_interval * period),
                      (int)td->hist_wraps, (int)td->hist_count);
    qx_log_ret_printf("  totalreads = %llx  totalwrites = %llx totalblocks = %llx (from tDisk creation)\n",
                      (unsigned long long)td->rd_ios, (unsigned long long)td->wr_ios,
                      (unsigned long long)(td->rd_blocks + td->wr_blocks));
    put(mb ? "     Fast Tier                         Slow Tier\n" : "     Fast Tier                         Slow Tier \n");
    put(" idx reads----------- writes---------- reads----------- writes----------\n");
    uint32_t size = td->hist_size < QX_HISTORY_ENTRIES_HELD ? td->hist_size : (uint32_t)QX_HISTORY_ENTRIES_HELD;
    uint32_t n = entries && entries < size ? entries : size;
    // An entry holds read IOs, write IOs, read MB and write MB in that order, so IOs use words 0
    // and 1 and MB words 2 and 3.
    uint32_t word = mb ? 2 : 0;
    for (uint32_t e = 0; e < n; e++) {
        // A position at or past the recorded size is about to wrap, so row 0 carries the mark.
        // With size 100, position 100 marks row 0 and position 7 marks row 7; no row is marked if
        // the position lies beyond the rows printed.
        bool mark = e == td->hist_pos || (e == 0 && td->hist_pos >= td->hist_size);
        qx_log_ret_printf("%c%-4d", mark ? '*' : ' ', (int)e);
        for (uint32_t t = 0; t < 2; t++) {
            const uint64_t* h = reinterpret_cast<const uint64_t*>(td->vdisk_counter_history[t]);
            // A tier without a history block prints zeros, which keeps the other tier's columns in
            // place.
            const uint64_t* w = h ? &h[e * QX_HISTORY_WORDS_PER_ENTRY] : nullptr;
            qx_log_ret_printf("%16llx %16llx ", (unsigned long long)(w ? w[word] : 0),
                              (unsigned long long)(w ? w[word + 1] : 0));
        }
        put("\n");
    }
    put("* - next\n");
    return 0;
}

}  // namespace

int32_t qx_user_show_io_counter_history(tdisk* td, uint32_t entries) { return counter_history(td, entries, false); }

int32_t qx_user_show_mb_counter_history(tdisk* td, uint32_t entries) { return counter_history(td, entries, true); }

// ---- custom page-map init table ----
int32_t qx_user_show_vmap_init_table(zid* z) {
    // A null zid and a zid without a table end the same way, with QX_ERROR_INVALID and no output.
    const qx_vmap_init_table* t = z ? qx_vmap_init_table_of(z) : nullptr;
    if (!t) return QX_ERROR_INVALID;
    put("VMAP Init Table (all hex values)\n");
    put("ID START_PAGE NUM_PAGES  TIER START_VPAGE\n");
    put("=========================================\n");
    // Every slot of the fixed-size table is listed with no test for unused ones, so the ID is
    // always the array index. All columns but ID and tier are in hex.
    for (uint32_t i = 0; i < QX_VMAP_INIT_ENTRIES; i++)
        qx_log_ret_printf("%-3d%-11X%-11X%-5d%-11X\n", (int)i, (unsigned)t->start_tpage[i], (unsigned)t->pages[i],
                          (int)t->tier[i], (unsigned)t->start_vpage[i]);
    return 0;
}
