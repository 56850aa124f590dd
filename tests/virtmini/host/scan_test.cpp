// The scan timer on the layer's adapter: passes in virtual time, the stop of a pass that outlasts the
// stop wait, the move to another adapter, and the shutdown request's budget.
#include <cstring>

#include "host_rig.h"
#include "qx_engine.h"

namespace {

void sleep_ms(int64_t ms)
{
    LARGE_INTEGER interval;
    interval.QuadPart = -ms * 10000;
    KeDelayExecutionThread(KernelMode, FALSE, &interval);
}

uint32_t ticks(HostRig& rig) { return __atomic_load_n(&rig.ext()->scanTicks, __ATOMIC_SEQ_CST); }

TEST(ScanTimer, RunsEveryPeriodUntilStopped)
{
    HostRig rig;
    ASSERT_TRUE(rig.ready()) << rig.failure();
    VirtStorArmScanTimer(rig.ext(), rig.root()->timer);
    sleep_ms(5 * rig.root()->timer + rig.root()->timer / 2);
    EXPECT_EQ(ticks(rig), 5u);
    EXPECT_TRUE(VirtStorStopScan(rig.ext(), VIRTSTOR_SCAN_STOP_WAIT_MS));
    VirtStorDrainScan(rig.ext());
    const uint32_t stopped = ticks(rig);
    sleep_ms(5 * rig.root()->timer);
    EXPECT_EQ(ticks(rig), stopped);
    EXPECT_EQ(nvmetest::firstViolation(), "");
}

TEST(ScanTimer, APassLongerThanTheStopWaitEndsBeforeTeardownGoesOn)
{
    HostRig rig;
    ASSERT_TRUE(rig.ready()) << rig.failure();
    // Host writes give the scan something to look at, so that the first tick starts a pass.
    uint8_t* io = rig.buffer(64 * 512);
    memset(io, 0x11, 64 * 512);
    for (uint32_t i = 0; i < 32; ++i) ASSERT_EQ(SRB_STATUS(rig.rw(true, i * 2048, 64, io).srb_status), SRB_STATUS_SUCCESS);
    ASSERT_EQ(rig.why_no_activity_pass(), "");
    ASSERT_TRUE(rig.start_pass_lasting(2 * VIRTSTOR_SCAN_STOP_WAIT_MS)) << "the first tick started no pass";
    EXPECT_FALSE(VirtStorStopScan(rig.ext(), VIRTSTOR_SCAN_STOP_WAIT_MS)) << "the pass outlasts the wait";
    EXPECT_EQ(rig.ext()->scanWorkActive, 1u);
    VirtStorDrainScan(rig.ext());
    EXPECT_EQ(HostRigPassesRunning, 0u) << "teardown waited for the pass";
    EXPECT_EQ(rig.ext()->scanWorkActive, 0u);
    HostRigPassDelayMs = 0;
    const uint32_t stopped = ticks(rig);
    sleep_ms(5 * rig.root()->timer);
    EXPECT_EQ(ticks(rig), stopped) << "no work item after the drain";
    EXPECT_EQ(nvmetest::firstViolation(), "");
}

TEST(ScanTimer, FollowsTheLayerToTheAdapterThatTakesItOver)
{
    HostRig rig;
    ASSERT_TRUE(rig.ready()) << rig.failure();
    VirtStorArmScanTimer(rig.ext(), rig.root()->timer);
    sleep_ms(rig.root()->timer + rig.root()->timer / 2);
    ASSERT_EQ(ticks(rig), 1u);
    // The old adapter's stop cancelled its timer; the adapter that takes the layer over re-arms it.
    NVMeRequestAdapterTimer(rig.stack().ae(), qx_wrap_scan_timer, 0);
    sleep_ms(3 * rig.root()->timer);
    ASSERT_EQ(ticks(rig), 1u);
    VirtStorMoveScanTimer(rig.ext());
    sleep_ms(3 * rig.root()->timer + rig.root()->timer / 2);
    EXPECT_EQ(ticks(rig), 4u);
    VirtStorDrainScan(rig.ext());
}

TEST(ScanTimer, ShutdownEndsWithinItsBudgetWhenPromotesDoNotStop)
{
    HostRig rig;
    ASSERT_TRUE(rig.ready()) << rig.failure();
    VirtStorArmScanTimer(rig.ext(), rig.root()->timer);
    // A promotion that never finishes.
    __atomic_store_n(&rig.drive()->active, 1, __ATOMIC_SEQ_CST);
    nvmetest::sp::Request r;
    r.function = SRB_FUNCTION_SHUTDOWN;
    r.path = rig.path();
    r.target = 1;
    r.timeout_s = 60;
    const uint64_t start = sim::now();
    auto c = nvmetest::sp::execute(rig.stack().adapter, r);
    EXPECT_EQ(SRB_STATUS(c.srb_status), SRB_STATUS_SUCCESS);
    const uint64_t tookMs = (c.completed_at - start) / 10000;
    EXPECT_LE(tookMs, VIRTSTOR_SHUTDOWN_BUDGET_MS + 100u);
    EXPECT_GE(tookMs, VIRTSTOR_SHUTDOWN_BUDGET_MS - VIRTSTOR_SCAN_STOP_WAIT_MS) << "the promote wait used its share";
    // The parking place is freed just after the completion.
    for (int i = 0; i < 100 && __atomic_load_n(&rig.ext()->pendingSrb, __ATOMIC_ACQUIRE) != nullptr; ++i) sleep_ms(1);
    EXPECT_EQ(rig.ext()->pendingSrb, nullptr);
    __atomic_store_n(&rig.drive()->active, 0, __ATOMIC_SEQ_CST);
    VirtStorDrainScan(rig.ext());
    const uint32_t stopped = ticks(rig);
    sleep_ms(3 * rig.root()->timer);
    EXPECT_EQ(ticks(rig), stopped);
}

}  // namespace
