// nbdkit plugin: the simulated machine boots on an images folder and one host LUN of it (the default
// machine's tiered drive, or with disk=namespace the first controller's namespace) is the export. Every
// NBD request becomes a SCSI request through the simulated host, the StorPort stand-in, the frame, the
// tiered-drive engine, the NVMe driver and the controller model.
//
// The machine runs deterministically on its own OS thread (its main simulated thread); nbdkit's threads
// hand it one call at a time and wait. Virtual time moves only while a call runs, plus `idle_us` of host
// idle time after each: the same seed and the same sequence of calls give the same run, whatever the
// host's load, and the scan timer fires as calls go by. The engine moves pages only in scan periods without
// host requests: every `pause_every` calls the host pauses for `pause_ms` of virtual time, as a real
// host's load comes and goes.
//
// Any NBD client may send requests that are not whole blocks (nbdfuse under mkntfs, ntfs-3g or fuse2fs
// does): the export takes any offset and length, and a block only partly covered is read, patched and
// written back. nbdkit serializes all requests, so nothing runs between that read and that write.
#define NBDKIT_API_VERSION 2
#include <nbdkit-plugin.h>

#include <dlfcn.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <csignal>

#include <algorithm>
#include <cassert>
#include <cerrno>
#include <cinttypes>
#include <condition_variable>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "host.h"
#include "machine.h"
#include "manifest.h"
#include "options.h"
#include "simkernel.h"

#define THREAD_MODEL NBDKIT_THREAD_MODEL_SERIALIZE_ALL_REQUESTS

namespace {

constexpr uint8_t kInquiry = 0x12;
constexpr uint8_t kEvpd = 0x01;
constexpr uint8_t kBlockLimitsPage = 0xB0;
constexpr uint32_t kBlockLimitsBytes = 64;
constexpr uint64_t kDefaultIdleUs = 1000;
constexpr uint64_t kMaxIdleUs = 1000000;
constexpr uint64_t kDefaultPauseEvery = 2000;
constexpr uint64_t kDefaultPauseMs = 5000;  // two and a half scan periods of the engine's default
constexpr uint64_t kMaxPauseMs = 600000;
constexpr uint32_t kHundredNsPerUs = 10;
constexpr uint32_t kNbdMaxPreferred = 32u << 20;  // nbdkit's bound on the preferred block size
constexpr uint32_t kNoMaximum = 0xFFFFFFFFu;
constexpr uint32_t kMaxTrimBlocks = 1u << 22;       // per UNMAP when the page gives no limit
constexpr uint32_t kMaxIoBlocks = 1u << 16;         // per READ or WRITE when the page gives no limit
constexpr uint32_t kAnyAlignment = 1;               // the minimum block size: requests of any bytes
// The controller driver's buffers are dword-aligned (its alignment mask): a class driver copies through a
// buffer of its own where the caller's part of a request starts elsewhere.
constexpr uintptr_t kBufferAlignment = 4;
constexpr uint32_t kBounceBytes = 1u << 20;

uint32_t be32(const uint8_t* p) { return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3]; }
uint16_t be16(const uint8_t* p) { return uint16_t(p[0] << 8 | p[1]); }

// What READ CAPACITY and the Block Limits VPD page say of the exported LUN.
struct Geometry {
    uint64_t blocks = 0;
    uint32_t block_size = 0;
    uint32_t granularity_blocks = 0;     // OPTIMAL TRANSFER LENGTH GRANULARITY
    uint32_t max_transfer_blocks = 0;    // MAXIMUM TRANSFER LENGTH; 0: no limit given
    uint32_t max_unmap_blocks = 0;       // MAXIMUM UNMAP LBA COUNT; 0: no UNMAP
};

struct Call {
    enum class Kind : uint8_t { kRead, kWrite, kFlush, kTrim } kind;
    void* buffer = nullptr;
    uint32_t count = 0;
    uint64_t offset = 0;
    bool fua = false;
    int error = 0;  // errno for nbdkit
    bool done = false;
};

struct Config {
    std::string images, disk = "tiered", seed, size, processors;
    std::string verdict;  // a file that hears how the machine ended: nbdkit's own status is the command's
    bool fresh = false, trace = false;
    uint64_t idle_us = kDefaultIdleUs;
    uint64_t pause_every = kDefaultPauseEvery;  // 0: never
    uint64_t pause_ms = kDefaultPauseMs;
};

