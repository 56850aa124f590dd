// Region groups: their definitions, the per-region sums of the page counters and the reports.
#include "qx_rgngp.h"

#include <cstring>

#include "qx_engine.h"
#include "qx_mgmt.h"
#include "qx_vmap.h"

// Cuts an LBA range of a drive into consecutive regions of pages and prints how I/O counts and
// tier placement spread over them. Defining a group stores the range as a page span plus a
// quotient and a remainder; summing later walks that span and fills one row per region from the
// page counters. The three row reports differ only in their report_kind and share show_report,
// which checks the group, sums into the root's ddf_user_buf and prints the rows as CSV or two
// regions to a line. A group has to be defined before it can be summed or reported.
#define QX_RGNGP_STAT_READS 1u
#define QX_RGNGP_STAT_WRITES 3u
#define QX_RGNGP_STAT_READ_BLOCKS 5u
#define QX_RGNGP_STAT_WRITE_BLOCKS 9u
#define QX_RGNGP_STAT_ACTIVE_RD 11u
#define QX_RGNGP_STAT_ACTIVE_WR 13u
#define QX_RGNGP_GIB_SHIFT 30
#define QX_RGNGP_PERCENT 100u

namespace {

// Whether the drive has what a group needs: its entries, page regions and page size.
bool has_arrays(const tdisk* td) { return td && td->rgngp && td->numpr && td->pagesize; }

// A negative answer counts as zero; cast straight to unsigned, an error code would add a huge
// number to the region's sums.
uint64_t stat(tdisk* td, uint32_t tp, uint32_t id) {
    int64_t v = qx_get_tpage_stats(td, tp, id);
    return v < 0 ? 0 : (uint64_t)v;
}

// The activity a promote candidate is judged by, as the drive's policy reads it.
uint64_t activity(tdisk* td, uint32_t tp) {
    // Policies 0 and 2 judge by active reads alone, 4 and 5 by active writes alone, and any other
    // value by the sum of both.
    switch (td->policy) {
    case 0:
    case 2: return stat(td, tp, QX_RGNGP_STAT_ACTIVE_RD);
    case 4:
    case 5: return stat(td, tp, QX_RGNGP_STAT_ACTIVE_WR);
    default: return stat(td, tp, QX_RGNGP_STAT_ACTIVE_RD) + stat(td, tp, QX_RGNGP_STAT_ACTIVE_WR);
    }
}

void add_page(tdisk* td, uint32_t tp, qx_rgngp_row* row) {
    row->reads += stat(td, tp, QX_RGNGP_STAT_READS);
    row->writes += stat(td, tp, QX_RGNGP_STAT_WRITES);
    row->read_blocks += stat(td, tp, QX_RGNGP_STAT_READ_BLOCKS);
    row->write_blocks += stat(td, tp, QX_RGNGP_STAT_WRITE_BLOCKS);
    // Any answer but 1 lands in tier 0, a failed lookup included, so the two tier counts of a row
    // add up to the pages visited. tier0_percent takes that sum as its total.
    if (qx_tpage_get_tier(td, tp) != 1) {
        row->tier0_pages++;
        return;
    }
    row->tier1_pages++;
    // The comparison is strict: a page whose activity equals the threshold is no candidate. Tier 0
    // pages have already returned above.
    if (activity(td, tp) > td->threshold) row->new_promotes++;
}

uint32_t gib_per_region(const tdisk* td, uint32_t pages) {
    // Converts sectors to GiB, rounding down. With addr_shift 9 the shift is 21, so 1000 pages of
    // 8192 sectors are 8192000 sectors and print as 3 GiB. An addr_shift above 30 makes the shift
    // negative and turns it into a left shift.
    int32_t shift = QX_RGNGP_GIB_SHIFT - td->addr_shift;
    uint64_t sectors = (uint64_t)pages * td->pagesize;
    return (uint32_t)(shift >= 0 ? sectors >> shift : sectors << -shift);
}

enum class report_kind { blocks, io, pagemap };

const char* report_name(report_kind k) {
    return k == report_kind::blocks ? "Block Count" : k == report_kind::io ? "I/O Count" : "Pagemap Log";
}

bool tiered_mode(uint32_t mode) {
    return mode == QX_MODE_SINGLE || mode == QX_MODE_TIERED || mode == QX_MODE_COPYTIER || mode == QX_MODE_RESERVE;
}

// The group's checks shared by the reports; the group when it can be shown, else NULL after its line.
const qx_rgngp* report_group(tdisk* td, uint32_t group) {
    // The range test has to come before the entry is indexed.
    if (group >= QX_RGNGP_COUNT) {
        qx_log_ret_printf("tDrive[%d] Region Group %d out of range\n", (int)td->num, (int)group);
        return nullptr;
    }
    const qx_rgngp* g = &td->rgngp[group];
    if (!g->used) {
        qx_log_ret_printf("tDrive[%d] Region Group %d not configured\n", (int)td->num, (int)group);
        return nullptr;
    }
    zid* z = qx_global_zid;
    // The test uses the group's full region count, not the number to be shown, because the summing
    // fills a row for every region. At 48 bytes a row the buffer holds 43690 regions. The product
    // is taken in 64 bits so that a large count cannot wrap and pass.
    if (!z || !z->ddf_user_buf || (uint64_t)g->regions * sizeof(qx_rgngp_row) > QX_RGNGP_SUMMARY_BYTES) {
        qx_log_ret_printf("tDrive[%d] Region Group %d I/O Count Log FATAL memory error\n", (int)td->num, (int)group);
        return nullptr;
    }
    return g;
}

void show_pair_rows(const qx_rgngp_row* rows, uint32_t shown, uint32_t regions, report_kind k) {
    qx_log_ret_printf("RGN RDs------------- WRs------------- | RGN RDs------------- WRs-------------\n");
    bool blocks = k == report_kind::blocks;
    for (uint32_t r = 0; r < shown; r += 2) {
        const qx_rgngp_row& a = rows[r];
        uint64_t ar = blocks ? a.read_blocks : a.reads, aw = blocks ? a.write_blocks : a.writes;
        // The limit here is the group's region count, not `shown`. With 3 of 8 regions asked for,
        // the line of region 2 also prints region 3, whose row is filled like the others. Only the
        // last region of an odd count stands alone on its line.
        if (r + 1 >= regions) {
            qx_log_ret_printf("%-3d %-16llx %-16llx\n", (int)r, (unsigned long long)ar, (unsigned long long)aw);
            continue;
        }
        const qx_rgngp_row& b = rows[r + 1];
        uint64_t br = blocks ? b.read_blocks : b.reads, bw = blocks ? b.write_blocks : b.writes;
        qx_log_ret_printf("%-3d %-16llx %-16llx | %-3d %-16llx %-16llx\n", (int)r, (unsigned long long)ar,
                          (unsigned long long)aw, (int)(r + 1), (unsigned long long)br, (unsigned long long)bw);
    }
}

uint32_t tier0_percent(const qx_rgngp_row& row) {
    uint32_t total = row.tier0_pages + row.tier1_pages;
    // The product is widened first, since pages times 100 would wrap 32 bits above about 42.9
    // million pages. The result rounds down, so 1 page of 3 gives 33, and a region without counted
    // pages gives 0 instead of dividing by zero.
    return total ? (uint32_t)((uint64_t)row.tier0_pages * QX_RGNGP_PERCENT / total) : 0;
}

void show_pagemap_rows(const qx_rgngp_row* rows, uint32_t shown, uint32_t regions) {
    qx_log_ret_printf("           ---- pages ----                       ---- pages ----\n");
    qx_log_ret_printf("RGN   %%    Tier0   Tier1    NPromotes   RGN    %%   Tier0   Tier1    NPromotes\n");
    qx_log_ret_printf("===============================================================================\n");
    for (uint32_t r = 0; r < shown; r += 2) {
        const qx_rgngp_row& a = rows[r];
        // Pairs regions by the same rule as show_pair_rows. Page counts and promotes print in hex,
        // the region number and the percentage in decimal.
        if (r + 1 >= regions) {
            qx_log_ret_printf("[%2d] %3d%%  %-8x%-8x %-12llx\n", (int)r, (int)tier0_percent(a), a.tier0_pages,
                              a.tier1_pages, (unsigned long long)a.new_promotes);
            continue;
        }
        const qx_rgngp_row& b = rows[r + 1];
        qx_log_ret_printf("[%2d] %3d%%  %-8x%-8x %-12llx[%2d] %3d%%  %-8x%-8x %-12llx\n", (int)r, (int)tier0_percent(a),
                          a.tier0_pages, a.tier1_pages, (unsigned long long)a.new_promotes, (int)(r + 1),
                          (int)tier0_percent(b), b.tier0_pages, b.tier1_pages, (unsigned long long)b.new_promotes);
    }
}

// Unlike the paired tables, this stops exactly at `shown`. The values are hex without a prefix,
// which a reader of the CSV has to know.
void show_csv_rows(const qx_rgngp_row* rows, uint32_t shown, report_kind k) {
    if (k == report_kind::pagemap) {
        qx_log_ret_printf("Region, Tier0, Tier1, NPromotes\n");
        for (uint32_t r = 0; r < shown; r++)
            qx_log_ret_printf("%d,%x,%x,%llx\n", (int)r, rows[r].tier0_pages, rows[r].tier1_pages,
                              (unsigned long long)rows[r].new_promotes);
        return;
    }
    bool blocks = k == report_kind::blocks;
    qx_log_ret_printf(blocks ? "Region, Blk Reads, Blk Writes\n" : "Region, I/O Reads, I/O Writes\n");
    for (uint32_t r = 0; r < shown; r++)
        qx_log_ret_printf("%d,%llx,%llx\n", (int)r,
                          (unsigned long long)(blocks ? rows[r].read_blocks : rows[r].reads),
                          (unsigned long long)(blocks ? rows[r].write_blocks : rows[r].writes));
}

int32_t show_report(tdisk* td, uint32_t group, uint32_t regions, uint32_t form, report_kind k) {
    if (!has_arrays(td)) return QX_RGNGP_NO_ARRAYS;
    const qx_rgngp* g = report_group(td, group);
    if (!g) return QX_ERROR_INVALID;
    // Tested before the summing, so a refused page map report leaves the shared buffer as it was.
    if (k == report_kind::pagemap && !tiered_mode(td->mode)) {
        qx_log_ret_printf("  Not in tiered mode ... cannot display vdisk map info\n");
        return QX_ERROR_MODE;
    }
    // report_group has already checked that the root and this buffer exist. The rows last only
    // until the next user of the shared buffer overwrites them.
    uint8_t* buffer = qx_global_zid->ddf_user_buf;
    if (int32_t rc = qx_rgngp_sum_counts(group, td, buffer)) return rc;
    const qx_rgngp_row* rows = reinterpret_cast<const qx_rgngp_row*>(buffer);
    // Zero, or a count not below the group's own, shows the whole group.
    uint32_t shown = regions && regions < g->regions ? regions : g->regions;
    bool csv = form == QX_RGNGP_FORM_CSV;
    qx_rgngp_show_header(td, group, report_name(k), csv ? "" : "   ");
    if (csv)
        show_csv_rows(rows, shown, k);
    else if (k == report_kind::pagemap)
        show_pagemap_rows(rows, shown, g->regions);
    else
        show_pair_rows(rows, shown, g->regions, k);
    return 0;
}

}  // namespace

