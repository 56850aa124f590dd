// Set codes of tier devices, host LUNs, members, tests and diagnostics, called as the set dispatcher calls
// them: a command block filled as the option scan fills it, the code's return-log text and result, and whole
// lines through the channel. Expected lines are written out by hand.
#include <atomic>
#include <functional>

#include "mgmt_fixture.h"
#include "qx_convert.h"
#include "qx_ddf_vmap.h"
#include "qx_hlun.h"
#include "qx_pscan.h"
#include "qx_quiesce.h"
#include "qx_set.h"
#include "qx_vmap.h"
#include "simkernel.h"

namespace mgmt_test {
namespace {

// A command block as cmd_set leaves it: the defaults of every option, then the options given (each value
// option counted, f not).
struct Line {
    // The block is handed by pointer to qx_user_set_device_code, and run() takes the Line by
    // value, so a Line kept in a table is not altered by a run.
    qx_cmd_params cp;
    // Takes the set code and puts in place what a line without any option carries. A test can thus
    // leave an option out and meet the code's own answer to its absence, such as "pDrive number -1
    // out of range" from the -1 in devicenum.
    explicit Line(int32_t code) {
        // Has to come first: the defaults below are not zero and would be wiped by a later memset.
        memset(&cp, 0, sizeof cp);
        cp.set_code = code;
        cp.tnum = cp.vnum = cp.lun = cp.mode_sel = 255;
        cp.devicenum = -1;
        cp.base = ~0ull;
        // The code itself counts as one parameter, so Line(112).d(0) stands at 2, the number the
        // reply "Provided 2" names.
        cp.param_count = 1;
    }
    Line& d(int32_t v) { return put(cp.devicenum, v); }
    Line& s(uint32_t v) { return put(cp.value, v); }
    // s and sx fill two different fields and neither fills the other, so a test has to pick the
    // one its code reads. Codes 119, 152, 251 and 254 are driven with sx here.
    Line& sx(uint64_t v) { return put(cp.value_hex, v); }
    Line& t(uint32_t v) { return put(cp.tnum, v); }
    Line& v(uint32_t v) { return put(cp.vnum, v); }
    Line& l(uint32_t v) { return put(cp.lun, v); }
    Line& m(uint32_t v) { return put(cp.mode_sel, v); }
    Line& p(uint32_t v) { return put(cp.page, v); }
    Line& e(uint32_t v) { return put(cp.end_page, v); }
    Line& b(uint64_t v) { return put(cp.base, v); }
    Line& count(uint32_t v) { return put(cp.count, v); }
    Line& s64(uint64_t v) { return put(cp.start_lba, v); }
    Line& e64(uint64_t v) { return put(cp.end_lba, v); }
    Line& r(uint32_t v) { return put(cp.region, v); }
    // The whole list counts as one option whatever its length, like a single s=1,0,0,0 on a typed
    // line. The caller must keep the list within s_list; the copy goes by the vector's size alone.
    Line& list(std::vector<uint32_t> v) {
        for (size_t i = 0; i < v.size(); i++) cp.s_list[i] = v[i];
        cp.s_list_count = (uint32_t)v.size();
        cp.param_count++;
        return *this;
    }
    // name_len holds the length of the text as given. An empty text still counts as an option but
    // leaves name_len at 0, which is how the "error - len = 0" reply of code 192 is reached.
    Line& n(const std::string& text) {
        snprintf(cp.name, sizeof cp.name, "%s", text.c_str());
        cp.name_len = (uint32_t)text.size();
        cp.param_count++;
        return *this;
    }
    // Leaves param_count alone: Line(7).s(1).f() still counts 2. run() also copies this value into
    // the root's switches, since the block is not the one place force is kept.
    Line& f() {
        cp.force = 1;
        return *this;
    }
    template <typename T, typename U>
    Line& put(T& field, U value) {
        // The cast cuts the value to the width of the field, and the reference returned lets
        // options be chained in any order.
        field = (T)value;
        cp.param_count++;
        return *this;
    }
};

// Return code and reply text of one run, kept together so that a test can check both after the
// engine has moved on.
struct Result {
    int32_t rc;
    std::string text;
};

// Base fixture for the set codes. run() calls the set function directly, so it sees the bare
// reply; send() goes through the channel, which adds its own checks before the code and an error
// line after a refusal. Tests choose between the two by which of these layers they are about.
class SetDevice : public MgmtTest {
  public:
    void SetUp() override {
        MgmtTest::SetUp();
        // Starts from display level 0, so a reply seen here does not depend on a raised level;
        // tests that want level 1 set it themselves.
        z->display_lvl = 0;
    }
    Result run(Line line) {
        // Without the clear, the text returned would still hold the replies of earlier runs in the
        // same test, and the exact comparisons would fail.
        qx_log_ret_clear(z);
        // The f option sets the root's force switches for the line, as the option scan does.
        z->force_switch = z->f_switch = (uint8_t)line.cp.force;
        int32_t rc = qx_user_set_device_code(&line.cp);
        // Dropped again at once, so a forced line cannot lend its force to a later line or to the
        // channel.
        z->force_switch = z->f_switch = 0;
        return {rc, qx_log_ret_text(z)};
    }
    // A tiered drive made through the channel from two new members, shown on a host LUN.
    tdisk* tiered_drive(uint32_t mode = 32) {
        start_service();  // the creation waits for its metadata
        bind(256);
        bind(1024);
        // The comma runs send() first and then yields last_rc, which send() sets; the same form is
        // used wherever a line sent through the channel must succeed.
        EXPECT_EQ((send("-c v r=15 d=0"), last_rc), 0);
        EXPECT_EQ((send("-c v r=15 d=1"), last_rc), 0);
        // Mode 32 builds the drive over tier devices 0 and 1. Any other argument makes a single
        // drive (m=15) over tier device 0 and leaves tier device 1 free, which the detach and
        // attach test relies on.
        Reply r = send(mode == 32 ? "-c t m=32 v=0,1" : "-c t m=15 v=0");
        EXPECT_EQ(last_rc, 0) << r.text;
        // Gives null when no drive came into being. The checks above are EXPECT because
        // googletest's ASSERT macros cannot be used in a function that returns a value, so callers
        // must test the pointer themselves.
        return z->numt ? &z->tdisks[0] : nullptr;
    }
};

// ---- option counts and the missing member ---------------------------------------------------------------

TEST_F(SetDevice, OptionCountsOfEachKind) {
    bind(64);
    // The count includes c= itself. Line(81).b(0).s(0).d(0) makes 1 + 3 = 4, the number its reply
    // names, and Line(400).s(1).r(0) makes 3 where exactly two are wanted. Some codes refuse a
    // wrong count without a word, so an empty text is a real expectation, not a gap.
    struct {
        const char* what;
        Line line;
        int32_t rc;
        std::string text;
    } cases[] = {
        {"member code, at least three", Line(112).d(0), -22, "Error, insufficient params - need at least 3. Provided 2\n"},
        {"exactly two, no line", Line(400).s(1).r(0), -22, ""},
        {"own usage line", Line(151).v(0).s(1), -22, "Error, insufficient params - need c= v=\n"},
        {"own count line", Line(81).b(0).s(0).d(0), -22, "Error, incorrect params 4 - need c= b= s= n= d=\n"},
        {"exactly four, no line", Line(414).l(0).s64(1), -22, ""},
        {"at least four", Line(166).t(0), -22, "Error, insufficient params - need at least 4. Provided 2\n"},
        {"any count", Line(413).s(1).r(0), 0, "Set tDrive test_reserved_mode to 1\n"},
    };
    for (auto& c : cases) {
        Result r = run(c.line);
        EXPECT_EQ(r.rc, c.rc) << c.what;
        EXPECT_EQ(r.text, c.text) << c.what;
    }
    // The 413 row is the one accepted line. The refused Line(400).s(1) would have left 1 in
    // promote_test_fail_mode had the count been checked after the store, so the 0 below shows the
    // order.
    EXPECT_EQ(z->test_reserved_mode, 1u);
    EXPECT_EQ(z->promote_test_fail_mode, 0u) << "refused count changes nothing";
}

// No line here gives d=, so devicenum stays -1. The same missing member is answered in different
// words, or in none, depending on the code, while the return code is the same.
TEST_F(SetDevice, MissingMemberAnswersByRow) {
    pdisk* pd = bind(64);
    // Kept to show at the end that code 116, which answers with no text, did not store its value
    // either.
    uint32_t exclude = pd->exclude;
    struct {
        int32_t code;
        std::string text;
    } cases[] = {
        {116, ""},                                     // refused without a line
        {117, "Error, device num out of range\n"},     // out-of-range line
        {10, "Error, device num out of range\n"},
        {35, "Error, pDrive number -1 out of range\n"},
    };
    for (auto& c : cases) {
        Line line(c.code);
        // r=0 is there to raise the count to 3, so that the refusal comes from the member check
        // and not from the count check before it.
        line.s(1).r(0);
        // Codes 10 and 35 set texts, so their line is built afresh with n= in place of s=.
        if (c.code == 10 || c.code == 35) line = Line(c.code).n("ACME").r(0);
        Result r = run(line);
        EXPECT_EQ(r.rc, QX_ERROR_INVALID) << c.code;
        EXPECT_EQ(r.text, c.text) << c.code;
    }
    EXPECT_EQ(pd->exclude, exclude);
}

// ---- member settings --------------------------------------------------------------------------------------

TEST_F(SetDevice, MemberFieldsByCode) {
    pdisk* pd = bind(64);
    // A pattern with bits set in all parts of the field shows which of them code 37 keeps. From
    // s=0x1F5 the low byte F5 goes in above the lowest 12 bits: 0xF5 shifted left by 12 is
    // 0xF5000, joined with the kept 0x123 gives 0xF5123. The old upper bits ABC are gone.
    pd->ddf_type = 0xABCDE123u;
    // The rows run in order on one member and lean on each other: code 33 stores 0, a refused 2
    // leaves that 0, then 1 is stored. Some replies show the value as given (code 37 prints 501,
    // which is 0x1F5), others the value as stored (code 117 prints 52, which is 0x34, the low byte
    // of 0x1234).
    struct {
        int32_t code;
        uint32_t s;
        std::string text;
        // A function and not a value, because the field has to be read after the run; it also
        // brings members of different widths to one type.
        std::function<uint64_t()> field;
        uint64_t want;
        // Accepted rows leave this out and get 0; a refused row names its code as the last
        // element.
        int32_t rc = 0;
    } cases[] = {
        {37, 0x1F5, "Set pDrive[0] disk type to 501\n", [&] { return (uint64_t)pd->ddf_type; }, 0xF5123u},
        {117, 0x1234, "Set pDrive[0] disk major ID to 52\n", [&] { return (uint64_t)pd->major; }, 0x34},
        {118, 7, "Set pDrive[0] disk minor ID to 7\n", [&] { return (uint64_t)pd->minor; }, 7},
        {163, 1, "Set pDrive[0] trim support to 1\n", [&] { return (uint64_t)pd->trim; }, 1},
        {164, 9, "Set pDrive[0] vmap error threshold to 9\n", [&] { return (uint64_t)pd->vmap_error_threshold; }, 9},
        {165, 0x40000, "pDrive[0] max transfer size set to 262144\n", [&] { return (uint64_t)pd->max_transfer_size; },
         0x40000},
        {169, 1, "pDrive[0] DDF VMAP-CNT offset flag set to 1\n", [&] { return (uint64_t)pd->vmapcnt_off_mode; }, 1},
        {416, 1, "pDrive[0] disable VMAP/CNT update bit set to 1\n", [&] { return (uint64_t)pd->ddf_vmap_cnt_disable; }, 1},
        {116, 5, "pDrive[0] base page exclude set to 5\n", [&] { return (uint64_t)pd->exclude; }, 5},
        {33, 0, "Set pDrive[0] metadata present to 0\n", [&] { return (uint64_t)pd->meta_present; }, 0},
        {33, 2, "Error, bad value 2\n", [&] { return (uint64_t)pd->meta_present; }, 0, QX_ERROR_INVALID},
        {33, 1, "Set pDrive[0] metadata present to 1\n", [&] { return (uint64_t)pd->meta_present; }, 1},
        {21, 127, "Error, bad value 127 - a SCSI address part is 0 to 126 - nothing done\n",
         [&] { return (uint64_t)pd->scsi_addr[1]; }, 0, QX_ERROR_INVALID},
        {21, 3, "Set pDrive[0] SCSI address part 1 to 3\n", [&] { return (uint64_t)pd->scsi_addr[1]; }, 3},
        {39, 1, "Set pDrive[0] disk media rate to 1\n", [&] { return (uint64_t)pd->media; }, 1},
    };
    for (auto& c : cases) {
        Result r = run(Line(c.code).d(0).s(c.s));
        EXPECT_EQ(r.rc, c.rc) << c.code;
        EXPECT_EQ(r.text, c.text) << c.code;
        EXPECT_EQ(c.field(), c.want) << c.code;
    }
    // Code 37 sets a second field besides ddf_type: the same low byte of s, here F5 out of 1F5.
    EXPECT_EQ(pd->scsi_type, 0xF5u);
}

// Checks that a text too long for its field is cut and that a short one is padded, without
// touching the neighbouring field. It also shows that a member name can be changed on a missing
// member by force alone.
TEST_F(SetDevice, IdentityTextsAreCutToTheirFields) {
    pdisk* pd = bind(64);
    Result r = run(Line(10).d(0).n("ACME"));
    EXPECT_EQ(r.rc, 0);
    EXPECT_EQ(r.text, "Set pDrive[0] vendor to ACME\n") << "the reply does not hang on the display level";
    // Vendor is padded with blanks to its eight characters and has no terminating zero, hence the
    // compare by length.
    EXPECT_EQ(std::string(pd->vendor, 8), "ACME    ");
    z->display_lvl = 1;
    const std::string forty = "Product-identification-text-of-40-chars!";
    ASSERT_EQ(forty.size(), 40u);
    // A copy of the revision field taken before the long product id is written; an overrun of the
    // product field would show up in it.
    char after[sizeof pd->rev];
    memcpy(after, pd->rev, sizeof after);
    r = run(Line(11).d(0).n(forty));
    EXPECT_EQ(r.text, "Set pDrive[0] productid to Product-identifi\n");
    EXPECT_EQ(std::string(pd->product, sizeof pd->product), forty.substr(0, sizeof pd->product));
    EXPECT_EQ(memcmp(after, pd->rev, sizeof after), 0) << "the field after the product id is untouched";
    r = run(Line(35).d(0).n("a-member-name-longer-than-its-field"));
    // The sixteen characters fill the field to its last byte, so no zero ends the name. Code that
    // reads it has to go by the field size, as this string does.
    EXPECT_EQ(std::string(pd->name, sizeof pd->name), "a-member-name-lo");
    // With the member marked unplugged, the name is refused with -51; the same line with f stores
    // it.
    pd->status = QX_PD_UNPLUGGED;
    r = run(Line(35).d(0).n("other"));
    EXPECT_EQ(r.rc, -51);
    EXPECT_EQ(r.text, "Cannot set device name field as disk is missing\n");
    EXPECT_EQ(run(Line(35).d(0).n("other").f()).rc, 0);
    EXPECT_EQ(std::string(pd->name, 5), "other");
}

TEST_F(SetDevice, NameByScsiAddress) {
    pdisk* a = bind(64);
    pdisk* b = bind(64);
    // One member answers to 1,0,0,0 from here on; the other keeps the address it was bound with.
    a->scsi_addr[0] = 1;
    z->display_lvl = 1;
    Result r = run(Line(29).list({1, 0, 0, 0}).n("Boot SSD"));
    EXPECT_EQ(r.text, "Set pDrive[0] device name to Boot SSD\n");
    EXPECT_EQ(a->name_set, 1u);
    EXPECT_EQ(std::string(a->name, 8), "Boot SSD");
    r = run(Line(29).list({2, 0, 0, 0}).n("X"));
    EXPECT_EQ(r.text, "  * No SCSI ID match found - no changes made to device name\n");
    // Now both members share the address. The code takes no first match: it changes neither, and
    // the name set above stays.
    b->scsi_addr[0] = 1;
    r = run(Line(29).list({1, 0, 0, 0}).n("X"));
    EXPECT_EQ(r.text, "  * Multiple SCSI ID matches found - no changes made to device name\n");
    EXPECT_EQ(std::string(a->name, 8), "Boot SSD");
}

// Without d= or n= the line needs f before it is applied to the whole set of members, so a
// forgotten d= cannot change them all by accident.
TEST_F(SetDevice, LegacyByteOfOneOrAll) {
    pdisk* a = bind(64);
    pdisk* b = bind(64);
    Result r = run(Line(7).s(1).f());
    EXPECT_EQ(r.rc, 0);
    EXPECT_EQ(r.text, "Set pDrive[0] legacy mode to 1\nSet pDrive[1] legacy mode to 1\n");
    // The code accepts 0 and 1 alone, so a sum of 2 proves that both bytes were set.
    EXPECT_EQ(a->legacy + b->legacy, 2);
    r = run(Line(7).s(0));
    EXPECT_EQ(r.rc, -22);
    EXPECT_EQ(r.text, "Error, insufficient params - need c= d= s= or c= s= f (all)\n");
    r = run(Line(7).d(1).s(2));
    EXPECT_EQ(r.text, "Error, incorrect value, not 0,1\n");
    // n= is looked up as a member name in place of d=; a name that matches nothing gives the error
    // line for the name, not the one for missing options.
    r = run(Line(7).n("nosuch").s(0));
    EXPECT_EQ(r.rc, -22);
    EXPECT_EQ(r.text, "Error [  29] Disk name not recognized\n\r");
    r = run(Line(7).d(1).s(0));
    EXPECT_EQ(r.text, "Set pDrive[1] legacy mode to 0\n");
    EXPECT_EQ(b->legacy, 0u);
}

// Codes 112 to 115 on one member. The refused values are mixed in between accepted ones, so that
// after each refusal the fields can be seen to keep what the step before left.
TEST_F(SetDevice, SectorGeometry) {
    pdisk* pd = bind(64);
    const uint64_t sectors = pd->raw_size;
    // The device reads and writes 512-byte sectors: another logical size would lay metadata it cannot write.
    Result r = run(Line(112).d(0).s(4096));
    EXPECT_EQ(r.rc, -22);
    EXPECT_EQ(r.text, "Error, pDrive[0]'s device reads and writes 512-byte sectors - sector size 4096 not set\n"
                      "  The way: 4096-byte sectors are a device of them; pDrive[0] keeps its 512 (-g c=9 lists the "
                      "members)\n");
    EXPECT_EQ(pd->raw_size, sectors);
    // The shift belongs to the sector size: 2 to the power of 9 is 512.
    EXPECT_EQ(pd->addr_shift, 9u);
    r = run(Line(112).d(0).s(512));
    EXPECT_EQ(r.rc, 0);
    // maxaddr is a byte address, so dividing it by 512 gives the count of sectors the reply ends
    // with, in decimal and in hex.
    char last[80];
    snprintf(last, sizeof last, "New LBA size now %llu (0x%llx)\n", (unsigned long long)(pd->maxaddr / 512),
             (unsigned long long)(pd->maxaddr / 512));
    EXPECT_EQ(r.text, std::string("pDrive[0] physical sector size set to 512 (0x200)\n"
                                  "pDrive[0] logical sector size set to 512 (0x200)\n"
                                  "pDrive[0] ddf sector shift set to 0\n") + last);
    EXPECT_EQ(pd->raw_size, sectors);
    EXPECT_EQ(pd->ddf_sectsize_shift, 0u) << "the same size again is no ratio";

    r = run(Line(114).d(0).s(3));
    EXPECT_EQ(r.text, "Bad sector shift parameter 3 (1,2,4,8 or 16)\n");
    EXPECT_EQ(pd->sector_ratio, 0u);
    r = run(Line(112).d(0).s(600));
    EXPECT_EQ(r.text, "Bad sector size parameter 600 (512, 1024, 2048, 4096, 8192)\n");
    EXPECT_EQ(pd->secsize, 512u);
    r = run(Line(113).d(0).s(8192));
    EXPECT_EQ(r.text, "pDrive[0] physical sector size set to 8192 (0x2000)\n");
    // The shift leads from logical to physical size: 512 shifted left by 4 is 8192.
    EXPECT_EQ(pd->p2l_shift, 4u);
    // 17 is the first value past the upper end of the range, 16.
    r = run(Line(115).d(0).s(17));
    EXPECT_EQ(r.text, "Bad sector ddf shift parameter 17 (0-16)\n");
}

// Force moves the end only of a member with this engine's records; every refusal names the status that
// holds, and offers force only where it is taken.
TEST_F(SetDevice, ASizeIsForcedOnlyWhereTheMemberHoldsItsRecords) {
    struct Case {
        uint32_t status;
        const char* refusal;  // the start of the refusal without f
        bool forced;          // f changes the size
    };
    const Case cases[] = {
        {QX_PD_CONFIGURED, "Error, pDrive is configured. Can only change size if not configured. Use force to override.\n", true},
        {QX_PD_INITIALISED, "Error, pDrive[0] holds its records (status 1h) - size not changed\n  The way: the same line with f", true},
        {QX_PD_UNPLUGGED, "Error, pDrive[0] is unplugged (status F9h)", false},
        {QX_PD_ERROR_FAILED, "Error, pDrive[0] is failed (status FCh)", false},
        {QX_PD_FOREIGN, "Error, pDrive[0] is a member of a foreign volume (status 3h)", false},
        {QX_PD_PASSTHROUGH, "Error, pDrive[0] is no member this engine lays out (status 5h)", false},
    };
    pdisk* pd = bind(64);
    // The three size fields are changed by an accepted run, so the loop puts them back before each
    // status; otherwise a later case would start from the shrunken member.
    const uint64_t old = pd->raw_size, old_avail = pd->avail_size, old_maxaddr = pd->maxaddr;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.status);
        pd->status = c.status;
        pd->raw_size = old;
        pd->avail_size = old_avail;
        pd->maxaddr = old_maxaddr;
        // Without f the size is refused in every status of the table, even where force would be
        // taken; the cases differ in the words of the refusal.
        Result r = run(Line(119).d(0).sx(100));
        EXPECT_EQ(r.rc, -22);
        // rfind with position 0 can match at the start alone, which makes it a test for the
        // beginning of the text; the table holds just the opening words of longer refusals.
        EXPECT_EQ(r.text.rfind(c.refusal, 0), 0u) << r.text;
        // The two sides must agree both ways: a refusal that mentions force where it is not taken
        // fails here, and so does one that keeps silent where it is.
        EXPECT_EQ(r.text.find("force") != std::string::npos || r.text.find("with f") != std::string::npos, c.forced)
            << "force named only where it is taken\n" << r.text;
        r = run(Line(119).d(0).sx(0x100).f());
        EXPECT_EQ(r.rc == 0, c.forced) << r.text;
        EXPECT_EQ(pd->raw_size, c.forced ? 0x100u : old);
        if (c.forced) {
            // Sectors become bytes: 0x100 sectors of 512 bytes give 131072.
            EXPECT_EQ(pd->maxaddr, 0x100u * 512);
            // The size is now 0x100, so 0x101 is one sector of growth. The limit is the current
            // size, not the one the member was bound with, and f does not lift it.
            EXPECT_EQ(run(Line(119).d(0).sx(0x101).f()).text, "Bad size parameter\n") << "no growth past it";
        }
    }
}

