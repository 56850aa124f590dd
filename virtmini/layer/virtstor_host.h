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
// Answers a request as a disk refuses one: CHECK CONDITION, ILLEGAL REQUEST with the given additional sense
// code (autosense with SRB status ERROR), nothing transferred. Never "no device": a host takes that for a
// disk that is gone. VirtStorRefuseOutOfRange: LOGICAL BLOCK ADDRESS OUT OF RANGE.
void VirtStorRefuseIllegalRequest(PSCSI_REQUEST_BLOCK srb, uint8_t additionalSense);
void VirtStorRefuseOutOfRange(PSCSI_REQUEST_BLOCK srb);
// Why a host request failed, as a disk says it: sense key, additional sense code and qualifier.
struct VirtStorSense {
    uint8_t key;
    uint8_t asc;
    uint8_t ascq;
};
// Ends a host request with `srbStatus` (the status its case is answered with) and CHECK CONDITION, and
// writes `why` as fixed-format sense, cut to the request's sense buffer; SRB_STATUS_AUTOSENSE_VALID is
// added only where at least the sense key fits (no buffer: the status alone).
void VirtStorFailWithSense(PSCSI_REQUEST_BLOCK srb, UCHAR srbStatus, VirtStorSense why);
// The sense of an engine result that fails a request (not 0, not -16, not -6, which are answered busy and
// no device without sense): a page a failed move holds is NOT READY, operation in progress (it comes back
// once the move is placed); the others by their cause.
VirtStorSense VirtStorEngineSense(int32_t rc);
// A request's answer to an engine result: VirtStorEngineStatus's status, with VirtStorEngineSense's sense
// where the result fails the request.
void VirtStorAnswerEngineResult(PSCSI_REQUEST_BLOCK srb, int32_t rc);
// A flush or unmap one of whose member commands failed without an answer of the member's own (timed out,
// not reachable): an error with a medium error's sense.
void VirtStorFailForMember(PSCSI_REQUEST_BLOCK srb);
// The first member command of a request that failed answers for it (later ones are ignored): its SRB status
// (with SRB_STATUS_AUTOSENSE_VALID when `sense` holds the member's sense), SCSI status and sense, kept until
// the request ends and taken by VirtStorTakeMemberFailure (false when no member command failed).
void VirtStorKeepMemberFailure(PSCSI_REQUEST_BLOCK parent, UCHAR status, UCHAR scsiStatus, const void* sense,
                               UCHAR senseLength);
bool VirtStorTakeMemberFailure(PSCSI_REQUEST_BLOCK srb);
// A synchronous member command (flush, trim) that failed, kept for `parent` as the member answered it: its
// own status and sense; busy while it could not be sent now; a medium error where it never answered.
void VirtStorKeepMemberAnswer(PSCSI_REQUEST_BLOCK parent, NTSTATUS status, const NtkrnlAnswer* answer);

