#include "mgmt_server.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <thread>
#include <unistd.h>

#include "mgmt_protocol.h"
#include "simkernel.h"

namespace pellmor::mgmt {

namespace {

constexpr int kIdleWaitMs = 10;   // real and virtual, while the machine has nothing else to do
constexpr int kBusyStepMs = 1;    // virtual, between looks while it works or a pause runs
constexpr int kBacklog = 64;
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

bool socket_address(const std::string& path, sockaddr_un* addr)
{
    *addr = sockaddr_un{};
    addr->sun_family = AF_UNIX;
    if (path.empty() || path.size() >= sizeof addr->sun_path) return false;
    memcpy(addr->sun_path, path.c_str(), path.size() + 1);
    return true;
}

// Machines that start at once on one path take turns at it: the folder holding the socket is locked
// while a socket found there is probed, removed when dead and made anew, so that no machine removes the
// socket another has just made. The lock goes with the descriptor. A folder that cannot be opened for
// reading, or whose file system has no such locks, is used without it (-1); one held by another all
// along is refused (kFolderHeld, with the reason).
constexpr int kFolderLockTries = 200;
constexpr int kFolderHeld = -2;
constexpr auto kFolderLockStep = std::chrono::milliseconds(10);  // real: another machine's probe and bind

int lock_socket_folder(const std::string& path, std::string* error)
{
    std::filesystem::path folder = std::filesystem::path(path).parent_path();
    if (folder.empty()) folder = ".";
    const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return -1;
    for (int i = 0; ::flock(fd, LOCK_EX | LOCK_NB) != 0; ++i) {
        if (!would_block(errno)) {
            ::close(fd);
            return -1;
        }
        if (i == kFolderLockTries) {
            *error = "the folder of " + path + " stays locked by another program";
            ::close(fd);
            return kFolderHeld;
        }
        std::this_thread::sleep_for(kFolderLockStep);
    }
    return fd;
}

// What a request does to the return log: a log write replaces it (whatever its log), a read of log 0xAF
// reads part of it; in bytes from its start.
enum class LogOp { None, Write, ReturnLogRead };
struct LogRequest {
    LogOp op = LogOp::None;
    uint32_t from = 0, bytes = 0;
};

LogRequest log_request(const wire::Request& q)
{
    LogRequest r;
    uint8_t ata = 0, sectors = 0;
    uint32_t log = 0, page = 0;
    if (q.kind == wire::Kind::Cdb && q.cdb[0] == kOpAtaPassThrough16) {
        ata = q.cdb[14];
        log = uint32_t{q.cdb[7]} << 8 | q.cdb[8];
        page = uint32_t{q.cdb[9]} << 8 | q.cdb[10];
        sectors = q.cdb[6];
    } else if (q.kind == wire::Kind::Control && q.data.size() >= kCtlData) {
        uint32_t code;
        memcpy(&code, &q.data[16], sizeof code);
        if (code != kCodeSataLog) return r;
        ata = q.data[kCtlAta];
        log = uint32_t{q.data[kCtlLogHigh]} << 8 | q.data[kCtlLogLow];
        page = uint32_t{q.data[kCtlPageHigh]} << 8 | q.data[kCtlPageLow];
        sectors = q.data[kCtlSectors];
    } else {
        return r;
    }
    if (ata == kAtaWriteLogDmaExt) r.op = LogOp::Write;
    if (ata == kAtaReadLogDmaExt && log == kLogCommand) {
        r.op = LogOp::ReturnLogRead;
        r.from = page * kPageBytes;
        r.bytes = sectors * kPageBytes;
    }
    return r;
}

// The log data of an answer and whether the carrier ran the request (not refused, not answered busy).
struct LogAnswer {
    const uint8_t* data = nullptr;
    size_t size = 0;
    bool ran = false;
};

LogAnswer log_answer(const wire::Request& q, const LogRequest& lr, const wire::Answer& a)
{
    LogAnswer l;
    if (a.srb_status != kSrbSuccess) return l;
    if (q.kind == wire::Kind::Cdb) {
        l.data = a.data.data();
        l.size = std::min<size_t>(a.data.size(), lr.bytes);
        l.ran = lr.op == LogOp::Write ? !write_was_busy(a.data.data(), a.data.size())
                                      : !read_was_busy(l.data, l.size, 0);
        return l;
    }
    if (a.data.size() < kCtlData) return l;
    l.data = a.data.data() + kCtlData;
    l.size = std::min<size_t>(a.data.size() - kCtlData, lr.bytes);
    l.ran = control_return_code(a.data) != kReturnBusy;
    return l;
}

}  // namespace

SocketProbe probe_socket(const std::string& path, int* error_number)
{
    sockaddr_un addr;
    if (!socket_address(path, &addr)) return SocketProbe::Unknown;
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) return SocketProbe::Unknown;
    const int rc = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    const int error = rc == 0 ? 0 : errno;
    ::close(fd);
    if (error_number) *error_number = error;
    // A full backlog still is a server that answers.
    if (rc == 0 || would_block(error) || error == EINPROGRESS) return SocketProbe::Answers;
    if (error == ECONNREFUSED) return SocketProbe::Dead;
    if (error == ENOENT) return SocketProbe::Absent;
    return SocketProbe::Unknown;
}

