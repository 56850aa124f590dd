// SCSI-to-ATA translation for ATA disks: the dispatcher, device parameters from IDENTIFY, INQUIRY and VPD
// pages, capacity, READ/WRITE/VERIFY, cache flush, mode pages, UNMAP as DSM TRIM chains, ATA
// PASS-THROUGH, REPORT LUNS, security protocols, and the ATA error to sense translation.
#include "ahciStd.h"

// Additional sense codes (byte 12 of fixed-format sense) and a few qualifiers (byte 13). Their
// values are fixed by the SCSI standard, and hosts act on them, so they can't be renumbered.
#define ASC_LBA_OUT_OF_RANGE 0x21
#define ASC_INVALID_FIELD_IN_CDB 0x24
#define ASC_INVALID_COMMAND_OPCODE 0x20
#define ASC_PARAMETER_LIST_LENGTH 0x1A
#define ASC_INVALID_FIELD_IN_LIST 0x26
#define ASC_SAVING_NOT_SUPPORTED 0x39
#define AHCI_SENSE_KEY_BYTE 2  // fixed-format sense: the byte of the sense key
#define ASC_MEDIUM_NOT_PRESENT 0x3A
#define ASC_PERIPHERAL_WRITE_FAULT 0x03
#define ASC_LUN_NOT_READY 0x04
#define ASC_INTERNAL_TARGET_FAILURE 0x44
#define ASC_LUN_COMMUNICATION 0x08
#define ASCQ_COMMUNICATION_CRC 0x03
#define ASC_MEDIUM_MAY_HAVE_CHANGED 0x28
#define ASC_OPERATOR_REQUEST 0x5A
#define ASCQ_MEDIUM_REMOVAL_REQUEST 0x01
// Bits of the ATA Error register. Several can be set at once, so AtaErrorToSense tests them in a
// fixed order and the first match decides the sense.
#define ATA_ERROR_ICRC 0x80
#define ATA_ERROR_UNC 0x40
#define ATA_ERROR_MC 0x20
#define ATA_ERROR_IDNF 0x10
#define ATA_ERROR_MCR 0x08
#define ATA_ERROR_ABRT 0x04
#define ATA_ERROR_NM 0x02
#define ATA_ERROR_BIT0 0x01
// First LBA that the address form cannot reach. A range may end exactly at the limit but not
// beyond it, because the end it is compared with is exclusive.
#define LBA28_LIMIT (1ull << 28)
#define LBA48_LIMIT (1ull << 48)
// Largest block count of one command. Both limits are one more than the count register can hold,
// and the full value is sent as 0.
#define COUNT28_LIMIT 256u
#define COUNT48_LIMIT 65536u
// A range entry keeps its length in 16 bits, so one entry covers at most 65,535 blocks and longer
// extents are split.
#define TRIM_RANGE_BLOCKS 65535u
#define TRIM_ENTRIES_PER_BLOCK 64u
#define TRIM_CONTEXT_BYTES 48u
// Upper bound for a mode answer. The longest one built here is 8 header bytes, a 16-byte block
// descriptor and a 12-byte caching page, 36 in all.
#define MODE_SCRATCH_BYTES 64u
#define ATA_INQUIRY_BYTES 60u
// 4 header bytes, a 12-byte first descriptor and a 65-byte second one: 4 + 12 + 65 = 81.
#define VPD83_BYTES 81u
// Both provisioning bits share byte 14 of the READ CAPACITY(16) answer with the upper six bits of
// the lowest aligned LBA, hence the 0x3F mask below.
#define RC16_LBPME 0x80
#define RC16_LBPRZ 0x40
#define RC16_LOWEST_ALIGNED_HIGH 0x3F

// Without an IDENTIFY buffer the answer is FALSE, so a feature counts as absent until it has been
// reported. The result is exactly 0 or 1, which AtaBuildModeData relies on when it shifts it into
// place. `word` is not range-checked and must be below 256.
BOOLEAN AhciIdentifyBit(PAhciChannelExtension channel, ULONG word, ULONG bit)
{
    return channel->IdentifyData != NULL && (channel->IdentifyData[word] >> bit) & 1;
}

// Reads 0 when there is no IDENTIFY buffer, which the callers' bit tests take as "not reported".
static USHORT AhciWord(PAhciChannelExtension channel, ULONG word)
{
    return channel->IdentifyData != NULL ? channel->IdentifyData[word] : 0;
}

// Word 169 bit 0 says that DATA SET MANAGEMENT supports TRIM. UNMAP, VPD page 0xB0, page 0xB2 and
// READ CAPACITY(16) test this same bit, so what is advertised matches what is accepted.
static BOOLEAN AtaTrimSupported(PAhciChannelExtension channel) { return AhciIdentifyBit(channel, 169, 0); }

// Zeros after a trim count only where the disk also promises deterministic reads after it.
static BOOLEAN AtaTrimReadsZeros(PAhciChannelExtension channel)
{
    // Word 69 bit 14 promises deterministic reads after TRIM and bit 5 promises zeros. Bit 5 alone
    // is not enough to tell the host that trimmed blocks read as zero.
    return AtaTrimSupported(channel) && AhciIdentifyBit(channel, 69, 14) && AhciIdentifyBit(channel, 69, 5);
}

// ---- sense helpers ---------------------------------------------------------------------------------------

void AhciBuildFixedSense(UCHAR* sense, UCHAR key, UCHAR asc, UCHAR ascq)
{
    // `sense` must have room for AHCI_SENSE_FIXED_BYTES. Clearing it first leaves the information
    // and command-specific fields at zero.
    memset(sense, 0, AHCI_SENSE_FIXED_BYTES);
    // Response code 0x70 (current error, fixed format) with the top bit set, which marks the
    // information field as valid.
    sense[0] = 0xF0;
    sense[2] = key;
    sense[7] = 0x0B;
    sense[12] = asc;
    sense[13] = ascq;
}

// Copies as much as the request's sense buffer takes and does nothing without one. The SRB status
// is left alone, so the caller decides whether to add AUTOSENSE_VALID.
void AhciCopySense(PVOID srb, const UCHAR* sense, ULONG bytes)
{
    PVOID buffer = NULL;
    UCHAR length = 0;
    SrbGetSenseInfo(srb, &buffer, &length);
    if (buffer != NULL && length != 0) {
        memcpy(buffer, sense, AhciMin(length, bytes));
    }
}

// Returns 0 both for a missing buffer and for an empty one, so callers need only one comparison.
static UCHAR AhciSenseLength(PVOID srb)
{
    PVOID buffer = NULL;
    UCHAR length = 0;
    SrbGetSenseInfo(srb, &buffer, &length);
    return buffer != NULL ? length : 0;
}

// AUTOSENSE_VALID for sense just copied: only where the request's buffer took at least its sense key.
static UCHAR AhciSensedStatus(PVOID srb, UCHAR status)
{
    // The sense key sits in byte 2, so at least 3 bytes must have been copied. A 2-byte buffer
    // leaves the status without the autosense flag.
    return AhciSenseLength(srb) > AHCI_SENSE_KEY_BYTE ? (UCHAR)(status | SRB_STATUS_AUTOSENSE_VALID) : status;
}

// Builds sense only when the whole fixed format fits. With a shorter buffer the status has to
// carry the meaning alone: INVALID_REQUEST for an illegal request, plain ERROR for the other keys.
// The SCSI status is CHECK CONDITION either way.
void AhciSetCheckCondition(PVOID srb, UCHAR key, UCHAR asc, UCHAR ascq)
{
    SrbSetScsiStatus(srb, SCSISTAT_CHECK_CONDITION);
    if (AhciSenseLength(srb) >= AHCI_SENSE_FIXED_BYTES) {
        UCHAR sense[AHCI_SENSE_FIXED_BYTES];
        AhciBuildFixedSense(sense, key, asc, ascq);
        AhciCopySense(srb, sense, sizeof(sense));
        SrbSetSrbStatus(srb, SRB_STATUS_ERROR | SRB_STATUS_AUTOSENSE_VALID);
        return;
    }
    SrbSetSrbStatus(srb, key == SCSI_SENSE_ILLEGAL_REQUEST ? SRB_STATUS_INVALID_REQUEST : SRB_STATUS_ERROR);
}

// A request refused as its case is answered (INVALID_REQUEST) says which field was bad, where the sense
// buffer holds fixed-format sense: CHECK CONDITION, ILLEGAL REQUEST with `asc`.
static void AhciRefuse(PVOID srb, UCHAR asc)
{
    // Set before the length test so that a request with too small a sense buffer still leaves here
    // refused, with its SCSI status untouched.
    SrbSetSrbStatus(srb, SRB_STATUS_INVALID_REQUEST);
    if (AhciSenseLength(srb) < AHCI_SENSE_FIXED_BYTES) {
        return;
    }
    UCHAR sense[AHCI_SENSE_FIXED_BYTES];
    AhciBuildFixedSense(sense, SCSI_SENSE_ILLEGAL_REQUEST, asc, 0);
    AhciCopySense(srb, sense, sizeof(sense));
    SrbSetScsiStatus(srb, SCSISTAT_CHECK_CONDITION);
    // Unlike AhciSetCheckCondition, this keeps INVALID_REQUEST as the SRB status even when sense
    // is delivered.
    SrbSetSrbStatus(srb, SRB_STATUS_INVALID_REQUEST | SRB_STATUS_AUTOSENSE_VALID);
}

static void AhciInvalidField(PVOID srb) { AhciSetCheckCondition(srb, SCSI_SENSE_ILLEGAL_REQUEST, ASC_INVALID_FIELD_IN_CDB, 0); }
static void AhciLbaOutOfRange(PVOID srb) { AhciSetCheckCondition(srb, SCSI_SENSE_ILLEGAL_REQUEST, ASC_LBA_OUT_OF_RANGE, 0); }

// Copies `size` bytes built in scratch into the data buffer as far as the buffer and `allocation` reach.
static void AhciReturnData(PVOID srb, const UCHAR* scratch, ULONG size, ULONG allocation)
{
    PUCHAR buffer = (PUCHAR)SrbGetDataBuffer(srb);
    // The smallest of three lengths wins: what was built, what the CDB allows and what the buffer
    // holds. A 60-byte INQUIRY answer for a 36-byte buffer returns 36 bytes, and the transfer
    // length is set to 36.
    ULONG n = AhciMin(AhciMin(SrbGetDataTransferLength(srb), allocation), size);
    if (buffer != NULL && n != 0) {
        memcpy(buffer, scratch, n);
    }
    SrbSetDataTransferLength(srb, n);
}

// ---- device parameters -----------------------------------------------------------------------------------

void CopyAtaIdentifyString(char* destination, const UCHAR* source, ULONG length)
{
    // Stays set after the first NUL, so whatever follows it in the source becomes blanks instead
    // of stray characters. `destination` needs length + 1 bytes.
    BOOLEAN ended = FALSE;
    for (ULONG i = 0; i < length; i += 2) {
        for (ULONG half = 0; half < 2 && i + half < length; half++) {
            UCHAR c = source[i + (1 - half)];  // the two bytes of every word are swapped
            if (c == 0) {
                ended = TRUE;
            }
            // Control characters, blanks, bytes above 0x7F and commas all become spaces, which
            // keeps the field's width while it is being copied.
            destination[i + half] = (char)(ended || c < 0x21 || c > 0x7F || c == ',' ? ' ' : c);
        }
    }
    destination[length] = 0;
    // Turns trailing blanks into terminators. The source bytes "BA C" swap to "ABC " and end up as
    // "ABC"; a field of nothing but blanks becomes an empty string.
    for (LONG i = (LONG)length - 1; i >= 0 && destination[i] == ' '; i--) {
        destination[i] = 0;
    }
}

