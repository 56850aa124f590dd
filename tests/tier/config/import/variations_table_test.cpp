// Start-up over members that were cloned, re-labelled, flagged or marked: each row damages the members of
// one drive while the first engine runs, then a new engine starts on the same members. Whatever a row
// does, no drive is left with its page-map lock taken.
#include <cstring>
#include <functional>

#include "import_fixture.h"
#include "qx_ddf_io.h"
#include "qx_ddf_vmap.h"
#include "qx_quiesce.h"
#include "qx_vmap.h"

namespace import_test {
namespace {

constexpr uint32_t kCloneSlot = 20;  // first device number given to a clone, after every real member
constexpr uint32_t kClonesBeyondMap = QX_MAX_VDISK_MEMBERS + 1;
constexpr uint16_t kOtherVendor = 0x1000;
constexpr uint32_t kSpareEntry = 100;  // a PD entry no real member uses
constexpr uint32_t kStatusRefMissing = 3;  // the scan's verdict on a member its own PD entries do not name once

class Rig : public ImportTest {
  public:
    th::Created created;
    Snapshot before;
    uint32_t tref = 0;
    uint32_t marked = 0;  // the slot of the member a row damaged or cloned

    void make(uint32_t mode, uint32_t fast, uint32_t members_per_tier) {
        th::CreateDesc d = two_tier(mode, fast, QX_VD_SINGLE, 512, members_per_tier);
        if (mode == QX_MODE_SINGLE) d.tier[1].members.clear();
        created = th::create_drive(d);
        ASSERT_EQ(created.rc, 0);
        ASSERT_EQ(qx_ddf_update_all(z), 0);
        tref = created.td->tref;
        before = snapshot(z, created.td);
    }
    pdisk* fast_member(uint32_t i) { return qx_get_pdisk_ptr(z, &z->vdisks[created.td->vdiskmap[0]], i); }
    tdisk* drive() {
        int32_t t = slot_of(z, tref);
        return t < 0 ? nullptr : &z->tdisks[t];
    }
    const vdisk* fast_tier(tdisk* td) { return qx_get_tier_vdisk_ptr(z, td, 0); }
    // The host's device in `slot`.
    th::Device* device(uint32_t slot) {
        for (auto& d : th::devices())
            if (d.desc.device_number == slot) return &d;
        return nullptr;
    }
    // The same storage shown to the host once more under another device number: a byte-for-byte clone.
    void plug_clone(uint32_t of_slot, uint32_t as_slot) {
        th::Device* d = device(of_slot);
        ASSERT_NE(d, nullptr);
        qx_device_desc desc = d->desc;
        desc.device_number = as_slot;
        th::plug_device(d->member, desc);
    }
    // Rewrites the member's PD entry table after `edit` changed it.
    void edit_pd_entries(pdisk* pd, const std::function<void(ddf_pd_entry*)>& edit) {
        std::vector<ddf_pd_entry> e(DDF_MAX_PD_ENTRIES);
        ASSERT_GE(qx_ddf_read_pd_records(z, pd, z->ddf_buf, e.data()), 0);
        edit(e.data());
        ASSERT_GE(qx_ddf_write_pd_records(z, pd, z->ddf_buf, e.data()), 0);
    }
    bool drive_intact() {
        tdisk* td = drive();
        if (!td || td->status == QX_TD_FAILED) return false;
        std::string d = diff(before, snapshot(z, td));
        EXPECT_EQ(d, "");
        return d.empty();
    }
};

struct Row {
    const char* name;
    uint32_t mode, fast, members_per_tier;
    std::function<void(Rig&)> damage;  // on the first engine
    std::function<void(Rig&)> expect;  // on the engine started after it
};

// A member whose PD data names a ref already entered for another member is refused.
void expect_clone_refused(Rig& r, uint32_t slot) {
    const pdisk& c = r.z->pdisks[slot];
    EXPECT_EQ(c.status, QX_PD_ERROR_FAILED) << "slot " << slot;
    EXPECT_EQ(c.config, QX_FAILED);
    EXPECT_EQ(c.ddf_bad_ref, 1u);
    EXPECT_EQ(r.z->pd_order[slot], 0u);
}

// A member whose own ref is not exactly once in its PD entries keeps the scan's verdict (3); its tier
// device then lacks a member and fails like one with a member unplugged, and with it the drive.
void expect_member_unreferenced(Rig& r, const char* message) {
    EXPECT_EQ(r.z->pdisks[r.marked].status, kStatusRefMissing);
    EXPECT_TRUE(th::printed(message));
    EXPECT_TRUE(th::printed("1 disks found, but 2 required to form vdisk"));
    tdisk* td = r.drive();
    ASSERT_NE(td, nullptr);
    EXPECT_EQ(td->status, QX_TD_FAILED);
    for (uint32_t v = 0; v < QX_MAX_VDISKS; v++) {
        if (r.z->vdisks[v].vref != r.before.tier[0].vref) continue;
        EXPECT_EQ(r.z->vdisks[v].status, QX_VD_STATUS_FAILED);
    }
}

const Row kRows[] = {
    {"NothingMissingOnAWholeDrive", QX_MODE_TIERED, QX_VD_STRIPE, 3, [](Rig&) {},
     [](Rig& r) {
         // Members sit at PD entries 0-3 and member positions 0-2: no position reads as absent or twice.
         EXPECT_EQ(r.z->nump_missing, 0u);
         for (uint32_t p = 0; p < 4; p++) EXPECT_EQ(r.z->pdisks[p].ddf_dup, 0u) << "pdisk " << p;
         EXPECT_TRUE(th::printed("No missing drives found"));
         EXPECT_TRUE(r.drive_intact());
     }},
    {"ClonedMemberRefused", QX_MODE_TIERED, QX_VD_MIRROR, 2,
     [](Rig& r) {
         r.marked = r.fast_member(0)->num;
         r.plug_clone(r.marked, kCloneSlot);
     },
     [](Rig& r) {
         expect_clone_refused(r, kCloneSlot);
         uint32_t holders = 0;
         for (uint32_t p = 0; p < QX_MAX_PDISKS; p++) holders += r.z->pd_order[p] == r.z->pdisks[r.marked].ref;
         EXPECT_EQ(holders, 1u) << "one member per ref";
         EXPECT_EQ(r.z->pdisks[r.marked].status, QX_PD_CONFIGURED) << "the member scanned first keeps it";
         EXPECT_TRUE(th::printed("refused: pdisk ref"));
         tdisk* td = r.drive();
         ASSERT_NE(td, nullptr);
         EXPECT_EQ(r.fast_tier(td)->numpdisks_found, 2u);
         EXPECT_TRUE(r.drive_intact());
     }},
    {"ClonesBeyondTheMemberMap", QX_MODE_TIERED, QX_VD_MIRROR, 2,
     [](Rig& r) {
         for (uint32_t i = 0; i < kClonesBeyondMap; i++) r.plug_clone(r.fast_member(1)->num, kCloneSlot + i);
     },
     [](Rig& r) {
         for (uint32_t i = 0; i < kClonesBeyondMap; i++) expect_clone_refused(r, kCloneSlot + i);
         tdisk* td = r.drive();
         ASSERT_NE(td, nullptr);
         EXPECT_EQ(r.fast_tier(td)->numpdisks_found, 2u);
         EXPECT_TRUE(r.drive_intact());
     }},
    {"RefTwiceInItsOwnPdEntries", QX_MODE_TIERED, QX_VD_MIRROR, 2,
     [](Rig& r) {
         pdisk* pd = r.fast_member(1);
         r.marked = pd->num;
         uint32_t ref = pd->ref;
         r.edit_pd_entries(pd, [&](ddf_pd_entry* e) {
             int32_t own = -1;
             for (uint32_t i = 0; i < DDF_MAX_PD_ENTRIES; i++)
                 if (e[i].ref == ref) own = (int32_t)i;
             ASSERT_GE(own, 0);
             e[kSpareEntry] = e[own];
         });
     },
     [](Rig& r) { expect_member_unreferenced(r, "*** DDF pdisk_ref"); }},
    {"OwnRefMissingFromItsPdEntries", QX_MODE_TIERED, QX_VD_MIRROR, 2,
     [](Rig& r) {
         pdisk* pd = r.fast_member(1);
         r.marked = pd->num;
         uint32_t ref = pd->ref;
         r.edit_pd_entries(pd, [&](ddf_pd_entry* e) {
             for (uint32_t i = 0; i < DDF_MAX_PD_ENTRIES; i++)
                 if (e[i].ref == ref) memset(&e[i], 0xFF, sizeof e[i]);
         });
     },
     [](Rig& r) { expect_member_unreferenced(r, "not found"); }},
    {"ForeignControllerRecord", QX_MODE_TIERED, QX_VD_MIRROR, 2,
     [](Rig& r) {
         pdisk* pd = r.fast_member(1);
         r.marked = pd->num;
         ASSERT_GE(qx_ddf_read_controller(r.z, pd, r.z->ddf_buf), 0);
         auto* c = static_cast<ddf_controller*>(r.z->ddf_controller);
         c->vendor_id = kOtherVendor;
         c->device_id = 0x1234;
         ASSERT_GE(qx_ddf_write_controller(r.z, pd, r.z->ddf_buf), 0);
     },
     [](Rig& r) {
         EXPECT_EQ(r.z->pdisks[r.marked].foreign, 1);
         EXPECT_EQ(r.z->nump_foreign, 1u);
         EXPECT_EQ(r.z->foreign_vendor_id, kOtherVendor);
         EXPECT_TRUE(th::printed("Scanning Extended DDF Region"));
     }},
    {"FlaggedEntriesRecovered", QX_MODE_TIERED, QX_VD_MIRROR, 2,
     [](Rig& r) { ASSERT_EQ(qx_ddf_set_vmap_flag(r.z, r.created.td, 0, QX_VMAP_FLAG), 0); },
     [](Rig& r) {
         tdisk* td = r.drive();
         ASSERT_NE(td, nullptr);
         EXPECT_TRUE(th::printed("exchange cut off"));
         EXPECT_TRUE(th::printed("reset tpage 0 vmap flag"));
         EXPECT_TRUE(r.drive_intact());
         EXPECT_EQ(qx_stat_get(td->on), 1u) << "the copies agree after the recovery";
         th::clear_printed();
         ASSERT_NE(r.restart(), nullptr);
         EXPECT_FALSE(th::printed("vmap flags are set")) << "the flag is gone from every copy";
     }},
    {"CorruptCopyBeyondTheLoadChecks", QX_MODE_TIERED, QX_VD_MIRROR, 2,
     [](Rig& r) {
         // The load reads the first fast member's copy and checks one more; the slow member's copy is
         // first looked at by the verification.
         pdisk* slow = qx_get_pdisk_ptr(r.z, &r.z->vdisks[r.created.td->vdiskmap[1]], 0);
         th::Device* d = r.device(slow->num);
         ASSERT_NE(d, nullptr);
         std::vector<uint8_t> s(512);
         d->member->read(slow->ddf_vmap_lba, s.data(), s.size());
         s[3] ^= 0x20;  // word 0 names another vpage
         d->member->write(slow->ddf_vmap_lba, s.data(), s.size());
     },
     [](Rig& r) {
         // Not whole (two tPages on one page), the copy is rewritten from a whole one, as a copy torn by a
         // cut map rewrite would be: the copies agree again and promotion stays on.
         tdisk* td = r.drive();
         ASSERT_NE(td, nullptr);
         EXPECT_TRUE(r.drive_intact()) << "loaded from a clean copy";
         EXPECT_TRUE(th::printed("page map copies disagree"));
         pdisk* slow = qx_get_pdisk_ptr(r.z, &r.z->vdisks[td->vdiskmap[1]], 0);
         EXPECT_TRUE(th::printed("page map and entry of pDisk[" + std::to_string(slow->num) + "] rewritten"));
         EXPECT_EQ(qx_ddf_vmap_validate(td, slow, 0), 0);
         EXPECT_EQ(qx_stat_get(td->on), 1u);
         EXPECT_FALSE(th::printed("turned promotes off on t="));
     }},
    {"LinearMigrationRestarts", QX_MODE_SINGLE, QX_VD_SINGLE, 1,
     [](Rig& r) {
         r.created.td->linear_mode = QX_MIGRATION_RUNNING;
         ASSERT_EQ(qx_ddf_update_all(r.z), 0);
     },
     [](Rig& r) {
         tdisk* td = r.drive();
         ASSERT_NE(td, nullptr);
         EXPECT_EQ(td->linear_mode, QX_MIGRATION_RUNNING);
         EXPECT_TRUE(th::printed("Linear migrate set to restart: total pages to move"));
     }},
    {"ClearMetadataErasesEveryMember", QX_MODE_TIERED, QX_VD_MIRROR, 2,
     [](Rig&) { th::set_start_params([](zid* z) { z->clear_metadata = 1; }); },
     [](Rig& r) {
         EXPECT_EQ(th::count_printed("clear_metadata flag set - erasing DDF anchor"), 3u);
         EXPECT_EQ(r.z->clear_metadata, 0u);
         EXPECT_EQ(r.drive(), nullptr);
         th::set_start_params(nullptr);
         th::clear_printed();
         ASSERT_NE(r.restart(), nullptr);
         EXPECT_EQ(th::count_printed("No valid DDF header found"), 3u) << "blank members at the next start";
         EXPECT_EQ(r.drive(), nullptr);
     }},
};

void PrintTo(const Row& row, std::ostream* os) { *os << row.name; }

class VariationRows : public Rig, public ::testing::WithParamInterface<Row> {};

TEST_P(VariationRows, Outcome) {
    const Row& row = GetParam();
    make(row.mode, row.fast, row.members_per_tier);
    if (HasFatalFailure()) return;
    row.damage(*this);
    if (HasFatalFailure()) return;
    th::clear_printed();
    ASSERT_NE(restart(), nullptr);
    row.expect(*this);
    for (uint32_t t = 0; t < QX_MAX_TDISKS; t++) {
        if (!qx_ddf_ref_valid(z->tdisks[t].tref)) continue;
        EXPECT_EQ(z->tdisks[t].vmap_lock, 0) << "tdisk " << t;
    }
}

INSTANTIATE_TEST_SUITE_P(Start, VariationRows, ::testing::ValuesIn(kRows),
                         [](const ::testing::TestParamInfo<Row>& i) { return std::string(i.param.name); });

}  // namespace
}  // namespace import_test
