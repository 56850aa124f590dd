// AHCI port start state machine (link, FIS receive, BSY/DRQ, command engine), engine stop, COMRESET,
// port reset and the recovery after a task-file error.
#include "ahciStd.h"

// Limits are tested with greater-than after the count, so a limit of 3 gives four waits (counts 0
// to 3), about 40 ms at 10 ms a tick.
#define START_TICK_US 10000
#define START_BSYDRQ_TICK_US 20000
#define WAIT_ON_DET_LIMIT 3
#define WAIT_ON_DET_LIMIT_REINIT 33
#define WAIT_WHILE_DET1_LIMIT 100
#define WAIT_ON_DET3_LIMIT 100
#define WAIT_ON_FRE_LIMIT 5
// Fifty ticks of 20 ms: a device still busy after about a second gets a COMRESET.
#define BSYDRQ_COMRESET_TICK 50
// Counted in units of 10 ms, so the BSY/DRQ wait gives up after about 60 seconds.
#define BSYDRQ_WEIGHTED_LIMIT 6000
// With STOP_POLL_US this makes up to 500 ms for one engine bit; the command issue poll takes the
// same count at 50 us, so 5 ms.
#define STOP_POLLS 100
#define STOP_POLL_US 5000
#define CI_POLL_US 50
#define COMRESET_HOLD_US 1000
#define COMRESET_RELEASE_US 50
#define COMRESET_DET_POLLS 30
#define COMRESET_DET_POLL_US 1000
#define SERR_CLEAR_KESTIN 0x7FFFFFFFu
#define SERR_CLEAR 0xFFFFFFFFu

static HW_TIMER_EX AhciPortStartTimerCallback;
static void P_Running_StartFailed(PAhciChannelExtension channel, BOOLEAN fromTimer);

// SERR bits are cleared by writing ones. The first value leaves bit 31 out, so on a KestinAdapter
// that bit is never written by these clears.
ULONG AhciSerrClearValue(PAhciAdapterExtension adapter) { return adapter->KestinAdapter ? SERR_CLEAR_KESTIN : SERR_CLEAR; }

// SSTS reports partial, slumber and DevSleep with these values; DET alone can then look as if no
// link were up.
static BOOLEAN AhciIdleLinkState(ULONG ipm) { return ipm == 2 || ipm == 6 || ipm == 8; }

// Contract: a handler that must wait counts a tick and returns TRUE when a timer will call it again;
// FALSE means it stalled in place (dump mode, or no timer) and polls again itself.
static BOOLEAN AhciStartWait(PAhciChannelExtension channel, ULONG microseconds)
{
    PAhciAdapterExtension adapter = channel->AdapterExtension;
    if (!adapter->DumpMode && channel->StartTimer != NULL) {
        ULONG status = StorPortRequestTimer(adapter, channel->StartTimer, AhciPortStartTimerCallback, channel,
                                            microseconds, 0);
        // Busy counts as a timer already due, so the handler returns just as if its own request
        // had been queued; other failures fall through to the stall.
        if (status == STOR_STATUS_SUCCESS || status == STOR_STATUS_BUSY) {
            return TRUE;
        }
    }
    AhciStall(microseconds);
    return FALSE;
}

// Takes the interrupt lock unless the start flags say the code that began the start holds it
// already, since taking it twice would hang. The caller releases it only when taken comes back
// TRUE.
static void AhciStartLock(PAhciChannelExtension channel, PSTOR_LOCK_HANDLE lock, BOOLEAN* taken)
{
    *taken = !(channel->StartFlags & START_FLAG_LOCK_HELD);
    if (*taken) {
        AhciAcquireInterruptLock(channel->AdapterExtension, lock);
    }
}

// The counters live in the channel so that limits hold across timer calls. A fresh start must zero
// all five, because the timer callback recognises its first call by their sum.
static void AhciResetTicks(PAhciChannelExtension channel)
{
    channel->TicksWaitOnDet = channel->TicksWaitWhileDet1 = channel->TicksWaitOnDet3 = channel->TicksWaitOnFre = 0;
    channel->TicksWaitOnBsyDrq = 0;
}

static void AhciEnterState(PAhciChannelExtension channel, UCHAR state, const char* line)
{
    channel->StartState = state;
    AhciPrint(line, (int)channel->PortNumber);
}

// Hands the turn to the next port when ports start one after another. The ends of a start come
// here, failures and unusable ports too, since a port that did not pass the turn on would leave
// those behind it unstarted.
static void AhciPortStartNext(PAhciChannelExtension channel, BOOLEAN lockHeld)
{
    PAhciAdapterExtension adapter = channel->AdapterExtension;
    if (!adapter->StartPortsInSequence) {
        return;
    }
    PAhciChannelExtension next = NULL;
    // Empty entries are skipped: with ports 0 and 3 present, the end of port 0 starts port 3.
    // HighestPort is itself included, hence the second bound on the array.
    for (ULONG p = channel->PortNumber + 1; p <= adapter->HighestPort && p < AHCI_MAX_PORTS && next == NULL; p++) {
        next = adapter->Ports[p];
    }
    if (next == NULL) {
        // The last port ends the sequence, so later restarts return at the top and start no
        // neighbour.
        adapter->StartPortsInSequence = 0;
        return;
    }
    // A neighbour that was started before is left alone, so the restart of one port does not
    // disturb another.
    if (next->StartState == START_NEVER) {
        P_Running_StartAttempt(next, lockHeld);
    }
}