// The reply names the value before the change, and the announcement of the metadata rewrite
// follows it; the field itself is checked in memory.
TEST_F(SetDevice, AllowCrcErrorsRewritesTheControllerRecord) {
    pdisk* pd = bind(64);
    Result r = run(Line(160).d(0).s(1));
    EXPECT_EQ(r.rc, 0) << r.text;
    EXPECT_EQ(r.text, "Set pDrive[0] allow CRC errors 1 (old value = 0)\nUpdating metadata on disk ...\n");
    EXPECT_EQ(pd->load_on_crc_error, 1u);
}

TEST_F(SetDevice, ClearOneMembersMetadata) {
    pdisk* pd = bind(64);
    pd->status = QX_PD_INITIALISED;
    Result r = run(Line(4).d(0));
    EXPECT_EQ(r.rc, 0);
    EXPECT_EQ(r.text, "Clearing metadata on pdisk 0 ...\nCleared metadata on pdisk[0]\n");
    // Clearing takes the member from initialised back to bound, so it no longer counts as holding
    // records.
    EXPECT_EQ(pd->status, QX_PD_BOUND);
    r = run(Line(4).n("nosuch"));
    EXPECT_EQ(r.rc, -22);
    EXPECT_EQ(r.text, "Clearing metadata on nosuch ...\nError [  29] Disk name not recognized\n\r");
    // With neither d= nor n= the default -1 reaches the reply as "pdisk -1", and the lookup by
    // number is what fails.
    r = run(Line(4).s(0));
    EXPECT_EQ(r.rc, -22);
    EXPECT_EQ(r.text, "Clearing metadata on pdisk -1 ...\nError [   9] Disk number not recognized\n\r");
}

