// Internals shared by the files of the simulated StorPort. Port::mu guards the port's own bookkeeping,
// each adapter's io_mu its requests and flow control (taken after Port::mu where both are); neither is
// held across a call into the miniport or into a kernel routine that may switch threads (spin locks, DPC
// queuing, waits), since the deterministic scheduler may hand the baton to a thread that needs it.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "adaptive_mutex.h"
#include "simkernel.h"
#include "storport_sim.h"

namespace sim::storport {

constexpr KIRQL kDeviceIrql = 8;          // the adapters' DIRQL
constexpr uint8_t kExtensionPattern = 0xCD;  // fill of a fresh SRB extension
constexpr uint8_t kPoison = 0xD5;            // fill of a completed request and its extension
constexpr size_t kQuarantine = 64;           // completed requests kept poisoned before reuse
constexpr uint32_t kBusyRetryUs = 1000;      // delay before a busy request is offered again

struct Mapping;  // a BAR mapped by StorPortGetDeviceBase

// Free: in the record pool. Completed: quarantined (poisoned, its SRB known as completed) until released.
enum class ReqState : uint8_t { Free, Queued, InMiniport, Completed };

// What a request's record holds for one request: reset as a whole when the record is reused.
struct RequestFields {
    uint64_t id = 0;
    Adapter* adapter = nullptr;
    Request req;
    CompletionCallback cb;

    uint8_t* block = nullptr;  // SRB (and, for the extended form, its address and extended data)
    size_t block_bytes = 0;
    bool extended = false;
    uint8_t* ext_block = nullptr;  // page-aligned block holding the SRB extension
    size_t ext_block_bytes = 0;
    void* extension = nullptr;  // the extension as handed out
    size_t ext_bytes = 0;
    uint8_t* sense = nullptr;
    uint8_t* sense_block = nullptr;  // the page the sense buffer ends
    // Free-running machine: the extension and sense blocks go back to the releasing processor's cache.
    bool per_cpu_blocks = false;
    void* alias = nullptr;  // mapped-nowhere stand-in for DataBuffer (read/write requests)
    size_t alias_bytes = 0;
    void* data_buffer = nullptr;  // what DataBuffer was set to
    bool pages_mapped = false;
    // With physical memory in a shared file, a host buffer outside it travels through a copy in the file:
    // req.buffer names the copy, host_buffer the caller's memory (copied back at completion for data in).
    void* host_buffer = nullptr;
    uint8_t* bounce = nullptr;
    STOR_SCATTER_GATHER_LIST* sg = nullptr;

    uint64_t deadline = 0;
    bool reset_seen = false;
    uint32_t busy_retries = 0;
    uint64_t retry_at = 0;
    bool sync_done = false;  // dump mode: completed
    Completion comp;
    // Handed to the miniport: the adapter's live lane it joined, in the order the requests were started.
    RequestFields* live_prev = nullptr;
    RequestFields* live_next = nullptr;
    uint32_t live_lane = 0;
};

// A request's record, reused from the port's pool (storport_mem.cpp). A pooled record owns a room in its
// slab for its SRB, so that the port finds the record of an SRB the miniport hands back from the SRB's
// address alone, without a map that every processor shares.
// A line of its own: records side by side in a slab serve different processors.
struct alignas(64) RequestRec : RequestFields {
    // Read without a lock by the lookups of an SRB; changed under the adapter's io_mu (or by the one
    // thread that owns a record not yet queued or already out of the adapter's lists).
    std::atomic<ReqState> state{ReqState::Free};
    std::atomic<bool> in_room{false};  // block is the record's room (else a block of its own)
    uint8_t* room = nullptr;           // nullptr: not pooled (the pool was full)
    // Where `sg` is built: kept with the record, so that a request allocates no list (a list freed on
    // another processor than the one that allocated it takes that allocator's lock).
    std::vector<uint64_t> sg_room;