void P_Running_StartAttempt(PAhciChannelExtension channel, BOOLEAN lockHeld)
{
    STOR_LOCK_HANDLE lock;
    if (!lockHeld) {
        AhciAcquireInterruptLock(channel->AdapterExtension, &lock);
    }
    AhciResetTicks(channel);
    // The flags outlive this call: AhciStartLock reads the first deep inside the handlers, and the
    // second keeps timer calls out until the callback clears it.
    channel->StartFlags = (UCHAR)((lockHeld ? START_FLAG_LOCK_HELD : 0) | START_FLAG_SYNCHRONOUS);
    AhciEnterState(channel, START_WAIT_ON_DET, "P_Running_StartAttempt: Entering WaitOnDET: PortNumber: %d...\n");
    if (!lockHeld) {
        AhciReleaseInterruptLock(channel->AdapterExtension, &lock);
    }
    // A lock taken here is released before this call, because the end of the start takes it again
    // when the flags say it is not held.
    P_Running(channel, FALSE);
}

// The restart every recovery path ends with; the caller holds the interrupt lock.
void AhciPortRestart(PAhciChannelExtension channel)
{
    // The same steps as P_Running_StartAttempt with the lock held, so an end reached in this same
    // call does not take the lock again. If a timer takes the start over, the callback drops both
    // flags.
    AhciResetTicks(channel);
    channel->StartFlags = START_FLAG_LOCK_HELD | START_FLAG_SYNCHRONOUS;
    AhciEnterState(channel, START_WAIT_ON_DET, "P_Running_StartAttempt: Entering WaitOnDET: PortNumber: %d...\n");
    P_Running(channel, FALSE);
}

static void AhciPortStartTimerCallback(PVOID context, PVOID callbackContext)
{
    PAhciAdapterExtension adapter = (PAhciAdapterExtension)context;
    PAhciChannelExtension channel = (PAhciChannelExtension)callbackContext;
    // A tick still due after the adapter stopped finds no registers.
    if ((adapter->AdapterFlags & ADAPTER_STOPPED) || channel->PortRegisters == NULL) {
        return;
    }
    ULONG ticks = channel->TicksWaitOnDet + channel->TicksWaitWhileDet1 + channel->TicksWaitOnDet3 +
                  channel->TicksWaitOnFre + channel->TicksWaitOnBsyDrq;
    // A wait counts its tick before it asks for the timer, so a sum of 1 marks the first timer
    // call of a start. Taking the lock holds this call back until a starter that owns it has let
    // go; after that nobody holds it for the state machine and both flags can go.
    if (ticks == 1) {
        STOR_LOCK_HANDLE lock;
        AhciAcquireInterruptLock(adapter, &lock);
        channel->StartFlags &= (UCHAR)~(START_FLAG_LOCK_HELD | START_FLAG_SYNCHRONOUS);
        AhciReleaseInterruptLock(adapter, &lock);
    }
    P_Running(channel, TRUE);
}

// ---- state handlers --------------------------------------------------------------------------------------

static void P_Running_WaitOnFRE(PAhciChannelExtension channel, BOOLEAN fromTimer);

// Waits for DET 3, a device present with its link up, after a COMRESET or a speed change. Counts 0
// to 100 wait, about a second in all, and then the start fails.
static void P_Running_WaitOnDET3(PAhciChannelExtension channel, BOOLEAN fromTimer)
{
    PAhciAdapterExtension adapter = channel->AdapterExtension;
    for (;;) {
        ULONG ssts = AhciRead(adapter, &channel->PortRegisters->SSTS);
        if (SSTS_DET(ssts) == 3) {
            AhciEnterState(channel, START_WAIT_ON_FRE, "P_Running_WaitOnDET3: Entering WaitOnFRE: PortNumber: %d...\n");
            P_Running_WaitOnFRE(channel, fromTimer);
            return;
        }
        if (channel->TicksWaitOnDet3 > WAIT_ON_DET3_LIMIT) {
            P_Running_StartFailed(channel, fromTimer);
            return;
        }
        channel->TicksWaitOnDet3++;
        if (AhciStartWait(channel, START_TICK_US)) {
            return;
        }
    }
}

static void P_Running_WaitWhileDET1(PAhciChannelExtension channel, BOOLEAN fromTimer)
{
    PAhciAdapterExtension adapter = channel->AdapterExtension;
    PAHCI_PORT_REGISTERS regs = channel->PortRegisters;
    // A timer call enters the loop anew with the kept count. DET 3 leads on to FIS receive; after
    // 101 waits the loop ends and the speed limit below is tried.
    while (channel->TicksWaitWhileDet1 <= WAIT_WHILE_DET1_LIMIT) {
        if (SSTS_DET(AhciRead(adapter, &regs->SSTS)) == 3) {
            AhciEnterState(channel, START_WAIT_ON_FRE,
                           "P_Running_WaitWhileDET1: Entering WaitOnFRE: PortNumber: %d...\n");
            P_Running_WaitOnFRE(channel, fromTimer);
            return;
        }
        channel->TicksWaitWhileDet1++;
        if (AhciStartWait(channel, START_TICK_US)) {
            return;
        }
    }
    // The link never came up at full speed: limit it to Gen 1 and try again.
    ULONG speed = CAP_ISS(adapter->Cap) != 0 ? 1 : 0;
    ULONG sctl = AhciRead(adapter, &regs->SCTL);
    // Bits 4 to 7 of SCTL hold the allowed speed. With SCTL 0x300 and speed 1 the field is 0, so
    // 0x310 is written and a COMRESET makes the two sides negotiate again. A port already limited
    // this way skips the reset, which would change nothing.
    if (((sctl >> 4) & 0xF) != speed) {
        AhciWrite(adapter, &regs->SCTL, (sctl & ~0xF0u) | (speed << 4));
        AhciComReset(channel, regs);
        AhciWrite(adapter, &regs->SERR, AhciSerrClearValue(adapter));
    }
    // The state is set before the wait, so a timer call goes straight to the DET 3 handler. This
    // wait counts no tick there.
    AhciEnterState(channel, START_WAIT_ON_DET3, "P_Running_WaitWhileDET1: Entering WaitOnDET3: PortNumber: %d...\n");
    if (AhciStartWait(channel, START_TICK_US)) {
        return;
    }
    P_Running_WaitOnDET3(channel, fromTimer);
}

