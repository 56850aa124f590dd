// Memory services: the engine's allocator with exact-size recycling, the 8 MiB large-memory heaps, the
// lookaside of 192-byte mapping elements and the bump arena of minimal mode. Nothing is returned to the
// operating system while the driver runs; a freed block waits for a request of exactly its size.
#include <cstring>

#include "ntddk.h"
#include "ntkrnl.h"
#include "qx_host.h"
#include "storport.h"
#include "virtstor.h"

// Build-time switch: the "force to type 1" and per-allocation lines.
static constexpr bool TraceAllocations = false;

// NtkrnlMalloc's mode for a tracked large block (the pool priming's); other modes serve minimal mode only.
static constexpr uint32_t NtkrnlMallocLargeMode = 2;

// Exactly 65,536 bytes still come from the pool; 65,537 go to the heaps and, with 4 KiB pages,
// take 17 of them.
static constexpr uint32_t LargePoolLimit = 65536;  // a tracked pool block above this becomes large
static constexpr uint32_t ElementBytes = 192;
static constexpr uint32_t ElementStride = sizeof(NtkrnlPoolItemHeader) + ElementBytes;  // 240
// Larger than ElementStride, so a chunk has 16 spare bytes per element and its items fit: four
// elements take 960 of 1,024 bytes.
static constexpr uint32_t ElementChunkUnit = 256;  // bytes per element a chunk is sized by
static constexpr uint32_t MinimalElementBlockBytes = 16384;
// Must be a power of two, since NtkrnlMalloc builds a mask from it.
static constexpr uint32_t PoolGranule = 8;      // tracked pool blocks and arena blocks are multiples of it
static constexpr ULONG MemoryBusyStallUs = 1;   // a waiter for the memory flag stalls this long per try
static constexpr uint8_t MaxScale = 5;          // Scale 0 to 5 allow heaps
static constexpr uint32_t HeapsAtScaleZero = 32;
static_assert(ElementStride % 16 == 0, "items stay 16-byte aligned one after another");

static inline uint32_t low32(const void* p) { return static_cast<uint32_t>(reinterpret_cast<uintptr_t>(p)); }

// The engine may pass NULL for its extension and then gets the default one; callers still test the
// result before using it.
static VirtualDeviceExtension* resolve(void* extension)
{
    return extension != nullptr ? static_cast<VirtualDeviceExtension*>(extension) : NtkrnlDefaultExtension();
}

// ---- serialisation ---------------------------------------------------------------------------------
// Tracked allocation and freeing run at passive level from bring-up, management commands and scan
// passes at once; one interlocked flag keeps the tables, heap pointers and counters consistent. A
// waiter stalls between tries so the holder can run.
static void lock_memory(VirtualDeviceExtension* ext)
{
    // Tries without limit, and the flag does not know its holder: a thread that takes it twice
    // stalls forever. The helpers that run under it therefore leave taking and clearing it to
    // their callers.
    for (;;) {
        uint32_t expected = 0;
        if (__atomic_compare_exchange_n(&ext->memoryBusy, &expected, 1u, false, __ATOMIC_ACQUIRE,
                                        __ATOMIC_RELAXED)) {
            return;
        }
        KeStallExecutionProcessor(MemoryBusyStallUs);
    }
}

static void unlock_memory(VirtualDeviceExtension* ext) { __atomic_store_n(&ext->memoryBusy, 0u, __ATOMIC_RELEASE); }

// ---- the layer's pool -------------------------------------------------------------------------------
void* NtkrnlLayerAllocatePool(VirtualDeviceExtension* extension, uint32_t bytes, ULONG tag)
{
    // The mode decides which pool a block comes from, so minimalMode must not change between
    // allocating a block and freeing it.
    if (extension->minimalMode) {
        void* block = nullptr;
        return StorPortAllocatePool(extension->layerAdapter, bytes, tag, &block) == STOR_STATUS_SUCCESS ? block : nullptr;
    }
    return ExAllocatePoolWithTag(NonPagedPoolNx, bytes, tag);
}

void NtkrnlLayerFreePool(VirtualDeviceExtension* extension, void* block, ULONG tag)
{
    if (extension->minimalMode) {
        StorPortFreePool(extension->layerAdapter, block);
        return;
    }
    ExFreePoolWithTag(block, tag);
}

