// The operating-system layer's command engine: operation contexts and their pools, the pieces of host
// requests issued to member devices, synchronous commands, member discovery and the glue that binds
// members and host LUNs into the engine.
#pragma once

#include <cstddef>
#include <cstdint>

#include "nvmeStd.h"
#include "storport.h"
#include "virtstor.h"
#include "virtstor_srb.h"

struct zid;
struct hlun;
struct qx_device_desc;
struct qx_pdisk_add_desc;

// ---- page lists ----------------------------------------------------------------------------------
// The largest transfer the driver carries in one command: the NVMe driver's PRP list bounds it.
#define NTKRNL_MAX_TRANSFER_BYTES (NVME_MAX_PRP_LIST_ENTRIES * NVME_PAGE_SIZE)
// One entry per page touched; a buffer that does not start on a page touches one more.
#define NTKRNL_PAGE_LIST_ENTRIES (NTKRNL_MAX_TRANSFER_BYTES / NVME_PAGE_SIZE + 1)
// Minimal mode's one command block carries a short list (its arena is small): a synchronous command
// there moves at most 32 pages, and longer transfers are cut into such commands.
#define NTKRNL_MINIMAL_PAGE_LIST_ENTRIES 33u
#define NTKRNL_MINIMAL_TRANSFER_BYTES ((NTKRNL_MINIMAL_PAGE_LIST_ENTRIES - 1) * NVME_PAGE_SIZE)

// Laid out as a STOR_SCATTER_GATHER_LIST, so the NVMe driver takes it as the command's list.
typedef struct _NtkrnlPageList {
    ULONG NumberOfElements;
    ULONG_PTR Reserved;
    STOR_SCATTER_GATHER_ELEMENT List[NTKRNL_PAGE_LIST_ENTRIES];
} NtkrnlPageList;
static_assert(offsetof(NtkrnlPageList, List) == offsetof(STOR_SCATTER_GATHER_LIST, List));
// Page entries of at most a page each over `bytes` at `buffer`, into a list of `capacity` entries laid out
// as a STOR_SCATTER_GATHER_LIST; physical addresses from StorPort for `srb` on `adapter`, or from the
// kernel. False, never a truncated list, when the entries do not fit or an address is missing.
bool NtkrnlFillPageEntries(STOR_SCATTER_GATHER_LIST* list, uint32_t capacity, PVOID adapter, PSCSI_REQUEST_BLOCK srb, uint8_t* buffer,
                           uint32_t bytes);

// Builds the page list of `bytes` at `buffer`; physical addresses from StorPort for `srb` on `adapter`
// (the request's own buffer when srb is a port request). False when a page has no physical address or
// the list cannot hold the transfer.
bool NtkrnlBuildPageList(NtkrnlPageList* list, PVOID adapter, PSCSI_REQUEST_BLOCK srb, uint8_t* buffer,
                         uint32_t bytes);

// ---- operation contexts --------------------------------------------------------------------------
#define NTKRNL_PIECE_SENSE_BYTES 18u  // fixed-format sense, as the member's translation builds it
// One piece of a request on its way to a member device.
typedef struct _OpContext {
    OpContextHeader header;
    SCSI_REQUEST_BLOCK srb;  // the embedded request
    NtkrnlPageList pageList;
    DECLSPEC_ALIGN(16) uint8_t nvmeExtension[NVME_SRB_EXTENSION_SIZE];  // used unless the piece owns the parent's
    KDPC dpc;  // processor-targeted completion or issue
    struct _OpContext* nextPiece;  // the next piece queued on the same parent
    DECLSPEC_ALIGN(16) uint8_t parameterList[32];  // a member UNMAP's parameter list
    uint8_t sense[NTKRNL_PIECE_SENSE_BYTES];        // the member's sense when the piece fails: the host's answer
} OpContext;
static_assert(offsetof(OpContext, header) == 0, "an OpContext is used where its header is expected");

// Holds the memory descriptor list of a piece's part of the parent's buffer (path through another
// driver).
typedef struct _PartialMdlContext {
    uint8_t mdl[312];
} PartialMdlContext;

