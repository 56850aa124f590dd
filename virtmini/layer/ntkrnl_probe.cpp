// Member discovery: one record per loaded NVMe controller, probed for its identity, capacity and the
// readability of its last block; the boot-disk and MBR checks and the unit serial number.
#include <cstring>

#include "ntkrnl_nonlocal.h"
#include "ntkrnl_op.h"
#include "scsi.h"

// Compared with the first 8 bytes of a loaded controller; NtkrnlGetDeviceRelations passes over an
// entry that holds another value.
static constexpr uint8_t ControllerTypeNvme = 2;
static constexpr uint32_t ProbeTries = 2;
// Must stay at least 82, because the controller reference that adopt_inquiry_controller reads ends
// at byte 81 of the answer.
static constexpr uint8_t InquiryAllocation = 104;
static constexpr uint32_t InquiryControllerOffset = 74;  // 8 bytes: a controller extension, when one of ours
static constexpr uint8_t InquiryLocalControllerBit = 0x80;
static constexpr uint8_t InquiryInstanceMask = 0x7F;
static constexpr uint32_t SignatureRetreatBlocks = 47;  // the second signature read, below the last block
// Reads of the signature, alternating between the last block and the one below it: a read error that passes
// must not hide a member.
static constexpr uint32_t SignatureTries = 6;
static constexpr uint32_t BlockBytes512 = 512;
static constexpr uint32_t BlockBytes4096 = 4096;
static constexpr uint32_t Capacity10Bytes = 8;
static constexpr uint32_t Capacity16Bytes = 32;
// Buffer length for each try of the revised READ CAPACITY(16), indexed by the try number. Raising
// ProbeTries without adding a value here would give the added tries a length of 0.
static constexpr uint32_t RevisedCapacityBytes[ProbeTries] = {256, 16};
// The unit serial number page opens with a 4-byte header, and the serial text follows it.
static constexpr uint32_t SerialOffset = 4;
static constexpr uint32_t SerialBytes = 20;
// Offset in the GPT header, which sits in LBA 1. The two MBR offsets below count from the start of
// LBA 0. All three fields end inside the first 512 bytes, so they hold for 4096-byte blocks too.
static constexpr uint32_t GptDiskGuidOffset = 56;
static constexpr uint32_t MbrSignatureOffset = 440;
static constexpr uint32_t MbrTimestampOffset = 220;
static constexpr uint32_t DdfSignatureStored = 0x11DE11DE;  // bytes DE 11 DE 11
static constexpr uint32_t AnchorSignatureE0 = 0xE0E0E0E0;
static constexpr uint32_t AnchorSignatureE1 = 0xE1E1E1E1;

// SCSI parameter data is big-endian: bytes 00 00 02 00 give 0x200, which is 512.
static uint32_t be32(const uint8_t* p) { return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | p[3]; }
static uint64_t be64(const uint8_t* p) { return (uint64_t(be32(p)) << 32) | be32(p + 4); }
// Goes through memcpy because the fields read this way need not be aligned; the result is
// little-endian only because the host is.
static uint32_t le32(const uint8_t* p) { uint32_t v; memcpy(&v, p, sizeof(v)); return v; }

// Good: it succeeded, possibly with less data than asked. A time-out or a context still busy is not.
static bool good(NTSTATUS status)
{
    return status == STATUS_SUCCESS || status == STATUS_BUFFER_OVERFLOW;
}

// Sets the back pointer at each use, so no caller has to prepare the context first. The commands
// in this file all run on the one probe context of their record, so the steps of a probe must
// follow one another and not overlap.
static OpContextHeader* context_of(FilterObject* filter, uint32_t which)
{
    OpContextHeader* ctx = &filter->context[which];
    ctx->filterObject = filter;
    return ctx;
}

// A record that has not been given its extension yet falls back to the driver-wide one.
static VirtualDeviceExtension* layer_of(FilterObject* filter) { return filter->extension != nullptr ? filter->extension : VirtStorDevExt; }

