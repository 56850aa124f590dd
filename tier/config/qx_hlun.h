// Host LUNs: the 8-entry table of what the host sees, the identity texts of the engine and its drives,
// the preparation of the entries after a configuration load, their registration with the host layer and
// their removal; and two operations on drives the LUN code needs (usability, metadata re-layout).
#pragma once

#include <cstdint>

struct zid;
struct tdisk;
struct vdisk;
struct pdisk;
struct hlun;

#define QX_LUN_ERR_DUPLICATE (-51)
#define QX_NAA_COMPANY_PREFIX 0x53A9E61ull  // NAA type 5 and the company identifier
#define QX_NAA_SHIFT 36u
#define QX_LIMIT_2TB_SECTORS 0xFFFFFFFFull
#define QX_PD_CONFIG_WHOLE 239u  // member shown whole (pass-through)

void qx_init_hlun(hlun* entry, uint32_t number);
hlun* qx_get_hlun(zid* z, uint32_t number);
int32_t qx_find_free_hlun(zid* z);       // entry number; -22 all taken
// The free entry a start kept for tDisk `t` (or, with `t` 255, vDisk `v`) while it was not whole, else the
// first free entry; -22 all taken.
int32_t qx_find_hlun_for(zid* z, uint32_t t, uint32_t v);
int32_t qx_check_hlun_id(hlun* entry);   // 0; -1; -51 duplicate drive
int32_t qx_set_vendor_info(zid* z);
void qx_build_hlun_names(tdisk* td, uint32_t tnum);
void qx_pdisk_name(tdisk* td, pdisk* pd, uint32_t number);
void qx_vdisk_identity(vdisk* vd);
int32_t qx_prep_host_luns(zid* z);  // entries prepared
void qx_prep_tdisk_hlun(hlun* entry, tdisk* td);
void qx_prep_vdisk_hlun(hlun* entry, vdisk* vd);
void qx_prep_pdisk_hlun(hlun* entry, pdisk* pd);
int32_t qx_register_host_luns(zid* z);
int32_t qx_register_hlun(hlun* entry);
int32_t qx_unregister_hlun(hlun* entry);  // 0; -61
int32_t qx_unregister_all_hluns(zid* z);
int32_t qx_detach_tdisk_from_host(tdisk* td, int32_t force, int32_t verbose);  // 0; -61
int32_t qx_tdisk_unusable(tdisk* td);
int32_t qx_resize_ddf_tdisk(tdisk* td);  // 0; -22; -14

// The descriptor handed to the host layer with a registration.
struct qx_hlun_descriptor {
    hlun* entry;
    const char* vendor;
    const char* product;
    const char* revision;
    const char* serialnum;
    uint64_t wwn;
    uint8_t trim;
};
