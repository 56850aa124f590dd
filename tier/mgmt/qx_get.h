// The get command: the option scan and the get-code dispatcher (qx_cmd_get.cpp), the reports of pages,
// regions, promotes, configuration, devices and statistics they dispatch into (qx_get_reports.cpp and
// the report files beside it) and the settings reports.
#pragma once

#include <cstdint>

struct tdisk;
struct qx_cmd_params;

#define QX_GET_CODE_LAST 410  // codes above do nothing

int32_t cmd_get(qx_cmd_params* cp);
// The option scan of a get line (the command's result when the line ends there, `*act` false) and its action.
int32_t qx_user_get_options(qx_cmd_params* cp, bool* act);
int32_t qx_user_get_action(qx_cmd_params* cp);
// Whether the line does more than read: its code's row declares another effect for its values.
bool qx_user_get_line_acts(const qx_cmd_params* cp);
int32_t qx_user_get_code(qx_cmd_params* cp);
// The codes whose answer is a page, region, promote, configuration, device or statistics report: run
// after the dispatcher's option-count and drive checks; `td` is the looked-up drive or NULL for codes
// that name none. The code's result.
int32_t qx_user_get_report(qx_cmd_params* cp, tdisk* td);
