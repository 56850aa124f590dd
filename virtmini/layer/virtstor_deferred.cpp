// The one pending deferred operation of the layer and the two management carriers that feed the log-page
// command channel: ATA PASS-THROUGH(16) to a host LUN and the sata_log_cmd block of the private request.
//
// Protocol: a request is parked under pendingLock only while none is; its slot's work item runs the
// routine under DeferredOpMutex; the routine completes the request and only then frees the parking
// place, so a request arriving in between is answered busy.
//
// A management command's thread also lets the host's flushes through at its sleeps and holds the host-LUN
// paths it takes away (virtstor_flush.cpp, virtstor_held_paths.cpp): `commandRunning` says it is running.
#include <cstring>

#include "qx_engine.h"
#include "qx_mgmt.h"  // the log-page command channel the carriers hand their commands to
#include "scsi.h"
#include "virtstor_host.h"

static constexpr uint32_t SectorBytes = 512;
static constexpr uint32_t LargestLogTransfer = 0xFFFF;  // bytes the channel takes in one command
static constexpr uint32_t BlockSizeField = 0x428;       // u16: the data bytes the caller provides
static constexpr uint32_t BlockSectorCount = 0x432;
static constexpr uint32_t BlockLogHigh = 0x433;
static constexpr uint32_t BlockPageHigh = 0x435;
static constexpr uint32_t BlockCommand = 0x43A;
static constexpr uint32_t BlockLun = 0x43B;
static constexpr uint32_t BlockData = 0x43C;

static FilterObject* slot_record(VirtualDeviceExtension* ext, uint32_t slot)
{
    return &ext->virtStorObject->filterObjects[VIRTSTOR_MEMBER_RECORDS + slot];
}

static void free_place(VirtualDeviceExtension* ext)
{
    KIRQL irql;
    KeAcquireSpinLock(&ext->pendingLock, &irql);
    ext->pendingSrb = nullptr;
    KeReleaseSpinLock(&ext->pendingLock, irql);
}

bool VirtStorParkRequest(VirtualDeviceExtension* extension, PSCSI_REQUEST_BLOCK srb, uint32_t slot,
                         VirtStorDeferredCallback* routine, void* argument, uint8_t delaySeconds)
{
    ASSERT(slot < VIRTSTOR_DEFERRED_SLOTS);
    FilterObject* record = slot_record(extension, slot);
    KIRQL irql;
    KeAcquireSpinLock(&extension->pendingLock, &irql);
    if (extension->pendingSrb != nullptr) {
        KeReleaseSpinLock(&extension->pendingLock, irql);
        return false;
    }
    record->extension = extension;
    record->deferred.callback = routine;
    record->deferred.argument = argument;
    extension->pendingSrb = srb;
    KeReleaseSpinLock(&extension->pendingLock, irql);
    PDEVICE_OBJECT device = extension->driverObject != nullptr ? extension->driverObject->DeviceObject : nullptr;
    if (!NtkrnlQueueDelayedWorker(device, record, delaySeconds)) {
        free_place(extension);  // nothing will run the request
        return false;
    }
    return true;
}

bool VirtStorParkCommand(VirtualDeviceExtension* extension, PSCSI_REQUEST_BLOCK srb, VirtStorDeferredCallback* routine)
{
    return VirtStorParkRequest(extension, srb, VIRTSTOR_SLOT_SECOND, routine, extension, 0);
}

void VirtStorCompleteParked(VirtualDeviceExtension* extension, PSCSI_REQUEST_BLOCK srb)
{
    NtkrnlCompleteSrb(srb);
    NtkrnlClearPendingSrb(extension);
}

// The end of a management command: the paths it held go back to the port, its request completes, and only
// then is the parking place freed.
static void complete_command(VirtualDeviceExtension* ext, PSCSI_REQUEST_BLOCK srb)
{
    VirtStorReleasePaths(ext);
    NtkrnlCompleteSrb(srb);
    free_place(ext);
}

