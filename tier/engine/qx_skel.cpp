// Minimal mode (crash dump, hibernation): the tables, the import of the members' metadata, the host LUN
// and the page-by-page mapping of host requests through windows of the on-disk page map. Runs on the dump
// stack's one thread, one request at a time; nothing here writes metadata.
#include "qx_skel.h"

#include <cstdio>
#include <cstring>

#include "qx_ddf.h"
#include "qx_ddf_io.h"
#include "qx_ddf_layout.h"
#include "qx_ddf_vmap.h"
#include "qx_hlun.h"

namespace {

constexpr uint32_t kSecondaryAnchorBelowEnd = QX_DDF_ANCHOR2_BELOW_END;
constexpr uint32_t kMinimalMode = 1;
constexpr uint32_t kLunTableSlot = 0;
constexpr uint8_t kLunRegistered = 1;
// A separate failed mark lets qx_skel_start tell a LUN that was registered, and must be withdrawn,
// from one the host refused.
constexpr uint8_t kLunFailed = 0xFE;
constexpr uint32_t kWordBytes = 4;

// The request path receives no root from its callers, so it takes the one that qx_skel_init_zid
// published.
zid* root() { return qx_global_zid; }

// Counts successful allocations, so qx_skel_init_zid can take its tables in a row and compare the
// count once with QX_SKEL_TABLES. The count must be zero before the first call.
template <typename T>
T* take(zid* z, uint32_t bytes) {
    T* block = static_cast<T*>(qx_wrap_malloc(z->host_context, bytes, QX_MEM_TRACKED, 1));
    if (block) z->zid_alloc_count++;
    return block;
}

// Null is skipped without touching the count, so a half-built set of tables can be released the
// same way as a full one.
void give_back(zid* z, void* block) {
    if (!block) return;
    qx_wrap_dealloc(z->host_context, block);
    QX_ASSERT(z->zid_alloc_count > 0);
    z->zid_alloc_count--;
}

// The text fields are filled with blanks to their full size after the clear, so they carry no
// terminating NUL and must be read by length.
void blank_member(pdisk* pd, uint32_t slot) {
    qx_clear_pdisk(pd, slot);
    memset(pd->name, ' ', sizeof pd->name);
    memset(pd->vendor, ' ', sizeof pd->vendor);
    memset(pd->product, ' ', sizeof pd->product);
    memset(pd->rev, ' ', sizeof pd->rev);
    memset(pd->serialnum, ' ', sizeof pd->serialnum);
}

// One metadata read into the root's buffer: `bytes` from `lba`; 0, or -22 on a short or failed read.
int32_t read_meta(zid* z, pdisk* pd, uint64_t lba, uint32_t bytes) {
    const uint32_t unit = pd->secsize ? pd->secsize : QX_DEFAULT_SECTOR_BYTES;
    const uint32_t sectors = (bytes + unit - 1) / unit;
    // The expected byte count is at least one metadata sector. With 512-byte sectors, a
    // ddf_secsize of 1024 and 512 bytes asked, one sector is requested but 1024 is the count
    // compared below.
    const uint32_t want = sectors * unit < pd->ddf_secsize ? pd->ddf_secsize : sectors * unit;
    // Tested before the buffer is touched: a read that expects more than the 2048 bytes of the
    // buffer is refused, not cut short.
    if (want > QX_SKEL_META_BUF_BYTES) return QX_ERROR_INVALID;
    // The decoders are given the size of the whole buffer, so it is cleared first; otherwise bytes
    // of the previous record could show behind a shorter one.
    memset(z->skel_meta_buf, 0, QX_SKEL_META_BUF_BYTES);
    int32_t rc = qx_io_read_metadata(pd, z->skel_meta_buf, lba, sectors);
    return rc == static_cast<int32_t>(want) ? 0 : QX_ERROR_INVALID;
}

// Where a record of the end area lies: the primary header's LBA less the metadata bias, plus its offset.
uint64_t record_lba(const pdisk* pd, uint32_t off) { return pd->ddf_prihdr + off - pd->ddf_anchor_offset; }

// A record with a CRC mismatch still counts as decoded. That is why callers also test a signature,
// or the vendor id, before they use any field.
bool decoded(int32_t d) { return d > 0 || d == DDF_ERR_CRC; }

// Step 2 of the import: the anchor, or the secondary one; 1 found, 0 none, -22 a read fault.
int32_t find_anchor(zid* z, pdisk* pd, ddf_header* anchor) {
    const uint32_t ratio_small = pd->secsize ? pd->secsize : QX_DEFAULT_SECTOR_BYTES;
    // The first place is the last sector of the member, the second a fixed distance below the end.
    // On a member no larger than that distance the second place becomes LBA 0.
    const uint64_t places[2] = {
        qx_round_down_ratio(pd->raw_size - 1, ratio_small, pd->ddf_secsize),
        pd->raw_size > kSecondaryAnchorBelowEnd
            ? qx_round_down_ratio(pd->raw_size - kSecondaryAnchorBelowEnd, ratio_small, pd->ddf_secsize)
            : 0};
    for (uint64_t lba : places) {
        // A read fault ends the search at once; the second place is tried when the first was
        // readable but held no anchor.
        if (read_meta(z, pd, lba, pd->ddf_secsize) != 0) return QX_ERROR_INVALID;
        // Cleared on each pass because the decoder's result is not looked at: the signature alone
        // decides, and it must not be left over from the first place.
        memset(anchor, 0, sizeof *anchor);
        ddf_get_header(z->skel_meta_buf, pd->ddf_secsize, anchor);
        if (ddf_is_anchor_sig(anchor->signature)) return 1;
    }
    return 0;
}

// Steps 3 and 4: the primary header's section offsets, then the controller record.
int32_t import_header_and_controller(zid* z, pdisk* pd, qx_skel_tdisk* td) {
    // Relies on ddf_prihdr, which qx_skel_import_vmap sets from the anchor just before this call.
    if (read_meta(z, pd, record_lba(pd, 0), pd->ddf_secsize) != 0) return QX_ERROR_INVALID;
    ddf_header primary;
    memset(&primary, 0, sizeof primary);
    int32_t d = ddf_get_header(z->skel_meta_buf, pd->ddf_secsize, &primary);
    // The section offsets must be in place before anything else is read, since the controller,
    // member and VS log records are all located through them.
    if (!decoded(d) || primary.signature != DDF_PRIMARY_SIG || qx_ddf_set_section_offsets(pd, &primary) != 0) {
        z->ddf_read++;
        pd->ddf_errors++;
        return QX_ERROR_INVALID;
    }
    if (read_meta(z, pd, record_lba(pd, pd->ctrl_off), DDF_CONTROLLER_BYTES) != 0) return QX_ERROR_INVALID;
    ddf_controller c;
    memset(&c, 0, sizeof c);
    d = ddf_get_controller(z->skel_meta_buf, QX_SKEL_META_BUF_BYTES, &c, 0);
    ddf_get_controller_boot(z->skel_meta_buf, QX_SKEL_META_BUF_BYTES, &c);
    if (!decoded(d) || c.vendor_id != DDF_VENDOR_ID || c.tvalid == 0) return QX_ERROR_INVALID;
    // numt stays 0 until import_vslog accepts a drive, so the first member supplies the tier table
    // and later members leave it unchanged. Entry t of the table belongs to the tier number that a
    // page-map word yields.
    if (z->numt == 0) {
        td->tref = c.tdisk_ref;
        for (uint32_t t = 0; t < 2; t++) {
            td->tier_ref[t] = c.tier_ref[t];
            td->tier_base[t] = c.tier_base[t];
            td->tier_size[t] = c.tier_size[t];
        }
    }
    z->nump_config++;
    z->numv++;
    return 0;
}

// Step 5: the member's own record.
int32_t import_pd_data(zid* z, pdisk* pd, uint32_t slot) {
    if (read_meta(z, pd, record_lba(pd, pd->pddata_off), DDF_PDDATA_BYTES) != 0) return QX_ERROR_INVALID;
    ddf_pd_data p;
    memset(&p, 0, sizeof p);
    int32_t d = ddf_get_pddata(z->skel_meta_buf, QX_SKEL_META_BUF_BYTES, &p);
    if (!decoded(d) || p.signature != DDF_PDDATA_SIG) return QX_ERROR_INVALID;
    // This flag later selects the lowest byte address that host data may use on this member, in
    // piece_in_data_area.
    pd->vmapcnt_off_mode = (p.cntrl & DDF_PD_CNTRL_VMAPCNT_OFF_MODE) ? 1 : 0;
    pd->status = QX_PD_CONFIGURED;
    // The reference stored on the member replaces the one held in memory, because qx_skel_map
    // finds the member of a tier by reference and not by slot.
    if (pd->ref != p.ref) pd->ref = p.ref;
    z->nump_f++;
    z->pd_order[slot] = pd->ref;
    return 0;
}

// Steps 6 and 7: the drive from the VS log's first entry, and where this member keeps its page map.
int32_t import_vslog(zid* z, pdisk* pd, qx_skel_tdisk* td) {
    if (read_meta(z, pd, record_lba(pd, pd->vslog_off), DDF_VSLOG_BYTES) != 0) {
        qx_printk_level("*** DDF read size error - VS log\n");
        return QX_ERROR_INVALID;
    }
    ddf_vslog h;
    tdentry entries[DDF_MAX_TDENTRIES];
    memset(&h, 0, sizeof h);
    memset(entries, 0, sizeof entries);
    int32_t d = ddf_get_vslog(z->skel_meta_buf, QX_SKEL_META_BUF_BYTES, &h, entries);
    if (!decoded(d) || h.signature != DDF_VSLOG_SIG || h.numt == 0) return QX_ERROR_INVALID;
    const tdentry* e = &entries[0];
    // The first member describes the drive. Zero sizes are refused because page_size is later a
    // divisor and sector_size goes through a log2; a drive sector smaller than the member's could
    // not be expressed as a left shift.
    if (z->numt == 0) {
        if (e->sector_size == 0 || e->pagesize == 0 || e->maxpages == 0 || e->sector_size < pd->secsize) {
            return QX_ERROR_INVALID;
        }
        td->tref = e->ref;
        td->sector_size = e->sector_size;
        td->sector_size16[0] = td->sector_size16[1] = static_cast<uint16_t>(e->sector_size);
        td->sector_shift = qx_ilog2(e->sector_size);
        td->capacity = e->usedsize;
        td->maxpages = e->maxpages;
        td->page_size = e->pagesize;
        // The comparison keeps the unsigned subtraction from wrapping when the cache pages equal
        // or exceed the total; the result is then 0.
        td->pages_visible = e->maxpages > e->cpages ? e->maxpages - e->cpages : 0;
        // Set last, once the fields are filled: from here on, further members skip both the tier
        // table and this block.
        z->numt = 1;
        z->active_tdisks[0] = 0;
    }
    // Done for each member that gets here, not just the first, since the offsets are stored in the
    // member's own entry.
    qx_load_vmap_offsets(pd, e);
    return 0;
}

// Window geometry from the member whose page map is read.
void set_window_geometry(zid* z, qx_skel_tdisk* td) {
    // Needs skel_vmap_pnum to name a member, so qx_skel_setup calls this after its test for
    // QX_NONE.
    const pdisk* pd = &z->pdisks[z->skel_vmap_pnum];
    td->vmap_end = pd->ddf_vmap_lba + pd->vmap_len;
    // maxpages serves as the "no window" mark because valid tpages are below it; the first request
    // therefore loads a window.
    td->window_start = td->maxpages;
    td->cur_tpage = td->maxpages;
    td->window_entries = 0;
    // With 512-byte sectors this gives 128 entries per sector and 32 sectors per window, together
    // 4096 entries.
    td->entries_per_sector = pd->secsize / kWordBytes;
    td->entries_per_window = QX_SKEL_WINDOW_ENTRIES;
    td->sectors_per_window = QX_SKEL_WINDOW_BYTES / pd->secsize;
}

void fill_identity(zid* z, qx_skel_tdisk* td) {
    memset(td->name, 0, sizeof td->name);
    memset(td->model, 0, sizeof td->model);
    memset(td->serialnum, 0, sizeof td->serialnum);
    snprintf(td->name, sizeof td->name, "Quolbex tDisk%d", 0);
    snprintf(td->model, sizeof td->model, "T%.2d Brantlock   ", 0);
    snprintf(td->serialnum, sizeof td->serialnum, "%.8x", 0u);
    memcpy(td->revision, "2.1 ", 4);
    memset(td->revision + 4, ' ', sizeof td->revision - 4);
    // Exactly eight characters are copied, so vendor has no terminating NUL; fill_hlun passes its
    // size along for that reason.
    memcpy(td->vendor, "QUOLBEX ", sizeof td->vendor);
    z->luns = 1;
}

void fill_hlun(zid* z, qx_skel_tdisk* td) {
    hlun* hl = &z->hluns[kLunTableSlot];
    hl->lun = kLunTableSlot;
    hl->type = QX_LUN_TDISK;
    // Points at the minimal drive record, not at a normal tdisk, so whoever follows this pointer
    // must know which mode is running.
    hl->dev_ptr = td;
    hl->t = 0;
    hl->v = hl->p = QX_NONE;
    hl->size = td->capacity;
    hl->sector_size = td->sector_size16[0];
    hl->phys_sector_size = td->sector_size16[1];
    hl->sector_shift = static_cast<uint16_t>(td->sector_shift);
    qx_copy_blank_padded(td->name, hl->name, sizeof td->name, sizeof hl->name);
    qx_copy_blank_padded(td->vendor, hl->vendor, sizeof td->vendor, sizeof hl->vendor);
    qx_copy_blank_padded(td->model, hl->product, sizeof td->model, sizeof hl->product);
    qx_copy_blank_padded(td->revision, hl->revision, sizeof td->revision, sizeof hl->revision);
    qx_copy_blank_padded(td->serialnum, hl->serialnum, sizeof td->serialnum, sizeof hl->serialnum);
}

// qx_skel_init_zid sets every pd_order slot to QX_NO_REF, so a slot passes only if it has been
// given a reference since then, besides having a device and a status in use.
bool member_ready(const zid* z, uint32_t slot) {
    const pdisk* pd = &z->pdisks[slot];
    return pd->dev_handle && pd->status != QX_PD_UNUSED && z->pd_order[slot] != QX_NO_REF;
}

}  // namespace

