// libFuzzer target for partition inspection: the input is a member's first sector and the first sector of
// its GPT entry array (512 bytes each, zeros past the input), after a byte for the starting verdict.
// Whatever they hold, the verdict is one of the three, the member read path agrees with the buffer path,
// and nothing is read beyond what the member holds.
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "qx_import.h"
#include "qx_malloc.h"
#include "testhost.h"

namespace {

pdisk* the_member(std::shared_ptr<th::Member>* out) {
    static std::shared_ptr<th::Member> m;
    static pdisk* pd = [] {
        zid* z = th::boot_root();
        if (qx_malloc_ddf_buffers(z) != 0) abort();
        m = th::make_member(8192, 512);
        qx_device_desc d = {};
        d.sector_size = d.phys_sector_size = d.logical_sector_size = 512;
        d.sectors = m->sectors;
        d.bytes = m->sectors * 512;
        d.handle = m.get();
        if (qx_wrap_bind_pdisk(z, &d) != 0) abort();
        return &z->pdisks[0];
    }();
    *out = m;
    return pd;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > 1025) return 0;
    uint8_t mbr[512] = {}, gpt[512] = {};
    uint8_t start = size ? data[0] % 3 : 0;
    if (size > 1) memcpy(mbr, data + 1, size - 1 < 512 ? size - 1 : 512);
    if (size > 513) memcpy(gpt, data + 513, size - 513);
    uint8_t v = qx_diskpart_verdict(mbr, gpt, start);
    if (v > QX_LEGACY_OWN_BOOT) abort();
    if (!(mbr[510] == 0x55 && mbr[511] == 0xAA) && v != start) abort();  // without the signature: unchanged
    std::shared_ptr<th::Member> m;
    pdisk* pd = the_member(&m);
    m->write(0, mbr, sizeof mbr);
    m->write(2, gpt, sizeof gpt);
    pd->legacy = start;
    int32_t rc = qx_diskpart_check_mbr(pd, 0, 0, 1);
    if (rc < 0 || pd->legacy != v) abort();
    return 0;
}
