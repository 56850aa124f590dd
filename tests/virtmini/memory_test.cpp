// Memory services: exact-size recycling, the large-memory heaps, exhaustion, injected failures, the
// element lookaside and the arena of minimal mode.
#include <gtest/gtest.h>

#include <cstring>
#include <set>

#include "host_layer.h"

namespace {

uint32_t countOf(const std::string& text, const std::string& what)
{
    uint32_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) {
        ++n;
    }
    return n;
}

}  // namespace

TEST(HostMemory, PoolBlocksAreRecycledByExactRoundedSize)
{
    HostLayer layer;
    VirtualDeviceExtension* ext = layer.ext();
    void* a = qx_wrap_malloc(nullptr, 24, QX_MEM_TRACKED, 0);
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(ext->poolCount, 1u);
    EXPECT_EQ(ext->poolTable[0].size, 24u);
    memset(a, 0x5A, 24);
    qx_wrap_dealloc(nullptr, a);
    EXPECT_EQ(ext->poolTable[0].inUse, 0);

    void* other = qx_wrap_malloc(nullptr, 32, QX_MEM_TRACKED, 0);  // another size: a fresh block
    EXPECT_NE(other, a);
    void* again = qx_wrap_malloc(nullptr, 17, QX_MEM_TRACKED, 1);  // 17 rounds to 24
    EXPECT_EQ(again, a);
    EXPECT_EQ(static_cast<uint8_t*>(again)[23], 0);  // zeroed when asked, recycled or not
    EXPECT_EQ(ext->poolCount, 2u);
    EXPECT_EQ(ext->recycledAllocations, 1u);
    EXPECT_EQ(ext->allocationCalls, 3u);
    EXPECT_EQ(ext->poolBytes, 56u);
    EXPECT_EQ(ext->trackedBytes, 56u);
    EXPECT_NE(HostLayer::debugText().find("qx_wrap_recycled_malloc: NonPaged allocation match"), std::string::npos);
}

TEST(HostMemory, SizeDecidesBetweenPoolAndLargeBlocks)
{
    HostLayer layer;
    VirtualDeviceExtension* ext = layer.ext();
    const uint32_t freePages = ext->heapFreePages;
    EXPECT_EQ(freePages, 2048u);
    void* pool = qx_wrap_malloc(nullptr, 65536, QX_MEM_TRACKED, 0);
    ASSERT_NE(pool, nullptr);
    EXPECT_EQ(ext->poolCount, 1u);
    EXPECT_EQ(ext->largeCount, 0u);

    void* large = qx_wrap_malloc(nullptr, 65537, QX_MEM_TRACKED, 1);
    ASSERT_NE(large, nullptr);
    EXPECT_EQ(ext->largeCount, 1u);
    EXPECT_EQ(ext->largeTable[0].size, 69632u);  // 17 pages
    EXPECT_EQ(ext->heapFreePages, freePages - 17);
    EXPECT_EQ(ext->heapUsedPages, 17u);
    EXPECT_EQ(large, ext->heaps[0].base);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(large) % PAGE_SIZE, 0u);
    memset(large, 1, 69632);  // the whole rounded block is usable

    // Large blocks are recycled by page-rounded size too.
    qx_wrap_dealloc(nullptr, large);
    EXPECT_EQ(qx_wrap_malloc(nullptr, 69000, QX_MEM_LARGE, 0), large);
    EXPECT_EQ(ext->largeBytes, 69632u);

    EXPECT_EQ(qx_wrap_malloc(nullptr, 16, 3, 0), nullptr);  // no such type
    EXPECT_EQ(qx_wrap_malloc(nullptr, 0, QX_MEM_TRACKED, 0), nullptr);
}

