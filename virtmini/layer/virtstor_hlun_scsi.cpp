// The SCSI command set of host LUNs: a simple direct-access disk answered from the host LUN's identity
// and size; reads and writes go to the remap, flushes to the flush work item, management commands are
// parked as the pending deferred operation, an UNMAP goes to a work item. A request whose blocks do not all
// lie on the LUN is refused with the sense a disk gives for it.
//
// Every answer is built in a local block and copied into the data buffer up to its transfer length, so
// a short buffer is never written past its end.
#include <cstring>

#include "nvmeSnti.h"
#include "qx_engine.h"
#include "scsi.h"
#include "virtstor_host.h"

// Answers one SCSI command of a host LUN per call, or hands it on to complete later.
// VirtStorStartIoScsiOp clears the request's fields in the SRB extension and branches on the
// operation code. Handlers returning UCHAR finish at once, and the dispatcher stores their status;
// those returning BOOLEAN set the SRB status themselves, and TRUE means the request is now owned
// elsewhere. A LUN is found by its path alone, through the extension's hostLun table. Handlers
// that hand a request over mark it pending first, because it may complete before the call that
// queues it returns.
static constexpr uint32_t InquiryBytes = 96;
static constexpr uint32_t InquiryWithSerial = 56;  // transfer length from which the serial is copied
// Holds the longest page built here: a 4-byte header plus the 0x3C bytes that pages B0 and B1
// announce, 64 in all.
static constexpr uint32_t VpdBytes = 64;
static constexpr uint32_t BlockLimitsShort = 36;   // below: the short block-limits page
// The 4-byte page header plus the 0x10 bytes the short page announces.
static constexpr uint32_t BlockLimitsShortLength = 20;
static constexpr uint32_t ProvisioningLength = 8;
static constexpr uint32_t CapacityBytes = 32;
static constexpr uint32_t SerialBytes = 8;
static constexpr uint8_t SolidStateRotation = 1;
static constexpr uint8_t FixedSenseBytes = 18;  // fixed-format sense: its bytes and fields
static constexpr uint8_t FixedSenseKeyByte = 2;
static constexpr uint8_t FixedSenseLengthByte = 7;
// Counts the sense bytes that follow byte 7, the length byte itself: 18 - 8 = 10.
static constexpr uint8_t FixedSenseAdditionalLength = FixedSenseBytes - 8;
static constexpr uint8_t FixedSenseAscByte = 12;
static constexpr uint8_t FixedSenseAscqByte = 13;

// Gives null for a missing extension, a path past the table and an empty entry alike, so callers
// need just one test before using the LUN.
static hlun* hlun_of_path(VirtualDeviceExtension* extension, uint32_t path)
{
    return extension != nullptr && path < VIRTSTOR_MAX_PATHS ? extension->hostLun[path] : nullptr;
}

uint32_t qx_wrap_hlun_capacity32(VirtualDeviceExtension* extension, uint32_t path)
{
    hlun* lun = hlun_of_path(extension, path);
    return lun != nullptr ? static_cast<uint32_t>(lun->size) : 0;
}

// Address of the last block, so a LUN of 1000 blocks gives 999. The size is tested first because 0
// - 1 would wrap to the largest address; a missing LUN and an empty one both give 0.
uint64_t qx_wrap_hlun_max_lba(VirtualDeviceExtension* extension, uint32_t path)
{
    hlun* lun = hlun_of_path(extension, path);
    return lun != nullptr && lun->size != 0 ? lun->size - 1 : 0;
}

uint16_t qx_wrap_hlun_block_size(VirtualDeviceExtension* extension, uint32_t path)
{
    hlun* lun = hlun_of_path(extension, path);
    return lun != nullptr ? lun->sector_size : 0;
}

// Host LUNs are shown as solid state: their hot data lives on the fast tier.
uint8_t qx_wrap_hlun_rotation(VirtualDeviceExtension* extension, uint32_t path)
{
    return hlun_of_path(extension, path) != nullptr ? SolidStateRotation : 0;
}

