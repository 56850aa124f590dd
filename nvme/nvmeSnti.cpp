// SCSI-to-NVMe translation: the dispatcher, sense data, identification and capacity answers, the data
// commands and the completion status mapping.
#include "nvmeSnti.h"

#define SntiPrint NVMePrint

static const char kHexDigits[] = "0123456789ABCDEF";

// ---- request accessors -------------------------------------------------------------------------
PUCHAR NVMeSrbGetCdb(PVOID srb, PULONG cdbLength)
{
    PCDB cdb = SrbGetCdb(srb);
    // Without a CDB the length is reported as 0 and the result is NULL, so callers that may see
    // other kinds of request must test the pointer before reading the opcode.
    if (cdbLength != NULL) {
        *cdbLength = cdb != NULL ? SrbGetCdbLength(srb) : 0;
    }
    return cdb != NULL ? cdb->AsByte : NULL;
}
ULONG NVMeSrbGetFunction(PVOID srb) { return SrbGetSrbFunction(srb); }
UCHAR NVMeSrbGetPathId(PVOID srb)
{
    UCHAR path, target, lun;
    SrbGetPathTargetLun(srb, &path, &target, &lun);
    return path;
}
UCHAR NVMeSrbGetTargetId(PVOID srb)
{
    UCHAR path, target, lun;
    SrbGetPathTargetLun(srb, &path, &target, &lun);
    return target;
}
UCHAR NVMeSrbGetLun(PVOID srb)
{
    UCHAR path, target, lun;
    SrbGetPathTargetLun(srb, &path, &target, &lun);
    return lun;
}
PVOID NVMeSrbGetDataBuffer(PVOID srb) { return SrbGetDataBuffer(srb); }
ULONG NVMeSrbGetDataTransferLength(PVOID srb) { return SrbGetDataTransferLength(srb); }
void NVMeSrbSetDataTransferLength(PVOID srb, ULONG length) { SrbSetDataTransferLength(srb, length); }
UCHAR NVMeSrbGetSrbStatus(PVOID srb) { return SrbGetSrbStatus(srb); }
void NVMeSrbSetSrbStatus(PVOID srb, UCHAR status) { SrbSetSrbStatus(srb, status); }
UCHAR NVMeSrbGetScsiStatus(PVOID srb) { return SrbGetScsiStatus(srb); }
void NVMeSrbSetScsiStatus(PVOID srb, UCHAR status) { SrbSetScsiStatus(srb, status); }
// A request can come without a sense buffer, so both the pointer and the length must be checked
// before use, as SntiSetSenseData does.
PVOID NVMeSrbGetSenseInfoBuffer(PVOID srb)
{
    PVOID buffer;
    UCHAR length;
    SrbGetSenseInfo(srb, &buffer, &length);
    return buffer;
}
UCHAR NVMeSrbGetSenseInfoBufferLength(PVOID srb)
{
    PVOID buffer;
    UCHAR length;
    SrbGetSenseInfo(srb, &buffer, &length);
    return length;
}
void NVMeSrbSetSenseInfoBufferLength(PVOID srb, UCHAR length) { SrbSetSenseInfoBufferLength(srb, length); }
PVOID NVMeSrbGetSrbExtension(PVOID srb) { return SrbGetMiniportContext(srb); }
ULONG NVMeSrbGetSrbFlags(PVOID srb) { return SrbGetSrbFlags(srb); }

// ---- small helpers ---------------------------------------------------------------------------------
static BOOLEAN SntiAllZero(const UCHAR* p, ULONG n)
{
    for (ULONG i = 0; i < n; i++) {
        if (p[i] != 0) {
            return FALSE;
        }
    }
    return TRUE;
}

// Writes bytes as upper-case hex digits; returns the position after them.
static UCHAR* SntiHex(UCHAR* out, const UCHAR* bytes, ULONG count)
{
    for (ULONG i = 0; i < count; i++) {
        *out++ = (UCHAR)kHexDigits[bytes[i] >> 4];
        *out++ = (UCHAR)kHexDigits[bytes[i] & 0xF];
    }
    return out;
}
// Writes exactly the given number of digits, high digit first, with leading zeros: value 0x1A in 4
// digits gives "001A". Higher digits of a larger value are dropped. Like SntiHex it adds no
// terminator and returns the next free position.
static UCHAR* SntiHexValue(UCHAR* out, ULONGLONG value, ULONG digits)
{
    for (ULONG i = 0; i < digits; i++) {
        out[i] = (UCHAR)kHexDigits[(value >> (4 * (digits - 1 - i))) & 0xF];
    }
    return out + digits;
}

ULONG SntiBufferLength(PVOID srb)
{
    // A request without a data buffer counts as length 0 whatever its transfer length says, so
    // callers can test this one number before they touch the buffer.
    return NVMeSrbGetDataBuffer(srb) != NULL ? NVMeSrbGetDataTransferLength(srb) : 0;
}

// The common refusal: check condition with sense data, invalid request, and no data transferred.
void SntiRefuse(PVOID srb, UCHAR key, UCHAR asc, UCHAR ascq)
{
    BOOLEAN sensed = SntiSetSenseData(srb, SCSISTAT_CHECK_CONDITION, key, asc, ascq);
    // This store replaces the whole status byte, including the autosense flag that
    // SntiSetSenseData has just set, so the flag is added again when sense data was really
    // written.
    NVMeSrbSetSrbStatus(srb, (UCHAR)(SRB_STATUS_INVALID_REQUEST | (sensed ? SRB_STATUS_AUTOSENSE_VALID : 0)));
    NVMeSrbSetDataTransferLength(srb, 0);
}

// ---- sense data ------------------------------------------------------------------------------------
BOOLEAN SntiSetSenseData(PVOID srb, UCHAR scsiStatus, UCHAR senseKey, UCHAR asc, UCHAR ascq)
{
    // Stores the SCSI status and, unless it is GOOD, fixed-format sense data. TRUE means the sense
    // bytes were written; callers that overwrite the SRB status afterwards need that to keep the
    // autosense flag. With no sense buffer, or one that is too small, the SCSI status still stands
    // but nothing else changes.
    NVMeSrbSetScsiStatus(srb, scsiStatus);
    if (scsiStatus == SCSISTAT_GOOD) {
        return FALSE;
    }
    PUCHAR sense = (PUCHAR)NVMeSrbGetSenseInfoBuffer(srb);
    UCHAR senseLength = NVMeSrbGetSenseInfoBufferLength(srb);
    if (sense == NULL || senseLength < SNTI_SENSE_DATA_LENGTH) {
        return FALSE;
    }
    memset(sense, 0, senseLength);
    sense[0] = SCSI_SENSE_ERRORCODE_FIXED_CURRENT;
    sense[2] = (UCHAR)(senseKey & 0xF);
    // Additional sense length: 10 bytes follow byte 7, which makes 18 in all.
    sense[7] = 0x0A;
    sense[12] = asc;
    sense[13] = ascq;
    NVMeSrbSetSenseInfoBufferLength(srb, SNTI_SENSE_DATA_LENGTH);
    // The flag is added to the status already present, so a caller that sets the SRB status before
    // this call keeps it.
    NVMeSrbSetSrbStatus(srb, (UCHAR)(NVMeSrbGetSrbStatus(srb) | SRB_STATUS_AUTOSENSE_VALID));
    return TRUE;
}

// Turns a lookup or translation error code into sense data and an invalid-request status. Unlike
// SntiRefuse it leaves the transfer length as it was, and an unknown code changes nothing in the
// request.
void SntiSetTranslationErrorSense(PVOID srb, ULONG errorCode)
{
    UCHAR key;
    UCHAR asc;
    switch (errorCode) {
    case SNTI_ERR_INTERNAL:
        key = SCSI_SENSE_UNIQUE;
        asc = SCSI_ADSENSE_INTERNAL_TARGET_FAILURE;
        break;
    case SNTI_ERR_INVALID_FIELD:
    case SNTI_ERR_NO_NAMESPACE:
    case SNTI_ERR_INVALID_FIELD2:
        key = SCSI_SENSE_ILLEGAL_REQUEST;
        asc = SCSI_ADSENSE_INVALID_CDB;
        break;
    case SNTI_ERR_INVALID_PARAMETER:
        key = SCSI_SENSE_ILLEGAL_REQUEST;
        asc = SCSI_ADSENSE_INVALID_FIELD_PARAMETER_LIST;
        break;
    default:
        return;
    }
    BOOLEAN sensed = SntiSetSenseData(srb, SCSISTAT_CHECK_CONDITION, key, asc, 0);
    NVMeSrbSetSrbStatus(srb, (UCHAR)(SRB_STATUS_INVALID_REQUEST | (sensed ? SRB_STATUS_AUTOSENSE_VALID : 0)));
}

// ---- namespace lookup and control byte -----------------------------------------------------------
ULONG SntiGetLunExtension(PNVMeSrbExtension pSrbExt, PNVMeLunExtension* lun)
{
    *lun = NULL;
    // Finds the namespace behind the request's address. The output is NULL on every failure and
    // the result is 0 on success. The SRB is not touched, so the caller must turn the error code
    // into sense data, or use SntiLookupNamespace, which does both.
    PVOID srb = pSrbExt->pSrb;
    PNVMeAdapterExtension pAE = pSrbExt->pNvmeDevExt;
    if (srb == NULL || pAE == NULL) {
        return SNTI_ERR_NO_NAMESPACE;
    }
    ULONG lunId = NVMeSrbGetLun(srb);
    // The LUN indexes lunExtensions below, so its range must be checked first. Namespaces answer
    // on path 0 and target 0 alone.
    if (lunId >= NVME_MAX_LUNS || NVMeSrbGetPathId(srb) != 0 || NVMeSrbGetTargetId(srb) != 0) {
        return SNTI_ERR_NO_NAMESPACE;
    }
    PNVMeLunExtension slot = pAE->lunExtensions[lunId];
    // A slot can exist without being visible to the host; such a slot is treated like an empty
    // one.
    if (slot == NULL || slot->slotState != LUN_VISIBLE) {
        return SNTI_ERR_NO_NAMESPACE;
    }
    *lun = slot;
    return 0;
}

// On FALSE the request already holds its sense data and status, so the caller just returns a check
// condition.
BOOLEAN SntiLookupNamespace(PVOID srb, PNVMeSrbExtension pSrbExt, PNVMeLunExtension* lun)
{
    ULONG status = SntiGetLunExtension(pSrbExt, lun);
    if (status != 0) {
        SntiSetTranslationErrorSense(srb, status);
        return FALSE;
    }
    return TRUE;
}

