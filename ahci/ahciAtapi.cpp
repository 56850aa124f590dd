// ATAPI translation (packet commands, MODE SENSE/SELECT(6) to (10)) and the miniport control requests
// (SMART version, IDENTIFY and commands; NVCACHE requests and hint payloads).
#include "ahciStd.h"

// The SRB_IO_CONTROL header fills bytes 0-27, so request fields start at byte 28. The offsets
// below count from the start of the whole buffer, header included.
#define IOCTL_HEADER_BYTES 28u
#define SMART_DATA_OFFSET 44u
#define SMART_VERSION_BYTES 52u
#define SMART_REGISTERS_END 39u    // bytes 32-38: the IDE registers of SENDCMDINPARAMS
#define SMART_RETURN_STATUS_END 52u  // the 8 result bytes at 44-51
// With 44 bytes the result code at bytes 40-43 can still be written; a shorter request can be
// failed through the SRB status alone.
#define NVCACHE_MIN_BYTES 44u
#define NVCACHE_DATA_OFFSET 76u
#define NVCACHE_INFO_BYTES 100u
#define NVCACHE_HINT_DATA_OFFSET 92u
#define NVCACHE_MAX_DATA 0x20000u
#define NVCACHE_MAX_HINT_DATA 4112u
#define NVCACHE_RESULT_BYTES 16u
#define NRB_SUCCESS 0
#define NRB_ILLEGAL_REQUEST 1
#define NRB_INVALID_PARAMETER 2
#define NRB_INPUT_UNDERRUN 4
#define IOCTL_SMART_VERSION 0x1B0500u
#define IOCTL_SMART_IDENTIFY 0x1B0501u
#define IOCTL_SMART_FIRST 0x1B0502u
#define IOCTL_SMART_LAST 0x1B050Cu
#define IOCTL_NVCACHE 0x1B0600u
#define RETURN_CODE_NOT_FOR_CONTROLLER 4

// Returns zeroed, physically contiguous cached memory, or NULL. The caller owns it and must free
// it with the same byte count and MmCached. The zero fill matters: the MODE SELECT conversion
// leaves header bytes unwritten and relies on them being zero.
static PVOID AhciAllocateBelow2GiB(PAhciAdapterExtension adapter, ULONG bytes)
{
    PHYSICAL_ADDRESS low, high, boundary;
    low.QuadPart = 0;
    high.QuadPart = (LONGLONG)AHCI_BELOW_2GIB;
    boundary.QuadPart = 0;
    PVOID buffer = NULL;
    if (StorPortAllocateContiguousMemorySpecifyCacheNode(adapter, bytes, low, high, boundary, MmCached, MM_ANY_NODE_OK,
                                                         &buffer) != STOR_STATUS_SUCCESS) {
        return NULL;
    }
    memset(buffer, 0, bytes);
    return buffer;
}

// Redirects the request from the caller's buffer to a driver buffer. The size is kept in
// DataBufferSize because AtapiModeConversionCompletion needs it to free the memory.
static void AhciUseLocalBuffer(PAhciAdapterExtension adapter, PAhciSrbExtension ext, PVOID buffer, ULONG bytes)
{
    AhciUseDriverBuffer(ext, buffer, AhciPhysical(adapter, NULL, buffer), bytes);
    ext->DataBufferSize = bytes;
}

// ---- ATAPI -----------------------------------------------------------------------------------------------

static BOOLEAN AtapiIsReadWrite(UCHAR op)
{
    // The trailing zero ends the list, so opcode 0x00 can never match: the loop stops before
    // comparing it.
    static const UCHAR kCodes[] = {0x08, 0x28, 0xBE, 0xB9, 0xA8, 0x0A, 0x2A, 0xAA, 0x2E, 0xAE, 0x00};
    for (ULONG i = 0; kCodes[i] != 0; i++) {
        if (kCodes[i] == op) {
            return TRUE;
        }
    }
    return FALSE;
}

// Sends the CDB to the device unchanged. The task file area of the extension carries the packet,
// so it is cleared first and a short CDB ends up padded with zeros.
static void AtapiCommandRequest(PAhciChannelExtension channel, PVOID srb)
{
    UNREFERENCED_PARAMETER(channel);
    PAhciSrbExtension ext = AhciExtension(srb);
    ULONG flags = SrbGetSrbFlags(srb);
    ext->AtaFunction = ATA_FUNCTION_ATAPI_COMMAND;
    PCDB cdb = SrbGetCdb(srb);
    ULONG cdbLength = SrbGetCdbLength(srb);
    memset(&ext->TaskFile, 0, sizeof(ext->TaskFile));
    // The copy is bounded by both sizes, so a CDB longer than the task file area is cut rather
    // than written past its end.
    memcpy(&ext->TaskFile, cdb, cdbLength < sizeof(ext->TaskFile) ? cdbLength : sizeof(ext->TaskFile));
    ext->Flags |= ((flags & SRB_FLAGS_DATA_IN) ? ATA_FLAGS_DATA_IN : 0) | ((flags & SRB_FLAGS_DATA_OUT) ? ATA_FLAGS_DATA_OUT : 0);
    // Only the opcodes in the read/write list get the DMA flag; other packet commands go out
    // without it.
    if (AtapiIsReadWrite(SrbGetCdb(srb)->AsByte[0])) {
        ext->Flags |= ATA_FLAGS_USE_DMA;
    }
}

