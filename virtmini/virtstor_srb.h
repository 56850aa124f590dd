// The tiered-drive layer's head of every request extension: the first 256 bytes of the 5,888-byte SRB
// extension, ahead of the controller driver's own fields.
#pragma once

#include "ntddk.h"

struct _OpContext;

#define VIRTSTOR_SRB_HEADER_SIZE 256
#define VIRTSTOR_MAX_CHILDREN 8

// What every piece of a host request points at.
typedef struct _VirtStorOpRef {
    volatile ULONG opDepth;        // pieces outstanding, plus one while the remap still runs
    volatile ULONG transferCount;  // bytes completed by pieces
} VirtStorOpRef;

typedef struct _VirtStorSrbExtension {
    VirtStorOpRef* opRefPtr;
    struct _OpContext* trimOpContext;
    PVOID srb;
    PVOID adapter;
    UCHAR inFlight;
    UCHAR pieceIndex;
    UCHAR physical;
    UCHAR cdb16;
    ULONG directTransferCount;
    ULONG startLba32;
    ULONG transferBlocks;
    ULONGLONG startLba;
    UCHAR cacheExtended;
    UCHAR cacheOp;
    UCHAR childCount;
    UCHAR remapped;
    UCHAR remapResult;
    UCHAR issuing;
    UCHAR reserved0[2];
    VirtStorOpRef opRef;
    PVOID savedSrbExtension;
    struct _OpContext* children[VIRTSTOR_MAX_CHILDREN];
    UCHAR reserved[VIRTSTOR_SRB_HEADER_SIZE - 144];
} VirtStorSrbExtension;
static_assert(offsetof(VirtStorSrbExtension, reserved) == 144);
static_assert(sizeof(VirtStorSrbExtension) == VIRTSTOR_SRB_HEADER_SIZE);