// Position of the control byte of each operation code the driver knows; 0 for unknown codes.
static ULONG SntiControlByteOffset(UCHAR opcode)
{
    // The control byte is the last byte of a CDB, so 6, 10, 12 and 16-byte commands give 5, 9, 11
    // and 15. Position 0 is the operation code itself, which leaves 0 free to mean unknown. Since
    // SntiValidateNacaSetting refuses unknown codes, a new command needs an entry here as well as
    // a case in the dispatcher.
    switch (opcode) {
    case 0x00: case 0x03: case 0x04: case 0x08: case 0x0A: case 0x12: case 0x15: case 0x1A: case 0x1B:
        return 5;
    case 0x25: case 0x28: case 0x2A: case 0x35: case 0x3B: case 0x42: case 0x4D: case 0x55: case 0x5A:
    case 0x5E: case 0x5F:
        return 9;
    case 0xA0: case 0xA2: case 0xA8: case 0xAA: case 0xB5:
        return 11;
    case 0x88: case 0x8A: case 0x91: case 0x9E:
        return 15;
    default:
        return 0;
    }
}

// The first gate for a translated command: the opcode must be known, the CDB long enough and the
// NACA bit clear. It returns 0 when the command may go on; otherwise the refusal is already in the
// SRB. The CDB must exist, as its first byte is read at once.
SntiResult SntiValidateNacaSetting(PNVMeAdapterExtension pAE, PVOID srb)
{
    UNREFERENCED_PARAMETER(pAE);
    ULONG cdbLength = 0;
    PUCHAR cdb = NVMeSrbGetCdb(srb, &cdbLength);
    UCHAR opcode = cdb[0];
    ULONG offset = SntiControlByteOffset(opcode);
    if (offset == 0) {
        SntiPrint("SntiValidateNacaSetting: Invalid SCSI Op code: 0x%x\n", opcode);
        SntiRefuse(srb, SCSI_SENSE_ILLEGAL_REQUEST, SCSI_ADSENSE_ILLEGAL_COMMAND, 0);
        return SNTI_UNSUPPORTED;
    }
    // A CDB shorter than its operation code needs has no control byte where we look: refuse it.
    if (cdbLength != 0 && offset >= cdbLength) {
        SntiRefuse(srb, SCSI_SENSE_ILLEGAL_REQUEST, SCSI_ADSENSE_INVALID_CDB, 0);
        return SNTI_CHECK_CONDITION;
    }
    UCHAR control = cdb[offset];
    if (control & 0x04) {
        SntiPrint("SntiValidateNacaSetting: Invalid CDB. Naca is set. OpCode: 0x%x    Control: 0x%x\n", opcode,
                  control);
        SntiRefuse(srb, SCSI_SENSE_ILLEGAL_REQUEST, SCSI_ADSENSE_INVALID_CDB, 0);
        return SNTI_CHECK_CONDITION;
    }
    return 0;
}

// ---- TEST UNIT READY and REPORT LUNS ---------------------------------------------------------------
static SntiResult SntiTranslateTestUnitReady(PNVMeAdapterExtension pAE, PVOID srb, PNVMeSrbExtension pSrbExt)
{
    // Answered from the adapter's state without a command to the device: ready gives success, any
    // other state gives NOT READY sense.
    pSrbExt->completionRoutine = NULL;
    NVMeSrbSetDataTransferLength(srb, 0);
    if (NVMeState(pAE) == NVMeStateReady) {
        NVMeSrbSetSrbStatus(srb, SRB_STATUS_SUCCESS);
        return SNTI_COMPLETED;
    }
    SntiRefuse(srb, SCSI_SENSE_NOT_READY, SCSI_ADSENSE_LUN_NOT_READY, 0);
    return SNTI_CHECK_CONDITION;
}

static SntiResult SntiTranslateReportLuns(PVOID srb)
{
    SntiPrint("{NVME} Report Luns\n");
    // The list length, 8 in big-endian form, then four reserved bytes and one eight-byte entry for
    // LUN 0. The answer is fixed and does not look at the namespace slots.
    static const UCHAR kList[16] = {0, 0, 0, 8};
    PUCHAR buffer = (PUCHAR)NVMeSrbGetDataBuffer(srb);
    ULONG length = SntiBufferLength(srb);
    if (length != 0) {
        // The whole buffer is cleared before the copy, so a buffer longer than 16 bytes ends in
        // zeros and a shorter one takes the part that fits.
        memset(buffer, 0, length);
        memcpy(buffer, kList, SntiMin(length, sizeof(kList)));
    }
    NVMeSrbSetSrbStatus(srb, SRB_STATUS_SUCCESS);
    return SNTI_COMPLETED;
}

// ---- INQUIRY ---------------------------------------------------------------------------------------
void SntiReturnPage(PVOID srb, const UCHAR* page, ULONG pageLength, ULONG allocationLength)
{
    PUCHAR buffer = (PUCHAR)NVMeSrbGetDataBuffer(srb);
    // The answer is held to both the CDB's allocation length and the real buffer. With allocation
    // 255, a 64-byte buffer and a 36-byte page, 64 bytes are cleared, 36 copied and 36 reported. A
    // truncated page keeps its own length field, from which the host can learn how much to ask
    // for.
    ULONG effective = SntiMin(allocationLength, SntiBufferLength(srb));
    ULONG transfer = SntiMin(effective, pageLength);
    if (effective != 0) {
        memset(buffer, 0, effective);
        memcpy(buffer, page, transfer);
    }
    NVMeSrbSetDataTransferLength(srb, transfer);
}

static ULONG SntiInquiryStandardData(PNVMeAdapterExtension pAE, UCHAR* page)
{
    const UCHAR* idc = pAE->identifyController;
    memset(page, 0, 36);
    page[2] = 0x06;
    page[3] = 0x12;
    // Additional length: 31 bytes follow byte 4, which makes the 36 bytes of this page.
    page[4] = 0x1F;
    page[7] = 0x02;
    memcpy(page + 8, "NVMe    ", 8);
    memcpy(page + 16, idc + IDCTL_MN, 16);
    const UCHAR* fr = idc + IDCTL_FR;
    // The SCSI revision has four characters and the NVMe firmware revision eight, so the last four
    // before the first blank or unprintable one are taken. "AB12CD  " stops at index 6 and gives
    // "12CD"; eight printable characters give the last four. The search starts at 4 so that k - 4
    // cannot fall below 0.
    ULONG k = 8;
    for (ULONG i = 4; i < 8; i++) {
        if (fr[i] < 0x21 || fr[i] > 0x7E) {
            k = i;
            break;
        }
    }
    memcpy(page + 32, fr + k - 4, 4);
    return 36;
}

static ULONG SntiVpdSupportedPages(UCHAR* page)
{
    // Byte 3 counts the six page codes that follow. The list must match the pages handled in
    // SntiTranslateInquiry, in ascending order.
    static const UCHAR kPage[10] = {0x00, 0x00, 0x00, 0x06, 0x00, 0x80, 0x83, 0xB0, 0xB1, 0xB2};
    memcpy(page, kPage, sizeof(kPage));
    return sizeof(kPage);
}

static ULONG SntiVpdUnitSerialNumber(PNVMeAdapterExtension pAE, PNVMeLunExtension lun, UCHAR* page)
{
    // Takes the most specific identifier the namespace has: NGUID, then EUI-64, then the
    // controller's serial number with the namespace id. The last form needs the id because
    // namespaces of one controller share the serial number.
    const UCHAR* idns = lun->identifyNamespace;
    UCHAR* out = page + 4;
    ULONG n;
    page[0] = 0;
    page[1] = 0x80;
    page[2] = 0;
    if (!SntiAllZero(idns + IDNS_NGUID, 16)) {
        for (ULONG group = 0; group < 8; group++) {
            out = SntiHex(out, idns + IDNS_NGUID + 2 * group, 2);
            *out++ = (UCHAR)(group == 7 ? '.' : '_');
        }
        // Eight groups of four hex digits and one separator: 8 * 5 = 40 characters. The EUI-64
        // form has four groups and so 20.
        n = 40;
    } else if (!SntiAllZero(idns + IDNS_EUI64, 8)) {
        for (ULONG group = 0; group < 4; group++) {
            out = SntiHex(out, idns + IDNS_EUI64 + 2 * group, 2);
            *out++ = (UCHAR)(group == 3 ? '.' : '_');
        }
        n = 20;
    } else {
        memcpy(out, pAE->identifyController + IDCTL_SN, 20);
        out += 20;
        *out++ = '_';
        out = SntiHexValue(out, lun->namespaceId, 8);
        *out++ = '.';
        // 20 serial characters, an underscore, 8 digits of namespace id and a final dot.
        n = 30;
    }
    page[3] = (UCHAR)n;
    return n + 4;
}

// Designator forms of the device identification page.
enum SntiIdForm { SNTI_FORM_NONE, SNTI_FORM_SERIAL, SNTI_FORM_EUI, SNTI_FORM_NGUID };

// Appends bits, most significant first, to a 16-byte big-endian value.
typedef struct _SntiBits {
    UCHAR* out;
    ULONG bit;
} SntiBits;
// Appends the low bits of a value at the cursor, which moves on across byte borders. It sets one
// bits but does not clear zero bits, so the target must be zeroed first. The value 6 in 4 bits
// turns an empty first byte into 0x60, and the next call continues in its low half.
static void SntiPutBits(SntiBits* b, ULONGLONG value, ULONG count)
{
    for (ULONG i = 0; i < count; i++) {
        if ((value >> (count - 1 - i)) & 1) {
            b->out[b->bit / 8] |= (UCHAR)(0x80 >> (b->bit % 8));
        }
        b->bit++;
    }
}

static ULONG SntiVpdAddNaaDesignator(PNVMeAdapterExtension pAE, PNVMeLunExtension lun, SntiIdForm form, UCHAR* out)
{
    // A binary designator of 16 bytes, filled bit by bit because its first field is 4 bits wide
    // and shifts all that follows off the byte borders.
    const UCHAR* idc = pAE->identifyController;
    out[0] = 0x01;
    out[1] = 0x03;
    out[2] = 0;
    out[3] = 16;
    memset(out + 4, 0, 16);
    SntiBits b = {out + 4, 0};
    SntiPutBits(&b, 6, 4);
    for (ULONG i = 0; i < 3; i++) {
        SntiPutBits(&b, idc[IDCTL_IEEE + i], 8);
    }
    // After 4 + 24 bits, the EUI form adds 64 and leaves the last 36 zero. The serial form adds 16
    // + 48 + 4 + 32 and fills the 128 bits exactly, so a wider field there would run past the
    // designator.
    if (form == SNTI_FORM_EUI) {
        for (ULONG i = 0; i < 8; i++) {
            SntiPutBits(&b, lun->identifyNamespace[IDNS_EUI64 + i], 8);
        }
    } else {
        SntiPutBits(&b, NVMeLe16(idc + IDCTL_VID), 16);
        for (ULONG i = 0; i < 6; i++) {
            SntiPutBits(&b, idc[IDCTL_SN + i], 8);
        }
        SntiPutBits(&b, idc[IDCTL_SN + 6] >> 4, 4);
        SntiPutBits(&b, lun->namespaceId, 32);
    }
    return 20;
}

