// A running machine's management socket: a local stream socket whose requests (mgmt_wire.h) go to the
// driver through a transport inside the machine, one at a time, from a simulated thread.
//
// Every client is served without waiting for any other but for one thing: the sockets are never read or
// written with a blocking call, each connection gathers its frame and sends its answer in its own buffers,
// and a pause a client asks for ends on the machine's clock while the others are served. A client silent
// inside a frame (or not taking its answer) for kFrameTimeoutMs, or idle between frames for
// kIdleTimeoutMs, is dropped; so is one that sends a malformed frame.
//
// The one wait: a command is two requests, the command page written, then the return log read, and the
// driver keeps one return log, which the next log write replaces. So once the driver has taken a client's
// log write, that client holds the machine until it has read the whole reply; the other clients' log
// writes (and a stop) wait meanwhile, in the order they came, and everything else goes on. The hold ends
// when the reply is read, the holder writes again, goes away, or stays silent (not pausing) for
// kHoldTimeoutMs, so that no client can keep the machine from the others.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "mgmt_client.h"
#include "mgmt_wire.h"

namespace pellmor::mgmt {

// What is at a management socket's path: nothing, a socket nobody answers on (a machine that died left
// it), one a server answers on, or something that cannot be told (`*error_number` says why).
enum class SocketProbe { Absent, Dead, Answers, Unknown };
SocketProbe probe_socket(const std::string& path, int* error_number = nullptr);

class MgmtServer {
public:
    static constexpr int64_t kFrameTimeoutMs = 5000;  // real
    static constexpr int64_t kIdleTimeoutMs = 60000;  // real
    static constexpr int64_t kHoldTimeoutMs = 5000;   // real
    static constexpr size_t kMaxClients = 32;         // connections beyond wait to be taken in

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

    // Makes the socket at `path`, replacing a dead one (a socket nobody answers on); false with the reason,
    // `*in_use` (may be null) set when a server answers there already.
    bool listen(const std::string& path, std::string* error, bool* in_use = nullptr);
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
    // Whether a client (or the in-process sender) holds the machine for the reply of its command.
    bool holding() const;
    // The machine's own sender (a script it sends beside the clients) holds the channel as a client does:
    // the hold is taken only while no client holds it, waits for it or has a request under way, and the
    // clients' log writes wait for it. False: try again after a pause. Any thread may call these.
    bool try_hold_local();
    void end_local_hold();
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
        bool waiting = false;       // a whole log write (or stop) waits for another client's hold
    };

    void accept_clients();
    void receive(Connection& c);
    void send_pending(Connection& c);
    void run_requests(Connection& c);
    bool must_wait(Connection& c, bool writes);
    void note_hold(const Connection& c, const wire::Request& q, const wire::Answer& a);
    void forget(int fd);
    void end_pause(Connection& c);
    bool expired(const Connection& c, int64_t now_ms) const;
    void end_silent_hold(int64_t now_ms);

    Transport& transport_;
    Clocks clocks_;
    std::string path_;
    int listen_fd_ = -1;
    uint64_t socket_device_ = 0, socket_inode_ = 0;  // the socket file made, removed at the end only if still there
    std::vector<Connection> clients_;
    std::atomic<bool> stop_{false};
    bool stopping_ = false;    // no log write starts any more
    uint64_t requests_ = 0;
    static constexpr int kLocalHolder = 1 << 30;  // the in-process sender: no client's fd
    mutable std::mutex hold_mu_;  // the hold and the queue, for the in-process sender's thread; never held
                                  // across a request to the driver
    bool in_request_ = false;  // a client's request is with the driver
    int holder_ = -1;          // the fd of the client that holds the machine (kLocalHolder); -1 none
    uint32_t reply_end_ = 0;   // the return log's bytes the holder's reply fills (0: not read yet)
    uint32_t read_end_ = 0;    // how far the holder has read them
    std::deque<int> queue_;    // the fds of the clients whose log writes wait, first come first

};

}  // namespace pellmor::mgmt
