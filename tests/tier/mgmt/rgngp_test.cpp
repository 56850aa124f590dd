// Region groups on a created tiered drive: the bounds of a definition, the spread of a remainder over the
// regions, the sums, each report in text and comma-separated form, the table and the refusals.
#include <vector>

#include "qx_rgngp.h"
#include "qx_vmap.h"
#include "set_tdisk_fixture.h"

namespace mgmt_test {
namespace {

// Widens on the right with blanks. A string already at or over the width comes back unchanged,
// because the comparison keeps the unsigned subtraction from wrapping.
std::string pad(const std::string& s, size_t width) { return s + std::string(width > s.size() ? width - s.size() : 0, ' '); }
// Counts in the reports are hexadecimal without a prefix, so a sum of 18 is expected as "12".
std::string lower_hex(uint64_t v) {
    char b[24];
    snprintf(b, sizeof b, "%llx", (unsigned long long)v);
    return b;
}

// Gives each test a fresh tiered drive and its page size, with which the tests turn page numbers
// into the sector bounds a group definition takes.
class Rgngp : public SetTdisk {
  public:
    tdisk* td = nullptr;
    uint64_t page = 0;  // sectors
    void SetUp() override {
        SetTdisk::SetUp();
        th::Created c = tiered(0, 64, 256);
        ASSERT_TRUE(c.td);
        td = c.td;
        page = td->pagesize;
        // The fixed page numbers used below go up to 131, so a smaller drive would fail the tests
        // for the wrong reason.
        ASSERT_GE(td->pages, 140u);
    }
    // Clears the return log first, so the string holds what f wrote and nothing earlier. It is a
    // copy, so later reports leave it alone.
    std::string report(const std::function<void()>& f) {
        qx_log_ret_clear(z);
        f();
        return qx_log_ret_text(z);
    }
    // Page p's counters: reads 1, writes 2, read blocks p, write blocks 1; no activity.
    void fill_counters(uint32_t first, uint32_t count) {
        for (uint32_t p = first; p < first + count; p++) {
            // The third argument is the value and the last one selects the counter. A failed
            // ASSERT here ends only this helper, and the calling test runs on.
            ASSERT_EQ(qx_set_tpage_stats(td, p, 1, 1), 0);
            ASSERT_EQ(qx_set_tpage_stats(td, p, 2, 3), 0);
            // Using the page number as the read block count makes a region's sum reveal which
            // pages were added, not just how many.
            ASSERT_EQ(qx_set_tpage_stats(td, p, p, 5), 0);
            ASSERT_EQ(qx_set_tpage_stats(td, p, 1, 9), 0);
            ASSERT_EQ(qx_set_tpage_stats(td, p, 0, 11), 0);
            ASSERT_EQ(qx_set_tpage_stats(td, p, 0, 13), 0);
        }
    }
};

// A group needs at least one page for each of its 64 regions, so 63 pages are refused. In the
// third case the start lies inside page 2 and the end is the last sector of page 131: 130 pages,
// 130 / 64 = 2 per region, remainder 2.
TEST_F(Rgngp, DefinitionBounds) {
    const uint32_t pages = td->pages;
    struct {
        // Both bounds are sectors and both are inclusive, hence the "- 1" where a range ends on a
        // page's last sector.
        uint64_t s, e;
        int32_t rc;
        uint32_t first, count, per_region, remainder;
    } cases[] = {
        {0, 63 * page - 1, -201, 0, 0, 0, 0},
        {0, 64 * page - 1, 0, 0, 64, 1, 0},
        {2 * page + 5, 132 * page - 1, 0, 2, 130, 2, 2},
        {0, (uint64_t)pages * page, 0, 0, pages + 1, (pages + 1) / 64, (pages + 1) % 64},  // the last page is `pages`
        {0, (uint64_t)(pages + 1) * page, -200, 0, 0, 0, 0},
        {10 * page, 10 * page - 1, -202, 0, 0, 0, 0},
    };
    for (auto& k : cases) {
        // Every case uses slot 2, so it is emptied first; otherwise `used` could still be set by
        // the case before.
        qx_rgngp_clear(td, 2);
        int32_t rc = qx_rgngp_define(k.s, k.e, td, 2);
        EXPECT_EQ(rc, k.rc) << k.s << ".." << k.e;
        const qx_rgngp& g = td->rgngp[2];
        EXPECT_EQ(g.used, rc == 0 ? 1u : 0u);
        if (rc) continue;
        // The group keeps the bounds as given, not rounded to pages: 2 * page + 5 stays as it is
        // while first_page is 2.
        EXPECT_EQ(g.start_lba, k.s);
        EXPECT_EQ(g.end_lba, k.e);
        EXPECT_EQ(g.first_page, k.first);
        EXPECT_EQ(g.last_page, k.first + k.count - 1);
        EXPECT_EQ(g.regions, 64u);
        EXPECT_EQ(g.pages, k.count);
        EXPECT_EQ(g.pages_per_region, k.per_region);
        EXPECT_EQ(g.remainder, k.remainder);
    }
}

TEST_F(Rgngp, DriveWithoutItsArraysHasNoGroups) {
    qx_rgngp* groups = td->rgngp;
    td->rgngp = nullptr;
    EXPECT_EQ(qx_rgngp_define(0, 100 * page, td, 0), -6);
    EXPECT_EQ(report([&] { EXPECT_EQ(qx_rgngp_show_io(td, 0, 0, 0), -6); }), "");
    EXPECT_EQ(report([&] { EXPECT_EQ(qx_rgngp_show_table(td, 0), -6); }), "");
    // The array goes back before the next checks, so each refusal below has a single cause, and
    // the last line can read slot 0.
    td->rgngp = groups;
    const uint32_t numpr = td->numpr;
    td->numpr = 0;
    EXPECT_EQ(qx_rgngp_define(0, 100 * page, td, 0), -6);
    td->numpr = numpr;
    const uint32_t pagesize = td->pagesize;
    // With a page size of zero no sector can be turned into a page number, so both defining and
    // summing must refuse.
    td->pagesize = 0;
    EXPECT_EQ(qx_rgngp_define(0, 100 * page, td, 0), -6);
    std::vector<uint8_t> rows(64 * sizeof(qx_rgngp_row));
    EXPECT_EQ(qx_rgngp_sum_counts(0, td, rows.data()), -6);
    td->pagesize = pagesize;
    EXPECT_EQ(td->rgngp[0].used, 0u);
}

// 130 pages over 64 regions: regions 0 and 1 take three pages, the rest two, one after the other.
TEST_F(Rgngp, RemainderSpreadAndSums) {
    fill_counters(2, 130);
    td->policy = 0;
    td->threshold = 5;
    // Activity above the threshold on pages 2 and 4 (read activity under policy 0), at it on page 3.
    qx_set_tpage_stats(td, 2, 6, 11);
    qx_set_tpage_stats(td, 3, 5, 11);
    qx_set_tpage_stats(td, 4, 9, 11);
    ASSERT_EQ(qx_rgngp_define(2 * page, 132 * page - 1, td, 0), 0);
    // The filler bytes expose any checked field that the sum leaves unwritten or adds to without
    // clearing first.
    std::vector<uint8_t> buf(64 * sizeof(qx_rgngp_row), 0xEE);
    ASSERT_EQ(qx_rgngp_sum_counts(0, td, buf.data()), 0);
    const qx_rgngp_row* rows = reinterpret_cast<const qx_rgngp_row*>(buf.data());
    // Runs on across the regions without a reset: region 0 has pages 2 to 4 (blocks 2 + 3 + 4 =
    // 9), region 1 has 5 to 7 (18), and region 2 starts at 8.
    uint32_t tp = 2;
    for (uint32_t r = 0; r < 64; r++) {
        const uint32_t n = r < 2 ? 3 : 2;
        uint64_t blocks = 0;
        uint32_t slow = 0;
        uint64_t promotes = 0;
        for (uint32_t i = 0; i < n; i++, tp++) {
            blocks += tp;
            // The test asks where each page lies instead of assuming a placement. A page already
            // on tier 0 is no promote candidate, however active it is.
            bool on_slow = qx_tpage_get_tier(td, tp) == 1;
            slow += on_slow;
            promotes += on_slow && (tp == 2 || tp == 4);
        }
        EXPECT_EQ(rows[r].reads, n) << r;
        EXPECT_EQ(rows[r].writes, 2u * n) << r;
        EXPECT_EQ(rows[r].read_blocks, blocks) << r;
        EXPECT_EQ(rows[r].write_blocks, n) << r;
        EXPECT_EQ(rows[r].tier1_pages, slow) << r;
        EXPECT_EQ(rows[r].tier0_pages, n - slow) << r;
        EXPECT_EQ(rows[r].new_promotes, promotes) << r;
    }
    // 2 + 130 pages: the walk covered the group exactly, with no page skipped or counted twice.
    EXPECT_EQ(tp, 132u);
    // Write activity counts under policy 4.
    td->policy = 4;
    // Read activity is cleared on pages 2 and 4, which leaves page 3 as the one candidate, its
    // write activity of 6 being above the threshold of 5.
    qx_set_tpage_stats(td, 2, 0, 11);
    qx_set_tpage_stats(td, 4, 0, 11);
    qx_set_tpage_stats(td, 3, 6, 13);
    // Reuses the same buffer, which `rows` still points into, so counts left from the first sum
    // would show up here.
    ASSERT_EQ(qx_rgngp_sum_counts(0, td, buf.data()), 0);
    EXPECT_EQ(rows[0].new_promotes, qx_tpage_get_tier(td, 3) == 1 ? 1u : 0u);
    EXPECT_EQ(qx_rgngp_sum_counts(1, td, buf.data()), -22) << "group 1 is not in use";
}

TEST_F(Rgngp, BlockAndIoReports) {
    fill_counters(2, 130);
    ASSERT_EQ(qx_rgngp_define(2 * page, 132 * page - 1, td, 0), 0);
    const std::string header_text = "   Number of pages in first 2 regions     : 3 (3) pages (0GiB per region)\n"
                                    "   Number of pages in remaining 62 regions : 2 (2) pages (0GiB per region)\n";
    const std::string columns = "RGN RDs------------- WRs------------- | RGN RDs------------- WRs-------------\n";
    // Three rows asked for: two lines, regions 0 and 1, then 2 and 3.
    auto pair = [&](int a, uint64_t ar, uint64_t aw, int b, uint64_t br, uint64_t bw) {
        // The region number is decimal, the two counts hexadecimal.
        return pad(std::to_string(a), 3) + " " + pad(lower_hex(ar), 16) + " " + pad(lower_hex(aw), 16) + " | " +
               pad(std::to_string(b), 3) + " " + pad(lower_hex(br), 16) + " " + pad(lower_hex(bw), 16) + "\n";
    };
    EXPECT_EQ(report([&] { EXPECT_EQ(qx_rgngp_show_blocks(td, 0, 3, 0), 0); }),
              "tDrive[0] Region Group 0 Block Count\n" + header_text + columns + pair(0, 2 + 3 + 4, 3, 1, 5 + 6 + 7, 3) +
                  pair(2, 8 + 9, 2, 3, 10 + 11, 2));
    EXPECT_EQ(report([&] { qx_rgngp_show_io(td, 0, 2, 0); }),
              "tDrive[0] Region Group 0 I/O Count\n" + header_text + columns + pair(0, 3, 6, 1, 3, 6));
    // Unlike the text form, which fills its second line with region 3, the comma-separated form
    // stops at exactly the three rows asked for.
    EXPECT_EQ(report([&] { qx_rgngp_show_io(td, 0, 3, QX_RGNGP_FORM_CSV); }),
              "tDrive[0] Region Group 0 I/O Count\n"
              "Number of pages in first 2 regions     : 3 (3) pages (0GiB per region)\n"
              "Number of pages in remaining 62 regions : 2 (2) pages (0GiB per region)\n"
              "Region, I/O Reads, I/O Writes\n0,3,6\n1,3,6\n2,2,4\n");
    // A row count of 0 asks for all regions. The values are hexadecimal: region 1 is 5 + 6 + 7 =
    // 18, printed as 12, and region 63 is 130 + 131 = 261, printed as 105.
    std::string csv = report([&] { qx_rgngp_show_blocks(td, 0, 0, QX_RGNGP_FORM_CSV); });
    EXPECT_NE(csv.find("Region, Blk Reads, Blk Writes\n0,9,3\n1,12,3\n2,11,2\n"), std::string::npos);
    EXPECT_NE(csv.find("\n63,105,2\n"), std::string::npos) << "all 64 rows: region 63 holds pages 130 and 131";
    EXPECT_EQ(csv.find("\n64,"), std::string::npos);
}

TEST_F(Rgngp, PagemapReport) {
    fill_counters(0, 64);
    // 64 pages over 64 regions leave no remainder, yet the heading still names the larger size, 1
    // + 1 = 2 pages, for its "first 0 regions".
    ASSERT_EQ(qx_rgngp_define(0, 64 * page - 1, td, 3), 0);
    // Expected tier 0 and tier 1 page counts of a region. A page number can stand for the region
    // because region r holds just page r here.
    auto tiers = [&](uint32_t p) { return qx_tpage_get_tier(td, p) == 1 ? std::make_pair(0u, 1u) : std::make_pair(1u, 0u); };
    std::string expect_csv = "tDrive[0] Region Group 3 Pagemap Log\n"
                             "Number of pages in first 0 regions     : 2 (2) pages (0GiB per region)\n"
                             "Number of pages in remaining 64 regions : 1 (1) pages (0GiB per region)\n"
                             "Region, Tier0, Tier1, NPromotes\n";
    for (uint32_t r = 0; r < 2; r++)
        expect_csv += std::to_string(r) + "," + lower_hex(tiers(r).first) + "," + lower_hex(tiers(r).second) + ",0\n";
    EXPECT_EQ(report([&] { qx_rgngp_show_pagemap(td, 3, 2, QX_RGNGP_FORM_CSV); }), expect_csv);

    auto cell = [&](uint32_t r) {
        auto t = tiers(r);
        char b[64];
        // The percentage is the share of the region's pages on tier 0, so with one page it is
        // either 0 or 100.
        snprintf(b, sizeof b, "[%2u] %3u%%  ", r, t.first * 100);
        return std::string(b) + pad(lower_hex(t.first), 8) + pad(lower_hex(t.second), 8) + " " + pad("0", 12);
    };
    EXPECT_EQ(report([&] { qx_rgngp_show_pagemap(td, 3, 2, 0); }),
              "tDrive[0] Region Group 3 Pagemap Log\n"
              "   Number of pages in first 0 regions     : 2 (2) pages (0GiB per region)\n"
              "   Number of pages in remaining 64 regions : 1 (1) pages (0GiB per region)\n"
              "           ---- pages ----                       ---- pages ----\n"
              "RGN   %    Tier0   Tier1    NPromotes   RGN    %   Tier0   Tier1    NPromotes\n" +
                  std::string(79, '=') + "\n" + cell(0) + cell(1) + "\n");
    // Group 3 is still defined, so the refusal comes from the mode alone.
    td->mode = QX_MODE_CONCAT;
    EXPECT_EQ(report([&] { qx_rgngp_show_pagemap(td, 3, 0, 0); }), "  Not in tiered mode ... cannot display vdisk map info\n");
    td->mode = QX_MODE_TIERED;
}

TEST_F(Rgngp, ReportRefusals) {
    ASSERT_EQ(qx_rgngp_define(0, 64 * page - 1, td, 0), 0);
    // Slots run from 0 to 3, so 4 is the first number out of range.
    EXPECT_EQ(report([&] { qx_rgngp_show_blocks(td, 4, 0, 0); }), "tDrive[0] Region Group 4 out of range\n");
    EXPECT_EQ(report([&] { qx_rgngp_show_io(td, 1, 0, 1); }), "tDrive[0] Region Group 1 not configured\n");
    // A cleared group is reported just like one that was never defined.
    qx_rgngp_clear(td, 0);
    EXPECT_EQ(report([&] { qx_rgngp_show_pagemap(td, 0, 0, 0); }), "tDrive[0] Region Group 0 not configured\n");
}

TEST_F(Rgngp, Table) {
    const std::string head = "RGNGP Used User_Start_LBA- User_End_LBA--- Cfg_Start_LBA-- Cfg_End_LBA----\n"
                             "    RGNs RGNGP_Pages Pages_in_first_M_regions Pages_in_remaining_N_regions\n";
    // A count of 0 lists all four groups, while the call with 2 further down lists the first two.
    // An unused group still takes its line and a blank one.
    EXPECT_EQ(report([&] { qx_rgngp_show_table(td, 0); }),
              head + "0     No \n\n1     No \n\n2     No \n\n3     No \n\n");
    ASSERT_EQ(qx_rgngp_define(2 * page + 5, 132 * page - 1, td, 1), 0);
    const std::string s = std::to_string(2 * page + 5), e = std::to_string(132 * page - 1);
    // The configured bounds are widened to whole pages: the start drops from 2 * page + 5 to 2 *
    // page, and the end is already a page's last sector.
    const std::string cs = std::to_string(2 * page), ce = std::to_string(132 * page - 1);
    EXPECT_EQ(report([&] { qx_rgngp_show_table(td, 2); }),
              head + "0     No \n\n1     Yes  " + pad(s, 15) + " " + pad(e, 15) + " " + pad(cs, 15) + " " + pad(ce, 15) +
                  "\n    64   130         3           in   2 RGNs  2           in  62 RGNs\n");
}

}  // namespace
}  // namespace mgmt_test
