// The platform's SMART and identify requests ("SCSIDISK") answered from NVMe data, and the storage
// protocol query ("PROTOCOL") that reads identify data, a log page or a feature into the caller's block.
#include "nvmeIoctl.h"

// "SCSIDISK" block: the SRB_IO_CONTROL header, then the platform's SMART layout.
#define NVME_SMART_BUFFER_SIZE_WORD 28   // buffer size, or the version bytes
#define NVME_SMART_DRIVER_STATUS 32      // error 32, IDE error 33, status word 36
#define NVME_SMART_STATUS_WORD 36
#define NVME_SMART_DATA 44
#define NVME_SMART_CLEARED_BYTES 524     // from the driver status on, for identify
#define NVME_SMART_STATUS_OK 1
#define NVME_SMART_STATUS_FAILED 4
#define NVME_SMART_HEADER_WORD 8         // the first word of the block after a SMART read
#define NVME_SMART_ATTRIBUTES_LENGTH 46
#define NVME_SMART_THRESHOLDS_LENGTH 32
#define NVME_SMART_CAPABILITIES 7        // ATA identify, ATAPI identify, SMART
#define NVME_SMART_POOL_SIZE 4096
// The dword count in the upper half is zero-based: 512 asks for 513 dwords, 2052 bytes, which fits
// the 4096-byte pool buffer. The 15 in the thresholds value below asks for 16 dwords, 64 bytes.
#define NVME_SMART_ATTRIBUTES_CDW10 0x02000002u  // health log, NUMD 512
#define NVME_SMART_THRESHOLDS_CDW10 0x000F0002u  // health log, NUMD 15
#define NVME_ATA_IDENTIFY_SIZE 512
#define NVME_TEMPERATURE_ATTRIBUTE 0xE7
#define NVME_SPARE_ATTRIBUTE 0x05

// "PROTOCOL" block: property id 28, query type 32, then the protocol-specific data from 36.
#define NVME_PROTOCOL_DATA 36
#define NVME_PROTOCOL_DATA_TYPE 40
#define NVME_PROTOCOL_REQUEST_VALUE 44
#define NVME_PROTOCOL_DATA_OFFSET 52     // counted from 36
#define NVME_PROTOCOL_DATA_LENGTH 56
#define NVME_PROTOCOL_RETURN_DATA 60
#define NVME_PROTOCOL_BLOCK_MIN 64
#define NVME_PROTOCOL_COMMAND_DW0 100    // the protocol-command reply
#define NVME_PROTOCOL_TYPE_IDENTIFY 1
#define NVME_PROTOCOL_TYPE_LOG_PAGE 2
#define NVME_PROTOCOL_TYPE_FEATURE 3
#define NVME_PROTOCOL_FEATURE_BYTES 64   // what the query reports reading for a feature
#define NVME_PROTOCOL_REFUSED 1

static void NVMePut32(PUCHAR block, ULONG offset, ULONG v) { NVMeBlockPut32(block, offset, v); }

// ---- "SCSIDISK" ------------------------------------------------------------------------------------
static ULONG NVMeSmartMinimum(ULONG code)
{
    // The smallest buffer each request may bring. NVMeProcessMsftPublicIoctl checks it once, up
    // front, so its cases and the SMART completions can write at fixed offsets without testing the
    // length again. A new write beyond these sizes needs a larger minimum here. Codes not listed,
    // such as enable and disable, need 0 bytes and pass the check.
    switch (code) {
    case IOCTL_SCSI_MINIPORT_SMART_VERSION:
        return 52;
    case IOCTL_SCSI_MINIPORT_IDENTIFY:
        // The identify page starts at byte 44 and takes 512 bytes, so it ends at 556; the area
        // cleared beforehand, 524 bytes from byte 32, ends at the same place.
        return 556;
    case IOCTL_SCSI_MINIPORT_READ_SMART_ATTRIBS:
        return 73;
    case IOCTL_SCSI_MINIPORT_READ_SMART_THRESHOLDS:
        return 59;
    default:
        return 0;
    }
}