TEST(HostMemory, FreeingWhatIsNotRecordedChangesNothing)
{
    HostLayer layer;
    VirtualDeviceExtension* ext = layer.ext();
    void* block = qx_wrap_malloc(nullptr, 40, QX_MEM_TRACKED, 0);
    void* untracked = qx_wrap_malloc(nullptr, 100, QX_MEM_UNTRACKED, 1);
    ASSERT_NE(untracked, nullptr);
    EXPECT_EQ(static_cast<uint8_t*>(untracked)[99], 0);
    const std::string debug = HostLayer::debugText();
    EXPECT_NE(debug.find("qx_wrap_malloc: [2] Do large allocation!!! Size: 100l.\n"), std::string::npos);
    EXPECT_NE(debug.find("qx_wrap_malloc: [2] status: 0."), std::string::npos);

    qx_wrap_dealloc(nullptr, block);
    qx_wrap_dealloc(nullptr, block);      // already free
    qx_wrap_dealloc(nullptr, untracked);  // never recorded
    EXPECT_EQ(ext->freeCalls, 3u);
    EXPECT_EQ(ext->unmatchedFrees, 2u);
    EXPECT_EQ(countOf(HostLayer::debugText(), "qx_wrap_dealloc: Unable to correlate address"), 2u);
    EXPECT_EQ(ext->poolCount, 1u);
    ExFreePoolWithTag(untracked, QX_TAG_ENGINE);
}

TEST(HostMemory, HeapsAreOpenedInTurnAndLoseTheirRest)
{
    HostLayer layer;
    VirtualDeviceExtension* ext = layer.ext();
    ext->heapCount = 2;  // keep the test small
    void* first = qx_wrap_malloc(nullptr, 2000 * PAGE_SIZE, QX_MEM_LARGE, 0);
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(ext->heapFreePages, 48u);
    EXPECT_EQ(ext->heaps[1].base, nullptr);  // not made before it is needed

    void* second = qx_wrap_malloc(nullptr, 100 * PAGE_SIZE, QX_MEM_LARGE, 0);
    ASSERT_NE(second, nullptr);
    EXPECT_EQ(ext->currentHeap, 1u);
    EXPECT_EQ(second, ext->heaps[1].base);
    EXPECT_EQ(ext->heapFreePages, 1948u);
    EXPECT_NE(HostLayer::debugText().find("qx_wrap_malloc: Reset large memory free page count: 2048: lostPages: 48: "
                                          "size: 409600: curHeap: 1: HeapCount: 2: continuing...\n"),
              std::string::npos);

    // The 48 pages left in heap 0 are lost: a block that would fit them comes from heap 1.
    void* third = qx_wrap_malloc(nullptr, 10 * PAGE_SIZE, QX_MEM_LARGE, 0);
    EXPECT_EQ(static_cast<uint8_t*>(third), static_cast<uint8_t*>(second) + 100 * PAGE_SIZE);

    // All heaps used.
    EXPECT_EQ(qx_wrap_malloc(nullptr, 2000 * PAGE_SIZE, QX_MEM_LARGE, 0), nullptr);
    EXPECT_NE(HostLayer::debugText().find("qx_wrap_malloc: Insufficient large memory free page count: 1938: size: "
                                          "8192000: curHeap: 1: HeapCount: 2: returning NULL...\n"),
              std::string::npos);
    EXPECT_EQ(ext->currentHeap, 1u);
    // What is left still serves requests that fit.
    EXPECT_NE(qx_wrap_malloc(nullptr, 1938 * PAGE_SIZE, QX_MEM_LARGE, 0), nullptr);
    EXPECT_EQ(ext->heapFreePages, 0u);
}

// A new heap needs a mapping, which only passive level may ask for: above it (the host path priming an
// operation pool) the request gets nothing and the current heap keeps its pages.
TEST(HostMemory, ANewHeapIsOpenedOnlyAtPassiveLevel)
{
    HostLayer layer;
    VirtualDeviceExtension* ext = layer.ext();
    ext->heapCount = 2;
    ASSERT_NE(qx_wrap_malloc(nullptr, 2000 * PAGE_SIZE, QX_MEM_LARGE, 0), nullptr);
    KIRQL irql;
    KeRaiseIrql(DISPATCH_LEVEL, &irql);
    void* raisedLarge = qx_wrap_malloc(nullptr, 100 * PAGE_SIZE, QX_MEM_LARGE, 0);
    void* raisedPool = NtkrnlMalloc(ext, 100 * PAGE_SIZE, 2, 0);
    void* fits = qx_wrap_malloc(nullptr, 10 * PAGE_SIZE, QX_MEM_LARGE, 0);  // the current heap serves it
    KeLowerIrql(irql);
    EXPECT_EQ(raisedLarge, nullptr);
    EXPECT_EQ(raisedPool, nullptr);
    EXPECT_NE(fits, nullptr);
    EXPECT_EQ(ext->heaps[1].base, nullptr);
    EXPECT_EQ(ext->currentHeap, 0u);
    EXPECT_EQ(ext->heapFreePages, 38u);
    // Back at passive level the next heap opens.
    EXPECT_NE(qx_wrap_malloc(nullptr, 100 * PAGE_SIZE, QX_MEM_LARGE, 0), nullptr);
    EXPECT_EQ(ext->currentHeap, 1u);
}