// Derives capacity and block size from the IDENTIFY data. AddressMode must already be settled,
// because it selects which words hold the sector count.
static void AtaUpdateGeometry(PAhciChannelExtension channel)
{
    const USHORT* id = channel->IdentifyData;
    if (channel->AddressMode == 2) {
        channel->TotalSectors = (ULONGLONG)id[100] | (ULONGLONG)id[101] << 16 | (ULONGLONG)id[102] << 32 |
                                (ULONGLONG)id[103] << 48;
    } else {
        channel->TotalSectors = (ULONGLONG)id[60] | (ULONGLONG)id[61] << 16;
    }
    // Word 106 is meaningful only when bits 15:14 read 01, and bit 12 then says that words 117-118
    // give the logical sector size. That size is in 16-bit words, hence the doubling: 2048 words
    // are 4096 bytes.
    if ((id[106] & 0xC000) == 0x4000 && (id[106] & (1u << 12))) {
        channel->BytesPerSector = 2 * ((ULONG)id[117] | (ULONG)id[118] << 16);
    }
    // Also covers a size that was never set (0), so later multiplications and reported block
    // lengths have a usable value.
    if (channel->BytesPerSector < AHCI_SECTOR_BYTES) {
        channel->BytesPerSector = AHCI_SECTOR_BYTES;
    }
}

// Turns on native command queueing when both sides can do it. UpdateDeviceParameters calls this
// after choosing AddressMode and before AtaUpdateGeometry, because queueing forces 48-bit
// addressing and so changes where the capacity is read from.
static void AtaUpdateQueueing(PAhciChannelExtension channel)
{
    PAhciAdapterExtension adapter = channel->AdapterExtension;
    const USHORT* id = channel->IdentifyData;
    ULONG depth = id[75] & 0x1F;
    // Three conditions must hold: the controller supports queueing, the disk reports it in word 76
    // bit 8, and its queue depth field is above 1.
    if (!(adapter->Cap & CAP_SNCQ) || !(id[76] & 0x100) || depth <= 1) {
        return;
    }
    // Mode 0 needs nothing more. Mode 2 gets queueing only if bit 9 is set in both word 78 and
    // word 79, and then with PORT_HYBRID_HINT as well. In the other cases the port stays unqueued.
    if (adapter->DumpMode == 0) {
        InterlockedOr(&channel->PortFlags, PORT_NCQ_ENABLED);
    } else if (adapter->DumpMode == 2 && (id[78] & 0x200) && (id[79] & 0x200)) {
        InterlockedOr(&channel->PortFlags, PORT_NCQ_ENABLED | PORT_HYBRID_HINT);
    } else {
        return;
    }
    channel->DeviceFlags |= DEVICE_FUA_USABLE;
    // Queued commands carry 48-bit LBAs, so this overrides a choice of 1 made for a small disk.
    channel->AddressMode = 2;
}

// Rebuilds the channel's view of the device from IdentifyData, which must be present, as it is
// read without a check. The order matters: flags, then AddressMode, then queueing, then geometry,
// since later steps read what earlier ones set.
void UpdateDeviceParameters(PAhciChannelExtension channel)
{
    const USHORT* id = channel->IdentifyData;
    // Cleared first so that queueing found on an earlier device or in an earlier IDENTIFY does not
    // survive. AtaUpdateQueueing sets the bits again if they still apply.
    InterlockedAnd(&channel->PortFlags, ~(LONG)(PORT_NCQ_ENABLED | PORT_NCQ_SUCCEEDED | PORT_HYBRID_HINT));
    channel->DeviceStatisticsFlags = 0;
    if (channel->DeviceType == DEVICE_ATA) {
        channel->PeripheralType = 0;
        // Only the removable and FUA bits are recomputed; other device flags, such as
        // DEVICE_FUA_PROVEN, are kept. Word 0 bit 7 marks removable media.
        channel->DeviceFlags = (channel->DeviceFlags & ~(ULONG)(DEVICE_REMOVABLE | DEVICE_FUA_USABLE)) |
                               ((id[0] & 0x80) ? DEVICE_REMOVABLE : 0);
        UCHAR depth = (UCHAR)(id[75] & 0x1F);
        // The smaller of the disk's own field and the port's limit: 31 from the disk and a limit
        // of 8 give 8.
        channel->MaxQueueDepth = depth < channel->PortQueueLimit ? depth : channel->PortQueueLimit;
        // Word 84 bit 6 says that the FUA write command is supported and word 87 bit 6 that it is
        // enabled. Both are required.
        if ((id[84] & 0x40) && (id[87] & 0x40)) {
            channel->DeviceFlags |= DEVICE_FUA_USABLE;
        }
        ULONGLONG big = (ULONGLONG)id[100] | (ULONGLONG)id[101] << 16 | (ULONGLONG)id[102] << 32 | (ULONGLONG)id[103] << 48;
        // 48-bit addressing needs the feature supported (word 83), enabled (word 86) and a
        // capacity of at least 0x10000000 sectors, which is 2^28. A smaller disk uses the 28-bit
        // commands unless queueing changes that.
        channel->AddressMode = ((id[83] & 0x400) && (id[86] & 0x400) && big >= 0x10000000ull) ? 2 : 1;
        AtaUpdateQueueing(channel);
        AtaUpdateGeometry(channel);
        // Largest number of 512-byte range blocks one DATA SET MANAGEMENT command may carry.
        // AtaUnmapRequest refuses UNMAP while this is 0.
        channel->MaxDsmBlocks = id[105];
    } else {
        // Other device types get one command at a time and no ATA addressing mode. Their SCSI
        // peripheral type comes from bits 8-12 of word 0.
        channel->MaxQueueDepth = 1;
        channel->AddressMode = 0;
        channel->PeripheralType = (UCHAR)((id[0] >> 8) & 0x1F);
    }
    // IDENTIFY keeps the model at word 27, the firmware revision at word 23 and the serial number
    // at word 10. The destinations need 41, 9 and 21 bytes, counting the terminator.
    CopyAtaIdentifyString(channel->Model, (const UCHAR*)&id[27], 40);
    CopyAtaIdentifyString(channel->FirmwareRevision, (const UCHAR*)&id[23], 8);
    CopyAtaIdentifyString(channel->SerialNumber, (const UCHAR*)&id[10], 20);
}

// ---- INQUIRY and VPD -------------------------------------------------------------------------------------

static void AtaBuildInquiryData(PAhciChannelExtension channel, UCHAR* data)
{
    // `data` must hold ATA_INQUIRY_BYTES. Both the INQUIRY answer and VPD page 0x89 are built from
    // this, so a change here shows up in both.
    memset(data, 0, ATA_INQUIRY_BYTES);
    data[0] = channel->PeripheralType;
    data[1] = (channel->DeviceFlags & DEVICE_REMOVABLE) ? 0x80 : 0;
    data[2] = 0x04;
    data[3] = 0x02;
    // Additional length: the bytes that follow byte 4. 5 + 0x37 (55) = 60, the size of the whole
    // answer.
    data[4] = 0x37;
    data[5] = (UCHAR)(channel->AdapterExtension->InstanceNumber | 0x80);
    data[7] = 0x02;
    memset(data + 8, ' ', 8);
    // Splits the model into vendor and product after the last blank among its first eight
    // characters. "ABC DISK 100" gives n = 4, so the vendor is "ABC" and the product "DISK 100".
    // With no blank there, n stays 0: the vendor field is all spaces and the product starts at the
    // first character.
    ULONG n = 0;
    for (ULONG i = 0; i < 8 && channel->Model[i] != 0; i++) {
        if (channel->Model[i] == ' ') {
            n = i + 1;
        }
    }
    // `n` is at most 8, so the copy stays inside the vendor field that was just filled with
    // blanks.
    memcpy(data + 8, channel->Model, n);
    memset(data + 16, ' ', 16);
    // Takes up to 16 characters after the split and stops at the end of the model. Any rest of the
    // field keeps its blanks, as SCSI text fields are not NUL-terminated.
    for (ULONG i = 0; i < 16 && n + i < 40 && channel->Model[n + i] != 0; i++) {
        data[16 + i] = (UCHAR)channel->Model[n + i];
    }
    memset(data + 32, ' ', 4);
    // The revision field has four bytes, so only the first half of the 8-character firmware
    // revision is shown.
    for (ULONG i = 0; i < 4 && channel->FirmwareRevision[i] != 0; i++) {
        data[32 + i] = (UCHAR)channel->FirmwareRevision[i];
    }
    // The first version descriptor, big-endian in bytes 58 and 59, is filled only when word 48 bit
    // 0 and word 69 bit 7 are both set.
    if (AhciIdentifyBit(channel, 48, 0) && AhciIdentifyBit(channel, 69, 7)) {
        data[58] = 0xFF;
        data[59] = 0xC0;
    }
}

void InquiryComplete(PAhciChannelExtension channel, PVOID srb)
{
    UCHAR status = SRB_STATUS(SrbGetSrbStatus(srb));
    // Status 0 means no command has run, as when AtaInquiryRequest calls straight in. NO_DEVICE is
    // let through because the device type below settles that case; other failures are kept for the
    // host.
    if (status != 0 && status != SRB_STATUS_SUCCESS && status != SRB_STATUS_NO_DEVICE) {
        return;
    }
    if (channel->DeviceType == DEVICE_NONE) {
        SrbSetSrbStatus(srb, SRB_STATUS_NO_DEVICE);
        return;
    }
    if (SrbGetDataBuffer(srb) == NULL || SrbGetDataTransferLength(srb) == 0) {
        SrbSetSrbStatus(srb, SRB_STATUS_INSUFFICIENT_RESOURCES);
        return;
    }
    UCHAR data[ATA_INQUIRY_BYTES];
    AtaBuildInquiryData(channel, data);
    AhciReturnData(srb, data, sizeof(data), sizeof(data));
    SrbSetSrbStatus(srb, SRB_STATUS_SUCCESS);
    // Reached only after a successful answer, once the channel is known to have a device.
    AhciSetUnitDepthAndAttributes(channel, "InquiryComplete", FALSE);
}

// Takes the serial number from the raw IDENTIFY words instead of channel->SerialNumber, so the
// field keeps its fixed 20 bytes and its padding. `out` must hold 20 bytes, and IdentifyData must
// be present.
static ULONG AtaVpdSerial(PAhciChannelExtension channel, UCHAR* out)
{
    const UCHAR* sn = (const UCHAR*)&channel->IdentifyData[10];
    for (ULONG i = 0; i < 20; i += 2) {
        out[i] = sn[i + 1];
        out[i + 1] = sn[i];
    }
    return 20;
}

