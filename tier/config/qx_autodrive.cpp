// The automatic single-device drive (see qx_autodrive.h).
#include "qx_autodrive.h"

#include <cstddef>
#include <cstring>

#include "qx_bootimage.h"
#include "qx_create.h"
#include "qx_engine.h"
#include "qx_hlun.h"
#include "qx_intent.h"
#include "qx_meta_update.h"
#include "qx_mgmt.h"
#include "qx_moves.h"
#include "qx_quiesce.h"

// Capacities (IDEMA sector counts of 750, 900, 1,550, 3,100, 940, 1,600 and 800 GB) and where the fast
// flash ends on each.
const qx_split_entry qx_split_table[QX_SPLIT_ENTRIES] = {
    {0x575466F0ull, 0x8020000ull},  {0x68CB9E30ull, 0x300C000ull},   {0xB47AE2F0ull, 0x10040000ull},
    {0x168F57330ull, 0x20080000ull}, {0x6D73F130ull, 0x2800000ull},  {0xBA4D4AB0ull, 0x10000000ull},
    {0x5D26CEB0ull, 0x8000000ull},
};

namespace {

constexpr uint32_t kControllerProduct = 3;
constexpr uint32_t kRdShift = 0, kWrShift = 2;  // active read and write count shifts of the tuned drive
constexpr uint32_t kPolicy = 1;
constexpr uint32_t kThreshold = 4;
constexpr uint32_t kPromotesPerScan = 64, kPromotesPerFlush = 64;
constexpr uint32_t kVmapCheckScans = 1800;
constexpr uint32_t kPrecount = 60;
constexpr uint32_t kGiBShift = 30;

bool prefix(const char* field, const char* text) { return memcmp(field, text, strlen(text)) == 0; }

uint64_t base_sectors(const pdisk* pd) { return QX_AUTO_BASE_BYTES >> pd->addr_shift; }

void print_sizes(const pdisk* pd) {
    qx_printk_level("qx_setup: pDisk[%u]: RawSize=%llXh ConfigSize=%llXh FreeSpace=%llXh\n", (unsigned)pd->num,
                    (unsigned long long)pd->raw_size, (unsigned long long)pd->cfg_size,
                    (unsigned long long)pd->free_size);
}

// A member as the creation found it: whether it was blank, and the settings its preparation replaces.
struct member_before {
    pdisk* pd;
    bool blank;
    bool imaged;  // a boot image reached the device, whole or in part
    uint32_t vmapcnt_off_mode, exclude, page_sectors, max_transfer_size;
    uint16_t media;
    uint8_t passthru;
};

// What a creation made so far. One that stops takes it all back: its tier devices off the members, each
// member it initialised blank again (no anchor on the device, bound and free for a later start or
// command), a member that was initialised before initialised again as it was, every member's tables
// without what was made. A boot image it wrote, whole or in part, is wiped: the next start would take the
// member for a partitioned device and pass it by.
struct made {
    member_before members[QX_AUTO_STRIPE_MEMBERS];
    uint32_t nmembers;
    qx_take_back tb;  // the tier devices, and the members that were blank
    bool recorded;    // the line records the creation: the drive's records alone carry the devices'
    pdisk* blank[QX_AUTO_STRIPE_MEMBERS];  // a recorded creation: the members blank before it
    uint32_t nblank;
};

// A member that holds tier devices is some drive's or device's: its metadata is never laid afresh here,
// forced or not. Decided before anything is written.
bool holds_tier_devices(const pdisk* pd) {
    if (pd->status != QX_PD_CONFIGURED && pd->numparts == 0) return false;
    qx_printk_level("qx_setup: *** error, pDrive[%d] holds tier devices (status=%u, partitions=%u) - not taken\n",
                    (int)pd->num, pd->status, (unsigned)pd->numparts);
    qx_log_ret_printf("Error, pDrive[%d] holds tier devices - not a blank member\n", (int)pd->num);
    return true;
}

// The member's settings as they were before its preparation.
void restore_settings(const member_before& b) {
    b.pd->vmapcnt_off_mode = b.vmapcnt_off_mode;
    b.pd->exclude = b.exclude;
    b.pd->passthru = b.passthru;
    b.pd->media = b.media;
    b.pd->page_sectors = b.page_sectors;
    b.pd->max_transfer_size = b.max_transfer_size;
}

// Step 3: fresh metadata with the page map and counters at fixed offsets near the start.
int32_t prepare_member(zid* z, pdisk* pd, made* m) {
    static_assert(QX_AUTO_STRIPE_MEMBERS <= QX_TAKE_BACK_MEMBERS, "every member can be taken back");
    QX_ASSERT(m->nmembers < QX_AUTO_STRIPE_MEMBERS);
    member_before& b = m->members[m->nmembers];
    b = {pd, pd->status == QX_PD_BOUND, false, pd->vmapcnt_off_mode, pd->exclude, pd->page_sectors,
         pd->max_transfer_size, pd->media, pd->passthru};
    pd->vmapcnt_off_mode = 1;
    pd->exclude = 0;
    pd->passthru = 0;
    pd->media = QX_MEDIA_SSD;
    pd->page_sectors = z->default_page_size >> pd->addr_shift;
    pd->max_transfer_size = z->default_max_transfer_size;
    int32_t rc = qx_ddf_init_pdisk(z, pd);
    if (rc < 0) {
        qx_printk_level("qx_setup: Error initializing pDrive[%d] %.16s\n", (int)pd->num, pd->name);
        restore_settings(b);
        return rc;
    }
    m->nmembers++;
    if (b.blank) m->tb.members[m->tb.nmembers++] = pd;
    qx_inc_dev_count("nump_config", &z->nump_config);
    qx_inc_dev_count("nump_f", &z->nump_f);
    qx_printk_level("qx_setup: Initialized pDrive[%d] %.16s ok\n", (int)pd->num, pd->name);
    print_sizes(pd);
    return 0;
}

// True when every member took the take-back.
bool take_back(zid* z, made* m) {
    bool written = true;
    for (uint32_t i = 0; i < m->nmembers; i++) {
        member_before& b = m->members[i];
        if (b.imaged && qx_clear_boot_gpt(z, b.pd) != 0) {
            qx_printk_level("qx_setup: *** error clearing the boot image of pDrive[%d]\n", (int)b.pd->num);
            written = false;
        }
        qx_dec_dev_count("nump_config", &z->nump_config);
        qx_dec_dev_count("nump_f", &z->nump_f);
        restore_settings(b);
    }
    for (uint32_t i = 0; i < m->tb.nvdisks; i++) qx_dec_dev_count("numv_f", &z->numv_f);
    written = qx_take_back_creation(z, &m->tb) && written;
    for (uint32_t i = 0; i < m->nmembers; i++) {
        pdisk* pd = m->members[i].pd;
        if (m->members[i].blank) continue;
        // Initialised again with its own settings: the count of free members as before.
        if (qx_ddf_init_pdisk(z, pd) != 0) {
            qx_printk_level("qx_setup: *** error initialising pDrive[%d] again\n", (int)pd->num);
            written = false;
        } else {
            qx_dec_dev_count("nump_unconfig", &z->nump_unconfig);
        }
        qx_dec_dev_count("nump_unconfig", &z->nump_unconfig);
    }
    // A blank member the creation did not initialise keeps no intent (an erased one lost it with its anchor).
    bool imaged = false;
    for (uint32_t i = 0; i < m->nmembers; i++) imaged = imaged || m->members[i].imaged;
    if (m->recorded) qx_intent_forget_blank(z, m->blank, m->nblank, imaged);
    return written;
}

const char* const kCreation = "drive creation";

// A recorded creation starts: its blank members record it before their first metadata. 0, or
// QX_ERROR_TAKEN_BACK (nothing written).
int32_t record_blank(zid* z, pdisk* const* pds, uint32_t n, uint32_t boot_option, made* m) {
    m->tb.unwritten = m->recorded;  // no device record reaches a member before the drive's rewrite
    if (!m->recorded) return 0;
    for (uint32_t i = 0; i < n && m->nblank < QX_AUTO_STRIPE_MEMBERS; i++)
        if (pds[i]->status == QX_PD_BOUND) m->blank[m->nblank++] = pds[i];
    const bool imaged = boot_option == QX_AUTO_BOOT_IMAGE;
    return qx_intent_before_init(z, m->blank, m->nblank, imaged) != 0 ? qx_change_said_taken_back(kCreation) : 0;
}

// A recorded creation's drive, made in memory: the intent of the whole creation on every member, then the
// drive's records by the line's writer. 0, QX_ERROR_TIMEOUT (posted: the drive stands), or
// QX_ERROR_TAKEN_BACK (taken back on every member now, or by the next start).
int32_t write_recorded(zid* z, tdisk* td, made* m, const qx_auto_record* rec) {
    qx_intent in;
    qx_intent_of_new_drive(z, td, (1u << QX_TAKE_BACK_VDISKS) - 1, &in);
    for (uint32_t i = 0; i < m->nmembers; i++)
        if (m->members[i].blank) qx_intent_note_blank(&in, &m->members[i].pd, 1, m->members[i].imaged);
    if (qx_intent_write(z, &in) != 0) {
        qx_user_drop_unwritten_tdisk(z, td);
        take_back(z, m);
        return qx_change_said_taken_back(kCreation);
    }
    m->tb.unwritten = false;
    const int32_t rc = rec->write(z, &in, rec->ctx);
    if (rc == 0 || rc == QX_ERROR_TIMEOUT) return rc;
    qx_log_ret_printf("*** Error, tDrive[%d] metadata not written on every member\n", (int)td->num);
    const bool apart = qx_user_take_apart_new_tdisk(z, td) >= 0;
    return qx_user_creation_taken_back(z, &in, take_back(z, m) && apart, kCreation);
}

void made_vdisk(made* m, int32_t v) {
    QX_ASSERT(v >= 0 && m->tb.nvdisks < QX_TAKE_BACK_VDISKS);
    m->tb.vdisks[m->tb.nvdisks++] = (uint32_t)v;
}

// Step 5: the boot image or the boot-sector image. A refusal made before anything was written is printed
// and the creation goes on without the image; a failed write stops the creation with its code.
// `imaged`: a boot image reached the device, whole or in part, and goes with the member if it is withdrawn.
int32_t write_boot(zid* z, pdisk* pd, uint32_t option, bool* imaged) {
    int32_t rc = 0;
    *imaged = false;
    if (option == QX_AUTO_BOOT_IMAGE)
        rc = qx_write_boot_gpt(z, pd);
    else if (option == QX_AUTO_BOOT_CAPMBR)
        rc = qx_write_capmbr(z, pd);
    else
        qx_printk_level("qx_setup: no boot sector option selected: code=%d\n", (int)option);
    if (rc) qx_printk_level("qx_setup: error %d while writing boot image ...\n", (int)rc);
    if (option == QX_AUTO_BOOT_IMAGE) {
        if (rc && qx_boot_refused(rc))
            rc = 0;
        else
            *imaged = true;
    }
    if (rc == 0) z->pd_order[pd->num] = pd->ref;
    return rc;
}

// Step 6's overrides: where the fast tier of a member starts; the split point may move down.
uint64_t fast_base(pdisk* pd, uint64_t base_override, uint64_t split_override) {
    if (split_override && split_override < pd->ddf_prihdr) pd->split_lba = split_override;
    uint64_t base = base_sectors(pd);
    if (base_override && base_override >= base && base_override < pd->split_lba) base = base_override;
    return base;
}

// Whether both tiers find room on the prepared member: the split above the fast tier's base. Decided
// before the boot image is written, since a creation that stops takes the image's partition table back
// but not the sectors of its partition.
bool tiers_fit(pdisk* pd, uint64_t base_override, uint64_t split_override) {
    const uint64_t base = fast_base(pd, base_override, split_override);
    if (pd->split_lba > base) return true;
    qx_printk_level("qx_setup: *** error, split %llXh not above base %llXh\n", (unsigned long long)pd->split_lba,
                    (unsigned long long)base);
    return false;
}

// The tier-device creation block: cleared, then one member entry per pDisk.
qx_vdisk_setup* tier_setup(zid* z, uint32_t mode, uint32_t tier, uint32_t count) {
    qx_vdisk_setup* s = qx_vdisk_setup_of(z);
    memset(s, 0, sizeof *s);
    s->mode = mode;
    s->count = (uint8_t)count;
    s->tier = (uint8_t)tier;
    s->page_size = z->default_page_size;
    s->sector_size = 0;
    return s;
}

// One single tier device over [base, base + size) of the member; its number or -74.
int32_t single_tier(zid* z, pdisk* pd, uint32_t tier, uint64_t base, uint64_t size) {
    qx_vdisk_setup* s = tier_setup(z, QX_VD_SINGLE, tier, 1);
    s->pdisk[0] = pd->num;
    s->base[0] = base;
    s->size[0] = size;
    if (size == 0 || qx_find_vdisk_space(z, QX_VD_SINGLE, 1, 0) != 0 || qx_create_single_vdisk(z) != 0) {
        qx_printk_level("qx_setup: *** error creating Pellmor endurance tier\n");
        return QX_AUTO_ERR_TIER;
    }
    qx_inc_dev_count("numv_f", &z->numv_f);
    return s->assigned;
}

// The tier device's records on its members (a recorded creation writes them with the drive's). The
// record update marks the device in use under its own number; it is still unassigned (253) until the
// drive creation binds it, which takes only such devices.
int32_t write_tier_records(zid* z, int32_t v, const made* m) {
    int32_t rc = m->recorded ? 0 : qx_ddf_update_vd_config(z, (uint32_t)v);
    z->active_vdisks[v] = QX_DETACHED;
    return rc;
}

// Steps 8 and 9: the tiered drive over the two tier devices, tuned for the product; its slot or a code.
int32_t create_drive(zid* z, int32_t v0, int32_t v1, uint32_t init_mode) {
    qx_printk_level("qx_setup: Creating tDisk ...\n");
    qx_tdisk_setup* s = qx_tdisk_setup_of(z);
    // A custom init table left by the caller stays for init mode 5.
    memset(s, 0, init_mode == QX_INIT_CUSTOM ? offsetof(qx_tdisk_setup, init_table) : sizeof *s);
    s->vdisk[0] = (uint32_t)v0;
    s->vdisk[1] = (uint32_t)v1;
    s->assigned = 0;
    s->mode = QX_MODE_TIERED;
    s->page_size = 0;
    s->sector_size = 0;
    s->init = init_mode;
    s->numv = 2;
    int32_t rc = qx_create_tdisk(z);
    if (rc) {
        qx_printk_level("qx_setup: *** error %d auto creating new Pellmor tDisk. Aborting...\n", (int)rc);
        return rc;
    }
    uint32_t slot = s->assigned;
    qx_printk_level("qx_setup: Created Pellmor tDisk[%d] OK!\n", (int)slot);
    tdisk* td = &z->tdisks[slot];
    qx_build_hlun_names(td, slot);
    td->rd_shift = kRdShift;
    td->wr_shift = kWrShift;
    td->policy = kPolicy;
    td->threshold = kThreshold;
    td->promotes_per_scan = kPromotesPerScan;
    td->promotes_per_flush = kPromotesPerFlush;
    td->vmap_check_period = kVmapCheckScans;
    z->active_tdisks[slot] = slot;
    z->boot_tier_ref = td->tref;
    return (int32_t)slot;
}

// Step 10: mounted, or left offline; promotes and the counter freeze follow the root's switches.
int32_t finish_drive(zid* z, tdisk* td, bool set_precount) {
    int32_t rc = 0;
    if (z->auto_mount)
        rc = qx_user_mount_tdisk_lun(td, 1);
    else
        td->status = QX_TD_OFFLINE;
    if (qx_stat_get(z->tiering)) {
        if (set_precount) td->precount = kPrecount;
        qx_set_tdisk_promotes(td, 1);
    }
    if (qx_stat_get(z->counters_frozen)) td->freeze_counters = 1;
    return rc;
}

bool identity_ok(const pdisk* pd) {
    if (!prefix(pd->vendor, "NVMe")) {
        qx_printk_level("qx_setup: Pellmor check failed: not an NVMe drive: %.8s\n", pd->vendor);
        return false;
    }
    if (!prefix(pd->product, "Quolbex") && !prefix(pd->product, "PCIe SSD")) {
        qx_printk_level("qx_setup: Pellmor check failed: not an Quolbex drive: %.16s\n", pd->product);
        return false;
    }
    if (!prefix(pd->rev, "52P") && !prefix(pd->rev, "52.")) {
        qx_printk_level("qx_setup: Pellmor check failed: incorrect revision ID: %.8s\n", pd->rev);
        return false;
    }
    return true;
}

}  // namespace

