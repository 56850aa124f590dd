// SCSI-to-NVMe translation of PERSISTENT RESERVE IN and OUT onto the NVMe reservation commands and the
// Reservation Persistence feature, with the answers built from a Reservation Report.
#include "nvmeSnti.h"

#define SntiPrint NVMePrint

// PERSISTENT RESERVE IN service actions.
#define SNTI_PRIN_READ_KEYS 0x00
#define SNTI_PRIN_READ_RESERVATION 0x01
#define SNTI_PRIN_REPORT_CAPABILITIES 0x02
#define SNTI_PRIN_READ_FULL_STATUS 0x03
// PERSISTENT RESERVE OUT service actions.
#define SNTI_PROUT_REGISTER 0x00
#define SNTI_PROUT_RESERVE 0x01
#define SNTI_PROUT_RELEASE 0x02
#define SNTI_PROUT_CLEAR 0x03
#define SNTI_PROUT_PREEMPT 0x04
#define SNTI_PROUT_PREEMPT_ABORT 0x05
#define SNTI_PROUT_REGISTER_IGNORE 0x06
#define SNTI_PROUT_REGISTER_MOVE 0x07

#define SNTI_PR_PARAMETER_LIST_LENGTH 24   // the basic PERSISTENT RESERVE OUT parameter list
#define SNTI_PR_SPEC_I_PT 0x08             // parameter byte 20
#define SNTI_PR_APTPL 0x01                 // parameter byte 20
// Lies outside the valid RTYPE range 0 to 6, so a refused type can never be mistaken for a
// translated one.
#define SNTI_RTYPE_REFUSED 0xFF
// Both the bound for an RTYPE reported by the device and the last index of the reverse table in
// SntiRtypeToScsiType, so the two have to change together.
#define SNTI_RTYPE_MAX 6

// Reservation Report data: header and 128 registered-controller entries.
#define SNTI_REPORT_BYTES 3096
#define SNTI_REPORT_NUMD 0x305             // (3096 / 4) - 1
#define SNTI_REPORT_HEADER 24
#define SNTI_REPORT_ENTRY 24
#define SNTI_REPORT_MAX_ENTRIES 128
#define SNTI_PR_HEADER 8
#define SNTI_PR_FULL_DESCRIPTOR 32
#define SNTI_PR_TRANSPORT_ID_LENGTH 8
#define SNTI_RESCAP_PTPL 0x01

// Reservation Register actions (RREGA) and persistence changes (CPTPL, bits 31:30).
#define SNTI_RREGA_REGISTER 0
#define SNTI_RREGA_UNREGISTER 1
#define SNTI_RREGA_REPLACE 2
// The unsigned suffix matters: 2 << 30 does not fit a signed 32-bit int, while 2u << 30 is
// 0x80000000.
#define SNTI_CPTPL_CLEAR (2u << 30)
#define SNTI_CPTPL_SET (3u << 30)
#define SNTI_IEKEY 0x08

// SCSI TYPE to NVMe RTYPE, and back.
static UCHAR SntiScsiTypeToRtype(UCHAR type)
{
    // Indexed by the SCSI type. Types 1, 3, 5, 6, 7 and 8 become 1 to 6, so type 3 gives 2 and
    // type 8 gives 6. Type 0 passes as 0, and the remaining values are refused.
    static const UCHAR kMap[16] = {0, 1, SNTI_RTYPE_REFUSED, 2, SNTI_RTYPE_REFUSED, 3, 4, 5, 6,
                                   SNTI_RTYPE_REFUSED, SNTI_RTYPE_REFUSED, SNTI_RTYPE_REFUSED, SNTI_RTYPE_REFUSED,
                                   SNTI_RTYPE_REFUSED, SNTI_RTYPE_REFUSED, SNTI_RTYPE_REFUSED};
    // The mask keeps the index within the 16 entries whatever the caller passes.
    return kMap[type & 0xF];
}
static UCHAR SntiRtypeToScsiType(UCHAR rtype)
{
    static const UCHAR kMap[SNTI_RTYPE_MAX + 1] = {0, 1, 3, 5, 6, 7, 8};
    // An RTYPE above 6 would index past the table, so it reads as type 0, the same as no
    // reservation.
    return rtype <= SNTI_RTYPE_MAX ? kMap[rtype] : 0;
}

