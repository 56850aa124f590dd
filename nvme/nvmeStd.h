// NVMe controller driver: controller registers, queue entries, the per-controller, per-namespace and
// per-request extensions, and the routines the modules share. The layouts below are fixed: the
// frame reads the head of the adapter extension, the tiered-drive layer owns the first 256 bytes of
// every request extension, and all namespace slots live in one DMA block.
#pragma once

#include "ntddk.h"
#include "storport.h"
#include "scsiwmi.h"

// ---- sizes fixed by the frame ---------------------------------------------------------------------
#define NVME_SRB_EXTENSION_SIZE 5888
#define NVME_VIRTSTOR_HEADER_SIZE 256
#define NVME_ADAPTER_EXTENSION_SIZE 5824  // the minimal-mode layer state starts right after it
#define NVME_MAX_LUNS 128
#define NVME_LUN_EXTENSION_SIZE 4120
#define NVME_LUN_BLOCK_SIZE 0x80C00
#define NVME_IDENTIFY_SIZE 4096
#define NVME_PAGE_SIZE 4096
#define NVME_MAX_PRP_LIST_ENTRIES 256
#define NVME_SCRATCH_AREA_SIZE 4096
#define NVME_MODE_DATA_SIZE 256
#define DUMP_BUFFER_SIZE 0xD0C00
#define INVALID_LUN_EXTN 0xFFFFFFFFu
#define NVME_POOL_TAG 0x654D564E  // "NVMe"

// ---- controller registers (offsets into BAR0) -----------------------------------------------------
#define NVME_REG_CAP_LO 0x00
#define NVME_REG_CAP_HI 0x04
#define NVME_REG_VS 0x08
#define NVME_REG_INTMS 0x0C
#define NVME_REG_INTMC 0x10
#define NVME_REG_CC 0x14
#define NVME_REG_CSTS 0x1C
#define NVME_REG_AQA 0x24
#define NVME_REG_ASQ 0x28
#define NVME_REG_ACQ 0x30
#define NVME_REG_DOORBELL_BASE 0x1000

#define NVME_CC_EN 0x1u
#define NVME_CC_SHN_MASK 0xC000u
#define NVME_CC_SHN_NORMAL 0x4000u
#define NVME_CC_ENABLE_VALUE 0x00460001u
#define NVME_CSTS_RDY 0x1u
#define NVME_CSTS_CFS 0x2u
#define NVME_CSTS_SHST_MASK 0xCu
#define NVME_CSTS_SHST_COMPLETE 0x8u

// CAP fields (from the 64-bit value).
FORCEINLINE ULONG NVMeCapMqes(ULONGLONG cap) { return (ULONG)(cap & 0xFFFF); }
FORCEINLINE ULONG NVMeCapTo(ULONGLONG cap) { return (ULONG)((cap >> 24) & 0xFF); }
FORCEINLINE ULONG NVMeCapDstrd(ULONGLONG cap) { return (ULONG)((cap >> 32) & 0xF); }
FORCEINLINE ULONG NVMeCapMpsMin(ULONGLONG cap) { return (ULONG)((cap >> 48) & 0xF); }

// ---- admin and I/O opcodes -------------------------------------------------------------------------
#define NVME_ADMIN_DELETE_SQ 0x00
#define NVME_ADMIN_CREATE_SQ 0x01
#define NVME_ADMIN_DELETE_CQ 0x04
#define NVME_ADMIN_CREATE_CQ 0x05
#define NVME_ADMIN_IDENTIFY 0x06
#define NVME_ADMIN_ABORT 0x08
#define NVME_ADMIN_SET_FEATURES 0x09
#define NVME_ADMIN_GET_FEATURES 0x0A
#define NVME_ADMIN_ASYNC_EVENT_REQUEST 0x0C
#define NVME_ADMIN_GET_LOG_PAGE 0x02
#define NVME_ADMIN_NAMESPACE_MANAGEMENT 0x0D
#define NVME_ADMIN_FIRMWARE_COMMIT 0x10
#define NVME_ADMIN_FIRMWARE_DOWNLOAD 0x11
#define NVME_ADMIN_NAMESPACE_ATTACHMENT 0x15
#define NVME_ADMIN_FORMAT_NVM 0x80
#define NVME_ADMIN_SECURITY_SEND 0x81
#define NVME_ADMIN_SECURITY_RECEIVE 0x82
#define NVME_ADMIN_VENDOR_FIRST 0xC0  // admin opcodes from here on are vendor specific
#define NVME_IO_VENDOR_FIRST 0x80     // NVM opcodes from here on are vendor specific

#define NVME_IO_FLUSH 0x00
#define NVME_IO_WRITE 0x01
#define NVME_IO_READ 0x02
#define NVME_IO_DATASET_MANAGEMENT 0x09
#define NVME_IO_COMPARE 0x05
#define NVME_IO_RESERVATION_REGISTER 0x0D
#define NVME_IO_RESERVATION_REPORT 0x0E
#define NVME_IO_RESERVATION_ACQUIRE 0x11
#define NVME_IO_RESERVATION_RELEASE 0x15
#define NVME_DSM_ATTRIBUTE_DEALLOCATE 0x4u  // CDW11 bit 2 (AD)

#define NVME_CNS_NAMESPACE 0x00
#define NVME_CNS_CONTROLLER 0x01
#define NVME_CNS_ACTIVE_NSID_LIST 0x02
#define NVME_CNS_ALLOCATED_NSID_LIST 0x10

#define NVME_FEAT_LBA_RANGE_TYPE 0x03
#define NVME_FEAT_NUMBER_OF_QUEUES 0x07
#define NVME_FEAT_INTERRUPT_COALESCING 0x08

