// Where the metadata of a member lies: the records packed upwards from the primary header near the end
// of the member, the page map and the counter record (in the end area, or at fixed offsets near the
// start), and the per-member pointers that hold it all.
#pragma once

#include <cstdint>

#include "qx_ddf.h"

struct pdisk;
struct tdisk;

#define QX_DDF_RECORDS_GAP 66u                // sectors above the records, before any shift
#define QX_DDF_OFFMODE_PRIHDR_BELOW 87u       // the primary header below ddf_anchor at fixed offsets
#define QX_DDF_ANCHOR2_BELOW_END 48u          // the anchor is written at raw_size - 48
#define QX_DDF_OFFMODE_VMAP_BYTES 0x400000u   // page map at 4 MiB
#define QX_DDF_OFFMODE_CNT_BYTES 0x7800000u   // counters 120 MiB above the page map
#define QX_DDF_OFFMODE_END_BYTES 0x8000000u   // everything below 128 MiB
#define QX_DDF_VMAP_AREA_BYTES 0x40000000u    // fixed page-map area of layout versions 0 and 5+
#define QX_DDF_LAYOUT_OWN 9u                  // the revision this system writes (DDF_REV): laid out as 5
#define QX_DDF_STAGING_BYTES 0x200000u        // the root's metadata staging buffer (2 MiB)

// L(n): sectors of a record of n bytes.
uint32_t qx_ddf_record_sectors(const pdisk* pd, uint32_t bytes);

// 0; -22 without a DDF sector size; -14 when the page map would run into the counter record; -7 when the
// active metadata does not fit the reserve. The pointers are set in every case (for the report).
int32_t qx_init_metadata_pointers(pdisk* pd, uint32_t vmap_bytes, uint32_t cnt_bytes);
int32_t qx_ddf_set_section_offsets(pdisk* pd, const ddf_header* primary);
void qx_set_metadata_size(pdisk* pd);
// 0, or -14 when the page map would run into the counter record.
int32_t qx_convert_metadata_pointers(pdisk* pd, tdisk* td);
int32_t qx_add_metadata_pointers(pdisk* pd, tdisk* td);
// A member leaving its drive gives the page-map area back: its primary header moves up to the layout of a
// member without a drive. Only before a full metadata rewrite, which writes the anchor for the new place.
void qx_remove_metadata_pointers(pdisk* pd);
uint32_t qx_ddf_check_layout(pdisk* pd);
// 1-5 for "CC000001" ... "CC000005", QX_DDF_LAYOUT_OWN for the revision this system writes, 0 for any other.
uint32_t qx_ddf_layout_version(const char* rev);
// Whether a member's page map lies in the fixed area, where it grows in place: every layout but versions 1-4,
// whose counters follow the page map (a member read with no known revision is laid out as version 5).
bool qx_ddf_layout_map_grows(const pdisk* pd);
void qx_store_vmap_offsets(pdisk* pd, tdentry* entries);
void qx_load_vmap_offsets(pdisk* pd, const tdentry* entry);
// Sectors a member needs for the metadata of a drive member (records, page-map area and counters, up to
// and including the anchor's sector); UINT64_MAX without a DDF sector size.
uint64_t qx_ddf_drive_meta_sectors(const pdisk* pd);
// The end of the page map, in member sectors, must not pass the start of the counter record.
bool qx_ddf_vmap_fits(const pdisk* pd);
