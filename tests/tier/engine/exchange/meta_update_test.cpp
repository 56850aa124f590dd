// Metadata updates: which members get which records, what a failed write does, and the guard.
#include <gtest/gtest.h>

#include "qx_ddf.h"
#include "qx_pscan.h"
#include "rig.h"

namespace {

using rig::Drive;

class MetaUpdate : public testing::Test {
  protected:
    void SetUp() override {
        d = std::make_unique<Drive>(rig::Options{});
        z = d->z;
        pds = d->pdisks();
    }
    void TearDown() override { d.reset(); }
    std::unique_ptr<Drive> d;
    zid* z = nullptr;
    std::vector<pdisk*> pds;
};

TEST_F(MetaUpdate, CounterRecordRules) {
    z->run = 0;
    uint64_t before = d->counter->ops;
    EXPECT_EQ(update_metadata_cnt(z, d->td, nullptr), 0);
    EXPECT_EQ(d->counter->ops, before);  // nothing written
    z->run = 1;
    pds[0]->ddf_vmap_cnt_disable = 1;  // skipped, not a failure
    d->td->matp = 3;
    EXPECT_EQ(update_metadata_cnt(z, d->td, nullptr), 0);
    qx_cnt_log rec;
    ASSERT_GT(qx_ddf_read_counters(pds[1], &rec, z->ddf_buf), 0);
    EXPECT_EQ(rec.matp, 3u);
    ASSERT_GT(qx_ddf_read_counters(pds[0], &rec, z->ddf_buf), 0);
    EXPECT_NE(rec.matp, 3u);
    pds[0]->ddf_vmap_cnt_disable = 0;
    // The metadata-present switch turned off (set code 33 s=0) skips the member the same way.
    EXPECT_EQ(pds[0]->meta_present, 1u) << "on by default";
    pds[0]->meta_present = 0;
    d->td->matp = 4;
    EXPECT_EQ(update_metadata_cnt(z, d->td, nullptr), 0);
    ASSERT_GT(qx_ddf_read_counters(pds[1], &rec, z->ddf_buf), 0);
    EXPECT_EQ(rec.matp, 4u);
    ASSERT_GT(qx_ddf_read_counters(pds[0], &rec, z->ddf_buf), 0);
    EXPECT_NE(rec.matp, 4u);
    pds[0]->meta_present = 1;
    // A member that cannot be resolved counts; so does a failed write.
    vdisk* slow = &z->vdisks[d->td->vdiskmap[1]];
    uint32_t ref = slow->disk_map[0];
    slow->disk_map[0] = 0x7777;
    EXPECT_EQ(update_metadata_cnt(z, d->td, nullptr), -1);
    slow->disk_map[0] = ref;
    d->members[0]->fail_next(th::Dir::write, -6);
    EXPECT_EQ(update_metadata_cnt(z, d->td, nullptr), -1);
}

// A member of the drive's tier devices that cannot take a staged record (not bound to the drive, no
// metadata) fails the stage, so a page move never goes on with nothing on disk; a member bound to
// another drive is left alone (its map area is that drive's) and changes nothing there.
TEST_F(MetaUpdate, MembersThatCannotTakeAStageCountAsFailed) {
    pdisk* pd = pds[2];
    struct Case {
        const char* name;
        int32_t tnum;
        uint32_t status;
        int32_t failures;  // of the counter record, the word update and the flag setter
    } cases[] = {
        {"unbound member", (int32_t)QX_NONE, QX_PD_CONFIGURED, -1},
        {"member not yet bound", 254, QX_PD_CONFIGURED, -1},
        {"member without metadata", 0, QX_PD_INITIALISED, -1},
        {"another drive's member", 3, QX_PD_CONFIGURED, 0},
    };
    uint32_t tp = 2;
    int64_t word = qx_ddf_read_vmap_entry(pd, tp);
    ASSERT_GE(word, 0);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        pd->tnum = c.tnum;
        pd->status = c.status;
        uint64_t writes = d->members[2]->writes;
        EXPECT_EQ(update_metadata_cnt(z, d->td, nullptr), c.failures);
        uint32_t tier = (uint32_t)qx_tpage_get_tier(d->td, tp), vp = qx_tpage_get_vpage(d->td, tp);
        int32_t rc = qx_ddf_update_vmap_entry(d->td, tp, 1, tier, vp);
        if (c.status == QX_PD_CONFIGURED) EXPECT_EQ(rc, c.failures);
        else EXPECT_EQ(rc, 0);  // the word itself has its place on such a member
        if (c.failures == 0) {
            EXPECT_EQ(qx_ddf_set_vmap_flag(z, d->td, tp, 0), 0);
            EXPECT_EQ(d->members[2]->writes, writes);  // the other drive's member was not touched
        }
        pd->tnum = 0;
        pd->status = QX_PD_CONFIGURED;
        ASSERT_EQ(qx_ddf_update_vmap_entry(d->td, tp, 0, tier, vp), 0);
    }
    EXPECT_EQ(qx_ddf_read_vmap_entry(pd, tp), word);
    EXPECT_EQ(update_metadata_cnt(z, d->td, nullptr), 0);
}

