// The initialisation state machine: one step every 5 ms on the adapter's timer (or polled, or run to the
// end in crash-dump mode) brings the controller from enable to ready, one admin or I/O command at a time.
#include "nvmeSnti.h"

// Five seconds on top of CAP.TO. CAP.TO covers the wait for RDY, and this covers the commands that
// follow it in the polled and dump loops.
#define NVME_POLL_LIMIT_EXTRA_US 5000000u

// ---- the adapter timer, shared with the frame ------------------------------------------------------
void NVMeRequestAdapterTimer(PNVMeAdapterExtension pAE, PHW_TIMER routine, ULONG intervalUs)
{
    // StorPort keeps one timer of this kind per adapter, so while the machine owns it the frame's
    // request is just remembered, and NVMeGiveTimerBack arms it later. An interval of 0 cancels:
    // the routine is forgotten and nothing is armed afterwards.
    pAE->FrameTimer = intervalUs != 0 ? routine : NULL;
    pAE->FrameTimerUs = intervalUs;
    if (!pAE->TimerOwned) {
        StorPortNotification(RequestTimerCall, pAE, routine, intervalUs);
    }
}

// The machine has ended (or been abandoned): the frame's timer, if it asked for one meanwhile, runs
// again.
void NVMeGiveTimerBack(PNVMeAdapterExtension pAE)
{
    pAE->TimerOwned = FALSE;
    if (pAE->FrameTimer != NULL && !pAE->ntldrDump) {
        StorPortNotification(RequestTimerCall, pAE, pAE->FrameTimer, pAE->FrameTimerUs);
    }
}

// Polled, a step is due exactly when the timer would have been re-armed: a step that issued a command
// waits for its completion however long the controller takes, rather than issuing it again meanwhile.
void NVMeRearmInitTimer(PNVMeAdapterExtension pAE)
{
    if (pAE->PolledMode) {
        pAE->PolledStepDue = TRUE;
        return;
    }
    // In a dump no timer runs; the loop in NVMeStartStateMachine calls the next step itself.
    if (pAE->ntldrDump) {
        return;
    }
    StorPortNotification(RequestTimerCall, pAE, (PHW_TIMER)NVMeRunning, pAE->PeriodUs);
}

// A controller that fails its start-up is the device's doing, not a broken contract of ours: no assert.
void NVMeDriverFatalError(PNVMeAdapterExtension pAE, ULONG code)
{
    NVMePrint("NVMeDriverFatalError!\n");
    // This just marks the failure. Resources are released when NVMeRunning next runs
    // NVMeStepFailed, so a step that calls this must still re-arm the timer; for a completion,
    // NVMeInitCallback does that.
    NVMeSetState(pAE, NVMeStateFailed);
    pAE->ErrorWord |= 1ull << (code % 32);
    NvmeLogError(pAE, code);
}

// With 8 processors and 5 messages the result is 4, which asks for 5 queues. A dump gets 0, a
// single queue pair. NVMeNumberOfQueuesCompletion applies the same limits to the controller's
// answer.
ULONG NVMeNumberOfQueuesRequest(PNVMeAdapterExtension pAE)
{
    if (pAE->ntldrDump) {
        return 0;
    }
    // Without any message counted (line interrupt) every processor still gets its queue pair; the
    // request is zero-based, so it never asks for 65536 queues.
    ULONG wanted = pAE->NumActiveCores;
    if (pAE->NumMsgGranted != 0 && pAE->NumMsgGranted < wanted) {
        wanted = pAE->NumMsgGranted;
    }
    return wanted != 0 ? wanted - 1 : 0;
}

// ---- building the machine's commands -------------------------------------------------------------
static PNVMeSrbExtension NVMeInitCommand(PNVMeAdapterExtension pAE)
{
    // One extension serves all of the machine's commands, so a single command may be out at a
    // time. Clearing it also wipes pDataBuffer, which means an earlier read's buffer has to be
    // released before the next command is built.
    PNVMeSrbExtension ext = pAE->pInitSrbExt;
    memset(ext, 0, sizeof(*ext));
    ext->pNvmeDevExt = pAE;
    ext->completionRoutine = NVMeInitCallback;
    // No host request stands behind these commands; their result goes to NVMeInitCallback instead.
    ext->pSrb = NULL;
    ext->onAdminQueue = TRUE;
    return ext;
}

// On the timer StorPort holds the StartIo lock; polled, the machine runs on its caller's thread, which
// holds it only when start-I/O or the port's bus reset called it. The dump stack has no lock to take.
static BOOLEAN NVMeInitSubmit(PNVMeAdapterExtension pAE, PNVMeSrbExtension ext, BOOLEAN ioQueue)
{
    BOOLEAN takeLock = pAE->PolledMode && !pAE->PolledUnderStartIo && !pAE->ntldrDump;
    return NVMeSubmitCommand(pAE, ext, ioQueue, takeLock);
}

static BOOLEAN NVMeIssueAdmin(PNVMeAdapterExtension pAE, PNVMeSrbExtension ext) { return NVMeInitSubmit(pAE, ext, FALSE); }

// Sends an Identify whose answer lands in pInitDataBuffer, where the completion handler of the
// same state reads it. FALSE means nothing was sent and no completion will come, so the caller has
// to fail the start and re-arm.
BOOLEAN NVMeGetIdentifyStructures(PNVMeAdapterExtension pAE, ULONG nsid, ULONG cns)
{
    if (pAE->pInitSrbExt == NULL || pAE->pInitDataBuffer == NULL) {
        return FALSE;
    }
    PNVMeSrbExtension ext = NVMeInitCommand(pAE);
    ext->command.OPC = NVME_ADMIN_IDENTIFY;
    ext->command.CDW10 = cns;
    ext->command.NSID = nsid;
    if (cns == NVME_CNS_NAMESPACE || cns == NVME_CNS_CONTROLLER || cns == NVME_CNS_ACTIVE_NSID_LIST ||
        cns == NVME_CNS_ALLOCATED_NSID_LIST) {
        // Cleared so that nothing from the previous command's answer can be read as part of this
        // one.
        memset(pAE->pInitDataBuffer, 0, NVME_IDENTIFY_SIZE);
        if (!NVMeBuildPrpForBuffer(pAE, ext, pAE->pInitDataBuffer, NVME_IDENTIFY_SIZE)) {
            return FALSE;
        }
    }
    return NVMeIssueAdmin(pAE, ext);
}

// This bit selects between two ways to find namespaces: with it, the slots are filled from the
// active and allocated lists; without it, NSIDs are tried from 1 up to NN. It reads the saved
// identify data, so it means nothing until NVMeIdentifyControllerCompletion has stored it.
static BOOLEAN NVMeHasNamespaceManagement(PNVMeAdapterExtension pAE)
{
    return (NVMeLe16(pAE->identifyController + IDCTL_OACS) & NVME_OACS_NS_MANAGEMENT) != 0;
}

static ULONG NVMeNn(PNVMeAdapterExtension pAE) { return NVMeLe32(pAE->identifyController + IDCTL_NN); }

