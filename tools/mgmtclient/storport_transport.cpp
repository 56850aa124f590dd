/*
 * Fills a simulated StorPort request from each CDB or control block, runs it on adapter_ and
 * returns the SRB status. The request points at the caller's own memory, so nothing is copied back
 * afterwards.
 */
#include "storport_transport.h"

#include "storport_sim.h"

namespace pellmor::mgmt {

namespace {
constexpr int64_t kHundredNsPerMs = 10000;
constexpr uint32_t kCdbTimeout_s = 60;  // a management command may run long (create, init)
}

uint8_t StorPortTransport::send_cdb(uint8_t path, const std::array<uint8_t, 16>& cdb, uint8_t* data, uint32_t length,
                                    bool data_in)
{
    sim::storport::Request r;
    r.path = path;
    r.target = target_;
    r.cdb.assign(cdb.begin(), cdb.end());
    r.buffer = data;
    r.length = length;
    // A zero length wins over data_in.
    r.srb_flags = length == 0 ? SRB_FLAGS_NO_DATA_TRANSFER : (data_in ? SRB_FLAGS_DATA_IN : SRB_FLAGS_DATA_OUT);
    r.timeout_s = kCdbTimeout_s;
    // SRB_STATUS masks off the flag bits, such as autosense valid (0x80), so 0x84 returns as 0x04.
    return SRB_STATUS(sim::storport::execute(adapter_, r).srb_status);
}

uint8_t StorPortTransport::send_control(std::vector<uint8_t>& block)
{
    sim::storport::Request r;
    r.function = SRB_FUNCTION_IO_CONTROL;
    r.path = control_path_;
    r.buffer = block.data();
    r.length = static_cast<uint32_t>(block.size());
    r.srb_flags = SRB_FLAGS_DATA_IN | SRB_FLAGS_DATA_OUT;
    r.timeout_s = kCdbTimeout_s;
    r.sense_length = 0;
    return SRB_STATUS(sim::storport::execute(adapter_, r).srb_status);
}

void StorPortTransport::pause(uint32_t ms)
{
    LARGE_INTEGER interval;
    // Negative means relative to now, in 100 ns units: 5 ms gives -50000. The cast comes first
    // because negating the unsigned ms would wrap.
    interval.QuadPart = -static_cast<int64_t>(ms) * kHundredNsPerMs;
    KeDelayExecutionThread(KernelMode, FALSE, &interval);
}

}  // namespace pellmor::mgmt