// Between the hibernation step and the resume step the members are off or coming back and the scan is
// stopped: a command run then would send its page moves to members that lose them and wait for a scan that
// does not come, with the resume step waiting behind it. The resume step comes at the first controller's
// power-up, and the others' come after it: until every member's controller is back (powered up, its queues
// made again) a command's member writes would be refused. It is answered busy instead, as a command that
// finds the channel taken, and is sent again once the machine has resumed.
static bool held_by_hibernation(VirtualDeviceExtension* extension)
{
    if (__atomic_load_n(&extension->hibernated, __ATOMIC_ACQUIRE) != 0) {
        return true;
    }
    return extension->virtStorObject != nullptr && NtkrnlAnyMemberComingUp(&extension->virtStorObject->aggregate);
}

PSCSI_REQUEST_BLOCK VirtStorParkedRequest(VirtualDeviceExtension* extension)
{
    KIRQL irql;
    KeAcquireSpinLock(&extension->pendingLock, &irql);
    PSCSI_REQUEST_BLOCK srb = extension->pendingSrb;
    KeReleaseSpinLock(&extension->pendingLock, irql);
    ASSERT(srb != nullptr && "pendingSrb");
    return srb;
}

// The channel's result is not looked at: the sender reads the outcome from the return log.
static void run_log_command(hlun* lun, uint32_t log, uint32_t page, uint8_t* buffer, uint32_t size, uint8_t command)
{
    if (command == VIRTSTOR_ATA_READ_LOG_DMA_EXT) {
        (void)qx_log_read_command(lun, log, page, 1, buffer, size);
    } else if (command == VIRTSTOR_ATA_WRITE_LOG_DMA_EXT) {
        (void)qx_log_write_command(lun, log, page, buffer, size);
    }
}

bool qx_wrap_issue_log_command(VirtualDeviceExtension* extension, uint32_t lun, uint32_t log, uint32_t page,
                               uint8_t* buffer, uint32_t size, uint8_t command)
{
    if (extension == nullptr || extension->zid == nullptr) {
        return false;
    }
    hlun* target = nullptr;
    if (lun != VIRTSTOR_NO_LUN) {
        for (uint32_t path = 0; path < VIRTSTOR_MAX_PATHS && target == nullptr; ++path) {
            hlun* candidate = extension->hostLun[path];
            if (candidate != nullptr && candidate->lun == lun) {
                target = candidate;
            }
        }
        if (target == nullptr) {
            return false;
        }
    }
    run_log_command(target, log, page, buffer, size, command);
    return true;
}