// A one-block READ(16) or READ(10) of `lba`.
static NTSTATUS read_block(FilterObject* filter, uint32_t which, uint64_t lba, bool largeCdb, void* buffer, uint32_t bytes)
{
    // Bytes not set below stay zero, among them the upper bytes of the transfer length, so the
    // block count is exactly 1.
    uint8_t cdb[16] = {};
    uint8_t length;
    if (largeCdb) {
        cdb[0] = SCSIOP_READ16;
        // Big-endian LBA in bytes 2 to 9, highest byte first: i = 0 shifts by 56, i = 7 by 0. Byte
        // 13 is the low byte of the block count.
        for (int i = 0; i < 8; ++i) cdb[2 + i] = uint8_t(lba >> (56 - 8 * i));
        cdb[13] = 1;
        length = 16;
    } else {
        cdb[0] = SCSIOP_READ;
        // Only the low 32 bits of the LBA fit here: 0x12345678 becomes 12 34 56 78 in bytes 2 to
        // 5. Devices with a larger last LBA need LargeCDB set. Byte 8 is the low byte of the block
        // count.
        for (int i = 0; i < 4; ++i) cdb[2 + i] = uint8_t(lba >> (24 - 8 * i));
        cdb[8] = 1;
        length = 10;
    }
    return NtkrnlIssueScsiCommand(context_of(filter, which), cdb, length, buffer, bytes, true, false, false);
}

// The device's last LBA and block length as its capacity data says.
static void capacity_of(const FilterObject* filter, uint64_t* lastLba, uint32_t* blockLength)
{
    // LargeCDB tells which layout capacityData has, so the two must be set together. The long form
    // is an 8-byte last LBA and a 4-byte block length: 00 00 00 00 00 00 0F FF 00 00 02 00 means
    // last LBA 4095 and 512-byte blocks. The short form has 4 bytes for each.
    if (filter->LargeCDB) {
        *lastLba = be64(filter->capacityData);
        *blockLength = be32(filter->capacityData + 8);
        // A nonzero high half means probe_capacity had to take the size from IDENTIFY, so
        // capacityData holds no usable answer and the saved halves replace it.
        if (filter->identifyMaxLbaHigh != 0) {
            *lastLba = (uint64_t(filter->identifyMaxLbaHigh) << 32) | filter->identifyMaxLbaLow;
            *blockLength = BlockBytes512;
        }
    } else {
        *lastLba = be32(filter->capacityData);
        *blockLength = be32(filter->capacityData + 4);
    }
    // A device that reported no block length is treated as having 512-byte sectors, so callers
    // never see 0.
    if (*blockLength == 0) {
        *blockLength = BlockBytes512;
    }
}

// A block of `blockLength` read into the scratch block (4 KiB sectors, outside minimal mode) or the
// sector buffer; other lengths cannot be read.
static NTSTATUS read_small_block(FilterObject* filter, uint64_t lba, bool largeCdb, uint32_t blockLength, uint8_t** data)
{
    // The scratch block belongs to the extension's object and is shared by its records. What
    // `data` points to is therefore good only until the next probe step that uses the scratch
    // block, and callers must take what they need at once.
    VirtualDeviceExtension* ext = layer_of(filter);
    uint8_t* scratch = ext->virtStorObject->scratch;
    // Refused before `data` is set, so a caller's null pointer stays null and must not be followed
    // unless the status is good.
    if (blockLength != BlockBytes512 && (blockLength != BlockBytes4096 || ext->minimalMode)) {
        return STATUS_INVALID_DEVICE_REQUEST;
    }
    memset(scratch, 0, blockLength);
    *data = scratch;
    return read_block(filter, VIRTSTOR_CTX_PROBE, lba, largeCdb, scratch, blockLength);
}

