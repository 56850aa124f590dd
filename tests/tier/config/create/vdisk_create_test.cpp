// Tier-device creation: every kind on members of different sizes and sector sizes, the members' books,
// refusals that leave everything as it was, the RAM device, the room checks and unique references.
#include "create_fixture.h"

#include <functional>

#include "qx_ddf.h"
#include "qx_ddf_io.h"

namespace create_test {
namespace {

struct KindCase {
    const char* name;
    uint32_t mode;
    std::vector<uint64_t> usable_mib;  // per member
    std::vector<uint32_t> sectors;
    uint32_t maxpages;                  // 1 MiB pages
    uint16_t sector_size;
    uint64_t disk_size_mib[2];          // per member, after the creation
};

class VdiskKinds : public CreateTest, public ::testing::WithParamInterface<KindCase> {};

TEST_P(VdiskKinds, GeometryAndBooks) {
    const KindCase& c = GetParam();
    std::vector<pdisk*> pds;
    for (size_t i = 0; i < c.usable_mib.size(); i++) pds.push_back(bind(c.usable_mib[i], c.sectors[i]));
    std::vector<uint64_t> free_before;
    for (pdisk* pd : pds) free_before.push_back(pd->free_size);
    setup_vdisk(c.mode, pds);
    ASSERT_EQ(qx_find_vdisk_space(z, c.mode, (uint32_t)pds.size(), 0), 0);
    int32_t rc = c.mode == QX_VD_SINGLE ? qx_create_single_vdisk(z) : qx_create_vdisk(z);
    ASSERT_EQ(rc, 0);
    uint32_t v = vs()->assigned;
    vdisk* vd = &z->vdisks[v];
    EXPECT_EQ(vd->maxpages, c.maxpages);
    EXPECT_EQ(vd->sector_size, c.sector_size);
    EXPECT_EQ(vd->pagesize, kMiB / c.sector_size);
    EXPECT_EQ(vd->config_size, (uint64_t)vd->maxpages * vd->pagesize) << "whole pages";
    EXPECT_EQ(vd->maxaddr, vd->config_size * vd->sector_size);
    EXPECT_EQ(vd->config, QX_DETACHED);
    EXPECT_EQ(vd->tdref, QX_NONE);
    EXPECT_EQ(vd->status, QX_VD_STATUS_OK);
    EXPECT_EQ(z->active_vdisks[v], QX_DETACHED);
    EXPECT_NE(vd->vref, 0u);
    EXPECT_NE(vd->vref, QX_NO_REF);
    EXPECT_EQ(z->numv, 1);
    EXPECT_EQ(z->nump_used, pds.size());
    EXPECT_EQ(z->nump_unconfig, 0);
    for (size_t i = 0; i < pds.size(); i++) {
        pdisk* pd = pds[i];
        EXPECT_EQ(vd->disk_map[i], pd->ref);
        EXPECT_EQ(vd->disk_base[i], 0u);
        EXPECT_EQ(vd->disk_size[i] << pd->addr_shift, c.disk_size_mib[i] * kMiB);
        EXPECT_EQ(pd->numparts, 1u);
        EXPECT_EQ(pd->vnum[0], v);
        EXPECT_EQ(pd->tnum, (int32_t)QX_DETACHED);
        EXPECT_EQ(pd->lba_shift, qx_ilog2(vd->sector_size / pd->secsize));
        EXPECT_EQ(pd->cfg_size + pd->free_size, free_before[i]) << "the partition moves space from free to configured";
    }
}

INSTANTIATE_TEST_SUITE_P(
    Kinds, VdiskKinds,
    ::testing::Values(KindCase{"stripe_of_100_and_60", QX_VD_STRIPE, {100, 60}, {512, 512}, 120, 512, {60, 60}},
                      KindCase{"stripe_512_4096", QX_VD_STRIPE, {64, 64}, {512, 4096}, 128, 4096, {64, 64}},
                      KindCase{"mirror_takes_member_0", QX_VD_MIRROR, {50, 80}, {512, 512}, 50, 512, {50, 80}},
                      KindCase{"concatenation_sums", QX_VD_LINEAR, {30, 20}, {4096, 512}, 50, 4096, {30, 20}},
                      KindCase{"single_whole_free_space", QX_VD_SINGLE, {40}, {512}, 40, 512, {40, 0}}),
    [](const ::testing::TestParamInfo<KindCase>& i) { return std::string(i.param.name); });

// Whatever refuses a creation, members, tier devices and counters stay as they were.
TEST_F(CreateTest, RefusedMultiMemberCreationChangesNothing) {
    pdisk* a = bind(64);
    pdisk* b = bind(64);
    struct Case {
        const char* why;
        std::function<void()> arrange;
    } cases[] = {
        {"second member too small", [&] { setup_vdisk(QX_VD_STRIPE, {a, b}, (uint32_t)kMiB, {32 * 2048, 65 * 2048}); }},
        {"page smaller than a sector", [&] { setup_vdisk(QX_VD_STRIPE, {a, b}, 256); }},
        {"member listed twice", [&] { setup_vdisk(QX_VD_STRIPE, {a, a}); }},
        {"no such member", [&] {
             setup_vdisk(QX_VD_STRIPE, {a, b});
             vs()->pdisk[1] = 90;
         }},
        {"base into the metadata reserve", [&] {
             setup_vdisk(QX_VD_LINEAR, {a, b}, (uint32_t)kMiB, {2048, 2048});
             vs()->base[1] = 63 * 2048 + 1024;
         }},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.why);
        c.arrange();
        Books before = books();
        EXPECT_EQ(qx_create_vdisk(z), QX_ERROR_INVALID);
        expect_same(before, books());
    }
}

TEST_F(CreateTest, SingleRefusalsAndTheBaseAgainstTheUsableEnd) {
    pdisk* a = bind(64);
    setup_vdisk(QX_VD_SINGLE, {a}, (uint32_t)kMiB, {65 * 2048});
    Books before = books();
    EXPECT_EQ(qx_create_single_vdisk(z), QX_ERROR_INVALID);
    EXPECT_TRUE(ret_log_has("Error, vdisk size 0x"));
    expect_same(before, books());
    // A base that is inside the member but puts the partition's end into the metadata reserve.
    setup_vdisk(QX_VD_SINGLE, {a}, (uint32_t)kMiB, {8 * 2048});
    vs()->base[0] = 60 * 2048;
    EXPECT_EQ(qx_create_single_vdisk(z), QX_ERROR_INVALID);
    expect_same(before, books());
    // A base of all ones reads as 0.
    vs()->base[0] = QX_BASE_ALL_ONES;
    ASSERT_EQ(qx_create_single_vdisk(z), 0);
    EXPECT_EQ(z->vdisks[vs()->assigned].disk_base[0], 0u);
}

TEST_F(CreateTest, NinthPartitionAndSixteenthDeviceAreRefused) {
    // Each partition starts where the last ended (one at a place another holds is refused).
    pdisk* a = bind(64);
    for (int i = 0; i < 8; i++) {
        setup_vdisk(QX_VD_SINGLE, {a}, (uint32_t)kMiB, {2048});
        vs()->base[0] = i * 2048u;
        ASSERT_EQ(qx_create_single_vdisk(z), 0) << i;
    }
    setup_vdisk(QX_VD_SINGLE, {a}, (uint32_t)kMiB, {2048});
    vs()->base[0] = 8 * 2048u;
    Books before = books();
    EXPECT_EQ(qx_create_single_vdisk(z), QX_ERROR_INVALID);
    EXPECT_TRUE(ret_log_has("Aborting vDrive create as exceeded max number of partitions for pDrive["));
    expect_same(before, books());
    EXPECT_EQ(z->nump_used, 1);
    EXPECT_EQ(a->cfg_size, 8u * 2048);
    pdisk* b = bind(64);
    for (int i = 0; i < 7; i++) {
        setup_vdisk(QX_VD_SINGLE, {b}, (uint32_t)kMiB, {2048});
        vs()->base[0] = i * 2048u;
        ASSERT_EQ(qx_create_single_vdisk(z), 0) << i;
    }
    ASSERT_EQ(z->numv, QX_MAX_VDISKS);
    pdisk* c = bind(64);
    setup_vdisk(QX_VD_SINGLE, {c});
    EXPECT_EQ(qx_create_single_vdisk(z), QX_ERROR_INVALID);
    EXPECT_TRUE(ret_log_has("*** vDrive creation error - max vDrives exceeded 15\n"));
    EXPECT_EQ(qx_create_vdisk(z), QX_ERROR_INVALID);
    EXPECT_TRUE(ret_log_has("*** vDrive creation error - max vDrive exceeded 15\n"));
    // Every device got its own non-zero reference.
    for (uint32_t v = 0; v < QX_MAX_VDISKS; v++)
        for (uint32_t w = v + 1; w < QX_MAX_VDISKS; w++) EXPECT_NE(z->vdisks[v].vref, z->vdisks[w].vref);
}

TEST_F(CreateTest, RoomChecks) {
    pdisk* a = bind(64);
    setup_vdisk(QX_VD_SINGLE, {a}, (uint32_t)kMiB, {16 * 2048});
    ASSERT_EQ(qx_create_single_vdisk(z), 0);
    // A new partition beginning inside the existing one has no room; one after it has.
    EXPECT_EQ(qx_find_free_space(z, a->num, 8 * 2048, 2048), 0);
    EXPECT_EQ(qx_find_free_space(z, a->num, 16 * 2048, 2048), 1);
    EXPECT_EQ(qx_find_free_space(z, a->num, 16 * 2048, a->free_size + 1), 0);
    a->vnum[1] = 20;  // a partition slot naming no device
    EXPECT_EQ(qx_find_free_space(z, a->num, 16 * 2048, 2048), QX_ERROR_INVALID);
    a->vnum[1] = QX_NONE;

    qx_device_desc d = {};
    d.device_number = 20;
    d.sector_size = 512;
    d.sectors = 1 << 22;
    ASSERT_EQ(qx_wrap_bind_pdisk(z, &d), 0);  // bound, no metadata: not initialised
    setup_vdisk(QX_VD_SINGLE, {&z->pdisks[20]});
    EXPECT_EQ(qx_find_vdisk_space(z, QX_VD_SINGLE, 1, 0), QX_CREATE_ERR_NOT_INIT);
    pdisk* full = bind(4);
    setup_vdisk(QX_VD_SINGLE, {full}, (uint32_t)kMiB, {0});
    ASSERT_EQ(qx_find_vdisk_space(z, QX_VD_SINGLE, 1, 0), 0);
    ASSERT_EQ(qx_create_single_vdisk(z), 0);
    setup_vdisk(QX_VD_SINGLE, {full}, (uint32_t)kMiB, {2048});
    EXPECT_EQ(qx_find_vdisk_space(z, QX_VD_SINGLE, 1, 0), QX_ERROR_NO_MEMBERS);
    // A member with foreign partitions is no room for a partitioned device.
    pdisk* foreign = bind(64);
    foreign->legacy = 1;
    setup_vdisk(QX_VD_SINGLE, {foreign});
    EXPECT_EQ(qx_find_vdisk_space(z, QX_VD_SINGLE, 1, 0), QX_ERROR_NO_MEMBERS);
}

TEST_F(CreateTest, SingleDeviceTakesWholePagesOfTheMember) {
    pdisk* a = th::bind_new_member(th::make_member((kReserve + 40 * kMiB + 3 * 512) / 512));
    ASSERT_NE(a, nullptr);
    setup_vdisk(QX_VD_SINGLE, {a}, 4 * (uint32_t)kMiB);
    ASSERT_EQ(qx_create_single_vdisk(z), 0);
    vdisk* vd = &z->vdisks[vs()->assigned];
    EXPECT_EQ(vd->maxpages, 10u);
    EXPECT_EQ(vd->config_size, 10u * 8192);
    EXPECT_EQ(a->free_size, 0u);
    EXPECT_EQ(z->nump_left, 0);
    EXPECT_TRUE(ret_log_has("     Page Size   : 8192 (2000h)\n"));
}

TEST_F(CreateTest, RamDeviceBytesAndItsLimit) {
    memset(vs(), 0, sizeof *vs());
    vs()->mode = QX_VD_RAM;
    vs()->size[0] = 1000;
    vs()->page_size = 8 * 512;
    ASSERT_EQ(qx_create_ram_vdisk(z), 0);
    vdisk* vd = &z->vdisks[vs()->assigned];
    EXPECT_EQ(vd->maxpages, 125u);
    EXPECT_EQ(vd->config_size, 1000u);
    EXPECT_EQ(vd->ram_buf[256], 0);
    EXPECT_EQ(vd->ram_buf[257], 1);
    EXPECT_EQ(vd->config, QX_DETACHED);
    // 4 GiB or more cannot be one allocation: refused before anything is taken.
    vs()->size[0] = 8ull << 20;  // sectors of 512 bytes
    vs()->page_size = 0;
    Books before = books();
    EXPECT_EQ(qx_create_ram_vdisk(z), QX_ERROR_INVALID);
    expect_same(before, books());
}

// Two devices made one after the other on the same clock tick still get different references.
TEST_F(CreateTest, ReferencesOfSuccessiveDevicesDiffer) {
    uint8_t g1[24], g2[24];
    z->vdisks[0].vref = 0;
    qx_ddf_new_vdisk_guid(g1, 1);
    z->vdisks[1].vref = qx_ddf_guid_ref(g1);
    qx_ddf_new_vdisk_guid(g2, 2);
    EXPECT_NE(qx_ddf_guid_ref(g1), 0u);
    EXPECT_NE(qx_ddf_guid_ref(g2), 0u);
    EXPECT_NE(qx_ddf_guid_ref(g1), qx_ddf_guid_ref(g2));
}

}  // namespace
}  // namespace create_test