static ULONG SntiVpdAddVendorIdDesignator(PNVMeAdapterExtension pAE, PNVMeLunExtension lun, SntiIdForm form,
                                          UCHAR* out)
{
    // An ASCII designator: 8 characters of vendor, 16 of model, then an identifier. That is 40
    // characters with an EUI-64, 56 with an NGUID and 49 with vendor id, serial and namespace id.
    // The page lengths in SntiVpdDeviceIdentification count on these sizes plus 4 header bytes.
    const UCHAR* idc = pAE->identifyController;
    UCHAR* p = out + 4;
    memcpy(p, "NVMe    ", 8);
    p += 8;
    for (ULONG i = 0; i < 16; i++) {
        UCHAR c = idc[IDCTL_MN + i];
        *p++ = c == 0 ? (UCHAR)' ' : c;
    }
    if (form == SNTI_FORM_EUI) {
        p = SntiHex(p, lun->identifyNamespace + IDNS_EUI64, 8);
    } else if (form == SNTI_FORM_NGUID) {
        p = SntiHex(p, lun->identifyNamespace + IDNS_NGUID, 16);
    } else {
        p = SntiHexValue(p, NVMeLe16(idc + IDCTL_VID), 4);
        // Eight serial bytes give 16 hex digits, of which 13 are used. They go through a local
        // array so that the three surplus digits do not land in the page.
        UCHAR serialHex[16];
        SntiHex(serialHex, idc + IDCTL_SN, 8);
        memcpy(p, serialHex, 13);
        p += 13;
        p = SntiHexValue(p, lun->namespaceId, 8);
    }
    ULONG length = (ULONG)(p - (out + 4));
    out[0] = 0x02;
    out[1] = 0x01;
    out[2] = 0;
    out[3] = (UCHAR)length;
    return length + 4;
}

static ULONG SntiVpdAddNameStringDesignator(PNVMeAdapterExtension pAE, PNVMeLunExtension lun, SntiIdForm form,
                                            UCHAR* out)
{
    // A name string in one of three lengths: 20 characters for an EUI-64, 36 for an NGUID, and 20
    // + 4 + 40 + 4 = 68 for serial, namespace id, model and vendor id. In the last form just the
    // low 16 bits of the namespace id are used.
    const UCHAR* idc = pAE->identifyController;
    UCHAR* p = out + 4;
    if (form == SNTI_FORM_EUI) {
        memcpy(p, "EUI.", 4);
        p = SntiHex(p + 4, lun->identifyNamespace + IDNS_EUI64, 8);
    } else if (form == SNTI_FORM_NGUID) {
        memcpy(p, "EUI.", 4);
        p = SntiHex(p + 4, lun->identifyNamespace + IDNS_NGUID, 16);
    } else {
        memcpy(p, idc + IDCTL_SN, 20);
        p = SntiHexValue(p + 20, lun->namespaceId & 0xFFFF, 4);
        memcpy(p, idc + IDCTL_MN, 40);
        p = SntiHexValue(p + 40, NVMeLe16(idc + IDCTL_VID), 4);
    }
    ULONG length = (ULONG)(p - (out + 4));
    out[0] = 0x03;
    out[1] = 0x08;
    out[2] = 0;
    out[3] = (UCHAR)length;
    return length + 4;
}

static ULONG SntiVpdAddEuiDesignator(PNVMeLunExtension lun, SntiIdForm form, UCHAR* out)
{
    // The form must be EUI or NGUID: anything that is not NGUID is taken as an 8-byte EUI-64. The
    // caller leaves this designator out for a namespace that has neither.
    ULONG length = form == SNTI_FORM_NGUID ? 16 : 8;
    out[0] = 0x01;
    out[1] = 0x02;
    out[2] = 0;
    out[3] = (UCHAR)length;
    memcpy(out + 4, lun->identifyNamespace + (form == SNTI_FORM_NGUID ? IDNS_NGUID : IDNS_EUI64), length);
    return length + 4;
}

// Builds the device identification page; returns the bytes written (never more than needed for the
// allocation length, as designators stop once it is covered).
static ULONG SntiVpdDeviceIdentification(PNVMeAdapterExtension pAE, PNVMeLunExtension lun, ULONG allocationLength,
                                         UCHAR* page)
{
    // VS 0x00010000 is NVMe 1.0. Together with the presence of an EUI-64 and an NGUID it decides
    // which form each designator takes, and so the page length.
    BOOLEAN v1 = pAE->VsAtFind == 0x00010000;
    BOOLEAN e = !SntiAllZero(lun->identifyNamespace + IDNS_EUI64, 8);
    BOOLEAN g = !SntiAllZero(lun->identifyNamespace + IDNS_NGUID, 16);
    SntiIdForm naa = SNTI_FORM_NONE, t10 = SNTI_FORM_NONE, name = SNTI_FORM_NONE, eui = SNTI_FORM_NONE;
    ULONG pageLength = 0;
    if (v1 && !e && !g) {
        naa = t10 = name = SNTI_FORM_SERIAL;
        // Each length is the sum of the designators with their 4-byte headers, here 20 + 53 + 72 =
        // 145. With the page header this is the largest case, 149 bytes, and must stay within the
        // 160-byte buffer of SntiTranslateInquiry. Change a designator's size and these constants
        // must follow.
        pageLength = 145;
    } else if (v1 && g) {
        naa = e ? SNTI_FORM_EUI : SNTI_FORM_SERIAL;
        t10 = SNTI_FORM_SERIAL;
        name = eui = SNTI_FORM_NGUID;
        pageLength = 133;
    } else if (v1 && e) {
        naa = name = eui = SNTI_FORM_EUI;
        t10 = SNTI_FORM_SERIAL;
        pageLength = 109;
    } else if (e && !g) {
        naa = t10 = name = eui = SNTI_FORM_EUI;
        pageLength = 100;
    } else if (e && g) {
        naa = SNTI_FORM_EUI;
        t10 = name = eui = SNTI_FORM_NGUID;
        pageLength = 140;
    } else if (g) {
        t10 = name = eui = SNTI_FORM_NGUID;
        pageLength = 120;
    }
    page[0] = 0;
    page[1] = 0x83;
    page[2] = 0;
    // The full length is stored even when the allocation length stops the designators early, so
    // the host can see how much to ask for next time.
    page[3] = (UCHAR)pageLength;
    ULONG written = 4;
    if (allocationLength > 4) {
        // A designator is started while the bytes so far do not cover the allocation length, and
        // is then written whole; SntiReturnPage cuts the surplus. With an allocation length of 24
        // the header and the first designator, 4 + 20 bytes, are enough and the rest is skipped.
        if (naa != SNTI_FORM_NONE && written < allocationLength) {
            written += SntiVpdAddNaaDesignator(pAE, lun, naa, page + written);
        }
        if (t10 != SNTI_FORM_NONE && written < allocationLength) {
            written += SntiVpdAddVendorIdDesignator(pAE, lun, t10, page + written);
        }
        if (name != SNTI_FORM_NONE && written < allocationLength) {
            written += SntiVpdAddNameStringDesignator(pAE, lun, name, page + written);
        }
        if (eui != SNTI_FORM_NONE && written < allocationLength) {
            written += SntiVpdAddEuiDesignator(lun, eui, page + written);
        }
    }
    return written;
}

static ULONG SntiVpdBlockLimits(PNVMeAdapterExtension pAE, UCHAR* page)
{
    memset(page, 0, 64);
    page[1] = 0xB0;
    page[3] = 0x3C;
    // The UNMAP limits, 65535 blocks and 256 descriptors, are given when the controller has
    // Dataset Management. Otherwise they stay 0. The 256 matches the 8-bit range count in the
    // command that SntiTranslateUnmap builds.
    if (NVMeLe16(pAE->identifyController + IDCTL_ONCS) & NVME_ONCS_DSM) {
        SntiPutBe32(page + 20, 0x0000FFFF);
        SntiPutBe32(page + 24, 0x00000100);
    }
    return 64;
}

static ULONG SntiVpdBlockCharacteristics(UCHAR* page)
{
    memset(page, 0, 64);
    page[1] = 0xB1;
    page[3] = 0x3C;
    // A medium rotation rate of 1 tells the host that the medium does not rotate.
    page[5] = 0x01;
    return 64;
}

static ULONG SntiVpdLogicalBlockProvisioning(PNVMeAdapterExtension pAE, PNVMeLunExtension lun, UCHAR* page)
{
    memset(page, 0, 8);
    page[1] = 0xB2;
    page[3] = 0x04;
    // Dataset Management is looked at first: with it the page announces UNMAP, and the namespace's
    // thin provisioning bit is not consulted. That bit decides the provisioning type when the
    // command is missing.
    if (NVMeLe16(pAE->identifyController + IDCTL_ONCS) & NVME_ONCS_DSM) {
        page[5] = 0x84;
        page[6] = 1;
    } else if (lun->identifyNamespace[IDNS_NSFEAT] & 1) {
        page[6] = 2;
    }
    return 8;
}

