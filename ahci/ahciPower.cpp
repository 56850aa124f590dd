// AHCI power: adapter control, adapter and port power-up and power-down, runtime power registration and
// references, the ACPI _DSM query, link power management with the Slumber timer, power-setting
// notifications, bus changes (hot plug) and the FPGA adapter's readiness test.
#include "ahciStd.h"

// Equals the three Size values filled in by AhciRegisterRuntimePower: 16 for the device, 32 for
// its one component and 32 for that component's one idle state, 16 + 32 + 32 = 80. A second
// component or idle state needs a larger block.
#define POFX_BLOCK_BYTES 80
#define POFX_DEVICE_FLAGS 0x0C
// Both sizes follow from the layout AhciDsmBlock writes: a 16-byte header, 20 bytes for the GUID
// argument and 8 for each of two integers make 52. The query adds a package header of 4 bytes and
// 4 bytes of zero data (60); the rescan adds a package header of 4 bytes and two 8-byte integers
// (72). Change these numbers and the builder together.
#define DSM_QUERY_BYTES 60
#define DSM_RESCAN_BYTES 72
#define DSM_OUTPUT_BYTES 268
// 12 bytes of signature, length and count, 4 bytes of argument type and length, and 4 bytes of
// data, so the byte tested at offset 16 was really returned.
#define DSM_MIN_ANSWER_BYTES 20
#define DSM_QUERY_FUNCTION 0
#define DSM_RESCAN_FUNCTION 2
// 300000 ms is 5 minutes. A longer delay is ignored and the port keeps the one it had.
#define SLUMBER_DELAY_MAX_MS 300000u
#define LPM_STALL_US 10
// Values for the IPM field of PxSCTL (bits 11:8), where bit 0 forbids Partial and bit 1 forbids
// Slumber. The field lists what is forbidden, so 0 allows both states.
#define IPM_NO_PARTIAL_NO_SLUMBER 3
#define IPM_NO_SLUMBER 2
// Subcommands of ATA SET FEATURES that enable (10h) and disable (90h) a Serial ATA feature. The
// feature is chosen by the count field, and 3 selects device-initiated power management.
#define SET_FEATURES_DIPM_ON 0x10
#define SET_FEATURES_DIPM_OFF 0x90
#define DIPM_COUNT 3
// One poll round stalls for 1 ms, so the limit below is reached after 10,000 rounds.
#define POWER_COMMAND_POLL_US 1000u
#define POWER_COMMAND_LIMIT_US (10u * 1000u * 1000u)  // a flush of a full cache may take seconds
#define ATA_FLUSH_CACHE 0xE7
#define ATA_FLUSH_CACHE_EXT 0xEA
#define ATA_STANDBY_IMMEDIATE 0xE0

static const GUID kComponentGuid = {0xDCAF9C10, 0x895F, 0x481F, {0xA4, 0x92, 0xD4, 0xCE, 0xD2, 0xF5, 0x56, 0x33}};
static const GUID kDsmGuid = {0xE4DB149B, 0xFCFE, 0x425B, {0xA6, 0xD8, 0x92, 0x35, 0x7D, 0x78, 0xFC, 0x7F}};
static const GUID kLinkPowerModeGuid = {0x0B2D69D7, 0xA2A1, 0x449C, {0x96, 0x80, 0xF9, 0x1C, 0x70, 0x52, 0x1C, 0x60}};
static const GUID kSlumberDelayGuid = {0xDAB60367, 0x53FE, 0x4FBC, {0x82, 0x5E, 0x52, 0x1D, 0x06, 0x9D, 0x24, 0x56}};

// ---- runtime power ---------------------------------------------------------------------------------------

void AhciRegisterRuntimePower(PAhciAdapterExtension adapter)
{
    PUCHAR block = NULL;
    if (StorPortAllocatePool(adapter, POFX_BLOCK_BYTES, AHCI_POOL_TAG, (PVOID*)&block) != STOR_STATUS_SUCCESS ||
        block == NULL) {
        return;
    }
    // Fields not set below go to StorPort as zero, so the clear must come before the first
    // assignment.
    memset(block, 0, POFX_BLOCK_BYTES);
    PSTOR_POFX_DEVICE device = (PSTOR_POFX_DEVICE)block;
    device->Version = STOR_POFX_DEVICE_VERSION_V1;
    device->Size = 16;
    device->ComponentCount = 1;
    device->Flags = POFX_DEVICE_FLAGS;
    PSTOR_POFX_COMPONENT component = &device->Components[0];
    component->Version = STOR_POFX_COMPONENT_VERSION_V1;
    component->Size = 32;
    component->FStateCount = 1;
    component->DeepestWakeableFState = 0;
    component->Id = kComponentGuid;
    component->FStates[0].Version = STOR_POFX_COMPONENT_IDLE_STATE_VERSION_V1;
    component->FStates[0].Size = 32;
    component->FStates[0].NominalPower = 0xFFFFFFFFu;
    // Receives an answer from the registration call that is not used afterwards.
    BOOLEAN d3Cold = FALSE;
    ULONG status = StorPortExtendedFunction(ExtFunctionInitializePoFxPower, adapter, NULL, device, &d3Cold);
    if (status != STOR_STATUS_SUCCESS) {
        // The block is owned here until registration succeeds. On failure it is freed and neither
        // flag is set, so the driver runs on without runtime power and ScsiAdapterPoFxPowerActive
        // returns success without doing anything.
        StorPortFreePool(adapter, block);
        return;
    }
    // From here the adapter extension keeps the pointer to the block. The adapter counts as active
    // from the moment it is registered, until a ScsiAdapterPoFxPowerActive control says otherwise.
    adapter->PoFxDevice = block;
    InterlockedOr(&adapter->AdapterFlags, ADAPTER_POFX_REGISTERED | ADAPTER_POFX_ACTIVE);
}

// TRUE when the reference is held (and must be dropped with AhciPortIdleUnit). A busy answer is not
// waited for: the caller goes on without a reference.
BOOLEAN AhciPortActivateUnit(PAhciChannelExtension channel, PVOID srb)
{
    // Ports without runtime power of their own hold no reference, and FALSE tells the caller that
    // there is none to drop.
    if (!(channel->PortFlags & PORT_OWN_POFX)) {
        return FALSE;
    }
    ULONG status = StorPortExtendedFunction(ExtFunctionPoFxActivateComponent, channel->AdapterExtension,
                                            &channel->DeviceAddress, srb, 0, 0);
    if (status != STOR_STATUS_SUCCESS) {
        return FALSE;
    }
    // The request carries the mark only once the activation has succeeded, so a marked request
    // stands for a held reference. Without a request, as in the bus change routine, the return
    // value is the sole record and the caller must keep it.
    if (srb != NULL) {
        AhciExtension(srb)->Flags |= ATA_FLAGS_POWER_REFERENCE;
    }
    return TRUE;
}