TEST(HostMemory, RequestsLargerThanAHeapDoNotBurnHeaps)
{
    HostLayer layer;
    VirtualDeviceExtension* ext = layer.ext();
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(qx_wrap_malloc(nullptr, NTKRNL_HEAP_BYTES + 1, QX_MEM_LARGE, 0), nullptr);
    }
    EXPECT_EQ(ext->currentHeap, 0u);
    EXPECT_EQ(ext->heapFreePages, 2048u);
    EXPECT_EQ(ext->heaps[1].base, nullptr);
    // A whole heap is fine.
    EXPECT_EQ(qx_wrap_malloc(nullptr, NTKRNL_HEAP_BYTES, QX_MEM_LARGE, 0), ext->heaps[0].base);
}

TEST(HostMemory, FullTables)
{
    HostLayer layer;
    VirtualDeviceExtension* ext = layer.ext();
    // A full pool table turns a pool request into a large one.
    ext->poolCount = NTKRNL_ALLOCATION_TABLE_ENTRIES;
    void* block = qx_wrap_malloc(nullptr, 100, QX_MEM_TRACKED, 0);
    ASSERT_NE(block, nullptr);
    EXPECT_EQ(ext->largeCount, 1u);
    EXPECT_EQ(ext->largeTable[0].size, 4096u);
    EXPECT_EQ(ext->trackedBytes, 4096u);
    EXPECT_NE(HostLayer::debugText().find("qx_wrap_malloc: Allocation table full: size: 104: recursing to type = 1"),
              std::string::npos);
    ext->poolCount = 0;

    // A full large table gives NULL without touching the heap.
    const uint32_t freePages = ext->heapFreePages;
    ext->largeCount = NTKRNL_ALLOCATION_TABLE_ENTRIES;
    EXPECT_EQ(qx_wrap_malloc(nullptr, 5000, QX_MEM_LARGE, 0), nullptr);
    EXPECT_EQ(NtkrnlMalloc(ext, 5000, 2, 0), nullptr);
    EXPECT_EQ(ext->heapFreePages, freePages);
    EXPECT_NE(HostLayer::debugText().find("qx_wrap_malloc: Large allocation table full...\n"), std::string::npos);
    EXPECT_NE(HostLayer::debugText().find("NtkrnlMalloc: Large allocation table full...\n"), std::string::npos);
    ext->largeCount = 1;
}

