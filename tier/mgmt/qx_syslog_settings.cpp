// The settings dumps: every field of a member, a tier device, a drive and the engine root written to the
// debug output, by the printers of the return-log settings reports (qx_settings_reports.cpp) in the
// dumps' form; the root's lists are the dump's own.
#include "qx_engine.h"
#include "qx_mgmt.h"
#include "qx_settings_out.h"
#include "qx_syslog_line.h"

namespace {

// The settings of one object to the debug output, or the error line `bad` and the pointer without one.
template <typename T, typename... Slot>
bool dump(T* object, const char* bad, void (*settings)(qx_settings_out&, T*, Slot...), Slot... slot) {
    if (!object) {
        qx_printk_level("%s%p\n", bad, (void*)object);
        return false;
    }
    qx_settings_out out;
    out.debug = true;
    settings(out, object, slot...);
    out.finish();
    return true;
}

// Every host LUN slot: the object behind it, "~~~" for a free one.
void zid_lun_disks(zid* z) {
    qx_syslog_line l;
    l.add("  lun_disks={");
    for (uint32_t i = 0; z->hluns && i < QX_MAX_HLUNS; i++) {
        const hlun& h = z->hluns[i];
        bool free = h.status == QX_NONE;
        switch (free ? QX_LUN_NONE : h.type) {
        case QX_LUN_TDISK: l.add("%d:T%d ", (int)i, (int)h.t); break;
        case QX_LUN_VDISK: l.add("%d:V%d ", (int)i, (int)h.v); break;
        case QX_LUN_PDISK: l.add("%d:D%d ", (int)i, (int)h.p); break;
        default: l.add("%d:~~~ ", (int)i); break;
        }
    }
    l.add("}\n");
    l.flush();
}

}  // namespace

void qx_syslog_pdisk_settings(pdisk* pd, uint32_t n) {
    dump(pd, "*** error - invalid pdisk pointer ", qx_settings_pdisk, n);
}

void qx_syslog_vdisk_settings(vdisk* vd, uint32_t n) {
    dump(vd, "*** error - invalid vdisk pointer ", qx_settings_vdisk, n);
}

void qx_syslog_tdisk_settings(tdisk* td, uint32_t n) {
    dump(td, "*** program error - invalid tdisk pointer ", qx_settings_tdisk, n);
}

// The dump's own lists follow the root's state.
void qx_syslog_zid_settings(zid* z) {
    if (!dump(z, "*** error - invalid ZID pointer ", qx_settings_zid)) return;
    qx_syslog_list("  pd_order={", z->pd_order, QX_MAX_PDISKS, QX_NO_REF, "%d:%2x ");
    qx_syslog_list("  active_vdisks={", z->active_vdisks, QX_MAX_VDISKS, QX_NONE, "%d:%2x ");
    qx_syslog_list("  active_mddisks={", z->active_mddisks, QX_MAX_VDISKS, QX_NONE, "%d:%d ");
    qx_syslog_list("  active_mddisks_status={", z->active_mddisks_status, QX_MAX_VDISKS, QX_NONE, "%d:%2x ");
    qx_syslog_vdisks_found(z);
    qx_syslog_active_tdisks(z);
    zid_lun_disks(z);
    qx_syslog_tdisks_found(z);
}

// ---- everything at once -----------------------------------------------------------------------------------

void qx_syslog_primary_settings(zid* z) {
    qx_printk_level("Dump Primary Settings\n");
    if (!z || !z->tdisks) {
        qx_printk_level("*** error - invalid ZID pointer %p\n", (void*)z);
        return;
    }
    // A count past the 7 drive slots means a damaged root: its tables are not walked.
    if (z->numt == 0 || z->numt > QX_MAX_TDISKS) {
        qx_printk_level("*** error - zid numtdisks out of range or zero: %d\n", (int)z->numt);
        return;
    }
    qx_syslog_zid_settings(z);
    for (uint32_t t = 0; t < QX_MAX_TDISKS; t++) {
        tdisk* td = &z->tdisks[t];
        if (td->status == QX_TD_UNCONFIGURED) continue;
        qx_syslog_tdisk_settings(td, t);
        for (uint32_t tier = 0; tier < 2; tier++) {
            uint32_t v = td->vdiskmap[tier];
            if (v >= QX_MAX_VDISKS || !z->vdisks) continue;
            vdisk* vd = &z->vdisks[v];
            qx_syslog_vdisk_settings(vd, v);
            for (uint32_t m = 0; z->pdisks && m < vd->nump && m < QX_MAX_VDISK_MEMBERS; m++) {
                int32_t p = qx_pdisk_index_by_ref(z, vd->disk_map[m]);
                if (p >= 0 && p < QX_MAX_PDISKS) qx_syslog_pdisk_settings(&z->pdisks[p], (uint32_t)p);
            }
        }
    }
}