// Marks the record as the boot device when the disk identity in its base block equals the one
// Windows reports for the boot disk: the disk GUID for GPT, the 32-bit signature for MBR. It reads
// the block by the record's capacity data, so probe_capacity must have run before. The mark is
// only set here, never cleared.
void NtkrnlCheckBaseBlock(FilterObject* filter, uint8_t largeCdb)
{
    if (!filter->seen) {
        return;
    }
    VirtualDeviceExtension* ext = layer_of(filter);
    // The boot disk information is fetched once and kept in the extension for later members. A
    // failure leaves the flag at 0, so the next call asks again.
    if (!ext->bootDiskInfoValid) {
        const NTSTATUS status = IoGetBootDiskInformation(ext->bootDiskInfo, sizeof(BOOTDISK_INFORMATION_EX));
        if (status != STATUS_SUCCESS) {
            NtkrnlDebugPrint("NtkrnlCheckBaseBlock: IoGetBootDiskInformation failed: status: %X...\n", status);
            return;
        }
        ext->bootDiskInfoValid = 1;
    }
    BOOTDISK_INFORMATION_EX info;
    memcpy(&info, ext->bootDiskInfo, sizeof(info));
    const bool gpt = info.BootDeviceIsGpt != 0;
    NtkrnlDebugPrint("NtkrnlCheckBaseBlock: acquired bootDiskInformationEx: gptBootInfo: %d: mbrBootInfo: %d...\n", gpt,
                     !gpt);
    // A GPT disk keeps its header in LBA 1, behind the protective MBR; an MBR disk has its
    // signature in LBA 0.
    const uint64_t baseLba = gpt ? 1 : 0;
    uint64_t lastLba;
    uint32_t blockLength;
    capacity_of(filter, &lastLba, &blockLength);
    uint8_t* block = nullptr;
    const NTSTATUS status = read_small_block(filter, baseLba, largeCdb != 0, blockLength, &block);
    if (!good(status)) {
        NtkrnlDebugPrint("NtkrnlCheckBaseBlock: BaseBlock read command failed: status: %X...\n", status);
        return;
    }
    NtkrnlDebugPrint("NtkrnlCheckBaseBlock: BaseBlock read success: baseLba: %X...\n", static_cast<uint32_t>(baseLba));
    if (gpt && memcmp(block + GptDiskGuidOffset, &info.BootDeviceGuid, sizeof(info.BootDeviceGuid)) == 0) {
        filter->bootDevice = 1;
        NtkrnlDebugPrint("NtkrnlCheckBaseBlock: Identified gpt boot device: UINumber: %d: PDO: %X...\n", filter->UINumber, 0u);
    } else if (!gpt && le32(block + MbrSignatureOffset) == info.BootDeviceSignature) {
        filter->bootDevice = 1;
        NtkrnlDebugPrint("NtkrnlCheckBaseBlock: Identified mbr boot device: UINumber: %d: PDO: %X...\n", filter->UINumber, 0u);
    }
}

// INQUIRY into the record; false when the device does not answer.
static bool probe_inquiry(FilterObject* filter)
{
    VirtualDeviceExtension* ext = layer_of(filter);
    uint8_t* scratch = ext->virtStorObject->scratch;
    const uint8_t cdb[6] = {SCSIOP_INQUIRY, 0, 0, 0, InquiryAllocation, 0};
    // Starts as a failure so that the loop, which runs until a good status, makes its first try.
    NTSTATUS status = STATUS_UNSUCCESSFUL;
    for (uint32_t t = 0; t < ProbeTries && !good(status); ++t) {
        memset(scratch, 0, VIRTSTOR_INQUIRY_BYTES);
        status = NtkrnlIssueScsiCommand(context_of(filter, VIRTSTOR_CTX_PROBE), cdb, sizeof(cdb), scratch,
                                        InquiryAllocation, true, false, true);
        memcpy(filter->inquiryData, scratch, VIRTSTOR_INQUIRY_BYTES);
    }
    if (good(status)) {
        // Byte 5 carries a flag in its top bit and an instance number in the lower seven. With
        // 0x83 the device is local and its instance is 3, and it is coupled as AHCI only when this
        // extension's instance is 3 too.
        filter->localController = (filter->inquiryData[5] & InquiryLocalControllerBit) != 0;
        if (filter->localController && (filter->inquiryData[5] & InquiryInstanceMask) == ext->instance) {
            filter->directCoupled = VIRTSTOR_COUPLED_AHCI;
        }
        NtkrnlDebugPrint("NtkrnlGetDeviceSignature: localController: %u. instance: %u?=%u\n", filter->localController,
                         filter->inquiryData[5] & InquiryInstanceMask, ext->instance);
        return true;
    }
    // Only a time-out ends the probe. After another failure the INQUIRY data is zeroed and the
    // probe goes on: the zeros read as device type 0, a disk, and as no controller reference, so
    // capacity then decides.
    if (status == STATUS_TIMEOUT) {
        NtkrnlDebugPrint("NtkrnlGetDeviceSignature: Device: PDO: %X: not responding...\n", 0u);
        return false;
    }
    NtkrnlDebugPrint("NtkrnlGetDeviceSignature: Inquiry command failed: status: %X...\n", status);
    memset(filter->inquiryData, 0, VIRTSTOR_INQUIRY_BYTES);
    return true;
}

