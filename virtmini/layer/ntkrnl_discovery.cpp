// Discovery of disks that other drivers present: find the disk class driver, walk its disks, skip this
// system's own tiered drives and tier devices and the driver's own devices, and make the others members
// reached through another driver.
#include <cstring>

#include "ntkrnl_nonlocal.h"

// Turns the disks that a disk class driver presents into member records. NtkrnlGetNonLocalDevices
// runs the walk: it asks for the adapter's device objects under a hold, gets the disk class driver
// from a search whose result is cached in VirtStorObject, and lists that driver's devices. A
// listed device is traced to the root of its stack, own_volume sets aside this system's drives by
// friendly name, and take_device refreshes a known record or adds one. The aggregate's slots and
// ObjectSeen carry the result to the configuration-change pass, which clears ObjectSeen before the
// walk and reads it afterwards.
static constexpr uint32_t MaxListedDevices = 64;
static constexpr uint32_t PropertyBytes = 128;
static const char DiskClassName[] = "\\Driver\\Disk";
static const char OwnDriverName[] = "\\Driver\\virtstor";

static char lower_ascii(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

static bool driver_named(const DRIVER_OBJECT* driver, const char* name, bool caseless)
{
    if (driver == nullptr || driver->DriverName.Buffer == nullptr) {
        return false;
    }
    // DriverName.Length counts bytes and the buffer need not end in a zero, so the length is
    // compared first and the characters one by one. "\Driver\Disk" has 12 characters, which means
    // a Length of 24.
    const uint32_t chars = driver->DriverName.Length / sizeof(WCHAR);
    if (strlen(name) != chars) {
        return false;
    }
    for (uint32_t i = 0; i < chars; ++i) {
        const WCHAR w = driver->DriverName.Buffer[i];
        // A character outside ASCII becomes '?', which occurs in neither of the names compared
        // here, so it can't match by losing its high byte.
        const char c = w < 0x80 ? static_cast<char>(w) : '?';
        if (caseless ? lower_ascii(c) != lower_ascii(name[i]) : c != name[i]) {
            return false;
        }
    }
    return true;
}

// The devices of `driver`, referenced; the caller dereferences them with release_list.
static ULONG list_devices(PDRIVER_OBJECT driver, PDEVICE_OBJECT* list)
{
    ULONG count = 0;
    if (driver == nullptr ||
        IoEnumerateDeviceObjectList(driver, list, MaxListedDevices * sizeof(PDEVICE_OBJECT), &count) != STATUS_SUCCESS) {
        return 0;
    }
    return count;
}

static void release_list(PDEVICE_OBJECT* list, ULONG count)
{
    // Each listed device carries a reference from the enumeration; a list must come through here
    // exactly once, after its last use.
    for (ULONG i = 0; i < count; ++i) {
        ObDereferenceObject(list[i]);
    }
}

// A disk class device attached to one of `driver`'s devices; its driver, or NULL.
static PDRIVER_OBJECT disk_driver_above(PDRIVER_OBJECT driver, const char* foundLine)
{
    // With 8-byte pointers this array takes 512 bytes of kernel stack, and it is live together
    // with the caller's own list during the second search. Raising MaxListedDevices costs that
    // much again in each frame.
    PDEVICE_OBJECT list[MaxListedDevices];
    const ULONG count = list_devices(driver, list);
    PDRIVER_OBJECT found = nullptr;
    for (ULONG i = 0; i < count && found == nullptr; ++i) {
        PDEVICE_OBJECT above = list[i]->AttachedDevice;
        if (above != nullptr && driver_named(above->DriverObject, DiskClassName, true)) {
            found = above->DriverObject;
            NtkrnlDebugPrint(foundLine, static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(list[i])),
                             static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(found)));
        }
    }
    release_list(list, count);
    return found;
}