// Does not check that a reference is held: call it once for each AhciPortActivateUnit that
// returned TRUE, with the same srb. It leaves ATA_FLAGS_POWER_REFERENCE in the request as it was.
void AhciPortIdleUnit(PAhciChannelExtension channel, PVOID srb)
{
    if (channel->PortFlags & PORT_OWN_POFX) {
        StorPortExtendedFunction(ExtFunctionPoFxIdleComponent, channel->AdapterExtension, &channel->DeviceAddress, srb,
                                 0, 0);
    }
}

// ---- ACPI _DSM -------------------------------------------------------------------------------------------

static ULONG AhciDsmBlock(UCHAR* block, ULONG function)
{
    BOOLEAN rescan = function == DSM_RESCAN_FUNCTION;
    ULONG size = rescan ? DSM_RESCAN_BYTES : DSM_QUERY_BYTES;
    memset(block, 0, size);
    ULONG signature = ACPI_EVAL_INPUT_BUFFER_COMPLEX_SIGNATURE;
    ULONG name = ACPI_METHOD_NAME('_', 'D', 'S', 'M');
    // The length field counts the arguments without the 16-byte header: 44 for the query, 56 for
    // the rescan.
    ULONG argumentBytes = size - 16;
    ULONG count = 4;
    memcpy(block, &signature, 4);
    memcpy(block + 4, &name, 4);
    memcpy(block + 8, &argumentBytes, 4);
    memcpy(block + 12, &count, 4);
    UCHAR* a = block + 16;
    const USHORT guidHeader[2] = {ACPI_METHOD_ARGUMENT_BUFFER, 16};
    memcpy(a, guidHeader, 4);
    memcpy(a + 4, &kDsmGuid, 16);
    // 4 bytes of argument header and 16 of GUID. The loop below then moves on by 8 for each
    // integer, which leaves the pointer at offset 16 + 20 + 16 = 52, where the package starts.
    a += 20;
    // The revision, 1, comes before the function index, as _DSM expects its second and third
    // arguments.
    const ULONG integers[2] = {1, function};
    for (ULONG i = 0; i < 2; i++, a += 8) {
        const USHORT header[2] = {ACPI_METHOD_ARGUMENT_INTEGER, 4};
        memcpy(a, header, 4);
        memcpy(a + 4, &integers[i], 4);
    }
    // The rescan package holds two integers, each with its own 4-byte header: 2 * (4 + 4) = 16
    // bytes, the length given in the package header.
    if (rescan) {
        const USHORT header[2] = {ACPI_METHOD_ARGUMENT_PACKAGE_EX, 16};
        memcpy(a, header, 4);
        const USHORT inner[2] = {ACPI_METHOD_ARGUMENT_INTEGER, 4};
        const ULONG values[2] = {0xFFFFFFFFu, 1};
        memcpy(a + 4, inner, 4);
        memcpy(a + 8, &values[0], 4);
        memcpy(a + 12, inner, 4);
        memcpy(a + 16, &values[1], 4);
    } else {
        // The query has no values to pass: its package has 4 data bytes, which stay zero from the
        // clear above.
        const USHORT header[2] = {ACPI_METHOD_ARGUMENT_PACKAGE, 4};
        memcpy(a, header, 4);
    }
    return size;
}

// Asks the firmware which _DSM functions it has and records the answer as ADAPTER_DSM_AVAILABLE. A
// failed call or a short answer leaves the flag as it was. AhciAdapterControl tests that flag
// before it makes the rescan call.
void AhciAcpiDsmQuery(PAhciAdapterExtension adapter)
{
    UCHAR input[DSM_QUERY_BYTES];
    UCHAR output[DSM_OUTPUT_BYTES];
    memset(output, 0, sizeof(output));
    ULONG size = AhciDsmBlock(input, DSM_QUERY_FUNCTION);
    ULONG returned = 0;
    ULONG status = StorPortExtendedFunction(ExtFunctionInvokeAcpiMethod, adapter, NULL,
                                            ACPI_METHOD_NAME('_', 'D', 'S', 'M'), input, size, output,
                                            (ULONG)sizeof(output), &returned);
    // ACPI_EVAL_OUTPUT_BUFFER: signature, length, count, then the first argument (type, length, data).
    if (status == STOR_STATUS_SUCCESS && returned >= DSM_MIN_ANSWER_BYTES && (output[16] & 0x3) == 0x3) {
        InterlockedOr(&adapter->AdapterFlags, ADAPTER_DSM_AVAILABLE);
    }
}

static void AhciDsmPrepareForRescan(PAhciAdapterExtension adapter)
{
    PUCHAR block = NULL;
    if (StorPortAllocatePool(adapter, DSM_RESCAN_BYTES, AHCI_POOL_TAG, (PVOID*)&block) != STOR_STATUS_SUCCESS) {
        return;
    }
    ULONG size = AhciDsmBlock(block, DSM_RESCAN_FUNCTION);
    ULONG returned = 0;
    // The outcome is not checked: no output buffer is given, and the rescan control succeeds
    // whatever the firmware answers. The input block is freed as soon as the call returns.
    StorPortExtendedFunction(ExtFunctionInvokeAcpiMethod, adapter, NULL, ACPI_METHOD_NAME('_', 'D', 'S', 'M'), block,
                             size, NULL, 0, &returned);
    StorPortFreePool(adapter, block);
}

// ---- readiness, adapter and port power -------------------------------------------------------------------

