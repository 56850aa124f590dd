// Several drives in one engine: a line made for one drive, tier device or member never takes another
// drive's place, its LUN or its data, now or at the next two starts.
#include <string>
#include <vector>

#include "qx_create.h"
#include "several_drives.h"

namespace mgmt_test {
namespace {

bool has(const Reply& r, const std::string& text) { return r.text.find(text) != std::string::npos; }

struct RefusedDrive {
    const char* name;
    std::vector<std::string> before;  // lines that must answer 0 first
    std::string line;
    const char* why = "holds the page map of tDrive[";  // the refusal's reason
};
void PrintTo(const RefusedDrive& c, std::ostream* os) { *os << c.name; }

class DriveOverAnother : public SeveralDrives, public ::testing::WithParamInterface<RefusedDrive> {
  public:
    // Every drive and the device on its own LUN as they were, now and at the next two starts.
    void expect_whole_at_the_next_two_starts() {
        for (int pass = 0; pass < 3; pass++) {
            SCOPED_TRACE(pass == 0 ? "after the line" : pass == 1 ? "the next start" : "the start after");
            EXPECT_EQ(drives_whole(), "");
            if (lone_lun()) EXPECT_EQ(lone_whole(), "");
            if (pass == 2) break;
            ASSERT_NO_FATAL_FAILURE(restart_serving());
        }
    }
};

// Each member keeps one page-map area, filled by the one drive whose tier device it holds: a drive whose
// tier device lies on a member of another drive, or a tier device added to a drive from such a member, is
// refused before anything is written, and every drive stays online, on its LUN, whole, at once and at the
// next two starts.
TEST_P(DriveOverAnother, IsRefusedAndTheOthersStayWhole) {
    const RefusedDrive& c = GetParam();
    for (const std::string& line : c.before) ASSERT_EQ((send(line), last_rc), 0) << line;
    drives = th::image_drives(z, true);
    const uint32_t numv = z->numv, numt = z->numt;
    Reply r = send(c.line);
    EXPECT_LT(last_rc, 0) << r.text;
    EXPECT_TRUE(has(r, c.why)) << r.text;
    EXPECT_EQ(z->numt, numt);
    EXPECT_EQ(z->numv, numv) << "nothing made";
    expect_whole_at_the_next_two_starts();
}

const std::string kLoneOff = "-s c=151 v=5", kSecondLone = "-c v r=15 d=1 b=100000 s=20000";
// Drive 1 made again single over its slow tier device (member 3), its fast tier slot empty, promotes off.
const std::vector<std::string> kSingleDrive1 = {"-d t=1", "-c t m=15 v=4", "-s c=50 t=1 s=0", kLoneOff};
INSTANTIATE_TEST_SUITE_P(
    Lines, DriveOverAnother,
    // The device on its own LUN is the host's: the guard refuses to make it a tier before the code finds
    // its member's page-map area taken.
    ::testing::Values(RefusedDrive{"SingleOverTheLoneDevice", {}, "-c t m=15 v=5",
                                   " is on host LUN 2 - take it off the host first\n  The way: -s c=151 v=5"},
                      RefusedDrive{"SingleOverTheFrontDevice", {}, "-c t m=15 v=2"},
                      RefusedDrive{"TieredOverDevicesOnItsMembers", {kLoneOff, kSecondLone}, "-c t m=32 v=5,6"},
                      RefusedDrive{"MapFromDisk", {kLoneOff, kSecondLone}, "-c t m=32 i=254 v=5,6"},
                      RefusedDrive{"FromItsMembers", {}, "-c t d=0,1 i=0"},
                      RefusedDrive{"FromAMemberOfEach", {}, "-c t d=1,2 i=0"},
                      // A reserve tier is a new layout of the map: the guard refuses it first while the host reads
                      // the drive.
                      RefusedDrive{"ConvertedToTieredWithADeviceOnAnother", kSingleDrive1, "-s c=92 t=1 m=32 v=5",
                                   "is online - take it offline first"},
                      RefusedDrive{"ConvertedToCopyTierWithADeviceOnAnother", kSingleDrive1, "-s c=92 t=1 m=48 v=5"},
                      RefusedDrive{"AttachedADeviceOnAnother",
                                   {"-d t=1", "-c t m=15 v=4", kLoneOff, "-s c=153 v=5 s=0"},
                                   "-s c=154 v=5 t=1 s=0"}),
    [](const ::testing::TestParamInfo<RefusedDrive>& i) { return std::string(i.param.name); });


// A line on one drive or device, answered as it is specified, leaves every other drive online, on its
// LUN, with its data, now and at the next two starts; so does the device on its own LUN unless the line
// takes it away on purpose. A boot image goes nowhere a device of another drive, or one standing alone,
// starts.
struct OneOfSeveral {
    const char* name;
    std::vector<std::string> lines;  // "<tref0>" and "<tref1>" stand for the drives' references
    int32_t rc;                      // of the last line (0, or a refusal of any code when negative)
    const char* reply;               // a fragment of the last line's reply
    bool drive1_stays = true;
    bool lone_stays = true;
    bool front_stays = true;  // the first sectors of member 2 (the stand-alone device in front of drive 1)
};
void PrintTo(const OneOfSeveral& c, std::ostream* os) { *os << c.name; }

class LineOnOneOfSeveral : public SeveralDrives, public ::testing::WithParamInterface<OneOfSeveral> {};

std::string with_refs(std::string line, zid* z) {
    for (uint32_t t : {0u, 1u}) {
        const std::string key = "<tref" + std::to_string(t) + ">";
        if (size_t at = line.find(key); at != std::string::npos) line.replace(at, key.size(), hex(z->tdisks[t].tref));
    }
    return line;
}

TEST_P(LineOnOneOfSeveral, LeavesTheOthersWhole) {
    const OneOfSeveral& c = GetParam();
    if (!c.drive1_stays) drives.erase(drives.begin() + 1);
    const uint64_t front = member_hash(2, 0x1000);
    Reply r;
    for (size_t i = 0; i < c.lines.size(); i++) {
        r = send(with_refs(c.lines[i], z));
        if (i + 1 < c.lines.size()) ASSERT_EQ(last_rc, 0) << c.lines[i] << "\n" << r.text;
    }
    if (c.rc < 0)
        EXPECT_LT(last_rc, 0) << r.text;
    else
        EXPECT_EQ(last_rc, c.rc) << r.text;
    EXPECT_TRUE(has(r, c.reply)) << r.text;
    EXPECT_EQ(z->numt, c.drive1_stays ? 2u : 1u);
    for (int pass = 0; pass < 3; pass++) {
        SCOPED_TRACE(pass == 0 ? "after the line" : pass == 1 ? "the next start" : "the start after");
        EXPECT_EQ(drives_whole(), "");
        if (c.lone_stays) EXPECT_EQ(lone_whole(), "");
        if (c.front_stays) EXPECT_EQ(member_hash(2, 0x1000), front) << "the start of member 2 written";
        if (pass == 2) break;
        ASSERT_NO_FATAL_FAILURE(restart_serving());
    }
}

OneOfSeveral gone(OneOfSeveral c, bool drive1, bool lone, bool front) {
    c.drive1_stays = !drive1;
    c.lone_stays = !lone;
    c.front_stays = !front;
    return c;
}

const char* const kNotWritten = "inside the boot image area - not written";
INSTANTIATE_TEST_SUITE_P(
    Lines, LineOnOneOfSeveral,
    ::testing::Values(
        gone({"DeleteDrive1", {"-d t=1"}, 0, "Deleted tDrive OK"}, true, false, false),
        gone({"DeleteDrive1AndItsDevices", {"-d t=1 s=1"}, 0, "Deleted tDrive OK"}, true, false, false),
        gone({"DeleteDrive1AndClearItsMembers", {"-d t=1 s=2"}, 0, "Clearing pDrive[2] metadata"}, true, false, true),
        gone({"DeleteDrive1AndItsDevicesForced", {"-d t=1 s=1 f"}, 0, "Clearing pDrive[3] metadata"}, true, false, true),
        gone({"DeleteDrive1Forced", {"-d t=1 f"}, 0, "Deleted tDrive OK"}, true, false, false),
        OneOfSeveral{"ClearMembersOfDrive1UnderADeviceOnALun",
                     {"-c v r=15 d=3 b=100000 s=20000", "-s c=150 v=6", "-d t=1 s=2"}, -71,
                     "pDrive[3] holds vDrive[6] on host LUN 3 - not written"},
        gone({"DeleteTheLoneDevice", {kLoneOff, "-d v=5"}, 0, "Deleted vDrive OK"}, false, true, false),
        OneOfSeveral{"DeleteTheLoneDeviceOnItsLun", {"-d v=5 f"}, -71,
                     " - take it off the host first\n  The way: -s c=151 v=5 takes it off the host, -s c=150 v=5 brings it back"},
        OneOfSeveral{"Rescan", {"-s c=97 s=1"}, 0, ""}, OneOfSeveral{"Restart", {"-r c=99 t=0"}, 0, ""},
        OneOfSeveral{"ConvertDrive1ToSingle", {"-s c=50 t=1 s=0", "-s c=92 t=1 m=15"}, -1, ""},
        OneOfSeveral{"BootImageOfDrive1OverTheFrontDevice", {"-i c=3 s=<tref1> m=1"}, -68, kNotWritten},

        OneOfSeveral{"BootImageOfDrive0OverItsOwnData", {"-i c=3 s=<tref0> m=2"}, -68, "not written (use f)"},
        OneOfSeveral{"BootImageOfDrive0Forced", {"-i c=3 s=<tref0> m=1 f"}, -71, "is online"}),
    [](const ::testing::TestParamInfo<OneOfSeveral>& i) { return std::string(i.param.name); });

// A default the metadata or host path reads is refused outside what the path works with, the reply saying
// what is allowed; nothing changes, and a metadata write after it leaves every drive serving its host and
// whole at the next start. The smallest and largest values allowed work.
TEST_F(SeveralDrives, DefaultsThePathsCannotWorkWithAreRefused) {
    struct Bad {
        const char* code;
        std::vector<uint32_t> values;
        uint32_t zid::*field;
    } const bad[] = {
        {"136", {0, 1, 511, 4095, 4097, 2097153}, &zid::default_max_transfer_size},
        {"134", {0, 1, 0xFFFF, 0x10001}, &zid::default_max_metadata_size},
        {"138", {0, 3, 48, 0x200000}, &zid::numpagespermallocregion_default},
    };
    for (const Bad& b : bad) {
        for (uint32_t v : b.values) {
            const std::string line = std::string("-s c=") + b.code + " s=" + std::to_string(v);
            const uint32_t was = z->*b.field;
            Reply r = send(line);
            EXPECT_EQ(last_rc, QX_ERROR_INVALID) << line << "\n" << r.text;
            EXPECT_TRUE(has(r, "Valid values are")) << line << "\n" << r.text;
            EXPECT_EQ(z->*b.field, was) << line;
        }
    }
    for (const char* line : {"-s c=49 p=4096", "-s c=49 p=400001"}) {
        const uint32_t was = z->default_page_size;
        Reply r = send(line);
        EXPECT_EQ(last_rc, QX_ERROR_INVALID) << line << "\n" << r.text;
        EXPECT_EQ(z->default_page_size, was) << line;
    }
    for (const char* line : {"-s c=136 s=4096", "-s c=99", "-s c=136 s=2097152", "-s c=99"}) {
        Reply r = send(line);
        EXPECT_EQ(last_rc, 0) << line << "\n" << r.text;
        EXPECT_EQ(drives_whole(), "") << line;
        EXPECT_EQ(lone_whole(), "") << line;
    }
    restart();
    ASSERT_NE(z, nullptr);
    EXPECT_EQ(drives_whole(), "");
    EXPECT_EQ(lone_whole(), "");
}

// A member shown whole on its own LUN (pass-through) is a drive the host reads: a line that writes it, lays
// a device or metadata on it or takes it away is refused; its own unmount is not.
TEST_F(SeveralDrives, MemberOnItsOwnLunIsADriveTheHostReads) {
    pdisk* pd = bind(64, false);
    ASSERT_NE(pd, nullptr);
    const std::string d = std::to_string(pd->num);
    ASSERT_EQ((send("-s c=108 s=1"), last_rc), 0);
    ASSERT_EQ((send("-s c=161 d=" + d), last_rc), 0);
    ASSERT_EQ(pd->lun_mounted, 1u);
    const uint64_t before = member_hash(pd->num, 0x800);
    const std::string held = "pDrive[" + d + "] is on host LUN " + std::to_string(pd->lun) +
                             " - take it off the host first\n  The way: -s c=162 d=" + d + " takes it off the host";
    for (const std::string& line : {"-i c=1 d=" + d, "-s c=246 d=" + d + " f", "-c v r=15 d=" + d,
                                    "-c h d=" + d + " f", "-s c=251 d=" + d + " m=1 s=0 b=0", "-d d=" + d}) {
        Reply r = send(line);
        EXPECT_LT(last_rc, 0) << line << "\n" << r.text;
        EXPECT_TRUE(has(r, held)) << line << "\n" << r.text;
    }
    EXPECT_EQ(member_hash(pd->num, 0x800), before);
    EXPECT_EQ(pd->status, (uint32_t)QX_PD_BOUND) << "a blank member shown whole has no records";
    EXPECT_EQ((send("-s c=162 d=" + d), last_rc), 0) << "its own unmount";
    // A delete of the member that neither removes nor unplugs it is refused, the member kept.
    Reply r = send("-d d=" + d + " s=2");
    EXPECT_EQ(last_rc, QX_ERROR_INVALID) << r.text;
    EXPECT_TRUE(has(r, "Error, bad value 2 (s=0 removes the pDrive, s=1 unplugs it)")) << r.text;
    EXPECT_EQ(pd->status, (uint32_t)QX_PD_BOUND);
    EXPECT_EQ(drives_whole(), "");
    EXPECT_EQ(lone_whole(), "");
}

// A tier device made beside the device on its own LUN, after a start that found that device, takes a slot
// of its own, on any member (the one the device shares with drive 0's fast tier too): the device keeps its
// LUN and its data, and the next two starts find every device.
TEST_F(SeveralDrives, NewTierDevicesLeaveTheDeviceOnItsLunItsSlot) {
    ASSERT_NO_FATAL_FAILURE(restart_serving());
    for (const char* line : {"-c v r=15 d=1 b=100000 s=800", "-c v r=31 d=3 b=100000 s=800",
                             "-c v r=15 d=0 b=120000 s=800"}) {
        ASSERT_NE(lone_lun(), nullptr);
        const uint32_t lone_slot = lone_lun()->v;
        Reply r = send(line);
        ASSERT_EQ(last_rc, 0) << line << "\n" << r.text;
        EXPECT_NE(qx_vdisk_setup_of(z)->assigned, lone_slot) << line << "\n" << r.text;
        EXPECT_EQ(lone_whole(), "") << line;
        EXPECT_EQ(drives_whole(), "") << line;
    }
    const uint32_t numv = z->numv;
    for (int pass = 0; pass < 2; pass++) {
        SCOPED_TRACE(pass ? "the start after" : "the next start");
        ASSERT_NO_FATAL_FAILURE(restart_serving());
        EXPECT_EQ(z->numv, numv);
        EXPECT_EQ(lone_whole(), "");
        EXPECT_EQ(drives_whole(), "");
    }
}

// A mount of the device already on its LUN is refused and changes nothing: after a metadata write, the next
// start shows the device on its LUN still (the refusal cleared its mount byte, and the start hid it).
TEST_F(SeveralDrives, RefusedMountOfTheDeviceOnItsLunKeepsItThere) {
    ASSERT_NE(lone_lun(), nullptr);
    const std::string v = std::to_string(lone_lun()->v);
    for (const char* force : {"", " f"}) {
        Reply r = send("-s c=150 v=" + v + force);
        EXPECT_LT(last_rc, 0) << r.text;
        EXPECT_TRUE(has(r, "not in standalone mode")) << r.text;
    }
    ASSERT_EQ((send("-s c=99"), last_rc), 0);
    ASSERT_NO_FATAL_FAILURE(restart_serving());
    EXPECT_NE(lone_lun(), nullptr) << "the device left the host";
    EXPECT_EQ(lone_whole(), "");
    EXPECT_EQ(drives_whole(), "");
}

// A member without metadata draws its ref when it is bound, before the scan reads the refs of the others:
// drawing one a member of drive 0 carries, it draws again, and drive 0 finds both its members.
TEST_F(SeveralDrives, BlankMemberNeverKeepsTheRefOfAnother) {
    pdisk* blank = bind(64, false);
    ASSERT_NE(blank, nullptr);
    // The next start binds the members in order, a draw each: the blank member's is member 1's ref.
    static uint32_t draws, blank_draw, taken;
    static constexpr uint32_t kOtherDraws = 0x10000;  // above every ref the fixture's members carry
    draws = 0;
    blank_draw = blank->num;
    taken = z->pdisks[1].ref;
    struct Source {
        Source() { qx_random32_source = [] { return draws++ == blank_draw ? taken : kOtherDraws + draws; }; }
        ~Source() { qx_random32_source = nullptr; }
    } source;
    ASSERT_NO_FATAL_FAILURE(restart_serving());
    ASSERT_GT(draws, blank_draw) << "the start drew no ref for the blank member";
    for (uint32_t p = 0; p < QX_MAX_PDISKS; p++)
        for (uint32_t q = p + 1; q < QX_MAX_PDISKS; q++)
            if (z->pdisks[p].status != QX_PD_UNUSED && z->pdisks[q].status != QX_PD_UNUSED)
                EXPECT_NE(z->pdisks[p].ref, z->pdisks[q].ref) << "pDrive[" << p << "] and pDrive[" << q << "]";
    EXPECT_EQ(drives_whole(), "");
    EXPECT_EQ(lone_whole(), "");
}

// A member's page-map pointers are placed for its own drive only: for any other drive the line is refused
// and, after a metadata write, every drive is whole at the next start.
TEST_F(SeveralDrives, PointersArePlacedOnlyForTheMembersOwnDrive) {
    for (uint32_t p = 0; p < 4; p++)
        for (uint32_t t = 0; t < 2; t++) {
            const bool own = p / 2 == t;
            const std::string line = "-s c=166 d=" + std::to_string(p) + " s=1 t=" + std::to_string(t);
            Reply r = send(line);
            if (own) {
                EXPECT_EQ(last_rc, 0) << line << "\n" << r.text;
            } else {
                EXPECT_EQ(last_rc, QX_ERROR_INVALID) << line << "\n" << r.text;
                EXPECT_TRUE(has(r, "holds no tier device of tDrive[" + std::to_string(t) + "]")) << line << "\n" << r.text;
            }
        }
    ASSERT_EQ((send("-s c=99"), last_rc), 0);
    EXPECT_EQ(drives_whole(), "");
    ASSERT_NO_FATAL_FAILURE(restart_serving());
    EXPECT_EQ(drives_whole(), "");
    EXPECT_EQ(lone_whole(), "");
}

// Settings kept in the members' controller records go to members with metadata only: a blank member takes
// no write from them (the setting of one is refused), and the members with metadata keep working.
TEST_F(SeveralDrives, ControllerSettingsWriteNoBlankMember) {
    pdisk* blank = bind(64, false);
    ASSERT_NE(blank, nullptr);
    const uint32_t p = blank->num;
    const std::string b = std::to_string(p);
    th::Member& m = *th::devices().at(p).member;
    const uint32_t writes = m.writes;
    Reply r = send("-s c=181");
    EXPECT_EQ(last_rc, 0) << r.text;
    r = send("-s c=160 d=" + b + " s=1");
    EXPECT_EQ(last_rc, QX_ERROR_INVALID) << r.text;
    EXPECT_TRUE(has(r, "pDrive[" + b + "] has no metadata")) << r.text;
    EXPECT_EQ(m.writes, writes) << "the blank member written";
    r = send("-s c=160 d=0 s=1");
    EXPECT_EQ(last_rc, 0) << r.text;
    EXPECT_EQ(z->pdisks[0].load_on_crc_error, 1u);
    ASSERT_NO_FATAL_FAILURE(restart_serving());
    EXPECT_EQ(z->pdisks[0].load_on_crc_error, 1u) << "kept in member 0's controller record";
    EXPECT_EQ(z->pdisks[p].status, QX_PD_BOUND);
    EXPECT_EQ(drives_whole(), "");
    EXPECT_EQ(lone_whole(), "");
}

// The mount bit of a member asks the next start to show it whole on a LUN of its own, while it holds no
// tier device: the LUNs the engine counts are the ones the host is shown, a member that took a tier device
// since stays off the host, and the drives and the devices keep theirs.
TEST_F(SeveralDrives, MountBitCountsOnlyTheLunsTheHostIsShown) {
    for (const bool takes_a_device : {false, true}) {
        SCOPED_TRACE(takes_a_device ? "the member took a tier device since" : "the member holds nothing");
        pdisk* member = bind(64);
        ASSERT_NE(member, nullptr);
        const uint32_t p = member->num;
        const std::string d = std::to_string(p);
        Reply r = send("-s c=250 d=" + d + " s=1");
        ASSERT_EQ(last_rc, 0) << r.text;
        if (takes_a_device) ASSERT_EQ((send("-c v r=15 d=" + d + " s=800"), last_rc), 0);
        ASSERT_NO_FATAL_FAILURE(restart_serving());
        uint32_t shown = 0, member_shown = 0;
        for (uint32_t n = 0; n < QX_MAX_HLUNS; n++) {
            const hlun* l = th::path(n).lun;
            shown += l != nullptr;
            member_shown += l && l->type == QX_LUN_PDISK && l->dev_ptr == &z->pdisks[p];
        }
        EXPECT_EQ(z->luns, shown);
        EXPECT_EQ(member_shown, takes_a_device ? 0u : 1u);
        EXPECT_EQ(drives_whole(), "");
        EXPECT_EQ(lone_whole(), "");
        if (!takes_a_device) ASSERT_EQ((send("-s c=162 d=" + d), last_rc), 0) << "its own unmount";
    }
}

}  // namespace
}  // namespace mgmt_test
