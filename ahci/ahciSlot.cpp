// AHCI command slots: the per-port request queue, slot choice and command build (FIS, PRDT, header),
// activation, the interrupt routine and the completion path up to the completion DPC.
#include "ahciStd.h"

#define AHCI_UNUSABLE_TAG_PAUSE_S 1
#define AHCI_SLUMBER_TOLERANCE_US 20000
#define AHCI_NOTIFY_ALL_FLAGS 7
// The two end marks tell a reader of the history ring whether the newest entry was an insertion or
// a removal.
#define AHCI_HISTORY_INSERT 0xDEADBEEFu
#define AHCI_HISTORY_REMOVE 0xDEADC0DEu

// Next pointers sit at different offsets in the legacy and the extended request block, so every
// link access in the queue goes through this helper or AhciSetNextSrb.
static PVOID AhciNextSrb(PVOID srb)
{
    return SrbIsExtended(srb) ? (PVOID)((PSTORAGE_REQUEST_BLOCK)srb)->NextSrb : (PVOID)((PSCSI_REQUEST_BLOCK)srb)->NextSrb;
}

static void AhciSetNextSrb(PVOID srb, PVOID next)
{
    if (SrbIsExtended(srb)) {
        ((PSTORAGE_REQUEST_BLOCK)srb)->NextSrb = (PSTORAGE_REQUEST_BLOCK)next;
    } else {
        ((PSCSI_REQUEST_BLOCK)srb)->NextSrb = (PSCSI_REQUEST_BLOCK)next;
    }
}

// Each entry packs the marker into the top byte and the queue length after the operation below it,
// so marker 0x12 with 3 requests queued gives 0x12000003. The end mark goes into the slot after it
// and is overwritten by the next operation, so it always shows where the ring currently ends.
static void AhciQueueHistory(AhciRequestQueue* queue, UCHAR marker, ULONG endMark)
{
    queue->History[queue->HistoryIndex] = (ULONG)marker << 24 | queue->Count;
    queue->HistoryIndex = (queue->HistoryIndex + 1) % AHCI_QUEUE_HISTORY;
    queue->History[queue->HistoryIndex] = endMark;
}

// Appends at the tail in constant time. The link is cleared first because the request may still
// carry a pointer from an earlier list. There is no locking here: callers must already serialize
// access to the queue.
void AhciRequestQueueInsert(AhciRequestQueue* queue, PVOID srb, UCHAR marker)
{
    AhciSetNextSrb(srb, NULL);
    if (queue->Tail == NULL) {
        queue->Head = srb;
    } else {
        AhciSetNextSrb(queue->Tail, srb);
    }
    queue->Tail = srb;
    queue->Count++;
    if (queue->Count > queue->HighestCount) {
        queue->HighestCount = queue->Count;
    }
    AhciQueueHistory(queue, marker, AHCI_HISTORY_INSERT);
}

// Takes the oldest request, or returns NULL on an empty queue without writing a history entry.
// Tail must become NULL together with Head, or the next insertion would link behind a request that
// has already left. The returned request carries no next pointer.
PVOID AhciRequestQueueRemove(AhciRequestQueue* queue, UCHAR marker)
{
    PVOID srb = queue->Head;
    if (srb == NULL) {
        return NULL;
    }
    queue->Head = AhciNextSrb(srb);
    if (queue->Head == NULL) {
        queue->Tail = NULL;
    }
    AhciSetNextSrb(srb, NULL);
    queue->Count--;
    AhciQueueHistory(queue, marker, AHCI_HISTORY_REMOVE);
    return srb;
}

// A slot counts as taken from the moment its command is built until it is released, so this union
// covers the waiting, issued, finished and log-pending states. AhciChooseSlot and the pump rely on
// it to avoid handing out a slot twice.
ULONG AhciSlotsBusy(PAhciChannelExtension channel)
{
    return channel->NcqSlotsToActivate | channel->NormalSlotsToActivate | channel->SingleSlotsToActivate |
           channel->SlotsIssued | channel->SlotsToComplete | channel->SlotsAwaitingLog;
}

// The value is used as the highest slot index, not as a count: loops run to slot <= ncs, so 31
// means 32 slots.
static ULONG AhciNcs(PAhciChannelExtension channel) { return CAP_NCS(channel->AdapterExtension->Cap); }

static BOOLEAN AhciIsNcqOpcode(UCHAR command)
{
    return command == 0x60 || command == 0x61 || command == 0x63 || command == 0x64 || command == 0x65;
}

// Raw queued requests use the task file as a plain byte array, so the opcode is read from byte 0
// instead of the Command field. ATAPI requests return FALSE because their task file holds a
// packet, whose bytes could look like a queued opcode.
BOOLEAN IsNcqCommand(PAhciSrbExtension ext)
{
    if (ext->AtaFunction == ATA_FUNCTION_RAW_QUEUED) {
        return AhciIsNcqOpcode(((const UCHAR*)&ext->TaskFile)[0]);  // the raw command's first byte
    }
    return IS_ATA_FUNCTION(ext->AtaFunction) && AhciIsNcqOpcode(ext->TaskFile.Command);
}

static BOOLEAN AhciIsReadWriteOpcode(UCHAR c)
{
    static const UCHAR kCommands[] = {0x20, 0x24, 0x25, 0x26, 0x29, 0x30, 0x34, 0x35, 0x36,
                                      0x39, 0x3D, 0x3E, 0xC4, 0xC5, 0xC8, 0xCA, 0xCC, 0xCE};
    for (ULONG i = 0; i < sizeof(kCommands); i++) {
        if (kCommands[i] == c) {
            return TRUE;
        }
    }
    return FALSE;
}

// ---- completion routing ----------------------------------------------------------------------------------

void AhciCompleteRequest(PAhciChannelExtension channel, PVOID srb, BOOLEAN atInterruptLevel)
{
    // Requests with no completion routine and no power reference finish right here, without a DPC.
    // Internal requests on that path are simply dropped, since they are not part of
    // OutstandingCount and are not reported to an owner.
    PAhciAdapterExtension adapter = channel->AdapterExtension;
    PAhciSrbExtension ext = AhciExtension(srb);
    if (!(ext->Flags & ATA_FLAGS_POWER_REFERENCE) && ext->CompletionRoutine == NULL) {
        if (AhciIsInternalSrb(channel, srb)) {
            return;
        }
        InterlockedDecrement(&channel->OutstandingCount);
        channel->CompletedCount++;
        AhciCompleteToOwner(srb);
        return;
    }
    // The completion queue is shared by the interrupt routine and the DPC. A caller passing
    // atInterruptLevel as TRUE already has that protection, and taking the lock a second time
    // would deadlock.
    STOR_LOCK_HANDLE lock;
    BOOLEAN takeLock = !atInterruptLevel && adapter->UseInterruptLock && !adapter->DumpMode;
    if (takeLock) {
        AhciAcquireInterruptLock(adapter, &lock);
    }
    AhciRequestQueueInsert(&channel->CompletionQueue, srb, QUEUE_MARK_COMPLETION_IN);
    if (takeLock) {
        AhciReleaseInterruptLock(adapter, &lock);
    }
    // A stopped adapter's port records may go before a DPC would run: its completions run here.
    if (adapter->DumpMode || (adapter->AdapterFlags & ADAPTER_STOPPED)) {
        AhciPortCompletionDpcRoutine(&channel->CompletionDpc, adapter, channel, srb);
        return;
    }
    // Completion is steered to the processor recorded in the request if a DPC exists for it, and
    // otherwise to the common one. Whichever DPC runs drains the whole queue, so one that runs
    // later may find it empty and return.
    ULONG processor = ext->ProcessorNumber;
    PSTOR_DPC dpc = processor < adapter->ProcessorCount && processor < AHCI_MAX_DPC_PROCESSORS
                        ? &channel->ProcessorDpc[processor]
                        : &channel->CompletionDpc;
    StorPortIssueDpc(adapter, dpc, channel, srb);
}