#define NTKRNL_ELEMENT_BYTES 192u
#define NTKRNL_OPCONTEXT_BYTES ((uint32_t)sizeof(OpContext))
#define NTKRNL_PARTIAL_MDL_BYTES ((uint32_t)sizeof(PartialMdlContext))

// Primes the PartialMdlContext pool, then the OpContext pool; nothing in minimal mode (true). False when
// either is not primed: the engine must not start then, since the host path runs at DISPATCH_LEVEL, where
// no new heap can be mapped to prime them.
bool NtkrnlDynInitialize(VirtualDeviceExtension* extension);
// One item of pool `type`; the first call of an unprimed pool primes it and returns NULL.
void* NtkrnlDynAcquire(VirtualDeviceExtension* extension, uint32_t size, uint32_t type, uint32_t zero);
// An OpContext or PartialMdlContext by its size; any other size: NULL. Items come back uncleared.
void* NtkrnlDynAllocate(VirtualDeviceExtension* extension, uint32_t size, uint32_t zero);
// Back to the pool of the item's size class; false (nothing done) while the OpContext pool is unprimed.
bool NtkrnlDynRelease(VirtualDeviceExtension* extension, void* item);

// The caller has set aggregate, object index, member LBA, block count, byte offset, whole-request flag
// and piece index.
bool NtkrnlInitializeOpContextEx(OpContext* op, PSCSI_REQUEST_BLOCK parentSrb);
void NtkrnlInitializeDirectNvmeOp(OpContext* op, PSCSI_REQUEST_BLOCK parentSrb, PSCSI_REQUEST_BLOCK srb);
// Addresses a piece's READ or WRITE to its member: the member LBA and the piece's block count, for every
// member kind that carries the SCSI command (the parent's CDB names host blocks).
void NtkrnlRewriteMemberCdb(const OpContext* op, PSCSI_REQUEST_BLOCK srb, bool parentCdb16);
// completionPath of a piece: which path ended it.
#define NTKRNL_PATH_LOCAL_DPC 2        // own AHCI port, by a DPC on the completing processor
#define NTKRNL_PATH_LOCAL_INLINE 3     // own AHCI port, inline
#define NTKRNL_PATH_NONLOCAL_INLINE 4  // through another driver, inline
#define NTKRNL_PATH_NONLOCAL_DPC 5     // through another driver, by a DPC
// Issues an initialised piece, or parks it on its parent while build-I/O remaps the parent.
bool NtkrnlFireCommand(OpContext* op);
// Calls a piece's submit routine. The member controller's StartIo lock is taken unless the caller
// already runs in that controller's start-I/O (`startIoAdapter`).
bool NtkrnlSubmitOp(OpContext* op, PVOID startIoAdapter);
// The NVMe driver's completion of a piece (its virtual-op routine).
void NtkrnlDirectNvmeComplete(PVOID context, PVOID srb);
// Completes a request to StorPort through the adapter it arrived on.
void NtkrnlCompleteSrb(PVOID srb);
void NtkrnlClearPendingSrb(VirtualDeviceExtension* extension);

// ---- deferred operations -------------------------------------------------------------------------
// Queues deferred-operation slot record `slot` (VIRTSTOR_MEMBER_RECORDS or the one after) to run its
// callback under DeferredOpMutex after `delaySeconds`.
bool NtkrnlQueueDelayedWorker(PDEVICE_OBJECT deviceObject, FilterObject* slot, uint8_t delaySeconds);
void NtkrnlDelayedWorkerRoutine(PDEVICE_OBJECT device, PVOID slot);

// ---- synchronous commands ------------------------------------------------------------------------
#define NTKRNL_STATUS_STILL_IN_FLIGHT ((NTSTATUS)0x40000013L)  // the context's last command is still out
#define NTKRNL_TIMEOUT_S 30
#define NTKRNL_SHORT_TIMEOUT_S 5

// One SCSI command to a member, waited for by polling. `ctx` is an OpContextHeader (or OpContext) whose
// filterObject is set.
NTSTATUS NtkrnlIssueScsiCommand(OpContextHeader* ctx, const uint8_t* cdb, uint8_t cdbLength, void* buffer,
                                uint32_t length, bool wait, bool dataOut, bool shortTimeout);
