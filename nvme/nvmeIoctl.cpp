// The controller's control requests: the "NvmeMini" pass-through with its opcode gates, controller
// reset, hiding and re-exposing namespaces, the tracking of a Format NVM sent through, namespace
// management and attachment, and the build-I/O, start-I/O and completion routing shared with the
// "SCSIDISK" and "PROTOCOL" families.
//
// Contract with the caller: every length in the block is the caller's word and is checked against the
// request's DataTransferLength before a data pointer is built over the data area at offset 152. A refused
// pass-through completes with SRB status success and the reason in ReturnCode, so the block reaches the
// caller; the completion entry at offset 116 carries the status of a command that ran.
#include "nvmeIoctl.h"

// The eight characters fill each array with no terminating zero, so signatures are compared with
// memcmp over exactly eight bytes; a string function would read past the end.
static const char kSignatureNvmeMini[8] = {'N', 'v', 'm', 'e', 'M', 'i', 'n', 'i'};
static const char kSignatureScsiDisk[8] = {'S', 'C', 'S', 'I', 'D', 'I', 'S', 'K'};
static const char kSignatureProtocol[8] = {'P', 'R', 'O', 'T', 'O', 'C', 'O', 'L'};

#define NVME_OACS_SECURITY 0x1
#define NVME_OACS_FORMAT 0x2
#define NVME_OACS_FIRMWARE 0x4
#define NVME_IDENTIFY_RETURN_LENGTH (NVME_PT_DATA + NVME_IDENTIFY_SIZE)
#define NVME_LBA_RANGE_ENTRY 64     // bytes of one LBA Range Type entry
#define NVME_DSM_RANGE_BYTES 16
#define NVME_CONTROLLER_LIST_SIZE 4096
// Namespace Management and Namespace Attachment both keep their selector in the low four bits of
// CDW10. Code that turns one command into the other replaces these bits and keeps the rest.
#define NVME_NS_SEL_MASK 0xF
#define NVME_NS_MGMT_CREATE 0
#define NVME_NS_MGMT_DELETE 1
#define NVME_NS_ATTACH 0
#define NVME_NS_DETACH 1
#define NVME_FLAGS_FUSED_PSDT 0xC3  // fused bits 1:0 and PSDT 7:6: the driver builds PRPs itself
#define NVME_ALL_REQUESTS 0xFFFFFFFFu
#define NVME_HOT_ADD_SETTLE_US 5000
#define NVME_SMART_QLC_OFFSET 48     // vendor log C0h: wear values, one byte each
#define NVME_SMART_SLC_OFFSET 56
// The SLC value is the later of the two, at offset 56, so a read must bring at least 57 bytes to
// hold both.
#define NVME_SMART_WEAR_BYTES (NVME_SMART_SLC_OFFSET + 1)  // a vendor log read that holds both
#define NVME_HEALTH_PERCENT_USED 5   // health log byte
#define NVME_LOG_HEALTH 0x02
#define NVME_LOG_VENDOR_WEAR 0xC0

// ---- small helpers -----------------------------------------------------------------------------------
BOOLEAN NVMeIoctlAnswer(PVOID srb, ULONG returnCode, UCHAR srbStatus)
{
    // The FALSE is meant for build-I/O: a build step can return this call directly, and its caller
    // then knows the request is answered and must not go to start-I/O. Completion routines use
    // NVMeIoctlFinish, whose TRUE means the opposite: complete it now.
    NVMeIoctlHeader(srb)->ReturnCode = returnCode;
    NVMeSrbSetSrbStatus(srb, srbStatus);
    return FALSE;
}

// Answers a request the caller (the completion DPC) completes: TRUE.
static BOOLEAN NVMeIoctlFinish(PVOID srb, ULONG returnCode)
{
    NVMeIoctlAnswer(srb, returnCode, SRB_STATUS_SUCCESS);
    return TRUE;
}

// The extension's data buffer is released before the request is handed back, because the extension
// is reached through the request and must not be used once that is completed.
static void NVMeIoctlComplete(PNVMeAdapterExtension pAE, PNVMeSrbExtension pSrbExt)
{
    SntiFreeDataBuffer(pSrbExt);
    NVMeCompleteRequest(pAE, pSrbExt->pSrb);
}

// The data area holds `bytes` after the block's 152 bytes.
static BOOLEAN NVMePtFits(PVOID srb, ULONGLONG bytes)
{
    // The sum is made in 64 bits, so a huge length taken from the command cannot wrap to a small
    // one. A 4,096-byte transfer needs a request of at least 152 + 4,096 = 4,248 bytes.
    return NVME_PT_DATA + bytes <= (ULONGLONG)NVMeSrbGetDataTransferLength(srb);
}

static BOOLEAN NVMeIsStatusError(PNVMeSrbExtension pSrbExt)
{
    // A request without a completion entry counts as successful here. Otherwise a non-zero status
    // code type or a non-zero status code alone is enough to make it an error.
    USHORT status = pSrbExt->completionEntry != NULL ? pSrbExt->completionEntry->Status : 0;
    return NVMeStatusSCT(status) != 0 || NVMeStatusSC(status) != 0;
}

static ULONG NVMeCntlid(PNVMeAdapterExtension pAE) { return NVMeLe16(pAE->identifyController + IDCTL_CNTLID); }

static void NVMeBusChange(PNVMeAdapterExtension pAE) { StorPortNotification(BusChangeDetected, pAE, 0); }

// Index of the slot holding a namespace, INVALID_LUN_EXTN when none does.
static ULONG NVMeFindSlot(PNVMeAdapterExtension pAE, ULONG nsid)
{
    // NSID 0 must find nothing: a slot without a namespace carries namespaceId 0, and a search for
    // 0 would otherwise return such a slot as a match.
    for (ULONG i = 0; nsid != 0 && i < NVME_MAX_LUNS; i++) {
        if (pAE->lunExtensions[i] != NULL && pAE->lunExtensions[i]->namespaceId == nsid) {
            return i;
        }
    }
    return INVALID_LUN_EXTN;
}

// State and reason are set together because the reason decides who may undo the hide.
// NVMeShowHiddenNamespaces touches only slots hidden by request, while a failed detach or delete
// restores only those it hid itself.
static void NVMeHideSlot(PNVMeLunExtension slot, ULONG reason)
{
    slot->slotState = LUN_HIDDEN;
    slot->hideReason = reason;
}

static void NVMeShowSlot(PNVMeLunExtension slot)
{
    slot->slotState = LUN_VISIBLE;
    slot->hideReason = NVME_HIDE_NONE;
}

// ---- pass-through build ----------------------------------------------------------------------------
typedef struct _NVMePassThrough {
    PNVMeAdapterExtension pAE;
    PVOID srb;
    PNVMeSrbExtension ext;
    PUCHAR block;
    PNVMe_COMMAND cmd;  // the caller's command inside the block
    // Direction and both lengths are read from the block when the build starts. The build may run
    // again for the same request, and it then reads them afresh.
    ULONG direction;
    ULONG dataLength;
    // Counted from the start of the block, so it includes the 152 bytes in front of the data area,
    // unlike dataLength, which counts data only.
    ULONG returnLength;
    BOOLEAN readVendorWear;  // the first step of the two-step SMART
} NVMePassThrough;

// The PRPs land in the extension's command, not in the caller's. NVMePassThroughBuild carries them
// over once the opcode's checks have passed.
static ULONG NVMePtPrp(NVMePassThrough* pt, ULONG length)
{
    return NVMeBuildPrpForBuffer(pt->pAE, pt->ext, pt->block + NVME_PT_DATA, length) ? NVME_IOCTL_SUCCESS
                                                                                     : NVME_IOCTL_PRP_FAILED;
}

// Data the caller sends: its data length and the request both hold it.
static ULONG NVMePtDataOut(NVMePassThrough* pt, ULONGLONG length)
{
    // Both tests are needed: dataLength is only what the caller claims, while the transfer length
    // is what the request really holds.
    if (pt->dataLength < length || !NVMePtFits(pt->srb, length)) {
        return NVME_IOCTL_DATA_TOO_SHORT;
    }
    // The cast loses nothing, since NVMePtFits has just bounded the length by the request's 32-bit
    // transfer length.
    return NVMePtPrp(pt, (ULONG)length);
}

// Data the caller takes back: its return buffer and the request both hold it.
static ULONG NVMePtDataIn(NVMePassThrough* pt, ULONGLONG length)
{
    // An Identify, for example, needs a returnLength of at least 4,096 + 152 = 4,248 and a request
    // at least as long.
    if ((ULONGLONG)pt->returnLength < length + NVME_PT_DATA || !NVMePtFits(pt->srb, length)) {
        return NVME_IOCTL_RETURN_TOO_SHORT;
    }
    return NVMePtPrp(pt, (ULONG)length);
}

