// The get command's reports on a small drive: two members, a fast vDrive of 32 pages and a slow one of
// 96, one tiered drive of 128 pages (126 of host data, two cache pages), with counters, queues and
// histories filled by hand. Expected texts are built from the report layouts, piece by piece.
#include <cstring>
#include <functional>
#include <string>

#include "mgmt_fixture.h"
#include "qx_ddf.h"
#include "qx_ddf_vmap.h"
#include "qx_get.h"
#include "qx_reports.h"
#include "qx_vmap.h"

using namespace mgmt_test;

namespace {

// The reports print fixed-width columns, so expected rows are put together from blanks and
// left-aligned fields instead of being typed out with counted spaces.
std::string spaces(size_t n) { return std::string(n, ' '); }
// Left-aligns `s` in `width` characters, as the %-Ns columns of a report do. Text longer than the
// width comes back whole, not cut, and the comparison before the subtraction keeps size_t from
// wrapping round to a huge blank count. So pad("0", 8) is a zero and seven blanks.
std::string pad(const std::string& s, size_t width) { return s + spaces(width > s.size() ? width - s.size() : 0); }
// Each search starts one character after the last hit, not after its end, so overlapping matches
// count too. Tests count rows with it by choosing a fragment that each row holds, and must add any
// title or header line that holds the same fragment.
size_t count_of(const std::string& text, const std::string& what) {
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) n++;
    return n;
}

// Shared by the LUN table tests and the system summary test, so a change to a column title is made
// here once. It is a plain pointer: it can be joined to a std::string with +, but not to another
// literal.
const char* kLunHead =
    "Host Luns:\n"
    " ID ST TYPE      NAME     PRODUCTID        SIZE     SECT RAM   FAST  RSVD  PAGE\n"
    "                                           GiB      SIZE CACHE PAGES PAGES SIZE\n"
    " ==============================================================================\n";

// Fixture that builds one tiered drive through the real create commands and then writes known
// counters into it. Tests change engine fields by hand, run a report and compare the text. Where a
// changed field would disturb a later step it is put back first, often before the expectations, so
// that a failed comparison leaves no altered state behind.
class Reports : public MgmtTest {
  public:
    // Set by SetUp and not owned here: `td` points into the engine's own drive array, so a write
    // through it is seen at once by the reports that are handed `z`.
    tdisk* td = nullptr;
    // The member behind the fast vDrive, bound first. Its 128 MiB are the 32 pages of 4 MiB that
    // tier 0 has.
    pdisk* pd0 = nullptr;
    // The member behind the slow vDrive: 384 MiB, which is 96 pages of 4 MiB.
    pdisk* pd1 = nullptr;

    // The order matters: members first, then a vDrive on each, then the tiered drive over both,
    // since each command names what the one before it made. The size checks at the end pin the
    // numbers that the expected texts are built on: 32 + 96 = 128 pages in all, of which 126 hold
    // host data, and 8192 sectors of 512 bytes make a 4 MiB page.
    void SetUp() override {
        MgmtTest::SetUp();
        start_service();  // the creation waits for its metadata
        pd0 = bind(128);
        pd1 = bind(384);
        // The comma expression sends the command, drops its reply and then compares the status it
        // left in last_rc. The first vDrive gets number 0 and the second number 1, which is what
        // v=0,1 refers to below.
        ASSERT_EQ((send("-c v r=15 d=0"), last_rc), 0);
        ASSERT_EQ((send("-c v r=15 d=1"), last_rc), 0);
        Reply r = send("-c t m=32 v=0,1");
        ASSERT_EQ(last_rc, 0) << r.text;
        // The first tiered drive takes slot 0. A failed assertion in SetUp makes the test
        // framework skip the test body, so no test runs on a drive with other sizes.
        td = &z->tdisks[0];
        ASSERT_EQ(td->maxpages, 128u);
        ASSERT_EQ(td->pages, 126u);
        ASSERT_EQ(td->vpages[0], 32u);
        ASSERT_EQ(td->vpages[1], 96u);
        ASSERT_EQ(td->pagesize, 8192u);
        // Comes last because it needs `td`. An assertion that fails inside it leaves just this
        // helper, but the framework still sees the fatal failure after SetUp and does not run the
        // test.
        fill();
    }

    // Known page counters, rigidities and map entries.
    void fill() {
        // One common rigidity of 100 (64h in the page map) gives the exceptions below something to
        // stand out from: page 4 with 10, and the locked pages 3 and 50, one in each tier.
        for (uint32_t tp = 0; tp < td->maxpages; tp++) ASSERT_EQ(qx_tpage_set_rigidity(td, tp, 100), 0);
        qx_tpage_set_rigidity(td, 4, 10);
        qx_tpage_set_rigidity(td, 3, QX_RIGIDITY_LOCKED);
        qx_tpage_set_rigidity(td, 50, QX_RIGIDITY_LOCKED);
        // Pairs of counter slot and value for page 1; the setter takes the value before the slot,
        // hence s[1], s[0]. In page map columns: slot 1 reads 5, slot 3 writes 2, slot 5 read
        // blocks 40h, slot 9 write blocks 10h, slots 11 and 13 the current activity 3 and 1, slot
        // 12 the time 1000.
        const uint32_t page1[][2] = {{1, 5}, {3, 2}, {5, 0x40}, {9, 0x10}, {11, 3}, {13, 1}, {12, 1000}};
        for (auto& s : page1) ASSERT_EQ(qx_set_tpage_stats(td, 1, s[1], s[0]), 0);
        // With page 1 this makes three touched pages, two in the fast tier and page 40 (28h) in
        // the slow one. Page 40 has 7 in the write counter, slot 3, and no reads.
        qx_set_tpage_stats(td, 2, 1, 1);
        qx_set_tpage_stats(td, 40, 7, 3);
        // The cache pages: cold in the fast tier, hot in the slow one.
        qx_tpage_set_tier(td, 126, 0);
        // Pages 126 and 127 lie past the 126 host pages. One in each tier is what gives the last
        // region of the region map test its 50%.
        qx_tpage_set_tier(td, 127, 1);
        // The page map, the promote queue and the policy report all print or compare against this
        // threshold, so changing it alters expectations in several tests.
        td->threshold = 20;
    }

    // Clears the engine's reply buffer first, so the returned text holds just what `report` wrote.
    // The report is a callable, so a test can store its status in a local variable through the
    // capture while the text comes back as the result.
    std::string run(const std::function<void()>& report) {
        qx_log_ret_clear(z);
        report();
        return qx_log_ret_text(z);
    }
    // Runs a report through the get command's dispatch instead of calling it directly, which also
    // tests how s, n and p reach it as value, count and page. Drive, device and LUN are all number
    // 0. The status is handed out only when `rc` is given, and the text is returned even for a
    // refused code.
    std::string get(int32_t code, uint32_t s = 0, uint32_t n = 0, uint32_t p = 0, int32_t* rc = nullptr) {
        qx_cmd_params cp = {};
        cp.get_code = code;
        cp.value = s;
        cp.count = n;
        cp.page = p;
        cp.tnum = 0;
        cp.devicenum = 0;
        cp.lun = 0;
        qx_log_ret_clear(z);
        int32_t r = qx_user_get_report(&cp, td);
        if (rc) *rc = r;
        return qx_log_ret_text(z);
    }
};

// The row of the drive's LUN up to the RAM-cache column: LUN 0, online, tDrive 0, an empty system name
// (8 blanks and one), the product id "T0" and the last digit of the drive's reference in 16 characters, size
// below 1 GiB, 512-byte sectors.
std::string product_id(const tdisk* td) { return "T0" + std::to_string(td->tref % 10); }
// Stops before the RAM column because the tests vary the columns from there on. LUN and drive
// number are fixed at 0, so a row for another LUN has to be written out in full.
std::string lun_row_start(const tdisk* td) {
    return std::string(" 0  ") + "OK " + "tDrive 0  " + spaces(9) + pad(product_id(td), 16) + " " + pad("0", 8) + " " +
           pad("512", 5);
}

}  // namespace