// An ATA IDENTIFY DEVICE page from Identify Controller: serial, firmware and model copied byte for byte,
// SMART supported and enabled.
static void NVMeAtaIdentifyPage(PNVMeAdapterExtension pAE, PUCHAR page)
{
    const UCHAR* idc = pAE->identifyController;
    memset(page, 0, NVME_ATA_IDENTIFY_SIZE);
    // Word n of the page lies at byte 2 * n: the serial number fills bytes 20 to 39, the firmware
    // revision 46 to 53 and the model 54 to 93, so the three fields do not overlap.
    memcpy(page + 2 * 10, idc + IDCTL_SN, 20);
    memcpy(page + 2 * 23, idc + IDCTL_FR, 8);
    memcpy(page + 2 * 27, idc + IDCTL_MN, 40);
    page[2 * 82] |= 1;
    page[2 * 85] |= 1;
    UCHAR sum = 0;
    for (ULONG i = 0; i < NVME_ATA_IDENTIFY_SIZE - 1; i++) {
        sum = (UCHAR)(sum + page[i]);
    }
    page[NVME_ATA_IDENTIFY_SIZE - 1] = sum;
}

// A health-log read into a pool buffer for the attributes or thresholds.
static BOOLEAN NVMeSmartHealthRead(PNVMeAdapterExtension pAE, PVOID srb, ULONG cdw10)
{
    PNVMeSrbExtension pSrbExt = (PNVMeSrbExtension)NVMeSrbGetSrbExtension(srb);
    // The size is stored beside the buffer because SntiFreeDataBuffer frees with it, and falls
    // back to a different default when it is 0.
    pSrbExt->dataBufferSize = NVME_SMART_POOL_SIZE;
    pSrbExt->pDataBuffer = NVMeAllocateDataBuffer(pSrbExt, NVME_SMART_POOL_SIZE);
    // Address 0 stands for a failed allocation as well as a failed translation, so one exit serves
    // both. SntiFreeDataBuffer does nothing when there is no buffer.
    ULONGLONG pa = pSrbExt->pDataBuffer != NULL ? NVMeGetPhysAddr(pAE, pSrbExt->pDataBuffer) : 0;
    if (pa == 0) {
        SntiFreeDataBuffer(pSrbExt);
        return NVMeIoctlAnswer(srb, NVME_IOCTL_DATA_TOO_SHORT, SRB_STATUS_ERROR);
    }
    memset(&pSrbExt->command, 0, sizeof(pSrbExt->command));
    pSrbExt->command.OPC = NVME_ADMIN_GET_LOG_PAGE;
    pSrbExt->command.CDW10 = cdw10;
    pSrbExt->command.PRP1 = pa;
    // One entry is enough: neither health read asks for more than the 4096 bytes of the buffer.
    pSrbExt->prpEntryCount = 1;
    pSrbExt->onAdminQueue = TRUE;
    pSrbExt->completionRoutine = NVMeIoctlCompletionCallback;
    // The command is built here but not submitted. The SRB stays pending until a SMART completion
    // stores the final status.
    NVMeSrbSetSrbStatus(srb, SRB_STATUS_PENDING);
    return TRUE;
}