// Drains the completion queue one request at a time. The lock is held only around the removal, so
// the completion routines run without it. The request passed as an argument is ignored because an
// earlier DPC may have handled it already.
void AhciPortCompletionDpcRoutine(PSTOR_DPC dpc, PVOID context, PVOID arg1, PVOID arg2)
{
    UNREFERENCED_PARAMETER(dpc);
    UNREFERENCED_PARAMETER(arg2);
    PAhciAdapterExtension adapter = (PAhciAdapterExtension)context;
    PAhciChannelExtension channel = (PAhciChannelExtension)arg1;
    for (;;) {
        STOR_LOCK_HANDLE lock;
        if (!adapter->DumpMode) {
            AhciAcquireInterruptLock(adapter, &lock);
        }
        PVOID srb = AhciRequestQueueRemove(&channel->CompletionQueue, QUEUE_MARK_COMPLETION_OUT);
        if (!adapter->DumpMode) {
            AhciReleaseInterruptLock(adapter, &lock);
        }
        if (srb == NULL) {
            return;
        }
        PAhciSrbExtension ext = AhciExtension(srb);
        // Both fields are reset before the call so that the routine can fill them in again.
        // Afterwards a function other than ATA_FUNCTION_NONE can only mean that the routine
        // prepared another command.
        PAHCI_COMPLETION_ROUTINE routine = ext->CompletionRoutine;
        ext->CompletionRoutine = NULL;
        ext->AtaFunction = ATA_FUNCTION_NONE;
        if (routine != NULL) {
            routine(channel, srb);
        }
        // ATA_FLAGS_COMPLETE_NOW and a bus reset status override a prepared follow-up. Without
        // that, a request that was failed or found busy could go round again instead of reaching
        // its owner.
        if (ext->AtaFunction != ATA_FUNCTION_NONE && !(ext->Flags & ATA_FLAGS_COMPLETE_NOW) &&
            SrbGetSrbStatus(srb) != SRB_STATUS_BUS_RESET) {
            // The routine built a follow-up command in the same request.
            if (!adapter->DumpMode) {
                AhciAcquireInterruptLock(adapter, &lock);
            }
            // Slot masks and port registers are shared with the interrupt routine, hence the lock
            // around both calls. Passing TRUE keeps AhciCompleteRequest from acquiring it again if
            // the command fails at once.
            AhciProcessIo(channel, srb, TRUE);
            ActivateQueue(channel);
            if (!adapter->DumpMode) {
                AhciReleaseInterruptLock(adapter, &lock);
            }
            continue;
        }
        // The flag applies to one completion only; left set, it would suppress follow-up commands
        // if the request were used again. The power reference is likewise cleared as it is given
        // back, so it cannot be released twice.
        ext->Flags &= ~(ULONG)ATA_FLAGS_COMPLETE_NOW;
        if (ext->Flags & ATA_FLAGS_POWER_REFERENCE) {
            ext->Flags &= ~(ULONG)ATA_FLAGS_POWER_REFERENCE;
            AhciPortIdleUnit(channel, srb);
        }
        if (!AhciIsInternalSrb(channel, srb)) {
            InterlockedDecrement(&channel->OutstandingCount);
            channel->CompletedCount++;
            AhciCompleteToOwner(srb);
        }
    }
}

// ---- slot release and fail-all ---------------------------------------------------------------------------

static void AhciClearSlot(PAhciChannelExtension channel, ULONG slot)
{
    // Removes the slot from every mask except SlotsIssued, which the interrupt routine,
    // AhciPortSlotBusy and AhciPortFailSlot clear themselves beforehand. A bit left there keeps
    // the slot busy in AhciSlotsBusy.
    ULONG bit = 1u << slot;
    channel->Slots[slot].Srb = NULL;
    channel->Slots[slot].CommandHeader = NULL;
    channel->Slots[slot].Flags = 0;
    channel->NcqSlotsToActivate &= ~bit;
    channel->NormalSlotsToActivate &= ~bit;
    channel->SingleSlotsToActivate &= ~bit;
    channel->SlotsToComplete &= ~bit;
    channel->SlotsAwaitingLog &= ~bit;
}

// The automatic REQUEST SENSE hands back the request it was sent for.
static PVOID AhciSenseOwner(PAhciChannelExtension channel, PVOID srb, BOOLEAN senseValid)
{
    // Any other request passes through unchanged, so callers can apply this to whatever they are
    // about to complete.
    if (srb != &channel->SenseSrb) {
        return srb;
    }
    PVOID failed = channel->SenseSrb.OriginalRequest;
    channel->SenseSrb.OriginalRequest = NULL;
    // Only the autosense bit of the failed request changes and its own error code survives:
    // SRB_STATUS_ERROR, 0x04, becomes 0x84 when the sense data is valid.
    if (senseValid) {
        SrbSetSrbStatus(failed, (UCHAR)(SrbGetSrbStatus(failed) | SRB_STATUS_AUTOSENSE_VALID));
        SrbSetScsiStatus(failed, SCSISTAT_CHECK_CONDITION);
    } else {
        SrbSetSrbStatus(failed, (UCHAR)(SrbGetSrbStatus(failed) & ~SRB_STATUS_AUTOSENSE_VALID));
    }
    return failed;
}

// Gives up the slot and completes the request with the status already set in it. The slot is
// cleared only if its record still names this request, so an outdated slot number cannot free
// another request's slot. For the sense request, the original failed request is completed instead,
// without valid sense data.
void AhciPortReleaseSlot(PAhciChannelExtension channel, PVOID srb, BOOLEAN atInterruptLevel)
{
    PAhciSrbExtension ext = AhciExtension(srb);
    if (ext->Slot < AHCI_MAX_SLOTS && channel->Slots[ext->Slot].Srb == srb) {
        AhciClearSlot(channel, ext->Slot);
    }
    ext->Slot = 0xFF;
    srb = AhciSenseOwner(channel, srb, FALSE);
    AhciCompleteRequest(channel, srb, atInterruptLevel);
}

// Empties the waiting queue first, then releases each slot that holds a request, slot 0 included.
// The guard bounds the first loop at 0x100000 passes in case completions keep adding requests.
void AhciPortFailAllIos(PAhciChannelExtension channel, UCHAR srbStatus)
{
    for (ULONG guard = 0; guard < 0x100000; guard++) {
        PVOID srb = AhciRequestQueueRemove(&channel->RequestQueue, QUEUE_MARK_PUMP);
        if (srb == NULL) {
            break;
        }
        SrbSetSrbStatus(srb, srbStatus);
        PCDB cdb = SrbGetCdb(srb);
        AhciPrint("AhciPortFailAllIos: Failing Srb: %X: with status: %X: ScsiOp: %X: PortNumber: %d...\n",
                  (ULONG)(ULONG_PTR)srb, (ULONG)srbStatus, cdb != NULL ? (ULONG)cdb->AsByte[0] : 0u,
                  (int)channel->PortNumber);
        // Keeps a completion routine from turning the failed request into a follow-up command.
        AhciExtension(srb)->Flags |= ATA_FLAGS_COMPLETE_NOW;
        AhciCompleteRequest(channel, srb, TRUE);
    }
    for (ULONG slot = 0; slot <= AhciNcs(channel); slot++) {
        PVOID srb = channel->Slots[slot].Srb;
        if (srb != NULL) {
            SrbSetSrbStatus(srb, srbStatus);
            AhciPortReleaseSlot(channel, srb, TRUE);
        }
    }
}

// ---- pump and slot choice --------------------------------------------------------------------------------

void AhciPortIoPump(PAhciChannelExtension channel)
{
    // A port that failed to start will not serve its queue, so everything is failed at once. A
    // port that is still starting or is powered down keeps its requests queued for a later pump.
    if (channel->StartState == START_FAILED) {
        AhciPortFailAllIos(channel, SRB_STATUS_NO_DEVICE);
        return;
    }
    if (channel->StartState != START_COMPLETE || (channel->PortFlags & PORT_POWERED_DOWN)) {
        return;
    }
    ULONG ncs = AhciNcs(channel);
    // Bits 1 to ncs, leaving out slot 0, which AhciChooseSlot gives only to LocalSrb. With ncs = 3
    // this is 0xF & ~1 = 0xE. The case of 31 is separate because shifting a 32-bit value by 32 is
    // undefined.
    ULONG usable = (ncs >= 31 ? 0xFFFFFFFFu : ((1u << (ncs + 1)) - 1)) & ~1u;
    // Checking for a free slot before removing a request keeps the surplus queued, where
    // AhciProcessIo would otherwise complete it as busy. The commands built here only wait in the
    // masks until ActivateQueue issues them.
    while (channel->RequestQueue.Count != 0 && (usable & ~AhciSlotsBusy(channel)) != 0) {
        PVOID srb = AhciRequestQueueRemove(&channel->RequestQueue, QUEUE_MARK_PUMP);
        AhciProcessIo(channel, srb, TRUE);
    }
    ActivateQueue(channel);
}

