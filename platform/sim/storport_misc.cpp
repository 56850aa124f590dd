// The rest of the simulated StorPort: processors, groups and NUMA nodes, performance optimisations,
// registry values, the error log, time, extended timers and the extended-function entry point.
#include "sim_io.h"
#include <cstdarg>
#include <cstdlib>
#include <cstring>

#include "storport_internal.h"

namespace sim::storport {

namespace {

// Runs when the kernel timer expires and calls the callback stored by StorPortRequestTimer. The
// state is checked and changed under the port lock, but the callback itself runs outside it, so
// the callback may call the timer routines, which take that lock themselves.
void ext_timer_dpc(PKDPC, PVOID context, PVOID, PVOID)
{
    auto* t = static_cast<ExtTimer*>(context);
    PHW_TIMER_EX cb;
    void* ctx;
    {
        std::lock_guard<PortMutex> g(port().mu);
        // A request replaced or cancelled after this expiry was queued does not fire.
        if (t->freed || !t->armed || sim::now() < t->due || t->adapter->stopped)
            return;
        // The timer is one-shot. It is disarmed before the callback, not after, so a callback that
        // requests the same timer again sets armed anew and keeps that request.
        t->armed = false;
        t->running = true;
        // Callback and context are copied while the lock is held, because a request from another
        // thread may overwrite both as soon as it is released.
        cb = t->callback;
        ctx = t->context;
    }
    cb(t->adapter->device_extension, ctx);
    // The timer object is touched again after the callback, which may have freed the timer. That
    // works because StorPortFreeTimer only moves the object to retired_timers and leaves the
    // delete to free_ext_timers.
    std::lock_guard<PortMutex> g(port().mu);
    t->running = false;
}

// A timer requested at device IRQL (under the interrupt lock) is armed from a DPC: the kernel's timer
// cannot be set above DISPATCH_LEVEL.
void ext_timer_arm_dpc(PKDPC, PVOID context, PVOID, PVOID)
{
    auto* t = static_cast<ExtTimer*>(context);
    uint64_t due;
    {
        std::lock_guard<PortMutex> g(port().mu);
        // The request may have been cancelled, or the timer freed, between queueing this DPC and
        // running it. The kernel timer is then left alone.
        if (t->freed || !t->armed)
            return;
        due = t->due;
    }
    LARGE_INTEGER when;
    uint64_t now = sim::now();
    // A negative due time is relative, in units of 100 ns. It is worked out from the absolute due
    // time, so the wait in the DPC queue is not added to the delay: due 5000 at now 4200 gives
    // -800. If the due time has passed, -1 keeps the value relative and expires at once.
    when.QuadPart = -LONGLONG(due > now ? due - now : 1);
    KeSetTimer(&t->timer, when, &t->dpc);
}

// Looks a handle up by comparing pointers and does not dereference it, so a stale, foreign or null
// handle gives nullptr. Freed timers have left ext_timers and are not found either. The result is
// used after the lock is released, which relies on objects being deleted only in free_ext_timers.
ExtTimer* timer_of(Adapter* a, void* handle)
{
    std::lock_guard<PortMutex> g(port().mu);
    for (auto* t : a->ext_timers)
        if (t == handle)
            return t;
    return nullptr;
}

}  // namespace

// Called once the adapter's DPCs are flushed: no expiry can still be on its way.
void free_ext_timers(Adapter* a)
{
    std::vector<ExtTimer*> timers;
    std::vector<ExtTimer*> retired;
    {
        std::lock_guard<PortMutex> g(port().mu);
        // Both lists are emptied in one step under the lock, and the local copies then own the
        // timers. The kernel calls and deletes below run without the lock.
        timers.swap(a->ext_timers);
        retired.swap(a->retired_timers);
    }
    for (auto* t : timers) {
        // A timer still in ext_timers was never passed to StorPortFreeTimer, which is reported as
        // a leak of the miniport. An adapter in dump mode is exempt, but its timers are deleted
        // all the same.
        if (!a->dump)
            report(sfmt("adapter %u: extended timer %p not freed at stop", a->index, static_cast<void*>(t)));
        KeCancelTimer(&t->timer);
        KeRemoveQueueDpc(&t->dpc);
        KeRemoveQueueDpc(&t->arm_dpc);
        delete t;
    }
    // Retired timers were already cancelled and taken off the DPC queue by StorPortFreeTimer, so
    // only the memory is left to release.
    for (auto* t : retired)
        delete t;
}

// Stores the value as its four bytes in the machine's own byte order: on a little-endian machine 1
// becomes 01 00 00 00.
void set_registry_dword(const std::string& name, uint32_t value, bool global)
{
    std::vector<uint8_t> d(4);
    std::memcpy(d.data(), &value, 4);
    set_registry_value(name, REG_DWORD, d, global);
}

// Creates the value or replaces both type and data of an existing one. StorPortRegistryWrite ends
// up here too, so values set by a test and by the driver share the same two maps. Values that are
// not global are kept under a first key of 0, whichever adapter writes them.
void set_registry_value(const std::string& name, uint32_t type, const std::vector<uint8_t>& data, bool global)
{
    std::lock_guard<PortMutex> g(port().mu);
    if (global)
        port().registry_global[name] = {type, data};
    else
        port().registry_adapter[{0, name}] = {type, data};
}

// Looks in exactly one of the two maps, with no fallback from adapter values to global ones. Both
// outputs are optional, and they stay untouched when the name is not found.
bool registry_value(const std::string& name, uint32_t* type, std::vector<uint8_t>* data, bool global)
{
    std::lock_guard<PortMutex> g(port().mu);
    if (global) {
        auto it = port().registry_global.find(name);
        if (it == port().registry_global.end())
            return false;
        if (type)
            *type = it->second.first;
        if (data)
            *data = it->second.second;
        return true;
    }
    auto it = port().registry_adapter.find({0, name});
    if (it == port().registry_adapter.end())
        return false;
    if (type)
        *type = it->second.first;
    if (data)
        *data = it->second.second;
    return true;
}

// Drops values only. Buffers handed out by StorPortAllocateRegistryBuffer stay recorded and must
// still be freed.
void clear_registry()
{
    std::lock_guard<PortMutex> g(port().mu);
    port().registry_global.clear();
    port().registry_adapter.clear();
}

}  // namespace sim::storport