// ---- queue entries ---------------------------------------------------------------------------------
#pragma pack(push, 1)
typedef struct _NVMe_COMMAND {
    UCHAR OPC;
    UCHAR FLAGS;  // fused bits 1:0, PSDT 7:6
    USHORT CID;
    ULONG NSID;
    ULONG Reserved[2];
    ULONGLONG MPTR;
    ULONGLONG PRP1;
    ULONGLONG PRP2;
    ULONG CDW10;
    ULONG CDW11;
    ULONG CDW12;
    ULONG CDW13;
    ULONG CDW14;
    ULONG CDW15;
} NVMe_COMMAND, *PNVMe_COMMAND;

typedef struct _NVMe_COMPLETION_QUEUE_ENTRY {
    ULONG DW0;
    ULONG DW1;
    USHORT SQHD;
    USHORT SQID;
    USHORT CID;
    USHORT Status;  // phase bit 0, SC 8:1, SCT 11:9, M 14, DNR 15
} NVMe_COMPLETION_QUEUE_ENTRY, *PNVMe_COMPLETION_QUEUE_ENTRY;

// One Dataset Management range.
typedef struct _NVMe_DSM_RANGE {
    ULONG ContextAttributes;
    ULONG LengthInLogicalBlocks;
    ULONGLONG StartingLBA;
} NVMe_DSM_RANGE;
#pragma pack(pop)
static_assert(sizeof(NVMe_COMMAND) == 64);
static_assert(offsetof(NVMe_COMMAND, PRP1) == 24);
static_assert(offsetof(NVMe_COMMAND, PRP2) == 32);
static_assert(offsetof(NVMe_COMMAND, CDW10) == 40);
static_assert(sizeof(NVMe_COMPLETION_QUEUE_ENTRY) == 16);
static_assert(sizeof(NVMe_DSM_RANGE) == 16);

FORCEINLINE ULONG NVMeStatusPhase(USHORT status) { return status & 1u; }
FORCEINLINE ULONG NVMeStatusSC(USHORT status) { return (status >> 1) & 0xFFu; }
FORCEINLINE ULONG NVMeStatusSCT(USHORT status) { return (status >> 9) & 0x7u; }

// Generic status codes the driver tests by name.
#define NVME_SC_SUCCESS 0x00
#define NVME_SC_INVALID_FIELD_IN_COMMAND 0x02
#define NVME_SC_INVALID_NAMESPACE_OR_FORMAT 0x0B
#define NVME_SC_NAMESPACE_NOT_READY 0x82
#define NVME_SCT_COMMAND_SPECIFIC 0x1
#define NVME_SC_FEATURE_NOT_CHANGEABLE 0x0E  // command specific

// ---- Identify data: the driver keeps raw copies and reads fields by their offsets ---------------
#define IDCTL_VID 0
#define IDCTL_SSVID 2
#define IDCTL_SN 4
#define IDCTL_MN 24
#define IDCTL_FR 64
#define IDCTL_IEEE 73
#define IDCTL_MDTS 77
#define IDCTL_CNTLID 78
#define IDCTL_OACS 256
#define IDCTL_AERL 259
#define IDCTL_LPA 261
#define IDCTL_AVSCC 264
#define IDCTL_NN 516
#define IDCTL_ONCS 520
#define IDCTL_VWC 525
#define IDCTL_NVSCC 530

#define IDNS_NSZE 0
#define IDNS_NCAP 8
#define IDNS_NSFEAT 24
#define IDNS_FLBAS 26
#define IDNS_DPS 29
#define IDNS_RESCAP 31
#define IDNS_NGUID 104
#define IDNS_EUI64 120
#define IDNS_LBAF 128

#define NVME_OACS_NS_MANAGEMENT 0x8
#define NVME_ONCS_DSM 0x4
#define NVME_ONCS_RESERVATIONS 0x20

FORCEINLINE USHORT NVMeLe16(const UCHAR* p) { return (USHORT)(p[0] | (p[1] << 8)); }
FORCEINLINE ULONG NVMeLe32(const UCHAR* p)
{
    return (ULONG)p[0] | ((ULONG)p[1] << 8) | ((ULONG)p[2] << 16) | ((ULONG)p[3] << 24);
}
FORCEINLINE ULONGLONG NVMeLe64(const UCHAR* p) { return (ULONGLONG)NVMeLe32(p) | ((ULONGLONG)NVMeLe32(p + 4) << 32); }

// ---- driver states and fatal codes ---------------------------------------------------------------
#define NVMeStateWaitOnRdy 0x20
#define NVMeStateIdentifyController 0x21
#define NVMeStateActiveNamespaceList 0x22
#define NVMeStateAllocatedNamespaceList 0x23
#define NVMeStateIdentifyNamespace 0x24
#define NVMeStateSetFeatures 0x25
#define NVMeStateSetupQueues 0x26
#define NVMeStateCreateCq 0x28
#define NVMeStateCreateSq 0x29
#define NVMeStateLearnMapping 0x2A
#define NVMeStateDeleteQueues 0x2B
#define NVMeStateProbeNamespaces 0x2C
#define NVMeStateReady 0x88
#define NVMeStateFailed 0xFF

#define FATAL_WAIT_ON_RDY 0x1
#define FATAL_SET_INT_COALESCING 0x2
#define FATAL_SET_NUM_QUEUES 0x4
#define FATAL_INIT_IO_QUEUES 0x8
#define FATAL_SET_FEATURES 0x10
#define FATAL_LBA_RANGE_TYPE 0x20
#define FATAL_IDENTIFY_CONTROLLER 0x40
#define FATAL_ACTIVE_NS_LIST 0x80
#define FATAL_ALLOCATED_NS_LIST 0x100
#define FATAL_IDENTIFY_NAMESPACE 0x200
#define FATAL_CREATE_SQ 0x400
#define FATAL_CREATE_CQ 0x800
#define FATAL_DELETE_SQ 0x1000
#define FATAL_DELETE_CQ 0x2000
#define FATAL_DUMP_ADMIN_POLL 0x10000
#define FATAL_UNEXPECTED_COMPLETION 0x20000
#define FATAL_MDTS 0x40000
#define FATAL_POLLED_TIMEOUT 0x80000000u

