// Set codes of tier devices, host LUNs and members, and the test and diagnostic codes.
#include "qx_mgmt.h"
#include "qx_set.h"

int32_t qx_user_set_device_code(qx_cmd_params* cp) {
    (void)cp;
    return qx_user_not_wired("this set code");
}
