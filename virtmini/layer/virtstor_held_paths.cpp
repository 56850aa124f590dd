// Host-LUN paths a running management command holds. A command that takes a LUN away to bring it back (the
// engine's reset, a rescan from the members, a teardown that re-registers) must not fail the host's requests
// in between: a request refused busy for longer than the port retries it fails, and "invalid path" or "no
// device" tell the host its disk is gone.
//
// Contract: from the moment the engine fences a drive off under a command (qx_hold_host_lun), or the command
// unregisters a LUN, until the command ends, the path's requests are answered busy and its unit is paused in
// the port, so that they wait there instead of using up their retries. A drive the command registers again
// takes its old path back, without a bus change unless its size changed. When the command ends every held
// path is let go: its requests go on to the LUN, or, when nothing came back, the path is emptied and the bus
// change is announced, so that they are answered as the gone LUN's are.
//
// Only the command's own thread holds paths; the host path reads `pathsHeld` without the lock and takes the
// lock only while a path is held.
#include <cstring>

#include "qx_engine.h"
#include "scsi.h"
#include "virtstor_host.h"

static constexpr UCHAR HostLunTarget = 1;
static constexpr UCHAR HostLunLun = 0;
// Longer than any one command holds a path (its waits are bounded by tens of seconds); each busy answer of a
// held path pauses the unit again, and the command's end resumes it.
static constexpr ULONG HeldPauseSeconds = 120;

bool VirtStorOnCommandThread(VirtualDeviceExtension* extension)
{
    if (extension == nullptr || extension->minimalMode || KeGetCurrentIrql() != PASSIVE_LEVEL) {
        return false;
    }
    // Taken without waiting, the mutex is either free or already this thread's; the command runs only while
    // its thread holds it, so commandRunning read here says whether this thread is the command's.
    LARGE_INTEGER noWait;
    noWait.QuadPart = 0;
    if (KeWaitForSingleObject(&extension->DeferredOpMutex, Executive, KernelMode, FALSE, &noWait) != STATUS_SUCCESS) {
        return false;
    }
    const bool command = extension->commandRunning != 0;
    KeReleaseMutex(&extension->DeferredOpMutex, FALSE);
    return command;
}

static void pause_unit(VirtStorHeldPath& held, uint32_t path)
{
    if (held.pausedController != nullptr) {
        StorPortPauseDevice(held.pausedController, static_cast<UCHAR>(path), HostLunTarget, HostLunLun, HeldPauseSeconds);
    }
}

// Under pendingLock.
static VirtStorHeldPath& hold_locked(VirtualDeviceExtension* ext, uint32_t path)
{
    VirtStorHeldPath& held = ext->heldPaths[path];
    if (!held.held) {
        memset(&held, 0, sizeof(held));
        held.held = 1;
        held.pausedController = ext->lunController[path];
        __atomic_add_fetch(&ext->pathsHeld, 1u, __ATOMIC_RELEASE);
        pause_unit(held, path);
    }
    return held;
}

static void identify(const hlun* lun, uint64_t size, void* controller, VirtStorLunIdentity* identity)
{
    memset(identity, 0, sizeof(*identity));
    identity->size = size;
    identity->wwn = lun->wwn;
    identity->controller = controller;
    identity->type = lun->type;
    identity->sectorSize = lun->sector_size;
    memcpy(identity->serial, lun->serialnum, sizeof(identity->serial));
    memcpy(identity->product, lun->product, sizeof(identity->product));
}

// The same drive, device or member: it goes back to its path. With the same geometry too, the host has nothing
// to find out again.
static bool same_disk(const VirtStorLunIdentity& a, const VirtStorLunIdentity& b)
{
    return a.wwn == b.wwn && a.controller == b.controller && a.type == b.type &&
           memcmp(a.serial, b.serial, sizeof(a.serial)) == 0 && memcmp(a.product, b.product, sizeof(a.product)) == 0;
}

static bool same_geometry(const VirtStorLunIdentity& a, const VirtStorLunIdentity& b)
{
    return a.size == b.size && a.sectorSize == b.sectorSize;
}

void VirtStorHoldLunOf(VirtualDeviceExtension* extension, const void* device)
{
    if (device == nullptr || !VirtStorOnCommandThread(extension)) {
        return;
    }
    KIRQL irql;
    KeAcquireSpinLock(&extension->pendingLock, &irql);
    for (uint32_t path = 0; path < VIRTSTOR_MAX_PATHS; ++path) {
        const hlun* lun = extension->hostLun[path];
        if (lun != nullptr && lun->dev_ptr == device) {
            hold_locked(extension, path);
        }
    }
    KeReleaseSpinLock(&extension->pendingLock, irql);
}

bool VirtStorTakeAwayHeld(VirtualDeviceExtension* extension, hlun* lun, uint32_t path)
{
    if (!VirtStorOnCommandThread(extension)) {
        return false;
    }
    KIRQL irql;
    KeAcquireSpinLock(&extension->pendingLock, &irql);
    VirtStorHeldPath& held = hold_locked(extension, path);
    held.away = 1;
    identify(lun, lun->size, extension->lunController[path], &held.identity);
    extension->hostLun[path] = nullptr;  // the controller stays: the owner adapter answers the path busy
    KeReleaseSpinLock(&extension->pendingLock, irql);
    return true;
}

