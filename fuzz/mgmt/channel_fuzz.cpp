// Input: direction (bit 0 of byte 0), log address, page (2 bytes), buffer length (2 bytes), then the
// buffer's bytes; the buffer is exactly as long as said, so any access past it is caught.
#include <cstring>
#include <vector>

#include "fuzz_root.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 6) return 0;
    fuzz_root();
    bool write = data[0] & 1;
    uint32_t log = data[1];
    uint32_t page = data[2] | data[3] << 8;
    uint32_t count = data[4] | data[5] << 8;
    std::vector<uint8_t> buffer(count);
    size_t n = size - 6 < count ? size - 6 : count;
    if (n) memcpy(buffer.data(), data + 6, n);
    if (write)
        qx_log_write_command(nullptr, log, page, buffer.data(), count);
    else
        qx_log_read_command(nullptr, log, page, 1, buffer.data(), count);
    return 0;
}
