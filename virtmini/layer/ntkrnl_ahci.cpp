// Members on ports of this driver's own AHCI controller. A piece runs in a request extension inside its
// own operation context rather than in a slice of the parent's: the parent's extension is already the
// NVMe piece's when the drive mixes member kinds, and a slice per piece would bound a request to two.
#include <cstring>

#include "ahciStd.h"
#include "ntkrnl_ahci.h"

static constexpr uint8_t NoSlot = 0xFF;

static_assert(sizeof(AhciSrbExtension) + AHCI_SRB_EXTENSION_ALIGN <= sizeof(OpContext::nvmeExtension),
              "a piece's own extension must hold the AHCI driver's record");

BOOLEAN NtkrnlAhciSubmit(PVOID controller, PVOID srb)
{
    return AhciHwStartIo(controller, static_cast<PSCSI_REQUEST_BLOCK>(srb));
}

// The HBA fetches the command table (its FIS and PRDT) from one physical address on. The layer's areas
// lie in pages that are not physically contiguous (the heaps are an MDL's pages, the command blocks
// pool), so the table must not cross a page: it is moved to the next page's start where it would.
static_assert(AHCI_SRB_EXTENSION_ALIGN - 1 + sizeof(AHCI_COMMAND_TABLE) + sizeof(AhciSrbExtension) <= NVME_SRB_EXTENSION_SIZE,
              "a piece's area holds the extension wherever its table must go");
static_assert(sizeof(AHCI_COMMAND_TABLE) <= PAGE_SIZE && PAGE_SIZE % AHCI_SRB_EXTENSION_ALIGN == 0);

static PAhciSrbExtension aligned_extension(void* area)
{
    uintptr_t at = (reinterpret_cast<uintptr_t>(area) + AHCI_SRB_EXTENSION_ALIGN - 1) &
                   ~static_cast<uintptr_t>(AHCI_SRB_EXTENSION_ALIGN - 1);
    const uintptr_t table = at + offsetof(AhciSrbExtension, CommandTable);
    const uintptr_t lastPage = (table + sizeof(AHCI_COMMAND_TABLE) - 1) & ~static_cast<uintptr_t>(PAGE_SIZE - 1);
    if (lastPage > table) {
        at += lastPage - table;
    }
    return reinterpret_cast<PAhciSrbExtension>(at);
}

// The record as the driver's build-I/O leaves it, with the completion handed to the layer.
static void prepare_extension(PAhciSrbExtension ext, PVOID controller, void (*routine)(PVOID, PVOID), PVOID context)
{
    memset(ext, 0, AHCI_SRB_EXTENSION_CLEAR_BYTES);
    ext->ProcessorNumber = KeGetCurrentProcessorNumber();
    ext->Slot = NoSlot;
    memcpy(ext->LayerHeader + AHCI_LAYER_ADAPTER_OFFSET, &controller, sizeof(controller));
    ext->OsOwned = 1;
    ext->OsCompletion = routine;
    ext->DataBufferSize = reinterpret_cast<uintptr_t>(context);
}

// The AHCI request's own page list, filled as every member kind's is.
static bool build_local_list(AHCI_LOCAL_SG_LIST* list, PVOID adapter, PSCSI_REQUEST_BLOCK request, uint8_t* va,
                             uint32_t bytes)
{
    return NtkrnlFillPageEntries(reinterpret_cast<STOR_SCATTER_GATHER_LIST*>(list), AHCI_LOCAL_SG_ELEMENTS, adapter,
                                 request, va, bytes);
}

