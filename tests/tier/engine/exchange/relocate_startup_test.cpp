// Relocation through the engine's own start-up: a product device as the maker's tools leave it (the
// engine's metadata with a remap request in its PD data, status 1, the user's data from LBA 0) is found
// by the start-up, its data moved to the remap offset and the device made into the automatic drive; the
// next start finds the drive and moves nothing again. A write that fails during the move stops it and is
// reported; the data is whole at its old place and the request still pending, and the next start moves it.
#include <gtest/gtest.h>

#include <cstdio>

#include "product_device.h"
#include "qx_engine.h"
#include "qx_meta_update.h"
#include "testhost.h"

namespace {

constexpr uint64_t kProductSectors = 0x575466F0;  // a capacity of the product's split table
constexpr uint64_t kTransferSectors = 0x20000 / 512;  // the root's default maximum transfer

struct RelocCase {
    const char* name;
    uint64_t length, dest;  // sectors: the data area from LBA 0, and where it goes
};

// Every sector different from every other (the shifts of a move are large powers of two).
std::vector<uint8_t> user_data(uint64_t sectors) {
    std::vector<uint8_t> b(sectors * 512);
    for (size_t i = 0; i < b.size(); i++) {
        uint32_t sector_mix = (uint32_t)(i >> 9) * 2654435761u;
        b[i] = (uint8_t)(i * 13 + (sector_mix >> 24) + (sector_mix >> 11));
    }
    return b;
}

std::vector<uint8_t> read(th::Member& m, uint64_t lba, uint64_t bytes) {
    std::vector<uint8_t> b(bytes);
    m.read(lba, b.data(), bytes);
    return b;
}

class RelocateAtStartUp : public ::testing::TestWithParam<RelocCase> {
  public:
    void SetUp() override {
        th::devices().clear();
        th::set_adapters({});
    }
    void TearDown() override {
        th::shutdown_root();
        th::devices().clear();
        th::set_adapters({});
    }

    // The image the maker's tools leave: metadata written by the engine's own member initialisation with
    // the remap fields in the member's PD data, then the user's data written from LBA 0.
    static std::shared_ptr<th::Member> maker_image(const RelocCase& c, const std::vector<uint8_t>& data) {
        zid* z = th::boot_root();
        th::load_product_controller(z);
        auto m = th::make_product_member(kProductSectors);
        pdisk* pd = th::bind_product_member(m);
        EXPECT_NE(pd, nullptr);
        if (!pd) return m;
        pd->ddf_remap_con = 1;
        pd->remap_off = c.dest;
        pd->remap_tresh = c.length;
        EXPECT_EQ(qx_ddf_init_pdisk(z, pd), 0);
        m->write(0, data.data(), data.size());
        th::shutdown_root();
        th::devices().clear();
        return m;
    }

    // The start-up over the device behind the product's controller; the root.
    static zid* start(std::shared_ptr<th::Member> m) {
        th::devices().clear();
        th::clear_printed();
        th::plug_product_device(m);
        return th::start_engine();
    }