int32_t qx_rgngp_define(uint64_t start_lba, uint64_t end_lba, tdisk* td, uint32_t group) {
    // The tests of this function all come before the first write to the entry, so a refused call
    // leaves an earlier definition of the group in force.
    if (!has_arrays(td) || group >= QX_RGNGP_COUNT) return QX_RGNGP_NO_ARRAYS;
    if (end_lba < start_lba) return QX_RGNGP_END_BEFORE_START;
    uint64_t last = end_lba / td->pagesize;
    if (last > td->pages) return QX_RGNGP_PAST_END;
    uint64_t first = start_lba / td->pagesize;
    // Both end pages count, and a partly covered page counts whole. With 8192 sectors per page,
    // LBAs 10000 to 100000 give first page 1, last page 12 and 12 pages.
    uint32_t pages = (uint32_t)(last - first + 1);
    // Guarantees at least one page per region, so pages_per_region is never 0 in a stored group.
    if (pages < td->numpr) return QX_RGNGP_TOO_FEW_PAGES;
    qx_rgngp* g = &td->rgngp[group];
    g->start_lba = start_lba;
    g->end_lba = end_lba;
    g->first_page = (uint32_t)first;
    g->last_page = (uint32_t)last;
    // The region count is copied here, so a later change of the drive's numpr does not alter how
    // this group is split.
    g->regions = td->numpr;
    g->pages = pages;
    // The first `remainder` regions take one page more than the rest. For 1000 pages in 64 regions
    // the quotient is 15 and the remainder 40: 40 regions of 16 pages and 24 of 15.
    g->pages_per_region = pages / td->numpr;
    g->remainder = pages % td->numpr;
    g->used = 1;
    return 0;
}