PDRIVER_OBJECT NtkrnlGetDiskClassDriver(PDEVICE_OBJECT fdo, PVOID reserved, PDEVICE_OBJECT lower)
{
    (void)reserved;
    VirtStorObject* object = VirtStorDevExt != nullptr ? VirtStorDevExt->virtStorObject : nullptr;
    // The flag is separate from the pointer so that a search that found nothing is remembered too:
    // later calls then return NULL without searching again.
    if (object != nullptr && object->diskClassSearched) {
        NtkrnlDebugPrint("[pnp] DiskClassDriver: %llX\n",
                         static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(object->diskClassDriver)));
        return object->diskClassDriver;
    }
    // The nearest place is tried first: a disk class device attached directly to one of our own
    // driver's devices.
    PDRIVER_OBJECT own = fdo != nullptr ? fdo->DriverObject : nullptr;
    PDRIVER_OBJECT found = disk_driver_above(own, "[found1] drivePDO: %llX. diskDriver: %llX.\n");
    if (found == nullptr && lower != nullptr) {
        // Other controllers on the same bus: the driver at the top of each of their stacks presents disks.
        PDEVICE_OBJECT list[MaxListedDevices];
        const ULONG count = list_devices(lower->DriverObject, list);
        for (ULONG i = 0; i < count && found == nullptr; ++i) {
            PDEVICE_OBJECT top = IoGetAttachedDeviceReference(list[i]);
            // If nothing is attached, the top is the listed device itself and belongs to the lower
            // driver, so it is passed over. Our own stacks were covered by the first search.
            if (top->DriverObject != own && top->DriverObject != lower->DriverObject) {
                found = disk_driver_above(top->DriverObject, "[found2] drivePDO: %llX. diskDriver: %llX.\n");
            }
            // IoGetAttachedDeviceReference took a reference on the top device, apart from the one
            // the list holds on the device below it.
            ObDereferenceObject(top);
        }
        release_list(list, count);
    }
    if (object != nullptr) {
        object->diskClassDriver = found;
        object->diskClassSearched = 1;
    }
    return found;
}

// Reads a text property, keeping the low byte of each character; false when it cannot be had.
static bool read_property(PDEVICE_OBJECT device, DEVICE_REGISTRY_PROPERTY property, char* text, uint32_t textBytes)
{
    WCHAR wide[PropertyBytes / sizeof(WCHAR)];
    ULONG bytes = 0;
    // Clearing first leaves an empty string on failure, so own_volume can log the name without
    // testing the result.
    memset(text, 0, textBytes);
    // The buffer holds 64 characters; a longer property fails the call and is reported as not
    // available.
    if (IoGetDeviceProperty(device, property, sizeof(wide), wide, &bytes) != STATUS_SUCCESS) {
        return false;
    }
    const uint32_t chars = bytes / sizeof(WCHAR);
    // Stopping at i + 1 < textBytes keeps the last byte zero, so the text is terminated even when
    // it is cut short.
    for (uint32_t i = 0; i < chars && i + 1 < textBytes && wide[i] != 0; ++i) {
        text[i] = static_cast<char>(wide[i] & 0xFF);
    }
    return true;
}

PDEVICE_OBJECT NtkrnlGetRootDeviceObject(PDEVICE_OBJECT device, char* name)
{
    PDEVICE_OBJECT lowest = nullptr;
    // IoGetLowerDeviceObject returns a referenced device, so the previous one is released only
    // after the step below it has been taken. The loop ends with one reference held, on the lowest
    // device.
    for (PDEVICE_OBJECT next = IoGetLowerDeviceObject(device); next != nullptr; next = IoGetLowerDeviceObject(lowest)) {
        if (lowest != nullptr) {
            ObDereferenceObject(lowest);
        }
        lowest = next;
    }
    // A device with nothing beneath it has no root; the caller's name buffer is left unwritten on
    // this and the next NULL return.
    if (lowest == nullptr) {
        return nullptr;
    }
    // The reference goes back here, so the caller receives a plain pointer and has nothing to
    // release.
    ObDereferenceObject(lowest);
    char text[PropertyBytes];
    if (!read_property(lowest, DevicePropertyPhysicalDeviceObjectName, text, sizeof(text))) {
        return nullptr;
    }
    NtkrnlDebugPrint("NtkrnlGetRootDeviceObject: Got device property: nextDeviceObject: %X: name: %s...\n",
                     static_cast<uint32_t>(reinterpret_cast<uintptr_t>(lowest)), text);
    NtkrnlDebugPrint("NtkrnlGetRootDeviceObject: Acquired Root Object: %X...\n",
                     static_cast<uint32_t>(reinterpret_cast<uintptr_t>(lowest)));
    // Copies a fixed length, so the caller's buffer must hold VIRTSTOR_ROOT_NAME_BYTES; a longer
    // name is cut and terminated by the next line.
    memcpy(name, text, VIRTSTOR_ROOT_NAME_BYTES);
    name[VIRTSTOR_ROOT_NAME_BYTES - 1] = 0;
    return lowest;
}

