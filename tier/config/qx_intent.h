// Intents of changes that rewrite several members' records. A change of that kind leaves an intent on
// each member it names (one DDF sector of its own, just above the anchor, inside the area a member's
// erasure clears), written and flushed before the first record changes and cleared once every member
// holds one outcome. The start reads the intents before it imports and settles each change one way on
// every member, by the same rule the running engine answers with.
//
// The rule of a delete: the drive is gone when any of its own members no longer records it (the rewrite
// without it reached that member, which only happens once every own member holds the intent); else it is
// whole. The rule of an expansion of a drive's single tier device: the device's own member decides: the
// drive takes the entry that member holds, whichever side of the cut it is, the device takes the size (as
// the intent recorded it) that gives the entry's pages, and every other member is rewritten with it. The
// rule of a change of tiers (a tier given up or added): the members the change rewrites first (the drive's
// kept members, or those of the added device) are marked "made" once every one of them holds the new shape
// on stable media, and only then are the others rewritten; a mark on any member makes the drive the new
// shape, no mark the old one (the members written last still hold it whole). A change whose members are
// not all here is left as it is, its intents kept for a start that finds them all.
//
// Layout of the sector (big-endian, as the DDF records): signature, CRC over the sector with the CRC
// field zero, kind, drive ref, the drive's two tier-device refs, member count, member refs; from word 39
// the kind's own words (an expansion: the grown device's ref, then its size before and after in sectors,
// each high word first; an intent without the sizes leaves them zero; a change of tiers: the "made" mark,
// the ref of the device given up or added, and 1 when it is added). A start that knows only deletes and
// expansions reads any other kind as no intent.
#pragma once

#include <cstdint>

struct zid;
struct tdisk;
struct pdisk;
struct vdisk;

#define QX_INTENT_SIG 0x1A7E4701u
#define QX_INTENT_MEMBERS 32u
#define QX_INTENT_DELETE 1u
#define QX_INTENT_EXPAND 2u
#define QX_INTENT_TIERS 3u

struct qx_intent {
    uint32_t kind;
    uint32_t tref;
    uint32_t vref[2];
    uint32_t nmembers;
    uint32_t member_ref[QX_INTENT_MEMBERS];
    uint32_t grown_vref;  // an expansion: the device that grows
    uint64_t size_before;  // an expansion: the device's sectors before and after (0: not recorded)
    uint64_t size_after;
    uint32_t made;        // a change of tiers: its first members hold the new shape whole
    uint32_t tier_vref;   // a change of tiers: the device given up or added
    uint32_t tier_added;  // 1: the device is added; 0: given up
};

// The drive's own members (those of both tiers' devices).
void qx_intent_of_drive(zid* z, tdisk* td, uint32_t kind, qx_intent* in);
// A change of tiers of `td`: the drive's members and those of `vd`, the device it gives up or adds.
void qx_intent_of_tiers(zid* z, tdisk* td, vdisk* vd, bool added, qx_intent* in);
// Written and flushed on every member it names: 0, or QX_ERROR_TAKEN_BACK naming the member that refused
// it (nothing changed; the intents already written are cleared again).
int32_t qx_intent_write(zid* z, const qx_intent* in);
// A full update, between the members a change of tiers rewrites first and those it rewrites last: the
// root's armed intent marked "made" on each first member here. The number that took the mark; each
// member that refused it is counted a failed member, so the last ones are not rewritten.
uint32_t qx_intent_mark_made(zid* z, void (*refused)(zid*, pdisk*));
// Cleared on every member it names that is here: 0, or the number of members that keep it.
uint32_t qx_intent_clear(zid* z, const qx_intent* in);
// Start, after the scan and before the import: each intent the members hold is settled in the scanned
// tables (a delete that holds takes the drive out, its tier devices stand alone), and the root asked to
// rewrite every member. Start, after that rewrite: `rewritten` true (every member took it, or none was
// needed) clears the settled intents of deletes, and those of expansions and changes of tiers whose drive
// imported.
void qx_intent_settle_scan(zid* z);
void qx_intent_clear_settled(zid* z, bool rewritten);
