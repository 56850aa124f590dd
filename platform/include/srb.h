// The request blocks StorPort hands a miniport: the classic SCSI_REQUEST_BLOCK, the extended
// STORAGE_REQUEST_BLOCK with its address and extended-data entries, and the control-request header
// SRB_IO_CONTROL. Written for this project from the documented layouts; sizes pinned for x64.
#pragma once

#include "ntdef.h"
#include "scsi.h"

#ifdef __cplusplus
extern "C" {
#endif

// ---- SRB functions -----------------------------------------------------------------------------
#define SRB_FUNCTION_EXECUTE_SCSI 0x00
#define SRB_FUNCTION_CLAIM_DEVICE 0x01
#define SRB_FUNCTION_IO_CONTROL 0x02
#define SRB_FUNCTION_RECEIVE_EVENT 0x03
#define SRB_FUNCTION_RELEASE_QUEUE 0x04
#define SRB_FUNCTION_ATTACH_DEVICE 0x05
#define SRB_FUNCTION_RELEASE_DEVICE 0x06
#define SRB_FUNCTION_SHUTDOWN 0x07
#define SRB_FUNCTION_FLUSH 0x08
#define SRB_FUNCTION_PROTOCOL_COMMAND 0x09
#define SRB_FUNCTION_ABORT_COMMAND 0x10
#define SRB_FUNCTION_RELEASE_RECOVERY 0x11
#define SRB_FUNCTION_RESET_BUS 0x12
#define SRB_FUNCTION_RESET_DEVICE 0x13
#define SRB_FUNCTION_TERMINATE_IO 0x14
#define SRB_FUNCTION_FLUSH_QUEUE 0x15
#define SRB_FUNCTION_REMOVE_DEVICE 0x16
#define SRB_FUNCTION_WMI 0x17
#define SRB_FUNCTION_LOCK_QUEUE 0x18
#define SRB_FUNCTION_UNLOCK_QUEUE 0x19
#define SRB_FUNCTION_QUIESCE_DEVICE 0x1A
#define SRB_FUNCTION_RESET_LOGICAL_UNIT 0x20
#define SRB_FUNCTION_SET_LINK_TIMEOUT 0x21
#define SRB_FUNCTION_LINK_TIMEOUT_OCCURRED 0x22
#define SRB_FUNCTION_LINK_TIMEOUT_COMPLETE 0x23
#define SRB_FUNCTION_POWER 0x24
#define SRB_FUNCTION_PNP 0x25
#define SRB_FUNCTION_DUMP_POINTERS 0x26
#define SRB_FUNCTION_FREE_DUMP_POINTERS 0x27
#define SRB_FUNCTION_STORAGE_REQUEST_BLOCK 0x28  // the Function byte of every STORAGE_REQUEST_BLOCK
#define SRB_FUNCTION_CRYPTO_OPERATION 0x29
#define SRB_FUNCTION_GET_DUMP_INFO 0x2A
#define SRB_FUNCTION_FREE_DUMP_INFO 0x2B

// ---- SRB status --------------------------------------------------------------------------------
#define SRB_STATUS_PENDING 0x00
#define SRB_STATUS_SUCCESS 0x01
#define SRB_STATUS_ABORTED 0x02
#define SRB_STATUS_ABORT_FAILED 0x03
#define SRB_STATUS_ERROR 0x04
#define SRB_STATUS_BUSY 0x05
#define SRB_STATUS_INVALID_REQUEST 0x06
#define SRB_STATUS_INVALID_PATH_ID 0x07
#define SRB_STATUS_NO_DEVICE 0x08
#define SRB_STATUS_TIMEOUT 0x09
#define SRB_STATUS_SELECTION_TIMEOUT 0x0A
#define SRB_STATUS_COMMAND_TIMEOUT 0x0B
#define SRB_STATUS_MESSAGE_REJECTED 0x0D
#define SRB_STATUS_BUS_RESET 0x0E
#define SRB_STATUS_PARITY_ERROR 0x0F
#define SRB_STATUS_REQUEST_SENSE_FAILED 0x10
#define SRB_STATUS_NO_HBA 0x11
#define SRB_STATUS_DATA_OVERRUN 0x12
#define SRB_STATUS_UNEXPECTED_BUS_FREE 0x13
#define SRB_STATUS_PHASE_SEQUENCE_FAILURE 0x14
#define SRB_STATUS_BAD_SRB_BLOCK_LENGTH 0x15
#define SRB_STATUS_REQUEST_FLUSHED 0x16
#define SRB_STATUS_INVALID_LUN 0x20
#define SRB_STATUS_INVALID_TARGET_ID 0x21
#define SRB_STATUS_BAD_FUNCTION 0x22
#define SRB_STATUS_ERROR_RECOVERY 0x23
#define SRB_STATUS_NOT_POWERED 0x24
#define SRB_STATUS_LINK_DOWN 0x25
#define SRB_STATUS_INTERNAL_ERROR 0x30
// This value and the next are flag bits laid over a status code, not codes of their own. The codes
// above stay below 0x40, so both bits can be set without disturbing them.
#define SRB_STATUS_QUEUE_FROZEN 0x40
#define SRB_STATUS_AUTOSENSE_VALID 0x80
// Strips the two flag bits so that the rest compares with one SRB_STATUS_* code. For example 0x84
// (autosense valid plus error) becomes 0x04, SRB_STATUS_ERROR; comparing the raw byte would miss
// it. The cast drops the high bits that the int complement sets.
#define SRB_STATUS(Status) ((UCHAR)((Status) & ~(SRB_STATUS_AUTOSENSE_VALID | SRB_STATUS_QUEUE_FROZEN)))

// ---- SRB flags ---------------------------------------------------------------------------------
#define SRB_FLAGS_QUEUE_ACTION_ENABLE 0x00000002
#define SRB_FLAGS_DISABLE_DISCONNECT 0x00000004
#define SRB_FLAGS_DISABLE_SYNCH_TRANSFER 0x00000008
#define SRB_FLAGS_BYPASS_FROZEN_QUEUE 0x00000010
#define SRB_FLAGS_DISABLE_AUTOSENSE 0x00000020
#define SRB_FLAGS_DATA_IN 0x00000040
#define SRB_FLAGS_DATA_OUT 0x00000080
// Zero, so it cannot be tested with a bitwise AND; a request moves no data when both direction
// bits are clear.
#define SRB_FLAGS_NO_DATA_TRANSFER 0x00000000
// Both direction bits together, 0xC0. A test of SRB_FLAGS_DATA_IN alone also succeeds for this
// value, so code that needs one definite direction has to compare both bits.
#define SRB_FLAGS_UNSPECIFIED_DIRECTION (SRB_FLAGS_DATA_IN | SRB_FLAGS_DATA_OUT)
#define SRB_FLAGS_NO_QUEUE_FREEZE 0x00000100
#define SRB_FLAGS_ADAPTER_CACHE_ENABLE 0x00000200
#define SRB_FLAGS_FREE_SENSE_BUFFER 0x00000400
#define SRB_FLAGS_D3_PROCESSING 0x00000800
#define SRB_FLAGS_SEQUENTIAL_REQUIRED 0x00001000
#define SRB_FLAGS_IS_ACTIVE 0x00010000
#define SRB_FLAGS_ALLOCATED_FROM_ZONE 0x00020000
#define SRB_FLAGS_SGLIST_FROM_POOL 0x00040000
#define SRB_FLAGS_BYPASS_LOCKED_QUEUE 0x00080000
#define SRB_FLAGS_NO_KEEP_AWAKE 0x00100000
#define SRB_FLAGS_PORT_DRIVER_ALLOCSENSE 0x00200000
#define SRB_FLAGS_PORT_DRIVER_SENSEHASPORT 0x00400000
#define SRB_FLAGS_DONT_START_NEXT_PACKET 0x00800000
// This and the next are four-bit masks rather than single flags.
#define SRB_FLAGS_PORT_DRIVER_RESERVED 0x0F000000
#define SRB_FLAGS_CLASS_DRIVER_RESERVED 0xF0000000

// Tag kinds for the QueueAction field, which carries a meaning only when
// SRB_FLAGS_QUEUE_ACTION_ENABLE is set in SrbFlags.
#define SRB_SIMPLE_TAG_REQUEST 0x20
#define SRB_HEAD_OF_QUEUE_TAG_REQUEST 0x21
#define SRB_ORDERED_QUEUE_TAG_REQUEST 0x22

// Power, PnP and WMI request flags: bit 0 marks a request for the adapter rather than a unit.
#define SRB_POWER_FLAGS_ADAPTER_REQUEST 0x00000001
#define SRB_PNP_FLAGS_ADAPTER_REQUEST 0x00000001
#define SRB_WMI_FLAGS_ADAPTER_REQUEST 0x01

// ---- power and PnP vocabulary ------------------------------------------------------------------
typedef enum _STOR_DEVICE_POWER_STATE {
    StorPowerDeviceUnspecified = 0,
    // Values run one above the D-state number because 0 stands for unspecified: D0 is 1 and D3 is
    // 4. Do not use a D number directly as a value of this type.
    StorPowerDeviceD0 = 1,
    StorPowerDeviceD1 = 2,
    StorPowerDeviceD2 = 3,
    StorPowerDeviceD3 = 4,
    // An upper bound for range checks and table sizes, not a state.
    StorPowerDeviceMaximum = 5
} STOR_DEVICE_POWER_STATE, *PSTOR_DEVICE_POWER_STATE;

typedef enum _STOR_POWER_ACTION {
    StorPowerActionNone = 0,
    StorPowerActionReserved = 1,
    StorPowerActionSleep = 2,
    StorPowerActionHibernate = 3,
    StorPowerActionShutdown = 4,
    StorPowerActionShutdownReset = 5,
    StorPowerActionShutdownOff = 6,
    StorPowerActionWarmEject = 7
} STOR_POWER_ACTION, *PSTOR_POWER_ACTION;

// The PnP actions carry the plug-and-play minor function numbers: 2 is the remove request (which the
// miniport's PnP handling treats as its stop), 4 the stop request, 9 query capabilities, 0x17 surprise
// removal.
typedef enum _STOR_PNP_ACTION {
    // The values have gaps, so a table indexed by action needs entries up to 0x17, and a switch
    // needs a default case.
    StorStartDevice = 0x0,
    StorRemoveDevice = 0x2,
    StorStopDevice = 0x4,
    StorQueryCapabilities = 0x9,
    StorQueryResourceRequirements = 0xB,
    StorFilterResourceRequirements = 0xD,
    StorSurpriseRemoval = 0x17
} STOR_PNP_ACTION, *PSTOR_PNP_ACTION;

// Device capabilities answered to a unit's query-capabilities request: a version word, then flags.
typedef struct _STOR_DEVICE_CAPABILITIES {
    USHORT Version;
    USHORT Padding;  // the flag word starts at byte 4
    // Bit-fields fill the word from the low end: DeviceD1 is 0x1, Removable 0x10,
    // SurpriseRemovalOK 0x100 and NoDisplayInUI 0x200. Reordering them changes what the reader of
    // the word sees.
    ULONG DeviceD1 : 1;
    ULONG DeviceD2 : 1;
    ULONG LockSupported : 1;
    ULONG EjectSupported : 1;
    ULONG Removable : 1;
    ULONG DockDevice : 1;
    ULONG UniqueID : 1;
    ULONG SilentInstall : 1;
    ULONG SurpriseRemovalOK : 1;
    ULONG NoDisplayInUI : 1;
} STOR_DEVICE_CAPABILITIES, *PSTOR_DEVICE_CAPABILITIES;
static_assert(sizeof(STOR_DEVICE_CAPABILITIES) == 8);

// ---- SCSI_REQUEST_BLOCK ------------------------------------------------------------------------
typedef struct _SCSI_REQUEST_BLOCK {
    // Length, Function and SrbStatus sit at bytes 0, 2 and 3 here and in STORAGE_REQUEST_BLOCK.
    // SrbIsExtended and the status accessors depend on that shared start.
    USHORT Length;  // sizeof(SCSI_REQUEST_BLOCK)
    UCHAR Function;
    UCHAR SrbStatus;
    UCHAR ScsiStatus;
    UCHAR PathId;
    UCHAR TargetId;
    UCHAR Lun;
    // The four bytes from here to SenseInfoBufferLength hold the 32-bit power state or PnP action
    // in the power and PnP views below, so read them as queue and CDB fields only for SCSI
    // requests.
    UCHAR QueueTag;
    UCHAR QueueAction;
    UCHAR CdbLength;
    UCHAR SenseInfoBufferLength;
    ULONG SrbFlags;
    ULONG DataTransferLength;
    ULONG TimeOutValue;  // seconds
    PVOID DataBuffer;
    PVOID SenseInfoBuffer;
    struct _SCSI_REQUEST_BLOCK* NextSrb;
    PVOID OriginalRequest;
    PVOID SrbExtension;
    union {
        ULONG InternalStatus;
        ULONG QueueSortKey;
        ULONG LinkTimeoutValue;
    };
    // Fills bytes 68 to 71 so that Cdb starts at 72. Without it Cdb would move to 68 while the
    // total size stayed 88 through tail padding, which is why the offset is asserted as well as
    // the size.
    ULONG Reserved;
    // Room for 16 bytes only; a longer CDB needs the extended block with a 32-byte or
    // variable-length entry.
    UCHAR Cdb[16];
} SCSI_REQUEST_BLOCK, *PSCSI_REQUEST_BLOCK;
static_assert(sizeof(SCSI_REQUEST_BLOCK) == 88);
static_assert(offsetof(SCSI_REQUEST_BLOCK, DataBuffer) == 24);
static_assert(offsetof(SCSI_REQUEST_BLOCK, SrbExtension) == 56);
static_assert(offsetof(SCSI_REQUEST_BLOCK, Cdb) == 72);

#define SCSI_REQUEST_BLOCK_SIZE sizeof(SCSI_REQUEST_BLOCK)

// The function-specific views of the same 88 bytes.
typedef struct _SCSI_WMI_REQUEST_BLOCK {
    USHORT Length;
    UCHAR Function;  // SRB_FUNCTION_WMI
    UCHAR SrbStatus;
    // Takes the byte that is ScsiStatus in the SCSI view. SrbSetScsiStatus on a classic WMI block
    // would therefore overwrite the subfunction; the power flags and the PnP subfunction share the
    // same byte.
    UCHAR WMISubFunction;
    UCHAR PathId;
    UCHAR TargetId;
    UCHAR Lun;
    UCHAR Reserved1;
    // Byte 9, where the SCSI view keeps QueueAction. SRB_WMI_FLAGS_ADAPTER_REQUEST is tested here.
    UCHAR WMIFlags;
    UCHAR Reserved2[2];
    ULONG SrbFlags;
    ULONG DataTransferLength;
    ULONG TimeOutValue;
    PVOID DataBuffer;
    // Shares bytes 32 to 39 with SenseInfoBuffer of the SCSI view, so SrbGetSenseInfo on a classic
    // WMI block would return this pointer as a sense buffer.
    PVOID DataPath;
    PVOID Reserved3;
    PVOID OriginalRequest;
    PVOID SrbExtension;
    ULONG Reserved4;
    ULONG Reserved6;
    UCHAR Reserved5[16];
} SCSI_WMI_REQUEST_BLOCK, *PSCSI_WMI_REQUEST_BLOCK;
static_assert(sizeof(SCSI_WMI_REQUEST_BLOCK) == 88);

typedef struct _SCSI_POWER_REQUEST_BLOCK {
    USHORT Length;
    UCHAR Function;  // SRB_FUNCTION_POWER
    UCHAR SrbStatus;
    UCHAR SrbPowerFlags;
    UCHAR PathId;
    UCHAR TargetId;
    UCHAR Lun;
    // Covers bytes 8 to 11. The top byte is SenseInfoBufferLength in the SCSI view, so the
    // sense-length setter must not be used on a classic power block.
    STOR_DEVICE_POWER_STATE DevicePowerState;
    ULONG SrbFlags;
    ULONG DataTransferLength;
    ULONG TimeOutValue;
    PVOID DataBuffer;
    PVOID SenseInfoBuffer;
    struct _SCSI_REQUEST_BLOCK* NextSrb;
    PVOID OriginalRequest;
    PVOID SrbExtension;
    // Lies at offset 64, where the SCSI view has the InternalStatus union.
    STOR_POWER_ACTION PowerAction;
    ULONG Reserved;
    UCHAR Reserved5[16];
} SCSI_POWER_REQUEST_BLOCK, *PSCSI_POWER_REQUEST_BLOCK;
static_assert(sizeof(SCSI_POWER_REQUEST_BLOCK) == 88);

typedef struct _SCSI_PNP_REQUEST_BLOCK {
    USHORT Length;
    UCHAR Function;  // SRB_FUNCTION_PNP
    UCHAR SrbStatus;
    UCHAR PnPSubFunction;
    UCHAR PathId;
    UCHAR TargetId;
    UCHAR Lun;
    // Same four bytes as DevicePowerState in the power view; check Function before choosing a
    // view.
    STOR_PNP_ACTION PnPAction;
    ULONG SrbFlags;
    ULONG DataTransferLength;
    ULONG TimeOutValue;
    PVOID DataBuffer;
    PVOID SenseInfoBuffer;
    struct _SCSI_REQUEST_BLOCK* NextSrb;
    PVOID OriginalRequest;
    PVOID SrbExtension;
    // A full 32-bit word at offset 64, unlike the power and WMI views, whose flags are single
    // bytes near the front.
    ULONG SrbPnPFlags;
    ULONG Reserved;
    UCHAR Reserved4[16];
} SCSI_PNP_REQUEST_BLOCK, *PSCSI_PNP_REQUEST_BLOCK;
static_assert(sizeof(SCSI_PNP_REQUEST_BLOCK) == 88);

// ---- STORAGE_REQUEST_BLOCK ---------------------------------------------------------------------
#define SRB_SIGNATURE 0x53524258  // "SRBX"
#define STORAGE_REQUEST_BLOCK_VERSION_1 0x1
#define SRB_TYPE_SCSI_REQUEST_BLOCK 0
#define SRB_TYPE_STORAGE_REQUEST_BLOCK 1

// Address block types: the only one used is bus (path), target, LUN with 8-bit fields.
#define STOR_ADDRESS_TYPE_UNKNOWN 0x0
#define STOR_ADDRESS_TYPE_BTL8 0x1
// Counts the bytes after the 8-byte Type, Port and AddressLength header: Path, Target, Lun and
// Reserved.
#define STOR_ADDR_BTL8_ADDRESS_LENGTH 4

// General form of an address. Its first three fields match STOR_ADDR_BTL8, so Type can be read
// before the data is interpreted.
typedef struct STOR_ADDRESS_ALIGN_ {
    USHORT Type;
    USHORT Port;
    ULONG AddressLength;
    UCHAR AddressData[ANYSIZE_ARRAY];
} STOR_ADDRESS, *PSTOR_ADDRESS;

typedef struct _STOR_ADDR_BTL8 {
    USHORT Type;  // STOR_ADDRESS_TYPE_BTL8
    USHORT Port;
    ULONG AddressLength;  // STOR_ADDR_BTL8_ADDRESS_LENGTH
    UCHAR Path;
    UCHAR Target;
    UCHAR Lun;
    UCHAR Reserved;
} STOR_ADDR_BTL8, *PSTOR_ADDR_BTL8;
static_assert(sizeof(STOR_ADDR_BTL8) == 12);

// Entries without a value count on from the one before: the 32-byte CDB type is 0x41, the variable
// one 0x42, power 0x61 and PnP 0x62. Inserting a name in the middle of a group would renumber
// those after it.
typedef enum _SRBEXDATATYPE {
    SrbExDataTypeUnknown = 0,
    SrbExDataTypeBidirectional,
    SrbExDataTypeScsiCdb16 = 0x40,
    SrbExDataTypeScsiCdb32,
    SrbExDataTypeScsiCdbVar,
    SrbExDataTypeWmi = 0x60,
    SrbExDataTypePower,
    SrbExDataTypePnP,
    SrbExDataTypeIoInfo = 0x80,
    SrbExDataTypeMSFirst = 0xF0000000,
    // This value needs all 32 unsigned bits. The size asserts of the entries below hold only while
    // the enum takes four bytes.
    SrbExDataTypeMax = 0xFFFFFFFF
} SRBEXDATATYPE, *PSRBEXDATATYPE;

// Common header of every extended-data entry. The specific entries below start with the same Type
// and Length, so code can read Type through this struct and then cast to the matching one.
typedef struct _SRBEX_DATA {
    SRBEXDATATYPE Type;
    ULONG Length;  // bytes after Length
    UCHAR Data[ANYSIZE_ARRAY];
} SRBEX_DATA, *PSRBEX_DATA;

// The 40-byte entry less its 8-byte Type and Length header.
#define SRBEX_DATA_SCSI_CDB16_LENGTH 32
typedef struct _SRBEX_DATA_SCSI_CDB16 {
    SRBEXDATATYPE Type;  // SrbExDataTypeScsiCdb16
    ULONG Length;
    UCHAR ScsiStatus;
    UCHAR SenseInfoBufferLength;
    UCHAR CdbLength;
    UCHAR Reserved;
    ULONG Reserved1;
    PVOID SenseInfoBuffer;
    UCHAR Cdb[16];
} SRBEX_DATA_SCSI_CDB16, *PSRBEX_DATA_SCSI_CDB16;
static_assert(sizeof(SRBEX_DATA_SCSI_CDB16) == 40);

// Again the size without the header: 56 - 8 = 48.
#define SRBEX_DATA_SCSI_CDB32_LENGTH 48
typedef struct _SRBEX_DATA_SCSI_CDB32 {
    SRBEXDATATYPE Type;  // SrbExDataTypeScsiCdb32
    ULONG Length;
    UCHAR ScsiStatus;
    UCHAR SenseInfoBufferLength;
    UCHAR CdbLength;
    UCHAR Reserved;
    ULONG Reserved1;
    PVOID SenseInfoBuffer;
    UCHAR Cdb[32];
} SRBEX_DATA_SCSI_CDB32, *PSRBEX_DATA_SCSI_CDB32;
static_assert(sizeof(SRBEX_DATA_SCSI_CDB32) == 56);

// The bytes between Length and Cdb: 16 for the status, length and reserved fields plus 8 for the
// sense pointer.
#define SRBEX_DATA_SCSI_CDB_VAR_LENGTH_MIN 24
typedef struct _SRBEX_DATA_SCSI_CDB_VAR {
    SRBEXDATATYPE Type;  // SrbExDataTypeScsiCdbVar
    // For example a 50-byte CDB rounds up to 56, which gives a Length of 80.
    ULONG Length;        // 24 + CdbLength rounded up to 8
    UCHAR ScsiStatus;
    UCHAR SenseInfoBufferLength;
    UCHAR Reserved[2];
    // A ULONG at offset 12, while the fixed-size entries keep a single byte at offset 10. Reading
    // the length therefore depends on Type.
    ULONG CdbLength;
    ULONG Reserved1[2];
    PVOID SenseInfoBuffer;
    UCHAR Cdb[ANYSIZE_ARRAY];
} SRBEX_DATA_SCSI_CDB_VAR, *PSRBEX_DATA_SCSI_CDB_VAR;

#define SRBEX_DATA_WMI_LENGTH 16
typedef struct _SRBEX_DATA_WMI {
    SRBEXDATATYPE Type;  // SrbExDataTypeWmi
    ULONG Length;
    UCHAR WMISubFunction;
    UCHAR WMIFlags;
    UCHAR Reserved[2];
    ULONG Reserved1;
    PVOID DataPath;
} SRBEX_DATA_WMI, *PSRBEX_DATA_WMI;
static_assert(sizeof(SRBEX_DATA_WMI) == 24);

#define SRBEX_DATA_POWER_LENGTH 16
typedef struct _SRBEX_DATA_POWER {
    SRBEXDATATYPE Type;  // SrbExDataTypePower
    ULONG Length;
    // 32 bits wide here but one byte in the classic power block, so the two forms need separate
    // reads.
    ULONG SrbPowerFlags;
    STOR_DEVICE_POWER_STATE DevicePowerState;
    STOR_POWER_ACTION PowerAction;
    ULONG Reserved;
} SRBEX_DATA_POWER, *PSRBEX_DATA_POWER;
static_assert(sizeof(SRBEX_DATA_POWER) == 24);

#define SRBEX_DATA_PNP_LENGTH 16
typedef struct _SRBEX_DATA_PNP {
    SRBEXDATATYPE Type;  // SrbExDataTypePnP
    ULONG Length;
    UCHAR PnPSubFunction;
    UCHAR Reserved[3];
    STOR_PNP_ACTION PnPAction;
    ULONG SrbPnPFlags;
    ULONG Reserved1;
} SRBEX_DATA_PNP, *PSRBEX_DATA_PNP;
static_assert(sizeof(SRBEX_DATA_PNP) == 24);

typedef struct _STORAGE_REQUEST_BLOCK {
    USHORT Length;      // sizeof(STORAGE_REQUEST_BLOCK) up to SrbExDataOffset, i.e. the fixed part
    // Only marks the form of the block. The operation asked for is in SrbFunction;
    // SrbGetSrbFunction picks the right field for either form.
    UCHAR Function;     // SRB_FUNCTION_STORAGE_REQUEST_BLOCK
    UCHAR SrbStatus;
    ULONG ReservedUlong1;
    ULONG Signature;    // SRB_SIGNATURE
    ULONG Version;      // STORAGE_REQUEST_BLOCK_VERSION_1
    // Upper bound against which the accessors below check the address and extended-data offsets.
    ULONG SrbLength;    // the whole block with address and extended data
    ULONG SrbFunction;  // the SRB_FUNCTION_* of the request
    ULONG SrbFlags;
    ULONG ReservedUlong2;
    ULONG RequestTag;
    USHORT RequestPriority;
    USHORT RequestAttribute;
    ULONG TimeOutValue;  // seconds
    union {
        ULONG SystemStatus;
        ULONG RequestTagHigh;
    };
    ULONG ZeroGuard1;
    ULONG AddressOffset;  // from the start of the block to its STOR_ADDRESS
    // Number of valid entries in SrbExDataOffset, which runs on past its one declared element.
    // Reading an offset at or beyond this count picks up unrelated bytes.
    ULONG NumSrbExData;
    ULONG DataTransferLength;
    PVOID DataBuffer;
    PVOID ZeroGuard2;
    PVOID OriginalRequest;
    PVOID ClassContext;
    PVOID PortContext;
    PVOID MiniportContext;  // the SRB extension of this request
    struct _STORAGE_REQUEST_BLOCK* NextSrb;
    ULONG SrbExDataOffset[ANYSIZE_ARRAY];  // from the start of the block to each SRBEX_DATA
} STORAGE_REQUEST_BLOCK, *PSTORAGE_REQUEST_BLOCK;
static_assert(offsetof(STORAGE_REQUEST_BLOCK, DataBuffer) == 64);
static_assert(offsetof(STORAGE_REQUEST_BLOCK, MiniportContext) == 104);
static_assert(offsetof(STORAGE_REQUEST_BLOCK, SrbExDataOffset) == 120);
// 120 fixed bytes, one 4-byte offset and 4 bytes of tail padding. sizeof is therefore not the size
// of the fixed part; use SRB_HEADER_SIZE for that.
static_assert(sizeof(STORAGE_REQUEST_BLOCK) == 128);

// Also the lowest offset the accessors accept for an address or an extended-data entry, so an
// offset of 0 counts as absent.
#define SRB_HEADER_SIZE 120  // the fixed part before the extended-data offsets

// Either form: the first four bytes tell them apart (Function 0x28 is an extended block).
typedef PVOID PSTORAGE_REQUEST_BLOCK_HEADER;

// ---- SRB_IO_CONTROL ----------------------------------------------------------------------------
typedef struct _SRB_IO_CONTROL {
    ULONG HeaderLength;  // sizeof(SRB_IO_CONTROL)
    // Eight bytes with no promise of a terminator; compare them with a fixed length and not as a C
    // string.
    UCHAR Signature[8];
    ULONG Timeout;
    ULONG ControlCode;
    ULONG ReturnCode;
    ULONG Length;  // bytes after the header
} SRB_IO_CONTROL, *PSRB_IO_CONTROL;
static_assert(sizeof(SRB_IO_CONTROL) == 28);

// ---- accessors that read both forms -------------------------------------------------------------
// Small inline helpers in the spirit of the platform's SRB helper routines: every field the miniport
// reads is reached through them, so one code path serves both request forms.
FORCEINLINE BOOLEAN SrbIsExtended(PVOID Srb)
{
    // Reading through the classic layout works for both forms because Function is byte 2 in each.
    // Srb must not be NULL.
    return ((PSCSI_REQUEST_BLOCK)Srb)->Function == SRB_FUNCTION_STORAGE_REQUEST_BLOCK;
}

FORCEINLINE PSRBEX_DATA SrbGetSrbExDataByIndex(PSTORAGE_REQUEST_BLOCK Srb, ULONG Index)
{
    // The index test must come first: the offset array is meaningful only below NumSrbExData. The
    // offset must then point past the fixed part and before SrbLength. With SrbLength 200, offset
    // 128 is accepted, while 0 and 200 give NULL.
    if (Index >= Srb->NumSrbExData || Srb->SrbExDataOffset[Index] < SRB_HEADER_SIZE ||
        Srb->SrbExDataOffset[Index] >= Srb->SrbLength)
        return NULL;
    // Offsets count bytes, so the block pointer is cast to PUCHAR before the addition.
    return (PSRBEX_DATA)((PUCHAR)Srb + Srb->SrbExDataOffset[Index]);
}

FORCEINLINE PSRBEX_DATA SrbGetSrbExDataByType(PSTORAGE_REQUEST_BLOCK Srb, SRBEXDATATYPE Type)
{
    for (ULONG i = 0; i < Srb->NumSrbExData; i++) {
        PSRBEX_DATA d = SrbGetSrbExDataByIndex(Srb, i);
        // An entry whose offset was rejected comes back NULL and is skipped; the search goes on.
        // With duplicates of a type, the lowest index wins.
        if (d != NULL && d->Type == Type)
            return d;
    }
    return NULL;
}

// The first CDB-carrying extended data entry of an extended block, or NULL.
FORCEINLINE PSRBEX_DATA SrbGetScsiData(PSTORAGE_REQUEST_BLOCK Srb)
{
    // Entries are taken in index order with no preference among the three CDB types. The CDB,
    // status and sense accessors all go through this search, so they agree on one entry.
    for (ULONG i = 0; i < Srb->NumSrbExData; i++) {
        PSRBEX_DATA d = SrbGetSrbExDataByIndex(Srb, i);
        if (d != NULL && (d->Type == SrbExDataTypeScsiCdb16 || d->Type == SrbExDataTypeScsiCdb32 ||
                          d->Type == SrbExDataTypeScsiCdbVar))
            return d;
    }
    return NULL;
}

FORCEINLINE PSTOR_ADDR_BTL8 SrbGetAddress(PSTORAGE_REQUEST_BLOCK Srb)
{
    // The whole 12-byte address must fit. Offset 128 passes with SrbLength 140 and fails with 139.
    // sizeof makes the sum 64-bit on x64, so a huge offset cannot wrap to a small number.
    if (Srb->AddressOffset < SRB_HEADER_SIZE || Srb->AddressOffset + sizeof(STOR_ADDR_BTL8) > Srb->SrbLength)
        return NULL;
    PSTOR_ADDR_BTL8 a = (PSTOR_ADDR_BTL8)((PUCHAR)Srb + Srb->AddressOffset);
    // Any other address type also yields NULL, so callers see one result for a missing and for an
    // unsupported address.
    return a->Type == STOR_ADDRESS_TYPE_BTL8 ? a : NULL;
}

FORCEINLINE ULONG SrbGetSrbFunction(PVOID Srb)
{
    return SrbIsExtended(Srb) ? ((PSTORAGE_REQUEST_BLOCK)Srb)->SrbFunction : ((PSCSI_REQUEST_BLOCK)Srb)->Function;
}

// Needs no test of the form, since SrbStatus is byte 3 in both. The raw byte is returned with its
// flag bits; pass it through SRB_STATUS before comparing.
FORCEINLINE UCHAR SrbGetSrbStatus(PVOID Srb) { return ((PSCSI_REQUEST_BLOCK)Srb)->SrbStatus; }
// Replaces the whole byte, so a caller that wants autosense-valid or queue-frozen kept has to
// include it in Status.
FORCEINLINE void SrbSetSrbStatus(PVOID Srb, UCHAR Status) { ((PSCSI_REQUEST_BLOCK)Srb)->SrbStatus = Status; }

FORCEINLINE PCDB SrbGetCdb(PVOID Srb)
{
    // A classic block yields its Cdb bytes whatever its function, so a non-NULL result does not
    // show that the request is a SCSI command.
    if (!SrbIsExtended(Srb))
        return (PCDB)((PSCSI_REQUEST_BLOCK)Srb)->Cdb;
    PSRBEX_DATA d = SrbGetScsiData((PSTORAGE_REQUEST_BLOCK)Srb);
    // Reached for extended requests without a CDB entry, such as power or PnP; callers must test
    // for NULL before reading the opcode.
    if (d == NULL)
        return NULL;
    if (d->Type == SrbExDataTypeScsiCdb16)
        return (PCDB)((PSRBEX_DATA_SCSI_CDB16)d)->Cdb;
    if (d->Type == SrbExDataTypeScsiCdb32)
        return (PCDB)((PSRBEX_DATA_SCSI_CDB32)d)->Cdb;
    // No type test is needed here: SrbGetScsiData returns only the three CDB types and the other
    // two are already handled.
    return (PCDB)((PSRBEX_DATA_SCSI_CDB_VAR)d)->Cdb;
}

FORCEINLINE ULONG SrbGetCdbLength(PVOID Srb)
{
    if (!SrbIsExtended(Srb))
        return ((PSCSI_REQUEST_BLOCK)Srb)->CdbLength;
    PSRBEX_DATA d = SrbGetScsiData((PSTORAGE_REQUEST_BLOCK)Srb);
    // Length 0 pairs with the NULL that SrbGetCdb returns for the same block.
    if (d == NULL)
        return 0;
    if (d->Type == SrbExDataTypeScsiCdb16)
        return ((PSRBEX_DATA_SCSI_CDB16)d)->CdbLength;
    if (d->Type == SrbExDataTypeScsiCdb32)
        return ((PSRBEX_DATA_SCSI_CDB32)d)->CdbLength;
    return ((PSRBEX_DATA_SCSI_CDB_VAR)d)->CdbLength;
}

FORCEINLINE UCHAR SrbGetScsiStatus(PVOID Srb)
{
    if (!SrbIsExtended(Srb))
        return ((PSCSI_REQUEST_BLOCK)Srb)->ScsiStatus;
    PSRBEX_DATA d = SrbGetScsiData((PSTORAGE_REQUEST_BLOCK)Srb);
    // With no SCSI entry there is no stored status, so the result reads as good. It says nothing
    // about whether the request succeeded; SrbStatus does.
    if (d == NULL)
        return SCSISTAT_GOOD;
    if (d->Type == SrbExDataTypeScsiCdb16)
        return ((PSRBEX_DATA_SCSI_CDB16)d)->ScsiStatus;
    if (d->Type == SrbExDataTypeScsiCdb32)
        return ((PSRBEX_DATA_SCSI_CDB32)d)->ScsiStatus;
    return ((PSRBEX_DATA_SCSI_CDB_VAR)d)->ScsiStatus;
}

// An extended block stores the SCSI status only in its SCSI extended data; a classic one in its field.
FORCEINLINE void SrbSetScsiStatus(PVOID Srb, UCHAR Status)
{
    if (!SrbIsExtended(Srb)) {
        ((PSCSI_REQUEST_BLOCK)Srb)->ScsiStatus = Status;
        return;
    }
    PSRBEX_DATA d = SrbGetScsiData((PSTORAGE_REQUEST_BLOCK)Srb);
    // The status is dropped without notice when the block has no place for it.
    if (d == NULL)
        return;
    if (d->Type == SrbExDataTypeScsiCdb16)
        ((PSRBEX_DATA_SCSI_CDB16)d)->ScsiStatus = Status;
    else if (d->Type == SrbExDataTypeScsiCdb32)
        ((PSRBEX_DATA_SCSI_CDB32)d)->ScsiStatus = Status;
    else
        ((PSRBEX_DATA_SCSI_CDB_VAR)d)->ScsiStatus = Status;
}

FORCEINLINE void SrbGetSenseInfo(PVOID Srb, PVOID* SenseBuffer, PUCHAR SenseLength)
{
    *SenseBuffer = NULL;
    *SenseLength = 0;
    // The outputs were cleared first, so an extended block without SCSI data leaves NULL and 0 and
    // the caller needs no separate failure result.
    if (!SrbIsExtended(Srb)) {
        *SenseBuffer = ((PSCSI_REQUEST_BLOCK)Srb)->SenseInfoBuffer;
        *SenseLength = ((PSCSI_REQUEST_BLOCK)Srb)->SenseInfoBufferLength;
        return;
    }
    PSRBEX_DATA d = SrbGetScsiData((PSTORAGE_REQUEST_BLOCK)Srb);
    if (d == NULL)
        return;
    if (d->Type == SrbExDataTypeScsiCdb16) {
        *SenseBuffer = ((PSRBEX_DATA_SCSI_CDB16)d)->SenseInfoBuffer;
        *SenseLength = ((PSRBEX_DATA_SCSI_CDB16)d)->SenseInfoBufferLength;
    } else if (d->Type == SrbExDataTypeScsiCdb32) {
        *SenseBuffer = ((PSRBEX_DATA_SCSI_CDB32)d)->SenseInfoBuffer;
        *SenseLength = ((PSRBEX_DATA_SCSI_CDB32)d)->SenseInfoBufferLength;
    } else {
        *SenseBuffer = ((PSRBEX_DATA_SCSI_CDB_VAR)d)->SenseInfoBuffer;
        *SenseLength = ((PSRBEX_DATA_SCSI_CDB_VAR)d)->SenseInfoBufferLength;
    }
}

FORCEINLINE void SrbSetSenseInfoBufferLength(PVOID Srb, UCHAR Length)
{
    // Changes only the length; the sense buffer pointer stays as it was. The write goes to the
    // same entry that SrbGetSenseInfo reads.
    if (!SrbIsExtended(Srb)) {
        ((PSCSI_REQUEST_BLOCK)Srb)->SenseInfoBufferLength = Length;
        return;
    }
    PSRBEX_DATA d = SrbGetScsiData((PSTORAGE_REQUEST_BLOCK)Srb);
    if (d == NULL)
        return;
    if (d->Type == SrbExDataTypeScsiCdb16)
        ((PSRBEX_DATA_SCSI_CDB16)d)->SenseInfoBufferLength = Length;
    else if (d->Type == SrbExDataTypeScsiCdb32)
        ((PSRBEX_DATA_SCSI_CDB32)d)->SenseInfoBufferLength = Length;
    else
        ((PSRBEX_DATA_SCSI_CDB_VAR)d)->SenseInfoBufferLength = Length;
}

FORCEINLINE void SrbGetPathTargetLun(PVOID Srb, PUCHAR PathId, PUCHAR TargetId, PUCHAR Lun)
{
    if (!SrbIsExtended(Srb)) {
        PSCSI_REQUEST_BLOCK s = (PSCSI_REQUEST_BLOCK)Srb;
        *PathId = s->PathId;
        *TargetId = s->TargetId;
        *Lun = s->Lun;
        return;
    }
    // If the block has no usable address all three outputs become 0xFF, so callers should reject
    // that before using them as indexes.
    PSTOR_ADDR_BTL8 a = SrbGetAddress((PSTORAGE_REQUEST_BLOCK)Srb);
    *PathId = a != NULL ? a->Path : 0xFF;
    *TargetId = a != NULL ? a->Target : 0xFF;
    *Lun = a != NULL ? a->Lun : 0xFF;
}

FORCEINLINE void SrbSetPathTargetLun(PVOID Srb, UCHAR PathId, UCHAR TargetId, UCHAR Lun)
{
    if (!SrbIsExtended(Srb)) {
        PSCSI_REQUEST_BLOCK s = (PSCSI_REQUEST_BLOCK)Srb;
        s->PathId = PathId;
        s->TargetId = TargetId;
        s->Lun = Lun;
        return;
    }
    PSTOR_ADDR_BTL8 a = SrbGetAddress((PSTORAGE_REQUEST_BLOCK)Srb);
    // Only an existing bus-target-LUN address is rewritten. Otherwise nothing changes and the
    // caller is not told, so a later SrbGetPathTargetLun still gives 0xFF three times.
    if (a != NULL) {
        a->Path = PathId;
        a->Target = TargetId;
        a->Lun = Lun;
    }
}

FORCEINLINE PVOID SrbGetDataBuffer(PVOID Srb)
{
    // The field is at offset 64 in an extended block and 24 in a classic one, so the form must be
    // tested before the pointer is read.
    return SrbIsExtended(Srb) ? ((PSTORAGE_REQUEST_BLOCK)Srb)->DataBuffer : ((PSCSI_REQUEST_BLOCK)Srb)->DataBuffer;
}
FORCEINLINE void SrbSetDataBuffer(PVOID Srb, PVOID Buffer)
{
    // Leaves the transfer length alone; a caller that swaps in a buffer of another size must also
    // call SrbSetDataTransferLength.
    if (SrbIsExtended(Srb))
        ((PSTORAGE_REQUEST_BLOCK)Srb)->DataBuffer = Buffer;
    else
        ((PSCSI_REQUEST_BLOCK)Srb)->DataBuffer = Buffer;
}
FORCEINLINE ULONG SrbGetDataTransferLength(PVOID Srb)
{
    return SrbIsExtended(Srb) ? ((PSTORAGE_REQUEST_BLOCK)Srb)->DataTransferLength
                              : ((PSCSI_REQUEST_BLOCK)Srb)->DataTransferLength;
}
FORCEINLINE void SrbSetDataTransferLength(PVOID Srb, ULONG Length)
{
    if (SrbIsExtended(Srb))
        ((PSTORAGE_REQUEST_BLOCK)Srb)->DataTransferLength = Length;
    else
        ((PSCSI_REQUEST_BLOCK)Srb)->DataTransferLength = Length;
}
FORCEINLINE ULONG SrbGetSrbFlags(PVOID Srb)
{
    // The SRB_FLAGS_* bits mean the same in both forms; only the place of the word differs.
    return SrbIsExtended(Srb) ? ((PSTORAGE_REQUEST_BLOCK)Srb)->SrbFlags : ((PSCSI_REQUEST_BLOCK)Srb)->SrbFlags;
}
FORCEINLINE ULONG SrbGetTimeOutValue(PVOID Srb)
{
    return SrbIsExtended(Srb) ? ((PSTORAGE_REQUEST_BLOCK)Srb)->TimeOutValue
                              : ((PSCSI_REQUEST_BLOCK)Srb)->TimeOutValue;
}
// The SRB extension: SrbExtension of a classic block, MiniportContext of an extended one.
FORCEINLINE PVOID SrbGetMiniportContext(PVOID Srb)
{
    return SrbIsExtended(Srb) ? ((PSTORAGE_REQUEST_BLOCK)Srb)->MiniportContext
                              : ((PSCSI_REQUEST_BLOCK)Srb)->SrbExtension;
}
FORCEINLINE void SrbSetMiniportContext(PVOID Srb, PVOID Context)
{
    // Stores the pointer only. SrbGetMiniportContext reads the same field back, at offset 104 or
    // 56 depending on the form.
    if (SrbIsExtended(Srb))
        ((PSTORAGE_REQUEST_BLOCK)Srb)->MiniportContext = Context;
    else
        ((PSCSI_REQUEST_BLOCK)Srb)->SrbExtension = Context;
}
FORCEINLINE PVOID SrbGetOriginalRequest(PVOID Srb)
{
    return SrbIsExtended(Srb) ? ((PSTORAGE_REQUEST_BLOCK)Srb)->OriginalRequest
                              : ((PSCSI_REQUEST_BLOCK)Srb)->OriginalRequest;
}

#ifdef __cplusplus
}
#endif
