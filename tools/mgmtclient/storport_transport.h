// The in-process transport: requests go to an adapter of the simulated StorPort, as the disk class
// driver above it would send them. Calls wait, so they run on a simulated thread at PASSIVE_LEVEL.
#pragma once

#include "mgmt_client.h"

namespace sim::storport {
struct Adapter;
}

namespace pellmor::mgmt {

class StorPortTransport : public Transport {
public:
    // `target` is the target id the host LUNs answer on; the control requests go to `control_path`.
    explicit StorPortTransport(sim::storport::Adapter* adapter, uint8_t target = 1, uint8_t control_path = 0)
        : adapter_(adapter), target_(target), control_path_(control_path) {}

    uint8_t send_cdb(uint8_t path, const std::array<uint8_t, 16>& cdb, uint8_t* data, uint32_t length,
                     bool data_in) override;
    uint8_t send_control(std::vector<uint8_t>& block) override;
    void pause(uint32_t ms) override;

private:
    sim::storport::Adapter* adapter_;
    uint8_t target_;
    uint8_t control_path_;
};

}  // namespace pellmor::mgmt
