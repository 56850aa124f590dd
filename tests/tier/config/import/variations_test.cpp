// What the start-up makes of members that are missing, damaged, marked or foreign: each row a situation
// and its outcome.
#include <cstring>

#include "import_fixture.h"
#include "qx_ddf_io.h"
#include "qx_pqueue.h"
#include "qx_pscan.h"
#include "qx_quiesce.h"
#include "qx_teardown.h"
#include "qx_vmap.h"

namespace import_test {
namespace {

class Variations : public ImportTest {
  public:
    th::Created created;
    // A tiered drive over a two-member fast tier (mode `fast`) and a single slow member, metadata written.
    void make(uint32_t mode = QX_MODE_TIERED, uint32_t fast = QX_VD_MIRROR) {
        th::CreateDesc d = two_tier(mode, fast, QX_VD_SINGLE, 512, 2);
        created = th::create_drive(d);
        ASSERT_EQ(created.rc, 0);
        ASSERT_EQ(qx_ddf_update_all(z), 0);
    }
    pdisk* fast_member(uint32_t i) { return qx_get_pdisk_ptr(z, &z->vdisks[created.td->vdiskmap[0]], i); }
    tdisk* found(uint32_t tref) {
        int32_t t = slot_of(z, tref);
        return t < 0 ? nullptr : &z->tdisks[t];
    }
    // Drops the host's device in slot `slot` before the next start; `plug` gives it back.
    std::vector<th::Device> unplugged;
    void unplug(uint32_t slot) {
        auto& d = th::devices();
        for (size_t i = 0; i < d.size(); i++)
            if (d[i].desc.device_number == slot) {
                unplugged.push_back(d[i]);
                d.erase(d.begin() + (long)i);
                return;
            }
    }
    void plug() {
        for (const th::Device& d : unplugged) th::devices().push_back(d);
        unplugged.clear();
    }
};

TEST_F(Variations, MissingStripeMemberFailsTierDeviceAndDriveLockReleased) {
    make(QX_MODE_TIERED, QX_VD_STRIPE);
    uint32_t tref = created.td->tref;
    unplug(fast_member(1)->num);
    ASSERT_NE(restart(), nullptr);
    tdisk* td = found(tref);
    ASSERT_NE(td, nullptr);
    EXPECT_EQ(td->status, QX_TD_FAILED);
    EXPECT_EQ(td->vmap_lock, 0) << "a failed import leaves page-map commands allowed";
    bool failed_vdisk = false;
    for (uint32_t v = 0; v < QX_MAX_VDISKS; v++) failed_vdisk |= z->vdisks[v].status == QX_VD_STATUS_FAILED;
    EXPECT_TRUE(failed_vdisk);
    EXPECT_TRUE(th::printed("disks found, but 2 required to form vdisk"));
    EXPECT_EQ(th::path(0).lun, nullptr) << "a failed drive is not shown";
}

// A stand-alone tier device whose members agree comes back whole; one whose member is not here at all
// fails as before. Only a member that is here and does not record the device makes the start-up refuse it
// (a cut inside its creation: the management crash matrix covers that).
TEST_F(Variations, StandaloneTierDeviceMissingAMemberFailsAndIsNotRefused) {
    th::CreateTier t;
    t.mode = QX_VD_MIRROR;
    t.members = {member(64), member(64)};
    int32_t v = th::create_tier(t, 0, (uint32_t)kMiB);
    ASSERT_GE(v, 0);
    ASSERT_EQ(qx_ddf_update_all(z), 0);
    const uint32_t vref = z->vdisks[v].vref;
    const uint32_t second = qx_get_pdisk_ptr(z, &z->vdisks[v], 1)->num;
    auto find = [&]() -> vdisk* {
        int32_t k = qx_find_vdisk_by_ref(z, vref);
        return k >= 0 && k < (int32_t)QX_MAX_VDISKS ? &z->vdisks[k] : nullptr;
    };
    ASSERT_NE(restart(), nullptr);
    ASSERT_NE(find(), nullptr);
    EXPECT_EQ(find()->status, QX_VD_STATUS_OK);
    EXPECT_EQ(find()->nump, 2u);

    unplug(second);
    ASSERT_NE(restart(), nullptr);
    ASSERT_NE(find(), nullptr) << "a device missing a member is kept, failed";
    EXPECT_EQ(find()->status, QX_VD_STATUS_FAILED);
    EXPECT_TRUE(th::printed("1 disks found, but 2 required to form vdisk"));
    EXPECT_FALSE(th::printed("refused"));
}

TEST_F(Variations, CopyTierWithoutItsFastTierRunsDegraded) {
    th::CreateDesc d = two_tier(QX_MODE_COPYTIER, QX_VD_SINGLE, QX_VD_SINGLE);
    created = th::create_drive(d);
    ASSERT_EQ(created.rc, 0);
    ASSERT_EQ(qx_ddf_update_all(z), 0);
    uint32_t tref = created.td->tref;
    unplug(fast_member(0)->num);
    ASSERT_NE(restart(), nullptr);
    tdisk* td = found(tref);
    ASSERT_NE(td, nullptr);
    EXPECT_EQ(td->status, QX_TD_DEGRADED);
    EXPECT_EQ(td->init, 8u);
    EXPECT_EQ(td->vmap_lock, 0);

    // Its records rewritten while it runs so (a page copy, a setting, another drive's change): the slow
    // member's entry still names the fast device, so the start with the fast member back takes both.
    ASSERT_EQ(qx_ddf_update_all(z), 0);
    plug();
    ASSERT_NE(restart(), nullptr);
    td = found(tref);
    ASSERT_NE(td, nullptr);
    EXPECT_EQ(td->status, QX_TD_ONLINE) << "the drive rewritten without its fast tier is not found whole again";
    EXPECT_NE(td->vdiskmap[0], QX_NONE);
    EXPECT_FALSE(th::printed("a change of size was cut off"));
}

TEST_F(Variations, MemberWithMapsDisabledIsNeverReadForMaps) {
    make();
    fast_member(0)->ddf_vmap_cnt_disable = 1;
    ASSERT_EQ(qx_ddf_update_all(z), 0);
    uint32_t tref = created.td->tref;
    uint32_t slot = fast_member(0)->num;
    ASSERT_NE(restart(), nullptr);
    tdisk* td = found(tref);
    ASSERT_NE(td, nullptr);
    EXPECT_EQ(td->status, QX_TD_OFFLINE == td->status ? QX_TD_OFFLINE : QX_TD_ONLINE);
    EXPECT_EQ(z->pdisks[slot].ddf_vmap_cnt_disable, 1u);
    EXPECT_EQ(z->pdisks[slot].vm_rd_ios, 0u) << "no map or counter read from it";
    EXPECT_TRUE(th::printed("skip loading from pdisk"));
}

TEST_F(Variations, CorruptMapCopyOnOneMemberIsRepairedFromTheOther) {
    make();
    Snapshot before = snapshot(z, created.td);
    pdisk* second = fast_member(1);
    auto& devs = th::devices();
    std::shared_ptr<th::Member> m;
    for (auto& d : devs)
        if (d.desc.device_number == second->num) m = d.member;
    ASSERT_TRUE(m);
    uint64_t lba = second->ddf_vmap_lba;
    std::vector<uint8_t> s(512);
    m->read(lba, s.data(), 512);
    s[3] ^= 0x20;  // word 0: another vpage on the same tier
    m->write(lba, s.data(), 512);
    ASSERT_NE(restart(), nullptr);
    tdisk* td = found(before.tref);
    ASSERT_NE(td, nullptr);
    EXPECT_EQ(diff(before, snapshot(z, td)), "") << "the map comes from the clean copy";
    EXPECT_NE(td->status, QX_TD_FAILED);
    m->read(lba, s.data(), 512);
    uint32_t w0 = (uint32_t)s[0] << 24 | s[1] << 16 | s[2] << 8 | s[3];
    EXPECT_EQ(w0, (uint32_t)(before.map[0] & 0x0FFFFFFF) << 4 | (before.map[0] >> 28) << 1) << "copy rewritten";
}

TEST_F(Variations, DetachMigrationRestarts) {
    make();
    created.td->detach_mode = QX_MIGRATION_RUNNING;
    ASSERT_EQ(qx_ddf_update_all(z), 0);
    uint32_t tref = created.td->tref;
    ASSERT_NE(restart(), nullptr);
    tdisk* td = found(tref);
    ASSERT_NE(td, nullptr);
    EXPECT_EQ(td->detach_mode, QX_MIGRATION_RUNNING);
    EXPECT_TRUE(th::printed("Migrate set to restart: total pages to move"));
}

TEST_F(Variations, ForeignPartitionsOverAConfiguredMemberMakeItPassThrough) {
    make();
    pdisk* pd = fast_member(0);
    uint32_t slot = pd->num;
    std::shared_ptr<th::Member> m;
    for (auto& d : th::devices())
        if (d.desc.device_number == slot) m = d.member;
    std::vector<uint8_t> mbr(512, 0);
    mbr[446 + 4] = 0x07;  // NTFS
    mbr[446 + 8] = 0x00;
    mbr[446 + 9] = 0x08;
    mbr[446 + 12] = 0x00;
    mbr[446 + 13] = 0x10;
    mbr[510] = 0x55;
    mbr[511] = 0xAA;
    m->write(0, mbr.data(), 512);
    ASSERT_NE(restart(), nullptr);
    EXPECT_EQ(z->pdisks[slot].legacy, QX_LEGACY_FOREIGN);
    EXPECT_EQ(z->pdisks[slot].passthru, 1);
    EXPECT_EQ(z->pdisks[slot].status, QX_PD_BOUND);
    EXPECT_TRUE(th::printed("stale DDF detected on a pdisk"));
}

TEST_F(Variations, DeviceNumberBeyondTheTableIsRefused) {
    auto m = member(8);
    qx_device_desc d = {};
    d.device_number = QX_MAX_PDISKS;
    d.sector_size = d.phys_sector_size = d.logical_sector_size = 512;
    d.sectors = m->sectors;
    d.bytes = m->sectors * 512;
    d.handle = m.get();
    th::plug_device(m, d);
    ASSERT_NE(restart(), nullptr);
    EXPECT_EQ(z->nump, 0);
    EXPECT_TRUE(th::printed("has no member slot"));
}

TEST_F(Variations, NoMembersStartsWithEveryDriveSlotFree) {
    ASSERT_NE(restart(), nullptr);
    EXPECT_TRUE(th::printed("Scanning 0 disk(s)"));
    for (uint32_t t = 0; t < QX_MAX_TDISKS; t++) EXPECT_EQ(z->tdisks[t].status, QX_TD_UNCONFIGURED);
    EXPECT_EQ(z->init_complete, 1);
}

// Engine mode 15 (set code 5) and the configuration imported again (set code 97): each member n becomes
// drive n, named "Quolbex pDisk<n>", and its host LUN shows the member's own vendor, product, revision and
// serial texts.
TEST_F(Variations, PassThroughModeShowsEachMemberAsItsOwnDrive) {
    make();
    z->mode = QX_ENGINE_PASSTHROUGH;
    ASSERT_EQ(qx_reset_and_rescan(z, 1, 1, 0), 0);
    ASSERT_EQ(z->luns, z->nump);
    for (uint32_t n = 0; n < z->nump; n++) {
        SCOPED_TRACE(n);
        const tdisk* td = &z->tdisks[n];
        const pdisk* pd = &z->pdisks[n];
        const std::string name = "Quolbex pDisk" + std::to_string(n);
        EXPECT_EQ(std::string(td->name, sizeof td->name), name + std::string(sizeof td->name - name.size(), ' '));
        ASSERT_LT(td->lun, QX_MAX_HLUNS);
        const hlun* e = &z->hluns[td->lun];
        EXPECT_EQ(std::string(e->name, sizeof e->name), std::string(td->name, sizeof td->name));
        const th::PathEntry* shown = nullptr;
        for (uint32_t p = 0; p < QX_MAX_HLUNS; p++)
            if (th::path(p).lun == e) shown = &th::path(p);
        ASSERT_NE(shown, nullptr);
        EXPECT_EQ(shown->vendor, std::string(pd->vendor, 8));
        EXPECT_EQ(shown->product, std::string(pd->product, 16));
        EXPECT_EQ(shown->revision, std::string(pd->rev, 4));
        EXPECT_EQ(shown->serial, std::string(pd->serialnum, 8));
    }
}

// The tiering switch of the members' VS logs is the global switch the scan obeys once a drive is imported:
// stored off, the start-up leaves promotion off and a hot slow page stays where it is; stored on again, the
// rescan of set code 97 turns promotion back on and the page moves.
class StoredTiering : public Variations {
  public:
    void store(uint32_t tiering) {
        std::vector<tdentry> entries(DDF_MAX_TDENTRIES);
        for (uint32_t p = 0; p < QX_MAX_PDISKS; p++) {
            pdisk* pd = &z->pdisks[p];
            if (pd->status != QX_PD_CONFIGURED) continue;
            ASSERT_GE(qx_ddf_read_vslog(z, pd, z->ddf_buf, entries.data()), 0) << p;
            static_cast<ddf_vslog*>(z->ddf_vslog)->tiering = tiering;
            ASSERT_GE(qx_ddf_write_vslog(z, pd, z->ddf_buf, entries.data()), 0) << p;
        }
    }
    // A slow page made hot by host reads through the drive's LUN, then the scan ticks as the host's timer runs
    // them: whether the page reached the fast tier.
    bool hot_page_promoted(uint32_t tref) {
        tdisk* td = found(tref);
        EXPECT_NE(td, nullptr);
        if (!td) return false;
        EXPECT_EQ(td->status, QX_TD_ONLINE);
        qx_set_tdisk_promotes(td, 1);  // the drive's own switch on: only the global one decides
        uint32_t slow = 0;
        while (slow < td->pages && qx_tpage_get_tier(td, slow) != 1) slow++;
        EXPECT_LT(slow, td->pages);
        EXPECT_LT(td->lun, QX_MAX_HLUNS);
        if (slow >= td->pages || td->lun >= QX_MAX_HLUNS) return false;
        std::vector<uint8_t> page((size_t)td->pagesize * td->sector_size);
        for (uint32_t i = 0; i < kReads; i++)
            EXPECT_EQ(th::io(&z->hluns[td->lun], QX_RW_READ, (uint64_t)slow * td->pagesize, page), 0);
        for (uint32_t i = 0; i < kTicks; i++) {
            th::advance_ms(z->timer);
            qx_atomic_set(&z->scan_running, 1);
            qx_pscan_timer_tick(z);
            qx_atomic_set(&z->scan_running, 0);
        }
        return qx_tpage_get_tier(td, slow) == 0;
    }

