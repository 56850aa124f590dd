// The scan work item's pass, counted by the layer. Apart from the layer's other routines: only the
// engine's scan tick calls it, so only a program that carries the engine takes it.
#include "ntkrnl_op.h"
#include "qx_engine.h"
#include "qx_pscan.h"

void qx_wrap_pscan_pass(zid* z)
{
    if (z == nullptr) {
        return;
    }
    VirtualDeviceExtension* ext =
        z->host_context != nullptr ? static_cast<VirtualDeviceExtension*>(z->host_context) : VirtStorDevExt;
    if (ext != nullptr) {
        __atomic_add_fetch(&ext->scanPasses, 1u, __ATOMIC_RELAXED);
    }
    qx_pscan_run(z);
}