// " T0" and a digit: one of this system's own tiered drives; the digit is its number, else -1.
static int tdisk_number(const char* friendly)
{
    // Testing four characters ahead keeps the pattern inside the string. "Disk T03" matches at the
    // space and gives 3, while "Disk T1" never matches. The first match wins.
    for (const char* p = friendly; p[0] != 0 && p[1] != 0 && p[2] != 0 && p[3] != 0; ++p) {
        if (p[0] == ' ' && p[1] == 'T' && p[2] == '0' && p[3] >= '0' && p[3] <= '9') {
            return p[3] - '0';
        }
    }
    return -1;
}

static FilterObject* candidate_of(AggregateObject* aggregate, PVOID device)
{
    for (uint32_t s = 0; s < VIRTSTOR_AGGREGATE_SLOTS; ++s) {
        FilterObject* f = aggregate->objects[s];
        // Records are matched by device pointer. One that invalidate_gone has emptied has a NULL
        // pdo, so a disk that comes back is added as a new record.
        if (f != nullptr && f->pdo == device && f->nonLocalCandidate) {
            return f;
        }
    }
    return nullptr;
}

// Skips a device that is one of this system's own tiered drives or tier devices; true when skipped.
static bool own_volume(VirtStorObject* object, PDEVICE_OBJECT device, PDEVICE_OBJECT root)
{
    char friendly[PropertyBytes];
    const bool named = read_property(root, DevicePropertyFriendlyName, friendly, sizeof(friendly));
    NtkrnlDebugPrint("NtkrnlGetNonLocalDevices: Device: %X. Status: %u. Name: %s.\n",
                     static_cast<uint32_t>(reinterpret_cast<uintptr_t>(device)), named ? 0u : 1u, friendly);
    // An unreadable name gives -1 and also fails the VDRIVE test, so such a disk is not skipped
    // here and goes on to take_device.
    const int number = named ? tdisk_number(friendly) : -1;
    if (number >= 0) {
        // When the table is full the drive is not noted, but it is still skipped, so it can't
        // become a member.
        if (object->tdiskDeviceCount < VIRTSTOR_TDISK_DEVICES) {
            object->tdiskDevices[object->tdiskDeviceCount] = device;
            object->tdiskNumbers[object->tdiskDeviceCount++] = static_cast<uint8_t>(number);
        }
        NtkrnlDebugPrint("NtkrnlGetNonLocalDevices: Found tdisk. Device: %X. TDiskNumber: %i.\n",
                         static_cast<uint32_t>(reinterpret_cast<uintptr_t>(device)), number);
        return true;
    }
    if (named && strstr(friendly, "VDRIVE") != nullptr) {
        NtkrnlDebugPrint("NtkrnlGetNonLocalDevices: Skip vdrive...\n");
        return true;
    }
    return false;
}

// Probes one disk of the disk class driver into its record; true when the record stays a member.
static bool take_device(AggregateObject* aggregate, PDEVICE_OBJECT device, uint8_t ordinal, const char* rootName,
                        bool local)
{
    FilterObject* filter = candidate_of(aggregate, device);
    if (filter != nullptr) {
        // The position in the list can differ from the last walk, so a known record gets its
        // number afresh.
        filter->UINumber = static_cast<uint8_t>(ordinal + VIRTSTOR_NONLOCAL_UINUMBER_BASE);
        filter->seen = 1;
        // invalidate_gone spares the slots marked here; without the mark a disk that is still
        // present would lose its pdo.
        aggregate->ObjectSeen[filter->objectId] = 1;
        NtkrnlGetDeviceSignature(filter);
        NtkrnlDebugPrint("NtkrnlGetNonLocalDevices: [-] filterIndex: %u, PDO: %X: rootDeviceObject: %X: DeviceRootName: %s: UINumber: %d, hasSignature: %u...\n",
                         filter->objectId, static_cast<uint32_t>(reinterpret_cast<uintptr_t>(device)), 0u, rootName,
                         filter->UINumber, filter->signedDevice);
        // An unsigned disk keeps its slot; the result only decides whether it is counted as
        // signed.
        return filter->signedDevice != 0;
    }
    filter = NtkrnlAddNonLocalDevice(aggregate, device, ordinal, rootName);
    if (filter == nullptr) {
        return false;
    }
    const bool ownPort = filter->directCoupled == VIRTSTOR_COUPLED_AHCI;
    // Two kinds of record are undone: one coupled to an AHCI port, and one on our own driver's
    // device that has neither localController nor NVMe coupling. This can be judged only after the
    // add, because it reads the filled record.
    if (ownPort || (local && !filter->localController && filter->directCoupled != VIRTSTOR_COUPLED_NVME)) {
        NtkrnlDebugPrint("NtkrnlGetNonLocalDevices: Skipping local device: %X\n",
                         static_cast<uint32_t>(reinterpret_cast<uintptr_t>(device)));
        // The slot is cleared before the record, since the memset wipes the objectId that locates
        // it.
        aggregate->objects[filter->objectId] = nullptr;
        memset(filter, 0, sizeof(*filter));
        return false;
    }
    aggregate->ObjectSeen[filter->objectId] = 1;
    NtkrnlDebugPrint("NtkrnlGetNonLocalDevices: [+] filterIndex: %u, PDO: %X: rootDeviceObject: %X: DeviceRootName: %s: UINumber: %d, hasSignature: %u...\n",
                     filter->objectId, static_cast<uint32_t>(reinterpret_cast<uintptr_t>(device)), 0u, rootName,
                     filter->UINumber, filter->signedDevice);
    return filter->signedDevice != 0;
}