// ---- large-memory heaps ----------------------------------------------------------------------------

uint16_t NtkrnlHeapCountForScale(uint8_t scale)
{
    // Scale 2 gives 128 heaps, 1 GiB in all; testing the Scale first keeps the shift within the
    // descriptor table.
    return scale <= MaxScale ? static_cast<uint16_t>(HeapsAtScaleZero << scale) : 0;
}
static_assert((HeapsAtScaleZero << MaxScale) <= NTKRNL_MAX_HEAPS, "every heap a Scale allows has a descriptor");

// The current heap exists, its next free address lies behind the pages used, and no more pages are
// free and used than the heap has.
static bool current_heap_consistent(const VirtualDeviceExtension* ext)
{
    // After 10 pages have been carved, the next free address must be the base plus 10 pages. The
    // sum is taken in 64 bits so that damaged counters cannot wrap back into range.
    const LargeMemoryHeap* heap = &ext->heaps[ext->currentHeap];
    return heap->base != nullptr &&
           static_cast<uint64_t>(ext->heapFreePages) + ext->heapUsedPages <= NTKRNL_HEAP_PAGES &&
           ext->heapNextFree == heap->base + static_cast<size_t>(ext->heapUsedPages) * PAGE_SIZE;
}

// Every tracked byte is in a pool block or a large block.
static bool byte_counts_consistent(const VirtualDeviceExtension* ext)
{
    // The two parts grow where a block is recorded, the total in the callers from the rounded
    // size, so a difference in their rounding shows here. Recycling changes none of the three.
    return ext->trackedBytes == static_cast<uint64_t>(ext->poolBytes) + ext->largeBytes;
}

// Builds one heap in three steps: reserve an address range, get physical pages, map them into the
// range. The descriptor is written after the last step, so a failure undoes the steps taken and
// leaves the descriptor as it was.
void* NtkrnlAllocateLargeMemoryEx(VirtualDeviceExtension* extension, uint32_t size, LargeMemoryHeap* heap)
{
    (void)extension;
    void* mapping = MmAllocateMappingAddress(size, QX_TAG_HEAP);
    if (mapping == nullptr) {
        return nullptr;
    }
    PHYSICAL_ADDRESS low;
    PHYSICAL_ADDRESS high;
    PHYSICAL_ADDRESS skip;
    low.QuadPart = 0;
    high.QuadPart = -1;
    skip.QuadPart = PAGE_SIZE;
    // May return an MDL for fewer bytes than asked, hence the comparison with size. The pages need
    // not be physically contiguous; the heap is contiguous in its mapping.
    PMDL mdl = MmAllocatePagesForMdlEx(low, high, skip, size, MmCached, 0);
    const uint32_t byteCount = mdl != nullptr ? MmGetMdlByteCount(mdl) : 0;
    void* base = nullptr;
    if (mdl == nullptr || byteCount != size) {
        NtkrnlDebugPrint("NtkrnlAllocateLargeMemoryEx: Failed to allocate memory pages: ByteCount: %X: Count: %X...\n",
                         byteCount, size);
    } else {
        NtkrnlDebugPrint("NtkrnlAllocateLargeMemoryEx: Allocated memory pages: ByteCount: %X: Count: %X...\n",
                         byteCount, size);
        base = MmMapLockedPagesWithReservedMapping(mapping, QX_TAG_HEAP, mdl, MmCached);
    }
    // MmFreePagesFromMdl releases the pages but not the MDL itself, which ExFreePool takes.
    if (base == nullptr) {
        if (mdl != nullptr) {
            MmFreePagesFromMdl(mdl);
            ExFreePool(mdl);
        }
        MmFreeMappingAddress(mapping, QX_TAG_HEAP);
        return nullptr;
    }
    heap->mdl = mdl;
    heap->base = static_cast<uint8_t*>(base);
    heap->nextFree = heap->base;
    heap->freePages = size / PAGE_SIZE;
    heap->usedPages = 0;
    NtkrnlDebugPrint("NtkrnlAllocateLargeMemoryEx: Allocated memory: largeAllocation: %X: FreePages: %X...\n",
                     low32(base), heap->freePages);
    return base;
}

