// WMI: two data blocks (the transfer limit and namespace count, and an empty block with two methods that
// read identify data), served through the platform's SCSI WMI library.
#include "nvmeSnti.h"

// Our own data block identifiers.
static const GUID kNVMeWmiBlock0 = {0x3E1E0F5A, 0x6A2B, 0x4C1D, {0x9E, 0x0B, 0x51, 0x2C, 0x7A, 0x10, 0x4D, 0x01}};
static const GUID kNVMeWmiBlock1 = {0x3E1E0F5A, 0x6A2B, 0x4C1D, {0x9E, 0x0B, 0x51, 0x2C, 0x7A, 0x10, 0x4D, 0x02}};

// A block's position here is the guidIndex the callbacks receive: 0 is the data block, 1 the block
// with the methods. Each has one instance, so instanceIndex is ignored below.
static SCSIWMIGUIDREGINFO kNVMeWmiGuids[2] = {{&kNVMeWmiBlock0, 1, 0}, {&kNVMeWmiBlock1, 1, 0}};

static WCHAR kMofResourceName[] = {'M', 'o', 'f', 'R', 'e', 's', 'o', 'u', 'r', 'c', 'e', 0};

// Fills the context that DispatchWmi hands to the WMI library, so it has to run before the first
// WMI request. Callbacks not set here stay NULL from the memset.
void NVMeInitWmiContext(PNVMeAdapterExtension pAE)
{
    PSCSI_WMILIB_CONTEXT wmi = &pAE->WmiLibContext;
    memset(wmi, 0, sizeof(*wmi));
    // Has to match the length of kNVMeWmiGuids, as the library takes the table's size from it.
    wmi->GuidCount = 2;
    wmi->GuidList = kNVMeWmiGuids;
    wmi->QueryWmiRegInfo = NVMeQueryWmiRegInfo;
    wmi->QueryWmiDataBlock = NVMeQueryWmiDataBlock;
    wmi->ExecuteWmiMethod = NVMeExecuteWmiMethod;
}

// The name returned is in static storage, so the pointer stays valid after the return.
UCHAR NVMeQueryWmiRegInfo(PVOID context, PSCSIWMI_REQUEST_CONTEXT request, PWCHAR* mofResourceName)
{
    UNREFERENCED_PARAMETER(context);
    UNREFERENCED_PARAMETER(request);
    *mofResourceName = kMofResourceName;
    return SRB_STATUS_SUCCESS;
}

BOOLEAN NVMeQueryWmiDataBlock(PVOID context, PSCSIWMI_REQUEST_CONTEXT request, ULONG guidIndex, ULONG instanceIndex,
                              ULONG instanceCount, PULONG instanceLengthArray, ULONG bufferAvail, PUCHAR buffer)
{
    UNREFERENCED_PARAMETER(instanceIndex);
    PNVMeAdapterExtension pAE = (PNVMeAdapterExtension)context;
    if (buffer != NULL) {
        // The whole buffer is cleared, not just the bytes filled below, so block 1 answers with
        // zeros.
        memset(buffer, 0, bufferAvail);
    }
    ULONG needed;
    switch (guidIndex) {
    case 0:
        // Two 4-byte values and two 8-byte values: 4 + 4 + 8 + 8 = 24, at offsets 0, 4, 8 and 16.
        needed = 24;
        break;
    case 1:
        needed = 4;
        break;
    default:
        ScsiPortWmiPostProcess(request, SRB_STATUS_ERROR, 0);
        return TRUE;
    }
    // The size needed goes back with the overrun status, so the caller can ask again with a large
    // enough buffer.
    if (bufferAvail < needed || buffer == NULL) {
        ScsiPortWmiPostProcess(request, SRB_STATUS_DATA_OVERRUN, needed);
        return TRUE;
    }
    if (guidIndex == 0) {
        ULONG maxTx = pAE->InitInfo.MaxTXSize;
        ULONG nn = NVMeLe32(pAE->identifyController + IDCTL_NN);
        ULONGLONG one = 1, two = 2;
        memcpy(buffer, &maxTx, 4);
        memcpy(buffer + 4, &nn, 4);
        memcpy(buffer + 8, &one, 8);
        memcpy(buffer + 16, &two, 8);
    }
    if (instanceLengthArray != NULL && instanceCount != 0) {
        instanceLengthArray[0] = needed;
    }
    ScsiPortWmiPostProcess(request, SRB_STATUS_SUCCESS, needed);
    return TRUE;
}