// Answers INQUIRY from the identify data cached in the adapter and LUN extensions, without a
// command to the device. The page is built in a local buffer and handed to SntiReturnPage, which
// does the truncation, so the builders need not care how much the caller can take.
SntiResult SntiTranslateInquiry(PVOID srb)
{
    SntiPrint("{NVME INQUIRY}\n");
    PNVMeSrbExtension pSrbExt = (PNVMeSrbExtension)NVMeSrbGetSrbExtension(srb);
    PNVMeAdapterExtension pAE = pSrbExt->pNvmeDevExt;
    PUCHAR cdb = NVMeSrbGetCdb(srb, NULL);
    BOOLEAN evpd = cdb[1] & 1;
    UCHAR pageCode = cdb[2];
    ULONG allocationLength = SntiBe16(cdb + 3);

    PNVMeLunExtension lun = NULL;
    ULONG status = SntiGetLunExtension(pSrbExt, &lun);
    if (status != 0) {
        SntiSetTranslationErrorSense(srb, status);
        return SNTI_CHECK_CONDITION;
    }
    // Success is set before the page code is checked; the refusals below replace it.
    NVMeSrbSetSrbStatus(srb, SRB_STATUS_SUCCESS);
    pSrbExt->completionRoutine = NULL;

    // Must hold the longest page whole, whatever the allocation length: 149 bytes of device
    // identification.
    UCHAR page[160];
    ULONG pageLength;
    if (!evpd) {
        // Without the EVPD bit a page code has no meaning, so anything but 0 is refused.
        if (pageCode != 0) {
            SntiRefuse(srb, SCSI_SENSE_ILLEGAL_REQUEST, SCSI_ADSENSE_INVALID_CDB, 0);
            return SNTI_CHECK_CONDITION;
        }
        pageLength = SntiInquiryStandardData(pAE, page);
    } else {
        switch (pageCode) {
        case VPD_SUPPORTED_PAGES:
            pageLength = SntiVpdSupportedPages(page);
            break;
        case VPD_SERIAL_NUMBER:
            pageLength = SntiVpdUnitSerialNumber(pAE, lun, page);
            break;
        case VPD_DEVICE_IDENTIFIERS:
            pageLength = SntiVpdDeviceIdentification(pAE, lun, allocationLength, page);
            break;
        case VPD_BLOCK_LIMITS:
            pageLength = SntiVpdBlockLimits(pAE, page);
            break;
        case VPD_BLOCK_DEVICE_CHARACTERISTICS:
            pageLength = SntiVpdBlockCharacteristics(page);
            break;
        case VPD_LOGICAL_BLOCK_PROVISIONING:
            pageLength = SntiVpdLogicalBlockProvisioning(pAE, lun, page);
            break;
        default:
            SntiRefuse(srb, SCSI_SENSE_ILLEGAL_REQUEST, SCSI_ADSENSE_INVALID_CDB, 0);
            return SNTI_CHECK_CONDITION;
        }
    }
    SntiReturnPage(srb, page, pageLength, allocationLength);
    return SNTI_COMPLETED;
}

// ---- READ CAPACITY ---------------------------------------------------------------------------------
// Last LBA of a namespace; an empty namespace answers 0 rather than wrapping to all ones.
static ULONGLONG SntiLastLba(PNVMeLunExtension lun)
{
    ULONGLONG nsze = NVMeNsze(lun);
    return nsze == 0 ? 0 : nsze - 1;
}

static SntiResult SntiTranslateReadCapacity16(PVOID srb, PNVMeLunExtension lun, ULONG blockSize)
{
    PUCHAR cdb = NVMeSrbGetCdb(srb, NULL);
    // The opcode is shared by several service actions, and this is the one translated. The whole
    // byte is compared, so reserved bits that are set also lead to the refusal.
    if (cdb[1] != SERVICE_ACTION_READ_CAPACITY16) {
        SntiPrint("SNTI: ReadCapacity16, UNSUPPORTED Service Action - 0x%02x\n", cdb[1]);
        SntiRefuse(srb, SCSI_SENSE_ILLEGAL_REQUEST, SCSI_ADSENSE_INVALID_CDB, 0);
        return SNTI_UNSUPPORTED;
    }
    ULONG allocationLength = SntiBe32(cdb + 10);
    UCHAR data[32];
    memset(data, 0, sizeof(data));
    SntiPutBe64(data, SntiLastLba(lun));
    SntiPutBe32(data + 8, blockSize);
    // Indexed by the low three bits of the protection setting. Bit 0 says protection is on and the
    // bits above hold the type less one: types 1, 2 and 3 give 0x01, 0x03 and 0x05. The remaining
    // values are reported like type 1.
    static const UCHAR kProtection[8] = {0x00, 0x01, 0x03, 0x05, 0x01, 0x01, 0x01, 0x01};
    data[12] = kProtection[lun->identifyNamespace[IDNS_DPS] & 7];
    data[14] = 0x40;
    SntiReturnPage(srb, data, sizeof(data), allocationLength);
    return SNTI_COMPLETED;
}

// Serves the 10-byte and the 16-byte form. Both share the namespace lookup and the block size
// check, and success is set first so that the paths that follow need to store a status just to
// refuse.
SntiResult SntiTranslateReadCapacity(PVOID srb)
{
    SntiPrint("SntiTranslateReadCapacity: called.\n");
    PNVMeSrbExtension pSrbExt = (PNVMeSrbExtension)NVMeSrbGetSrbExtension(srb);
    NVMeSrbSetSrbStatus(srb, SRB_STATUS_SUCCESS);
    pSrbExt->completionRoutine = NULL;
    PNVMeLunExtension lun = NULL;
    ULONG status = SntiGetLunExtension(pSrbExt, &lun);
    if (status != 0) {
        SntiSetTranslationErrorSense(srb, status);
        return SNTI_CHECK_CONDITION;
    }
    ULONG blockSize = NVMeBlockSize(lun);
    // A namespace whose block size comes out as 0 or below 512 has no usable format, so the host
    // gets an internal failure rather than a capacity it would calculate with.
    if (blockSize < 512) {
        SntiRefuse(srb, SCSI_SENSE_UNIQUE, SCSI_ADSENSE_INTERNAL_TARGET_FAILURE, 0);
        return SNTI_CHECK_CONDITION;
    }
    PUCHAR cdb = NVMeSrbGetCdb(srb, NULL);
    if (cdb[0] == SCSIOP_SERVICE_ACTION_IN16) {
        return SntiTranslateReadCapacity16(srb, lun, blockSize);
    }
    ULONG length = SntiBufferLength(srb);
    // A request without a buffer still succeeds; there is just nothing to return.
    if (length == 0) {
        NVMeSrbSetDataTransferLength(srb, 0);
        return SNTI_COMPLETED;
    }
    ULONGLONG last = SntiLastLba(lun);
    // The 10-byte answer has 32 bits for the last LBA. A larger one is reported as all ones, which
    // tells the host to use READ CAPACITY(16). A last LBA of exactly 0xFFFFFFFF gives the same
    // answer.
    ULONG last32 = last > 0xFFFFFFFFull ? 0xFFFFFFFFu : (ULONG)last;
    UCHAR data[8];
    SntiPutBe32(data, last32);
    SntiPutBe32(data + 4, blockSize);
    SntiPrint("ReadCapacity10: LastLBA=0x%x, LBALen=%d.\n", last32, blockSize);
    // The 10-byte CDB has no allocation length, so the full 8 bytes are offered and the buffer
    // size is the limit.
    SntiReturnPage(srb, data, sizeof(data), 8);
    return SNTI_COMPLETED;
}

// ---- READ, WRITE, SYNCHRONIZE CACHE, UNMAP ----------------------------------------------------
ULONG SntiValidateLbaRange(PNVMeLunExtension lun, PNVMeSrbExtension pSrbExt, ULONGLONG lba, ULONG count)
{
    PVOID srb = pSrbExt->pSrb;
    ULONGLONG nsze = NVMeNsze(lun);
    // Written so that LBA + count cannot wrap.
    if (count > nsze || lba > nsze - count || count >= 0x10000) {
        SntiRefuse(srb, SCSI_SENSE_ILLEGAL_REQUEST, SCSI_ADSENSE_ILLEGAL_BLOCK, 0);
        return SNTI_PARSE_RANGE_ERROR;
    }
    ULONGLONG bytes = (ULONGLONG)count * NVMeBlockSize(lun);
    ULONG transferLength = NVMeSrbGetDataTransferLength(srb);
    // The CDB asks for more than the buffer holds. The command must not go out, as the controller
    // would move data past the mapped memory.
    if (bytes > transferLength) {
        BOOLEAN sensed = SntiSetSenseData(srb, SCSISTAT_CHECK_CONDITION, SCSI_SENSE_ILLEGAL_REQUEST,
                                          SCSI_ADSENSE_INVALID_CDB, 0);
        NVMeSrbSetSrbStatus(srb, (UCHAR)(SRB_STATUS_DATA_OVERRUN | (sensed ? SRB_STATUS_AUTOSENSE_VALID : 0)));
        NVMeSrbSetDataTransferLength(srb, 0);
        return SNTI_PARSE_RANGE_ERROR;
    }
    // A buffer larger than the blocks need is allowed; the transfer length is cut to what will
    // really move. Eight blocks of 512 bytes with an 8192-byte buffer leave 4096. The cast holds
    // because bytes is below a 32-bit length here.
    if (bytes < transferLength) {
        NVMeSrbSetDataTransferLength(srb, (ULONG)bytes);
    }
    return SNTI_PARSE_OK;
}

static ULONG SntiFillReadWrite(PNVMeLunExtension lun, PNVMeSrbExtension pSrbExt, ULONGLONG lba, ULONG count,
                               BOOLEAN fua)
{
    // A count of 0 is settled before the range check, so its LBA is not looked at. It cannot go
    // further in any case: the zero-based count below would wrap to 65536 blocks.
    if (count == 0) {
        return SNTI_PARSE_NOTHING_TO_DO;
    }
    ULONG status = SntiValidateLbaRange(lun, pSrbExt, lba, count);
    if (status != SNTI_PARSE_OK) {
        return status;
    }
    pSrbExt->command.CDW10 = (ULONG)lba;
    pSrbExt->command.CDW11 = (ULONG)(lba >> 32);
    // The block count is zero-based and bit 30 asks for forced unit access: 8 blocks with it give
    // 0x40000007.
    pSrbExt->command.CDW12 = ((count - 1) & 0xFFFF) | (fua ? (1u << 30) : 0);
    return SNTI_PARSE_OK;
}

static ULONG SntiParseReadWrite(PNVMeLunExtension lun, PNVMeSrbExtension pSrbExt, const UCHAR* cdb)
{
    switch (cdb[0]) {
    case SCSIOP_READ6:
    case SCSIOP_WRITE6: {
        // In the 6-byte form a count of 0 means 256 blocks, while in the longer forms it means
        // none. The LBA has 21 bits, so the upper three bits of byte 1 are masked off. This form
        // has no FUA bit, and the command is sent with forced unit access on.
        ULONG count = cdb[4] == 0 ? 256 : cdb[4];
        return SntiFillReadWrite(lun, pSrbExt, SntiBe24(cdb + 1) & 0x1FFFFF, count, TRUE);
    }
    case SCSIOP_READ:
    case SCSIOP_WRITE:
        return SntiFillReadWrite(lun, pSrbExt, SntiBe32(cdb + 2), SntiBe16(cdb + 7), (cdb[1] & 8) != 0);
    case SCSIOP_READ12:
    case SCSIOP_WRITE12:
        return SntiFillReadWrite(lun, pSrbExt, SntiBe32(cdb + 2), SntiBe32(cdb + 6), (cdb[1] & 8) != 0);
    default:
        // The dispatcher passes just the eight read and write opcodes, so what remains here is the
        // 16-byte form.
        return SntiFillReadWrite(lun, pSrbExt, SntiBe64(cdb + 2), SntiBe32(cdb + 10), (cdb[1] & 8) != 0);
    }
}

