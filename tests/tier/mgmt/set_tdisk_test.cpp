// The drive set codes on drives made through the product's creation: option counts and the drive look-up,
// each row's own check and effect, the migration state machines, the page-map checks and load, online and
// offline, the creation on a blank member, and what a restart over the same members shows was saved.
#include <cstring>

#include "product_device.h"
#include "qx_autodrive.h"
#include "qx_convert.h"
#include "qx_quiesce.h"
#include "qx_ddf_io.h"
#include "qx_ddf_vmap.h"
#include "qx_rgngp.h"
#include "qx_vmap.h"
#include "qx_vmap_layout.h"
#include "set_tdisk_fixture.h"

namespace mgmt_test {
namespace {

// Looks for the text anywhere in the reply, for replies that carry more lines than the test wants
// to pin down. Where the whole reply is known, the tests compare r.text itself, so an extra line
// fails them too.
bool has(const SetResult& r, const std::string& line) { return r.text.find(line) != std::string::npos; }

// Reads exactly n bytes, with no regard to a terminator, so the blanks that pad an inquiry field
// are part of the comparison. "Model X" is expected with 25 blanks behind it, 32 bytes together,
// and of "ACMECORPX" the 8 bytes of the vendor field keep "ACMECORP".
std::string field(const char* f, size_t n) { return std::string(f, n); }

// The option count is checked before the drive is looked up: code 145 with 2 options names the
// existing drive 0 and still gets the count error, while with 3 options and drive 3 it passes the
// count and fails on the look-up.
TEST_F(SetTdisk, OptionCountsAndTheDriveLookUp) {
    th::Created c = tiered(0);
    ASSERT_TRUE(c.td);
    struct {
        int32_t code;
        // This is only the count the option scan would have reported. The loop fills in nothing
        // but the drive number, so a case can claim five options without having them.
        uint32_t options;
        uint32_t t;
        int32_t rc;
        // The complete reply, so an empty string demands that the code printed nothing at all.
        std::string text;
    } cases[] = {
        // The usual rows need c=, t= and a value.
        {66, 2, 0, -22, "Error, insufficient params - need at least 3. Provided 2\n"},
        {145, 2, 0, -22, "Error, insufficient params - need at least 3. Provided 2\n"},
        {91, 1, 0, -22, "Error, insufficient params - need at least 2. Provided 1\n"},
        {249, 3, 0, -22, "Error, insufficient params - need at least 4. Provided 3\n"},
        // No configured drive: -75 without a line (249 answers -22).
        {145, 3, 3, -75, ""},
        {121, 2, 255, -75, ""},
        {249, 4, 5, -22, ""},
        // Rows with an exact count or their own usage lines.
        {173, 4, 0, -22, "Error, incorrect params - need c= t= n=\n"},
        {82, 3, 255, -22, ""},
        {89, 4, 0, -22, "Error, incorrect params - need c= t= s={0,1,2}\n"},
        {189, 2, 0, -22, "Error, incorrect params - need c= t= s={0,1,2}\n"},
        {200, 4, 0, -22, "Error, incorrect params - need c= t= r= s= e=\nUsage:\n  t - tdisk number\n"
                         "  r - region group id\n  s - starting LBA\n  e - ending LBA\n"},
        {201, 4, 0, -22, "Error, incorrect params - need c= t= r=\nUsage:\n  t - tdisk number\n  r - region group id\n"},
        {200, 5, 4, -75, "Error, Bad tdisk number 4\n"},
        {246, 1, 255, -22, "Error, insufficient params - need at least 2. Provided 1\n"},
    };
    for (auto& k : cases) {
        qx_cmd_params cp = block(k.code, k.options);
        // Overwrites the QX_NONE that block() puts there. A case with t=255 stands for a line
        // without a usable drive number.
        cp.tnum = k.t;
        SetResult r = run(cp);
        EXPECT_EQ(r.rc, k.rc) << "code " << k.code << " with " << k.options;
        EXPECT_EQ(r.text, k.text) << "code " << k.code << " with " << k.options;
    }
}

// One row per code: its check, its effect on the drive and its reply, on one online tiered drive.
TEST_F(SetTdisk, IdentityAndGeometryRows) {
    // The rows share this one drive and run from top to bottom, and several lean on the row
    // before. The empty name must leave "Fast Drive One" standing, "old 0h" holds only because the
    // refused base page changed nothing, and lock off needs lock on before it. Keep the order when
    // adding a row.
    th::Created c = tiered(0);
    ASSERT_TRUE(c.td);
    tdisk* td = c.td;
    // The LUN number is used as an index on the next line. A drive without a LUN holds QX_NONE
    // here, which would point past the table.
    ASSERT_LT(td->lun, QX_MAX_HLUNS);
    hlun* lun = &z->hluns[td->lun];
    // Copied before the first row runs. The expected texts are built from these values when the
    // array is set up, and the page size rows at the end compare the drive with the value it was
    // created with.
    const uint32_t maxpages = td->maxpages, pagesize = td->pagesize;
    const std::string serial = field(td->serialnum, sizeof td->serialnum);
    // The text is evaluated while the array is built, but run and check are called later, row by
    // row. A text can therefore not depend on what an earlier row did. The value rows sit on the
    // edges of their ranges: 4095 is one below the lowest transfer size, 2097152 is the highest
    // one allowed, and page = maxpages is the first number past the map.
    struct Row {
        std::string what;
        std::function<SetResult()> run;
        int32_t rc;
        std::string text;
        // Looks at the drive after the reply was compared. It may be left empty, as in the single
        // tier row, where the reply is all there is to compare.
        std::function<void()> check;
    } rows[] = {
        {"eboot prep", [&] { return drive(66, 0, 0x1A); }, 0,
         "Set tDrive[0] eboot prep_cmd 1A (old value = 0)\nUpdating metadata on tDrive[0] disks ...\n",
         [&] { EXPECT_EQ(td->eboot_cmd, 0x1A); }},
        {"system name", [&] { return drive(124, 0, 0, [](qx_cmd_params& cp) { name(cp, "Fast Drive One"); }); }, 0,
         "Set tDrive[0] system name to Fast Drive One\nSet lun[" + std::to_string(td->lun) +
             "] system name to Fast Drive One\n",
         [&] {
             EXPECT_STREQ(td->Sysname, "Fast Drive One");
             EXPECT_STREQ(lun->sysname, "Fast Drive One");
         }},
        {"empty system name", [&] { return drive(124, 0, 0); }, QX_ERROR_INVALID, "Set tDrive[0] system name error - len = 0\n",
         [&] { EXPECT_STREQ(td->Sysname, "Fast Drive One"); }},
        {"max transfer low", [&] { return drive(145, 0, 4095); }, QX_ERROR_INVALID, "Error, value 4095 out of range (4096-2097152)\n",
         [&] { EXPECT_NE(td->max_transfer_size, 4095u); }},
        {"max transfer", [&] { return drive(145, 0, 2097152); }, 0, "Set tDrive[0] max_transfer_size = 2097152\n",
         [&] { EXPECT_EQ(td->max_transfer_size, 2097152u); }},
        {"base page past the map", [&] { return drive(146, 0, 0, [&](qx_cmd_params& cp) { cp.page = maxpages; }); }, QX_ERROR_INVALID,
         "Error, bad page value " + [&] { char b[16]; snprintf(b, sizeof b, "%X", maxpages); return std::string(b); }() + "h\n",
         [&] { EXPECT_EQ(td->base_page_offset, 0u); }},
        {"base page", [&] { return drive(146, 0, 0, [](qx_cmd_params& cp) { cp.page = 0x1F; }); }, 0,
         "Set tDrive[0] base page offset = 1Fh (old 0h)\n", [&] { EXPECT_EQ(td->base_page_offset, 0x1Fu); }},
        {"page size out of range", [&] { return drive(149, 0, 127); }, QX_ERROR_INVALID, "Error, bad value 127\n",
         [&] { EXPECT_NE(td->pagesize, 127u); }},
        {"serial number while not in debug", [&] { return drive(170, 0, 0, [](qx_cmd_params& cp) { name(cp, "ABC"); }); },
         QX_ERROR_INVALID, "*** Error, set tDisk[0] inquiry serialnum no longer supported\n",
         [&] { EXPECT_EQ(field(td->serialnum, sizeof td->serialnum), serial); }},
        {"serial number in debug",
         [&] {
             // Both levels are raised for this one call and put to 0 before the lambda returns, so
             // the later rows do not run in debug. The row before shows the same code refused
             // without them.
             z->display_lvl = 2;
             td->debug = 3;
             SetResult r = drive(170, 0, 0, [](qx_cmd_params& cp) { name(cp, "SN12345"); });
             z->display_lvl = 0;
             td->debug = 0;
             return r;
         },
         0, "Set tDrive[0] inquiry serialnum to SN12345\n",
         [&] { EXPECT_EQ(field(td->serialnum, sizeof td->serialnum), "SN12345             "); }},
        {"model", [&] { return drive(171, 0, 0, [](qx_cmd_params& cp) { name(cp, "Model X"); }); }, 0,
         "Set tDrive[0] inquiry model to Model X\n",
         [&] { EXPECT_EQ(field(td->productid, sizeof td->productid), "Model X" + std::string(25, ' ')); }},
        {"revision", [&] { return drive(172, 0, 0, [](qx_cmd_params& cp) { name(cp, "R1.2"); }); }, 0,
         "Set tDrive[0] inquiry revision to R1.2\n", [&] { EXPECT_EQ(field(td->rev, 8), "R1.2    "); }},
        {"vendor", [&] { return drive(173, 0, 0, [](qx_cmd_params& cp) { name(cp, "ACMECORPX"); }); }, 0,
         "Set tDrive[0] inquiry vendor to ACMECORPX\n", [&] { EXPECT_EQ(field(td->vendor, 8), "ACMECORP"); }},
        {"vmap lock on", [&] { return drive(175, 0, 0); }, 0, "Set tDrive[0] vmap lock ON\n",
         [&] { EXPECT_NE(td->vmap_write_locked, 0u); }},
        {"vmap lock off", [&] { return drive(175, 0, 7); }, 0, "Set tDrive[0] vmap lock OFF\n",
         [&] { EXPECT_EQ(td->vmap_write_locked, 0u); }},
        {"type override out of range", [&] { return drive(183, 0, 3); }, QX_ERROR_INVALID, "", [&] { EXPECT_EQ(td->override_mode, 0); }},
        {"type override", [&] { return drive(183, 0, 2); }, 0,
         "Change default tDrive[0] type override 0 to 2\nUpdating metadata on all initialized disks...\n",
         [&] {
             EXPECT_EQ(td->override_mode, 2);
             // The override reaches the LUN as well as the drive: trim must be 1 when the drive's
             // type is not zero, and 0 otherwise.
             EXPECT_EQ(lun->trim, td->type ? 1 : 0);
             EXPECT_EQ(z->update_meta_full, 0) << "the scan pass served the update";
         }},
        {"single tier", [&] { return drive(233, 0, 1); }, QX_ERROR_INVALID,  // changes nothing: refused, naming the way
         "Changing single mode tDrive0 tier to tier 1 ...\nError, not changed - its device's tier number is, offline: "
         "-s c=153 v=N s=1\n", {}},
        {"page size of a drive in use", [&] { return drive(149, 0, 4096); }, QX_ERROR_INVALID, "Error, bad value 4096\n",
         [&] { EXPECT_EQ(td->pagesize, pagesize); }},
        {"page size unchanged", [&] { return drive(149, 0, pagesize); }, 0,
         "Set tDrive[0] pagesize = " + std::to_string(pagesize) + "\n", [&] { EXPECT_EQ(td->pagesize, pagesize); }},
    };
    // A failed comparison does not end the loop, so one run reports each row that differs. The
    // row's name is added to the message because the line number is the same for all of them.
    for (Row& row : rows) {
        SetResult r = row.run();
        EXPECT_EQ(r.rc, row.rc) << row.what;
        EXPECT_EQ(r.text, row.text) << row.what;
        // Calling an empty std::function throws, hence the test before the call.
        if (row.check) row.check();
    }
}

// The drive's name field holds 40 bytes: of 45 letters the first 39 stay and the last byte is the
// terminator. The LUN gets the same shortened name, and the reply shows what was kept, not what
// was sent.
TEST_F(SetTdisk, SystemNameKeepsWhatItsFieldHolds) {
    th::Created c = tiered(0);
    ASSERT_TRUE(c.td);
    const std::string long_name(45, 'N');
    SetResult r = drive(124, 0, 0, [&](qx_cmd_params& cp) { name(cp, long_name); });
    EXPECT_EQ(r.rc, 0);
    const std::string kept(39, 'N');
    EXPECT_EQ(std::string(c.td->Sysname), kept);
    // Checked by itself because a name that filled all 40 bytes would run on into whatever follows
    // the field.
    EXPECT_EQ(c.td->Sysname[39], 0);
    EXPECT_EQ(std::string(z->hluns[c.td->lun].sysname), kept);
    EXPECT_TRUE(has(r, "Set tDrive[0] system name to " + kept + "\n"));
    // An offline drive has no LUN to name.
    c.td->status = QX_TD_DEGRADED;
    // Status and LUN are set by hand instead of going through code 121, so only the naming code's
    // own handling of a missing LUN is looked at.
    c.td->lun = QX_NONE;
    EXPECT_EQ(drive(124, 0, 0, [](qx_cmd_params& cp) { name(cp, "x"); }).rc, -12);
}

// Changes settings through five codes, starts the engine again over the same members and reads the
// values back. What is found then can only have come from the metadata on the members, since the
// engine's memory was built anew.
TEST_F(SetTdisk, SavedSettingsComeBackAfterARestart) {
    th::Created c = tiered(0);
    ASSERT_TRUE(c.td);
    // Taken by value before the restart. restart() shuts the old root down, so c.td must not be
    // used after it, and the reference is what finds the drive in the new table.
    const uint32_t tref = c.td->tref;
    SetResult r = drive(126, 0, 1);
    EXPECT_EQ(r.rc, 0);
    EXPECT_EQ(r.text, "Set tDrive[0] load on error 1 (old value = 0)\nUpdating metadata on tDrive[0] disks ...\n");
    r = drive(183, 0, 1);
    EXPECT_EQ(r.rc, 0) << r.text;
    r = drive(244, 0, 1);
    EXPECT_EQ(r.rc, 0);
    EXPECT_EQ(r.text, "Detach slow tier mode for tDisk[0] is 1\n");
    r = drive(245, 0, 123456);
    EXPECT_EQ(r.rc, 0);
    EXPECT_EQ(r.text, "Set tDisk[0] date create to 123456\n");
    // Code 249 counts four options and reads its pair from base and value_hex. drive() fills only
    // value and claims three, so the block is built here.
    qx_cmd_params cp = block(249, 4);
    cp.tnum = 0;
    cp.base = 0x11;
    cp.value_hex = 0x22;
    r = run(cp);
    EXPECT_EQ(r.rc, 0);
    pdisk* fast = member_of(c.td, 0);
    pdisk* slow = member_of(c.td, 1);
    ASSERT_TRUE(fast && slow);
    // The numbers are copied because the pdisk pointers belong to the engine that is about to be
    // shut down. The checks at the end rely on the members getting the same numbers again.
    const uint32_t fast_num = fast->num, slow_num = slow->num;
    EXPECT_TRUE(has(r, "Updated pdrive[" + std::to_string(fast_num) + "] secondary prefs=[11h, 22h]\n"));
    EXPECT_TRUE(has(r, "Updated pdrive[" + std::to_string(slow_num) + "] secondary prefs=[11h, 22h]\n"));
    EXPECT_TRUE(has(r, "Updated metadata OK\n"));

    tdisk* td = restart(tref);
    ASSERT_TRUE(td);
    // Code 126 was sent for one drive, yet after the restart the flag is expected on the engine as
    // well as on the drive.
    EXPECT_EQ(z->load_on_error, 1);
    EXPECT_EQ(td->load_on_error, 1u);
    EXPECT_EQ(td->override_mode, 1);
    EXPECT_EQ(td->slo_detach, 1);
    EXPECT_EQ(td->create_time, 123456u);
    // One value of the pair is read from each member, which shows that both members were written
    // and that both values were kept.
    EXPECT_EQ(z->pdisks[fast_num].secondary_pref[0], 0x11u);
    EXPECT_EQ(z->pdisks[slow_num].secondary_pref[1], 0x22u);
}

// This code needs no drive: it fills one entry of an engine-wide table. The entry comes from
// value, and page, count, vnum and base become start_tpage, num_pages, tier and start_vpage.
TEST_F(SetTdisk, CustomVmapInitTable) {
    qx_cmd_params cp = block(82, 5);
    cp.value = 40;
    cp.page = 0;
    cp.count = 0x10;
    cp.base = 0;
    SetResult r = run(cp);
    EXPECT_EQ(r.rc, -1);
    // The line that describes the entry is printed before the entry number is checked, so it
    // appears in the refusal too. vnum was left at QX_NONE, which prints as tier=255. Page numbers
    // are shown in hex with the decimal value in brackets, so 0x10 gives "10 (16)".
    EXPECT_EQ(r.text, "Set init vmap init_table[40]: start_tpage=0 (0) num_pages=10 (16) tier=255 start_vpage=0 (0)\n"
                      "Error, entry 40 is past the table's last entry 31 - nothing set\n");
    // Starts from a fresh block so that nothing from the refused call carries over.
    cp = block(82, 5);
    cp.value = 3;
    cp.page = 0x20;
    cp.count = 0x40;
    cp.vnum = 1;
    cp.base = 0x100000080ull;  // kept as 32 bits
    r = run(cp);
    EXPECT_EQ(r.rc, 0);
    EXPECT_EQ(r.text,
              "Set init vmap init_table[3]: start_tpage=20 (32) num_pages=40 (64) tier=1 start_vpage=80 (128)\n");
    qx_vmap_init_table* tab = qx_vmap_init_table_of(z);
    ASSERT_TRUE(tab);
    // The table holds one array per column, and the four values of entry 3 sit at index 3 of each.
    // From the base 0x100000080 the low 32 bits remain, 0x80 or 128.
    EXPECT_EQ(tab->start_tpage[3], 0x20u);
    EXPECT_EQ(tab->pages[3], 0x40u);
    EXPECT_EQ(tab->tier[3], 1);
    EXPECT_EQ(tab->start_vpage[3], 0x80u);
}


// Checks which refusals force can lift. The online check holds with and without it, while the
// check for blocks that would be lost gives way. The second half sends mode conversions that are
// all refused, and the mode must stay tiered through each of them.
TEST_F(SetTdisk, InitModeAndModeConversion) {
    th::Created c = tiered(0);
    ASSERT_TRUE(c.td);
    tdisk* td = c.td;
    const uint32_t tref = td->tref;
    // A new layout changes what the host reads: refused while it reads the drive, forced or not.
    for (uint32_t force : {0u, 1u}) {
        SetResult r = drive(87, 0, 6, [&](qx_cmd_params& cp) { cp.force = force; });
        EXPECT_EQ(r.rc, QX_CONVERT_ERR_ONLINE);
        EXPECT_EQ(r.text, "Error, tDrive[0] is online - take it offline first\n  The way: -s c=121 t=0 takes it offline, -s c=120 t=0 brings it back (docs/operator.md)\n");
        EXPECT_EQ(td->init, 0u);
    }
    // The drive has to be offline from here on, or the range check and the check for lost blocks
    // would be hidden behind the online refusal.
    ASSERT_EQ(drive(121, 0, 0).rc, 0);
    SetResult r = drive(87, 0, 14);
    EXPECT_EQ(r.rc, QX_ERROR_INVALID);
    EXPECT_EQ(r.text, "Error, init parameter 14 out of range\n");
    // The slow tier holds fewer pages than the drive shows: its last blocks go only as the operator says.
    r = drive(87, 0, 6);
    EXPECT_EQ(r.rc, QX_CONVERT_ERR_DROPS) << r.text;
    EXPECT_NE(r.text.find("Error, tDrive[0] would lose blocks "), std::string::npos) << r.text;
    EXPECT_EQ(td->init, 0u);
    // The same request as before with nothing changed but force, so the success is due to force
    // alone.
    r = drive(87, 0, 6, [](qx_cmd_params& cp) { cp.force = 1; });
    EXPECT_EQ(r.rc, 0) << r.text;
    EXPECT_EQ(td->init, 6u);
    // Back online before the conversions, so their refusals are answered for a drive in normal
    // use.
    ASSERT_EQ(drive(120, 0, 0).rc, 0);

    // The wanted mode travels in mode_sel, and s= plays no part. 33 lies next to the valid 32, so
    // the code has to compare with the exact mode numbers and not with a range.
    r = drive(92, 0, 0, [](qx_cmd_params& cp) { cp.mode_sel = 33; });
    EXPECT_EQ(r.rc, QX_ERROR_INVALID);
    EXPECT_EQ(r.text, "Error, m=33 is no drive mode - not converted\n"
                      "  The way: m=15 one tier, m=32 two tiers, m=48 a copy tier\n");
    EXPECT_EQ(td->mode, QX_MODE_TIERED);
    // A tiered drive has no way to a copy tier but through a single drive: refused with its reason.
    r = drive(92, 0, 0, [](qx_cmd_params& cp) { cp.mode_sel = QX_MODE_COPYTIER; });
    EXPECT_EQ(r.rc, QX_ERROR_MODE);
    EXPECT_EQ(r.text, "Error, tDrive[0] in mode 32 cannot be converted to mode 48 - convert it to mode 15 first\n"
                      "*** Error converting tDrive[0] to mode 48\n");
    EXPECT_EQ(td->mode, QX_MODE_TIERED);
    // Promotion running refuses the conversion, naming the way; a conversion no state allows says so first.
    td->on = 1;
    r = drive(92, 0, 0, [](qx_cmd_params& cp) { cp.mode_sel = QX_MODE_SINGLE; });
    EXPECT_LT(r.rc, 0);
    EXPECT_EQ(r.text, "Error, tDrive[0] moves pages (promotes on) - not converted\n"
                      "  The way: -s c=50 t=0 s=0 first, -s c=50 t=0 s=1 after (docs/operator.md)\n"
                      "*** Error converting tDrive[0] to mode 15\n");
    r = drive(92, 0, 0, [](qx_cmd_params& cp) { cp.mode_sel = QX_MODE_COPYTIER; });
    EXPECT_EQ(r.rc, QX_ERROR_MODE);
    EXPECT_EQ(r.text, "Error, tDrive[0] in mode 32 cannot be converted to mode 48 - convert it to mode 15 first\n"
                      "*** Error converting tDrive[0] to mode 48\n");
    EXPECT_EQ(td->mode, QX_MODE_TIERED);
    td->on = 0;

    // The init mode was changed while the drive was offline, and it must be found on the members
    // after the restart.
    td = restart(tref);
    ASSERT_TRUE(td);
    EXPECT_EQ(td->init, 6u) << "the init mode was saved";
}

// Turns a single drive into a tiered one by giving it a spare tier made beforehand. The conversion
// must be refused online, work offline without force, and still be there after a restart.
TEST_F(SetTdisk, SingleDriveConvertedToTieredThroughCode92) {
    th::Created c = single(0);
    ASSERT_TRUE(c.td);
    const uint32_t tref = c.td->tref;
    th::CreateTier spare;
    spare.members.push_back(disk(64));
    int32_t v = th::create_tier(spare, 2, 0x100000);
    // The tier number is cast to unsigned for the block below, so a negative error code has to
    // stop the test here or it would be sent as a huge tier number.
    ASSERT_GE(v, 0);
    // Beside the single drive's fast device a reserve tier lays the map out anew: refused while the host
    // reads the drive, f or not.
    auto convert = [&](uint32_t force) {
        // drive() has already claimed three options. v= and m= make it four here, so the count is
        // raised by hand.
        return drive(92, 0, 0, [&](qx_cmd_params& cp) {
            cp.mode_sel = QX_MODE_TIERED;
            cp.vnum = (uint32_t)v;
            cp.param_count = 4;
            cp.force = force;
        });
    };
    for (uint32_t force : {0u, 1u}) {
        SetResult refused = convert(force);
        EXPECT_EQ(refused.rc, -71) << force;
        EXPECT_EQ(refused.text, "Error, tDrive[0] is online - take it offline first\n"
                                 "  The way: -s c=121 t=0 takes it offline, -s c=120 t=0 brings it back (docs/operator.md)\n");
        EXPECT_EQ(c.td->mode, QX_MODE_SINGLE);
    }
    // The same call with force 0 that was refused above passes once the drive is offline, so being
    // online was the only obstacle.
    ASSERT_EQ(drive(121, 0, 0).rc, 0);
    SetResult r = convert(0);
    EXPECT_EQ(r.rc, 0) << r.text;
    EXPECT_TRUE(has(r, "Convert tDrive[0] to mode 32\n"));
    EXPECT_EQ(c.td->mode, QX_MODE_TIERED);
    tdisk* td = restart(tref);
    ASSERT_TRUE(td);
    EXPECT_EQ(td->mode, QX_MODE_TIERED);
    // The spare tier takes slot 0, the place of the fast tier, although it was added last. Reading
    // it after the restart shows that the new order of the tiers was saved and not just the mode.
    EXPECT_EQ(td->vdiskmap[0], (uint8_t)v);
}

// Follows detach_mode through its values: 0 is off, 1 is on and 2 is complete. Code 88 switches
// between off and on. Code 89 needs the mode on, and then resets the counts (s=0), reports the
// pages to move (s=1) or starts the migration (s=2).
TEST_F(SetTdisk, DetachModeAndCounters) {
    th::Created c = tiered(6);
    ASSERT_TRUE(c.td);
    tdisk* td = c.td;
    const uint32_t tref = td->tref;
    td->on = 1;
    SetResult r = drive(88, 0, 1);
    EXPECT_EQ(r.rc, -68);
    EXPECT_EQ(r.text, "Error, tDrive[0] moves pages (promotes on) - not changed\n"
                      "  The way: -s c=50 t=0 s=0 first (docs/operator.md)\n");
    // Each obstacle is removed before the next is set up, so that every refusal has a single
    // cause: first the promotes, then init mode 5, then the value 3.
    td->on = 0;
    td->init = 5;
    r = drive(88, 0, 1);
    EXPECT_EQ(r.rc, -22);
    EXPECT_EQ(r.text, "Wrong init_mode 5 (needs to be 6 or 7)\n");
    td->init = 6;
    r = drive(88, 0, 3);
    EXPECT_EQ(r.rc, -94);
    EXPECT_EQ(r.text, "Error, s=3 is no detach mode - not changed\n  The way: s=1 starts the detach mode, s=0 ends it\n");
    // None of the three refusals may have switched the mode on. The next call depends on it, as
    // code 89 has to find the mode off.
    EXPECT_EQ(td->detach_mode, 0u);
    r = drive(89, 0, 1);
    EXPECT_EQ(r.rc, -68);
    EXPECT_EQ(r.text, "Error, tDrive[0] is not in detach mode - not changed\n"
                      "  The way: -s c=88 t=0 s=1 first (docs/operator.md)\n");

    r = drive(88, 0, 1);
    EXPECT_EQ(r.rc, 0);
    EXPECT_EQ(r.text, "Set tDisk[0] detach mode ON\n");
    EXPECT_EQ(td->detach_mode, 1u);
    // The mode is on now, so a refusal with -94 can only be about the value 7.
    r = drive(89, 0, 7);
    EXPECT_EQ(r.rc, -94);
    // The fast tier is held in reserve: no visible page is on it.
    r = drive(89, 0, 1);
    EXPECT_EQ(r.text, "Total pages to move: 0 (0h)\n");
    r = drive(89, 0, 2);
    EXPECT_EQ(r.rc, 0);
    EXPECT_EQ(r.text, "Total pages to migrate: 0 (0h)\nNo pages to migrate, so setting state to complete ...\n");
    // With no page to move nothing would ever finish the migration, so s=2 goes straight to
    // complete.
    EXPECT_EQ(td->detach_mode, 2u);

    td = restart(tref);
    ASSERT_TRUE(td);
    // The state was 2 before the restart and is 1 after it. The record keeps that detach is on,
    // but not that the migration was complete.
    EXPECT_EQ(td->detach_mode, 1u) << "the counter record keeps detach mode on";
    // Set without relying on what the restart left in it, because code 88 was refused above while
    // promotes were on.
    td->on = 0;
    // Off again; a linear conversion running ends with it.
    td->linear_mode = 1;
    td->linear_target_tier = 0;
    r = drive(88, 0, 0);
    EXPECT_EQ(r.rc, 0);
    EXPECT_EQ(r.text, "Set tDisk[0] detach mode OFF\n");
    EXPECT_EQ(td->detach_mode, 0u);
    EXPECT_EQ(td->linear_mode, 0u);
    // 2 is neither of the tiers 0 and 1 and means that no target is chosen. The reset of code 189
    // leaves the same value.
    EXPECT_EQ(td->linear_target_tier, 2);
}

// The counterpart of the test before: with init mode 0 the drive has visible pages on the fast
// tier, so the counts are above zero and the migration does not complete at once.
TEST_F(SetTdisk, DetachCountersOfADriveWithFastPages) {
    th::Created c = tiered(0);
    ASSERT_TRUE(c.td);
    tdisk* td = c.td;
    SetResult r = drive(88, 0, 1);
    EXPECT_EQ(r.rc, -22) << "init mode 0 needs force";
    r = drive(88, 0, 1, [](qx_cmd_params& cp) { cp.force = 1; });
    ASSERT_EQ(r.rc, 0);
    // Any value other than zero will do. Without it the reset could not be told from doing
    // nothing.
    td->detachv0count = td->detach_migrated = 5;
    r = drive(89, 0, 0);
    EXPECT_EQ(r.text, "Reset count\n");
    EXPECT_EQ(td->detachv0count, 0u);
    EXPECT_EQ(td->detach_migrated, 0u);
    // Visible pages on the fast tier, below the slow tier's page count.
    uint32_t fast = 0;
    // Counts independently of the code under test: it walks the pages below the slow tier's page
    // count less c_cpages and adds one for each that lies on tier 0. The subtraction is unsigned,
    // so vpages[1] must not be smaller than c_cpages.
    for (uint32_t tp = 0; tp < td->vpages[1] - td->c_cpages; tp++) fast += qx_tpage_get_tier(td, tp) == 0;
    // With a count of zero the calls below would take the "No pages to migrate" path that the test
    // before already covers.
    ASSERT_GT(fast, 0u);
    const std::string n = std::to_string(fast) + " (" + hex(fast) + "h)\n";
    r = drive(89, 0, 1);
    EXPECT_EQ(r.text, "Total pages to move: " + n);
    // s=1 only reports. The count in the drive stays at zero until s=2 starts the migration.
    EXPECT_EQ(td->detachv0count, 0u);
    r = drive(89, 0, 2);
    EXPECT_EQ(r.text, "Total pages to migrate: " + n);
    EXPECT_EQ(td->detachv0count, fast);
    // Both fields start at the full number of pages when the migration begins, and the mode stays
    // 1 because there is still something to move.
    EXPECT_EQ(td->detach_migrated, fast);
    EXPECT_EQ(td->detach_mode, 1u);
}

// Goes through the linear conversion as the tests above do for detach, with code 188 as the switch
// and 189 for the counts. The tiered drive made first is drive 0 and is refused even with force.
// The single drive made next is the one converted, so its own number is used from there on.
TEST_F(SetTdisk, LinearConvertModeAndCounters) {
    th::Created other = tiered(6);
    ASSERT_TRUE(other.td);
    SetResult r = drive(188, 0, 1, [](qx_cmd_params& cp) { cp.force = 1; });
    EXPECT_EQ(r.rc, -22);
    EXPECT_EQ(r.text, "Wrong tdisk mode 32 , init mode 6 (needs to be 6 or 7)\n");

    th::Created c = single(0);
    ASSERT_TRUE(c.td);
    tdisk* td = c.td;
    const uint32_t t = td->num, tref = td->tref;
    // The counts are refused until code 188 has switched the mode on, just as code 89 depends on
    // code 88.
    r = drive(189, t, 1);
    EXPECT_EQ(r.rc, -68);
    EXPECT_EQ(r.text, "Linear convert mode is disabled - please enable first\n");
    r = drive(188, t, 1);
    EXPECT_EQ(r.rc, 0);
    EXPECT_EQ(r.text, "Set tDisk[" + std::to_string(t) + "] linear convert mode ON\n");
    EXPECT_EQ(td->linear_mode, 1u);

    // The drive is looked up by its reference, while the calls below go on using t, so the drive
    // has to keep its number over the restart.
    td = restart(tref);
    ASSERT_TRUE(td);
    EXPECT_EQ(td->linear_mode, 1u) << "the counter record keeps linear convert on";
    td->on = 0;
    // Both counts get a value other than zero so that the reset shows. The target is expected at 2
    // afterwards, which means none.
    td->linear_convert_count = td->linear_migrated = 9;
    r = drive(189, t, 0);
    EXPECT_EQ(r.text, "Reset linear page counts\n");
    EXPECT_EQ(td->linear_convert_count, 0u);
    EXPECT_EQ(td->linear_migrated, 0u);
    EXPECT_EQ(td->linear_target_tier, 2);
    // Init mode 6 moves towards tier 1; the count names the pages away from their linear place.
    r = drive(189, t, 1);
    unsigned n = 0, x = 0;
    // The reply gives the same number in decimal and in hex. Both are read and compared, because
    // the test does not work out the count by itself but takes it from here.
    ASSERT_EQ(sscanf(r.text.c_str(), "Total pages to move: %u (%Xh)\n", &n, &x), 2) << r.text;
    EXPECT_EQ(n, x);
    EXPECT_EQ(td->linear_target_tier, 1);
    // The report alone sets the target tier and linear_migrated, but leaves linear_convert_count
    // at zero. That one is filled when s=2 starts the conversion.
    EXPECT_EQ(td->linear_convert_count, 0u);
    EXPECT_EQ(td->linear_migrated, n);
    // Put back to "none" by hand. Had it stayed 1, a refused call that wrongly set the target to 1
    // would go unnoticed.
    td->linear_target_tier = 2;
    r = drive(189, t, 9);
    EXPECT_EQ(r.rc, -94);
    EXPECT_EQ(td->linear_target_tier, 2) << "a refused value changes nothing";
    r = drive(189, t, 2);
    EXPECT_EQ(r.rc, 0);
    EXPECT_EQ(r.text, "Total pages to migrate: " + std::to_string(n) + " (" + hex(n) + "h)\n" +
                          (n ? "" : "No pages to migrate, so setting state to complete ...\n"));
    EXPECT_EQ(td->linear_convert_count, n);
    EXPECT_EQ(td->linear_migrated, n);
    // The layout decides whether pages have to move, so both outcomes are accepted: 1 while n
    // pages are waiting, 2 when n is 0 and the conversion is complete at once.
    EXPECT_EQ(td->linear_mode, n ? 1u : 2u);
    // The init mode is checked at each call and not only when the mode is switched on, so changing
    // it afterwards makes code 189 refuse.
    td->init = 5;
    EXPECT_EQ(drive(189, t, 1).rc, -68);
}

// A drive's request holds its number until the scan pass serves it; drive 0's request is a 0.
TEST_F(SetTdisk, CounterSaveOfDriveZeroWaitsForTheScanPass) {
    th::Created c = tiered(6);
    ASSERT_TRUE(c.td);
    // The point of the test needs drive 0. Its posted request is the value 0, so code that took
    // zero for "no request" would lose the save.
    ASSERT_EQ(c.td->num, 0u);
    ASSERT_NE(z->tiering, 0) << "an update is pending: the save is posted";
    // With the service stopped nobody picks up a request, and the code has to run into its time
    // limit.
    stop_service();
    SetResult r = drive(244, 0, 1);
    EXPECT_EQ(r.rc, -101);
    EXPECT_EQ(r.text, "Detach slow tier mode for tDisk[0] is 1\nWarning, timed out waiting for metadata to update ...\n");
    EXPECT_EQ(z->update_meta_cnt_tdisk, 0) << "the request stays posted";
    // This code posts its request in another field than the one before, so both are checked to
    // hold the 0 of drive 0.
    r = drive(245, 0, 77);
    EXPECT_EQ(r.rc, -101);
    EXPECT_EQ(z->update_meta_vslog_tdisk, 0);
    start_service();
    // The earlier requests timed out but were still posted. Once the service runs again they must
    // not keep a new save from being answered with 0.
    r = drive(244, 0, 1, [](qx_cmd_params& cp) { cp.mode_sel = 1; });
    EXPECT_EQ(r.rc, 0);
}

// The map checks stop promotion while they work and then set it from promote_saved. The test
// changes promote_saved by hand and looks at td->on after each check to see that it follows.
TEST_F(SetTdisk, DuplicatesAndChecksPutTheSavedPromoteSwitchBack) {
    th::Created c = tiered(0);
    ASSERT_TRUE(c.td);
    tdisk* td = c.td;
    td->promote_saved = 1;
    SetResult r = run([] { qx_cmd_params cp = block(91, 2); cp.tnum = 0; return cp; }());
    EXPECT_EQ(r.rc, 0);
    EXPECT_EQ(r.text, "Checking tDrive[0] vmap for duplicates...\nNo duplicates found\n");
    EXPECT_EQ(td->on, 1u);
    // Page 1 made to share page 0's place: one pair, seen from both sides.
    const int32_t tier1 = qx_tpage_get_tier(td, 1);
    const uint32_t vpage1 = qx_tpage_get_vpage(td, 1);
    qx_tpage_set_tier(td, 1, (uint32_t)qx_tpage_get_tier(td, 0));
    qx_tpage_set_vpage(td, 1, qx_tpage_get_vpage(td, 0));
    // The switch is on from the check before. With the saved value at 0 it has to go off, so both
    // directions are covered.
    td->promote_saved = 0;
    r = run([] { qx_cmd_params cp = block(91, 2); cp.tnum = 0; return cp; }());
    // Duplicates are a finding and not a failure of the command: the return code stays 0 and only
    // the text tells the difference.
    EXPECT_EQ(r.rc, 0);
    EXPECT_EQ(r.text, "Checking tDrive[0] vmap for duplicates...\nDuplicates found: 2\n. Check syslog for more details ...\n");
    EXPECT_EQ(td->on, 0u);
    qx_tpage_set_tier(td, 1, (uint32_t)tier1);
    qx_tpage_set_vpage(td, 1, vpage1);

    // The whole-drive checks.
    td->promote_saved = 1;
    r = run([] { qx_cmd_params cp = block(95, 2); cp.tnum = 0; return cp; }());
    EXPECT_EQ(r.rc, 0);
    EXPECT_EQ(td->on, 1u);
    r = run([] { qx_cmd_params cp = block(94, 2); cp.tnum = 0; cp.force = 1; return cp; }());
    EXPECT_EQ(r.rc, 0) << r.text;
    EXPECT_EQ(td->on, 1u);
    // A promote that does not stop: the busy line.
    qx_atomic_set(&td->active, 1);
    r = run([] { qx_cmd_params cp = block(94, 2); cp.tnum = 0; cp.force = 1; return cp; }());
    EXPECT_EQ(r.rc, -16);
    EXPECT_EQ(r.text, "tDrive[0] busy - try again\n");
    r = run([] { qx_cmd_params cp = block(91, 2); cp.tnum = 0; return cp; }());
    EXPECT_EQ(r.rc, QX_ERROR_BUSY);
    EXPECT_EQ(r.text, "tDrive[0] busy - try again\n");
    qx_atomic_set(&td->active, 0);
    // The import's verification needs promotion off.
    td->on = 1;
    // Unlike the checks above, code 240 does not stop the promotes by itself. It refuses and
    // leaves that to the operator.
    r = run([] { qx_cmd_params cp = block(240, 2); cp.tnum = 0; return cp; }());
    EXPECT_EQ(r.rc, -70);
    EXPECT_EQ(r.text, "Error, tDrive[0]'s promotes are on - its page maps not checked\n"
                      "  The way: -s c=50 t=0 s=0 stops them, -s c=50 t=0 s=1 starts them again\n");
    td->on = 0;
    r = run([] { qx_cmd_params cp = block(240, 2); cp.tnum = 0; return cp; }());
    EXPECT_EQ(r.rc, 0);
}

// With the drive's promotes on, the page-map checks wait for the scan pass's own check: without a pass
// that checks they answer busy once their limit has gone by; with the scan ticking they report.
TEST_F(SetTdisk, PageMapChecksWaitForTheScanWithinTheirLimits) {
    th::Created c = tiered(0);
    ASSERT_TRUE(c.td);
    tdisk* td = c.td;
    const int32_t fast = member_of(td, 0)->num;
    qx_set_tdisk_promotes(td, 1);
    z->tiering = 1;
    struct Case {
        int32_t code;
        // How long the code waits for the scan before it answers busy, in milliseconds of
        // simulated time.
        uint64_t limit_ms;
    } cases[] = {{94, 20000}, {96, 30000}};
    auto check = [&](const Case& k) {
        // Code 96 checks one member and needs its number, code 94 takes the whole drive. Neither
        // call sets force.
        return drive(k.code, 0, 0, [&](qx_cmd_params& cp) {
            if (k.code == 96) cp.devicenum = fast;
        });
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.code);
        const uint64_t start = sim::now();
        SetResult r = check(k);
        // The simulated clock counts in steps of 100 ns, so 10000 of them make a millisecond. A
        // wait of 20000 ms is 200,000,000 steps.
        const uint64_t waited_ms = (sim::now() - start) / 10000;
        EXPECT_EQ(r.rc, -16);
        EXPECT_EQ(r.text, "tDisk[0] chk vmap did not complete within specific time- try again\n");
        EXPECT_GE(waited_ms, k.limit_ms);
        // The limit may be overrun by less than a second. A code that gave up early or waited much
        // longer fails one of the two comparisons.
        EXPECT_LT(waited_ms, k.limit_ms + 1000);
    }
    // The scan as the host's timer runs it, one tick a period; its pass checks the map when asked.
    stop_service();
    std::atomic<bool> stop{false};
    // The thread uses the test's local variables by reference, so it must be joined before they go
    // away. That is why the loop below uses only EXPECT: an ASSERT would leave the test while the
    // thread still runs.
    const sim::ThreadId scan = sim::spawn([&] {
        while (!stop) {
            // Sleeps one timer period first and ticks afterwards. scan_running is up only for the
            // length of the tick.
            sim::run_for(uint64_t(z->timer) * 10000);
            qx_atomic_set(&z->scan_running, 1);
            qx_pscan_timer_tick(z);
            qx_atomic_set(&z->scan_running, 0);
        }
    });
    for (const Case& k : cases) {
        SCOPED_TRACE(k.code);
        const uint64_t start = sim::now();
        SetResult r = check(k);
        EXPECT_EQ(r.rc, 0) << r.text;
        EXPECT_TRUE(has(r, "tDisk[0] vmaps validated OK on pDisk[" + std::to_string(fast) + "]")) << r.text;
        // A request may arrive just after a tick and then waits almost a full period for the next
        // one. Three periods leave room for that and are still far below the limits of 20 and 30
        // seconds.
        EXPECT_LT((sim::now() - start) / 10000, 3ull * z->timer) << "the next pass checked";
        // The countdown must stand at its full period again after the check the code asked for.
        EXPECT_EQ(td->vmap_check_countdown, td->vmap_check_period);
    }
    // The thread sees the flag when it next tests its loop condition, at most one period and one
    // tick later, and the join waits for that.
    stop = true;
    EXPECT_TRUE(sim::join(scan));
}

// Sends the same wrong member numbers to the map check (96) and the map load (241): no such
// number, a member without metadata, and a member of another drive. A forced check of the right
// member then has to pass.
TEST_F(SetTdisk, MemberChecksAndTheirRefusals) {
    th::Created c = tiered(0);
    ASSERT_TRUE(c.td);
    th::Created other = tiered(0);
    ASSERT_TRUE(other.td);
    tdisk* td = c.td;
    const int32_t fast = member_of(td, 0)->num, foreign = member_of(other.td, 0)->num;
    // Bound without being initialised, which the refusal shows as status=0.
    pdisk* loose = bind(64, false);
    ASSERT_TRUE(loose);
    struct {
        int32_t d;
        int32_t rc;
        std::string text;
    } refusals[] = {
        {-1, -73, "Bad pDrive number -1\n"},
        {127, -73, "Bad pDrive number 127\n"},
        {(int32_t)loose->num, -22, "pDrive[" + std::to_string(loose->num) +
                                       "] not initialized or part of tiered volume (status=0)\n"},
        {foreign, -75, "pDrive[" + std::to_string(foreign) + "] is not part of this tDisk[0]\n"},
    };
    for (int32_t code : {96, 241}) {
        // Only the load needs the drive offline. The check runs first in the list and finds the
        // drive online, so the order of the two codes matters.
        if (code == 241) ASSERT_EQ(drive(121, 0, 0).rc, 0);  // a map load is for a drive the host does not read
        for (auto& k : refusals) {
            SetResult r = drive(code, 0, 0, [&](qx_cmd_params& cp) { cp.devicenum = k.d; });
            EXPECT_EQ(r.rc, k.rc) << code << " d=" << k.d;
            // The two codes differ in one point: for a number that is no member at all the load
            // answers -73 without a line, while the check names the number.
            EXPECT_EQ(r.text, code == 241 && k.rc == -73 ? "" : k.text) << code << " d=" << k.d;
        }
    }
    ASSERT_EQ(drive(120, 0, 0).rc, 0);
    td->promote_saved = 1;
    SetResult r = drive(96, 0, 0, [&](qx_cmd_params& cp) {
        cp.devicenum = fast;
        cp.force = 1;
    });
    EXPECT_EQ(r.rc, 0);
    EXPECT_EQ(r.text, "Checking tDrive[0], pDrive[" + std::to_string(fast) +
                          "] vmap for errors...\n  Page table vmap values compared OK\n");
    EXPECT_EQ(td->on, 1u);
}

// Code 241 replaces the map in memory with the copy on one member, in two steps: it reads the map
// and then, with s=0, validates it by reading again. The test makes each step fail on its own,
// then blocks the metadata guard, and looks at what the drive claims about its map each time.
TEST_F(SetTdisk, PageMapLoadFromOneMember) {
    th::Created c = tiered(0);
    ASSERT_TRUE(c.td);
    tdisk* td = c.td;
    pdisk* pd = member_of(td, 1);
    ASSERT_TRUE(pd);
    const std::string p = std::to_string(pd->num);
    char at[64];
    // The reply names the place on the member, so the text is built from the member's own address
    // and length instead of fixed numbers.
    snprintf(at, sizeof at, "@%llx => %u\n", (unsigned long long)pd->ddf_vmap_lba, pd->ddf_vmap_bytelen);
    const std::string loading = "Loading vmaps from pDrive[" + p + "] " + at;
    auto load = [&](uint32_t s) {
        return drive(241, 0, s, [&](qx_cmd_params& cp) { cp.devicenum = pd->num; cp.param_count = 4; });
    };
    // The load replaces the map host requests follow: refused while the host reads the drive.
    SetResult r = load(0);
    EXPECT_EQ(r.rc, -71);
    EXPECT_EQ(r.text, "Error, tDrive[0] is online - take it offline first\n  The way: -s c=121 t=0 takes it offline, -s c=120 t=0 brings it back (docs/operator.md)\n");
    ASSERT_EQ(drive(121, 0, 0).rc, 0);
    r = load(0);
    EXPECT_EQ(r.rc, 0);
    EXPECT_EQ(r.text, loading + "Checking vmaps for pDrive[" + p + "]\nLoaded OK\n");
    EXPECT_EQ(td->vmap_loaded, 1);
    EXPECT_EQ(td->vmap_initialized, 1);

    // The member's reads of the load alone, then a failure in the validation that follows it.
    uint32_t before = slow_member->reads;
    // Calls the read directly to learn how many member reads the load takes. That number places
    // the fault below exactly behind the load.
    ASSERT_GE(qx_read_metadata_vmap(td, pd), 0);
    const uint32_t load_reads = slow_member->reads - before;
    // With zero reads counted, the fault would strike at once and hit the load instead of the
    // validation.
    ASSERT_GT(load_reads, 0u);
    {
        // The fault list is shared with the member's own I/O, so it is changed under the member's
        // lock.
        std::lock_guard<std::mutex> g(slow_member->mu);
        for (int attempt = 0; attempt < QX_DDF_IO_ATTEMPTS; attempt++) {  // a read error is tried again
            th::BlockFault f;
            f.when = th::Dir::read;
            f.result = -6;
            // The first fault lets the reads of the load pass and strikes on the one after them.
            // The others strike immediately, so every retry of that read fails as well. If the
            // load takes 3 reads, the 4th fails and so does each repeat of it.
            f.after = attempt == 0 ? load_reads : 0;
            slow_member->faults.push_back(f);
        }
    }
    const uint32_t ddf_read = z->ddf_read, ddf_errors = td->ddf_errors;
    r = load(0);
    EXPECT_EQ(r.rc, -1);
    EXPECT_EQ(r.text, loading + "Checking vmaps for pDrive[" + p + "]\n*** Error, read or memalloc error pDrive[" + p + "]\n");
    EXPECT_EQ(td->vmap_loaded, 0) << "a map that was not validated is not loaded";
    // The read itself worked, but the flags of the earlier successful load are taken back, and the
    // drive and the engine are both marked with a map error.
    EXPECT_EQ(td->vmap_initialized, 0);
    EXPECT_NE(td->flags & QX_TDF_VMAP, 0u);
    EXPECT_NE(z->qx_zid_flags & QX_ZF_VMAP, 0u);
    EXPECT_GE(td->ddf_errors, ddf_errors + 1);
    EXPECT_GE(z->ddf_read, ddf_read + 1);

    // A read failure of the load itself: s=1 stops there.
    slow_member->fail_next(th::Dir::read, -6, QX_DDF_IO_ATTEMPTS);
    const uint32_t read_errors = pd->vmap_read_errors;
    r = load(1);
    EXPECT_EQ(r.rc, -6);
    EXPECT_EQ(r.text, loading + "*** Error getting vmap data from pDrive[" + p + "]\n");
    // The counter goes up once for the failed load, not once per attempt.
    EXPECT_EQ(pd->vmap_read_errors, read_errors + 1);
    EXPECT_EQ(td->vmap_loaded, 0);
    // With the reads good again the map loads.
    r = load(1);
    EXPECT_EQ(r.rc, 0) << r.text;
    EXPECT_EQ(td->vmap_loaded, 1);

    // The metadata guard held elsewhere for longer than the load waits: busy, and nothing counted or changed.
    td->flags = 0;
    z->qx_zid_flags = 0;
    // Changed in memory only. If a busy load had replaced the map after all, this value would be
    // gone.
    ASSERT_EQ(qx_tpage_set_rigidity(td, 1, 7), 0);
    const uint32_t errors_before = td->ddf_errors, reads_before = z->ddf_read;
    // The guard bit is set by hand as if another task held it. It stays set through both calls and
    // must be cleared again, or the last load would be busy too.
    z->meta_guard |= 1u;
    for (uint32_t s : {0u, 1u}) {
        r = load(s);
        EXPECT_EQ(r.rc, -16) << s;
        EXPECT_EQ(r.text, loading + "tDrive[0] busy - try again\n") << s;
    }
    z->meta_guard &= ~1u;
    EXPECT_EQ(td->vmap_loaded, 1);
    EXPECT_EQ(td->vmap_initialized, 1);
    EXPECT_EQ(td->flags, 0u);
    EXPECT_EQ(z->qx_zid_flags, 0u);
    EXPECT_EQ(td->ddf_errors, errors_before);
    EXPECT_EQ(z->ddf_read, reads_before);
    EXPECT_EQ(pd->vmap_read_errors, read_errors + 1);
    EXPECT_EQ(qx_tpage_get_rigidity(td, 1), 7) << "the map in memory untouched";
    EXPECT_EQ(load(0).rc, 0) << "the guard free again";
}

// Takes one drive through offline and online again, then tries the two states that code 120
// refuses: a failed drive, which force brings up, and a page map with a shared place, which force
// does not.
TEST_F(SetTdisk, OfflineAndOnlineAgain) {
    th::Created c = tiered(0);
    ASSERT_TRUE(c.td);
    tdisk* td = c.td;
    // Kept because the drive loses its LUN number when it goes offline, and the host path of the
    // old number is checked after that.
    const uint32_t lun = td->lun;
    auto line = [&](int32_t code, uint32_t force) {
        qx_cmd_params cp = block(code, 2);
        cp.tnum = 0;
        cp.force = force;
        return run(cp);
    };
    SetResult r = line(120, 0);
    EXPECT_EQ(r.rc, -71);
    EXPECT_EQ(r.text, "Error, tDrive[0] is currently online (status=1, lun=" + std::to_string(lun) + ")\n");
    r = line(121, 0);
    EXPECT_EQ(r.rc, 0) << r.text;
    EXPECT_NE(td->status, QX_TD_ONLINE);
    EXPECT_EQ(th::path(lun).lun, nullptr);
    r = line(120, 0);
    EXPECT_EQ(r.rc, 0) << r.text;
    EXPECT_EQ(td->status, QX_TD_ONLINE);
    ASSERT_LT(td->lun, QX_MAX_HLUNS);
    // Compared through the drive's current number, since coming back online does not have to give
    // it the old one.
    EXPECT_EQ(th::path(td->lun).lun, &z->hluns[td->lun]);
    EXPECT_EQ(member_of(td, 0)->config, 32u);
    EXPECT_EQ(member_of(td, 1)->config, 32u);
    // A failed drive comes online only with force.
    ASSERT_EQ(line(121, 0).rc, 0);
    // Set after the drive went offline, so the failed status is the only thing in the way. The
    // refusal shows it in hex, and the LUN as 255 for none.
    td->status = QX_TD_FAILED;
    r = line(120, 0);
    EXPECT_EQ(r.rc, -72);
    EXPECT_EQ(r.text, "Error, tDrive[0] is currently failed - use force to bring online (status=f0, lun=255)\n");
    r = line(120, 1);
    EXPECT_EQ(r.rc, 0) << r.text;
    EXPECT_LT(td->lun, QX_MAX_HLUNS);
    // A map that gives two pages one place never reaches the host, forced or not.
    ASSERT_EQ(line(121, 0).rc, 0);
    // Set explicitly because a failed drive is refused with the same -72. With the plain offline
    // status the refusal must come from the map, and the text confirms it.
    td->status = QX_TD_OFFLINE;
    // Page 1 gets the place and the tier of page 0. Both have to match, as the same place on
    // different tiers is no conflict.
    ASSERT_EQ(qx_tpage_set_vpage(td, 1, qx_tpage_get_vpage(td, 0)), 0);
    ASSERT_EQ(qx_tpage_set_tier(td, 1, (uint32_t)qx_tpage_get_tier(td, 0)), 0);
    for (uint32_t force : {0u, 1u}) {
        r = line(120, force);
        EXPECT_EQ(r.rc, -72) << force;
        EXPECT_EQ(r.text, "Error, tDrive[0] page map does not give every page a place of its own - not brought online\n");
        EXPECT_EQ(td->status, QX_TD_OFFLINE);
    }
}

// A drive taken off its host keeps its members: a setting whose counter record the scan writes is saved
// on them as for a drive online, and answered 0 (not "Error updating metadata").
TEST_F(SetTdisk, SettingsOfAnOfflineDriveAreSaved) {
    th::Created c = tiered(0);
    ASSERT_TRUE(c.td);
    qx_cmd_params off = block(121, 2);
    off.tnum = 0;
    ASSERT_EQ(run(off).rc, 0);
    ASSERT_EQ(c.td->status, QX_TD_OFFLINE);
    struct Case {
        int32_t code;
        uint32_t value;
    };
    for (const Case& k : {Case{247, 3}, Case{248, 5}, Case{144, 1}}) {
        qx_cmd_params cp = block(k.code, 3);
        cp.tnum = 0;
        cp.value = k.value;
        // The steps of run() are repeated here because that helper calls the drive codes' handler,
        // and these three codes belong to another one.
        qx_log_ret_clear(z);
        SetResult r;
        r.rc = qx_user_guard(&cp, 's', k.code);
        if (r.rc == 0) r.rc = qx_user_set_code(&cp);  // the promote family's rows
        r.text = qx_log_ret_text(z);
        EXPECT_EQ(r.rc, 0) << k.code << ": " << r.text;
        EXPECT_EQ(r.text.find("Error"), std::string::npos) << k.code << ": " << r.text;
    }
    // The reference is read before restart() begins, as arguments are evaluated first. c.td is not
    // used after this line.
    tdisk* td = restart(c.td->tref);
    ASSERT_NE(td, nullptr);
    EXPECT_EQ(td->rd_shift, 3u);
    EXPECT_EQ(td->wr_shift, 5u);
    EXPECT_EQ(td->freeze_counters, 1u);
}

// The end address belongs to the group. From 0 to 63 * page - 1 is 63 pages and too small, while
// page to 65 * page - 1 is 64 pages and just enough.
TEST_F(SetTdisk, RegionGroupCodes) {
    th::Created c = tiered(0);
    ASSERT_TRUE(c.td);
    tdisk* td = c.td;
    const uint64_t page = td->pagesize;
    auto define = [&](uint32_t group, uint64_t s, uint64_t e) {
        qx_cmd_params cp = block(200, 5);
        cp.tnum = 0;
        cp.region = group;
        cp.start_lba = s;
        cp.end_lba = e;
        return run(cp);
    };
    SetResult r = define(4, 0, 100 * page);
    EXPECT_EQ(r.rc, -22);
    EXPECT_EQ(r.text, "Error, Region group id 4 out of range\n");
    // End before start has an answer of its own, -202, and does not fall under the minimum size.
    r = define(0, 10, 9);
    EXPECT_EQ(r.rc, -202);
    EXPECT_EQ(r.text, "Error, specified end lba less than specified start lba\n");
    r = define(0, 0, 63 * page - 1);
    EXPECT_EQ(r.rc, -201);
    EXPECT_EQ(r.text, "Error, Region group requires at least 64 pages\n");
    const uint64_t past = (uint64_t)(td->pages + 1) * page;
    r = define(0, 0, past);
    EXPECT_EQ(r.rc, -200);
    // The reply prints the address as a 32-bit number, so the expected text is cut down in the
    // same way.
    EXPECT_EQ(r.text, "Error, end lba " + std::to_string((uint32_t)past) + " past end of tiered disk\n");
    // Group 0 was the target of three refused calls and must still be unused.
    EXPECT_EQ(td->rgngp[0].used, 0u);
    r = define(1, page, 65 * page - 1);
    EXPECT_EQ(r.rc, 0);
    EXPECT_EQ(r.text, "Wrote region group 1 => start lba=" + std::to_string(page) + ", end lba=" +
                          std::to_string(65 * page - 1) + "\n");
    EXPECT_EQ(td->rgngp[1].used, 1u);
    qx_cmd_params cp = block(201, 3);
    cp.tnum = 0;
    cp.region = 1;
    r = run(cp);
    EXPECT_EQ(r.rc, 0);
    EXPECT_EQ(r.text, "Cleared region group 1\n");
    // Clearing needs only the group number and frees the entry that the call above had marked as
    // used.
    EXPECT_EQ(td->rgngp[1].used, 0u);
}

// Code 246 builds a tiered drive on a single member by splitting it. The refusals come first: no
// such member, one that is already initialised, and a blank one that is not the product. Then a
// drive is made with given borders and found again after a restart.
TEST_F(SetTdisk, DriveCreatedOnABlankMember) {
    th::load_product_controller(z);
    auto create = [&](int32_t d, const std::function<void(qx_cmd_params&)>& more = {}) {
        qx_cmd_params cp = block(246, 2);
        cp.devicenum = d;
        if (more) more(cp);
        return run(cp);
    };
    SetResult r = create(-1);
    EXPECT_EQ(r.rc, -73);
    EXPECT_EQ(r.text, "No pDrive -1\n");
    pdisk* used = bind(64);  // initialised: status 1
    ASSERT_TRUE(used);
    r = create(used->num);
    EXPECT_EQ(r.rc, -68) << "a refusal, not a creation";
    EXPECT_EQ(r.text, "Error, pdrive " + std::to_string(used->num) + " must be intialized first ...\n");
    pdisk* plain = bind(64, false);  // blank, but not the product
    ASSERT_TRUE(plain);
    r = create(plain->num);
    EXPECT_EQ(r.rc, -68);
    EXPECT_TRUE(has(r, "Creating Pellmor ... (force=0, create_code=0 pd_state=0  pd_legacy=0)\n"
                       "Error, cannot create as Pellmor is not completely blank...(mode=255)\n"));
    // None of the refused calls may have left a drive behind. The count of 1 further down depends
    // on it.
    EXPECT_EQ(z->numt, 0u);

    // The product: b= is where the fast tier starts, s= where the slow tier starts.
    const qx_split_entry cap = qx_split_table[1];
    auto m = th::make_product_member(cap.capacity);
    pdisk* pd = th::bind_product_member(m);
    ASSERT_TRUE(pd);
    const uint64_t base = 0x100000, split = 0x2000000;
    // The chosen border has to lie below the one the table gives for this capacity, so the test
    // checks its own numbers before using them.
    ASSERT_LT(split, cap.split);
    // The fast tier runs from base to split, 0x2000000 - 0x100000 = 0x1F00000 blocks, and the slow
    // tier begins at split. mode_sel shows up in the reply as create_code=1.
    r = create(pd->num, [&](qx_cmd_params& cp) {
        cp.base = base;
        cp.value_hex = split;
        cp.mode_sel = 1;
        cp.init_mode = QX_AUTO_INIT_BLANK;
        cp.param_count = 6;
    });
    EXPECT_EQ(r.rc, 0) << r.text;
    EXPECT_TRUE(has(r, "Creating Pellmor ... (force=0, create_code=1 pd_state=0  pd_legacy=0)\n"));
    EXPECT_TRUE(has(r, "Create success!\n"));
    EXPECT_TRUE(has(r, "Updated metadata OK\n"));
    EXPECT_EQ(z->controller_type, 3);
    ASSERT_EQ(z->numt, 1u);
    tdisk* td = nullptr;
    // The reply does not give the drive's number, so the table is searched. The count checked
    // above makes sure that there is just one to find.
    for (uint32_t t = 0; t < QX_MAX_TDISKS; t++)
        if (z->tdisks[t].status != QX_TD_UNCONFIGURED) td = &z->tdisks[t];
    ASSERT_TRUE(td);
    vdisk* fast = &z->vdisks[td->vdiskmap[0]];
    vdisk* slow = &z->vdisks[td->vdiskmap[1]];
    EXPECT_EQ(fast->disk_base[0], base);
    EXPECT_EQ(fast->disk_size[0], split - base);
    EXPECT_EQ(slow->disk_base[0], split);
    // Reading the last entry of an empty list is undefined, so the test stops here if nothing was
    // recorded. The entry must say that the new drive's member was hidden.
    ASSERT_FALSE(th::hide_events().empty());
    EXPECT_EQ(th::hide_events().back().pdisk, pd->num);
    EXPECT_TRUE(th::hide_events().back().hidden);

    const uint32_t tref = td->tref;
    // Has to happen before the restart, or the new engine would start without the member that
    // holds the drive.
    th::plug_product_device(m);  // found again by the next start
    td = restart(tref);
    ASSERT_TRUE(td) << "the drive was saved on its member";
    EXPECT_EQ(z->vdisks[td->vdiskmap[0]].disk_base[0], base);
    EXPECT_EQ(z->vdisks[td->vdiskmap[1]].disk_base[0], split);
}

// The Part's lines sent through the channel, option scan and dispatcher included.
TEST_F(SetTdisk, LinesThroughTheChannel) {
    // The other tests fill the command block themselves. Here the text of the line is parsed as
    // well, so the meaning of the letters is covered too: n=10 of code 82 is read as hex and
    // becomes 16 pages.
    th::Created c = tiered(6);
    ASSERT_TRUE(c.td);
    tdisk* td = c.td;
    // Needed by the second line, which must be refused because the promotes are on.
    c.td->on = 1;
    struct {
        std::string line;
        int32_t rc;
        std::string text;
    } lines[] = {
        {"-s c=92 t=0 m=33", -22,
         "Error, m=33 is no drive mode - not converted\n  The way: m=15 one tier, m=32 two tiers, m=48 a copy tier\n"
         "Error [  22] Bad Command\n\r"},
        {"-s c=88 t=0 s=1", -68,
         "Error, tDrive[0] moves pages (promotes on) - not changed\n  The way: -s c=50 t=0 s=0 first (docs/operator.md)\n"
         "Error [  68] Bad Command\n\r"},
        {"-s c=175 t=0 s=0", 0, "Set tDrive[0] vmap lock ON\n"},
        {"-s c=82 s=40 p=0 n=10 b=0", -1,
         "Set init vmap init_table[40]: start_tpage=0 (0) num_pages=10 (16) tier=255 start_vpage=0 (0)\n"
         "Error, entry 40 is past the table's last entry 31 - nothing set\n"},
        {"-s c=200 t=0 r=0 s=0 e=0", -201, "Error, Region group requires at least 64 pages\nError [ 201] Bad Command\n\r"},
        {"-s c=200 t=0 r=0 s=0", -22,
         "Error, incorrect params - need c= t= r= s= e=\nUsage:\n  t - tdisk number\n  r - region group id\n"
         "  s - starting LBA\n  e - ending LBA\nError [  22] Bad Command\n\r"},
        {"-s c=170 t=0 n=ABC", -22, "*** Error, set tDisk[0] inquiry serialnum no longer supported\n" "Error [  22] Bad Command\n\r"},
        {"-s c=124 t=0 n=Fast Drive One", 0,
         "Set tDrive[0] system name to Fast Drive One\nSet lun[" + std::to_string(td->lun) + "] system name to Fast Drive One\n"},
        {"-s c=145 t=0 s=65536", 0, "Set tDrive[0] max_transfer_size = 65536\n"},
    };
    for (auto& l : lines) {
        // The channel adds a "Bad Command" line to the refusals in this list except to the one
        // that returns -1, so the expected texts differ from those of the direct calls.
        Reply r = send(l.line);
        EXPECT_EQ(last_rc, l.rc) << l.line;
        EXPECT_EQ(r.text, l.text) << l.line;
    }
    // Two of the accepted lines are checked on the drive itself, to show that a correct reply was
    // not all they produced.
    EXPECT_NE(td->vmap_write_locked, 0u);
    EXPECT_EQ(td->max_transfer_size, 65536u);
    // Promotes off: detach on, and with no page on the fast tier the migration is complete at once.
    td->on = 0;
    Reply r = send("-s c=88 t=0 s=1");
    EXPECT_EQ(last_rc, 0);
    EXPECT_EQ(r.text, "Set tDisk[0] detach mode ON\n");
    r = send("-s c=89 t=0 s=2");
    EXPECT_EQ(last_rc, 0);
    EXPECT_EQ(r.text, "Total pages to migrate: 0 (0h)\nNo pages to migrate, so setting state to complete ...\n");
    EXPECT_EQ(td->detach_mode, 2u);
}

}  // namespace
}  // namespace mgmt_test