static SntiResult SntiRefuseParameter(PVOID srb)
{
    SntiRefuse(srb, SCSI_SENSE_ILLEGAL_REQUEST, SCSI_ADSENSE_INVALID_FIELD_PARAMETER_LIST, 0);
    return SNTI_CHECK_CONDITION;
}

static SntiResult SntiRefuseInternalInvalid(PVOID srb)
{
    SntiRefuse(srb, SCSI_SENSE_UNIQUE, SCSI_ADSENSE_INTERNAL_TARGET_FAILURE, 0);
    return SNTI_CHECK_CONDITION;
}

// Stores the low byte first, whatever the processor's byte order. SCSI carries keys big-endian and
// NVMe little-endian, so reading with SntiBe64 and writing with this reverses the eight bytes.
static void SntiPutLe64(UCHAR* p, ULONGLONG v)
{
    for (ULONG i = 0; i < 8; i++) {
        p[i] = (UCHAR)(v >> (8 * i));
    }
}

// Data of a reservation command in the scratch area, with its data pointer.
static BOOLEAN SntiReservationData(PNVMeSrbExtension pSrbExt, ULONG length)
{
    return NVMeBuildPrpForBuffer(pSrbExt->pNvmeDevExt, pSrbExt, pSrbExt->scratchArea, length);
}

// Starts a command from zero, so no dword of an earlier command in the same extension survives.
// Call it before setting CDW10 and before SntiReservationData, since it wipes the command and
// resets the PRP count. The callers here all pass FALSE for admin because reservation commands go
// to an I/O queue.
static void SntiReservationCommand(PNVMeSrbExtension pSrbExt, UCHAR opcode, PNVMeLunExtension lun, BOOLEAN admin)
{
    memset(&pSrbExt->command, 0, sizeof(pSrbExt->command));
    pSrbExt->command.OPC = opcode;
    pSrbExt->command.NSID = lun->namespaceId;
    pSrbExt->onAdminQueue = admin;
    pSrbExt->prpEntryCount = 0;
}

// ---- PERSISTENT RESERVE IN -----------------------------------------------------------------------
SntiResult SntiTranslatePersistentReserveIn(PVOID srb)
{
    PNVMeSrbExtension pSrbExt = (PNVMeSrbExtension)NVMeSrbGetSrbExtension(srb);
    PNVMeLunExtension lun = NULL;
    if (!SntiLookupNamespace(srb, pSrbExt, &lun)) {
        return SNTI_CHECK_CONDITION;
    }
    // The device's answer still has to be converted to the SCSI layout, so completion must go
    // through a callback.
    pSrbExt->completionRoutine = SntiCompletionCallback;
    UCHAR action = NVMeSrbGetCdb(srb, NULL)[1];
    SntiPrint("SntiTranslatePersistentReserveIn: Service Action = 0x%02x\n", action);
    switch (action) {
    case SNTI_PRIN_READ_KEYS:
    case SNTI_PRIN_READ_RESERVATION:
    case SNTI_PRIN_READ_FULL_STATUS:
        SntiReservationCommand(pSrbExt, NVME_IO_RESERVATION_REPORT, lun, FALSE);
        // Clears the whole area first, so whatever the device does not fill reads as zero and not
        // as data from an earlier command.
        memset(pSrbExt->scratchArea, 0, SNTI_REPORT_BYTES);
        pSrbExt->command.CDW10 = SNTI_REPORT_NUMD;
        if (!SntiReservationData(pSrbExt, SNTI_REPORT_BYTES)) {
            return SntiRefuseInternalInvalid(srb);
        }
        NVMeSrbSetSrbStatus(srb, SRB_STATUS_PENDING);
        return SNTI_COMMAND_BUILT;
    case SNTI_PRIN_REPORT_CAPABILITIES:
        // Reservation Persistence is a feature of the namespace.
        SntiBuildGetFeatures(pSrbExt, NVME_FEAT_RESERVATION_PERSISTENCE, lun->namespaceId);
        return SNTI_COMMAND_BUILT;
    default:
        SntiPrint("SntiTranslatePersistentReserveIn: Invalid Service Action = 0x%02x\n", action);
        return SntiRefuseParameter(srb);
    }
}

