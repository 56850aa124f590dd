// The controller model at register and queue level: PCI function, enable and reset, queues and phase,
// interrupts, and the faults that act on registers and completions.
#include "nvme_host.h"

namespace nvmetest {
namespace {

// Get Features (feature 7: the number of queues): an admin command that moves no data.
Sqe get_features(uint32_t fid) {
    Sqe e = cmd(0x0A);
    e.cdw10 = fid;
    return e;
}

TEST(NvmeRegisters, ConfigSpaceAndCapabilitiesFollowTheConfiguration) {
    struct Case {
        uint16_t vendor, device;
        uint32_t vs;
        uint16_t mqes;
        bool cqr;
        uint8_t to, dstrd;
    } cases[] = {
        {0x7E51, 0x0001, 0x00010000, 1023, true, 20, 0},
        {0x8086, 0x0953, 0x00010300, 255, false, 0, 3},
    };
    for (const Case& c : cases) {
        ControllerConfig cfg = config_with();
        cfg.vendor_id = c.vendor;
        cfg.device_id = c.device;
        cfg.version = c.vs;
        cfg.mqes = c.mqes;
        cfg.cqr = c.cqr;
        cfg.timeout_500ms = c.to;
        cfg.dstrd = c.dstrd;
        Host h(cfg);
        uint8_t cs[48];
        h.ctl->config_read(0, cs, sizeof cs);
        EXPECT_EQ(get16(cs + 0), c.vendor);
        EXPECT_EQ(get16(cs + 2), c.device);
        EXPECT_EQ(cs[0x0B], 0x01);  // mass storage
        EXPECT_EQ(cs[0x0A], 0x08);  // NVM
        EXPECT_EQ(cs[0x09], 0x02);  // NVM Express
        EXPECT_EQ(get32(cs + 0x10), 0x4u);  // 64-bit memory BAR, not yet placed
        uint32_t lo = 0xFEB00000, hi = 0x1;
        h.ctl->config_write(0x10, &lo, 4);
        h.ctl->config_write(0x14, &hi, 4);
        h.ctl->config_read(0, cs, sizeof cs);
        EXPECT_EQ(get32(cs + 0x10), 0xFEB00004u);
        EXPECT_EQ(get32(cs + 0x14), 1u);
        EXPECT_EQ(get32(cs + 0x24), 0u);  // BAR5
        EXPECT_EQ(h.ctl->bar_size(5), 0u);
        uint64_t stride = 4u << c.dstrd;
        EXPECT_GE(h.ctl->bar_size(0), 4104 + 4 * stride);
        EXPECT_EQ(h.ctl->stride(), stride);

        uint64_t cap = h.ctl->mmio_read64(0, reg::kCap);
        EXPECT_EQ(cap & 0xFFFF, c.mqes);
        EXPECT_EQ((cap >> 16) & 1, uint64_t(c.cqr));
        EXPECT_EQ((cap >> 24) & 0xFF, c.to);
        EXPECT_EQ((cap >> 32) & 0xF, c.dstrd);
        EXPECT_EQ((cap >> 37) & 1, 1u);  // NVM command set
        EXPECT_EQ(h.r32(reg::kVs), c.vs);
        ASSERT_TRUE(h.enable());
        // Doorbells follow the stride: an admin command goes through with it.
        Sqe id = cmd(0x06);
        id.cdw10 = 1;
        uint8_t* d = h.data_for(id, 4096);
        EXPECT_TRUE(status_of(h.admin(id)).ok());
        EXPECT_EQ(get16(d), c.vendor);
        EXPECT_TRUE(h.ctl->protocol_faults().empty());
    }
}

TEST(NvmeRegisters, EnableLatchesAdminQueueAndSetsReadyAfterItsDelay) {
    ControllerConfig cfg = config_with();
    cfg.ready_delay = 5 * kVTimePerMs;
    Host h(cfg);
    auto& q = h.queues[0];
    q.size = 8;
    q.sq = h.alloc(8 * 64, true);
    q.cq = h.alloc(8 * 16, true);
    h.w32(reg::kAqa, 7 | (7 << 16));
    h.ctl->mmio_write64(0, reg::kAsq, h.pa(q.sq));
    h.ctl->mmio_write64(0, reg::kAcq, h.pa(q.cq));
    EXPECT_EQ(h.ctl->mmio_read64(0, reg::kAsq), h.pa(q.sq));
    h.w32(reg::kCc, 0x00460001);
    h.sched.advance(5 * kVTimePerMs - 1);
    EXPECT_EQ(h.csts() & 1, 0u);
    // Changing ASQ after enable changes nothing: the queue was latched.
    h.ctl->mmio_write64(0, reg::kAsq, 0x1000);
    h.sched.advance(1);
    EXPECT_EQ(h.csts() & 1, 1u);
    Sqe gf = get_features(7);
    EXPECT_TRUE(status_of(h.admin(gf)).ok());
}

TEST(NvmeRegisters, DisableResetsAndShutdownReportsItsStatus) {
    ControllerConfig cfg = config_with();
    cfg.reset_delay = 1 * kVTimePerMs;
    cfg.shutdown_delay = 3 * kVTimePerMs;
    Host h(cfg);
    ASSERT_TRUE(h.enable());
    h.create_io_queue(1);
    h.w32(reg::kIntms, 1);
    h.w32(reg::kCc, 0x00460000);  // EN cleared
    EXPECT_EQ(h.csts() & 1, 1u);  // RDY falls after the reset delay
    h.sched.advance(1 * kVTimePerMs);
    EXPECT_EQ(h.csts() & 1, 0u);
    EXPECT_EQ(h.r32(reg::kIntms), 0u);

    // Enabled again: the I/O queues are gone, the admin queue starts over.
    ASSERT_TRUE(h.enable());
    Sqe del = cmd(0x00);
    del.cdw10 = 1;
    EXPECT_EQ(status_of(h.admin(del)), st::kInvalidQueueId);
    Sqe nq = cmd(0x09);
    nq.cdw10 = 7;
    EXPECT_TRUE(status_of(h.admin(nq)).ok());  // number of queues may be set again after a reset

    // Shutdown: SHST goes to "occurring", then to "complete"; the media are flushed.
    h.w32(reg::kCc, 0x00460001 | (1u << 14));
    EXPECT_EQ((h.csts() >> 2) & 3, 1u);
    h.sched.advance(3 * kVTimePerMs);
    EXPECT_EQ((h.csts() >> 2) & 3, 2u);
    EXPECT_TRUE(h.ctl->protocol_faults().empty());
    // A notice to a disabled controller (reset first, then notify) comes too late: nothing is left to
    // write, the host's mistake is recorded.
    h.w32(reg::kCc, 0x00460000);
    h.w32(reg::kCc, 0x00460000 | (1u << 14));
    EXPECT_EQ((h.csts() >> 2) & 3, 2u);
    ASSERT_EQ(h.ctl->protocol_faults().size(), 1u);
    EXPECT_NE(h.ctl->protocol_faults()[0].find("shutdown notice while the controller is disabled"), std::string::npos);
    // Enabling clears the shutdown status.
    ASSERT_TRUE(h.enable());
    EXPECT_EQ((h.csts() >> 2) & 3, 0u);
}

TEST(NvmeRegisters, InvalidEnableSetsFatalStatusUntilReset) {
    Host h(config_with());
    h.w32(reg::kAqa, 0);  // one-entry queues
    h.w32(reg::kCc, 0x00460001);
    h.sched.advance(kVTimePerSec);
    EXPECT_EQ(h.csts() & 3, 2u);  // CFS, not RDY
    EXPECT_FALSE(h.ctl->protocol_faults().empty());
    h.w32(reg::kCc, 0);
    EXPECT_EQ(h.csts() & 2, 0u);
    EXPECT_TRUE(h.enable());
}

TEST(NvmeRegisters, ReadyAndShutdownFaults) {
    {
        Host h(config_with());
        h.ctl->set_ready_never(true);
        EXPECT_FALSE(h.enable());
        h.sched.advance(60 * kVTimePerSec);
        EXPECT_EQ(h.csts() & 1, 0u);
    }
    {
        Host h(config_with());
        h.ctl->set_ready_delay(3 * kVTimePerSec);
        EXPECT_FALSE(h.enable());
        h.sched.advance(3 * kVTimePerSec);
        EXPECT_EQ(h.csts() & 1, 1u);
    }
    {
        Host h(config_with());
        ASSERT_TRUE(h.enable());
        h.ctl->set_shutdown_never(true);
        h.w32(reg::kCc, 0x00460001 | (1u << 14));
        h.sched.advance(60 * kVTimePerSec);
        EXPECT_EQ((h.csts() >> 2) & 3, 1u);
    }
}

TEST(NvmeQueues, PhaseWrapsAndSubmissionHeadIsReported) {
    Host h(config_with());
    ASSERT_TRUE(h.enable(4));  // 4-entry admin queue: 3 commands in flight at most
    for (int round = 0; round < 5; ++round) {
        std::vector<uint16_t> cids;
        for (int i = 0; i < 3; ++i) {
            Sqe gf = get_features(8);
            cids.push_back(h.submit(0, gf));
        }
        auto done = h.reap(0);
        ASSERT_EQ(done.size(), 3u);
        for (int i = 0; i < 3; ++i) {
            EXPECT_EQ(done[i].cid, cids[i]);
            EXPECT_EQ(done[i].sqid, 0);
            EXPECT_TRUE(status_of(done[i]).ok());
        }
        EXPECT_EQ(done[2].sqhd, h.queues[0].sq_tail);  // the controller consumed up to the tail
    }
    EXPECT_TRUE(h.ctl->protocol_faults().empty());
}

TEST(NvmeQueues, FullCompletionQueueHoldsCompletionsUntilTheHostMakesRoom) {
    Host h(config_with());
    ASSERT_TRUE(h.enable());
    h.create_io_queue(1, 4);
    // A 4-entry CQ holds 3 entries; a fourth completion waits until the head doorbell frees a slot.
    auto& q = h.queues[1];
    std::vector<uint8_t*> bufs;
    for (int i = 0; i < 3; ++i) {
        Sqe r = rw(0x02, 1, i, 1);
        h.data_for(r, 512);
        h.submit(1, r);
    }
    auto first = h.reap(1, false);
    ASSERT_EQ(first.size(), 3u);
    Sqe r = rw(0x02, 1, 3, 1);
    h.data_for(r, 512);
    h.submit(1, r);
    EXPECT_TRUE(h.reap(1, false).empty());
    h.w32(h.ctl->cq_doorbell(1), q.cq_head);
    auto rest = h.reap(1);
    ASSERT_EQ(rest.size(), 1u);
    EXPECT_TRUE(status_of(rest[0]).ok());
}

TEST(NvmeQueues, DoorbellMistakesAreRecordedAndIgnored) {
    Host h(config_with());
    h.w32(h.ctl->sq_doorbell(0), 1);  // before enable
    ASSERT_TRUE(h.enable());
    h.w32(h.ctl->sq_doorbell(3), 1);  // no such queue
    h.w32(h.ctl->cq_doorbell(0), 99);  // beyond the queue
    h.w32(reg::kDoorbells + 2, 1);     // between doorbells
    EXPECT_EQ(h.ctl->protocol_faults().size(), 4u);
    EXPECT_TRUE(h.reap(0).empty());
}

TEST(NvmeInterrupts, MsixRoutesEachQueueToItsVector) {
    Host h(config_with());
    h.ctl->connect_interrupts(&h.irq, PciFunction::IrqMode::Msix);
    ASSERT_TRUE(h.enable());
    h.create_io_queue(1, 16, 3);
    h.create_io_queue(2, 16, 7);
    h.create_io_queue(3, 16, 5, false);  // interrupts disabled
    h.irq.messages.clear();
    for (uint16_t qid : {1, 2, 3, 2}) {
        Sqe r = rw(0x02, 1, 0, 1);
        h.data_for(r, 512);
        EXPECT_TRUE(status_of(h.run(qid, r)).ok());
    }
    EXPECT_EQ(h.irq.messages, (std::vector<uint32_t>{3, 7, 7}));
    Sqe gf = get_features(7);
    h.admin(gf);
    EXPECT_EQ(h.irq.messages.back(), 0u);  // the admin queue uses vector 0
    EXPECT_TRUE(h.irq.levels.empty());
}

TEST(NvmeInterrupts, IntxIsALevelMaskedByIntms) {
    Host h(config_with());
    h.ctl->connect_interrupts(&h.irq, PciFunction::IrqMode::Intx);
    ASSERT_TRUE(h.enable());
    Sqe gf = get_features(7);
    h.submit(0, gf);
    EXPECT_TRUE(h.irq.level);  // an unconsumed entry holds the line up
    h.w32(reg::kIntms, 1);
    EXPECT_FALSE(h.irq.level);
    EXPECT_EQ(h.r32(reg::kIntms), 1u);
    h.w32(reg::kIntmc, 1);
    EXPECT_TRUE(h.irq.level);  // still pending: raised again on unmask
    h.reap(0);                 // head doorbell: nothing left
    EXPECT_FALSE(h.irq.level);
    // Masked while the completion arrives: nothing until unmasked.
    h.w32(reg::kIntms, 1);
    h.submit(0, gf);
    EXPECT_FALSE(h.irq.level);
    h.w32(reg::kIntmc, 1);
    EXPECT_TRUE(h.irq.level);
    h.reap(0);
    EXPECT_EQ(h.irq.levels, (std::vector<bool>{true, false, true, false, true, false}));
    EXPECT_TRUE(h.irq.messages.empty());
}

TEST(NvmeInterrupts, SingleMsiHeldWhileMaskedAndSentOnUnmask) {
    Host h(config_with());
    h.ctl->connect_interrupts(&h.irq, PciFunction::IrqMode::Msi);
    ASSERT_TRUE(h.enable());
    h.create_io_queue(1, 16, 0);
    Sqe r = rw(0x02, 1, 0, 1);
    h.data_for(r, 512);
    h.irq.messages.clear();
    h.run(1, r);
    EXPECT_EQ(h.irq.messages, (std::vector<uint32_t>{0}));
    h.w32(reg::kIntms, 1);
    h.run(1, r);
    EXPECT_EQ(h.irq.messages.size(), 1u);
    h.w32(reg::kIntmc, 1);
    EXPECT_EQ(h.irq.messages, (std::vector<uint32_t>{0, 0}));
}

TEST(NvmeFaults, SurpriseRemovalReadsAllOnesAndStopsDmaAndInterrupts) {
    Host h(config_with());
    h.ctl->connect_interrupts(&h.irq, PciFunction::IrqMode::Intx);
    ASSERT_TRUE(h.enable());
    Sqe gf = get_features(7);
    h.submit(0, gf);
    ASSERT_TRUE(h.irq.level);
    h.ctl->surprise_remove();
    EXPECT_FALSE(h.irq.level);  // the line falls with the device
    EXPECT_EQ(h.r32(reg::kVs), 0xFFFFFFFFu);
    EXPECT_EQ(h.r32(reg::kCsts), 0xFFFFFFFFu);
    EXPECT_EQ(h.ctl->mmio_read64(0, reg::kCap), ~0ull);
    uint8_t cs[4];
    h.ctl->config_read(0, cs, 4);
    EXPECT_EQ(get32(cs), 0xFFFFFFFFu);
    ASSERT_EQ(h.reap(0, false).size(), 1u);  // what was posted before stays in host memory
    h.submit(0, gf);
    h.sched.advance(kVTimePerSec);
    EXPECT_TRUE(h.reap(0).empty());
    EXPECT_EQ(h.irq.levels.size(), 2u);
}

TEST(NvmeFaults, ControllerFatalStatusStopsCommands) {
    Host h(config_with());
    ASSERT_TRUE(h.enable());
    h.ctl->set_fatal();
    EXPECT_EQ(h.csts() & 2, 2u);
    Sqe gf = get_features(7);
    h.submit(0, gf);
    h.sched.advance(kVTimePerSec);
    EXPECT_TRUE(h.reap(0).empty());
    // A reset does not cure a controller that is broken for good.
    h.w32(reg::kCc, 0);
    EXPECT_FALSE(h.enable());
    EXPECT_EQ(h.csts() & 2, 2u);
}

TEST(NvmeFaults, CompletionFaultsDropDelayAndMisaddress) {
    Host h(config_with());
    ASSERT_TRUE(h.enable());
    h.create_io_queue(1);
    auto read0 = [&](uint16_t q) {
        Sqe r = rw(0x02, 1, 0, 1);
        h.data_for(r, 512);
        return h.submit(q, r);
    };
    FaultRule late;
    late.queue = FaultRule::Queue::kIo;
    late.opcode = 0x02;
    late.action = FaultRule::Action::kDelay;
    late.delay = 30 * kVTimePerSec;
    late.times = 1;
    h.ctl->add_fault(late);
    uint16_t cid = read0(1);
    h.sched.advance(30 * kVTimePerSec - 1);
    EXPECT_TRUE(h.reap(1).empty());
    h.sched.advance(1);
    auto got = h.reap(1);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].cid, cid);

