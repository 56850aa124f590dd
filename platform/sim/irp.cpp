// IRPs and device stacks. An IRP's life is checked: it is completed once per trip down the stack, at
// DISPATCH_LEVEL or below, never freed while a driver holds it, and freed by shutdown. Device and driver
// objects made by the stand-ins live until shutdown.
#include <cstdlib>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <set>

#include "kernel_internal.h"
#include "sim_io.h"

using namespace sim;
using namespace sim::detail;

namespace {

// The state sits in the IRP's SimReserved[1]. IoAllocateIrp and IoReuseIrp set kIdle, IoCallDriver
// sets kInDriver and IoCompleteRequest sets kCompleted. Only an IRP in kInDriver can be completed,
// and reusing or freeing one in that state is reported.
enum IrpState : ULONG_PTR {
    kIdle = 1,       // allocated or reused: the owner may send it
    kInDriver = 2,   // sent by IoCallDriver, not yet completed
    kCompleted = 3,  // completed; only a reuse or a new IoCallDriver makes it travel again
};
// Kept in SimReserved[0] for as long as the IRP is live, and zeroed just before its memory is
// freed.
constexpr ULONG_PTR kIrpMagic = 0x1A5B1A5B;

// What the simulator knows of a device beyond its DEVICE_OBJECT: the device directly beneath it,
// and its property strings, kept narrow and widened when they are read.
struct DeviceInfo {
    PDEVICE_OBJECT lower = nullptr;
    std::map<int, std::string> properties;
};

// `mu` guards these containers and is not recursive, so it must be released before calling
// create_driver, create_device or attach_device, which lock it themselves. The AttachedDevice and
// NextDevice links live in the device objects and are followed without it.
struct IoState {
    std::mutex mu;
    std::set<PIRP> irps;
    std::map<PDEVICE_OBJECT, DeviceInfo> devices;
    std::vector<PDRIVER_OBJECT> drivers;
    std::deque<std::u16string> names;  // a driver keeps pointing into its name: no reallocation
    PDRIVER_OBJECT pci = nullptr;
    // By driver name: adapters that name the same driver share one driver object.
    std::map<std::string, PDRIVER_OBJECT> adapterDrivers;
    std::map<const void*, std::pair<PDEVICE_OBJECT, PDEVICE_OBJECT>> adapters;
};

IoState& io()
{
    static IoState* s = new IoState;  // outlives every machine
    return *s;
}

ULONG_PTR& state_of(PIRP irp) { return irp->SimReserved[1]; }

// The stack locations follow the IRP in the same allocation; location number n is element n - 1 of
// this array.
PIO_STACK_LOCATION first_location(PIRP irp) { return reinterpret_cast<PIO_STACK_LOCATION>(irp + 1); }

bool known(PIRP irp)
{
    std::lock_guard<std::mutex> g(io().mu);
    // The set is searched by pointer value before the magic is read, so a pointer that is not in
    // the set is never dereferenced.
    return irp != nullptr && io().irps.count(irp) != 0 && irp->SimReserved[0] == kIrpMagic;
}

// Judged anew for each location from the IRP's status at that moment: a completion routine that
// changes IoStatus.Status also changes which routines above it are called.
bool invoke_for(const IO_STACK_LOCATION* loc, const IRP* irp)
{
    if (irp->Cancel) return (loc->Control & SL_INVOKE_ON_CANCEL) != 0;
    return (loc->Control & (NT_SUCCESS(irp->IoStatus.Status) ? SL_INVOKE_ON_SUCCESS : SL_INVOKE_ON_ERROR)) != 0;
}

}  // namespace