// Walks the columns that depend on drive state: the RAM cache size, the fast share, and whether
// the LUN has a row at all.
TEST_F(Reports, HostLunTableColumns) {
    // FAST: 32 fast pages of 126 is 25%; RSVD: init mode 0 has none; PAGE: 8192 sectors of 512 bytes.
    std::string row = lun_row_start(td) + "OFF   " + "25%    " + "--    " + "4M" + "\n";
    EXPECT_EQ(run([&] { qx_user_show_host_luns(z); }), kLunHead + row);

    // Both fields change together, so one run shows the cache column turning from OFF to 1G and
    // the fast share from 25% to dashes.
    td->ram_cache = 4;
    td->vpages[1] = 0;  // a slow tier without pages has no fast share to show
    EXPECT_EQ(run([&] { qx_user_show_host_luns(z); }), kLunHead + lun_row_start(td) + "1G    " + "--    " + "--    " +
                                                           "4M" + "\n");
    td->vpages[1] = 96;
    td->ram_cache = 0;

    uint8_t saved = z->hluns[0].status;
    // A LUN slot with this status is skipped, which leaves the header and no row.
    z->hluns[0].status = QX_NONE;
    EXPECT_EQ(run([&] { qx_user_show_host_luns(z); }), kLunHead);
    z->hluns[0].status = saved;
}

// Two rows are needed, and in this order: LUN 0 prints 25% first, then LUN 1 must print dashes. If
// the report kept the text of the earlier row, the second would show 25% as well.
TEST_F(Reports, HostLunFastColumnDoesNotCarryOverFromAnEarlierRow) {
    // A second drive slot standing in for a tiered drive whose slow tier has no pages, on LUN 1.
    tdisk saved_td;
    memcpy(&saved_td, &z->tdisks[1], sizeof saved_td);
    hlun saved_lun = z->hluns[1];
    // A byte copy, so slot 1 shares whatever pointers slot 0 holds. It may only be read by the
    // report, and the old bytes go back right after the run, before the expectations.
    memcpy(&z->tdisks[1], td, sizeof saved_td);
    z->tdisks[1].num = 1;
    z->tdisks[1].vpages[1] = 0;
    z->hluns[1] = z->hluns[0];
    z->hluns[1].lun = 1;
    // Ties LUN 1 to drive slot 1; with the copied value the row would describe drive 0 a second
    // time.
    z->hluns[1].t = 1;
    std::string text = run([&] { qx_user_show_host_luns(z); });
    memcpy(&z->tdisks[1], &saved_td, sizeof saved_td);
    z->hluns[1] = saved_lun;

    // The product id is computed from `td` because the copied slot carries the same reference, and
    // so the same last digit.
    std::string second = std::string(" 1  ") + "OK " + "tDrive 1  " + spaces(9) + pad(product_id(td), 16) + " " + pad("0", 8) +
                         " " + pad("512", 5) + "OFF   " + "--    " + "--    " + "4M\n";
    EXPECT_EQ(text, kLunHead + lun_row_start(td) + "OFF   25%    --    4M\n" + second);
}

// Fills the text fields to their edge to show that the report bounds them by width and not by a
// terminator, and that a drive the host cannot see is listed without its name.
TEST_F(Reports, PdriveTableShortNamesHiddenDrivesAndBoundedFields) {
    pd0->visible_to_host = 1;
    memset(pd0->name, 0, sizeof pd0->name);
    // The table drops the /dev/ part, so this prints as sdb in an 8-character column.
    memcpy(pd0->name, "/dev/sdb", 8);
    memcpy(pd0->product, "PRODUCT-ID-16CHR", 16);  // no terminator: the field is exactly full
    // Eight bytes are stored but the column shows the first four, R1.0.
    memcpy(pd0->rev, "R1.0XXXX", 8);
    // The two sector columns print in hex, so 10h and 40000h appear as 10 and 40000. The size
    // column is maxaddr in GiB: 2 * kGiB prints as 2.
    pd0->free_size = 0x10;
    pd0->cfg_size = 0x40000;
    pd0->maxaddr = 2 * kGiB;
    pd1->visible_to_host = 0;
    std::string text = run([&] { qx_user_show_pdrives(z); });
    std::string head = std::string("pDrives:\n") +
                       " ID ST T  V  NAME     PRODUCTID        REV  SECTORS     SECTORS     SIZE\n"
                       "                                            AVAIL       USED        GiB\n"
                       " =======================================================================\n";
    // slot 0, state 2, drive 0, one partition of vDrive 0
    std::string row0 = std::string(" 0  2  ") + "0  " + "0  " + "sdb      " + "PRODUCT-ID-16CHR " + "R1.0 " +
                       pad("10", 12) + pad("40000", 12) + pad("2", 8) + "\n";
    // Fatal on purpose: substr below starts at head.size() and would throw if the text were
    // shorter than the header.
    ASSERT_EQ(text.substr(0, head.size()), head);
    EXPECT_EQ(text.substr(head.size(), row0.size()), row0);
    EXPECT_NE(text.find(" 1  2  0  1  hidden   "), std::string::npos) << text;
}

// Checks that a member's whole line, name included, reaches the reply, and that a member moves to
// another group when its status changes.
TEST_F(Reports, AttachedDevicesCarryTheNameInTheReplyLine) {
    memcpy(pd0->vendor, "VENDOR08", 8);
    memcpy(pd0->product, "PRODUCT-ID-16CHR", 16);
    memcpy(pd0->rev, "R1.0XXXX", 8);
    memset(pd0->name, 0, sizeof pd0->name);
    memcpy(pd0->name, "mem0", 4);
    pd0->maxaddr = 2 * kGiB;
    // The expected line has this reference written into it as 1h, so the test stops here if the
    // first bound member has another one.
    ASSERT_EQ(pd0->ref, 1u);
    std::string text = run([&] { qx_user_show_attached_devices(z); });
    std::string line = std::string("00:00:00 ") + "VENDOR08 " + "PRODUCT-ID-16CHR " + "R1.0 " + "mem0" +
                       "    2GiB 1h s=2 " + "\n";
    EXPECT_TRUE(text.starts_with("Attached Physical Devices [p:v:t]:\n Configured in tDrive:\n")) << text;
    EXPECT_NE(text.find(line), std::string::npos) << text;
    EXPECT_NE(text.find(" Configured in standalone vDrive:\n  No vDrives defined\n"), std::string::npos);
    EXPECT_NE(text.find(" Unconfigured:\n  No un-configured pDrives found:\n"), std::string::npos);

    // Taking the status down from configured moves the drive to the last group and changes s=2 to
    // s=1. The vDrive on it still exists, so the status is put back at the end.
    pd1->status = QX_PD_INITIALISED;  // unconfigured: the bus and media close the line
    pd1->type = QX_BUS_PCI;
    pd1->media = QX_MEDIA_SSD;
    text = run([&] { qx_user_show_attached_devices(z); });
    EXPECT_NE(text.find("3h s=1 PCI  SSD\n"), std::string::npos) << text;
    pd1->status = QX_PD_CONFIGURED;
}

// The same flags word gives a warning line for 40h and an error line for 1h. Flags are then
// cleared because the detail view prints them too, as BitFlags = 0.
TEST_F(Reports, TdriveTableWarningsErrorsAndDetail) {
    td->flags = 0x40;
    std::string text = run([&] { qx_user_show_tdrives(z, 0); });
    EXPECT_NE(text.find(" ^-- Warnings Detected code=0x40\n"), std::string::npos) << text;
    td->flags = 0x1;
    text = run([&] { qx_user_show_tdrives(z, 0); });
    EXPECT_NE(text.find(" ^-- Errors Detected code=0x1\n"), std::string::npos) << text;
    td->flags = 0;

    text = run([&] { qx_user_show_tdrives(z, 4); });
    EXPECT_NE(text.find("     Errors: 0, BitFlags = 0\n"
                        "             VMAP = 0, VMAP Chk = 0\n"
                        "             Out of range = 0, PR Errors = 0, Promote = 0 Corrected Promotes = 0\n" +
                        std::string(75, '-') + "\n"),
              std::string::npos)
        << text;
    text = run([&] { qx_user_show_tdrives(z, 1); });
    EXPECT_EQ(text.substr(0, 16), "tDrive Summary:\n");
    EXPECT_NE(text.find("vDrives=0,1\n"), std::string::npos);
}

