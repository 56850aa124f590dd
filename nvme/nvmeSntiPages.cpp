// SCSI-to-NVMe translation of the commands that read or set the device's state: MODE SENSE and MODE
// SELECT, LOG SENSE, START STOP UNIT, WRITE BUFFER and REQUEST SENSE, with the completion steps of those
// that need several NVMe commands. Every page is built in the request extension and copied out bounded
// by both the allocation length and the request's buffer.
#include "nvmeSnti.h"

#define SntiPrint NVMePrint

// Mode parameter layout.
#define SNTI_MODE_HEADER6 4
#define SNTI_MODE_HEADER10 8
#define SNTI_BLOCK_DESCRIPTOR_LENGTH 8
#define SNTI_MODE_WP 0x80              // device-specific parameter: write protected
#define SNTI_MODE_PAGE_CACHING 0x08
#define SNTI_MODE_PAGE_CONTROL 0x0A
#define SNTI_MODE_PAGE_POWER_CONDITION 0x1A
#define SNTI_MODE_PAGE_INFO_EXCEPTIONS 0x1C
#define SNTI_MODE_PAGE_ALL 0x3F
// Page lengths here include the two header bytes; byte 1 of a page holds the length minus 2, so
// the caching page states 18.
#define SNTI_CACHING_PAGE_LENGTH 20
#define SNTI_CONTROL_PAGE_LENGTH 12
#define SNTI_POWER_CONDITION_PAGE_LENGTH 40
#define SNTI_INFO_EXCEPTIONS_PAGE_LENGTH 12
#define SNTI_CACHING_WCE 0x04          // caching page byte 2
// The page control is the top two bits of CDB byte 2. This value asks for saved parameters, which
// SntiTranslateModeSense refuses before it looks at the page code.
#define SNTI_PC_SAVED 3
#define SNTI_ASC_SAVING_NOT_SUPPORTED 0x39  // SAVING PARAMETERS NOT SUPPORTED
#define SNTI_MODE_SENSE_HEALTH_READ 1  // modeSenseStep: all pages, health log read
#define SNTI_MODE_SENSE_CACHE_READ 2   // modeSenseStep: all pages, write cache state read
#define SNTI_CRITICAL_WARNING_READ_ONLY 0x08

// Log pages.
#define SNTI_LOG_PAGE_SUPPORTED 0x00
#define SNTI_LOG_PAGE_TEMPERATURE 0x0D
#define SNTI_LOG_PAGE_INFO_EXCEPTIONS 0x2F
#define SNTI_LOG_PC_CUMULATIVE 1
#define SNTI_TEMPERATURE_PAGE_LENGTH 16
#define SNTI_INFO_EXCEPTIONS_LOG_LENGTH 12
#define SNTI_KELVIN_OFFSET 273
#define SNTI_KELVIN_LOW_BYTE_OFFSET 17  // 273 - 256: Celsius from the low byte of 256..511 K

// Power conditions of START STOP UNIT.
#define SNTI_POWER_START_VALID 0x0
#define SNTI_POWER_ACTIVE 0x1
#define SNTI_POWER_IDLE 0x2
#define SNTI_POWER_STANDBY 0x3
#define SNTI_POWER_LU_CONTROL 0x7

// WRITE BUFFER modes and the commit action "replace and activate at next reset" (001b in bits 5:3).
#define SNTI_WB_DOWNLOAD_SAVE 0x05
#define SNTI_WB_DOWNLOAD_OFFSETS_DEFER 0x0E
#define SNTI_WB_ACTIVATE_DEFERRED 0x0F
#define SNTI_WB_MAX_BUFFER_ID 7
#define SNTI_COMMIT_ACTION_REPLACE 0x08

// REQUEST SENSE answers.
#define SNTI_DESCRIPTOR_SENSE_LENGTH 16
#define SNTI_FIXED_SENSE_LENGTH 18
#define SNTI_SENSE_DESCRIPTOR_CURRENT 0x72

// ---- shared command builders ------------------------------------------------------------------------
static void SntiClearCommand(PNVMeSrbExtension pSrbExt, UCHAR opcode, BOOLEAN admin)
{
    // The extension's one command entry is used again for each step of a sequence. Without the
    // clearing, data pointers or dwords of the finished command would go out with the next one.
    // Callers therefore fill in NSID and the CDWs after this call.
    memset(&pSrbExt->command, 0, sizeof(pSrbExt->command));
    pSrbExt->command.OPC = opcode;
    // Must agree with the queue named at submission: the admin commands built here are passed to
    // SntiSubmitNextCommand with ioQueue FALSE.
    pSrbExt->onAdminQueue = admin;
    // Zero stands for a command without data. A builder that attaches a buffer raises the count
    // afterwards.
    pSrbExt->prpEntryCount = 0;
}

// The log goes to `pDataBuffer` when one is set, otherwise straight into the request's own buffer,
// so a caller that wants to inspect the log must allocate first. On FALSE the SRB status is
// already PENDING and the command half built; the caller has to free its buffer and write a final
// status.
BOOLEAN SntiBuildGetHealthLog(PNVMeSrbExtension pSrbExt, PNVMeLunExtension lun)
{
    PNVMeAdapterExtension pAE = pSrbExt->pNvmeDevExt;
    PVOID srb = pSrbExt->pSrb;
    SntiClearCommand(pSrbExt, NVME_ADMIN_GET_LOG_PAGE, TRUE);
    pSrbExt->command.CDW10 = SNTI_HEALTH_LOG_CDW10;
    // Bit 0 of LPA says that the controller keeps a health log per namespace. Without that bit, or
    // with `lun` NULL, the broadcast NSID asks for the log of the whole controller.
    BOOLEAN perNamespace = (pAE->identifyController[IDCTL_LPA] & 1) != 0 && lun != NULL;
    pSrbExt->command.NSID = perNamespace ? lun->namespaceId : 0xFFFFFFFFu;
    NVMeSrbSetSrbStatus(srb, SRB_STATUS_PENDING);
    if (pSrbExt->pDataBuffer != NULL) {
        pSrbExt->command.PRP1 = NVMeGetPhysAddr(pAE, pSrbExt->pDataBuffer);
        if (pSrbExt->command.PRP1 == 0) {
            SntiPrint("SNTI: Get PhysAddr for GET LOG PAGE failed (pSrbExt = 0x%p)\n", (void*)pSrbExt);
            return FALSE;
        }
        pSrbExt->prpEntryCount = 1;
        return TRUE;
    }
    if (!SntiBuildDataPointer(srb, pSrbExt)) {
        SntiPrint("SNTI: Get SGL for GET LOG PAGE failed (pSrbExt = 0x%p)\n", (void*)pSrbExt);
        return FALSE;
    }
    return TRUE;
}

