// Intents of multi-member changes: the sector's codec, its write and erasure on a change's members, and
// the start's settling of the changes a cut left half made.
#include "qx_intent.h"
#include "qx_malloc.h"

#include <cstring>

#include "qx_bootimage.h"
#include "qx_ddf.h"
#include "qx_ddf_io.h"
#include "qx_ddf_layout.h"
#include "qx_ddf_vmap.h"
#include "qx_engine.h"
#include "qx_host.h"
#include "qx_import.h"
#include "qx_meta_update.h"
#include "qx_mgmt.h"
#include "qx_quiesce.h"
#include "qx_vmap.h"

namespace {

constexpr uint32_t kSectorBytes = 512;
constexpr uint32_t kHeaderWords = 7;  // signature, CRC, kind, tref, two vrefs, member count
constexpr uint32_t kConfigVdiskMember = 15;
constexpr uint32_t kKindWord = kHeaderWords + QX_INTENT_MEMBERS;  // the first of a kind's own words
// The grown device's ref, its sizes before and after, the mark, the pages before and added, the cache count
// and words.
constexpr uint32_t kExpandHead = 9;
constexpr uint32_t kExpandWords = kExpandHead + QX_INTENT_CACHE_WORDS;
constexpr uint32_t kTiersWords = 3;   // the "made" mark, the device given up or added, whether added
constexpr uint32_t kCreateWords = 4;  // the "made" mark, the devices the line makes, its blank and imaged members
constexpr uint32_t kCreatedAll = 3u;  // both device refs made by the line
static_assert((kKindWord + kExpandWords) * 4 <= kSectorBytes, "the intent fits one sector");
static_assert(kTiersWords <= kExpandWords && kCreateWords <= kExpandWords, "the kinds share the words after the members");

uint64_t intent_lba(const pdisk* pd) {
    return pd->anchor2_lba + (1u << pd->ddf_sectsize_shift) - pd->ddf_anchor_offset;
}

bool has_metadata(const pdisk* pd) {
    return (pd->status == QX_PD_CONFIGURED || pd->status == QX_PD_INITIALISED) && !pd->foreign;
}

bool placed(const pdisk* pd) {
    return pd->dev_handle && pd->ddf_secsize != 0 && pd->secsize != 0 && pd->anchor2_lba != 0 &&
           intent_lba(pd) < pd->raw_size;
}

pdisk* member_here(zid* z, uint32_t ref) {
    const int32_t p = qx_zid_pdisk_slot_by_ref(z, ref);
    if (p < 0 || p >= (int32_t)QX_MAX_PDISKS) return nullptr;
    pdisk* pd = &z->pdisks[p];
    return pd->status == QX_PD_UNUSED || pd->status == QX_PD_UNPLUGGED ? nullptr : pd;
}

void encode(const qx_intent* in, uint8_t* s) {
    memset(s, 0, kSectorBytes);
    ddf_put_be32(s, QX_INTENT_SIG);
    ddf_put_be32(s + 8, in->kind);
    ddf_put_be32(s + 12, in->tref);
    ddf_put_be32(s + 16, in->vref[0]);
    ddf_put_be32(s + 20, in->vref[1]);
    ddf_put_be32(s + 24, in->nmembers);
    for (uint32_t i = 0; i < in->nmembers && i < QX_INTENT_MEMBERS; i++)
        ddf_put_be32(s + 4 * (kHeaderWords + i), in->member_ref[i]);
    if (in->kind == QX_INTENT_EXPAND) {
        ddf_put_be32(s + 4 * kKindWord, in->grown_vref);
        ddf_put_be64(s + 4 * (kKindWord + 1), in->size_before);
        ddf_put_be64(s + 4 * (kKindWord + 3), in->size_after);
        ddf_put_be32(s + 4 * (kKindWord + 5), in->made);
        ddf_put_be32(s + 4 * (kKindWord + 6), in->maxpages_before);
        ddf_put_be32(s + 4 * (kKindWord + 7), in->pages_added);
        ddf_put_be32(s + 4 * (kKindWord + 8), in->cache_count);
        for (uint32_t i = 0; i < in->cache_count && i < QX_INTENT_CACHE_WORDS; i++)
            ddf_put_be32(s + 4 * (kKindWord + kExpandHead + i), in->cache_words[i]);
    } else if (in->kind == QX_INTENT_TIERS) {
        ddf_put_be32(s + 4 * kKindWord, in->made);
        ddf_put_be32(s + 4 * (kKindWord + 1), in->tier_vref);
        ddf_put_be32(s + 4 * (kKindWord + 2), in->tier_added);
    } else if (in->kind == QX_INTENT_CREATE) {
        ddf_put_be32(s + 4 * kKindWord, in->made);
        ddf_put_be32(s + 4 * (kKindWord + 1), in->created);
        ddf_put_be32(s + 4 * (kKindWord + 2), in->blank);
        ddf_put_be32(s + 4 * (kKindWord + 3), in->imaged);
    }
    ddf_put_be32(s + 4, qx_ddf_crc32(0, s, kSectorBytes));
}

uint64_t members_mask(uint32_t n) { return (1ull << n) - 1; }

// A creation's own words: sound when it names a drive, makes a device or initialises blank members, each
// device it makes has a ref and each blank member is one it names.
bool creation_decoded(const uint8_t* s, qx_intent* in) {
    in->made = ddf_be32(s + 4 * kKindWord);
    in->created = ddf_be32(s + 4 * (kKindWord + 1));
    in->blank = ddf_be32(s + 4 * (kKindWord + 2));
    in->imaged = ddf_be32(s + 4 * (kKindWord + 3));
    if (in->made > 1 || in->created > kCreatedAll || (in->blank & ~members_mask(in->nmembers)) != 0 ||
        (in->imaged & ~in->blank) != 0)
        return false;
    for (uint32_t t = 0; t < 2; t++)
        if ((in->created >> t & 1u) && !qx_ddf_ref_valid(in->vref[t])) return false;
    return qx_ddf_ref_valid(in->tref) || in->created != 0 || in->blank != 0;
}

// An expansion's own words: sound when the device is named, and the shapes, where recorded, name pages
// added and no more cache pages than the drive had.
bool expansion_decoded(const uint8_t* s, qx_intent* in) {
    in->grown_vref = ddf_be32(s + 4 * kKindWord);
    in->size_before = ddf_be64(s + 4 * (kKindWord + 1));
    in->size_after = ddf_be64(s + 4 * (kKindWord + 3));
    in->made = ddf_be32(s + 4 * (kKindWord + 5));
    in->maxpages_before = ddf_be32(s + 4 * (kKindWord + 6));
    in->pages_added = ddf_be32(s + 4 * (kKindWord + 7));
    in->cache_count = ddf_be32(s + 4 * (kKindWord + 8));
    if (!qx_ddf_ref_valid(in->grown_vref) || in->made > 1 || in->cache_count > QX_INTENT_CACHE_WORDS) return false;
    if (in->maxpages_before != 0 && (in->pages_added == 0 || in->cache_count > in->maxpages_before ||
                                     in->size_after <= in->size_before))
        return false;
    for (uint32_t i = 0; i < in->cache_count; i++) in->cache_words[i] = ddf_be32(s + 4 * (kKindWord + kExpandHead + i));
    return qx_ddf_ref_valid(in->tref);
}

// Outside input: a sector that is not a sound intent of a known kind is no intent.
bool decode(uint8_t* s, qx_intent* in) {
    if (ddf_be32(s) != QX_INTENT_SIG) return false;
    const uint32_t stored = ddf_be32(s + 4);
    ddf_put_be32(s + 4, 0);
    if (qx_ddf_crc32(0, s, kSectorBytes) != stored) return false;
    in->kind = ddf_be32(s + 8);
    in->tref = ddf_be32(s + 12);
    in->vref[0] = ddf_be32(s + 16);
    in->vref[1] = ddf_be32(s + 20);
    in->nmembers = ddf_be32(s + 24);
    if (in->kind < QX_INTENT_DELETE || in->kind > QX_INTENT_CREATE) return false;
    if (in->nmembers == 0 || in->nmembers > QX_INTENT_MEMBERS) return false;
    for (uint32_t i = 0; i < in->nmembers; i++) in->member_ref[i] = ddf_be32(s + 4 * (kHeaderWords + i));
    in->grown_vref = QX_NO_REF;
    in->size_before = in->size_after = 0;
    in->maxpages_before = in->pages_added = in->cache_count = 0;
    if (in->kind == QX_INTENT_EXPAND) {
        in->tier_vref = QX_NO_REF;
        in->tier_added = in->created = 0;
        return expansion_decoded(s, in);
    }
    const bool tiers = in->kind == QX_INTENT_TIERS;
    in->made = tiers ? ddf_be32(s + 4 * kKindWord) : 0;
    in->tier_vref = tiers ? ddf_be32(s + 4 * (kKindWord + 1)) : QX_NO_REF;
    in->tier_added = tiers ? ddf_be32(s + 4 * (kKindWord + 2)) : 0;
    if (tiers && (!qx_ddf_ref_valid(in->tier_vref) || in->made > 1 || in->tier_added > 1)) return false;
    if (in->kind == QX_INTENT_CREATE) return creation_decoded(s, in);
    in->created = 0;
    in->blank = in->imaged = 0;
    return qx_ddf_ref_valid(in->tref);
}

// One member's intent sector written (the intent, or zeros) and flushed.
bool put_sector(pdisk* pd, const qx_intent* in) {
    if (!placed(pd)) return false;
    const uint32_t bytes = pd->ddf_secsize > kSectorBytes ? pd->ddf_secsize : kSectorBytes;
    uint8_t* s = static_cast<uint8_t*>(qx_wrap_malloc(nullptr, bytes, QX_MEM_TRACKED, 1));
    if (!s) return false;
    if (in) encode(in, s);
    const int32_t rc = qx_io_write_metadata(pd, s, intent_lba(pd), 1u << pd->ddf_sectsize_shift);
    qx_wrap_dealloc(nullptr, s);
    return rc >= 0 && pd->dev_handle && qx_wrap_sync_pdisk(pd->dev_handle) == 0;
}

bool read_sector(pdisk* pd, qx_intent* in) {
    if (!placed(pd)) return false;
    const uint32_t bytes = pd->ddf_secsize > kSectorBytes ? pd->ddf_secsize : kSectorBytes;
    uint8_t* s = static_cast<uint8_t*>(qx_wrap_malloc(nullptr, bytes, QX_MEM_TRACKED, 1));
    if (!s) return false;
    const int32_t rc = qx_io_read_metadata(pd, s, intent_lba(pd), 1u << pd->ddf_sectsize_shift);
    const bool found = rc >= (int32_t)kSectorBytes && decode(s, in);
    qx_wrap_dealloc(nullptr, s);
    return found;
}

bool same_change(const qx_intent& a, const qx_intent& b) {
    return a.kind == b.kind && a.tref == b.tref && a.grown_vref == b.grown_vref && a.tier_vref == b.tier_vref &&
           a.vref[0] == b.vref[0] && a.vref[1] == b.vref[1];
}

bool in_device(zid* z, uint32_t vref, const pdisk* pd) {
    if (!qx_ddf_ref_valid(vref)) return false;
    const int32_t v = qx_find_vdisk_by_ref(z, vref);
    if (v < 0 || v >= (int32_t)QX_MAX_VDISKS) return false;
    const int32_t at = qx_vdisk_member_index(&z->vdisks[v], pd->ref);
    return at >= 0 && at < (int32_t)QX_MAX_VDISK_MEMBERS;
}

// A member a change of tiers rewrites last: one of the device given up, or of the drive that adds one.
bool late_member(zid* z, const qx_intent* in, const pdisk* pd) {
    if (in->kind != QX_INTENT_TIERS) return false;
    if (!in->tier_added) return in_device(z, in->tier_vref, pd);
    return in_device(z, in->vref[0], pd) || in_device(z, in->vref[1], pd);
}

}  // namespace