zid* qx_skel_init_zid(zid* z) {
    if (!z) return nullptr;
    z->minimal_mode = kMinimalMode;
    z->mode = QX_MODE_TIERED;
    z->display_lvl = 0;
    z->tiering = 0;
    z->timer = 0;
    z->limit_2tb = 0;
    z->skel_vmap_pnum = QX_NONE;
    z->zid_alloc_count = 0;
    // The root is published before the tables exist. If an allocation fails it stays published,
    // but the table pointers are null by then, and qx_skel_io tests for that.
    qx_global_zid = z;
    z->pdisks = take<pdisk>(z, QX_SKEL_PDISKS * sizeof(pdisk));
    z->skel_tdisk = take<qx_skel_tdisk>(z, sizeof(qx_skel_tdisk));
    z->hluns = take<hlun>(z, sizeof(hlun));
    z->skel_meta_buf = take<uint8_t>(z, QX_SKEL_META_BUF_BYTES);
    z->skel_window = take<uint8_t>(z, QX_SKEL_WINDOW_BYTES);
    // One test covers all the allocations above, and none of the tables is touched before it.
    if (z->zid_alloc_count != QX_SKEL_TABLES) {
        qx_printk_level("qx_skel: *** unable to allocate the minimal tables (%u of %u)\n", z->zid_alloc_count,
                        QX_SKEL_TABLES);
        qx_skel_free_zid(z);
        return nullptr;
    }
    for (uint32_t p = 0; p < QX_MAX_PDISKS; p++) z->pd_order[p] = QX_NO_REF;
    for (uint32_t p = 0; p < QX_SKEL_PDISKS; p++) blank_member(&z->pdisks[p], p);
    qx_init_hlun(&z->hluns[kLunTableSlot], kLunTableSlot);
    return z;
}

