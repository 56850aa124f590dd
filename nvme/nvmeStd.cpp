// The NVMe controller driver's StorPort routines: find-adapter, initialise, passive initialisation,
// build-I/O, start-I/O and adapter control. The frame's dispatchers call them for every NVMe adapter.
#include "nvmeSnti.h"

// May stay NULL. Outside dump mode it runs once an initialisation has ended, well or badly; in
// dump mode it runs after the state machine was started, but not when an earlier step failed.
PNVME_POST_INITIALIZE NVMePostInitializeHook = NULL;

// Sets the request's SRB status (a refusal or a success) and completes it.
static void NVMeCompleteWithStatus(PNVMeAdapterExtension pAE, PVOID srb, UCHAR status)
{
    // The status goes in first, because completing the request hands it back to the port and it
    // may not be touched afterwards.
    NVMeSrbSetSrbStatus(srb, status);
    NVMeCompleteRequest(pAE, srb);
}

// ---- find-adapter ------------------------------------------------------------------------------------
BOOLEAN NVMeIsDumpArgument(PCSTR argumentString)
{
    // The match covers the six characters without the terminator, so it is a prefix test: "DUMP=1"
    // and "dump=10" both count as a dump argument.
    static const char kDump[] = "dump=1";
    if (argumentString == NULL) {
        return FALSE;
    }
    for (ULONG i = 0; i < sizeof(kDump) - 1; i++) {
        char c = argumentString[i];
        // Folds ASCII capitals so that the comparison ignores case. A string shorter than the
        // pattern fails at its terminator, which equals no pattern character, so nothing past its
        // end is read.
        if (c >= 'A' && c <= 'Z') {
            c = (char)(c - 'A' + 'a');
        }
        if (c != kDump[i]) {
            return FALSE;
        }
    }
    return TRUE;
}

// Outside crash-dump mode: the registry values, the processor tables, the message and DPC tables and the
// extended timer. FALSE (everything given back) when the tables cannot be built.
static BOOLEAN NVMeFindAdapterResources(PNVMeAdapterExtension pAE, ULONGLONG cap)
{
    NVMeRegistryInfo* info = &pAE->InitInfo;
    NVMeReadRegistry(pAE);
    // The MQES field of CAP is zero-based, so a value of 255 means 256 entries. A larger
    // configured queue is cut to that limit; a smaller one is kept.
    ULONG hwLimit = NVMeCapMqes(cap) + 1;
    if (info->IoQEntries > hwLimit) {
        info->IoQEntries = hwLimit;
        NVMePrint("IO Q size limited by HW to 0x%x\n", hwLimit);
    }
    // Replaces the default size the caller stored, because the registry read may have changed
    // MaxTXSize. It has to follow NVMeReadRegistry.
    pAE->PRPListSize = NVMePrpListBytes(info->MaxTXSize);
    if (!NVMeEnumNumaCores(pAE)) {
        NVMeFreeControllerResources(pAE);
        return FALSE;
    }
    // The tables are sized by NumActiveCores, so they come after the core enumeration.
    pAE->pMsgTbl = (PNVMeMessageEntry)NVMeAllocatePool(pAE, pAE->NumActiveCores * sizeof(NVMeMessageEntry));
    // One DPC more than there are cores, the same count as the queue pairs that
    // NVMePassiveInitialize provides for: 8 cores give 9.
    pAE->NumDpc = pAE->NumActiveCores + 1;
    pAE->pDpcArray = (PSTOR_DPC)NVMeAllocatePool(pAE, pAE->NumDpc * sizeof(STOR_DPC));
    pAE->pMsgTargets = (PGROUP_AFFINITY)NVMeAllocatePool(pAE, pAE->NumActiveCores * sizeof(GROUP_AFFINITY));
    // One test covers all three allocations. If a single one failed, everything taken so far goes
    // back and the adapter is not found.
    if (pAE->pMsgTbl == NULL || pAE->pDpcArray == NULL || pAE->pMsgTargets == NULL) {
        NVMeFreeControllerResources(pAE);
        return FALSE;
    }
    // A missing timer does not fail the find: the pointer is put back to NULL and the adapter is
    // still reported.
    if (StorPortInitializeTimer(pAE, &pAE->ExtendedTimer) != STOR_STATUS_SUCCESS) {
        NVMePrint("---NVMeFindAdapter: <Error> Intialization of timer failed---\n");
        pAE->ExtendedTimer = NULL;
    }
    return TRUE;
}

// What the port learns of the adapter: transfer limits, addressing, DMA, interrupts and queue depths.
static void NVMeFillPortConfiguration(PNVMeAdapterExtension pAE, PPORT_CONFIGURATION_INFORMATION pPCI)
{
    NVMeRegistryInfo* info = &pAE->InitInfo;
    pPCI->MaximumTransferLength = info->MaxTXSize;
    pPCI->NumberOfPhysicalBreaks = info->MaxTXSize / NVME_PAGE_SIZE;
    pPCI->FeatureSupport |= STOR_FEATURE_ATA_PASS_THROUGH;
    pPCI->NumberOfBuses = NVME_MAX_PATHS;
    pPCI->MaximumNumberOfTargets = NVME_TARGETS_PER_PATH;
    pPCI->MaximumNumberOfLogicalUnits = 1;
    pPCI->ResetTargetSupported = TRUE;
    pPCI->ScatterGather = TRUE;
    pPCI->AlignmentMask = NVME_DWORD_ALIGNMENT_MASK;
    pPCI->CachesData = FALSE;
    // Full duplex lets start-I/O and the interrupt routines run at the same time, so state that
    // both use needs its own protection.
    pPCI->SynchronizationModel = StorSynchronizeFullDuplex;
    pPCI->SrbExtensionSize = NVME_SRB_EXTENSION_SIZE;
    // The field tells on entry what the system can do and on return what the driver can do.
    // Without 64-bit support in the system it is left as it came.
    if (pPCI->Dma64BitAddresses & SCSI_DMA64_SYSTEM_SUPPORTED) {
        pPCI->Dma64BitAddresses = SCSI_DMA64_MINIPORT_SUPPORTED;
    }
    // Each message has its own interrupt lock, so NVMeIsrMsix can run for different messages at
    // once on different processors.
    pPCI->InterruptSynchronizationMode = InterruptSynchronizePerMessage;
    pPCI->HwMSInterruptRoutine = NVMeIsrMsix;
    // This asks for the memory that NVMeInitializeDump later takes from DumpRegion, where it
    // asserts the same length.
    pPCI->RequestedDumpBufferSize = DUMP_BUFFER_SIZE;
    pPCI->WmiDataProvider = TRUE;
    pPCI->MaxNumberOfIO = NVME_MAX_OUTSTANDING_IO;
    pPCI->MaxIOsPerLun = NVME_MAX_OUTSTANDING_IO;
    pPCI->InitialLunQueueDepth = NVME_MAX_OUTSTANDING_IO;
    // Kept because the dump initialisation reads the dump region through it.
    pAE->pPCI = pPCI;
}