// Fits features whose whole value travels in CDW11, as no data buffer is attached. The completion
// routine is left alone: the caller decides whether another step follows.
void SntiBuildSetFeatures(PNVMeSrbExtension pSrbExt, ULONG featureId, ULONG value, ULONG nsid)
{
    SntiClearCommand(pSrbExt, NVME_ADMIN_SET_FEATURES, TRUE);
    pSrbExt->command.NSID = nsid;
    pSrbExt->command.CDW10 = featureId;
    pSrbExt->command.CDW11 = value;
    NVMeSrbSetSrbStatus(pSrbExt->pSrb, SRB_STATUS_PENDING);
}

// The value comes back in DW0 of the completion entry, where the response functions read it: bit 0
// for the write cache, the low byte for the temperature threshold. CDW11 stays zero, which for the
// threshold feature selects the composite temperature's upper limit.
void SntiBuildGetFeatures(PNVMeSrbExtension pSrbExt, ULONG featureId, ULONG nsid)
{
    SntiClearCommand(pSrbExt, NVME_ADMIN_GET_FEATURES, TRUE);
    pSrbExt->command.NSID = nsid;
    pSrbExt->command.CDW10 = featureId;
    NVMeSrbSetSrbStatus(pSrbExt->pSrb, SRB_STATUS_PENDING);
}

// Refusal for want of memory or a data pointer: internal failure with SRB status ERROR.
static SntiResult SntiRefuseInternal(PVOID srb)
{
    // The sense data is written first because its result decides the status: the autosense flag
    // may be set only when sense really reached the request's buffer.
    BOOLEAN sensed = SntiSetSenseData(srb, SCSISTAT_CHECK_CONDITION, SCSI_SENSE_UNIQUE,
                                      SCSI_ADSENSE_INTERNAL_TARGET_FAILURE, 0);
    NVMeSrbSetSrbStatus(srb, (UCHAR)(SRB_STATUS_ERROR | (sensed ? SRB_STATUS_AUTOSENSE_VALID : 0)));
    NVMeSrbSetDataTransferLength(srb, 0);
    return SNTI_CHECK_CONDITION;
}

// Shorthand for the translators: SntiRefuse writes the answer into the request, and the returned
// code lets them refuse and leave in one statement.
static SntiResult SntiRefuseField(PVOID srb, UCHAR asc)
{
    SntiRefuse(srb, SCSI_SENSE_ILLEGAL_REQUEST, asc, 0);
    return SNTI_CHECK_CONDITION;
}

// ---- mode pages ----------------------------------------------------------------------------------
static ULONG SntiModeCachingPage(UCHAR* out, BOOLEAN wce)
{
    memset(out, 0, SNTI_CACHING_PAGE_LENGTH);
    out[0] = SNTI_MODE_PAGE_CACHING;
    // The length byte does not count itself or the page code: 20 - 2 = 18.
    out[1] = SNTI_CACHING_PAGE_LENGTH - 2;
    out[2] = wce ? SNTI_CACHING_WCE : 0;
    return SNTI_CACHING_PAGE_LENGTH;
}

// The page is constant, the same for every namespace. The caller must leave 12 bytes free at
// `out`; the size returned is that of the array, so it cannot drift from the bytes copied.
static ULONG SntiModeControlPage(UCHAR* out)
{
    static const UCHAR kPage[SNTI_CONTROL_PAGE_LENGTH] = {0x0A, 0x0A, 0x06, 0x12, 0x00, 0xC0,
                                                          0x00, 0x00, 0xFF, 0xFF, 0x00, 0x00};
    memcpy(out, kPage, sizeof(kPage));
    return sizeof(kPage);
}

// Everything after the two header bytes is zero: no power condition timer is reported as enabled.
static ULONG SntiModePowerConditionPage(UCHAR* out)
{
    memset(out, 0, SNTI_POWER_CONDITION_PAGE_LENGTH);
    out[0] = SNTI_MODE_PAGE_POWER_CONDITION;
    out[1] = SNTI_POWER_CONDITION_PAGE_LENGTH - 2;
    return SNTI_POWER_CONDITION_PAGE_LENGTH;
}

static ULONG SntiModeInfoExceptionsPage(UCHAR* out)
{
    memset(out, 0, SNTI_INFO_EXCEPTIONS_PAGE_LENGTH);
    out[0] = SNTI_MODE_PAGE_INFO_EXCEPTIONS;
    out[1] = SNTI_INFO_EXCEPTIONS_PAGE_LENGTH - 2;
    return SNTI_INFO_EXCEPTIONS_PAGE_LENGTH;
}

// The opcode alone selects the layout; whatever is not MODE SENSE(10) is read as the six-byte
// form. Header size, allocation length and the place of the WP bit all follow from this answer.
static BOOLEAN SntiModeSenseIsTen(const UCHAR* cdb) { return cdb[0] == SCSIOP_MODE_SENSE10; }
static BOOLEAN SntiModeSenseDbd(const UCHAR* cdb) { return (cdb[1] & 0x08) != 0; }
// One byte in the short form (at most 255), two bytes big-endian in the long form (at most 65535).
// Zero is legal and means that no data is returned.
static ULONG SntiModeSenseAllocation(const UCHAR* cdb)
{
    return SntiModeSenseIsTen(cdb) ? SntiBe16(cdb + 7) : cdb[4];
}
static ULONG SntiModeHeaderLength(BOOLEAN ten) { return ten ? SNTI_MODE_HEADER10 : SNTI_MODE_HEADER6; }
// Offset of the device-specific parameter in the header.
static ULONG SntiModeDeviceSpecific(BOOLEAN ten) { return ten ? 3 : 2; }