TEST_F(Reports, RegionPageMapTakesEachRegionOfItsOwnSize) {
    // Three pages a region: 42 regions of 3 and a last one of the two cache pages, one page per tier.
    uint32_t size = td->pregion_size, numpr = td->numpr, last = td->pregion_last_size;
    // These three must agree with the page count: 42 regions of 3 pages and one of 2 make 126 + 2
    // = 128. With a last region of 3 pages the report would read page 128, one past the map.
    td->pregion_size = 3;
    td->numpr = 43;
    td->pregion_last_size = 2;
    td->pageregionlaweight[42] = 7;
    // The last argument picks the form: 1 gives comma-separated lines, 0 the table. Both runs come
    // before the region fields are put back, and the expectations after.
    std::string csv = run([&] { qx_user_show_region_pagemap(td, 0, 1); });
    std::string table = run([&] { qx_user_show_region_pagemap(td, 0, 0); });
    td->pregion_size = size;
    td->numpr = numpr;
    td->pregion_last_size = last;
    td->pageregionlaweight[42] = 0;

    EXPECT_TRUE(csv.starts_with("tDrive Pagemap, 0\nNumber of pages per region, 3\n"
                                "Region,Percent Fast,Fast Pages,Slow Pages,Weight\n"))
        << csv;
    EXPECT_NE(csv.find("\n0,100,3,0,0\n"), std::string::npos);  // pages 0-2: fast
    EXPECT_NE(csv.find("\n11,0,0,3,0\n"), std::string::npos);   // pages 33-35: slow
    EXPECT_TRUE(csv.ends_with("\n42,50,1,1,7\n")) << csv;  // one of its two pages is fast
    // table form: region 42 stands alone on the last line, 50% and weight 7
    EXPECT_TRUE(table.ends_with("\n[42]" + std::string(" ") + " 50%" + " " + " " + pad("1", 8) + pad("1", 8) + " " +
                                pad("7", 12) + "\n"))
        << table;
}

// Puts a failed member beside a good one, so that both outcomes show in one report.
TEST_F(Reports, VmapCheckSetsEachRecordedSumAgainstTheDrives) {
    pd0->vmap_chksum_errors = 1;
    // The four values all differ, so a swapped pair would show. The page sums lie above 32 bits:
    // cut to 32 bits, 2200000000h and 4400000000h would both print as 0.
    pd0->vmap_vdev_sum = 0x11;
    pd0->vmap_vpage_sum = 0x2200000000ull;
    td->vdevchk = 0x33;
    td->vpagechk = 0x4400000000ull;
    std::string text = run([&] { qx_user_check_vmaps(td, 1); });
    EXPECT_EQ(text, "Checking tDrive[0], pDrive[0] vmap for errors...\n"
                    "Error - p[0] tDrive[0] vmap validation failed with checksum errors\n"
                    "  Checksum Dev : 11h vs 33h\n"
                    "  Checksum Page: 2200000000h vs 4400000000h\n"
                    "Checking tDrive[0], pDrive[1] vmap for errors...\n"
                    "tDisk[0] vmaps validated OK on pDisk[1]\n");
    pd0->vmap_chksum_errors = 0;
}

// A partition's start is found by looking for the drive's reference in the vDrive's member list
// and taking the base at that place. Partition number and place differ here (partition 1, place
// 2), so using the partition number as index would print 1000h instead of 2000h.
TEST_F(Reports, PartitionsUseTheMembersPlaceInTheVdrive) {
    vdisk* slow = &z->vdisks[1];
    vdisk saved = *slow;
    uint32_t parts = pd0->numparts, vnum1 = pd0->vnum[1];
    // pd0's second partition is the third member of the slow vDrive
    slow->disk_map[1] = 0x7777;
    // The place that has to be found. Place 1 before it holds a reference that neither member has,
    // with a base of its own as a decoy.
    slow->disk_map[2] = pd0->ref;
    slow->disk_base[1] = 0x1000;
    slow->disk_base[2] = 0x2000;
    pd0->numparts = 2;
    pd0->vnum[1] = 1;
    std::string all = run([&] { qx_user_show_partitions(z, pd0); });
    std::string one = run([&] { qx_user_show_partition(z, pd0, 1); });
    std::string range = run([&] { qx_user_show_partition(z, pd0, 16); });
    *slow = saved;
    pd0->numparts = parts;
    pd0->vnum[1] = vnum1;

    std::string head = std::string("Disk 0 Partition Info:\n") +
                       "PART VDISK START_LBA        END_LBA          SIZE            SIZE\n"
                       "                                                             GiB\n" +
                       std::string(67, '=') + "\n";
    std::string row0 = pad("0", 4) + " " + pad("0", 5) + " " + pad("0", 16) + " " + pad("3ffff", 16) + " " +
                       pad("40000", 16) + " 0\n";
    // The last LBA is start + size - 1: 2000h + C0000h - 1 = C1FFFh. The size is 384 MiB, which
    // prints as 0 whole GiB.
    std::string row1 = pad("1", 4) + " " + pad("1", 5) + " " + pad("2000", 16) + " " + pad("c1fff", 16) + " " +
                       pad("c0000", 16) + " 0\n";
    EXPECT_EQ(all, head + row0 + row1);
    EXPECT_EQ(one, "v=1 base_lba=2000 last_lba=C1FFF vsize=C0000 (0 GiB)\n");
    // Partition numbers run from 0 to 15, so 16 is the first one refused.
    EXPECT_EQ(range, "*** Error, partition 16 out of range (max=16)\n");

    pd1->numparts = 0;
    EXPECT_EQ(run([&] { qx_user_show_partitions(z, pd1); }), "No partitions exist on this disk:\n");
    pd1->numparts = 1;
}

// Compares the report with a separate lookup of each vpage, so neither is trusted alone, and then
// checks the argument limits and the cap on printed lines.
TEST_F(Reports, MissingVpagesAgreeWithTheSearchOfEachVpage) {
    // tpage 5 takes vpage 7 as well: fast vpage 5 is held by no page
    ASSERT_EQ(qx_tpage_set_vpage(td, 5, 7), 0);
    // First vpage 0 with count 0 searches the whole tier. Vpage 7 is now held twice, by tpages 5
    // and 7, and that is not reported: only a vpage without a holder is missing.
    std::string text = run([&] { qx_user_show_missing_vpages(td, 0, 0, 0); });
    EXPECT_EQ(text, "tDrive[0]: Searching for missing vpage in tier 0 starting at vpage 0h in vmap ...\n"
                    "tier 0 vpage 5h missing ...\n");
    for (uint32_t tier = 0; tier < 2; tier++) {
        std::string t = run([&] { qx_user_show_missing_vpages(td, 0, tier, 0); });
        for (uint32_t vp = 0; vp < td->vpages[tier]; vp++) {
            char line[64];
            snprintf(line, sizeof line, "tier %u vpage %Xh missing ...\n", tier, vp);
            // The lookup answers maxpages, one past the last valid tpage, when no page holds the
            // vpage.
            bool missing = qx_find_tpage_by_vpage(td, vp, tier) == (int32_t)td->maxpages;
            EXPECT_EQ(t.find(line) != std::string::npos, missing) << "tier " << tier << " vpage " << vp;
        }
    }
    // first 0x10, count 0x20: vpages 0x10-0x2F of the slow tier; vpage 0 is the only slow one missing
    text = run([&] { qx_user_show_missing_vpages(td, 0x10, 1, 0x20); });
    // With a count given, the header names the range instead of the start alone. No missing line
    // follows, because the vpages from 10h to 2Fh each have a holder.
    EXPECT_EQ(text, "tDrive[0]: Searching for missing vpage in tier 1: from vpage 10h for 32 pages ...\n");

    int32_t rc = 0;
    text = run([&] { rc = qx_user_show_missing_vpages(td, 0, 2, 0); });
    EXPECT_EQ(rc, -1);
    EXPECT_NE(text.find("Error, tier 2 out of range.\n"), std::string::npos);
    // The fast tier has 20h vpages, numbered 0 to 1Fh, so a start of 20h is refused although the
    // message gives 20h as the maximum.
    text = run([&] { rc = qx_user_show_missing_vpages(td, 0x20, 0, 0); });
    EXPECT_EQ(rc, -1);
    EXPECT_NE(text.find("Error, vpage 20h out of range. Max is 20h\n"), std::string::npos);

    // 168 missing vpages of a tier reported larger than its map: 128 lines, then the stop line
    td->vpages[0] = 200;
    // The search starts at 20h, past the real pages, so vpages 32 to 199 are all missing: 200 - 32
    // = 168. The same start was refused a moment ago, when the tier still had its true size.
    text = run([&] { rc = qx_user_show_missing_vpages(td, 0x20, 0, 0); });
    td->vpages[0] = 32;
    EXPECT_EQ(rc, -1);
    EXPECT_EQ(count_of(text, "missing ...\n"), 128u);
    // The stop line is 47 characters long with its newline, so this compares the very end of the
    // text.
    EXPECT_EQ(text.substr(text.size() - 47), "Max print limit reached ... stopped searching.\n");
    qx_tpage_set_vpage(td, 5, 5);
}