// Copies the identity fields the caller asks for; a null pointer skips its field. The widths are
// fixed at 8, 16, 4 and 8 bytes and no terminator is added. Without a LUN the buffers are left as
// they were, so callers pass zeroed ones.
void qx_wrap_hlun_inquiry(VirtualDeviceExtension* extension, uint32_t path, uint8_t* vendor, uint8_t* product,
                          uint8_t* revision, uint8_t* serial)
{
    hlun* lun = hlun_of_path(extension, path);
    if (lun == nullptr) {
        return;
    }
    if (vendor != nullptr) memcpy(vendor, lun->vendor, 8);
    if (product != nullptr) memcpy(product, lun->product, 16);
    if (revision != nullptr) memcpy(revision, lun->revision, 4);
    if (serial != nullptr) memcpy(serial, lun->serialnum, SerialBytes);
}

bool VirtStorBlocksOnLun(const hlun* lun, uint64_t lba, uint64_t blocks)
{
    // The subtraction is reached only when lba is below the size, so it cannot go negative. With
    // 1000 blocks and lba 990, 10 blocks pass and 11 do not; lba 1000 fails even for a count of 0.
    return lun != nullptr && lba < lun->size && blocks <= lun->size - lba;
}

// The sense comes from the NVMe translation's builder, the one our namespaces answer with.
void VirtStorRefuseIllegalRequest(PSCSI_REQUEST_BLOCK srb, uint8_t additionalSense)
{
    SrbSetSrbStatus(srb, SRB_STATUS_ERROR);
    if (!SntiSetSenseData(srb, SCSISTAT_CHECK_CONDITION, SCSI_SENSE_ILLEGAL_REQUEST, additionalSense, 0)) {
        // No room for the sense: still a refused request, not a lost device.
        SrbSetSrbStatus(srb, SRB_STATUS_INVALID_REQUEST);
    }
    SrbSetDataTransferLength(srb, 0);
}

// A member refused its part of a request the layer carries out by itself (a flush, an unmap): the request
// fails as a write the medium refused would, with that sense.
void VirtStorFailForMember(PSCSI_REQUEST_BLOCK srb)
{
    SrbSetSrbStatus(srb, SRB_STATUS_ERROR);
    // The builder's result is not looked at: the ERROR status set above stands whether or not the
    // sense could be stored.
    SntiSetSenseData(srb, SCSISTAT_CHECK_CONDITION, SCSI_SENSE_MEDIUM_ERROR, SCSI_ADSENSE_WRITE_ERROR, 0);
}

void VirtStorRefuseOutOfRange(PSCSI_REQUEST_BLOCK srb) { VirtStorRefuseIllegalRequest(srb, SCSI_ADSENSE_ILLEGAL_BLOCK); }

void VirtStorFailWithSense(PSCSI_REQUEST_BLOCK srb, UCHAR srbStatus, VirtStorSense why)
{
    SrbSetSrbStatus(srb, srbStatus);
    SrbSetScsiStatus(srb, SCSISTAT_CHECK_CONDITION);
    PVOID buffer = nullptr;
    UCHAR room = 0;
    SrbGetSenseInfo(srb, &buffer, &room);
    // The sense key sits in byte 2, so at least 3 bytes are needed. With less room the request
    // keeps the plain status and CHECK CONDITION, without the autosense flag.
    if (buffer == nullptr || room <= FixedSenseKeyByte) {
        return;
    }
    uint8_t sense[FixedSenseBytes] = {SCSI_SENSE_ERRORCODE_FIXED_CURRENT};
    sense[FixedSenseKeyByte] = why.key;
    sense[FixedSenseLengthByte] = FixedSenseAdditionalLength;
    sense[FixedSenseAscByte] = why.asc;
    sense[FixedSenseAscqByte] = why.ascq;
    // A short sense buffer gets the front of the block: with 8 bytes of room the key at byte 2
    // arrives, while the codes at bytes 12 and 13 are cut off.
    const UCHAR length = room < FixedSenseBytes ? room : FixedSenseBytes;
    memcpy(buffer, sense, length);
    SrbSetSenseInfoBufferLength(srb, length);
    // The flag is added last, once the sense bytes and their length are in place. Callers that
    // return a status to the dispatcher must read it back from the SRB to keep this flag.
    SrbSetSrbStatus(srb, static_cast<UCHAR>(srbStatus | SRB_STATUS_AUTOSENSE_VALID));
}