// ---- recognition ---------------------------------------------------------------------------------------

int32_t qx_single_device_split(zid* z, pdisk* pd) {
    (void)z;
    // The device's own capacity: a host that keeps the last block for itself shows one block less.
    const uint64_t capacity = pd->dev_sectors > pd->raw_size ? pd->dev_sectors : pd->raw_size;
    for (const qx_split_entry& e : qx_split_table) {
        if (capacity != e.capacity) continue;
        pd->split_lba = e.split;
        qx_printk_level("qx_setup: Pellmor %lluGiB detected ... set split at %llXh\n",
                        (unsigned long long)(((uint64_t)pd->secsize * pd->raw_size) >> kGiBShift),
                        (unsigned long long)e.split);
        return 1;
    }
    return 0;
}

int32_t qx_check_single_device_drive(zid* z, pdisk* pd) {
    if (!z || !pd) return 0;
    qx_printk_level("qx_setup: Checking pdisk[%d] for Pellmor IDs: PID: %.16s REV: %.8s SIZE: %llXh\n", (int)pd->num,
                    pd->product, pd->rev, (unsigned long long)pd->raw_size);
    if (z->nump < 1 || z->controller_type != kControllerProduct) {
        qx_printk_level("qx_setup: Pellmor check failed: nump=%u cfg_disk=%u cntrl_type=%d\n", (unsigned)z->nump,
                        (unsigned)z->nump_config, (int)z->controller_type);
        return 0;
    }
    if (!z->force_switch && !identity_ok(pd)) return 0;
    qx_printk_level("qx_setup: Pellmor IDs OK .. checking sizes ...\n");
    return qx_single_device_split(z, pd);
}