TEST(HostMemory, InjectedFailures)
{
    HostLayer layer(sim::MachineConfig{}, LayerOptions{.createHeap = false});
    VirtualDeviceExtension* ext = layer.ext();

    // Heap 0 cannot be had: no mapping address, then no pages, then both fine.
    sim::fail_nth_allocation(1, sim::kAllocMappingAddress);
    EXPECT_FALSE(NtkrnlInitializeLargeMemory(ext));
    sim::fail_nth_allocation(1, sim::kAllocMdlPages);
    EXPECT_FALSE(NtkrnlInitializeLargeMemory(ext));
    EXPECT_NE(HostLayer::debugText().find("NtkrnlAllocateLargeMemoryEx: Failed to allocate memory pages"),
              std::string::npos);
    EXPECT_EQ(sim::live_mappings(), 0u);
    EXPECT_EQ(sim::live_mdls(), 0u);
    ASSERT_TRUE(NtkrnlInitializeLargeMemory(ext));
    EXPECT_EQ(ext->heapCount, 128u);

    // Pool refused: nothing recorded.
    sim::fail_nth_allocation(1, sim::kAllocPool);
    EXPECT_EQ(qx_wrap_malloc(nullptr, 64, QX_MEM_TRACKED, 0), nullptr);
    EXPECT_EQ(ext->poolCount, 0u);
    sim::fail_nth_allocation(1, sim::kAllocPool);
    EXPECT_EQ(qx_wrap_malloc(nullptr, 64, QX_MEM_UNTRACKED, 0), nullptr);

    // The next heap cannot be made: the current heap and its pages stay, and a later try succeeds.
    ASSERT_NE(qx_wrap_malloc(nullptr, 2040 * PAGE_SIZE, QX_MEM_LARGE, 0), nullptr);
    sim::fail_nth_allocation(1, sim::kAllocMdlPages);
    EXPECT_EQ(qx_wrap_malloc(nullptr, 16 * PAGE_SIZE, QX_MEM_LARGE, 0), nullptr);
    EXPECT_EQ(ext->currentHeap, 0u);
    EXPECT_EQ(ext->heapFreePages, 8u);
    EXPECT_NE(qx_wrap_malloc(nullptr, 8 * PAGE_SIZE, QX_MEM_LARGE, 0), nullptr);
    EXPECT_NE(qx_wrap_malloc(nullptr, 16 * PAGE_SIZE, QX_MEM_LARGE, 0), nullptr);
    EXPECT_EQ(ext->currentHeap, 1u);
    sim::clear_fail_rules();
}

TEST(HostMemory, LargeBlocksForTheOperationPools)
{
    HostLayer layer;
    VirtualDeviceExtension* ext = layer.ext();
    uint8_t* block = static_cast<uint8_t*>(NtkrnlMalloc(ext, 5000, 2, 1));
    ASSERT_NE(block, nullptr);
    EXPECT_EQ(ext->largeTable[0].size, 8192u);
    EXPECT_EQ(block[8191], 0);
    // Never handed out again by recycling: it is in the table in use.
    qx_wrap_dealloc(nullptr, block);
    EXPECT_EQ(NtkrnlMalloc(ext, 8192, 2, 0), block + 8192);  // no recycling here
    EXPECT_EQ(NtkrnlMalloc(ext, 8192, 1, 0), nullptr);        // only mode 2 in normal mode
}

TEST(HostMemory, ElementLookaside)
{
    HostLayer layer(sim::MachineConfig{}, LayerOptions{.maxOpDepth = 32});
    VirtualDeviceExtension* ext = layer.ext();
    // Depth 64 (Scale 2 doubles MaxOpDepth): 64 chunks of 256 bytes, one element each.
    EXPECT_EQ(qx_wrap_dynamic_malloc(nullptr, 192, 0, 0), nullptr);  // primes
    EXPECT_NE(HostLayer::debugText().find("qx_wrap_dynamic_malloc: Initializing vdisk_map lookaside list: element "
                                          "size: 256: dynamicDepth: 64: chunkCount: 64...\n"),
              std::string::npos);
    EXPECT_EQ(ext->largeCount, 64u);
    EXPECT_EQ(qx_wrap_dynamic_malloc(nullptr, 100, 0, 0), nullptr);

    std::set<void*> elements;
    for (int i = 0; i < 64; ++i) {
        void* element = qx_wrap_dynamic_malloc(nullptr, 192, 0, 0);
        ASSERT_NE(element, nullptr) << i;
        EXPECT_EQ(reinterpret_cast<uintptr_t>(element) % 16, 0u);
        memset(element, 0xEE, 192);
        elements.insert(element);
    }
    EXPECT_EQ(elements.size(), 64u);
    EXPECT_EQ(qx_wrap_dynamic_malloc(nullptr, 192, 0, 0), nullptr);  // empty

    void* back = *elements.begin();
    qx_wrap_dynamic_free(nullptr, back);
    EXPECT_EQ(qx_wrap_dynamic_malloc(nullptr, 192, 0, 0), back);

    // Something that is not an element (its size class is not 192) is not taken.
    alignas(16) uint8_t fake[48 + 192] = {};
    reinterpret_cast<NtkrnlPoolItemHeader*>(fake)->sizeClass = 312;
    qx_wrap_dynamic_free(nullptr, fake + 48);
    EXPECT_EQ(qx_wrap_dynamic_malloc(nullptr, 192, 0, 0), nullptr);
}