// Turns a scatter-gather list into PRP entries, one for each memory page touched. One or two pages
// go into PRP1 and PRP2. From three on, the second and later pages go into prpList and PRP2 stays
// 0 here, so the list's address has to be put in later. On FALSE prpEntryCount remains 0, though
// some PRP fields may be filled. A NULL list gives TRUE with no entries.
BOOLEAN SntiBuildPrpFromSgl(PNVMeSrbExtension pSrbExt, PVOID sgListPointer)
{
    PSTOR_SCATTER_GATHER_LIST sgl = (PSTOR_SCATTER_GATHER_LIST)sgListPointer;
    pSrbExt->prpEntryCount = 0;
    pSrbExt->command.PRP1 = 0;
    pSrbExt->command.PRP2 = 0;
    if (sgl == NULL) {
        return TRUE;
    }
    ASSERT(sgl->NumberOfElements != 0);
    ULONG count = 0;
    for (ULONG e = 0; e < sgl->NumberOfElements; e++) {
        ULONGLONG address = (ULONGLONG)sgl->List[e].PhysicalAddress.QuadPart;
        ULONG length = sgl->List[e].Length;
        ULONG offset = (ULONG)(address & (NVME_PAGE_SIZE - 1));
        // Every element but the first must start on a page and every one but the last must end on
        // one; anything else cannot be described by PRP entries.
        if ((e != 0 && offset != 0) ||
            (e + 1 != sgl->NumberOfElements && ((offset + length) & (NVME_PAGE_SIZE - 1)) != 0) || length == 0) {
            return FALSE;
        }
        // Pages touched, rounded up. With 4096-byte pages, address 0x10200 and length 0x2000 give
        // (0x200 + 0x2000 + 0xFFF) / 0x1000 = 3 entries: 0x10200, 0x11000 and 0x12000. The 64-bit
        // sum cannot wrap for a long element.
        ULONG pages = (ULONG)(((ULONGLONG)offset + length + NVME_PAGE_SIZE - 1) / NVME_PAGE_SIZE);
        ULONGLONG page = address;
        for (ULONG p = 0; p < pages; p++) {
            count++;
            if (count == 1) {
                pSrbExt->command.PRP1 = page;
            } else if (count == 2) {
                pSrbExt->command.PRP2 = page;
            } else {
                // PRP1 is not part of the list, so count - 1 entries are needed there. The test
                // comes before the store below, whose index is count - 2.
                if (count - 1 > NVME_MAX_PRP_LIST_ENTRIES) {
                    return FALSE;
                }
                // The third page shows that a list is needed, so the second page moves from PRP2
                // to the head of the list. For the three pages above, the list holds 0x11000 and
                // 0x12000.
                if (count == 3) {
                    pSrbExt->prpList[0] = pSrbExt->command.PRP2;
                    pSrbExt->command.PRP2 = 0;
                }
                pSrbExt->prpList[count - 2] = page;
            }
            // Rounds down to the page and steps to the next, so just the first entry of an element
            // can carry an offset.
            page = (page & ~(ULONGLONG)(NVME_PAGE_SIZE - 1)) + NVME_PAGE_SIZE;
        }
    }
    pSrbExt->prpEntryCount = count;
    return TRUE;
}

BOOLEAN SntiBuildDataPointer(PVOID srb, PNVMeSrbExtension pSrbExt)
{
    PNVMeAdapterExtension pAE = pSrbExt->pNvmeDevExt;
    // A list already attached to the extension takes the place of StorPort's own. StorPort is
    // asked just when there is none and the request moves data.
    PVOID sgl = pSrbExt->virtualSgList;
    if (sgl == NULL && NVMeSrbGetDataTransferLength(srb) != 0) {
        sgl = StorPortGetScatterGatherList(pAE, (PSCSI_REQUEST_BLOCK)srb);
    }
    // The data pointer must describe the whole transfer, and fit both the staging list and the PRP
    // list area of a command entry; a command that cannot be described is never submitted.
    BOOLEAN built = SntiBuildPrpFromSgl(pSrbExt, sgl);
    ULONG listCapacity = pAE->PRPListSize / sizeof(ULONGLONG);
    // No entries at all also counts as failure, so a request without data gets FALSE. Up to two
    // pages need no list, hence the capacity test from three on.
    return built && pSrbExt->prpEntryCount != 0 &&
           !(pSrbExt->prpEntryCount > 2 && pSrbExt->prpEntryCount - 1 > listCapacity);
}

static SntiResult SntiTranslateReadWrite(PVOID srb, UCHAR opcode)
{
    PNVMeSrbExtension pSrbExt = (PNVMeSrbExtension)NVMeSrbGetSrbExtension(srb);
    PNVMeLunExtension lun = NULL;
    if (!SntiLookupNamespace(srb, pSrbExt, &lun)) {
        return SNTI_CHECK_CONDITION;
    }
    NVMeSrbSetSrbStatus(srb, SRB_STATUS_PENDING);
    pSrbExt->completionRoutine = NULL;
    memset(&pSrbExt->command, 0, sizeof(pSrbExt->command));
    pSrbExt->command.OPC = opcode;
    pSrbExt->command.NSID = lun->namespaceId;
    pSrbExt->onAdminQueue = 0;
    // Built before the CDB is parsed but judged after it. A zero-block read has no data and so no
    // pointer, and must end as completed, while a bad LBA must get its own sense data; an early
    // refusal here would hide both. The command has to be wiped first, as the pointer is written
    // into it.
    BOOLEAN pointerBuilt = SntiBuildDataPointer(srb, pSrbExt);

    ULONG parsed = SntiParseReadWrite(lun, pSrbExt, NVMeSrbGetCdb(srb, NULL));
    if (parsed != SNTI_PARSE_OK) {
        // Nothing is left behind that a caller could submit by mistake.
        memset(&pSrbExt->command, 0, sizeof(pSrbExt->command));
        // For zero blocks the SRB is still pending at this point; SntiTranslateDataCommand gives
        // it its success status.
        return parsed == SNTI_PARSE_NOTHING_TO_DO ? SNTI_COMPLETED : SNTI_CHECK_CONDITION;
    }
    if (!pointerBuilt) {
        SntiPrint("SNTI: data pointer of %u bytes cannot be built (%u pages)\n", NVMeSrbGetDataTransferLength(srb),
                  pSrbExt->prpEntryCount);
        memset(&pSrbExt->command, 0, sizeof(pSrbExt->command));
        SntiRefuse(srb, SCSI_SENSE_ILLEGAL_REQUEST, SCSI_ADSENSE_INVALID_CDB, 0);
        return SNTI_CHECK_CONDITION;
    }
    return SNTI_COMMAND_BUILT;
}

SntiResult SntiTranslateRead(PVOID srb) { return SntiTranslateReadWrite(srb, NVME_IO_READ); }
SntiResult SntiTranslateWrite(PVOID srb) { return SntiTranslateReadWrite(srb, NVME_IO_WRITE); }

// SNTI_COMMAND_BUILT here means that the flush may go on; no command has been built. Once power
// management has set CacheMayBeLost, the flush fails with a write error, so that the host learns
// that acknowledged writes may be missing. The flag is not cleared here, so later flushes fail
// too.
SntiResult SntiRefuseLostCache(PNVMeAdapterExtension pAE, PVOID srb)
{
    if (!pAE->CacheMayBeLost) {
        return SNTI_COMMAND_BUILT;
    }
    BOOLEAN sensed = SntiSetSenseData(srb, SCSISTAT_CHECK_CONDITION, SCSI_SENSE_MEDIUM_ERROR, SCSI_ADSENSE_WRITE_ERROR, 0);
    NVMeSrbSetSrbStatus(srb, (UCHAR)(SRB_STATUS_ERROR | (sensed ? SRB_STATUS_AUTOSENSE_VALID : 0)));
    NVMeSrbSetDataTransferLength(srb, 0);
    return SNTI_CHECK_CONDITION;
}

// The lost-cache check comes first, before any path that could report success. Without a volatile
// write cache there is nothing to flush, and the request completes at once. Otherwise one Flush
// goes out for the whole namespace; the LBA range in the CDB is not used.
SntiResult SntiTranslateSynchronizeCache(PVOID srb)
{
    PNVMeSrbExtension pSrbExt = (PNVMeSrbExtension)NVMeSrbGetSrbExtension(srb);
    PNVMeAdapterExtension pAE = pSrbExt->pNvmeDevExt;
    if (SntiRefuseLostCache(pAE, srb) != SNTI_COMMAND_BUILT) {
        return SNTI_CHECK_CONDITION;
    }
    if ((pAE->identifyController[IDCTL_VWC] & 1) == 0) {
        NVMeSrbSetSrbStatus(srb, SRB_STATUS_SUCCESS);
        NVMeSrbSetDataTransferLength(srb, 0);
        return SNTI_COMPLETED;
    }
    PNVMeLunExtension lun = NULL;
    ULONG status = SntiGetLunExtension(pSrbExt, &lun);
    if (status != 0) {
        SntiSetTranslationErrorSense(srb, status);
        return SNTI_CHECK_CONDITION;
    }
    NVMeSrbSetSrbStatus(srb, SRB_STATUS_PENDING);
    pSrbExt->completionRoutine = NULL;
    memset(&pSrbExt->command, 0, sizeof(pSrbExt->command));
    pSrbExt->command.OPC = NVME_IO_FLUSH;
    pSrbExt->command.NSID = lun->namespaceId;
    pSrbExt->onAdminQueue = 0;
    // Flush carries no data. The extension may hold a count from earlier use, so it is set to 0.
    pSrbExt->prpEntryCount = 0;
    return SNTI_COMMAND_BUILT;
}

// An UNMAP without ranges: done, unless the ANCHOR refusal stands.
static SntiResult SntiUnmapNothingToDo(PVOID srb, BOOLEAN anchor)
{
    // With the ANCHOR bit set the check condition is already in the SRB from the start of
    // SntiTranslateUnmap. It must not be overwritten with success, so this path just clears the
    // transfer length.
    if (!anchor) {
        NVMeSrbSetSrbStatus(srb, SRB_STATUS_SUCCESS);
        return SNTI_COMPLETED;
    }
    NVMeSrbSetDataTransferLength(srb, 0);
    return SNTI_UNSUPPORTED;
}