// ---- creation ------------------------------------------------------------------------------------------

namespace {

// Steps 6 to 9 on the prepared member: both tier devices, their records, the drive. The drive's slot, or
// the code of the step that stopped (what was made noted in `m`).
int32_t single_device_drive(zid* z, pdisk* pd, uint64_t base_override, uint64_t split_override, uint32_t init_mode,
                            made* m) {
    const uint64_t base = fast_base(pd, base_override, split_override);
    if (!tiers_fit(pd, base_override, split_override)) return QX_AUTO_ERR_TIER;
    int32_t v0 = single_tier(z, pd, 0, base, pd->split_lba - base);
    if (v0 < 0) return v0;
    made_vdisk(m, v0);
    qx_printk_level("qx_setup: Pellmor high endurance tier created ok\n");
    if (int32_t rc = write_tier_records(z, v0, m)) {
        qx_printk_level("qx_setup: Error %d writing vDrive[%d] metadata\n", (int)rc, (int)v0);
        print_sizes(pd);
        return rc;
    }
    int32_t v1 = single_tier(z, pd, 1, pd->split_lba, pd->free_size);
    if (v1 < 0) return v1;
    made_vdisk(m, v1);
    qx_printk_level("qx_setup: Pellmor low endurance tier created ok\n");
    if (int32_t rc = write_tier_records(z, v1, m)) {
        qx_printk_level("qx_setup: Error %d writing vDrive[%d] metadata. Create aborted.\n", (int)rc, (int)v1);
        return rc;
    }
    return create_drive(z, v0, v1, init_mode);
}

}  // namespace