// Writes to the request's buffer as long as it has room, the last piece cut to fit.
typedef struct _SntiBoundedOut {
    PUCHAR buffer;
    ULONG capacity;
    // Never exceeds capacity, which keeps the subtraction in SntiOut from wrapping.
    ULONG used;
} SntiBoundedOut;

static void SntiOut(SntiBoundedOut* out, const UCHAR* bytes, ULONG length)
{
    ULONG room = out->capacity - out->used;
    // With a capacity of 20, an 8-byte header and an 8-byte key fit whole, the next key is cut to
    // 4 bytes, and later calls write nothing.
    ULONG n = SntiMin(room, length);
    if (n != 0) {
        memcpy(out->buffer + out->used, bytes, n);
        out->used += n;
    }
}

static SntiBoundedOut SntiOutFor(PVOID srb)
{
    SntiBoundedOut out = {(PUCHAR)NVMeSrbGetDataBuffer(srb), SntiBufferLength(srb), 0};
    return out;
}

static const UCHAR* SntiReportEntry(const UCHAR* report, ULONG i) { return report + SNTI_REPORT_HEADER + SNTI_REPORT_ENTRY * i; }
// The count is a 16-bit field at bytes 5 and 6, right after the RTYPE in byte 4. It is the
// device's own number and may exceed the entries that were fetched.
static ULONG SntiReportRegistrants(const UCHAR* report) { return NVMeLe16(report + 5); }
static ULONG SntiReportEntries(const UCHAR* report)
{
    // Keeps loops inside the fetched data: entry 127 starts at 24 + 24 * 127 = 3072 and ends at
    // 3096, the end of the report.
    return SntiMin(SntiReportRegistrants(report), SNTI_REPORT_MAX_ENTRIES);
}

static SntiResult SntiFinishReport(PVOID srb, ULONG bytes)
{
    // The length is what was really copied, which may be less than the request's buffer or than
    // the full answer.
    NVMeSrbSetDataTransferLength(srb, bytes);
    NVMeSrbSetSrbStatus(srb, SRB_STATUS_SUCCESS);
    return SNTI_SEQUENCE_DONE;
}

static SntiResult SntiReadKeysResponse(PVOID srb, const UCHAR* report)
{
    SntiBoundedOut out = SntiOutFor(srb);
    UCHAR header[SNTI_PR_HEADER];
    SntiPutBe32(header, NVMeLe32(report));
    // Uses the uncapped count, so the initiator learns the full size even when the list is cut.
    // Two registrants give 16.
    SntiPutBe32(header + 4, SntiReportRegistrants(report) * 8);
    SntiOut(&out, header, sizeof(header));
    for (ULONG i = 0; i < SntiReportEntries(report); i++) {
        UCHAR key[8];
        SntiPutBe64(key, NVMeLe64(SntiReportEntry(report, i) + 16));
        SntiOut(&out, key, sizeof(key));
    }
    return SntiFinishReport(srb, out.used);
}

static SntiResult SntiReadReservationResponse(PVOID srb, const UCHAR* report)
{
    UCHAR data[24];
    memset(data, 0, sizeof(data));
    SntiPutBe32(data, NVMeLe32(report));
    ULONG size = SNTI_PR_HEADER;
    UCHAR rtype = report[4];
    // The RTYPE test is part of the loop condition: without a valid reservation type no entry is
    // examined and only the 8-byte header goes out, with an additional length of 0.
    for (ULONG i = 0; rtype >= 1 && rtype <= SNTI_RTYPE_MAX && i < SntiReportEntries(report); i++) {
        const UCHAR* entry = SntiReportEntry(report, i);
        // Bit 0 of the entry's status byte marks the reservation holder; the first such entry
        // supplies the key.
        if (entry[2] & 1) {
            // 16 bytes follow the 8-byte header, which makes the full 24.
            SntiPutBe32(data + 4, 0x10);
            SntiPutBe64(data + 8, NVMeLe64(entry + 16));
            // Scope and type share this byte. The scope in the high nibble stays 0, matching the
            // only scope PERSISTENT RESERVE OUT accepts.
            data[21] = SntiRtypeToScsiType(rtype);
            size = sizeof(data);
            break;
        }
    }
    SntiBoundedOut out = SntiOutFor(srb);
    SntiOut(&out, data, size);
    return SntiFinishReport(srb, out.used);
}