// Writes the low `bytes` bytes of the value, highest first, the reverse of VirtStorBeField. The
// value 0x0200 in 2 bytes is shifted by 8 and then by 0, giving 02 00.
static void put_be(uint8_t* at, uint64_t value, uint32_t bytes)
{
    for (uint32_t i = 0; i < bytes; ++i) {
        at[i] = static_cast<uint8_t>(value >> (8 * (bytes - 1 - i)));
    }
}

// Zeroes the data buffer over its transfer length and copies the answer into it, cut to that length.
static void reply(PSCSI_REQUEST_BLOCK srb, const uint8_t* answer, uint32_t bytes)
{
    uint8_t* data = static_cast<uint8_t*>(SrbGetDataBuffer(srb));
    // The length is read here, so a handler that shortens the transfer must do so before it calls
    // reply.
    const uint32_t length = SrbGetDataTransferLength(srb);
    if (data == nullptr) {
        return;
    }
    // Clearing the whole transfer first leaves zeros behind an answer shorter than the buffer,
    // instead of whatever the buffer held.
    memset(data, 0, length);
    // A null answer leaves the buffer all zero, which is how MODE SENSE and LOG SENSE are
    // answered.
    if (answer != nullptr) {
        memcpy(data, answer, bytes < length ? bytes : length);
    }
}

// Target and LUN numbers are read but dropped: in this command set the path alone picks the host
// LUN.
static UCHAR path_of(PSCSI_REQUEST_BLOCK srb)
{
    UCHAR path, target, lun;
    SrbGetPathTargetLun(srb, &path, &target, &lun);
    return path;
}

static UCHAR standard_inquiry(VirtualDeviceExtension* ext, PSCSI_REQUEST_BLOCK srb)
{
    uint8_t answer[InquiryBytes] = {};
    const uint32_t length = SrbGetDataTransferLength(srb);
    answer[2] = 4;
    answer[3] = 2;
    answer[7] = 0x52;
    const UCHAR path = path_of(srb);
    // The three texts fill bytes 8 to 15, 16 to 31 and 32 to 35 without gaps. With no LUN on the
    // path they stay zero.
    qx_wrap_hlun_inquiry(ext, path, answer + 8, answer + 16, answer + 32, nullptr);
    if (length >= InquiryWithSerial) {
        qx_wrap_hlun_inquiry(ext, path, nullptr, nullptr, nullptr, answer + 36);
        // Counts the bytes after byte 4's own 4-byte lead-in as the transfer length less 4: a
        // 96-byte transfer gives 92. A transfer too short for the serial leaves it 0.
        answer[4] = static_cast<uint8_t>(length - 4);
    }
    reply(srb, answer, sizeof(answer));
    return SRB_STATUS_SUCCESS;
}

static void print_vpd(const char* name, const uint8_t* cdb)
{
    NtkrnlDebugPrint("VirtStorStartIoScsiOp: SCSIOP_INQUIRY: %s: CDB0: %X: CDB1: %X: CDB2: %X: CDB3: %X: CDB4: %X...\n", name,
                     cdb[0], cdb[1], cdb[2], cdb[3], cdb[4]);
}