extern "C" {

PIRP IoAllocateIrp(CCHAR StackSize, BOOLEAN ChargeQuota)
{
    (void)ChargeQuota;
    if (KeGetCurrentIrql() > DISPATCH_LEVEL)
        violation(Rule::BadIrql, fmt("IoAllocateIrp at IRQL %d", KeGetCurrentIrql()));
    // Refused without a violation; a negative count would turn into a huge size in the cast below.
    if (StackSize <= 0)
        return nullptr;
    const size_t bytes = sizeof(IRP) + size_t(StackSize) * sizeof(IO_STACK_LOCATION);
    auto* irp = static_cast<PIRP>(std::calloc(1, bytes));
    if (irp == nullptr)
        return nullptr;
    irp->Type = 6;
    irp->Size = USHORT(bytes);
    irp->StackCount = StackSize;
    // One past the last location, as nobody has the IRP yet. With StackSize 2, CurrentLocation
    // starts at 3 and the pointer at element 2; the first IoCallDriver moves them to 2 and element
    // 1.
    irp->CurrentLocation = CCHAR(StackSize + 1);
    irp->Tail.Overlay.CurrentStackLocation = first_location(irp) + StackSize;
    irp->SimReserved[0] = kIrpMagic;
    state_of(irp) = kIdle;
    std::lock_guard<std::mutex> g(io().mu);
    io().irps.insert(irp);
    return irp;
}

void IoReuseIrp(PIRP Irp, NTSTATUS Iostatus)
{
    if (!known(Irp)) {
        violation(Rule::IrpMisuse, fmt("IoReuseIrp of %p, which is no live IRP", static_cast<void*>(Irp)));
        return;
    }
    // The misuse is only recorded; the IRP is still reset below.
    if (state_of(Irp) == kInDriver)
        violation(Rule::IrpMisuse, fmt("IoReuseIrp of IRP %p while a driver holds it", static_cast<void*>(Irp)));
    const CCHAR count = Irp->StackCount;
    // Wipes the completion routines and control flags of the last trip, which would otherwise be
    // acted on again when the IRP next completes.
    std::memset(first_location(Irp), 0, size_t(count) * sizeof(IO_STACK_LOCATION));
    Irp->MdlAddress = nullptr;
    Irp->Flags = 0;
    Irp->PendingReturned = FALSE;
    Irp->Cancel = FALSE;
    Irp->IoStatus.Status = Iostatus;
    Irp->IoStatus.Information = 0;
    Irp->CurrentLocation = CCHAR(count + 1);
    Irp->Tail.Overlay.CurrentStackLocation = first_location(Irp) + count;
    state_of(Irp) = kIdle;
}

void IoFreeIrp(PIRP Irp)
{
    if (!known(Irp)) {
        violation(Rule::IrpMisuse, fmt("IoFreeIrp of %p, which is no live IRP", static_cast<void*>(Irp)));
        return;
    }
    if (state_of(Irp) == kInDriver)
        violation(Rule::IrpMisuse, fmt("IoFreeIrp of IRP %p while a driver holds it", static_cast<void*>(Irp)));
    {
        // Taken out of the set before the memory is released, so that known() rejects the pointer
        // from here on.
        std::lock_guard<std::mutex> g(io().mu);
        io().irps.erase(Irp);
    }
    Irp->SimReserved[0] = 0;
    std::free(Irp);
}

NTSTATUS IoCallDriver(PDEVICE_OBJECT DeviceObject, PIRP Irp)
{
    if (!known(Irp)) {
        violation(Rule::IrpMisuse, fmt("IoCallDriver with %p, which is no live IRP", static_cast<void*>(Irp)));
        return STATUS_INVALID_PARAMETER;
    }
    if (KeGetCurrentIrql() > DISPATCH_LEVEL)
        violation(Rule::BadIrql, fmt("IoCallDriver at IRQL %d", KeGetCurrentIrql()));
    // Location 1 is the lowest, so an IRP already there cannot go further down. With StackSize 1
    // the first call moves from 2 to 1 and a second one is refused; the IRP is then neither
    // completed nor changed, and stays with the caller.
    if (Irp->CurrentLocation <= 1) {
        violation(Rule::IrpMisuse, fmt("IRP %p sent to device %p has no stack location left", static_cast<void*>(Irp),
                                       static_cast<void*>(DeviceObject)));
        return STATUS_INVALID_PARAMETER;
    }
    IoSetNextIrpStackLocation(Irp);
    PIO_STACK_LOCATION loc = IoGetCurrentIrpStackLocation(Irp);
    // Recorded so that IoCompleteRequest can pass this device to the completion routine that its
    // driver sets in the location below.
    loc->DeviceObject = DeviceObject;
    // Set before the dispatch routine is called, because the driver may complete the IRP inside
    // that call.
    state_of(Irp) = kInDriver;
    PDRIVER_OBJECT driver = DeviceObject->DriverObject;
    auto dispatch = driver != nullptr ? reinterpret_cast<PDRIVER_DISPATCH>(driver->MajorFunction[loc->MajorFunction]) : nullptr;
    // The case for drivers created with a null dispatch, such as the PCI bus driver: the request
    // is failed here on the driver's behalf. A completion routine may free the IRP, so the status
    // returned is a constant and not read back from it.
    if (dispatch == nullptr) {
        Irp->IoStatus.Status = STATUS_INVALID_DEVICE_REQUEST;
        IoCompleteRequest(Irp, IO_NO_INCREMENT);
        return STATUS_INVALID_DEVICE_REQUEST;
    }
    return dispatch(DeviceObject, Irp);
}

void IoCompleteRequest(PIRP Irp, CCHAR PriorityBoost)
{
    (void)PriorityBoost;
    if (!known(Irp)) {
        violation(Rule::IrpMisuse, fmt("IoCompleteRequest of %p, which is no live IRP", static_cast<void*>(Irp)));
        return;
    }
    if (state_of(Irp) != kInDriver) {
        violation(Rule::IrpMisuse, fmt("IRP %p completed twice", static_cast<void*>(Irp)));
        return;
    }
    if (KeGetCurrentIrql() > DISPATCH_LEVEL) {
        violation(Rule::IrpMisuse, fmt("IRP %p completed at IRQL %d: its completion routines would run there",
                                       static_cast<void*>(Irp), KeGetCurrentIrql()));
    }
    // Set before the walk, because a completion routine may free, reuse or resend the IRP, and
    // those calls check or change its state.
    state_of(Irp) = kCompleted;
    // Each location's routine was set by the driver above it, and runs with that driver's device.
    while (Irp->CurrentLocation <= Irp->StackCount) {
        PIO_STACK_LOCATION loc = IoGetCurrentIrpStackLocation(Irp);
        // Moves up before the routine runs, so that the routine finds its own driver's location
        // current. With two locations, completing at 1 makes 2 current and passes location 2's
        // device; the next round makes 3 current, which is past the top, so the sender's routine
        // gets a null device.
        Irp->CurrentLocation++;
        Irp->Tail.Overlay.CurrentStackLocation++;
        Irp->PendingReturned = (loc->Control & SL_PENDING_RETURNED) != 0;
        if (loc->CompletionRoutine == nullptr || !invoke_for(loc, Irp)) {
            // With no routine called to pass the pending mark upwards, it is copied to the next
            // location here; past the top there is no location to mark. A routine that is called
            // must do this itself.
            if (Irp->PendingReturned && Irp->CurrentLocation <= Irp->StackCount)
                IoMarkIrpPending(Irp);
            continue;
        }
        PDEVICE_OBJECT upper = Irp->CurrentLocation <= Irp->StackCount ? IoGetCurrentIrpStackLocation(Irp)->DeviceObject : nullptr;
        if (loc->CompletionRoutine(upper, Irp, loc->Context) == STATUS_MORE_PROCESSING_REQUIRED)
            return;  // the routine's driver owns the IRP again (it may already be freed)
    }
    // Nobody above took the IRP back: a driver-allocated IRP has no I/O manager to end it.
    violation(Rule::IrpMisuse, fmt("IRP %p completed to its top with no completion routine to take it back",
                                   static_cast<void*>(Irp)));
}

// The object is taken to be a device object whatever the caller passes, so nothing else may be
// given to it or to ObDereferenceObject.
void ObReferenceObject(PVOID Object)
{
    if (Object != nullptr)
        __atomic_add_fetch(&static_cast<PDEVICE_OBJECT>(Object)->ReferenceCount, 1, __ATOMIC_RELAXED);
}

void ObDereferenceObject(PVOID Object)
{
    if (Object == nullptr)
        return;
    // Reaching zero frees nothing, as devices stay until irp_leaks_and_free. Counts start at 0, so
    // a dereference without an earlier reference gives -1 and is reported.
    if (__atomic_sub_fetch(&static_cast<PDEVICE_OBJECT>(Object)->ReferenceCount, 1, __ATOMIC_RELAXED) < 0)
        violation(Rule::Other, fmt("ObDereferenceObject of %p below zero references", Object));
}

// Returns the device itself when nothing is attached above it. The caller owes an
// ObDereferenceObject for the result.
PDEVICE_OBJECT IoGetAttachedDeviceReference(PDEVICE_OBJECT DeviceObject)
{
    PDEVICE_OBJECT top = DeviceObject;
    while (top->AttachedDevice != nullptr)
        top = top->AttachedDevice;
    ObReferenceObject(top);
    return top;
}

// The link downwards exists only in the side table that attach_device fills. An unknown device, or
// one at the bottom of its stack, gives null, which ObReferenceObject ignores; otherwise the
// caller owes a dereference.
PDEVICE_OBJECT IoGetLowerDeviceObject(PDEVICE_OBJECT DeviceObject)
{
    PDEVICE_OBJECT lower = nullptr;
    {
        std::lock_guard<std::mutex> g(io().mu);
        auto it = io().devices.find(DeviceObject);
        if (it != io().devices.end())
            lower = it->second.lower;
    }
    ObReferenceObject(lower);
    return lower;
}

NTSTATUS IoEnumerateDeviceObjectList(PDRIVER_OBJECT DriverObject, PDEVICE_OBJECT* DeviceObjectList,
                                     ULONG DeviceObjectListSize, PULONG ActualNumberDeviceObjects)
{
    ULONG count = 0;
    for (PDEVICE_OBJECT d = DriverObject->DeviceObject; d != nullptr; d = d->NextDevice)
        ++count;
    *ActualNumberDeviceObjects = count;
    // The size is in bytes, not entries: three devices need 24 bytes with 8-byte pointers. The
    // count has already been stored, so a caller can size its buffer from it and call again; no
    // reference is taken on this path.
    if (DeviceObjectListSize < count * sizeof(PDEVICE_OBJECT))
        return STATUS_BUFFER_TOO_SMALL;
    ULONG i = 0;
    for (PDEVICE_OBJECT d = DriverObject->DeviceObject; d != nullptr; d = d->NextDevice) {
        ObReferenceObject(d);
        DeviceObjectList[i++] = d;
    }
    return STATUS_SUCCESS;
}

NTSTATUS IoGetDeviceProperty(PDEVICE_OBJECT DeviceObject, DEVICE_REGISTRY_PROPERTY DeviceProperty, ULONG BufferLength,
                             PVOID PropertyBuffer, PULONG ResultLength)
{
    std::string value;
    {
        std::lock_guard<std::mutex> g(io().mu);
        auto it = io().devices.find(DeviceObject);
        if (it == io().devices.end())
            return STATUS_INVALID_DEVICE_REQUEST;
        auto p = it->second.properties.find(int(DeviceProperty));
        if (p == it->second.properties.end())
            return STATUS_INVALID_PARAMETER;
        // Copied so that the caller's buffer is filled without holding the lock.
        value = p->second;
    }
    // Counts the terminator: a three-character value needs (3 + 1) * 2 = 8 bytes. The length is
    // reported even when the buffer is too small, but not on the two failures above.
    const ULONG bytes = ULONG((value.size() + 1) * sizeof(WCHAR));
    *ResultLength = bytes;
    if (BufferLength < bytes)
        return STATUS_BUFFER_TOO_SMALL;
    auto* out = static_cast<WCHAR*>(PropertyBuffer);
    // Each byte becomes one WCHAR. Going through unsigned char avoids sign extension: 0xE9 becomes
    // 0x00E9, not 0xFFE9.
    for (size_t i = 0; i < value.size(); ++i)
        out[i] = WCHAR(static_cast<unsigned char>(value[i]));
    out[value.size()] = 0;
    return STATUS_SUCCESS;
}

}  // extern "C"

