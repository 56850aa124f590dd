// Initialisers of the in-memory metadata copies (no I/O), and the counter record built from a drive.
#pragma once

#include <cstdint>

#include "qx_ddf.h"

struct zid;
struct tdisk;
struct vdisk;
struct pdisk;

void qx_ddf_init_ctlr_ids(zid* z);
void qx_ddf_init_anchor(zid* z, pdisk* pd);
void qx_ddf_init_headers(zid* z);
void qx_ddf_init_primary_header(zid* z, pdisk* pd);
void qx_ddf_init_controller_meta(zid* z, pdisk* pd, ddf_controller* c);
void qx_init_ddf_pddata(pdisk* pd, ddf_pd_data* p);
void qx_ddf_init_pd_records(zid* z, ddf_section_header* h);
void qx_ddf_fill_pd_entry(pdisk* pd, ddf_pd_entry* e);
void qx_ddf_init_vd_records(zid* z, ddf_section_header* h);
void qx_ddf_fill_vd_entry(vdisk* vd, ddf_vd_entry* e);
// `r` must have been filled with 0xFF by the caller.
void qx_ddf_init_vdconfig(vdisk* vd, ddf_vdconfig_record* r);
void qx_ddf_init_vslog(zid* z, ddf_vslog* h);
void qx_ddf_fill_tdentry(tdisk* td, tdentry* e);
// Fills the 1024-byte counter record of a drive (the promote history only when its ring is sound).
void qx_ddf_serialize_counters(tdisk* td, uint8_t* out);