MgmtServer::MgmtServer(Transport& transport, Clocks clocks) : transport_(transport), clocks_(std::move(clocks))
{
    if (!clocks_.real_ms) clocks_.real_ms = steady_ms;
    if (!clocks_.machine_ms) clocks_.machine_ms = interrupt_ms;
}

MgmtServer::~MgmtServer()
{
    for (const Connection& c : clients_) ::close(c.fd);
    if (listen_fd_ < 0) return;
    ::close(listen_fd_);
    // A socket file put in the place of ours (ours removed by hand) is not ours to remove.
    struct stat st{};
    if (::lstat(path_.c_str(), &st) == 0 && st.st_dev == socket_device_ && st.st_ino == socket_inode_)
        ::unlink(path_.c_str());
}

bool MgmtServer::listen(const std::string& path, std::string* error, bool* in_use)
{
    if (in_use) *in_use = false;
    sockaddr_un addr;
    if (!socket_address(path, &addr)) return *error = "bad socket path: " + path, false;
    const int folder = lock_socket_folder(path, error);
    if (folder == kFolderHeld) return false;
    struct stat st{};
    bool ok = true;
    // Only a dead socket is replaced: a file of another kind is the user's, a live socket another machine's.
    if (::lstat(path.c_str(), &st) == 0) {
        int why = 0;
        const SocketProbe probe = S_ISSOCK(st.st_mode) ? probe_socket(path, &why) : SocketProbe::Unknown;
        if (!S_ISSOCK(st.st_mode)) {
            *error = path + " exists and is not a socket";
            ok = false;
        } else if (probe == SocketProbe::Answers) {
            *error = path + " is in use: another machine serves on it";
            if (in_use) *in_use = true;
            ok = false;
        } else if (probe == SocketProbe::Unknown) {
            *error = "cannot tell whether a machine serves on " + path + ": " + strerror(why);
            ok = false;
        } else {
            ::unlink(path.c_str());
        }
    }
    if (ok) {
        listen_fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        ok = listen_fd_ >= 0 && ::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
             ::listen(listen_fd_, kBacklog) == 0 && ::lstat(path.c_str(), &st) == 0;
        if (!ok) {
            *error = "cannot listen on " + path + ": " + strerror(errno);
            if (listen_fd_ >= 0) ::close(listen_fd_);
            listen_fd_ = -1;
        }
    }
    if (folder >= 0) ::close(folder);
    if (!ok) return false;
    path_ = path;
    socket_device_ = st.st_dev;
    socket_inode_ = st.st_ino;
    return true;
}

