// A running machine's management socket: a local stream socket whose requests (mgmt_wire.h) go to the
// driver through a transport inside the machine, one at a time, from a simulated thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "mgmt_client.h"

namespace pellmor::mgmt {

class MgmtServer {
public:
    explicit MgmtServer(Transport& transport) : transport_(transport) {}
    ~MgmtServer();
    MgmtServer(const MgmtServer&) = delete;
    MgmtServer& operator=(const MgmtServer&) = delete;

    // Makes the socket (a stale one at `path` is replaced); false with the reason.
    bool listen(const std::string& path, std::string* error);
    const std::string& path() const { return path_; }

    // Serves on the calling simulated thread until `quit` is set or a client says stop. While
    // `machine_busy()` holds, the socket is only looked at between short virtual waits; otherwise the
    // thread waits for clients in real time, letting the machine's time pass alongside.
    void serve(const std::function<bool()>& machine_busy, const std::atomic<bool>& quit);

    bool stop_requested() const { return stop_.load(); }
    uint64_t requests() const { return requests_; }

private:
    void poll_once(int real_wait_ms);
    bool serve_one(int fd);

    Transport& transport_;
    std::string path_;
    int listen_fd_ = -1;
    std::vector<int> clients_;
    std::atomic<bool> stop_{false};
    uint64_t requests_ = 0;
};

}  // namespace pellmor::mgmt