// Builds VPD page `page` in `scratch`; returns its length, 0 for a page not offered.
static ULONG AtaBuildVpdPage(PAhciChannelExtension channel, UCHAR page, UCHAR* scratch, ULONG bufferBytes)
{
    // Has to match the cases of the switch below, in ascending order: hosts ask for the pages
    // listed here. Bytes that a page doesn't set are left as they are, so `scratch` must arrive
    // zeroed and hold AHCI_VPD89_BYTES.
    static const UCHAR kPages[] = {0x00, 0x80, 0x83, 0x89, 0xB0, 0xB1, 0xB2};
    scratch[0] = channel->PeripheralType;
    scratch[1] = page;
    BOOLEAN trim = AtaTrimSupported(channel);
    switch (page) {
    case 0x00:
        scratch[3] = sizeof(kPages);
        memcpy(scratch + 4, kPages, sizeof(kPages));
        // 4 + 7 = 11 bytes, the same number AtaVpdMinimum requires for page 0. Adding a page means
        // changing both.
        return 4 + sizeof(kPages);
    case 0x80:
        scratch[3] = 20;
        AtaVpdSerial(channel, scratch + 4);
        return 24;
    case 0x83: {
        // The page length leaves out the 4-byte header: 81 - 4 = 77.
        scratch[3] = 77;
        const UCHAR eui[12] = {0x01, 0x02, 0x00, 0x08, 0x3A, 0x9E, 0x61, 0x00, 0x00, 0x00, 0x00, 0x01};
        memcpy(scratch + 4, eui, sizeof(eui));
        // The second descriptor starts after the header and the 12-byte first one. It is ASCII
        // text in the T10 vendor ID form, and its length 0x3D (61) is 41 model characters plus 20
        // serial characters.
        UCHAR* d = scratch + 16;
        d[0] = 0x02;
        d[1] = 0x01;
        d[3] = 0x3D;
        // Runs one place past the 40-character model on purpose: its terminator becomes a blank
        // that separates model and serial. The trailing NULs that CopyAtaIdentifyString wrote turn
        // back into blanks here.
        for (ULONG i = 0; i < 41; i++) {
            d[4 + i] = channel->Model[i] == 0 ? ' ' : (UCHAR)channel->Model[i];
        }
        AtaVpdSerial(channel, d + 45);
        return VPD83_BYTES;
    }
    case 0x89: {
        // Length 0x0238 is 568, which with the 4-byte header makes 572: a 60-byte front part and
        // the 512 bytes of IDENTIFY data.
        scratch[2] = 0x02;
        scratch[3] = 0x38;
        UCHAR inquiry[ATA_INQUIRY_BYTES];
        AtaBuildInquiryData(channel, inquiry);
        // Vendor, product and revision have the same offsets 8 to 35 in the INQUIRY data, so 28
        // bytes are taken over as they are.
        memcpy(scratch + 8, inquiry + 8, 28);
        // Names the command the IDENTIFY data came from: IDENTIFY PACKET DEVICE for ATAPI,
        // otherwise IDENTIFY DEVICE.
        scratch[56] = channel->DeviceType == DEVICE_ATAPI ? 0xA1 : 0xEC;
        memcpy(scratch + 60, channel->IdentifyData, AHCI_IDENTIFY_BYTES);
        return AHCI_VPD89_BYTES;
    }
    case 0xB0:
        // The UNMAP limits lie beyond byte 20, so the long form is used only if TRIM is supported
        // and the buffer reaches byte 36. Otherwise the short page gives no UNMAP limits.
        if (bufferBytes >= 36 && trim) {
            scratch[3] = 0x3C;
            // 0x3FFFC0 is 64 entries of 65,535 blocks, the most that one range block describes.
            // With MaxDsmBlocks at 8 this reports 33,553,920 blocks, and the descriptor limit
            // below becomes 512.
            AhciPutBe32(scratch + 20, channel->MaxDsmBlocks * 0x3FFFC0u);
            AhciPutBe32(scratch + 24, channel->MaxDsmBlocks * 64u);
            return 0x40;
        }
        scratch[3] = 0x10;
        return 20;
    case 0xB1: {
        scratch[3] = 0x3C;
        // Word 217 is the rotation rate, where 1 means a non-rotating medium. The page stores it
        // big-endian, and the low four bits of word 168 give the form factor.
        USHORT rate = AhciWord(channel, 217);
        scratch[4] = (UCHAR)(rate >> 8);
        scratch[5] = (UCHAR)rate;
        scratch[7] = (UCHAR)(AhciWord(channel, 168) & 0xF);
        return 0x40;
    }
    case 0xB2:
        scratch[3] = 4;
        // Bit 7 offers UNMAP. The two low bits are added only for deterministic reads after TRIM,
        // so a disk with TRIM, word 69 bit 14 and bit 5 reports 0x86.
        scratch[5] = trim ? 0x80 : 0;
        if (AhciIdentifyBit(channel, 69, 14)) {
            scratch[5] |= (UCHAR)((trim ? 0x02 : 0) | (AtaTrimReadsZeros(channel) ? 0x04 : 0));
        }
        return 8;
    default:
        return 0;
    }
}

// Smallest data buffer accepted for a page, not the page's size. Page 0x83 is accepted with 4
// bytes, so a host can read the header first, learn the length and ask again.
static ULONG AtaVpdMinimum(UCHAR page)
{
    switch (page) {
    case 0x00: return 11;
    case 0x80: return 24;
    case 0x83: return 4;
    case 0xB0: return 20;
    case 0xB1:
    case 0xB2: return 8;
    default: return 1;
    }
}

static void AtaInquiryRequest(PAhciChannelExtension channel, PVOID srb, const UCHAR* cdb)
{
    PAhciAdapterExtension adapter = channel->AdapterExtension;
    UCHAR path, target, lun;
    SrbGetPathTargetLun(srb, &path, &target, &lun);
    // An ATA disk has a single logical unit, so other LUNs are answered as if nothing responded.
    if (lun != 0) {
        SrbSetSrbStatus(srb, SRB_STATUS_SELECTION_TIMEOUT);
        return;
    }
    if (!(cdb[1] & 1)) {
        // A page code without the EVPD bit is an invalid CDB.
        if (cdb[2] != 0) {
            AhciInvalidField(srb);
            return;
        }
        // Looks at every port of the adapter, not just this channel: one unidentified device is
        // enough to send IDENTIFY below when in a dump mode.
        BOOLEAN unidentified = FALSE;
        for (ULONG i = 0; i <= adapter->HighestPort && i < AHCI_MAX_PORTS; i++) {
            unidentified |= adapter->Ports[i] != NULL && adapter->Ports[i]->DeviceType == DEVICE_NOT_IDENTIFIED;
        }
        // In a dump mode the device data may not have been read yet, so the INQUIRY is turned into
        // an IDENTIFY command. Otherwise the stored data answers at once.
        if (adapter->DumpMode && unidentified) {
            AtaIdentifyRequest(channel, srb);
            return;
        }
        InquiryComplete(channel, srb);
        return;
    }
    ULONG length = SrbGetDataTransferLength(srb);
    UCHAR scratch[AHCI_VPD89_BYTES];
    memset(scratch, 0, sizeof(scratch));
    // A page number above 0xB2 is refused without calling the builder. For lower ones a size of 0
    // means the page is not offered.
    ULONG size = cdb[2] > 0xB2 ? 0 : AtaBuildVpdPage(channel, cdb[2], scratch, length);
    if (size == 0 || length < AtaVpdMinimum(cdb[2]) || SrbGetDataBuffer(srb) == NULL) {
        AhciRefuse(srb, ASC_INVALID_FIELD_IN_CDB);
        return;
    }
    // Clears the whole buffer, so bytes past the page's end hold zeros and not old contents. It
    // has to stay after the NULL test above.
    memset(SrbGetDataBuffer(srb), 0, length);
    ULONG allocation = (ULONG)cdb[3] << 8 | cdb[4];
    AhciReturnData(srb, scratch, size, allocation);
    SrbSetSrbStatus(srb, SRB_STATUS_SUCCESS);
}

// ---- capacity ------------------------------------------------------------------------------------------

static void AtaReadCapacityData(PAhciChannelExtension channel, PVOID srb)
{
    PUCHAR out = (PUCHAR)SrbGetDataBuffer(srb);
    PCDB cdb = SrbGetCdb(srb);
    // SCSI reports the address of the last block, not the number of blocks: 1000 sectors give 999.
    ULONGLONG last = channel->TotalSectors - 1;
    if (cdb->AsByte[0] == SCSIOP_READ_CAPACITY) {
        // The 10-byte form has only 32 bits. A larger last LBA is reported as 0xFFFFFFFF, which
        // tells the host to ask again with READ CAPACITY(16).
        AhciPutBe32(out, last > 0xFFFFFFFFull ? 0xFFFFFFFFu : (ULONG)last);
        AhciPutBe32(out + 4, channel->BytesPerSector);
        SrbSetDataTransferLength(srb, 8);
    } else {
        AhciPutBe64(out, last);
        AhciPutBe32(out + 8, channel->BytesPerSector);
        ULONG length = SrbGetDataTransferLength(srb);
        // A buffer of 12 to 15 bytes gets the address and block size only. Writing the alignment
        // fields would run past its end.
        if (length < 16) {
            SrbSetDataTransferLength(srb, 12);
        } else {
            USHORT w106 = AhciWord(channel, 106);
            USHORT w209 = AhciWord(channel, 209);
            // The low four bits of word 106 are the power of two of logical sectors per physical
            // one: 3 means 8.
            ULONG exponent = w106 & 0xF;
            out[12] = 0;
            out[13] = (UCHAR)exponent;
            ULONG lowest = 0;
            if (w209 & 0x4000) {
                ULONG per = 1u << exponent;
                // Word 209 gives the position of LBA 0 inside its physical sector; bit 14 marks it
                // valid. With 8 sectors per physical one and a position of 1, the result is 7: LBA
                // 7 is the first aligned one. The outer modulo turns 8 into 0 when LBA 0 is
                // already aligned.
                lowest = (per - (w209 & 0x3FFF) % per) % per;
            }
            // LBPME and LBPRZ as SAT maps them: unmap through TRIM, and zeros read back after it.
            UCHAR provisioning = (UCHAR)((AtaTrimSupported(channel) ? RC16_LBPME : 0) |
                                         (AtaTrimReadsZeros(channel) ? RC16_LBPRZ : 0));
            out[14] = (UCHAR)(provisioning | ((lowest >> 8) & RC16_LOWEST_ALIGNED_HIGH));
            out[15] = (UCHAR)lowest;
            SrbSetDataTransferLength(srb, 16);
        }
    }
    SrbSetSrbStatus(srb, SRB_STATUS_SUCCESS);
}

static void ReadCapacityCompletion(PAhciChannelExtension channel, PVOID srb)
{
    // Runs after the IDENTIFY that AtaReadCapacityRequest sends for removable media. A bus reset
    // keeps its own status; any other failure is shown as a selection timeout. Either way no data
    // is reported.
    UCHAR status = SRB_STATUS(SrbGetSrbStatus(srb));
    if (status != SRB_STATUS_SUCCESS) {
        SrbSetDataTransferLength(srb, 0);
        if (status != SRB_STATUS_BUS_RESET) {
            SrbSetSrbStatus(srb, SRB_STATUS_SELECTION_TIMEOUT);
        }
        return;
    }
    // The old count is kept because AtaUpdateGeometry overwrites it. If the new one is 0 or 1
    // there is no medium, so the old value is put back and the host gets NOT READY.
    ULONGLONG saved = channel->TotalSectors;
    AtaUpdateGeometry(channel);
    if (channel->TotalSectors <= 1) {
        channel->TotalSectors = saved;
        SrbSetDataTransferLength(srb, 0);
        UCHAR sense[AHCI_SENSE_FIXED_BYTES];
        AhciBuildFixedSense(sense, SCSI_SENSE_NOT_READY, ASC_MEDIUM_NOT_PRESENT, 0);
        AhciCopySense(srb, sense, sizeof(sense));
        // Must follow AhciCopySense, since the autosense flag depends on whether the sense key
        // fitted.
        SrbSetSrbStatus(srb, AhciSensedStatus(srb, SRB_STATUS_ERROR));
        SrbSetScsiStatus(srb, SCSISTAT_CHECK_CONDITION);
        return;
    }
    AtaReadCapacityData(channel, srb);
}