// An index beyond the table gives NULL, as does a slot without an extension.
static PNVMeLunExtension NVMeSlot(PNVMeAdapterExtension pAE, ULONG index)
{
    return index < NVME_MAX_LUNS ? pAE->lunExtensions[index] : NULL;
}

// A one-block read at LBA 0 of a namespace, into a pool buffer the completion releases.
static BOOLEAN NVMeIssueBlockRead(PNVMeAdapterExtension pAE, PNVMeLunExtension lun, PBOOLEAN noBuffer,
                                  PBOOLEAN noPrp)
{
    *noBuffer = FALSE;
    *noPrp = FALSE;
    // A block size of 0 or above 64 KiB is refused in the same way as a failed allocation, through
    // noBuffer. If both flags are FALSE on a FALSE return, the submission itself failed.
    ULONG blockSize = NVMeBlockSize(lun);
    PVOID buffer = blockSize != 0 && blockSize <= 0x10000 ? NVMeAllocatePool(pAE, blockSize) : NULL;
    if (buffer == NULL) {
        *noBuffer = TRUE;
        return FALSE;
    }
    PNVMeSrbExtension ext = NVMeInitCommand(pAE);
    ext->onAdminQueue = FALSE;
    // Recorded here so the completion can find the buffer and release it. On the failure paths
    // below the pointer is cleared after the free, or a later release could free it a second time.
    ext->pDataBuffer = buffer;
    ext->dataBufferSize = blockSize;
    // The LBA and the block count stay zero from NVMeInitCommand. The count is zero-based in NVMe,
    // so 0 reads one block.
    ext->command.OPC = NVME_IO_READ;
    ext->command.NSID = lun->namespaceId;
    if (!NVMeBuildPrpForBuffer(pAE, ext, buffer, blockSize)) {
        *noPrp = TRUE;
        NVMeFreePool(pAE, buffer);
        ext->pDataBuffer = NULL;
        return FALSE;
    }
    if (!NVMeInitSubmit(pAE, ext, TRUE)) {
        NVMeFreePool(pAE, buffer);
        ext->pDataBuffer = NULL;
        return FALSE;
    }
    return TRUE;
}

// ---- the steps -------------------------------------------------------------------------------------
static void NVMeStepWaitOnRdy(PNVMeAdapterExtension pAE)
{
    // StateTimeUs adds up timer periods, not clock time. An error already recorded in ErrorWord
    // ends the wait at once.
    if (pAE->StateTimeUs <= pAE->CapToUs && pAE->ErrorWord == 0) {
        ULONG csts = NVMeReadReg(pAE, NVME_REG_CSTS);
        // A controller that no longer answers on the bus reads as all ones, which would also show
        // the RDY bit set, so that value is ruled out first.
        if (csts != 0xFFFFFFFF && (csts & NVME_CSTS_RDY)) {
            NVMePrint("NVMeRunningWaitOnRDY: RDY has been set\n");
            NVMeSetState(pAE, NVMeStateIdentifyController);
            pAE->StateTimeUs = 0;
        } else {
            if (pAE->StateTimeUs == 0) {
                NVMePrint("NVMeRunningWaitOnRDY: Waiting...\n");
            }
            pAE->StateTimeUs += pAE->PeriodUs;
        }
    } else {
        NVMeDriverFatalError(pAE, FATAL_WAIT_ON_RDY);
    }
    NVMeRearmInitTimer(pAE);
}

// One namespace is handled per visit. Identify leads to the SetFeatures state for its LBA range
// type, and that completion comes back here until no namespace is left or the slots are used up.
static void NVMeStepIdentifyNamespace(PNVMeAdapterExtension pAE)
{
    BOOLEAN mgmt = NVMeHasNamespaceManagement(pAE);
    ULONG nsid;
    // With namespace management the NSID comes from the slot the lists filled, so gaps in the
    // numbering cost no command. Otherwise it is the one after the last NSID tried.
    if (mgmt && pAE->NamespacesExpected != 0) {
        PNVMeLunExtension slot = NVMeSlot(pAE, pAE->NamespacesIdentified);
        nsid = slot != NULL ? slot->namespaceId : 0;
    } else {
        nsid = pAE->LastNsidIdentified + 1;
    }
    NVMePrint("NVMeGetIdentifyStructures: IDEN_NAMESPACE\n");
    // The slots are exhausted, or (without namespace management) every NSID has been asked for.
    BOOLEAN slotsFull = mgmt ? pAE->NamespacesIdentified >= NVME_MAX_LUNS : pAE->NextVisibleSlot >= NVME_MAX_LUNS;
    // With NN = 4 and NSID 4 done, nsid is 5 and the walk ends. With namespace management, a slot
    // holding NSID 0 marks the end of what the lists named.
    if ((!mgmt && nsid > NVMeNn(pAE)) || slotsFull || (mgmt && nsid == 0)) {
        NVMePrint("NVMeGetIdentifyStructures: NamespaceID <= pIdenCtrl->NN\n");
        pAE->visibleLuns = pAE->NextVisibleSlot;
        NVMeSetState(pAE, NVMeStateSetupQueues);
        NVMeRearmInitTimer(pAE);
        return;
    }
    NVMePrint("NVMeGetIdentifyStructures: Get NS INFO for NSID 0x%x tgt lun 0x%x\n", nsid,
              mgmt ? pAE->NamespacesIdentified : pAE->NextVisibleSlot);
    if (!NVMeGetIdentifyStructures(pAE, nsid, NVME_CNS_NAMESPACE)) {
        NVMeDriverFatalError(pAE, FATAL_IDENTIFY_NAMESPACE);
        NVMeRearmInitTimer(pAE);
    }
}

// The SetFeatures state sends one command per visit: interrupt coalescing, then the number of
// queues, then the LBA range type. CoalescingDone and a nonzero NumIoQGrantedSub record the first
// two, so from the second namespace on just the range type is asked for.
static void NVMeIssueInitFeatures(PNVMeAdapterExtension pAE)
{
    PNVMeSrbExtension ext = NVMeInitCommand(pAE);
    if (!pAE->CoalescingDone) {
        ext->command.OPC = NVME_ADMIN_SET_FEATURES;
        ext->command.CDW10 = NVME_FEAT_INTERRUPT_COALESCING;
        // Entries go in bits 0 to 7 and time in bits 8 to 15: 8 entries and time 2 give 0x0208.
        ext->command.CDW11 = (pAE->InitInfo.IntCoalescingEntries & 0xFF) |
                             ((pAE->InitInfo.IntCoalescingTime & 0xFF) << 8);
    } else if (pAE->NumIoQGrantedSub == 0) {
        ULONG wanted = NVMeNumberOfQueuesRequest(pAE);
        ext->command.OPC = NVME_ADMIN_SET_FEATURES;
        ext->command.CDW10 = NVME_FEAT_NUMBER_OF_QUEUES;
        // The same zero-based count is asked for submission queues (low half) and completion
        // queues (high half): 4 pairs give 0x00030003.
        ext->command.CDW11 = (wanted & 0xFFFF) | ((wanted & 0xFFFF) << 16);
    } else {
        ULONG nsid = pAE->LastNsidIdentified;
        // Without namespace management NamespacesExpected is NN, so this keeps the NSID within 1
        // to NN.
        if (!NVMeHasNamespaceManagement(pAE) && (nsid == 0 || nsid > pAE->NamespacesExpected)) {
            NVMeDriverFatalError(pAE, FATAL_SET_FEATURES);
            NVMeRearmInitTimer(pAE);
            return;
        }
        ext->command.OPC = NVME_ADMIN_GET_FEATURES;
        ext->command.CDW10 = NVME_FEAT_LBA_RANGE_TYPE;
        ext->command.NSID = nsid;
        memset(pAE->pInitDataBuffer, 0, NVME_PAGE_SIZE);
        if (!NVMeBuildPrpForBuffer(pAE, ext, pAE->pInitDataBuffer, 64)) {
            NVMeDriverFatalError(pAE, FATAL_SET_FEATURES);
            NVMeRearmInitTimer(pAE);
            return;
        }
    }
    if (!NVMeIssueAdmin(pAE, ext)) {
        NVMeDriverFatalError(pAE, FATAL_SET_FEATURES);
        NVMeRearmInitTimer(pAE);
    }
}

