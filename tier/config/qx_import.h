// Drives found again: the member scan (what each member's metadata says), the import of tier devices and
// tiered drives with their page maps, counters and the recovery of a cut exchange, and the partition
// inspection that decides whether a member holds somebody else's file system.
//
// Contract with the callers: start-up, the reset command, hot plug and the rescan call these one at a
// time (they share the root's scan buffers and record copies, take no lock and no metadata guard). The
// scan never writes; the import writes only through the recovery of an interrupted exchange and the
// quick map repair, both before the drive takes host requests.
#pragma once

#include <cstdint>

#include "qx_ddf.h"

struct zid;
struct tdisk;
struct vdisk;
struct pdisk;

#define QX_TD_VMAP_LOCKED 1u
#define QX_MISSING_TIER_NONE 255u
#define QX_IMPORT_ERR_PAGE_BUFFERS (-7)
#define QX_IMPORT_ERR_REGIONS (-67)

// ---- member scan and configuration import ---------------------------------------------------------
int32_t qx_ddf_scan_pdisk(zid* z, pdisk* pd, uint32_t slot);
// Before a start's or a reset's member scan: members whose records are of before they went away while the
// members that stayed changed what they hold are held out (unplugged, `held_stale`), each with its reason
// and the way; how many. The scans skip held members.
int32_t qx_ddf_hold_stale_members(zid* z);
// The same for one member arriving on its own (its controller's start, a hot add), judged against the
// members already in: its held_stale (QX_PD_STALE_HELD: held out, not to be scanned).
int32_t qx_ddf_judge_arriving_member(zid* z, pdisk* pd);
int32_t qx_ddf_parse_vd_entries(zid* z, pdisk* pd, const ddf_pd_entry* pd_entries, const ddf_vd_entry* vd_entries,
                                tdentry* td_entries, uint8_t* buffer);
int32_t qx_ddf_parse_td_entries(zid* z, pdisk* pd, const tdentry* entries, uint32_t vref, uint32_t vnum);
int32_t qx_ddf_scan_extended(zid* z, pdisk* pd);
uint32_t qx_ddf_get_pdref(zid* z, pdisk* pd);
uint32_t qx_ddf_get_pdd_tref(zid* z, pdisk* pd);
// The same, false where the member's anchor, header or PD data cannot be read (the ref is then none).
bool qx_ddf_read_pdd_tref(zid* z, pdisk* pd, uint32_t* tref);
void qx_ddf_check_params(zid* z);
int32_t qx_ddf_check_pd_entries(zid* z);
int32_t qx_ddf_import_config(zid* z);
int32_t qx_ddf_free_tdisk_slot(zid* z);
int32_t qx_ddf_free_vdisk_slot(zid* z);
// The anchor positions of a member before any read (whole metadata sectors from its end).
void qx_ddf_set_anchor_lbas(pdisk* pd);
// A member's page-map and counter places for one drive; false (the member refused: not imported, never
// written, the return log and trace say why) when they fall outside its metadata layout.
bool qx_ddf_take_member_offsets(zid* z, pdisk* pd, const tdentry* entry);

// ---- tier devices and drive entries ----------------------------------------------------------------
int32_t qx_import_ddf_vdisks(zid* z);
// A stand-alone tier device that a member it names does not record is refused and its slot freed; true
// when refused. Nothing is written.
bool qx_ddf_refuse_split_vdisk(zid* z, vdisk* vd);
// A tier device the scan found, out of the scanned tables before its import: each member that carries it
// is released from it (configured for nothing else, it is an initialised member again), its slot free.
void qx_ddf_forget_scanned_vdisk(zid* z, vdisk* vd);
// A member the scan found configured that carries no tier device and is no drive's: initialised again (a
// cut left its table marking it configured before the device's own record reached it).
void qx_ddf_release_bare_member(zid* z, pdisk* pd);
// The start-up's refusals into the return log, once it takes lines.
int32_t qx_import_ddf_vdisk(zid* z, vdisk* vd, uint32_t vnum);
int32_t qx_import_ddf_vdisk_cfg(zid* z, vdisk* vd, pdisk* pd, uint32_t slot);
int32_t qx_ddf_set_vnum_slot(vdisk* vd, pdisk* pd);
void qx_ddf_import_vdisk_cfg_fields(const ddf_vdconfig_record* record, vdisk* vd);
void qx_ddf_import_vslog_header(const ddf_vslog* header, zid* z);
void qx_ddf_import_tdisk_entry(const tdentry* entry, tdisk* td);
int32_t qx_ddf_vdisk_errors(zid* z, vdisk* vd);
// The DDF error counts of the tier device's resolvable members added up: a metadata update compares it
// before and after its own writes, so only errors of that update count.
uint64_t qx_ddf_vdisk_error_total(zid* z, vdisk* vd);

// ---- tiered drives -----------------------------------------------------------------------------------
int32_t qx_import_ddf(zid* z);
int32_t qx_import_ddf_tdisk_(zid* z, tdisk* td, uint32_t tnum);
int32_t qx_load_tdisk_vmaps(zid* z, tdisk* td, uint32_t tnum);
void qx_ddf_import_counters(const qx_cnt_log* record, tdisk* td);
int32_t qx_ddf_verify_tdisk_vmaps(zid* z, tdisk* td, uint32_t tnum);
int32_t qx_ddf_verify_all_vmaps(zid* z);
// A tier device re-bound to a drive: its page size and sector ratio follow the drive's.
int32_t qx_convert_vdisk_geometry(zid* z, tdisk* td, vdisk* vd, uint32_t tier);

// ---- partition inspection ----------------------------------------------------------------------------
#define QX_PART_RESERVED 0x73u
#define QX_PART_BOOTLOADER 0x7Fu
#define QX_PART_PROTECTIVE 0xEEu
#define QX_PART_EFI 0xEFu
#define QX_LEGACY_NONE 0u
#define QX_LEGACY_FOREIGN 1u
#define QX_LEGACY_OWN_BOOT 2u
// The boot image's name of its first GPT partition, whose characters 22-27 the marker test compares.
#define QX_BOOT_ESP_NAME "EFI System Partition (ReDaro)"
int32_t qx_diskpart_check_mbr(pdisk* pd, uint64_t lba, int32_t verbose, int32_t set_legacy);
int32_t qx_diskpart_check_marker(pdisk* pd, uint64_t lba, int32_t verbose);
int32_t qx_diskpart_tdisk_partinfo(tdisk* td, int32_t verbose);
// The verdict of one first sector and the sector of the first GPT entries, without a member (the fuzz
// target's way in): the legacy flag it would leave, starting from `legacy`.
uint8_t qx_diskpart_verdict(const uint8_t* mbr, const uint8_t* gpt_entries, uint8_t legacy);
