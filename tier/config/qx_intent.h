// Intents of changes that rewrite several members' records. A change of that kind leaves an intent on
// each member it names (one DDF sector of its own, just above the anchor, inside the area a member's
// erasure clears), written and flushed before the first record changes and cleared once every member
// holds one outcome. The start reads the intents before it imports and settles each change one way on
// every member, by the same rule the running engine answers with.
//
// The rule of a delete: the drive is gone when any of its own members no longer records it (the rewrite
// without it reached that member, which only happens once every own member holds the intent); else it is
// whole. The rule of an expansion of a drive's single tier device: its members are marked "made" once every
// member holds the grown drive on stable media; a mark on any member makes the drive the grown shape, no
// mark the shape it had. The intent records both shapes (the device's sizes, the drive's pages before and
// the pages added, and the map words of its cache pages, which the expansion moves up), so the start lays
// the shape it takes out of any member's map whichever side of the cut each member holds, and rewrites
// every member with it. (An intent written before it recorded the shapes: the device's own member decides,
// the drive taking the entry that member holds.) The rule of a change of tiers (a tier given up or added): the members the change rewrites first (the drive's
// kept members, or those of the added device) are marked "made" once every one of them holds the new shape
// on stable media, and only then are the others rewritten; a mark on any member makes the drive the new
// shape, no mark the old one (the members written last still hold it whole). The rule of a creation (a
// stand-alone tier device, or a drive over tier devices, made by the line or standing before it): its
// members are marked "made" once every member holds all its records on stable media; a mark on any member
// keeps what it made, no mark takes it back: the drive leaves every member's records (its tier devices
// stand alone again) and the devices it made leave them too, their space free. A change whose members are
// not all here is left as it is, its intents kept for a start that finds them all.
//
// Layout of the sector (big-endian, as the DDF records): signature, CRC over the sector with the CRC
// field zero, kind, drive ref, the drive's two tier-device refs, member count, member refs; from word 39
// the kind's own words (an expansion: the grown device's ref, then its size before and after in sectors,
// each high word first, the "made" mark, the drive's pages before, the pages added, the count of its cache
// pages and their map words; an intent without them leaves them zero; a change of tiers: the "made" mark,
// the ref of the device given up or added, and 1 when it is added; a creation: the "made" mark, a bit
// for each of the two device refs the line makes (the drive ref is none for a device alone), and a bit for
// each member that was blank before it (none of the refs is set while the line has only laid the blank
// members' first metadata), and a bit for each blank member the line lays a boot image on. A start that
// knows fewer kinds reads any other as no intent.
#pragma once

#include <cstdint>

struct zid;
struct tdisk;
struct pdisk;
struct vdisk;
struct tdentry;

#define QX_INTENT_SIG 0x1A7E4701u
#define QX_INTENT_MEMBERS 32u
#define QX_INTENT_DELETE 1u
#define QX_INTENT_EXPAND 2u
#define QX_INTENT_TIERS 3u
#define QX_INTENT_CREATE 4u
#define QX_INTENT_CACHE_WORDS 64u  // the most cache pages a drive has (the default count's limit)

struct qx_intent {
    uint32_t kind;
    uint32_t tref;
    uint32_t vref[2];
    uint32_t nmembers;
    uint32_t member_ref[QX_INTENT_MEMBERS];
    uint32_t grown_vref;  // an expansion: the device that grows
    uint64_t size_before;  // an expansion: the device's sectors before and after (0: not recorded)
    uint64_t size_after;
    // An expansion: the drive's pages before and the pages it gains (0: the shapes not recorded), and the
    // map words of its cache pages, the last `cache_count` tPages before it.
    uint32_t maxpages_before;
    uint32_t pages_added;
    uint32_t cache_count;
    uint32_t cache_words[QX_INTENT_CACHE_WORDS];
    uint32_t made;        // a change of tiers: its first members hold the new shape whole; a creation or an
                          // expansion: every member holds all it made
    uint32_t tier_vref;   // a change of tiers: the device given up or added
    uint32_t tier_added;  // 1: the device is added; 0: given up
    uint32_t created;     // a creation: bit t set when the line makes the device vref[t]
    uint32_t blank;       // a creation: bit i set when member i was blank before the line (blank again when
                          // the creation is taken back)
    uint32_t imaged;      // a creation: bit i set when the line lays a boot image on blank member i (wiped
                          // when the creation is taken back)
};

