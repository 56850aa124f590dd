// SCSI-to-NVMe translation: the namespace of a controller answers as a SCSI disk. Requests arrive in
// either StorPort request form; every field is read through the accessors below.
#pragma once

#include "nvmeStd.h"
#include "scsi.h"

// Results of a translation and of its completion steps.
typedef ULONG SntiResult;
#define SNTI_COMMAND_BUILT 0
#define SNTI_COMPLETED 1
#define SNTI_NEXT_COMMAND_ISSUED 2
#define SNTI_SEQUENCE_DONE 3
#define SNTI_SEQUENCE_FAILED 4
#define SNTI_CHECK_CONDITION 5
#define SNTI_UNSUPPORTED 6

// Results of the CDB parsers and the range check.
#define SNTI_PARSE_OK 0
#define SNTI_PARSE_RANGE_ERROR 3
#define SNTI_PARSE_NOTHING_TO_DO 6

// Translation error codes for SntiSetTranslationErrorSense.
#define SNTI_ERR_INTERNAL 1
#define SNTI_ERR_INVALID_FIELD 2
#define SNTI_ERR_INVALID_PARAMETER 3
#define SNTI_ERR_NO_NAMESPACE 4
#define SNTI_ERR_INVALID_FIELD2 5

// SCSI status TASK ABORTED (not among the platform's status names).
#define SNTI_SCSI_TASK_ABORTED 0x40

#define SNTI_SENSE_DATA_LENGTH 18
#define SNTI_QUEUE_DEPTH 254

// ---- request accessors (both request forms) -----------------------------------------------------
PUCHAR NVMeSrbGetCdb(PVOID srb, PULONG cdbLength);
ULONG NVMeSrbGetFunction(PVOID srb);
UCHAR NVMeSrbGetPathId(PVOID srb);
UCHAR NVMeSrbGetTargetId(PVOID srb);
UCHAR NVMeSrbGetLun(PVOID srb);
PVOID NVMeSrbGetDataBuffer(PVOID srb);
ULONG NVMeSrbGetDataTransferLength(PVOID srb);
void NVMeSrbSetDataTransferLength(PVOID srb, ULONG length);
UCHAR NVMeSrbGetSrbStatus(PVOID srb);
void NVMeSrbSetSrbStatus(PVOID srb, UCHAR status);
UCHAR NVMeSrbGetScsiStatus(PVOID srb);
void NVMeSrbSetScsiStatus(PVOID srb, UCHAR status);
PVOID NVMeSrbGetSenseInfoBuffer(PVOID srb);
UCHAR NVMeSrbGetSenseInfoBufferLength(PVOID srb);
void NVMeSrbSetSenseInfoBufferLength(PVOID srb, UCHAR length);
PVOID NVMeSrbGetSrbExtension(PVOID srb);
ULONG NVMeSrbGetSrbFlags(PVOID srb);

// ---- translation ----------------------------------------------------------------------------------
SntiResult SntiTranslateCommand(PNVMeAdapterExtension pAE, PVOID srb);
SntiResult SntiValidateNacaSetting(PNVMeAdapterExtension pAE, PVOID srb);
ULONG SntiGetLunExtension(PNVMeSrbExtension pSrbExt, PNVMeLunExtension* lun);
BOOLEAN SntiSetSenseData(PVOID srb, UCHAR scsiStatus, UCHAR senseKey, UCHAR asc, UCHAR ascq);
void SntiSetTranslationErrorSense(PVOID srb, ULONG errorCode);

SntiResult SntiTranslateInquiry(PVOID srb);
SntiResult SntiTranslateReadCapacity(PVOID srb);
SntiResult SntiTranslateRead(PVOID srb);
SntiResult SntiTranslateWrite(PVOID srb);
SntiResult SntiTranslateUnmap(PVOID srb);
SntiResult SntiTranslateSynchronizeCache(PVOID srb);
ULONG SntiValidateLbaRange(PNVMeLunExtension lun, PNVMeSrbExtension pSrbExt, ULONGLONG lba, ULONG count);
BOOLEAN SntiBuildPrpFromSgl(PNVMeSrbExtension pSrbExt, PVOID sgList);

// Completion side.
BOOLEAN SntiCompletionCallback(PNVMeAdapterExtension pAE, PNVMeSrbExtension pSrbExt);
BOOLEAN SntiMapCompletionStatus(PNVMeSrbExtension pSrbExt);

// One row of the status mapping: SRB status, SCSI status, key, ASC, ASCQ.
typedef struct _SntiStatusRow {
    UCHAR srbStatus;
    UCHAR scsiStatus;
    UCHAR senseKey;
    UCHAR asc;
    UCHAR ascq;
} SntiStatusRow;
// The row of an NVMe status (SCT, SC); status codes without a row get an error row.
SntiStatusRow SntiLookupStatus(ULONG sct, ULONG sc);

// Per-request DMA data buffer.
PVOID NVMeAllocateDataBuffer(PNVMeSrbExtension pSrbExt, ULONG size);
void NVMeFreeDataBufferDpcRoutine(PSTOR_DPC dpc, PVOID pAE, PVOID pSrbExt, PVOID size);
