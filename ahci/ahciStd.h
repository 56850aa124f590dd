// The AHCI controller driver: its three records (adapter, port, request), the AHCI structures it builds
// in memory, and the routines its files share. Kernel-style: fixed tables, no allocation on the I/O path.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "ntddk.h"
#include "scsi.h"
#include "srb.h"
#include "storport.h"
#include "ahciEntry.h"
#include "cacheLoss.h"

// ---- sizes and limits ---------------------------------------------------------------------------------
#define AHCI_CONTROLLER_TYPE 1
#define AHCI_MAX_PORTS 32
#define AHCI_MAX_SLOTS 32
#define AHCI_PRDT_ENTRIES 40
#define AHCI_LOCAL_SG_ELEMENTS 33
#define AHCI_MAX_DPC_PROCESSORS 128
#define AHCI_SRB_EXTENSION_SIZE 5888
#define AHCI_SRB_EXTENSION_ALIGN 128
#define AHCI_SRB_EXTENSION_CLEAR_BYTES 2128
#define AHCI_LAYER_HEADER_SIZE 256
#define AHCI_SECTOR_BYTES 512
#define AHCI_IDENTIFY_BYTES 512
#define AHCI_LOG_BYTES 512
#define AHCI_MAX_PRDT_BYTES 0x400000u       // 22-bit byte count of one PRDT entry
#define AHCI_REISSUE_LIMIT 3                // times a request a recovery took back is sent again
#define AHCI_SPLIT_ELEMENT_BYTES 0x20000u   // an element of this size is given as two entries
#define AHCI_HALF_ELEMENT_BYTES 0x10000u
#define AHCI_QUEUE_HISTORY 100
#define AHCI_SETTINGS_ENTRIES 32
#define AHCI_POOL_TAG 0x63684145u  // "EAhc"
#define AHCI_BELOW_2GIB 0x7FFFFFFFull
#define AHCI_DUMP_CONTEXT_BYTES 100
#define AHCI_DUMP_POINTERS_MIN_BYTES 72
#define AHCI_SENSE_FIXED_BYTES 18
#define AHCI_SENSE_DESCRIPTOR_BYTES 22
#define AHCI_VPD89_BYTES 572
#define AHCI_INQUIRY_BYTES 60

#ifndef SRB_STATUS_INSUFFICIENT_RESOURCES
#define SRB_STATUS_INSUFFICIENT_RESOURCES 0x30  // the value the port calls internal error
#endif

// ---- HBA and port registers (byte offsets) ---------------------------------------------------------------
#define AHCI_CAP 0x00
#define AHCI_GHC 0x04
#define AHCI_IS 0x08
#define AHCI_PI 0x0C
#define AHCI_VS 0x10
#define AHCI_CAP2 0x24
#define AHCI_PORT_BASE 0x100
#define AHCI_PORT_STRIDE 0x80

#define CAP_NCS(c) (((c) >> 8) & 0x1F)
#define CAP_ISS(c) (((c) >> 20) & 0xF)
#define CAP_SXS (1u << 5)
#define CAP_PSC (1u << 13)
#define CAP_SSC (1u << 14)
#define CAP_SCLO (1u << 24)
#define CAP_SALP (1u << 26)
#define CAP_SMPS (1u << 28)
#define CAP_SNCQ (1u << 30)
#define CAP_S64A (1u << 31)
#define CAP2_APST (1u << 2)
#define GHC_AE (1u << 31)
#define GHC_IE (1u << 1)

typedef struct _AHCI_PORT_REGISTERS {
    ULONG CLB, CLBU, FB, FBU, IS, IE, CMD, Reserved0, TFD, SIG, SSTS, SCTL, SERR, SACT, CI, SNTF;
    ULONG Reserved1[16];
} AHCI_PORT_REGISTERS, *PAHCI_PORT_REGISTERS;
static_assert(sizeof(AHCI_PORT_REGISTERS) == AHCI_PORT_STRIDE);

