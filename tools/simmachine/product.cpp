#include "product.h"

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <map>
#include <mutex>
#include <utility>
#include <vector>

#include "qx_engine.h"
#include "qx_hlun.h"
#include "qx_vmap.h"
#include "storport_sim.h"
#include "virtstor.h"

namespace simmachine {
namespace {

constexpr int32_t kFastTier = 0;  // vdiskmap[0]
constexpr uint8_t kHostLunTarget = 1;  // target 0 of a path is the controller's namespace

// The engine's host LUN a disk the host found through `host` is: a path's LUN answers on one adapter only
// (another adapter's disk on the same path, its namespace, is none of it).
const hlun* host_lun(const sim::Host& host, const sim::Disk& d)
{
    VirtualDeviceExtension* ext = VirtStorDevExt;
    if (ext == nullptr || ext->zid == nullptr || d.path >= VIRTSTOR_MAX_PATHS || d.target != kHostLunTarget ||
        ext->lunController[d.path] != sim::storport::device_extension(host.adapter()))
        return nullptr;
    return ext->hostLun[d.path];
}

}  // namespace

tdisk* product_drive(const sim::Host& host, const sim::Disk& d)
{
    const hlun* lun = host_lun(host, d);
    return lun != nullptr && lun->type == QX_LUN_TDISK ? static_cast<tdisk*>(lun->dev_ptr) : nullptr;
}

std::string other_disk(const sim::Host& host, const sim::Disk& d)
{
    if (d.target != kHostLunTarget)
        return "the controller's namespace, shown as a disk of its own: no tiered drive holds it as a member";
    const hlun* lun = host_lun(host, d);
    if (lun != nullptr && lun->type == QX_LUN_VDISK)
        return "vDrive " + std::to_string(lun->v) + ", mounted as a host LUN of its own";
    if (lun != nullptr && lun->type == QX_LUN_PDISK)
        return "pDrive " + std::to_string(lun->p) + ", passed through as a host LUN of its own";
    return "a host LUN of the driver that is no tiered drive";
}

int32_t controller_member(const void* controller_extension)
{
    const VirtualDeviceExtension* ext = VirtStorDevExt;
    if (ext == nullptr || ext->zid == nullptr || ext->zid->pdisks == nullptr || ext->virtStorObject == nullptr)
        return -1;
    for (const FilterObject& f : ext->virtStorObject->filterObjects)
        if ((f.adapterExtension == controller_extension || f.pdo == controller_extension) && f.pHandle != nullptr &&
            !f.stale)
            return int32_t(f.pHandle - ext->zid->pdisks);
    return -1;
}

std::vector<uint32_t> vdrive_members(uint32_t vnum)
{
    std::vector<uint32_t> members;
    const zid* z = VirtStorDevExt != nullptr ? VirtStorDevExt->zid : nullptr;
    if (z == nullptr || z->pdisks == nullptr || z->vdisks == nullptr || vnum >= QX_MAX_VDISKS)
        return members;
    const vdisk& vd = z->vdisks[vnum];
    for (uint32_t j = 0; j < vd.nump && j < QX_MAX_VDISK_MEMBERS; j++)
        for (uint32_t p = 0; p < z->nump && p < QX_MAX_PDISKS; p++)
            if (z->pdisks[p].status != QX_PD_UNUSED && z->pdisks[p].ref == vd.disk_map[j] &&
                std::find(members.begin(), members.end(), p) == members.end())
                members.push_back(p);
    return members;
}

std::vector<uint32_t> drive_members(const tdisk* td)
{
    std::vector<uint32_t> members;
    for (const uint8_t v : td->vdiskmap)
        for (const uint32_t p : vdrive_members(v))
            if (std::find(members.begin(), members.end(), p) == members.end())
                members.push_back(p);
    return members;
}

int32_t standalone_vdrive(const sim::Host& host, const sim::Disk& d)
{
    const hlun* lun = host_lun(host, d);
    if (lun == nullptr || lun->type != QX_LUN_VDISK || lun->dev_ptr == nullptr)
        return -1;
    const vdisk* vd = static_cast<const vdisk*>(lun->dev_ptr);
    return vd->owner == nullptr && vd->tdref == QX_NONE ? int32_t(vd->num) : -1;
}

bool lun_present(const sim::Host& host, const sim::Disk& d)
{
    const hlun* lun = host_lun(host, d);
    return lun != nullptr && lun->dev_ptr != nullptr && (lun->type == QX_LUN_TDISK || lun->type == QX_LUN_VDISK);
}

uint32_t drive_number(const tdisk* td) { return td->num; }

std::string drive_mode_word(const tdisk* td)
{
    switch (td->mode) {
    case QX_MODE_SINGLE:
        return "single";
    case QX_MODE_TIERED:
        return "tiered";
    case QX_MODE_COPYTIER:
    case QX_MODE_RESERVE:
        return "copy-tier";
    default:
        return "mode " + std::to_string(td->mode);
    }
}

uint64_t hot_set_base(const tdisk* td, uint64_t disk_blocks, uint64_t blocks)
{
    const uint64_t page = td->pagesize ? td->pagesize : 1;
    uint64_t base = (td->vsize[0] + page - 1) / page * page;
    if (base + blocks > disk_blocks)
        base = (disk_blocks - blocks) / page * page;
    return base;
}

namespace {
// The pages of a drive's range as the last look found them, and the moves counted so far, by drive number
// and range. The engine's own counter counts every move, onto the fast tier and off it alike, and starts
// again at a conversion: the machine counts each direction itself, and its counts only grow.
struct MoveLook {
    std::vector<bool> fast;
    uint64_t promoted = 0, demoted = 0;
};
std::mutex move_looks_mutex;
std::map<std::pair<uint32_t, uint64_t>, MoveLook> move_looks;

void count_moves(MoveLook& look, const std::vector<bool>& fast)
{
    for (size_t p = 0; p < fast.size() && p < look.fast.size(); p++)
        if (fast[p] != look.fast[p])
            (fast[p] ? look.promoted : look.demoted)++;
    look.fast = fast;
}
}  // namespace

// A peek at the engine's page map while it runs: a page being moved may count on either side. Moves are
// counted between looks: a page that moves there and back between two looks counts neither way.
TierFigures tier_figures(tdisk* td, uint64_t base, uint64_t blocks)
{
    TierFigures f;
    f.page_blocks = td->pagesize;
    f.fast_blocks = td->vsize[0];
    const uint32_t first = qx_lba_to_tpage(td, base), last = qx_lba_to_tpage(td, base + blocks - 1);
    std::vector<bool> fast;
    for (uint32_t tp = first; tp <= last; tp++) {
        f.pages++;
        fast.push_back(qx_tpage_get_tier(td, tp) == kFastTier);
        if (fast.back())
            f.fast_pages++;
    }
    {
        std::lock_guard<std::mutex> hold(move_looks_mutex);
        MoveLook& look = move_looks[{td->num, base}];
        count_moves(look, fast);
        f.promoted = look.promoted;
        f.demoted = look.demoted;
    }
    f.engine_promoted = __atomic_load_n(&td->count, __ATOMIC_RELAXED);
    f.engine_demoted = __atomic_load_n(&td->demote_count, __ATOMIC_RELAXED);
    if (VirtStorDevExt != nullptr) {
        f.scans = __atomic_load_n(&VirtStorDevExt->scanTicks, __ATOMIC_RELAXED);
        f.period_ms = VirtStorDevExt->zid != nullptr ? VirtStorDevExt->zid->timer : 0;
    }
    return f;
}

std::string held_pages(tdisk* td, uint64_t lba, uint32_t count)
{
    if (__atomic_load_n(&td->exchange_rollback_failed, __ATOMIC_RELAXED) == 0 || td->pagesize == 0 || count == 0)
        return "";
    std::string pages;
    for (uint64_t tp = lba / td->pagesize; tp <= (lba + count - 1) / td->pagesize && tp < td->maxpages; tp++) {
        const uint32_t* w = qx_tpage_word(td, td->page_ref_count, uint32_t(tp));
        if (w != nullptr && (__atomic_load_n(w, __ATOMIC_RELAXED) & QX_HREF_LOCK) != 0) {
            char hex[16];
            std::snprintf(hex, sizeof hex, "%" PRIX64 "h", tp);
            pages += (pages.empty() ? "" : ", ") + std::string(hex);
        }
    }
    if (pages.empty())
        return "";
    return "tDrive[" + std::to_string(td->num) + "] holds tpage " + pages + " for the next start's recovery: a page "
           "move's roll-back failed";
}

bool page_move_running(tdisk* td) { return (__atomic_load_n(&td->active, __ATOMIC_RELAXED) & 1u) != 0; }

}  // namespace simmachine
