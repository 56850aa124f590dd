// Host request remap and member mapping. Runs at dispatch level on several processors at once: no lock,
// no allocation (the curvmap lives on the stack), no sleep. The page reference words are the only shared
// words written, always atomically; the drive's in-flight counts and statistics go to this processor's
// block (qx_cpustat.h).
//
// Every request's page references and its active count are released exactly once: by the remap itself
// when it fails with no piece in flight, otherwise by qx_remap_io_end when its last piece completes.
#include <cstring>

#include "qx_cpustat.h"
#include "qx_engine.h"
#include "qx_io.h"
#include "qx_mgmt.h"
#include "qx_remap.h"
#include "qx_skel.h"
#include "qx_vmap.h"


// A trim of a striped tier device spanning this many pages or more is sent as one trim per member.
#define QX_TRIM_COALESCE_PAGES 5u
// Chunks one request may take before the remap gives up on it (a chunk ends at a page or piece boundary).
#define QX_REMAP_MAX_CHUNKS 4096u

static bool qx_remap_err(tdisk* td) { return qx_count_error_line(td->remap_errors); }

static bool qx_tdisk_gone(zid* z, tdisk* td) {
    uint32_t a = z->active_tdisks[td->num];
    return a == QX_OFFLINE || a == QX_FAILED;
}

static uint16_t qx_tag(const curvmap* cv) { return (uint16_t)(cv->pcnt | ((cv->n & 0x7Fu) << 8)); }

// The member of a slot, by ref. A hint of the last index found saves the walk over the member table on
// the I/O path; it is used only while the member there still holds the slot's ref.
static pdisk* qx_member(zid* z, vdisk* vd, uint32_t slot) {
    if (slot >= QX_MAX_VDISK_MEMBERS) return nullptr;
    uint32_t ref = vd->disk_map[slot];
    if (ref == QX_NO_REF) return nullptr;
    uint8_t hint = qx_stat_get(vd->member_hint[slot]);
    if (hint < QX_MAX_PDISKS && qx_stat_get(z->pdisks[hint].ref) == ref) return &z->pdisks[hint];
    int32_t i = qx_pdisk_index_by_ref(z, ref);
    if (i < 0 || i >= (int32_t)QX_MAX_PDISKS) return nullptr;
    qx_stat_put(vd->member_hint[slot], (uint8_t)i);
    return &z->pdisks[i];
}

// First member sector that a piece must never reach: the primary metadata header, or the device end on a
// member whose metadata has not been laid out.
static uint64_t qx_member_limit(pdisk* pd) { return pd->ddf_prihdr ? pd->ddf_prihdr : pd->raw_size; }

static uint64_t qx_member_sectors(pdisk* pd, uint64_t bytes) {
    uint32_t ss = pd->secsize ? pd->secsize : QX_DEFAULT_SECTOR_BYTES;
    return qx_sectors_ceil(bytes, ss);
}

static bool qx_piece_fits(pdisk* pd, uint64_t lba, uint64_t bytes) {
    return lba + qx_member_sectors(pd, bytes) <= qx_member_limit(pd);
}

// The one rule for member LBAs: Disk Base of the slot plus the device position (page dp of P device
// sectors, offset in device sectors) turned into member sectors.
static uint64_t qx_member_lba(vdisk* vd, pdisk* pd, uint32_t slot, uint64_t P, uint64_t dp, uint64_t off) {
    return vd->disk_base[slot] + ((P * dp + off) << pd->lba_shift);
}

// Slot and page of device page vp on its members; false when no member holds it.
static bool qx_vd_locate(zid* z, vdisk* vd, uint32_t vp, uint32_t* slot, uint32_t* dp) {
    switch (vd->mode) {
    case QX_VD_STRIPE:
        if (vd->nump == 0) return false;
        *slot = vp % vd->nump;
        *dp = vp / vd->nump;
        return true;
    case QX_VD_MIRROR:
    case QX_VD_SINGLE:
        *slot = 0;
        *dp = vp;
        return true;
    case QX_VD_LINEAR:
        return qx_concat_member(z, vd, vp, slot, dp);
    default:
        return false;
    }
}

int32_t qx_vdisk_page_member(zid* z, tdisk* td, vdisk* vd, uint32_t vp, uint32_t copy, pdisk** pd_out,
                             uint64_t* lba_out) {
    if (!z || !td || !vd) return QX_ERROR_INVALID;
    uint32_t slot = 0, dp = 0;
    if (vd->mode == QX_VD_LINEAR && (vp < vd->first_page || vp >= vd->maxpages)) return QX_ERROR_CONCAT_PAGE;
    if ((vd->mode == QX_VD_STRIPE || vd->mode == QX_VD_LINEAR) && vd->nump == 0) return QX_ERROR_NO_MEMBERS;
    if (!qx_vd_locate(z, vd, vp, &slot, &dp)) return vd->mode == QX_VD_LINEAR ? QX_ERROR_CONCAT_PAGE : QX_ERROR_MODE;
    if (copy != 0) {
        // Only a mirror has further copies: the same device page on each member.
        if (vd->mode != QX_VD_MIRROR || copy >= vd->nump || copy >= QX_MAX_VDISK_MEMBERS) return QX_ERROR_RANGE;
        slot = copy;
    }
    pdisk* pd = qx_member(z, vd, slot);
    if (!pd) return QX_ERROR_MEMBER;
    uint64_t P = (uint64_t)td->pagesize << vd->lba_shift;
    *pd_out = pd;
    *lba_out = qx_member_lba(vd, pd, slot, P, dp, 0);
    return 0;
}

// ---- references --------------------------------------------------------------------------------

void qx_ioremap_drop_hrefs(tdisk* td, uint32_t sp, uint32_t ep) {
    for (uint32_t p = sp; p <= ep && p < td->maxpages; p++) qx_tpage_href_release(td, p);
}

// Host side of the page lock rule. Takes one reference on every page sp..ep. A page locked by the
// promoter, or carrying collisions, collides; a page whose collision count passed 20 is taken as stuck
// only when no exchange runs on the drive (promote `active` 0), since the lock of a running exchange is
// never stale, and a page locked while a failed move waits for its placement is held, never stale: its
// data may be half moved. On any collision every reference taken here is dropped again (exactly once) and
// the result is -16, or -117 when a page is held.
int32_t qx_ioremap_take_hrefs(tdisk* td, uint32_t sp, uint32_t ep) {
    bool collided = false, held = false;
    uint32_t p = sp;
    for (; p <= ep && p < td->maxpages; p++) {
        uint32_t w = qx_tpage_href_take(td, p);
        if (!(w & QX_HREF_HELD_MASK)) continue;
        if ((w & QX_HREF_LOCK) && td->exchange_rollback_failed) {
            held = true;
            collided = true;
            continue;
        }
        if ((w & QX_HREF_COLLISION_MASK) != QX_HREF_COLLISION_MASK) w = qx_tpage_href_add_collision(td, p);
        uint32_t collisions = (w & QX_HREF_COLLISION_MASK) >> 16;
        if (collisions > QX_HREF_COLLISION_LIMIT && qx_atomic_read(&td->active) == 0) {
            qx_tpage_href_get_clear(td, p);
            continue;
        }
        collided = true;
        NtkrnlDebugPrint("qx_ioremap: collision t=%d tp=0x%x href=%Xh\n", (int)td->num, p, w);
    }
    if (!collided) return 0;
    if (p > sp) qx_ioremap_drop_hrefs(td, sp, p - 1);
    return held ? QX_ERROR_PAGE_HELD : QX_ERROR_BUSY;
}

// A failed request: with no piece in flight its active count (reads: host_read_active; writes and
// trims: host_write_active; verifies none) and, when held, its references are released here; with
// pieces in flight the completion releases both.
static void qx_ioremap_abort(tdisk* td, curvmap* cv, bool refs_held) {
    if (qx_srb_in_flight(cv->req)) {
        qx_printk_level("qx_ioremap: *** request in flight, don't complete.\n");
        return;
    }
    qx_cpustat_leave(td, cv->rw);
    if (refs_held) qx_ioremap_drop_hrefs(td, cv->sp, cv->ep);
}

// ---- member mapping ----------------------------------------------------------------------------