// PxIS bits.
#define PXIS_DHRS (1u << 0)
#define PXIS_SDBS (1u << 3)
#define PXIS_PCS (1u << 6)
#define PXIS_DMPS (1u << 7)
#define PXIS_PRCS (1u << 22)
#define PXIS_OFS (1u << 24)
#define PXIS_INFS (1u << 26)
#define PXIS_ERROR_BITS 0x78000000u  // IFS, HBDS, HBFS, TFES
#define PXIS_TFES (1u << 30)
#define PXIS_CPDS (1u << 31)
#define PXIS_WRITE_BACK 0x2Fu        // bits 0, 1, 2, 3 and 5
// PxCMD bits.
#define PXCMD_ST (1u << 0)
#define PXCMD_SUD (1u << 1)
#define PXCMD_CLO (1u << 3)
#define PXCMD_FRE (1u << 4)
#define PXCMD_CCS(c) (((c) >> 8) & 0x1F)
#define PXCMD_FR (1u << 14)
#define PXCMD_CR (1u << 15)
#define PXCMD_HPCP (1u << 18)
#define PXCMD_MPSP (1u << 19)
#define PXCMD_CPD (1u << 20)
#define PXCMD_ESP (1u << 21)
#define PXCMD_APSTE (1u << 23)
#define PXCMD_ALPE (1u << 26)
#define PXCMD_ASP (1u << 27)
#define PXCMD_ICC_SHIFT 28
#define PXCMD_RUNNING 0xC011u  // ST, FRE, FR, CR
#define SSTS_DET(s) ((s) & 0xF)
#define SSTS_IPM(s) (((s) >> 8) & 0xF)
#define SERR_INTEREST 0x07FF0F03u
#define SERR_DIAG_N (1u << 16)
#define SERR_DIAG_X (1u << 26)
#define TFD_BSY 0x80u
#define TFD_DRQ 0x08u
#define TFD_ERR 0x01u
#define TFD_DF 0x20u    // device fault: the write (or the flush) did not reach the medium
#define TFD_DRDY 0x40u  // clear: the device is not ready
#define AHCI_SIGNATURE_ATA 0x00000101u

// ---- memory structures -------------------------------------------------------------------------------
typedef struct _AHCI_PRDT {
    ULONG DBA;
    ULONG DBAU;
    ULONG Reserved;
    ULONG DBC;  // byte count - 1 in bits 0-21
} AHCI_PRDT;
static_assert(sizeof(AHCI_PRDT) == 16);

typedef struct _AHCI_COMMAND_TABLE {
    UCHAR CFIS[64];
    UCHAR ACMD[16];
    UCHAR Reserved[48];
    AHCI_PRDT Prdt[AHCI_PRDT_ENTRIES];
} AHCI_COMMAND_TABLE;
static_assert(sizeof(AHCI_COMMAND_TABLE) == 768);

typedef struct _AHCI_COMMAND_HEADER {
    ULONG DW0;    // CFL 0-4, A 5, W 6, PRDTL 16-31
    ULONG PRDBC;  // bytes moved
    ULONG CTBA;
    ULONG CTBAU;
    ULONG Reserved[4];
} AHCI_COMMAND_HEADER, *PAHCI_COMMAND_HEADER;
static_assert(sizeof(AHCI_COMMAND_HEADER) == 32);

#define AHCI_RFIS_D2H 0x40
#define AHCI_RFIS_SDB 0x58
#define AHCI_RFIS_BYTES 256
#define AHCI_COMMAND_LIST_BYTES (AHCI_MAX_SLOTS * sizeof(AHCI_COMMAND_HEADER))

typedef struct _AHCI_TASK_FILE {
    UCHAR Feature, Count, Lba0, Lba1, Lba2, Device, Command, Reserved0;
    UCHAR FeatureExp, CountExp, Lba3, Lba4, Lba5, Reserved1[3];
} AHCI_TASK_FILE, *PAHCI_TASK_FILE;
static_assert(sizeof(AHCI_TASK_FILE) == 16);