int32_t qx_auto_create_tdrive(zid* z, uint32_t pnum, uint64_t base_override, uint64_t split_override,
                              uint32_t init_mode, uint32_t boot_option, const qx_auto_record* rec) {
    if (pnum >= QX_MAX_PDISKS) {
        qx_printk_level("qx_setup: blank Pellmor detected, but error initializing metadata num = %d...\n", (int)pnum);
        return QX_ERROR_INVALID;
    }
    qx_wrap_log_event(QX_EVENT_AUTO_CREATE, 1);
    qx_printk_level("qx_setup: blank Pellmor detected, initializing metadata ...\n");
    pdisk* pd = &z->pdisks[pnum];
    if (holds_tier_devices(pd)) return QX_AUTO_ERR_INIT;
    // Without a split of its own the member's split is known before its metadata is laid: one that cannot
    // hold both tiers is refused with nothing written.
    if (split_override == 0 && !tiers_fit(pd, base_override, 0)) return QX_AUTO_ERR_TIER;
    made m = {};
    m.recorded = rec != nullptr;
    if (int32_t rc = record_blank(z, &pd, 1, boot_option, &m)) return rc;
    if (int32_t rc = prepare_member(z, pd, &m)) {
        take_back(z, &m);
        return rc;
    }
    int32_t slot = tiers_fit(pd, base_override, split_override) ? write_boot(z, pd, boot_option, &m.members[0].imaged)
                                                                 : QX_AUTO_ERR_TIER;
    if (slot == 0) slot = single_device_drive(z, pd, base_override, split_override, init_mode, &m);
    if (slot < 0) {
        take_back(z, &m);
        return slot;
    }
    const int32_t written = rec ? write_recorded(z, &z->tdisks[slot], &m, rec) : 0;
    if (written != 0 && written != QX_ERROR_TIMEOUT) return written;
    z->boot_pdisk_ref = pd->ref;
    const int32_t mounted = finish_drive(z, &z->tdisks[slot], true);
    return written ? written : mounted;
}

