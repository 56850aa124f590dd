// Set codes of one drive: identity, geometry, page map, mode, mount, conversions and region groups.
#include "qx_mgmt.h"
#include "qx_set.h"

int32_t qx_user_set_tdisk_code(qx_cmd_params* cp) {
    (void)cp;
    return qx_user_not_wired("this set code");
}