TEST(HostMemory, ElementLookasideCarvesEightElementsPerChunkAtFullDepth)
{
    HostLayer layer;  // MaxOpDepth 1024: depth 2048, 256 chunks of 2048 bytes
    VirtualDeviceExtension* ext = layer.ext();
    EXPECT_EQ(qx_wrap_dynamic_malloc(nullptr, 192, 0, 0), nullptr);
    EXPECT_EQ(ext->largeCount, 256u);
    EXPECT_EQ(ext->largeTable[0].size, 4096u);
    uint8_t* a = static_cast<uint8_t*>(qx_wrap_dynamic_malloc(nullptr, 192, 0, 0));
    uint8_t* b = static_cast<uint8_t*>(qx_wrap_dynamic_malloc(nullptr, 192, 0, 0));
    ASSERT_NE(a, nullptr);
    ASSERT_NE(b, nullptr);
    // Popped last-pushed first: neighbours within a chunk, 240 bytes apart.
    EXPECT_EQ(a - b, 240);
    uint32_t count = 2;
    while (qx_wrap_dynamic_malloc(nullptr, 192, 0, 0) != nullptr) {
        ++count;
    }
    EXPECT_EQ(count, 2048u);
}

TEST(HostMemory, ChunkCountsAndTooSmallADepth)
{
    struct Case {
        int64_t depth;
        uint32_t chunks;
    };
    for (const Case c : {Case{0, 8}, Case{15, 8}, Case{16, 16}, Case{31, 16}, Case{100, 64}, Case{255, 128},
                         Case{256, 256}, Case{4096, 256}}) {
        EXPECT_EQ(NtkrnlDynChunkCount(c.depth), c.chunks) << c.depth;
    }
    // MaxOpDepth 3 at Scale 2: depth 6 in 8 chunks leaves no element per chunk; priming still reports
    // NULL and later calls find the lookaside empty.
    HostLayer layer(sim::MachineConfig{}, LayerOptions{.maxOpDepth = 3});
    EXPECT_EQ(qx_wrap_dynamic_malloc(nullptr, 192, 0, 0), nullptr);
    EXPECT_EQ(layer.ext()->dynPrimed[NTKRNL_POOL_ELEMENT], 1);
    EXPECT_EQ(layer.ext()->largeCount, 0u);
    EXPECT_EQ(qx_wrap_dynamic_malloc(nullptr, 192, 0, 0), nullptr);
    // Scale below 2 does not double the depth.
    layer.ext()->Scale = 1;
    EXPECT_EQ(NtkrnlGetDynamicDepth(layer.ext()), 3);
}

TEST(HostMemory, ElementLookasideRetriesAfterAFailedChunk)
{
    HostLayer layer(sim::MachineConfig{}, LayerOptions{.maxOpDepth = 32});
    VirtualDeviceExtension* ext = layer.ext();
    ext->heapCount = 1;
    ext->heapFreePages = 10;  // room for 10 of the 64 chunks
    EXPECT_EQ(qx_wrap_dynamic_malloc(nullptr, 192, 0, 0), nullptr);
    EXPECT_EQ(ext->dynPrimed[NTKRNL_POOL_ELEMENT], 0);
    EXPECT_EQ(qx_wrap_dynamic_malloc(nullptr, 192, 0, 0), nullptr);  // priming again, failing again
    EXPECT_EQ(ext->largeCount, 10u);                                   // the same chunks came back
    ext->heapFreePages = 64;
    EXPECT_EQ(qx_wrap_dynamic_malloc(nullptr, 192, 0, 0), nullptr);
    EXPECT_EQ(ext->dynPrimed[NTKRNL_POOL_ELEMENT], 1);
    EXPECT_EQ(ext->largeCount, 64u);
    EXPECT_NE(qx_wrap_dynamic_malloc(nullptr, 192, 0, 0), nullptr);
}