TEST_F(SetDevice, UnplugAndAddRefusals) {
    bind(64);
    Result r = run(Line(38).n("nosuch"));
    EXPECT_EQ(r.rc, -22);
    // The reply stays empty here. The message goes to the engine's own print log, which
    // th::printed searches.
    EXPECT_EQ(r.text, "");
    EXPECT_TRUE(th::printed("Error, pDisk-1 nosuch not found when attempting removal"));
    // Slot 0 is already taken by a bound member, so the add fails there for another reason than in
    // the empty slots below.
    r = run(Line(36).d(0).n("mem0"));
    EXPECT_EQ(r.rc, -22);
    EXPECT_NE(r.text.find("Error [  28] Add Disk Failed\n\r"), std::string::npos) << r.text;
    // A slot the host put no device into has nothing to add, named or not: no member of no size.
    const uint32_t members = z->nump;
    for (Line line : {Line(36).s(1), Line(36).d(5).n("phantom")}) {
        r = run(line);
        EXPECT_EQ(r.rc, -22);
        EXPECT_NE(r.text.find("*** Error, no device to add as pDisk["), std::string::npos) << r.text;
        EXPECT_NE(r.text.find("Error [  28] Add Disk Failed\n\r"), std::string::npos) << r.text;
    }
    // Slot 1 is the next one after the single bound member and slot 5 the one asked for by number.
    // Both must remain unused, for a half-made entry would raise the member count or be listed
    // later.
    EXPECT_EQ(z->pdisks[1].status, QX_PD_UNUSED);
    EXPECT_EQ(z->pdisks[5].status, QX_PD_UNUSED);
    EXPECT_EQ(z->nump, members);
}

// The counts are what the engine holds: a tiered drive over its two members and tier devices (the third
// member, coming back, counts once the rescan has taken it in).
TEST_F(SetDevice, AddingAnUnpluggedMemberBackEndsWithTheConfigurationCounts) {
    ASSERT_NE(tiered_drive(), nullptr);
    // The device handle is kept so that the test can make the device answer again after the
    // removal.
    auto m = member(64);
    pdisk* pd = th::bind_new_member(m, 1, true);
    ASSERT_NE(pd, nullptr);
    // The drive has taken members 0 and 1, so the new one is number 2, the number the line and the
    // reply below use.
    ASSERT_EQ(pd->num, 2u);
    ASSERT_EQ(th::hot_remove(pd), 0);
    ASSERT_EQ(pd->status, QX_PD_UNPLUGGED);
    // The device has to be reachable before code 36 runs, or the add would find nothing behind the
    // slot.
    m->gone = false;
    Result r = run(Line(36).d(2).n("mem2"));
    EXPECT_EQ(r.rc, 0) << r.text;
    EXPECT_EQ(r.text, "** Warning, attempting to add missing disk 2.\n"
                      "Configuration Detected:  Physical: 2  Virtual: 2  Tiered: 1\n");
    // The add itself ends at "returning". Taking the member in is left to the rescan, which is why
    // the reply still counts two physical members.
    EXPECT_EQ(pd->status, QX_PD_RETURNING);
    EXPECT_TRUE(th::printed("to device number 2"));
}

TEST_F(SetDevice, SwitchesThatOverwriteTheMetadata) {
    start_service();
    pdisk* pd = bind(64);
    // Status 2h, configured, is refused for the mount bit; the same line passes once the member is
    // initialised.
    pd->status = QX_PD_CONFIGURED;
    Result r = run(Line(250).d(0).s(1));
    EXPECT_EQ(r.text, "pDrive[0] mount bit NOT set as status is 2h\n");
    EXPECT_EQ(pd->ddf_mount, 0u);
    pd->status = QX_PD_INITIALISED;
    r = run(Line(250).d(0).s(1));
    // The beginning of the reply alone is compared, here and for the other switches of this test.
    EXPECT_TRUE(r.text.starts_with("pDrive[0] mount bit set to 1\n")) << r.text;
    EXPECT_EQ(pd->ddf_mount, 1u);
    // m= is the mode, b= the base offset and s= in hex the threshold. Base and threshold are
    // printed in the opposite order to the one they are given in here, so a swap of the two fields
    // would show.
    r = run(Line(251).d(0).m(2).sx(0x1000).b(0x2000));
    EXPECT_TRUE(r.text.starts_with("pDrive[0] remap mode set to 2: base offset=2000h threshold=1000h\n")) << r.text;
    EXPECT_EQ(pd->ddf_remap, 2u);
    r = run(Line(254).d(0).b(0x11).sx(0x22));
    EXPECT_TRUE(r.text.starts_with("Updated pdrive[0] secondary prefs=[11h, 22h]\n")) << r.text;
    EXPECT_EQ(pd->secondary_pref[1], 0x22u);
    // Clears the hide events recorded so far, so that the count below belongs to code 167 alone.
    th::reset_paths();
    // s=0 hides the member, and m=1 asks for the change to reach the host's path at once; the
    // event list shows that it did.
    r = run(Line(167).d(0).s(0).m(1));
    EXPECT_TRUE(r.text.starts_with("pDrive[0] visible host bit set to 0\n")) << r.text;
    auto ev = th::hide_events();
    ASSERT_EQ(ev.size(), 1u);
    EXPECT_TRUE(ev[0].hidden);
    run(Line(167).d(0).s(1));
    EXPECT_EQ(th::hide_events().size(), 1u) << "without m=1 the path is left as it is";
}