typedef struct _AHCI_LOCAL_SG_LIST {
    ULONG NumberOfElements;
    ULONG_PTR Reserved;
    STOR_SCATTER_GATHER_ELEMENT List[AHCI_LOCAL_SG_ELEMENTS];
} AHCI_LOCAL_SG_LIST;
static_assert(offsetof(AHCI_LOCAL_SG_LIST, List) == offsetof(STOR_SCATTER_GATHER_LIST, List));

struct _AhciChannelExtension;
typedef void AHCI_COMPLETION_ROUTINE(struct _AhciChannelExtension* channel, PVOID srb);
typedef AHCI_COMPLETION_ROUTINE* PAHCI_COMPLETION_ROUTINE;
typedef void AHCI_OS_COMPLETION_ROUTINE(PVOID context, PVOID srb);

// ATA functions of a request.
#define ATA_FUNCTION_NONE 0x000
#define ATA_FUNCTION_ATA_COMMAND 0x100
#define ATA_FUNCTION_ATA_IDENTIFY 0x101
#define ATA_FUNCTION_ATA_READ 0x102
#define ATA_FUNCTION_ATA_WRITE 0x103
#define ATA_FUNCTION_ATA_FLUSH 0x104
#define ATA_FUNCTION_ATA_SMART 0x105
#define ATA_FUNCTION_RAW_QUEUED 0x106
#define ATA_FUNCTION_ATAPI_COMMAND 0x200
#define ATA_FUNCTION_REQUEST_SENSE 0x201
#define IS_ATA_FUNCTION(f) (((f) & 0xF00) == 0x100)
#define IS_ATAPI_FUNCTION(f) (((f) & 0xF00) == 0x200)

// Request flags.
#define ATA_FLAGS_DATA_IN 0x2
#define ATA_FLAGS_DATA_OUT 0x4
#define ATA_FLAGS_48BIT 0x8
#define ATA_FLAGS_USE_DMA 0x10
#define ATA_FLAGS_RETURN_RESULTS 0x40
#define ATA_FLAGS_COMPLETE_NOW 0x200
#define ATA_FLAGS_POWER_REFERENCE 0x400

typedef struct _AhciSrbExtension {
    UCHAR LayerHeader[AHCI_LAYER_HEADER_SIZE];  // the tiered-drive layer's head (written: adapter, saved ext)
    AHCI_COMMAND_TABLE CommandTable;
    USHORT AtaFunction;
    UCHAR AtaStatus;
    UCHAR AtaError;
    ULONG Flags;
    AHCI_TASK_FILE TaskFile;
    PVOID DataBuffer;          // driver-owned buffer (or IDENTIFY / log buffer)
    ULONG TransferLength;      // override; 0: DataTransferLength
    PSTOR_SCATTER_GATHER_LIST SgList;
    PAHCI_COMPLETION_ROUTINE CompletionRoutine;
    ULONGLONG DataBufferSize;  // or a context (the trim context, the OS layer's context)
    UCHAR Slot;                // 0xFF none
    UCHAR RetryCount;
    UCHAR ReissueCount;  // times a port's recovery took the command back unfailed and sent it again
    ULONGLONG IssueTime;       // performance counter
    ULONG ProcessorNumber;
    UCHAR OsOwned;
    AHCI_OS_COMPLETION_ROUTINE* OsCompletion;
    ULONGLONG SavedOsContext;
    PUCHAR ResultBuffer;  // where returned result registers go instead of the sense buffer (control requests)
    ULONG ResultLength;
    LONG FlushTicket;  // a flush: the port's cache losses when it was sent
    AHCI_LOCAL_SG_LIST LocalSg;
} AhciSrbExtension, *PAhciSrbExtension;
static_assert(offsetof(AhciSrbExtension, CommandTable) % AHCI_SRB_EXTENSION_ALIGN == 0);
static_assert(sizeof(AhciSrbExtension) <= AHCI_SRB_EXTENSION_CLEAR_BYTES);
static_assert(AHCI_SRB_EXTENSION_CLEAR_BYTES + AHCI_SRB_EXTENSION_ALIGN <= AHCI_SRB_EXTENSION_SIZE);

