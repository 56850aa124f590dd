/*
 * Compares the configured tiered drives of an engine before and after a restart. An image taken
 * beforehand holds each drive's page map and, on request, a hash of the first host sector of each
 * page. After the restart the drives are looked up again by reference, checked for map errors and
 * compared with their images. Differences come back as text, one line each, and an empty string
 * means none were found.
 */
#include "drive_check.h"

#include <cstdio>
#include <set>

#include "qx_hlun.h"
#include "qx_vmap.h"
#include "testhost.h"

namespace th {
namespace {

constexpr int kTierShift = 56;

// The tier sits above bit 56 and the 32-bit vpage below it, so one number compares both: tier 1,
// vpage 10h gives 0100000000000010h.
uint64_t place(uint32_t tier, uint32_t vpage) { return (uint64_t)tier << kTierShift | vpage; }

std::string fmt(const char* f, unsigned a, unsigned b = 0, unsigned c = 0, unsigned d = 0) {
    char s[160];
    snprintf(s, sizeof s, f, a, b, c, d);
    return s;
}

uint64_t fnv(const std::vector<uint8_t>& b) {
    uint64_t h = 14695981039346656037ull;
    for (uint8_t c : b) h = (h ^ c) * 1099511628211ull;
    return h;
}

// The LUN that serves the drive, when it serves.
hlun* serving_lun(zid* z, tdisk* td) {
    if (td->status != QX_TD_ONLINE && td->status != QX_TD_DEGRADED) return nullptr;
    hlun* lun = qx_get_hlun(z, td->lun);
    return lun && lun->t == td->num && lun->sector_size ? lun : nullptr;
}

// Returns a hash for every page or nothing at all: an unserved drive or one failed read gives an
// empty list.
std::vector<uint64_t> read_pages(zid* z, tdisk* td) {
    std::vector<uint64_t> out;
    hlun* lun = serving_lun(z, td);
    if (!lun) return out;
    for (uint32_t tp = 0; tp < td->pages; tp++) {
        std::vector<uint8_t> sector(lun->sector_size);
        // Converts drive sectors to host sectors: with 2048-sector pages of 512 bytes and a
        // 4096-byte LUN, page 3 starts at LBA 768.
        uint64_t lba = (uint64_t)tp * td->pagesize * td->sector_size / lun->sector_size;
        if (io(lun, QX_RW_READ, lba, sector, 8) != 0) return {};
        out.push_back(fnv(sector));
    }
    return out;
}

tdisk* by_ref(zid* z, uint32_t tref) {
    for (uint32_t t = 0; t < QX_MAX_TDISKS; t++)
        if (tdisk* td = qx_get_configured_tdisk(z, t); td && td->tref == tref) return td;
    return nullptr;
}

}  // namespace

std::string map_fault(tdisk* td) {
    std::set<uint64_t> seen;
    for (uint32_t tp = 0; tp < td->maxpages; tp++) {
        int32_t tier = qx_tpage_get_tier(td, tp);
        uint32_t vp = qx_tpage_get_vpage(td, tp);
        // The tier is tested first because it indexes vpages.
        if (tier < 0 || tier > 1 || vp >= td->vpages[tier])
            return fmt("tpage %Xh on tier %d vpage %Xh, outside its tiers\n", tp, (unsigned)tier, vp);
        if (!seen.insert(place((uint32_t)tier, vp)).second)
            return fmt("tpage %Xh on tier %u vpage %Xh, which another tpage holds\n", tp, (unsigned)tier, vp);
    }
    return "";
}

std::vector<DriveImage> image_drives(zid* z, bool data) {
    std::vector<DriveImage> out;
    for (uint32_t t = 0; t < QX_MAX_TDISKS; t++) {
        tdisk* td = qx_get_configured_tdisk(z, t);
        if (!td || td->maxpages == 0) continue;
        DriveImage d;
        d.slot = t;
        d.tref = td->tref;
        d.mode = td->mode;
        d.maxpages = td->maxpages;
        d.pages = td->pages;
        for (uint32_t tp = 0; tp < td->maxpages; tp++)
            d.map.push_back(place((uint32_t)qx_tpage_get_tier(td, tp), qx_tpage_get_vpage(td, tp)));
        // Stays empty when the drive cannot be read, and the later comparison then skips its data.
        if (data) d.data = read_pages(z, td);
        out.push_back(std::move(d));
    }
    return out;
}

std::string restart_difference(const std::vector<DriveImage>& before, zid* z, bool data) {
    if (!z) return "the engine did not start\n";
    std::string out;
    // Walks the imaged drives, so a drive that appears only after the restart is not reported.
    for (const DriveImage& d : before) {
        std::string name = fmt("tDrive[%u] ref %Xh: ", d.slot, d.tref);
        tdisk* td = by_ref(z, d.tref);
        if (!td) {
            out += name + "not found\n";
            continue;
        }
        if (td->status == QX_TD_FAILED || td->vmap_chksum || td->flags_set) {
            out += name + fmt("found with map errors (status %Xh, checksum errors %u, flags set %u)\n", td->status,
                              td->vmap_chksum, td->flags_set);
            continue;
        }
        if (std::string f = map_fault(td); !f.empty()) {
            out += name + f;
            continue;
        }
        // Equal sizes are needed before the loop below may index the old map by the new drive's
        // pages.
        if (td->maxpages != d.maxpages || td->pages != d.pages) {
            out += name + fmt("%Xh pages of %Xh found, %Xh of %Xh before\n", td->pages, td->maxpages, d.pages, d.maxpages);
            continue;
        }
        for (uint32_t tp = 0; tp < td->maxpages; tp++) {
            uint64_t now = place((uint32_t)qx_tpage_get_tier(td, tp), qx_tpage_get_vpage(td, tp));
            if (now == d.map[tp]) continue;
            // Two calls, since fmt takes at most four numbers. Only the first moved page is named,
            // and the data is still compared afterwards.
            out += name + fmt("tpage %Xh on %u:%Xh, before on ", tp, (unsigned)(now >> kTierShift), (uint32_t)now) +
                   fmt("%u:%Xh\n", (unsigned)(d.map[tp] >> kTierShift), (uint32_t)d.map[tp]);
            break;
        }
        if (!data || d.data.empty()) continue;
        std::vector<uint64_t> pages = read_pages(z, td);
        // Pages that were readable before and give an empty list now end up here, which also keeps
        // the indexing below in range.
        if (pages.size() != d.data.size()) {
            out += name + "its host pages cannot be read\n";
            continue;
        }
        for (uint32_t tp = 0; tp < pages.size(); tp++)
            if (pages[tp] != d.data[tp]) {
                out += name + fmt("tpage %Xh shows other data\n", tp);
                break;
            }
    }
    return out;
}

}  // namespace th