// What the member answered a command that reached it (or its translation): its SRB status (0 when the
// command never got an answer: refused, timed out, no block), SCSI status and sense, valid when the SRB
// status carries SRB_STATUS_AUTOSENSE_VALID.
typedef struct _NtkrnlAnswer {
    UCHAR srbStatus;
    UCHAR scsiStatus;
    UCHAR senseLength;
    uint8_t sense[NTKRNL_PIECE_SENSE_BYTES];
} NtkrnlAnswer;
// The answer `srb` came back with, its sense read from `sense` (room for NTKRNL_PIECE_SENSE_BYTES), kept
// in *answer; nothing when answer is NULL.
void NtkrnlKeepAnswer(const SCSI_REQUEST_BLOCK* srb, const uint8_t* sense, NtkrnlAnswer* answer);
// The same command, with the member's answer kept in *answer.
NTSTATUS NtkrnlIssueScsiCommandAnswered(OpContextHeader* ctx, const uint8_t* cdb, uint8_t cdbLength, void* buffer,
                                        uint32_t length, bool shortTimeout, NtkrnlAnswer* answer);
// One command of a batch: the caller fills the command, NtkrnlIssueScsiBatch the rest. Each has its own
// context, which a timed-out command leaves behind unreferenced (its late completion touches the block only).
typedef struct _NtkrnlBatchCommand {
    OpContextHeader context;
    uint8_t cdb[16];
    uint8_t cdbLength;
    bool dataOut;
    void* buffer;
    uint32_t length;  // bytes
    NTSTATUS status;  // the command's end, as NtkrnlIssueScsiCommand answers it
    struct _NtkrnlCommandBlock* block;
} NtkrnlBatchCommand;
// Whether a member takes batches: a local NVMe or AHCI member outside minimal mode (whose one cached
// command block carries one command at a time).
bool NtkrnlBatchAllowed(const FilterObject* filter);
// The commands sent to one member together and each waited for by polling; a batch-allowed member only.
void NtkrnlIssueScsiBatch(FilterObject* filter, NtkrnlBatchCommand* commands, uint32_t count);
// The NVMe driver's completion of a synchronous command (its virtual-op routine).
void NtkrnlRequestComplete(PVOID context, PVOID srb);

