// Promote page I/O: whole pages read and written for the promoter through a tier device (mapped onto its
// members with the host path's mapping) or on one member, in chunks of the largest transfer sent to the
// member together in batches (qx_block_read_batch), each waited for, with the sector routines' checks and
// retries (not the host request path).
//
// Contract (mechanism under the exchange and the recovery): synchronous, at passive level, on the
// promoter's or the import's thread. The caller keeps host I/O away from the pages (the pair's promote
// locks, or an import with no host yet); this module takes no lock and changes no map. Writes only the
// member statistics of the promote kinds (qx_pdisk_io_stats). A write is stable only after
// qx_pr_io_flush_members; the exchange's stages rely on that barrier.
#pragma once

#include <cstdint>

struct zid;
struct tdisk;
struct pdisk;

#define QX_PIO_NO_MEMBER (-19)
#define QX_PIO_ZERO_UNIT (-21)
#define QX_PIO_RANGE (-14)

// Page bytes of the drive (sector_size x pagesize).
uint32_t qx_pr_io_page_bytes(tdisk* td);

// offset: byte offset of the page in the tier device. The result is page bytes on success; fewer on a
// short transfer; negative on an error (-19 no member or mode, -14 beyond a member's data area, -22 a
// failed read, the write's error). A mirror tier device is written on every member.
int32_t qx_pr_io_read_buf(zid* z, tdisk* td, uint64_t offset, uint8_t* buffer, uint32_t tier);
int32_t qx_pr_io_write_buf(zid* z, tdisk* td, uint64_t offset, const uint8_t* buffer, uint32_t tier);
int32_t qx_pr_io_read_pdisk(tdisk* td, pdisk* pd, uint64_t lba, uint8_t* buffer, uint32_t tier);
int32_t qx_pr_io_write_pdisk(tdisk* td, pdisk* pd, uint64_t lba, const uint8_t* buffer, uint32_t tier);

// Makes the pages written so far stable on every member of the drive (cache flush); 0 or minus the
// number of members that failed.
int32_t qx_pr_io_flush_members(zid* z, tdisk* td);