void qx_intent_of_drive(zid* z, tdisk* td, uint32_t kind, qx_intent* in) {
    memset(in, 0, sizeof *in);
    in->kind = kind;
    in->tref = td->tref;
    in->grown_vref = QX_NO_REF;
    in->tier_vref = QX_NO_REF;
    for (uint32_t tier = 0; tier < 2; tier++) {
        in->vref[tier] = QX_NO_REF;
        vdisk* vd = qx_get_tier_vdisk_ptr(z, td, tier);
        if (!vd) continue;
        in->vref[tier] = vd->vref;
        for (uint32_t m = 0; m < vd->nump && m < QX_MAX_VDISK_MEMBERS; m++) {
            pdisk* pd = qx_get_pdisk_ptr(z, vd, m);
            if (pd && in->nmembers < QX_INTENT_MEMBERS) in->member_ref[in->nmembers++] = pd->ref;
        }
    }
}

void qx_intent_of_tiers(zid* z, tdisk* td, vdisk* vd, bool added, qx_intent* in) {
    qx_intent_of_drive(z, td, QX_INTENT_TIERS, in);
    in->tier_vref = vd->vref;
    in->tier_added = added ? 1 : 0;
    if (!added) return;  // a device given up is one of the drive's
    for (uint32_t m = 0; m < vd->nump && m < QX_MAX_VDISK_MEMBERS; m++) {
        pdisk* pd = qx_get_pdisk_ptr(z, vd, m);
        if (pd && in->nmembers < QX_INTENT_MEMBERS) in->member_ref[in->nmembers++] = pd->ref;
    }
}