using namespace sim::storport;

// ---- processors, groups, nodes ---------------------------------------------------------------------------

extern "C" ULONG StorPortGetCurrentProcessorNumber(PVOID HwDeviceExtension, PPROCESSOR_NUMBER ProcNumber)
{
    (void)HwDeviceExtension;
    if (ProcNumber == nullptr)
        return STOR_STATUS_INVALID_PARAMETER;
    KeGetCurrentProcessorNumberEx(ProcNumber);
    return STOR_STATUS_SUCCESS;
}

// Counts the active processors of all groups together, not just those of the caller's group.
extern "C" ULONG StorPortGetActiveProcessorCount(PVOID HwDeviceExtension, PULONG NumberProcessors)
{
    (void)HwDeviceExtension;
    if (NumberProcessors == nullptr)
        return STOR_STATUS_INVALID_PARAMETER;
    *NumberProcessors = KeQueryActiveProcessorCountEx(ALL_PROCESSOR_GROUPS);
    return STOR_STATUS_SUCCESS;
}

extern "C" ULONG StorPortGetActiveGroupCount(PVOID HwDeviceExtension, PUSHORT NumberGroups)
{
    (void)HwDeviceExtension;
    if (NumberGroups == nullptr)
        return STOR_STATUS_INVALID_PARAMETER;
    *NumberGroups = KeQueryActiveGroupCount();
    return STOR_STATUS_SUCCESS;
}

extern "C" ULONG StorPortGetGroupAffinity(PVOID HwDeviceExtension, USHORT GroupNumber, PKAFFINITY GroupAffinityMask)
{
    (void)HwDeviceExtension;
    if (GroupAffinityMask == nullptr || GroupNumber >= KeQueryActiveGroupCount())
        return STOR_STATUS_INVALID_PARAMETER;
    // The mask has one bit for each active processor, counted from bit 0: 4 processors give (1 <<
    // 4) - 1 = 0xF. A full group of 64 is handled apart, because shifting a 64-bit value by 64 is
    // undefined.
    ULONG n = KeQueryActiveProcessorCountEx(GroupNumber);
    *GroupAffinityMask = n >= 64 ? ~KAFFINITY(0) : (KAFFINITY(1) << n) - 1;
    return STOR_STATUS_SUCCESS;
}

// Node numbers start at 0, so the count is the highest number plus one: a highest node of 1 means
// 2 nodes.
extern "C" ULONG StorPortGetActiveNodeCount(PVOID HwDeviceExtension, PULONG NumberNodes)
{
    (void)HwDeviceExtension;
    if (NumberNodes == nullptr)
        return STOR_STATUS_INVALID_PARAMETER;
    *NumberNodes = ULONG(KeQueryHighestNodeNumber()) + 1;
    return STOR_STATUS_SUCCESS;
}

extern "C" ULONG StorPortGetNodeAffinity(PVOID HwDeviceExtension, ULONG NodeNumber, PGROUP_AFFINITY NodeAffinity)
{
    (void)HwDeviceExtension;
    // The highest node number is itself valid, hence the test with > here, where the group check
    // above uses >= against a count.
    if (NodeAffinity == nullptr || NodeNumber > KeQueryHighestNodeNumber())
        return STOR_STATUS_INVALID_PARAMETER;
    USHORT count = 1;
    // Cleared first, so members that the query does not set reach the caller as zero.
    std::memset(NodeAffinity, 0, sizeof(*NodeAffinity));
    NTSTATUS s = KeQueryNodeActiveAffinity(USHORT(NodeNumber), NodeAffinity, &count);
    // Whatever the kernel's reason for a failure, the caller sees only STOR_STATUS_UNSUCCESSFUL.
    return NT_SUCCESS(s) ? STOR_STATUS_SUCCESS : STOR_STATUS_UNSUCCESSFUL;
}

extern "C" ULONG StorPortGetHighestNodeNumber(PVOID HwDeviceExtension, PULONG HighestNode)
{
    (void)HwDeviceExtension;
    if (HighestNode == nullptr)
        return STOR_STATUS_INVALID_PARAMETER;
    *HighestNode = KeQueryHighestNodeNumber();
    return STOR_STATUS_SUCCESS;
}

// ---- performance optimisations -----------------------------------------------------------------------------