// Prepares an IDENTIFY DEVICE that reads into the channel's own buffer, not the host's. It
// refreshes IdentifyData in place, so `completion` sees the new words. The host's buffer is filled
// later by that routine.
static void AtaSetIdentifyCommand(PAhciChannelExtension channel, PVOID srb, PAHCI_COMPLETION_ROUTINE completion)
{
    PAhciSrbExtension ext = AhciExtension(srb);
    ext->AtaFunction = ATA_FUNCTION_ATA_IDENTIFY;
    ext->Flags = ATA_FLAGS_DATA_IN;
    AhciUseDriverBuffer(ext, channel->IdentifyData, channel->IdentifyPhysical, AHCI_IDENTIFY_BYTES);
    // The request may carry register values from earlier use; after this only Device and Command
    // are non-zero.
    memset(&ext->TaskFile, 0, sizeof(ext->TaskFile));
    ext->TaskFile.Device = 0xA0;
    ext->TaskFile.Command = 0xEC;
    ext->CompletionRoutine = completion;
}

static void AtaReadCapacityRequest(PAhciChannelExtension channel, PVOID srb, const UCHAR* cdb)
{
    ULONG length = SrbGetDataTransferLength(srb);
    // The 10-byte answer takes 8 bytes and the 16-byte one at least 12. AtaReadCapacityData writes
    // that much without checking again.
    if (length < 8 || (cdb[0] == SCSIOP_SERVICE_ACTION_IN16 && length < 12)) {
        AhciRefuse(srb, ASC_INVALID_FIELD_IN_CDB);
        return;
    }
    if (SrbGetDataBuffer(srb) == NULL) {
        SrbSetSrbStatus(srb, SRB_STATUS_INSUFFICIENT_RESOURCES);
        return;
    }
    // A removable medium may have been swapped since the last IDENTIFY, so its capacity is read
    // again. A fixed disk is answered from the stored values.
    if (channel->DeviceFlags & DEVICE_REMOVABLE) {
        AtaSetIdentifyCommand(channel, srb, ReadCapacityCompletion);
        return;
    }
    AtaReadCapacityData(channel, srb);
}

// ---- READ, WRITE, VERIFY ---------------------------------------------------------------------------------

static void AtaSetLbaAndCount(PAhciChannelExtension channel, PAhciSrbExtension ext, ULONGLONG lba, ULONG count)
{
    // Spreads the LBA over the task file. In 28-bit mode bits 24-27 go into the low half of
    // Device: LBA 0x0A123456 gives Lba0 0x56, Lba1 0x34, Lba2 0x12 and Device 0xEA. The caller has
    // already checked that LBA and count fit the mode.
    PAHCI_TASK_FILE tf = &ext->TaskFile;
    tf->Lba0 = (UCHAR)lba;
    tf->Lba1 = (UCHAR)(lba >> 8);
    tf->Lba2 = (UCHAR)(lba >> 16);
    tf->Count = (UCHAR)count;  // 256 and 65,536 are written as 0
    if (channel->AddressMode == 2) {
        tf->CountExp = (UCHAR)(count >> 8);
        tf->Lba3 = (UCHAR)(lba >> 24);
        tf->Lba4 = (UCHAR)(lba >> 32);
        tf->Lba5 = (UCHAR)(lba >> 40);
        // Device holds no address bits in 48-bit mode; 0xE0 includes the bit that selects LBA
        // addressing.
        tf->Device |= 0xE0;
    } else {
        tf->Device |= (UCHAR)(0xE0 | ((lba >> 24) & 0x0F));
    }
}

// LBA and block count from the CDB; FALSE with the check condition set when they do not fit the device
// or one ATA command. A count of 0 gives TRUE with *count 0.
static BOOLEAN AtaRangeFromCdb(PAhciChannelExtension channel, PVOID srb, const UCHAR* cdb, BOOLEAN verify,
                               ULONGLONG* lba, ULONG* count)
{
    // The 16-byte CDBs carry a 64-bit LBA at byte 2 and a 32-bit count at byte 10. The others have
    // a 32-bit LBA and a 16-bit count in bytes 7 and 8.
    BOOLEAN sixteen = cdb[0] == SCSIOP_READ16 || cdb[0] == SCSIOP_WRITE16 || cdb[0] == SCSIOP_VERIFY16;
    if (sixteen) {
        *lba = (ULONGLONG)AhciBe32(cdb + 2) << 32 | AhciBe32(cdb + 6);
        *count = AhciBe32(cdb + 10);
    } else {
        *lba = AhciBe32(cdb + 2);
        *count = (ULONG)cdb[7] << 8 | cdb[8];
    }
    UNREFERENCED_PARAMETER(verify);
    ULONG maxCount = channel->AddressMode == 2 ? COUNT48_LIMIT : COUNT28_LIMIT;
    ULONGLONG addressLimit = channel->AddressMode == 2 ? LBA48_LIMIT : LBA28_LIMIT;
    // Returns before the range check, so a zero-length request succeeds at whatever LBA it names.
    // Callers must test for 0 themselves, because a count register of 0 would mean the maximum.
    if (*count == 0) {
        return TRUE;
    }
    // A count too large for one command is refused, not split.
    if (*count > maxCount) {
        AhciInvalidField(srb);
        return FALSE;
    }
    ULONGLONG end = *lba + *count;
    // The first comparison also covers an LBA so large that `end` wraps around. `end` is
    // exclusive: on a disk of 1000 sectors, 8 blocks at LBA 992 are accepted and 8 at 993 are
    // refused.
    if (*lba >= channel->TotalSectors || end > channel->TotalSectors || end > addressLimit) {
        AhciLbaOutOfRange(srb);
        return FALSE;
    }
    return TRUE;
}

static void AtaReadWriteRequest(PAhciChannelExtension channel, PVOID srb, const UCHAR* cdb)
{
    ULONG srbFlags = SrbGetSrbFlags(srb);
    BOOLEAN write = cdb[0] == SCSIOP_WRITE || cdb[0] == SCSIOP_WRITE16;
    if (channel->DeviceType != DEVICE_ATA || channel->BytesPerSector == 0 ||
        !(srbFlags & (SRB_FLAGS_DATA_IN | SRB_FLAGS_DATA_OUT))) {
        SrbSetSrbStatus(srb, SRB_STATUS_INVALID_REQUEST);
        return;
    }
    ULONGLONG lba;
    ULONG count;
    if (!AtaRangeFromCdb(channel, srb, cdb, FALSE, &lba, &count)) {
        return;
    }
    if (count == 0) {
        SrbSetDataTransferLength(srb, 0);
        SrbSetSrbStatus(srb, SRB_STATUS_SUCCESS);
        return;
    }
    // The disk will move count times the block size, so a shorter buffer has to be refused before
    // the command is built. The product is formed in 64 bits to keep it from wrapping.
    if ((ULONGLONG)SrbGetDataTransferLength(srb) < (ULONGLONG)count * channel->BytesPerSector) {
        AhciRefuse(srb, ASC_INVALID_FIELD_IN_CDB);
        return;
    }
    PAhciSrbExtension ext = AhciExtension(srb);
    ext->Flags = ATA_FLAGS_USE_DMA | (channel->AddressMode == 2 ? ATA_FLAGS_48BIT : 0) |
                 (write ? ATA_FLAGS_DATA_OUT : ATA_FLAGS_DATA_IN);
    ext->AtaFunction = write ? ATA_FUNCTION_ATA_WRITE : ATA_FUNCTION_ATA_READ;
    // Written in the form AddressMode demands. With queueing on, AtaUpdateQueueing has set that
    // mode to 2, so the queued commands below find a full 48-bit address.
    AtaSetLbaAndCount(channel, ext, lba, count);
    BOOLEAN ncq = (channel->PortFlags & PORT_NCQ_ENABLED) != 0;
    BOOLEAN fua = (cdb[1] & 0x08) && (channel->DeviceFlags & DEVICE_FUA_USABLE);
    // READ and WRITE FPDMA QUEUED take precedence over the DMA commands whenever the port is
    // queueing.
    if (ncq) {
        ext->TaskFile.Command = write ? 0x61 : 0x60;
    } else if (!write) {
        // READ DMA EXT for 48-bit addresses, READ DMA for 28-bit ones. The opcode must agree with
        // the form AtaSetLbaAndCount has used.
        ext->TaskFile.Command = channel->AddressMode == 2 ? 0x25 : 0xC8;
    } else if (channel->AddressMode == 2) {
        // WRITE DMA FUA EXT if the CDB asks for forced unit access and the device can do it, else
        // WRITE DMA EXT.
        ext->TaskFile.Command = fua ? 0x3D : 0x35;
    } else {
        ext->TaskFile.Command = 0xCA;
    }
}

static void AtaVerifyRequest(PAhciChannelExtension channel, PVOID srb, const UCHAR* cdb)
{
    ULONGLONG lba;
    ULONG count;
    // Shares the range rules of READ and WRITE. No buffer length is checked, since the disk reads
    // the blocks itself and transfers nothing.
    if (!AtaRangeFromCdb(channel, srb, cdb, TRUE, &lba, &count)) {
        return;
    }
    if (count == 0) {
        SrbSetSrbStatus(srb, SRB_STATUS_SUCCESS);
        return;
    }
    PAhciSrbExtension ext = AhciExtension(srb);
    ext->AtaFunction = ATA_FUNCTION_ATA_COMMAND;
    ext->Flags = channel->AddressMode == 2 ? ATA_FLAGS_48BIT : 0;
    AtaSetLbaAndCount(channel, ext, lba, count);
    // READ VERIFY SECTORS, in its EXT form for 48-bit addresses.
    ext->TaskFile.Command = channel->AddressMode == 2 ? 0x42 : 0x40;
}

// ---- cache flush -----------------------------------------------------------------------------------------

BOOLEAN AtaMayCacheWrites(PAhciChannelExtension channel)
{
    // Word 82 bit 5 reports a write cache, and word 83 bits 12 and 13 report the two flush
    // commands. These say what is supported, not what is switched on, so a disk with its cache
    // disabled is still sent the flush.
    return AhciIdentifyBit(channel, 82, 5) || (AhciWord(channel, 83) & 0x3000) != 0;
}

// Refused while the port's cache may have lost acknowledged writes: the refusal tells the host.
static void AtaRefuseLostCache(PAhciChannelExtension channel, PVOID srb)
{
    // Gives the host the refusal first and only then records that it has been told.
    AhciSetCheckCondition(srb, CACHE_LOSS_SENSE_KEY, CACHE_LOSS_ASC, 0);
    CacheLossTold(&channel->CacheLoss);
}

// Only a disk whose IDENTIFY names the command is sent it, so every failure is the disk's answer and
// reaches the host as one (AtaErrorToSense has built its sense). While a loss stands the answer is the
// refusal whatever the disk did; the disk's own flush ends the loss once the refusal has been given.
static void AtaFlushCompletion(PAhciChannelExtension channel, PVOID srb)
{
    PAhciSrbExtension ext = AhciExtension(srb);
    // Read before the refusal below, which overwrites the SRB status and would hide that the
    // disk's flush had worked.
    BOOLEAN flushed = SRB_STATUS(SrbGetSrbStatus(srb)) == SRB_STATUS_SUCCESS;
    if (CacheLossPending(&channel->CacheLoss)) {
        AtaRefuseLostCache(channel, srb);
    }
    if (flushed) {
        // Passes back the ticket that AtaFlushRequest took when this flush was prepared, not one
        // taken now.
        CacheLossFlushed(&channel->CacheLoss, ext->FlushTicket);
    }
}