void NtkrnlFreeLargeMemoryEx(VirtualDeviceExtension* extension, LargeMemoryHeap* heap)
{
    (void)extension;
    if (heap->base == nullptr) {
        return;
    }
    NtkrnlDebugPrint("NtkrnlFreeLargeMemoryEx: largeAllocation: %X: incrementalMdl: %X...\n", low32(heap->base),
                     low32(heap->mdl));
    // The mapping has to go while the MDL still describes its pages; pages, MDL and reserved
    // addresses follow in that order.
    MmUnmapReservedMapping(heap->base, QX_TAG_HEAP, heap->mdl);
    MmFreePagesFromMdl(heap->mdl);
    ExFreePool(heap->mdl);
    MmFreeMappingAddress(heap->base, QX_TAG_HEAP);
    // Zeroing makes base NULL, which marks the descriptor as empty and turns a second call into a
    // no-op.
    memset(heap, 0, sizeof(*heap));
}

bool NtkrnlInitializeLargeMemory(VirtualDeviceExtension* extension)
{
    extension->heapCount = NtkrnlHeapCountForScale(extension->Scale);
    extension->currentHeap = 0;
    if (extension->heapCount == 0) {
        return false;
    }
    // A heap 0 that is already held is kept, and carving resumes at its recorded position.
    LargeMemoryHeap* heap = &extension->heaps[0];
    if (heap->base == nullptr && NtkrnlAllocateLargeMemoryEx(extension, NTKRNL_HEAP_BYTES, heap) == nullptr) {
        return false;
    }
    // These three fields are the working copy of the current heap's accounting; take_large_block
    // changes them and writes them back to the descriptor.
    extension->heapNextFree = heap->nextFree;
    extension->heapFreePages = heap->freePages;
    extension->heapUsedPages = heap->usedPages;
    return true;
}

// Takes no memory flag itself, so nobody may be allocating or using a large block meanwhile. The
// descriptors are counted from Scale, not from heapCount.
void NtkrnlDeallocateLargeMemory(VirtualDeviceExtension* extension)
{
    uint32_t descriptors = NtkrnlHeapCountForScale(extension->Scale);
    if (descriptors == 0) {
        descriptors = 1;
    }
    uint32_t freed = 0;
    for (uint32_t i = 0; i < descriptors; ++i) {
        if (extension->heaps[i].base != nullptr) {
            NtkrnlFreeLargeMemoryEx(extension, &extension->heaps[i]);
            ++freed;
        }
    }
    NtkrnlDebugPrint("NtkrnlDeallocateLargeMemory: Freed %d memory instances out of %d max...\n", freed,
                     descriptors);
    // The blocks carved from the heaps are gone with them.
    extension->largeCount = 0;
    extension->currentHeap = 0;
    extension->heapNextFree = nullptr;
    extension->heapFreePages = 0;
    extension->heapUsedPages = 0;
}