int32_t qx_vmap_map_vpage(zid* z, curvmap* cv, tdisk* td, vdisk* vd) {
    uint64_t P = (uint64_t)td->pagesize << vd->lba_shift;
    uint64_t off = (uint64_t)cv->tpo << vd->lba_shift;
    uint32_t slot = 0, dp = 0;
    switch (vd->mode) {
    case QX_VD_STRIPE:
    case QX_VD_LINEAR:
        if (vd->nump == 0) return QX_ERROR_NO_MEMBERS;
        if (vd->mode == QX_VD_LINEAR && (cv->vp < vd->first_page || cv->vp >= vd->maxpages)) {
            qx_printk_level("*** error, bad vpage val: %Xh\n", cv->vp);
            return QX_ERROR_CONCAT_PAGE;
        }
        if (!qx_vd_locate(z, vd, cv->vp, &slot, &dp)) {
            // Beyond every member of a concatenation: no member, refused.
            qx_printk_level("*** error, bad vpage val: %Xh\n", cv->vp);
            return QX_ERROR_CONCAT_PAGE;
        }
        break;
    case QX_VD_MIRROR:
    case QX_VD_SINGLE:
        slot = 0;
        dp = cv->vp;
        break;
    case QX_VD_RAM237:
    case QX_VD_RAM:
        cv->pa = cv->va;
        cv->pl = cv->va / QX_DEFAULT_SECTOR_BYTES;
        cv->pd = QX_PD_RAM;
        cv->pn = QX_PD_RAM;
        return 0;
    default:
        qx_printk_level("qx_tier: *** error, bad vdisk mode t=%d, v=%d\n", (int)td->num, (int)vd->num);
        return 0;
    }
    pdisk* pd = qx_member(z, vd, slot);
    if (!pd) {
        qx_printk_level("*** error, bad pdisk port num = %d, ref = %xh\n", (int)slot, vd->disk_map[slot]);
        cv->pmax = 0;
        return QX_ERROR_MEMBER;
    }
    cv->pn = (uint8_t)slot;
    cv->pd = pd->num;
    cv->pr = pd->ref;
    cv->dp = dp;
    cv->pl = qx_member_lba(vd, pd, slot, P, dp, off);
    cv->pmax = pd->maxaddr;
    cv->pa = cv->pl << pd->addr_shift;
    return 0;
}

vdisk* qx_vmap_get_tier_vdisk(zid* z, curvmap* cv, tdisk* td) {
    if (td->mode == QX_MODE_COPYTIER && td->status == QX_TD_DEGRADED && cv->curtier == 0) {
        uint32_t vp = qx_tpage_get_vpage(td, cv->tp);
        cv->curtier = 1;
        cv->vp = qx_tpage_copy_tier_vpage(td, vp);
        if (cv->vp >= td->maxpages) return nullptr;
    } else {
        cv->vp = qx_tpage_get_vpage(td, cv->tp);
        if (cv->vp >= td->maxpages) return nullptr;
    }
    uint32_t v = td->vdiskmap[cv->curtier & 1];
    if (v >= QX_MAX_VDISKS) return nullptr;
    vdisk* vd = &z->vdisks[v];
    if (vd->config != QX_VD_CONFIG_TIER) {
        qx_printk_level("qx_ioremap: *** error, vdisk %d not configured in a tier\n", (int)v);
        return nullptr;
    }
    cv->vd = (uint8_t)v;
    cv->vl = ((uint64_t)td->pagesize * cv->vp + cv->tpo) << vd->lba_shift;
    cv->va = cv->vl << vd->addr_shift;
    cv->veop = (((uint64_t)td->pagesize * (cv->vp + 1)) << vd->lba_shift) << vd->addr_shift;
    cv->psz = td->vsize[cv->curtier & 1] << vd->lba_shift;
    cv->vmax = cv->psz << vd->addr_shift;
    return vd;
}

static int32_t qx_init_concat(zid* z, curvmap* cv, tdisk* td) {
    uint32_t tier = cv->tl < td->vsize[0] ? 0 : 1;
    uint64_t tlba = tier ? cv->tl - td->vsize[0] : cv->tl;
    uint32_t v = td->vdiskmap[tier];
    if (v >= QX_MAX_VDISKS || z->vdisks[v].config != QX_VD_CONFIG_TIER) {
        qx_printk_level("qx_ioremap: *** error, vdisk %d not configured in a tier\n", (int)v);
        return QX_ERROR_CONCAT_TIER;
    }
    vdisk* vd = &z->vdisks[v];
    cv->curtier = (uint8_t)tier;
    cv->vd = (uint8_t)v;
    cv->vl = tlba << vd->lba_shift;
    cv->va = cv->vl << vd->addr_shift;
    cv->psz = td->vsize[tier] << vd->lba_shift;
    cv->vmax = cv->psz << vd->addr_shift;
    cv->veop = cv->vmax;
    uint64_t sectors = cv->sz / td->sector_size;
    if (tier == 0 && cv->tl + sectors > td->vsize[0]) {
        cv->xcross = 1;
        if (z->display_lvl >= 4) qx_printk_level("*** Crossing Concat Boundary RD\n");
    }
    pdisk* pd = qx_member(z, vd, 0);
    if (!pd) {
        qx_printk_level("*** error, bad pdisk port num = %d, ref = %xh\n", 0, vd->disk_map[0]);
        return 0;  // pd stays unset: the chunk loop refuses the request
    }
    cv->pn = 0;
    cv->pd = pd->num;
    cv->pr = pd->ref;
    cv->pl = vd->disk_base[0] + (cv->vl << pd->lba_shift);
    cv->pa = cv->pl << pd->addr_shift;
    cv->pmax = pd->maxaddr;
    return 0;
}

int32_t init_vmap(zid* z, curvmap* cv, tdisk* td) {
    if (qx_tdisk_gone(z, td)) return -1;
    cv->ta = cv->tl * td->sector_size;
    cv->tp = qx_lba_to_tpage(td, cv->tl);
    cv->tpo = (uint32_t)(cv->tl - (uint64_t)td->pagesize * cv->tp);
    int32_t tier = qx_tpage_get_tier(td, cv->tp);
    if (tier < 0 || tier > 1) return QX_ERROR_TIER;
    cv->curtier = (uint8_t)tier;
    int32_t rc = 0;
    switch (td->mode) {
    case QX_MODE_CONCAT:
        rc = qx_init_concat(z, cv, td);
        if (rc) return rc;
        break;
    case QX_MODE_SINGLE:
    case QX_MODE_TIERED:
    case QX_MODE_COPYTIER:
    case QX_MODE_RESERVE: {
        vdisk* vd = qx_vmap_get_tier_vdisk(z, cv, td);
        if (!vd) return QX_ERROR_NO_TIER_VDISK;
        if (!vd->foreign) {
            rc = qx_vmap_map_vpage(z, cv, td, vd);
            if (rc) return rc;
        }
        break;
    }
    default:
        qx_printk_level("*** qx_tier bad mode in init_vmap\n");
        return QX_ERROR_MODE;
    }
    if (td->host_rq_hist_len && td->host_rq_hist_lba) {
        // Shared by every host thread: a slot may be overwritten or skipped, but each word is whole.
        int32_t i = qx_stat_get(td->host_rq_hist_ptr);
        if (i < 0 || (uint32_t)i >= td->host_rq_hist_len) i = 0;
        qx_stat_put(td->host_rq_hist_lba[i], cv->tl);
        qx_stat_put(td->host_rq_hist_rw[i], cv->rw);
        qx_stat_put(td->host_rq_hist_tier[i], cv->curtier);
        qx_stat_put(td->host_rq_hist_bytes[i], (uint32_t)cv->sz);
        qx_stat_put(td->host_rq_hist_time[i], (uint16_t)qx_get_time());
        i++;
        if ((uint32_t)i >= td->host_rq_hist_len) i = 0;
        qx_stat_put(td->host_rq_hist_ptr, i);
    }
    if (td->debug >= 3) {
        static const char* const kinds[] = {"Setup RD[%u] %s\n", "Setup WR[%u] %s\n", "Setup VFY[%u] %s\n",
                                            "Setup TRM[%u] %s\n"};
        char name[17] = {0};
        if (cv->pd < QX_MAX_PDISKS) memcpy(name, z->pdisks[cv->pd].name, 16);
        qx_printk_level(kinds[cv->rw & 3], td->lun, name);
        qx_syslog_curvmap(cv);
    }
    return 0;
}

// The member step after a chunk, for the new position of a tiered drive.
static int32_t qx_update_vmap_vdisk(zid* z, curvmap* cv, tdisk* td, vdisk* vd) {
    switch (vd->mode) {
    case QX_VD_RAM237:
    case QX_VD_RAM:
        cv->pa = cv->va;
        cv->pl = cv->va / QX_DEFAULT_SECTOR_BYTES;
        return 0;
    case QX_VD_STRIPE:
    case QX_VD_MIRROR:
    case QX_VD_SINGLE:
    case QX_VD_LINEAR: {
        int32_t rc = qx_vmap_map_vpage(z, cv, td, vd);
        if (rc == QX_ERROR_MEMBER) return QX_ERROR_NO_TIER_VDISK;
        return rc;
    }
    default:
        qx_printk_level("qx_tier: *** error, bad vmode in update_vmap t=%d v=%d\n", (int)td->num, (int)vd->num);
        return 0;
    }
}