// Maps the registers, reads the limits from CAP and the configuration, and fills in the port's
// configuration. The order matters: the mapping comes before any register read, the defaults
// before the registry, and the final transfer size before the port is told of it.
ULONG NVMeFindAdapter(PVOID extension, PVOID context, PVOID busInfo, PCHAR argumentString,
                      PPORT_CONFIGURATION_INFORMATION pPCI, PBOOLEAN again)
{
    UNREFERENCED_PARAMETER(context);
    UNREFERENCED_PARAMETER(busInfo);
    UNREFERENCED_PARAMETER(again);
    PNVMeAdapterExtension pAE = (PNVMeAdapterExtension)extension;
    NVMePrint("[!][!] NVME FIND ADAPTER\n");
    // Later code tells from NULL pointers and zero flags what does not exist yet, so the whole
    // extension is cleared before anything is stored in it.
    memset(pAE, 0, sizeof(*pAE));

    if (pPCI->NumberOfAccessRanges == 0 || pPCI->AccessRanges == NULL) {
        return SP_RETURN_NOT_FOUND;
    }
    // The controller's registers are expected in the first access range, and it must be memory,
    // not I/O ports.
    ACCESS_RANGE* range = &(*pPCI->AccessRanges)[0];
    if (!range->RangeInMemory) {
        return SP_RETURN_NOT_FOUND;
    }
    pAE->pCtrlRegister = (PUCHAR)StorPortGetDeviceBase(pAE, pPCI->AdapterInterfaceType, pPCI->SystemIoBusNumber,
                                                       range->RangeStart, range->RangeLength, FALSE);
    if (pAE->pCtrlRegister == NULL) {
        return SP_RETURN_NOT_FOUND;
    }
    NVMePrint("Access Range, VirtualAddr=0x%p.\n", (void*)pAE->pCtrlRegister);
    // The version register does not change while the device is present. NVMePassiveInitialize
    // compares later reads with this value to notice a removal.
    pAE->VsAtFind = NVMeReadReg(pAE, NVME_REG_VS);
    pAE->ntldrDump = NVMeIsDumpArgument(argumentString);

    ULONGLONG cap = NVMeReadCap(pAE);
    ULONG to = NVMeCapTo(cap);
    // CAP.TO counts units of 500 ms and the result is in microseconds: a value of 20 gives 10,000
    // ms, or 10,000,000. Zero is taken as one unit, so the wait is never zero.
    pAE->CapToUs = (to != 0 ? to * NVME_CAP_TO_UNIT_MS : NVME_CAP_TO_UNIT_MS) * 1000;
    // The stride is 4 bytes shifted by DSTRD: 0 gives 4 bytes, 2 gives 16.
    pAE->StrideBytes = 1u << (NVMeCapDstrd(cap) + 2);
    NVMePrint("NVMeFindAdapter: Stride Size set to 0x%x\n", pAE->StrideBytes);
    // Registers up to the doorbells, and the admin and first I/O queue pairs' doorbells.
    if (range->RangeLength < NVME_REG_DOORBELL_BASE + 8 + 4 * pAE->StrideBytes) {
        return SP_RETURN_NOT_FOUND;
    }

    NVMeRegistryInfo* info = &pAE->InitInfo;
    // The defaults must be in place before NVMeFindAdapterResources runs the registry read. Dump
    // mode skips that call and works with them as they are.
    info->Namespaces = DFT_NAMESPACES;
    info->MaxTXSize = DFT_TX_SIZE;
    info->AdQEntries = DFT_AD_QUEUE_ENTRIES;
    info->IoQEntries = DFT_IO_QUEUE_ENTRIES;
    info->IntCoalescingTime = DFT_INT_COALESCING_TIME;
    info->IntCoalescingEntries = DFT_INT_COALESCING_ENTRIES;
    info->PciBusNumber = pPCI->SystemIoBusNumber;
    info->PciSlotNumber = pPCI->SlotNumber;
    pAE->PRPListSize = DFT_PRP_LIST_BYTES;
    if (!pAE->ntldrDump && !NVMeFindAdapterResources(pAE, cap)) {
        return SP_RETURN_NOT_FOUND;
    }
    NVMeFillPortConfiguration(pAE, pPCI);
    NVMeInitWmiContext(pAE);
    KeInitializeSpinLock(&pAE->FreeListLock);
    return SP_RETURN_FOUND;
}

// ---- initialise ------------------------------------------------------------------------------------
static BOOLEAN NVMeAllocateInitBuffers(PNVMeAdapterExtension pAE)
{
    // The three allocations are tested together at the end and nothing is given back here. On
    // FALSE both callers call NVMeFreeControllerResources.
    pAE->pInitSrbExt = (PNVMeSrbExtension)NVMeAllocatePool(pAE, NVME_SRB_EXTENSION_SIZE);
    PUCHAR block = (PUCHAR)NVMeAllocateMem(pAE, NVME_LUN_BLOCK_SIZE, 0);
    pAE->LunExtSize = NVME_LUN_BLOCK_SIZE;
    if (block != NULL) {
        // All LUN extensions lie in one block, so entry 0 is also the block's start address.
        // NVMeBuildIoAdmits takes a NULL entry 0 to mean that no LUN extension exists yet.
        for (ULONG i = 0; i < NVME_MAX_LUNS; i++) {
            pAE->lunExtensions[i] = (PNVMeLunExtension)(block + i * sizeof(NVMeLunExtension));
        }
    }
    pAE->pInitDataBuffer = NVMeAllocateMem(pAE, NVME_PAGE_SIZE, 0);
    return pAE->pInitSrbExt != NULL && block != NULL && pAE->pInitDataBuffer != NULL;
}

static void NVMeCallPostInitialize(PNVMeAdapterExtension pAE)
{
    if (NVMePostInitializeHook != NULL) {
        NVMePostInitializeHook(pAE);
    }
}

