// The simulated StorPort, driven with the tiny test miniport: lifecycle, request delivery and completion,
// timers, DPCs, flow control, time-outs, scatter-gather lists, the dump stack and the rule checker.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <optional>

#include "physmem.h"
#include "scsiwmi.h"
#include "simkernel.h"
#include "storport_sim.h"
#include "test_miniport.h"

namespace sp = sim::storport;

namespace {

// Builds a 10-byte read or write CDB with its numbers high byte first: the block address in bytes
// 2 to 5, the block count in bytes 7 and 8. 24 blocks at address 4 give 0, 0, 0, 4 and 0, 24.
std::vector<uint8_t> rw10(uint8_t op, uint32_t lba, uint16_t blocks)
{
    return {op, 0, uint8_t(lba >> 24), uint8_t(lba >> 16), uint8_t(lba >> 8), uint8_t(lba), 0,
            uint8_t(blocks >> 8), uint8_t(blocks), 0};
}

// Wraps rw10 in a request whose length follows from the block count: 24 blocks are 12288 bytes.
// The request carries the caller's pointer, so the buffer must live until the completion. An
// opcode other than SCSIOP_WRITE is taken as a read.
sp::Request io(uint8_t op, uint32_t lba, uint16_t blocks, void* buf)
{
    sp::Request r;
    r.cdb = rw10(op, lba, blocks);
    r.buffer = buf;
    r.length = uint32_t(blocks) * tmini::kBlockSize;
    r.srb_flags = op == SCSIOP_WRITE ? SRB_FLAGS_DATA_OUT : SRB_FLAGS_DATA_IN;
    return r;
}

// Picks the StorPort rule's reports out of the simulator's list, which other rules share. The list
// keeps growing until it is cleared, so a test that provokes one report on purpose must clear it
// before checking for the next.
std::vector<std::string> storport_violations()
{
    std::vector<std::string> v;
    for (auto& x : sim::violations())
        if (x.rule == sim::Rule::StorPort)
            v.push_back(x.text);
    return v;
}

bool any_contains(const std::vector<std::string>& v, const std::string& s)
{
    for (auto& x : v)
        if (x.find(s) != std::string::npos)
            return true;
    return false;
}

class StorPort : public ::testing::Test {
protected:
    void SetUp() override { boot(); }

    // Gives a test a fresh machine, port and miniport with the driver registered again. SetUp
    // calls it, and tests that loop over cases or need another machine call it once more; the
    // loops stop their adapter first. `dev` is not reset here, so what one case changes in it is
    // still there for the next.
    void boot(sim::MachineConfig mc = {})
    {
        machine.reset();
        machine.emplace(mc);
        sp::reset();
        tmini::reset();
        ASSERT_EQ(tmini::driver_entry(&driver_object), ULONG(STATUS_SUCCESS));
    }

    // Adapters are stopped while the machine and the port's state still exist, because a stop runs
    // miniport code and sends requests.
    void TearDown() override
    {
        for (auto* a : sp::adapters())
            sp::stop_adapter(a);
        sp::reset();
        machine.reset();
    }

    // Starts an adapter on the fixture's own device unless the options name another function.
    sp::Adapter* start(sp::AdapterOptions o = {}, sp::StartResult* r = nullptr)
    {
        if (o.function == nullptr)
            o.function = &dev;
        return sp::start_adapter(o, r);
    }

    tmini::Ext* ext(sp::Adapter* a) { return static_cast<tmini::Ext*>(sp::device_extension(a)); }

