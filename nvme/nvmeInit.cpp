// Controller resources: memory (StorPort's, or the crash-dump region), NUMA and processor tables, the
// admin and I/O queue pairs, the registry values, and the controller's reset and enable sequences.
#include "nvmeStd.h"

// ---- memory and addresses --------------------------------------------------------------------------
ULONGLONG NVMeGetPhysAddr(PNVMeAdapterExtension pAE, PVOID va)
{
    ULONGLONG pa;
    if (pAE->ntldrDump) {
        pa = (ULONGLONG)MmGetPhysicalAddress(va).QuadPart;
    } else {
        // StorPort reports here how many bytes from va are physically contiguous. The count is
        // dropped, so a caller that hands the address to the controller must know from the
        // allocation that the block is contiguous.
        ULONG length = 0;
        pa = (ULONGLONG)StorPortGetPhysicalAddress(pAE, NULL, va, &length).QuadPart;
    }
    // Zero is logged and still returned. NVMeInitSubQueue and NVMeInitCplQueue test for it and
    // refuse to set up a ring they cannot address.
    if (pa == 0) {
        NVMePrint("NVMeGetPhysAddr: <Error> Invalid phys addr.\n");
    }
    return pa;
}

// Crash-dump mode: memory is carved from the one dump region and never given back. Every block starts
// on a page, since rings and PRP lists need 4 KiB alignment.
static PVOID NVMeCarveDumpRegion(PNVMeAdapterExtension pAE, ULONG size)
{
    // With 4 KiB pages, a DumpOffset of 0x1010 becomes 0x2000. Only the offset is rounded, so the
    // block is page aligned only if pDumpBase is.
    ULONG offset = (pAE->DumpOffset + NVME_PAGE_SIZE - 1) & ~(ULONG)(NVME_PAGE_SIZE - 1);
    // The offset is compared first, because otherwise the subtraction could wrap and let an
    // oversized request through. A refused request leaves DumpOffset as it was, so a smaller one
    // may still fit.
    if (pAE->pDumpBase == NULL || offset > DUMP_BUFFER_SIZE || size > DUMP_BUFFER_SIZE - offset) {
        NVMePrint("Unable to allocate %d bytes at DumpBuffer offset %d.\n", size, pAE->DumpOffset);
        return NULL;
    }
    PVOID va = pAE->pDumpBase + offset;
    pAE->DumpOffset = offset + size;
    memset(va, 0, size);
    return va;
}

// Returns zeroed, physically contiguous cached memory, or NULL. The wanted node is tried first and
// then any node, so a caller cannot rely on the block being local. The caller keeps the size,
// since NVMeFreeMem needs it again.
PVOID NVMeAllocateMem(PNVMeAdapterExtension pAE, ULONG size, ULONG node)
{
    if (pAE->ntldrDump) {
        return NVMeCarveDumpRegion(pAE, size);
    }
    PHYSICAL_ADDRESS low, high, boundary;
    // Any physical address will do, and a boundary of zero means that the block may cross any.
    low.QuadPart = 0;
    high.QuadPart = (LONGLONG)-1;
    boundary.QuadPart = 0;
    PVOID va = NULL;
    ULONG status = StorPortAllocateContiguousMemorySpecifyCacheNode(pAE, size, low, high, boundary, MmCached, node,
                                                                     &va);
    if (status != STOR_STATUS_SUCCESS || va == NULL) {
        NVMePrint("NVMeAllocateMem: Failure from node=%d, sts=0x%x\n", node, status);
        va = NULL;
        status = StorPortAllocateContiguousMemorySpecifyCacheNode(pAE, size, low, high, boundary, MmCached,
                                                                 MM_ANY_NODE_OK, &va);
        if (status != STOR_STATUS_SUCCESS || va == NULL) {
            NVMePrint("NVMeAllocateMem: Failure from Node 0, sts=0x%x\n", status);
            return NULL;
        }
    }
    NVMePrint("NVMeAllocateMem: Succeeded!\n");
    memset(va, 0, size);
    return va;
}

// The size must be the one given to NVMeAllocateMem, which is why the queue records keep
// QueueAllocSize and PrpListAllocSize beside their pointers. NULL is accepted, so release paths
// need not check what was allocated.
void NVMeFreeMem(PNVMeAdapterExtension pAE, PVOID va, ULONG size)
{
    if (va == NULL || pAE->ntldrDump) {
        return;
    }
    StorPortFreeContiguousMemorySpecifyCache(pAE, va, size, MmCached);
}

// For tables that only the processor reads, with no promise of physical contiguity. In dump mode
// even a table of a few bytes moves the next block to a new page, so small allocations are costly
// there.
PVOID NVMeAllocatePool(PNVMeAdapterExtension pAE, ULONG size)
{
    if (pAE->ntldrDump) {
        return NVMeCarveDumpRegion(pAE, size);
    }
    PVOID va = NULL;
    ULONG status = StorPortExtendedFunction(ExtFunctionAllocatePool, pAE, size, (ULONG)NVME_POOL_TAG, &va);
    if (status != STOR_STATUS_SUCCESS || va == NULL) {
        NVMePrint("NVMeAllocatePool:<Error> Failure, sts=0x%x\n", status);
        return NULL;
    }
    memset(va, 0, size);
    return va;
}

void NVMeFreePool(PNVMeAdapterExtension pAE, PVOID va)
{
    if (va == NULL || pAE->ntldrDump) {
        return;
    }
    StorPortExtendedFunction(ExtFunctionFreePool, pAE, va);
}