// The machine on its thread, and the one call it is serving.
class Server {
public:
    bool start(const simmachine::Options& options, const Config& config);
    int call(Call& c);  // 0, or -1 with the errno set for nbdkit
    int stop();         // the machine's exit code
    bool came_up() const { return came_up_; }
    const Geometry& geometry() const { return geometry_; }
    bool serving()
    {
        std::lock_guard<std::mutex> g(mu_);
        return state_ == State::kServing;
    }

private:
    enum class State : uint8_t { kBooting, kServing, kEnded };
    int serve(simmachine::ExportAccess& access);
    bool read_limits(simmachine::ExportAccess& access);
    void execute(simmachine::ExportAccess& access, Call& c);
    sim::HostStatus transfer(simmachine::ExportAccess& access, Call& c, const char*& what);
    sim::HostStatus whole_blocks(simmachine::ExportAccess& access, const Call& c, uint64_t lba, uint64_t blocks,
                                 uint8_t* data);
    sim::HostStatus part_block(simmachine::ExportAccess& access, const Call& c, uint64_t lba, uint32_t at,
                               uint32_t bytes, uint8_t* data, const char*& what);
    bool mark_unknown(simmachine::ExportAccess& access, uint64_t lba, uint64_t blocks);

    std::thread thread_;
    std::mutex mu_;
    std::condition_variable cv_;
    State state_ = State::kBooting;
    bool stop_ = false;
    bool came_up_ = false;  // it served, whatever came after
    Call* pending_ = nullptr;
    Geometry geometry_;
    // For a block a request covers in part, and for whole blocks whose place in the caller's buffer is
    // not aligned for the controller: a whole number of blocks, at least one.
    std::vector<uint8_t> bounce_;
    uint64_t idle_us_ = kDefaultIdleUs, pause_every_ = 0, pause_ms_ = 0, pauses_ = 0;
    uint64_t busy_100ns_ = 0;  // virtual time the calls themselves took
    uint64_t calls_ = 0;
    int exit_code_ = simmachine::kExitFailed;
};

Config g_config;
Server* g_server = nullptr;
bool parent_gone();

void say(const char* format, ...) __attribute__((format(printf, 1, 2)));
void say(const char* format, ...)
{
    va_list ap;
    va_start(ap, format);
    std::fprintf(stderr, "pellmor-nbd: ");
    std::vfprintf(stderr, format, ap);
    std::fprintf(stderr, "\n");
    va_end(ap);
}

std::string status_text(const sim::HostStatus& s)
{
    char buf[96];
    std::snprintf(buf, sizeof buf, "SRB status 0x%02X, SCSI status 0x%02X, sense %X/%02X/%02X", s.srb_status,
                  s.scsi_status, s.sense_key, s.asc, s.ascq);
    return buf;
}

bool Server::start(const simmachine::Options& options, const Config& config)
{
    idle_us_ = config.idle_us;
    pause_every_ = config.pause_every;
    pause_ms_ = config.pause_ms;
    const simmachine::ExportDisk disk =
        config.disk == "namespace" ? simmachine::ExportDisk::kNamespace : simmachine::ExportDisk::kTieredDrive;
    thread_ = std::thread([this, options, disk] {
        const int code = simmachine::run_export(options, disk, [this](simmachine::ExportAccess& a) { return serve(a); });
        std::lock_guard<std::mutex> g(mu_);
        exit_code_ = code;
        state_ = State::kEnded;
        cv_.notify_all();
    });
    std::unique_lock<std::mutex> l(mu_);
    cv_.wait(l, [this] { return state_ != State::kBooting; });
    return state_ == State::kServing;
}

int Server::stop()
{
    {
        std::lock_guard<std::mutex> g(mu_);
        stop_ = true;
        cv_.notify_all();
    }
    if (thread_.joinable())
        thread_.join();
    return exit_code_;
}

int Server::call(Call& c)
{
    std::unique_lock<std::mutex> l(mu_);
    cv_.wait(l, [this] { return pending_ == nullptr || state_ != State::kServing; });
    if (state_ != State::kServing) {
        nbdkit_error("the simulated machine is not serving");
        nbdkit_set_error(EIO);
        return -1;
    }
    pending_ = &c;
    cv_.notify_all();
    cv_.wait(l, [&] { return c.done || state_ != State::kServing; });
    if (!c.done) {
        nbdkit_error("the simulated machine stopped during the request");
        c.error = EIO;
    }
    if (c.error != 0) {
        nbdkit_set_error(c.error);
        return -1;
    }
    return 0;
}