static void AtaFlushRequest(PAhciChannelExtension channel, PVOID srb)
{
    // A disk that reports neither a write cache nor a flush command has nothing to write back, so
    // the request succeeds without a command.
    if (!AtaMayCacheWrites(channel)) {
        SrbSetSrbStatus(srb, SRB_STATUS_SUCCESS);
        return;
    }
    PAhciSrbExtension ext = AhciExtension(srb);
    ext->AtaFunction = ATA_FUNCTION_ATA_FLUSH;
    // FLUSH CACHE EXT in 48-bit mode, FLUSH CACHE otherwise.
    ext->TaskFile.Command = channel->AddressMode == 2 ? 0xEA : 0xE7;
    ext->CompletionRoutine = AtaFlushCompletion;
    ext->FlushTicket = CacheLossTicket(&channel->CacheLoss);
}

// ---- mode pages ------------------------------------------------------------------------------------------

static void AtaModeSelectRequest(PAhciChannelExtension channel, PVOID srb, const UCHAR* cdb)
{
    BOOLEAN ten = cdb[0] == SCSIOP_MODE_SELECT10;
    // The 10-byte CDB has a two-byte list length in bytes 7 and 8, the 6-byte CDB one byte at 4.
    // The shorter of that and the real buffer length limits the reads below.
    ULONG listLength = ten ? ((ULONG)cdb[7] << 8 | cdb[8]) : cdb[4];
    ULONG length = AhciMin(listLength, SrbGetDataTransferLength(srb));
    // The PF bit must say that the list is in page format, and 4 bytes is the shorter of the two
    // mode headers. The sense tells the host which of the two was wrong.
    if (!(cdb[1] & 0x10) || length < 4) {
        AhciRefuse(srb, !(cdb[1] & 0x10) ? ASC_INVALID_FIELD_IN_CDB : ASC_PARAMETER_LIST_LENGTH);
        return;
    }
    const UCHAR* list = (const UCHAR*)SrbGetDataBuffer(srb);
    if (list == NULL) {
        SrbSetSrbStatus(srb, SRB_STATUS_INSUFFICIENT_RESOURCES);
        return;
    }
    // The page follows the header and the block descriptors, whose length the header gives: with
    // the 6-byte form and an 8-byte descriptor it starts at 12. A 10-byte list too short for its
    // header gets offset = length, so the next test refuses it.
    ULONG offset = ten ? (length >= 8 ? 8 + ((ULONG)list[6] << 8 | list[7]) : length) : 4 + list[3];
    // The order protects the reads: first the offset is inside the list, so the subtraction cannot
    // wrap, then 12 bytes are left, and only then is the page looked at. It must be the caching
    // page (0x08) with length 0x0A.
    if (offset > length || length - offset < 12 || (list[offset] & 0x3F) != 0x08 || list[offset + 1] != 0x0A) {
        AhciRefuse(srb, ASC_INVALID_FIELD_IN_LIST);
        return;
    }
    // The write-cache feature (word 82 bit 5) decides whether the device can change its cache.
    if (!AhciIdentifyBit(channel, 82, 5)) {
        // Without a write cache to switch, the request is accepted and nothing is sent.
        SrbSetSrbStatus(srb, SRB_STATUS_SUCCESS);
        return;
    }
    PAhciSrbExtension ext = AhciExtension(srb);
    ext->AtaFunction = ATA_FUNCTION_ATA_COMMAND;
    // Bit 2 of the page's third byte is WCE. SET FEATURES uses subcommand 0x02 to enable the write
    // cache and 0x82 to disable it.
    ext->TaskFile.Feature = (list[offset + 2] & 0x04) ? 0x02 : 0x82;
    ext->TaskFile.Command = 0xEF;
}

// The whole answer, built in scratch from what the device holds; returns its size.
static ULONG AtaBuildModeData(PAhciChannelExtension channel, const UCHAR* cdb, BOOLEAN writeProtect, UCHAR* scratch)
{
    // Lays out header, optional block descriptor and optional caching page, with `size` always
    // pointing at the next free byte. `scratch` must hold MODE_SCRATCH_BYTES.
    BOOLEAN ten = cdb[0] == SCSIOP_MODE_SENSE10;
    BOOLEAN dbd = (cdb[1] & 0x08) != 0;
    UCHAR page = cdb[2] & 0x3F;
    UCHAR pc = cdb[2] >> 6;
    BOOLEAN fua = (channel->DeviceFlags & DEVICE_FUA_USABLE) != 0;
    ULONG header = ten ? 8 : 4;
    ULONG size = header;
    memset(scratch, 0, MODE_SCRATCH_BYTES);
    // The device-specific byte is at 2 in the short header and at 3 in the long one. Bit 4 reports
    // FUA support and bit 7 write protection.
    scratch[ten ? 3 : 2] = (UCHAR)((fua ? 0x10 : 0) | (writeProtect ? 0x80 : 0));
    ULONGLONG blocks = channel->TotalSectors - 1;
    // The short form has an 8-byte descriptor with a 32-bit block field, capped at 0xFFFFFFFF. The
    // long form uses the 16-byte descriptor with 64 bits. DBD in the CDB leaves out either one.
    if (!dbd && !ten) {
        scratch[3] = 8;
        AhciPutBe32(scratch + 4, blocks > 0xFFFFFFFFull ? 0xFFFFFFFFu : (ULONG)blocks);
        AhciPutBe32(scratch + 8, channel->BytesPerSector & 0xFFFFFF);
        size += 8;
    } else if (!dbd) {
        // Sets the LONGLBA bit, which tells the host that the descriptor is the 16-byte kind.
        scratch[4] = 1;
        scratch[7] = 16;
        AhciPutBe64(scratch + 8, blocks);
        AhciPutBe32(scratch + 20, channel->BytesPerSector);
        size += 16;
    }
    if (page == 0x3F || page == 0x08) {
        UCHAR* caching = scratch + size;
        caching[0] = 0x08;
        caching[1] = 0x0A;
        // For current values (PC 0) WCE is what the disk reports as enabled in word 85. For
        // changeable values a 1 means that the bit can be changed, and the default values also
        // show the cache on.
        BOOLEAN wce = pc == 0 ? AhciIdentifyBit(channel, 85, 5) : TRUE;
        caching[2] = (UCHAR)(wce << 2);
        size += 12;
    }
    // The length field doesn't count itself. With descriptor and page the long answer is 36 bytes
    // and stores 34; the short one is 24 bytes and stores 23.
    if (ten) {
        scratch[0] = (UCHAR)((size - 2) >> 8);
        scratch[1] = (UCHAR)(size - 2);
    } else {
        scratch[0] = (UCHAR)(size - 1);
    }
    return size;
}

static void AtaModeSenseFinish(PAhciChannelExtension channel, PVOID srb, BOOLEAN writeProtect)
{
    PAhciSrbExtension ext = AhciExtension(srb);
    // Runs from a completion routine, which gets only the request, so the CDB is fetched again to
    // learn the form and the allocation length.
    PCDB cdb = SrbGetCdb(srb);
    UCHAR scratch[MODE_SCRATCH_BYTES];
    ULONG size = AtaBuildModeData(channel, cdb->AsByte, writeProtect, scratch);
    ULONG allocation = cdb->AsByte[0] == SCSIOP_MODE_SENSE10 ? ((ULONG)cdb->AsByte[7] << 8 | cdb->AsByte[8])
                                                               : cdb->AsByte[4];
    AhciReturnData(srb, scratch, size, allocation);
    SrbSetSrbStatus(srb, SRB_STATUS_SUCCESS);
    ext->Flags |= ATA_FLAGS_COMPLETE_NOW;
}

static void AtaGetMediaStatusCompletion(PAhciChannelExtension channel, PVOID srb)
{
    // A reset is reported as UNIT ATTENTION with 0x29 (reset occurred). Other outcomes go on to
    // the answer, since GET MEDIA STATUS uses the error register to describe the medium.
    if (SRB_STATUS(SrbGetSrbStatus(srb)) == SRB_STATUS_BUS_RESET) {
        SrbSetDataTransferLength(srb, 0);
        AhciSetCheckCondition(srb, SCSI_SENSE_UNIT_ATTENTION, 0x29, 0);
        return;
    }
    PAhciSrbExtension ext = AhciExtension(srb);
    // Bit 6 of the error register means write-protected here, and the register counts only while
    // the status shows ERR.
    BOOLEAN wp = (ext->AtaStatus & TFD_ERR) && (ext->AtaError & 0x40);
    AtaModeSenseFinish(channel, srb, wp);
}

static void AtaModeSenseCompletion(PAhciChannelExtension channel, PVOID srb)
{
    if (SRB_STATUS(SrbGetSrbStatus(srb)) != SRB_STATUS_SUCCESS) {
        SrbSetDataTransferLength(srb, 0);
        return;
    }
    // Word 127 bits 0-1 equal to 1 mean that the disk supports media status notification. Only
    // then can GET MEDIA STATUS tell whether a removable medium is write-protected, so the same
    // request is sent out a second time.
    if ((channel->DeviceFlags & DEVICE_REMOVABLE) && (AhciWord(channel, 127) & 3) == 1) {
        PAhciSrbExtension ext = AhciExtension(srb);
        memset(&ext->TaskFile, 0, sizeof(ext->TaskFile));
        ext->AtaFunction = ATA_FUNCTION_ATA_COMMAND;
        ext->Flags = 0;
        // The IDENTIFY left its buffer in the extension. GET MEDIA STATUS moves no data, so
        // buffer, list and length are cleared.
        ext->DataBuffer = NULL;
        ext->SgList = NULL;
        ext->TransferLength = 0;
        ext->TaskFile.Command = 0xDA;
        ext->CompletionRoutine = AtaGetMediaStatusCompletion;
        return;
    }
    AtaModeSenseFinish(channel, srb, FALSE);
}

static void AtaModeSenseRequest(PAhciChannelExtension channel, PVOID srb, const UCHAR* cdb)
{
    UCHAR page = cdb[2] & 0x3F;
    // PC 3 asks for saved values, which this translation does not keep.
    if ((cdb[2] >> 6) == 3) {
        AhciRefuse(srb, ASC_SAVING_NOT_SUPPORTED);
        return;
    }
    // Shorter than the smallest mode header.
    if (SrbGetDataTransferLength(srb) < 4) {
        SrbSetDataTransferLength(srb, 0);
        AhciRefuse(srb, ASC_INVALID_FIELD_IN_CDB);
        return;
    }
    if (SrbGetDataBuffer(srb) == NULL) {
        SrbSetSrbStatus(srb, SRB_STATUS_INSUFFICIENT_RESOURCES);
        return;
    }
    // Only the caching page, or all pages (0x3F), can be asked for.
    if (page != 0x3F && page != 0x08) {
        SrbSetDataTransferLength(srb, 0);
        AhciRefuse(srb, ASC_INVALID_FIELD_IN_CDB);
        return;
    }
    memset(SrbGetDataBuffer(srb), 0, SrbGetDataTransferLength(srb));
    // The cache setting can change at run time, so IDENTIFY is read again and the answer is built
    // in the completion from fresh words.
    AtaSetIdentifyCommand(channel, srb, AtaModeSenseCompletion);
}