#define NVME_INT_TYPE_LINE 1
#define NVME_INT_TYPE_MSI 2
#define NVME_INT_TYPE_MSIX 4

#define NVME_CAP_TO_UNIT_MS 500             // CAP.TO counts 500 ms
#define NVME_TARGETS_PER_PATH 2             // target 0 the namespace, target 1 the tiered-drive layer's LUN
#define NVME_DWORD_ALIGNMENT_MASK 3
#define NVME_MAX_OUTSTANDING_IO 1024
// Device capabilities the driver withdraws (bits 0-7, 9 and 10); bit 8, surprise removal allowed, stays.
#define NVME_CAPABILITY_FLAGS_CLEARED 0x6FFu
#define NVME_STATE_PERIOD_US 5000
#define NVME_RESET_SETTLE_US 10000  // longest settle after a reset
#define NVME_RESET_POLL_US 100
#define NVME_DUMP_POLL_US 2          // crash-dump mode polls completions this often
#define NVME_DUMP_IO_POLLS 200000
#define NVME_DUMP_ADMIN_POLLS 200001
#define NVME_NO_SQ_HEAD 0xFFFF       // retire an entry without a submission-queue head
#define NVME_REMOVAL_CHECK_US 1000000
#define NVME_NODE_ANY 0x80000000u

// ---- registry ---------------------------------------------------------------------------------------
typedef struct _NVMeRegistryInfo {
    ULONG Namespaces;            // namespaces to probe, 1-128
    ULONG MaxTXSize;             // largest transfer, bytes
    ULONG AdQEntries;            // admin queue entries
    ULONG IoQEntries;            // entries of each I/O queue
    ULONG IntCoalescingTime;     // aggregation time, 100-us units
    ULONG IntCoalescingEntries;  // aggregation threshold, completions
    ULONG PciBusNumber;
    ULONG PciSlotNumber;
} NVMeRegistryInfo;

#define DFT_NAMESPACES 16
#define MIN_NAMESPACES 1
#define MAX_NAMESPACES 128
#define DFT_TX_SIZE 0x20000
#define MIN_TX_SIZE 0x1000
#define MAX_TX_SIZE 0x100000
#define DFT_AD_QUEUE_ENTRIES 256
#define MIN_AD_QUEUE_ENTRIES 2
#define MAX_AD_QUEUE_ENTRIES 4096
#define DFT_IO_QUEUE_ENTRIES 1024
#define MIN_IO_QUEUE_ENTRIES 2
#define MAX_IO_QUEUE_ENTRIES 4096
#define DFT_INT_COALESCING_TIME 80
#define DFT_INT_COALESCING_ENTRIES 16
#define MAX_INT_COALESCING 255
#define DFT_PRP_LIST_BYTES 256

// ---- per-namespace slot ------------------------------------------------------------------------
#define LUN_FREE 0
#define LUN_ALLOCATED 1
#define LUN_ACTIVE 2

#define LUN_NOT_VISIBLE 0
#define LUN_VISIBLE 1
#define LUN_HIDDEN 2

typedef struct _NVMeLunExtension {
    UCHAR identifyNamespace[NVME_IDENTIFY_SIZE];  // raw Identify Namespace copy (DMA target)
    ULONG namespaceId;  // NSID; 0 for a free slot
    ULONG howFound;     // LUN_FREE, LUN_ALLOCATED (not attached) or LUN_ACTIVE
    UCHAR readOnly;     // 1: writes are refused (LBA range attributes, detach, read-only media)
    UCHAR probedReady;
    UCHAR reserved0[2];
    ULONG slotState;    // LUN_NOT_VISIBLE, LUN_VISIBLE or LUN_HIDDEN
    ULONG hideReason;   // NVME_HIDE_*: why a hidden slot is hidden
    ULONG reserved1;
} NVMeLunExtension, *PNVMeLunExtension;
static_assert(sizeof(NVMeLunExtension) == NVME_LUN_EXTENSION_SIZE);
static_assert(NVME_MAX_LUNS * sizeof(NVMeLunExtension) == NVME_LUN_BLOCK_SIZE);

// Current LBA format of a namespace.
FORCEINLINE ULONG NVMeLbaFormatIndex(const NVMeLunExtension* lun) { return lun->identifyNamespace[IDNS_FLBAS] & 0xF; }
FORCEINLINE ULONG NVMeLbads(const NVMeLunExtension* lun)
{
    return lun->identifyNamespace[IDNS_LBAF + 4 * NVMeLbaFormatIndex(lun) + 2];
}
FORCEINLINE ULONG NVMeMetadataSize(const NVMeLunExtension* lun)
{
    return NVMeLe16(&lun->identifyNamespace[IDNS_LBAF + 4 * NVMeLbaFormatIndex(lun)]);
}
// Block size in bytes, 0 for an LBADS the driver cannot express in 32 bits.
FORCEINLINE ULONG NVMeBlockSize(const NVMeLunExtension* lun)
{
    ULONG lbads = NVMeLbads(lun);
    return lbads < 32 ? (1u << lbads) : 0;
}
FORCEINLINE ULONGLONG NVMeNsze(const NVMeLunExtension* lun) { return NVMeLe64(&lun->identifyNamespace[IDNS_NSZE]); }
FORCEINLINE ULONGLONG NVMeNcap(const NVMeLunExtension* lun) { return NVMeLe64(&lun->identifyNamespace[IDNS_NCAP]); }

