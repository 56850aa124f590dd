// Any CDB with any transfer length and parameter data, or any control request, sent through the port to
// an ATA disk on the AHCI kit: the driver must answer every request once, never claim more data than
// the buffer holds, and leave the rule checker clean.
#include <cstdint>
#include <cstring>

#include "ahci_stack.h"

using namespace ahcitest;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 20) {
        return 0;
    }
    // One machine and adapter for the whole run (this thread is the machine's main thread).
    static Stack* s = new Stack();
    uint32_t length = ((uint32_t)data[1] << 8 | data[2]) % 8192;
    std::vector<uint8_t> buffer(length + 1);
    size_t payload = size - 20 < length ? size - 20 : length;
    if (payload != 0) {
        std::memcpy(buffer.data(), data + 20, payload);
    }
    sp::Request r;
    r.buffer = length != 0 ? buffer.data() : nullptr;
    r.length = length;
    r.sense_length = (data[0] & 2) ? 32 : 9;
    if (data[0] & 1) {
        r.function = SRB_FUNCTION_IO_CONTROL;
        r.srb_flags = SRB_FLAGS_DATA_IN | SRB_FLAGS_DATA_OUT;
    } else {
        r.cdb.assign(data + 3, data + 19);
        uint8_t op = r.cdb[0];
        r.cdb.resize(op < 0x20 ? 6 : op < 0x60 ? 10 : op < 0xA0 ? 16 : 12);
        r.srb_flags = length == 0 ? SRB_FLAGS_NO_DATA_TRANSFER : (data[19] & 1) ? SRB_FLAGS_DATA_OUT : SRB_FLAGS_DATA_IN;
    }
    sp::Completion c = sp::execute(s->adapter, r);
    if (c.transfer_length > length) {
        __builtin_trap();  // the answer may never claim more than the buffer holds
    }
    if (!violations().empty()) {
        __builtin_trap();
    }
    return 0;
}
