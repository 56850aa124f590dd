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

constexpr uint32_t kMaxKeptVdisks = 3;  // both tiers and the device a change takes
constexpr uint32_t kMaxKeptPdisks = kMaxKeptVdisks * QX_MAX_VDISK_MEMBERS;

struct map_entry {
    uint32_t vpage;
    uint32_t tier;
};

}  // namespace

struct qx_shape_kept {
    tdisk* td;
    tdisk shape;
    uint32_t nvds;
    vdisk* vds[kMaxKeptVdisks];
    vdisk vd[kMaxKeptVdisks];
    uint32_t active_vdisk[kMaxKeptVdisks];
    uint32_t npds;
    pdisk* pds[kMaxKeptPdisks];
    pdisk pd[kMaxKeptPdisks];
    uint32_t map_from, map_count;
    map_entry* map;
};

namespace {

void keep_vdisk(zid* z, qx_shape_kept* k, vdisk* vd) {
    if (!vd) return;
    for (uint32_t i = 0; i < k->nvds; i++)
        if (k->vds[i] == vd) return;
    QX_ASSERT(k->nvds < kMaxKeptVdisks);
    k->vds[k->nvds] = vd;
    k->active_vdisk[k->nvds] = z->active_vdisks[vd->num];
    memcpy(&k->vd[k->nvds++], vd, sizeof *vd);
    for (uint32_t m = 0; m < vd->nump && m < QX_MAX_VDISK_MEMBERS; m++) {
        pdisk* pd = qx_get_pdisk_ptr(z, vd, m);
        if (!pd || k->npds >= kMaxKeptPdisks) continue;
        k->pds[k->npds] = pd;
        memcpy(&k->pd[k->npds++], pd, sizeof *pd);
    }
}

bool keep_map(tdisk* td, qx_shape_kept* k, uint32_t from, uint32_t to) {
    k->map_from = from;
    k->map_count = to > from ? to - from : 0;
    if (k->map_count == 0) return true;
    const uint64_t bytes = (uint64_t)k->map_count * sizeof(map_entry);
    if (bytes > UINT32_MAX) return false;
    k->map = static_cast<map_entry*>(qx_wrap_malloc(nullptr, (uint32_t)bytes, QX_MEM_TRACKED, 0));
    if (!k->map) return false;
    for (uint32_t i = 0; i < k->map_count; i++)
        k->map[i] = {qx_tpage_get_vpage(td, from + i), (uint32_t)qx_tpage_get_tier(td, from + i)};
    return true;
}

}  // namespace

qx_shape_kept* qx_keep_shape(zid* z, tdisk* td, vdisk* extra, uint32_t map_from, uint32_t map_to) {
    QX_ASSERT(z && td && map_to <= td->maxpages);
    auto* k = static_cast<qx_shape_kept*>(qx_wrap_malloc(nullptr, sizeof(qx_shape_kept), QX_MEM_TRACKED, 1));
    if (!k) return nullptr;
    k->td = td;
    memcpy(&k->shape, td, sizeof *td);
    for (uint32_t tier = 0; tier < 2; tier++) keep_vdisk(z, k, qx_get_tier_vdisk_ptr(z, td, tier));
    keep_vdisk(z, k, extra);
    if (!keep_map(td, k, map_from, map_to)) {
        qx_printk_level("qx_convert: *** error, no memory to keep tdisk[%d] page map while it changes\n", (int)td->num);
        qx_drop_shape(k);
        return nullptr;
    }
    return k;
}

void qx_put_shape_back(zid* z, qx_shape_kept* k) {
    tdisk* td = k->td;
#define QX_PUT_FIELD(f) memcpy(&td->f, &k->shape.f, sizeof td->f);
    QX_SHAPE_FIELDS(QX_PUT_FIELD)
#undef QX_PUT_FIELD
    for (uint32_t i = 0; i < k->map_count; i++) {
        qx_tpage_set_tier(td, k->map_from + i, k->map[i].tier);
        qx_tpage_set_vpage(td, k->map_from + i, k->map[i].vpage);
    }
    for (uint32_t i = 0; i < k->npds; i++) {
        const uint32_t errors = k->pds[i]->ddf_errors;
        memcpy(k->pds[i], &k->pd[i], sizeof *k->pds[i]);
        k->pds[i]->ddf_errors = errors;
    }
    for (uint32_t i = 0; i < k->nvds; i++) {
        memcpy(k->vds[i], &k->vd[i], sizeof *k->vds[i]);
        z->active_vdisks[k->vds[i]->num] = k->active_vdisk[i];
    }
}

void qx_drop_shape(qx_shape_kept* k) {
    if (!k) return;
    if (k->map) qx_wrap_dealloc(nullptr, k->map);
    qx_wrap_dealloc(nullptr, k);
}
