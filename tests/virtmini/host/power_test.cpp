// Power transitions of the tiered drive's controller as the host's power manager drives them: the adapter
// POWER request then adapter control at D3, the reverse at D0, with adapter control at the IRQLs StorPort
// documents (and, to compare, the lenient ones). A volatile cache under the member shows what the
// hibernation flush saved; the unit PnP requests of the host LUN reach the layer.
#include <cstring>
#include <memory>

#include "host_rig.h"
#include "qx_engine.h"
#include "storage.h"

namespace {

namespace sp = nvmetest::sp;

void sleep_ms(int64_t ms)
{
    LARGE_INTEGER interval;
    interval.QuadPart = -ms * 10000;
    KeDelayExecutionThread(KernelMode, FALSE, &interval);
}

// Counts the flushes that reach the member's cache.
class FlushCounter final : public sim::StorageFilter {
public:
    using StorageFilter::StorageFilter;
    sim::IoResult flush() override
    {
        flushes_.fetch_add(1);
        return StorageFilter::flush();
    }
    uint32_t flushes() const { return flushes_.load(); }

private:
    std::atomic<uint32_t> flushes_{0};
};

constexpr uint32_t kCacheBlocks = 1u << 16;
constexpr int kNvmeFlush = 0x00;
constexpr uint32_t kWrites = 16;
constexpr uint32_t kWriteBlocks = 64;

struct CachedRig {
    std::shared_ptr<FlushCounter> counter;
    std::shared_ptr<sim::FaultInjectStorage> faults;  // above the cache: a failed flush leaves it as it is
    std::unique_ptr<HostRig> rig;