typedef struct _AhciRequestQueue {
    PVOID Head;
    PVOID Tail;
    ULONG Count;
    ULONG HighestCount;
    ULONG HistoryIndex;
    ULONG History[AHCI_QUEUE_HISTORY];
} AhciRequestQueue;

#define QUEUE_MARK_STARTIO 0x11
#define QUEUE_MARK_PUMP 0x1F
#define QUEUE_MARK_COMPLETION_IN 0x90
#define QUEUE_MARK_COMPLETION_OUT 0x9F

typedef struct _AhciSlot {
    UCHAR Flags;  // bit 0: FUA write
    PVOID Srb;
    PAHCI_COMMAND_HEADER CommandHeader;
} AhciSlot;
#define SLOT_FLAG_FUA 0x1

struct _AhciAdapterExtension;

// Port start states.
#define START_NEVER 0x00
#define START_WAIT_ON_DET 0x11
#define START_WAIT_WHILE_DET1 0x12
#define START_WAIT_ON_DET3 0x13
#define START_WAIT_ON_FRE 0x14
#define START_WAIT_ON_BSYDRQ 0x15
#define START_COMPLETE 0x16
#define START_STOPPED 0x20
#define START_FAILED 0xFF
#define START_FLAG_LOCK_HELD 0x1
#define START_FLAG_SYNCHRONOUS 0x2

// PortFlags.
#define PORT_USABLE (1u << 0)
#define PORT_SINGLE_ACTIVE (1u << 2)
#define PORT_CHAIN_RUNNING (1u << 3)
#define PORT_NCQ_ENABLED (1u << 4)
#define PORT_NCQ_SUCCEEDED (1u << 5)
#define PORT_CHAIN_POWER_REF (1u << 6)
#define PORT_HYBRID_HINT (1u << 7)
#define PORT_RESET_REQUESTED (1u << 8)
#define PORT_RECOVERY_REQUESTED (1u << 9)
#define PORT_BUS_CHANGE_REQUESTED (1u << 10)
#define PORT_NCQ_ERROR_REQUESTED (1u << 13)  // a task-file error with queued commands outstanding
#define PORT_NCQ_LOG_OUT (1u << 14)          // LocalSrb reads the NCQ error log for SlotsAwaitingLog
#define PORT_RECOVERY_BITS \
    (PORT_RESET_REQUESTED | PORT_RECOVERY_REQUESTED | PORT_BUS_CHANGE_REQUESTED | PORT_NCQ_ERROR_REQUESTED)
#define PORT_COMRESET (1u << 11)
#define PORT_POWERED_DOWN (1u << 12)
#define PORT_OWN_POFX (1u << 16)
#define PORT_FULL_REINIT (1u << 18)

// DeviceType.
#define DEVICE_NOT_IDENTIFIED 0
#define DEVICE_ATA 1
#define DEVICE_ATAPI 2
#define DEVICE_NONE 3

// DeviceFlags.
#define DEVICE_REMOVABLE (1u << 0)
#define DEVICE_FUA_USABLE (1u << 2)
#define DEVICE_FUA_PROVEN (1u << 3)

// PendingWork.
#define PENDING_RESTORE (1u << 0)
#define PENDING_BUS_CHANGE (1u << 1)

