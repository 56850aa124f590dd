// The simulated StorPort: registration, the adapter lifecycle, adapter control, notifications, locks,
// DPCs and flow control.
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>

#include <sys/mman.h>

#include "physmem.h"
#include "storport_internal.h"

namespace sim::storport {

// Plays the port driver's part for a storage miniport: keeps its registration, builds an adapter
// on a PCI function, calls the miniport's routines at a chosen IRQL, and answers the StorPort
// calls that come back. StorPortInitialize stores a Registration, start_adapter copies it into an
// Adapter and brings that up, stop_adapter drains it and takes it apart, and reset drops the rest.
// Miniport calls carry a device extension pointer, which adapter_checked turns into the Adapter.
// Port::mu guards the tables and timer state, io_mu the pause, busy and queue state; where both
// are held, Port::mu comes first.
Port& port()
{
    // Built on the first call, and once even if threads race for it. Being a plain pointer, it
    // gets no destructor run at exit.
    static Port* p = new Port;  // outlives every simulated thread
    return *p;
}

// Formats into a fixed buffer: text beyond 511 characters is cut off, not overrun, so long
// messages lose their tail.
std::string sfmt(const char* format, ...)
{
    char buf[512];
    va_list ap;
    va_start(ap, format);
    std::vsnprintf(buf, sizeof(buf), format, ap);
    va_end(ap);
    return buf;
}

// The trace gets the text first, so it already shows the violation in its place among the events
// when the rule is raised.
void report(const std::string& text)
{
    sim::trace_event("storport violation: " + text);
    sim::report_violation(sim::Rule::StorPort, text);
}

namespace {

// The adapters' device extensions for the lookup every StorPort routine starts with, read without
// Port::mu: a slot's adapter is stored before its key, and the key is withdrawn before the adapter
// goes. The map under Port::mu stays the authority (the table may be full).
constexpr size_t kExtensionSlots = 32;
// A null key marks a free slot. The adapter pointer means something only while the key matches,
// since withdrawing a slot leaves the pointer behind.
struct ExtensionSlot {
    std::atomic<const void*> key{nullptr};
    std::atomic<Adapter*> adapter{nullptr};
};
alignas(64) ExtensionSlot g_extension_slots[kExtensionSlots];  // read on every call: lines of its own

// Takes the first free slot; holding Port::mu keeps two publishers from choosing the same one.
// With all 32 slots taken it returns quietly, and the adapter is then found through by_extension
// under the lock.
void publish_extension(const void* extension, Adapter* a)  // Port::mu held
{
    for (auto& s : g_extension_slots)
        if (s.key.load() == nullptr) {
            // Stored the other way round, a reader could match the new key and still load the
            // adapter that had the slot before.
            s.adapter.store(a);
            s.key.store(extension);
            return;
        }
}

// Clears the key alone. A reader already past its first key check may still load the old adapter
// pointer, which is why find_adapter reads the key a second time.
void withdraw_extension(const void* extension)  // Port::mu held; nullptr: every one
{
    for (auto& s : g_extension_slots)
        if (extension == nullptr || s.key.load() == extension)
            s.key.store(nullptr);
}

}  // namespace

// Tries the slots without a lock, then the map under Port::mu. A null extension skips the slots,
// where null means free. The record returned stays allocated after stop_adapter and goes only in
// reset(), so a caller may still read its flags once the adapter has stopped.
Adapter* find_adapter(const void* device_extension)
{
    for (auto& s : g_extension_slots)
        if (device_extension != nullptr && s.key.load() == device_extension) {
            Adapter* a = s.adapter.load();
            // Between the two loads the slot may have been withdrawn and given to another
            // extension. The adapter counts only if the key still matches; otherwise the search
            // goes on and ends at the map.
            if (s.key.load() == device_extension)
                return a;
        }
    Port& P = port();
    std::lock_guard<PortMutex> g(P.mu);
    auto it = P.by_extension.find(device_extension);
    return it == P.by_extension.end() ? nullptr : it->second;
}

// The entry check of the StorPort routines: an unknown extension is reported under the calling
// routine's name and comes back as nullptr, which the caller has to handle before it touches the
// adapter.
Adapter* adapter_checked(const void* device_extension, const char* routine)
{
    Adapter* a = find_adapter(device_extension);
    if (a == nullptr)
        report(sfmt("%s: %p is not the device extension of any adapter", routine, device_extension));
    return a;
}

namespace {

// Declared ahead because init_port_objects hands these routines to KeInitializeDpc before they are
// defined.
void port_dpc_routine(PKDPC, PVOID context, PVOID, PVOID);
void cpu_completion_dpc_routine(PKDPC, PVOID context, PVOID, PVOID);
// The adapter whose timer routine this thread runs: the routine drives the controller's bring-up, which
// submits its own commands without the StartIo lock.
thread_local const Adapter* g_in_timer_of = nullptr;


void hw_timer_dpc_routine(PKDPC, PVOID context, PVOID, PVOID);
void tick_dpc_routine(PKDPC, PVOID context, PVOID, PVOID) { tick(static_cast<Adapter*>(context)); }
void pause_dpc_routine(PKDPC, PVOID context, PVOID arg, PVOID);

// Rounds up to whole 4096-byte pages: 1 gives 4096, 4096 stays as it is, 4097 gives 8192, and 0
// stays 0.
uint64_t round_page(uint64_t n) { return (n + 4095) & ~uint64_t(4095); }

// The kernel DPC passes the STOR_DPC as its context. StorPortInitializeDpc parked the miniport's
// routine and device extension in SimReserved, and here they are put back into the argument order
// a miniport DPC routine expects.
void stor_dpc_trampoline(PKDPC, PVOID context, PVOID a1, PVOID a2)
{
    auto* d = static_cast<STOR_DPC*>(context);
    auto routine = reinterpret_cast<PHW_DPC_ROUTINE>(d->SimReserved[0]);
    routine(d, reinterpret_cast<PVOID>(d->SimReserved[1]), a1, a2);
}

// Fills the access ranges from the function's BARs: the address the function reports, or one the port
// assigns (and writes back) when the BAR reads 0.
void assign_bars(Adapter* a)
{
    PCI_COMMON_CONFIG cfg{};
    a->options.function->config_read(0, &cfg, sizeof(cfg));
    uint32_t n = 0;
    // A function has six base address registers at most, so a request for more ranges is cut to
    // six.
    uint32_t max_ranges = a->reg.hw.NumberOfAccessRanges;
    if (max_ranges > 6)
        max_ranges = 6;
    for (uint32_t bar = 0; bar < 6; bar++) {
        uint64_t size = a->options.function->bar_size(bar);
        uint32_t raw = cfg.BaseAddresses[bar];
        // Bits 1 and 2 of a memory BAR hold its type; the value 2 means a 64-bit address whose
        // upper half sits in the next register. That register must not be read as a BAR of its
        // own, hence the extra step at the loop's end.
        bool is64 = ((raw >> 1) & 3) == 2;
        if (size != 0) {
            // The low four bits of a memory BAR are flags, not address.
            uint64_t base = raw & ~uint64_t(0xF);
            if (is64 && bar < 5)
                base |= uint64_t(cfg.BaseAddresses[bar + 1]) << 32;
            if (base == 0) {
                // Each adapter has a 16 MiB window and each BAR 2 MiB within it: adapter 1, BAR 2
                // gets 0xC0000000 + 0x01000000 + 0x00400000 = 0xC1400000. Neighbouring BARs stay
                // apart as long as none is larger than 2 MiB.
                base = 0xC0000000ull + uint64_t(a->index) * 0x01000000ull + uint64_t(bar) * 0x00200000ull;
                uint32_t lo = uint32_t(base) | (raw & 0xF);
                // The BARs start at configuration offset 0x10, four bytes each, so BAR 2 is at
                // 0x18. The flag bits read from the register are written back with the address.
                a->options.function->config_write(0x10 + 4 * bar, &lo, 4);
                if (is64 && bar < 5) {
                    uint32_t hi = uint32_t(base >> 32);
                    a->options.function->config_write(0x10 + 4 * (bar + 1), &hi, 4);
                }
            }
            // Kept for each BAR that has a size, even when the miniport asked for fewer ranges
            // than there are BARs.
            a->bar_base[bar] = base;
            a->bar_size[bar] = size;
            if (n < max_ranges) {
                a->ranges[n].RangeStart.QuadPart = LONGLONG(base);
                a->ranges[n].RangeLength = ULONG(size);
                a->ranges[n].RangeInMemory = TRUE;
                n++;
            }
        }
        if (is64)
            bar++;  // the upper half of a 64-bit BAR
    }
    // This is the miniport's own count capped at six, not the number filled above, so it may be
    // larger than the number of BARs the function has.
    a->config.NumberOfAccessRanges = max_ranges;
    a->config.AccessRanges = reinterpret_cast<ACCESS_RANGE(*)[]>(a->ranges);
}

// Sets the values HwFindAdapter starts from and may change. The adapter's options, registration,
// index and dump flag must be in place before the call. The BARs come last because the memset
// would wipe the access range fields.
void fill_config(Adapter* a)
{
    PORT_CONFIGURATION_INFORMATION& c = a->config;
    const HW_INITIALIZATION_DATA& hw = a->reg.hw;
    std::memset(&c, 0, sizeof(c));
    c.Length = sizeof(c);
    c.SystemIoBusNumber = a->options.bus;
    c.SlotNumber = a->options.slot;
    c.AdapterInterfaceType = hw.AdapterInterfaceType;
    c.BusInterruptLevel = kDeviceIrql;
    c.BusInterruptVector = 0x40 + a->index;
    c.InterruptMode = LevelSensitive;
    c.MaximumTransferLength = 0xFFFFFFFF;  // not set
    c.NumberOfPhysicalBreaks = 0xFFFFFFFF;
    c.DmaChannel = 0xFFFFFFFF;
    c.DmaPort = 0xFFFFFFFF;
    c.NumberOfBuses = 1;
    for (auto& id : c.InitiatorBusId)
        id = CCHAR(0xFF);
    c.Master = TRUE;
    c.Dma32BitAddresses = TRUE;
    c.MapBuffers = hw.MapBuffers;
    c.NeedPhysicalAddresses = hw.NeedPhysicalAddresses;
    c.TaggedQueuing = hw.TaggedQueuing;
    c.AutoRequestSense = hw.AutoRequestSense;
    c.MultipleRequestPerLu = hw.MultipleRequestPerLu;
    c.ReceiveEvent = hw.ReceiveEvent;
    c.MaximumNumberOfTargets = 8;
    // The request format follows what the miniport declared at registration: the flag selects the
    // extended storage request block, its absence the classic SCSI one.
    c.SrbType = (hw.SrbTypeFlags & SRB_TYPE_FLAG_STORAGE_REQUEST_BLOCK) ? SRB_TYPE_STORAGE_REQUEST_BLOCK
                                                                        : SRB_TYPE_SCSI_REQUEST_BLOCK;
    c.DeviceExtensionSize = hw.DeviceExtensionSize;
    c.SpecificLuExtensionSize = hw.SpecificLuExtensionSize;
    c.SrbExtensionSize = hw.SrbExtensionSize;
    c.Dma64BitAddresses = a->options.supports_64bit_dma ? SCSI_DMA64_SYSTEM_SUPPORTED : 0;
    c.MaximumNumberOfLogicalUnits = 8;
    c.DumpMode = a->dump ? DUMP_MODE_CRASH : 0;
    c.FeatureSupport = hw.FeatureSupport;
    c.MaxNumberOfIO = 1000;
    c.MaxIOsPerLun = 1000;
    c.InitialLunQueueDepth = 20;
    assign_bars(a);
}

// Device extensions released while unmap_freed_extensions() was on: their ranges stay reserved and
// unreadable until reset(), so a pointer kept past the adapter's release faults at its first use.
bool g_unmap_freed_extensions = false;
// Ranges made inaccessible but kept reserved. As long as they are reserved, the host cannot hand
// the same addresses to a new mapping, which would let a stale pointer read someone else's data
// without a fault.
std::vector<std::pair<void*, size_t>> g_unmapped_extensions;

// Normally the extension comes from the page allocator. With unmapping on, and no file attached to
// PhysMem, it gets a mapping of its own, which can later be protected without touching its
// neighbours. ext_block_mapped records which way was taken, because the release must match.
// Returns nullptr when mmap fails.
uint8_t* alloc_ext_block(Adapter* a)
{
    if (!g_unmap_freed_extensions || PhysMem::instance().file_attached())
        return static_cast<uint8_t*>(alloc_pages(a->ext_block_bytes, false));
    void* m = mmap(nullptr, a->ext_block_bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (m == MAP_FAILED)
        return nullptr;
    // The range has to be entered in PhysMem by hand here, and free_ext_block takes it out again
    // before the host mapping is protected or dropped.
    PhysMem::instance().map(m, a->ext_block_bytes);
    a->ext_block_mapped = true;
    return static_cast<uint8_t*>(m);
}

// Goes by how the block was allocated, not by the current switch, so turning unmapping on later
// does no harm to blocks from the page allocator. A missing block is a no-op, which lets reset()
// call this for adapters already stopped. It leaves ext_block set; the callers clear it, or a
// second call would free the block twice.
void free_ext_block(Adapter* a, bool keep_reserved)
{
    if (a->ext_block == nullptr)
        return;
    if (!a->ext_block_mapped) {
        free_pages(a->ext_block, a->ext_block_bytes);
        return;
    }
    PhysMem::instance().unmap(a->ext_block, a->ext_block_bytes);
    if (keep_reserved) {
        mprotect(a->ext_block, a->ext_block_bytes, PROT_NONE);
        g_unmapped_extensions.emplace_back(a->ext_block, a->ext_block_bytes);
    } else {
        munmap(a->ext_block, a->ext_block_bytes);
    }
}

// The lookup entries go before the block does. Otherwise the freed address could be handed to
// another adapter while it still led to this one. The Adapter record itself stays in
// Port::adapters until reset(), with a null extension.
void release_adapter_objects(Adapter* a)
{
    Port& P = port();
    free_adapter_memory(a);
    unmap_bars(a);
    {
        std::lock_guard<PortMutex> g(P.mu);
        withdraw_extension(a->device_extension);
        P.by_extension.erase(a->device_extension);
    }
    free_ext_block(a, true);
    a->ext_block = nullptr;
    a->device_extension = nullptr;
}

}  // namespace

// ---- registration ---------------------------------------------------------------------------------------

namespace {
// Selects the IRQL and locking of call_stop_control and adapter_power.
ControlIrql g_control_irql = ControlIrql::kStrict;
}  // namespace

// Compares addresses without dereferencing the argument, so a pointer left over from before a
// reset() may be passed in. A stopped adapter still counts as alive, since its record remains.
bool adapter_alive(Adapter* a)
{
    for (auto& owned : port().adapters)
        if (owned.get() == a)
            return true;
    return false;
}

// Puts the port back to its initial state without calling the miniport. Timers are deleted without
// being cancelled, so no simulated thread may still be running DPCs or miniport code. Adapter
// pointers obtained earlier are invalid afterwards.
void reset()
{
    set_power_script(PowerScript{});
    g_control_irql = ControlIrql::kStrict;
    Port& P = port();
    std::lock_guard<PortMutex> g(P.mu);
    // Memory goes; kernel objects of a machine that is gone are not touched.
    for (auto& a : P.adapters) {
        free_adapter_memory(a.get());
        unmap_bars(a.get());
        // Here the range goes back to the host at once instead of staying reserved. Blocks that
        // stop_adapter reserved earlier are given back at the end of this function.
        free_ext_block(a.get(), false);
        a->ext_block = nullptr;
        for (auto* t : a->ext_timers)
            delete t;
        a->ext_timers.clear();
        for (auto* t : a->retired_timers)
            delete t;
        a->retired_timers.clear();
        // A record's memory is released first, because a recycled record may be taken up again for
        // another request.
        auto drop = [](RequestRec* r) { release_request_memory(r), recycle_request(r); };
        // Gathers the records of each stage a request can be in: queued, held by the miniport, and
        // completed but undelivered, on the shared or a per-processor list. They are freed after
        // io_mu is dropped. A record must be on one of these lists only, or it would be freed
        // twice.
        std::vector<RequestRec*> requests;
        {
            std::lock_guard<sim::SpinningMutex> ag(a->io_mu);
            requests.assign(a->queue.begin(), a->queue.end());
            a->queue.clear();
            a->queued = 0;
            for (RequestRec* r : take_live(a.get()))
                requests.push_back(r);
            // Completed but not yet delivered.
            requests.insert(requests.end(), a->done.begin(), a->done.end());
            a->done.clear();
        }
        for (uint32_t c = 0; c < a->cpu_done_count; ++c) {
            std::lock_guard<std::mutex> cg(a->cpu_done[c].mu);
            requests.insert(requests.end(), a->cpu_done[c].done.begin(), a->cpu_done[c].done.end());
            a->cpu_done[c].done.clear();
        }
        for (RequestRec* r : requests)
            drop(r);
    }
    // Swaps the records out under the quarantine's own lock and frees them outside it, so the lock
    // is held just for the swap.
    auto drop_quarantine = [](Port::Quarantine& q) {
        std::deque<RequestRec*> records;
        {
            std::lock_guard<sim::AdaptiveMutex> qg(q.mu);
            records.swap(q.records);
        }
        for (RequestRec* r : records)
            release_request_memory(r), recycle_request(r);
    };
    drop_quarantine(P.quarantine);
    for (auto& q : P.cpu_quarantine)
        drop_quarantine(q);
    P.adapters.clear();
    withdraw_extension(nullptr);
    P.by_extension.clear();
    P.registrations.clear();
    // The keys are the buffer addresses themselves. As std::free releases them, they have to come
    // from the malloc family.
    for (auto& kv : P.registry_buffers)
        std::free(reinterpret_cast<void*>(kv.first));
    P.registry_buffers.clear();
    free_cached_blocks();
    P.errors.clear();
    for (Port::PageStripe& stripe : P.page_stripes) {
        std::lock_guard<sim::AdaptiveMutex> pg(stripe.mu);
        stripe.refs.clear();
    }
    P.next_request = 1;
    P.id_generation.fetch_add(1, std::memory_order_release);
    // Only now do the reserved extension addresses become available to the host again. The switch
    // is cleared as well, so a caller that wants faults on stale extensions must turn it on again
    // after a reset.
    for (auto& range : g_unmapped_extensions)
        munmap(range.first, range.second);
    g_unmapped_extensions.clear();
    g_unmap_freed_extensions = false;
}

// Takes effect for adapters created from now on: alloc_ext_block reads the switch when it makes
// the block, and existing blocks keep the way they were allocated.
void unmap_freed_extensions(bool on) { g_unmap_freed_extensions = on; }

// Returns a copy made under the lock, so the caller can read it while others register.
std::vector<Registration> registrations()
{
    Port& P = port();
    std::lock_guard<PortMutex> g(P.mu);
    return P.registrations;
}

}  // namespace sim::storport

using namespace sim::storport;

// Only records the miniport; its routines are first called from start_adapter. Argument1 is the
// key: a second call with the same driver object replaces the earlier entry. A null Argument1
// marks the dump registration, so there is at most one of those.
extern "C" ULONG StorPortInitialize(PVOID Argument1, PVOID Argument2, PHW_INITIALIZATION_DATA HwInitializationData,
                                    PVOID HwContext)
{
    constexpr ULONG kRevisionMismatch = 0xC0000059;  // STATUS_REVISION_MISMATCH
    // The null test comes first so that the size can be read, and the size is checked before the
    // other fields, since a different size means the fields may lie elsewhere.
    if (HwInitializationData == nullptr || HwInitializationData->HwInitializationDataSize != sizeof(HW_INITIALIZATION_DATA)) {
        report("StorPortInitialize: HW_INITIALIZATION_DATA missing or of the wrong size");
        return kRevisionMismatch;
    }
    const HW_INITIALIZATION_DATA& hw = *HwInitializationData;
    // These four are the routines the port insists on. HwAdapterControl may be absent, so its
    // callers test for it or go through control_supported.
    if (hw.HwFindAdapter == nullptr || hw.HwInitialize == nullptr || hw.HwStartIo == nullptr ||
        hw.HwResetBus == nullptr) {
        report("StorPortInitialize: a required miniport routine is missing");
        return kRevisionMismatch;
    }
    Port& P = port();
    std::lock_guard<PortMutex> g(P.mu);
    Registration r{hw, Argument1, Argument2, HwContext};
    for (auto& old : P.registrations) {
        if (old.driver_object == Argument1) {
            old = r;
            return STATUS_SUCCESS;
        }
    }
    P.registrations.push_back(r);
    sim::trace_event(Argument1 != nullptr ? "storport: miniport registered" : "storport: dump miniport registered");
    return STATUS_SUCCESS;
}

namespace sim::storport {

// ---- lifecycle --------------------------------------------------------------------------------------------

namespace {

// The adapter record of a new controller, its extension allocated and its configuration filled; nullptr
// when no registration of the wanted kind (dump or not) is there.
Adapter* new_adapter(const AdapterOptions& options)
{
    Port& P = port();
    Adapter* a = nullptr;
    {
        std::lock_guard<PortMutex> g(P.mu);
        const Registration* reg = nullptr;
        // Searches from the newest entry back, so the latest registration of the wanted kind wins.
        // A null driver object has to go with a dump start, and a real one with a normal start.
        for (auto it = P.registrations.rbegin(); it != P.registrations.rend(); ++it) {
            if ((it->driver_object == nullptr) == options.dump) {
                reg = &*it;
                break;
            }
        }
        if (reg == nullptr) {
            report(options.dump ? "start_adapter: no dump registration (DriverEntry without driver object)"
                                : "start_adapter: no miniport registered");
            return nullptr;
        }
        P.adapters.push_back(std::make_unique<Adapter>());
        a = P.adapters.back().get();
        // The index is the position in Port::adapters. Stopped adapters keep their place, so an
        // index is not given out twice before a reset(). BAR addresses and the interrupt vector
        // are derived from it.
        a->index = uint32_t(P.adapters.size() - 1);
        a->options = options;
        // A copy, so a driver that registers again later does not change the routines of an
        // adapter already made.
        a->reg = *reg;
        a->dump = options.dump;
        // A miniport that asks for no extension still gets one page, because the block's address
        // is what identifies the adapter in later calls.
        a->ext_block_bytes = round_page(a->reg.hw.DeviceExtensionSize == 0 ? 1 : a->reg.hw.DeviceExtensionSize);
    }
    a->ext_block = alloc_ext_block(a);
    a->device_extension = a->ext_block;
    {
        std::lock_guard<PortMutex> g(P.mu);
        // Has to happen before HwFindAdapter runs, because the miniport already calls StorPort
        // routines with this extension from there.
        P.by_extension[a->device_extension] = a;
        publish_extension(a->device_extension, a);
    }
    fill_config(a);
    // The string is copied into the adapter with its terminator, giving the miniport a buffer that
    // lasts. When it is empty the vector stays empty, and start_adapter passes a null pointer.
    if (!options.arguments.empty()) {
        a->argument_string.assign(options.arguments.begin(), options.arguments.end());
        a->argument_string.push_back('\0');
    }
    return a;
}

// Prepares locks, DPCs and timers without arming any. It must come before the miniport's first
// call, since the miniport may take a lock or request a timer from within it.
void init_port_objects(Adapter* a)
{
    KeInitializeSpinLock(&a->startio_lock);
    KeInitializeSpinLock(&a->interrupt_lock);
    KeInitializeDpc(&a->port_dpc, port_dpc_routine, a);
    // Per-processor completion lists exist only for a normal adapter in free-running mode.
    // Otherwise cpu_done_count keeps its initial value, and a count of zero sends completions
    // through the single port DPC.
    if (!a->dump && sim::config().mode == sim::Mode::FreeRunning) {
        a->cpu_done_count = sim::config().processors;
        a->cpu_done = std::make_unique<CpuCompletions[]>(a->cpu_done_count);
        for (uint32_t c = 0; c < a->cpu_done_count; ++c) {
            a->cpu_done[c].adapter = a;
            KeInitializeDpc(&a->cpu_done[c].dpc, cpu_completion_dpc_routine, &a->cpu_done[c]);
            // Ties each DPC to the processor whose list it drains, so completions queued for
            // processor c are delivered there.
            KeSetTargetProcessorDpc(&a->cpu_done[c].dpc, CCHAR(c));
        }
    }
    KeInitializeTimer(&a->hw_timer);
    KeInitializeDpc(&a->hw_timer_dpc, hw_timer_dpc_routine, a);
    KeInitializeTimer(&a->tick_timer);
    KeInitializeDpc(&a->tick_dpc, tick_dpc_routine, a);
    KeInitializeTimer(&a->pause_timer);
    KeInitializeDpc(&a->pause_dpc, pause_dpc_routine, a);
}

// The dump stack's buffer, of the size the miniport asked for in find-adapter.
void map_dump_region(Adapter* a)
{
    // The memory is rounded up to pages, but the miniport is told the size it asked for: a request
    // for 5000 bytes takes 8192 and reports 5000. It has to be in the configuration before
    // HwInitialize, after find-adapter has set the size.
    a->dump_region_bytes = round_page(a->config.RequestedDumpBufferSize);
    a->dump_region = static_cast<uint8_t*>(alloc_pages(a->dump_region_bytes, true));
    a->config.DumpRegion.VirtualBase = a->dump_region;
    a->config.DumpRegion.PhysicalBase.QuadPart = LONGLONG(PhysMem::instance().phys(a->dump_region));
    a->config.DumpRegion.Length = a->config.RequestedDumpBufferSize;
    std::lock_guard<PortMutex> g(port().mu);
    port().regions[uintptr_t(a->dump_region)] = a->dump_region_bytes;
}

bool run_hw_initialize(Adapter* a)
{
    sim::trace_event(sfmt("storport: adapter %u initialize", a->index));
    BOOLEAN ok;
    // The dump adapter has no interrupts connected, so there is no handler for the lock to hold
    // off, and DISPATCH_LEVEL is enough.
    if (a->dump) {
        IrqlGuard irql(DISPATCH_LEVEL);
        ok = a->reg.hw.HwInitialize(a->device_extension);
    } else {
        // HwInitialize runs at device IRQL holding the interrupt lock, as the real port calls it.
        IrqlGuard irql(kDeviceIrql);
        KeAcquireSpinLockAtDpcLevel(&a->interrupt_lock);
        ok = a->reg.hw.HwInitialize(a->device_extension);
        KeReleaseSpinLockFromDpcLevel(&a->interrupt_lock);
    }
    return ok != FALSE;
}

// Asks the miniport which control types it takes and stores the answer in a->supported. Until this
// has run the vector is empty, and control_supported answers false for each type.
void query_control_types(Adapter* a)
{
    // The list structure is followed by one flag per control type, so that many bytes are added.
    // Starting from zeros means a type the miniport does not mention counts as unsupported.
    size_t bytes = sizeof(SCSI_SUPPORTED_CONTROL_TYPE_LIST) + ScsiAdapterControlMax;
    std::vector<uint8_t> buf(bytes, 0);
    auto* list = reinterpret_cast<SCSI_SUPPORTED_CONTROL_TYPE_LIST*>(buf.data());
    list->MaxControlType = ScsiAdapterControlMax;
    a->reg.hw.HwAdapterControl(a->device_extension, ScsiQuerySupportedControlTypes, list);
    a->supported.assign(ScsiAdapterControlMax, false);
    for (uint32_t t = 0; t < ScsiAdapterControlMax; t++)
        a->supported[t] = list->SupportedTypeList[t] != FALSE;
}

}  // namespace

// Returns nullptr when a precondition fails or no fitting registration exists. When find or
// initialize fails it returns the adapter anyway, not started, so that the caller can read the
// result; stop_adapter then releases it without calling the miniport. result may be null.
Adapter* start_adapter(const AdapterOptions& options, StartResult* result)
{
    StartResult local;
    StartResult& res = result != nullptr ? *result : local;
    // Cleared before the first early return, so a reused StartResult does not show the outcome of
    // an earlier start.
    res = StartResult{};
    Port& P = port();
    if (options.function == nullptr) {
        report("start_adapter: no PCI function");
        return nullptr;
    }
    // HwFindAdapter and the passive routine run at the caller's IRQL without any change here, so
    // the caller has to be at PASSIVE_LEVEL.
    if (KeGetCurrentIrql() != PASSIVE_LEVEL) {
        report("start_adapter: must be called at PASSIVE_LEVEL");
        return nullptr;
    }
    Adapter* a = new_adapter(options);
    if (a == nullptr)
        return nullptr;
    init_port_objects(a);

    sim::trace_event(sfmt("storport: adapter %u find", a->index));
    BOOLEAN again = FALSE;
    res.find_status = a->reg.hw.HwFindAdapter(a->device_extension, a->reg.hw_context, nullptr,
                                              a->argument_string.empty() ? nullptr : a->argument_string.data(),
                                              &a->config, &again);
    if (res.find_status != SP_RETURN_FOUND)
        return a;
    if (a->dump && a->config.RequestedDumpBufferSize != 0)
        map_dump_region(a);
    // Connected after find-adapter, which may still change the configuration, and before
    // HwInitialize, in which the miniport may already let the controller interrupt.
    if (!a->dump)
        connect_interrupts(a);

    res.initialized = run_hw_initialize(a);
    // Only the interrupts need undoing here. The tick timer is not yet armed and started is still
    // false, so the remaining memory waits for stop_adapter.
    if (!res.initialized) {
        if (!a->dump)
            disconnect_interrupts(a);
        return a;
    }
    // The miniport sets this routine through StorPortEnablePassiveInitialization. It runs after
    // the interrupt lock is released and the IRQL is back down. A failure is noted in passive_ok
    // and does not end the start.
    if (!a->dump && a->passive_routine != nullptr) {
        sim::trace_event(sfmt("storport: adapter %u passive initialization", a->index));
        res.passive_ran = true;
        res.passive_ok = a->passive_routine(a->device_extension) != FALSE;
    }
    if (a->reg.hw.HwAdapterControl != nullptr)
        query_control_types(a);
    if (!a->dump) {
        LARGE_INTEGER due;
        // A negative due time is relative to now, while the period is in milliseconds: the first
        // tick comes after one second, and then one each second.
        due.QuadPart = -LONGLONG(sim::kSecond);
        KeSetTimerEx(&a->tick_timer, due, 1000, &a->tick_dpc);
    }
    {
        // Both locks are held to set started, as they are in stop_adapter when it is cleared, so a
        // holder of either one sees the flag stand still.
        std::lock_guard<PortMutex> g(P.mu);
        std::lock_guard<sim::SpinningMutex> ag(a->io_mu);
        a->started = true;
    }
    res.started = true;
    sim::trace_event(sfmt("storport: adapter %u started", a->index));
    dispatch(a);
    return a;
}

namespace {

constexpr uint64_t kPowerRequestLimit = 120 * sim::kSecond;  // a hibernation flush may take a while

// The stop as StorPort calls it: at device IRQL holding the interrupt lock (strict), or at DISPATCH_LEVEL.
void call_stop_control(Adapter* a)
{
    // A dump adapter takes this path in either mode, and the interrupt lock is not held here.
    if (g_control_irql == ControlIrql::kLenient || a->dump) {
        IrqlGuard irql(DISPATCH_LEVEL);
        a->reg.hw.HwAdapterControl(a->device_extension, ScsiStopAdapter, nullptr);
        return;
    }
    IrqlGuard irql(kDeviceIrql);
    KeAcquireSpinLockAtDpcLevel(&a->interrupt_lock);
    a->reg.hw.HwAdapterControl(a->device_extension, ScsiStopAdapter, nullptr);
    KeReleaseSpinLockFromDpcLevel(&a->interrupt_lock);
}

}  // namespace

namespace {

// The adapter's PnP request for its removal or stop; it must reach the miniport even when the adapter is
// paused or busy.
void adapter_pnp_request(Adapter* a, STOR_PNP_ACTION action)
{
    Request pnp;
    pnp.function = SRB_FUNCTION_PNP;
    pnp.pnp_action = action;
    pnp.pnp_flags = SRB_PNP_FLAGS_ADAPTER_REQUEST;
    pnp.timeout_s = 0;
    {
        std::lock_guard<sim::SpinningMutex> ag(a->io_mu);
        // Cleared first, because a paused or busy adapter would keep the request waiting in the
        // queue, and the removal with it.
        a->paused = false;
        a->busy = false;
    }
    // Waits up to 30 seconds. An id of 0 means that no completion came; this is reported, and the
    // stop goes on regardless.
    Completion c = execute(a, pnp, 30 * sim::kSecond);
    if (c.id == 0)
        report(sfmt("adapter %u: the miniport did not complete the removal request", a->index));
}

// The remove lock: waits until the miniport holds none of the port's requests (their time-outs still run).
void drain_for_removal(Adapter* a)
{
    // Looks once per millisecond and counts the intervals it asked for, not measured time. The
    // caller must be at an IRQL where a thread may wait.
    constexpr uint64_t kPoll = sim::kMillisecond;
    for (uint64_t waited = 0;; waited += kPoll) {
        {
            // The lock is dropped before the sleep, since completing a request needs it to bring
            // live_count down.
            std::lock_guard<sim::SpinningMutex> ag(a->io_mu);
            if (a->live_count == 0)
                return;
        }
        // Gives up with a report. Whatever the miniport still holds is then taken from it by
        // stop_adapter.
        if (waited >= kRemovalWaitLimit) {
            report(sfmt("adapter %u: requests still held by the miniport after the removal waited %llu s", a->index,
                        (unsigned long long)(kRemovalWaitLimit / sim::kSecond)));
            return;
        }
        LARGE_INTEGER interval;
        interval.QuadPart = -LONGLONG(kPoll);
        KeDelayExecutionThread(KernelMode, FALSE, &interval);
    }
}

}  // namespace

// Takes an adapter down in a fixed order: let requests run out, tell the miniport, stop it, mark
// the adapter stopped, silence timers, DPCs and interrupts, then answer leftovers and free memory.
// A null or already stopped adapter is ignored. One that never started skips the miniport calls.
// The drain waits, so the caller has to be at PASSIVE_LEVEL.
void stop_adapter(Adapter* a, StopKind kind)
{
    if (a == nullptr || a->stopped)
        return;
    Port& P = port();
    bool was_started = a->started;
    if (was_started && !a->dump) {
        {
            std::lock_guard<sim::SpinningMutex> ag(a->io_mu);
            a->removing = true;
        }
        // After a surprise removal the device can no longer finish what the miniport holds, so the
        // miniport is told first and can complete those requests itself. In an orderly stop the
        // requests finish first, and the miniport hears of the removal when it holds none.
        if (kind == StopKind::kSurpriseRemoval) {
            adapter_pnp_request(a, StorSurpriseRemoval);
            drain_for_removal(a);
        } else {
            drain_for_removal(a);
            adapter_pnp_request(a, kind == StopKind::kPnpStop ? StorStopDevice : StorRemoveDevice);
        }
    }
    if (was_started && control_supported(a, ScsiStopAdapter))
        call_stop_control(a);
    std::vector<RequestRec*> fail;
    {
        // Under both locks the adapter becomes stopped and loses its requests in one step. The
        // records are only gathered here; answer_no_device runs later, with the locks released.
        std::lock_guard<PortMutex> g(P.mu);
        std::lock_guard<sim::SpinningMutex> ag(a->io_mu);
        a->started = false;
        a->stopped = true;
        for (RequestRec* r : take_live(a)) {
            report(sfmt("adapter %u stopped while the miniport still held request %llu", a->index,
                        (unsigned long long)r->id));
            r->set(ReqState::Queued);  // no longer the miniport's
            fail.push_back(r);
        }
        for (auto* r : a->queue)
            fail.push_back(r);
        a->queue.clear();
        a->queued = 0;
    }
    // Timers are cancelled before their DPCs are taken off the queue, or an expiry in between
    // could queue one again. The flush further down waits for DPCs already running, which still
    // use the adapter. Freeing memory before that flush would pull it from under them.
    KeCancelTimer(&a->hw_timer);
    KeCancelTimer(&a->tick_timer);
    KeCancelTimer(&a->pause_timer);
    KeRemoveQueueDpc(&a->hw_timer_dpc);
    KeRemoveQueueDpc(&a->tick_dpc);
    KeRemoveQueueDpc(&a->pause_dpc);
    if (!a->dump)
        disconnect_interrupts(a);
    KeFlushQueuedDpcs();
    for (auto* r : fail)
        answer_no_device(r);
    free_ext_timers(a);
    check_quarantine();
    release_adapter_objects(a);
}

// Stops and restarts the controller without giving up its record, extension or interrupts, and
// without a PnP request. It returns false and changes nothing unless the adapter is a started,
// normal one whose miniport takes both control types.
bool stop_and_restart(Adapter* a)
{
    if (a == nullptr || !a->started || a->stopped || a->dump || !control_supported(a, ScsiStopAdapter) ||
        !control_supported(a, ScsiRestartAdapter))
        return false;
    {
        std::lock_guard<sim::SpinningMutex> ag(a->io_mu);
        a->removing = true;
    }
    drain_for_removal(a);
    call_stop_control(a);
    // removing is cleared and dispatch called whether or not the restart worked, and the adapter
    // stays marked started. The return value is the sole sign of a failed restart.
    const bool restarted = restart_adapter(a);
    {
        std::lock_guard<sim::SpinningMutex> ag(a->io_mu);
        a->removing = false;
    }
    dispatch(a);
    return restarted;
}

// Runs at DISPATCH_LEVEL without the interrupt lock, whatever the ControlIrql mode, unlike the
// strict form of the stop.
bool restart_adapter(Adapter* a)
{
    if (a == nullptr || !control_supported(a, ScsiRestartAdapter))
        return false;
    IrqlGuard irql(DISPATCH_LEVEL);
    return a->reg.hw.HwAdapterControl(a->device_extension, ScsiRestartAdapter, nullptr) == ScsiAdapterControlSuccess;
}

// In strict mode the miniport is called at DISPATCH_LEVEL, in lenient mode at the caller's IRQL.
// The guard's scope ends before dispatch, so the IRQL is back where it was by then. dispatch
// follows a failed call too.
bool adapter_power(Adapter* a, STOR_DEVICE_POWER_STATE state, STOR_POWER_ACTION action)
{
    if (a == nullptr || !control_supported(a, ScsiAdapterPower))
        return false;
    STOR_ADAPTER_CONTROL_POWER p{};
    p.Version = 1;
    p.Size = sizeof(p);
    p.PowerState = state;
    p.PowerAction = action;
    bool ok;
    if (g_control_irql == ControlIrql::kStrict) {
        IrqlGuard irql(DISPATCH_LEVEL);
        ok = a->reg.hw.HwAdapterControl(a->device_extension, ScsiAdapterPower, &p) == ScsiAdapterControlSuccess;
    } else {
        ok = a->reg.hw.HwAdapterControl(a->device_extension, ScsiAdapterPower, &p) == ScsiAdapterControlSuccess;
    }
    dispatch(a);
    return ok;
}

void set_control_irql(ControlIrql mode) { g_control_irql = mode; }
ControlIrql control_irql() { return g_control_irql; }

namespace {

// Sends the power request through the normal request path and waits for it. False covers two cases
// that the text in failed keeps apart: no completion within the limit, or a completion with an
// error status. failed may be null.
bool power_request(Adapter* a, STOR_DEVICE_POWER_STATE state, STOR_POWER_ACTION action, std::vector<std::string>* failed)
{
    Request q;
    q.function = SRB_FUNCTION_POWER;
    q.power_state = state;
    q.power_action = action;
    q.power_flags = SRB_POWER_FLAGS_ADAPTER_REQUEST;
    q.timeout_s = 0;
    Completion c = execute(a, q, kPowerRequestLimit);
    if (c.id == 0) {
        report(sfmt("adapter %u: the miniport did not complete the power request", a->index));
        // The enumeration has an unspecified state at 0 and D0 at 1, so one is subtracted for the
        // text: D3 has the value 4 and prints as 3.
        if (failed)
            failed->push_back(sfmt("adapter %u: the power request to D%d was not completed", a->index, int(state) - 1));
        return false;
    }
    // SRB_STATUS strips the flag bits that can accompany a status, so a success that carries a
    // flag still counts as one.
    const bool ok = SRB_STATUS(c.srb_status) == SRB_STATUS_SUCCESS;
    if (!ok && failed)
        failed->push_back(sfmt("adapter %u: the power request to D%d was answered with SRB status 0x%02x", a->index,
                               int(state) - 1, unsigned(c.srb_status)));
    return ok;
}

// Adds a reason to what adapter_power returns: a miniport that does not take the control type is
// told apart from one that failed it. A null adapter gets the second text and is printed as
// adapter 0.
bool adapter_power_step(Adapter* a, STOR_DEVICE_POWER_STATE state, STOR_POWER_ACTION action,
                        std::vector<std::string>* failed)
{
    if (adapter_power(a, state, action))
        return true;
    if (failed)
        failed->push_back(a != nullptr && !control_supported(a, ScsiAdapterPower)
                              ? sfmt("adapter %u: the miniport takes no ScsiAdapterPower", a->index)
                              : sfmt("adapter %u: ScsiAdapterPower to D%d failed", a ? a->index : 0u, int(state) - 1));
    return false;
}

}  // namespace

bool power_transition(const std::vector<Adapter*>& list, STOR_DEVICE_POWER_STATE state, STOR_POWER_ACTION action,
                      std::vector<std::string>* failed)
{
    // An adapter removed before or during the transition has no device left to power.
    auto gone = [](const Adapter* a) { return a != nullptr && a->stopped; };
    bool ok = true;
    const bool up = state == StorPowerDeviceD0;
    for (int step = 0; step < 2; ++step) {
        // For D0 up is true, so step 0 gives control and step 1 the requests. For D3 up is false:
        // step 0 compares true with false and gives the requests, step 1 compares false with false
        // and gives control. A step covers the whole list before the next begins.
        const bool control = (step == 0) == up;  // D0: adapter control first; D3: the requests first
        for (Adapter* a : list) {
            if (gone(a))
                continue;
            // ok stands on the right of && so that the call is made even after an earlier failure.
            // Written first, it would skip the remaining adapters.
            ok = (control ? adapter_power_step(a, state, action, failed) : power_request(a, state, action, failed)) && ok;
        }
    }
    return ok;
}

std::vector<bool> supported_control_types(Adapter* a) { return a == nullptr ? std::vector<bool>{} : a->supported; }

// Guards the control calls for stop, restart and power. It also answers false for a null adapter,
// a miniport without HwAdapterControl, and a type beyond the list that was queried.
bool control_supported(Adapter* a, SCSI_ADAPTER_CONTROL_TYPE type)
{
    return a != nullptr && a->reg.hw.HwAdapterControl != nullptr && uint32_t(type) < a->supported.size() &&
           a->supported[type];
}

// Gives nullptr for a stopped adapter too, since its extension has been released.
void* device_extension(Adapter* a) { return a == nullptr ? nullptr : a->device_extension; }
Adapter* adapter_of(const void* device_extension) { return find_adapter(device_extension); }
// Points into the live record, not at a copy, so a change made through it is seen by the port.
PORT_CONFIGURATION_INFORMATION* port_config(Adapter* a) { return a == nullptr ? nullptr : &a->config; }

// Includes stopped adapters, whose records remain until reset(). The pointers are valid until
// then.
std::vector<Adapter*> adapters()
{
    Port& P = port();
    std::lock_guard<PortMutex> g(P.mu);
    std::vector<Adapter*> v;
    for (auto& a : P.adapters)
        v.push_back(a.get());
    return v;
}

// Sums the adapter's counter blocks field by field, treating Counters as an array of 64-bit
// numbers. A field of another type would be summed wrongly even where the size check passes. The
// loads are relaxed and take no lock, so totals read while requests run are not one consistent
// snapshot.
Counters counters(Adapter* a)
{
    static_assert(sizeof(Counters) % sizeof(uint64_t) == 0, "Counters holds 64-bit counters only");
    Counters c;
    auto* to = reinterpret_cast<uint64_t*>(&c);
    for (const Adapter::CounterBlock& block : a->counter_blocks) {
        const auto* from = reinterpret_cast<const uint64_t*>(&block.c);
        for (size_t i = 0; i < sizeof(Counters) / sizeof(uint64_t); ++i)
            to[i] += __atomic_load_n(&from[i], __ATOMIC_RELAXED);
    }
    return c;
}

bool paused(Adapter* a)
{
    std::lock_guard<sim::SpinningMutex> g(a->io_mu);
    return a->paused;
}

bool busy(Adapter* a)
{
    std::lock_guard<sim::SpinningMutex> g(a->io_mu);
    return a->busy;
}

// Go by the return value: due is filled in either case. It is 0 after a cancel, and after the
// timer has fired it still holds the time of that expiry.
bool timer_armed(Adapter* a, uint64_t* due)
{
    Port& P = port();
    std::lock_guard<PortMutex> g(P.mu);
    if (due != nullptr)
        *due = a->hw_timer_due;
    return a->hw_timer_armed;
}

// Uses find, not the subscript operator, so asking about an unknown unit gives 0 without creating
// an entry for it.
uint32_t device_queue_depth(Adapter* a, uint8_t path, uint8_t target, uint8_t lun)
{
    std::lock_guard<sim::SpinningMutex> g(a->io_mu);
    auto it = a->units.find(UnitKey{path, target, lun});
    return it == a->units.end() ? 0 : it->second.queue_depth;
}

// The callback runs later from the port DPC with Port::mu released, once per reported path. The id
// returned is what remove_bus_change needs.
uint64_t on_bus_change(Adapter* a, std::function<void(uint8_t path)> callback)
{
    Port& P = port();
    std::lock_guard<PortMutex> g(P.mu);
    uint64_t id = a->next_callback++;
    a->bus_change_callbacks[id] = std::move(callback);
    return id;
}

// The port DPC works from its own copy of the callbacks. One that took its copy before this call
// may still invoke the callback afterwards, so what the callback refers to must outlast that.
void remove_bus_change(Adapter* a, uint64_t id)
{
    Port& P = port();
    std::lock_guard<PortMutex> g(P.mu);
    a->bus_change_callbacks.erase(id);
}

std::vector<LoggedError> logged_errors()
{
    Port& P = port();
    std::lock_guard<PortMutex> g(P.mu);
    return P.errors;
}

void clear_logged_errors()
{
    Port& P = port();
    std::lock_guard<PortMutex> g(P.mu);
    P.errors.clear();
}

// Queuing a DPC that is already queued has no effect, and none is needed, because port_dpc_routine
// takes all that has gathered by the time it runs. A dump adapter has no DPCs.
void queue_port_dpc(Adapter* a)
{
    if (a->dump)
        return;
    KeInsertQueueDpc(&a->port_dpc, nullptr, nullptr);
}

// The modulo keeps the index within the lists: with four of them, processor 5 uses list 1. Without
// per-processor lists the port DPC does the work.
void queue_completion_dpc(Adapter* a, uint32_t processor)
{
    if (a->dump)
        return;
    if (a->cpu_done_count == 0) {
        KeInsertQueueDpc(&a->port_dpc, nullptr, nullptr);
        return;
    }
    KeInsertQueueDpc(&a->cpu_done[processor % a->cpu_done_count].dpc, nullptr, nullptr);
}

namespace {

// Takes the processor's whole list at once, delivers it with the lock released, and looks again
// until the list is empty, so completions that arrive during delivery are picked up in the same
// run. dispatch then sends what the finished requests made room for.
void cpu_completion_dpc_routine(PKDPC, PVOID context, PVOID, PVOID)
{
    auto* cpu = static_cast<CpuCompletions*>(context);
    Adapter* a = cpu->adapter;
    for (;;) {
        std::vector<RequestRec*> done;
        {
            std::lock_guard<std::mutex> g(cpu->mu);
            // The first swap gives the local vector the spare buffer, the second trades it for the
            // list. The list is left empty but with room already allocated, so adding completions
            // under the lock seldom has to allocate.
            done.swap(cpu->spare);
            done.swap(cpu->done);  // done takes the list, the list the spare room
        }
        if (done.empty())
            break;
        for (auto* r : done)
            deliver_and_quarantine(r);
        // Emptied but with its capacity kept. It must be empty before it becomes the spare, which
        // later turns into the list, or delivered requests would be delivered again.
        done.clear();
        std::lock_guard<std::mutex> g(cpu->mu);
        // Keeps the larger of the two buffers, so the spare grows to the size of the biggest batch
        // seen.
        if (cpu->spare.capacity() < done.capacity())
            cpu->spare.swap(done);
    }
    dispatch(a);
}

void port_dpc_routine(PKDPC, PVOID context, PVOID, PVOID)
{
    auto* a = static_cast<Adapter*>(context);
    Port& P = port();
    // Deliveries and callbacks can bring new completions or bus changes, so it looks again after
    // each round. The bound keeps a steady stream from holding the processor in this DPC without
    // end.
    for (int round = 0; round < 1000; round++) {
        std::vector<RequestRec*> done;
        std::vector<uint8_t> paths;
        std::map<uint64_t, std::function<void(uint8_t)>> callbacks;
        {
            std::lock_guard<PortMutex> g(P.mu);
            {
                std::lock_guard<sim::SpinningMutex> ag(a->io_mu);
                done.swap(a->done);
            }
            paths.swap(a->bus_changes);
            // The callbacks are copied only when there is a change to report. Working on a copy
            // lets a callback add or remove registrations, which takes Port::mu, without upsetting
            // the loop.
            if (!paths.empty())
                callbacks = a->bus_change_callbacks;
        }
        if (done.empty() && paths.empty())
            break;
        for (auto* r : done)
            deliver_and_quarantine(r);
        for (uint8_t path : paths)
            for (auto& cb : callbacks)
                cb.second(path);
    }
    dispatch(a);
}

void hw_timer_dpc_routine(PKDPC, PVOID context, PVOID, PVOID)
{
    auto* a = static_cast<Adapter*>(context);
    Port& P = port();
    PHW_TIMER routine = nullptr;
    {
        std::lock_guard<PortMutex> g(P.mu);
        // A request replaced or cancelled after this expiry was queued does not fire. The timer runs from
        // HwInitialize on: a passive initialisation may wait for what the timer drives.
        if (!a->hw_timer_armed || sim::now() < a->hw_timer_due || a->stopped)
            return;
        // Cleared before the routine runs, because miniports usually ask for the next call from
        // inside it. Clearing it afterwards would cancel that new request.
        a->hw_timer_armed = false;
        routine = a->hw_timer_routine;
        bump(a, &Counters::timer_calls);
    }
    if (routine != nullptr) {
        // Lets submission_unlocked recognise commands that the routine submits itself. The call is
        // made with Port::mu released, since a new timer request from inside takes that lock.
        g_in_timer_of = a;
        routine(a->device_extension);
        g_in_timer_of = nullptr;
    }
}

// A resume may have come between the timer's expiry and this DPC. In that case paused is already
// false and nothing is counted or sent.
void pause_dpc_routine(PKDPC, PVOID context, PVOID, PVOID)
{
    auto* a = static_cast<Adapter*>(context);
    {
        std::lock_guard<sim::SpinningMutex> g(a->io_mu);
        if (!a->paused)
            return;
        a->paused = false;  // the pause timed out
        bump(a, &Counters::resumes);
    }
    dispatch(a);
}

// Keeps one timer per adapter: a new request replaces the earlier one, and a null routine or zero
// microseconds cancels it. The state is written before the kernel timer is set, so the DPC finds
// it complete even if the timer expires at once.
void request_timer_call(Adapter* a, PHW_TIMER routine, ULONG microseconds)
{
    Port& P = port();
    bool arm;
    {
        std::lock_guard<PortMutex> g(P.mu);
        bump(a, &Counters::timer_requests);
        arm = routine != nullptr && microseconds != 0;
        a->hw_timer_armed = arm;
        a->hw_timer_routine = routine;
        // Simulated time counts in units of 100 ns, hence the factor of ten: 500 microseconds
        // become 5000 units. hw_timer_dpc_routine compares with this time to ignore an expiry that
        // belongs to an earlier request.
        a->hw_timer_due = arm ? sim::now() + uint64_t(microseconds) * 10 : 0;
    }
    if (arm) {
        LARGE_INTEGER due;
        due.QuadPart = -LONGLONG(uint64_t(microseconds) * 10);
        KeSetTimer(&a->hw_timer, due, &a->hw_timer_dpc);
    } else {
        KeCancelTimer(&a->hw_timer);
    }
}

}  // namespace
// True when a started, normal adapter is given work by a thread that neither holds its StartIo
// lock nor runs its timer routine. Before the start is complete the answer is false, as the
// miniport then submits its own bring-up commands.
bool submission_unlocked(const Adapter* a)
{
    // The dump stack runs on one processor with nothing beside it and no StartIo lock to take.
    return a->started.load() && !a->options.dump && g_in_timer_of != a &&
           !sim::current_thread_holds(&a->startio_lock);
}

}  // namespace sim::storport

// ---- notifications -----------------------------------------------------------------------------------------

namespace {

// The notifications that stand for another StorPort routine: its arguments taken from the caller's list.
void forward_notification(SCSI_NOTIFICATION_TYPE type, PVOID HwDeviceExtension, va_list* ap)
{
    // The list comes by pointer, so reading from it also advances the caller's list, which the
    // caller still ends with va_end. Each case must read the arguments in the order and with the
    // types the miniport passed.
    switch (type) {
    case EnablePassiveInitialization: {
        auto routine = va_arg(*ap, PHW_PASSIVE_INITIALIZE_ROUTINE);
        auto* result = va_arg(*ap, PBOOLEAN);
        BOOLEAN ok = StorPortEnablePassiveInitialization(HwDeviceExtension, routine);
        if (result != nullptr)
            *result = ok;
        break;
    }
    case InitializeDpc: {
        auto* dpc = va_arg(*ap, PSTOR_DPC);
        auto routine = va_arg(*ap, PHW_DPC_ROUTINE);
        StorPortInitializeDpc(HwDeviceExtension, dpc, routine);
        break;
    }
    case IssueDpc: {
        auto* dpc = va_arg(*ap, PSTOR_DPC);
        void* a1 = va_arg(*ap, void*);
        void* a2 = va_arg(*ap, void*);
        auto* result = va_arg(*ap, PBOOLEAN);
        BOOLEAN ok = StorPortIssueDpc(HwDeviceExtension, dpc, a1, a2);
        if (result != nullptr)
            *result = ok;
        break;
    }
    case AcquireSpinLock: {
        // Read as an int, the type the small enumeration is passed as in a variable argument list.
        auto lock = STOR_SPINLOCK(va_arg(*ap, int));
        void* context = va_arg(*ap, void*);
        auto* handle = va_arg(*ap, PSTOR_LOCK_HANDLE);
        StorPortAcquireSpinLock(HwDeviceExtension, lock, context, handle);
        break;
    }
    case ReleaseSpinLock: {
        auto* handle = va_arg(*ap, PSTOR_LOCK_HANDLE);
        StorPortReleaseSpinLock(HwDeviceExtension, handle);
        break;
    }
    default:
        break;
    }
}

// Only records the change. The callbacks run later from the port DPC, outside the miniport's call
// and whatever locks it holds.
void notify_bus_change(Adapter* a, uint8_t path)
{
    {
        std::lock_guard<PortMutex> g(port().mu);
        bump(a, &Counters::bus_change);
        a->bus_changes.push_back(path);
    }
    sim::trace_event(sfmt("storport: adapter %u bus change on path %u", a->index, path));
    queue_port_dpc(a);
}

}  // namespace

// The type alone decides which arguments follow and how they are read, so a new case must match
// the documented argument types exactly. Cases leave by break, not return, so that va_end is
// reached.
extern "C" void StorPortNotification(SCSI_NOTIFICATION_TYPE NotificationType, PVOID HwDeviceExtension, ...)
{
    va_list ap;
    va_start(ap, HwDeviceExtension);
    Adapter* a = adapter_checked(HwDeviceExtension, "StorPortNotification");
    if (a == nullptr) {
        va_end(ap);
        return;
    }
    Port& P = port();
    switch (NotificationType) {
    case RequestComplete: {
        void* srb = va_arg(ap, void*);
        complete_request(a, srb);
        break;
    }
    // Nothing to do: the port sends queued requests through dispatch without being asked.
    case NextRequest:
    case NextLuRequest:
        break;
    case ResetDetected: {
        std::lock_guard<PortMutex> g(P.mu);
        bump(a, &Counters::reset_detected);
        break;
    }
    case RequestTimerCall: {
        auto routine = va_arg(ap, PHW_TIMER);
        ULONG us = va_arg(ap, ULONG);
        request_timer_call(a, routine, us);
        break;
    }
    case BusChangeDetected:
        // A UCHAR is widened to int in a variable argument list, so it has to be read as one and
        // narrowed again.
        notify_bus_change(a, uint8_t(va_arg(ap, int)));
        break;
    case QueryTickCount: {
        auto* t = va_arg(ap, PLARGE_INTEGER);
        KeQueryTickCount(t);
        break;
    }
    case EnablePassiveInitialization:
    case InitializeDpc:
    case IssueDpc:
    case AcquireSpinLock:
    case ReleaseSpinLock:
        forward_notification(NotificationType, HwDeviceExtension, &ap);
        break;
    case StateChangeDetected: {
        (void)va_arg(ap, ULONG);  // changed entity
        auto* address = va_arg(ap, PSTOR_ADDR_BTL8);
        // A report without an address is recorded under path 0xFF.
        record_state_change(address != nullptr ? address->Path : 0xFF);
        break;
    }
    case AsyncNotificationDetected: {
        // The two values after the path are not used but must still be read, or the ULONG behind
        // them would be taken from the wrong place.
        auto path = uint8_t(va_arg(ap, int));
        (void)va_arg(ap, int);
        (void)va_arg(ap, int);
        record_async_notification(path, va_arg(ap, ULONG));
        break;
    }
    case IoTargetRequestServiceTime:
    default:
        sim::trace_event(sfmt("storport: notification %d recorded", int(NotificationType)));
        break;
    }
    va_end(ap);
}

// Only stores the routine. start_adapter looks at it once, after HwInitialize has returned, so a
// later call has no effect on that start.
extern "C" BOOLEAN StorPortEnablePassiveInitialization(PVOID HwDeviceExtension,
                                                       PHW_PASSIVE_INITIALIZE_ROUTINE HwPassiveInitializeRoutine)
{
    Adapter* a = adapter_checked(HwDeviceExtension, "StorPortEnablePassiveInitialization");
    if (a == nullptr || a->dump)
        return FALSE;  // the dump stack has no passive initialisation
    a->passive_routine = HwPassiveInitializeRoutine;
    return TRUE;
}

// ---- DPCs and locks ----------------------------------------------------------------------------------------

extern "C" void StorPortInitializeDpc(PVOID HwDeviceExtension, PSTOR_DPC Dpc, PHW_DPC_ROUTINE HwDpcRoutine)
{
    // Clears the whole structure, lock and queue state included, so it must not be used on a DPC
    // that is queued or whose lock is held.
    std::memset(Dpc, 0, sizeof(*Dpc));
    KeInitializeDpc(&Dpc->Dpc, stor_dpc_trampoline, Dpc);
    KeInitializeSpinLock(&Dpc->Lock);
    // Parked for stor_dpc_trampoline. StorPortIssueDpc also takes a zero here as the sign of a DPC
    // that was not initialised, which works when the miniport's memory starts out zeroed.
    Dpc->SimReserved[0] = reinterpret_cast<ULONG_PTR>(HwDpcRoutine);
    Dpc->SimReserved[1] = reinterpret_cast<ULONG_PTR>(HwDeviceExtension);
}

// FALSE also means that the DPC was already queued; it then runs once, with the arguments of the
// earlier call. On a dump adapter the routine has finished by the time this returns.
extern "C" BOOLEAN StorPortIssueDpc(PVOID HwDeviceExtension, PSTOR_DPC Dpc, PVOID SystemArgument1,
                                    PVOID SystemArgument2)
{
    Adapter* a = adapter_checked(HwDeviceExtension, "StorPortIssueDpc");
    if (Dpc->SimReserved[0] == 0) {
        report("StorPortIssueDpc: the DPC was never initialised");
        return FALSE;
    }
    if (a != nullptr && a->dump) {
        // No DPCs in the dump stack: the routine runs at once.
        reinterpret_cast<PHW_DPC_ROUTINE>(Dpc->SimReserved[0])(Dpc, HwDeviceExtension, SystemArgument1,
                                                               SystemArgument2);
        return TRUE;
    }
    BOOLEAN queued = KeInsertQueueDpc(&Dpc->Dpc, SystemArgument1, SystemArgument2);
    if (a != nullptr) {
        if (queued)
            bump(a, &Counters::dpcs_issued);
        else
            bump(a, &Counters::dpcs_refused);
    }
    return queued;
}

namespace {

// Holding the main lock and the lock of each message keeps out all of the adapter's interrupt
// handlers. The locks are taken in one fixed order, so two callers cannot block each other. These
// calls do not raise the IRQL, so the caller must be at device level already.
void acquire_interrupt_locks(Adapter* a)
{
    KeAcquireSpinLockAtDpcLevel(&a->interrupt_lock);
    for (auto& m : a->messages)
        KeAcquireSpinLockAtDpcLevel(&m.lock);
}

// Lets go in the reverse order and leaves the IRQL to the caller.
void release_interrupt_locks(Adapter* a)
{
    for (auto it = a->messages.rbegin(); it != a->messages.rend(); ++it)
        KeReleaseSpinLockFromDpcLevel(&it->lock);
    KeReleaseSpinLockFromDpcLevel(&a->interrupt_lock);
}

}  // namespace

// The handle is zeroed first and filled only once a lock is held. After an early return its lock
// pointer is null, which makes releasing an interrupt or DPC lock through it do nothing. The
// handle must stay unchanged until the release, as the old IRQL is kept in it.
extern "C" void StorPortAcquireSpinLock(PVOID HwDeviceExtension, STOR_SPINLOCK SpinLock, PVOID LockContext,
                                        PSTOR_LOCK_HANDLE LockHandle)
{
    std::memset(LockHandle, 0, sizeof(*LockHandle));
    LockHandle->Lock = SpinLock;
    Adapter* a = adapter_checked(HwDeviceExtension, "StorPortAcquireSpinLock");
    if (a == nullptr)
        return;
    if (a->dump)
        return;  // one thread, no interrupts: the dump stack's locks do nothing
    switch (SpinLock) {
    case StartIoLock: {
        KIRQL old;
        KeAcquireSpinLock(&a->startio_lock, &old);
        LockHandle->Context.Lock = &a->startio_lock;
        LockHandle->Context.OldIrql = old;
        LockHandle->Context.SimReserved[0] = 1;  // taken by the miniport
        break;
    }
    case InterruptLock: {
        // Raises only from below device level. Called at DISPATCH_LEVEL, it goes up and the
        // release comes back down to it; called from an interrupt routine it changes nothing, and
        // the release sees the same level and leaves it alone.
        KIRQL old = KeGetCurrentIrql();
        if (old < kDeviceIrql)
            KeRaiseIrql(kDeviceIrql, &old);
        acquire_interrupt_locks(a);
        LockHandle->Context.Lock = &a->interrupt_lock;
        LockHandle->Context.OldIrql = old;
        break;
    }
    case DpcLock:
    case ThreadedDpcLock:
    case DpcLevelLock: {
        // For these three kinds the context has to be the STOR_DPC, as the lock taken is the one
        // inside it.
        auto* dpc = static_cast<PSTOR_DPC>(LockContext);
        if (dpc == nullptr) {
            report("StorPortAcquireSpinLock: DpcLock without its STOR_DPC");
            return;
        }
        KIRQL old;
        KeAcquireSpinLock(&dpc->Lock, &old);
        LockHandle->Context.Lock = &dpc->Lock;
        LockHandle->Context.OldIrql = old;
        break;
    }
    default:
        report(sfmt("StorPortAcquireSpinLock: unknown lock %d", int(SpinLock)));
        break;
    }
}

// Goes by what the handle recorded when the lock was taken. A release clears that record, so a
// second one through the same handle does nothing for interrupt and DPC locks and is reported for
// the StartIo lock.
extern "C" void StorPortReleaseSpinLock(PVOID HwDeviceExtension, PSTOR_LOCK_HANDLE LockHandle)
{
    Adapter* a = adapter_checked(HwDeviceExtension, "StorPortReleaseSpinLock");
    if (a == nullptr || a->dump)
        return;
    switch (LockHandle->Lock) {
    case StartIoLock:
        if (LockHandle->Context.SimReserved[0] != 1) {
            // Never acquired through this handle: inside HwStartIo this drops the port's own hold, and
            // start-I/O goes on without its lock.
            if (a->in_startio && !a->startio_dropped) {
                report(sfmt("adapter %u: HwStartIo released the StartIo lock it was called with; start-I/O "
                            "runs on without its lock",
                            a->index));
                // Set before the lock goes, so that a second such release during the same call is
                // reported instead of releasing the lock twice.
                a->startio_dropped = true;
                // Passing DISPATCH_LEVEL gives up the lock without lowering the IRQL, because
                // HwStartIo is still running.
                KeReleaseSpinLock(&a->startio_lock, DISPATCH_LEVEL);
            } else {
                report(sfmt("adapter %u: StartIo lock released through a handle that never acquired it", a->index));
            }
            return;
        }
        LockHandle->Context.SimReserved[0] = 0;
        KeReleaseSpinLock(&a->startio_lock, LockHandle->Context.OldIrql);
        break;
    case InterruptLock:
        if (LockHandle->Context.Lock == nullptr)
            return;
        // The locks go before the IRQL comes down. The other way round, an interrupt on this
        // processor could run its handler and spin on a lock this very thread holds.
        release_interrupt_locks(a);
        if (LockHandle->Context.OldIrql < kDeviceIrql)
            KeLowerIrql(LockHandle->Context.OldIrql);
        LockHandle->Context.Lock = nullptr;
        break;
    case DpcLock:
    case ThreadedDpcLock:
    case DpcLevelLock:
        if (LockHandle->Context.Lock == nullptr)
            return;
        KeReleaseSpinLock(static_cast<PKSPIN_LOCK>(LockHandle->Context.Lock), LockHandle->Context.OldIrql);
        LockHandle->Context.Lock = nullptr;
        break;
    default:
        break;
    }
}

// ---- flow control -------------------------------------------------------------------------------------------

extern "C" BOOLEAN StorPortPause(PVOID HwDeviceExtension, ULONG TimeOut)
{
    Adapter* a = adapter_checked(HwDeviceExtension, "StorPortPause");
    if (a == nullptr)
        return FALSE;
    {
        std::lock_guard<sim::SpinningMutex> g(a->io_mu);
        // Set before the timer is armed, so that pause_dpc_routine finds the pause even when the
        // time-out is 0 and expires at once.
        a->paused = true;
        bump(a, &Counters::pauses);
    }
    // The time-out is in seconds, with all ones meaning no limit. In that case a timer left from
    // an earlier pause is cancelled, or it would end this one too soon.
    if (TimeOut != 0xFFFFFFFF && !a->dump) {
        LARGE_INTEGER due;
        due.QuadPart = -LONGLONG(uint64_t(TimeOut) * sim::kSecond);
        KeSetTimer(&a->pause_timer, due, &a->pause_dpc);
    } else {
        KeCancelTimer(&a->pause_timer);
    }
    return TRUE;
}

// The waiting requests are sent from the port DPC, not from here, because the miniport may be
// calling from its own routines with locks held. The timer is cancelled so that it cannot cut
// short a later pause.
extern "C" BOOLEAN StorPortResume(PVOID HwDeviceExtension)
{
    Adapter* a = adapter_checked(HwDeviceExtension, "StorPortResume");
    if (a == nullptr)
        return FALSE;
    {
        std::lock_guard<sim::SpinningMutex> g(a->io_mu);
        a->paused = false;
        bump(a, &Counters::resumes);
    }
    KeCancelTimer(&a->pause_timer);
    queue_port_dpc(a);
    return TRUE;
}

// Pauses one unit by storing a deadline, with no timer behind it. All ones becomes the largest
// time value, which stands for no limit. A unit not seen before gets its entry here.
extern "C" BOOLEAN StorPortPauseDevice(PVOID HwDeviceExtension, UCHAR PathId, UCHAR TargetId, UCHAR Lun, ULONG TimeOut)
{
    Adapter* a = adapter_checked(HwDeviceExtension, "StorPortPauseDevice");
    if (a == nullptr)
        return FALSE;
    std::lock_guard<sim::SpinningMutex> g(a->io_mu);
    uint64_t until = TimeOut == 0xFFFFFFFF ? UINT64_MAX : sim::now() + uint64_t(TimeOut) * sim::kSecond;
    a->units[UnitKey{PathId, TargetId, Lun}].paused_until = until;
    return TRUE;
}

// A deadline of 0 lies in the past, so the unit is no longer paused. The DPC then lets its waiting
// requests go.
extern "C" BOOLEAN StorPortResumeDevice(PVOID HwDeviceExtension, UCHAR PathId, UCHAR TargetId, UCHAR Lun)
{
    Adapter* a = adapter_checked(HwDeviceExtension, "StorPortResumeDevice");
    if (a == nullptr)
        return FALSE;
    {
        std::lock_guard<sim::SpinningMutex> g(a->io_mu);
        a->units[UnitKey{PathId, TargetId, Lun}].paused_until = 0;
    }
    queue_port_dpc(a);
    return TRUE;
}

// Marks the whole adapter busy and keeps the number of completions the miniport wants to see
// first. StorPortReady clears both before that number is reached. No DPC is queued, since this
// call makes no room for requests.
extern "C" BOOLEAN StorPortBusy(PVOID HwDeviceExtension, ULONG RequestsToComplete)
{
    Adapter* a = adapter_checked(HwDeviceExtension, "StorPortBusy");
    if (a == nullptr)
        return FALSE;
    std::lock_guard<sim::SpinningMutex> g(a->io_mu);
    a->busy = true;
    a->busy_count = RequestsToComplete;
    bump(a, &Counters::busy);
    return TRUE;
}

// The flag is cleared before the DPC is queued, so the dispatch at its end already sees the
// adapter as ready.
extern "C" BOOLEAN StorPortReady(PVOID HwDeviceExtension)
{
    Adapter* a = adapter_checked(HwDeviceExtension, "StorPortReady");
    if (a == nullptr)
        return FALSE;
    {
        std::lock_guard<sim::SpinningMutex> g(a->io_mu);
        a->busy = false;
        a->busy_count = 0;
        bump(a, &Counters::ready);
    }
    queue_port_dpc(a);
    return TRUE;
}

// The same as StorPortBusy for a single unit: the adapter's own busy flag is left alone, so other
// units carry on.
extern "C" BOOLEAN StorPortDeviceBusy(PVOID HwDeviceExtension, UCHAR PathId, UCHAR TargetId, UCHAR Lun,
                                      ULONG RequestsToComplete)
{
    Adapter* a = adapter_checked(HwDeviceExtension, "StorPortDeviceBusy");
    if (a == nullptr)
        return FALSE;
    std::lock_guard<sim::SpinningMutex> g(a->io_mu);
    UnitState& u = a->units[UnitKey{PathId, TargetId, Lun}];
    u.busy = true;
    u.busy_count = RequestsToComplete;
    return TRUE;
}

// Clears the unit's state alone; an adapter-wide busy or pause still holds its requests back.
extern "C" BOOLEAN StorPortDeviceReady(PVOID HwDeviceExtension, UCHAR PathId, UCHAR TargetId, UCHAR Lun)
{
    Adapter* a = adapter_checked(HwDeviceExtension, "StorPortDeviceReady");
    if (a == nullptr)
        return FALSE;
    {
        std::lock_guard<sim::SpinningMutex> g(a->io_mu);
        UnitState& u = a->units[UnitKey{PathId, TargetId, Lun}];
        u.busy = false;
        u.busy_count = 0;
    }
    queue_port_dpc(a);
    return TRUE;
}

// A depth of 0 is refused and the earlier value kept, as it would leave the unit unable to take
// any request. No DPC is queued, so a larger depth does not send waiting requests by itself.
extern "C" BOOLEAN StorPortSetDeviceQueueDepth(PVOID HwDeviceExtension, UCHAR PathId, UCHAR TargetId, UCHAR Lun,
                                               ULONG Depth)
{
    Adapter* a = adapter_checked(HwDeviceExtension, "StorPortSetDeviceQueueDepth");
    if (a == nullptr || Depth == 0)
        return FALSE;
    std::lock_guard<sim::SpinningMutex> g(a->io_mu);
    a->units[UnitKey{PathId, TargetId, Lun}].queue_depth = Depth;
    return TRUE;
}