// The state machine's one-block read (learning, probe) gives its buffer back however the command ends:
// completed in any state, retired by a reset, or given up with the controller's resources.
void NVMeReleaseInitReadBuffer(PNVMeAdapterExtension pAE, PNVMeSrbExtension ext)
{
    // The pointer is cleared after the free, so several paths may call this for the same command
    // and only the first one frees. A NULL extension is accepted because
    // NVMeFreeControllerResources may have none.
    if (ext != NULL && ext->pDataBuffer != NULL) {
        NVMeFreePool(pAE, ext->pDataBuffer);
        ext->pDataBuffer = NULL;
    }
}

// ---- registry ------------------------------------------------------------------------------------
// PRP-list bytes of one command entry: 8 per 4 KiB page of the largest transfer, rounded up to a power
// of two so that every entry's list lies inside one page.
ULONG NVMePrpListBytes(ULONG maxTxSize)
{
    // The shift by 9 is a division by 4096 and a multiplication by 8, and the mask drops what a
    // part page adds. 192 KiB gives 48 pages and 384 bytes, which the loop rounds up to 512. The
    // loop stops at one page, so at least one list fits in a page.
    ULONG bytes = (maxTxSize >> 9) & ~7u;
    ULONG size = 8;
    while (size < bytes && size < NVME_PAGE_SIZE) {
        size <<= 1;
    }
    return size;
}

// Rounds up to a multiple of 64: 2 becomes 64, 100 becomes 128, and 128 stays. Sixty-four commands
// of 64 bytes fill one 4 KiB page, so the completion ring placed behind the submission ring starts
// on a page boundary too.
ULONG NVMeRoundQueueEntries(ULONG entries) { return (entries + 63) & ~63u; }

// The position of a name is the index that NVMeApplyRegistryValue switches on, so the two must
// change together.
static const char* const kRegistryNames[6] = {"Namespaces", "MaxTXSize", "AdQEntries",
                                              "IoQEntries", "IntCoalescingTime", "IntCoalescingEntries"};

// A value outside its range is dropped without a message and the setting keeps what it held
// before, so defaults must be in InitInfo before the registry is read.
void NVMeApplyRegistryValue(PNVMeAdapterExtension pAE, ULONG index, ULONG value)
{
    NVMeRegistryInfo* info = &pAE->InitInfo;
    switch (index) {
    case 0:
        if (value >= MIN_NAMESPACES && value <= MAX_NAMESPACES) {
            info->Namespaces = value;
        }
        break;
    case 1:
        if (value >= MIN_TX_SIZE && value <= MAX_TX_SIZE) {
            // Whole pages only: the PRP lists are sized from it.
            info->MaxTXSize = value & ~(ULONG)(NVME_PAGE_SIZE - 1);
        }
        break;
    case 2:
        if (value >= MIN_AD_QUEUE_ENTRIES && value <= MAX_AD_QUEUE_ENTRIES) {
            info->AdQEntries = value;
        }
        break;
    case 3:
        if (value >= MIN_IO_QUEUE_ENTRIES && value <= MAX_IO_QUEUE_ENTRIES) {
            info->IoQEntries = value;
        }
        break;
    case 4:
        // Coalescing has no lower bound, so zero is a valid setting here.
        if (value <= MAX_INT_COALESCING) {
            info->IntCoalescingTime = value;
        }
        break;
    case 5:
        if (value <= MAX_INT_COALESCING) {
            info->IntCoalescingEntries = value;
        }
        break;
    default:
        break;
    }
}

// Nothing here is fatal: without a buffer, or for a value that cannot be read, the settings in
// InitInfo stay as they are and initialization can go on with them.
void NVMeReadRegistry(PNVMeAdapterExtension pAE)
{
    ULONG length = sizeof(ULONG);
    PUCHAR buffer = StorPortAllocateRegistryBuffer(pAE, &length);
    if (buffer == NULL) {
        NVMePrint("NVMeReadRegistry: <Error> ret = 0x%x\n", 0);
        return;
    }
    for (ULONG i = 0; i < ARRAYSIZE(kRegistryNames); i++) {
        // Length and buffer are set afresh for each name. The read call overwrites both, and a
        // value left from the previous name could otherwise be taken for this one.
        ULONG valueLength = sizeof(ULONG);
        memset(buffer, 0, sizeof(ULONG));
        BOOLEAN ret = StorPortRegistryRead(pAE, (PUCHAR)kRegistryNames[i], 1, REG_DWORD, buffer, &valueLength);
        if (!ret || valueLength < sizeof(ULONG)) {
            NVMePrint("NVMeReadRegistry: <Error> ret = 0x%x\n", ret);
            continue;
        }
        ULONG value;
        memcpy(&value, buffer, sizeof(value));
        // All ones counts as an absent value, so this number cannot be configured for any setting.
        if (value == 0xFFFFFFFF) {
            NVMePrint("NVMeReadRegistry: <Error> Registry is not found\n");
            continue;
        }
        NVMeApplyRegistryValue(pAE, i, value);
    }
    StorPortFreeRegistryBuffer(pAE, buffer);
}

// ---- NUMA nodes, groups and processors -----------------------------------------------------------
static ULONG NVMePopCount(ULONGLONG mask)
{
    // Each step clears the lowest set bit, so the loop runs once per processor: 1011 becomes 1010,
    // then 1000, then 0, which makes 3.
    ULONG n = 0;
    while (mask != 0) {
        mask &= mask - 1;
        n++;
    }
    return n;
}