// Method 1 returns the two vendor IDs in 4 bytes; method 2 takes a slot index and returns that
// namespace's size and capacity in 16. Whatever matches neither, or names an unusable slot, falls
// through to the invalid-request answer at the end.
BOOLEAN NVMeExecuteWmiMethod(PVOID context, PSCSIWMI_REQUEST_CONTEXT request, ULONG guidIndex, ULONG instanceIndex,
                             ULONG methodId, ULONG inBufferSize, ULONG outBufferSize, PUCHAR buffer)
{
    UNREFERENCED_PARAMETER(instanceIndex);
    PNVMeAdapterExtension pAE = (PNVMeAdapterExtension)context;
    if (guidIndex == 1 && methodId == 1) {
        if (outBufferSize < 4 || buffer == NULL) {
            ScsiPortWmiPostProcess(request, SRB_STATUS_DATA_OVERRUN, 4);
            return TRUE;
        }
        memcpy(buffer, pAE->identifyController + IDCTL_VID, 2);
        memcpy(buffer + 2, pAE->identifyController + IDCTL_SSVID, 2);
        ScsiPortWmiPostProcess(request, SRB_STATUS_SUCCESS, 4);
        return TRUE;
    }
    if (guidIndex == 1 && methodId == 2 && inBufferSize >= 4 && buffer != NULL) {
        ULONG index;
        // Input and output share one buffer, so the index is copied out before the results
        // overwrite it.
        memcpy(&index, buffer, 4);
        ULONG nn = NVMeLe32(pAE->identifyController + IDCTL_NN);
        // The index is a zero-based slot number, not an NSID; it is held to the controller's
        // namespace count as well as to the table's size.
        if (index < nn && index < NVME_MAX_LUNS && pAE->lunExtensions[index] != NULL) {
            if (outBufferSize < 16) {
                ScsiPortWmiPostProcess(request, SRB_STATUS_DATA_OVERRUN, 16);
                return TRUE;
            }
            ULONGLONG nsze = NVMeNsze(pAE->lunExtensions[index]);
            ULONGLONG ncap = NVMeNcap(pAE->lunExtensions[index]);
            memcpy(buffer, &nsze, 8);
            memcpy(buffer + 8, &ncap, 8);
            ScsiPortWmiPostProcess(request, SRB_STATUS_SUCCESS, 16);
            return TRUE;
        }
    }
    ScsiPortWmiPostProcess(request, SRB_STATUS_INVALID_REQUEST, 0);
    return TRUE;
}

// Takes the WMI fields from either SRB layout, lets the library call the callbacks above, then
// copies the size and status they posted into the SRB.
void DispatchWmi(PNVMeAdapterExtension pAE, PVOID srb)
{
    PNVMeSrbExtension pSrbExt = (PNVMeSrbExtension)NVMeSrbGetSrbExtension(srb);
    UCHAR subFunction;
    UCHAR flags;
    PVOID dataPath;
    if (SrbIsExtended(srb)) {
        PSRBEX_DATA_WMI wmi = (PSRBEX_DATA_WMI)SrbGetSrbExDataByType((PSTORAGE_REQUEST_BLOCK)srb, SrbExDataTypeWmi);
        if (wmi == NULL) {
            // A WMI request without its WMI data names nothing to answer.
            NVMeSrbSetDataTransferLength(srb, 0);
            NVMeSrbSetSrbStatus(srb, SRB_STATUS_INVALID_REQUEST);
            return;
        }
        subFunction = wmi->WMISubFunction;
        flags = wmi->WMIFlags;
        dataPath = wmi->DataPath;
    } else {
        PSCSI_WMI_REQUEST_BLOCK wmi = (PSCSI_WMI_REQUEST_BLOCK)srb;
        subFunction = wmi->WMISubFunction;
        flags = wmi->WMIFlags;
        dataPath = wmi->DataPath;
    }
    PSCSIWMI_REQUEST_CONTEXT request = &pSrbExt->wmiContext;
    // The context lies in the SRB extension and may hold values of an earlier request, so it is
    // cleared before the library uses it.
    memset(request, 0, sizeof(*request));
    request->UserContext = srb;
    if ((flags & SRB_WMI_FLAGS_ADAPTER_REQUEST) == 0) {
        NVMePrint("Error: Wmi call not targeted at adapter. WMIFlags: 0x%x\n", flags);
        NVMeSrbSetDataTransferLength(srb, 0);
        NVMeSrbSetSrbStatus(srb, SRB_STATUS_ERROR);
        return;
    }
    NVMePrint("Entering DispatchWmi. WMISubFunction: 0x%x  WMI Flags: 0x%x\n", subFunction, flags);
    BOOLEAN pending = ScsiPortWmiDispatchFunction(&pAE->WmiLibContext, subFunction, pAE, request, dataPath,
                                                  NVMeSrbGetDataTransferLength(srb), NVMeSrbGetDataBuffer(srb));
    if (pending) {
        NVMePrint("Error: Wmi cannot pend requests\n");
        NVMeSrbSetDataTransferLength(srb, 0);
        NVMeSrbSetSrbStatus(srb, SRB_STATUS_ERROR);
        return;
    }
    // These are the values the callbacks gave to ScsiPortWmiPostProcess; for a buffer that was too
    // small, the size is the one needed.
    NVMeSrbSetDataTransferLength(srb, ScsiPortWmiGetReturnSize(request));
    NVMeSrbSetSrbStatus(srb, ScsiPortWmiGetReturnStatus(request));
}
