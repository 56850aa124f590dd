// Error recovery: task-file errors with one or several issued slots, queued-command errors, interface
// CRC retries, a device stuck busy after an error, and recovery with the command engine already stopped.
#include <atomic>
#include <cstring>

#include "ahci_stack.h"

namespace ahcitest {

namespace {

sim::ahci::FaultRule lbaFault(uint64_t lba, uint8_t error, int64_t times = -1)
{
    sim::ahci::FaultRule f;
    f.lba_range = true;
    f.first_lba = f.last_lba = lba;
    f.error = error;
    f.times = times;
    return f;
}

uint32_t senseCode(const sp::Completion& c)
{
    return c.sense.size() > 13 ? uint32_t(c.sense[2] & 0xF) << 16 | uint32_t(c.sense[12]) << 8 | c.sense[13] : 0;
}

}  // namespace

TEST(AhciRecovery, TaskFileErrorsBecomeSense)
{
    struct Case {
        bool ncq;
        uint8_t error;
        int64_t times;
        uint8_t status;
        uint32_t sense;
    } cases[] = {
        {false, sim::ahci::kErrUnc, -1, SRB_STATUS_ERROR | SRB_STATUS_AUTOSENSE_VALID, 0x030000},
        {false, sim::ahci::kErrIdnf, -1, SRB_STATUS_ERROR | SRB_STATUS_AUTOSENSE_VALID, 0x052100},
        {false, sim::ahci::kErrAbrt, -1, SRB_STATUS_ABORTED | SRB_STATUS_AUTOSENSE_VALID, 0x0B0000},
        {false, sim::ahci::kErrIcrc, 1, SRB_STATUS_SUCCESS, 0},  // retried once
        {true, sim::ahci::kErrUnc, -1, SRB_STATUS_ERROR | SRB_STATUS_AUTOSENSE_VALID, 0x030000},
    };
    for (const Case& tc : cases) {
        SCOPED_TRACE(testing::Message() << "ncq " << tc.ncq << " error " << std::hex << int(tc.error));
        Stack s(StackOptions{.tune = [&](sim::ahci::HbaConfig& c) { c.ports[0].disk.ncq = tc.ncq; }});
        s.hba->add_fault(0, lbaFault(50, tc.error, tc.times));
        std::vector<uint8_t> buf(4096);
        sp::Completion c = s.rw(SCSIOP_READ, 48, 8, buf.data());
        EXPECT_EQ(c.srb_status, tc.status);
        EXPECT_EQ(senseCode(c), tc.sense);
        if (tc.ncq) {
            EXPECT_FALSE(s.port(0)->PortFlags & PORT_NCQ_ENABLED) << "an NCQ error before any NCQ success";
        }
        if (tc.error == sim::ahci::kErrIcrc) {
            EXPECT_EQ(s.port(0)->CountCrc, 1u);
        }
        // The port goes on serving requests.
        EXPECT_EQ(s.rw(SCSIOP_READ, 100, 8, buf.data()).srb_status, SRB_STATUS_SUCCESS);
        EXPECT_TRUE(violations().empty()) << firstViolation();
    }
}

TEST(AhciRecovery, OtherIssuedSlotsAreIssuedAgain)
{
    Stack s(StackOptions{.tune = [](sim::ahci::HbaConfig& c) {
        c.ports[0].disk.ncq = false;
        c.command_delay = 1 * sim::kVTimePerMs;
    }});
    s.hba->add_fault(0, lbaFault(40, sim::ahci::kErrUnc));
    constexpr int kRequests = 6;
    std::vector<std::vector<uint8_t>> bufs(kRequests, std::vector<uint8_t>(512));
    std::vector<uint8_t> status(kRequests, 0);
    std::atomic<int> done{0};
    for (int i = 0; i < kRequests; i++) s.submitRead(uint32_t(10 * i), 1, bufs[i].data(), &status[i], &done);
    for (int i = 0; i < 2000 && done < kRequests; i++) s.sleepMs(1);
    ASSERT_EQ(done.load(), kRequests);
    for (int i = 0; i < kRequests; i++) {
        EXPECT_EQ(status[i], i == 4 ? SRB_STATUS_ERROR | SRB_STATUS_AUTOSENSE_VALID : SRB_STATUS_SUCCESS) << i;
    }
    EXPECT_EQ(s.port(0)->CountUncorrectable, 1u);
    EXPECT_TRUE(violations().empty()) << firstViolation();
}

TEST(AhciRecovery, DeviceBusyAfterAnErrorGetsAComreset)
{
    Stack s(StackOptions{.tune = [](sim::ahci::HbaConfig& c) { c.ports[0].disk.ncq = false; }});
    s.hba->add_fault(0, lbaFault(7, sim::ahci::kErrUnc));
    uint32_t before = s.hba->comresets(0);
    s.hba->set_bsy_stuck(0, true);
    // The stuck BSY clears with the COMRESET's new signature in a real device; here the test lifts it
    // once the reset was sent.
    std::vector<uint8_t> buf(512);
    std::atomic<int> done{0};
    uint8_t status = 0;
    s.submitRead(7, 1, buf.data(), &status, &done);
    for (int i = 0; i < 100 && s.hba->comresets(0) == before; i++) s.sleepMs(1);
    s.hba->set_bsy_stuck(0, false);
    for (int i = 0; i < 2000 && !done; i++) s.sleepMs(1);
    EXPECT_GT(s.hba->comresets(0), before);
    EXPECT_EQ(SRB_STATUS(status), SRB_STATUS_ERROR);
    EXPECT_TRUE(s.waitState(0, START_COMPLETE));
    EXPECT_EQ(s.rw(SCSIOP_READ, 8, 1, buf.data()).srb_status, SRB_STATUS_SUCCESS);
    EXPECT_TRUE(violations().empty()) << firstViolation();
}

TEST(AhciRecovery, RecoveryWithTheEngineStoppedResetsThePort)
{
    Stack s(StackOptions{.tune = [](sim::ahci::HbaConfig& c) {
        c.ports[0].disk.ncq = false;
        c.command_delay = 50 * sim::kVTimePerMs;
    }});
    std::vector<uint8_t> buf(512);
    std::atomic<int> done{0};
    uint8_t status = 0;
    s.submitRead(9, 1, buf.data(), &status, &done);
    s.sleepMs(5);
    ASSERT_EQ(done.load(), 0);
    // The engine stops behind the driver's back; a recovery must not report the dropped command done.
    PAhciChannelExtension p = s.port(0);
    STOR_LOCK_HANDLE lock;
    StorPortAcquireSpinLock(s.ae(), InterruptLock, nullptr, &lock);
    s.hba->mmio_write32(5, sim::ahci::reg::port(0, sim::ahci::reg::kCmd), 0x10);
    AhciPortErrorRecovery(p);
    StorPortReleaseSpinLock(s.ae(), &lock);
    for (int i = 0; i < 200 && !done; i++) s.sleepMs(1);
    ASSERT_EQ(done.load(), 1);
    EXPECT_EQ(SRB_STATUS(status), SRB_STATUS_ERROR);
    EXPECT_TRUE(s.waitState(0, START_COMPLETE));
    EXPECT_TRUE(violations().empty()) << firstViolation();
}

}  // namespace ahcitest