// Three pieces come from 300h sectors at 100h a piece. They lie in one page, since a page is 2000h
// sectors, and the amount left falls 200h, 100h, 0.
TEST_F(Reports, HostIoPagesOfAVdriveInTransferPieces) {
    vdisk* fast = &z->vdisks[0];
    ASSERT_EQ(z->default_max_transfer_size, 0x20000u);  // 256 sectors of 512 bytes
    std::string text = run([&] { qx_user_show_host_io_pages(fast, 0, 0x300); });
    std::string expect = std::string("Host IO StartPage: 0h EndPage: 0h Numpages: 1h\n") +
                         "NOTE: following assumes a device IO maximum device transfer size of 20000h (131072) sectors\n" +
                         " hPage    vPage    vLBA        pDisk dPage    pLBA/Size/Left\n" +
                         " " + pad("0", 8) + " " + pad("0", 8) + " " + pad("0", 11) + " " + pad("0", 5) + " " +
                         pad("0", 8) + " 0/100/200\n" +
                         " " + pad("0", 8) + " " + pad("0", 8) + " " + pad("100", 11) + " " + pad("0", 5) + " " +
                         pad("0", 8) + " 100 100 100\n" +
                         " " + pad("0", 8) + " " + pad("0", 8) + " " + pad("200", 11) + " " + pad("0", 5) + " " +
                         pad("0", 8) + " 200 100 0\n";
    EXPECT_EQ(text, expect);

    // A transfer size below one sector gives no pieces: said once, not walked forever.
    z->default_max_transfer_size = 256;
    int32_t rc = 0;
    text = run([&] { rc = qx_user_show_host_io_pages(fast, 0, 0x300); });
    z->default_max_transfer_size = 0x20000;
    // The refusal comes after the header and column titles are out, which is why the text is
    // compared by its ending.
    EXPECT_EQ(rc, -22);
    EXPECT_TRUE(text.ends_with("pLBA/Size/Left\nError, transfer size of 256 bytes is below one sector: no pieces\n"))
        << text;
}

// An entry of a history block is four 64-bit words: reads and writes for the IO report, then two
// for the MB report. Entry 1 therefore starts at word 4, and each report must pick its own pair.
TEST_F(Reports, CounterHistoriesReadOnlyWhatTheBlocksHold) {
    uint64_t* fast = reinterpret_cast<uint64_t*>(td->vdisk_counter_history[0]);
    uint64_t* slow = reinterpret_cast<uint64_t*>(td->vdisk_counter_history[1]);
    // The copies below write through both pointers, so a missing block has to end the test here.
    ASSERT_TRUE(fast && slow);
    const uint64_t f1[4] = {0x11, 0x12, 0x13, 0x14}, s1[4] = {0x21, 0x22, 0x23, 0x24};
    memcpy(fast + 4, f1, sizeof f1);
    memcpy(slow + 4, s1, sizeof s1);
    // The position marks row 1 with an asterisk. Setting the engine timer fixes the 1000ms in the
    // title.
    td->hist_pos = 1;
    td->hist_size = 512;
    z->timer = 1000;
    std::string io = run([&] { qx_user_show_io_counter_history(td, 2); });
    std::string mb = run([&] { qx_user_show_mb_counter_history(td, 2); });
    std::string zero16 = pad("", 15) + "0";
    // Values stand right-aligned in 16 characters, unlike the left-aligned columns that `pad`
    // builds.
    auto word = [](const char* hex) { return spaces(16 - strlen(hex)) + hex; };
    EXPECT_EQ(io, std::string("tDrive[0] vDrive IOs Counter History (size=512, interval=1, 1000ms, wrap=0, new=0):\n") +
                      "  totalreads = 0  totalwrites = 0 totalblocks = 0 (from tDisk creation)\n"
                      "     Fast Tier                         Slow Tier \n"
                      " idx reads----------- writes---------- reads----------- writes----------\n" +
                      " 0   " + zero16 + " " + zero16 + " " + zero16 + " " + zero16 + " \n" + "*1   " + word("11") +
                      " " + word("12") + " " + word("21") + " " + word("22") + " \n" + "* - next\n");
    EXPECT_NE(mb.find("*1   " + word("13") + " " + word("14") + " " + word("23") + " " + word("24") + " \n"),
              std::string::npos)
        << mb;
    EXPECT_NE(mb.find("     Fast Tier                         Slow Tier\n"), std::string::npos);

    // A recorded size past the 512 entries the blocks hold shows those 512.
    td->hist_size = 5000;
    // A count of 0 shows the whole history. Rows and the tier title end in a blank before the
    // newline, so they are counted together: 512 + 1. The missing row 512 shows that reading
    // stopped at the end of the block.
    io = run([&] { qx_user_show_io_counter_history(td, 0); });
    td->hist_size = 512;
    EXPECT_EQ(count_of(io, " \n"), 512u + 1u);  // the rows and the slow-tier title
    EXPECT_NE(io.find("\n 511 "), std::string::npos);
    EXPECT_EQ(io.find("\n 512 "), std::string::npos);
}

// Fixes the clock so that the header can be compared exactly, then checks one full row, the end of
// the map, the limit on rows and the filter for locked pages.
TEST_F(Reports, PageMapRowsAndRange) {
    // 86400 + 3600 + 60 + 1 = 90061 seconds. The reset time of 61000 ms is 1 minute and 1 second.
    z->clock_ms = 90061000;  // 1 day, 1 hour, 1 minute, 1 second
    z->cnt_reset_time = 61000;
    std::string head = std::string("Page Map (max = 80h):\n") + "Threshold Value: 20 (14h)\n" +
                       "Current System Timer Value: 90061000 ms\n" + "Time Running : 1d:1h:1m:1s\n" +
                       "Time Stats Last Reset : 0d:0h:1m:1s\n";
    std::string columns =
        " tPage   Tier vPage    RDs      WRs      RDBLKs   WRBLKS   CURACT-R CURACT-W TIME(ms) Ri Hr LBA(hex)\n";
    // page 1: fast vpage 1, counters 5, 2, 40h, 10h, activity 3 and 1, time 1000, rigidity 100 (64h)
    std::string row1 = std::string(" ") + pad("1", 8) + " " + "0" + "   " + pad("1", 7) + "  " + pad("5", 8) + " " +
                       pad("2", 8) + " " + pad("40", 8) + " " + pad("10", 8) + " " + pad("3", 8) + " " + pad("1", 8) +
                       " " + pad("1000", 8) + " " + "64" + " " + "0 " + " " + "2000" + "\n";
    // The arguments are first page, number of pages and filter. The LBA in the row is page number
    // times page size, 1 * 2000h.
    EXPECT_EQ(run([&] { qx_user_show_page_map(td, 1, 1, 0); }), head + columns + row1 + "* - cache page base: 7Eh\n");

    // from maxpages - 2: two rows, the first of them the cache page base
    std::string two = run([&] { qx_user_show_page_map(td, 126, 64, 0); });
    EXPECT_EQ(count_of(two, "\n*7e      "), 1u);
    EXPECT_EQ(count_of(two, "\n 7f      "), 1u);
    int32_t rc = 0;
    // The limit applies to the number asked, not to the rows that would come out: 65 from page 126
    // is refused although two pages remain. The header is printed before the check.
    std::string none = run([&] { rc = qx_user_show_page_map(td, 126, 65, 0); });
    EXPECT_EQ(rc, -22);
    EXPECT_EQ(none, head + "Error, 65 pages asked, the report shows at most 64 - nothing shown\n");
    // filter 1: only the locked pages 3 and 50 of the range
    std::string locked = run([&] { qx_user_show_page_map(td, 0, 64, 1); });
    // A locked page prints its rigidity as fe. Page 3 is in the fast tier and page 50 in the slow
    // one, so the filter is seen to work on both.
    EXPECT_EQ(count_of(locked, " fe "), 2u);
}