// Each pointer is nulled after its release, so a second call does nothing more. The root block
// itself is not freed and remains the caller's.
void qx_skel_free_zid(zid* z) {
    if (!z) return;
    give_back(z, z->skel_window);
    z->skel_window = nullptr;
    give_back(z, z->skel_meta_buf);
    z->skel_meta_buf = nullptr;
    give_back(z, z->pdisks);
    z->pdisks = nullptr;
    give_back(z, z->skel_tdisk);
    z->skel_tdisk = nullptr;
    give_back(z, z->hluns);
    z->hluns = nullptr;
}

// Returns 0 both for an imported member and for one that is passed over; a negative result means a
// member that could not be used and makes qx_skel_setup refuse the drive.
int32_t qx_skel_import_vmap(zid* z, pdisk* pd, uint32_t slot) {
    if (!z || !pd || pd->status == QX_PD_UNUSED || !pd->dev_handle) return 0;
    if (pd->ddf_secsize == 0 || pd->ddf_secsize > QX_SKEL_META_BUF_BYTES || pd->raw_size == 0) return QX_ERROR_INVALID;
    qx_skel_tdisk* td = z->skel_tdisk;
    ddf_header anchor;
    int32_t found = find_anchor(z, pd, &anchor);
    if (found < 0) return found;
    // Having no anchor is not an error: the member is counted as unconfigured, and the import can
    // still succeed from the other one.
    if (found == 0) {
        z->pd_order[slot] = 0;
        z->nump_unconfig++;
        pd->ddf_state = QX_SKEL_MD_STATE_FOREIGN;
        return 0;
    }
    // An all-ones header address passes the member over without an error, whereas zero or an
    // address beyond the member's end is refused below.
    if (anchor.pri_hdr_lba == ~0ull) return 0;
    if (anchor.pri_hdr_lba == 0 || anchor.pri_hdr_lba >= pd->raw_size) return QX_ERROR_INVALID;
    pd->ddf_prihdr = anchor.pri_hdr_lba;
    // The steps run in this order because each depends on the one before: the header gives the
    // offsets for the other records, and the VS log step sets numt, which the controller step
    // tests.
    int32_t rc = import_header_and_controller(z, pd, td);
    if (rc == 0) rc = import_pd_data(z, pd, slot);
    if (rc == 0) rc = import_vslog(z, pd, td);
    if (rc != 0) return rc;
    // Repeats the sector-size test of import_vslog for members after the first, which skip it
    // there.
    if (td->sector_size < pd->secsize) return QX_ERROR_INVALID;
    // Turns drive sectors into member sectors. A 4096-byte drive sector (shift 12) on a member
    // with addr_shift 9 gives 3, so one drive sector covers 8 member sectors.
    pd->lba_shift = static_cast<uint16_t>(td->sector_shift - pd->addr_shift);
    // The first member imported completely becomes the source of the page map; later ones do not
    // replace it.
    if (z->skel_vmap_pnum == QX_NONE) z->skel_vmap_pnum = slot;
    return 0;
}

