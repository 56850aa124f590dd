// The report codes of the get command.
#include "qx_get.h"
#include "qx_mgmt.h"

int32_t qx_user_get_report(qx_cmd_params* cp, tdisk* td) {
    (void)cp;
    (void)td;
    return qx_user_not_wired("this report");
}
