// The tiered-drive layer's host side: build-I/O and start-I/O of host-LUN requests, the SCSI command set
// of host LUNs, the remap of reads and writes into pieces and their completion, cache flush and unmap,
// the pending deferred operation with the management carriers, the private control interface, the scan
// timer and the shutdown request.
#pragma once

#include <cstdint>

#include "ntkrnl_op.h"

struct zid;
struct hlun;

// The layer's state as the miniport publishes it (acquire load), or NULL.
VirtualDeviceExtension* VirtStorGetDevExt();

// ---- request routing (the layer's side of the miniport's build-I/O and start-I/O) ---------------------
// Fills the frame's host-path table; the layer's bring-up calls it once the layer exists.
void VirtStorInstallHostPath(void);
BOOLEAN VirtStorLayerBuildIo(PVOID adapter, PSCSI_REQUEST_BLOCK srb);
void VirtStorLayerStartIo(PVOID adapter, PSCSI_REQUEST_BLOCK srb);

// A big-endian field of a CDB or a parameter list.
inline uint64_t VirtStorBeField(const uint8_t* at, uint32_t bytes)
{
    uint64_t value = 0;
    for (uint32_t i = 0; i < bytes; ++i) {
        value = (value << 8) | at[i];
    }
    return value;
}

// ---- command set of host LUNs ---------------------------------------------------------------------
// TRUE: pending (completes later); FALSE: answered, SRB status set.
BOOLEAN VirtStorStartIoScsiOp(VirtualDeviceExtension* extension, PSCSI_REQUEST_BLOCK srb);
uint32_t qx_wrap_hlun_capacity32(VirtualDeviceExtension* extension, uint32_t path);
uint64_t qx_wrap_hlun_max_lba(VirtualDeviceExtension* extension, uint32_t path);
uint16_t qx_wrap_hlun_block_size(VirtualDeviceExtension* extension, uint32_t path);
uint8_t qx_wrap_hlun_rotation(VirtualDeviceExtension* extension, uint32_t path);
void qx_wrap_hlun_inquiry(VirtualDeviceExtension* extension, uint32_t path, uint8_t* vendor, uint8_t* product,
                          uint8_t* revision, uint8_t* serial);
PVOID qx_wrap_get_controller_for_hlun(struct hlun* lun);
// Whether `blocks` blocks from `lba` lie on the LUN (written so that the end cannot wrap).
bool VirtStorBlocksOnLun(const struct hlun* lun, uint64_t lba, uint64_t blocks);
// Answers a request that reaches past its LUN as a disk does: CHECK CONDITION, ILLEGAL REQUEST, LOGICAL
// BLOCK ADDRESS OUT OF RANGE (autosense with SRB status ERROR), nothing transferred. Never "no device":
// a host takes that for a disk that is gone.
void VirtStorRefuseOutOfRange(PSCSI_REQUEST_BLOCK srb);
// A flush or unmap one of whose member commands failed: an error with a medium error's sense.
void VirtStorFailForMember(PSCSI_REQUEST_BLOCK srb);

// ---- counts of completed host requests ------------------------------------------------------------
// Kept per processor (see qx_wrap_remap.cpp); `hostRequestsCompleted` holds the total after a fold.
// Reset once at the full layer's find-adapter (a minimal layer counts nothing and leaves them alone), before
// any host request; a fold may run at any IRQL up to DISPATCH_LEVEL.
void VirtStorResetHostCounts(void);
void VirtStorFoldHostCounts(VirtualDeviceExtension* extension);

// ---- remap and pieces -----------------------------------------------------------------------------
// 0: the request is finished (its SRB status set); 1: pieces are outstanding.
uint8_t qx_wrap_remap_srb(VirtualDeviceExtension* extension, PSCSI_REQUEST_BLOCK srb);
uint8_t qx_wrap_remap_srb16(VirtualDeviceExtension* extension, PSCSI_REQUEST_BLOCK srb);
void qx_bio_complete(OpContext* op, PVOID srb);
int32_t qx_bio_set_range_sync(void* request, void* device, uint64_t lba, uint32_t bytes, uint32_t offset);
// Submits the pieces build-I/O queued on a request, in order, from start-I/O on `adapter`.
void VirtStorIssueQueuedPieces(PVOID adapter, PSCSI_REQUEST_BLOCK srb);