// ---- UNMAP ---------------------------------------------------------------------------------------------

typedef struct _AHCI_TRIM_CONTEXT {
    // Points into the host's own parameter list, not a copy, so it is usable only while the
    // request is outstanding.
    const UCHAR* FirstDescriptor;
    ULONG DescriptorCount;
    // MaxDsmBlocks times 64: with 8 blocks, 512 entries per command.
    ULONG MaxEntriesPerCommand;
    // Total of range entries for the whole request, counted by AtaUnmapCount. The chain ends when
    // EntriesDone reaches it.
    ULONG EntriesNeeded;
    // Size of the contiguous range buffer. AtaTrimFree needs it again to release the memory.
    ULONG BufferBytes;
    ULONG EntriesDone;
    // Index of the descriptor to load once the working one is used up.
    ULONG NextDescriptor;
    // Together with CurrentCount this is the unconverted rest of the working descriptor. It lasts
    // across commands, so a long extent can continue in the next one.
    ULONGLONG CurrentLba;
    ULONG CurrentCount;
} AHCI_TRIM_CONTEXT;
// The context is allocated with the fixed size TRIM_CONTEXT_BYTES, so a new field that outgrows it
// must fail the build.
static_assert(sizeof(AHCI_TRIM_CONTEXT) <= TRIM_CONTEXT_BYTES);

// Converts the working descriptor into 8-byte range entries (LBA in bits 0-47, at most 65,535 blocks in
// bits 48-63) until `bytes` are filled; returns the entries written.
static ULONG UnmapDescriptorToAtaRanges(AHCI_TRIM_CONTEXT* trim, UCHAR* buffer, ULONG bytes)
{
    ULONG written = 0;
    // Stops when the buffer is full or the descriptor is used up. 150,000 blocks become three
    // entries of 65,535, 65,535 and 18,930; if only two fit, CurrentCount keeps 18,930 for the
    // next call.
    while (written * 8 < bytes && trim->CurrentCount != 0) {
        ULONG n = trim->CurrentCount < TRIM_RANGE_BLOCKS ? trim->CurrentCount : TRIM_RANGE_BLOCKS;
        ULONGLONG entry = (trim->CurrentLba & 0xFFFFFFFFFFFFull) | (ULONGLONG)n << 48;
        for (ULONG b = 0; b < 8; b++) {
            // Range entries are little-endian, lowest byte first, unlike the big-endian UNMAP
            // descriptors they come from.
            buffer[written * 8 + b] = (UCHAR)(entry >> (8 * b));
        }
        trim->CurrentLba += n;
        trim->CurrentCount -= n;
        written++;
    }
    return written;
}

static void AtaTrimFree(PAhciChannelExtension channel, PAhciSrbExtension ext)
{
    PAhciAdapterExtension adapter = channel->AdapterExtension;
    // While an UNMAP is running, DataBufferSize holds the pointer to the context, not a size.
    AHCI_TRIM_CONTEXT* trim = (AHCI_TRIM_CONTEXT*)(ULONG_PTR)ext->DataBufferSize;
    // The buffer goes first because its size is stored in the context.
    if (ext->DataBuffer != NULL && trim != NULL) {
        StorPortFreeContiguousMemorySpecifyCache(adapter, ext->DataBuffer, trim->BufferBytes, MmCached);
    }
    if (trim != NULL) {
        StorPortFreePool(adapter, trim);
    }
    // Clearing these fields leaves no pointer to freed memory and no routine that would run the
    // chain again.
    ext->DataBuffer = NULL;
    ext->DataBufferSize = 0;
    ext->AtaFunction = ATA_FUNCTION_NONE;
    ext->CompletionRoutine = NULL;
}

static void AtaTrimCompletion(PAhciChannelExtension channel, PVOID srb)
{
    // Drives the chain. AtaUnmapRequest calls it once to build the first command, and it then runs
    // after each DSM command to build the next. 1000 entries at 512 per command take two rounds,
    // 512 and then 488; the third call frees everything.
    PAhciSrbExtension ext = AhciExtension(srb);
    AHCI_TRIM_CONTEXT* trim = (AHCI_TRIM_CONTEXT*)(ULONG_PTR)ext->DataBufferSize;
    UCHAR status = SRB_STATUS(SrbGetSrbStatus(srb));
    // Status 0 is a request still under way, as on the first call. On a failure or after the last
    // entry the memory is released and the status already set stands as the result.
    if ((status != 0 && status != SRB_STATUS_SUCCESS) || trim->EntriesDone >= trim->EntriesNeeded) {
        AtaTrimFree(channel, ext);
        return;
    }
    UCHAR* buffer = (UCHAR*)ext->DataBuffer;
    // Unused entries at the end of the last block must be zero, since a range of length 0 is
    // ignored by the disk.
    memset(buffer, 0, trim->BufferBytes);
    ULONG left = trim->EntriesNeeded - trim->EntriesDone;
    ULONG n = left < trim->MaxEntriesPerCommand ? left : trim->MaxEntriesPerCommand;
    // Rounds up to whole blocks: with 512-byte blocks, 65 entries are 520 bytes and take 1024.
    ULONG bytes = (n * 8 + AHCI_SECTOR_BYTES - 1) / AHCI_SECTOR_BYTES * AHCI_SECTOR_BYTES;
    ULONG filled = 0;
    while (filled < n) {
        // Loads the next descriptor only when the working one is finished. One with count 0 leaves
        // CurrentCount at 0, so the loop simply moves on to the one after it.
        if (trim->CurrentCount == 0) {
            if (trim->NextDescriptor >= trim->DescriptorCount) {
                break;
            }
            const UCHAR* d = trim->FirstDescriptor + 16 * trim->NextDescriptor++;
            trim->CurrentLba = (ULONGLONG)AhciBe32(d) << 32 | AhciBe32(d + 4);
            trim->CurrentCount = AhciBe32(d + 8);
            continue;
        }
        filled += UnmapDescriptorToAtaRanges(trim, buffer + filled * 8, (n - filled) * 8);
    }
    trim->EntriesDone += filled;
    memset(&ext->TaskFile, 0, sizeof(ext->TaskFile));
    ext->AtaFunction = ATA_FUNCTION_ATA_COMMAND;
    ext->Flags = ATA_FLAGS_DATA_OUT;
    // DATA SET MANAGEMENT, with feature bit 0 selecting TRIM. Its count is in blocks of range
    // entries, not in blocks to be trimmed.
    ext->TaskFile.Command = 0x06;
    ext->TaskFile.Feature = 0x01;
    ext->TaskFile.Count = (UCHAR)(bytes / AHCI_SECTOR_BYTES);
    ext->TaskFile.CountExp = (UCHAR)((bytes / AHCI_SECTOR_BYTES) >> 8);
    ext->TaskFile.Device = 0xE0;
    ext->TransferLength = bytes;
    // The last command may be shorter than the buffer, so the scatter-gather length follows it.
    // The physical address does not change.
    ext->LocalSg.List[0].Length = bytes;
    ext->CompletionRoutine = AtaTrimCompletion;
    // Puts the request back to "not finished", replacing the success of the command before it.
    SrbSetSrbStatus(srb, 0);
}

// Every descriptor is checked before the first DSM command, so a bad one trims nothing.
static BOOLEAN AtaUnmapCount(PAhciChannelExtension channel, PVOID srb, const UCHAR* first, ULONG descriptors,
                             ULONG* entries)
{
    *entries = 0;
    // The count must equal what AtaTrimCompletion will produce, because the chain ends on it.
    // Descriptors are never merged, so each one is rounded up separately: 65,535 blocks need 1
    // entry and 65,536 need 2.
    for (ULONG i = 0; i < descriptors; i++) {
        const UCHAR* d = first + 16 * i;
        ULONGLONG lba = (ULONGLONG)AhciBe32(d) << 32 | AhciBe32(d + 4);
        ULONG count = AhciBe32(d + 8);
        // Valid and without effect, so its LBA is not checked either.
        if (count == 0) {
            continue;
        }
        // Compares against the room left after `lba` instead of adding, which could wrap. The
        // first test ensures that the subtraction doesn't go below zero.
        if (lba >= channel->TotalSectors || count > channel->TotalSectors - lba || lba + count > LBA48_LIMIT) {
            AhciLbaOutOfRange(srb);
            return FALSE;
        }
        *entries += (count - 1) / TRIM_RANGE_BLOCKS + 1;
    }
    return TRUE;
}

static void AtaUnmapRequest(PAhciChannelExtension channel, PVOID srb)
{
    PAhciAdapterExtension adapter = channel->AdapterExtension;
    const UCHAR* list = (const UCHAR*)SrbGetDataBuffer(srb);
    ULONG length = SrbGetDataTransferLength(srb);
    // The buffer and its 8 header bytes are checked before bytes 2 and 3 are read; those give the
    // length of the descriptor data. MaxDsmBlocks at 0 would allow no entries per command, and the
    // chain would never get done.
    if (!AtaTrimSupported(channel) || list == NULL || length < 8 ||
        length < 8 + ((ULONG)list[2] << 8 | list[3]) || channel->MaxDsmBlocks == 0) {
        SrbSetSrbStatus(srb, SRB_STATUS_INVALID_REQUEST);
        return;
    }
    PAhciSrbExtension ext = AhciExtension(srb);
    // A descriptor is 16 bytes; an incomplete one at the end is dropped by the division.
    ULONG descriptors = ((ULONG)list[2] << 8 | list[3]) / 16;
    ULONG entries = 0;
    if (!AtaUnmapCount(channel, srb, list + 8, descriptors, &entries)) {
        return;
    }
    if (entries == 0) {
        SrbSetSrbStatus(srb, SRB_STATUS_SUCCESS);
        return;
    }
    // DataBufferSize is about to hold the context pointer, so the value found there is set aside
    // first.
    if (ext->OsOwned) {
        ext->SavedOsContext = ext->DataBufferSize;
    }
    AHCI_TRIM_CONTEXT* trim = NULL;
    if (StorPortAllocatePool(adapter, TRIM_CONTEXT_BYTES, AHCI_POOL_TAG, (PVOID*)&trim) != STOR_STATUS_SUCCESS) {
        SrbSetSrbStatus(srb, SRB_STATUS_INVALID_REQUEST);
        return;
    }
    memset(trim, 0, TRIM_CONTEXT_BYTES);
    trim->FirstDescriptor = list + 8;
    trim->DescriptorCount = descriptors;
    trim->MaxEntriesPerCommand = channel->MaxDsmBlocks * TRIM_ENTRIES_PER_BLOCK;
    trim->EntriesNeeded = entries;
    // The buffer is sized for the largest single command, not the whole request, and is refilled
    // for each one.
    ULONG per = entries < trim->MaxEntriesPerCommand ? entries : trim->MaxEntriesPerCommand;
    trim->BufferBytes = (per * 8 + AHCI_SECTOR_BYTES - 1) / AHCI_SECTOR_BYTES * AHCI_SECTOR_BYTES;
    PHYSICAL_ADDRESS low, high, boundary;
    low.QuadPart = 0;
    high.QuadPart = (LONGLONG)AHCI_BELOW_2GIB;
    boundary.QuadPart = 0;
    PVOID buffer = NULL;
    if (StorPortAllocateContiguousMemorySpecifyCacheNode(adapter, trim->BufferBytes, low, high, boundary, MmCached,
                                                         MM_ANY_NODE_OK, &buffer) != STOR_STATUS_SUCCESS) {
        // The extension doesn't know the context yet, so AtaTrimFree could not release it and it
        // has to be freed here.
        StorPortFreePool(adapter, trim);
        SrbSetSrbStatus(srb, SRB_STATUS_INVALID_REQUEST);
        return;
    }
    // From here on the extension owns both allocations, and AtaTrimFree releases them on every way
    // out of the chain.
    ext->DataBuffer = buffer;
    ext->DataBufferSize = (ULONGLONG)(ULONG_PTR)trim;
    // The memory is physically contiguous, so one element describes it.
    ext->LocalSg.NumberOfElements = 1;
    ext->LocalSg.List[0].PhysicalAddress.QuadPart = (LONGLONG)AhciPhysical(adapter, NULL, buffer);
    ext->LocalSg.List[0].Length = trim->BufferBytes;
    ext->SgList = (PSTOR_SCATTER_GATHER_LIST)&ext->LocalSg;
    AtaTrimCompletion(channel, srb);
}

