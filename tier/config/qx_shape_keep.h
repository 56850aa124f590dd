// A drive's shape kept while a change of it (a tier added or given up, an expansion) is written to the
// members: what a rewrite that a member refused puts back, so that the engine and every start find the
// drive as it was.
//
// Contract.
// - Kept before the change edits anything: the drive's shape fields, the tier devices it has and the one it
//   takes (`extra`), their members, and the page-map entries the change rewrites ([map_from, map_to)).
//   A stand-alone tier device's change keeps no drive: `td` null, the device as `extra`, no map entries.
// - Put back: those fields and entries, in place. The drive's memory regions, activity and the members'
//   write-error and write counts are not put back: a grown table stays allocated, activity starts afresh (a shape
//   change resets it anyway), and the errors are what the operator looks at next.
// - The caller then rewrites every member and asks qx_change_taken_back for the answer.
#pragma once

#include <cstdint>

#include "qx_engine.h"

struct qx_shape_kept;

// Tier devices with their members and the engine's counts of them, as they were: what a change of them
// (a shape change, a delete) that a member refused puts back. The members' write-error and write counts stay.
#define QX_KEPT_DEVICES 3u  // both tiers and the device a change takes
#define QX_KEPT_MEMBERS (QX_KEPT_DEVICES * QX_MAX_VDISK_MEMBERS)
struct qx_devices_kept {
    uint32_t nvds;
    vdisk* vds[QX_KEPT_DEVICES];
    vdisk vd[QX_KEPT_DEVICES];
    uint32_t active_vdisk[QX_KEPT_DEVICES], vdisk_found[QX_KEPT_DEVICES];
    uint32_t npds;
    pdisk* pds[QX_KEPT_MEMBERS];
    pdisk pd[QX_KEPT_MEMBERS];
    uint8_t numv, nump_used, nump_left;
};
void qx_keep_device(zid* z, vdisk* vd, qx_devices_kept* k);
void qx_put_devices_back(zid* z, const qx_devices_kept* k);

// null when there is no memory for it (the caller refuses the change, nothing edited).
qx_shape_kept* qx_keep_shape(zid* z, tdisk* td, vdisk* extra, uint32_t map_from, uint32_t map_to);
void qx_put_shape_back(zid* z, qx_shape_kept* k);
void qx_drop_shape(qx_shape_kept* k);