// Prepares the I/O queues in host memory; the controller learns of them in the two create states
// that follow.
static void NVMeSetupIoQueues(PNVMeAdapterExtension pAE)
{
    // NVMeStartStateMachine does not clear this flag or MsgsMapped, so a restart that finds them
    // set reuses the queue memory and the message mapping.
    if (!pAE->IoQueuesAllocated) {
        if (!NVMeAllocIoQueues(pAE)) {
            NVMeDriverFatalError(pAE, FATAL_SET_NUM_QUEUES);
            NVMeRearmInitTimer(pAE);
            return;
        }
        pAE->IoQueuesAllocated = TRUE;
    }
    if ((pAE->InterruptType == NVME_INT_TYPE_MSI || pAE->InterruptType == NVME_INT_TYPE_MSIX) && !pAE->MsgsMapped) {
        NVMeMsiMapCores(pAE);
        pAE->MsgsMapped = TRUE;
    }
    BOOLEAN ok = TRUE;
    // Queue 0 is the admin queue, already in use, so the I/O queues start at 1. The first failure
    // stops the remaining loops through ok.
    for (ULONG q = 1; ok && q <= pAE->NumSubIoQAllocated; q++) {
        ok = NVMeInitSubQueue(pAE, q) == STOR_STATUS_SUCCESS;
    }
    for (ULONG q = 1; ok && q <= pAE->NumCplIoQAllocated; q++) {
        ok = NVMeInitCplQueue(pAE, q) == STOR_STATUS_SUCCESS;
    }
    for (ULONG q = 1; ok && q <= pAE->NumSubIoQAllocated; q++) {
        ok = NVMeSetupCmdEntries(pAE, q) == STOR_STATUS_SUCCESS;
    }
    if (!ok) {
        NVMeDriverFatalError(pAE, FATAL_INIT_IO_QUEUES);
    } else {
        // NVMeStepCreateQueue takes count + 1 as the next queue ID, so the count has to start at
        // zero.
        ASSERT(pAE->NumCplIoQCreated == 0);
        NVMeSetState(pAE, NVMeStateCreateCq);
    }
    NVMeRearmInitTimer(pAE);
}

// Creates one queue per visit. All completion queues come first, because a submission queue names
// its completion queue and the controller refuses one that does not exist yet.
static void NVMeStepCreateQueue(PNVMeAdapterExtension pAE, BOOLEAN completionQueue)
{
    ULONG q = (completionQueue ? pAE->NumCplIoQCreated : pAE->NumSubIoQCreated) + 1;
    ULONG fatal = completionQueue ? FATAL_CREATE_CQ : FATAL_CREATE_SQ;
    if (q < 1 || q > pAE->NumCplIoQAllocated) {
        NVMeDriverFatalError(pAE, fatal);
        NVMeRearmInitTimer(pAE);
        return;
    }
    PNVMeSrbExtension ext = NVMeInitCommand(pAE);
    ULONG entries = pAE->IoQEntries;
    if (completionQueue) {
        PNVMeCplQueueInfo cq = &pAE->pCplQueueInfo[q];
        ext->command.OPC = NVME_ADMIN_CREATE_CQ;
        ext->command.PRP1 = cq->CplQStartPhys;
        // Queue ID in the low half, zero-based size in the high half: queue 2 with 256 entries
        // gives 0x00FF0002.
        ext->command.CDW10 = q | ((entries - 1) << 16);
        // Bit 0 says the queue is physically contiguous and bit 1 enables its interrupt; the high
        // half is the interrupt vector.
        ext->command.CDW11 = 0x3 | ((ULONG)cq->MsiMsgID << 16);
    } else {
        PNVMeSubQueueInfo sq = &pAE->pSubQueueInfo[q];
        ext->command.OPC = NVME_ADMIN_CREATE_SQ;
        ext->command.PRP1 = sq->SubQStartPhys;
        ext->command.CDW10 = q | ((entries - 1) << 16);
        // Bit 0 again means contiguous memory; the high half links the queue to its completion
        // queue.
        ext->command.CDW11 = 0x1 | ((ULONG)sq->CplQueueID << 16);
    }
    if (!NVMeIssueAdmin(pAE, ext)) {
        NVMeDriverFatalError(pAE, fatal);
        NVMeRearmInitTimer(pAE);
    }
}

// Learning reads a block from the first namespace to find which message serves which processor. It
// is worthwhile only where messages are separate, so line, MSI and shared-message setups skip it
// and go on to the probe.
static void NVMeLearnCoreMapping(PNVMeAdapterExtension pAE)
{
    if ((pAE->pMsgTbl != NULL && pAE->pMsgTbl[0].Shared) || pAE->InterruptType == NVME_INT_TYPE_LINE ||
        pAE->InterruptType == NVME_INT_TYPE_MSI) {
        // Setting LearningIndex to the processor count marks learning as over; the create-SQ
        // completion compares the two and would otherwise enter this state again.
        pAE->LearningIndex = pAE->NumActiveCores;
        NVMeSetState(pAE, NVMeStateProbeNamespaces);
        NVMeRearmInitTimer(pAE);
        return;
    }
    PNVMeLunExtension lun = NVMeSlot(pAE, 0);
    if (pAE->NamespacesIdentified == 0 || pAE->visibleLuns == 0 || lun == NULL) {
        pAE->LearningIndex = pAE->NumActiveCores;
        NVMeSetState(pAE, NVMeStateReady);
        NVMeRearmInitTimer(pAE);
        return;
    }
    BOOLEAN noBuffer, noPrp;
    // A read that cannot be sent does not fail the adapter; it goes on to Ready without a learned
    // mapping.
    if (!NVMeIssueBlockRead(pAE, lun, &noBuffer, &noPrp)) {
        pAE->LearningIndex = pAE->NumActiveCores;
        NVMeSetState(pAE, NVMeStateReady);
        NVMeRearmInitTimer(pAE);
    }
}