extern "C" ULONG StorPortInitializePerfOpts(PVOID HwDeviceExtension, BOOLEAN Query, PPERF_CONFIGURATION_DATA PerfConfigData)
{
    // Serves both halves of the negotiation: with Query set it reports the flags on offer,
    // otherwise it accepts or refuses the flags the miniport asks for.
    Adapter* a = adapter_checked(HwDeviceExtension, "StorPortInitializePerfOpts");
    if (a == nullptr || PerfConfigData == nullptr)
        return STOR_STATUS_INVALID_PARAMETER;
    // Versions from 1 up to STOR_PERF_VERSION are accepted. Version and Size are checked before
    // any other member of the structure is read.
    if (PerfConfigData->Version == 0 || PerfConfigData->Version > STOR_PERF_VERSION)
        return STOR_STATUS_UNSUPPORTED_VERSION;
    if (PerfConfigData->Size < sizeof(PERF_CONFIGURATION_DATA))
        return STOR_STATUS_BUFFER_TOO_SMALL;
    // An adapter in dump mode is offered nothing, so there a query yields 0 and a request with any
    // flag set is refused.
    uint32_t offered = a->dump ? 0 : a->options.perf_flags;
    // A query changes only Flags in the caller's structure. The flags accepted earlier for the
    // adapter stay in force.
    if (Query) {
        PerfConfigData->Flags = offered;
        return STOR_STATUS_SUCCESS;
    }
    uint32_t wanted = PerfConfigData->Flags;
    // The request is accepted whole or not at all: with 0x3 offered and 0x5 wanted, the bit 0x4 is
    // left over and the call fails without keeping 0x1.
    if ((wanted & ~offered) != 0)
        return STOR_STATUS_INVALID_PARAMETER;
    if (wanted & STOR_PERF_INTERRUPT_MESSAGE_RANGES) {
        uint32_t first = PerfConfigData->FirstRedirectionMessageNumber;
        uint32_t last = PerfConfigData->LastRedirectionMessageNumber;
        // The range includes both ends and must lie within the messages granted to the adapter.
        // With 5 granted, 1 to 4 is the widest range starting at 1. The caller must provide last -
        // first + 1 entries in MessageTargets, here 4, because the structure carries no length to
        // check.
        if (first > last || last >= a->granted_messages || PerfConfigData->MessageTargets == nullptr)
            return STOR_STATUS_INVALID_PARAMETER;
        // Each message's target: the processor its interrupt is delivered to.
        for (uint32_t m = first; m <= last; m++) {
            // Targets are indexed from the start of the range, not by message number: with first =
            // 1, message 3 fills entry 2.
            GROUP_AFFINITY& t = PerfConfigData->MessageTargets[m - first];
            std::memset(&t, 0, sizeof(t));
            t.Group = 0;
            // The mask has a single bit, so a message delivered to processor 3 gets 0x8 in group
            // 0.
            t.Mask = KAFFINITY(1) << a->messages[m].processor;
        }
    }
    std::lock_guard<PortMutex> g(port().mu);
    // The new set replaces the earlier one, so a request with Flags 0 turns off everything
    // accepted before.
    a->perf_flags_accepted = wanted;
    return STOR_STATUS_SUCCESS;
}

// ---- registry ------------------------------------------------------------------------------------------------

extern "C" PUCHAR StorPortAllocateRegistryBuffer(PVOID HwDeviceExtension, PULONG Length)
{
    // A null or zero length is refused, so a caller must set *Length to the size it wants before
    // the call.
    Adapter* a = adapter_checked(HwDeviceExtension, "StorPortAllocateRegistryBuffer");
    if (a == nullptr || Length == nullptr || *Length == 0)
        return nullptr;
    void* p = std::calloc(1, *Length);
    std::lock_guard<PortMutex> g(port().mu);
    // The size is recorded under the buffer's address. The read, write and free routines use this
    // record to recognise the buffer and to check lengths against it.
    port().registry_buffers[uintptr_t(p)] = *Length;
    return static_cast<PUCHAR>(p);
}

extern "C" void StorPortFreeRegistryBuffer(PVOID HwDeviceExtension, PUCHAR Buffer)
{
    (void)HwDeviceExtension;
    {
        std::lock_guard<PortMutex> g(port().mu);
        // The record is erased before the memory is released. The other way round, a parallel
        // allocation could receive the same address and record it, and this erase would then
        // remove the new buffer's entry. Freeing a buffer twice finds no record the second time,
        // and is reported instead of reaching free.
        if (port().registry_buffers.erase(uintptr_t(Buffer)) == 0) {
            report(sfmt("StorPortFreeRegistryBuffer: %p is no registry buffer", static_cast<void*>(Buffer)));
            return;
        }
    }
    std::free(Buffer);
}

namespace {

// Shared check of the read and write routines. Buffer must be the exact address that was handed
// out, since a pointer into the middle of a buffer has no record. Length may be smaller than the
// allocation but not larger.
bool registry_buffer_ok(PUCHAR Buffer, ULONG Length, const char* routine)
{
    std::lock_guard<PortMutex> g(port().mu);
    auto it = port().registry_buffers.find(uintptr_t(Buffer));
    if (it == port().registry_buffers.end()) {
        report(sfmt("%s: the buffer does not come from StorPortAllocateRegistryBuffer", routine));
        return false;
    }
    if (Length > it->second) {
        report(sfmt("%s: length %u beyond the registry buffer's %zu bytes", routine, Length, it->second));
        return false;
    }
    return true;
}

}  // namespace

extern "C" BOOLEAN StorPortRegistryRead(PVOID HwDeviceExtension, PUCHAR ValueName, ULONG Global, ULONG Type,
                                        PUCHAR Buffer, PULONG BufferLength)
{
    Adapter* a = adapter_checked(HwDeviceExtension, "StorPortRegistryRead");
    if (a == nullptr || ValueName == nullptr || Buffer == nullptr || BufferLength == nullptr)
        return FALSE;
    // On entry *BufferLength is the room the caller offers. It may be less than the allocated
    // size.
    if (!registry_buffer_ok(Buffer, *BufferLength, "StorPortRegistryRead"))
        return FALSE;
    std::string name(reinterpret_cast<const char*>(ValueName));
    uint32_t type;
    std::vector<uint8_t> data;
    if (!registry_value(name, &type, &data, Global != 0))
        return FALSE;
    // A value of another type counts as a failed read. Buffer and *BufferLength stay as they were,
    // so this looks the same to the caller as a missing value.
    if (type != Type)
        return FALSE;
    // Only this failure changes *BufferLength, which then holds the size needed: reading an 8-byte
    // value with room for 4 returns FALSE and 8, and the caller can try again with a larger
    // buffer. Nothing is copied in part.
    if (data.size() > *BufferLength) {
        *BufferLength = ULONG(data.size());
        return FALSE;
    }
    std::memcpy(Buffer, data.data(), data.size());
    *BufferLength = ULONG(data.size());
    return TRUE;
}