static UCHAR vpd_inquiry(VirtualDeviceExtension* ext, PSCSI_REQUEST_BLOCK srb, const uint8_t* cdb)
{
    uint8_t answer[VpdBytes] = {};
    const uint32_t length = SrbGetDataTransferLength(srb);
    // Each page repeats its code in byte 1 and carries the length of what follows its 4-byte
    // header in byte 3.
    answer[1] = cdb[2];
    switch (cdb[2]) {
    case 0x00: {
        // Byte 3 counts the five page codes after the header, and these match the cases of this
        // switch. A new page needs its code here, a higher count and a case of its own.
        static const uint8_t pages[] = {0x00, 0x00, 0x00, 0x05, 0x00, 0x80, 0xB0, 0xB1, 0xB2};
        memcpy(answer, pages, sizeof(pages));
        print_vpd("VPD_SUPPORTED_PAGES", cdb);
        break;
    }
    case 0x80:
        // The page announces 20 bytes; the serial fills the first 8 of them and the other 12 stay
        // zero.
        answer[3] = 20;
        qx_wrap_hlun_inquiry(ext, path_of(srb), nullptr, nullptr, nullptr, answer + 4);
        print_vpd("VPD_SERIAL_NUMBER", cdb);
        break;
    case 0xB0:
        if (length < BlockLimitsShort) {
            answer[3] = 0x10;
            // Cuts the transfer to the short page, 20 bytes: a 30-byte request becomes 20, a
            // 12-byte one stays 12. It has to happen before reply reads the length.
            SrbSetDataTransferLength(srb, length < BlockLimitsShortLength ? length : BlockLimitsShortLength);
        } else {
            answer[3] = 0x3C;
            // These two fields tell the host how large an UNMAP may be. They go out big-endian:
            // 0x10000000 blocks as 10 00 00 00 and 16 descriptors as 00 00 00 10.
            put_be(answer + 20, VIRTSTOR_MAX_UNMAP_BLOCKS, 4);
            put_be(answer + 24, VIRTSTOR_MAX_UNMAP_DESCRIPTORS, 4);
        }
        print_vpd("VPD_BLOCK_LIMITS", cdb);
        break;
    case 0xB1:
        answer[3] = 0x3C;
        answer[5] = qx_wrap_hlun_rotation(ext, path_of(srb));
        NtkrnlDebugPrint("VirtStorStartIoScsiOp: SCSIOP_INQUIRY: VPD_BLOCK_DEVICE_CHARACTERISTICS: MediumRotationRateMsb: "
                         "%d: MediumRotationRateLsb: %d...\n",
                         answer[4], answer[5]);
        break;
    case 0xB2:
        answer[3] = 4;
        // Bit 7 of this byte tells the host that the unit takes UNMAP, the command that unmap()
        // carries out.
        answer[5] = 0x80;
        if (length > ProvisioningLength) {
            SrbSetDataTransferLength(srb, ProvisioningLength);
        }
        print_vpd("VPD_LOGICAL_BLOCK_PROVISIONING", cdb);
        break;
    default:
        print_vpd("VPD_UNSUPPORTED", cdb);
        VirtStorFailWithSense(srb, SRB_STATUS_ERROR, {SCSI_SENSE_ILLEGAL_REQUEST, SCSI_ADSENSE_INVALID_CDB, 0});
        SrbSetDataTransferLength(srb, 0);
        // The status is read back rather than returned as a constant, since VirtStorFailWithSense
        // may have added the autosense flag. The dispatcher stores what is returned here, and a
        // bare SRB_STATUS_ERROR would wipe that flag out.
        return SrbGetSrbStatus(srb);
    }
    reply(srb, answer, sizeof(answer));
    return SRB_STATUS_SUCCESS;
}

static UCHAR inquiry(VirtualDeviceExtension* ext, PSCSI_REQUEST_BLOCK srb, const uint8_t* cdb)
{
    NtkrnlDebugPrint("VirtStorStartIoScsiOp: SCSIOP_INQUIRY: CDB1: %X: CDB2: %X: transferLength: %d: PageCode: %X...\n",
                     cdb[1], cdb[2], SrbGetDataTransferLength(srb), cdb[2]);
    // Bit 0 of byte 1 asks for a vital product data page. When the byte is zero the standard data
    // is returned and the page code in byte 2 is not used.
    return cdb[1] == 0 ? standard_inquiry(ext, srb) : vpd_inquiry(ext, srb, cdb);
}