// Deletes one queue per visit, from the highest ID down, and the submission queues first, since a
// completion queue still in use by one cannot be deleted. With 4 pairs the order is SQ 4 to 1,
// then CQ 4 to 1.
static void NVMeStepDeleteQueues(PNVMeAdapterExtension pAE)
{
    PNVMeSrbExtension ext = NVMeInitCommand(pAE);
    if (pAE->NumSubIoQCreated != 0) {
        ext->command.OPC = NVME_ADMIN_DELETE_SQ;
        ext->command.CDW10 = pAE->NumSubIoQCreated;
    } else {
        ext->command.OPC = NVME_ADMIN_DELETE_CQ;
        ext->command.CDW10 = pAE->NumCplIoQCreated;
    }
    if (!NVMeIssueAdmin(pAE, ext)) {
        NVMeDriverFatalError(pAE, FATAL_DELETE_SQ);
        NVMeRearmInitTimer(pAE);
    }
}

// Namespaces to probe: the slots named so far, never more than the table holds.
static ULONG NVMeProbeLimit(PNVMeAdapterExtension pAE)
{
    return pAE->NamespacesExpected < NVME_MAX_LUNS ? pAE->NamespacesExpected : NVME_MAX_LUNS;
}

static void NVMeAdvanceProbe(PNVMeAdapterExtension pAE)
{
    pAE->ProbeIndex++;
    // Moving past the last slot ends the probe. ProbeDone then lets a later start skip it, as
    // NVMeStartStateMachine leaves the flag alone.
    if (pAE->ProbeIndex >= NVMeProbeLimit(pAE)) {
        pAE->ProbeDone = TRUE;
        NVMeSetState(pAE, NVMeStateReady);
    }
}

// Reads one block from each visible namespace, one slot per visit, to see whether it is ready for
// I/O before the host gets to use it. Slots that are not visible are passed over, and with
// namespace management so are those not found in the active list.
static void NVMeProbeNamespaceReadiness(PNVMeAdapterExtension pAE)
{
    PNVMeLunExtension lun = NVMeSlot(pAE, pAE->ProbeIndex);
    BOOLEAN mgmt = NVMeHasNamespaceManagement(pAE);
    // Checked before anything else so that an empty table ends the probe at once.
    if (pAE->ProbeIndex >= NVMeProbeLimit(pAE)) {
        pAE->ProbeDone = TRUE;
        NVMeSetState(pAE, NVMeStateReady);
    } else if (lun == NULL || lun->slotState != LUN_VISIBLE || (mgmt && lun->howFound != LUN_ACTIVE)) {
        NVMeAdvanceProbe(pAE);
    } else {
        BOOLEAN noBuffer, noPrp;
        if (NVMeIssueBlockRead(pAE, lun, &noBuffer, &noPrp)) {
            // The read is out, and its completion re-arms the timer; re-arming here as well would
            // issue it again too early.
            return;
        }
        if (noPrp) {
            pAE->LearningIndex = pAE->NumActiveCores;
        }
        // A read that could not be sent ends the probe for the remaining namespaces too, but
        // ProbeDone stays unset.
        NVMeSetState(pAE, NVMeStateReady);
    }
    NVMeRearmInitTimer(pAE);
}

static void NVMeStepReady(PNVMeAdapterExtension pAE)
{
    // Set before the request is completed and StorPort resumed, since new I/O may arrive as soon
    // as either happens.
    NVMeSetFlag(&pAE->Ready, TRUE);
    ULONG vs = NVMeReadReg(pAE, NVME_REG_VS);
    // All ones in the version register means the device is gone, so no removal check is started
    // for it.
    if (!pAE->ntldrDump && vs != 0xFFFFFFFF && !NVMeFlag(&pAE->DeviceRemoved) && pAE->ExtendedTimer != NULL) {
        NVMeRequestRemovalCheck(pAE);
    }
    pAE->LearningIndex = pAE->NumActiveCores;
    if (pAE->CompleteOnReady && pAE->pCompleteOnReadySrb != NULL) {
        PVOID srb = pAE->pCompleteOnReadySrb;
        // The pending request is forgotten before it is completed, so it cannot be completed
        // twice.
        pAE->CompleteOnReady = FALSE;
        pAE->pCompleteOnReadySrb = NULL;
        NVMeSrbSetSrbStatus(srb, SRB_STATUS_SUCCESS);
        NVMeCompleteRequest(pAE, srb);
    }
    pAE->CompleteOnReady = FALSE;
    NVMePrint("NVMeRunning: StorPortReady...\n");
    StorPortResume(pAE);
    NVMeGiveTimerBack(pAE);
}

static void NVMeStepFailed(PNVMeAdapterExtension pAE)
{
    // A command still out (a read that never answered) must not complete into the queues and buffers
    // released below: the controller is stopped first, and what it held ends here.
    if (pAE->pSubQueueInfo != NULL && !pAE->ntldrDump && NVMeResetAdapter(pAE)) {
        NVMeSetState(pAE, NVMeStateFailed);
    }
    // Outstanding commands are ended while the queues and tables that track them still exist; the
    // release comes after.
    NVMeDetectPendingCmds(pAE, TRUE, SRB_STATUS_ERROR);
    NVMeFreeControllerResources(pAE);
    // A reset that ends here still answers its request, and the adapter it paused runs again (every
    // later request is refused, as the controller has no namespace any more).
    if (pAE->CompleteOnReady) {
        PVOID srb = pAE->pCompleteOnReadySrb;
        pAE->CompleteOnReady = FALSE;
        pAE->pCompleteOnReadySrb = NULL;
        if (srb != NULL) {
            NVMeSrbSetSrbStatus(srb, SRB_STATUS_ERROR);
            NVMeCompleteRequest(pAE, srb);
        }
        StorPortResume(pAE);
    }
    // The machine does not re-arm itself after this step, so the timer can go back to the frame.
    NVMeGiveTimerBack(pAE);
}

// Runs one step for the current state. The rule for each step is that it either issues a command,
// whose completion re-arms the timer through NVMeInitCallback, or re-arms the timer itself. Doing
// neither stalls the machine; doing both could reuse the shared extension while its command is
// still out. Ready and Failed are the exceptions, as they end the run.
void NVMeRunning(PVOID extension)
{
    PNVMeAdapterExtension pAE = (PNVMeAdapterExtension)extension;
    switch (NVMeState(pAE)) {
    case NVMeStateWaitOnRdy:
        NVMeStepWaitOnRdy(pAE);
        break;
    case NVMeStateIdentifyController:
        if (!NVMeGetIdentifyStructures(pAE, 0, NVME_CNS_CONTROLLER)) {
            NVMeDriverFatalError(pAE, FATAL_IDENTIFY_CONTROLLER);
            NVMeRearmInitTimer(pAE);
        }
        break;
    case NVMeStateActiveNamespaceList:
        if (!NVMeGetIdentifyStructures(pAE, 0, NVME_CNS_ACTIVE_NSID_LIST)) {
            NVMeDriverFatalError(pAE, FATAL_ACTIVE_NS_LIST);
            NVMeRearmInitTimer(pAE);
        }
        break;
    case NVMeStateAllocatedNamespaceList:
        if (!NVMeGetIdentifyStructures(pAE, 0, NVME_CNS_ALLOCATED_NSID_LIST)) {
            NVMeDriverFatalError(pAE, FATAL_ALLOCATED_NS_LIST);
            NVMeRearmInitTimer(pAE);
        }
        break;
    case NVMeStateIdentifyNamespace:
        NVMeStepIdentifyNamespace(pAE);
        break;
    case NVMeStateSetFeatures:
        NVMeIssueInitFeatures(pAE);
        break;
    case NVMeStateSetupQueues:
        NVMeSetupIoQueues(pAE);
        break;
    case NVMeStateCreateCq:
        NVMeStepCreateQueue(pAE, TRUE);
        break;
    case NVMeStateCreateSq:
        NVMeStepCreateQueue(pAE, FALSE);
        break;
    case NVMeStateLearnMapping:
        NVMeLearnCoreMapping(pAE);
        break;
    case NVMeStateDeleteQueues:
        NVMeStepDeleteQueues(pAE);
        break;
    case NVMeStateProbeNamespaces:
        NVMeProbeNamespaceReadiness(pAE);
        break;
    case NVMeStateReady:
        NVMeStepReady(pAE);
        break;
    case NVMeStateFailed:
        NVMeStepFailed(pAE);
        break;
    default:
        break;
    }
}