void qx_rgngp_clear(tdisk* td, uint32_t group) {
    if (!td || !td->rgngp || group >= QX_RGNGP_COUNT) return;
    // Only the flag is dropped. The old bounds stay in the entry until the next definition
    // overwrites them.
    td->rgngp[group].used = 0;
}

// The caller's buffer must have room for one row per region of the group; for the reports,
// report_group checks that beforehand.
int32_t qx_rgngp_sum_counts(uint32_t group, tdisk* td, uint8_t* rows) {
    QX_ASSERT(rows);
    if (!has_arrays(td)) return QX_RGNGP_NO_ARRAYS;
    if (group >= QX_RGNGP_COUNT || !td->rgngp[group].used) return QX_ERROR_INVALID;
    const qx_rgngp& g = td->rgngp[group];
    qx_rgngp_row* row = reinterpret_cast<qx_rgngp_row*>(rows);
    memset(row, 0, (size_t)g.regions * sizeof *row);
    // The page number runs on across regions and is not reset per region, so each region starts
    // where the one before it stopped. Regions that lie wholly past the map keep their zeroed
    // rows.
    uint32_t tp = g.first_page;
    for (uint32_t r = 0; r < g.regions; r++) {
        uint32_t n = g.pages_per_region + (r < g.remainder ? 1 : 0);
        // The drive may have shrunk since the definition: pages past its map are not counted.
        for (uint32_t i = 0; i < n && tp < td->maxpages; i++, tp++) add_page(td, tp, &row[r]);
    }
    return 0;
}