// Answers version, identify, enable and disable on the spot from cached identify data or
// constants. Attributes and thresholds need the health log, so they go through NVMeSmartHealthRead
// and finish in NVMeSmartAttributesCompletion or NVMeSmartThresholdsCompletion.
BOOLEAN NVMeProcessMsftPublicIoctl(PNVMeAdapterExtension pAE, PVOID srb)
{
    PUCHAR block = (PUCHAR)NVMeSrbGetDataBuffer(srb);
    ULONG code = NVMeIoctlHeader(srb)->ControlCode;
    if (NVMeSrbGetDataTransferLength(srb) < NVMeSmartMinimum(code)) {
        return NVMeIoctlAnswer(srb, NVME_IOCTL_SMART_TOO_SHORT, SRB_STATUS_DATA_OVERRUN);
    }
    switch (code) {
    case IOCTL_SCSI_MINIPORT_SMART_VERSION:
        NVMePrint("NVMeProcessIoctl: IOCTL SCSI MINIPORT SMART VERSION\n");
        block[NVME_SMART_BUFFER_SIZE_WORD] = 1;
        block[NVME_SMART_BUFFER_SIZE_WORD + 1] = 1;
        block[NVME_SMART_BUFFER_SIZE_WORD + 2] = 0;
        NVMePut32(block, NVME_SMART_DRIVER_STATUS, NVME_SMART_CAPABILITIES);
        return NVMeIoctlAnswer(srb, NVME_IOCTL_SMART_DONE, SRB_STATUS_SUCCESS);
    case IOCTL_SCSI_MINIPORT_IDENTIFY:
        NVMePrint("NVMeProcessIoctl: IOCTL SCSI MINIPORT IDENTIFY\n");
        // Clearing comes first because it covers bytes 32 to 555, where the page is then written.
        // The size word at byte 28 lies before that area and is set separately.
        memset(block + NVME_SMART_DRIVER_STATUS, 0, NVME_SMART_CLEARED_BYTES);
        NVMePut32(block, NVME_SMART_BUFFER_SIZE_WORD, NVME_ATA_IDENTIFY_SIZE);
        NVMeAtaIdentifyPage(pAE, block + NVME_SMART_DATA);
        return NVMeIoctlAnswer(srb, NVME_IOCTL_SMART_DONE, SRB_STATUS_SUCCESS);
    case IOCTL_SCSI_MINIPORT_READ_SMART_ATTRIBS:
        return NVMeSmartHealthRead(pAE, srb, NVME_SMART_ATTRIBUTES_CDW10);
    case IOCTL_SCSI_MINIPORT_READ_SMART_THRESHOLDS:
        return NVMeSmartHealthRead(pAE, srb, NVME_SMART_THRESHOLDS_CDW10);
    // Both are acknowledged without any command to the controller, so they change no state.
    case IOCTL_SCSI_MINIPORT_ENABLE_SMART:
    case IOCTL_SCSI_MINIPORT_DISABLE_SMART:
        return NVMeIoctlAnswer(srb, NVME_IOCTL_SMART_DONE, SRB_STATUS_SUCCESS);
    default:
        NVMePrint("NVMeProcessMsftPublicIoctl: UNSUPPORTED Ctrl Code (0x%x)\n", code);
        return NVMeIoctlAnswer(srb, NVME_IOCTL_SMART_UNSUPPORTED, SRB_STATUS_INVALID_REQUEST);
    }
}

// Ends a SMART read that the controller refused. The failure is told inside the block, as status
// word 4, while the SRB itself succeeds with a transfer length of 0. The pool buffer is given back
// here, so callers must not touch it afterwards.
static BOOLEAN NVMeSmartFailed(PNVMeSrbExtension pSrbExt)
{
    PVOID srb = pSrbExt->pSrb;
    NVMeSrbSetDataTransferLength(srb, 0);
    NVMeSrbSetSrbStatus(srb, SRB_STATUS_SUCCESS);
    NVMePut32((PUCHAR)NVMeSrbGetDataBuffer(srb), NVME_SMART_STATUS_WORD, NVME_SMART_STATUS_FAILED);
    SntiFreeDataBuffer(pSrbExt);
    return TRUE;
}

// Any nonzero status type or code counts as a failure. Without a completion entry the status reads
// as 0, which means no failure.
static BOOLEAN NVMeCommandFailed(PNVMeSrbExtension pSrbExt)
{
    USHORT status = pSrbExt->completionEntry != NULL ? pSrbExt->completionEntry->Status : 0;
    return NVMeStatusSCT(status) != 0 || NVMeStatusSC(status) != 0;
}

// Ends a SMART read with status word 1. The reported length is the smaller of the answer's length
// and what the caller supplied, so it cannot grow past the request. The pool buffer is released
// here, so everything needed from it must have been copied before the call.
static BOOLEAN NVMeSmartSucceeded(PNVMeSrbExtension pSrbExt, ULONG length)
{
    PVOID srb = pSrbExt->pSrb;
    NVMeSrbSetSrbStatus(srb, SRB_STATUS_SUCCESS);
    NVMePut32((PUCHAR)NVMeSrbGetDataBuffer(srb), NVME_SMART_STATUS_WORD, NVME_SMART_STATUS_OK);
    NVMeSrbSetDataTransferLength(srb, SntiMin(length, NVMeSrbGetDataTransferLength(srb)));
    SntiFreeDataBuffer(pSrbExt);
    return TRUE;
}