// Unit depth and attributes are set once the device has answered INQUIRY successfully; a failed
// INQUIRY leaves them alone.
static void AtapiInquiryCompletion(PAhciChannelExtension channel, PVOID srb)
{
    if (SRB_STATUS(SrbGetSrbStatus(srb)) == SRB_STATUS_SUCCESS) {
        AhciSetUnitDepthAndAttributes(channel, "AtapiInquiryCompletion", TRUE);
    }
}

// Shared end of both mode conversions. For MODE SENSE it folds the 8-byte header of the long form
// into the 4-byte header the caller expects; for both directions it frees the driver buffer and
// clears the extension's references to it.
static void AtapiModeConversionCompletion(PAhciChannelExtension channel, PVOID srb)
{
    PAhciSrbExtension ext = AhciExtension(srb);
    PUCHAR converted = (PUCHAR)ext->DataBuffer;
    ULONG size = (ULONG)ext->DataBufferSize;
    PUCHAR original = (PUCHAR)SrbGetDataBuffer(srb);
    ULONG length = SrbGetDataTransferLength(srb);
    // The task file still holds the converted CDB, so its first byte tells which direction is
    // completing.
    BOOLEAN sense = ((const UCHAR*)&ext->TaskFile)[0] == SCSIOP_MODE_SENSE10;
    // After a bus reset there is no reply to convert, but the buffer must still be freed below.
    if (SRB_STATUS(SrbGetSrbStatus(srb)) != SRB_STATUS_BUS_RESET) {
        ULONG moved = ext->TransferLength;
        if (sense && original != NULL && length >= 4 && moved >= 8 && converted != NULL) {
            // The length field does not count itself: it is 2 bytes in the long header and 1 in
            // the short one, and the header also shrinks by 4. With 20 bytes of pages the long
            // reply is 28 bytes and says 26; the short one is 24 bytes and says 23, which is 26 -
            // 3.
            original[0] = (UCHAR)(converted[1] - 3);
            original[1] = converted[2];
            original[2] = converted[3];
            // The block descriptor length occupies bytes 6-7 of the long header but a single byte
            // of the short one, so its low byte is taken.
            original[3] = converted[7];
            // Copies no more than the caller has room for or the device delivered. With a 36-byte
            // caller buffer and 28 bytes moved, n is min(32, 20) = 20 and the reported length
            // becomes 24.
            ULONG n = AhciMin(length - 4, moved - 8);
            memcpy(original + 4, converted + 8, n);
            SrbSetDataTransferLength(srb, n + 4);
        } else if (sense) {
            // A reply under 8 bytes lacks a whole header, so nothing can be converted and the
            // request fails.
            SrbSetSrbStatus(srb, SRB_STATUS_INVALID_REQUEST);
        }
    }
    if (converted != NULL) {
        StorPortFreeContiguousMemorySpecifyCache(channel->AdapterExtension, converted, size, MmCached);
    }
    ext->DataBuffer = NULL;
    ext->DataBufferSize = 0;
    ext->TransferLength = 0;
}

// Rewrites MODE SENSE(6) as MODE SENSE(10) reading into a driver buffer. The caller needs room for
// at least the 4-byte short header; AtapiModeConversionCompletion later copies the converted reply
// back.
static void AtapiModeSense6To10(PAhciChannelExtension channel, PVOID srb, const UCHAR* cdb)
{
    ULONG length = SrbGetDataTransferLength(srb);
    if (length < 4 || SrbGetDataBuffer(srb) == NULL) {
        SrbSetSrbStatus(srb, SRB_STATUS_INVALID_REQUEST);
        return;
    }
    // The long header is 4 bytes larger, so the device is asked for that much more. A 192-byte
    // request becomes 196, written to CDB bytes 7-8 as 0x00 0xC4.
    ULONG bytes = length + 4;
    PVOID buffer = AhciAllocateBelow2GiB(channel->AdapterExtension, bytes);
    if (buffer == NULL) {
        SrbSetSrbStatus(srb, SRB_STATUS_ERROR);
        return;
    }
    PAhciSrbExtension ext = AhciExtension(srb);
    UCHAR six[6];
    memcpy(six, cdb, 6);
    memset(&ext->TaskFile, 0, sizeof(ext->TaskFile));
    UCHAR* ten = (UCHAR*)&ext->TaskFile;
    ten[0] = SCSIOP_MODE_SENSE10;
    // Only the disable-block-descriptors bit is carried over from byte 1.
    ten[1] = six[1] & 0x08;
    ten[2] = six[2];
    ten[7] = (UCHAR)(bytes >> 8);
    ten[8] = (UCHAR)bytes;
    ten[9] = six[5];
    ext->AtaFunction = ATA_FUNCTION_ATAPI_COMMAND;
    ext->Flags = ATA_FLAGS_DATA_IN;
    AhciUseLocalBuffer(channel->AdapterExtension, ext, buffer, bytes);
    ext->CompletionRoutine = AtapiModeConversionCompletion;
}

