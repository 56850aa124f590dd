// Any CDB with any transfer length and data sent to a tiered drive's host LUN: every request completes
// once, no answer claims more data than the buffer holds, a read, write or verify of blocks off the LUN is
// refused (never done, never answered as a lost device), no request is left counted, and the rule checker
// stays clean.
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <vector>

#include "host_rig.h"

namespace {
constexpr size_t kHead = 20;  // flags, transfer length (2), CDB (16), spare
constexpr uint32_t kLargestTransfer = 0x20000;
constexpr uint8_t kAtaPassThrough16 = 0x85;
constexpr uint8_t kReadLogDmaExt = 0x47;

uint64_t be(const std::vector<uint8_t>& cdb, size_t at, size_t bytes)
{
    uint64_t v = 0;
    for (size_t i = 0; i < bytes; ++i) v = v << 8 | cdb[at + i];
    return v;
}

// Whether the CDB reads, writes or verifies blocks of which some are not on a LUN of `size` blocks.
bool leaves_lun(const std::vector<uint8_t>& cdb, uint64_t size)
{
    uint64_t lba, blocks;
    switch (cdb[0]) {
    case SCSIOP_READ:
    case SCSIOP_WRITE:
        lba = be(cdb, 2, 4), blocks = be(cdb, 7, 2);
        break;
    case SCSIOP_READ16:
    case SCSIOP_WRITE16:
    case SCSIOP_VERIFY16:
        lba = be(cdb, 2, 8), blocks = be(cdb, 10, 4);
        break;
    default:
        return false;
    }
    return blocks != 0 && (lba >= size || blocks > size - lba);
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < kHead) {
        return 0;
    }
    // One machine and drive for the whole run (this thread is the machine's main thread).
    static HostRig* rig = new HostRig();
    if (!rig->ready()) {
        fprintf(stderr, "rig: %s\n", rig->failure().c_str());
        __builtin_trap();
    }
    const uint32_t length = ((uint32_t)data[1] << 8 | data[2]) * ((data[0] & 4) ? 2u : 1u) % kLargestTransfer;
    // One buffer for the run: the rig keeps every buffer it hands out until it is torn down.
    static uint8_t* buffer = rig->buffer(kLargestTransfer);
    memset(buffer, 0, length);
    const size_t payload = size - kHead < length ? size - kHead : length;
    if (payload != 0) {
        memcpy(buffer, data + kHead, payload);
    }
    std::vector<uint8_t> cdb(data + 3, data + 19);
    const uint8_t op = cdb[0];
    cdb.resize(op < 0x20 ? 6 : op < 0x60 ? 10 : op < 0xA0 ? 16 : 12);
    // Management commands written through the carrier would reshape the drive under the run: the log
    // channel has its own fuzzers, so the carrier only reads here.
    if (op == kAtaPassThrough16) {
        cdb[14] = kReadLogDmaExt;
    }
    const uint32_t flags = length == 0 ? SRB_FLAGS_NO_DATA_TRANSFER : (data[19] & 1) ? SRB_FLAGS_DATA_OUT : SRB_FLAGS_DATA_IN;
    const int path = (data[0] & 8) ? data[19] >> 5 : -1;
    auto c = rig->scsi(cdb, length != 0 ? buffer : nullptr, length, flags, path);
    if (SRB_STATUS(c.srb_status) == SRB_STATUS_PENDING || c.transfer_length > length) {
        __builtin_trap();
    }
    const bool lunPath = path < 0 || path == rig->path();
    if (lunPath && leaves_lun(cdb, rig->lun()->size) &&
        (SRB_STATUS(c.srb_status) == SRB_STATUS_SUCCESS || SRB_STATUS(c.srb_status) == SRB_STATUS_NO_DEVICE)) {
        fprintf(stderr, "blocks off the LUN answered with SRB status %02X\n", c.srb_status);
        __builtin_trap();
    }
    if (__atomic_load_n(&rig->ext()->outstandingHostRequests, __ATOMIC_ACQUIRE) != 0) {
        __builtin_trap();
    }
    if (const std::string v = nvmetest::firstViolation(); !v.empty()) {
        fprintf(stderr, "rule checker: %s\n", v.c_str());
        __builtin_trap();
    }
    return 0;
}