void MgmtServer::accept_clients()
{
    while (clients_.size() < kMaxClients) {
        const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
        if (fd < 0) return;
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
// a pause not yet over): a client's answers come in the order of its requests. A log write or a stop
// waits while another client holds the machine for its reply; once the server stops, a log write is
// answered as not delivered, without running.
void MgmtServer::run_requests(Connection& c)
{
    while (!c.closing && c.out.empty() && c.pause_end_ms < 0) {
        // A write that waits is not taken apart again until its turn may have come.
        std::unique_lock<std::mutex> hold(hold_mu_);
        if (c.waiting && !stopping_ && (holder_ >= 0 || queue_.front() != c.fd)) return;
        hold.unlock();
        wire::Request q;
        size_t used = 0;
        std::string error;
        const wire::Decode d = wire::decode_request(c.in.data(), c.in.size(), &q, &used, &error);
        if (d == wire::Decode::Incomplete) return;
        if (d == wire::Decode::Bad) {
            c.closing = true;
            return;
        }
        const LogRequest lr = log_request(q);
        const bool writes = lr.op == LogOp::Write || q.kind == wire::Kind::Stop;
        const bool declined = stopping_ && lr.op == LogOp::Write;
        hold.lock();
        if (!declined && must_wait(c, writes)) return;
        in_request_ = true;
        hold.unlock();
        c.in.erase(c.in.begin(), c.in.begin() + static_cast<std::ptrdiff_t>(used));
        ++requests_;
        wire::Answer a;
        if (declined) {
            a.srb_status = kSrbNotDelivered;
            hold.lock();
            std::erase(queue_, c.fd);
            in_request_ = false;
            hold.unlock();
            c.waiting = false;
        } else {
            switch (q.kind) {
            case wire::Kind::Cdb:
                a.srb_status = transport_.send_cdb(q.path, q.cdb, q.data.data(), static_cast<uint32_t>(q.data.size()),
                                                   q.data_in);
                a.data = q.data;
                break;
            case wire::Kind::Control:
                a.srb_status = transport_.send_control(q.data);
                a.data = q.data;
                break;
            case wire::Kind::Pause:
                c.pause_end_ms = clocks_.machine_ms() + static_cast<int64_t>(q.pause_ms);
                hold.lock();
                in_request_ = false;
                return;
            case wire::Kind::Stop:
                stop_ = true;
                stopping_ = true;
                break;
            }
            hold.lock();
            note_hold(c, q, a);
            in_request_ = false;
            hold.unlock();
        }
        c.out = wire::encode_answer(a);
        c.heard_ms = clocks_.real_ms();  // the wait for the client starts with its answer
        send_pending(c);
    }
}

// Whether the client's request, a log write or a stop when `writes`, has to wait for another client's
// hold; the clients that wait go in the order they came. The holder's own write ends its hold first:
// its reply is done with, and whoever waits goes before its next command.
bool MgmtServer::must_wait(Connection& c, bool writes)
{
    if (!writes) return false;
    if (holder_ == c.fd) holder_ = -1;
    if (holder_ < 0 && (queue_.empty() || queue_.front() == c.fd)) {
        if (c.waiting) queue_.pop_front();
        c.waiting = false;
        return false;
    }
    if (!c.waiting) queue_.push_back(c.fd);
    c.waiting = true;
    return true;
}

// A log write the driver took makes its client the holder; the holder's reads of the return log end the
// hold once they have covered the reply its header announced.
void MgmtServer::note_hold(const Connection& c, const wire::Request& q, const wire::Answer& a)
{
    const LogRequest lr = log_request(q);
    if (lr.op == LogOp::None) return;
    const LogAnswer l = log_answer(q, lr, a);
    if (lr.op == LogOp::Write) {
        if (!l.ran) return;
        holder_ = c.fd;
        reply_end_ = read_end_ = 0;
        return;
    }
    if (holder_ != c.fd || !l.ran) return;
    ReturnLog log;
    if (lr.from == 0 && parse_return_log(l.data, l.size, &log) == ParseError::None)
        reply_end_ = std::min<uint32_t>(kHeaderBytes + log.text_length, kRetLogBytes);
    read_end_ = std::max<uint32_t>(read_end_, lr.from + static_cast<uint32_t>(l.size));
    if (reply_end_ != 0 && read_end_ >= reply_end_) holder_ = -1;
}

// A client that goes away gives up its hold and its place in the queue.
void MgmtServer::forget(int fd)
{
    std::lock_guard<std::mutex> g(hold_mu_);
    if (holder_ == fd) holder_ = -1;
    std::erase(queue_, fd);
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
    // The client waits for the machine, not the other way round.
    if (c.pause_end_ms >= 0 || c.waiting) return false;
    const bool inside_frame = !c.in.empty() || !c.out.empty();
    return now_ms - c.heard_ms > (inside_frame ? kFrameTimeoutMs : kIdleTimeoutMs);
}

// A holder silent for kHoldTimeoutMs (not waiting for a pause) gives the machine up; should it read
// later, it finds another sender's reply and says so.
void MgmtServer::end_silent_hold(int64_t now_ms)
{
    std::lock_guard<std::mutex> g(hold_mu_);
    for (const Connection& c : clients_)
        if (c.fd == holder_ && c.pause_end_ms < 0 && now_ms - c.heard_ms > kHoldTimeoutMs) holder_ = -1;
}

void MgmtServer::serve_ready(int real_wait_ms)
{
    std::vector<pollfd> fds;
    // Connections beyond the most served wait in the socket's backlog (their connect waits) until one ends.
    fds.push_back({clients_.size() < kMaxClients ? listen_fd_ : -1, POLLIN, 0});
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
    end_silent_hold(now);
    std::erase_if(clients_, [&](const Connection& c) {
        const bool drop = c.closing || expired(c, now);
        if (drop) {
            forget(c.fd);
            ::close(c.fd);
        }
        return drop;
    });
    if (fds[0].revents & POLLIN) accept_clients();
}

bool MgmtServer::holding() const
{
    std::lock_guard<std::mutex> g(hold_mu_);
    return holder_ >= 0;
}

bool MgmtServer::try_hold_local()
{
    std::lock_guard<std::mutex> g(hold_mu_);
    if (holder_ >= 0 || !queue_.empty() || in_request_) return false;
    holder_ = kLocalHolder;
    return true;
}

void MgmtServer::end_local_hold()
{
    std::lock_guard<std::mutex> g(hold_mu_);
    if (holder_ == kLocalHolder) holder_ = -1;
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
    auto round = [&] {
        const bool busy = machine_busy && machine_busy();
        const bool pause = pausing();
        serve_ready(busy || pause ? 0 : kIdleWaitMs);
        int64_t step = busy ? kBusyStepMs : kIdleWaitMs;
        if (!busy && pause) step = std::clamp<int64_t>(pause_left_ms(), kBusyStepMs, kIdleWaitMs);
        delay_ms(step);
    };
    while (!quit.load() && !stop_.load()) round();
    // The command in progress gets its reply read before the server stops; the log writes that wait are
    // answered as not delivered: they never ran.
    stopping_ = true;
    while (holding()) round();
    serve_ready(0);
    // The stop's answer (or any other) still in the server's buffers goes before the sockets close.
    for (Connection& c : clients_) send_pending(c);
}

}  // namespace pellmor::mgmt