namespace {

// One striped tier device over every listed member; its number or -74 (a device made noted in `m`).
int32_t stripe_tier(zid* z, pdisk** pds, uint32_t count, uint32_t tier, const uint64_t* base, const uint64_t* size,
                    made* m) {
    qx_vdisk_setup* s = tier_setup(z, QX_VD_STRIPE, tier, count);
    qx_printk_level(tier == 0 ? "qx_user: Setting up create SLC vdisk params: \n"
                              : "qx_user: Setting up create QLC vdisk params: \n");
    for (uint32_t i = 0; i < count; i++) {
        s->pdisk[i] = pds[i]->num;
        s->base[i] = base[i];
        s->size[i] = size[i];
        qx_printk_level("   d=%u, ba=%llX sz=%llX\n", (unsigned)pds[i]->num, (unsigned long long)base[i],
                        (unsigned long long)size[i]);
    }
    if (qx_find_vdisk_space(z, QX_VD_STRIPE, count, 0) != 0) {
        qx_printk_level("qx_setup: *** error creating stripe pellmor - bad vdisk params\n");
        return QX_AUTO_ERR_TIER;
    }
    if (qx_create_vdisk(z) != 0) {
        qx_printk_level("qx_setup: *** error creating stripe pellmor - bad vdisk create\n");
        return QX_AUTO_ERR_TIER;
    }
    int32_t v = s->assigned;
    qx_inc_dev_count("numv_f", &z->numv_f);
    made_vdisk(m, v);
    if (int32_t rc = write_tier_records(z, v, m)) {
        qx_printk_level("qx_setup: Error %d writing vDrive[%d] metadata\n", (int)rc, v);
        return QX_AUTO_ERR_TIER;
    }
    return v;
}

}  // namespace

