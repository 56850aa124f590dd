// Submission and completion: PRP entries for a buffer, command entries, the submission queues and their
// doorbells, the interrupt routines and completion DPCs, and the recovery paths (controller reset, the
// synchronous re-initialisation, failing every pending command, the surprise-removal check).
#include "nvmeSnti.h"

// The head the controller last reported is written by completions and read by submissions without a
// lock: a stale value only makes the queue look full sooner.
static USHORT NVMeLoadHead(PNVMeSubQueueInfo sq) { return __atomic_load_n(&sq->SubQHeadPtr, __ATOMIC_RELAXED); }
static void NVMeStoreHead(PNVMeSubQueueInfo sq, USHORT head) { __atomic_store_n(&sq->SubQHeadPtr, head, __ATOMIC_RELAXED); }

// ---- PRP entries of a virtually contiguous buffer ------------------------------------------------
BOOLEAN NVMeBuildPrpForBuffer(PNVMeAdapterExtension pAE, PNVMeSrbExtension pSrbExt, PVOID buffer, ULONG length)
{
    if (buffer == NULL || length == 0) {
        return FALSE;
    }
    ULONG offset = (ULONG)((ULONG_PTR)buffer & (NVME_PAGE_SIZE - 1));
    ULONG pages = (ULONG)(((ULONGLONG)offset + length + NVME_PAGE_SIZE - 1) / NVME_PAGE_SIZE);
    if (pages - 1 > NVME_MAX_PRP_LIST_ENTRIES) {
        return FALSE;
    }
    ULONGLONG prp1 = NVMeGetPhysAddr(pAE, buffer);
    if (prp1 == 0) {
        return FALSE;
    }
    pSrbExt->command.PRP1 = prp1;
    pSrbExt->command.PRP2 = 0;
    pSrbExt->prpEntryCount = 1;
    PUCHAR page = (PUCHAR)buffer - offset;
    for (ULONG i = 1; i < pages; i++) {
        ULONGLONG pa = NVMeGetPhysAddr(pAE, page + (ULONG_PTR)i * NVME_PAGE_SIZE);
        if (pa == 0) {
            return FALSE;
        }
        if (pages == 2) {
            pSrbExt->command.PRP2 = pa;
        } else {
            pSrbExt->prpList[i - 1] = pa;
        }
        pSrbExt->prpEntryCount++;
    }
    return TRUE;
}

// ---- command entries -------------------------------------------------------------------------------
static void NVMeReturnCmdEntry(PNVMeAdapterExtension pAE, PNVMeSubQueueInfo sq, PNVMeCmdEntry entry)
{
    KIRQL irql;
    KeAcquireSpinLock(&pAE->FreeListLock, &irql);
    entry->Pending = FALSE;
    entry->Context = NULL;
    InsertTailList(&sq->FreeQList, &entry->ListEntry);
    KeReleaseSpinLock(&pAE->FreeListLock, irql);
}

ULONG NVMeGetCmdEntry(PNVMeAdapterExtension pAE, ULONG queueId, PNVMeSrbExtension ctx, PNVMeCmdEntry* out)
{
    if (out == NULL || queueId > pAE->NumSubIoQCreated || pAE->pSubQueueInfo == NULL) {
        DbgPrint("QueueID > pQI->NumSubIoQCreated? %u>%u\n", queueId, pAE->NumSubIoQCreated);
        return STOR_STATUS_INVALID_PARAMETER;
    }
    PNVMeSubQueueInfo sq = &pAE->pSubQueueInfo[queueId];
    PNVMeCmdEntry entry = NULL;
    KIRQL irql;
    KeAcquireSpinLock(&pAE->FreeListLock, &irql);
    if (sq->FreeQList.Flink != NULL && !IsListEmpty(&sq->FreeQList)) {
        entry = CONTAINING_RECORD(RemoveHeadList(&sq->FreeQList), NVMeCmdEntry, ListEntry);
        ASSERT(entry->Pending == FALSE);
        entry->Context = ctx;
        entry->Pending = TRUE;
    }
    KeReleaseSpinLock(&pAE->FreeListLock, irql);
    if (entry == NULL) {
        DbgPrint("NVMeGetCmdEntry: <Error> Queue#%u is full!\n", queueId);
        return STOR_STATUS_INSUFFICIENT_RESOURCES;
    }
    *out = entry;
    return STOR_STATUS_SUCCESS;
}

// The entry a completion names, or NULL when the queue or the command id is out of range.
static PNVMeCmdEntry NVMeLookupCmdEntry(PNVMeAdapterExtension pAE, ULONG queueId, ULONG cmdId)
{
    if (pAE->pSubQueueInfo == NULL || queueId > pAE->NumSubIoQCreated) {
        return NULL;
    }
    PNVMeSubQueueInfo sq = &pAE->pSubQueueInfo[queueId];
    if (sq->pCmdEntry == NULL || cmdId >= sq->SubQEntries) {
        return NULL;
    }
    return &sq->pCmdEntry[cmdId];
}