// The capacity is reported only by READ CAPACITY(16): the (10) form says "too large for me".
static UCHAR read_capacity10(PSCSI_REQUEST_BLOCK srb)
{
    uint8_t answer[8] = {0xFF, 0xFF, 0xFF, 0xFF, 0, 0, 0, 0};
    NtkrnlDebugPrint("VirtStorStartIoScsiOp: SCSIOP_READ_CAPACITY: max_lba: %llX: blockSize: %d...\n", 0xFFFFFFFFull, 0);
    reply(srb, answer, sizeof(answer));
    return SRB_STATUS_SUCCESS;
}

static UCHAR read_capacity16(VirtualDeviceExtension* ext, PSCSI_REQUEST_BLOCK srb)
{
    uint8_t answer[CapacityBytes] = {};
    const UCHAR path = path_of(srb);
    const uint64_t maxLba = qx_wrap_hlun_max_lba(ext, path);
    const uint16_t blockSize = qx_wrap_hlun_block_size(ext, path);
    put_be(answer, maxLba, 8);
    // The block length field covers bytes 8 to 11. The 16-bit size goes into its low half and
    // bytes 8 and 9 stay zero, so 512 reads 00 00 02 00.
    put_be(answer + 10, blockSize, 2);
    ext->capacityReported = 1;
    NtkrnlDebugPrint("VirtStorStartIoScsiOp: SCSIOP_READ_CAPACITY16: max_lba64: %llX: block_size: %d...\n",
                     static_cast<unsigned long long>(maxLba), blockSize);
    reply(srb, answer, sizeof(answer));
    return SRB_STATUS_SUCCESS;
}

static UCHAR report_luns(PSCSI_REQUEST_BLOCK srb)
{
    uint8_t answer[16] = {};
    // The list length is 8 bytes, one entry; the entry at bytes 8 to 15 stays zero and so names
    // LUN 0.
    answer[3] = 8;
    NtkrnlDebugPrint("VirtStorStartIoScsiOp: SCSIOP_REPORT_LUNS...\n");
    reply(srb, answer, sizeof(answer));
    return SRB_STATUS_SUCCESS;
}

static BOOLEAN synchronize_cache(VirtualDeviceExtension* ext, PSCSI_REQUEST_BLOCK srb)
{
    // In minimal mode the flush is not queued: qx_wrap_process_sync_srb takes the request
    // directly, and its result decides between pending and answered. No status is set on this path
    // here.
    if (ext->minimalMode) {
        NtkrnlDebugPrint("VirtStorStartIoScsiOp: SCSIOP_SYNCHRONIZE_CACHE: PathId: %d...\n", path_of(srb));
        if (qx_wrap_process_sync_srb(ext, srb)) {
            NtkrnlDebugPrint("VirtStorStartIoScsiOp: SCSIOP_SYNCHRONIZE_CACHE: Pending\n");
            return TRUE;
        }
        return FALSE;
    }
    // Must come before the queueing: the work item may finish the request at once, and a later
    // write of PENDING would overwrite its final status.
    SrbSetSrbStatus(srb, SRB_STATUS_PENDING);
    if (VirtStorQueueFlush(ext, srb)) {
        return TRUE;
    }
    NtkrnlDebugPrint("VirtStorStartIoScsiOp: Operation pending: return SRB_STATUS_BUSY...\n");
    // Nothing was queued, so the request is still owned here and the PENDING set above can be
    // replaced.
    SrbSetSrbStatus(srb, SRB_STATUS_BUSY);
    return FALSE;
}