namespace {

// Both striped tier devices over the prepared members and the drive: its slot or the code that stopped it.
int32_t stripe_drive(zid* z, uint64_t base_override, uint64_t split_override, uint32_t init_mode, made* m) {
    pdisk* pds[QX_AUTO_STRIPE_MEMBERS];
    const uint32_t count = m->nmembers;
    for (uint32_t i = 0; i < count; i++) pds[i] = m->members[i].pd;
    uint64_t base[QX_AUTO_STRIPE_MEMBERS] = {}, size[QX_AUTO_STRIPE_MEMBERS] = {};
    for (uint32_t i = 0; i < count; i++) {
        base[i] = fast_base(pds[i], base_override, split_override);
        size[i] = pds[i]->split_lba > base[i] ? pds[i]->split_lba - base[i] : 0;
    }
    int32_t v0 = stripe_tier(z, pds, count, 0, base, size, m);
    if (v0 < 0) return v0;
    for (uint32_t i = 0; i < count; i++) {
        base[i] = pds[i]->split_lba;
        size[i] = pds[i]->free_size;
    }
    int32_t v1 = stripe_tier(z, pds, count, 1, base, size, m);
    if (v1 < 0) return v1;
    return create_drive(z, v0, v1, init_mode);
}

}  // namespace

int32_t qx_create_stripe_tdrive(zid* z, const int32_t* pnums, uint64_t base_override, uint64_t split_override,
                                uint32_t init_mode, uint32_t boot_option, const qx_auto_record* rec) {
    pdisk* listed[QX_AUTO_STRIPE_MEMBERS];
    uint32_t nlisted = 0;
    for (uint32_t i = 0; i < QX_AUTO_STRIPE_MEMBERS; i++) {
        if (pnums[i] < 0 || pnums[i] >= (int32_t)QX_MAX_PDISKS) continue;
        if (holds_tier_devices(&z->pdisks[pnums[i]])) return QX_AUTO_ERR_INIT;
        if (split_override == 0 && !tiers_fit(&z->pdisks[pnums[i]], base_override, 0)) return QX_AUTO_ERR_TIER;
        listed[nlisted++] = &z->pdisks[pnums[i]];
    }
    qx_wrap_log_event(QX_EVENT_AUTO_CREATE, 1);
    made m = {};
    m.recorded = rec != nullptr;
    if (int32_t rc = record_blank(z, listed, nlisted, boot_option, &m)) return rc;
    int32_t slot = 0;
    for (uint32_t i = 0; i < QX_AUTO_STRIPE_MEMBERS && slot == 0; i++) {
        if (pnums[i] < 0) continue;
        qx_printk_level("qx_setup: blank Pellmor (pdisk%d) detected, initializing metadata ...\n", (int)pnums[i]);
        pdisk* pd = pnums[i] < (int32_t)QX_MAX_PDISKS ? &z->pdisks[pnums[i]] : nullptr;
        if (!pd || prepare_member(z, pd, &m) < 0) {
            if (!pd) qx_printk_level("qx_setup: Error initializing pDrive[%d] %s\n", (int)pnums[i], "");
            slot = QX_AUTO_ERR_INIT;
            break;
        }
        slot = tiers_fit(pd, base_override, split_override)
                   ? write_boot(z, pd, boot_option, &m.members[m.nmembers - 1].imaged)
                   : QX_AUTO_ERR_TIER;
    }
    if (slot == 0) slot = stripe_drive(z, base_override, split_override, init_mode, &m);
    if (slot < 0) {
        take_back(z, &m);
        return slot;
    }
    const int32_t written = rec ? write_recorded(z, &z->tdisks[slot], &m, rec) : 0;
    if (written != 0 && written != QX_ERROR_TIMEOUT) return written;
    finish_drive(z, &z->tdisks[slot], false);
    return written;
}