// ---- discovery -----------------------------------------------------------------------------------
extern PVOID LoadedControllerTable[VIRTSTOR_MAX_CONTROLLER_SLOTS];
// The table's slots change from find-adapter, build-I/O (a removal notice) and the power work item while
// discovery and every member command read them: each look is one atomic load, kept in a local for the
// whole use, and a slot is emptied only if it still holds the controller being dropped.
inline PVOID NtkrnlLoadedController(uint32_t slot)
{
    return __atomic_load_n(&LoadedControllerTable[slot], __ATOMIC_ACQUIRE);
}
// True when this call emptied the slot.
inline bool NtkrnlDropLoadedController(uint32_t slot, PVOID controller)
{
    return __atomic_compare_exchange_n(&LoadedControllerTable[slot], &controller, static_cast<PVOID>(nullptr), false,
                                       __ATOMIC_ACQ_REL, __ATOMIC_ACQUIRE);
}
inline uint32_t NtkrnlLoadedControllerCount(void)
{
    uint32_t count = 0;
    for (uint32_t i = 0; i < VIRTSTOR_MAX_CONTROLLER_SLOTS; ++i) {
        count += NtkrnlLoadedController(i) != nullptr;
    }
    return count;
}
// Whether the controller is still loaded: a stopped controller leaves the table at once, and its
// extension may be gone before its members are unplugged.
bool NtkrnlControllerLoaded(PVOID controller);
// A hold on a controller of the table: taken while it is loaded, it keeps the controller's extension in
// place until released, since every way out drops the controller from the table and then waits for the
// holds (NtkrnlAwaitLoadedHolds). Anything that hands StorPort, or touches, a controller other than the
// one whose routine it runs in does so under a hold. The hold runs at DISPATCH_LEVEL, so that a way out
// on the same processor never waits for a hold it interrupted: keep the held work short, and wait for
// nothing under it. Released whether or not the controller was loaded.
typedef struct _NtkrnlLoadedHold {
    KIRQL oldIrql;
    uint8_t raised;  // the hold raised the IRQL and lowers it again
} NtkrnlLoadedHold;
bool NtkrnlHoldLoaded(PVOID controller, NtkrnlLoadedHold* hold);
void NtkrnlReleaseLoaded(NtkrnlLoadedHold* hold);
// A way out that dropped controllers from the table waits here until no hold taken before the drop
// remains. Above DISPATCH_LEVEL it cannot wait (the hold it interrupted may be this processor's) and
// returns at once: such ways out (a stop under the interrupt lock, a failed initialisation) are followed
// by a removal's notice or by the port's release at a lower IRQL.
void NtkrnlAwaitLoadedHolds(void);
// A bus change announced through the controller only while it is loaded; true when announced.
bool NtkrnlNotifyBusChange(PVOID controller, UCHAR path);
// The layer's adapter under a hold, or nullptr while it has none loaded (between adapters, or its adapter
// leaving). A minimal record's adapter is the one carrying it, there as long as the record: no table look.
// Released as any hold.
PVOID NtkrnlHoldLayerAdapter(VirtualDeviceExtension* ext, NtkrnlLoadedHold* hold);
// Whether commands may go to the member: an NVMe member's controller must still be loaded.
bool NtkrnlMemberReachable(const FilterObject* filter);
// A reachable NVMe member whose controller is powered down, being reset or making its queues again (after
// a resume, say): a command sent now is refused or lost with the old queues. One that failed or was
// removed is not coming up.
bool NtkrnlMemberComingUp(const FilterObject* filter);
// Any member of the aggregate coming up.
bool NtkrnlAnyMemberComingUp(const AggregateObject* aggregate);
int32_t NtkrnlGetDeviceRelations(AggregateObject* aggregate);
bool NtkrnlGetDeviceSignature(FilterObject* filterObject);
char* NtkrnlGetSerialNumber(FilterObject* filterObject, char* serial);
void NtkrnlCheckBaseBlock(FilterObject* filterObject, uint8_t largeCdb);
int32_t NtkrnlCheckMbr(AggregateObject* aggregate);
void VirtStorInitializeGeometry(AggregateObject* aggregate);
bool VirtStorAggregatePort(AggregateObject* aggregate);
void VirtStorInitializeAggregate(AggregateObject* aggregate);
void VirtStorMarkAggregateObjects(AggregateObject* aggregate);
bool VirtStorAggregateInitialize(AggregateObject* aggregate);
bool VirtStorRefreshInfo(AggregateObject* aggregate);
bool VirtStorBrandDevice(AggregateObject* aggregate);
void NtkrnlUnplugAdapter(PVOID controller);
void VirtStorHideRawDevice(FilterObject* filterObject);
void VirtStorUnhideRawDevice(FilterObject* filterObject);
// The member's own namespace is shown on its path and the host has read or written it since.
bool VirtStorRawDeviceHostReads(const FilterObject* filterObject);

// The brand block's identity text, bytes 8-31 of a member's last block.
#define VIRTSTOR_BRAND_TEXT "QUOLBEX ZR5100      1234"
#define VIRTSTOR_BRAND_TEXT_BYTES 24