TEST_F(SetDevice, HostLunsUnmount) {
    start_service();  // the member's unmount rewrites the metadata
    pdisk* pd = bind(64);
    // Lets a member without configuration be shown whole on a LUN. With this at 0, code 161
    // refuses the same member, as the member mount tests show.
    z->unconfig_passthrough = 1;
    pd->status = QX_PD_BOUND;
    pd->visible_to_host = 1;
    // Mounts the member first; the next check pins it to LUN 0, the number the unmount names.
    ASSERT_EQ(run(Line(161).d(0)).rc, 0);
    ASSERT_EQ(pd->lun, 0u);
    Result r = run(Line(191).l(0));
    EXPECT_EQ(r.text, "Updating metadata on all initialized disks...\nUnmounted lun0\n");
    EXPECT_EQ(th::path(0).lun, nullptr);
    EXPECT_EQ(pd->lun_mounted, 0u) << "the member knows it is off its LUN";
    EXPECT_EQ(z->luns, 0u);
    // A LUN that shows nothing, or none given, names nothing: refused, and every unmount answers for a LUN
    // in use only.
    r = run(Line(191).l(0));
    EXPECT_EQ(r.rc, -12);
    EXPECT_EQ(r.text, "Error, bad lun number 0\n");
    // The option count is made up with s=, so l stays at 255. The reply tells a missing LUN number
    // apart from a number that shows nothing, though both return -12.
    r = run(Line(191).s(0));
    EXPECT_EQ(r.rc, -12);
    EXPECT_EQ(r.text, "Error, no lun given (l=)\n");
    EXPECT_EQ(run(Line(190)).text, "0 host LUNs taken off the host\n") << "no LUN in use";
}

// ---- remap ------------------------------------------------------------------------------------------

TEST_F(SetDevice, RemapConvertRefusesAPageSizeOfZero) {
    pdisk* pd = bind(64);
    pd->status = QX_PD_BOUND;
    // The page size has two sources, the member's own and the engine's default. Both are set to 0,
    // so the code has nothing to divide by and must refuse before it computes a base.
    pd->page_sectors = 0;
    z->default_page_size = 0;
    const uint64_t off = pd->remap_off;
    Result r = run(Line(252).d(0).s(1));
    EXPECT_EQ(r.rc, QX_ERROR_INVALID);
    EXPECT_EQ(r.text, "Error, bad value 0\n");
    // Neither the switch nor the offset may have moved: a switch left set would let code 253 start
    // a relocation with no valid target.
    EXPECT_EQ(pd->ddf_remap_con, 0u);
    EXPECT_EQ(pd->remap_off, off);
    // The status is checked as well, with its own code and text.
    pd->status = QX_PD_CONFIGURED;
    r = run(Line(252).d(0).s(1));
    EXPECT_EQ(r.rc, -68);
    EXPECT_EQ(r.text, "Error - pdisk must be state 0 or 1\n");
}

TEST_F(SetDevice, RemapConvertPlacesTheBase) {
    start_service();
    pdisk* pd = bind(1024);
    pd->status = QX_PD_BOUND;
    // With no page size of its own, the member takes the engine's default, here 1 MiB.
    pd->page_sectors = 0;
    z->default_page_size = 0x100000;
    Result r = run(Line(252).d(0).s(1));
    EXPECT_EQ(r.rc, 0) << r.text;
    // All in sectors of 512 bytes: a page of 1 MiB is 2048, the threshold of 128 MiB is 262144.
    const uint64_t page = 0x100000 / 512, threshold = 0x8000000ull / 512;
    uint64_t usable = pd->raw_size - z->default_max_metadata_size / 512;
    // The usable size is rounded down to whole pages, then one page and the threshold come off.
    // With 2000000 usable sectors: 976 pages make 1998848, less 2048 and 262144 gives a base of
    // 1734656. The reserve area starts one page lower, at 1732608. Without the rounding the base
    // would not fall on a page boundary.
    uint64_t base = usable / page * page - page - threshold;
    char want[300];
    snprintf(want, sizeof want,
             "pDrive[0] remap_convert bit set to 1\n"
             "pDrive[0] remap params set to: base offset=%llXh threshold=%llXh\n"
             "pDrive[0] reserve area LBA start: %llXh sectors\n",
             (unsigned long long)base, (unsigned long long)threshold, (unsigned long long)(base - page));
    // Compares as much of the reply as the expected text is long; later lines are left out.
    EXPECT_EQ(r.text.substr(0, strlen(want)), want);
    EXPECT_EQ(pd->remap_off, base);
    // The default, given in bytes, is stored in the member in sectors.
    EXPECT_EQ(pd->page_sectors, page);
}

TEST_F(SetDevice, RelocationMovesTheDataStartToTheRemapBaseOnce) {
    start_service();
    // The handle gives direct access to the device, so the test can write and read data without
    // going through the engine.
    auto m = member(1024);
    pdisk* pd = th::bind_new_member(m, 1, true);
    ASSERT_NE(pd, nullptr);
    pd->status = QX_PD_BOUND;
    // Code 253 before code 252: there is no target yet, so the line answers -2 and tells how to
    // set one up.
    Result r = run(Line(253).d(0));
    const std::string none = "Error code -2 ...\nError, pDrive[0] has no relocation set up - nothing moved\n"
                             "  The way: -s c=252 d=0 s=1 sets it up, then -s c=253 d=0 moves the data\n";
    EXPECT_EQ(r.rc, -2) << "no conversion asked for";
    EXPECT_EQ(r.text, none);
    z->default_page_size = 0x100000;
    ASSERT_EQ(run(Line(252).d(0).s(1)).rc, 0);
    // 4096 bytes of one pattern are laid at the start of the data; after the move the same bytes
    // must be found at remap_off.
    std::vector<uint8_t> head(4096, 0x5A), back(4096);
    m->write(0, head.data(), head.size());
    r = run(Line(253).d(0));
    EXPECT_EQ(r.rc, 0) << r.text;
    EXPECT_EQ(r.text, "pDrive[0] data relocated to its remap area\n");
    m->read(pd->remap_off, back.data(), back.size());
    EXPECT_EQ(back, head);
    EXPECT_EQ(pd->ddf_remap_con, 0u) << "a second start must not move it again";
    // The first run cleared the request, so the second gets the same answer as a member that never
    // had one. A repeated move would copy the start of the device over the relocated data again.
    EXPECT_EQ(run(Line(253).d(0)).text, none);
    EXPECT_EQ(run(Line(253).r(0)).text, "") << "without d=: nothing";
}

// ---- host LUNs ---------------------------------------------------------------------------------------

TEST_F(SetDevice, LunSystemNameKeepsToItsField) {
    pdisk* pd = bind(64);
    z->unconfig_passthrough = 1;
    pd->status = QX_PD_BOUND;
    ASSERT_EQ(run(Line(161).d(0)).rc, 0);
    // The pointer goes to the LUN entry the mount has just filled; the tests below write to this
    // entry by its number.
    hlun* e = &z->hluns[pd->lun];
    const uint32_t lun = e->lun;
    const std::string at = "Set lun[" + std::to_string(lun) + "] system name ";
    // 45 characters are more than the field holds. 39 are kept, with a zero after them, since the
    // name is read back as a C string.
    const std::string long_name(45, 'N');
    Result r = run(Line(192).l(lun).n(long_name));
    EXPECT_EQ(r.rc, 0);
    EXPECT_EQ(r.text, at + "to " + std::string(39, 'N') + "\n");
    EXPECT_EQ(std::string(e->sysname), std::string(39, 'N'));
    EXPECT_EQ(e->lun, lun) << "the field after the name is untouched";
    // n= is given but empty, so the line passes the option count and is turned down for its
    // length.
    r = run(Line(192).l(lun).n("").s(0));
    EXPECT_EQ(r.text, at + "error - len = 0\n");
    EXPECT_EQ(run(Line(192).s(0).n("x")).rc, -12) << "no l=: no such LUN";
    r = run(Line(192).l(3).n("x"));
    EXPECT_EQ(r.rc, -12) << "a LUN that shows nothing";
    EXPECT_EQ(r.text, "Error, bad lun number 3\n");
}