// Rewrites MODE SELECT(6) as MODE SELECT(10). The parameter list is rebuilt in a driver buffer
// with the longer header and without the caller's block descriptors.
static void AtapiModeSelect6To10(PAhciChannelExtension channel, PVOID srb, const UCHAR* cdb)
{
    ULONG length = SrbGetDataTransferLength(srb);
    const UCHAR* list = (const UCHAR*)SrbGetDataBuffer(srb);
    // The order of the tests matters: list[3], the block descriptor length, may be read only after
    // the pointer and the 4-byte minimum are checked. The third test makes sure the descriptors
    // lie inside the buffer, so the page length computed below cannot wrap.
    if (list == NULL || length < 4 || length < 4u + list[3] || list[3] + 4u >= 256) {
        SrbSetSrbStatus(srb, SRB_STATUS_INVALID_REQUEST);
        return;
    }
    // Takes the length from the CDB, adds the 8-byte header and removes the short header with its
    // descriptors. For a 24-byte list with 8 bytes of descriptors this is 24 + 8 - 12 = 20, the
    // same as 12 bytes of pages plus 8. It is signed so that a CDB length too small for the
    // descriptors shows up as negative.
    LONG parameterLength = (LONG)cdb[4] + 8 - (LONG)(list[3] + 4);
    if (parameterLength < 0) {
        SrbSetSrbStatus(srb, SRB_STATUS_INVALID_REQUEST);
        return;
    }
    ULONG pages = length - 4 - list[3];
    ULONG bytes = pages + 8;
    PUCHAR buffer = (PUCHAR)AhciAllocateBelow2GiB(channel->AdapterExtension, bytes);
    if (buffer == NULL) {
        SrbSetSrbStatus(srb, SRB_STATUS_ERROR);
        return;
    }
    buffer[1] = list[0];
    buffer[2] = list[1];
    // Copying starts after the block descriptors. Bytes 6-7 of the new header stay zero from the
    // allocation, which tells the device that pages follow directly.
    memcpy(buffer + 8, list + 4 + list[3], pages);
    UCHAR six[6];
    memcpy(six, cdb, 6);
    PAhciSrbExtension ext = AhciExtension(srb);
    memset(&ext->TaskFile, 0, sizeof(ext->TaskFile));
    UCHAR* ten = (UCHAR*)&ext->TaskFile;
    ten[0] = SCSIOP_MODE_SELECT10;
    // Bit 4, the page format bit, is forced on; the save-pages bit and the top three bits come
    // from the caller.
    ten[1] = (UCHAR)((six[1] & 0xE1) | 0x10);
    ten[7] = (UCHAR)(parameterLength >> 8);
    ten[8] = (UCHAR)parameterLength;
    ten[9] = six[5];
    ext->AtaFunction = ATA_FUNCTION_ATAPI_COMMAND;
    ext->Flags = ATA_FLAGS_DATA_OUT;
    AhciUseLocalBuffer(channel->AdapterExtension, ext, buffer, bytes);
    // On completion this routine only frees the buffer, since the opcode in the task file is not
    // MODE SENSE(10).
    ext->CompletionRoutine = AtapiModeConversionCompletion;
}

// Picks the translation for a packet device by opcode. The return value is success in every case;
// a request refused during setup is reported through its SRB status.
ULONG AtapiDispatch(PAhciChannelExtension channel, PVOID srb)
{
    const UCHAR* cdb = SrbGetCdb(srb)->AsByte;
    // Bits 8-12 of IDENTIFY word 0 hold the device type, and 1 means sequential access. A word of
    // 0x8180 gives 1, so the 6-byte mode commands pass through unchanged; 0x8580 gives 5, so they
    // are converted.
    BOOLEAN sequential = ((AhciIdentifyBit(channel, 0, 8) ? 1 : 0) | ((channel->IdentifyData[0] >> 8) & 0x1F)) == 1;
    switch (cdb[0]) {
    case SCSIOP_INQUIRY:
        AtapiCommandRequest(channel, srb);
        AhciExtension(srb)->CompletionRoutine = AtapiInquiryCompletion;
        break;
    case SCSIOP_MODE_SENSE:
        if (sequential) {
            AtapiCommandRequest(channel, srb);
        } else {
            AtapiModeSense6To10(channel, srb, cdb);
        }
        break;
    case SCSIOP_MODE_SELECT:
        if (sequential) {
            AtapiCommandRequest(channel, srb);
        } else {
            AtapiModeSelect6To10(channel, srb, cdb);
        }
        break;
    // This opcode and REPORT LUNS go to the handlers for ATA devices and are not sent on as
    // packets.
    case SCSIOP_ATA_PASSTHROUGH16:
        AtaPassThroughRequest(channel, srb);
        break;
    case SCSIOP_REPORT_LUNS:
        AtaReportLunsRequest(channel, srb);
        break;
    default:
        AtapiCommandRequest(channel, srb);
        break;
    }
    return STOR_STATUS_SUCCESS;
}

