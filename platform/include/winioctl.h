// Device-control code layout and the storage device-interface class the co-installer enumerates.
// Written for this project from documented values.
#pragma once

#include "windef.h"

#define METHOD_BUFFERED 0
#define FILE_ANY_ACCESS 0
#define FILE_READ_ACCESS 0x0001
#define FILE_WRITE_ACCESS 0x0002
#define CTL_CODE(DeviceType, Function, Method, Access) \
    (((DeviceType) << 16) | ((Access) << 14) | ((Function) << 2) | (Method))

// Storage port device interface class: one interface per storage adapter, opened to reach its miniport.
// {2ACCFE60-C130-11D2-B082-00A0C91EFB8B}
inline constexpr GUID GUID_DEVINTERFACE_STORAGEPORT = {
    0x2ACCFE60, 0xC130, 0x11D2, {0xB0, 0x82, 0x00, 0xA0, 0xC9, 0x1E, 0xFB, 0x8B}};