// ---- completions -----------------------------------------------------------------------------------
static BOOLEAN NVMeIsError(PNVMe_COMPLETION_QUEUE_ENTRY cqe)
{
    // Both parts have to be zero: status code 0 with a command-specific type is an error, not a
    // success.
    return NVMeStatusSC(cqe->Status) != 0 || NVMeStatusSCT(cqe->Status) != 0;
}

// Number of Queues: the granted counts, never more than the processors or the messages can serve.
static void NVMeNumberOfQueuesCompletion(PNVMeAdapterExtension pAE, PNVMe_COMPLETION_QUEUE_ENTRY cqe)
{
    if (NVMeStatusSC(cqe->Status) != 0) {
        NVMeDriverFatalError(pAE, FATAL_SET_NUM_QUEUES);
        return;
    }
    // Both counts are zero-based. DW0 = 0x00070003 grants 4 submission and 8 completion queues;
    // with a limit of 6 the results are 4 and 6.
    ULONG sub = (cqe->DW0 & 0xFFFF) + 1;
    ULONG cpl = (cqe->DW0 >> 16) + 1;
    if (!pAE->ntldrDump) {
        ULONG limit = pAE->NumActiveCores;
        if (pAE->NumMsgGranted != 0 && pAE->NumMsgGranted < limit) {
            limit = pAE->NumMsgGranted;
        }
        sub = sub < limit ? sub : limit;
        cpl = cpl < limit ? cpl : limit;
    } else {
        // A dump works with one queue pair, whatever the controller grants.
        sub = cpl = 1;
    }
    pAE->NumIoQGrantedSub = sub;
    pAE->NumIoQGrantedCpl = cpl;
}

// The LBA Range Type answer of one namespace: visible, hidden, or left out; FALSE on a fatal error.
static BOOLEAN NVMeLbaRangeTypeOutcome(PNVMeAdapterExtension pAE, PNVMeLunExtension slot,
                                       PNVMe_COMPLETION_QUEUE_ENTRY cqe, BOOLEAN mgmt)
{
    ULONG sc = NVMeStatusSC(cqe->Status);
    ULONG sct = NVMeStatusSCT(cqe->Status);
    if (sc == 0 && sct == 0) {
        const UCHAR* range = (const UCHAR*)pAE->pInitDataBuffer;
        // Byte 1 of the first range entry holds its attributes. Bit 0 says the range may be
        // overwritten, so a clear bit makes the namespace read-only; bit 1 hides it from the host.
        UCHAR attributes = range[1];
        NVMePrint("pLbaRangeTypeEntry type : 0x%llX lun id %d nsid 0x%x\n", (unsigned long long)range[0],
                  mgmt ? pAE->NamespacesIdentified - 1 : pAE->NextVisibleSlot, slot->namespaceId);
        slot->readOnly = (attributes & 1) == 0;
        // A namespace formatted with metadata is left out just like a hidden one.
        if ((attributes & 2) != 0 || NVMeMetadataSize(slot) != 0) {
            NVMePrint("NVMeSetFeaturesCompletion: FYI LnuExt at %d has been cleared (NSID not visible)\n",
                      mgmt ? pAE->NamespacesIdentified - 1 : pAE->NextVisibleSlot);
            // NextVisibleSlot does not move here, so without namespace management the next
            // namespace takes over this cleared slot and the visible ones stay packed.
            memset(slot, 0, sizeof(*slot));
        } else {
            slot->slotState = LUN_VISIBLE;
            pAE->NextVisibleSlot++;
        }
        pAE->LbaRangesProcessed++;
        return TRUE;
    }
    if (sct == 0 && (sc == NVME_SC_INVALID_FIELD_IN_COMMAND || sc == NVME_SC_INVALID_NAMESPACE_OR_FORMAT)) {
        // The controller does not answer this optional feature, so the identify data decides: a
        // nonzero capacity makes the namespace visible and writable.
        if (NVMeNcap(slot) != 0) {
            if (!mgmt) {
                slot->howFound = LUN_ACTIVE;
            }
            slot->readOnly = FALSE;
            slot->slotState = LUN_VISIBLE;
            pAE->NextVisibleSlot++;
            pAE->LbaRangesProcessed++;
        } else if (slot->howFound != LUN_ACTIVE) {
            pAE->LbaRangesProcessed++;
        }
        return TRUE;
    }
    NVMeDriverFatalError(pAE, FATAL_LBA_RANGE_TYPE);
    return FALSE;
}

// Handles the answers of all three commands from NVMeIssueInitFeatures, told apart by opcode and
// feature ID.
void NVMeSetFeaturesCompletion(PNVMeAdapterExtension pAE, PNVMe_COMMAND cmd, PNVMe_COMPLETION_QUEUE_ENTRY cqe)
{
    ULONG fid = cmd->CDW10 & 0xFF;
    if (cmd->OPC == NVME_ADMIN_SET_FEATURES && fid == NVME_FEAT_INTERRUPT_COALESCING) {
        // Coalescing only tunes interrupts: a controller that does not let it be set (feature not
        // changeable, or the field refused) runs with its own setting instead of failing the adapter.
        ULONG sc = NVMeStatusSC(cqe->Status);
        ULONG sct = NVMeStatusSCT(cqe->Status);
        BOOLEAN refused = (sct == NVME_SCT_COMMAND_SPECIFIC && sc == NVME_SC_FEATURE_NOT_CHANGEABLE) ||
                          (sct == 0 && sc == NVME_SC_INVALID_FIELD_IN_COMMAND);
        if ((sc != 0 || sct != 0) && !refused) {
            NVMeDriverFatalError(pAE, FATAL_SET_INT_COALESCING);
        } else {
            pAE->CoalescingDone = TRUE;
        }
        // The state stays at SetFeatures, so the next step finds CoalescingDone set and asks for
        // the number of queues.
        return;
    }
    if (cmd->OPC == NVME_ADMIN_SET_FEATURES && fid == NVME_FEAT_NUMBER_OF_QUEUES) {
        NVMeNumberOfQueuesCompletion(pAE, cqe);
        return;
    }
    // LBA Range Type of the namespace just identified.
    if (pAE->LbaRangesProcessed >= pAE->NamespacesIdentified) {
        return;
    }
    BOOLEAN mgmt = NVMeHasNamespaceManagement(pAE);
    // NamespacesIdentified was already raised when this namespace was identified, hence the - 1.
    // NextVisibleSlot has not moved yet, so it still names the slot just filled.
    PNVMeLunExtension slot = NVMeSlot(pAE, mgmt ? pAE->NamespacesIdentified - 1 : pAE->NextVisibleSlot);
    if (slot == NULL) {
        NVMeDriverFatalError(pAE, FATAL_LBA_RANGE_TYPE);
        return;
    }
    if (!NVMeLbaRangeTypeOutcome(pAE, slot, cqe, mgmt)) {
        return;
    }
    // More namespaces remain, so the machine goes back to identify the next one; otherwise
    // discovery is over and the queues are set up.
    if (pAE->NamespacesExpected != 0 && pAE->LbaRangesProcessed != pAE->NamespacesExpected) {
        NVMeSetState(pAE, NVMeStateIdentifyNamespace);
    } else {
        pAE->visibleLuns = pAE->NextVisibleSlot;
        NVMeSetState(pAE, NVMeStateSetupQueues);
    }
}