// ---- scatter-gather lists past a header ------------------------------------------------------------------

static BOOLEAN CopySglSkippingHeader(PSTOR_SCATTER_GATHER_LIST source, AHCI_LOCAL_SG_LIST* local, ULONG headerBytes)
{
    if (source == NULL) {
        return FALSE;
    }
    // Counts the header bytes still to be dropped. For a 44-byte header and elements of 28, 100
    // and 4096 bytes, the first is consumed, the second starts 16 bytes in with 84 left, and the
    // third is taken whole.
    ULONG skip = headerBytes;
    ULONG count = 0;
    for (ULONG i = 0; i < source->NumberOfElements; i++) {
        ULONG length = source->List[i].Length;
        // An element that ends exactly at the header boundary is dropped too, so no zero-length
        // entry is produced.
        if (skip >= length) {
            skip -= length;
            continue;
        }
        // The local list has a fixed capacity. The copy fails here rather than shortening the
        // transfer, and NumberOfElements is not updated.
        if (count >= AHCI_LOCAL_SG_ELEMENTS) {
            return FALSE;
        }
        local->List[count].PhysicalAddress.QuadPart = source->List[i].PhysicalAddress.QuadPart + skip;
        local->List[count].Length = length - skip;
        skip = 0;
        count++;
    }
    local->NumberOfElements = count;
    return TRUE;
}

// Makes the transfer cover only the data behind the request header. Callers must have checked that
// the length exceeds the offset, because the subtraction is unsigned and would wrap. The rebuilt
// list lives in the SRB extension, so it needs no separate release.
static BOOLEAN AhciDataPastHeader(PAhciChannelExtension channel, PVOID srb, ULONG offset)
{
    PAhciSrbExtension ext = AhciExtension(srb);
    PSTOR_SCATTER_GATHER_LIST list = StorPortGetScatterGatherList(channel->AdapterExtension, (PSCSI_REQUEST_BLOCK)srb);
    if (!CopySglSkippingHeader(list, &ext->LocalSg, offset)) {
        return FALSE;
    }
    ext->SgList = (PSTOR_SCATTER_GATHER_LIST)&ext->LocalSg;
    ext->TransferLength = SrbGetDataTransferLength(srb) - offset;
    return TRUE;
}

// ---- SMART -----------------------------------------------------------------------------------------------

static void SmartIoctlCompletion(PAhciChannelExtension channel, PVOID srb)
{
    UNREFERENCED_PARAMETER(channel);
    PAhciSrbExtension ext = AhciExtension(srb);
    PUCHAR buffer = (PUCHAR)SrbGetDataBuffer(srb);
    SrbSetSrbStatus(srb, (UCHAR)(SrbGetSrbStatus(srb) & ~SRB_STATUS_AUTOSENSE_VALID));
    BOOLEAN ok = SRB_STATUS(SrbGetSrbStatus(srb)) == SRB_STATUS_SUCCESS;
    // The two result bytes are at 32 and 33, so both need a buffer of at least 34 bytes. Byte 33
    // gets the ATA error register only on failure.
    if (buffer != NULL && SrbGetDataTransferLength(srb) >= 34) {
        buffer[32] = ok ? 0 : 1;
        buffer[33] = ok ? 0 : ext->AtaError;
    }
    // For SMART RETURN STATUS this points into the caller's own buffer, so it is dropped and not
    // freed.
    ext->ResultBuffer = NULL;
    ext->ResultLength = 0;
}

// Runs IDENTIFY DEVICE with the data landing at byte 44 of the caller's buffer.
static void AtaIdentifyIoctl(PAhciChannelExtension channel, PVOID srb, PUCHAR buffer, ULONG length)
{
    if (length < SMART_DATA_OFFSET) {
        SrbSetSrbStatus(srb, SRB_STATUS_INVALID_REQUEST);
        return;
    }
    // A length of exactly 44 holds the header but no data. Byte 32 then receives 4, and receives 5
    // for a packet device with a longer buffer; the length case wins when both apply.
    if (length == SMART_DATA_OFFSET || channel->DeviceType == DEVICE_ATAPI) {
        buffer[32] = length == SMART_DATA_OFFSET ? 4 : 5;
        SrbSetSrbStatus(srb, SRB_STATUS_INVALID_REQUEST);
        return;
    }
    PAhciSrbExtension ext = AhciExtension(srb);
    if (!AhciDataPastHeader(channel, srb, SMART_DATA_OFFSET)) {
        SrbSetSrbStatus(srb, SRB_STATUS_INVALID_REQUEST);
        return;
    }
    ext->AtaFunction = ATA_FUNCTION_ATA_IDENTIFY;
    ext->Flags = ATA_FLAGS_DATA_IN;
    ext->TaskFile.Device = 0xA0;
    ext->TaskFile.Command = 0xEC;
    ext->CompletionRoutine = SmartIoctlCompletion;
}