// ---- cache flush and unmap ------------------------------------------------------------------------
BOOLEAN VirtStorSyncCacheThread(VirtualDeviceExtension* extension);
BOOLEAN qx_wrap_process_sync_srb(VirtualDeviceExtension* extension, PSCSI_REQUEST_BLOCK srb);
void VirtStorIssueTrimCommand(void* context, NtkrnlWorkItemRecord* record);
uint8_t qx_wrap_process_trim_command(VirtualDeviceExtension* extension, PSCSI_REQUEST_BLOCK srb);
int32_t qx_block_trim(void* member, OpContext* op, uint64_t lba, uint32_t bytes, uint32_t sequence);
int32_t qx_synchronize_cache(void* member);
// The longest UNMAP descriptor, in blocks: its trim pieces (one per page and copy) stay countable.
#define VIRTSTOR_MAX_UNMAP_BLOCKS 0x10000000u
#define VIRTSTOR_MAX_UNMAP_DESCRIPTORS 16u
#define VIRTSTOR_UNMAP_HEADER_BYTES 8u
#define VIRTSTOR_UNMAP_DESCRIPTOR_BYTES 16u
// The block descriptors of an UNMAP's parameter list: false when the list is not well formed (shorter than
// its header, descriptors past the transfer, or more of them than the LUN announces).
bool VirtStorUnmapDescriptors(PSCSI_REQUEST_BLOCK srb, const uint8_t** first, uint32_t* count);

// ---- pending deferred operation and carriers --------------------------------------------------------
#define VIRTSTOR_SLOT_FIRST 0   // shutdown, journals, branding, aggregation
#define VIRTSTOR_SLOT_SECOND 1  // cache flushes and management commands
// The slot callbacks of the parked routines (argument: the layer's extension, or the aggregate).
void VirtStorSyncCacheSlot(void* extension);
void VirtStorIssueLogCommandSrbSlot(void* extension);
void VirtStorIssueLogCommandSlot(void* extension);
void VirtStorShutdownSlot(void* extension);
void VirtStorStartJournalSlot(void* extension);
void VirtStorStopJournalSlot(void* extension);
void VirtStorAggregateSlot(void* aggregate);
void VirtStorRefreshSlot(void* aggregate);
void VirtStorBrandSlot(void* aggregate);
// Parks `srb` as the one pending deferred operation and queues its slot; false when a request is
// already parked (or the slot cannot be queued): the caller answers busy.
bool VirtStorParkRequest(VirtualDeviceExtension* extension, PSCSI_REQUEST_BLOCK srb, uint32_t slot,
                         VirtStorDeferredCallback* routine, void* argument, uint8_t delaySeconds);
// As VirtStorParkRequest, for a management command (the carriers' log commands): while it is parked, one
// host flush may wait beside it.
bool VirtStorParkCommand(VirtualDeviceExtension* extension, PSCSI_REQUEST_BLOCK srb, VirtStorDeferredCallback* routine);
// A flush that finds a management command parked waits beside it rather than being answered busy: it runs on
// the command's thread, under the deferred-operation mutex, at the command's next sleep or at its end. False
// when no command is parked or a flush already waits beside it: the caller answers busy.
bool VirtStorParkFlushBeside(VirtualDeviceExtension* extension, PSCSI_REQUEST_BLOCK srb);
// Runs the flush waiting beside the management command when the caller is that command; the engine's sleep
// calls it (a command sleeps only while it waits on another party: the scan, promotion, a busy member).
// Passive level.
void VirtStorLetFlushThrough(VirtualDeviceExtension* extension);
// The parked request, read under pendingLock; asserts that there is one.
PSCSI_REQUEST_BLOCK VirtStorParkedRequest(VirtualDeviceExtension* extension);
// Puts the saved extension back, completes the request, then frees the parking place.
void VirtStorCompleteParked(VirtualDeviceExtension* extension, PSCSI_REQUEST_BLOCK srb);
bool qx_wrap_issue_log_command(VirtualDeviceExtension* extension, uint32_t lun, uint32_t log, uint32_t page,
                               uint8_t* buffer, uint32_t size, uint8_t command);