// Follows one tier device through a failed mount, a good one, a second try and the unmount. The
// failure must leave nothing behind, or the retry on the same device would be refused as not
// standalone.
TEST_F(SetDevice, StandaloneTierDeviceMountsAndGivesTheSlotBackOnFailure) {
    start_service();
    bind(256);
    ASSERT_EQ((send("-c v r=15 d=0"), last_rc), 0);
    vdisk* vd = &z->vdisks[0];
    const uint8_t luns = z->luns;
    // The simulated host will refuse the registration with -5. It is set back right after the run,
    // so that the retry below can succeed.
    th::lun_faults().register_result = -5;
    Result r = run(Line(150).v(0));
    th::lun_faults().register_result = 0;
    EXPECT_EQ(r.rc, -5);
    EXPECT_EQ(r.text, "*** failed to register lun 0: error -5\n");
    EXPECT_EQ(z->luns, luns);
    // The slot is taken before the registration is tried, so a failure has to release it; a slot
    // left in use would be lost to later mounts.
    for (uint32_t n = 0; n < QX_MAX_HLUNS; n++) EXPECT_EQ(z->hluns[n].status, QX_NONE) << n;
    EXPECT_EQ(vd->status, QX_VD_STATUS_OK);

    r = run(Line(150).v(0));
    EXPECT_EQ(r.rc, 0) << r.text;
    EXPECT_EQ(vd->status, QX_VD_STATUS_MOUNTED);
    EXPECT_EQ(vd->mount, 1u);
    EXPECT_EQ(z->luns, luns + 1);
    // The device is on a LUN already. The refusal prints what it found: status 1 and lun 0, as
    // left by the mount before.
    r = run(Line(150).v(0));
    EXPECT_EQ(r.text, "Error, vDrive[0] not in standalone mode (config=fd status=1, lun=0)\n");
    EXPECT_EQ(run(Line(150).v(15)).text, "Error, bad vDrive number 15\n");
    r = run(Line(151).v(0));
    EXPECT_EQ(r.rc, 0) << r.text;
    EXPECT_EQ(vd->status, QX_VD_STATUS_OK);
    EXPECT_EQ(z->luns, luns);
}

// Puts a blank, unconfigured member into the one state in which code 161 may show it whole on a
// LUN, with the hide events cleared, so that each test sees just the events of its own mount.
class MemberMount : public SetDevice {
  public:
    pdisk* pd = nullptr;
    void SetUp() override {
        SetDevice::SetUp();
        pd = bind(64);
        z->unconfig_passthrough = 1;
        pd->status = QX_PD_BOUND;
        pd->config = QX_NONE;
        pd->visible_to_host = 0;  // the mount hides the member's own path
        th::reset_paths();
    }
};

TEST_F(MemberMount, NoFreeLunChangesNothing) {
    // Marks every slot as used, with no LUN behind any of them, so the search for a free one must
    // fail.
    for (uint32_t n = 0; n < QX_MAX_HLUNS; n++) z->hluns[n].status = QX_TD_ONLINE;
    Result r = run(Line(161).d(0));
    EXPECT_EQ(r.rc, QX_SET_NO_FREE_LUN);
    EXPECT_EQ(r.text, "*** lun creation error - all available luns are configured\n");
    EXPECT_EQ(pd->status, QX_PD_BOUND);
    EXPECT_EQ(pd->config, QX_NONE);
    // No event at all means the slot is looked for before the member's own path is hidden; the
    // other order would leave the member unseen by the host after this refusal.
    EXPECT_TRUE(th::hide_events().empty());
    // Undone before the fixture is torn down, since nothing stands behind these entries.
    for (uint32_t n = 0; n < QX_MAX_HLUNS; n++) z->hluns[n].status = QX_NONE;
}

TEST_F(MemberMount, FailedRegistrationLeavesTheMemberAsItWas) {
    const uint8_t luns = z->luns;
    th::lun_faults().register_result = -7;
    Result r = run(Line(161).d(0));
    th::lun_faults().register_result = 0;
    EXPECT_EQ(r.rc, -7);
    EXPECT_EQ(r.text, "*** failed to register lun 0: -7\n");
    EXPECT_EQ(pd->status, QX_PD_BOUND);
    EXPECT_EQ(pd->config, QX_NONE);
    EXPECT_EQ(pd->lun, QX_NONE);
    EXPECT_EQ(z->luns, luns);
    for (uint32_t n = 0; n < QX_MAX_HLUNS; n++) EXPECT_EQ(z->hluns[n].status, QX_NONE) << n;
    // The path is hidden before the registration is tried, and the failure has to show it again:
    // exactly two events, in this order.
    auto ev = th::hide_events();
    ASSERT_EQ(ev.size(), 2u);
    EXPECT_TRUE(ev[0].hidden);
    EXPECT_FALSE(ev[1].hidden) << "shown again";
}

TEST_F(MemberMount, MountsAndUnmounts) {
    start_service();  // the unmount's metadata rewrite is waited for
    Result r = run(Line(161).d(0));
    EXPECT_EQ(r.rc, 0);
    EXPECT_EQ(r.text, "");
    EXPECT_EQ(pd->status, QX_PD_BOUND) << "a blank member shown whole has no records";
    EXPECT_EQ(pd->config, QX_PD_CONFIG_WHOLE);
    // Checked before it is used as an index: an unmounted member holds QX_NONE here.
    ASSERT_LT(pd->lun, QX_MAX_HLUNS);
    EXPECT_EQ(th::path(pd->lun).lun, &z->hluns[pd->lun]);
    r = run(Line(162).d(0));
    EXPECT_EQ(r.rc, 0);
    EXPECT_EQ(th::path(0).lun, nullptr) << r.text;
    // Same member, same status, but with the switch off the mount is refused.
    z->unconfig_passthrough = 0;
    r = run(Line(161).d(0));
    EXPECT_TRUE(r.text.starts_with("Error, pDrive[0] not in cor")) << r.text;
    EXPECT_EQ(run(Line(162).s(0)).text, "Error, bad pDrive number -1\n");
}

// ---- tier number of a tier device --------------------------------------------------------------------------

TEST_F(SetDevice, TierNumberIsRefusedBeforeItIsStoredWhileOnline) {
    start_service();
    bind(256);
    ASSERT_EQ((send("-c v r=15 d=0"), last_rc), 0);
    Reply made = send("-c t m=15 v=0");
    ASSERT_EQ(last_rc, 0) << made.text;
    tdisk* td = &z->tdisks[0];
    vdisk* vd = &z->vdisks[0];
    ASSERT_EQ(td->status, QX_TD_ONLINE);
    // The tier the creation chose is read, not assumed, and the exclusive-or with 1 gives the
    // other of the two: 0 becomes 1 and 1 becomes 0.
    const uint8_t tier = vd->tier;
    const uint32_t to = tier ^ 1u;
    // The guard refuses the line while the host reads the drive, f or not (the code table declares it a map
    // change); the refusal alone.
    for (const char* force : {"", " f"}) {
        // Sent through the channel because the guard sits there. run() would go past it, straight
        // to the code.
        Reply refused = send("-s c=153 v=0 s=" + std::to_string(to) + force);
        EXPECT_EQ(last_rc, -71) << force;
        EXPECT_EQ(refused.text, "Error, tDrive[0] is online - take it offline first\n"
                                 "  The way: -s c=121 t=0 takes it offline, -s c=120 t=0 brings it back (docs/operator.md)\nError [  71] Bad Command\n\r");
        EXPECT_EQ(vd->tier, tier);
        EXPECT_EQ(td->vdiskmap[tier], 0u);
    }
    // Once the drive is offline the tier number may be changed, and the direct runs below meet the
    // code's own checks.
    ASSERT_EQ((send("-s c=121 t=0"), last_rc), 0);
    Result r;
    EXPECT_EQ(run(Line(153).v(15).s(0)).rc, -74);

    r = run(Line(153).v(0).s(to));
    EXPECT_EQ(r.rc, 0) << r.text;
    EXPECT_TRUE(r.text.starts_with("Set non-tiered vDrive[0] tier num to " + std::to_string(to) + "\n")) << r.text;
    EXPECT_EQ(vd->tier, to);
    // The device's entry in the drive's map moves with the number: the new tier names it and the
    // old one is emptied, or two tiers would claim the same device.
    EXPECT_EQ(td->vdiskmap[to], 0u);
    EXPECT_EQ(td->vdiskmap[tier], QX_NONE);
    // The drive's init value follows the tier its device is on: 10 for tier 0, 6 for tier 1.
    EXPECT_EQ(td->init, to == 0 ? 10u : 6u);
    // The page map has to be rewritten as well. The first and last page are tested as the two ends
    // of the range.
    EXPECT_EQ(qx_tpage_get_tier(td, 0), (int32_t)to);
    EXPECT_EQ(qx_tpage_get_tier(td, td->maxpages - 1), (int32_t)to);
    // Moving to the tier it is already on answers -84, and f makes no difference.
    r = run(Line(153).v(0).s(to).f());
    EXPECT_EQ(r.rc, -84) << "no tier change";
    // A drive that is not single refuses the move before the tier number changes.
    td->mode = QX_MODE_CONCAT;
    r = run(Line(153).v(0).s(tier).f());
    EXPECT_EQ(r.rc, -68);
    EXPECT_EQ(vd->tier, to);
    EXPECT_EQ(td->vdiskmap[to], 0u);
    // The mode was changed in memory just for the refusal and is put back for the teardown.
    td->mode = QX_MODE_SINGLE;
}

TEST_F(SetDevice, ExpandAStandaloneTierDevice) {
    start_service();
    bind(256);
    // s=64 makes the device smaller than its member, so there is room left to expand into.
    ASSERT_EQ((send("-c v r=15 d=0 s=64"), last_rc), 0);
    vdisk* vd = &z->vdisks[0];
    const uint64_t before = vd->config_size;
    // Built before the run because the reply names the old capacity, which the run changes.
    char want[120];
    snprintf(want, sizeof want, "Expanding vDrive[0] capacity %llXh by 8000h ...\nUpdating metadata on all initialized disks...\n",
             (unsigned long long)before);
    Result r = run(Line(152).v(0).sx(0x8000));
    EXPECT_EQ(r.rc, 0) << r.text;
    EXPECT_EQ(r.text, want);
    // The option is an amount to add, not a new total: the size grows by 0x8000, which is 32768.
    EXPECT_EQ(vd->config_size, before + 0x8000);
    r = run(Line(152).v(15).sx(0x8000));
    EXPECT_EQ(r.rc, -22);
    EXPECT_EQ(r.text, "Error, bad vDrive number 15\n");
}