bool Server::read_limits(simmachine::ExportAccess& a)
{
    Geometry& g = geometry_;
    g.blocks = a.disk.blocks;
    g.block_size = a.disk.block_size;
    uint8_t page[kBlockLimitsBytes] = {};
    const std::vector<uint8_t> cdb{kInquiry, kEvpd, kBlockLimitsPage, 0, uint8_t(kBlockLimitsBytes), 0};
    const sim::HostStatus s = a.host.command(a.disk, cdb, page, sizeof page, true);
    if (!s.ok() || page[1] != kBlockLimitsPage) {
        say("the LUN did not answer INQUIRY for the Block Limits page (%s)", status_text(s).c_str());
        return false;
    }
    g.granularity_blocks = be16(page + 6);
    g.max_transfer_blocks = be32(page + 8);
    g.max_unmap_blocks = be32(page + 20);
    bounce_.assign(std::max(kBounceBytes / std::max<uint32_t>(g.block_size, 1), 1u) * g.block_size, 0);
    say("READ CAPACITY: %" PRIu64 " blocks of %u bytes (%" PRIu64 " bytes); Block Limits: optimal transfer length "
        "granularity %u blocks, maximum transfer length %u blocks, maximum unmap LBA count %u",
        g.blocks, g.block_size, g.blocks * g.block_size, g.granularity_blocks, g.max_transfer_blocks,
        g.max_unmap_blocks);
    return g.blocks != 0 && g.block_size != 0;
}

// Runs on the machine's main thread until nbdkit unloads the plugin.
int Server::serve(simmachine::ExportAccess& a)
{
    const bool ready = read_limits(a);
    std::unique_lock<std::mutex> l(mu_);
    if (!ready)
        return simmachine::kExitFailed;  // the machine still shuts down; start() sees it end
    state_ = State::kServing;
    came_up_ = true;
    cv_.notify_all();
    for (;;) {
        cv_.wait(l, [this] { return pending_ != nullptr || stop_; });
        if (pending_ == nullptr)
            break;
        Call& c = *pending_;
        l.unlock();
        const uint64_t t0 = sim::now();
        execute(a, c);
        busy_100ns_ += sim::now() - t0;
        sim::run_for(idle_us_ * kHundredNsPerUs);
        if (pause_every_ != 0 && (calls_ + 1) % pause_every_ == 0) {
            sim::run_for(pause_ms_ * sim::kMillisecond);
            pauses_++;
        }
        l.lock();
        calls_++;
        c.done = true;
        pending_ = nullptr;
        cv_.notify_all();
    }
    say("%" PRIu64 " requests served (%.1f us virtual each on average), %" PRIu64 " pauses of %" PRIu64
        " ms; the machine shuts down",
        calls_, calls_ ? double(busy_100ns_) / double(kHundredNsPerUs) / double(calls_) : 0.0, pauses_, pause_ms_);
    if (parent_gone())
        a.ended = "not asked: the process that started nbdkit was killed, and nbdkit ended with it";
    return simmachine::kExitPassed;
}

// False when the machine could not journal the blocks as unknown: the write must not go (the next start
// would take its data for a fault).
bool Server::mark_unknown(simmachine::ExportAccess& a, uint64_t lba, uint64_t blocks)
{
    return a.forget(lba, blocks);
}

sim::HostStatus not_journaled()
{
    sim::HostStatus s;
    s.srb_status = SRB_STATUS_ERROR;
    return s;
}