// Header, block descriptor and the page(s) into `out` (the extension's mode data); returns the total.
static ULONG SntiModeBuild(PNVMeLunExtension lun, UCHAR page, BOOLEAN dbd, BOOLEAN ten, BOOLEAN wce, UCHAR* out)
{
    // Header and descriptor bytes not written below must read as zero. The largest answer is the
    // ten-byte form with descriptor and all pages: 8 + 8 + 20 + 12 + 40 + 12 = 100 bytes, so
    // NVME_MODE_DATA_SIZE may not be smaller. A new page raises that sum.
    memset(out, 0, NVME_MODE_DATA_SIZE);
    ULONG at = SntiModeHeaderLength(ten);
    if (!dbd) {
        ULONGLONG ncap = NVMeNcap(lun);
        // The descriptor has three bytes for the block count, so a larger namespace reports the
        // ceiling: 0x2000000 blocks become 0xFFFFFF instead of being cut to 0.
        ULONG blocks = ncap > 0xFFFFFF ? 0xFFFFFF : (ULONG)ncap;
        ULONG blockSize = NVMeBlockSize(lun);
        out[at + 1] = (UCHAR)(blocks >> 16);
        out[at + 2] = (UCHAR)(blocks >> 8);
        out[at + 3] = (UCHAR)blocks;
        out[at + 5] = (UCHAR)(blockSize >> 16);
        out[at + 6] = (UCHAR)(blockSize >> 8);
        out[at + 7] = (UCHAR)blockSize;
        at += SNTI_BLOCK_DESCRIPTOR_LENGTH;
    }
    // The order of these four tests is the order of the pages in the all-pages answer. The caching
    // page must stay first: SntiModeAllPagesCacheResponse finds the WCE byte by assuming that the
    // page directly follows the header and descriptor.
    if (page == SNTI_MODE_PAGE_CACHING || page == SNTI_MODE_PAGE_ALL) {
        at += SntiModeCachingPage(out + at, wce);
    }
    if (page == SNTI_MODE_PAGE_CONTROL || page == SNTI_MODE_PAGE_ALL) {
        at += SntiModeControlPage(out + at);
    }
    if (page == SNTI_MODE_PAGE_POWER_CONDITION || page == SNTI_MODE_PAGE_ALL) {
        at += SntiModePowerConditionPage(out + at);
    }
    if (page == SNTI_MODE_PAGE_INFO_EXCEPTIONS || page == SNTI_MODE_PAGE_ALL) {
        at += SntiModeInfoExceptionsPage(out + at);
    }
    // The length field does not count itself, hence minus 1 or minus 2. A caching page with
    // descriptor is 4 + 8 + 20 = 32 bytes in the short form and states 31; in the long form it is
    // 36 and states 34.
    ULONG descriptorLength = dbd ? 0 : SNTI_BLOCK_DESCRIPTOR_LENGTH;
    if (ten) {
        SntiPutBe16(out, at - 2);
        SntiPutBe16(out + 6, descriptorLength);
    } else {
        out[0] = (UCHAR)(at - 1);
        out[3] = (UCHAR)descriptorLength;
    }
    return at;
}

// Single-step answer: nothing was prepared at translation, so the page is built here from the CDB
// and the feature value. Bit 0 of DW0 is the cache's enabled state.
static SntiResult SntiModeCachingPageResponse(PVOID srb, PNVMeSrbExtension pSrbExt, PNVMeLunExtension lun,
                                              PNVMe_COMPLETION_QUEUE_ENTRY cqe)
{
    PUCHAR cdb = NVMeSrbGetCdb(srb, NULL);
    BOOLEAN ten = SntiModeSenseIsTen(cdb);
    ULONG total = SntiModeBuild(lun, SNTI_MODE_PAGE_CACHING, SntiModeSenseDbd(cdb), ten, (cqe->DW0 & 1) != 0,
                                pSrbExt->modeData);
    SntiReturnPage(srb, pSrbExt->modeData, total, SntiModeSenseAllocation(cdb));
    NVMeSrbSetSrbStatus(srb, SRB_STATUS_SUCCESS);
    NVMeSrbSetScsiStatus(srb, SCSISTAT_GOOD);
    return SNTI_SEQUENCE_DONE;
}

// All four pages: the fixed part now; WP after the health log, WCE after the cache state.
static SntiResult SntiModeAllPages(PVOID srb, PNVMeSrbExtension pSrbExt, PNVMeLunExtension lun, ULONG allocation,
                                   BOOLEAN dbd, BOOLEAN ten)
{
    PNVMeAdapterExtension pAE = pSrbExt->pNvmeDevExt;
    // WCE is still unknown and goes in as clear. The page waits in `modeData`, where the health
    // step adds WP before anything is copied to the request.
    ULONG total = SntiModeBuild(lun, SNTI_MODE_PAGE_ALL, dbd, ten, FALSE, pSrbExt->modeData);
    // The buffer is cleared over this whole length, though less may be returned. With a six-byte
    // CDB, descriptor and 192 bytes allowed by both limits, 192 bytes are cleared and the transfer
    // length becomes 96.
    ULONG effective = SntiMin(allocation, SntiBufferLength(srb));
    if (effective != 0) {
        memset(NVMeSrbGetDataBuffer(srb), 0, effective);
    }
    pSrbExt->completionRoutine = SntiCompletionCallback;
    pSrbExt->dataBufferSize = SNTI_LOG_BUFFER_SIZE;
    // The log needs memory of its own, as the request's buffer is reserved for the mode pages.
    // Setting `pDataBuffer` is also what makes SntiBuildGetHealthLog use it.
    pSrbExt->pDataBuffer = NVMeAllocateMem(pAE, SNTI_LOG_BUFFER_SIZE, 0);
    if (pSrbExt->pDataBuffer == NULL) {
        return SntiRefuseInternal(srb);
    }
    if (!SntiBuildGetHealthLog(pSrbExt, lun)) {
        // No command will be issued, so no completion step would give the buffer back.
        SntiFreeDataBuffer(pSrbExt);
        return SntiRefuseInternal(srb);
    }
    pSrbExt->modeSenseStep = SNTI_MODE_SENSE_HEALTH_READ;
    // This length must survive until the completion steps. The health step uses it as its copy
    // size, so it is bounded here by both the built page and the request's buffer.
    NVMeSrbSetDataTransferLength(srb, SntiMin(total, effective));
    return SNTI_COMMAND_BUILT;
}

// SntiModeBuild adds nothing for a code it does not know and would return a bare header, so
// unknown pages have to be stopped by this test first.
static BOOLEAN SntiModePageKnown(UCHAR page)
{
    return page == SNTI_MODE_PAGE_CACHING || page == SNTI_MODE_PAGE_CONTROL || page == SNTI_MODE_PAGE_POWER_CONDITION ||
           page == SNTI_MODE_PAGE_INFO_EXCEPTIONS || page == SNTI_MODE_PAGE_ALL;
}