int32_t qx_rgngp_show_blocks(tdisk* td, uint32_t group, uint32_t regions, uint32_t form) {
    return show_report(td, group, regions, form, report_kind::blocks);
}

int32_t qx_rgngp_show_io(tdisk* td, uint32_t group, uint32_t regions, uint32_t form) {
    return show_report(td, group, regions, form, report_kind::io);
}

int32_t qx_rgngp_show_pagemap(tdisk* td, uint32_t group, uint32_t regions, uint32_t form) {
    return show_report(td, group, regions, form, report_kind::pagemap);
}

void qx_rgngp_show_header(tdisk* td, uint32_t group, const char* report, const char* prefix) {
    if (!has_arrays(td) || group >= QX_RGNGP_COUNT) return;
    const qx_rgngp& g = td->rgngp[group];
    // The larger size is printed even when the remainder is 0; the first line then speaks of the
    // first 0 regions.
    uint32_t big = g.pages_per_region + 1, small = g.pages_per_region;
    qx_log_ret_printf("tDrive[%d] Region Group %d %s\n", (int)td->num, (int)group, report);
    qx_log_ret_printf("%sNumber of pages in first %d regions     : %u (%x) pages (%uGiB per region)\n", prefix,
                      (int)g.remainder, big, big, gib_per_region(td, big));
    qx_log_ret_printf("%sNumber of pages in remaining %d regions : %u (%x) pages (%uGiB per region)\n", prefix,
                      (int)(g.regions - g.remainder), small, small, gib_per_region(td, small));
}

int32_t qx_rgngp_show_table(tdisk* td, uint32_t groups) {
    if (!has_arrays(td)) return QX_RGNGP_NO_ARRAYS;
    // Zero or an oversized count lists the whole table.
    uint32_t n = groups < 1 || groups > QX_RGNGP_COUNT ? QX_RGNGP_COUNT : groups;
    qx_log_ret_printf("RGNGP Used User_Start_LBA- User_End_LBA--- Cfg_Start_LBA-- Cfg_End_LBA----\n");
    qx_log_ret_printf("    RGNs RGNGP_Pages Pages_in_first_M_regions Pages_in_remaining_N_regions\n");
    for (uint32_t i = 0; i < n; i++) {
        const qx_rgngp& g = td->rgngp[i];
        if (!g.used) {
            qx_log_ret_printf("%-3d   %-3s\n\n", (int)i, "No");
            continue;
        }
        // Shows the LBAs as the user gave them, then the whole-page range they widen to. With 8192
        // sectors per page and pages 1 to 12, the configured range is 8192 to 106495. The page
        // numbers are widened to 64 bits before they are multiplied.
        qx_log_ret_printf("%-3d   %-3s  %-15lld %-15lld %-15lld %-15lld\n", (int)i, "Yes", (long long)g.start_lba,
                          (long long)g.end_lba, (long long)((uint64_t)g.first_page * td->pagesize),
                          (long long)(((uint64_t)g.last_page + 1) * td->pagesize - 1));
        qx_log_ret_printf("    %-3d  %-11d %-11d in %3d RGNs  %-11d in %3d RGNs\n", (int)g.regions, (int)g.pages,
                          (int)(g.pages_per_region + 1), (int)g.remainder, (int)g.pages_per_region,
                          (int)(g.regions - g.remainder));
    }
    return 0;
}
