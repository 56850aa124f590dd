// Metadata updates: configuration records, counter records and page maps pushed from the engine's tables
// to the members, each operation choosing which records are rebuilt, on which members, in which order
// (anchor last), and what a failed write does.
//
// Contract.
// - Callers: the scan's metadata service (full, configuration-only, counter and VS-log requests), the page
//   exchange and its recovery (the counter record, a staging barrier), start-up, hot plug, import and
//   creation, and the management commands (erasure, new members, metadata volumes).
// - Guard: the operations share the root's staging buffer and entry tables. One engine-level guard (an
//   interlocked word with short sleeps) keeps the management entry points and the scan's metadata service
//   from overlapping on them; the guard is held only around the buffer work, never across a wait for the
//   scan pass or for promotion to stop. The *_locked variants are for callers already holding it (asserted).
//   Busy (-16) when the guard cannot be had within QX_META_GUARD_WAIT_MS.
// - Writes: the engine's tables are read, never changed, except where an operation says so (erasure resets
//   the member, new members and metadata volumes set status and configuration, the VD configuration update
//   marks the tier device stand-alone). `updating_meta` is set by the full and VS-log updates; clearing it
//   from outside stops a full update at its next check.
// - What may fail: a member's write. A failed member never stops an all-member update (but the controller
//   update): it is counted (the member's ddf_errors, the root's ddf_write, flags 0x2080) and keeps its older
//   metadata, its anchor not rewritten. Missing staging tables are a program error (-12).
#pragma once

#include <cstdint>

struct zid;
struct tdisk;
struct pdisk;

// true when taken; false after `limit_ms` of short sleeps (the caller reports busy).
bool qx_meta_guard_enter(zid* z, uint32_t limit_ms);
void qx_meta_guard_leave(zid* z);
#define QX_META_GUARD_WAIT_MS 10000u
#define QX_META_MARK_MEMBERS 127u  // every member slot of the engine
#define QX_TD_INIT_NO_MAP 254u  // a drive's page-map initialisation mode: no page map to write
#define QX_META_ERR_VNUM (-10)  // a tier-device number outside the table
#define QX_META_ERR_PDR (-31)
#define QX_META_ERR_VDC (-32)
#define QX_META_ERR_VDR (-33)
#define QX_META_ERR_CNTRL (-34)

// The drive's counter record (recovery pointers included) on every member of both tiers, each member
// flushed after its write. 0, or minus the number of members that failed: unresolvable, not bound to the
// drive, without metadata, or whose write or flush failed (a member bound to another drive is skipped).
// `buffer` is unused (the writer stages in the root's buffer); kept for callers.
// The record is built from the drive under the guard, in the same hold as its writes, so no older
// snapshot can land over an exchange's recovery pointers. Every counter save comes through here: the
// scan's service, the page moves and their recovery, and the management set and reset codes.
int32_t update_metadata_cnt(zid* z, tdisk* td, uint8_t* buffer);

int32_t qx_ddf_update_all(zid* z);               // 0; -1 stopped (updating_meta cleared); -22 mode
int32_t qx_ddf_update_global_config(zid* z);     // 0 (failures are counted per member)
int32_t qx_ddf_update_vslog(zid* z, tdisk* td);  // 0 or minus the failed members
// A drive's whole page map rewritten from memory, with its entry (the init mode that made the map), on the
// members holding it one after another in the start-up's load order (qx_tdisk_map_members): each member's
// map, a flush, its VS log, a flush. The first member to fail stops the rewrite: the members after it keep
// their older map and entry, which is what lets the start-up tell a rewrite that reached the first member
// from one that did not. 0; -73 with `failed` set (`written` members done; `failed_entry_sent` false when its
// entry was never sent, so it still holds the old one); -16; -12.
int32_t qx_ddf_commit_tdisk_vmaps(zid* z, tdisk* td, uint32_t* written, pdisk** failed, bool* failed_entry_sent);
// One member's map, or its VS log (every drive's entry as memory holds it), rewritten and flushed: what a
// failed rewrite uses to leave its members where a start-up reads them one way. 0; -73; -16; -12.
int32_t qx_ddf_rewrite_member_vmap(zid* z, pdisk* pd);
int32_t qx_ddf_rewrite_member_entry(zid* z, pdisk* pd);
// Whether the member carries our metadata (initialised or configured, and not another's foreign format).
bool qx_ddf_member_holds_metadata(const pdisk* pd);
int32_t qx_ddf_update_controller(zid* z, uint8_t* buffer);  // 0; -34 at the first failed write
int32_t qx_ddf_update_tdisk_controller(zid* z, tdisk* td);  // 0 or minus the failed members
int32_t qx_ddf_update_pd_records(zid* z, const void* pd_entries);  // 0; -6 any member failed; -12
int32_t qx_ddf_update_vd_records(zid* z, const void* vd_entries);  // 0; -6; -12
int32_t qx_ddf_update_vdisk_config(zid* z, uint32_t vnum);  // 0; -6; -22
// 0; -10 bad number; -31/-32/-33/-34 when this call's writes failed (errors from earlier calls do not count).
int32_t qx_ddf_update_vd_config(zid* z, uint32_t vnum);
int32_t qx_ddf_book_partition(zid* z, uint32_t vnum, pdisk* pd, uint32_t index);  // 0; -1 not a member
// Unplug: status 249 and the forced removal of the member from the configuration (qx_ddf_remove_pdisk);
// its result, -1 without a member.
int32_t qx_ddf_unplug_pdisk(zid* z, pdisk* pd);