TEST_F(SetDevice, TierDeviceRecordRewrite) {
    start_service();
    bind(256);
    ASSERT_EQ((send("-c v r=15 d=0"), last_rc), 0);
    Result r = run(Line(155).v(0));
    EXPECT_EQ(r.rc, 0) << r.text;
    EXPECT_EQ(r.text, "Updated VDISK metadata OK\n");
    // A device that does not exist gives a negative code and no text.
    r = run(Line(155).v(15));
    EXPECT_LT(r.rc, 0);
    EXPECT_EQ(r.text, "");
}

// A tier device comes off a tier only where no page is mapped and goes onto a tier only where none is:
// every refusal before anything changes, and the exclude counted in and out.
TEST_F(SetDevice, DetachAndAttachATierDevice) {
    start_service();
    tdisk* td = tiered_drive(15);  // tier device 0 on the slow tier; tier device 1 free
    ASSERT_NE(td, nullptr);
    vdisk* held = &z->vdisks[0];
    vdisk* spare = &z->vdisks[1];
    ASSERT_EQ(td->vdiskmap[1], 0u);
    ASSERT_EQ(td->vdiskmap[0], QX_NONE);
    // A number easy to follow: it must appear in the drive's count after the attach and be gone
    // after the detach.
    spare->excluded = 3;
    // Collects the fields an attach or detach may change on the drive and on both devices.
    // Comparing the whole set after a refusal shows that nothing was altered before the check that
    // refused.
    auto state = [&] {
        return std::vector<uint64_t>{td->vdiskmap[0], td->vdiskmap[1], td->excluded[0], QX_EXCLUDED(td, 0),
                                     QX_EXCLUDED(td, 1), held->tdref, held->tier, spare->tdref, spare->tier,
                                     td->vpages[0], td->vpages[1]};
    };
    // Packs each page's place into one number, the tier in the top four bits and the page below:
    // page 0x20 on tier 1 is 0x10000020.
    std::vector<uint32_t> map;
    for (uint32_t tp = 0; tp < td->maxpages; tp++) map.push_back(qx_tpage_get_tier(td, tp) << 28 | qx_tpage_get_vpage(td, tp));
    // Puts the free device on tier 1 too, the tier device 0 holds, so that attaching it collides.
    // The snapshot is taken after this step, as the step itself changes the device's tier.
    ASSERT_EQ(run(Line(153).v(1).s(1)).rc, 0);
    const std::vector<uint64_t> before = state();
    // s=0 attaches and s=1 detaches. The drive has one tier in use, so the whole of its pages are
    // mapped there, and the first refusal names maxpages as the count.
    struct {
        const char* what;
        Line line;
        int32_t rc;
        std::string text;
    } refusals[] = {
        {"pages mapped on the tier", Line(154).v(0).t(0).s(1), -68,
         "Error, tDrive[0] has " + std::to_string(td->maxpages) + " pages mapped on tier 1 - vDrive[0] not detached\n"},
        {"another device on the tier", Line(154).v(1).t(0).s(0), -68,
         "Error, tier 1 of tDrive[0] holds vDrive[0] - vDrive[1] not attached\n"},
        {"not the tier's device", Line(154).v(1).t(0).s(1), -68, "Error, vDrive[1] is not tier 1 of tDrive[0]\n"},
    };
    for (auto& k : refusals) {
        Result r = run(k.line);
        EXPECT_EQ(r.rc, k.rc) << k.what;
        EXPECT_EQ(r.text, k.text) << k.what;
        EXPECT_EQ(state(), before) << k.what;
    }
    // Back to tier 0, which is empty on this drive, so the same attach line now goes through.
    ASSERT_EQ(run(Line(153).v(1).s(0)).rc, 0);
    // Taken before the attach as the base: the count must rise by the device's 3 and return to
    // this number when the device comes off.
    const uint32_t excluded = td->excluded[0];
    Result r = run(Line(154).v(1).t(0).s(0));
    EXPECT_EQ(r.rc, 0) << r.text;
    EXPECT_EQ(td->vdiskmap[0], 1u);
    EXPECT_EQ(spare->tdref, 0u);
    EXPECT_EQ(td->excluded[0], excluded + 3);
    EXPECT_EQ(QX_EXCLUDED(td, 0), 3u);
    r = run(Line(154).v(1).t(0).s(1));
    EXPECT_EQ(r.rc, 0) << r.text;
    EXPECT_EQ(td->vdiskmap[0], QX_NONE);
    EXPECT_EQ(spare->tdref, QX_NONE);
    EXPECT_EQ(td->excluded[0], excluded);
    // A tier without a device reports QX_NONE, not 0, so "no device" stays distinct from "nothing
    // excluded".
    EXPECT_EQ(QX_EXCLUDED(td, 0), QX_NONE);
    // An attach and a detach touch no page: each page must have the same place as before the two
    // lines.
    for (uint32_t tp = 0; tp < td->maxpages; tp++)
        EXPECT_EQ(qx_tpage_get_tier(td, tp) << 28 | qx_tpage_get_vpage(td, tp), map[tp]) << "tpage " << tp;
    r = run(Line(154).v(0).t(0).s(2));
    EXPECT_EQ(r.rc, QX_ERROR_INVALID);
    EXPECT_EQ(r.text, "Error, bad value 2 - s=0 attaches the vDrive, s=1 detaches it - nothing done\n");
    // Written straight into memory, since a tier number past the two tiers is wanted here; it is
    // set back before the last check.
    held->tier = 2;
    r = run(Line(154).v(0).t(0).s(1));
    EXPECT_EQ(r.rc, -22);
    EXPECT_EQ(r.text, "Error, invalid vdisk tiernum 2\n");
    held->tier = 1;
    EXPECT_EQ(run(Line(154).v(0).t(5).s(0)).rc, -75);
}

TEST_F(SetDevice, ConvertPointersNeedsADriveAndAMember) {
    start_service();
    tdisk* td = tiered_drive();
    ASSERT_NE(td, nullptr);
    pdisk* pd = &z->pdisks[0];
    const uint32_t cnt = pd->cnt_lba_off;
    Result r = run(Line(166).t(0).d(0).s(0));
    EXPECT_EQ(r.rc, 0) << r.text;
    EXPECT_EQ(r.text, "pDrive[0] metadata pointers placed for tDrive[0]'s page map\n");
    EXPECT_EQ(pd->cnt_lba_off, cnt) << "the pointers of a drive made this way are already converted";
    // The drive is looked up and so is the member, each with its own code: -75 for drive 5, -73
    // for member 127.
    EXPECT_EQ(run(Line(166).t(5).d(0).s(0)).rc, -75);
    EXPECT_EQ(run(Line(166).t(0).d(127).s(0)).rc, -73);
}

// A member whose pointers cannot be placed for the drive answers the failure and keeps its pointers: a page
// map too large for the member's metadata area, and a member without a metadata sector size.
TEST_F(SetDevice, ConvertPointersAnswersAFailureAndMovesNothing) {
    start_service();
    tdisk* td = tiered_drive();
    ASSERT_NE(td, nullptr);
    pdisk* pd = &z->pdisks[1];
    // The fields that tell where the member's metadata lies. They must be equal before and after a
    // failure: a partly moved set would point into the wrong place on the member.
    auto pointers = [&] {
        return std::vector<uint64_t>{pd->ddf_prihdr, pd->ddf_vmap_lba, pd->ddf_cnt,          pd->vmap_lba_off,
                                     pd->vmap_len,   pd->cnt_lba_off,  pd->active_meta_size, pd->ddf_vmap_bytelen};
    };
    const std::vector<uint64_t> before = pointers();
    const uint32_t maxpages = td->maxpages;
    td->maxpages = 0x10000001;  // a map of more than 1 GiB
    Result r = run(Line(166).t(0).d(1).s(0));
    // Put back before any check, because other code takes maxpages as the length of the page map.
    td->maxpages = maxpages;
    EXPECT_EQ(r.rc, QX_ERROR_METADATA_GUARD);
    EXPECT_EQ(r.text, "*** Error, tDrive[0] page map does not fit the metadata of pDrive[1]\n");
    EXPECT_EQ(pointers(), before);

    const uint32_t secsize = pd->ddf_secsize;
    // The second cause of failure, with a code of its own; the sector size is likewise restored at
    // once.
    pd->ddf_secsize = 0;
    r = run(Line(166).t(0).d(1).s(0));
    pd->ddf_secsize = secsize;
    EXPECT_EQ(r.rc, -22);
    EXPECT_EQ(r.text, "*** Error -22 placing the metadata of pDrive[1]\n");
    EXPECT_EQ(pointers(), before);

    // Through the channel the failure ends the page with its code.
    td->maxpages = 0x10000001;
    // The same failure through the channel: the code's own text comes first, then the channel's
    // closing line with the number of the return code.
    Reply line = send("-s c=166 t=0 d=1 s=0");
    td->maxpages = maxpages;
    EXPECT_EQ(last_rc, QX_ERROR_METADATA_GUARD);
    EXPECT_EQ(line.text, "*** Error, tDrive[0] page map does not fit the metadata of pDrive[1]\n"
                         "Error [  14] Bad Command\n\r");
    EXPECT_EQ(pointers(), before);
    // Shows that the refusals came from the altered values alone: with the true page count the
    // line succeeds and finds the pointers already in place.
    EXPECT_EQ(run(Line(166).t(0).d(1).s(0)).rc, 0) << "the drive's own page count fits";
    EXPECT_EQ(pointers(), before);
}

// ---- test and diagnostic codes -------------------------------------------------------------------------