TEST(HostMemory, MinimalModeCarvesTheArena)
{
    HostLayer layer(sim::MachineConfig{}, LayerOptions{.minimal = true});
    VirtualDeviceExtension* ext = layer.ext();
    uint8_t* arena = ext->arenaNext;
    EXPECT_EQ(qx_wrap_malloc(nullptr, 10, QX_MEM_LARGE, 0), arena);  // every type is an arena block
    EXPECT_EQ(ext->arenaAvailable, VIRTSTOR_MINIMAL_ARENA_BYTES - 16);
    qx_wrap_dealloc(nullptr, arena);  // nothing is freed in minimal mode
    EXPECT_EQ(ext->freeCalls, 0u);

    uint8_t* block = static_cast<uint8_t*>(qx_wrap_dynamic_malloc(nullptr, 16384, 0, 0));
    EXPECT_EQ(block, arena + 16);
    EXPECT_EQ(qx_wrap_dynamic_malloc(nullptr, 16384, 0, 0), block);  // everyone shares it
    EXPECT_EQ(qx_wrap_dynamic_malloc(nullptr, 192, 0, 0), nullptr);
    qx_wrap_dynamic_free(nullptr, block);

    // The rest: 16,368 bytes; a request must be below what is left.
    EXPECT_EQ(ext->arenaAvailable, 16368u);
    EXPECT_EQ(NtkrnlMalloc(ext, 16368, 0, 0), nullptr);
    ASSERT_EQ(sim::assertions().size(), 1u);
    EXPECT_EQ(sim::assertions()[0].expression, "allocatedMemory");
    sim::acknowledge_failed_asserts();
    uint8_t* last = static_cast<uint8_t*>(NtkrnlMalloc(ext, 16360, 0, 1));
    EXPECT_EQ(last, arena + 16 + 16384);
    EXPECT_EQ(last[16359], 0);
    EXPECT_EQ(ext->arenaAvailable, 8u);
    EXPECT_NE(HostLayer::debugText().find("NtkrnlMalloc: Minimal allocation: size: 16360: availableBytes: 16368"),
              std::string::npos);
    sim::clear_assertions();
}

// Management commands and scan passes allocate and free at the same time: no block may ever be handed
// to two holders.
TEST(HostMemory, ConcurrentAllocationKeepsOwnersApart)
{
    sim::MachineConfig config;
    config.mode = sim::Mode::FreeRunning;
    HostLayer layer(config);
    VirtualDeviceExtension* ext = layer.ext();
    constexpr int kThreads = 4;
    constexpr int kRounds = 150;
    uint32_t clashes = 0;
    for (int t = 0; t < kThreads; ++t) {
        sim::spawn([t, &clashes] {
            for (int i = 0; i < kRounds; ++i) {
                const uint32_t type = i % 3 == 0 ? QX_MEM_LARGE : QX_MEM_TRACKED;
                const uint32_t size = 24 + 8 * (i % 4);
                uint8_t* block = static_cast<uint8_t*>(qx_wrap_malloc(nullptr, size, type, 0));
                if (block == nullptr) {
                    continue;
                }
                memset(block, 'A' + t, size);
                sim::yield();
                for (uint32_t k = 0; k < size; ++k) {
                    if (block[k] != 'A' + t) {
                        qx_atomic_inc(&clashes);
                        break;
                    }
                }
                qx_wrap_dealloc(nullptr, block);
            }
        });
    }
    ASSERT_TRUE(sim::run_until_idle());
    EXPECT_EQ(clashes, 0u);
    EXPECT_EQ(ext->allocationCalls, uint32_t{kThreads * kRounds});
    EXPECT_EQ(ext->freeCalls, uint32_t{kThreads * kRounds});
    EXPECT_EQ(ext->unmatchedFrees, 0u);
    for (uint32_t i = 0; i < ext->poolCount; ++i) {
        EXPECT_EQ(ext->poolTable[i].inUse, 0);
    }
    EXPECT_LE(ext->poolCount, uint32_t{4 * kThreads});
}
