// libFuzzer target for the start-up's member scan and import: a tiered drive's members carry a full
// metadata set; each input patches bytes into one member's records (anchor, headers, sections, VS log,
// counter record, page map) and a new engine starts over the members. Whatever the members hold, the
// start-up must come back (a root, every table index in range) without touching memory it does not own.
// Input: a member byte, then patches of (record byte, offset byte, length byte, data).
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "qx_engine.h"
#include "qx_meta_update.h"
#include "testhost.h"

namespace {

constexpr uint64_t kMiB = 1ull << 20;

struct Image {
    std::vector<std::shared_ptr<th::Member>> members;
    std::vector<std::vector<uint64_t>> bases;       // per member: the sector of each record
    std::vector<std::vector<std::vector<uint8_t>>> saved;  // per member and record: its first 4 KiB
};

Image& image() {
    static Image im = [] {
        Image x;
        th::boot_root();
        th::CreateDesc d;
        d.page_bytes = (uint32_t)kMiB;
        d.tier[0].members.push_back(th::make_member((16 * kMiB + 0x80000000ull) / 512));
        d.tier[1].members.push_back(th::make_member((32 * kMiB + 0x80000000ull) / 512));
        d.tier[1].media = 0;
        if (th::create_drive(d).rc != 0 || qx_ddf_update_all(qx_global_zid) != 0) abort();
        zid* z = qx_global_zid;
        for (uint32_t p = 0; p < 2; p++) {
            pdisk* pd = &z->pdisks[p];
            x.members.push_back(p == 0 ? d.tier[0].members[0] : d.tier[1].members[0]);
            std::vector<uint64_t> b = {pd->ddf_anchor, pd->ddf_prihdr, pd->ddf_prihdr + pd->ctrl_off,
                                       pd->ddf_prihdr + pd->pdrec_off, pd->ddf_prihdr + pd->vdrec_off,
                                       pd->ddf_prihdr + pd->vdcfg_off, pd->ddf_prihdr + pd->pddata_off,
                                       pd->ddf_prihdr + pd->vslog_off, pd->ddf_cnt, pd->ddf_vmap_lba, 0};
            x.bases.push_back(b);
            std::vector<std::vector<uint8_t>> s;
            for (uint64_t lba : b) {
                std::vector<uint8_t> v(4096);
                x.members[p]->read(lba, v.data(), v.size());
                s.push_back(v);
            }
            x.saved.push_back(s);
        }
        th::shutdown_root();
        return x;
    }();
    return im;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1 || size > 2048) return 0;
    Image& im = image();
    for (size_t p = 0; p < im.members.size(); p++)
        for (size_t r = 0; r < im.bases[p].size(); r++)
            im.members[p]->write(im.bases[p][r], im.saved[p][r].data(), im.saved[p][r].size());
    size_t m = data[0] % im.members.size();
    for (size_t i = 1; i + 3 <= size;) {
        size_t r = data[i] % im.bases[m].size();
        uint32_t off = (uint32_t)data[i + 1] * 16;
        size_t len = data[i + 2];
        i += 3;
        if (len > size - i) len = size - i;
        std::vector<uint8_t> block = im.saved[m][r];
        for (size_t k = 0; k < len && off + k < block.size(); k++) block[off + k] = data[i + k];
        im.members[m]->write(im.bases[m][r], block.data(), block.size());
        i += len;
    }
    zid* z = th::start_engine();
    if (!z) abort();
    for (uint32_t t = 0; t < QX_MAX_TDISKS; t++) {
        tdisk* td = &z->tdisks[t];
        if (td->vdiskmap[0] != QX_NONE && td->vdiskmap[0] >= QX_MAX_VDISKS) abort();
        if (td->vdiskmap[1] != QX_NONE && td->vdiskmap[1] >= QX_MAX_VDISKS) abort();
    }
    for (uint32_t p = 0; p < QX_MAX_PDISKS; p++)
        if (z->pdisks[p].numparts > QX_PDISK_PART_SLOTS && z->pdisks[p].status != QX_PD_UNUSED) abort();
    th::shutdown_root();
    return 0;
}