void qx_intent_of_device(zid* z, vdisk* vd, qx_intent* in) {
    memset(in, 0, sizeof *in);
    in->kind = QX_INTENT_CREATE;
    in->tref = QX_NO_REF;
    in->grown_vref = QX_NO_REF;
    in->tier_vref = QX_NO_REF;
    in->vref[0] = vd->vref;
    in->vref[1] = QX_NO_REF;
    in->created = 1;
    for (uint32_t m = 0; m < vd->nump && m < QX_MAX_VDISK_MEMBERS; m++) {
        pdisk* pd = qx_get_pdisk_ptr(z, vd, m);
        if (pd && in->nmembers < QX_INTENT_MEMBERS) in->member_ref[in->nmembers++] = pd->ref;
    }
}

void qx_intent_of_new_drive(zid* z, tdisk* td, uint32_t made_devices, qx_intent* in) {
    qx_intent_of_drive(z, td, QX_INTENT_CREATE, in);
    for (uint32_t t = 0; t < 2; t++)
        if ((made_devices >> t & 1u) && qx_ddf_ref_valid(in->vref[t])) in->created |= 1u << t;
}

void qx_intent_note_blank(qx_intent* in, pdisk* const* blank, uint32_t n, bool imaged) {
    for (uint32_t b = 0; b < n; b++) {
        uint32_t i = 0;
        while (i < in->nmembers && in->member_ref[i] != blank[b]->ref) i++;
        if (i == in->nmembers && in->nmembers < QX_INTENT_MEMBERS) in->member_ref[in->nmembers++] = blank[b]->ref;
        if (i == in->nmembers) continue;
        in->blank |= 1u << i;
        if (imaged) in->imaged |= 1u << i;
    }
}

namespace {

// The intent of a creation naming only members that were blank before it (no drive or device).
void blank_only(qx_intent* in, pdisk* const* blank, uint32_t n, bool imaged) {
    memset(in, 0, sizeof *in);
    in->kind = QX_INTENT_CREATE;
    in->tref = in->vref[0] = in->vref[1] = in->grown_vref = in->tier_vref = QX_NO_REF;
    qx_intent_note_blank(in, blank, n, imaged);
}

}  // namespace