// The second argument limits what is listed and not what is counted, so the totals stay the same
// whether 0 or 2 entries are asked.
TEST_F(Reports, PageListsCountEveryPage) {
    EXPECT_EQ(run([&] { qx_user_show_touched_pages(td, 0); }),
              "tDrive[0]: Getting touched pages ...\n\nTotal touched page count = 3 (3h) 2%\n");
    EXPECT_EQ(run([&] { qx_user_show_touched_pages(td, 2); }),
              "tDrive[0]: Getting touched pages ...\n{1}{2}\nTotal touched page count = 3 (3h) 2%\n");
    // Page 4 is the one with a rigidity that is neither the common 100 nor locked, so the two
    // locked pages must not show up in this total.
    EXPECT_EQ(run([&] { qx_user_show_rigid_pages(td, 5); }),
              "tDrive[0]: Getting rigid pages ...\n{4}\nTotal rigid page count = 1 (1h)\n");
    // 1 locked page of 32 fast (3%), 1 of 96 slow (1%), each 4 MiB
    EXPECT_EQ(run([&] { qx_user_show_locked_pages(td, 10); }),
              "tDrive[0]: Searching for locked pages ...\n{0:3}{1:32}\nTotal Lock Pages: 2 (2h)\n"
              "Fast Tier Locked Pages: 4 MiB [3%] 1 (1h) out of max 32 (20h)\n"
              "Slow Tier Locked Pages: 4 MiB [1%] 1 (1h) out of max 96 (60h)\n");
    // 17 entries a line
    for (uint32_t tp = 10; tp < 30; tp++) qx_set_tpage_stats(td, tp, 1, 1);
    std::string many = run([&] { qx_user_show_touched_pages(td, 256); });
    EXPECT_NE(many.find("{1}{2}{A}{B}{C}{D}{E}{F}{10}{11}{12}{13}{14}{15}{16}{17}{18}\n{19}"), std::string::npos)
        << many;
}

// Fills the promote history and the promote queue by hand and reads the history through two
// reports: one goes through the slots in stored order, the other goes back from the newest.
TEST_F(Reports, PromoteHistoryQueueAndRecentPromotes) {
    qx_promote_history& h = td->promote_hist;
    ASSERT_TRUE(h.entries);
    // An entry whose two page words equal maxpages is empty; it prints as 80h. Clearing the whole
    // ring first makes the third row predictable.
    for (uint32_t e = 0; e < h.hdepth; e++) h.entries[e * QX_HIST_WORDS] = h.entries[e * QX_HIST_WORDS + 2] = td->maxpages;
    // Two entries of seven words, in the order of the history report's columns. The second entry
    // starts at word 7 of the flat array.
    const uint32_t e0[7] = {0x21, 1, 0x3, 3, 0x10, 0x20, 0x30}, e1[7] = {0x22, 2, 0x4, 4, 0x11, 0x21, 0x31};
    memcpy(&h.entries[0], e0, sizeof e0);
    memcpy(&h.entries[7], e1, sizeof e1);
    // The index counts words, not entries: two entries of QX_HIST_WORDS leave slot 2 as the next
    // to be written, the one marked with an asterisk.
    h.history_index = 2 * QX_HIST_WORDS;
    td->count = 2;

    std::string empty_next = std::string("*[ 2] ") + "     80   " + "  0       " + "     80   " + "  0 " + "      0   " +
                             "      0    " + "      0\n";
    EXPECT_EQ(run([&] { qx_user_show_promote_history(td, 3); }),
              std::string("Promote History (Q size=128):\n") +
                  "idx    ma_page ma_val <-> la_page  la_val  ma_reads  ma_writes  ma_blks\n" +
                  " [ 0]      21     1             3     3      10        20         30\n" +
                  " [ 1]      22     2             4     4      11        21         31\n" + empty_next +
                  "* - next update\n");
    // Five are asked, but the drive's promote count is 2, so two are shown, newest first. This
    // report labels the same seven words with other column titles.
    EXPECT_EQ(run([&] { qx_user_show_recent_promotes(td, 5); }),
              std::string("Total Promote Count: 2   Maxpages: Ox80(128)  Pages Requested: 5\n") +
                  "Last 2  Promote History Entries:\n" +
                  "idx  ma_page ma_vpage <-> la_page  la_vpage  h_vpage  c_vpage\n" +
                  "[ 1]      22         2         4         4         11        21         31\n" +
                  "[ 0]      21         1         3         3         10        20         30\n");
    // The count decides, not the ring: with a count of 0 nothing is listed, although both entries
    // are still stored.
    td->count = 0;
    EXPECT_EQ(run([&] { qx_user_show_recent_promotes(td, 5); }), "Total Promote Count is zero\n");

    // queue: row 0 a slow page 40 against the fast page 1; row 1 empty
    qx_promote_q& q = td->promote_q;
    // Page 40 prints as 28h with the 0 reads and 7 writes that fill() gave it. On the other side,
    // page 1 shows 50h blocks, its 40h read and 10h write blocks added up.
    q.ma_tpages[0] = 40;
    q.ma_weights[0] = 9;
    q.la_tpages[0] = 1;
    q.la_weights[0] = 2;
    // A queue slot is empty when its page is maxpages. The row then prints dashes, zero counters
    // and ff for the rigidity.
    q.la_tpages[1] = td->maxpages;
    q.la_weights[1] = QX_NO_REF;
    std::string text = run([&] { qx_user_show_promote_queue(td, 0, 2); });
    std::string row0 = std::string(" ") + " 0] " + pad("28", 7) + " " + pad("9", 4) + " " + pad("0", 5) + " " +
                       pad("7", 5) + " " + pad("0", 8) + " " + "64" + "| " + pad("1", 7) + " " + pad("2", 4) + " " +
                       pad("5", 5) + " " + pad("2", 5) + " " + pad("50", 8) + " " + "64" + "\n";
    std::string row1 = std::string(" ") + " 1] " + "------- " + "---  " + pad("0", 5) + " " + pad("0", 5) + " " +
                       pad("0", 8) + " " + "ff" + "| " + "------- " + "---  " + pad("0", 5) + " " + pad("0", 5) + " " +
                       pad("0", 8) + " " + "ff" + "\n";
    EXPECT_NE(text.find("  Promote Threshold      : 20\n"), std::string::npos) << text;
    EXPECT_NE(text.find(std::string(79, '=') + "\n" + row0 + row1), std::string::npos) << text;
}

// Regions are printed two to a line, so three regions test the line with an empty right half,
// which ends without the separator.
TEST_F(Reports, RegionCountsInPairs) {
    td->pageregionreads[0] = 0x10;
    td->pageregionwrites[2] = 0x20;
    std::string text = run([&] { qx_user_show_region_io_counts(td, 0, 3); });
    std::string expect = std::string("tDrive[0] Page Region IO Counts\n") + "   Touched Regions     : " +
                         "0\n" + "   Page Region Size    : 2 (2) pages (0GiB per region)\n" +
                         "   Promote Pool Region : " + std::to_string(td->curprregion) + "\n" +
                         "RGN RDs------------- WRs------------- | RGN RDs------------- WRs-------------\n" +
                         pad("0", 3) + " " + pad("10", 16) + " " + pad("0", 16) + " | " + pad("1", 3) + " " +
                         pad("0", 16) + " " + pad("0", 16) + "\n" + pad("2", 3) + " " + pad("0", 16) + " " +
                         pad("20", 16) + "\n";
    td->touched_pregion_bits = 0;
    EXPECT_EQ(text, expect);
    // a count above the regions shows all 64: 32 lines of pairs
    EXPECT_EQ(count_of(run([&] { qx_user_show_region_io_counts(td, 0, 65); }), " | "), 33u);
}