static void NVMeIdentifyControllerCompletion(PNVMeAdapterExtension pAE, PNVMe_COMPLETION_QUEUE_ENTRY cqe)
{
    if (NVMeIsError(cqe)) {
        NVMeDriverFatalError(pAE, FATAL_IDENTIFY_CONTROLLER);
        return;
    }
    // Saved first, because the helpers below read the saved copy and pInitDataBuffer is reused by
    // the next command.
    memcpy(pAE->identifyController, pAE->pInitDataBuffer, NVME_IDENTIFY_SIZE);
    // The next state is chosen before the checks below; a check that fails replaces it with
    // Failed.
    if (NVMeHasNamespaceManagement(pAE)) {
        NVMeSetState(pAE, NVMeStateActiveNamespaceList);
    } else {
        pAE->NamespacesExpected = NVMeNn(pAE);
        NVMeSetState(pAE, NVMeStateIdentifyNamespace);
    }
    ULONG mdts = pAE->identifyController[IDCTL_MDTS];
    // MDTS is a power of two in units of the controller's smallest page, which is 2^(12 + MPSMIN)
    // bytes. With MPSMIN 0 and MDTS 5 the shift is 17, a limit of 128 KiB.
    ULONG shift = 12 + NVMeCapMpsMin(NVMeReadCap(pAE)) + mdts;
    // An MDTS of 0 means the controller sets no limit. A shift of 32 or more would overflow the
    // 32-bit value and exceeds any MaxTXSize anyway.
    if (mdts != 0 && shift < 32 && pAE->InitInfo.MaxTXSize > (1u << shift)) {
        NVMePrint("ERROR: Ctrl reports smaller Max Xfer Sz than INF (0x%x < 0x%x)\n", 1u << shift,
                  pAE->InitInfo.MaxTXSize);
        NVMeDriverFatalError(pAE, FATAL_MDTS);
        return;
    }
    if (NVMeNn(pAE) == 0) {
        NVMeDriverFatalError(pAE, FATAL_IDENTIFY_CONTROLLER);
        pAE->visibleLuns = 0;
    }
}

// The active list fills the slots first, then the allocated list adds what is not there yet.
// Active {1, 3} and allocated {1, 2, 3} give slots with NSIDs 1, 3, 2, the last one marked
// LUN_ALLOCATED.
static void NVMeNamespaceListCompletion(PNVMeAdapterExtension pAE, PNVMe_COMPLETION_QUEUE_ENTRY cqe, BOOLEAN active)
{
    if (NVMeIsError(cqe)) {
        NVMeDriverFatalError(pAE, active ? FATAL_ACTIVE_NS_LIST : FATAL_ALLOCATED_NS_LIST);
        return;
    }
    const UCHAR* list = (const UCHAR*)pAE->pInitDataBuffer;
    for (ULONG i = 0; i < NVME_MAX_LUNS; i++) {
        ULONG nsid = NVMeLe32(list + 4 * i);
        // NSID 0 is not a valid namespace and marks the end of the list.
        if (nsid == 0) {
            break;
        }
        if (!active) {
            BOOLEAN known = FALSE;
            for (ULONG s = 0; s < pAE->NamespacesExpected && s < NVME_MAX_LUNS; s++) {
                PNVMeLunExtension slot = NVMeSlot(pAE, s);
                if (slot->namespaceId == nsid && slot->howFound != LUN_FREE) {
                    known = TRUE;
                    break;
                }
            }
            if (known) {
                continue;
            }
        }
        // Both lists together may name more namespaces than there are slots.
        if (pAE->NamespacesExpected >= NVME_MAX_LUNS) {
            break;
        }
        PNVMeLunExtension slot = NVMeSlot(pAE, pAE->NamespacesExpected);
        slot->namespaceId = nsid;
        slot->howFound = active ? LUN_ACTIVE : LUN_ALLOCATED;
        pAE->NamespacesExpected++;
    }
    NVMeSetState(pAE, active ? NVMeStateAllocatedNamespaceList : NVMeStateIdentifyNamespace);
}

static void NVMeIdentifyNamespaceCompletion(PNVMeAdapterExtension pAE, PNVMeSrbExtension ext,
                                            PNVMe_COMPLETION_QUEUE_ENTRY cqe)
{
    ULONG sc = NVMeStatusSC(cqe->Status);
    ULONG sct = NVMeStatusSCT(cqe->Status);
    if (sc == 0 && sct == 0) {
        BOOLEAN mgmt = NVMeHasNamespaceManagement(pAE);
        // With namespace management the slot is the one the lists named, in order. Without it, the
        // next free visible slot is used, so skipped or hidden namespaces leave no gaps.
        PNVMeLunExtension slot = NVMeSlot(pAE, mgmt ? pAE->NamespacesIdentified : pAE->NextVisibleSlot);
        if (slot == NULL) {
            NVMeDriverFatalError(pAE, FATAL_IDENTIFY_NAMESPACE);
            return;
        }
        pAE->NamespacesIdentified++;
        memcpy(slot->identifyNamespace, pAE->pInitDataBuffer, NVME_IDENTIFY_SIZE);
        if (!mgmt) {
            // The NSID asked for, which is not the count identified once an NSID was skipped.
            slot->namespaceId = ext->command.NSID;
        }
        pAE->LastNsidIdentified = slot->namespaceId;
        NVMeSetState(pAE, NVMeStateSetFeatures);
    } else if (sct == 0 && sc == NVME_SC_INVALID_NAMESPACE_OR_FORMAT) {
        // Without namespace management an inactive NSID is stepped over. With NN = 3 and NSID 3
        // refused, LastNsidIdentified goes from 2 to 3, the next step computes 4, which is beyond
        // NN, and moves on to the queues.
        if (pAE->LastNsidIdentified < NVMeNn(pAE)) {
            pAE->LastNsidIdentified++;
            NVMeSetState(pAE, NVMeStateIdentifyNamespace);
        } else {
            NVMeDriverFatalError(pAE, FATAL_IDENTIFY_NAMESPACE);
        }
    } else {
        NVMeDriverFatalError(pAE, FATAL_IDENTIFY_NAMESPACE);
    }
}