// Shared by vendor opcodes of both queues. The caller passes in whether the controller declares
// the standard vendor command format, because only then does CDW10 hold the transfer length in
// dwords, and which code to refuse with.
static ULONG NVMePtVendor(NVMePassThrough* pt, BOOLEAN allowed, ULONG refusal)
{
    if (!allowed) {
        return refusal;
    }
    // Widened before the multiplication: a CDW10 of 0x40000000 would become 0 in 32 bits and pass
    // for a small transfer. A CDW10 of 128 gives 512 bytes.
    ULONGLONG length = (ULONGLONG)pt->cmd->CDW10 * 4;
    switch (pt->direction) {
    case NVME_PT_DIRECTION_NONE:
        return NVME_IOCTL_SUCCESS;
    case NVME_PT_DIRECTION_OUT:
        return length == 0 ? NVME_IOCTL_VENDOR_NO_LENGTH : NVMePtDataOut(pt, length);
    case NVME_PT_DIRECTION_IN:
        return length == 0 ? NVME_IOCTL_VENDOR_NO_LENGTH : NVMePtDataIn(pt, length);
    default:
        return NVME_IOCTL_VENDOR_DIRECTION;
    }
}

static ULONG NVMePtGetLogPage(NVMePassThrough* pt)
{
    // Bits 27:16 of CDW10 hold a zero-based dword count. A CDW10 of 0x007F0002 asks for log 02h
    // with (0x7F + 1) * 4 = 512 bytes.
    ULONGLONG length = (((ULONGLONG)(pt->cmd->CDW10 >> 16) & 0xFFF) + 1) * 4;
    ULONG rc = NVMePtDataIn(pt, length);
    UCHAR lid = (UCHAR)pt->cmd->CDW10;
    if (rc != NVME_IOCTL_SUCCESS || pt->direction != NVME_PT_DIRECTION_IN || lid != NVME_LOG_HEALTH) {
        return rc;
    }
    // A health log read can come through here twice. At step 0 it is turned into a read of the
    // vendor log; NVMeSmartStep then rebuilds the same request, which finds a later step and goes
    // out as the health log itself. The PRPs built above serve whichever log is read.
    NVMeSmartSteps* steps = NVMeSmartState(pt->ext);
    if (steps->step == 0) {
        // The vendor log is read into the caller's data area, at the health log's length: a shorter read
        // cannot hold the wear values, so the health log is read alone and keeps the device's value.
        if (length < NVME_SMART_WEAR_BYTES) {
            return rc;
        }
        NVMePrint("DOING SMART #1!\n");
        // The block's command is left alone, and the builder changes the log identifier only in
        // its own copy. The completion must still recognise a health log request in the block, and
        // the second build must start from the caller's command.
        pt->readVendorWear = TRUE;
        steps->step = 1;
    } else {
        NVMePrint("DOING SMART #2!\n");
    }
    return rc;
}

static ULONG NVMePtFeatures(NVMePassThrough* pt)
{
    BOOLEAN set = pt->cmd->OPC == NVME_ADMIN_SET_FEATURES;
    UCHAR fid = (UCHAR)pt->cmd->CDW10;
    // The number of queues is settled while the controller is being initialised, and the driver's
    // own queues depend on it, so a caller may read this feature but not set it.
    if (set && fid == NVME_FEAT_NUMBER_OF_QUEUES) {
        return NVME_IOCTL_ADMIN_REFUSED;
    }
    // Other features go out without a data buffer: no PRP is built, and both PRP fields stay zero.
    // For the LBA range type, a Set with 3 in the low six bits of CDW11 sends 4 * 64 = 256 bytes.
    if (fid != NVME_FEAT_LBA_RANGE_TYPE) {
        return NVME_IOCTL_SUCCESS;
    }
    // Set sends NUM + 1 entries; Get returns the whole 4,096-byte structure.
    return set ? NVMePtDataOut(pt, ((ULONGLONG)(pt->cmd->CDW11 & 0x3F) + 1) * NVME_LBA_RANGE_ENTRY)
               : NVMePtDataIn(pt, NVME_IDENTIFY_SIZE);
}

static ULONG NVMePtAsyncEvent(NVMePassThrough* pt)
{
    PNVMeAdapterExtension pAE = pt->pAE;
    // The count stops at 0xFF instead of wrapping to 0, which would open the limit again.
    if (pAE->AerPassedThrough != 0xFF) {
        pAE->AerPassedThrough++;
    }
    // AERL is zero-based, hence the + 1. With AERL at 3 the fourth request still passes (4 > 4 is
    // false) and the fifth is refused.
    return (ULONG)pAE->AerPassedThrough > (ULONG)pAE->identifyController[IDCTL_AERL] + 1 ? NVME_IOCTL_AER_LIMIT
                                                                                      : NVME_IOCTL_SUCCESS;
}

static BOOLEAN NVMeIoctlFormatNVMCallback(PNVMeAdapterExtension pAE, PNVMeSrbExtension pSrbExt);

static ULONG NVMePtFormat(NVMePassThrough* pt)
{
    PNVMeAdapterExtension pAE = pt->pAE;
    // One FormatState serves the whole adapter, so a second format is refused while another is
    // tracked, and also while namespaces are hidden by control code.
    if (pAE->FormatState != NVMeFormatIdle) {
        return NVME_IOCTL_FORMAT_BUSY;
    }
    // Claims the tracking at build time. Start-I/O looks for exactly this state before it lets the
    // format out, and puts it back to idle when it refuses the NSID.
    pAE->FormatState = NVMeFormatPending;
    // Replaces the general callback that NVMePassThroughBuild installed before dispatching, so
    // that the format's completion goes on to the identify sequence instead of finishing the
    // request.
    pt->ext->completionRoutine = NVMeIoctlFormatNVMCallback;
    return NVME_IOCTL_SUCCESS;
}

static ULONG NVMePtSecurity(NVMePassThrough* pt)
{
    ULONG length = pt->cmd->CDW11;
    if (pt->cmd->OPC == NVME_ADMIN_SECURITY_SEND) {
        if (pt->dataLength < length) {
            return NVME_IOCTL_DATA_TOO_SHORT;
        }
        // A length of zero is a valid security command without data, so no PRP is built for it.
        return length == 0 ? NVME_IOCTL_SUCCESS : NVMePtDataOut(pt, length);
    }
    // The addition is made in 64 bits because CDW11 can be any 32-bit value; near the top of that
    // range a 32-bit sum would wrap below returnLength.
    if ((ULONGLONG)pt->returnLength < (ULONGLONG)length + NVME_PT_DATA) {
        return NVME_IOCTL_RETURN_TOO_SHORT;
    }
    return length == 0 ? NVME_IOCTL_SUCCESS : NVMePtDataIn(pt, length);
}

static ULONG NVMeIoctlNamespaceMgmt(NVMePassThrough* pt);
static ULONG NVMeIoctlNamespaceAttachment(NVMePassThrough* pt);

static ULONG NVMePtAdmin(NVMePassThrough* pt)
{
    // Optional commands are gated by the controller's own capability bits. They are read from the
    // cached identify data at each request, so they follow the refresh that comes after a format.
    ULONG oacs = NVMeLe16(pt->pAE->identifyController + IDCTL_OACS);
    switch (pt->cmd->OPC) {
    // These would act on queues and command identifiers that the driver manages itself: a queue
    // deleted or a command aborted from outside would leave its bookkeeping wrong.
    case NVME_ADMIN_DELETE_SQ:
    case NVME_ADMIN_CREATE_SQ:
    case NVME_ADMIN_DELETE_CQ:
    case NVME_ADMIN_CREATE_CQ:
    case NVME_ADMIN_ABORT:
        return NVME_IOCTL_ADMIN_REFUSED;
    case NVME_ADMIN_GET_LOG_PAGE:
        return NVMePtGetLogPage(pt);
    case NVME_ADMIN_IDENTIFY:
        return NVMePtDataIn(pt, NVME_IDENTIFY_SIZE);
    case NVME_ADMIN_SET_FEATURES:
    case NVME_ADMIN_GET_FEATURES:
        return NVMePtFeatures(pt);
    case NVME_ADMIN_ASYNC_EVENT_REQUEST:
        return NVMePtAsyncEvent(pt);
    case NVME_ADMIN_NAMESPACE_MANAGEMENT:
        return (oacs & NVME_OACS_NS_MANAGEMENT) ? NVMeIoctlNamespaceMgmt(pt) : NVME_IOCTL_ADMIN_REFUSED;
    case NVME_ADMIN_FIRMWARE_COMMIT:
        return (oacs & NVME_OACS_FIRMWARE) ? NVME_IOCTL_SUCCESS : NVME_IOCTL_ADMIN_REFUSED;
    case NVME_ADMIN_FIRMWARE_DOWNLOAD:
        // CDW10 is a zero-based dword count, so one more dword is added: 1,023 gives 1,023 * 4 + 4
        // = 4,096 bytes.
        return (oacs & NVME_OACS_FIRMWARE) ? NVMePtDataOut(pt, (ULONGLONG)pt->cmd->CDW10 * 4 + 4)
                                           : NVME_IOCTL_ADMIN_REFUSED;
    case NVME_ADMIN_NAMESPACE_ATTACHMENT:
        return (oacs & NVME_OACS_NS_MANAGEMENT) ? NVMeIoctlNamespaceAttachment(pt) : NVME_IOCTL_ADMIN_REFUSED;
    case NVME_ADMIN_FORMAT_NVM:
        return (oacs & NVME_OACS_FORMAT) ? NVMePtFormat(pt) : NVME_IOCTL_ADMIN_REFUSED;
    case NVME_ADMIN_SECURITY_SEND:
    case NVME_ADMIN_SECURITY_RECEIVE:
        return (oacs & NVME_OACS_SECURITY) ? NVMePtSecurity(pt) : NVME_IOCTL_ADMIN_REFUSED;
    default:
        // A standard opcode that has no case above is refused rather than passed on, because its
        // data length could not be checked. Only the vendor range continues.
        if (pt->cmd->OPC < NVME_ADMIN_VENDOR_FIRST) {
            return NVME_IOCTL_ADMIN_NOT_ALLOWED;
        }
        return NVMePtVendor(pt, (pt->pAE->identifyController[IDCTL_AVSCC] & 1) != 0, NVME_IOCTL_VENDOR_ADMIN_REFUSED);
    }
}