BOOLEAN AhciAdapterIsKestinReady(PAhciAdapterExtension adapter)
{
    // Adapters without this mark have nothing to wait for and are ready at once.
    if (!adapter->KestinAdapter) {
        return TRUE;
    }
    ULONG* values[3] = {&adapter->KestinUbootValue, &adapter->KestinLinuxValue, &adapter->KestinFpgaValue};
    for (ULONG i = 0; i < 3; i++) {
        *values[i] = adapter->KestinRegister[i] != NULL ? AhciRead(adapter, adapter->KestinRegister[i]) : 0;
    }
    // This value alone decides; the other two are read for the log. Readiness is a latch: once set
    // it survives a later reading of 0, until AhciAdapterPowerDown clears it and the next power-up
    // has to see a nonzero value again. A register pointer that is NULL reads as 0, so it cannot
    // set the latch.
    if (adapter->KestinLinuxValue != 0) {
        adapter->KestinReady = 1;
    }
    if (!adapter->KestinReady) {
        AhciPrint("AhciAdapterIsKestinUp: Not ready...\n");
        return FALSE;
    }
    AhciPrint("AhciAdapterIsKestinReady: Kestin: READY: cycle count: %d...\n", 0);
    AhciPrint("AhciAdapterIsKestinReady: Kestin: UBOOTValue: %X...\n", adapter->KestinUbootValue);
    AhciPrint("AhciAdapterIsKestinReady: Kestin: LinuxValue: %X...\n", adapter->KestinLinuxValue);
    AhciPrint("AhciAdapterIsKestinReady: Kestin: FPGAValue:  %X...\n", adapter->KestinFpgaValue);
    return TRUE;
}

BOOLEAN AhciPortPowerUp(PAhciChannelExtension channel)
{
    PAhciAdapterExtension adapter = channel->AdapterExtension;
    AhciPrint("AhciPortPowerUp: executing: ChannelExtension: %X: PortNumber: %d...\n", (ULONG)(ULONG_PTR)channel,
              (int)channel->PortNumber);
    // Tested before the powered-down flag is touched, so a port refused here is still marked down
    // and a later call can power it up.
    if (!AhciAdapterIsKestinReady(adapter)) {
        return FALSE;
    }
    // InterlockedAnd returns the flags as they were before. Of two callers at once only the one
    // that really cleared the bit goes on; the other finds it clear and returns TRUE, though the
    // first may still be restoring the port.
    if (!(InterlockedAnd(&channel->PortFlags, ~(LONG)PORT_POWERED_DOWN) & PORT_POWERED_DOWN)) {
        AhciPrint("AhciPortPowerUp: port already powered up...\n");
        return TRUE;
    }
    PAHCI_PORT_REGISTERS regs = channel->PortRegisters;
    BOOLEAN s64a = (adapter->Cap & CAP_S64A) != 0;
    // The command list and FIS addresses are restored before anything is started on the port,
    // since the HBA reads and writes host memory through them. The upper halves are written only
    // when the HBA supports 64-bit addressing.
    AhciWrite(adapter, &regs->CLB, channel->SavedClb);
    if (s64a) {
        AhciWrite(adapter, &regs->CLBU, channel->SavedClbu);
    }
    AhciWrite(adapter, &regs->FB, channel->SavedFb);
    if (s64a) {
        AhciWrite(adapter, &regs->FBU, channel->SavedFbu);
    }
    AhciPrint("AhciPortPowerUp: CLB,CBU,FLB,FBU registers written...\n");
    BOOLEAN reinit = (channel->PortFlags & PORT_FULL_REINIT) != 0;
    if (reinit) {
        AhciPortIssueInitCommands(channel);
    }
    // Applies the stored mode again, because the link settings live in PxCMD, PxSCTL and the
    // device. The result is not needed: FALSE may only mean that the port or the device has no
    // such power management.
    AhciLpmSettingsModes(channel, channel->LpmMode);
    STOR_LOCK_HANDLE lock;
    AhciAcquireInterruptLock(adapter, &lock);
    if (reinit) {
        AhciPortReset(channel, FALSE);
    } else {
        // Sets the start state machine to its first wait with all its tick counters at zero, so
        // that time counted in an earlier start does not shorten this one. The lock keeps the
        // interrupt path from seeing the state half set.
        channel->StartFlags = START_FLAG_SYNCHRONOUS;
        channel->TicksWaitOnDet = channel->TicksWaitWhileDet1 = channel->TicksWaitOnDet3 = 0;
        channel->TicksWaitOnFre = 0;
        channel->TicksWaitOnBsyDrq = 0;
        channel->StartState = START_WAIT_ON_DET;
        AhciPrint("P_Running_StartAttempt: Entering WaitOnDET: PortNumber: %d...\n", (int)channel->PortNumber);
    }
    AhciReleaseInterruptLock(adapter, &lock);
    // The state machine is entered after the lock is released, while AhciPortReset runs with the
    // lock held.
    if (!reinit) {
        P_Running(channel, FALSE);
    }
    return TRUE;
}

// The HBA's global enables, as its start left them: AHCI mode and the interrupt.
static void AhciEnableHba(PAhciAdapterExtension adapter)
{
    PULONG ghc = (PULONG)(adapter->AbarBase + AHCI_GHC);
    // AE is written on its own first, because AHCI wants the other bits left alone in the write
    // that turns it on. The register is then read again before IE is added: 0 becomes 0x80000000
    // and then 0x80000002. Bits that are already set cause no write.
    if (!(AhciRead(adapter, ghc) & GHC_AE)) {
        AhciWrite(adapter, ghc, GHC_AE);
    }
    ULONG value = AhciRead(adapter, ghc);
    if (!(value & GHC_IE)) {
        AhciWrite(adapter, ghc, value | GHC_IE);
    }
}

// After the stop control (ScsiStopAdapter) the port records and their command lists stayed, the engines
// stopped: every port starts again as at the adapter's start. An adapter its PnP request stopped or
// removed has no registers or records left: only a new find-adapter brings it back.
static SCSI_ADAPTER_CONTROL_STATUS AhciAdapterRestart(PAhciAdapterExtension adapter)
{
    if ((adapter->AdapterFlags & ADAPTER_STOPPED) || adapter->AbarBase == NULL || !AhciAdapterIsKestinReady(adapter)) {
        return ScsiAdapterControlUnsuccessful;
    }
    AhciEnableHba(adapter);
    for (ULONG i = 0; i <= adapter->HighestPort && i < AHCI_MAX_PORTS; i++) {
        PAhciChannelExtension channel = adapter->Ports[i];
        // Ports marked powered down are passed over: AhciPortPowerUp brings those back, and it
        // restores their address registers first.
        if (channel != NULL && channel->PortRegisters != NULL && !(channel->PortFlags & PORT_POWERED_DOWN)) {
            P_Running_StartAttempt(channel, FALSE);
        }
    }
    return ScsiAdapterControlSuccess;
}