BOOLEAN NVMeCompleteCmdEntry(PNVMeAdapterExtension pAE, ULONG queueId, USHORT sqHead, USHORT cmdId,
                             PNVMeSrbExtension* out)
{
    PNVMeCmdEntry entry = NVMeLookupCmdEntry(pAE, queueId, cmdId);
    ASSERT(entry != NULL);
    if (entry == NULL || !entry->Pending || entry->Context == NULL) {
        ASSERT(entry != NULL && entry->Pending == TRUE);
        NVMeResetController(pAE, NULL);
        return FALSE;
    }
    PNVMeSubQueueInfo sq = &pAE->pSubQueueInfo[queueId];
    if (sqHead < 0xFFFF) {
        NVMeStoreHead(sq, sqHead);
    }
    if (out != NULL) {
        *out = entry->Context;
    }
    NVMeReturnCmdEntry(pAE, sq, entry);
    return TRUE;
}

// ---- submission ------------------------------------------------------------------------------------
ULONG NVMeRingSubmissionQueue(PNVMeAdapterExtension pAE, ULONG queueId, PNVMe_COMMAND cmd)
{
    if (cmd == NULL || queueId > pAE->NumSubIoQCreated || pAE->pSubQueueInfo == NULL) {
        return STOR_STATUS_INVALID_PARAMETER;
    }
    PNVMeSubQueueInfo sq = &pAE->pSubQueueInfo[queueId];
    USHORT tail = sq->SubQTailPtr;
    USHORT newTail = (USHORT)(tail + 1 == sq->SubQEntries ? 0 : tail + 1);
    if (newTail == NVMeLoadHead(sq)) {
        if (!pAE->ntldrDump) {
            return STOR_STATUS_INSUFFICIENT_RESOURCES;
        }
        // Every command is polled to completion before the next in this mode.
        NVMePrint("tempSqTail == pSQI->SubQHeadPtr\n");
    }
    memcpy(&sq->pSubQStart[tail], cmd, sizeof(NVMe_COMMAND));
    sq->Requests++;
    sq->SubQTailPtr = newTail;
    KeMemoryBarrier();
    StorPortWriteRegisterUlong(pAE, (PULONG)sq->pSubTDBL, newTail);
    return STOR_STATUS_SUCCESS;
}

// The submission queue of the current processor.
static BOOLEAN NVMeMapCore2Queue(PNVMeAdapterExtension pAE, PPROCESSOR_NUMBER proc, PULONG queueId)
{
    if (pAE->pProcGroupTbl == NULL || pAE->pCoreTbl == NULL || proc->Group >= pAE->NumProcGroups) {
        NVMePrint("NVMeMapCore2Queue: <Error> Invalid core number = %d.\n", proc->Number);
        return FALSE;
    }
    ULONG core = pAE->pProcGroupTbl[proc->Group].FirstCoreIndex + proc->Number;
    if (core >= pAE->NumActiveCores) {
        NVMePrint("NVMeMapCore2Queue: <Error> Invalid core number = %d.\n", core);
        return FALSE;
    }
    *queueId = pAE->LearningIndex == pAE->NumActiveCores ? pAE->pCoreTbl[core].SubQueue : pAE->LearningIndex + 1;
    return TRUE;
}

static void NVMeFinishSrb(PNVMeAdapterExtension pAE, PNVMeSrbExtension pSrbExt, UCHAR status)
{
    PVOID srb = pSrbExt->pSrb;
    if (srb != NULL) {
        NVMeSrbSetSrbStatus(srb, status);
        NVMeCompleteRequest(pAE, srb);
    }
}

// The staged pages of a data pointer go to the command entry's own PRP list, which holds PRPListSize
// bytes; SRB_STATUS_PENDING when they fit (or there are none), else the entry is given back.
static UCHAR NVMeStagePrpList(PNVMeAdapterExtension pAE, PNVMeSrbExtension pSrbExt, ULONG queueId,
                              PNVMeCmdEntry entry)
{
    if (pSrbExt->prpEntryCount <= 2) {
        return SRB_STATUS_PENDING;
    }
    ULONG staged = pSrbExt->prpEntryCount - 1;
    if (staged > pAE->PRPListSize / sizeof(ULONGLONG) || staged > NVME_MAX_PRP_LIST_ENTRIES) {
        NVMeCompleteCmdEntry(pAE, queueId, NVME_NO_SQ_HEAD, entry->CmdId, NULL);
        return SRB_STATUS_ERROR;
    }
    pSrbExt->command.PRP2 = entry->PrpListPhys;
    memcpy(entry->PrpListVirt, pSrbExt->prpList, staged * sizeof(ULONGLONG));
    return SRB_STATUS_PENDING;
}

// Crash-dump mode: a command that did not complete within its polls is abandoned. Its request ends
// now; its entry leaves use (its command id is not handed out again) until the controller answers it,
// and that late answer is dropped, so it can never complete a later command that took the same id.
static void NVMeAbandonCmdEntry(PNVMeAdapterExtension pAE, ULONG queueId, USHORT cmdId)
{
    PNVMeCmdEntry entry = NVMeLookupCmdEntry(pAE, queueId, cmdId);
    if (entry == NULL || !entry->Pending) {
        return;
    }
    KIRQL irql;
    KeAcquireSpinLock(&pAE->FreeListLock, &irql);
    entry->Abandoned = TRUE;
    entry->Context = NULL;
    KeReleaseSpinLock(&pAE->FreeListLock, irql);
}