static ULONG NVMePtCompare(NVMePassThrough* pt)
{
    PNVMeLunExtension lun = NULL;
    if (SntiGetLunExtension(pt->ext, &lun) != 0) {
        return NVME_IOCTL_NAMESPACE_NOT_FOUND;
    }
    ULONG lbads = NVMeLbads(lun);
    // Bounds the shift below: a shift of 64 or more is undefined in C++, whereas at most 65,536
    // blocks shifted by 31 still fit in 64 bits.
    if (lbads >= 32) {
        return NVME_IOCTL_DATA_TOO_SHORT;
    }
    // The block count is zero-based. A count field of 7 with 512-byte blocks (LBADS 9) gives 8 <<
    // 9 = 4,096 bytes.
    return NVMePtDataOut(pt, ((ULONGLONG)(pt->cmd->CDW12 & 0xFFFF) + 1) << lbads);
}

static ULONG NVMePtIo(NVMePassThrough* pt)
{
    switch (pt->cmd->OPC) {
    case NVME_IO_FLUSH:
    case 0x04:  // Write Uncorrectable: no data
        return NVME_IOCTL_SUCCESS;
    case NVME_IO_WRITE:
    // Reads and writes have the normal SCSI path, so the pass-through does not carry them.
    case NVME_IO_READ:
        return NVME_IOCTL_IO_READ_WRITE_REFUSED;
    case NVME_IO_COMPARE:
        return NVMePtCompare(pt);
    case NVME_IO_DATASET_MANAGEMENT:
        // The range count is zero-based too: the largest value, 255, means 256 ranges of 16 bytes,
        // or 4,096 bytes.
        return NVMePtDataOut(pt, ((ULONGLONG)(pt->cmd->CDW10 & 0xFF) + 1) * NVME_DSM_RANGE_BYTES);
    default:
        if (pt->cmd->OPC < NVME_IO_VENDOR_FIRST) {
            return NVME_IOCTL_IO_NOT_ALLOWED;
        }
        return NVMePtVendor(pt, (pt->pAE->identifyController[IDCTL_NVSCC] & 1) != 0, NVME_IOCTL_VENDOR_IO_REFUSED);
    }
}

// Checks the block and builds its command in the extension; TRUE when the command goes to start-I/O.
static BOOLEAN NVMePassThroughBuild(PNVMeAdapterExtension pAE, PVOID srb, PNVMeSrbExtension pSrbExt)
{
    PUCHAR block = (PUCHAR)NVMeSrbGetDataBuffer(srb);
    NVMePassThrough pt = {pAE, srb, pSrbExt, block, (PNVMe_COMMAND)(block + NVME_PT_COMMAND),
                          NVMeBlockGet32(block, NVME_PT_DIRECTION), NVMeBlockGet32(block, NVME_PT_DATA_LENGTH),
                          NVMeBlockGet32(block, NVME_PT_RETURN_LENGTH), FALSE};
    // Set before the opcode is dispatched, because NVMePtFormat puts its own routine in its place.
    pSrbExt->completionRoutine = NVMeIoctlCompletionCallback;
    memset(&pSrbExt->command, 0, sizeof(pSrbExt->command));
    // The same extension can be built more than once: the two-step SMART and the delete after a
    // detach both call this again from the completion path. The command and PRP count of the
    // earlier round must not leak into the next.
    pSrbExt->prpEntryCount = 0;
    BOOLEAN admin = NVMeBlockGet32(block, NVME_PT_QUEUE) == 0;
    pSrbExt->onAdminQueue = admin;
    ULONG rc = admin ? NVMePtAdmin(&pt) : NVMePtIo(&pt);
    if (rc != NVME_IOCTL_SUCCESS) {
        return NVMeIoctlAnswer(srb, rc, SRB_STATUS_SUCCESS);
    }
    // The order matters. The PRPs made by the driver are first written over whatever the caller
    // put in the block, and then the whole command is copied. Copying first would overwrite the
    // driver's PRPs with the caller's, which are not addresses the driver has built.
    pt.cmd->PRP1 = pSrbExt->command.PRP1;
    pt.cmd->PRP2 = pSrbExt->command.PRP2;
    memcpy(&pSrbExt->command, pt.cmd, sizeof(pSrbExt->command));
    pSrbExt->command.FLAGS &= (UCHAR)~NVME_FLAGS_FUSED_PSDT;
    if (pt.readVendorWear) {
        // Only the low byte, the log identifier, changes. The dword count above it stays as the
        // caller gave it and so still matches the PRPs.
        pSrbExt->command.CDW10 = (pSrbExt->command.CDW10 & ~0xFFu) | NVME_LOG_VENDOR_WEAR;
    }
    NVMeIoctlHeader(srb)->ReturnCode = NVME_IOCTL_SUCCESS;
    NVMeSrbSetSrbStatus(srb, SRB_STATUS_PENDING);
    return TRUE;
}

static BOOLEAN NVMeIoctlPassThrough(PNVMeAdapterExtension pAE, PVOID srb)
{
    PSRB_IO_CONTROL ioctl = NVMeIoctlHeader(srb);
    // Reset, hide and re-expose need nothing built. TRUE sends them on, and
    // NVMeStartIoProcessIoctl deals with their codes.
    if (ioctl->ControlCode != NVME_PASS_THROUGH_SRB_IO_CODE) {
        return TRUE;
    }
    ULONG transfer = NVMeSrbGetDataTransferLength(srb);
    // This has to come first: the return length and the other fixed fields are read straight from
    // the block, which must therefore be at least 152 bytes long.
    if (transfer < NVME_PT_DATA) {
        return NVMeIoctlAnswer(srb, NVME_IOCTL_DATA_TOO_SHORT, SRB_STATUS_SUCCESS);
    }
    // The header's length is the caller's word too: the request must hold what it claims.
    if (NVMeBlockGet32((PUCHAR)ioctl, NVME_PT_RETURN_LENGTH) < NVME_PT_DATA ||
        (ULONGLONG)ioctl->Length + sizeof(SRB_IO_CONTROL) > transfer) {
        return NVMeIoctlAnswer(srb, NVME_IOCTL_RETURN_TOO_SHORT, SRB_STATUS_SUCCESS);
    }
    return NVMePassThroughBuild(pAE, srb, (PNVMeSrbExtension)NVMeSrbGetSrbExtension(srb));
}

// ---- namespace management and attachment (build) ---------------------------------------------------
static ULONG NVMeIoctlNamespaceMgmt(NVMePassThrough* pt)
{
    PNVMeAdapterExtension pAE = pt->pAE;
    ULONG sel = pt->cmd->CDW10 & NVME_NS_SEL_MASK;
    if (sel == NVME_NS_MGMT_CREATE) {
        // The namespace data structure.
        return NVMePtDataOut(pt, NVME_IDENTIFY_SIZE);
    }
    // Other selectors carry no data the driver knows of and go out unchanged, leaving the
    // controller to judge them.
    if (sel != NVME_NS_MGMT_DELETE) {
        return NVME_IOCTL_SUCCESS;
    }
    ULONG index = NVMeFindSlot(pAE, pt->cmd->NSID);
    NVMePrint("NVMeIoctlNamespaceMgmt: Target lunID=%d.\n", (int)index);
    PNVMeLunExtension slot = index != INVALID_LUN_EXTN ? pAE->lunExtensions[index] : NULL;
    // Only an attached, visible namespace needs the detach first. When NVMeDeleteAfterDetach
    // builds the delete, the slot is merely allocated, so this test lets it go out as a plain
    // delete and the sequence does not start over.
    if (slot == NULL || slot->howFound != LUN_ACTIVE || slot->slotState != LUN_VISIBLE) {
        return NVME_IOCTL_SUCCESS;
    }
    // An attached namespace is detached first; the delete follows from the detach's completion.
    PUCHAR list = (PUCHAR)NVMeAllocateDataBuffer(pt->ext, NVME_CONTROLLER_LIST_SIZE);
    if (list == NULL) {
        return NVME_IOCTL_PRP_FAILED;
    }
    pt->ext->pDataBuffer = list;
    pt->ext->dataBufferSize = NVME_CONTROLLER_LIST_SIZE;
    // A controller list starts with a 16-bit entry count, here 1, followed by 16-bit identifiers,
    // low byte first. Controller 0x0102 is stored as 02 01 at offsets 2 and 3.
    list[0] = 1;
    list[2] = (UCHAR)NVMeCntlid(pAE);
    list[3] = (UCHAR)(NVMeCntlid(pAE) >> 8);
    // Hidden before NVMeIoctlNamespaceAttachment runs, with a reason that tells its completion to
    // go on to the delete. With the slot already hidden, that function leaves the reason as it is.
    NVMeHideSlot(slot, NVME_HIDE_DELETING);
    // The block itself is rewritten, because the completion path chooses its handler by the opcode
    // in the block and not by the extension's copy.
    pt->cmd->OPC = NVME_ADMIN_NAMESPACE_ATTACHMENT;
    pt->cmd->CDW10 = (pt->cmd->CDW10 & ~NVME_NS_SEL_MASK) | NVME_NS_DETACH;
    ULONG rc = NVMeIoctlNamespaceAttachment(pt);
    // The slot needs no repair here: when the PRPs or the device-busy call fail,
    // NVMeIoctlNamespaceAttachment has already shown it again. Only the list is left to release.
    if (rc != NVME_IOCTL_SUCCESS) {
        SntiFreeDataBuffer(pt->ext);
    }
    return rc;
}