// The processor groups: each group's mask, processor count and index of its first processor.
static BOOLEAN NVMeEnumGroups(PNVMeAdapterExtension pAE)
{
    USHORT groups = 0;
    if (StorPortGetActiveGroupCount(pAE, &groups) != STOR_STATUS_SUCCESS || groups == 0) {
        NVMePrint("NVMeEnumNumaCores: Failed to retrieve number of group.\n");
        return FALSE;
    }
    pAE->NumProcGroups = groups;
    pAE->pProcGroupTbl = (PNVMeGroupEntry)NVMeAllocatePool(pAE, groups * sizeof(NVMeGroupEntry));
    if (pAE->pProcGroupTbl == NULL) {
        return FALSE;
    }
    ULONG total = 0;
    for (USHORT g = 0; g < groups; g++) {
        KAFFINITY mask = 0;
        StorPortGetGroupAffinity(pAE, g, &mask);
        pAE->pProcGroupTbl[g].GroupNum = g;
        pAE->pProcGroupTbl[g].Mask = mask;
        // Processors are numbered through all groups in order. With groups of 64 and 16
        // processors, the first indexes are 0 and 64 and the total ends at 80.
        pAE->pProcGroupTbl[g].FirstCoreIndex = total;
        pAE->pProcGroupTbl[g].NumProcessors = NVMePopCount(mask);
        total += pAE->pProcGroupTbl[g].NumProcessors;
    }
    return TRUE;
}

// Every processor of a node gets its node and group; the node its first and last processor.
static BOOLEAN NVMeMapNodeCores(PNVMeAdapterExtension pAE, ULONG n, ULONG processors)
{
    PNVMeNodeEntry node = &pAE->pNumaNodeTbl[n];
    USHORT group = node->GroupAffinity.Group;
    // The group number comes from the node's affinity and indexes pProcGroupTbl below, so it is
    // checked before use.
    if (group >= pAE->NumProcGroups) {
        NVMePrint("NVMeEnumNumaCores: <Error> Cores number mismatch, %d, %d\n", group, pAE->NumProcGroups);
        return FALSE;
    }
    ULONG first = pAE->pProcGroupTbl[group].FirstCoreIndex;
    BOOLEAN any = FALSE;
    for (ULONG bit = 0; bit < 64; bit++) {
        if ((node->GroupAffinity.Mask >> bit) & 1) {
            // The bit position is added to the group's first index, which expects group masks
            // without gaps. Bit 3 of a group starting at 64 is core 67. With a single group of
            // mask 1011, three processors are counted, bit 3 gives core 3, and the check below
            // refuses it.
            ULONG core = first + bit;
            if (core >= processors) {
                NVMePrint("NVMeEnumNumaCores: <Error> Cores number mismatch, %d, %d\n", core + 1, processors);
                return FALSE;
            }
            if (!any) {
                node->FirstCoreNum = core;
                any = TRUE;
            }
            pAE->pCoreTbl[core].NumaNode = (USHORT)n;
            pAE->pCoreTbl[core].Group = group;
            node->LastCoreNum = core;
        }
    }
    return TRUE;
}

// Works in two passes, because the size of the core table is known only after the processors of
// all nodes are counted. The group table must exist before the second pass, which takes each
// group's first index from it. On FALSE the tables made so far stay in the extension for
// NVMeFreeControllerResources.
BOOLEAN NVMeEnumNumaCores(PNVMeAdapterExtension pAE)
{
    ULONG highestNode = 0;
    if (StorPortGetHighestNodeNumber(pAE, &highestNode) != STOR_STATUS_SUCCESS) {
        // If the system cannot tell its highest node, it is treated as having node 0 alone.
        highestNode = 0;
    }
    pAE->NumNumaNodes = highestNode + 1;
    pAE->pNumaNodeTbl = (PNVMeNodeEntry)NVMeAllocatePool(pAE, pAE->NumNumaNodes * sizeof(NVMeNodeEntry));
    if (pAE->pNumaNodeTbl == NULL || !NVMeEnumGroups(pAE)) {
        return FALSE;
    }
    ULONG processors = 0;
    for (ULONG n = 0; n < pAE->NumNumaNodes; n++) {
        PNVMeNodeEntry node = &pAE->pNumaNodeTbl[n];
        node->NodeNum = n;
        ULONG status = StorPortGetNodeAffinity(pAE, n, &node->GroupAffinity);
        if (status != STOR_STATUS_SUCCESS) {
            NVMePrint("NVMeEnumNumaCores: <Error> GetNodeAffinity fails, sts=0x%x\n", status);
            return FALSE;
        }
        node->NumCores = NVMePopCount(node->GroupAffinity.Mask);
        processors += node->NumCores;
    }
    if (processors == 0) {
        return FALSE;
    }
    pAE->NumActiveCores = processors;
    pAE->pCoreTbl = (PNVMeCoreEntry)NVMeAllocatePool(pAE, processors * sizeof(NVMeCoreEntry));
    if (pAE->pCoreTbl == NULL) {
        return FALSE;
    }
    for (ULONG n = 0; n < pAE->NumNumaNodes; n++) {
        // A node without processors is skipped, as its affinity need not name a usable group.
        if (pAE->pNumaNodeTbl[n].NumCores != 0 && !NVMeMapNodeCores(pAE, n, processors)) {
            return FALSE;
        }
    }
    return TRUE;
}

