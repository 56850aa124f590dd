// The engine's entry points as the frame calls them while the layer starts and members come and go.
// The member add of a running engine's configuration and the rescan after it are not in the engine
// yet; their entries stay empty and the frame leaves such members unbound.
#include "ntkrnl_op.h"
#include "qx_engine.h"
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

// The root's memory is the layer's and goes with it; the engine only stops publishing it.
static void release_engine(zid* root)
{
    if (qx_global_zid == root) {
        qx_global_zid = nullptr;
    }
}

void VirtStorBindEngine(void)
{
    VirtStorEngine = VirtStorEngineCalls{start_engine, add_pdisk, nullptr, qx_ddf_unplug_pdisk, nullptr, release_engine};
}