// Does the whole initialisation in one call, with one admin and one I/O queue pair and a line
// interrupt. There is no passive step and no wait loop as in NVMePassiveInitialize.
static BOOLEAN NVMeInitializeDump(PNVMeAdapterExtension pAE)
{
    // The region's base is taken once and kept. Setting the offset back to 0 below makes a
    // repeated initialisation use the same region again from its start.
    if (pAE->pDumpBase == NULL) {
        ASSERT(DUMP_BUFFER_SIZE == pAE->pPCI->DumpRegion.Length);
        pAE->pDumpBase = pAE->pPCI->DumpRegion.VirtualBase;
    }
    pAE->DumpOffset = 0;
    // Find-adapter skipped the core enumeration in dump mode, so the counts it would have led to
    // are set by hand.
    pAE->NumActiveCores = 1;
    pAE->InterruptType = NVME_INT_TYPE_LINE;
    pAE->NumIoQGrantedSub = 1;
    pAE->NumIoQGrantedCpl = 1;
    // Two entries each: index 0 for the admin queue and index 1 for the I/O queue.
    pAE->pSubQueueInfo = (PNVMeSubQueueInfo)NVMeAllocatePool(pAE, 2 * sizeof(NVMeSubQueueInfo));
    pAE->pCplQueueInfo = (PNVMeCplQueueInfo)NVMeAllocatePool(pAE, 2 * sizeof(NVMeCplQueueInfo));
    BOOLEAN ok = pAE->pSubQueueInfo != NULL && pAE->pCplQueueInfo != NULL;
    // The loop ends at the first failure, and within a queue each step runs only if the one before
    // it succeeded. With two entries a queue holds one command at a time, since a ring with one
    // free slot counts as full.
    for (ULONG q = 0; ok && q < 2; q++) {
        ok = NVMeAllocQueues(pAE, q, 2, 0) == STOR_STATUS_SUCCESS && NVMeInitSubQueue(pAE, q) == STOR_STATUS_SUCCESS &&
             NVMeInitCplQueue(pAE, q) == STOR_STATUS_SUCCESS && NVMeSetupCmdEntries(pAE, q) == STOR_STATUS_SUCCESS;
    }
    if (ok) {
        pAE->NumSubIoQAllocated = 1;
        pAE->NumCplIoQAllocated = 1;
        // The I/O queue was already allocated in the loop above. The normal path sets this flag to
        // FALSE before its state machine starts.
        pAE->IoQueuesAllocated = TRUE;
        ok = NVMeEnableAdapter(pAE) && NVMeAllocateInitBuffers(pAE);
    }
    if (!ok) {
        NVMeFreeControllerResources(pAE);
        return FALSE;
    }
    NVMeStartStateMachine(pAE, FALSE, NULL);
    NVMeCallPostInitialize(pAE);
    // The state is read straight after the start, so anything but Ready at this point is reported
    // to the port as a failed initialisation.
    return NVMeState(pAE) == NVMeStateReady;
}

// Starts from MSI-X and steps down by what the port grants. No message means a line interrupt, one
// means MSI, and several are told apart by their addresses. NumMsgGranted and the type set here
// are used by the later set-up.
static void NVMeEnumMsiMessages(PNVMeAdapterExtension pAE)
{
    pAE->InterruptType = NVME_INT_TYPE_MSIX;
    NVMePrint("NVMeEnumMsiMessages: NumActiveCores: %u\n", pAE->NumActiveCores);
    ULONG count = pAE->NumActiveCores;
    for (ULONG m = 0; m < pAE->NumActiveCores; m++) {
        MESSAGE_INTERRUPT_INFORMATION info;
        memset(&info, 0, sizeof(info));
        ULONG status = StorPortGetMSIInfo(pAE, m, &info);
        if (status != STOR_STATUS_SUCCESS) {
            NVMePrint("NVMeEnumMsiMessages: StorPortGetMSIInfo failed! MsgID: %u. Status: %u.\n", m, status);
            // Messages 0 .. m - 1 were granted; all of them are used.
            count = m;
            if (m == 0) {
                pAE->InterruptType = NVME_INT_TYPE_LINE;
            }
            break;
        }
        // An entry whose ID differs from its index is not filled in, but it does not lower the
        // count of granted messages.
        if (info.MessageId != m) {
            continue;
        }
        pAE->pMsgTbl[m].MessageId = info.MessageId;
        pAE->pMsgTbl[m].MessageData = info.MessageData;
        pAE->pMsgTbl[m].MessageAddress = (ULONGLONG)info.MessageAddress.QuadPart;
    }
    pAE->NumMsgGranted = count;
    NVMePrint("NVMeEnumMsiMessages: Msg granted=%d\n", count);
    if (count < 2) {
        if (count == 1) {
            pAE->InterruptType = NVME_INT_TYPE_MSI;
        }
        // With fewer than two messages all queues have to share entry 0, whether it stands for a
        // single message or for the line interrupt.
        pAE->pMsgTbl[0].Shared = TRUE;
    } else if (pAE->pMsgTbl[1].MessageAddress == pAE->pMsgTbl[0].MessageAddress) {
        // The messages of plain MSI share one address and differ in their data. Equal addresses in
        // the first two entries are therefore taken as MSI although several messages were granted.
        pAE->InterruptType = NVME_INT_TYPE_MSI;
    }
    NVMePrint("NVMeEnumMsiMessages: {!!!} Shared: %u. InterruptType: %u.\n", pAE->pMsgTbl[0].Shared,
              pAE->InterruptType);
}

// Asks the port which optimisations it supports, then requests a subset of them. PerfOptsActive
// stays FALSE, as NVMeInitialize set it, on the early returns.
static void NVMeInitPerfOpts(PNVMeAdapterExtension pAE)
{
    PERF_CONFIGURATION_DATA data;
    memset(&data, 0, sizeof(data));
    data.Version = STOR_PERF_VERSION;
    data.Size = sizeof(data);
    // TRUE makes this a query: the port fills Flags with what it supports. The later call with
    // FALSE applies the choice.
    ULONG status = StorPortInitializePerfOpts(pAE, TRUE, &data);
    ASSERT(STOR_STATUS_SUCCESS == status);
    // ASSERT does nothing in a free build, so the failure is handled here as well.
    if (status != STOR_STATUS_SUCCESS) {
        return;
    }
    ULONG supported = data.Flags;
    ULONG flags = 0;
    if (supported & STOR_PERF_DPC_REDIRECTION) {
        flags |= STOR_PERF_DPC_REDIRECTION;
    }
    // A message count of zero must rule out the targets, because the last message number below is
    // the count minus one and would wrap around.
    BOOLEAN targets = (supported & STOR_PERF_INTERRUPT_MESSAGE_RANGES) && (supported & STOR_PERF_ADV_CONFIG_LOCALITY) &&
                      pAE->NumMsgGranted != 0;
    if (targets) {
        flags = STOR_PERF_DPC_REDIRECTION | STOR_PERF_INTERRUPT_MESSAGE_RANGES | STOR_PERF_ADV_CONFIG_LOCALITY;
    }
    if (flags == 0) {
        return;
    }
    // The query left its answer in the structure, so it is built anew before it is used as a
    // request.
    memset(&data, 0, sizeof(data));
    data.Version = STOR_PERF_VERSION;
    data.Size = sizeof(data);
    data.Flags = flags;
    if (targets) {
        data.FirstRedirectionMessageNumber = 0;
        // The range includes both ends: with 8 granted messages it runs from 0 to 7. The targets
        // come from the table allocated in find-adapter, which holds one entry per active core.
        data.LastRedirectionMessageNumber = pAE->NumMsgGranted - 1;
        data.MessageTargets = pAE->pMsgTargets;
    }
    status = StorPortInitializePerfOpts(pAE, FALSE, &data);
    ASSERT(STOR_STATUS_SUCCESS == status);
    // Only the message targets let the driver skip learning; DPC redirection alone changes nothing here.
    pAE->PerfOptsActive = status == STOR_STATUS_SUCCESS && targets;
}