uint8_t NtkrnlGetNonLocalDevices(AggregateObject* aggregate)
{
    VirtualDeviceExtension* ext = aggregate->extension;
    VirtStorObject* object = ext->virtStorObject;
    PVOID fdo = nullptr;
    PVOID pdo = nullptr;
    PVOID lower = nullptr;
    NtkrnlLoadedHold hold;
    PVOID adapter = NtkrnlHoldLayerAdapter(ext, &hold);
    const ULONG found = adapter != nullptr ? StorPortGetDeviceObjects(adapter, &fdo, &pdo, &lower) : STOR_STATUS_UNSUCCESSFUL;
    NtkrnlReleaseLoaded(&hold);
    // This return and the next leave nonLocalDeviceCount alone. rediscover zeroes it beforehand
    // and takes a zero to mean that no walk took place, so nothing is invalidated.
    if (found != STOR_STATUS_SUCCESS) {
        NtkrnlDebugPrint("NtkrnlGetNonLocalDevices: ***StorPortGetDeviceObjects failed...\n");
        return 0;
    }
    PDRIVER_OBJECT disk = NtkrnlGetDiskClassDriver(static_cast<PDEVICE_OBJECT>(fdo), nullptr, static_cast<PDEVICE_OBJECT>(lower));
    if (disk == nullptr) {
        NtkrnlDebugPrint("[error] Could not find disk driver...\n");
        return 0;
    }
    PDEVICE_OBJECT list[MaxListedDevices];
    const ULONG count = list_devices(disk, list);
    uint8_t ordinal = 0;
    uint8_t localCount = 0;
    uint8_t signedCount = 0;
    // The table of tiered drives is rebuilt by each walk; without the reset, entries would pile
    // up.
    object->tdiskDeviceCount = 0;
    // The ordinal advances with the index even past skipped devices, so it is the position in the
    // driver's list and not a count of members. If the first two devices are skipped, the third
    // still gets ordinal 2.
    for (ULONG i = 0; i < count; ++i, ++ordinal) {
        char rootName[VIRTSTOR_ROOT_NAME_BYTES];
        PDEVICE_OBJECT root = NtkrnlGetRootDeviceObject(list[i], rootName);
        if (root == nullptr) {
            continue;
        }
        const bool local = driver_named(root->DriverObject, OwnDriverName, false);
        localCount += local;
        NtkrnlDebugPrint("Device is under virtstor! device: %X. driverObject: %X. TieringEngineDriverObject: %X. local: %u. \n",
                         static_cast<uint32_t>(reinterpret_cast<uintptr_t>(list[i])),
                         static_cast<uint32_t>(reinterpret_cast<uintptr_t>(root->DriverObject)), 0u, local ? 1u : 0u);
        if (own_volume(object, list[i], root)) {
            continue;
        }
        signedCount += take_device(aggregate, list[i], ordinal, rootName, local);
    }
    release_list(list, count);
    NtkrnlDebugPrint("NtkrnlGetNonLocalDevices: Devices detected: deviceCount: %d: localDeviceCount: %d: signedCount: %d...\n",
                     static_cast<int>(count), localCount, signedCount);
    object->nonLocalDeviceCount = static_cast<uint8_t>(count + 1);
    return signedCount;
}
