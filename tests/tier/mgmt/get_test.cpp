// The get command through the channel on a small tiered drive (two members, two tier devices, one drive of
// 128 pages of 1 MiB, 32 pages per map region): the option scan and its error lines, the single-value
// codes, the dispatcher's checks, the page-map dump, the metadata dumps and the settings reports. Expected
// texts are the lines the codes are specified to write.
#include <cstring>

#include "mgmt_fixture.h"
#include "qx_ddf_io.h"
#include "qx_ddf.h"
#include "qx_get.h"
#include "qx_meta_update.h"
#include "qx_set.h"
#include "qx_vmap_layout.h"

namespace mgmt_test {
namespace {

// Splits a reply at its newlines. A final newline adds no empty last element, an empty text gives
// an empty vector, and a blank line inside the text stays as an empty string: "a\n\nb" gives "a",
// "", "b". The line counts asserted further down rely on this. A carriage return is kept, so the
// "\n\r" that closes a refusal would leave one more element holding "\r".
std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> out;
    size_t at = 0;
    while (at < text.size()) {
        size_t end = text.find('\n', at);
        if (end == std::string::npos) end = text.size();
        out.push_back(text.substr(at, end - at));
        at = end + 1;
    }
    return out;
}

// A text shorter than the prefix compares unequal, since compare cuts the range to what is there;
// no length check is needed here.
bool starts(const std::string& s, const std::string& p) { return s.compare(0, p.size(), p) == 0; }
// The length check has to come first: with a suffix longer than the text, the unsigned subtraction
// would wrap to a huge position and compare would throw.
bool ends(const std::string& s, const std::string& p) {
    return s.size() >= p.size() && s.compare(s.size() - p.size(), p.size(), p) == 0;
}

// Sets a fixed-width field without adding a terminator: the whole array gets the pad character,
// then the text is copied over its start, cut to the array's width. N is deduced from the array
// itself, so a plain pointer does not compile. A visible pad such as 'x' shows up in the reply if
// a report prints more of the field than it should.
template <size_t N>
void fill(char (&field)[N], const char* text, char pad) {
    memset(field, pad, N);
    memcpy(field, text, std::min(N, strlen(text)));
}

// Fixture with one configured drive in slot 0, built from two tiers of one member each. Slots such
// as t=4 or t=5 stay unconfigured, and the tests use them to tell codes that read a slot as it is
// from codes that refuse it.
class Get : public MgmtTest {
  public:
    tdisk* td = nullptr;
    std::shared_ptr<th::Member> mem[2];
    void SetUp() override {
        MgmtTest::SetUp();
        th::CreateDesc d;
        // Pages of 1 MiB and 32 pages per region split the 128-page drive into four map regions,
        // vpagemap[0] to vpagemap[3]; page 0x7C, for example, is entry 28 of region 3.
        d.page_bytes = 0x100000;
        d.pages_per_region = 32;
        mem[0] = member(64);
        mem[1] = member(64);
        d.tier[0].members = {mem[0]};
        d.tier[1].members = {mem[1]};
        d.tier[1].media = 0;
        th::Created c = th::create_drive(d);
        ASSERT_EQ(c.rc, 0);
        td = c.td;
        // The drive is left off here. The promote history test relies on it: it expects on to be
        // still 0 after a reset that gave up waiting.
        td->on = 0;
        // Page numbers, row counts and error texts in the tests below are worked out from these
        // two values, so a drive of another shape stops the test here instead of failing in many
        // places.
        ASSERT_EQ(td->maxpages, 128u);
        ASSERT_EQ(td->vmap_numpages_per_region, 32u);
    }
    // A block as the parser leaves it before the command's own scan.
    qx_cmd_params block(const std::string& text) {
        // Builds the input for calling cmd_get or the dispatcher directly, without the channel.
        // The text must fit in cp.param, as nothing checks its length; it excludes the leading "-g
        // ", and param_len carries its size.
        qx_cmd_params cp;
        memset(&cp, 0, sizeof cp);
        // Zero is a valid drive, tier device and LUN number, so an option that was not given needs
        // a value of its own. That is how a block without t= differs from one with t=0.
        cp.tnum = cp.vnum = cp.lun = cp.mode_sel = QX_NONE;
        cp.devicenum = -1;
        cp.base = ~0ull;
        memcpy(cp.param, text.data(), text.size());
        cp.param_len = (uint32_t)text.size();
        return cp;
    }
};

// One command line with the exact reply text and the status expected through the channel. Since rc
// defaults to 0, a case that names no status expects success.
struct Case {
    std::string line;
    std::string reply;
    int32_t rc = 0;  // a report that could not report is refused, its reason beside
};

// A refusal's reply: its reason lines and the generic line of its status.
std::string refused(const std::string& reason, int32_t rc) {
    // The status is printed as a positive number, right-aligned in four places: -22 gives "Error [
    // 22] Bad Command" followed by "\n\r". That is 26 characters and a terminator, so 40 bytes
    // leave room for longer numbers.
    char bad[40];
    snprintf(bad, sizeof bad, "Error [%4d] Bad Command\n\r", (int)-rc);
    return reason + bad;
}

// Sends the lines in order against the same engine state. A mismatch does not stop the loop, and
// each failure names its line, so one run shows every wrong case. The status is read from last_rc
// after send, so it belongs to the line just sent.
void expect_replies(Get& g, const std::vector<Case>& cases) {
    for (const Case& c : cases) {
        Reply r = g.send(c.line);
        EXPECT_EQ(g.last_rc, c.rc) << c.line;
        EXPECT_EQ(r.text, c.reply) << c.line;
    }
}

// The fields mostly get values that differ from one another, so a code that reads the wrong field
// gives a wrong number. Two of the counters need more than 32 bits, which would expose a value cut
// short on its way to the reply.
TEST_F(Get, SingleValuesOfTheDrive) {
    td->threshold = 50;
    td->rd_ios = 0x1234567890ull;
    td->wr_ios = 0xABC;
    td->rd_blocks = 0x10;
    td->wr_blocks = 0xFFFFFFFFFull;
    td->count = 300;
    td->new_ = 26;
    td->policy = 0;
    td->least_weight_policy = 2;
    td->least_weight_pr_policy = 3;
    td->ram_cache = 4;
    td->freeze_counters = 1;
    td->create_time = 123456;
    td->pi_q.qi_avail = 9;
    z->boot_tier_ref = 0xABCD;
    // Two kinds of option check appear here. Some codes want an exact set and answer "takes t=",
    // even when an extra s= is given; others want a minimum and answer "need at least 2". The c=
    // option counts as one of them, hence "Provided 1" for c=121 alone. Bases differ too: code 32
    // shows 300 in decimal and, with s=1, as 12c, while codes 33, 34, 35 and 37 answer in
    // hexadecimal.
    expect_replies(*this, {
        {"-g c=36 t=0", "50\n"},
        {"-g c=36", refused("Error, -g c=36 takes t= - nothing done\n  The way: qxmgmt --codes lists each code with its options\n", -22), -22},  // one option; the code needs exactly two
        {"-g c=33 t=0", "1234567890\n"},
        {"-g c=34 t=0", "abc\n"},
        {"-g c=35 t=0", "10\n"},
        {"-g c=37 t=0", "fffffffff\n"},
        {"-g c=37 t=0 s=1", refused("Error, -g c=37 takes t= - nothing done\n  The way: qxmgmt --codes lists each code with its options\n", -22), -22},  // exactly two
        {"-g c=32 t=0", "300\n"},
        {"-g c=32 t=0 s=1", "12c\n"},
        {"-g c=56 t=0", "32\n"},
        {"-g c=57 t=0", "0\n"},
        {"-g c=121 t=0", "tDrive[0] policy Level = 3\n"},
        {"-g c=121", refused("Error, insufficient params - need at least 2. Provided 1\n", -22), -22},
        {"-g c=122 t=0", "2\n"},
        {"-g c=123 t=0", "3\n"},
        {"-g c=129 t=0", "4\n"},
        {"-g c=130 t=0", "0\n"},
        {"-g c=132 t=0", "26\n"},
        {"-g c=132 t=0 s=1", "1a\n"},
        {"-g c=140 t=0", "9\n"},
        {"-g c=144 t=0", "1\n"},
        {"-g c=245 t=0", "123456\n"},
        {"-g c=180 t=0", "tDisk Boot Ref: ABCDh\n"},
        {"-g c=190 t=0", "0\n"},
        {"-g c=190", refused("Error, insufficient params - need at least 2. Provided 1\n", -22), -22},
        {"-g c=36 t=4", "0\n"},  // tS: an unconfigured slot is read as it is
        {"-g c=140 t=4", refused("Error, tDrive[4] is not defined - nothing shown\n  The way: -g c=11 lists the tDrives\n", -75), -75},  // tC: no configured drive there
    });
    td->policy = 2;  // counts of blocks: classed by the threshold in bytes, 4 MiB of 512-byte blocks
    // 0x400000 / 512 is 8192 blocks, which is level 2 under this policy. The threshold of 4 set
    // next is only 2048 bytes and falls to level 0. With policy 0, the threshold of 50 above gave
    // level 3.
    td->threshold = 0x400000 / 512;
    expect_replies(*this, {{"-g c=121 t=0", "tDrive[0] policy Level = 2\n"}});
    td->threshold = 4;
    expect_replies(*this, {{"-g c=121 t=0", "tDrive[0] policy Level = 0\n"}});
}

// These codes read the engine root, so their lines carry no t=. Where a code takes s= for the
// base, the same value is checked both ways: 0x2000000 is 33554432 plain and 2000000 with s=1. The
// flags value is wider than 32 bits and comes back in capitals.
TEST_F(Get, SingleValuesOfTheRoot) {
    z->counters_frozen = 1;
    z->default_max_metadata_size = 0x2000000;
    z->timer = 2000;
    z->default_max_transfer_size = 0x20000;
    z->qx_zid_flags = 0x123456789Aull;
    z->unmount_tdisk_missing_pdisk = 1;
    z->lba_watch = 1;
    // One bound is set in decimal and the other in hexadecimal, as the report prints each bound in
    // both: 100 is 0x64 and 0x200 is 512.
    z->lba_watch_start = 100;
    z->lba_watch_end = 0x200;
    expect_replies(*this, {
        {"-g c=49", "400000\n"},
        {"-g c=133", "1\n"},
        {"-g c=134", "33554432\n"},
        {"-g c=134 s=1", "2000000\n"},
        {"-g c=135", "2000\n"},
        {"-g c=136", "131072\n"},
        {"-g c=402", "123456789A\n"},
        {"-g c=410", "Unmount tDrive when pDrive fails: 1 (0-off, 1-on [default])\n"},
        {"-g c=407", "LBA watch mode is ON\n  LBA low : 100 (0x64)\n  LBA high: 512 (0x200)\n"},
        {"-g c=70 s=1", "2.1.1.137\n"},
        {"-g c=70 s=2", "2.1.22.18167\n"},
        {"-g c=70 s=0", "Core Engine Rev : 2.1.22.18167\n"},
        {"-g c=70", refused("Error, -g c=70 takes s= - nothing done\n  The way: qxmgmt --codes lists each code with its options\n", -22), -22},
        {"-g c=999", refused("Error, -g has no code 999 - nothing done\n  The way: qxmgmt --codes lists every code of each command\n", -22), -22},
        {"-g c=411", refused("Error, -g has no code 411 - nothing done\n  The way: qxmgmt --codes lists every code of each command\n", -22), -22},
        {"-g c=25", refused("Error, -g has no code 25 - nothing done\n  The way: qxmgmt --codes lists every code of each command\n", -22), -22},  // no row
    });
    // Switching the watch off changes only the first line of the report; the bounds are still
    // shown.
    z->lba_watch = 0;
    expect_replies(*this, {{"-g c=407", "LBA watch mode is OFF\n  LBA low : 100 (0x64)\n  LBA high: 512 (0x200)\n"}});
}

// Covers codes that find a member by number with d=, by name with n=, or by either. A missing
// member is not treated alike: code 26 refuses d=5, while code 27 answers 255 with status 0. An
// unknown name is refused with the text of error 29 but the status -22.
TEST_F(Get, SingleValuesOfMembersAndLuns) {
    pdisk* pd = &z->pdisks[0];
    pd->free_size = 0xABCDEF;
    pd->major = 8;
    pd->minor = 3;
    pd->legacy = 1;
    fill(pd->serialnum, "SN-0123456789ABCDEFG", ' ');
    fill(pd->name2, "sdb", ' ');
    pd->rsvd_meta_size = 0x8000;
    pd->ddf_vmap_lba = 0x1234;
    pd->vmap_len = 0x40;
    // numparts says how many entries of vnum code 27 lists: one entry gives "0 " for this member,
    // and the two of the next member give "1 3 ". A blank follows each number, the last one
    // included.
    pd->numparts = 1;
    pd->vnum[0] = 0;
    z->pdisks[1].numparts = 2;
    z->pdisks[1].vnum[0] = 1;
    z->pdisks[1].vnum[1] = 3;
    z->pdisks[1].lun = 6;
    strcpy(z->hluns[0].sysname, "disk7");
    // For code 113, s= is a partition number from 0 to 15. So 16 is refused as out of range
    // although the message says max=16, while 9 is in range and merely empty, which is an answer
    // with status 0.
    expect_replies(*this, {
        {"-g c=110 d=0", "ABCDEF\n"},
        {"-g c=117 d=0", "8\n"},
        {"-g c=118 d=0", "3\n"},
        {"-g c=29 d=0", "1\n"},
        {"-g c=119 d=0", "SN-0123456789ABCDEFG\n"},
        {"-g c=114 d=0", "sdb             \n"},
        {"-g c=63 d=0", "1234 40\n"},
        {"-g c=64 d=0", "8000\n"},
        {"-g c=26 d=0", "mem0            \n"},
        {"-g c=26 d=5", refused("No pDrive at d=5\n", -22), -22},
        {"-g c=27 d=0", "0 \n"},
        {"-g c=27 n=mem1", "1 3 \n"},
        {"-g c=27 d=5", "255\n"},
        {"-g c=27 n=nosuch", refused("Error [  29] Disk name not recognized\n\r", -22), -22},
        {"-g c=28 n=mem1", "1\n"},
        {"-g c=28 n=zzz", refused("Error [  29] Disk name not recognized\n\r", -22), -22},
        {"-g c=28", refused("Error, -g c=28 takes n= - nothing done\n  The way: qxmgmt --codes lists each code with its options\n", -22), -22},
        {"-g c=110", refused("Error, -g c=110 takes d= - nothing done\n  The way: qxmgmt --codes lists each code with its options\n", -22), -22},  // d= missing
        {"-g c=190 d=1", "6\n"},
        {"-g c=192 l=0", "disk7\n"},
        {"-g c=192 l=5", refused("Error, host LUN 5 is not in use - nothing shown\n  The way: -g c=12 lists the host LUNs\n", -12), -12},  // no host LUN there
        {"-g c=113 d=0 s=16", refused("*** Error, partition 16 out of range (max=16)\n", -22), -22},
        {"-g c=113 d=0 s=9", "pDrive[0] has no vDrive in partition 9\n"},
    });
}

// A partition's base is that of the pDrive's own member slot in its vDrive.
TEST_F(Get, PartitionBaseIsTheMembersOwn) {
    pdisk* pd = &z->pdisks[0];
    vdisk* vd = &z->vdisks[0];
    // Confirms that pDrive 0 sits in member slot 0 of this vDrive. Only then is 0x800 the base to
    // expect and 0x9999, in the other member's slot, the wrong one.
    ASSERT_EQ(vd->disk_map[0], pd->ref);
    vd->disk_base[0] = 0x800;
    vd->disk_base[1] = 0x9999;
    // 0x200000 sectors of 512 bytes make the 1 GiB in the reply. The last sector is base plus size
    // less one: 0x800 + 0x200000 - 1 = 0x2007FF.
    vd->config_size = 0x200000;
    vd->sector_size = 512;
    // Puts vDrive 0 in partition 1, the one asked for with s=1. Partition 2 is left as it was and
    // must be reported as having no vDrive.
    pd->vnum[1] = 0;
    expect_replies(*this, {
        {"-g c=113 d=0 s=1", "v=0 base_lba=800 last_lba=2007FF vsize=200000 (1 GiB)\n"},
        {"-g c=113 d=0 s=2", "pDrive[0] has no vDrive in partition 2\n"},  // no vDrive there
    });
}

TEST_F(Get, MemberNameBytes) {
    // The name is 16 bytes wide: the four of "mem0" (6D 65 6D 30) and twelve blanks, which the
    // loop adds. Padding is part of the answer in both forms, a blank showing as 20 with s=1 and
    // as " :20 " with s=2.
    std::string hex = "6D656D30", pairs = "m:6D e:65 m:6D 0:30 ";
    for (int i = 0; i < 12; i++) {
        hex += "20";
        pairs += " :20 ";
    }
    expect_replies(*this, {{"-g c=26 d=0 s=1", hex + "\n"}, {"-g c=26 d=0 s=2", pairs + "\n"}, {"-g c=26 d=0 s=3", refused("Error, bad value 3 - s=0 shows the name, s=1 its bytes, s=2 each byte with its character\n", -22), -22}});
}

// Code 15 with s=1 resets the promote history once the drive's promotes have stopped.
TEST_F(Get, RecentPromotesResetTheHistory) {
    // Values other than 0 in both fields make it visible whether a reset took place.
    td->promote_hist.history_index = 5;
    td->promote_hist.history_count = 5;
    qx_atomic_set(&td->active, 1);  // a promote that never ends
    Reply r = send("-g c=15 t=0 n=5 s=1");
    EXPECT_NE(r.text.find("** Warning, timed out waiting for promotes to stop ... cannot reset history\n"),
              std::string::npos) << r.text;
    // Searches again from just past the first match, so a second warning in the same reply would
    // be found. One command is to wait for the promotes once, not once for each step of the reset.
    EXPECT_EQ(r.text.find("timed out", r.text.find("timed out") + 1), std::string::npos) << "one reset, one wait";
    // A reset that gave up waiting must leave the history as it was and the drive still off.
    EXPECT_EQ(td->promote_hist.history_count, 5u);
    EXPECT_EQ(td->on, 0u);
    // With no promote active the same line goes through without a warning, and both the index and
    // the count return to 0.
    qx_atomic_set(&td->active, 0);
    r = send("-g c=15 t=0 n=5 s=1");
    EXPECT_EQ(r.text.find("timed out"), std::string::npos) << r.text;
    EXPECT_EQ(td->promote_hist.history_index, 0u);
    EXPECT_EQ(td->promote_hist.history_count, 0u);
    td->promote_hist.history_count = 5;
    send("-g c=15 t=0 n=5");  // s=0 only reads
    EXPECT_EQ(td->promote_hist.history_count, 5u);
}

// Text fields without a terminator print no further than their width.
TEST_F(Get, IdentityFieldsStopAtTheirWidth) {
    // Every byte of the field is set, with 'Z' in whatever lies past the 16 characters of the ID,
    // so a report that ran on would show it. The Sysname reply must likewise be the field's 40
    // characters and nothing more.
    memset(td->productid, 'Z', sizeof td->productid);
    memcpy(td->productid, "PRODUCT-ID-16CHR", 16);
    memset(td->Sysname, 'S', sizeof td->Sysname);
    memset(td->vendor, 'V', sizeof td->vendor);
    expect_replies(*this, {
        {"-g c=50 t=0", "PRODUCT-ID-16CHR\n"},
        {"-g c=124 t=0", std::string(40, 'S') + "\n"},
        {"-g c=50", refused("Error, insufficient params - need at least 2. Provided 1\n", -22), -22},
    });
}

// Each line runs twice, through the channel and straight through cmd_get, because the two report a
// bad number differently. cmd_get returns the number itself, 64 for n=64, while the channel's
// status is then 0 and only the text tells of the error. Negative codes come out the same both
// ways. For n=0 even cmd_get returns 0, so the text is the only sign.
TEST_F(Get, OptionErrors) {
    struct {
        std::string line;
        int32_t rc;
        std::string reply;
    } cases[] = {
        {"-g c=4 t=0 n=64", 64, "Error [  13] Bad Pagenum 64 \n\r"},
        {"-g c=5 t=0 n=0", 0, "Error [  13] Bad Pagenum 0  \n\r"},  // refused: no code runs
        {"-g c=5 t=0 n=512", 512, "Error [  13] Bad Pagenum 512\n\r"},
        {"-g c=1 t", -22, "*** qx_user: error, t is not an option of the command: t takes a value after '='\n"
                          "Error [  22] Bad Command\n\r"},
        {"-g c=1 t=9", 9, "Error [  11] Bad tDisknum  9  \n\r"},
        {"-g c=2 v=15", 15, "Error [  10] Bad vDisknum 15 \n\r"},
        {"-g c=3 d=127", 127, "Error [   9] Bad pDisknum 127\n\r"},
        {"-g c=13 l=8", 8, "Error [  12] Bad lun number  8  \n\r"},
        {"-g c=7 t=0 p=FFFFFFF", 0x0FFFFFFF, "Error [  13] Bad Pagenum\n\r"},
        {"-g c=28 n=" + std::string(48, 'x'), -22,
         "*** qx_user: error, n= takes a name of at most 47 characters\nError [  22] Bad Command\n\r"},
    };
    for (auto& c : cases) {
        Reply r = send(c.line);
        // A positive return is the rejected number, not an error status, so 0 is expected from the
        // channel; a negative one is passed on unchanged.
        EXPECT_EQ(last_rc, c.rc < 0 ? c.rc : 0) << c.line;
        EXPECT_EQ(r.text, c.reply) << c.line;
        EXPECT_EQ(z->force_switch, 0u);
        // Drops the three characters "-g ", since cmd_get scans only the options that follow the
        // command.
        qx_cmd_params cp = block(c.line.substr(3));
        EXPECT_EQ(cmd_get(&cp), c.rc) << c.line;
    }
    // f is taken anywhere, not counted, and lasts for the line only.
    Reply r = send("-g f c=36 t=0");
    EXPECT_EQ(r.text, "1\n");
    EXPECT_EQ(z->force_switch, 0u);
    EXPECT_EQ(z->f_switch, 0u);
}

// Calls cmd_get directly and then looks at the fields it left in the block, which the channel's
// reply would not show. What s= and n= mean depends on the code, so the order of the options
// changes the result.
TEST_F(Get, ScanOrderOfTheOptions) {
    // Four options are counted with the name included. The page is read as hexadecimal, so p=10 is
    // page 16, and count stays 0 because the 5 went into the name.
    qx_cmd_params cp = block("c=127 t=0 p=10 n=5");  // n= is a name for code 127 and ends the scan
    EXPECT_EQ(cmd_get(&cp), 0);
    EXPECT_EQ(cp.get_code, 127);
    EXPECT_EQ(cp.page, 0x10u);
    EXPECT_EQ(cp.count, 0u);
    EXPECT_EQ(std::string(cp.name, cp.name_len), "5");
    EXPECT_EQ(cp.param_count, 4u);

    cp = block("c=7 t=0 n=10 p=20");  // p= after n= sets the count back to 0
    EXPECT_EQ(cmd_get(&cp), 0);
    EXPECT_EQ(cp.count, 0u);
    EXPECT_EQ(cp.page, 0x20u);
    EXPECT_EQ(cp.param_count, 4u);

    // n= before the c= that says whether it is a count or a name: refused, nothing read.
    cp = block("n=sda c=28");
    EXPECT_EQ(cmd_get(&cp), -22);
    EXPECT_EQ(cp.get_code, 0);
    EXPECT_EQ(cp.name_len, 0u);
    EXPECT_EQ(cp.param_count, 0u);
    cp = block("n=sda");  // no c= after it: a name for code 0
    EXPECT_EQ(cmd_get(&cp), 0);
    EXPECT_EQ(std::string(cp.name, cp.name_len), "sda");

    // The value lands in value_hex and leaves value at 0. This order gives the same result as the
    // next block, where c= comes first; n= before c=, in contrast, was refused above.
    cp = block("s=800 c=158 l=0");  // s= before c= read as the code reads it: hexadecimal for 158
    EXPECT_EQ(cmd_get(&cp), 0);
    EXPECT_EQ(cp.value_hex, 0x800u);
    EXPECT_EQ(cp.value, 0u);

    cp = block("c=158 l=0 b=1000 s=800");  // s= in hexadecimal for code 158
    EXPECT_EQ(cmd_get(&cp), 0);
    EXPECT_EQ(cp.value_hex, 0x800u);
    EXPECT_EQ(cp.value, 0u);
    EXPECT_EQ(cp.base, 0x1000u);
    EXPECT_EQ(cp.lun, 0u);

    // Code 141 accepts 999, although code 4 refuses 64 and code 5 refuses 512 in the option error
    // cases: the limit on n= belongs to the code.
    cp = block("c=141 t=0 p=5 n=999");  // a count without a range
    EXPECT_EQ(cmd_get(&cp), 0);
    EXPECT_EQ(cp.count, 999u);

    // 63 is accepted here, one below the 64 that code 4 refuses.
    cp = block("c=8 t=0 n=63");
    EXPECT_EQ(cmd_get(&cp), 0);
    EXPECT_EQ(cp.count, 63u);
}

// The tDrive look-up comes first: codes 33 to 37 do not fall back to v= when t= is absent, and say so.
TEST_F(Get, CounterCodesWithoutADriveAreRefused) {
    // The dispatcher is called directly with a valid v= and an option count of 2. The missing t=
    // is then the only thing left to refuse, for code 36 as well, which through the channel would
    // be stopped earlier by its option check.
    for (int32_t code = 33; code <= 37; code++) {
        qx_cmd_params cp = block("");
        cp.get_code = code;
        cp.vnum = 0;
        cp.param_count = 2;
        // The return log has to be emptied before each direct call, so that the comparison sees
        // the text of this code alone.
        qx_log_ret_clear(z);
        EXPECT_EQ(qx_user_get_code(&cp), -75) << code;
        EXPECT_EQ(std::string(qx_log_ret_text(z)), "Error, -g c=" + std::to_string(code) +
                                                        " needs t=, the tDrive it reports - nothing shown\n"
                                                        "  The way: -g c=11 lists the tDrives\n")
            << code;
    }
    // The same refusal through the channel carries the generic status line after the reason; the
    // direct calls above show the reason alone.
    Reply r = send("-g c=33 v=0");
    EXPECT_EQ(r.text, refused("Error, -g c=33 needs t=, the tDrive it reports - nothing shown\n"
                              "  The way: -g c=11 lists the tDrives\n",
                              -75));
}

// Moves the engine through states in which a valid line must still be refused, then checks the
// dispatcher's tests of drive, option count, member and sector range.
TEST_F(Get, DispatcherChecks) {
    z->mode = QX_ENGINE_PASSTHROUGH;
    // The last case has an option too many as well as the wrong mode, and it is the options that
    // are reported: for code 6 the option check comes before the mode check.
    expect_replies(*this, {
        {"-g c=4 t=0", refused("Error, in single/concat mode - no promote Qs running\n", -22), -22},
        {"-g c=104 t=0", refused("Error, in single/concat mode - no promote Qs running\n", -22), -22},
        {"-g c=5 t=0", refused("Error, in single/concat mode - no promote Qs installed\n", -22), -22},
        {"-g c=15 t=0", refused("Error, in single/concat mode - no promote Qs installed\n", -22), -22},
        {"-g c=6 t=0", refused("Wrong mode\n", -22), -22},
        {"-g c=6 t=0 s=0", refused("Error, -g c=6 takes t= - nothing done\n  The way: qxmgmt --codes lists each code with its options\n", -22), -22},  // exactly two
    });
    // Back in tiering mode, but with drive 0 taken off the active list, so code 4 now gets past
    // the mode check and fails on the drive instead.
    z->mode = QX_ENGINE_TIERING;
    z->active_tdisks[0] = QX_NONE;
    expect_replies(*this, {{"-g c=4 t=0", refused("Error [  11] Bad tDisk number 0  \n\r", -11), -11}});
    // Drive 0 has to be active again, or the lines that follow could be refused for that reason
    // instead of the one each is meant to show.
    z->active_tdisks[0] = 0;
    // The number in "incorrect params" counts c= too: c=80 t=0 p=1 is three, and n= is the fourth
    // that is absent. The lines with t=5 have their options in order and fail on the drive.
    expect_replies(*this, {
        {"-g c=200 t=5", refused("Error, Bad tdisk number 5\n  The way: -g c=11 lists the tDrives\n", -75), -75},
        {"-g c=210 t=5", refused("Error, Bad tdisk number 5\n  The way: -g c=11 lists the tDrives\n", -75), -75},
        {"-g c=7 t=5 p=0", refused("Error, tDrive[5] is not defined - nothing shown\n  The way: -g c=11 lists the tDrives\n", -75), -75},
        {"-g c=200", refused("Error, incorrect params 1 - need c= t=\n", -22), -22},
        {"-g c=201 t=0", refused("Error, incorrect params 2 - need c= t= r=\n", -22), -22},
        {"-g c=80 t=0 p=1", refused("Error, incorrect params 3 - need c= p= n= t=\n", -22), -22},
        {"-g c=81 d=0 n=1", refused("Error, incorrect params 3 - need c= b= n= d=\n", -22), -22},
        {"-g c=81 b=0 n=1 d=5", refused("Error, pDrive not detected at 5\n", -22), -22},
        {"-g c=81 b=FFFFFFFFFF n=1 d=0", refused("Error, sector FFFFFFFFFFh is past pDrive[0]'s last sector 41FFFFh - nothing read\n", -22), -22},  // beyond the member
        {"-g c=3", refused("Error, -g c=3 takes d= - nothing done\n  The way: qxmgmt --codes lists each code with its options\n", -22), -22},
    });
}

TEST_F(Get, SectorRead) {
    // Two sectors of 512 bytes are 1024 bytes, or 64 rows of 16. With the two heading lines and
    // the closing "Read OK" that makes 67 lines; the last row starts at byte 1008, which is 0x3f0.
    Reply r = send("-g c=81 b=0 n=2 d=0");
    std::vector<std::string> l = lines_of(r.text);
    ASSERT_EQ(l.size(), 3u + 64u) << r.text;
    EXPECT_EQ(l[0], "Reading 2 sectors (size=512)");
    EXPECT_EQ(l[1], "Sector Data:");
    EXPECT_TRUE(starts(l[2], "[000]: "));
    EXPECT_TRUE(starts(l[65], "[3f0]: "));
    EXPECT_EQ(l[66], " Read OK");
}

// The raw page-map dump shows no entry beyond p's map region or the drive's last page.
TEST_F(Get, PageMapDumpStaysInsideTheRegion) {
    // Keeps the last four entries of regions 0 and 3, which are the drive's live map, so that the
    // made-up values can be taken out again at the end.
    uint32_t saved[2][4];
    for (uint32_t i = 0; i < 4; i++) {
        saved[0][i] = td->vpagemap[0][28 + i];
        saved[1][i] = td->vpagemap[3][28 + i];
        // The four values run on byte by byte: 0x04030201, 0x08070605 and so on. Stored low byte
        // first, they print as 01 to 10 in hexadecimal, exactly one row, so an entry too many or
        // one left out is seen at once.
        td->vpagemap[0][28 + i] = td->vpagemap[3][28 + i] = 0x04030201u + 0x04040404u * i;
    }
    const std::string row = "[000]: 01 02 03 04 05 06 07 08 09 0a 0b 0c 0d 0e 0f 10   ................\n";
    // Page 1C is 28, entry 28 of region 0, and page 7C is 124 = 3 * 32 + 28, entry 28 of region 3.
    // Either way four entries are left, 16 bytes, and the dump must end there although the map
    // goes on after region 0. Page 80 is 128, one past the last page, and is refused.
    expect_replies(*this, {
        {"-g c=80 t=0 p=1C n=1", "VMAP Raw Data:\n" + row},  // 4 entries left in region 0
        {"-g c=80 t=0 p=7C n=1", "VMAP Raw Data:\n" + row},  // the drive's last 4 pages
        {"-g c=80 t=0 p=80 n=1", refused("Error, page 80h is past tDrive[0]'s last page 7Fh - nothing shown\n", -22), -22},                         // p at maxpages
    });
    // Page 20 is 32, the first of region 1. Its 32 entries of 4 bytes are 128 bytes, or 8 rows,
    // and the title makes 9 lines.
    Reply r = send("-g c=80 t=0 p=20 n=1");  // a whole region: 32 entries, 8 lines
    EXPECT_EQ(lines_of(r.text).size(), 9u);
    for (uint32_t i = 0; i < 4; i++) {
        td->vpagemap[0][28 + i] = saved[0][i];
        td->vpagemap[3][28 + i] = saved[1][i];
    }
}

TEST_F(Get, PagesPerRegionDefault) {
    // 0x400 is 1024, shown in decimal with s=0 and in hexadecimal with s=1.
    z->numpagespermallocregion_default = 0x400;
    expect_replies(*this, {{"-g c=138 s=0", "1024\n"}, {"-g c=138 s=1", "400\n"}});
    // The drive that exists keeps the 32 pages per region it was created with. After the code has
    // run, the other slots hold the default.
    EXPECT_EQ(td->vmap_numpages_per_region, 32u);
    for (uint32_t t = 1; t < QX_MAX_TDISKS; t++) EXPECT_EQ(z->tdisks[t].vmap_numpages_per_region, 0x400u) << t;
}

TEST_F(Get, MetadataAnchorAndHeader) {
    Reply r = send("-g c=16 d=0");
    std::vector<std::string> l = lines_of(r.text);
    // One sector of 512 bytes gives 32 rows of 16, and the title is the 33rd line. The other dump
    // sizes in these tests are worked out the same way.
    ASSERT_EQ(l.size(), 33u) << r.text;
    EXPECT_EQ(l[0], "DDF Anchor");
    EXPECT_TRUE(starts(l[1], "[000]: e1 e1 e1 e1 ")) << l[1];
    EXPECT_EQ(send("-g c=16").text, refused("Error, -g c=16 takes d= - nothing done\n" "  The way: qxmgmt --codes lists each code with its options\n", -22));

    // o=1: the header's position is taken from the anchor.
    pdisk* pd = &z->pdisks[0];
    // With the in-memory position of the header pointing at a blank sector, code 17 is not
    // refused. It puts two warning lines in front and still dumps what it read, hence 35 lines
    // instead of 33.
    pd->ddf_prihdr = 0x1000;  // a blank sector
    r = send("-g c=17 d=0");
    l = lines_of(r.text);
    ASSERT_EQ(l.size(), 35u) << r.text;
    EXPECT_EQ(l[0], "*** warning, DDF Primary Header not valid 0");
    EXPECT_EQ(l[1], "*** raw bytes: 0 0 0 0");
    EXPECT_EQ(l[2], "DDF Primary Header");
    // The wrong position is still set at this point, so valid header bytes in the reply show that
    // the anchor was used. The last check shows that the member's stored position was replaced as
    // well.
    r = send("-g c=17 d=0 o=1");
    l = lines_of(r.text);
    ASSERT_EQ(l.size(), 33u) << r.text;
    EXPECT_EQ(l[0], "DDF Primary Header");
    EXPECT_TRUE(starts(l[1], "[000]: de 11 de 11 ")) << l[1];
    EXPECT_NE(pd->ddf_prihdr, 0x1000u);
}

// ---- metadata records -------------------------------------------------------------------------------------

// The members' metadata as a created drive has it once the full rewrite has run.
class GetDdf : public Get {
  public:
    pdisk* pd = nullptr;
    void SetUp() override {
        Get::SetUp();
        // Writes the records that the dumps below read back; without them there would be nothing
        // valid to show.
        ASSERT_EQ(qx_ddf_update_all(z), 0);
        pd = &z->pdisks[0];
        // Drops what the setup printed, so that later searches of the debug output find only what
        // the test's own commands wrote.
        th::clear_printed();
    }
    // Joins the captured debug output without separators, so that a text which was printed in
    // several pieces can still be found as a whole.
    std::string printed_text() {
        std::string all;
        for (const std::string& l : th::printed_lines()) all += l;
        return all;
    }
    // A dump into the return log: its title, then `lines` rows, the first starting with `first_row`.
    void expect_dump(const std::string& line, const std::string& title, size_t lines, const std::string& first_row) {
        std::vector<std::string> l = lines_of(send(line).text);
        // Stops this helper before l[1] is read. An ASSERT leaves only the function it is in, so
        // the calling test goes on with its next dump.
        ASSERT_GE(l.size(), 2u) << line;
        EXPECT_EQ(l[0], title) << line;
        EXPECT_TRUE(starts(l[1], first_row)) << line << ": " << l[1];
        EXPECT_EQ(l.size(), 1 + lines) << line;
    }
    // The 24 identity bytes of a PD entry, vendor then product, shown with blanks for what is not printable.
    static std::string guid_text(const pdisk* p) {
        // Takes 8 and 16 bytes by length, as the two fields need not be terminated. A zero byte is
        // copied along and then becomes a blank like other unprintable ones.
        std::string g(p->vendor, 8);
        g.append(p->product, 16);
        for (char& ch : g)
            if ((unsigned char)ch < 32 || (unsigned char)ch > 126) ch = ' ';
        return g;
    }
    // Expected list line for one member. The size shown is what remains of the member once the
    // reserved metadata is taken off, and type 2 and state 1 are fixed because both test members
    // are expected to have them.
    std::string pd_entry(uint32_t i) {
        const pdisk* p = &z->pdisks[i];
        char head[128];
        snprintf(head, sizeof head, " [%d] ref=%x type=%x state=%x cfgsize=%llXh: ", (int)i, (unsigned)p->ref, 2u, 1u,
                 (unsigned long long)(p->raw_size - p->rsvd_meta_size));
        return head + guid_text(p) + "\n";
    }
};

// With s=0, or with no s= where the code allows that, a section's raw bytes go into the reply. At
// 16 bytes a row, 32 rows are one sector and 64 rows are two.
TEST_F(GetDdf, SectionDumpsIntoTheReturnLog) {
    const std::string limit = "*** limited to 256 lines printed";
    expect_dump("-g c=18 d=0", "DDF PD Data", 32, "[000]: 33 33 33 33 ");
    expect_dump("-g c=20 d=0", "DDF VD Records", 64, "[000]: dd dd dd dd ");
    expect_dump("-g c=22 d=0", "DDF Vendor Specific (VS) Log", 64, "[000]: 01 db ee f0 ");
    expect_dump("-g c=23 d=0", "DDF Controller", 32, "[000]: ad 11 11 11 ");
    expect_dump("-g c=24 d=0 s=0", "Counter Stats Log:", 64, "[000]: ");
    // 16 sectors of configuration records: 512 lines due, 256 printed and the limit line.
    expect_dump("-g c=21 d=0", "DDF Config Records Data", 257, "[000]: ee ee ee ee ");
    EXPECT_EQ(lines_of(send("-g c=21 d=0").text).back(), limit);
    // Code 24 needs three options, and every code here a member.
    EXPECT_EQ(send("-g c=24 d=0").text, refused("Error, -g c=24 takes d= s= - nothing done\n" "  The way: qxmgmt --codes lists each code with its options\n", -22));
    EXPECT_EQ(send("-g c=18").text, refused("Error, -g c=18 takes d= - nothing done\n" "  The way: qxmgmt --codes lists each code with its options\n", -22));
    char counter_line[160];
    // Besides the dump, code 24 prints to the debug output where it read the log. The expected
    // line is built from the member's own fields, with the position in both hexadecimal and
    // decimal.
    snprintf(counter_line, sizeof counter_line, "Retrieving counter log from cnt->lba 0x%llx (%llu) => %u\n",
             (unsigned long long)pd->ddf_cnt, (unsigned long long)pd->ddf_cnt, (unsigned)pd->cnt_bytelen);
    EXPECT_NE(printed_text().find(counter_line), std::string::npos);
    Reply r = send("-g c=62 d=0");
    EXPECT_TRUE(starts(r.text, "pDrive[0] DDF LBA (@ byte) addresses, (len=num sectors):\n")) << r.text;
}

TEST_F(GetDdf, OtherSelectorsDumpToTheDebugOutput) {
    // The titles are compared exactly, and the config records title has two blanks here where the
    // reply of the other selector has one. Code 22 is tried with s=2 because its s=1 lists the
    // drive entries in the reply instead.
    struct {
        const char* line;
        const char* printed;
    } cases[] = {
        {"-g c=18 d=0 s=1", "DDF PD Data"},
        {"-g c=20 d=0 s=1", "DDF VD Records"},
        {"-g c=21 d=0 s=1", "DDF Config Records  Data"},
        {"-g c=22 d=0 s=2", "DDF Vendor Specific (VS) Log"},
        {"-g c=23 d=0 s=1", "DDF Controller"},
        {"-g c=24 d=0 s=1", "Counter Stats"},
    };
    for (auto& c : cases) {
        // Each case starts with an empty capture, so a title printed by an earlier case cannot
        // satisfy this one.
        th::clear_printed();
        EXPECT_EQ(send(c.line).text, std::string(c.printed) + " written to the debug output\n") << c.line;
        EXPECT_TRUE(th::printed(c.printed)) << c.line;
    }
    th::clear_printed();
    send("-g c=20 d=0");
    EXPECT_TRUE(th::printed("Active VD Entries")) << "the VD entries go to the debug output at any s=";
}

TEST_F(GetDdf, PdRecordsCountAndEntries) {
    // pd_entry writes a fixed type=2, the text expected for members whose scsi_type is 0, so that
    // is made sure of first.
    ASSERT_EQ(pd->scsi_type, 0u);
    ASSERT_EQ(z->pdisks[1].scsi_type, 0u);
    const std::string listed = "Active PD Entries:\n" + pd_entry(0) + pd_entry(1) + "\n";
    EXPECT_EQ(send("-g c=19 d=0 s=1").text, "Number of PDE Entries 2 (Max: 127)\n" + listed);
    // Without s= the reply starts with the same count and list, then adds the raw records, cut off
    // at 256 lines. Asking member 1 instead of member 0 gives the same list, as it covers both
    // members.
    Reply r = send("-g c=19 d=1");
    std::string head = "Number of PDE Entries 2 (Max: 127)\n" + listed + "DDF PD Records\n[000]: 22 22 22 22 ";
    EXPECT_TRUE(starts(r.text, head)) << r.text.substr(0, 600);
    EXPECT_TRUE(ends(r.text, "*** limited to 256 lines printed\n"));

    // The count is the record's own populated field: what the writer counted (members in tier
    // devices), not the entries that are listed.
    z->nump_used = 1;
    ASSERT_EQ(qx_ddf_update_all(z), 0);
    z->nump_used = 2;
    EXPECT_EQ(send("-g c=19 d=0 s=1").text, "Number of PDE Entries 1 (Max: 127)\n" + listed);
}

TEST_F(GetDdf, VsLogTdEntries) {
    // The reply names the vDrives of both tiers by reference, so they are looked up through the
    // drive's own map instead of being taken as 0 and 1.
    vdisk* v0 = &z->vdisks[td->vdiskmap[0]];
    vdisk* v1 = &z->vdisks[td->vdiskmap[1]];
    char first[200];
    snprintf(first, sizeof first,
             "        Active TD Entries:\n          [0] ref=%Xh mode=%Xh status=%Xh numv=%u nump=%u v0-ref=%Xh v1-ref=%Xh\n"
             "              vmap_lba_off=",
             (unsigned)td->tref, 0x20u, (unsigned)td->status, 2u, 2u, (unsigned)v0->vref, (unsigned)v1->vref);
    Reply r = send("-g c=22 d=0 s=1");
    std::vector<std::string> l = lines_of(r.text);
    EXPECT_TRUE(starts(r.text, first)) << r.text;
    // Three lines: the heading, the drive's entry and its map and counter line. The text built
    // above ends inside the third, before the first value that is not checked here.
    ASSERT_EQ(l.size(), 3u) << r.text;
    EXPECT_NE(l[2].find(" vmap_bytes=512 "), std::string::npos) << l[2];  // 128 pages of 4 bytes
    EXPECT_TRUE(ends(l[2], " cnt_bytes=1024")) << l[2];
    // A member marked unused gets a plain sentence as its answer, although the records written
    // earlier are still on it.
    pd->ddf_state = QX_PD_UNUSED;
    EXPECT_EQ(send("-g c=22 d=0 s=1").text, "There are no tDrives configured on this pDrive\n");
}

TEST_F(GetDdf, ReadFailures) {
    // The record's read is the last of the row's reads (the anchor search and the header come first).
    for (const char* line : {"-g c=19 d=0 s=1", "-g c=23 d=0 s=1"}) {
        // A first run without faults counts how many reads the command makes, so that the fault
        // can be aimed at the last one.
        uint32_t before = mem[0]->reads;
        send(line);
        uint32_t reads = mem[0]->reads - before;
        // At least the anchor, the header and the record must have been read. The first fault lets
        // reads - 1 reads pass and hits the record; the others skip none, so they hit the retries
        // that follow directly. With three reads, two succeed and the third fails on every
        // attempt.
        ASSERT_GE(reads, 3u);
        // A read error is tried again: the record fails on every attempt.
        for (int attempt = 0; attempt < QX_DDF_IO_ATTEMPTS; attempt++)
            mem[0]->faults.push_back({th::Dir::read, QX_ERROR_NODEV, -1, -1, attempt == 0 ? reads - 1 : 0});
        // Character 6 of the line is the second digit of the code, '9' for 19 and '3' for 23, and
        // picks the error text to expect.
        EXPECT_EQ(send(line).text,
                  refused(line[6] == '9' ? "Error reading DDF data\n" : "Error reading DDF controller\n", -22));
        // An empty list shows that every attempt was made, and that no fault is left over to hit
        // the next command.
        EXPECT_TRUE(mem[0]->faults.empty()) << line;
    }
    // A member without metadata records, for the refusals below. It is addressed by the number it
    // was given.
    pdisk* blank = bind(64, false);
    ASSERT_NE(blank, nullptr);
    std::string d = "d=" + std::to_string(blank->num);
    for (int code = 18; code <= 24; code++) {
        // s=0 is given for each code because code 24 requires it; the others here take it as their
        // normal selector.
        std::string line = "-g c=" + std::to_string(code) + " " + d + " s=0";
        Reply r = send(line);
        EXPECT_EQ(r.text, refused("*** no DDF data on this drive\n", -22)) << line;
    }
    // Code 62 does not give up on such a member: after the same first line it warns and goes on
    // with the offsets it currently holds.
    Reply r = send("-g c=62 " + d);
    EXPECT_TRUE(starts(r.text, "*** no DDF data on this drive\n"
                               "** Warning, no or invalid DDF records - dumping current DDF offset settings\n"))
        << r.text;
    EXPECT_NE(r.text.find("** Warning, no or invalid DDF records - dumping current DDF offset settings\n"),
              std::string::npos)
        << r.text;
}

// The dumps share the staging buffer and decoded records with the scan's metadata work: they wait for
// the metadata guard, and give it back.
TEST_F(GetDdf, HeldUnderTheMetadataGuard) {
    // The test holds the guard itself, so each dump must be refused as busy instead of reading
    // while the buffer is in use.
    ASSERT_TRUE(qx_meta_guard_enter(z, 0));
    for (const char* line : {"-g c=16 d=0", "-g c=19 d=0", "-g c=62 d=0"})
        EXPECT_EQ(send(line).text, refused("Metadata busy - try again\n", -16)) << line;
    qx_meta_guard_leave(z);
    EXPECT_TRUE(starts(send("-g c=19 d=0 s=1").text, "Number of PDE Entries 2 (Max: 127)\n"));
    // Can succeed only if the command before it released the guard. It is then released here too,
    // since the test took it.
    EXPECT_TRUE(qx_meta_guard_enter(z, 0)) << "given back";
    qx_meta_guard_leave(z);
}

// ---- more single answers -------------------------------------------------------------------------------

TEST_F(Get, VmapInitTableAndLogBasePage) {
    qx_vmap_init_table* t = qx_vmap_init_table_of(z);
    ASSERT_NE(t, nullptr);
    // Only the first and the last of the 32 rows are filled, with values of different lengths, to
    // check the column widths and that the report reaches row 31.
    t->start_tpage[0] = 0x10;
    t->pages[0] = 0x20;
    t->tier[0] = 1;
    t->start_vpage[0] = 0xAB;
    t->start_tpage[31] = 0xFFFFFFFF;
    t->pages[31] = 0x12345678;
    t->tier[31] = 0;
    t->start_vpage[31] = 0xC0DE;
    std::string want = "VMAP Init Table (all hex values)\n"
                       "ID START_PAGE NUM_PAGES  TIER START_VPAGE\n"
                       "=========================================\n"
                       "0  10         20         1    AB         \n";
    for (int i = 1; i < 31; i++) {
        // Row numbers are padded to three characters: "1" gets two blanks and "10" gets one.
        std::string id = std::to_string(i);
        want += id + std::string(3 - id.size(), ' ') + "0          0          0    0          \n";
    }
    want += "31 FFFFFFFF   12345678   0    C0DE       \n";
    expect_replies(*this, {{"-g c=82", want}});
    qx_user_clear_vmap_init_table(z);

    td->base_page_offset = 0x7F;
    // Like code 36, code 146 reads an unconfigured slot as it is: t=4 answers 0x0 instead of being
    // refused.
    expect_replies(*this, {{"-g c=146 t=0", "Log Base Page = 0x7F\n"}, {"-g c=146 t=4", "Log Base Page = 0x0\n"}, {"-g c=146", refused("Error, -g c=146 takes t= - nothing done\n  The way: qxmgmt --codes lists each code with its options\n", -22), -22}});
}

TEST_F(Get, HostWritePageLog) {
    // Two entries are in the log, so the next position is 2, and the other 30 places must show as
    // "---".
    td->host_write_log[0] = 0x5;
    td->host_write_log[1] = 0x7F;
    td->host_write_log_count = 2;
    td->host_write_log_next = 2;
    std::string want = "tDrive host write page access log\n  Total in Q = 2\n  Current pointer = 2\n 0: 5\n 1: 7f\n";
    for (int i = 2; i < 32; i++) want += " " + std::to_string(i) + ": ---\n";
    expect_replies(*this, {{"-g c=44 t=0", want}, {"-g c=44", refused("Error, insufficient params - need at least 2. Provided 1\n", -22), -22},
                           {"-g c=44 t=3", refused("Error, tDrive[3] is not defined - nothing shown\n  The way: -g c=11 lists the tDrives\n", -75), -75}});
    // A full ring: every entry is shown, a maxpages one as empty.
    for (uint32_t i = 0; i < 32; i++) td->host_write_log[i] = i == 3 ? td->maxpages : i;
    // After 40 writes into 32 places the next position is 40 - 32 = 8. The total is still reported
    // as 40, not cut to the size of the ring.
    td->host_write_log_count = 40;
    td->host_write_log_next = 8;
    Reply r = send("-g c=44 t=0");
    std::vector<std::string> l = lines_of(r.text);
    // Three heading lines come before the 32 entries, so entry i is at l[3 + i]: entry 3 is l[6]
    // and entry 31 is l[34], with its page 31 shown as 1f.
    ASSERT_EQ(l.size(), 35u) << r.text;
    EXPECT_EQ(l[1], "  Total in Q = 40");
    EXPECT_EQ(l[2], "  Current pointer = 8");
    EXPECT_EQ(l[5], " 2: 2");
    EXPECT_EQ(l[6], " 3: ---");
    EXPECT_EQ(l[34], " 31: 1f");
}

// ---- settings reports -----------------------------------------------------------------------------------

TEST_F(Get, HostLunSettings) {
    hlun* h = &z->hluns[5];
    h->status = 1;
    h->lun = 5;
    // The name is shown at its full width of 40 characters, so the 7 of "LUNNAME" are followed by
    // 33 blanks in the expected line.
    memset(h->name, 0, sizeof h->name);
    strcpy(h->name, "LUNNAME");
    // The byte 01 in the middle is not printable and must show as a blank, without ending the text
    // or shifting what follows.
    memcpy(h->vendor, "VEND\x01XYZ", 8);
    fill(h->product, "PROD-16-CHARS-AB", 'q');
    // The 'x' padding must not appear in the report, which shows four characters of the revision;
    // the 'q' in the product field serves the same purpose after 16.
    fill(h->revision, "R1.0", 'x');
    memcpy(h->serialnum, "SERIAL-NUMBER-20-CHR", 20);
    h->size = 0x1000;
    h->sector_size = 512;
    h->type = 3;
    h->mode = 0;
    h->t = 255;
    h->v = 255;
    h->p = 2;
    Reply r = send("-g c=13 l=5");
    std::vector<std::string> l = lines_of(r.text);
    ASSERT_EQ(l.size(), 5u) << r.text;
    EXPECT_TRUE(starts(l[0], "lun[5] settings (ptr: "));
    EXPECT_TRUE(ends(l[0], ")  LUNNAME" + std::string(33, ' '))) << l[0];
    EXPECT_EQ(l[1], "  ID:        VEND XYZ PROD-16-CHARS-AB");
    EXPECT_EQ(l[2], "  Rev/SN:    R1.0 SERIAL-NUMBER-20-CHR");
    EXPECT_EQ(l[3], "  Cfg:       size=0x1000 sector_size=512 status=1");
    EXPECT_TRUE(starts(l[4], "             type=3 mode=0 t=ff v=ff p=2 dev_ptr=")) << l[4];
    EXPECT_EQ(send("-g c=13").text, refused("Error, -g c=13 takes l= - nothing done\n" "  The way: qxmgmt --codes lists each code with its options\n", -22));
}

TEST_F(Get, EngineSettings) {
    memcpy(z->vendor, "QUOLBEX ", 8);
    // Twenty entries are enough to pass the line break after the first 16. Positions are printed
    // in decimal and values in hexadecimal, so position 10 shows a and position 16 shows 10.
    // Entries without a reference are left out.
    for (uint32_t i = 0; i < QX_MAX_PDISKS; i++) z->pd_order[i] = i < 20 ? i : QX_NO_REF;
    for (uint32_t i = 0; i < QX_MAX_VDISKS; i++) z->active_vdisks[i] = QX_NONE;
    // A LUN in use that does not belong to a drive is listed as ~~~, next to LUN 0, which shows T0
    // for the fixture's drive.
    z->hluns[6].status = 1;
    z->hluns[6].type = 0;
    Reply r = send("-g c=0 s=1");
    std::vector<std::string> l = lines_of(r.text);
    ASSERT_GT(l.size(), 10u) << r.text;
    EXPECT_EQ(l[0], "ZID ID:");
    EXPECT_EQ(l[1], "  vendor   : QUOLBEX  [7E51h:1h]");
    auto has = [&](const std::string& s) { return r.text.find(s) != std::string::npos; };
    EXPECT_TRUE(has("ZID size limits & defaults:\n  default page size: 0x400000 (4194304) bytes  default blocksize: 512\n"));
    EXPECT_TRUE(has("\n  ioctlsig = WETVLY\n"));
    EXPECT_TRUE(has("\n  pd_order=     { 0: 0 1: 1 2: 2 3: 3 4: 4 5: 5 6: 6 7: 7 8: 8 9: 9 10: a 11: b 12: c 13: d "
                    "14: e 15: f \n                 16:10 17:11 18:12 19:13 }\n"));
    EXPECT_TRUE(has("\n  active_vdisks={}\n"));
    EXPECT_TRUE(has("\n  lun_disks={0:T0 6:~~~ }\n"));
    EXPECT_TRUE(has("\n  lun_status={0: 1 6: 1 }\n"));
    EXPECT_TRUE(has("\nZID errors:\n"));
    EXPECT_TRUE(ends(r.text, "  errors: invalid_lun_call=0\n"));
    EXPECT_EQ(send("-g c=0 s=2").text,
              refused("Error, bad value 2 - s=0 shows the engine's report, s=1 its settings\n", -22));
}

TEST_F(Get, DriveSettings) {
    memset(td->Sysname, 'S', sizeof td->Sysname);
    memset(td->vendor, 'V', sizeof td->vendor);
    td->rd_ios = 0x1234567890ull;
    td->wr_ios = 0xABC;
    td->ssd_in_slow_tier = 0;
    td->sub_mode[0] = 1;
    td->sub_mode[1] = 0xA;
    Reply r = send("-g c=1 t=0");
    // Captures r by reference, so after the second send below it searches the new reply.
    auto has = [&](const std::string& s) { return r.text.find(s) != std::string::npos; };
    EXPECT_TRUE(starts(r.text, "tDisk[0] settings (ptr: ")) << r.text;
    EXPECT_TRUE(has("\n  Sysname:   " + std::string(40, 'S') + "\n  ID:        VVVVVVVV "));
    EXPECT_TRUE(has("\n  IO Counts: RDs (rw0)=0x1234567890 WRs(rw1)=0xabc\n"));
    EXPECT_TRUE(has("\n             sub_mode=[1, A]\n  State:     "));
    EXPECT_FALSE(has("SSD detected"));
    // The warning is a line of its own between the sub-modes and the state. The expected text
    // spans its neighbours, so its position is checked as well as its presence.
    td->ssd_in_slow_tier = 1;
    r = send("-g c=1 t=0");
    EXPECT_TRUE(has("\n             sub_mode=[1, A]\n             ** Warning, SSD detected in slow tier**\n  State:     "));
    EXPECT_TRUE(ends(r.text, " vpage0_error_flag=0\n"));
    // Any slot 0-6, configured or not.
    EXPECT_TRUE(starts(send("-g c=1 t=3").text, "tDisk[3] settings (ptr: "));
}

TEST_F(Get, TierDeviceSettings) {
    Reply r = send("-g c=2 v=0");
    auto has = [&](const std::string& s) { return r.text.find(s) != std::string::npos; };
    // The maps have 16 places. This device has one member, so each map shows one value and 15
    // dashes.
    std::string dashes15;
    for (int i = 0; i < 15; i++) dashes15 += " --";
    EXPECT_TRUE(starts(r.text, "vDisk[0] ")) << r.text;
    EXPECT_TRUE(has("\n  pNum Map={ 0" + dashes15 + "}\n")) << r.text;
    EXPECT_TRUE(has("\n  Disk Name={ mem0            " + dashes15 + "}\n")) << r.text;

    // A free slot: references, bases and sizes, but no member numbers or names.
    vdisk* vd = &z->vdisks[14];
    // Marks slot 14 as free. It is the highest number the scan accepts, as v=15 is refused in the
    // option error cases.
    vd->config = QX_NONE;
    for (uint32_t i = 0; i < QX_MAX_VDISK_MEMBERS; i++) {
        vd->disk_map[i] = QX_NO_REF;
        vd->disk_base[i] = ~0ull;
        vd->disk_size[i] = 0;
    }
    // One place gets real values while the others hold the empty mark of their own map: QX_NO_REF
    // for references, all ones for bases and 0 for sizes. Each of these must print as dashes.
    vd->disk_map[0] = 0xAB;
    vd->disk_base[0] = 0x800;
    vd->disk_size[0] = 0x1000;
    r = send("-g c=2 v=14");
    EXPECT_TRUE(has("\n  pRef Map={ ab" + dashes15 + "}\n  Disk Base={ 800" + dashes15 + "}\n  Disk Size={ 1000" +
                    dashes15 + "}\n"))
        << r.text;
    EXPECT_TRUE(ends(r.text, " 1000" + dashes15 + "}\n"));
    EXPECT_FALSE(has("pNum Map"));
    EXPECT_FALSE(has("Disk Name"));
}

TEST_F(Get, MemberSettings) {
    pdisk* pd = &z->pdisks[0];
    // 7F is the first code above the printable range and must come out as a blank.
    memcpy(pd->vendor, "ATA\x7FVEND", 8);
    fill(pd->product, "PRODUCT-16-CHARS", ' ');
    fill(pd->rev, "REV1", 'x');
    memcpy(pd->serialnum, "SERIAL-NUMBER-20-CHR", 20);
    // Only partition 0 holds a vDrive; the empty places are skipped, so both partition lists below
    // have a single entry.
    for (uint32_t i = 0; i < QX_PDISK_PART_SLOTS; i++) pd->vnum[i] = i == 0 ? 0 : QX_NONE;
    pd->tnum = 0;
    Reply r = send("-g c=3 d=0");
    auto has = [&](const std::string& s) { return r.text.find(s) != std::string::npos; };
    EXPECT_TRUE(starts(r.text, "pDisk[0] settings (ptr: ")) << r.text;
    EXPECT_TRUE(has("\n  System:   name=|mem0            |\n"));
    EXPECT_TRUE(has("\n  Inquiry    :  vend=ATA VEND prod=PRODUCT-16-CHARS\n"
                    "                rev =REV1 snum=SERIAL-NUMBER-20-CHR\n"));
    EXPECT_TRUE(has("\n  vdisk_partitions={0: 0 }\n"));
    EXPECT_TRUE(has("\n  tDrive_partitions={0: 0 }\n"));
    EXPECT_TRUE(has("\n  MBR File Partitions Detected at Startup:\n            part_type[0]="));
    EXPECT_TRUE(ends(r.text, "            esp_error=0\n"));
}

}  // namespace
}  // namespace mgmt_test