TEST_F(MetaUpdate, FullUpdateCountsAFailedMemberAndGoesOn) {
    z->mode = QX_ENGINE_PASSTHROUGH;
    uint64_t before = d->counter->ops;
    EXPECT_EQ(qx_ddf_update_all(z), QX_ERROR_INVALID);
    EXPECT_EQ(d->counter->ops, before);
    z->mode = QX_ENGINE_TIERING;
    uint32_t w = z->ddf_write, e = pds[1]->ddf_errors;
    d->members[1]->fail_next(th::Dir::write, -6);  // its primary header
    uint32_t writes_other = d->members[2]->writes;
    EXPECT_EQ(qx_ddf_update_all(z), QX_ERROR_MEMBER);  // the walk goes on, and says a member failed
    EXPECT_GT(z->ddf_write, w);
    EXPECT_GT(pds[1]->ddf_errors, e);
    EXPECT_EQ(z->qx_zid_flags & 0x2080, 0x2080u);
    EXPECT_GT(d->members[2]->writes, writes_other + 5);  // the others fully written
    EXPECT_EQ(z->updating_meta, 0u);
    // The drive still imports from its maps after a full update.
    d->crash_and_restart();
    EXPECT_EQ(rig::check_consistent(*d), "");
}

// The scan pass serves each request class with the real writer: the members are written, and a failed
// member shows in the counts rather than as success.
TEST_F(MetaUpdate, ScanPassServesEachRequestClassOnTheMembers) {
    struct Case {
        const char* what;
        void (*request)(zid*, tdisk*);
    };
    const Case cases[] = {
        {"full rewrite", [](zid* zz, tdisk*) { zz->update_meta_full = 1; }},
        {"configuration", [](zid* zz, tdisk*) { zz->update_meta_config = 1; }},
        {"counter record", [](zid* zz, tdisk* t) { zz->update_meta_cnt_tdisk = t->num; }},
        {"drive records", [](zid* zz, tdisk* t) { zz->update_meta_vslog_tdisk = t->num; }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        uint32_t writes = d->members[2]->writes;
        c.request(z, d->td);
        qx_pscan_service_metadata(z);
        EXPECT_GT(d->members[2]->writes, writes);
        EXPECT_EQ(d->td->status, QX_TD_ONLINE);  // the map check after a full rewrite finds every map sound
        EXPECT_EQ(z->update_meta_full, 0);
        EXPECT_EQ(z->update_meta_config, 0);
        EXPECT_EQ(z->update_meta_cnt_tdisk, QX_NONE);
        EXPECT_EQ(z->update_meta_vslog_tdisk, QX_NONE);
    }
    uint32_t errors = pds[1]->ddf_errors;
    d->members[1]->fail_next(th::Dir::write, -6);
    z->update_meta_full = 1;
    qx_pscan_service_metadata(z);
    EXPECT_GT(pds[1]->ddf_errors, errors);
    d->crash_and_restart();
    EXPECT_EQ(rig::check_consistent(*d), "");
}

// The walks over every member show their progress: a title and one mark per member on a quiet engine, a
// line per member above display level 0.
TEST_F(MetaUpdate, MemberWalksShowTheirProgress) {
    auto printed_since = [](size_t from) {
        std::string text;
        std::vector<std::string> lines = th::printed_lines();
        for (size_t i = from; i < lines.size(); i++) text += lines[i];
        return text;
    };
    z->display_lvl = 0;
    size_t from = th::printed_lines().size();
    ASSERT_EQ(qx_ddf_update_pd_records(z, z->ddf_pd_entries), 0);
    EXPECT_NE(printed_since(from).find("  Updating PD Records ...\n"), std::string::npos) << printed_since(from);

    z->display_lvl = 1;
    from = th::printed_lines().size();
    ASSERT_EQ(qx_ddf_update_vd_records(z, z->ddf_vd_entries), 0);
    std::string text = printed_since(from);
    for (pdisk* pd : pds)
        EXPECT_NE(text.find("    Updating VD Records on pDisk[" + std::to_string(pd->num) + "]\n"), std::string::npos) << text;
    EXPECT_EQ(text.find("^"), std::string::npos);
}

TEST_F(MetaUpdate, VdConfigJudgesOnlyItsOwnWrites) {
    uint32_t v = d->td->vdiskmap[1];
    pds[2]->ddf_errors = 3;  // an old failure on a member of the device
    EXPECT_EQ(qx_ddf_update_vd_config(z, v), 0);
    d->members[2]->fail_next(th::Dir::write, -6, 2);  // its PD records (and what follows) fail now
    EXPECT_LT(qx_ddf_update_vd_config(z, v), 0);
    EXPECT_EQ(qx_ddf_update_vd_config(z, 15), -10);
}

TEST_F(MetaUpdate, UnpluggedMemberKeepsEntryOnlyInFullUpdate) {
    pdisk* pd = pds[2];
    uint32_t slot = pd->num;
    pd->status = QX_PD_UNPLUGGED;
    z->pd_order[slot] = 0;
    EXPECT_EQ(qx_ddf_update_all(z), 0);
    ddf_pd_entry* e = static_cast<ddf_pd_entry*>(z->ddf_pd_entries);
    ddf_pd_entry empty;
    qx_ddf_init_pd_entry(&empty);
    EXPECT_NE(memcmp(&e[slot], &empty, sizeof empty), 0);
    EXPECT_EQ(qx_ddf_update_global_config(z), 0);
    EXPECT_EQ(memcmp(&e[slot], &empty, sizeof empty), 0);
}

TEST_F(MetaUpdate, BookPartitionAndUnplug) {
    uint32_t v = d->td->vdiskmap[1];
    pdisk* pd = pds[2];
    pd->free_size = 100;
    pd->cfg_size = 0;
    z->vdisks[v].disk_size[0] = 40;
    EXPECT_EQ(qx_ddf_book_partition(z, v, pd, 0), 0);
    EXPECT_EQ(pd->vdisk_seqnum, 0);
    EXPECT_EQ(pd->cfg_size, 40u);
    EXPECT_EQ(pd->free_size, 60u);
    z->vdisks[v].disk_size[0] = 1000;  // larger than what is left: clamps at 0
    EXPECT_EQ(qx_ddf_book_partition(z, v, pd, 0), 0);
    EXPECT_EQ(pd->free_size, 0u);
    EXPECT_EQ(qx_ddf_book_partition(z, d->td->vdiskmap[0], pd, 0), -1);
    EXPECT_EQ(pd->vdisk_seqnum, -1);
    EXPECT_EQ(qx_ddf_unplug_pdisk(z, nullptr), -1);
    // An unplugged member leaves the configuration by the forced removal: a drive that cannot go on without
    // it fails (the root unmounts a drive that misses a member by default).
    EXPECT_EQ(qx_ddf_unplug_pdisk(z, pd), 0);
    EXPECT_EQ(pd->status, QX_PD_UNPLUGGED);
    EXPECT_EQ(d->td->status, QX_TD_FAILED);
}

TEST_F(MetaUpdate, GuardKeepsUpdatesApart) {
    ASSERT_TRUE(qx_meta_guard_enter(z, 0));
    EXPECT_FALSE(qx_meta_guard_enter(z, 5));  // a second user waits a little, then reports busy
    uint64_t before = d->counter->ops;
    EXPECT_EQ(qx_ddf_update_vslog(z, d->td), QX_ERROR_BUSY);
    EXPECT_EQ(d->counter->ops, before);
    qx_meta_guard_leave(z);
    EXPECT_EQ(qx_ddf_update_vslog(z, d->td), 0);
    EXPECT_EQ(z->meta_guard, 0u);
}

}  // namespace