    static tdisk* drive(zid* z) {
        for (uint32_t t = 0; t < QX_MAX_TDISKS; t++)
            if (z->tdisks[t].mode == QX_MODE_TIERED && z->tdisks[t].status != QX_NONE) return &z->tdisks[t];
        return nullptr;
    }
};

TEST_P(RelocateAtStartUp, DataFoundAtItsNewPlace) {
    const RelocCase c = GetParam();
    const std::vector<uint8_t> data = user_data(c.length);
    auto m = maker_image(c, data);
    zid* z = start(m);
    ASSERT_NE(z, nullptr);
    EXPECT_TRUE(th::printed("checking for init pellmor"));
    EXPECT_TRUE(th::printed("qx_setup: auto created pellmor ok!"));
    EXPECT_NE(drive(z), nullptr);
    EXPECT_EQ(z->pdisks[0].ddf_remap_con, 0);
    EXPECT_TRUE(read(*m, c.dest, data.size()) == data) << "not at the new place after the start-up";

    // The next start finds the drive it made and moves nothing again.
    th::shutdown_root();
    z = start(m);
    ASSERT_NE(z, nullptr);
    EXPECT_FALSE(th::printed("copying")) << "moved again";
    EXPECT_FALSE(th::printed("auto created pellmor"));
    EXPECT_NE(drive(z), nullptr);
    EXPECT_TRUE(read(*m, c.dest, data.size()) == data) << "not at the new place after the next start";
}

// The n-th write of the move fails: the start-up reports the failure and makes no
// drive, the data is whole at its old place and the request is kept; the next start moves it.
TEST_P(RelocateAtStartUp, FailedWriteStopsAndIsReported) {
    const RelocCase c = GetParam();
    const std::vector<uint8_t> data = user_data(c.length);
    // The move's writes, one per transfer (the root's default); an overlapping move overwrites its old
    // place only once it has moved more than the shift, so the last writes matter most.
    const uint32_t writes = (uint32_t)((c.length + kTransferSectors - 1) / kTransferSectors);
    for (uint32_t nth : {0u, writes / 2, writes - 1}) {
        SCOPED_TRACE("failing write " + std::to_string(nth));
        auto m = maker_image(c, data);
        {
            // A media error: the write is not tried again.
            std::lock_guard<std::mutex> g(m->mu);
            th::BlockFault f;
            f.when = th::Dir::write;
            f.result = QX_ERROR_NODEV;
            f.after = nth;
            m->faults.push_back(f);
        }
        zid* z = start(m);
        ASSERT_NE(z, nullptr);
        EXPECT_TRUE(m->faults.empty()) << "the move never reached the failing write";
        EXPECT_TRUE(th::printed("while writing pdisk migrate data"));
        EXPECT_TRUE(th::printed("relocating pdisk[0] for the remap conversion"));
        EXPECT_FALSE(th::printed("could not be undone"));
        EXPECT_FALSE(th::printed("auto created pellmor"));
        EXPECT_EQ(drive(z), nullptr);
        EXPECT_EQ(z->pdisks[0].ddf_remap_con, 1) << "the request is dropped";
        EXPECT_TRUE(read(*m, 0, data.size()) == data) << "not whole at the old place";

        th::shutdown_root();
        z = start(m);
        ASSERT_NE(z, nullptr);
        EXPECT_TRUE(th::printed("qx_setup: auto created pellmor ok!"));
        EXPECT_NE(drive(z), nullptr);
        EXPECT_TRUE(read(*m, c.dest, data.size()) == data) << "not at the new place after the next start";
        th::shutdown_root();
    }
}

std::string case_name(const ::testing::TestParamInfo<RelocCase>& i) { return i.param.name; }

// The drive's head (boot image, page map, counters) ends at 128 MiB (0x40000 sectors). The maker's tools
// move the first 128 MiB far up the device.
INSTANTIATE_TEST_SUITE_P(Ranges, RelocateAtStartUp,
                         ::testing::Values(RelocCase{"far", 0x40000, 0x40000000},
                                           RelocCase{"apart", 0x1800, 0x40000},
                                           RelocCase{"overlapping", 0x48000, 0x40000},
                                           RelocCase{"overlapping_most", 0x40400, 0x40000}),
                         case_name);

// A destination inside the drive's head would be overwritten by the creation that follows: the start-up
// refuses it before moving anything.
TEST_F(RelocateAtStartUp, DestinationInTheDrivesHeadIsRefused) {
    const RelocCase c{"head", 0x1800, 0x2000};
    const std::vector<uint8_t> data = user_data(c.length);
    auto m = maker_image(c, data);
    uint32_t writes = m->writes;
    zid* z = start(m);
    ASSERT_NE(z, nullptr);
    EXPECT_TRUE(th::printed("meets the drive's own areas"));
    EXPECT_FALSE(th::printed("copying"));
    EXPECT_EQ(drive(z), nullptr);
    EXPECT_TRUE(read(*m, 0, data.size()) == data);
    for (size_t w = writes; w < m->write_lbas.size(); w++) EXPECT_GE(m->write_lbas[w], 0x40000u) << "wrote the head";
}

}  // namespace