static SntiResult SntiReportCapabilitiesResponse(PVOID srb, PNVMeSrbExtension pSrbExt)
{
    PNVMeLunExtension lun = NULL;
    ULONG status = SntiGetLunExtension(pSrbExt, &lun);
    if (status != 0) {
        SntiPrint("SntiTranslatePersReserveInResponse: Invalid LUN specified - Lun: 0x%x \n", NVMeSrbGetLun(srb));
        SntiSetTranslationErrorSense(srb, status);
        NVMeSrbSetDataTransferLength(srb, 0);
        return SNTI_CHECK_CONDITION;
    }
    UCHAR rescap = lun->identifyNamespace[IDNS_RESCAP];
    // Bit 0 of the Get Features result says whether persistence is on now. Without a completion
    // entry it is reported as off.
    ULONG dw0 = pSrbExt->completionEntry != NULL ? pSrbExt->completionEntry->DW0 : 0;
    UCHAR data[8];
    memset(data, 0, sizeof(data));
    // Low byte of the big-endian length in bytes 0 and 1: the answer is 8 bytes long.
    data[1] = 0x08;
    // Bit 0 tells whether the namespace can persist reservations, while bit 0 of the next byte
    // tells whether it currently does.
    data[2] = (UCHAR)(0x04 | (rescap & 1));
    // 0x80 declares the type mask in bytes 4 and 5 valid; without it the initiator would have to
    // ignore them.
    data[3] = (UCHAR)(0x80 | (dw0 & 1));
    // Each supported type sets the bit numbered by its SCSI type, so RESCAP bits 1 to 5 move to
    // bits 1, 3, 5, 6 and 7. Type 8 spills into bit 0 of the next byte. A RESCAP of 0x7F gives
    // 0xEA here and 0x01 there.
    data[4] = (UCHAR)((((rescap >> 1) & 1) << 1) | (((rescap >> 2) & 1) << 3) | (((rescap >> 3) & 1) << 5) |
                      (((rescap >> 4) & 1) << 6) | (((rescap >> 5) & 1) << 7));
    data[5] = (UCHAR)((rescap >> 6) & 1);
    SntiBoundedOut out = SntiOutFor(srb);
    SntiOut(&out, data, sizeof(data));
    return SntiFinishReport(srb, out.used);
}

static SntiResult SntiReadFullStatusResponse(PVOID srb, const UCHAR* report)
{
    UCHAR rtype = report[4];
    // Checked before anything is written, so a bad report leaves the request's buffer untouched.
    // RTYPE 0, no reservation, is accepted and shows as type 0.
    if (rtype > SNTI_RTYPE_MAX) {
        SntiPrint("SntiTranslatePersReserveInResponse: Invalid RType from the device =  0x%x \n", rtype);
        SntiRefuse(srb, SCSI_SENSE_UNIQUE, SCSI_ADSENSE_INTERNAL_TARGET_FAILURE, 0);
        return SNTI_CHECK_CONDITION;
    }
    SntiBoundedOut out = SntiOutFor(srb);
    UCHAR header[SNTI_PR_HEADER];
    SntiPutBe32(header, NVMeLe32(report));
    // As with READ KEYS, the length covers all registrants, not just those that fit: three give
    // 96.
    SntiPutBe32(header + 4, SntiReportRegistrants(report) * SNTI_PR_FULL_DESCRIPTOR);
    SntiOut(&out, header, sizeof(header));
    for (ULONG i = 0; i < SntiReportEntries(report); i++) {
        const UCHAR* entry = SntiReportEntry(report, i);
        UCHAR d[SNTI_PR_FULL_DESCRIPTOR];
        memset(d, 0, sizeof(d));
        SntiPutBe64(d, NVMeLe64(entry + 16));
        // Bit 0 carries over the holder flag; 0x02 says that the registration applies to all
        // target ports.
        d[12] = (UCHAR)(0x02 | (entry[2] & 1));
        d[13] = SntiRtypeToScsiType(rtype);
        // The controller ID takes the place of the relative target port identifier.
        SntiPutBe16(d + 18, NVMeLe16(entry));
        SntiPutBe32(d + 20, SNTI_PR_TRANSPORT_ID_LENGTH);
        // The 8-byte host identifier stands in as the transport ID. It starts at byte 24 and so
        // ends the 32-byte descriptor exactly.
        SntiPutBe64(d + 24, NVMeLe64(entry + 8));
        SntiOut(&out, d, sizeof(d));
    }
    return SntiFinishReport(srb, out.used);
}