// Brings back the HBA first and then each port marked PORT_POWERED_DOWN. A failure leaves
// ADAPTER_POWERED_DOWN set, so the call can be repeated. The results of the single ports are not
// collected: TRUE says the adapter is up, not that each port has finished starting.
BOOLEAN AhciAdapterPowerUp(PAhciAdapterExtension adapter)
{
    AhciPrint("AhciAdapterPowerUp: executing: AdapterExtension: %X...\n", (ULONG)(ULONG_PTR)adapter);
    if (!AhciAdapterIsKestinReady(adapter) || adapter->AbarBase == NULL) {
        return FALSE;
    }
    InterlockedAnd(&adapter->AdapterFlags, ~(LONG)ADAPTER_POWERED_DOWN);
    // AHCI mode must be on before the ports' registers are written.
    AhciEnableHba(adapter);
    for (ULONG i = 0; i <= adapter->HighestPort && i < AHCI_MAX_PORTS; i++) {
        PAhciChannelExtension channel = adapter->Ports[i];
        if (channel != NULL && (channel->PortFlags & PORT_POWERED_DOWN)) {
            AhciPortPowerUp(channel);
        }
    }
    return TRUE;
}

// ---- the cache before power goes ---------------------------------------------------------------------

static void AhciPortCacheLost(PAhciChannelExtension channel, const char* why)
{
    AhciPrint("AhciPortMakeCacheStable: <Error> PortNumber: %d: %s: the write cache may be lost, later flushes "
              "fail\n",
              (int)channel->PortNumber, why);
    // The mark belongs to the port and outlives this call, which is why callers may ignore the
    // FALSE that AhciPortMakeCacheStable returns after it.
    CacheLossMark(&channel->CacheLoss);
}

// Looks at both sides: the driver's own slots and running chain, and the issue and active
// registers of the port. Either can be busy while the other looks idle, for instance when a
// command has left the hardware but its completion has not been processed.
static BOOLEAN AhciPortCommandsOut(PAhciChannelExtension channel)
{
    PAHCI_PORT_REGISTERS regs = channel->PortRegisters;
    PAhciAdapterExtension adapter = channel->AdapterExtension;
    return AhciSlotsBusy(channel) != 0 || (channel->PortFlags & PORT_CHAIN_RUNNING) ||
           AhciRead(adapter, &regs->CI) != 0 || AhciRead(adapter, &regs->SACT) != 0;
}

// One round of the wait: the interrupt routine, as the interrupt would run it.
static void AhciPollPort(PAhciAdapterExtension adapter, BOOLEAN lockHeld)
{
    STOR_LOCK_HANDLE lock;
    // A caller that already holds the interrupt lock must say so: taking a spin lock twice on one
    // processor hangs it. In dump mode no lock is taken at all.
    if (!lockHeld && !adapter->DumpMode) {
        AhciAcquireInterruptLock(adapter, &lock);
    }
    AhciHwInterrupt(adapter);
    if (!lockHeld && !adapter->DumpMode) {
        AhciReleaseInterruptLock(adapter, &lock);
    }
}

// One non-queued command in slot 0 (LocalSrb), waited for by polling: nothing else may be out. TRUE when
// the device ended it without error; a command that does not end in time is ended by a port reset.
static BOOLEAN AhciPortPolledCommand(PAhciChannelExtension channel, UCHAR command, BOOLEAN lockHeld, BOOLEAN* timedOut)
{
    PAhciAdapterExtension adapter = channel->AdapterExtension;
    PSCSI_REQUEST_BLOCK srb = &channel->LocalSrb;
    // The clear also sets the SRB status to 0, which the wait loop below reads as not yet
    // completed. Since LocalSrb and LocalExtension are shared by everything polled on this port,
    // two such commands must not overlap.
    memset(srb, 0, sizeof(*srb));
    srb->Length = sizeof(*srb);
    srb->Function = SRB_FUNCTION_EXECUTE_SCSI;
    srb->PathId = (UCHAR)channel->PortNumber;
    srb->SrbExtension = channel->LocalExtension;
    memset(channel->LocalExtension, 0, AHCI_SRB_EXTENSION_CLEAR_BYTES);
    PAhciSrbExtension ext = channel->LocalExtension;
    ext->Slot = 0xFF;
    ext->AtaFunction = ATA_FUNCTION_ATA_COMMAND;
    ext->TaskFile.Command = command;
    ext->TaskFile.Device = 0xA0;
    STOR_LOCK_HANDLE lock;
    // The lock covers the hand-over and, on a timeout, the reset, but not the wait itself.
    // AhciPollPort takes it anew for each round, so holding it across the loop would deadlock.
    BOOLEAN takeLock = !lockHeld && !adapter->DumpMode;
    if (takeLock) {
        AhciAcquireInterruptLock(adapter, &lock);
    }
    AhciProcessIo(channel, srb, TRUE);
    ActivateQueue(channel);
    if (takeLock) {
        AhciReleaseInterruptLock(adapter, &lock);
    }
    *timedOut = FALSE;
    // Time is counted in stalls only: the check comes before the stall, so the command gets 10,000
    // rounds of 1 ms before the reset. The completion is found by AhciPollPort, so the loop works
    // with interrupts blocked.
    for (ULONG waitedUs = 0; SrbGetSrbStatus(srb) == 0; waitedUs += POWER_COMMAND_POLL_US) {
        if (waitedUs >= POWER_COMMAND_LIMIT_US) {
            *timedOut = TRUE;
            if (takeLock) {
                AhciAcquireInterruptLock(adapter, &lock);
            }
            AhciPortReset(channel, FALSE);
            if (takeLock) {
                AhciReleaseInterruptLock(adapter, &lock);
            }
            return FALSE;
        }
        AhciStall(POWER_COMMAND_POLL_US);
        AhciPollPort(adapter, lockHeld);
    }
    // The status byte also carries flag bits, and SRB_STATUS strips them before the comparison.
    return SRB_STATUS(SrbGetSrbStatus(srb)) == SRB_STATUS_SUCCESS;
}

