// Any CDB with any transfer length and parameter data, in either request form, against a namespace; any
// control block (pass-through, SMART, protocol query) of any length; and any Reservation Report the
// controller might return. Each must be answered without touching memory outside the request and must
// leave either a command whose data pointer covers the transfer, or a completed request.
#include <cstdint>
#include <cstring>

#include "nvmeIoctl.h"
#include "nvme_fixture.h"

using namespace nvmetest;

namespace {

constexpr uint8_t kGuard = 0xA5;
constexpr uint32_t kGuardBytes = 64;

Controller& controller()
{
    // One controller on the simulated machine for the whole run (this thread is the machine's main thread).
    static Controller* ctl = new Controller();
    return *ctl;
}

// What one input may have changed in the shared controller is put back.
void restore(Controller& ctl)
{
    NVMeAdapterExtension* ae = ctl.ae.get();
    ae->FormatState = 0;
    ae->HiddenSlot = 0;
    ae->AllNamespaces = FALSE;
    ae->AddNamespacesNeeded = FALSE;
    ae->AerPassedThrough = 0;
    ctl.setNamespace(0, 1, 1000, 9);
    ctl.lun()->hideReason = 0;
    ctl.lun()->readOnly = 0;
}

void guard(Request& r, uint32_t transfer)
{
    if (r.data != nullptr) std::memset(r.data + transfer, kGuard, kGuardBytes);
}

void checkGuard(Request& r, uint32_t transfer)
{
    for (uint32_t i = 0; r.data != nullptr && i < kGuardBytes; i++) {
        if (r.data[transfer + i] != kGuard) __builtin_trap();  // written past the request
    }
}

void fuzzCdb(Controller& ctl, const uint8_t* data, size_t size, Request& r, uint32_t transfer)
{
    std::memcpy(SrbGetCdb(r.srb)->AsByte, data + 3, 16);
    SntiResult result = SntiTranslateCommand(ctl.ae.get(), r.srb);
    if (SrbGetDataTransferLength(r.srb) > transfer) {
        __builtin_trap();  // the answer may never claim more than the buffer holds
    }
    if (result == SNTI_COMMAND_BUILT && SrbGetSrbStatus(r.srb) != SRB_STATUS_PENDING) {
        __builtin_trap();  // a built command is always left pending
    }
    // The reservation answers parse the report the controller returned: any report.
    if (result == SNTI_COMMAND_BUILT && data[3] == SCSIOP_PERSISTENT_RESERVE_IN && data[4] != 0x02) {
        size_t n = size - 20 < 3096 ? size - 20 : 3096;
        std::memcpy(r.ext->scratchArea, data + 20, n);
        SntiTranslatePersReserveInResponse(r.srb);
        if (SrbGetDataTransferLength(r.srb) > transfer) __builtin_trap();
    }
}

void fuzzControl(Controller& ctl, const uint8_t* data, Request& r, uint32_t transfer)
{
    static const char* const kSignatures[] = {"NvmeMini", "SCSIDISK", "PROTOCOL", "WETVLY\0\0"};
    static const uint32_t kCodes[] = {0xE0002000, 0xE0002004, 0xE0002008, 0xE000200C, 0x1B0500, 0x1B0501,
                                      0x1B0502,   0x1B0503,   0x1B0504,   0x2D1400,   0x2DD3C0, 0x12345678};
    r.setFunction(SRB_FUNCTION_IO_CONTROL);
    if (transfer >= sizeof(SRB_IO_CONTROL)) {
        std::memcpy(r.data + 4, kSignatures[data[4] % 4], 8);
        uint32_t code = kCodes[data[5] % (sizeof(kCodes) / sizeof(kCodes[0]))];
        std::memcpy(r.data + 16, &code, 4);
    }
    if (transfer < sizeof(SRB_IO_CONTROL)) {
        return;  // build-I/O refuses these before any handler reads the block
    }
    BOOLEAN toStartIo = NVMeProcessIoctl(ctl.ae.get(), r.srb);
    if (toStartIo && SrbGetSrbStatus(r.srb) != SRB_STATUS_PENDING && r.ext->command.OPC != 0) {
        __builtin_trap();  // a built command is always left pending
    }
    if (SrbGetDataTransferLength(r.srb) > transfer) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 20) {
        return 0;
    }
    Controller& ctl = controller();
    bool extended = (data[0] & 1) != 0;
    uint8_t senseLength = (data[0] & 2) ? 32 : 8;
    bool control = (data[0] & 4) != 0;
    uint32_t transfer = ((uint32_t)data[1] << 8 | data[2]) % 16384;
    uint32_t offset = (data[3] % 8) * 512;
    ctl.lun()->identifyNamespace[IDNS_FLBAS] = 0;
    ctl.lun()->identifyNamespace[IDNS_LBAF + 2] = (data[19] & 1) ? 12 : 9;
    ctl.lun()->identifyNamespace[IDNS_RESCAP] = data[19] & 2 ? 0x7F : 0;
    uint16_t oncs = NVME_ONCS_DSM | ((data[19] & 4) ? NVME_ONCS_RESERVATIONS : 0);
    putLe(ctl.ae->identifyController + IDCTL_ONCS, oncs, 2);
    Request r(ctl.ae.get(), {}, transfer + kGuardBytes, extended, offset, senseLength);
    SrbSetDataTransferLength(r.srb, transfer);
    size_t payload = size - 20 < transfer ? size - 20 : transfer;
    if (payload != 0) {
        std::memcpy(r.data, data + 20, payload);
    }
    guard(r, transfer);
    if (transfer != 0) {
        r.buildSgList(transfer);
    }
    if (control) {
        fuzzControl(ctl, data, r, transfer);
    } else {
        fuzzCdb(ctl, data, size, r, transfer);
    }
    checkGuard(r, transfer);
    SntiFreeDataBuffer(r.ext.get());
    restore(ctl);
    return 0;
}
