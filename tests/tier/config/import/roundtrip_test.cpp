// Round trip: create, write all metadata, stop, start a new engine on the same members through
// qx_tier_init; the drive comes back whole and is shown to the host again.
#include "import_fixture.h"

namespace import_test {
namespace {

struct Case {
    const char* name;
    uint32_t mode, init, fast, slow, sector, members;
};

std::string case_name(const ::testing::TestParamInfo<Case>& i) { return i.param.name; }

class RoundTrip : public ImportTest, public ::testing::WithParamInterface<Case> {};

TEST_P(RoundTrip, DriveComesBackWhole) {
    const Case& c = GetParam();
    th::CreateDesc d = two_tier(c.mode, c.fast, c.slow, c.sector, c.members);
    d.init = c.init;
    if (c.mode == QX_MODE_SINGLE) d.tier[1].members.clear();
    th::Created cr = th::create_drive(d);
    ASSERT_EQ(cr.rc, 0);
    // Counters and settings that only the counter record carries.
    cr.td->threshold = 7;
    cr.td->policy = 2;
    cr.td->rd_ios = 1234;
    cr.td->wr_ios = 55;
    cr.td->rd_blocks = 4321;
    cr.td->hi_activity_threshold = 99;
    ASSERT_EQ(qx_ddf_update_all(z), 0);
    Snapshot before = snapshot(z, cr.td);
    before.name = before.name;  // identity is rebuilt by the host LUN preparation from the same fields
    ASSERT_NE(restart(), nullptr);
    int32_t t = slot_of(z, before.tref);
    ASSERT_GE(t, 0) << "drive not found again";
    tdisk* td = &z->tdisks[t];
    EXPECT_EQ(td->status == QX_TD_ONLINE || td->status == QX_TD_OFFLINE, true) << td->status;
    EXPECT_EQ(td->vmap_lock, 0);
    Snapshot after = snapshot(z, td);
    EXPECT_EQ(diff(before, after), "");
    EXPECT_EQ(z->init_complete, 1);
    EXPECT_EQ(z->run, 1);
    // Registered on the first path, with the drive's capacity and identity.
    const th::PathEntry& p = th::path(0);
    ASSERT_NE(p.lun, nullptr);
    EXPECT_EQ(p.lun->type, QX_LUN_TDISK);
    EXPECT_EQ(p.capacity, p.lun->size);
    EXPECT_EQ(p.sector_size, td->sector_size);
}

const Case kCases[] = {
    {"single15", QX_MODE_SINGLE, 0, QX_VD_SINGLE, QX_VD_SINGLE, 512, 1},
    {"tiered_init0", QX_MODE_TIERED, 0, QX_VD_SINGLE, QX_VD_SINGLE, 512, 1},
    {"tiered_init1", QX_MODE_TIERED, 1, QX_VD_SINGLE, QX_VD_SINGLE, 512, 1},
    {"tiered_init2", QX_MODE_TIERED, 2, QX_VD_SINGLE, QX_VD_SINGLE, 512, 1},
    {"tiered_init6", QX_MODE_TIERED, 6, QX_VD_SINGLE, QX_VD_SINGLE, 512, 1},
    {"tiered_init7", QX_MODE_TIERED, 7, QX_VD_SINGLE, QX_VD_SINGLE, 512, 1},
    {"tiered_init10", QX_MODE_TIERED, 10, QX_VD_SINGLE, QX_VD_SINGLE, 512, 1},
    {"tiered_init11", QX_MODE_TIERED, 11, QX_VD_SINGLE, QX_VD_SINGLE, 512, 1},
    {"tiered_stripe", QX_MODE_TIERED, 0, QX_VD_STRIPE, QX_VD_STRIPE, 512, 2},
    {"tiered_mirror", QX_MODE_TIERED, 0, QX_VD_MIRROR, QX_VD_SINGLE, 512, 2},
    {"tiered_concat", QX_MODE_TIERED, 0, QX_VD_SINGLE, QX_VD_LINEAR, 512, 2},
    {"tiered_4k", QX_MODE_TIERED, 0, QX_VD_SINGLE, QX_VD_SINGLE, 4096, 1},
    {"tiered_4k_stripe", QX_MODE_TIERED, 0, QX_VD_STRIPE, QX_VD_MIRROR, 4096, 2},
    {"copytier48", QX_MODE_COPYTIER, 0, QX_VD_SINGLE, QX_VD_SINGLE, 512, 1},
    {"reserve49", QX_MODE_RESERVE, 0, QX_VD_SINGLE, QX_VD_SINGLE, 512, 1},
    {"copytier48_4k_stripe", QX_MODE_COPYTIER, 0, QX_VD_STRIPE, QX_VD_SINGLE, 4096, 2},
};

INSTANTIATE_TEST_SUITE_P(Modes, RoundTrip, ::testing::ValuesIn(kCases), case_name);

}  // namespace
}  // namespace import_test

