// ferrimond: the device co-installer that adds the TRIM filter to a disk's upper filters on operating-
// system versions before 6.2, when the disk's storage controller's miniport accepts it. It never fails an
// installation: the export always answers NO_ERROR.
#pragma once

#include "ntddscsi.h"
#include "setupapi.h"
#include "winbase.h"

// ---- miniport control block --------------------------------------------------------------------
// One 64-byte buffer, sent and received in place through IOCTL_SCSI_MINIPORT.
inline constexpr ULONG TF_CONTROL_TIMEOUT_S = 10;
inline constexpr DWORD TF_CONTROL_MAX_WORDS = 8;
inline constexpr SIZE_T TF_CONTROL_SIGNATURE_CHARS = 8;
inline constexpr CHAR TF_CONTROL_SIGNATURE[] = "ruvioctl";  // sent without its terminator
static_assert(sizeof(TF_CONTROL_SIGNATURE) == TF_CONTROL_SIGNATURE_CHARS + 1);

typedef struct _TF_CONTROL_BLOCK {
    SRB_IO_CONTROL Header;               // Length counts Reserved and the data words
    ULONG Reserved;                      // 0
    ULONG Data[TF_CONTROL_MAX_WORDS];    // the words sent, the rest 0
} TF_CONTROL_BLOCK, *PTF_CONTROL_BLOCK;
static_assert(sizeof(TF_CONTROL_BLOCK) == 64, "miniport control block is 64 bytes");
static_assert(__builtin_offsetof(TF_CONTROL_BLOCK, Data) == 32, "data words start at byte 32");

// The two questions to the miniport; both accepted means the filter may sit above its disks.
inline constexpr DWORD TF_CONTROL_FIRST_QUESTION = 0x1B2000;
inline constexpr DWORD TF_CONTROL_SECOND_QUESTION = 0x1B2014;

// ---- upper filter ------------------------------------------------------------------------------
inline constexpr CHAR TF_FILTER_SERVICE_NAME[] = "RuvTrimFilter";
// Spare bytes behind the list as read, room for the appended name and the two terminators.
inline constexpr DWORD TF_FILTER_LIST_SPARE_BYTES = 16;
static_assert(sizeof(TF_FILTER_SERVICE_NAME) + 1 <= TF_FILTER_LIST_SPARE_BYTES, "our own name always fits");
// Service names are at most this many characters.
inline constexpr SIZE_T TF_MAX_SERVICE_NAME_CHARS = 256;

// TF_AddUpperFilter's answers.
inline constexpr LONG TF_FILTER_LISTED = 0;       // the name is in the list (added now, or already there)
inline constexpr LONG TF_FILTER_NOT_LISTED = -2;  // left unchanged: memory, the read, or an unusable list

// ---- debugger output ---------------------------------------------------------------------------
inline constexpr SIZE_T TF_KDOUT_BUFFER_BYTES = 1024;  // at most 1,023 characters per message
inline constexpr CHAR TF_KDOUT_WARNING[] = "Coinst warning in KdOut\n";

#ifdef __cplusplus
extern "C" {
#endif

// The co-installer entry of the device-installation interface; the library's only export. Always 0.
DWORD WINAPI RuvTF_CoInstall(DI_FUNCTION InstallFunction, HDEVINFO DeviceInfoSet, PSP_DEVINFO_DATA DeviceInfoData,
                             PCOINSTALLER_CONTEXT_DATA Context);

#ifdef __cplusplus
}
#endif

// Sends one control block with `count` data words (at most 8; more gives FALSE without sending).
// The answer is the device-control call's result.
BOOL TF_SendMiniportControl(HANDLE device, DWORD code, const ULONG* words, DWORD count);

// Appends `name` to the device's upper-filter list unless it is there in any letter case. A list that
// cannot be read, is not a string list, is unterminated or has no room is left exactly as it was.
LONG TF_AddUpperFilter(HDEVINFO deviceInfoSet, PSP_DEVINFO_DATA deviceInfoData, PCSTR name);

// The interface's detail block (its device path always terminated), or NULL on any failure. The caller
// frees it with TF_Free.
PSP_DEVICE_INTERFACE_DETAIL_DATA_A TF_GetInterfaceDetail(HDEVINFO deviceInfoSet,
                                                         PSP_DEVICE_INTERFACE_DATA interfaceData);

// printf-style debugger output (see tf_text.h for the conversions); text that cannot be formatted into
// 1,023 characters is replaced by TF_KDOUT_WARNING.
void KdOut(PCSTR format, ...);
