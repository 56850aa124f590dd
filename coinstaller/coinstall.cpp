// The co-install entry: on the way down through an install-device request on an operating system before
// 6.2, find the installed device's PCI storage controller, ask its miniport whether the TRIM filter may
// sit above its disks, and if so add the filter to the device's upper filters. Every way out answers
// NO_ERROR: the co-installer must never change how an installation ends.
#include "ferrimond.h"
#include "tf_text.h"

namespace {

// Windows 8 (6.2) and later handle TRIM without the filter.
constexpr DWORD kFirstUnneededMajor = 6;
constexpr DWORD kFirstUnneededMinor = 2;

constexpr CHAR kPciDeviceIdPrefix[] = "PCI\\VEN_";  // exact case
// Device trees are a handful of levels deep; the bound only guards against a looping parent chain.
constexpr DWORD kMaxClimbLevels = 64;
// More storage adapters than any machine has; bounds the walk over the set.
constexpr DWORD kMaxStoragePortDevices = 0x10000;
constexpr DWORD kStoragePortSetFlags = DIGCF_PRESENT | DIGCF_DEVICEINTERFACE;
static_assert(kStoragePortSetFlags == 0x12);

BOOL TF_FilterNeededByVersion()
{
    OSVERSIONINFOA version;
    TF_ZeroBytes(&version, sizeof(version));
    version.dwOSVersionInfoSize = sizeof(version);
    if (!GetVersionExA(&version)) return FALSE;
    if (version.dwMajorVersion > kFirstUnneededMajor) return FALSE;
    return version.dwMajorVersion < kFirstUnneededMajor || version.dwMinorVersion < kFirstUnneededMinor;
}

// The node's device ID begins with the PCI prefix. An ID that cannot be read is no PCI ID.
BOOL TF_IsPciNode(DEVINST node)
{
    ULONG chars = 0;  // terminator excluded
    if (CM_Get_Device_ID_Size(&chars, node, 0) != CR_SUCCESS || chars > MAX_DEVICE_ID_LEN) return FALSE;
    ULONG bytes = chars + 1;
    PSTR id = static_cast<PSTR>(TF_Alloc(bytes));
    if (id == NULL) return FALSE;
    BOOL pci = CM_Get_Device_IDA(node, id, bytes, 0) == CR_SUCCESS &&
               TF_StartsWith(id, TF_Length(id, bytes), kPciDeviceIdPrefix);
    TF_Free(id);
    return pci;
}

// Climbs from the device to the first ancestor with a PCI device ID. FALSE when a parent query fails
// (the root has no parent) before one is found.
BOOL TF_FindPciController(DEVINST device, DEVINST* controller)
{
    DEVINST node = device;
    for (DWORD level = 0; level < kMaxClimbLevels; level++) {
        DEVINST parent = 0;
        if (CM_Get_Parent(&parent, node, 0) != CR_SUCCESS) return FALSE;
        if (TF_IsPciNode(parent)) {
            *controller = parent;
            return TRUE;
        }
        node = parent;
    }
    return FALSE;
}

// Opens the interface's device path and puts both questions to the miniport; TRUE when both are
// accepted. The second is asked only after the first was accepted.
BOOL TF_AskMiniport(HDEVINFO set, PSP_DEVICE_INTERFACE_DATA interfaceData)
{
    PSP_DEVICE_INTERFACE_DETAIL_DATA_A detail = TF_GetInterfaceDetail(set, interfaceData);
    if (detail == NULL) return FALSE;
    HANDLE device = CreateFileA(detail->DevicePath, GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                NULL, OPEN_EXISTING, 0, NULL);
    if (device == INVALID_HANDLE_VALUE) {
        TF_Free(detail);
        return FALSE;
    }
    BOOL accepted = TF_SendMiniportControl(device, TF_CONTROL_FIRST_QUESTION, NULL, 0);
    if (accepted) accepted = TF_SendMiniportControl(device, TF_CONTROL_SECOND_QUESTION, NULL, 0);
    CloseHandle(device);
    TF_Free(detail);
    return accepted;
}

// Finds the controller among the present storage adapters and asks its miniport. A device of the set
// without a storage-port interface is passed over; any other interface failure ends the search.
BOOL TF_ControllerAcceptsFilter(DEVINST controller)
{
    HDEVINFO set = SetupDiGetClassDevsA(&GUID_DEVINTERFACE_STORAGEPORT, NULL, NULL, kStoragePortSetFlags);
    if (set == INVALID_HANDLE_VALUE || set == NULL) return FALSE;
    BOOL answer = FALSE;
    for (DWORD index = 0; index < kMaxStoragePortDevices; index++) {
        SP_DEVINFO_DATA device;
        TF_ZeroBytes(&device, sizeof(device));
        device.cbSize = sizeof(device);
        if (!SetupDiEnumDeviceInfo(set, index, &device)) break;
        if (device.DevInst != controller) continue;

        SP_DEVICE_INTERFACE_DATA interfaceData;
        TF_ZeroBytes(&interfaceData, sizeof(interfaceData));
        interfaceData.cbSize = sizeof(interfaceData);
        if (!SetupDiEnumDeviceInterfaces(set, &device, &GUID_DEVINTERFACE_STORAGEPORT, 0, &interfaceData)) {
            if (GetLastError() == ERROR_NO_MORE_ITEMS) continue;
            break;
        }
        answer = TF_AskMiniport(set, &interfaceData);
    }
    SetupDiDestroyDeviceInfoList(set);
    return answer;
}

}  // namespace

extern "C" DWORD WINAPI RuvTF_CoInstall(DI_FUNCTION InstallFunction, HDEVINFO DeviceInfoSet,
                                        PSP_DEVINFO_DATA DeviceInfoData, PCOINSTALLER_CONTEXT_DATA Context)
{
    if (InstallFunction != DIF_INSTALLDEVICE || Context == NULL || Context->PostProcessing) return NO_ERROR;
    if (DeviceInfoData == NULL || !TF_FilterNeededByVersion()) return NO_ERROR;
    DEVINST controller = 0;
    if (!TF_FindPciController(DeviceInfoData->DevInst, &controller)) return NO_ERROR;
    if (TF_ControllerAcceptsFilter(controller)) {
        // Nothing to report either way: without the filter the device installs as it would without us.
        TF_AddUpperFilter(DeviceInfoSet, DeviceInfoData, TF_FILTER_SERVICE_NAME);
    }
    return NO_ERROR;
}