// Runs when the health log read ends: turns bytes of the log into attribute id and value pairs in
// the caller's block. The header word is written before the status is looked at, so a failed read
// carries it too.
BOOLEAN NVMeSmartAttributesCompletion(PNVMeAdapterExtension pAE, PNVMeSrbExtension pSrbExt)
{
    UNREFERENCED_PARAMETER(pAE);
    PUCHAR block = (PUCHAR)NVMeSrbGetDataBuffer(pSrbExt->pSrb);
    NVMePut32(block, 0, NVME_SMART_HEADER_WORD);
    // A failed read (any status, not only another status type) has no attributes to give.
    if (NVMeCommandFailed(pSrbExt) || pSrbExt->pDataBuffer == NULL) {
        return NVMeSmartFailed(pSrbExt);
    }
    const UCHAR* log = (const UCHAR*)pSrbExt->pDataBuffer;
    const UCHAR pairs[9][2] = {
        {NVME_TEMPERATURE_ATTRIBUTE, log[2]}, {NVME_SPARE_ATTRIBUTE, log[3]}, {0xE8, log[5]},
        {0xF2, (UCHAR)(log[64] & 0x0F)},      {0xF1, (UCHAR)(log[80] & 0x0F)}, {0xDE, (UCHAR)(log[96] & 0x0F)},
        {0x0C, (UCHAR)(log[112] & 0x0F)},     {0x09, (UCHAR)(log[128] & 0x0F)}, {0xBB, (UCHAR)(log[160] & 0x0F)},
    };
    // Nine pairs of two bytes make 18 bytes, written to 44 to 61. That stays inside the 73 bytes
    // the request was required to have.
    memcpy(block + NVME_SMART_DATA, pairs, sizeof(pairs));
    return NVMeSmartSucceeded(pSrbExt, NVME_SMART_ATTRIBUTES_LENGTH);
}

// Runs twice for one request and tells the passes apart by the opcode still held in the command.
// The first pass follows the health log read, stores the spare threshold and submits Get Features;
// the second takes the temperature threshold from that command's DW0 and ends the request. A
// failure in either pass ends it through NVMeSmartFailed.
BOOLEAN NVMeSmartThresholdsCompletion(PNVMeAdapterExtension pAE, PNVMeSrbExtension pSrbExt)
{
    PUCHAR block = (PUCHAR)NVMeSrbGetDataBuffer(pSrbExt->pSrb);
    NVMePut32(block, 0, NVME_SMART_HEADER_WORD);
    if (NVMeCommandFailed(pSrbExt)) {
        return NVMeSmartFailed(pSrbExt);
    }
    if (pSrbExt->command.OPC == NVME_ADMIN_GET_LOG_PAGE) {
        const UCHAR* log = (const UCHAR*)pSrbExt->pDataBuffer;
        block[46] = NVME_SPARE_ATTRIBUTE;
        block[47] = log != NULL ? log[4] : 0;
        // The buffer is not needed for the threshold read: given back now, whatever becomes of it.
        SntiFreeDataBuffer(pSrbExt);
        // The same extension carries the second command, so the log read's dwords and its PRP1,
        // which points at the buffer just released, must be wiped first.
        memset(&pSrbExt->command, 0, sizeof(pSrbExt->command));
        pSrbExt->command.OPC = NVME_ADMIN_GET_FEATURES;
        pSrbExt->command.CDW10 = NVME_FEAT_TEMPERATURE_THRESHOLD;
        // This feature comes back in DW0 of the completion, so the command has no data pointer.
        pSrbExt->prpEntryCount = 0;
        pSrbExt->onAdminQueue = TRUE;
        NVMeSubmitCommand(pAE, pSrbExt, FALSE, TRUE);
        // FALSE keeps the request open: the completion of the command just submitted brings it
        // back to this routine.
        return FALSE;
    }
    block[44] = NVME_TEMPERATURE_ATTRIBUTE;
    block[45] = (UCHAR)(pSrbExt->completionEntry->DW0 & 0x0F);
    return NVMeSmartSucceeded(pSrbExt, NVME_SMART_THRESHOLDS_LENGTH);
}

// ---- "PROTOCOL" ------------------------------------------------------------------------------------
// Maps `length` bytes at the block's data offset, which must lie inside the request.
static BOOLEAN NVMeProtocolTarget(PVOID srb, PNVMeSrbExtension pSrbExt, ULONG length, PULONG rc)
{
    PNVMeAdapterExtension pAE = pSrbExt->pNvmeDevExt;
    PUCHAR block = (PUCHAR)NVMeSrbGetDataBuffer(srb);
    // The offset comes from the caller and can be as large as 0xFFFFFFFF, so the sum is formed in
    // 64 bits. In 32 bits it could wrap to a small number and pass the range check below.
    ULONGLONG offset = (ULONGLONG)NVME_PROTOCOL_DATA + NVMeBlockGet32(block, NVME_PROTOCOL_DATA_OFFSET);
    if (length == 0 || offset + length > NVMeSrbGetDataTransferLength(srb)) {
        *rc = NVME_IOCTL_DATA_TOO_SHORT;
        return FALSE;
    }
    // With a bounce buffer the whole buffer is mapped, yet the caller's range has still been
    // checked above, as the completion copies into it. Without one the controller writes straight
    // into the block. Identify and log page reads depend on pDataBuffer being NULL at this point.
    PVOID target = pSrbExt->pDataBuffer != NULL ? pSrbExt->pDataBuffer : (PVOID)(block + offset);
    ULONG mapped = pSrbExt->pDataBuffer != NULL ? pSrbExt->dataBufferSize : length;
    if (!NVMeBuildPrpForBuffer(pAE, pSrbExt, target, mapped)) {
        *rc = NVME_IOCTL_PRP_FAILED;
        return FALSE;
    }
    return TRUE;
}