// The next chunk of a paged drive (single, tiered, copy tier): the same tpage goes on in its tier
// device, a new tpage is looked up in the page map.
static int32_t qx_update_vmap_paged(zid* z, curvmap* cv, tdisk* td) {
    if (cv->nleft == 0) return 0;
    uint64_t tl = qx_sectors_floor(cv->ta, td->sector_size);
    uint32_t t = qx_lba_to_tpage(td, tl);
    if (t == cv->tp) {
        uint32_t v = cv->vd;
        if (v >= QX_MAX_VDISKS || z->vdisks[v].config != QX_VD_CONFIG_TIER) {
            qx_printk_level("qx_ioremap: *** error, vdisk %d not configured in a tier\n", (int)v);
            return QX_ERROR_TIER;
        }
        vdisk* vd = &z->vdisks[v];
        cv->vl = cv->va >> vd->addr_shift;
        cv->tpo = (uint32_t)(tl - (uint64_t)td->pagesize * cv->tp);
        return qx_update_vmap_vdisk(z, cv, td, vd);
    }
    cv->tp = t;
    cv->tpo = (uint32_t)(tl - (uint64_t)td->pagesize * t);
    int32_t tier = qx_tpage_get_tier(td, t);
    if (tier < 0 || tier > 1) return QX_ERROR_TIER;
    cv->curtier = (uint8_t)tier;
    vdisk* vd = qx_vmap_get_tier_vdisk(z, cv, td);
    if (!vd) return QX_ERROR_TIER;
    if (vd->foreign) return 0;
    return qx_update_vmap_vdisk(z, cv, td, vd);
}

// A concatenated drive's request crossing from the fast tier device into the slow one: the mapping
// starts again at the slow device's first member.
static int32_t qx_update_vmap_cross(zid* z, curvmap* cv, tdisk* td) {
    uint32_t sv = td->vdiskmap[1];
    if (sv >= QX_MAX_VDISKS || z->vdisks[sv].config != QX_VD_CONFIG_TIER) {
        qx_printk_level("qx_ioremap: *** error, vdisk %d not configured in a tier\n", (int)sv);
        return QX_ERROR_TIER;
    }
    vdisk* slow = &z->vdisks[sv];
    cv->curtier = 1;
    cv->vd = (uint8_t)sv;
    cv->vl = cv->va = 0;
    cv->psz = td->vsize[1] << slow->lba_shift;
    cv->vmax = cv->psz << slow->addr_shift;
    cv->veop = cv->vmax;
    pdisk* pd = qx_member(z, slow, 0);
    if (!pd) return QX_ERROR_NO_TIER_VDISK;
    cv->pn = 0;
    cv->pd = pd->num;
    cv->pr = pd->ref;
    cv->pl = slow->disk_base[0];
    cv->pa = cv->pl << pd->addr_shift;
    cv->pmax = pd->maxaddr;
    return 0;
}

// The next chunk of a concatenated drive.
static int32_t qx_update_vmap_concat(zid* z, curvmap* cv, tdisk* td) {
    uint32_t v = cv->vd;
    if (v >= QX_MAX_VDISKS) return QX_ERROR_TIER;
    // The drive position moves on with the chunk: the accounting counts from its page.
    uint64_t tl = cv->ta / td->sector_size;
    cv->tp = qx_lba_to_tpage(td, tl);
    cv->tpo = (uint32_t)(tl - (uint64_t)td->pagesize * cv->tp);
    vdisk* vd = &z->vdisks[v];
    if (cv->xcross && cv->curtier == 0 && cv->psz <= (cv->va >> vd->addr_shift)) return qx_update_vmap_cross(z, cv, td);
    cv->vl = cv->va >> vd->addr_shift;
    pdisk* pd = qx_member(z, vd, cv->pn);
    if (!pd) return QX_ERROR_NO_TIER_VDISK;
    cv->pl = vd->disk_base[cv->pn] + (cv->vl << pd->lba_shift);
    cv->pa = cv->pl << pd->addr_shift;
    return 0;
}

int32_t update_vmap(zid* z, curvmap* cv, uint32_t rw) {
    (void)rw;
    tdisk* td = qx_get_tdisk_ptr(z, cv->td);
    if (!td || qx_tdisk_gone(z, td)) return -1;
    switch (td->mode) {
    case QX_MODE_SINGLE:
    case QX_MODE_TIERED:
    case QX_MODE_COPYTIER:
    case QX_MODE_RESERVE:
        return qx_update_vmap_paged(z, cv, td);
    case QX_MODE_CONCAT:
        return qx_update_vmap_concat(z, cv, td);
    default:
        qx_printk_level("qx_tier: *** error, bad tmode in update_vmap\n");
        return 0;
    }
}

// ---- chunks ------------------------------------------------------------------------------------

static uint32_t qx_pages_spanned(const curvmap* cv, uint64_t L) {
    if (cv->pbytes == 0 || L == 0) return 1;
    uint64_t in_page = cv->ta - (uint64_t)cv->tp * cv->pbytes;
    // Most chunks end in their page: no division for them.
    if (in_page + L <= cv->pbytes) return 1;
    return (uint32_t)((in_page + L - 1) / cv->pbytes) + 1;
}

uint64_t remap_io_inc_contig_page(zid* z, tdisk* td, curvmap* cv) {
    uint64_t E = cv->veop > cv->va ? cv->veop - cv->va : 0;
    if (td->mode == QX_MODE_CONCAT || cv->va + cv->nleft < cv->veop || !td->page_look_ahead) {
        uint64_t L;
        if (td->mode == QX_MODE_CONCAT)
            L = cv->vmax > cv->va ? (cv->nleft < cv->vmax - cv->va ? cv->nleft : cv->vmax - cv->va) : 0;
        else
            L = E < cv->nleft ? E : cv->nleft;
        if (cv->rw != QX_RW_TRIM && td->max_transfer_size && L > td->max_transfer_size) L = td->max_transfer_size;
        return L;
    }
    if (cv->nleft - E <= cv->pbytes) return E;
    uint64_t L = E;
    uint64_t rest = cv->nleft - E;
    uint32_t next_vp = cv->vp + 1;
    vdisk* vd = cv->vd < QX_MAX_VDISKS ? &z->vdisks[cv->vd] : nullptr;
    if (!vd || vd->mode != QX_VD_SINGLE) return L;
    for (uint32_t tp = cv->tp + 1; rest > cv->pbytes; tp++, next_vp++) {
        if (qx_tpage_get_tier(td, tp) != (int32_t)cv->curtier || qx_tpage_get_vpage(td, tp) != next_vp) break;
        uint64_t add = rest < cv->pbytes ? rest : cv->pbytes;
        L += add;
        rest -= add;
        cv->cp++;
        if (cv->cp >= cv->n) {
            qx_printk_level(
                "remap_io_inc_contig_page: *** error, contig page %Xh exceeds numtpages %Xh: t=%d rw=%d tp=%x "
                "nleft=%llu amount=%llu\n",
                cv->cp, cv->n, (int)td->num, (int)cv->rw, cv->tp, (unsigned long long)cv->nleft,
                (unsigned long long)L);
            cv->rc = QX_ERROR_NODEV;
            return 0;
        }
    }
    return L;
}

static void qx_guard_print(zid* z, curvmap* cv, pdisk* pd, uint64_t lba, uint64_t bytes) {
    (void)z;
    qx_printk_level(
        "qx_ioremap: *** request is out of range, wants pdisk[%d] address %llXh, amount=%llu, prihdr_lba=%llxh "
        "psize=%llxh\n",
        (int)pd->num, (unsigned long long)lba, (unsigned long long)bytes, (unsigned long long)pd->ddf_prihdr,
        (unsigned long long)pd->raw_size);
    qx_syslog_curvmap(cv);
}

// One piece to a member; 0, -14 when it would reach the member's metadata, -16 when refused.
static int32_t qx_issue(zid* z, curvmap* cv, pdisk* pd, uint64_t lba, uint64_t bytes, uint16_t tag) {
    if (!qx_piece_fits(pd, lba, bytes)) {
        qx_guard_print(z, cv, pd, lba, bytes);
        return QX_ERROR_METADATA_GUARD;
    }
    if (qx_bio_set_range(cv->req, pd->dev_handle, lba, (uint32_t)bytes, (uint32_t)(cv->sz - cv->nleft), tag) != 0)
        return QX_ERROR_BUSY;
    return 0;
}