typedef struct _AhciChannelExtension {
    struct _AhciAdapterExtension* AdapterExtension;
    STOR_ADDR_BTL8 DeviceAddress;
    ULONG DeviceType;
    UCHAR PeripheralType;
    UCHAR MaxQueueDepth;
    ULONG DeviceFlags;
    ULONG BytesPerSector;
    UCHAR AddressMode;  // 0 none, 1 28-bit, 2 48-bit
    ULONGLONG TotalSectors;
    char Model[41];
    char FirmwareRevision[9];
    char SerialNumber[21];
    ULONG MaxDsmBlocks;
    ULONG CountSuccess, CountCrc, CountUncorrectable, CountNoMedium, CountIdNotFound, CountAborted, CountOther;
    ULONG ResetCount;
    ULONG ComResetCount;
    PUSHORT IdentifyData;
    ULONGLONG IdentifyPhysical;
    ULONG DeviceStatisticsFlags;
    ULONG DateTimeSupported;
    PUCHAR LogBuffer;
    ULONGLONG LogPhysical;
    ULONG CompletedCount;
    volatile LONG OutstandingCount;
    ULONG BusyCount;
    ULONG PortNumber;
    ULONG PortProperties;
    UCHAR StartState;
    UCHAR TicksWaitOnDet, TicksWaitWhileDet1, TicksWaitOnDet3, TicksWaitOnFre;
    UCHAR StartFlags;
    USHORT TicksWaitOnBsyDrq;
    volatile LONG PortFlags;
    UCHAR PortQueueLimit;
    UCHAR NextSlotHint;
    UCHAR NcqScanHint;
    UCHAR LpmMode;
    ULONG SlumberDelay;  // milliseconds
    ULONG LastTaskFile;
    PVOID PortPoFx;
    volatile LONG PendingWork;
    ULONG NcqSlotsToActivate, NormalSlotsToActivate, SingleSlotsToActivate, SlotsIssued, SlotsToComplete;
    // Queued commands an NCQ error took back, held until the device's NCQ error log names the one that
    // failed; the others are then sent again.
    ULONG SlotsAwaitingLog;
    AhciSlot Slots[AHCI_MAX_SLOTS];
    AhciRequestQueue RequestQueue;
    AhciRequestQueue CompletionQueue;
    STOR_DPC CompletionDpc;
    STOR_DPC ProcessorDpc[AHCI_MAX_DPC_PROCESSORS];
    STOR_DPC BusChangeDpc;
    PAHCI_PORT_REGISTERS PortRegisters;
    PAHCI_COMMAND_HEADER CommandList;
    PUCHAR ReceivedFis;
    ULONG SavedClb, SavedClbu, SavedFb, SavedFbu;
    SCSI_REQUEST_BLOCK LocalSrb;
    PAhciSrbExtension LocalExtension;
    ULONGLONG LocalTablePhysical;
    SCSI_REQUEST_BLOCK SenseSrb;
    PAhciSrbExtension SenseExtension;
    ULONGLONG SenseTablePhysical;
    UCHAR InitCommandCount;
    UCHAR InitCommandIndex;
    PAHCI_TASK_FILE InitCommands;
    ULONG SettingsValid;
    ULONG SettingsPending;
    UCHAR Settings[AHCI_SETTINGS_ENTRIES][2];
    PVOID StartTimer;
    PVOID LpmTimer;
    CACHE_LOSS CacheLoss;  // the disk's write cache may have lost acknowledged writes at a power-down
} AhciChannelExtension, *PAhciChannelExtension;

// AdapterFlags.
#define ADAPTER_STOPPED (1u << 0)
#define ADAPTER_POWERED_DOWN (1u << 1)
#define ADAPTER_POFX_REGISTERED (1u << 2)
#define ADAPTER_POFX_ACTIVE (1u << 3)
#define ADAPTER_DSM_AVAILABLE (1u << 4)