static void P_Running_WaitOnDET(PAhciChannelExtension channel, BOOLEAN fromTimer)
{
    PAhciAdapterExtension adapter = channel->AdapterExtension;
    // A full reinit gives the device 34 waits, about 340 ms, in place of 4.
    ULONG limit = (channel->PortFlags & PORT_FULL_REINIT) ? WAIT_ON_DET_LIMIT_REINIT : WAIT_ON_DET_LIMIT;
    for (;;) {
        ULONG ssts = AhciRead(adapter, &channel->PortRegisters->SSTS);
        ULONG det = SSTS_DET(ssts);
        if ((det == 0 || det == 1) && AhciIdleLinkState(SSTS_IPM(ssts))) {
            det = 3;  // a link in a low-power state is present
        }
        if (det == 1) {
            AhciEnterState(channel, START_WAIT_WHILE_DET1, "P_Running_WaitOnDET: Entering WaitWhileDET1: PortNumber: %d...\n");
            P_Running_WaitWhileDET1(channel, fromTimer);
            return;
        }
        if (det == 3) {
            AhciEnterState(channel, START_WAIT_ON_FRE, "P_Running_WaitOnDET: Entering WaitOnFRE: PortNumber: %d...\n");
            P_Running_WaitOnFRE(channel, fromTimer);
            return;
        }
        // DET 0 means no device seen yet and waits up to the limit; a value other than 0, 1 or 3
        // fails at once.
        if (det != 0 || channel->TicksWaitOnDet > limit) {
            P_Running_StartFailed(channel, fromTimer);
            return;
        }
        channel->TicksWaitOnDet++;
        if (AhciStartWait(channel, START_TICK_US)) {
            return;
        }
    }
}

static void P_Running_WaitOnBSYDRQ(PAhciChannelExtension channel, BOOLEAN fromTimer);

static void P_Running_WaitOnFRE(PAhciChannelExtension channel, BOOLEAN fromTimer)
{
    PAhciAdapterExtension adapter = channel->AdapterExtension;
    PAHCI_PORT_REGISTERS regs = channel->PortRegisters;
    for (;;) {
        if (channel->TicksWaitOnDet > 1) {
            StorPortDebugPrint(1, "STORAHCI: Channel %u: waited more than %u ms for DET 0 -> 1\n", channel->PortNumber,
                               (ULONG)channel->TicksWaitOnDet * 10);
        }
        // FIS receive has to run before the command engine, and the task file is filled from the
        // device's first FIS. Setting the bit again on a later pass changes nothing.
        AhciWrite(adapter, &regs->CMD, AhciRead(adapter, &regs->CMD) | PXCMD_FRE);
        // Running out of ticks is no failure here: after six waits, about 60 ms, the start goes on
        // and the BSY/DRQ state decides.
        if ((AhciRead(adapter, &regs->CMD) & PXCMD_FR) || channel->TicksWaitOnFre > WAIT_ON_FRE_LIMIT) {
            break;
        }
        channel->TicksWaitOnFre++;
        if (AhciStartWait(channel, START_TICK_US)) {
            return;
        }
    }
    AhciEnterState(channel, START_WAIT_ON_BSYDRQ, "P_Running_WaitOnFRE: Entering WaitOnBSYDRQ: PortNumber: %d...\n");
    P_Running_WaitOnBSYDRQ(channel, fromTimer);
}

// The successful end of a start, run under the interrupt lock, whether taken here or held by the
// caller.
static void AhciStartComplete(PAhciChannelExtension channel)
{
    PAhciAdapterExtension adapter = channel->AdapterExtension;
    PAHCI_PORT_REGISTERS regs = channel->PortRegisters;
    STOR_LOCK_HANDLE lock;
    BOOLEAN taken;
    AhciStartLock(channel, &lock, &taken);
    // Old status goes before the enables are programmed, so events left from the link coming up do
    // not interrupt at once.
    AhciPortClearInterruptState(channel);
    AhciPortProgramInterruptEnable(channel, &regs->IE);
    // ST may be set only now, with FIS receive on and BSY and DRQ clear.
    AhciWrite(adapter, &regs->CMD, AhciRead(adapter, &regs->CMD) | PXCMD_ST);
    InterlockedAnd(&channel->PortFlags, ~(LONG)PORT_COMRESET);
    channel->StartState = START_COMPLETE;
    adapter->StartedPortMask |= 1u << channel->PortNumber;
    AhciPrint("P_Running_WaitOnBSYDRQ: Entering StartComplete: PortNumber: %d...\n", (int)channel->PortNumber);
    // The pump comes after ST and START_COMPLETE, so commands it issues meet a running engine.
    AhciPortIoPump(channel);
    BOOLEAN lockHeld = !taken;
    channel->StartFlags &= (UCHAR)~START_FLAG_SYNCHRONOUS;
    if (taken) {
        AhciReleaseInterruptLock(adapter, &lock);
    }
    // The next port starts after a lock taken here is released, and is told truthfully whether a
    // caller still holds it.
    AhciPortStartNext(channel, lockHeld);
}