// Ends in one of three ways: the answer at once, one Get Features for the caching page, or the
// sequence of SntiModeAllPages. Get Features is sent only if `volatileWriteCache` says there is a
// cache; its completion comes back through SntiTranslateModeSenseResponse.
SntiResult SntiTranslateModeSense(PVOID srb, BOOLEAN volatileWriteCache)
{
    PNVMeSrbExtension pSrbExt = (PNVMeSrbExtension)NVMeSrbGetSrbExtension(srb);
    PUCHAR cdb = NVMeSrbGetCdb(srb, NULL);
    BOOLEAN ten = SntiModeSenseIsTen(cdb);
    BOOLEAN dbd = SntiModeSenseDbd(cdb);
    // Both fields share byte 2: 0xC8 is page control 3 with page 08h and is refused for the saved
    // values, although the page itself is known.
    UCHAR pc = cdb[2] >> 6;
    UCHAR page = cdb[2] & 0x3F;
    ULONG allocation = SntiModeSenseAllocation(cdb);
    memset(pSrbExt->modeData, 0, sizeof(pSrbExt->modeData));
    pSrbExt->completionRoutine = NULL;
    // The command itself is known: the host is told which field it cannot have (ASC 20h would tell it
    // MODE SENSE is not supported at all, and it would stop asking for the pages it can have).
    if (pc == SNTI_PC_SAVED) {
        SntiRefuse(srb, SCSI_SENSE_ILLEGAL_REQUEST, SNTI_ASC_SAVING_NOT_SUPPORTED, 0);
        return SNTI_CHECK_CONDITION;
    }
    if (!SntiModePageKnown(page)) {
        SntiRefuse(srb, SCSI_SENSE_ILLEGAL_REQUEST, SCSI_ADSENSE_INVALID_CDB, 0);
        return SNTI_CHECK_CONDITION;
    }
    PNVMeLunExtension lun = NULL;
    if (!SntiLookupNamespace(srb, pSrbExt, &lun)) {
        return SNTI_CHECK_CONDITION;
    }
    // Tested before the caching page because this path reads the cache state itself, as its second
    // step.
    if (page == SNTI_MODE_PAGE_ALL) {
        return SntiModeAllPages(srb, pSrbExt, lun, allocation, dbd, ten);
    }
    if (page == SNTI_MODE_PAGE_CACHING && volatileWriteCache) {
        SntiBuildGetFeatures(pSrbExt, NVME_FEAT_VOLATILE_WRITE_CACHE, 0);
        pSrbExt->completionRoutine = SntiCompletionCallback;
        return SNTI_COMMAND_BUILT;
    }
    // WCE clear is correct for whatever arrives here: either the page has no such bit, or it is
    // the caching page of a device without a volatile cache.
    ULONG total = SntiModeBuild(lun, page, dbd, ten, FALSE, pSrbExt->modeData);
    SntiReturnPage(srb, pSrbExt->modeData, total, allocation);
    NVMeSrbSetSrbStatus(srb, SRB_STATUS_SUCCESS);
    return SNTI_COMPLETED;
}

// All pages, after the health log: WP from the critical warning, then the cache state if there is one.
static SntiResult SntiModeAllPagesHealthResponse(PVOID srb, PNVMeSrbExtension pSrbExt, PNVMeLunExtension lun)
{
    PNVMeAdapterExtension pAE = pSrbExt->pNvmeDevExt;
    BOOLEAN ten = SntiModeSenseIsTen(NVMeSrbGetCdb(srb, NULL));
    const UCHAR* health = (const UCHAR*)pSrbExt->pDataBuffer;
    // Must run before the buffer is freed below. The warning is in byte 0 of the log; WP goes into
    // byte 3 of the ten-byte header or byte 2 of the six-byte one.
    if (health != NULL && (health[0] & SNTI_CRITICAL_WARNING_READ_ONLY)) {
        pSrbExt->modeData[SntiModeDeviceSpecific(ten)] |= SNTI_MODE_WP;
        SntiPrint("SntiTranslateModeSenseResponse: <Info> Device is in Read Only mode\n");
        // Stays set on the namespace after this request ends; this step does not clear it when the
        // warning is absent.
        lun->readOnly = 1;
    }
    SntiFreeDataBuffer(pSrbExt);
    ULONG transfer = NVMeSrbGetDataTransferLength(srb);
    if (transfer != 0) {
        // First point at which page data reaches the request. The copy has to follow the WP change
        // above; the cache step afterwards alters just one byte in place.
        memcpy(NVMeSrbGetDataBuffer(srb), pSrbExt->modeData, transfer);
    }
    // Without a volatile cache the WCE bit built as clear is already final, so the second command
    // is skipped.
    if ((pAE->identifyController[IDCTL_VWC] & 1) == 0) {
        NVMeSrbSetSrbStatus(srb, SRB_STATUS_SUCCESS);
        NVMeSrbSetScsiStatus(srb, SCSISTAT_GOOD);
        return SNTI_COMPLETED;
    }
    SntiBuildGetFeatures(pSrbExt, NVME_FEAT_VOLATILE_WRITE_CACHE, 0);
    // Set before the submission because the next completion chooses its handler by this value;
    // left as it was, it would run the health step again.
    pSrbExt->modeSenseStep = SNTI_MODE_SENSE_CACHE_READ;
    return SntiSubmitNextCommand(pSrbExt, FALSE);
}

// All pages, after the cache state: WCE of the caching page, where the returned data reaches it.
static SntiResult SntiModeAllPagesCacheResponse(PVOID srb, PNVMe_COMPLETION_QUEUE_ENTRY cqe)
{
    PUCHAR cdb = NVMeSrbGetCdb(srb, NULL);
    BOOLEAN ten = SntiModeSenseIsTen(cdb);
    // Byte 2 of the caching page, the first page after header and descriptor. Six-byte form with
    // descriptor: 4 + 8 + 2 = 14; ten-byte form without: 8 + 0 + 2 = 10.
    ULONG at = SntiModeHeaderLength(ten) + (SntiModeSenseDbd(cdb) ? 0 : SNTI_BLOCK_DESCRIPTOR_LENGTH) + 2;
    // A short allocation may end before this byte. With 4 bytes returned, offset 14 lies outside
    // and the answer is left as it is.
    if (at < NVMeSrbGetDataTransferLength(srb)) {
        PUCHAR data = (PUCHAR)NVMeSrbGetDataBuffer(srb);
        data[at] = (UCHAR)((data[at] & ~SNTI_CACHING_WCE) | ((cqe->DW0 & 1) ? SNTI_CACHING_WCE : 0));
    }
    NVMeSrbSetSrbStatus(srb, SRB_STATUS_SUCCESS);
    NVMeSrbSetScsiStatus(srb, SCSISTAT_GOOD);
    return SNTI_COMPLETED;
}