typedef struct _AhciAdapterExtension {
    ULONGLONG controllerType;  // 1: read by the frame
    UCHAR blockedPath[8];
    USHORT pciVendorId;
    USHORT pciDeviceId;
    ULONG hostReadPorts;  // the frame's: bit P, the host has read or written port P's disk since it was last shown
    ULONG StartedPortMask;
    ULONG DumpValue1;
    UCHAR InstanceNumber;
    USHORT IdentityValue1;
    USHORT IdentityValue2;
    UCHAR IdentityValue3;
    ULONG ProcessorCount;
    PVOID PoFxDevice;
    volatile LONG StopPending;
    volatile LONG AdapterFlags;
    ULONG DumpValue2;
    ULONG DumpValue3;
    ULONG PortsImplemented;
    ULONG HighestPort;
    ULONG LastInterruptPort;
    PULONG KestinRegister[3];
    ULONG KestinUbootValue, KestinLinuxValue, KestinFpgaValue;
    UCHAR KestinAdapter;
    UCHAR KestinReady;
    UCHAR UseInterruptLock;
    UCHAR DumpMode;
    UCHAR OsLayerDriven;
    UCHAR StartPortsInSequence;
    UCHAR ReportServiceTime;
    PUCHAR AbarBase;
    PULONG InterruptStatusRegister;
    ULONG Cap;
    ULONG Cap2;
    PAhciChannelExtension Ports[AHCI_MAX_PORTS];
    ULONG PortValue[AHCI_MAX_PORTS];  // the per-port dump value copied to the dump context
} AhciAdapterExtension, *PAhciAdapterExtension;
// The frame's fields sit where an NVMe controller's do.
static_assert(offsetof(AhciAdapterExtension, blockedPath) == 8);
static_assert(offsetof(AhciAdapterExtension, hostReadPorts) == 20);

// ---- shared routines ------------------------------------------------------------------------------------
// Entry (ahciEntry.cpp).
PAhciSrbExtension AhciExtension(PVOID srb);
void AhciCompleteToOwner(PVOID srb);
void AhciCompleteNow(PAhciAdapterExtension adapter, PVOID srb, UCHAR status);
void AdapterStop(PAhciAdapterExtension adapter);
// The stop control at device IRQL under the interrupt lock, for an adapter no PnP request stopped: every
// port's engine stopped and what it held ended through the completion DPCs.
void AhciStopAtDeviceIrql(PAhciAdapterExtension adapter);
void AhciAcquireInterruptLock(PAhciAdapterExtension adapter, PSTOR_LOCK_HANDLE handle);
void AhciReleaseInterruptLock(PAhciAdapterExtension adapter, PSTOR_LOCK_HANDLE handle);
PAhciChannelExtension AhciPortOfPath(PAhciAdapterExtension adapter, ULONG path);
BOOLEAN AhciIsInternalSrb(PAhciChannelExtension channel, PVOID srb);
ULONG AhciRead(PAhciAdapterExtension adapter, volatile ULONG* reg);
void AhciWrite(PAhciAdapterExtension adapter, volatile ULONG* reg, ULONG value);
ULONGLONG AhciPhysical(PAhciAdapterExtension adapter, PVOID srb, PVOID va);
void AhciStall(ULONG microseconds);
void AhciSetSrbStatus(PVOID srb, UCHAR status);
ULONG AhciSrbTransferLength(PVOID srb);
PVOID AhciSrbSystemBuffer(PAhciAdapterExtension adapter, PVOID srb);
void AhciUseDriverBuffer(PAhciSrbExtension ext, PVOID buffer, ULONGLONG physical, ULONG bytes);
void AhciSetUnitDepthAndAttributes(PAhciChannelExtension channel, const char* caller, BOOLEAN atapi);

// Slots, interrupt and completion (ahciSlot.cpp).
void AhciRequestQueueInsert(AhciRequestQueue* queue, PVOID srb, UCHAR marker);
PVOID AhciRequestQueueRemove(AhciRequestQueue* queue, UCHAR marker);
void AhciProcessIo(PAhciChannelExtension channel, PVOID srb, BOOLEAN atInterruptLevel);
BOOLEAN ActivateQueue(PAhciChannelExtension channel);
ULONG GetSlotsToActivate(PAhciChannelExtension channel, ULONG candidates);
void AhciPortIoPump(PAhciChannelExtension channel);
void AhciPortFailAllIos(PAhciChannelExtension channel, UCHAR srbStatus);
void AhciCompleteRequest(PAhciChannelExtension channel, PVOID srb, BOOLEAN atInterruptLevel);
void AhciPortCompleteSlots(PAhciChannelExtension channel, UCHAR srbStatus);
void AhciPortSlotComplete(PAhciChannelExtension channel, ULONG slot);
void AhciPortReleaseSlot(PAhciChannelExtension channel, PVOID srb, BOOLEAN atInterruptLevel);
HW_DPC_ROUTINE AhciPortCompletionDpcRoutine;
void AhciPortClearInterruptState(PAhciChannelExtension channel);
BOOLEAN IsNcqCommand(PAhciSrbExtension ext);
ULONG AhciSlotsBusy(PAhciChannelExtension channel);
// A command a recovery took back that did not fail itself: sent again from its slot (up to
// AHCI_REISSUE_LIMIT times, then answered busy for its owner to try again). Under the interrupt lock.
void AhciPortReissueSlot(PAhciChannelExtension channel, ULONG slot);
// Ends the command in `slot` busy: its owner tries again.
void AhciPortSlotBusy(PAhciChannelExtension channel, ULONG slot);
// The command in `slot` failed with the ATA status and error of `taskFile`: completed with its sense.
void AhciPortFailSlot(PAhciChannelExtension channel, ULONG slot, ULONG taskFile);