    void* srb() const { return block; }
    ReqState now() const { return state.load(std::memory_order_acquire); }
    void set(ReqState s) { state.store(s, std::memory_order_release); }
};

inline RequestRec* rec(RequestFields* f) { return static_cast<RequestRec*>(f); }

struct ExtTimer {
    KTIMER timer;
    KDPC dpc;
    KDPC arm_dpc;  // a request made above DISPATCH_LEVEL arms the timer from here
    Adapter* adapter = nullptr;
    PHW_TIMER_EX callback = nullptr;
    void* context = nullptr;
    uint64_t due = 0;  // virtual time of the current request
    bool armed = false;
    bool running = false;
    bool freed = false;  // StorPortFreeTimer ran; an expiry already taken from the queue must not fire
};

// Own line each: a message's lock is taken on every interrupt of its queue, on that queue's processor.
struct alignas(64) MessageSource {
    InterruptId id = 0;
    uint32_t processor = 0;
    KSPIN_LOCK lock = 0;
};

struct UnitKey {
    uint8_t path, target, lun;
    bool operator<(const UnitKey& o) const
    {
        return (uint32_t(path) << 16 | uint32_t(target) << 8 | lun) < (uint32_t(o.path) << 16 | uint32_t(o.target) << 8 | o.lun);
    }
};

struct UnitState {
    uint32_t queue_depth = 0;
    uint64_t paused_until = 0;  // 0: not paused
    uint32_t busy_count = 0;    // completions still wanted before the unit takes requests again
    bool busy = false;
    uint32_t outstanding = 0;   // handed to the miniport
};

class IrqSink;
struct Adapter;

// Free-running machine: completions gathered on one processor and delivered by that processor's own
// DPC, as the real port's per-processor completion DPCs do, so that a request's waiter is woken where
// the request finished instead of from whichever processor the adapter's one port DPC happened to run on.
// Lines of their own: a processor queues its DPC and fills its list on every request.
struct alignas(64) CpuCompletions {
    KDPC dpc{};
    Adapter* adapter = nullptr;
    sim::AdaptiveMutex mu;          // taken alone, or after Port::mu
    std::vector<RequestRec*> done;  // completed on this processor, callback not yet run
    std::vector<RequestRec*> spare;  // the emptied list of the last delivery, kept for its room
};

struct Adapter {
    uint32_t index = 0;
    AdapterOptions options;
    Registration reg;
    bool dump = false;
    std::atomic<bool> started{false};
    std::atomic<bool> stopped{false};

    uint8_t* ext_block = nullptr;  // device extension
    size_t ext_block_bytes = 0;
    bool ext_block_mapped = false;  // mapped for itself: left reserved and unmapped at release
    void* device_extension = nullptr;
    PORT_CONFIGURATION_INFORMATION config{};
    ACCESS_RANGE ranges[6]{};
    uint64_t bar_base[6]{};
    uint64_t bar_size[6]{};
    std::vector<char> argument_string;
    uint8_t* uncached = nullptr;
    size_t uncached_bytes = 0;
    uint8_t* dump_region = nullptr;
    size_t dump_region_bytes = 0;

    // locks: each on a line of its own, apart from what every request only reads above and below
    alignas(64) KSPIN_LOCK startio_lock = 0;
    std::atomic<bool> in_startio{false};       // the port is inside HwStartIo (under the StartIo lock)
    std::atomic<bool> startio_dropped{false};  // the miniport released the StartIo lock inside HwStartIo
    alignas(64) KSPIN_LOCK interrupt_lock = 0;

    // interrupts
    alignas(64) PciFunction::IrqMode irq_mode = PciFunction::IrqMode::None;
    std::unique_ptr<PciInterruptSink> sink;
    std::vector<MessageSource> messages;  // MSI / MSI-X
    InterruptId intx_id = 0;
    bool has_intx = false;
    std::atomic<bool> intx_asserted{false};
    uint32_t granted_messages = 0;
    uint32_t perf_flags_accepted = 0;