extern "C" BOOLEAN StorPortRegistryWrite(PVOID HwDeviceExtension, PUCHAR ValueName, ULONG Global, ULONG Type,
                                         PUCHAR Buffer, ULONG BufferLength)
{
    Adapter* a = adapter_checked(HwDeviceExtension, "StorPortRegistryWrite");
    if (a == nullptr || ValueName == nullptr || Buffer == nullptr)
        return FALSE;
    if (!registry_buffer_ok(Buffer, BufferLength, "StorPortRegistryWrite"))
        return FALSE;
    // The bytes are copied into a vector of their own, so the caller may reuse or free the buffer
    // right after the call. The type is stored as given, without checking that the length suits
    // it.
    set_registry_value(reinterpret_cast<const char*>(ValueName), Type, std::vector<uint8_t>(Buffer, Buffer + BufferLength),
                       Global != 0);
    return TRUE;
}

// ---- time and the error log ------------------------------------------------------------------------------------

extern "C" void StorPortStallExecution(ULONG Delay) { KeStallExecutionProcessor(Delay); }

extern "C" void StorPortQuerySystemTime(PLARGE_INTEGER CurrentTime) { KeQuerySystemTime(CurrentTime); }

extern "C" ULONG StorPortQueryTickCount(PVOID HwDeviceExtension, PLARGE_INTEGER TickCount)
{
    (void)HwDeviceExtension;
    KeQueryTickCount(TickCount);
    return STOR_STATUS_SUCCESS;
}

extern "C" void StorPortLogError(PVOID HwDeviceExtension, PSCSI_REQUEST_BLOCK Srb, UCHAR PathId, UCHAR TargetId,
                                 UCHAR Lun, ULONG ErrorCode, ULONG UniqueId)
{
    Adapter* a = adapter_checked(HwDeviceExtension, "StorPortLogError");
    // The entry records only whether a request was given, not its pointer, so it does not depend
    // on how long the request lives. It is added even when adapter_checked yields no adapter.
    LoggedError e{a, Srb != nullptr, PathId, TargetId, Lun, ErrorCode, UniqueId, sim::now()};
    sim::trace_event(sfmt("storport: error log 0x%x unique 0x%x", ErrorCode, UniqueId));
    std::lock_guard<PortMutex> g(port().mu);
    port().errors.push_back(e);
}

// ---- extended timers -------------------------------------------------------------------------------------------

extern "C" ULONG StorPortInitializeTimer(PVOID HwDeviceExtension, PVOID* TimerHandle)
{
    Adapter* a = adapter_checked(HwDeviceExtension, "StorPortInitializeTimer");
    if (a == nullptr || TimerHandle == nullptr)
        return STOR_STATUS_INVALID_PARAMETER;
    auto* t = new ExtTimer;
    // The timer points back to its adapter because the expiry DPC gets only the timer as context,
    // yet needs the adapter's stopped flag and device extension.
    t->adapter = a;
    KeInitializeTimer(&t->timer);
    KeInitializeDpc(&t->dpc, ext_timer_dpc, t);
    // A second DPC is kept just for arming, so that a request at device IRQL can be queued
    // independently of a pending expiry.
    KeInitializeDpc(&t->arm_dpc, ext_timer_arm_dpc, t);
    {
        std::lock_guard<PortMutex> g(port().mu);
        // The timer enters the adapter's list only once it is fully set up, since from then on
        // timer_of can find it. The handle returned to the miniport is the object's own address.
        a->ext_timers.push_back(t);
    }
    *TimerHandle = t;
    return STOR_STATUS_SUCCESS;
}

// Arms the timer, replaces a pending request, or cancels it when the callback is null or the value
// is 0. TolerableDelay has no effect here: the timer is set for the exact value.
extern "C" ULONG StorPortRequestTimer(PVOID HwDeviceExtension, PVOID TimerHandle, PHW_TIMER_EX TimerCallback,
                                      PVOID CallbackContext, ULONGLONG TimerValue, ULONGLONG TolerableDelay)
{
    (void)TolerableDelay;
    Adapter* a = adapter_checked(HwDeviceExtension, "StorPortRequestTimer");
    if (a == nullptr)
        return STOR_STATUS_INVALID_PARAMETER;
    ExtTimer* t = timer_of(a, TimerHandle);
    if (t == nullptr) {
        report(sfmt("StorPortRequestTimer: %p is no timer of the adapter", TimerHandle));
        return STOR_STATUS_INVALID_PARAMETER;
    }
    {
        std::lock_guard<PortMutex> g(port().mu);
        // TimerValue is in microseconds and the simulated clock counts units of 100 ns, hence the
        // factor of 10: 1000 becomes 10000 units, or 1 ms. These fields are written before the
        // kernel timer is set, so an expiry still queued from an earlier request sees the later
        // due time and does not call back.
        t->due = sim::now() + TimerValue * 10;
        t->callback = TimerCallback;
        t->context = CallbackContext;
        // The same condition as the cancel branch below. Clearing armed here is what stops an
        // expiry or arming DPC that is already queued, which cancelling the kernel timer would not
        // do.
        t->armed = TimerCallback != nullptr && TimerValue != 0;
    }
    if (TimerCallback == nullptr || TimerValue == 0) {
        KeCancelTimer(&t->timer);
        return STOR_STATUS_SUCCESS;
    }
    if (KeGetCurrentIrql() > DISPATCH_LEVEL) {
        // If the DPC is still queued from an earlier request, inserting it again does nothing, and
        // nothing is lost: it reads the due time when it runs and so arms the timer for the latest
        // request.
        KeInsertQueueDpc(&t->arm_dpc, nullptr, nullptr);
        return STOR_STATUS_SUCCESS;
    }
    LARGE_INTEGER due;
    due.QuadPart = -LONGLONG(TimerValue * 10);
    // Setting a timer that is already pending replaces its due time, so no cancel is needed first.
    KeSetTimer(&t->timer, due, &t->dpc);
    return STOR_STATUS_SUCCESS;
}

