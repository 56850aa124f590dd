// The way to a storage controller's miniport: its interface's device path and the private control block.
#include "ferrimond.h"
#include "tf_text.h"

BOOL TF_SendMiniportControl(HANDLE device, DWORD code, const ULONG* words, DWORD count)
{
    if (count > TF_CONTROL_MAX_WORDS) return FALSE;
    TF_ASSERT(count == 0 || words != NULL);
    if (count != 0 && words == NULL) return FALSE;

    TF_CONTROL_BLOCK block;
    TF_ZeroBytes(&block, sizeof(block));
    block.Header.HeaderLength = sizeof(SRB_IO_CONTROL);
    TF_CopyBytes(block.Header.Signature, TF_CONTROL_SIGNATURE, TF_CONTROL_SIGNATURE_CHARS);
    block.Header.Timeout = TF_CONTROL_TIMEOUT_S;
    block.Header.ControlCode = code;
    block.Header.ReturnCode = 0;
    block.Header.Length = sizeof(block.Reserved) + count * sizeof(ULONG);
    if (count != 0) TF_CopyBytes(block.Data, words, count * sizeof(ULONG));

    DWORD returned = 0;  // bytes
    return DeviceIoControl(device, IOCTL_SCSI_MINIPORT, &block, sizeof(block), &block, sizeof(block), &returned,
                           NULL);
}

PSP_DEVICE_INTERFACE_DETAIL_DATA_A TF_GetInterfaceDetail(HDEVINFO deviceInfoSet,
                                                         PSP_DEVICE_INTERFACE_DATA interfaceData)
{
    DWORD required = 0;  // bytes of the whole block
    if (SetupDiGetDeviceInterfaceDetailA(deviceInfoSet, interfaceData, NULL, 0, &required, NULL) ||
        GetLastError() != ERROR_INSUFFICIENT_BUFFER) {
        return NULL;
    }
    if (required < sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_A)) required = sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_A);
    // One zero byte beyond what the query may fill keeps the path terminated whatever it returns.
    SIZE_T bytes = static_cast<SIZE_T>(required) + 1;
    auto detail = static_cast<PSP_DEVICE_INTERFACE_DETAIL_DATA_A>(TF_Alloc(bytes));
    if (detail == NULL) return NULL;
    detail->cbSize = sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_A);
    if (!SetupDiGetDeviceInterfaceDetailA(deviceInfoSet, interfaceData, detail, required, NULL, NULL)) {
        TF_Free(detail);
        return NULL;
    }
    return detail;
}