// Contract with every path that lets power leave the disk: TRUE when the cache holds nothing the disk has
// not written (flushed now, or nothing to hold); otherwise the loss is marked, so that the port refuses
// flushes from now on instead of vouching for writes the power took.
BOOLEAN AhciPortMakeCacheStable(PAhciChannelExtension channel, BOOLEAN standby, BOOLEAN lockHeld)
{
    PAhciAdapterExtension adapter = channel->AdapterExtension;
    // Decided without touching a register, so a port with nothing to lose returns TRUE even when
    // the adapter is already stopped or powered down.
    if (channel->DeviceType != DEVICE_ATA || !AtaMayCacheWrites(channel)) {
        return TRUE;
    }
    PAHCI_PORT_REGISTERS regs = channel->PortRegisters;
    // The order matters: SSTS is read last, after the tests that the registers exist and the
    // adapter and port have power. DET 3 means a device is present and the link to it is
    // established.
    if (regs == NULL || (adapter->AdapterFlags & (ADAPTER_STOPPED | ADAPTER_POWERED_DOWN)) ||
        (channel->PortFlags & PORT_POWERED_DOWN) || !(channel->PortFlags & PORT_USABLE) ||
        channel->StartState != START_COMPLETE || SSTS_DET(AhciRead(adapter, &regs->SSTS)) != 3) {
        AhciPortCacheLost(channel, "the disk cannot be reached");
        return FALSE;
    }
    // The polled command is not queued and may end in a port reset, so it is not mixed with other
    // commands. They are not waited for here either: the loss is marked instead.
    if (AhciPortCommandsOut(channel)) {
        AhciPortCacheLost(channel, "commands still outstanding at power-down");
        return FALSE;
    }
    BOOLEAN timedOut = FALSE;
    UCHAR flush = channel->AddressMode == 2 ? ATA_FLUSH_CACHE_EXT : ATA_FLUSH_CACHE;
    if (!AhciPortPolledCommand(channel, flush, lockHeld, &timedOut)) {
        AhciPortCacheLost(channel, timedOut ? "the flush did not complete" : "the flush failed");
        return FALSE;
    }
    AhciPrint("AhciPortMakeCacheStable: PortNumber: %d: cache flushed\n", (int)channel->PortNumber);
    // Sent only after a successful flush. A refused standby does not change the result, since the
    // data is on the medium by then and no loss needs marking.
    if (standby && !AhciPortPolledCommand(channel, ATA_STANDBY_IMMEDIATE, lockHeld, &timedOut)) {
        AhciPrint("AhciPortMakeCacheStable: PortNumber: %d: standby refused (the cache was flushed)\n",
                  (int)channel->PortNumber);
    }
    return TRUE;
}

// Runs the ports one after another, so with flushes that time out the total can reach about 10
// seconds per port. Ports already powered down are skipped, as marking a loss for them again would
// spoil a flush that succeeded on the way down. Each port keeps its own outcome in its loss mark,
// and nothing is returned.
void AhciAdapterMakeCachesStable(PAhciAdapterExtension adapter, BOOLEAN standby, BOOLEAN lockHeld)
{
    for (ULONG i = 0; i <= adapter->HighestPort && i < AHCI_MAX_PORTS; i++) {
        PAhciChannelExtension channel = adapter->Ports[i];
        if (channel != NULL && !(channel->PortFlags & PORT_POWERED_DOWN)) {
            AhciPortMakeCacheStable(channel, standby, lockHeld);
        }
    }
}

// Power leaves the disks after this: their caches are flushed (or said lost) and they go to standby.
BOOLEAN AhciAdapterPowerDown(PAhciAdapterExtension adapter)
{
    AhciPrint("AhciAdapterPowerDown: executing: AdapterExtension: %X...\n", (ULONG)(ULONG_PTR)adapter);
    // A second power-down skips the flush: the first one has settled the caches and the disks can
    // no longer be reached. This must also come before the ports are marked below, because a
    // marked port is passed over and its cache would be neither flushed nor reported.
    if (!(adapter->AdapterFlags & ADAPTER_POWERED_DOWN)) {
        AhciAdapterMakeCachesStable(adapter, TRUE, FALSE);
    }
    for (ULONG i = 0; i <= adapter->HighestPort && i < AHCI_MAX_PORTS; i++) {
        PAhciChannelExtension channel = adapter->Ports[i];
        if (channel == NULL || (channel->PortFlags & PORT_POWERED_DOWN)) {
            continue;
        }
        AhciPrint("AhciPortPowerDown: executing: ChannelExtension: %X: PortNumber: %d...\n", (ULONG)(ULONG_PTR)channel,
                  (int)channel->PortNumber);
        InterlockedOr(&channel->PortFlags, PORT_POWERED_DOWN);
        // PORT_FULL_REINIT is also what makes AhciPortPowerUp choose the reset path instead of a
        // plain start.
        if ((channel->PortFlags & PORT_OWN_POFX) && (channel->PortFlags & PORT_FULL_REINIT)) {
            InterlockedOr(&channel->PortFlags, PORT_COMRESET);
        }
    }
    if (adapter->AbarBase != NULL) {
        PULONG ghc = (PULONG)(adapter->AbarBase + AHCI_GHC);
        // Only IE is cleared and AHCI mode stays on. The flushes above do not depend on it, as
        // they poll, and AhciEnableHba sets it again at power-up.
        AhciWrite(adapter, ghc, AhciRead(adapter, ghc) & ~GHC_IE);
    }
    InterlockedOr(&adapter->AdapterFlags, ADAPTER_POWERED_DOWN);
    // Drops the latch, so the next power-up reads the readiness registers afresh instead of
    // relying on the state before power went.
    adapter->KestinReady = 0;
    return TRUE;
}

// ---- link power management -------------------------------------------------------------------------------

BOOLEAN AhciPortAllowsLpm(PAhciChannelExtension channel)
{
    PAhciAdapterExtension adapter = channel->AdapterExtension;
    ULONG cmd = AhciRead(adapter, &channel->PortRegisters->CMD);
    if (((adapter->Cap & CAP_SMPS) && (cmd & PXCMD_MPSP)) || (cmd & PXCMD_CPD)) {
        return TRUE;
    }
    return !(cmd & PXCMD_HPCP) && !((adapter->Cap & CAP_SXS) && (cmd & PXCMD_ESP));
}

// TRUE means no support. The HBA must be capable of Partial, and at least one side must be able to
// start a transition: the HBA (SALP) or the device (IDENTIFY word 78, bit 3).
BOOLEAN AhciNoLpmSupport(PAhciChannelExtension channel)
{
    PAhciAdapterExtension adapter = channel->AdapterExtension;
    return (adapter->AdapterFlags & ADAPTER_STOPPED) || !(adapter->Cap & CAP_PSC) ||
           (!(adapter->Cap & CAP_SALP) && !AhciIdentifyBit(channel, 78, 3));
}

