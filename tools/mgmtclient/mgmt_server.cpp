#include "mgmt_server.h"

#include <cerrno>
#include <cstring>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include "mgmt_wire.h"
#include "simkernel.h"

namespace pellmor::mgmt {

namespace {

constexpr int kIdleWaitMs = 10;          // real and virtual, while the machine has nothing else to do
constexpr int kBusyStepMs = 1;           // virtual, between looks while it works
constexpr int kFrameTimeoutS = 5;        // a client that stops inside a frame is dropped after this
constexpr int kBacklog = 8;
constexpr int64_t kHundredNsPerMs = 10000;

void delay_ms(int ms)
{
    LARGE_INTEGER interval;
    interval.QuadPart = -static_cast<int64_t>(ms) * kHundredNsPerMs;
    KeDelayExecutionThread(KernelMode, FALSE, &interval);
}

}  // namespace

MgmtServer::~MgmtServer()
{
    for (int fd : clients_) ::close(fd);
    if (listen_fd_ >= 0) {
        ::close(listen_fd_);
        ::unlink(path_.c_str());
    }
}

bool MgmtServer::listen(const std::string& path, std::string* error)
{
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    if (path.empty() || path.size() >= sizeof addr.sun_path) return *error = "bad socket path: " + path, false;
    memcpy(addr.sun_path, path.c_str(), path.size() + 1);
    struct stat st{};
    // Only a socket is replaced: a file of another kind at the path is the user's.
    if (::lstat(path.c_str(), &st) == 0) {
        if (!S_ISSOCK(st.st_mode)) return *error = path + " exists and is not a socket", false;
        ::unlink(path.c_str());
    }
    listen_fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (listen_fd_ < 0 || ::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::listen(listen_fd_, kBacklog) != 0) {
        *error = "cannot listen on " + path + ": " + strerror(errno);
        if (listen_fd_ >= 0) ::close(listen_fd_);
        listen_fd_ = -1;
        return false;
    }
    path_ = path;
    return true;
}

// One frame from `fd`, executed and answered; false when the client is to be dropped.
bool MgmtServer::serve_one(int fd)
{
    wire::Request q;
    std::string error;
    if (!wire::read_request(fd, &q, &error)) return false;
    ++requests_;
    wire::Answer a;
    switch (q.kind) {
    case wire::Kind::Cdb:
        a.srb_status = transport_.send_cdb(q.path, q.cdb, q.data.data(), static_cast<uint32_t>(q.data.size()),
                                           q.data_in);
        a.data = std::move(q.data);
        break;
    case wire::Kind::Control:
        a.srb_status = transport_.send_control(q.data);
        a.data = std::move(q.data);
        break;
    case wire::Kind::Pause:
        transport_.pause(q.pause_ms);
        break;
    case wire::Kind::Stop:
        stop_ = true;
        break;
    }
    return wire::send_answer(fd, a);
}

void MgmtServer::poll_once(int real_wait_ms)
{
    std::vector<pollfd> fds;
    fds.push_back({listen_fd_, POLLIN, 0});
    for (int fd : clients_) fds.push_back({fd, POLLIN, 0});
    if (::poll(fds.data(), fds.size(), real_wait_ms) <= 0) return;
    std::vector<int> keep;
    for (size_t i = 1; i < fds.size(); ++i) {
        const bool ready = fds[i].revents & (POLLIN | POLLHUP | POLLERR);
        if (ready && !serve_one(fds[i].fd))
            ::close(fds[i].fd);
        else
            keep.push_back(fds[i].fd);
    }
    clients_ = std::move(keep);
    if (fds[0].revents & POLLIN) {
        const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd >= 0) {
            timeval tv{kFrameTimeoutS, 0};
            ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
            ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
            clients_.push_back(fd);
        }
    }
}

void MgmtServer::serve(const std::function<bool()>& machine_busy, const std::atomic<bool>& quit)
{
    while (!quit.load() && !stop_.load()) {
        const bool busy = machine_busy && machine_busy();
        poll_once(busy ? 0 : kIdleWaitMs);
        delay_ms(busy ? kBusyStepMs : kIdleWaitMs);
    }
}

}  // namespace pellmor::mgmt