TEST_F(SetDevice, RootTestSwitches) {
    // Rows build on each other: 400 stores 5, and the refused 8 after it must leave that 5.
    // Numbers are printed in different forms, so 300 given to code 408 also appears as 0x12C,
    // while code 402 answers in hex alone.
    struct {
        Line line;
        std::string text;
        std::function<uint64_t()> field;
        uint64_t want;
    } cases[] = {
        {Line(400).s(5), "Set Promote Test Fail Mode = 5 (old value = 0)\n", [&] { return (uint64_t)z->promote_test_fail_mode; }, 5},
        {Line(400).s(8), "*** error, bad value 8\n", [&] { return (uint64_t)z->promote_test_fail_mode; }, 5},
        {Line(401).s(2), "*** error, bad value 2\n", [&] { return (uint64_t)z->promote_test_fail_recovery_mode; }, 0},
        {Line(402).b(0x10), "Set Error Flags = 10h (old value = 0h)\n", [&] { return z->qx_zid_flags; }, 0x10},
        {Line(407).s(1), "Watch LBA mode is ON\n", [&] { return (uint64_t)z->lba_watch; }, 1},
        {Line(407).s(2), "Error, bad value 2\n", [&] { return (uint64_t)z->lba_watch; }, 1},
        {Line(408).b(300), "Watch LBA Low: 300 (0x12C)\n", [&] { return z->lba_watch_start; }, 300},
        {Line(409).b(400), "Watch LBA High: 400 (0x190)\n", [&] { return z->lba_watch_end; }, 400},
        {Line(410).s(0), "Set tDrive dismount on pDrive fail to 0 (0-off, 1-on [default])\n",
         [&] { return (uint64_t)z->unmount_tdisk_missing_pdisk; }, 0},
        {Line(411).s(1), "Test Mode: Dismount tDrive on Error ON\n", [&] { return (uint64_t)z->dismount_on_error; }, 1},
        {Line(412).s(10), "Set Activity Test Display Mode = 10 (old value = 0)\n",
         [&] { return (uint64_t)z->activity_test_display_mode; }, 10},
        {Line(412).s(11), "*** error, bad value 11\n", [&] { return (uint64_t)z->activity_test_display_mode; }, 10},
    };
    // Set to 0 so that the "old value = 0h" in the row for code 402 holds whatever the start-up
    // left there.
    z->qx_zid_flags = 0;
    for (auto& c : cases) {
        Result r = run(c.line);
        // Whether a row is refused is read from its expected text, so a new row for a refused
        // value has to contain "bad value".
        const bool refused = c.text.find("bad value") != std::string::npos;
        EXPECT_EQ(r.rc, refused ? QX_ERROR_INVALID : 0) << c.line.cp.set_code;
        EXPECT_EQ(r.text, c.text) << c.line.cp.set_code;
        EXPECT_EQ(c.field(), c.want) << c.line.cp.set_code;
    }
}

TEST_F(SetDevice, InjectedEventsAndErrors) {
    pdisk* pd = bind(64);
    // s= picks which event or error is injected, and each row names the counter it must raise. The
    // member is new, so a single injection leaves 1.
    struct {
        uint32_t s;
        std::function<uint32_t()> field;
        uint32_t want;
    } cases[] = {
        {0, [&] { return pd->cmd_code6_kind[0]; }, 1},
        {3, [&] { return pd->cmd_code6_kind[2]; }, 1},
        {9, [&] { return pd->cmd_code13; }, 1},
        {12, [&] { return pd->cmd_code77_kind[2]; }, 1},
        {6, [&] { return pd->ddf_readio_busy_errors; }, 1},
    };
    for (auto& c : cases) {
        EXPECT_EQ(run(Line(168).d(0).s(c.s)).rc, 0);
        EXPECT_EQ(c.field(), c.want) << c.s;
    }
    // Taken after the five injections above, so the two lines that follow have to leave it exactly
    // as it is.
    const uint32_t events = pd->cmd_events;
    run(Line(168).d(0).s(2));
    run(Line(168).d(0).s(13));
    EXPECT_EQ(pd->cmd_events, events) << "s=2 and s=13 change nothing";
}

TEST_F(SetDevice, FillSectors) {
    auto m = member(64);
    pdisk* pd = th::bind_new_member(m, 1, true);
    ASSERT_NE(pd, nullptr);
    // 129 is one past the limit of 128 sectors.
    Result r = run(Line(81).b(0).s(0).count(129).d(0));
    EXPECT_EQ(r.rc, QX_ERROR_INVALID);
    EXPECT_EQ(r.text, "") << "more than 128 sectors: nothing";
    // The reply prints the value as given, 1a5, but the fill works with bytes and writes its low
    // byte, A5.
    r = run(Line(81).b(16).s(0x1A5).count(8).d(0));
    EXPECT_EQ(r.rc, 0);
    EXPECT_EQ(r.text, "Writing 8 sectors (size=512) with value 1a5\n Written OK\n");
    std::vector<uint8_t> got(10 * 512);
    // Reads ten sectors from LBA 15, one more on each side of the eight that were written at 16 to
    // 23.
    m->read(15, got.data(), got.size());
    for (size_t i = 0; i < got.size(); i++) {
        // In this buffer the filled sectors are bytes 512 to 4607, and the loop judges just those;
        // other bytes are compared with themselves. The sector before is looked at by the check
        // after the loop.
        uint8_t want = i >= 512 && i < 9 * 512 ? 0xA5 : got[i];
        ASSERT_EQ(got[i], want) << i;
    }
    EXPECT_NE(got[0], 0xA5) << "nothing before LBA 16";
    r = run(Line(81).b(0).s(0).count(8).d(126));
    EXPECT_EQ(r.rc, -22);
    EXPECT_EQ(r.text, "Error, pDrive not detected at 126\n");
}

TEST_F(SetDevice, PerfCheckRefusesADurationOfZero) {
    bind(64);
    // s= is the duration of the check, and 0 is refused before anything is measured.
    Result r = run(Line(111).d(0).s(0).m(0));
    EXPECT_EQ(r.rc, QX_ERROR_INVALID);
    EXPECT_EQ(r.text, "Error, bad value 0\n");
    r = run(Line(111).s(10).m(0).r(0));
    EXPECT_EQ(r.text, "") << "without d=: nothing";
}

TEST_F(SetDevice, PageCountersOfADrive) {
    start_service();
    tdisk* td = tiered_drive();
    ASSERT_NE(td, nullptr);
    Result r = run(Line(83).t(0).p(0x10).s(7));
    EXPECT_EQ(r.text, "Set tDrive[0] read counter @page 10h = 7 (7h)\n");
    // The counter is read back through the statistics call and not through the reply, so the store
    // itself is tested.
    EXPECT_EQ(qx_get_tpage_stats(td, 0x10, 1), 7);
    char want[120];
    snprintf(want, sizeof want, "Error, page out of range %Xh > %Xh\n", td->pages, td->pages);
    // Pages count from 0, so the number equal to td->pages is the first one outside the drive.
    EXPECT_EQ(run(Line(84).t(0).p(td->pages).s(1)).text, want);
    r = run(Line(93).t(0).p(0x10).s(5).m(2));
    EXPECT_EQ(r.text, "Set tDrive[0] current page threshold counter(s) @page 10h = 5 (5h) m=2\n");
    // m=2 sets two counters of the page, read here as 11 and 13; the m=1 line below is checked
    // through 13.
    EXPECT_EQ(qx_get_tpage_stats(td, 0x10, 11), 5);
    EXPECT_EQ(qx_get_tpage_stats(td, 0x10, 13), 5);
    // A count of 2 from page 0x20 covers 0x20 and 0x21. Page 0x22 must stay at 0, which would
    // catch a range that runs one too far.
    r = run(Line(93).t(0).p(0x20).s(3).count(2).m(1));
    EXPECT_EQ(r.text, "Set tDrive[0] current page threshold counter(s) @pages 20h-21h = 3 (3h) m=1\n");
    EXPECT_EQ(qx_get_tpage_stats(td, 0x21, 13), 3);
    EXPECT_EQ(qx_get_tpage_stats(td, 0x22, 13), 0);
    // Starting at page 1, a count of maxpages would end one past the last page, so the whole range
    // is refused.
    EXPECT_EQ(run(Line(93).t(0).p(1).s(3).count(td->maxpages).m(1)).rc, -60);
    EXPECT_EQ(run(Line(83).t(5).p(1).s(3)).rc, -75);
    // Set to online first, so that the old value in the reply is 1; code 404 then leaves a 3,
    // which is replaced again before the drive is taken down.
    td->status = QX_TD_ONLINE;
    r = run(Line(404).t(0).s(3));
    EXPECT_EQ(r.text, "Test mode: Set tDrive[0] status = 3 (0x3) (old value=1)\n");
    td->status = QX_TD_ONLINE;
}

TEST_F(SetDevice, PageMapEntryRefusals) {
    start_service();
    tdisk* td = tiered_drive();
    ASSERT_NE(td, nullptr);
    pdisk* pd = &z->pdisks[1];
    // The checks are met one after another: promotes on, the map locked, the flag value, the page
    // number. Each obstacle is removed before the next line, so that each refusal has one cause.
    qx_set_tdisk_promotes(td, 1);
    Result r = run(Line(80).d(1).p(0x10).e(0x20).s(3));
    EXPECT_EQ(r.rc, -22);
    EXPECT_EQ(r.text, "tDrive[0] VMAP change not supported with tdrive 0 promotes turn on\n\n");
    qx_set_tdisk_promotes(td, 0);
    td->vmap_write_locked = 1;
    r = run(Line(80).d(1).p(0x10).e(0x20).s(3));
    EXPECT_EQ(r.rc, -85);
    EXPECT_EQ(r.text, "Error, VMAP locked\n");
    td->vmap_write_locked = 0;
    // The value has to fit into the four lowest bits of an entry, so 16 is the first one refused.
    EXPECT_EQ(run(Line(80).d(1).p(0x10).e(0x20).s(16)).text, "Error, incorrect vdev-flag value (not 0x0-F)\n");
    char want[80];
    snprintf(want, sizeof want, "Error, tpage value %x out of range\n", td->maxpages);
    EXPECT_EQ(run(Line(80).d(1).p(td->maxpages).e(0x20).s(3)).text, want);
    (void)pd;
}

