// The controller model on the simulated kernel's virtual clock (KernelScheduler): delays it schedules
// run in the kernel's device context at their virtual time.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>

#include "kernel_scheduler.h"
#include "nvme_internal.h"
#include "simkernel.h"

namespace {

using namespace sim;
using namespace sim::nvme;

// Drives the registers and the admin queue by hand, since Host runs on its own ManualScheduler.
// Each delay is probed from both sides: nothing may have changed just before the due time, and the
// change must be there exactly at it.
TEST(NvmeOnKernelClock, ReadyAndLateCompletionFollowVirtualTime) {
    Machine m;
    KernelScheduler ks;
    ControllerConfig cfg;
    cfg.ready_delay = 20 * kVTimePerMs;
    NamespaceConfig n;
    n.storage = std::make_shared<MemoryStorage>(512, 64);
    cfg.namespaces.push_back(n);
    Controller c(ks, cfg);
    FaultRule late;
    // The rule holds back the completion of opcode 0x0A, Get Features, by three virtual seconds,
    // so the entry appears long after the doorbell write.
    late.opcode = 0x0A;
    late.action = FaultRule::Action::kDelay;
    late.delay = 3 * kVTimePerSec;
    c.add_fault(late);

    auto* sq = static_cast<uint8_t*>(std::aligned_alloc(4096, 4096));
    auto* cq = static_cast<uint8_t*>(std::aligned_alloc(4096, 4096));
    std::memset(sq, 0, 4096);
    std::memset(cq, 0, 4096);
    PhysMem& pm = PhysMem::instance();
    pm.map(sq, 4096);
    pm.map(cq, 4096);

    ASSERT_TRUE(run([&] {
        // Both queue sizes are zero-based, so 3 in each half gives four entries.
        c.mmio_write32(0, reg::kAqa, 3 | (3 << 16));
        c.mmio_write64(0, reg::kAsq, pm.phys(sq));
        c.mmio_write64(0, reg::kAcq, pm.phys(cq));
        uint64_t t0 = sim::now();
        c.mmio_write32(0, reg::kCc, 0x00460001);
        run_for(20 * kVTimePerMs - 10);
        EXPECT_EQ(c.mmio_read32(0, reg::kCsts) & 1, 0u);
        run_for(10);
        EXPECT_EQ(c.mmio_read32(0, reg::kCsts) & 1, 1u);
        EXPECT_EQ(sim::now() - t0, 20 * kVTimePerMs);

        Sqe e{};
        e.cdw0 = 0x0A | (7u << 16);
        e.cdw10 = 7;
        std::memcpy(sq, &e, sizeof e);
        t0 = sim::now();
        c.mmio_write32(0, c.sq_doorbell(0), 1);
        // The phase tag is bit 0 of byte 14 in the 16-byte completion entry. The queue memory
        // starts zeroed, so a set bit there shows that the controller has posted the entry.
        run_for(3 * kVTimePerSec - 1);
        EXPECT_EQ(cq[14] & 1, 0);  // phase tag not yet written
        run_for(1);
        EXPECT_EQ(cq[14] & 1, 1);
        EXPECT_EQ(get16(cq + 12), 7);
    }));
    EXPECT_TRUE(m.shutdown().clean());
    pm.unmap(sq, 4096);
    pm.unmap(cq, 4096);
    std::free(sq);
    std::free(cq);
}

}  // namespace