// The copy-tier duplicate of a chunk written to the fast tier of a mode 48 drive, page by page: the
// copy-tier locations of consecutive pages need not be consecutive.
static int32_t qx_copy_tier_dup(zid* z, tdisk* td, curvmap* cv, uint64_t L) {
    uint32_t sv = td->vdiskmap[1];
    if (sv >= QX_MAX_VDISKS) return QX_ERROR_BUSY;
    vdisk* slow = &z->vdisks[sv];
    if (slow->nump > 1) return QX_ERROR_BUSY;
    pdisk* pd = qx_member(z, slow, 0);
    if (!pd) return QX_ERROR_BUSY;
    if (cv->rw == QX_RW_TRIM) {
        if (cv->ep < cv->tp) {
            qx_printk_level(
                "qx_ioremap: *** error, trim attempt to remap tpage that is out of range: t=%d end=%Xh current=%Xh\n",
                (int)td->num, cv->ep, cv->tp);
            return 0;
        }
        if (pd->media != QX_MEDIA_SSD) return 0;
    }
    uint64_t P = (uint64_t)td->pagesize << slow->lba_shift;
    uint64_t done = 0;
    uint32_t tp = cv->tp;
    uint64_t in_page = cv->ta - (uint64_t)tp * cv->pbytes;
    while (done < L) {
        uint64_t part = cv->pbytes - in_page;
        if (part > L - done) part = L - done;
        uint32_t vp = tp == cv->tp ? cv->vp : qx_tpage_get_vpage(td, tp);
        // The slow copy is the vpage the page's copy-tier entry records: the one a promote left and a demote
        // returns to, whatever the slow tier's layout at the drive's creation.
        uint32_t ctvp = qx_tpage_copy_tier_vpage(td, vp);
        if (ctvp >= td->maxpages) return QX_ERROR_BUSY;
        uint64_t off = (in_page / td->sector_size) << slow->lba_shift;
        uint64_t lba = qx_member_lba(slow, pd, 0, P, ctvp, off);
        uint16_t tag = cv->rw == QX_RW_TRIM ? (uint16_t)QX_TAG_TRIM : (uint16_t)(qx_tag(cv) | QX_TAG_SECONDARY);
        if (!qx_piece_fits(pd, lba, part)) {
            qx_guard_print(z, cv, pd, lba, part);
            return QX_ERROR_BUSY;
        }
        if (qx_bio_set_range(cv->req, pd->dev_handle, lba, (uint32_t)part, (uint32_t)(cv->sz - cv->nleft + done),
                             tag) != 0)
            return QX_ERROR_BUSY;
        done += part;
        in_page = 0;
        tp++;
    }
    return 0;
}

static int32_t qx_ioremap_write_chunk(zid* z, tdisk* td, curvmap* cv) {
    uint64_t L = cv->wl;
    if (td->mode == QX_MODE_COPYTIER && td->status != QX_TD_DEGRADED && cv->curtier == 0) {
        int32_t rc = qx_copy_tier_dup(z, td, cv, L);
        if (rc) return QX_ERROR_BUSY;
    }
    if (cv->pd == QX_PD_RAM) {
        // A RAM tier device: the host layer can only copy engine memory out to a request, so writes
        // are refused like those of a RAM drive; trims have nothing to do.
        if (cv->rw == QX_RW_WRITE) return QX_ERROR_RAM_WRITE;
    } else {
        vdisk* vd = &z->vdisks[cv->vd];
        pdisk* pd = &z->pdisks[cv->pd];
        pdisk* second = vd->mode == QX_VD_MIRROR ? qx_member(z, vd, 1) : nullptr;
        uint64_t P = (uint64_t)td->pagesize << vd->lba_shift;
        uint64_t off = (uint64_t)cv->tpo << vd->lba_shift;
        if (cv->rw == QX_RW_WRITE) {
            if (second) {
                uint64_t lba2 = qx_member_lba(vd, second, 1, P, cv->dp, off);
                int32_t rc = qx_issue(z, cv, second, lba2, L, (uint16_t)(qx_tag(cv) | QX_TAG_SECONDARY));
                if (rc) return rc;
            }
            int32_t rc = qx_issue(z, cv, pd, cv->pl, L, qx_tag(cv));
            if (rc) return rc;
        } else {
            if (cv->ep < cv->tp) {
                qx_printk_level(
                    "qx_ioremap: *** error, trim attempt to remap tpage that is out of range: t=%d end=%Xh "
                    "current=%Xh\n",
                    (int)td->num, cv->ep, cv->tp);
            } else if (pd->media == QX_MEDIA_SSD) {
                if (second) {
                    uint64_t lba2 = qx_member_lba(vd, second, 1, P, cv->dp, off);
                    int32_t rc = qx_issue(z, cv, second, lba2, L, QX_TAG_TRIM);
                    if (rc) return rc;
                }
                int32_t rc = qx_issue(z, cv, pd, cv->pl, L, QX_TAG_TRIM);
                if (rc) return rc;
            }
        }
    }
    cv->va += L;
    cv->ta += L;
    cv->pcnt++;
    return 0;
}

// A read chunk of L bytes: a piece on the member, or a copy from a RAM tier device's buffer.
static int32_t qx_ioremap_read_chunk(zid* z, curvmap* cv, pdisk* pd, uint64_t L) {
    cv->cl = L;
    if (pd) {
        int32_t rc = qx_issue(z, cv, pd, cv->pl, L, qx_tag(cv));
        if (rc) return rc;
    } else {
        vdisk* vd = &z->vdisks[cv->vd];
        if (!vd->ram_buf || cv->va + L > vd->maxaddr ||
            qx_bio_set_buffer(cv->req, vd->ram_buf + cv->va, cv->vl, (uint32_t)L, (uint32_t)(cv->sz - cv->nleft)) != 0)
            return QX_ERROR_INVALID;
    }
    cv->va += L;
    cv->ta += L;
    cv->pcnt++;
    return 0;
}

// One chunk of the request: its length, its pieces, its accounting and the step of the mapping to the
// next chunk. 0, or the error the request ends with; the caller releases the request.
static int32_t qx_ioremap_one_chunk(zid* z, tdisk* td, curvmap* cv) {
    if (cv->vd >= QX_MAX_VDISKS) {
        qx_printk_level("qx_ioremap: *** error, vdev %d out of range\n", (int)cv->vd);
        return QX_ERROR_INVALID;
    }
    if (cv->pd >= QX_MAX_PDISKS && cv->pd != QX_PD_RAM) {
        qx_printk_level("qx_ioremap: *** error, pdev %d vdev %d out of range\n", (int)cv->pd, (int)cv->vd);
        return QX_ERROR_INVALID;
    }
    cv->cp = 1;
    cv->rc = 0;
    uint64_t L = remap_io_inc_contig_page(z, td, cv);
    if (cv->rc < 0 && L == 0) return cv->rc;
    pdisk* pd = cv->pd == QX_PD_RAM ? nullptr : &z->pdisks[cv->pd];
    if (pd && cv->rw != QX_RW_TRIM && pd->max_transfer_size && L > pd->max_transfer_size) L = pd->max_transfer_size;
    // Pages the piece covers, for the accounting (a concatenated drive's chunks run across pages).
    cv->cp = qx_pages_spanned(cv, L);
    // Bytes left that no chunk can take: part of the request would stay unmapped.
    if (L == 0) return QX_ERROR_INVALID;
    QX_ASSERT(L <= cv->nleft);  // a chunk never reaches past the request's end
    if (cv->rw == QX_RW_READ) {
        int32_t rc = qx_ioremap_read_chunk(z, cv, pd, L);
        if (rc) return rc;
    } else {
        cv->wl = L;
        int32_t rc = qx_ioremap_write_chunk(z, td, cv);
        if (rc) return rc == QX_ERROR_METADATA_GUARD || rc == QX_ERROR_RAM_WRITE ? rc : QX_ERROR_BUSY;
    }
    if (td->page_look_ahead)
        update_cnt(td, cv);
    else
        qx_io_count_access(td, cv, cv->tp);
    cv->nleft = cv->nleft > L ? cv->nleft - L : 0;
    if (update_vmap(z, cv, cv->rw) != 0) {
        if (cv->rw == QX_RW_READ)
            qx_printk_level("qx_ioremap: *** error, bad update map call t=%d\n", (int)td->num);
        else
            qx_printk_level("qx_ioremap: *** error bad update vmap call\n");
        return QX_ERROR_INVALID;
    }
    return 0;
}

static int32_t qx_ioremap_chunks(zid* z, tdisk* td, curvmap* cv) {
    if (int32_t taken = qx_ioremap_take_hrefs(td, cv->sp, cv->ep); taken != 0) {
        qx_ioremap_abort(td, cv, false);
        return taken;
    }
    if (init_vmap(z, cv, td) != 0) {
        qx_printk_level("qx_ioremap: *** error init vmap\n");
        qx_ioremap_abort(td, cv, true);
        return QX_ERROR_INVALID;
    }
    cv->nleft = cv->sz;
    if (cv->rw == QX_RW_VERIFY) return 0;
    for (uint32_t chunks = 0; cv->nleft; chunks++) {
        int32_t rc = qx_ioremap_one_chunk(z, td, cv);
        if (rc == 0 && chunks > QX_REMAP_MAX_CHUNKS) rc = QX_ERROR_INVALID;
        if (rc) {
            qx_ioremap_abort(td, cv, true);
            return rc;
        }
    }
    return 0;
}

// ---- coalescing trim of a drive whose fast tier is striped ----------------------------------------

