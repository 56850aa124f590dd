// The SCSI WMI helper library of the simulated platform. The request's data path names the data block:
// a sim::storport::WmiPath (GUID index, instance, method id, input size) stands in for the WNODE the
// real library parses; everything else follows the documented dispatch to the miniport's callbacks.
#include <cstring>

#include "scsiwmi.h"
#include "srb.h"
#include "storport_internal.h"

namespace {

using sim::storport::WmiPath;

constexpr ULONG kMaxQueryInstances = 64;  // instance lengths one query can return

// A query, set or method call on a data block, handed to the miniport's routine for it. *answer stays
// SRB_STATUS_PENDING when the routine ran, else it is the status to answer (the routine is missing).
BOOLEAN call_data_block(PSCSI_WMILIB_CONTEXT lib, UCHAR minor, PVOID device, PSCSIWMI_REQUEST_CONTEXT rc,
                        const WmiPath* path, ULONG BufferSize, PVOID Buffer, UCHAR* answer)
{
    auto* buffer = static_cast<PUCHAR>(Buffer);
    switch (minor) {
    case IRP_MN_QUERY_ALL_DATA:
    case IRP_MN_QUERY_SINGLE_INSTANCE: {
        if (lib->QueryWmiDataBlock == nullptr)
            break;
        ULONG instance_count = minor == IRP_MN_QUERY_ALL_DATA ? lib->GuidList[path->guid_index].InstanceCount : 1;
        ULONG lengths[kMaxQueryInstances] = {};
        if (instance_count > kMaxQueryInstances)
            instance_count = kMaxQueryInstances;
        return lib->QueryWmiDataBlock(device, rc, path->guid_index, path->instance_index, instance_count, lengths,
                                      BufferSize, buffer);
    }
    case IRP_MN_CHANGE_SINGLE_INSTANCE:
        if (lib->SetWmiDataBlock == nullptr)
            break;
        return lib->SetWmiDataBlock(device, rc, path->guid_index, path->instance_index, BufferSize, buffer);
    case IRP_MN_CHANGE_SINGLE_ITEM:
        if (lib->SetWmiDataItem == nullptr)
            break;
        return lib->SetWmiDataItem(device, rc, path->guid_index, path->instance_index, path->method_id, BufferSize,
                                   buffer);
    case IRP_MN_EXECUTE_METHOD:
        if (lib->ExecuteWmiMethod == nullptr)
            break;
        return lib->ExecuteWmiMethod(device, rc, path->guid_index, path->instance_index, path->method_id,
                                     path->in_size, BufferSize, buffer);
    default:
        break;
    }
    *answer = SRB_STATUS_INVALID_REQUEST;
    return FALSE;
}

// Events and collection switched on or off; without the miniport's routine that succeeds as it is.
BOOLEAN call_function_control(PSCSI_WMILIB_CONTEXT lib, UCHAR minor, PVOID device, PSCSIWMI_REQUEST_CONTEXT rc,
                              const WmiPath* path, UCHAR* answer)
{
    if (lib->WmiFunctionControl == nullptr) {
        *answer = SRB_STATUS_SUCCESS;
        return FALSE;
    }
    bool events = minor == IRP_MN_ENABLE_EVENTS || minor == IRP_MN_DISABLE_EVENTS;
    bool enable = minor == IRP_MN_ENABLE_EVENTS || minor == IRP_MN_ENABLE_COLLECTION;
    return lib->WmiFunctionControl(device, rc, path->guid_index, events ? ScsiWmiEventControl : ScsiWmiDataBlockControl,
                                   enable);
}

}  // namespace

extern "C" BOOLEAN ScsiPortWmiDispatchFunction(PSCSI_WMILIB_CONTEXT WmiLibInfo, UCHAR MinorFunction,
                                               PVOID DeviceContext, PSCSIWMI_REQUEST_CONTEXT RequestContext,
                                               PVOID DataPath, ULONG BufferSize, PVOID Buffer)
{
    RequestContext->MinorFunction = MinorFunction;
    RequestContext->BufferSize = BufferSize;
    RequestContext->Buffer = static_cast<PUCHAR>(Buffer);
    RequestContext->ReturnStatus = SRB_STATUS_PENDING;
    RequestContext->ReturnSize = 0;
    const WmiPath* path = static_cast<const WmiPath*>(DataPath);
    auto done = [&](UCHAR status) {
        ScsiPortWmiPostProcess(RequestContext, status, 0);
        return FALSE;
    };
    if (WmiLibInfo == nullptr)
        return done(SRB_STATUS_ERROR);
    if (MinorFunction == IRP_MN_REGINFO) {
        PWCHAR mof = nullptr;
        if (WmiLibInfo->QueryWmiRegInfo != nullptr)
            WmiLibInfo->QueryWmiRegInfo(DeviceContext, RequestContext, &mof);
        return done(SRB_STATUS_SUCCESS);
    }
    if (path == nullptr || path->guid_index >= WmiLibInfo->GuidCount)
        return done(SRB_STATUS_ERROR);
    BOOLEAN pending = FALSE;
    UCHAR answer = SRB_STATUS_PENDING;
    switch (MinorFunction) {
    case IRP_MN_QUERY_ALL_DATA:
    case IRP_MN_QUERY_SINGLE_INSTANCE:
    case IRP_MN_CHANGE_SINGLE_INSTANCE:
    case IRP_MN_CHANGE_SINGLE_ITEM:
    case IRP_MN_EXECUTE_METHOD:
        pending = call_data_block(WmiLibInfo, MinorFunction, DeviceContext, RequestContext, path, BufferSize, Buffer,
                                  &answer);
        break;
    case IRP_MN_ENABLE_EVENTS:
    case IRP_MN_DISABLE_EVENTS:
    case IRP_MN_ENABLE_COLLECTION:
    case IRP_MN_DISABLE_COLLECTION:
        pending = call_function_control(WmiLibInfo, MinorFunction, DeviceContext, RequestContext, path, &answer);
        break;
    default:
        return done(SRB_STATUS_INVALID_REQUEST);
    }
    if (answer != SRB_STATUS_PENDING)
        return done(answer);
    // A callback that answered through ScsiPortWmiPostProcess left the request complete.
    if (RequestContext->ReturnStatus != SRB_STATUS_PENDING)
        return FALSE;
    return pending;
}

extern "C" void ScsiPortWmiPostProcess(PSCSIWMI_REQUEST_CONTEXT RequestContext, UCHAR SrbStatus, ULONG BufferUsed)
{
    RequestContext->ReturnStatus = SrbStatus;
    RequestContext->ReturnSize = BufferUsed;
}