ULONG AhciPortSetIpmRestrictions(PAhciChannelExtension channel)
{
    PAhciAdapterExtension adapter = channel->AdapterExtension;
    PAHCI_PORT_REGISTERS regs = channel->PortRegisters;
    ULONG cmd = AhciRead(adapter, &regs->CMD);
    ULONG ipm;
    // Reads LpmMode and SlumberDelay from the channel, so callers must store a new value before
    // calling. Slumber is allowed only if something will use it: the Slumber timer (delay not 0)
    // or automatic Partial to Slumber transitions.
    if (channel->LpmMode == 0 || !AhciPortAllowsLpm(channel)) {
        ipm = IPM_NO_PARTIAL_NO_SLUMBER;
    } else if (channel->SlumberDelay != 0 || ((adapter->Cap2 & CAP2_APST) && (cmd & PXCMD_APSTE))) {
        ipm = 0;
    } else {
        ipm = IPM_NO_SLUMBER;
    }
    // The HBA's own limits come last and override the choice above. Without Slumber capability 0
    // becomes 2; without Partial capability the result is 3 whatever was chosen.
    if (!(adapter->Cap & CAP_SSC)) {
        ipm |= 2;
    }
    if (!(adapter->Cap & CAP_PSC)) {
        ipm = IPM_NO_PARTIAL_NO_SLUMBER;
    }
    ULONG sctl = AhciRead(adapter, &regs->SCTL);
    // Replaces bits 11:8 and keeps the speed and detection fields. With mode 1, no delay, no
    // automatic transitions and a capable HBA, ipm is 2 and a PxSCTL of 0x300 becomes 0x200.
    AhciWrite(adapter, &regs->SCTL, (sctl & ~0xF00u) | (ipm << 8));
    return ipm;
}

static BOOLEAN AhciSetDipm(PAhciChannelExtension channel, BOOLEAN on)
{
    if (on) {
        AhciPortUpdateSetting(channel, SET_FEATURES_DIPM_OFF, SET_FEATURES_DIPM_ON, DIPM_COUNT, DIPM_COUNT);
    } else {
        AhciPortUpdateSetting(channel, SET_FEATURES_DIPM_ON, SET_FEATURES_DIPM_OFF, DIPM_COUNT, DIPM_COUNT);
    }
    AhciPortRestoreSettings(channel, FALSE);
    return TRUE;
}

// Bit 0 of mode asks for transitions started by the HBA, bit 1 for those started by the device: 3
// asks for both, 0 turns both off. FALSE does not mean that nothing changed: with a device that
// lacks its own power management, the mode is stored and PxSCTL and PxCMD are updated before FALSE
// is returned. TRUE means the device setting was handled too.
BOOLEAN AhciLpmSettingsModes(PAhciChannelExtension channel, UCHAR mode)
{
    PAhciAdapterExtension adapter = channel->AdapterExtension;
    BOOLEAN dipm = AhciIdentifyBit(channel, 78, 3);
    if ((adapter->AdapterFlags & ADAPTER_STOPPED) || !(adapter->Cap & CAP_PSC) ||
        (!(adapter->Cap & CAP_SALP) && !dipm) || channel->PortRegisters == NULL || !AhciPortAllowsLpm(channel)) {
        return FALSE;
    }
    AhciPrint("AhciLpmSettingsModes: LPMMode: %X: lastUserLpmPowerSetting: %X...\n", (ULONG)mode,
              (ULONG)channel->LpmMode);
    // Must be stored before AhciPortSetIpmRestrictions, which works from channel->LpmMode and
    // would otherwise apply the old mode's limits.
    channel->LpmMode = mode;
    PAHCI_PORT_REGISTERS regs = channel->PortRegisters;
    ULONG cmd = AhciRead(adapter, &regs->CMD);
    ULONG ipm = AhciPortSetIpmRestrictions(channel);
    if (mode != 0 && (mode & 1) && ipm != IPM_NO_PARTIAL_NO_SLUMBER && (adapter->Cap & CAP_SALP) &&
        AhciIdentifyBit(channel, 76, 9)) {
        // ALPE lets the HBA start transitions itself and a clear ASP makes it go to Partial. The
        // deeper step to Slumber is left to the timer or to automatic transitions. IDENTIFY word
        // 76, bit 9 says the device accepts requests from the host.
        AhciWrite(adapter, &regs->CMD, (cmd | PXCMD_ALPE) & ~PXCMD_ASP);
    } else if ((adapter->Cap & CAP_SALP) && (cmd & PXCMD_ALPE)) {
        AhciWrite(adapter, &regs->CMD, cmd & ~(PXCMD_ALPE | PXCMD_ASP));
    }
    if (!dipm) {
        return FALSE;
    }
    return AhciSetDipm(channel, mode != 0 && (mode & 2) && ipm != IPM_NO_PARTIAL_NO_SLUMBER);
}

// The three register values are passed in, so one decision works on one reading. The timer is
// wanted only for an idle, started port with a mode and a delay set.
BOOLEAN AhciPortNeedsSlumberTimer(PAhciChannelExtension channel, ULONG pxCmd, ULONG pxCi, ULONG pxSact)
{
    PAhciAdapterExtension adapter = channel->AdapterExtension;
    if (pxCi != 0 || pxSact != 0 || channel->LpmMode == 0 || channel->SlumberDelay == 0 ||
        channel->StartState != START_COMPLETE || AhciNoLpmSupport(channel) || !AhciPortAllowsLpm(channel)) {
        return FALSE;
    }
    BOOLEAN hipm = (adapter->Cap & CAP_SALP) && (pxCmd & PXCMD_ALPE);
    if (!hipm && !AhciIdentifyBit(channel, 78, 3)) {
        return FALSE;
    }
    // With transitions started by the device alone, the timer is needed. When the HBA starts them,
    // it is needed only if the HBA stops at Partial (ASP clear) and the automatic step from
    // Partial to Slumber is not enabled.
    return !hipm || (!(pxCmd & PXCMD_ASP) && !((adapter->Cap2 & CAP2_APST) && (pxCmd & PXCMD_APSTE)));
}

void AhciLpmTimerCallback(PVOID context, PVOID callbackContext)
{
    PAhciAdapterExtension adapter = (PAhciAdapterExtension)context;
    PAhciChannelExtension channel = (PAhciChannelExtension)callbackContext;
    // A timer still due after the adapter stopped finds no registers.
    if ((adapter->AdapterFlags & ADAPTER_STOPPED) || channel->PortRegisters == NULL) {
        return;
    }
    PAHCI_PORT_REGISTERS regs = channel->PortRegisters;
    ULONG cmd = AhciRead(adapter, &regs->CMD);
    // Everything is checked again because the port may have become busy or changed its settings
    // since the timer was set. The link must still be in Partial (IPM 2), and the ICC field must
    // be 0, meaning no earlier transition request is pending.
    if (!AhciPortNeedsSlumberTimer(channel, cmd, AhciRead(adapter, &regs->CI), AhciRead(adapter, &regs->SACT)) ||
        SSTS_IPM(AhciRead(adapter, &regs->SSTS)) != 2 || (cmd >> PXCMD_ICC_SHIFT) != 0) {
        return;
    }
    AhciPrint("StorAHCI - LPM: Port %02d - transit into Slumber from Partial - Succeeded \n", (int)channel->PortNumber);
    // The link is first asked back to Active (ICC 1) and then sent to Slumber (ICC 6). ICC is the
    // top four bits: a PxCMD of 0x0000C017 becomes 0x1000C017 and then, if nothing else changes,
    // 0x6000C017.
    AhciWrite(adapter, &regs->CMD, (cmd & 0x0FFFFFFFu) | (1u << PXCMD_ICC_SHIFT));
    // IPM 1 is the active state. If the link is not there yet it gets a single stall of 10
    // microseconds and no further check.
    if (SSTS_IPM(AhciRead(adapter, &regs->SSTS)) != 1) {
        AhciStall(LPM_STALL_US);
    }
    AhciWrite(adapter, &regs->CMD, (AhciRead(adapter, &regs->CMD) & 0x0FFFFFFFu) | (6u << PXCMD_ICC_SHIFT));
}