static ULONG AhciChooseSlot(PAhciChannelExtension channel, PVOID srb, PAhciSrbExtension ext)
{
    // Returns 0xFF if nothing is free. LocalSrb gets slot 0 or nothing, and no other request gets
    // slot 0, so an internal command cannot be crowded out by ordinary traffic.
    ULONG busy = AhciSlotsBusy(channel);
    ULONG ncs = AhciNcs(channel);
    if (srb == &channel->LocalSrb) {
        return (busy & 1) ? 0xFF : 0;
    }
    // The search runs from the hint up to ncs and then from 1 up to the hint. With ncs = 3, hint 2
    // and slot 2 busy it tries 3, then 1. A hint outside 1 to ncs is treated as 1.
    ULONG hint = channel->NextSlotHint >= 1 && channel->NextSlotHint <= ncs ? channel->NextSlotHint : 1;
    ULONG found = 0xFF;
    for (ULONG s = hint; s <= ncs && found == 0xFF; s++) {
        if (!(busy & (1u << s))) {
            found = s;
        }
    }
    for (ULONG s = 1; s < hint && found == 0xFF; s++) {
        if (!(busy & (1u << s))) {
            found = s;
        }
    }
    // The hint advances by one from its old value, whichever slot was found, and wraps to 1 after
    // ncs. A REQUEST SENSE leaves it alone.
    if (found != 0xFF && ext->AtaFunction != ATA_FUNCTION_REQUEST_SENSE) {
        channel->NextSlotHint = (UCHAR)(hint + 1 > ncs ? 1 : hint + 1);
    }
    return found;
}

// Completes a request that got no slot. ATA_FLAGS_COMPLETE_NOW makes the DPC hand it back even if
// its completion routine prepares another command.
static void AhciEndBusy(PAhciChannelExtension channel, PVOID srb, BOOLEAN atInterruptLevel)
{
    AhciExtension(srb)->Flags |= ATA_FLAGS_COMPLETE_NOW;
    SrbSetSrbStatus(srb, SRB_STATUS_BUSY);
    AhciCompleteRequest(channel, srb, atInterruptLevel);
}

static BOOLEAN AhciBuildCommand(PAhciChannelExtension channel, PVOID srb, ULONG slot);

// Turns a prepared request into a built command waiting in an activation mask, or completes it
// with an error or busy status. It does not start the hardware: callers follow up with
// ActivateQueue or the pump. The slot state it changes has no lock of its own here.
void AhciProcessIo(PAhciChannelExtension channel, PVOID srb, BOOLEAN atInterruptLevel)
{
    PAhciAdapterExtension adapter = channel->AdapterExtension;
    PAhciSrbExtension ext = AhciExtension(srb);
    if (ext->AtaFunction == ATA_FUNCTION_NONE || channel->StartState == START_FAILED) {
        if (ext->AtaFunction != ATA_FUNCTION_NONE) {
            PCDB cdb = SrbGetCdb(srb);
            AhciPrint("AhciProcessIo: Setting SrbStatus to SRB_STATUS_NO_DEVICE: ScsiOp: %X...\n",
                      cdb != NULL ? (ULONG)cdb->AsByte[0] : 0u);
        }
        // A request without a function is an error even if the port also failed to start; only a
        // real command on a failed port reports a missing device.
        SrbSetSrbStatus(srb, ext->AtaFunction == ATA_FUNCTION_NONE ? SRB_STATUS_ERROR : SRB_STATUS_NO_DEVICE);
        ext->Flags |= ATA_FLAGS_COMPLETE_NOW;
        srb = AhciSenseOwner(channel, srb, FALSE);
        AhciCompleteRequest(channel, srb, atInterruptLevel);
        return;
    }
    if (IS_ATA_FUNCTION(ext->AtaFunction) && ext->TaskFile.Command == 0xEF &&
        (ext->TaskFile.Feature == 0x82 || ext->TaskFile.Feature == 0x02)) {
        // The exclusive or toggles bit 7, so the call gets the opposite feature code together with
        // the requested one: 0x82 is passed with 0x02, and 0x02 with 0x82.
        AhciPortUpdateSetting(channel, ext->TaskFile.Feature ^ 0x80, ext->TaskFile.Feature, 0, 0);
    }
    // Command 0xFF is a placeholder for an identify whose device type was not yet known. The port
    // signature now decides between 0xEC for an ATA signature and 0xA1 for everything else. This
    // has to happen before the FIS is built, because the opcode is copied from the task file.
    if (ext->AtaFunction == ATA_FUNCTION_ATA_IDENTIFY && ext->CompletionRoutine == IdentifyDeviceCompletion &&
        ext->TaskFile.Command == 0xFF) {
        ULONG sig = AhciRead(adapter, &channel->PortRegisters->SIG);
        ext->TaskFile.Command = sig == AHCI_SIGNATURE_ATA ? 0xEC : 0xA1;
    }
    if (IS_ATA_FUNCTION(ext->AtaFunction)) {
        // Sets bits 7 and 5, so 0x40 becomes 0xE0. Queued commands are unaffected, as
        // AhciBuildRegisterFis keeps only the low four bits of Device for them.
        ext->TaskFile.Device |= 0xA0;
    }
    ULONG slot = AhciChooseSlot(channel, srb, ext);
    BOOLEAN internal = AhciIsInternalSrb(channel, srb);
    if (slot == 0xFF) {
        AhciPrint("Busy for SRB: %X\n", (ULONG)(ULONG_PTR)srb);
        // Internal requests are completed as busy without throttling the device. For the others,
        // StorPort is asked to hold back new requests until some outstanding ones finish: two, or
        // ncs if that is smaller.
        channel->BusyCount++;
        if (!internal) {
            ULONG ncs = AhciNcs(channel);
            StorPortDeviceBusy(adapter, (UCHAR)channel->PortNumber, 0, 0, ncs < 2 ? ncs : 2);
        }
        AhciEndBusy(channel, srb, atInterruptLevel);
        return;
    }
    // The masks say the slot is free, but the HBA may still show it active in CI or SACT. Building
    // there would overwrite a command header the hardware may be using, so the request goes back
    // as busy and the device is paused briefly.
    ULONG ci = AhciRead(adapter, &channel->PortRegisters->CI);
    ULONG sact = AhciRead(adapter, &channel->PortRegisters->SACT);
    if ((ci | sact) & (1u << slot)) {
        AhciPrint("AhciProcessIo: executing: Unusable tag: QueueTag: %X: ci: %X: sact: %X...\n", slot, ci, sact);
        if (!internal) {
            StorPortPauseDevice(adapter, (UCHAR)channel->PortNumber, 0, 0, AHCI_UNUSABLE_TAG_PAUSE_S);
        }
        AhciEndBusy(channel, srb, atInterruptLevel);
        return;
    }
    // Must be set before the build, because AhciPortReleaseSlot uses this number to find and free
    // the slot record if the build fails.
    ext->Slot = (UCHAR)slot;
    if (!AhciBuildCommand(channel, srb, slot)) {
        SrbSetSrbStatus(srb, SRB_STATUS_INVALID_REQUEST);
        AhciPortReleaseSlot(channel, srb, atInterruptLevel);
    }
}

// ---- command build ---------------------------------------------------------------------------------------

static void AhciBuildRegisterFis(PAhciChannelExtension channel, PAhciSrbExtension ext, ULONG slot, BOOLEAN fua)
{
    // Expects a zeroed command table: bytes not written here stay 0 in the FIS.
    PUCHAR fis = ext->CommandTable.CFIS;
    PAHCI_TASK_FILE tf = &ext->TaskFile;
    fis[0] = 0x27;
    fis[1] = 0x80;
    fis[2] = tf->Command;
    // Queued commands carry the sector count in the feature bytes, while the count byte holds the
    // tag in bits 7 to 3: slot 5 becomes 0x28. Swapping the two layouts would send a wrong length
    // and tag. FUA is bit 7 of the device byte, so a forced write sends 0xC0 and a plain one 0x40,
    // plus the low bits of Device.
    if (AhciIsNcqOpcode(tf->Command)) {
        fis[3] = tf->Count;
        fis[11] = tf->CountExp;
        fis[12] = (UCHAR)(slot << 3);
        fis[13] = 0;
        fis[7] = (UCHAR)((tf->Device & 0x0F) | 0x40 | (fua ? 0x80 : 0));
    } else {
        fis[3] = tf->Feature;
        fis[11] = tf->FeatureExp;
        fis[12] = tf->Count;
        fis[13] = tf->CountExp;
        fis[7] = tf->Device;
    }
    fis[4] = tf->Lba0;
    fis[5] = tf->Lba1;
    fis[6] = tf->Lba2;
    fis[8] = tf->Lba3;
    fis[9] = tf->Lba4;
    fis[10] = tf->Lba5;
    // Adds a hint byte to queued writes as long as the port flag is set. AhciPortSlotComplete
    // clears the flag when such a write fails and then retries it without the hint.
    if (tf->Command == 0x61 && (channel->PortFlags & PORT_HYBRID_HINT)) {
        fis[18] = 0x21;
    }
}

