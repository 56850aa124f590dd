// A tiered drive with a member behind the driver's own AHCI controller: the engine's data checked against a
// model of the drive over the NVMe and the AHCI tier, member faults reaching the host
// as errors.
#include <cstring>
#include <random>

#include "ahci_member_rig.h"
#include "ntkrnl_ahci.h"
#include "qx_pscan.h"

namespace {

constexpr uint32_t kBlock = 512;

void dump_layer_lines()
{
    for (auto& l : sim::debug_lines())
        if (l.text.find("***") != std::string::npos || l.text.find("rror") != std::string::npos)
            fprintf(stderr, "%s", l.text.c_str());
}

// Random writes and reads over the drive's first part; every read must return the last acknowledged write.
void exercise(AhciMemberRig& rig, std::vector<uint8_t>& model, uint32_t seed, int rounds)
{
    const uint64_t blocks = model.size() / kBlock;
    std::mt19937 gen(seed);
    uint8_t* io = rig.buffer(256 * kBlock);
    for (int i = 0; i < rounds; ++i) {
        const uint32_t n = 1 + gen() % 256;
        const uint64_t lba = gen() % (blocks - n);
        const bool write = gen() % 2;
        const bool cdb16 = gen() % 2;
        if (write) {
            for (uint32_t b = 0; b < n * kBlock; ++b) io[b] = uint8_t(gen());
        } else {
            memset(io, 0xEE, n * kBlock);
        }
        auto c = rig.rw(write, lba, n, io, cdb16);
        if (c.srb_status != SRB_STATUS_SUCCESS) dump_layer_lines();
        ASSERT_EQ(c.srb_status, SRB_STATUS_SUCCESS) << (write ? "write " : "read ") << lba << "+" << n;
        if (write) {
            memcpy(&model[lba * kBlock], io, n * kBlock);
        } else {
            ASSERT_EQ(memcmp(io, &model[lba * kBlock], n * kBlock), 0) << "read " << lba << "+" << n;
        }
    }
}

// Scan passes between the two workloads, as the scan timer would run them.
void run_scans(AhciMemberRig& rig, int passes)
{
    for (int i = 0; i < passes; ++i) qx_pscan_run(rig.ext()->zid);
}

TEST(AhciMember, ProbedAsOwnAhciPort)
{
    AhciMemberRig rig;
    if (!rig.ready()) dump_layer_lines();
    ASSERT_TRUE(rig.ready()) << rig.failure();
    FilterObject* f = rig.ahciMember();
    EXPECT_EQ(f->directCoupled, VIRTSTOR_COUPLED_AHCI);
    EXPECT_EQ(f->port, 0);
    EXPECT_EQ(f->valid, 1);
    EXPECT_EQ(f->maxLbaEx + 2, uint64_t(1) << 22) << "the last block is kept for the brand block";
    EXPECT_EQ(f->inquiryData[0], 0) << "a direct-access device";
    EXPECT_EQ(nvmetest::firstViolation(), "");
}

TEST(AhciMember, EveryReadIsTheLastAcknowledgedWriteAcrossBothTiers)
{
    AhciMemberRig rig;
    ASSERT_TRUE(rig.ready()) << rig.failure();
    std::vector<uint8_t> model(rig.lun()->size * kBlock, 0);
    sim::FaultInjectStorage::Rule count;  // counts the AHCI disk's writes, changes nothing
    count.op = sim::IoOp::kWrite;
    count.status = sim::IoStatus::kOk;
    rig.disk.faults->add_rule(count);
    ASSERT_NO_FATAL_FAILURE(exercise(rig, model, 11, 150));
    run_scans(rig, 4);
    ASSERT_NO_FATAL_FAILURE(exercise(rig, model, 12, 150));
    EXPECT_GT(rig.disk.faults->fired(), 0u) << "the slow tier on the AHCI disk carried none of the data";
    EXPECT_EQ(rig.ext()->outstandingHostRequests, 0u);
    EXPECT_TRUE(rig.disk.checker->violations().empty()) << rig.disk.checker->violations().front();
    EXPECT_EQ(nvmetest::firstViolation(), "");
}

TEST(AhciMember, MemberReadErrorFailsTheHostRead)
{
    AhciMemberRig rig;
    ASSERT_TRUE(rig.ready()) << rig.failure();
    const uint64_t blocks = rig.lun()->size;
    uint8_t* io = rig.buffer(256 * kBlock);
    // Writes spread over the drive, so that some lie on the AHCI disk, then every media read fails there.
    const uint64_t step = blocks / 16;
    for (uint64_t lba = 0; lba + 256 <= blocks; lba += step) {
        memset(io, int(lba), 256 * kBlock);
        ASSERT_EQ(rig.rw(true, lba, 256, io).srb_status, SRB_STATUS_SUCCESS);
    }
    sim::FaultInjectStorage::Rule rule;
    rule.op = sim::IoOp::kRead;
    rig.disk.faults->add_rule(rule);
    int failed = 0;
    for (uint64_t lba = 0; lba + 256 <= blocks; lba += step) {
        auto c = rig.rw(false, lba, 256, io);
        if (c.srb_status != SRB_STATUS_SUCCESS) {
            ++failed;
            EXPECT_NE(SRB_STATUS(c.srb_status), SRB_STATUS_PENDING);
        }
    }
    EXPECT_GT(failed, 0) << "reads served by the AHCI member must report its media error";
    EXPECT_GT(rig.disk.faults->fired(), 0u);
    rig.disk.faults->clear_rules();
    EXPECT_EQ(rig.ext()->outstandingHostRequests, 0u);
    sim::acknowledge_failed_asserts();
}

}  // namespace