int32_t qx_skel_setup(zid* z) {
    qx_zid_set_defaults(z);
    qx_copy_blank_padded("QUOLBEX ", z->vendor, 8, sizeof z->vendor);
    qx_copy_blank_padded("Brantlock       ", z->product, 16, sizeof z->product);
    qx_copy_blank_padded("2.1 ", z->rev, 4, sizeof z->rev);
    qx_copy_blank_padded("BL000000", z->serialnum, 8, sizeof z->serialnum);
    z->mem = 0;
    memset(z->bios_cfg, 0, sizeof z->bios_cfg);
    for (uint32_t p = 0; p < QX_SKEL_PDISKS; p++) {
        pdisk* pd = &z->pdisks[p];
        qx_reset_pdisk_entry(pd, p);
        pd->ddf_secsize = pd->secsize;
        if (pd->status != QX_PD_UNUSED) qx_init_metadata_pointers(pd, 0, 0);
    }
    for (uint32_t t = 0; t < QX_MAX_TDISKS; t++) {
        z->active_tdisks[t] = QX_NONE;
        z->tdisks_found[t] = QX_NO_REF;
    }
    // The import returns 0 or a negative code, so failures cannot cancel out in the sum, and one
    // failing member is enough to refuse the drive.
    int32_t sum = 0;
    for (uint32_t p = 0; p < QX_SKEL_PDISKS; p++) {
        if (member_ready(z, p)) sum += qx_skel_import_vmap(z, &z->pdisks[p], p);
    }
    if (sum != 0 || z->skel_vmap_pnum == QX_NONE) {
        qx_printk_level("qx_skel: *** No usable vmap tables identified or no DDF ... exiting\n");
        return QX_ERROR_GENERIC;
    }
    if (z->nump_f >= QX_SKEL_PDISKS) qx_printk_level("qx_skel: ** warning, %d pdisks found ... max 2 permitted\n", z->nump_f);
    z->nump = z->nump_f;
    z->nump_left = z->nump_f;
    z->numv_f = z->numv;
    z->numt_f = z->numt;
    if (z->numt == 0) {
        qx_printk_level("qx_skel: *** Error - numtdisks is zero\n");
        return QX_ERROR_GENERIC;
    }
    qx_skel_tdisk* td = z->skel_tdisk;
    // Geometry, identity and LUN entry are completed before the registration, which receives that
    // entry.
    set_window_geometry(z, td);
    fill_identity(z, td);
    fill_hlun(z, td);
    int32_t rc = qx_register_tdisk(&z->hluns[kLunTableSlot], td->capacity, td->sector_size, nullptr);
    z->hluns[kLunTableSlot].status = rc == 0 ? kLunRegistered : kLunFailed;
    return rc;
}

