// SCSI command descriptor blocks, operation codes, status bytes and sense data as the miniports use
// them. Written for this project from the public SCSI standards (SPC, SBC, SAT); field names follow
// the Windows port-driver conventions so the driver code reads as it would on Windows.
#pragma once

#include "ntdef.h"

#ifdef __cplusplus
extern "C" {
#endif

// ---- SCSI status bytes (SAM) -------------------------------------------------------------------
#define SCSISTAT_GOOD 0x00
// Tells the initiator that sense data explains the outcome; the status byte alone doesn't say what
// went wrong.
#define SCSISTAT_CHECK_CONDITION 0x02
#define SCSISTAT_CONDITION_MET 0x04
#define SCSISTAT_BUSY 0x08
#define SCSISTAT_INTERMEDIATE 0x10
#define SCSISTAT_INTERMEDIATE_COND_MET 0x14
#define SCSISTAT_RESERVATION_CONFLICT 0x18
#define SCSISTAT_COMMAND_TERMINATED 0x22
#define SCSISTAT_QUEUE_FULL 0x28

// ---- operation codes ---------------------------------------------------------------------------
#define SCSIOP_TEST_UNIT_READY 0x00
#define SCSIOP_REZERO_UNIT 0x01
#define SCSIOP_REQUEST_SENSE 0x03
#define SCSIOP_FORMAT_UNIT 0x04
#define SCSIOP_REASSIGN_BLOCKS 0x07
#define SCSIOP_READ6 0x08
#define SCSIOP_WRITE6 0x0A
#define SCSIOP_SEEK6 0x0B
#define SCSIOP_INQUIRY 0x12
#define SCSIOP_VERIFY6 0x13
#define SCSIOP_MODE_SELECT 0x15
#define SCSIOP_RESERVE_UNIT 0x16
#define SCSIOP_RELEASE_UNIT 0x17
#define SCSIOP_MODE_SENSE 0x1A
#define SCSIOP_START_STOP_UNIT 0x1B
#define SCSIOP_RECEIVE_DIAGNOSTIC 0x1C
#define SCSIOP_SEND_DIAGNOSTIC 0x1D
#define SCSIOP_MEDIUM_REMOVAL 0x1E
#define SCSIOP_READ_FORMATTED_CAPACITY 0x23
#define SCSIOP_READ_CAPACITY 0x25
#define SCSIOP_READ 0x28
#define SCSIOP_WRITE 0x2A
#define SCSIOP_SEEK 0x2B
#define SCSIOP_WRITE_VERIFY 0x2E
#define SCSIOP_VERIFY 0x2F
#define SCSIOP_SYNCHRONIZE_CACHE 0x35
#define SCSIOP_READ_DEFECT_DATA 0x37
#define SCSIOP_WRITE_BUFFER 0x3B
#define SCSIOP_READ_BUFFER 0x3C
#define SCSIOP_READ_LONG 0x3E
#define SCSIOP_WRITE_LONG 0x3F
#define SCSIOP_WRITE_SAME 0x41
#define SCSIOP_UNMAP 0x42
#define SCSIOP_LOG_SELECT 0x4C
#define SCSIOP_LOG_SENSE 0x4D
#define SCSIOP_MODE_SELECT10 0x55
#define SCSIOP_RESERVE_UNIT10 0x56
#define SCSIOP_RELEASE_UNIT10 0x57
#define SCSIOP_MODE_SENSE10 0x5A
#define SCSIOP_PERSISTENT_RESERVE_IN 0x5E
#define SCSIOP_PERSISTENT_RESERVE_OUT 0x5F
#define SCSIOP_ATA_PASSTHROUGH16 0x85
#define SCSIOP_READ16 0x88
#define SCSIOP_COMPARE_AND_WRITE 0x89
#define SCSIOP_WRITE16 0x8A
#define SCSIOP_VERIFY16 0x8F
#define SCSIOP_SYNCHRONIZE_CACHE16 0x91
#define SCSIOP_WRITE_SAME16 0x93
#define SCSIOP_SERVICE_ACTION_IN16 0x9E
// The same value as SCSIOP_SERVICE_ACTION_IN16, so both can't be case labels in one switch; the
// service action has to be tested after the operation code matches.
#define SCSIOP_READ_CAPACITY16 0x9E  // SERVICE ACTION IN(16) with service action 0x10
#define SCSIOP_SERVICE_ACTION_OUT16 0x9F
#define SCSIOP_REPORT_LUNS 0xA0
#define SCSIOP_ATA_PASSTHROUGH12 0xA1
#define SCSIOP_SECURITY_PROTOCOL_IN 0xA2
#define SCSIOP_MAINTENANCE_IN 0xA3
#define SCSIOP_MAINTENANCE_OUT 0xA4
#define SCSIOP_READ12 0xA8
#define SCSIOP_WRITE12 0xAA
#define SCSIOP_SECURITY_PROTOCOL_OUT 0xB5

// Compared with the low five bits of CDB byte 1, which READ_CAPACITY16.ServiceAction exposes.
#define SERVICE_ACTION_READ_CAPACITY16 0x10

// ---- sense keys, codes and qualifiers (SPC) ----------------------------------------------------
#define SCSI_SENSE_NO_SENSE 0x00
#define SCSI_SENSE_RECOVERED_ERROR 0x01
#define SCSI_SENSE_NOT_READY 0x02
#define SCSI_SENSE_MEDIUM_ERROR 0x03
#define SCSI_SENSE_HARDWARE_ERROR 0x04
#define SCSI_SENSE_ILLEGAL_REQUEST 0x05
#define SCSI_SENSE_UNIT_ATTENTION 0x06
#define SCSI_SENSE_DATA_PROTECT 0x07
#define SCSI_SENSE_BLANK_CHECK 0x08
#define SCSI_SENSE_UNIQUE 0x09
#define SCSI_SENSE_COPY_ABORTED 0x0A
#define SCSI_SENSE_ABORTED_COMMAND 0x0B
#define SCSI_SENSE_EQUAL 0x0C
#define SCSI_SENSE_VOL_OVERFLOW 0x0D
#define SCSI_SENSE_MISCOMPARE 0x0E

// An additional sense code refines the sense key, and its qualifier refines the code. The three
// are reported together in SENSE_DATA.
#define SCSI_ADSENSE_NO_SENSE 0x00
#define SCSI_ADSENSE_WRITE_ERROR 0x0C
#define SCSI_ADSENSE_LUN_NOT_READY 0x04
#define SCSI_ADSENSE_UNRECOVERED_ERROR 0x11
#define SCSI_ADSENSE_MISCOMPARE_DURING_VERIFY 0x1D
#define SCSI_ADSENSE_ILLEGAL_COMMAND 0x20
#define SCSI_ADSENSE_ILLEGAL_BLOCK 0x21
#define SCSI_ADSENSE_INVALID_CDB 0x24
#define SCSI_ADSENSE_INVALID_LUN 0x25
#define SCSI_ADSENSE_INVALID_FIELD_PARAMETER_LIST 0x26
#define SCSI_ADSENSE_WRITE_PROTECT 0x27
#define SCSI_ADSENSE_MEDIUM_CHANGED 0x28
#define SCSI_ADSENSE_BUS_RESET 0x29
#define SCSI_ADSENSE_PARAMETERS_CHANGED 0x2A
#define SCSI_ADSENSE_FORMAT_COMMAND_FAILED 0x31
#define SCSI_ADSENSE_NO_MEDIA_IN_DEVICE 0x3A
#define SCSI_ADSENSE_INTERNAL_TARGET_FAILURE 0x44
#define SCSI_ADSENSE_LOGICAL_UNIT_COMMUNICATION_FAILURE 0x08
#define SCSI_ADSENSE_PARAMETER_LIST_LENGTH 0x1A
#define SCSI_ADSENSE_INSUFFICIENT_RESOURCES 0x55

// A qualifier has meaning only beside its additional sense code. The value 0x03 appears twice
// here: manual intervention with SCSI_ADSENSE_LUN_NOT_READY, and insufficient resources with code
// 0x55.
#define SCSI_SENSEQ_CAUSE_NOT_REPORTABLE 0x00
#define SCSI_SENSEQ_BECOMING_READY 0x01
#define SCSI_SENSEQ_INIT_COMMAND_REQUIRED 0x02
#define SCSI_SENSEQ_MANUAL_INTERVENTION_REQUIRED 0x03
#define SCSI_SENSEQ_FORMAT_IN_PROGRESS 0x04
#define SCSI_SENSEQ_OPERATION_IN_PROGRESS 0x07
#define SCSI_SENSEQ_INSUFFICIENT_RESOURCES 0x03  // with SCSI_ADSENSE_INSUFFICIENT_RESOURCES

// Fixed-format sense data (response code 0x70/0x71), 18 bytes.
typedef struct _SENSE_DATA {
    // The bit-fields in this header rely on the compiler filling a byte from its lowest bit.
    // ErrorCode 0x70 with Valid set is then the byte 0xF0, so mask off the top bit when testing
    // the raw byte.
    UCHAR ErrorCode : 7;
    UCHAR Valid : 1;
    UCHAR SegmentNumber;
    UCHAR SenseKey : 4;
    UCHAR Reserved : 1;
    UCHAR IncorrectLength : 1;
    UCHAR EndOfMedia : 1;
    UCHAR FileMark : 1;
    // Meaningful only when Valid is set; the four bytes are big-endian.
    UCHAR Information[4];
    // Counts the bytes after this one. The field is at offset 7, so a full 18-byte structure has
    // 18 - 8 = 10 here.
    UCHAR AdditionalSenseLength;
    UCHAR CommandSpecificInformation[4];
    UCHAR AdditionalSenseCode;
    UCHAR AdditionalSenseCodeQualifier;
    UCHAR FieldReplaceableUnitCode;
    UCHAR SenseKeySpecific[3];
} SENSE_DATA, *PSENSE_DATA;
static_assert(sizeof(SENSE_DATA) == 18);

#define SCSI_SENSE_ERRORCODE_FIXED_CURRENT 0x70
// Deferred sense belongs to an earlier command, so it must not be taken as the failure of the
// command that returned it.
#define SCSI_SENSE_ERRORCODE_FIXED_DEFERRED 0x71
#define SENSE_BUFFER_SIZE sizeof(SENSE_DATA)

// ---- CDB layouts (all multi-byte fields big-endian, as on the wire) ----------------------------
#pragma pack(push, 1)
typedef union _CDB {
    // In each structure view of the union, byte 0 is OperationCode, so read that first and let it
    // choose the view. One-byte packing removes the alignment AsUlong would impose, which lets a
    // CDB pointer overlay command bytes at any address.
    struct _CDB6GENERIC {
        UCHAR OperationCode;
        UCHAR Immediate : 1;
        UCHAR CommandUniqueBits : 4;
        UCHAR LogicalUnitNumber : 3;
        UCHAR CommandUniqueBytes[3];
        UCHAR Link : 1;
        UCHAR Flag : 1;
        UCHAR Reserved : 4;
        UCHAR VendorUnique : 2;
    } CDB6GENERIC;

    // The block address has 21 bits: Msb1 << 16 | Msb0 << 8 | Lsb. Bytes 01 02 03 give 0x010203 =
    // 66051.
    struct _CDB6READWRITE {
        UCHAR OperationCode;
        UCHAR LogicalBlockMsb1 : 5;
        UCHAR LogicalUnitNumber : 3;
        UCHAR LogicalBlockMsb0;
        UCHAR LogicalBlockLsb;
        // Zero means 256 blocks here, while a zero count in the 10, 12 and 16-byte reads and
        // writes transfers nothing.
        UCHAR TransferBlocks;
        UCHAR Control;
    } CDB6READWRITE;

    // PageCode selects a vital product data page only when EnableVitalProductData is set; for
    // standard inquiry data it must be zero.
    struct _CDB6INQUIRY3 {
        UCHAR OperationCode;
        UCHAR EnableVitalProductData : 1;
        UCHAR CommandSupportData : 1;
        UCHAR Reserved1 : 6;
        UCHAR PageCode;
        // The most room the initiator offers. An answer is cut to this length without an error;
        // bytes 00 24 allow 36.
        UCHAR AllocationLength[2];
        UCHAR Control;
    } CDB6INQUIRY3;

    // PageCode and Pc share byte 2, so a raw test for a page must mask with 0x3F. The single
    // AllocationLength byte limits the answer to 255 bytes; MODE_SENSE10 has two bytes for it.
    struct _MODE_SENSE {
        UCHAR OperationCode;
        UCHAR Reserved1 : 3;
        UCHAR Dbd : 1;
        UCHAR Reserved2 : 1;
        UCHAR LogicalUnitNumber : 3;
        UCHAR PageCode : 6;
        UCHAR Pc : 2;
        UCHAR SubPageCode;
        UCHAR AllocationLength;
        UCHAR Control;
    } MODE_SENSE;

    struct _MODE_SENSE10 {
        UCHAR OperationCode;
        UCHAR Reserved1 : 3;
        UCHAR Dbd : 1;
        UCHAR LongLBAAccepted : 1;
        UCHAR Reserved2 : 3;
        UCHAR PageCode : 6;
        UCHAR Pc : 2;
        UCHAR SubPageCode;
        UCHAR Reserved3[3];
        UCHAR AllocationLength[2];
        UCHAR Control;
    } MODE_SENSE10;

    // Start and LoadEject act as a pair: LoadEject with Start clear ejects the medium, and with
    // Start set loads it. They count only while PowerConditions is zero; other values request a
    // power state instead.
    struct _START_STOP {
        UCHAR OperationCode;
        UCHAR Immediate : 1;
        UCHAR Reserved1 : 4;
        UCHAR LogicalUnitNumber : 3;
        UCHAR Reserved2[2];
        UCHAR Start : 1;
        UCHAR LoadEject : 1;
        UCHAR Reserved3 : 2;
        UCHAR PowerConditions : 4;
        UCHAR Control;
    } START_STOP;

    // The address is 32 bits wide and the count 16, most significant byte first. Address bytes 00
    // 01 00 00 mean block 65536, and one command moves at most 65535 blocks.
    struct _CDB10 {
        UCHAR OperationCode;
        UCHAR RelativeAddress : 1;
        UCHAR Reserved1 : 2;
        // Asks that the data reach or come from the medium, so a write with this bit must not be
        // reported complete while it sits only in a volatile cache.
        UCHAR ForceUnitAccess : 1;
        UCHAR DisablePageOut : 1;
        UCHAR LogicalUnitNumber : 3;
        UCHAR LogicalBlockByte0;
        UCHAR LogicalBlockByte1;
        UCHAR LogicalBlockByte2;
        UCHAR LogicalBlockByte3;
        UCHAR Reserved2;
        UCHAR TransferBlocksMsb;
        UCHAR TransferBlocksLsb;
        UCHAR Control;
    } CDB10;

    // Same address width as CDB10 but a 32-bit count. The fields are byte arrays, so they must be
    // assembled byte by byte or swapped on a little-endian host.
    struct _CDB12 {
        UCHAR OperationCode;
        UCHAR RelativeAddress : 1;
        UCHAR Reserved1 : 2;
        UCHAR ForceUnitAccess : 1;
        UCHAR DisablePageOut : 1;
        UCHAR LogicalUnitNumber : 3;
        UCHAR LogicalBlock[4];
        UCHAR TransferLength[4];
        UCHAR Reserved2;
        UCHAR Control;
    } CDB12;

    // Needed for blocks beyond the 32-bit address range. The address fills bytes 2 to 9 and the
    // count bytes 10 to 13, so both are at offsets different from those in CDB12.
    struct _CDB16 {
        UCHAR OperationCode;
        UCHAR Reserved1 : 3;
        UCHAR ForceUnitAccess : 1;
        UCHAR DisablePageOut : 1;
        UCHAR Protection : 3;
        UCHAR LogicalBlock[8];
        UCHAR TransferLength[4];
        UCHAR Reserved2;
        UCHAR Control;
    } CDB16;

    // A BlockCount of zero doesn't mean nothing to do: it covers everything from the given address
    // to the end of the medium. Immediate allows status to be returned before the flush has
    // finished.
    struct _SYNCHRONIZE_CACHE10 {
        UCHAR OperationCode;
        UCHAR RelAddr : 1;
        UCHAR Immediate : 1;
        UCHAR Reserved : 3;
        UCHAR Lun : 3;
        UCHAR LogicalBlockAddress[4];
        UCHAR Reserved2;
        UCHAR BlockCount[2];
        UCHAR Control;
    } SYNCHRONIZE_CACHE10;

    struct _SYNCHRONIZE_CACHE16 {
        UCHAR OperationCode;
        UCHAR Reserved1 : 1;
        UCHAR Immediate : 1;
        UCHAR Reserved2 : 6;
        UCHAR LogicalBlock[8];
        UCHAR BlockCount[4];
        UCHAR Reserved3;
        UCHAR Control;
    } SYNCHRONIZE_CACHE16;

    // The CDB carries no block address; the ranges arrive in the data-out buffer. AllocationLength
    // is the size of that parameter list in bytes, and zero is a valid request that unmaps
    // nothing.
    struct _UNMAP {
        UCHAR OperationCode;
        UCHAR Anchor : 1;
        UCHAR Reserved1 : 7;
        UCHAR Reserved2[4];
        UCHAR GroupNumber : 5;
        UCHAR Reserved3 : 3;
        UCHAR AllocationLength[2];
        UCHAR Control;
    } UNMAP;

    // The operation code is shared with other service actions, so this view applies only when
    // ServiceAction is SERVICE_ACTION_READ_CAPACITY16.
    struct _READ_CAPACITY16 {  // SERVICE ACTION IN(16)
        UCHAR OperationCode;
        UCHAR ServiceAction : 5;
        UCHAR Reserved1 : 3;
        UCHAR LogicalBlock[8];
        UCHAR AllocationLength[4];
        UCHAR PMI : 1;
        UCHAR Reserved2 : 7;
        UCHAR Control;
    } READ_CAPACITY16;

    // A 12-byte command whose allocation length is at bytes 6 to 9. The header in the answer still
    // reports the full list length when the buffer holds only part of it.
    struct _REPORT_LUNS {
        UCHAR OperationCode;
        UCHAR Reserved1;
        UCHAR SelectReport;
        UCHAR Reserved2[3];
        UCHAR AllocationLength[4];
        UCHAR Reserved3;
        UCHAR Control;
    } REPORT_LUNS;

    // PageCode and PCBit share byte 2 as in MODE_SENSE, but here PCBit chooses between threshold
    // and cumulative counters, so the MODE_SENSE_ value names don't apply.
    struct _LOGSENSE {
        UCHAR OperationCode;
        UCHAR SPBit : 1;
        UCHAR PPCBit : 1;
        UCHAR Reserved1 : 3;
        UCHAR LogicalUnitNumber : 3;
        UCHAR PageCode : 6;
        UCHAR PCBit : 2;
        UCHAR SubPageCode;
        UCHAR Reserved2;
        UCHAR ParameterPointer[2];
        UCHAR AllocationLength[2];
        UCHAR Control;
    } LOGSENSE;

    struct _PERSISTENT_RESERVE_IN {
        UCHAR OperationCode;
        UCHAR ServiceAction : 5;
        UCHAR Reserved1 : 3;
        UCHAR Reserved2[5];
        UCHAR AllocationLength[2];
        UCHAR Control;
    } PERSISTENT_RESERVE_IN;

    // Type is the low half of byte 2 and Scope the high half, so the raw byte 0x05 is type 5 with
    // scope 0. The keys themselves travel in the parameter list, not in the CDB.
    struct _PERSISTENT_RESERVE_OUT {
        UCHAR OperationCode;
        UCHAR ServiceAction : 5;
        UCHAR Reserved1 : 3;
        UCHAR Type : 4;
        UCHAR Scope : 4;
        UCHAR Reserved2[4];
        UCHAR ParameterListLength[2];
        UCHAR Control;
    } PERSISTENT_RESERVE_OUT;

    // Offset and length are 24-bit big-endian values: 00 80 00 is 32768. Mode decides how BufferID
    // and BufferOffset are interpreted.
    struct _WRITE_BUFFER {
        UCHAR OperationCode;
        UCHAR Mode : 5;
        UCHAR ModeSpecific : 3;
        UCHAR BufferID;
        UCHAR BufferOffset[3];
        UCHAR ParameterListLength[3];
        UCHAR Control;
    } WRITE_BUFFER;

    // Carries an ATA register set inside a SCSI command. The 15_8 bytes hold the upper register
    // halves and matter only when Extend is set, for 48-bit commands.
    struct _ATA_PASSTHROUGH16 {
        UCHAR OperationCode;
        UCHAR Extend : 1;
        UCHAR Protocol : 4;
        UCHAR MultipleCount : 3;
        // Says which field holds the transfer length: 0 means no data, 1 the features and 2 the
        // sector count. ByteBlock then selects blocks over bytes, and TDir set means data flows
        // from the device.
        UCHAR TLength : 2;
        UCHAR ByteBlock : 1;
        UCHAR TDir : 1;
        UCHAR Reserved1 : 1;
        // Asks for the ATA result registers to come back in sense data even when the command
        // succeeds.
        UCHAR CkCond : 1;
        UCHAR Offline : 2;
        UCHAR Features15_8;
        UCHAR Features7_0;
        UCHAR SectorCount15_8;
        UCHAR SectorCount7_0;
        // The address bytes aren't in one big-endian run. LbaLow, LbaMid and LbaHigh 7_0 hold bits
        // 0-7, 8-15 and 16-23; their 15_8 partners hold bits 24-31, 32-39 and 40-47.
        UCHAR LbaLow15_8;
        UCHAR LbaLow7_0;
        UCHAR LbaMid15_8;
        UCHAR LbaMid7_0;
        UCHAR LbaHigh15_8;
        UCHAR LbaHigh7_0;
        UCHAR Device;
        UCHAR Command;
        UCHAR Control;
    } ATA_PASSTHROUGH16;

    UCHAR AsByte[16];
    // On a little-endian host these words are byte-swapped against the wire order, so they suit
    // copying or clearing, not reading fields.
    ULONG AsUlong[4];
} CDB, *PCDB;
#pragma pack(pop)
static_assert(sizeof(CDB) == 16);

// ---- INQUIRY data (SPC), standard 36-byte form -------------------------------------------------
#define DIRECT_ACCESS_DEVICE 0x00
#define DEVICE_QUALIFIER_ACTIVE 0x00
// Reported for a logical unit that the target can't support at this address. It fills the upper
// three bits of byte 0, so qualifier 3 with type 0x1F gives 0x7F.
#define DEVICE_QUALIFIER_NOT_SUPPORTED 0x03
#define INQUIRYDATABUFFERSIZE 36

typedef struct _INQUIRYDATA {
    UCHAR DeviceType : 5;
    UCHAR DeviceTypeQualifier : 3;
    UCHAR DeviceTypeModifier : 7;
    UCHAR RemovableMedia : 1;
    UCHAR Versions;
    UCHAR ResponseDataFormat : 4;
    UCHAR HiSupport : 1;
    UCHAR NormACA : 1;
    UCHAR TerminateTask : 1;
    UCHAR AERC : 1;
    // Counts the bytes after offset 4, so the standard 36-byte form reports 36 - 5 = 31.
    UCHAR AdditionalLength;
    UCHAR Reserved;
    UCHAR Addr16 : 1;
    UCHAR Addr32 : 1;
    UCHAR AckReqQ : 1;
    UCHAR MediumChanger : 1;
    UCHAR MultiPort : 1;
    UCHAR ReservedBit2 : 1;
    UCHAR EnclosureServices : 1;
    UCHAR ReservedBit3 : 1;
    UCHAR SoftReset : 1;
    UCHAR CommandQueue : 1;
    UCHAR TransferDisable : 1;
    UCHAR LinkedCommands : 1;
    UCHAR Synchronous : 1;
    UCHAR Wide16Bit : 1;
    UCHAR Wide32Bit : 1;
    UCHAR RelativeAddressing : 1;
    // The identification strings are padded with spaces and have no terminator, so copy or print
    // them with explicit lengths.
    UCHAR VendorId[8];
    UCHAR ProductId[16];
    UCHAR ProductRevisionLevel[4];
} INQUIRYDATA, *PINQUIRYDATA;
static_assert(sizeof(INQUIRYDATA) == 36);

// VPD page codes
#define VPD_SUPPORTED_PAGES 0x00
#define VPD_SERIAL_NUMBER 0x80
#define VPD_DEVICE_IDENTIFIERS 0x83
#define VPD_EXTENDED_INQUIRY_DATA 0x86
#define VPD_ATA_INFORMATION 0x89
#define VPD_BLOCK_LIMITS 0xB0
#define VPD_BLOCK_DEVICE_CHARACTERISTICS 0xB1
#define VPD_LOGICAL_BLOCK_PROVISIONING 0xB2

// READ CAPACITY(10) and (16) answers, big-endian on the wire.
typedef struct _READ_CAPACITY_DATA {
    // This is the last block's address, not the number of blocks. A last address of 2097151 with
    // 512-byte blocks means 2097152 * 512 bytes, or 1 GiB. The value 0xFFFFFFFF says the disk is
    // too large for this answer and the 16-byte command is needed.
    ULONG LogicalBlockAddress;
    // Swap before use: 512 is 00 00 02 00 on the wire, which a little-endian host would read as
    // 131072.
    ULONG BytesPerBlock;
} READ_CAPACITY_DATA, *PREAD_CAPACITY_DATA;
static_assert(sizeof(READ_CAPACITY_DATA) == 8);

typedef struct _READ_CAPACITY_DATA_EX {
    // Its 8-byte alignment pads the structure to 16 bytes although the fields end at 12, so sizeof
    // is not the count of meaningful bytes.
    LARGE_INTEGER LogicalBlockAddress;
    ULONG BytesPerBlock;
} READ_CAPACITY_DATA_EX, *PREAD_CAPACITY_DATA_EX;

// REPORT LUNS answer: 8-byte header, then 8 bytes per LUN.
typedef struct _LUN_LIST {
    // Counts the entry bytes without the 8-byte header: three LUNs give 24, for an answer of 32
    // bytes.
    UCHAR LunListLength[4];
    UCHAR Reserved[4];
    // Declared with one element but used as a variable-length tail. A buffer for n LUNs needs 8 +
    // 8 * n bytes, and sizeof(LUN_LIST) covers just one.
    UCHAR Lun[1][8];
} LUN_LIST, *PLUN_LIST;

// Mode page codes
#define MODE_PAGE_ERROR_RECOVERY 0x01
#define MODE_PAGE_FORMAT_DEVICE 0x03
#define MODE_PAGE_RIGID_GEOMETRY 0x04
#define MODE_PAGE_CACHING 0x08
#define MODE_PAGE_CONTROL 0x0A
#define MODE_PAGE_POWER_CONDITION 0x1A
#define MODE_PAGE_FAULT_REPORTING 0x1C
// The largest value the six-bit PageCode can hold; it requests the supported pages together
// instead of naming one.
#define MODE_SENSE_RETURN_ALL 0x3F

// These values are already in place in the top two bits of CDB byte 2. Compare them with that byte
// masked by 0xC0, not with the Pc bit-field, where 0x40 appears as 1 and 0xC0 as 3.
#define MODE_SENSE_CURRENT_VALUES 0x00
#define MODE_SENSE_CHANGEABLE_VALUES 0x40
#define MODE_SENSE_DEFAULT_VAULES 0x80
#define MODE_SENSE_SAVED_VALUES 0xC0

#ifdef __cplusplus
}
#endif