// Whole blocks between the caller's buffer and the LUN, in transfers the LUN takes; through the bounce
// buffer where the caller's part of the buffer is not aligned for the controller.
sim::HostStatus Server::whole_blocks(simmachine::ExportAccess& a, const Call& c, uint64_t lba, uint64_t blocks,
                                     uint8_t* data)
{
    const uint32_t bs = geometry_.block_size;
    const bool direct = reinterpret_cast<uintptr_t>(data) % kBufferAlignment == 0;
    uint64_t step = geometry_.max_transfer_blocks ? std::min(geometry_.max_transfer_blocks, kMaxIoBlocks) : kMaxIoBlocks;
    if (!direct)
        step = std::min<uint64_t>(step, bounce_.size() / bs);
    sim::HostStatus s;
    s.srb_status = SRB_STATUS_SUCCESS;
    for (uint64_t done = 0; done < blocks && s.ok(); done += step) {
        const uint32_t n = uint32_t(std::min(step, blocks - done));
        uint8_t* p = data + done * bs;
        uint8_t* io = direct ? p : bounce_.data();
        if (c.kind == Call::Kind::kRead) {
            s = a.host.read(a.disk, lba + done, n, io);
            if (s.ok() && !direct)
                std::memcpy(p, io, size_t(n) * bs);
            continue;
        }
        if (!direct)
            std::memcpy(io, p, size_t(n) * bs);
        if (!mark_unknown(a, lba + done, n))
            return not_journaled();
        s = a.host.write(a.disk, lba + done, n, io, c.fua);
    }
    return s;
}

// `bytes` at byte `at` of block `lba`, the rest of the block kept: read whole, then patched and written
// back for a write. Safe only because no other request runs in between (the thread model).
sim::HostStatus Server::part_block(simmachine::ExportAccess& a, const Call& c, uint64_t lba, uint32_t at,
                                   uint32_t bytes, uint8_t* data, const char*& what)
{
    assert(bytes != 0 && at + bytes <= geometry_.block_size);
    what = c.kind == Call::Kind::kRead ? "READ" : "READ (of a block a write covers in part)";
    uint8_t* block = bounce_.data();
    sim::HostStatus s = a.host.read(a.disk, lba, 1, block);
    if (!s.ok())
        return s;
    if (c.kind == Call::Kind::kRead) {
        std::memcpy(data, block + at, bytes);
        return s;
    }
    what = "WRITE";
    std::memcpy(block + at, data, bytes);
    if (!mark_unknown(a, lba, 1))
        return not_journaled();
    return a.host.write(a.disk, lba, 1, block, c.fua);
}

// A read or a write of any offset and length: a block the range covers in part at either end goes
// through part_block, the whole blocks between in one go.
sim::HostStatus Server::transfer(simmachine::ExportAccess& a, Call& c, const char*& what)
{
    const uint32_t bs = geometry_.block_size;
    auto* data = static_cast<uint8_t*>(c.buffer);
    uint64_t at = c.offset;
    uint64_t left = c.count;
    sim::HostStatus s;
    s.srb_status = SRB_STATUS_SUCCESS;
    while (left != 0 && s.ok()) {
        const uint64_t lba = at / bs;
        const uint32_t in_block = uint32_t(at % bs);
        uint64_t bytes = 0;
        if (in_block != 0 || left < bs) {
            bytes = std::min<uint64_t>(left, bs - in_block);
            s = part_block(a, c, lba, in_block, uint32_t(bytes), data, what);
        } else {
            bytes = left / bs * bs;
            what = c.kind == Call::Kind::kRead ? "READ" : "WRITE";
            s = whole_blocks(a, c, lba, bytes / bs, data);
        }
        at += bytes;
        data += bytes;
        left -= bytes;
    }
    return s;
}

// One NBD request as the class driver would send it: reads and writes of any bytes (whole blocks go
// straight through); a trim is advisory and covers the whole blocks inside its range.
void Server::execute(simmachine::ExportAccess& a, Call& c)
{
    const uint32_t bs = geometry_.block_size;
    sim::HostStatus s;
    s.srb_status = SRB_STATUS_SUCCESS;
    const char* what = "";
    switch (c.kind) {
    case Call::Kind::kRead:
    case Call::Kind::kWrite:
        s = transfer(a, c, what);
        break;
    case Call::Kind::kFlush:
        what = "SYNCHRONIZE CACHE";
        s = a.host.flush(a.disk);
        break;
    case Call::Kind::kTrim: {
        what = "UNMAP";
        uint64_t first = (c.offset + bs - 1) / bs;
        const uint64_t end = (c.offset + c.count) / bs;
        const uint64_t step = geometry_.max_unmap_blocks ? geometry_.max_unmap_blocks : kMaxTrimBlocks;
        if (!mark_unknown(a, first, end > first ? end - first : 0))
            s = not_journaled();
        for (; first < end && s.ok(); first += step)
            s = a.host.unmap(a.disk, first, uint32_t(std::min<uint64_t>(step, end - first)));
        if (s.ok() && c.fua)
            s = a.host.flush(a.disk);
        break;
    }
    }
    if (!s.ok()) {
        nbdkit_error("%s at offset %" PRIu64 ", %u bytes: %s", what, c.offset, c.count, status_text(s).c_str());
        c.error = EIO;
    }
}