SntiResult SntiTranslatePersReserveInResponse(PVOID srb)
{
    PNVMeSrbExtension pSrbExt = (PNVMeSrbExtension)NVMeSrbGetSrbExtension(srb);
    // The action is read again from the CDB, which is what ties the scratch data to the command
    // that was issued for it.
    UCHAR action = NVMeSrbGetCdb(srb, NULL)[1];
    SntiPrint("SntiTranslatePersReserveInResponse: Service Action = 0x%02x\n", action);
    const UCHAR* report = pSrbExt->scratchArea;
    switch (action) {
    case SNTI_PRIN_READ_KEYS:
        return SntiReadKeysResponse(srb, report);
    case SNTI_PRIN_READ_RESERVATION:
        return SntiReadReservationResponse(srb, report);
    case SNTI_PRIN_REPORT_CAPABILITIES:
        return SntiReportCapabilitiesResponse(srb, pSrbExt);
    case SNTI_PRIN_READ_FULL_STATUS:
        return SntiReadFullStatusResponse(srb, report);
    default:
        SntiPrint("SntiTranslatePersReserveInResponse: Invalid Service Action =  0x%x \n", action);
        ASSERT(FALSE);
        SntiRefuse(srb, SCSI_SENSE_UNIQUE, SCSI_ADSENSE_INTERNAL_TARGET_FAILURE, 0);
        return SNTI_SEQUENCE_FAILED;
    }
}

// ---- PERSISTENT RESERVE OUT ----------------------------------------------------------------------
static ULONG SntiBuildReservationRegister(PNVMeLunExtension lun, PNVMeSrbExtension pSrbExt, UCHAR action,
                                          const UCHAR* parameters)
{
    // The parameter list holds the reservation key in bytes 0 to 7 and the service action key in
    // bytes 8 to 15, both big-endian.
    ULONGLONG key = SntiBe64(parameters);
    ULONGLONG serviceKey = SntiBe64(parameters + 8);
    BOOLEAN aptpl = (parameters[20] & SNTI_PR_APTPL) != 0;
    SntiReservationCommand(pSrbExt, NVME_IO_RESERVATION_REGISTER, lun, FALSE);
    UCHAR* data = pSrbExt->scratchArea;
    memset(data, 0, 16);
    ULONG cdw10;
    if (action == SNTI_PROUT_REGISTER_MOVE) {
        // Replacing needs both keys: the current one in the first half of the data and the new one
        // in the second.
        SntiPutLe64(data, key);
        SntiPutLe64(data + 8, serviceKey);
        cdw10 = SNTI_RREGA_REPLACE;
    } else {
        // REGISTER AND IGNORE EXISTING KEY with APTPL and a nonzero service key gives 0xC0000008.
        // A plain REGISTER without APTPL gives 0x80000000.
        cdw10 = (action == SNTI_PROUT_REGISTER_IGNORE ? SNTI_IEKEY : 0) | (aptpl ? SNTI_CPTPL_SET : SNTI_CPTPL_CLEAR);
        // A service action key of zero is how SCSI asks to unregister; the current key is then
        // sent instead of a new one.
        if (serviceKey != 0) {
            cdw10 |= SNTI_RREGA_REGISTER;
            SntiPutLe64(data + 8, serviceKey);
        } else {
            cdw10 |= SNTI_RREGA_UNREGISTER;
            SntiPutLe64(data, key);
        }
    }
    pSrbExt->command.CDW10 = cdw10;
    // Returns a status, not an SntiResult, because the two callers report a failure differently:
    // one with sense data, the other with an SRB error.
    return SntiReservationData(pSrbExt, 16) ? 0 : SNTI_ERR_INTERNAL;
}