// Returns the same root on success. On failure the LUN is withdrawn, if registered, before its
// table is released; when the tables themselves could not be allocated, qx_skel_init_zid has
// already cleaned up.
zid* qx_skel_start(zid* z) {
    if (!qx_skel_init_zid(z)) return nullptr;
    if (qx_setup_backend_devices(z) == 0 && qx_skel_setup(z) == 0) return z;
    if (z->hluns && z->hluns[kLunTableSlot].status == kLunRegistered) qx_unregister_tdisk(&z->hluns[kLunTableSlot]);
    qx_skel_free_zid(z);
    return nullptr;
}

// ---- request mapping ---------------------------------------------------------------------------------

int32_t qx_skel_load_vmap_window(pdisk* pd, uint32_t tpage, qx_skel_mapreq* mr) {
    (void)mr;
    zid* z = root();
    qx_skel_tdisk* td = z->skel_tdisk;
    // The old window is dropped before the read. If the load then fails, window_start still says
    // "no window" and qx_skel_map cannot take cleared entries for real ones.
    memset(z->skel_window, 0, QX_SKEL_WINDOW_BYTES);
    td->window_start = td->maxpages;
    td->window_entries = 0;
    // ddf_vmap_lba is in the terms of the metadata reads already (the bias taken off by the import).
    const uint64_t lba = pd->ddf_vmap_lba + tpage / td->entries_per_sector;
    // Besides guarding the end of the map, this keeps the subtraction below from wrapping.
    if (lba >= td->vmap_end) return QX_ERROR_METADATA_GUARD;
    // The last stretch of the map may be shorter than a window: read what is left of it.
    const uint64_t left = td->vmap_end - lba;
    const uint32_t sectors = static_cast<uint32_t>(left < td->sectors_per_window ? left : td->sectors_per_window);
    const int32_t want = static_cast<int32_t>(sectors * pd->secsize);
    td->window_lba = lba;
    if (qx_io_read_metadata(pd, z->skel_window, lba, sectors) != want) return QX_ERROR_INVALID;
    td->window_index = tpage % td->entries_per_sector;
    // The window starts on a sector boundary, not at the tpage. With 128 entries per sector, tpage
    // 300 lies in sector 2 at index 44, so the window starts at tpage 256 and a full one reaches
    // 4351.
    td->window_start = tpage - td->window_index;
    td->window_entries = sectors * td->entries_per_sector;
    return 0;
}

