// The transport through the simulated host: each request goes out as the disk class driver would send
// it, an SRB on one adapter of the simulated StorPort. Calls wait, so they run on a simulated thread at
// PASSIVE_LEVEL.
#pragma once

#include "mgmt_client.h"

namespace sim {
class Host;
}

namespace pellmor::mgmt {

class HostTransport : public Transport {
public:
    // `target` is the target id the host LUNs answer on; the control requests go to `control_path`.
    explicit HostTransport(sim::Host& host, uint8_t target = 1, uint8_t control_path = 0)
        : host_(host), target_(target), control_path_(control_path) {}

    uint8_t send_cdb(uint8_t path, const std::array<uint8_t, 16>& cdb, uint8_t* data, uint32_t length,
                     bool data_in) override;
    uint8_t send_control(std::vector<uint8_t>& block) override;
    void pause(uint32_t ms) override;

private:
    sim::Host& host_;
    uint8_t target_;
    uint8_t control_path_;
};

}  // namespace pellmor::mgmt