// Ties processors, completion queues and interrupt messages together. If the target processors of
// the messages are known, each message goes to the processor it interrupts; otherwise each queue
// takes the message numbered one below it. Other interrupt types need no map.
void NVMeMsiMapCores(PNVMeAdapterExtension pAE)
{
    if (pAE->InterruptType != NVME_INT_TYPE_MSI && pAE->InterruptType != NVME_INT_TYPE_MSIX) {
        return;
    }
    if (pAE->PerfOptsActive && pAE->pMsgTargets != NULL) {
        for (ULONG m = 0; m < pAE->NumMsgGranted; m++) {
            PGROUP_AFFINITY target = &pAE->pMsgTargets[m];
            ULONG bit = 0;
            // Finds the lowest processor in the message's target mask. If there is none within the
            // bounds, the message is skipped and uses up no queue number.
            while (bit < pAE->NumActiveCores && bit < 64 && ((target->Mask >> bit) & 1) == 0) {
                bit++;
            }
            if (bit >= pAE->NumActiveCores || bit >= 64 || target->Group >= pAE->NumProcGroups) {
                continue;
            }
            ULONG core = pAE->pProcGroupTbl[target->Group].FirstCoreIndex + bit;
            if (core >= pAE->NumActiveCores) {
                continue;
            }
            PNVMeCoreEntry entry = &pAE->pCoreTbl[core];
            entry->Group = target->Group;
            // With fewer messages than processors, the targeted processor gets the next queue
            // number in place of the one NVMeAllocIoQueues gave it. With enough messages, that
            // earlier assignment stays.
            if (pAE->NumMsgGranted < pAE->NumActiveCores) {
                entry->SubQueue = (USHORT)pAE->QueueNumForMsg;
                entry->CplQueue = (USHORT)pAE->QueueNumForMsg;
            }
            entry->MsiMsgID = (USHORT)m;
            pAE->pMsgTbl[m].CplQueueNum = entry->CplQueue;
            // pCplQueueInfo is indexed from 0, the admin queue, to NumActiveCores, so the upper
            // bound is inclusive.
            if (entry->CplQueue <= pAE->NumActiveCores && pAE->pCplQueueInfo != NULL) {
                pAE->pCplQueueInfo[entry->CplQueue].MsiMsgID = (USHORT)m;
            }
            pAE->QueueNumForMsg++;
        }
        NVMePrint("NVMeMsimapcores: <Info> Learning Complete.  Core Table:\n");
        for (ULONG c = 0; c < pAE->NumActiveCores; c++) {
            NVMePrint("NVMeMsimapcores: <Info> \tCore(%d) MSID(%d) QueuePair(%d)\n", c, pAE->pCoreTbl[c].MsiMsgID,
                      pAE->pCoreTbl[c].SubQueue);
        }
        // From now on NVMeInitCplQueue no longer copies message numbers from the core table, so
        // those stored in the completion queues above survive when the queues are set up again.
        pAE->LearningComplete = TRUE;
        pAE->LearningIndex = pAE->NumActiveCores;
        return;
    }
    ULONG queues = pAE->NumIoQGrantedSub < pAE->NumIoQGrantedCpl ? pAE->NumIoQGrantedSub : pAE->NumIoQGrantedCpl;
    for (ULONG c = 0; c < pAE->NumActiveCores && c < queues; c++) {
        PNVMeCoreEntry entry = &pAE->pCoreTbl[c];
        // Queue 0 is the admin queue, so zero here means that no I/O queue was assigned. Going on
        // would make the message number wrap to 65535.
        if (entry->CplQueue == 0) {
            continue;
        }
        entry->MsiMsgID = (USHORT)(entry->CplQueue - 1);
        if (entry->MsiMsgID < pAE->NumMsgGranted) {
            pAE->pMsgTbl[entry->MsiMsgID].CplQueueNum = entry->CplQueue;
        }
        NVMePrint("NVMeMsiMapCores: Core(0x%x)Msg#(0x%x)\n", c, entry->MsiMsgID);
    }
}

// ---- queue pairs ---------------------------------------------------------------------------------
ULONG NVMeAllocQueues(PNVMeAdapterExtension pAE, ULONG queueId, ULONG entries, ULONG node)
{
    // Queue 0 is the admin queue and 1 to NumActiveCores are I/O queues, one possible pair per
    // processor.
    if (queueId > pAE->NumActiveCores || pAE->pSubQueueInfo == NULL) {
        return STOR_STATUS_INVALID_PARAMETER;
    }
    // The rounded depth is stored for the whole controller, not per queue. NVMeInitSubQueue reads
    // it back, so all I/O queues must be allocated with the same number of entries.
    ULONG rounded = NVMeRoundQueueEntries(entries);
    if (queueId == 0) {
        pAE->AdQEntries = (USHORT)rounded;
    } else {
        pAE->IoQEntries = (USHORT)rounded;
    }
    PNVMeSubQueueInfo sq = &pAE->pSubQueueInfo[queueId];
    // One block holds the submission ring, the completion ring and the command entries, in that
    // order. The extra page leaves room to move the start up to a page boundary.
    ULONG blockSize = rounded * (ULONG)(sizeof(NVMe_COMMAND) + sizeof(NVMe_COMPLETION_QUEUE_ENTRY) +
                                        sizeof(NVMeCmdEntry)) + NVME_PAGE_SIZE;
    PVOID block = NVMeAllocateMem(pAE, blockSize, node);
    if (block == NULL) {
        return STOR_STATUS_INSUFFICIENT_RESOURCES;
    }
    ULONG listsPerPage = NVME_PAGE_SIZE / pAE->PRPListSize;
    // For 128 entries with 256-byte lists, 16 lists fit in a page, which gives 8 pages and one
    // more. The extra page is used up by the layout in NVMeSetupCmdEntries, which starts one list
    // into the area.
    ULONG pages = rounded / listsPerPage + ((rounded % listsPerPage) != 0 ? 1 : 0) + 1;
    PVOID prpArea = NVMeAllocateMem(pAE, pages * NVME_PAGE_SIZE, node);
    if (prpArea == NULL) {
        // The record is filled in only when both blocks exist, so a queue pair has either both or
        // neither.
        NVMeFreeMem(pAE, block, blockSize);
        return STOR_STATUS_INSUFFICIENT_RESOURCES;
    }
    sq->pQueueAlloc = block;
    sq->QueueAllocSize = blockSize;
    sq->pPrpListAlloc = prpArea;
    sq->PrpListAllocSize = pages * NVME_PAGE_SIZE;
    return STOR_STATUS_SUCCESS;
}