static void P_Running_WaitOnBSYDRQ(PAhciChannelExtension channel, BOOLEAN fromTimer)
{
    PAhciAdapterExtension adapter = channel->AdapterExtension;
    PAHCI_PORT_REGISTERS regs = channel->PortRegisters;
    while (AhciRead(adapter, &regs->TFD) & (TFD_BSY | TFD_DRQ)) {
        // While DIAG.X stands, the controller does not update the task file from the first FIS, so
        // BSY would seem never to clear.
        AhciWrite(adapter, &regs->SERR, SERR_DIAG_X);
        // BSY/DRQ ticks last 20 ms and count double, the others 10 ms. So 3000 BSY ticks alone
        // make 6000 and still wait, and 3001 make 6002 and fail.
        ULONG weighted = (ULONG)channel->TicksWaitOnBsyDrq * 2 + channel->TicksWaitOnDet + channel->TicksWaitWhileDet1 +
                         channel->TicksWaitOnDet3 + channel->TicksWaitOnFre;
        if (weighted > BSYDRQ_WEIGHTED_LIMIT) {
            P_Running_StartFailed(channel, fromTimer);
            return;
        }
        // The engine must be stopped first, since AhciComReset does nothing while ST is set.
        if (channel->TicksWaitOnBsyDrq == BSYDRQ_COMRESET_TICK) {
            if (!P_NotRunning(channel, regs)) {
                P_Running_StartFailed(channel, fromTimer);
                return;
            }
            AhciComReset(channel, regs);
            channel->TicksWaitOnDet = channel->TicksWaitWhileDet1 = channel->TicksWaitOnDet3 = 0;
            channel->TicksWaitOnFre = 0;
            // One past the trigger, so the equality test cannot match again and a start gets one
            // such COMRESET. The link and FIS counts are zeroed to give those states their full
            // time again, while this count keeps running toward the weighted limit.
            channel->TicksWaitOnBsyDrq = BSYDRQ_COMRESET_TICK + 1;
            // P_NotRunning has left START_STOPPED behind, so the state must be entered again or
            // later timer calls would find no handler.
            AhciEnterState(channel, START_WAIT_ON_DET3, "P_Running_WaitOnBSYDRQ: Entering WaitOnDET3: PortNumber: %d...\n");
            P_Running_WaitOnDET3(channel, fromTimer);
            return;
        }
        channel->TicksWaitOnBsyDrq++;
        if (AhciStartWait(channel, START_BSYDRQ_TICK_US)) {
            return;
        }
    }
    // With the synchronous flag set, the code that began the start still owns it, and a timer call
    // must not complete the port beside it.
    if (fromTimer && (channel->StartFlags & START_FLAG_SYNCHRONOUS)) {
        AhciPortStartNext(channel, FALSE);
        return;
    }
    AhciStartComplete(channel);
}

// The failed end of a start, reached from the state handlers and from P_Running. It drops what the
// port had prepared and ends its requests as having no device.
static void P_Running_StartFailed(PAhciChannelExtension channel, BOOLEAN fromTimer)
{
    PAhciAdapterExtension adapter = channel->AdapterExtension;
    if (fromTimer && (channel->StartFlags & START_FLAG_SYNCHRONOUS)) {
        AhciPortStartNext(channel, FALSE);
        return;
    }
    STOR_LOCK_HANDLE lock;
    BOOLEAN taken;
    AhciStartLock(channel, &lock, &taken);
    InterlockedAnd(&channel->PortFlags, ~(LONG)(PORT_COMRESET | PORT_FULL_REINIT));
    AhciEnterState(channel, START_FAILED, "P_Running_StartFailed: Entering StartFailed: PortNumber: %d...\n");
    // The pointer and the counts are cleared along with the memory, so nothing can step on through
    // a freed command list.
    if (channel->InitCommands != NULL) {
        StorPortFreePool(adapter, channel->InitCommands);
        channel->InitCommands = NULL;
    }
    channel->InitCommandCount = channel->InitCommandIndex = 0;
    if (channel->SettingsValid != 0) {
        channel->SettingsValid = channel->SettingsPending = 0;
        memset(channel->Settings, 0, sizeof(channel->Settings));
    }
    AhciClearLogSupport(channel);
    // Slots waiting to be activated and slots already issued both move to the completion mask, so
    // nothing remains to be sent to a port that did not start.
    channel->SlotsToComplete |= channel->NcqSlotsToActivate | channel->NormalSlotsToActivate |
                                channel->SingleSlotsToActivate | channel->SlotsIssued;
    channel->NcqSlotsToActivate = channel->NormalSlotsToActivate = channel->SingleSlotsToActivate = 0;
    channel->SlotsIssued = 0;
    AhciPortClearInterruptState(channel);
    // Interrupts are enabled even after a failure; they include the connect and PhyRdy changes, so
    // the port can still report a device that appears later.
    AhciPortProgramInterruptEnable(channel, &channel->PortRegisters->IE);
    AhciPortFailAllIos(channel, SRB_STATUS_NO_DEVICE);
    BOOLEAN lockHeld = !taken;
    channel->StartFlags &= (UCHAR)~START_FLAG_SYNCHRONOUS;
    if (taken) {
        AhciReleaseInterruptLock(adapter, &lock);
    }
    AhciPortStartNext(channel, lockHeld);
}