// Crash-dump mode takes no interrupts: the command just submitted is polled to completion. One that
// never completes is abandoned and fails; an admin command that never completes also fails the controller.
static UCHAR NVMeDumpPoll(PNVMeAdapterExtension pAE, ULONG queueId, BOOLEAN ioQueue, PNVMeCmdEntry entry)
{
    const USHORT cmdId = entry->CmdId;
    if (ioQueue) {
        // Done once this command's own entry has been completed (another's late answer does not count).
        for (ULONG tries = 0; entry->Pending && entry->Context != NULL; tries++) {
            if (tries >= NVME_DUMP_IO_POLLS) {
                NVMePrint("[NVMeIsrMsix] TIMEOUT.\n");
                NVMeAbandonCmdEntry(pAE, queueId, cmdId);
                return SRB_STATUS_TIMEOUT;
            }
            if (!NVMeIsrMsix(pAE, queueId)) {
                StorPortStallExecution(NVME_DUMP_POLL_US);
            }
        }
        return SRB_STATUS_PENDING;
    }
    if (NVMeState(pAE) == NVMeStateReady || NVMeState(pAE) == NVMeStateFailed) {
        return SRB_STATUS_PENDING;
    }
    ULONG tries = 0;
    while (!NVMeIsrMsix(pAE, 0)) {
        StorPortStallExecution(NVME_DUMP_POLL_US);
        if (++tries >= NVME_DUMP_ADMIN_POLLS) {
            pAE->ErrorWord |= FATAL_DUMP_ADMIN_POLL;
            NVMeSetState(pAE, NVMeStateFailed);
            NvmeLogError(pAE, (ULONG)pAE->ErrorWord);
            NVMeAbandonCmdEntry(pAE, 0, cmdId);
            return SRB_STATUS_ERROR;
        }
    }
    return SRB_STATUS_PENDING;
}

BOOLEAN NVMeSubmitCommand(PNVMeAdapterExtension pAE, PNVMeSrbExtension pSrbExt, BOOLEAN ioQueue, BOOLEAN takeLock)
{
    STOR_LOCK_HANDLE lock;
    if (takeLock) {
        StorPortAcquireSpinLock(pAE, StartIoLock, NULL, &lock);
    }
    UCHAR failure = SRB_STATUS_PENDING;
    BOOLEAN submitted = FALSE;
    ULONG queueId = 0;
    PROCESSOR_NUMBER proc = {0, 0, 0};
    PNVMeCmdEntry entry = NULL;

    if (!pAE->ntldrDump && StorPortGetCurrentProcessorNumber(pAE, &proc) != STOR_STATUS_SUCCESS) {
        failure = SRB_STATUS_ERROR;
    }
    pSrbExt->procGroup = proc.Group;
    pSrbExt->procNumber = proc.Number;
    if (failure == SRB_STATUS_PENDING && ioQueue) {
        if (pAE->ntldrDump) {
            queueId = 1;
        } else if (!NVMeMapCore2Queue(pAE, &proc, &queueId)) {
            failure = SRB_STATUS_ERROR;
        }
    }
    if (failure == SRB_STATUS_PENDING && NVMeGetCmdEntry(pAE, queueId, pSrbExt, &entry) != STOR_STATUS_SUCCESS) {
        failure = SRB_STATUS_BUSY;
    }
    if (failure == SRB_STATUS_PENDING) {
        pSrbExt->command.CID = entry->CmdId;
        failure = NVMeStagePrpList(pAE, pSrbExt, queueId, entry);
    }
    if (failure == SRB_STATUS_PENDING) {
        if (NVMeRingSubmissionQueue(pAE, queueId, &pSrbExt->command) != STOR_STATUS_SUCCESS) {
            failure = NVMeCompleteCmdEntry(pAE, queueId, NVME_NO_SQ_HEAD, entry->CmdId, NULL) ? SRB_STATUS_BUSY
                                                                                               : SRB_STATUS_ERROR;
        } else {
            submitted = TRUE;
        }
    }
    if (submitted && pAE->ntldrDump) {
        failure = NVMeDumpPoll(pAE, queueId, ioQueue, entry);
        submitted = failure == SRB_STATUS_PENDING;
    }
    if (takeLock) {
        StorPortReleaseSpinLock(pAE, &lock);
    }
    if (!submitted && failure != SRB_STATUS_PENDING) {
        NVMeFinishSrb(pAE, pSrbExt, failure);
    }
    return submitted;
}