void NVMeFreeQueuePair(PNVMeAdapterExtension pAE, ULONG queueId)
{
    if (pAE->pSubQueueInfo == NULL) {
        return;
    }
    PNVMeSubQueueInfo sq = &pAE->pSubQueueInfo[queueId];
    // The completion ring lies in the submission queue's block, so its record is only cleared, not
    // freed. Zeroing the records lets this run again, or for a pair that was never allocated,
    // without effect.
    NVMeFreeMem(pAE, sq->pQueueAlloc, sq->QueueAllocSize);
    NVMeFreeMem(pAE, sq->pPrpListAlloc, sq->PrpListAllocSize);
    memset(sq, 0, sizeof(*sq));
    if (pAE->pCplQueueInfo != NULL) {
        memset(&pAE->pCplQueueInfo[queueId], 0, sizeof(NVMeCplQueueInfo));
    }
}

BOOLEAN NVMeAllocIoQueues(PNVMeAdapterExtension pAE)
{
    pAE->NumSubIoQAllocated = 0;
    pAE->NumCplIoQAllocated = 0;
    if (pAE->ntldrDump) {
        // The dump path needs a single pair, and the two entries asked for are rounded up to 64.
        if (NVMeAllocQueues(pAE, 1, 2, 0) != STOR_STATUS_SUCCESS) {
            return FALSE;
        }
        pAE->NumSubIoQAllocated = 1;
        pAE->NumCplIoQAllocated = 1;
        return TRUE;
    }
    ULONG q = 0;
    BOOLEAN firstCore = TRUE;
    for (ULONG n = 0; n < pAE->NumNumaNodes; n++) {
        PNVMeNodeEntry node = &pAE->pNumaNodeTbl[n];
        if (node->NumCores == 0) {
            continue;
        }
        for (ULONG core = node->FirstCoreNum; core <= node->LastCoreNum && core < pAE->NumActiveCores; core++) {
            // Processors of different nodes may interleave between a node's first and last one, so
            // each is checked for its node.
            if (pAE->pCoreTbl[core].NumaNode != n) {
                continue;
            }
            q = q + 1;
            // Once the granted queues are used up, numbering starts again at 1. Four processors
            // with two queues granted get 1, 2, 1 and 2, and the third one finds its queue already
            // allocated and marks the queues as shared.
            if (q > pAE->NumIoQGrantedSub) {
                q = 1;
            }
            if (q > pAE->NumSubIoQAllocated) {
                if (NVMeAllocQueues(pAE, q, pAE->InitInfo.IoQEntries, n) != STOR_STATUS_SUCCESS) {
                    // If even the first pair cannot be had, there is nothing to fall back to.
                    if (firstCore) {
                        return FALSE;
                    }
                    // Fall back to one queue pair that every processor shares.
                    for (ULONG other = 2; other <= pAE->NumActiveCores; other++) {
                        NVMeFreeQueuePair(pAE, other);
                    }
                    // Processors not yet reached are pointed at queue 1 as well, because the walk
                    // ends here.
                    for (ULONG c = 0; c < pAE->NumActiveCores; c++) {
                        pAE->pCoreTbl[c].SubQueue = 1;
                        pAE->pCoreTbl[c].CplQueue = 1;
                    }
                    pAE->NumSubIoQAllocated = 1;
                    pAE->NumCplIoQAllocated = 1;
                    pAE->SharedQueues = TRUE;
                    return TRUE;
                }
                pAE->NumSubIoQAllocated++;
                pAE->NumCplIoQAllocated++;
            } else {
                NVMePrint("NVMeAllocIoQueues: (pQI->NumSubIoQAllocated >= QueueID) error (%u >= %u). MULTI TO SINGLE\n",
                          pAE->NumSubIoQAllocated, q);
                pAE->SharedQueues = TRUE;
            }
            firstCore = FALSE;
            pAE->pCoreTbl[core].SubQueue = (USHORT)q;
            pAE->pCoreTbl[core].CplQueue = (USHORT)q;
            NVMePrint("NVMeAllocIoQueues: Core 0x%x ---> QueueID 0x%x\n", core, q);
        }
    }
    return pAE->NumSubIoQAllocated != 0;
}

static ULONG NVMeGrantedQueues(PNVMeAdapterExtension pAE)
{
    // A pair needs one queue of each kind, so the smaller grant decides.
    return pAE->NumIoQGrantedSub < pAE->NumIoQGrantedCpl ? pAE->NumIoQGrantedSub : pAE->NumIoQGrantedCpl;
}