int32_t qx_intent_before_init(zid* z, pdisk* const* blank, uint32_t n, bool imaged) {
    if (n == 0) return 0;
    qx_intent in;
    blank_only(&in, blank, n, imaged);
    // A blank member is no member by ref yet: each is written as given.
    for (uint32_t b = 0; b < n; b++) {
        pdisk* pd = blank[b];
        if (pd->ddf_secsize == 0) pd->ddf_secsize = pd->secsize;
        qx_init_metadata_pointers(pd, 0, 0);  // the place its metadata takes, as its init lays it
        if (put_sector(pd, &in)) continue;
        qx_log_ret_printf("*** Error, pDrive[%d] could not record the change before it - nothing changed\n", (int)pd->num);
        qx_intent_forget_blank(z, blank, b, imaged);
        return QX_ERROR_TAKEN_BACK;
    }
    return 0;
}

void qx_intent_forget_blank(zid* z, pdisk* const* blank, uint32_t n, bool imaged) {
    (void)z;
    pdisk* kept[QX_INTENT_MEMBERS];
    uint32_t nkept = 0;
    for (uint32_t b = 0; b < n; b++) {
        if (blank[b]->status == QX_PD_INITIALISED && nkept < QX_INTENT_MEMBERS) kept[nkept++] = blank[b];
        if (blank[b]->status == QX_PD_BOUND && placed(blank[b]) && !put_sector(blank[b], nullptr))
            qx_printk_level("qx_intent: *** blank pDisk[%d] keeps the intent of a creation\n", (int)blank[b]->num);
    }
    if (nkept == 0) return;
    qx_intent in;
    blank_only(&in, kept, nkept, imaged);
    for (uint32_t k = 0; k < nkept; k++)
        if (!put_sector(kept[k], &in))
            qx_printk_level("qx_intent: *** pDisk[%d] could not record that it was blank: it stays initialised\n",
                            (int)kept[k]->num);
}

bool qx_intent_creation_made(zid* z, const qx_intent* in) {
    qx_intent marked = *in;
    marked.made = 1;
    bool took[QX_INTENT_MEMBERS] = {};
    uint32_t n = 0;
    for (uint32_t i = 0; i < in->nmembers; i++) {
        pdisk* pd = member_here(z, in->member_ref[i]);
        took[i] = pd && put_sector(pd, &marked);
        if (took[i]) n++;
    }
    if (n == 0) return false;
    for (uint32_t pass = 0; pass < 2; pass++)
        for (uint32_t i = 0; i < in->nmembers; i++) {
            pdisk* pd = member_here(z, in->member_ref[i]);
            if (took[i] != (pass == 1) || !pd || !placed(pd) || put_sector(pd, nullptr)) continue;
            qx_printk_level("qx_intent: ** pDisk[%d] keeps the intent of a creation, marked made on %u member(s): "
                            "the next start keeps it\n", (int)pd->num, n);
            if (pass == 0) return true;  // the marked intents stay beside it
        }
    return true;
}

namespace {

constexpr uint64_t kEarlierRewriteWaitMs = 30000;  // as long as a change waits for its own rewrite

// The root keeps one armed intent: a change whose rewrite the writer has not answered (its wait timed out,
// or the writer failed and retries) still needs the writer to mark it. A new intent would take its place,
// the earlier change's members would never be marked, and the next start would take that change back
// while the engine serves it. The pending rewrite is asked for and waited for first.
bool earlier_intent_answered(zid* z) {
    if (!z->meta_intent_armed) return true;
    qx_stat_put(z->update_meta_full, (uint8_t)1);
    if (qx_wait_meta_update(&z->update_meta_full, kEarlierRewriteWaitMs) == 0 && !z->meta_intent_armed) return true;
    qx_log_ret_printf("*** Error, an earlier change (drive %Xh) has not reached every member yet - nothing changed; "
                      "send the line again once its metadata are written\n",
                      z->meta_intent.tref);
    return false;
}

}  // namespace

int32_t qx_intent_write(zid* z, const qx_intent* in) {
    if (!earlier_intent_answered(z)) return QX_ERROR_TAKEN_BACK;
    for (uint32_t i = 0; i < in->nmembers; i++) {
        pdisk* pd = member_here(z, in->member_ref[i]);
        if (pd && put_sector(pd, in)) continue;
        if (pd) {
            qx_log_ret_printf("*** Error, pDrive[%d] could not record the change before it - nothing changed\n",
                              (int)pd->num);
        } else {
            // A member away would miss the change and bring the old records back when it returns.
            qx_log_ret_printf("*** Error, member %Xh of the change is away: every member records it first - "
                              "nothing changed\n", in->member_ref[i]);
            qx_log_ret_printf("  The way: the member back first (-s c=97 s=0 finds it again), then the same line\n");
        }
        qx_intent wrote = *in;
        wrote.nmembers = i;
        qx_intent_clear(z, &wrote);
        return QX_ERROR_TAKEN_BACK;
    }
    return 0;
}