  private:
    static constexpr uint32_t kReads = 64;
    static constexpr uint32_t kTicks = 6;
};

TEST_F(StoredTiering, OffAtStartUpAndBackOnAtTheRescan) {
    make();
    const uint32_t tref = created.td->tref;
    store(0);
    ASSERT_NE(restart(), nullptr);
    EXPECT_EQ(z->tiering, 0u);
    EXPECT_FALSE(hot_page_promoted(tref));
    store(1);
    qx_set_global_promotes(z, 0);  // also off by command ("-s c=0 s=0"): the rescan takes what is stored
    ASSERT_EQ(qx_reset_and_rescan(z, 1, 1, 0), 0);  // set code 97, s=1
    EXPECT_EQ(z->tiering, 1u);
    EXPECT_TRUE(hot_page_promoted(tref));
}

TEST_F(Variations, MakersControllerSetsTypeBeforeTheDefaults) {
    th::set_adapters({{0x8086, 0x1}, {0x7E51, 0x22}});
    ASSERT_NE(restart(), nullptr);
    EXPECT_EQ(z->controller_type, 3);
    EXPECT_EQ(z->default_max_metadata_size, 0x10000u);
    EXPECT_TRUE(th::printed("setting controller type to Pellmor: 7E51h 22h"));
}

}  // namespace
}  // namespace import_test

