// Host request remap: a read, write or trim on a host LUN split page by page through the page map into
// pieces on member devices, and its completion.
#pragma once

#include <cstdint>

struct zid;
struct tdisk;
struct vdisk;
struct pdisk;
struct hlun;
struct curvmap;

// 0: mapped (pieces queued; qx_remap_io_end follows when the last completes, or at once when none was
// issued). Negative: -16 busy (retry), -6 no device, -7 beyond the LUN or drive, -13 write to a RAM
// drive, -14 a piece would reach a member's metadata, -22 mapping failure, -1 drive gone (trim path).
int32_t qx_remap_io(hlun* hl, void* request, uint32_t rw, uint64_t lba, uint32_t bytes);
void qx_remap_io_end(hlun* hl, void* request, uint32_t rw, uint64_t lba, uint32_t bytes);
int32_t be_sync(hlun* hl);

// Piece tags: low byte the piece count, then the low 7 bits of the request's page count; bit 15 marks
// a secondary copy. Trims and pass-through member pieces carry 1.
#define QX_TAG_SECONDARY 0x8000u
#define QX_TAG_TRIM 1u

// Steps of the remap, visible for the member mapping and its tests.
int32_t init_vmap(zid* z, curvmap* cv, tdisk* td);
int32_t update_vmap(zid* z, curvmap* cv, uint32_t rw);
int32_t qx_vmap_map_vpage(zid* z, curvmap* cv, tdisk* td, vdisk* vd);
vdisk* qx_vmap_get_tier_vdisk(zid* z, curvmap* cv, tdisk* td);
uint64_t remap_io_inc_contig_page(zid* z, tdisk* td, curvmap* cv);
int32_t qx_ioremap_take_hrefs(tdisk* td, uint32_t sp, uint32_t ep);
void qx_ioremap_drop_hrefs(tdisk* td, uint32_t sp, uint32_t ep);
int32_t qx_ioremap_trim(tdisk* td, curvmap* cv, uint32_t rw);
int32_t qx_ioremap_vdisk(zid* z, vdisk* vd, void* request, uint32_t rw, uint64_t lba, uint32_t bytes);
pdisk* qx_init_vdisk_vmap(vdisk* vd, curvmap* cv);
// The host path's member mapping of the start of device page vp, for whole-page transfers outside the
// host path: member and member LBA. copy selects a further member of a mirror (0: the primary). 0; -60
// beyond the members of a concatenation; -58 no members; -73 member missing; -7 no such copy; -68 a mode
// without members (RAM).
int32_t qx_vdisk_page_member(zid* z, tdisk* td, vdisk* vd, uint32_t vp, uint32_t copy, pdisk** pd_out,
                             uint64_t* lba_out);
// Diagnostic event counters of the member whose device handle this is.
void qx_count_pdisk_command(void* device, uint32_t code, uint32_t kind);