static PUCHAR NVMeAlignPage(PVOID va)
{
    return (PUCHAR)(((ULONG_PTR)va + NVME_PAGE_SIZE - 1) & ~(ULONG_PTR)(NVME_PAGE_SIZE - 1));
}

// Sets a queue back to its empty state in memory it already owns, so it can be repeated after a
// reset without allocating. It must come before NVMeInitCplQueue and NVMeSetupCmdEntries, which
// build on the addresses, depth and doorbell stride set here.
ULONG NVMeInitSubQueue(PNVMeAdapterExtension pAE, ULONG queueId)
{
    if ((queueId != 0 && queueId > NVMeGrantedQueues(pAE)) || pAE->pSubQueueInfo == NULL) {
        return STOR_STATUS_INVALID_PARAMETER;
    }
    PNVMeSubQueueInfo sq = &pAE->pSubQueueInfo[queueId];
    if (sq->pQueueAlloc == NULL || sq->pPrpListAlloc == NULL) {
        return STOR_STATUS_INSUFFICIENT_RESOURCES;
    }
    ULONGLONG cap = NVMeReadCap(pAE);
    // The capability field is an exponent: 0 gives doorbells 4 bytes apart, 1 gives 8.
    pAE->StrideBytes = 4u << NVMeCapDstrd(cap);
    sq->SubQEntries = queueId == 0 ? pAE->AdQEntries : pAE->IoQEntries;
    sq->SubQueueID = (USHORT)queueId;
    // Submission and completion doorbells alternate. With a stride of 4, queue 3 has its
    // submission doorbell at offset 24 from the base and its completion doorbell at 28.
    sq->pSubTDBL = (volatile ULONG*)(pAE->pCtrlRegister + NVME_REG_DOORBELL_BASE + 2 * queueId * pAE->StrideBytes);
    NVMePrint("NVMeInitSubQueue : SQ 0x%x pSubTDBL 0x%p at index  0x%x\n", queueId, (void*)sq->pSubTDBL,
              2 * queueId);
    sq->SubQTailPtr = 0;
    sq->SubQHeadPtr = 0;
    sq->Requests = 0;
    sq->CplQueueID = (USHORT)queueId;
    // This also wipes the completion ring and the command entries in the same block, so both have
    // to be set up again afterwards.
    memset(sq->pQueueAlloc, 0, sq->QueueAllocSize);
    memset(sq->pPrpListAlloc, 0, sq->PrpListAllocSize);
    sq->pSubQStart = (PNVMe_COMMAND)NVMeAlignPage(sq->pQueueAlloc);
    sq->SubQStartPhys = NVMeGetPhysAddr(pAE, sq->pSubQStart);
    sq->pPRPListStart = NVMeAlignPage(sq->pPrpListAlloc);
    sq->PRPListStartPhys = NVMeGetPhysAddr(pAE, sq->pPRPListStart);
    sq->NumPrpListOnePage = NVME_PAGE_SIZE / pAE->PRPListSize;
    if (sq->SubQStartPhys == 0 || sq->PRPListStartPhys == 0) {
        return STOR_STATUS_INSUFFICIENT_RESOURCES;
    }
    // The old links went with the zeroed entries. The list stays empty until NVMeSetupCmdEntries
    // fills it.
    InitializeListHead(&sq->FreeQList);
    return STOR_STATUS_SUCCESS;
}

ULONG NVMeInitCplQueue(PNVMeAdapterExtension pAE, ULONG queueId)
{
    ULONG granted = NVMeGrantedQueues(pAE);
    if ((queueId != 0 && queueId > granted) || pAE->pCplQueueInfo == NULL) {
        return STOR_STATUS_INVALID_PARAMETER;
    }
    PNVMeSubQueueInfo sq = &pAE->pSubQueueInfo[queueId];
    PNVMeCplQueueInfo cq = &pAE->pCplQueueInfo[queueId];
    // The ring's place is worked out from the start of the submission ring, so NVMeInitSubQueue
    // must have run.
    if (sq->pSubQStart == NULL) {
        return STOR_STATUS_INSUFFICIENT_RESOURCES;
    }
    cq->CplQueueID = (USHORT)queueId;
    cq->CplQEntries = sq->SubQEntries;
    cq->pCplHDBL =
        (volatile ULONG*)(pAE->pCtrlRegister + NVME_REG_DOORBELL_BASE + (2 * queueId + 1) * pAE->StrideBytes);
    NVMePrint("NVMeInitCplQueue : CQ 0x%x pCplHDBL 0x%p at index  0x%x\n", queueId, (void*)cq->pCplHDBL,
              2 * queueId + 1);
    cq->CurPhaseTag = 0;
    cq->CplQHeadPtr = 0;
    cq->Completions = 0;
    if (pAE->InterruptType == NVME_INT_TYPE_MSI || pAE->InterruptType == NVME_INT_TYPE_MSIX) {
        // With fewer messages than queues, every queue is served by message 0. Otherwise, until
        // learning is complete, an I/O queue takes the message of the processor numbered one below
        // it.
        if (pAE->NumMsgGranted < granted) {
            cq->MsiMsgID = 0;
        } else if (queueId != 0 && !pAE->LearningComplete && queueId - 1 < pAE->NumActiveCores) {
            cq->MsiMsgID = pAE->pCoreTbl[queueId - 1].MsiMsgID;
        }
    }
    cq->pCplQStart = (PNVMe_COMPLETION_QUEUE_ENTRY)NVMeAlignPage((PUCHAR)sq->pSubQStart +
                                                                 (ULONG)sq->SubQEntries * sizeof(NVMe_COMMAND));
    // New completions are told from old ones by their phase bit. The controller writes 1 on its
    // first pass, so a ring that is used again must start with all bits 0.
    memset(cq->pCplQStart, 0, (ULONG)cq->CplQEntries * sizeof(NVMe_COMPLETION_QUEUE_ENTRY));
    cq->CplQStartPhys = NVMeGetPhysAddr(pAE, cq->pCplQStart);
    if (cq->CplQStartPhys == 0) {
        return STOR_STATUS_INSUFFICIENT_RESOURCES;
    }
    return STOR_STATUS_SUCCESS;
}