// TRUE means the engine already runs or a state handler was called; that handler may have left a
// timer pending or ended in START_FAILED. FALSE means the port was not tried, or is offline.
BOOLEAN P_Running(PAhciChannelExtension channel, BOOLEAN fromTimer)
{
    PAhciAdapterExtension adapter = channel->AdapterExtension;
    // Timer calls come without the lock, whatever the flag still says.
    BOOLEAN lockHeld = !fromTimer && (channel->StartFlags & START_FLAG_LOCK_HELD);
    if ((adapter->AdapterFlags & (ADAPTER_STOPPED | ADAPTER_POWERED_DOWN)) || !(channel->PortFlags & PORT_USABLE) ||
        channel->PortRegisters == NULL) {
        AhciPortStartNext(channel, lockHeld);
        return FALSE;
    }
    if (fromTimer && (channel->StartFlags & START_FLAG_SYNCHRONOUS)) {
        AhciPortStartNext(channel, FALSE);
        return FALSE;
    }
    PAHCI_PORT_REGISTERS regs = channel->PortRegisters;
    ULONG cmd = AhciRead(adapter, &regs->CMD);
    // An engine found running needs no start, so the handlers and the steps of AhciStartComplete
    // are skipped.
    if ((cmd & PXCMD_RUNNING) == PXCMD_RUNNING) {
        channel->StartState = START_COMPLETE;
        AhciPortStartNext(channel, lockHeld);
        return TRUE;
    }
    // Spin-up is asked for before DET is read; on a controller with staggered spin-up the device
    // stays silent without it.
    AhciWrite(adapter, &regs->CMD, cmd | PXCMD_SUD);
    if (((cmd & PXCMD_FR) && !(cmd & PXCMD_FRE)) || ((cmd & PXCMD_CR) && !(cmd & PXCMD_ST))) {
        if (!P_NotRunning(channel, regs)) {
            AhciComReset(channel, regs);
        }
    }
    // DET 4 reports the phy offline, so no waiting would bring a device.
    if (SSTS_DET(AhciRead(adapter, &regs->SSTS)) == 4) {
        P_Running_StartFailed(channel, fromTimer);
        return FALSE;
    }
    // The kept state says where the last wait left off. Handlers call the following one
    // themselves, so a single call can run through several states.
    switch (channel->StartState) {
    case START_WAIT_ON_DET: P_Running_WaitOnDET(channel, fromTimer); break;
    case START_WAIT_WHILE_DET1: P_Running_WaitWhileDET1(channel, fromTimer); break;
    case START_WAIT_ON_DET3: P_Running_WaitOnDET3(channel, fromTimer); break;
    case START_WAIT_ON_FRE: P_Running_WaitOnFRE(channel, fromTimer); break;
    case START_WAIT_ON_BSYDRQ: P_Running_WaitOnBSYDRQ(channel, fromTimer); break;
    default: break;
    }
    return TRUE;
}

// ---- engine stop, COMRESET, interrupt enable -----------------------------------------------------------

static BOOLEAN AhciPollClear(PAhciAdapterExtension adapter, volatile ULONG* reg, ULONG mask, ULONG polls, ULONG us)
{
    for (ULONG i = 0; i < polls; i++) {
        if ((AhciRead(adapter, reg) & mask) == 0) {
            return TRUE;
        }
        AhciStall(us);
    }
    // One more read after the last stall, so a bit that clears during it still counts.
    return (AhciRead(adapter, reg) & mask) == 0;
}

// Stops the engine in the order AHCI needs: ST first, then FRE once CR is clear. FALSE means a bit
// did not clear in time.
BOOLEAN P_NotRunning(PAhciChannelExtension channel, PAHCI_PORT_REGISTERS regs)
{
    PAhciAdapterExtension adapter = channel->AdapterExtension;
    // The state changes before the polls below, so a second call returns at once without waiting
    // through them again.
    if (channel->StartState == START_STOPPED) {
        return TRUE;
    }
    BOOLEAN sclo = (adapter->Cap & CAP_SCLO) != 0;
    AhciWrite(adapter, &regs->CMD, AhciRead(adapter, &regs->CMD) & ~PXCMD_ST);
    AhciEnterState(channel, START_STOPPED, "P_NotRunning: Entering Stopped: PortNumber: %d...\n");
    // CLO makes the controller drop a BSY the device left standing. It is used only where CAP
    // reports it, and after ST reads clear.
    if (sclo) {
        AhciPollClear(adapter, &regs->CMD, PXCMD_ST, STOP_POLLS, STOP_POLL_US);
        if (AhciRead(adapter, &regs->TFD) & TFD_BSY) {
            AhciWrite(adapter, &regs->CMD, AhciRead(adapter, &regs->CMD) | PXCMD_CLO);
        }
    }
    // Clearing ST makes the controller clear CI as well, so both must read empty before FIS
    // receive may be turned off.
    if (!AhciPollClear(adapter, &regs->CMD, PXCMD_CR | PXCMD_ST, STOP_POLLS, STOP_POLL_US) ||
        !AhciPollClear(adapter, &regs->CI, 0xFFFFFFFFu, STOP_POLLS, CI_POLL_US)) {
        return FALSE;
    }
    ULONG cmd = AhciRead(adapter, &regs->CMD);
    if (cmd & (PXCMD_FR | PXCMD_FRE)) {
        cmd &= ~PXCMD_FRE;
        if (sclo && (AhciRead(adapter, &regs->TFD) & TFD_BSY)) {
            cmd |= PXCMD_CLO;
        }
        AhciWrite(adapter, &regs->CMD, cmd);
        if (!AhciPollClear(adapter, &regs->CMD, PXCMD_RUNNING, STOP_POLLS, STOP_POLL_US)) {
            return FALSE;
        }
    }
    // CLO clears itself when done, and it must be down before a later start sets ST.
    if (sclo && (AhciRead(adapter, &regs->CMD) & PXCMD_CLO)) {
        return AhciPollClear(adapter, &regs->CMD, PXCMD_CLO, STOP_POLLS, STOP_POLL_US);
    }
    return TRUE;
}

void AhciComReset(PAhciChannelExtension channel, PAHCI_PORT_REGISTERS regs)
{
    PAhciAdapterExtension adapter = channel->AdapterExtension;
    // DET in SCTL may be changed only while ST is clear, so callers stop the engine first;
    // otherwise this returns without a reset.
    if (AhciRead(adapter, &regs->CMD) & PXCMD_ST) {
        return;
    }
    ULONG ie = AhciRead(adapter, &regs->IE);
    // The reset itself makes the link drop and return, so those two interrupts are masked, and
    // PORT_COMRESET marks the port meanwhile.
    AhciWrite(adapter, &regs->IE, ie & ~(PXIS_PRCS | PXIS_PCS));
    InterlockedOr(&channel->PortFlags, PORT_COMRESET);
    ULONG sctl = AhciRead(adapter, &regs->SCTL);
    // With SCTL 0x310 this writes 0x311, holds it for 1 ms and then writes 0x310, so a speed limit
    // set before survives.
    AhciWrite(adapter, &regs->SCTL, (sctl & ~0xFu) | 1);
    AhciStall(COMRESET_HOLD_US);
    AhciWrite(adapter, &regs->SCTL, sctl & ~0xFu);
    AhciStall(COMRESET_RELEASE_US);
    // Waits up to 30 ms for a first sign of a device. Reaching DET 3 is left to the start states.
    for (ULONG i = 0; i < COMRESET_DET_POLLS && SSTS_DET(AhciRead(adapter, &regs->SSTS)) == 0; i++) {
        AhciStall(COMRESET_DET_POLL_US);
    }
    AhciWrite(adapter, &regs->IE, ie);
    InterlockedAnd(&channel->PortFlags, ~(LONG)PORT_COMRESET);
    AhciWrite(adapter, &regs->SERR, AhciSerrClearValue(adapter));
    channel->ComResetCount++;
}