static int32_t qx_ioremap_issue_mirror(zid* z, curvmap* cv, vdisk* vd, uint32_t slot, uint64_t lba,
                                       uint64_t sectors) {
    pdisk* pd = qx_member(z, vd, slot);
    if (!pd) return QX_ERROR_INVALID;
    uint64_t bytes = sectors << pd->addr_shift;
    if (vd->mode == QX_VD_MIRROR) {
        pdisk* second = qx_member(z, vd, 1);
        if (second) {
            uint64_t lba2 = vd->disk_base[1] + (lba - vd->disk_base[slot]);
            int32_t rc = qx_issue(z, cv, second, lba2, bytes, QX_TAG_TRIM);
            if (rc) return rc;
        }
    }
    int32_t rc = qx_issue(z, cv, pd, lba, bytes, QX_TAG_TRIM);
    if (rc) return rc;
    cv->vl += sectors;
    cv->va += bytes;
    cv->ta += bytes;
    cv->pcnt++;
    return 0;
}

int32_t qx_ioremap_trim(tdisk* td, curvmap* cv, uint32_t rw) {
    (void)rw;
    zid* z = qx_global_zid;
    if (int32_t taken = qx_ioremap_take_hrefs(td, cv->sp, cv->ep); taken != 0) {
        qx_ioremap_abort(td, cv, false);
        return taken;
    }
    if (qx_tdisk_gone(z, td)) {
        qx_ioremap_abort(td, cv, true);
        return -1;
    }
    cv->ta = cv->tl * td->sector_size;
    cv->tp = qx_lba_to_tpage(td, cv->tl);
    cv->tpo = (uint32_t)(cv->tl - (uint64_t)td->pagesize * cv->tp);
    cv->nleft = cv->sz;
    uint64_t S = cv->sz / td->sector_size;
    uint64_t last_used = cv->n > 1 ? S - (uint64_t)td->pagesize * cv->ep + cv->tl : S + cv->tpo;
    for (uint32_t tier = 0; tier < 2; tier++) {
        if (td->vdiskmap[tier] >= QX_MAX_VDISKS) continue;
        vdisk* vd = &z->vdisks[td->vdiskmap[tier]];
        if (vd->media != QX_MEDIA_SSD) continue;
        uint64_t P = (uint64_t)td->pagesize << vd->lba_shift;
        uint32_t members = vd->nump > QX_MAX_VDISK_MEMBERS ? QX_MAX_VDISK_MEMBERS : vd->nump;
        for (uint32_t m = 0; m < members; m++) {
            pdisk* pd = qx_member(z, vd, m);
            if (!pd) {
                qx_ioremap_abort(td, cv, true);
                return QX_ERROR_INVALID;
            }
            bool open = false;
            uint64_t run_lba = 0, run_len = 0;
            for (uint32_t p = cv->sp; p <= cv->ep; p++) {
                if (qx_tpage_get_tier(td, p) != (int32_t)tier) continue;
                uint32_t vp = qx_tpage_get_vpage(td, p);
                uint32_t slot, dp;
                if (vp >= td->maxpages || !qx_vd_locate(z, vd, vp, &slot, &dp)) continue;
                if (slot != m) continue;
                uint64_t from = p == cv->sp ? cv->tpo : 0;
                uint64_t to = p == cv->ep ? last_used : td->pagesize;
                if (to <= from) continue;
                uint64_t lba = qx_member_lba(vd, pd, slot, P, dp, from << vd->lba_shift);
                uint64_t len = ((to - from) << vd->lba_shift) << pd->lba_shift;
                if (open && run_lba + run_len == lba) {
                    run_len += len;
                    continue;
                }
                if (open) {
                    int32_t rc = qx_ioremap_issue_mirror(z, cv, vd, m, run_lba, run_len);
                    if (rc) {
                        qx_ioremap_abort(td, cv, true);
                        return rc == QX_ERROR_METADATA_GUARD ? rc : QX_ERROR_BUSY;
                    }
                }
                open = true;
                run_lba = lba;
                run_len = len;
            }
            if (open) {
                int32_t rc = qx_ioremap_issue_mirror(z, cv, vd, m, run_lba, run_len);
                if (rc) {
                    qx_ioremap_abort(td, cv, true);
                    return rc == QX_ERROR_METADATA_GUARD ? rc : QX_ERROR_BUSY;
                }
            }
        }
    }
    return 0;
}

// ---- a tier device shown as its own LUN --------------------------------------------------------

static pdisk* qx_vdisk_lun_map(zid* z, vdisk* vd, curvmap* cv, uint32_t* slot_out) {
    uint64_t P = vd->pagesize;
    if (P == 0) return nullptr;
    uint64_t tl = cv->ta >> vd->addr_shift;
    cv->tl = tl;
    cv->tp = (uint32_t)(tl / P);
    cv->tpo = (uint32_t)(tl - P * cv->tp);
    cv->vd = vd->num;
    cv->vl = P * vd->first_page + tl;
    cv->va = cv->vl << vd->addr_shift;
    cv->vp = (uint32_t)(cv->vl / P);
    cv->veop = (P * (cv->vp + 1)) << vd->addr_shift;
    uint32_t slot, dp;
    if (!qx_vd_locate(z, vd, cv->vp, &slot, &dp)) {
        cv->dp = 0xFFFFFFFFu;
        cv->pl = cv->pa = cv->pmax = 0;
        cv->pd = QX_NONE;
        return nullptr;
    }
    pdisk* pd = qx_member(z, vd, slot);
    if (!pd) {
        cv->pd = QX_NONE;
        return nullptr;
    }
    cv->pn = (uint8_t)slot;
    cv->pd = pd->num;
    cv->pr = pd->ref;
    cv->dp = dp;
    cv->pmax = pd->raw_size << pd->addr_shift;
    cv->pl = qx_member_lba(vd, pd, slot, P, dp, cv->tpo);
    cv->pa = cv->pl << pd->addr_shift;
    if (slot_out) *slot_out = slot;
    return pd;
}

pdisk* qx_init_vdisk_vmap(vdisk* vd, curvmap* cv) { return qx_vdisk_lun_map(qx_global_zid, vd, cv, nullptr); }

static bool qx_in_partition(vdisk* vd, uint32_t slot, uint64_t lba, uint64_t sectors) {
    uint64_t base = vd->disk_base[slot];
    return lba >= base && lba + sectors <= base + vd->disk_size[slot];
}

// A trim of QX_TRIM_COALESCE_PAGES or more pages of a striped tier device: one trim per solid-state
// member covering the pages of the range it holds.
static int32_t qx_ioremap_vdisk_trim_stripe(zid* z, vdisk* vd, curvmap* cv, uint64_t sectors) {
    uint64_t P = vd->pagesize;
    uint64_t end_vl = cv->vl + sectors;  // exclusive, device sectors
    uint32_t members = vd->nump > QX_MAX_VDISK_MEMBERS ? QX_MAX_VDISK_MEMBERS : vd->nump;
    for (uint32_t m = 0; m < members; m++) {
        pdisk* mp = qx_member(z, vd, m);
        if (!mp || mp->media != QX_MEDIA_SSD) continue;
        uint64_t first = 0, last = 0;
        bool any = false;
        for (uint32_t p = cv->sp; p <= cv->ep; p++) {
            if (p % vd->nump != m) continue;
            if (!any) first = p;
            last = p;
            any = true;
        }
        if (!any) continue;
        uint64_t from = first == cv->sp ? cv->tpo : 0;
        uint64_t last_end = (uint64_t)last == cv->ep ? end_vl - P * last : P;
        uint64_t start = qx_member_lba(vd, mp, m, P, first / vd->nump, from);
        uint64_t stop = qx_member_lba(vd, mp, m, P, last / vd->nump, last_end);
        // Bounded by the member's own partition, not its raw size: past it lie other partitions
        // and the member's metadata.
        if (stop > vd->disk_base[m] + vd->disk_size[m] || stop > mp->raw_size) {
            qx_printk_level("qx_ioremap: *** error, trim request out of range: plba=%llX req=%llX size=%llX\n",
                            (unsigned long long)start, (unsigned long long)(stop - start),
                            (unsigned long long)(vd->disk_base[m] + vd->disk_size[m]));
            continue;
        }
        if (qx_issue(z, cv, mp, start, (stop - start) << mp->addr_shift, QX_TAG_TRIM) != 0) return QX_ERROR_BUSY;
    }
    return 0;
}