// Reservation Acquire (RESERVE, PREEMPT, PREEMPT AND ABORT) or Release (RELEASE, CLEAR).
static SntiResult SntiBuildAcquireRelease(PVOID srb, PNVMeSrbExtension pSrbExt, PNVMeLunExtension lun, UCHAR action,
                                          const UCHAR* parameters)
{
    UCHAR rtype = SntiScsiTypeToRtype(NVMeSrbGetCdb(srb, NULL)[2] & 0xF);
    if (rtype == SNTI_RTYPE_REFUSED) {
        return SntiRefuseParameter(srb);
    }
    BOOLEAN release = action == SNTI_PROUT_RELEASE || action == SNTI_PROUT_CLEAR;
    // The number's meaning depends on the opcode: for Acquire 0, 1 and 2 are acquire, preempt, and
    // preempt and abort; for Release 0 releases and 1 clears.
    ULONG verb = action == SNTI_PROUT_PREEMPT ? 1 : action == SNTI_PROUT_PREEMPT_ABORT ? 2 : action == SNTI_PROUT_CLEAR ? 1 : 0;
    SntiReservationCommand(pSrbExt, release ? NVME_IO_RESERVATION_RELEASE : NVME_IO_RESERVATION_ACQUIRE, lun, FALSE);
    // PREEMPT with SCSI type 3 becomes RTYPE 2 and verb 1, so CDW10 is 0x201.
    pSrbExt->command.CDW10 = ((ULONG)rtype << 8) | verb;
    UCHAR* data = pSrbExt->scratchArea;
    memset(data, 0, 16);
    SntiPutLe64(data, SntiBe64(parameters));
    ULONGLONG serviceKey = SntiBe64(parameters + 8);
    // Only the preempting actions name another registrant's key. For RESERVE the second half of
    // the data stays zero.
    if (!release && serviceKey != 0 && action != SNTI_PROUT_RESERVE) {
        SntiPutLe64(data + 8, serviceKey);
    }
    // Release data is the current key alone; Acquire data also has the key to preempt.
    if (!SntiReservationData(pSrbExt, release ? 8 : 16)) {
        return SntiRefuseInternalInvalid(srb);
    }
    return SNTI_COMMAND_BUILT;
}

// The CDB and the parameter list must be usable: SCOPE 0, a list of at least 24 bytes that the buffer
// really holds, and SPEC_I_PT only with REGISTER AND MOVE.
static BOOLEAN SntiPersistentReserveOutValid(PVOID srb, UCHAR action)
{
    PUCHAR cdb = NVMeSrbGetCdb(srb, NULL);
    // The list length is the 32-bit field in CDB bytes 5 to 8. Both it and the real buffer length
    // are tested before byte 20 is read below.
    if ((cdb[2] >> 4) != 0 || SntiBe32(cdb + 5) < SNTI_PR_PARAMETER_LIST_LENGTH ||
        SntiBufferLength(srb) < SNTI_PR_PARAMETER_LIST_LENGTH) {
        return FALSE;
    }
    const UCHAR* parameters = (const UCHAR*)NVMeSrbGetDataBuffer(srb);
    return !((parameters[20] & SNTI_PR_SPEC_I_PT) && action != SNTI_PROUT_REGISTER_MOVE);
}