// ---- ATA PASS-THROUGH, REPORT LUNS, security protocols ----------------------------------------------

// The ATA outcome travels in the sense data; only then does a failed command answer SUCCESS.
static void AtaPassThroughCompletion(PAhciChannelExtension channel, PVOID srb)
{
    UNREFERENCED_PARAMETER(channel);
    // Keeps the flag bits, because the autosense flag decides. A failure without valid sense stays
    // a failure, since the host would otherwise not learn of it.
    UCHAR status = SrbGetSrbStatus(srb);
    if (SRB_STATUS(status) != SRB_STATUS_SUCCESS && (status & SRB_STATUS_AUTOSENSE_VALID)) {
        SrbSetSrbStatus(srb, SRB_STATUS_SUCCESS | SRB_STATUS_AUTOSENSE_VALID);
    }
}

ULONG AtaPassThroughRequest(PAhciChannelExtension channel, PVOID srb)
{
    const UCHAR* cdb = SrbGetCdb(srb)->AsByte;
    PAhciSrbExtension ext = AhciExtension(srb);
    PAHCI_TASK_FILE tf = &ext->TaskFile;
    // In the 16-byte CDB the register pairs are interleaved: the high byte comes first, so Feature
    // is at 4 and FeatureExp at 3. The LBA bytes 0 to 5 are at 8, 10, 12, 7, 9 and 11.
    tf->Feature = cdb[4];
    tf->FeatureExp = cdb[3];
    tf->Count = cdb[6];
    tf->CountExp = cdb[5];
    tf->Lba0 = cdb[8];
    tf->Lba1 = cdb[10];
    tf->Lba2 = cdb[12];
    tf->Lba3 = cdb[7];
    tf->Lba4 = cdb[9];
    tf->Lba5 = cdb[11];
    tf->Device = cdb[13];
    tf->Command = cdb[14];
    ULONG flags = 0;
    // The CDB's extend bit takes effect only if the device is used with 48-bit addressing.
    if ((cdb[1] & 1) && channel->AddressMode == 2) {
        flags |= ATA_FLAGS_48BIT;
    }
    // This is the CK_COND bit, by which the host asks for the ATA registers back. AtaErrorToSense
    // leaves requests with the resulting flag alone.
    if (cdb[2] & 0x20) {
        flags |= ATA_FLAGS_RETURN_RESULTS;
    }
    // The transfer direction comes from the SRB flags, not from the direction bit in the CDB.
    ULONG srbFlags = SrbGetSrbFlags(srb);
    if (srbFlags & SRB_FLAGS_DATA_IN) {
        flags |= ATA_FLAGS_DATA_IN;
    }
    if (srbFlags & SRB_FLAGS_DATA_OUT) {
        flags |= ATA_FLAGS_DATA_OUT;
    }
    ext->Flags = flags;
    ext->AtaFunction = ATA_FUNCTION_ATA_COMMAND;
    ext->CompletionRoutine = AtaPassThroughCompletion;
    return STOR_STATUS_SUCCESS;
}

void ReportLunsCompletion(PAhciChannelExtension channel, PVOID srb)
{
    PAhciSrbExtension ext = AhciExtension(srb);
    // Tells which command of the scan ended last; the test below depends on it.
    UCHAR lastCommand = ext->TaskFile.Command;
    ext->AtaFunction = ATA_FUNCTION_NONE;
    ext->CompletionRoutine = NULL;
    UCHAR status = SRB_STATUS(SrbGetSrbStatus(srb));
    // 0x2F is READ LOG EXT. Its failure doesn't mean that the disk is missing, so the scan still
    // succeeds. Other failures are kept, except NO_DEVICE, which becomes an empty list.
    if (lastCommand != 0x2F && status != 0 && status != SRB_STATUS_SUCCESS && status != SRB_STATUS_NO_DEVICE) {
        return;
    }
    SrbSetSrbStatus(srb, SRB_STATUS_SUCCESS);
    SrbSetScsiStatus(srb, SCSISTAT_GOOD);
    // One entry of 8 bytes, or none without a device. The entry is all zeros, which is LUN 0.
    ULONG listLength = channel->DeviceType == DEVICE_NONE ? 0 : 8;
    PUCHAR out = (PUCHAR)SrbGetDataBuffer(srb);
    ULONG length = SrbGetDataTransferLength(srb);
    // Drops the references left by the commands of the scan before the request completes.
    ext->DataBuffer = NULL;
    ext->TransferLength = 0;
    // Header and list must fit whole: 16 bytes with a device, 8 without. Byte 3 is the low end of
    // the big-endian list length.
    if (out != NULL && length >= 8 + listLength) {
        memset(out, 0, 8 + listLength);
        out[3] = (UCHAR)listLength;
        SrbSetDataTransferLength(srb, 8 + listLength);
        return;
    }
    // Too small for the list. If at least the length field fits, it is filled so the host can see
    // how much room is needed.
    SrbSetSrbStatus(srb, SRB_STATUS_DATA_OVERRUN);
    if (out != NULL && length >= 4) {
        memset(out, 0, 4);
        out[3] = (UCHAR)listLength;
    }
}

// A link that is down (PxSSTS.DET not 3) means no device only on a port that failed its start or never
// started. While the port recovers (a COMRESET, a restart under way) the disk is there: a request waits in
// the port's queue for the restart's end. A started port whose link just dropped has its bus change still
// to come: the request is answered busy and tried again.
#define LINK_UP 0
#define LINK_WAIT 1
#define LINK_BUSY 2
#define LINK_GONE 3
// `det` is the detection field of PxSSTS. The two callers answer BUSY and GONE themselves and
// treat WAIT like UP, so such a request is prepared as usual.
static ULONG AtaLinkState(PAhciChannelExtension channel, ULONG det)
{
    UCHAR state = channel->StartState;
    if (det == 3) {
        return LINK_UP;
    }
    // For anything but a known ATA disk there is nothing to wait for.
    if (channel->DeviceType != DEVICE_ATA || state == START_FAILED || state == START_NEVER) {
        return LINK_GONE;
    }
    return state == START_COMPLETE && !(channel->PortFlags & PORT_COMRESET) ? LINK_BUSY : LINK_WAIT;
}

ULONG AtaReportLunsRequest(PAhciChannelExtension channel, PVOID srb)
{
    PAhciAdapterExtension adapter = channel->AdapterExtension;
    UCHAR path, target, lun;
    SrbGetPathTargetLun(srb, &path, &target, &lun);
    if (lun != 0) {
        SrbSetSrbStatus(srb, SRB_STATUS_SELECTION_TIMEOUT);
        return STOR_STATUS_SUCCESS;
    }
    STOR_LOCK_HANDLE lock;
    // Held over the register read, the state check and the start of the IDENTIFY. There is no
    // return between here and the release, and an early one would leave the lock held.
    if (adapter->UseInterruptLock) {
        AhciAcquireInterruptLock(adapter, &lock);
    }
    // Without mapped registers the link counts as down.
    ULONG det = channel->PortRegisters != NULL ? SSTS_DET(AhciRead(adapter, &channel->PortRegisters->SSTS)) : 0;
    ULONG link = AtaLinkState(channel, det);
    if (link == LINK_BUSY) {
        SrbSetSrbStatus(srb, SRB_STATUS_BUSY);
    } else if (link != LINK_GONE) {
        // Every bus scan refreshes the device parameters and the log support, read anew.
        AhciClearLogSupport(channel);
        AtaIdentifyRequest(channel, srb);
    } else {
        const UCHAR* cdb = SrbGetCdb(srb)->AsByte;
        ULONG allocation = AhciBe32(cdb + 6);
        PUCHAR out = (PUCHAR)SrbGetDataBuffer(srb);
        // No device: the answer is a zeroed list, whose length of 0 means no LUNs. An allocation
        // below 16 is refused.
        if (allocation < 16 || out == NULL) {
            AhciInvalidField(srb);
        } else {
            memset(out, 0, AhciMin(allocation, SrbGetDataTransferLength(srb)));
            SrbSetSrbStatus(srb, SRB_STATUS_SUCCESS);
        }
    }
    if (adapter->UseInterruptLock) {
        AhciReleaseInterruptLock(adapter, &lock);
    }
    return STOR_STATUS_SUCCESS;
}

static void AtaSecurityProtocolRequest(PAhciChannelExtension channel, PVOID srb, const UCHAR* cdb)
{
    ULONG length = AhciBe32(cdb + 6);
    // Requires the trusted command feature (word 48 bit 0) and a length in units of 512 bytes,
    // which bit 7 of byte 4 states. ATA has 16 bits for the length, so 0x10000 and above cannot be
    // sent.
    if (!AhciIdentifyBit(channel, 48, 0) || !(cdb[4] & 0x80) || length >= 0x10000) {
        SrbSetSrbStatus(srb, SRB_STATUS_INVALID_REQUEST);
        return;
    }
    PAhciSrbExtension ext = AhciExtension(srb);
    BOOLEAN in = cdb[0] == SCSIOP_SECURITY_PROTOCOL_IN;
    PAHCI_TASK_FILE tf = &ext->TaskFile;
    ext->AtaFunction = ATA_FUNCTION_ATA_COMMAND;
    tf->Feature = cdb[1];
    // Count takes the low byte of the length and Lba0 the high byte: 0x0120 blocks give Count 0x20
    // and Lba0 0x01. The protocol-specific value goes into Lba1 (low) and Lba2 (high).
    tf->Count = cdb[9];
    tf->Lba0 = cdb[8];
    tf->Lba1 = cdb[3];
    tf->Lba2 = cdb[2];
    tf->Device = 0xA0;
    // A length of zero needs TRUSTED NON-DATA, where bit 0 of Device gives the direction.
    // Otherwise TRUSTED RECEIVE DMA or TRUSTED SEND DMA moves the data.
    if (length == 0) {
        tf->Command = 0x5B;
        tf->Device |= in ? 1 : 0;
    } else {
        tf->Command = in ? 0x5D : 0x5F;
        ext->Flags = ATA_FLAGS_USE_DMA | (in ? ATA_FLAGS_DATA_IN : ATA_FLAGS_DATA_OUT);
    }
}

// ---- the dispatcher --------------------------------------------------------------------------------------

static void AtaSimpleCommand(PVOID srb, UCHAR command)
{
    // Sets only function and opcode; flags and the other registers stay as they are in the
    // extension, so this suits commands without data or parameters.
    PAhciSrbExtension ext = AhciExtension(srb);
    ext->AtaFunction = ATA_FUNCTION_ATA_COMMAND;
    ext->TaskFile.Command = command;
}