// A failed initialisation gets no stop from the port: what find-adapter took goes back here, at passive
// level, and the start fails with it.
static BOOLEAN NVMePassiveInitializeFailed(PVOID extension)
{
    PNVMeAdapterExtension pAE = (PNVMeAdapterExtension)extension;
    NVMeFreeExtendedTimer(pAE);
    NVMeFreeControllerResources(pAE);
    // The state is set before the hook runs, so that whoever is called there already sees the
    // failure.
    NVMeSetState(pAE, NVMeStateFailed);
    NVMeCallPostInitialize(pAE);
    return FALSE;
}

// HwInitialize runs at device IRQL, where nothing may be given back: the passive initialisation the port
// runs next does it. The dump stack has no passive step and gives nothing back (its memory is the dump
// region).
static BOOLEAN NVMeInitializeFailed(PNVMeAdapterExtension pAE)
{
    if (pAE->ntldrDump) {
        return FALSE;
    }
    StorPortEnablePassiveInitialization(pAE, NVMePassiveInitializeFailed);
    // TRUE although the start has failed: the port must go on to the passive routine, which cleans
    // up and returns the FALSE that ends the start.
    return TRUE;
}

// Brings a running controller to a stop, forgets the old buffers and then splits: dump mode
// finishes at once, while the normal path prepares the interrupts and leaves the rest to
// NVMePassiveInitialize, because pool and long waits do not belong at device IRQL.
BOOLEAN NVMeInitialize(PVOID extension)
{
    PNVMeAdapterExtension pAE = (PNVMeAdapterExtension)extension;
    pAE->PerfOptsActive = FALSE;
    ULONG cc = NVMeReadReg(pAE, NVME_REG_CC);
    // The controller may still be enabled from an earlier use. EN may be cleared only after RDY
    // has become 1, and the controller has stopped only when RDY is back at 0, hence the two
    // waits.
    if (cc & NVME_CC_EN) {
        NVMePrint("NVMeInitialize:  EN already set, wait for RDY...\n");
        if (!NVMeWaitForReady(pAE, 1)) {
            return NVMeInitializeFailed(pAE);
        }
        NVMePrint("NVMeInitialize:  Clearing EN...\n");
        // Clears the enable bit alone and writes the other configuration bits back as they were
        // read.
        NVMeWriteReg(pAE, NVME_REG_CC, cc & ~NVME_CC_EN);
        if (!NVMeWaitForReady(pAE, 0)) {
            return NVMeInitializeFailed(pAE);
        }
    }
    // These pointers are reset before anything is allocated, so a later failure or an early
    // request does not take an old value for a live buffer.
    pAE->pInitSrbExt = NULL;
    pAE->lunExtensions[0] = NULL;
    pAE->pSubQueueInfo = NULL;
    pAE->pCplQueueInfo = NULL;
    if (pAE->ntldrDump) {
        return NVMeInitializeDump(pAE);
    }
    // This must come before NVMeInitPerfOpts, which needs the number of granted messages.
    NVMeEnumMsiMessages(pAE);
    NVMeInitPerfOpts(pAE);
    StorPortEnablePassiveInitialization(pAE, NVMePassiveInitialize);
    return TRUE;
}