// An entry is written on the member and in memory; one that would put a page on another page's place is
// refused, on the member and in memory alike.
TEST_F(SetDevice, PageMapEntryWrite) {
    start_service();
    tdisk* td = tiered_drive();
    ASSERT_NE(td, nullptr);
    qx_set_tdisk_promotes(td, 0);
    td->vmap_write_locked = 0;
    const uint32_t d = td->vdiskmap[1] < QX_MAX_VDISKS ? 1 : 0;
    pdisk* pd = &z->pdisks[d];
    // Looks up which page already sits at page 0x20 of tier 1. Writing that place for page 0x10
    // has to be refused, and writing it for this holder is harmless, as it is there already.
    const uint32_t holder = qx_vmap_find_tpage(td, 0x20, 1);
    ASSERT_LT(holder, td->maxpages);
    ASSERT_NE(holder, 0x10u);
    const int32_t tier = qx_tpage_get_tier(td, 0x10);
    // Memory and the member's own record are both noted, since the refusal must leave them both
    // alone.
    const uint32_t vpage = qx_tpage_get_vpage(td, 0x10), entry = qx_ddf_read_vmap_entry(pd, 0x10);
    Result r = run(Line(80).d((int32_t)d).p(0x10).e(0x20).s(3));
    EXPECT_EQ(r.rc, -22);
    char want[300];
    snprintf(want, sizeof want, "Error, vpage 20 of tier 1 is tpage %x's place - not written\n", holder);
    EXPECT_EQ(r.text, want);
    EXPECT_EQ(qx_tpage_get_tier(td, 0x10), tier);
    EXPECT_EQ(qx_tpage_get_vpage(td, 0x10), vpage);
    EXPECT_EQ(qx_ddf_read_vmap_entry(pd, 0x10), entry);
    // s=3 is the low part of the entry: bit 0 is the flag and the bit above it says device 1. With
    // page 0x20 above those four bits, the entry is 0x203, as the reply shows. Both copies are
    // written, the member's first.
    r = run(Line(80).d((int32_t)d).p(holder).e(0x20).s(3));
    ASSERT_EQ(r.rc, 0) << r.text;
    snprintf(want, sizeof want,
             "Wrote tpage %x => vdev=1, vpage=20, flag=1 lock=0 [vme=203] in metadata on pdrive %u\n"
             "Wrote tpage %x => vdev=1, vpage=20, flag=1 lock=0 [vme=203] in RAM\n",
             holder, d, holder);
    EXPECT_EQ(r.text, want);
    EXPECT_EQ(qx_tpage_get_tier(td, holder), 1);
    EXPECT_EQ(qx_tpage_get_vpage(td, holder), 0x20u);
    // The lowest bit, the flag, is masked out, so the compare goes by tier and page alone.
    EXPECT_EQ(qx_ddf_read_vmap_entry(pd, holder) & ~1u, 0x202u) << "tier 1, page 0x20 on the member";
}

// ---- settings that outlast a restart ----------------------------------------------------------------------

TEST_F(SetDevice, HibernationRangeAndVmapSwitchSurviveARestart) {
    start_service();
    tdisk* td = tiered_drive();
    ASSERT_NE(td, nullptr);
    ASSERT_LT(td->lun, QX_MAX_HLUNS);
    const uint32_t lun = td->lun;
    // With promotes off no update counts as pending, so the range is written at once and need not
    // wait for a scan pass.
    qx_set_global_promotes(z, 0);
    z->run = 1;  // as after start-up: counter records are written only by a running engine
    Result r = run(Line(414).l(lun).s64(123456).e64(234567));
    EXPECT_EQ(r.rc, 0) << r.text;
    EXPECT_EQ(r.text, "Updating hiber LBAs in DDF counter log for lun=" + std::to_string(lun) +
                          ": startLBA=123456 endLBA=234567\nUpdated hiber LBAs ok\n");
    r = run(Line(415).s(1));
    EXPECT_EQ(r.rc, 0) << r.text;
    EXPECT_EQ(r.text, "Set VMAP DDF Update Disable Flag = 1 (old value = 0)\n");
    // The service is stopped and the root shut down before a new engine starts, so the values
    // checked next can have come from the members' records alone. z is assigned anew, and td must
    // not be used after this.
    stop_service();
    th::shutdown_root();
    z = th::start_engine();
    ASSERT_NE(z, nullptr);
    EXPECT_EQ(z->hiber_start_lba, 123456u);
    EXPECT_EQ(z->hiber_end_lba, 234567u);
    EXPECT_EQ(z->vmap_ddf_update_disable, 1u);
}

// With an update pending the range goes to the scan pass with drive 0's request: the reply waits until the
// pass has written it (0 is the drive's number, not "served"), and a pass that never comes is a time-out.
TEST_F(SetDevice, HibernationRangeWaitsForTheScanPass) {
    start_service();
    tdisk* td = tiered_drive();
    ASSERT_NE(td, nullptr);
    ASSERT_EQ(td->num, 0u);
    const uint32_t lun = td->lun;
    const std::string head = "Updating hiber LBAs in DDF counter log for lun=" + std::to_string(lun);
    z->run = 1;
    qx_set_global_promotes(z, 1);  // an update counts as pending: the request is posted
    // With the service stopped, no scan pass can come to serve the request, which forces the
    // time-out.
    stop_service();
    uint64_t t0 = th::time_100ns();
    Result r = run(Line(414).l(lun).s64(11).e64(22));
    EXPECT_EQ(r.rc, -101);
    EXPECT_EQ(r.text, head + ": startLBA=11 endLBA=22\nWarning, timed out waiting for metadata to update ...\n");
    // The clock counts in units of 100 ns, 10000 to the millisecond: 30000 ms make 300000000
    // units, so the reply must have waited at least 30 seconds.
    EXPECT_GE(th::time_100ns() - t0, 30000ull * 10000);
    // The request is the drive's number, here 0, and it stays posted after the time-out; "nothing
    // posted" is QX_NONE, as checked after the second run.
    EXPECT_EQ(z->update_meta_cnt_tdisk, 0) << "left posted";

    start_service();
    // Other numbers than in the first line, so the values found after the restart prove that this
    // range was written and not the one that timed out.
    r = run(Line(414).l(lun).s64(123).e64(456));
    EXPECT_EQ(r.rc, 0);
    EXPECT_EQ(r.text, head + ": startLBA=123 endLBA=456\nUpdated hiber LBAs ok\n");
    EXPECT_EQ(z->update_meta_cnt_tdisk, QX_NONE);
    stop_service();
    th::shutdown_root();
    z = th::start_engine();
    ASSERT_NE(z, nullptr);
    EXPECT_EQ(z->hiber_start_lba, 123u);
    EXPECT_EQ(z->hiber_end_lba, 456u);
}

TEST_F(SetDevice, HibernationRangeRefusals) {
    Result r = run(Line(414).l(0).s64(1).e64(2));
    EXPECT_EQ(r.rc, -22);
    EXPECT_EQ(r.text, "Error, bad lun number 0\n");
    EXPECT_EQ(z->hiber_start_lba, 0u) << "a LUN that shows nothing names nothing";
    // Without l= the LUN number stays at 255, which names no LUN.
    EXPECT_EQ(run(Line(414).s64(1).e64(2).r(0)).rc, -22) << "no l=";
}

// ---- whole lines through the channel ----------------------------------------------------------------------

TEST_F(SetDevice, LinesThroughTheChannel) {
    pdisk* a = bind(64);
    pdisk* b = bind(64);
    a->scsi_addr[0] = 1;
    z->display_lvl = 1;
    // Typed lines, parsed and checked by the channel. An accepted line answers with the code's
    // text alone; a refused one gets a closing error line carrying the return code without its
    // sign. The lines for codes 415 and 400 are turned down for their options, with a pointer to
    // the list of codes, before the codes themselves can answer.
    struct {
        const char* line;
        int32_t rc;
        std::string text;
    } cases[] = {
        {"-s c=7 s=1 f", 0, "Set pDrive[0] legacy mode to 1\nSet pDrive[1] legacy mode to 1\n"},
        {"-s c=7 s=1", -22,
         "Error, insufficient params - need c= d= s= or c= s= f (all)\nError [  22] Bad Command\n\r"},
        {"-s c=29 s=1,0,0,0 n=Boot SSD", 0, "Set pDrive[0] device name to Boot SSD\n"},
        {"-s c=114 d=1 s=3", -22, "Bad sector shift parameter 3 (1,2,4,8 or 16)\n" "Error [  22] Bad Command\n\r"},
        {"-s c=10 d=1 n=ACME", 0, "Set pDrive[1] vendor to ACME\n"},
        {"-s c=413 s=1 r=0", 0, "Set tDrive test_reserved_mode to 1\n"},
        {"-s c=415 s=1 r=0", -22,
         "Error, -s c=415 takes s= - nothing done\n  The way: qxmgmt --codes lists each code with its options\n"
         "Error [  22] Bad Command\n\r"},
        {"-s c=400", -22,
         "Error, -s c=400 takes s= - nothing done\n  The way: qxmgmt --codes lists each code with its options\n"
         "Error [  22] Bad Command\n\r"},
        {"-s c=192 l=2 n=Data", -12, "Error, bad lun number 2\nError [  12] Bad Command\n\r"},
    };
    for (auto& c : cases) {
        Reply r = send(c.line);
        EXPECT_EQ(last_rc, c.rc) << c.line;
        EXPECT_EQ(r.text, c.text) << c.line;
    }
    // The accepted lines must have reached the right members: the name went to the one with the
    // matching address, the vendor to number 1.
    EXPECT_EQ(std::string(a->name, 8), "Boot SSD");
    EXPECT_EQ(std::string(b->vendor, 4), "ACME");
    // The name for LUN 2 was refused because nothing is shown there, so its entry must still be
    // empty.
    EXPECT_EQ(std::string(z->hluns[2].sysname), "");
}

}  // namespace
}  // namespace mgmt_test
