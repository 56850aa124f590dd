// SCSI-to-NVMe translation: the namespace of a controller answers as a SCSI disk. Requests arrive in
// either StorPort request form; every field is read through the accessors below. nvmeSnti.cpp holds the
// dispatcher, identification, capacity, the data commands and the completion mapping; nvmeSntiPages.cpp
// the mode and log pages, START STOP UNIT, WRITE BUFFER and REQUEST SENSE; nvmeSntiResv.cpp the
// persistent reservations.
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
// Build-I/O completes a request at once for SNTI_COMPLETED and for SNTI_CHECK_CONDITION up to this value.
#define SNTI_LAST_COMPLETED_RESULT 11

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
// Gives the request's data buffer back at once (outside crash-dump mode, whose memory is never freed).
void SntiFreeDataBuffer(PNVMeSrbExtension pSrbExt);

// ---- helpers shared by the translation files ------------------------------------------------------
FORCEINLINE ULONG SntiBe16(const UCHAR* p) { return ((ULONG)p[0] << 8) | p[1]; }
FORCEINLINE ULONG SntiBe24(const UCHAR* p) { return ((ULONG)p[0] << 16) | ((ULONG)p[1] << 8) | p[2]; }
FORCEINLINE ULONG SntiBe32(const UCHAR* p)
{
    return ((ULONG)p[0] << 24) | ((ULONG)p[1] << 16) | ((ULONG)p[2] << 8) | p[3];
}
FORCEINLINE ULONGLONG SntiBe64(const UCHAR* p) { return ((ULONGLONG)SntiBe32(p) << 32) | SntiBe32(p + 4); }
FORCEINLINE void SntiPutBe16(UCHAR* p, ULONG v)
{
    p[0] = (UCHAR)(v >> 8);
    p[1] = (UCHAR)v;
}
FORCEINLINE void SntiPutBe32(UCHAR* p, ULONG v)
{
    p[0] = (UCHAR)(v >> 24);
    p[1] = (UCHAR)(v >> 16);
    p[2] = (UCHAR)(v >> 8);
    p[3] = (UCHAR)v;
}
FORCEINLINE void SntiPutBe64(UCHAR* p, ULONGLONG v)
{
    SntiPutBe32(p, (ULONG)(v >> 32));
    SntiPutBe32(p + 4, (ULONG)v);
}
FORCEINLINE ULONG SntiMin(ULONG a, ULONG b) { return a < b ? a : b; }

// The bytes of the request's buffer that may be written: never more than the buffer holds.
ULONG SntiBufferLength(PVOID srb);
// Refuses the request: sense (when it fits), INVALID_REQUEST, nothing transferred.
void SntiRefuse(PVOID srb, UCHAR key, UCHAR asc, UCHAR ascq);
// A flush of a controller whose volatile cache may have been lost at a power-down answers MEDIUM ERROR,
// WRITE ERROR (SNTI_CHECK_CONDITION); SNTI_COMMAND_BUILT when the flush may go on.
SntiResult SntiRefuseLostCache(PNVMeAdapterExtension pAE, PVOID srb);
// Copies a page built in a scratch area into the request: the buffer is cleared over the allocation
// length (within the buffer) and at most that much of the page is returned.
void SntiReturnPage(PVOID srb, const UCHAR* page, ULONG pageLength, ULONG allocationLength);
// The namespace of the request, or the refusal of a request that has none (then FALSE).
BOOLEAN SntiLookupNamespace(PVOID srb, PNVMeSrbExtension pSrbExt, PNVMeLunExtension* lun);
// Data pointer of a data command from the request's scatter/gather list (the frame's own list when it
// supplied one); FALSE when it cannot describe the transfer within the limits of a command entry.
BOOLEAN SntiBuildDataPointer(PVOID srb, PNVMeSrbExtension pSrbExt);
// Submits the next command of a multi-command sequence from a completion step. A refused submission has
// already answered the request (busy or error), so the step is over either way.
SntiResult SntiSubmitNextCommand(PNVMeSrbExtension pSrbExt, BOOLEAN ioQueue);

// ---- mode, log, start stop, write buffer, request sense --------------------------------------------
#define SNTI_HEALTH_LOG_CDW10 0x001E0002u  // log 02h, NUMD 30: 124 bytes
#define SNTI_LOG_BUFFER_SIZE 512
#define NVME_FEAT_POWER_MANAGEMENT 0x02
#define NVME_FEAT_TEMPERATURE_THRESHOLD 0x04
#define NVME_FEAT_VOLATILE_WRITE_CACHE 0x06
#define NVME_FEAT_RESERVATION_PERSISTENCE 0x83

SntiResult SntiTranslateModeSense(PVOID srb, BOOLEAN volatileWriteCache);
SntiResult SntiTranslateModeSelect(PVOID srb, BOOLEAN volatileWriteCache);
SntiResult SntiTranslateModeSenseResponse(PVOID srb, PNVMe_COMPLETION_QUEUE_ENTRY cqe);
SntiResult SntiTranslateLogSense(PVOID srb);
SntiResult SntiTranslateLogSenseResponse(PVOID srb, PNVMe_COMPLETION_QUEUE_ENTRY cqe);
SntiResult SntiTranslateStartStopUnit(PVOID srb);
SntiResult SntiTranslateStartStopResponse(PNVMeSrbExtension pSrbExt);
SntiResult SntiTranslateWriteBuffer(PVOID srb);
SntiResult SntiTranslateWriteBufferResponse(PNVMeSrbExtension pSrbExt);
SntiResult SntiTranslateRequestSense(PVOID srb);

// Command builders shared by the translators. The health log reads into `pDataBuffer`; NSID is the
// namespace's when the controller keeps a log per namespace.
BOOLEAN SntiBuildGetHealthLog(PNVMeSrbExtension pSrbExt, PNVMeLunExtension lun);
void SntiBuildSetFeatures(PNVMeSrbExtension pSrbExt, ULONG featureId, ULONG value, ULONG nsid);
void SntiBuildGetFeatures(PNVMeSrbExtension pSrbExt, ULONG featureId, ULONG nsid);

// ---- persistent reservations -------------------------------------------------------------------------
SntiResult SntiTranslatePersistentReserveIn(PVOID srb);
SntiResult SntiTranslatePersistentReserveOut(PVOID srb);
SntiResult SntiTranslatePersReserveInResponse(PVOID srb);
SntiResult SntiTranslatePersReserveOutResponse(PNVMeSrbExtension pSrbExt);
