// The installed device's upper-filter list (a REG_MULTI_SZ property): read it, look for the name, and
// append it when it is missing. The list is outside input: it may be empty, lack its final terminator,
// end in an unterminated string or change between our size query and our read. Whatever it holds, we
// either store the same list with the name added at its end or leave it exactly as it was.
#include "ferrimond.h"
#include "tf_text.h"

namespace {

struct TF_FILTER_LIST {
    BYTE* bytes;  // zeroed block of `size` bytes, the property at its start
    DWORD size;   // bytes allocated
    DWORD used;   // bytes the read returned
};

// Reads the list into a zeroed block with TF_FILTER_LIST_SPARE_BYTES behind it. A device without the
// property gets an empty list. FALSE when memory or the read fails, or the property is no string list.
BOOL TF_ReadFilterList(HDEVINFO set, PSP_DEVINFO_DATA device, TF_FILTER_LIST* list)
{
    DWORD type = REG_NONE;
    DWORD required = 0;  // bytes
    BOOL known = SetupDiGetDeviceRegistryPropertyA(set, device, SPDRP_UPPERFILTERS, &type, NULL, 0, &required);
    if (known || GetLastError() != ERROR_INSUFFICIENT_BUFFER) {
        list->size = TF_FILTER_LIST_SPARE_BYTES;
        list->used = 0;
        list->bytes = static_cast<BYTE*>(TF_Alloc(list->size));
        return list->bytes != NULL;
    }
    if (required > static_cast<DWORD>(-1) - TF_FILTER_LIST_SPARE_BYTES) return FALSE;
    list->size = required + TF_FILTER_LIST_SPARE_BYTES;
    list->bytes = static_cast<BYTE*>(TF_Alloc(list->size));
    if (list->bytes == NULL) return FALSE;
    DWORD returned = 0;  // bytes
    if (!SetupDiGetDeviceRegistryPropertyA(set, device, SPDRP_UPPERFILTERS, &type, list->bytes, list->size,
                                           &returned) ||
        type != REG_MULTI_SZ) {
        TF_Free(list->bytes);
        return FALSE;
    }
    list->used = returned < list->size ? returned : list->size;
    return TRUE;
}

struct TF_FILTER_WALK {
    BOOL present;     // the name is one of the list's strings
    BOOL terminated;  // every string ends inside the bytes read
    DWORD end;        // where the list's terminating empty string is (or belongs)
};

// Walks only the bytes read. The list ends at its first empty string; when the bytes run out after a
// complete string the final terminator is merely missing and belongs right there.
TF_FILTER_WALK TF_WalkFilterList(const TF_FILTER_LIST& list, PCSTR name)
{
    TF_FILTER_WALK walk = {FALSE, TRUE, list.used};
    DWORD pos = 0;
    while (pos < list.used) {
        PCSTR text = reinterpret_cast<PCSTR>(list.bytes + pos);
        DWORD chars = static_cast<DWORD>(TF_Length(text, list.used - pos));
        if (chars == list.used - pos) {
            walk.terminated = FALSE;
            return walk;
        }
        if (chars == 0) {
            walk.end = pos;
            return walk;
        }
        if (TF_EqualNoCase(name, text, chars)) walk.present = TRUE;
        pos += chars + 1;
    }
    return walk;
}

// Writes the name, its terminator and the list's final terminator at the walk's end, when all three fit.
LONG TF_AppendFilter(HDEVINFO set, PSP_DEVINFO_DATA device, const TF_FILTER_LIST& list, DWORD end, PCSTR name,
                     SIZE_T nameChars)
{
    const SIZE_T stored = static_cast<SIZE_T>(end) + nameChars + 2;  // bytes through the final terminator
    if (stored > list.size) return TF_FILTER_NOT_LISTED;
    TF_CopyBytes(list.bytes + end, name, nameChars);
    list.bytes[end + nameChars] = '\0';
    list.bytes[end + nameChars + 1] = '\0';
    // A failed store leaves the old list in place, which is all a failure may do here.
    SetupDiSetDeviceRegistryPropertyA(set, device, SPDRP_UPPERFILTERS, list.bytes, static_cast<DWORD>(stored));
    return TF_FILTER_LISTED;
}

}  // namespace

LONG TF_AddUpperFilter(HDEVINFO deviceInfoSet, PSP_DEVINFO_DATA deviceInfoData, PCSTR name)
{
    TF_ASSERT(name != NULL);
    if (name == NULL) return TF_FILTER_NOT_LISTED;
    SIZE_T nameChars = TF_Length(name, TF_MAX_SERVICE_NAME_CHARS + 1);
    TF_ASSERT(nameChars > 0 && nameChars <= TF_MAX_SERVICE_NAME_CHARS);
    if (nameChars == 0 || nameChars > TF_MAX_SERVICE_NAME_CHARS) return TF_FILTER_NOT_LISTED;

    TF_FILTER_LIST list;
    if (!TF_ReadFilterList(deviceInfoSet, deviceInfoData, &list)) return TF_FILTER_NOT_LISTED;
    TF_FILTER_WALK walk = TF_WalkFilterList(list, name);
    LONG result = TF_FILTER_LISTED;
    if (!walk.present) {
        // An unterminated string may be a name cut short: completing it would store a wrong filter.
        result = walk.terminated ? TF_AppendFilter(deviceInfoSet, deviceInfoData, list, walk.end, name, nameChars)
                                 : TF_FILTER_NOT_LISTED;
    }
    TF_Free(list.bytes);
    return result;
}
