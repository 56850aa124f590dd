// The configuration-change pass: after the operating system reports a change, the disks of other drivers
// are walked again, records whose disk has gone are invalidated, and the engine takes in what changed.
#include <cstring>

#include "ntkrnl_ahci.h"
#include "ntkrnl_nonlocal.h"

// Rediscovery through another driver; true when the disk class driver's disks were walked, so that a
// record not found among them really has gone. A walk that could not run proves nothing.
static bool rediscover(AggregateObject* aggregate)
{
    memset(aggregate->ObjectSeen, 0, sizeof(aggregate->ObjectSeen));
    if (aggregate->FilterDeviceObject == nullptr) {
        return false;
    }
    VirtStorObject* object = aggregate->extension->virtStorObject;
    object->nonLocalDeviceCount = 0;
    NtkrnlGetNonLocalDevices(aggregate);
    return object->nonLocalDeviceCount != 0;  // a finished walk stores its device count plus 1
}

static void rebuild(AggregateObject* aggregate)
{
    VirtStorInitializeGeometry(aggregate);
    if (VirtStorAggregatePort(aggregate)) {
        VirtStorInitializeAggregate(aggregate);
    }
    VirtStorMarkAggregateObjects(aggregate);
}

// Only records reached through another driver are judged: the walk does not look at own controllers.
static void invalidate_gone(AggregateObject* aggregate)
{
    for (uint32_t slot = 0; slot < VIRTSTOR_AGGREGATE_SLOTS; ++slot) {
        FilterObject* filter = aggregate->objects[slot];
        if (filter == nullptr || filter->directCoupled != VIRTSTOR_COUPLED_NONLOCAL || filter->pdo == nullptr ||
            aggregate->ObjectSeen[slot]) {
            continue;
        }
        NtkrnlDebugPrint("NtkrnlConfigChangeDevice: Invalidating PDO for objectId: %d...\n", static_cast<int32_t>(slot));
        filter->seen = 0;  // the engine update unplugs a bound member that was not seen
        filter->pdo = nullptr;
        filter->stale = 1;
    }
}

static void print_records(AggregateObject* aggregate)
{
    for (uint32_t slot = 0; slot < VIRTSTOR_AGGREGATE_SLOTS; ++slot) {
        const FilterObject* f = aggregate->objects[slot];
        if (f == nullptr) {
            continue;
        }
        NtkrnlDebugPrint("NtkrnlConfigChangeDevice: [?] objectId: %d, directCoupled: %u, adapterExtension: %x, seen: %u, valid: %u, pdo: %X, port: %i\n",
                         static_cast<int32_t>(slot), f->directCoupled,
                         static_cast<uint32_t>(reinterpret_cast<uintptr_t>(f->adapterExtension)), f->seen, f->valid,
                         static_cast<uint32_t>(reinterpret_cast<uintptr_t>(f->pdo)), static_cast<int32_t>(f->port));
    }
}

void NtkrnlConfigChangePass(VirtualDeviceExtension* ext)
{
    // Minimal mode has no room for the records the pass touches; the walk and the waits need passive level.
    if (ext == nullptr || ext->virtStorObject == nullptr || ext->minimalMode || KeGetCurrentIrql() != PASSIVE_LEVEL) {
        return;
    }
    VirtStorObject* object = ext->virtStorObject;
    if (!object->configChangeNoted) {
        object->configChangeNoted = 1;
        NtkrnlDebugPrint("NtkrnlConfigChangeDevice: ConfigChange: first action...\n");
        return;
    }
    KeWaitForSingleObject(&ext->DeferredOpMutex, Executive, KernelMode, FALSE, nullptr);
    object->configChangeContext = ext;
    AggregateObject* aggregate = &object->aggregate;
    for (uint32_t r = 0; r < VIRTSTOR_FILTER_RECORDS; ++r) {
        object->filterObjects[r].marked = 0;
    }
    const bool walked = rediscover(aggregate);
    rebuild(aggregate);
    if (walked) {
        invalidate_gone(aggregate);
    }
    print_records(aggregate);
    qx_wrap_update(ext, aggregate->aggregateId, 1);
    KeReleaseMutex(&ext->DeferredOpMutex, FALSE);
}

int32_t NtkrnlTakeAhciController(VirtualDeviceExtension* ext, PVOID controller)
{
    // The same rule as the pass: the records and the engine change under DeferredOpMutex, at passive level.
    if (ext == nullptr || ext->virtStorObject == nullptr || ext->minimalMode || KeGetCurrentIrql() != PASSIVE_LEVEL) {
        return 0;
    }
    const bool locked = VirtStorLockLife();
    KeWaitForSingleObject(&ext->DeferredOpMutex, Executive, KernelMode, FALSE, nullptr);
    // A stop recorded before is unplugged first: its records are free to take again.
    VirtStorUnplugStopped(ext);
    const int32_t added = NtkrnlRetakeAhciController(ext, controller);
    KeReleaseMutex(&ext->DeferredOpMutex, FALSE);
    VirtStorUnlockLife(locked);
    return added;
}

int32_t NtkrnlRetakeAhciController(VirtualDeviceExtension* ext, PVOID controller)
{
    AggregateObject* aggregate = &ext->virtStorObject->aggregate;
    const int32_t added = NtkrnlAddAhciMembers(aggregate, controller);
    if (added > 0) {
        rebuild(aggregate);
        print_records(aggregate);
        qx_wrap_update(ext, aggregate->aggregateId, 1);
    }
    return added;
}

void NtkrnlConfigChangeDevice(void)
{
    if (!NonLocalDevicesEnabled) {
        return;
    }
    NtkrnlConfigChangePass(__atomic_load_n(&VirtStorDevExt, __ATOMIC_ACQUIRE));
}

void NtkrnlConfigChange(void)
{
    VirtualDeviceExtension* ext = __atomic_load_n(&VirtStorDevExt, __ATOMIC_ACQUIRE);
    if (ext != nullptr && ext->virtStorObject != nullptr && !ext->minimalMode &&
        ext->virtStorObject->configChangeContext != nullptr) {
        NtkrnlConfigChangeDevice();
    }
}
