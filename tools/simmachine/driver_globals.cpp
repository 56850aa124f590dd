// The tiered-drive layer's state pointer. The frame's host services own it in the full driver; this
// machine carries the frame's registration and the NVMe driver only, so the layer stays absent.
#include "virtstor.h"

VirtualDeviceExtension* VirtStorDevExt = nullptr;