namespace import_test {
namespace {

// A read of any metadata record that fails once (a transient media error) is read again at the start-up:
// the member is not given up and the drive comes back whole, whichever member and records it was.
TEST_F(ImportTest, EveryMetadataRecordThatFailsToReadOnceIsReadAgain)
{
    th::Created cr = th::create_drive(two_tier(QX_MODE_TIERED, QX_VD_SINGLE, QX_VD_SINGLE));
    ASSERT_EQ(cr.rc, 0);
    ASSERT_EQ(qx_ddf_update_all(z), 0);
    const Snapshot before = snapshot(z, cr.td);
    const char* const names[] = {"anchor",           "primary header", "controller", "PD data", "PD records",
                                 "VD records",       "VD configuration", "VS log",   "counters", "page map"};
    struct Member {
        th::Member* m;  // the start-up binds the same members again
        std::vector<uint64_t> lbas;  // where each record lies, in the order of `names`
    };
    std::vector<Member> members;
    for (uint32_t p = 0; p < QX_MAX_PDISKS; p++) {
        pdisk* pd = &z->pdisks[p];
        if (pd->status != QX_PD_CONFIGURED || !pd->dev_handle) continue;
        const uint64_t base = pd->ddf_prihdr - pd->ddf_anchor_offset;
        members.push_back({static_cast<th::Member*>(pd->dev_handle),
                           {pd->anchor2_lba - pd->ddf_anchor_offset, base, base + pd->ctrl_off, base + pd->pddata_off,
                            base + pd->pdrec_off, base + pd->vdrec_off, base + pd->vdcfg_off, base + pd->vslog_off,
                            pd->ddf_cnt, pd->ddf_vmap_lba}});
    }
    ASSERT_EQ(members.size(), 2u);
    for (size_t i = 0; i < members.size(); i++) {
        SCOPED_TRACE(testing::Message() << "member " << i);
        sim::FaultInjectStorage* faults = members[i].m->stack.faults.get();
        for (uint64_t lba : members[i].lbas)
            faults->add_rule({sim::IoOp::kRead, lba, lba, sim::IoStatus::kReadError, 0, 0, 1});
        ASSERT_NE(restart(), nullptr);
        const std::vector<uint64_t> fired = faults->fired_by_rule();
        for (size_t r = 0; r < fired.size(); r++) EXPECT_EQ(fired[r], 1u) << names[r] << ": the start-up read it";
        faults->clear_rules();
        const int32_t t = slot_of(z, before.tref);
        ASSERT_GE(t, 0) << "drive not found";
        EXPECT_EQ(diff(before, snapshot(z, &z->tdisks[t])), "");
    }
}

// A read of a metadata record whose bytes come back flipped once (its signature or CRC fails) is read again:
// the member is not given up and the drive comes back whole, whichever record (the anchor, which the start
// searches for, and every record it leads to), whichever byte of it and whichever member.
TEST_F(ImportTest, AMetadataRecordReadFlippedOnceIsReadAgain)
{
    th::Created cr = th::create_drive(two_tier(QX_MODE_TIERED, QX_VD_SINGLE, QX_VD_SINGLE));
    ASSERT_EQ(cr.rc, 0);
    ASSERT_EQ(qx_ddf_update_all(z), 0);
    const Snapshot before = snapshot(z, cr.td);
    struct Record {
        th::Member* m;
        const char* name;
        uint64_t lba;
    };
    std::vector<Record> records;
    for (uint32_t p = 0; p < QX_MAX_PDISKS; p++) {
        pdisk* pd = &z->pdisks[p];
        if (pd->status != QX_PD_CONFIGURED || !pd->dev_handle) continue;
        th::Member* m = static_cast<th::Member*>(pd->dev_handle);
        const uint64_t base = pd->ddf_prihdr - pd->ddf_anchor_offset;
        records.push_back({m, "anchor", pd->ddf_anchor - pd->ddf_anchor_offset});
        records.push_back({m, "primary header", base});
        records.push_back({m, "controller", base + pd->ctrl_off});
        records.push_back({m, "PD records", base + pd->pdrec_off});
        records.push_back({m, "VD records", base + pd->vdrec_off});
        records.push_back({m, "VD config", base + pd->vdcfg_off});
        records.push_back({m, "PD data", base + pd->pddata_off});
        records.push_back({m, "VS log", base + pd->vslog_off});
    }
    ASSERT_EQ(records.size(), 16u);
    // The signature's first byte, and a byte the CRC covers further in.
    for (int64_t byte : {int64_t(0), int64_t(100)}) {
        for (const Record& r : records) {
            SCOPED_TRACE(testing::Message() << "byte " << byte << " of the " << r.name << " at " << r.lba);
            sim::FaultInjectStorage* faults = r.m->stack.faults.get();
            faults->add_rule({sim::IoOp::kRead, r.lba, r.lba, sim::IoStatus::kOk, 0, 0, 1, byte});
            ASSERT_NE(restart(), nullptr);
            EXPECT_EQ(faults->fired_by_rule(), std::vector<uint64_t>{1}) << "the start-up did not read it";
            faults->clear_rules();
            const int32_t t = slot_of(z, before.tref);
            ASSERT_GE(t, 0) << "drive not found";
            EXPECT_EQ(diff(before, snapshot(z, &z->tdisks[t])), "");
        }
    }
}

}  // namespace
}  // namespace import_test
