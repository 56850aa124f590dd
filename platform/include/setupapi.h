// SetupAPI of setupapi.dll as the co-installer sees it: the co-installer entry's types, device-
// information sets, device interfaces and device registry properties. Written for this project from
// documented behaviour; ANSI forms, x64 layouts (8-byte packing).
#pragma once

#include "cfgmgr32.h"
#include "windef.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef PVOID HDEVINFO;  // device-information set; INVALID_HANDLE_VALUE when a query fails

// ---- device-installation functions -------------------------------------------------------------
typedef UINT DI_FUNCTION;
#define DIF_SELECTDEVICE 0x00000001
#define DIF_INSTALLDEVICE 0x00000002
#define DIF_REMOVE 0x00000005
#define DIF_PROPERTYCHANGE 0x00000012
#define DIF_REGISTER_COINSTALLERS 0x00000022
#define DIF_INSTALLDEVICEFILES 0x00000015
#define DIF_ALLOW_INSTALL 0x00000018
#define DIF_NEWDEVICEWIZARD_FINISHINSTALL 0x0000001E
#define DIF_INSTALLINTERFACES 0x00000020

typedef struct _SP_DEVINFO_DATA {
    DWORD cbSize;  // bytes, sizeof(SP_DEVINFO_DATA)
    GUID ClassGuid;
    DWORD DevInst;  // the device's node in the configuration manager
    ULONG_PTR Reserved;
} SP_DEVINFO_DATA, *PSP_DEVINFO_DATA;
static_assert(sizeof(SP_DEVINFO_DATA) == 32, "SP_DEVINFO_DATA on x64");

// What the installer hands a co-installer beside the function code.
typedef struct _COINSTALLER_CONTEXT_DATA {
    BOOL PostProcessing;  // FALSE on the way down, TRUE on the way back after the class installer
    DWORD InstallResult;  // the result so far, valid in post-processing
    PVOID PrivateData;    // kept between the two passes for the co-installer
} COINSTALLER_CONTEXT_DATA, *PCOINSTALLER_CONTEXT_DATA;
static_assert(sizeof(COINSTALLER_CONTEXT_DATA) == 16, "COINSTALLER_CONTEXT_DATA on x64");

// ---- device-information sets -------------------------------------------------------------------
#define DIGCF_DEFAULT 0x00000001
#define DIGCF_PRESENT 0x00000002
#define DIGCF_ALLCLASSES 0x00000004
#define DIGCF_PROFILE 0x00000008
#define DIGCF_DEVICEINTERFACE 0x00000010

HDEVINFO WINAPI SetupDiGetClassDevsA(const GUID* ClassGuid, PCSTR Enumerator, HWND hwndParent, DWORD Flags);
BOOL WINAPI SetupDiEnumDeviceInfo(HDEVINFO DeviceInfoSet, DWORD MemberIndex, PSP_DEVINFO_DATA DeviceInfoData);
BOOL WINAPI SetupDiDestroyDeviceInfoList(HDEVINFO DeviceInfoSet);

// ---- device interfaces -------------------------------------------------------------------------
#define SPINT_ACTIVE 0x00000001
#define SPINT_DEFAULT 0x00000002
#define SPINT_REMOVED 0x00000004

typedef struct _SP_DEVICE_INTERFACE_DATA {
    DWORD cbSize;  // bytes, sizeof(SP_DEVICE_INTERFACE_DATA)
    GUID InterfaceClassGuid;
    DWORD Flags;  // SPINT_*
    ULONG_PTR Reserved;
} SP_DEVICE_INTERFACE_DATA, *PSP_DEVICE_INTERFACE_DATA;
static_assert(sizeof(SP_DEVICE_INTERFACE_DATA) == 32, "SP_DEVICE_INTERFACE_DATA on x64");

// Variable length: DevicePath runs on past the fixed part. cbSize holds the fixed size (8 on x64), not
// the length of the block.
typedef struct _SP_DEVICE_INTERFACE_DETAIL_DATA_A {
    DWORD cbSize;
    CHAR DevicePath[ANYSIZE_ARRAY];  // terminated
} SP_DEVICE_INTERFACE_DETAIL_DATA_A, *PSP_DEVICE_INTERFACE_DETAIL_DATA_A;
static_assert(sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_A) == 8, "detail block's fixed size on x64");
static_assert(__builtin_offsetof(SP_DEVICE_INTERFACE_DETAIL_DATA_A, DevicePath) == 4, "path follows cbSize");

BOOL WINAPI SetupDiEnumDeviceInterfaces(HDEVINFO DeviceInfoSet, PSP_DEVINFO_DATA DeviceInfoData,
                                        const GUID* InterfaceClassGuid, DWORD MemberIndex,
                                        PSP_DEVICE_INTERFACE_DATA DeviceInterfaceData);
BOOL WINAPI SetupDiGetDeviceInterfaceDetailA(HDEVINFO DeviceInfoSet, PSP_DEVICE_INTERFACE_DATA DeviceInterfaceData,
                                             PSP_DEVICE_INTERFACE_DETAIL_DATA_A DeviceInterfaceDetailData,
                                             DWORD DeviceInterfaceDetailDataSize, PDWORD RequiredSize,
                                             PSP_DEVINFO_DATA DeviceInfoData);

// ---- device registry properties ----------------------------------------------------------------
#define SPDRP_DEVICEDESC 0x00000000
#define SPDRP_HARDWAREID 0x00000001
#define SPDRP_SERVICE 0x00000004
#define SPDRP_UPPERFILTERS 0x00000011  // REG_MULTI_SZ of filter service names
#define SPDRP_LOWERFILTERS 0x00000012

BOOL WINAPI SetupDiGetDeviceRegistryPropertyA(HDEVINFO DeviceInfoSet, PSP_DEVINFO_DATA DeviceInfoData,
                                              DWORD Property, PDWORD PropertyRegDataType, PBYTE PropertyBuffer,
                                              DWORD PropertyBufferSize, PDWORD RequiredSize);
BOOL WINAPI SetupDiSetDeviceRegistryPropertyA(HDEVINFO DeviceInfoSet, PSP_DEVINFO_DATA DeviceInfoData,
                                              DWORD Property, const BYTE* PropertyBuffer,
                                              DWORD PropertyBufferSize);

#ifdef __cplusplus
}
#endif