ULONG NVMeSetupCmdEntries(PNVMeAdapterExtension pAE, ULONG queueId)
{
    if (queueId > pAE->NumActiveCores || pAE->pSubQueueInfo == NULL || pAE->pCplQueueInfo == NULL) {
        return STOR_STATUS_INVALID_PARAMETER;
    }
    PNVMeSubQueueInfo sq = &pAE->pSubQueueInfo[queueId];
    PNVMeCplQueueInfo cq = &pAE->pCplQueueInfo[queueId];
    if (cq->pCplQStart == NULL || sq->pPRPListStart == NULL) {
        return STOR_STATUS_INSUFFICIENT_RESOURCES;
    }
    ULONG entries = sq->SubQEntries;
    // The entries follow the completion ring directly. They are for the driver alone and need no
    // page alignment.
    sq->pCmdEntry = (PNVMeCmdEntry)((PUCHAR)cq->pCplQStart + entries * sizeof(NVMe_COMPLETION_QUEUE_ENTRY));
    memset(sq->pCmdEntry, 0, entries * sizeof(NVMeCmdEntry));
    ULONG listBytes = pAE->PRPListSize;
    ULONG perPage = sq->NumPrpListOnePage;
    // The first list starts one list into the area, and every perPage entries the offset moves up
    // to a page boundary. With 256-byte lists, entry 0 is at 256, entry 15 at 4096, and entry 16
    // moves from 4352 to 8192. With 128 entries the last list ends at 36864, the end of the ninth
    // page.
    ULONG_PTR offset = listBytes;
    PUCHAR areaEnd = (PUCHAR)sq->pPrpListAlloc + sq->PrpListAllocSize;
    for (ULONG i = 0; i < entries; i++) {
        if (i != 0) {
            offset += listBytes;
            if (perPage != 0 && i % perPage == 0) {
                offset = (offset + NVME_PAGE_SIZE - 1) & ~(ULONG_PTR)(NVME_PAGE_SIZE - 1);
            }
        }
        PNVMeCmdEntry entry = &sq->pCmdEntry[i];
        entry->CmdId = (USHORT)i;
        entry->PrpListVirt = (PUCHAR)sq->pPRPListStart + offset;
        // The same offset serves both addresses because the area is physically contiguous.
        entry->PrpListPhys = sq->PRPListStartPhys + offset;
        // The area is sized for exactly this layout.
        ASSERT((PUCHAR)entry->PrpListVirt + listBytes <= areaEnd);
        KIRQL irql;
        KeAcquireSpinLock(&pAE->FreeListLock, &irql);
        InsertTailList(&sq->FreeQList, &entry->ListEntry);
        KeReleaseSpinLock(&pAE->FreeListLock, irql);
    }
    (void)areaEnd;
    return STOR_STATUS_SUCCESS;
}

// ---- controller enable and reset -----------------------------------------------------------------
BOOLEAN NVMeWaitForReady(PNVMeAdapterExtension pAE, ULONG wantedRdy)
{
    ULONG csts = NVMeReadReg(pAE, NVME_REG_CSTS);
    // RDY is bit 0 of the status register, so wantedRdy must be exactly 0 or 1.
    if ((csts & NVME_CSTS_RDY) == wantedRdy) {
        return TRUE;
    }
    ULONG elapsed = 0;
    for (;;) {
        if (pAE->ntldrDump) {
            StorPortStallExecution(NVME_STATE_PERIOD_US);
        } else {
            // The wait is split into stalls just under a millisecond, 4995 microseconds in all,
            // since longer single stalls are discouraged.
            for (int i = 0; i < 5; i++) {
                StorPortStallExecution(999);
            }
        }
        elapsed += NVME_STATE_PERIOD_US;
        if (elapsed > pAE->CapToUs) {
            return FALSE;
        }
        csts = NVMeReadReg(pAE, NVME_REG_CSTS);
        // A device that has dropped off the bus reads as all ones, and its low bit would pass for
        // ready.
        if (csts == 0xFFFFFFFF) {
            return FALSE;
        }
        if ((csts & NVME_CSTS_RDY) == wantedRdy) {
            return TRUE;
        }
    }
}

