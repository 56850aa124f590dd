// Create commands end to end through the channel on members of the test host: tier devices of each mode,
// tiered drives from tier devices and straight from members, their refusals, the quiesce of promotion and
// the mounts. Replies are compared with the lines the commands are specified to write.
#include <atomic>
#include <cstdio>
#include <map>

#include "mgmt_fixture.h"
#include "product_device.h"
#include "qx_autodrive.h"
#include "qx_create.h"
#include "qx_hlun.h"
#include "qx_pscan.h"
#include "simkernel.h"

namespace mgmt_test {
namespace {

// A member's name as a user types it: the blank-padded field up to its first blank.
std::string member_name(const pdisk* pd) {
    std::string n(pd->name, sizeof pd->name);
    return n.substr(0, n.find(' '));
}

// Commands on a root whose scan pass serves the metadata rewrites they wait on.
class Create : public MgmtTest {
  public:
    void SetUp() override {
        MgmtTest::SetUp();
        start_service();
    }
    bool has(const Reply& r, const std::string& line) { return r.text.find(line) != std::string::npos; }
};

TEST_F(Create, SingleTierDeviceWithTheDefaultPageSize) {
    bind(512);
    bind(512);
    bind(512);
    pdisk* pd = bind(512);
    Reply r = send("-c v r=15 d=3");
    EXPECT_EQ(last_rc, 0) << r.text;
    EXPECT_EQ(r.status, 0);
    EXPECT_TRUE(has(r, "  pDisks = 1: [3]\n"));
    EXPECT_TRUE(has(r, "Creating vDrive: mode=15 (left=4) f=0\n"));
    vdisk* vd = &z->vdisks[0];
    EXPECT_EQ(z->active_vdisks[0], QX_VD_CONFIG_STANDALONE);
    EXPECT_EQ(vd->mode, QX_VD_SINGLE);
    EXPECT_EQ(vd->pagesize * vd->sector_size, z->default_page_size);
    EXPECT_EQ(vd->disk_map[0], pd->ref);
}

// Without s= a single tier device takes the member's free space in whole pages: free space that is no
// whole number of pages is rounded down, not refused.
TEST_F(Create, WholeMemberTierDeviceTakesWholePages) {
    const uint64_t page = z->default_page_size / 512;
    for (uint64_t odd : {uint64_t{0}, uint64_t{1}, page - 1}) {
        SCOPED_TRACE(odd);
        pdisk* pd = th::bind_new_member(th::make_member((512 * kMiB + 2 * kGiB) / 512 + odd, 512));
        ASSERT_NE(pd, nullptr);
        const uint64_t free_sectors = pd->free_size;
        Reply r = send("-c v r=15 d=" + std::to_string(pd->num));
        ASSERT_EQ(last_rc, 0) << r.text;
        const vdisk* vd = &z->vdisks[z->numv - 1];
        EXPECT_EQ(vd->config_size, free_sectors - free_sectors % page);
        EXPECT_EQ(vd->config_size, (uint64_t)vd->maxpages * vd->pagesize);
    }
}

// With the maker's small metadata reserve a vDrive may take the member's end, where a drive's page map
// would be written: the drive is refused then, and made when the vDrives leave that place free.
TEST_F(Create, TieredDriveRefusedWhereItsPageMapWouldOverwriteVDriveData) {
    qx_set_controller_type(z, 3);
    struct {
        const char* size;  // of both vDrives
        int32_t rc;
    } cases[] = {{"", QX_ERROR_METADATA_GUARD}, {" s=20000", 0}};
    for (auto& c : cases) {
        SCOPED_TRACE(c.size);
        pdisk* a = th::bind_new_member(th::make_member(1536 * kMiB / 512, 512));
        pdisk* b = th::bind_new_member(th::make_member(1536 * kMiB / 512, 512));
        ASSERT_TRUE(a && b);
        const uint32_t v = z->numv;
        for (pdisk* pd : {a, b}) {
            Reply r = send("-c v r=15 d=" + std::to_string(pd->num) + c.size);
            ASSERT_EQ(last_rc, 0) << r.text;
        }
        Reply r = send("-c t m=32 v=" + std::to_string(v) + "," + std::to_string(v + 1));
        EXPECT_EQ(last_rc, c.rc) << r.text;
        EXPECT_EQ(has(r, "page map does not fit the metadata of pDrive[" + std::to_string(a->num) + "]"), c.rc != 0);
    }
    qx_set_controller_type(z, 0);
}

// A device deleted below another leaves room the next device takes: given a size and no base, the first
// stretch that holds it; given neither, the largest. Each new device gets a partition slot of its own (one
// that took the slot of the device above the room was lost at the next start), and a stretch too small is
// refused naming the largest. The devices are found where they were made after a restart.
TEST_F(Create, NewDevicesTakeTheRoomADeletedOneLeft) {
    z->run = 1;
    pdisk* pd = bind(64);
    auto made = [&](const std::string& line, uint64_t base, uint64_t size) {
        Reply r = send(line);
        ASSERT_EQ(last_rc, 0) << line << "\n" << r.text;
        const vdisk* vd = &z->vdisks[qx_vdisk_setup_of(z)->assigned];
        EXPECT_EQ(vd->disk_base[0], base) << line;
        EXPECT_EQ(vd->disk_size[0], size) << line;
    };
    made("-c v r=15 d=0 s=8000", 0, 0x8000);
    made("-c v r=15 d=0 s=8000", 0x8000, 0x8000);
    ASSERT_EQ((send("-d v=0"), last_rc), 0);
    made("-c v r=15 d=0 s=4000", 0, 0x4000);  // the room below vDrive 1
    uint64_t lo = 0, tail = 0;
    ASSERT_TRUE(qx_pdisk_free_room(z, pd, 0, &lo, &tail));
    ASSERT_EQ(lo, 0x10000u);
    char too_big[160];
    snprintf(too_big, sizeof too_big, "  Error, pDrive[0] has no free room of %llX sectors: its largest is %llX sectors at 10000\n",
             (unsigned long long)(tail + 1), (unsigned long long)tail);
    Reply r = send("-c v r=15 d=0 s=" + [&] { char h[24]; snprintf(h, sizeof h, "%llX", (unsigned long long)(tail + 1)); return std::string(h); }());
    EXPECT_NE(last_rc, 0);
    EXPECT_TRUE(has(r, too_big)) << r.text;
    EXPECT_TRUE(has(r, "  The way: an s= within it, or a device of it deleted first (-g c=10 lists them)\n")) << r.text;
    const uint64_t page = z->default_page_size / 512;
    made("-c v r=15 d=0", 0x10000, tail - tail % page);  // no size: the largest stretch, in whole pages
    made("-c v r=15 d=0 s=2000", 0x4000, 0x2000);       // the rest of the room below vDrive 1
    std::map<uint32_t, std::pair<uint64_t, uint64_t>> placed;
    for (uint32_t v = 0; v < QX_MAX_VDISKS; v++)
        if (z->active_vdisks[v] != QX_NONE) placed[v] = {z->vdisks[v].disk_base[0], z->vdisks[v].disk_size[0]};
    ASSERT_EQ(placed.size(), 4u);
    // A member's geometry lays every device on it out: refused under a stand-alone device too.
    r = send("-s c=116 d=0 s=1");
    EXPECT_NE(last_rc, 0);
    EXPECT_TRUE(has(r, "Error, pDrive[0] holds vDrive[0] - its geometry is not changed under a device\n")) << r.text;
    EXPECT_TRUE(has(r, "  The way: copy vDrive[0]'s data off, delete it (-d v=0), then the geometry (docs/operator.md)\n"))
        << r.text;
    restart();
    for (const auto& [v, at] : placed) {
        EXPECT_NE(z->active_vdisks[v], QX_NONE) << "vDrive " << v << " lost at the restart";
        EXPECT_EQ(z->vdisks[v].disk_base[0], at.first) << v;
        EXPECT_EQ(z->vdisks[v].disk_size[0], at.second) << v;
    }
}

TEST_F(Create, TierDeviceModes) {
    for (int i = 0; i < 6; i++) bind(512);
    struct {
        std::string line;
        uint32_t mode, members;
    } cases[] = {{"-c v r=0 d=0,1", QX_VD_STRIPE, 2}, {"-c v r=1 d=2,3", QX_VD_MIRROR, 2}, {"-c v r=31 d=4,5", QX_VD_LINEAR, 2}};
    for (uint32_t v = 0; v < 3; v++) {
        Reply r = send(cases[v].line);
        EXPECT_EQ(last_rc, 0) << cases[v].line << "\n" << r.text;
        EXPECT_EQ(z->vdisks[v].mode, cases[v].mode);
        EXPECT_EQ(z->vdisks[v].nump, cases[v].members);
    }
    Reply r = send("-c v r=238 s=4000");
    EXPECT_EQ(last_rc, 0) << r.text;
    EXPECT_EQ(z->vdisks[3].mode, QX_VD_RAM);
}

TEST_F(Create, TierDeviceRefusals) {
    bind(512);
    struct {
        std::string line;
        int32_t rc;
        std::string reply;
    } cases[] = {
        {"-c v d=0", -22, "  pDisks = 1: [0]\nCreating vDrive: mode=255 (left=1) f=0\n"
                          "Error, cannot create vDrive - mode not set (missing r=)\nError [  22] Bad Command\n\r"},
        {"-c v r=15", -22, "Creating vDrive: mode=15 (left=1) f=0\nError, cannot create vDrive - no pdisks provided\n"
                           "Exiting vDrive create ...\nError [  22] Bad Command\n\r"},
        {"-c v r=0 d=0,0", -22, "  pDisks = 2: [0,0]\nCreating vDrive: mode=0 (left=1) f=0\n"
                                "Error, cannot create vDrive - found duplicate pdisk number d=0\n"
                                "Exiting vDrive create ...\nError [  22] Bad Command\n\r"},
        {"-c v r=7 d=0", -22, "  pDisks = 1: [0]\nCreating vDrive: mode=7 (left=1) f=0\n  Mode not supported - aborting\n"
                              "Error [  22] Bad Command\n\r"},
        {"-c v r=238", -22, "Creating vDrive: mode=238 (left=1) f=0\n  Error - no size specified! Aborting...\n"
                            "Error [  22] Bad Command\n\r"},
        {"-c v r=15 d=5", -22, "  pDisks = 1: [5]\nCreating vDrive: mode=15 (left=1) f=0\n"
                               "  Error, bad pDrive parameters or size (rc=-22)\nError [  22] Bad Command\n\r"},
    };
    for (auto& c : cases) {
        Reply r = send(c.line);
        EXPECT_EQ(last_rc, c.rc) << c.line;
        EXPECT_EQ(r.text, c.reply) << c.line;
        EXPECT_EQ(z->numv, 0u) << c.line;
    }
    // A member not initialised.
    bind(512, false);
    Reply r = send("-c v r=15 d=1");
    EXPECT_EQ(last_rc, -22);
    EXPECT_TRUE(has(r, "  Error, pDrive not initialized or already in use (rc=-59)\n"));
}

// Promote switches of the drives already there: as they were after every create, refused or not.
struct Switches {
    uint8_t tiering;
    uint32_t on[QX_MAX_TDISKS];
};
Switches switches(zid* z) {
    Switches s = {z->tiering, {}};
    for (uint32_t t = 0; t < QX_MAX_TDISKS; t++) s.on[t] = z->tdisks[t].on;
    return s;
}
void expect_same(const Switches& a, const Switches& b) {
    EXPECT_EQ(a.tiering, b.tiering);
    for (uint32_t t = 0; t < QX_MAX_TDISKS; t++) EXPECT_EQ(a.on[t], b.on[t]) << "tDrive " << t;
}

TEST_F(Create, TieredDriveFromTierDevices) {
    bind(256);
    bind(1024);
    ASSERT_EQ((send("-c v r=15 d=0"), last_rc), 0);
    ASSERT_EQ((send("-c v r=15 d=1"), last_rc), 0);
    Reply r = send("-c t m=32 v=0,0");
    EXPECT_EQ(last_rc, -22);
    EXPECT_EQ(r.text, "  vDisks = 2: [0,0]\nCreating tDrive: mode=32\n"
                      "Error, cannot create tDrive - found duplicate vDrive number v=0\nError [  22] Bad Command\n\r");
    r = send("-c t m=15 v=0,1");
    EXPECT_EQ(last_rc, -22);
    EXPECT_TRUE(has(r, "Command line error, only 2 vDrives provided\n"));
    r = send("-c t");
    EXPECT_EQ(last_rc, -22);
    EXPECT_EQ(r.text, "Creating tDrive: mode=255\n  Mode not specified, defaulting to tiered mode\n"
                      "Error, cannot create tDrive - no vDrives provided\nExiting tDrive create ...\n"
                      "Error [  22] Bad Command\n\r");
    EXPECT_EQ(z->numt, 0u);

    r = send("-c t m=32 v=0,1");
    ASSERT_EQ(last_rc, 0) << r.text;
    EXPECT_TRUE(has(r, "    found Quolbex vdisk 0\n    found Quolbex vdisk 1\n"));
    EXPECT_EQ(z->numt, 1u);
    tdisk* td = &z->tdisks[0];
    EXPECT_EQ(td->mode, QX_MODE_TIERED);
    EXPECT_EQ(td->status, QX_TD_ONLINE);
    EXPECT_EQ(z->active_tdisks[0], td->num);  // the mount records the drive's own slot
    EXPECT_EQ(z->luns, 1u);
    ASSERT_LT(td->lun, QX_MAX_HLUNS);
    EXPECT_EQ(th::path(td->lun).lun, &z->hluns[td->lun]);
    EXPECT_EQ(z->update_meta_full, 0u);  // the rewrite was served
    EXPECT_EQ(td->on, 1u);  // promotes on: global tiering is on

    // The verbose mount shows the LUN it registered, fixed fields with blanks for what is not printable.
    const hlun* e = &z->hluns[td->lun];
    auto field = [](const char* f, size_t n) {
        std::string s(f, n);
        for (char& ch : s)
            if ((unsigned char)ch < 32 || (unsigned char)ch > 126) ch = ' ';
        return s;
    };
    char size_lines[160];
    snprintf(size_lines, sizeof size_lines, "  Size        : %lldGiB, %lld Sectors\n  Sector Size : %d  Physical Sector Size : %d\n",
             (long long)((e->size * e->sector_size) >> 30), (long long)e->size, (int)e->sector_size,
             (int)e->phys_sector_size);
    std::string shown = "Registered hlun[" + std::to_string(td->lun) + "] with host system:\n  ID          : " +
                        field(e->vendor, 8) + " " + field(e->product, 16) + "\n  Serialnum   : " +
                        field(e->serialnum, 20) + "\n  Rev         : " + field(e->revision, 4) + "\n" + size_lines +
                        "Attached tDrive[0] as block device ";
    EXPECT_TRUE(has(r, shown)) << r.text;
}

// The creation prints the drive's summary and the members' layouts; asked for summaries (display level
// 1), also its tier boundaries, sample map entries and the device tree.
TEST_F(Create, TieredDriveCreationDumps) {
    struct Row {
        int32_t level;
        bool details;
    };
    for (const Row& row : {Row{0, false}, Row{1, true}}) {
        SCOPED_TRACE(row.level);
        if (z->numt) {
            ASSERT_EQ((send("-d t=0"), last_rc), 0);
        } else {
            bind(256);
            bind(1024);
            ASSERT_EQ((send("-c v r=15 d=0"), last_rc), 0);
            ASSERT_EQ((send("-c v r=15 d=1"), last_rc), 0);
        }
        z->display_lvl = row.level;
        th::clear_printed();
        Reply r = send("-c t m=32 v=0,1");
        z->display_lvl = 0;
        ASSERT_EQ(last_rc, 0) << r.text;
        EXPECT_TRUE(th::printed("  Mode        : 20h "));
        EXPECT_TRUE(th::printed("  Sector Size : 512, ByteShift=9"));
        EXPECT_EQ(th::printed("qx_syslog: Initial Device Boundary Settings:"), row.details);
        EXPECT_EQ(th::printed("     vdisk[0] => 0x0 to 0x"), row.details);
        EXPECT_EQ(th::printed("  tDisk[0] Page Map Check:"), row.details);
        EXPECT_EQ(th::printed("     pagemap[0x0] = [0:0x0] [0:0x1] [0:0x2]"), row.details);
        EXPECT_EQ(th::printed("Device Tree Summary: numt=1"), row.details);
        // The members' layouts, before and after their metadata grows for the drive, at every level.
        EXPECT_GE(th::count_printed("] DDF LBA (@ byte) addresses, (len=num sectors):"), 4u);
    }
}

TEST_F(Create, TieredDriveMountGivesTheSlotBackOnFailure) {
    bind(256);
    bind(1024);
    ASSERT_EQ((send("-c v r=15 d=0"), last_rc), 0);
    ASSERT_EQ((send("-c v r=15 d=1"), last_rc), 0);
    th::lun_faults().register_result = -1;
    send("-c t m=32 v=0,1");
    th::lun_faults().register_result = 0;
    ASSERT_EQ(z->numt, 1u) << "the drive stays made; only its LUN failed";
    tdisk* td = &z->tdisks[0];
    EXPECT_EQ(z->luns, 0u);
    for (uint32_t n = 0; n < QX_MAX_HLUNS; n++) EXPECT_EQ(z->hluns[n].status, QX_NONE) << "LUN slot " << n;
    EXPECT_EQ(td->lun, QX_NONE);
    EXPECT_EQ(td->status, QX_TD_OFFLINE);
    EXPECT_EQ(qx_user_mount_tdisk_lun(td, 0), 0) << "mounted again once the host takes the LUN";
    EXPECT_EQ(z->luns, 1u);
    ASSERT_LT(td->lun, QX_MAX_HLUNS);
    EXPECT_EQ(th::path(td->lun).lun, &z->hluns[td->lun]);
}

TEST_F(Create, TieredDriveFromMembers) {
    bind(256);
    bind(1024);
    Switches before = switches(z);
    Reply r = send("-c t d=0,1");
    EXPECT_EQ(last_rc, -22);
    EXPECT_EQ(r.text, "  pDisks = 2: [0,1]\nCreating tDrive: mode=255\nWrong init mode 255 - aborting\n"
                      "  The way: the same line with i=0, i=1 or i=2 (the drive's init mode)\n"
                      "Error [  22] Bad Command\n\r");
    expect_same(before, switches(z));
    EXPECT_EQ(z->numv, 0u);  // refused before any tier device was made

    r = send("-c t d=0 i=0");
    EXPECT_EQ(last_rc, -22);
    EXPECT_TRUE(has(r, "Incorrect number of vDrive[1] created - aborting\n"));
    r = send("-c t r=15 d=0,1 i=0");
    EXPECT_TRUE(has(r, "Error, incorrect parameters.\n"
                       "Use m= not r= for setting tDrive mode or missing v parameter if creating vDisk\n"));

    r = send("-c t d=0,1 i=0");
    ASSERT_EQ(last_rc, 0) << r.text;
    EXPECT_TRUE(has(r, "Creating vDrive mode=15 d=0 (left=2)\n"));
    EXPECT_TRUE(has(r, "Creating vDrive mode=15 d=1 (left="));
    EXPECT_EQ(z->numv, 2u);
    EXPECT_EQ(z->numt, 1u);
    EXPECT_EQ(z->tdisks[0].status, QX_TD_ONLINE);
    EXPECT_EQ(z->tdisks[0].init, 0u);
}

// A drive from members refused after its tier devices were made (its page map would not fit a member's
// metadata) takes them back, in memory and on the members, and so do the members the force option
// initialised: the next start finds no tier device and the members as they were, free for a creation.
TEST_F(Create, RefusedDriveFromMembersLeavesNothingBehind) {
    struct {
        const char* force;
        uint32_t status;  // the members' before and after
    } cases[] = {{"", QX_PD_INITIALISED}, {" f", QX_PD_BOUND}};
    for (auto& c : cases) {
        SCOPED_TRACE(c.force);
        qx_set_controller_type(z, 3);
        pdisk* a = th::bind_new_member(th::make_member(1536 * kMiB / 512, 512), 1, c.status != QX_PD_BOUND);
        pdisk* b = th::bind_new_member(th::make_member(1536 * kMiB / 512, 512), 1, c.status != QX_PD_BOUND);
        ASSERT_TRUE(a && b);
        const uint32_t na = a->num, nb = b->num;
        const uint64_t free_a = a->free_size, free_b = b->free_size;
        const std::string members = "d=" + std::to_string(na) + "," + std::to_string(nb);
        Reply r = send("-c t " + members + " i=0 s=20000" + c.force);
        EXPECT_EQ(last_rc, QX_ERROR_METADATA_GUARD) << r.text;
        EXPECT_TRUE(has(r, "page map does not fit the metadata of pDrive[" + std::to_string(nb) + "]")) << r.text;
        EXPECT_EQ(z->numv, 0u);
        EXPECT_EQ(z->numt, 0u);
        for (pdisk* pd : {a, b}) {
            EXPECT_EQ(pd->status, c.status) << pd->num;
            EXPECT_EQ(pd->numparts, 0u) << pd->num;
        }
        if (c.status != QX_PD_BOUND) {
            EXPECT_EQ(a->free_size, free_a);
            EXPECT_EQ(b->free_size, free_b);
        }
        restart();
        ASSERT_NE(z, nullptr);
        start_service();
        qx_set_controller_type(z, 3);
        EXPECT_EQ(z->numv, 0u) << "no tier device found on the members";
        a = &z->pdisks[na];
        b = &z->pdisks[nb];
        EXPECT_EQ(a->status, c.status);
        EXPECT_EQ(b->status, c.status);
        for (pdisk* pd : {a, b})
            if (pd->status == QX_PD_BOUND) ASSERT_EQ((send("-i c=1 d=" + std::to_string(pd->num)), last_rc), 0);
        const uint32_t v = z->numv;
        for (uint32_t p : {na, nb}) {
            r = send("-c v r=15 d=" + std::to_string(p) + " s=20000");
            ASSERT_EQ(last_rc, 0) << r.text;
        }
        r = send("-c t m=32 v=" + std::to_string(v) + "," + std::to_string(v + 1));
        EXPECT_EQ(last_rc, 0) << r.text;
        ASSERT_EQ((send("-d t=0 s=2 f"), last_rc), 0);
    }
}

// A creation whose metadata a member refuses takes back what it wrote on the members it reached: nothing
// is left half made, the next start finds the members as they were before the line, and the same line
// then makes the drive (or device), which the start after finds. Each multi-member creation, either member.
TEST_F(Create, CreationAMemberRefusesLeavesNothingHalfMade) {
    const struct {
        const char* name;
        bool devices_first;  // the tier devices are made before the line, which makes the drive over them
        const char* line;
        uint32_t numv, numt;  // made by the line
    } lines[] = {
        {"drive from tier devices", true, "-c t m=32 v=0,1", 0, 1},
        {"drive from members", false, "-c t d=0,1 i=0", 2, 1},
        {"striped tier device", false, "-c v r=0 d=0,1", 1, 0},
    };
    for (const auto& l : lines) {
        for (uint32_t refusing : {0u, 1u}) {
            SCOPED_TRACE(testing::Message() << l.name << ", member " << refusing << " refuses its metadata");
            stop_service();  // a root over no member
            th::shutdown_root();
            z = th::boot_root();
            th::reset_paths();
            start_service();
            z->run = 1;
            pdisk* pds[2] = {bind(64), bind(256)};
            ASSERT_TRUE(pds[0] && pds[1]);
            if (l.devices_first)
                for (const char* dev : {"-c v r=15 d=0", "-c v r=15 d=1"}) ASSERT_EQ((send(dev), last_rc), 0) << dev;
            const uint32_t numv = z->numv, numt = z->numt;
            sim::FaultInjectStorage* faults = static_cast<th::Member*>(pds[refusing]->dev_handle)->stack.faults.get();
            faults->add_rule({sim::IoOp::kWrite, 0, UINT64_MAX, sim::IoStatus::kWriteFault, 0, 0, -1});
            Reply r = send(l.line);
            faults->clear_rules();
            EXPECT_LT(last_rc, 0) << r.text;
            EXPECT_EQ(z->numt, numt) << r.text;
            EXPECT_EQ(z->numv, numv) << r.text;
            for (int pass = 0; pass < 2; pass++) {
                SCOPED_TRACE(pass == 0 ? "the start after the refused line" : "the start after the line again");
                restart();
                ASSERT_NE(z, nullptr);
                start_service();
                z->run = 1;
                EXPECT_EQ(z->numv, numv + (pass ? l.numv : 0));
                EXPECT_EQ(z->numt, numt + (pass ? l.numt : 0));
                for (uint32_t t = 0; pass && l.numt && t < 1; t++) EXPECT_EQ(z->tdisks[t].status, QX_TD_ONLINE);
                if (pass == 0) {
                    r = send(l.line);
                    ASSERT_EQ(last_rc, 0) << r.text;
                }
            }
        }
    }
}

// A drive on a blank member that cannot place its tiers (forced onto a device that is not the product: no
// split between the tiers) leaves it as it was: blank, the data in front of its metadata as they were (no
// boot image), the engine's controller type as it was, and the next start finds the member blank.
TEST_F(Create, FailedDriveOnABlankMemberLeavesItBlank) {
    pdisk* pd = bind(128, false);
    ASSERT_TRUE(pd);
    const uint32_t p = pd->num;
    const uint32_t reserve = z->default_max_metadata_size;
    constexpr uint64_t kFrontBytes = 1 * kMiB;  // beyond every sector a boot image writes
    std::vector<uint8_t> front(kFrontBytes), after(kFrontBytes);
    for (size_t i = 0; i < front.size(); i++) front[i] = (uint8_t)(i * 7 + i / 512);
    th::devices().at(p).member->write(0, front.data(), front.size());
    Reply r = send("-s c=246 d=" + std::to_string(p) + " f");
    EXPECT_EQ(last_rc, -19) << r.text;
    EXPECT_TRUE(has(r, "Error creating tdrive...\n")) << r.text;
    EXPECT_EQ(pd->status, QX_PD_BOUND);
    EXPECT_EQ(z->pd_order[p], 0u);
    EXPECT_EQ(z->numv, 0u);
    EXPECT_EQ(z->numt, 0u);
    EXPECT_EQ(z->controller_type, 0u);
    EXPECT_EQ(z->default_max_metadata_size, reserve);
    th::devices().at(p).member->read(0, after.data(), after.size());
    EXPECT_TRUE(after == front) << "the member's first MiB written";
    restart();
    ASSERT_NE(z, nullptr);
    start_service();
    EXPECT_EQ(z->pdisks[p].status, QX_PD_BOUND) << "blank at the next start";
    r = send("-i c=1 d=" + std::to_string(p));
    EXPECT_EQ(last_rc, 0);
    EXPECT_TRUE(has(r, "Initialized pDrive[" + std::to_string(p) + "]")) << r.text;
}

TEST_F(Create, QuiesceTimeOutRestoresTheSwitches) {
    th::CreateDesc d;
    d.tier[0].members = {member(64)};
    d.tier[1].members = {member(256)};
    th::Created c = th::create_drive(d);
    ASSERT_EQ(c.rc, 0);
    c.td->on = 1;
    qx_atomic_set(&c.td->active, 1);  // a promote that never ends
    bind(128);
    bind(128);
    ASSERT_EQ((send("-c v r=15 d=2"), last_rc), 0);
    ASSERT_EQ((send("-c v r=15 d=3"), last_rc), 0);
    Switches before = switches(z);
    Reply r = send("-c t m=32 v=2,3");
    EXPECT_EQ(last_rc, -16);
    EXPECT_TRUE(has(r, "*** Error, timed out waiting for promotes to stop tDrive[0]...\n"));
    expect_same(before, switches(z));
    EXPECT_EQ(z->numt, 1u);
    qx_atomic_set(&c.td->active, 0);
}

TEST_F(Create, SingleDeviceDriveRefusesADeviceThatIsNotTheProduct) {
    bind(128, false);
    Reply r = send("-c h d=0");
    EXPECT_EQ(last_rc, -68) << r.text;  // a refusal, not a creation
    EXPECT_TRUE(has(r, "qx_user: creating pellmor: d=0\n"));
    EXPECT_TRUE(has(r, "Error, cannot create as Pellmor is not completely blank..."));
    EXPECT_EQ(z->numt, 0u);
    r = send("-c h d=200");
    EXPECT_EQ(last_rc, -73);
    EXPECT_TRUE(has(r, "No pDrive 200\n"));
    r = send("-c h n=nosuchdisk");
    EXPECT_EQ(last_rc, -22);
    EXPECT_EQ(r.text, "Error [  29] Disk name not recognized\n\rError [  22] Bad Command\n\r");
    EXPECT_EQ(r.errors, 2u);
}

// A creation whose metadata rewrite the scan pass did not serve in time is answered with the time-out,
// never with "Updated metadata OK": the drive stands in memory and the request stays posted for the pass.
TEST_F(Create, RewriteThatDidNotHappenIsNotAnsweredAsDone) {
    bind(128);
    bind(128);
    ASSERT_EQ((send("-c v r=15 d=0"), last_rc), 0);
    ASSERT_EQ((send("-c v r=15 d=1"), last_rc), 0);
    pdisk* product = th::bind_product_member(th::make_product_member(qx_split_table[1].capacity));
    ASSERT_NE(product, nullptr);
    stop_service();
    const std::string timed_out = "Warning, timed out waiting for metadata to update ...\n";
    Reply r = send("-c t m=32 v=0,1");
    EXPECT_EQ(last_rc, -101) << r.text;
    EXPECT_TRUE(has(r, timed_out)) << r.text;
    EXPECT_EQ(z->tdisks[0].status, (uint32_t)QX_TD_ONLINE) << "the drive is made and mounted all the same";
    EXPECT_EQ(z->update_meta_full, 1u);

    // Another creation while the first's rewrite is still posted: its intent would take the place of the
    // first's, which the writer must mark. Refused with nothing changed until the writer serves it.
    const std::string line = "-c h d=" + std::to_string(product->num) + " i=0 f";
    r = send(line);
    EXPECT_NE(last_rc, 0) << r.text;
    EXPECT_TRUE(has(r, "has not reached every member yet - nothing changed")) << r.text;
    EXPECT_EQ(z->numt, 1u);

    start_service();  // the posted rewrite is served
    for (int i = 0; i < 100 && z->update_meta_full; i++) sim::run_for(100 * 10000);
    EXPECT_EQ(z->update_meta_full, 0u);
    r = send(line);
    EXPECT_EQ(last_rc, 0) << r.text;
    EXPECT_TRUE(has(r, "Create success!\n")) << r.text;
    EXPECT_EQ(z->numt, 2u);
}

TEST_F(Create, MembersByName) {
    pdisk* a = bind(128);
    pdisk* b = bind(128);
    EXPECT_EQ(qx_user_pdisk_by_name(z, member_name(a).c_str()), (int32_t)a->num);
    std::string with_lf = member_name(b) + "\n";
    EXPECT_EQ(qx_user_pdisk_by_name(z, with_lf.c_str()), (int32_t)b->num);
    EXPECT_EQ(qx_user_pdisk_by_name(z, "mem"), -1);
    EXPECT_EQ(qx_user_pdisk_by_name(z, ""), -1);
    Reply r = send("-c v r=15 n=" + member_name(b));
    EXPECT_EQ(last_rc, 0) << r.text;
    EXPECT_TRUE(has(r, "  pnum = 1\n"));
}

TEST_F(Create, TierDeviceMountGivesTheSlotBackOnFailure) {
    bind(128);
    ASSERT_EQ((send("-c v r=15 d=0"), last_rc), 0);
    vdisk* vd = &z->vdisks[0];
    th::lun_faults().register_result = -1;
    qx_log_ret_clear(z);
    EXPECT_EQ(qx_user_mount_vdisk_lun(vd), -1);
    EXPECT_EQ(z->luns, 0u);
    EXPECT_EQ(z->hluns[0].status, QX_NONE);
    EXPECT_NE(vd->status, QX_VD_STATUS_MOUNTED);
    EXPECT_STREQ(qx_log_ret_text(z), "*** failed to register lun 0: error -1\n");
    th::lun_faults().register_result = 0;
    EXPECT_EQ(qx_user_mount_vdisk_lun(vd), 0);
    EXPECT_EQ(vd->status, QX_VD_STATUS_MOUNTED);
    EXPECT_EQ(z->luns, 1u);
    EXPECT_EQ(th::path(0).lun, &z->hluns[0]);
    // All 8 slots taken.
    for (uint32_t n = 1; n < QX_MAX_HLUNS; n++) z->hluns[n].status = 1;
    qx_log_ret_clear(z);
    EXPECT_EQ(qx_user_mount_vdisk_lun(vd), -65);
    EXPECT_STREQ(qx_log_ret_text(z), "*** lun creation error - all available luns are configured\n");
}

}  // namespace
}  // namespace mgmt_test