// Raw queued command (hint payloads): command, feature 7-0, feature 15-8, count 15-8, LBA 0-5, aux 7-0,
// aux 23-16.
static void AhciBuildRawFis(PAhciSrbExtension ext, ULONG slot)
{
    const UCHAR* raw = (const UCHAR*)&ext->TaskFile;
    PUCHAR fis = ext->CommandTable.CFIS;
    UCHAR command = raw[0];
    // The subcommand sits in the low four bits of byte 1 for 0x63 and in the low five bits of byte
    // 3 for the other opcodes.
    UCHAR sub = command == 0x63 ? (UCHAR)(raw[1] & 0x0F) : (UCHAR)(raw[3] & 0x1F);
    fis[0] = 0x27;
    fis[1] = 0x80;
    fis[2] = command;
    fis[7] = 0x40;
    fis[12] = (UCHAR)(slot << 3);
    // Subcommand 4 of 0x63 has its own layout: bits 4 to 6 of the feature byte are dropped, so
    // 0xF4 is sent as 0x84, and both the upper feature byte and the upper count byte are zero.
    BOOLEAN nonData4 = command == 0x63 && sub == 4;
    fis[3] = nonData4 ? (UCHAR)(raw[1] & 0x8F) : raw[1];
    fis[11] = nonData4 ? 0 : raw[2];
    fis[13] = nonData4 ? 0 : (command == 0x64 ? (UCHAR)(raw[3] & 0x1F) : raw[3]);
    // LBA bytes are copied only for these two forms: all six for subcommand 3, the lowest two for
    // subcommand 4. For everything else they stay zero from the cleared table.
    if (command == 0x63 && sub == 3) {
        fis[4] = raw[4];
        fis[5] = raw[5];
        fis[6] = raw[6];
        fis[8] = raw[7];
        fis[9] = raw[8];
        fis[10] = raw[9];
    } else if (nonData4) {
        fis[4] = raw[4];
        fis[5] = raw[5];
    }
    if (command == 0x64 && sub == 1) {
        fis[16] = (UCHAR)(raw[10] & 1);
    } else {
        fis[18] = raw[11];
    }
}

static BOOLEAN AhciBuildAtapiFis(PAhciChannelExtension channel, PVOID srb, PAhciSrbExtension ext)
{
    PUCHAR fis = ext->CommandTable.CFIS;
    fis[0] = 0x27;
    fis[1] = 0x80;
    fis[2] = 0xA0;
    // The packet travels in the task file (the translation may have rewritten it).
    memcpy(ext->CommandTable.ACMD, &ext->TaskFile, sizeof(ext->TaskFile));
    if (ext->Flags & ATA_FLAGS_USE_DMA) {
        fis[3] = 1;
        const USHORT* id = channel->IdentifyData;
        // The direction bit is used only if identify word 62 has bit 15 set, word 49 has bit 8 set
        // and bit 15 clear, and the low bits of words 63 and 88 are all zero. A DMA read then
        // sends 1 | 4 = 5 in byte 3, a write just 1.
        BOOLEAN dmaDir = (id[62] & 0x8000) && (id[49] & 0x100) && !(id[49] & 0x8000) && (id[63] & 0x7) == 0 &&
                         (id[88] & 0x7F) == 0;
        if (dmaDir && (ext->Flags & ATA_FLAGS_DATA_IN)) {
            fis[3] |= 4;
        }
    }
    ULONG length = AhciSrbTransferLength(srb);
    // Low byte first: a length of 0x1200 gives 0x00 and 0x12.
    fis[5] = (UCHAR)length;
    fis[6] = (UCHAR)(length >> 8);
    return TRUE;
}

// One PRDT entry per scatter-gather element; an element of exactly 128 KiB becomes two 64 KiB entries.
static LONG AhciBuildPrdt(PAhciChannelExtension channel, PVOID srb, PAhciSrbExtension ext)
{
    // Returns the number of entries written, or -1 if the list cannot be described to the HBA. An
    // empty list gives 0, a missing one -1.
    PSTOR_SCATTER_GATHER_LIST list = ext->SgList;
    if (list == NULL) {
        return -1;
    }
    BOOLEAN s64a = (channel->AdapterExtension->Cap & CAP_S64A) != 0;
    ULONG entries = 0;
    for (ULONG i = 0; i < list->NumberOfElements; i++) {
        ULONGLONG address = (ULONGLONG)list->List[i].PhysicalAddress.QuadPart;
        ULONG length = list->List[i].Length;
        // Data base addresses must be word aligned, so an odd address fails the whole command, as
        // does an empty or oversized element.
        if ((address & 1) || length == 0 || length > AHCI_MAX_PRDT_BYTES) {
            return -1;
        }
        ULONG count = length;
        // An entry can only move an even number of bytes, so an odd element loses its last byte
        // and the request length shrinks by one with it. An element of 513 bytes in a 513-byte
        // request yields 512 for both. TransferLength is adjusted if it is in use, otherwise the
        // length in the request block.
        if (length & 1) {
            ULONG transfer = AhciSrbTransferLength(srb);
            if (transfer < length) {
                return -1;
            }
            if (ext->TransferLength != 0) {
                ext->TransferLength = transfer - 1;
            } else {
                SrbSetDataTransferLength(srb, transfer - 1);
            }
            count = length - 1;
        }
        if (count == 0) {
            continue;  // a one-byte element, its odd byte dropped: nothing the HBA can move (a DBC of 0 would read as 4 MiB)
        }
        ULONG pieces = count == AHCI_SPLIT_ELEMENT_BYTES ? 2 : 1;
        ULONG pieceBytes = count / pieces;
        for (ULONG p = 0; p < pieces; p++) {
            // Checked for every piece rather than every element, since a split element needs two
            // entries and the second might not fit.
            if (entries >= AHCI_PRDT_ENTRIES) {
                return -1;
            }
            ULONGLONG at = address + (ULONGLONG)p * pieceBytes;
            // Without 64-bit addressing the upper half is written as 0, so an address above 4 GiB
            // would make the HBA access unrelated memory. The command is refused instead.
            if (!s64a && (at >> 32) != 0) {
                return -1;
            }
            AHCI_PRDT* e = &ext->CommandTable.Prdt[entries++];
            e->DBA = (ULONG)at;
            e->DBAU = s64a ? (ULONG)(at >> 32) : 0;
            e->Reserved = 0;
            // The byte count field is zero based: 4096 bytes are stored as 0xFFF, and a 64 KiB
            // piece as 0xFFFF.
            e->DBC = (pieceBytes - 1) & 0x3FFFFF;
        }
    }
    return (LONG)entries;
}

static ULONGLONG AhciTablePhysical(PAhciChannelExtension channel, PVOID srb, PAhciSrbExtension ext)
{
    // The two requests embedded in the channel have their table addresses stored beforehand; any
    // other table is translated on each build. AhciBuildCommand treats an address of 0 as failure.
    if (srb == &channel->LocalSrb) {
        return channel->LocalTablePhysical;
    }
    if (srb == &channel->SenseSrb) {
        return channel->SenseTablePhysical;
    }
    return AhciPhysical(channel->AdapterExtension, srb, &ext->CommandTable);
}

// The activation mask a built command waits in.
static ULONG* AhciActivationMask(PAhciChannelExtension channel, PAhciSrbExtension ext)
{
    // The order of the tests matters. A command that returns result registers must run alone even
    // if it is a read or write, because the port has one received D2H FIS area and another command
    // finishing would overwrite it. Opcodes not known as reads or writes run alone as well.
    if (IsNcqCommand(ext)) {
        return &channel->NcqSlotsToActivate;
    }
    if (ext->Flags & ATA_FLAGS_RETURN_RESULTS) {
        return &channel->SingleSlotsToActivate;
    }
    if (IS_ATAPI_FUNCTION(ext->AtaFunction) || AhciIsReadWriteOpcode(ext->TaskFile.Command)) {
        return &channel->NormalSlotsToActivate;
    }
    return &channel->SingleSlotsToActivate;
}