// The UNMAP parameter list: header and block descriptors inside the buffer and within the range list
// the scratch area holds. Returns FALSE (refused) otherwise.
static BOOLEAN SntiUnmapDescriptorCount(PVOID srb, ULONG* descriptors)
{
    PUCHAR data = (PUCHAR)NVMeSrbGetDataBuffer(srb);
    ULONG transferLength = SntiBufferLength(srb);
    // The header takes 8 bytes and its descriptor length is read below, so a shorter buffer is
    // refused before it is touched.
    if (transferLength < 8) {
        SntiPrint("SNTI UNMAP: Data buffer too small!\n");
        SntiRefuse(srb, SCSI_SENSE_ILLEGAL_REQUEST, SCSI_ADSENSE_INVALID_FIELD_PARAMETER_LIST, 0);
        return FALSE;
    }
    ULONG descriptorBytes = SntiBe16(data + 2);
    *descriptors = descriptorBytes / 16;
    // The count must fit the range list in the scratch area, and the buffer must hold all the
    // bytes the header announces. Two descriptors announce 32 bytes and so need a 40-byte buffer.
    // The division above rounds down, so a partial descriptor at the end is ignored.
    if (*descriptors > NVME_SCRATCH_AREA_SIZE / sizeof(NVMe_DSM_RANGE) || transferLength < descriptorBytes + 8) {
        SntiPrint("SNTI UNMAP: numBlockDescriptors too large!\n");
        SntiRefuse(srb, SCSI_SENSE_ILLEGAL_REQUEST, SCSI_ADSENSE_INVALID_FIELD_PARAMETER_LIST, 0);
        return FALSE;
    }
    return TRUE;
}

// PRP1 (and PRP2 when the range list crosses a page) for the ranges in the scratch area.
static BOOLEAN SntiUnmapRangePointer(PNVMeSrbExtension pSrbExt, NVMe_DSM_RANGE* ranges, ULONG listBytes)
{
    PNVMeAdapterExtension pAE = pSrbExt->pNvmeDevExt;
    PVOID srb = pSrbExt->pSrb;
    // The controller reads the ranges from the scratch area by physical address, and 0 means that
    // the address could not be found.
    ULONGLONG prp1 = NVMeGetPhysAddr(pAE, ranges);
    if (prp1 == 0) {
        SntiPrint("SNTI UNMAP: First Get PhysAddr for UNMAP failed (pSrbExt = 0x%p)\n", (void*)pSrbExt);
        SntiSetTranslationErrorSense(srb, SNTI_ERR_INTERNAL);
        return FALSE;
    }
    pSrbExt->command.PRP1 = prp1;
    pSrbExt->prpEntryCount = 1;
    ULONG_PTR start = (ULONG_PTR)ranges;
    ULONG_PTR nextPage = (start & ~(ULONG_PTR)(NVME_PAGE_SIZE - 1)) + NVME_PAGE_SIZE;
    // PRP2 is needed when the list starts inside a page and runs over its end: 256 bytes starting
    // 128 bytes before a page border need it, 128 bytes do not. At most one border is handled, so
    // the list must not reach a third page.
    if ((start & (NVME_PAGE_SIZE - 1)) != 0 && start + listBytes > nextPage) {
        ULONGLONG prp2 = NVMeGetPhysAddr(pAE, (PVOID)nextPage);
        if (prp2 == 0) {
            SntiPrint("SNTI UNMAP: Second Get PhysAddr for UNMAP failed (pSrbExt = 0x%p)\n", (void*)pSrbExt);
            SntiSetTranslationErrorSense(srb, SNTI_ERR_INTERNAL);
            return FALSE;
        }
        pSrbExt->command.PRP2 = prp2;
        pSrbExt->prpEntryCount = 2;
    }
    return TRUE;
}

// Copies the non-empty descriptors into Dataset Management ranges; FALSE (refused) when one lies
// beyond the namespace.
static BOOLEAN SntiUnmapFillRanges(PVOID srb, PNVMeLunExtension lun, NVMe_DSM_RANGE* ranges, ULONG descriptors,
                                   ULONG* entries)
{
    const UCHAR* data = (const UCHAR*)NVMeSrbGetDataBuffer(srb);
    ULONGLONG nsze = NVMeNsze(lun);
    *entries = 0;
    for (ULONG d = 0; d < descriptors; d++) {
        const UCHAR* desc = data + 8 + 16 * d;
        ULONGLONG lba = SntiBe64(desc);
        ULONG count = SntiBe32(desc + 8);
        // The same wrap-free range test as for reads and writes, without their 16-bit limit, as a
        // range holds a 32-bit length. An empty descriptor is tested too before it is skipped, so
        // a bad LBA refuses the request even with a count of 0.
        if (count > nsze || lba > nsze - count) {
            SntiPrint("SNTI UNMAP: validate failure. Beyond end of the disk...\n");
            SntiRefuse(srb, SCSI_SENSE_ILLEGAL_REQUEST, SCSI_ADSENSE_ILLEGAL_BLOCK, 0);
            return FALSE;
        }
        if (count == 0) {
            continue;
        }
        // Ranges are packed without gaps: entries advances just for descriptors that name blocks
        // and so cannot overtake the descriptor index. The cleared remainder of the list is not
        // covered by the count sent.
        ranges[*entries].ContextAttributes = 0;
        ranges[*entries].LengthInLogicalBlocks = count;
        ranges[*entries].StartingLBA = lba;
        (*entries)++;
    }
    return TRUE;
}

// Turns UNMAP into one Dataset Management command with the deallocate attribute. The order is
// namespace, parameter list, range pointer, then the ranges themselves; each step that fails
// leaves its own sense data. The SRB becomes pending at the very end, when nothing can be refused
// any more.
SntiResult SntiTranslateUnmap(PVOID srb)
{
    PNVMeSrbExtension pSrbExt = (PNVMeSrbExtension)NVMeSrbGetSrbExtension(srb);
    PUCHAR cdb = NVMeSrbGetCdb(srb, NULL);
    BOOLEAN anchor = FALSE;
    if (cdb[1] & 1) {
        // Refused, but the parameter list is still checked: a later failure decides the answer.
        SntiPrint("SNTI UNMAP: Anchor bit is set!\n");
        BOOLEAN sensed = SntiSetSenseData(srb, SCSISTAT_CHECK_CONDITION, SCSI_SENSE_ILLEGAL_REQUEST,
                                          SCSI_ADSENSE_INVALID_CDB, 0);
        NVMeSrbSetSrbStatus(srb, (UCHAR)(SRB_STATUS_INVALID_REQUEST | (sensed ? SRB_STATUS_AUTOSENSE_VALID : 0)));
        anchor = TRUE;
    }
    PNVMeLunExtension lun = NULL;
    ULONG status = SntiGetLunExtension(pSrbExt, &lun);
    if (status != 0) {
        SntiPrint("SNTI UNMAP: No lun extension!\n");
        SntiSetTranslationErrorSense(srb, status);
        return SNTI_CHECK_CONDITION;
    }
    ULONG descriptors = 0;
    if (!SntiUnmapDescriptorCount(srb, &descriptors)) {
        return SNTI_CHECK_CONDITION;
    }
    memset(&pSrbExt->command, 0, sizeof(pSrbExt->command));
    pSrbExt->command.OPC = NVME_IO_DATASET_MANAGEMENT;
    pSrbExt->command.CDW11 = NVME_DSM_ATTRIBUTE_DEALLOCATE;
    pSrbExt->command.NSID = lun->namespaceId;
    pSrbExt->onAdminQueue = 0;
    pSrbExt->completionRoutine = NULL;
    NVMe_DSM_RANGE* ranges = (NVMe_DSM_RANGE*)pSrbExt->scratchArea;
    ULONG listBytes = descriptors * (ULONG)sizeof(NVMe_DSM_RANGE);
    // The descriptor count has been checked against the scratch area, so this clear stays inside
    // it.
    memset(ranges, 0, listBytes);
    if (descriptors == 0) {
        return SntiUnmapNothingToDo(srb, anchor);
    }
    ULONG entries = 0;
    if (!SntiUnmapRangePointer(pSrbExt, ranges, listBytes)) {
        return SNTI_CHECK_CONDITION;
    }
    if (!SntiUnmapFillRanges(srb, lun, ranges, descriptors, &entries)) {
        memset(&pSrbExt->command, 0, sizeof(pSrbExt->command));
        return SNTI_CHECK_CONDITION;
    }
    // Descriptors were given but each had a count of 0. The zero-based count below would wrap, so
    // the request ends here without a command.
    if (entries == 0) {
        memset(&pSrbExt->command, 0, sizeof(pSrbExt->command));
        return SntiUnmapNothingToDo(srb, anchor);
    }
    // The range count is zero-based in 8 bits: one range gives 0 and 256 give 255.
    pSrbExt->command.CDW10 = (entries - 1) & 0xFF;
    // The parameter list proved good, so the ANCHOR refusal from the start decides. The built
    // command is wiped so that it cannot be submitted.
    if (anchor) {
        memset(&pSrbExt->command, 0, sizeof(pSrbExt->command));
        NVMeSrbSetDataTransferLength(srb, 0);
        return SNTI_UNSUPPORTED;
    }
    NVMeSrbSetSrbStatus(srb, SRB_STATUS_PENDING);
    return SNTI_COMMAND_BUILT;
}

// ---- dispatcher ---------------------------------------------------------------------------------
static SntiResult SntiRefuseOpcode(PVOID srb)
{
    SntiRefuse(srb, SCSI_SENSE_ILLEGAL_REQUEST, SCSI_ADSENSE_ILLEGAL_COMMAND, 0);
    return SNTI_UNSUPPORTED;
}

static SntiResult SntiTranslateDataCommand(PVOID srb, UCHAR opcode)
{
    // The dispatcher sends the eight read and write opcodes here, so whatever is not one of the
    // four reads is a write.
    BOOLEAN read =
        opcode == SCSIOP_READ6 || opcode == SCSIOP_READ || opcode == SCSIOP_READ12 || opcode == SCSIOP_READ16;
    SntiResult result = read ? SntiTranslateRead(srb) : SntiTranslateWrite(srb);
    // Completed without a command means zero blocks. The translation left the SRB pending, so the
    // final status is stored here.
    if (result == SNTI_COMPLETED) {
        NVMeSrbSetSrbStatus(srb, SRB_STATUS_SUCCESS);
        NVMeSrbSetScsiStatus(srb, SCSISTAT_GOOD);
        NVMeSrbSetDataTransferLength(srb, 0);
    }
    return result;
}