// A fresh large block of `pages` pages from the current heap, moving to the next heap when it lacks the
// pages. `prefix` names the caller in the lines. Runs under the memory flag.
static void* take_large_block(VirtualDeviceExtension* ext, uint32_t size, const char* prefix)
{
    const uint32_t pages = size / PAGE_SIZE;
    // Checked before any pages are carved, since a block without an entry could be neither freed
    // nor recycled.
    if (ext->largeCount >= NTKRNL_ALLOCATION_TABLE_ENTRIES) {
        qx_printk("%s Large allocation table full...\n", prefix);
        return nullptr;
    }
    if (ext->heapFreePages < pages) {
        // No heap can ever hold it: refuse before the current heap's pages are given up for nothing.
        if (pages > NTKRNL_HEAP_PAGES) {
            qx_printk("%s Insufficient large memory free page count: %d: for allocation size: %d: curHeap: %d: "
                      "returning NULL...\n",
                      prefix, ext->heapFreePages, size, ext->currentHeap);
            return nullptr;
        }
        // Carving moves through the heaps in ascending order; there is no search back for room in
        // earlier ones.
        const uint32_t next = static_cast<uint32_t>(ext->currentHeap) + 1;
        if (next >= ext->heapCount) {
            qx_printk("%s Insufficient large memory free page count: %d: size: %d: curHeap: %d: HeapCount: %d: "
                      "returning NULL...\n",
                      prefix, ext->heapFreePages, size, ext->currentHeap, ext->heapCount);
            return nullptr;
        }
        LargeMemoryHeap* heap = &ext->heaps[next];
        // A heap that cannot be created leaves the current one (and its pages) in place; a new heap's
        // mapping can only be had at passive level.
        if (heap->base == nullptr &&
            (KeGetCurrentIrql() != PASSIVE_LEVEL || NtkrnlAllocateLargeMemoryEx(ext, NTKRNL_HEAP_BYTES, heap) == nullptr)) {
            qx_printk("%s Insufficient large memory free page count: %d: for allocation size: %d: curHeap: %d: "
                      "returning NULL...\n",
                      prefix, ext->heapFreePages, size, ext->currentHeap);
            return nullptr;
        }
        const uint32_t lostPages = ext->heapFreePages;
        // What the old heap had left is given up: with 100 pages free and 256 wanted, 100 are
        // lost. Blocks already carved from it stay valid and can be recycled through the table.
        ext->heaps[ext->currentHeap].freePages = 0;
        ext->currentHeap = static_cast<uint16_t>(next);
        ext->heapNextFree = heap->nextFree;
        ext->heapFreePages = heap->freePages;
        ext->heapUsedPages = heap->usedPages;
        // A heap created just now has all its pages and passes; one held from before may have too
        // few left.
        if (ext->heapFreePages < pages) {
            qx_printk("%s Insufficient large memory free page count: %d: for allocation size: %d: curHeap: %d: "
                      "returning NULL...\n",
                      prefix, ext->heapFreePages, size, ext->currentHeap);
            return nullptr;
        }
        qx_printk("%s Reset large memory free page count: %d: lostPages: %d: size: %d: curHeap: %d: HeapCount: %d: "
                  "continuing...\n",
                  prefix, ext->heapFreePages, lostPages, size, ext->currentHeap, ext->heapCount);
    }
    // The heap is one the Scale allows, and its accounting holds before pages are carved from it.
    ASSERT(ext->currentHeap < ext->heapCount);
    if (ext->currentHeap >= ext->heapCount) {
        return nullptr;
    }
    ASSERT(current_heap_consistent(ext));
    // Carving just moves the next free address: with 4 KiB pages, 69,632 bytes are 17 pages, so it
    // advances by 0x11000.
    uint8_t* block = ext->heapNextFree;
    ext->heapNextFree += static_cast<size_t>(pages) * PAGE_SIZE;
    ext->heapFreePages -= pages;
    ext->heapUsedPages += pages;
    LargeMemoryHeap* heap = &ext->heaps[ext->currentHeap];
    heap->nextFree = ext->heapNextFree;
    heap->freePages = ext->heapFreePages;
    heap->usedPages = ext->heapUsedPages;

    NtkrnlAllocationEntry* entry = &ext->largeTable[ext->largeCount++];
    entry->address = reinterpret_cast<uintptr_t>(block);
    entry->size = size;
    entry->inUse = 1;
    ext->largeBytes += size;
    return block;
}

// The first free entry of exactly `size`, marked in use; NULL when none.
static NtkrnlAllocationEntry* recycle(NtkrnlAllocationEntry* table, uint32_t count, uint32_t size)
{
    ASSERT(count <= NTKRNL_ALLOCATION_TABLE_ENTRIES);
    if (count > NTKRNL_ALLOCATION_TABLE_ENTRIES) {
        count = NTKRNL_ALLOCATION_TABLE_ENTRIES;
    }
    for (uint32_t i = 0; i < count; ++i) {
        NtkrnlAllocationEntry* entry = &table[i];
        // The size must match exactly: a free block of 8,192 bytes does not serve a request for
        // 4,096, and an entry keeps its address and size when it changes hands.
        if (entry->size == size && entry->inUse == 0 && entry->address != 0) {
            entry->inUse = 1;
            return entry;
        }
    }
    return nullptr;
}