// Stripe and concatenation: chunk by chunk, each within its member's partition.
static int32_t qx_ioremap_vdisk_chunks(zid* z, vdisk* vd, curvmap* cv, pdisk* pd, uint32_t slot) {
    for (uint32_t guard = 0; cv->nleft; guard++) {
        uint64_t L = cv->nleft;
        if (cv->veop > cv->va && L > cv->veop - cv->va) L = cv->veop - cv->va;
        if (z->default_max_transfer_size && L > z->default_max_transfer_size) L = z->default_max_transfer_size;
        uint64_t secs = (L + (1ull << vd->addr_shift) - 1) >> vd->addr_shift;
        if (L == 0 || !qx_in_partition(vd, slot, cv->pl, secs) || cv->pa >= cv->pmax) return QX_ERROR_NODEV;
        if (cv->rw != QX_RW_TRIM) {
            if (qx_issue(z, cv, pd, cv->pl, L, 0) != 0) return QX_ERROR_BUSY;
        } else if (pd->media == QX_MEDIA_SSD) {
            if (qx_issue(z, cv, pd, cv->pl, L, QX_TAG_TRIM) != 0) return QX_ERROR_BUSY;
        }
        cv->pcnt++;
        cv->nleft -= L;
        cv->ta += L;
        if (!cv->nleft) break;
        pd = qx_vdisk_lun_map(z, vd, cv, &slot);
        if (!pd || guard > QX_REMAP_MAX_CHUNKS) return QX_ERROR_NODEV;
    }
    return 0;
}

// A RAM tier device: reads from its buffer; trims and verifies have nothing to do.
static int32_t qx_ioremap_vdisk_ram(vdisk* vd, curvmap* cv, void* request, uint32_t rw, uint64_t lba, uint32_t bytes) {
    uint64_t at = cv->ta;
    if (rw == QX_RW_TRIM || rw == QX_RW_VERIFY) return 0;
    if (rw != QX_RW_READ) return QX_ERROR_RAM_WRITE;
    if (!vd->ram_buf || at + bytes > vd->maxaddr) return QX_ERROR_NODEV;
    return qx_bio_set_buffer(request, vd->ram_buf + at, lba, bytes, 0) == 0 ? 0 : QX_ERROR_NODEV;
}

int32_t qx_ioremap_vdisk(zid* z, vdisk* vd, void* request, uint32_t rw, uint64_t lba, uint32_t bytes) {
    curvmap cvs;
    curvmap* cv = &cvs;
    memset(cv, 0, sizeof *cv);
    cv->vd = cv->pd = QX_NONE;
    cv->sz = bytes;
    cv->rw = (uint8_t)rw;
    cv->req = request;
    cv->ta = lba << vd->addr_shift;
    cv->nleft = bytes;
    if (vd->mode == QX_VD_RAM || vd->mode == QX_VD_RAM237) return qx_ioremap_vdisk_ram(vd, cv, request, rw, lba, bytes);
    if (vd->mode != QX_VD_STRIPE && vd->mode != QX_VD_SINGLE && vd->mode != QX_VD_LINEAR) {
        qx_printk_level("qx_io: *** error, direct IO access vdisk mode %d not supported\n", (int)vd->mode);
        return QX_ERROR_NODEV;
    }
    uint32_t slot = 0;
    pdisk* pd = qx_vdisk_lun_map(z, vd, cv, &slot);
    if (!pd) return QX_ERROR_NODEV;
    if (cv->pa + cv->sz > cv->pmax) {
        qx_printk_level(
            "qx_ioremap: *** error, v=%u out of range pdisk[%d] offset %llXh size=%Xh request maxsize=%llXh...\n",
            (unsigned)vd->num, (int)pd->num, (unsigned long long)cv->pa, (unsigned)cv->sz,
            (unsigned long long)cv->pmax);
        return QX_ERROR_NODEV;
    }
    uint64_t P = vd->pagesize;
    uint64_t sectors = (bytes + (1ull << vd->addr_shift) - 1) >> vd->addr_shift;
    cv->sp = (uint32_t)(cv->vl / P);
    cv->ep = (uint32_t)((cv->vl + sectors - 1) / P);
    cv->n = cv->ep - cv->sp + 1;
    if (vd->mode == QX_VD_SINGLE) {
        if (!qx_in_partition(vd, slot, cv->pl, sectors)) return QX_ERROR_NODEV;
        if (rw == QX_RW_TRIM) {
            if (pd->media != QX_MEDIA_SSD) return 0;
            return qx_issue(z, cv, pd, cv->pl, bytes, QX_TAG_TRIM) == 0 ? 0 : QX_ERROR_BUSY;
        }
        return qx_issue(z, cv, pd, cv->pl, bytes, 0) == 0 ? 0 : QX_ERROR_BUSY;
    }
    if (vd->mode == QX_VD_STRIPE && rw == QX_RW_TRIM && cv->n >= QX_TRIM_COALESCE_PAGES)
        return qx_ioremap_vdisk_trim_stripe(z, vd, cv, sectors);
    return qx_ioremap_vdisk_chunks(z, vd, cv, pd, slot);
}

// ---- the entry points --------------------------------------------------------------------------

static void qx_count_size(tdisk* td, qx_cpu_stats* b, uint32_t rw, uint32_t bytes) {
    static const uint32_t limits[QX_SIZE_CLASSES - 1] = {4096, 8192, 16384, 32768, 65536, 131072, 1048576};
    uint32_t c = QX_SIZE_CLASSES - 1;
    for (uint32_t i = 0; i < QX_SIZE_CLASSES - 1; i++) {
        if (bytes <= limits[i]) {
            c = i;
            break;
        }
    }
    uint32_t w = rw == QX_RW_WRITE ? 1 : 0;
    if (b)
        qx_cs_add32(b, QX_CS_SIZE_HIST + c * 2 + w, 1u);
    else
        qx_stat_add(td->size_hist[c][w], 1u);
}

static void qx_count_trim(tdisk* td, qx_cpu_stats* b) {
    if (b)
        qx_cs_add64(b, QX_CS_TRIMS, 1u);
    else
        qx_stat_add(td->trim_count, 1u);
}

static int32_t qx_remap_member_lun(zid* z, hlun* hl, void* req, uint32_t rw, uint64_t lba, uint32_t bytes) {
    pdisk* pd = static_cast<pdisk*>(hl->dev_ptr);
    if (!pd) return QX_ERROR_NODEV;
    if (z->display_lvl >= 4) qx_printk_level("  %u @disk[%u]: 0x%llx\n", bytes, (unsigned)pd->num, (unsigned long long)lba);
    uint32_t ss = hl->sector_size ? hl->sector_size : QX_DEFAULT_SECTOR_BYTES;
    uint64_t sectors = (bytes + ss - 1) / ss;
    if (pd->ddf_remap && lba < pd->remap_tresh) {
        // Below the threshold the member is shifted by its remap offset; a request straddling the
        // threshold is split there.
        uint64_t below = pd->remap_tresh - lba;
        if (sectors <= below)
            return qx_bio_set_range(req, pd->dev_handle, lba + pd->remap_off, bytes, 0, QX_TAG_TRIM) ? QX_ERROR_BUSY : 0;
        uint32_t first = (uint32_t)(below * ss);
        if (qx_bio_set_range(req, pd->dev_handle, lba + pd->remap_off, first, 0, QX_TAG_TRIM)) return QX_ERROR_BUSY;
        return qx_bio_set_range(req, pd->dev_handle, pd->remap_tresh, bytes - first, first, QX_TAG_TRIM) ? QX_ERROR_BUSY
                                                                                                           : 0;
    }
    (void)rw;
    return qx_bio_set_range(req, pd->dev_handle, lba, bytes, 0, QX_TAG_TRIM) ? QX_ERROR_BUSY : 0;
}

// The checks every request passes before its LUN type is looked at: 0, or the request's error. A request
// that ends beyond its LUN is refused whatever the LUN shows.
static int32_t qx_remap_check_request(zid* z, hlun* hl, uint32_t rw, uint64_t lba, uint32_t bytes) {
    if (!hl) {
        qx_stat_add(z->invalid_lun_call, 1u);
        qx_printk_level("qx_tier: *** error remap_io call hlun is null: rw=%d lba=%llx bytes=%u\n", (int)rw,
                        (unsigned long long)lba, bytes);
        return QX_ERROR_NODEV;
    }
    uint32_t ss = hl->sector_size ? hl->sector_size : QX_DEFAULT_SECTOR_BYTES;
    if (lba >= hl->size) {
        qx_printk_level("qx_tier: *** error remap_io call hlun[%d], type %d, invalid lba %llx size=%llxh ssize=%u\n",
                        (int)hl->lun, (int)hl->type, (unsigned long long)lba, (unsigned long long)hl->size, ss);
        return QX_ERROR_NODEV;
    }
    if (lba + qx_sectors_ceil(bytes, ss) > hl->size) return QX_ERROR_RANGE;
    if (z->lba_watch && lba >= z->lba_watch_start && lba <= z->lba_watch_end)
        qx_printk_level("@@@ZID lba hit [%u] : lun %d %c %llu (0x%llX) => %u\n", qx_get_time(), (int)hl->lun,
                        rw == QX_RW_READ ? 'r' : 'w', (unsigned long long)lba, (unsigned long long)lba, bytes);
    if (rw > QX_RW_TRIM) return QX_ERROR_INVALID;
    return 0;
}

