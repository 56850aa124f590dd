// Recovery of an interrupted page exchange at import: reads the role entries of the exchange named by
// the recovery pointers on every member, decides once for the drive whether the exchange goes back or
// forward, writes the final (or original) entries with the flags clear on every member and in memory,
// and only then clears the pointers in the counter record.
//
// Two cache pages: forward when any member's hot cache entry names the LA page's old place or its cold
// cache entry the MA page's old place (both data copies were stable before either entry was written);
// else back (the old places were never written). One cache page: forward when any member's LA or MA
// entry names its new place (the LA copy in the cache slot completes the LA page unless some member
// already has the MA entry, which follows the last data write); back, restoring the LA page from the
// cache slot, when any member's cache entry marks the copy; else back with no data moved.
//
// Contract (mechanism): runs at import, before the drive takes host requests and before its first scan,
// so it takes no lock and no reference word. Reads the pointers from the counter record (written by the
// exchange, qx_exchange.h) and the role entries from every member; writes entries on every member and in
// memory, then clears the pointers last. On a failure the pointers stay, so the next import decides
// again. The quick repair (qx_error_recover_vmap_quick) is the scan's: it refuses while an exchange is
// recorded.
#pragma once

#include <cstdint>

struct zid;
struct tdisk;

// 0; -1 when it cannot start, a write failed (pointers kept), or the final counter record failed; 0 for
// a mode with nothing to recover.
int32_t qx_error_vmap_restore(zid* z, tdisk* td);
int32_t qx_error_restore_two_cache(zid* z, tdisk* td);
int32_t qx_error_restore_single_cache(zid* z, tdisk* td);
// Rewrites damaged map copies (checksum or read errors, stale flags) from the in-memory map: 0, or -1
// when no map was loaded, too many members disagree, or an exchange is recorded (left to the import).
int32_t qx_error_recover_vmap_quick(zid* z, tdisk* td);
// -56 tpage out of range; else 0 or minus the members whose flag could not be cleared.
int32_t qx_error_clear_vmap_flag(zid* z, tdisk* td, uint32_t tpage);
