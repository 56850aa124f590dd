// Configuration-manager routines of cfgmgr32.dll that the co-installer calls to climb the device tree.
// Written for this project from documented behaviour; ANSI forms.
#pragma once

#include "windef.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef DWORD DEVINST;  // device-node handle
typedef DEVINST* PDEVINST;
typedef DWORD CONFIGRET;

#define CR_SUCCESS 0x00000000
#define CR_INVALID_POINTER 0x00000003
#define CR_INVALID_FLAG 0x00000004
#define CR_INVALID_DEVNODE 0x00000005
#define CR_NO_SUCH_DEVNODE 0x0000000D
#define CR_FAILURE 0x00000013
#define CR_BUFFER_SMALL 0x0000001A

// Device IDs are at most this many characters, terminator excluded.
#define MAX_DEVICE_ID_LEN 200

CONFIGRET WINAPI CM_Get_Parent(PDEVINST pdnDevInst, DEVINST dnDevInst, ULONG ulFlags);
// The length in characters, terminator excluded.
CONFIGRET WINAPI CM_Get_Device_ID_Size(PULONG pulLen, DEVINST dnDevInst, ULONG ulFlags);
CONFIGRET WINAPI CM_Get_Device_IDA(DEVINST dnDevInst, PSTR Buffer, ULONG BufferLen, ULONG ulFlags);

#ifdef __cplusplus
}
#endif