// ---- per-request extension ---------------------------------------------------------------------
// Contract between the translation (build-I/O) and the completion side: a translator that returns
// SNTI_COMMAND_BUILT leaves the request PENDING with `command` ready for start-I/O, and sets
// `completionRoutine` when the answer needs a response step; a response step that submits the next
// command returns SNTI_NEXT_COMMAND_ISSUED and must not touch the request afterwards, since a refused
// submission has completed it already. `pDataBuffer` belongs to the request until it completes: whoever
// completes the request gives it back.
struct _NVMeAdapterExtension;
struct _NVMeSrbExtension;

typedef BOOLEAN (*PNVME_COMPLETION_ROUTINE)(struct _NVMeAdapterExtension* pAE, struct _NVMeSrbExtension* pSrbExt);
typedef void (*PNVME_VIRTUAL_COMPLETION_ROUTINE)(PVOID context, PVOID srb);

typedef struct _NVMeSrbExtension {
    UCHAR virtStorHeader[NVME_VIRTSTOR_HEADER_SIZE];
    struct _NVMeAdapterExtension* pNvmeDevExt;
    PVOID pSrb;
    UCHAR onAdminQueue;  // 1: the command goes to the admin queue, 0: the processor's I/O queue
    UCHAR reserved0[7];
    NVMe_COMMAND command;  // the command built for this request (the last one of a sequence)
    PNVMe_COMPLETION_QUEUE_ENTRY completionEntry;  // the entry of the command that completed last
    // Run by the completion DPC; TRUE completes the request, FALSE keeps it open (a next command is out).
    PNVME_COMPLETION_ROUTINE completionRoutine;
    SCSIWMI_REQUEST_CONTEXT wmiContext;  // the WMI request: the SRB, then the library's words
    UCHAR modeData[NVME_MODE_DATA_SIZE];  // a page built before its last command answers
    ULONG modeSenseStep;                  // all mode pages: 1 health log read, 2 write cache read
    ULONG dataBufferSize;                 // bytes of pDataBuffer
    // The staging PRP list and the translation's scratch area (reservation data and keys, Dataset
    // Management ranges) are never needed by one command at once, so they share the storage: the
    // extension could not hold both within its 5,888 bytes.
    union {
        ULONGLONG prpList[NVME_MAX_PRP_LIST_ENTRIES];
        DECLSPEC_ALIGN(16) UCHAR scratchArea[NVME_SCRATCH_AREA_SIZE];
    };
    ULONG prpEntryCount;      // pages of the data pointer: PRP1, PRP2, then staged list entries
    ULONG abortsIssued;       // Abort commands built for an abort request
    PVOID pDataBuffer;        // contiguous DMA buffer owned by the request; freed before it completes
    ULONG abortsOutstanding;  // Abort commands submitted, not yet completed
    ULONG abortsFailed;       // Abort commands that completed with an error
    UCHAR aborted;            // an abort request named this request
    UCHAR procNumber;         // the submitting processor
    USHORT procGroup;
    ULONG reserved1;
    PNVME_VIRTUAL_COMPLETION_ROUTINE virtualCompletionRoutine;
    PVOID virtualCompletionContext;
    PVOID virtualSgList;  // STOR_SCATTER_GATHER_LIST of a command the frame issues for itself
} NVMeSrbExtension, *PNVMeSrbExtension;
static_assert(sizeof(NVMeSrbExtension) <= NVME_SRB_EXTENSION_SIZE);
static_assert(offsetof(NVMeSrbExtension, pNvmeDevExt) == NVME_VIRTSTOR_HEADER_SIZE);
static_assert(offsetof(NVMeSrbExtension, scratchArea) % 16 == 0);

// ---- queue records -------------------------------------------------------------------------------
typedef struct _NVMeCmdEntry {
    LIST_ENTRY ListEntry;
    UCHAR Pending;
    UCHAR Abandoned;  // crash-dump mode: timed out; kept out of use until the controller answers it
    USHORT CmdId;
    ULONG Reserved1;
    PNVMeSrbExtension Context;
    PVOID PrpListVirt;
    ULONGLONG PrpListPhys;
} NVMeCmdEntry, *PNVMeCmdEntry;

typedef struct _NVMeSubQueueInfo {
    PVOID pQueueAlloc;  // queue-pair block
    ULONG QueueAllocSize;    // bytes
    ULONG PrpListAllocSize;  // bytes
    PVOID pPrpListAlloc;  // PRP-list area
    USHORT SubQueueID;
    USHORT SubQEntries;
    USHORT SubQTailPtr;  // next slot the driver fills
    USHORT SubQHeadPtr;  // as the controller last reported it (stale values only make the queue look full)
    volatile ULONG* pSubTDBL;
    USHORT CplQueueID;
    USHORT Reserved[3];
    PNVMe_COMMAND pSubQStart;
    ULONGLONG SubQStartPhys;
    LIST_ENTRY FreeQList;
    PNVMeCmdEntry pCmdEntry;
    PVOID pPRPListStart;
    ULONGLONG PRPListStartPhys;
    ULONG NumPrpListOnePage;  // PRP lists per 4 KiB page
    ULONG Reserved1;
    ULONGLONG Requests;       // commands submitted
    ULONGLONG Reserved2;      // to two cache lines: see below
} NVMeSubQueueInfo, *PNVMeSubQueueInfo;
// Each processor submits on its own queue and writes its record on every command: whole lines per record,
// so that neighbouring queues in the array do not share one.
static_assert(sizeof(NVMeSubQueueInfo) % 64 == 0);

typedef struct _NVMeCplQueueInfo {
    USHORT CplQueueID;
    USHORT CplQEntries;
    USHORT CurPhaseTag;  // phase the controller writes into new entries
    USHORT CplQHeadPtr;
    PNVMe_COMPLETION_QUEUE_ENTRY pCplQStart;
    volatile ULONG* pCplHDBL;
    ULONGLONG CplQStartPhys;
    USHORT MsiMsgID;  // message whose DPC drains this queue
    USHORT Reserved[3];
    ULONGLONG Completions;  // entries consumed
    ULONGLONG Reserved1[2];  // to a cache line, as a submission queue's record
} NVMeCplQueueInfo, *PNVMeCplQueueInfo;
static_assert(sizeof(NVMeCplQueueInfo) % 64 == 0);