static void NVMeLearningCompletion(PNVMeAdapterExtension pAE, PNVMeSrbExtension ext)
{
    NVMeReleaseInitReadBuffer(pAE, ext);  // a read that no learning step consumed
    ULONG n = pAE->NumIoQGrantedSub < pAE->NumIoQGrantedCpl ? pAE->NumIoQGrantedSub : pAE->NumIoQGrantedCpl;
    // Learning is not finished: the state is unchanged, so the next step issues another read.
    if (pAE->LearningIndex < n) {
        return;
    }
    pAE->LearningIndex = pAE->NumActiveCores;
    // QueueNumForMsg starts at 1, so with 4 queue pairs it must have reached 5. If it falls short,
    // the messages could not be matched to queues one to one and message 0 is marked as shared; a
    // later learning step then takes its shared branch.
    if (pAE->QueueNumForMsg < pAE->NumMsgGranted || pAE->QueueNumForMsg < n + 1) {
        NVMePrint("Number of IO Queues mapped not equal to MSI, going to Shared mode\n");
        pAE->pMsgTbl[0].Shared = TRUE;
        NVMeSetState(pAE, NVMeStateReady);
        return;
    }
    NVMePrint("Learning Complete.  Core Table:\n");
    for (ULONG c = 0; c < pAE->NumActiveCores; c++) {
        NVMePrint("\tCore(0x%x) MSID(0x%x) QueuePair(0x%x)\n", c, pAE->pCoreTbl[c].MsiMsgID,
                  pAE->pCoreTbl[c].SubQueue);
    }
    // The queues are now deleted and created again, and NVMeStepCreateQueue reads each queue's
    // message and completion queue ID afresh. LearningIndex already equals the processor count, so
    // the second pass does not learn again.
    pAE->LearningComplete = TRUE;
    NVMeSetState(pAE, NVMeStateDeleteQueues);
}

static void NVMeDeleteQueueCompletion(PNVMeAdapterExtension pAE, PNVMeSrbExtension ext,
                                      PNVMe_COMPLETION_QUEUE_ENTRY cqe)
{
    ULONG q = ext->command.CDW10 & 0xFFFF;
    ULONG sc = NVMeStatusSC(cqe->Status);
    if (ext->command.OPC == NVME_ADMIN_DELETE_CQ) {
        if (sc != 0 || q == 0 || q > pAE->NumActiveCores) {
            NVMeDriverFatalError(pAE, FATAL_DELETE_CQ);
            return;
        }
        PNVMeCplQueueInfo cq = &pAE->pCplQueueInfo[q];
        // The controller writes the first pass of a new completion queue with phase 1. Old entries
        // left in memory could carry that same phase and be taken for new completions, so the tag,
        // the head and the entries all go back to zero.
        cq->CurPhaseTag = 0;
        cq->CplQHeadPtr = 0;
        memset(cq->pCplQStart, 0, (ULONG)cq->CplQEntries * sizeof(NVMe_COMPLETION_QUEUE_ENTRY));
        pAE->NumCplIoQCreated--;
    } else {
        if (sc != 0 || q == 0 || q > pAE->NumActiveCores) {
            NVMeDriverFatalError(pAE, FATAL_DELETE_SQ);
            return;
        }
        PNVMeSubQueueInfo sq = &pAE->pSubQueueInfo[q];
        sq->SubQTailPtr = 0;
        sq->SubQHeadPtr = 0;
        memset(sq->pSubQStart, 0, (ULONG)sq->SubQEntries * sizeof(NVMe_COMMAND));
        pAE->NumSubIoQCreated--;
    }
    // NumCplIoQCreated does not fall until the submission queues are gone, so a nonzero count
    // covers both halves of the work. At zero, creation starts over.
    NVMeSetState(pAE, pAE->NumCplIoQCreated != 0 ? NVMeStateDeleteQueues : NVMeStateCreateCq);
}

// A namespace still not ready once the controller's own ready time (CAP.TO) has passed is left to answer
// its requests as it can (NOT READY to the host, which retries): one namespace never holds the whole
// controller's start-up or resume until it is given up. The time runs on over further namespaces that are
// not ready (only a read that succeeds starts it again), so all of them together take CAP.TO.
static void NVMeProbeCompletion(PNVMeAdapterExtension pAE, PNVMeSrbExtension ext, PNVMe_COMPLETION_QUEUE_ENTRY cqe)
{
    ULONG sc = NVMeStatusSC(cqe->Status);
    ULONG sct = NVMeStatusSCT(cqe->Status);
    PNVMeLunExtension slot = NVMeSlot(pAE, pAE->ProbeIndex);
    // Any answer other than NOT READY counts as ready, even another error, as the probe just waits
    // for that one condition to pass.
    if (!(sct == 0 && sc == NVME_SC_NAMESPACE_NOT_READY)) {
        if (slot != NULL) {
            slot->probedReady = TRUE;
        }
        NVMeAdvanceProbe(pAE);
    } else if ((pAE->StateTimeUs += pAE->PeriodUs) > pAE->CapToUs) {
        NVMePrint("NVMeProbeNamespaceReadiness: NSID 0x%x still not ready after CAP.TO, left as it is\n",
                  slot != NULL ? slot->namespaceId : 0);
        // With a 5 ms period and a CAP.TO of 500 ms, the 100th NOT READY brings the time to
        // exactly the limit and the 101st moves on. Before that the index stays put, and the same
        // namespace is read again on the next step.
        NVMeAdvanceProbe(pAE);
    }
    NVMeReleaseInitReadBuffer(pAE, ext);
}