// Fills the slot record, the command table and the command header, and sets the activation bit
// only as the last step, so ActivateQueue cannot issue a half-built command. On FALSE the record
// stays filled and the caller must release the slot.
static BOOLEAN AhciBuildCommand(PAhciChannelExtension channel, PVOID srb, ULONG slot)
{
    PAhciAdapterExtension adapter = channel->AdapterExtension;
    PAhciSrbExtension ext = AhciExtension(srb);
    AhciSlot* record = &channel->Slots[slot];
    record->Srb = srb;
    record->CommandHeader = &channel->CommandList[slot];
    record->Flags = 0;
    PCDB cdb = SrbGetCdb(srb);
    // FUA is taken from bit 3 of CDB byte 1 of a SCSI write and kept in the slot record, since it
    // is needed twice: now for the FIS, and at completion when AtaErrorToSense is called.
    if (cdb != NULL && SrbGetSrbFunction(srb) == SRB_FUNCTION_EXECUTE_SCSI && IS_ATA_FUNCTION(ext->AtaFunction) &&
        (cdb->AsByte[0] == SCSIOP_WRITE || cdb->AsByte[0] == SCSIOP_WRITE16) && (cdb->AsByte[1] & 0x08) &&
        (channel->DeviceFlags & DEVICE_FUA_USABLE)) {
        record->Flags |= SLOT_FLAG_FUA;
    }
    // The FIS builders write only the bytes they need, so leftovers from an earlier command in
    // this request would otherwise reach the device.
    memset(&ext->CommandTable, 0, sizeof(ext->CommandTable));
    if (ext->AtaFunction == ATA_FUNCTION_RAW_QUEUED) {
        AhciBuildRawFis(ext, slot);
    } else if (IS_ATA_FUNCTION(ext->AtaFunction)) {
        AhciBuildRegisterFis(channel, ext, slot, (record->Flags & SLOT_FLAG_FUA) != 0);
    } else if (IS_ATAPI_FUNCTION(ext->AtaFunction)) {
        AhciBuildAtapiFis(channel, srb, ext);
    } else {
        return FALSE;
    }
    LONG entries = 0;
    BOOLEAN movesData = (ext->Flags & (ATA_FLAGS_DATA_IN | ATA_FLAGS_DATA_OUT)) || ext->DataBuffer != NULL;
    if (movesData) {
        entries = AhciBuildPrdt(channel, srb, ext);
        if (entries < 0) {
            return FALSE;
        }
    }
    ULONGLONG table = AhciTablePhysical(channel, srb, ext);
    // The HBA ignores the low bits of the table address, so a misaligned table would make it fetch
    // the wrong memory.
    if (table == 0 || (table & (AHCI_SRB_EXTENSION_ALIGN - 1))) {
        return FALSE;
    }
    PAHCI_COMMAND_HEADER header = record->CommandHeader;
    // The low bits hold the FIS length in dwords, 5 for 20 bytes; bit 5 marks a packet command,
    // bit 6 a write, and the upper half is the PRDT entry count. An ATA write with two entries
    // gives 0x20045.
    header->DW0 = 5 | (IS_ATAPI_FUNCTION(ext->AtaFunction) ? 1u << 5 : 0) |
                  ((ext->Flags & ATA_FLAGS_DATA_OUT) ? 1u << 6 : 0) | ((ULONG)entries << 16);
    header->PRDBC = 0;
    header->CTBA = (ULONG)table;
    header->CTBAU = (adapter->Cap & CAP_S64A) ? (ULONG)(table >> 32) : 0;
    *AhciActivationMask(channel, ext) |= 1u << slot;
    return TRUE;
}

// Puts a slot back among those waiting for activation, reusing the header and table already built.
// The caller still has to get ActivateQueue to run. An empty slot is left untouched.
void AhciPortReissueSlot(PAhciChannelExtension channel, ULONG slot)
{
    PVOID srb = channel->Slots[slot].Srb;
    if (srb == NULL || channel->Slots[slot].CommandHeader == NULL) {
        return;
    }
    PAhciSrbExtension ext = AhciExtension(srb);
    channel->SlotsIssued &= ~(1u << slot);
    channel->SlotsToComplete &= ~(1u << slot);
    channel->SlotsAwaitingLog &= ~(1u << slot);
    // A command that keeps being caught in port recoveries goes back to its owner as busy once the
    // limit is reached, instead of being sent forever.
    if (ext->ReissueCount >= AHCI_REISSUE_LIMIT) {
        AhciPortSlotBusy(channel, slot);
        return;
    }
    ext->ReissueCount++;
    // The HBA counts transferred bytes here, and AhciPortCompleteSlots compares the count with the
    // request length, so the count from the interrupted attempt must not remain.
    channel->Slots[slot].CommandHeader->PRDBC = 0;
    *AhciActivationMask(channel, ext) |= 1u << slot;
}

void AhciPortSlotBusy(PAhciChannelExtension channel, ULONG slot)
{
    PVOID srb = channel->Slots[slot].Srb;
    if (srb == NULL) {
        return;
    }
    channel->SlotsIssued &= ~(1u << slot);
    AhciExtension(srb)->Flags |= ATA_FLAGS_COMPLETE_NOW;
    SrbSetSrbStatus(srb, SRB_STATUS_BUSY);
    AhciPortReleaseSlot(channel, srb, TRUE);
}

// Ends one slot with a device error. The task file holds the status in its low byte and the error
// register in the next: 0x0451 means status 0x51 and error 0x04.
void AhciPortFailSlot(PAhciChannelExtension channel, ULONG slot, ULONG taskFile)
{
    PVOID srb = channel->Slots[slot].Srb;
    if (srb == NULL) {
        return;
    }
    PAhciSrbExtension ext = AhciExtension(srb);
    channel->SlotsIssued &= ~(1u << slot);
    channel->SlotsToComplete &= ~(1u << slot);
    channel->SlotsAwaitingLog &= ~(1u << slot);
    // Required because AhciPortSlotComplete fills AtaStatus and AtaError again from this field and
    // would otherwise replace them with the values of another command.
    channel->LastTaskFile = taskFile;
    ext->AtaStatus = (UCHAR)taskFile;
    ext->AtaError = (UCHAR)(taskFile >> 8);
    SrbSetSrbStatus(srb, SRB_STATUS_ERROR);
    AhciPortSlotComplete(channel, slot);
}

// ---- activation ------------------------------------------------------------------------------------------

ULONG GetSlotsToActivate(PAhciChannelExtension channel, ULONG candidates)
{
    // Limits the commands in flight to MaxQueueDepth: with a depth of 4 and three bits set in
    // SlotsIssued, there is room for one more. A depth of 0 permits nothing.
    ULONG issued = 0;
    for (ULONG s = 0; s < AHCI_MAX_SLOTS; s++) {
        issued += (channel->SlotsIssued >> s) & 1;
    }
    if (channel->MaxQueueDepth == 0 || issued >= channel->MaxQueueDepth) {
        AhciPrint("AhciAdapterControl: GetSlotsToActivate: all slots full...\n");
        return 0;
    }
    ULONG room = channel->MaxQueueDepth - issued;
    ULONG ncs = AhciNcs(channel);
    ULONG taken = 0;
    // The scan resumes where the previous call stopped and wraps to slot 1 after ncs, so low slots
    // are not preferred when only a few may go. The saved hint may be ncs + 1; the check at the
    // top of the loop folds it back.
    ULONG s = channel->NcqScanHint;
    for (ULONG n = 0; n <= ncs && room != 0; n++) {
        if (s > ncs) {
            s = 1;
        }
        if (candidates & (1u << s)) {
            taken |= 1u << s;
            room--;
        }
        s++;
    }
    channel->NcqScanHint = (UCHAR)s;
    return taken;
}