static ULONG NVMeIoctlNamespaceAttachment(NVMePassThrough* pt)
{
    PNVMeAdapterExtension pAE = pt->pAE;
    ULONG index = NVMeFindSlot(pAE, pt->cmd->NSID);
    PNVMeLunExtension slot = index != INVALID_LUN_EXTN ? pAE->lunExtensions[index] : NULL;
    if (slot == NULL || slot->howFound == LUN_FREE) {
        return NVME_IOCTL_ATTACHMENT_REFUSED;
    }
    NVMePrint("NVMeIoctlNamespaceAttachment: Target lunID=%d.\n", (int)index);
    // The controller list: the delete's own, or the caller's whole 4,096 bytes.
    PUCHAR list = (PUCHAR)pt->ext->pDataBuffer;
    if (list == NULL) {
        if (pt->dataLength < NVME_CONTROLLER_LIST_SIZE || !NVMePtFits(pt->srb, NVME_CONTROLLER_LIST_SIZE)) {
            return NVME_IOCTL_DATA_TOO_SHORT;
        }
        list = pt->block + NVME_PT_DATA;
    }
    BOOLEAN prp = NVMeBuildPrpForBuffer(pAE, pt->ext, list, NVME_CONTROLLER_LIST_SIZE);
    ULONG sel = pt->cmd->CDW10 & NVME_NS_SEL_MASK;
    // Only a detach that names this controller takes the namespace away from this system. An
    // attach, a list whose first entry is another controller, or a slot that is not visible anyway
    // is just sent on.
    if (NVMeLe16(list + 2) != NVMeCntlid(pAE) || sel != NVME_NS_DETACH || slot->slotState == LUN_NOT_VISIBLE) {
        return prp ? NVME_IOCTL_SUCCESS : NVME_IOCTL_PRP_FAILED;
    }
    if (slot->slotState == LUN_VISIBLE) {
        NVMeHideSlot(slot, NVME_HIDE_DETACHING);
    } else if (slot->hideReason == NVME_HIDE_DETACHING) {
        return NVME_IOCTL_ATTACHMENT_REFUSED;
    }
    UCHAR path = NVMeSrbGetPathId(pt->srb);
    UCHAR target = NVMeSrbGetTargetId(pt->srb);
    // Holds back new requests to this namespace while the detach runs. With so large a count the
    // device does not resume by itself, so the completion must call StorPortDeviceReady, on
    // success and on failure alike.
    if (!prp || !StorPortDeviceBusy(pAE, path, target, (UCHAR)index, NVME_ALL_REQUESTS)) {
        NVMeShowSlot(slot);
        return prp ? NVME_IOCTL_ATTACHMENT_REFUSED : NVME_IOCTL_PRP_FAILED;
    }
    NVMeBusChange(pAE);
    return NVME_IOCTL_SUCCESS;
}

// ---- hide, re-expose and format tracking -------------------------------------------------------------
static void NVMeClearFormatFields(PNVMeAdapterExtension pAE)
{
    // This touches only the tracking fields, never the slots. Namespaces have to be shown before
    // the call, because AllNamespaces and HiddenSlot are what identifies them.
    pAE->FormatState = NVMeFormatIdle;
    pAE->HiddenSlot = 0;
    pAE->ReidentifyNsid = 0;
    pAE->ReidentifyIndex = 0;
    pAE->AllNamespaces = FALSE;
    pAE->AddNamespacesNeeded = FALSE;
}

// Hides the slots a hide or a format names; TRUE when any was hidden.
static BOOLEAN NVMeHideNamespaces(PNVMeAdapterExtension pAE, ULONG nsid, BOOLEAN nonEmptyOnly)
{
    BOOLEAN hidden = FALSE;
    if (nsid == NVME_ALL_NAMESPACES) {
        // Remembered so that showing and re-identifying later walk over the slots instead of
        // looking at HiddenSlot.
        pAE->AllNamespaces = TRUE;
        for (ULONG i = 0; i < NVME_MAX_LUNS; i++) {
            PNVMeLunExtension slot = pAE->lunExtensions[i];
            // A slot already hidden for a detach or delete is skipped, so it keeps its own reason.
            // A format also skips namespaces of size zero; a hide by control code takes those as
            // well.
            if (slot != NULL && slot->slotState == LUN_VISIBLE && (!nonEmptyOnly || NVMeNsze(slot) != 0)) {
                NVMeHideSlot(slot, NVME_HIDE_BY_REQUEST);
                hidden = TRUE;
            }
        }
        return hidden;
    }
    ULONG index = NVMeFindSlot(pAE, nsid);
    if (nonEmptyOnly) {
        NVMePrint("NVMeFormatNVMHotRemoveNamespace: Target lunID=%d.\n", (int)index);
    }
    // May store INVALID_LUN_EXTN when no slot holds the namespace. Both callers replace it with
    // NVME_NO_HIDDEN_SLOT when nothing was hidden.
    pAE->HiddenSlot = index;
    PNVMeLunExtension slot = index != INVALID_LUN_EXTN ? pAE->lunExtensions[index] : NULL;
    if (slot != NULL && slot->slotState == LUN_VISIBLE && (!nonEmptyOnly || NVMeNsze(slot) != 0)) {
        NVMeHideSlot(slot, NVME_HIDE_BY_REQUEST);
        hidden = TRUE;
    }
    return hidden;
}

static void NVMeShowHiddenNamespaces(PNVMeAdapterExtension pAE)
{
    for (ULONG i = 0; i < NVME_MAX_LUNS; i++) {
        PNVMeLunExtension slot = pAE->lunExtensions[i];
        // The reason is tested as well as the state, so a namespace hidden by a running detach or
        // delete does not reappear here.
        if (slot != NULL && (pAE->AllNamespaces || i == pAE->HiddenSlot) && slot->slotState == LUN_HIDDEN &&
            slot->hideReason == NVME_HIDE_BY_REQUEST) {
            NVMeShowSlot(slot);
        }
    }
}

// FALSE when the request was answered (return code 8).
static BOOLEAN NVMeFormatNVMHotRemoveNamespace(PNVMeSrbExtension pSrbExt)
{
    PNVMeAdapterExtension pAE = pSrbExt->pNvmeDevExt;
    PVOID srb = pSrbExt->pSrb;
    if (pAE->FormatState != NVMeFormatIdle && pAE->FormatState != NVMeFormatPending) {
        return NVMeIoctlAnswer(srb, NVME_IOCTL_HIDE_REFUSED, SRB_STATUS_INVALID_REQUEST);
    }
    ULONG nsid = pSrbExt->command.NSID;
    NVMePrint("NVMeFormatNVMHotRemoveNamespace: NSID:0x%x\n", nsid);
    BOOLEAN hidden = NVMeHideNamespaces(pAE, nsid, TRUE);
    // The state reports back to NVMeStartPassThrough that something was hidden and has to be shown
    // again when the format ends.
    if (hidden) {
        pAE->FormatState = NVMeFormatNamespacesHidden;
    }
    NVMePrint("NVMeFormatNVMHotRemoveNamespace: Hold off IOs.\n");
    // Held until the format itself completes; requests to the hidden namespaces are refused meanwhile.
    if (!StorPortBusy(pAE, 1)) {
        NVMeIoctlAnswer(srb, NVME_IOCTL_FORMAT_BUSY, SRB_STATUS_SUCCESS);
        return TRUE;
    }
    if (!hidden) {
        // Tells the completion that no single namespace was hidden, so it can stop after the
        // controller's identify.
        pAE->HiddenSlot = NVME_NO_HIDDEN_SLOT;
    }
    if (pAE->FormatState == NVMeFormatNamespacesHidden) {
        NVMePrint("NVMeFormatNVMHotRemoveNamespace: Start re-enumeration.\n");
        NVMeBusChange(pAE);
    }
    return TRUE;
}

