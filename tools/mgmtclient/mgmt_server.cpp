#include "mgmt_server.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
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

constexpr int kIdleWaitMs = 10;   // real and virtual, while the machine has nothing else to do
constexpr int kBusyStepMs = 1;    // virtual, between looks while it works or a pause runs
constexpr int kBacklog = 8;
constexpr int64_t kHundredNsPerMs = 10000;
constexpr size_t kReceiveChunk = 16384;
// One whole request at most is held per client: what a client sends beyond it waits in its socket.
constexpr size_t kInMax = wire::kMaxRequestBytes;

void delay_ms(int64_t ms)
{
    LARGE_INTEGER interval;
    interval.QuadPart = -ms * kHundredNsPerMs;
    KeDelayExecutionThread(KernelMode, FALSE, &interval);
}

int64_t steady_ms()
{
    using namespace std::chrono;
    return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

int64_t interrupt_ms() { return static_cast<int64_t>(KeQueryInterruptTime()) / kHundredNsPerMs; }

bool would_block(int error) { return error == EAGAIN || error == EWOULDBLOCK; }

}  // namespace

MgmtServer::MgmtServer(Transport& transport, Clocks clocks) : transport_(transport), clocks_(std::move(clocks))
{
    if (!clocks_.real_ms) clocks_.real_ms = steady_ms;
    if (!clocks_.machine_ms) clocks_.machine_ms = interrupt_ms;
}

MgmtServer::~MgmtServer()
{
    for (const Connection& c : clients_) ::close(c.fd);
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
    listen_fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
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

void MgmtServer::accept_clients()
{
    for (;;) {
        const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
        if (fd < 0) return;
        if (clients_.size() >= kMaxClients) {
            ::close(fd);
            continue;
        }
        Connection c;
        c.fd = fd;
        c.heard_ms = clocks_.real_ms();
        clients_.push_back(std::move(c));
    }
}

// Takes what the client sent, up to one whole request held; a client that went away is closing.
void MgmtServer::receive(Connection& c)
{
    while (!c.closing && c.in.size() < kInMax) {
        const size_t had = c.in.size();
        const size_t room = std::min(kReceiveChunk, kInMax - had);
        c.in.resize(had + room);
        const ssize_t n = ::recv(c.fd, c.in.data() + had, room, MSG_DONTWAIT);
        c.in.resize(had + (n > 0 ? static_cast<size_t>(n) : 0));
        if (n > 0) {
            c.heard_ms = clocks_.real_ms();
        } else if (n < 0 && errno == EINTR) {
            continue;
        } else {
            c.closing = !(n < 0 && would_block(errno));
            return;
        }
    }
}

void MgmtServer::send_pending(Connection& c)
{
    while (!c.closing && c.out_at < c.out.size()) {
        const ssize_t n = ::send(c.fd, c.out.data() + c.out_at, c.out.size() - c.out_at, MSG_DONTWAIT | MSG_NOSIGNAL);
        if (n > 0) {
            c.out_at += static_cast<size_t>(n);
            c.heard_ms = clocks_.real_ms();
        } else if (!(n < 0 && errno == EINTR)) {
            c.closing = !(n < 0 && would_block(errno));
            return;
        }
    }
    c.out.clear();
    c.out_at = 0;
}

// Runs the client's whole requests in turn while nothing of its own is pending (an answer not yet taken,
// a pause not yet over): a client's answers come in the order of its requests.
void MgmtServer::run_requests(Connection& c)
{
    while (!c.closing && c.out.empty() && c.pause_end_ms < 0) {
        wire::Request q;
        size_t used = 0;
        std::string error;
        const wire::Decode d = wire::decode_request(c.in.data(), c.in.size(), &q, &used, &error);
        if (d == wire::Decode::Incomplete) return;
        if (d == wire::Decode::Bad) {
            c.closing = true;
            return;
        }
        c.in.erase(c.in.begin(), c.in.begin() + static_cast<std::ptrdiff_t>(used));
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
            c.pause_end_ms = clocks_.machine_ms() + static_cast<int64_t>(q.pause_ms);
            return;
        case wire::Kind::Stop:
            stop_ = true;
            break;
        }
        c.out = wire::encode_answer(a);
        c.heard_ms = clocks_.real_ms();  // the wait for the client starts with its answer
        send_pending(c);
    }
}

void MgmtServer::end_pause(Connection& c)
{
    if (c.pause_end_ms < 0 || clocks_.machine_ms() < c.pause_end_ms) return;
    c.pause_end_ms = -1;
    c.out = wire::encode_answer(wire::Answer{});
    c.heard_ms = clocks_.real_ms();
    send_pending(c);
}

bool MgmtServer::expired(const Connection& c, int64_t now_ms) const
{
    if (c.pause_end_ms >= 0) return false;  // the client waits for the machine, not the other way round
    const bool inside_frame = !c.in.empty() || !c.out.empty();
    return now_ms - c.heard_ms > (inside_frame ? kFrameTimeoutMs : kIdleTimeoutMs);
}

void MgmtServer::serve_ready(int real_wait_ms)
{
    std::vector<pollfd> fds;
    fds.push_back({listen_fd_, POLLIN, 0});
    for (const Connection& c : clients_) fds.push_back({c.fd, static_cast<short>(c.out.empty() ? POLLIN : POLLOUT), 0});
    ::poll(fds.data(), fds.size(), real_wait_ms);
    for (size_t i = 0; i < clients_.size(); ++i) {
        const short ready = fds[i + 1].revents;
        if (ready & POLLOUT) send_pending(clients_[i]);
        if (ready & (POLLIN | POLLHUP | POLLERR)) receive(clients_[i]);
    }
    for (Connection& c : clients_) {
        end_pause(c);
        run_requests(c);
    }
    const int64_t now = clocks_.real_ms();
    std::erase_if(clients_, [&](const Connection& c) {
        const bool drop = c.closing || expired(c, now);
        if (drop) ::close(c.fd);
        return drop;
    });
    if (fds[0].revents & POLLIN) accept_clients();
}

bool MgmtServer::pausing() const
{
    return std::any_of(clients_.begin(), clients_.end(), [](const Connection& c) { return c.pause_end_ms >= 0; });
}

int64_t MgmtServer::pause_left_ms() const
{
    const int64_t now = clocks_.machine_ms();
    int64_t left = -1;
    for (const Connection& c : clients_)
        if (c.pause_end_ms >= 0) left = left < 0 ? c.pause_end_ms - now : std::min(left, c.pause_end_ms - now);
    return std::max<int64_t>(0, left);
}

void MgmtServer::serve(const std::function<bool()>& machine_busy, const std::atomic<bool>& quit)
{
    while (!quit.load() && !stop_.load()) {
        const bool busy = machine_busy && machine_busy();
        const bool pause = pausing();
        serve_ready(busy || pause ? 0 : kIdleWaitMs);
        int64_t step = busy ? kBusyStepMs : kIdleWaitMs;
        if (!busy && pause) step = std::clamp<int64_t>(pause_left_ms(), kBusyStepMs, kIdleWaitMs);
        delay_ms(step);
    }
    // The stop's answer (or any other) still in the server's buffers goes before the sockets close.
    for (Connection& c : clients_) send_pending(c);
}

}  // namespace pellmor::mgmt
