// A drive's shape kept across a change of it (see qx_shape_keep.h).
#include "qx_shape_keep.h"

#include <cstring>

#include "qx_engine.h"
#include "qx_host.h"
#include "qx_vmap.h"

// The drive's fields a shape change sets; the rest (queues, counters, memory) stay as they are.
#define QX_SHAPE_FIELDS(X)                                                                                        \
    X(mode) X(init) X(status) X(usedsize) X(rawsize) X(maxaddr) X(maxpages) X(pages) X(vsize) X(vpages)          \
    X(free_page_count) X(vdiskmap) X(vdisks_found) X(excluded) X(sub_mode) X(lockedpagesalert) X(numpr)          \
    X(pregion_size) X(pregion_last_size) X(cbase) X(cpages) X(cdev) X(h_dev) X(c_dev) X(h_cpages) X(c_cpages)    \
    X(ct_pages) X(numv) X(nump) X(nump_used) X(slo_detach) X(vpage0_error_flag) X(matp) X(latp) X(mavp) X(lavp) \
    X(ctp) X(cvp) X(hvp) X(ma_promote_page) X(la_promote_page) X(ct_promote_page) X(vdevchk) X(vpagechk)

namespace {

struct map_entry {
    uint32_t vpage;
    uint32_t tier;
};

}  // namespace

// Heap block filled by qx_keep_shape; td and devices.vds point at the live objects, while shape
// and devices hold byte copies of them. map[i] belongs to tier page map_from + i.
struct qx_shape_kept {
    tdisk* td;
    tdisk shape;
    qx_devices_kept devices;
    uint32_t map_from, map_count;
    map_entry* map;
};

// Appends to k, so k->nvds and k->npds must be 0 before the first call, and each call must come
// before its device is edited.
void qx_keep_device(zid* z, vdisk* vd, qx_devices_kept* k) {
    QX_ASSERT(k->nvds < QX_KEPT_DEVICES);
    // The engine's counts are taken once, with the first device.
    if (k->nvds == 0) {
        k->numv = z->numv;
        k->nump_used = z->nump_used;
        k->nump_left = z->nump_left;
    }
    k->vds[k->nvds] = vd;
    k->active_vdisk[k->nvds] = z->active_vdisks[vd->num];
    k->vdisk_found[k->nvds] = z->vdisks_found[vd->num];
    memcpy(&k->vd[k->nvds++], vd, sizeof *vd);
    for (uint32_t m = 0; m < vd->nump && m < QX_MAX_VDISK_MEMBERS; m++) {
        pdisk* pd = qx_get_pdisk_ptr(z, vd, m);
        // Empty slots are skipped and the copies packed, so an index into pds is not a member
        // number.
        if (!pd || k->npds >= QX_KEPT_MEMBERS) continue;
        k->pds[k->npds] = pd;
        memcpy(&k->pd[k->npds++], pd, sizeof *pd);
    }
}

void qx_put_devices_back(zid* z, const qx_devices_kept* k) {
    for (uint32_t i = 0; i < k->npds; i++) {
        pdisk* pd = k->pds[i];
        // The copy of the whole struct would roll these five back, so the live values are carried
        // across it: ddf_errors kept at 0 and now 2 stays 2.
        const uint32_t errors = pd->ddf_errors, held_back = pd->ddf_held_back;
        const uint64_t md_writes = pd->md_wr_ios, md_failed = pd->md_wr_failed, vm_writes = pd->vm_wr_ios;
        memcpy(pd, &k->pd[i], sizeof *pd);
        pd->ddf_errors = errors;
        pd->ddf_held_back = held_back;
        pd->md_wr_ios = md_writes;
        pd->md_wr_failed = md_failed;
        pd->vm_wr_ios = vm_writes;
    }
    for (uint32_t i = 0; i < k->nvds; i++) {
        memcpy(k->vds[i], &k->vd[i], sizeof *k->vds[i]);
        // num is read after the copy, so the slot written is the one qx_keep_device read, even if
        // the change renumbered the device.
        z->active_vdisks[k->vds[i]->num] = k->active_vdisk[i];
        z->vdisks_found[k->vds[i]->num] = k->vdisk_found[i];
    }
    // With no device kept, the counts were never taken and must not overwrite the engine's.
    if (k->nvds == 0) return;
    z->numv = k->numv;
    z->nump_used = k->nump_used;
    z->nump_left = k->nump_left;
}

namespace {

// The range is half open: 100 to 104 keeps pages 100 to 103. An empty or reversed range succeeds
// with no table and without touching td.
bool keep_map(tdisk* td, qx_shape_kept* k, uint32_t from, uint32_t to) {
    k->map_from = from;
    k->map_count = to > from ? to - from : 0;
    if (k->map_count == 0) return true;
    // Multiplied in 64 bits so that the check sees the true size: at 8 bytes an entry, 536870912
    // entries make 2^32 and are refused.
    const uint64_t bytes = (uint64_t)k->map_count * sizeof(map_entry);
    if (bytes > UINT32_MAX) return false;
    k->map = static_cast<map_entry*>(qx_wrap_malloc(nullptr, (uint32_t)bytes, QX_MEM_TRACKED, 0));
    if (!k->map) return false;
    for (uint32_t i = 0; i < k->map_count; i++)
        k->map[i] = {qx_tpage_get_vpage(td, from + i), (uint32_t)qx_tpage_get_tier(td, from + i)};
    return true;
}

}  // namespace

// The caller owns the result and releases it with qx_drop_shape, also after a put back, which
// frees nothing.
qx_shape_kept* qx_keep_shape(zid* z, tdisk* td, vdisk* extra, uint32_t map_from, uint32_t map_to) {
    QX_ASSERT(z && (td || extra) && (td ? map_to <= td->maxpages : map_to == 0));
    auto* k = static_cast<qx_shape_kept*>(qx_wrap_malloc(nullptr, sizeof(qx_shape_kept), QX_MEM_TRACKED, 1));
    if (!k) return nullptr;
    k->td = td;
    if (td) memcpy(&k->shape, td, sizeof *td);
    for (uint32_t tier = 0; td && tier < 2; tier++)
        if (vdisk* vd = qx_get_tier_vdisk_ptr(z, td, tier)) qx_keep_device(z, vd, &k->devices);
    if (extra) qx_keep_device(z, extra, &k->devices);
    if (!keep_map(td, k, map_from, map_to)) {
        // td is set here: only a nonempty range can fail, and the assertion allows one only with a
        // drive.
        qx_printk_level("qx_convert: *** error, no memory to keep tdisk[%d] page map while it changes\n", (int)td->num);
        qx_drop_shape(k);
        return nullptr;
    }
    return k;
}

void qx_put_shape_back(zid* z, qx_shape_kept* k) {
    qx_put_devices_back(z, &k->devices);
    tdisk* td = k->td;
    if (!td) return;
// Copying by sizeof serves scalar and array fields alike.
#define QX_PUT_FIELD(f) memcpy(&td->f, &k->shape.f, sizeof td->f);
    QX_SHAPE_FIELDS(QX_PUT_FIELD)
#undef QX_PUT_FIELD
    for (uint32_t i = 0; i < k->map_count; i++) {
        qx_tpage_set_tier(td, k->map_from + i, k->map[i].tier);
        qx_tpage_set_vpage(td, k->map_from + i, k->map[i].vpage);
    }
}

void qx_drop_shape(qx_shape_kept* k) {
    if (!k) return;
    // Freed first, since k holds the only pointer to it.
    if (k->map) qx_wrap_dealloc(nullptr, k->map);
    qx_wrap_dealloc(nullptr, k);
}