// ---- the engine, as the frame calls it -----------------------------------------------------------
// Entry points of the engine's start-up and configuration code that the frame calls while the layer
// starts and members come and go. DriverEntry fills the table (VirtStorBindEngine); an empty entry is
// treated as absent (no engine started, nothing added, nothing unplugged).
typedef struct _VirtStorEngineCalls {
    // qx_tier_init(extension, minimal): starts the engine (root, tables, members bound through
    // qx_setup_backend_devices, metadata scan and import, host LUNs registered); the root, or NULL.
    struct zid* (*startEngine)(VirtualDeviceExtension* extension, uint8_t minimal);
    // qx_add_pdisk: the pdisk the device record was given, or NULL.
    struct pdisk* (*addPdisk)(VirtualDeviceExtension* extension, struct zid* root, FilterObject* filterObject,
                              uint32_t number, const uint8_t* record);
    // qx_ddf_add_pdisk_to_controller as the host layer calls it (not a management command): the slot
    // the member now holds in the configuration, or the engine's refusal.
    int32_t (*addPdiskToController)(struct zid* root, const struct qx_pdisk_add_desc* request);
    // qx_ddf_unplug_pdisk.
    int32_t (*unplugPdisk)(struct zid* root, struct pdisk* member);
    // qx_scan_new_vdevs(root, force): the rescan after members were added.
    int32_t (*scanNewVdevs)(struct zid* root, int32_t force);
    // The engine's unload: gives up its root (qx_global_zid cleared) before the layer's memory goes.
    void (*releaseEngine)(struct zid* root);
} VirtStorEngineCalls;
extern VirtStorEngineCalls VirtStorEngine;
// Fills VirtStorEngine with the engine's own routines.
void VirtStorBindEngine(void);

// The 248-byte device record handed to qx_add_pdisk.
#define VIRTSTOR_DEVICE_RECORD_BYTES 248
// The engine's description of the device a record carries.
void VirtStorDescribeRecord(const uint8_t* record, struct qx_device_desc* desc);

// ---- member binding and registration (the host interface's side, beyond tier/engine/qx_host.h) -------
uint8_t qx_wrap_add_to_config(struct zid* root, uint8_t aggregateId);
int32_t qx_wrap_unplug_pdisk(struct zid* root, struct pdisk* member);
void qx_unregister_pdisk(FilterObject* filterObject);
void qx_backend_release(void* device);
uint8_t qx_wrap_get_pnum(FilterObject* filterObject);
bool qx_wrap_is_full_mode(struct zid* root);

// ---- a controller's life in the layer ----------------------------------------------------------------
// Contract: a controller is entered in LoadedControllerTable by find-adapter and leaves it at every way
// out (stop, removal, surprise removal, a failed initialisation or bring-up), layer or not, through
// VirtStorControllerLeaves; whoever keeps a controller (the layer's adapter, member records, held power
// requests) lets go of it there or in the power work that follows. VirtStorLifeMutex (passive level, full
// layer only) orders the table's entries and the layer's creation against its teardown, and each
// post-initialise against the power work: it is taken before DeferredOpMutex, never while holding it.
extern KMUTEX VirtStorLifeMutex;
// False (nothing taken) in minimal mode, above passive level or before DriverEntry.
bool VirtStorLockLife(void);
void VirtStorUnlockLife(bool locked);
// Find-adapter's entry of a controller: once, in the first empty slot (slot 0 in minimal mode).
void VirtStorEnterController(PVOID adapter);
// Whether the controller's bring-up ended ready: its initialisation reached the ready step and saw no
// removal.
bool NtkrnlControllerUp(PVOID controller);
// The one way out (any IRQL up to device IRQL): the controller leaves the table at once, the layer's
// adapter passes to another loaded controller (none: the layer has none until the next one comes, or is
// freed), and the power work unplugs its members.
void VirtStorControllerLeaves(PVOID controller);
// Contract with the ways out: each one drops its controller from the table and then uses the layer record
// without a lock (it may run at device IRQL), so the teardown unpublishes the record and then waits here
// (passive level) until none of them can still hold it; one that ran meanwhile may have recorded a stop,
// so the caller decides again after it.
void VirtStorAwaitLeaves(void);
// The NVMe driver's hook at the end of every bring-up: a controller that did not come up leaves; one that
// did runs the layer's post-initialise.
void VirtStorControllerInitialized(PNVMeAdapterExtension controller);
// ScsiRestartAdapter succeeded after a stop (DISPATCH_LEVEL): the controller is entered again, its member
// stays hidden from the host, and the power work takes its members back as a post-initialise would.
void VirtStorAdapterRestart(PVOID controller);
// Under DeferredOpMutex: unplugs the members of every controller whose stop is recorded.
bool VirtStorUnplugStopped(VirtualDeviceExtension* extension);
// A copy of the layer's view of controllers, for checks from outside (tests, the debugger): the table,
// the member records in the aggregate and the layer's adapter.
typedef struct _VirtStorLifeRecord {
    void* controller;  // adapterExtension
    void* bound;       // pHandle: the engine's member, or NULL
    uint8_t slot;      // aggregate slot
    uint8_t port;
    uint8_t stale;
    uint8_t directCoupled;
} VirtStorLifeRecord;
typedef struct _VirtStorLifeView {
    void* loaded[VIRTSTOR_MAX_CONTROLLER_SLOTS];
    void* layerAdapter;  // NULL also without a layer
    uint8_t layer;       // 1 when a layer is published
    uint32_t recordCount;
    VirtStorLifeRecord records[VIRTSTOR_AGGREGATE_SLOTS];
} VirtStorLifeView;
void VirtStorViewLife(VirtStorLifeView* view);

