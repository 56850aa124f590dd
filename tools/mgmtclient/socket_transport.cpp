/*
 * Turns each CDB, control block, pause or stop into one wire::Request on a stream socket and reads
 * one wire::Answer back for it. connect() has to succeed first: until then fd_ is -1 and the other
 * calls send nothing. send_cdb and send_control go through exchange(), which maps failures to
 * statuses and keeps the reason in error_; pause and stop use the wire directly and yield no SRB
 * status.
 */
#include "socket_transport.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include "mgmt_wire.h"

namespace pellmor::mgmt {

SocketTransport::~SocketTransport()
{
    if (fd_ >= 0) ::close(fd_);
}

bool SocketTransport::connect(const std::string& path, std::string* error)
{
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // The terminating NUL must fit too, so a path exactly as long as sun_path is refused.
    if (path.size() >= sizeof addr.sun_path) return *error = "socket path too long: " + path, false;
    memcpy(addr.sun_path, path.c_str(), path.size() + 1);
    fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd_ < 0 || ::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        *error = "cannot connect to " + path + ": " + strerror(errno);
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
        return false;
    }
    return true;
}

// A request that never left, or that the machine declined while it stops, did not run; one sent whose
// answer never came may have: the machine may have handed it to the driver before it went away.
uint8_t SocketTransport::exchange(const wire::Request& q, wire::Answer* a)
{
    if (fd_ < 0 || !wire::send_request(fd_, q)) {
        // Text already in error_ stays, so calls on a closed socket do not overwrite an earlier
        // reason.
        if (error_.empty()) error_ = "the machine closed the connection before the request was sent";
        return kSrbNotDelivered;
    }
    if (!wire::read_answer(fd_, a, &error_)) {
        ::close(fd_);
        // Later calls now stop at the fd_ check, so a late answer cannot be read as the reply to
        // another request.
        fd_ = -1;
        return kSrbNoAnswer;
    }
    if (a->srb_status == kSrbNotDelivered) {
        error_ = "the machine stopped serving before it ran the request";
        return kSrbNotDelivered;
    }
    return 0;
}

uint8_t SocketTransport::send_cdb(uint8_t path, const std::array<uint8_t, 16>& cdb, uint8_t* data, uint32_t length,
                                  bool data_in)
{
    wire::Request q;
    q.kind = wire::Kind::Cdb;
    q.path = path;
    q.data_in = data_in;
    q.cdb = cdb;
    q.data.assign(data, data + length);
    wire::Answer a;
    const uint8_t failed = exchange(q, &a);
    if (failed != 0) return failed;
    // Bounded by both sizes: with length 96, a 512-byte answer gives 96 bytes, and a 36-byte one
    // leaves the last 60 untouched.
    std::copy_n(a.data.begin(), std::min<size_t>(a.data.size(), length), data);
    return a.srb_status;
}

uint8_t SocketTransport::send_control(std::vector<uint8_t>& block)
{
    wire::Request q;
    q.kind = wire::Kind::Control;
    q.data = block;
    wire::Answer a;
    const uint8_t failed = exchange(q, &a);
    if (failed != 0) return failed;
    std::copy_n(a.data.begin(), std::min(a.data.size(), block.size()), block.begin());
    return a.srb_status;
}

void SocketTransport::pause(uint32_t ms)
{
    wire::Request q;
    q.kind = wire::Kind::Pause;
    q.pause_ms = std::min(ms, wire::kMaxPauseMs);
    wire::Answer a;
    if (fd_ >= 0 && wire::send_request(fd_, q)) wire::read_answer(fd_, &a, &error_);
}

bool SocketTransport::stop()
{
    wire::Request q;
    q.kind = wire::Kind::Stop;
    wire::Answer a;
    return fd_ >= 0 && wire::send_request(fd_, q) && wire::read_answer(fd_, &a, &error_);
}

}  // namespace pellmor::mgmt