// ---- completing requests -----------------------------------------------------------------------------
// A SCSI request failed as a target fails one (error, aborted) without sense of its own: the cause lies
// with the controller or the driver (not reachable, reset or given up, a request it could not submit, a
// step of a sequence it could not build), said as a disk says it so that the host can tell.
static void NVMeSenseForBareFailure(PVOID srb)
{
    const UCHAR status = NVMeSrbGetSrbStatus(srb);
    // Looked at in this order so that a request that succeeded costs one status read.
    if ((SRB_STATUS(status) != SRB_STATUS_ERROR && SRB_STATUS(status) != SRB_STATUS_ABORTED) ||
        (status & SRB_STATUS_AUTOSENSE_VALID) != 0 || NVMeSrbGetFunction(srb) != SRB_FUNCTION_EXECUTE_SCSI ||
        NVMeSrbGetCdb(srb, NULL) == NULL) {
        return;
    }
    if (SRB_STATUS(status) == SRB_STATUS_ERROR) {
        SntiSetSenseData(srb, SCSISTAT_CHECK_CONDITION, SCSI_SENSE_HARDWARE_ERROR, SCSI_ADSENSE_INTERNAL_TARGET_FAILURE, 0);
    } else if (SRB_STATUS(status) == SRB_STATUS_ABORTED) {
        SntiSetSenseData(srb, SCSISTAT_CHECK_CONDITION, SCSI_SENSE_ABORTED_COMMAND, SCSI_ADSENSE_NO_SENSE, 0);
    }
}

void NVMeCompleteRequest(PNVMeAdapterExtension pAE, PVOID srb)
{
    if (srb == NULL) {
        return;
    }
    NVMeSenseForBareFailure(srb);
    UCHAR srbStatus = NVMeSrbGetSrbStatus(srb);
    UCHAR scsiStatus = NVMeSrbGetScsiStatus(srb);
    if (SRB_STATUS(srbStatus) != SRB_STATUS_SUCCESS || scsiStatus != SCSISTAT_GOOD) {
        PUCHAR cdb = NVMeSrbGetFunction(srb) == SRB_FUNCTION_EXECUTE_SCSI ? NVMeSrbGetCdb(srb, NULL) : NULL;
        if (cdb != NULL) {
            NVMePrint("FYI: SRB status 0x%x scsi 0x%x for CDB 0x%x BTL %d %d %d\n", srbStatus, scsiStatus, cdb[0],
                      NVMeSrbGetPathId(srb), NVMeSrbGetTargetId(srb), NVMeSrbGetLun(srb));
        } else {
            NVMePrint("FYI: CDB pointer is NULL!\n");
            NVMePrint("FYI: SRB status 0x%x scsi 0x%x for BTL %d %d %d\n", srbStatus, scsiStatus,
                      NVMeSrbGetPathId(srb), NVMeSrbGetTargetId(srb), NVMeSrbGetLun(srb));
        }
    }
    PNVMeSrbExtension pSrbExt = (PNVMeSrbExtension)NVMeSrbGetSrbExtension(srb);
    if (pSrbExt != NULL && pSrbExt->virtualCompletionRoutine != NULL) {
        pSrbExt->virtualCompletionRoutine(pSrbExt->virtualCompletionContext, srb);
        return;
    }
    StorPortNotification(RequestComplete, pAE, srb);
}

void NvmeLogError(PNVMeAdapterExtension pAE, ULONG code)
{
    NVMePrint("NvmeLogError: logging error (0x%x)\n", code);
    StorPortLogError(pAE, NULL, 0, 0, 0, SP_INTERNAL_ADAPTER_ERROR, code);
}

void NVMeFreeExtendedTimer(PNVMeAdapterExtension pAE)
{
    if (pAE->ExtendedTimer != NULL) {
        StorPortFreeTimer(pAE, pAE->ExtendedTimer);
        pAE->ExtendedTimer = NULL;
    }
}

