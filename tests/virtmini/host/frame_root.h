// The engine root the host rigs give the frame: tables allocated and cleared, defaults and build-time
// parameters as the engine's start-up sets them, empty host LUN slots, the return log sized, and the
// frame's extension pointing at it. Members are bound by the caller.
#pragma once

#include <cstdlib>

#include "qx_engine.h"
#include "qx_hlun.h"
#include "qx_malloc.h"
#include "qx_mgmt.h"
#include "virtstor.h"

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