// ---- the start-up and device-add step ------------------------------------------------------------------

namespace {

// The creation mode for this member, -1 when it is not to become the automatic drive, or
// QX_AUTO_ERR_RELOCATE when its data could not be moved out of the way.
int32_t creation_mode(zid* z, pdisk* pd) {
    if (pd->status == QX_PD_BOUND) {
        qx_printk_level("qx_setup: pdisk[%u] checking for blank pellmor: status=%X\n", (unsigned)pd->num, pd->status);
        if (!qx_check_single_device_drive(z, pd)) return -1;
        if (!z->auto_create_partitioned && (pd->boot_flag || pd->legacy)) {
            qx_printk_level("qx_setup: Detected partitions on pdisk[%u] boot_f=%u legacy=%u\n", (unsigned)pd->num,
                            (unsigned)pd->boot_flag, (unsigned)pd->legacy);
            return -1;
        }
        return QX_AUTO_INIT_BLANK;
    }
    if (pd->status != QX_PD_INITIALISED) return -1;
    qx_printk_level("qx_setup: pdisk[%u] checking for init pellmor: status=%X\n", (unsigned)pd->num, pd->status);
    if (!pd->ddf_remap_con || !pd->remap_off || !pd->remap_tresh) {
        qx_printk_level("qx_setup: pdisk[%u] checked for init pellmor: status=%X remap_conv=%u remap_off=%llX "
                        "remap_thresh=%llX\n", (unsigned)pd->num, pd->status, (unsigned)pd->ddf_remap_con,
                        (unsigned long long)pd->remap_off, (unsigned long long)pd->remap_tresh);
        return -1;
    }
    if (!qx_check_single_device_drive(z, pd)) return -1;
    // The request comes from the device: data moved into the head the drive keeps for its boot image,
    // page map and counters, or into the metadata at the end, would be overwritten by the creation.
    uint64_t end = pd->remap_off + pd->remap_tresh;
    if (pd->remap_off < base_sectors(pd) || end < pd->remap_off || (pd->ddf_prihdr && end > pd->ddf_prihdr)) {
        qx_printk_level("qx_setup: *** error, pdisk[%u] remap area %llXh-%llXh meets the drive's own areas\n",
                        (unsigned)pd->num, (unsigned long long)pd->remap_off, (unsigned long long)end);
        return -1;
    }
    if (int32_t rc = qx_promote_relocate_pdisk(z, pd); rc != 0) {
        qx_printk_level("qx_setup: *** error %d relocating pdisk[%u] for the remap conversion\n", (int)rc,
                        (unsigned)pd->num);
        return QX_AUTO_ERR_RELOCATE;
    }
    return QX_AUTO_INIT_REMAP;
}

}  // namespace

int32_t qx_setup_auto_create_pdisk(zid* z, uint32_t pnum) {
    if (!z || pnum >= QX_MAX_PDISKS || !z->auto_create) return 0;
    pdisk* pd = &z->pdisks[pnum];
    int32_t mode = creation_mode(z, pd);
    if (mode == QX_AUTO_ERR_RELOCATE) return mode;
    if (mode < 0) return 0;
    int32_t rc = qx_auto_create_tdrive(z, pnum, 0, 0, (uint32_t)mode, QX_AUTO_BOOT_IMAGE);
    if (rc) {
        qx_printk_level("qx_setup: *** error auto creating pellmor\n");
        return rc;
    }
    qx_printk_level("qx_setup: auto created pellmor ok!\n");
    qx_wrap_hide_device(pd);
    return 1;
}