bool NtkrnlInitializeDirectSGL(OpContext* op, PSCSI_REQUEST_BLOCK parentSrb, PSCSI_REQUEST_BLOCK srb)
{
    FilterObject* filter = op->header.filterObject;
    VirtStorSrbExtension* parent = static_cast<VirtStorSrbExtension*>(SrbGetMiniportContext(parentSrb));
    PAhciSrbExtension ext = aligned_extension(op->nvmeExtension);
    prepare_extension(ext, filter->adapterExtension, NtkrnlFireLocalComplete, op);
    srb->SrbExtension = ext;
    srb->PathId = filter->port;
    srb->TargetId = 0;
    srb->Lun = 0;
    srb->SrbStatus = 0;
    NtkrnlRewriteMemberCdb(op, srb, parent->cdb16 != 0);
    PVOID system = nullptr;
    StorPortGetSystemAddress(parent->adapter, parentSrb, &system);
    if (system == nullptr) {
        srb->DataBuffer = nullptr;
        return srb->DataTransferLength == 0;
    }
    uint8_t* address = static_cast<uint8_t*>(system) + op->header.byteOffset;
    srb->DataBuffer = address;
    if (srb->DataTransferLength == 0) {
        return true;
    }
    if (!build_local_list(&ext->LocalSg, parent->adapter, parentSrb, address, srb->DataTransferLength)) {
        NtkrnlDebugPrint("NtkrnlInitializeDirectSGL: ***No page list for piece: offset: %X: bytes: %X...\n",
                         op->header.byteOffset, srb->DataTransferLength);
        return false;
    }
    ext->SgList = reinterpret_cast<PSTOR_SCATTER_GATHER_LIST>(&ext->LocalSg);
    return true;
}

static void finish_piece(OpContext* op, PVOID srb, uint8_t path)
{
    op->header.completionPath = path;
    if (op->header.CompletionHandler != nullptr) {
        op->header.CompletionHandler(op, srb);
    }
    NtkrnlDynRelease(op->header.filterObject->extension, op);
}

static void fire_local_complete_dpc(PKDPC dpc, PVOID context, PVOID srb, PVOID)
{
    (void)dpc;
    finish_piece(static_cast<OpContext*>(context), srb, NTKRNL_PATH_LOCAL_DPC);
}

void NtkrnlFireLocalComplete(PVOID context, PVOID srb)
{
    OpContext* op = static_cast<OpContext*>(context);
    PSCSI_REQUEST_BLOCK expected = static_cast<PSCSI_REQUEST_BLOCK>(srb);
    if (!__atomic_compare_exchange_n(&op->header.inFlightSrb, &expected, static_cast<PSCSI_REQUEST_BLOCK>(nullptr),
                                     false, __ATOMIC_ACQ_REL, __ATOMIC_ACQUIRE)) {
        NtkrnlDebugPrint("NtkrnlFireLocalComplete: ***Stray completion: op: %p: srb: %p...\n", context, srb);
        return;
    }
    VirtualDeviceExtension* ext = op->header.filterObject->extension;
    const ULONG processor = KeGetCurrentProcessorNumber();
    const bool issuing = processor < VIRTSTOR_MAX_PROCESSORS && __atomic_load_n(&ext->issueCount[processor], __ATOMIC_RELAXED) != 0;
    // The driver completes from its interrupt routine: the engine's handler runs at dispatch level, and
    // never inside an issue call on the same processor.
    if (issuing || KeGetCurrentIrql() > DISPATCH_LEVEL) {
        KeInitializeDpc(&op->dpc, fire_local_complete_dpc, op);
        KeSetTargetProcessorDpc(&op->dpc, static_cast<CCHAR>(processor));
        KeInsertQueueDpc(&op->dpc, srb, nullptr);
        return;
    }
    finish_piece(op, srb, NTKRNL_PATH_LOCAL_INLINE);
}

bool NtkrnlInitializeLocalSGL(FilterObject* filter, PSCSI_REQUEST_BLOCK srb, bool minimal,
                              void (*routine)(PVOID context, PVOID srb), PVOID context)
{
    PAhciSrbExtension ext = aligned_extension(srb->SrbExtension);
    prepare_extension(ext, filter->adapterExtension, routine, context);
    srb->SrbExtension = ext;
    srb->PathId = filter->port;
    if (srb->DataBuffer == nullptr || srb->DataTransferLength == 0) {
        return true;
    }
    PVOID adapter = minimal ? nullptr : filter->adapterExtension;
    if (!build_local_list(&ext->LocalSg, adapter, nullptr, static_cast<uint8_t*>(srb->DataBuffer),
                          srb->DataTransferLength)) {
        return false;
    }
    ext->SgList = reinterpret_cast<PSTOR_SCATTER_GATHER_LIST>(&ext->LocalSg);
    return true;
}