// The drive's own members (those of both tiers' devices).
void qx_intent_of_drive(zid* z, tdisk* td, uint32_t kind, qx_intent* in);
// A change of tiers of `td`: the drive's members and those of `vd`, the device it gives up or adds.
void qx_intent_of_tiers(zid* z, tdisk* td, vdisk* vd, bool added, qx_intent* in);
// The creation of a stand-alone tier device: its members.
void qx_intent_of_device(zid* z, vdisk* vd, qx_intent* in);
// The creation of a drive: its members; `made_devices` bit t when the line made its tier device t too.
void qx_intent_of_new_drive(zid* z, tdisk* td, uint32_t made_devices, qx_intent* in);
// The creation's members that were blank before it: their bits set in `in` (and their boot image's when
// `imaged`), each added when `in` does not name it yet.
void qx_intent_note_blank(qx_intent* in, pdisk* const* blank, uint32_t n, bool imaged);
// Before a creation lays its first metadata on blank members: an intent of the creation naming them alone
// (no drive or device yet), its place laid on each and written there, read by a start once the member's
// anchor lands. 0, or QX_ERROR_TAKEN_BACK naming the member that refused it (nothing changed).
int32_t qx_intent_before_init(zid* z, pdisk* const* blank, uint32_t n, bool imaged);
// A creation taken back in the running engine, its blank members erased: the intent cleared on each that
// is blank; one whose erasure failed (still initialised) records again that it was blank, alone, so that
// the next start erases it whatever intent it held.
void qx_intent_forget_blank(zid* z, pdisk* const* blank, uint32_t n, bool imaged);
// A creation whose records every member took: marked "made" on each member, then cleared, the members that
// did not take the mark first, so that a member left with an intent leaves a marked one beside it. False
// when no member took the mark (nothing cleared: the caller takes the creation back).
bool qx_intent_creation_made(zid* z, const qx_intent* in);
// Written and flushed on every member it names: 0, or QX_ERROR_TAKEN_BACK naming the member that refused
// it (nothing changed; the intents already written are cleared again), or, nothing written, while the
// intent of an earlier change stays armed after its pending rewrite was asked for and waited for.
int32_t qx_intent_write(zid* z, const qx_intent* in);
// A full update, between the members a change of tiers rewrites first and those it rewrites last: the
// root's armed intent marked "made" on each first member here. The number that took the mark; each
// member that refused it is counted a failed member, so the last ones are not rewritten.
uint32_t qx_intent_mark_made(zid* z, void (*refused)(zid*, pdisk*));
// Cleared on every member it names that is here: 0, or the number of members that keep it.
uint32_t qx_intent_clear(zid* z, const qx_intent* in);
// Start, after the scan and before the import: each intent the members hold is settled in the scanned
// tables (a delete that holds takes the drive out, its tier devices stand alone; a creation without its
// mark takes out what it made), and the root asked to rewrite every member. A drive or device the running
// engine holds already is never taken out or reshaped by a rescan: its intent is left.
// Start, after the import: the tier devices of a delete it finished stand alone, read as their members'
// anchors name them (a member cut before its anchor moved still records them as the drive's), and those
// members lose the drive's map area from their layout for the rewrite.
// Start, after that rewrite: `rewritten` true (every member took it, or none was needed) clears the
// settled intents of deletes and creations (a member a creation taken back leaves has its configuration
// records written first, without what the creation made), and those of expansions and changes of tiers
// whose drive imported. A creation taken back erases the members it found blank when they
// hold nothing else (a member not here that was blank leaves the others to be taken back: a cut before its
// anchor left it blank).
void qx_intent_settle_scan(zid* z);
// Whether the member (its metadata placed) holds an intent of a kind the start settles.
bool qx_intent_pending(pdisk* pd);
void qx_intent_stand_alone_dropped(zid* z);
void qx_intent_clear_settled(zid* z, bool rewritten);

// An expansion whose intent records both shapes, so that the start lays out the one its mark names.
bool qx_intent_expansion_laid_out(const qx_intent* in);
// The drive entry of the shape the mark names, from a member's entry of either shape (`held`); false when
// `held` is neither shape of the change (another size, or the grown device not one of its tiers).
bool qx_intent_expansion_entry(const qx_intent* in, const tdentry* held, tdentry* out);
// The map words the expansion moves, laid out in memory over a member's copy of the drive in the shape the
// mark names: the grown tier's added pages, then the cache pages as the intent recorded them (the pages
// below stay as the member holds them). False when the drive in memory is not that shape.
bool qx_intent_expansion_lay_map(const qx_intent* in, tdisk* td);