// Issues waiting commands of one class per call: single commands first, then normal ones, then
// queued ones. FALSE means nothing was waiting or the port cannot take commands now; TRUE does not
// prove that something was issued, as the waiting class may have to hold until the port drains.
BOOLEAN ActivateQueue(PAhciChannelExtension channel)
{
    PAhciAdapterExtension adapter = channel->AdapterExtension;
    if ((channel->NcqSlotsToActivate | channel->NormalSlotsToActivate | channel->SingleSlotsToActivate) == 0 ||
        (adapter->AdapterFlags & (ADAPTER_STOPPED | ADAPTER_POWERED_DOWN)) || !(channel->PortFlags & PORT_USABLE) ||
        (channel->PortFlags & (PORT_RECOVERY_BITS | PORT_SINGLE_ACTIVE)) || channel->PortRegisters == NULL) {
        return FALSE;
    }
    PAHCI_PORT_REGISTERS regs = channel->PortRegisters;
    // CI may only be written while the port's command list is running.
    if (!(AhciRead(adapter, &regs->CMD) & PXCMD_ST)) {
        return FALSE;
    }
    ULONG sact = AhciRead(adapter, &regs->SACT);
    ULONG ci = AhciRead(adapter, &regs->CI);
    ULONG take = 0;
    BOOLEAN ncq = FALSE;
    // A waiting single command needs an idle port. Until it gets one, the branches below are not
    // reached, so no new normal or queued commands start and the port empties for it instead of
    // starving it.
    if (channel->SingleSlotsToActivate != 0) {
        if (sact != 0 || ci != 0) {
            return TRUE;
        }
        ULONG mask = channel->SingleSlotsToActivate;
        ULONG ncs = AhciNcs(channel);
        ULONG slot = 0xFF;
        // Slot 0, the local request, goes ahead of the others; after that the search starts at the
        // slot hint and wraps around.
        if (mask & 1) {
            slot = 0;
        }
        for (ULONG s = channel->NextSlotHint; s <= ncs && slot == 0xFF; s++) {
            slot = (mask & (1u << s)) ? s : 0xFF;
        }
        for (ULONG s = 0; s < channel->NextSlotHint && slot == 0xFF; s++) {
            slot = (mask & (1u << s)) ? s : 0xFF;
        }
        if (slot == 0xFF) {
            return TRUE;
        }
        take = 1u << slot;
        // Blocks all further activation until AhciPortSlotComplete clears the flag, which is what
        // keeps the command alone on the port.
        InterlockedOr(&channel->PortFlags, PORT_SINGLE_ACTIVE);
        channel->SingleSlotsToActivate &= ~take;
    } else if (channel->NormalSlotsToActivate != 0) {
        // Queued and non-queued commands must not be outstanding together on a SATA device. Normal
        // commands may join others already in CI, but they wait until SACT is empty.
        if (sact != 0) {
            return TRUE;
        }
        take = channel->NormalSlotsToActivate;
        channel->NormalSlotsToActivate = 0;
    } else {
        // CI bits without any SACT bit mean that non-queued commands are running, so the queued
        // ones wait.
        if (ci != 0 && sact == 0) {
            return TRUE;
        }
        take = channel->NcqSlotsToActivate;
        // Counting and rotating are needed only if the depth has been set below the port's limit;
        // otherwise all waiting queued slots go at once.
        if (channel->MaxQueueDepth < channel->PortQueueLimit) {
            take = GetSlotsToActivate(channel, take);
            if (take == 0) {
                return TRUE;
            }
        }
        channel->NcqSlotsToActivate &= ~take;
        ncq = TRUE;
    }
    if (adapter->ReportServiceTime) {
        LARGE_INTEGER now;
        StorPortExtendedFunction(ExtFunctionQueryPerformanceCounter, adapter, NULL, &now);
        for (ULONG s = 0; s < AHCI_MAX_SLOTS; s++) {
            if ((take & (1u << s)) && channel->Slots[s].Srb != NULL) {
                AhciExtension(channel->Slots[s].Srb)->IssueTime = (ULONGLONG)now.QuadPart;
            }
        }
    }
    // The interrupt routine finds finished commands as the slots recorded here that no longer show
    // in CI or SACT.
    channel->SlotsIssued |= take;
    if (ncq) {
        // For queued commands the SACT bit must be set before the CI bit. Both registers ignore
        // zero bits in a write, so writing just the new slots does not disturb those already
        // running.
        AhciWrite(adapter, &regs->SACT, take);
    }
    AhciWrite(adapter, &regs->CI, take);
    return TRUE;
}

// ---- completing slots ------------------------------------------------------------------------------------

// Result registers of the received D2H FIS: descriptor sense for ATA PASS-THROUGH, two register sets
// otherwise. Built in scratch and copied as far as the sense buffer reaches.
static void AhciReturnResults(PAhciChannelExtension channel, PVOID srb, PAhciSrbExtension ext)
{
    const UCHAR* d2h = channel->ReceivedFis + AHCI_RFIS_D2H;
    UCHAR scratch[AHCI_SENSE_DESCRIPTOR_BYTES];
    memset(scratch, 0, sizeof(scratch));
    BOOLEAN ext48 = (ext->Flags & ATA_FLAGS_48BIT) != 0;
    PCDB cdb = SrbGetCdb(srb);
    ULONG bytes;
    if (cdb != NULL && SrbGetSrbFunction(srb) == SRB_FUNCTION_EXECUTE_SCSI && cdb->AsByte[0] == SCSIOP_ATA_PASSTHROUGH16) {
        // Descriptor format sense: byte 7 gives the 14 bytes that follow the 8-byte header, which
        // are desc[0] to desc[13]. The upper register bytes are reported only for 48-bit commands
        // and stay 0 otherwise.
        scratch[0] = 0x72;
        scratch[7] = 14;
        UCHAR* desc = scratch + 8;
        desc[0] = 0x09;
        desc[1] = 0x0C;
        desc[2] = ext48 ? 1 : 0;
        desc[3] = d2h[3];
        desc[4] = ext48 ? d2h[13] : 0;
        desc[5] = d2h[12];
        desc[6] = ext48 ? d2h[8] : 0;
        desc[7] = d2h[4];
        desc[8] = ext48 ? d2h[9] : 0;
        desc[9] = d2h[5];
        desc[10] = ext48 ? d2h[10] : 0;
        desc[11] = d2h[6];
        desc[12] = d2h[7];
        desc[13] = d2h[2];
        bytes = AHCI_SENSE_DESCRIPTOR_BYTES;
    } else {
        // The first set holds error, count, the three low LBA bytes, device and status. The second
        // holds the upper count and LBA bytes of a 48-bit command; it stays zero for others, yet
        // 16 bytes are returned either way.
        const UCHAR first[8] = {d2h[3], d2h[12], d2h[4], d2h[5], d2h[6], d2h[7], d2h[2], 0};
        memcpy(scratch, first, 8);
        if (ext48) {
            const UCHAR second[8] = {0, d2h[13], d2h[8], d2h[9], d2h[10], 0, 0, 0};
            memcpy(scratch + 8, second, 8);
        }
        bytes = 16;
    }
    if (ext->ResultBuffer != NULL) {
        memcpy(ext->ResultBuffer, scratch, AhciMin(ext->ResultLength, bytes));
    } else {
        AhciCopySense(srb, scratch, bytes);
    }
    // Marks the buffer as filled without changing the outcome. Later checks go through SRB_STATUS,
    // which strips this bit, so 0x81 still counts as success.
    SrbSetSrbStatus(srb, (UCHAR)(SrbGetSrbStatus(srb) | SRB_STATUS_AUTOSENSE_VALID));
}

// Finishes one slot whose request already carries its status. The slot must hold a request: it is
// used without a NULL check, so AhciPortFailSlot and AhciPortCompleteSlots test for one first.
void AhciPortSlotComplete(PAhciChannelExtension channel, ULONG slot)
{
    AhciSlot* record = &channel->Slots[slot];
    PVOID srb = record->Srb;
    PAhciSrbExtension ext = AhciExtension(srb);
    // Read now because AhciClearSlot resets the record's flags further down.
    BOOLEAN fua = (record->Flags & SLOT_FLAG_FUA) != 0;
    BOOLEAN isSense = srb == &channel->SenseSrb;
    if (!isSense) {
        ext->AtaStatus = (UCHAR)channel->LastTaskFile;
        ext->AtaError = (UCHAR)(channel->LastTaskFile >> 8);
        if (ext->Flags & ATA_FLAGS_RETURN_RESULTS) {
            AhciReturnResults(channel, srb, ext);
        }
        if (IS_ATA_FUNCTION(ext->AtaFunction)) {
            AtaErrorToSense(channel, srb, fua);
        } else if (SRB_STATUS(SrbGetSrbStatus(srb)) == SRB_STATUS_SUCCESS) {
            channel->CountSuccess++;
        } else {
            channel->CountOther++;
        }
    } else {
        // From here on the request is the one that failed originally, now with or without valid
        // sense data, so its extension has to be fetched again.
        srb = AhciSenseOwner(channel, srb, SRB_STATUS(SrbGetSrbStatus(srb)) == SRB_STATUS_SUCCESS);
        ext = AhciExtension(srb);
    }
    AhciClearSlot(channel, slot);
    ext->Slot = 0xFF;
    InterlockedAnd(&channel->PortFlags, ~(LONG)PORT_SINGLE_ACTIVE);
    UCHAR status = SRB_STATUS(SrbGetSrbStatus(srb));
    BOOLEAN failed = status != SRB_STATUS_SUCCESS;
    // A failed hinted write or a parity error gets one more attempt, bounded by RetryCount. The
    // slot is already free, so AhciProcessIo may choose a different one.
    if (!isSense && failed && ext->RetryCount == 0) {
        BOOLEAN hinted = ext->TaskFile.Command == 0x61 && (channel->PortFlags & PORT_HYBRID_HINT);
        if (hinted || status == SRB_STATUS_PARITY_ERROR) {
            if (hinted) {
                InterlockedAnd(&channel->PortFlags, ~(LONG)PORT_HYBRID_HINT);
            }
            // The old status has to go, because AhciPortCompleteSlots stores a new one only where
            // it finds 0; the retry would otherwise report the first failure even if it succeeded.
            SrbSetSrbStatus(srb, 0);
            SrbSetScsiStatus(srb, SCSISTAT_GOOD);
            ext->RetryCount = 1;
            AhciProcessIo(channel, srb, TRUE);
            return;
        }
    }
    AhciCompleteRequest(channel, srb, TRUE);
}