static void NVMeFormatNVMHotAddNamespace(PNVMeSrbExtension pSrbExt)
{
    PNVMeAdapterExtension pAE = pSrbExt->pNvmeDevExt;
    if (pAE->HiddenSlot == NVME_NO_HIDDEN_SLOT && !pAE->AllNamespaces) {
        NVMeIoctlAnswer(pSrbExt->pSrb, NVME_IOCTL_HIDE_REFUSED, SRB_STATUS_INVALID_REQUEST);
        return;
    }
    NVMePrint("NVMeFormatNVMHotAddNamespace: For all NS:0x%x\n", (ULONG)pAE->AllNamespaces);
    // Must come before the fields are cleared, since it reads AllNamespaces and HiddenSlot to find
    // the slots.
    NVMeShowHiddenNamespaces(pAE);
    NVMeClearFormatFields(pAE);
    // Busy-waits for 5 milliseconds between showing the namespaces and asking for the new bus
    // scan.
    StorPortStallExecution(NVME_HOT_ADD_SETTLE_US);
    NVMeBusChange(pAE);
}

static void NVMeCopyCompletion(PNVMeSrbExtension pSrbExt)
{
    // The 16-byte entry fills offsets 116 to 131 of the block, below the data area at 152, so
    // returned data is not disturbed.
    if (pSrbExt->completionEntry != NULL) {
        memcpy((PUCHAR)NVMeSrbGetDataBuffer(pSrbExt->pSrb) + NVME_PT_COMPLETION, pSrbExt->completionEntry,
               sizeof(NVMe_COMPLETION_QUEUE_ENTRY));
    }
}

// Shows the namespaces again and forgets the format; the completion entry tells the caller what failed.
static BOOLEAN FormatNVMFailure(PNVMeAdapterExtension pAE, PNVMeSrbExtension pSrbExt)
{
    NVMePrint("FormatNVMFailure: Called!\n");
    if (pAE->AddNamespacesNeeded) {
        NVMeFormatNVMHotAddNamespace(pSrbExt);
    }
    // Runs even if the call above has cleared the fields already: that call does so only when it
    // found something to add, and it is skipped when nothing was hidden.
    NVMeClearFormatFields(pAE);
    NVMeIoctlAnswer(pSrbExt->pSrb, NVME_IOCTL_SUCCESS, SRB_STATUS_SUCCESS);
    return TRUE;
}

// Identify Controller (NSID 0) or Identify Namespace into the slot's copy; FALSE when not submitted
// (after a refused submission the request has been answered already: *answered).
static BOOLEAN NVMeFormatIdentify(PNVMeSrbExtension pSrbExt, ULONG nsid, PBOOLEAN answered)
{
    PNVMeAdapterExtension pAE = pSrbExt->pNvmeDevExt;
    *answered = FALSE;
    // The request's own extension is reused for the identify, while the block keeps the caller's
    // format command. The completion routine also stays, so the identify's result returns to
    // NVMeIoctlFormatNVMCallback.
    memset(&pSrbExt->command, 0, sizeof(pSrbExt->command));
    pSrbExt->command.OPC = NVME_ADMIN_IDENTIFY;
    pSrbExt->onAdminQueue = TRUE;
    pSrbExt->prpEntryCount = 0;
    PVOID target = NULL;
    if (nsid == 0) {
        pSrbExt->command.CDW10 = NVME_CNS_CONTROLLER;
        target = pAE->identifyController;
    } else {
        // The caller named the namespace: a slot may not hold it, and then the controller answers.
        ULONG index = NVMeFindSlot(pAE, nsid);
        if (index != INVALID_LUN_EXTN) {
            pSrbExt->command.NSID = nsid;
            target = pAE->lunExtensions[index]->identifyNamespace;
        }
    }
    if (target != NULL && !NVMeBuildPrpForBuffer(pAE, pSrbExt, target, NVME_IDENTIFY_SIZE)) {
        // Leaves the request unanswered in the sense of *answered, so NVMeFormatNextIdentify goes
        // to FormatNVMFailure, which sets the final status.
        NVMeSrbSetSrbStatus(pSrbExt->pSrb, SRB_STATUS_ERROR);
        return FALSE;
    }
    // The third argument selects the I/O queues and is FALSE for admin commands. The fourth is
    // TRUE for submissions made from the completion path and FALSE for those from start-I/O.
    if (!NVMeSubmitCommand(pAE, pSrbExt, FALSE, TRUE)) {
        *answered = TRUE;
        return FALSE;
    }
    return TRUE;
}

// The next identify of the format sequence, or its failure.
static BOOLEAN NVMeFormatNextIdentify(PNVMeAdapterExtension pAE, PNVMeSrbExtension pSrbExt, ULONG nsid)
{
    BOOLEAN answered;
    if (NVMeFormatIdentify(pSrbExt, nsid, &answered)) {
        // FALSE keeps the request open: it now waits for the identify just sent, whose completion
        // takes the next step.
        return FALSE;
    }
    if (answered) {
        // The refused submission answered the request; only the namespaces are given back.
        if (pAE->AddNamespacesNeeded) {
            NVMeShowHiddenNamespaces(pAE);
            NVMeBusChange(pAE);
        }
        NVMeClearFormatFields(pAE);
        return FALSE;
    }
    return FormatNVMFailure(pAE, pSrbExt);
}

static BOOLEAN NVMeFormatDone(PNVMeAdapterExtension pAE, PNVMeSrbExtension pSrbExt)
{
    if (pAE->AddNamespacesNeeded) {
        NVMeFormatNVMHotAddNamespace(pSrbExt);
    }
    // Written last, so it replaces any status that the re-exposure above may have set.
    NVMeIoctlAnswer(pSrbExt->pSrb, NVME_IOCTL_SUCCESS, SRB_STATUS_SUCCESS);
    return TRUE;
}

// After the controller's identify: the hidden namespaces one by one.
static BOOLEAN NVMeFormatIdentifyNamespaces(PNVMeAdapterExtension pAE, PNVMeSrbExtension pSrbExt)
{
    if (!pAE->AllNamespaces) {
        if (pAE->HiddenSlot == NVME_NO_HIDDEN_SLOT) {
            NVMeClearFormatFields(pAE);
            NVMePrint("NVMeIoctlFormatNVMCallback: Format hidden NS.\n");
            return NVMeIoctlFinish(pSrbExt->pSrb, NVME_IOCTL_SUCCESS);
        }
        // The NSID comes from the block because the extension's command is by now the controller's
        // identify, with NSID 0.
        PNVMe_COMMAND cmd = (PNVMe_COMMAND)((PUCHAR)NVMeSrbGetDataBuffer(pSrbExt->pSrb) + NVME_PT_COMMAND);
        pAE->ReidentifyNsid = cmd->NSID;
        // Set before the submission: only one namespace is involved, so the next completion should
        // find the sequence at its end.
        pAE->FormatState = NVMeFormatIdentified;
        NVMePrint("NVMeIoctlFormatNVMCallback: Fetching NS(ID=%d) data.\n", pAE->ReidentifyNsid);
        return NVMeFormatNextIdentify(pAE, pSrbExt, pAE->ReidentifyNsid);
    }
    // The index lives in the adapter because each identify ends this call and the next completion
    // comes back here, with the state still identifying. With slots 0 and 2 hidden, the first call
    // sends slot 0 and leaves 1, the second sends slot 2 and leaves 3, and the third runs to the
    // end.
    for (; pAE->ReidentifyIndex < NVME_MAX_LUNS; pAE->ReidentifyIndex++) {
        PNVMeLunExtension slot = pAE->lunExtensions[pAE->ReidentifyIndex];
        if (slot != NULL && slot->slotState == LUN_HIDDEN && slot->hideReason == NVME_HIDE_BY_REQUEST) {
            pAE->ReidentifyNsid = slot->namespaceId;
            NVMePrint("NVMeIoctlFormatNVMCallback: Fetching NS(ID=%d) data.\n", pAE->ReidentifyNsid);
            // Advanced before submitting, since the return skips the loop's own increment and the
            // same slot would be identified again.
            pAE->ReidentifyIndex++;
            return NVMeFormatNextIdentify(pAE, pSrbExt, pAE->ReidentifyNsid);
        }
    }
    NVMePrint("NVMeIoctlFormatNVMCallback: All IDEN data fetched!\n");
    pAE->FormatState = NVMeFormatIdentified;
    return NVMeFormatDone(pAE, pSrbExt);
}