// ---- nbdkit's callbacks ------------------------------------------------------------------------------

int parse_flag(const char* key, const char* value, bool& out)
{
    const int r = nbdkit_parse_bool(value);
    if (r == -1)
        return -1;
    out = r == 1;
    (void)key;
    return 0;
}

int config(const char* key, const char* value)
{
    const std::string k = key;
    if (k == "images")
        g_config.images = value;
    else if (k == "verdict") {
        g_config.verdict = value;
        // Written at the end: a folder missing then means its reader removed it, not a mistyped path.
        const std::string::size_type slash = g_config.verdict.rfind('/');
        const std::string folder = slash == std::string::npos ? "." : slash == 0 ? "/" : g_config.verdict.substr(0, slash);
        if (::access(folder.c_str(), W_OK) != 0) {
            nbdkit_error("verdict=%s: cannot write in the folder %s", value, folder.c_str());
            return -1;
        }
    }
    else if (k == "disk") {
        g_config.disk = value;
        if (g_config.disk != "tiered" && g_config.disk != "namespace") {
            nbdkit_error("disk=%s: takes tiered (the tiered drive) or namespace (the fast namespace alone)", value);
            return -1;
        }
    } else if (k == "seed")
        g_config.seed = value;
    else if (k == "size")
        g_config.size = value;
    else if (k == "processors")
        g_config.processors = value;
    else if (k == "fresh")
        return parse_flag(key, value, g_config.fresh);
    else if (k == "trace")
        return parse_flag(key, value, g_config.trace);
    else if (k == "idle_us") {
        if (nbdkit_parse_uint64_t("idle_us", value, &g_config.idle_us) == -1)
            return -1;
        if (g_config.idle_us > kMaxIdleUs) {
            nbdkit_error("idle_us=%s: at most %" PRIu64 " (one second of virtual time per request)", value, kMaxIdleUs);
            return -1;
        }
    } else if (k == "pause_every") {
        if (nbdkit_parse_uint64_t("pause_every", value, &g_config.pause_every) == -1)
            return -1;
    } else if (k == "pause_ms") {
        if (nbdkit_parse_uint64_t("pause_ms", value, &g_config.pause_ms) == -1)
            return -1;
        if (g_config.pause_ms > kMaxPauseMs) {
            nbdkit_error("pause_ms=%s: at most %" PRIu64, value, kMaxPauseMs);
            return -1;
        }
    } else {
        nbdkit_error("unknown parameter '%s'", key);
        return -1;
    }
    return 0;
}

// The machine's own command line, so that its checks of the options apply here too.
bool machine_options(simmachine::Options& o)
{
    std::vector<std::string> args{"nbdkit-pellmor", "--images", g_config.images, "--no-trace"};
    auto add = [&](const char* opt, const std::string& v) {
        if (!v.empty())
            args.insert(args.end(), {opt, v});
    };
    add("--seed", g_config.seed);
    add("--size", g_config.size);
    add("--processors", g_config.processors);
    if (g_config.fresh)
        args.push_back("--fresh");
    if (g_config.trace)
        args.push_back("--trace");
    if (g_config.disk == "namespace")
        args.insert(args.end(), {"--plain-disks", "--tiers", "fast"});
    std::string error;
    bool help = false;
    if (!simmachine::parse_options(std::move(args), o, error, help) || help) {
        nbdkit_error("%s", error.empty() ? "bad parameters" : error.c_str());
        return false;
    }
    return true;
}

// The nbdkit process before it forks: with --run, its child serves and it runs the command.
pid_t g_unforked = 0;

int config_complete()
{
    g_unforked = ::getpid();
    if (g_config.images.empty()) {
        nbdkit_error("images=DIR is required: the folder of the simulated machine's images");
        return -1;
    }
    simmachine::Options o;
    if (!machine_options(o))
        return -1;
    // Without it the machine would come up with plain disks and the export would serve a namespace as if
    // it were the drive. The images' own geometry is checked again once the machine holds the folder.
    if (g_config.disk == "tiered" && (o.fresh || o.geometry_given)) {
        const std::string refusal = simmachine::tiered_export_refusal(o, o.geometry, false);
        if (!refusal.empty()) {
            nbdkit_error("%s; nothing was made or touched", refusal.c_str());
            return -1;
        }
    }
    return 0;
}