// READ CAPACITY in its forms, then IDENTIFY; false when the device does not answer at all.
static bool probe_capacity(FilterObject* filter, uint64_t* lastLba)
{
    OpContextHeader* ctx = context_of(filter, VIRTSTOR_CTX_PROBE);
    uint8_t* cap = filter->capacityData;
    memset(cap, 0, VIRTSTOR_CAPACITY_BYTES);
    // Four ways to learn the size are tried in turn, and the first usable answer wins. Each
    // success also sets LargeCDB, which later picks both the read command and the way capacity_of
    // reads the data.
    uint8_t cdb16[16] = {SCSIOP_READ_CAPACITY16};
    NTSTATUS status = NtkrnlIssueScsiCommand(ctx, cdb16, sizeof(cdb16), cap, Capacity16Bytes, true, false, false);
    // Both halves of the 64-bit last LBA must be nonzero, so this form is taken only for devices
    // past 32-bit addressing. A last LBA of 0x74706DAF has a zero upper half and goes on to READ
    // CAPACITY(10).
    if (good(status) && be32(cap) != 0 && be32(cap + 4) != 0) {
        *lastLba = be64(cap);
        filter->LargeCDB = 1;
        return true;
    }
    NtkrnlDebugPrint("NtkrnlGetDeviceSignature: READ_CAPACITY16 command failed: status: %X...\n", status);
    const uint8_t cdb10[10] = {SCSIOP_READ_CAPACITY};
    memset(cap, 0, VIRTSTOR_CAPACITY_BYTES);
    status = NtkrnlIssueScsiCommand(ctx, cdb10, sizeof(cdb10), cap, Capacity10Bytes, true, false, false);
    // READ CAPACITY(10) reports 0xFFFFFFFF when the last LBA does not fit in 32 bits, so that
    // value asks for the long form and is no size.
    if (good(status) && be32(cap) != 0 && be32(cap) != 0xFFFFFFFFu) {
        *lastLba = be32(cap);
        filter->LargeCDB = 0;
        return true;
    }
    NtkrnlDebugPrint("NtkrnlGetDeviceSignature: Device exceeds read capacity 10 command: revise read capacity 16 with "
                     "DisablePageOut set...\n");
    // Byte 1 holds the service action of READ CAPACITY(16) and byte 13 the low byte of the
    // allocation length. The CDB asks for 16 bytes in both tries, though the buffer length passed
    // with it changes.
    cdb16[1] = 0x10;
    cdb16[13] = 16;
    for (uint32_t t = 0; t < ProbeTries; ++t) {
        memset(cap, 0, VIRTSTOR_CAPACITY_BYTES);
        status = NtkrnlIssueScsiCommand(ctx, cdb16, sizeof(cdb16), cap, RevisedCapacityBytes[t], true, false, true);
        // Only a time-out is worth the second try, which passes the shorter length; another error
        // would end the loop at once.
        if (good(status) || status != STATUS_TIMEOUT) {
            break;
        }
    }
    if (status == STATUS_TIMEOUT) {
        NtkrnlDebugPrint("NtkrnlGetDeviceSignature: Device: PDO: %X: not responding...\n", 0u);
        return false;
    }
    // Here a zero upper half is accepted, unlike in the first attempt, so a smaller device that
    // refused the 10-byte command can still be sized.
    if (good(status) && be32(cap + 4) != 0) {
        NtkrnlDebugPrint("NtkrnlGetDeviceSignature: Completed revised read capacity 16 command: dataSize: %X...\n", 16u);
        *lastLba = be64(cap);
        filter->LargeCDB = 1;
        return true;
    }
    NtkrnlDebugPrint("NtkrnlGetDeviceSignature: READ_CAPACITY16 command failed: status: %X...\n", status);
    // An ATA PASS-THROUGH(16) command: byte 6 is the sector count and byte 14 the ATA command,
    // 0xEC being IDENTIFY DEVICE.
    uint8_t identify[16] = {SCSIOP_ATA_PASSTHROUGH16};
    identify[6] = 1;
    identify[14] = 0xEC;
    memset(filter->sectorBuffer, 0, sizeof(filter->sectorBuffer));
    status = NtkrnlIssueScsiCommand(ctx, identify, sizeof(identify), filter->sectorBuffer, VIRTSTOR_SECTOR_BYTES, true,
                                    false, false);
    if (!good(status)) {
        NtkrnlDebugPrint("StorFilterGetDeviceSignature: SATA identify command failed: status: %X: PDO: %X...\n", status, 0u);
        return false;
    }
    const uint8_t* w = filter->sectorBuffer;
    // ATA words are 2 bytes, so word 100 starts at byte 200. The four words hold the number of
    // sectors, from which 1 is taken to get the last LBA: hi = 1 and lo = 0x1000 give 0x100000FFF,
    // saved as high half 1 and low half 0xFFF, and LargeCDB is set.
    const uint32_t lo = le32(w + 200);  // words 100-101
    const uint32_t hi = le32(w + 204);  // words 102-103
    NtkrnlDebugPrint("NtkrnlGetDeviceSignature: SATA identify: Max48BitLba0: %X: Max48BitLba1: %X...\n", lo, hi);
    *lastLba = ((uint64_t(hi) << 32) | lo) - 1;
    filter->identifyMaxLbaLow = static_cast<uint32_t>(*lastLba);
    filter->identifyMaxLbaHigh = static_cast<uint32_t>(*lastLba >> 32);
    filter->LargeCDB = filter->identifyMaxLbaHigh != 0;
    return true;
}