    std::optional<sim::Machine> machine;
    DRIVER_OBJECT driver_object{};
    tmini::TestDevice dev;
};

TEST_F(StorPort, AdapterLifecycleRunsInOrderWithTheMiniportsConfiguration)
{
    sp::AdapterOptions o;
    o.arguments = "xPASSTHROUGHx";
    o.bus = 2;
    o.slot = 3;
    sp::StartResult r;
    sp::Adapter* a = start(o, &r);
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(r.find_status, ULONG(SP_RETURN_FOUND));
    EXPECT_TRUE(r.initialized);
    EXPECT_TRUE(r.passive_ran && r.passive_ok);
    EXPECT_TRUE(r.started);
    // The miniport appends a word per callback, so this one string checks both which callbacks ran
    // and their order. The number after `control` is the control type: 0 asks for the supported
    // types, 1 stops the adapter.
    EXPECT_EQ(tmini::cfg.log, "find;init;passive;control0;");

    tmini::Ext* e = ext(a);
    EXPECT_STREQ(e->args, "xPASSTHROUGHx");
    EXPECT_EQ(e->pci_bytes, 48u);
    EXPECT_EQ(reinterpret_cast<PCI_COMMON_CONFIG*>(e->pci)->VendorID, 0x7E51);
    EXPECT_GT(e->init_irql, DISPATCH_LEVEL);  // HwInitialize at device IRQL
    EXPECT_TRUE(e->msi);
    EXPECT_EQ(dev.mode(), sim::PciFunction::IrqMode::Msix);

    PORT_CONFIGURATION_INFORMATION* c = sp::port_config(a);
    EXPECT_EQ(c->SystemIoBusNumber, 2u);
    EXPECT_EQ(c->SlotNumber, 3u);
    EXPECT_EQ(c->NumberOfAccessRanges, 6u);
    EXPECT_EQ((*c->AccessRanges)[0].RangeStart.QuadPart, 0xF0000000);
    EXPECT_EQ((*c->AccessRanges)[0].RangeLength, 0x1000u);
    EXPECT_EQ(c->MaximumTransferLength, 0x10000u);  // as the miniport set it
    // Answered from the list the miniport filled in during control0 above.
    EXPECT_TRUE(sp::control_supported(a, ScsiAdapterPower));
    EXPECT_FALSE(sp::control_supported(a, ScsiSetBootConfig));

    // Cleared so that the next comparison sees the stop alone.
    tmini::cfg.log.clear();
    sp::stop_adapter(a);
    EXPECT_EQ(tmini::cfg.log, "build;start;control1;");  // the PnP removal request, then the stop
    EXPECT_TRUE(storport_violations().empty());
}

// The ways an adapter leaves wait, as StorPort's remove lock does, for the requests the miniport holds (a
// swallowed read ends at its time-out's bus reset): a removal or a PnP stop before the adapter's PnP request
// reaches the miniport, a surprise removal after it; the stop control comes last. A request that arrives
// meanwhile never reaches the miniport and is answered no device once the adapter is gone.
TEST_F(StorPort, WaysOutWaitForTheRequestsTheMiniportHolds)
{
    const struct {
        sp::StopKind kind;
        const char* log;  // what the miniport sees from the stop on
    } cases[] = {
        {sp::StopKind::kRemoval, "reset0;build;start;control1;"},
        {sp::StopKind::kPnpStop, "reset0;build;start;control1;"},
        {sp::StopKind::kSurpriseRemoval, "build;start;reset0;control1;"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.log);
        boot();
        sp::Adapter* a = start();
        ASSERT_NE(a, nullptr);
        // The miniport now keeps reads without completing them, which leaves the 2 s time-out as
        // the way for this one to end.
        tmini::cfg.swallow_reads = true;
        std::vector<uint8_t> buf(512);
        // Optionals tell a request that was not answered from one answered with a zero status.
        std::optional<sp::Completion> held, late;
        sp::Request q = io(SCSIOP_READ, 0, 1, buf.data());
        q.timeout_s = 2;
        // The second request is submitted from inside the first one's completion. That happens
        // while stop_adapter is waiting, which is the moment the case is about.
        sp::submit(a, q, [&](const sp::Completion& done) {
            held = done;
            sp::submit(a, io(SCSIOP_WRITE, 1, 1, buf.data()), [&](const sp::Completion& d) { late = d; });
        });
        // Long enough for the read to reach the miniport, so that the stop finds one request held;
        // far less than its time-out.
        sim::run_for(sim::kMillisecond);
        ASSERT_EQ(sp::outstanding(a), 1u);
        tmini::cfg.log.clear();
        sp::stop_adapter(a, c.kind);
        EXPECT_EQ(tmini::cfg.log, c.log);
        ASSERT_TRUE(held.has_value());
        EXPECT_TRUE(held->reset_seen);
        ASSERT_TRUE(late.has_value());
        EXPECT_EQ(late->srb_status, SRB_STATUS_NO_DEVICE);
        // The index is evaluated just when the check fails, and then the list has a first element.
        EXPECT_TRUE(storport_violations().empty()) << storport_violations()[0];
    }
}

// A power transition that fails names each step that did, with its adapter: a hibernation that fails says
// why.
TEST_F(StorPort, PowerTransitionNamesTheStepsThatFailed)
{
    sp::StartResult r;
    sp::Adapter* a = start({}, &r);
    ASSERT_TRUE(r.started);
    std::vector<std::string> failed;
    // Down to D3 and back to D0 with a willing miniport: both succeed and leave the list empty.
    EXPECT_TRUE(sp::power_transition({a}, StorPowerDeviceD3, StorPowerActionHibernate, &failed));
    EXPECT_TRUE(sp::power_transition({a}, StorPowerDeviceD0, StorPowerActionHibernate, &failed));
    EXPECT_TRUE(failed.empty());
    tmini::cfg.power_fails = true;
    EXPECT_FALSE(sp::power_transition({a}, StorPowerDeviceD3, StorPowerActionHibernate, &failed));
    EXPECT_FALSE(sp::power_transition({a}, StorPowerDeviceD0, StorPowerActionHibernate, &failed));
    // The name carries the adapter's position in the port's list; the one just started is the
    // last.
    const std::string name = "adapter " + std::to_string(sp::adapters().size() - 1);
    // Both failures are in the list, since the second call adds to what the first one left there.
    EXPECT_EQ(failed, (std::vector<std::string>{name + ": ScsiAdapterPower to D3 failed",
                                                name + ": ScsiAdapterPower to D0 failed"}));
    // Restored so that the stop in TearDown meets a miniport that accepts power changes.
    tmini::cfg.power_fails = false;
}

TEST_F(StorPort, FindAdapterThatDoesNotFindStopsTheLifecycle)
{
    dev.bar0 = 0xF0000000;
    // A device whose BARs have size 0 leaves the miniport nothing to map, so its find routine
    // reports not found.
    struct Dead : tmini::TestDevice {
        uint64_t bar_size(uint32_t) const override { return 0; }  // no BAR at all
    } dead;
    sp::AdapterOptions o;
    o.function = &dead;
    sp::StartResult r;
    sp::Adapter* a = start(o, &r);
    // The adapter object exists even though the search failed. It can still be given requests,
    // which are answered no device, and the log shows that nothing after `find` ran.
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(r.find_status, ULONG(SP_RETURN_NOT_FOUND));
    EXPECT_FALSE(r.started);
    EXPECT_EQ(tmini::cfg.log, "find;");
    sp::Request q;
    q.cdb = {SCSIOP_TEST_UNIT_READY, 0, 0, 0, 0, 0};
    EXPECT_EQ(sp::execute(a, q).srb_status, SRB_STATUS_NO_DEVICE);
}

TEST_F(StorPort, ReadAndWriteTravelThroughBuildIoStartIoAndScatterGatherOverScrambledPages)
{
    sp::Adapter* a = start();
    ASSERT_NE(a, nullptr);
    // 24 blocks starting 512 bytes into a page: 3584 + 4096 + 4096 + 512 bytes over four pages.
    std::vector<uint8_t> out(6 * 4096), in(6 * 4096, 0);
    // Moves up to the next page boundary and 512 bytes beyond. If the vector starts at page offset
    // 16, this adds 4080 + 512; if it starts on a boundary, it skips a full page. At worst 4608 +
    // 12288 bytes are needed, which the six pages hold.
    uint8_t* wbuf = out.data() + (4096 - (uintptr_t(out.data()) & 4095)) + 512;
    // The second term makes blocks differ: 7 * 512 is a multiple of 256, so i * 7 alone would
    // repeat in each block and a mixed-up order would go unseen.
    for (uint32_t i = 0; i < 24 * 512; i++)
        wbuf[i] = uint8_t(i * 7 + i / 512);
    tmini::cfg.log.clear();
    sp::Completion c = sp::execute(a, io(SCSIOP_WRITE, 4, 24, wbuf));
    EXPECT_EQ(c.srb_status, SRB_STATUS_SUCCESS);
    EXPECT_EQ(tmini::cfg.log, "build;start;");
    EXPECT_EQ(tmini::cfg.first_extension_byte, 0xCD);  // extensions come filled, not zeroed

    // `total` is the offset reached so far: each element must start in the buffer where the one
    // before it ended, and the sum at the end must be the whole 12288 bytes.
    uint64_t total = 0;
    for (size_t i = 0; i < tmini::cfg.last_sg.size(); i++) {
        // Every element names the host bytes it covers.
        EXPECT_EQ(tmini::cfg.last_sg_host[i], wbuf + total);
        total += tmini::cfg.last_sg[i].second;
        // and the pages are no longer mapped once the request completed: late DMA fails.
        EXPECT_EQ(sim::PhysMem::instance().virt(tmini::cfg.last_sg[i].first), nullptr);
    }
    EXPECT_EQ(total, 24u * 512);
    // A list kept past the completion names no element any more: its room is poisoned until reused.
    EXPECT_NE(tmini::cfg.last_sg_list->NumberOfElements, ULONG(tmini::cfg.last_sg.size()));
    EXPECT_GE(tmini::cfg.last_sg.size(), 2u);  // scrambled pages do not merge
    // The buffer starts 512 bytes into a page, which leaves 4096 - 512 = 3584 bytes for the first
    // element.
    EXPECT_EQ(tmini::cfg.last_sg.front().second, 3584u);

    // Another offset than the write's, so the read's pages are cut differently and the data still
    // has to match.
    uint8_t* rbuf = in.data() + 1000;
    c = sp::execute(a, io(SCSIOP_READ, 4, 24, rbuf));
    EXPECT_EQ(c.srb_status, SRB_STATUS_SUCCESS);
    EXPECT_EQ(c.transfer_length, 24u * 512);
    EXPECT_EQ(std::memcmp(rbuf, wbuf, 24 * 512), 0);
    EXPECT_GE(sp::counters(a).interrupts, 2u);  // completed from the interrupt's DPC

    // The classic request form reaches the miniport too.
    sp::Request inq;
    // Asks for the 36 bytes of standard inquiry data; the vendor name checked below sits at byte
    // 8.
    inq.cdb = {SCSIOP_INQUIRY, 0, 0, 0, 36, 0};
    std::vector<uint8_t> buf(36);
    inq.buffer = buf.data();
    inq.length = 36;
    inq.form = sp::SrbForm::Classic;
    c = sp::execute(a, inq);
    EXPECT_EQ(c.srb_status, SRB_STATUS_SUCCESS);
    EXPECT_EQ(std::memcmp(buf.data() + 8, "PELLTEST", 8), 0);
    EXPECT_TRUE(storport_violations().empty());
}

TEST_F(StorPort, DataBufferOfAReadIsNoHostAddressUntilMappedThroughTheSystemAddress)
{
    sp::Adapter* a = start();
    std::vector<uint8_t> buf(2 * 512);
    ASSERT_EQ(sp::execute(a, io(SCSIOP_READ, 0, 2, buf.data())).srb_status, SRB_STATUS_SUCCESS);
    // The miniport is shown an alias instead of the caller's address; asking the port for the
    // system address yields the real one.
    EXPECT_NE(tmini::cfg.last_data_buffer, static_cast<void*>(buf.data()));
    EXPECT_EQ(tmini::cfg.last_system_address, static_cast<void*>(buf.data()));
    // Touching the alias faults (write(2) reports it instead of a signal).
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    // Cleared so that the EFAULT below can only come from this write.
    errno = 0;
    EXPECT_EQ(write(fds[1], tmini::cfg.last_data_buffer, 1), -1);
    EXPECT_EQ(errno, EFAULT);
    close(fds[0]);
    close(fds[1]);
}

TEST_F(StorPort, RequestTimerCallIsOnePerAdapterReplacedByTheNextAndCancelledByZero)
{
    sp::Adapter* a = start();
    void* e = sp::device_extension(a);
    // Times are in microseconds. After 3 ms the first call of 1 ms would have fired had it
    // survived; after 6 ms the second of 5 ms has.
    tmini::request_timer(e, 1000);
    tmini::request_timer(e, 5000);  // replaces the first
    sim::run_for(3 * sim::kMillisecond);
    EXPECT_EQ(ext(a)->timer_fires, 0u);
    sim::run_for(3 * sim::kMillisecond);
    EXPECT_EQ(ext(a)->timer_fires, 1u);
    EXPECT_FALSE(sp::timer_armed(a));

    tmini::request_timer(e, 1000);
    tmini::request_timer(e, 0);  // cancels
    sim::run_for(5 * sim::kMillisecond);
    EXPECT_EQ(ext(a)->timer_fires, 1u);

    // It also fires while a passive thread waits by stalling, as a passive initialisation does.
    tmini::request_timer(e, 5000);
    // Up to 10 stalls of 999 us, nearly 10 ms, cover the 5 ms timer; the loop ends as soon as the
    // count moves. Without the limit a timer that did not fire would hang the test.
    for (int i = 0; i < 10 && ext(a)->timer_fires == 1; i++)
        StorPortStallExecution(999);
    EXPECT_EQ(ext(a)->timer_fires, 2u);
}

TEST_F(StorPort, TimerRunsWhileThePassiveInitialisationWaitsForIt)
{
    // Set before the start, because the passive initialisation runs inside it.
    tmini::cfg.passive_waits_for_timer = true;
    sp::StartResult r;
    start({}, &r);
    EXPECT_TRUE(r.passive_ok);
}

TEST_F(StorPort, ExtendedTimerFiresOnceForItsLatestRequest)
{
    sp::Adapter* a = start();
    void* e = sp::device_extension(a);
    // The timer takes a plain function pointer, so the callback cannot capture and reports through
    // statics. They are reset by hand since they outlive one run of the test.
    static int fired;
    static void* seen;
    fired = 0;
    auto cb = [](PVOID, PVOID ctx) {
        fired++;
        seen = ctx;
    };
    PVOID t = nullptr;
    ASSERT_EQ(StorPortInitializeTimer(e, &t), STOR_STATUS_SUCCESS);
    EXPECT_EQ(StorPortRequestTimer(e, t, cb, reinterpret_cast<PVOID>(1), 1000, 0), STOR_STATUS_SUCCESS);
    // Asked for while the first request is pending: it replaces the callback's context as well as
    // the time, so `seen` must be 2 and the callback must run once.
    EXPECT_EQ(StorPortRequestTimer(e, t, cb, reinterpret_cast<PVOID>(2), 4000, 0), STOR_STATUS_SUCCESS);
    sim::run_for(10 * sim::kMillisecond);
    EXPECT_EQ(fired, 1);
    EXPECT_EQ(seen, reinterpret_cast<void*>(2));
    EXPECT_EQ(StorPortFreeTimer(e, t), STOR_STATUS_SUCCESS);
}

// A miniport may free its timer from the timer's own callback (a reset that gives it back): the expiry
// that is still running must not touch the freed timer.
TEST_F(StorPort, ExtendedTimerFreedByItsOwnCallbackFinishesCleanly)
{
    sp::Adapter* a = start();
    static void* e;
    // Static so that the callback can reach the handle it has to free.
    static PVOID t;
    static int fired;
    e = sp::device_extension(a);
    t = nullptr;
    fired = 0;
    ASSERT_EQ(StorPortInitializeTimer(e, &t), STOR_STATUS_SUCCESS);
    auto cb = [](PVOID, PVOID) {
        fired++;
        EXPECT_EQ(StorPortFreeTimer(e, t), STOR_STATUS_SUCCESS);
    };
    EXPECT_EQ(StorPortRequestTimer(e, t, cb, nullptr, 1000, 0), STOR_STATUS_SUCCESS);
    sim::run_for(10 * sim::kMillisecond);
    EXPECT_EQ(fired, 1);
}

TEST_F(StorPort, DpcIssuedWhileQueuedIsRefusedAndRunsOnce)
{
    sp::Adapter* a = start();
    void* e = sp::device_extension(a);
    static std::vector<void*> runs;
    runs.clear();
    // Lives on the stack, so its queued run has to be over before the test returns; run_until_idle
    // below sees to that.
    STOR_DPC d;
    StorPortInitializeDpc(e, &d, [](PSTOR_DPC, PVOID, PVOID a1, PVOID) { runs.push_back(a1); });
    KIRQL old;
    // At DISPATCH_LEVEL a DPC stays in the queue instead of running, so the second issue is sure
    // to meet the first one still queued.
    KeRaiseIrql(DISPATCH_LEVEL, &old);
    EXPECT_TRUE(StorPortIssueDpc(e, &d, reinterpret_cast<PVOID>(1), nullptr));
    EXPECT_FALSE(StorPortIssueDpc(e, &d, reinterpret_cast<PVOID>(2), nullptr));
    KeLowerIrql(old);
    ASSERT_TRUE(sim::run_until_idle());
    ASSERT_EQ(runs.size(), 1u);
    // The run carries the argument of the accepted issue; the refused one left no trace but the
    // counter.
    EXPECT_EQ(runs[0], reinterpret_cast<void*>(1));
    EXPECT_EQ(sp::counters(a).dpcs_refused, 1u);
}

TEST_F(StorPort, PauseHoldsNewRequestsUntilResumeOrItsTimeOut)
{
    sp::Adapter* a = start();
    std::vector<uint8_t> buf(512);
    int done = 0;
    auto count = [&](const sp::Completion& c) {
        EXPECT_EQ(c.srb_status, SRB_STATUS_SUCCESS);
        done++;
    };

    // Paused by the miniport for 2 s from inside start-I/O.
    tmini::cfg.pause_on_write = true;
    // The write that causes the pause still completes: a pause holds back what comes after it, not
    // what the miniport already has.
    EXPECT_EQ(sp::execute(a, io(SCSIOP_WRITE, 0, 1, buf.data())).srb_status, SRB_STATUS_SUCCESS);
    tmini::cfg.pause_on_write = false;
    EXPECT_TRUE(sp::paused(a));
    sp::submit(a, io(SCSIOP_READ, 0, 1, buf.data()), count);
    // One of the two seconds has passed, so the read still waits in the port's queue. The next run
    // goes 1 ms past the end of the pause.
    sim::run_for(sim::kSecond);
    EXPECT_EQ(done, 0);
    EXPECT_EQ(sp::queued(a), 1u);
    sim::run_for(sim::kSecond + sim::kMillisecond);
    EXPECT_EQ(done, 1);

    // Paused for ever, resumed by hand.
    void* e = sp::device_extension(a);
    StorPortPause(e, 0xFFFFFFFF);
    sp::submit(a, io(SCSIOP_READ, 0, 1, buf.data()), count);
    // Ten seconds pass with the read neither delivered nor failed; this pause has no end of its
    // own.
    sim::run_for(10 * sim::kSecond);
    EXPECT_EQ(done, 1);
    StorPortResume(e);
    sim::run_for(sim::kMillisecond);  // the device interrupts a little after the doorbell
    EXPECT_EQ(done, 2);

    // Busy until Ready.
    StorPortBusy(e, 5);
    sp::submit(a, io(SCSIOP_READ, 0, 1, buf.data()), count);
    sim::run_for(sim::kSecond);
    EXPECT_EQ(done, 2);
    StorPortReady(e);
    sim::run_for(sim::kMillisecond);
    EXPECT_EQ(done, 3);
}

TEST_F(StorPort, RequestOutstandingPastItsTimeOutMakesThePortResetTheBus)
{
    sp::Adapter* a = start();
    tmini::cfg.swallow_reads = true;
    std::vector<uint8_t> buf(512);
    sp::Request q = io(SCSIOP_READ, 0, 1, buf.data());
    q.timeout_s = 3;
    // Simulated time, not the host's: the three seconds cost the test no real wait.
    uint64_t t0 = sim::now();
    sp::Completion c = sp::execute(a, q);
    EXPECT_EQ(c.srb_status, SRB_STATUS_BUS_RESET);
    EXPECT_TRUE(c.reset_seen);
    // Not before the 3 s the request asked for; the upper bound leaves 2 s for the port to notice.
    EXPECT_GE(c.completed_at - t0, 3 * sim::kSecond);
    EXPECT_LE(c.completed_at - t0, 5 * sim::kSecond);
    EXPECT_NE(tmini::cfg.log.find("reset0;"), std::string::npos);
    EXPECT_EQ(sp::counters(a).reset_bus_calls, 1u);
    EXPECT_EQ(sp::counters(a).reset_detected, 1u);
}

TEST_F(StorPort, QueueDepthLimitsWhatTheMiniportHoldsPerUnitAndPerAdapter)
{
    // A zero leaves that limit as it is. The first case sets the unit's depth to 2, so of four
    // reads two are held and two queued; the second sets the adapter's maximum to 1, so one is
    // held and three are queued.
    struct Case {
        uint32_t unit_depth;
        uint32_t adapter_max;
        size_t held;
    } cases[] = {{2, 0, 2}, {0, 1, 1}};
    for (const Case& k : cases) {
        SCOPED_TRACE(k.held);
        boot();
        sp::AdapterOptions o;
        o.max_outstanding = k.adapter_max;
        sp::Adapter* a = start(o);
        if (k.unit_depth != 0) {
            EXPECT_TRUE(StorPortSetDeviceQueueDepth(sp::device_extension(a), 0, 0, 0, k.unit_depth));
        }
        tmini::cfg.swallow_reads = true;  // held until the time-out resets the bus
        std::vector<uint8_t> buf(512);
        int done = 0;
        for (int i = 0; i < 4; i++) {
            sp::Request q = io(SCSIOP_READ, 0, 1, buf.data());
            q.timeout_s = 2;
            sp::submit(a, q, [&](const sp::Completion&) { done++; });
        }
        sim::run_for(sim::kMillisecond);
        EXPECT_EQ(sp::outstanding(a), k.held);
        EXPECT_EQ(sp::queued(a), 4 - k.held);
        // Enough even if the reads end one at a time: four time-outs of 2 s follow each other in 8
        // s. It shows that queued requests get their turn after a reset.
        sim::run_for(20 * sim::kSecond);
        EXPECT_EQ(done, 4);
        sp::stop_adapter(a);
    }
}

TEST_F(StorPort, BusyCompletionIsRetriedByThePort)
{
    sp::Adapter* a = start();
    // The first two offers of the read are handed back busy and the third is served, so the host
    // sees one success with two retries.
    tmini::cfg.busy_first = 2;
    std::vector<uint8_t> buf(512);
    sp::Completion c = sp::execute(a, io(SCSIOP_READ, 0, 1, buf.data()));
    EXPECT_EQ(c.srb_status, SRB_STATUS_SUCCESS);
    EXPECT_EQ(c.busy_retries, 2u);
    EXPECT_TRUE(storport_violations().empty());
}

// A block of the host's memory on the page of a small pool block: blocks asked for as the pool asks (so that
// an allocator of size classes puts them beside it), next to one pool block after another until one has a
// neighbour. The pool block is returned in `block`; every other allocation is kept in `pool` and `host`.
uint8_t* host_block_beside_pool(void*& block, std::vector<void*>& pool, std::vector<void*>& host)
{
    constexpr size_t kBytes = 512;
    for (int tries = 0; tries < 64; tries++) {
        // Each round takes one more pool block and up to 64 host blocks. Blocks that did not match
        // stay allocated, so the allocator has to give out new places.
        block = ExAllocatePoolWithTag(NonPagedPoolNx, kBytes, sim::tag("Test"));
        if (block == nullptr)
            return nullptr;
        const uintptr_t page = uintptr_t(block) / 4096;
        for (int i = 0; i < 64; i++) {
            void* p = nullptr;
            if (posix_memalign(&p, 64, kBytes) != 0)
                return nullptr;
            // Recorded before the check, so the block returned is in `host` too: the caller frees
            // it through the list and must not free it by itself.
            host.push_back(p);
            // Either end counts, because a block may cross a page boundary: one at page offset
            // 3840 ends at offset 255 of the next page.
            if (uintptr_t(p) / 4096 == page || (uintptr_t(p) + kBytes - 1) / 4096 == page)
                return static_cast<uint8_t*>(p);
        }
        // Just the blocks without a neighbour go in here. The one returned in `block` stays out,
        // as the caller frees it in the middle of the test and the list at the end.
        pool.push_back(block);
    }
    return nullptr;
}

// The host's memory and the driver's pool come from one heap: a request's buffer may share a page with a
// small pool block. The block given back while the request waits in the port, queued behind a pause or
// handed back busy and not yet offered again, leaves the request's pages mapped: its scatter-gather list is
// built and the device moves the data.
TEST_F(StorPort, PoolBlockGivenBackBesideAWaitingRequestLeavesItsPagesMapped)
{
    sp::Adapter* a = start();
    void* e = sp::device_extension(a);
    std::vector<uint8_t> data(512, 0x5A);
    // Puts known data on block 3, so that the reads below prove that the device really moved it.
    ASSERT_EQ(sp::execute(a, io(SCSIOP_WRITE, 3, 1, data.data())).srb_status, SRB_STATUS_SUCCESS);
    std::vector<void*> pool, host;
    for (bool busy : {false, true}) {
        SCOPED_TRACE(busy ? "handed back busy" : "queued behind a pause");
        void* block = nullptr;
        uint8_t* buf = host_block_beside_pool(block, pool, host);
        if (buf == nullptr) {
            ADD_FAILURE() << "no host block on a pool block's page";
            break;
        }
        if (busy)
            tmini::cfg.busy_first = 1;
        else
            StorPortPause(e, 0xFFFFFFFF);
        sp::Completion done{};
        sp::submit(a, io(SCSIOP_READ, 3, 1, buf), [&](const sp::Completion& c) { done = c; });
        sim::run_for(sim::kMillisecond / 10);  // less than the port waits before offering a busy request again
        // Both ways leave the read in the port's queue, and the busy answer has been used up: the
        // request has been to the miniport and come back.
        EXPECT_EQ(sp::queued(a), 1u);
        EXPECT_EQ(tmini::cfg.busy_first, 0u);
        // The step under test: the pool gives back a block on the very page the waiting read will
        // be written to.
        ExFreePoolWithTag(block, sim::tag("Test"));
        // The paused read has to be let go by hand; the busy one is offered again by the port
        // within the run below.
        if (!busy)
            StorPortResume(e);
        sim::run_for(20 * sim::kMillisecond);
        EXPECT_EQ(done.srb_status, SRB_STATUS_SUCCESS);
        EXPECT_EQ(done.busy_retries, busy ? 1u : 0u);
        EXPECT_EQ(std::memcmp(buf, data.data(), 512), 0);
    }
    for (void* b : pool)
        ExFreePoolWithTag(b, sim::tag("Test"));
    for (void* m : host)
        std::free(m);
}

TEST_F(StorPort, BusChangeReachesTheCallbackOfTheHost)
{
    sp::Adapter* a = start();
    std::vector<uint8_t> paths;
    // The callback is registered before the unit is added and records each path it is told about,
    // so a missing or a doubled notice shows in the comparison.
    sp::on_bus_change(a, [&](uint8_t p) { paths.push_back(p); });
    tmini::add_lun(sp::device_extension(a));
    ASSERT_TRUE(sim::run_until_idle());
    EXPECT_EQ(paths, std::vector<uint8_t>{0});
    EXPECT_EQ(sp::counters(a).bus_change, 1u);
}

TEST_F(StorPort, InterruptDeliveryFollowsWhatTheFunctionOffers)
{
    // From the richest offer to the poorest: MSI-X wins when there are vectors even though MSI is
    // offered too, MSI comes next, and the line interrupt is left when neither exists.
    struct Case {
        uint32_t vectors;
        bool msi;
        sim::PciFunction::IrqMode mode;
    } cases[] = {
        {4, true, sim::PciFunction::IrqMode::Msix},
        {0, true, sim::PciFunction::IrqMode::Msi},
        {0, false, sim::PciFunction::IrqMode::Intx},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(int(k.mode));
        boot();
        // Set before the start, since the interrupt mode is settled by the time it returns. Both
        // fields are written in each case because boot leaves the device alone.
        dev.vectors = k.vectors;
        dev.msi = k.msi;
        sp::Adapter* a = start();
        ASSERT_NE(a, nullptr);
        EXPECT_EQ(dev.mode(), k.mode);
        std::vector<uint8_t> buf(512);
        EXPECT_EQ(sp::execute(a, io(SCSIOP_READ, 0, 1, buf.data())).srb_status, SRB_STATUS_SUCCESS);
        EXPECT_GE(sp::counters(a).interrupts, 1u);
        sp::stop_adapter(a);
        EXPECT_TRUE(storport_violations().empty());
    }
}

TEST_F(StorPort, DumpStackRunsWithoutDriverObjectPassiveInitOrInterrupts)
{
    // Registers a second time, now with a null driver object as the dump stack does. The first
    // registration came from SetUp, hence two in all.
    ASSERT_EQ(tmini::driver_entry(nullptr), ULONG(STATUS_SUCCESS));
    EXPECT_EQ(sp::registrations().size(), 2u);
    sp::AdapterOptions o;
    o.dump = true;
    o.arguments = "dump=1";
    sp::StartResult r;
    sp::Adapter* a = start(o, &r);
    ASSERT_TRUE(r.started);
    EXPECT_FALSE(r.passive_ran);
    EXPECT_EQ(tmini::cfg.log, "find;init;control0;");
    tmini::Ext* e = ext(a);
    EXPECT_TRUE(e->dump);
    EXPECT_STREQ(e->args, "dump=1");
    EXPECT_FALSE(e->msi);
    EXPECT_EQ(dev.mode(), sim::PciFunction::IrqMode::None);
    PORT_CONFIGURATION_INFORMATION* c = sp::port_config(a);
    EXPECT_NE(c->DumpRegion.VirtualBase, nullptr);
    EXPECT_EQ(c->DumpRegion.Length, 0x3000u);

    // The two buffers start out different, so their equality below shows that the read brought the
    // data back.
    std::vector<uint8_t> out(2 * 512, 0xA7), in(2 * 512);
    bool called = false;
    sp::submit(a, io(SCSIOP_WRITE, 8, 2, out.data()), [&](const sp::Completion& c) {
        called = true;
        EXPECT_EQ(c.srb_status, SRB_STATUS_SUCCESS);
    });
    EXPECT_TRUE(called);  // synchronous: done when submit returns
    EXPECT_EQ(sp::execute(a, io(SCSIOP_READ, 8, 2, in.data())).srb_status, SRB_STATUS_SUCCESS);
    EXPECT_EQ(in, out);
    EXPECT_EQ(sp::counters(a).interrupts, 0u);
    EXPECT_TRUE(storport_violations().empty());
}

TEST_F(StorPort, ContiguousMemoryIsPageAlignedPhysicallyContiguousAndCheckedAtStop)
{
    sp::Adapter* a = start();
    void* e = sp::device_extension(a);
    PHYSICAL_ADDRESS low{}, high{}, none{};
    high.QuadPart = -1;
    PVOID p = nullptr;
    // 3 * 4096 + 100 bytes spill into a fourth page, so the block covers 16384 bytes; the loop
    // below checks that its four pages follow each other physically.
    ASSERT_EQ(StorPortAllocateContiguousMemorySpecifyCacheNode(e, 3 * 4096 + 100, low, high, none, MmCached, 0, &p),
              STOR_STATUS_SUCCESS);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(uintptr_t(p) & 4095, 0u);
    EXPECT_EQ(sp::contiguous_node(p), 0u);
    auto* b = static_cast<uint8_t*>(p);
    uint64_t pa0 = sim::PhysMem::instance().phys(b);
    for (int k = 1; k < 4; k++)
        EXPECT_EQ(sim::PhysMem::instance().phys(b + 4096 * k), pa0 + 4096u * k);
    ULONG len = 0;
    STOR_PHYSICAL_ADDRESS pa = StorPortGetPhysicalAddress(e, nullptr, b + 10, &len);
    EXPECT_EQ(uint64_t(pa.QuadPart), pa0 + 10);
    // The length reported runs from the address asked about to the end of the contiguous range:
    // 16384 - 10 = 16374 bytes.
    EXPECT_EQ(len, 4u * 4096 - 10);
    EXPECT_EQ(StorPortFreeContiguousMemorySpecifyCache(e, p, 3 * 4096 + 100, MmCached), STOR_STATUS_SUCCESS);
    // The same block a second time: it is refused and also reported as a violation.
    EXPECT_EQ(StorPortFreeContiguousMemorySpecifyCache(e, p, 3 * 4096 + 100, MmCached), STOR_STATUS_INVALID_PARAMETER);
    EXPECT_TRUE(any_contains(storport_violations(), "is no contiguous block"));

    // Drops the report just provoked, so the last check can only find what the stop adds.
    sim::clear_violations();
    // Left allocated on purpose, for the stop to complain about.
    ASSERT_EQ(StorPortAllocateContiguousMemorySpecifyCacheNode(e, 4096, low, high, none, MmCached, MM_ANY_NODE_OK, &p),
              STOR_STATUS_SUCCESS);
    sp::stop_adapter(a);
    EXPECT_TRUE(any_contains(storport_violations(), "not freed at stop"));
}

TEST_F(StorPort, ProcessorNodeMessageRegistryAndErrorLogQueries)
{
    sim::MachineConfig mc;
    mc.processors = 4;
    mc.nodes = 2;
    // Replaces the machine SetUp made; the processor layout is fixed when a machine is built.
    boot(mc);
    sp::Adapter* a = start();
    void* e = sp::device_extension(a);

    // Starts at a value that cannot be right here, so a call that succeeds without writing the
    // result is noticed.
    ULONG highest = 9, count = 0;
    EXPECT_EQ(StorPortGetHighestNodeNumber(e, &highest), STOR_STATUS_SUCCESS);
    EXPECT_EQ(highest, 1u);
    EXPECT_EQ(StorPortGetActiveProcessorCount(e, &count), STOR_STATUS_SUCCESS);
    EXPECT_EQ(count, 4u);
    GROUP_AFFINITY ga{};
    EXPECT_EQ(StorPortGetNodeAffinity(e, 1, &ga), STOR_STATUS_SUCCESS);
    // Four processors on two nodes: node 1 has processors 2 and 3, whose bits make 4 + 8 = 0xC.
    // Node 2 is past the highest node and is refused.
    EXPECT_EQ(ga.Mask, KAFFINITY(0xC));
    EXPECT_EQ(StorPortGetNodeAffinity(e, 2, &ga), STOR_STATUS_INVALID_PARAMETER);

    // Messages: one per MSI-X vector, each aimed at its own processor.
    MESSAGE_INTERRUPT_INFORMATION m0{}, m1{}, bad{};
    EXPECT_EQ(StorPortGetMSIInfo(e, 0, &m0), STOR_STATUS_SUCCESS);
    EXPECT_EQ(StorPortGetMSIInfo(e, 1, &m1), STOR_STATUS_SUCCESS);
    EXPECT_NE(m0.MessageAddress.QuadPart, m1.MessageAddress.QuadPart);
    // Messages 0 to 3 exist, one per vector, so 4 is the first number out of range.
    EXPECT_NE(StorPortGetMSIInfo(e, 4, &bad), STOR_STATUS_SUCCESS);

    PERF_CONFIGURATION_DATA perf{};
    perf.Version = STOR_PERF_VERSION;
    perf.Size = sizeof(perf);
    // TRUE asks what the port offers and fills in the flags; FALSE, further down, requests a
    // choice of them.
    ASSERT_EQ(StorPortInitializePerfOpts(e, TRUE, &perf), STOR_STATUS_SUCCESS);
    EXPECT_EQ(perf.Flags, ULONG(STOR_PERF_DPC_REDIRECTION | STOR_PERF_INTERRUPT_MESSAGE_RANGES | STOR_PERF_ADV_CONFIG_LOCALITY));
    GROUP_AFFINITY targets[4] = {};
    perf.Flags = 0x0D;
    perf.FirstRedirectionMessageNumber = 0;
    perf.LastRedirectionMessageNumber = 3;
    perf.MessageTargets = targets;
    ASSERT_EQ(StorPortInitializePerfOpts(e, FALSE, &perf), STOR_STATUS_SUCCESS);
    // Message i is aimed at processor i, so the masks read 1, 2, 4 and 8.
    for (int i = 0; i < 4; i++)
        EXPECT_EQ(targets[i].Mask, KAFFINITY(1) << i);
    perf.Flags = STOR_PERF_CONCURRENT_CHANNELS;  // not offered
    EXPECT_EQ(StorPortInitializePerfOpts(e, FALSE, &perf), STOR_STATUS_INVALID_PARAMETER);

    sp::set_registry_dword("MaxTXSize", 0x40000);
    ULONG len = 4;
    PUCHAR rb = StorPortAllocateRegistryBuffer(e, &len);
    ASSERT_NE(rb, nullptr);
    EXPECT_TRUE(StorPortRegistryRead(e, PUCHAR("MaxTXSize"), 1, REG_DWORD, rb, &len));
    ULONG v;
    std::memcpy(&v, rb, 4);
    EXPECT_EQ(v, 0x40000u);
    // Set again because the read above was given this variable by address and may have changed it.
    len = 4;
    EXPECT_FALSE(StorPortRegistryRead(e, PUCHAR("Namespaces"), 1, REG_DWORD, rb, &len));
    EXPECT_FALSE(StorPortRegistryRead(e, PUCHAR("MaxTXSize"), 0, REG_DWORD, rb, &len));  // not per adapter
    StorPortFreeRegistryBuffer(e, rb);

    StorPortLogError(e, nullptr, 0, 0, 0, SP_INTERNAL_ADAPTER_ERROR, 0x40);
    auto errs = sp::logged_errors();
    ASSERT_EQ(errs.size(), 1u);
    EXPECT_EQ(errs[0].error_code, uint32_t(SP_INTERNAL_ADAPTER_ERROR));
    EXPECT_EQ(errs[0].unique_id, 0x40u);
    EXPECT_TRUE(storport_violations().empty());
}

// Each broken behaviour of the miniport is caught by the port.
struct RuleCase {
    // The misbehaviour the miniport is switched to, followed by a piece of the report it must
    // cause. When `absent` is null, nothing is checked for it.
    tmini::Fault fault;
    const char* expect;
    const char* absent = nullptr;  // a report that would be wrong
};

class StorPortRules : public StorPort, public ::testing::WithParamInterface<RuleCase> {};

TEST_P(StorPortRules, BrokenMiniportIsReported)
{
    // A CDB of 6 bytes, and one whose request block does not fit where the port keeps the usual ones.
    for (size_t cdb_bytes : {size_t(6), size_t(1000)}) {
        SCOPED_TRACE(cdb_bytes);
        boot();
        sp::Adapter* a = start();
        // Switched on after the start and off again before the stop, so the fault affects this one
        // request and not the miniport's start or the removal request.
        tmini::cfg.fault = GetParam().fault;
        sp::Request q;
        q.cdb.assign(cdb_bytes, 0);
        q.cdb[0] = SCSIOP_TEST_UNIT_READY;
        sp::submit(a, q, nullptr);
        sim::run_until_idle();
        tmini::cfg.fault = tmini::Fault::None;
        // Has the port look over the memory of released requests. It must run before the reports
        // are collected, so that a late write it finds is among them.
        sp::check_quarantine();
        auto v = storport_violations();
        EXPECT_TRUE(any_contains(v, GetParam().expect)) << (v.empty() ? "(none)" : v.front());
        if (GetParam().absent != nullptr) {
            EXPECT_FALSE(any_contains(v, GetParam().absent));
        }
        sp::stop_adapter(a);
    }
}

// The last case also names a report that must not appear: handing back something that is no
// request must not be taken for a second completion.
INSTANTIATE_TEST_SUITE_P(
    Rules, StorPortRules,
    ::testing::Values(RuleCase{tmini::Fault::DropStartIoLock, "released the StartIo lock"},
                      RuleCase{tmini::Fault::CompleteTwice, "completed twice"},
                      RuleCase{tmini::Fault::TouchAfterComplete, "extension was written after completion"},
                      RuleCase{tmini::Fault::ExtensionNotRestored, "extension pointer not put back"},
                      RuleCase{tmini::Fault::BuildIoFalse, "returned FALSE"},
                      RuleCase{tmini::Fault::SgAfterComplete, "used after its completion"},
                      RuleCase{tmini::Fault::TouchSrbAfterComplete, "its SRB was written after completion"},
                      RuleCase{tmini::Fault::CompleteNonRequests, "which is no request of the port", "completed twice"}));

// Once its request is released, an SRB is nobody's: handing it back is no completion of a request, and
// the request's memory is not read to find that out.
TEST_F(StorPort, SrbOfAReleasedRequestIsNoRequest)
{
    sp::Adapter* a = start();
    sp::Request q;
    q.cdb = {SCSIOP_TEST_UNIT_READY, 0, 0, 0, 0, 0};
    EXPECT_EQ(sp::execute(a, q).srb_status, SRB_STATUS_SUCCESS);
    // The address outlives its request: execute has returned, and from here on the pointer may be
    // passed to the port but not used to reach an SRB.
    void* stale = tmini::cfg.last_completed_srb;
    // Shows that the finished request itself left no complaint, so the reports below come from the
    // two calls that follow.
    sp::check_quarantine();
    ASSERT_TRUE(storport_violations().empty());
    StorPortNotification(RequestComplete, sp::device_extension(a), stale);
    EXPECT_EQ(StorPortGetScatterGatherList(sp::device_extension(a), static_cast<PSCSI_REQUEST_BLOCK>(stale)), nullptr);
    auto v = storport_violations();
    EXPECT_TRUE(any_contains(v, "which is no request of the port")) << (v.empty() ? "(none)" : v.front());
    EXPECT_TRUE(any_contains(v, "is no live request"));
    EXPECT_FALSE(any_contains(v, "completed twice"));
    EXPECT_FALSE(any_contains(v, "used after its completion"));
    EXPECT_EQ(sp::execute(a, q).srb_status, SRB_STATUS_SUCCESS);  // the port goes on
}

TEST_F(StorPort, RegisterAccessOutsideAMappedBarIsReported)
{
    sp::Adapter* a = start();
    ULONG local = 0;
    // An address on the stack is in no BAR. The read still returns, with all bits set, and leaves
    // a report.
    EXPECT_EQ(StorPortReadRegisterUlong(sp::device_extension(a), &local), 0xFFFFFFFFu);
    EXPECT_TRUE(any_contains(storport_violations(), "not in a mapped BAR"));
}

TEST(ScsiWmi, DispatchReachesTheCallbackAndReportsItsAnswer)
{
    // The miniport's side of a query. It passes the status and size through the request context
    // and returns FALSE because the answer is complete. With less than 8 bytes of room it reports
    // an overrun and the 8 bytes it would need, and writes nothing.
    auto query = [](PVOID, PSCSIWMI_REQUEST_CONTEXT rc, ULONG guid, ULONG, ULONG, PULONG, ULONG avail, PUCHAR buf) -> BOOLEAN {
        if (avail < 8) {
            ScsiPortWmiPostProcess(rc, SRB_STATUS_DATA_OVERRUN, 8);
            return FALSE;
        }
        // Filled with the index plus one, so that data for index 0 can be told from a buffer left
        // at zero.
        std::memset(buf, int(guid + 1), 8);
        ScsiPortWmiPostProcess(rc, SRB_STATUS_SUCCESS, 8);
        return FALSE;
    };
    SCSIWMIGUIDREGINFO guids[2] = {{nullptr, 1, 0}, {nullptr, 1, 0}};
    SCSI_WMILIB_CONTEXT lib{};
    // Two data blocks, so indexes 0 and 1 exist and index 2 is the first one refused. The routines
    // not set here stay null, which is why executing a method is answered as an invalid request.
    lib.GuidCount = 2;
    lib.GuidList = guids;
    lib.QueryWmiDataBlock = query;
    struct Case {
        UCHAR minor;
        uint32_t guid;
        ULONG size;
        UCHAR status;
        ULONG returned;
    } cases[] = {
        {IRP_MN_QUERY_SINGLE_INSTANCE, 1, 16, SRB_STATUS_SUCCESS, 8},
        {IRP_MN_QUERY_ALL_DATA, 0, 4, SRB_STATUS_DATA_OVERRUN, 8},
        {IRP_MN_QUERY_SINGLE_INSTANCE, 2, 16, SRB_STATUS_ERROR, 0},      // no such data block
        {IRP_MN_EXECUTE_METHOD, 1, 16, SRB_STATUS_INVALID_REQUEST, 0},  // no method routine
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(int(k.minor) * 10 + int(k.guid));
        uint8_t buf[16] = {};
        sp::WmiPath path;
        path.guid_index = k.guid;
        SCSIWMI_REQUEST_CONTEXT rc{};
        // FALSE means that nothing is pending, so the status and size can be read from the context
        // straight away, for refused requests as well as for served ones.
        EXPECT_FALSE(ScsiPortWmiDispatchFunction(&lib, k.minor, nullptr, &rc, &path, k.size, buf));
        EXPECT_EQ(ScsiPortWmiGetReturnStatus(&rc), k.status);
        EXPECT_EQ(ScsiPortWmiGetReturnSize(&rc), k.returned);
        if (k.status == SRB_STATUS_SUCCESS) {
            EXPECT_EQ(buf[0], k.guid + 1);
        }
    }
}

}  // namespace
