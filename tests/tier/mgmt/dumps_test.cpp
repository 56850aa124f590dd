// The state dumps as the debugger captures them, at each display level, and the name helpers. Expected
// lines are written out from the dumps' formats by hand.
#include <algorithm>
#include <cstdarg>
#include <functional>

#include "mgmt_fixture.h"
#include "qx_ddf.h"
#include "qx_promote.h"

namespace mgmt_test {
namespace {

// Gives the tests two readers of the captured output. The usual course is to clear the capture,
// call a dump, then compare the lines it left with lines written out in full.
class Dumps : public MgmtTest {
  public:
    // Captured lines without their line ends.
    std::vector<std::string> lines() {
        std::vector<std::string> out;
        // Both line-end characters are stripped in a loop, so "\r\n" goes as well as "\n", and a
        // bare line end stays in the list as an empty string.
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
        // An absent title gives an empty list, which the level tests use as the sign that a dump
        // stayed silent.
        if (it == all.end()) return {};
        size_t at = (size_t)(it - all.begin());
        // The end is capped at the capture's size, so asking for more lines than expected is
        // harmless. Tests do that on purpose: a surplus line then makes the comparison fail.
        return std::vector<std::string>(all.begin() + at, all.begin() + std::min(all.size(), at + n));
    }
};

TEST_F(Dumps, NameLengthAndCompare) {
    // `after` lies directly behind `name`, so filling the 40 bytes of `name` leaves no terminator
    // inside the field. A reader that ran past the field would meet the bytes of `after`.
    struct Named {
        char name[40];
        char after[8];
    };
    Named forty{}, forty2{};
    memset(forty.name, 'a', 40);
    memset(forty2.name, 'a', 40);
    memcpy(forty.after, "XYZ", 3);
    memcpy(forty2.after, "QRS", 3);  // past the field: never looked at
    // The length is one more than the number of characters before the first blank or the
    // terminator: "abc" gives 3 + 1 = 4, and forty letters with no end give 40 + 1 = 41.
    EXPECT_EQ(qx_name_length("abc def"), 4);
    EXPECT_EQ(qx_name_length(forty.name), 41);
    // With no character before the end or the first blank the result is 0 rather than 1, so 0
    // means "no name".
    EXPECT_EQ(qx_name_length(""), 0);
    EXPECT_EQ(qx_name_length(" abc"), 0);
    struct Case {
        const char *a, *b;
        int32_t same;
    };
    // The result has three values: 1 for the same name, 0 for different names, and -1 when one
    // side has no name, as with "" or a single blank. Testing the result for non-zero would
    // therefore take -1 for a match.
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
    // The bytes behind the two fields differ ("XYZ" and "QRS"), so a result of 1 shows that the
    // comparison ends at the fortieth character.
    EXPECT_EQ(qx_name_compare(forty.name, forty2.name), 1);
}

TEST_F(Dumps, HexDumpLinesAndLimit) {
    // Eight sectors are 4096 bytes, or 256 lines of 16 bytes, which is exactly the dump's line
    // limit.
    std::vector<uint8_t> data(8 * 512);
    // Starting at 0x3E makes the first line run from '>' to 'M', all printable. The cast wraps the
    // value past 0xFF, so the pattern repeats after 256 bytes.
    for (size_t i = 0; i < data.size(); i++) data[i] = (uint8_t)(0x3E + i);
    z->display_lvl = 0;
    th::clear_printed();
    qx_syslog_hex_dump("one sector", data.data(), 1);
    std::vector<std::string> got = from("one sector", 40);
    // One sector is 512 / 16 = 32 lines, plus the title. The last line starts at byte 31 * 16 =
    // 0x1f0.
    ASSERT_EQ(got.size(), 33u);
    EXPECT_EQ(got[1], "[000]: 3e 3f 40 41 42 43 44 45 46 47 48 49 4a 4b 4c 4d   >?@ABCDEFGHIJKLM");
    EXPECT_EQ(got[32].substr(0, 7), "[1f0]: ");
    EXPECT_EQ(th::count_printed("*** limited to"), 0u);

    th::clear_printed();
    qx_syslog_hex_dump("eight sectors", data.data(), 8);
    got = from("eight sectors", 300);
    // The title, 256 data lines and the closing note make 258. The note appears as soon as the
    // limit is reached, even though nothing was left out here; the last data line starts at 255 *
    // 16 = 0xff0.
    ASSERT_EQ(got.size(), 258u);
    EXPECT_EQ(got[256].substr(0, 7), "[ff0]: ");
    EXPECT_EQ(got[257], "*** limited to 256 lines printed");

    th::clear_printed();
    // Four sectors are 128 lines, half the limit, so there is no note.
    qx_syslog_hex_dump("four sectors", data.data(), 4);
    EXPECT_EQ(th::count_printed("*** limited to"), 0u);
    // Nine sectors would need 288 lines, so this one really is cut. The value 0x80 is not
    // printable and shows as a dot in the text column.
    std::vector<uint8_t> big(9 * 512, 0x80);
    qx_syslog_hex_dump("nine sectors", big.data(), 9);
    got = from("nine sectors", 300);
    EXPECT_EQ(got[2], "[010]: 80 80 80 80 80 80 80 80 80 80 80 80 80 80 80 80   ................");
    // The capture still holds the four-sector dump, which added no note, so the one counted here
    // belongs to the nine sectors.
    EXPECT_EQ(th::count_printed("*** limited to 256 lines printed"), 1u);
}

// A count of bytes that ends inside a line; the log channel's sector dumps at display level 2.
TEST_F(Dumps, HexDumpOfBytes) {
    // Twenty bytes fill one line and leave four for the next. The 12 missing bytes are padded with
    // three blanks each, which keeps the text column in its place.
    std::vector<uint8_t> data(20);
    for (size_t i = 0; i < data.size(); i++) data[i] = (uint8_t)(0x3E + i);
    th::clear_printed();
    qx_syslog_hex_dump_bytes("twenty bytes", data.data(), 20);
    const std::vector<std::string> want = {
        "twenty bytes",
        "[000]: 3e 3f 40 41 42 43 44 45 46 47 48 49 4a 4b 4c 4d   >?@ABCDEFGHIJKLM",
        "[010]: 4e 4f 50 51" + std::string(12 * 3, ' ') + "   NOPQ",
    };
    // Asking for four lines where three are due shows that nothing follows the partial line.
    EXPECT_EQ(from("twenty bytes", 4), want);

    std::vector<uint8_t> page(QX_LOG_PAGE_BYTES);
    // Level 1 is just below the point where the log channel dumps its sectors and level 2 is on
    // it, so the pair fixes the threshold.
    for (int level : {1, 2}) {
        z->display_lvl = level;
        th::clear_printed();
        EXPECT_EQ(qx_log_read_command(nullptr, QX_LOG_PATTERN, 0, 1, page.data(), (uint32_t)page.size()), 0);
        // The level goes back to 0 before the checks, so a failing check can't leave it raised for
        // the code that follows.
        z->display_lvl = 0;
        std::vector<std::string> got = from("Log RD Sector:", 34);
        // The size is tested first because `got` may be empty at level 1. The `&&` then keeps
        // index 32, the sector's last line, from being read.
        EXPECT_EQ(got.size() >= 33 && got[32].rfind("[1f0]: ", 0) == 0, level == 2) << level;
    }
}

// The level-gated dumps print at display levels 0-2 and not above; the error summary always prints.
TEST_F(Dumps, DisplayLevels) {
    // One count in each of two counters gives the plural "2 zid errors" below. Clearing one of
    // them later gives the singular form.
    z->ddf_read = 1, z->ddf_write = 1, z->vmap = 0, z->mem = 0, z->mismatch = 0;
    curvmap cv{};
    // Many of the values exceed 9 so that the number base shows in the output: 0x800 must print as
    // 800 (hex), while `sz` of 4096 prints in decimal.
    cv.td = 1, cv.tl = 0x800, cv.ta = 0x100000, cv.tp = 2, cv.tpo = 0x10, cv.sz = 4096, cv.rw = 1;
    cv.vd = 3, cv.vl = 0x400, cv.va = 0x80000, cv.vp = 5, cv.veop = 0x200000;
    cv.pd = 7, cv.pr = 0xABC, cv.pn = 1, cv.pl = 0x1400, cv.pa = 0x280000, cv.psz = 0x10000;
    cv.sp = 2, cv.ep = 3, cv.n = 2, cv.cp = 1;
    // Level 3 is the first at which the pagemap dump is silent, so four passes cover both sides of
    // the gate.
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
        // This check sits outside the level branch because the error summary has to appear at
        // level 3 too.
        EXPECT_TRUE(th::printed("qx_tier: *** 2 zid errors: ddf_rd=1 ddf_wr=1 vmap=0 mem=0 mismatch=0")) << level;
    }
    z->ddf_write = 0;
    th::clear_printed();
    qx_syslog_zid_errors(z);
    EXPECT_TRUE(th::printed("qx_tier: *** 1 zid error: ddf_rd=1"));
    z->ddf_read = 0;
    th::clear_printed();
    qx_syslog_zid_errors(z);
    // The text looked for is common to the singular and the plural line, so its absence rules out
    // both.
    EXPECT_FALSE(th::printed("zid error"));
    // A null pointer gives an error line and no dump; the display level is 0 here.
    qx_syslog_curvmap(nullptr);
    EXPECT_TRUE(th::printed("*** error - invalid curvmap pointer"));
}

TEST_F(Dumps, SmallPrinters) {
    th::clear_printed();
    // The argument is in milliseconds: one day, one hour, one minute, one second and one
    // millisecond. The odd millisecond is dropped from the output.
    qx_syslog_print_dhms(86400000ull + 3600000 + 60000 + 1000 + 1);
    EXPECT_TRUE(th::printed("1d:1h:1m:1s"));
    // The zero and 0x7f inside the field each become a blank and don't end it, so the eight
    // columns stay in place. In the expected text a star and the passed character follow them.
    char field[8] = {'A', 'B', 0, 'C', '\x7f', 'D', ' ', 'E'};
    qx_syslog_print_field8(field, '|');
    EXPECT_TRUE(th::printed("AB C D E*|"));
    // Text shorter than the given width is padded with blanks before the closing character: "xy"
    // takes three more to reach 5.
    qx_syslog_print_text("xy", ']', 5);
    EXPECT_TRUE(th::printed("xy   ]"));
    // Bytes print without leading zeros, so 0A, FF and 01 run together as "AFF1". Digits can't be
    // matched back to bytes from such a line alone.
    const uint8_t bytes[3] = {0x0A, 0xFF, 0x01};
    qx_syslog_print_hex_bytes(bytes, 3, '.');
    // The capture still holds the earlier printers' output, so the last line is the one to look
    // at.
    EXPECT_EQ(lines().back(), "AFF1.");
}

TEST_F(Dumps, ActiveVdEntries) {
    ddf_vd_entry e[15];
    // A slot filled with 0xFF counts as unused. With slot 4 alone filled in, one of the fifteen
    // slots is listed, under its own index.
    memset(e, 0xFF, sizeof e);
    e[4].number = 4, e[4].type = 0, e[4].state = 0x11, e[4].init_state = 2;
    memset(e[4].guid, 0x20, sizeof e[4].guid);
    z->display_lvl = 3;  // the entry lists ignore the display level
    th::clear_printed();
    qx_syslog_active_vd_entries(e, 15);
    z->display_lvl = 0;
    EXPECT_TRUE(th::printed("        Active VD Entries:"));
    // The ten blanks and the bracket begin each entry line, so counting them counts the entries
    // shown. In the line checked next, `state` is hex: 0x11 prints as 11.
    EXPECT_EQ(th::count_printed("          ["), 1u);
    EXPECT_TRUE(th::printed("          [4] num=4 type=0 state=11 init_state=2 ref="));
}

// A drive with a four-entry promote history ring and queues of depth 4.
class PromoteDumps : public Dumps {
  public:
    tdisk* td = nullptr;
    hlun* lun = nullptr;
    // The base set-up has to run first, since the drive is built in the `z` it provides.
    void SetUp() override {
        Dumps::SetUp();
        th::DriveDesc d;
        // 64 pages and 2 extra make 66 (0x42) in all, which matches the 33 pages of each of the
        // two tiers. Many expected numbers below come from these values.
        d.pages = 64;
        d.extra_pages = 2;
        d.tier[0].members.push_back(th::make_member(1 << 16));
        d.tier[0].vpages = 33;
        d.tier[1].members.push_back(th::make_member(1 << 16));
        d.tier[1].vpages = 33;
        lun = th::make_drive(0, d);
        td = &z->tdisks[0];
        // The depths are set by hand to match the "size=4" texts and the wrap from entry 0 to
        // entry 3 in the tests. Changing them changes those expectations.
        td->promote_hist.hdepth = 4;
        td->promote_q.qdepth = 4;
        // The whole table is cleared, not just the four entries in use. A page number equal to
        // `maxpages` marks an entry as empty, since real pages run from 0 to `maxpages` - 1; a
        // cleared page of 0 would look like a promote of page 0.
        for (uint32_t i = 0; i < QX_PROMOTE_HIST_MAX; i++) {
            uint32_t* e = td->promote_hist.entries + i * QX_HIST_WORDS;
            e[0] = e[2] = td->maxpages;
            e[1] = e[3] = e[4] = e[5] = e[6] = 0;
        }
        // The index counts words, not entries, and names the entry to be written next. Entry n is
        // at n * QX_HIST_WORDS.
        td->promote_hist.history_index = 0;
        z->display_lvl = 0;
    }
    // Fills one entry in the order the dump prints its columns: page and value of one side, page
    // and value of the other, then reads, writes and blocks. It leaves `history_index` alone, so a
    // test that adds entries must set that itself.
    void add_history(uint32_t i, uint32_t ma, uint32_t la) {
        uint32_t* e = td->promote_hist.entries + i * QX_HIST_WORDS;
        e[0] = ma, e[1] = 0x11, e[2] = la, e[3] = 0x22, e[4] = 5, e[5] = 6, e[6] = 7;
    }
};

TEST_F(PromoteDumps, RecentPromotesNewestFirst) {
    th::clear_printed();
    // With a count of zero the dump says so before it looks at the ring; the next case has a count
    // but an empty ring and gives a different message.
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
    // Entries 0 to 2 are filled and entry 3 is next, so the walk starts at 2 and goes down. The
    // request for 8 is cut to the ring's 4 and then to the 3 promotes counted, which gives "Last
    // 3".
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
    // Six lines are due and seven are asked for, so a fourth history line would fail the
    // comparison.
    EXPECT_EQ(from(want[0], 7), want);

    // Wrapping from the ring's start to its end.
    add_history(3, 0x13, 0x23);
    td->promote_hist.history_index = QX_HIST_WORDS;  // next is entry 1: entry 0 is the newest
    // This overwrites the oldest entry of the first part, as a ring that has gone round once
    // would.
    add_history(0, 0x14, 0x24);
    // The count is now above both the ring's depth and the request, so the request of 2 alone sets
    // how many lines appear. The walk goes from entry 0 round to entry 3.
    td->count = 10;
    th::clear_printed();
    qx_syslog_recent_promotes(td, 2);
    std::vector<std::string> got = from("Last 2  Promote History Entries:", 4);
    // Title, column heading and two entries. The assert also protects the two indexed reads below
    // it.
    ASSERT_EQ(got.size(), 4u);
    EXPECT_EQ(got[2], "[ 0]      14    11            24    22       5         6          7");
    EXPECT_EQ(got[3], "[ 3]      13    11            23    22       5         6          7");

    th::clear_printed();
    // This dump shows the ring in place and puts a star on the entry to be written next. That is
    // entry 1 here, which still holds its old pages 0x11 and 0x21.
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
    // Levels 0 and 1 print nothing. Level 2 adds the MAP line to the title, and level 3 prints the
    // "Least AR" line in its place, so a higher level is not simply a longer dump.
    const Row rows[] = {{0, false, false, false}, {1, false, false, false}, {2, true, true, false}, {3, true, false, true}};
    for (const Row& r : rows) {
        td->debug = r.debug;
        th::clear_printed();
        qx_syslog_promote_cycle(td);
        EXPECT_EQ(th::printed("qx_pscan: Promote cycle complete, exit state: 9"), r.title) << r.debug;
        EXPECT_EQ(th::printed("   MAP: 0x21:9   LAP: 0x30:1   PR:5"), r.map_line) << r.debug;
        EXPECT_EQ(th::printed("   Least AR for Promotes = 5,"), r.least_ar) << r.debug;
        // The promote counts come with the title, so one flag in the table serves for both.
        EXPECT_EQ(th::printed("   Promotes Available = 4, Completed = 12, New = 2 [threshold=50]"), r.title) << r.debug;
    }
    // The drive's debug level is still 3 from the last row, so the "Disabled" line is tested where
    // the dump is known to print.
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
    // The pages print in hex and the weights in decimal, so the weight 0x40 must show as 64 and
    // the page 0x500 as 500.
    q.ma_tpages[0] = 3, q.ma_weights[0] = 0x40, q.la_tpages[0] = 0x500, q.la_weights[0] = 2;
    // The counter is set for page 3, the first queued page, and turns up in hex in the first
    // column after its weight. Page 0x500 is beyond the drive's 0x42 pages, and its three counters
    // show as 0.
    td->pagereads[0][3] = 0x12;
    td->count = 7, td->avail = 1, td->last_new = 2, td->threshold = 3;
    th::clear_printed();
    qx_syslog_promote_queues(td);
    EXPECT_TRUE(th::printed("Promote Count = 7, Available = 1, LastNew = 2, Threshold = 3"));
    EXPECT_TRUE(th::printed("Promote Qs (size=4):"));
    EXPECT_TRUE(th::printed("   0       3  64       12        0        0 |     500   2        0        0        0"));
}

// A queued pair whose pages are not on the slow and the fast tier: the promoter says so and dumps the
// queues and the history, unless the display level is negative.
TEST_F(PromoteDumps, InvalidPairDumpsQueuesAndHistory) {
    for (int32_t level : {-1, 0}) {
        qx_promote_q& q = td->promote_q;
        // Even pages are on tier 0 and odd ones on tier 1, so page 2 in the first queue and page 3
        // in the second have their tiers the wrong way round. The pair is written again on each
        // pass so that both levels start from the same queue.
        q.ma_tpages[0] = 2, q.ma_weights[0] = 9, q.la_tpages[0] = 3, q.la_weights[0] = 1;  // fast, slow
        td->avail = 1;
        td->active = 0;
        z->display_lvl = level;
        th::clear_printed();
        qx_promote_cycle_single(z, td, 0);
        z->display_lvl = 0;
        // The message itself is expected at level -1 as well; the negative level holds back the
        // two dumps, not the report.
        EXPECT_TRUE(th::printed("*** invalid promote request  Pr[0] -> 0x2 <=> 0x3 map-dev=0, lap-dev=1")) << level;
        EXPECT_EQ(th::printed("Promote Qs (size=4):"), level >= 0) << level;
        EXPECT_EQ(th::printed("Promote History (Q size=4):"), level >= 0) << level;
    }
}

TEST_F(PromoteDumps, PageBoundsBitsAndAttachedMembers) {
    th::clear_printed();
    qx_syslog_tpage_bounds(td);  // tpage t on tier t & 1, tier page t / 2
    // "max" is the last of the 64 pages, not of the 66 with the extra ones: page 63 is on tier 1
    // at 63 / 2 = 0x1f, and "max-1" is page 62 on tier 0 at the same tier page.
    const std::vector<std::string> want = {
        "         tpage 0     => 0 :: 0",
        "         tpage 1     => 1 :: 0",
        "         tpage max-1 => 0 :: 1f",
        "         tpage max   => 1 :: 1f",
    };
    EXPECT_EQ(from(want[0], 4), want);

    // The bitmap has one bit for each of these 64 regions. With more of them the two printers
    // would read past its eight bytes, so the test stops here if the number differs.
    ASSERT_EQ(td->numpr, 64u);
    // Bit 0 of the first byte is region 0 and bit 7 of the last byte is region 63. The hex form
    // writes the last byte first, which is why 80 leads and 01 ends it.
    uint8_t bitmap[8] = {0x01, 0, 0, 0, 0, 0, 0, 0x80};
    th::clear_printed();
    qx_syslog_print_bits(td, bitmap);
    qx_syslog_print_bitmap_hex(td, bitmap);
    EXPECT_TRUE(th::printed("1" + std::string(62, '0') + "1"));
    EXPECT_TRUE(th::printed("8000000000000001"));

    // Slot 100 is 0x64, which gives the [64:03:00] of the expected line: the disk's index, its
    // vdisk and its tdisk, all in hex.
    pdisk& pd = z->pdisks[100];
    pd.status = QX_PD_CONFIGURED, pd.tnum = 0, pd.vnum[0] = 3, pd.ref = 0xAB, pd.type = QX_BUS_PCI, pd.media = 1;
    // 2^21 sectors of 512 bytes are 1 GiB, the size shown.
    pd.raw_size = 1ull << 21, pd.secsize = 512;
    // The copy takes in no terminator, here and for the product and revision, so the dump has to
    // stop by length.
    memcpy(pd.vendor, "VENDOR08", 8);
    memcpy(pd.product, "SSD-PRODUCT-0016", 16);
    memcpy(pd.rev, "1.0A", 4);
    memset(pd.name, 0, sizeof pd.name);
    // Just the part of the name before the blank shows up in the line; "xyz" does not.
    memcpy(pd.name, "disk100 xyz", 11);
    th::clear_printed();
    qx_syslog_attached_devices(z);
    std::vector<std::string> got = from("Attached Physical Devices [p:v:t]:", 200);
    // Returns the line's position, or the size of the list when the line is missing. A missing
    // line on the left of one of the comparisons below therefore makes it fail.
    auto at = [&](const std::string& l) { return std::find(got.begin(), got.end(), l) - got.begin(); };
    const std::string line = "  [64:03:00] VENDOR08 SSD-PRODUCT-0016 1.0A disk100    1GiB abh st=2 PCIe SSD ";
    EXPECT_LT(at(" Configured in tDisk:"), at(line));
    EXPECT_LT(at(line), at(" Configured in standalone vDisk:"));
    EXPECT_LT(at(" Configured in standalone vDisk:"), at(" Unconfigured:"));
}

// ---- the configuration's shape and the settings dumps ------------------------------------------------------

std::string f(const char* format, ...) {
    // A result longer than 511 characters would be cut to fit, since vsnprintf is given the size
    // of the buffer.
    char b[512];
    va_list ap;
    va_start(ap, format);
    vsnprintf(b, sizeof b, format, ap);
    va_end(ap);
    return b;
}

// The promote fixture's drive, its two tier devices (33 pages each, one member each) and their members.
class ShapeDumps : public PromoteDumps {
  public:
    // These arrays are indexed by tier, 0 for fast and 1 for slow. `pnum` keeps the member's place
    // in `z->pdisks`, which the dumps print beside the ref.
    vdisk* vd[2] = {};
    pdisk* pd[2] = {};
    int32_t pnum[2] = {};
    void SetUp() override {
        PromoteDumps::SetUp();
        for (uint32_t t = 0; t < 2; t++) {
            vd[t] = &z->vdisks[td->vdiskmap[t]];
            // A tier device stores the refs of its members, not their table indexes, so the ref
            // has to be looked up.
            pnum[t] = qx_pdisk_index_by_ref(z, vd[t]->disk_map[0]);
            // A negative index means that no member has this ref. The assert stops the set-up
            // before the index is used, and GoogleTest then skips the test body.
            ASSERT_GE(pnum[t], 0);
            pd[t] = &z->pdisks[pnum[t]];
        }
        // Clearing the field first gives the eight copied characters a terminator.
        memset(td->Sysname, 0, sizeof td->Sysname);
        memcpy(td->Sysname, "tiered-0", 8);
    }
    // The captured lines from the first one starting with `first`.
    std::vector<std::string> from_prefix(const std::string& first, size_t n) {
        std::vector<std::string> all = lines();
        for (size_t i = 0; i < all.size(); i++)
            if (all[i].rfind(first, 0) == 0)
                return std::vector<std::string>(all.begin() + i, all.begin() + std::min(all.size(), i + n));
        return {};
    }
    // Hands back the dump's complete output as a copy, so a test can compare it from the first
    // line to the last and the next call does not disturb it.
    std::vector<std::string> run(const std::function<void()>& dump) {
        th::clear_printed();
        dump();
        return lines();
    }
};

// Every new dump prints at display levels 0 to 2 and nothing above; the drive-entry list of the VS log
// goes through the host glue's print and ignores the level.
TEST_F(ShapeDumps, DisplayLevels) {
    // One slot of the list is in use, so the entry dump has something to show while the other
    // slots are marked free.
    std::vector<tdentry> entries(QX_MAX_TDISKS);
    for (tdentry& e : entries) e.ref = QX_NO_REF;
    entries[2].ref = 0x102;
    struct Row {
        const char* name;
        std::function<void()> dump;
        std::string first;  // the title, matched as a prefix where it carries a pointer
        bool gated;
    };
    const Row rows[] = {
        {"scan summary", [&] { qx_syslog_ddf_scan_summary(z); }, "DDF Scan Summary:", true},
        {"boundaries", [&] { qx_syslog_device_boundaries(td); }, "qx_syslog: Initial Device Boundary Settings:", true},
        {"map check", [&] { qx_syslog_page_map_check(td); }, "  tDisk[0] Page Map Check:", true},
        {"summary", [&] { qx_syslog_tdisk_summary(td); }, std::string(80, '='), true},
        {"tree", [&] { qx_syslog_device_tree(z); }, "Device Tree Summary: numt=", true},
        {"layout", [&] { qx_syslog_pdisk_ddf_layout(z, pd[0]); }, f("pDisk[%d] DDF LBA (@ byte) addresses", pnum[0]), true},
        {"active tdisks", [&] { qx_syslog_active_tdisks(z); }, "  active_tdisks={", true},
        {"vdisks found", [&] { qx_syslog_vdisks_found(z); }, "  vdisks_found={", true},
        {"tdisks found", [&] { qx_syslog_tdisks_found(z); }, "  tDisks_found={", true},
        {"zid settings", [&] { qx_syslog_zid_settings(z); }, "ZID settings (ptr: ", true},
        {"tdisk settings", [&] { qx_syslog_tdisk_settings(td, 0); }, "tDisk[0] settings (ptr: ", true},
        {"vdisk settings", [&] { qx_syslog_vdisk_settings(vd[0], td->vdiskmap[0]); }, f("vDisk[%d] ", td->vdiskmap[0]), true},
        {"pdisk settings", [&] { qx_syslog_pdisk_settings(pd[0], pnum[0]); }, f("pDisk[%d] settings (ptr: ", pnum[0]), true},
        {"primary", [&] { qx_syslog_primary_settings(z); }, "Dump Primary Settings", true},
        {"td entries", [&] { qx_syslog_active_td_entries(entries.data(), QX_MAX_TDISKS); }, "        Active TD Entries:", false},
    };
    for (const Row& r : rows)
        for (int level = 0; level <= 3; level++) {
            z->display_lvl = level;
            std::vector<std::string> got = run(r.dump);
            z->display_lvl = 0;
            // A prefix is compared because several titles go on with a pointer, whose value the
            // test can't know.
            bool shown = std::any_of(got.begin(), got.end(), [&](const std::string& l) { return l.rfind(r.first, 0) == 0; });
            // A gated dump has to appear at levels 0 to 2 and be absent at 3; the ungated one is
            // expected at all four.
            EXPECT_EQ(shown, level <= 2 || !r.gated) << r.name << " at level " << level;
        }
}

TEST_F(ShapeDumps, NoObjectPrintsItsErrorLine) {
    struct Row {
        std::function<void()> dump;
        const char* line;
    };
    // The wording differs for the tdisk settings, which say "program error". For the DDF layout
    // both pointers are null, and the missing pdisk is the one reported.
    const Row rows[] = {
        {[] { qx_syslog_ddf_scan_summary(nullptr); }, "*** error - invalid ZID pointer "},
        {[] { qx_syslog_device_tree(nullptr); }, "*** error - invalid ZID pointer "},
        {[] { qx_syslog_zid_settings(nullptr); }, "*** error - invalid ZID pointer "},
        {[] { qx_syslog_device_boundaries(nullptr); }, "*** error - invalid tdisk pointer "},
        {[] { qx_syslog_page_map_check(nullptr); }, "*** error - invalid tdisk pointer "},
        {[] { qx_syslog_tdisk_summary(nullptr); }, "*** error - invalid tdisk pointer "},
        {[] { qx_syslog_tdisk_settings(nullptr, 0); }, "*** program error - invalid tdisk pointer "},
        {[] { qx_syslog_vdisk_settings(nullptr, 0); }, "*** error - invalid vdisk pointer "},
        {[] { qx_syslog_pdisk_settings(nullptr, 0); }, "*** error - invalid pdisk pointer "},
        {[] { qx_syslog_pdisk_ddf_layout(nullptr, nullptr); }, "*** error - invalid pdisk pointer "},
    };
    for (const Row& r : rows) {
        std::vector<std::string> got = run(r.dump);
        // Exactly one line means the dump gave up at its pointer check, before any title. The
        // assert also guards the read of `got[0]`.
        ASSERT_EQ(got.size(), 1u) << r.line;
        EXPECT_EQ(got[0].rfind(r.line, 0), 0u) << got[0];
    }
}

// Tier ranges of the standard layouts: 33 fast and 33 slow pages of 0x8000 bytes.
TEST_F(ShapeDumps, DeviceBoundariesByInitMode) {
    struct Row {
        uint32_t init;
        std::vector<std::string> want;
    };
    // 33 pages are 0x21, so the first range ends at page 0x20 and at byte 0x21 * 0x8000 - 1 =
    // 0x107fff. Modes 0 and 7 put vdisk[0] first, 1 and 6 put vdisk[1] first. Mode 2 splits
    // vdisk[0] round the other one: 11 pages, then the 33 of vdisk[1], then the remaining 22.
    const Row rows[] = {
        {0, {"     vdisk[0] => 0x0 to 0x20 {0x0 -> 0x107fff}", "     vdisk[1] => 0x21 to 0x41 {0x108000 -> 0x20ffff}"}},
        {7, {"     vdisk[0] => 0x0 to 0x20 {0x0 -> 0x107fff}", "     vdisk[1] => 0x21 to 0x41 {0x108000 -> 0x20ffff}"}},
        {1, {"     vdisk[1] => 0x0 to 0x20 {0x0 -> 0x107fff}", "     vdisk[0] => 0x21 to 0x41 {0x108000 -> 0x20ffff}"}},
        {6, {"     vdisk[1] => 0x0 to 0x20 {0x0 -> 0x107fff}", "     vdisk[0] => 0x21 to 0x41 {0x108000 -> 0x20ffff}"}},
        {2,
         {"     vdisk[0] => 0x0 to 0xa {0x0 -> 0x57fff}", "     vdisk[1] => 0xb to 0x2b {0x58000 -> 0x15ffff}",
          "     vdisk[0] => 0x2c to 0x41 {0x160000 -> 0x20ffff}"}},
        {5, {"qx_syslog: custom map defined - cannot display boundaries from here"}},
        {13, {"qx_syslog: custom map defined - cannot display boundaries from here"}},
        {8, {"qx_syslog: copy tier map defined - cannot display boundaries from here"}},
        {9, {"qx_syslog: copy tier map defined - cannot display boundaries from here"}},
        {254, {"qx_syslog: vmap not initialized"}},
        {3, {"qx_syslog: *** Error - unsupported tdisk[0] init mode 3 (tmode=32)"}},
    };
    // The literal ranges above hold for just this shape: 33 pages to the tier and 64 sectors of
    // 512 bytes, 0x8000 bytes, to the page.
    ASSERT_EQ(td->vpages[0], 33u);
    ASSERT_EQ(td->pagesize, 64u);
    for (const Row& r : rows) {
        // Only the mode changes between rows; the fixture's page map still alternates between the
        // tiers. The ranges expected therefore come from the mode and the tier sizes, not from the
        // map.
        td->init = r.init;
        std::vector<std::string> got = run([&] { qx_syslog_device_boundaries(td); });
        std::vector<std::string> want = {"qx_syslog: Initial Device Boundary Settings:"};
        want.insert(want.end(), r.want.begin(), r.want.end());
        EXPECT_EQ(got, want) << "init mode " << r.init;
    }
}

// The fixture maps tpage t to tier t & 1, vpage t / 2: the samples show that map at the layout's seams.
TEST_F(ShapeDumps, PageMapCheckSamples) {
    // With both counts at zero no cache or copy-tier pages add lines to the samples; the last part
    // of the test sets `ct_pages` on purpose.
    td->cpages = 0;
    td->ct_pages = 0;
    struct Row {
        uint32_t init;
        std::vector<std::string> want;
    };
    // Each sample starts at a seam of the mode's layout. For mode 0 that is page 0x20, the last of
    // the first range: 0x20 is even, so tier 0 at 0x10, and its neighbour 0x21 is tier 1 at 0x10.
    // Mode 2 has two seams, at 0xa and 0x2b, and so one line more.
    const Row rows[] = {
        {0,
         {"     pagemap[0x0] = [0:0x0] [1:0x0] [0:0x1]", "     pagemap[0x20] = [0:0x10] [1:0x10]",
          "     pagemap[0x41] = [1:0x20]"}},
        {2,
         {"     pagemap[0x0] = [0:0x0] [1:0x0] [0:0x1]", "     pagemap[0xa] = [0:0x5] [1:0x5]",
          "     pagemap[0x2b] = [1:0x15] [0:0x16]", "     pagemap[0x41] = [1:0x20]"}},
        {5, {"qx_syslog: call to check print map - init mode not yet supported"}},
    };
    for (const Row& r : rows) {
        td->init = r.init;
        std::vector<std::string> got = run([&] { qx_syslog_page_map_check(td); });
        std::vector<std::string> want = {"  tDisk[0] Page Map Check:"};
        want.insert(want.end(), r.want.begin(), r.want.end());
        EXPECT_EQ(got, want) << "init mode " << r.init;
    }
    // Copy-tier pages: the first and the last of them.
    td->init = 0;
    td->ct_pages = 2;
    // The two copy-tier pages are then 0x40 and 0x41, the last one being `cbase` + `ct_pages` - 1.
    // Both are at tier page 0x20, on tier 0 and tier 1.
    td->cbase = 0x40;
    std::vector<std::string> got = run([&] { qx_syslog_page_map_check(td); });
    // The copy-tier lines come last, so they are read from the end; the assert keeps `size() - 2`
    // from wrapping on a short capture.
    ASSERT_GE(got.size(), 2u);
    EXPECT_EQ(got[got.size() - 2], "     copy tier pagemap[0x40] = [0:0x20]");
    EXPECT_EQ(got.back(), "     copy tier pagemap[0x41] = [1:0x20]");
}

TEST_F(ShapeDumps, TdiskSummary) {
    memset(td->name, 'N', sizeof td->name);  // no terminator: bounded by the field
    // 25 characters are copied in and 16 come out, so the product line is bounded by its width and
    // not by a terminator.
    memcpy(td->productid, "PRODUCT-16-CHARS-AND-MORE", 25);
    memset(td->serialnum, 0, sizeof td->serialnum);
    memcpy(td->serialnum, "SN0001", 6);
    td->nump_used = 2;
    td->ct_pages = 0;
    std::vector<std::string> got = run([&] { qx_syslog_tdisk_summary(td); });
    const std::string rule(80, '=');
    // The sizes follow from the shape: 0x40 pages of 0x40 sectors are 0x1000 usable sectors, and
    // the 0x42 pages in all make 0x1080 raw. At 512 bytes a sector that is about 2 MiB, which
    // rounds down to 0GiB.
    const std::vector<std::string> want = {
        rule,
        "  Name        : " + std::string(40, 'N'),
        "  ProductID   : PRODUCT-16-CHARS",
        "  SerialNum   : SN0001",
        "  Mode        : 20h tiered-0",
        "  Devices     : pDisks used=2 vDisks used=2",
        "  Pages       : pages=0x40 maxpages=0x42 pagesize=0x40 sectors",
        "  Tier Pages  : tiered=0x42 copy_tier=0x0",
        "  Size        : 0GiB, usable=0x1000 raw=0x1080 sectors",
        "  Sector Size : 512, ByteShift=9",
        rule,
    };
    EXPECT_EQ(got, want);
}

TEST_F(ShapeDumps, DeviceTree) {
    std::vector<std::string> got = run([&] { qx_syslog_device_tree(z); });
    // The totals are taken from `z`, while the drive's line is literal: 1000h is its size in
    // sectors without the two extra pages.
    std::vector<std::string> want = {
        f("Device Tree Summary: numt=%u numv=%u nump=%u", z->numt, z->numv, z->nump),
        "  + tDisk[0]: Size=1000h Pages=40h MaxPages=42h tiered-0 --------",
    };
    const char* tiers[] = {"Fast Tier", "Slow Tier"};
    // The fast tier has to come first, each tier device followed by its base and size lists and
    // its one member.
    for (uint32_t t = 0; t < 2; t++) {
        want.push_back(f("    + %s: vDisk[%d] ref=%Xh nump=1", tiers[t], td->vdiskmap[t], vd[t]->vref));
        want.push_back("        Disk Base={ 0}");
        want.push_back(f("        Disk Size={ %llx}", (unsigned long long)vd[t]->disk_size[0]));
        want.push_back(f("          + [0]: pDisk[%u] %.16s ref=%Xh", pnum[t], pd[t]->name, pd[t]->ref));
    }
    EXPECT_EQ(got, want);

    // A member slot whose ref no member holds, a tier device with too many members, no tier device.
    vd[0]->disk_map[0] = 0xDEAD;
    // The two faults are on different tier devices, so a single dump must report both. An unknown
    // ref on the fast tier does not stop it from reaching the slow one.
    vd[1]->nump = 16;
    got = run([&] { qx_syslog_device_tree(z); });
    EXPECT_TRUE(th::printed("*** error invalid pDisk at pv=0 pvref=DEADh"));
    EXPECT_TRUE(th::printed("qx_tier: *** error, vdisk numpdisks 16 out of range"));
    // The valid count goes back in before the next case, which is about the missing tier device
    // alone.
    vd[1]->nump = 1;
    td->vdiskmap[1] = QX_NONE;
    got = run([&] { qx_syslog_device_tree(z); });
    EXPECT_TRUE(th::printed("    + Slow Tier: vDisk missing or not initialized !!!"));
    td->mode = QX_MODE_RAM;
    got = run([&] { qx_syslog_device_tree(z); });
    EXPECT_TRUE(th::printed("  + tDisk[0]: ZID RAMdisk -----"));

    // With no drives the dump ends after saying so, hence the check on the last line.
    z->numt = 0;
    got = run([&] { qx_syslog_device_tree(z); });
    EXPECT_EQ(got.back(), "     no tDisks defined ... exiting");
}

TEST_F(ShapeDumps, ScanSummaryAndLists) {
    for (uint32_t i = 0; i < QX_MAX_PDISKS; i++) z->pd_order[i] = QX_NO_REF;
    // The line breaks after sixteen items. Slot numbers print in decimal and values in hex, so
    // slot 16 reads "16:10".
    for (uint32_t i = 0; i < 20; i++) z->pd_order[i] = i;  // twenty members: the list breaks once
    // Unused slots are left out of the pd_order and vdisks_found lists, but tdisks_found prints
    // each of its seven slots, with FFFFFFFF for a free one.
    for (uint32_t i = 0; i < QX_MAX_VDISKS; i++) z->vdisks_found[i] = QX_NO_REF;
    for (uint32_t i = 0; i < QX_MAX_TDISKS; i++) z->tdisks_found[i] = QX_NO_REF;
    z->vdisks_found[3] = 0xAB12;
    z->tdisks_found[1] = 0x101;
    z->ddf_found_own = 1, z->ctl_numt = 1, z->ctl_numv = 2, z->ctl_nump = 3;
    // Without foreign data the summary has no line for it, which the full comparison below
    // confirms; the second run turns it on.
    z->ddf_found_foreign = 0, z->foreign_vendor_id = 0, z->foreign_device_id = 0;
    z->numt_f = 1, z->nump_f = 3, z->numv_f = 2;
    z->nump_config = 3, z->nump_unconfig = 1, z->nump_foreign = 0, z->nump_new = 1, z->nump_missing = 0;
    z->ddf_read = 4, z->ddf_write = 5, z->mismatch = 6;
    std::vector<std::string> got = run([&] { qx_syslog_ddf_scan_summary(z); });
    const std::vector<std::string> want = {
        "DDF Scan Summary:",
        "  Found Quolbex Controller Info: tDisks = 1, vDisks = 2, pDisks = 3",
        "  VS Logs found: tDisks found = 1",
        "  PD/VD Config: pDisks found = 3, vDisks found = 2",
        "  PD Data: config=3 unconfig=1 foreign=0 new=1 missing=0",
        "  Errors: ddf_read=4 ddf_write=5 mismatch=6",
        "  pd_order={0: 0 1: 1 2: 2 3: 3 4: 4 5: 5 6: 6 7: 7 8: 8 9: 9 10: a 11: b 12: c 13: d 14: e 15: f ",
        "                 16:10 17:11 18:12 19:13 }",
        "  vdisks_found={3:AB12 }",
        "  tDisks_found={0:FFFFFFFF 1:101 2:FFFFFFFF 3:FFFFFFFF 4:FFFFFFFF 5:FFFFFFFF 6:FFFFFFFF }",
    };
    EXPECT_EQ(got, want);

    // With the controller's own data gone, the "not found" line takes the place of the three
    // counts.
    z->ddf_found_own = 0;
    z->ddf_found_foreign = 1, z->foreign_vendor_id = 0x1000, z->foreign_device_id = 0x5A, z->nummddisks_found = 2;
    got = run([&] { qx_syslog_ddf_scan_summary(z); });
    ASSERT_GE(got.size(), 3u);
    EXPECT_EQ(got[1], "  Quolbex Controller DDF Info not found");
    EXPECT_EQ(got[2], "  Found Foreign DDF Config Info: VendorID=1000 DeviceID=5a MD disks found=2");

    for (uint32_t i = 0; i < QX_MAX_TDISKS; i++) z->active_tdisks[i] = QX_NONE;
    // 254 is listed as fe like an ordinary value; QX_NONE alone marks a slot as free in this list.
    z->active_tdisks[0] = 0, z->active_tdisks[4] = 254;
    got = run([&] { qx_syslog_active_tdisks(z); });
    EXPECT_EQ(got, std::vector<std::string>{"  active_tdisks={0: 0 4:fe }"});
}

TEST_F(ShapeDumps, PdiskLayoutAndTdEntries) {
    pdisk& p = *pd[0];
    // The sections are placed in sectors from the primary header, so an address is `ddf_prihdr`
    // plus the offset: the VD records are at 0x1F000 + 10 = 0x1f00a, and shifted left by 9 that is
    // byte 0x3e01400. For the anchor the distance is printed instead, 0x1FFFF - 0x1F000 = 4095.
    p.addr_shift = 9, p.ddf_anchor = 0x1FFFF, p.ddf_anchor_offset = 0x10, p.ddf_prihdr = 0x1F000;
    // Each section starts where the one before it ends: 1 + 1 = 2, 2 + 8 = 10, 10 + 2 = 12, and so
    // on up to 29.
    p.ctrl_off = 1, p.ctrl_len = 1, p.pdrec_off = 2, p.pdrec_len = 8, p.vdrec_off = 10, p.vdrec_len = 2;
    p.vdcfg_off = 12, p.vdcfg_len = 16, p.pddata_off = 28, p.pddata_len = 1, p.vslog_off = 29, p.vslog_len = 2;
    // Map entries are four bytes, so 0x108 bytes are 66 entries, one for each page of the drive.
    // The counters work the same way: 1024 bytes are 256 entries.
    p.ddf_vmap_lba = 0x1E000, p.vmap_len = 1, p.ddf_vmap_bytelen = 0x108, p.vmap_lba_off = 0x800;
    p.ddf_cnt = 0x1E800, p.cnt_len = 2, p.cnt_bytelen = 1024, p.cnt_lba_off = 0x1000;
    p.rsvd_meta_size = 0x2000, p.active_meta_size = 0x1800;
    p.tnum = 0;
    // The cache pages are the last two of the 66, so their base is entry 64, 64 * 4 = 0x100 bytes
    // into the map: 0x3c00000 becomes 0x3c00100. The drive is found through the member's `tnum`.
    td->cpages = 2;
    std::vector<std::string> got = run([&] { qx_syslog_pdisk_ddf_layout(z, &p); });
    const std::vector<std::string> want = {
        f("pDisk[%d] DDF LBA (@ byte) addresses, (len=num sectors):", pnum[0]),
        " Anchor              : 0x1ffff (131071) @3fffe00 (67108352) {offset=0x10 (16)}",
        " Primary Header LBA  : 0x1f000 (126976) @3e00000 (65011712) anch_off=fff (4095)",
        " Controller Data     : 0x1f001 (126977) @3e00200 (65012224) len=1 poff=1",
        " PD Records          : 0x1f002 (126978) @3e00400 (65012736) len=8 poff=2",
        " VD Records          : 0x1f00a (126986) @3e01400 (65016832) len=2 poff=10",
        " VConfig Records     : 0x1f00c (126988) @3e01800 (65017856) len=16 poff=12",
        " PD Data             : 0x1f01c (127004) @3e03800 (65026048) len=1 poff=28",
        " Vendor Specific Rec : 0x1f01d (127005) @3e03a00 (65026560) len=2 poff=29",
        " VMAP                : 0x1e000 (122880) @3c00000 len=1 bytes=264 entries=66 poff=2048",
        "   Cache Page Base   : 0x1e000 (122880) @3c00100 (62914816)",
        " Counters            : 0x1e800 (124928) @3d00000 len=2 bytes=1024 entries=256 poff=4096",
        " Metadata Reserved   : 0x2000 (8192) active=0x1800 (6144)",
    };
    EXPECT_EQ(got, want);

    std::vector<tdentry> entries(QX_MAX_TDISKS);
    for (tdentry& e : entries) e.ref = QX_NO_REF;
    tdentry& e = entries[1];
    // The mode is given in decimal here and printed in hex, so 32 shows as 20.
    e.ref = 0x101, e.mode = 32, e.status = 1, e.numv = 2, e.vref[0] = 0xA0, e.vref[1] = 0xA1;
    e.vmap_lba_off = 0x800, e.vmap_bytes = 264, e.cnt_lba_off = 0x1000, e.cnt_bytes = 1024;
    got = run([&] { qx_syslog_active_td_entries(entries.data(), QX_MAX_TDISKS); });
    const std::vector<std::string> want_td = {
        "        Active TD Entries:",
        "          [1] ref=101 mode=20 status=1 numv=2 v0-ref=a0 v1-ref=a1",
        "              vmap_lba_off=800h (2048) vmap_bytes=264 cnt_lba_off=1000h (4096) cnt_bytes=1024",
    };
    EXPECT_EQ(got, want_td);
}

// The object lines that carry no pointer, written from the settings formats.
TEST_F(ShapeDumps, SettingsLines) {
    pdisk& p = *pd[0];
    // The literal is in two parts because a hex escape takes in as many hex digits as follow:
    // written as one, the D would join the 01. The control character prints as a blank, as does
    // the 0x7F in the revision.
    memcpy(p.vendor, "VEN\x01" "DOR8", 8);
    memcpy(p.product, "PRODUCT-SIXTEEN!", 16);
    memcpy(p.rev, "1.0\x7F", 4);
    memcpy(p.serialnum, "SERIAL-NUMBER-TWENTY", 20);
    std::vector<std::string> got = run([&] { qx_syslog_pdisk_settings(&p, pnum[0]); });
    EXPECT_TRUE(th::printed("  Inquiry    :  vend=VEN DOR8 prod=PRODUCT-SIXTEEN!"));
    EXPECT_TRUE(th::printed("                rev =1.0  snum=SERIAL-NUMBER-TWENTY"));
    EXPECT_EQ(th::count_printed("            part_type["), 4u);
    EXPECT_TRUE(th::printed(f("  Ref:      ref=%x num=%x vnum=%x tnum=%x lun=%x", p.ref, p.num, p.vnum[0], p.tnum, p.lun)));

    got = run([&] { qx_syslog_vdisk_settings(vd[0], td->vdiskmap[0]); });
    // A member list has sixteen slots. The device has one member, so the other fifteen print as
    // dashes.
    std::string dashes;
    for (int i = 1; i < 16; i++) dashes += " --";
    EXPECT_TRUE(th::printed(f("  Disk Map={ %x", vd[0]->disk_map[0]) + dashes + "}"));
    EXPECT_TRUE(th::printed("  Disk Base={ 0" + dashes + "}"));
    EXPECT_TRUE(th::printed(f("  Disk Size={ %llx", (unsigned long long)vd[0]->disk_size[0]) + dashes + "}"));
    EXPECT_TRUE(th::printed("  MD:        foreign=0 foreign_num="));

    // The slow-tier warning: in the debug output and the return log only with a solid-state slow member.
    for (uint16_t media : {uint16_t(0), uint16_t(QX_MEDIA_SSD)}) {
        pd[1]->media = media;
        // The return log keeps its text between dumps, so it is emptied on each pass; otherwise
        // the second check could find a warning from an earlier dump.
        qx_log_ret_clear(z);
        got = run([&] { qx_syslog_tdisk_settings(td, 0); });
        bool warned = media == QX_MEDIA_SSD;
        EXPECT_EQ(th::printed("             ** Warning, SSD detected in slow tier**"), warned);
        EXPECT_EQ(std::string(qx_log_ret_text(z)).find("** Warning, SSD detected in slow tier**") != std::string::npos, warned);
    }
    // At 10000 units to the millisecond this prints as 3ms.
    td->touched_flag_timeout = 30000;  // 100-ns units
    got = run([&] { qx_syslog_tdisk_settings(td, 0); });
    EXPECT_TRUE(th::printed("             touched_flag_timeout=3ms"));
    EXPECT_TRUE(th::printed("  Sysname:   tiered-0"));
    EXPECT_TRUE(th::printed("  Tier:      vdiskmap=["));

    for (uint32_t i = 0; i < QX_MAX_HLUNS; i++) z->hluns[i].status = QX_NONE;
    // The letter comes from the unit's type and the number from the field that goes with it: `t`
    // for T, `v` for V, `p` for D. Slots with status QX_NONE print as ~~~.
    z->hluns[0].status = 1, z->hluns[0].type = QX_LUN_TDISK, z->hluns[0].t = 0;
    z->hluns[2].status = 1, z->hluns[2].type = QX_LUN_VDISK, z->hluns[2].v = 3;
    z->hluns[3].status = 1, z->hluns[3].type = QX_LUN_PDISK, z->hluns[3].p = 9;
    got = run([&] { qx_syslog_zid_settings(z); });
    EXPECT_TRUE(th::printed("  lun_disks={0:T0 1:~~~ 2:V3 3:D9 4:~~~ 5:~~~ 6:~~~ 7:~~~ }"));
    EXPECT_TRUE(th::printed(f("  mode=%u numt=%u numv=%u nump=%u", z->mode, z->numt, z->numv, z->nump)));
}

// The root, then each drive with its tier devices and each of their members, in that order.
TEST_F(ShapeDumps, PrimarySettings) {
    uint8_t numt = z->numt;
    // Zero and eight lie just outside the accepted range of 1 to 7. Either one ends the dump after
    // its title and an error line, before any settings are printed.
    for (uint8_t bad : {uint8_t(0), uint8_t(8)}) {
        z->numt = bad;
        std::vector<std::string> got = run([&] { qx_syslog_primary_settings(z); });
        EXPECT_EQ(got, (std::vector<std::string>{"Dump Primary Settings",
                                                 f("*** error - zid numtdisks out of range or zero: %d", bad)}));
    }
    z->numt = 7;
    std::vector<std::string> got = run([&] { qx_syslog_primary_settings(z); });
    EXPECT_TRUE(th::printed("ZID settings (ptr: ")) << "seven drives fill the table, and are shown";
    // The real count goes back in first, because the list of titles below is written for the
    // fixture's own drive.
    z->numt = numt;
    got = run([&] { qx_syslog_primary_settings(z); });
    std::vector<std::string> titles;
    for (const std::string& l : got)
        if (l.find(" settings (ptr: ") != std::string::npos) titles.push_back(l.substr(0, l.find(" (ptr: ")));
    // Each member follows its own tier device rather than being listed after both of them.
    const std::vector<std::string> want = {
        "ZID settings",
        "tDisk[0] settings",
        f("vDisk[%d] %.64s settings", td->vdiskmap[0], vd[0]->name),
        f("pDisk[%d] settings", pnum[0]),
        f("vDisk[%d] %.64s settings", td->vdiskmap[1], vd[1]->name),
        f("pDisk[%d] settings", pnum[1]),
    };
    EXPECT_EQ(titles, want);
}

}  // namespace
}  // namespace mgmt_test