extern "C" ULONG StorPortFreeTimer(PVOID HwDeviceExtension, PVOID TimerHandle)
{
    Adapter* a = adapter_checked(HwDeviceExtension, "StorPortFreeTimer");
    if (a == nullptr)
        return STOR_STATUS_INVALID_PARAMETER;
    // Finding the timer, unlinking it and marking it freed happen under one hold of the lock, so
    // of two parallel calls with the same handle just one succeeds and the other is reported.
    ExtTimer* t = nullptr;
    {
        std::lock_guard<PortMutex> g(port().mu);
        for (auto it = a->ext_timers.begin(); it != a->ext_timers.end(); ++it) {
            if (*it == TimerHandle) {
                t = *it;
                a->ext_timers.erase(it);
                // A DPC that has already left the queue can still hold this pointer. The flag
                // makes it return early, and retired_timers keeps the object alive for it until
                // free_ext_timers runs.
                t->freed = true;
                a->retired_timers.push_back(t);
                break;
            }
        }
    }
    if (t == nullptr) {
        report(sfmt("StorPortFreeTimer: %p is no timer of the adapter", TimerHandle));
        return STOR_STATUS_INVALID_PARAMETER;
    }
    // The timer is cancelled before its DPC is removed, otherwise it could expire in between and
    // queue the DPC again. The call does not wait for a callback that is already running.
    KeCancelTimer(&t->timer);
    KeRemoveQueueDpc(&t->dpc);
    KeRemoveQueueDpc(&t->arm_dpc);
    return STOR_STATUS_SUCCESS;
}

// ---- runtime power and ACPI methods, scripted ------------------------------------------------------------

namespace sim::storport {
namespace {
// Guards both the script and the log below. It is separate from the port lock, so the power
// functions do not contend with timers or registry calls.
std::mutex g_power_mu;
PowerScript g_power_script;
PowerLog g_power_log;

// Yields 0xFF for a null address or one that is not of the bus-target-LUN type, so the log entry
// is still written when there is no path to name.
uint8_t address_path(const void* address)
{
    if (address == nullptr)
        return 0xFF;
    auto* a = static_cast<const STOR_ADDR_BTL8*>(address);
    return a->Type == STOR_ADDRESS_TYPE_BTL8 ? a->Path : 0xFF;
}

// Answers a _DSM call from the script: it extracts the function index from the input buffer, logs
// the call and copies out the scripted output. Other methods and inputs too short for the header
// are refused before anything is logged.
ULONG invoke_acpi(ULONG method, const uint8_t* in, ULONG in_bytes, uint8_t* out, ULONG out_bytes, PULONG returned)
{
    // Set to 0 at the start so that each failure below leaves a returned length of 0.
    if (returned != nullptr)
        *returned = 0;
    // ACPI_EVAL_INPUT_BUFFER_COMPLEX: signature, method name, size, argument count, then the arguments
    // (type, data length, data). The _DSM function index is the third argument.
    if (method != ACPI_METHOD_NAME('_', 'D', 'S', 'M') || in == nullptr || in_bytes < 16)
        return STOR_STATUS_NOT_IMPLEMENTED;
    // This value stays when the buffer ends before the third argument or that argument has fewer
    // than 4 bytes. The call is then logged and looked up under UINT32_MAX.
    uint32_t function = UINT32_MAX;
    ULONG at = 16;
    for (int arg = 0; arg < 3 && at + 4 <= in_bytes; arg++) {
        // The length is a little-endian 16-bit number behind the 2-byte type. The loop condition
        // guarantees that these 4 header bytes lie inside the buffer.
        uint16_t len = uint16_t(in[at + 2] | in[at + 3] << 8);
        if (arg == 2 && len >= 4 && at + 8 <= in_bytes)
            function = uint32_t(in[at + 4]) | uint32_t(in[at + 5]) << 8 | uint32_t(in[at + 6]) << 16 |
                       uint32_t(in[at + 7]) << 24;
        // An argument takes its 4-byte header plus at least 4 bytes of data, even if its length is
        // smaller. With a 16-byte UUID and a 4-byte revision the offsets run 16, 36, 44, and the
        // function index is read from bytes 48 to 51.
        at += 4 + (len < 4 ? 4 : len);
    }
    std::lock_guard<std::mutex> g(g_power_mu);
    // Logged before the script is consulted, so a test also sees calls that the script does not
    // answer or answers with an error.
    g_power_log.dsm_functions.push_back(function);
    g_power_log.dsm_inputs.emplace_back(in, in + in_bytes);
    auto it = g_power_script.dsm.find(function);
    if (it == g_power_script.dsm.end())
        return STOR_STATUS_NOT_IMPLEMENTED;
    if (it->second.status != STOR_STATUS_SUCCESS)
        return it->second.status;
    ULONG n = ULONG(it->second.output.size());
    // A missing output buffer is treated like a short one, even when the scripted output is empty.
    // The size needed is not passed back.
    if (out == nullptr || n > out_bytes)
        return STOR_STATUS_BUFFER_TOO_SMALL;
    std::memcpy(out, it->second.output.data(), n);
    if (returned != nullptr)
        *returned = n;
    return STOR_STATUS_SUCCESS;
}
}  // namespace

// Installs the script and empties the log under one lock, so the log holds only what happened
// since this script came into force. It should be set before the driver activity that a test wants
// to check.
void set_power_script(const PowerScript& script)
{
    std::lock_guard<std::mutex> g(g_power_mu);
    g_power_script = script;
    g_power_log = PowerLog{};
}

// Returns a copy taken under the lock, so a test can examine it while the driver goes on adding
// entries.
PowerLog power_log()
{
    std::lock_guard<std::mutex> g(g_power_mu);
    return g_power_log;
}

void record_state_change(uint8_t path)
{
    std::lock_guard<std::mutex> g(g_power_mu);
    g_power_log.state_changes.push_back(path);
}

void record_async_notification(uint8_t path, uint32_t flags)
{
    std::lock_guard<std::mutex> g(g_power_mu);
    g_power_log.async_notifications.push_back({path, flags});
}

}  // namespace sim::storport