// Rounds 5,000 up to 8,192 for a unit of 4,096. The sum is done in 64 bits, and a result that does
// not fit in 32 bits becomes 0: 0xFFFFF001 would round to 0x100000000. The limit test relies on
// unit being a power of two.
static uint32_t round_up(uint32_t size, uint32_t unit)
{
    const uint64_t rounded = (static_cast<uint64_t>(size) + unit - 1) / unit * unit;
    return rounded > 0xFFFFFFFFu - (unit - 1) ? 0 : static_cast<uint32_t>(rounded);
}

// Type 1 under the memory flag.
static void* malloc_large(VirtualDeviceExtension* ext, uint32_t size, uint32_t zero, bool* fresh)
{
    size = round_up(size, PAGE_SIZE);
    if (size == 0) {
        return nullptr;
    }
    // Freed blocks are tried first, and fresh stays false for them because their bytes were
    // counted when they were carved.
    NtkrnlAllocationEntry* entry = recycle(ext->largeTable, ext->largeCount, size);
    void* block;
    if (entry != nullptr) {
        ++ext->recycledAllocations;
        block = reinterpret_cast<void*>(static_cast<uintptr_t>(entry->address));
        qx_printk("qx_wrap_recycled_malloc: NonPaged allocation match: address: %X: size: %d: index: %d...\n",
                  low32(block), size, static_cast<uint32_t>(entry - ext->largeTable));
    } else {
        block = take_large_block(ext, size, "qx_wrap_malloc:");
        *fresh = block != nullptr;
    }
    // Needed for recycled blocks as well, which still hold what their last user wrote; a caller
    // that does not ask for zeroing sees those bytes.
    if (block != nullptr && zero) {
        memset(block, 0, size);
    }
    return block;
}

// Type 0 under the memory flag.
static void* malloc_pool(VirtualDeviceExtension* ext, uint32_t size, uint32_t zero, bool* fresh, uint32_t* taken)
{
    // Cannot become 0 here: qx_wrap_malloc refuses a size of 0 and sends sizes above
    // LargePoolLimit to the heaps.
    size = round_up(size, PoolGranule);
    NtkrnlAllocationEntry* entry = recycle(ext->poolTable, ext->poolCount, size);
    if (entry != nullptr) {
        ++ext->recycledAllocations;
        void* block = reinterpret_cast<void*>(static_cast<uintptr_t>(entry->address));
        qx_printk("qx_wrap_recycled_malloc: NonPaged allocation match: address: %X: size: %d: index: %d...\n",
                  low32(block), size, static_cast<uint32_t>(entry - ext->poolTable));
        if (zero) {
            memset(block, 0, size);
        }
        *taken = size;
        return block;
    }
    if (ext->poolCount >= NTKRNL_ALLOCATION_TABLE_ENTRIES) {
        qx_printk("qx_wrap_malloc: Allocation table full: size: %d: recursing to type = 1...\n", size);
        // A request for 100 bytes then costs a whole page, so the size reported back is the
        // page-rounded one, matching what take_large_block added to largeBytes.
        void* block = malloc_large(ext, size, zero, fresh);
        *taken = round_up(size, PAGE_SIZE);
        return block;
    }
    void* block = NtkrnlLayerAllocatePool(ext, size, QX_TAG_ENGINE);
    if (block == nullptr) {
        return nullptr;
    }
    entry = &ext->poolTable[ext->poolCount++];
    entry->address = reinterpret_cast<uintptr_t>(block);
    entry->size = size;
    entry->inUse = 1;
    ext->poolBytes += size;
    if (zero) {
        memset(block, 0, size);
    }
    *fresh = true;
    *taken = size;
    return block;
}

