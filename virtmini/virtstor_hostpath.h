// The tiered-drive layer's host path as the miniport's routines reach it. The layer lives in its own
// library above the frame, so the frame calls it through this table, which the layer fills when it
// comes up (VirtStorInstallHostPath). Until then a request of the layer finds no one to answer it.
#pragma once

#include "ntddk.h"
#include "srb.h"

typedef struct _VirtStorHostPathCalls {
    // Build-I/O of a request of the layer whose 256-byte head is prepared (adapter, saved extension):
    // TRUE to go on to start-I/O, FALSE when the request was completed here.
    BOOLEAN (*buildIo)(PVOID adapter, PSCSI_REQUEST_BLOCK srb);
    // Start-I/O of a request of the layer; it completes now or later through the layer.
    void (*startIo)(PVOID adapter, PSCSI_REQUEST_BLOCK srb);
} VirtStorHostPathCalls;

extern VirtStorHostPathCalls VirtStorHostPath;