// Translates the position in mr, for which the caller must have set tpage and byte_addr to match.
// The window is kept in the drive record, so neighbouring pages and later requests reuse it
// without another read.
int32_t qx_skel_map(qx_skel_mapreq* mr) {
    zid* z = root();
    if (!z || z->minimal_mode != kMinimalMode) return QX_ERROR_GENERIC;
    qx_skel_tdisk* td = z->skel_tdisk;
    const uint32_t t = mr->tpage;
    mr->page_offset = static_cast<uint32_t>((mr->byte_addr >> td->sector_shift) - static_cast<uint64_t>(t) * td->page_size);
    // The lower bound is tested before the subtraction, which would otherwise wrap for a tpage
    // below the window. window_entries is what was really read, so a short last window is not
    // overrun.
    const bool held = td->window_start != td->maxpages && t >= td->window_start &&
                      t - td->window_start < td->window_entries;
    if (!held && qx_skel_load_vmap_window(&z->pdisks[z->skel_vmap_pnum], t, mr) != 0) return QX_ERROR_TIER;
    td->window_index = t - td->window_start;
    const uint32_t w = ddf_be32(z->skel_window + kWordBytes * td->window_index);
    mr->tier = qx_vmap_word_tier(w);
    // Must precede the uses of tier as an index, since the tier tables have two entries.
    if (mr->tier >= 2) return QX_ERROR_TIER;
    mr->vpage = qx_vmap_word_vpage(w);
    mr->vdisk_sector = static_cast<uint64_t>(mr->vpage) * td->page_size + mr->page_offset;
    const int32_t slot = qx_zid_pdisk_slot_by_ref(z, td->tier_ref[mr->tier]);
    if (slot < 0 || static_cast<uint32_t>(slot) >= QX_SKEL_PDISKS) return QX_ERROR_NODEV;
    const pdisk* pd = &z->pdisks[slot];
    mr->slot = static_cast<uint32_t>(slot);
    mr->pref = pd->ref;
    // The tier base is already in member sectors and so is added after the shift. With 2048
    // sectors per page, vpage 3, offset 5 and lba_shift 3, drive sector 6149 becomes 49192 plus
    // the base.
    mr->member_lba = (mr->vdisk_sector << pd->lba_shift) + td->tier_base[mr->tier];
    mr->member_addr = mr->member_lba << pd->addr_shift;
    // Computed in 64 bits throughout, so neither the last vpage number plus one nor its product
    // with the page size wraps at 32 bits.
    mr->page_end = ((static_cast<uint64_t>(td->page_size) * (mr->vpage + 1ull)) << pd->lba_shift) + td->tier_base[mr->tier];
    mr->page_end <<= pd->addr_shift;
    mr->member_bytes = pd->raw_size << pd->addr_shift;
    return 0;
}