// Allocates the admin queue and the working buffers, readies the DPCs, starts the state machine
// and then polls until it is ready, has failed or takes too long. Each way out after the hook's
// call reports the result to the port.
BOOLEAN NVMePassiveInitialize(PVOID extension)
{
    PNVMeAdapterExtension pAE = (PNVMeAdapterExtension)extension;
    // Queue 0 is the admin queue and each active core can have one I/O queue: 8 cores need 9
    // entries.
    ULONG queues = pAE->NumActiveCores + 1;
    pAE->pSubQueueInfo = (PNVMeSubQueueInfo)NVMeAllocatePool(pAE, queues * sizeof(NVMeSubQueueInfo));
    pAE->pCplQueueInfo = (PNVMeCplQueueInfo)NVMeAllocatePool(pAE, queues * sizeof(NVMeCplQueueInfo));
    // The terms are evaluated from left to right and stop at the first failure, so the queue
    // set-up never sees a missing table. Queues other than the admin queue are not allocated here.
    BOOLEAN ok = pAE->pSubQueueInfo != NULL && pAE->pCplQueueInfo != NULL &&
                 NVMeAllocQueues(pAE, 0, pAE->InitInfo.AdQEntries, 0) == STOR_STATUS_SUCCESS &&
                 NVMeInitAdminQueue(pAE) == STOR_STATUS_SUCCESS && NVMeAllocateInitBuffers(pAE);
    if (!ok) {
        NVMeFreeControllerResources(pAE);
        // Its initialisation has ended too: whoever follows the controllers learns that it failed.
        NVMeSetState(pAE, NVMeStateFailed);
        NVMeCallPostInitialize(pAE);
        return FALSE;
    }
    // The DPCs have to be initialised before the state machine starts, since its first commands
    // can already lead to interrupts that queue them.
    StorPortInitializeDpc(pAE, &pAE->freeBufferDpc, NVMeFreeDataBufferDpcRoutine);
    StorPortInitializeDpc(pAE, &pAE->recoveryDpc, RecoveryDpcRoutine);
    for (ULONG i = 0; i < pAE->NumDpc; i++) {
        StorPortInitializeDpc(pAE, &pAE->pDpcArray[i], NVMeCompletionDpcRoutine);
    }
    // The state machine's marks are reset before it starts. Ready above all must be FALSE, or the
    // loop below would end at once on an old value.
    NVMeSetFlag(&pAE->Ready, FALSE);
    pAE->IoQueuesAllocated = FALSE;
    pAE->MsgsMapped = FALSE;
    pAE->LearningIndex = 0;
    pAE->ProbeDone = FALSE;
    pAE->ProbeIndex = 0;
    NVMeStartStateMachine(pAE, FALSE, NULL);

    ULONG elapsedUs = 0;
    // The controller's own time limit plus five seconds for the rest of the start: a limit of 500
    // ms gives 5.5 seconds in all.
    ULONG limitUs = pAE->CapToUs + 5000000;
    // Ready means the ready step has run (the flag), not only that the last command completed.
    while (!NVMeFlag(&pAE->Ready) && NVMeState(pAE) != NVMeStateFailed) {
        // Five stalls of 999 microseconds make one pass of about 5 ms, with each single stall kept
        // under a millisecond.
        for (int i = 0; i < 5; i++) {
            StorPortStallExecution(999);
        }
        ULONG vs = NVMeReadReg(pAE, NVME_REG_VS);
        elapsedUs += NVME_STATE_PERIOD_US;
        // A removed device reads as all ones, so its version no longer equals the one saved at
        // find time. That ends the wait at once instead of at the time limit.
        if (elapsedUs > limitUs || vs != pAE->VsAtFind) {
            NVMeFreeExtendedTimer(pAE);
            // The state becomes Ready even though the start failed; DeviceRemoved is what marks
            // the failure. BuildIo tests that flag first and refuses requests other than the
            // removal.
            NVMeSetState(pAE, NVMeStateReady);
            NVMeSetFlag(&pAE->DeviceRemoved, TRUE);
            // The machine may never run its last step now: the frame's timer must not wait for it.
            NVMeGiveTimerBack(pAE);
            NVMePrint("NVMePassiveInitialize: <Error> State machine timeout or device removed during"
                      "                           controller initialization\n");
            break;
        }
    }
    NVMeCallPostInitialize(pAE);
    // Both tests are needed, because the timeout path above leaves the state at Ready.
    return NVMeState(pAE) == NVMeStateReady && !NVMeFlag(&pAE->DeviceRemoved);
}

// ---- build-I/O -------------------------------------------------------------------------------------
void NVMeInitSrbExtension(PNVMeSrbExtension pSrbExt, PNVMeAdapterExtension pAE, PVOID srb)
{
    memset(pSrbExt->virtStorHeader, 0, sizeof(pSrbExt->virtStorHeader));
    // Clears from onAdminQueue to the end of the structure, so the order of the fields matters: a
    // field placed before onAdminQueue, other than virtStorHeader, keeps its old content.
    memset(&pSrbExt->onAdminQueue, 0, sizeof(*pSrbExt) - offsetof(NVMeSrbExtension, onAdminQueue));
    // Stored after the clearing, which could otherwise wipe them.
    pSrbExt->pNvmeDevExt = pAE;
    pSrbExt->pSrb = srb;
}

// Used to hold back reads and writes during a format. Commands with other opcodes are not stopped
// by that test.
static BOOLEAN NVMeIsReadWrite(UCHAR opcode)
{
    return opcode == SCSIOP_READ6 || opcode == SCSIOP_WRITE6 || opcode == SCSIOP_READ || opcode == SCSIOP_WRITE ||
           opcode == SCSIOP_READ12 || opcode == SCSIOP_WRITE12 || opcode == SCSIOP_READ16 || opcode == SCSIOP_WRITE16;
}

// Returns FALSE on every path: a PnP request is answered here and never goes on to start-I/O.
// Requests for the adapter end in a stop of the controller; for a unit, only the capabilities
// query is served.
static BOOLEAN NVMeBuildIoPnp(PNVMeAdapterExtension pAE, PVOID srb)
{
    ULONG flags;
    ULONG action;
    if (SrbIsExtended(srb)) {
        // An extended request carries its PnP fields in a separate data block, which may be
        // absent. The older form has them in the request itself.
        PSRBEX_DATA_PNP pnp = (PSRBEX_DATA_PNP)SrbGetSrbExDataByType((PSTORAGE_REQUEST_BLOCK)srb, SrbExDataTypePnP);
        if (pnp == NULL) {
            NVMeCompleteWithStatus(pAE, srb, SRB_STATUS_INVALID_REQUEST);
            return FALSE;
        }
        flags = pnp->SrbPnPFlags;
        action = pnp->PnPAction;
    } else {
        PSCSI_PNP_REQUEST_BLOCK pnp = (PSCSI_PNP_REQUEST_BLOCK)srb;
        flags = pnp->SrbPnPFlags;
        action = pnp->PnPAction;
    }
    NVMePrint("BuildIo: SRB_FUNCTION_PNP\n");
    if (flags & SRB_PNP_FLAGS_ADAPTER_REQUEST) {
        // A PnP stop gives the controller up as a removal does: the port starts it anew, if ever.
        if (action != StorRemoveDevice && action != StorSurpriseRemoval && action != StorStopDevice) {
            NVMeCompleteWithStatus(pAE, srb, SRB_STATUS_INVALID_REQUEST);
            return FALSE;
        }
        // The timer goes before the controller stops, so that it does not fire into structures
        // that are being taken down. The dump path has neither timer nor lock.
        if (!pAE->ntldrDump) {
            NVMeFreeExtendedTimer(pAE);
        }
        // Build-I/O holds no lock: the StartIo lock keeps the layer's direct submissions out while the
        // controller stops and its queues go.
        STOR_LOCK_HANDLE lock;
        if (!pAE->ntldrDump) {
            StorPortAcquireSpinLock(pAE, StartIoLock, NULL, &lock);
        }
        // TRUE, unlike the call for ScsiStopAdapter, because memory can be given back at this
        // point.
        NVMeStopController(pAE, TRUE);
        if (!pAE->ntldrDump) {
            StorPortReleaseSpinLock(pAE, &lock);
        }
        // Completed only after the lock is released and the controller has stopped.
        NVMeCompleteWithStatus(pAE, srb, SRB_STATUS_SUCCESS);
        return FALSE;
    }
    // The buffer must hold the whole structure before the copies below touch it.
    if (action != StorQueryCapabilities || NVMeSrbGetDataTransferLength(srb) < sizeof(STOR_DEVICE_CAPABILITIES) ||
        NVMeSrbGetDataBuffer(srb) == NULL) {
        NVMeCompleteWithStatus(pAE, srb, SRB_STATUS_INVALID_REQUEST);
        return FALSE;
    }
    PUCHAR caps = (PUCHAR)NVMeSrbGetDataBuffer(srb);
    USHORT version = 0;
    // The fields are copied by byte offset: the version at 0 is set to 0, and the flags at 4 are
    // read, changed and written back. Flag bits outside the mask keep the value the port gave
    // them.
    memcpy(caps, &version, sizeof(version));
    ULONG capFlags;
    memcpy(&capFlags, caps + 4, sizeof(capFlags));
    capFlags &= ~NVME_CAPABILITY_FLAGS_CLEARED;
    memcpy(caps + 4, &capFlags, sizeof(capFlags));
    NVMeSrbSetSrbStatus(srb, SRB_STATUS_SUCCESS);
    StorPortNotification(RequestComplete, pAE, srb);
    return FALSE;
}