void AhciPortPowerSettingNotification(PAhciAdapterExtension adapter, PVOID setting)
{
    PSTOR_POWER_SETTING_INFO info = (PSTOR_POWER_SETTING_INFO)setting;
    for (ULONG i = 0; i <= adapter->HighestPort && i < AHCI_MAX_PORTS; i++) {
        PAhciChannelExtension channel = adapter->Ports[i];
        if (channel == NULL) {
            continue;
        }
        AhciPrint("AhciPortPowerSettingNotification: PortNumber: %d: NextStartState: %X...\n", (int)i,
                  (ULONG)channel->StartState);
        // The payload is checked together with the port, so a missing setting or one that is not 4
        // bytes long changes no port.
        if (channel->StartState == START_FAILED || channel->DeviceType == DEVICE_NONE ||
            channel->PortRegisters == NULL || (adapter->AdapterFlags & ADAPTER_STOPPED) || !(adapter->Cap & CAP_PSC) ||
            (!(adapter->Cap & CAP_SALP) && !AhciIdentifyBit(channel, 78, 3)) || !AhciPortAllowsLpm(channel) ||
            info == NULL || info->ValueLength != 4) {
            continue;
        }
        ULONG value;
        memcpy(&value, info->Value, 4);
        if (memcmp(&info->PowerSettingGuid, &kSlumberDelayGuid, sizeof(GUID)) == 0) {
            // 300000 is still accepted, 300001 is not. Going between 0 and another value changes
            // whether Slumber may be allowed, so PxSCTL is updated right after the store.
            if (value <= SLUMBER_DELAY_MAX_MS) {
                channel->SlumberDelay = value;
                AhciPortSetIpmRestrictions(channel);
            }
        } else if (memcmp(&info->PowerSettingGuid, &kLinkPowerModeGuid, sizeof(GUID)) == 0) {
            AhciPrint("AhciPortPowerSettingNotification: powerInfoValue: %X: forced to zero...\n", value);
            // The received value is only logged. Mode 0 forbids both low power states, clears ALPE
            // and turns off the device's own transitions, and AhciPortNeedsSlumberTimer then
            // answers FALSE for this port.
            if (AhciLpmSettingsModes(channel, 0)) {
                STOR_LOCK_HANDLE lock;
                // The queue is started under the interrupt lock, and only if the device setting
                // was handled.
                AhciAcquireInterruptLock(adapter, &lock);
                ActivateQueue(channel);
                AhciReleaseInterruptLock(adapter, &lock);
            }
        }
    }
}

// ---- bus change ------------------------------------------------------------------------------------------

static void AhciStateChangeCallback(PVOID context, PVOID changeContext, SHORT addressType, PVOID address, ULONG status)
{
    UNREFERENCED_PARAMETER(changeContext);
    UNREFERENCED_PARAMETER(addressType);
    PAhciAdapterExtension adapter = (PAhciAdapterExtension)context;
    PSTOR_ADDR_BTL8 a = (PSTOR_ADDR_BTL8)address;
    if (status != 0 && a != NULL) {
        PAhciChannelExtension channel = AhciPortOfPath(adapter, a->Path);
        if (channel != NULL) {
            StorPortNotification(StateChangeDetected, adapter, (ULONG)1, &channel->DeviceAddress, (ULONG)0,
                                 AhciStateChangeCallback, (PVOID)NULL);
        }
    }
}

void PortBusChangeProcess(PAhciChannelExtension channel)
{
    PAhciAdapterExtension adapter = channel->AdapterExtension;
    PAHCI_PORT_REGISTERS regs = channel->PortRegisters;
    if (regs == NULL) {
        return;
    }
    ULONG sctl = AhciRead(adapter, &regs->SCTL);
    ULONG spd = (sctl >> 4) & 0xF;
    // Lifts a speed limit on the link before the port is reset, unless it equals the HBA's highest
    // speed. With a PxSCTL of 0x310 and a highest speed of 3, the limit is 1 and 0x300 is written;
    // 0 means there is no limit to lift.
    if (spd != 0 && spd != CAP_ISS(adapter->Cap)) {
        AhciWrite(adapter, &regs->SCTL, sctl & ~0xF0u);
    }
    STOR_LOCK_HANDLE lock;
    if (adapter->UseInterruptLock) {
        AhciAcquireInterruptLock(adapter, &lock);
    }
    AhciPrint("PortBusChangeProcess: Port: %u, Port Inv Mask: %X, Port Mask: %X\n", channel->PortNumber,
              ~(1u << channel->PortNumber), adapter->StartedPortMask);
    // Takes the port out of the set of started ports before the reset: for port 2 the mask 0x07
    // becomes 0x03. The update is a plain read and write, so it stays inside the lock where one is
    // used.
    adapter->StartedPortMask &= ~(1u << channel->PortNumber);
    // The link may be back by the restart: what the port holds waits for it, and fails only if the
    // device is gone (StartFailed).
    AhciPortReset(channel, FALSE);
    if (adapter->UseInterruptLock) {
        AhciReleaseInterruptLock(adapter, &lock);
    }
    // The platform answers a targeted state change only through the callback; without one the port
    // reports a bus change.
    ULONG answer = STOR_STATUS_NOT_IMPLEMENTED;
    StorPortNotification(StateChangeDetected, adapter, (ULONG)1, &channel->DeviceAddress, (ULONG)0,
                         AhciStateChangeCallback, (PVOID)NULL);
    if (answer == STOR_STATUS_NOT_IMPLEMENTED) {
        AhciPrint("PortBusChangeProcess: Targeted state change not supported: requesting bus change...\n");
        StorPortNotification(BusChangeDetected, adapter, (UCHAR)channel->PortNumber);
    } else {
        AhciPrint("PortBusChangeProcess: Requested bus change callback...\n");
    }
}