// Builds one admin command from the caller's query and leaves the SRB pending for
// NVMeProtocolQueryCompletion. The 64-byte minimum covers the request fields read here and the
// return dword at byte 60 that the completion writes.
BOOLEAN NVMeProcessStorageQueryProtocolIoctl(PNVMeAdapterExtension pAE, PVOID srb)
{
    UNREFERENCED_PARAMETER(pAE);
    PNVMeSrbExtension pSrbExt = (PNVMeSrbExtension)NVMeSrbGetSrbExtension(srb);
    PUCHAR block = (PUCHAR)NVMeSrbGetDataBuffer(srb);
    if (NVMeSrbGetDataTransferLength(srb) < NVME_PROTOCOL_BLOCK_MIN) {
        return NVMeIoctlAnswer(srb, NVME_IOCTL_DATA_TOO_SHORT, SRB_STATUS_INVALID_REQUEST);
    }
    ULONG dataType = NVMeBlockGet32(block, NVME_PROTOCOL_DATA_TYPE);
    ULONG value = NVMeBlockGet32(block, NVME_PROTOCOL_REQUEST_VALUE);
    ULONG dataLength = NVMeBlockGet32(block, NVME_PROTOCOL_DATA_LENGTH);
    NVMePrint("[NVMeProcessStorageQueryProtocolIoctl] Protocol type: %u. Data type: %u. Data request value: %u.\n",
              NVMeBlockGet32(block, NVME_PROTOCOL_DATA), dataType, value);
    memset(&pSrbExt->command, 0, sizeof(pSrbExt->command));
    pSrbExt->prpEntryCount = 0;
    pSrbExt->completionRoutine = NVMeIoctlCompletionCallback;
    pSrbExt->onAdminQueue = TRUE;
    ULONG rc = NVME_IOCTL_SUCCESS;
    BOOLEAN mapped = FALSE;
    switch (dataType) {
    case NVME_PROTOCOL_TYPE_IDENTIFY:
        NVMePrint("[NVMeProcessStorageQueryProtocolIoctl] resultBufferLength: %u\n", NVME_IDENTIFY_SIZE);
        pSrbExt->command.OPC = NVME_ADMIN_IDENTIFY;
        pSrbExt->command.CDW10 = NVME_CNS_CONTROLLER;
        // The caller's data length is not used for identify: the full structure is transferred, so
        // the request must have room for all of it.
        mapped = NVMeProtocolTarget(srb, pSrbExt, NVME_IDENTIFY_SIZE, &rc);
        break;
    case NVME_PROTOCOL_TYPE_LOG_PAGE:
        NVMePrint("[NVMeProcessStorageQueryProtocolIoctl] resultBufferLength: %u\n", dataLength);
        pSrbExt->command.OPC = NVME_ADMIN_GET_LOG_PAGE;
        // Whole dwords only: NUMD would wrap below one.
        dataLength &= ~3u;
        // The dword count is zero-based. For 512 bytes of log 2 it is 512 / 4 - 1 = 127, giving
        // 0x007F0002. A length below 4 becomes 0 and the count wraps, but NVMeProtocolTarget
        // refuses length 0, so that command is not sent.
        pSrbExt->command.CDW10 = ((dataLength / 4 - 1) << 16) | (value & 0xFFFF);
        mapped = NVMeProtocolTarget(srb, pSrbExt, dataLength, &rc);
        break;
    case NVME_PROTOCOL_TYPE_FEATURE:
        NVMePrint("[NVMeProcessStorageQueryProtocolIoctl] resultBufferLength: %u\n", NVME_PROTOCOL_FEATURE_BYTES);
        pSrbExt->command.OPC = NVME_ADMIN_GET_FEATURES;
        pSrbExt->command.CDW10 = value & 0xFF;
        // Feature data can be a whole page: read into a bounce buffer and copy what the caller asked for.
        pSrbExt->dataBufferSize = NVME_PAGE_SIZE;
        pSrbExt->pDataBuffer = NVMeAllocateDataBuffer(pSrbExt, NVME_PAGE_SIZE);
        if (pSrbExt->pDataBuffer == NULL) {
            rc = NVME_IOCTL_PRP_FAILED;
            break;
        }
        mapped = NVMeProtocolTarget(srb, pSrbExt, dataLength == 0 ? NVME_PROTOCOL_FEATURE_BYTES : dataLength, &rc);
        break;
    default:
        return NVMeIoctlAnswer(srb, NVME_PROTOCOL_REFUSED, SRB_STATUS_INVALID_REQUEST);
    }
    // Covers a range outside the request, a failed mapping and a failed allocation. Just the
    // mapping and allocation codes become SRB_STATUS_ERROR; a bad range is the caller's mistake
    // and is answered as an invalid request.
    if (!mapped) {
        SntiFreeDataBuffer(pSrbExt);
        return NVMeIoctlAnswer(srb, rc, rc == NVME_IOCTL_PRP_FAILED ? SRB_STATUS_ERROR : SRB_STATUS_INVALID_REQUEST);
    }
    NVMeIoctlHeader(srb)->ReturnCode = NVME_IOCTL_SUCCESS;
    NVMeSrbSetSrbStatus(srb, SRB_STATUS_PENDING);
    return TRUE;
}