static BOOLEAN NVMeBuildIoControl(PNVMeAdapterExtension pAE, PVOID srb, PNVMeSrbExtension pSrbExt)
{
    PSRB_IO_CONTROL ioctl = (PSRB_IO_CONTROL)NVMeSrbGetDataBuffer(srb);
    // The header must fit in the buffer before its signature and control code are read.
    if (ioctl == NULL || NVMeSrbGetDataTransferLength(srb) < sizeof(SRB_IO_CONTROL)) {
        NVMeCompleteWithStatus(pAE, srb, SRB_STATUS_INVALID_REQUEST);
        return FALSE;
    }
    NVMeInitSrbExtension(pSrbExt, pAE, srb);
    // The signature is eight bytes with no terminator of its own, so the ninth byte is added for
    // printing.
    char signature[9];
    memcpy(signature, ioctl->Signature, 8);
    signature[8] = 0;
    NVMePrint("NVMeProcessIoctl: Code = 0x%x, Signature = 0x%s\n", ioctl->ControlCode, signature);
    // TRUE sends the request on to start-I/O, where NVMeStartIoProcessIoctl takes it up. On FALSE
    // it is completed as it stands, with no status set here.
    if (NVMeProcessIoctl(pAE, srb)) {
        return TRUE;
    }
    NVMeCompleteRequest(pAE, srb);
    return FALSE;
}

// The checks every request passes before its function is looked at; FALSE when the request was answered.
static BOOLEAN NVMeBuildIoAdmits(PNVMeAdapterExtension pAE, PVOID srb, PNVMeSrbExtension pSrbExt, ULONG function)
{
    UCHAR path = NVMeSrbGetPathId(srb);
    UCHAR target = NVMeSrbGetTargetId(srb);
    UCHAR lun = NVMeSrbGetLun(srb);
    // The adapter shows one path and one target, so units differ by LUN alone. The range check on
    // the LUN also protects the index into lunExtensions below.
    if (path != 0 || target != 0 || pAE->lunExtensions[0] == NULL || lun >= NVME_MAX_LUNS || pSrbExt == NULL) {
        NVMeCompleteWithStatus(pAE, srb, SRB_STATUS_INVALID_REQUEST);
        return FALSE;
    }
    // A controller that is still coming up (or being reset) answers busy, so StorPort retries. Power
    // requests and the removal (a powered-down controller is removed too) are taken in any state.
    if (function != SRB_FUNCTION_POWER && function != SRB_FUNCTION_PNP &&
        (NVMeState(pAE) != NVMeStateReady || !NVMeFlag(&pAE->Ready))) {
        NVMeCompleteWithStatus(pAE, srb, SRB_STATUS_BUSY);
        return FALSE;
    }
    PNVMeLunExtension slot = pAE->lunExtensions[lun];
    if (NVMeState(pAE) != NVMeStateReady && slot->slotState != LUN_VISIBLE && function != SRB_FUNCTION_IO_CONTROL) {
        NVMeCompleteWithStatus(pAE, srb, SRB_STATUS_INVALID_REQUEST);
        return FALSE;
    }
    // A numeric test that turns away the codes above PnP. Unsupported codes below it get through
    // and meet the default case in BuildIo.
    if (function > SRB_FUNCTION_PNP) {
        NVMePrint("BuildIo: Unsupported SRB Function = 0x%x\n", function);
        NVMeCompleteWithStatus(pAE, srb, SRB_STATUS_INVALID_REQUEST);
        return FALSE;
    }
    return TRUE;
}

static BOOLEAN NVMeBuildIoScsi(PNVMeAdapterExtension pAE, PVOID srb, PNVMeSrbExtension pSrbExt)
{
    PUCHAR cdb = NVMeSrbGetCdb(srb, NULL);
    // While a format is under way, reads and writes are refused for the unit being formatted, or
    // for every unit if the format covers all namespaces. Other commands are still translated.
    if (pAE->FormatState != NVMeFormatIdle && cdb != NULL && NVMeIsReadWrite(cdb[0]) &&
        (pAE->AllNamespaces || NVMeSrbGetLun(srb) == pAE->HiddenSlot)) {
        NVMeCompleteWithStatus(pAE, srb, SRB_STATUS_INVALID_REQUEST);
        return FALSE;
    }
    NVMePrint("BuildIo: SRB_FUNCTION_EXECUTE_SCSI\n");
    // Must precede the translation, since it would erase a command already built in the extension.
    NVMeInitSrbExtension(pSrbExt, pAE, srb);
    SntiResult result = SntiTranslateCommand(pAE, srb);
    if (result == SNTI_COMMAND_BUILT) {
        return TRUE;
    }
    // The translation has answered the request itself, so it is completed with the status already
    // stored in it.
    if (result == SNTI_COMPLETED || (result >= SNTI_CHECK_CONDITION && result <= SNTI_LAST_COMPLETED_RESULT)) {
        NVMeCompleteRequest(pAE, srb);
        return FALSE;
    }
    if (SrbIsExtended(srb)) {
        NVMeSrbSetScsiStatus(srb, SCSISTAT_CHECK_CONDITION);
    }
    // Any result not handled above becomes a plain error, so that the request is answered in every
    // case.
    NVMeCompleteWithStatus(pAE, srb, SRB_STATUS_ERROR);
    return FALSE;
}