// ---- processor, node, group and message tables -----------------------------------------------------
typedef struct _NVMeNodeEntry {
    ULONG NodeNum;
    ULONG FirstCoreNum;
    ULONG LastCoreNum;
    ULONG NumCores;
    GROUP_AFFINITY GroupAffinity;
} NVMeNodeEntry, *PNVMeNodeEntry;

typedef struct _NVMeGroupEntry {
    ULONG FirstCoreIndex;
    ULONG NumProcessors;
    ULONGLONG Mask;
    USHORT GroupNum;
    USHORT Reserved[3];
} NVMeGroupEntry, *PNVMeGroupEntry;

typedef struct _NVMeCoreEntry {
    USHORT NumaNode;
    USHORT Group;
    USHORT MsiMsgID;
    USHORT SubQueue;
    USHORT CplQueue;
    UCHAR Learned;
    UCHAR Reserved;
} NVMeCoreEntry, *PNVMeCoreEntry;

typedef struct _NVMeMessageEntry {
    ULONG MessageId;
    ULONG MessageData;
    ULONGLONG MessageAddress;
    USHORT CplQueueNum;
    UCHAR Shared;
    UCHAR Reserved;
    ULONG Learned;
} NVMeMessageEntry, *PNVMeMessageEntry;

// ---- per-controller extension ------------------------------------------------------------------
#define NVME_MAX_PATHS 8

typedef struct _NVMeAdapterExtension {
    ULONGLONG controllerType;  // 1 AHCI, 2 NVMe: read by the frame
    UCHAR blockedPath[NVME_MAX_PATHS];
    USHORT pciVendorId;
    USHORT pciDeviceId;
    ULONG reserved0;
    PUCHAR pCtrlRegister;
    PPORT_CONFIGURATION_INFORMATION pPCI;
    ULONG NumIoQGrantedSub;  // granted submission queues
    ULONG NumIoQGrantedCpl;
    ULONG NumSubIoQAllocated;
    ULONG NumCplIoQAllocated;
    USHORT IoQEntries;
    USHORT AdQEntries;
    ULONG NumSubIoQCreated;
    ULONG NumCplIoQCreated;
    ULONG QueueNumForMsg;  // next queue number for message mapping
    PNVMeSubQueueInfo pSubQueueInfo;
    PNVMeCplQueueInfo pCplQueueInfo;
    UCHAR IoQueuesAllocated;
    UCHAR MsgsMapped;
    UCHAR ntldrDump;
    UCHAR Ready;
    ULONG PRPListSize;  // bytes of one command entry's PRP list
    ULONG InterruptType;  // NVME_INT_TYPE_*
    ULONG NumActiveCores;
    PNVMeCoreEntry pCoreTbl;
    ULONG NumMsgGranted;
    ULONG NumNumaNodes;
    PNVMeMessageEntry pMsgTbl;
    PNVMeNodeEntry pNumaNodeTbl;
    PNVMeGroupEntry pProcGroupTbl;
    USHORT NumProcGroups;
    USHORT reserved1;
    NVMeRegistryInfo InitInfo;
    ULONG LunExtSize;  // bytes of the namespace-slot block (NVME_LUN_BLOCK_SIZE)
    PNVMeLunExtension lunExtensions[NVME_MAX_LUNS];
    ULONG visibleLuns;  // slots shown to the host
    ULONG reserved2;
    UCHAR identifyController[NVME_IDENTIFY_SIZE];
    SCSI_WMILIB_CONTEXT WmiLibContext;
    ULONGLONG ErrorWord;  // FATAL_* bits of the initialisation
    ULONG PeriodUs;       // state machine period, us
    UCHAR DriverState;    // NVMeState* of the initialisation state machine
    UCHAR CompleteOnReady;
    UCHAR ProbeDone;
    UCHAR CoalescingDone;
    ULONG TotalTimeUs;    // since the state machine started, us
    ULONG StateTimeUs;    // in the current state, us
    PNVMeSrbExtension pInitSrbExt;
    PVOID pInitDataBuffer;
    PVOID pCompleteOnReadySrb;
    ULONG NamespacesIdentified;
    ULONG ProbeIndex;
    ULONG LbaRangesProcessed;
    ULONG NextVisibleSlot;
    ULONG LastNsidIdentified;
    ULONG NamespacesExpected;
    UCHAR AerPassedThrough;  // Asynchronous Event Requests passed through since the last start
    UCHAR MinimalMode;
    UCHAR LineIntMasked;
    UCHAR PoweredDown;
    ULONG DumpOffset;
    PUCHAR pDumpBase;
    ULONG CapToUs;      // CAP.TO, us
    ULONG StrideBytes;  // doorbell stride, bytes
    STOR_DPC freeBufferDpc;
    STOR_DPC recoveryDpc;
    PSTOR_DPC pDpcArray;
    ULONG NumDpc;
    ULONG LastPowerAction;
    ULONG FormatState;      // NVMeFormat*: hide and format tracking
    ULONG HiddenSlot;       // slot hidden by a hide or format; NVME_NO_HIDDEN_SLOT when none
    ULONG ReidentifyNsid;   // NSID being identified again after a format
    ULONG ReidentifyIndex;  // next slot to look at when every namespace was formatted
    UCHAR AllNamespaces;    // the hide or format named NSID FFFFFFFFh
    UCHAR AddNamespacesNeeded;  // show the hidden namespaces when the format ends
    UCHAR SharedQueues;
    UCHAR PolledMode;
    UCHAR PolledStepDue;  // polled: the machine asked for its next step, as it would re-arm its timer
    UCHAR PolledUnderStartIo;  // polled: the thread that runs the machine already holds the StartIo lock
    // Power went (or may have gone) while the volatile write cache held data the controller never
    // reported written back: every later flush fails, as nothing can make those writes stable any more.
    UCHAR CacheMayBeLost;
    ULONG LearningIndex;  // cores whose message has been learned
    PGROUP_AFFINITY pMsgTargets;
    UCHAR PerfOptsActive;
    UCHAR LearningComplete;
    UCHAR DeviceRemoved;
    UCHAR TimerOwned;  // the init machine has taken the adapter's one timer request over
    ULONG VsAtFind;  // VS register at find-adapter; a change means the device is gone
    PVOID ExtendedTimer;
    KSPIN_LOCK FreeListLock;
    PHW_TIMER FrameTimer;  // the frame's request of the adapter timer, given back after initialisation
    ULONG FrameTimerUs;
    ULONG reserved3;
} NVMeAdapterExtension, *PNVMeAdapterExtension;
static_assert(offsetof(NVMeAdapterExtension, blockedPath) == 8);
static_assert(offsetof(NVMeAdapterExtension, pciVendorId) == 16);
static_assert(offsetof(NVMeAdapterExtension, pciDeviceId) == 18);
static_assert(sizeof(NVMeAdapterExtension) <= NVME_ADAPTER_EXTENSION_SIZE);