BOOLEAN VirtStorIssueLogCommandSrb(VirtualDeviceExtension* extension)
{
    PSCSI_REQUEST_BLOCK srb = VirtStorParkedRequest(extension);
    if (srb == nullptr) {
        return FALSE;
    }
    const uint8_t* cdb = SrbGetCdb(srb)->AsByte;
    UCHAR path, target, lunId;
    SrbGetPathTargetLun(srb, &path, &target, &lunId);
    // The LUN is the one registered on the path the request came on, wherever registration put it.
    hlun* lun = path < VIRTSTOR_MAX_PATHS ? extension->hostLun[path] : nullptr;
    const uint32_t log = (static_cast<uint32_t>(cdb[7]) << 8) | cdb[8];
    const uint32_t page = (static_cast<uint32_t>(cdb[9]) << 8) | cdb[10];
    const uint32_t transfer = SrbGetDataTransferLength(srb);
    uint32_t size = static_cast<uint32_t>(cdb[6]) * SectorBytes;
    const uint32_t limit = transfer < LargestLogTransfer ? transfer : LargestLogTransfer;
    size = size < limit ? size : limit;
    if (held_by_hibernation(extension)) {
        const uint32_t busy = VIRTSTOR_CARRIER_BUSY;
        if (transfer >= VIRTSTOR_CARRIER_WORD_OFFSET + sizeof(busy)) {
            memcpy(static_cast<uint8_t*>(SrbGetDataBuffer(srb)) + VIRTSTOR_CARRIER_WORD_OFFSET, &busy, sizeof(busy));
        }
        SrbSetSrbStatus(srb, SRB_STATUS_SUCCESS);
        complete_command(extension, srb);
        return TRUE;
    }
    if (extension->zid != nullptr && lun != nullptr) {
        extension->commandRunning = 1;
        run_log_command(lun, log, page, static_cast<uint8_t*>(SrbGetDataBuffer(srb)), size, cdb[14]);
        extension->commandRunning = 0;
        SrbSetSrbStatus(srb, SRB_STATUS_SUCCESS);
    } else if (lun == nullptr) {
        VirtStorFailWithSense(srb, SRB_STATUS_ERROR, {SCSI_SENSE_ILLEGAL_REQUEST, SCSI_ADSENSE_INVALID_LUN, 0});
    } else {  // no engine to run it
        VirtStorFailWithSense(srb, SRB_STATUS_ERROR, {SCSI_SENSE_NOT_READY, SCSI_ADSENSE_LUN_NOT_READY, 0});
    }
    const UCHAR status = SrbGetSrbStatus(srb);
    NtkrnlDebugPrint("VirtStorIssueLogCommandSrb: ATA_PASSTHROUGH: lunNum: %d: logNum: %d: pageNum: %d: size: %d: sataCmd: "
                     "%X: srbStatus: %X...\n",
                     lun != nullptr ? static_cast<int>(lun->lun) : -1, log, page, size, cdb[14], status);
    complete_command(extension, srb);
    return TRUE;
}

BOOLEAN VirtStorIssueLogCommand(VirtualDeviceExtension* extension)
{
    PSCSI_REQUEST_BLOCK srb = VirtStorParkedRequest(extension);
    if (srb == nullptr) {
        return FALSE;
    }
    uint8_t* block = static_cast<uint8_t*>(SrbGetDataBuffer(srb));
    const uint32_t transfer = SrbGetDataTransferLength(srb);
    ASSERT(transfer >= BlockData);  // refused before parking
    uint16_t provided;
    memcpy(&provided, block + BlockSizeField, sizeof(provided));
    uint32_t size = static_cast<uint32_t>(block[BlockSectorCount]) * SectorBytes;
    size = size < provided ? size : provided;
    size = size < transfer - BlockData ? size : transfer - BlockData;
    const uint32_t log = (static_cast<uint32_t>(block[BlockLogHigh]) << 8) | block[BlockLogHigh + 1];
    const uint32_t page = (static_cast<uint32_t>(block[BlockPageHigh]) << 8) | block[BlockPageHigh + 1];
    if (held_by_hibernation(extension)) {
        reinterpret_cast<PSRB_IO_CONTROL>(block)->ReturnCode = VIRTSTOR_CARRIER_BUSY;
        SrbSetSrbStatus(srb, SRB_STATUS_SUCCESS);
        complete_command(extension, srb);
        return TRUE;
    }
    extension->commandRunning = 1;
    const bool done = qx_wrap_issue_log_command(extension, block[BlockLun], log, page, block + BlockData, size,
                                                block[BlockCommand]);
    extension->commandRunning = 0;
    SrbSetSrbStatus(srb, done ? SRB_STATUS_SUCCESS : SRB_STATUS_ERROR);
    complete_command(extension, srb);
    return TRUE;
}

void VirtStorIssueLogCommandSrbSlot(void* extension)
{
    VirtStorIssueLogCommandSrb(static_cast<VirtualDeviceExtension*>(extension));
}

void VirtStorIssueLogCommandSlot(void* extension) { VirtStorIssueLogCommand(static_cast<VirtualDeviceExtension*>(extension)); }
