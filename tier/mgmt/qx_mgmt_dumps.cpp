// Dumps of engine state that the engine and the configuration code print through, and the small
// return-log helpers of the reports.
#include <cstdio>

#include "qx_engine.h"
#include "qx_mgmt.h"

void qx_syslog_curvmap(const curvmap* cv) {
    if (!cv) {
        qx_printk_level("*** error - invalid curvmap pointer %p trying to dump vmap\n", (const void*)cv);
        return;
    }
    qx_printk_level("Pagemap (curvmap) dump\n");
    qx_printk_level("  sz=%llu tl=%llx ta=%llx tp=%x tpo=%x pbytes=%llu\n", (unsigned long long)cv->sz,
                    (unsigned long long)cv->tl, (unsigned long long)cv->ta, cv->tp, cv->tpo,
                    (unsigned long long)cv->pbytes);
    qx_printk_level("  vl=%llx va=%llx vp=%x pr=%x pl=%llx pa=%llx pmax=%llx dp=%x\n", (unsigned long long)cv->vl,
                    (unsigned long long)cv->va, cv->vp, cv->pr, (unsigned long long)cv->pl,
                    (unsigned long long)cv->pa, (unsigned long long)cv->pmax, cv->dp);
    qx_printk_level("  psz=%llx vmax=%llx veop=%llx cl=%llu wl=%llu nleft=%llu rc=%d cp=%u n=%u sp=%x ep=%x\n",
                    (unsigned long long)cv->psz, (unsigned long long)cv->vmax, (unsigned long long)cv->veop,
                    (unsigned long long)cv->cl, (unsigned long long)cv->wl, (unsigned long long)cv->nleft,
                    (int)cv->rc, cv->cp, cv->n, cv->sp, cv->ep);
    qx_printk_level("  rw=%u td=%u curtier=%u vd=%u pd=%u pn=%u xcross=%u pcnt=%u\n", cv->rw, cv->td, cv->curtier,
                    cv->vd, cv->pd, cv->pn, cv->xcross, cv->pcnt);
}

void qx_syslog_zid_errors(zid* z) {
    if (!z) return;
    uint32_t n = z->errors + z->ddf_read + z->ddf_write + z->vmap + z->mem + z->mismatch;
    if (!n) return;
    qx_printk_level("qx_tier: *** %d zid error%s ddf_rd=%d ddf_wr=%d vmap=%d mem=%d mismatch=%d\n", (int)z->errors,
                    z->errors == 1 ? "" : "s", (int)z->ddf_read, (int)z->ddf_write, (int)z->vmap, (int)z->mem,
                    (int)z->mismatch);
}

// Filled in with the state dumps.
void qx_syslog_hex_dump(const char* title, const uint8_t* buffer, uint32_t sectors) {
    (void)buffer;
    (void)sectors;
    qx_printk_level("%s\n", title);
}

void qx_syslog_tdisk_debug_ext(tdisk* td) { (void)td; }

void qx_syslog_active_vd_entries(const uint8_t* vd_records) { (void)vd_records; }