uint32_t VirtStorPathForLun(VirtualDeviceExtension* extension, const hlun* lun, uint64_t capacity, void* controller,
                            bool* returning)
{
    VirtStorLunIdentity identity;
    identify(lun, capacity, controller, &identity);
    uint32_t free = VIRTSTOR_MAX_PATHS;
    uint32_t vacated = VIRTSTOR_MAX_PATHS;
    bool matched = false;
    *returning = false;
    KIRQL irql;
    KeAcquireSpinLock(&extension->pendingLock, &irql);
    for (uint32_t path = 0; path < VIRTSTOR_MAX_PATHS; ++path) {
        const VirtStorHeldPath& held = extension->heldPaths[path];
        if (extension->hostLun[path] != nullptr) {
            continue;
        }
        if (held.away && same_disk(held.identity, identity)) {
            *returning = same_geometry(held.identity, identity);
            matched = true;
            free = path;
            break;
        }
        if (held.away) {
            vacated = vacated == VIRTSTOR_MAX_PATHS ? path : vacated;
        } else if (free == VIRTSTOR_MAX_PATHS) {
            free = path;
        }
    }
    // A LUN the host had no path for takes the path of its own number while that is empty: the start keeps a
    // drive's LUN free until its members are all there, and its path must wait for it too, or the host finds
    // the disks at other addresses after every start.
    const uint32_t own = lun->lun;
    if (!matched && own < VIRTSTOR_MAX_PATHS && extension->hostLun[own] == nullptr && !extension->heldPaths[own].away) {
        free = own;
    }
    const uint32_t path = free != VIRTSTOR_MAX_PATHS ? free : vacated;
    if (path != VIRTSTOR_MAX_PATHS) {
        // Whatever comes to a path taken away is there now; a LUN the host must find out again has had its bus
        // change.
        extension->heldPaths[path].away = 0;
    }
    KeReleaseSpinLock(&extension->pendingLock, irql);
    return path;
}

bool VirtStorPathHeld(VirtualDeviceExtension* extension, uint32_t path)
{
    // A minimal record (crash dump, hibernation) ends before these fields: it runs no command.
    if (extension->minimalMode || path >= VIRTSTOR_MAX_PATHS || __atomic_load_n(&extension->pathsHeld, __ATOMIC_ACQUIRE) == 0) {
        return false;
    }
    KIRQL irql;
    KeAcquireSpinLock(&extension->pendingLock, &irql);
    VirtStorHeldPath& held = extension->heldPaths[path];
    const bool isHeld = held.held != 0;
    if (isHeld) {
        pause_unit(held, path);  // the port holds the request answered busy: its retries last while the command runs
    }
    KeReleaseSpinLock(&extension->pendingLock, irql);
    return isHeld;
}

UCHAR VirtStorNoLunStatus(VirtualDeviceExtension* extension, uint32_t path)
{
    return VirtStorPathHeld(extension, path) ? SRB_STATUS_BUSY : SRB_STATUS_INVALID_REQUEST;
}

void VirtStorAnswerNoLun(VirtualDeviceExtension* extension, PSCSI_REQUEST_BLOCK srb, uint32_t path)
{
    const UCHAR status = VirtStorNoLunStatus(extension, path);
    if (status == SRB_STATUS_INVALID_REQUEST) {
        VirtStorFailWithSense(srb, status, {SCSI_SENSE_ILLEGAL_REQUEST, SCSI_ADSENSE_INVALID_LUN, 0});
    } else {
        SrbSetSrbStatus(srb, status);
    }
}

void VirtStorReleasePaths(VirtualDeviceExtension* extension)
{
    if (extension == nullptr || extension->minimalMode || __atomic_load_n(&extension->pathsHeld, __ATOMIC_ACQUIRE) == 0) {
        return;
    }
    VirtStorHeldPath released[VIRTSTOR_MAX_PATHS];
    KIRQL irql;
    KeAcquireSpinLock(&extension->pendingLock, &irql);
    for (uint32_t path = 0; path < VIRTSTOR_MAX_PATHS; ++path) {
        released[path] = extension->heldPaths[path];
        if (released[path].away) {
            // Nothing came back: the path answers as an empty one before its requests go on.
            extension->lunController[path] = nullptr;
        }
        memset(&extension->heldPaths[path], 0, sizeof(VirtStorHeldPath));
    }
    __atomic_store_n(&extension->pathsHeld, 0u, __ATOMIC_RELEASE);
    KeReleaseSpinLock(&extension->pendingLock, irql);
    for (uint32_t path = 0; path < VIRTSTOR_MAX_PATHS; ++path) {
        const VirtStorHeldPath& held = released[path];
        if (!held.held) {
            continue;
        }
        if (held.pausedController != nullptr) {
            StorPortResumeDevice(held.pausedController, static_cast<UCHAR>(path), HostLunTarget, HostLunLun);
        }
        if (held.away && NtkrnlNotifyBusChange(__atomic_load_n(&extension->layerAdapter, __ATOMIC_ACQUIRE),
                                               static_cast<UCHAR>(path))) {
            NtkrnlDebugPrint("VirtStorReleasePaths: ---BusChangeDetected: path: %d...\n", path);
        }
    }
}