// The module stays mapped after nbdkit closes it: the machine's objects kept for the process's life stay
// reachable (no false leak report at exit) and their allocation stacks stay readable.
void load()
{
    Dl_info info{};
    if (dladdr(reinterpret_cast<void*>(&load), &info) != 0 && info.dli_fname != nullptr)
        dlopen(info.dli_fname, RTLD_NOW | RTLD_NOLOAD | RTLD_NODELETE);
}

// Whether the process that started nbdkit (which forked it) is gone: nbdkit was not asked to end.
bool parent_gone() { return ::getpid() != g_unforked && ::getsid(0) != ::getpid() && ::getppid() != g_unforked; }

// The server ends with the process that started it (nbdkit --run's parent, which waits for the command):
// killed, even by SIGKILL, it leaves no server holding the images folder for a client gone with it. The
// end is nbdkit's orderly one, its SIGTERM: the machine shuts down and lets the folder go.
void end_with_parent()
{
    // Not forked, or forked into the background (a session of its own), whose parent leaves on purpose.
    if (::getpid() == g_unforked || ::getsid(0) == ::getpid())
        return;
    ::prctl(PR_SET_PDEATHSIG, SIGTERM);
    if (::getppid() != g_unforked)
        ::kill(::getpid(), SIGTERM);  // it died before the request took hold
}

// After nbdkit forked (threads do not survive a fork): the machine boots before the first connection.
int after_fork()
{
    end_with_parent();
    // The machine reports on stdout, which nbdkit does not keep: its lines go with nbdkit's own.
    std::fflush(stdout);
    ::dup2(STDERR_FILENO, STDOUT_FILENO);
    simmachine::Options o;
    if (!machine_options(o))
        return -1;
    g_server = new Server;
    // A machine that did not come up fails every connection (the command nbdkit runs ends at once) and
    // then nbdkit's exit; failing here would leave that command waiting on a socket nobody serves.
    if (!g_server->start(o, g_config))
        nbdkit_error("the simulated machine did not come up on %s: see its lines above", g_config.images.c_str());
    return 0;
}

// The machine's end, for whoever ran nbdkit: "passed", or "failed: " and why. Written whole under another
// name and renamed, so that a reader finds the verdict entire or none.
void write_verdict(const char* text)
{
    if (g_config.verdict.empty())
        return;
    const std::string part = g_config.verdict + ".part";
    FILE* f = std::fopen(part.c_str(), "w");
    // Its folder gone: whoever waited for it has ended (the nbdkit process that ran the command, killed),
    // and the lines above say how the machine ended.
    if (f == nullptr && errno == ENOENT) {
        say("the verdict has no reader any more (%s is gone: whoever ran nbdkit has ended)", g_config.verdict.c_str());
        return;
    }
    const bool written = f != nullptr && std::fprintf(f, "%s\n", text) > 0;
    if ((f == nullptr || std::fclose(f) != 0 || !written) || std::rename(part.c_str(), g_config.verdict.c_str()) != 0)
        say("cannot write the verdict to %s: %s", g_config.verdict.c_str(), std::strerror(errno));
}

// nbdkit is going down: SHUTDOWN to the disk, the adapters stopped, the kernel's leak report. A machine
// that did not end cleanly makes the process fail and the verdict say so, as the tool's own status would
// not show it.
void cleanup()
{
    if (g_server == nullptr)
        return;
    const int code = g_server->stop();
    const bool came_up = g_server->came_up();
    delete g_server;
    g_server = nullptr;
    if (code == simmachine::kExitBusy) {
        // Refused before it touched anything: the holder of the images folder is to be waited for.
        say("the simulated machine did not come up: its images folder %s is in use by another program",
            g_config.images.c_str());
        write_verdict("busy: the images folder is in use by another program");
        std::fflush(nullptr);
        std::_Exit(EXIT_FAILURE);
    }
    if (code != simmachine::kExitPassed) {
        const char* what = came_up ? "did not shut down cleanly" : "did not come up";
        say("FAILED: the simulated machine %s (exit code %d)", what, code);
        write_verdict((std::string("failed: the simulated machine ") + what).c_str());
        std::fflush(nullptr);
        std::_Exit(EXIT_FAILURE);
    }
    say("the simulated machine shut down cleanly");
    write_verdict("passed");
}