// A busy runtime-power activation does not leave the bus change pending: it goes on without the
// reference, so a later hot-plug event is still seen.
void AhciPortBusChangeDpcRoutine(PSTOR_DPC dpc, PVOID context, PVOID arg1, PVOID arg2)
{
    UNREFERENCED_PARAMETER(dpc);
    UNREFERENCED_PARAMETER(arg2);
    UNREFERENCED_PARAMETER(context);
    // The port arrives in arg1; the DPC's own context is not used.
    PAhciChannelExtension channel = (PAhciChannelExtension)arg1;
    // A set bit means an earlier run has announced the work but not yet taken it, and that run
    // covers this event too.
    if (InterlockedOr(&channel->PendingWork, PENDING_BUS_CHANGE) & PENDING_BUS_CHANGE) {
        return;
    }
    BOOLEAN held = AhciPortActivateUnit(channel, NULL);
    if (!(InterlockedAnd(&channel->PendingWork, ~(LONG)PENDING_BUS_CHANGE) & PENDING_BUS_CHANGE)) {
        return;
    }
    // The pending bit is already clear here, so an event that comes during the processing sets it
    // again and gets a run of its own.
    PortBusChangeProcess(channel);
    if (held) {
        AhciPortIdleUnit(channel, NULL);
    }
}

// ---- adapter control -------------------------------------------------------------------------------------

static SCSI_ADAPTER_CONTROL_STATUS AhciQuerySupported(PSCSI_SUPPORTED_CONTROL_TYPE_LIST list)
{
    static const SCSI_ADAPTER_CONTROL_TYPE kSupported[] = {ScsiQuerySupportedControlTypes, ScsiStopAdapter,
                                                          ScsiRestartAdapter, ScsiPowerSettingNotification,
                                                          ScsiAdapterPower, ScsiAdapterPoFxPowerActive};
    BOOLEAN* supported = list->SupportedTypeList;  // MaxControlType entries
    for (ULONG i = 0; i < sizeof(kSupported) / sizeof(kSupported[0]); i++) {
        // The list belongs to StorPort and has MaxControlType entries, so an index at or past that
        // would write beyond it. With 5 entries only types 0 to 4 are set.
        if ((ULONG)kSupported[i] < list->MaxControlType) {
            supported[kSupported[i]] = TRUE;
        }
    }
    if ((ULONG)ScsiAdapterPrepareForBusReScan < list->MaxControlType) {
        supported[ScsiAdapterPrepareForBusReScan] = FALSE;
    }
    return ScsiAdapterControlSuccess;
}

extern "C" SCSI_ADAPTER_CONTROL_STATUS AhciAdapterControl(PVOID context, SCSI_ADAPTER_CONTROL_TYPE type,
                                                          PVOID parameters)
{
    PAhciAdapterExtension adapter = (PAhciAdapterExtension)context;
    switch (type) {
    case ScsiQuerySupportedControlTypes:
        return AhciQuerySupported((PSCSI_SUPPORTED_CONTROL_TYPE_LIST)parameters);
    case ScsiStopAdapter:
        AhciPrint("AhciAdapterControl: ScsiStopAdapter...\n");
        // StorPort stops at device IRQL holding the interrupt lock.
        if (!(adapter->AdapterFlags & (ADAPTER_STOPPED | ADAPTER_POWERED_DOWN))) {
            AhciAdapterMakeCachesStable(adapter, FALSE, KeGetCurrentIrql() > DISPATCH_LEVEL);
        }
        AhciStopAtDeviceIrql(adapter);
        return ScsiAdapterControlSuccess;
    case ScsiRestartAdapter:
        AhciPrint("AhciAdapterControl: ScsiRestartAdapter...\n");
        return AhciAdapterRestart(adapter);
    case ScsiPowerSettingNotification:
        AhciPrint("AhciAdapterControl: ScsiPowerSettingNotification...\n");
        AhciPortPowerSettingNotification(adapter, parameters);
        return ScsiAdapterControlSuccess;
    case ScsiAdapterPower: {
        PSTOR_ADAPTER_CONTROL_POWER power = (PSTOR_ADAPTER_CONTROL_POWER)parameters;
        AhciPrint("AhciAdapterControl: ScsiAdapterPower: PowerState: %X: PowerAction: %x...\n", (ULONG)power->PowerState,
                  (ULONG)power->PowerAction);
        // D0 is the only state that powers up; any other one takes the power-down path, which
        // reports success even if a cache could not be flushed. That is recorded on the port.
        if (power->PowerState == StorPowerDeviceD0) {
            return AhciAdapterPowerUp(adapter) ? ScsiAdapterControlSuccess : ScsiAdapterControlUnsuccessful;
        }
        AhciAdapterPowerDown(adapter);
        return ScsiAdapterControlSuccess;
    }
    case ScsiAdapterPoFxPowerActive: {
        if (!(adapter->AdapterFlags & ADAPTER_POFX_REGISTERED)) {
            return ScsiAdapterControlSuccess;
        }
        PSTOR_POFX_ACTIVE_CONTEXT active = (PSTOR_POFX_ACTIVE_CONTEXT)parameters;
        if (active != NULL && active->Active) {
            InterlockedOr(&adapter->AdapterFlags, ADAPTER_POFX_ACTIVE);
            // A stop that was put off until the adapter has power is carried out now. The bit is
            // cleared and tested in one step, so it runs once, and ADAPTER_POFX_ACTIVE is set
            // before it.
            if (InterlockedAnd(&adapter->StopPending, ~1) & 1) {
                AdapterStop(adapter);
            }
        } else {
            InterlockedAnd(&adapter->AdapterFlags, ~(LONG)ADAPTER_POFX_ACTIVE);
        }
        return ScsiAdapterControlSuccess;
    }
    case ScsiAdapterPrepareForBusReScan:
        AhciPrint("AhciAdapterControl: ScsiAdapterPrepareForBusReScan...\n");
        // Without a positive answer to AhciAcpiDsmQuery the firmware is not called, and the
        // control still succeeds.
        if (adapter->AdapterFlags & ADAPTER_DSM_AVAILABLE) {
            AhciDsmPrepareForRescan(adapter);
        }
        return ScsiAdapterControlSuccess;
    default:
        return ScsiAdapterControlUnsuccessful;
    }
}