static void AtaRequestSense(PVOID srb)
{
    PUCHAR out = (PUCHAR)SrbGetDataBuffer(srb);
    ULONG length = SrbGetDataTransferLength(srb);
    if (out == NULL || length == 0) {
        SrbSetSrbStatus(srb, SRB_STATUS_ERROR);
        return;
    }
    // The answer is "no sense": errors are delivered with the failing request itself, so nothing
    // is stored for a later REQUEST SENSE.
    memset(out, 0, length);
    out[0] = 0x70;
    SrbSetDataTransferLength(srb, AhciMin(length, AHCI_SENSE_FIXED_BYTES));
    SrbSetSrbStatus(srb, SRB_STATUS_SUCCESS);
}

static void AtaDispatchMisc(PAhciChannelExtension channel, PVOID srb, const UCHAR* cdb)
{
    switch (cdb[0]) {
    case SCSIOP_TEST_UNIT_READY:
        // Only a disk with media status notification can say whether a medium is present, so it is
        // asked with GET MEDIA STATUS. Others are ready once the link checks have passed.
        if (channel->DeviceType == DEVICE_ATA && (AhciWord(channel, 127) & 3) == 1) {
            AtaSimpleCommand(srb, 0xDA);
        } else {
            SrbSetSrbStatus(srb, SRB_STATUS_SUCCESS);
        }
        break;
    case SCSIOP_START_STOP_UNIT:
        // A stop vouches for the cache as a flush does (STANDBY IMMEDIATE writes it back).
        if (CacheLossPending(&channel->CacheLoss)) {
            // Applies to a start as well as a stop, because the test comes before the start bit is
            // read.
            AtaRefuseLostCache(channel, srb);
        } else if (cdb[4] & 1) {
            SrbSetSrbStatus(srb, SRB_STATUS_SUCCESS);
        } else {
            // With the start bit clear, bit 1 (LOEJ) asks for an eject: MEDIA EJECT if set,
            // STANDBY IMMEDIATE if not.
            AtaSimpleCommand(srb, (cdb[4] & 2) ? 0xED : 0xE0);
        }
        break;
    case SCSIOP_MEDIUM_REMOVAL:
        // Both the removable media feature set (word 82 bit 2) and a removable medium (word 0 bit
        // 7) are needed for MEDIA LOCK and MEDIA UNLOCK. A fixed disk accepts the request without
        // a command.
        if (channel->DeviceType == DEVICE_ATA && AhciIdentifyBit(channel, 82, 2) && AhciIdentifyBit(channel, 0, 7)) {
            AtaSimpleCommand(srb, (cdb[4] & 1) ? 0xDE : 0xDF);
        } else {
            SrbSetSrbStatus(srb, SRB_STATUS_SUCCESS);
        }
        break;
    default:
        AhciRefuse(srb, ASC_INVALID_COMMAND_OPCODE);
        break;
    }
}

// A handler either answers the request by setting its SRB status or describes an ATA command in
// the SRB extension through AtaFunction and the task file. The return value is STOR_STATUS_SUCCESS
// in both cases, so the outcome must be read from the request.
ULONG TranslateScsiToAta(PAhciChannelExtension channel, PVOID srb)
{
    PAhciAdapterExtension adapter = channel->AdapterExtension;
    const UCHAR* cdb = SrbGetCdb(srb)->AsByte;
    ULONG det = channel->PortRegisters != NULL ? SSTS_DET(AhciRead(adapter, &channel->PortRegisters->SSTS)) : 0;
    // Only DET 0, no device detected, is judged here; other values count as up.
    // AtaReportLunsRequest is stricter and judges any value but 3.
    ULONG link = det == 0 ? AtaLinkState(channel, det) : LINK_UP;
    // REPORT LUNS is let through because it checks the link itself and has its own answer for a
    // missing device: an empty list.
    if (link == LINK_GONE && cdb[0] != SCSIOP_REPORT_LUNS) {
        SrbSetSrbStatus(srb, SRB_STATUS_NO_DEVICE);
        return STOR_STATUS_SUCCESS;
    }
    if (link == LINK_BUSY && cdb[0] != SCSIOP_REPORT_LUNS) {
        SrbSetSrbStatus(srb, SRB_STATUS_BUSY);
        return STOR_STATUS_SUCCESS;
    }
    switch (cdb[0]) {
    case SCSIOP_REQUEST_SENSE: AtaRequestSense(srb); break;
    case SCSIOP_INQUIRY: AtaInquiryRequest(channel, srb, cdb); break;
    case SCSIOP_MODE_SELECT:
    case SCSIOP_MODE_SELECT10: AtaModeSelectRequest(channel, srb, cdb); break;
    case SCSIOP_MODE_SENSE:
    case SCSIOP_MODE_SENSE10: AtaModeSenseRequest(channel, srb, cdb); break;
    case SCSIOP_READ_CAPACITY:
    case SCSIOP_SERVICE_ACTION_IN16: AtaReadCapacityRequest(channel, srb, cdb); break;
    case SCSIOP_READ:
    case SCSIOP_WRITE:
    case SCSIOP_READ16:
    case SCSIOP_WRITE16: AtaReadWriteRequest(channel, srb, cdb); break;
    case SCSIOP_VERIFY:
    case SCSIOP_VERIFY16: AtaVerifyRequest(channel, srb, cdb); break;
    case SCSIOP_SYNCHRONIZE_CACHE: AtaFlushRequest(channel, srb); break;
    case SCSIOP_UNMAP: AtaUnmapRequest(channel, srb); break;
    case SCSIOP_ATA_PASSTHROUGH16: AtaPassThroughRequest(channel, srb); break;
    case SCSIOP_REPORT_LUNS: AtaReportLunsRequest(channel, srb); break;
    case SCSIOP_SECURITY_PROTOCOL_IN:
    case SCSIOP_SECURITY_PROTOCOL_OUT: AtaSecurityProtocolRequest(channel, srb, cdb); break;
    default: AtaDispatchMisc(channel, srb, cdb); break;
    }
    return STOR_STATUS_SUCCESS;
}

// ---- ATA error to sense ----------------------------------------------------------------------------------

UCHAR AtaErrorToSense(PAhciChannelExtension channel, PVOID srb, BOOLEAN fuaWrite)
{
    PAhciSrbExtension ext = AhciExtension(srb);
    UCHAR status = SRB_STATUS(SrbGetSrbStatus(srb));
    // The host asked for the raw registers, so the status goes back untouched and no counter
    // moves.
    if (ext->Flags & ATA_FLAGS_RETURN_RESULTS) {
        return SrbGetSrbStatus(srb);
    }
    // Until one FUA write has succeeded, an error may just mean that the disk doesn't know the
    // command, so it is reported as an invalid CDB field. After the first success, errors are
    // translated like those of other writes.
    if (fuaWrite && !(channel->DeviceFlags & DEVICE_FUA_PROVEN)) {
        if (status == SRB_STATUS_SUCCESS) {
            channel->DeviceFlags |= DEVICE_FUA_PROVEN;
        } else if (status == SRB_STATUS_ERROR) {
            AhciInvalidField(srb);
            return SrbGetSrbStatus(srb);
        }
    }
    if (status != SRB_STATUS_ERROR) {
        channel->CountSuccess++;
        return SrbGetSrbStatus(srb);
    }
    UCHAR error = ext->AtaError;
    BOOLEAN removable = (channel->DeviceFlags & DEVICE_REMOVABLE) != 0;
    UCHAR srbStatus = SRB_STATUS_ERROR;
    // UNC and bit 0. On removable media bit 6 is write protect (WP), so DATA PROTECT, not a bad sector.
    UCHAR key = removable ? SCSI_SENSE_DATA_PROTECT : SCSI_SENSE_MEDIUM_ERROR, asc = 0, ascq = 0;
    // `counter` is chosen along with the sense, and the chosen one is incremented once after the
    // chain.
    ULONG* counter = removable ? &channel->CountOther : &channel->CountUncorrectable;
    // The chain goes from the specific bits to the general ones. A CRC error usually comes with
    // ABRT as well: error 0x84 must give a parity error with 0x08/0x03, not an aborted command.
    if (error & ATA_ERROR_ICRC) {
        srbStatus = SRB_STATUS_PARITY_ERROR, key = SCSI_SENSE_HARDWARE_ERROR;
        asc = ASC_LUN_COMMUNICATION, ascq = ASCQ_COMMUNICATION_CRC, counter = &channel->CountCrc;
    } else if (error & ATA_ERROR_UNC) {
        // the defaults above
    } else if (error & ATA_ERROR_MC) {
        key = SCSI_SENSE_UNIT_ATTENTION, asc = ASC_MEDIUM_MAY_HAVE_CHANGED, counter = &channel->CountOther;
    } else if (error & ATA_ERROR_IDNF) {
        key = SCSI_SENSE_ILLEGAL_REQUEST, asc = ASC_LBA_OUT_OF_RANGE, counter = &channel->CountIdNotFound;
    } else if (error & ATA_ERROR_MCR) {
        key = SCSI_SENSE_UNIT_ATTENTION, asc = ASC_OPERATOR_REQUEST, ascq = ASCQ_MEDIUM_REMOVAL_REQUEST;
        counter = &channel->CountOther;
    } else if (ext->AtaStatus & TFD_DF) {
        // A device fault: a write or a flush whose data did not reach the medium is a write fault.
        BOOLEAN writes = ext->AtaFunction == ATA_FUNCTION_ATA_FLUSH || ext->AtaFunction == ATA_FUNCTION_ATA_WRITE ||
                         (ext->Flags & ATA_FLAGS_DATA_OUT);
        key = writes ? SCSI_SENSE_MEDIUM_ERROR : SCSI_SENSE_HARDWARE_ERROR;
        asc = writes ? ASC_PERIPHERAL_WRITE_FAULT : ASC_INTERNAL_TARGET_FAILURE, counter = &channel->CountOther;
    } else if (!(ext->AtaStatus & TFD_DRDY)) {
        key = SCSI_SENSE_NOT_READY, asc = ASC_LUN_NOT_READY, counter = &channel->CountOther;
    } else if (error & ATA_ERROR_ABRT) {
        // Tested after device fault and not ready, since ABRT often accompanies them and says
        // less. With DF and ABRT both set on a write, the host gets the write fault.
        srbStatus = SRB_STATUS_ABORTED, key = SCSI_SENSE_ABORTED_COMMAND, counter = &channel->CountAborted;
    } else if (error & ATA_ERROR_NM) {
        key = SCSI_SENSE_NOT_READY, asc = ASC_MEDIUM_NOT_PRESENT, counter = &channel->CountNoMedium;
    } else if (!(error & ATA_ERROR_BIT0)) {
        // No error bit says why: the device ended the command without doing it, as an aborted command.
        key = SCSI_SENSE_ABORTED_COMMAND, counter = &channel->CountOther;
    }
    (*counter)++;
    UCHAR sense[AHCI_SENSE_FIXED_BYTES];
    AhciBuildFixedSense(sense, key, asc, ascq);
    AhciCopySense(srb, sense, sizeof(sense));
    // The order counts here too: sense is copied first, then the status gets the autosense flag if
    // the key arrived. The SRB status is ERROR unless a CRC error or an abort chose a more
    // specific one.
    SrbSetSrbStatus(srb, AhciSensedStatus(srb, srbStatus));
    SrbSetScsiStatus(srb, SCSISTAT_CHECK_CONDITION);
    return SrbGetSrbStatus(srb);
}