static BOOLEAN NVMeIoctlFormatNVMCallback(PNVMeAdapterExtension pAE, PNVMeSrbExtension pSrbExt)
{
    NVMePrint("NVMeIoctlFormatNVMCallback: State=0x%x\n", pAE->FormatState);
    BOOLEAN failed = NVMeIsStatusError(pSrbExt);
    // A format moves from issued to identifying (controller, then namespaces) to identified, one
    // completion at a time. Each step either sends the next command and returns FALSE or finishes
    // the request and returns TRUE.
    switch (pAE->FormatState) {
    case NVMeFormatIssued:
        if (failed) {
            NVMePrint("NVMeIoctlFormatNVMCallback: Format NVM command failed.\n");
            NVMeCopyCompletion(pSrbExt);
            return FormatNVMFailure(pAE, pSrbExt);
        }
        // The caller gets the format's own completion entry. The identifies that follow are
        // internal and replace it only when one of them fails.
        NVMeCopyCompletion(pSrbExt);
        pAE->FormatState = NVMeFormatIdentifying;
        NVMePrint("NVMeIoctlFormatNVMCallback: Fetching controller data.\n");
        return NVMeFormatNextIdentify(pAE, pSrbExt, 0);
    case NVMeFormatIdentifying:
    case NVMeFormatIdentified:
        if (failed) {
            NVMePrint("NVMeIoctlFormatNVMCallback: Identify command failed.\n");
            NVMeCopyCompletion(pSrbExt);
            return FormatNVMFailure(pAE, pSrbExt);
        }
        if (pAE->FormatState == NVMeFormatIdentifying) {
            return NVMeFormatIdentifyNamespaces(pAE, pSrbExt);
        }
        NVMePrint("NVMeIoctlFormatNVMCallback: All IDEN data fetched!\n");
        return NVMeFormatDone(pAE, pSrbExt);
    default:
        // Nothing tracks this request any more: answer it rather than leave it open.
        return NVMeIoctlFinish(pSrbExt->pSrb, NVME_IOCTL_FORMAT_BUSY);
    }
}

// ---- namespace management and attachment (completion) ----------------------------------------------
static BOOLEAN NVMeCompletionNsManagement(PNVMeAdapterExtension pAE, PNVMeSrbExtension pSrbExt)
{
    PVOID srb = pSrbExt->pSrb;
    PUCHAR block = (PUCHAR)NVMeSrbGetDataBuffer(srb);
    PNVMe_COMMAND cmd = (PNVMe_COMMAND)(block + NVME_PT_COMMAND);
    if (NVMeIsStatusError(pSrbExt)) {
        return NVMeIoctlFinish(srb, NVME_IOCTL_NS_MANAGEMENT_FAILED);
    }
    if ((cmd->CDW10 & NVME_NS_SEL_MASK) != NVME_NS_MGMT_CREATE) {
        ULONG index = NVMeFindSlot(pAE, cmd->NSID);
        PNVMeLunExtension slot = index != INVALID_LUN_EXTN ? pAE->lunExtensions[index] : NULL;
        if (slot == NULL || slot->howFound == LUN_FREE) {
            return NVMeIoctlFinish(srb, NVME_IOCTL_NS_MANAGEMENT_FAILED);
        }
        // A namespace that was detached first is no longer visible and was taken off the count by
        // NVMeAttachmentDone, so it is not subtracted twice.
        if (slot->slotState == LUN_VISIBLE && pAE->visibleLuns != 0) {
            pAE->visibleLuns--;
        }
        // Clearing the slot also sets namespaceId to 0, so NVMeFindSlot no longer finds the
        // deleted namespace.
        memset(slot, 0, sizeof(*slot));
        pAE->NamespacesExpected--;
        return NVMeIoctlFinish(srb, NVME_IOCTL_SUCCESS);
    }
    // For a create, dword 0 of the completion entry holds the NSID that the controller assigned.
    ULONG nsid = pSrbExt->completionEntry->DW0;
    ULONG index = NVMeFindSlot(pAE, nsid);
    if (index != INVALID_LUN_EXTN && pAE->lunExtensions[index]->howFound != LUN_FREE) {
        return NVMeIoctlFinish(srb, NVME_IOCTL_NS_MANAGEMENT_FAILED);
    }
    for (ULONG i = 0; i < NVME_MAX_LUNS; i++) {
        PNVMeLunExtension slot = pAE->lunExtensions[i];
        if (slot != NULL && slot->namespaceId == 0 && slot->slotState == LUN_NOT_VISIBLE && slot->howFound == LUN_FREE) {
            slot->namespaceId = nsid;
            // A new namespace is allocated but not attached, so the slot stays invisible and no
            // bus change is reported. The attachment's completion makes it visible.
            slot->howFound = LUN_ALLOCATED;
            // Until it is attached, the slot describes the namespace by the structure the caller
            // sent. The identify that follows an attach overwrites this copy with the controller's
            // data.
            memcpy(slot->identifyNamespace, block + NVME_PT_DATA, NVME_IDENTIFY_SIZE);
            pAE->NamespacesExpected++;
            return NVMeIoctlFinish(srb, NVME_IOCTL_SUCCESS);
        }
    }
    return NVMeIoctlFinish(srb, NVME_IOCTL_NAMESPACE_NOT_FOUND);
}

// A detach that was the first half of a delete: the delete itself now.
static BOOLEAN NVMeDeleteAfterDetach(PNVMeAdapterExtension pAE, PNVMeSrbExtension pSrbExt, PNVMe_COMMAND cmd)
{
    PVOID srb = pSrbExt->pSrb;
    SntiFreeDataBuffer(pSrbExt);
    // The block is turned back into a delete, so that the builder and the next completion both
    // treat it as namespace management.
    cmd->OPC = NVME_ADMIN_NAMESPACE_MANAGEMENT;
    cmd->CDW10 = (cmd->CDW10 & ~NVME_NS_SEL_MASK) | NVME_NS_MGMT_DELETE;
    // A refusal has already put its return code in the block, and TRUE lets the completion path
    // hand the request back.
    if (!NVMePassThroughBuild(pAE, srb, pSrbExt)) {
        return TRUE;
    }
    NVMeSubmitCommand(pAE, pSrbExt, FALSE, TRUE);
    return FALSE;
}

static BOOLEAN NVMeAttachmentDone(PNVMeAdapterExtension pAE, PNVMeSrbExtension pSrbExt, ULONG index,
                                  PNVMe_COMMAND cmd)
{
    PVOID srb = pSrbExt->pSrb;
    PNVMeLunExtension slot = pAE->lunExtensions[index];
    // The extension's command tells the two rounds of an attach apart: the block still says
    // attachment, but an Identify here means that the attach succeeded earlier and the namespace's
    // data has now arrived. Only at this point does the namespace become visible.
    if (pSrbExt->command.OPC == NVME_ADMIN_IDENTIFY) {
        slot->howFound = LUN_ACTIVE;
        NVMeShowSlot(slot);
        slot->readOnly = 0;
        pAE->visibleLuns++;
        NVMeBusChange(pAE);
        return NVMeIoctlFinish(srb, NVME_IOCTL_SUCCESS);
    }
    if ((cmd->CDW10 & NVME_NS_SEL_MASK) != NVME_NS_ATTACH) {
        if (slot->howFound != LUN_ACTIVE) {
            return NVMeIoctlFinish(srb, NVME_IOCTL_NS_MANAGEMENT_FAILED);
        }
        // Read before the slot is changed, because it decides whether the caller's detach is
        // finished or a delete has still to follow.
        BOOLEAN deleting = slot->hideReason == NVME_HIDE_DELETING;
        if (pAE->visibleLuns != 0) {
            pAE->visibleLuns--;
        }
        slot->howFound = LUN_ALLOCATED;
        slot->slotState = LUN_NOT_VISIBLE;
        slot->readOnly = 1;
        slot->hideReason = deleting ? NVME_HIDE_DELETING : NVME_HIDE_NONE;
        // Ends the hold that NVMeIoctlNamespaceAttachment put on the device for the detach.
        StorPortDeviceReady(pAE, NVMeSrbGetPathId(srb), NVMeSrbGetTargetId(srb), (UCHAR)index);
        NVMeIoctlHeader(srb)->ReturnCode = NVME_IOCTL_SUCCESS;
        return deleting ? NVMeDeleteAfterDetach(pAE, pSrbExt, cmd) : TRUE;
    }
    if (slot->howFound != LUN_ALLOCATED) {
        return NVMeIoctlFinish(srb, NVME_IOCTL_NS_MANAGEMENT_FAILED);
    }
    // The attach is done, but size and format may not be known yet. The same request goes out
    // again as an Identify into the slot's copy, and its completion returns to this function.
    memset(&pSrbExt->command, 0, sizeof(pSrbExt->command));
    pSrbExt->command.OPC = NVME_ADMIN_IDENTIFY;
    pSrbExt->command.NSID = cmd->NSID;
    pSrbExt->onAdminQueue = TRUE;
    pSrbExt->prpEntryCount = 0;
    if (!NVMeBuildPrpForBuffer(pAE, pSrbExt, slot->identifyNamespace, NVME_IDENTIFY_SIZE)) {
        return NVMeIoctlFinish(srb, NVME_IOCTL_PRP_FAILED);
    }
    NVMeSubmitCommand(pAE, pSrbExt, FALSE, TRUE);
    return FALSE;
}