// VERIFY(16) checks nothing on the media, but blocks that are not on the LUN are refused.
static UCHAR verify16(VirtualDeviceExtension* ext, PSCSI_REQUEST_BLOCK srb, const uint8_t* cdb)
{
    const hlun* lun = hlun_of_path(ext, path_of(srb));
    const uint64_t blocks = VirtStorBeField(cdb + 10, 4);
    // The count is at CDB bytes 10 to 13 and the address at bytes 2 to 9. A count of 0 passes
    // whatever the address. On a LUN of 1000 blocks, 8 blocks from 996 are refused because only 4
    // remain. The separate null test keeps a missing LUN from being reported as out of range,
    // since VirtStorBlocksOnLun is false for it too.
    if (lun != nullptr && blocks != 0 && !VirtStorBlocksOnLun(lun, VirtStorBeField(cdb + 2, 8), blocks)) {
        VirtStorRefuseOutOfRange(srb);
        return SrbGetSrbStatus(srb);
    }
    return SRB_STATUS_SUCCESS;
}

// An UNMAP's parameter list is checked whole before anything is trimmed. False when the UNMAP is answered
// here: no LUN on the path, a list that is not well formed, a bad descriptor (refused with its sense).
static bool unmap_list_sound(VirtualDeviceExtension* ext, PSCSI_REQUEST_BLOCK srb)
{
    const UCHAR path = path_of(srb);
    const hlun* lun = hlun_of_path(ext, path);
    const uint8_t* first = nullptr;
    uint32_t descriptors = 0;
    // The LUN is settled first because the range check further down measures the descriptors
    // against it.
    if (lun == nullptr) {
        VirtStorAnswerNoLun(ext, srb, path);
        return false;
    }
    if (!VirtStorUnmapDescriptors(srb, &first, &descriptors)) {
        VirtStorFailWithSense(srb, SRB_STATUS_INVALID_REQUEST,
                              {SCSI_SENSE_ILLEGAL_REQUEST, SCSI_ADSENSE_PARAMETER_LIST_LENGTH, 0});
        return false;
    }
    // The nonzero result is itself the additional sense code, so it goes into the refusal
    // unchanged.
    if (const uint8_t fault = VirtStorUnmapListFault(lun, first, descriptors)) {
        VirtStorRefuseIllegalRequest(srb, fault);
        return false;
    }
    return true;
}

static BOOLEAN unmap(VirtualDeviceExtension* ext, PSCSI_REQUEST_BLOCK srb)
{
    if (!unmap_list_sound(ext, srb)) {
        return FALSE;
    }
    VirtStorSrbExtension* header = static_cast<VirtStorSrbExtension*>(SrbGetMiniportContext(srb));
    OpContext* op = static_cast<OpContext*>(NtkrnlDynAcquire(ext, NTKRNL_OPCONTEXT_BYTES, NTKRNL_POOL_OPCONTEXT, 1));
    if (op == nullptr) {
        // Nothing has been linked to the request yet, so it can be answered busy with no cleanup.
        SrbSetSrbStatus(srb, SRB_STATUS_BUSY);
        return FALSE;
    }
    // Only the header is cleared, not the whole context; the work item record inside it is cleared
    // separately below. Anything else in the context must be set before it is read.
    memset(&op->header, 0, sizeof(op->header));
    SrbSetSrbStatus(srb, SRB_STATUS_PENDING);
    op->header.parentSrb = srb;
    // The request and its context point at each other: the context finds the request through
    // parentSrb, and the request finds the context here.
    header->trimOpContext = op;
    op->header.CompletionHandler = nullptr;
    op->header.completionContext = op;
    op->header.inFlightSrb = nullptr;
    // The work item's own record travels in the context's NVMe area, which a trim context never uses.
    NtkrnlWorkItemRecord* record = reinterpret_cast<NtkrnlWorkItemRecord*>(op->nvmeExtension);
    memset(record, 0, sizeof(*record));
    record->routine = VirtStorIssueTrimCommand;
    record->context = op;
    PDEVICE_OBJECT device = ext->driverObject != nullptr ? ext->driverObject->DeviceObject : nullptr;
    if (!NtkrnlQueueWorkItem(device, record)) {
        // A trim is advisory: without a work item it is answered done rather than left hanging.
        header->trimOpContext = nullptr;
        // The link in the SRB extension is cleared before the context is released, so the request
        // never points at a context that is back in the pool.
        NtkrnlDynRelease(ext, op);
        SrbSetSrbStatus(srb, SRB_STATUS_SUCCESS);
        return FALSE;
    }
    // From here the work item holds both the request and the context and may already have run, so
    // neither is touched again.
    return TRUE;
}