// A drive that is neither online nor degraded, or whose members are gone, takes no request.
static bool qx_remap_tdisk_down(zid* z, tdisk* td) {
    if ((td->status == QX_TD_ONLINE || td->status == QX_TD_DEGRADED) && !qx_tdisk_gone(z, td)) return false;
    uint32_t n = qx_stat_get(td->remap_errors) + 1;
    qx_stat_put(td->remap_errors, n);
    if (n < QX_ERR_LINES)
        qx_printk_level("qx_ioremap: *** error, tDisk[%d] not on line or in failed state\n", (int)td->num);
    else if (n == QX_ERR_LINES)
        qx_printk_level("qx_ioremap: *** error, tDisk[%d] not on line or in failed state - limiting further messages\n",
                        (int)td->num);
    return true;
}

// Pass-through engine: the drive's number is its member's slot and the request goes there unchanged.
static int32_t qx_remap_passthrough(zid* z, tdisk* td, void* request, uint64_t lba, uint32_t bytes) {
    pdisk* pd = td->num < QX_MAX_PDISKS ? &z->pdisks[td->num] : nullptr;
    if (!pd || !pd->dev_handle) return QX_ERROR_NODEV;
    if (td->debug >= 4)
        qx_printk_level("  %u @disk[%u]->vdisk[%d:%u]:0x%llx\n", bytes, (unsigned)pd->num, 0, 0u, (unsigned long long)lba);
    return qx_bio_set_range(request, pd->dev_handle, lba, bytes, 0, QX_TAG_TRIM) ? QX_ERROR_BUSY : 0;
}

// A RAM drive is read only, served from its buffer.
static int32_t qx_remap_ram(tdisk* td, void* request, uint32_t rw, uint64_t lba, uint32_t bytes) {
    if (rw != QX_RW_READ) return QX_ERROR_RAM_WRITE;
    uint64_t at = lba * td->sector_size;
    if (!td->ram_buf || at + bytes > td->maxaddr) return QX_ERROR_RANGE;
    if (td->debug >= 4) qx_printk_level("  %u @ramdisk[%u] 0x%llx\n", bytes, (unsigned)td->num, (unsigned long long)lba);
    return qx_bio_set_buffer(request, td->ram_buf + at, lba, bytes, 0) ? QX_ERROR_NODEV : 0;
}

// Cleared in word stores: for a record this size the compiler's memset is a string store, whose start-up
// alone is a sizeable share of a 4 KiB read's remap.
static void qx_curvmap_clear(curvmap* cv) {
    constexpr size_t kWord = sizeof(uint64_t);
    static_assert(sizeof(curvmap) % kWord == 0, "the record is cleared in whole words");
    unsigned char* bytes = reinterpret_cast<unsigned char*>(cv);
#pragma GCC unroll 32
    for (size_t at = 0; at < sizeof(curvmap); at += kWord) memset(bytes + at, 0, kWord);
}

// The mapping record of a request: its place in the drive and the tpages it spans.
// `ss` is the drive's sector size as the caller read it once (never 0).
static void qx_remap_start_curvmap(tdisk* td, curvmap* cv, void* request, uint32_t rw, uint64_t lba, uint32_t bytes,
                                   uint32_t ss) {
    QX_ASSERT(ss != 0);
    qx_curvmap_clear(cv);
    cv->sz = bytes;
    cv->tl = lba;
    cv->ta = lba * ss;
    cv->pbytes = (uint64_t)td->pagesize * ss;
    cv->req = request;
    cv->rw = (uint8_t)rw;
    cv->td = td->num;
    cv->cp = 1;
    cv->vd = cv->pd = QX_NONE;
    uint64_t sectors = qx_sectors_ceil(bytes, ss);
    cv->sp = qx_lba_to_tpage(td, lba);
    cv->ep = qx_lba_to_tpage(td, lba + sectors - 1);
    cv->n = cv->ep - cv->sp + 1;
}

// A write or trim: refused busy when its pages are out of bounds or one of them is being exchanged;
// otherwise counted in host_write_active. 0 or QX_ERROR_BUSY.
static int32_t qx_remap_enter_write(tdisk* td, qx_cpu_stats* b, curvmap* cv, uint64_t lba, uint32_t bytes) {
    if (cv->n > td->pages || cv->ep < cv->sp) {
        qx_printk_level("qx_ioremap: *** error, bad page params: t=%d tlba=%llXh size=%llu io_nump=%Xh tpages=%Xh "
                        "io_stpage=%Xh\n",
                        (int)td->num, (unsigned long long)lba, (unsigned long long)bytes, cv->n, td->pages, cv->sp);
        qx_stat_add(td->wr_busy, 1u);
        return QX_ERROR_BUSY;
    }
    if (qx_atomic_read(&td->active)) {
        uint32_t ma = qx_stat_get(td->ma_promote_page), la = qx_stat_get(td->la_promote_page),
                 ct = qx_stat_get(td->ct_promote_page);
        uint32_t hits = 0;
        for (uint32_t p = cv->sp; p <= cv->ep && p < td->pages; p++) {
            if (p == ma || p == la || p == ct) hits++;
        }
        if (hits) {
            qx_stat_add(td->wr_busy, 1u);
            if (td->debug >= 4)
                qx_printk_level("qx_remapio: *WR Busy* t=%d hit=%d pactive=%d, ma_buf=%d, map=%x, la_buf=%d, "
                                "lap=%x, ctap=%x\n",
                                (int)td->num, (int)hits, (int)qx_atomic_read(&td->active), 0, ma, 0, la, ct);
            return QX_ERROR_BUSY;
        }
    }
    qx_cpustat_enter_block(td, b, QX_RW_WRITE);
    return 0;
}

// Counted first, fence read second: a teardown that raised the fence and then saw the counts at 0 can
// never meet this request in its tables. False: the fence is up, the request left again, refused busy.
static bool qx_remap_past_fence(tdisk* td, uint32_t rw) {
    if (!qx_atomic_read(&td->io_fence)) return true;  // the tables stay while this request is counted
    qx_cpustat_leave(td, rw);
    qx_stat_add(rw == QX_RW_READ ? td->rd_busy : td->wr_busy, 1u);
    return false;
}

int32_t qx_remap_io(hlun* hl, void* request, uint32_t rw, uint64_t lba, uint32_t bytes) {
    zid* z = qx_global_zid;
    if (!z) return QX_ERROR_NOROOT;
    if (z->minimal_mode) {
        // The dump stack's drive maps through page-map windows; its LUN's sector size is the drive's.
        const uint32_t ss = hl && hl->sector_size ? hl->sector_size : QX_DEFAULT_SECTOR_BYTES;
        if (bytes % ss) return QX_ERROR_NODEV;
        return qx_skel_io(hl, request, rw, lba, bytes / ss);
    }
    int32_t rc = qx_remap_check_request(z, hl, rw, lba, bytes);
    if (rc) return rc;
    // A zero-length request touches nothing and succeeds.
    if (bytes == 0) return 0;
    switch (hl->type) {
    case QX_LUN_VDISK: {
        vdisk* vd = static_cast<vdisk*>(hl->dev_ptr);
        if (!vd) {
            qx_printk_level("qx_ioremap: *** error, hlun %d mapped to NULL vdisk pointer\n", (int)hl->lun);
            return QX_ERROR_NODEV;
        }
        return qx_ioremap_vdisk(z, vd, request, rw, lba, bytes);
    }
    case QX_LUN_PDISK:
        return qx_remap_member_lun(z, hl, request, rw, lba, bytes);
    case QX_LUN_TDISK:
    case QX_LUN_RAM:
        break;
    default:
        qx_printk_level("remap_io: Error, invalid hlun type %d\n", (int)hl->type);
        return QX_ERROR_NODEV;
    }
    tdisk* td = static_cast<tdisk*>(hl->dev_ptr);
    if (!td || qx_err_invalid_tdisk(td) || qx_remap_tdisk_down(z, td)) return QX_ERROR_NODEV;
    // Pass-through and RAM drives have no page map: dispatched before the page-map check.
    if (z->mode == QX_ENGINE_PASSTHROUGH) return qx_remap_passthrough(z, td, request, lba, bytes);
    if (td->mode == QX_MODE_RAM) return qx_remap_ram(td, request, rw, lba, bytes);
    if (td->vmap_numregions == 0 || td->vmap_numpages_per_region == 0) {
        if (qx_remap_err(td)) qx_printk_level("qx_ioremap: *** error, tDisk[%d] vmap not initialized\n", (int)td->num);
        return QX_ERROR_NODEV;
    }
    // Until the request is counted and past the fence, a teardown may clear the drive's geometry under it:
    // the sector size is read once, and a cleared one is the fence's refusal come early.
    const uint32_t ss = qx_stat_get(td->sector_size);
    if (ss == 0) {
        qx_stat_add(rw == QX_RW_READ ? td->rd_busy : td->wr_busy, 1u);
        return QX_ERROR_BUSY;
    }
    qx_cpu_stats* b = qx_cpustat_block(td);
    if (rw == QX_RW_READ || rw == QX_RW_WRITE)
        qx_count_size(td, b, rw, bytes);
    else if (rw == QX_RW_TRIM)
        qx_count_trim(td, b);
    // A read in range is counted and past the fence before its mapping record is built: the line of its
    // page record, mostly held by another processor, is on its way while the record is filled.
    bool entered = false;
    if (rw == QX_RW_READ && lba * ss + bytes <= td->maxaddr) {
        qx_cpustat_enter_block(td, b, QX_RW_READ);
        if (!qx_remap_past_fence(td, rw)) return QX_ERROR_BUSY;
        qx_tpage_prefetch(td, qx_lba_to_tpage(td, lba), rw);
        entered = true;
    }
    curvmap cvs;
    curvmap* cv = &cvs;
    qx_remap_start_curvmap(td, cv, request, rw, lba, bytes, ss);
    cv->cs = b;
    if (cv->ta + bytes > td->maxaddr) {
        qx_printk_level("*** qx_tier: hostrq out of range, wants tdisk[%d] address %llxh, size=%llu but limit=%llxh\n",
                        (int)td->num, (unsigned long long)cv->ta, (unsigned long long)bytes,
                        (unsigned long long)td->maxaddr);
        return QX_ERROR_RANGE;
    }
    QX_ASSERT(cv->sp <= cv->ep);  // a request of one byte or more spans at least its first page
    if (!entered) {
        if (rw == QX_RW_WRITE || rw == QX_RW_TRIM) {
            rc = qx_remap_enter_write(td, b, cv, lba, bytes);
            if (rc) return rc;
        }
        if (!qx_remap_past_fence(td, rw)) return QX_ERROR_BUSY;
        qx_tpage_prefetch(td, cv->sp, rw);
    }
    if (rw == QX_RW_TRIM && td->sub_mode[0] == QX_VD_STRIPE) return qx_ioremap_trim(td, cv, rw);
    rc = qx_ioremap_chunks(z, td, cv);
    if (rc == QX_ERROR_BUSY) qx_stat_add(rw == QX_RW_READ ? td->rd_busy : td->wr_busy, 1u);
    return rc;
}

