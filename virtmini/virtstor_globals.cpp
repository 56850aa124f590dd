// The layer's record and the record the host services fall back to.
#include "qx_engine.h"
#include "virtstor.h"

VirtualDeviceExtension* VirtStorDevExt = nullptr;

VirtualDeviceExtension* NtkrnlDefaultExtension(void)
{
    zid* root = __atomic_load_n(&qx_global_zid, __ATOMIC_ACQUIRE);
    if (root != nullptr && root->host_context != nullptr) {
        return static_cast<VirtualDeviceExtension*>(root->host_context);
    }
    return __atomic_load_n(&VirtStorDevExt, __ATOMIC_ACQUIRE);
}