// TRUE passes the request on to NVMeStartIo; FALSE means it has been answered here and may no
// longer be touched. Removal of the device is tested first, then the common checks, then the
// function.
BOOLEAN BuildIo(PVOID extension, PVOID srb)
{
    PNVMeAdapterExtension pAE = (PNVMeAdapterExtension)extension;
    PNVMeSrbExtension pSrbExt = (PNVMeSrbExtension)NVMeSrbGetSrbExtension(srb);
    ULONG function = NVMeSrbGetFunction(srb);
    if (pSrbExt != NULL) {
        // Cleared for every request, so that values from an earlier use of the same extension
        // cannot be taken for this one's.
        pSrbExt->virtualCompletionRoutine = NULL;
        pSrbExt->virtualSgList = NULL;
    }
    if (NVMeFlag(&pAE->DeviceRemoved)) {
        // The removal of a controller that is gone (or stopped answering) still gives its memory back.
        if (function == SRB_FUNCTION_PNP && pSrbExt != NULL) {
            return NVMeBuildIoPnp(pAE, srb);
        }
        NVMeCompleteWithStatus(pAE, srb, SRB_STATUS_ERROR);
        NVMePrint("BuildIo: <Error> NO DEVICE\n");
        return FALSE;
    }
    if (!NVMeBuildIoAdmits(pAE, srb, pSrbExt, function)) {
        return FALSE;
    }
    switch (function) {
    case SRB_FUNCTION_EXECUTE_SCSI:
        return NVMeBuildIoScsi(pAE, srb, pSrbExt);
    case SRB_FUNCTION_IO_CONTROL:
        return NVMeBuildIoControl(pAE, srb, pSrbExt);
    case SRB_FUNCTION_SHUTDOWN:
        NVMePrint("BuildIo: SRB_FUNCTION_SHUTDOWN\n");
        // From here on NVMeStartIo answers busy, so no new command reaches the controller.
        NVMeSetFlag(&pAE->PoweredDown, TRUE);
        if (!pAE->ntldrDump) {
            NVMeFreeExtendedTimer(pAE);
        }
        NVMeCompleteWithStatus(pAE, srb, SRB_STATUS_SUCCESS);
        return FALSE;
    case SRB_FUNCTION_FLUSH:
        NVMePrint("BuildIo: SRB_FUNCTION_FLUSH\n");
        NVMeCompleteWithStatus(pAE, srb, SRB_STATUS_SUCCESS);
        return FALSE;
    case SRB_FUNCTION_ABORT_COMMAND:
        // NVMeStartAbort builds the admin command in this extension, so it must start out clean.
        NVMeInitSrbExtension(pSrbExt, pAE, srb);
        return TRUE;
    case SRB_FUNCTION_RESET_BUS:
    case SRB_FUNCTION_RESET_DEVICE:
    case SRB_FUNCTION_RESET_LOGICAL_UNIT:
        return TRUE;
    case SRB_FUNCTION_POWER:
        NVMePrint("BuildIo: SRB_FUNCTION_POWER\n");
        return TRUE;
    case SRB_FUNCTION_PNP:
        return NVMeBuildIoPnp(pAE, srb);
    default:
        NVMePrint("BuildIo: Unsupported SRB Function = 0x%x\n", function);
        NVMeCompleteWithStatus(pAE, srb, SRB_STATUS_INVALID_REQUEST);
        return FALSE;
    }
}

// ---- start-I/O -------------------------------------------------------------------------------------
// The request an abort request names (its NextSrb).
static PVOID NVMeAbortTarget(PVOID srb)
{
    return SrbIsExtended(srb) ? (PVOID)((PSTORAGE_REQUEST_BLOCK)srb)->NextSrb : (PVOID)((PSCSI_REQUEST_BLOCK)srb)->NextSrb;
}

// Looks through the pending commands of all queues for the one that belongs to the victim and
// sends an NVMe Abort for it on the admin queue. The abort request stays open until that command
// completes.
static void NVMeStartAbort(PNVMeAdapterExtension pAE, PVOID srb, PNVMeSrbExtension pSrbExt)
{
    if (pAE->pSubQueueInfo == NULL) {
        NVMeCompleteWithStatus(pAE, srb, SRB_STATUS_ERROR);
        return;
    }
    pSrbExt->abortsIssued = 0;
    pSrbExt->abortsOutstanding = 0;
    pSrbExt->abortsFailed = 0;
    PVOID victim = NVMeAbortTarget(srb);
    // Queue 0 is the admin queue, so the bound is inclusive: with 3 I/O queues created, indexes 0
    // to 3 are searched.
    for (ULONG q = 0; victim != NULL && q <= pAE->NumSubIoQCreated; q++) {
        PNVMeSubQueueInfo sq = &pAE->pSubQueueInfo[q];
        for (ULONG i = 0; sq->pCmdEntry != NULL && i < sq->SubQEntries; i++) {
            PNVMeCmdEntry entry = &sq->pCmdEntry[i];
            // The context is tested before its request is read, because an entry can be pending
            // without one.
            if (!entry->Pending || entry->Context == NULL || entry->Context->pSrb != victim) {
                continue;
            }
            // Marked before the abort is submitted, so the mark is there however soon the victim
            // completes.
            entry->Context->aborted = TRUE;
            pSrbExt->abortsOutstanding++;
            pSrbExt->abortsIssued++;
            memset(&pSrbExt->command, 0, sizeof(pSrbExt->command));
            pSrbExt->command.OPC = NVME_ADMIN_ABORT;
            // The low half holds the submission queue's ID and the high half the command's ID:
            // command 5 on queue 2 gives 0x00050002.
            pSrbExt->command.CDW10 = sq->SubQueueID | ((ULONG)entry->CmdId << 16);
            pSrbExt->onAdminQueue = TRUE;
            pSrbExt->completionRoutine = NULL;
            // A submission that fails has already answered the abort request (busy or error); the
            // request is StorPort's again and is not touched.
            NVMeSubmitCommand(pAE, pSrbExt, FALSE, FALSE);
            return;
        }
    }
    // No pending command belongs to the victim, for instance because it has already completed, or
    // no victim was named.
    NVMeCompleteWithStatus(pAE, srb, SRB_STATUS_ERROR);
}

