// The settings reports: every field of one engine object, labelled with its name, for support and
// diagnosis (get codes 0 with s=1, 1, 2, 3 and 13). Lines go into the return log.
#pragma once

#include <cstdint>

struct zid;
struct tdisk;
struct vdisk;
struct pdisk;
struct hlun;

void qx_user_show_hlun_settings(hlun* lun);
void qx_user_show_pdisk_settings(pdisk* pd, uint32_t slot);
void qx_user_show_vdisk_settings(vdisk* vd, uint32_t slot);
void qx_user_show_tdisk_settings(tdisk* td, uint32_t slot);
void qx_user_show_zid_settings(zid* z);