// Picks the step from the page code, read again from the CDB, and for all pages also from
// `modeSenseStep`. The step value means nothing for the caching page, which is finished after one
// command.
SntiResult SntiTranslateModeSenseResponse(PVOID srb, PNVMe_COMPLETION_QUEUE_ENTRY cqe)
{
    PNVMeSrbExtension pSrbExt = (PNVMeSrbExtension)NVMeSrbGetSrbExtension(srb);
    PNVMeLunExtension lun = NULL;
    if (!SntiLookupNamespace(srb, pSrbExt, &lun)) {
        return SNTI_SEQUENCE_FAILED;
    }
    UCHAR page = NVMeSrbGetCdb(srb, NULL)[2] & 0x3F;
    if (page == SNTI_MODE_PAGE_CACHING) {
        return SntiModeCachingPageResponse(srb, pSrbExt, lun, cqe);
    }
    if (page == SNTI_MODE_PAGE_ALL && pSrbExt->modeSenseStep == SNTI_MODE_SENSE_HEALTH_READ) {
        return SntiModeAllPagesHealthResponse(srb, pSrbExt, lun);
    }
    if (page == SNTI_MODE_PAGE_ALL && pSrbExt->modeSenseStep == SNTI_MODE_SENSE_CACHE_READ) {
        return SntiModeAllPagesCacheResponse(srb, cqe);
    }
    // SntiTranslateModeSense issues commands for the caching page and for all pages alone, so a
    // completion with another page or step breaks that rule. The request is failed with no data.
    ASSERT(FALSE);
    SntiSetSenseData(srb, SCSISTAT_CHECK_CONDITION, SCSI_SENSE_ILLEGAL_REQUEST, 0, 0);
    NVMeSrbSetSrbStatus(srb, (UCHAR)(SRB_STATUS_ERROR | (NVMeSrbGetSrbStatus(srb) & SRB_STATUS_AUTOSENSE_VALID)));
    NVMeSrbSetDataTransferLength(srb, 0);
    return SNTI_SEQUENCE_FAILED;
}

// ---- MODE SELECT ---------------------------------------------------------------------------------
// The first mode page of the parameter list; the header and the page's first two bytes must lie inside
// both the list and the buffer that carries it.
static SntiResult SntiApplyModeSelectPage(PVOID srb, PNVMeSrbExtension pSrbExt, BOOLEAN ten, ULONG listLength,
                                          BOOLEAN volatileWriteCache)
{
    const UCHAR* list = (const UCHAR*)NVMeSrbGetDataBuffer(srb);
    // The CDB may claim more than the buffer holds, so the smaller length rules. A length below
    // the header size, zero included, is refused before a byte of the list is read.
    ULONG length = SntiMin(listLength, SntiBufferLength(srb));
    ULONG header = SntiModeHeaderLength(ten);
    if (length < header) {
        return SntiRefuseField(srb, SCSI_ADSENSE_INVALID_FIELD_PARAMETER_LIST);
    }
    // Block descriptors are skipped by the length the list gives, not interpreted. In the short
    // form with an 8-byte descriptor the page starts at 4 + 8 = 12. The length comes from the
    // host, hence the test that follows.
    ULONG at = header + (ten ? SntiBe16(list + 6) : list[3]);
    if (at + 2 > length) {
        return SntiRefuseField(srb, SCSI_ADSENSE_INVALID_FIELD_PARAMETER_LIST);
    }
    UCHAR page = list[at] & 0x3F;
    // The full 20 bytes must be present. A shorter caching page matches none of the branches and
    // reaches the refusal at the end.
    if (page == SNTI_MODE_PAGE_CACHING && at + SNTI_CACHING_PAGE_LENGTH <= length) {
        // With no cache there is nothing to switch: the page is accepted whatever its WCE bit
        // says, and no command is sent.
        if (!volatileWriteCache) {
            NVMeSrbSetSrbStatus(srb, SRB_STATUS_SUCCESS);
            return SNTI_COMPLETED;
        }
        // WCE is bit 2 in the SCSI page but bit 0 in the NVMe feature, so it is converted rather
        // than passed on.
        ULONG wce = (list[at + 2] & SNTI_CACHING_WCE) ? 1 : 0;
        SntiBuildSetFeatures(pSrbExt, NVME_FEAT_VOLATILE_WRITE_CACHE, wce, 0);
        return SNTI_COMMAND_BUILT;
    }
    // These pages are accepted without effect: their values are neither stored nor sent to the
    // controller.
    if (page == SNTI_MODE_PAGE_CONTROL ||
        (page == SNTI_MODE_PAGE_POWER_CONDITION && at + SNTI_POWER_CONDITION_PAGE_LENGTH <= length)) {
        NVMeSrbSetSrbStatus(srb, SRB_STATUS_SUCCESS);
        return SNTI_COMPLETED;
    }
    return SntiRefuseField(srb, SCSI_ADSENSE_INVALID_CDB);
}

SntiResult SntiTranslateModeSelect(PVOID srb, BOOLEAN volatileWriteCache)
{
    PNVMeSrbExtension pSrbExt = (PNVMeSrbExtension)NVMeSrbGetSrbExtension(srb);
    PUCHAR cdb = NVMeSrbGetCdb(srb, NULL);
    BOOLEAN ten = cdb[0] == SCSIOP_MODE_SELECT10;
    ULONG listLength = ten ? SntiBe16(cdb + 7) : cdb[4];
    pSrbExt->completionRoutine = NULL;
    // An empty parameter list is no error in SCSI. It is answered before the namespace lookup, so
    // it succeeds even where no namespace is found.
    if (listLength == 0) {
        NVMeSrbSetDataTransferLength(srb, 0);
        NVMeSrbSetSrbStatus(srb, SRB_STATUS_SUCCESS);
        NVMeSrbSetScsiStatus(srb, SCSISTAT_GOOD);
        return SNTI_COMPLETED;
    }
    PNVMeLunExtension lun = NULL;
    if (!SntiLookupNamespace(srb, pSrbExt, &lun)) {
        return SNTI_CHECK_CONDITION;
    }
    return SntiApplyModeSelectPage(srb, pSrbExt, ten, listLength, volatileWriteCache);
}