// Port start, reset and recovery (ahciPort.cpp).
void P_Running_StartAttempt(PAhciChannelExtension channel, BOOLEAN lockHeld);
BOOLEAN P_Running(PAhciChannelExtension channel, BOOLEAN fromTimer);
BOOLEAN P_NotRunning(PAhciChannelExtension channel, PAHCI_PORT_REGISTERS regs);
void AhciComReset(PAhciChannelExtension channel, PAHCI_PORT_REGISTERS regs);
BOOLEAN AhciPortReset(PAhciChannelExtension channel, BOOLEAN completeAll);
void AhciPortErrorRecovery(PAhciChannelExtension channel);
void AhciPortNcqErrorRecovery(PAhciChannelExtension channel);
// Builds the read of the NCQ error log (10h) in LocalSrb, to run first once the port is started again;
// `routine` gets it. FALSE when LocalSrb is taken (a chain, a log read already out).
BOOLEAN AhciPortReadNcqErrorLog(PAhciChannelExtension channel, PAHCI_COMPLETION_ROUTINE routine);
void AhciPortProgramInterruptEnable(PAhciChannelExtension channel, volatile ULONG* ie);
void AhciPortRestart(PAhciChannelExtension channel);
ULONG AhciSerrClearValue(PAhciAdapterExtension adapter);

// SCSI-to-ATA translation (ahciAta.cpp).
ULONG TranslateScsiToAta(PAhciChannelExtension channel, PVOID srb);
void UpdateDeviceParameters(PAhciChannelExtension channel);
void CopyAtaIdentifyString(char* destination, const UCHAR* source, ULONG length);
void InquiryComplete(PAhciChannelExtension channel, PVOID srb);
void ReportLunsCompletion(PAhciChannelExtension channel, PVOID srb);
UCHAR AtaErrorToSense(PAhciChannelExtension channel, PVOID srb, BOOLEAN fuaWrite);
ULONG AtaPassThroughRequest(PAhciChannelExtension channel, PVOID srb);
ULONG AtaReportLunsRequest(PAhciChannelExtension channel, PVOID srb);
void AhciSetCheckCondition(PVOID srb, UCHAR key, UCHAR asc, UCHAR ascq);
void AhciBuildFixedSense(UCHAR* sense, UCHAR key, UCHAR asc, UCHAR ascq);
void AhciCopySense(PVOID srb, const UCHAR* sense, ULONG bytes);
BOOLEAN AhciIdentifyBit(PAhciChannelExtension channel, ULONG word, ULONG bit);
// TRUE when the disk may hold acknowledged writes in a volatile cache (it has one, or the flush commands).
BOOLEAN AtaMayCacheWrites(PAhciChannelExtension channel);

// ATAPI and control requests (ahciAtapi.cpp).
ULONG AtapiDispatch(PAhciChannelExtension channel, PVOID srb);
ULONG IOCTLtoATA(PAhciChannelExtension channel, PVOID srb);
BOOLEAN IsNcqCapable(PAhciChannelExtension channel);

