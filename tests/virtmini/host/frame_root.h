// The engine root the host rigs give the frame: tables allocated and cleared, defaults and build-time
// parameters as the engine's start-up sets them, empty host LUN slots, the return log sized, and the
// frame's extension pointing at it. Members are bound by the caller.
#pragma once

#include <cstdlib>

#include "qx_engine.h"
#include "qx_hlun.h"
#include "qx_malloc.h"
#include "qx_mgmt.h"
#include "ntkrnl_op.h"
#include "virtstor.h"
#include "virtstor_hostpath.h"

// The root, published as the engine's; nullptr when its tables cannot be allocated.
inline zid* make_frame_root(VirtualDeviceExtension* ext, uint32_t controllerType)
{
    zid* root = static_cast<zid*>(calloc(1, sizeof(zid)));
    root->host_context = ext;
    qx_global_zid = root;
    if (qx_malloc_zid(root) != 0) return nullptr;
    qx_zid_set_defaults(root);
    qx_zid_bind_params(root);
    qx_reset_bios_params(root);
    qx_zid_clear_tables(root);
    qx_set_controller_type(root, controllerType);
    for (uint32_t i = 0; i < QX_MAX_HLUNS; i++) qx_init_hlun(&root->hluns[i], i);
    qx_log_init_sizes(root);
    root->init_complete = 1;
    ext->zid = root;
    return root;
}

// The drive in slot `slot` shown on a host LUN and the layer's host path started, as the start-up would
// leave them; the LUN's path, or -1 when no LUN slot is free or the registration fails.
inline int32_t serve_drive_on_lun(VirtualDeviceExtension* ext, zid* root, uint32_t slot, hlun** lun)
{
    tdisk* drive = &root->tdisks[slot];
    const int32_t n = qx_find_free_hlun(root);
    if (n < 0) return -1;
    *lun = &root->hluns[n];
    (*lun)->lun = static_cast<uint32_t>(n);
    qx_build_hlun_names(drive, slot);
    qx_prep_tdisk_hlun(*lun, drive);
    if (qx_register_hlun(*lun) != 0) return -1;
    drive->status = QX_TD_ONLINE;
    root->luns++;
    int32_t path = -1;
    for (uint8_t p = 0; p < VIRTSTOR_MAX_PATHS; ++p) {
        if (ext->hostLun[p] == *lun) path = p;
    }
    NtkrnlDynInitialize(ext);
    ext->libraryStarted = 1;
    VirtStorInstallHostPath();
    return path;
}

// A work item of the layer (a parked request's, the flush chain's, the power steps') completes its request
// before it lets go of the deferred-operation mutex, and looks for more work after: the layer must outlive
// it, so a rig waits for the mutex and a moment more before it goes.
inline void let_layer_work_end(VirtualDeviceExtension* ext)
{
    KeWaitForSingleObject(&ext->DeferredOpMutex, Executive, KernelMode, FALSE, nullptr);
    KeReleaseMutex(&ext->DeferredOpMutex, FALSE);
    LARGE_INTEGER settle;
    settle.QuadPart = -10000;  // 1 ms
    KeDelayExecutionThread(KernelMode, FALSE, &settle);
}