// The first index of size_hist is the size class, from up to 4K at 0 to above 1M at 7. The second
// is the column, so the 3 must appear on the left of the first row and the 4 on the right of the
// last.
TEST_F(Reports, StatisticsAndErrorCounts) {
    td->size_hist[0][0] = 3;
    td->size_hist[7][1] = 4;
    td->trim_count = 9;
    std::string text = run([&] { qx_user_show_io_stats(z, td, 0); });
    EXPECT_NE(text.find(" <=4K            " + pad("3", 28) + " " + pad("0", 28) + "\n"), std::string::npos) << text;
    EXPECT_NE(text.find("  >1M            " + pad("0", 28) + " " + pad("4", 28) + "\n\ntDrive[0] Host Total Trim Commands: 9\n"),
              std::string::npos);
    EXPECT_EQ(count_of(text, "  Host IOs      : "), 2u);  // one member in each tier

    pd0->vmap_chksum_total = 6;
    pd0->host_io_port_resets = 2;
    text = run([&] { qx_user_show_pdisk_errors(pd0); });
    // The error report has a fixed number of lines whatever the counters hold, so a counter added
    // to it changes this number.
    EXPECT_EQ(count_of(text, "\n"), 24u);
    EXPECT_NE(text.find("  vmap checksum total : 6\n"), std::string::npos);
    EXPECT_EQ(text.substr(text.size() - 26), "  hostio port reset   : 2\n");
}

// The warning and the table header are searched as one string. That proves the order, and that
// nothing stands between them.
TEST_F(Reports, SystemSummaryWarnsBeforeTheLunTableWhenTieringIsOff) {
    z->tiering = 0;
    std::string text = run([&] { qx_user_show_system_summary(z); });
    // Tiering is switched for the whole engine and not for one drive, so it is turned back on
    // before any expectation can fail.
    z->tiering = 1;
    std::string warn = std::string(51, '-') + "\n** Warning - Global Tiering Currently Turned OFF **\n" +
                       "   Use --promote on to turn back on ....\n" + std::string(51, '-') + "\n";
    EXPECT_EQ(text.substr(0, 37), "Host Ostrafold Engine, Version 2.1.22");
    EXPECT_NE(text.find("  Global Tiering      : Disabled\n"), std::string::npos);
    EXPECT_NE(text.find("\n\n" + warn + kLunHead), std::string::npos) << text;
}

// Checks the way from code to report, not the layouts: each code has to reach the right function
// with the right arguments. The other tests compare the full texts.
TEST_F(Reports, GetCodesRunTheirReports) {
    EXPECT_EQ(get(12).substr(0, 11), "Host Luns:\n");
    // With s=1 this code writes nothing, whereas s=0 gives the LUN table.
    EXPECT_EQ(get(12, 1), "");
    EXPECT_EQ(get(9, 1).substr(0, 35), "Attached Physical Devices [p:v:t]:\n");
    // code 141 takes the tier from the low byte of s
    ASSERT_EQ(qx_tpage_set_vpage(td, 5, 7), 0);
    // 100h has a low byte of 0, so tier 0 is searched. Taken whole, the value would be an
    // out-of-range tier.
    EXPECT_EQ(get(141, 0x100, 0, 0), "tDrive[0]: Searching for missing vpage in tier 0 starting at vpage 0h in vmap ...\n"
                                     "tier 0 vpage 5h missing ...\n");
    qx_tpage_set_vpage(td, 5, 5);
    EXPECT_EQ(get(147, 0), "tDrive[0]: Getting touched pages ...\n\nTotal touched page count = 3 (3h) 2%\n");
    EXPECT_EQ(get(181).substr(0, 25), "pDrive[0] Error Counts:\n ");
    int32_t rc = 0;
    get(7, 0, 65, 0, &rc);
    // The limit of 64 rows belongs to the page map report; its status has to come through the
    // dispatch unchanged.
    EXPECT_EQ(rc, -22);
    EXPECT_EQ(get(300, 0, 0, 0, &rc), "");
    // A code that has no report is refused with a status and adds no text of its own.
    EXPECT_EQ(rc, QX_ERROR_INVALID);
}

// The last argument turns on the check lines, which set the sums over the vDrives beside the
// drive's own figures. Here 20h + 60h = 80h pages and 40000h + C0000h = 100000h sectors.
TEST_F(Reports, DeviceTreeWithChecks) {
    std::string text = run([&] { qx_user_show_device_tree(z, 0, 1); });
    EXPECT_TRUE(text.starts_with("Device Tree Summary: numt=1 numv=2 nump=2\n\n tDrive[0]: ")) << text;
    char sums[160];
    // the two vDrives' pages (32 + 96) and sizes (40000h + C0000h sectors) against the drive's own
    snprintf(sums, sizeof sums, " ~~ tDrive Checks: tvpages=80h (tmaxp=80h) tvsize=100000h (tsize=%llXh)\n",
             (unsigned long long)td->usedsize);
    // The check line closes the report, so comparing the ending also proves that no text follows
    // it.
    EXPECT_TRUE(text.ends_with(sums)) << text;
    EXPECT_NE(text.find("  +> Fast Tier [tV0]: vDrive[0]: ref=1h\n     cfg_size=40000h pages=20h tvpages[0]=20h\n"),
              std::string::npos);
    EXPECT_NE(text.find("  +> Slow Tier [tV1]: vDrive[1]: ref=2h\n"), std::string::npos);
    EXPECT_NE(text.find("    +> vp[0]: pDrive[1]: "), std::string::npos);
    EXPECT_EQ(count_of(text, "  +> Disk Size={ "), 2u);

    // A drive number without a drive still gets the summary line first, and then one line saying
    // so.
    EXPECT_EQ(run([&] { qx_user_show_device_tree(z, 3, 0); }),
              "Device Tree Summary: numt=1 numv=2 nump=2\ntDrive[3] is not configured\n");
}

// The report receives a bare pointer without a length, so the vector has to hold as many entries
// as the report walks.
TEST_F(Reports, DecodedPdEntriesSkipBlankOnes) {
    std::vector<ddf_pd_entry> entries(127);
    // An entry of all FFh bytes counts as blank. Of the 127, entry 2 is filled in afterwards and
    // is the one line expected.
    for (auto& e : entries) memset(&e, 0xFF, sizeof e);
    // The 24 bytes fill the field with no terminator, so the report must stop by width. The
    // control byte in fifth place has to come out as a blank.
    memcpy(entries[2].guid, "GUID\x01-24-CHARACTERS-XXXX", 24);
    entries[2].ref = 0xABC;
    entries[2].type = 0x2002;
    entries[2].state = 1;
    entries[2].cfg_size = 0x40000;
    EXPECT_EQ(run([&] { qx_user_show_ddf_pd_entries(entries.data()); }),
              "Active PD Entries:\n [2] ref=abc type=2002 state=1 cfgsize=40000h: GUID -24-CHARACTERS-XXXX\n\n");
}

