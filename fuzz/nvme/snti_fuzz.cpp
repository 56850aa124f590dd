// Any CDB with any transfer length and parameter data, in either request form, against a namespace:
// the translation must answer without touching memory outside the request and must leave either a
// command whose data pointer covers the transfer, or a completed request.
#include <cstdint>
#include <cstring>

#include "nvme_fixture.h"

using namespace nvmetest;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 20) {
        return 0;
    }
    // One controller on the simulated machine for the whole run (this thread is the machine's main thread).
    static Controller* ctl = new Controller();
    bool extended = (data[0] & 1) != 0;
    uint8_t senseLength = (data[0] & 2) ? 32 : 8;
    uint32_t transfer = ((uint32_t)data[1] << 8 | data[2]) % 16384;
    uint32_t offset = (data[3] % 8) * 512;
    ctl->lun()->identifyNamespace[IDNS_FLBAS] = 0;
    ctl->lun()->identifyNamespace[IDNS_LBAF + 2] = (data[19] & 1) ? 12 : 9;
    Request r(ctl->ae.get(), {}, transfer, extended, offset, senseLength);
    std::memcpy(SrbGetCdb(r.srb)->AsByte, data + 3, 16);
    size_t payload = size - 20 < transfer ? size - 20 : transfer;
    if (payload != 0) {
        std::memcpy(r.data, data + 20, payload);
    }
    if (transfer != 0) {
        r.buildSgList(transfer);
    }
    SntiResult result = SntiTranslateCommand(ctl->ae.get(), r.srb);
    uint32_t after = SrbGetDataTransferLength(r.srb);
    if (after > transfer) {
        __builtin_trap();  // the answer may never claim more than the buffer holds
    }
    if (result == SNTI_COMMAND_BUILT && SrbGetSrbStatus(r.srb) != SRB_STATUS_PENDING) {
        __builtin_trap();  // a built command is always left pending
    }
    return 0;
}