// ---- the layer's life ------------------------------------------------------------------------------
// Creates the full record with the first suitable adapter; 1 ready, 0 when its companion object cannot
// be had (nothing published then).
ULONG VirtStorHwFindAdapter(PVOID adapter, PPORT_CONFIGURATION_INFORMATION config);
// Prepares the minimal-mode record inside the adapter's own extension.
ULONG VirtStorHwFindAdapterMin(PVOID adapter, uint32_t instance);
// Every controller's post-initialise step (the NVMe driver's hook).
void VirtStorPostInitialize(PNVMeAdapterExtension controller);
BOOLEAN qx_wrap_initialize_wrap(VirtualDeviceExtension* extension);
BOOLEAN qx_wrap_update(VirtualDeviceExtension* extension, uint8_t aggregateId, uint8_t resynthesize);
// A controller stops (device IRQL, interrupt lock held): recorded at once (it leaves
// LoadedControllerTable); the power work item unplugs its members and, for the last controller, frees
// the layer.
void VirtStorAdapterStop(PVOID controller);
void VirtStorFreeResources(VirtualDeviceExtension* extension);

// ---- power and removal (the frame's side) -----------------------------------------------------------
#define VIRTSTOR_POWER_UP 1u
#define VIRTSTOR_POWER_DOWN 2u
typedef struct _VirtStorPowerData {
    uint32_t flags;   // SRB_POWER_FLAGS_*
    uint32_t state;   // STOR_DEVICE_POWER_STATE
    uint32_t action;  // STOR_POWER_ACTION
} VirtStorPowerData;
typedef struct _VirtStorPowerWork VirtStorPowerWork;
// The power data of a POWER request (extended data or the SCSI power block); false without it.
bool VirtStorReadPowerData(PVOID srb, VirtStorPowerData* data);
// Build-I/O of a POWER request after the controller driver has seen it; `srb` is NULL when build-I/O
// completed the request, which is then not touched.
void VirtStorPowerNotice(PVOID adapter, PSCSI_REQUEST_BLOCK srb, const VirtStorPowerData* data);
// Start-I/O of a POWER request on a controller's adapter (NVMe or AHCI): TRUE when the layer holds a D3
// adapter request until the hibernation flush is done (it then goes on to the controller's start-I/O), so
// that no controller powers its members down under the flush.
BOOLEAN VirtStorHoldPowerRequest(PVOID adapter, PSCSI_REQUEST_BLOCK srb);
// Adapter control's power (DISPATCH_LEVEL): records the state and kicks the power work.
void VirtStorAdapterPower(PVOID adapter, const STOR_ADAPTER_CONTROL_POWER* power);
// A POWER or PNP request flagged as the adapter's own.
bool VirtStorIsAdapterRequest(PVOID srb);
// Build-I/O of an adapter PnP request, before the controller driver sees it.
void VirtStorAdapterRemovalNotice(PVOID adapter, PSCSI_REQUEST_BLOCK srb);
// The power work item and its DPC, made with the layer; without them stops and power-downs do nothing.
bool VirtStorPreparePowerWork(VirtualDeviceExtension* extension);
void VirtStorReleasePowerWork(VirtualDeviceExtension* extension);