// ---- LOG SENSE -----------------------------------------------------------------------------------
SntiResult SntiTranslateLogSense(PVOID srb)
{
    PNVMeSrbExtension pSrbExt = (PNVMeSrbExtension)NVMeSrbGetSrbExtension(srb);
    PUCHAR cdb = NVMeSrbGetCdb(srb, NULL);
    UCHAR pc = cdb[2] >> 6;
    UCHAR page = cdb[2] & 0x3F;
    ULONG allocation = SntiBe16(cdb + 7);
    NVMeSrbSetSrbStatus(srb, SRB_STATUS_SUCCESS);
    pSrbExt->completionRoutine = SntiCompletionCallback;
    BOOLEAN known = page == SNTI_LOG_PAGE_SUPPORTED || page == SNTI_LOG_PAGE_TEMPERATURE ||
                    page == SNTI_LOG_PAGE_INFO_EXCEPTIONS;
    // Bit 0 of byte 1 asks to save parameters, which is refused like any page control other than
    // cumulative values. Byte 2 of 0x4D passes: page control 1, page 0Dh.
    if ((cdb[1] & 1) || pc != SNTI_LOG_PC_CUMULATIVE || !known) {
        return SntiRefuseField(srb, SCSI_ADSENSE_INVALID_CDB);
    }
    if (page == SNTI_LOG_PAGE_SUPPORTED) {
        static const UCHAR kPage[7] = {0x00, 0x00, 0x00, 0x03, 0x00, 0x0D, 0x2F};
        // The list must agree with the codes accepted in `known`: a page added there needs its
        // code here and a higher count in byte 3. No command follows, so the completion routine is
        // taken back.
        SntiReturnPage(srb, kPage, sizeof(kPage), allocation);
        pSrbExt->completionRoutine = NULL;
        return SNTI_COMPLETED;
    }
    if (page == SNTI_LOG_PAGE_TEMPERATURE) {
        // The frame waits in the extension until both temperatures are known.
        static const UCHAR kFrame[SNTI_TEMPERATURE_PAGE_LENGTH] = {0x0D, 0, 0, 0x0C, 0, 0, 0x03, 0x02,
                                                                   0,    0, 0, 0x01, 0x03, 0x02, 0, 0};
        memcpy(pSrbExt->modeData, kFrame, sizeof(kFrame));
        NVMeSrbSetSrbStatus(srb, SRB_STATUS_PENDING);
    }
    pSrbExt->dataBufferSize = SNTI_LOG_BUFFER_SIZE;
    // The log is raw material, not the answer, and must not land in the request's buffer. The
    // completion step reads the temperature from here and then frees it.
    pSrbExt->pDataBuffer = NVMeAllocateDataBuffer(pSrbExt, SNTI_LOG_BUFFER_SIZE);
    if (pSrbExt->pDataBuffer == NULL) {
        return SntiRefuseInternal(srb);
    }
    PNVMeLunExtension lun = NULL;
    // A namespace that is not found is no refusal here, unlike in MODE SENSE: with `lun` still
    // NULL the log of the whole controller is requested.
    SntiGetLunExtension(pSrbExt, &lun);
    if (!SntiBuildGetHealthLog(pSrbExt, lun)) {
        SntiFreeDataBuffer(pSrbExt);
        return SntiRefuseInternal(srb);
    }
    return SNTI_COMMAND_BUILT;
}

// Composite temperature of the health log (bytes 1-2, kelvin).
static ULONG SntiCompositeKelvin(PNVMeSrbExtension pSrbExt)
{
    // Valid only while the buffer is held, so callers read the temperature before they free it.
    // Without a buffer the result is 0.
    const UCHAR* health = (const UCHAR*)pSrbExt->pDataBuffer;
    return health != NULL ? NVMeLe16(health + 1) : 0;
}

// Runs twice for a request. The opcode still in the extension tells which command has finished:
// the log page gives the current temperature and starts Get Features, whose completion gives the
// threshold and sends the page.
static SntiResult SntiTemperaturePageResponse(PVOID srb, PNVMeSrbExtension pSrbExt, PNVMe_COMPLETION_QUEUE_ENTRY cqe)
{
    ULONG allocation = SntiBe16(NVMeSrbGetCdb(srb, NULL) + 7);
    if (pSrbExt->command.OPC == NVME_ADMIN_GET_LOG_PAGE) {
        // The low byte is enough: 300 K is 0x12C, low byte 44, and 44 - 17 = 27 degrees. 268 K
        // gives 12 - 17 = -5, stored as 0xFB.
        pSrbExt->modeData[9] = (UCHAR)((SntiCompositeKelvin(pSrbExt) & 0xFF) - SNTI_KELVIN_LOW_BYTE_OFFSET);
        SntiFreeDataBuffer(pSrbExt);
        SntiBuildGetFeatures(pSrbExt, NVME_FEAT_TEMPERATURE_THRESHOLD, 0);
        return SntiSubmitNextCommand(pSrbExt, FALSE);
    }
    if (pSrbExt->command.OPC == NVME_ADMIN_GET_FEATURES) {
        // Same conversion for the threshold: 343 K is 0x157, low byte 87, and 87 - 17 = 70
        // degrees.
        pSrbExt->modeData[15] = (UCHAR)((cqe->DW0 & 0xFF) - SNTI_KELVIN_LOW_BYTE_OFFSET);
        SntiReturnPage(srb, pSrbExt->modeData, SNTI_TEMPERATURE_PAGE_LENGTH, allocation);
        NVMeSrbSetSrbStatus(srb, SRB_STATUS_SUCCESS);
        return SNTI_SEQUENCE_DONE;
    }
    ASSERT(FALSE);
    NVMeSrbSetSrbStatus(srb, SRB_STATUS_ERROR);
    NVMeSrbSetDataTransferLength(srb, 0);
    return SNTI_SEQUENCE_FAILED;
}

SntiResult SntiTranslateLogSenseResponse(PVOID srb, PNVMe_COMPLETION_QUEUE_ENTRY cqe)
{
    PNVMeSrbExtension pSrbExt = (PNVMeSrbExtension)NVMeSrbGetSrbExtension(srb);
    PUCHAR cdb = NVMeSrbGetCdb(srb, NULL);
    UCHAR page = cdb[2] & 0x3F;
    if (page == SNTI_LOG_PAGE_INFO_EXCEPTIONS) {
        // Converted to signed before the subtraction so that temperatures under 273 K become
        // negative instead of wrapping: 310 K gives 37, 268 K gives -5. Byte 10 of the page keeps
        // the low eight bits.
        LONG celsius = (LONG)SntiCompositeKelvin(pSrbExt) - SNTI_KELVIN_OFFSET;
        // Freed in place: the one DPC object of the adapter cannot carry every request's buffer.
        SntiFreeDataBuffer(pSrbExt);
        UCHAR data[SNTI_INFO_EXCEPTIONS_LOG_LENGTH] = {0x2F, 0, 0, 0x08, 0, 0, 0x23, 0x04, 0, 0, 0, 0};
        data[10] = (UCHAR)celsius;
        SntiReturnPage(srb, data, sizeof(data), SntiBe16(cdb + 7));
        NVMeSrbSetSrbStatus(srb, SRB_STATUS_SUCCESS);
        return SNTI_SEQUENCE_DONE;
    }
    if (page == SNTI_LOG_PAGE_TEMPERATURE) {
        return SntiTemperaturePageResponse(srb, pSrbExt, cqe);
    }
    return SNTI_SEQUENCE_FAILED;
}