void NtkrnlPollAhciMember(FilterObject* filter, bool minimal)
{
    PAhciAdapterExtension adapter = static_cast<PAhciAdapterExtension>(filter->adapterExtension);
    if (adapter->UseInterruptLock && adapter->DumpMode == 0) {
        return;  // its interrupts arrive on their own
    }
    if (minimal) {
        AhciHwInterrupt(adapter);
        return;
    }
    STOR_LOCK_HANDLE lock;
    StorPortAcquireSpinLock(adapter, InterruptLock, nullptr, &lock);
    AhciHwInterrupt(adapter);
    StorPortReleaseSpinLock(adapter, &lock);
}

// The record and aggregate slot for `port` of `controller`: the port's own earlier record once it was
// unplugged (a restart), else the next record and aggregate slot that nothing holds; false when either is
// used up or the port's record is still bound.
static bool free_record(AggregateObject* aggregate, PVOID controller, uint32_t port, FilterObject** record, uint32_t* slot)
{
    for (uint32_t s = 0; s < VIRTSTOR_AGGREGATE_SLOTS; ++s) {
        FilterObject* f = aggregate->objects[s];
        if (f != nullptr && f->adapterExtension == controller && f->directCoupled == VIRTSTOR_COUPLED_AHCI && f->port == port) {
            *record = f;
            *slot = s;
            return f->stale && f->pHandle == nullptr;
        }
    }
    VirtStorObject* object = aggregate->extension->virtStorObject;
    *record = nullptr;
    for (uint32_t r = 0; r < VIRTSTOR_MEMBER_RECORDS && *record == nullptr; ++r) {
        bool held = false;
        for (uint32_t s = 0; s < VIRTSTOR_AGGREGATE_SLOTS && !held; ++s) {
            held = aggregate->objects[s] == &object->filterObjects[r];
        }
        if (!held) {
            *record = &object->filterObjects[r];
        }
    }
    for (*slot = 0; *slot < VIRTSTOR_AGGREGATE_SLOTS && aggregate->objects[*slot] != nullptr; ++*slot) {
    }
    return *record != nullptr && *slot < VIRTSTOR_AGGREGATE_SLOTS;
}

int32_t NtkrnlAddAhciMembers(AggregateObject* aggregate, PVOID controller)
{
    PAhciAdapterExtension adapter = static_cast<PAhciAdapterExtension>(controller);
    if (adapter == nullptr || adapter->controllerType != AHCI_CONTROLLER_TYPE) {
        return 0;
    }
    int32_t count = 0;
    for (uint32_t p = 0; p <= adapter->HighestPort && p < AHCI_MAX_PORTS; ++p) {
        PAhciChannelExtension channel = adapter->Ports[p];
        if (channel == nullptr || channel->DeviceType != DEVICE_ATA) {
            continue;
        }
        FilterObject* filter;
        uint32_t slot;
        if (!free_record(aggregate, controller, p, &filter, &slot)) {
            if (filter != nullptr && filter->adapterExtension == controller && !filter->stale) {
                continue;  // the port is a member already
            }
            NtkrnlDebugPrint("NtkrnlAddAhciMembers: No room for port: %u...\n", p);
            break;
        }
        memset(filter, 0, sizeof(*filter));
        aggregate->objects[slot] = filter;
        filter->aggregate = aggregate;
        filter->objectId = static_cast<uint8_t>(slot);
        filter->extension = aggregate->extension;
        filter->submit = NtkrnlAhciSubmit;
        filter->adapterExtension = controller;
        filter->port = static_cast<uint8_t>(p);
        filter->directCoupled = VIRTSTOR_COUPLED_AHCI;
        filter->seen = 1;
        filter->valid = 1;
        filter->UINumber = static_cast<uint8_t>(slot);
        NtkrnlDebugPrint("Ahci search begin: port: %u\n", p);
        NtkrnlGetDeviceSignature(filter);
        NtkrnlDebugPrint("Ahci search end\n");
        aggregate->aggregated = 1;
        ++count;
    }
    return count;
}