// The driver's debug lines reach the debugger through StorPort's levelled print.
#define NVME_PRINT_LEVEL 3
#define NVMePrint(fmt, ...) StorPortDebugPrint(NVME_PRINT_LEVEL, fmt, ##__VA_ARGS__)

// The controller state and the flags that request paths on other processors read while the state
// machine, DPCs and recovery change them: relaxed atomic accesses of the plain fields.
FORCEINLINE UCHAR NVMeState(PNVMeAdapterExtension pAE) { return __atomic_load_n(&pAE->DriverState, __ATOMIC_RELAXED); }
FORCEINLINE void NVMeSetState(PNVMeAdapterExtension pAE, UCHAR state)
{
    __atomic_store_n(&pAE->DriverState, state, __ATOMIC_RELAXED);
}
FORCEINLINE BOOLEAN NVMeFlag(const UCHAR* flag) { return __atomic_load_n(flag, __ATOMIC_RELAXED); }
FORCEINLINE void NVMeSetFlag(UCHAR* flag, UCHAR value) { __atomic_store_n(flag, value, __ATOMIC_RELAXED); }

// ---- register access ---------------------------------------------------------------------------
FORCEINLINE ULONG NVMeReadReg(PNVMeAdapterExtension pAE, ULONG offset)
{
    return StorPortReadRegisterUlong(pAE, (PULONG)(pAE->pCtrlRegister + offset));
}
FORCEINLINE void NVMeWriteReg(PNVMeAdapterExtension pAE, ULONG offset, ULONG value)
{
    StorPortWriteRegisterUlong(pAE, (PULONG)(pAE->pCtrlRegister + offset), value);
}
FORCEINLINE ULONGLONG NVMeReadCap(PNVMeAdapterExtension pAE)
{
    ULONGLONG lo = NVMeReadReg(pAE, NVME_REG_CAP_LO);
    ULONGLONG hi = NVMeReadReg(pAE, NVME_REG_CAP_HI);
    return lo | (hi << 32);
}

// ---- shared routines ---------------------------------------------------------------------------
// Resources, queues and registry.
ULONGLONG NVMeGetPhysAddr(PNVMeAdapterExtension pAE, PVOID va);
PVOID NVMeAllocateMem(PNVMeAdapterExtension pAE, ULONG size, ULONG node);
PVOID NVMeAllocatePool(PNVMeAdapterExtension pAE, ULONG size);
void NVMeFreeMem(PNVMeAdapterExtension pAE, PVOID va, ULONG size);
void NVMeFreePool(PNVMeAdapterExtension pAE, PVOID va);
void NVMeReleaseInitReadBuffer(PNVMeAdapterExtension pAE, PNVMeSrbExtension ext);
BOOLEAN NVMeEnumNumaCores(PNVMeAdapterExtension pAE);
void NVMeMsiMapCores(PNVMeAdapterExtension pAE);
ULONG NVMeAllocQueues(PNVMeAdapterExtension pAE, ULONG queueId, ULONG entries, ULONG node);
BOOLEAN NVMeAllocIoQueues(PNVMeAdapterExtension pAE);
ULONG NVMeInitSubQueue(PNVMeAdapterExtension pAE, ULONG queueId);
ULONG NVMeInitCplQueue(PNVMeAdapterExtension pAE, ULONG queueId);
ULONG NVMeSetupCmdEntries(PNVMeAdapterExtension pAE, ULONG queueId);
ULONG NVMeInitAdminQueue(PNVMeAdapterExtension pAE);
BOOLEAN NVMeResetAdapter(PNVMeAdapterExtension pAE);
BOOLEAN NVMeEnableAdapter(PNVMeAdapterExtension pAE);
BOOLEAN NVMeWaitForReady(PNVMeAdapterExtension pAE, ULONG wantedRdy);
void NVMeReadRegistry(PNVMeAdapterExtension pAE);
void NVMeApplyRegistryValue(PNVMeAdapterExtension pAE, ULONG index, ULONG value);
ULONG NVMePrpListBytes(ULONG maxTxSize);
ULONG NVMeRoundQueueEntries(ULONG entries);
void NVMeFreeControllerResources(PNVMeAdapterExtension pAE);
void NVMeFreeQueuePair(PNVMeAdapterExtension pAE, ULONG queueId);