// First makes the member's stored map equal to the one in memory, so that a single changed entry
// later is the one difference the report can find.
TEST_F(Reports, StoredPageMapAgainstMemory) {
    // the member's stored map written to match the memory: no deltas
    for (uint32_t tp = 0; tp < td->maxpages; tp++) {
        // The stored map keeps a lock flag and not the full rigidity, so the value is reduced to
        // locked or not before it is written.
        uint32_t lock = qx_tpage_read_rigidity(td, tp) == QX_RIGIDITY_LOCKED;
        ASSERT_EQ(qx_ddf_update_vmap_entry_pdisk(td, pd0, tp, 0, lock, (uint32_t)qx_tpage_get_tier(td, tp),
                                                 qx_tpage_get_vpage(td, tp)),
                  0);
    }
    std::string head = std::string("Delta DDF Page Map on pDisk[0] (maxpages = 80h):\n") +
                       "         |------ RAM ------|------------------- DDF ----------------|\n" +
                       " tPage    vDev vPage   Rig  vDev vPage    lock vmap     vBaseLBA(hex)\n";
    EXPECT_EQ(run([&] { qx_user_show_ddf_map_delta(z, pd0, 0, 0); }), head + "Total deltas found = 0\n");
    // page 9 stored as vpage 33h: one delta
    ASSERT_EQ(qx_ddf_update_vmap_entry_pdisk(td, pd0, 9, 0, 0, 0, 0x33), 0);
    // Memory has page 9 at vpage 9 and the stored map has 33h. The raw entry 330h is the vpage
    // shifted left by four bits, and the base LBA is 9 * 2000h = 12000h.
    std::string row = " " + pad("9", 8) + " " + pad("0", 4) + " " + pad("9", 8) + " " + pad("0", 3) + " " + pad("0", 4) +
                      " " + pad("33", 8) + " " + pad("0", 4) + " " + pad("330", 8) + " " + pad("12000", 16) + "\n";
    EXPECT_EQ(run([&] { qx_user_show_ddf_map_delta(z, pd0, 0, 0); }), head + row + "Total deltas found = 1\n");
    int32_t rc = 0;
    std::string text = run([&] { rc = qx_user_show_ddf_map_delta(z, pd0, 0x80, 0); });
    // Pages run from 0 to 7Fh, so a start of 80h is the first one out of range.
    EXPECT_EQ(rc, -1);
    EXPECT_TRUE(text.ends_with("Error, tpage 80 out of range\n"));

    // the stored map beside the memory: page 3 is locked (fe) in both
    std::string map = run([&] { qx_user_show_ddf_page_map(z, pd0, 3, 1); });
    // The raw entry is 38h for page 3: the vpage shifted left by four bits gives 30h, and the lock
    // adds 8. The base LBA is 3 * 2000h = 6000h.
    EXPECT_EQ(map, std::string("DDF Page Map on pDisk[0] (maxpages = 80h):\n") +
                       "        |----- RAM ------|--------- DDF --------|\n" +
                       " tPage   vDev vPage    Ri vDev vPage    vmap     vBaseLBA(hex)\n" + " " + pad("3", 8) + " " +
                       pad("0", 2) + "  " + pad("3", 8) + "  " + "fe" + " " + pad("0", 2) + "  " + pad("3", 8) + " " +
                       pad("38", 8) + " " + pad("6000", 16) + "\n");
}

// Goes from a member's LBA back to the page of the tiered drive: 2000h divided by the page size of
// 2000h gives vpage 1, and the map is then searched for its holder in that tier.
TEST_F(Reports, MemberLbaToTpage) {
    // the slow member's LBA 2000h lies in its vpage 1, held by tpage 20h
    std::string row = " " + pad("2000", 16) + " " + pad("20", 8) + " " + pad("1", 4) + " " + pad("1", 8) + "\n";
    EXPECT_EQ(run([&] { qx_user_show_pdisk_lba_tpage(z, pd1, 0x2000, 1); }),
              std::string("pDrive[1] LBA 2000 to tPage Conversion:\n") + "  Member of tdisk[0]\n" +
                  "  Member of vDrive[1]\n" + "  Configured in slow tier (1)\n" +
                  " pLBA             tPage    vDev vPage\n" + row);
    int32_t rc = 0;
    // raw_size is one past the last sector, which makes it the smallest LBA that has to be
    // refused.
    std::string text = run([&] { rc = qx_user_show_pdisk_lba_tpage(z, pd1, pd1->raw_size, 1); });
    EXPECT_EQ(rc, -1);
    EXPECT_NE(text.find(") beyond end of device 0x"), std::string::npos);
    // at most 64 rows in all
    text = run([&] { qx_user_show_pdisk_lba_tpage(z, pd1, 0x2000, 200); });
    // 200 rows are asked from 2000h. The fragment matches rows whose LBA starts with 20, and the
    // title line starts differently, so the count is that of the rows.
    EXPECT_EQ(count_of(text, "\n 20"), 64u);
}

// Filling slot 5 and not slot 0 shows that the report skips empty slots and prints the true slot
// number.
TEST_F(Reports, PromoteImmediateQueue) {
    qx_promote_immediate_q& q = td->pi_q;
    q.tpages[5] = 0x10;
    q.page_counts[5] = 3;
    q.rigidities[5] = 7;
    q.qi_avail = 1;
    EXPECT_EQ(run([&] { qx_user_show_promote_immediate_q(td, 0); }),
              std::string("tDrive[0] Pri-PromoteQ: Available = 1\n") + "SLOT   START_PAGE NUM RIG\n" +
                  "=========================\n" + "[5  ]: " + pad("10", 8) + "   " + pad("3", 3) + " " + pad("7", 3) + "\n");
    int32_t rc = 0;
    EXPECT_EQ(run([&] { rc = qx_user_show_promote_immediate_q(td, 40000); }), "");
    // A start slot beyond the queue is refused before anything is printed.
    EXPECT_EQ(rc, -56);
    // maxpages marks a slot as empty, so this takes the entry out again; the available flag goes
    // back with it.
    q.tpages[5] = td->maxpages;
    q.qi_avail = 0;
}

// A candidate needs two things: a count above the threshold and a place in the slow tier. Page 40
// has both with 25 against 20; page 2 has 30 but is already fast.
TEST_F(Reports, PolicyCountsListCandidatesOfTheSlowTier) {
    td->policy = 0;
    qx_set_tpage_stats(td, 40, 25, 1);  // slow page 28h, 25 reads over the threshold of 20
    qx_set_tpage_stats(td, 2, 30, 1);   // fast: not a candidate
    std::string head = "tDrive Active Counts\n  Policy: Read IO Activity\n=======================================\n";
    EXPECT_EQ(run([&] { qx_user_show_policy_counts(td, 2); }),
              head + " {28}: Promote Candidate, cav=25\nAll counts are static\n1 pages exceeded threshold on tier 1\n");
    // The argument limits the listed candidates. With 0 the line for page 28h is gone, yet the
    // total still says 1.
    EXPECT_EQ(run([&] { qx_user_show_policy_counts(td, 0); }),
              head + "All counts are static\n1 pages exceeded threshold on tier 1\n");
    // The title knows this policy by name, but the report has no counting for it and says so after
    // the heading.
    td->policy = 2;
    EXPECT_EQ(run([&] { qx_user_show_policy_counts(td, 0); }),
              "tDrive Active Counts\n  Policy: Read Block Activity\n=======================================\n"
              "Promote policy setting 2 not supported for this command\n");
}

// Covers two small reports: the host references held on pages, first with one page and then with
// none, and the place of the two cache pages.
TEST_F(Reports, HostRefsAndCachePages) {
    qx_tpage_href_set(td, 7, 3);
    EXPECT_EQ(run([&] { qx_user_show_host_refs(td); }),
              "tDrive global host refs: RD=0 WR=0\ntDrive non-zero host ref page counts:\n" + spaces(8) +
                  "7 : 0x3 (3)\n  1 non-zero host ref counts found, 0 were negative (above list limited to 20)\n");
    qx_tpage_href_set(td, 7, 0);
    EXPECT_EQ(run([&] { qx_user_show_host_refs(td); }),
              "tDrive global host refs: RD=0 WR=0\ntDrive non-zero host ref page counts:\n  All counts are zero\n");

    // The count is per kind: 1 cold and 1 hot page give the total of 2. The cold one sits in
    // device 0 and the hot one in device 1.
    td->c_cpages = 1;
    td->c_dev = 0;
    td->h_dev = 1;
    // 1Fh is the last of the 32 fast vpages and 5Fh the last of the 96 slow ones.
    qx_tpage_set_vpage(td, 126, 0x1f);
    qx_tpage_set_vpage(td, 127, 0x5f);
    EXPECT_EQ(run([&] { qx_user_show_cache_pages(td); }),
              "tDrive[0] Current CachePage Mapping:\n Cache Base Page = 7Eh\n Total Cache Pages = 2\n"
              " Cold Cache tPage = 7Eh => vDev = 0 vPage = 1f\n Hot  Cache tPage = 7Fh => vDev = 1 vPage = 5f\n");
}