    // port DPC: completions and the queue restart
    KDPC port_dpc{};
    // RequestTimerCall
    KTIMER hw_timer{};
    KDPC hw_timer_dpc{};
    PHW_TIMER hw_timer_routine = nullptr;
    bool hw_timer_armed = false;
    uint64_t hw_timer_due = 0;
    // request time-outs and busy retries
    KTIMER tick_timer{};
    KDPC tick_dpc{};
    // pause time-out
    KTIMER pause_timer{};
    KDPC pause_dpc{};

    PHW_PASSIVE_INITIALIZE_ROUTINE passive_routine = nullptr;
    std::vector<bool> supported;  // adapter-control types

    // Guards the requests' lists and counts below, the unit states and the flow-control flags: every
    // request takes it twice, on whichever processor it runs, for a few list operations each time.
    // What every request writes or reads under it shares the lock's line.
    alignas(64) sim::SpinningMutex io_mu;
    size_t live_count = 0;            // requests handed to the miniport, in every lane

    // flow control
    bool paused = false;
    bool busy = false;
    // A stop or removal under way: the port starts no request but the adapter's own PnP request, as
    // StorPort's remove lock holds new requests while the adapter's outstanding ones drain.
    bool removing = false;
    uint32_t busy_count = 0;
    std::map<UnitKey, UnitState> units;

    std::deque<RequestRec*> queue;  // held by the port
    std::vector<RequestRec*> done;         // completed, callback not yet run
    // Handed to the miniport: intrusive lists (live_prev/live_next), oldest start first in each; one
    // lane for the deterministic machine, one per starting processor in the free-running machine, so
    // that a request is linked beside its own processor's requests, not another processor's. io_mu.
    struct alignas(64) LiveLane {
        RequestFields* head = nullptr;
        RequestFields* tail = nullptr;
    };
    static constexpr size_t kLiveLanes = 64;
    LiveLane live_lanes[kLiveLanes];
    // queue.size(), set with it under io_mu: a look without io_mu by every completion. On a line of its
    // own, which changes only with the queue: on io_mu's line, the look would fetch that line from the
    // processor that last took the lock.
    alignas(64) std::atomic<uint32_t> queued{0};
    // Free-running machine only (empty otherwise): completions by the processor that retired them.
    // Read on every request: apart from the lines io_mu's users write.
    alignas(64) std::unique_ptr<CpuCompletions[]> cpu_done;
    uint32_t cpu_done_count = 0;
    // Port::mu guards the bus changes and their callbacks.
    std::map<uint64_t, std::function<void(uint8_t)>> bus_change_callbacks;
    uint64_t next_callback = 1;
    std::vector<uint8_t> bus_changes;      // paths reported, callbacks not yet run

