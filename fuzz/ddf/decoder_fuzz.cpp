// One libFuzzer target per metadata decoder (DDF_TARGET selects it). The input is the bytes read from a
// member, in a heap block of exactly its length so that any read past it is caught. Whatever a decoder
// accepts must have counts that fit their arrays.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "qx_ddf.h"

#define CHECK(c) \
    do {         \
        if (!(c)) abort(); \
    } while (0)

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > 65536) return 0;
    uint8_t* b = static_cast<uint8_t*>(malloc(size ? size : 1));
    memcpy(b, data, size);
    uint32_t n = (uint32_t)size;
#if DDF_TARGET == 1
    ddf_header h;
    int32_t rc = ddf_get_header(b, n, &h);
    CHECK(rc == 512 || rc == 0 || rc == -54 || rc == -22);
#elif DDF_TARGET == 2
    ddf_controller c;
    memset(&c, 0, sizeof c);
    int32_t rc = ddf_get_controller(b, n, &c, size & 1);
    if (rc == 512 || rc == -54) CHECK(c.numt <= 7 && c.numv <= 15 && c.nump_used <= 127);
#elif DDF_TARGET == 3
    ddf_pd_data p;
    int32_t rc = ddf_get_pddata(b, n, &p);
    CHECK(rc == 512 || rc == -54 || rc == -22);
#elif DDF_TARGET == 4
    ddf_section_header h;
    std::vector<ddf_pd_entry> e(DDF_MAX_PD_ENTRIES);
    int32_t rc = ddf_get_pdrecords(b, n, &h, e.data());
    if (rc >= 0 || rc == -54) CHECK(h.populated <= DDF_MAX_PD_ENTRIES);
#elif DDF_TARGET == 5
    ddf_section_header h;
    std::vector<ddf_vd_entry> e(DDF_MAX_VD_ENTRIES);
    int32_t rc = ddf_get_vdrecords(b, n, &h, e.data());
    if (rc >= 0 || rc == -54) CHECK(h.populated <= DDF_MAX_VD_ENTRIES);
#elif DDF_TARGET == 6
    std::vector<ddf_vdconfig_record> t(DDF_VDCONFIG_MAX);
    // One record per started KiB: a partial last one asks for more than the buffer holds.
    uint32_t count = (uint32_t)((size + DDF_VDCONFIG_BYTES - 1) / DDF_VDCONFIG_BYTES);
    int32_t rc = ddf_get_vdconfig(b, n, t.data(), count);
    if (rc >= 0)
        for (const auto& r : t)
            if (r.signature == DDF_VDCONFIG_SIG) CHECK(r.primary_element_count >= 1 && r.primary_element_count <= 16);
#elif DDF_TARGET == 7
    ddf_vslog h;
    std::vector<tdentry> e(DDF_MAX_TDENTRIES);
    int32_t rc = ddf_get_vslog(b, n, &h, e.data());
    if (rc >= 0 || rc == -54) {
        CHECK(h.numt <= 7 && h.numv <= 15 && h.nump_used <= 127);
        for (const auto& t : e)
            if (qx_ddf_ref_valid(t.ref)) CHECK(t.numv <= 2 && t.nump <= 32);
    }
#elif DDF_TARGET == 8
    qx_cnt_log c;
    int32_t rc = ddf_get_counters(b, n, &c);
    CHECK(rc == 1024 || rc == -22);
#else
#error "DDF_TARGET names no decoder"
#endif
    free(b);
    return 0;
}