uint32_t qx_intent_clear(zid* z, const qx_intent* in) {
    uint32_t kept = 0;
    for (uint32_t i = 0; i < in->nmembers; i++) {
        pdisk* pd = member_here(z, in->member_ref[i]);
        if (!pd || !placed(pd)) continue;  // an erased member keeps no intent
        if (!put_sector(pd, nullptr)) kept++;
    }
    if (kept) qx_printk_level("qx_intent: *** %u member(s) keep the intent of drive %Xh\n", kept, in->tref);
    return kept;
}

uint32_t qx_intent_mark_made(zid* z, void (*refused)(zid*, pdisk*)) {
    if (!z->meta_intent_armed) return 0;
    qx_intent in = z->meta_intent;
    in.made = 1;
    uint32_t took = 0;
    for (uint32_t i = 0; i < in.nmembers; i++) {
        pdisk* pd = member_here(z, in.member_ref[i]);
        if (!pd || late_member(z, &in, pd)) continue;
        if (put_sector(pd, &in)) {
            took++;
            continue;
        }
        qx_printk_level("qx_intent: *** pDisk[%d] refused the mark of drive %Xh's new tiers\n", (int)pd->num, in.tref);
        refused(z, pd);
    }
    z->meta_intent_made += took;
    return took;
}