// ---- the extended-function entry point ----------------------------------------------------------------------

namespace {

// Pool, contiguous memory and the data buffer of a request.
ULONG extended_memory(STORPORT_FUNCTION_CODE FunctionCode, PVOID HwDeviceExtension, va_list* ap)
{
    ULONG status = STOR_STATUS_NOT_IMPLEMENTED;
    switch (FunctionCode) {
    case ExtFunctionAllocatePool: {
        // Each argument is read in a statement of its own. Several va_arg reads inside one call
        // would have no fixed order, and the values could be swapped. The list comes in by
        // pointer, so the reads advance the caller's own va_list.
        ULONG bytes = va_arg(*ap, ULONG);
        ULONG tag = va_arg(*ap, ULONG);
        auto** out = va_arg(*ap, PVOID*);
        status = StorPortAllocatePool(HwDeviceExtension, bytes, tag, out);
        break;
    }
    case ExtFunctionFreePool: {
        void* p = va_arg(*ap, void*);
        status = StorPortFreePool(HwDeviceExtension, p);
        break;
    }
    case ExtFunctionAllocateContiguousMemorySpecifyCacheNode: {
        SIZE_T bytes = va_arg(*ap, SIZE_T);
        PHYSICAL_ADDRESS low = va_arg(*ap, PHYSICAL_ADDRESS);
        PHYSICAL_ADDRESS high = va_arg(*ap, PHYSICAL_ADDRESS);
        PHYSICAL_ADDRESS boundary = va_arg(*ap, PHYSICAL_ADDRESS);
        // The enumeration is fetched as int and converted back. The types read here must match
        // what callers pass through the ellipsis, as a mismatch in size would also spoil the
        // arguments behind it.
        auto cache = MEMORY_CACHING_TYPE(va_arg(*ap, int));
        NODE_REQUIREMENT node = va_arg(*ap, ULONG);
        auto** out = va_arg(*ap, PVOID*);
        status = StorPortAllocateContiguousMemorySpecifyCacheNode(HwDeviceExtension, bytes, low, high, boundary, cache,
                                                                  node, out);
        break;
    }
    case ExtFunctionFreeContiguousMemorySpecifyCache: {
        void* p = va_arg(*ap, void*);
        SIZE_T bytes = va_arg(*ap, SIZE_T);
        auto cache = MEMORY_CACHING_TYPE(va_arg(*ap, int));
        status = StorPortFreeContiguousMemorySpecifyCache(HwDeviceExtension, p, bytes, cache);
        break;
    }
    case ExtFunctionGetSystemAddress: {
        auto srb = va_arg(*ap, PSCSI_REQUEST_BLOCK);
        status = StorPortGetSystemAddress(HwDeviceExtension, srb, va_arg(*ap, PVOID*));
        break;
    }
    case ExtFunctionGetOriginalMdl: {
        auto srb = va_arg(*ap, PSCSI_REQUEST_BLOCK);
        status = StorPortGetOriginalMdl(HwDeviceExtension, srb, va_arg(*ap, PVOID*));
        break;
    }
    default:
        break;
    }
    return status;
}

// Processors, groups and NUMA nodes.
ULONG extended_topology(STORPORT_FUNCTION_CODE FunctionCode, PVOID HwDeviceExtension, va_list* ap)
{
    ULONG status = STOR_STATUS_NOT_IMPLEMENTED;
    switch (FunctionCode) {
    case ExtFunctionGetCurrentProcessorNumber:
        status = StorPortGetCurrentProcessorNumber(HwDeviceExtension, va_arg(*ap, PPROCESSOR_NUMBER));
        break;
    case ExtFunctionGetActiveGroupCount:
        status = StorPortGetActiveGroupCount(HwDeviceExtension, va_arg(*ap, PUSHORT));
        break;
    case ExtFunctionGetGroupAffinity: {
        // A USHORT passed through an ellipsis is promoted to int, so it has to be read as int and
        // narrowed afterwards.
        auto group = USHORT(va_arg(*ap, int));
        status = StorPortGetGroupAffinity(HwDeviceExtension, group, va_arg(*ap, PKAFFINITY));
        break;
    }
    case ExtFunctionGetActiveNodeCount:
        status = StorPortGetActiveNodeCount(HwDeviceExtension, va_arg(*ap, PULONG));
        break;
    case ExtFunctionGetNodeAffinity: {
        // The node number is read first, in its own statement. Only one va_arg then remains inside
        // the call, so the order is settled.
        ULONG node = va_arg(*ap, ULONG);
        status = StorPortGetNodeAffinity(HwDeviceExtension, node, va_arg(*ap, PGROUP_AFFINITY));
        break;
    }
    case ExtFunctionGetHighestNodeNumber:
        status = StorPortGetHighestNodeNumber(HwDeviceExtension, va_arg(*ap, PULONG));
        break;
    default:
        break;
    }
    return status;
}

// The extended timers.
ULONG extended_timer(STORPORT_FUNCTION_CODE FunctionCode, PVOID HwDeviceExtension, va_list* ap)
{
    ULONG status = STOR_STATUS_NOT_IMPLEMENTED;
    switch (FunctionCode) {
    case ExtFunctionInitializeTimer:
        status = StorPortInitializeTimer(HwDeviceExtension, va_arg(*ap, PVOID*));
        break;
    case ExtFunctionRequestTimer: {
        void* handle = va_arg(*ap, void*);
        auto cb = va_arg(*ap, PHW_TIMER_EX);
        void* ctx = va_arg(*ap, void*);
        // Both times are 64 bits wide and a caller must pass them as such: a plain int literal
        // would not match the type read here. The tolerance is taken off the list although the
        // timer ignores it.
        ULONGLONG value = va_arg(*ap, ULONGLONG);
        ULONGLONG tolerance = va_arg(*ap, ULONGLONG);
        status = StorPortRequestTimer(HwDeviceExtension, handle, cb, ctx, value, tolerance);
        break;
    }
    case ExtFunctionFreeTimer:
        status = StorPortFreeTimer(HwDeviceExtension, va_arg(*ap, void*));
        break;
    default:
        break;
    }
    return status;
}

// Message-signalled interrupts, their locks, performance options and the performance counter.
ULONG extended_interrupt(STORPORT_FUNCTION_CODE FunctionCode, PVOID HwDeviceExtension, va_list* ap)
{
    ULONG status = STOR_STATUS_NOT_IMPLEMENTED;
    switch (FunctionCode) {
    case ExtFunctionGetMessageInterruptInformation: {
        ULONG m = va_arg(*ap, ULONG);
        auto* info = va_arg(*ap, PMESSAGE_INTERRUPT_INFORMATION);
        status = StorPortGetMSIInfo(HwDeviceExtension, m, info);
        break;
    }
    case ExtFunctionInitializePerformanceOptimizations: {
        // BOOLEAN is an 8-bit type and arrives promoted to int, like the group number in
        // extended_topology.
        BOOLEAN query = BOOLEAN(va_arg(*ap, int));
        auto* data = va_arg(*ap, PPERF_CONFIGURATION_DATA);
        status = StorPortInitializePerfOpts(HwDeviceExtension, query, data);
        break;
    }
    case ExtFunctionAcquireMSISpinLock: {
        ULONG m = va_arg(*ap, ULONG);
        StorPortAcquireMSISpinLock(HwDeviceExtension, m, va_arg(*ap, PULONG));
        // The lock routines return no status, so reaching this point counts as success.
        status = STOR_STATUS_SUCCESS;
        break;
    }
    case ExtFunctionReleaseMSISpinLock: {
        ULONG m = va_arg(*ap, ULONG);
        StorPortReleaseMSISpinLock(HwDeviceExtension, m, va_arg(*ap, ULONG));
        status = STOR_STATUS_SUCCESS;
        break;
    }
    case ExtFunctionQueryPerformanceCounter: {
        auto* frequency = va_arg(*ap, PLARGE_INTEGER);
        auto* counter = va_arg(*ap, PLARGE_INTEGER);
        // The counter is the required output and is checked before it is written. The frequency
        // pointer may be null, which KeQueryPerformanceCounter accepts.
        if (counter == nullptr) {
            status = STOR_STATUS_INVALID_PARAMETER;
            break;
        }
        *counter = KeQueryPerformanceCounter(frequency);
        status = STOR_STATUS_SUCCESS;
        break;
    }
    default:
        break;
    }
    return status;
}

}  // namespace