// ---- the host's answer to the engine ----------------------------------------------------------------
// One answer for the engine's result whatever the command (read, write, unmap): 0 success; -16 busy (a page
// a move holds, a drive whose teardown has begun), which the port offers again; -6 no device (the drive is
// not available); any other failure aborted.
UCHAR VirtStorEngineStatus(int32_t rc);
// Of two results of one request, the one its answer goes by: a failure before busy, busy before success.
int32_t VirtStorWorseResult(int32_t kept, int32_t rc);
// The answer to a request whose path holds no LUN: busy while a running management command holds the path
// (its LUN comes back, or the path is emptied, when the command ends), else invalid request.
UCHAR VirtStorNoLunStatus(VirtualDeviceExtension* extension, uint32_t path);
// Answers a request whose path holds no LUN with that status; invalid request as a target says it:
// ILLEGAL REQUEST, LOGICAL UNIT NOT SUPPORTED.
void VirtStorAnswerNoLun(VirtualDeviceExtension* extension, PSCSI_REQUEST_BLOCK srb, uint32_t path);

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
BOOLEAN qx_wrap_process_sync_srb(VirtualDeviceExtension* extension, PSCSI_REQUEST_BLOCK srb);
void VirtStorIssueTrimCommand(void* context, NtkrnlWorkItemRecord* record);
// The SRB status the UNMAP gets: success (1) when every descriptor was trimmed.
UCHAR qx_wrap_process_trim_command(VirtualDeviceExtension* extension, PSCSI_REQUEST_BLOCK srb);
int32_t qx_block_trim(void* member, OpContext* op, uint64_t lba, uint32_t bytes, uint32_t sequence);
int32_t qx_synchronize_cache(void* member);
// The flush before power may leave a member (a power-down, a shutdown, the layer's teardown): 0 when done.
// A disk of another driver whose flush fails has its cache marked as possibly lost, for the host to hear.
int32_t VirtStorFlushBeforePower(FilterObject* filter);
// Every member of every online drive flushed once before power may leave them; `step` names the lines.
// The number of members whose flush failed.
uint32_t VirtStorFlushMembersForPower(struct zid* z, const char* step);
// One command of this caller's own on the member's shared flush context (a flush, the brand write), sent once
// the context is free: a command another caller has out there never answers for this one. The member's
// answer in *answer when given.
NTSTATUS VirtStorIssueOnFlushContext(FilterObject* filter, const uint8_t* cdb, uint8_t cdbLength, void* buffer,
                                     uint32_t length, bool shortTimeout, NtkrnlAnswer* answer = nullptr);
// The longest UNMAP descriptor, in blocks: its trim pieces (one per page and copy) stay countable.
#define VIRTSTOR_MAX_UNMAP_BLOCKS 0x10000000u
#define VIRTSTOR_MAX_UNMAP_DESCRIPTORS 16u
#define VIRTSTOR_UNMAP_HEADER_BYTES 8u
#define VIRTSTOR_UNMAP_DESCRIPTOR_BYTES 16u
// The block descriptors of an UNMAP's parameter list: false when the list is not well formed (shorter than
// its header, or descriptors past the transfer).
bool VirtStorUnmapDescriptors(PSCSI_REQUEST_BLOCK srb, const uint8_t** first, uint32_t* count);
// What refuses a well-formed list whole: the additional sense code (INVALID FIELD IN PARAMETER LIST for more
// descriptors than the LUN announces or a count over VIRTSTOR_MAX_UNMAP_BLOCKS, LOGICAL BLOCK ADDRESS OUT OF
// RANGE for a range that leaves the LUN), 0 when every descriptor may be trimmed.
uint8_t VirtStorUnmapListFault(const struct hlun* lun, const uint8_t* first, uint32_t descriptors);