// Sorts the engine's requests: minimal mode goes to the arena, untracked blocks come straight from
// the pool, tracked and large ones go through the tables under the memory flag. The result is NULL
// for a size of 0, an unknown type or lack of memory.
void* qx_wrap_malloc(void* extension, uint32_t size, uint32_t type, uint32_t zero)
{
    VirtualDeviceExtension* ext = resolve(extension);
    if (ext == nullptr || size == 0) {
        return nullptr;
    }
    if (ext->minimalMode) {
        return NtkrnlMalloc(ext, size, type, zero);
    }
    // No table records such a block, so the memory flag is not needed here and qx_wrap_dealloc
    // cannot match the address later.
    if (type == QX_MEM_UNTRACKED) {
        __atomic_add_fetch(&ext->allocationCalls, 1u, __ATOMIC_RELAXED);
        qx_printk("qx_wrap_malloc: [2] Do large allocation!!! Size: %ul.\n", size);
        void* block = NtkrnlLayerAllocatePool(ext, size, QX_TAG_ENGINE);
        qx_printk("qx_wrap_malloc: [2] status: %x.",
                  static_cast<uint32_t>(block != nullptr ? STOR_STATUS_SUCCESS : STOR_STATUS_INSUFFICIENT_RESOURCES));
        if (block == nullptr) {
            return nullptr;
        }
        if (zero) {
            memset(block, 0, size);
        }
        return block;
    }
    if (type != QX_MEM_TRACKED && type != QX_MEM_LARGE) {
        __atomic_add_fetch(&ext->allocationCalls, 1u, __ATOMIC_RELAXED);
        return nullptr;
    }

    lock_memory(ext);
    ++ext->allocationCalls;
    if (type == QX_MEM_TRACKED && size > LargePoolLimit) {
        if (TraceAllocations) {
            qx_printk("qx_wrap_malloc: Large allocation request: force to type 1: size: %d...\n", size);
        }
        type = QX_MEM_LARGE;
    }
    // Tells a newly taken block from a recycled one; just the former adds its rounded size to
    // trackedBytes.
    bool fresh = false;
    uint32_t taken = 0;
    void* block;
    if (type == QX_MEM_TRACKED) {
        block = malloc_pool(ext, size, zero, &fresh, &taken);
    } else {
        block = malloc_large(ext, size, zero, &fresh);
        taken = round_up(size, PAGE_SIZE);
    }
    if (fresh) {
        ext->trackedBytes += taken;
        if (TraceAllocations) {
            qx_printk("qx_wrap_malloc: Allocation request: type: %d: allocationSize: %d: allocatedMemory: %X...\n",
                      type, taken, low32(block));
        }
    }
    ASSERT(byte_counts_consistent(ext));
    unlock_memory(ext);
    return block;
}

// Marks the block's entry free, so that a later request of the same rounded size gets it; no
// memory goes back to the pool or the heap. In minimal mode nothing happens, as arena blocks stay
// taken.
void qx_wrap_dealloc(void* extension, void* address)
{
    VirtualDeviceExtension* ext = resolve(extension);
    if (ext == nullptr || ext->minimalMode) {
        return;
    }
    const uint64_t key = reinterpret_cast<uintptr_t>(address);
    lock_memory(ext);
    ++ext->freeCalls;
    bool matched = false;
    // Entries already free are passed over, so a second free of the same address is counted as
    // unmatched instead of changing an entry.
    for (uint32_t i = 0; i < ext->poolCount && !matched; ++i) {
        NtkrnlAllocationEntry* entry = &ext->poolTable[i];
        if (entry->address == key && entry->inUse) {
            entry->inUse = 0;
            matched = true;
            qx_printk("qx_wrap_dealloc: NonPaged deallocation match: address: %X: size: %d: index: %d...\n",
                      low32(address), entry->size, i);
        }
    }
    for (uint32_t i = 0; i < ext->largeCount && !matched; ++i) {
        NtkrnlAllocationEntry* entry = &ext->largeTable[i];
        if (entry->address == key && entry->inUse) {
            entry->inUse = 0;
            matched = true;
            qx_printk("qx_wrap_dealloc: LargeMem deallocation match: address: %X: size: %d: index: %d...\n",
                      low32(address), entry->size, i);
        }
    }
    if (!matched) {
        ++ext->unmatchedFrees;
        qx_printk("qx_wrap_dealloc: Unable to correlate address: %X...\n", low32(address));
    }
    unlock_memory(ext);
}