// ---- pending commands ------------------------------------------------------------------------------
BOOLEAN NVMeDetectPendingCmds(PNVMeAdapterExtension pAE, BOOLEAN complete, UCHAR srbStatus)
{
    BOOLEAN pending = FALSE;
    if (pAE->pSubQueueInfo == NULL) {
        return FALSE;
    }
    for (ULONG q = 0; q <= pAE->NumSubIoQCreated; q++) {
        PNVMeSubQueueInfo sq = &pAE->pSubQueueInfo[q];
        if (sq->pCmdEntry == NULL) {
            continue;
        }
        for (ULONG i = 0; i < sq->SubQEntries; i++) {
            PNVMeCmdEntry entry = &sq->pCmdEntry[i];
            if (!entry->Pending) {
                continue;
            }
            PNVMeSrbExtension pSrbExt = entry->Context;
            ASSERT(pSrbExt != NULL);
            if (pSrbExt != NULL && pSrbExt->pSrb != NULL) {
                PNVMe_COMMAND cmd = &pSrbExt->command;
                DbgPrintEx(DPFLTR_IHVDRIVER_ID, DPFLTR_ERROR_LEVEL,
                           "NVMeDetectPendingCmds: cmdinfo cmd id 0x%x srbExt 0x%p srb 0x%p\n", entry->CmdId,
                           (void*)pSrbExt, pSrbExt->pSrb);
                DbgPrintEx(DPFLTR_IHVDRIVER_ID, DPFLTR_ERROR_LEVEL, "\tnvme queue 0x%x OPC 0x%x\n", q, cmd->OPC);
                DbgPrintEx(DPFLTR_IHVDRIVER_ID, DPFLTR_ERROR_LEVEL, "\tnvme cmd id 0x%x\n", cmd->CID);
                DbgPrintEx(DPFLTR_IHVDRIVER_ID, DPFLTR_ERROR_LEVEL, "\tnvme nsid 0x%x\n", cmd->NSID);
                DbgPrintEx(DPFLTR_IHVDRIVER_ID, DPFLTR_ERROR_LEVEL, "\tnvme prp1 0x%x 0x%x\n",
                           (ULONG)(cmd->PRP1 >> 32), (ULONG)cmd->PRP1);
                DbgPrintEx(DPFLTR_IHVDRIVER_ID, DPFLTR_ERROR_LEVEL, "\tnvme prp2 0x%x 0x%x\n",
                           (ULONG)(cmd->PRP2 >> 32), (ULONG)cmd->PRP2);
                const ULONG* cdw = &cmd->CDW10;
                for (ULONG d = 0; d < 6; d++) {
                    DbgPrintEx(DPFLTR_IHVDRIVER_ID, DPFLTR_ERROR_LEVEL, "\tnvme CDW%u 0x%x\n", 10 + d, cdw[d]);
                }
                if (cmd->OPC != NVME_ADMIN_ASYNC_EVENT_REQUEST || q != 0) {
                    pending = TRUE;
                }
                if (complete) {
                    PVOID srb = pSrbExt->pSrb;
                    NVMeReturnCmdEntry(pAE, sq, entry);
                    // Its translation's buffer goes with it: no completion will run to free it.
                    SntiFreeDataBuffer(pSrbExt);
                    NVMeSrbSetSrbStatus(srb, srbStatus);
                    NVMeCompleteRequest(pAE, srb);
                }
            } else if (complete) {
                // The state machine's own commands: nothing to complete, only the entry and a read's
                // buffer to free.
                NVMeReturnCmdEntry(pAE, sq, entry);
                NVMeReleaseInitReadBuffer(pAE, pSrbExt);
            }
        }
    }
    return pending;
}

// ---- interrupts and completion ---------------------------------------------------------------------
static BOOLEAN NVMeQueueHasCompletion(PNVMeCplQueueInfo cq)
{
    if (cq->pCplQStart == NULL) {
        return FALSE;
    }
    // The controller writes the entry while we look: read its status word once, before the rest. The
    // ring is page-aligned, so the word is naturally aligned although the entry type is packed.
    const USHORT* status16 = (const USHORT*)((const UCHAR*)&cq->pCplQStart[cq->CplQHeadPtr] +
                                             offsetof(NVMe_COMPLETION_QUEUE_ENTRY, Status));
    USHORT status = __atomic_load_n(status16, __ATOMIC_ACQUIRE);
    return (status & 1u) != cq->CurPhaseTag;
}

BOOLEAN NVMeIsrMsix(PVOID extension, ULONG messageId)
{
    PNVMeAdapterExtension pAE = (PNVMeAdapterExtension)extension;
    if (pAE->PolledMode) {
        return TRUE;
    }
    if (pAE->ntldrDump) {
        return NVMeDrainMessage(pAE, messageId);
    }
    if (pAE->pDpcArray == NULL || pAE->pMsgTbl == NULL) {
        return FALSE;
    }
    ULONG index = 0;
    if (!pAE->pMsgTbl[0].Shared && messageId < pAE->NumMsgGranted) {
        index = pAE->pMsgTbl[messageId].CplQueueNum;
    }
    if (index >= pAE->NumDpc) {
        index = 0;
    }
    StorPortIssueDpc(pAE, &pAE->pDpcArray[index], (PVOID)(ULONG_PTR)messageId, NULL);
    return TRUE;
}

BOOLEAN NVMeLegacyIsr(PVOID extension)
{
    PNVMeAdapterExtension pAE = (PNVMeAdapterExtension)extension;
    if (pAE->pCplQueueInfo == NULL) {
        return FALSE;
    }
    for (ULONG q = 0; q <= pAE->NumCplIoQCreated; q++) {
        if (NVMeQueueHasCompletion(&pAE->pCplQueueInfo[q])) {
            // A level interrupt stays asserted until the entries are consumed: mask it while the DPC
            // drains, which unmasks it at the end.
            if (pAE->InterruptType == NVME_INT_TYPE_LINE && !pAE->ntldrDump && !pAE->PolledMode) {
                NVMeWriteReg(pAE, NVME_REG_INTMS, 1);
                __atomic_store_n(&pAE->LineIntMasked, (UCHAR)TRUE, __ATOMIC_RELAXED);
            }
            NVMeIsrMsix(pAE, 0);
            return TRUE;
        }
    }
    return FALSE;
}