// Completes every slot in SlotsToComplete, using srbStatus for requests that have no status yet,
// and then pumps the queue to refill the freed slots.
void AhciPortCompleteSlots(PAhciChannelExtension channel, UCHAR srbStatus)
{
    PAhciAdapterExtension adapter = channel->AdapterExtension;
    for (ULONG slot = 0; slot <= AhciNcs(channel); slot++) {
        if (!(channel->SlotsToComplete & (1u << slot))) {
            continue;
        }
        PVOID srb = channel->Slots[slot].Srb;
        PAHCI_COMMAND_HEADER header = channel->Slots[slot].CommandHeader;
        // A finished slot without a request just loses its bit. One with a request but no header
        // cannot be checked for its byte count and is aborted.
        if (srb == NULL || header == NULL) {
            channel->SlotsToComplete &= ~(1u << slot);
            if (srb != NULL) {
                SrbSetSrbStatus(srb, SRB_STATUS_ABORTED);
                AhciPortReleaseSlot(channel, srb, TRUE);
            }
            continue;
        }
        PAhciSrbExtension ext = AhciExtension(srb);
        BOOLEAN internal = AhciIsInternalSrb(channel, srb);
        if (adapter->ReportServiceTime && !internal) {
            LARGE_INTEGER frequency, now;
            StorPortExtendedFunction(ExtFunctionQueryPerformanceCounter, adapter, &frequency, &now);
            if (frequency.QuadPart > 0) {
                // Converts counter ticks to units of 100 ns: 3000 ticks at 3 MHz give 3000 *
                // 10000000 / 3000000 = 10000 units, or 1 ms.
                ULONGLONG ticks = (ULONGLONG)now.QuadPart - ext->IssueTime;
                ULONGLONG serviceTime = ticks * 10000000ull / (ULONGLONG)frequency.QuadPart;
                StorPortNotification(IoTargetRequestServiceTime, adapter, serviceTime, srb);
            }
        }
        // The HBA's byte count is not dependable for native queued commands, so they are left out
        // of the length check.
        if (srbStatus == SRB_STATUS_SUCCESS && !IsNcqCommand(ext) && ext->AtaFunction != ATA_FUNCTION_ATA_SMART &&
            ext->AtaFunction != ATA_FUNCTION_REQUEST_SENSE) {
            ULONG expected = AhciSrbTransferLength(srb);
            ULONG moved = header->PRDBC;
            // A short transfer is a success with a smaller length: 512 of 4096 bytes moved reports
            // 512. Moving more than was asked is an overrun, and since the status is then no
            // longer 0, the assignment below does not replace it.
            if (moved < expected) {
                if (ext->TransferLength != 0) {
                    ext->TransferLength = moved;
                } else {
                    SrbSetDataTransferLength(srb, moved);
                }
            } else if (moved > expected) {
                SrbSetSrbStatus(srb, SRB_STATUS_DATA_OVERRUN);
            }
        }
        if (SrbGetSrbStatus(srb) == 0) {
            SrbSetSrbStatus(srb, srbStatus);
        }
        // Remembers that queuing has worked on this port. AhciInterruptErrors turns NCQ off after
        // an error only if this flag was never set. The test comes before the completion below,
        // after which the request may no longer be ours.
        if (IsNcqCommand(ext) && SRB_STATUS(SrbGetSrbStatus(srb)) == SRB_STATUS_SUCCESS) {
            InterlockedOr(&channel->PortFlags, PORT_NCQ_SUCCEEDED);
        }
        AhciPortSlotComplete(channel, slot);
    }
    AhciPortIoPump(channel);
}

void AhciPortClearInterruptState(PAhciChannelExtension channel)
{
    PAhciAdapterExtension adapter = channel->AdapterExtension;
    PAHCI_PORT_REGISTERS regs = channel->PortRegisters;
    if (regs == NULL) {
        return;
    }
    // The port's own status is cleared before the adapter-wide bit; in the reverse order the port
    // would raise that bit again at once.
    AhciWrite(adapter, &regs->SERR, AhciSerrClearValue(adapter));
    AhciWrite(adapter, &regs->IS, 0xFFFFFFFFu);
    if (adapter->InterruptStatusRegister != NULL) {
        AhciWrite(adapter, adapter->InterruptStatusRegister, 1u << channel->PortNumber);
    }
}

// ---- the interrupt routine -------------------------------------------------------------------------------

static PAhciChannelExtension AhciPendingPort(PAhciAdapterExtension adapter)
{
    if (adapter->InterruptStatusRegister == NULL || (adapter->AdapterFlags & (ADAPTER_STOPPED | ADAPTER_POWERED_DOWN))) {
        return NULL;
    }
    ULONG pending = AhciRead(adapter, adapter->InterruptStatusRegister) & adapter->PortsImplemented;
    if (pending == 0) {
        return NULL;
    }
    // Searches round robin from the port after the last one served, so a busy port cannot shut out
    // the others: with four ports and port 1 served last, the order is 2, 3, 0, 1. One port is
    // handled per call.
    ULONG ports = adapter->HighestPort + 1;
    for (ULONG n = 1; n <= ports; n++) {
        ULONG port = (adapter->LastInterruptPort + n) % ports;
        PAhciChannelExtension channel = adapter->Ports[port];
        if ((pending & (1u << port)) && channel != NULL && (channel->PortFlags & PORT_USABLE)) {
            adapter->LastInterruptPort = port;
            return channel;
        }
    }
    return NULL;
}