void* open_handle(int)
{
    if (g_server == nullptr || !g_server->serving()) {
        nbdkit_error("the simulated machine on %s is not serving: see its lines above", g_config.images.c_str());
        return nullptr;
    }
    return g_server;
}

int64_t get_size(void*) { return int64_t(g_server->geometry().blocks * g_server->geometry().block_size); }

int yes(void*) { return 1; }
int fua_native(void*) { return NBDKIT_FUA_NATIVE; }
int can_trim(void*) { return g_server->geometry().max_unmap_blocks != 0; }

uint32_t power_of_two_at_most(uint32_t v)
{
    uint32_t p = 1;
    while (p * 2 <= v && p * 2 != 0)
        p *= 2;
    return p;
}

int block_size(void*, uint32_t* minimum, uint32_t* preferred, uint32_t* maximum)
{
    const Geometry& g = g_server->geometry();
    *minimum = kAnyAlignment;
    const uint64_t granularity = uint64_t(std::max<uint32_t>(g.granularity_blocks, 1)) * g.block_size;
    *preferred = std::max<uint32_t>(g.block_size, power_of_two_at_most(uint32_t(std::min<uint64_t>(granularity, kNbdMaxPreferred))));
    const uint64_t max_bytes = uint64_t(g.max_transfer_blocks) * g.block_size;
    *maximum = g.max_transfer_blocks == 0 || max_bytes >= kNoMaximum ? kNoMaximum : uint32_t(max_bytes);
    return 0;
}

int export_pread(void*, void* buf, uint32_t count, uint64_t offset, uint32_t)
{
    Call c{Call::Kind::kRead, buf, count, offset};
    return g_server->call(c);
}

int export_pwrite(void*, const void* buf, uint32_t count, uint64_t offset, uint32_t flags)
{
    Call c{Call::Kind::kWrite, const_cast<void*>(buf), count, offset, (flags & NBDKIT_FLAG_FUA) != 0};
    return g_server->call(c);
}

int export_flush(void*, uint32_t)
{
    Call c{Call::Kind::kFlush};
    return g_server->call(c);
}

int export_trim(void*, uint32_t count, uint64_t offset, uint32_t flags)
{
    Call c{Call::Kind::kTrim, nullptr, count, offset, (flags & NBDKIT_FLAG_FUA) != 0};
    return g_server->call(c);
}

struct nbdkit_plugin make_plugin()
{
    struct nbdkit_plugin p = {};
    p.name = "pellmor";
    p.longname = "the simulated machine's tiered drive";
    p.version = "1";
    p.description = "Exports a host LUN of the simulated machine booted on an images folder";
    p.load = load;
    p.config = config;
    p.config_complete = config_complete;
    p.config_help =
        "images=DIR      (required) the machine's images folder; made with the tiered drive when new\n"
        "disk=tiered|namespace  the tiered drive (default) or the fast namespace alone\n"
        "size=MIB        each namespace's size when the images are made (default 2048 for the tiered\n"
        "                drive, which needs 1536 or more; 128 for disk=namespace)\n"
        "seed=N          the machine's seed (default 1)\n"
        "processors=N    virtual processors (default 4)\n"
        "fresh=true      new images (the folder's machine files removed first; default false)\n"
        "idle_us=N       virtual host idle time after each request (default 1000)\n"
        "pause_every=N   the host pauses after every N requests (default 2000; 0: never)...\n"
        "pause_ms=N      ...for N ms of virtual time (default 5000): idle scan periods move pages\n"
        "trace=true      the driver's debug lines (default false)\n"
        "verdict=FILE    written at the end: \"passed\", or \"failed: \" and why (nbdkit --run exits\n"
        "                with the command's status, whatever became of the machine)";
    p.magic_config_key = "images";
    p.after_fork = after_fork;
    p.cleanup = cleanup;
    p.open = open_handle;
    p.get_size = get_size;
    p.can_write = yes;
    p.can_flush = yes;
    p.can_fua = fua_native;
    p.can_trim = can_trim;
    p.block_size = block_size;
    p.pread = export_pread;
    p.pwrite = export_pwrite;
    p.flush = export_flush;
    p.trim = export_trim;
    p.errno_is_preserved = 0;
    return p;
}

struct nbdkit_plugin plugin = make_plugin();

}  // namespace

NBDKIT_REGISTER_PLUGIN(plugin)
