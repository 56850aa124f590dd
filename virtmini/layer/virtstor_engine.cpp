// The engine's entry points as the frame calls them while the layer starts and members come and go.
#include "ntkrnl_op.h"
#include "qx_engine.h"
#include "qx_hotplug.h"
#include "qx_meta_update.h"

static zid* start_engine(VirtualDeviceExtension* extension, uint8_t minimal)
{
    return qx_tier_init(extension, minimal);
}

static pdisk* add_pdisk(VirtualDeviceExtension* extension, zid* root, FilterObject* filterObject, uint32_t number,
                        const uint8_t* record)
{
    qx_device_desc desc;
    VirtStorDescribeRecord(record, &desc);
    return qx_add_pdisk(extension, root, filterObject, number, &desc);
}

// The frame's adds come from bus changes: their messages stay in the engine log, out of the return log.
static int32_t add_to_configuration(zid* root, const qx_pdisk_add_desc* request)
{
    return qx_ddf_add_pdisk_to_controller(root, request, 0);
}

// The root's memory is the layer's and goes with it; the engine only stops publishing it.
static void release_engine(zid* root)
{
    if (qx_global_zid == root) {
        qx_global_zid = nullptr;
    }
}

void VirtStorBindEngine(void)
{
    VirtStorEngine = VirtStorEngineCalls{start_engine,        add_pdisk,         add_to_configuration,
                                         qx_ddf_unplug_pdisk, qx_scan_new_vdevs, release_engine};
}