// Allowlist of SMART features. It also reports the data direction, which stays 0 for commands that
// move no data; sub matters only for 0xD4.
static BOOLEAN SmartFeatureAllowed(UCHAR feature, UCHAR sub, ULONG* direction)
{
    *direction = 0;
    switch (feature) {
    case 0xD0:
    case 0xD1:
    case 0xD5: *direction = ATA_FLAGS_DATA_IN; return TRUE;
    case 0xD6: *direction = ATA_FLAGS_DATA_OUT; return TRUE;
    case 0xD2:
    case 0xD3:
    case 0xD8:
    case 0xD9:
    case 0xDB:
    case 0xDA: return TRUE;
    case 0xD4: return sub != 0x81 && sub != 0x82;  // captive self-tests would hold the port
    default: return FALSE;
    }
}

static void SmartCommandIoctl(PAhciChannelExtension channel, PVOID srb, PUCHAR buffer, ULONG length)
{
    // The length test covers bytes 32-38, so the register bytes can be read afterwards. Byte 38 is
    // the command register and must be 0xB0, the SMART opcode.
    if (length < SMART_REGISTERS_END || buffer[38] != 0xB0) {
        SrbSetSrbStatus(srb, SRB_STATUS_INVALID_REQUEST);
        return;
    }
    ULONG direction;
    UCHAR feature = buffer[32];
    if (!SmartFeatureAllowed(feature, buffer[34], &direction)) {
        SrbSetSrbStatus(srb, SRB_STATUS_INVALID_REQUEST);
        return;
    }
    PAhciSrbExtension ext = AhciExtension(srb);
    if (direction != 0) {
        // The length test must come first: it keeps the transfer length computed by
        // AhciDataPastHeader from wrapping.
        if (length <= SMART_DATA_OFFSET || !AhciDataPastHeader(channel, srb, SMART_DATA_OFFSET)) {
            SrbSetSrbStatus(srb, SRB_STATUS_INVALID_REQUEST);
            return;
        }
        ext->Flags = direction;
    } else if (feature == 0xDA) {
        // The result registers come back in the 8 bytes at 44 of the buffer.
        if (length < SMART_RETURN_STATUS_END) {
            SrbSetSrbStatus(srb, SRB_STATUS_INVALID_REQUEST);
            return;
        }
        // Results are written straight into the caller's buffer, with no allocation. The length
        // check above guarantees that bytes 44-51 exist.
        ext->ResultBuffer = buffer + SMART_DATA_OFFSET;
        ext->ResultLength = SMART_RETURN_STATUS_END - SMART_DATA_OFFSET;
        ext->Flags = ATA_FLAGS_RETURN_RESULTS;
    }
    PAHCI_TASK_FILE tf = &ext->TaskFile;
    tf->Feature = buffer[32];
    tf->Count = buffer[33];
    tf->Lba0 = buffer[34];
    tf->Lba1 = buffer[35];
    tf->Lba2 = buffer[36];
    // Keeps the caller's low four bits and forces the rest, so bit 4, the device select bit, is
    // always clear. A caller value of 0xB0 becomes 0xA0.
    tf->Device = (UCHAR)((buffer[37] & 0x0F) | 0xA0);
    tf->Command = 0xB0;
    ext->AtaFunction = ATA_FUNCTION_ATA_SMART;
    ext->CompletionRoutine = SmartIoctlCompletion;
    SrbSetSrbStatus(srb, SRB_STATUS_SUCCESS);
}

// ---- NVCACHE ---------------------------------------------------------------------------------------------

static ULONG AhciGet32(const UCHAR* p)
{
    ULONG v;
    // The copy works at any alignment, as the pointers are plain byte offsets into a request
    // buffer.
    memcpy(&v, p, 4);
    return v;
}

static void AhciPut32(UCHAR* p, ULONG v) { memcpy(p, &v, 4); }

