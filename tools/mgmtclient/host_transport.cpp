#include "host_transport.h"

#include <cstring>

#include "host.h"

namespace pellmor::mgmt {

namespace {
constexpr int64_t kHundredNsPerMs = 10000;
constexpr uint32_t kCdbTimeout_s = 60;  // a management command may wait for the scan half a minute
constexpr size_t kSignatureAt = 4, kTimeoutAt = 12, kCodeAt = 16;
constexpr uint8_t kSrbInvalidRequest = 0x06;
}  // namespace

uint8_t HostTransport::send_cdb(uint8_t path, const std::array<uint8_t, 16>& cdb, uint8_t* data, uint32_t length,
                                bool data_in)
{
    const std::vector<uint8_t> c(cdb.begin(), cdb.end());
    return host_.command(path, target_, 0, c, data, length, data_in, kCdbTimeout_s).srb_status;
}

// The host builds the SRB_IO_CONTROL head itself: the block's signature, code and time-out go into it
// and the driver's return code comes back into the block.
uint8_t HostTransport::send_control(std::vector<uint8_t>& block)
{
    if (block.size() < kControlHeaderBytes) return kSrbInvalidRequest;
    char signature[9] = {};
    memcpy(signature, &block[kSignatureAt], 8);
    uint32_t code = 0, timeout_s = 0;
    memcpy(&code, &block[kCodeAt], sizeof code);
    memcpy(&timeout_s, &block[kTimeoutAt], sizeof timeout_s);
    std::vector<uint8_t> payload(block.begin() + kControlHeaderBytes, block.end());
    uint32_t rc = 0;
    const uint8_t status =
        host_.io_control(control_path_, 0, 0, signature, code, payload, &rc, timeout_s ? timeout_s : kCdbTimeout_s)
            .srb_status;
    memcpy(&block[kCtlReturnCode], &rc, sizeof rc);
    std::copy(payload.begin(), payload.end(), block.begin() + kControlHeaderBytes);
    return status;
}

void HostTransport::pause(uint32_t ms)
{
    LARGE_INTEGER interval;
    interval.QuadPart = -static_cast<int64_t>(ms) * kHundredNsPerMs;
    KeDelayExecutionThread(KernelMode, FALSE, &interval);
}

}  // namespace pellmor::mgmt