namespace {

// Whether a member here no longer records the drive `tref`: its VS log holds no entry of it, or it holds
// no metadata at all (the delete reached it). A member the delete left stand-alone keeps its records where
// the drive's counter record was, so a take-back cut after it rewrote those counters, before the member's
// anchor, leaves a VS log that reads torn: its PD data, whole, still say whether the member names the drive.
// The start's reads: the staging buffer is the scan's.
bool member_dropped(zid* z, pdisk* pd, uint32_t tref) {
    if (!has_metadata(pd)) return true;
    tdentry* e = static_cast<tdentry*>(z->ddf_td_entries);
    if (!z->ddf_buf || !e) return false;
    memset(e, 0, sizeof(tdentry) * DDF_MAX_TDENTRIES);
    // 0: the log failed its check and was ignored (the entries are not the member's).
    if (qx_ddf_read_vslog(z, pd, z->ddf_buf, e) <= 0) {
        uint32_t held = QX_NO_REF;
        return qx_ddf_read_pdd_tref(z, pd, &held) && held != tref;
    }
    for (uint32_t k = 0; k < DDF_MAX_TDENTRIES; k++)
        if (e[k].ref == tref) return false;
    return true;
}

// Whether any own member of the delete dropped the drive.
bool delete_holds(zid* z, const qx_intent* in) {
    for (uint32_t i = 0; i < in->nmembers; i++) {
        pdisk* pd = member_here(z, in->member_ref[i]);
        if (pd && member_dropped(z, pd, in->tref)) return true;
    }
    return false;
}

// A member of a drive whose delete the start finished, as the whole delete leaves it (but its layout).
void without_drive(pdisk* pd) {
    pd->tnum = (int32_t)QX_NONE;
    pd->pd_tref = QX_NO_REF;
    pd->config = kConfigVdiskMember;
}

// A tier device whose drive's delete the start finished, as the whole delete leaves it.
void stand_alone(zid* z, vdisk* vd) {
    vd->config = QX_VD_CONFIG_STANDALONE;
    vd->tdref = QX_NONE;
    vd->tier = QX_NONE;
    vd->owner = nullptr;
    if (z->active_vdisks[vd->num] == vd->num) z->active_vdisks[vd->num] = QX_DETACHED;  // imported for the drive
}

// The scanned tables as a start after the whole delete finds them: no slot for the drive, its tier
// devices stand alone on their members, the members without its page map. Members come one at a time
// too (a later controller's, through a rescan): the drive may be counted already, refused for the member
// not yet here, and a tier device taken for it; both are given up as well. The import that follows reads
// the members' records where their anchors name them, so the devices are marked to stand alone again
// after it and the members keep their layout until then.
void drop_scanned_drive(zid* z, const qx_intent* in) {
    const int32_t t = qx_find_tdisk_by_ref(z, in->tref);
    if (t >= 0 && t < (int32_t)QX_MAX_TDISKS) {
        if (z->active_tdisks[t] != QX_NONE && z->numt) qx_dec_dev_count("numtdisks", &z->numt);
        if (z->tdisks[t].memalloc) qx_free_tdisk_all(&z->tdisks[t], (uint32_t)t);
        qx_reset_tdisk_slot(z, (uint32_t)t);
        if (z->numt_f) qx_dec_dev_count("numtdisks_found", &z->numt_f);
    }
    for (uint32_t v = 0; v < QX_MAX_VDISKS; v++) {
        vdisk* vd = &z->vdisks[v];
        if (!qx_ddf_ref_valid(vd->vref) || (vd->vref != in->vref[0] && vd->vref != in->vref[1])) continue;
        if (vd->tdref < QX_MAX_TDISKS && (int32_t)vd->tdref != t) continue;  // another drive's since
        stand_alone(z, vd);
        vd->intent_dropped = 1;
    }
    for (uint32_t p = 0; p < QX_MAX_PDISKS; p++) {
        pdisk* pd = &z->pdisks[p];
        const bool in_slot = t >= 0 && t < (int32_t)QX_MAX_TDISKS && pd->tnum == t;
        if (pd->status == QX_PD_UNUSED || (!in_slot && pd->pd_tref != in->tref)) continue;
        without_drive(pd);
        pd->intent_dropped = 1;
    }
}

// Whether the running engine holds the drive `tref` (served, or failed in its slot): a rescan meets the
// intent of a line still under way, or one the running engine answered, which is not the start's to settle.
bool drive_served(zid* z, uint32_t tref) {
    const int32_t t = qx_ddf_ref_valid(tref) ? qx_find_tdisk_by_ref(z, tref) : -1;
    return t >= 0 && t < (int32_t)QX_MAX_TDISKS && z->active_tdisks[t] != QX_NONE;
}

// Whether the running engine holds the drive `tref` imported: its expansion is then the engine's own. A
// slot failed when its import found a member not here yet (members come one controller at a time) holds
// no shape of its own: the import at the member's arrival takes the shape the intent names.
bool drive_imported(zid* z, uint32_t tref) {
    if (!drive_served(z, tref)) return false;
    return z->tdisks[qx_find_tdisk_by_ref(z, tref)].status != QX_TD_FAILED;
}

// Whether the running engine serves what a creation made.
bool creation_served(zid* z, const qx_intent* in) {
    if (drive_served(z, in->tref)) return true;
    for (uint32_t k = 0; k < 2; k++) {
        const int32_t v = (in->created >> k & 1u) ? qx_find_vdisk_by_ref(z, in->vref[k]) : -1;
        if (v >= 0 && v < (int32_t)QX_MAX_VDISKS && z->vdisks[v].status != QX_VD_STATUS_NONE) return true;
    }
    return false;
}

// A device the scan found that a creation made, out of the scanned tables: its members released, its slot
// free, and out of the list of devices to import.
void forget_scanned_device(zid* z, uint32_t vref) {
    const int32_t v = qx_find_vdisk_by_ref(z, vref);
    if (v < 0 || v >= (int32_t)QX_MAX_VDISKS) return;
    qx_ddf_forget_scanned_vdisk(z, &z->vdisks[v]);
    uint32_t n = 0;
    for (uint32_t i = 0; i < z->numv_f && i < QX_MAX_VDISKS; i++)
        if (z->vdisks_found[i] != vref) z->vdisks_found[n++] = z->vdisks_found[i];
    for (uint32_t i = n; i < z->numv_f && i < QX_MAX_VDISKS; i++) z->vdisks_found[i] = QX_NO_REF;
    z->numv_f = (uint8_t)n;
}

// The scanned tables as before the creation: its drive out (its tier devices stand alone), then the
// devices it made out too.
// A member the creation found blank that holds nothing now, blank again (the erasure clears its anchor
// first: one cut part way reads blank). A start only: a rescan leaves it initialised, its intent kept for
// the next start.
void blank_again(zid* z, pdisk* pd, bool imaged) {
    if (z->run || pd->status != QX_PD_INITIALISED || pd->vdisks != 0 || pd->numparts != 0 ||
        (pd->tnum >= 0 && pd->tnum < (int32_t)QX_MAX_TDISKS))
        return;
    // The boot image first: a member that reads blank with it is a partitioned device to every start.
    if (imaged && qx_clear_boot_gpt(z, pd) != 0) {
        qx_printk_level("qx_intent: *** error clearing the boot image of pDisk[%d]: it stays initialised\n", (int)pd->num);
        return;
    }
    if (int32_t rc = qx_ddf_clear_meta(z, pd, 0); rc < 0) {
        qx_printk_level("qx_intent: *** error %d erasing pDisk[%d] again: it stays initialised\n", (int)rc, (int)pd->num);
        return;
    }
    qx_dec_dev_count("nump_unconfig", &z->nump_unconfig);
    qx_dec_dev_count("nump_f", &z->nump_f);
    qx_dec_dev_count("nump_left", &z->nump_left);
    qx_printk_level("qx_intent: pDisk[%d] was blank before the creation - blank again\n", (int)pd->num);
}

void take_back_scanned_creation(zid* z, const qx_intent* in) {
    if (qx_ddf_ref_valid(in->tref)) drop_scanned_drive(z, in);
    for (uint32_t k = 0; k < 2; k++)
        if (in->created >> k & 1u) forget_scanned_device(z, in->vref[k]);
    for (uint32_t i = 0; i < in->nmembers; i++) {
        pdisk* pd = member_here(z, in->member_ref[i]);
        if (!pd) continue;
        qx_ddf_release_bare_member(z, pd);
        if (in->blank >> i & 1u) blank_again(z, pd, in->imaged >> i & 1u);
    }
}

// What a creation's lines name: its drive, or the device it makes alone.
const char* creation_word(const qx_intent* in) { return qx_ddf_ref_valid(in->tref) ? "drive" : "tier device"; }
uint32_t creation_ref(const qx_intent* in) { return qx_ddf_ref_valid(in->tref) ? in->tref : in->vref[0]; }

void settle_creation(zid* z, const qx_intent* in) {
    if (in->made) {
        qx_printk_level("qx_intent: %s %Xh: its creation was cut after every member held it - it is kept\n",
                        creation_word(in), creation_ref(in));
        return;
    }
    qx_printk_level("qx_intent: %s %Xh: its creation was cut before every member held it - it is taken back\n",
                    creation_word(in), creation_ref(in));
    take_back_scanned_creation(z, in);
}

void settle(zid* z, const qx_intent* in, const bool* holders) {
    const bool take_back = in->kind == QX_INTENT_CREATE && !in->made;
    for (uint32_t i = 0; i < in->nmembers; i++)
        if (!member_here(z, in->member_ref[i]) && !(take_back && (in->blank >> i & 1u))) {
            qx_printk_level("qx_intent: drive %Xh: member %Xh of its change is not here - left for a start that "
                            "finds it\n", in->tref, in->member_ref[i]);
            return;
        }
    if (in->kind == QX_INTENT_EXPAND && drive_imported(z, in->tref)) {
        qx_printk_level("qx_intent: drive %Xh: the expansion its members record is the running engine's - left\n",
                        in->tref);
        return;
    }
    if (take_back && creation_served(z, in)) {
        qx_printk_level("qx_intent: %s %Xh: the creation its members record is served - left\n", creation_word(in),
                        creation_ref(in));
        return;
    }
    if (in->kind == QX_INTENT_CREATE) {
        settle_creation(z, in);
    } else if (in->kind == QX_INTENT_EXPAND) {
        // The import settles it: the shape the mark names, laid out from the intent.
        const int32_t t = qx_find_tdisk_by_ref(z, in->tref);
        if (t >= 0 && t < (int32_t)QX_MAX_TDISKS) z->tdisks[t].intent_expansion = *in;
        if (in->maxpages_before == 0)
            qx_printk_level("qx_intent: drive %Xh: an expansion of device %Xh was cut - the drive takes what that "
                            "device's member holds\n", in->tref, in->grown_vref);
        else
            qx_printk_level("qx_intent: drive %Xh: an expansion of device %Xh was cut - the drive takes %s\n", in->tref,
                            in->grown_vref, in->made ? "the grown shape" : "the shape it had");
    } else if (in->kind == QX_INTENT_TIERS) {
        // The import settles it: the side of the mark is the drive's.
        const int32_t t = qx_find_tdisk_by_ref(z, in->tref);
        if (t >= 0 && t < (int32_t)QX_MAX_TDISKS) {
            z->tdisks[t].intent_tier_vref = in->tier_vref;
            z->tdisks[t].intent_tier_added = (uint8_t)in->tier_added;
            z->tdisks[t].intent_tier_made = (uint8_t)in->made;
        }
        qx_printk_level("qx_intent: drive %Xh: a change of its tiers (device %Xh %s) was cut - the drive takes %s\n",
                        in->tref, in->tier_vref, in->tier_added ? "added" : "given up",
                        in->made ? "the new shape" : "the shape it had");
    } else if (delete_holds(z, in)) {
        qx_printk_level("qx_intent: drive %Xh: a member took its delete - the delete is finished\n", in->tref);
        drop_scanned_drive(z, in);
    } else {
        qx_printk_level("qx_intent: drive %Xh: no member took its delete - it is taken back\n", in->tref);
    }
    for (uint32_t p = 0; p < QX_MAX_PDISKS; p++)
        if (holders[p]) z->pdisks[p].intent_settled = 1;
    if (in->kind == QX_INTENT_DELETE || take_back) z->meta_changed = 1;
}

// Whether a settled intent may go from its member: a delete once the start rewrote every member; an
// expansion once its drive imported (the import asked for the rewrite its members needed), else the
// intent stays for a start that can import it.
// A member a creation taken back left without any device holds the creation's configuration records still
// (the start's rewrite writes them for members with devices only): written without them. True when done.
bool records_without_creation(zid* z, pdisk* pd) {
    if (pd->status != QX_PD_INITIALISED || pd->configrecord_len == 0 || !z->ddf_buf) return true;
    return qx_ddf_write_vd_config(z, pd, z->ddf_buf) >= 0 && pd->dev_handle && qx_wrap_sync_pdisk(pd->dev_handle) == 0;
}

bool settled_goes(zid* z, pdisk* pd, bool rewritten) {
    qx_intent in;
    if (!read_sector(pd, &in)) return rewritten;
    if (in.kind == QX_INTENT_CREATE && !in.made && in.blank && z->run) return false;  // erased at the next start
    if (in.kind == QX_INTENT_CREATE) return rewritten && (in.made || records_without_creation(z, pd));
    if (in.kind != QX_INTENT_EXPAND && in.kind != QX_INTENT_TIERS) return rewritten;
    const int32_t t = qx_find_tdisk_by_ref(z, in.tref);
    if (t < 0 || t >= (int32_t)QX_MAX_TDISKS) return false;
    const tdisk* td = &z->tdisks[t];
    return rewritten && td->status != QX_TD_FAILED && z->active_tdisks[t] == (uint32_t)t;
}

}  // namespace

