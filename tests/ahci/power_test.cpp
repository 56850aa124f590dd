// Hot plug, link power management, adapter power, runtime power and ACPI, and the ATAPI device.
#include <algorithm>
#include <atomic>
#include <cstring>

#include "ahci_stack.h"

namespace ahcitest {

namespace {

// The driver knows a setting only by its GUID. This one carries a delay that ends up in the port's
// SlumberDelay, while the next one reaches LpmMode and the link registers.
const GUID kSlumberDelayGuid = {0xDAB60367, 0x53FE, 0x4FBC, {0x82, 0x5E, 0x52, 0x1D, 0x06, 0x9D, 0x24, 0x56}};
const GUID kLinkPowerModeGuid = {0x0B2D69D7, 0xA2A1, 0x449C, {0x96, 0x80, 0xF9, 0x1C, 0x70, 0x52, 0x1C, 0x60}};

// Calls the driver's adapter control directly. info.Value points at this function's own parameter,
// so the value can be read only until the call returns.
void powerSetting(Stack& s, const GUID& guid, uint32_t value)
{
    STOR_POWER_SETTING_INFO info{};
    info.PowerSettingGuid = guid;
    info.Value = &value;
    info.ValueLength = 4;
    EXPECT_EQ(AhciAdapterControl(s.ae(), ScsiPowerSettingNotification, &info), ScsiAdapterControlSuccess);
}

// Reads a register of port 0 through BAR 5, where an AHCI controller maps its registers. The
// result is the whole register, and callers shift out the field they want.
uint32_t portReg(Stack& s, uint32_t r) { return s.hba->mmio_read32(5, sim::ahci::reg::port(0, r)); }

// Describes an ATA disk for HbaConfig-style plugging. Passing the stack's own media gives the port
// the same contents back after an unplug.
sim::ahci::PortConfig disk(std::shared_ptr<sim::Storage> media)
{
    sim::ahci::PortConfig pc;
    pc.kind = sim::ahci::DeviceKind::kAta;
    pc.disk.storage = std::move(media);
    return pc;
}

}  // namespace

// Takes port 0 from a working disk to START_FAILED and back to START_COMPLETE. After each change
// no work may be left pending, and requests must get the answer that fits the state.
TEST(AhciPower, HotUnplugAndPlug)
{
    for (bool busyActivation : {false, true}) {
        SCOPED_TRACE(busyActivation);
        Stack s;
        if (busyActivation) {
            // A busy runtime-power answer must not leave the bus change pending for ever.
            sp::PowerScript script;
            script.activate_status = STOR_STATUS_BUSY;
            sp::set_power_script(script);
            // The script is set on a stack already built, so only the later bus change meets the
            // busy answer. The interlocked OR adds the flag without disturbing other bits of
            // PortFlags that may change at the same moment.
            InterlockedOr(&s.port(0)->PortFlags, PORT_OWN_POFX);
        }
        std::vector<uint8_t> buf(4096);
        // The count is taken before the unplug because bus changes may have been reported already.
        // Only a rise from here on counts.
        uint64_t busChanges = sp::counters(s.adapter).bus_change;
        s.hba->unplug(0);
        EXPECT_TRUE(s.waitState(0, START_FAILED, 500));
        EXPECT_EQ(s.port(0)->PendingWork, 0);
        EXPECT_GT(sp::counters(s.adapter).bus_change, busChanges);
        EXPECT_FALSE(sp::power_log().state_changes.empty());
        // SRB_STATUS strips the flag bits, such as autosense valid, so that only the status code
        // is compared.
        EXPECT_EQ(SRB_STATUS(s.rw(SCSIOP_READ, 0, 8, buf.data()).srb_status), SRB_STATUS_NO_DEVICE);
        s.hba->plug(0, disk(s.media));
        EXPECT_TRUE(s.waitState(0, START_COMPLETE, 500));
        EXPECT_EQ(s.port(0)->PendingWork, 0);
        EXPECT_EQ(s.reportLuns(0).srb_status, SRB_STATUS_SUCCESS);
        EXPECT_EQ(s.rw(SCSIOP_READ, 0, 8, buf.data()).srb_status, SRB_STATUS_SUCCESS);
        EXPECT_TRUE(violations().empty()) << firstViolation();
    }
}

TEST(AhciPower, LinkPowerSettingsAndTheSlumberTimer)
{
    struct Case {
        // A port that can be hot plugged must stay in Partial (2) after the idle time, and one
        // that cannot must go on to Slumber (6).
        bool hotPlug;
        uint8_t ipmAfterIdle;
    } cases[] = {{false, 6}, {true, 2}};
    for (const Case& tc : cases) {
        SCOPED_TRACE(tc.hotPlug);
        Stack s(StackOptions{.create = {.slumberDelayMs = 50, .lpmMode = 2},
                             .tune = [&](sim::ahci::HbaConfig& c) {
                                 c.ports[0].disk.dipm = true;
                                 c.ports[0].hot_plug_capable = tc.hotPlug;
                             }});
        std::vector<uint8_t> buf(512);
        ASSERT_EQ(s.rw(SCSIOP_READ, 0, 1, buf.data()).srb_status, SRB_STATUS_SUCCESS);
        s.hba->set_ipm(0, 2);  // the link went to Partial
        // Twice the 50 ms slumber delay, so a timer that is going to fire has done so before the
        // register is read.
        s.sleepMs(100);
        // Bits 8 to 11 of SStatus hold the link's power state: a value of 0x613, for instance,
        // gives 6, which is Slumber.
        EXPECT_EQ((portReg(s, sim::ahci::reg::kSsts) >> 8) & 0xF, tc.ipmAfterIdle);
        // In SControl's encoding 3 forbids both Partial and Slumber, and 0 forbids neither.
        EXPECT_EQ(AhciPortSetIpmRestrictions(s.port(0)), tc.hotPlug ? 3u : 0u);
    }
    Stack s(StackOptions{.create = {.lpmMode = 2}, .tune = [](sim::ahci::HbaConfig& c) { c.ports[0].disk.dipm = true; }});
    // The upper limit is 300000 inclusive. One more leaves the delay at 0, yet the notification
    // itself still answers success, as the helper expects.
    powerSetting(s, kSlumberDelayGuid, 300001);
    EXPECT_EQ(s.port(0)->SlumberDelay, 0u);
    powerSetting(s, kSlumberDelayGuid, 300000);
    EXPECT_EQ(s.port(0)->SlumberDelay, 300000u);
    // The link power mode always turns LPM off: DIPM is disabled on the device.
    s.hba->clear_commands(0);
    powerSetting(s, kLinkPowerModeGuid, 2);
    // The setting starts a chain of work on the port. Without this wait of up to about 100 ms the
    // checks below could run before the command was sent.
    for (int i = 0; i < 100 && (s.port(0)->PortFlags & PORT_CHAIN_RUNNING); i++) s.sleepMs(1);
    EXPECT_EQ(s.port(0)->LpmMode, 0);
    // Bits 8 to 11 of SControl limit the power states the link may enter, and 3 bars Partial and
    // Slumber.
    EXPECT_EQ((portReg(s, sim::ahci::reg::kSctl) >> 8) & 0xF, 3u);
    auto cmds = s.hba->commands(0);
    ASSERT_FALSE(cmds.empty());
    // The list was cleared just before the setting, so the last entry belongs to it. 0xEF is SET
    // FEATURES, and 0x90 in the features register disables a SATA feature.
    EXPECT_EQ(cmds.back().command, 0xEF);
    EXPECT_EQ(cmds.back().features, 0x90);
    EXPECT_TRUE(violations().empty()) << firstViolation();
}

// Powers the adapter to D3 and back to D0, checking the powered-down flags and a read afterwards,
// then repeats the cycle with a power-up that is refused at first.
TEST(AhciPower, AdapterPowerDownAndUp)
{
    Stack s;
    EXPECT_TRUE(sp::adapter_power(s.adapter, StorPowerDeviceD3, StorPowerActionHibernate));
    EXPECT_TRUE(s.ae()->AdapterFlags & ADAPTER_POWERED_DOWN);
    EXPECT_TRUE(s.port(0)->PortFlags & PORT_POWERED_DOWN);
    EXPECT_TRUE(sp::adapter_power(s.adapter, StorPowerDeviceD0, StorPowerActionNone));
    EXPECT_FALSE(s.port(0)->PortFlags & PORT_POWERED_DOWN);
    EXPECT_TRUE(s.waitState(0, START_COMPLETE));
    std::vector<uint8_t> buf(512);
    EXPECT_EQ(s.rw(SCSIOP_READ, 0, 1, buf.data()).srb_status, SRB_STATUS_SUCCESS);
    // The FPGA adapter powers up only once its firmware reports ready.
    s.ae()->KestinAdapter = 1;
    EXPECT_TRUE(sp::adapter_power(s.adapter, StorPowerDeviceD3, StorPowerActionNone));
    // With the flag set by hand nothing reports the firmware ready, so D0 is refused. The same
    // request succeeds once the flag is cleared, which shows that a refused power-up can be tried
    // again.
    EXPECT_FALSE(sp::adapter_power(s.adapter, StorPowerDeviceD0, StorPowerActionNone));
    s.ae()->KestinAdapter = 0;
    EXPECT_TRUE(sp::adapter_power(s.adapter, StorPowerDeviceD0, StorPowerActionNone));
    EXPECT_TRUE(violations().empty()) << firstViolation();
}

// The ways power leaves an AHCI disk, each with writes its volatile cache holds: the cache is made
// stable first, so that every acknowledged write reads back after the next start; where the flush at the
// power-down fails, the next flush and START STOP UNIT fail with the loss once, then the disk, well again,
// flushes. (A port that goes with its adapter, at a stop or a removal, keeps nothing to say it with.)
enum class PowerPath { Hibernation, Sleep, Shutdown, Stop, Remove, SurpriseRemoval };

// Three layers of storage: the media that keeps its data, a volatile cache over it, and fault
// injection on top. Each initializer uses the member before it, so their order must stay.
struct CachedDisk {
    std::shared_ptr<sim::MemoryStorage> media = std::make_shared<sim::MemoryStorage>(512, 16384);
    std::shared_ptr<sim::VolatileCacheStorage> cache = std::make_shared<sim::VolatileCacheStorage>(media, 4096, 3);
    std::shared_ptr<sim::FaultInjectStorage> faults = std::make_shared<sim::FaultInjectStorage>(cache);
    StackOptions options()
    {
        // The port talks to the top layer, so a fault rule meets a flush before the cache does.
        // The lambda holds `this`, so the CachedDisk has to be declared before the stack that uses
        // it.
        return StackOptions{.tune = [this](sim::ahci::HbaConfig& c) { c.ports[0].disk.storage = faults; }};
    }
};

// Sends a PnP request meant for the adapter as a whole, as the flag says, and not for one of its
// units.
void adapterPnp(Stack& s, STOR_PNP_ACTION action)
{
    sp::Request r;
    r.function = SRB_FUNCTION_PNP;
    r.pnp_action = action;
    r.pnp_flags = SRB_PNP_FLAGS_ADAPTER_REQUEST;
    EXPECT_EQ(sp::execute(s.adapter, r).srb_status, SRB_STATUS_SUCCESS);
}

// Power leaves the disk by `path` (the cache loses what it holds) and comes back: the next start.
void powerDownAndBack(Stack& s, CachedDisk& d, PowerPath path)
{
    // Only the first three paths use the action. Stop and the removals go through stop_adapter
    // below.
    const STOR_POWER_ACTION action = path == PowerPath::Sleep      ? StorPowerActionSleep
                                     : path == PowerPath::Shutdown ? StorPowerActionShutdownOff
                                                                   : StorPowerActionHibernate;
    switch (path) {
    case PowerPath::Hibernation:
    case PowerPath::Sleep:
    case PowerPath::Shutdown:
        if (path == PowerPath::Shutdown) {
            // Status 0 is SRB_STATUS_PENDING, so this asks only that the shutdown request was
            // answered, whatever the answer.
            EXPECT_NE(s.function(SRB_FUNCTION_SHUTDOWN).srb_status, 0);
        }
        EXPECT_TRUE(sp::power_transition({s.adapter}, StorPowerDeviceD3, action));
        // The cut comes after D3 and before D0: what the power-down did not flush is lost here.
        // Clearing the rules next makes the disk well again for the start.
        d.cache->power_cut();
        d.faults->clear_rules();
        EXPECT_TRUE(sp::power_transition({s.adapter}, StorPowerDeviceD0, action));
        EXPECT_TRUE(s.waitState(0, START_COMPLETE));
        return;
    case PowerPath::Stop:
        adapterPnp(s, StorStopDevice);
        break;
    default:
        break;
    }
    // Stop arrives here after its PnP request, and both removals come straight here, told apart by
    // the second argument.
    sp::stop_adapter(s.adapter, path == PowerPath::SurpriseRemoval);
    d.cache->power_cut();
    d.faults->clear_rules();
    EXPECT_TRUE(s.startAgain());
}

TEST(AhciPower, EveryPowerDownMakesTheCacheStableOrTheNextFlushSaysItIsLost)
{
    const PowerPath paths[] = {PowerPath::Hibernation, PowerPath::Sleep,  PowerPath::Shutdown,
                               PowerPath::Stop,        PowerPath::Remove, PowerPath::SurpriseRemoval};
    // Indexed by the value of PowerPath, so the names must keep the order of its enumerators.
    const char* names[] = {"hibernation", "sleep", "shutdown", "stop", "remove", "surprise removal"};
    constexpr uint32_t kWrites = 16, kBlocks = 64;
    const std::vector<uint8_t> synchronize = {SCSIOP_SYNCHRONIZE_CACHE, 0, 0, 0, 0, 0, 0, 0, 0, 0};
    for (PowerPath path : paths) {
        // Relies on the order of the enumerators: Hibernation, Sleep and Shutdown come first, and
        // those are the paths on which the port lives on to report a loss.
        const bool portOutlivesIt = path <= PowerPath::Shutdown;
        for (bool flushFails : {false, true}) {
            if (flushFails && !portOutlivesIt) continue;
            SCOPED_TRACE(std::string(names[int(path)]) + (flushFails ? ", its flush fails" : ""));
            CachedDisk d;
            Stack s(d.options());
            std::vector<uint8_t> buf(kBlocks * 512);
            for (uint32_t i = 0; i < kWrites; i++) {
                // Each write has its own byte, 0x40 to 0x4F. The extents start 200 blocks apart
                // and are 64 long, so they never overlap, and the last ends at block 3063 of
                // 16384.
                std::fill(buf.begin(), buf.end(), uint8_t(0x40 + i));
                ASSERT_EQ(s.rw(SCSIOP_WRITE, 200 * i, kBlocks, buf.data()).srb_status, SRB_STATUS_SUCCESS);
            }
            // Without unflushed blocks in the cache the power cut would have nothing to lose, and
            // the test would prove nothing.
            ASSERT_GT(d.cache->dirty_blocks(), 0u) << "acknowledged from the cache";
            if (flushFails) d.faults->add_rule({sim::IoOp::kFlush, 0, UINT64_MAX, sim::IoStatus::kWriteFault, 0, 0, -1});
            s.hba->clear_commands(0);
            powerDownAndBack(s, d, path);
            uint32_t lost = 0;
            for (uint32_t i = 0; i < kWrites; i++) {
                ASSERT_EQ(s.rw(SCSIOP_READ, 200 * i, kBlocks, buf.data()).srb_status, SRB_STATUS_SUCCESS);
                // An extent counts as lost once, as soon as any of its 32768 bytes differs from
                // the pattern written.
                lost += std::count(buf.begin(), buf.end(), uint8_t(0x40 + i)) != ptrdiff_t(buf.size());
            }
            if (!flushFails) {
                EXPECT_EQ(lost, 0u);
                EXPECT_EQ(s.scsi(0, synchronize).srb_status, SRB_STATUS_SUCCESS);
                continue;
            }
            EXPECT_GT(lost, 0u) << "the cache held them when the power went";
            // The disk could flush by now, but the first flush after the start must still report
            // the writes that were lost.
            sp::Completion c = s.scsi(0, synchronize);
            EXPECT_EQ(c.srb_status, SRB_STATUS_ERROR | SRB_STATUS_AUTOSENSE_VALID) << "never stable";
            ASSERT_GT(c.sense.size(), 13u);
            // In fixed-format sense the low four bits of byte 2 are the sense key, and byte 12 is
            // the additional sense code.
            EXPECT_EQ(c.sense[2] & 0xF, SCSI_SENSE_MEDIUM_ERROR);
            EXPECT_EQ(c.sense[12], SCSI_ADSENSE_WRITE_ERROR);
            EXPECT_EQ(SRB_STATUS(s.scsi(0, synchronize).srb_status), SRB_STATUS_SUCCESS) << "told, and flushed since";
            EXPECT_TRUE(violations().empty()) << firstViolation();
        }
    }
}

// The flush before the power goes cannot be done: the disk is gone, or commands are still out. Every
// later flush and START STOP UNIT says so until one, sent after the loss was known, is done and answered.
TEST(AhciPower, ACacheThatCannotBeFlushedIsSaidLostUntilAFlushSinceIsTold)
{
    const std::vector<uint8_t> synchronize = {SCSIOP_SYNCHRONIZE_CACHE, 0, 0, 0, 0, 0, 0, 0, 0, 0};
    // Bit 0 of byte 4 is START, so this command stops the unit and the next one, with a 1 there,
    // starts it.
    const std::vector<uint8_t> stopUnit = {SCSIOP_START_STOP_UNIT, 0, 0, 0, 0, 0};
    const std::vector<uint8_t> startUnit = {SCSIOP_START_STOP_UNIT, 0, 0, 0, 1, 0};
    for (bool gone : {true, false}) {
        SCOPED_TRACE(gone ? "the disk is gone" : "a command is still out");
        // Each command takes 5 ms of simulated time, which keeps the read below in flight while
        // the flush is attempted.
        Stack s(StackOptions{.tune = [](sim::ahci::HbaConfig& c) { c.command_delay = 5 * sim::kVTimePerMs; }});
        std::vector<uint8_t> buf(512);
        uint8_t status = 0;
        std::atomic<int> done{0};
        if (gone) {
            s.hba->unplug(0);
        } else {
            s.submitRead(0, 1, buf.data(), &status, &done);
        }
        // Called directly, with no power transition around it, so that the failed flush is the
        // only event that records a loss.
        EXPECT_FALSE(AhciPortMakeCacheStable(s.port(0), FALSE, FALSE));
        // The read writes into locals of this loop body, so it has to finish before they go. With
        // the disk unplugged no read was sent and the loop is skipped.
        for (int i = 0; i < 100 && !done && !gone; i++) s.sleepMs(1);
        if (gone) {
            s.hba->plug(0, disk(s.media));
            EXPECT_TRUE(s.waitState(0, START_COMPLETE, 500));
            s.reportLuns(0);
        }
        // Starting the unit is refused as well as stopping it, and neither refusal ends the loss.
        EXPECT_EQ(SRB_STATUS(s.scsi(0, startUnit).srb_status), SRB_STATUS_ERROR);
        EXPECT_EQ(SRB_STATUS(s.scsi(0, stopUnit).srb_status), SRB_STATUS_ERROR);
        // The refusal has been told; a flush made now that the disk does ends the loss.
        sim::ahci::FaultRule refuse;
        // 0xEA is FLUSH CACHE EXT. With times at 1 the rule is spent on the first flush below; the
        // second is refused for the earlier loss, and the third succeeds.
        refuse.command = 0xEA;
        refuse.times = 1;
        s.hba->add_fault(0, refuse);
        EXPECT_EQ(SRB_STATUS(s.scsi(0, synchronize).srb_status), SRB_STATUS_ERROR) << "the disk failed this one";
        EXPECT_EQ(SRB_STATUS(s.scsi(0, synchronize).srb_status), SRB_STATUS_ERROR) << "the loss still stands";
        EXPECT_EQ(SRB_STATUS(s.scsi(0, synchronize).srb_status), SRB_STATUS_SUCCESS);
        EXPECT_EQ(SRB_STATUS(s.scsi(0, stopUnit).srb_status), SRB_STATUS_SUCCESS);
        EXPECT_TRUE(violations().empty()) << firstViolation();
    }
}

// Follows runtime power from registration at start, through the ACPI _DSM queries, to a stop that
// is put off until the port reports power active.
TEST(AhciPower, RuntimePowerAcpiAndTheDeferredStop)
{
    sp::PowerScript script;
    sp::PowerScript::Dsm query;
    query.output.assign(24, 0);
    // In an ACPI output buffer the first argument's data begins at byte 16, after the headers.
    // 0x03 is binary 11, one bit for each function.
    query.output[16] = 0x03;  // functions 0 and 1 available
    script.dsm[0] = query;
    script.activate_status = STOR_STATUS_BUSY;
    // The registration and the first query happen during the start, so the script has to be in
    // place before it.
    Stack s(StackOptions{.before_start = [&] { sp::set_power_script(script); }});
    sp::PowerLog log = sp::power_log();
    EXPECT_EQ(log.registrations, 1u);
    ASSERT_GE(log.last_device.size(), 16u);
    EXPECT_EQ(log.last_device[8], 1) << "one component";
    ASSERT_FALSE(log.dsm_functions.empty());
    EXPECT_EQ(log.dsm_functions[0], 0u);
    EXPECT_EQ(log.dsm_inputs[0].size(), 60u);
    EXPECT_TRUE(s.ae()->AdapterFlags & ADAPTER_DSM_AVAILABLE);
    EXPECT_TRUE(s.ae()->AdapterFlags & ADAPTER_POFX_REGISTERED);
    EXPECT_EQ(AhciAdapterControl(s.ae(), ScsiAdapterPrepareForBusReScan, nullptr), ScsiAdapterControlSuccess);
    // The newest input is 72 bytes against the 60 of the query at start, so the rescan made a call
    // of its own.
    EXPECT_EQ(sp::power_log().dsm_inputs.back().size(), 72u);

    // A stop whose activation answers busy waits for the power-active notification.
    sp::Request stop;
    stop.function = SRB_FUNCTION_PNP;
    stop.pnp_action = StorStopDevice;
    stop.pnp_flags = SRB_PNP_FLAGS_ADAPTER_REQUEST;
    // The request is answered with success at once, although the adapter is not yet marked
    // stopped.
    EXPECT_EQ(sp::execute(s.adapter, stop).srb_status, SRB_STATUS_SUCCESS);
    EXPECT_FALSE(s.ae()->AdapterFlags & ADAPTER_STOPPED);
    STOR_POFX_ACTIVE_CONTEXT active{};
    active.Active = TRUE;
    // This notification completes the stop: the flag appears and the port lets go of its
    // registers.
    EXPECT_EQ(AhciAdapterControl(s.ae(), ScsiAdapterPoFxPowerActive, &active), ScsiAdapterControlSuccess);
    EXPECT_TRUE(s.ae()->AdapterFlags & ADAPTER_STOPPED);
    EXPECT_EQ(s.port(0)->PortRegisters, nullptr);
    // A Slumber tick still due after the stop finds no registers and does nothing.
    s.port(0)->LpmMode = 1;
    // With LPM on and a delay set, the callback cannot return early merely because either is
    // missing.
    s.port(0)->SlumberDelay = 10;
    AhciLpmTimerCallback(s.ae(), s.port(0));
    EXPECT_TRUE(violations().empty()) << firstViolation();
}

// Runs port 1 as an ATAPI device and checks, in the simulator's command list, what each SCSI
// request became on the wire.
TEST(AhciAtapi, PacketCommandsModeConversionAndAutomaticSense)
{
    Stack s(StackOptions{.tune = [](sim::ahci::HbaConfig& c) { c.ports[1].kind = sim::ahci::DeviceKind::kAtapi; }});
    ASSERT_EQ(s.port(1)->DeviceType, ULONG(DEVICE_ATAPI));
    std::vector<uint8_t> buf(96, 0);
    sp::Completion c = s.scsi(1, {SCSIOP_INQUIRY, 0, 0, 0, 36, 0}, buf.data(), 36);
    ASSERT_EQ(c.srb_status, SRB_STATUS_SUCCESS);
    // Peripheral device type 5 is a CD or DVD drive.
    EXPECT_EQ(buf[0], 0x05);
    EXPECT_EQ(sp::device_queue_depth(s.adapter, 1, 0, 0), 64u);
    // No disc: TEST UNIT READY fails and its sense comes from an automatic REQUEST SENSE.
    s.hba->clear_commands(1);
    c = s.scsi(1, {SCSIOP_TEST_UNIT_READY, 0, 0, 0, 0, 0});
    EXPECT_EQ(c.srb_status, SRB_STATUS_ERROR | SRB_STATUS_AUTOSENSE_VALID);
    EXPECT_EQ(c.scsi_status, SCSISTAT_CHECK_CONDITION);
    ASSERT_GE(c.sense.size(), 14u);
    // Sense key 2 is Not Ready, and code 0x3A below means that no medium is present.
    EXPECT_EQ(c.sense[2] & 0xF, 2);
    EXPECT_EQ(c.sense[12], 0x3A);
    auto cmds = s.hba->commands(1);
    // Exactly two commands: the one that failed and the REQUEST SENSE that followed it, which the
    // caller never asked for.
    ASSERT_EQ(cmds.size(), 2u);
    EXPECT_EQ(cmds[1].cdb0, SCSIOP_REQUEST_SENSE);
    // MODE SENSE(6) of 64 bytes travels as MODE SENSE(10) of 68 and comes back with a 4-byte header.
    s.hba->clear_commands(1);
    // INQUIRY data is still in the buffer. Clearing it means that the page code checked below must
    // come from this command.
    std::fill(buf.begin(), buf.end(), 0);
    c = s.scsi(1, {SCSIOP_MODE_SENSE, 0, 0x2A, 0, 64, 0}, buf.data(), 64);
    ASSERT_EQ(c.srb_status, SRB_STATUS_SUCCESS);
    cmds = s.hba->commands(1);
    ASSERT_EQ(cmds.size(), 1u);
    EXPECT_EQ(cmds[0].cdb0, SCSIOP_MODE_SENSE10);
    // MODE SENSE(10) has an 8-byte header and the 6-byte form a 4-byte one, hence 64 + 4 = 68
    // asked of the device. The 28-byte page then follows the short header, so its code is at byte
    // 4 and the length is 32.
    EXPECT_EQ(c.transfer_length, 4u + 28);
    EXPECT_EQ(buf[4], 0x2A);
    EXPECT_TRUE(violations().empty()) << firstViolation();
}

}  // namespace ahcitest