// A controller reference in INQUIRY bytes 74-81 counts only when it names one of this driver's loaded
// controllers: any other value would be called through as a controller.
static void adopt_inquiry_controller(FilterObject* filter)
{
    uint64_t value;
    memcpy(&value, filter->inquiryData + InquiryControllerOffset, sizeof(value));
    NtkrnlDebugPrint("NtkrnlGetDeviceSignature: HwDevExt: %llX.\n", static_cast<unsigned long long>(value));
    // Zero means no reference was given; the binding already in the record stays as it is.
    if (value == 0) {
        return;
    }
    PVOID loaded = nullptr;
    // The table is walked up to its first null entry. The value is only compared with the loaded
    // pointers and never followed itself.
    for (uint32_t i = 0; i < VIRTSTOR_MAX_CONTROLLER_SLOTS && (loaded = NtkrnlLoadedController(i)) != nullptr; ++i) {
        if (reinterpret_cast<uintptr_t>(loaded) == value) {
            filter->adapterExtension = loaded;
            filter->submit = NVMeStartIo;
            filter->directCoupled = VIRTSTOR_COUPLED_NVME;
            return;
        }
    }
    NtkrnlDebugPrint("NtkrnlGetDeviceSignature: ***HwDevExt %llX is no loaded controller: ignored...\n",
                     static_cast<unsigned long long>(value));
}

// Reads the last block, then the block 47 below it, and again in turn; true at the first good read.
static bool read_signature(FilterObject* filter, uint64_t lastLba, uint32_t blockLength, bool* readFailed)
{
    uint32_t opCount = 0;
    // Six tries give each of the two blocks three reads. A record that is not valid gets no read
    // at all, and readFailed then stays false.
    for (uint32_t t = 0; t < SignatureTries && filter->valid; ++t) {
        uint64_t lba = lastLba;
        if (t % 2 == 1) {
            // With a last LBA of 1000 the odd tries read block 953.
            lba = (lastLba & ~0xFFFFFFFFull) | static_cast<uint32_t>(static_cast<uint32_t>(lastLba) - SignatureRetreatBlocks);
        }
        if (blockLength == BlockBytes512 || blockLength == BlockBytes4096) {
            uint8_t* data = nullptr;
            memset(filter->sectorBuffer, 0, sizeof(filter->sectorBuffer));
            const NTSTATUS status = blockLength == BlockBytes512
                                        ? read_block(filter, VIRTSTOR_CTX_PROBE, lba, filter->LargeCDB, filter->sectorBuffer, BlockBytes512)
                                        : read_small_block(filter, lba, filter->LargeCDB, blockLength, &data);
            // In minimal mode read_small_block refuses 4096-byte blocks, so all six tries end here
            // and the caller marks the member invalid.
            if (!good(status)) {
                *readFailed = true;
                continue;
            }
            // Set only on the 4096-byte path, which reads into the shared scratch block. The first
            // sector's worth is copied so that the signature is taken from the sector buffer for
            // both lengths.
            if (data != nullptr) {
                memcpy(filter->sectorBuffer, data, VIRTSTOR_SECTOR_BYTES);
            }
            ++opCount;
        }
        const uint32_t signature = le32(filter->sectorBuffer);
        // The value decides only whether this message is printed. Whatever the block holds, a good
        // read makes the device signed and eligible.
        if (signature != DdfSignatureStored && signature != AnchorSignatureE0 && signature != AnchorSignatureE1) {
            NtkrnlDebugPrint("NtkrnlCheckDeviceSignature: Invalid DDF header signature value: %X...\n", signature);
        }
        NtkrnlDebugPrint("NtkrnlCheckDeviceSignature: Pellmor Override Mode: rootname: %s ...\n", filter->rootName);
        filter->signedDevice = 1;
        NtkrnlDebugPrint("NtkrnlGetDeviceSignature: Eligible device: maxLba: %X: Signed: %d: LargeCDB: %d: opCount: %d...\n",
                         static_cast<uint32_t>(lastLba), filter->signedDevice, filter->LargeCDB, opCount);
        return true;
    }
    return false;
}