static BOOLEAN ata_passthrough(VirtualDeviceExtension* ext, PSCSI_REQUEST_BLOCK srb)
{
    uint8_t* data = static_cast<uint8_t*>(SrbGetDataBuffer(srb));
    // The answer word sits at bytes 20 to 23 of the data, so the transfer must be at least 24
    // bytes long; with less, no word is written.
    const bool hasWord = data != nullptr && SrbGetDataTransferLength(srb) >= VIRTSTOR_CARRIER_WORD_OFFSET + sizeof(uint32_t);
    uint32_t word = VIRTSTOR_CARRIER_PARKED;
    if (hasWord) {
        // The parked word goes in before the request is parked. Written afterwards, it could
        // overwrite what the deferred routine has put in the buffer or touch a request that is
        // already complete.
        memcpy(data + VIRTSTOR_CARRIER_WORD_OFFSET, &word, sizeof(word));
    }
    SrbSetSrbStatus(srb, SRB_STATUS_PENDING);
    if (VirtStorParkCommand(ext, srb, VirtStorIssueLogCommandSrbSlot)) {
        NtkrnlDebugPrint("VirtStorStartIoScsiOp: SCSIOP_ATA_PASSTHROUGH16: Request to issue sata_log_cmd...\n");
        return TRUE;
    }
    NtkrnlDebugPrint("VirtStorStartIoScsiOp: Operation pending: return SRB_STATUS_BUSY...\n");
    word = VIRTSTOR_CARRIER_BUSY;
    if (hasWord) {
        memcpy(data + VIRTSTOR_CARRIER_WORD_OFFSET, &word, sizeof(word));
    }
    // Here the caller learns of the refusal from the busy word in the data, while the SRB itself
    // completes as a success.
    SrbSetSrbStatus(srb, SRB_STATUS_SUCCESS);
    return FALSE;
}

// A read or write that build-I/O did not remap is remapped now; its pieces go out at once.
static BOOLEAN late_read_write(VirtualDeviceExtension* ext, PSCSI_REQUEST_BLOCK srb, bool cdb16)
{
    VirtStorSrbExtension* header = static_cast<VirtStorSrbExtension*>(SrbGetMiniportContext(srb));
    header->remapped = 1;
    // The dispatcher has just cleared this field, so the CDB form is recorded again before the
    // remap runs.
    header->cdb16 = cdb16 ? 1 : 0;
    SrbSetSrbStatus(srb, SRB_STATUS_PENDING);
    const uint8_t pending = cdb16 ? qx_wrap_remap_srb16(ext, srb) : qx_wrap_remap_srb(ext, srb);
    // Zero means the remap has finished the request and replaced PENDING with its final status.
    // Otherwise pieces are outstanding and have to be issued.
    if (pending == 0) {
        return FALSE;
    }
    // The adapter is taken from the SRB extension; neither this function nor the dispatcher fills
    // it in. Once the pieces are out the request may complete, so it is not used afterwards.
    VirtStorIssueQueuedPieces(header->adapter, srb);
    return TRUE;
}