// Chains (ahciChain.cpp).
void AtaIdentifyRequest(PAhciChannelExtension channel, PVOID srb);
void IdentifyDeviceCompletion(PAhciChannelExtension channel, PVOID srb);
BOOLEAN AhciPortUpdateSetting(PAhciChannelExtension channel, UCHAR oldFeature, UCHAR newFeature, UCHAR oldCount,
                              UCHAR newCount);
void AhciPortRestoreSettings(PAhciChannelExtension channel, BOOLEAN atInterruptLevel);
void AhciPortStartRestoreInline(PAhciChannelExtension channel);
void AhciPortNextRestoreCommand(PAhciChannelExtension channel, PVOID srb);
void AhciPortIssueInitCommands(PAhciChannelExtension channel);
void AhciPortNextInitCommand(PAhciChannelExtension channel, PVOID srb);
BOOLEAN AhciShutdownDateTime(PAhciChannelExtension channel, PVOID srb, BOOLEAN sendStandby);
void AhciClearLogSupport(PAhciChannelExtension channel);

// Power (ahciPower.cpp).
void AhciAcpiDsmQuery(PAhciAdapterExtension adapter);
void AhciRegisterRuntimePower(PAhciAdapterExtension adapter);
BOOLEAN AhciAdapterPowerUp(PAhciAdapterExtension adapter);
BOOLEAN AhciAdapterPowerDown(PAhciAdapterExtension adapter);
// Before power may leave the disks (power-down, shutdown, stop, removal): each ATA port's disk flushes its
// cache, then (`standby`) goes to standby; a port whose flush cannot be done or fails marks its cache as
// possibly lost. `lockHeld`: the caller holds the interrupt lock.
void AhciAdapterMakeCachesStable(PAhciAdapterExtension adapter, BOOLEAN standby, BOOLEAN lockHeld);
BOOLEAN AhciPortMakeCacheStable(PAhciChannelExtension channel, BOOLEAN standby, BOOLEAN lockHeld);
BOOLEAN AhciPortPowerUp(PAhciChannelExtension channel);
BOOLEAN AhciAdapterIsKestinReady(PAhciAdapterExtension adapter);
BOOLEAN AhciPortActivateUnit(PAhciChannelExtension channel, PVOID srb);
void AhciPortIdleUnit(PAhciChannelExtension channel, PVOID srb);
BOOLEAN AhciPortNeedsSlumberTimer(PAhciChannelExtension channel, ULONG pxCmd, ULONG pxCi, ULONG pxSact);
BOOLEAN AhciLpmSettingsModes(PAhciChannelExtension channel, UCHAR mode);
ULONG AhciPortSetIpmRestrictions(PAhciChannelExtension channel);
BOOLEAN AhciPortAllowsLpm(PAhciChannelExtension channel);
BOOLEAN AhciNoLpmSupport(PAhciChannelExtension channel);
HW_TIMER_EX AhciLpmTimerCallback;
void AhciPortPowerSettingNotification(PAhciAdapterExtension adapter, PVOID setting);
HW_DPC_ROUTINE AhciPortBusChangeDpcRoutine;
void PortBusChangeProcess(PAhciChannelExtension channel);

// Print through the port's debug channel.
#define AhciPrint(...) StorPortDebugPrint(1, __VA_ARGS__)

// Little helpers over IDENTIFY words and big-endian fields.
inline ULONG AhciBe32(const UCHAR* p) { return (ULONG)p[0] << 24 | (ULONG)p[1] << 16 | (ULONG)p[2] << 8 | p[3]; }
inline void AhciPutBe32(UCHAR* p, ULONG v)
{
    p[0] = (UCHAR)(v >> 24);
    p[1] = (UCHAR)(v >> 16);
    p[2] = (UCHAR)(v >> 8);
    p[3] = (UCHAR)v;
}
inline void AhciPutBe64(UCHAR* p, ULONGLONG v)
{
    AhciPutBe32(p, (ULONG)(v >> 32));
    AhciPutBe32(p + 4, (ULONG)v);
}
inline ULONG AhciMin(ULONG a, ULONG b) { return a < b ? a : b; }