namespace import_test {
namespace {

// A device seen after start-up: a blank one takes the first free slot unentered; a member that was
// unplugged takes its old slot back by the ref its metadata carries.
TEST_F(Variations, DeviceAddedAfterStartUp) {
    make();
    uint32_t slot = fast_member(1)->num;
    std::shared_ptr<th::Member> gone;
    qx_device_desc desc = {};
    for (auto& d : th::devices())
        if (d.desc.device_number == slot) {
            gone = d.member;
            desc = d.desc;
        }
    ASSERT_NE(restart(), nullptr);
    uint32_t ref = z->pdisks[slot].ref;
    z->pdisks[slot].status = QX_PD_UNPLUGGED;
    desc.device_number = 40;
    pdisk* back = qx_add_pdisk(nullptr, z, gone.get(), 40, &desc);
    ASSERT_NE(back, nullptr);
    EXPECT_EQ(back->num, slot) << "the slot of its ref";
    EXPECT_EQ(back->ref, ref);
    EXPECT_EQ(back->minor, 40u);
    EXPECT_EQ(back->status, QX_PD_UNPLUGGED) << "until the configuration enters it again";

    auto blank = member(8);
    qx_device_desc b = desc;
    b.device_number = 41;
    b.sectors = blank->sectors;
    b.bytes = blank->sectors * 512;
    b.handle = blank.get();
    pdisk* added = qx_add_pdisk(nullptr, z, blank.get(), 41, &b);
    ASSERT_NE(added, nullptr);
    EXPECT_EQ(z->pd_order[added->num], QX_NO_REF) << "entered later by the configuration";
    EXPECT_TRUE(th::printed("no DDF or pdisk ref detected on UI: 41"));
    b.sectors = 0;
    EXPECT_EQ(qx_add_pdisk(nullptr, z, blank.get(), 42, &b), nullptr);
}

// The boot drive's member ports for hibernation and crash dump: members numbered below 8 only.
TEST_F(Variations, BootDrivePortMask) {
    make();
    uint32_t tref = created.td->tref;
    ASSERT_NE(restart(), nullptr);
    EXPECT_EQ(qx_get_active_tdisk_pdisks(z), 0) << "no boot drive";
    z->boot_tier_ref = tref;
    EXPECT_EQ(qx_get_active_tdisk_pdisks(z), 0x7) << "members in slots 0-2";
}

// The engine's own boot image on a configured member (legacy 2) is not stale metadata.
TEST_F(Variations, OwnBootImageOverAConfiguredMemberIsImported) {
    make();
    uint32_t tref = created.td->tref;
    uint32_t slot = fast_member(0)->num;
    std::shared_ptr<th::Member> m;
    for (auto& d : th::devices())
        if (d.desc.device_number == slot) m = d.member;
    std::vector<uint8_t> mbr(512, 0), gpt(512, 0);
    mbr[446 + 4] = QX_PART_PROTECTIVE;
    mbr[446 + 8] = 1;
    mbr[510] = 0x55;
    mbr[511] = 0xAA;
    const char name[] = QX_BOOT_ESP_NAME;
    for (size_t i = 0; i + 1 < sizeof name; i++) gpt[56 + 2 * i] = (uint8_t)name[i];
    m->write(0, mbr.data(), 512);
    m->write(2, gpt.data(), 512);
    ASSERT_NE(restart(), nullptr);
    EXPECT_EQ(z->pdisks[slot].legacy, QX_LEGACY_OWN_BOOT);
    tdisk* td = found(tref);
    ASSERT_NE(td, nullptr);
    EXPECT_NE(td->status, QX_TD_FAILED);
    EXPECT_FALSE(th::printed("stale DDF detected"));
}

}  // namespace
}  // namespace import_test