// Two allocators under one name: in minimal mode a bump arena that ignores mode, otherwise a fresh
// block from the heaps for mode 2 and NULL for other modes.
void* NtkrnlMalloc(VirtualDeviceExtension* extension, uint32_t size, uint32_t mode, uint32_t zero)
{
    VirtualDeviceExtension* ext = resolve(extension);
    if (ext == nullptr) {
        return nullptr;
    }
    size = round_up(size, PoolGranule);
    if (size == 0) {
        return nullptr;
    }
    if (ext->minimalMode) {
        // Bump allocation from the arena; nothing here is ever freed.
        NtkrnlDebugPrint("NtkrnlMalloc: Minimal allocation: size: %d: availableBytes: %d...\n", size,
                         ext->arenaAvailable);
        // An address ending in 5 has misalign 5 and pad 3; the second mask turns the pad of an
        // aligned address from 8 into 0.
        const uint32_t misalign = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(ext->arenaNext) & (PoolGranule - 1));
        const uint32_t pad = (PoolGranule - misalign) & (PoolGranule - 1);
        void* block = nullptr;
        // The comparison is strict, so a request for exactly what is left fails; the 64-bit sum
        // cannot wrap.
        if (ext->arenaNext != nullptr && static_cast<uint64_t>(size) + pad < ext->arenaAvailable) {
            block = ext->arenaNext + pad;
            ext->arenaNext += pad + size;
            ext->arenaAvailable -= pad + size;
            if (zero) {
                memset(block, 0, size);
            }
        }
        void* allocatedMemory = block;
        ASSERT(allocatedMemory);
        return allocatedMemory;
    }
    if (mode != NtkrnlMallocLargeMode) {
        return nullptr;
    }
    const uint32_t bytes = round_up(size, PAGE_SIZE);
    if (bytes == 0) {
        return nullptr;
    }
    lock_memory(ext);
    // Carves without looking for a recycled block, unlike malloc_large. The block is recorded in
    // the large table, so qx_wrap_dealloc can free it for later large requests.
    void* block = take_large_block(ext, bytes, "NtkrnlMalloc:");
    if (block != nullptr) {
        ext->trackedBytes += bytes;
    }
    ASSERT(byte_counts_consistent(ext));
    unlock_memory(ext);
    // The block is already marked in use, so it can be cleared without making others wait for the
    // flag.
    if (block != nullptr && zero) {
        memset(block, 0, bytes);
    }
    return block;
}

// ---- mapping elements ------------------------------------------------------------------------------

static constexpr uint8_t PrimingUnderWay = 2;
// The flag goes from 0 to PrimingUnderWay by compare-exchange, then to Primed, or back to 0 when
// priming fails.
static constexpr uint8_t Primed = 1;

// Fills the lookaside; leaves the primed flag 1 on success and 0 on failure.
static void prime_element_lookaside(VirtualDeviceExtension* ext)
{
    uint8_t* primed = &ext->dynPrimed[NTKRNL_POOL_ELEMENT];
    VirtStorObject* object = ext->virtStorObject;
    if (object == nullptr) {
        __atomic_store_n(primed, 0, __ATOMIC_RELEASE);
        return;
    }
    const int32_t depth = NtkrnlGetDynamicDepth(ext);
    const uint32_t chunks = NtkrnlDynChunkCount(depth);
    // Depth 1,024 gives 256 chunks of 4 elements and 1,024 bytes; depth 300 gives 256 chunks of
    // one element, the remainder being dropped. A depth below 8 gives 0 per chunk and an empty
    // list.
    const uint32_t perChunk = depth > 0 ? static_cast<uint32_t>(depth) / chunks : 0;
    const uint32_t chunkBytes = depth > 0 ? static_cast<uint32_t>(depth) * ElementChunkUnit / chunks : 0;
    PSLIST_HEADER head = &object->dynPool[NTKRNL_POOL_ELEMENT];
    NtkrnlInitializeSListHead(head);
    if (perChunk > 0) {
        void* taken[NTKRNL_MAX_DYN_CHUNKS];
        for (uint32_t c = 0; c < chunks; ++c) {
            // Taken as large blocks, the chunks begin on a page boundary, and with the 240-byte
            // stride the list entries keep the 16-byte alignment an interlocked list needs.
            uint8_t* chunk = static_cast<uint8_t*>(qx_wrap_malloc(ext, chunkBytes, QX_MEM_LARGE, 0));
            if (chunk == nullptr) {
                // Give the chunks back so the next attempt gets them again by their exact size.
                NtkrnlInitializeSListHead(head);
                for (uint32_t k = 0; k < c; ++k) {
                    qx_wrap_dealloc(ext, taken[k]);
                }
                __atomic_store_n(primed, 0, __ATOMIC_RELEASE);
                return;
            }
            taken[c] = chunk;
            for (uint32_t i = 0; i < perChunk; ++i) {
                NtkrnlPoolItemHeader* item = reinterpret_cast<NtkrnlPoolItemHeader*>(chunk + i * ElementStride);
                // qx_wrap_dynamic_free checks this value before it takes an element back.
                item->sizeClass = ElementBytes;
                NtkrnlPushEntrySList(head, &item->entry);
            }
        }
    }
    NtkrnlDebugPrint("qx_wrap_dynamic_malloc: Initializing vdisk_map lookaside list: element size: %d: dynamicDepth: "
                     "%d: chunkCount: %d...\n",
                     ElementChunkUnit, depth, chunks);
    // Stored with release order after the pushes, so a caller that reads Primed finds the list
    // filled.
    __atomic_store_n(primed, Primed, __ATOMIC_RELEASE);
}