// ---- START STOP UNIT -----------------------------------------------------------------------------
// The power step: Set Features (power state 0), nothing (LU_CONTROL) or a refusal.
static SntiResult SntiBuildPowerConditionCommand(PNVMeSrbExtension pSrbExt, UCHAR condition, UCHAR modifier,
                                                 BOOLEAN fromCompletion)
{
    PVOID srb = pSrbExt->pSrb;
    // Condition and modifier are checked as a pair: idle takes modifiers 0 to 2, standby 0 and 1,
    // start-valid and active just 0. Each accepted pair leads to the same command.
    BOOLEAN setPowerState = (condition == SNTI_POWER_START_VALID && modifier == 0) ||
                            (condition == SNTI_POWER_ACTIVE && modifier == 0) ||
                            (condition == SNTI_POWER_IDLE && modifier <= 2) ||
                            (condition == SNTI_POWER_STANDBY && modifier <= 1);
    if (setPowerState) {
        SntiBuildSetFeatures(pSrbExt, NVME_FEAT_POWER_MANAGEMENT, 0, 0);
        return SNTI_COMMAND_BUILT;
    }
    // Nothing to send, so the step ends here. The result depends on the caller: the build path
    // expects SNTI_COMPLETED, a completion step SNTI_SEQUENCE_DONE.
    if (condition == SNTI_POWER_LU_CONTROL) {
        NVMeSrbSetSrbStatus(srb, SRB_STATUS_SUCCESS);
        return fromCompletion ? SNTI_SEQUENCE_DONE : SNTI_COMPLETED;
    }
    return SntiRefuseField(srb, SCSI_ADSENSE_INVALID_CDB);
}

SntiResult SntiTranslateStartStopUnit(PVOID srb)
{
    PNVMeSrbExtension pSrbExt = (PNVMeSrbExtension)NVMeSrbGetSrbExtension(srb);
    PUCHAR cdb = NVMeSrbGetCdb(srb, NULL);
    NVMeSrbSetSrbStatus(srb, SRB_STATUS_PENDING);
    pSrbExt->completionRoutine = NULL;
    // Bit 0 of byte 1 asks for an answer before the work is done, which is not offered.
    if (cdb[1] & 1) {
        return SntiRefuseField(srb, SCSI_ADSENSE_INVALID_CDB);
    }
    // Bit 2 is NO_FLUSH: the power step is then the whole request. Byte 4 of 0x34 means condition
    // 3, standby, without a flush. Otherwise the flush goes first and
    // SntiTranslateStartStopResponse does the power step after it.
    if (cdb[4] & 0x04) {
        return SntiBuildPowerConditionCommand(pSrbExt, cdb[4] >> 4, cdb[3] & 0xF, FALSE);
    }
    PNVMeLunExtension lun = NULL;
    if (!SntiLookupNamespace(srb, pSrbExt, &lun)) {
        return SNTI_CHECK_CONDITION;
    }
    if (SntiRefuseLostCache(pSrbExt->pNvmeDevExt, srb) != SNTI_COMMAND_BUILT) {
        return SNTI_CHECK_CONDITION;  // its flush could not make the lost writes stable either
    }
    // Flush is an I/O command, so unlike the other commands built in this file it is marked for an
    // I/O queue.
    SntiClearCommand(pSrbExt, NVME_IO_FLUSH, FALSE);
    pSrbExt->command.NSID = lun->namespaceId;
    pSrbExt->completionRoutine = SntiCompletionCallback;
    return SNTI_COMMAND_BUILT;
}

SntiResult SntiTranslateStartStopResponse(PNVMeSrbExtension pSrbExt)
{
    PVOID srb = pSrbExt->pSrb;
    PUCHAR cdb = NVMeSrbGetCdb(srb, NULL);
    // Condition and modifier are judged only now on this path, so a request with an unsupported
    // condition, such as 5, is refused after its flush has already run.
    SntiResult step = SntiBuildPowerConditionCommand(pSrbExt, cdb[4] >> 4, cdb[3] & 0xF, TRUE);
    // The power command is the last of the sequence. The routine must be cleared before the
    // submission, or its completion would enter this step again and send another one.
    pSrbExt->completionRoutine = NULL;
    if (step == SNTI_CHECK_CONDITION) {
        // SntiRefuse left INVALID_REQUEST; after a completed flush the status becomes ERROR, and
        // only the flag for valid sense data is kept.
        NVMeSrbSetSrbStatus(srb, (UCHAR)(SRB_STATUS_ERROR | (NVMeSrbGetSrbStatus(srb) & SRB_STATUS_AUTOSENSE_VALID)));
        return SNTI_SEQUENCE_FAILED;
    }
    if (step == SNTI_COMMAND_BUILT) {
        return SntiSubmitNextCommand(pSrbExt, FALSE);
    }
    return step;
}

// ---- WRITE BUFFER ----------------------------------------------------------------------------------
static void SntiBuildFirmwareCommit(PNVMeSrbExtension pSrbExt, UCHAR bufferId)
{
    SntiClearCommand(pSrbExt, NVME_ADMIN_FIRMWARE_COMMIT, TRUE);
    // The slot occupies bits 2:0 and the action bits 5:3: buffer ID 2 gives 0x0A. The ID must
    // already be limited to 7.
    pSrbExt->command.CDW10 = (ULONG)bufferId | SNTI_COMMIT_ACTION_REPLACE;
    NVMeSrbSetSrbStatus(pSrbExt->pSrb, SRB_STATUS_PENDING);
}