// Binds the message that delivered a learning read to the processor that drains it.
static void NVMeLearnMessage(PNVMeAdapterExtension pAE, ULONG messageId, PNVMeSrbExtension pSrbExt)
{
    PROCESSOR_NUMBER proc = {0, 0, 0};
    StorPortGetCurrentProcessorNumber(pAE, &proc);
    PNVMeMessageEntry msg = &pAE->pMsgTbl[messageId];
    msg->Learned = TRUE;
    ULONG core = proc.Group < pAE->NumProcGroups ? pAE->pProcGroupTbl[proc.Group].FirstCoreIndex + proc.Number : 0;
    if (core < pAE->NumActiveCores) {
        PNVMeCoreEntry entry = &pAE->pCoreTbl[core];
        if (pAE->NumMsgGranted < pAE->NumActiveCores) {
            entry->SubQueue = (USHORT)pAE->QueueNumForMsg;
            entry->CplQueue = (USHORT)pAE->QueueNumForMsg;
        }
        entry->MsiMsgID = (USHORT)messageId;
        entry->Learned = TRUE;
        if (entry->CplQueue <= pAE->NumActiveCores) {
            pAE->pCplQueueInfo[entry->CplQueue].MsiMsgID = (USHORT)messageId;
        }
        msg->CplQueueNum = entry->CplQueue;
        NVMePrint("Mapped#%d: core(%d) to MSI ID(%d)\n", pAE->LearningIndex, core, messageId);
    }
    pAE->LearningIndex++;
    pAE->QueueNumForMsg++;
    ASSERT(pSrbExt->pDataBuffer);
    NVMeReleaseInitReadBuffer(pAE, pSrbExt);
}

// Drains one completion queue; returns FALSE when a completion named no pending command (the
// controller is then being reset and draining stops).
static BOOLEAN NVMeDrainQueue(PNVMeAdapterExtension pAE, ULONG queueId, ULONG messageId, PBOOLEAN completedAny)
{
    PNVMeCplQueueInfo cq = &pAE->pCplQueueInfo[queueId];
    BOOLEAN consumed = FALSE;
    ULONG budget = cq->CplQEntries;  // bounded: a queue never holds more entries than it has
    while (budget-- != 0 && NVMeQueueHasCompletion(cq)) {
        PNVMe_COMPLETION_QUEUE_ENTRY cqe = &cq->pCplQStart[cq->CplQHeadPtr];
        cq->Completions++;
        cq->CplQHeadPtr++;
        if (cq->CplQHeadPtr >= cq->CplQEntries) {
            cq->CplQHeadPtr = 0;
            cq->CurPhaseTag ^= 1;
        }
        consumed = TRUE;
        USHORT sqId = cqe->SQID;
        USHORT sqHead = cqe->SQHD;
        USHORT cmdId = cqe->CID;
        PNVMeCmdEntry entry = NVMeLookupCmdEntry(pAE, sqId, cmdId);
        if (entry != NULL && entry->Pending && entry->Abandoned) {
            // The late answer of an abandoned command: its request has ended; only the id comes back.
            NVMePrint("NVMeDrainQueue: late completion of abandoned command %u on queue %u dropped\n", cmdId, sqId);
            if (sqHead < 0xFFFF) {
                NVMeStoreHead(&pAE->pSubQueueInfo[sqId], sqHead);
            }
            entry->Abandoned = FALSE;
            NVMeReturnCmdEntry(pAE, &pAE->pSubQueueInfo[sqId], entry);
            continue;
        }
        // A completion naming no command of ours is the controller's fault: reset it, assert nothing.
        if (entry == NULL || !entry->Pending || entry->Context == NULL) {
            NVMeResetController(pAE, NULL);
            return FALSE;
        }
        PNVMeSubQueueInfo sq = &pAE->pSubQueueInfo[sqId];
        if (sqHead < 0xFFFF) {
            NVMeStoreHead(sq, sqHead);
        }
        PNVMeSrbExtension pSrbExt = entry->Context;
        NVMeReturnCmdEntry(pAE, sq, entry);

        if (pAE->LearningComplete && sqId != 0 && !pAE->ntldrDump) {
            PROCESSOR_NUMBER proc = {0, 0, 0};
            StorPortGetCurrentProcessorNumber(pAE, &proc);
            if (proc.Group != pSrbExt->procGroup || proc.Number != pSrbExt->procNumber) {
                NVMePrint("Affinity Check Failed: sub:grp(%d)core(%d), cpl:grp(%d)core(%d)\n", pSrbExt->procGroup,
                          pSrbExt->procNumber, proc.Group, proc.Number);
            }
        }
        pSrbExt->completionEntry = cqe;
        if (NVMeState(pAE) == NVMeStateLearnMapping && pAE->pMsgTbl != NULL && messageId < pAE->NumMsgGranted &&
            !pAE->pMsgTbl[messageId].Learned && sqId != 0) {
            NVMeLearnMessage(pAE, messageId, pSrbExt);
        }
        BOOLEAN complete;
        if (pSrbExt->completionRoutine != NULL) {
            complete = pSrbExt->completionRoutine(pAE, pSrbExt) && pSrbExt->pSrb != NULL;
        } else {
            complete = SntiMapCompletionStatus(pSrbExt);
        }
        if (completedAny != NULL) {
            *completedAny = TRUE;
        }
        if (complete) {
            NVMeCompleteRequest(pAE, pSrbExt->pSrb);
        }
        if (pAE->pCplQueueInfo == NULL) {
            return FALSE;  // the callback gave up the controller's resources
        }
    }
    if (consumed) {
        StorPortWriteRegisterUlong(pAE, (PULONG)cq->pCplHDBL, cq->CplQHeadPtr);
    }
    return TRUE;
}