// Initialisation state machine.
BOOLEAN NVMeStartStateMachine(PNVMeAdapterExtension pAE, BOOLEAN completeOnReady, PVOID srb);
void NVMeRunning(PVOID pAE);
BOOLEAN NVMeInitCallback(PNVMeAdapterExtension pAE, PNVMeSrbExtension pSrbExt);
void NVMeDriverFatalError(PNVMeAdapterExtension pAE, ULONG code);
void NVMeRearmInitTimer(PNVMeAdapterExtension pAE);
ULONG NVMeNumberOfQueuesRequest(PNVMeAdapterExtension pAE);
BOOLEAN NVMeGetIdentifyStructures(PNVMeAdapterExtension pAE, ULONG nsid, ULONG cns);
void NVMeSetFeaturesCompletion(PNVMeAdapterExtension pAE, PNVMe_COMMAND cmd, PNVMe_COMPLETION_QUEUE_ENTRY cqe);

// Submission, completion, interrupts and recovery.
BOOLEAN NVMeBuildPrpForBuffer(PNVMeAdapterExtension pAE, PNVMeSrbExtension pSrbExt, PVOID buffer, ULONG length);
ULONG NVMeGetCmdEntry(PNVMeAdapterExtension pAE, ULONG queueId, PNVMeSrbExtension ctx, PNVMeCmdEntry* entry);
ULONG NVMeRingSubmissionQueue(PNVMeAdapterExtension pAE, ULONG queueId, PNVMe_COMMAND cmd);
BOOLEAN NVMeSubmitCommand(PNVMeAdapterExtension pAE, PNVMeSrbExtension pSrbExt, BOOLEAN ioQueue, BOOLEAN takeLock);
BOOLEAN NVMeCompleteCmdEntry(PNVMeAdapterExtension pAE, ULONG queueId, USHORT sqHead, USHORT cmdId,
                             PNVMeSrbExtension* out);
BOOLEAN NVMeDetectPendingCmds(PNVMeAdapterExtension pAE, BOOLEAN complete, UCHAR srbStatus);
BOOLEAN NVMeIsrMsix(PVOID pAE, ULONG messageId);
BOOLEAN NVMeLegacyIsr(PVOID pAE);
void NVMeCompletionDpcRoutine(PSTOR_DPC dpc, PVOID pAE, PVOID msg, PVOID unused);
BOOLEAN NVMeResetController(PNVMeAdapterExtension pAE, PVOID srb);
void RecoveryDpcRoutine(PSTOR_DPC dpc, PVOID pAE, PVOID srb, PVOID unused);
BOOLEAN NVMeResetAndReinitialize(PVOID pAE);
// The same for a caller that holds the StartIo lock (start-I/O, the port's bus reset): the polled
// machine's commands are then submitted under it instead of taking it again.
BOOLEAN NVMeResetAndReinitializeUnderStartIo(PVOID pAE);
void CheckSurpriseRemoval(PVOID pAE);
void NvmeLogError(PNVMeAdapterExtension pAE, ULONG code);
void NVMeCompleteRequest(PNVMeAdapterExtension pAE, PVOID srb);
void NVMeFreeExtendedTimer(PNVMeAdapterExtension pAE);
BOOLEAN NVMeDrainMessage(PNVMeAdapterExtension pAE, ULONG messageId);
void NVMeRequestRemovalCheck(PNVMeAdapterExtension pAE);

// Miniport entry points, power and WMI.
ULONG NVMeFindAdapter(PVOID pAE, PVOID context, PVOID busInfo, PCHAR argumentString,
                      PPORT_CONFIGURATION_INFORMATION pPCI, PBOOLEAN again);
BOOLEAN NVMeInitialize(PVOID pAE);
BOOLEAN NVMePassiveInitialize(PVOID pAE);
BOOLEAN BuildIo(PVOID pAE, PVOID srb);
BOOLEAN NVMeStartIo(PVOID pAE, PVOID srb);
SCSI_ADAPTER_CONTROL_STATUS NVMeAdapterControl(PVOID pAE, SCSI_ADAPTER_CONTROL_TYPE controlType, PVOID parameters);
void NVMeInitSrbExtension(PNVMeSrbExtension pSrbExt, PNVMeAdapterExtension pAE, PVOID srb);
BOOLEAN NVMeSrbPowerHandler(PNVMeAdapterExtension pAE, PVOID srb);
BOOLEAN NVMeNormalShutdown(PNVMeAdapterExtension pAE);
// Stops the controller (the shutdown notice first when `notice`, then CC.EN cleared and RDY awaited) and
// ends every command it still held with `endStatus`. After it the controller moves no data and posts no
// completion, so its queues and whatever its commands name may be given back. The caller keeps submissions
// out meanwhile (the StartIo lock, where its IRQL allows). FALSE when the controller did not acknowledge
// the reset.
BOOLEAN NVMeHaltController(PNVMeAdapterExtension pAE, UCHAR endStatus, BOOLEAN notice);
// A stop or removal: powered down (the shutdown notice unless a power-down gave it), halted with every
// command ended as no device, and, with `freeResources`, the controller's resources given back.
void NVMeStopController(PNVMeAdapterExtension pAE, BOOLEAN freeResources);
BOOLEAN NvmeAdapterControlPowerUp(PNVMeAdapterExtension pAE, BOOLEAN underStartIo);
ULONG NvmeAdapterControlPowerDown(PNVMeAdapterExtension pAE);
void DispatchWmi(PNVMeAdapterExtension pAE, PVOID srb);
void NVMeInitWmiContext(PNVMeAdapterExtension pAE);
BOOLEAN NVMeExecuteWmiMethod(PVOID context, PSCSIWMI_REQUEST_CONTEXT request, ULONG guidIndex, ULONG instanceIndex,
                             ULONG methodId, ULONG inBufferSize, ULONG outBufferSize, PUCHAR buffer);