void qx_remap_io_end(hlun* hl, void* request, uint32_t rw, uint64_t lba, uint32_t bytes) {
    (void)request;
    zid* z = qx_global_zid;
    if (!z) return;
    if (z->minimal_mode) return;  // minimal mode takes no page references
    if (!hl) {
        qx_stat_add(z->invalid_lun_call, 1u);
        return;
    }
    if (hl->type != QX_LUN_TDISK) return;
    tdisk* td = static_cast<tdisk*>(hl->dev_ptr);
    if (!td || td->num >= QX_MAX_TDISKS) return;
    if ((td->status != QX_TD_ONLINE && td->status != QX_TD_DEGRADED) || qx_tdisk_gone(z, td))
        qx_printk_level("*** qx_tier: tDisk[%d] not on line or in failed state\n", (int)td->num);
    if (lba >= hl->size) {
        qx_printk_level("*** qx_tier: bad remap_io call hlun[%d], type %d, invalid lba %llx\n", (int)hl->lun,
                        (int)hl->type, (unsigned long long)lba);
        return;
    }
    // Nothing was taken for these: no page map, or nothing to map.
    if (z->mode == QX_ENGINE_PASSTHROUGH || td->mode == QX_MODE_RAM || bytes == 0 || rw > QX_RW_TRIM) return;
    uint32_t ss = td->sector_size ? td->sector_size : QX_DEFAULT_SECTOR_BYTES;
    uint64_t sectors = qx_sectors_ceil(bytes, ss);
    uint32_t sp = qx_lba_to_tpage(td, lba);
    uint32_t ep = qx_lba_to_tpage(td, lba + sectors - 1);
    if (td->debug >= 4)
        qx_printk_level("~~~EIO[%d]: rw=%d t=%d tl=0x%llx ta=0x%llx tp=0x%lx sz=%u\n", (int)hl->lun, (int)rw,
                        (int)td->num, (unsigned long long)lba, (unsigned long long)(lba * ss), (unsigned long)sp, bytes);
    qx_ioremap_drop_hrefs(td, sp, ep);
    qx_cpustat_leave(td, rw);
}

// A member's flush; QX_ERROR_NODEV when it failed, so that no flush answers done for data still in a cache.
static int32_t qx_sync_member(pdisk* pd) {
    return pd && pd->dev_handle && qx_wrap_sync_pdisk(pd->dev_handle) != 0 ? QX_ERROR_NODEV : 0;
}

static int32_t qx_sync_vdisk(zid* z, vdisk* vd) {
    int32_t rc = 0;
    for (uint32_t m = 0; m < vd->nump && m < QX_MAX_VDISK_MEMBERS; m++) {
        int32_t f = qx_sync_member(qx_member(z, vd, m));
        rc = rc != 0 ? rc : f;
    }
    return rc;
}

int32_t be_sync(hlun* hl) {
    zid* z = qx_global_zid;
    if (!z) return QX_ERROR_NOROOT;
    if (z->minimal_mode) {
        int32_t rc = 0;
        for (uint32_t p = 0; p < 2 && z->pdisks; p++) {
            int32_t f = qx_sync_member(&z->pdisks[p]);
            rc = rc != 0 ? rc : f;
        }
        return rc;
    }
    if (!hl) {
        qx_stat_add(z->invalid_lun_call, 1u);
        return 0;
    }
    switch (hl->type) {
    case QX_LUN_TDISK:
    case QX_LUN_RAM: {
        tdisk* td = static_cast<tdisk*>(hl->dev_ptr);
        if (!td || qx_err_invalid_tdisk(td)) return QX_ERROR_NODEV;
        if ((td->status != QX_TD_ONLINE && td->status != QX_TD_DEGRADED) || qx_tdisk_gone(z, td)) {
            qx_printk_level("*** qx_tier: tDisk[%d] not on line or in failed state\n", (int)td->num);
            return QX_ERROR_NODEV;
        }
        if (z->mode == QX_ENGINE_PASSTHROUGH) return qx_sync_member(&z->pdisks[td->num]);
        int32_t rc = 0;
        for (uint32_t t = 0; t < 2; t++) {
            vdisk* vd = qx_get_tier_vdisk_ptr(z, td, t);
            if (!vd || vd->mode == QX_VD_RAM || vd->mode == QX_VD_RAM237) continue;
            if (td->debug >= 4) qx_printk_level("EIO[%d]-Sync: vdisk %d (%d)\n", (int)hl->lun, (int)vd->num, (int)t);
            int32_t f = qx_sync_vdisk(z, vd);
            rc = rc != 0 ? rc : f;
        }
        if (td->debug >= 4) qx_printk_level("EIO-sync [%u]\n", qx_get_time());
        return rc;
    }
    case QX_LUN_VDISK: {
        vdisk* vd = static_cast<vdisk*>(hl->dev_ptr);
        if (!vd) return QX_ERROR_NODEV;
        int32_t rc = 0;
        for (uint32_t m = 0; m < vd->nump && m < QX_MAX_VDISK_MEMBERS; m++) {
            pdisk* pd = qx_member(z, vd, m);
            if (!pd) {
                qx_printk_level("qx_ddf: *** bad pdisk num %d for vdisk num %d\n", (int)m, (int)vd->num);
                return QX_ERROR_NODEV;
            }
            int32_t f = qx_sync_member(pd);
            rc = rc != 0 ? rc : f;
        }
        return rc;
    }
    case QX_LUN_PDISK:
        return qx_sync_member(static_cast<pdisk*>(hl->dev_ptr));
    default:
        qx_printk_level("be_sync: Error, invalid hlun type %d\n", (int)hl->type);
        return QX_ERROR_NOROOT;
    }
}

// ---- member command counters (diagnostics) -------------------------------------------------------

void qx_count_pdisk_command(void* device, uint32_t code, uint32_t kind) {
    zid* z = qx_global_zid;
    if (!z || !z->pdisks || !device) return;
    for (uint32_t p = 0; p < QX_MAX_PDISKS; p++) {
        pdisk* pd = &z->pdisks[p];
        if (pd->dev_handle != device) continue;
        int32_t k = kind == 0 ? 0 : kind == 1 ? 1 : kind == 3 ? 2 : -1;
        qx_stat_add(pd->cmd_events, 1u);
        if (code == 6) {
            qx_stat_add(pd->cmd_code6, 1u);
            if (k >= 0) qx_stat_add(pd->cmd_code6_kind[k], 1u);
        } else if (code == 13) {
            qx_stat_add(pd->cmd_code13, 1u);
        } else if (code == 30) {
            qx_stat_add(pd->cmd_code30, 1u);
        } else if (code == 77) {
            qx_stat_add(pd->cmd_code77, 1u);
            if (k >= 0) qx_stat_add(pd->cmd_code77_kind[k], 1u);
        }
        return;
    }
}