static void NvCacheCompletion(PAhciChannelExtension channel, PVOID srb)
{
    PAhciSrbExtension ext = AhciExtension(srb);
    PUCHAR buffer = (PUCHAR)SrbGetDataBuffer(srb);
    // This code says that the request was carried out. A device error is reported separately
    // through the status at 64 and the error at 68.
    AhciPut32(buffer + 40, NRB_SUCCESS);
    PUCHAR result = ext->ResultBuffer;
    if (result != NULL) {
        // Two register sets: error, count, LBA 0-2, device, status; then count, LBA 3-5 of 48-bit commands.
        AhciPut32(buffer + 64, result[6]);
        // The error register is meaningful only when bit 0 of the status is set, so otherwise zero
        // is stored.
        AhciPut32(buffer + 68, (result[6] & 1) ? result[0] : 0);
        // The high byte comes from the second register set: 0x01 in result[9] and 0x20 in
        // result[1] give 0x0120.
        AhciPut32(buffer + 44, (ULONG)result[9] << 8 | result[1]);
        ULONGLONG lba = (ULONGLONG)result[2] | (ULONGLONG)result[3] << 8 | (ULONGLONG)result[4] << 16 |
                        (ULONGLONG)result[10] << 24 | (ULONGLONG)result[11] << 32 | (ULONGLONG)result[12] << 40;
        memcpy(buffer + 52, &lba, 8);
        // NvCacheRequest allocated this buffer, and the size must match that allocation. The
        // values have been copied out above, so it can be released here.
        StorPortFreeContiguousMemorySpecifyCache(channel->AdapterExtension, result, NVCACHE_RESULT_BYTES, MmCached);
        ext->ResultBuffer = NULL;
        ext->ResultLength = 0;
        SrbSetSrbStatus(srb, (UCHAR)(SrbGetSrbStatus(srb) & ~SRB_STATUS_AUTOSENSE_VALID));
        return;
    }
    BOOLEAN ok = SRB_STATUS(SrbGetSrbStatus(srb)) == SRB_STATUS_SUCCESS;
    // Without a result buffer, as after a hint payload, the registers saved in the extension are
    // used, and zeros are reported on success.
    AhciPut32(buffer + 64, ok ? 0 : ext->AtaStatus);
    AhciPut32(buffer + 68, ok ? 0 : ext->AtaError);
}

// Answers from the stored IDENTIFY data without sending a command to the device. The 100-byte
// minimum covers the last field, at bytes 96-99.
static void NvCacheInfo(PAhciChannelExtension channel, PVOID srb, PUCHAR buffer, ULONG length)
{
    if (length < NVCACHE_INFO_BYTES) {
        if (length >= NVCACHE_MIN_BYTES) {
            AhciPut32(buffer + 40, NRB_INVALID_PARAMETER);
        }
        SrbSetSrbStatus(srb, SRB_STATUS_BAD_SRB_BLOCK_LENGTH);
        return;
    }
    const USHORT* id = channel->IdentifyData;
    // Word 214 packs four fields. A value of 0x1311 yields 1 at byte 76, 1 at byte 80, 3 at byte
    // 84 and 1 at byte 86.
    USHORT w214 = id[214];
    USHORT value;
    value = w214 & 1;
    memcpy(buffer + 76, &value, 2);
    value = (w214 >> 4) & 1;
    memcpy(buffer + 80, &value, 2);
    value = (w214 >> 8) & 0xF;
    memcpy(buffer + 84, &value, 2);
    value = (w214 >> 12) & 0xF;
    memcpy(buffer + 86, &value, 2);
    // The 32-bit value is stored low word first, so word 216 supplies the upper half.
    AhciPut32(buffer + 88, (ULONG)id[216] << 16 | id[215]);
    memset(buffer + 92, 0, 4);
    AhciPut32(buffer + 96, id[219] & 0xFF);
    AhciPut32(buffer + 40, NRB_SUCCESS);
    SrbSetSrbStatus(srb, SRB_STATUS_SUCCESS);
}

// Turns the request block into an ATA command whose feature register is the function number. The
// switch fixes the data direction and refuses unknown functions; the caller must have checked that
// the block is whole up to byte 76.
static void NvCacheRequest(PAhciChannelExtension channel, PVOID srb, PUCHAR buffer, ULONG length)
{
    USHORT function;
    memcpy(&function, buffer + 32, 2);
    PAhciSrbExtension ext = AhciExtension(srb);
    ULONG direction = 0;
    switch (function) {
    case 0x00:
    case 0x01:
    case 0xE5: break;
    case 0x10:
    case 0x11:
    case 0x14: direction = ATA_FLAGS_DATA_OUT; break;
    case 0x12:
    case 0x13:
    case 0xD0:
    case 0xD1: direction = ATA_FLAGS_DATA_IN; break;
    case 0xEC: NvCacheInfo(channel, srb, buffer, length); return;
    default:
        AhciPut32(buffer + 40, NRB_ILLEGAL_REQUEST);
        SrbSetSrbStatus(srb, SRB_STATUS_BAD_FUNCTION);
        return;
    }
    // Checked before the result buffer is allocated, so this exit has nothing to free.
    if (direction != 0 && (length <= NVCACHE_DATA_OFFSET || !AhciDataPastHeader(channel, srb, NVCACHE_DATA_OFFSET))) {
        AhciPut32(buffer + 40, NRB_INVALID_PARAMETER);
        SrbSetSrbStatus(srb, SRB_STATUS_BAD_SRB_BLOCK_LENGTH);
        return;
    }
    PUCHAR result = (PUCHAR)AhciAllocateBelow2GiB(channel->AdapterExtension, NVCACHE_RESULT_BYTES);
    if (result == NULL) {
        SrbSetSrbStatus(srb, SRB_STATUS_ERROR);
        return;
    }
    // The extension holds this buffer until NvCacheCompletion copies the registers out and frees
    // it.
    ext->ResultBuffer = result;
    ext->ResultLength = NVCACHE_RESULT_BYTES;
    ext->Flags = direction | ATA_FLAGS_RETURN_RESULTS;
    ext->AtaFunction = ATA_FUNCTION_ATA_COMMAND;
    ext->CompletionRoutine = NvCacheCompletion;
    PAHCI_TASK_FILE tf = &ext->TaskFile;
    // The cast loses nothing, as every function that reaches this point fits in one byte.
    tf->Feature = (UCHAR)function;
    tf->Count = buffer[44];
    tf->CountExp = buffer[45];
    // Bytes 52-57 hold the 48-bit LBA, lowest byte first. NvCacheCompletion writes the returned
    // LBA back to the same place.
    tf->Lba0 = buffer[52];
    tf->Lba1 = buffer[53];
    tf->Lba2 = buffer[54];
    tf->Lba3 = buffer[55];
    tf->Lba4 = buffer[56];
    tf->Lba5 = buffer[57];
    tf->Device = 0xA0;
    tf->Command = 0xB6;
    SrbSetSrbStatus(srb, SRB_STATUS_SUCCESS);
}

