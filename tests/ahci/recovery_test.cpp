// Error recovery: task-file errors with one or several issued slots, queued-command errors, interface
// CRC retries, a device stuck busy after an error, and recovery with the command engine already stopped.
#include <atomic>
#include <cstring>

#include "ahci_stack.h"
#include "decoder.h"

namespace ahcitest {

using testtools::runDecoder;
using testtools::toolsInstalled;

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

// The counters of the port's errors, in the order of its extension.
struct ErrorCounts {
    ULONG crc, uncorrectable, noMedium, idNotFound, aborted, other;
    bool operator==(const ErrorCounts&) const = default;
};

ErrorCounts errorCounts(PAhciChannelExtension p)
{
    return {p->CountCrc, p->CountUncorrectable, p->CountNoMedium, p->CountIdNotFound, p->CountAborted, p->CountOther};
}

TEST(AhciRecovery, TaskFileErrorsBecomeSense)
{
    // Every row of the error register's translation, first matching bit first; `counted` names the counter
    // that moves (and by how much: an interface CRC error is retried once and counted each time).
    constexpr uint8_t kErrNm = 0x02, kErrMcr = 0x08, kErrMc = 0x20, kErrBit0 = 0x01;
    constexpr uint8_t kFailed = SRB_STATUS_ERROR | SRB_STATUS_AUTOSENSE_VALID;
    constexpr uint8_t kParity = SRB_STATUS_PARITY_ERROR | SRB_STATUS_AUTOSENSE_VALID;
    constexpr uint8_t kAborted = SRB_STATUS_ABORTED | SRB_STATUS_AUTOSENSE_VALID;
    struct Case {
        const char* name;
        bool ncq, removable;
        bool fuaWrite;  // a WRITE(16) with FUA, the first one the disk sees, in place of the READ
        uint8_t error;
        int64_t times;
        uint8_t status;
        uint32_t sense;
        ULONG ErrorCounts::*counted;
        ULONG count;
        const char* decoded;  // what sg_decode_sense reads in the sense data
    } cases[] = {
        {"ICRC retried", false, false, false, sim::ahci::kErrIcrc, 1, SRB_STATUS_SUCCESS, 0, &ErrorCounts::crc, 1, ""},
        {"ICRC twice", false, false, false, sim::ahci::kErrIcrc, -1, kParity, 0x040803, &ErrorCounts::crc, 2,
         "Hardware Error\nAdditional sense: Logical unit communication CRC error"},
        {"ICRC before UNC", false, false, false, sim::ahci::kErrIcrc | sim::ahci::kErrUnc, -1, kParity, 0x040803,
         &ErrorCounts::crc, 2, "Hardware Error"},
        {"UNC", false, false, false, sim::ahci::kErrUnc, -1, kFailed, 0x030000, &ErrorCounts::uncorrectable, 1,
         "Medium Error"},
        {"UNC queued", true, false, false, sim::ahci::kErrUnc, -1, kFailed, 0x030000, &ErrorCounts::uncorrectable, 1,
         "Medium Error"},
        {"UNC removable", false, true, false, sim::ahci::kErrUnc, -1, kFailed, 0x070000, &ErrorCounts::other, 1,
         "Data Protect"},
        {"MC", false, false, false, kErrMc, -1, kFailed, 0x062800, &ErrorCounts::other, 1, "medium may have changed"},
        {"IDNF", false, false, false, sim::ahci::kErrIdnf, -1, kFailed, 0x052100, &ErrorCounts::idNotFound, 1,
         "Logical block address out of range"},
        {"MCR", false, false, false, kErrMcr, -1, kFailed, 0x065A01, &ErrorCounts::other, 1,
         "Operator medium removal request"},
        {"ABRT", false, false, false, sim::ahci::kErrAbrt, -1, kAborted, 0x0B0000, &ErrorCounts::aborted, 1,
         "Aborted Command"},
        {"NM", false, false, false, kErrNm, -1, kFailed, 0x023A00, &ErrorCounts::noMedium, 1, "Medium not present"},
        {"bit 0", false, false, false, kErrBit0, -1, kFailed, 0x030000, &ErrorCounts::uncorrectable, 1,
         "Medium Error"},
        {"bit 0 removable", false, true, false, kErrBit0, -1, kFailed, 0x070000, &ErrorCounts::other, 1,
         "Data Protect"},
        {"no error bit", false, false, false, 0, -1, kFailed, 0x0B0000, &ErrorCounts::other, 1, "Aborted Command"},
        // Until a FUA write has once succeeded, its failure says the disk does not take FUA.
        {"first FUA write", false, false, true, sim::ahci::kErrAbrt, -1, kFailed, 0x052400, nullptr, 0,
         "Invalid field in cdb"},
    };
    for (const Case& tc : cases) {
        SCOPED_TRACE(tc.name);
        Stack s(StackOptions{.tune = [&](sim::ahci::HbaConfig& c) {
            c.ports[0].disk.ncq = tc.ncq;
            c.ports[0].disk.removable = tc.removable;
        }});
        ErrorCounts expected = errorCounts(s.port(0));
        if (tc.counted != nullptr) expected.*tc.counted += tc.count;
        s.hba->add_fault(0, lbaFault(50, tc.error, tc.times));
        std::vector<uint8_t> buf(4096);
        sp::Completion c = tc.fuaWrite ? s.rw(SCSIOP_WRITE16, 48, 8, buf.data(), 0, true)
                                       : s.rw(SCSIOP_READ, 48, 8, buf.data());
        EXPECT_EQ(c.srb_status, tc.status);
        EXPECT_EQ(c.scsi_status, tc.sense != 0 ? SCSISTAT_CHECK_CONDITION : SCSISTAT_GOOD);
        EXPECT_EQ(senseCode(c), tc.sense);
        if (tc.sense != 0) {
            EXPECT_EQ(c.sense[0], 0xF0);
            EXPECT_EQ(c.sense[7], 0x0B);
        }
        EXPECT_TRUE(errorCounts(s.port(0)) == expected);
        if (tc.ncq) {
            EXPECT_FALSE(s.port(0)->PortFlags & PORT_NCQ_ENABLED) << "an NCQ error before any NCQ success";
        }
        if (tc.sense != 0) {
            ASSERT_TRUE(toolsInstalled("sg_decode_sense"));
            std::vector<uint8_t> sense(c.sense.begin(), c.sense.begin() + 18);
            std::string out = runDecoder("sg_decode_sense --binary=", sense);
            EXPECT_NE(out.find("Fixed format"), std::string::npos) << out;
            EXPECT_NE(out.find(tc.decoded), std::string::npos) << out;
        }
        // The port goes on serving requests.
        EXPECT_EQ(s.rw(SCSIOP_READ, 100, 8, buf.data()).srb_status, SRB_STATUS_SUCCESS);
        EXPECT_TRUE(violations().empty()) << firstViolation();
    }
}

// The sense of a failed command goes only as far as the request's sense buffer, and AUTOSENSE_VALID only
// where the buffer took the sense key: a request without one hears the status alone.
TEST(AhciRecovery, SenseIsValidOnlyWhereTheBufferTookIt)
{
    const struct {
        uint8_t senseBytes;
        bool valid;
    } rows[] = {{0, false}, {2, false}, {8, true}, {18, true}};
    for (const auto& row : rows) {
        SCOPED_TRACE(int(row.senseBytes));
        Stack s;
        s.hba->add_fault(0, lbaFault(50, sim::ahci::kErrUnc));
        std::vector<uint8_t> buf(4096);
        const sp::Completion c = s.scsi(0, {SCSIOP_READ, 0, 0, 0, 0, 48, 0, 0, 8, 0}, buf.data(), 8 * 512,
                                        SRB_FLAGS_DATA_IN, row.senseBytes);
        EXPECT_EQ(SRB_STATUS(c.srb_status), SRB_STATUS_ERROR);
        EXPECT_EQ((c.srb_status & SRB_STATUS_AUTOSENSE_VALID) != 0, row.valid);
        EXPECT_LE(c.sense.size(), size_t(row.senseBytes));
        if (row.valid) EXPECT_EQ(c.sense[2] & 0xF, SCSI_SENSE_MEDIUM_ERROR);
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

namespace {

// A READ(10) or WRITE(10) of the whole buffer at `lba` on port 0, not waited for.
void submitRw(Stack& s, bool write, uint32_t lba, std::vector<uint8_t>& buf, uint8_t* status, std::atomic<int>* done)
{
    const uint16_t blocks = uint16_t(buf.size() / 512);
    sp::Request r;
    r.cdb = {write ? SCSIOP_WRITE : SCSIOP_READ, 0, uint8_t(lba >> 24), uint8_t(lba >> 16), uint8_t(lba >> 8),
             uint8_t(lba), 0, uint8_t(blocks >> 8), uint8_t(blocks), 0};
    r.buffer = buf.data();
    r.length = uint32_t(buf.size());
    r.srb_flags = write ? SRB_FLAGS_DATA_OUT : SRB_FLAGS_DATA_IN;
    sp::submit(s.adapter, r, [status, done](const sp::Completion& c) {
        *status = c.srb_status;
        (*done)++;
    });
}

enum class Failure { NotReady, Medium, Aborted, LinkLoss, InterfaceError, DiskGone };

}  // namespace

// A port's recovery ends only the request the device failed: every other request in flight on the port,
// queued or not, reads and writes, and every request that arrives while the port recovers, is done in the
// end. Each failure kind meets queued (NCQ) and non-queued commands; a device still busy after its error
// gets a COMRESET and keeps the port down while more requests arrive; a disk that does not come back ends
// them all with no device, none waits for ever.
TEST(AhciRecovery, AFailureEndsOnlyItsOwnRequest)
{
    constexpr uint8_t kAborted = SRB_STATUS_ABORTED | SRB_STATUS_AUTOSENSE_VALID;
    constexpr uint8_t kFailed = SRB_STATUS_ERROR | SRB_STATUS_AUTOSENSE_VALID;
    constexpr uint8_t kDone = SRB_STATUS_SUCCESS, kGone = SRB_STATUS_NO_DEVICE;
    constexpr int kInFlight = 8, kArriving = 4, kFaulted = 3;  // even requests write, odd ones read
    constexpr uint32_t kBlocks = 8, kSpacing = 100;
    struct Case {
        const char* name;
        Failure failure;
        bool ncq;
        bool busyAfter;         // the device keeps BSY after its error until the COMRESET
        uint8_t faultedStatus;  // of request kFaulted
        uint8_t othersStatus;
    } cases[] = {
        {"not ready, queued", Failure::NotReady, true, false, kFailed, kDone},
        {"not ready, non-queued", Failure::NotReady, false, false, kFailed, kDone},
        {"medium error, queued", Failure::Medium, true, false, kFailed, kDone},
        {"medium error, non-queued", Failure::Medium, false, false, kFailed, kDone},
        {"aborted, queued", Failure::Aborted, true, false, kAborted, kDone},
        {"aborted, non-queued", Failure::Aborted, false, false, kAborted, kDone},
        {"medium error, non-queued, busy after", Failure::Medium, false, true, kFailed, kDone},
        // A COMRESET clears the NCQ error log: which one failed cannot be told, all are answered busy and
        // sent again by their owner (the one-shot fault then passes).
        {"medium error, queued, busy after", Failure::Medium, true, true, kDone, kDone},
        {"link loss, queued", Failure::LinkLoss, true, false, kDone, kDone},
        {"link loss, non-queued", Failure::LinkLoss, false, false, kDone, kDone},
        {"interface error, queued", Failure::InterfaceError, true, false, kDone, kDone},
        {"interface error, non-queued", Failure::InterfaceError, false, false, kDone, kDone},
        {"disk gone, queued", Failure::DiskGone, true, false, kGone, kGone},
        {"disk gone, non-queued", Failure::DiskGone, false, false, kGone, kGone},
    };
    for (const Case& tc : cases) {
        SCOPED_TRACE(tc.name);
        Stack s(StackOptions{.tune = [&](sim::ahci::HbaConfig& c) {
            c.ports[0].disk.ncq = tc.ncq;
            c.command_delay = 20 * sim::kVTimePerMs;
        }});
        const int total = kInFlight + kArriving;
        std::vector<std::vector<uint8_t>> data(total), buf(total);
        for (int i = 0; i < total; i++) {
            data[i].assign(kBlocks * 512, uint8_t(0x10 + i));
            buf[i] = i % 2 ? std::vector<uint8_t>(kBlocks * 512, 0) : data[i];
            if (i % 2) s.media->write(uint64_t(kSpacing) * i, kBlocks, data[i].data(), false);
        }
        std::vector<uint8_t> block(512, 0xEE);
        // A queued command that succeeded keeps NCQ on through the error, as on a disk in use.
        ASSERT_EQ(s.rw(SCSIOP_WRITE, 8000, 1, block.data()).srb_status, SRB_STATUS_SUCCESS);
        sim::ahci::FaultRule rule;
        rule.lba_range = true;
        rule.first_lba = rule.last_lba = kFaulted * kSpacing;
        rule.times = 1;
        rule.status = tc.failure == Failure::NotReady ? sim::ahci::kStatusErr
                                                      : sim::ahci::kStatusDrdy | sim::ahci::kStatusErr;
        rule.error = tc.failure == Failure::Medium ? sim::ahci::kErrUnc : sim::ahci::kErrAbrt;
        if (tc.failure <= Failure::Aborted) s.hba->add_fault(0, rule);
        if (tc.busyAfter) s.hba->set_bsy_stuck(0, true);
        std::vector<uint8_t> status(total, 0);
        std::atomic<int> done{0};
        for (int i = 0; i < kInFlight; i++) submitRw(s, i % 2 == 0, uint32_t(kSpacing * i), buf[i], &status[i], &done);
        for (int i = 0; i < 10 && __builtin_popcount(s.port(0)->SlotsIssued) < kInFlight; i++) s.sleepMs(1);
        ASSERT_EQ(__builtin_popcount(s.port(0)->SlotsIssued), kInFlight) << "the requests are not all in flight";
        sim::ahci::PortConfig disk;
        disk.kind = sim::ahci::DeviceKind::kAta;
        disk.disk.storage = s.media;
        disk.disk.ncq = tc.ncq;
        const uint32_t comresets = s.hba->comresets(0);
        if (tc.failure == Failure::LinkLoss || tc.failure == Failure::DiskGone) s.hba->unplug(0);
        if (tc.failure == Failure::InterfaceError) s.hba->interface_error(0, 1u << 8, true);
        // The rest arrive while the port recovers: the link down, or the device busy after its error.
        if (tc.busyAfter) {
            for (int i = 0; i < 100 && s.hba->comresets(0) == comresets; i++) s.sleepMs(1);
            ASSERT_GT(s.hba->comresets(0), comresets);
        }
        for (int i = kInFlight; i < total; i++) submitRw(s, i % 2 == 0, uint32_t(kSpacing * i), buf[i], &status[i], &done);
        s.sleepMs(5);
        if (tc.failure == Failure::LinkLoss) s.hba->plug(0, disk);
        if (tc.busyAfter) s.hba->set_bsy_stuck(0, false);
        for (int i = 0; i < 3000 && done < total; i++) s.sleepMs(1);
        ASSERT_EQ(done.load(), total);
        for (int i = 0; i < total; i++) {
            EXPECT_EQ(status[i], i == kFaulted ? tc.faultedStatus : tc.othersStatus) << "request " << i;
            if (status[i] != SRB_STATUS_SUCCESS) continue;
            std::vector<uint8_t> media(kBlocks * 512);
            s.media->read(uint64_t(kSpacing) * i, kBlocks, media.data());
            EXPECT_EQ(media, data[i]) << "request " << i << " answered done, not on the disk";
            EXPECT_EQ(buf[i], data[i]) << "request " << i << " answered done, not read";
        }
        EXPECT_TRUE(s.hba->protocol_faults().empty()) << s.hba->protocol_faults()[0];
        if (tc.failure != Failure::DiskGone) {
            EXPECT_TRUE(s.waitState(0, START_COMPLETE));
            EXPECT_EQ(s.rw(SCSIOP_READ, 0, 1, block.data()).srb_status, SRB_STATUS_SUCCESS);
        }
        EXPECT_TRUE(violations().empty()) << firstViolation();
    }
}

}  // namespace ahcitest
