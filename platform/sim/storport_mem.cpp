// Memory of the simulated StorPort: page-aligned blocks mapped in simulated physical memory, contiguous
// DMA memory, the uncached extension, the request's data buffer (system address, physical addresses,
// scatter-gather list over the scrambled physical pages) and the release of a request's memory.
#include <sys/mman.h>

#include <cstdlib>
#include <cstring>
#include <limits>
#include <mutex>
#include <unordered_map>
#include <vector>

#if defined(__SANITIZE_ADDRESS__)
#define SP_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define SP_ASAN 1
#endif
#endif
#if defined(SP_ASAN)
#include <sanitizer/asan_interface.h>
#endif

#include "kernel_internal.h"
#include "physmem.h"
#include "storport_internal.h"

namespace sim::storport {

namespace {

constexpr uint64_t kPage = 4096;
constexpr size_t kSenseTail = 256;  // room of the longest sense buffer
static_assert(kSenseTail > std::numeric_limits<decltype(Request::sense_length)>::max());

uint64_t round_page(uint64_t n) { return (n + kPage - 1) & ~(kPage - 1); }

}  // namespace

void* alloc_pages(size_t bytes, bool contiguous)
{
    size_t n = round_page(bytes == 0 ? 1 : bytes);
    if (PhysMem::instance().file_attached())
        return PhysMem::instance().allocate(n);  // zeroed, mapped and contiguous as it is
    void* p = std::aligned_alloc(kPage, n);
    if (p == nullptr)
        return nullptr;
    std::memset(p, 0, n);
    if (contiguous)
        PhysMem::instance().map_contiguous(p, n);
    else
        PhysMem::instance().map(p, n);
    return p;
}

namespace {

// Reserved ranges that fault on every access, kept for the next request of the same size: a fresh
// mmap and munmap per request take the process's address-space lock, and the munmap interrupts every
// other processor running the simulation to flush its TLB. One pool per processor: every read and write
// takes one and gives it back.
struct alignas(64) AliasPool {
    static constexpr size_t kKeptPerSize = 64;
    sim::AdaptiveMutex mu;
    std::unordered_map<size_t, std::vector<void*>> free_by_bytes;
};

constexpr size_t kAliasPools = 64;

AliasPool& alias_pool()
{
    static AliasPool* pools = new AliasPool[kAliasPools];  // never destroyed: requests may end during exit
    return pools[KeGetCurrentProcessorNumber() % kAliasPools];
}

}  // namespace

void* take_alias(size_t bytes)
{
    {
        AliasPool& pool = alias_pool();
        std::lock_guard<std::mutex> g(pool.mu);
        auto it = pool.free_by_bytes.find(bytes);
        if (it != pool.free_by_bytes.end() && !it->second.empty()) {
            void* m = it->second.back();
            it->second.pop_back();
            return m;
        }
    }
    void* m = mmap(nullptr, bytes, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    return m == MAP_FAILED ? nullptr : m;
}

void give_alias(void* alias, size_t bytes)
{
    {
        AliasPool& pool = alias_pool();
        std::lock_guard<std::mutex> g(pool.mu);
        std::vector<void*>& kept = pool.free_by_bytes[bytes];
        if (kept.size() < AliasPool::kKeptPerSize) {
            kept.push_back(alias);
            return;
        }
    }
    munmap(alias, bytes);
}

void free_pages(void* p, size_t bytes)
{
    if (p == nullptr || PhysMem::instance().release(p))
        return;
    PhysMem::instance().unmap(p, round_page(bytes == 0 ? 1 : bytes));
    std::free(p);
}

// Host data pages are shared between requests that use the same buffer; a page stays mapped while any
// request holds it.
namespace {

// Physical memory in a shared file: a buffer outside it is copied into the file (same offset in its
// page) and the request names the copy.
void bounce_in(RequestRec* r)
{
    uintptr_t off = uintptr_t(r->req.buffer) & (kPage - 1);
    auto* block = static_cast<uint8_t*>(PhysMem::instance().allocate(off + r->req.length));
    if (block == nullptr)
        return;  // recorded by the allocator; the request's addresses then fault
    std::memcpy(block + off, r->req.buffer, r->req.length);
    r->bounce = block;
    r->host_buffer = r->req.buffer;
    r->req.buffer = block + off;
}

void bounce_out(RequestRec* r)
{
    if (r->bounce == nullptr)
        return;
    if (r->req.srb_flags & SRB_FLAGS_DATA_IN)
        std::memcpy(r->host_buffer, r->req.buffer, r->req.length);
    r->req.buffer = r->host_buffer;
    PhysMem::instance().release(r->bounce);
    r->bounce = nullptr;
    r->host_buffer = nullptr;
}

}  // namespace

void map_data_pages(RequestRec* r)
{
    Port& P = port();
    if (PhysMem::instance().file_attached()) {
        if (!PhysMem::instance().in_file(r->req.buffer, r->req.length))
            bounce_in(r);
        __atomic_store_n(&r->pages_mapped, true, __ATOMIC_RELEASE);
        return;
    }
    uintptr_t first = uintptr_t(r->req.buffer) & ~uintptr_t(kPage - 1);
    uintptr_t end = uintptr_t(r->req.buffer) + r->req.length;
    for (uintptr_t pg = first; pg < end; pg += kPage) {
        Port::PageStripe& stripe = P.page_stripe(pg);
        std::lock_guard<sim::AdaptiveMutex> g(stripe.mu);
        if (stripe.refs[pg]++ == 0)
            PhysMem::instance().map(reinterpret_cast<void*>(pg), kPage);  // a parked page keeps its number
    }
    __atomic_store_n(&r->pages_mapped, true, __ATOMIC_RELEASE);
}

void unmap_data_pages(RequestRec* r)
{
    Port& P = port();
    // A time-out and a late completion may both try: only the first unmaps.
    if (!__atomic_exchange_n(&r->pages_mapped, false, __ATOMIC_ACQ_REL))
        return;
    if (r->bounce != nullptr || PhysMem::instance().file_attached()) {
        bounce_out(r);
        return;
    }
    // The free-running machine keeps the page's count and physical number for the next request on the
    // same buffer (DMA to it faults meanwhile all the same); the deterministic one draws its numbers as
    // it always did, so that a seed gives the same addresses.
    const bool keep = sim::booted() && sim::config().mode == sim::Mode::FreeRunning;
    uintptr_t first = uintptr_t(r->req.buffer) & ~uintptr_t(kPage - 1);
    uintptr_t end = uintptr_t(r->req.buffer) + r->req.length;
    for (uintptr_t pg = first; pg < end; pg += kPage) {
        Port::PageStripe& stripe = P.page_stripe(pg);
        std::lock_guard<sim::AdaptiveMutex> g(stripe.mu);
        auto it = stripe.refs.find(pg);
        if (it == stripe.refs.end() || it->second == 0)
            continue;
        if (--it->second != 0)
            continue;
        if (keep && stripe.refs.size() <= Port::kKeptPagesPerStripe) {
            PhysMem::instance().park(reinterpret_cast<void*>(pg), kPage);
        } else {
            stripe.refs.erase(it);
            PhysMem::instance().unmap(reinterpret_cast<void*>(pg), kPage);
        }
    }
}

// ---- request records --------------------------------------------------------------------------------------

namespace {

// Records come in slabs that are never freed, each record with a room for its SRB in the slab's array of
// rooms: an SRB the miniport hands back is a record's if it is the start of a room whose record uses it.
// Free records wait in one cache per processor; a cache that grows past its bound gives half to the shared
// free list, which an empty cache draws from before a new slab is made.
constexpr size_t kSrbRoom = 512;         // bytes; a larger SRB gets a block of its own
constexpr size_t kSlabRecords = 512;
constexpr size_t kMaxSlabs = 512;
constexpr size_t kRecordCaches = 64;
constexpr size_t kCacheBound = 2 * kSlabRecords;

struct Slab {
    RequestRec records[kSlabRecords];
    uint8_t* rooms = nullptr;  // kSlabRecords rooms of kSrbRoom bytes
};

struct alignas(64) RecordCache {
    sim::AdaptiveMutex mu;
    std::vector<RequestRec*> free;
};

struct RecordPool {
    std::atomic<Slab*> slabs[kMaxSlabs]{};
    std::atomic<size_t> slab_count{0};
    RecordCache caches[kRecordCaches];
    sim::AdaptiveMutex shared_mu;  // shared_free and the making of slabs; taken alone
    std::vector<RequestRec*> shared_free;
    // Records not pooled and SRBs too large for a room, by SRB: rare, so one lock.
    sim::AdaptiveMutex large_mu;
    std::unordered_map<const void*, RequestRec*> large;
};

RecordPool& pool()
{
    static RecordPool& p = *new RecordPool;  // never destroyed: requests may end during exit
    return p;
}

// A room not in use faults under AddressSanitizer, and so do the bytes of a room past its SRB.
void poison_room(uint8_t* room, size_t from)
{
    (void)room;
    (void)from;
#if defined(SP_ASAN)
    __asan_poison_memory_region(room + from, kSrbRoom - from);
#endif
}

void unpoison_room(uint8_t* room, size_t bytes)
{
    (void)room;
    (void)bytes;
#if defined(SP_ASAN)
    __asan_unpoison_memory_region(room, bytes);
#endif
}

RecordCache& cache_here() { return pool().caches[KeGetCurrentProcessorNumber() % kRecordCaches]; }

// Fills `into` (its lock held) from the shared list, or with a new slab; false when the pool is full.
bool refill(std::vector<RequestRec*>& into)
{
    RecordPool& P = pool();
    std::lock_guard<sim::AdaptiveMutex> g(P.shared_mu);
    if (!P.shared_free.empty()) {
        size_t take = P.shared_free.size() < kSlabRecords ? P.shared_free.size() : kSlabRecords;
        into.insert(into.end(), P.shared_free.end() - long(take), P.shared_free.end());
        P.shared_free.resize(P.shared_free.size() - take);
        return true;
    }
    size_t n = P.slab_count.load(std::memory_order_relaxed);
    if (n == kMaxSlabs)
        return false;
    auto* slab = new Slab;
    slab->rooms = static_cast<uint8_t*>(std::aligned_alloc(64, kSlabRecords * kSrbRoom));
    for (size_t i = 0; i < kSlabRecords; i++) {
        slab->records[i].room = slab->rooms + i * kSrbRoom;
        poison_room(slab->records[i].room, 0);
    }
    for (size_t i = kSlabRecords; i-- > 0;)
        into.push_back(&slab->records[i]);
    P.slabs[n].store(slab, std::memory_order_release);
    P.slab_count.store(n + 1, std::memory_order_release);
    return true;
}

}  // namespace

RequestRec* new_request()
{
    RequestRec* r = nullptr;
    {
        RecordCache& c = cache_here();
        std::lock_guard<sim::AdaptiveMutex> g(c.mu);
        if (c.free.empty())
            refill(c.free);
        if (!c.free.empty()) {
            r = c.free.back();
            c.free.pop_back();
        }
    }
    if (r == nullptr)
        r = new RequestRec;  // the pool is full: a record of its own, found through the large map
    r->set(ReqState::Queued);
    return r;
}

void recycle_request(RequestRec* r)
{
    r->set(ReqState::Free);
    if (r->room == nullptr) {
        delete r;
        return;
    }
    // The request's own containers keep their room for the next, which assigns the whole request.
    Request keep = std::move(r->req);
    static_cast<RequestFields&>(*r) = RequestFields{};
    r->req = std::move(keep);
    std::vector<RequestRec*> spill;
    {
        RecordCache& c = cache_here();
        std::lock_guard<sim::AdaptiveMutex> g(c.mu);
        c.free.push_back(r);
        if (c.free.size() > kCacheBound) {
            spill.assign(c.free.begin(), c.free.begin() + long(kSlabRecords));
            c.free.erase(c.free.begin(), c.free.begin() + long(kSlabRecords));
        }
    }
    if (!spill.empty()) {
        std::lock_guard<sim::AdaptiveMutex> g(pool().shared_mu);
        pool().shared_free.insert(pool().shared_free.end(), spill.begin(), spill.end());
    }
}

void take_srb_block(RequestRec* r)
{
    if (r->room != nullptr && r->block_bytes <= kSrbRoom) {
        unpoison_room(r->room, r->block_bytes);
        std::memset(r->room, 0, r->block_bytes);
        r->block = r->room;
        r->in_room.store(true, std::memory_order_release);
        return;
    }
    r->block = static_cast<uint8_t*>(std::calloc(1, r->block_bytes));
    RecordPool& P = pool();
    std::lock_guard<sim::AdaptiveMutex> g(P.large_mu);
    P.large[r->block] = r;
}

namespace {

void give_srb_block(RequestRec* r)
{
    if (r->block == nullptr)
        return;
    if (r->in_room.load(std::memory_order_relaxed)) {
        r->in_room.store(false, std::memory_order_release);
        poison_room(r->room, 0);
    } else {
        {
            RecordPool& P = pool();
            std::lock_guard<sim::AdaptiveMutex> g(P.large_mu);
            P.large.erase(r->block);
        }
        std::free(r->block);
    }
    r->block = nullptr;
}

}  // namespace

RequestRec* record_at(const void* srb)
{
    RecordPool& P = pool();
    const uintptr_t at = uintptr_t(srb);
    const size_t n = P.slab_count.load(std::memory_order_acquire);
    for (size_t i = 0; i < n; i++) {
        Slab* slab = P.slabs[i].load(std::memory_order_acquire);
        const uintptr_t base = uintptr_t(slab->rooms);
        if (at < base || at >= base + kSlabRecords * kSrbRoom)
            continue;
        if ((at - base) % kSrbRoom != 0)
            return nullptr;  // inside a room, not at an SRB's start
        RequestRec* r = &slab->records[(at - base) / kSrbRoom];
        return r->in_room.load(std::memory_order_acquire) ? r : nullptr;
    }
    std::lock_guard<sim::AdaptiveMutex> g(P.large_mu);
    auto it = P.large.find(srb);
    return it == P.large.end() ? nullptr : it->second;
}

uint8_t* take_sense_page(bool per_cpu)
{
    if (per_cpu) {
        Port::BlockCache& cache = port().block_cache(true);
        uint8_t* page = nullptr;
        {
            std::lock_guard<sim::AdaptiveMutex> g(cache.mu);
            if (!cache.sense.empty()) {
                page = cache.sense.back();
                cache.sense.pop_back();
            }
        }
        if (page != nullptr) {
            // As a fresh page: a sense buffer (at most kSenseTail bytes) ends the page, and nothing
            // else of the page is written.
            std::memset(page + kPage - kSenseTail, 0, kSenseTail);
            return page;
        }
    }
    return static_cast<uint8_t*>(alloc_pages(kPage, false));
}

void give_sense_page(uint8_t* page, bool per_cpu)
{
    if (page == nullptr)
        return;
    if (per_cpu) {
        Port::BlockCache& cache = port().block_cache(true);
        std::lock_guard<sim::AdaptiveMutex> g(cache.mu);
        if (cache.sense.size() < Port::kCpuCacheBound) {
            cache.sense.push_back(page);
            return;
        }
    }
    free_pages(page, kPage);
}

void forget_ext_block(uint8_t* block, size_t bytes)
{
    {
        std::lock_guard<PortMutex> g(port().mu);
        port().regions.erase(uintptr_t(block));
    }
    free_pages(block, bytes);
}

void free_cached_blocks()
{
    for (Port::BlockCache& cache : port().block_caches) {
        std::lock_guard<sim::AdaptiveMutex> g(cache.mu);
        for (auto& b : cache.ext)
            free_pages(b.first, b.second);
        cache.ext.clear();
        for (uint8_t* page : cache.sense)
            free_pages(page, kPage);
        cache.sense.clear();
    }
}

RequestRec* request_of(const void* srb)
{
    RequestRec* r = record_at(srb);
    if (r == nullptr)
        return nullptr;
    switch (r->now()) {
    case ReqState::InMiniport:
        return r;
    case ReqState::Completed:
        report(sfmt("request %llu used after its completion", (unsigned long long)r->id));
        return nullptr;
    default:
        return nullptr;  // queued (or handed back busy) or free: not the miniport's
    }
}

void release_request_memory(RequestRec* r)
{
    Port& P = port();
    unmap_data_pages(r);
    if (r->ext_block != nullptr) {
        Port::BlockCache& cache = P.block_cache(r->per_cpu_blocks);
        bool kept = true;
        {
            std::lock_guard<sim::AdaptiveMutex> g(cache.mu);
            if (!r->per_cpu_blocks || cache.ext.size() < Port::kCpuCacheBound)
                cache.ext.emplace_back(r->ext_block, r->ext_block_bytes);
            else
                kept = false;
        }
        if (!kept)
            forget_ext_block(r->ext_block, r->ext_block_bytes);
        r->ext_block = nullptr;
        r->extension = nullptr;
    }
    if (r->alias != nullptr) {
        give_alias(r->alias, r->alias_bytes);
        r->alias = nullptr;
    }
    give_sense_page(r->sense_block, r->per_cpu_blocks);
    r->sense_block = nullptr;
    r->sense = nullptr;
    r->sg = nullptr;  // its room stays with the record
    give_srb_block(r);
}

namespace {

// Elements a list of `r` can need: one per element given, else one per page its buffer spans.
size_t sg_bound(const RequestRec* r)
{
    if (!r->req.sg_elements.empty())
        return r->req.sg_elements.size();
    const uint64_t first = uintptr_t(r->req.buffer) & (kPage - 1);
    return size_t((first + r->req.length + kPage - 1) / kPage);
}

// Appends a piece of `n` bytes at `pa`, joined to the last element when it goes on from it.
void sg_append(STOR_SCATTER_GATHER_LIST* sg, uint64_t pa, uint32_t n)
{
    if (sg->NumberOfElements != 0) {
        STOR_SCATTER_GATHER_ELEMENT& last = sg->List[sg->NumberOfElements - 1];
        if (uint64_t(last.PhysicalAddress.QuadPart) + last.Length == pa) {
            last.Length += n;
            return;
        }
    }
    STOR_SCATTER_GATHER_ELEMENT& e = sg->List[sg->NumberOfElements++];
    e = STOR_SCATTER_GATHER_ELEMENT{};
    e.PhysicalAddress.QuadPart = LONGLONG(pa);
    e.Length = n;
}

}  // namespace

void build_sg_list(RequestRec* r)
{
    if (r->sg != nullptr || r->req.buffer == nullptr || r->req.length == 0)
        return;
    const size_t bytes = offsetof(STOR_SCATTER_GATHER_LIST, List) + sg_bound(r) * sizeof(STOR_SCATTER_GATHER_ELEMENT);
    r->sg_room.resize((bytes + sizeof(uint64_t) - 1) / sizeof(uint64_t));
    auto* sg = reinterpret_cast<STOR_SCATTER_GATHER_LIST*>(r->sg_room.data());
    sg->NumberOfElements = 0;
    if (!r->req.sg_elements.empty()) {
        // Given elements are kept as given, never joined.
        for (auto& [pa, len] : r->req.sg_elements) {
            STOR_SCATTER_GATHER_ELEMENT& e = sg->List[sg->NumberOfElements++];
            e = STOR_SCATTER_GATHER_ELEMENT{};
            e.PhysicalAddress.QuadPart = LONGLONG(pa);
            e.Length = len;
        }
    } else {
        auto* p = static_cast<uint8_t*>(r->req.buffer);
        for (uint32_t left = r->req.length; left > 0;) {
            const uint32_t in_page = uint32_t(kPage - (uintptr_t(p) & (kPage - 1)));
            const uint32_t n = left < in_page ? left : in_page;
            sg_append(sg, PhysMem::instance().phys(p), n);
            p += n;
            left -= n;
        }
    }
    r->sg = sg;
}

void free_adapter_memory(Adapter* a)
{
    Port& P = port();
    std::vector<std::pair<uintptr_t, ContigBlock>> blocks;
    std::vector<uintptr_t> regbufs;
    {
        std::lock_guard<PortMutex> g(P.mu);
        for (auto it = P.contiguous.begin(); it != P.contiguous.end();) {
            if (it->second.adapter == a) {
                blocks.push_back(*it);
                it = P.contiguous.erase(it);
            } else {
                ++it;
            }
        }
        if (a->uncached != nullptr)
            P.regions.erase(uintptr_t(a->uncached));
        if (a->dump_region != nullptr)
            P.regions.erase(uintptr_t(a->dump_region));
    }
    for (auto& b : blocks) {
        if (!a->dump && a->started == false && a->stopped)
            report(sfmt("adapter %u: %zu bytes of contiguous memory not freed at stop", a->index, b.second.bytes));
        free_pages(reinterpret_cast<void*>(b.first), b.second.block_bytes);
    }
    if (a->uncached != nullptr)
        free_pages(a->uncached, a->uncached_bytes);
    a->uncached = nullptr;
    if (a->dump_region != nullptr)
        free_pages(a->dump_region, a->dump_region_bytes);
    a->dump_region = nullptr;
}

uint32_t contiguous_node(const void* p)
{
    std::lock_guard<PortMutex> g(port().mu);
    auto it = port().contiguous.find(uintptr_t(p));
    return it == port().contiguous.end() ? UINT32_MAX : it->second.node;
}

}  // namespace sim::storport

using namespace sim::storport;

extern "C" PVOID StorPortGetUncachedExtension(PVOID HwDeviceExtension, PPORT_CONFIGURATION_INFORMATION ConfigInfo,
                                              ULONG NumberOfBytes)
{
    (void)ConfigInfo;
    Adapter* a = adapter_checked(HwDeviceExtension, "StorPortGetUncachedExtension");
    if (a == nullptr || NumberOfBytes == 0)
        return nullptr;
    if (a->uncached != nullptr) {
        if (NumberOfBytes > a->uncached_bytes) {
            report("StorPortGetUncachedExtension: asked again for more than the first time");
            return nullptr;
        }
        return a->uncached;
    }
    a->uncached_bytes = round_page(NumberOfBytes);
    a->uncached = static_cast<uint8_t*>(alloc_pages(a->uncached_bytes, true));
    std::lock_guard<PortMutex> g(port().mu);
    port().regions[uintptr_t(a->uncached)] = a->uncached_bytes;
    return a->uncached;
}

extern "C" ULONG StorPortGetSystemAddress(PVOID HwDeviceExtension, PSCSI_REQUEST_BLOCK Srb, PVOID* SystemAddress)
{
    (void)HwDeviceExtension;
    *SystemAddress = nullptr;
    RequestRec* r = request_of(Srb);
    if (r == nullptr) {
        report(sfmt("StorPortGetSystemAddress: %p is no live request", static_cast<void*>(Srb)));
        return STOR_STATUS_INVALID_PARAMETER;
    }
    if (r->req.buffer == nullptr || r->req.length == 0)
        return STOR_STATUS_INVALID_PARAMETER;
    // The system address of the data the request's DataBuffer names now (a miniport may have advanced it).
    auto* db = static_cast<uint8_t*>(SrbGetDataBuffer(Srb));
    auto* base = static_cast<uint8_t*>(r->data_buffer);
    if (db >= base && db < base + r->req.length)
        *SystemAddress = static_cast<uint8_t*>(r->req.buffer) + (db - base);
    else
        *SystemAddress = r->req.buffer;
    return STOR_STATUS_SUCCESS;
}

namespace {

// Where a request's data lies in the host's memory: VirtualAddress inside its DataBuffer (an alias) or
// inside the host's buffer itself; nullptr when it is neither.
uint8_t* host_address_of(RequestRec* r, uint8_t* va)
{
    auto* base = static_cast<uint8_t*>(r->data_buffer);
    auto* real = static_cast<uint8_t*>(r->req.buffer);
    if (va >= base && va < base + r->req.length)
        return real + (va - base);
    if (va >= real && va < real + r->req.length)
        return va;
    return nullptr;
}

// Physically contiguous bytes from host (at physical address p) to end.
ULONG contiguous_to(sim::PhysMem& pm, uint8_t* host, uint64_t p, uint8_t* end)
{
    uint64_t run = kPage - (uintptr_t(host) & (kPage - 1));
    uint8_t* next = host + run;
    uint64_t next_pa = p + run;
    while (next < end && pm.phys(next) == next_pa) {
        run += kPage;
        next += kPage;
        next_pa += kPage;
    }
    uint64_t left = uint64_t(end - host);
    return ULONG(run < left ? run : left);
}

// Memory of the miniport: contiguous blocks, the uncached extension and the dump region are contiguous
// to their end (the bytes left are returned); anything else (pool, extensions) gives 0.
uint64_t miniport_contiguous_left(uint8_t* va)
{
    Port& P = port();
    uint64_t contiguous_left = 0;
    std::lock_guard<PortMutex> g(P.mu);
    auto it = P.contiguous.upper_bound(uintptr_t(va));
    if (it != P.contiguous.begin()) {
        --it;
        if (uintptr_t(va) < it->first + it->second.block_bytes)
            contiguous_left = it->first + it->second.block_bytes - uintptr_t(va);
    }
    auto rg = P.regions.upper_bound(uintptr_t(va));
    if (contiguous_left == 0 && rg != P.regions.begin()) {
        --rg;
        bool is_contig = false;
        for (auto& ad : P.adapters)
            is_contig |= rg->first == uintptr_t(ad->uncached) || rg->first == uintptr_t(ad->dump_region);
        if (is_contig && uintptr_t(va) < rg->first + rg->second)
            contiguous_left = rg->first + rg->second - uintptr_t(va);
    }
    return contiguous_left;
}

}  // namespace

extern "C" STOR_PHYSICAL_ADDRESS StorPortGetPhysicalAddress(PVOID HwDeviceExtension, PSCSI_REQUEST_BLOCK Srb,
                                                            PVOID VirtualAddress, ULONG* Length)
{
    (void)HwDeviceExtension;
    STOR_PHYSICAL_ADDRESS pa;
    pa.QuadPart = 0;
    if (Length != nullptr)
        *Length = 0;
    auto* va = static_cast<uint8_t*>(VirtualAddress);
    sim::PhysMem& pm = sim::PhysMem::instance();
    RequestRec* r = Srb != nullptr ? request_of(Srb) : nullptr;
    uint8_t* host = r != nullptr && r->req.buffer != nullptr ? host_address_of(r, va) : nullptr;
    if (host != nullptr) {
        uint64_t p = pm.phys(host);
        pa.QuadPart = LONGLONG(p);
        // Physically contiguous bytes from here to the end of the buffer.
        if (Length != nullptr && p != 0)
            *Length = contiguous_to(pm, host, p, static_cast<uint8_t*>(r->req.buffer) + r->req.length);
        return pa;
    }
    uint64_t contiguous_left = miniport_contiguous_left(va);
    uint64_t p = pm.phys(va);
    pa.QuadPart = LONGLONG(p);
    if (Length != nullptr && p != 0) {
        uint64_t run = contiguous_left != 0 ? contiguous_left : kPage - (uintptr_t(va) & (kPage - 1));
        *Length = ULONG(run > 0xFFFFFFFFull ? 0xFFFFFFFFull : run);
    }
    return pa;
}

extern "C" PVOID StorPortGetVirtualAddress(PVOID HwDeviceExtension, STOR_PHYSICAL_ADDRESS PhysicalAddress)
{
    (void)HwDeviceExtension;
    return sim::PhysMem::instance().virt(uint64_t(PhysicalAddress.QuadPart));
}

extern "C" PSTOR_SCATTER_GATHER_LIST StorPortGetScatterGatherList(PVOID HwDeviceExtension, PSCSI_REQUEST_BLOCK Srb)
{
    (void)HwDeviceExtension;
    RequestRec* r = request_of(Srb);
    if (r == nullptr) {
        report(sfmt("StorPortGetScatterGatherList: %p is no live request", static_cast<void*>(Srb)));
        return nullptr;
    }
    build_sg_list(r);
    return r->sg;
}

extern "C" ULONG StorPortGetOriginalMdl(PVOID HwDeviceExtension, PSCSI_REQUEST_BLOCK Srb, PVOID* Mdl)
{
    (void)HwDeviceExtension;
    (void)Srb;
    *Mdl = nullptr;
    return STOR_STATUS_NOT_IMPLEMENTED;
}

extern "C" ULONG StorPortAllocateContiguousMemorySpecifyCacheNode(
    PVOID HwDeviceExtension, SIZE_T NumberOfBytes, PHYSICAL_ADDRESS LowestAcceptableAddress,
    PHYSICAL_ADDRESS HighestAcceptableAddress, PHYSICAL_ADDRESS BoundaryAddressMultiple, MEMORY_CACHING_TYPE CacheType,
    NODE_REQUIREMENT PreferredNode, PVOID* BufferPointer)
{
    (void)LowestAcceptableAddress;
    (void)BoundaryAddressMultiple;
    (void)CacheType;
    *BufferPointer = nullptr;
    Adapter* a = adapter_checked(HwDeviceExtension, "StorPortAllocateContiguousMemorySpecifyCacheNode");
    if (a == nullptr || NumberOfBytes == 0)
        return STOR_STATUS_INVALID_PARAMETER;
    if (PreferredNode != MM_ANY_NODE_OK && PreferredNode > KeQueryHighestNodeNumber())
        return STOR_STATUS_INVALID_PARAMETER;
    if (sim::detail::should_fail(sim::kAllocContiguous, NumberOfBytes, 0))
        return STOR_STATUS_INSUFFICIENT_RESOURCES;
    size_t block = size_t(round_page(NumberOfBytes));
    void* p = alloc_pages(block, false);
    if (p == nullptr)
        return STOR_STATUS_INSUFFICIENT_RESOURCES;
    // The block is physically contiguous and lies wholly at or below the highest acceptable address.
    sim::PhysMem::instance().unmap(p, block);
    uint64_t limit = HighestAcceptableAddress.QuadPart > 0 ? uint64_t(HighestAcceptableAddress.QuadPart) + 1 : (1ull << 48);
    if (!sim::PhysMem::instance().map_contiguous_below(p, block, limit)) {
        std::free(p);
        return STOR_STATUS_INSUFFICIENT_RESOURCES;
    }
    {
        std::lock_guard<PortMutex> g(port().mu);
        port().contiguous[uintptr_t(p)] = ContigBlock{a, NumberOfBytes, block,
                                                      PreferredNode == MM_ANY_NODE_OK ? 0u : PreferredNode};
    }
    *BufferPointer = p;
    return STOR_STATUS_SUCCESS;
}

extern "C" ULONG StorPortFreeContiguousMemorySpecifyCache(PVOID HwDeviceExtension, PVOID BaseAddress,
                                                          SIZE_T NumberOfBytes, MEMORY_CACHING_TYPE CacheType)
{
    (void)CacheType;
    Adapter* a = adapter_checked(HwDeviceExtension, "StorPortFreeContiguousMemorySpecifyCache");
    ContigBlock b{};
    {
        std::lock_guard<PortMutex> g(port().mu);
        auto it = port().contiguous.find(uintptr_t(BaseAddress));
        if (it == port().contiguous.end()) {
            report(sfmt("StorPortFreeContiguousMemorySpecifyCache: %p is no contiguous block", BaseAddress));
            return STOR_STATUS_INVALID_PARAMETER;
        }
        b = it->second;
        if (b.bytes != NumberOfBytes)
            report(sfmt("StorPortFreeContiguousMemorySpecifyCache: %p freed with %zu bytes, allocated with %zu",
                        BaseAddress, size_t(NumberOfBytes), b.bytes));
        if (a != nullptr && b.adapter != a)
            report(sfmt("StorPortFreeContiguousMemorySpecifyCache: %p belongs to another adapter", BaseAddress));
        port().contiguous.erase(it);
    }
    free_pages(BaseAddress, b.block_bytes);
    return STOR_STATUS_SUCCESS;
}