namespace {

TEST_F(MetaUpdate, ClearMetaZerosAnchorAreaAndHeaderArea) {
    pdisk* pd = pds[2];
    auto& m = d->members[2];
    // Something to erase: fill the area below the anchor and the primary header area.
    std::vector<uint8_t> ones(512, 0xA5);
    for (uint64_t s = 0; s < 48; s++) m->write(pd->ddf_anchor - s, ones.data(), 512);
    for (uint64_t s = 0; s < 25; s++) m->write(pd->ddf_prihdr + s, ones.data(), 512);
    pd->status = QX_PD_UNPLUGGED;
    uint32_t w = m->writes;
    EXPECT_EQ(qx_ddf_clear_meta(z, pd, 0), 0);  // refused without the force switch
    EXPECT_EQ(m->writes, w);
    pd->status = QX_PD_CONFIGURED;
    const uint64_t anchor = pd->ddf_anchor, prihdr = pd->ddf_prihdr;  // the erased entry forgets its layout
    EXPECT_EQ(qx_ddf_clear_meta(z, pd, 0), 512);
    std::vector<uint8_t> s(512);
    for (uint64_t k = 0; k < 48; k++) {
        m->read(anchor - k, s.data(), 512);
        EXPECT_EQ(s, std::vector<uint8_t>(512, 0)) << "anchor - " << k;
    }
    for (uint64_t k = 0; k < 25; k++) {
        m->read(prihdr + k, s.data(), 512);
        EXPECT_EQ(s, std::vector<uint8_t>(512, 0)) << "header + " << k;
    }
    EXPECT_EQ(z->pd_order[pd->num], 0u);
}

TEST_F(MetaUpdate, ClearLowLbaAndInitPdisk) {
    pdisk* pd = pds[2];
    auto& m = d->members[2];
    size_t before = m->write_lbas.size();
    EXPECT_EQ(qx_ddf_clear_low_lba(z, pd, 16), 16 * 512);
    EXPECT_EQ(m->write_lbas.size() - before, 1u);
    before = m->write_lbas.size();
    EXPECT_EQ(qx_ddf_clear_low_lba(z, pd, 600), 600 * 512 - 2 * 0x20000);  // the last piece's bytes
    EXPECT_EQ(m->write_lbas.size() - before, 3u);                            // pieces of at most 128 KiB
    // A member not larger than the metadata reserve: -7 and nothing written.
    uint64_t raw = pd->raw_size;
    pd->raw_size = z->default_max_metadata_size >> pd->addr_shift;
    uint32_t w = m->writes;
    EXPECT_EQ(qx_ddf_init_pdisk(z, pd), QX_ERROR_RANGE);
    EXPECT_EQ(m->writes, w);
    pd->raw_size = raw;
    EXPECT_EQ(qx_ddf_init_pdisk(z, pd), 0);
    EXPECT_EQ(pd->status, QX_PD_INITIALISED);
    EXPECT_EQ(pd->config, (uint32_t)QX_VD_SINGLE);
}

}  // namespace