BOOLEAN NVMeResetAdapter(PNVMeAdapterExtension pAE)
{
    if (pAE->pCtrlRegister == NULL) {
        return FALSE;
    }
    NVMePrint("NVMeResetAdapter:  Clearing EN...\n");
    ULONG cc = NVMeReadReg(pAE, NVME_REG_CC);
    if (cc & NVME_CC_EN) {
        // The controller must finish becoming ready before EN may be cleared. The result is not
        // used: after a timeout the disable is tried all the same, and the wait for RDY to drop
        // decides.
        NVMeWaitForReady(pAE, 1);
        NVMeWriteReg(pAE, NVME_REG_CC, cc & ~NVME_CC_EN);
        if (!NVMeWaitForReady(pAE, 0)) {
            NVMePrint("NVMeResetAdapter: EN bit is not getting Cleared\n");
            return FALSE;
        }
    }
    // The state moves on only once the controller is known to be disabled; on FALSE it is
    // unchanged and the caller has to handle the failure.
    NVMeSetState(pAE, NVMeStateWaitOnRdy);
    return TRUE;
}

BOOLEAN NVMeEnableAdapter(PNVMeAdapterExtension pAE)
{
    PNVMeSubQueueInfo sq = &pAE->pSubQueueInfo[0];
    PNVMeCplQueueInfo cq = &pAE->pCplQueueInfo[0];
    // Both sizes are written as one less than the number of entries, so 128 entries each give
    // 0x007F007F.
    ULONG aqa = ((ULONG)(cq->CplQEntries - 1) << 16) | (ULONG)(sq->SubQEntries - 1);
    NVMeWriteReg(pAE, NVME_REG_AQA, aqa);
    NVMeWriteReg(pAE, NVME_REG_ASQ, (ULONG)sq->SubQStartPhys);
    NVMeWriteReg(pAE, NVME_REG_ASQ + 4, (ULONG)(sq->SubQStartPhys >> 32));
    NVMeWriteReg(pAE, NVME_REG_ACQ, (ULONG)cq->CplQStartPhys);
    NVMeWriteReg(pAE, NVME_REG_ACQ + 4, (ULONG)(cq->CplQStartPhys >> 32));
    NVMePrint("NVMeEnableAdapter:  Setting EN...\n");
    // EN comes last because the controller takes the queue sizes and addresses when it is enabled.
    // TRUE means only that the registers were written; waiting for RDY is left to the caller.
    NVMeWriteReg(pAE, NVME_REG_CC, NVME_CC_ENABLE_VALUE);
    return TRUE;
}

// Each step uses what the one before it set up, and the controller is enabled only after all three
// succeed, as it may use the rings from then on.
ULONG NVMeInitAdminQueue(PNVMeAdapterExtension pAE)
{
    ULONG status = NVMeInitSubQueue(pAE, 0);
    if (status == STOR_STATUS_SUCCESS) {
        status = NVMeInitCplQueue(pAE, 0);
    }
    if (status == STOR_STATUS_SUCCESS) {
        status = NVMeSetupCmdEntries(pAE, 0);
    }
    if (status != STOR_STATUS_SUCCESS) {
        return status;
    }
    return NVMeEnableAdapter(pAE) ? STOR_STATUS_SUCCESS : STOR_STATUS_UNSUCCESSFUL;
}

// ---- release ---------------------------------------------------------------------------------------
void NVMeFreeControllerResources(PNVMeAdapterExtension pAE)
{
    NVMeFreeMem(pAE, pAE->pInitDataBuffer, NVME_PAGE_SIZE);
    pAE->pInitDataBuffer = NULL;
    // The LUN extensions share one block that starts at element 0, so only that pointer is freed
    // and the rest are just cleared.
    NVMeFreeMem(pAE, pAE->lunExtensions[0], NVME_LUN_BLOCK_SIZE);
    for (ULONG i = 0; i < NVME_MAX_LUNS; i++) {
        pAE->lunExtensions[i] = NULL;
    }
    // The queue memory goes before the tables, because its addresses and sizes are recorded in
    // pSubQueueInfo.
    if (pAE->pSubQueueInfo != NULL) {
        for (ULONG q = 0; q <= pAE->NumActiveCores; q++) {
            NVMeFreeQueuePair(pAE, q);
        }
    }
    // The read buffer is reachable only through this extension, so it has to be freed first.
    NVMeReleaseInitReadBuffer(pAE, pAE->pInitSrbExt);
    NVMeFreePool(pAE, pAE->pInitSrbExt);
    pAE->pInitSrbExt = NULL;
    NVMeFreePool(pAE, pAE->pMsgTbl);
    pAE->pMsgTbl = NULL;
    NVMeFreePool(pAE, pAE->pCoreTbl);
    pAE->pCoreTbl = NULL;
    NVMeFreePool(pAE, pAE->pNumaNodeTbl);
    pAE->pNumaNodeTbl = NULL;
    NVMeFreePool(pAE, pAE->pProcGroupTbl);
    pAE->pProcGroupTbl = NULL;
    NVMeFreePool(pAE, pAE->pSubQueueInfo);
    pAE->pSubQueueInfo = NULL;
    NVMeFreePool(pAE, pAE->pCplQueueInfo);
    pAE->pCplQueueInfo = NULL;
    NVMeFreePool(pAE, pAE->pDpcArray);
    pAE->pDpcArray = NULL;
    NVMeFreePool(pAE, pAE->pMsgTargets);
    pAE->pMsgTargets = NULL;
    // With the counts back at zero and every pointer cleared, a second call frees nothing and a
    // new initialization starts from an empty state.
    pAE->NumSubIoQCreated = 0;
    pAE->NumCplIoQCreated = 0;
    pAE->NumSubIoQAllocated = 0;
    pAE->NumCplIoQAllocated = 0;
    pAE->IoQueuesAllocated = FALSE;
    pAE->visibleLuns = 0;
}
