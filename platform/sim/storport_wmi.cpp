// The SCSI WMI helper library of the simulated platform. The request's data path names the data block:
// a sim::storport::WmiPath (GUID index, instance, method id, input size) stands in for the WNODE the
// real library parses; everything else follows the documented dispatch to the miniport's callbacks.
#include <cstring>

#include "scsiwmi.h"
#include "srb.h"
#include "storport_internal.h"

extern "C" BOOLEAN ScsiPortWmiDispatchFunction(PSCSI_WMILIB_CONTEXT WmiLibInfo, UCHAR MinorFunction,
                                               PVOID DeviceContext, PSCSIWMI_REQUEST_CONTEXT RequestContext,
                                               PVOID DataPath, ULONG BufferSize, PVOID Buffer)
{
    using sim::storport::WmiPath;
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
    switch (MinorFunction) {
    case IRP_MN_QUERY_ALL_DATA:
    case IRP_MN_QUERY_SINGLE_INSTANCE: {
        if (WmiLibInfo->QueryWmiDataBlock == nullptr)
            return done(SRB_STATUS_INVALID_REQUEST);
        ULONG instance_count = MinorFunction == IRP_MN_QUERY_ALL_DATA ? WmiLibInfo->GuidList[path->guid_index].InstanceCount : 1;
        ULONG lengths[64] = {};
        if (instance_count > 64)
            instance_count = 64;
        pending = WmiLibInfo->QueryWmiDataBlock(DeviceContext, RequestContext, path->guid_index, path->instance_index,
                                                instance_count, lengths, BufferSize, static_cast<PUCHAR>(Buffer));
        break;
    }
    case IRP_MN_CHANGE_SINGLE_INSTANCE:
        if (WmiLibInfo->SetWmiDataBlock == nullptr)
            return done(SRB_STATUS_INVALID_REQUEST);
        pending = WmiLibInfo->SetWmiDataBlock(DeviceContext, RequestContext, path->guid_index, path->instance_index,
                                              BufferSize, static_cast<PUCHAR>(Buffer));
        break;
    case IRP_MN_CHANGE_SINGLE_ITEM:
        if (WmiLibInfo->SetWmiDataItem == nullptr)
            return done(SRB_STATUS_INVALID_REQUEST);
        pending = WmiLibInfo->SetWmiDataItem(DeviceContext, RequestContext, path->guid_index, path->instance_index,
                                             path->method_id, BufferSize, static_cast<PUCHAR>(Buffer));
        break;
    case IRP_MN_EXECUTE_METHOD:
        if (WmiLibInfo->ExecuteWmiMethod == nullptr)
            return done(SRB_STATUS_INVALID_REQUEST);
        pending = WmiLibInfo->ExecuteWmiMethod(DeviceContext, RequestContext, path->guid_index, path->instance_index,
                                               path->method_id, path->in_size, BufferSize, static_cast<PUCHAR>(Buffer));
        break;
    case IRP_MN_ENABLE_EVENTS:
    case IRP_MN_DISABLE_EVENTS:
    case IRP_MN_ENABLE_COLLECTION:
    case IRP_MN_DISABLE_COLLECTION: {
        if (WmiLibInfo->WmiFunctionControl == nullptr)
            return done(SRB_STATUS_SUCCESS);
        bool events = MinorFunction == IRP_MN_ENABLE_EVENTS || MinorFunction == IRP_MN_DISABLE_EVENTS;
        bool enable = MinorFunction == IRP_MN_ENABLE_EVENTS || MinorFunction == IRP_MN_ENABLE_COLLECTION;
        pending = WmiLibInfo->WmiFunctionControl(DeviceContext, RequestContext, path->guid_index,
                                                 events ? ScsiWmiEventControl : ScsiWmiDataBlockControl, enable);
        break;
    }
    default:
        return done(SRB_STATUS_INVALID_REQUEST);
    }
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
