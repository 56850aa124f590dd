// A running machine's management socket: a local stream socket whose requests (mgmt_wire.h) go to the
// driver through a transport inside the machine, one at a time, from a simulated thread.
//
// Every client is served without waiting for any other: the sockets are never read or written with a
// blocking call, each connection gathers its frame and sends its answer in its own buffers, and a pause a
// client asks for ends on the machine's clock while the others are served. A client silent inside a
// frame (or not taking its answer) for kFrameTimeoutMs, or idle between frames for kIdleTimeoutMs, is
// dropped; so is one that sends a malformed frame.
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
    static constexpr int64_t kFrameTimeoutMs = 5000;  // real
    static constexpr int64_t kIdleTimeoutMs = 60000;  // real
    static constexpr size_t kMaxClients = 32;         // connections beyond are closed at once

    // The server's clocks in milliseconds: real time for the clients' silences, the machine's time for
    // the pauses they ask for. Empty: the steady clock and the simulated kernel's interrupt time.
    struct Clocks {
        std::function<int64_t()> real_ms;
        std::function<int64_t()> machine_ms;
    };

    explicit MgmtServer(Transport& transport, Clocks clocks = {});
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

    // One round: waits up to `real_wait_ms` for any socket, then takes what every client sent, runs each
    // whole request, sends what can be sent, answers pauses that have ended, and drops the clients whose
    // time is up. Any thread may call it (with the clocks given) where serve() is not running.
    void serve_ready(int real_wait_ms);

    bool stop_requested() const { return stop_.load(); }
    uint64_t requests() const { return requests_; }
    size_t clients() const { return clients_.size(); }
    // Whether a client waits for a pause to end.
    bool pausing() const;
    // The machine time until the nearest pause ends (0 when none waits).
    int64_t pause_left_ms() const;

private:
    struct Connection {
        int fd = -1;
        std::vector<uint8_t> in;    // received bytes not yet taken as a frame
        std::vector<uint8_t> out;   // the answer's bytes not yet sent
        size_t out_at = 0;
        int64_t heard_ms = 0;       // real: when the client last sent or took bytes (or connected)
        int64_t pause_end_ms = -1;  // machine: the end of the pause asked for; -1 none
        bool closing = false;
    };

    void accept_clients();
    void receive(Connection& c);
    void send_pending(Connection& c);
    void run_requests(Connection& c);
    void end_pause(Connection& c);
    bool expired(const Connection& c, int64_t now_ms) const;

    Transport& transport_;
    Clocks clocks_;
    std::string path_;
    int listen_fd_ = -1;
    std::vector<Connection> clients_;
    std::atomic<bool> stop_{false};
    uint64_t requests_ = 0;
};

}  // namespace pellmor::mgmt