// Runs the probe in the order its data needs: INQUIRY, capacity, controller reference, boot check,
// then the signature read. The boot check and the signature read depend on the LargeCDB and
// capacity data that probe_capacity leaves in the record. True means that the device is eligible.
bool NtkrnlGetDeviceSignature(FilterObject* filter)
{
    if (!filter->seen) {
        return false;
    }
    if (!probe_inquiry(filter)) {
        return false;
    }
    uint64_t lastLba = 0;
    if (!probe_capacity(filter, &lastLba)) {
        return false;
    }
    uint64_t parsedLast;
    uint32_t blockLength;
    capacity_of(filter, &parsedLast, &blockLength);
    // Device type 0 is a direct-access disk. The test can only raise `valid`; a record that came
    // in valid stays so until the reads fail.
    if (filter->inquiryData[0] == 0 && static_cast<uint32_t>(lastLba) != 0) {
        filter->valid = 1;
    }
    adopt_inquiry_controller(filter);
    NtkrnlDebugPrint("NtkrnlGetDeviceSignature: Candidate device: maxLba: %X: maxLbaExLo: %X: maxLbaExHi: %X: blockLength: "
                     "%X: Valid: %d...\n",
                     static_cast<uint32_t>(lastLba), static_cast<uint32_t>(lastLba), static_cast<uint32_t>(lastLba >> 32),
                     blockLength, filter->valid);
    if (filter->valid && !layer_of(filter)->minimalMode) {
        NtkrnlCheckBaseBlock(filter, filter->LargeCDB);
    }
    bool readFailed = false;
    if (read_signature(filter, lastLba, blockLength, &readFailed)) {
        return true;
    }
    // A failed signature read has an effect only here, after all tries are used up; one good read
    // among them returns above and keeps the member valid.
    if (readFailed) {
        filter->valid = 0;
    }
    filter->signedDevice = 0;
    NtkrnlDebugPrint("NtkrnlGetDeviceSignature: Ineligible device: largeCDB: %d: Valid: %d: opCount: %d...\n",
                     filter->LargeCDB, filter->valid, 0);
    return false;
}

// Fills `serial` with exactly 20 bytes and no terminating null, so the caller's buffer must hold
// that many. Returns that buffer, or null with the buffer untouched when the device gives no
// answer. The record's sector buffer is overwritten on the way.
char* NtkrnlGetSerialNumber(FilterObject* filter, char* serial)
{
    if (!filter->seen) {
        return nullptr;
    }
    OpContextHeader* ctx = context_of(filter, VIRTSTOR_CTX_PROBE);
    // Byte 1 asks for a vital product data page and byte 2 names it: 0x80 is the unit serial
    // number.
    const uint8_t cdb[6] = {SCSIOP_INQUIRY, 1, 0x80, 0, 0xFF, 0};
    NTSTATUS status = STATUS_UNSUCCESSFUL;
    for (uint32_t t = 0; t < ProbeTries && !good(status); ++t) {
        memset(filter->sectorBuffer, 0, sizeof(filter->sectorBuffer));
        status = NtkrnlIssueScsiCommand(ctx, cdb, sizeof(cdb), filter->sectorBuffer, 0xFF, true, false, true);
    }
    if (status == STATUS_TIMEOUT) {
        NtkrnlDebugPrint("NtkrnlGetSerialNumber: Device: PDO: %X: not responding...\n", 0u);
        return nullptr;
    }
    if (!good(status)) {
        NtkrnlDebugPrint("NtkrnlGetSerialNumber: Inquiry command failed: status: %X...\n", status);
        return nullptr;
    }
    memcpy(serial, filter->sectorBuffer + SerialOffset, SerialBytes);
    // One byte longer and zeroed, so the text is terminated for printing.
    char shown[SerialBytes + 1] = {};
    memcpy(shown, serial, SerialBytes);
    NtkrnlDebugPrint("NtkrnlGetSerialNumber: Completed inquiry command: Serial Number: %s...\n", shown);
    // Refreshes the record's standard INQUIRY data. Its status is not looked at, so the serial
    // number is returned either way.
    const uint8_t standard[6] = {SCSIOP_INQUIRY, 0, 0, 0, InquiryAllocation, 0};
    NtkrnlIssueScsiCommand(ctx, standard, sizeof(standard), filter->inquiryData, InquiryAllocation, true, false, true);
    return serial;
}

