// Generic work items: a routine and its context run at passive level on the delayed work queue.
#include "ntddk.h"
#include "ntkrnl.h"
#include "virtstor.h"

void NtkrnlWorkItemRoutine(PDEVICE_OBJECT device, PVOID record)
{
    (void)device;
    NtkrnlWorkItemRecord* item = static_cast<NtkrnlWorkItemRecord*>(record);
    item->routine(item->context, item);
}

bool NtkrnlQueueWorkItem(PDEVICE_OBJECT deviceObject, NtkrnlWorkItemRecord* record)
{
    // The record names what is to run; an empty one would be called through NULL on the worker thread.
    ASSERT(record->routine != nullptr);
    if (record->routine == nullptr) {
        return false;
    }
    if (record->ioWorkItem == nullptr) {
        record->ioWorkItem = IoAllocateWorkItem(deviceObject);
        if (record->ioWorkItem == nullptr) {
            return false;
        }
        VirtualDeviceExtension* extension = VirtStorDevExt;
        if (extension != nullptr) {
            __atomic_add_fetch(&extension->layerAllocations, 1u, __ATOMIC_RELAXED);
        }
    }
    IoQueueWorkItem(record->ioWorkItem, NtkrnlWorkItemRoutine, DelayedWorkQueue, record);
    return true;
}
