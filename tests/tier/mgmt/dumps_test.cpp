// The state dumps as the debugger captures them, at each display level, and the name helpers. Expected
// lines are written out from the dumps' formats by hand.
#include "mgmt_fixture.h"
#include "qx_ddf.h"

namespace mgmt_test {
namespace {

class Dumps : public MgmtTest {
  public:
    // Captured lines without their line ends.
    std::vector<std::string> lines() {
        std::vector<std::string> out;
        for (std::string l : th::printed_lines()) {
            while (!l.empty() && (l.back() == '\n' || l.back() == '\r')) l.pop_back();
            out.push_back(l);
        }
        return out;
    }
    // The captured lines from the first one equal to `first` on, `n` of them.
    std::vector<std::string> from(const std::string& first, size_t n) {
        std::vector<std::string> all = lines();
        auto it = std::find(all.begin(), all.end(), first);
        if (it == all.end()) return {};
        size_t at = (size_t)(it - all.begin());
        return std::vector<std::string>(all.begin() + at, all.begin() + std::min(all.size(), at + n));
    }
};

TEST_F(Dumps, NameLengthAndCompare) {
    struct Named {
        char name[40];
        char after[8];
    };
    Named forty{}, forty2{};
    memset(forty.name, 'a', 40);
    memset(forty2.name, 'a', 40);
    memcpy(forty.after, "XYZ", 3);
    memcpy(forty2.after, "QRS", 3);  // past the field: never looked at
    EXPECT_EQ(qx_name_length("abc def"), 4);
    EXPECT_EQ(qx_name_length(forty.name), 41);
    EXPECT_EQ(qx_name_length(""), 0);
    EXPECT_EQ(qx_name_length(" abc"), 0);
    struct Case {
        const char *a, *b;
        int32_t same;
    };
    const Case cases[] = {
        {"fast-drive", "fast drive", 1},  // hyphen and blank are not compared
        {"Drive1", "drive1", 0},          // case counts
        {"drive1", "drive1   ", 1},
        {"drive1", "drive2", 0},
        {"tier1", "tier10", 0},           // a name does not match a longer one
        {"a-b", "ab", 0},
        {"", "drive", -1},
        {"drive", " ", -1},
    };
    for (const Case& c : cases) EXPECT_EQ(qx_name_compare(c.a, c.b), c.same) << c.a << " / " << c.b;
    EXPECT_EQ(qx_name_compare(forty.name, forty2.name), 1);
}

TEST_F(Dumps, HexDumpLinesAndLimit) {
    std::vector<uint8_t> data(8 * 512);
    for (size_t i = 0; i < data.size(); i++) data[i] = (uint8_t)(0x3E + i);
    z->display_lvl = 0;
    th::clear_printed();
    qx_syslog_hex_dump("one sector", data.data(), 1);
    std::vector<std::string> got = from("one sector", 40);
    ASSERT_EQ(got.size(), 33u);
    EXPECT_EQ(got[1], "[000]: 3e 3f 40 41 42 43 44 45 46 47 48 49 4a 4b 4c 4d   >?@ABCDEFGHIJKLM");
    EXPECT_EQ(got[32].substr(0, 7), "[1f0]: ");
    EXPECT_EQ(th::count_printed("*** limited to"), 0u);

    th::clear_printed();
    qx_syslog_hex_dump("eight sectors", data.data(), 8);
    got = from("eight sectors", 300);
    ASSERT_EQ(got.size(), 258u);
    EXPECT_EQ(got[256].substr(0, 7), "[ff0]: ");
    EXPECT_EQ(got[257], "*** limited to 256 lines printed");

    th::clear_printed();
    qx_syslog_hex_dump("four sectors", data.data(), 4);
    EXPECT_EQ(th::count_printed("*** limited to"), 0u);
    std::vector<uint8_t> big(9 * 512, 0x80);
    qx_syslog_hex_dump("nine sectors", big.data(), 9);
    got = from("nine sectors", 300);
    EXPECT_EQ(got[2], "[010]: 80 80 80 80 80 80 80 80 80 80 80 80 80 80 80 80   ................");
    EXPECT_EQ(th::count_printed("*** limited to 256 lines printed"), 1u);
}

// The level-gated dumps print at display levels 0-2 and not above; the error summary always prints.
TEST_F(Dumps, DisplayLevels) {
    z->ddf_read = 1, z->ddf_write = 1, z->vmap = 0, z->mem = 0, z->mismatch = 0;
    curvmap cv{};
    cv.td = 1, cv.tl = 0x800, cv.ta = 0x100000, cv.tp = 2, cv.tpo = 0x10, cv.sz = 4096, cv.rw = 1;
    cv.vd = 3, cv.vl = 0x400, cv.va = 0x80000, cv.vp = 5, cv.veop = 0x200000;
    cv.pd = 7, cv.pr = 0xABC, cv.pn = 1, cv.pl = 0x1400, cv.pa = 0x280000, cv.psz = 0x10000;
    cv.sp = 2, cv.ep = 3, cv.n = 2, cv.cp = 1;
    for (int level = 0; level <= 3; level++) {
        z->display_lvl = level;
        th::clear_printed();
        qx_syslog_curvmap(&cv);
        qx_syslog_zid_errors(z);
        z->display_lvl = 0;
        std::vector<std::string> got = from("Pagemap (curvmap) dump", 5);
        if (level <= 2) {
            const std::vector<std::string> want = {
                "Pagemap (curvmap) dump",
                "  td=1,tl=800,ta=100000,tp=2,tpo=10,sz=4096,rw=1",
                "  vd=3,vl=400,va=80000,vp=5,veop=200000",
                "  pd=7,pr=abc,pn=1,pl=1400,pa=280000,psz=10000",
                "  sp=2 ep=3 n=2 cp=1",
            };
            EXPECT_EQ(got, want) << "level " << level;
        } else {
            EXPECT_TRUE(got.empty());
        }
        EXPECT_TRUE(th::printed("qx_tier: *** 2 zid errors: ddf_rd=1 ddf_wr=1 vmap=0 mem=0 mismatch=0")) << level;
    }
    z->ddf_write = 0;
    th::clear_printed();
    qx_syslog_zid_errors(z);
    EXPECT_TRUE(th::printed("qx_tier: *** 1 zid error: ddf_rd=1"));
    z->ddf_read = 0;
    th::clear_printed();
    qx_syslog_zid_errors(z);
    EXPECT_FALSE(th::printed("zid error"));
    qx_syslog_curvmap(nullptr);
    EXPECT_TRUE(th::printed("*** error - invalid curvmap pointer"));
}

TEST_F(Dumps, SmallPrinters) {
    th::clear_printed();
    qx_syslog_print_dhms(86400000ull + 3600000 + 60000 + 1000 + 1);
    EXPECT_TRUE(th::printed("1d:1h:1m:1s"));
    char field[8] = {'A', 'B', 0, 'C', '\x7f', 'D', ' ', 'E'};
    qx_syslog_print_field8(field, '|');
    EXPECT_TRUE(th::printed("AB C D E*|"));
    qx_syslog_print_text("xy", ']', 5);
    EXPECT_TRUE(th::printed("xy   ]"));
    const uint8_t bytes[3] = {0x0A, 0xFF, 0x01};
    qx_syslog_print_hex_bytes(bytes, 3, '.');
    std::string joined;
    for (const std::string& l : th::printed_lines()) joined += l;
    EXPECT_NE(joined.find("AFF1."), std::string::npos);
}

TEST_F(Dumps, ActiveVdEntries) {
    ddf_vd_entry e[15];
    memset(e, 0xFF, sizeof e);
    e[4].number = 4, e[4].type = 0, e[4].state = 0x11, e[4].init_state = 2;
    memset(e[4].guid, 0x20, sizeof e[4].guid);
    z->display_lvl = 3;  // the entry lists ignore the display level
    th::clear_printed();
    qx_syslog_active_vd_entries(e, 15);
    z->display_lvl = 0;
    EXPECT_TRUE(th::printed("        Active VD Entries:"));
    EXPECT_EQ(th::count_printed("          ["), 1u);
    EXPECT_TRUE(th::printed("          [4] num=4 type=0 state=11 init_state=2 ref="));
}

// A drive with a four-entry promote history ring and queues of depth 4.
class PromoteDumps : public Dumps {
  public:
    tdisk* td = nullptr;
    hlun* lun = nullptr;
    void SetUp() override {
        Dumps::SetUp();
        th::DriveDesc d;
        d.pages = 64;
        d.extra_pages = 2;
        d.tier[0].members.push_back(th::make_member(1 << 16));
        d.tier[0].vpages = 33;
        d.tier[1].members.push_back(th::make_member(1 << 16));
        d.tier[1].vpages = 33;
        lun = th::make_drive(0, d);
        td = &z->tdisks[0];
        td->promote_hist.hdepth = 4;
        td->promote_q.qdepth = 4;
        for (uint32_t i = 0; i < QX_PROMOTE_HIST_MAX; i++) {
            uint32_t* e = td->promote_hist.entries + i * QX_HIST_WORDS;
            e[0] = e[2] = td->maxpages;
            e[1] = e[3] = e[4] = e[5] = e[6] = 0;
        }
        td->promote_hist.history_index = 0;
        z->display_lvl = 0;
    }
    void add_history(uint32_t i, uint32_t ma, uint32_t la) {
        uint32_t* e = td->promote_hist.entries + i * QX_HIST_WORDS;
        e[0] = ma, e[1] = 0x11, e[2] = la, e[3] = 0x22, e[4] = 5, e[5] = 6, e[6] = 7;
    }
};

TEST_F(PromoteDumps, RecentPromotesNewestFirst) {
    th::clear_printed();
    td->count = 0;
    qx_syslog_recent_promotes(td, 8);
    EXPECT_TRUE(th::printed("Total Promote Count is zero"));

    td->count = 3;
    th::clear_printed();
    qx_syslog_recent_promotes(td, 8);
    EXPECT_TRUE(th::printed("No Recent Promote History"));

    add_history(0, 0x10, 0x20);
    add_history(1, 0x11, 0x21);
    add_history(2, 0x12, 0x22);
    td->promote_hist.history_index = 3 * QX_HIST_WORDS;
    th::clear_printed();
    qx_syslog_recent_promotes(td, 8);  // more than the ring: the ring, then no more than were promoted
    const std::vector<std::string> want = {
        "Total Promote Count: 3   Maxpages: Ox42(66)  Pages Requested: 8",
        "Last 3  Promote History Entries:",
        "idx  ma_page ma_val <-> la_page  la_val  ma_reads  ma_writes  ma_blks",
        "[ 2]      12    11            22    22       5         6          7",
        "[ 1]      11    11            21    22       5         6          7",
        "[ 0]      10    11            20    22       5         6          7",
    };
    EXPECT_EQ(from(want[0], 7), want);

    // Wrapping from the ring's start to its end.
    add_history(3, 0x13, 0x23);
    td->promote_hist.history_index = QX_HIST_WORDS;  // next is entry 1: entry 0 is the newest
    add_history(0, 0x14, 0x24);
    td->count = 10;
    th::clear_printed();
    qx_syslog_recent_promotes(td, 2);
    std::vector<std::string> got = from("Last 2  Promote History Entries:", 4);
    ASSERT_EQ(got.size(), 4u);
    EXPECT_EQ(got[2], "[ 0]      14    11            24    22       5         6          7");
    EXPECT_EQ(got[3], "[ 3]      13    11            23    22       5         6          7");

    th::clear_printed();
    qx_syslog_promote_history(td);
    EXPECT_TRUE(th::printed("Promote History (Q size=4):"));
    EXPECT_TRUE(th::printed("*[ 1]      11    11            21    22       5         6          7"));
    EXPECT_TRUE(th::printed(" [ 0]      14    11            24    22       5         6          7"));
    EXPECT_TRUE(th::printed("* - next"));
}

TEST_F(PromoteDumps, PromoteCycleByDebugLevel) {
    qx_promote_q& q = td->promote_q;
    q.ma_tpages[0] = 0x21, q.ma_weights[0] = 9, q.la_tpages[0] = 0x30, q.la_weights[0] = 1;
    td->curprregion = 5, td->avail = 4, td->count = 12, td->new_ = 2, td->threshold = 50, td->State = 9;
    td->on = 1;
    struct Row {
        int32_t debug;
        bool title, map_line, least_ar;
    };
    const Row rows[] = {{0, false, false, false}, {1, false, false, false}, {2, true, true, false}, {3, true, false, true}};
    for (const Row& r : rows) {
        td->debug = r.debug;
        th::clear_printed();
        qx_syslog_promote_cycle(td);
        EXPECT_EQ(th::printed("qx_pscan: Promote cycle complete, exit state: 9"), r.title) << r.debug;
        EXPECT_EQ(th::printed("   MAP: 0x21:9   LAP: 0x30:1   PR:5"), r.map_line) << r.debug;
        EXPECT_EQ(th::printed("   Least AR for Promotes = 5,"), r.least_ar) << r.debug;
        EXPECT_EQ(th::printed("   Promotes Available = 4, Completed = 12, New = 2 [threshold=50]"), r.title) << r.debug;
    }
    td->on = 0;
    th::clear_printed();
    qx_syslog_promote_cycle(td);
    EXPECT_TRUE(th::printed("   Promotes Disabled"));
    // The display level above 2 silences it whatever the drive's level.
    z->display_lvl = 3;
    th::clear_printed();
    qx_syslog_promote_cycle(td);
    z->display_lvl = 0;
    EXPECT_FALSE(th::printed("Promote cycle complete"));
}

TEST_F(PromoteDumps, PromoteQueues) {
    qx_promote_q& q = td->promote_q;
    q.ma_tpages[0] = 3, q.ma_weights[0] = 0x40, q.la_tpages[0] = 0x500, q.la_weights[0] = 2;
    td->pagereads[0][3] = 0x12;
    td->count = 7, td->avail = 1, td->last_new = 2, td->threshold = 3;
    th::clear_printed();
    qx_syslog_promote_queues(td);
    EXPECT_TRUE(th::printed("Promote Count = 7, Available = 1, LastNew = 2, Threshold = 3"));
    EXPECT_TRUE(th::printed("Promote Qs (size=4):"));
    EXPECT_TRUE(th::printed("   0       3  64       12        0        0 |     500   2        0        0        0"));
}

TEST_F(PromoteDumps, PageBoundsBitsAndAttachedMembers) {
    th::clear_printed();
    qx_syslog_tpage_bounds(td);  // tpage t on tier t & 1, tier page t / 2
    const std::vector<std::string> want = {
        "         tpage 0     => 0 :: 0",
        "         tpage 1     => 1 :: 0",
        "         tpage max-1 => 0 :: 1f",
        "         tpage max   => 1 :: 1f",
    };
    EXPECT_EQ(from(want[0], 4), want);

    ASSERT_EQ(td->numpr, 64u);
    uint8_t bitmap[8] = {0x01, 0, 0, 0, 0, 0, 0, 0x80};
    th::clear_printed();
    qx_syslog_print_bits(td, bitmap);
    qx_syslog_print_bitmap_hex(td, bitmap);
    EXPECT_TRUE(th::printed("1" + std::string(62, '0') + "1"));
    EXPECT_TRUE(th::printed("8000000000000001"));

    pdisk& pd = z->pdisks[100];
    pd.status = QX_PD_CONFIGURED, pd.tnum = 0, pd.vnum[0] = 3, pd.ref = 0xAB, pd.type = QX_BUS_PCI, pd.media = 1;
    pd.raw_size = 1ull << 21, pd.secsize = 512;
    memcpy(pd.vendor, "VENDOR08", 8);
    memcpy(pd.product, "SSD-PRODUCT-0016", 16);
    memcpy(pd.rev, "1.0A", 4);
    memset(pd.name, 0, sizeof pd.name);
    memcpy(pd.name, "disk100 xyz", 11);
    th::clear_printed();
    qx_syslog_attached_devices(z);
    std::vector<std::string> got = from("Attached Physical Devices [p:v:t]:", 200);
    auto at = [&](const std::string& l) { return std::find(got.begin(), got.end(), l) - got.begin(); };
    const std::string line = "  [64:03:00] VENDOR08 SSD-PRODUCT-0016 1.0A disk100    1GiB abh st=2 PCIe SSD ";
    EXPECT_LT(at(" Configured in tDisk:"), at(line));
    EXPECT_LT(at(line), at(" Configured in standalone vDisk:"));
    EXPECT_LT(at(" Configured in standalone vDisk:"), at(" Unconfigured:"));
}

}  // namespace
}  // namespace mgmt_test
