// The operation pools: OpContext and PartialMdlContext items carved once from the large-memory heaps and
// recycled through interlocked lists, never given back while the driver runs.
#include "ntkrnl_op.h"

static constexpr uint8_t PoolPrimed = 1;
static constexpr uint8_t PoolPriming = 2;
static constexpr uint32_t ItemAlignment = 16;
static constexpr uint32_t ChunkSlackPerItem = 64;  // room per item for its header and alignment
static constexpr uint32_t LargeMemoryMode = 2;      // NtkrnlMalloc: tracked large memory


static uint32_t align_up(uint32_t value) { return (value + ItemAlignment - 1) & ~(ItemAlignment - 1); }

static uint32_t item_size_of_type(uint32_t type)
{
    switch (type) {
    case NTKRNL_POOL_OPCONTEXT:
        return NTKRNL_OPCONTEXT_BYTES;
    case NTKRNL_POOL_PARTIAL_MDL:
        return NTKRNL_PARTIAL_MDL_BYTES;
    default:
        return 0;
    }
}

// Carves the chunks of one pool; false (the pool left empty and unprimed) when a chunk cannot be had.
static bool prime_pool(VirtualDeviceExtension* ext, uint32_t size, uint32_t type, uint32_t zero)
{
    PSLIST_HEADER head = &ext->virtStorObject->dynPool[type];
    const uint64_t items = 2ull * ext->MaxOpDepth;
    const uint32_t chunks = NtkrnlDynChunkCount(ext->MaxOpDepth);
    const uint32_t perChunk = static_cast<uint32_t>(items / chunks);
    const uint64_t chunkBytes = items * (size + ChunkSlackPerItem) / chunks;
    NtkrnlInitializeSListHead(head);
    if (chunkBytes > 0xFFFFFFFFull) {
        return false;
    }
    const uint32_t stride = align_up(static_cast<uint32_t>(sizeof(NtkrnlPoolItemHeader)) + size);
    ASSERT(static_cast<uint64_t>(perChunk) * stride <= chunkBytes);
    void* taken[NTKRNL_MAX_DYN_CHUNKS];
    uint32_t pushed = 0;
    for (uint32_t c = 0; c < chunks && perChunk > 0; ++c) {
        uint8_t* chunk = static_cast<uint8_t*>(NtkrnlMalloc(ext, static_cast<uint32_t>(chunkBytes), LargeMemoryMode, zero));
        if (chunk == nullptr) {
            // The chunks taken so far go back by their exact size, so the next attempt gets them again.
            NtkrnlInitializeSListHead(head);
            for (uint32_t k = 0; k < c; ++k) {
                qx_wrap_dealloc(ext, taken[k]);
            }
            return false;
        }
        taken[c] = chunk;
        for (uint32_t i = 0; i < perChunk; ++i) {
            NtkrnlPoolItemHeader* item = reinterpret_cast<NtkrnlPoolItemHeader*>(chunk + static_cast<size_t>(i) * stride);
            item->sizeClass = size;
            NtkrnlPushEntrySList(head, &item->entry);
            ++pushed;
        }
    }
    NtkrnlDebugPrint("NtkrnlDynAcquire: Allocated lookaside list: size: %d: dynamicDepth: %d: chunkCount: %d: type: %d "
                     "{count: %d}...\n",
                     static_cast<int32_t>(size + ChunkSlackPerItem), static_cast<int32_t>(items),
                     static_cast<int32_t>(chunks), static_cast<int32_t>(type), static_cast<int32_t>(pushed));
    return true;
}