static UCHAR plain_answer(PSCSI_REQUEST_BLOCK srb, uint8_t op)
{
    switch (op) {
    case SCSIOP_TEST_UNIT_READY:
        NtkrnlDebugPrint("VirtStorStartIoScsiOp: SCSIOP_TEST_UNIT_READY...\n");
        return SRB_STATUS_SUCCESS;
    case SCSIOP_MODE_SELECT:
    case SCSIOP_MODE_SELECT10:
        NtkrnlDebugPrint("VirtStorStartIoScsiOp: SCSIOP_MODE_SELECT...\n");
        return SRB_STATUS_SUCCESS;
    case SCSIOP_MODE_SENSE:
    case SCSIOP_MODE_SENSE10:
        NtkrnlDebugPrint("VirtStorStartIoScsiOp: SCSIOP_MODE_SENSE...\n");
        reply(srb, nullptr, 0);
        return SRB_STATUS_SUCCESS;
    case SCSIOP_LOG_SENSE:
        NtkrnlDebugPrint("VirtStorStartIoScsiOp: SCSIOP_LOG_SENSE...\n");
        reply(srb, nullptr, 0);
        return SRB_STATUS_SUCCESS;
    case SCSIOP_START_STOP_UNIT:
    case SCSIOP_PERSISTENT_RESERVE_IN:
    case SCSIOP_PERSISTENT_RESERVE_OUT:
        return SRB_STATUS_SUCCESS;
    case SCSIOP_REPORT_LUNS:
        return report_luns(srb);
    default:
        NtkrnlDebugPrint("VirtStorStartIoScsiOp: Unsupported ScsiOP: %X...\n", op);
        VirtStorFailWithSense(srb, SRB_STATUS_INVALID_REQUEST, {SCSI_SENSE_ILLEGAL_REQUEST, SCSI_ADSENSE_ILLEGAL_COMMAND, 0});
        // Read back for the same reason as in vpd_inquiry: the sense builder may have added the
        // autosense flag to the status.
        return SrbGetSrbStatus(srb);
    }
}

BOOLEAN VirtStorStartIoScsiOp(VirtualDeviceExtension* extension, PSCSI_REQUEST_BLOCK srb)
{
    VirtStorSrbExtension* header = static_cast<VirtStorSrbExtension*>(SrbGetMiniportContext(srb));
    // These fields are reset before the CDB is looked at, so no handler sees values left from
    // earlier use of the extension. `remapped` and `adapter` are not among them.
    header->opRefPtr = nullptr;
    header->trimOpContext = nullptr;
    header->directTransferCount = 0;
    header->cdb16 = 0;
    header->cacheExtended = 0;
    header->cacheOp = 0;
    header->srb = srb;
    PCDB c = SrbGetCdb(srb);
    if (c == nullptr) {
        VirtStorFailWithSense(srb, SRB_STATUS_INVALID_REQUEST, {SCSI_SENSE_ILLEGAL_REQUEST, SCSI_ADSENSE_ILLEGAL_COMMAND, 0});
        return FALSE;
    }
    const uint8_t* cdb = c->AsByte;
    UCHAR status;
    switch (cdb[0]) {
    case SCSIOP_INQUIRY:
        status = inquiry(extension, srb, cdb);
        break;
    case SCSIOP_READ_CAPACITY:
        status = read_capacity10(srb);
        break;
    case SCSIOP_SERVICE_ACTION_IN16:
        status = read_capacity16(extension, srb);
        break;
    case SCSIOP_VERIFY16:
        status = verify16(extension, srb, cdb);
        break;
    case SCSIOP_READ:
    case SCSIOP_WRITE:
        // The BOOLEAN handlers return straight from the switch. Falling through to the status
        // write at the end would overwrite the status they set, perhaps on a request that has
        // already completed.
        return late_read_write(extension, srb, false);
    case SCSIOP_READ16:
    case SCSIOP_WRITE16:
        return late_read_write(extension, srb, true);
    case SCSIOP_SYNCHRONIZE_CACHE:
    case SCSIOP_SYNCHRONIZE_CACHE16:
        return synchronize_cache(extension, srb);
    case SCSIOP_UNMAP:
        return unmap(extension, srb);
    case SCSIOP_ATA_PASSTHROUGH16:
        return ata_passthrough(extension, srb);
    default:
        status = plain_answer(srb, cdb[0]);
        break;
    }
    // Reached only by commands answered on the spot, so the request is still owned here and this
    // is its final status.
    SrbSetSrbStatus(srb, status);
    return FALSE;
}