namespace {

// A piece must stay inside the member's data area: below its primary header and above the boot area
// (or the page map at fixed offsets).
bool piece_in_data_area(const pdisk* pd, const qx_skel_mapreq* mr, uint64_t piece_sectors) {
    // The upper limit is compared in member sectors, and a piece may end exactly at the primary
    // header. The lower limit is compared in bytes, so it does not vary with the sector size.
    const uint64_t member_sectors = piece_sectors << pd->lba_shift;
    const uint64_t floor = pd->vmapcnt_off_mode ? QX_SKEL_DATA_START_OFFMODE_BYTES : QX_SKEL_DATA_START_BYTES;
    return mr->member_lba + member_sectors <= pd->ddf_prihdr && mr->member_addr >= floor;
}

// Expects mr to be mapped for the first piece already. Neighbouring tpages may lie on different
// tiers or far apart, so the request is cut at each page end and mapped again.
int32_t issue_pieces(zid* z, qx_skel_tdisk* td, qx_skel_mapreq* mr) {
    while (mr->blocks_left) {
        // page_offset is below page_size, so this is at least 1 and the loop advances. With 2048
        // sectors per page, a request of 100 sectors at offset 2000 becomes pieces of 48 and 52.
        const uint64_t to_page_end = td->page_size - mr->page_offset;
        const uint64_t piece = mr->blocks_left < to_page_end ? mr->blocks_left : to_page_end;
        const pdisk* pd = &z->pdisks[mr->slot];
        if (!piece_in_data_area(pd, mr, piece)) {
            qx_printk_level("qx_skel: *** piece outside the data area: tpage %u lba %llx sectors %llu\n", mr->tpage,
                            (unsigned long long)mr->member_lba, (unsigned long long)piece);
            return QX_ERROR_METADATA_GUARD;
        }
        const uint32_t bytes = static_cast<uint32_t>(piece << td->sector_shift);
        const uint16_t more = mr->blocks_left > piece ? 1 : 0;
        int32_t rc = qx_bio_set_range(mr->request, pd->dev_handle, mr->member_lba, bytes, mr->req_offset, more);
        if (rc < 0) return rc;
        mr->blocks_left -= piece;
        mr->req_offset += bytes;
        mr->byte_addr += bytes;
        // Leaves before the next page is worked out: a request ending on a page boundary must not
        // fail over a page it does not need, which may lie past the end of the drive.
        if (!mr->blocks_left) break;
        mr->tpage = static_cast<uint32_t>((mr->byte_addr >> td->sector_shift) / td->page_size);
        td->cur_tpage = mr->tpage;
        if (qx_skel_map(mr) != 0) return QX_ERROR_NODEV;
    }
    return 0;
}

}  // namespace