bool qx_intent_pending(pdisk* pd) {
    qx_intent in;
    return pd && read_sector(pd, &in);
}

void qx_intent_settle_scan(zid* z) {
    if (!z || !z->pdisks) return;
    qx_intent found[QX_MAX_TDISKS];
    bool holders[QX_MAX_TDISKS][QX_MAX_PDISKS] = {};
    uint32_t n = 0;
    for (uint32_t p = 0; p < QX_MAX_PDISKS; p++) {
        pdisk* pd = &z->pdisks[p];
        pd->intent_settled = 0;
        pd->intent_stale_map = 0;
        qx_intent in;
        if (!has_metadata(pd) || !read_sector(pd, &in)) continue;
        uint32_t k = 0;
        while (k < n && !same_change(found[k], in)) k++;
        if (k == n) {
            if (n == QX_MAX_TDISKS) continue;
            found[n++] = in;
        }
        found[k].made |= in.made;  // a mark on any member
        holders[k][p] = true;
    }
    for (uint32_t k = 0; k < n; k++) settle(z, &found[k], holders[k]);
}

void qx_intent_stand_alone_dropped(zid* z) {
    if (!z || !z->pdisks || !z->vdisks) return;
    for (uint32_t v = 0; v < QX_MAX_VDISKS; v++) {
        vdisk* vd = &z->vdisks[v];
        if (!vd->intent_dropped) continue;
        vd->intent_dropped = 0;
        if (vd->tdref >= QX_MAX_TDISKS) stand_alone(z, vd);  // else a drive made over it since
    }
    for (uint32_t p = 0; p < QX_MAX_PDISKS; p++) {
        pdisk* pd = &z->pdisks[p];
        if (!pd->intent_dropped) continue;
        pd->intent_dropped = 0;
        if (pd->tnum >= 0 && pd->tnum < (int32_t)QX_MAX_TDISKS) continue;  // another drive's member
        without_drive(pd);  // the import took it for the drive its records still name
        qx_remove_metadata_pointers(pd);
    }
}

