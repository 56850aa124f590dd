// Private header of the control requests: the layout of the "NvmeMini" pass-through block and the
// routines its files share (pass-through and namespace management in nvmeIoctl.cpp, SMART, identify
// and protocol queries in nvmeSmart.cpp).
#pragma once

#include "nvmeSnti.h"

// The pass-through block: the SRB_IO_CONTROL header, then these fields (byte offsets in the buffer).
#define NVME_PT_COMMAND 52
#define NVME_PT_COMPLETION 116
#define NVME_PT_DIRECTION 132     // 0 no data, 1 to the device, 2 from the device
#define NVME_PT_QUEUE 136         // 0 admin, anything else an I/O queue
#define NVME_PT_DATA_LENGTH 140   // bytes the caller supplies
#define NVME_PT_RETURN_LENGTH 148 // 152 + bytes the caller can take back
#define NVME_PT_DATA 152
#define NVME_PT_DIRECTION_NONE 0
#define NVME_PT_DIRECTION_OUT 1
#define NVME_PT_DIRECTION_IN 2
// What the caller gets back of a command that sent data: the block up to the first data byte.
#define NVME_PT_OUT_REPLY_LENGTH 153

// The two-step SMART keeps its state in the tiered-drive layer's header of the request extension, which
// that layer leaves alone on the physical path: a step counter and the two wear values of log C0h.
typedef struct _NVMeSmartSteps {
    ULONG step;      // 0 not started, 1 vendor log read, 2 health log read
    ULONG wearRead;  // the vendor log answered with both wear values: they replace Percentage Used
    ULONGLONG qlc;  // wear, percent (vendor log byte 48)
    ULONGLONG slc;  // wear, percent (vendor log byte 56)
} NVMeSmartSteps;
static_assert(sizeof(NVMeSmartSteps) == 24);

FORCEINLINE NVMeSmartSteps* NVMeSmartState(PNVMeSrbExtension pSrbExt)
{
    return (NVMeSmartSteps*)pSrbExt->virtStorHeader;
}
FORCEINLINE PSRB_IO_CONTROL NVMeIoctlHeader(PVOID srb) { return (PSRB_IO_CONTROL)NVMeSrbGetDataBuffer(srb); }
FORCEINLINE ULONG NVMeBlockGet32(const UCHAR* block, ULONG offset)
{
    ULONG v;
    memcpy(&v, block + offset, sizeof(v));
    return v;
}
FORCEINLINE void NVMeBlockPut32(UCHAR* block, ULONG offset, ULONG v) { memcpy(block + offset, &v, sizeof(v)); }

// Answers a control request that goes no further: its return code and SRB status.
BOOLEAN NVMeIoctlAnswer(PVOID srb, ULONG returnCode, UCHAR srbStatus);

// SMART, identify and protocol queries.
BOOLEAN NVMeProcessMsftPublicIoctl(PNVMeAdapterExtension pAE, PVOID srb);
BOOLEAN NVMeProcessStorageQueryProtocolIoctl(PNVMeAdapterExtension pAE, PVOID srb);
BOOLEAN NVMeSmartAttributesCompletion(PNVMeAdapterExtension pAE, PNVMeSrbExtension pSrbExt);
BOOLEAN NVMeSmartThresholdsCompletion(PNVMeAdapterExtension pAE, PNVMeSrbExtension pSrbExt);
BOOLEAN NVMeProtocolQueryCompletion(PNVMeAdapterExtension pAE, PNVMeSrbExtension pSrbExt);
