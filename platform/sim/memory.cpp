// Pool, MDLs, page allocations with reserved mappings and contiguous memory, on host memory registered
// with sim::PhysMem so that physical addresses are real (scrambled) page numbers. Fault model: every
// allocation can be made to fail by the failure-injection rules (the n-th, by tag, by size); new pool is
// filled with a pattern, not zeroed; a bad free or tag mismatch is reported; whatever is left at shutdown
// is reported as a leak and freed.
//
// Reserved mappings alias the pages of an MDL: the pages of MmAllocatePagesForMdlEx live in a shared
// anonymous mapping, and mapping them at a reserved range mirrors the same pages there.
#include <sanitizer/asan_interface.h>
#include <sys/mman.h>

#include <algorithm>
#include <cstdlib>

#include "kernel_internal.h"
#include "physmem.h"
#include "storport.h"

using namespace sim;
using namespace sim::detail;

namespace {

constexpr uint8_t kPoolFill = 0xA5;
// More than any pool or contiguous request can get; refused rather than handed to the host allocator.
constexpr size_t kLargestBlock = size_t(2) << 30;
constexpr size_t kCacheLine = 64;
constexpr size_t kSmallAlign = 16;  // what the kernel's pool gives a small block
constexpr ULONG kMdlTag = tag("Mdl ");
// Blocks from this size up get a host mapping of their own in 2 MiB pages: from the host allocator, a
// fresh block's pages fault in 4 KiB at a time, and a start's large tables made that most of its time.
constexpr size_t kHugePage = size_t(2) << 20;
constexpr size_t kOwnMappingFrom = kHugePage / 2;

struct Block {
    size_t size;
    ULONG tag;
    uint32_t kind;
};

struct PageBacking {
    void* base;
    size_t bytes;
    void* mapped_at = nullptr;  // reserved mapping it is mirrored at
    bool from_file = false;     // pages of the shared RAM file (an emulator's guest memory)
};

struct Reservation {
    size_t bytes;
    ULONG tag;
    PMDL mapped = nullptr;
    // Pages of a freed or unmapped MDL still mirrored here, out of the driver's reach (see SparePair).
    void* stale = nullptr;
};

// MDL pages and the reserved range they were mirrored at, both freed by the driver, kept as they are for
// the next reservation and MDL of the same size: on a virtual machine a fresh page costs far more to
// touch than to fill, and every start of the driver maps its heaps anew. While kept, neither range is
// reachable: both are unmapped from physical memory (DMA to them is a fault) and poisoned for the
// sanitizer (a stale pointer's access is reported as it would be a fault).
struct SparePair {
    void* va;
    void* base;
    size_t bytes;
};

struct Contig {
    size_t bytes;
};

struct Rule_ {
    int id;
    FailRule rule;
    uint64_t seen = 0;
    uint64_t failed = 0;
};

std::mutex g_mu;
std::unordered_map<void*, Block> g_pool;
std::unordered_map<uintptr_t, uint32_t> g_page_refs;  // host page -> pool blocks on it
std::unordered_map<PMDL, PageBacking> g_backings;
std::unordered_map<void*, Reservation> g_reservations;
std::vector<SparePair> g_spares;
size_t g_spare_bytes = 0;
std::vector<void*> g_claimed;  // kept pages handed to an MDL still being made
constexpr size_t kMostSpareBytes = size_t(256) << 20;
std::unordered_map<void*, Contig> g_contig;
std::vector<Rule_> g_rules;
int g_next_rule = 1;
uint64_t g_injected = 0;
uint64_t g_allocs = 0, g_frees = 0;
uint64_t g_pool_bytes = 0;
std::mutex g_host_mu;
std::unordered_map<void*, size_t> g_own_mappings;  // block -> bytes mapped for it (whole huge pages)

PhysMem& physmem() { return PhysMem::instance(); }

void ref_pages(void* p, size_t bytes)
{
    uintptr_t first = uintptr_t(p) / PAGE_SIZE, last = (uintptr_t(p) + bytes - 1) / PAGE_SIZE;
    for (uintptr_t pg = first; pg <= last; ++pg)
        if (g_page_refs[pg]++ == 0)
            physmem().map(reinterpret_cast<void*>(pg * PAGE_SIZE), PAGE_SIZE);
}

void unref_pages(void* p, size_t bytes)
{
    uintptr_t first = uintptr_t(p) / PAGE_SIZE, last = (uintptr_t(p) + bytes - 1) / PAGE_SIZE;
    for (uintptr_t pg = first; pg <= last; ++pg) {
        auto it = g_page_refs.find(pg);
        if (it == g_page_refs.end())
            continue;
        if (--it->second == 0) {
            physmem().unmap(reinterpret_cast<void*>(pg * PAGE_SIZE), PAGE_SIZE);
            g_page_refs.erase(it);
        }
    }
}

bool should_fail_locked(uint32_t kind, size_t size, ULONG t, bool* partial = nullptr)
{
    for (auto it = g_rules.begin(); it != g_rules.end(); ++it) {
        FailRule& r = it->rule;
        if (!(r.kinds & kind) || size < r.min_size || size > r.max_size || (r.match_tag && r.tag != t))
            continue;
        ++it->seen;
        if (r.nth != 0 && it->seen != r.nth)
            continue;
        ++it->failed;
        ++g_injected;
        if (partial)
            *partial = r.partial;
        if (r.nth != 0 || (r.times != 0 && it->failed >= r.times))
            g_rules.erase(it);
        return true;
    }
    return false;
}

std::string tag_text(ULONG t)
{
    std::string s;
    for (int i = 0; i < 4; ++i) {
        char c = char((t >> (8 * i)) & 0xFF);
        s.push_back(c >= 0x20 && c < 0x7F ? c : '.');
    }
    return s;
}

void check_irql(POOL_TYPE type, const char* routine)
{
    SimThread* t = self();
    if (t == nullptr)
        return;
    KIRQL limit = (type & 1) ? APC_LEVEL : DISPATCH_LEVEL;
    if (t->irql > limit)
        violation(Rule::BadIrql, fmt("%s of %s pool at IRQL %d", routine, (type & 1) ? "paged" : "non-paged", KIRQL(t->irql)));
}

void check_irql_max(KIRQL limit, const char* routine)
{
    SimThread* t = self();
    if (t != nullptr && t->irql > limit)
        violation(Rule::BadIrql, fmt("%s at IRQL %d", routine, KIRQL(t->irql)));
}

size_t round_pages(size_t n) { return (n + PAGE_SIZE - 1) & ~size_t(PAGE_SIZE - 1); }

// Host memory for a block of n bytes on an align boundary (a power of two, at most a huge page); nullptr
// when the host has none. Past the block's end, its mapping's slack stays unaddressable to the sanitizer,
// as a redzone would.
void* host_alloc(size_t n, size_t align)
{
    if (n < kOwnMappingFrom) {
        void* p = nullptr;
        return posix_memalign(&p, align, n) == 0 ? p : nullptr;
    }
    const size_t bytes = (n + kHugePage - 1) & ~(kHugePage - 1);
    // Mapped a huge page over, so that its start can be put on a huge page boundary.
    void* raw = mmap(nullptr, bytes + kHugePage, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (raw == MAP_FAILED)
        return nullptr;
    const uintptr_t start = (uintptr_t(raw) + kHugePage - 1) & ~(kHugePage - 1);
    const size_t head = start - uintptr_t(raw);
    if (head != 0)
        munmap(raw, head);
    munmap(reinterpret_cast<void*>(start + bytes), kHugePage - head);
    void* p = reinterpret_cast<void*>(start);
    madvise(p, bytes, MADV_HUGEPAGE);  // a hint: where the host declines, the block works in small pages
    ASAN_POISON_MEMORY_REGION(static_cast<char*>(p) + n, bytes - n);
    std::lock_guard<std::mutex> g(g_host_mu);
    g_own_mappings[p] = bytes;
    return p;
}

// Page tables for a whole fresh range in one call: touched a page at a time, each page's fault costs more
// than the work done on it, most of all on a virtual machine. A hint; where the host declines, pages
// fault in as they are used.
void populate(void* va, size_t bytes) { madvise(va, bytes, MADV_POPULATE_WRITE); }

void poison(void* va, size_t bytes) { ASAN_POISON_MEMORY_REGION(va, bytes); }

// A range given back to the host: unpoisoned first, since the sanitizer's marks outlive the mapping.
void unmap_range(void* va, size_t bytes)
{
    ASAN_UNPOISON_MEMORY_REGION(va, bytes);
    munmap(va, bytes);
}

bool backing_live(const void* base)
{
    for (const auto& [mdl, b] : g_backings)
        if (b.base == base)
            return true;
    return std::find(g_claimed.begin(), g_claimed.end(), base) != g_claimed.end();
}

void unclaim(const void* base)
{
    auto it = std::find(g_claimed.begin(), g_claimed.end(), base);
    if (it != g_claimed.end())
        g_claimed.erase(it);
}

bool mirrored_stale(const void* base)
{
    for (const auto& [va, r] : g_reservations)
        if (r.stale == base)
            return true;
    return false;
}

// Zeroed pages of a kept pair whose range is reserved again and still unmapped, or nullptr.
void* kept_pages(size_t bytes)
{
    std::lock_guard<std::mutex> g(g_mu);
    for (const auto& [va, r] : g_reservations) {
        if (r.stale == nullptr || r.mapped != nullptr || r.bytes != bytes || backing_live(r.stale))
            continue;
        g_claimed.push_back(r.stale);
        ASAN_UNPOISON_MEMORY_REGION(r.stale, bytes);
        std::memset(r.stale, 0, bytes);
        return r.stale;
    }
    return nullptr;
}

// The stale pages a reservation leaves as it goes: kept with it as a pair, or given back with it where
// the driver still holds them (then only the mirror goes) or the spares are full.
void retire_reservation(void* va, Reservation& r)
{
    void* base = r.stale;
    r.stale = nullptr;
    if (base == nullptr || backing_live(base)) {
        unmap_range(va, r.bytes);
        return;
    }
    if (g_spare_bytes + r.bytes > kMostSpareBytes) {
        unmap_range(va, r.bytes);
        unmap_range(base, r.bytes);
        return;
    }
    g_spares.push_back(SparePair{va, base, r.bytes});
    g_spare_bytes += r.bytes;
}

void host_free(void* p)
{
    size_t bytes = 0;
    {
        std::lock_guard<std::mutex> g(g_host_mu);
        auto it = g_own_mappings.find(p);
        if (it == g_own_mappings.end()) {
            std::free(p);
            return;
        }
        bytes = it->second;
        g_own_mappings.erase(it);
    }
    unmap_range(p, bytes);
}

}  // namespace

namespace sim::detail {

bool should_fail(uint32_t kind, size_t size, ULONG t)
{
    std::lock_guard<std::mutex> g(g_mu);
    return should_fail_locked(kind, size, t);
}

void* pool_alloc(size_t bytes, ULONG t, uint32_t kind, bool zero)
{
    std::lock_guard<std::mutex> g(g_mu);
    if (should_fail_locked(kind, bytes, t) || bytes > kLargestBlock)
        return nullptr;
    size_t n = bytes == 0 ? 1 : bytes;
    // Physical memory in a shared file (an emulated device's RAM): pool is memory a device may reach,
    // so it comes from the file, a page per block.
    void* p = physmem().allocate(n);
    // Blocks of a page or more start on a page boundary, as the kernel's pool gives them; others of a line
    // or more on a line, so that what a driver keeps per processor in one block does not share lines
    // across its ends.
    const size_t align = n >= PAGE_SIZE ? PAGE_SIZE : n >= kCacheLine ? kCacheLine : kSmallAlign;
    if (p == nullptr && (physmem().file_attached() || (p = host_alloc(n, align)) == nullptr))
        return nullptr;
    std::memset(p, zero ? 0 : kPoolFill, n);
    g_pool[p] = Block{n, t, kind};
    ref_pages(p, n);
    ++g_allocs;
    g_pool_bytes += n;
    return p;
}

void pool_free(void* p)
{
    std::lock_guard<std::mutex> g(g_mu);
    auto it = g_pool.find(p);
    if (it == g_pool.end()) {
        violation(Rule::PoolMisuse, fmt("free of %p, which is not a pool block (or was freed already)", p));
        return;
    }
    auto bit = g_backings.find(static_cast<PMDL>(p));
    if (bit != g_backings.end()) {
        violation(Rule::MdlLeak, fmt("MDL %p freed while its pages are still allocated", p));
        if (bit->second.mapped_at == nullptr) {
            physmem().unmap(bit->second.base, bit->second.bytes);
            munmap(bit->second.base, bit->second.bytes);
            g_backings.erase(bit);
        }
    }
    unref_pages(p, it->second.size);
    g_pool_bytes -= it->second.size;
    g_pool.erase(it);
    ++g_frees;
    if (!physmem().release(p))
        host_free(p);
}

void reset_memory(uint64_t seed)
{
    physmem().reset(seed);
    std::lock_guard<std::mutex> g(g_mu);
    g_page_refs.clear();
    g_rules.clear();
    g_injected = 0;
    g_allocs = g_frees = 0;
}

std::vector<std::string> memory_leaks_and_free()
{
    std::vector<std::string> out;
    std::lock_guard<std::mutex> g(g_mu);
    for (auto& [mdl, b] : g_backings) {
        out.push_back(fmt("MDL pages of %p (%zu bytes) never freed", static_cast<void*>(mdl), b.bytes));
        physmem().unmap(b.base, b.bytes);
        for (auto& [va, r] : g_reservations)
            if (r.stale == b.base)
                r.stale = nullptr;
        unmap_range(b.base, b.bytes);
    }
    g_backings.clear();
    for (auto& [va, r] : g_reservations) {
        out.push_back(fmt("mapping address %p (%zu bytes, tag '%s') never freed", va, r.bytes, tag_text(r.tag).c_str()));
        physmem().unmap(va, r.bytes);
        if (r.stale != nullptr)
            unmap_range(r.stale, r.bytes);  // its backing went above: these pages are no MDL's
        unmap_range(va, r.bytes);
    }
    g_reservations.clear();
    for (auto& [va, c] : g_contig) {
        out.push_back(fmt("contiguous memory %p (%zu bytes) never freed", va, c.bytes));
        physmem().unmap(va, c.bytes);
        host_free(va);
    }
    g_contig.clear();
    for (auto& [p, b] : g_pool) {
        out.push_back(fmt("pool block %p of %zu bytes, tag '%s', never freed", p, b.size, tag_text(b.tag).c_str()));
        unref_pages(p, b.size);
        if (!physmem().release(p))
            host_free(p);
    }
    g_pool.clear();
    g_pool_bytes = 0;
    return out;
}

}  // namespace sim::detail

// ---- control API -----------------------------------------------------------------------------------
namespace sim {

int add_fail_rule(const FailRule& rule)
{
    std::lock_guard<std::mutex> g(g_mu);
    g_rules.push_back(Rule_{g_next_rule, rule});
    return g_next_rule++;
}

void remove_fail_rule(int id)
{
    std::lock_guard<std::mutex> g(g_mu);
    for (auto it = g_rules.begin(); it != g_rules.end(); ++it)
        if (it->id == id) {
            g_rules.erase(it);
            return;
        }
}

void clear_fail_rules()
{
    std::lock_guard<std::mutex> g(g_mu);
    g_rules.clear();
}

uint64_t injected_failures()
{
    std::lock_guard<std::mutex> g(g_mu);
    return g_injected;
}

int fail_nth_allocation(uint64_t n, uint32_t kinds)
{
    FailRule r;
    r.kinds = kinds;
    r.nth = n;
    return add_fail_rule(r);
}

int fail_allocations_with_tag(ULONG t, uint64_t times)
{
    FailRule r;
    r.match_tag = true;
    r.tag = t;
    r.times = times;
    return add_fail_rule(r);
}

int fail_allocations_of_size(size_t min_size, size_t max_size, uint64_t times)
{
    FailRule r;
    r.min_size = min_size;
    r.max_size = max_size;
    r.times = times;
    return add_fail_rule(r);
}

PoolStats pool_stats()
{
    std::lock_guard<std::mutex> g(g_mu);
    return PoolStats{g_pool.size(), g_pool_bytes, g_allocs, g_frees};
}

size_t pool_blocks_with_tag(ULONG t)
{
    std::lock_guard<std::mutex> g(g_mu);
    size_t n = 0;
    for (auto& [p, b] : g_pool)
        n += b.tag == t;
    return n;
}

size_t live_mappings()
{
    std::lock_guard<std::mutex> g(g_mu);
    return g_reservations.size();
}

size_t live_mdls()
{
    std::lock_guard<std::mutex> g(g_mu);
    size_t n = 0;
    for (auto& [p, b] : g_pool)
        n += b.tag == kMdlTag;
    return n;
}

void release_kept_memory()
{
    std::lock_guard<std::mutex> g(g_mu);
    for (const SparePair& s : g_spares) {
        unmap_range(s.va, s.bytes);
        unmap_range(s.base, s.bytes);
    }
    g_spares.clear();
    g_spare_bytes = 0;
}

}  // namespace sim

// ---- kernel routines -------------------------------------------------------------------------------
extern "C" {

PVOID ExAllocatePoolWithTag(POOL_TYPE PoolType, SIZE_T NumberOfBytes, ULONG Tag)
{
    check_irql(PoolType, "ExAllocatePoolWithTag");
    return pool_alloc(NumberOfBytes, Tag, kAllocPool, false);
}

PVOID ExAllocatePool(POOL_TYPE PoolType, SIZE_T NumberOfBytes)
{
    return ExAllocatePoolWithTag(PoolType, NumberOfBytes, tag("None"));
}

void ExFreePoolWithTag(PVOID P, ULONG Tag)
{
    if (P == nullptr) {
        violation(Rule::PoolMisuse, "ExFreePoolWithTag of NULL");
        return;
    }
    {
        std::lock_guard<std::mutex> g(g_mu);
        auto it = g_pool.find(P);
        if (it != g_pool.end() && Tag != 0 && it->second.tag != Tag)
            violation(Rule::PoolMisuse, fmt("ExFreePoolWithTag of %p with tag '%s'; it was allocated with '%s'", P,
                                            tag_text(Tag).c_str(), tag_text(it->second.tag).c_str()));
    }
    pool_free(P);
}

void ExFreePool(PVOID P) { ExFreePoolWithTag(P, 0); }

// The port's pool routines take the miniport's device extension (a pointer the port knows, never NULL) and
// run at DISPATCH_LEVEL or below, as StorPort documents them.
static void check_storport_pool(PVOID HwDeviceExtension, const char* routine)
{
    if (HwDeviceExtension == nullptr)
        violation(Rule::StorPort, fmt("%s without a device extension", routine));
    check_irql_max(DISPATCH_LEVEL, routine);
}

ULONG StorPortAllocatePool(PVOID HwDeviceExtension, ULONG NumberOfBytes, ULONG Tag, PVOID* BufferPointer)
{
    check_storport_pool(HwDeviceExtension, "StorPortAllocatePool");
    if (BufferPointer == nullptr)
        return STOR_STATUS_INVALID_PARAMETER;
    *BufferPointer = pool_alloc(NumberOfBytes, Tag, kAllocPool, false);
    return *BufferPointer ? STOR_STATUS_SUCCESS : STOR_STATUS_INSUFFICIENT_RESOURCES;
}

ULONG StorPortFreePool(PVOID HwDeviceExtension, PVOID BufferPointer)
{
    check_storport_pool(HwDeviceExtension, "StorPortFreePool");
    if (BufferPointer == nullptr)
        return STOR_STATUS_INVALID_PARAMETER;
    pool_free(BufferPointer);
    return STOR_STATUS_SUCCESS;
}

// ---- MDLs ----------------------------------------------------------------------------------------

static ULONG span_pages(const void* va, size_t length)
{
    if (length == 0)
        return 0;
    uintptr_t a = uintptr_t(va);
    return ULONG((a + length - 1) / PAGE_SIZE - a / PAGE_SIZE + 1);
}

static PMDL new_mdl(void* va, ULONG length, ULONG pages)
{
    size_t size = sizeof(MDL) + size_t(pages) * sizeof(PFN_NUMBER);
    auto* mdl = static_cast<PMDL>(pool_alloc(size, kMdlTag, kAllocMdl, true));
    if (mdl == nullptr)
        return nullptr;
    mdl->Size = CSHORT(size > 0x7FFF ? 0x7FFF : size);
    mdl->StartVa = reinterpret_cast<PVOID>(uintptr_t(va) & ~uintptr_t(PAGE_SIZE - 1));
    mdl->ByteOffset = ULONG(uintptr_t(va) & (PAGE_SIZE - 1));
    mdl->ByteCount = length;
    return mdl;
}

PMDL IoAllocateMdl(PVOID VirtualAddress, ULONG Length, BOOLEAN SecondaryBuffer, BOOLEAN ChargeQuota, PVOID Irp)
{
    check_irql_max(DISPATCH_LEVEL, "IoAllocateMdl");
    (void)SecondaryBuffer;
    (void)ChargeQuota;
    (void)Irp;
    return new_mdl(VirtualAddress, Length, span_pages(VirtualAddress, Length));
}

void IoFreeMdl(PMDL Mdl) { pool_free(Mdl); }

void MmBuildMdlForNonPagedPool(PMDL Mdl)
{
    ULONG pages = span_pages(MmGetMdlVirtualAddress(Mdl), Mdl->ByteCount);
    PPFN_NUMBER pfn = MmGetMdlPfnArray(Mdl);
    for (ULONG i = 0; i < pages; ++i)
        pfn[i] = PFN_NUMBER(physmem().phys(static_cast<char*>(Mdl->StartVa) + size_t(i) * PAGE_SIZE) >> PAGE_SHIFT);
    Mdl->MappedSystemVa = MmGetMdlVirtualAddress(Mdl);
    Mdl->MdlFlags |= MDL_SOURCE_IS_NONPAGED_POOL;
}

PVOID MmGetSystemAddressForMdlSafe(PMDL Mdl, ULONG Priority)
{
    (void)Priority;
    if (Mdl->MdlFlags & (MDL_MAPPED_TO_SYSTEM_VA | MDL_SOURCE_IS_NONPAGED_POOL))
        return Mdl->MappedSystemVa;
    {
        std::lock_guard<std::mutex> g(g_mu);
        auto it = g_backings.find(Mdl);
        if (it != g_backings.end())
            return static_cast<char*>(it->second.base) + Mdl->ByteOffset;
    }
    Mdl->MappedSystemVa = MmGetMdlVirtualAddress(Mdl);
    Mdl->MdlFlags |= MDL_MAPPED_TO_SYSTEM_VA;
    return Mdl->MappedSystemVa;
}

void IoBuildPartialMdl(PMDL SourceMdl, PMDL TargetMdl, PVOID VirtualAddress, ULONG Length)
{
    uintptr_t src_va = uintptr_t(MmGetMdlVirtualAddress(SourceMdl));
    uintptr_t va = uintptr_t(VirtualAddress);
    if (va < src_va || va - src_va > SourceMdl->ByteCount) {
        violation(Rule::Other, "IoBuildPartialMdl: the address lies outside the source MDL");
        return;
    }
    size_t offset = va - src_va;
    if (Length == 0)
        Length = ULONG(SourceMdl->ByteCount - offset);
    if (offset + Length > SourceMdl->ByteCount) {
        violation(Rule::Other, "IoBuildPartialMdl: the range runs past the source MDL");
        return;
    }
    ULONG pages = span_pages(VirtualAddress, Length);
    if (sizeof(MDL) + size_t(pages) * sizeof(PFN_NUMBER) > size_t(uint16_t(TargetMdl->Size))) {
        violation(Rule::Other, "IoBuildPartialMdl: the target MDL is too small");
        return;
    }
    size_t first = (SourceMdl->ByteOffset + offset) / PAGE_SIZE;
    std::memcpy(MmGetMdlPfnArray(TargetMdl), MmGetMdlPfnArray(SourceMdl) + first, pages * sizeof(PFN_NUMBER));
    TargetMdl->StartVa = reinterpret_cast<PVOID>(va & ~uintptr_t(PAGE_SIZE - 1));
    TargetMdl->ByteOffset = ULONG(va & (PAGE_SIZE - 1));
    TargetMdl->ByteCount = Length;
    TargetMdl->MdlFlags = CSHORT(MDL_PARTIAL | (SourceMdl->MdlFlags & MDL_SOURCE_IS_NONPAGED_POOL));
    if (SourceMdl->MdlFlags & (MDL_MAPPED_TO_SYSTEM_VA | MDL_SOURCE_IS_NONPAGED_POOL)) {
        TargetMdl->MappedSystemVa = static_cast<char*>(SourceMdl->MappedSystemVa) + offset;
        TargetMdl->MdlFlags |= MDL_MAPPED_TO_SYSTEM_VA;
    }
}

PHYSICAL_ADDRESS MmGetPhysicalAddress(PVOID BaseAddress)
{
    PHYSICAL_ADDRESS pa;
    pa.QuadPart = LONGLONG(physmem().phys(BaseAddress));
    return pa;
}

// ---- reserved mappings and pages for MDLs ----------------------------------------------------------

PVOID MmAllocateMappingAddress(SIZE_T NumberOfBytes, ULONG PoolTag)
{
    check_irql_max(PASSIVE_LEVEL, "MmAllocateMappingAddress");
    if (NumberOfBytes == 0 || should_fail(kAllocMappingAddress, NumberOfBytes, PoolTag))
        return nullptr;
    size_t bytes = round_pages(NumberOfBytes);
    std::lock_guard<std::mutex> g(g_mu);
    // A kept range of this size comes with the pages mirrored at it, for the MDL allocated next.
    for (auto it = g_spares.begin(); it != g_spares.end(); ++it) {
        if (it->bytes != bytes)
            continue;
        void* va = it->va;
        g_reservations[va] = Reservation{bytes, PoolTag, nullptr, it->base};
        g_spare_bytes -= bytes;
        g_spares.erase(it);
        return va;
    }
    void* va = mmap(nullptr, bytes, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (va == MAP_FAILED)
        return nullptr;
    g_reservations[va] = Reservation{bytes, PoolTag};
    return va;
}

void MmFreeMappingAddress(PVOID BaseAddress, ULONG PoolTag)
{
    std::lock_guard<std::mutex> g(g_mu);
    auto it = g_reservations.find(BaseAddress);
    if (it == g_reservations.end()) {
        violation(Rule::PoolMisuse, fmt("MmFreeMappingAddress of %p, which is not a reserved mapping", BaseAddress));
        return;
    }
    if (it->second.tag != PoolTag)
        violation(Rule::PoolMisuse, fmt("MmFreeMappingAddress of %p with tag '%s'; it was reserved with '%s'", BaseAddress,
                                        tag_text(PoolTag).c_str(), tag_text(it->second.tag).c_str()));
    if (it->second.mapped != nullptr) {
        violation(Rule::MappingLeak, fmt("MmFreeMappingAddress of %p while pages are still mapped there", BaseAddress));
        physmem().unmap(BaseAddress, it->second.bytes);
        auto bit = g_backings.find(it->second.mapped);
        if (bit != g_backings.end())
            bit->second.mapped_at = nullptr;
    }
    retire_reservation(BaseAddress, it->second);
    g_reservations.erase(it);
}

PMDL MmAllocatePagesForMdlEx(PHYSICAL_ADDRESS LowAddress, PHYSICAL_ADDRESS HighAddress, PHYSICAL_ADDRESS SkipBytes,
                             SIZE_T TotalBytes, MEMORY_CACHING_TYPE CacheType, ULONG Flags)
{
    (void)LowAddress;
    (void)HighAddress;
    (void)SkipBytes;
    (void)CacheType;
    check_irql_max(APC_LEVEL, "MmAllocatePagesForMdlEx");
    if (TotalBytes == 0 || TotalBytes > 0xFFFFF000ULL)
        return nullptr;
    size_t bytes = round_pages(TotalBytes);
    {
        std::lock_guard<std::mutex> g(g_mu);
        bool partial = false;
        if (should_fail_locked(kAllocMdlPages, TotalBytes, 0, &partial)) {
            if (!partial || bytes <= PAGE_SIZE)
                return nullptr;
            bytes = round_pages(bytes / 2);  // short of memory: about half of what was asked
        }
    }
    // With an emulator's RAM file attached, physical pages are pages of the file; they are shared
    // mappings too, so a reserved mapping mirrors them as it does anonymous ones.
    const bool from_file = physmem().file_attached();
    void* base = from_file ? physmem().allocate(bytes) : kept_pages(bytes);
    if (base == nullptr) {
        base = from_file ? nullptr : mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
        if (base == nullptr || base == MAP_FAILED)
            return nullptr;
        if (Flags & MM_DONT_ZERO_ALLOCATION)
            populate(base, bytes);
    }
    if (Flags & MM_DONT_ZERO_ALLOCATION)
        std::memset(base, kPoolFill, bytes);
    auto give_back = [from_file](void* b, size_t n) {  // under g_mu
        unclaim(b);
        from_file ? void(physmem().release(b)) : mirrored_stale(b) ? poison(b, n) : unmap_range(b, n);
    };
    ULONG pages = ULONG(bytes / PAGE_SIZE);
    size_t size = sizeof(MDL) + size_t(pages) * sizeof(PFN_NUMBER);
    PMDL mdl = nullptr;
    {
        // The MDL itself is pool (ExFreePool frees it); its allocation is part of this one.
        std::lock_guard<std::mutex> g(g_mu);
        void* p = nullptr;
        if (posix_memalign(&p, 16, size) != 0) {
            give_back(base, bytes);
            return nullptr;
        }
        std::memset(p, 0, size);
        g_pool[p] = Block{size, kMdlTag, kAllocMdlPages};
        ref_pages(p, size);
        ++g_allocs;
        g_pool_bytes += size;
        mdl = static_cast<PMDL>(p);
        g_backings[mdl] = PageBacking{base, bytes, nullptr, from_file};
        unclaim(base);
    }
    physmem().map(base, bytes);
    mdl->Size = CSHORT(size > 0x7FFF ? 0x7FFF : size);
    mdl->ByteCount = ULONG(bytes);
    mdl->MdlFlags = MDL_PAGES_LOCKED;
    PPFN_NUMBER pfn = MmGetMdlPfnArray(mdl);
    for (ULONG i = 0; i < pages; ++i)
        pfn[i] = PFN_NUMBER(physmem().phys(static_cast<char*>(base) + size_t(i) * PAGE_SIZE) >> PAGE_SHIFT);
    return mdl;
}

void MmFreePagesFromMdl(PMDL MemoryDescriptorList)
{
    std::lock_guard<std::mutex> g(g_mu);
    auto it = g_backings.find(MemoryDescriptorList);
    if (it == g_backings.end()) {
        violation(Rule::PoolMisuse, fmt("MmFreePagesFromMdl of %p, whose pages MmAllocatePagesForMdlEx did not give",
                                        static_cast<void*>(MemoryDescriptorList)));
        return;
    }
    if (it->second.mapped_at != nullptr)
        violation(Rule::MappingLeak, fmt("MmFreePagesFromMdl of %p while its pages are mapped at %p",
                                         static_cast<void*>(MemoryDescriptorList), it->second.mapped_at));
    physmem().unmap(it->second.base, it->second.bytes);
    if (it->second.from_file)
        physmem().release(it->second.base);
    else if (mirrored_stale(it->second.base))
        poison(it->second.base, it->second.bytes);  // kept with the range it is mirrored at, as it goes
    else
        unmap_range(it->second.base, it->second.bytes);  // a mirror at a reserved range keeps the pages alive
    g_backings.erase(it);
    MemoryDescriptorList->ByteCount = 0;
}

PVOID MmMapLockedPagesWithReservedMapping(PVOID MappingAddress, ULONG PoolTag, PMDL MemoryDescriptorList,
                                          MEMORY_CACHING_TYPE CacheType)
{
    (void)CacheType;
    check_irql_max(DISPATCH_LEVEL, "MmMapLockedPagesWithReservedMapping");
    std::lock_guard<std::mutex> g(g_mu);
    auto rit = g_reservations.find(MappingAddress);
    auto bit = g_backings.find(MemoryDescriptorList);
    if (rit == g_reservations.end() || bit == g_backings.end()) {
        violation(Rule::Other, "MmMapLockedPagesWithReservedMapping needs a reserved range and an MDL of "
                               "MmAllocatePagesForMdlEx");
        return nullptr;
    }
    if (rit->second.tag != PoolTag)
        violation(Rule::PoolMisuse, "MmMapLockedPagesWithReservedMapping with a tag other than the reservation's");
    if (rit->second.mapped != nullptr) {
        violation(Rule::Other, fmt("MmMapLockedPagesWithReservedMapping at %p, which is in use", MappingAddress));
        return nullptr;
    }
    if (bit->second.bytes > rit->second.bytes)
        return nullptr;
    if (rit->second.stale != bit->second.base) {
        void* r = mremap(bit->second.base, 0, bit->second.bytes, MREMAP_MAYMOVE | MREMAP_FIXED, MappingAddress);
        if (r == MAP_FAILED)
            return nullptr;
        // Pages mirrored here before that no MDL took are nobody's now.
        if (rit->second.stale != nullptr && !backing_live(rit->second.stale))
            unmap_range(rit->second.stale, rit->second.bytes);
        populate(MappingAddress, bit->second.bytes);
    }
    rit->second.stale = nullptr;
    ASAN_UNPOISON_MEMORY_REGION(MappingAddress, bit->second.bytes);
    rit->second.mapped = MemoryDescriptorList;
    bit->second.mapped_at = MappingAddress;
    physmem().alias(MappingAddress, bit->second.base, bit->second.bytes);
    MemoryDescriptorList->MappedSystemVa = MappingAddress;
    MemoryDescriptorList->MdlFlags |= MDL_MAPPED_TO_SYSTEM_VA;
    return MappingAddress;
}

void MmUnmapReservedMapping(PVOID BaseAddress, ULONG PoolTag, PMDL MemoryDescriptorList)
{
    std::lock_guard<std::mutex> g(g_mu);
    auto rit = g_reservations.find(BaseAddress);
    if (rit == g_reservations.end() || rit->second.mapped != MemoryDescriptorList) {
        violation(Rule::Other, fmt("MmUnmapReservedMapping of %p, where that MDL is not mapped", BaseAddress));
        return;
    }
    if (rit->second.tag != PoolTag)
        violation(Rule::PoolMisuse, "MmUnmapReservedMapping with a tag other than the reservation's");
    size_t bytes = rit->second.bytes;
    physmem().unmap(BaseAddress, bytes);
    auto bit = g_backings.find(MemoryDescriptorList);
    if (bit != g_backings.end() && !bit->second.from_file && bit->second.bytes == bytes) {
        // The mirror stays for a later map of the same pages here, out of reach meanwhile.
        poison(BaseAddress, bytes);
        rit->second.stale = bit->second.base;
    } else {
        ASAN_UNPOISON_MEMORY_REGION(BaseAddress, bytes);
        mmap(BaseAddress, bytes, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE | MAP_FIXED, -1, 0);
    }
    rit->second.mapped = nullptr;
    if (bit != g_backings.end())
        bit->second.mapped_at = nullptr;
    MemoryDescriptorList->MappedSystemVa = nullptr;
    MemoryDescriptorList->MdlFlags &= CSHORT(~MDL_MAPPED_TO_SYSTEM_VA);
}

// ---- contiguous memory -----------------------------------------------------------------------------

PVOID MmAllocateContiguousMemorySpecifyCache(SIZE_T NumberOfBytes, PHYSICAL_ADDRESS LowestAcceptableAddress,
                                             PHYSICAL_ADDRESS HighestAcceptableAddress,
                                             PHYSICAL_ADDRESS BoundaryAddressMultiple, MEMORY_CACHING_TYPE CacheType)
{
    (void)LowestAcceptableAddress;
    (void)HighestAcceptableAddress;
    (void)BoundaryAddressMultiple;
    (void)CacheType;
    if (NumberOfBytes == 0 || NumberOfBytes > kLargestBlock || should_fail(kAllocContiguous, NumberOfBytes, 0))
        return nullptr;
    size_t bytes = round_pages(NumberOfBytes);
    void* p = host_alloc(bytes, PAGE_SIZE);
    if (p == nullptr)
        return nullptr;
    std::memset(p, kPoolFill, bytes);
    if (!physmem().map_contiguous(p, bytes)) {
        host_free(p);
        return nullptr;
    }
    std::lock_guard<std::mutex> g(g_mu);
    g_contig[p] = Contig{bytes};
    return p;
}

void MmFreeContiguousMemory(PVOID BaseAddress)
{
    std::lock_guard<std::mutex> g(g_mu);
    auto it = g_contig.find(BaseAddress);
    if (it == g_contig.end()) {
        violation(Rule::PoolMisuse, fmt("MmFreeContiguousMemory of %p, which is not contiguous memory", BaseAddress));
        return;
    }
    physmem().unmap(BaseAddress, it->second.bytes);
    host_free(BaseAddress);
    g_contig.erase(it);
}

}  // extern "C"