BOOLEAN NVMeQueryWmiDataBlock(PVOID context, PSCSIWMI_REQUEST_CONTEXT request, ULONG guidIndex, ULONG instanceIndex,
                              ULONG instanceCount, PULONG instanceLengthArray, ULONG bufferAvail, PUCHAR buffer);
UCHAR NVMeQueryWmiRegInfo(PVOID context, PSCSIWMI_REQUEST_CONTEXT request, PWCHAR* mofResourceName);

// Power decisions shared by power requests and adapter power control.
#define NVME_POWER_NOTHING 0
#define NVME_POWER_UP 1
#define NVME_POWER_DOWN 2
#define NVME_POWER_SHUTDOWN 3
ULONG NVMePowerDecision(PNVMeAdapterExtension pAE, ULONG deviceState, ULONG action, BOOLEAN adapterControl);
BOOLEAN NVMeIsDumpArgument(PCSTR argumentString);

// The frame's end of a bring-up: DriverEntry sets it; every
// controller calls it once its initialisation has ended, ready or not.
typedef void (*PNVME_POST_INITIALIZE)(PNVMeAdapterExtension pAE);
extern PNVME_POST_INITIALIZE NVMePostInitializeHook;

// The adapter's one StorPort timer request is shared with the frame's scan timer: the frame asks for
// it through this routine. While the initialisation machine runs (it has taken the timer over), the
// request is only noted, and the machine gives the timer back when it ends; otherwise it is issued at
// once. An interval of 0 cancels.
void NVMeRequestAdapterTimer(PNVMeAdapterExtension pAE, PHW_TIMER routine, ULONG intervalUs);
void NVMeGiveTimerBack(PNVMeAdapterExtension pAE);

// ---- private and standard control requests ------------------------------------------------------------
// Control codes and the "NvmeMini" return codes (ReturnCode of the SRB_IO_CONTROL header).
#define NVME_PASS_THROUGH_SRB_IO_CODE 0xE0002000u
#define NVME_RESET_DEVICE 0xE0002004u
#define NVME_HOT_ADD_NAMESPACE 0xE0002008u     // re-expose what a hide or a format hid
#define NVME_HOT_REMOVE_NAMESPACE 0xE000200Cu  // hide
#define IOCTL_SCSI_MINIPORT_SMART_VERSION 0x1B0500u
#define IOCTL_SCSI_MINIPORT_IDENTIFY 0x1B0501u
#define IOCTL_SCSI_MINIPORT_READ_SMART_ATTRIBS 0x1B0502u
#define IOCTL_SCSI_MINIPORT_READ_SMART_THRESHOLDS 0x1B0503u
#define IOCTL_SCSI_MINIPORT_ENABLE_SMART 0x1B0504u
#define IOCTL_SCSI_MINIPORT_DISABLE_SMART 0x1B0505u
#define IOCTL_STORAGE_QUERY_PROPERTY 0x2D1400u
#define IOCTL_STORAGE_PROTOCOL_COMMAND 0x2DD3C0u

#define NVME_IOCTL_SUCCESS 0
#define NVME_IOCTL_NS_MANAGEMENT_FAILED 1
#define NVME_IOCTL_SMART_DONE 1              // "SCSIDISK" requests answered from the driver's data
#define NVME_IOCTL_SMART_UNSUPPORTED 2
#define NVME_IOCTL_UNKNOWN_REQUEST 3
#define NVME_IOCTL_DATA_TOO_SHORT 4
#define NVME_IOCTL_RETURN_TOO_SHORT 5
#define NVME_IOCTL_ADMIN_REFUSED 6
#define NVME_IOCTL_IO_READ_WRITE_REFUSED 7
#define NVME_IOCTL_HIDE_REFUSED 8
#define NVME_IOCTL_ADMIN_NOT_ALLOWED 9
#define NVME_IOCTL_IO_NOT_ALLOWED 10
#define NVME_IOCTL_VENDOR_ADMIN_REFUSED 11
#define NVME_IOCTL_VENDOR_IO_REFUSED 12
#define NVME_IOCTL_VENDOR_DIRECTION 13
#define NVME_IOCTL_PRP_FAILED 15
#define NVME_IOCTL_NAMESPACE_NOT_FOUND 16
#define NVME_IOCTL_FORMAT_BUSY 18
#define NVME_IOCTL_SMART_TOO_SHORT 18        // "SCSIDISK" request below its minimum length
#define NVME_IOCTL_FORMAT_BAD_NSID 19
#define NVME_IOCTL_VENDOR_NO_LENGTH 21
#define NVME_IOCTL_AER_LIMIT 22
#define NVME_IOCTL_ATTACHMENT_REFUSED 23

// `FormatState` and the hide state (0 idle).
#define NVMeFormatIdle 0x00
#define NVMeFormatPending 0x90
#define NVMeFormatNamespacesHidden 0x91
#define NVMeFormatIssued 0x92
#define NVMeFormatIdentifying 0x93
#define NVMeFormatIdentified 0x94
#define NVME_NO_HIDDEN_SLOT 0xFFFFFFFFu
#define NVME_ALL_NAMESPACES 0xFFFFFFFFu

// Why a slot is hidden (`hideReason`).
#define NVME_HIDE_NONE 0
#define NVME_HIDE_BY_REQUEST 1  // hidden by request or for a format
#define NVME_HIDE_DETACHING 2
#define NVME_HIDE_DELETING 3

// Build-I/O side: TRUE when the request goes on to start-I/O, FALSE when it is answered (the caller
// completes it).
BOOLEAN NVMeProcessIoctl(PNVMeAdapterExtension pAE, PVOID srb);
// Start-I/O side of every control request.
void NVMeStartIoProcessIoctl(PNVMeAdapterExtension pAE, PVOID srb);
// Completion callback of the commands of control requests.
BOOLEAN NVMeIoctlCompletionCallback(PNVMeAdapterExtension pAE, PNVMeSrbExtension pSrbExt);
