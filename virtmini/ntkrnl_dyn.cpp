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

int32_t NtkrnlGetDynamicDepth(VirtualDeviceExtension* extension)
{
    const uint32_t opDepth = extension->Scale < 2 ? extension->MaxOpDepth : 2u * extension->MaxOpDepth;
    NtkrnlDebugPrint("NtkrnlGetDynamicDepth: opDepth: %d...\n", static_cast<int32_t>(opDepth));
    return static_cast<int32_t>(opDepth);
}

uint32_t NtkrnlDynChunkCount(int64_t depth)
{
    if (depth >= 256) {
        return 256;
    }
    for (uint32_t chunks = 128; chunks >= 16; chunks /= 2) {
        if (depth >= chunks) {
            return chunks;
        }
    }
    return 8;
}