void AhciPortProgramInterruptEnable(PAhciChannelExtension channel, volatile ULONG* ie)
{
    PAhciAdapterExtension adapter = channel->AdapterExtension;
    // Starts from the current value, so bits not named below keep their setting.
    ULONG value = AhciRead(adapter, ie);
    value &= ~0x30u;
    // Bits 0 to 3 and 6: the FIS arrivals and the connect change.
    value |= 0x4Fu;
    // The presence interrupts depend on hardware: the mechanical switch on CAP, cold presence
    // detection on the port's own CMD bit.
    value = (adapter->Cap & CAP_SMPS) ? (value | PXIS_DMPS) : (value & ~PXIS_DMPS);
    value &= ~(1u << 23);
    // Bits 22, 24 and 26 to 30: PhyRdy change, overflow, and the interface, host bus and task-file
    // errors.
    value |= 0x7D400000u;
    ULONG cmd = AhciRead(adapter, &channel->PortRegisters->CMD);
    value = (cmd & PXCMD_CPD) ? (value | PXIS_CPDS) : (value & ~PXIS_CPDS);
    AhciWrite(adapter, ie, value);
}

// ---- reset and recovery ---------------------------------------------------------------------------------

static void AhciForEachSlot(PAhciChannelExtension channel, ULONG slots, void (*action)(PAhciChannelExtension, ULONG))
{
    // The mask is a copy, so an action may change the channel's own masks without upsetting the
    // walk.
    for (ULONG s = 0; s < AHCI_MAX_SLOTS; s++) {
        if (slots & (1u << s)) {
            action(channel, s);
        }
    }
}

// A reset abandons an NCQ error log read still out (the restore chain may take LocalSrb): the commands it
// held are answered busy, for their owners to try again.
static void AhciPortAbandonNcqLog(PAhciChannelExtension channel)
{
    AhciForEachSlot(channel, channel->SlotsAwaitingLog, AhciPortSlotBusy);
    channel->SlotsAwaitingLog = 0;
    InterlockedAnd(&channel->PortFlags, ~(LONG)PORT_NCQ_LOG_OUT);
}

// Stops the port, resets the link and starts it again. With completeAll the outstanding requests
// end; without it the issued ones that are not internal go again. FALSE only when the port has no
// registers.
BOOLEAN AhciPortReset(PAhciChannelExtension channel, BOOLEAN completeAll)
{
    PAHCI_PORT_REGISTERS regs = channel->PortRegisters;
    if (regs == NULL) {
        return FALSE;
    }
    P_NotRunning(channel, regs);
    AhciComReset(channel, regs);
    AhciPortAbandonNcqLog(channel);
    // A chain under way begins again from its first command, since the COMRESET may undo what it
    // had set. Without one, a restore is started further down.
    BOOLEAN chain = (channel->PortFlags & PORT_CHAIN_RUNNING) != 0;
    if (chain) {
        channel->SettingsPending = channel->SettingsValid;
        channel->InitCommandIndex = 0;
    }
    ULONG issued = channel->SlotsIssued;
    if (!completeAll) {
        // No command failed here on its own: the requests go again once the port is back. The internal
        // ones end, their chains start again.
        for (ULONG s = 0; s < AHCI_MAX_SLOTS; s++) {
            PVOID srb = channel->Slots[s].Srb;
            if ((issued & (1u << s)) && srb != NULL && !AhciIsInternalSrb(channel, srb)) {
                issued &= ~(1u << s);
                AhciPortReissueSlot(channel, s);
            }
        }
    }
    channel->SlotsToComplete |= issued;
    channel->SlotsIssued = 0;
    if (issued != 0) {
        ULONG count = 0;
        for (ULONG s = 0; s < AHCI_MAX_SLOTS; s++) {
            count += (issued >> s) & 1;
        }
        // A single slot ends with an error, several with a bus reset: a mask of 0x4 counts 1, 0x5
        // counts 2.
        AhciPortCompleteSlots(channel, count == 1 ? SRB_STATUS_ERROR : SRB_STATUS_BUS_RESET);
    }
    if (completeAll) {
        AhciPortFailAllIos(channel, SRB_STATUS_BUS_RESET);
    }
    if (!chain) {
        AhciPortStartRestoreInline(channel);
    }
    AhciPortRestart(channel);
    return TRUE;
}

