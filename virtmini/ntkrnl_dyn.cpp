// Sizing of the interlocked pools and the kernel's interlocked lists they are built on.
#include "ntddk.h"
#include "ntkrnl.h"
#include "virtstor.h"

void NtkrnlInitializeSListHead(PSLIST_HEADER head) { InitializeSListHead(head); }

PSLIST_ENTRY NtkrnlPushEntrySList(PSLIST_HEADER head, PSLIST_ENTRY entry)
{
    return InterlockedPushEntrySList(head, entry);
}

PSLIST_ENTRY NtkrnlPopEntrySList(PSLIST_HEADER head) { return InterlockedPopEntrySList(head); }

// From this Scale on the pools are twice MaxOpDepth deep.
static constexpr uint8_t DoubleDepthScale = 2;
static constexpr uint32_t MaxChunksByDepth = 128;  // the largest chunk count below a depth of 256
static constexpr uint32_t MinChunksByDepth = 16;   // the smallest chunk count a depth can reach
static constexpr uint32_t FewestChunks = 8;

int32_t NtkrnlGetDynamicDepth(VirtualDeviceExtension* extension)
{
    const uint32_t opDepth =
        extension->Scale < DoubleDepthScale ? extension->MaxOpDepth : 2u * extension->MaxOpDepth;
    NtkrnlDebugPrint("NtkrnlGetDynamicDepth: opDepth: %d...\n", static_cast<int32_t>(opDepth));
    return static_cast<int32_t>(opDepth);
}

uint32_t NtkrnlDynChunkCount(int64_t depth)
{
    if (depth >= NTKRNL_MAX_DYN_CHUNKS) {
        return NTKRNL_MAX_DYN_CHUNKS;
    }
    for (uint32_t chunks = MaxChunksByDepth; chunks >= MinChunksByDepth; chunks /= 2) {
        if (depth >= chunks) {
            return chunks;
        }
    }
    return FewestChunks;
}