// Erasure of a member's metadata (count DDF sectors downward from the anchor, 0: 48; then the primary
// header area) and of its first sectors (0: 128 MiB); every sector written holds zeros.
int32_t qx_ddf_clear_meta(zid* z, pdisk* pd, uint32_t count);
#define QX_CLEAR_DEFAULT_SECTORS 48u     // DDF sectors below the anchor when no count is given
#define QX_CLEAR_SUMMARY_SECTORS 8u      // from this count on, one summary line instead of one per sector
#define QX_CLEAR_PRIHDR_SECTORS 25u      // DDF sectors of the primary header area
#define QX_CLEAR_LOW_BYTES 0x8000000ull  // 128 MiB: the most (and the default) of a member's start erased
#define QX_CLEAR_LOW_PIECE_BYTES 0x20000u  // 128 KiB per write
int32_t qx_ddf_clear_low_lba(zid* z, pdisk* pd, uint64_t sectors);
// Metadata of a new member: 0; -7 too small; -12 no buffer; -22 otherwise.
int32_t qx_ddf_init_pdisk(zid* z, pdisk* pd);
// This engine's metadata inside a foreign RAID volume's members: 0; -12; -22.
int32_t qx_ddf_init_md_vdisk(zid* z, uint32_t vnum);
#define QX_MD_SECTOR_BYTES 512u    // sector of a metadata volume
#define QX_MD_SECTOR_SHIFT 9       // log2 of it
#define QX_MD_GIB_SECTOR_SHIFT 21  // sectors of 512 bytes to GiB

int32_t update_metadata_cnt_locked(zid* z, tdisk* td);

// A change of several members' metadata is all or nothing. The caller marks the members' write errors
// (and the updates that held a member back) before its rewrite; when the rewrite failed it puts the change back in memory, rewrites the old state and
// asks qx_change_taken_back for the answer: QX_ERROR_TAKEN_BACK when every member that missed the change
// refused it whole (no write of it landed, so it still holds the old records) and every other member took
// the old state back; otherwise QX_ERROR_MEMBER, naming the members left with the change and those that took
// part of it and refused the old state (their records may hold either).
struct qx_member_marks {
    uint32_t errors[QX_META_MARK_MEMBERS];
    uint64_t landed[QX_META_MARK_MEMBERS];  // metadata and page-map writes the member took
};
void qx_mark_member_errors(zid* z, qx_member_marks* m);
int32_t qx_change_taken_back(zid* z, const char* change, const qx_member_marks* before_change,
                             const qx_member_marks* after_change);
// The answer of a change put back whose intent lets the next start take it back from whatever each member
// holds: QX_ERROR_TAKEN_BACK, each member that refused the old state named as holding part of the change
// until then; `all_back` false when there is such a member (the intent stays for that start).
int32_t qx_change_taken_back_at_start(zid* z, const char* change, const qx_member_marks* before_change,
                                      const qx_member_marks* after_change, bool* all_back);
// The answers of a change that settled one way on every member: QX_ERROR_TAKEN_BACK, QX_ERROR_TO_FINISH.
int32_t qx_change_said_taken_back(const char* change);
int32_t qx_change_said_to_finish(const char* change);
// Whether the member still holds an anchor a start reads (true too when it could not be read): an erasure
// clears the anchor first, and a member without one is blank to every start.
bool qx_ddf_anchor_held(zid* z, pdisk* pd);