// Step 3 for an ATAPI command: the automatic REQUEST SENSE in SenseSrb. FALSE when SenseSrb is taken
// (the failed request then ends without sense).
static BOOLEAN AhciPrepareRequestSense(PAhciChannelExtension channel, PVOID failed)
{
    PAhciAdapterExtension adapter = channel->AdapterExtension;
    PVOID sense = NULL;
    UCHAR senseLength = 0;
    SrbGetSenseInfo(failed, &sense, &senseLength);
    // There is one SenseSrb for the channel, and OriginalRequest not NULL marks it taken.
    if (sense == NULL || senseLength == 0 || adapter->OsLayerDriven || channel->SenseSrb.OriginalRequest != NULL) {
        return FALSE;
    }
    PSCSI_REQUEST_BLOCK s = &channel->SenseSrb;
    memset(s, 0, sizeof(*s));
    s->Length = sizeof(*s);
    s->Function = SRB_FUNCTION_EXECUTE_SCSI;
    s->PathId = (UCHAR)channel->PortNumber;
    s->SrbFlags = SRB_FLAGS_DATA_IN;
    // The sense data goes straight into the failed request's own buffer, so nothing has to be
    // copied afterwards.
    s->DataBuffer = sense;
    s->DataTransferLength = senseLength;
    s->CdbLength = 6;
    s->Cdb[0] = SCSIOP_REQUEST_SENSE;
    // For an 18-byte buffer the command is 03 00 00 00 12 00.
    s->Cdb[4] = senseLength;
    s->TimeOutValue = 1;
    s->OriginalRequest = failed;
    s->SrbExtension = channel->SenseExtension;
    PAhciSrbExtension ext = channel->SenseExtension;
    memset(ext, 0, AHCI_SRB_EXTENSION_CLEAR_BYTES);
    // 0xFF means no slot yet.
    ext->Slot = 0xFF;
    ext->AtaFunction = ATA_FUNCTION_REQUEST_SENSE;
    ext->Flags = ATA_FLAGS_DATA_IN;
    memcpy(&ext->TaskFile, s->Cdb, sizeof(ext->TaskFile));
    ext->LocalSg.NumberOfElements = 1;
    ext->LocalSg.List[0].PhysicalAddress.QuadPart = (LONGLONG)AhciPhysical(adapter, failed, sense);
    ext->LocalSg.List[0].Length = senseLength;
    ext->SgList = (PSTOR_SCATTER_GATHER_LIST)&ext->LocalSg;
    return ext->LocalSg.List[0].PhysicalAddress.QuadPart != 0;
}

// A task-file error whose command cannot be told by its slot: a lone issued command is the one that failed;
// the port reset sends the others again.
static void AhciPortResetAfterError(PAhciChannelExtension channel)
{
    ULONG issued = channel->SlotsIssued;
    // Clearing the lowest set bit leaves zero only for a lone bit: 0x8 and 0x7 give 0, but 0xA and
    // 0x9 give 0x8.
    if (issued != 0 && (issued & (issued - 1)) == 0) {
        for (ULONG s = 0; s < AHCI_MAX_SLOTS; s++) {
            if (issued == (1u << s) && !AhciIsInternalSrb(channel, channel->Slots[s].Srb)) {
                AhciPortFailSlot(channel, s, channel->LastTaskFile);
            }
        }
    }
    AhciPortReset(channel, FALSE);
}

static ULONG AhciFailedSlot(PAhciChannelExtension channel, ULONG cmd)
{
    ULONG issued = channel->SlotsIssued;
    if (issued != 0 && (issued & (issued - 1)) == 0) {
        for (ULONG s = 0; s < AHCI_MAX_SLOTS; s++) {
            if (issued == (1u << s)) {
                return s;
            }
        }
    }
    // Of several commands, the controller's current slot is the one that failed. If that slot was
    // not issued here, 0xFF sends the caller to a port reset.
    ULONG ccs = PXCMD_CCS(cmd);
    return (issued & (1u << ccs)) ? ccs : 0xFF;
}

void AhciPortErrorRecovery(PAhciChannelExtension channel)
{
    PAhciAdapterExtension adapter = channel->AdapterExtension;
    PAHCI_PORT_REGISTERS regs = channel->PortRegisters;
    // CI and CMD must be read before the stop, because clearing ST wipes both CI and the current
    // slot.
    ULONG ci = AhciRead(adapter, &regs->CI);
    ULONG cmd = AhciRead(adapter, &regs->CMD);
    ULONG slot = AhciFailedSlot(channel, cmd);
    // Without a running engine the failed slot cannot be told apart: a port reset ends what was issued.
    if (!P_NotRunning(channel, regs) || slot == 0xFF || channel->Slots[slot].Srb == NULL || !(cmd & PXCMD_ST)) {
        AhciPortResetAfterError(channel);
        return;
    }
    PVOID failed = channel->Slots[slot].Srb;
    PAhciSrbExtension ext = AhciExtension(failed);
    channel->SlotsIssued &= ~(1u << slot);
    channel->SlotsToComplete |= 1u << slot;
    // A task file of 0x0451 gives status 0x51 and error 0x04.
    ext->AtaStatus = (UCHAR)channel->LastTaskFile;
    ext->AtaError = (UCHAR)(channel->LastTaskFile >> 8);
    SrbSetSrbStatus(failed, SRB_STATUS_ERROR);
    BOOLEAN senseQueued = FALSE;
    // A REQUEST SENSE that fails gets no second one, which could go on without end.
    if (IS_ATAPI_FUNCTION(ext->AtaFunction) && ext->AtaFunction != ATA_FUNCTION_REQUEST_SENSE &&
        AhciPrepareRequestSense(channel, failed)) {
        // The slot is emptied but the request is not completed: SenseSrb.OriginalRequest keeps it
        // until the sense command is done.
        channel->Slots[slot].Srb = NULL;
        channel->Slots[slot].CommandHeader = NULL;
        channel->SlotsToComplete &= ~(1u << slot);
        ext->Slot = 0xFF;
        senseQueued = TRUE;
    } else {
        // Completed here on its own with its error status, and taken out of the mask so the call
        // with SUCCESS below does not see it.
        channel->SlotsToComplete &= ~(1u << slot);
        AhciPortSlotComplete(channel, slot);
    }
    // A device still holding BSY or DRQ would keep ST from being set again, so it needs a
    // COMRESET.
    BOOLEAN comreset = (AhciRead(adapter, &regs->TFD) & (TFD_BSY | TFD_DRQ)) != 0;
    if (comreset) {
        AhciComReset(channel, regs);
    }
    // The stop dropped commands that had not failed. With slots 1 to 3 issued, CI 0xE and slot 1
    // failed, this is 0xC, and slots 2 and 3 are queued again.
    ULONG again = ci & channel->SlotsIssued & ~(1u << slot);
    channel->SlotsIssued &= ~again;
    channel->NormalSlotsToActivate |= again;
    if (channel->SlotsToComplete != 0) {
        AhciPortCompleteSlots(channel, SRB_STATUS_SUCCESS);
    }
    if (senseQueued) {
        InterlockedAnd(&channel->PortFlags, ~(LONG)PORT_SINGLE_ACTIVE);
        AhciProcessIo(channel, &channel->SenseSrb, TRUE);
    }
    if (comreset) {
        AhciPortStartRestoreInline(channel);
    }
    AhciPortRestart(channel);
}