// Hands out 192-byte elements from the lookaside, which does not grow. Callers have to expect
// NULL: for another size, while the list is not primed, when it is empty, and on the very call
// that primes it.
void* qx_wrap_dynamic_malloc(void* extension, uint32_t size, uint32_t reserved1, uint32_t reserved2)
{
    (void)reserved1;
    (void)reserved2;
    VirtualDeviceExtension* ext = resolve(extension);
    if (ext == nullptr) {
        return nullptr;
    }
    if (ext->minimalMode) {
        // Every caller shares the one block.
        if (size != MinimalElementBlockBytes) {
            return nullptr;
        }
        // Allocated on first use and kept; a failed attempt leaves it NULL and is repeated by the
        // next call.
        if (ext->cachedElementBlock == nullptr) {
            ext->cachedElementBlock = NtkrnlMalloc(ext, MinimalElementBlockBytes, 0, 0);
        }
        return ext->cachedElementBlock;
    }
    if (size != ElementBytes) {
        return nullptr;
    }
    uint8_t* primed = &ext->dynPrimed[NTKRNL_POOL_ELEMENT];
    if (__atomic_load_n(primed, __ATOMIC_ACQUIRE) != Primed) {
        // The priming call fills the lookaside and hands out nothing; a caller that finds priming under
        // way gets nothing either.
        uint8_t expected = 0;
        if (__atomic_compare_exchange_n(primed, &expected, PrimingUnderWay, false, __ATOMIC_ACQ_REL,
                                        __ATOMIC_ACQUIRE)) {
            prime_element_lookaside(ext);
        }
        return nullptr;
    }
    PSLIST_ENTRY entry = NtkrnlPopEntrySList(&ext->virtStorObject->dynPool[NTKRNL_POOL_ELEMENT]);
    if (entry == nullptr) {
        return nullptr;
    }
    // The list entry is the header's first member, so the entry's address plus 48 is the caller's
    // element.
    return reinterpret_cast<uint8_t*>(entry) + sizeof(NtkrnlPoolItemHeader);
}

void qx_wrap_dynamic_free(void* extension, void* element)
{
    VirtualDeviceExtension* ext = resolve(extension);
    if (ext == nullptr || ext->minimalMode || element == nullptr || ext->virtStorObject == nullptr) {
        return;
    }
    // The header is read without any proof that it is there, so element must be an address that
    // qx_wrap_dynamic_malloc handed out.
    NtkrnlPoolItemHeader* item =
        reinterpret_cast<NtkrnlPoolItemHeader*>(static_cast<uint8_t*>(element) - sizeof(NtkrnlPoolItemHeader));
    // Items of the other pools carry other size classes and are left alone rather than mixed into
    // this list.
    if (item->sizeClass != ElementBytes) {
        return;
    }
    NtkrnlPushEntrySList(&ext->virtStorObject->dynPool[NTKRNL_POOL_ELEMENT], &item->entry);
}