// Stores the result code at byte 40 together with the SRB status, so the buffer must hold at least
// 44 bytes.
static void NvCacheFail(PVOID srb, PUCHAR buffer, ULONG nrb, UCHAR status)
{
    AhciPut32(buffer + 40, nrb);
    SrbSetSrbStatus(srb, status);
}

// Sends a prebuilt queued command taken from the request, with count sectors of data from byte 92.
// A count of 8 needs 8 x 512 + 92 = 4188 bytes. Only a few commands are accepted, and both drive
// and port must support them.
static void NvCachePassHintPayload(PAhciChannelExtension channel, PVOID srb, PUCHAR buffer, ULONG length)
{
    ULONG count = AhciGet32(buffer + 44);
    ULONG dataSize = AhciGet32(buffer + 60);
    // 64-bit: Count x 512 + 92 must not wrap.
    if ((ULONGLONG)length < (ULONGLONG)count * AHCI_SECTOR_BYTES + NVCACHE_HINT_DATA_OFFSET) {
        NvCacheFail(srb, buffer, NRB_INPUT_UNDERRUN, SRB_STATUS_BAD_SRB_BLOCK_LENGTH);
        return;
    }
    if (dataSize > NVCACHE_MAX_HINT_DATA) {
        NvCacheFail(srb, buffer, NRB_INVALID_PARAMETER, SRB_STATUS_BAD_FUNCTION);
        return;
    }
    const UCHAR* payload = buffer + NVCACHE_DATA_OFFSET;
    // Opcode 0x63 is NCQ NON-DATA, and its low four bits in byte 1 must be 2, 3 or 4. The next
    // line accepts 0x64, SEND FPDMA QUEUED, only when the low five bits of byte 3 are 1.
    BOOLEAN nonData = payload[0] == 0x63 && (payload[1] & 0xF) >= 2 && (payload[1] & 0xF) <= 4;
    BOOLEAN send = payload[0] == 0x64 && (payload[3] & 0x1F) == 1;
    if (!nonData && !send) {
        NvCacheFail(srb, buffer, NRB_ILLEGAL_REQUEST, SRB_STATUS_BAD_FUNCTION);
        return;
    }
    // Word 78 lists supported and word 79 enabled Serial ATA features; bit 9 must be set in both.
    if (channel->DeviceType != DEVICE_ATA || !AhciIdentifyBit(channel, 78, 9) || !AhciIdentifyBit(channel, 79, 9)) {
        NvCacheFail(srb, buffer, NRB_ILLEGAL_REQUEST, SRB_STATUS_BAD_FUNCTION);
        return;
    }
    // The command goes out as a raw queued one, so the port must have NCQ switched on besides the
    // drive being capable.
    if (!IsNcqCapable(channel) || !(channel->PortFlags & PORT_NCQ_ENABLED)) {
        NvCacheFail(srb, buffer, NRB_INVALID_PARAMETER, SRB_STATUS_BAD_FUNCTION);
        return;
    }
    PAhciSrbExtension ext = AhciExtension(srb);
    memcpy(&ext->TaskFile, payload, sizeof(ext->TaskFile));
    if (count != 0) {
        if (!AhciDataPastHeader(channel, srb, NVCACHE_HINT_DATA_OFFSET)) {
            NvCacheFail(srb, buffer, NRB_INVALID_PARAMETER, SRB_STATUS_BAD_SRB_BLOCK_LENGTH);
            return;
        }
        ext->Flags = ATA_FLAGS_DATA_OUT;
        // Replaces the length set by AhciDataPastHeader, which counts everything behind byte 92.
        // Only the declared sectors are sent, even if the buffer is longer.
        ext->TransferLength = count * AHCI_SECTOR_BYTES;
    }
    ext->AtaFunction = ATA_FUNCTION_RAW_QUEUED;
    ext->CompletionRoutine = NvCacheCompletion;
    SrbSetSrbStatus(srb, SRB_STATUS_SUCCESS);
}