namespace {

// A management read of the maps (the drive check reads each member's anchor into the root's staging
// buffer) that starts while the scan pass writes a counter record waits for the write to finish: the
// record reaches every member whole and the check then runs.
TEST(MetaGuard, ManagementReadWaitsForAScanPassUpdate) {
    rig::Machine machine;
    Drive d(rig::Options{});
    zid* z = d.z;
    tdisk* td = d.td;
    int32_t clean_rc = qx_ddf_vmap_check_tdisk(td, 0);
    std::atomic<bool> go{false}, fired{false};
    std::atomic<int32_t> check_rc{1};
    sim::ThreadId mgmt = sim::spawn([&] {
        while (!go) sim::run_for(10000);  // 1 ms
        check_rc = qx_ddf_vmap_check_tdisk(td, 0);
    });
    d.counter->hook = [&](uint64_t) {
        if (fired.exchange(true)) return;
        go = true;
        sim::run_for(50 * 10000);  // the command runs while this write is in flight
    };
    td->matp = 5;
    td->mavp = 1;
    EXPECT_EQ(update_metadata_cnt(z, td, nullptr), 0);
    d.counter->hook = nullptr;
    ASSERT_TRUE(sim::join(mgmt));
    EXPECT_TRUE(fired);
    EXPECT_EQ(check_rc.load(), clean_rc);
    for (pdisk* pd : d.pdisks()) {
        std::vector<uint8_t> buf(QX_DDF_BUF_BYTES);
        th::port_knows(buf);
        qx_cnt_log rec;
        ASSERT_GT(qx_ddf_read_counters(pd, &rec, buf.data()), 0) << "pdisk " << pd->num;
        EXPECT_EQ(rec.matp, 5u) << "pdisk " << pd->num;
        EXPECT_EQ(rec.mavp, 1u) << "pdisk " << pd->num;
    }
}

// Every map entry point takes the guard: while someone holds it each answers busy and touches nothing.
TEST(MetaGuard, MapEntryPointsAnswerBusyWhileHeld) {
    rig::Machine machine;
    Drive d(rig::Options{});
    zid* z = d.z;
    tdisk* td = d.td;
    pdisk* pd = d.pdisks()[0];
    uint32_t tier = (uint32_t)qx_tpage_get_tier(td, 2), vp = qx_tpage_get_vpage(td, 2);
    ASSERT_TRUE(qx_meta_guard_enter(z, 0));
    uint64_t ops = d.counter->ops;
    EXPECT_EQ(qx_ddf_vmap_check_tdisk(td, 0), QX_ERROR_BUSY);
    EXPECT_EQ(qx_ddf_write_tdisk_vmaps(td), QX_ERROR_BUSY);
    EXPECT_EQ(qx_read_metadata_vmap(td, pd), QX_ERROR_BUSY);
    EXPECT_EQ(qx_ddf_update_vmap_entry(td, 2, 1, tier, vp), QX_ERROR_BUSY);
    EXPECT_EQ(qx_ddf_set_vmap_flag(z, td, 2, 1), QX_ERROR_BUSY);
    EXPECT_EQ(d.counter->ops, ops);
    qx_meta_guard_leave(z);
    EXPECT_EQ(qx_ddf_update_vmap_entry(td, 2, 1, tier, vp), 0);
    EXPECT_EQ(qx_ddf_set_vmap_flag(z, td, 2, 0), 0);
    EXPECT_EQ(qx_ddf_write_tdisk_vmaps(td), 0);
    EXPECT_EQ(z->meta_guard, 0u);
    EXPECT_EQ(rig::check_consistent(d), "");
}

}  // namespace