// ---- pending deferred operation and carriers --------------------------------------------------------
#define VIRTSTOR_SLOT_FIRST 0   // shutdown, journals, branding, aggregation
#define VIRTSTOR_SLOT_SECOND 1  // management commands
// The slot callbacks of the parked routines (argument: the layer's extension, or the aggregate).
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
// As VirtStorParkRequest, for a management command (the carriers' log commands).
bool VirtStorParkCommand(VirtualDeviceExtension* extension, PSCSI_REQUEST_BLOCK srb, VirtStorDeferredCallback* routine);
// A host flush waits in the chain of flushes, however many come, and the flush work item runs it under the
// deferred-operation mutex; a sleeping management command runs the chain earlier (VirtStorLetFlushThrough).
// False only when no work item can be queued: the caller answers busy.
bool VirtStorQueueFlush(VirtualDeviceExtension* extension, PSCSI_REQUEST_BLOCK srb);
// Runs every waiting flush; the caller holds DeferredOpMutex. Passive level.
void VirtStorRunWaitingFlushes(VirtualDeviceExtension* extension);
// Runs the waiting flushes when the caller is the running management command; the engine's sleep calls it (a
// command sleeps only while it waits on another party: the scan, promotion, a busy member). Passive level.
void VirtStorLetFlushThrough(VirtualDeviceExtension* extension);
// Whether the caller is the running management command (its thread, inside its routine). Passive level;
// false at any other level.
bool VirtStorOnCommandThread(VirtualDeviceExtension* extension);
// The parked request, read under pendingLock; asserts that there is one.
PSCSI_REQUEST_BLOCK VirtStorParkedRequest(VirtualDeviceExtension* extension);
// Puts the saved extension back, completes the request, then frees the parking place.
void VirtStorCompleteParked(VirtualDeviceExtension* extension, PSCSI_REQUEST_BLOCK srb);
// ---- host-LUN paths a management command holds (virtstor_held_paths.cpp) -------------------------
// A command that takes a host LUN away to bring it back does not fail the host's requests meanwhile: the
// path is held until the command ends (its requests answered busy, its unit paused in the port). Each call
// does nothing unless the caller is the running command.
// The paths of the LUN whose target is `device` (a drive the engine fences off for a teardown).
void VirtStorHoldLunOf(VirtualDeviceExtension* extension, const void* device);
// `lun` leaves `path`: held, and remembered by its identity; false when the caller is not the command (the
// path is then emptied as usual).
bool VirtStorTakeAwayHeld(VirtualDeviceExtension* extension, struct hlun* lun, uint32_t path);
// The path a LUN of `capacity` blocks answered by `controller` registers on: the one it was taken away from
// (`returning`: with the same size, so that no bus change is due), else the first empty path, else a path
// whose LUN was taken away and did not come back; VIRTSTOR_MAX_PATHS: none.
uint32_t VirtStorPathForLun(VirtualDeviceExtension* extension, const struct hlun* lun, uint64_t capacity, void* controller,
                            bool* returning);
// True while the command holds `path` (the request is to be answered busy; its unit is paused again).
bool VirtStorPathHeld(VirtualDeviceExtension* extension, uint32_t path);
// The command has ended: every held path goes back to the port, emptied first when its LUN did not come back.
void VirtStorReleasePaths(VirtualDeviceExtension* extension);

bool qx_wrap_issue_log_command(VirtualDeviceExtension* extension, uint32_t lun, uint32_t log, uint32_t page,
                               uint8_t* buffer, uint32_t size, uint8_t command);
BOOLEAN VirtStorIssueLogCommandSrb(VirtualDeviceExtension* extension);
BOOLEAN VirtStorIssueLogCommand(VirtualDeviceExtension* extension);
#define VIRTSTOR_ATA_READ_LOG_DMA_EXT 0x47
#define VIRTSTOR_ATA_WRITE_LOG_DMA_EXT 0x57
#define VIRTSTOR_NO_LUN 255u
#define VIRTSTOR_CARRIER_WORD_OFFSET 20u  // the ATA PASS-THROUGH(16) answer word in the data buffer
#define VIRTSTOR_CARRIER_PARKED 1u
#define VIRTSTOR_CARRIER_BUSY 5u  // also the private request's busy return code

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

// Under DeferredOpMutex: the member records rebuilt from the controllers loaded now and the running engine
// given what changed (a later post-initialise's pass).
void VirtStorRebuildMembers(VirtualDeviceExtension* extension);
// A layer left without a loaded adapter takes `controller`, which has just come up; a scan that ran moves
// with it.
void VirtStorAdoptAdapter(VirtualDeviceExtension* extension, PNVMeAdapterExtension controller);

// ---- power and plug-and-play ----------------------------------------------------------------------
void VirtStorPowerStateNotification(VirtualDeviceExtension* extension, PSCSI_REQUEST_BLOCK srb);
void VirtStorPnPStateNotification(VirtualDeviceExtension* extension, PSCSI_REQUEST_BLOCK srb);
void qx_wrap_on_hibernate(struct zid* root);
void qx_wrap_on_resume(struct zid* root);
#define VIRTSTOR_SCAN_STOP_WAIT_MS 3000u
// What the shutdown request may spend in all, below StorPort's SHUTDOWN time-out.
#define VIRTSTOR_SHUTDOWN_BUDGET_MS 20000u