// The text is meant to be parsed by a tool, so keys, order and line count are all fixed here.
// Promotes run from the newest back to the oldest.
TEST_F(Reports, RecoveryTextListsTheNewestPromotesFirst) {
    qx_promote_history& h = td->promote_hist;
    const uint32_t e0[7] = {0x21, 1, 0x3, 3, 0x10, 0x20, 0x30}, e1[7] = {0x22, 2, 0x4, 4, 0x11, 0x21, 0x31};
    memcpy(&h.entries[0], e0, sizeof e0);
    memcpy(&h.entries[7], e1, sizeof e1);
    h.history_index = 2 * QX_HIST_WORDS;
    td->count = 2;
    td->vpagechk = 0x123456789ull;
    td->vdevchk = 0xAB;
    std::string text = run([&] { qx_user_show_vmap_recovery(td); });
    EXPECT_TRUE(text.starts_with("## VMAP recovery information for tDrive[0]\n"
                                 "## Host Ostrafold Engine, Version 2.1.22.18167\n"
                                 "## For use with Brantlock recovery analysis tools\n## Generated automatically\n\n"
                                 "vmapchecksum=0x123456789\nvdevchecksum=0xAB\n"))
        << text;
    EXPECT_NE(text.find("mode=32\ninit=0\nvsize0=0x20\nvsize1=0x60\nmaxpages=0x80\nactivepages=0x7E\npagesize=0x2000\n"),
              std::string::npos);
    // Each line is the slot number and the first six words of the entry; the seventh, 31h or 30h
    // here, is not written. After slot 0 the walk wraps to slot 127, the end of the ring.
    EXPECT_NE(text.find("## promote history\ntotalpromotes=2\n1,22,2,4,4,11,21\n0,21,1,3,3,10,20\n127,"),
              std::string::npos);
    // The part searched begins with the totalpromotes line itself, and subtracting 1 takes its
    // newline out of the count.
    EXPECT_EQ(count_of(text.substr(text.find("totalpromotes")), "\n") - 1,
              64u + 1u + 1u + 5u + 5u + 2u);  // 64 entries, blank, title, each tier's line and 4 tpages, end
    EXPECT_TRUE(text.ends_with("\n## end of dump\n"));
}

// The drive is not passed in: the report has to find it through the LUN number, which is why the
// second argument is null.
TEST_F(Reports, PageMapAroundAHostLba) {
    qx_cmd_params cp = {};
    cp.get_code = 158;
    cp.lun = td->lun;
    cp.base = 0;
    // 4000h / 2000h + 1 = 3. The extra page covers a range that does not start on a page boundary.
    cp.value_hex = 0x4000;  // two pages' worth: pages 0 to 2 (length / page size + 1)
    qx_log_ret_clear(z);
    ASSERT_EQ(qx_user_get_report(&cp, nullptr), 0);
    std::string text = qx_log_ret_text(z);
    EXPECT_TRUE(text.starts_with("Mapping hlun LBA 0h (0) size 4000h (16384)...\nPage Map (max = 80h):\n")) << text;
    std::string row0 = std::string(" ") + pad("0", 8) + " " + "0" + "   " + pad("0", 7) + "  " + pad("0", 6) + " " +
                       pad("0", 6) + " " + pad("0", 8) + " " + "0" + "\n";
    EXPECT_NE(text.find(" tPage   Tier vPage    vDisk pDisk dPage   pBaseAddr\n" + row0), std::string::npos) << text;
    EXPECT_EQ(count_of(text, "\n "), 4u);  // the header and three rows
    cp.lun = 5;                            // no LUN there
    // The same request on a LUN that has no drive fails with its own status.
    EXPECT_EQ(qx_user_get_report(&cp, nullptr), -97);
}

// Checks that the reset both empties the ring and leaves the promote switch alone. The text must
// still show the entry, so the listing comes before the clearing.
TEST_F(Reports, RecentPromotesWithResetClearTheHistory) {
    qx_promote_history& h = td->promote_hist;
    const uint32_t e0[7] = {0x21, 1, 0x3, 3, 0x10, 0x20, 0x30};
    memcpy(&h.entries[0], e0, sizeof e0);
    h.history_index = QX_HIST_WORDS;
    td->count = 1;
    // Promotes turned on since the start that loaded the records off: the reset puts back the switch as it was.
    td->on = 1;
    // The stored switch differs from the live one, so a reset that restored `on` from this field
    // would leave it at 0 and fail the test.
    td->ddf_on = 0;
    std::string text = get(15, 1, 1);
    EXPECT_TRUE(text.starts_with("Total Promote Count: 1   Maxpages: Ox80(128)  Pages Requested: 1\n")) << text;
    // The write position goes back to the start together with the emptied entries.
    EXPECT_EQ(h.history_index, 0u);
    EXPECT_EQ(h.entries[0], td->maxpages);  // the entry is gone
    EXPECT_EQ(td->on, 1u);
    EXPECT_EQ(td->promote_hold, 0) << "the hold ends with the line";
}

// Checks three reports that share no state: the search for a vpage in both tiers, the scan bit
// maps, and the progress of a migration.
TEST_F(Reports, VpageSearchScanMasksAndMigration) {
    // vpage 5 is held in the fast tier by tpage 5 and in the slow tier by tpage 24h (slow vpage 0 at 1Fh)
    EXPECT_EQ(run([&] { qx_user_show_vpage_search(td, 5); }),
              "tDrive[0]: Searching for vpage 5h in vmap ...\n tpage[5h]: tier=0, vpage=5h\n"
              " tpage[24h]: tier=1, vpage=5h\n\nTotal tpages matching 5h = 2\n");

    // One bit for each region: 64 regions take 8 bytes. Both maps are cleared first so that the
    // two bits set below are the only ones.
    memset(td->scanrdpregionmap, 0, td->numpr / 8);
    memset(td->scanwrpregionmap, 0, td->numpr / 8);
    td->scanrdpregionmap[0] = 0x01;  // region 0
    td->scanwrpregionmap[7] = 0x80;  // region 63
    // The highest region is printed first. Region 0 is bit 0 of byte 0 and comes last on its line;
    // region 63 is bit 7 of byte 7 and comes first.
    EXPECT_EQ(run([&] { qx_user_show_scan_masks(td); }),
              "tDrive[0] Page Region Scan Masks\nTotal Counts: RDs=0, WRs=0\n  RDmap [" + std::string(63, '0') +
                  "1]\n  WRmap [1" + std::string(63, '0') + "]\n");

    td->detach_mode = 1;
    // The counter runs down, so the pages done are the difference: 40 - 30 = 10, which is 25% of
    // 40.
    td->detachv0count = 30;  // of the 40 the detach was armed with
    td->detach_migrated = 40;
    std::string text = run([&] { qx_user_show_migrate_stage(td); });
    // Ends the pretended detach before the text is compared, so that a failure does not leave the
    // drive in that mode.
    td->detach_mode = 0;
    EXPECT_TRUE(text.starts_with(" tDrive[0] migrating pages ... stage 1\n Fast pages mapped into visible range: "));
    EXPECT_TRUE(text.ends_with("\n Page migrate counter: 10/40\n Percent complete: 25%\n")) << text;
}

// These maps print as hex bytes in memory order, byte 0 first, unlike the scan masks, which print
// bit by bit from the highest region down. Setting the first byte of one map and the last of
// another shows the direction.
TEST_F(Reports, TouchedRegionsAndActivityMode) {
    memset(td->rd_touched_pregion_map, 0, 8);
    memset(td->wr_touched_pregion_map, 0, 8);
    memset(td->global_touched_pregion_map, 0, 8);
    // A5h has different halves, so swapped digits within the byte would show as well.
    td->rd_touched_pregion_map[0] = 0xA5;
    td->global_touched_pregion_map[7] = 0x01;
    EXPECT_EQ(run([&] { qx_user_show_touched_regions(td); }),
              "Touched Map Page Regions (64,8):\n PageRegionRD: a5" + std::string(14, '0') + "\n PageRegionWRs: " +
                  std::string(16, '0') + "\n PageRegionGlobal: " + std::string(14, '0') + "01\n");

    td->activity_mode = 9;  // no name: the number itself
    td->activity_threshold = 4;
    td->pages_over_threshold = 2;
    std::string text = run([&] { qx_user_show_region_activity(td, 0, 2); });
    EXPECT_TRUE(text.starts_with("tDrive[0] Region Programmable Activity Counts\nActivity Mode is 9, Activity Threshold 4\n"
                                 "Total Pages Over Threshold 2\n"))
        << text;
    EXPECT_TRUE(text.ends_with("RGN Activity Count-- | RGN Activity Count--\n" + pad("0", 3) + " " + pad("0", 16) +
                               " | " + pad("1", 3) + " " + pad("0", 16) + "\n"));
    td->activity_mode = 3;
    // A mode that has a name prints it in place of the number, so the unnamed 9 above and the
    // named 3 here cover both branches.
    EXPECT_NE(run([&] { qx_user_show_region_activity(td, 0, 1); }).find("Activity Mode is Read and Write IO, "),
              std::string::npos);
}