BOOLEAN NVMeDrainMessage(PNVMeAdapterExtension pAE, ULONG messageId)
{
    BOOLEAN completedAny = FALSE;
    if (pAE->pCplQueueInfo == NULL) {
        return FALSE;
    }
    ULONG first;
    ULONG last;
    BOOLEAN shared = pAE->ntldrDump || (pAE->pMsgTbl != NULL && pAE->pMsgTbl[0].Shared) ||
                     pAE->InterruptType == NVME_INT_TYPE_LINE;
    if (shared) {
        first = 0;
        last = pAE->NumCplIoQCreated;
    } else if (NVMeState(pAE) == NVMeStateReady || NVMeState(pAE) == NVMeStateProbeNamespaces) {
        first = last = messageId < pAE->NumMsgGranted ? pAE->pMsgTbl[messageId].CplQueueNum : 0;
    } else if (NVMeState(pAE) == NVMeStateLearnMapping) {
        first = last = messageId + 1;
    } else {
        first = last = 0;
    }
    BOOLEAN drainedIo = FALSE;
    for (ULONG q = first; q <= last; q++) {
        if (q > pAE->NumCplIoQCreated) {
            continue;
        }
        if (!NVMeDrainQueue(pAE, q, messageId, &completedAny)) {
            return completedAny;
        }
        drainedIo = drainedIo || q != 0;
    }
    // The admin queue shares message 0.
    if (messageId == 0 && drainedIo && first != 0 && pAE->pCplQueueInfo != NULL) {
        NVMeDrainQueue(pAE, 0, messageId, &completedAny);
    }
    return completedAny;
}

void NVMeCompletionDpcRoutine(PSTOR_DPC dpc, PVOID extension, PVOID message, PVOID unused)
{
    UNREFERENCED_PARAMETER(unused);
    PNVMeAdapterExtension pAE = (PNVMeAdapterExtension)extension;
    STOR_LOCK_HANDLE lock;
    if (dpc != NULL) {
        ASSERT(pAE->ntldrDump == FALSE);
        StorPortAcquireSpinLock(pAE, DpcLock, dpc, &lock);
    }
    NVMeDrainMessage(pAE, (ULONG)(ULONG_PTR)message);
    // Looked at before it is cleared: an exchange would write the adapter's line from every processor's
    // DPC, though only a line interrupt ever sets the mark.
    if (__atomic_load_n(&pAE->LineIntMasked, __ATOMIC_RELAXED) &&
        __atomic_exchange_n(&pAE->LineIntMasked, (UCHAR)FALSE, __ATOMIC_RELAXED)) {
        NVMeWriteReg(pAE, NVME_REG_INTMC, 1);
    }
    if (dpc != NULL) {
        StorPortReleaseSpinLock(pAE, &lock);
    }
}

// ---- recovery ----------------------------------------------------------------------------------------
BOOLEAN NVMeResetController(PNVMeAdapterExtension pAE, PVOID srb)
{
    if (pAE->ntldrDump) {
        return TRUE;
    }
    if (!NVMeFlag(&pAE->Ready)) {
        DbgPrint("NVMeResetController: reset called but already pending\n");
        // The running reset completes its own request; a second one is answered here, so that it
        // is not lost.
        if (srb != NULL) {
            NVMeSrbSetSrbStatus(srb, SRB_STATUS_SUCCESS);
            NVMeCompleteRequest(pAE, srb);
        }
        return TRUE;
    }
    StorPortPause(pAE, 0xFFFFFFFF);
    NVMePrint("NVMeResetController: Issue DPC.\n");
    if (StorPortIssueDpc(pAE, &pAE->recoveryDpc, srb, NULL)) {
        NVMeSetFlag(&pAE->Ready, FALSE);
        NVMePrint("NVMeResetController: Issue DPC succeeds.\n");
        return TRUE;
    }
    StorPortResume(pAE);
    return FALSE;
}

static void NVMeReinitializeAdminQueue(PNVMeAdapterExtension pAE)
{
    if (NVMeInitSubQueue(pAE, 0) == STOR_STATUS_SUCCESS && NVMeInitCplQueue(pAE, 0) == STOR_STATUS_SUCCESS &&
        NVMeSetupCmdEntries(pAE, 0) == STOR_STATUS_SUCCESS) {
        NVMeEnableAdapter(pAE);
    }
}

// A controller that cannot be reset is given up: every request it holds fails.
static void NVMeGiveUpController(PNVMeAdapterExtension pAE)
{
    NVMeSetFlag(&pAE->DeviceRemoved, TRUE);
    NVMeFreeExtendedTimer(pAE);
    NVMeDetectPendingCmds(pAE, TRUE, SRB_STATUS_ERROR);
}