    std::vector<ExtTimer*> ext_timers;
    // Freed by the miniport but kept until the adapter stops: an expiry may be on its way on another
    // processor when the miniport frees the timer, and it must find the memory still there.
    std::vector<ExtTimer*> retired_timers;
    std::vector<Mapping*> mappings;
    // Counted where they happen: one block for the deterministic machine, one per processor in the
    // free-running machine (the request path bumps several on every request); counters() sums them.
    struct alignas(64) CounterBlock {
        Counters c;
    };
    static constexpr size_t kCounterBlocks = 64;
    CounterBlock counter_blocks[kCounterBlocks];
    Counters& counters_here()
    {
        return counter_blocks[cpu_done_count != 0 ? KeGetCurrentProcessorNumber() % kCounterBlocks : 0].c;
    }
};

struct Mapping {
    Adapter* adapter;
    uint32_t bar;
    uint8_t* va;  // PROT_NONE reservation: registers are reached only through StorPort routines
    size_t bytes;
};

struct ContigBlock {
    Adapter* adapter;
    size_t bytes;
    size_t block_bytes;
    uint32_t node;
};

using PortMutex = sim::AdaptiveRecursiveMutex;

struct Port {
    PortMutex mu;
    std::vector<Registration> registrations;
    std::vector<std::unique_ptr<Adapter>> adapters;
    std::unordered_map<const void*, Adapter*> by_extension;
    // Completed requests kept poisoned before their records are reused: one quarantine for the
    // deterministic machine, one per processor in the free-running machine (quarantine_of). Each lock is
    // taken alone (after Port::mu at reset).
    struct alignas(64) Quarantine {
        sim::AdaptiveMutex mu;
        std::deque<RequestRec*> records;
    };
    static constexpr size_t kCpuQuarantines = 64;
    Quarantine quarantine;
    Quarantine cpu_quarantine[kCpuQuarantines];
    std::map<uintptr_t, Mapping*> mappings;                    // va -> mapping
    std::map<uintptr_t, ContigBlock> contiguous;               // va -> block
    std::map<uintptr_t, size_t> regions;  // va -> bytes: memory the port gave out (extensions, dump region)
    // Blocks that every request takes and gives back, kept for the next: one cache for the deterministic
    // machine (its order of reuse is part of the run), one per processor in the free-running machine. A
    // cache's lock is taken alone.
    struct alignas(64) BlockCache {
        sim::AdaptiveMutex mu;
        std::vector<std::pair<uint8_t*, size_t>> ext;  // SRB extension blocks: address, bytes
        std::vector<uint8_t*> sense;                   // sense pages (free-running machine only)
    };
    static constexpr size_t kBlockCaches = 64;
    static constexpr size_t kCpuCacheBound = 256;  // blocks a processor's cache keeps of each kind
    BlockCache block_caches[kBlockCaches];
    BlockCache& block_cache(bool per_cpu)
    {
        return block_caches[per_cpu ? KeGetCurrentProcessorNumber() % kBlockCaches : 0];
    }
    std::map<std::string, std::pair<uint32_t, std::vector<uint8_t>>> registry_global;
    std::map<std::pair<uint32_t, std::string>, std::pair<uint32_t, std::vector<uint8_t>>> registry_adapter;
    std::vector<LoggedError> errors;
    std::map<uintptr_t, size_t> registry_buffers;
    // Host data pages mapped for requests, in stripes by page: every request maps and unmaps its data
    // pages, from every processor at once. A stripe's lock is taken alone, one page at a time (PhysMem's
    // locks inside it). The free-running machine keeps a page at 0 requests (parked in PhysMem) while
    // its stripe has at most kKeptPagesPerStripe pages, so that the next request on it allocates nothing.
    struct alignas(64) PageStripe {
        sim::AdaptiveMutex mu;
        std::unordered_map<uintptr_t, uint32_t> refs;  // host page -> requests that map it
    };
    static constexpr size_t kPageStripes = 64;
    static constexpr size_t kKeptPagesPerStripe = 256;
    PageStripe page_stripes[kPageStripes];
    // Mixed: the low bits of page numbers are alike across threads whose allocator arenas are alike.
    PageStripe& page_stripe(uintptr_t page)
    {
        return page_stripes[((page / 4096) * 0x9E3779B97F4A7C15ull) >> 58];
    }
    static_assert(kPageStripes == 64, "page_stripe keeps six bits");
    // Request ids. The free-running machine hands them to threads in blocks (take_request_id), so that
    // processors do not all write this line on every request; a reset starts a new generation of blocks.
    alignas(64) std::atomic<uint64_t> next_request{1};
    std::atomic<uint64_t> id_generation{0};
};

Port& port();
// A counter of the adapter's Counters: every change goes through here, so that the ones on the request
// path need no Port::mu; counters() reads them the same way. Atomic still: threads outside the machine
// share blocks.
inline void bump(Adapter* a, uint64_t Counters::*counter)
{
    __atomic_fetch_add(&(a->counters_here().*counter), 1, __ATOMIC_RELAXED);
}
// Whether `a` is still one of the port's adapters; a callback scheduled for later holds the port's lock
// from this check on, since a reset frees the adapters under that lock.
bool adapter_alive(Adapter* a);
Adapter* find_adapter(const void* device_extension);  // nullptr when unknown (no violation)
Adapter* adapter_checked(const void* device_extension, const char* routine);
void report(const std::string& text);  // a StorPort rule violation
std::string sfmt(const char* format, ...) __attribute__((format(printf, 1, 2)));

// memory (storport_mem.cpp)
void* alloc_pages(size_t bytes, bool contiguous);  // page-aligned, mapped in PhysMem
void free_pages(void* p, size_t bytes);
// A range of `bytes` that faults on every access (a read/write request's DataBuffer); nullptr when none.
void* take_alias(size_t bytes);
void give_alias(void* alias, size_t bytes);
void map_data_pages(RequestRec* r);
void unmap_data_pages(RequestRec* r);
// Sense pages: kept per processor in the free-running machine, else allocated and freed each time.
uint8_t* take_sense_page(bool per_cpu);
void give_sense_page(uint8_t* page, bool per_cpu);
void forget_ext_block(uint8_t* block, size_t bytes);  // an extension block no cache keeps
void free_cached_blocks();                             // at reset
// A record from the pool (state Queued, fields fresh) and back to it (memory released before).
RequestRec* new_request();
void recycle_request(RequestRec* r);
// The SRB block of a request of block_bytes, zeroed: the record's room when it fits.
void take_srb_block(RequestRec* r);
// The record whose SRB block starts at `srb`, in whatever state; nullptr when no record has it.
RequestRec* record_at(const void* srb);
RequestRec* request_of(const void* srb);  // live request or nullptr
void release_request_memory(RequestRec* r);
void check_and_release(RequestRec* r);  // poison check of a quarantined request, then frees it
void deliver_and_quarantine(RequestRec* r);  // the caller's callback, then the request joins the quarantine
// Completes a request no adapter took (or the port refused) with `status`, then frees it.
void answer_no_device(RequestRec* r, uint8_t status = SRB_STATUS_NO_DEVICE);
void build_sg_list(RequestRec* r);
void record_state_change(uint8_t path);
void record_async_notification(uint8_t path, uint32_t flags);
void free_adapter_memory(Adapter* a);  // contiguous blocks, uncached extension, registry buffers

// requests (storport_io.cpp)
// A submission (Function::is_io_submission) on adapter `a` from a thread without its StartIo lock.
bool submission_unlocked(const Adapter* a);
void dispatch(Adapter* a);  // starts what the queue may start (caller at PASSIVE or DISPATCH level)
void complete_request(Adapter* a, void* srb);
void queue_port_dpc(Adapter* a);
// A completion retired on `processor` (Port::mu let go): its processor's DPC in the free-running machine,
// else the port DPC.
void queue_completion_dpc(Adapter* a, uint32_t processor);
void tick(Adapter* a);  // time-outs and busy retries
// Empties the adapter's live lanes (io_mu held): their requests in the order of their numbers.
std::vector<RequestRec*> take_live(Adapter* a);

// hardware (storport_hw.cpp)
void connect_interrupts(Adapter* a);
void disconnect_interrupts(Adapter* a);
void unmap_bars(Adapter* a);
uint32_t message_processor(Adapter* a, uint32_t message);

// timers and DPCs (storport_misc.cpp)
void free_ext_timers(Adapter* a);

// Helpers to run miniport code at a given IRQL.
struct IrqlGuard {
    KIRQL old;
    bool raised;
    explicit IrqlGuard(KIRQL to)
    {
        KIRQL cur = KeGetCurrentIrql();
        raised = cur < to;
        old = cur;
        if (raised)
            KeRaiseIrql(to, &old);
    }
    ~IrqlGuard()
    {
        if (raised)
            KeLowerIrql(old);
    }
};

}  // namespace sim::storport