// Runtime power (PoFx), ACPI methods and unit attributes: answered from the test's script and logged.
ULONG extended_power(STORPORT_FUNCTION_CODE FunctionCode, PVOID HwDeviceExtension, va_list* ap)
{
    (void)HwDeviceExtension;
    ULONG status = STOR_STATUS_NOT_IMPLEMENTED;
    switch (FunctionCode) {
    case ExtFunctionInitializePoFxPower: {
        (void)va_arg(*ap, void*);
        auto* device = va_arg(*ap, PSTOR_POFX_DEVICE);
        auto* d3cold = va_arg(*ap, PBOOLEAN);
        if (d3cold != nullptr)
            *d3cold = FALSE;
        std::lock_guard<std::mutex> g(g_power_mu);
        // Each registration is counted, also one without a device. In that case last_device keeps
        // the contents of the previous registration.
        g_power_log.registrations++;
        if (device != nullptr)
            g_power_log.last_device.assign(reinterpret_cast<uint8_t*>(device),
                                           reinterpret_cast<uint8_t*>(device) + device->Size +
                                               device->ComponentCount * sizeof(STOR_POFX_COMPONENT));
        status = g_power_script.register_status;
        break;
    }
    case ExtFunctionPoFxActivateComponent:
    case ExtFunctionPoFxIdleComponent: {
        std::lock_guard<std::mutex> g(g_power_mu);
        // Only activation can be made to fail by the script. Going idle succeeds each time, and
        // both are counted.
        if (FunctionCode == ExtFunctionPoFxActivateComponent) {
            g_power_log.activations++;
            status = g_power_script.activate_status;
        } else {
            g_power_log.idles++;
            status = STOR_STATUS_SUCCESS;
        }
        break;
    }
    case ExtFunctionInvokeAcpiMethod: {
        (void)va_arg(*ap, void*);
        ULONG method = va_arg(*ap, ULONG);
        auto* in = va_arg(*ap, uint8_t*);
        ULONG in_bytes = va_arg(*ap, ULONG);
        auto* out = va_arg(*ap, uint8_t*);
        ULONG out_bytes = va_arg(*ap, ULONG);
        auto* returned = va_arg(*ap, PULONG);
        // The first argument was read only to move the list on to the method name. The rest is
        // passed on unchanged, and invoke_acpi takes the power lock itself, so it is not held
        // here.
        status = invoke_acpi(method, in, in_bytes, out, out_bytes, returned);
        break;
    }
    case ExtFunctionSetUnitAttributes: {
        void* address = va_arg(*ap, void*);
        STOR_UNIT_ATTRIBUTES attributes = va_arg(*ap, STOR_UNIT_ATTRIBUTES);
        uint32_t bits;
        // The attributes are logged as their raw 32 bits, so a test compares the whole word rather
        // than single fields.
        std::memcpy(&bits, &attributes, sizeof bits);
        std::lock_guard<std::mutex> g(g_power_mu);
        g_power_log.unit_attributes.push_back({address_path(address), bits});
        status = STOR_STATUS_SUCCESS;
        break;
    }
    default:
        break;
    }
    return status;
}

