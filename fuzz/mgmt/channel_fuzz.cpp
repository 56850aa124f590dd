// Input: flags (byte 0: bit 0 write, bit 1 read through the tiered drive's LUN, bits 2-4 the region
// group), log address, page (2 bytes), buffer length (2 bytes), then the buffer's bytes; the buffer is
// exactly as long as said, so any access past it is caught.
#include <cstring>
#include <vector>

#include "fuzz_root.h"

namespace {

// A small two-tier drive on its own LUN, so that reads reach the drive's information logs.
hlun* fuzz_drive_lun() {
    static hlun* lun = [] {
        th::DriveDesc d;
        d.pages = 62;
        d.extra_pages = 2;
        d.tier[0].members.push_back(th::make_member(1 << 16));
        d.tier[0].vpages = 32;
        d.tier[1].members.push_back(th::make_member(1 << 16));
        d.tier[1].vpages = 32;
        return th::make_drive(QX_MAX_TDISKS - 1, d, QX_MAX_HLUNS - 1);
    }();
    return lun;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 6) return 0;
    fuzz_root();
    hlun* drive = fuzz_drive_lun();
    bool write = data[0] & 1;
    hlun* lun = data[0] & 2 ? drive : nullptr;
    uint32_t region_group = (data[0] >> 2) & 7;
    uint32_t log = data[1];
    uint32_t page = data[2] | data[3] << 8;
    uint32_t count = data[4] | data[5] << 8;
    std::vector<uint8_t> buffer(count);
    size_t n = size - 6 < count ? size - 6 : count;
    if (n) memcpy(buffer.data(), data + 6, n);
    if (write)
        qx_log_write_command(lun, log, page, buffer.data(), count);
    else
        qx_log_read_command(lun, log, page, region_group, buffer.data(), count);
    return 0;
}