// Reads LBA 0 of the aggregate's usable members, stores each disk signature in its record, and
// returns how many members have a nonzero one.
int32_t NtkrnlCheckMbr(AggregateObject* aggregate)
{
    int32_t count = 0;
    for (uint32_t slot = 0; slot < VIRTSTOR_AGGREGATE_SLOTS; ++slot) {
        FilterObject* filter = aggregate->objects[slot];
        // A record without a PDO is passed over unless it is coupled as AHCI. One that
        // NtkrnlGetDeviceRelations bound with a null PDO and that is still coupled as NVMe is thus
        // not read here.
        if (filter == nullptr || (filter->pdo == nullptr && filter->directCoupled != VIRTSTOR_COUPLED_AHCI) ||
            !filter->seen || !filter->valid) {
            continue;
        }
        uint64_t lastLba;
        uint32_t blockLength;
        capacity_of(filter, &lastLba, &blockLength);
        uint8_t* block = nullptr;
        const NTSTATUS status = read_small_block(filter, 0, filter->LargeCDB, blockLength, &block);
        if (good(status)) {
            NtkrnlDebugPrint("NtkrnlCheckMbr: Mbr read success...\n");
            filter->DiskSignature = le32(block + MbrSignatureOffset);
            NtkrnlDebugPrint("NtkrnlCheckMbr: UINumber: %d: PDO: %X: DiskTimestamp: %X: DiskSignature: %X: blockLength: %d...\n",
                             filter->UINumber, 0u, le32(block + MbrTimestampOffset), filter->DiskSignature, blockLength);
        } else {
            NtkrnlDebugPrint("NtkrnlCheckMbr: Mbr read command failed: status: %X...\n", status);
        }
        // Counts the stored signature, not the read: when the read fails, a signature kept from an
        // earlier call still counts.
        count += filter->DiskSignature != 0;
    }
    return count;
}

// Whether aggregate slot `slot` holds a record.
static bool slot_held(const AggregateObject* aggregate, uint32_t slot) { return aggregate->objects[slot] != nullptr; }

// Whether `record` is in some aggregate slot.
static bool record_held(const AggregateObject* aggregate, const FilterObject* record)
{
    for (uint32_t s = 0; s < VIRTSTOR_AGGREGATE_SLOTS; ++s) {
        if (aggregate->objects[s] == record) {
            return true;
        }
    }
    return false;
}

// A record may be given to `controller` only when no other live member holds it: its own, one never
// used, or one unplugged (stale and bound to nothing).
static bool claimable(const AggregateObject* aggregate, const FilterObject* record, PVOID controller)
{
    if (record->adapterExtension == controller) {
        return true;
    }
    if (!record_held(aggregate, record)) {
        return true;
    }
    return record->stale && __atomic_load_n(&record->pHandle, __ATOMIC_RELAXED) == nullptr;
}