// Checks the lengths common to all NVCACHE functions, then separates hint payloads from register
// commands. Below 44 bytes the result code is not written because it would not fit.
static void NvCacheIoctl(PAhciChannelExtension channel, PVOID srb, PUCHAR buffer, ULONG length)
{
    if (length < NVCACHE_MIN_BYTES) {
        SrbSetSrbStatus(srb, SRB_STATUS_BAD_SRB_BLOCK_LENGTH);
        return;
    }
    // The request block runs to byte 76 before any data: every field read below needs it whole.
    ULONG dataSize = length >= 64 ? AhciGet32(buffer + 60) : 0;
    // The sum is taken in 64 bits. A data size of 512 requires at least 588 bytes.
    if (length < NVCACHE_DATA_OFFSET || dataSize > NVCACHE_MAX_DATA ||
        (ULONGLONG)length < (ULONGLONG)dataSize + NVCACHE_DATA_OFFSET) {
        NvCacheFail(srb, buffer, NRB_INVALID_PARAMETER, SRB_STATUS_BAD_SRB_BLOCK_LENGTH);
        return;
    }
    USHORT function;
    memcpy(&function, buffer + 32, 2);
    if (function == 0xE0) {
        // The hint payload takes bytes 76-91, so this function needs a longer block than the
        // others.
        if (length < NVCACHE_HINT_DATA_OFFSET) {
            NvCacheFail(srb, buffer, NRB_INPUT_UNDERRUN, SRB_STATUS_BAD_SRB_BLOCK_LENGTH);
            return;
        }
        NvCachePassHintPayload(channel, srb, buffer, length);
    } else {
        NvCacheRequest(channel, srb, buffer, length);
    }
}

// Needs an ATA disk, a controller that reports NCQ, and a drive that sets word 76 bit 8. Word 75
// holds the queue depth minus one, so 31 means 32 commands, while a value of 1, a depth of 2, is
// still refused.
BOOLEAN IsNcqCapable(PAhciChannelExtension channel)
{
    return channel->DeviceType == DEVICE_ATA && (channel->AdapterExtension->Cap & CAP_SNCQ) &&
           AhciIdentifyBit(channel, 76, 8) && (channel->IdentifyData[75] & 0x1F) > 1;
}

// Entry point for miniport control requests. Past the buffer checks, failures are reported through
// the SRB status while the function itself returns success.
ULONG IOCTLtoATA(PAhciChannelExtension channel, PVOID srb)
{
    UCHAR path, target, lun;
    SrbGetPathTargetLun(srb, &path, &target, &lun);
    PUCHAR buffer = (PUCHAR)SrbGetDataBuffer(srb);
    ULONG length = SrbGetDataTransferLength(srb);
    // The header itself is checked before any field of it is read.
    if (buffer == NULL || length < IOCTL_HEADER_BYTES) {
        SrbSetSrbStatus(srb, SRB_STATUS_BAD_SRB_BLOCK_LENGTH);
        return STOR_STATUS_INVALID_PARAMETER;
    }
    PSRB_IO_CONTROL header = (PSRB_IO_CONTROL)buffer;
    // The channel may be NULL, so this test must precede every use of it. The SRB completes
    // successfully, and the header's return code tells the caller that the request was not handled
    // here.
    if (target != 0 || channel == NULL) {
        AhciPrint("IOCTLtoATA: Skip tier drive IOCTL... Control Code: %X PathId: %u TargetId: %u\n",
                  header->ControlCode, (ULONG)path, (ULONG)target);
        header->ReturnCode = RETURN_CODE_NOT_FOR_CONTROLLER;
        SrbSetSrbStatus(srb, SRB_STATUS_SUCCESS);
        return STOR_STATUS_SUCCESS;
    }
    ULONG code = header->ControlCode;
    if (code == IOCTL_SMART_VERSION) {
        if (length < SMART_VERSION_BYTES) {
            SrbSetSrbStatus(srb, SRB_STATUS_INVALID_REQUEST);
            return STOR_STATUS_BUFFER_TOO_SMALL;
        }
        buffer[28] = 1;
        buffer[29] = 1;
        buffer[30] = 0;
        // The device map marks the first device as ATA (0x01) or ATAPI (0x10). The capability
        // value 7 below combines the ATA identify, ATAPI identify and SMART bits.
        buffer[31] = channel->DeviceType == DEVICE_ATAPI ? 0x10 : 0x01;
        AhciPut32(buffer + 32, 7);
        SrbSetSrbStatus(srb, SRB_STATUS_SUCCESS);
    } else if (code == IOCTL_SMART_IDENTIFY) {
        AtaIdentifyIoctl(channel, srb, buffer, length);
    } else if (code >= IOCTL_SMART_FIRST && code <= IOCTL_SMART_LAST) {
        // All control codes in this range share one handler; the feature byte in the buffer
        // selects the operation, not the code.
        SmartCommandIoctl(channel, srb, buffer, length);
    } else if (code == IOCTL_NVCACHE) {
        NvCacheIoctl(channel, srb, buffer, length);
    } else {
        SrbSetSrbStatus(srb, SRB_STATUS_INVALID_REQUEST);
    }
    return STOR_STATUS_SUCCESS;
}