// Steps 3-8: errors, presence and PhyRdy changes, interface errors.
static void AhciInterruptErrors(PAhciChannelExtension channel, ULONG is, ULONG serr)
{
    PAhciAdapterExtension adapter = channel->AdapterExtension;
    PAHCI_PORT_REGISTERS regs = channel->PortRegisters;
    if (is & PXIS_ERROR_BITS) {
        AhciWrite(adapter, &regs->IS, is & PXIS_ERROR_BITS);
        // A task-file error is the device's answer to one command; an interface or host bus error alone
        // failed no command: the port reset sends them all again.
        BOOLEAN deviceError = (is & PXIS_TFES) != 0;
        // Bits in SACT mean that queued commands were outstanding, which need a different recovery
        // from a single failed command. The decision is only recorded as a flag here;
        // AhciInterruptRecovery acts on it later in the same interrupt.
        if (AhciRead(adapter, &regs->SACT) != 0) {
            InterlockedOr(&channel->PortFlags, deviceError ? PORT_NCQ_ERROR_REQUESTED : PORT_RESET_REQUESTED);
            // If no queued command has ever succeeded here, the error is taken as a sign that
            // queuing does not work on this port, and it is switched off.
            if (!(channel->PortFlags & PORT_NCQ_SUCCEEDED)) {
                InterlockedAnd(&channel->PortFlags, ~(LONG)PORT_NCQ_ENABLED);
            }
        } else {
            InterlockedOr(&channel->PortFlags, deviceError ? PORT_RECOVERY_REQUESTED : PORT_RESET_REQUESTED);
        }
    }
    if (is & PXIS_CPDS) {
        AhciWrite(adapter, &regs->IS, PXIS_CPDS);
        InterlockedOr(&channel->PortFlags, PORT_BUS_CHANGE_REQUESTED);
    }
    if (is & PXIS_DMPS) {
        AhciWrite(adapter, &regs->IS, PXIS_DMPS);
        if (AhciRead(adapter, &regs->CMD) & PXCMD_MPSP) {
            InterlockedOr(&channel->PortFlags, PORT_BUS_CHANGE_REQUESTED);
        }
    }
    if (is & PXIS_PCS) {
        // PCS has no clear bit of its own: it follows the X bit in SERR, as PRCS below follows the
        // N bit. A connect change counts only if the port is stopped and no COMRESET of the
        // driver's own is under way.
        AhciWrite(adapter, &regs->SERR, SERR_DIAG_X);
        if (!(channel->PortFlags & PORT_COMRESET) && !(AhciRead(adapter, &regs->CMD) & PXCMD_ST)) {
            InterlockedOr(&channel->PortFlags, PORT_BUS_CHANGE_REQUESTED);
        }
    }
    if (is & PXIS_PRCS) {
        AhciWrite(adapter, &regs->SERR, SERR_DIAG_N | ((is & PXIS_PCS) ? SERR_DIAG_X : 0));
        ULONG ssts = AhciRead(adapter, &regs->SSTS);
        if (!(channel->PortFlags & PORT_COMRESET)) {
            BOOLEAN zpodd = (adapter->AdapterFlags & ADAPTER_DSM_AVAILABLE) && channel->DeviceType == DEVICE_ATAPI &&
                            (channel->IdentifyData[77] & 0x10);
            if (zpodd) {
                if (SSTS_DET(ssts) == 3) {
                    AhciPortRestart(channel);
                } else if (SSTS_DET(ssts) == 0 && P_NotRunning(channel, regs)) {
                    // With the link down and the port stopped, these commands will not be finished
                    // by the hardware. Moving them all to SlotsToComplete lets
                    // AhciPortCompleteSlots end them when AhciHwInterrupt reaches it.
                    channel->SlotsToComplete |= channel->NcqSlotsToActivate | channel->NormalSlotsToActivate |
                                                channel->SingleSlotsToActivate | channel->SlotsIssued;
                    channel->NcqSlotsToActivate = channel->NormalSlotsToActivate = 0;
                    channel->SingleSlotsToActivate = channel->SlotsIssued = 0;
                }
            } else if (SSTS_DET(ssts) == 0 && SSTS_IPM(ssts) == 0) {
                if (channel->StartState == START_COMPLETE) {
                    InterlockedOr(&channel->PortFlags, PORT_BUS_CHANGE_REQUESTED);
                    if (is & PXIS_PCS) {
                        AhciWrite(adapter, &regs->CMD, AhciRead(adapter, &regs->CMD) & ~(ULONG)(PXCMD_ST | PXCMD_CR));
                    }
                } else {
                    AhciPortRestart(channel);
                }
            }
        }
    }
    if (serr & SERR_INTEREST) {
        AhciWrite(adapter, &regs->SERR, AhciSerrClearValue(adapter));
    }
    if (is & PXIS_OFS) {
        AhciWrite(adapter, &regs->IS, PXIS_OFS);
        InterlockedOr(&channel->PortFlags, PORT_RESET_REQUESTED);
    }
    if (is & PXIS_INFS) {
        AhciWrite(adapter, &regs->IS, PXIS_INFS);
    }
}

static void AhciInterruptRecovery(PAhciChannelExtension channel)
{
    // Runs just the strongest recovery requested: bus change, then reset, then queued error, then
    // plain error. Each branch also drops the weaker requests it covers. The flags are cleared
    // before the recovery routine is called because ActivateQueue issues nothing while any
    // recovery bit is set.
    PAhciAdapterExtension adapter = channel->AdapterExtension;
    LONG flags = channel->PortFlags;
    if (!(flags & PORT_RECOVERY_BITS)) {
        return;
    }
    AhciPrint("Port Recovery: %u\n", channel->PortNumber);
    if (flags & PORT_BUS_CHANGE_REQUESTED) {
        InterlockedAnd(&channel->PortFlags, ~(LONG)PORT_RECOVERY_BITS);
        // In dump mode the routine is called directly, since DPCs cannot be relied on there.
        if (adapter->DumpMode) {
            AhciPortBusChangeDpcRoutine(&channel->BusChangeDpc, adapter, channel, NULL);
        } else {
            StorPortIssueDpc(adapter, &channel->BusChangeDpc, channel, NULL);
        }
    } else if (flags & PORT_RESET_REQUESTED) {
        InterlockedAnd(&channel->PortFlags,
                       ~(LONG)(PORT_RESET_REQUESTED | PORT_RECOVERY_REQUESTED | PORT_NCQ_ERROR_REQUESTED));
        AhciPortReset(channel, FALSE);
    } else if (flags & PORT_NCQ_ERROR_REQUESTED) {
        InterlockedAnd(&channel->PortFlags, ~(LONG)(PORT_NCQ_ERROR_REQUESTED | PORT_RECOVERY_REQUESTED));
        AhciPortNcqErrorRecovery(channel);
    } else {
        InterlockedAnd(&channel->PortFlags, ~(LONG)PORT_RECOVERY_REQUESTED);
        AhciPortErrorRecovery(channel);
    }
}

// Serves one port per call: reads its status, handles errors and recovery, acknowledges the
// interrupt, then completes finished slots and issues new work. FALSE tells StorPort that no
// usable port of this adapter was pending.
extern "C" BOOLEAN AhciHwInterrupt(PVOID context)
{
    PAhciAdapterExtension adapter = (PAhciAdapterExtension)context;
    PAhciChannelExtension channel = AhciPendingPort(adapter);
    if (channel == NULL) {
        return FALSE;
    }
    PAHCI_PORT_REGISTERS regs = channel->PortRegisters;
    ULONG is = AhciRead(adapter, &regs->IS);
    ULONG serr = AhciRead(adapter, &regs->SERR);
    // The task file now, so that recovery and sense see this interrupt's status.
    channel->LastTaskFile = AhciRead(adapter, &regs->TFD);
    AhciInterruptErrors(channel, is, serr);
    // Notifications are passed on only for an ATAPI device with bit 5 set in identify word 78, and
    // only if bit 7 of byte 1 in the received Set Device Bits FIS is set.
    if ((is & PXIS_SDBS) && channel->DeviceType == DEVICE_ATAPI && (channel->IdentifyData[78] & 0x20) &&
        (channel->ReceivedFis[AHCI_RFIS_SDB + 1] & 0x80)) {
        AhciPrint("Async Notification Detected?\n");
        StorPortNotification(AsyncNotificationDetected, adapter, (UCHAR)channel->PortNumber, (UCHAR)0, (UCHAR)0,
                             (ULONG)AHCI_NOTIFY_ALL_FLAGS);
    }
    if (is & PXIS_WRITE_BACK) {
        AhciWrite(adapter, &regs->IS, is & PXIS_WRITE_BACK);
    }
    AhciInterruptRecovery(channel);
    // Recovery may have taken the port's registers away, so the pointer is read again before it is
    // used.
    regs = channel->PortRegisters;
    if (regs == NULL) {
        return TRUE;
    }
    // Acknowledged before CI and SACT are read: a command that finishes after that read raises a
    // new interrupt instead of being missed.
    AhciWrite(adapter, adapter->InterruptStatusRegister, 1u << channel->PortNumber);
    ULONG ci = AhciRead(adapter, &regs->CI);
    ULONG sact = AhciRead(adapter, &regs->SACT);
    channel->LastTaskFile = AhciRead(adapter, &regs->TFD);
    // A slot is done if it was issued and shows in neither register. With issued 0x0E, CI 0x04 and
    // SACT 0x08, only slot 1 (0x02) is finished. Slots that recovery removed from SlotsIssued are
    // not counted here.
    ULONG done = channel->SlotsIssued & ~(ci | sact);
    channel->SlotsIssued &= ~done;
    channel->SlotsToComplete |= done;
    AhciPortCompleteSlots(channel, SRB_STATUS_SUCCESS);
    ULONG cmd = AhciRead(adapter, &regs->CMD);
    // CI and SACT are read afresh because completing slots also pumps the queue and may have
    // started new commands. SlumberDelay is scaled by 1000 to the microseconds the timer takes, so
    // 10 becomes 10000.
    if (!adapter->DumpMode && channel->LpmTimer != NULL &&
        AhciPortNeedsSlumberTimer(channel, cmd, AhciRead(adapter, &regs->CI), AhciRead(adapter, &regs->SACT))) {
        StorPortRequestTimer(adapter, channel->LpmTimer, AhciLpmTimerCallback, channel,
                             (ULONGLONG)channel->SlumberDelay * 1000, AHCI_SLUMBER_TOLERANCE_US);
    }
    return TRUE;
}