// After a reset the controller is given up to 10 ms to settle, checked in short stalls: the StartIo lock
// is held meanwhile, and other processors' submissions wait for it.
static void NVMeSettleAfterReset(PNVMeAdapterExtension pAE)
{
    for (ULONG waitedUs = 0; waitedUs < NVME_RESET_SETTLE_US; waitedUs += NVME_RESET_POLL_US) {
        ULONG csts = NVMeReadReg(pAE, NVME_REG_CSTS);
        if (csts == 0xFFFFFFFF || (csts & NVME_CSTS_RDY) == 0) {
            return;
        }
        StorPortStallExecution(NVME_RESET_POLL_US);
    }
}

void RecoveryDpcRoutine(PSTOR_DPC dpc, PVOID extension, PVOID srb, PVOID unused)
{
    UNREFERENCED_PARAMETER(dpc);
    UNREFERENCED_PARAMETER(unused);
    PNVMeAdapterExtension pAE = (PNVMeAdapterExtension)extension;
    NVMePrint("RecoveryDpcRoutine: Entry\n");
    STOR_LOCK_HANDLE lock;
    StorPortAcquireSpinLock(pAE, StartIoLock, NULL, &lock);
    if (pAE->pSubQueueInfo != NULL && NVMeResetAdapter(pAE)) {
        NVMeSettleAfterReset(pAE);
        StorPortNotification(ResetDetected, pAE);
        NVMeDetectPendingCmds(pAE, TRUE, SRB_STATUS_BUS_RESET);
        StorPortReleaseSpinLock(pAE, &lock);
        NVMeReinitializeAdminQueue(pAE);
        NVMeStartStateMachine(pAE, TRUE, srb);
        return;
    }
    NVMeGiveUpController(pAE);
    StorPortReleaseSpinLock(pAE, &lock);
    NVMeFreeControllerResources(pAE);
    if (srb != NULL) {
        NVMeSrbSetSrbStatus(srb, SRB_STATUS_ERROR);
        NVMeCompleteRequest(pAE, srb);
    }
    StorPortResume(pAE);
}

static BOOLEAN NVMeReinitializePolled(PNVMeAdapterExtension pAE, BOOLEAN underStartIo)
{
    if (pAE->PolledMode) {
        return TRUE;
    }
    pAE->PolledMode = TRUE;
    pAE->PolledUnderStartIo = underStartIo;
    StorPortPause(pAE, 0xFFFFFFFF);
    if (pAE->pSubQueueInfo != NULL && NVMeResetAdapter(pAE)) {
        StorPortNotification(ResetDetected, pAE);
        NVMeDetectPendingCmds(pAE, TRUE, SRB_STATUS_BUS_RESET);
        NVMeReinitializeAdminQueue(pAE);
        NVMeStartStateMachine(pAE, FALSE, NULL);
    } else {
        NVMeGiveUpController(pAE);
        NVMeFreeControllerResources(pAE);
    }
    pAE->PolledMode = FALSE;
    pAE->PolledUnderStartIo = FALSE;
    BOOLEAN ready = NVMeState(pAE) == NVMeStateReady;
    if (ready && !NVMeFlag(&pAE->DeviceRemoved)) {
        NVMeRunning(pAE);
    } else {
        StorPortResume(pAE);
    }
    return ready;
}

BOOLEAN NVMeResetAndReinitialize(PVOID extension) { return NVMeReinitializePolled((PNVMeAdapterExtension)extension, FALSE); }

BOOLEAN NVMeResetAndReinitializeUnderStartIo(PVOID extension)
{
    return NVMeReinitializePolled((PNVMeAdapterExtension)extension, TRUE);
}

static void CheckSurpriseRemovalEx(PVOID extension, PVOID context)
{
    UNREFERENCED_PARAMETER(context);
    CheckSurpriseRemoval(extension);
}

void CheckSurpriseRemoval(PVOID extension)
{
    PNVMeAdapterExtension pAE = (PNVMeAdapterExtension)extension;
    if (NVMeFlag(&pAE->PoweredDown)) {
        return;
    }
    if (NVMeReadReg(pAE, NVME_REG_VS) == 0xFFFFFFFF) {
        NVMeSetFlag(&pAE->DeviceRemoved, TRUE);
        StorPortPause(pAE, 0xFFFFFFFF);
        NVMePrint("CheckSurpriseRemoval: <Info> Device removed with outstanding IO\n");
        NVMeDetectPendingCmds(pAE, TRUE, SRB_STATUS_ERROR);
        // The timer is not requested again; it is freed when the adapter stops, not from inside its own
        // callback.
        NVMeFreeControllerResources(pAE);
        StorPortResume(pAE);
        return;
    }
    if (NVMeState(pAE) == NVMeStateReady && pAE->ExtendedTimer != NULL) {
        StorPortRequestTimer(pAE, pAE->ExtendedTimer, CheckSurpriseRemovalEx, NULL, NVME_REMOVAL_CHECK_US, 0);
    }
}

void NVMeRequestRemovalCheck(PNVMeAdapterExtension pAE)
{
    if (pAE->ExtendedTimer != NULL) {
        StorPortRequestTimer(pAE, pAE->ExtendedTimer, CheckSurpriseRemovalEx, NULL, NVME_REMOVAL_CHECK_US, 0);
    }
}