namespace sim {

// Every major function gets the same dispatch routine. With nullptr the table stays empty, and
// IoCallDriver fails each request sent to the driver's devices.
PDRIVER_OBJECT create_driver(const std::string& name, PDRIVER_DISPATCH dispatch)
{
    auto* driver = static_cast<PDRIVER_OBJECT>(std::calloc(1, sizeof(DRIVER_OBJECT)));
    driver->Type = 4;
    driver->Size = sizeof(DRIVER_OBJECT);
    std::lock_guard<std::mutex> g(io().mu);
    io().names.emplace_back(name.begin(), name.end());
    const std::u16string& wide = io().names.back();
    driver->DriverName.Buffer = reinterpret_cast<PWSTR>(const_cast<char16_t*>(wide.c_str()));
    // Lengths are in bytes and leave out the terminator.
    driver->DriverName.Length = USHORT(wide.size() * sizeof(WCHAR));
    driver->DriverName.MaximumLength = driver->DriverName.Length;
    for (auto& f : driver->MajorFunction)
        f = reinterpret_cast<PVOID>(dispatch);
    io().drivers.push_back(driver);
    return driver;
}

PDEVICE_OBJECT create_device(PDRIVER_OBJECT driver, size_t extensionBytes)
{
    auto* device = static_cast<PDEVICE_OBJECT>(std::calloc(1, sizeof(DEVICE_OBJECT) + extensionBytes));
    device->Type = IO_TYPE_DEVICE;
    device->Size = USHORT(sizeof(DEVICE_OBJECT) + extensionBytes);
    device->DriverObject = driver;
    device->StackSize = 1;
    // The extension lies directly behind the device object in the same zeroed block, so it is
    // freed along with it.
    device->DeviceExtension = extensionBytes != 0 ? device + 1 : nullptr;
    // Appends at the tail, so IoEnumerateDeviceObjectList reports devices in creation order.
    // Walking a pointer to the link lets an empty list take the same path.
    PDEVICE_OBJECT* tail = &driver->DeviceObject;
    while (*tail != nullptr)
        tail = &(*tail)->NextDevice;
    *tail = device;
    std::lock_guard<std::mutex> g(io().mu);
    // Creates an empty entry, by which IoGetDeviceProperty tells a known device lacking a property
    // from an unknown device, and by which shutdown finds the device to free.
    io().devices[device];
    return device;
}

// Attaches to the top of the stack that `lower` belongs to, so `lower` may be any device in it,
// and the device recorded beneath `upper` is that top. On a lone device of StackSize 1, `upper`
// gets 2: an IRP needs one location per device.
void attach_device(PDEVICE_OBJECT upper, PDEVICE_OBJECT lower)
{
    PDEVICE_OBJECT top = lower;
    while (top->AttachedDevice != nullptr)
        top = top->AttachedDevice;
    top->AttachedDevice = upper;
    upper->StackSize = CCHAR(top->StackSize + 1);
    std::lock_guard<std::mutex> g(io().mu);
    io().devices[upper].lower = top;
}

// The device must come from create_device: the entry written here is also what shutdown passes to
// free().
void set_device_property(PDEVICE_OBJECT device, DEVICE_REGISTRY_PROPERTY property, const std::string& value)
{
    std::lock_guard<std::mutex> g(io().mu);
    io().devices[device].properties[int(property)] = value;
}

PDRIVER_OBJECT pci_bus_driver()
{
    {
        // Held only for the look, since create_driver takes the same mutex.
        std::lock_guard<std::mutex> g(io().mu);
        if (io().pci != nullptr)
            return io().pci;
    }
    PDRIVER_OBJECT pci = create_driver("\\Driver\\pci", nullptr);
    std::lock_guard<std::mutex> g(io().mu);
    io().pci = pci;
    return pci;
}

PDEVICE_OBJECT pci_function() { return create_device(pci_bus_driver(), 0); }

// Gives the same pair of devices for the same key on every call until shutdown. The key serves
// only as an identity and is never dereferenced.
void adapter_devices(const void* key, const std::string& driverName, PDEVICE_OBJECT* fdo, PDEVICE_OBJECT* pdo)
{
    {
        std::lock_guard<std::mutex> g(io().mu);
        auto it = io().adapters.find(key);
        if (it != io().adapters.end()) {
            *fdo = it->second.first;
            *pdo = it->second.second;
            return;
        }
    }
    PDRIVER_OBJECT driver = nullptr;
    {
        std::lock_guard<std::mutex> g(io().mu);
        auto it = io().adapterDrivers.find(driverName);
        if (it != io().adapterDrivers.end())
            driver = it->second;
    }
    if (driver == nullptr) {
        driver = create_driver(driverName, nullptr);
        std::lock_guard<std::mutex> g(io().mu);
        io().adapterDrivers[driverName] = driver;
    }
    *pdo = pci_function();
    *fdo = create_device(driver, 0);
    // Puts the function device on top of the PCI one, so IRPs sent to it need two stack locations.
    attach_device(*fdo, *pdo);
    std::lock_guard<std::mutex> g(io().mu);
    io().adapters[key] = {*fdo, *pdo};
}

size_t live_irps()
{
    std::lock_guard<std::mutex> g(io().mu);
    return io().irps.size();
}

namespace detail {

// Tears down all I/O state and returns one line for each IRP still allocated. Every device and
// driver pointer handed out earlier is invalid afterwards.
std::vector<std::string> irp_leaks_and_free()
{
    std::vector<std::string> leaks;
    std::lock_guard<std::mutex> g(io().mu);
    for (PIRP irp : io().irps) {
        leaks.push_back(fmt("IRP %p never freed (stack %d, state %lu)", static_cast<void*>(irp), irp->StackCount,
                            static_cast<unsigned long>(state_of(irp))));
        irp->SimReserved[0] = 0;
        std::free(irp);
    }
    io().irps.clear();
    for (auto& [device, info] : io().devices)
        std::free(device);
    io().devices.clear();
    for (PDRIVER_OBJECT d : io().drivers)
        std::free(d);
    io().drivers.clear();
    // Cleared after the drivers are gone, because their DriverName buffers point into these
    // strings.
    io().names.clear();
    // This pointer and the two adapter maps refer to objects just freed; left in place, they would
    // be handed to the next machine, as io() itself outlives this one.
    io().pci = nullptr;
    io().adapterDrivers.clear();
    io().adapters.clear();
    return leaks;
}

}  // namespace detail
}  // namespace sim