    FaultRule wrong;
    wrong.opcode = 0x02;
    wrong.action = FaultRule::Action::kWrongCid;
    wrong.value = 0xBEEF;
    wrong.times = 1;
    h.ctl->add_fault(wrong);
    read0(1);
    got = h.reap(1);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].cid, 0xBEEF);

    wrong.action = FaultRule::Action::kWrongSqid;
    wrong.value = 9;
    h.ctl->add_fault(wrong);
    read0(1);
    got = h.reap(1);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].sqid, 9);

    // A dropped command never completes; Abort finds it and completes it as aborted.
    FaultRule drop;
    drop.opcode = 0x02;
    drop.action = FaultRule::Action::kDrop;
    drop.times = 1;
    h.ctl->add_fault(drop);
    uint16_t lost = read0(1);
    h.sched.advance(60 * kVTimePerSec);
    EXPECT_TRUE(h.reap(1).empty());
    Sqe ab = cmd(0x08);
    ab.cdw10 = 1 | (uint32_t(lost) << 16);
    Cqe a = h.admin(ab);
    EXPECT_TRUE(status_of(a).ok());
    EXPECT_EQ(a.dw0 & 1, 0u);  // aborted
    got = h.reap(1);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].cid, lost);
    EXPECT_EQ(status_of(got[0]), st::kAbortRequested);
    // Nothing left to abort now.
    EXPECT_EQ(h.admin(ab).dw0 & 1, 1u);
}

TEST(NvmeFaults, PendingCommandsDieWithResetAndCompleteAsAbortedWithTheirQueue) {
    Host h(config_with());
    ASSERT_TRUE(h.enable());
    h.create_io_queue(1);
    FaultRule late;
    late.opcode = 0x02;
    late.action = FaultRule::Action::kDelay;
    late.delay = kVTimePerSec;
    h.ctl->add_fault(late);
    Sqe r = rw(0x02, 1, 0, 1);
    h.data_for(r, 512);
    uint16_t cid = h.submit(1, r);
    Sqe del = cmd(0x00);
    del.cdw10 = 1;
    EXPECT_TRUE(status_of(h.admin(del)).ok());
    auto got = h.reap(1);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].cid, cid);
    EXPECT_EQ(status_of(got[0]), st::kAbortSqDeleted);

    // After a controller reset a late completion never arrives, even once the controller is back.
    h.create_io_queue(2);
    h.submit(2, r);
    h.w32(reg::kCc, 0);
    ASSERT_TRUE(h.enable());
    h.create_io_queue(2);
    h.sched.advance(2 * kVTimePerSec);
    EXPECT_TRUE(h.reap(2).empty());
}

}  // namespace
}  // namespace nvmetest