// Accepts the one minimal LUN, recognised by its address in the table. The range test subtracts
// lba from the capacity instead of adding blocks to lba, so a huge block count cannot wrap round
// and pass.
int32_t qx_skel_io(hlun* hl, void* request, uint32_t rw, uint64_t lba, uint64_t blocks) {
    zid* z = root();
    if (!z || !hl || !z->skel_tdisk || hl != &z->hluns[kLunTableSlot] || hl->type != QX_LUN_TDISK) {
        return QX_ERROR_NODEV;
    }
    qx_skel_tdisk* td = z->skel_tdisk;
    // The whole request must lie on the drive, not only its first sector.
    if (lba >= td->capacity || blocks > td->capacity - lba) {
        qx_printk_level("qx_skel: *** request beyond the drive: lba %llx blocks %llu capacity %llx\n",
                        (unsigned long long)lba, (unsigned long long)blocks, (unsigned long long)td->capacity);
        return QX_ERROR_NODEV;
    }
    if (rw != QX_RW_READ && rw != QX_RW_WRITE) return QX_ERROR_NODEV;
    // Comes after the range test, so an empty request succeeds inside the drive but is refused at
    // or beyond its end.
    if (blocks == 0) return 0;
    qx_skel_mapreq mr;
    memset(&mr, 0, sizeof mr);
    mr.request = request;
    mr.blocks_left = blocks;
    mr.byte_addr = lba << td->sector_shift;
    mr.tpage = static_cast<uint32_t>(lba / td->page_size);
    // Capacity and maxpages are separate fields of the VS log entry, so passing the capacity test
    // does not prove that the page exists.
    if (mr.tpage >= td->maxpages) return QX_ERROR_NODEV;
    td->cur_tpage = mr.tpage;
    if (qx_skel_map(&mr) != 0) return QX_ERROR_NODEV;
    return issue_pieces(z, td, &mr);
}