static BOOLEAN AhciNcqLogValid(const UCHAR* log)
{
    UCHAR sum = 0;
    for (ULONG i = 0; i < AHCI_LOG_BYTES; i++) {
        // The sum wraps at 256; the last byte of a good page brings it to 0.
        sum = (UCHAR)(sum + log[i]);
    }
    return sum == 0 && !(log[0] & 0x80);  // the checksum holds, and NQ clear: a queued command failed
}

// The NCQ error log read at the recovery's end: the command it names fails with the registers it gives,
// the others of the recovery go again. A log that names none of them leaves the failed one unknown: all
// are answered busy, and their owners try again.
static void AhciNcqErrorLogCompletion(PAhciChannelExtension channel, PVOID srb)
{
    PAhciAdapterExtension adapter = channel->AdapterExtension;
    STOR_LOCK_HANDLE lock;
    // The lock is skipped in dump mode, here and at the release below, which must match.
    if (!adapter->DumpMode) {
        AhciAcquireInterruptLock(adapter, &lock);
    }
    ULONG held = channel->SlotsAwaitingLog;
    const UCHAR* log = channel->LogBuffer;
    ULONG tag = log[0] & 0x1F;
    // The tag must also be one of the held slots; otherwise the log speaks of a command this
    // recovery does not know.
    if (SRB_STATUS(SrbGetSrbStatus(srb)) == SRB_STATUS_SUCCESS && AhciNcqLogValid(log) && (held & (1u << tag))) {
        // Status is the low byte and error the next, the layout of LastTaskFile: bytes 0x41 and
        // 0x40 give 0x4041.
        AhciPortFailSlot(channel, tag, log[2] | (ULONG)log[3] << 8);
        AhciForEachSlot(channel, held & ~(1u << tag), AhciPortReissueSlot);
    } else {
        AhciForEachSlot(channel, held, AhciPortSlotBusy);
    }
    channel->SlotsAwaitingLog = 0;
    InterlockedAnd(&channel->PortFlags, ~(LONG)PORT_NCQ_LOG_OUT);
    // The pump runs last, when the log flag is clear and the slots to go again are marked.
    AhciPortIoPump(channel);
    if (!adapter->DumpMode) {
        AhciReleaseInterruptLock(adapter, &lock);
    }
}

// A device error on a queued command (PxSACT not 0). The engine stopped, what finished before the error
// completes; a lone outstanding command is the one that failed; of several, the device's NCQ error log
// names it once the port runs again (a COMRESET clears that log: then all are answered busy). Nothing that
// did not fail itself is failed.
void AhciPortNcqErrorRecovery(PAhciChannelExtension channel)
{
    PAhciAdapterExtension adapter = channel->AdapterExtension;
    PAHCI_PORT_REGISTERS regs = channel->PortRegisters;
    // Read before the stop, because clearing ST clears both registers. A queued command leaves CI
    // once it is sent but stays in SACT until it finishes.
    ULONG outstanding = AhciRead(adapter, &regs->CI) | AhciRead(adapter, &regs->SACT);
    // SlotsIssued is still untouched here, so the reset path sees what was out.
    if (!P_NotRunning(channel, regs)) {
        AhciPortResetAfterError(channel);
        return;
    }
    ULONG issued = channel->SlotsIssued;
    outstanding &= issued;
    // With 0x0F issued and 0x0C still outstanding, slots 0 and 1 had finished and complete
    // normally.
    channel->SlotsToComplete |= issued & ~outstanding;
    channel->SlotsIssued = 0;
    BOOLEAN comreset = (AhciRead(adapter, &regs->TFD) & (TFD_BSY | TFD_DRQ)) != 0;
    if (comreset) {
        AhciComReset(channel, regs);
    }
    if (outstanding != 0 && (outstanding & (outstanding - 1)) == 0) {
        // The bit goes back so that AhciPortFailSlot finds the slot still issued, as it does in
        // AhciPortResetAfterError.
        channel->SlotsIssued = outstanding;
        AhciForEachSlot(channel, outstanding, [](PAhciChannelExtension c, ULONG s) {
            AhciPortFailSlot(c, s, c->LastTaskFile);
        });
    } else if (outstanding != 0) {
        channel->SlotsAwaitingLog |= outstanding;
        // After a COMRESET the read is not even tried. Otherwise AhciNcqErrorLogCompletion settles
        // the held slots when the read ends.
        if (comreset || !AhciPortReadNcqErrorLog(channel, AhciNcqErrorLogCompletion)) {
            AhciForEachSlot(channel, outstanding, AhciPortSlotBusy);
        }
    }
    if (channel->SlotsToComplete != 0) {
        AhciPortCompleteSlots(channel, SRB_STATUS_SUCCESS);
    }
    if (comreset) {
        AhciPortStartRestoreInline(channel);
    }
    // The restart comes last, after the finished commands are completed and a restore, if needed,
    // is begun.
    AhciPortRestart(channel);
}
