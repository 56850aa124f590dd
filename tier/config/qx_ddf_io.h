// Metadata sector I/O: the four sector routines over the host's block read and write (range checks,
// the guard below the primary header, retries, statistics), and the reader and writer of every record.
//
// Readers and writers share the root's staging buffer (QX_DDF_STAGING_BYTES) and in-memory record
// copies and take no lock: their callers hold the engine's metadata guard (qx_meta_update.h), which the
// update operations and the page-map entry points (qx_ddf_vmap.h) take.
#pragma once

#include <cstdint>

#include "qx_ddf.h"

struct zid;
struct tdisk;
struct pdisk;

#define QX_DDF_IO_ATTEMPTS 10
// Reads of a primary header whose bytes fail their signature or CRC before it is judged bad.
#define QX_DDF_HEADER_READS 3
#define QX_DDF_BUSY_WAIT_MS 500u

int32_t qx_io_read_metadata(pdisk* pd, void* buffer, uint64_t lba, uint32_t count);
int32_t qx_io_write_metadata(pdisk* pd, const void* buffer, uint64_t lba, uint32_t count);
int32_t qx_io_read_sectors(pdisk* pd, void* buffer, uint32_t bytes, uint64_t lba);
int32_t qx_io_write_sectors(pdisk* pd, const void* buffer, uint32_t bytes, uint64_t lba);
// The pieces of one large transfer, in flight together (qx_block_read_batch): each checked and retried as
// the routines above do. Every piece gets a result; the answer is how many pieces, from the first, moved
// their whole length. A piece the range check refuses, and every piece after it, is not sent.
struct qx_block_piece;
uint32_t qx_io_transfer_batch(pdisk* pd, qx_block_piece* pieces, uint32_t count, bool write);

int32_t qx_ddf_read_anchor(zid* z, pdisk* pd, uint8_t* buffer);
int32_t qx_ddf_read_header(zid* z, pdisk* pd, uint8_t* buffer);
int32_t qx_ddf_read_controller(zid* z, pdisk* pd, uint8_t* buffer);
int32_t qx_ddf_read_pd_records(zid* z, pdisk* pd, uint8_t* buffer, ddf_pd_entry* entries);
int32_t qx_ddf_read_vd_records(zid* z, pdisk* pd, uint8_t* buffer, ddf_vd_entry* entries);
int32_t qx_ddf_read_vd_config(zid* z, pdisk* pd, uint8_t* buffer);
int32_t qx_ddf_read_pddata(zid* z, pdisk* pd, uint8_t* buffer);
int32_t qx_ddf_read_vslog(zid* z, pdisk* pd, uint8_t* buffer, tdentry* entries);
// The bytes read; QX_DDF_ERR_CNT_MOVED where a rewrite that moved the member's records (cut before its
// anchor) put one of them over the counter record the anchor still names; another error when unread.
#define QX_DDF_ERR_CNT_MOVED (-5601)
int32_t qx_ddf_read_counters(pdisk* pd, qx_cnt_log* copy, uint8_t* buffer);

int32_t qx_ddf_write_anchor(zid* z, pdisk* pd, uint8_t* buffer);
int32_t qx_ddf_write_header(zid* z, pdisk* pd, uint8_t* buffer);
int32_t qx_ddf_write_controller(zid* z, pdisk* pd, uint8_t* buffer);
int32_t qx_ddf_write_pd_records(zid* z, pdisk* pd, uint8_t* buffer, const ddf_pd_entry* entries);
int32_t qx_ddf_write_vd_records(zid* z, pdisk* pd, uint8_t* buffer, const ddf_vd_entry* entries);
int32_t qx_ddf_write_pddata(zid* z, pdisk* pd, uint8_t* buffer);
int32_t qx_ddf_write_vslog(zid* z, pdisk* pd, uint8_t* buffer, const tdentry* entries);
// The counter record of the member's drive, built from an in-memory copy (filled from the drive by its
// owner); 0 or a negative code.
int32_t qx_ddf_write_counter_log(zid* z, pdisk* pd, const qx_cnt_log* copy);
int32_t qx_ddf_write_counters(zid* z, pdisk* pd);
int32_t qx_ddf_write_vmaps(zid* z, pdisk* pd);
// Eight records, one per partition slot of the member; staging buffer of at least 8 KiB.
int32_t qx_ddf_write_vd_config(zid* z, pdisk* pd, uint8_t* buffer);

void qx_ddf_print_guid(uint32_t indent, const uint8_t* guid);
void qx_ddf_print_rev(uint32_t indent, const char* rev);
// The index (slot) of the only entry holding the ref, or one of the verdicts below; an index is never a verdict.
#define QX_DDF_PD_REF_NONE 248u   // no PD entry holds the ref
#define QX_DDF_SEQ_REF_NONE 249u  // no member slot of the VD record holds the ref
#define QX_DDF_REF_DUPLICATE 250u // several entries hold the ref
static_assert(DDF_MAX_PD_ENTRIES < QX_DDF_PD_REF_NONE && DDF_MAX_PRIMARY_ELEMENTS < QX_DDF_SEQ_REF_NONE);
uint32_t qx_ddf_dup_pd_ref(const ddf_pd_entry* entries, uint32_t ref, uint32_t count);
uint32_t qx_ddf_dup_vd_seq_ref(const ddf_vdconfig_record* record, uint32_t ref);
void qx_ddf_new_vdisk_guid(uint8_t* guid, uint32_t vnum);
void qx_ddf_import_pd_state(const ddf_pd_entry* entry, pdisk* pd);
int32_t qx_ddf_ref_in_record(tdisk* td, uint32_t ref);
int32_t qx_ddf_tdisk_ref_used(zid* z, uint32_t ref);
// `entries`: the 15 VD entries as read from a member (big-endian, 64 bytes each).
int32_t qx_ddf_ref_count_raw_vd(const uint8_t* entries, uint32_t ref);
int32_t qx_ddf_ref_count_vdisks(zid* z, uint32_t ref);
uint32_t qx_ddf_print_pd_entries(zid* z, const ddf_pd_entry* entries, uint32_t pnum);