// Completion routine of the machine's commands. The state, not the command, picks the handler, so
// a step must not change the state after it has issued a command. The handler sets the next state
// and the re-arm at the end schedules it.
BOOLEAN NVMeInitCallback(PNVMeAdapterExtension pAE, PNVMeSrbExtension ext)
{
    PNVMe_COMPLETION_QUEUE_ENTRY cqe = ext->completionEntry;
    NVMePrint("NVMeInitCallback: Driver state: %d\n", NVMeState(pAE));
    // Without a completion entry there is no answer to act on, so the machine is not re-armed and
    // the state stays as it is.
    if (cqe == NULL) {
        return TRUE;
    }
    if (!NVMeIsError(cqe)) {
        // Each success starts the time allowance anew, so StateTimeUs measures the time since the
        // last progress.
        pAE->StateTimeUs = 0;
    }
    switch (NVMeState(pAE)) {
    case NVMeStateIdentifyController:
        NVMeIdentifyControllerCompletion(pAE, cqe);
        break;
    case NVMeStateActiveNamespaceList:
        NVMeNamespaceListCompletion(pAE, cqe, TRUE);
        break;
    case NVMeStateAllocatedNamespaceList:
        NVMeNamespaceListCompletion(pAE, cqe, FALSE);
        break;
    case NVMeStateIdentifyNamespace:
        NVMeIdentifyNamespaceCompletion(pAE, ext, cqe);
        break;
    case NVMeStateSetFeatures:
        NVMeSetFeaturesCompletion(pAE, &ext->command, cqe);
        break;
    case NVMeStateCreateCq:
        if (NVMeIsError(cqe)) {
            NVMeDriverFatalError(pAE, FATAL_CREATE_CQ);
        } else if (++pAE->NumCplIoQCreated == pAE->NumCplIoQAllocated) {
            // Until the counts match, the state stays at CreateCq and the next step creates the
            // queue after this one.
            NVMeSetState(pAE, NVMeStateCreateSq);
        }
        break;
    case NVMeStateCreateSq:
        if (NVMeIsError(cqe)) {
            NVMeDriverFatalError(pAE, FATAL_CREATE_SQ);
        } else if (++pAE->NumSubIoQCreated != pAE->NumSubIoQAllocated) {
            NVMeSetState(pAE, NVMeStateCreateSq);
        } else if (pAE->LearningIndex < pAE->NumActiveCores) {
            // Learning comes first, if it is still open, since it needs working I/O queues. After
            // it, or when it is skipped, the probe follows unless this is a dump or the probe was
            // finished before.
            NVMeSetState(pAE, NVMeStateLearnMapping);
        } else if (pAE->ntldrDump || pAE->ProbeDone) {
            NVMeSetState(pAE, NVMeStateReady);
        } else {
            NVMeSetState(pAE, NVMeStateProbeNamespaces);
        }
        break;
    case NVMeStateLearnMapping:
        NVMeLearningCompletion(pAE, ext);
        break;
    case NVMeStateDeleteQueues:
        NVMeDeleteQueueCompletion(pAE, ext, cqe);
        break;
    case NVMeStateProbeNamespaces:
        NVMeProbeCompletion(pAE, ext, cqe);
        if (pAE->ntldrDump) {
            return TRUE;
        }
        break;
    case NVMeStateReady:
        break;
    default:
        // No command should be out in the remaining states, so a completion there is treated as a
        // failure.
        NVMeDriverFatalError(pAE, FATAL_UNEXPECTED_COMPLETION);
        break;
    }
    // A read that ends after its state was left (the start-up abandoned meanwhile) still gives its
    // buffer back.
    NVMeReleaseInitReadBuffer(pAE, ext);
    NVMeRearmInitTimer(pAE);
    return TRUE;
}

// ---- starting the machine --------------------------------------------------------------------------
static void NVMePolledStep(PNVMeAdapterExtension pAE)
{
    if (!pAE->PolledStepDue) {
        return;  // the last step's command has not completed yet
    }
    // Cleared before the step runs, as the step may set it again through NVMeRearmInitTimer;
    // clearing it afterwards would lose that and stop the polling.
    pAE->PolledStepDue = FALSE;
    NVMeRunning(pAE);
}

// Starts or restarts the machine from WaitOnRdy. In normal operation TRUE means just that it has
// been started, and Ready or Failed comes later on the timer; the polled mode returns when either
// is reached or the time is up. The srb, if given with completeOnReady, is completed by the Ready
// or the Failed step.
BOOLEAN NVMeStartStateMachine(PNVMeAdapterExtension pAE, BOOLEAN completeOnReady, PVOID srb)
{
    pAE->CompleteOnReady = completeOnReady;
    pAE->pCompleteOnReadySrb = srb;
    pAE->ErrorWord = 0;
    pAE->TotalTimeUs = 0;
    pAE->StateTimeUs = 0;
    pAE->NamespacesIdentified = 0;
    pAE->NextVisibleSlot = 0;
    pAE->LastNsidIdentified = 0;
    pAE->CoalescingDone = FALSE;
    pAE->LbaRangesProcessed = 0;
    pAE->AerPassedThrough = 0;
    pAE->NamespacesExpected = 0;
    pAE->LearningComplete = FALSE;
    pAE->NumSubIoQCreated = 0;
    pAE->NumCplIoQCreated = 0;
    // Zero makes NVMeIssueInitFeatures ask for the number of queues again on this run.
    pAE->NumIoQGrantedSub = 0;
    pAE->PeriodUs = NVME_STATE_PERIOD_US;
    NVMeSetState(pAE, NVMeStateWaitOnRdy);
    pAE->QueueNumForMsg = 1;
    if (pAE->lunExtensions[0] != NULL) {
        // The clear runs on from slot 0 for NVME_LUN_BLOCK_SIZE bytes, so that whole length has to
        // belong to the slots' memory.
        memset(pAE->lunExtensions[0], 0, NVME_LUN_BLOCK_SIZE);
    }
    // From here on, timer requests from the frame are recorded and not armed, or they would
    // displace the machine's own timer.
    pAE->TimerOwned = TRUE;

    // Even the largest CAP.TO, 255 units of 500 ms, comes to 132,500,000 us with the extra five
    // seconds, which still fits a ULONG.
    ULONG limitUs = pAE->CapToUs + NVME_POLL_LIMIT_EXTRA_US;
    if (pAE->ntldrDump) {
        // Marks learning as over, so a dump goes straight from creating its queues to Ready.
        pAE->LearningIndex = pAE->NumActiveCores;
        // Bounded like the polled mode: a namespace that never becomes ready must not hang the dump.
        while (NVMeState(pAE) != NVMeStateFailed && NVMeState(pAE) != NVMeStateReady) {
            NVMeRunning(pAE);
            StorPortStallExecution(NVME_STATE_PERIOD_US);
            pAE->TotalTimeUs += pAE->PeriodUs;
            if (pAE->TotalTimeUs > limitUs && NVMeState(pAE) != NVMeStateReady) {
                NVMeDriverFatalError(pAE, FATAL_POLLED_TIMEOUT);
            }
        }
        if (NVMeState(pAE) == NVMeStateReady) {
            // The loop stops on reaching Ready without having run that state's step, so it is run
            // once here.
            NVMeRunning(pAE);
        }
        return TRUE;
    }
    if (pAE->PolledMode) {
        // Nothing is out yet, so the first step is due at once; later ones become due when a step
        // or a completion re-arms.
        pAE->PolledStepDue = TRUE;
        NVMePolledStep(pAE);
        if (NVMeState(pAE) == NVMeStateReady) {
            return TRUE;
        }
        for (;;) {
            if (NVMeState(pAE) == NVMeStateFailed) {
                NVMeRunning(pAE);  // releases the resources
                return FALSE;
            }
            pAE->TotalTimeUs += pAE->PeriodUs;
            if (pAE->TotalTimeUs > limitUs) {
                NVMeDriverFatalError(pAE, FATAL_POLLED_TIMEOUT);
                NVMeRunning(pAE);
                return FALSE;
            }
            NVMePolledStep(pAE);
            StorPortStallExecution(NVME_STATE_PERIOD_US);
            // Completions are collected here by polling. They run NVMeInitCallback, which makes
            // the next step due.
            NVMeDrainMessage(pAE, 0);
            if (NVMeState(pAE) == NVMeStateReady) {
                return TRUE;
            }
        }
    }
    // The first step runs right away on the caller's thread; the following ones come from the
    // adapter's timer.
    NVMeRunning(pAE);
    return TRUE;
}