// Returns TRUE in every case; the outcome is told through the request's status. Readiness is
// tested before power, and both before the function is looked at.
BOOLEAN NVMeStartIo(PVOID extension, PVOID srb)
{
    PNVMeAdapterExtension pAE = (PNVMeAdapterExtension)extension;
    PNVMeSrbExtension pSrbExt = (PNVMeSrbExtension)NVMeSrbGetSrbExtension(srb);
    ULONG function = NVMeSrbGetFunction(srb);
    if (!NVMeFlag(&pAE->Ready) || pAE->pSubQueueInfo == NULL) {
        // All ones from the version register mean the device is gone, so the timer is given up
        // too. Otherwise the timer stays and only this request fails.
        if (NVMeReadReg(pAE, NVME_REG_VS) == 0xFFFFFFFF) {
            NVMeFreeExtendedTimer(pAE);
        }
        NVMeCompleteWithStatus(pAE, srb, SRB_STATUS_NO_DEVICE);
        return TRUE;
    }
    // Powered down, or its queues being made again after the power comes back: a command written now would
    // be lost with the old queues. StorPort holds its own requests meanwhile; one that reaches the adapter
    // past it (the tiered-drive layer's direct commands to a member) is answered busy, to be sent again.
    if (NVMeFlag(&pAE->PoweredDown) || pAE->PolledMode) {
        NVMeCompleteWithStatus(pAE, srb, SRB_STATUS_BUSY);
        return TRUE;
    }
    switch (function) {
    case SRB_FUNCTION_EXECUTE_SCSI: {
        UCHAR status = NVMeSrbGetSrbStatus(srb);
        if (pAE->ntldrDump && !pSrbExt->onAdminQueue && status == SRB_STATUS_SUCCESS) {
            break;
        }
        // Only a request whose translation built a command is submitted; any other keeps the status
        // its translation set.
        if (status != SRB_STATUS_PENDING) {
            NVMeCompleteRequest(pAE, srb);
            break;
        }
        // The third argument is the reverse of onAdminQueue, which the translation set;
        // NVMeStartAbort passes FALSE for its admin command.
        NVMeSubmitCommand(pAE, pSrbExt, !pSrbExt->onAdminQueue, FALSE);
        break;
    }
    case SRB_FUNCTION_IO_CONTROL:
        NVMeStartIoProcessIoctl(pAE, srb);
        break;
    case SRB_FUNCTION_ABORT_COMMAND:
        NVMeStartAbort(pAE, srb, pSrbExt);
        break;
    case SRB_FUNCTION_RESET_BUS:
    case SRB_FUNCTION_RESET_DEVICE:
    case SRB_FUNCTION_RESET_LOGICAL_UNIT:
        // On success the request is not completed here, as it was handed to the reset. Only a
        // reset that could not be started is answered at once.
        if (!NVMeResetController(pAE, srb)) {
            NVMeCompleteWithStatus(pAE, srb, SRB_STATUS_ERROR);
        }
        break;
    case SRB_FUNCTION_WMI:
        NVMePrint("NVMeStartIo: SRB_FUNCTION_WMI\n");
        DispatchWmi(pAE, srb);
        NVMeCompleteRequest(pAE, srb);
        break;
    case SRB_FUNCTION_POWER:
        NVMePrint("NVMeStartIo: SRB_FUNCTION_POWER");
        // Set before the power handler runs, so that a status the handler stores is not
        // overwritten.
        NVMeSrbSetSrbStatus(srb, SRB_STATUS_SUCCESS);
        NVMeSrbPowerHandler(pAE, srb);
        NVMeCompleteRequest(pAE, srb);
        break;
    default:
        NVMeCompleteWithStatus(pAE, srb, SRB_STATUS_INVALID_REQUEST);
        break;
    }
    return TRUE;
}

// ---- adapter control -------------------------------------------------------------------------------
SCSI_ADAPTER_CONTROL_STATUS NVMeAdapterControl(PVOID extension, SCSI_ADAPTER_CONTROL_TYPE controlType, PVOID parameters)
{
    PNVMeAdapterExtension pAE = (PNVMeAdapterExtension)extension;
    NVMePrint("NVMeAdapterControl: ControlType: %u.\n", (ULONG)controlType);
    switch (controlType) {
    case ScsiQuerySupportedControlTypes: {
        PSCSI_SUPPORTED_CONTROL_TYPE_LIST list = (PSCSI_SUPPORTED_CONTROL_TYPE_LIST)parameters;
        static const ULONG kSupported[] = {ScsiQuerySupportedControlTypes, ScsiStopAdapter, ScsiRestartAdapter,
                                           ScsiAdapterPower};
        for (ULONG i = 0; i < ARRAYSIZE(kSupported); i++) {
            // The port's list has MaxControlType entries, so a type at or beyond that index must
            // not be written. Entries for types not listed are left alone.
            if (kSupported[i] < list->MaxControlType) {
                list->SupportedTypeList[kSupported[i]] = TRUE;
            }
        }
        return ScsiAdapterControlSuccess;
    }
    case ScsiStopAdapter:
        NVMePrint("NVMeAdapterControl: ScsiStopAdapter\n");
        NVMeFreeExtendedTimer(pAE);
        // At device IRQL under the interrupt lock: the StartIo lock cannot be taken here, and pool cannot be
        // given back. The adapter's PnP request has done both where one came; this stops whatever is left.
        NVMeStopController(pAE, FALSE);
        return ScsiAdapterControlSuccess;
    case ScsiRestartAdapter:
        NVMePrint("NVMeAdapterControl: ScsiRestartAdapter\n");
        NvmeAdapterControlPowerUp(pAE, FALSE);
        return ScsiAdapterControlSuccess;
    case ScsiAdapterPower: {
        PSTOR_ADAPTER_CONTROL_POWER power = (PSTOR_ADAPTER_CONTROL_POWER)parameters;
        // Both stop the controller and end what it holds: under the StartIo lock, which keeps the layer's
        // direct submissions out meanwhile.
        STOR_LOCK_HANDLE lock;
        // The decision depends on the power state and the action. An outcome other than the three
        // below needs no work and still counts as success.
        switch (NVMePowerDecision(pAE, power->PowerState, power->PowerAction, TRUE)) {
        case NVME_POWER_SHUTDOWN:
            StorPortAcquireSpinLock(pAE, StartIoLock, NULL, &lock);
            NVMeNormalShutdown(pAE);
            StorPortReleaseSpinLock(pAE, &lock);
            break;
        case NVME_POWER_DOWN:
            // The pause comes before the lock and the power-down, so the port holds back its
            // requests while the controller goes down. The largest possible timeout keeps the
            // pause from running out by itself.
            StorPortPause(pAE, 0xFFFFFFFF);
            StorPortAcquireSpinLock(pAE, StartIoLock, NULL, &lock);
            NvmeAdapterControlPowerDown(pAE);
            StorPortReleaseSpinLock(pAE, &lock);
            break;
        case NVME_POWER_UP:
            NvmeAdapterControlPowerUp(pAE, FALSE);
            break;
        default:
            break;
        }
        return ScsiAdapterControlSuccess;
    }
    default:
        return ScsiAdapterControlUnsuccessful;
    }
}
