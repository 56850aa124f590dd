// Any private control block of any length signed for the layer: every request completes once, no code
// writes outside the block, a member list holds no more than it says, and the rule checker stays clean.
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <vector>

#include "host_rig.h"

namespace {
constexpr size_t kHead = 4;  // flags, block length (2), code
constexpr uint32_t kLargestBlock = 0x6000;  // above DISPLAY_INFO_EX's block
constexpr uint32_t kGuard = 64;
constexpr uint8_t kGuardByte = 0xC7;
constexpr uint32_t kSataLogCode = 6;
constexpr uint32_t kSataCommandField = 0x43A;
constexpr uint8_t kReadLogDmaExt = 0x47;
constexpr uint32_t kDisplayInfoCode = 13;
constexpr uint32_t kDisplayInfoBytes = 20584;
constexpr uint32_t kMemberCountField = 32;
constexpr uint32_t kMemberEntries = 104;
constexpr uint32_t kMemberEntryBytes = 160;
constexpr uint32_t kMemberSlots = 128;
const char kSignature[] = "WETVLY";
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < kHead) {
        return 0;
    }
    static HostRig* rig = [] {
        auto* r = new HostRig();
        if (r->ready()) VirtStorArmScanTimer(r->ext(), r->root()->timer);
        return r;
    }();
    if (!rig->ready()) {
        fprintf(stderr, "rig: %s\n", rig->failure().c_str());
        __builtin_trap();
    }
    uint32_t length = ((uint32_t)data[1] << 8 | data[2]) * ((data[0] & 2) ? 8u : 1u) % kLargestBlock;
    length = length < sizeof(SRB_IO_CONTROL) ? (uint32_t)sizeof(SRB_IO_CONTROL) : length;
    // One block for the run: the rig keeps every buffer it hands out until it is torn down.
    static uint8_t* block = rig->buffer(kLargestBlock + kGuard);
    memset(block, 0, length);
    memset(block + length, kGuardByte, kGuard);
    const size_t payload = size - kHead < length ? size - kHead : length;
    memcpy(block, data + kHead, payload);
    auto* header = reinterpret_cast<SRB_IO_CONTROL*>(block);
    if ((data[0] & 1) == 0) {
        memcpy(header->Signature, kSignature, sizeof(kSignature) - 1);
        header->ControlCode = data[3] % 40;
    }
    // Management commands written through the block would reshape the drive under the run.
    if (header->ControlCode == kSataLogCode && length > kSataCommandField) {
        block[kSataCommandField] = kReadLogDmaExt;
    }
    const std::vector<uint8_t> sent(block, block + length);
    nvmetest::sp::Request r;
    r.function = SRB_FUNCTION_IO_CONTROL;
    r.path = rig->path();
    r.buffer = block;
    r.length = length;
    r.srb_flags = SRB_FLAGS_DATA_IN | SRB_FLAGS_DATA_OUT;
    auto c = nvmetest::sp::execute(rig->stack().adapter, r);
    if (SRB_STATUS(c.srb_status) == SRB_STATUS_PENDING) {
        __builtin_trap();
    }
    for (uint32_t i = 0; i < kGuard; ++i) {
        if (block[length + i] != kGuardByte) __builtin_trap();
    }
    if (header->ControlCode == kDisplayInfoCode && SRB_STATUS(c.srb_status) == SRB_STATUS_SUCCESS) {
        const uint32_t listed = block[kMemberCountField];
        if (length < kDisplayInfoBytes || listed > kMemberSlots) __builtin_trap();
        for (uint32_t i = kMemberEntries + listed * kMemberEntryBytes; i < kDisplayInfoBytes; ++i) {
            if (block[i] != 0) __builtin_trap();
        }
        if (memcmp(block + kDisplayInfoBytes, sent.data() + kDisplayInfoBytes, length - kDisplayInfoBytes) != 0) {
            __builtin_trap();
        }
    }
    if (const std::string v = nvmetest::firstViolation(); !v.empty()) {
        fprintf(stderr, "rule checker: %s\n", v.c_str());
        __builtin_trap();
    }
    return 0;
}
