// The metadata CRC and the small identifier helpers.
#include "qx_ddf.h"

namespace {

struct crc_table {
    uint32_t entry[256];
    constexpr crc_table() : entry() {
        for (uint32_t i = 0; i < 256; i++) {
            uint32_t c = i;
            // Eight reflected shift steps for one byte value, so that qx_ddf_crc32 can take data a
            // byte at a time.
            for (int k = 0; k < 8; k++) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
            entry[i] = c;
        }
    }
};

constexpr crc_table table;

}  // namespace

// No inversion before or after, so one call's result can seed the next; qx_ddf_record_crc relies
// on this.
uint32_t qx_ddf_crc32(uint32_t crc, const void* data, size_t bytes) {
    const uint8_t* p = static_cast<const uint8_t*>(data);
    for (size_t i = 0; i < bytes; i++) crc = table.entry[(crc ^ p[i]) & 0xFF] ^ (crc >> 8);
    return crc;
}

// The four bytes at offset 4 count as 0xFF, so a CRC stored there does not change the result.
uint32_t qx_ddf_record_crc(const uint8_t* record, uint32_t bytes) {
    static const uint8_t placeholder[4] = {0xFF, 0xFF, 0xFF, 0xFF};
    if (bytes < 8) return qx_ddf_crc32(0, record, bytes);
    uint32_t crc = qx_ddf_crc32(0, record, 4);
    crc = qx_ddf_crc32(crc, placeholder, 4);
    return qx_ddf_crc32(crc, record + 8, bytes - 8);
}

uint32_t ddf_anchor_sig(void) { return DDF_ANCHOR_SIG; }

// Bytes 20 to 23, big-endian.
uint32_t qx_ddf_guid_ref(const uint8_t* guid) { return ddf_be32(guid + 20); }

int32_t qx_ddf_guid_is_empty(const uint8_t* guid) {
    for (uint32_t i = 0; i < DDF_GUID_BYTES; i++)
        if (guid[i] != 0xFF) return 0;
    return 1;
}
