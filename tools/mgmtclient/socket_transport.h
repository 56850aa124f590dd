// The transport into a running simulated machine: its management socket (a local stream socket) carries
// each request to the machine, which hands it to its simulated host as an SRB. Pauses between busy
// retries pass in the machine's own time.
#pragma once

#include <string>

#include "mgmt_client.h"
#include "mgmt_wire.h"

namespace pellmor::mgmt {

class SocketTransport : public Transport {
public:
    SocketTransport() = default;
    ~SocketTransport() override;
    SocketTransport(const SocketTransport&) = delete;
    SocketTransport& operator=(const SocketTransport&) = delete;

    bool connect(const std::string& path, std::string* error);
    // A transport failure reads as kSrbNotDelivered or kSrbNoAnswer; this says what failed.
    const std::string& last_error() const { return error_; }

    uint8_t send_cdb(uint8_t path, const std::array<uint8_t, 16>& cdb, uint8_t* data, uint32_t length,
                     bool data_in) override;
    uint8_t send_control(std::vector<uint8_t>& block) override;
    void pause(uint32_t ms) override;
    // Tells the machine to stop serving; true when it answered.
    bool stop();

private:
    // 0 when `a` holds the machine's answer, else the status that stands for the failure.
    uint8_t exchange(const wire::Request& q, wire::Answer* a);

    int fd_ = -1;
    std::string error_;
};

}  // namespace pellmor::mgmt
