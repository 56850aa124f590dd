// Staged steps shared by the special moves (qx_moves.h) and their recovery: each step is on stable media
// on every member before it returns success, as the exchange's steps are.
#pragma once

#include <cstdint>

struct zid;
struct tdisk;
struct pdisk;

int32_t qx_mv_put_entry(zid* z, tdisk* td, uint32_t tp, uint32_t flag, uint32_t tier, uint32_t vp);
int32_t qx_mv_put_flag(zid* z, tdisk* td, uint32_t tp, uint32_t flag);
bool qx_mv_read_page(zid* z, tdisk* td, uint32_t tier, uint32_t vp, uint8_t* buf);
bool qx_mv_write_page(zid* z, tdisk* td, uint32_t tier, uint32_t vp, const uint8_t* buf);
void qx_mv_set_map(tdisk* td, uint32_t tp, uint32_t tier, uint32_t vp);

// ---- placement: a failed move's roll-back or completion, at run time or at the import --------------
// The same steps as above, each tried again (QX_MV_PLACE_TRIES in all, a short pause between) before it
// counts as failed: one transient error of a member must not leave a move half made for the next start,
// nor keep a drive from its start. Only placements retry: a step of the move itself fails at once, and the
// placement decides from what the members hold.
#define QX_MV_PLACE_TRIES 4u
#define QX_MV_PLACE_PAUSE_MS 10u
int32_t qx_mv_place_entry(zid* z, tdisk* td, uint32_t tp, uint32_t flag, uint32_t tier, uint32_t vp);
int32_t qx_mv_place_flag(zid* z, tdisk* td, uint32_t tp, uint32_t flag);
bool qx_mv_place_page(zid* z, tdisk* td, uint32_t tier, uint32_t vp, const uint8_t* buf);
// The copy a placement takes its data from (a spare slot, a cache page), read as the steps are tried.
bool qx_mv_place_read(zid* z, tdisk* td, uint32_t tier, uint32_t vp, uint8_t* buf);
// The counter record as the drive stands (the pointers as set in memory): 0 or the last write's code.
int32_t qx_mv_place_record(zid* z, tdisk* td);
// The recovery pointers of a move, written to the counter record: 0 or -102.
int32_t qx_mv_save_record(zid* z, tdisk* td, uint32_t matp, uint32_t mavp, uint32_t latp, uint32_t lavp, uint32_t hvp,
                          uint32_t cvp);
// The record names no move any more (kept in test recovery mode): 0 or the write's code. Tried again as a
// placement step: it ends every placement.
int32_t qx_mv_clear_record(zid* z, tdisk* td);
// Releases the moving pages named in the drive and clears the buffer marks.
void qx_mv_clear_promote_pages(tdisk* td);
// Takes the drive's promote `active` for a move a management command makes (its steps run beside the
// scan's work item): only once no full metadata update runs, which would write the whole map from memory
// between the move's entry updates. False when another move holds `active`, or the update did not end in
// time. The scan's update waits for the moves in turn (qx_pscan.cpp).
bool qx_mv_take_active(zid* z, tdisk* td);
// A step of a move failed after its record and the members' entries were placed (e entries failed): with
// all placed the record is cleared and the failure counts as corrected; else the record, the entries and
// the pages' locks stay for the import's recovery and the drive's promotion stops. True when settled.
bool qx_mv_settle_failed(zid* z, tdisk* td, int32_t e);
// A move whose placement failed is left to the next start (`exchange_rollback_failed`): its record, flags
// and page locks stay, and promotion stops; the switch it had is kept for a placement at run time.
void qx_mv_leave_to_import(tdisk* td);
// A move of any kind left to the next start, placed now by the recovery the start runs, once the members
// take the writes: the host's reads of its held pages must not fail for the rest of the run after a fault
// has passed. The caller holds `active`, so every page locked against the host is the left move's: they
// are released once it is placed, and promotion goes back to the switch it had when the move was left.
// True when no move is left. A copy's page swap has its own placement (qx_promote_place_left_move).
bool qx_mv_place_left(zid* z, tdisk* td);

// A two-cache-page exchange of MA and LA failed with rc: the roll-back and flag resets a cycle runs (a
// failed roll-back leaves pointers, flags and the pair's locks to the import). The pair is released
// unless left to the import; the result is rc.
int32_t qx_mv_exchange_failed(zid* z, tdisk* td, int32_t rc, uint32_t matp, uint32_t latp);

// ---- recovery -----------------------------------------------------------------------------------------
#define QX_MV_MAX_MEMBERS 32u
struct qx_mv_members {
    pdisk* pd[QX_MV_MAX_MEMBERS];
    uint32_t n;
    uint32_t missing;
};
void qx_mv_collect(zid* z, tdisk* td, qx_mv_members* m);
// One member's entry of tp as the member holds it, read under the metadata guard (the read stages in the
// root's sector buffer, which the scan and the commands share at run time): -1 unreadable or none.
int64_t qx_mv_read_entry(zid* z, pdisk* pd, uint32_t tp);
// Some member's entry of tp names (tier, vp).
bool qx_mv_any_entry_is(const qx_mv_members& m, uint32_t tp, uint32_t tier, uint32_t vp);
// Every entry written: stray flags of the members' census cleared, pointers cleared in memory and in the
// counter record, the drive's map errors reset. 0, or -1 when e (failures so far) is not 0 or the record
// could not be written (the pointers then stay for the next import).
int32_t qx_mv_finish_recovery(zid* z, tdisk* td, int32_t e);