static SntiResult SntiTranslateInquiryCommand(PNVMeAdapterExtension pAE, PVOID srb)
{
    SntiResult result = SntiTranslateInquiry(srb);
    // A successful INQUIRY, standard or VPD, shows that the LUN is there, and its queue depth is
    // then set. A refused one has another status and leaves the depth alone.
    if (NVMeSrbGetSrbStatus(srb) == SRB_STATUS_SUCCESS) {
        StorPortSetDeviceQueueDepth(pAE, NVMeSrbGetPathId(srb), NVMeSrbGetTargetId(srb), NVMeSrbGetLun(srb),
                                    SNTI_QUEUE_DEPTH);
    }
    return result;
}

static SntiResult SntiTranslateReservation(PNVMeAdapterExtension pAE, PVOID srb, UCHAR opcode)
{
    // Without the reservations bit the controller does not know the NVMe commands behind these two
    // opcodes, so they are refused as unsupported.
    if ((NVMeLe16(pAE->identifyController + IDCTL_ONCS) & NVME_ONCS_RESERVATIONS) == 0) {
        SntiPrint("SntiTranslateCommand. SCSI Persistent Reserve In/Out unsupported - 0x%02x\n", opcode);
        return SntiRefuseOpcode(srb);
    }
    return opcode == SCSIOP_PERSISTENT_RESERVE_IN ? SntiTranslatePersistentReserveIn(srb)
                                                   : SntiTranslatePersistentReserveOut(srb);
}

// The commands that answer from fixed data, the mode pages, the log pages and the device's state.
static SntiResult SntiTranslateControlCommand(PNVMeAdapterExtension pAE, PVOID srb, UCHAR opcode)
{
    // Read from the identify data for each command and passed on to the mode page translations, so
    // they need not look it up themselves.
    BOOLEAN volatileWriteCache = (pAE->identifyController[IDCTL_VWC] & 1) != 0;
    switch (opcode) {
    case SCSIOP_REQUEST_SENSE:
        return SntiTranslateRequestSense(srb);
    case SCSIOP_MODE_SELECT:
    case SCSIOP_MODE_SELECT10:
        return SntiTranslateModeSelect(srb, volatileWriteCache);
    case SCSIOP_MODE_SENSE:
    case SCSIOP_MODE_SENSE10:
        return SntiTranslateModeSense(srb, volatileWriteCache);
    case SCSIOP_START_STOP_UNIT:
        return SntiTranslateStartStopUnit(srb);
    case SCSIOP_WRITE_BUFFER:
        return SntiTranslateWriteBuffer(srb);
    case SCSIOP_LOG_SENSE:
        return SntiTranslateLogSense(srb);
    default:
        SntiPrint("SNTI: UNSUPPORTED opcode - 0x%02x\n", opcode);
        return SntiRefuseOpcode(srb);
    }
}

// Entry point of the translation. The result says whether a command was built, the request was
// completed on the spot, or it was refused with sense data already in place.
// SntiValidateNacaSetting runs before the switch, so an opcode missing from its table does not
// reach the cases below.
SntiResult SntiTranslateCommand(PNVMeAdapterExtension pAE, PVOID srb)
{
    ULONG cdbLength = 0;
    PUCHAR cdb = NVMeSrbGetCdb(srb, &cdbLength);
    // Must come before the control byte check, which reads the CDB without a test.
    if (cdb == NULL) {
        SntiPrint("SNTI: CDB pointer is NULL!\n");
        SntiRefuse(srb, SCSI_SENSE_ILLEGAL_REQUEST, SCSI_ADSENSE_INVALID_CDB, 0);
        return SNTI_UNSUPPORTED;
    }
    UCHAR opcode = cdb[0];
    SntiPrint("SNTI: Translating opcode - Srb: %p - 0x%02x BTL (%d %d %d)\n", srb, opcode, NVMeSrbGetPathId(srb),
              NVMeSrbGetTargetId(srb), NVMeSrbGetLun(srb));
    SntiResult result = SntiValidateNacaSetting(pAE, srb);
    if (result != 0) {
        return result;
    }
    PNVMeSrbExtension pSrbExt = (PNVMeSrbExtension)NVMeSrbGetSrbExtension(srb);
    switch (opcode) {
    case SCSIOP_TEST_UNIT_READY:
        return SntiTranslateTestUnitReady(pAE, srb, pSrbExt);
    case SCSIOP_FORMAT_UNIT:
        SntiPrint("SNTI: SCSIOP_FORMAT_UNIT unsupported - 0x%02x\n", opcode);
        return SntiRefuseOpcode(srb);
    case SCSIOP_READ6:
    case SCSIOP_READ:
    case SCSIOP_READ12:
    case SCSIOP_READ16:
    case SCSIOP_WRITE6:
    case SCSIOP_WRITE:
    case SCSIOP_WRITE12:
    case SCSIOP_WRITE16:
        return SntiTranslateDataCommand(srb, opcode);
    case SCSIOP_INQUIRY:
        return SntiTranslateInquiryCommand(pAE, srb);
    case SCSIOP_READ_CAPACITY:
    case SCSIOP_SERVICE_ACTION_IN16:
        return SntiTranslateReadCapacity(srb);
    case SCSIOP_SYNCHRONIZE_CACHE:
    case SCSIOP_SYNCHRONIZE_CACHE16:
        return SntiTranslateSynchronizeCache(srb);
    case SCSIOP_UNMAP:
        return SntiTranslateUnmap(srb);
    case SCSIOP_REPORT_LUNS:
        return SntiTranslateReportLuns(srb);
    case SCSIOP_PERSISTENT_RESERVE_IN:
    case SCSIOP_PERSISTENT_RESERVE_OUT:
        return SntiTranslateReservation(pAE, srb, opcode);
    case SCSIOP_SECURITY_PROTOCOL_IN:
    case SCSIOP_SECURITY_PROTOCOL_OUT:
        SntiPrint("SNTI: SCSIOP_SECURITY_PROTOCOL_IN_OUT unsupported - 0x%02x\n", opcode);
        return SntiRefuseOpcode(srb);
    default:
        return SntiTranslateControlCommand(pAE, srb, opcode);
    }
}

// ---- completion ------------------------------------------------------------------------------------
static const SntiStatusRow kErrorRow = {SRB_STATUS_ERROR, SCSISTAT_CHECK_CONDITION, SCSI_SENSE_HARDWARE_ERROR,
                                        SCSI_ADSENSE_INTERNAL_TARGET_FAILURE, 0};

// Sense key, ASC and ASCQ of a failed command. In the tables below the row's position is the NVMe
// status code, so rows must not be reordered or left out.
#define SNTI_ROW_ERR(key, asc, ascq) {SRB_STATUS_ERROR, SCSISTAT_CHECK_CONDITION, key, asc, ascq}
// For commands that were aborted rather than failed: another SRB and SCSI status, and a sense key
// without further detail.
#define SNTI_ROW_ABORT {SRB_STATUS_ABORTED, SNTI_SCSI_TASK_ABORTED, SCSI_SENSE_ABORTED_COMMAND, 0, 0}

// Generic status codes 0x00 to 0x0B. Row 0 must stay the success row: successful completions are
// mapped through this table as well.
static const SntiStatusRow kGenericLow[] = {
    {SRB_STATUS_SUCCESS, SCSISTAT_GOOD, 0, 0, 0},
    SNTI_ROW_ERR(0x05, 0x20, 0x00),
    SNTI_ROW_ERR(0x05, 0x24, 0x00),
    SNTI_ROW_ERR(0x05, 0x24, 0x00),
    SNTI_ROW_ERR(0x03, 0x00, 0x00),
    SNTI_ROW_ABORT,
    SNTI_ROW_ERR(0x04, 0x44, 0x00),
    SNTI_ROW_ABORT,
    SNTI_ROW_ABORT,
    SNTI_ROW_ABORT,
    SNTI_ROW_ABORT,
    SNTI_ROW_ERR(0x05, 0x20, 0x09),
};
// Generic codes from 0x80: LBA out of range, capacity exceeded, namespace not ready.
static const SntiStatusRow kGenericHigh[] = {
    SNTI_ROW_ERR(0x05, 0x21, 0x00),
    SNTI_ROW_ERR(0x03, 0x00, 0x00),
    SNTI_ROW_ERR(0x02, 0x04, 0x01),
};
// Command-specific codes 0x00 to 0x0A.
static const SntiStatusRow kSpecificLow[] = {
    SNTI_ROW_ERR(0x05, 0x00, 0x00), SNTI_ROW_ERR(0x06, 0x44, 0x00), SNTI_ROW_ERR(0x06, 0x44, 0x00),
    SNTI_ROW_ERR(0x05, 0x00, 0x00), SNTI_ROW_ERR(0x06, 0x44, 0x00), SNTI_ROW_ERR(0x06, 0x44, 0x00),
    SNTI_ROW_ERR(0x06, 0x44, 0x00), SNTI_ROW_ERR(0x06, 0x44, 0x00), SNTI_ROW_ERR(0x06, 0x44, 0x00),
    SNTI_ROW_ERR(0x06, 0x44, 0x00), SNTI_ROW_ERR(0x05, 0x31, 0x01),
};
// Command-specific codes from 0x80; the last row, 0x82, reports a write to a read-only range as
// write protected.
static const SntiStatusRow kSpecificHigh[] = {
    SNTI_ROW_ERR(0x05, 0x24, 0x00),
    SNTI_ROW_ERR(0x06, 0x44, 0x00),
    SNTI_ROW_ERR(0x07, 0x27, 0x00),
};
// Media errors, codes 0x80 to 0x86: write fault, unrecovered read error, the three protection
// check failures, compare failure and access denied.
static const SntiStatusRow kMedia[] = {
    SNTI_ROW_ERR(0x03, 0x03, 0x00), SNTI_ROW_ERR(0x03, 0x11, 0x00), SNTI_ROW_ERR(0x03, 0x10, 0x01),
    SNTI_ROW_ERR(0x03, 0x10, 0x02), SNTI_ROW_ERR(0x03, 0x10, 0x03), SNTI_ROW_ERR(0x0E, 0x1D, 0x00),
    SNTI_ROW_ERR(0x07, 0x20, 0x02),
};