SntiResult SntiTranslatePersistentReserveOut(PVOID srb)
{
    PNVMeSrbExtension pSrbExt = (PNVMeSrbExtension)NVMeSrbGetSrbExtension(srb);
    PNVMeLunExtension lun = NULL;
    if (!SntiLookupNamespace(srb, pSrbExt, &lun)) {
        return SNTI_CHECK_CONDITION;
    }
    UCHAR action = NVMeSrbGetCdb(srb, NULL)[1];
    SntiPrint("SntiTranslatePersistentReserveOut: Service Action = 0x%02x\n", action);
    if (!SntiPersistentReserveOutValid(srb, action)) {
        return SntiRefuseParameter(srb);
    }
    const UCHAR* parameters = (const UCHAR*)NVMeSrbGetDataBuffer(srb);
    NVMeSrbSetSrbStatus(srb, SRB_STATUS_PENDING);
    // Most actions finish with a single command and need no follow-up; the APTPL path below
    // installs the callback again.
    pSrbExt->completionRoutine = NULL;
    memset(&pSrbExt->command, 0, sizeof(pSrbExt->command));
    switch (action) {
    case SNTI_PROUT_RESERVE:
    case SNTI_PROUT_PREEMPT:
    case SNTI_PROUT_PREEMPT_ABORT:
    case SNTI_PROUT_RELEASE:
    case SNTI_PROUT_CLEAR:
        return SntiBuildAcquireRelease(srb, pSrbExt, lun, action, parameters);
    case SNTI_PROUT_REGISTER:
    case SNTI_PROUT_REGISTER_IGNORE:
        // Persistence takes two commands: Set Features turns it on first, and
        // SntiTranslatePersReserveOutResponse then builds the registration. The parameter list
        // must stay in the request's buffer until that second step.
        if (parameters[20] & SNTI_PR_APTPL) {
            if ((lun->identifyNamespace[IDNS_RESCAP] & SNTI_RESCAP_PTPL) == 0) {
                return SntiRefuseParameter(srb);
            }
            SntiBuildSetFeatures(pSrbExt, NVME_FEAT_RESERVATION_PERSISTENCE, 1, lun->namespaceId);
            pSrbExt->completionRoutine = SntiCompletionCallback;
            return SNTI_COMMAND_BUILT;
        }
        return SntiBuildReservationRegister(lun, pSrbExt, action, parameters) == 0 ? SNTI_COMMAND_BUILT
                                                                                   : SntiRefuseInternalInvalid(srb);
    case SNTI_PROUT_REGISTER_MOVE:
        return SntiBuildReservationRegister(lun, pSrbExt, action, parameters) == 0 ? SNTI_COMMAND_BUILT
                                                                                   : SntiRefuseInternalInvalid(srb);
    default:
        SntiPrint("SntiTranslatePersistentReserveOut: Invalid Service Action = 0x%02x\n", action);
        return SntiRefuseParameter(srb);
    }
}

SntiResult SntiTranslatePersReserveOutResponse(PNVMeSrbExtension pSrbExt)
{
    PVOID srb = pSrbExt->pSrb;
    PNVMeLunExtension lun = NULL;
    if (!SntiLookupNamespace(srb, pSrbExt, &lun)) {
        return SNTI_CHECK_CONDITION;
    }
    UCHAR action = NVMeSrbGetCdb(srb, NULL)[1];
    SntiPrint("SntiTranslatePersReserveOutResponse:  Service Action = 0x%x \n", action);
    NVMeSrbSetSrbStatus(srb, SRB_STATUS_PENDING);
    // Cleared so that the registration's completion does not enter this step again and submit
    // another one.
    pSrbExt->completionRoutine = NULL;
    // Rebuilds everything from the CDB and parameter list still held by the request. APTPL is set
    // on this path, so CDW10 also carries the persistence change.
    if (SntiBuildReservationRegister(lun, pSrbExt, action, (const UCHAR*)NVMeSrbGetDataBuffer(srb)) != 0) {
        NVMeSrbSetSrbStatus(srb, SRB_STATUS_ERROR);
        return SNTI_SEQUENCE_FAILED;
    }
    return SntiSubmitNextCommand(pSrbExt, TRUE);
}