BOOLEAN VirtStorIssueLogCommandSrb(VirtualDeviceExtension* extension);
BOOLEAN VirtStorIssueLogCommand(VirtualDeviceExtension* extension);
#define VIRTSTOR_ATA_READ_LOG_DMA_EXT 0x47
#define VIRTSTOR_ATA_WRITE_LOG_DMA_EXT 0x57
#define VIRTSTOR_NO_LUN 255u
#define VIRTSTOR_CARRIER_WORD_OFFSET 20u  // the ATA PASS-THROUGH(16) answer word in the data buffer
#define VIRTSTOR_CARRIER_PARKED 1u
#define VIRTSTOR_CARRIER_BUSY 5u

// ---- private control interface --------------------------------------------------------------------
BOOLEAN VirtStorStartIoFunctional(VirtualDeviceExtension* extension, PSCSI_REQUEST_BLOCK srb);
BOOLEAN VirtStorHandleIoControl(VirtualDeviceExtension* extension, PSCSI_REQUEST_BLOCK srb);
BOOLEAN VirtStorStartJournal(VirtualDeviceExtension* extension);
BOOLEAN VirtStorStopJournal(VirtualDeviceExtension* extension);

// ---- scan timer and shutdown ---------------------------------------------------------------------
void qx_wrap_scan_timer(PVOID adapter);
void qx_wrap_scan_timer_thread(void* context, NtkrnlWorkItemRecord* record);
// Arms the scan timer on the layer's adapter after `delayMs`.
void VirtStorArmScanTimer(VirtualDeviceExtension* extension, uint32_t delayMs);
// The layer moved to another adapter (its old one stopped): a running scan follows it.
void VirtStorMoveScanTimer(VirtualDeviceExtension* extension);
// Asks the scan to stop and waits up to `waitMs` for the work item to report; true when it did.
bool VirtStorStopScan(VirtualDeviceExtension* extension, uint32_t waitMs);
// Teardown: stops the scan and waits, without a bound, until its work item is idle.
void VirtStorDrainScan(VirtualDeviceExtension* extension);
bool VirtStorHoldScan(VirtualDeviceExtension* extension);
void VirtStorResumeScan(VirtualDeviceExtension* extension);
BOOLEAN VirtStorShutdownThread(VirtualDeviceExtension* extension);
void qx_wrap_on_shutdown(struct zid* root);
// Asks the scan to stop (no wait); waits up to `waitMs` for its work item to report (true when it did);
// lets it run again, first after `delayMs` unless a pass still running re-arms it at its end.
void VirtStorRequestScanStop(VirtualDeviceExtension* extension);
bool VirtStorWaitScanStop(VirtualDeviceExtension* extension, uint32_t waitMs);
void VirtStorRearmScan(VirtualDeviceExtension* extension, uint32_t delayMs);

// ---- power and plug-and-play ----------------------------------------------------------------------
void VirtStorPowerStateNotification(VirtualDeviceExtension* extension, PSCSI_REQUEST_BLOCK srb);
void VirtStorPnPStateNotification(VirtualDeviceExtension* extension, PSCSI_REQUEST_BLOCK srb);
void qx_wrap_on_hibernate(struct zid* root);
void qx_wrap_on_resume(struct zid* root);
#define VIRTSTOR_SCAN_STOP_WAIT_MS 3000u
// What the shutdown request may spend in all, below StorPort's SHUTDOWN time-out.
#define VIRTSTOR_SHUTDOWN_BUDGET_MS 20000u