// Both numbers are in dwords, and `numd` is zero-based. The image comes from the request's own
// buffer; FALSE means that no data pointer could be made for it.
static BOOLEAN SntiBuildFirmwareDownload(PNVMeSrbExtension pSrbExt, ULONG numd, ULONG offsetDwords)
{
    SntiClearCommand(pSrbExt, NVME_ADMIN_FIRMWARE_DOWNLOAD, TRUE);
    pSrbExt->command.CDW10 = numd;
    pSrbExt->command.CDW11 = offsetDwords;
    NVMeSrbSetSrbStatus(pSrbExt->pSrb, SRB_STATUS_PENDING);
    return SntiBuildDataPointer(pSrbExt->pSrb, pSrbExt);
}

// Three modes are served: 05h downloads and then commits, 0Eh only downloads, 0Fh only commits.
// Offset and length are checked for the downloads alone, since the commit does not use them.
SntiResult SntiTranslateWriteBuffer(PVOID srb)
{
    PNVMeSrbExtension pSrbExt = (PNVMeSrbExtension)NVMeSrbGetSrbExtension(srb);
    PUCHAR cdb = NVMeSrbGetCdb(srb, NULL);
    UCHAR mode = cdb[1] & 0x1F;
    UCHAR bufferId = cdb[2];
    ULONG offset = SntiBe24(cdb + 3);
    ULONG length = SntiBe24(cdb + 6);
    pSrbExt->completionRoutine = SntiCompletionCallback;
    BOOLEAN download = mode == SNTI_WB_DOWNLOAD_SAVE || mode == SNTI_WB_DOWNLOAD_OFFSETS_DEFER;
    // An ID above 7 would spill into the commit action; a download must be whole dwords of the buffer.
    if ((!download && mode != SNTI_WB_ACTIVATE_DEFERRED) || bufferId > SNTI_WB_MAX_BUFFER_ID ||
        (download && (length == 0 || (length & 3) != 0 || (offset & 3) != 0 || length > SntiBufferLength(srb)))) {
        return SntiRefuseField(srb, SCSI_ADSENSE_INVALID_CDB);
    }
    if (!download) {
        SntiBuildFirmwareCommit(pSrbExt, bufferId);
        // A commit is a single command with no step after it.
        pSrbExt->completionRoutine = NULL;
        return SNTI_COMMAND_BUILT;
    }
    // The buffer may be larger than the CDB's length; the request is brought down to the bytes the
    // command names.
    NVMeSrbSetDataTransferLength(srb, length);
    // A length of 4096 at offset 8192 gives NUMD 1023 and a dword offset of 2048. The checks above
    // guarantee at least 4 bytes, so the minus 1 cannot wrap.
    if (!SntiBuildFirmwareDownload(pSrbExt, length / 4 - 1, offset / 4)) {
        // Leaves no half-built download in the extension of a refused request.
        memset(&pSrbExt->command, 0, sizeof(pSrbExt->command));
        return SntiRefuseField(srb, SCSI_ADSENSE_INVALID_CDB);
    }
    return SNTI_COMMAND_BUILT;
}

// Progress is read from the opcode of the finished command. Mode 05h passes through twice, first
// after the download and then after the commit; the deferred modes are done after their one
// command.
SntiResult SntiTranslateWriteBufferResponse(PNVMeSrbExtension pSrbExt)
{
    PVOID srb = pSrbExt->pSrb;
    PUCHAR cdb = NVMeSrbGetCdb(srb, NULL);
    UCHAR mode = cdb[1] & 0x1F;
    if (mode == SNTI_WB_DOWNLOAD_OFFSETS_DEFER || mode == SNTI_WB_ACTIVATE_DEFERRED) {
        NVMeSrbSetSrbStatus(srb, SRB_STATUS_SUCCESS);
        return SNTI_SEQUENCE_DONE;
    }
    if (mode == SNTI_WB_DOWNLOAD_SAVE && pSrbExt->command.OPC == NVME_ADMIN_FIRMWARE_DOWNLOAD) {
        // The buffer ID is taken from the CDB again without a test, as the translation already
        // refused values above 7.
        SntiBuildFirmwareCommit(pSrbExt, cdb[2]);
        return SntiSubmitNextCommand(pSrbExt, FALSE);
    }
    if (mode == SNTI_WB_DOWNLOAD_SAVE && pSrbExt->command.OPC == NVME_ADMIN_FIRMWARE_COMMIT) {
        NVMeSrbSetSrbStatus(srb, SRB_STATUS_SUCCESS);
        return SNTI_SEQUENCE_DONE;
    }
    ASSERT(mode != SNTI_WB_DOWNLOAD_SAVE);
    NVMeSrbSetSrbStatus(srb, SRB_STATUS_ERROR);
    return SNTI_SEQUENCE_FAILED;
}

// ---- REQUEST SENSE ---------------------------------------------------------------------------------
SntiResult SntiTranslateRequestSense(PVOID srb)
{
    PNVMeSrbExtension pSrbExt = (PNVMeSrbExtension)NVMeSrbGetSrbExtension(srb);
    PUCHAR cdb = NVMeSrbGetCdb(srb, NULL);
    ULONG allocation = cdb[4];
    NVMeSrbSetSrbStatus(srb, SRB_STATUS_SUCCESS);
    pSrbExt->completionRoutine = NULL;
    // No sense is kept between requests: the answer is always NO SENSE.
    UCHAR sense[SNTI_FIXED_SENSE_LENGTH];
    // A zero sense key is NO SENSE, so the clearing already supplies the answer; only the format
    // code and the fixed form's length are filled in.
    memset(sense, 0, sizeof(sense));
    ULONG length;
    // Bit 0 of byte 1 selects descriptor format.
    if (cdb[1] & 1) {
        SntiPrint("SntiTranslateRequestSense: Desc Fmt buffer@ 0x%p, len=%d\n", NVMeSrbGetDataBuffer(srb), allocation);
        sense[0] = SNTI_SENSE_DESCRIPTOR_CURRENT;
        length = SNTI_DESCRIPTOR_SENSE_LENGTH;
    } else {
        SntiPrint("SntiTranslateRequestSense: Fixed Fmt buffer@ 0x%p, len=%d\n", NVMeSrbGetDataBuffer(srb), allocation);
        sense[0] = SCSI_SENSE_ERRORCODE_FIXED_CURRENT;
        // Additional length, counted from byte 8: 18 - 8 = 10.
        sense[7] = 0x0A;
        length = SNTI_FIXED_SENSE_LENGTH;
    }
    // A host that allows 252 bytes gets the 18 of the fixed form; one that allows 8 gets the first
    // 8.
    SntiReturnPage(srb, sense, length, allocation);
    return SNTI_COMPLETED;
}
