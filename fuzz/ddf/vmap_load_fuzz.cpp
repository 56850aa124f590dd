// libFuzzer target for the page-map load and validation: the input is a member's page map as read from
// disk (after a few bytes that choose the drive mode, the recorded map length and the pages in flight).
// Whatever the words hold, loading and checking them must stay inside the drive's tables and buffers.
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "meta_fixture.h"
#include "qx_ddf_vmap.h"

namespace {

meta_fixture::drive& the_drive() {
    static meta_fixture::geometry g = [] {
        meta_fixture::geometry x;
        x.c_cpages = 1;
        x.h_cpages = 1;
        x.pages_per_region = 128;
        return x;
    }();
    static meta_fixture::drive d(g);
    return d;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 8 || size > 4096) return 0;
    meta_fixture::drive& d = the_drive();
    if (!d.ok) abort();
    th::clear_printed();
    tdisk* td = d.td;
    static const uint32_t modes[4] = {QX_MODE_TIERED, QX_MODE_COPYTIER, QX_MODE_SINGLE, QX_MODE_RESERVE};
    td->mode = modes[data[0] & 3];
    td->matp = data[1];
    td->latp = data[2] * 2u;
    td->vmap_flag_prints = 0;
    pdisk* pd = d.pds[data[3] % 3];
    uint32_t bytelen = ddf_be32(data + 4) % (td->maxpages * 4 + 64);  // at times longer than the drive's map
    const uint8_t* map = data + 8;
    size_t map_bytes = size - 8;
    // The map on disk: the input, then zero words.
    std::vector<uint8_t> area(td->maxpages * 4 + 4096, 0);
    memcpy(area.data(), map, map_bytes);
    d.members[pd->num]->write(pd->ddf_vmap_lba, area.data(), area.size());
    uint32_t keep = pd->ddf_vmap_bytelen;
    pd->ddf_vmap_bytelen = bytelen;
    int32_t rc = qx_read_metadata_vmap(td, pd);
    if (rc >= 0 && (uint32_t)rc > td->maxpages) abort();
    for (int i = 0; i < QX_VMAP_FLAG_SLOTS; i++)
        if (pd->vmap_flagged_tpage[i] != 0xFFFFFFFFu && pd->vmap_flagged_tpage[i] >= td->maxpages) abort();
    pd->ddf_vmap_bytelen = keep;
    qx_ddf_vmap_validate(td, pd, data[0] >> 7);
    if (td->maxpages && data[1] < td->maxpages) qx_ddf_read_vmap_entry(pd, data[1]);
    return 0;
}
