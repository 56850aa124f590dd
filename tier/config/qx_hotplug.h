// Members that come and go while the engine runs: a device taken into a member slot (new, or given its
// old slot back as a returning member), the rescan that completes returning members and imports what
// new members brought, and the removal of a member with what that does to its tier devices and drive.
//
// Contract with the callers: the host layer's bus-change work item and management commands call these
// one at a time; they share the root's scan buffers with the member scan and take no lock. Drives are
// brought back only after their map copies were verified (and recovered where the import says so).
#pragma once

#include <cstdint>

struct zid;
struct tdisk;
struct vdisk;
struct pdisk;

#define QX_ADD_FIRST_FREE 0xFFFFFFFFu  // device number: the first free slot
#define QX_PDISK_NAME_BYTES 40u

// What the host layer (or a management command) hands in for a device to add.
struct qx_pdisk_add_desc {
    uint32_t device_number;  // 0-126 or QX_ADD_FIRST_FREE
    char name[QX_PDISK_NAME_BYTES];
};

#define QX_ERROR_NO_SLOT (-63)
#define QX_ERROR_NAME_IN_USE (-50)
#define QX_ERROR_REF_LOADED (-83)
#define QX_ERROR_SLOT_OCCUPIED (-51)

// The slot used (0-126), also for a returning member; or a negative code (see the definitions above,
// -22 for a bad number or an occupied slot, -19 when the device cannot be opened).
int32_t qx_ddf_add_pdisk_to_controller(zid* z, const qx_pdisk_add_desc* desc, int32_t from_command);

int32_t qx_scan_new_vdevs(zid* z, int32_t force);
int32_t qx_ddf_add_missing_pdisk(zid* z, pdisk* pd);
int32_t qx_ddf_remove_pdisk(zid* z, uint32_t slot, int32_t force);
int32_t qx_ddf_delete_pdisk(zid* z, uint32_t slot, int32_t clear);
// A deleted tier device out of the VD configuration records (0; -32) and out of the PD, VD and
// controller records (0; -1 bad number; -31, -33, -34 a rewrite failed).
int32_t qx_ddf_remove_vdisk_vdc(zid* z, vdisk* vd);
// Every member's VD configuration records rewritten as memory holds them: 0; -32 a member failed.
int32_t qx_ddf_rewrite_vdc(zid* z);
int32_t qx_ddf_remove_vdisk(zid* z, uint32_t vnum);