// Picks the table by status type and the row by status code. Type 2 with code 0x81 gives
// kMedia[1], a medium error with ASC 0x11. Codes in the gaps, past the end of a table or of
// another type give kErrorRow, a hardware error, so an unknown failure is not taken for success.
SntiStatusRow SntiLookupStatus(ULONG sct, ULONG sc)
{
    switch (sct) {
    case 0:
        if (sc < ARRAYSIZE(kGenericLow)) {
            return kGenericLow[sc];
        }
        // The test against 0x80 must come first: the subtraction is unsigned and would wrap for
        // smaller codes.
        if (sc >= 0x80 && sc - 0x80 < ARRAYSIZE(kGenericHigh)) {
            return kGenericHigh[sc - 0x80];
        }
        break;
    case 1:
        if (sc < ARRAYSIZE(kSpecificLow)) {
            return kSpecificLow[sc];
        }
        if (sc >= 0x80 && sc - 0x80 < ARRAYSIZE(kSpecificHigh)) {
            return kSpecificHigh[sc - 0x80];
        }
        break;
    case 2:
        if (sc >= 0x80 && sc - 0x80 < ARRAYSIZE(kMedia)) {
            return kMedia[sc - 0x80];
        }
        break;
    default:
        break;
    }
    return kErrorRow;
}

static USHORT SntiCompletionStatus(PNVMeSrbExtension pSrbExt)
{
    // Without a completion entry the status reads as 0, which maps to success.
    return pSrbExt->completionEntry != NULL ? pSrbExt->completionEntry->Status : 0;
}

// Writes the outcome of a command into the SRB. TRUE means the request can be completed; FALSE
// means it waits for more aborts. A request without an SRB has nothing to fill in and returns
// TRUE.
BOOLEAN SntiMapCompletionStatus(PNVMeSrbExtension pSrbExt)
{
    PVOID srb = pSrbExt->pSrb;
    if (srb == NULL) {
        return TRUE;
    }
    USHORT status = SntiCompletionStatus(pSrbExt);
    SntiStatusRow row = SntiLookupStatus(NVMeStatusSCT(status), NVMeStatusSC(status));
    NVMeSrbSetSrbStatus(srb, row.srbStatus);
    // Comes after the SRB status because it adds the autosense flag to the status it finds; in the
    // other order the flag would be lost.
    SntiSetSenseData(srb, row.scsiStatus, row.senseKey, row.asc, row.ascq);
    if (NVMeSrbGetFunction(srb) == SRB_FUNCTION_ABORT_COMMAND) {
        UCHAR srbStatus = NVMeSrbGetSrbStatus(srb);
        // SRB_STATUS_SUCCESS is 1, while the error and aborted statuses are even, so a clear low
        // bit marks a failed abort. The autosense flag does not disturb the test.
        if ((srbStatus & 1) == 0) {
            pSrbExt->abortsFailed++;
        }
        if (pSrbExt->abortsIssued != 0) {
            pSrbExt->abortsIssued--;
        }
        if (pSrbExt->abortsOutstanding != 0) {
            pSrbExt->abortsOutstanding--;
        }
        if (pSrbExt->abortsOutstanding > 0) {
            return FALSE;
        }
        // One abort request can stand for several abort commands, and the SRB status at this point
        // reflects just the last. With three issued and outstanding and the first one failing, the
        // counters end at 0 issued and 1 failed, so the request ends in error although the last
        // abort succeeded.
        if (pSrbExt->abortsIssued != 0 || pSrbExt->abortsFailed != 0) {
            NVMeSrbSetSrbStatus(srb, (UCHAR)(SRB_STATUS_ERROR | (srbStatus & SRB_STATUS_AUTOSENSE_VALID)));
        }
    }
    return TRUE;
}

// Gives back the request's buffer and clears the pointer, so a second call is harmless and later
// code can see that there is none. In dump mode nothing is freed.
void SntiFreeDataBuffer(PNVMeSrbExtension pSrbExt)
{
    PNVMeAdapterExtension pAE = pSrbExt->pNvmeDevExt;
    if (pAE->ntldrDump || pSrbExt->pDataBuffer == NULL) {
        return;
    }
    // The size and cache type must be those of the allocation. An extension that recorded no size
    // is taken to hold a log buffer of the default size.
    ULONG size = pSrbExt->dataBufferSize != 0 ? pSrbExt->dataBufferSize : SNTI_LOG_BUFFER_SIZE;
    ULONG status = StorPortFreeContiguousMemorySpecifyCache(pAE, pSrbExt->pDataBuffer, size, MmCached);
    ASSERT(status == STOR_STATUS_SUCCESS);
    (void)status;
    pSrbExt->pDataBuffer = NULL;
}

// Sends the next command of a sequence in the same extension. The result, passed up through the
// response step, makes SntiCompletionCallback return FALSE, so the SRB stays open until that
// command completes.
SntiResult SntiSubmitNextCommand(PNVMeSrbExtension pSrbExt, BOOLEAN ioQueue)
{
    BOOLEAN submitted = NVMeSubmitCommand(pSrbExt->pNvmeDevExt, pSrbExt, ioQueue, TRUE);
    ASSERT(submitted);
    (void)submitted;
    return SNTI_NEXT_COMMAND_ISSUED;
}

// The response step of a successful command of a multi-command translation.
static SntiResult SntiResponseStep(PVOID srb, PNVMeSrbExtension pSrbExt, UCHAR opcode)
{
    switch (opcode) {
    case SCSIOP_MODE_SENSE:
    case SCSIOP_MODE_SENSE10:
        return SntiTranslateModeSenseResponse(srb, pSrbExt->completionEntry);
    case SCSIOP_START_STOP_UNIT:
        return SntiTranslateStartStopResponse(pSrbExt);
    case SCSIOP_WRITE_BUFFER:
        return SntiTranslateWriteBufferResponse(pSrbExt);
    case SCSIOP_LOG_SENSE:
        return SntiTranslateLogSenseResponse(srb, pSrbExt->completionEntry);
    case SCSIOP_PERSISTENT_RESERVE_IN:
        return SntiTranslatePersReserveInResponse(srb);
    case SCSIOP_PERSISTENT_RESERVE_OUT:
        return SntiTranslatePersReserveOutResponse(pSrbExt);
    default:
        // A command of another opcode is not expected to come back through the callback. If it
        // does, it counts as finished and is mapped by its completion status.
        ASSERT(FALSE);
        return SNTI_COMPLETED;
    }
}

// Completion routine of translations that still have work after a command: a failure is mapped at
// once, a success goes to the response step of the SCSI opcode. TRUE lets the SRB be completed;
// FALSE means another command is on its way.
BOOLEAN SntiCompletionCallback(PNVMeAdapterExtension pAE, PNVMeSrbExtension pSrbExt)
{
    PVOID srb = pSrbExt->pSrb;
    USHORT status = SntiCompletionStatus(pSrbExt);
    PUCHAR cdb = srb != NULL ? NVMeSrbGetCdb(srb, NULL) : NULL;
    UCHAR opcode = cdb != NULL ? cdb[0] : 0;
    if (NVMeStatusSCT(status) != 0 || NVMeStatusSC(status) != 0 || srb == NULL) {
        // After a failure the response step does not run, so the buffers that LOG SENSE and MODE
        // SENSE read into are released here.
        if (opcode == SCSIOP_LOG_SENSE || opcode == SCSIOP_MODE_SENSE || opcode == SCSIOP_MODE_SENSE10) {
            SntiFreeDataBuffer(pSrbExt);
        }
        return SntiMapCompletionStatus(pSrbExt);
    }
    UNREFERENCED_PARAMETER(pAE);
    switch (SntiResponseStep(srb, pSrbExt, opcode)) {
    case SNTI_NEXT_COMMAND_ISSUED:
        return FALSE;
    // The step has stored the final status itself, so it must not be mapped over.
    case SNTI_SEQUENCE_DONE:
        return TRUE;
    case SNTI_SEQUENCE_FAILED:
    case SNTI_CHECK_CONDITION:
        // A status the step has set is kept. If it set none, the SRB is still pending, and a
        // request must not be completed in that state.
        if (NVMeSrbGetSrbStatus(srb) == SRB_STATUS_PENDING) {
            NVMeSrbSetSrbStatus(srb, SRB_STATUS_ERROR);
        }
        return TRUE;
    default:
        // A finished step: the successful completion gives SUCCESS and GOOD.
        return SntiMapCompletionStatus(pSrbExt);
    }
}

// ---- per-request DMA data buffer ------------------------------------------------------------------
PVOID NVMeAllocateDataBuffer(PNVMeSrbExtension pSrbExt, ULONG size)
{
    // Gets a zeroed, physically contiguous buffer that the controller can address. It returns the
    // pointer without storing it: the caller must put it into pDataBuffer and its size into
    // dataBufferSize, or SntiFreeDataBuffer cannot release it properly.
    PNVMeAdapterExtension pAE = pSrbExt->pNvmeDevExt;
    SntiPrint("NVMeAllocateMem: Size=0x%x\n", size);
    PHYSICAL_ADDRESS low, high, boundary;
    // From 0 to all ones with boundary 0: any physical address will do and no border has to be
    // avoided.
    low.QuadPart = 0;
    high.QuadPart = (LONGLONG)-1;
    boundary.QuadPart = 0;
    PVOID buffer = NULL;
    ULONG status = StorPortAllocateContiguousMemorySpecifyCacheNode(pAE, size, low, high, boundary, MmCached, 0,
                                                                     &buffer);
    if (status != STOR_STATUS_SUCCESS || buffer == NULL) {
        SntiPrint("NVMeAllocateMem:<Error> Failure, sts=0x%x\n", status);
        return NULL;
    }
    // Cleared so that bytes the controller does not write cannot carry old memory contents to the
    // caller.
    memset(buffer, 0, size);
    return buffer;
}

// Frees the buffer from a DPC. The size travels in the last pointer argument instead of being read
// from the extension, and must equal the allocated size.
void NVMeFreeDataBufferDpcRoutine(PSTOR_DPC dpc, PVOID pAE, PVOID srbExtension, PVOID size)
{
    UNREFERENCED_PARAMETER(dpc);
    PNVMeSrbExtension pSrbExt = (PNVMeSrbExtension)srbExtension;
    // A missing buffer means it has been released already, or was not allocated; the pointer is
    // cleared below for the same reason.
    if (pSrbExt == NULL || pSrbExt->pDataBuffer == NULL) {
        return;
    }
    ULONG status = StorPortFreeContiguousMemorySpecifyCache(pAE, pSrbExt->pDataBuffer, (SIZE_T)(ULONG_PTR)size,
                                                            MmCached);
    ASSERT(status == STOR_STATUS_SUCCESS);
    (void)status;
    pSrbExt->pDataBuffer = NULL;
}
