// The host LUN table as the engine sees it (the state dumps are in qx_syslog.cpp).
#include <cstdio>

#include "qx_engine.h"
#include "qx_mgmt.h"

// The LUN table as the engine sees it; the reports module gives the full report.
void qx_user_show_host_luns(zid* z) {
    if (!z || !z->hluns) return;
    qx_printk_level("Host LUNs: %u\n", (unsigned)z->luns);
    for (uint32_t i = 0; i < QX_MAX_HLUNS; i++) {
        const hlun& e = z->hluns[i];
        if (e.status == QX_NONE) continue;
        qx_printk_level("  lun[%u] type=%u t=%u v=%u p=%u status=%u size=%llu ssize=%u %.8s %.40s %.20s\n", i,
                        (unsigned)e.type, (unsigned)e.t, (unsigned)e.v, (unsigned)e.p, (unsigned)e.status,
                        (unsigned long long)e.size, (unsigned)e.sector_size, e.vendor, e.product, e.serialnum);
    }
}