void* NtkrnlDynAcquire(VirtualDeviceExtension* extension, uint32_t size, uint32_t type, uint32_t zero)
{
    if (extension == nullptr || extension->virtStorObject == nullptr || type >= NTKRNL_POOL_TYPES ||
        type == NTKRNL_POOL_ELEMENT || size != item_size_of_type(type)) {
        return nullptr;
    }
    uint8_t* primed = &extension->dynPrimed[type];
    if (__atomic_load_n(primed, __ATOMIC_ACQUIRE) != PoolPrimed) {
        // The priming call fills the pool and hands out nothing; a caller that finds priming under way
        // gets nothing either.
        uint8_t expected = 0;
        if (__atomic_compare_exchange_n(primed, &expected, PoolPriming, false, __ATOMIC_ACQ_REL, __ATOMIC_ACQUIRE)) {
            __atomic_store_n(primed, prime_pool(extension, size, type, zero) ? PoolPrimed : 0, __ATOMIC_RELEASE);
        }
        return nullptr;
    }
    PSLIST_ENTRY entry = NtkrnlPopEntrySList(&extension->virtStorObject->dynPool[type]);
    return entry != nullptr ? reinterpret_cast<uint8_t*>(entry) + sizeof(NtkrnlPoolItemHeader) : nullptr;
}

bool NtkrnlDynInitialize(VirtualDeviceExtension* extension)
{
    if (extension == nullptr || extension->minimalMode) {
        return true;
    }
    // A start tried again (the engine did not come up the first time) must not take an item out of a
    // pool that is primed already: the item would be lost for good.
    if (__atomic_load_n(&extension->dynPrimed[NTKRNL_POOL_PARTIAL_MDL], __ATOMIC_ACQUIRE) != PoolPrimed) {
        NtkrnlDynAcquire(extension, NTKRNL_PARTIAL_MDL_BYTES, NTKRNL_POOL_PARTIAL_MDL, 1);
    }
    if (__atomic_load_n(&extension->dynPrimed[NTKRNL_POOL_OPCONTEXT], __ATOMIC_ACQUIRE) != PoolPrimed) {
        NtkrnlDynAcquire(extension, NTKRNL_OPCONTEXT_BYTES, NTKRNL_POOL_OPCONTEXT, 1);
    }
    return __atomic_load_n(&extension->dynPrimed[NTKRNL_POOL_PARTIAL_MDL], __ATOMIC_ACQUIRE) == PoolPrimed &&
           __atomic_load_n(&extension->dynPrimed[NTKRNL_POOL_OPCONTEXT], __ATOMIC_ACQUIRE) == PoolPrimed;
}

void* NtkrnlDynAllocate(VirtualDeviceExtension* extension, uint32_t size, uint32_t zero)
{
    if (size == NTKRNL_PARTIAL_MDL_BYTES) {
        return NtkrnlDynAcquire(extension, size, NTKRNL_POOL_PARTIAL_MDL, zero);
    }
    if (size == NTKRNL_OPCONTEXT_BYTES) {
        return NtkrnlDynAcquire(extension, size, NTKRNL_POOL_OPCONTEXT, zero);
    }
    return nullptr;
}

bool NtkrnlDynRelease(VirtualDeviceExtension* extension, void* item)
{
    if (extension == nullptr || item == nullptr ||
        __atomic_load_n(&extension->dynPrimed[NTKRNL_POOL_OPCONTEXT], __ATOMIC_ACQUIRE) != PoolPrimed) {
        return false;
    }
    NtkrnlPoolItemHeader* header =
        reinterpret_cast<NtkrnlPoolItemHeader*>(static_cast<uint8_t*>(item) - sizeof(NtkrnlPoolItemHeader));
    uint32_t type;
    if (header->sizeClass == NTKRNL_OPCONTEXT_BYTES) {
        type = NTKRNL_POOL_OPCONTEXT;
    } else if (header->sizeClass == NTKRNL_PARTIAL_MDL_BYTES) {
        type = NTKRNL_POOL_PARTIAL_MDL;
    } else {
        return true;  // not a pool item: returned nowhere
    }
    NtkrnlPushEntrySList(&extension->virtStorObject->dynPool[type], &header->entry);
    return true;
}