    explicit CachedRig(sp::ControlIrql mode)
    {
        rig = std::make_unique<HostRig>(1u << 23, 0x100000, 1, [this](sim::nvme::ControllerConfig& cfg) {
            cfg.timeout_500ms = 2;  // a shutdown that never completes is waited for 1 s
            auto cache = std::make_shared<sim::VolatileCacheStorage>(cfg.namespaces[0].storage, kCacheBlocks, 7);
            faults = std::make_shared<sim::FaultInjectStorage>(cache);
            counter = std::make_shared<FlushCounter>(faults);
            cfg.namespaces[0].storage = counter;
        });
        sp::set_control_irql(mode);
    }
    bool power(STOR_DEVICE_POWER_STATE state, STOR_POWER_ACTION action)
    {
        return sp::power_transition({rig->stack().adapter}, state, action);
    }
    void write_all(uint8_t seed)
    {
        uint8_t* io = rig->buffer(kWriteBlocks * 512);
        for (uint32_t i = 0; i < kWrites; ++i) {
            memset(io, seed + i, kWriteBlocks * 512);
            ASSERT_EQ(SRB_STATUS(rig->rw(true, i * 4096, kWriteBlocks, io).srb_status), SRB_STATUS_SUCCESS) << i;
        }
    }
    void expect_all(uint8_t seed)
    {
        uint8_t* io = rig->buffer(kWriteBlocks * 512);
        for (uint32_t i = 0; i < kWrites; ++i) {
            memset(io, 0, kWriteBlocks * 512);
            ASSERT_EQ(SRB_STATUS(rig->rw(false, i * 4096, kWriteBlocks, io).srb_status), SRB_STATUS_SUCCESS) << i;
            for (uint32_t b = 0; b < kWriteBlocks * 512; ++b) ASSERT_EQ(io[b], uint8_t(seed + i)) << i << " byte " << b;
        }
    }
    ~CachedRig()
    {
        HostRigPassDelayMs = 0;
        if (rig && rig->ext()->scanTimerStarted) VirtStorDrainScan(rig->ext());
    }
};

uint32_t moves(HostRig& rig) { return rig.drive()->count + rig.drive()->demote_count; }

class Power : public ::testing::TestWithParam<sp::ControlIrql> {};

TEST_P(Power, HibernationDuringALongPassFlushesEachMemberOnceAndNothingMovesAfterTheQuiesce)
{
    CachedRig c(GetParam());
    ASSERT_TRUE(c.rig->ready()) << c.rig->failure();
    HostRig& rig = *c.rig;
    c.write_all(0x40);
    ASSERT_EQ(rig.why_no_activity_pass(), "");
    ASSERT_TRUE(rig.start_pass_lasting(2 * VIRTSTOR_SCAN_STOP_WAIT_MS)) << "the first tick started no pass";
    const uint32_t flushesBefore = c.counter->flushes();
    const uint64_t flushCommandsBefore = rig.stack().controller->commands_executed(false, kNvmeFlush);
    const uint8_t tieringBefore = uint8_t(rig.root()->tiering);
    ASSERT_TRUE(c.power(StorPowerDeviceD3, StorPowerActionHibernate));
    EXPECT_EQ(rig.ext()->hibernations, 1u);
    EXPECT_EQ(rig.stack().controller->commands_executed(false, kNvmeFlush), flushCommandsBefore + 1)
        << "the one member, under both tiers, flushed once";
    EXPECT_EQ(c.counter->flushes(), flushesBefore + 2) << "and its cache written back once more at the shutdown notice";
    EXPECT_EQ(rig.root()->tiering, 0u) << "promotion held off until resume";
    const uint32_t movedAtQuiesce = moves(rig);
    // The pass outlasted the wait; it ends while the machine sleeps without starting a move.
    for (int i = 0; i < 100 && HostRigPassesRunning != 0; ++i) sleep_ms(100);
    EXPECT_EQ(HostRigPassesRunning, 0u);
    const uint32_t ticks = rig.ext()->scanTicks;
    sleep_ms(5 * rig.root()->timer);
    EXPECT_EQ(rig.ext()->scanTicks, ticks) << "the scan stays stopped until resume";
    EXPECT_EQ(moves(rig), movedAtQuiesce);
    // What the cache held at D3 is lost; what the host wrote before it is not.
    rig.stack().controller->power_cut();
    HostRigPassDelayMs = 0;
    ASSERT_TRUE(c.power(StorPowerDeviceD0, StorPowerActionHibernate));
    for (int i = 0; i < 100 && rig.ext()->resumes == 0; ++i) sleep_ms(10);
    EXPECT_EQ(rig.ext()->resumes, 1u);
    EXPECT_EQ(rig.root()->tiering, tieringBefore);
    c.expect_all(0x40);
    EXPECT_EQ(nvmetest::firstViolation(), "");
}

TEST_P(Power, ResumeRearmsTheScanAtTenTimesItsPeriod)
{
    CachedRig c(GetParam());
    ASSERT_TRUE(c.rig->ready()) << c.rig->failure();
    HostRig& rig = *c.rig;
    const uint32_t periodMs = rig.root()->timer;
    VirtStorArmScanTimer(rig.ext(), periodMs);
    sleep_ms(periodMs + periodMs / 2);
    ASSERT_TRUE(c.power(StorPowerDeviceD3, StorPowerActionSleep));
    const uint32_t ticks = rig.ext()->scanTicks;
    ASSERT_TRUE(c.power(StorPowerDeviceD0, StorPowerActionSleep));
    sleep_ms(10 * periodMs - periodMs / 2);
    EXPECT_EQ(rig.ext()->scanTicks, ticks) << "no pass before ten periods";
    sleep_ms(periodMs);
    EXPECT_EQ(rig.ext()->scanTicks, ticks + 1);
    sleep_ms(periodMs);
    EXPECT_EQ(rig.ext()->scanTicks, ticks + 2) << "then every period again";
    EXPECT_EQ(nvmetest::firstViolation(), "");
}

// The controller driver gives its controller up at a shutdown-type D3, so only the host LUN's own
// commands can show that the layer serves again after the D0.
TEST_P(Power, ShutdownActionRefusesHostLunCommandsUntilPowerComesBack)
{
    CachedRig c(GetParam());
    ASSERT_TRUE(c.rig->ready()) << c.rig->failure();
    HostRig& rig = *c.rig;
    c.write_all(0x60);
    const uint32_t flushesBefore = c.counter->flushes();
    ASSERT_TRUE(c.power(StorPowerDeviceD3, StorPowerActionShutdownOff));
    EXPECT_EQ(rig.ext()->systemShutdown, 1u);
    EXPECT_GT(c.counter->flushes(), flushesBefore);
    uint8_t* io = rig.buffer(96);
    const std::vector<uint8_t> inquiry = {0x12, 0, 0, 0, 96, 0};
    EXPECT_EQ(SRB_STATUS(rig.scsi(inquiry, io, 96, SRB_FLAGS_DATA_IN).srb_status), SRB_STATUS_NO_DEVICE);
    c.power(StorPowerDeviceD0, StorPowerActionNone);
    EXPECT_EQ(rig.ext()->systemShutdown, 0u) << "cleared at D0";
    EXPECT_EQ(SRB_STATUS(rig.scsi(inquiry, io, 96, SRB_FLAGS_DATA_IN).srb_status), SRB_STATUS_SUCCESS);
    EXPECT_EQ(nvmetest::firstViolation(), "");
}

// A member whose flush fails is named, and the machine still goes to sleep and comes back.
TEST_P(Power, AFailedMemberFlushIsLoggedAndThePowerDownGoesOn)
{
    CachedRig c(GetParam());
    ASSERT_TRUE(c.rig->ready()) << c.rig->failure();
    HostRig& rig = *c.rig;
    sim::nvme::FaultRule flushFails;
    flushFails.queue = sim::nvme::FaultRule::Queue::kIo;
    flushFails.opcode = kNvmeFlush;
    flushFails.status = sim::nvme::st::kDataTransferError;
    rig.stack().controller->add_fault(flushFails);
    ASSERT_TRUE(c.power(StorPowerDeviceD3, StorPowerActionHibernate));
    EXPECT_EQ(rig.ext()->hibernations, 1u);
    EXPECT_NE(sim::debug_text().find("qx_wrap_on_hibernate: *** error, sync failed for pnum 0"), std::string::npos);
    rig.stack().controller->clear_faults();
    ASSERT_TRUE(c.power(StorPowerDeviceD0, StorPowerActionHibernate));
    uint8_t* io = rig.buffer(512);
    EXPECT_EQ(SRB_STATUS(rig.rw(false, 0, 1, io).srb_status), SRB_STATUS_SUCCESS);
    EXPECT_EQ(nvmetest::firstViolation(), "");
}

uint8_t flush(HostRig& rig, sp::Completion* answer = nullptr)
{
    sp::Completion c = rig.scsi({0x35, 0, 0, 0, 0, 0, 0, 0, 0, 0}, nullptr, 0, SRB_FLAGS_NO_DATA_TRANSFER);
    if (answer != nullptr) *answer = c;
    return SRB_STATUS(c.srb_status);
}

// A flush that failed before the power went: the controller is given its shutdown notice, which writes the
// cache back where the media take it; where they do not, the writes are gone and no later flush (the host's
// or the engine's own barrier) answers done for them, after the media are well again too.
TEST_P(Power, AFlushThatFailedBeforeThePowerWentNeverAnswersDoneForWhatWasLost)
{
    enum class Fault { MediaRefuseTheWriteBack, MediaRefuseOnce, ControllerRefusesFlushCommands };
    const struct {
        const char* name;
        Fault fault;
        STOR_POWER_ACTION action;
        bool lost;  // the cache could not be written back before the power went
    } cases[] = {
        {"hibernation, the media refuse every write-back", Fault::MediaRefuseTheWriteBack, StorPowerActionHibernate, true},
        {"sleep, the media refuse every write-back", Fault::MediaRefuseTheWriteBack, StorPowerActionSleep, true},
        {"hibernation, the media refuse the host's flush only", Fault::MediaRefuseOnce, StorPowerActionHibernate, false},
        {"hibernation, the controller refuses flush commands", Fault::ControllerRefusesFlushCommands,
         StorPowerActionHibernate, false},
    };
    for (const auto& t : cases) {
        SCOPED_TRACE(t.name);
        CachedRig c(GetParam());
        ASSERT_TRUE(c.rig->ready()) << c.rig->failure();
        HostRig& rig = *c.rig;
        c.write_all(0x20);
        if (t.fault == Fault::ControllerRefusesFlushCommands) {
            sim::nvme::FaultRule refuse;
            refuse.queue = sim::nvme::FaultRule::Queue::kIo;
            refuse.opcode = kNvmeFlush;
            refuse.status = sim::nvme::st::kWriteFault;
            rig.stack().controller->add_fault(refuse);
        } else {
            c.faults->add_rule({sim::IoOp::kFlush, 0, UINT64_MAX, sim::IoStatus::kWriteFault, 0, 0,
                                t.fault == Fault::MediaRefuseOnce ? 1 : -1});
        }
        EXPECT_EQ(flush(rig), SRB_STATUS_ERROR) << "the host hears of the failed flush";
        ASSERT_TRUE(c.power(StorPowerDeviceD3, t.action));
        rig.stack().controller->power_cut();
        c.faults->clear_rules();
        rig.stack().controller->clear_faults();
        ASSERT_TRUE(c.power(StorPowerDeviceD0, t.action));
        void* member = rig.root()->pdisks[0].dev_handle;
        ASSERT_NE(member, nullptr);
        sp::Completion answer;
        if (t.lost) {
            EXPECT_EQ(flush(rig, &answer), SRB_STATUS_ERROR) << "what the cache held is gone: never stable";
            ASSERT_GT(answer.sense.size(), 13u);
            EXPECT_EQ(answer.sense[2] & 0xF, SCSI_SENSE_MEDIUM_ERROR);
            EXPECT_EQ(answer.sense[12], SCSI_ADSENSE_WRITE_ERROR);
            EXPECT_NE(qx_wrap_sync_pdisk(member), 0) << "nor for the engine's barriers";
            EXPECT_EQ(flush(rig), SRB_STATUS_ERROR) << "for ever, not only once";
        } else {
            EXPECT_EQ(flush(rig), SRB_STATUS_SUCCESS);
            EXPECT_EQ(qx_wrap_sync_pdisk(member), 0);
            c.expect_all(0x20);
        }
        uint8_t* io = rig.buffer(512);
        memset(io, 0x77, 512);
        EXPECT_EQ(SRB_STATUS(rig.rw(true, 7, 1, io, false, true).srb_status), SRB_STATUS_SUCCESS) << "the drive still serves";
        EXPECT_EQ(nvmetest::firstViolation(), "");
    }
}

INSTANTIATE_TEST_SUITE_P(Irql, Power, ::testing::Values(sp::ControlIrql::kStrict, sp::ControlIrql::kLenient),
                         [](const ::testing::TestParamInfo<sp::ControlIrql>& p) {
                             return p.param == sp::ControlIrql::kStrict ? "Strict" : "Lenient";
                         });

sp::Completion unit_pnp(HostRig& rig, STOR_PNP_ACTION action)
{
    sp::Request r;
    r.function = SRB_FUNCTION_PNP;
    r.path = rig.path();
    r.target = 1;
    r.pnp_action = action;
    return sp::execute(rig.stack().adapter, r);
}

TEST(PowerPnp, QueryCapabilitiesOfTheHostLunSetsItsQueueDepthAndRemovalFreesNothingWhileTheControllerIsLoaded)
{
    HostRig rig;
    ASSERT_TRUE(rig.ready()) << rig.failure();
    rig.ext()->MaxOpDepthPerLun = 37;
    EXPECT_EQ(SRB_STATUS(unit_pnp(rig, StorQueryCapabilities).srb_status), SRB_STATUS_SUCCESS);
    EXPECT_EQ(sp::device_queue_depth(rig.stack().adapter, rig.path(), 1, 0), 37u);
    for (STOR_PNP_ACTION action : {StorRemoveDevice, StorSurpriseRemoval}) {
        EXPECT_EQ(SRB_STATUS(unit_pnp(rig, action).srb_status), SRB_STATUS_SUCCESS);
        sleep_ms(100);
        EXPECT_EQ(VirtStorGetDevExt(), rig.ext()) << "a controller is left: nothing freed";
    }
    EXPECT_EQ(nvmetest::firstViolation(), "");
}

}  // namespace