// Ends both protocol requests. A protocol command gets its DW0 at byte 100, and just when the
// block reaches byte 104. A property query gets bounced feature data copied back and DW0 at byte
// 60.
BOOLEAN NVMeProtocolQueryCompletion(PNVMeAdapterExtension pAE, PNVMeSrbExtension pSrbExt)
{
    UNREFERENCED_PARAMETER(pAE);
    PVOID srb = pSrbExt->pSrb;
    PUCHAR block = (PUCHAR)NVMeSrbGetDataBuffer(srb);
    ULONG transfer = NVMeSrbGetDataTransferLength(srb);
    ULONG dw0 = pSrbExt->completionEntry != NULL ? pSrbExt->completionEntry->DW0 : 0;
    if (NVMeIoctlHeader(srb)->ControlCode == IOCTL_STORAGE_PROTOCOL_COMMAND) {
        if (transfer >= NVME_PROTOCOL_COMMAND_DW0 + sizeof(ULONG)) {
            NVMePut32(block, NVME_PROTOCOL_COMMAND_DW0, dw0);
        }
        NVMePrint("IOCTL_STORAGE_PROTOCOL_COMMAND callback! dw0: %u.\n", dw0);
        SntiFreeDataBuffer(pSrbExt);
        NVMeIoctlAnswer(srb, NVME_IOCTL_SUCCESS, SRB_STATUS_SUCCESS);
        return TRUE;
    }
    if (pSrbExt->pDataBuffer != NULL) {
        ULONGLONG offset = (ULONGLONG)NVME_PROTOCOL_DATA + NVMeBlockGet32(block, NVME_PROTOCOL_DATA_OFFSET);
        ULONG wanted = NVMeBlockGet32(block, NVME_PROTOCOL_DATA_LENGTH);
        // The copy is held to the smallest of three sizes: what the caller asked for, what remains
        // of the block after the offset, and the page-sized bounce buffer. With a 200-byte
        // request, offset 100 and 256 bytes wanted, 100 are copied. An offset at or past the end
        // leaves no room and copies nothing.
        ULONG room = offset < transfer ? (ULONG)(transfer - offset) : 0;
        memcpy(block + offset, pSrbExt->pDataBuffer, SntiMin(SntiMin(wanted, room), NVME_PAGE_SIZE));
        SntiFreeDataBuffer(pSrbExt);
    }
    NVMePut32(block, NVME_PROTOCOL_RETURN_DATA, dw0);
    NVMePrint("IOCTL_STORAGE_QUERY_PROPERTY callback! dw0: %u.\n", dw0);
    // A command that failed is not reported as data.
    BOOLEAN failed = NVMeCommandFailed(pSrbExt);
    NVMeIoctlAnswer(srb, NVME_IOCTL_SUCCESS, failed ? SRB_STATUS_ERROR : SRB_STATUS_SUCCESS);
    return TRUE;
}