void qx_intent_clear_settled(zid* z, bool rewritten) {
    if (!z || !z->pdisks) return;
    for (uint32_t p = 0; p < QX_MAX_PDISKS; p++) {
        pdisk* pd = &z->pdisks[p];
        pd->intent_stale_map = 0;
        if (!pd->intent_settled) continue;
        pd->intent_settled = 0;
        if (settled_goes(z, pd, rewritten) && !put_sector(pd, nullptr))
            qx_printk_level("qx_intent: *** pDisk[%d] keeps a settled intent: the next start settles it again\n",
                            (int)pd->num);
    }
}

bool qx_intent_expansion_laid_out(const qx_intent* in) {
    return in && in->kind == QX_INTENT_EXPAND && in->maxpages_before != 0 && in->pages_added != 0 &&
           in->cache_count <= in->maxpages_before && in->cache_count <= QX_INTENT_CACHE_WORDS &&
           in->maxpages_before <= UINT32_MAX - in->pages_added;
}

bool qx_intent_expansion_entry(const qx_intent* in, const tdentry* held, tdentry* out) {
    if (!qx_intent_expansion_laid_out(in) || !held || !out) return false;
    const uint32_t t = held->vref[0] == in->grown_vref ? 0 : held->vref[1] == in->grown_vref ? 1 : 2;
    if (t > 1) return false;
    const uint32_t before = in->maxpages_before, after = before + in->pages_added;
    if (held->maxpages != before && held->maxpages != after) return false;
    const bool grown = held->maxpages == after;
    if (grown && held->vpages[t] < in->pages_added) return false;
    const uint32_t tier_before = held->vpages[t] - (grown ? in->pages_added : 0);
    const uint32_t added = in->made ? in->pages_added : 0;
    if (tier_before > UINT32_MAX - added) return false;
    *out = *held;
    out->maxpages = before + added;
    out->vpages[t] = tier_before + added;
    out->vsize[t] = (uint64_t)out->vpages[t] * held->pagesize;
    // The visible pages follow the drive's pages: the cache pages stay as many.
    const uint64_t page_sectors = held->pagesize;
    const uint64_t shown = held->usedsize / (page_sectors ? page_sectors : 1);
    const uint64_t shown_before = grown && shown >= in->pages_added ? shown - in->pages_added : shown;
    out->usedsize = (shown_before + added) * page_sectors;
    out->maxaddr = out->usedsize * held->sector_size;
    return true;
}

bool qx_intent_expansion_lay_map(const qx_intent* in, tdisk* td) {
    if (!qx_intent_expansion_laid_out(in) || !td) return false;
    const uint32_t added = in->made ? in->pages_added : 0;
    if (td->maxpages != in->maxpages_before + added || td->maxpages - td->cbase != in->cache_count) return false;
    const uint32_t t = td->vdisks_found[0] == in->grown_vref ? 0 : td->vdisks_found[1] == in->grown_vref ? 1 : 2;
    if (t > 1 || td->vpages[t] < added) return false;
    auto seat = [td](uint32_t tp, uint32_t tier, uint32_t vpage) {
        if (qx_tpage_set_tier(td, tp, tier) || qx_tpage_set_vpage(td, tp, vpage)) return false;
        qx_tpage_set_rigidity(td, tp, 0);
        return true;
    };
    uint32_t tp = in->maxpages_before - in->cache_count;
    const uint32_t first = td->vpages[t] - added;
    for (uint32_t k = 0; k < added; k++)
        if (!seat(tp++, t, first + k)) return false;
    for (uint32_t i = 0; i < in->cache_count; i++) {
        const uint32_t w = in->cache_words[i];
        if (qx_vmap_word_tier(w) > 1 || !seat(tp++, qx_vmap_word_tier(w), qx_vmap_word_vpage(w))) return false;
    }
    return tp == td->maxpages;
}