// Sorts the function codes into groups and lets one helper read the variable arguments, because
// only the code tells their number and types. A new function needs a case both here and in its
// helper: if either is missing, the call ends as STOR_STATUS_NOT_IMPLEMENTED.
extern "C" ULONG StorPortExtendedFunction(STORPORT_FUNCTION_CODE FunctionCode, PVOID HwDeviceExtension, ...)
{
    va_list ap;
    va_start(ap, HwDeviceExtension);
    ULONG status = STOR_STATUS_NOT_IMPLEMENTED;
    switch (FunctionCode) {
    case ExtFunctionAllocatePool:
    case ExtFunctionFreePool:
    case ExtFunctionAllocateContiguousMemorySpecifyCacheNode:
    case ExtFunctionFreeContiguousMemorySpecifyCache:
    case ExtFunctionGetSystemAddress:
    case ExtFunctionGetOriginalMdl:
        status = extended_memory(FunctionCode, HwDeviceExtension, &ap);
        break;
    case ExtFunctionGetCurrentProcessorNumber:
    case ExtFunctionGetActiveGroupCount:
    case ExtFunctionGetGroupAffinity:
    case ExtFunctionGetActiveNodeCount:
    case ExtFunctionGetNodeAffinity:
    case ExtFunctionGetHighestNodeNumber:
        status = extended_topology(FunctionCode, HwDeviceExtension, &ap);
        break;
    case ExtFunctionInitializeTimer:
    case ExtFunctionRequestTimer:
    case ExtFunctionFreeTimer:
        status = extended_timer(FunctionCode, HwDeviceExtension, &ap);
        break;
    case ExtFunctionGetMessageInterruptInformation:
    case ExtFunctionInitializePerformanceOptimizations:
    case ExtFunctionAcquireMSISpinLock:
    case ExtFunctionReleaseMSISpinLock:
    case ExtFunctionQueryPerformanceCounter:
        status = extended_interrupt(FunctionCode, HwDeviceExtension, &ap);
        break;
    case ExtFunctionInitializePoFxPower:
    case ExtFunctionPoFxActivateComponent:
    case ExtFunctionPoFxIdleComponent:
    case ExtFunctionInvokeAcpiMethod:
    case ExtFunctionSetUnitAttributes:
        status = extended_power(FunctionCode, HwDeviceExtension, &ap);
        break;
    default:
        break;  // not offered by this platform: STOR_STATUS_NOT_IMPLEMENTED
    }
    // Every branch of the switch leads here, since the helpers hand back a status and the cases
    // end in break. Returning early from a case would skip the va_end that va_start requires.
    va_end(ap);
    return status;
}

// The adapter's device objects: StorPort's own device for it on the bus device of its PCI function.
extern "C" ULONG StorPortGetDeviceObjects(PVOID HwDeviceExtension, PVOID* AdapterDeviceObject, PVOID* PhysicalDeviceObject,
                                         PVOID* LowerDeviceObject)
{
    if (HwDeviceExtension == nullptr)
        return STOR_STATUS_INVALID_PARAMETER;
    // Both start as null, so a lookup that fills in neither gives the caller null pointers rather
    // than stale ones.
    PDEVICE_OBJECT fdo = nullptr;
    PDEVICE_OBJECT pdo = nullptr;
    sim::adapter_devices(HwDeviceExtension, "\\Driver\\virtstor", &fdo, &pdo);
    if (AdapterDeviceObject != nullptr) *AdapterDeviceObject = fdo;
    if (PhysicalDeviceObject != nullptr) *PhysicalDeviceObject = pdo;
    // The lower device is the same object as the physical one: no other driver sits between the
    // adapter's device and the bus device. Each of the three outputs may be null if the caller
    // does not want it.
    if (LowerDeviceObject != nullptr) *LowerDeviceObject = pdo;
    return STOR_STATUS_SUCCESS;
}