// The record of `controller`'s namespace and its aggregate slot: the one it had (a restart, or a later
// post-initialise), else that of its table slot, else any free one. False when none can be had.
static bool claim_record(AggregateObject* aggregate, uint32_t tableSlot, PVOID controller, uint32_t* slotOut)
{
    // This search must come first. Without it a controller that already has a member could be
    // given a second record after a restart, and its slot number would change.
    for (uint32_t s = 0; s < VIRTSTOR_AGGREGATE_SLOTS; ++s) {
        const FilterObject* f = aggregate->objects[s];
        if (f != nullptr && f->adapterExtension == controller && f->directCoupled == VIRTSTOR_COUPLED_NVME) {
            *slotOut = s;
            return true;
        }
    }
    VirtStorObject* object = aggregate->extension->virtStorObject;
    // tableSlot indexes both the records and the aggregate slots, so it must be in range for both.
    FilterObject* own = &object->filterObjects[tableSlot];
    const FilterObject* inSlot = aggregate->objects[tableSlot];
    // If the slot already holds the record of the same index, claimable decides. If the slot is
    // empty, that record must not sit in another slot, or two slots would share it. A slot taken
    // by a different record sends the controller on to the search below.
    if (inSlot == own ? claimable(aggregate, own, controller) : inSlot == nullptr && !record_held(aggregate, own)) {
        aggregate->objects[tableSlot] = own;
        *slotOut = tableSlot;
        return true;
    }
    // The search below walks all VIRTSTOR_MEMBER_RECORDS entries, more than the single record
    // minimal mode has room for.
    if (aggregate->extension->minimalMode) {
        return false;
    }
    for (uint32_t r = 0; r < VIRTSTOR_MEMBER_RECORDS; ++r) {
        FilterObject* record = &object->filterObjects[r];
        if (record_held(aggregate, record)) {
            continue;
        }
        for (uint32_t s = 0; s < VIRTSTOR_AGGREGATE_SLOTS; ++s) {
            if (!slot_held(aggregate, s)) {
                // The record may still carry the state of a former member, so it is cleared before
                // it is put in a slot. Record and slot numbers need not match here: record 5 may
                // land in slot 2.
                memset(record, 0, sizeof(*record));
                aggregate->objects[s] = record;
                *slotOut = s;
                return true;
            }
        }
        // A free record was found but no free slot; another record would meet the same full table.
        return false;
    }
    return false;
}

// Binds each running NVMe controller to a record and a slot, probes it, then adds the non-local
// devices. Returns the sum of both counts. It can be run again: claim_record finds the earlier
// record of a controller, which is then bound and probed anew in the same slot.
int32_t NtkrnlGetDeviceRelations(AggregateObject* aggregate)
{
    uint8_t count = 0;
    // Minimal mode's object room has one member record: the dump stack's one controller.
    const uint32_t controllers = aggregate->extension->minimalMode ? VIRTSTOR_MINIMAL_FILTER_RECORDS : VIRTSTOR_MAX_CONTROLLER_SLOTS;
    PVOID controller = nullptr;
    for (uint32_t i = 0; i < controllers && (controller = NtkrnlLoadedController(i)) != nullptr; ++i) {
        NtkrnlDebugPrint("Search loaded controller: 0x%llX\n", static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(controller)));
        // A controller whose bring-up failed, or that is not up yet, is no member candidate; its record
        // stays as it was.
        if (*static_cast<uint64_t*>(controller) != ControllerTypeNvme || !NtkrnlControllerUp(controller)) {
            continue;
        }
        uint32_t slot;
        if (!claim_record(aggregate, i, controller, &slot)) {
            NtkrnlDebugPrint("NtkrnlGetDeviceRelations: ***no free record for controller 0x%llX...\n",
                             static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(controller)));
            continue;
        }
        // The binding is written before the probe because the probe depends on it:
        // NtkrnlGetDeviceSignature gives up at once when `seen` is 0, and layer_of needs the
        // extension. Clearing `stale` keeps claimable from giving the record to another
        // controller.
        FilterObject* filter = aggregate->objects[slot];
        filter->pdo = nullptr;
        filter->extension = aggregate->extension;
        filter->submit = NVMeStartIo;
        filter->port = VIRTSTOR_PORT_NVME;
        filter->directCoupled = VIRTSTOR_COUPLED_NVME;
        filter->seen = 1;
        filter->valid = 1;
        filter->stale = 0;
        filter->UINumber = static_cast<uint8_t>(slot);
        filter->adapterExtension = controller;
        NtkrnlDebugPrint("Nvme search begin\n");
        // The result is not used: a controller whose probe fails is still counted and keeps its
        // slot. Its fitness has to be read from the record's own flags.
        NtkrnlGetDeviceSignature(filter);
        NtkrnlDebugPrint("Nvme search end\n");
        aggregate->aggregated = 1;
        ++count;
    }
    uint8_t nonLocalCount = 0;
    if (NonLocalDevicesEnabled && !aggregate->extension->minimalMode) {
        nonLocalCount = NtkrnlGetNonLocalDevices(aggregate);
    }
    NtkrnlDebugPrint("NtkrnlGetDeviceRelations: count: %d: nonLocalCount: %d...\n", count, nonLocalCount);
    return count + nonLocalCount;
}