static BOOLEAN NVMeCompletionNsAttachment(PNVMeAdapterExtension pAE, PNVMeSrbExtension pSrbExt)
{
    PVOID srb = pSrbExt->pSrb;
    PNVMe_COMMAND cmd = (PNVMe_COMMAND)((PUCHAR)NVMeSrbGetDataBuffer(srb) + NVME_PT_COMMAND);
    NVMeSrbSetSrbStatus(srb, SRB_STATUS_SUCCESS);
    ULONG index = NVMeFindSlot(pAE, cmd->NSID);
    if (index == INVALID_LUN_EXTN || pAE->lunExtensions[index]->howFound == LUN_FREE) {
        SntiFreeDataBuffer(pSrbExt);
        return NVMeIoctlFinish(srb, NVME_IOCTL_NAMESPACE_NOT_FOUND);
    }
    if (!NVMeIsStatusError(pSrbExt)) {
        return NVMeAttachmentDone(pAE, pSrbExt, index, cmd);
    }
    PNVMeLunExtension slot = pAE->lunExtensions[index];
    NVMePrint("NVMeCompletionNsAttachment: Command Failed!\n");
    SntiFreeDataBuffer(pSrbExt);
    // Undoes only a hide made for this detach or delete. After a failed attach the slot was not
    // hidden for either reason and is left as it was.
    if (slot->slotState == LUN_HIDDEN &&
        (slot->hideReason == NVME_HIDE_DETACHING || slot->hideReason == NVME_HIDE_DELETING)) {
        StorPortDeviceReady(pAE, NVMeSrbGetPathId(srb), NVMeSrbGetTargetId(srb), (UCHAR)index);
        NVMeShowSlot(slot);
        NVMeBusChange(pAE);
    }
    return NVMeIoctlFinish(srb, NVME_IOCTL_NS_MANAGEMENT_FAILED);
}

// ---- pass-through completion and the two-step SMART ----------------------------------------------
// TRUE when the step answered nothing new and the request completes as any other.
static BOOLEAN NVMeSmartStep(PNVMeAdapterExtension pAE, PNVMeSrbExtension pSrbExt, PBOOLEAN complete)
{
    PVOID srb = pSrbExt->pSrb;
    PUCHAR data = (PUCHAR)NVMeSrbGetDataBuffer(srb) + NVME_PT_DATA;
    NVMeSmartSteps* steps = NVMeSmartState(pSrbExt);
    if (steps->step == 1) {
        // Advanced before the rebuild, so that the next completion is taken as that of the health
        // log.
        steps->step = 2;
        // A device without the vendor log still answers the health log, with its own value.
        steps->wearRead = !NVMeIsStatusError(pSrbExt) && NVMePtFits(srb, NVME_SMART_WEAR_BYTES);
        // The values are saved in the extension because the second command writes the health log
        // over the same data area.
        if (steps->wearRead) {
            steps->qlc = data[NVME_SMART_QLC_OFFSET];
            steps->slc = data[NVME_SMART_SLC_OFFSET];
            NVMePrint("CAUGHT SMART VALUES! qlc: %llu. slc: %llu.\n", (unsigned long long)steps->qlc,
                      (unsigned long long)steps->slc);
        }
        NVMePrint("SMART HANDLE PRIVATE IOCTL!\n");
        // Rebuilds from the block, whose command still names the health log. The step is no longer
        // 0, so the log identifier is not swapped this time. If the build refuses, its answer
        // stands and the request is completed.
        if (!NVMePassThroughBuild(pAE, srb, pSrbExt)) {
            *complete = TRUE;
            return FALSE;
        }
        NVMePrint("SMART PROCESS!\n");
        *complete = FALSE;
        NVMeSubmitCommand(pAE, pSrbExt, !pSrbExt->onAdminQueue, TRUE);
        return FALSE;
    }
    if (steps->step == 2 && steps->wearRead) {
        // The more worn of the two memories counts: with qlc 12 and slc 30, the health log's
        // percentage-used byte becomes 30.
        ULONGLONG wear = steps->qlc > steps->slc ? steps->qlc : steps->slc;
        NVMePrint("ON SECOND SMART COMMAND. qlc: %llu. slc: %llu.\n", (unsigned long long)steps->qlc,
                  (unsigned long long)steps->slc);
        NVMePrint("ON SECOND SMART COMMAND. overwitePercentageUsedValue: %llu.\n", (unsigned long long)wear);
        // A failed health log read leaves the data area alone, and a request too short to hold the
        // byte is not written to.
        if (!NVMeIsStatusError(pSrbExt) && NVMePtFits(srb, NVME_HEALTH_PERCENT_USED + 1)) {
            data[NVME_HEALTH_PERCENT_USED] = (UCHAR)wear;
        }
    }
    return TRUE;
}

static BOOLEAN NVMePassThroughCompletion(PNVMeAdapterExtension pAE, PNVMeSrbExtension pSrbExt)
{
    PVOID srb = pSrbExt->pSrb;
    PUCHAR block = (PUCHAR)NVMeSrbGetDataBuffer(srb);
    // The handler is chosen by the caller's command in the block, because the extension's copy may
    // hold the vendor log read or an internal Identify.
    PNVMe_COMMAND cmd = (PNVMe_COMMAND)(block + NVME_PT_COMMAND);
    ULONG direction = NVMeBlockGet32(block, NVME_PT_DIRECTION);
    ULONG transfer = NVMeSrbGetDataTransferLength(srb);
    if (direction == NVME_PT_DIRECTION_OUT) {
        NVMeSrbSetDataTransferLength(srb, SntiMin(NVME_PT_OUT_REPLY_LENGTH, transfer));
    } else if (direction == NVME_PT_DIRECTION_IN) {
        // The transfer is cut to what the caller asked back. A SMART read passes here before its
        // second build, which still fits: the first build made sure that the return length covers
        // the block and the data.
        NVMeSrbSetDataTransferLength(srb, SntiMin(NVMeBlockGet32(block, NVME_PT_RETURN_LENGTH), transfer));
    }
    NVMeCopyCompletion(pSrbExt);
    // Opcodes mean something only together with their queue. 02h is Get Log Page on the admin
    // queue but Read on an I/O queue, so each test below needs this flag.
    BOOLEAN admin = pSrbExt->onAdminQueue;
    if (admin && cmd->OPC == NVME_ADMIN_GET_LOG_PAGE && direction == NVME_PT_DIRECTION_IN &&
        (UCHAR)cmd->CDW10 == NVME_LOG_HEALTH) {
        BOOLEAN complete = TRUE;
        if (!NVMeSmartStep(pAE, pSrbExt, &complete)) {
            return complete;
        }
    }
    if (admin && cmd->OPC == NVME_ADMIN_NAMESPACE_MANAGEMENT) {
        return NVMeCompletionNsManagement(pAE, pSrbExt);
    }
    if (admin && cmd->OPC == NVME_ADMIN_NAMESPACE_ATTACHMENT) {
        return NVMeCompletionNsAttachment(pAE, pSrbExt);
    }
    return NVMeIoctlFinish(srb, NVME_IOCTL_SUCCESS);
}

BOOLEAN NVMeIoctlCompletionCallback(PNVMeAdapterExtension pAE, PNVMeSrbExtension pSrbExt)
{
    PVOID srb = pSrbExt->pSrb;
    // Build-I/O has already matched the signature with its handler, so the control code alone
    // selects the completion here.
    switch (NVMeIoctlHeader(srb)->ControlCode) {
    case NVME_PASS_THROUGH_SRB_IO_CODE:
        return NVMePassThroughCompletion(pAE, pSrbExt);
    case IOCTL_SCSI_MINIPORT_READ_SMART_ATTRIBS:
        return NVMeSmartAttributesCompletion(pAE, pSrbExt);
    case IOCTL_SCSI_MINIPORT_READ_SMART_THRESHOLDS:
        return NVMeSmartThresholdsCompletion(pAE, pSrbExt);
    case IOCTL_STORAGE_QUERY_PROPERTY:
    case IOCTL_STORAGE_PROTOCOL_COMMAND:
        return NVMeProtocolQueryCompletion(pAE, pSrbExt);
    default:
        ASSERT(FALSE);
        SntiFreeDataBuffer(pSrbExt);
        // With a length of zero, no data is reported back for a code that has no handler.
        NVMeSrbSetDataTransferLength(srb, 0);
        return NVMeIoctlFinish(srb, NVME_IOCTL_DATA_TOO_SHORT);
    }
}

// ---- build-I/O routing -------------------------------------------------------------------------------
BOOLEAN NVMeProcessIoctl(PNVMeAdapterExtension pAE, PVOID srb)
{
    PSRB_IO_CONTROL ioctl = NVMeIoctlHeader(srb);
    // The signature is compared before the control code, because a code belongs to its family and
    // is only meaningful within it. TRUE from here sends the request on to start-I/O; FALSE means
    // it is already answered.
    if (memcmp(ioctl->Signature, kSignatureNvmeMini, sizeof(ioctl->Signature)) == 0) {
        return NVMeIoctlPassThrough(pAE, srb);
    }
    if (memcmp(ioctl->Signature, kSignatureScsiDisk, sizeof(ioctl->Signature)) == 0) {
        return NVMeProcessMsftPublicIoctl(pAE, srb);
    }
    if (memcmp(ioctl->Signature, kSignatureProtocol, sizeof(ioctl->Signature)) == 0 &&
        ioctl->ControlCode == IOCTL_STORAGE_QUERY_PROPERTY) {
        return NVMeProcessStorageQueryProtocolIoctl(pAE, srb);
    }
    // The header's signature has no terminator, so it is copied into nine bytes and closed with a
    // zero before it is printed as a string.
    char signature[9];
    memcpy(signature, ioctl->Signature, 8);
    signature[8] = 0;
    NVMePrint("NVMeProcessIoctl: [FAILURE] Unknown Code = 0x%x, Signature = 0x%s\n", ioctl->ControlCode, signature);
    return NVMeIoctlAnswer(srb, NVME_IOCTL_UNKNOWN_REQUEST, SRB_STATUS_INVALID_REQUEST);
}

