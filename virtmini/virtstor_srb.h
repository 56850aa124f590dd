// The tiered-drive layer's head of every request extension: the first 256 bytes of the 5,888-byte SRB
// extension, ahead of the controller driver's own fields.
#pragma once

#include "ntddk.h"

struct _OpContext;

#define VIRTSTOR_SRB_HEADER_SIZE 256
#define VIRTSTOR_SRB_HEADER_USED_BYTES 112  // the fields ahead of the reserved tail

// What every piece of a host request points at.
typedef struct _VirtStorOpRef {
    volatile ULONG opDepth;        // pieces outstanding, plus one while the remap still runs
    volatile ULONG transferCount;  // bytes completed by pieces
} VirtStorOpRef;

typedef struct _VirtStorSrbExtension {
    VirtStorOpRef* opRefPtr;           // this extension's own opRef, set by the remap
    struct _OpContext* trimOpContext;  // carries a host UNMAP to its work item
    PVOID srb;                         // the request itself
    PVOID adapter;                     // the adapter the request arrived on and completes through
    UCHAR inFlight;                    // pieces fired
    UCHAR pieceIndex;                  // pieces created so far; each piece is stamped with it
    UCHAR physical;                    // 1: build-I/O sent the request to the controller driver
    UCHAR cdb16;                       // 1: a 16-byte READ or WRITE CDB
    ULONG directTransferCount;         // bytes copied straight into the host buffer; trim: pieces trimmed
    ULONG startLba32;                  // first LBA of the host request, low 32 bits
    ULONG transferBlocks;              // transfer length in logical blocks
    ULONGLONG startLba;                // first LBA of the host request
    UCHAR cacheExtended;
    UCHAR cacheOp;
    UCHAR direction;                   // the engine's kind: 0 read, 1 write, 3 trim
    UCHAR remapped;                    // 1: build-I/O remapped the request; pieces queue on firstChild
    UCHAR remapResult;                 // 0: the request is already complete; else pieces wait queued
    UCHAR issuing;                     // 1 while start-I/O submits the queued pieces
    UCHAR extensionClaimed;            // 1: a piece runs in this request's own NVMe extension
    UCHAR pieceSrbStatus;              // SRB status of the first piece that failed (with its autosense flag,
                                       // the sense in the request's buffer); 0: none failed
    VirtStorOpRef opRef;
    PVOID savedSrbExtension;           // the pointer StorPort gave, put back before every completion
    // Pieces queued while build-I/O remaps, chained through their OpContexts: a request cut at every
    // page end needs far more pieces than a fixed table in this head could hold.
    struct _OpContext* firstChild;
    struct _OpContext* lastChild;
    ULONG childCount;                  // pieces queued
    UCHAR pieceScsiStatus;             // SCSI status that came with pieceSrbStatus
    UCHAR reserved1[3];
    PVOID nextWaiting;                 // a host flush waiting beside a parked request: the next one waiting
    UCHAR reserved[VIRTSTOR_SRB_HEADER_SIZE - VIRTSTOR_SRB_HEADER_USED_BYTES];
} VirtStorSrbExtension;
static_assert(offsetof(VirtStorSrbExtension, reserved) == VIRTSTOR_SRB_HEADER_USED_BYTES);
static_assert(sizeof(VirtStorSrbExtension) == VIRTSTOR_SRB_HEADER_SIZE);
