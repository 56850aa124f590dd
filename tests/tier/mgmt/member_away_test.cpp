// A member away (its device gone) while the others change what it holds: at the next start, or at a rescan
// when it comes back while the engine runs, the tier device or drive changed meanwhile stays as the members
// that stayed hold it, and the member is held out with its reason and the way; a member away while nothing
// of its own changed comes back whole. The start after the operator clears it finds every drive.
#include <ostream>
#include <string>

#include "mgmt_fixture.h"

namespace mgmt_test {
namespace {

// Drive 0 over members 0 (fast) and 1 (slow), and a stand-alone tier device on member 2.
class MemberAway : public MgmtTest {
  public:
    void SetUp() override {
        MgmtTest::SetUp();
        ASSERT_NO_FATAL_FAILURE(make_tiered_drive());
        ASSERT_NE(bind(64), nullptr);
        ASSERT_EQ((send("-c v r=15 d=2 s=8000"), last_rc), 0);
        tref = z->tdisks[0].tref;
        lone_vref = z->vdisks[2].vref;
        ASSERT_NE(lone_vref, QX_NO_REF);
    }

    // Member `p` goes away; `lines` are sent while it is away (each must pass, or each be refused).
    void away_while(uint32_t p, std::initializer_list<const char*> lines, bool refused) {
        pdisk* pd = &z->pdisks[p];
        away = static_cast<th::Member*>(pd->dev_handle);
        ASSERT_EQ(th::hot_remove(pd), 0);
        for (const char* line : lines) {
            Reply r = send(line);
            if (refused) {
                EXPECT_NE(last_rc, 0) << line << "\n" << r.text;
                EXPECT_NE(r.text.find("is away: every member records it first"), std::string::npos) << r.text;
                EXPECT_NE(r.text.find("The way: the member back first (-s c=97 s=0"), std::string::npos) << r.text;
            }
            else
                ASSERT_EQ(last_rc, 0) << line << "\n" << r.text;
        }
    }
    // The member back at the next start; the start's messages kept.
    void back_at_start() {
        away->gone = false;
        restart();
        ASSERT_NE(z, nullptr);
        start_service();
        z->run = 1;
    }
    // The member back while the engine runs: the host adds it again and the bus is rescanned.
    void back_at_rescan(uint32_t p) {
        for (auto& dev : th::devices()) {
            if (dev.member.get() == away) ASSERT_GE(th::hot_add(dev.member, p), 0);
        }
        th::bus_rescan();
    }
    bool drive_held() { return qx_find_tdisk_by_ref(z, tref) >= 0 && qx_find_tdisk_by_ref(z, tref) < (int32_t)QX_MAX_TDISKS; }
    bool lone_held() { return qx_find_vdisk_by_ref(z, lone_vref) >= 0 && qx_find_vdisk_by_ref(z, lone_vref) < (int32_t)QX_MAX_VDISKS; }

    uint32_t tref = 0, lone_vref = 0;
    th::Member* away = nullptr;
};

// The changes a member can miss, each with what the members that stayed hold after it.
struct Missed {
    const char* name;
    uint32_t member;
    std::initializer_list<const char*> lines;
    bool by_rescan;  // back while the engine runs, else at the next start
    bool drive_after, lone_after;
    bool held;     // the member comes back held out, else with its own tier device
    bool refused;  // the lines are refused while the member is away (a drive's intent cannot reach it)
};

const Missed kMissed[] = {
    {"DeviceDeleted", 2, {"-d v=2"}, false, true, false, true, false},
    {"DeviceDeletedBackByRescan", 2, {"-d v=2"}, true, true, false, true, false},
    // A drive's delete, tier given up and expansion are refused while one of its members is away: the drive
    // and the member come back whole.
    {"DriveDeletedItsSlowMemberAway", 1, {"-d t=0"}, false, true, true, false, true},
    {"DriveDeletedItsFastMemberAway", 0, {"-d t=0"}, false, true, true, false, true},
    {"DriveDeletedBackByRescan", 1, {"-d t=0"}, true, true, true, false, true},
    // Another member's device made and deleted: every member rewritten, this one's own left alone.
    {"NothingOfItsOwn", 2, {"-i c=1 d=3", "-c v r=15 d=3 s=4000", "-d v=3"}, false, true, true, false, false},
    {"NothingOfItsOwnBackByRescan", 2, {"-i c=1 d=3", "-c v r=15 d=3 s=4000", "-d v=3"}, true, true, true, false, false},
};

void PrintTo(const Missed& c, std::ostream* os) { *os << c.name; }

class MemberAwayCases : public MemberAway, public ::testing::WithParamInterface<Missed> {
  public:
    // What the engine holds now is what the members that stayed held: the changed thing not back, the
    // member held out or back with its own device (a stand-alone one where its drive went).
    void expect_as_the_others_hold(const Missed& c, const char* when) {
        SCOPED_TRACE(when);
        EXPECT_EQ(drive_held(), c.drive_after);
        EXPECT_EQ(lone_held(), c.lone_after);
        pdisk* pd = &z->pdisks[c.member];
        if (c.held) {
            EXPECT_EQ(pd->status, QX_PD_UNPLUGGED);
            return;
        }
        EXPECT_EQ(pd->status, QX_PD_CONFIGURED);
        const int32_t v = qx_find_vdisk_by_ref(z, own_vref);
        ASSERT_TRUE(v >= 0 && v < (int32_t)QX_MAX_VDISKS) << "its own tier device is not back";
        if (!c.drive_after) {
            EXPECT_GE(z->vdisks[v].tdref, QX_MAX_TDISKS);
        }
    }
    uint32_t own_vref = 0;
};

TEST_P(MemberAwayCases, WhatTheMembersThatStayedHoldIsKept) {
    const Missed& c = GetParam();
    if (std::string(c.name).rfind("NothingOfItsOwn", 0) == 0) ASSERT_NE(bind(64, false), nullptr);
    own_vref = z->vdisks[z->pdisks[c.member].vnum[0]].vref;
    ASSERT_NO_FATAL_FAILURE(away_while(c.member, c.lines, c.refused));
    if (c.by_rescan) {
        ASSERT_NO_FATAL_FAILURE(back_at_rescan(c.member));
        ASSERT_NO_FATAL_FAILURE(expect_as_the_others_hold(c, "after the rescan"));
        restart();
        ASSERT_NE(z, nullptr);
        start_service();
        z->run = 1;
    } else {
        ASSERT_NO_FATAL_FAILURE(back_at_start());
    }
    ASSERT_NO_FATAL_FAILURE(expect_as_the_others_hold(c, "after the start"));
    if (!c.held) return;
    // The operator clears it; the next start takes it blank and finds the rest as before.
    Reply r = send("-s c=4 d=" + std::to_string(c.member) + " f");
    EXPECT_EQ(last_rc, 0) << r.text;
    restart();
    ASSERT_NE(z, nullptr);
    EXPECT_NE(z->pdisks[c.member].status, QX_PD_UNPLUGGED);
    EXPECT_NE(z->pdisks[c.member].status, QX_PD_CONFIGURED);
    EXPECT_EQ(drive_held(), c.drive_after);
    EXPECT_EQ(lone_held(), c.lone_after);
}

INSTANTIATE_TEST_SUITE_P(Missed, MemberAwayCases, ::testing::ValuesIn(kMissed),
                         [](const ::testing::TestParamInfo<Missed>& i) { return std::string(i.param.name); });

}  // namespace
}  // namespace mgmt_test