// ---- start-I/O -------------------------------------------------------------------------------------
static void NVMeStartPassThrough(PNVMeAdapterExtension pAE, PNVMeSrbExtension pSrbExt)
{
    PVOID srb = pSrbExt->pSrb;
    PNVMe_COMMAND cmd = &pSrbExt->command;
    // Only a format needs work before it is sent. Other commands go straight to the queue chosen
    // at build time.
    if (!pSrbExt->onAdminQueue || cmd->OPC != NVME_ADMIN_FORMAT_NVM) {
        NVMeSubmitCommand(pAE, pSrbExt, !pSrbExt->onAdminQueue, FALSE);
        return;
    }
    if (pAE->FormatState != NVMeFormatPending) {
        pAE->FormatState = NVMeFormatIdle;
        NVMeSrbSetSrbStatus(srb, SRB_STATUS_SUCCESS);
        NVMeIoctlComplete(pAE, pSrbExt);
        return;
    }
    ULONG nn = NVMeLe32(pAE->identifyController + IDCTL_NN);
    // Valid identifiers run from 1 to NN, plus the value for all namespaces. With NN at 4, 1 to 4
    // pass while 0 and 5 are refused before anything is hidden.
    if (cmd->NSID == 0 || (cmd->NSID > nn && cmd->NSID != NVME_ALL_NAMESPACES)) {
        // Gives back the claim made at build time; otherwise later formats would be refused as
        // busy.
        pAE->FormatState = NVMeFormatIdle;
        NVMeIoctlAnswer(srb, NVME_IOCTL_FORMAT_BAD_NSID, SRB_STATUS_SUCCESS);
        NVMeIoctlComplete(pAE, pSrbExt);
        return;
    }
    if (!NVMeFormatNVMHotRemoveNamespace(pSrbExt)) {
        NVMeIoctlComplete(pAE, pSrbExt);
        return;
    }
    if (pAE->FormatState == NVMeFormatNamespacesHidden) {
        NVMePrint("NVMeStartIoProcessIoctl: Add NS needed.\n");
        // The hidden state is about to be replaced by the issued state, so this flag is what tells
        // the completion that there are namespaces to give back.
        pAE->AddNamespacesNeeded = TRUE;
    }
    // Set before the submission because the completion may run at once on another processor, and
    // the callback acts on this state.
    pAE->FormatState = NVMeFormatIssued;
    NVMeSubmitCommand(pAE, pSrbExt, FALSE, FALSE);
}

// The NSID of a hide request: the command's NSID field of the block.
static BOOLEAN NVMeHideRequestNsid(PVOID srb, PULONG nsid)
{
    // The build step checked the 152-byte minimum only for the pass-through code, so a hide
    // request has to prove here that it reaches the end of the NSID field.
    if (NVMeSrbGetDataTransferLength(srb) < NVME_PT_COMMAND + offsetof(NVMe_COMMAND, NSID) + sizeof(ULONG)) {
        return FALSE;
    }
    *nsid = NVMeBlockGet32((PUCHAR)NVMeSrbGetDataBuffer(srb), NVME_PT_COMMAND + offsetof(NVMe_COMMAND, NSID));
    return TRUE;
}

static void NVMeStartHide(PNVMeAdapterExtension pAE, PVOID srb)
{
    NVMeSrbSetSrbStatus(srb, SRB_STATUS_SUCCESS);
    ULONG nsid = 0;
    if (!NVMeHideRequestNsid(srb, &nsid)) {
        NVMeIoctlAnswer(srb, NVME_IOCTL_DATA_TOO_SHORT, SRB_STATUS_INVALID_REQUEST);
        return;
    }
    // Once a format has hidden its namespaces or been issued, the hide fields belong to it, and a
    // hide request would overwrite them.
    if (pAE->FormatState != NVMeFormatIdle && pAE->FormatState != NVMeFormatPending) {
        NVMeIoctlAnswer(srb, NVME_IOCTL_HIDE_REFUSED, SRB_STATUS_INVALID_REQUEST);
        return;
    }
    if (NVMeHideNamespaces(pAE, nsid, FALSE)) {
        // This state lasts until the namespaces are re-exposed. Meanwhile NVMePtFormat answers
        // busy and a second hide is refused.
        pAE->FormatState = NVMeFormatNamespacesHidden;
        NVMeBusChange(pAE);
    } else {
        pAE->HiddenSlot = NVME_NO_HIDDEN_SLOT;
    }
}

static void NVMeStartReexpose(PNVMeAdapterExtension pAE, PVOID srb)
{
    NVMeSrbSetSrbStatus(srb, SRB_STATUS_SUCCESS);
    if (pAE->HiddenSlot == NVME_NO_HIDDEN_SLOT) {
        NVMeIoctlAnswer(srb, NVME_IOCTL_HIDE_REFUSED, SRB_STATUS_INVALID_REQUEST);
        return;
    }
    // Comes before the clearing below, which would reset the fields that say which slots to show.
    NVMeShowHiddenNamespaces(pAE);
    // A hide by control code is over now; reads and writes would otherwise stay refused for as long as the
    // state says hidden. A format in flight keeps its state and re-exposes at its end.
    if (pAE->FormatState == NVMeFormatNamespacesHidden || pAE->FormatState == NVMeFormatIdle) {
        NVMeClearFormatFields(pAE);
    }
    NVMeBusChange(pAE);
}

// The family a code belongs to must be the one the block is signed with.
static BOOLEAN NVMeIoctlSignedAs(PSRB_IO_CONTROL ioctl, const char* signature)
{
    return memcmp(ioctl->Signature, signature, sizeof(ioctl->Signature)) == 0;
}

void NVMeStartIoProcessIoctl(PNVMeAdapterExtension pAE, PVOID srb)
{
    PNVMeSrbExtension pSrbExt = (PNVMeSrbExtension)NVMeSrbGetSrbExtension(srb);
    PSRB_IO_CONTROL ioctl = NVMeIoctlHeader(srb);
    // Added in 64 bits, so a header length near 0xFFFFFFFF cannot wrap and pass the test.
    if (ioctl == NULL || NVMeSrbGetDataTransferLength(srb) < (ULONGLONG)ioctl->Length + sizeof(SRB_IO_CONTROL)) {
        if (ioctl != NULL) {
            ioctl->ReturnCode = NVME_IOCTL_RETURN_TOO_SHORT;
        }
        NVMeSrbSetSrbStatus(srb, SRB_STATUS_ERROR);
        NVMeIoctlComplete(pAE, pSrbExt);
        return;
    }
    char signature[9];
    memcpy(signature, ioctl->Signature, 8);
    signature[8] = 0;
    NVMePrint("NVMeStartIoProcessIoctl: Code = 0x%x, Signature = 0x%s\n", ioctl->ControlCode, signature);
    ULONG code = ioctl->ControlCode;
    if (code == IOCTL_STORAGE_QUERY_PROPERTY && NVMeIoctlSignedAs(ioctl, kSignatureProtocol)) {
        NVMePrint("IOCTL_STORAGE_QUERY_PROPERTY start io\n");
        NVMeSubmitCommand(pAE, pSrbExt, FALSE, FALSE);
        return;
    }
    if ((code == IOCTL_SCSI_MINIPORT_READ_SMART_ATTRIBS || code == IOCTL_SCSI_MINIPORT_READ_SMART_THRESHOLDS) &&
        NVMeIoctlSignedAs(ioctl, kSignatureScsiDisk)) {
        NVMeSubmitCommand(pAE, pSrbExt, FALSE, FALSE);
        return;
    }
    // A code that arrives under a signature other than its own is replaced by 0, so that it ends
    // in the default case and cannot trigger a reset or a hide.
    if (!NVMeIoctlSignedAs(ioctl, kSignatureNvmeMini)) {
        code = 0;
    }
    switch (code) {
    case NVME_PASS_THROUGH_SRB_IO_CODE:
        NVMeStartPassThrough(pAE, pSrbExt);
        return;
    case NVME_RESET_DEVICE:
        NVMePrint("NVMeStartIoProcessIoctl: in NVME_RESET_DEVICE now.\n");
        // A reset that has started keeps the request, so it is completed here only when the reset
        // could not be started.
        if (!NVMeResetController(pAE, srb)) {
            NVMeSrbSetSrbStatus(srb, SRB_STATUS_ERROR);
            NVMeIoctlComplete(pAE, pSrbExt);
        }
        return;
    case NVME_HOT_ADD_NAMESPACE:
        NVMeStartReexpose(pAE, srb);
        // Hide and re-expose finish at once and leave the switch for the common completion below.
        // Pass-through and reset return instead, because their requests are completed elsewhere.
        break;
    case NVME_HOT_REMOVE_NAMESPACE:
        NVMeStartHide(pAE, srb);
        break;
    default:
        NVMeSrbSetSrbStatus(srb, SRB_STATUS_INVALID_REQUEST);
        break;
    }
    NVMeIoctlComplete(pAE, pSrbExt);
}
