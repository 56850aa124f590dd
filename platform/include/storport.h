// The StorPort routines, types and constants the miniport calls, declared by us from their documented
// behaviour. Grows with the parts of the driver that use it; the simulated StorPort implements it.
#pragma once

#include "ntdef.h"

#ifdef __cplusplus
extern "C" {
#endif

#define STOR_STATUS_SUCCESS 0x00000000UL
#define STOR_STATUS_UNSUCCESSFUL 0xC1000001UL
#define STOR_STATUS_NOT_IMPLEMENTED 0xC1000002UL
#define STOR_STATUS_INSUFFICIENT_RESOURCES 0xC1000003UL
#define STOR_STATUS_BUFFER_TOO_SMALL 0xC1000004UL
#define STOR_STATUS_ACCESS_DENIED 0xC1000005UL
#define STOR_STATUS_INVALID_PARAMETER 0xC1000006UL
#define STOR_STATUS_INVALID_DEVICE_REQUEST 0xC1000007UL
#define STOR_STATUS_INVALID_IRQL 0xC1000008UL
#define STOR_STATUS_INVALID_DEVICE_STATE 0xC1000009UL
#define STOR_STATUS_INVALID_BUFFER_SIZE 0xC100000AUL
#define STOR_STATUS_UNSUPPORTED_VERSION 0xC100000BUL
#define STOR_STATUS_BUSY 0xC100000CUL

// Pool for the miniport: non-paged, tagged, owned by the adapter whose extension is passed.
ULONG StorPortAllocatePool(PVOID HwDeviceExtension, ULONG NumberOfBytes, ULONG Tag, PVOID* BufferPointer);
ULONG StorPortFreePool(PVOID HwDeviceExtension, PVOID BufferPointer);

// Levelled debug print; reaches the debugger only.
void StorPortDebugPrint(ULONG DebugPrintLevel, PCCHAR DebugMessage, ...) __attribute__((format(printf, 2, 3)));

#ifdef __cplusplus
}
#endif
